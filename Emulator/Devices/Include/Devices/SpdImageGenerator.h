/** @file
  SPD images for the SPD EEPROM model and the memory-down data, one per
  memory type.  The bytes are synthetic: the memory-type byte (2) and the
  extended-profile headers are where the memory code looks for them, every
  other byte is a pattern that is never 0 (so a test can tell a byte that
  was read from one that was not), not the data of any real module.

    DDR3     type 0x0B, extended-profile header at 0xB0 (valid: byte 0xB3
             AND 0xFE = 0x12);
    DDR4     type 0x0C, extended-profile header at 0x180 (valid: byte
             0x183 = 0x20);
    LPDDR3   type 0x0F;
    memory-down type 0xF1.
**/
#ifndef EMU_DEVICES_SPD_IMAGE_GENERATOR_H_
#define EMU_DEVICES_SPD_IMAGE_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class SpdType : uint8_t {
  Ddr3       = 0x0B,
  Ddr4       = 0x0C,
  Lpddr3     = 0x0F,
  MemoryDown = 0xF1,
};

/// The extended-profile header of a DDR3 or DDR4 image: valid, or invalid
/// with its revision byte below or above the one valid value (DDR3: byte
/// 0xB3 0x11 or 0x21; DDR4: byte 0x183 0x12 or 0x21).
enum class SpdProfileHeader : uint8_t { Valid, BelowValid, AboveValid };

/// The 512-byte image with the given extended-profile header (DDR3 and DDR4;
/// the other types have none).
std::vector<uint8_t> MakeSpdImage (SpdType Type, SpdProfileHeader Header);

/// The same; an invalid header is DDR3's 0x21 and DDR4's 0x12.
std::vector<uint8_t> MakeSpdImage (SpdType Type, bool ValidProfile = true);

/// The pattern byte MakeSpdImage puts at Offset (outside byte 2 and the headers).
uint8_t SpdPatternByte (SpdType Type, unsigned Offset);

/// One extended profile of a module (times in ps, as the datasheet gives them).
struct SpdXmpProfile {
  uint32_t               TckPs = 0, TaaPs = 0, TrcdPs = 0, TrpPs = 0, TrasPs = 0, TrcPs = 0, TrfcPs = 0, TfawPs = 0;
  uint32_t               TrrdPs = 0, TwrPs = 0, TwtrPs = 0, TrtpPs = 0, TcwlPs = 0;
  std::vector<unsigned>  CasLatencies;
  uint32_t               VddMv = 1350;
  unsigned               CommandRate = 1;
};

///
/// A memory module as its datasheet describes it; BuildSpdImage lays it
/// out in the SPD bytes of its type (DDR3 and LPDDR3 0xF1 in the DDR3
/// positions, DDR4 and LPDDR3 0x0F in the DDR4 ones), with the timebases
/// at 125 ps (medium) and 1 ps (fine) and valid CRC-16s.
///
struct SpdPart {
  SpdType                Type = SpdType::Ddr4;
  // Speed bin, in ps.
  uint32_t               TckPs = 833, TaaPs = 13750, TrcdPs = 13750, TrpPs = 13750, TrasPs = 32000, TrcPs = 45750;
  uint32_t               Trfc1Ps = 350000, Trfc2Ps = 260000, Trfc4Ps = 160000, TfawPs = 21000;
  uint32_t               TrrdSPs = 3300, TrrdLPs = 4900, TwrPs = 15000, TwtrPs = 7500, TrtpPs = 7500, TrpabPs = 0;
  std::vector<unsigned>  CasLatencies = { 10, 11, 12, 13, 14, 15, 16, 17, 18 };
  // Organisation.
  // The defaults are a 4 Gb x8 DDR4 device: 32768 rows, 1024 columns, four
  // groups of four banks.  A part that changes one of them keeps the
  // geometry's product equal to its density.
  unsigned               DensityCode = 4;        ///< SPD byte 4 bits 0-3 (4 = 4 Gb)
  unsigned               DeviceWidthBits = 8;
  unsigned               Ranks = 1;
  unsigned               BankCode = 0;           ///< DDR4 layout: 0 four banks, 1 eight
  unsigned               BankGroupCode = 2;      ///< DDR4 layout: bank groups = 1 << code
  unsigned               RowCode = 3;            ///< rows = 1 << (12 + code)
  unsigned               ColumnCode = 1;         ///< columns = 512 << code
  unsigned               ModuleType = 3;         ///< SPD byte 3 bits 0-3 (1 registered, 2 unbuffered, 3 SO-DIMM)
  uint8_t                RawCard = 0;            ///< SPD byte 62 / 130 as stored
  bool                   Ecc = false;
  bool                   Mirror = false;
  uint8_t                Ddr3Thermal = 0;        ///< DDR3 layout byte 31
  uint8_t                ActivateCode = 8;       ///< maximum activate count code (byte 41 / 7)
  uint8_t                Voltage = 0x02;         ///< DDR3 byte 6 (bit 1: 1.35 V) / LPDDR3 0x0F byte 11
  // Identity.
  uint16_t               ModuleMaker = 0x9801, DramMaker = 0x9801;   ///< as stored, low byte first
  uint16_t               Date = 0x1620;           ///< year, week (BCD) as stored high byte first
  uint32_t               Serial = 0x12345678;
  std::string            PartNumber = "EMU-DIMM";
  std::vector<SpdXmpProfile>  Xmp;              ///< up to two
  bool                   Ddr3CrcOver117 = false;  ///< DDR3: CRC over bytes 0-116 (byte 0 bit 7)
};

std::vector<uint8_t> BuildSpdImage (const SpdPart &Part);
/// The CRC-16 of SPD blocks (polynomial 0x1021, initial 0).
uint16_t SpdCrc16 (const uint8_t *Bytes, size_t Length);

/// Modules the memory tests use.
namespace SpdCatalogue {
SpdPart Ddr4_2400_x8 (unsigned Ranks);
SpdPart Ddr4_2133_x16 ();
SpdPart Ddr3l_1600 ();
SpdPart Ddr3l_1867 ();
SpdPart Lpddr3_1866 ();
}  // namespace SpdCatalogue

}  // namespace emu

#endif
