// The running firmware's WMI-TLV: every command the host may send is decoded
// by its TLVs (tag and length in order; a field outside its TLV, or a TLV
// of the wrong tag or length, is a violation) and kept for tests; the init
// command's host-memory chunks are read through the controller's mappings.
// Events are built here: service ready (ABI words, chains, PHY, HT, VHT,
// the service bit map with firmware service i at bit (i mod 4) of 32-bit
// word i / 4, host-memory requests), ready (MAC address), scan, virtual
// device start response, key installed and management receive.
#include "AthChip.h"

#include <cstring>

namespace fwemu {

namespace {

constexpr uint16_t  kServiceWmi       = 0x100;
constexpr uint16_t  kTagArrayWord     = 16;
constexpr uint16_t  kTagArrayByte     = 17;
constexpr uint16_t  kTagArrayStruct   = 18;
constexpr uint16_t  kTagArrayFixed    = 19;
constexpr uint16_t  kTagChannel       = 80;
constexpr uint16_t  kTagHostMemChunk  = 37;    // element of the init command's chunk array
constexpr uint16_t  kTagHostMemReq    = 34;

// One expected TLV: a fixed length, or (Length < 0) an array whose length
// the command's fixed fields give.
struct Expected {
  uint16_t  Tag;
  int       Length;
};

// A received command must match its row in TLV count, order, tags and lengths; the name serves the
// violation texts.
struct Schema {
  uint32_t               Id;
  const char             *Name;
  std::vector<Expected>  Tlvs;
};

// Lengths count a TLV's value without its 4-byte header. The -1 entries are worked out by
// ArrayLength in WmiReceive from the command's first TLV, so a new command with a -1 entry needs a
// case there too; without one the expected length is 0.
const std::vector<Schema> &
Schemas ()
{
  static const std::vector<Schema>  Table = {
    { 0x0001, "init", { { 74, 28 }, { 75, 156 }, { kTagArrayStruct, -1 } } },
    { 0x3001, "start scan", { { 77, 84 }, { kTagArrayWord, -1 }, { kTagArrayFixed, -1 }, { kTagArrayFixed, -1 }, { kTagArrayByte, -1 } } },
    { 0x3003, "scan channel list", { { 79, 4 }, { kTagArrayStruct, -1 } } },
    { 0x4003, "radio parameter", { { 82, 12 } } },
    { 0x4005, "command 0x4005", { { 166, 4 } } },
    { 0x5001, "virtual-device create", { { 86, 20 } } },
    { 0x5002, "virtual-device delete", { { 87, 4 } } },
    { 0x5003, "virtual-device start", { { 88, 72 }, { kTagChannel, 24 }, { kTagArrayStruct, 0 } } },
    { 0x5005, "virtual-device up", { { 92, 16 } } },
    { 0x5006, "virtual-device stop", { { 93, 4 } } },
    { 0x5007, "virtual-device down", { { 94, 4 } } },
    { 0x5008, "virtual-device parameter", { { 95, 12 } } },
    { 0x5009, "install key", { { 96, 92 }, { kTagArrayByte, -1 } } },
    { 0x6001, "peer create", { { 97, 16 } } },
    { 0x6002, "peer delete", { { 98, 12 } } },
    { 0x6004, "peer parameter", { { 100, 20 } } },
    { 0x6005, "peer association", { { 101, 76 }, { kTagArrayByte, -1 }, { kTagArrayByte, -1 }, { 102, 16 } } },
    { 0x9002, "station power-save parameter", { { 109, 12 } } },
    { 0x1C005, "command 0x1C005", { { 127, 16 }, { 128, 16 } } },
  };
  return Table;
}

// Rounds up to a multiple of four: 5 gives 8 and 8 stays 8.
uint32_t
Pad4 (uint32_t Length)
{
  return (Length + 3) & ~3u;
}

}  // namespace

// Index counts 32-bit words, not bytes: index 6 reads bytes 24 to 27. A word that does not lie
// wholly inside the value reads as 0 instead of running past the buffer.
uint32_t
AthChip::WmiTlv::Word (size_t Index) const
{
  uint32_t  Value = 0;
  if ((Index + 1) * 4 <= this->Value.size ()) {
    std::memcpy (&Value, &this->Value[Index * 4], 4);
  }
  return Value;
}

// The header is little-endian, length first and then tag, so tag 36 with a 24-byte value starts 18
// 00 24 00. Nothing is padded here: a caller with a byte array pads it first, and the value must
// stay below 65,536 bytes to fit the length field.
std::vector<uint8_t>
AthChip::Tlv (uint16_t Tag, const std::vector<uint8_t> &Value)
{
  std::vector<uint8_t>  Out = { (uint8_t)Value.size (), (uint8_t)(Value.size () >> 8), (uint8_t)Tag, (uint8_t)(Tag >> 8) };
  Out.insert (Out.end (), Value.begin (), Value.end ());
  return Out;
}

std::vector<uint8_t>
AthChip::Words (std::initializer_list<uint32_t> Values)
{
  std::vector<uint8_t>  Out;
  for (uint32_t Value : Values) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Out.push_back ((uint8_t)(Value >> Shift));
    }
  }
  return Out;
}

