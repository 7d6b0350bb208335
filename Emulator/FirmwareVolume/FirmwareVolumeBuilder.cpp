/** @file
  Builder of PI firmware volumes and FFS files.
**/
#include <EfiCompression.h>
#include <FirmwareVolumeBuilder.h>

#include <cstring>
#include <stdexcept>

namespace fw::fv {

namespace {

// The block map begins right after these 56 bytes, so Build() also uses this value as the offset
// of the block count, with the block size four bytes later.
constexpr size_t   kFvHeaderFixed   = 0x38;   // through Revision
constexpr size_t   kFfsHeader       = 24;
constexpr size_t   kFfsHeader2      = 32;
// EncodeFile() stores these bits inverted when the erase polarity is one, so the byte in the image
// is then 0xF8.
constexpr uint8_t  kStateValid      = 0x07;   // construction, header valid, data valid
constexpr uint32_t kErasePolarity   = 0x00000800;
constexpr uint32_t kAlignmentMask   = 0x001F0000;
constexpr uint8_t  kPadFile         = 0xF0;
constexpr GUID     kUnnamed         = { 0xFFFFFFFF, 0xFFFF, 0xFFFF, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF } };   // pad files carry no name

void PutGuid (Bytes &Where, size_t Offset, const GUID &Guid)
{
  Put (Where, Offset, Guid.Data1, 4);
  Put (Where, Offset + 4, Guid.Data2, 2);
  Put (Where, Offset + 6, Guid.Data3, 2);
  std::memcpy (Where.data () + Offset + 8, Guid.Data4, 8);
}

// Rounds up by adding and masking, which works only when Alignment is a power of two. Align (0x4D,
// 8) is 0x54 with the low three bits cleared, 0x50; a value already aligned comes back unchanged.
size_t Align (size_t Value, size_t Alignment)
{
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// Attribute bits for a data alignment, or -1 when the value is not one of
// the encodable alignments.
int AlignmentBits (uint32_t Alignment)
{
  // The index goes into bits 3 to 5 of the attributes: 4096 is entry 5 and gives 0x28. The values
  // are not consecutive powers of two, so 8 or 32, for example, matches nothing and ends in -1.
  static const uint32_t Table[8]  = { 1, 16, 128, 512, 1024, 4096, 32768, 65536 };
  // These alignments reuse the same three index bits and are told apart by bit 0x02. 1 MB is entry
  // 3, so it gives 0x18 | 0x02 = 0x1A.
  static const uint32_t Table2[8] = { 128u << 10, 256u << 10, 512u << 10, 1u << 20, 2u << 20, 4u << 20, 8u << 20, 16u << 20 };
  for (int Index = 0; Index < 8; Index++) {
    if (Table[Index] == Alignment) {
      return Index << 3;
    }
  }

  for (int Index = 0; Index < 8; Index++) {
    if (Table2[Index] == Alignment) {
      return (Index << 3) | 0x02;
    }
  }

  return -1;
}

}  // namespace

GUID Ffs2Guid ()
{
  return { 0x8c8ce578, 0x8a3d, 0x4f1c, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3 } };
}

GUID Ffs3Guid ()
{
  return { 0x5473c07a, 0x3dcb, 0x4dca, { 0xbd, 0x6f, 0x1e, 0x96, 0x89, 0xe7, 0x34, 0x9a } };
}

// Writes the low Width bytes of Value in little-endian order and drops higher bits: 0x1234 with a
// width of 2 becomes 34 12. The buffer must already be large enough, because at() throws instead
// of growing it.
void Put (Bytes &Where, size_t Offset, uint64_t Value, size_t Width)
{
  for (size_t Index = 0; Index < Width; Index++) {
    Where.at (Offset + Index) = static_cast<uint8_t> (Value >> (8 * Index));
  }
}

// Reads from the last byte down to the first, so the most significant byte is shifted in first: 34
// 12 gives 0x12, then 0x1234.
uint64_t Get (const Bytes &Where, size_t Offset, size_t Width)
{
  uint64_t Value = 0;
  for (size_t Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Where.at (Offset + Index - 1);
  }

  return Value;
}

