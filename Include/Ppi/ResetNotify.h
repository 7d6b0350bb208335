/** @file
  Reset PPIs of the pre-memory phase: RESET_NOTIFY_PPI (callbacks every
  module runs before it resets or powers off the platform; any module may
  install further instances and every one is called), PCH_RESET_PPI and
  RESET_REQUEST_DATA (the GUID ending the reset data of a global-reset
  request).
**/
#ifndef RESET_NOTIFY_PPI_H_
#define RESET_NOTIFY_PPI_H_

#include <PiPei.h>

inline EFI_GUID gResetNotifyPpiGuid     = { 0x17865DC0, 0x0B8B, 0x4DA8, { 0x8B, 0x42, 0x7C, 0x46, 0xB8, 0x5C, 0xCA, 0x4D } };
inline EFI_GUID gPchResetPpiGuid        = { 0x433E0F9F, 0x05AE, 0x410A, { 0xA0, 0xC3, 0xBF, 0x29, 0x8E, 0xCB, 0x25, 0xAC } };
inline EFI_GUID gResetRequestDataGuid   = { 0x9DB31B4C, 0xF5EF, 0x48BB, { 0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40 } };

// Reset types passed to the callbacks.
#define RESET_NOTIFY_COLD      0
#define RESET_NOTIFY_WARM      1
#define RESET_NOTIFY_SHUTDOWN  2
#define RESET_NOTIFY_GLOBAL    4

typedef EFI_STATUS (EFIAPI *RESET_NOTIFY_CALLBACK)(IN UINT32 ResetType);

typedef struct {
  RESET_NOTIFY_CALLBACK  ResetCallback;
} RESET_NOTIFY_PPI;

typedef EFI_STATUS (EFIAPI *PCH_RESET)(IN EFI_PEI_SERVICES **PeiServices, IN UINT32 PchResetType);

typedef struct {
  PCH_RESET  Reset;
} PCH_RESET_PPI;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (RESET_NOTIFY_PPI) == 4, "RESET_NOTIFY_PPI size");
STATIC_ASSERT (sizeof (PCH_RESET_PPI) == 4, "PCH_RESET_PPI size");
#endif

#endif