// Works in stages: split the message into TLVs, check them against the schema, apply the command's
// own effects, record it, then answer. A malformed, unknown or mismatched command returns before
// Chunks, PassiveChannels or Commands is touched.
void
AthChip::WmiReceive (const std::vector<uint8_t> &Payload)
{
  if (Payload.size () < 4) {
    Violation ("WMI command of " + std::to_string (Payload.size ()) + " bytes");
    return;
  }
  uint32_t    Header = (uint32_t)Payload[0] | ((uint32_t)Payload[1] << 8) | ((uint32_t)Payload[2] << 16) | ((uint32_t)Payload[3] << 24);
  WmiCommand  Command { Header & 0xFFFFFF, {} };
  // The id is the low 24 bits. Set upper bits are reported, but the command is still processed
  // under that id.
  if ((Header >> 24) != 0) {
    Violation ("WMI header with bits 24-31 set");
  }
  // TLVs follow each other with no gap, so any padding has to be counted in a TLV's length. An
  // empty TLV still advances by its 4 header bytes, which keeps the loop moving.
  for (size_t At = 4; At < Payload.size ();) {
    if (At + 4 > Payload.size ()) {
      Violation ("WMI command " + std::to_string (Command.Id) + ": TLV header past the message");
      return;
    }
    uint16_t  Length = (uint16_t)(Payload[At] | (Payload[At + 1] << 8));
    uint16_t  Tag    = (uint16_t)(Payload[At + 2] | (Payload[At + 3] << 8));
    // This must come before the copy below, whose end iterator would otherwise lie past the
    // payload.
    if (At + 4 + Length > Payload.size ()) {
      Violation ("WMI command " + std::to_string (Command.Id) + ": TLV " + std::to_string (Tag) + " runs past the message");
      return;
    }
    Command.Tlvs.push_back ({ Tag, std::vector<uint8_t> (Payload.begin () + At + 4, Payload.begin () + At + 4 + Length) });
    At += 4 + Length;
  }

  const Schema  *Found = nullptr;
  for (const auto &Entry : Schemas ()) {
    if (Entry.Id == Command.Id) {
      Found = &Entry;
    }
  }
  if (Found == nullptr) {
    Violation ("WMI command " + std::to_string (Command.Id) + " unknown");
    return;
  }

  // Array lengths follow from the command's fixed fields.
  auto  ArrayLength = [&] (size_t Index) -> int {
    // Every row of the table starts with a fixed-length TLV, and the check loop stops at the first
    // mismatch. So by the time this runs, the first TLV exists with its full length and the words
    // read here lie inside it.
    const auto  &First = Command.Tlvs[0];
    switch (Command.Id) {
      // A chunk element takes 16 bytes, a 4-byte header and 12 of data, so a count of 3 expects
      // 48.
      case 0x0001: return (int)(First.Word (6) * 16);
      case 0x3001:
        // The counts are not in array order: array 2 is sized by word 18 and array 3 by word 17.
        // Word 19 is a byte count, so 10 there expects a padded array of 12.
        switch (Index) {
          case 1: return (int)(First.Word (16) * 4);
          case 2: return (int)(First.Word (18) * 36);
          case 3: return (int)(First.Word (17) * 8);
          default: return (int)Pad4 (First.Word (19));
        }
      case 0x3003: return (int)(First.Word (0) * 28);
      case 0x5009: return (int)Pad4 (First.Word (20));
      // The two byte arrays are padded separately, each from its own unpadded byte count.
      case 0x6005: return (int)Pad4 ((Index == 1) ? First.Word (17) : First.Word (18));
      default: return 0;
    }
  };
  // Comparing the counts first lets the loop index both lists with the same Index.
  bool  Good = Command.Tlvs.size () == Found->Tlvs.size ();
  for (size_t Index = 0; Good && (Index < Found->Tlvs.size ()); Index++) {
    int  Length = (Found->Tlvs[Index].Length >= 0) ? Found->Tlvs[Index].Length : ArrayLength (Index);
    Good = (Command.Tlvs[Index].Tag == Found->Tlvs[Index].Tag) && ((int)Command.Tlvs[Index].Value.size () == Length);
  }
  if (!Good) {
    std::string  Seen;
    for (const auto &Item : Command.Tlvs) {
      Seen += " " + std::to_string (Item.Tag) + ":" + std::to_string (Item.Value.size ());
    }
    Violation (std::string ("WMI ") + Found->Name + " with TLVs" + Seen);
    return;
  }

  // Arrays of structures hold one TLV per element.
  auto  Elements = [&] (const WmiTlv &Array, uint16_t Tag, uint16_t Length) {
    // The schema check proved only the array's total size; here each element's own header is
    // checked. A bad element ends the walk with a violation, the elements before it are still
    // returned, and the command is still recorded.
    std::vector<std::vector<uint8_t>>  Out;
    for (size_t At = 0; At + 4 <= Array.Value.size (); At += 4 + Length) {
      uint16_t  L = (uint16_t)(Array.Value[At] | (Array.Value[At + 1] << 8));
      uint16_t  T = (uint16_t)(Array.Value[At + 2] | (Array.Value[At + 3] << 8));
      if ((L != Length) || (T != Tag) || (At + 4 + L > Array.Value.size ())) {
        Violation (std::string ("WMI ") + Found->Name + ": array element " + std::to_string (T) + ":" + std::to_string (L));
        break;
      }
      Out.emplace_back (Array.Value.begin () + At + 4, Array.Value.begin () + At + 4 + L);
    }
    return Out;
  };

  if (Command.Id == 0x0001) {
    // A new init command replaces the earlier chunks instead of adding to them.
    Chunks.clear ();
    for (const auto &Element : Elements (Command.Tlvs[2], kTagHostMemChunk, 12)) {
      HostChunk  Chunk;
      // The element is copied straight over the structure, so the first 12 bytes of HostChunk must
      // keep the wire layout.
      std::memcpy (&Chunk, Element.data (), 12);
      // The whole chunk is read just to prove that its full range is mapped; the data is dropped.
      // An unmapped chunk is reported but still kept in the list.
      std::vector<uint8_t>  Probe (Chunk.Length);
      if (!Pci.DmaRead (Chunk.Bus, Probe.data (), Probe.size ())) {
        Violation ("host-memory chunk at " + std::to_string (Chunk.Bus) + " is not mapped");
      }
      Chunks.push_back (Chunk);
    }
  } else if (Command.Id == 0x3003) {
    // The channel list: a channel whose information word has bit 7 set is
    // scanned passively.
    PassiveChannels.clear ();
    // The frequency is word 0 and the information word is word 3, at byte 12. If a frequency
    // occurs twice, the later element decides.
    for (const auto &Element : Elements (Command.Tlvs[1], kTagChannel, 24)) {
      uint32_t  Frequency = 0;
      uint32_t  Info      = 0;
      std::memcpy (&Frequency, Element.data (), 4);
      std::memcpy (&Info, Element.data () + 12, 4);
      PassiveChannels[(uint16_t)Frequency] = (Info & (1u << 7)) != 0;
    }
  }
  // Recorded before the scan or the ready event starts, so the command is already in the list when
  // those run.
  Commands.push_back (Command);
  if (KeepConnections) {
    Connection (Command);
  }

  if (Command.Id == 0x3001) {
    StartScan (Command);
  }
  if ((Command.Id == 0x0001) && AutoReady) {
    SendReady ();
  }
}