// The size field counts the header as well as the data. 0xFFFFFF is the marker for the 8-byte
// header, so a total of exactly that value must also take the long form: 0xFFFFFA data bytes still
// fit the short header, 0xFFFFFB do not. ParseSections() relies on the same marker.
Bytes Section (uint8_t Type, const Bytes &Data)
{
  Bytes Out;
  if (Data.size () + 4 < 0xFFFFFF) {
    Out.resize (4);
    Put (Out, 0, Data.size () + 4, 3);
    Out[3] = Type;
  } else {
    Out.resize (8);
    Put (Out, 0, 0xFFFFFF, 3);
    Out[3] = Type;
    Put (Out, 4, Data.size () + 8, 4);
  }

  Out.insert (Out.end (), Data.begin (), Data.end ());
  return Out;
}

Bytes RawSection (const Bytes &Data) { return Section (0x19, Data); }
Bytes FvImageSection (const Bytes &Volume) { return Section (0x17, Volume); }
Bytes Pe32Section (const Bytes &Image) { return Section (0x10, Image); }

Bytes PeiDepexSection (const Bytes &Expression) { return Section (0x1B, Expression); }

// Appends one opcode byte followed by the 16 GUID bytes. The old size is taken before the resize
// because it is where the new instruction starts.
Depex &Depex::Push (const GUID &Ppi)
{
  size_t At = Code_.size ();
  Code_.resize (At + 1 + sizeof (GUID));
  Code_[At] = 0x02;
  PutGuid (Code_, At + 1, Ppi);
  return *this;
}

// The expression is postfix: operands are pushed first, And() and Or() then combine the two latest
// results, and Not() inverts the latest one. Nothing checks the operand count here, so the caller
// must keep that order.
Depex &Depex::And () { Code_.push_back (0x03); return *this; }
Depex &Depex::Or () { Code_.push_back (0x04); return *this; }
Depex &Depex::Not () { Code_.push_back (0x05); return *this; }
Depex &Depex::True () { Code_.push_back (0x06); return *this; }
Depex &Depex::False () { Code_.push_back (0x07); return *this; }

// The end opcode goes onto a copy, so the same Depex can be extended and built again without a
// terminator in the middle.
Bytes Depex::Build () const
{
  Bytes Out = Code_;
  Out.push_back (0x08);
  return Out;
}

// Each GUID after the first is followed at once by an AND, so A, B, C becomes push A, push B, AND,
// push C, AND. An empty list gives a plain TRUE, as there is nothing to wait for.
Depex Depex::AllOf (const std::vector<GUID> &Ppis)
{
  Depex D;
  if (Ppis.empty ()) {
    return D.True ();
  }

  for (size_t Index = 0; Index < Ppis.size (); Index++) {
    D.Push (Ppis[Index]);
    if (Index != 0) {
      D.And ();
    }
  }

  return D;
}

FfsFile PeimFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image, const Bytes &DepexExpression)
{
  std::vector<Bytes> List;
  // An empty expression means that the file gets no dependency section at all, not an empty one.
  if (!DepexExpression.empty ()) {
    List.push_back (PeiDepexSection (DepexExpression));
  }

  List.push_back (Pe32Section (Image));
  List.push_back (UserInterfaceSection (UiName));
  return FfsFile { Name, 0x06, Sections (List) };
}

FfsFile CompressedPeimFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image,
                            const Bytes &DepexExpression)
{
  std::vector<Bytes> List;
  if (!DepexExpression.empty ()) {
    List.push_back (PeiDepexSection (DepexExpression));
  }

  // The dependency section stays outside the compressed one, so it can be read without
  // decompressing the image.
  List.push_back (CompressionSection (Sections ({ Pe32Section (Image), UserInterfaceSection (UiName) })));
  return FfsFile { Name, 0x06, Sections (List) };
}

