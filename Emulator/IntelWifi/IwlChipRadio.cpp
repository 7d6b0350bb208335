// Radio of the emulated Intel chip on an emulated air: scans, received
// frames, transmitted frames.
#include <IntelWifi/IwlChip.h>

#include <Protocol/IwlOpMode.h>

#include <algorithm>
#include <cstring>

#include "ChipCrypto.h"
#include "WifiAirMedium.h"

namespace fwemu {

namespace {

// Runs the radio as a chain of timed events and callbacks. Scan parses a host command into a
// record, and Visit steps through its channels by rescheduling itself, moving ScanFrequency as it
// goes. Frames from the medium enter at Hear, which filters by ListenFrequency and address,
// decrypts through Unprotect and queues the result through Deliver. In the other direction
// Transmit rebuilds the frame, picks a rate, encrypts through Protect and hands it to the medium.
// Attach must come first for anything to reach or leave the air; without a medium, scans and
// transmits still run and are recorded.
constexpr size_t   kScanChannelsOffset = 764;
// The size with no channel entries: 764 bytes up to the channel list, 16 for four segment
// descriptors and 512 for the probe buffer make 1292.
constexpr size_t   kScanBaseSize       = 1292;
constexpr size_t   kScanSsidSlots      = 56;
// A slot is one byte that Scan does not read, a length byte and 32 SSID bytes. Twenty of them end
// at 56 + 680 = 736, before the channel list.
constexpr size_t   kSsidSlotSize       = 34;
constexpr size_t   kSsidSlotCount      = 20;
constexpr size_t   kProbeBufferSize    = 512;
constexpr uint64_t kTimeUnitNs         = 1024 * fw::kNsPerUs;
// Four bytes of command header come before the IWL_TX_COMMAND structure; the 802.11 header follows
// it.
constexpr size_t   kTxHeaderOffset     = 4 + sizeof (IWL_TX_COMMAND);

// Little-endian read that gives 0 when the two bytes are not both there, so callers need no bounds
// check of their own.
uint16_t Get16 (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  return (Offset + 2 <= Bytes.size ()) ? static_cast<uint16_t>(Bytes[Offset] | (Bytes[Offset + 1] << 8)) : 0;
}

uint32_t Get32 (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  return static_cast<uint32_t>(Get16 (Bytes, Offset) | (Get16 (Bytes, Offset + 2) << 16));
}

size_t HeaderLength (uint16_t FrameControl)
{
  switch (FrameControl & 0x000C) {
    // Data frames start from 24 bytes; the QoS bit adds 2, the order bit on a QoS frame 4 more,
    // and both DS bits together a 6-byte fourth address. Frame control 0x0188 (QoS, to the access
    // point) gives 26, 0x0388 gives 32.
    case 0x0008: {
      size_t  Length = 24;
      if ((FrameControl & 0x0080) != 0) {
        Length = ((FrameControl & 0x8000) != 0) ? 30 : 26;
      }
      return ((FrameControl & 0x0300) == 0x0300) ? Length + 6 : Length;
    }
    case 0x0004:
      // Control frames: an ACK (0x00D4) has only one address and takes 10 bytes, an RTS (0x00B4)
      // has two and takes 16.
      return ((FrameControl & 0x00C0) == 0x00C0) ? 10 : 16;
    default:
      return 24;
  }
}

uint16_t ChannelFrequency (uint16_t Channel)
{
  // Channel 14 breaks the 5 MHz spacing: the formula below would give 2477. Channel 6 gives 2437
  // and channel 36 gives 5180.
  if (Channel == 14) {
    return 2484;
  }
  return (Channel < 14) ? static_cast<uint16_t>(2407 + 5 * Channel) : static_cast<uint16_t>(5000 + 5 * Channel);
}

uint16_t FrequencyChannel (uint16_t Frequency)
{
  // Without this case 2484 would come out as (2484 - 2407) / 5 = 15.
  if (Frequency == 2484) {
    return 14;
  }
  return (Frequency < 5000) ? static_cast<uint16_t>((Frequency - 2407) / 5) : static_cast<uint16_t>((Frequency - 5000) / 5);
}

}  // namespace

void IwlChipRadio::Attach (fwair::WifiAirMedium *Medium)
{
  Air = Medium;
  if (Air != nullptr) {
    // The callback keeps a bare pointer to this radio, so the radio has to outlive the medium's
    // use of it. Attaching null does not remove the callback from a medium attached earlier.
    Air->ToStation = [this](const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal) {
      Hear (Frame, Frequency, Signal);
    };
  }
}

// Ends only the scan's hold on the receiver; the recorded scans stay, so a scan index held by a
// waiting Visit remains in range.
void IwlChipRadio::Reset ()
{
  Scanning      = false;
  ScanFrequency = 0;
}

uint16_t IwlChipRadio::ListenFrequency () const
{
  // A scan takes the receiver away from the channel of PHY context 0 until it ends. With neither,
  // the result is 0, which matches no real channel in Hear and counts as the 2.4 GHz band in
  // Transmit.
  if (Scanning) {
    return ScanFrequency;
  }
  auto  Context = Chip.Firmware.PhyContexts.find (0);
  return (Context == Chip.Firmware.PhyContexts.end ()) ? 0 : ChannelFrequency (Context->second.Channel);
}

void IwlChipRadio::Scan (const std::vector<uint8_t> &Command)
{
  // Every fixed offset read below lies inside this minimum, which is why the SSID slots are
  // indexed without further checks.
  if (Command.size () < kScanBaseSize) {
    Chip.Violation ("scan command of " + std::to_string (Command.size ()) + " bytes");
    return;
  }
  ScanRecord  Record;
  // Room for channels follows from the command's size, not from the count it states: 1760 bytes
  // leave (1760 - 1292) / 12 = 39 entries.
  size_t      Limit = (Command.size () - kScanBaseSize) / 12;
  Record.Length       = static_cast<uint32_t>(Command.size ());
  Record.ChannelCount = Command[4];
  Record.ActiveDwell  = Command[5];
  Record.PassiveDwell = Command[6];
  Record.Flags        = Get32 (Command, 12);
  for (size_t Slot = 0; Slot < kSsidSlotCount; Slot++) {
    size_t  At = kScanSsidSlots + Slot * kSsidSlotSize;
    // Empty slots are skipped, so positions in Ssids count the filled slots only. The length is
    // capped at 32, the SSID bytes a slot holds.
    if (Command[At + 1] != 0) {
      Record.Ssids.emplace_back (reinterpret_cast<const char *>(&Command[At + 2]), std::min<size_t> (Command[At + 1], 32));
    }
  }
  if ((Record.ChannelCount == 0) || (Record.ChannelCount > Limit)) {
    Chip.Violation ("scan command with " + std::to_string (Record.ChannelCount) + " channels for room of " +
                    std::to_string (Limit));
    return;
  }
  for (size_t Index = 0; Index < Record.ChannelCount; Index++) {
    size_t  At = kScanChannelsOffset + 12 * Index;
    Record.ChannelFlags.push_back (Get32 (Command, At));
    Record.Channels.push_back (Get16 (Command, At + 4));
  }
  // The tail sits behind the room for channels, used or not. With room for 39 the descriptors
  // start at 764 + 468 = 1232 and the probe buffer at 1248, ending exactly at 1760.
  size_t  Description = kScanChannelsOffset + 12 * Limit;
  for (size_t Segment = 0; Segment < 4; Segment++) {
    Record.Segments.push_back ({ Get16 (Command, Description + 4 * Segment), Get16 (Command, Description + 4 * Segment + 2) });
  }
  Record.Probe.assign (Command.begin () + Description + 16, Command.begin () + Description + 16 + kProbeBufferSize);
  Scans.push_back (Record);
  Scanning = true;
  // The event carries an index, not a reference, because further scans may be added to Scans
  // before it runs.
  Chip.Later (0, [this, Scan = Scans.size () - 1] { Visit (Scan, 0); });
}

// One channel of a scan: listen (and probe when SSIDs are given) for the
// dwell time, then the next channel, then the scan-complete notification.
void IwlChipRadio::Visit (size_t Scan, size_t Channel)
{
  // The firmware may have gone down during the dwell; the chain then ends without a completion
  // notification.
  if ((Chip.Loader.Booted != "runtime") || (Scan >= Scans.size ())) {
    Scanning = false;
    return;
  }
  const ScanRecord  &Record = Scans[Scan];
  if (Channel >= Record.Channels.size ()) {
    // Cleared before the notification is queued, so ListenFrequency is already back on the PHY
    // context's channel.
    Scanning = false;
    ScansCompleted++;
    Chip.QueuePacket (IWL_NOTIF_SCAN_OFFLOAD_COMPLETE, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT,
                      { Record.ChannelCount, 0, 0, 0, 0, 0, 0, 0 });
    return;
  }
  // Must be set before the medium is called, since Hear drops frames that are not on this
  // frequency.
  ScanFrequency = ChannelFrequency (Record.Channels[Channel]);
  // Any of bits 1 to 8 makes the channel active; with none set it is only listened to, for the
  // passive dwell.
  bool  Active  = (Record.ChannelFlags[Channel] & 0x1FE) != 0;
  if (Air != nullptr) {
    fwair::MacAddress  Own;
    std::copy (Chip.MacAddress.begin (), Chip.MacAddress.end (), Own.begin ());
    if (Active) {
      for (size_t Slot = 0; Slot < Record.Ssids.size (); Slot++) {
        // Bit 1 asks for the first collected SSID, bit 2 for the second: flags of 0x6 probe for
        // both.
        if ((Record.ChannelFlags[Channel] & (2u << Slot)) == 0) {
          continue;
        }
        // The probe: the buffer's header with this SSID, then the element blocks.
        std::vector<uint8_t>  Probe (Record.Probe.begin (), Record.Probe.begin () + 24);
        // The SSID element is id 0, a length and the name, so "abc" adds 00 03 61 62 63.
        Probe.push_back (0);
        Probe.push_back (static_cast<uint8_t>(Record.Ssids[Slot].size ()));
        Probe.insert (Probe.end (), Record.Ssids[Slot].begin (), Record.Ssids[Slot].end ());
        for (size_t Segment = 1; Segment < 3; Segment++) {
          size_t  From = Record.Segments[Segment][0];
          size_t  Size = Record.Segments[Segment][1];
          // Each segment is an offset and a size within the 512-byte probe buffer; one that is
          // empty or runs past the end adds nothing.
          if ((Size != 0) && (From + Size <= Record.Probe.size ())) {
            Probe.insert (Probe.end (), Record.Probe.begin () + From, Record.Probe.begin () + From + Size);
          }
        }
        Air->StationTransmit (Probe, (Record.Channels[Channel] < 15) ? 0 : 1);
        Air->Scan ({ ScanFrequency }, &Record.Ssids[Slot], Own);
      }
    } else {
      Air->Scan ({ ScanFrequency }, nullptr, Own);
    }
  }
  // Dwell counts time units of 1024 microseconds: 10 means 10.24 ms. Passing the last channel on
  // leads into the completion branch above.
  uint64_t  Dwell = Active ? Record.ActiveDwell : Record.PassiveDwell;
  Chip.Later (Dwell * kTimeUnitNs, [this, Scan, Channel] { Visit (Scan, Channel + 1); });
}

IWL_RX_PHY_INFO IwlChipRadio::PhyInfo (uint16_t Frequency, int8_t Signal) const
{
  IWL_RX_PHY_INFO  Phy {};
  bool             Band24 = Frequency < 5000;
  // The signal is raised by the gain of 64 reported in AgcWord and an offset of 50, so RSSI minus
  // gain minus 50 gives it back: -50 dBm is stored as 64, and 64 - 64 - 50 = -50.
  uint32_t         Rssi   = static_cast<uint32_t>(std::clamp (Signal + 50 + 64, 0, 255));
  // Energy is the signal without its sign, at least 1, so signals of 0 dBm and above all become 1.
  uint32_t         Energy = static_cast<uint32_t>(std::clamp (-Signal, 1, 255));
  Phy.SystemTimestamp = static_cast<uint32_t>(Chip.Now () / fw::kNsPerUs);
  Phy.Timestamp       = Chip.Now () / fw::kNsPerUs;
  Phy.PhyFlags        = static_cast<uint16_t>((Band24 ? IWL_RX_PHY_FLAG_BAND_24 : 0) | (1u << IWL_RX_PHY_FLAG_ANTENNA_SHIFT));
  Phy.Channel         = FrequencyChannel (Frequency);
  Phy.EnergyWord      = Energy | (Energy << 8);
  Phy.AgcWord         = 64 | (64u << 7);
  Phy.RssiWord        = Rssi | (Rssi << 16);
  Phy.RateWord        = Band24 ? (IWL_RATE_CCK | 10) : 0x0D;   // 1 Mbps CCK or 6 Mbps OFDM
  return Phy;
}

void IwlChipRadio::Hear (const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal)
{
  if ((Chip.Loader.Booted != "runtime") || (Frame.size () < 24) || (Frequency != ListenFrequency ())) {
    return;
  }
  // The low bit of the first address byte marks group frames, which are taken for any group; other
  // frames must carry this chip's MAC address.
  bool  Group = (Frame[4] & 0x01) != 0;
  if (!Group && !std::equal (Chip.MacAddress.begin (), Chip.MacAddress.end (), Frame.begin () + 4)) {
    return;
  }
  uint32_t              Status = RxStatus;
  std::vector<uint8_t>  Copy   = Frame;
  // Only data frames with the protected bit are decrypted, and on a copy since Unprotect changes
  // the bytes in place. A frame that fails is counted and dropped, so the host gets no notice of
  // it.
  if (((Frame[0] & 0x0C) == 0x08) && ((Frame[1] & 0x40) != 0) && !Unprotect (Copy, Status)) {
    Undecryptable++;
    return;
  }
  Deliver (Copy, Status, PhyInfo (Frequency, Signal));
}

// A protected data frame decrypted with the key its sender's station holds
// for the frame's key id; the status tells the cipher and the checks passed.
bool IwlChipRadio::Unprotect (std::vector<uint8_t> &Frame, uint32_t &Status) const
{
  // 28 bytes are a 24-byte header and the first four IV bytes. The last of these, byte 27, holds
  // the key id in its top two bits: 0x60 means key 1.
  if (Frame.size () < 28) {
    return false;
  }
  // Bytes 10 to 15 are the second address, the transmitter, whose station entry owns the keys.
  const auto  *Station = Chip.Mac.StationOf (Frame.data () + 10);
  if (Station == nullptr) {
    return false;
  }
  bool        Group = (Frame[4] & 0x01) != 0;
  const auto  *Key  = Chip.Mac.KeyFor (Station->Added.StationId, Frame[27] >> 6, Group);
  if ((Key == nullptr) && !Group) {
    Key = Chip.Mac.KeyFor (Station->Added.StationId, Frame[27] >> 6, true);     // WEP: one key for both
  }
  if (Key == nullptr) {
    return false;
  }
  uint8_t   Cipher;
  size_t    From   = 0;
  size_t    Length = 16;
  uint32_t  Checks;
  switch (Key->Flags & 0xFF) {
    case IWL_KEY_CIPHER_CCM:
      Cipher = chip::kCcmp;
      Checks = (IWL_RX_CIPHER_CCM << IWL_RX_STATUS_CIPHER_SHIFT) | IWL_RX_STATUS_MIC_OK;
      break;
    case IWL_KEY_CIPHER_TKIP:
      Cipher = chip::kTkip;
      // TKIP hands over 32 bytes, the 16-byte temporal key together with the MIC keys.
      Length = 32;
      Checks = (IWL_RX_CIPHER_TKIP << IWL_RX_STATUS_CIPHER_SHIFT) | IWL_RX_STATUS_ICV_OK | IWL_RX_STATUS_TTAK_OK;
      break;
    case IWL_KEY_CIPHER_WEP40:
      Cipher = chip::kWep;
      From   = IWL_KEY_WEP_OFFSET;
      Length = ((Key->Flags & 0x1000) != 0) ? 13 : 5;
      Checks = (IWL_RX_CIPHER_WEP << IWL_RX_STATUS_CIPHER_SHIFT) | IWL_RX_STATUS_ICV_OK;
      break;
    default:
      return false;
  }
  std::vector<uint8_t>  Bytes (Key->Bytes.begin () + From, Key->Bytes.begin () + From + Length);
  if (!chip::Decrypt (Cipher, Bytes, Frame)) {
    return false;
  }
  // Reached only after decryption worked, so a failure leaves the caller's status as it was.
  Status |= Checks;
  return true;
}

void IwlChipRadio::Deliver (const std::vector<uint8_t> &Frame, uint32_t Status, const IWL_RX_PHY_INFO &Phy)
{
  std::vector<uint8_t>  PhyBytes (sizeof (Phy));
  std::memcpy (PhyBytes.data (), &Phy, sizeof (Phy));
  // The PHY packet goes first because the MPDU packet carries no channel, signal or rate of its
  // own.
  Chip.QueuePacket (IWL_NOTIF_RX_PHY, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, PhyBytes);
  // The MPDU packet is a 4-byte prefix with the length, the frame, then the 4-byte status, all low
  // byte first. A 300-byte frame gets the prefix 2C 01 00 00 and makes 308 bytes.
  std::vector<uint8_t>  Mpdu (4, 0);
  Mpdu[0] = static_cast<uint8_t>(Frame.size ());
  Mpdu[1] = static_cast<uint8_t>(Frame.size () >> 8);
  Mpdu.insert (Mpdu.end (), Frame.begin (), Frame.end ());
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    Mpdu.push_back (static_cast<uint8_t>(Status >> (8 * Byte)));
  }
  Chip.QueuePacket (IWL_NOTIF_RX_MPDU, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Mpdu);
  Heard++;
}

