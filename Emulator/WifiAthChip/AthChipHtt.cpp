// The running firmware's HTT and its radio on the air.
//
// HTT messages from the host: version request (answered with HttMajor.
// HttMinor), receive ring configuration (decoded and checked: one ring of
// 2048 entries, 1920-byte buffers, flags 0xFFFF, the initial index equal to
// the index word, the ten descriptor offsets) and transmit frames (the
// gathered HTC header, descriptor and prefetch; the whole frame is then read
// by DMA, through the fragment list for modes 0-2 or from the frame address
// for mode 3, and put on the air on the tuned channel).
//
// Receive: the target uses only ring entries the host has filled (up to
// the index word), in ring order from entry 0, and writes at most 1920
// bytes into each: the 252-byte descriptor, then the MSDU.  How each
// decapsulation format carries the frame is this model's choice:
//   native Wi-Fi  the 802.11 header without QoS control, padded to 4, then the body;
//   Ethernet      {destination, source, ethertype}, then the body after its
//                 LLC/SNAP header, which the descriptor carries behind the
//                 received header;
//   802.3         {destination, source, length}, then the body;
//   raw           the whole frame.
// The descriptor's 802.11 header copy (offset 188) is the frame's own.
#include "AthChip.h"

#include <algorithm>
#include <cstring>

#include "WifiAirMedium.h"

namespace fwemu {

namespace {

constexpr uint32_t  kRingEntries   = 2048;
constexpr uint32_t  kBufferSize    = 1920;
constexpr uint32_t  kDescriptor    = 252;
constexpr uint16_t  kServiceHtt    = 0x300;
constexpr uint16_t  kServiceWmi    = 0x100;
// Counted in 4-byte words: 47 is byte 188, where HttDescriptor copies the 802.11 header, and 63 is
// byte 252, where the MSDU begins.
constexpr uint16_t  kOffsets[10]   = { 47, 63, 15, 25, 3, 14, 6, 9, 1, 2 };

// Unlike the reader in the HTC code this one has no bounds check, so callers must have checked the
// size first.
uint16_t Get16 (const std::vector<uint8_t> &D, size_t At) { return (uint16_t)(D[At] | (D[At + 1] << 8)); }
uint32_t Get32 (const std::vector<uint8_t> &D, size_t At) { return (uint32_t)Get16 (D, At) | ((uint32_t)Get16 (D, At + 2) << 16); }

void
Put32 (std::vector<uint8_t> &D, size_t At, uint32_t Value)
{
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    D[At + Byte] = (uint8_t)(Value >> (8 * Byte));
  }
}

// Starts from 24 bytes and grows only for data frames: 6 more when both DS bits are set, 2 more
// for QoS control. Frame control 0x0188 gives 26 and 0x0388 gives 32. The result can exceed a
// short frame, so callers limit it to the frame's size.
size_t
HeaderLength (const std::vector<uint8_t> &Frame)
{
  uint16_t  Fc     = Get16 (Frame, 0);
  size_t    Length = 24;
  if ((Fc & 0x0C) == 0x08) {
    Length += ((Fc & 0x0300) == 0x0300) ? 6 : 0;
    Length += ((Fc & 0x0080) != 0) ? 2 : 0;
  }
  return Length;
}

uint32_t
ChannelOf (uint16_t Frequency)
{
  // Channel 14 lies off the 5 MHz grid; the formula below would give 77 / 5 = 15. On the grid,
  // 2412 gives channel 1 and 5180 gives channel 36.
  if (Frequency == 2484) {
    return 14;
  }
  return (Frequency < 5000) ? (uint32_t)(Frequency - 2407) / 5 : (uint32_t)(Frequency - 5000) / 5;
}

}  // namespace

// Decides which message HttDeliver sends: type 18 if the service list the chip announces contains
// 65, otherwise type 1.
bool
AthChip::InOrderIndications () const
{
  const auto  &Services = ServiceReady.Services;
  return std::find (Services.begin (), Services.end (), 65u) != Services.end ();
}

void
AthChip::SendHtt (const std::vector<uint8_t> &Message)
{
  int  Ep = EndpointOf (kServiceHtt);
  if (Ep < 0) {
    Violation ("HTT message before the HTT service is connected");
    return;
  }
  SendHtc ((uint8_t)Ep, Message);
}