// The compressed stream is preceded by five bytes: the uncompressed length and the compression
// type. For 0x1000 inner bytes they are 00 10 00 00 01.
Bytes CompressionSection (const Bytes &Inner)
{
  Bytes Data (5);
  Put (Data, 0, Inner.size (), 4);
  Data[4] = 0x01;     // EFI_STANDARD_COMPRESSION
  Bytes Packed = EfiCompress (Inner.data (), Inner.size ());
  Data.insert (Data.end (), Packed.begin (), Packed.end ());
  return Section (0x01, Data);
}

// Stores the name as little-endian UTF-16 with a two-byte terminator: "AB" becomes 41 00 42 00 00
// 00, and an empty name still yields the terminator.
Bytes UserInterfaceSection (const std::u16string &Name)
{
  Bytes Data;
  for (char16_t C : Name) {
    Data.push_back (static_cast<uint8_t> (C));
    Data.push_back (static_cast<uint8_t> (C >> 8));
  }

  Data.push_back (0);
  Data.push_back (0);
  return Section (0x15, Data);
}

Bytes VersionSection (uint16_t Build, const std::u16string &Version)
{
  Bytes Data (2);
  Put (Data, 0, Build, 2);
  for (char16_t C : Version) {
    Data.push_back (static_cast<uint8_t> (C));
    Data.push_back (static_cast<uint8_t> (C >> 8));
  }

  Data.push_back (0);
  Data.push_back (0);
  return Section (0x14, Data);
}

Bytes FreeformSubtypeSection (const GUID &SubType, const Bytes &Data)
{
  Bytes Body (16);
  PutGuid (Body, 0, SubType);
  Body.insert (Body.end (), Data.begin (), Data.end ());
  return Section (0x18, Body);
}

// Padding goes in front of a section rather than behind it, so the last one is not padded.
// Sections of 9 and 6 bytes land at offsets 0 and 12 and give 18 bytes in total.
Bytes Sections (const std::vector<Bytes> &List)
{
  Bytes Out;
  for (const Bytes &One : List) {
    Out.resize (Align (Out.size (), 4), 0);
    Out.insert (Out.end (), One.begin (), One.end ());
  }

  return Out;
}

FfsFile FreeformFile (const GUID &Name, const std::vector<Bytes> &List)
{
  return FfsFile { Name, 0x02, Sections (List) };
}

FfsFile DriverFile (const GUID &Name, const std::u16string &UiName, const Bytes &Image)
{
  return FfsFile { Name, 0x07, Sections ({ Pe32Section (Image), UserInterfaceSection (UiName) }) };
}

// Returns the header and data without trailing padding; Build() places the result on an 8-byte
// boundary. The polarity affects only the state byte.
Bytes EncodeFile (const FfsFile &File, bool ErasePolarity)
{
  int AlignBits = AlignmentBits (File.DataAlignment);
  if (AlignBits < 0) {
    throw std::invalid_argument ("FFS data alignment must be one of the encodable values");
  }

  // The 24-bit size field covers header and data, so 0xFFFFE7 data bytes are the most that fit the
  // short header. Build() repeats this test to work out where the data will land, so the two must
  // change together.
  bool     Large      = File.Large || (File.Data.size () + kFfsHeader > 0xFFFFFF);
  size_t   HeaderSize = Large ? kFfsHeader2 : kFfsHeader;
  uint8_t  Attributes = static_cast<uint8_t> (AlignBits);
  Bytes    Out (HeaderSize, 0);

  if (Large) {
    Attributes |= 0x01;
  }

  if (File.Fixed) {
    Attributes |= 0x04;
  }

  if (File.Checksummed) {
    Attributes |= 0x40;
  }

  PutGuid (Out, 0, File.Name);
  Out[18] = File.Type;
  Out[19] = Attributes;
  if (Large) {
    // The short size field stays zero in a large file; attribute bit 0x01 tells the reader to take
    // the 64-bit size that follows the short header.
    Put (Out, 20, 0, 3);
    Put (Out, 24, HeaderSize + File.Data.size (), 8);
  } else {
    Put (Out, 20, HeaderSize + File.Data.size (), 3);
  }

  // Header checksum: the 8-bit sum of the header is zero with State and the
  // file checksum counted as zero.
  uint8_t Sum = 0;
  // Bytes 16, 17 and 23 are still zero at this point, so the sum must be taken before any of them
  // is filled in.
  for (size_t Index = 0; Index < HeaderSize; Index++) {
    Sum = static_cast<uint8_t> (Sum + Out[Index]);
  }

  // The value brings the sum back to zero modulo 256: a sum of 0x3C gives 0xC4, and a sum of 0
  // gives 0.
  Out[16] = static_cast<uint8_t> (0x100 - Sum);
  if (File.Checksummed) {
    uint8_t DataSum = 0;
    for (uint8_t B : File.Data) {
      DataSum = static_cast<uint8_t> (DataSum + B);
    }

    Out[17] = static_cast<uint8_t> (0x100 - DataSum);
  } else {
    Out[17] = 0xAA;
  }

  Out[23] = ErasePolarity ? static_cast<uint8_t> (~kStateValid) : kStateValid;
  Out.insert (Out.end (), File.Data.begin (), File.Data.end ());
  return Out;
}

