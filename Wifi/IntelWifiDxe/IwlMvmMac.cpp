/** @file
  The firmware's side of an interface: its MAC context and transmit queues,
  the binding of the interface to a PHY context, time quotas, BSS changes
  with the multicast and beacon filters, and the authentication time event.
**/
#include "IntelWifiDxeImpl.h"

// Turns the station layer's view of an interface into firmware commands and keeps the matching
// state in the interface's IWL_MVM_VIF. Adding an interface comes first: it picks the ids and
// queues and sets Added, which the remove, BSS change and authentication calls require. Mvm->Vifs,
// indexed by MAC id, is the shared table through which allocation, quotas and the TSF choice see
// the other interfaces. Quotas follow the PHY pointer kept in each interface, while binding takes
// its PHY context from the caller. Authentication events wait on Mvm->TimeEvents until the
// firmware's answer fills in their unique id.
#define IWL_IFTYPE_ADHOC       1
#define IWL_IFTYPE_AP          3
#define IWL_IFTYPE_MONITOR     6
#define IWL_IFTYPE_P2P_DEVICE  10

// Queue 8 is fixed for P2P device interfaces, so IwlMacContextAllocate keeps it out of the free
// set with BIT8. The two have to change together.
#define IWL_P2P_DEVICE_QUEUE   8
#define IWL_CAB_FIFO           5
#define IWL_TX_QUEUE_TID       8
#define IWL_TX_QUEUE_FRAMES    64
#define IWL_LISTEN_INTERVAL    10

/// Transmit FIFO of each access category.
STATIC CONST UINT8  mIwlAcToFifo[4] = { 3, 2, 1, 0 };

/// Beacon-filter values the firmware gets at every BSS change.
STATIC CONST UINT32  mIwlBeaconFilter[IWL_BEACON_FILTER_WORDS] = { 5, 1, 72, 112, 1, 5, 1, 0, 50, 6, 0 };

STATIC
BOOLEAN
IwlVifIsStation (
  IN WIFI_VIF_RECORD  *Vif
  )
{
  return (BOOLEAN)(Vif->Type == WIFI_IFTYPE_STATION);
}

// Packs the word by which the MAC context, binding and time event commands name an interface: the
// id in the low byte and the colour from bit 8. Id 2 with colour 1 gives 0x102.
STATIC
UINT32
IwlVifWord (
  IN IWL_MVM_VIF  *MvmVif
  )
{
  return MvmVif->MacId | (MvmVif->Colour << 8);
}

/// Bits of the queues the interface holds.
STATIC
UINT32
IwlVifQueueMask (
  IN IWL_MVM_VIF  *MvmVif
  )
{
  UINT32  Mask;
  UINT32  Ac;

  // Slots without a queue hold IWL_QUEUE_NONE, which is a marker and not a shift count, so they
  // are skipped. Queues 0 to 3 with no CAB queue give 0xF; a CAB queue 4 makes it 0x1F. The fixed
  // P2P device queue is not kept in these slots and does not appear in the mask.
  Mask = 0;
  for (Ac = 0; Ac < 4; Ac++) {
    if (MvmVif->Queues[Ac] != IWL_QUEUE_NONE) {
      Mask |= 1u << MvmVif->Queues[Ac];
    }
  }

  if (MvmVif->CabQueue != IWL_QUEUE_NONE) {
    Mask |= 1u << MvmVif->CabQueue;
  }

  return Mask;
}

// Returns the interface to its unallocated state. The PHY pointer is carried across the wipe, so a
// PHY context assigned before the interface is added survives allocation. Zeroing also leaves the
// time event's ForwardLink NULL, the mark for "not on a list"; an event still linked into
// Mvm->TimeEvents must therefore be unlinked before this runs.
STATIC
VOID
IwlClearVif (
  IN IWL_MVM_VIF  *MvmVif
  )
{
  IWL_PHY_CONTEXT  *Phy;

  Phy = MvmVif->Phy;
  ZeroMem (MvmVif, sizeof (*MvmVif));
  MvmVif->Phy           = Phy;
  // Zero is a usable queue number and a usable time event id, so "none" needs markers of its own.
  // For station ids the marker is IWL_MVM_STATIONS, one past the last valid index.
  SetMem (MvmVif->Queues, sizeof (MvmVif->Queues), IWL_QUEUE_NONE);
  MvmVif->CabQueue      = IWL_QUEUE_NONE;
  MvmVif->ApStationId   = IWL_MVM_STATIONS;
  MvmVif->BroadcastStationId = IWL_MVM_STATIONS;
  MvmVif->TimeEvent.Id  = IWL_TIME_EVENT_NONE;
}

