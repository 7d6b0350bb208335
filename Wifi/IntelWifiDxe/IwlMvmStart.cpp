/** @file
  The operation mode's start: its records, the transport configured and
  its hardware started, and the INIT firmware run (calibration into the PHY
  database, the NVM read and parsed).  Also the host-command operations
  every later step uses, and the 10 ms timer that drives the transport's
  interrupt service.
**/
#include "IntelWifiDxeImpl.h"

// The queue and FIFO numbers for host commands, handed to the transport's Configure in
// Iwl_Op_Mode_Mvm_Start. Queue 9 lies below both choices of AuxQueue (11 or 15) and of
// FirstAggQueue (12 or 16) made there.
#define IWL_COMMAND_QUEUE       9
#define IWL_COMMAND_FIFO        7
#define IWL_TIMER_PERIOD        100000     // 10 ms in 100 ns units
// IwlMvmLoadImage waits this long once, then up to 45 times 10 ms more, so a silent image is given
// up after about 50 + 450 = 500 ms.
#define IWL_IMAGE_LOAD_STALL_US 50000
#define IWL_ALIVE_POLL_US       10000   ///< further waits for a late alive notification
#define IWL_ALIVE_EXTRA_POLLS   45
#define IWL_CALIBRATION_STALL_US 500000

// Handed to the transport's Configure. Sent frames are reclaimed by IwlRxTxResponse instead, which
// passes the queue and the start sequence of each single-frame answer to Reclaim.
STATIC CONST UINT8  mIwlNoReclaimCommands[] = { IWL_CMD_TX };

// ===========================================================================
// Host commands
// ===========================================================================

INT32
IwlMvmSendCommand (
  IN IWL_MVM_RECORD           *Mvm,
  IN IWL_HOST_COMMAND_RECORD  *Command
  )
{
  IWL_TRANS_RECORD  *Trans;
  INT32             Result;

  // The record, its transport and the link are all checked here, so the wrappers below can pass
  // Mvm on untested.
  if ((Mvm == NULL) || (Command == NULL) || (Mvm->Trans == NULL) || (Mvm->Trans->Link == NULL)) {
    return -1;
  }

  Trans = Mvm->Trans;
  // This early refusal returns -IWL_ERFKILL whatever else the flags say. Only a command marked
  // IWL_COMMAND_SEND_IN_RFKILL gets past it while the radio is killed.
  if (((Command->Flags & IWL_COMMAND_SEND_IN_RFKILL) == 0) && ((Trans->Link->Status & IWL_STATUS_RADIO_KILLED) != 0)) {
    return -IWL_ERFKILL;
  }

  // State becomes 1 in IwlMvmLoadImage once the image has reported a good start, so any command
  // sent before the first such start ends here with -IWL_EIO.
  if (((Trans->Link->Status & IWL_STATUS_FIRMWARE_ERROR) != 0) || (Trans->State != 1)) {
    return -IWL_EIO;
  }

  // The counter stays raised for exactly the duration of the transport call. Every return added
  // between the two lines must lower it again.
  gIwlTransportCalls++;
  Result = Trans->Ops->SendCommand (Trans->Link, Command);
  gIwlTransportCalls--;
  // A radio kill reported by the transport itself counts as success when no answer was asked for.
  // With IWL_COMMAND_WANT_RESPONSE the error goes through, because the caller's response buffer
  // holds nothing to read.
  if ((Result == -IWL_ERFKILL) && ((Command->Flags & IWL_COMMAND_WANT_RESPONSE) == 0)) {
    return 0;
  }

  return Result;
}

INT32
IwlMvmSendCommandSimple (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT8           Id,
  IN UINT32          Flags,
  IN UINT16          Length,
  IN CONST VOID      *Data
  )
{
  IWL_HOST_COMMAND_RECORD  Command;

  ZeroMem (&Command, sizeof (Command));
  Command.Id           = Id;
  Command.Flags        = Flags;
  Command.Data[0]      = Data;
  Command.Length[0]    = Length;
  Command.DataFlags[0] = IWL_CHUNK_NO_COPY;
  return IwlMvmSendCommand (Mvm, &Command);
}

