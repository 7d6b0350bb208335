/** @file
  RECOVERY_UI_PROTOCOL: the firmware service that draws the recovery screen.
  Operations are called without a This pointer; every text is ASCII.
**/
#ifndef PROTOCOL_RECOVERY_UI_H_
#define PROTOCOL_RECOVERY_UI_H_

#include <Uefi.h>

#define RECOVERY_UI_PROTOCOL_GUID \
  { 0x8ADBE05B, 0x9477, 0x4C3C, { 0x88, 0x2F, 0x17, 0x9B, 0x7B, 0xB2, 0x16, 0xC0 } }
inline EFI_GUID gRecoveryUiProtocolGuid = RECOVERY_UI_PROTOCOL_GUID;

//
// Continue returns this value when the user aborted.
//
#define RECOVERY_UI_CONTINUE_ABORTED  (-21)

//
// ShowDialog kinds and the answer that means No.
//
#define RECOVERY_UI_DIALOG_YES_NO   3
#define RECOVERY_UI_DIALOG_MESSAGE  4
#define RECOVERY_UI_ANSWER_NO       2

//
// ReportStage stages.
//
#define RECOVERY_UI_STAGE_CONNECTING         3
#define RECOVERY_UI_STAGE_ADDRESS            4
#define RECOVERY_UI_STAGE_INTERNET           5
#define RECOVERY_UI_STAGE_INTERNET_DONE      6
#define RECOVERY_UI_STAGE_DOWNLOAD_COMPLETE  9

typedef EFI_STATUS (EFIAPI *RECOVERY_UI_SET_TITLE)(IN CONST CHAR8 *Text);
typedef INTN       (EFIAPI *RECOVERY_UI_CONTINUE)(VOID);
typedef EFI_STATUS (EFIAPI *RECOVERY_UI_REPORT_STAGE)(IN UINT8 ConnectionType, IN UINT8 Stage, IN BOOLEAN Succeeded, IN VOID *Data OPTIONAL);
typedef EFI_STATUS (EFIAPI *RECOVERY_UI_SHOW_DIALOG)(IN UINT32 Kind, IN CONST CHAR8 *Text, OUT UINT32 *Answer);
typedef EFI_STATUS (EFIAPI *RECOVERY_UI_SHOW_STATUS)(IN CONST CHAR8 *Format, ...);
typedef EFI_STATUS (EFIAPI *RECOVERY_UI_SHOW_ERROR)(IN UINT32 Code, IN CONST CHAR8 *Text);
typedef EFI_STATUS (EFIAPI *RECOVERY_UI_SHOW_PROGRESS)(IN UINT8 Percent, IN CONST CHAR8 *Format, ...);

//
// Slots not listed are not used by this firmware.
//
typedef struct {
  VOID                      *Reserved00;
  RECOVERY_UI_SET_TITLE     SetTitle;      // 0x08
  VOID                      *Reserved10;
  VOID                      *Reserved18;
  VOID                      *Reserved20;
  RECOVERY_UI_CONTINUE      Continue;      // 0x28
  VOID                      *Reserved30;
  RECOVERY_UI_REPORT_STAGE  ReportStage;   // 0x38
  RECOVERY_UI_SHOW_DIALOG   ShowDialog;    // 0x40
  VOID                      *Reserved48;
  RECOVERY_UI_SHOW_STATUS   ShowStatus;    // 0x50
  RECOVERY_UI_SHOW_ERROR    ShowError;     // 0x58
  RECOVERY_UI_SHOW_PROGRESS ShowProgress;  // 0x60
} RECOVERY_UI_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, SetTitle) == 0x08, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, Continue) == 0x28, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, ReportStage) == 0x38, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, ShowDialog) == 0x40, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, ShowStatus) == 0x50, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, ShowError) == 0x58, "");
STATIC_ASSERT (OFFSET_OF (RECOVERY_UI_PROTOCOL, ShowProgress) == 0x60, "");
#endif

#endif
