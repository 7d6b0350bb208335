/** @file
  Stations and keys in the firmware: the access point's station through its
  states (add, association, remove) and the keys the station layer
  installs, with their hardware offsets.
**/
#include "IntelWifiDxeImpl.h"

// IwlStationAdd refuses a station interface with a shorter interval: 15 is turned away, 16 passes.
#define IWL_MIN_BEACON_INTERVAL  16
#define IWL_MAX_AGG_BUFFER       63
#define IWL_CIPHER_AES_CMAC      0x000FAC06
#define IWL_SMPS_STATIC          1
#define IWL_SMPS_DYNAMIC         2

/// The station layer's channel widths (WIFI_STA_RECORD's Bandwidth): 1 40 MHz, 2 80, 3 160.
#define IWL_STA_BW_40   1
#define IWL_STA_BW_80   2
#define IWL_STA_BW_160  3

// NULL until both the device and its receive queues exist, so callers test the result before they
// look at a callback.
STATIC
WIFI_NIC_CALLBACKS *
IwlCallbacks (
  VOID
  )
{
  return ((gIwlDevice != NULL) && (gIwlDevice->RxQueues != NULL)) ? gIwlDevice->RxQueues->Callbacks : NULL;
}

// Tells the station layer that a key went in. A missing callback table or an unset KeyInstalled is
// passed over silently, so key installation does not depend on anyone listening.
STATIC
VOID
IwlKeyInstalled (
  VOID
  )
{
  WIFI_NIC_CALLBACKS  *Callbacks;

  Callbacks = IwlCallbacks ();
  if ((Callbacks != NULL) && (Callbacks->KeyInstalled != NULL)) {
    Callbacks->KeyInstalled ();
  }
}

/// Station flags and their mask from the station's capabilities.
STATIC
VOID
IwlStationFlags (
  IN  WIFI_STA_RECORD  *Station,
  OUT UINT32           *Flags,
  OUT UINT32           *Mask
  )
{
  UINT32  AggSize;

  *Mask  = IWL_STA_FLAG_MASK_ALWAYS;
  *Flags = 0;
  // A station without HT leaves here with no flags set and only the basic mask; the width, MIMO
  // and aggregation fields below all rest on HT.
  if (!Station->HtCap.HtSupported) {
    return;
  }

  *Mask |= IWL_STA_FLAG_MASK_HT;
  // 160 MHz shares the 80 MHz flag. Any other value leaves both width flags clear.
  if (Station->Bandwidth == IWL_STA_BW_40) {
    *Flags |= IWL_STA_FLAG_FAT_40MHZ;
  } else if ((Station->Bandwidth == IWL_STA_BW_80) || (Station->Bandwidth == IWL_STA_BW_160)) {
    *Flags |= IWL_STA_FLAG_FAT_80MHZ;
  }

  // One stream, or a count outside 2 to 8, sets no MIMO flag; 3 to 8 streams all go as MIMO_3.
  if (Station->RxNss == 2) {
    *Flags |= IWL_STA_FLAG_MIMO_2;
  } else if ((Station->RxNss >= 3) && (Station->RxNss <= 8)) {
    *Flags |= IWL_STA_FLAG_MIMO_3;
  }

  // This has to follow the stream choice: static power save takes back the MIMO bits set just
  // above, while dynamic keeps them and adds its own flag.
  if (Station->SmpsMode == IWL_SMPS_STATIC) {
    *Flags &= ~IWL_STA_FLAG_MIMO_MASK;
  } else if (Station->SmpsMode == IWL_SMPS_DYNAMIC) {
    *Flags |= IWL_STA_FLAG_DYNAMIC_PS;
  }

  // A VHT station gives its aggregation exponent in bits 23 to 25 of the capabilities, so a Cap of
  // 0x03800000 yields 7; otherwise the HT factor is used. The density comes from HT in both cases.
  AggSize = Station->VhtCap.VhtSupported ? ((Station->VhtCap.Cap >> 23) & 7) : Station->HtCap.AmpduFactor;
  *Flags |= (AggSize << IWL_STA_FLAG_AGG_SIZE_SHIFT) | ((UINT32)Station->HtCap.AmpduDensity << IWL_STA_FLAG_DENSITY_SHIFT);
}