// Tlvs must already be encoded; the id goes in front as one whole word. Event ids are numbered
// apart from command ids: 0x0001 is init as a command but service ready as an event.
void
AthChip::SendWmiEvent (uint32_t Id, const std::vector<uint8_t> &Tlvs)
{
  int  Ep = EndpointOf (kServiceWmi);
  if (Ep < 0) {
    Violation ("WMI event before the WMI service is connected");
    return;
  }
  std::vector<uint8_t>  Payload = Words ({ Id });
  Payload.insert (Payload.end (), Tlvs.begin (), Tlvs.end ());
  SendHtc ((uint8_t)Ep, Payload);
}

void
AthChip::SendServiceReady ()
{
  const auto  &P      = ServiceReady;
  auto        Record  = Words ({ 0x00000267, P.Abi[0], P.Abi[1], P.Abi[2], P.Abi[3], P.Abi[4], P.Abi[5], P.PhyCapability, 0, P.Chains,
                                 P.HtCapability, P.VhtCapability, 0, P.MinTxPower, P.MaxTxPower });
  std::vector<uint8_t>  Bitmap (P.BitmapBytes, 0);
  for (uint32_t Service : P.Services) {
    // Service 37 belongs to word 9, which starts at byte 36, and sets bit 1 there. Since a word
    // carries just four services, its lowest byte is enough. A service beyond BitmapBytes is left
    // out silently.
    size_t  Byte = (Service / 4) * 4;
    if (Byte < Bitmap.size ()) {
      Bitmap[Byte] |= (uint8_t)(1u << (Service % 4));
    }
  }
  std::vector<uint8_t>  Requests;
  for (const auto &Request : P.HostMemory) {
    auto  Element = Tlv (kTagHostMemReq, Words ({ Request.RequestId, Request.UnitSize, Request.Flags, Request.Units }));
    Requests.insert (Requests.end (), Element.begin (), Element.end ());
  }
  std::vector<uint8_t>  Tlvs = Tlv (32, Record);
  // The order of the parts is the order on the wire, after the record with tag 32. With no
  // host-memory requests the last part is still sent, as an empty array of 4 header bytes.
  for (const auto &Part : { Tlv (33, Words ({ 0, 0x3A, 0, 0 })), Tlv (kTagArrayWord, Bitmap), Tlv (kTagArrayStruct, Requests) }) {
    Tlvs.insert (Tlvs.end (), Part.begin (), Part.end ());
  }
  SendWmiEvent (0x0001, Tlvs);
}