// Dispatches on the message type in the first byte.
void
AthChip::HttReceive (const std::vector<uint8_t> &Payload)
{
  if (Payload.empty ()) {
    Violation ("empty HTT message");
    return;
  }
  switch (Payload[0]) {
    case 0:
      if (Payload.size () != 4) {
        Violation ("HTT version request of " + std::to_string (Payload.size ()) + " bytes");
      }
      HttVersionRequests++;
      // With HttAnswersVersion off the request is counted but the host gets no reply.
      if (HttAnswersVersion) {
        SendHtt ({ 0, HttMinor, HttMajor, 0 });
      }
      return;

    case 1:
      HttTransmit (Payload);
      return;

    case 2: {
      // The exact size is what keeps the unchecked reads below in bounds: the tenth offset ends at
      // byte 39.
      if (Payload.size () != 40) {
        Violation ("HTT ring configuration of " + std::to_string (Payload.size ()) + " bytes");
        return;
      }
      HttRing.IndexWordBus = Get32 (Payload, 4);
      HttRing.RingBus      = Get32 (Payload, 8);
      HttRing.RingLength   = Get16 (Payload, 12);
      HttRing.BufferSize   = Get16 (Payload, 14);
      HttRing.Flags        = Get16 (Payload, 16);
      HttRing.InitialIndex = Get16 (Payload, 18);
      bool  Offsets = true;
      for (unsigned Index = 0; Index < 10; Index++) {
        // Each offset is stored even after a mismatch, so HttRing shows what the host really sent.
        HttRing.Offsets[Index] = Get16 (Payload, 20 + 2 * Index);
        Offsets = Offsets && (HttRing.Offsets[Index] == kOffsets[Index]);
      }
      uint32_t  IndexWord = 0;
      if (!Pci.DmaRead (HttRing.IndexWordBus, &IndexWord, 4)) {
        Violation ("HTT index word is not mapped");
      }
      // Reads all 8192 bytes only to prove that the whole ring is mapped; the contents are not
      // used.
      std::vector<uint8_t>  Probe (kRingEntries * 4);
      if (!Pci.DmaRead (HttRing.RingBus, Probe.data (), Probe.size ())) {
        Violation ("HTT receive ring is not mapped");
      }
      if ((Payload[1] != 1) || (HttRing.RingLength != kRingEntries) || (HttRing.BufferSize != kBufferSize) ||
          (HttRing.Flags != 0xFFFF) || (HttRing.InitialIndex != IndexWord) || !Offsets)
      {
        Violation ("HTT ring configuration: rings " + std::to_string (Payload[1]) + ", length " + std::to_string (HttRing.RingLength) +
                   ", buffer " + std::to_string (HttRing.BufferSize) + ", initial index " + std::to_string (HttRing.InitialIndex));
      }
      // The ring counts as configured even if a violation was reported above. Reading restarts at
      // entry 0, so the index word alone tells how many buffers are posted.
      HttConfigured = true;
      HttReadIndex  = 0;
      return;
    }

    default:
      Violation ("HTT message type " + std::to_string (Payload[0]));
  }
}