/**
  Sends a synchronous command and reads the UINT32 status of its answer.
  A command swallowed because of radio kill gives 0 with Status untouched,
  so the caller presets Status to something the firmware's success is not.
**/
INT32
iwl_mvm_send_cmd_status (
  IN  IWL_MVM_RECORD           *Mvm,
  IN  IWL_HOST_COMMAND_RECORD  *Command,
  OUT UINT32                   *Status
  )
{
  UINT8                 *Response;
  IWL_RX_PACKET_HEADER  *Header;
  INT32                 Result;

  if ((Mvm == NULL) || (Command == NULL) || (Status == NULL)) {
    return -1;
  }

  // The function supplies the response buffer and the flag itself and reads the answer straight
  // after the send, so an asynchronous command or one that already wants a response is refused.
  if ((Command->Flags & (IWL_COMMAND_ASYNC | IWL_COMMAND_WANT_RESPONSE)) != 0) {
    return -IWL_EINVAL;
  }

  Response = (UINT8 *)AllocateTaggedPool (IWL_HOST_COMMAND_RESPONSE_SIZE, "iwl_mvm_send_cmd_status");
  if (Response == NULL) {
    return -IWL_ENOMEM;
  }

  Command->Response = Response;
  // The flag stays set in the caller's record after the return. Sending the same record through
  // here again needs Flags reset first, or the check above gives -IWL_EINVAL.
  Command->Flags   |= IWL_COMMAND_WANT_RESPONSE;
  Result            = IwlMvmSendCommand (Mvm, Command);
  if (Result == -IWL_ERFKILL) {
    Result = 0;
  } else if (Result == 0) {
    Header = (IWL_RX_PACKET_HEADER *)Response;
    // The status is read only from an answer that is not marked failed and has exactly the
    // expected length: the status structure plus the 4 bytes the length field counts besides it.
    if (((Header->Flags & IWL_RX_PACKET_FLAG_FAILED) != 0) ||
        ((Header->LengthAndFlags & IWL_RX_PACKET_LENGTH_MASK) != sizeof (IWL_COMMAND_STATUS_RESPONSE) + 4))
    {
      Result = -IWL_EIO;
    } else {
      CopyMem (Status, Response + sizeof (IWL_RX_PACKET_HEADER), sizeof (UINT32));
    }
  }

  // The caller's record outlives the buffer, so the pointer is cleared before the buffer is freed.
  Command->Response = NULL;
  FreeTaggedPool (Response, "iwl_mvm_send_cmd_status", __LINE__);
  return Result;
}

INT32
IwlMvmSendCommandSimpleStatus (
  IN  IWL_MVM_RECORD  *Mvm,
  IN  UINT8           Id,
  IN  UINT16          Length,
  IN  CONST VOID      *Data,
  OUT UINT32          *Status
  )
{
  IWL_HOST_COMMAND_RECORD  Command;

  // Zeroed Flags mean neither asynchronous nor wanting a response, which is what
  // iwl_mvm_send_cmd_status demands of its input.
  ZeroMem (&Command, sizeof (Command));
  Command.Id        = Id;
  Command.Data[0]   = Data;
  Command.Length[0] = Length;
  return iwl_mvm_send_cmd_status (Mvm, &Command, Status);
}

// ===========================================================================
// The 10 ms interrupt-service timer
// ===========================================================================

STATIC
VOID
EFIAPI
IwlMvmTimerTick (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  IWL_TRANS_RECORD  *Trans;

  // The periodic timer is stopped while the interrupts are serviced and armed anew afterwards, so
  // the next tick comes a full 10 ms after the work ends, however long it took.
  gBS->SetTimer (Event, TimerCancel, 0);
  // The event is created with a NULL context, so the transport is looked up through the global on
  // each tick. A tick that finds no transport does nothing but arm the timer again.
  Trans = gIwlTrans;
  if ((Trans != NULL) && (Trans->Link != NULL) && (Trans->Ops != NULL)) {
    Trans->Ops->ServiceInterrupts (Trans->Link);
  }

  gBS->SetTimer (Event, TimerPeriodic, IWL_TIMER_PERIOD);
}