/**
  Chooses the interface's MAC id, TSF id and queues among those the other
  interfaces leave free.
**/
STATIC
INT32
IwlMacContextAllocate (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_VIF  *MvmVif;
  IWL_MVM_VIF  *Other;
  UINT32       UsedQueues;
  UINT32       UsedMacs;
  UINT32       UsedTsfs;
  UINT32       Index;
  UINT32       Ac;
  UINT32       Queue;
  UINT8        *Slot;

  MvmVif     = IWL_MVM_VIF_FROM (Vif);
  // Bits set here can't be handed out: the auxiliary station's queue and queues 8 and 9 are taken
  // before any interface is looked at.
  UsedQueues = (1u << Mvm->AuxQueue) | BIT8 | BIT9;
  UsedMacs   = 0;
  UsedTsfs   = 0;
  if ((Vif->Type != IWL_IFTYPE_ADHOC) && !IwlVifIsStation (Vif)) {
    UsedMacs |= BIT0;     // MAC id 0 is for ad-hoc and station interfaces
  }

  for (Index = 0; Index < IWL_MVM_MAC_IDS; Index++) {
    // The interface's own entry is passed over so that its earlier ids and queues do not count as
    // taken by somebody else.
    if ((Mvm->Vifs[Index] == NULL) || (Mvm->Vifs[Index] == Vif)) {
      continue;
    }

    Other       = IWL_MVM_VIF_FROM (Mvm->Vifs[Index]);
    UsedMacs   |= 1u << Other->MacId;
    UsedTsfs   |= 1u << Other->TsfId;
    UsedQueues |= IwlVifQueueMask (Other);
  }

  // From here on the interface holds only defaults, so a failure further down can't leave old ids
  // mixed with new ones. The loop then takes the lowest clear bit: UsedMacs of 0x3 gives MAC id 2.
  IwlClearVif (MvmVif);
  for (Index = 0; (Index < IWL_MVM_MAC_IDS) && ((UsedMacs & (1u << Index)) != 0); Index++) {
  }

  if (Index == IWL_MVM_MAC_IDS) {
    goto Fail;
  }

  MvmVif->MacId = Index;
  // Allocation gives every interface a TSF id no other one holds, so running out of TSF ids fails
  // the add even when a MAC id is free.
  for (Index = 0; (Index < IWL_MVM_TSF_IDS) && ((UsedTsfs & (1u << Index)) != 0); Index++) {
  }

  if (Index == IWL_MVM_TSF_IDS) {
    goto Fail;
  }

  MvmVif->TsfId = Index;
  // A P2P device interface uses its fixed queue and takes none here. Others take four, one per
  // access category, and an access point takes a fifth for the CAB queue. If another interface
  // holds queues 0 to 3 and the auxiliary queue is elsewhere, a station gets 4, 5, 6 and 7,
  // provided FirstAggQueue is above 7.
  if (Vif->Type != IWL_IFTYPE_P2P_DEVICE) {
    for (Ac = 0; Ac < 5; Ac++) {
      if ((Ac == 4) && (Vif->Type != IWL_IFTYPE_AP)) {
        break;
      }

      for (Queue = 0; (Queue < Mvm->FirstAggQueue) && ((UsedQueues & (1u << Queue)) != 0); Queue++) {
      }

      if (Queue >= Mvm->FirstAggQueue) {
        goto Fail;
      }

      Slot        = (Ac < 4) ? &MvmVif->Queues[Ac] : &MvmVif->CabQueue;
      *Slot       = (UINT8)Queue;
      // Marking the queue at once keeps the next round from choosing it again for the same
      // interface.
      UsedQueues |= 1u << Queue;
    }
  }

  return 0;

// Queues may already be partly assigned at this point. Clearing again gives them up; nothing else
// has to be undone, because Mvm->Vifs and the hardware have not been touched yet.
Fail:
  IwlClearVif (MvmVif);
  return -IWL_EIO;
}

/// CCK and OFDM rate masks of MAC_CONTEXT_CMD from the interface's basic rates.
STATIC
VOID
IwlMacRates (
  IN  UINT32  BasicRates,
  OUT UINT32  *Cck,
  OUT UINT32  *Ofdm
  )
{
  UINT32  Index;
  INT32   LowestCck;
  INT32   LowestOfdm;

  *Cck       = 0;
  *Ofdm      = 0;
  // -1 stands for "no basic rate of this kind". The variables are signed so that -1 fails the
  // "greater than" tests below; as an unsigned value it would pass them all and add rates.
  LowestCck  = -1;
  LowestOfdm = -1;
  if (BasicRates == 0) {
    *Cck  = 0xF;
    *Ofdm = 0x15;
    return;
  }

  // Rate indexes 0 to 3 are CCK and 4 to 11 are OFDM, the latter moved down by 4 to start at bit 0
  // of their own mask. Ascending order makes the first hit of each kind its lowest rate.
  for (Index = 0; Index < 12; Index++) {
    if ((BasicRates & (1u << Index)) == 0) {
      continue;
    }

    if (Index < 4) {
      *Cck |= 1u << Index;
      if (LowestCck < 0) {
        LowestCck = (INT32)Index;
      }
    } else {
      *Ofdm |= 1u << (Index - 4);
      if (LowestOfdm < 0) {
        LowestOfdm = (INT32)Index;
      }
    }
  }

  *Cck |= BIT0;
  // Lower rates are added beneath the lowest basic rate, on top of bit 0, which both masks receive
  // in any case. With only index 3 basic, Cck starts as 0x8 and becomes 0xF.
  if (LowestCck > 1) {
    *Cck |= BIT1;
  }

  if (LowestCck > 2) {
    *Cck |= BIT2;
  }

  if (LowestCck > 3) {
    *Cck |= BIT3;
  }

  *Ofdm |= BIT0;
  // The limits are rate indexes while the bits are counted from index 4, so index 6 is BIT2 and
  // index 8 is BIT4. With only index 9 basic, Ofdm is 0x20, then gains bits 0, 2 and 4 and ends as
  // 0x35.
  if (LowestOfdm > 6) {
    *Ofdm |= BIT2;
  }

  if (LowestOfdm > 8) {
    *Ofdm |= BIT4;
  }
}