// Decodes the 16-byte descriptor, reads the full frame by DMA, checks the prefetched copy against
// it, records the frame, and then transmits and completes it.
void
AthChip::HttTransmit (const std::vector<uint8_t> &Payload)
{
  if (Payload.size () < 16) {
    Violation ("HTT transmit descriptor of " + std::to_string (Payload.size ()) + " bytes");
    return;
  }
  HttTxFrame  Tx;
  Tx.Flags          = Payload[1];
  // The mode is the top three bits of the flags byte: 0x64 is mode 3 with bit 2 set, which skips
  // encryption below.
  Tx.Mode           = Payload[1] >> 5;
  // One 16-bit word holds vdev, TID and the required bit 11: 0x0C01 means vdev 1, TID 16 and bit
  // 11 set.
  Tx.VdevId         = Payload[2] & 0x3F;
  Tx.Tid            = (uint8_t)((Get16 (Payload, 2) >> 6) & 0x1F);
  uint16_t  Length  = Get16 (Payload, 4);
  Tx.MsduId         = Get16 (Payload, 6);
  uint32_t  Fetch   = Get32 (Payload, 8);
  Tx.PeerId         = Get16 (Payload, 12);
  Tx.OffChannel     = Get16 (Payload, 14);
  Tx.PrefetchLength = (uint32_t)Payload.size () - 16;
  if ((Get16 (Payload, 2) & 0x800) == 0) {
    Violation ("HTT transmit descriptor without bit 11");
  }

  uint32_t  FrameBus = Fetch;
  // In mode 3 Fetch is the frame's own address. In the other modes it points to a list that must
  // hold one address and length pair followed by a zero pair.
  if (Tx.Mode != 3) {
    std::vector<uint8_t>  Fragments (16);
    if (!Pci.DmaRead (Fetch, Fragments.data (), Fragments.size ())) {
      Violation ("HTT fragment list unreadable");
      return;
    }
    FrameBus = Get32 (Fragments, 0);
    if ((Get32 (Fragments, 4) != Length) || (Get32 (Fragments, 8) != 0) || (Get32 (Fragments, 12) != 0)) {
      Violation ("HTT fragment list does not describe the frame");
    }
  }
  Tx.Frame.resize (Length);
  if (!Pci.DmaRead (FrameBus, Tx.Frame.data (), Tx.Frame.size ())) {
    Violation ("HTT frame unreadable");
    return;
  }
  // The host must prefetch the first 50 bytes, or the whole frame if shorter, rounded up to 4: a
  // frame of 30 bytes needs 32, one of 50 or more needs 52.
  uint32_t  Expected = ((std::min<uint32_t> (50, Length) + 3) / 4) * 4;
  // Rounding can add bytes past the end of the frame, and those are not compared.
  if ((Tx.PrefetchLength != Expected) ||
      !std::equal (Payload.begin () + 16, Payload.begin () + 16 + std::min<size_t> (Length, Tx.PrefetchLength), Tx.Frame.begin ()))
  {
    Violation ("HTT prefetch of " + std::to_string (Tx.PrefetchLength) + " bytes for a frame of " + std::to_string (Length));
  }
  // Recorded before the decision about the air, so HttTx also holds frames that are dropped below.
  HttTx.push_back (Tx);

  // Mode 2 frames are recorded and completed but not transmitted here.
  if ((Air != nullptr) && (Tx.Mode != 2)) {
    // Frames leave on the started device's channel, protected ones
    // encrypted for their receiver.
    const Vdev            *Started = StartedVdev ();
    // Encryption changes this copy, so the frame kept in HttTx stays as the host wrote it.
    std::vector<uint8_t>  OnAir    = Tx.Frame;
    // Bit 2 of the flags sends the frame as it is. Otherwise a failure of ProtectForAir drops it,
    // as does having no started vdev.
    if ((Started == nullptr) || (((Tx.Flags & 0x04) == 0) && !ProtectForAir (OnAir))) {
      TxDropped++;
    } else {
      Air->StationTransmit (OnAir, (Started->Frequency >= 5000) ? 1 : 0);
    }
  }
  // HttCompletion selects the message type, 7 or 14, and any other value sends none. The
  // completion does not depend on whether the frame was dropped above.
  if (HttCompletion == 7) {
    SendHtt ({ 7, 0, 1, 0, (uint8_t)Tx.MsduId, (uint8_t)(Tx.MsduId >> 8), 0, 0 });
  } else if (HttCompletion == 14) {
    std::vector<uint8_t>  Message (12, 0);
    Message[0] = 14;
    Put32 (Message, 4, Tx.MsduId);
    SendHtt (Message);
  }
}

// The index word lives in host memory and is read afresh on each call. The mask handles
// wrap-around: index 5 with read index 2046 leaves 7 buffers. An unconfigured ring or an
// unreadable word counts as none.
uint32_t
AthChip::HttPostedBuffers ()
{
  uint32_t  IndexWord = 0;
  if (!HttConfigured || !Pci.DmaRead (HttRing.IndexWordBus, &IndexWord, 4)) {
    return 0;
  }
  return (IndexWord - HttReadIndex) & (kRingEntries - 1);
}

// Takes all the buffers asked for or none, so a refused call leaves the read index where it was.
std::vector<uint32_t>
AthChip::HttTakeBuffers (size_t Count)
{
  std::vector<uint32_t>  Taken;
  if (HttPostedBuffers () < Count) {
    return Taken;
  }
  for (size_t Index = 0; Index < Count; Index++) {
    uint32_t  Bus = 0;
    if (!Pci.DmaRead (HttRing.RingBus + 4 * HttReadIndex, &Bus, 4)) {
      Violation ("HTT ring entry unreadable");
    }
    // An unreadable entry still adds its address, 0, which keeps the list in step with the
    // caller's frames.
    Taken.push_back (Bus);
    HttReadIndex = (HttReadIndex + 1) & (kRingEntries - 1);
  }
  return Taken;
}

