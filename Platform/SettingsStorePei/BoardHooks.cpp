/** @file
  The board PPIs: BOARD_HOOKS_PPI, the board record handed to the
  board-record consumer (GPIO get/set and the legacy-region rows), the
  board-table PPIs, and the GPIO hooks over the PCH's pad registers.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>

// Publishes this board's PPIs for the PEI phase and reads and drives GPIO pads through the PCH's
// memory-mapped pad registers. InstallBoardPpis installs the hooks first, registers the callback
// that hands the board record to a consumer, then installs the board-table PPIs and a final ready
// signal. The record carries BoardGpioGet and BoardGpioSet, which both find their register through
// PadDword0Address. The PPI descriptors, the record and the board table are module globals that
// other modules reach by pointer, so they must stay in place after installation.
#define PMC_GEN_PMCON_B         0xA4
#define PMC_GEN_PMCON_B_RTC_PWR_STS  BIT2

// Signal PPI of the further descriptor list: the board PPIs are in place.
inline EFI_GUID gSettingsBoardPpisReadyGuid = { 0x2D6B1A52, 0x7E0C, 0x4F0B, { 0x9A, 0x31, 0x5C, 0x84, 0x0E, 0x6D, 0x2B, 0x17 } };

namespace {

// Fills hook slots that have no board work, so a caller gets a status instead of meeting a null
// pointer.
EFI_STATUS EFIAPI Unsupported (IN EFI_PEI_SERVICES **PeiServices)
{
  return EFI_UNSUPPORTED;
}

BOOLEAN EFIAPI AlwaysFalse (IN EFI_PEI_SERVICES **PeiServices)
{
  return FALSE;
}

// Declared ahead of its body because mConsumerNotify below takes its address.
EFI_STATUS EFIAPI OnBoardRecordConsumer (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                         IN VOID *Ppi);

// The rows cover 0xC0000 to 0xFFFFF without a gap: twelve of 0x4000 bytes reach 0xF0000, and the
// last adds 0x10000. Rows sharing a first value differ in their mask: 0xFC clears bits 1:0, 0xCF
// clears bits 5:4.
BOARD_RECORD  mBoardRecord = {
  1, BoardGpioGet, BoardGpioSet,
  {
    { 0x81, 0xFC, 0, 0xC0000, 0x4000 }, { 0x81, 0xCF, 0, 0xC4000, 0x4000 },
    { 0x82, 0xFC, 0, 0xC8000, 0x4000 }, { 0x82, 0xCF, 0, 0xCC000, 0x4000 },
    { 0x83, 0xFC, 0, 0xD0000, 0x4000 }, { 0x83, 0xCF, 0, 0xD4000, 0x4000 },
    { 0x84, 0xFC, 0, 0xD8000, 0x4000 }, { 0x84, 0xCF, 0, 0xDC000, 0x4000 },
    { 0x85, 0xFC, 0, 0xE0000, 0x4000 }, { 0x85, 0xCF, 0, 0xE4000, 0x4000 },
    { 0x86, 0xFC, 0, 0xE8000, 0x4000 }, { 0x86, 0xCF, 0, 0xEC000, 0x4000 },
    { 0x80, 0xCF, 0, 0xF0000, 0x10000 },
  }
};

EFI_PEI_PPI_DESCRIPTOR  mBoardHooksDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardHooksPpiGuid, &gBoardHooksPpi
};
EFI_PEI_NOTIFY_DESCRIPTOR  mConsumerNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardRecordConsumerPpiGuid,
  OnBoardRecordConsumer
};
// Carries no interface; its presence alone tells others that a consumer took the record.
EFI_PEI_PPI_DESCRIPTOR  mAcceptedDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardRecordAcceptedPpiGuid, NULL
};

// The board table (a board id, revision and feature bytes of this laptop)
// and the variable through which the pointer PPI names it.
BOARD_TABLE   mBoardTable = { { 0x01, 0x00, 0x24, 0x00, 'K', 'B', 'L', 'U', 0x01, 0x00, 0x00, 0x00 } };
// Middle step of a double indirection: the PPI holds the address of this variable, which holds the
// address of mBoardTable.
UINT32        mBoardTableAddress;
BOARD_TABLE_POINTER_PPI  mBoardTablePointer = { 1, 0 };
EFI_PEI_PPI_DESCRIPTOR   mBoardTablePointerDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardTablePointerPpiGuid, &mBoardTablePointer
};
// Only the last entry may carry the terminate flag, since installation stops at the first one that
// does.
CONST EFI_PEI_PPI_DESCRIPTOR  mFurtherDescriptors[] = {
  { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSettingsBoardPpisReadyGuid, NULL },
};

EFI_STATUS EFIAPI OnBoardRecordConsumer (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                         IN VOID *Ppi)
{
  BOARD_RECORD_CONSUMER_PPI  *Consumer = (BOARD_RECORD_CONSUMER_PPI *)Ppi;
  if (Consumer == NULL || Consumer->Accept == NULL) {
    return EFI_SUCCESS;
  }
  // The consumer receives a pointer to the live record, not a copy. The accepted signal is
  // installed only if it reports success.
  if (!EFI_ERROR (Consumer->Accept (&mBoardRecord))) {
    PeiServicesInstallPpi (&mAcceptedDescriptor);
  }
  return EFI_SUCCESS;
}

// DW0 of a pad named by {group, pad}; EFI_UNSUPPORTED for group 0xFF and
// EFI_INVALID_PARAMETER for a group or pad the PCH does not have.
EFI_STATUS PadDword0Address (CONST UINT8 *GpioId, UINTN *Address)
{
  if (GpioId == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before the range check, which would otherwise turn group 0xFF into
  // EFI_INVALID_PARAMETER.
  if (GpioId[0] == BOARD_GPIO_GROUP_NONE) {
    return EFI_UNSUPPORTED;
  }
  UINT32                 Count = 0;
  CONST GPIO_GROUP_INFO  *Table = GpioGroupTable (&Count);
  // The group is checked before it indexes the table: with a Count of 4, group 4 is refused
  // without reading Table[4].
  if (Table == NULL || GpioId[0] >= Count || GpioId[1] >= Table[GpioId[0]].PadCount) {
    return EFI_INVALID_PARAMETER;
  }
  // Each pad takes 8 bytes. Community 0xAF, offset 0x400 and pad 3 give PCH_PCR_BASE + 0xAF0000 +
  // 0x400 + 0x18.
  CONST GPIO_GROUP_INFO  *Group = &Table[GpioId[0]];
  *Address = PCH_PCR_BASE + ((UINTN)(UINT8)Group->Community << 16) + (UINT16)Group->PadCfgOffset + 8U * GpioId[1];
  return EFI_SUCCESS;
}

}  // namespace

BOARD_HOOKS_PPI  gBoardHooksPpi = {
  1, 0x21, Unsupported, BoardIsRtcPowerGood, AlwaysFalse, Unsupported, Unsupported, Unsupported, Unsupported
};

BOOLEAN
EFIAPI
BoardIsRtcPowerGood (IN EFI_PEI_SERVICES **PeiServices)
{
  // The status bit is set when RTC power was lost, so the result is inverted: a register value of
  // 0x04 gives FALSE, 0x00 gives TRUE.
  return (PciExpressRead8 (PCI_EXPRESS_LIB_ADDRESS (0, 31, 2, PMC_GEN_PMCON_B)) & PMC_GEN_PMCON_B_RTC_PWR_STS) == 0;
}

BOOLEAN
SettingsRtcPowerGood (VOID)
{
  BOARD_HOOKS_PPI  *Hooks = NULL;
  // Goes through the installed PPI rather than calling BoardIsRtcPowerGood directly; without a
  // hooks PPI, power counts as good.
  if (EFI_ERROR (PeiServicesLocatePpi (&gBoardHooksPpiGuid, 0, NULL, (VOID **)&Hooks)) || Hooks == NULL) {
    return TRUE;
  }
  return Hooks->IsRtcPowerGood ((EFI_PEI_SERVICES **)GetPeiServicesTablePointer ());
}

EFI_STATUS
EFIAPI
BoardGpioGet (IN CONST UINT8 *GpioId, IN VOID *Reserved, OUT UINT8 *Value)
{
  UINTN       Address;
  EFI_STATUS  Status = PadDword0Address (GpioId, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32  Dw0 = MmioRead32 (Address);
  // An enabled output wins: its driven level is reported even if the receiver is on too. With both
  // directions disabled the value is 0; otherwise the receive bit is shifted down to give 0 or 1.
  if ((Dw0 & GPIO_DW0_TX_DISABLE) == 0) {
    *Value = (UINT8)(Dw0 & GPIO_DW0_TX_STATE);
  } else if ((Dw0 & GPIO_DW0_RX_DISABLE) != 0) {
    *Value = 0;
  } else {
    *Value = (UINT8)((Dw0 & GPIO_DW0_RX_STATE) >> 1);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
BoardGpioSet (IN CONST UINT8 *GpioId, IN VOID *Reserved, IN CONST UINT8 *Value)
{
  UINTN       Address;
  EFI_STATUS  Status = PadDword0Address (GpioId, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The other bits are written back as read, so pad mode and direction stay unchanged. Only a
  // value of exactly 1 sets the level high; 0, 2 or 0xFF all set it low.
  UINT32  Dw0 = MmioRead32 (Address) & ~(UINT32)GPIO_DW0_TX_STATE;
  if (*Value == 1) {
    Dw0 |= GPIO_DW0_TX_STATE;
  }
  MmioWrite32 (Address, Dw0);
  return EFI_SUCCESS;
}

EFI_STATUS
InstallBoardPpis (VOID)
{
  // The only installation whose failure is returned; later steps are best effort and the function
  // still reports success.
  EFI_STATUS  Status = PeiServicesInstallPpi (&mBoardHooksDescriptor);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  PeiServicesNotifyPpi (&mConsumerNotify);

  // Both addresses must be filled in before the pointer PPI is published, as a notified module may
  // follow them at once.
  mBoardTableAddress          = (UINT32)(UINTN)&mBoardTable;
  mBoardTablePointer.BoardTable = (UINT32)(UINTN)&mBoardTableAddress;
  EFI_PEI_PPI_DESCRIPTOR  *Existing = NULL;
  VOID                    *Interface;
  // An existing pointer PPI is replaced, so that lookups of the first instance find this board's
  // table.
  if (!EFI_ERROR (PeiServicesLocatePpi (&gBoardTablePointerPpiGuid, 0, &Existing, &Interface)) && Existing != NULL) {
    PeiServicesReInstallPpi (Existing, &mBoardTablePointerDescriptor);
  } else {
    PeiServicesInstallPpi (&mBoardTablePointerDescriptor);
  }

  EFI_PEI_PPI_DESCRIPTOR  *Table = NULL;
  // The PEI core keeps the descriptor's address, so the pool block is not freed. If allocation
  // fails, this PPI is left out.
  if (!EFI_ERROR (PeiServicesAllocatePool (sizeof (*Table), (VOID **)&Table)) && Table != NULL) {
    Table->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Table->Guid  = &gBoardTablePpiGuid;
    Table->Ppi   = &mBoardTable;
    PeiServicesInstallPpi (Table);
  }
  // Comes last, so that a module waiting for this signal runs after the installations above have
  // been attempted.
  PeiServicesInstallPpi (mFurtherDescriptors);
  return EFI_SUCCESS;
}