STATIC
VOID
IwlMvmTimerCreate (
  IN IWL_NIC_RECORD  *Nic
  )
{
  // Every INIT run calls this; an existing timer is kept, so there is one per adapter record. A
  // failure is not reported: Timer stays NULL and the next INIT run tries again.
  if (Nic->Timer != NULL) {
    return;
  }

  if (EFI_ERROR (gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IwlMvmTimerTick, NULL, &Nic->Timer))) {
    Nic->Timer = NULL;
    return;
  }

  if (EFI_ERROR (gBS->SetTimer (Nic->Timer, TimerPeriodic, IWL_TIMER_PERIOD))) {
    gBS->CloseEvent (Nic->Timer);
    Nic->Timer = NULL;
  }
}

VOID
IwlMvmTimerClose (
  IN IWL_NIC_RECORD  *Nic
  )
{
  // Clearing Timer makes a second call do nothing and lets IwlMvmTimerCreate build a new event
  // later.
  if ((Nic != NULL) && (Nic->Timer != NULL)) {
    gBS->SetTimer (Nic->Timer, TimerCancel, 0);
    gBS->CloseEvent (Nic->Timer);
    Nic->Timer = NULL;
  }
}

// ===========================================================================
// Images and the INIT run
// ===========================================================================

INT32
IwlMvmLoadImage (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          Image
  )
{
  IWL_TRANS_RECORD  *Trans;
  UINT32            Previous;
  UINT32            Wait;
  EFI_TPL           OldTpl;
  INT32             Result;

  if (Image >= IWL_IMAGE_COUNT) {
    return -1;
  }

  Trans              = Mvm->Trans;
  Previous           = Mvm->CurrentImage;
  Mvm->CurrentImage  = Image;
  // The state of the previous image is wiped before the start, not after it: an alive notification
  // may be handled as soon as the firmware runs, and clearing AliveSeen later would lose it. The
  // error bit has to go too, since IwlMvmSendCommand refuses every command while it is set.
  Mvm->ImageLoaded   = 0;
  Trans->Link->Status &= ~IWL_STATUS_FIRMWARE_ERROR;
  Mvm->AliveSeen   = 0;
  Mvm->AliveStatus = 0;
  gIwlTransportCalls++;
  Result = Trans->Ops->StartFirmware (Trans->Link, Mvm->Fw->Images[Image].Sections, (BOOLEAN)(Image == IWL_IMAGE_INIT));
  gIwlTransportCalls--;
  if (Result != 0) {
    // Only the image number is put back on failure. ImageLoaded stays 0, because the start attempt
    // has already given up the earlier image.
    Mvm->CurrentImage = Previous;
    return Result;
  }

  //
  // The image must say it is alive, with the status of a good start: an
  // image that never does (a section that did not arrive intact) or that
  // reports a failed start runs nothing, and every command to it would
  // wait out its time-out.  Before the INIT image's run the interrupt
  // timer does not exist yet, so the receive ring is serviced here.
  //
  gBS->Stall (IWL_IMAGE_LOAD_STALL_US);
  for (Wait = 0; (Mvm->AliveSeen == 0) && (Wait < IWL_ALIVE_EXTRA_POLLS); Wait++) {
    // At TPL_NOTIFY the timer's notification is held back, so IwlMvmTimerTick cannot enter
    // ServiceInterrupts while this loop is inside it.
    OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
    gIwlTransportCalls++;
    Trans->Ops->ServiceInterrupts (Trans->Link);
    gIwlTransportCalls--;
    gBS->RestoreTPL (OldTpl);
    if (Mvm->AliveSeen == 0) {
      gBS->Stall (IWL_ALIVE_POLL_US);
    }
  }

  if ((Mvm->AliveSeen == 0) || (Mvm->AliveStatus != IWL_ALIVE_STATUS_OK)) {
    Mvm->CurrentImage = Previous;
    return -IWL_EIO;
  }

  // IwlMvmSendCommand accepts commands from here on. ImageLoaded is set last, after the transport
  // has been told that the firmware is alive.
  Trans->State = 1;
  gIwlTransportCalls++;
  Trans->Ops->FirmwareAlive (Trans->Link, 0);
  gIwlTransportCalls--;
  Mvm->ImageLoaded = 1;
  return 0;
}