// Turns the frame into the form HttRxFormat selects. The frame must hold at least 22 bytes,
// because the addresses are read up to byte 21; Hear lets through nothing under 24.
std::vector<uint8_t>
AthChip::HttMsdu (const std::vector<uint8_t> &Frame) const
{
  size_t                Header = std::min (HeaderLength (Frame), Frame.size ());
  std::vector<uint8_t>  Body (Frame.begin () + Header, Frame.end ());
  std::vector<uint8_t>  Msdu;
  uint16_t              Fc = Get16 (Frame, 0);
  // The DS bits move the end addresses: with To DS set the destination is the third address at
  // byte 16, otherwise the first at byte 4. From DS moves the source from byte 10 to byte 16
  // likewise.
  const uint8_t         *Destination = &Frame[((Fc & 0x0100) != 0) ? 16 : 4];
  const uint8_t         *Source      = &Frame[((Fc & 0x0200) != 0) ? 16 : 10];

  switch (HttRxFormat) {
    case 1: {
      Msdu.assign (Frame.begin (), Frame.begin () + Header);
      // QoS control is the last two bytes of the header, so cutting the tail removes it: 26 bytes
      // become 24. With HttNativeQos the 26 bytes stay and are padded to 28 below.
      if (((Fc & 0x0080) != 0) && !HttNativeQos) {
        Msdu[0] &= 0x7F;                 // no QoS control in the native header
        Msdu.resize (Header - 2);
      }
      Msdu.resize ((Msdu.size () + 3) & ~(size_t)3, 0);
      break;
    }
    case 2:
      Msdu.assign (Destination, Destination + 6);
      Msdu.insert (Msdu.end (), Source, Source + 6);
      // The ethertype is the last two of the eight LLC/SNAP bytes, which are then removed. A
      // shorter body stays whole and gets type 0.
      if (Body.size () >= 8) {
        Msdu.push_back (Body[6]);
        Msdu.push_back (Body[7]);
        Body.erase (Body.begin (), Body.begin () + 8);
      } else {
        Msdu.push_back (0);
        Msdu.push_back (0);
      }
      break;
    case 3:
      Msdu.assign (Destination, Destination + 6);
      Msdu.insert (Msdu.end (), Source, Source + 6);
      // The length is big-endian, as on the wire: 300 bytes give 0x01, 0x2C. The LLC/SNAP header
      // stays in the body and is counted.
      Msdu.push_back ((uint8_t)(Body.size () >> 8));
      Msdu.push_back ((uint8_t)Body.size ());
      break;
    default:
      return Frame;
  }
  Msdu.insert (Msdu.end (), Body.begin (), Body.end ());
  return Msdu;
}