STATIC
UINT32
IwlMacType (
  IN WIFI_VIF_RECORD  *Vif
  )
{
  switch (Vif->Type) {
    case WIFI_IFTYPE_STATION:  return IWL_MAC_TYPE_BSS_STA;
    case IWL_IFTYPE_ADHOC:     return IWL_MAC_TYPE_IBSS;
    case IWL_IFTYPE_AP:        return IWL_MAC_TYPE_GO;
    case IWL_IFTYPE_MONITOR:   return IWL_MAC_TYPE_MONITOR;
    case IWL_IFTYPE_P2P_DEVICE: return IWL_MAC_TYPE_P2P_DEVICE;
    default:                   return 0;
  }
}

/**
  MAC_CONTEXT_CMD for a station interface: add, modify or remove.
**/
STATIC
INT32
IwlMacContextSend (
  IN IWL_MVM_RECORD        *Mvm,
  IN WIFI_VIF_RECORD       *Vif,
  IN WIFI_BSS_CONF_RECORD  *BssConf,
  IN UINT32                Action
  )
{
  IWL_MAC_CONTEXT_COMMAND  Command;
  IWL_MVM_VIF              *MvmVif;
  WIFI_CHANNEL_DEF         *Channel;
  BOOLEAN                  Associated;
  UINT32                   Interval;
  UINT32                   Dtim;
  UINT32                   Ac;

  // Other interface types get an error without a command being sent, for every action including
  // remove. Callers that handle such types have to expect this result.
  if (!IwlVifIsStation (Vif)) {
    return -IWL_EL2NSYNC;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  ZeroMem (&Command, sizeof (Command));
  Command.IdAndColour = IwlVifWord (MvmVif);
  Command.Action      = Action;
  // A remove needs no more than the identity and the action. The rest of the command stays zero
  // and BssConf is not read.
  if (Action == IWL_CONTEXT_ACTION_REMOVE) {
    return IwlMvmSendCommandSimple (Mvm, IWL_CMD_MAC_CONTEXT, 0, sizeof (Command), &Command);
  }

  Command.MacType = IwlMacType (Vif);
  Command.TsfId   = MvmVif->TsfId;
  CopyMem (Command.NodeAddress, Vif->Address, 6);
  // An all-zero BSSID means no access point has been chosen yet; the firmware gets the broadcast
  // address in its place.
  if (IsZeroBuffer (BssConf->Bssid, 6)) {
    SetMem (Command.BssidAddress, 6, 0xFF);
  } else {
    CopyMem (Command.BssidAddress, BssConf->Bssid, 6);
  }

  IwlMacRates (BssConf->BasicRates, &Command.CckRates, &Command.OfdmRates);
  if (BssConf->UseCtsProtection) {
    Command.ProtectionFlags |= (((Mvm->Fw->Version >> 8) & 0xFF) > 7) ? IWL_MAC_PROTECTION_TGG_NEW : IWL_MAC_PROTECTION_TGG;
  }

  Channel = &BssConf->ChanDef;
  // The low two bits are the HT protection mode. Modes 1 and 3 ask for protection at any width,
  // mode 2 only on channels wider than 20 MHz (Width above 1), and mode 0 not at all.
  if (((BssConf->HtOperationMode & 3) == 1) || ((BssConf->HtOperationMode & 3) == 3) ||
      (((BssConf->HtOperationMode & 3) == 2) && (Channel->Width > 1)))
  {
    Command.ProtectionFlags |= IWL_MAC_PROTECTION_HT;
  }

  Command.ShortPreamble = BssConf->UseShortPreamble ? IWL_MAC_SHORT_PREAMBLE : 0;
  Command.ShortSlot     = BssConf->UseShortSlot ? IWL_MAC_SHORT_SLOT : 0;
  // Association counts only once the DTIM period is known, because the DTIM times below are
  // computed from it. Until then the firmware is told the station is unassociated and the
  // IN_BEACON filter flag stays on.
  Associated            = (BOOLEAN)(BssConf->Assoc && (BssConf->DtimPeriod != 0));
  Command.FilterFlags   = IWL_MAC_FILTER_BEACON | (Associated ? 0 : IWL_MAC_FILTER_IN_BEACON);
  if (BssConf->QosEnabled) {
    Command.QosFlags |= IWL_MAC_QOS_UPDATE_EDCA;
  }

  if (Channel->Width != 0) {
    Command.QosFlags |= IWL_MAC_QOS_TGN;
  }

  for (Ac = 0; Ac < 4; Ac++) {
    Command.Edca[Ac].CwMin     = 15;
    Command.Edca[Ac].CwMax     = 1023;
    Command.Edca[Ac].Aifsn     = 2;
    // The mask has one bit for the FIFO that serves the category, taken from the same table the
    // queues are enabled with: category 0 uses FIFO 3 and gives 0x8, category 3 uses FIFO 0 and
    // gives 0x1.
    Command.Edca[Ac].FifosMask = (UINT8)(1u << mIwlAcToFifo[Ac]);
  }

  if (Vif->Type == IWL_IFTYPE_AP) {
    Command.Edca[3].FifosMask |= 0x20;
  }

  Interval = BssConf->BeaconInterval;
  Dtim     = BssConf->DtimPeriod;
  if (Associated) {
    Command.IsAssociated     = 1;
    // Beacon intervals are in units of 1024 microseconds, hence the shift by 10. An interval of
    // 100 with a DTIM period of 3 puts the next DTIM 307200 microseconds ahead. The device time it
    // is added to comes from the latest receive-PHY notification.
    Command.DtimTime         = Mvm->RxPhy.SystemTimestamp + ((Interval * Dtim) << 10);
    Command.DtimTsf          = BssConf->SyncTsf + ((UINT64)(Interval * Dtim) << 10);
  }

  Command.BeaconInterval   = Interval;
  // The reciprocals are 32-bit fixed-point inverses: 100 gives 42949672 and 300 gives 14316557. A
  // zero interval gets a zero reciprocal, which also avoids dividing by zero.
  Command.BeaconReciprocal = (Interval != 0) ? (0xFFFFFFFFu / Interval) : 0;
  Command.DtimInterval     = Interval * Dtim;
  Command.DtimReciprocal   = (Command.DtimInterval != 0) ? (0xFFFFFFFFu / Command.DtimInterval) : 0;
  Command.ListenInterval   = IWL_LISTEN_INTERVAL;
  Command.AssociationId    = BssConf->Aid;
  return IwlMvmSendCommandSimple (Mvm, IWL_CMD_MAC_CONTEXT, 0, sizeof (Command), &Command);
}

STATIC
VOID
IwlEnableQueue (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT8           Queue,
  IN UINT32          Fifo
  )
{
  IWL_TRANS_RECORD  *Trans;

  Trans = Mvm->Trans;
  // gIwlTransportCalls is raised just for the duration of the transport call. Each increment needs
  // its decrement on every path out.
  gIwlTransportCalls++;
  Trans->Ops->EnableTxQueue (Trans->Link, Queue, Fifo, -1, IWL_TX_QUEUE_TID, IWL_TX_QUEUE_FRAMES, 0);
  gIwlTransportCalls--;
}

STATIC
VOID
IwlDisableQueue (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT8           Queue
  )
{
  IWL_TRANS_RECORD  *Trans;

  // Slots that were never given a queue are accepted and ignored, so the caller need not test
  // them.
  if (Queue == IWL_QUEUE_NONE) {
    return;
  }

  Trans = Mvm->Trans;
  gIwlTransportCalls++;
  Trans->Ops->DisableTxQueue (Trans->Link, Queue);
  gIwlTransportCalls--;
}

/**
  Interface add: MAC id, TSF id and queues, the queues enabled on their
  FIFOs, and the MAC context added in the firmware (station interfaces).
**/
INT32
IwlMvmMacContextAdd (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_VIF  *MvmVif;
  UINT32       Ac;
  INT32        Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Mvm->Trans == NULL)) {
    return -IWL_EINVAL;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  // A second add without a remove is refused. Allocation would otherwise wipe the ids and queues
  // the firmware and the transport still use.
  if (MvmVif->Added) {
    return -IWL_EINVAL;
  }

  Result = IwlMacContextAllocate (Mvm, Vif);
  if (Result != 0) {
    return Result;
  }

  // The interface is registered before the firmware hears of it, and stays registered if the MAC
  // context command fails. Added is then TRUE and Uploaded FALSE, and IwlMvmMacContextRemove is
  // the call that releases the queues and the MAC id.
  MvmVif->Added               = TRUE;
  Mvm->Vifs[MvmVif->MacId]    = Vif;
  if (Vif->Type == IWL_IFTYPE_AP) {
    IwlEnableQueue (Mvm, MvmVif->CabQueue, IWL_CAB_FIFO);
  }

  // A P2P device interface ends here with success: it gets one queue, no MAC context command, and
  // no place in InterfaceCount. The remove path leaves it out of the count in the same way.
  if (Vif->Type == IWL_IFTYPE_P2P_DEVICE) {
    IwlEnableQueue (Mvm, IWL_P2P_DEVICE_QUEUE, mIwlAcToFifo[0]);
    return 0;
  }

  for (Ac = 0; Ac < 4; Ac++) {
    IwlEnableQueue (Mvm, MvmVif->Queues[Ac], mIwlAcToFifo[Ac]);
  }

  Mvm->InterfaceCount++;
  Result = IwlMacContextSend (Mvm, Vif, &Vif->BssConf, IWL_CONTEXT_ACTION_ADD);
  if (Result == 0) {
    MvmVif->Uploaded = TRUE;
  }

  return Result;
}

