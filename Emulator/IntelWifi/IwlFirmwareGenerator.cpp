// The synthetic firmware file of chip "8265" (see IwlFirmwareGenerator.h).
#include <IntelWifi/IwlFirmwareGenerator.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fwemu {

// Builds a reproducible firmware file in memory, both as raw bytes and as parsed images against
// which a reader's result can be compared. The two plans fix the section layout, IwlSectionPattern
// fills the sections, and PutTlv appends each record to the file. The runtime image's paging
// section absorbs whatever space is left, so the file always reaches kIwl8265FirmwareSize or the
// builder throws. IwlFirmwareManifest turns the finished result into text with one hash per
// section.
const char  kIwl8265FirmwareName[31] = "Emulated 8265 firmware, rev 22";
static_assert (sizeof (kIwl8265FirmwareName) == 31, "a 30-character name");

namespace {

// Separators are ordinary sections whose Offset is one of these two markers, so no real section
// may use either value as its offset.
constexpr uint32_t kCpuSeparator    = 0xFFFFCCCC;
constexpr uint32_t kPagingSeparator = 0xAAAABBBB;

// One section to generate. Size counts the contents only; the 4-byte offset stored ahead of them
// in the file is extra.
struct SectionPlan {
  uint32_t  Offset;
  uint32_t  Size;      // 0: the rest of the file
};

// Runtime image: five sections of the first processor, four of the second,
// then one paging section.
const SectionPlan  kRuntimePlan[] = {
  { 0x00000000, 262144 }, { 0x00800000, 81920 }, { 0x00456000, 10000 }, { 0x00480000, 20480 },
  { 0x00820000, 8192 }, { kCpuSeparator, 4 }, { 0x00400000, 196608 }, { 0x00C00000, 65536 },
  { 0x00C10000, 4096 }, { 0x00C20000, 12 }, { kPagingSeparator, 4 }, { 0x00900000, 0 },
};

// INIT image: six sections of each processor.
const SectionPlan  kInitPlan[] = {
  { 0x00000000, 131072 }, { 0x00800000, 65536 }, { 0x00456000, 4096 }, { 0x00480000, 16384 },
  { 0x00820000, 2048 }, { 0x00830000, 8 }, { kCpuSeparator, 4 }, { 0x00400000, 98304 },
  { 0x00C00000, 32768 }, { 0x00C10000, 4100 }, { 0x00C20000, 1024 }, { 0x00C30000, 512 },
  { 0x00C40000, 16 },
};

// Appends the low byte first whatever the host's byte order, so 0x0A4C5749 comes out as 49 57 4C
// 0A.
void Put32 (std::vector<uint8_t> &Out, uint32_t Value)
{
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back (static_cast<uint8_t>(Value >> Shift));
  }
}

// The length field holds the unpadded data size, and zero bytes then bring the whole file to a
// multiple of 4. Padding by file size works because the 88-byte header is itself aligned. The type
// is also logged in TlvTypes, which keeps the file order.
void PutTlv (IwlFirmwareFile &File, uint32_t Type, const std::vector<uint8_t> &Data)
{
  Put32 (File.Bytes, Type);
  Put32 (File.Bytes, static_cast<uint32_t>(Data.size ()));
  File.Bytes.insert (File.Bytes.end (), Data.begin (), Data.end ());
  while ((File.Bytes.size () % 4) != 0) {
    File.Bytes.push_back (0);
  }
  File.TlvTypes.push_back (Type);
}

std::vector<uint8_t> Dwords (std::initializer_list<uint32_t> Values)
{
  std::vector<uint8_t>  Out;
  for (uint32_t Value : Values) {
    Put32 (Out, Value);
  }
  return Out;
}

// Bytes every TLV but the paging section takes, so that section fills the file.
constexpr size_t kFixedPart = 88 + 12 + 8 + 12 + 3 * 20 + 12 + 12 + 12 + 16 + 3 * 16 + 12 + 20;

}  // namespace

// Runs a 32-bit xorshift generator and keeps the top byte of each state. The same seed gives the
// same bytes every time, and a shorter request is a prefix of a longer one. Changing the
// arithmetic changes the contents and hashes of all generated sections.
std::vector<uint8_t> IwlSectionPattern (uint32_t Seed, size_t Size)
{
  std::vector<uint8_t>  Bytes (Size);
  uint32_t              State = Seed * 2654435761u + 0x9E3779B9u;
  for (size_t Index = 0; Index < Size; Index++) {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    Bytes[Index] = static_cast<uint8_t>(State >> 24);
  }
  return Bytes;
}

// Counts separators to find the group asked for and leaves the separators out. For the runtime
// image, 0 gives five sections, 1 gives four and 2 gives the paging section; a number past the
// last group gives an empty list. The pointers lead into Sections, so they are valid only while
// that vector is unchanged.
std::vector<const IwlFirmwareSection *> IwlFirmwareImage::Run (int Cpu) const
{
  std::vector<const IwlFirmwareSection *>  Out;
  int                                      Current = 0;
  for (const auto &Section : Sections) {
    if ((Section.Offset == kCpuSeparator) || (Section.Offset == kPagingSeparator)) {
      if (Current == Cpu) {
        break;
      }
      Current++;
      continue;
    }
    if (Current == Cpu) {
      Out.push_back (&Section);
    }
  }
  return Out;
}

