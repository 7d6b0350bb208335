/** @file
  Test image: plays the Intel adapter towards IntelWifiFirmwareDxe.  It
  carries the station layer's memory services, installs a recording
  IWL_OP_MODE_PROTOCOL on the controller, owns the link record and the
  device configuration, and runs the 10 ms TPL_NOTIFY timer that calls the
  transport's ServiceInterrupts.
**/
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/WifiStationLib.h>
#include <Protocol/IwlOpMode.h>
#include <Protocol/IwlTransport.h>

#include "IwlAdapterTest.h"

// Stands in for the adapter above the transport, so host tests can drive the transport and read
// back what it reported. Bind connects the controller, the operation mode and a link record, then
// runs Initialize and Configure; from then on the timer tick calls ServiceInterrupts, and the
// operation mode callbacks write what they are told into mState. Tests read and steer that same
// mState through the protocol's State pointer. Bind has to come before RunTimer for a tick to do
// anything, and Unbind stops the timer before it tears the link down.
STATIC EFI_GUID                mTestGuid = IWL_ADAPTER_TEST_PROTOCOL_GUID;
STATIC IWL_ADAPTER_TEST_STATE  mState;
STATIC IWL_OP_MODE_RECORD      mOpMode;
STATIC EFI_HANDLE              mImage;
STATIC EFI_HANDLE              mController;
STATIC EFI_EVENT               mTimer;

STATIC
VOID
NoteEvent (
  UINT32  Kind
  )
{
  // The newest event sits in the low four bits and the 32-bit value holds the last eight. A
  // NicError followed by a HwRfKill, starting from 0, gives 0x12.
  mState.Events = (mState.Events << 4) | Kind;
}

STATIC
INT32
EFIAPI
TestRx (
  IN IWL_OP_MODE_RECORD    *OpMode,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand,
  IN BOOLEAN               PageTakenSoFar
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  IWL_TEST_PACKET       *Seen;
  UINT32                Length;

  if ((OpMode == NULL) || (Packet == NULL)) {
    return -1;
  }
  Header = (IWL_RX_PACKET_HEADER *)((UINT8 *)Packet->Page + Packet->Offset);
  Length = Header->LengthAndFlags & IWL_RX_PACKET_LENGTH_MASK;
  // Packets past the table's end are still counted below, and still go through the page-taking
  // check and get RxResult, but leave no record.
  if (mState.PacketCount < IWL_TEST_MAX_PACKETS) {
    Seen                   = &mState.Packets[mState.PacketCount];
    Seen->Command          = Header->Command;
    Seen->Sequence         = Header->Sequence;
    Seen->Length           = Length;
    Seen->Offset           = Packet->Offset;
    Seen->Page             = (UINT64)(UINTN)Packet->Page;
    Seen->PageTakenSoFar   = PageTakenSoFar;
    Seen->HadDeviceCommand = (BOOLEAN)(DeviceCommand != NULL);
    // The length field leaves out the first dword, hence the 4: an answer with ten payload bytes
    // has length 14 and 18 bytes are copied. Longer packets are cut at 64 bytes.
    CopyMem (Seen->Bytes, Header, MIN (Length + 4, (UINT32)IWL_TEST_PACKET_BYTES));
  }
  mState.PacketCount++;

  // A page can carry several packets, so one already taken is not recorded again; a second entry
  // would free it twice in TestReturnTakenPages. Once 64 pages are held, further ones are left
  // with the transport.
  if ((mState.TakePageOf != 0) && (Header->Command == mState.TakePageOf) && !PageTakenSoFar &&
      (mState.TakenPageCount < 64))
  {
    Packet->PageTaken                            = 1;
    mState.TakenPages[mState.TakenPageCount++] = (UINT64)(UINTN)Packet->Page;
  }
  return mState.RxResult;
}

