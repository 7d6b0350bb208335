/** @file
  Board PPIs of the pre-EFI settings store: BOARD_HOOKS_PPI (RTC power and
  other board questions), the board record handed to the board-record
  consumer PPI (GPIO get/set and the legacy-region rows), the board-table
  PPIs, and the signal installed once the consumer accepted the record.
**/
#ifndef PPI_BOARD_HOOKS_H_
#define PPI_BOARD_HOOKS_H_

#include <PiPei.h>

inline EFI_GUID gBoardHooksPpiGuid             = { 0x3392B928, 0x31E2, 0x47EE, { 0xBF, 0xD0, 0xBF, 0x6A, 0x19, 0x19, 0x8B, 0xE4 } };
// Provided by other firmware: takes the board record.
inline EFI_GUID gBoardRecordConsumerPpiGuid    = { 0x5C8E58F8, 0x0C7F, 0x4515, { 0x9D, 0xDB, 0x3B, 0x7D, 0xA3, 0xD5, 0x2D, 0xCC } };
// Installed (no interface) once the consumer accepted the record.
inline EFI_GUID gBoardRecordAcceptedPpiGuid    = { 0xB5FEC9FA, 0x0B32, 0x451E, { 0x82, 0x26, 0x3A, 0xFC, 0x87, 0x67, 0x28, 0xC1 } };
inline EFI_GUID gBoardTablePointerPpiGuid      = { 0x441EEE11, 0xA798, 0x4786, { 0xBD, 0x71, 0xF0, 0x45, 0xB7, 0x24, 0x08, 0x2C } };
inline EFI_GUID gBoardTablePpiGuid             = { 0x7A442304, 0x8075, 0x49D7, { 0x84, 0xD3, 0x3A, 0x0D, 0xBA, 0xAD, 0x05, 0x55 } };

typedef EFI_STATUS (EFIAPI *BOARD_HOOK)(IN EFI_PEI_SERVICES **PeiServices);
typedef BOOLEAN    (EFIAPI *BOARD_HOOK_QUERY)(IN EFI_PEI_SERVICES **PeiServices);

#pragma pack(1)
typedef struct {
  UINT32            Revision;          // 1
  UINT8             Kind;              // 0x21
  BOARD_HOOK        Hook5;             // EFI_UNSUPPORTED
  BOARD_HOOK_QUERY  IsRtcPowerGood;    // offset 9
  BOARD_HOOK_QUERY  Query13;           // offset 13: FALSE
  BOARD_HOOK        Hook17;
  BOARD_HOOK        Hook21;
  BOARD_HOOK        Hook25;
  BOARD_HOOK        Hook29;
} BOARD_HOOKS_PPI;

typedef EFI_STATUS (EFIAPI *BOARD_GPIO_GET)(IN CONST UINT8 *GpioId, IN VOID *Reserved, OUT UINT8 *Value);
typedef EFI_STATUS (EFIAPI *BOARD_GPIO_SET)(IN CONST UINT8 *GpioId, IN VOID *Reserved, IN CONST UINT8 *Value);

#define BOARD_GPIO_GROUP_NONE   0xFF
#define BOARD_LEGACY_REGIONS    13

typedef struct {
  UINT8   Register;       // host-bridge register
  UINT8   AndMask;
  UINT16  Reserved;
  UINT32  Base;
  UINT32  Size;
} BOARD_LEGACY_REGION;

typedef struct {
  UINT32               Revision;   // 1
  BOARD_GPIO_GET       GpioGet;
  BOARD_GPIO_SET       GpioSet;
  BOARD_LEGACY_REGION  Regions[BOARD_LEGACY_REGIONS];
} BOARD_RECORD;

// The consumer's interface: the function at offset 8 takes the record.
typedef EFI_STATUS (EFIAPI *BOARD_RECORD_ACCEPT)(IN BOARD_RECORD *Record);
typedef struct {
  UINT8                Reserved[8];
  BOARD_RECORD_ACCEPT  Accept;
} BOARD_RECORD_CONSUMER_PPI;

typedef struct {
  UINT32  Revision;       // 1
  UINT32  BoardTable;     // address of a variable holding the board table's address
} BOARD_TABLE_POINTER_PPI;

typedef struct {
  UINT8  Bytes[36];
} BOARD_TABLE;
#pragma pack()

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (BOARD_HOOKS_PPI) == 33, "BOARD_HOOKS_PPI size");
STATIC_ASSERT (OFFSET_OF (BOARD_HOOKS_PPI, Hook5) == 5, "");
STATIC_ASSERT (OFFSET_OF (BOARD_HOOKS_PPI, IsRtcPowerGood) == 9, "");
STATIC_ASSERT (OFFSET_OF (BOARD_HOOKS_PPI, Query13) == 13, "");
STATIC_ASSERT (OFFSET_OF (BOARD_HOOKS_PPI, Hook29) == 29, "");
STATIC_ASSERT (sizeof (BOARD_RECORD) == 12 + 13 * 12, "BOARD_RECORD size");
STATIC_ASSERT (OFFSET_OF (BOARD_RECORD_CONSUMER_PPI, Accept) == 8, "");
STATIC_ASSERT (sizeof (BOARD_TABLE_POINTER_PPI) == 8, "");
#endif
STATIC_ASSERT (sizeof (BOARD_LEGACY_REGION) == 12, "");
STATIC_ASSERT (sizeof (BOARD_TABLE) == 36, "");

#endif