// Rates are in units of 100 kbit/s and serve only for comparison with RateCeiling. The HT and VHT
// tables hold one stream at 20 MHz; width and guard interval flags are ignored.
uint32_t IwlChipRadio::Bitrate (uint32_t RateWord)
{
  static const uint16_t  kHt[8]  = { 65, 130, 195, 260, 390, 520, 585, 650 };
  static const uint16_t  kVht[10] = { 65, 130, 195, 260, 390, 520, 585, 650, 780, 867 };
  uint32_t               Code = RateWord & 0xFF;
  if ((RateWord & IWL_RATE_HT) != 0) {
    // The low three bits choose the modulation and the bits above count further streams: code 15
    // is 650 * 2 = 1300, or 130 Mbit/s.
    return kHt[Code & 7] * ((Code >> 3) + 1);
  }
  if ((RateWord & IWL_RATE_VHT) != 0) {
    return kVht[(Code & 0xF) % 10] * ((Code >= 16) ? 2 : 1);
  }
  switch (Code) {
    case 10: case 20: case 55: case 110: return Code;
    case 13: return 60;
    case 15: return 90;
    case 5:  return 120;
    case 7:  return 180;
    case 9:  return 240;
    case 11: return 360;
    case 1:  return 480;
    case 3:  return 540;
    // An unknown code counts as 0 and so does not exceed a ceiling in Transmit.
    default: return 0;
  }
}