/// Length of an ADD_STA for this firmware (the older layout without flag bit 19).
STATIC
UINT16
IwlAddStaLength (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  // IwlStationSend fills one structure for both layouts and lets this length decide how much of it
  // goes out, so the fields it sets must lie at the same place in both.
  return ((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND) != 0) ? IWL_ADD_STA_SIZE : IWL_ADD_STA_SIZE_OLD;
}

/**
  ADD_STA: add (with address and queues) or modify; the firmware's status
  must be 1.
**/
STATIC
INT32
IwlStationSend (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_STA_RECORD  *Station,
  IN BOOLEAN          Add
  )
{
  IWL_ADD_STA_COMMAND_OLD  Command;
  IWL_MVM_STA              *Sta;
  UINT32                   Status;
  INT32                    Result;

  Sta = IWL_MVM_STA_FROM (Station);
  ZeroMem (&Command, sizeof (Command));
  Command.AddModify      = Add ? IWL_ADD_STA_ADD : IWL_ADD_STA_MODIFY;
  Command.MacIdAndColour = Sta->MacIdAndColour;
  Command.StationId      = (UINT8)Sta->StationId;
  // A modify leaves the address, the queue mask and ModifyMask zero; what it brings to the
  // firmware is the station flags and their mask.
  if (Add) {
    CopyMem (Command.Address, Station->Address, 6);
    Command.TxQueueMask = Sta->TxQueueMask;
  }

  IwlStationFlags (Station, &Command.StationFlags, &Command.StationFlagsMask);
  // Preset so that a command which comes back without a status is not taken for success.
  Status = IWL_ADD_STA_NO_ANSWER;
  Result = IwlMvmSendCommandSimpleStatus (Mvm, IWL_CMD_ADD_STA, IwlAddStaLength (Mvm), &Command, &Status);
  if (Result != 0) {
    return Result;
  }

  // A transport error has already gone back unchanged; a status the firmware did answer, but other
  // than success, becomes -IWL_EIO.
  return (Status != IWL_ADD_STA_SUCCESS) ? -IWL_EIO : 0;
}

// Picks a free firmware id, fills the driver's part of the station record and sends ADD_STA.
// Mvm->Stations is written only after the firmware agreed, so a failed add leaves the table as it
// was and the id free for the next try.
STATIC
INT32
IwlStationAdd (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station
  )
{
  IWL_MVM_VIF           *MvmVif;
  IWL_MVM_STA           *Sta;
  IWL_MVM_STATION_INFO  *Info;
  UINT32                Id;
  UINT32                Ac;
  UINT32                Index;
  INT32                 Result;

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  if (MvmVif->Phy == NULL) {
    return -IWL_EINVAL;
  }

  if ((Vif->Type == WIFI_IFTYPE_STATION) && (Vif->BssConf.BeaconInterval < IWL_MIN_BEACON_INTERVAL)) {
    return -IWL_EINVAL;
  }

  // The search starts at 1, so id 0 is never given out here, and the auxiliary station's id is
  // skipped even if its slot is empty. With slot 1 taken and AuxStationId 2, the new station gets
  // 3.
  for (Id = 1; (Id < IWL_MVM_STATIONS) && ((Mvm->Stations[Id] != NULL) || (Id == Mvm->AuxStationId)); Id++) {
  }

  if (Id == IWL_MVM_STATIONS) {
    return -IWL_ENOSPC;
  }

  Sta = IWL_MVM_STA_FROM (Station);
  // Also clears Removing and TxQueueMask left from an earlier use of the record; the queue loop
  // below only ORs bits in and needs the zero start.
  ZeroMem (Sta, sizeof (*Sta));
  Sta->StationId      = Id;
  // The id sits in the low byte with the colour above it: MacId 1 and colour 2 give 0x201.
  Sta->MacIdAndColour = MvmVif->MacId | (MvmVif->Colour << 8);
  Sta->Vif            = Vif;
  Sta->MaxAggBuffer   = IWL_MAX_AGG_BUFFER;
  // One bit for each queue of the four access categories: queues 0, 1, 2 and 5 give 0x27. A
  // category without a queue adds nothing.
  for (Ac = 0; Ac < 4; Ac++) {
    if (MvmVif->Queues[Ac] != IWL_QUEUE_NONE) {
      Sta->TxQueueMask |= 1u << MvmVif->Queues[Ac];
    }
  }

  Result = IwlStationSend (Mvm, Station, TRUE);
  if (Result != 0) {
    // An id of IWL_MVM_STATIONS marks a record with no station in the firmware. The range tests in
    // the state, key and remove paths rely on it, and they must come before the id is used as an
    // index.
    Sta->StationId = IWL_MVM_STATIONS;
    return Result;
  }

  // The interface takes this station as its access point only if it has none: its ApStationId is
  // out of range or names an empty slot. A live access point station is not displaced by a second
  // add.
  if ((Vif->Type == WIFI_IFTYPE_STATION) &&
      ((MvmVif->ApStationId >= IWL_MVM_STATIONS) || (Mvm->Stations[MvmVif->ApStationId] == NULL)))
  {
    MvmVif->ApStationId = Id;
  }

  Mvm->Stations[Id] = Station;
  // There is a single information record, which the latest added station takes over. Its queue map
  // starts as the identity, TID 5 to queue 5.
  Info              = (IWL_MVM_STATION_INFO *)Mvm->StationInfo;
  if (Info != NULL) {
    Info->Station = Station;
    for (Index = 0; Index < 16; Index++) {
      Info->TidToQueue[Index] = (UINT8)Index;
      Info->Reserved[Index]   = 0xFFFF;
    }

    Info->RateScaleArea = (Mvm->Trans->Ops->RateScaleGetStationArea != NULL) ? Mvm->Trans->Ops->RateScaleGetStationArea (Station) : NULL;
  }

  return 0;
}

