/*
 * Emulates a Wi-Fi chip beneath the station library. The station calls the function pointers in
 * OpsTable with a device handle; Of turns the handle back into the adapter, and Injected counts
 * the call and may fail it before the operation runs. Transmit and StartScan hand work to the
 * medium, which reaches Hear through ToStation; Hear sorts frames into three deques that
 * DequeueFrame empties. Delivery is a direct call, so station callbacks can run before StartScan
 * returns. Frames are dropped while no callbacks are registered.
 */
#include "AirWifiAdapter.h"

#include <cstring>
#include <map>

namespace fwair {

namespace {

std::map<WIFI_NIC_HANDLE, AirWifiAdapter *>  &
Adapters ()
{
  static std::map<WIFI_NIC_HANDLE, AirWifiAdapter *>  Map;
  return Map;
}

// The frequency follows from band and channel together: channel 1 at 2.4 GHz gives 2412 MHz,
// channel 36 at 5 GHz gives 5180. Flags start at zero.
WIFI_CHANNEL_RECORD
ChannelRecord (uint32_t Band, uint16_t Channel)
{
  WIFI_CHANNEL_RECORD  Record {};
  Record.Band            = Band;
  Record.Channel         = Channel;
  Record.CenterFrequency = uint16_t (Ieee80211_Channel_To_Frequency (Channel, INT32 (Band)));
  Record.MaxPower        = 20;
  return Record;
}

}  // namespace

AirRadio
AirRadio::DualBand ()
{
  AirRadio  Radio;
  for (uint16_t Channel = 1; Channel <= 13; Channel++) {
    Radio.Channels[WIFI_BAND_2GHZ].push_back (ChannelRecord (WIFI_BAND_2GHZ, Channel));
  }
  for (uint16_t Channel : { 36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165 }) {
    Radio.Channels[WIFI_BAND_5GHZ].push_back (ChannelRecord (WIFI_BAND_5GHZ, Channel));
  }
  // In units of 100 kbit/s, so 55 is 5.5 Mbit/s. The index stored with a rate is its place in its
  // own band's list: 6 Mbit/s (60) is index 4 at 2.4 GHz but 0 at 5 GHz.
  const uint16_t  Rates24[] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
  const uint16_t  Rates5[]  = { 60, 90, 120, 180, 240, 360, 480, 540 };
  for (uint16_t Index = 0; Index < 12; Index++) {
    Radio.Rates[WIFI_BAND_2GHZ].push_back (WIFI_RATE_RECORD { 0, Rates24[Index], Index, 0, 0 });
  }
  for (uint16_t Index = 0; Index < 8; Index++) {
    Radio.Rates[WIFI_BAND_5GHZ].push_back (WIFI_RATE_RECORD { 0, Rates5[Index], Index, 0, 0 });
  }
  for (uint32_t Band : { WIFI_BAND_2GHZ, WIFI_BAND_5GHZ }) {
    WIFI_HT_CAP_RECORD  &Ht = Radio.Ht[Band];
    Ht.HtSupported   = TRUE;
    Ht.Cap           = 0x01E2;      // 40 MHz, short GI 20/40, TX STBC, one RX STBC stream
    Ht.AmpduFactor   = 3;
    Ht.AmpduDensity  = 6;
    Ht.Mcs.RxMask[0] = 0xFF;
    Ht.Mcs.RxMask[1] = 0xFF;
    Ht.Mcs.TxParams  = 0x01;
  }
  WIFI_VHT_CAP_RECORD  &Vht = Radio.Vht[WIFI_BAND_5GHZ];
  Vht.VhtSupported    = TRUE;
  Vht.Cap             = 0x339B79B6;
  // Two bits per stream, lowest stream first: 2 means MCS 0-9 and 3 means unsupported, so the
  // final 0xA covers two streams and the set bits above it exclude the other six.
  Vht.VhtMcs.RxMcsMap = 0xFFFA;      // MCS 0-9 on two streams
  Vht.VhtMcs.TxMcsMap = 0xFFFA;
  return Radio;
}

// Replaces the flags rather than adding to them; an unlisted frequency changes nothing. An adapter
// copies its radio at construction, so later changes must go to the adapter's own Radio.
void
AirRadio::SetChannelFlags (uint16_t Frequency, uint32_t Flags)
{
  for (auto &List : Channels) {
    for (auto &Record : List) {
      if (Record.CenterFrequency == Frequency) {
        Record.Flags = Flags;
      }
    }
  }
}

// Registers the handle and takes the medium's single ToStation slot, so a medium serves one
// adapter at a time. Both keep this object's address, which must not change.
AirWifiAdapter::AirWifiAdapter (WifiAirMedium &Medium, const MacAddress &Mac, const AirRadio &R)
  : Radio (R), Air (Medium), Address (Mac), Device (new UNDI_DEVICE_RECORD ()), Queues (new WIFI_RX_QUEUES_RECORD ())
{
  std::memset (Device.get (), 0, sizeof (UNDI_DEVICE_RECORD));
  std::memset (Queues.get (), 0, sizeof (WIFI_RX_QUEUES_RECORD));
  Queues->MgmtHead   = WIFI_RX_MGMT_QUEUE_EMPTY;
  Queues->MgmtTail   = WIFI_RX_MGMT_QUEUE_EMPTY;
  Device->Signature  = UNDI_DEVICE_SIGNATURE;
  Device->RxQueues   = Queues.get ();
  Device->Ops        = &OpsTable;
  std::memcpy (Device->NicData.PermanentAddress, Mac.data (), 6);
  std::memcpy (Device->NicData.StationAddress, Mac.data (), 6);
  // Positional, so the names must follow the field order of WIFI_NIC_OPS. AssignChannelContext and
  // UnassignChannelContext share a signature, and swapping them would compile unnoticed.
  OpsTable = WIFI_NIC_OPS {
    StartScan, GetMacAddress, AddInterface, BssInfoChanged, Transmit, GetHardwareInfo,
    AssignChannelContext, StationStateChange, AddChannelContext, PrepareAuthentication,
    SetKey, UpdateTkipKey, UnassignChannelContext, RemoveInterface, RemoveChannelContext,
    ChangeChannelContext, SetCallbacks, DequeueFrame, GetChannelCount
  };
  Adapters ()[Device.get ()] = this;
  Air.ToStation = [this](const Bytes &Frame, uint16_t Frequency, int8_t Signal) { Hear (Frame, Frequency, Signal); };
}

// Unhooks the medium because its callback captured this object. The medium is held by reference
// and must outlive the adapter.
AirWifiAdapter::~AirWifiAdapter ()
{
  Air.ToStation = nullptr;
  Adapters ().erase (Device.get ());
}

AirWifiAdapter *
AirWifiAdapter::Of (WIFI_NIC_HANDLE Nic)
{
  auto  It = Adapters ().find (Nic);
  return (It == Adapters ().end ()) ? nullptr : It->second;
}

// Replaces any earlier setting for the operation. With Times 2 the next two calls fail and the
// third goes through; 0 cancels. Operation is an unchecked index and must be below kSlotCount.
void
AirWifiAdapter::Fail (unsigned Operation, EFI_STATUS Status, int Times)
{
  Failures[Operation] = Failure { Status, Times };
}

// Counts the call before deciding, so Calls includes the failed ones. A negative Times is never
// decremented. Status is written only when the result is true.
bool
AirWifiAdapter::Injected (unsigned Operation, EFI_STATUS *Status)
{
  Calls[Operation]++;
  Failure  &F = Failures[Operation];
  if (F.Times == 0) {
    return false;
  }
  if (F.Times > 0) {
    F.Times--;
  }
  *Status = F.Status;
  return true;
}

/// What the radio hears: beacons and probe responses go through the
/// station's callbacks (a negative answer drops them), other management
/// frames to the management queue, data frames through the station's
/// receive filter to the data or EAPOL queue.
void
AirWifiAdapter::Hear (const Bytes &Frame, uint16_t Frequency, int8_t Signal)
{
  WIFI_NIC_CALLBACKS  *Callbacks = Queues->Callbacks;
  if ((Callbacks == nullptr) || (Frame.size () < 24) || (Frame.size () > WIFI_MAX_FRAME_SIZE)) {
    return;
  }
  Queued  Q;
  Q.Frame  = Frame;
  std::memset (&Q.Status, 0, sizeof (Q.Status));
  Q.Status.Frequency = Frequency;
  Q.Status.Signal    = Signal;
  Q.Status.Band      = (Frequency > 3000) ? 1 : 0;
  // Bits 2-3 of the first frame-control byte are the type, bits 4-7 the subtype: 0x80 is a beacon,
  // 0x50 a probe response, and 0x88 (QoS data) gives type 0x08.
  uint8_t  Type    = Frame[0] & 0x0C;
  uint8_t  Subtype = Frame[0] & 0xF0;
  if (Type == 0x00) {
    if ((Subtype == 0x80) || (Subtype == 0x50)) {
      WIFI_BEACON_RECEIVED  Note = (Subtype == 0x80) ? Callbacks->BeaconReceived : Callbacks->ProbeResponseReceived;
      // The answer is judged by its low byte as a signed value, so 0xFF counts as -1. A missing
      // callback also drops the frame. Bytes the callback changes stay changed in the queued copy.
      if ((Note == nullptr) || (INT8 (Note (Device.get (), Q.Frame.data ())) < 0)) {
        return;
      }
    }
    if (Mgmt.size () < WIFI_RX_MGMT_QUEUE_SIZE - 1) {
      Mgmt.push_back (std::move (Q));
    }
    return;
  }
  if ((Type == 0x08) && (Callbacks->ReceiveDataFrame != nullptr)) {
    // Grown to the maximum so that the filter can rewrite the frame in place; the real length is
    // therefore taken from Frame, not from Q.Frame.
    Q.Frame.resize (WIFI_MAX_FRAME_SIZE);
    UINT32  Length = Callbacks->ReceiveDataFrame (Device.get (), Q.Frame.data (), UINT32 (Frame.size ()), &Q.Status);
    if ((Length == 0) || (Length > WIFI_MAX_FRAME_SIZE)) {
      return;
    }
    Q.Frame.resize (Length);
    // Measured after the filter, which may have changed the header. The EtherType is the last two
    // of eight LLC/SNAP bytes: behind a 24-byte header, bytes 30 and 31 must read 0x88 0x8E, so
    // the frame needs at least 32 bytes.
    UINT16  Header = Ieee80211_Header_Length (UINT16 (Q.Frame[0] | (Q.Frame[1] << 8)));
    bool    IsEapol = (Length >= Header + 8u) && (Q.Frame[Header + 6] == 0x88) && (Q.Frame[Header + 7] == 0x8E);
    std::deque<Queued>  &Target = IsEapol ? Eapol : Data;
    if (Target.size () < (IsEapol ? WIFI_RX_EAPOL_QUEUE_SIZE : WIFI_RX_DATA_QUEUE_SIZE)) {
      Target.push_back (std::move (Q));
    }
  }
}

// Opens an operation: declares Self and returns early for an unknown handle or an injected
// failure. It precedes every side effect, so a failed AddInterface leaves LiveInterfaces as it
// was. It returns an EFI_STATUS, so GetChannelCount spells out the same steps.
#define AIR_ADAPTER(Nic, Slot)                          \
  AirWifiAdapter  *Self = Of (Nic);                     \
  EFI_STATUS      Injected_ = EFI_SUCCESS;              \
  if (Self == nullptr) {                                \
    return EFI_INVALID_PARAMETER;                       \
  }                                                     \
  if (Self->Injected (Slot, &Injected_)) {              \
    return Injected_;                                   \
  }

EFI_STATUS EFIAPI
AirWifiAdapter::StartScan (WIFI_NIC_HANDLE Nic, WIFI_SCAN_REQUEST_RECORD *Request)
{
  AIR_ADAPTER (Nic, kStartScan);
  if ((Request == nullptr) || ((Request->ChannelCount != 0) && (Request->Channels == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  ScanRecord  Scan;
  Scan.Band     = Request->Band;
  Scan.Directed = Request->Directed != 0;
  for (UINT32 Index = 0; Index < Request->ChannelCount; Index++) {
    Scan.Frequencies.push_back (Request->Channels[Index].CenterFrequency);
  }
  // Laid out as an information element: byte 1 is the text length and the text starts at byte 2. A
  // length above 32 is ignored and leaves the name empty.
  if ((Request->Ssid != nullptr) && (Request->Ssid[1] <= 32)) {
    Scan.Ssid.assign (reinterpret_cast<const char *>(Request->Ssid + 2), Request->Ssid[1]);
  }
  if ((Request->Ie != nullptr) && (Request->IeLength > 0)) {
    Scan.Ie.assign (Request->Ie, Request->Ie + Request->IeLength);
  }
  // Logged before the air runs, so callbacks raised during the scan already find it in Scans. An
  // undirected scan passes a null SSID, for which the medium offers beacons only.
  Self->Scans.push_back (Scan);
  Self->Air.Scan (Scan.Frequencies, Scan.Directed ? &Self->Scans.back ().Ssid : nullptr, Self->Address);
  if (!Self->LoseScanCompletion && (Self->Queues->Callbacks != nullptr)) {
    Self->Queues->Callbacks->ScanCompleted ();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::GetMacAddress (WIFI_NIC_HANDLE Nic, UINT8 Mac[6])
{
  AIR_ADAPTER (Nic, kGetMacAddress);
  std::memcpy (Mac, Self->Address.data (), 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::AddInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  AIR_ADAPTER (Nic, kAddInterface);
  Self->LiveInterfaces++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::BssInfoChanged (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_BSS_CONF_RECORD *Conf, UINT32)
{
  AIR_ADAPTER (Nic, kBssInfoChanged);
  if (Conf != nullptr) {
    Self->BssChanges.push_back (*Conf);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::Transmit (WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *, WIFI_TX_REQUEST_RECORD *Request)
{
  AIR_ADAPTER (Nic, kTransmit);
  // Ten bytes are enough here, but the medium only logs frames shorter than 24 and hands them to
  // no access point.
  if ((Request == nullptr) || (Request->Frame == nullptr) || (Request->Length < 10) || (Request->Length > WIFI_MAX_FRAME_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Air.StationTransmit (Bytes (Request->Frame, Request->Frame + Request->Length), Request->Band);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::GetHardwareInfo (WIFI_NIC_HANDLE Nic, WIFI_HW_RECORD *Hw)
{
  AIR_ADAPTER (Nic, kGetHardwareInfo);
  if ((Hw == nullptr) || (Hw->Phy == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Hw->Phy->PermanentAddress, Self->Address.data (), 6);
  Hw->UnifiedScan = Self->Radio.UnifiedScan;
  // The band records borrow pointers into Radio's vectors, so the adapter must outlive their use
  // and the vectors must not be resized meanwhile. An empty list is reported as null with count 0.
  for (UINT32 Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    WIFI_BAND_RECORD  *Record = Hw->Phy->Bands[Band];
    if (Record == nullptr) {
      continue;
    }
    Record->Band         = Band;
    Record->Channels     = Self->Radio.Channels[Band].empty () ? nullptr : Self->Radio.Channels[Band].data ();
    Record->ChannelCount = INT32 (Self->Radio.Channels[Band].size ());
    Record->Bitrates     = Self->Radio.Rates[Band].empty () ? nullptr : Self->Radio.Rates[Band].data ();
    Record->BitrateCount = INT32 (Self->Radio.Rates[Band].size ());
    Record->HtCap        = Self->Radio.Ht[Band];
    Record->VhtCap       = Self->Radio.Vht[Band];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::AssignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_CHANCTX_RECORD *)
{
  AIR_ADAPTER (Nic, kAssignChannelContext);
  Self->LiveAssignments++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::StationStateChange (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, UINT32 Old, UINT32 New)
{
  AIR_ADAPTER (Nic, kStationStateChange);
  Self->StationStates.emplace_back (Old, New);
  // Only NOTEXIST to NONE counts as a new station; a change to NOTEXIST takes one away whatever
  // the old state was.
  if ((Old == WIFI_STA_NOTEXIST) && (New == WIFI_STA_NONE)) {
    Self->LiveStation++;
  } else if (New == WIFI_STA_NOTEXIST) {
    Self->LiveStation--;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::AddChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Ctx)
{
  AIR_ADAPTER (Nic, kAddChannelContext);
  if (Ctx == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // ChannelContexts never shrinks, so ids are not reused: add, remove, add yields ids 0 and 1 with
  // one live context.
  Ctx->ContextId = UINT32 (Self->ChannelContexts.size ());
  Self->ChannelContexts.push_back (*Ctx);
  Self->LiveChannelContexts++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::PrepareAuthentication (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  AIR_ADAPTER (Nic, kPrepareAuthentication);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::SetKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_STA_RECORD *, UINT32 Command, WIFI_KEY_RECORD *Key)
{
  AIR_ADAPTER (Nic, kSetKey);
  // Keys is a history of installs: other commands succeed without taking anything out of it.
  if ((Key != nullptr) && (Command == WIFI_SET_KEY)) {
    Self->Keys.push_back (*Key);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::UpdateTkipKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_KEY_RECORD *, WIFI_STA_RECORD *, UINT32, UINT16 *)
{
  AIR_ADAPTER (Nic, kUpdateTkipKey);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::UnassignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *, WIFI_CHANCTX_RECORD *)
{
  AIR_ADAPTER (Nic, kUnassignChannelContext);
  Self->LiveAssignments--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::RemoveInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *)
{
  AIR_ADAPTER (Nic, kRemoveInterface);
  Self->LiveInterfaces--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::RemoveChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *)
{
  AIR_ADAPTER (Nic, kRemoveChannelContext);
  Self->LiveChannelContexts--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::ChangeChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *, UINT32)
{
  AIR_ADAPTER (Nic, kChangeChannelContext);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AirWifiAdapter::SetCallbacks (WIFI_NIC_HANDLE Nic, WIFI_NIC_CALLBACKS *Callbacks)
{
  AIR_ADAPTER (Nic, kSetCallbacks);
  return WifiNicSetCallbacks (Nic, Callbacks);
}

EFI_STATUS EFIAPI
AirWifiAdapter::DequeueFrame (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Out, UINT32 Queue)
{
  AIR_ADAPTER (Nic, kDequeueFrame);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A queue number other than the management and EAPOL ones selects the data queue. The output is
  // cleared before the empty check, so EFI_NOT_FOUND comes with length 0.
  std::deque<Queued>  *Source = (Queue == WIFI_RX_QUEUE_MGMT) ? &Self->Mgmt : ((Queue == WIFI_RX_QUEUE_EAPOL) ? &Self->Eapol : &Self->Data);
  std::memset (Out->Data, 0, sizeof (Out->Data));
  Out->Length = 0;
  if (Source->empty ()) {
    return EFI_NOT_FOUND;
  }
  Queued  &Front = Source->front ();
  std::memcpy (Out->Data, Front.Frame.data (), Front.Frame.size ());
  Out->Length = UINT32 (Front.Frame.size ());
  Out->Status = Front.Status;
  Source->pop_front ();
  return EFI_SUCCESS;
}

// Has no status to return, so an unknown handle or an injected failure reads as 0 channels. The
// DualBand radio gives 13 + 24 = 37.
UINT32 EFIAPI
AirWifiAdapter::GetChannelCount (WIFI_NIC_HANDLE Nic)
{
  AirWifiAdapter  *Self = Of (Nic);
  EFI_STATUS      Status;
  if ((Self == nullptr) || Self->Injected (kGetChannelCount, &Status)) {
    return 0;
  }
  size_t  Count = 0;
  for (const auto &List : Self->Radio.Channels) {
    Count += List.size ();
  }
  return UINT32 (Count);
}

}  // namespace fwair