// A data frame protected as the transmit command's security control says,
// with the key material the command carries.
void IwlChipRadio::Protect (SentFrame &Frame)
{
  const IWL_TX_COMMAND  &Command = Frame.Command;
  // Frames without security control, and those that are not data, keep their bytes unchanged.
  if ((Command.SecurityControl == 0) || (Frame.Frame.size () < 24) || ((Frame.Frame[0] & 0x0C) != 0x08)) {
    return;
  }
  std::vector<uint8_t>  Key (Command.Key, Command.Key + sizeof (Command.Key));
  std::vector<uint8_t>  Plain = Frame.Frame;
  switch (Command.SecurityControl & 7) {
    case IWL_TX_SECURITY_CCM: {
      // With the flag set the host has already placed the 8-byte CCMP header, so the frame needs
      // at least 24 + 8 bytes and the key id is read from it; otherwise the key id is 0.
      bool  Built = (Command.Flags & IWL_TX_FLAG_CCMP_HEADER) != 0;
      if (Built && (Plain.size () < 32)) {
        return;
      }
      Frame.Frame = chip::Encrypt (chip::kCcmp, Key, Built ? (Plain[27] >> 6) : 0, Plain, Built, TxPn);
      break;
    }
    case IWL_TX_SECURITY_TKIP:
      if (Plain.size () < 32) {
        return;
      }
      Frame.Frame = chip::Encrypt (chip::kTkip, {}, 0, Plain, true, TxPn, Key);
      break;
    case IWL_TX_SECURITY_WEP: {
      size_t  Length = ((Command.SecurityControl & IWL_TX_SECURITY_WEP104) != 0) ? 13 : 5;
      // The WEP key starts at byte 3 of the key field, and the key id comes from the upper bits of
      // the security control.
      Frame.Frame = chip::Encrypt (chip::kWep, std::vector<uint8_t> (Key.begin () + 3, Key.begin () + 3 + Length),
                                   static_cast<uint8_t>(Command.SecurityControl >> IWL_TX_SECURITY_KEY_SHIFT), Plain, false, TxPn);
      break;
    }
    default:
      break;
  }
}