// Loads the INIT image, makes sure the timer exists, optionally reads the NVM, then sends the
// antenna and PHY configuration. The returned result is that of the load or of the PHY
// configuration; the outcomes of the NVM read and of the antenna command are not passed on.
INT32
IwlMvmRunInitImage (
  IN IWL_MVM_RECORD  *Mvm,
  IN BOOLEAN         ReadNvm
  )
{
  IWL_TX_ANT_CONFIGURATION_COMMAND  Antennas;
  IWL_PHY_CONFIGURATION_COMMAND     Phy;
  INT32                             Result;

  Result = IwlMvmLoadImage (Mvm, IWL_IMAGE_INIT);
  if (Result != 0) {
    return Result;
  }

  Mvm->InitImageRun = 1;
  if (gIwlNic != NULL) {
    IwlMvmTimerCreate (gIwlNic);
  }

  if (ReadNvm) {
    iwl_nvm_init (Mvm);
  }

  Antennas.ValidAntennas = Mvm->Fw->ValidTxAntennas;
  IwlMvmSendCommandSimple (Mvm, IWL_CMD_TX_ANT_CONFIGURATION, 0, sizeof (Antennas), &Antennas);

  Phy.PhyConfig    = Mvm->Fw->PhyConfig;
  // CurrentImage is IWL_IMAGE_INIT after the successful load, so these are the INIT image's
  // calibration triggers.
  Phy.FlowTrigger  = Mvm->Fw->DefaultCalibration[Mvm->CurrentImage].FlowTrigger;
  Phy.EventTrigger = Mvm->Fw->DefaultCalibration[Mvm->CurrentImage].EventTrigger;
  Result           = IwlMvmSendCommandSimple (Mvm, IWL_CMD_PHY_CONFIGURATION, 0, sizeof (Phy), &Phy);
  // The half second is spent only when the configuration was accepted. The caller has to run below
  // TPL_NOTIFY, or the timer cannot deliver anything during the stall.
  if (Result == 0) {
    //
    // The calibration results arrive meanwhile; the timer delivers them.
    //
    gBS->Stall (IWL_CALIBRATION_STALL_US);
  }

  return Result;
}

// ===========================================================================
// Start
// ===========================================================================