// Takes the station out of the firmware and drops the driver's records of it. Only a bad id or a
// failed flush stops it early, with the table untouched; once the remove command was sent, the
// records go whatever its result, and the caller still gets that result.
STATIC
INT32
IwlStationRemove (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station
  )
{
  IWL_MVM_VIF             *MvmVif;
  IWL_MVM_STA             *Sta;
  IWL_MVM_STATION_INFO    *Info;
  IWL_REMOVE_STA_COMMAND  Command;
  UINT32                  Id;
  UINT32                  Offset;
  INT32                   Result;

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  Sta    = IWL_MVM_STA_FROM (Station);
  Id     = Sta->StationId;
  // Range first, then the slot must hold this very record, so a stale or already removed station
  // cannot take out another one that now has its id.
  if ((Id >= IWL_MVM_STATIONS) || (Mvm->Stations[Id] != Station)) {
    return -IWL_EINVAL;
  }

  if ((Vif->Type == WIFI_IFTYPE_STATION) && (MvmVif->ApStationId == Id)) {
    // Frames still queued for the access point are flushed while its station exists; the remove
    // command must come after.
    Result = IwlMvmFlushQueues (Mvm, Sta->TxQueueMask);
    if (Result != 0) {
      return Result;
    }

    Sta->Removing = TRUE;
    // While the interface is still associated, ApStationId keeps its value although the slot is
    // emptied below. That is why its users also test Mvm->Stations for NULL.
    if (!Vif->BssConf.Assoc) {
      MvmVif->ApStationId = IWL_MVM_STATIONS;
    }
  }

  ZeroMem (&Command, sizeof (Command));
  Command.StationId = (UINT8)Id;
  Result            = IwlMvmSendCommandSimple (Mvm, IWL_CMD_REMOVE_STA, 0, sizeof (Command), &Command);
  Mvm->Stations[Id] = NULL;
  // Without this the offsets would stay taken for good, and IwlMvmSetStationKey would in time run
  // out of them. Offsets of other stations are kept.
  for (Offset = 0; Offset < IWL_MVM_KEY_OFFSETS; Offset++) {
    if (((Mvm->KeyOffsets & (1u << Offset)) != 0) && (Mvm->KeyOffsetStation[Offset] == Id)) {
      Mvm->KeyOffsets &= ~(1u << Offset);      // the firmware's keys go with the station
    }
  }

  Info              = (IWL_MVM_STATION_INFO *)Mvm->StationInfo;
  // The record may by now belong to a station added later, so it is cleared only if it still names
  // this one.
  if ((Info != NULL) && (Info->Station == Station)) {
    ZeroMem (Info, sizeof (*Info));
  }

  Sta->StationId = IWL_MVM_STATIONS;
  return Result;
}

