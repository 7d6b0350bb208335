// The builder's volumes are real PI volumes: the reader (and the checks a
// firmware makes) accept them, and the fields land where PI puts them.
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeParser.h>

#include <gtest/gtest.h>

using namespace fw::fv;

namespace {

// kDriver names the driver files, including the one inside the nested volume, kData the free-form
// file and kName the volume itself, so a mix-up between them shows as a GUID mismatch.
const GUID kDriver = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
const GUID kData   = { 0xAAAAAAAA, 0xBBBB, 0xCCCC, { 9, 8, 7, 6, 5, 4, 3, 2 } };
const GUID kName   = { 0x12345678, 0x9ABC, 0xDEF0, { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80 } };

// Adds the header as little-endian 16-bit words, wrapping at 65536. The length comes from the
// header's own field at 0x30, so the block map is covered too. The stored checksum at 0x32 is part
// of the sum, which is why an intact header gives 0.
uint16_t HeaderSum (const Bytes &Volume)
{
  uint16_t Sum = 0;
  for (size_t Index = 0; Index < Get (Volume, 0x30, 2); Index += 2) {
    Sum = static_cast<uint16_t> (Sum + Get (Volume, Index, 2));
  }

  return Sum;
}

TEST (FirmwareVolumeBuilder, HeaderFieldsChecksumAndAlignmentBits)
{
  Bytes Volume = VolumeBuilder ().Alignment (0x1000).BlockSize (0x1000).Size (0x4000)
                   .AddFile (DriverFile (kDriver, u"Driver")).Build ();

  ASSERT_EQ (Volume.size (), 0x4000u);
  EXPECT_EQ (Get (Volume, 0x20, 8), 0x4000u);                 // FvLength
  EXPECT_EQ (Get (Volume, 0x28, 4), 0x4856465Fu);             // "_FVH"
  // Bits 16-20 hold the power of two, not the byte count: 0x1000 is 2^12, so 12.
  EXPECT_EQ ((Get (Volume, 0x2C, 4) >> 16) & 0x1F, 12u);      // 2^12
  // 0x38 fixed bytes plus two 8-byte block map entries, the single run of blocks and the
  // terminator: 0x38 + 0x10 = 0x48.
  EXPECT_EQ (Get (Volume, 0x30, 2), 0x48u);                   // header with block map
  EXPECT_EQ (Get (Volume, 0x38, 4), 4u);                      // blocks
  EXPECT_EQ (Get (Volume, 0x3C, 4), 0x1000u);                 // block length
  EXPECT_EQ (Get (Volume, 0x40, 8), 0u);                      // map terminator
  EXPECT_EQ (HeaderSum (Volume), 0);
  EXPECT_TRUE (SameGuid (*reinterpret_cast<const GUID *> (&Volume[16]), Ffs2Guid ()));

  // First file right after the header: name, type, size, header checksum,
  // fixed file checksum and the erased-polarity state.
  EXPECT_TRUE (SameGuid (*reinterpret_cast<const GUID *> (&Volume[0x48]), kDriver));
  EXPECT_EQ (Volume[0x48 + 18], 0x07);
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < 24; Index++) {
    // The file checksum (byte 17) and the state (byte 23) count as zero in the header checksum;
    // adding their real values would make the sum miss 0.
    Sum = static_cast<uint8_t> (Sum + ((Index == 17 || Index == 23) ? 0 : Volume[0x48 + Index]));
  }

  EXPECT_EQ (Sum, 0);
  // DriverFile leaves Checksummed off, so the file checksum byte holds the fixed 0xAA instead of a
  // sum over the data.
  EXPECT_EQ (Volume[0x48 + 17], 0xAA);
  // With erased bits at 1, state bits are set by clearing them: header construction, header valid
  // and data valid are 0x07, stored inverted as 0xF8.
  EXPECT_EQ (Volume[0x48 + 23], 0xF8);
}

