/** @file
  The runtime image: its bring-up after the INIT run (antennas, the PHY
  database given back, PHY configuration, the auxiliary station, three PHY
  contexts on channel 11), the PHY context command, and the hardware
  description the station layer gets through GetHardwareInfo.
**/
#include "IntelWifiDxeImpl.h"

#define IWL_HW_FLAGS               0x41DD740ULL
#define IWL_HW_FEATURE_FLAGS       0x30ULL
#define IWL_HW_STA_DATA_SIZE       1176
#define IWL_HW_VIF_DATA_SIZE       144
#define IWL_HW_CHANCTX_DATA_SIZE   2
#define IWL_HW_MAX_LISTEN          10
#define IWL_HW_MAX_ROC_DURATION    10000
#define IWL_HW_MAX_SCAN_SSIDS      20
#define IWL_PHY_SLEEP_FLAG         0x800
#define IWL_PHY_MODES_REGULATORY   0x80
#define IWL_PHY_MODES_DEFAULT      5

#define IWL_STA_FLAGS_MASK         0x3C000000u

//
// The channel every PHY context starts on: channel 11, 20 MHz.
//
STATIC WIFI_CHANNEL_RECORD  mIwlDefaultChannel = { WIFI_BAND_2GHZ, 2462, 11 };
STATIC WIFI_CHANNEL_DEF     mIwlDefaultChannelDef = { &mIwlDefaultChannel, 1, 2462, 0 };

STATIC
UINT8
IwlPhyWidth (
  IN UINT32  Width
  )
{
  switch (Width) {
    case 2:
      return 1;       // 40 MHz
    case 3:
      return 2;       // 80 MHz
    case 5:
      return 3;       // 160 MHz
    default:
      return 0;
  }
}

STATIC
UINT8
IwlControlPosition (
  IN CONST WIFI_CHANNEL_DEF  *Channel
  )
{
  INT32  Delta;

  Delta = (INT32)Channel->Channel->CenterFrequency - (INT32)Channel->CenterFrequency1;
  switch (Delta) {
    case 10:  return 4;
    case 30:  return 5;
    case 50:  return 6;
    case 70:  return 7;
    case -70: return 3;
    case -50: return 2;
    case -30: return 1;
    default:  return 0;
  }
}

/**
  PHY_CONTEXT_CMD for one context: add or modify with a channel definition,
  one static and one dynamic receive chain.
**/
INT32
IwlMvmPhyContextSend (
  IN IWL_MVM_RECORD    *Mvm,
  IN IWL_PHY_CONTEXT   *Context,
  IN WIFI_CHANNEL_DEF  *Channel,
  IN UINT32            Action
  )
{
  IWL_PHY_CONTEXT_COMMAND  Command;

  if ((Mvm == NULL) || (Context == NULL) || (Channel == NULL) || (Channel->Channel == NULL)) {
    return -IWL_EINVAL;
  }

  ZeroMem (&Command, sizeof (Command));
  Command.IdAndColour     = (UINT32)Context->Id | ((UINT32)Context->Colour << 8);
  Command.Action          = Action;
  Command.Band            = (UINT8)((Channel->Channel->Band == WIFI_BAND_2GHZ) ? 1 : 0);
  Command.Channel         = (UINT8)Channel->Channel->Channel;
  Command.Width           = IwlPhyWidth (Channel->Width);
  Command.ControlPosition = IwlControlPosition (Channel);
  Command.TxChains        = Mvm->Fw->ValidTxAntennas;
  Command.RxChains        = ((UINT32)Mvm->Fw->ValidRxAntennas << 1) | (1u << 10) | (1u << 12);
  Context->Channel        = Channel;
  return IwlMvmSendCommandSimple (Mvm, IWL_CMD_PHY_CONTEXT, 0, sizeof (Command), &Command);
}