STATIC
VOID
IwlMvmFreeHardwareRecords (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  WIFI_HW_RECORD   *Hw;
  WIFI_PHY_RECORD  *Phy;
  UINTN            Band;

  // Frees from the inside out: bands, PHY record, hardware record. Each level may be missing,
  // since this also cleans up after IwlMvmAllocateRecords stopped halfway.
  Hw = Mvm->Hw;
  if (Hw == NULL) {
    return;
  }

  Phy = Hw->Phy;
  if (Phy != NULL) {
    for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
      if (Phy->Bands[Band] != NULL) {
        FreeTaggedPool (Phy->Bands[Band], "Wifi_Nic_Driver_Stop", __LINE__);
      }
    }

    FreeTaggedPool (Phy, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  FreeTaggedPool (Hw, "Wifi_Nic_Driver_Stop", __LINE__);
  Mvm->Hw = NULL;
}

VOID
IwlMvmFree (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  IWL_MVM_RECORD  *Mvm;

  // Accepts a partly built operation mode, even one without an Mvm, and removes the pointers to it
  // from the adapter and transport records. The timer is not closed here; IwlMvmTimerClose does
  // that.
  if (OpMode == NULL) {
    return;
  }

  Mvm = (IWL_MVM_RECORD *)OpMode->Mvm;
  if (Mvm != NULL) {
    iwl_phy_db_free (Mvm->PhyDb);
    Mvm->PhyDb = NULL;
    IwlFreeNvm (Mvm);
    IwlMvmFreeHardwareRecords (Mvm);
    if (Mvm->ScanCommand != NULL) {
      FreeTaggedPool (Mvm->ScanCommand, "Wifi_Nic_Driver_Stop", __LINE__);
    }

    if (Mvm->StationInfo != NULL) {
      FreeTaggedPool (Mvm->StationInfo, "Wifi_Nic_Driver_Stop", __LINE__);
    }

    if (Mvm->TxCommand != NULL) {
      FreeTaggedPool (Mvm->TxCommand, "iwl_mvm_set_tx_params", __LINE__);
    }

    if ((Mvm->Trans != NULL) && (Mvm->Trans->OpMode == OpMode)) {
      Mvm->Trans->OpMode = NULL;
    }

    FreeTaggedPool (Mvm, "Wifi_Nic_Driver_Stop", __LINE__);
  }

  if ((gIwlNic != NULL) && (gIwlNic->Mvm == Mvm)) {
    gIwlNic->Mvm = NULL;
  }

  if ((gIwlTrans != NULL) && (gIwlTrans->OpMode == OpMode)) {
    gIwlTrans->OpMode = NULL;
  }

  FreeTaggedPool (OpMode, "Wifi_Nic_Driver_Stop", __LINE__);
}

// Each new record is hooked into its parent before the next step can fail, so on FALSE the caller
// passes *Result, possibly NULL, to IwlMvmFree and nothing leaks. That cleanup tests pointers not
// yet reached for NULL and so needs the records to start out zeroed.
STATIC
BOOLEAN
IwlMvmAllocateRecords (
  OUT IWL_OP_MODE_RECORD  **Result
  )
{
  IWL_OP_MODE_RECORD  *OpMode;
  IWL_MVM_RECORD      *Mvm;
  WIFI_HW_RECORD      *Hw;
  WIFI_PHY_RECORD     *Phy;
  UINTN               Band;

  *Result = NULL;
  OpMode  = (IWL_OP_MODE_RECORD *)AllocateTaggedPool (sizeof (IWL_OP_MODE_RECORD), "Iwl_Op_Mode_Mvm_Start");
  if (OpMode == NULL) {
    return FALSE;
  }

  *Result = OpMode;
  Mvm     = (IWL_MVM_RECORD *)AllocateTaggedPool (sizeof (IWL_MVM_RECORD), "Iwl_Op_Mode_Mvm_Start");
  if (Mvm == NULL) {
    return FALSE;
  }

  OpMode->Mvm      = Mvm;
  Mvm->ScanCommand = (UINT8 *)AllocateTaggedPool (IWL_SCAN_COMMAND_SIZE, "Iwl_Op_Mode_Mvm_Start");
  Mvm->StationInfo = (UINT8 *)AllocateTaggedPool (IWL_STATION_INFO_SIZE, "Iwl_Op_Mode_Mvm_Start");
  Hw               = (WIFI_HW_RECORD *)AllocateTaggedPool (sizeof (WIFI_HW_RECORD), "Iwl_Op_Mode_Mvm_Start");
  Mvm->Hw          = Hw;
  if ((Mvm->ScanCommand == NULL) || (Mvm->StationInfo == NULL) || (Hw == NULL)) {
    return FALSE;
  }

  Phy     = (WIFI_PHY_RECORD *)AllocateTaggedPool (sizeof (WIFI_PHY_RECORD), "Iwl_Op_Mode_Mvm_Start");
  Hw->Phy = Phy;
  if (Phy == NULL) {
    return FALSE;
  }

  for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    Phy->Bands[Band] = (WIFI_BAND_RECORD *)AllocateTaggedPool (sizeof (WIFI_BAND_RECORD), "Iwl_Op_Mode_Mvm_Start");
    if (Phy->Bands[Band] == NULL) {
      return FALSE;
    }

    Phy->Bands[Band]->Band = (UINT32)Band;
  }

  return TRUE;
}