std::vector<uint8_t>
AthChip::HttDescriptor (const HttRxFrame &Rx, size_t MsduLength, bool FirstMsdu, bool LastMsdu) const
{
  std::vector<uint8_t>  Desc (kDescriptor, 0);
  // Bits 0, 1 and 31 are set by default. A frame can add or remove bits, and AttentionClear wins
  // where both name the same one.
  uint32_t              Attention = (1u << 0) | (1u << 1) | (1u << 31);
  Attention = (Attention | Rx.AttentionSet) & ~Rx.AttentionClear;
  Put32 (Desc, 4, Attention);
  Put32 (Desc, 12, (uint32_t)Rx.Encryption << 28);
  // The length field has 14 bits, so larger values lose their upper bits.
  Put32 (Desc, 24, (uint32_t)MsduLength & 0x3FFF);
  Put32 (Desc, 32, (uint32_t)HttRxFormat << 8);
  // An MSDU that stands alone carries both marks; in an A-MSDU the first and last buffers carry
  // one each.
  Put32 (Desc, 52, (FirstMsdu ? (1u << 14) : 0) | (LastMsdu ? (1u << 15) : 0));
  // Signal strength is stored as an offset from -95, so -60 becomes 35. A RssiByte of 0 or more
  // replaces it.
  Desc[76] = (Rx.RssiByte >= 0) ? (uint8_t)Rx.RssiByte : (uint8_t)(Rx.Signal + 95);
  Put32 (Desc, 164, Rx.Timestamp);
  // Between byte 188 and the end of the descriptor there are exactly 64 bytes, so a longer header
  // would run past it.
  size_t  Header = std::min ({ HeaderLength (Rx.Frame), Rx.Frame.size (), (size_t)64 });
  std::copy (Rx.Frame.begin (), Rx.Frame.begin () + Header, Desc.begin () + 188);
  // The header copy is the MPDU's: an MSDU of an A-MSDU sees the A-MSDU
  // present bit (bit 7 of the QoS control) set.
  uint16_t  Fc  = (Header >= 2) ? Get16 (Rx.Frame, 0) : 0;
  size_t    Qos = 24 + (((Fc & 0x0300) == 0x0300) ? 6 : 0);
  // Applies only to QoS data frames whose QoS control lies within the copied header.
  if (!(FirstMsdu && LastMsdu) && ((Fc & 0x008C) == 0x0088) && (Qos + 2 <= Header)) {
    Desc[188 + Qos] |= 0x80;
  }
  if ((HttRxFormat == 2) && (Rx.Frame.size () >= Header + 8)) {
    // The LLC/SNAP bytes follow the header rounded up to 4, and in an A-MSDU also a 14-byte
    // subframe header. A header of 26 bytes puts them at 188 + 28 = 216, or at 230 in an A-MSDU.
    // They are left out if they would not fit.
    size_t  Snap = 188 + ((Header + 3) & ~(size_t)3) + ((FirstMsdu && LastMsdu) ? 0 : 14);
    if (Snap + 8 <= kDescriptor) {
      std::copy (Rx.Frame.begin () + Header, Rx.Frame.begin () + Header + 8, Desc.begin () + Snap);
    }
  }
  return Desc;
}

// Writes each frame into its own buffer and then announces them all in one message. It returns
// false, with no buffer used, if there are no frames or too few buffers. Later write errors are
// reported but still end in true.
bool
AthChip::HttDeliver (const std::vector<HttRxFrame> &Frames, bool Amsdu)
{
  if (Frames.empty () || (HttPostedBuffers () < Frames.size ())) {
    return false;
  }
  std::vector<uint32_t>  Buffers = HttTakeBuffers (Frames.size ());
  std::vector<uint16_t>  Lengths;
  bool                   InOrder = InOrderIndications ();
  for (size_t Index = 0; Index < Frames.size (); Index++) {
    const auto            &Rx = Frames[Index];
    std::vector<uint8_t>  Page;
    if (InOrder && HttOffloaded) {
      // Offloaded frames carry no receive descriptor: seven bytes that begin with the frame's
      // length, then the frame unchanged. The length announced includes the seven bytes.
      Page = { (uint8_t)Rx.Frame.size (), (uint8_t)(Rx.Frame.size () >> 8), 0, 0, 0, 0, 0 };
      Page.insert (Page.end (), Rx.Frame.begin (), Rx.Frame.end ());
      Lengths.push_back ((uint16_t)Page.size ());
    } else {
      std::vector<uint8_t>  Msdu  = HttMsdu (Rx.Frame);
      // Without an A-MSDU each frame is both first and last; with one, only the position in the
      // list decides.
      bool                  First = !Amsdu || (Index == 0);
      bool                  Last  = !Amsdu || (Index + 1 == Frames.size ());
      // A nonzero MsduLength makes the descriptor and the message claim that length, whatever was
      // really written.
      size_t                Told  = (Rx.MsduLength != 0) ? Rx.MsduLength : Msdu.size ();
      Page = HttDescriptor (Rx, Told, First, Last);
      Page.insert (Page.end (), Msdu.begin (), Msdu.end ());
      Lengths.push_back ((uint16_t)Told);
    }
    // Leaves 1920 - 252 = 1668 bytes for the MSDU. The announced length is not cut with it.
    Page.resize (std::min<size_t> (Page.size (), kBufferSize));
    if (!Pci.DmaWrite (Buffers[Index], Page.data (), Page.size ())) {
      Violation ("HTT receive buffer not writable");
    }
  }

  std::vector<uint8_t>  Message;
  if (InOrder) {
    Message = { 18, (uint8_t)(HttOffloaded ? 0x20 : 0), 0, 0, 0, 0, (uint8_t)Frames.size (), (uint8_t)(Frames.size () >> 8) };
    for (size_t Index = 0; Index < Frames.size (); Index++) {
      std::vector<uint8_t>  Entry (8, 0);
      // This format names each buffer by its bus address, while the other one gives only counts
      // and relies on ring order.
      Put32 (Entry, 0, Buffers[Index]);
      Entry[4] = (uint8_t)Lengths[Index];
      Entry[5] = (uint8_t)(Lengths[Index] >> 8);
      Message.insert (Message.end (), Entry.begin (), Entry.end ());
    }
  } else {
    size_t  Count = Frames.size ();
    Message.assign (48, 0);
    Message[0]  = 1;
    Message[7]  = 1;                      // one range
    Message[44] = (uint8_t)Count;
    Message[45] = (uint8_t)(Count >> 8);
    // Adds one byte per frame, rounded up to 4, before the single 4-byte range. Five frames make
    // 48 + 8 + 4 = 60 bytes.
    Message.resize (48 + ((Count + 3) & ~(size_t)3), 0);
    // The range counts MPDUs, so an A-MSDU of three frames counts as 1 here while byte 44 says 3.
    Message.push_back ((uint8_t)(Amsdu ? 1 : Count));
    Message.push_back (0);
    Message.push_back (0);
    Message.push_back (0);
  }
  SendHtt (Message);
  return true;
}