void
AthChip::SendReady ()
{
  std::vector<uint8_t>  Record = Words ({ 0x00000267, 0x01000000, 0, 0, 0, 0, 0, 0, 0 });
  // The address fills word 6 and the low half of word 7; bytes 30 and 31 stay zero.
  std::memcpy (&Record[24], MacAddress.data (), 6);
  SendWmiEvent (0x0002, Tlv (35, Record));
}

void
AthChip::SendScanEvent (uint32_t Type, uint32_t Frequency)
{
  // The fourth and fifth words are constants and do not come from the start-scan command.
  SendWmiEvent (0x3001, Tlv (36, Words ({ Type, 0, Frequency, 0xA001, 0xA000, 0 })));
}

void
AthChip::SendVdevStartResponse (uint32_t VdevId, uint32_t Status)
{
  SendWmiEvent (0x5001, Tlv (40, Words ({ VdevId, 0, 0, Status })));
}

void
AthChip::SendVdevStopped (uint32_t VdevId)
{
  SendWmiEvent (0x5002, Tlv (41, Words ({ VdevId })));
}

// Carries no TLV at all: the WMI payload is the 4-byte event id alone.
void
AthChip::SendKeyInstalled ()
{
  SendWmiEvent (0x5003, {});
}

// The array is padded to whole words while the record keeps the true size: a 30-byte frame travels
// as 32 bytes with 30 in the fifth word, which is how the receiver can drop the padding.
void
AthChip::SendMgmtRx (uint32_t Channel, uint32_t Snr, uint32_t Status, const std::vector<uint8_t> &Frame)
{
  std::vector<uint8_t>  Padded = Frame;
  Padded.resize (Pad4 ((uint32_t)Frame.size ()), 0);
  std::vector<uint8_t>  Tlvs = Tlv (44, Words ({ Channel, Snr, 0, 0, (uint32_t)Frame.size (), Status }));
  auto                  Body = Tlv (kTagArrayByte, Padded);
  Tlvs.insert (Tlvs.end (), Body.begin (), Body.end ());
  SendWmiEvent (0x7001, Tlvs);
}

}  // namespace fwemu