STATIC
BOOLEAN
EFIAPI
TestHwRfKill (
  IN IWL_OP_MODE_RECORD  *OpMode,
  IN BOOLEAN             Killed
  )
{
  mState.RfKillReports++;
  mState.LastRfKill = Killed;
  NoteEvent (2);
  return (BOOLEAN)(Killed && mState.StopOnRfKill);
}

STATIC
EFI_STATUS
EFIAPI
TestNicError (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  mState.NicErrors++;
  NoteEvent (1);
  return EFI_SUCCESS;
}

STATIC VOID EFIAPI TestNop (IN IWL_OP_MODE_RECORD *OpMode) {}

STATIC
VOID
EFIAPI
TestCommandQueueFull (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  mState.CommandQueueFull++;
}

STATIC
VOID
EFIAPI
TestNicConfig (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  mState.NicConfigs++;
}

STATIC IWL_OP_MODE_RECORD *EFIAPI TestGetOpMode (VOID) { return &mOpMode; }

STATIC EFI_STATUS EFIAPI TestQueueLq (IN VOID *Lq, IN VOID *Area) { return EFI_SUCCESS; }

STATIC IWL_OP_MODE_PROTOCOL  mOpModeProtocol = {
  NULL, TestNop, TestRx, TestNop, TestNop, TestHwRfKill, TestNicError, TestCommandQueueFull, TestNicConfig,
  TestGetOpMode, TestQueueLq
};

STATIC
VOID
EFIAPI
TestTimerTick (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  mState.TimerTicks++;
  // A tick without a bound link is counted but does not touch the transport.
  if ((mState.Transport != NULL) && (mState.Link != NULL)) {
    mState.Transport->ServiceInterrupts (mState.Link);
  }
}

STATIC
EFI_STATUS
EFIAPI
TestRunTimer (
  IN BOOLEAN  On
  )
{
  EFI_STATUS  Status;

  if (!On) {
    if (mTimer != NULL) {
      gBS->CloseEvent (mTimer);
      mTimer = NULL;
    }
    return EFI_SUCCESS;
  }
  // A second start keeps the running timer; creating another would lose the handle needed to close
  // the first.
  if (mTimer != NULL) {
    return EFI_SUCCESS;
  }
  Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TestTimerTick, NULL, &mTimer);
  if (!EFI_ERROR (Status)) {
    // The period is in units of 100 ns: 100000 of them make 10 ms.
    Status = gBS->SetTimer (mTimer, TimerPeriodic, 100000);
  }
  return Status;
}