/**
  Interface remove: its queues flushed and disabled, the MAC context
  removed from the firmware, the MAC id given back.
**/
INT32
IwlMvmMacContextRemove (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_VIF  *MvmVif;
  UINT32       Ac;
  INT32        Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Mvm->Trans == NULL)) {
    return -IWL_EINVAL;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  if (!MvmVif->Added) {
    return -IWL_EINVAL;
  }

  // Pending frames are flushed while the queues are still enabled and the firmware still knows the
  // MAC.
  IwlMvmFlushQueues (Mvm, IwlVifQueueMask (MvmVif));
  if (Mvm->BeaconFilterVif == Vif) {
    Mvm->BeaconFilterVif = NULL;
  }

  if ((Vif->Type != IWL_IFTYPE_P2P_DEVICE) && (Mvm->InterfaceCount > 0)) {
    Mvm->InterfaceCount--;
  }

  // An error here does not stop the teardown. The rest of the state is released first and the
  // result is returned at the end, so a failed command does not leave the interface registered.
  Result = IwlMacContextSend (Mvm, Vif, &Vif->BssConf, IWL_CONTEXT_ACTION_REMOVE);
  MvmVif->Uploaded = FALSE;
  if (Vif->Type == IWL_IFTYPE_AP) {
    IwlDisableQueue (Mvm, MvmVif->CabQueue);
  } else if (Vif->Type == IWL_IFTYPE_P2P_DEVICE) {
    IwlDisableQueue (Mvm, IWL_P2P_DEVICE_QUEUE);
  } else {
    for (Ac = 0; Ac < 4; Ac++) {
      IwlDisableQueue (Mvm, MvmVif->Queues[Ac]);
    }
  }

  // The event record lives inside the interface, so it has to leave Mvm->TimeEvents along with it.
  // RemoveEntryList does not reset the removed entry's own pointers; the NULL is what later code
  // tests to see that it is unlinked.
  if (MvmVif->TimeEvent.Link.ForwardLink != NULL) {
    RemoveEntryList (&MvmVif->TimeEvent.Link);
    MvmVif->TimeEvent.Link.ForwardLink = NULL;
  }

  // The slot is freed only if it still names this interface, so an entry belonging to another one
  // is left alone.
  if (Mvm->Vifs[MvmVif->MacId] == Vif) {
    Mvm->Vifs[MvmVif->MacId] = NULL;
  }

  MvmVif->Added = FALSE;
  return Result;
}