// A new builder describes an FFS2 volume with 4 KB blocks and erase polarity one. Clearing the
// alignment field leaves attributes of 0x0000FEFF, and the size of 0 tells Build() to fit the
// volume to its contents.
VolumeBuilder::VolumeBuilder ()
  : FileSystemGuid_ (Ffs2Guid ()),
    Attributes_ (0x0004FEFF & ~kAlignmentMask),   // capabilities, status bits, erase polarity; alignment 1
    BlockSize_ (0x1000),
    Size_ (0),
    HasExtHeader_ (false),
    FvName_ {}
{
  Attributes_ |= kErasePolarity;
}

VolumeBuilder &VolumeBuilder::FileSystem (const GUID &Guid)
{
  FileSystemGuid_ = Guid;
  return *this;
}

// Finds the exponent by doubling and stores it in attribute bits 16 to 20: 0x10000 has exponent 16
// and gives 0x00100000. Zero is rejected too, because the loop stops at once with 1, which does
// not equal it.
VolumeBuilder &VolumeBuilder::Alignment (uint64_t Bytes)
{
  uint32_t Power = 0;
  while ((1ull << Power) < Bytes && Power < 31) {
    Power++;
  }

  if ((1ull << Power) != Bytes) {
    throw std::invalid_argument ("volume alignment must be a power of two up to 2 GB");
  }

  Attributes_ = (Attributes_ & ~kAlignmentMask) | (Power << 16);
  return *this;
}

// Replaces the whole word, including the alignment and erase polarity bits, so Alignment() has to
// be called after this one to take effect.
VolumeBuilder &VolumeBuilder::Attributes (uint32_t Attributes)
{
  Attributes_ = Attributes;
  return *this;
}

// Must be a nonzero power of two: Build() divides by it and passes it to Align() when it chooses
// the volume size.
VolumeBuilder &VolumeBuilder::BlockSize (uint32_t Size)
{
  BlockSize_ = Size;
  return *this;
}

VolumeBuilder &VolumeBuilder::Size (uint64_t Size)
{
  Size_ = Size;
  return *this;
}

// Entries are raw bytes that follow the fixed 20-byte header, and Build() fills in the total size.
// A second call replaces the name and entries of the first.
VolumeBuilder &VolumeBuilder::ExtendedHeader (const GUID &FvName, const Bytes &Entries)
{
  HasExtHeader_ = true;
  FvName_       = FvName;
  ExtEntries_   = Entries;
  return *this;
}

VolumeBuilder &VolumeBuilder::AddFile (const FfsFile &File)
{
  Files_.push_back (File);
  return *this;
}