// ===========================================================================
// The air
// ===========================================================================

void
AthChip::AttachAir (fwair::WifiAirMedium *Medium)
{
  Air = Medium;
  if (Air != nullptr) {
    // The callback keeps a plain pointer to this chip, so the chip must outlive its use by the
    // medium.
    Air->ToStation = [this] (const fwair::Bytes &Frame, uint16_t Frequency, int8_t Signal) { Hear (Frame, Frequency, Signal); };
  }
}

void
AthChip::Hear (const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal)
{
  // A shorter frame lacks the addresses read later. The tuned frequency follows a running scan, so
  // frames on the home channel are missed while the radio is elsewhere.
  if ((Frame.size () < 24) || (Frequency != TunedFrequency)) {
    return;
  }
  // Until the host has connected the firmware's WMI service (after a reset,
  // while the firmware boots, once the driver stopped) the radio reports
  // nothing it hears.
  if (EndpointOf (kServiceWmi) < 0) {
    return;
  }
  // Management frames go to the host through WMI and data frames through HTT; control frames are
  // dropped.
  if ((Frame[0] & 0x0C) == 0x00) {
    SendMgmtRx (ChannelOf (Frequency), (uint32_t)(Signal + 95), 0, Frame);
  } else if ((Frame[0] & 0x0C) == 0x08) {
    HttRxFrame  Rx;
    Rx.Frame  = Frame;
    Rx.Signal = Signal;
    // Decryption works on Rx itself and must come before HttDeliver, which builds the MSDU from
    // its frame. The result of HttDeliver is ignored, so the frame is lost if no buffer is posted.
    UnprotectFromAir (Rx);
    HttDeliver ({ Rx });
  }
}

// Builds the whole scan in a local before it replaces the current one. The command must carry at
// least five TLVs, since indexes 0 to 4 are used unchecked.
void
AthChip::StartScan (const WmiCommand &Command)
{
  const auto  &Fixed = Command.Tlvs[0];
  ScanRun     Next;
  for (uint32_t Index = 0; Index < Fixed.Word (16); Index++) {
    Next.Frequencies.push_back ((uint16_t)Command.Tlvs[1].Word (Index));
  }
  const auto  &Ssids = Command.Tlvs[2].Value;
  // Each SSID entry is a 4-byte length and 32 bytes of name. The length is limited to 32, and an
  // incomplete last entry is ignored: 80 bytes hold two.
  for (size_t At = 0; At + 36 <= Ssids.size (); At += 36) {
    uint32_t  Length = std::min<uint32_t> (Get32 (Ssids, At), 32);
    Next.Ssids.emplace_back (Ssids.begin () + (long)At + 4, Ssids.begin () + (long)At + 4 + Length);
  }
  const auto  &Elements = Command.Tlvs[4].Value;
  Next.Elements.assign (Elements.begin (), Elements.begin () + std::min<size_t> (Fixed.Word (19), Elements.size ()));
  Next.ActiveDwellMs  = Fixed.Word (5);
  Next.PassiveDwellMs = Fixed.Word (6);
  Next.Passive        = (Fixed.Word (14) & 1) != 0;
  // A new scan takes the place of one still running.
  Next.Home    = Scan.Running ? Scan.Home : TunedFrequency;
  // While a scan runs TunedFrequency is the scanned channel, so the home channel had to come from
  // the old scan, before Scan is overwritten.
  Next.Running = true;
  Scan         = Next;
  ScanNextChannel ();
}