INT32
IwlMvmFlushQueues (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          Mask
  )
{
  IWL_TXPATH_FLUSH_COMMAND  Command;

  // An empty mask counts as success and sends nothing.
  if (Mask == 0) {
    return 0;
  }

  ZeroMem (&Command, sizeof (Command));
  Command.QueueMask = Mask;
  Command.Flags     = IWL_FLUSH_FLAGS;
  return IwlMvmSendCommandSimple (Mvm, IWL_CMD_TXPATH_FLUSH, 0, sizeof (Command), &Command);
}

/**
  BINDING_CONTEXT_CMD: the interface bound to a PHY context (add) or
  unbound (remove).  The firmware's status must be 0.
**/
STATIC
INT32
IwlBindingSend (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN IWL_PHY_CONTEXT  *Phy,
  IN BOOLEAN          Add
  )
{
  IWL_BINDING_COMMAND  Command;
  UINT32               Status;
  UINT32               Index;
  INT32                Result;

  if ((Mvm == NULL) || (Vif == NULL) || (Phy == NULL)) {
    return -IWL_EINVAL;
  }

  ZeroMem (&Command, sizeof (Command));
  Command.IdAndColour = (UINT32)Phy->Id | ((UINT32)Phy->Colour << 8);
  Command.Action      = Add ? IWL_CONTEXT_ACTION_ADD : IWL_CONTEXT_ACTION_REMOVE;
  // Unused MAC slots must carry the "none" marker, since 0 would be a valid word: MAC id 0 with
  // colour 0. A remove leaves every slot this way and identifies the binding by its PHY context
  // alone.
  for (Index = 0; Index < IWL_BINDING_MACS; Index++) {
    Command.Macs[Index] = IWL_BINDING_NONE;
  }

  if (Add) {
    Command.Macs[0] = IwlVifWord (IWL_MVM_VIF_FROM (Vif));
  }

  // The binding takes its own id from the PHY context, so both fields hold the same word. Status
  // is preset to give the check below a defined value even if the answer does not fill it in.
  Command.Phy = Command.IdAndColour;
  Status      = IWL_BINDING_NO_ANSWER;
  Result      = IwlMvmSendCommandSimpleStatus (Mvm, IWL_CMD_BINDING_CONTEXT, sizeof (Command), &Command, &Status);
  if (Result != 0) {
    return Result;
  }

  return (Status != 0) ? -IWL_EIO : 0;
}

