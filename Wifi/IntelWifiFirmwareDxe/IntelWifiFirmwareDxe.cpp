/** @file
  IntelWifiFirmwareDxe entry: installs IWL_TRANSPORT_PROTOCOL and
  IWL_FIRMWARE_PROTOCOL on the image handle.  A boot-service driver without
  driver binding; nothing is ever uninstalled.  Also the transport's
  per-device record (Initialize, Free) and its configuration.
**/
#include "IntelWifiFirmwareDxeImpl.h"

EFI_HANDLE             gIwlImageHandle;
EFI_SYSTEM_TABLE       *gIwlSystemTable;
// Link of the latest IwlInitialize that succeeded; a failed one leaves it as it was.
IWL_TRANS_LINK_RECORD  *gIwlLastLink;

// Builds the private record and ties it to the link. The memory protocol has to be found first
// because the record comes from that driver's allocator. On failure Link->Pcie is not written.
STATIC
EFI_STATUS
EFIAPI
IwlInitialize (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  IWL_PCIE  *Pcie;

  if (Link == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The memory of the driver whose adapter this link serves.
  if (EFI_ERROR (IwlFindMemory (Link))) {
    return EFI_DEVICE_ERROR;
  }

  Pcie = (IWL_PCIE *)IwlAllocate (sizeof (IWL_PCIE), "Iwl_Trans_Pcie_Initialize");
  if (Pcie == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // IWL_PCIE_FROM_LINK accepts the record only with this signature, so the other entry points
  // depend on it.
  Pcie->Signature = IWL_PCIE_SIGNATURE;
  Pcie->Link      = Link;
  // An EDK2 list head must point to itself before anything is inserted or the list is tested for
  // being empty.
  InitializeListHead (&Pcie->RxFree);
  InitializeListHead (&Pcie->RxUsed);
  Link->Pcie   = Pcie;
  gIwlLastLink = Link;
  return EFI_SUCCESS;
}

// Releases the transmit side, then the receive side, and forgets the operation mode. A link
// without a valid record is left alone, and gIwlOpMode then keeps its value.
STATIC
VOID
EFIAPI
IwlFreeDevice (
  IN IWL_TRANS_LINK_RECORD  *Link
  )
{
  if (IWL_PCIE_FROM_LINK (Link) == NULL) {
    return;
  }

  IwlTxFree (Link);
  IwlRxFree (Link);
  gIwlOpMode = NULL;
}

// There is no status to return: with no record or no configuration the earlier settings simply
// stay.
STATIC
VOID
EFIAPI
IwlConfigure (
  IN IWL_TRANS_LINK_RECORD    *Link,
  IN IWL_TRANS_CONFIG_RECORD  *Config
  )
{
  IWL_PCIE  *Pcie;
  UINTN     Index;

  Pcie = IWL_PCIE_FROM_LINK (Link);
  if ((Pcie == NULL) || (Config == NULL)) {
    return;
  }

  Pcie->CommandQueue   = Config->CommandQueue;
  Pcie->CommandFifo    = Config->CommandFifo;
  // Zero first, so a missing or overlong list leaves no entries in force. A list of
  // IWL_MAX_NO_RECLAIM_COMMANDS + 1 is refused whole, not cut short.
  Pcie->NoReclaimCount = 0;
  if ((Config->NoReclaimCommands != NULL) && (Config->NoReclaimCount <= IWL_MAX_NO_RECLAIM_COMMANDS)) {
    for (Index = 0; Index < Config->NoReclaimCount; Index++) {
      // The values are copied, so the caller's array is not needed after the call.
      Pcie->NoReclaim[Index] = Config->NoReclaimCommands[Index];
    }
    Pcie->NoReclaimCount = (UINT32)Config->NoReclaimCount;
  }
  // Comparing with zero before the cast turns any nonzero value into TRUE; a bare cast of 256 to
  // the 8-bit BOOLEAN would give 0.
  Pcie->ByteCountInDwords = (BOOLEAN)(Config->ByteCountInDwords != 0);
  Pcie->RxBufferOrder     = 0;
}

//
// The firmware file.
//
STATIC CONST CHAR8  mChipName[IWL_FIRMWARE_NAME_LENGTH] = { '8', '2', '6', '5' };

// Writes all IWL_FIRMWARE_NAME_LENGTH bytes, so the caller's buffer must hold that many; those
// behind the four characters are zero.
STATIC
VOID
EFIAPI
IwlFirmwareGetName (
  OUT CHAR8  *Name
  )
{
  if (Name != NULL) {
    CopyMem (Name, mChipName, sizeof (mChipName));
  }
}

STATIC
UINT32
EFIAPI
IwlFirmwareGetSize (
  VOID
  )
{
  return sizeof (gIwl8265FirmwareFile);
}

// Takes no length: the buffer must hold at least the bytes IwlFirmwareGetSize reports.
STATIC
VOID
EFIAPI
IwlFirmwareGetImage (
  OUT VOID  *Buffer
  )
{
  if (Buffer != NULL) {
    CopyMem (Buffer, gIwl8265FirmwareFile, sizeof (gIwl8265FirmwareFile));
  }
}

IWL_FIRMWARE_PROTOCOL  gIwlFirmwareProtocol = {
  IwlFirmwareGetName,
  IwlFirmwareGetSize,
  IwlFirmwareGetImage
};

// Filled by position, so the order must match the protocol's declaration. The last two slots hold
// no function.
IWL_TRANSPORT_PROTOCOL  gIwlTransportProtocol = {
  IwlInitialize,
  IwlFreeDevice,
  IwlStartHardware,
  IwlStartFirmware,
  IwlFirmwareAlive,
  IwlSendCommand,
  IwlTransmit,
  IwlReclaim,
  IwlStopDevice,
  IwlWrite8,
  IwlEnableTxQueue,
  IwlDisableTxQueue,
  IwlWrite32,
  IwlRead32,
  IwlReadPeriphery,
  IwlWritePeriphery,
  IwlReadMemory,
  IwlWriteMemory,
  IwlConfigure,
  IwlGrabNicAccess,
  IwlReleaseNicAccess,
  IwlSetBitsMask,
  IwlMapDma,
  IwlUnmapDma,
  IwlServiceInterrupts,
  IwlRateScaleInitStation,
  IwlRateScaleGetStationArea,
  IwlRateScaleTxStatus,
  NULL,
  NULL
};

// The C linkage keeps the name unmangled. The globals are set before the protocols are installed,
// because other drivers can call in from then on.
extern "C"
EFI_STATUS
EFIAPI
IntelWifiFirmwareEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle;

  gIwlImageHandle = ImageHandle;
  gIwlSystemTable = SystemTable;

  // A handle that is not NULL makes the boot service add the protocol to it; NULL would create a
  // new handle.
  Handle = ImageHandle;
  gBS->InstallProtocolInterface (&Handle, &gIwlTransportProtocolGuid, EFI_NATIVE_INTERFACE, &gIwlTransportProtocol);
  Handle = ImageHandle;
  return gBS->InstallProtocolInterface (&Handle, &gIwlFirmwareProtocolGuid, EFI_NATIVE_INTERFACE, &gIwlFirmwareProtocol);
}
