// The firmware file parser: crafted TLV and legacy files, and the
// generated file of the transport module read into the generator's
// manifest values.  The file buffer of a parse goes on every path.
#include <DxeTest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <IntelWifi/IwlFirmwareGenerator.h>
#include <IntelWifi/IwlFirmwareProvider.h>

#include "IntelWifiDxeImpl.h"
#include "StationTestImage.h"

namespace {

// Writes the value in the host's byte order, which is little-endian on the platforms UEFI runs on.
// The buffer grows just enough to hold it and any gap is filled with zeros, so an offset equal to
// the current size appends. A write inside the buffer patches bytes in place and keeps the size.
void Put32 (std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value)
{
  if (Bytes.size () < Offset + 4) {
    Bytes.resize (Offset + 4);
  }
  std::memcpy (Bytes.data () + Offset, &Value, 4);
}

std::vector<uint8_t> Words (std::initializer_list<uint32_t> Values)
{
  std::vector<uint8_t>  Bytes;
  for (uint32_t Value : Values) {
    // The current size is the offset, so every word lands right behind the one before: three
    // values give 12 bytes without padding.
    Put32 (Bytes, Bytes.size (), Value);
  }
  return Bytes;
}

/// A TLV file: the 88-byte header, then TLVs padded to 4 bytes.
struct TlvFile {
  std::vector<uint8_t>  Bytes;

  // Word 0 stays zero, where a file from Legacy holds a nonzero version word. The magic goes to
  // byte 4 and the version to byte 72; the "defaults" case reads that version back. Without any
  // Add this is already a file the parser accepts.
  TlvFile ()
  {
    Bytes.assign (88, 0);
    Put32 (Bytes, 4, 0x0A4C5749);
    Put32 (Bytes, 72, 0x00160000);
  }

  // Appends type, length and value, and returns the object so that calls chain. The length field
  // holds the value's size without padding: 5 bytes of data give a length of 5 but occupy 8 + 5 +
  // 3 = 16 bytes. Pad = false leaves the file ending at the last data byte.
  TlvFile &Add (uint32_t Type, const std::vector<uint8_t> &Data, bool Pad = true)
  {
    Put32 (Bytes, Bytes.size (), Type);
    Put32 (Bytes, Bytes.size (), static_cast<uint32_t>(Data.size ()));
    Bytes.insert (Bytes.end (), Data.begin (), Data.end ());
    // The whole buffer is aligned, not the value alone. That comes to the same thing, as the
    // 88-byte header and the 8 bytes of type and length are multiples of 4.
    while (Pad && ((Bytes.size () % 4) != 0)) {
      Bytes.push_back (0);
    }
    return *this;
  }