INT32
IwlMvmBindingAdd (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN IWL_PHY_CONTEXT  *Context
  )
{
  return IwlBindingSend (Mvm, Vif, Context, TRUE);
}

INT32
IwlMvmBindingRemove (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif,
  IN IWL_PHY_CONTEXT  *Context
  )
{
  return IwlBindingSend (Mvm, Vif, Context, FALSE);
}

/// Whether an interface counts for the time quotas now.
STATIC
BOOLEAN
IwlVifActive (
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_VIF  *MvmVif;

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  // Each type has its own sign of activity: a station counts once associated, ad-hoc and access
  // point interfaces once started, a monitor while it is active. P2P device interfaces and unknown
  // types take no air time.
  switch (Vif->Type) {
    case WIFI_IFTYPE_STATION:
      return Vif->BssConf.Assoc;
    case IWL_IFTYPE_ADHOC:
    case IWL_IFTYPE_AP:
      return MvmVif->Started;
    case IWL_IFTYPE_MONITOR:
      return MvmVif->MonitorActive;
    default:
      return FALSE;
  }
}

/**
  TIME_QUOTA_CMD: each binding with active interfaces gets 128 / n per
  active interface it holds (n active in all); the first also gets the
  rest of the division.
**/
INT32
IwlMvmUpdateQuotas (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_TIME_QUOTA_COMMAND  Command;
  UINT32                  PerPhy[IWL_MVM_PHY_CONTEXTS];
  UINT32                  Active;
  UINT32                  Index;
  UINT32                  Entry;
  IWL_MVM_VIF             *MvmVif;
  IWL_PHY_CONTEXT         *Phy;

  ZeroMem (PerPhy, sizeof (PerPhy));
  Active = 0;
  // During a hardware restart nothing is counted, so the command goes out with every entry unused.
  if ((Mvm->Status & IWL_MVM_STATUS_HW_RESTART) == 0) {
    for (Index = 0; Index < IWL_MVM_MAC_IDS; Index++) {
      if ((Mvm->Vifs[Index] == NULL) || !IwlVifActive (Mvm->Vifs[Index])) {
        continue;
      }

      MvmVif = IWL_MVM_VIF_FROM (Mvm->Vifs[Index]);
      Phy    = MvmVif->Phy;
      // The pointer is turned into an array index below, so it must lie inside Mvm->PhyContexts.
      // An active interface without such a context is left out of Active as well, or the shares
      // would not add up to the total.
      if ((Phy == NULL) || (Phy < &Mvm->PhyContexts[0]) || (Phy >= &Mvm->PhyContexts[IWL_MVM_PHY_CONTEXTS])) {
        continue;
      }

      PerPhy[Phy - &Mvm->PhyContexts[0]]++;
      Active++;
    }
  }

  ZeroMem (&Command, sizeof (Command));
  for (Entry = 0; Entry < IWL_QUOTA_BINDINGS; Entry++) {
    Command.Quotas[Entry].IdAndColour = IWL_BINDING_NONE;
  }

  Entry = 0;
  for (Index = 0; (Index < IWL_MVM_PHY_CONTEXTS) && (Active != 0); Index++) {
    if (PerPhy[Index] == 0) {
      continue;
    }

    Command.Quotas[Entry].IdAndColour = (UINT32)Mvm->PhyContexts[Index].Id | ((UINT32)Mvm->PhyContexts[Index].Colour << 8);
    // With a total of 128 and three active interfaces, two on the first context and one on the
    // second, each is worth 42. The first binding gets 84 plus the remainder 2, which is 86, the
    // second gets 42, and the sum is 128 again.
    Command.Quotas[Entry].Quota       = (IWL_QUOTA_TOTAL / Active) * PerPhy[Index];
    Command.Quotas[Entry].MaxDuration = IWL_QUOTA_MAX_DURATION;
    if (Entry == 0) {
      Command.Quotas[Entry].Quota += IWL_QUOTA_TOTAL % Active;
    }

    Entry++;
  }

  return IwlMvmSendCommandSimple (Mvm, IWL_CMD_TIME_QUOTA, 0, sizeof (Command), &Command);
}