IwlFirmwareFile BuildIwl8265Firmware ()
{
  IwlFirmwareFile  File;

  // Section sizes first: the paging section takes what the rest leaves.
  size_t  Planned = kFixedPart;
  for (const auto &Plan : kRuntimePlan) {
    // The 12 bytes are the TLV's type, its length and the section offset. The paging entry has
    // Size 0, so only its overhead is counted here.
    Planned += 12 + Plan.Size;
  }
  for (const auto &Plan : kInitPlan) {
    Planned += 12 + Plan.Size;
  }
  // Equality is refused too, since it would leave an empty paging section. The check also keeps
  // the subtraction below from wrapping.
  if (Planned >= kIwl8265FirmwareSize) {
    throw std::logic_error ("firmware sections do not fit the file size");
  }
  // This must come out as a multiple of 4: padding is not part of the plan, so any added by PutTlv
  // would make the final size check throw.
  uint32_t  PagingSize = static_cast<uint32_t>(kIwl8265FirmwareSize - Planned);

  auto  MakeImage = [&](const char *Name, uint32_t Type, const SectionPlan *Plan, size_t Count) {
    IwlFirmwareImage  Image;
    Image.Name    = Name;
    Image.TlvType = Type;
    for (size_t Index = 0; Index < Count; Index++) {
      uint32_t  Size = (Plan[Index].Size == 0) ? PagingSize : Plan[Index].Size;
      bool      Separator = (Plan[Index].Offset == kCpuSeparator) || (Plan[Index].Offset == kPagingSeparator);
      // The seed joins TLV type and index, so no two patterned sections share one: runtime section
      // 3 uses 0x1303. Separators get zeros instead.
      Image.Sections.push_back ({ Plan[Index].Offset,
                                  Separator ? std::vector<uint8_t>(Size, 0)
                                            : IwlSectionPattern ((Type << 8) | static_cast<uint32_t>(Index), Size) });
    }
    return Image;
  };
  File.Images.push_back (MakeImage ("runtime", 19, kRuntimePlan, std::size (kRuntimePlan)));
  File.Images.push_back (MakeImage ("INIT", 20, kInitPlan, std::size (kInitPlan)));

  // Header.
  Put32 (File.Bytes, 0);
  Put32 (File.Bytes, 0x0A4C5749);   // "IWL\n"
  std::vector<uint8_t>  Name (64, 0);
  // Copies the 30 characters without their terminator; the zero-filled 64-byte field supplies it.
  std::memcpy (Name.data (), kIwl8265FirmwareName, 30);
  File.Bytes.insert (File.Bytes.end (), Name.begin (), Name.end ());
  Put32 (File.Bytes, kIwl8265FirmwareVersion);
  Put32 (File.Bytes, kIwl8265FirmwareBuild);
  Put32 (File.Bytes, 0);
  Put32 (File.Bytes, 0);

  // Each of these records costs 8 bytes plus its data, 12 for a single dword, and is counted in
  // kFixedPart. Adding, removing or resizing one without changing that sum makes the size check
  // below throw.
  PutTlv (File, 6, Dwords ({ 512 }));                   // maximum probe length
  PutTlv (File, 7, {});                                 // flags bit 0 (overwritten by 18)
  PutTlv (File, 18, Dwords ({ kIwl8265FirmwareFlags }));
  for (const auto &Image : File.Images) {
    for (const auto &Section : Image.Sections) {
      // The load offset goes first in the data, so the TLV length is the section size plus 4.
      std::vector<uint8_t>  Data = Dwords ({ Section.Offset });
      Data.insert (Data.end (), Section.Bytes.begin (), Section.Bytes.end ());
      PutTlv (File, Image.TlvType, Data);
    }
  }
  for (uint32_t ImageType = 0; ImageType < 3; ImageType++) {   // default calibration triggers
    PutTlv (File, 22, Dwords ({ ImageType, 0x1F + ImageType, 0x3F00 + ImageType }));
  }
  PutTlv (File, 23, Dwords ({ kIwl8265PhyConfig }));
  PutTlv (File, 27, Dwords ({ 2 }));                    // two processors
  PutTlv (File, 28, Dwords ({ 0x00000001 }));           // a type readers skip
  PutTlv (File, 29, Dwords ({ 0, 0x00000C05 }));        // API flags
  for (uint32_t Index = 0; Index < 3; Index++) {        // capability words
    PutTlv (File, 30, Dwords ({ Index, 0x00000002u << Index }));
  }
  PutTlv (File, 31, Dwords ({ kIwl8265ScanChannels }));
  PutTlv (File, 36, Dwords ({ 0, 0, 0 }));

  if (File.Bytes.size () != kIwl8265FirmwareSize) {
    throw std::logic_error ("firmware file has the wrong size");
  }
  return File;
}

std::string IwlFirmwareManifest (const IwlFirmwareFile &File)
{
  std::string  Out;
  char         Line[160];

  // Version, build and name come from the constants, not from parsing File.Bytes.
  std::snprintf (Line, sizeof (Line), "file %zu bytes, version %u, build %u, name \"%s\", %zu TLVs\n",
                 File.Bytes.size (), kIwl8265FirmwareVersion, kIwl8265FirmwareBuild, kIwl8265FirmwareName,
                 File.TlvTypes.size ());
  Out += Line;
  for (const auto &Image : File.Images) {
    for (size_t Index = 0; Index < Image.Sections.size (); Index++) {
      const auto  &Section = Image.Sections[Index];
      uint64_t    Hash     = 0xCBF29CE484222325ULL;     // FNV-1a
      for (uint8_t Byte : Section.Bytes) {
        Hash = (Hash ^ Byte) * 0x100000001B3ULL;
      }
      std::snprintf (Line, sizeof (Line), "%s section %2zu (TLV %u): offset 0x%08X, %7zu bytes, fnv1a %016llx\n",
                     Image.Name.c_str (), Index, Image.TlvType, Section.Offset, Section.Bytes.size (),
                     static_cast<unsigned long long>(Hash));
      Out += Line;
    }
  }
  return Out;
}

}  // namespace fwemu
