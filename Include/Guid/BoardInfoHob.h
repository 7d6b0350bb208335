/** @file
  HOBs of the pre-memory policy module: BOARD_INFO_HOB (the board record
  carried from boot stage to boot stage, with the wake type) and
  TCO_TIMEOUT_HOB (the previous reset came from the TCO watchdog).
**/
#ifndef BOARD_INFO_HOB_GUID_H_
#define BOARD_INFO_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gBoardInfoHobGuid   = { 0x54C61C94, 0x287D, 0x4DC5, { 0x99, 0xD5, 0xD3, 0x8D, 0x1A, 0x53, 0xAE, 0x6B } };
inline EFI_GUID gTcoTimeoutHobGuid  = { 0x3E405418, 0x0D8C, 0x4F1A, { 0xB0, 0x55, 0xBE, 0xF9, 0x08, 0x41, 0x46, 0x8D } };

#define BOARD_INFO_HOB_DATA_SIZE  0xDD

#pragma pack(push, 1)
///
/// The data of BOARD_INFO_HOB.  Bytes this module does not know are carried
/// over from an earlier record.
///
typedef struct {
  UINT8   Reserved0[2];
  UINT8   BoardKind;          ///< +0x02 (not written by the policy module)
  UINT8   Reserved3;
  UINT32  BoardId;            ///< +0x04, low 16 bits go to PCD token 5
  UINT8   Reserved8;
  UINT8   CarryOverFlag;      ///< +0x09, cleared when an earlier record is carried over
  UINT8   ReservedA[2];
  UINT8   WakeType;           ///< +0x0C, SMBIOS wake-up type
  UINT8   ReservedD[BOARD_INFO_HOB_DATA_SIZE - 0x0D];
} BOARD_INFO_HOB_DATA;

///
/// TCO_TIMEOUT_HOB: a GUID HOB of 0x1C bytes.
///
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT8              TcoTimedOut;     ///< +0x18: 1 when the TCO timer had expired twice
  UINT8              Reserved[3];
} TCO_TIMEOUT_HOB;
#pragma pack(pop)

// SMBIOS system wake-up types.
#define WAKE_TYPE_OTHER         1
#define WAKE_TYPE_APM_TIMER     3
#define WAKE_TYPE_MODEM_RING    4
#define WAKE_TYPE_POWER_SWITCH  6
#define WAKE_TYPE_PCI_PME       7

STATIC_ASSERT (sizeof (BOARD_INFO_HOB_DATA) == BOARD_INFO_HOB_DATA_SIZE, "BOARD_INFO_HOB_DATA size");
STATIC_ASSERT (OFFSET_OF (BOARD_INFO_HOB_DATA, BoardKind) == 0x02, "BOARD_INFO_HOB_DATA.BoardKind");
STATIC_ASSERT (OFFSET_OF (BOARD_INFO_HOB_DATA, BoardId) == 0x04, "BOARD_INFO_HOB_DATA.BoardId");
STATIC_ASSERT (OFFSET_OF (BOARD_INFO_HOB_DATA, CarryOverFlag) == 0x09, "BOARD_INFO_HOB_DATA.CarryOverFlag");
STATIC_ASSERT (OFFSET_OF (BOARD_INFO_HOB_DATA, WakeType) == 0x0C, "BOARD_INFO_HOB_DATA.WakeType");
STATIC_ASSERT (sizeof (TCO_TIMEOUT_HOB) == 0x1C, "TCO_TIMEOUT_HOB size");
STATIC_ASSERT (OFFSET_OF (TCO_TIMEOUT_HOB, TcoTimedOut) == 0x18, "TCO_TIMEOUT_HOB.TcoTimedOut");

#endif