/**
  The station's state change: add (0 to 1), association (2 to 3) and
  remove (1 to 0) reach the firmware; the other steps need nothing.
**/
INT32
IwlMvmStationState (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           OldState,
  IN UINT32           NewState
  )
{
  INT32  Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Station == NULL)) {
    return -IWL_EINVAL;
  }

  if ((OldState == 0) && (NewState == 1)) {
    return IwlStationAdd (Mvm, Vif, Station);
  }

  if ((OldState == 1) && (NewState == 0)) {
    return IwlStationRemove (Mvm, Vif, Station);
  }

  // Association sends the flags again as a modify, so the station must already have been added
  // through step 0 to 1 and still own its slot.
  if ((OldState == 2) && (NewState == 3)) {
    if ((IWL_MVM_STA_FROM (Station)->StationId >= IWL_MVM_STATIONS) ||
        (Mvm->Stations[IWL_MVM_STA_FROM (Station)->StationId] != Station))
    {
      return -IWL_EINVAL;
    }

    Result = IwlStationSend (Mvm, Station, FALSE);
    if (Result == 0) {
      // Rate scaling starts only after the firmware took the modify. With no channel set, the band
      // falls back to 2.4 GHz.
      IwlMvmRateScaleInit (Mvm, Station, (Vif->BssConf.ChanDef.Channel != NULL) ? Vif->BssConf.ChanDef.Channel->Band : WIFI_BAND_2GHZ);
    }

    return Result;
  }

  if (((OldState == 1) && (NewState == 2)) || ((OldState == 2) && (NewState == 1)) ||
      ((OldState == 3) && (NewState == 2)) || ((OldState == 3) && (NewState == 4)) ||
      ((OldState == 4) && (NewState == 3)))
  {
    return 0;
  }

  // Anything else, such as a jump from 0 to 3 or a state repeated, is refused.
  return -IWL_EIO;
}

// Hands the station to the transport's rate scaling. It returns nothing and does nothing when the
// transport has no such hook or no firmware is loaded, so callers cannot tell whether it ran.
VOID
IwlMvmRateScaleInit (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           Band
  )
{
  IWL_TRANS_RECORD  *Trans;

  Trans = Mvm->Trans;
  if ((Trans->Ops->RateScaleInitStation == NULL) || (Mvm->Fw == NULL)) {
    return;
  }

  // The hook gets the shared RateScale record, so the antennas and Hw are filled in before the
  // call.
  Mvm->RateScale.ValidTxAntennas = Mvm->Fw->ValidTxAntennas;
  Mvm->RateScale.ValidRxAntennas = Mvm->Fw->ValidRxAntennas;
  Mvm->RateScale.Hw              = Mvm->Hw;
  // Raised for exactly the length of the hook's call. The two steps must stay paired: a return put
  // between them would leave the count too high.
  gIwlTransportCalls++;
  Trans->Ops->RateScaleInitStation (&Mvm->RateScale, Station, Band, TRUE);
  gIwlTransportCalls--;
}

// ===========================================================================
// Keys
// ===========================================================================

/// The key id the frames carry: 0 for the pairwise key, key index - 1 for groups.
STATIC
UINT32
IwlKeyId (
  IN WIFI_KEY_RECORD  *Key
  )
{
  // Index 0 is tested first because 0 - 1 masked with 3 would come out as 3. Group index 2 gives
  // id 1.
  return (Key->KeyIndex == 0) ? 0 : (UINT32)(Key->KeyIndex - 1) & 3;
}

// A cipher not listed is not refused here; it goes to the firmware as IWL_KEY_CIPHER_OTHER.
STATIC
UINT16
IwlKeyCipher (
  IN WIFI_KEY_RECORD  *Key
  )
{
  switch (Key->Cipher) {
    case WIFI_CIPHER_SUITE_WEP40:  return IWL_KEY_CIPHER_WEP40;
    case WIFI_CIPHER_SUITE_TKIP:   return IWL_KEY_CIPHER_TKIP;
    case WIFI_CIPHER_SUITE_CCMP:   return IWL_KEY_CIPHER_CCM;
    case WIFI_CIPHER_SUITE_WEP104: return IWL_KEY_CIPHER_WEP104;
    default:                       return IWL_KEY_CIPHER_OTHER;
  }
}