TEST (FirmwareVolumeBuilder, ReaderFindsFilesSectionsAndExtendedHeader)
{
  Bytes Inner  = VolumeBuilder ().AddFile (DriverFile (kDriver, u"Inner")).Build ();
  Bytes Volume = VolumeBuilder ()
                   .ExtendedHeader (kName)
                   .AddFile (FreeformFile (kData, { RawSection ({ 1, 2, 3 }), FvImageSection (Inner), RawSection ({ 4 }) }))
                   .AddFile (FfsFile { kDriver, 0x07, Sections ({ RawSection (Bytes (5, 0x5A)) }), 4096 })
                   .Build ();

  ParsedVolume Parsed;
  std::string  Error;
  ASSERT_TRUE (ParseVolume (Volume.data (), Volume.size (), &Parsed, &Error)) << Error;
  EXPECT_NE (Get (Volume, 0x34, 2), 0u);                      // ExtHeaderOffset
  // The extended header begins with the volume's name GUID, so the offset at 0x34 leads straight
  // to it.
  EXPECT_TRUE (SameGuid (*reinterpret_cast<const GUID *> (&Volume[Get (Volume, 0x34, 2)]), kName));
  ASSERT_EQ (Parsed.Files.size (), 2u);                       // pad files are not listed
  EXPECT_EQ (Parsed.Files[1].DataOffset % 4096, 0u);          // data alignment honoured

  std::vector<ParsedSection> Sections;
  const ParsedFile           &File = Parsed.Files[0];
  ASSERT_TRUE (ParseSections (Volume.data () + File.DataOffset, File.DataSize, &Sections));
  ASSERT_EQ (Sections.size (), 3u);
  EXPECT_EQ (Sections[0].Type, 0x19);
  EXPECT_EQ (Sections[1].Type, 0x17);
  EXPECT_EQ (Sections[1].DataSize, Inner.size ());
  // Sections start on 4-byte boundaries and their headers take 4 or 8 bytes, so the data is
  // aligned as well. The first section ends at 4 + 3 = 7, for example, which puts the second at 8.
  EXPECT_EQ (Sections[2].DataOffset % 4, 0u);

  ParsedVolume Nested;
  // The offsets are relative to different bases: the file's to the volume, the section's to the
  // file data. Both must be added to reach the nested volume.
  ASSERT_TRUE (ParseVolume (Volume.data () + File.DataOffset + Sections[1].DataOffset, Sections[1].DataSize, &Nested, &Error));
  ASSERT_EQ (Nested.Files.size (), 1u);
  EXPECT_TRUE (SameGuid (Nested.Files[0].Name, kDriver));
}

TEST (FirmwareVolumeBuilder, ReaderRefusesDamage)
{
  Bytes Good = VolumeBuilder ().AddFile (DriverFile (kDriver, u"D")).Build ();
  // FixSum recomputes the volume header checksum after the damage, so a changed signature or
  // length is not refused merely for a stale sum. The checksum case leaves it off, since
  // recomputing would undo the damage.
  struct Case { const char *What; size_t Offset; uint64_t Value; size_t Width; bool FixSum; } Cases[] = {
    { "signature",           0x28, 0,          4, true  },
    { "length past buffer",  0x20, 0x100000,   8, true  },
    { "checksum",            0x32, 0x1234,     2, false },
    { "file size zero",      0x48 + 20, 0,     3, true  },
    { "file past volume",    0x48 + 20, 0xFFFFF0, 3, true },
  };
  for (const Case &C : Cases) {
    Bytes Bad = Good;
    Put (Bad, C.Offset, C.Value, C.Width);
    if (C.FixSum) {
      FixVolumeChecksum (Bad);
    }

    ParsedVolume Parsed;
    EXPECT_FALSE (ParseVolume (Bad.data (), Bad.size (), &Parsed, nullptr)) << C.What;
  }

  ParsedVolume Parsed;
  // 0x40 bytes cut the 0x48-byte header just before its block map terminator.
  EXPECT_FALSE (ParseVolume (Good.data (), 0x40, &Parsed, nullptr));
}

TEST (FirmwareVolumeBuilder, LargeSectionsUseTheExtendedHeader)
{
  // 16 MB is one more than the 24-bit size field can hold. That field then carries the marker
  // 0xFFFFFF, and the 32-bit field at offset 4 gives the real size, including the 8-byte header.
  Bytes Big (0x1000000, 0x33);
  Bytes Encoded = RawSection (Big);
  EXPECT_EQ (Get (Encoded, 0, 3), 0xFFFFFFu);
  EXPECT_EQ (Get (Encoded, 4, 4), Big.size () + 8);
  std::vector<ParsedSection> Sections;
  ASSERT_TRUE (ParseSections (Encoded.data (), Encoded.size (), &Sections));
  EXPECT_EQ (Sections[0].DataSize, Big.size ());
}

}  // namespace