// The dwell on the current channel is over (or the scan starts): the next
// channel, or the end of the scan.
void
AthChip::ScanNextChannel ()
{
  if (!Scan.Running) {
    return;
  }
  // With the firmware stopped or WMI gone there is nobody to tell, so the scan ends without an
  // event.
  if (!Running || (EndpointOf (kServiceWmi) < 0)) {
    Scan = ScanRun {};
    return;
  }
  if (Scan.Next == Scan.Frequencies.size ()) {
    const Vdev  *Started = StartedVdev ();
    // A started vdev may have changed channel during the scan, so its frequency is preferred to
    // the saved one. Home must be read before Scan is cleared on the next line.
    TunedFrequency = (Started != nullptr) ? (uint16_t)Started->Frequency : Scan.Home;
    Scan           = ScanRun {};
    SendScanEvent (2, 0);
    return;
  }
  uint16_t  Frequency = Scan.Frequencies[Scan.Next++];
  auto      Listed    = PassiveChannels.find (Frequency);
  // A channel is probed only if neither the scan nor PassiveChannels makes it passive; a channel
  // not listed there counts as active.
  bool      Active    = !Scan.Passive && ((Listed == PassiveChannels.end ()) || !Listed->second);
  TunedFrequency = Frequency;
  ScannedFrequencies.push_back (Frequency);
  if (Air != nullptr) {
    if (!Active) {
      Air->Scan ({ Frequency }, nullptr, MacAddress);
    } else if (Scan.Ssids.empty ()) {
      SendProbeRequest (Frequency, "");
      Air->Scan ({ Frequency }, nullptr, MacAddress);
    } else {
      for (const auto &Ssid : Scan.Ssids) {
        SendProbeRequest (Frequency, Ssid);
        // An empty name in the list stands for any network and is passed as a null pointer.
        Air->Scan ({ Frequency }, Ssid.empty () ? nullptr : &Ssid, MacAddress);
      }
    }
  }
  uint64_t  Dwell = Active ? Scan.ActiveDwellMs : Scan.PassiveDwellMs;
  // Milliseconds become nanoseconds on the virtual clock: a dwell of 50 ms ends 50,000,000 ns from
  // now.
  Scan.DueNs      = fw::VirtualClock::Instance ().NowNs () + Dwell * 1000000ULL;
}

// A probe request from the chip's address to every access point, with the
// SSID (empty: any) and the scan command's elements.
void
AthChip::SendProbeRequest (uint16_t Frequency, const std::string &Ssid)
{
  // The frame is built in wire order, broadcast receiver first. Callers must make sure a medium is
  // attached, as ScanNextChannel does, because Air is used below without a check.
  std::vector<uint8_t>  Probe = { 0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  Probe.insert (Probe.end (), MacAddress.begin (), MacAddress.end ());
  Probe.insert (Probe.end (), { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
  // The low four bits of this field are the fragment number, here 0, so the sequence number is
  // shifted up: 0x123 is sent as 0x30, 0x12. It wraps after 4095.
  Probe.push_back ((uint8_t)(ProbeSequence << 4));
  Probe.push_back ((uint8_t)(ProbeSequence >> 4));
  ProbeSequence = (uint16_t)((ProbeSequence + 1) & 0xFFF);
  // Element number 0 is the SSID; with an empty name its length is 0, which asks every network to
  // answer.
  Probe.push_back (0);
  Probe.push_back ((uint8_t)Ssid.size ());
  Probe.insert (Probe.end (), Ssid.begin (), Ssid.end ());
  Probe.insert (Probe.end (), Scan.Elements.begin (), Scan.Elements.end ());
  ProbeRequestsSent++;
  Air->StationTransmit (Probe, (Frequency < 5000) ? 0 : 1);
}

}  // namespace fwemu