// False means that no usable frame could be built. True covers sent, held and unacknowledged
// frames alike; Outcome.Sent tells a sent one from the others.
bool IwlChipRadio::Transmit (uint32_t Queue, const std::vector<uint8_t> &Bytes, size_t CommandBytes, TxOutcome &Outcome)
{
  Outcome = TxOutcome {};
  if ((Bytes.size () < kTxHeaderOffset + 2) || (CommandBytes < kTxHeaderOffset + 2)) {
    Chip.Violation ("transmit command without a frame header");
    return false;
  }
  SentFrame  Frame;
  Frame.Queue = Queue;
  std::memcpy (&Frame.Command, Bytes.data () + 4, sizeof (Frame.Command));
  // The whole 802.11 header travels in the command's TBs behind the
  // command's fixed part (its length from the frame control: 26 bytes for
  // QoS data, 30 or more with a fourth address), and the chip reads it
  // from there alone; the rest of the frame comes from the TBs behind.  A
  // header the command's TBs cut short, or follow with other bytes, and a
  // frame whose bytes do not add up to the command's length, go out as
  // the chip read them, and are violations.
  size_t  Header    = HeaderLength (Get16 (Bytes, kTxHeaderOffset));
  size_t  InCommand = std::min (CommandBytes, Bytes.size ()) - kTxHeaderOffset;
  if (InCommand != Header) {
    Chip.Violation ("the transmit command's TBs carry " + std::to_string (InCommand) + " bytes for a " +
                    std::to_string (Header) + "-byte 802.11 header");
  }
  // With 28 bytes in the command for a 26-byte header, 26 are copied and two dropped; with 24, the
  // later TBs follow directly after those 24.
  Frame.Frame.assign (Bytes.begin () + kTxHeaderOffset, Bytes.begin () + kTxHeaderOffset + std::min (InCommand, Header));
  Frame.Frame.insert (Frame.Frame.end (), Bytes.begin () + std::min (CommandBytes, Bytes.size ()), Bytes.end ());
  // From here on the frame has at least 10 bytes, the shortest header, which the copy of the
  // receiver address below relies on.
  if (Frame.Frame.size () < HeaderLength (Get16 (Frame.Frame, 0))) {
    Chip.Violation ("transmitted frame shorter than its 802.11 header");
    return false;
  }
  if (Frame.Command.Length != Frame.Frame.size ()) {
    Chip.Violation ("transmit command length " + std::to_string (Frame.Command.Length) + " for a frame of " +
                    std::to_string (Frame.Frame.size ()) + " bytes");
  }
  // A held frame is stored before rate choice and encryption, and Outcome.Sent stays false.
  if (!Chip.Mac.MaySend (Frame.Frame)) {
    Held.push_back (Frame);
    return true;
  }
  //
  // The rates to try: the station's link-quality table for frames that ask
  // for it, else the command's own rate.  Tries above the link's ceiling
  // are not acknowledged.
  //
  std::vector<uint32_t>  Tries { Frame.Command.RateWord };
  auto                   Table = Chip.Mac.LinkQuality.find (Frame.Command.StationId);
  if (((Frame.Command.Flags & IWL_TX_FLAG_STA_RATE) != 0) && (Table != Chip.Mac.LinkQuality.end ())) {
    Tries.assign (std::begin (Table->second.Rates), std::end (Table->second.Rates));
  }
  std::array<uint8_t, 6>  Peer;
  std::copy (Frame.Frame.begin () + 4, Frame.Frame.begin () + 10, Peer.begin ());
  auto      Ceiling = RateCeiling.find (Peer);
  for (size_t Try = 0; Try < Tries.size (); Try++) {
    Frame.RateWord = Tries[Try];
    Frame.Retries  = static_cast<uint8_t>(Try);
    // Without a ceiling for this receiver the first rate succeeds. With a ceiling of 240 and rates
    // of 540, 360 and 240, two copies go to Failed and the third try is sent with Retries at 2.
    if ((Ceiling == RateCeiling.end ()) || (Bitrate (Tries[Try]) <= Ceiling->second)) {
      Outcome.Sent = true;
      break;
    }
    Failed.push_back (Frame);
  }
  Outcome.RateWord = Frame.RateWord;
  Outcome.Retries  = Frame.Retries;
  if (!Outcome.Sent) {
    return true;
  }
  // Encryption comes after the rate loop, so Failed keeps the frames as the host gave them while
  // Sent holds what went on the air.
  Protect (Frame);
  Sent.push_back (Frame);
  if (Air != nullptr) {
    Air->StationTransmit (Frame.Frame, (ListenFrequency () < 5000) ? 0 : 1);
  }
  return true;
}

}  // namespace fwemu