STATIC
EFI_STATUS
EFIAPI
TestBind (
  IN EFI_HANDLE  Controller,
  IN UINT32      Family,
  IN UINT32      DeviceId
  )
{
  EFI_STATUS               Status;
  EFI_PCI_IO_PROTOCOL      *PciIo;
  IWL_TRANS_CONFIG_RECORD  Config;
  STATIC CONST UINT8       NoReclaim[] = { 0x1C };

  // Opened with GET_PROTOCOL, so Unbind has no matching CloseProtocol to do.
  Status = gBS->OpenProtocol (Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo, mImage, Controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = PciIo->Attributes (PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = WifiMemoryServicesStart (Controller);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  mController = Controller;
  // The call takes a pointer to a handle; as mController is not NULL, the interface is added to
  // the controller's handle instead of a new one.
  Status      = gBS->InstallProtocolInterface (&mController, &gIwlOpModeProtocolGuid, EFI_NATIVE_INTERFACE, &mOpModeProtocol);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->LocateProtocol (&gIwlTransportProtocolGuid, NULL, (VOID **)&mState.Transport);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Unbind frees this record under the same tag, so the two strings must stay equal.
  mState.Link = (IWL_TRANS_LINK_RECORD *)AllocateTaggedPool (sizeof (IWL_TRANS_LINK_RECORD), "Iwl_Pci_Probe");
  if (mState.Link == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  mState.BaseParams.NvmSize   = 0x4000;
  mState.HtParams.Stbc        = 1;
  mState.HtParams.Ht40BandMask = 3;
  mState.Config.MaxApi        = 22;
  mState.Config.AcceptableApi = 22;
  mState.Config.MinApi        = 17;
  mState.Config.DeviceFamily  = Family;
  mState.Config.PciDeviceId   = DeviceId;
  mState.Config.BaseParams    = &mState.BaseParams;
  mState.Config.HtParams      = &mState.HtParams;
  mState.Config.NvmHwSection  = (Family == IWL_DEVICE_FAMILY_16) ? 10 : 0;
  mState.Link->PciIo          = PciIo;
  mState.Link->Config         = &mState.Config;

  Status = mState.Transport->Initialize (mState.Link);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ZeroMem (&Config, sizeof (Config));
  Config.OpMode            = &mOpMode;
  // The queue number shows up in the high byte of a command's sequence, which is why the tests
  // expect values such as 0x0900.
  Config.CommandQueue      = 9;
  Config.CommandFifo       = 7;
  // The array is static, so the pointer stays valid after Bind returns. 0x1C is the transmit
  // command; the tests release its frames themselves through Reclaim.
  Config.NoReclaimCommands = NoReclaim;
  Config.NoReclaimCount    = 1;
  Config.ByteCountInDwords = 1;
  mState.Transport->Configure (mState.Link, &Config);
  return EFI_SUCCESS;
}

STATIC
VOID
EFIAPI
TestReturnTakenPages (
  VOID
  )
{
  UINT32  Index;

  for (Index = 0; Index < mState.TakenPageCount; Index++) {
    FreeMemPoolPages (mState.TakenPages[Index], 1);
  }
  // With the count back at zero, a second call, such as the one Unbind makes, frees nothing twice.
  mState.TakenPageCount = 0;
}

STATIC
VOID
EFIAPI
TestUnbind (
  VOID
  )
{
  // The timer goes first, so no tick can call ServiceInterrupts on a link that is being freed.
  TestRunTimer (FALSE);
  if ((mState.Transport != NULL) && (mState.Link != NULL)) {
    mState.Transport->StopDevice (mState.Link);
    mState.Transport->Free (mState.Link);
    // The private record is reached only through the link record, so it has to be freed before it.
    if (mState.Link->Pcie != NULL) {
      FreeTaggedPool (mState.Link->Pcie, "Iwl_Trans_Pcie_Initialize", __LINE__);
    }
    FreeTaggedPool (mState.Link, "Iwl_Pci_Probe", __LINE__);
    mState.Link = NULL;
  }
  TestReturnTakenPages ();
}

STATIC
UINT64
EFIAPI
TestPagesOut (
  VOID
  )
{
  MEM_PAGE_POOL_BLOCK  *Block;
  UINT64               Out;

  Out = 0;
  for (Block = gWifiPagePool.Head; Block != NULL; Block = Block->Next) {
    // Pages handed out from a block less those returned: with NextFree 0x5000 past Base and 2
    // pages returned, 5 - 2 = 3 are out.
    Out += (Block->NextFree - Block->Base) / 4096 - Block->ReturnedPages;
  }
  return Out;
}

STATIC UINTN EFIAPI TestPagePoolBlocks (VOID) { return gWifiPagePool.BlockCount; }

STATIC IWL_ADAPTER_TEST_PROTOCOL  mTestProtocol = {
  TestBind, TestRunTimer, TestUnbind, TestReturnTakenPages, TestPagesOut, TestPagePoolBlocks, &mState
};

extern "C"
EFI_STATUS
EFIAPI
IwlAdapterTestEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Bind later passes this handle as the agent when it opens PCI I/O, and the test protocol is
  // installed on it below.
  mImage          = ImageHandle;
  mOpMode.Ops     = &mOpModeProtocol;
  mOpMode.Mvm     = &mState;
  return gBS->InstallProtocolInterface (&mImage, &mTestGuid, EFI_NATIVE_INTERFACE, &mTestProtocol);
}