/**
  BSS change of a station interface: the MAC context modified; on an
  association change the quotas and, once associated, the multicast
  filter; at the end the multicast and beacon filters.
**/
INT32
IwlMvmBssInfoChanged (
  IN IWL_MVM_RECORD        *Mvm,
  IN WIFI_VIF_RECORD       *Vif,
  IN WIFI_BSS_CONF_RECORD  *BssConf,
  IN UINT32                ChangeMask
  )
{
  IWL_MVM_VIF                *MvmVif;
  IWL_MCAST_FILTER_COMMAND   Filter;
  IWL_BEACON_FILTER_COMMAND  Beacon;
  UINT32                     Used;
  UINT32                     Index;
  INT32                      Result;

  if ((Mvm == NULL) || (Vif == NULL) || (BssConf == NULL)) {
    return -IWL_EINVAL;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  if (!MvmVif->Added) {
    return -IWL_EINVAL;
  }

  // On association the station needs a TSF id of its own. If another interface holds the same one,
  // the lowest free id replaces it, and if none is free the shared id stays. This comes before the
  // MODIFY command because that command carries the TSF id.
  if (((ChangeMask & WIFI_BSS_CHANGED_ASSOC) != 0) && BssConf->Assoc) {
    Used = 0;
    for (Index = 0; Index < IWL_MVM_MAC_IDS; Index++) {
      if ((Mvm->Vifs[Index] != NULL) && (Mvm->Vifs[Index] != Vif)) {
        Used |= 1u << IWL_MVM_VIF_FROM (Mvm->Vifs[Index])->TsfId;
      }
    }

    if ((Used & (1u << MvmVif->TsfId)) != 0) {
      for (Index = 0; (Index < IWL_MVM_TSF_IDS) && ((Used & (1u << Index)) != 0); Index++) {
      }

      if (Index < IWL_MVM_TSF_IDS) {
        MvmVif->TsfId = Index;
      }
    }
  }

  Result = IwlMacContextSend (Mvm, Vif, BssConf, IWL_CONTEXT_ACTION_MODIFY);
  if (Result != 0) {
    return Result;
  }

  ZeroMem (&Filter, sizeof (Filter));
  Filter.PassAll = 1;
  CopyMem (Filter.Bssid, BssConf->Bssid, 6);
  // The quotas are counted from Vif->BssConf and not from the BssConf argument, so the new
  // association state must already be stored in the interface for them to reflect it.
  if ((ChangeMask & WIFI_BSS_CHANGED_ASSOC) != 0) {
    if (!BssConf->Assoc) {
      Result = IwlMvmUpdateQuotas (Mvm);
      if (Result == 0) {
        // After a disassociation the MAC context is sent once more, now that the quotas no longer
        // include this station.
        Result = IwlMacContextSend (Mvm, Vif, BssConf, IWL_CONTEXT_ACTION_MODIFY);
      }
    } else {
      Result = IwlMvmUpdateQuotas (Mvm);
      if (Result == 0) {
        Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_MCAST_FILTER, 0, sizeof (Filter), &Filter);
      }
    }

    if (Result != 0) {
      return Result;
    }
  }

  Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_MCAST_FILTER, 0, sizeof (Filter), &Filter);
  if (Result != 0) {
    return Result;
  }

  CopyMem (Beacon.Values, mIwlBeaconFilter, sizeof (Beacon.Values));
  Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_BEACON_FILTERING, 0, sizeof (Beacon), &Beacon);
  // The interface is recorded as owner of the beacon filter only after the firmware accepted it.
  // IwlMvmMacContextRemove clears that pointer again.
  if (Result == 0) {
    MvmVif->BeaconFilter = TRUE;
    Mvm->BeaconFilterVif = Vif;
  }

  return Result;
}

/// The device's time for the time event, read under NIC access.
STATIC
UINT32
IwlDeviceTime (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  IWL_TRANS_RECORD  *Trans;
  UINT32            Value;

  Trans = Mvm->Trans;
  Value = IWL_TIME_EVENT_NO_ACCESS_TIME;
  gIwlTransportCalls++;
  // The register is read, and access released, only if access was granted. Otherwise the caller
  // gets the fixed IWL_TIME_EVENT_NO_ACCESS_TIME, so a refusal does not stop the time event from
  // being sent.
  if (Trans->Ops->GrabNicAccess (Trans->Link, FALSE)) {
    Value = Trans->Ops->ReadPeriphery (Trans->Link, IWL_TIME_EVENT_APPLY_TIME_REG);
    Trans->Ops->ReleaseNicAccess (Trans->Link);
  }

  gIwlTransportCalls--;
  return Value;
}