/// The station a key goes with: the given one, or the interface's AP station.
STATIC
INT32
IwlKeyStation (
  IN  IWL_MVM_RECORD   *Mvm,
  IN  WIFI_VIF_RECORD  *Vif,
  IN  WIFI_STA_RECORD  *Station OPTIONAL,
  OUT UINT32           *StationId
  )
{
  IWL_MVM_VIF  *MvmVif;
  IWL_MVM_STA  *Sta;

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  if (Station != NULL) {
    Sta = IWL_MVM_STA_FROM (Station);
    // The station must have an id in range, own that slot and belong to this interface; the range
    // test guards the table lookup after it.
    if ((Sta->StationId >= IWL_MVM_STATIONS) || (Mvm->Stations[Sta->StationId] != Station) || (Sta->Vif != Vif)) {
      return -IWL_EINVAL;
    }

    *StationId = Sta->StationId;
    return 0;
  }

  // With no station given, only a station interface has a fallback, and its ApStationId must name
  // a filled slot whose station belongs to the same interface.
  if ((Vif->Type != WIFI_IFTYPE_STATION) || (MvmVif->ApStationId >= IWL_MVM_STATIONS) ||
      (Mvm->Stations[MvmVif->ApStationId] == NULL) ||
      (IWL_MVM_STA_FROM ((WIFI_STA_RECORD *)Mvm->Stations[MvmVif->ApStationId])->Vif != Vif))
  {
    return -IWL_EINVAL;
  }

  *StationId = MvmVif->ApStationId;
  return 0;
}

/**
  One key command: ADD_STA_KEY with firmware flag bit 19, else the older
  ADD_STA with its key part.  Synchronous ones need status 1.
**/
STATIC
INT32
IwlKeySend (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          StationId,
  IN UINT8           Offset,
  IN UINT16          KeyFlags,
  IN CONST UINT8     *KeyBytes,
  IN UINT32          Iv32,
  IN CONST UINT16    *Phase1,
  IN BOOLEAN         Async
  )
{
  IWL_ADD_STA_KEY_COMMAND  New;
  IWL_ADD_STA_COMMAND_OLD  Old;
  VOID                     *Command;
  UINT16                   Length;
  UINT8                    Id;
  UINT32                   Status;
  INT32                    Result;

  if ((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_SEPARATE_KEY_COMMAND) != 0) {
    ZeroMem (&New, sizeof (New));
    New.StationId  = (UINT8)StationId;
    New.KeyOffset  = Offset;
    New.KeyFlags   = KeyFlags;
    New.TkipRxIv32 = Iv32;
    // A removal passes NULL and leaves the key field zero. Otherwise KeyBytes must point at a full
    // IWL_KEY_BYTES, as IwlKeyBytes prepares, since that many are copied whatever the key's own
    // length.
    if (KeyBytes != NULL) {
      CopyMem (New.Key, KeyBytes, IWL_KEY_BYTES);
    }

    if (Phase1 != NULL) {
      CopyMem (New.TkipRxPhase1, Phase1, sizeof (New.TkipRxPhase1));
    }

    Command = &New;
    Length  = sizeof (New);
    Id      = IWL_CMD_ADD_STA_KEY;
  } else {
    ZeroMem (&Old, sizeof (Old));
    // The older firmware takes a key as a change to an existing station: modify, with only the key
    // bit in ModifyMask. The same shape serves for installing and removing; IWL_KEY_REMOVE in
    // KeyFlags makes the difference.
    Old.AddModify  = IWL_ADD_STA_MODIFY;
    Old.ModifyMask = IWL_ADD_STA_MODIFY_KEY;
    Old.StationId  = (UINT8)StationId;
    Old.KeyOffset  = Offset;
    Old.KeyFlags   = KeyFlags;
    Old.TkipRxIv32 = Iv32;
    if (KeyBytes != NULL) {
      CopyMem (Old.Key, KeyBytes, IWL_KEY_BYTES);
    }

    if (Phase1 != NULL) {
      CopyMem (Old.TkipRxPhase1, Phase1, sizeof (Old.TkipRxPhase1));
    }

    Command = &Old;
    Length  = sizeof (Old);
    Id      = IWL_CMD_ADD_STA;
  }

  // An asynchronous command returns without the firmware's status, so 0 then says only that it was
  // sent, not that the key was taken.
  if (Async) {
    Result = IwlMvmSendCommandSimple (Mvm, Id, IWL_COMMAND_ASYNC, Length, Command);
  } else {
    Status = IWL_ADD_STA_NO_ANSWER;
    Result = IwlMvmSendCommandSimpleStatus (Mvm, Id, Length, Command, &Status);
    if ((Result == 0) && (Status != IWL_ADD_STA_SUCCESS)) {
      Result = -IWL_EIO;
    }
  }

  return Result;
}