// Lays out the header, the optional extended header inside a pad file, the files in the order they
// were added, and then free space. The length, block map and checksum come last because they
// depend on the rest.
Bytes VolumeBuilder::Build () const
{
  bool     Erased       = (Attributes_ & kErasePolarity) != 0;
  uint8_t  FreeByte     = Erased ? 0xFF : 0x00;
  // This makes 0x48 bytes. The terminator needs no write of its own, as the buffer starts out
  // zeroed.
  size_t   HeaderLength = kFvHeaderFixed + 16;   // one block-map entry and the terminator
  Bytes    Volume (HeaderLength, 0);

  PutGuid (Volume, 16, FileSystemGuid_);
  Put (Volume, 0x28, 0x4856465F, 4);   // "_FVH"
  Put (Volume, 0x2C, Attributes_, 4);
  Put (Volume, 0x30, HeaderLength, 2);
  Volume[0x37] = 2;

  if (HasExtHeader_) {
    Bytes Ext (20, 0);
    PutGuid (Ext, 0, FvName_);
    Ext.insert (Ext.end (), ExtEntries_.begin (), ExtEntries_.end ());
    Put (Ext, 16, Ext.size (), 4);
    size_t PadAt = Align (Volume.size (), 8);
    Volume.resize (PadAt, FreeByte);
    Bytes Pad = EncodeFile (FfsFile { kUnnamed, kPadFile, Ext }, Erased);
    // The volume header points at the extended header itself, past the pad file's header. The pad
    // file starts at 0x48, so the stored offset is 0x60.
    Put (Volume, 0x34, PadAt + kFfsHeader, 2);
    Volume.insert (Volume.end (), Pad.begin (), Pad.end ());
  }

  for (const FfsFile &File : Files_) {
    size_t HeaderSize = (File.Large || File.Data.size () + kFfsHeader > 0xFFFFFF) ? kFfsHeader2 : kFfsHeader;
    size_t At         = Align (Volume.size (), 8);

    // A pad file in front when the data would not land on its alignment.
    if (File.DataAlignment > 8 && (At + HeaderSize) % File.DataAlignment != 0) {
      // Room for the pad file's own header is added before rounding, so its data length cannot go
      // negative. With At = 0x48, a 24-byte header and an alignment of 4096, 0x78 rounds up to
      // 0x1000 and Target is 0xFE8; the pad carries 0xF88 bytes and the file's data starts at
      // 0x1000.
      size_t Target = Align (At + kFfsHeader + HeaderSize, File.DataAlignment) - HeaderSize;
      Volume.resize (At, FreeByte);
      Bytes Pad = EncodeFile (FfsFile { kUnnamed, kPadFile, Bytes (Target - At - kFfsHeader, FreeByte) }, Erased);
      Volume.insert (Volume.end (), Pad.begin (), Pad.end ());
      At = Target;
    }

    Volume.resize (At, FreeByte);
    Bytes Encoded = EncodeFile (File, Erased);
    Volume.insert (Volume.end (), Encoded.begin (), Encoded.end ());
  }

  uint64_t Length = Size_;
  if (Length == 0) {
    // The extra 24 bytes leave room for one blank file header, which the parser takes as the end
    // of the files. Contents of 0xFF0 bytes therefore need 0x1008 and, with 4 KB blocks, become
    // 0x2000.
    Length = Align (Volume.size () + kFfsHeader, BlockSize_);
  }

  if (Length < Volume.size ()) {
    throw std::invalid_argument ("volume size is smaller than its contents");
  }

  Volume.resize (Length, FreeByte);
  Put (Volume, 0x20, Length, 8);
  Put (Volume, kFvHeaderFixed, (Length + BlockSize_ - 1) / BlockSize_, 4);
  Put (Volume, kFvHeaderFixed + 4, BlockSize_, 4);
  FixVolumeChecksum (Volume);
  return Volume;
}

// Offset lets the volume sit inside a larger buffer. The old checksum is cleared first so that it
// does not count in the new one. A word sum of 0x1234 stores 0xEDCC, which makes the total zero as
// ParseVolume() requires. Call this again after any change to the header.
void FixVolumeChecksum (Bytes &Volume, size_t Offset)
{
  size_t   HeaderLength = Get (Volume, Offset + 0x30, 2);
  uint16_t Sum          = 0;

  Put (Volume, Offset + 0x32, 0, 2);
  for (size_t Index = 0; Index + 1 < HeaderLength; Index += 2) {
    Sum = static_cast<uint16_t> (Sum + Get (Volume, Offset + Index, 2));
  }

  Put (Volume, Offset + 0x32, static_cast<uint16_t> (0x10000 - Sum), 2);
}

}  // namespace fw::fv