/**
  ADD_STA for the auxiliary station: the first free slot from 1 (the kept
  one while the operation mode restarts), no interface, the auxiliary
  queue.  The firmware's status must be 1.
**/
INT32
IwlMvmAddAuxStation (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  UINT8                Command[IWL_ADD_STA_SIZE_OLD];
  IWL_ADD_STA_COMMAND  *Station;
  UINT32               Id;
  UINT32               Status;
  UINT16               Length;
  INT32                Result;

  Id = Mvm->AuxStationId;
  if (((Mvm->Status & IWL_MVM_STATUS_HW_RESTART) == 0) || (Id >= IWL_MVM_STATIONS)) {
    for (Id = 1; (Id < IWL_MVM_STATIONS) && (Mvm->Stations[Id] != NULL); Id++) {
    }

    if (Id == IWL_MVM_STATIONS) {
      return -IWL_ENOSPC;
    }
  }

  ZeroMem (Command, sizeof (Command));
  Station                   = (IWL_ADD_STA_COMMAND *)Command;
  Station->AddModify        = IWL_ADD_STA_ADD;
  Station->MacIdAndColour   = IWL_MAC_INDEX_AUX;
  Station->StationId        = (UINT8)Id;
  Station->StationFlagsMask = IWL_STA_FLAGS_MASK;
  Station->TxQueueMask      = 1u << Mvm->AuxQueue;
  Length = ((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND) != 0) ? IWL_ADD_STA_SIZE : IWL_ADD_STA_SIZE_OLD;
  Status = IWL_ADD_STA_NO_ANSWER;
  Result = IwlMvmSendCommandSimpleStatus (Mvm, IWL_CMD_ADD_STA, Length, Command, &Status);
  if (Result != 0) {
    return Result;
  }

  if (Status != IWL_ADD_STA_SUCCESS) {
    return -IWL_EIO;
  }

  Mvm->AuxStationId = Id;
  return 0;
}

/**
  Brings the runtime image up after the INIT run.  The first error is
  returned; the adapter's start then undoes everything.
**/
INT32
IwlMvmRuntimeStart (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_TRANS_RECORD                  *Trans;
  IWL_TX_ANT_CONFIGURATION_COMMAND  Antennas;
  IWL_PHY_CONFIGURATION_COMMAND     Phy;
  UINT32                            Index;
  INT32                             Result;

  if ((Mvm == NULL) || (Mvm->Trans == NULL) || (Mvm->Fw == NULL)) {
    return -IWL_EINVAL;
  }

  Trans = Mvm->Trans;
  gIwlTransportCalls++;
  Result = Trans->Ops->StartHardware (Trans->Link);
  gIwlTransportCalls--;
  if (Result != 0) {
    return Result;
  }

  if (!Mvm->InitImageRun) {
    Result = IwlMvmRunInitImage (Mvm, FALSE);
    if (Result != 0) {
      return (Result < 0) ? Result : -IWL_ERFKILL;
    }

    for (Index = 0; Index < 2; Index++) {
      gIwlTransportCalls++;
      Result = Trans->Ops->StartHardware (Trans->Link);
      gIwlTransportCalls--;
      if (Result != 0) {
        return Result;
      }
    }
  }

  Result = IwlMvmLoadImage (Mvm, IWL_IMAGE_RUNTIME);
  if (Result != 0) {
    return Result;
  }

  Antennas.ValidAntennas = Mvm->Fw->ValidTxAntennas;
  Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_TX_ANT_CONFIGURATION, 0, sizeof (Antennas), &Antennas);
  if (Result != 0) {
    return Result;
  }

  Result = IwlPhyDbSendAll (Mvm);
  if (Result != 0) {
    return Result;
  }

  Phy.PhyConfig    = Mvm->Fw->PhyConfig;
  Phy.FlowTrigger  = Mvm->Fw->DefaultCalibration[IWL_IMAGE_RUNTIME].FlowTrigger;
  Phy.EventTrigger = Mvm->Fw->DefaultCalibration[IWL_IMAGE_RUNTIME].EventTrigger;
  Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_PHY_CONFIGURATION, 0, sizeof (Phy), &Phy);
  if (Result != 0) {
    return Result;
  }

  for (Index = 0; Index < IWL_MVM_STATIONS; Index++) {
    Mvm->Stations[Index] = NULL;
  }

  Result = IwlMvmAddAuxStation (Mvm);
  if (Result != 0) {
    return Result;
  }

  for (Index = 0; Index < IWL_MVM_PHY_CONTEXTS; Index++) {
    Mvm->PhyContexts[Index].Id     = (UINT16)Index;
    Mvm->PhyContexts[Index].Colour = 0;
    Result = IwlMvmPhyContextSend (Mvm, &Mvm->PhyContexts[Index], &mIwlDefaultChannelDef, IWL_PHY_CONTEXT_ADD);
    if (Result != 0) {
      return Result;
    }
  }

  return 0;
}