/// The key bytes as the firmware reads them (WEP keys from byte 3).
STATIC
VOID
IwlKeyBytes (
  IN  WIFI_KEY_RECORD  *Key,
  OUT UINT8            Bytes[IWL_KEY_BYTES]
  )
{
  UINTN  Length;
  UINTN  Start;

  ZeroMem (Bytes, IWL_KEY_BYTES);
  Start  = ((Key->Cipher == WIFI_CIPHER_SUITE_WEP40) || (Key->Cipher == WIFI_CIPHER_SUITE_WEP104)) ? IWL_KEY_WEP_OFFSET : 0;
  // The length is cut twice: to what the key record can hold, then to the room left after Start. A
  // 13-byte WEP104 key fills bytes 3 to 15, and the rest stays zero from the clearing above.
  Length = (UINTN)MIN (Key->KeyLength, (UINT64)WIFI_KEY_MAX_LENGTH);
  Length = MIN (Length, IWL_KEY_BYTES - Start);
  CopyMem (Bytes + Start, Key->Key, Length);
}

/// TKIP receive state of the key for the access point's transmitter address.
STATIC
VOID
IwlTkipReceiveState (
  IN  IWL_MVM_RECORD   *Mvm,
  IN  WIFI_KEY_RECORD  *Key,
  IN  UINT32           StationId,
  OUT UINT32           *Iv32,
  OUT UINT16           Phase1[5]
  )
{
  WIFI_NIC_CALLBACKS  *Callbacks;
  WIFI_STA_RECORD     *Station;

  *Iv32 = 0;
  ZeroMem (Phase1, 5 * sizeof (UINT16));
  Callbacks = IwlCallbacks ();
  Station   = (WIFI_STA_RECORD *)Mvm->Stations[StationId];
  // Both outputs are already zero, so the key then goes out with an empty receive state instead of
  // failing. StationId itself must be in range; IwlKeyStation sees to that for the caller.
  if ((Callbacks == NULL) || (Station == NULL)) {
    return;
  }

  if (Callbacks->GetTkipRxIv32 != NULL) {
    Callbacks->GetTkipRxIv32 (Key, 0, Iv32);
  }

  // The phase 1 key depends on the IV's upper part, so Iv32 has to be fetched first.
  if (Callbacks->GetTkipRxPhase1Key != NULL) {
    Callbacks->GetTkipRxPhase1Key (Key, Station->Address, *Iv32, Phase1);
  }
}