IWL_OP_MODE_RECORD *
EFIAPI
Iwl_Op_Mode_Mvm_Start (
  IN IWL_TRANS_RECORD   *Trans,
  IN IWL_DEVICE_CONFIG  *Config,
  IN VOID               *FirmwareImages
  )
{
  IWL_NIC_RECORD           *Nic;
  IWL_OP_MODE_RECORD       *OpMode;
  IWL_MVM_RECORD           *Mvm;
  IWL_FW_IMAGE_RECORD      *Fw;
  IWL_TRANS_CONFIG_RECORD  TransConfig;
  UINTN                    Index;
  INT32                    Result;

  Nic = gIwlNic;
  Fw  = (IWL_FW_IMAGE_RECORD *)FirmwareImages;
  if ((Nic == NULL) || (Trans == NULL) || (Trans->Link == NULL) || (Config == NULL) || (Fw == NULL)) {
    return NULL;
  }

  // OpMode is set even when this fails: it is NULL or the part that was built.
  if (!IwlMvmAllocateRecords (&OpMode)) {
    IwlMvmFree (OpMode);
    return NULL;
  }

  Mvm           = (IWL_MVM_RECORD *)OpMode->Mvm;
  OpMode->Ops   = &gIwlOpModeProtocol;
  Nic->Mvm      = Mvm;
  Trans->OpMode = OpMode;
  Mvm->Trans    = Trans;
  Mvm->Config   = Config;
  Mvm->Fw       = Fw;
  // One past the last valid station id, so until a real auxiliary station is set IwlMvmTransmit
  // rejects frames that come without a station.
  Mvm->AuxStationId = IWL_MVM_STATIONS;
  // The id equals the index. Channel contexts store this id, and IwlChanctxPhyContext uses it as
  // the index to find the entry again.
  for (Index = 0; Index < IWL_MVM_PHY_CONTEXTS; Index++) {
    Mvm->PhyContexts[Index].Id = (UINT16)Index;
  }

  // The aggregation queues start right behind the auxiliary queue and run up to the last transmit
  // queue.
  if (Config->DeviceFamily == IWL_DEVICE_FAMILY_16) {
    Mvm->AuxQueue      = 11;
    Mvm->FirstAggQueue = 12;
  } else {
    Mvm->AuxQueue      = 15;
    Mvm->FirstAggQueue = 16;
  }

  Mvm->LastAggQueue = IWL_TX_QUEUE_COUNT - 1;
  InitializeListHead (&Mvm->TimeEvents);

  ZeroMem (&TransConfig, sizeof (TransConfig));
  TransConfig.OpMode            = OpMode;
  TransConfig.CommandQueue      = IWL_COMMAND_QUEUE;
  TransConfig.CommandFifo       = IWL_COMMAND_FIFO;
  TransConfig.NoReclaimCommands = mIwlNoReclaimCommands;
  TransConfig.NoReclaimCount    = ARRAY_SIZE (mIwlNoReclaimCommands);
  TransConfig.ByteCountInDwords = (UINT8)((Fw->Capabilities.Flags & IWL_UCODE_FLAG_BYTE_COUNT_DWORDS) != 0);
  TransConfig.CommandNames      = gIwlCommandNames;
  gIwlTransportCalls++;
  Trans->Ops->Configure (Trans->Link, &TransConfig);
  gIwlTransportCalls--;

  Mvm->PhyDb = iwl_phy_db_init (Trans);
  // Preset so that a missing PHY database takes the same failure path as a failed hardware start,
  // without touching the hardware.
  Result     = -IWL_ENOMEM;
  if (Mvm->PhyDb != NULL) {
    gIwlTransportCalls++;
    Result = Trans->Ops->StartHardware (Trans->Link);
    gIwlTransportCalls--;
  }

  if (Result != 0) {
    //
    // Neither the adapter record nor the transport record may keep
    // pointing at the freed records.
    //
    IwlMvmFree (OpMode);
    Nic->Mvm      = NULL;
    Trans->OpMode = NULL;
    return NULL;
  }

  //
  // Failures of the INIT run do not fail the start: the adapter's start
  // judges the result (NVM data, the runtime bring-up).
  //
  IwlMvmRunInitImage (Mvm, TRUE);
  return OpMode;
}