  // A section value begins with its load offset and the payload follows, so the TLV length is Size
  // + 4 while the parsed piece reports Size.
  TlvFile &Section (uint32_t Type, uint32_t Offset, size_t Size)
  {
    std::vector<uint8_t>  Data = Words ({ Offset });
    // The resize keeps the four offset bytes and fills only the new ones with 0x5A. With Size 0
    // the value is the offset alone.
    Data.resize (4 + Size, 0x5A);
    return Add (Type, Data);
  }
};

/// A legacy file: version (API in byte 1), the four section sizes, the sections.
std::vector<uint8_t> Legacy (uint32_t Api, std::array<uint32_t, 4> Sizes, size_t Extra = 0)
{
  // The header is 4 bytes longer from API 3 on. The four sizes are its last 16 bytes in both
  // layouts, so they start at byte 8 for API 1 and 2 and at byte 12 for API 3.
  size_t                Header = (Api <= 2) ? 24 : 28;
  std::vector<uint8_t>  Bytes (Header, 0);
  // The API number sits in bits 8 to 15 and the low byte is fixed at 1, so API 1 gives 0x101 and
  // API 3 gives 0x301.
  Put32 (Bytes, 0, (Api << 8) | 0x01);
  for (size_t Index = 0; Index < 4; Index++) {
    Put32 (Bytes, Header - 16 + 4 * Index, Sizes[Index]);
  }
  for (size_t Index = 0; Index < 4; Index++) {
    // Each section has its own fill byte, 0x10 to 0x13 in file order, so a single data byte tells
    // a check which section a piece points at.
    Bytes.insert (Bytes.end (), Sizes[Index], static_cast<uint8_t>(0x10 + Index));
  }
  // The extra bytes are not counted in any of the four sizes, which makes the file longer than its
  // header says.
  Bytes.resize (Bytes.size () + Extra, 0);
  return Bytes;
}

// One parse with all it produced. Pieces holds data pointers, and the tests keep the file's vector
// alive for as long as they read through them.
struct Parsed {
  INT32                Result;
  IWL_FW_IMAGE_RECORD  Fw;
  IWL_FW_PIECES        Pieces;
};

Parsed Parse (const std::vector<uint8_t> &File)
{
  // Both records start zeroed, so a field the parser leaves alone reads as 0. Checks such as the
  // dual-CPU mark of image 3 or capability word 0 depend on that.
  Parsed  P {};
  P.Result = IwlParseFirmwareFile (File.data (), File.size (), &P.Fw, &P.Pieces);
  return P;
}

// Runs a table of files through Parse. Result is 0 or -22 (the negative EINVAL), and most refusals
// sit beside an accepted file that differs in one point, such as 16 against 17 sections or 81,920
// against 81,921 bytes.
TEST (IwlFirmwareParseTest, CraftedFiles)
{
  struct Case {
    std::string                            What;
    std::vector<uint8_t>                   File;
    INT32                                  Result;
    // May be null where the result says enough. It runs only after a successful parse.
    std::function<void (const Parsed &)>   Check;
  };
  std::vector<uint8_t>  Trailing = TlvFile ().Add (6, Words ({ 300 })).Bytes;
  // The TLV ends on a 4-byte boundary at byte 100, so these three bytes are no padding; they are
  // too few for another type and length.
  Trailing.insert (Trailing.end (), 3, 0);
  std::vector<uint8_t>  Overlong = TlvFile ().Add (6, Words ({ 300 })).Bytes;
  // Byte 92 is the length field of the first TLV, behind its type at byte 88. It now claims 12
  // bytes where the file has 4 left.
  Put32 (Overlong, 92, 12);
  // Type 19 fills image 0 and type 20 image 1, so the two files try the section limit on different
  // images. The offsets step by 0x1000, which makes the last of sixteen 0xF000.
  TlvFile               Seventeen;
  for (int Index = 0; Index < 17; Index++) {
    Seventeen.Section (19, 0x1000u * Index, 8);
  }
  TlvFile               Sixteen;
  for (int Index = 0; Index < 16; Index++) {
    Sixteen.Section (20, 0x1000u * Index, 8);
  }

  // Each entry names its case, the file, the expected result and an optional check. In the
  // wrapping legacy case the first size is 0xFFFFFFF8: added to 4 + 8 + 4 in 32 bits it gives 8,
  // so a sum kept in 32 bits would look small enough to fit the file.
  const std::vector<Case>  Cases = {
    { "ends exactly after a TLV's padding", TlvFile ().Add (6, Words ({ 300 })).Add (28, { 1, 2, 3, 4, 5 }).Bytes, 0,
      [] (const Parsed &P) { EXPECT_EQ (P.Fw.Capabilities.MaxProbeLength, 300u); } },
    { "ends inside a TLV's padding", TlvFile ().Add (28, { 1, 2, 3, 4, 5 }, false).Bytes, 0, nullptr },
    { "3 trailing bytes", Trailing, -22, nullptr },
    { "a TLV longer than the file", Overlong, -22, nullptr },
    { "shorter than the header", std::vector<uint8_t> (87, 0), -22, nullptr },
    { "3 bytes", std::vector<uint8_t> (3, 0), -22, nullptr },
    { "wrong magic", [] { auto F = TlvFile ().Bytes; F[4] = 'X'; return F; } (), -22, nullptr },
    { "type 7 then 18: 18's flags only", TlvFile ().Add (7, {}).Add (18, Words ({ 0x1010 })).Bytes, 0,
      [] (const Parsed &P) { EXPECT_EQ (P.Fw.Capabilities.Flags, 0x1010u); } },
    { "type 18 of 6 bytes", TlvFile ().Add (18, { 1, 2, 3, 4, 5, 6 }).Bytes, -22, nullptr },
    { "type 7 with a value", TlvFile ().Add (7, Words ({ 1 })).Bytes, -22, nullptr },
    { "type 29 index 1", TlvFile ().Add (29, Words ({ 1, 0xFF })).Bytes, -22, nullptr },
    { "type 29 index 0", TlvFile ().Add (29, Words ({ 0, 0x81 })).Add (29, Words ({ 0, 0x02 })).Bytes, 0,
      [] (const Parsed &P) { EXPECT_EQ (P.Fw.Capabilities.ApiFlags, 0x83u); } },
    { "type 30 index 2", TlvFile ().Add (30, Words ({ 2, 0x40000001 })).Bytes, 0,
      [] (const Parsed &P) {
        // The value is an index word and a bit word. Index 2 must fill word 2 alone, so word 0 is
        // checked to be still zero.
        EXPECT_EQ (P.Fw.Capabilities.Capabilities[2], 0x40000001u);
        EXPECT_EQ (P.Fw.Capabilities.Capabilities[0], 0u);
      } },
    { "type 30 index 3", TlvFile ().Add (30, Words ({ 3, 1 })).Bytes, -22, nullptr },
    { "type 28 skipped", TlvFile ().Add (28, Words ({ 0xFFFFFFFF, 7 })).Bytes, 0, nullptr },
    { "type 22 for image type 4", TlvFile ().Add (22, Words ({ 4, 1, 2 })).Bytes, -22, nullptr },
    { "type 22 for image type 1", TlvFile ().Add (22, Words ({ 1, 0x77, 0x88 })).Bytes, 0,
      [] (const Parsed &P) {
        EXPECT_EQ (P.Fw.DefaultCalibration[1].FlowTrigger, 0x77u);
        EXPECT_EQ (P.Fw.DefaultCalibration[1].EventTrigger, 0x88u);
      } },
    { "type 23 antennas", TlvFile ().Add (23, Words ({ 0x00520000 })).Bytes, 0,
      [] (const Parsed &P) {
        // The transmit mask is in bits 16 to 19 and the receive mask in bits 20 to 23. 0x00520000
        // shifted down by 16 is 0x52, which gives 2 and 5; unequal values show a swap of the two.
        EXPECT_EQ (P.Fw.ValidTxAntennas, 2);
        EXPECT_EQ (P.Fw.ValidRxAntennas, 5);
      } },
    { "type 27 value 2", TlvFile ().Add (27, Words ({ 2 })).Bytes, 0,
      [] (const Parsed &P) {
        EXPECT_EQ (P.Fw.Images[0].IsDualCpus, 1);
        EXPECT_EQ (P.Fw.Images[2].IsDualCpus, 1);
        EXPECT_EQ (P.Fw.Images[3].IsDualCpus, 0);
      } },
    { "type 27 value 3", TlvFile ().Add (27, Words ({ 3 })).Bytes, -22, nullptr },
    { "type 15 of 254 becomes 19", TlvFile ().Add (15, Words ({ 254 })).Bytes, 0,
      [] (const Parsed &P) { EXPECT_EQ (P.Fw.Capabilities.StandardPhyCalibrationSize, 19u); } },
    { "defaults", TlvFile ().Bytes, 0,
      [] (const Parsed &P) {
        // Without the TLVs that carry them, the probe length and calibration size come from the
        // parser, not from the zeroed record.
        EXPECT_EQ (P.Fw.Capabilities.MaxProbeLength, 200u);
        EXPECT_EQ (P.Fw.Capabilities.StandardPhyCalibrationSize, 18u);
        EXPECT_EQ (P.Fw.Version, 0x00160000u);
      } },
    { "a section TLV of 3 bytes", TlvFile ().Add (19, { 1, 2, 3 }).Bytes, -22, nullptr },
    { "a section TLV of 4 bytes (empty section)", TlvFile ().Add (19, Words ({ 0x400000 })).Bytes, 0,
      [] (const Parsed &P) { EXPECT_EQ (P.Pieces.SectionCount[0], 1u); } },
    { "17 sections for one image", Seventeen.Bytes, -22, nullptr },
    { "16 sections for one image", Sixteen.Bytes, 0,
      [] (const Parsed &P) {
        EXPECT_EQ (P.Pieces.SectionCount[1], 16u);
        // The sixteenth section is in slot 15 with offset 15 * 0x1000. Its size of 8 leaves out
        // the four offset bytes that the TLV length counts.
        EXPECT_EQ (P.Pieces.Sections[1][15].Offset, 0xF000u);
        EXPECT_EQ (P.Pieces.Sections[1][15].Size, 8u);
        EXPECT_EQ (P.Fw.SectionTlv, 1);
      } },
    { "secure sections (type 25)", TlvFile ().Section (25, 0x1000, 16).Bytes, 0,
      [] (const Parsed &P) {
        // Type 25 fills image 1 as type 20 does, and marks the image secure as well.
        EXPECT_EQ (P.Fw.Images[1].IsSecure, 1);
        EXPECT_EQ (P.Pieces.Sections[1][0].Offset, 0x1000u);
      } },
    { "runtime data of 81,921 bytes from type 2", TlvFile ().Add (1, std::vector<uint8_t> (64, 1)).Add (2, std::vector<uint8_t> (81921, 2)).Bytes, -22, nullptr },
    { "runtime data of 81,920 bytes from type 2", TlvFile ().Add (1, std::vector<uint8_t> (64, 1)).Add (2, std::vector<uint8_t> (81920, 2)).Bytes, 0,
      [] (const Parsed &P) {
        // Data is in slot 0 and instructions in slot 1, although the instructions (type 1) come
        // first in the file. Types 1 and 2 carry no load offset, so the parser supplies 0x800000
        // for the data.
        EXPECT_EQ (P.Pieces.Sections[0][0].Size, 81920u);
        EXPECT_EQ (P.Pieces.Sections[0][0].Offset, 0x800000u);
        EXPECT_EQ (P.Pieces.Sections[0][1].Size, 64u);
      } },
    { "legacy API 3 one byte long", Legacy (3, { 8, 4, 8, 4 }, 1), -22, nullptr },
    { "legacy API 3", Legacy (3, { 8, 4, 12, 4 }), 0,
      [] (const Parsed &P) {
        // The third size belongs to the INIT image's instructions, which go to slot 1 of image 1.
        // The size of 12 and the fill byte 0x12 each single out that section.
        EXPECT_EQ (P.Pieces.Sections[1][1].Size, 12u);
        EXPECT_EQ (P.Pieces.Sections[1][1].Data[0], 0x12);
      } },
    { "legacy API 1: runtime instructions at byte 24", Legacy (1, { 8, 4, 8, 4 }), 0,
      [] (const Parsed &P) {
        EXPECT_EQ (P.Fw.Version, 0x101u);
        // The size shows which header layout was used: the first size of API 1 is at byte 8 and
        // reads 8, while the API 3 layout would start at byte 12 and read 4.
        EXPECT_EQ (P.Pieces.Sections[0][1].Size, 8u);
        EXPECT_EQ (P.Pieces.Sections[0][1].Data[0], 0x10);
        EXPECT_EQ (P.Pieces.Sections[0][0].Offset, 0x800000u);
      } },
    { "legacy with four empty sections", Legacy (3, { 0, 0, 0, 0 }), 0, nullptr },
    { "legacy with sizes that wrap", [] { auto F = Legacy (1, { 8, 4, 8, 4 }); Put32 (F, 8, 0xFFFFFFF8); return F; } (), -22, nullptr },
  };
  for (const auto &C : Cases) {
    Parsed  P = Parse (C.File);
    EXPECT_EQ (P.Result, C.Result) << C.What;
    // A check would look at half-filled records after a failed parse, so it is skipped and the
    // result line above reports the failure.
    if ((P.Result == 0) && C.Check) {
      C.Check (P);
    }
  }
  // The nonzero version word makes this a legacy file of API 3, so its 20 bytes are measured
  // against that header and not against the 88 bytes of a TLV file.
  std::vector<uint8_t>  Short (20, 0);
  Put32 (Short, 0, 0x0301);
  EXPECT_EQ (Parse (Short).Result, -22) << "legacy file shorter than its 28-byte header";
}

// Compares the parse of a complete generated file with the values its generator was given, first
// the scalar fields and then every section byte by byte.
TEST (IwlFirmwareParseTest, TheGeneratedFileGivesTheManifestValues)
{
  fwemu::IwlFirmwareFile  File = fwemu::BuildIwl8265Firmware ();
  Parsed                  P    = Parse (File.Bytes);
  // The comparisons below mean nothing after a failed parse, so the test stops here.
  ASSERT_EQ (P.Result, 0);
  EXPECT_EQ (P.Fw.Version, fwemu::kIwl8265FirmwareVersion);
  EXPECT_EQ (P.Fw.Capabilities.Flags, fwemu::kIwl8265FirmwareFlags);
  EXPECT_EQ (P.Fw.Capabilities.MaxProbeLength, 512u);
  EXPECT_EQ (P.Fw.Capabilities.ScanChannels, fwemu::kIwl8265ScanChannels);
  EXPECT_EQ (P.Fw.Capabilities.ApiFlags, 0xC05u);
  for (uint32_t Index = 0; Index < 3; Index++) {
    // The words are 2, 4 and 8, and the calibration triggers count up too, so a value stored under
    // the wrong index shows.
    EXPECT_EQ (P.Fw.Capabilities.Capabilities[Index], 2u << Index);
    EXPECT_EQ (P.Fw.DefaultCalibration[Index].FlowTrigger, 0x1Fu + Index);
    EXPECT_EQ (P.Fw.DefaultCalibration[Index].EventTrigger, 0x3F00u + Index);
  }
  EXPECT_EQ (P.Fw.PhyConfig, fwemu::kIwl8265PhyConfig);
  EXPECT_EQ (P.Fw.ValidTxAntennas, 3);
  EXPECT_EQ (P.Fw.ValidRxAntennas, 3);
  EXPECT_EQ (P.Fw.Images[0].IsDualCpus, 1);
  EXPECT_EQ (P.Fw.Images[1].IsDualCpus, 1);
  EXPECT_EQ (P.Fw.SectionTlv, 1);
  // The loop below runs over the generator's sections and indexes the parsed ones with the same
  // number, so a wrong count has to stop the test first.
  ASSERT_EQ (P.Pieces.SectionCount[0], 12u);
  ASSERT_EQ (P.Pieces.SectionCount[1], 13u);
  for (uint32_t Image = 0; Image < 2; Image++) {
    const auto  &Model = File.Images[Image];       // runtime, INIT
    for (size_t Index = 0; Index < Model.Sections.size (); Index++) {
      const IWL_FW_PIECE  &Piece = P.Pieces.Sections[Image][Index];
      EXPECT_EQ (Piece.Offset, Model.Sections[Index].Offset) << Model.Name << " " << Index;
      // A vector built from the piece's pointer and size compares length and content at once.
      EXPECT_EQ (std::vector<uint8_t> (Piece.Data, Piece.Data + Piece.Size), Model.Sections[Index].Bytes) << Model.Name << " " << Index;
    }
  }
}

class IwlFirmwareFetchTest : public fw::DxeTest {};

// Counts pool blocks around the fetch and the parse. Whether the file is refused early, refused
// for its size or accepted, the count must be back at its start once the firmware descriptor is
// freed.
TEST_F (IwlFirmwareFetchTest, TheFileBufferGoesOnEveryPath)
{
  wifitest::ResetStationGlobals (BS (), ST (), RT ());
  // The zeroed descriptor lets a non-null section pointer mean that this parse put it there.
  std::memset (&gIwlFw, 0, sizeof (gIwlFw));
  gIwlNic = nullptr;
  IWL_BASE_PARAMS        Base   = {};
  IWL_HT_PARAMS          Ht     = {};
  IWL_DEVICE_CONFIG      Config = {};
  IWL_TRANS_LINK_RECORD  Link   = {};
  IWL_TRANS_RECORD       Trans  = {};
  // The configuration starts with the device id and two empty parameter records. The family,
  // highest API and NVM section checked below are filled in during the call.
  Config.PciDeviceId = 0x24FD;
  Config.BaseParams  = &Base;
  Config.HtParams    = &Ht;
  Trans.Link         = &Link;
  gIwlConfig         = &Config;

  // The first size of the oversized file, 0x40001, is one byte above 256 KiB; its layout is
  // otherwise regular, so the size decides.
  struct {
    const char            *What;
    std::vector<uint8_t>  File;
    bool                  Sections;
  } const  Files[] = {
    { "malformed TLV file", TlvFile ().Add (19, { 1, 2, 3 }).Bytes, false },
    { "oversized legacy file", Legacy (1, { 0x40001, 4, 8, 4 }), false },
    { "good legacy file", Legacy (1, { 8, 4, 8, 4 }), true },
  };
  for (const auto &F : Files) {
    fwemu::IwlFirmwareProvider  Provider ("8265", F.File);
    ASSERT_EQ (Provider.Install (BS ()), EFI_SUCCESS);
    // The baseline is taken after the provider is installed, so what the provider itself allocates
    // is in both counts.
    size_t  Pool = fw::Dxe ().PoolBlocksInUse ();
    iwl_ucode_firmware_parsing (&Trans);
    // The provider is new in each turn, so 1 means a single read of the image for this file.
    EXPECT_EQ (Provider.ImageReads, 1u) << F.What;
    EXPECT_EQ (Config.DeviceFamily, 16u) << "the device table filled the configuration";
    EXPECT_EQ (Config.MaxApi, 21u);
    EXPECT_EQ (Config.NvmHwSection, 10);
    EXPECT_EQ (gIwlFw.Images[0].Sections[0].Data != nullptr, F.Sections) << F.What;
    EXPECT_EQ (Trans.OpMode, nullptr) << "no adapter: the operation mode does not start";
    // Called after refused files too: it releases the sections of the good file and must cope with
    // a descriptor that got none.
    iwl_free_fw_desc (&gIwlFw);
    EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Pool) << F.What;
  }
  // The global points at a local of this test and must not outlive it.
  gIwlConfig = nullptr;
}

}  // namespace