/**
  A renewed key takes the place of the one it renews: once the new key at
  NewOffset is in, the firmware's keys of the same station, key id and kind
  at other offsets are removed and their offsets freed.  Until then the old
  key goes on decrypting the frames under way.  An offset whose removal the
  firmware refused stays taken (the firmware still holds that key).
**/
STATIC
VOID
IwlRemoveReplacedKeys (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          StationId,
  IN UINT32          NewOffset
  )
{
  UINT32  Offset;
  UINT16  Flags;

  // KeyOffsetId[NewOffset] must be filled in before this runs, since it is what the others are
  // compared with. Take a pairwise key at offset 0 renewed at offset 1: offset 0 is removed and
  // KeyOffsets goes from 0x3 to 0x2, while a group key at offset 2 would stay.
  for (Offset = 0; Offset < IWL_MVM_KEY_OFFSETS; Offset++) {
    if ((Offset == NewOffset) || ((Mvm->KeyOffsets & (1u << Offset)) == 0) ||
        (Mvm->KeyOffsetStation[Offset] != StationId) || (Mvm->KeyOffsetId[Offset] != Mvm->KeyOffsetId[NewOffset]))
    {
      continue;
    }

    // The stored id already has the layout of the command's flags, key id and multicast bit, so it
    // needs only the remove bit.
    Flags = (UINT16)(Mvm->KeyOffsetId[Offset] | IWL_KEY_REMOVE);
    if (IwlKeySend (Mvm, StationId, (UINT8)Offset, Flags, NULL, 0, NULL, FALSE) == 0) {
      Mvm->KeyOffsets &= ~(1u << Offset);
    }
  }
}

// Installs a key at a free hardware offset, then records the offset and retires the key it
// replaces. A NULL Station means the interface's access point. On failure neither the offset table
// nor Key->HwKeyIndex changes.
INT32
IwlMvmSetStationKey (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN WIFI_KEY_RECORD  *Key,
  IN UINT32           KeyFlags
  )
{
  UINT8   Bytes[IWL_KEY_BYTES];
  UINT16  Phase1[5];
  UINT32  Iv32;
  UINT32  StationId;
  UINT16  Flags;
  UINT32  Offset;
  INT32   Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Key == NULL)) {
    return -IWL_EINVAL;
  }

  Result = IwlKeyStation (Mvm, Vif, Station, &StationId);
  if (Result != 0) {
    return Result;
  }

  // Takes the lowest clear bit: KeyOffsets 0x5 gives offset 1. A renewed key needs an offset of
  // its own while the old one is still in place, so a full table refuses even a renewal.
  for (Offset = 0; (Offset < IWL_MVM_KEY_OFFSETS) && ((Mvm->KeyOffsets & (1u << Offset)) != 0); Offset++) {
  }

  if (Offset == IWL_MVM_KEY_OFFSETS) {
    return -IWL_ENOSPC;
  }

  Flags = (UINT16)((IwlKeyId (Key) << IWL_KEY_ID_SHIFT) | IwlKeyCipher (Key));
  if ((Key->Flags & WIFI_KEY_FLAG_PAIRWISE) == 0) {
    Flags |= IWL_KEY_MULTICAST;
  }

  IwlKeyBytes (Key, Bytes);
  Iv32 = 0;
  ZeroMem (Phase1, sizeof (Phase1));
  if (Key->Cipher == WIFI_CIPHER_SUITE_TKIP) {
    IwlTkipReceiveState (Mvm, Key, StationId, &Iv32, Phase1);
  }

  //
  // The station layer learns of the key only once the firmware took it:
  // a refused key leaves the chip unable to decrypt.
  //
  Result = IwlKeySend (Mvm, StationId, (UINT8)Offset, Flags, Bytes, Iv32, Phase1, FALSE);
  // The copy of the key on the stack is wiped before the result is looked at, so the failure path
  // clears it too.
  ZeroMem (Bytes, sizeof (Bytes));
  if (Result != 0) {
    return Result;
  }

  IwlKeyInstalled ();
  Mvm->KeyOffsets |= 1u << Offset;
  Mvm->KeyOffsetStation[Offset] = (UINT8)StationId;
  // The cipher is masked out, so a new key replaces the old one of the same id and kind even if
  // the cipher changed.
  Mvm->KeyOffsetId[Offset]      = (UINT16)(Flags & (IWL_KEY_ID_MASK | IWL_KEY_MULTICAST));
  // Later updates and the removal address the key by this offset.
  Key->HwKeyIndex  = (UINT8)Offset;
  // A refused removal of the old key is not reported: the new key is in, so the call still
  // succeeds.
  IwlRemoveReplacedKeys (Mvm, StationId, Offset);
  return 0;
}