/**
  The time event that keeps the radio on the access point's channel while
  the station authenticates.
**/
INT32
IwlMvmStartAuthTimeEvent (
  IN IWL_MVM_RECORD   *Mvm,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_TIME_EVENT_COMMAND      Command;
  IWL_TIME_EVENT_COMMAND_OLD  Old;
  IWL_MVM_VIF                 *MvmVif;
  IWL_TIME_EVENT_DATA         *Event;
  INT32                       Result;

  if ((Mvm == NULL) || (Vif == NULL)) {
    return -IWL_EINVAL;
  }

  MvmVif = IWL_MVM_VIF_FROM (Vif);
  if (!MvmVif->Added) {
    return -IWL_EINVAL;
  }

  ZeroMem (&Command, sizeof (Command));
  Command.IdAndColour  = IwlVifWord (MvmVif);
  Command.Action       = IWL_CONTEXT_ACTION_ADD;
  Command.Id           = 0;
  Command.ApplyTime    = IwlDeviceTime (Mvm);
  Command.MaxDelay     = IWL_TIME_EVENT_AUTH_MAX_DELAY;
  Command.DependsOn    = 0;
  Command.Interval     = 1;
  Command.Duration     = IWL_TIME_EVENT_AUTH_DURATION;
  Command.Repeat       = 1;
  Command.MaxFragments = 3;
  Command.Policy       = IWL_TIME_EVENT_AUTH_POLICY;

  Event = &MvmVif->TimeEvent;
  // Starting again while an earlier event is still listed is allowed. The record has to come off
  // first, because inserting a linked entry a second time would break the list.
  if (Event->Link.ForwardLink != NULL) {
    RemoveEntryList (&Event->Link);
  }

  Event->Vif      = Vif;
  Event->Id       = Command.Id;
  Event->UniqueId = 0;
  Event->Duration = IWL_TIME_EVENT_AUTH_DURATION;
  // The record is listed before the command is sent so that IwlRxTimeEventAnswer can find it as
  // soon as the answer arrives. UniqueId 0 marks it as still waiting.
  InsertTailList (&Mvm->TimeEvents, &Event->Link);

  if ((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_TIME_EVENT_V2) != 0) {
    Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_TIME_EVENT, 0, sizeof (Command), &Command);
  } else {
    // Firmware without the V2 flag expects a different layout, so the values are carried over
    // field by field instead of copying the structure.
    ZeroMem (&Old, sizeof (Old));
    Old.IdAndColour  = Command.IdAndColour;
    Old.Action       = Command.Action;
    Old.Id           = Command.Id;
    Old.ApplyTime    = Command.ApplyTime;
    Old.MaxDelay     = Command.MaxDelay;
    Old.DependsOn    = Command.DependsOn;
    Old.Interval     = Command.Interval;
    Old.Duration     = Command.Duration;
    Old.Repeat       = Command.Repeat;
    Old.MaxFragments = Command.MaxFragments;
    Old.Policy       = Command.Policy;
    Result = IwlMvmSendCommandSimple (Mvm, IWL_CMD_TIME_EVENT, 0, sizeof (Old), &Old);
  }

  // A failed command gets no usable answer. Unlinking the record keeps a later answer from being
  // matched to it.
  if (Result != 0) {
    RemoveEntryList (&Event->Link);
    Event->Link.ForwardLink = NULL;
    Event->Id               = IWL_TIME_EVENT_NONE;
    Event->UniqueId         = 0;
  }

  return Result;
}

/**
  The time-event command's answer: the firmware's unique id of the event
  whose id it names.  An answer too short to carry both ids is ignored; an
  answer for no event of ours gives 1.
**/
INT32
IwlRxTimeEventAnswer (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  IWL_TIME_EVENT_DATA   *Event;
  LIST_ENTRY            *Link;
  UINT8                 *Data;
  UINT32                Id;

  Header = IwlPacketHeader (Packet);
  if ((Mvm == NULL) || (Header == NULL) || (IwlPacketPayloadLength (Packet) < IWL_TIME_EVENT_RESPONSE_SIZE)) {
    return 0;
  }

  Data = (UINT8 *)(Header + 1);
  Id   = ReadUnaligned32 ((UINT32 *)(Data + IWL_TIME_EVENT_RESPONSE_ID));
  // The NULL test covers a list head that was never initialised. Events here all use id 0, so the
  // id alone does not tell two of them apart: the answer goes to the oldest one whose UniqueId is
  // still 0.
  for (Link = Mvm->TimeEvents.ForwardLink; (Link != NULL) && (Link != &Mvm->TimeEvents); Link = Link->ForwardLink) {
    Event = BASE_CR (Link, IWL_TIME_EVENT_DATA, Link);
    if ((Event->Id == Id) && (Event->UniqueId == 0)) {
      Event->UniqueId = ReadUnaligned32 ((UINT32 *)(Data + IWL_TIME_EVENT_RESPONSE_UNIQUE));
      return 0;
    }
  }

  return 1;
}