/**
  Fills the hardware description GetHardwareInfo copies: flags, sizes of
  the station's private areas, the PHY record with the NVM's address and
  the bands that have channels.
**/
INT32
IwlMvmRegisterHardware (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  WIFI_HW_RECORD    *Hw;
  WIFI_PHY_RECORD   *Phy;
  WIFI_BAND_RECORD  *Band;
  IWL_NVM_DATA      *Nvm;
  UINT32            Index;
  BOOLEAN           Regulatory;

  if ((Mvm == NULL) || (Mvm->Hw == NULL) || (Mvm->Hw->Phy == NULL) || (Mvm->NvmData == NULL)) {
    return -1;
  }

  Hw  = Mvm->Hw;
  Phy = Hw->Phy;
  Nvm = Mvm->NvmData;
  Hw->Flags             = IWL_HW_FLAGS | IWL_HW_FEATURE_FLAGS;
  Hw->Queues            = Mvm->FirstAggQueue;
  Hw->StaDataSize       = IWL_HW_STA_DATA_SIZE;
  Hw->VifDataSize       = IWL_HW_VIF_DATA_SIZE;
  Hw->ChanctxDataSize   = IWL_HW_CHANCTX_DATA_SIZE;
  Hw->MaxListenInterval = IWL_HW_MAX_LISTEN;

  Regulatory = (BOOLEAN)(((Mvm->Config->DeviceFamily != IWL_DEVICE_FAMILY_16) || (Nvm->LarEnabled != 0)) &&
                         ((Mvm->Fw->Capabilities.Capabilities[0] & BIT1) != 0));
  Phy->InterfaceModes             = Regulatory ? IWL_PHY_MODES_REGULATORY : IWL_PHY_MODES_DEFAULT;
  Phy->MaxRemainOnChannelDuration = IWL_HW_MAX_ROC_DURATION;
  Phy->MaxScanSsids               = IWL_HW_MAX_SCAN_SSIDS;
  Phy->RtsThreshold               = IWL_RTS_THRESHOLD;
  CopyMem (Phy->PermanentAddress, Nvm->MacAddress, sizeof (Phy->PermanentAddress));
  //
  // Firmware that can scan on a schedule would also announce its limits
  // (20 SSIDs, 11 match sets, 486 bytes of elements); the station layer's
  // record has no place for them and never asks for a scheduled scan.
  //
  if ((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_EXTRA_HW_FLAGS) != 0) {
    Phy->Flags |= IWL_PHY_SLEEP_FLAG;
  }

  for (Index = 0; Index < 2; Index++) {
    Band = Phy->Bands[Index];
    if (Band == NULL) {
      continue;
    }

    if (Nvm->Bands[Index].ChannelCount > 0) {
      CopyMem (Band, &Nvm->Bands[Index], sizeof (*Band));
    } else {
      ZeroMem (Band, sizeof (*Band));
      Band->Band = Index;
    }
  }

  return 0;
}