/**
  TKIP receive state moved on by the station layer: sent asynchronously
  with the key's offset.
**/
INT32
IwlMvmUpdateTkipKey (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_KEY_RECORD  *Key,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           Iv32,
  IN UINT16           *Phase1Key
  )
{
  UINT8   Bytes[IWL_KEY_BYTES];
  UINT32  StationId;
  UINT16  Flags;
  INT32   Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Key == NULL) || (Phase1Key == NULL)) {
    return -IWL_EINVAL;
  }

  Result = IwlKeyStation (Mvm, Vif, Station, &StationId);
  if (Result != 0) {
    return Result;
  }

  // The cipher is fixed to TKIP and not read from the key, so this is for TKIP keys only.
  Flags = (UINT16)((IwlKeyId (Key) << IWL_KEY_ID_SHIFT) | IWL_KEY_CIPHER_TKIP);
  if ((Key->Flags & WIFI_KEY_FLAG_PAIRWISE) == 0) {
    Flags |= IWL_KEY_MULTICAST;
  }

  IwlKeyBytes (Key, Bytes);
  // The command carries the whole key, so its bytes go again with the new receive state.
  // HwKeyIndex must come from an earlier successful install, or the update would land at another
  // offset.
  Result = IwlKeySend (Mvm, StationId, Key->HwKeyIndex, Flags, Bytes, Iv32, Phase1Key, TRUE);
  ZeroMem (Bytes, sizeof (Bytes));
  if (Result == 0) {
    IwlKeyInstalled ();
  }

  return Result;
}

// Removes a key from the firmware and frees its offset. A station the firmware no longer has
// counts as success, because IwlStationRemove already released its offsets.
INT32
IwlMvmRemoveStationKey (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN WIFI_KEY_RECORD  *Key
  )
{
  IWL_MGMT_MCAST_KEY_COMMAND  Mcast;
  IWL_MVM_VIF                 *MvmVif;
  IWL_MVM_STA                 *Sta;
  UINT32                      StationId;
  UINT16                      Flags;
  INT32                       Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Key == NULL)) {
    return -IWL_EINVAL;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  // These management group keys have their own command and no entry in the offset table. Their
  // index, 4 or 5, is sent as it stands, not passed through IwlKeyId.
  if (Key->Cipher == IWL_CIPHER_AES_CMAC) {
    if ((Key->KeyIndex != 4) && (Key->KeyIndex != 5)) {
      return -IWL_EINVAL;
    }

    ZeroMem (&Mcast, sizeof (Mcast));
    Mcast.Control   = IWL_MGMT_MCAST_KEY_REMOVE;
    Mcast.KeyId     = Key->KeyIndex;
    Mcast.StationId = (Station != NULL) ? IWL_MVM_STA_FROM (Station)->StationId : MvmVif->ApStationId;
    return IwlMvmSendCommandSimple (Mvm, IWL_CMD_MGMT_MCAST_KEY, 0, sizeof (Mcast), &Mcast);
  }

  if (Station != NULL) {
    Sta = IWL_MVM_STA_FROM (Station);
    if ((Sta->StationId >= IWL_MVM_STATIONS) || (Mvm->Stations[Sta->StationId] != Station)) {
      return 0;       // no station in the firmware: nothing to remove
    }

    if (Sta->Vif != Vif) {
      return -IWL_EINVAL;
    }

    StationId = Sta->StationId;
  } else {
    if ((Vif->Type != WIFI_IFTYPE_STATION) || (MvmVif->ApStationId >= IWL_MVM_STATIONS) ||
        (Mvm->Stations[MvmVif->ApStationId] == NULL))
    {
      return 0;
    }

    StationId = MvmVif->ApStationId;
  }

  Flags = (UINT16)((IwlKeyId (Key) << IWL_KEY_ID_SHIFT) | IWL_KEY_REMOVE);
  if ((Key->Flags & WIFI_KEY_FLAG_PAIRWISE) == 0) {
    Flags |= IWL_KEY_MULTICAST;
  }

  Result = IwlKeySend (Mvm, StationId, Key->HwKeyIndex, Flags, NULL, 0, NULL, FALSE);
  // The offset is freed only once the firmware gave the key up; after a refusal it stays taken.
  // The range test keeps the shift within the table.
  if ((Result == 0) && (Key->HwKeyIndex < IWL_MVM_KEY_OFFSETS)) {
    Mvm->KeyOffsets &= ~(1u << Key->HwKeyIndex);
  }

  return Result;
}
