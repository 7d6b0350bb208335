/** @file
  Synthetic SPD images per memory type.
**/
#include <Devices/SpdImageGenerator.h>

namespace emu {

// The result lies between 1 and 255, so a pattern byte can't be mistaken for zeroed memory.
// Because 37 and 255 share no factor, 255 consecutive offsets give 255 different values before the
// pattern repeats.
uint8_t
SpdPatternByte (SpdType Type, unsigned Offset)
{
  return (uint8_t)(1 + (Offset * 37 + (unsigned)Type) % 255);
}

// Fills the image with the pattern, then overwrites the type byte and, for DDR3 and DDR4, the
// profile header. Other types ignore Header. No checksum is computed, so bytes 126 and 127 keep
// their pattern values.
std::vector<uint8_t>
MakeSpdImage (SpdType Type, SpdProfileHeader Header)
{
  std::vector<uint8_t>  Image (512);

  for (unsigned Offset = 0; Offset < Image.size (); Offset++) {
    Image[Offset] = SpdPatternByte (Type, Offset);
  }

  Image[2] = (uint8_t)Type;
  if (Type == SpdType::Ddr3) {
    Image[0xB0] = 0x0C;
    Image[0xB1] = 0x4A;
    Image[0xB3] = Header == SpdProfileHeader::Valid ? 0x13 : (Header == SpdProfileHeader::BelowValid ? 0x11 : 0x21);
  } else if (Type == SpdType::Ddr4) {
    Image[0x180] = 0x0C;
    Image[0x181] = 0x4A;
    Image[0x183] = Header == SpdProfileHeader::Valid ? 0x20 : (Header == SpdProfileHeader::BelowValid ? 0x12 : 0x21);
  }

  return Image;
}

std::vector<uint8_t>
MakeSpdImage (SpdType Type, bool ValidProfile)
{
  if (ValidProfile) {
    return MakeSpdImage (Type, SpdProfileHeader::Valid);
  }

  // The unsuitable header lies on a different side for each type: DDR3 gets revision byte 0x21,
  // above its valid 0x13, and DDR4 gets 0x12, below its valid 0x20.
  return MakeSpdImage (Type, Type == SpdType::Ddr3 ? SpdProfileHeader::AboveValid : SpdProfileHeader::BelowValid);
}

}  // namespace emu

namespace emu {

namespace {

constexpr uint32_t  kMtbPs = 125;

/// Medium-timebase count and signed fine correction (1 ps) of a time.
void PutTime (std::vector<uint8_t> &Spd, unsigned Count, int Fine, uint32_t Ps)
{
  // Rounds up to whole units of 125 ps, so the fine correction is zero or negative and at least
  // -124, which fits a signed byte. For 938 ps the count is 8 (1000 ps) and the correction is -62,
  // stored as 0xC2. One count byte reaches 31875 ps.
  unsigned  Mtb = (Ps + kMtbPs - 1) / kMtbPs;
  Spd[Count] = (uint8_t)Mtb;
  // A negative index means that the time has no fine correction byte.
  if (Fine >= 0) {
    Spd[Fine] = (uint8_t)(int8_t)((int)Ps - (int)(Mtb * kMtbPs));
  }
}

// Stores a time as a 16-bit count, low byte first. 260000 ps is 2080 units, or 0x0820, written as
// 0x20 and then 0x08.
void PutCount (std::vector<uint8_t> &Spd, unsigned Low, uint32_t Ps)
{
  unsigned  Mtb = (Ps + kMtbPs - 1) / kMtbPs;
  Spd[Low]     = (uint8_t)Mtb;
  Spd[Low + 1] = (uint8_t)(Mtb >> 8);
}

/// A 12-bit count: low nibble of High, all of Low.
void PutNibble12 (std::vector<uint8_t> &Spd, unsigned High, unsigned Low, uint32_t Ps, bool UpperNibbleKept = true)
{
  unsigned  Mtb = (Ps + kMtbPs - 1) / kMtbPs;
  // 35000 ps is 280 units, or 0x118: the nibble gets 1 and Low gets 0x18. The upper nibble of High
  // may belong to another field, so it is kept unless the caller says otherwise.
  Spd[High] = (uint8_t)((UpperNibbleKept ? (Spd[High] & 0xF0) : 0) | ((Mtb >> 8) & 0x0F));
  Spd[Low]  = (uint8_t)Mtb;
}

// Fills 29 bytes from Base. The maker and serial go low byte first, but the date goes high byte
// first. The part number is padded with spaces and cut after 20 characters.
void PutIdentity (std::vector<uint8_t> &Spd, unsigned Base, const SpdPart &Part)
{
  // maker (2), location (1), date (2), serial (4), then the part number (20).
  Spd[Base + 0] = (uint8_t)Part.ModuleMaker;
  Spd[Base + 1] = (uint8_t)(Part.ModuleMaker >> 8);
  Spd[Base + 2] = 0x01;
  Spd[Base + 3] = (uint8_t)(Part.Date >> 8);
  Spd[Base + 4] = (uint8_t)Part.Date;
  for (unsigned i = 0; i < 4; i++) {
    Spd[Base + 5 + i] = (uint8_t)(Part.Serial >> (8 * i));
  }
  for (unsigned i = 0; i < 20; i++) {
    Spd[Base + 9 + i] = i < Part.PartNumber.size () ? (uint8_t)Part.PartNumber[i] : ' ';
  }
}

// Gives the power-of-two code of a device width: 4 is 0, 8 is 1, 16 is 2 and 32 is 3. A width in
// between takes the next larger code.
unsigned Code (unsigned Value)
{
  unsigned  C = 0;
  while ((4u << C) < Value) {
    C++;
  }
  return C;
}

}  // namespace

// Bitwise CRC-16 with polynomial 0x1021, starting at 0 and taking the high bit first. An empty
// range gives 0.
uint16_t
SpdCrc16 (const uint8_t *Bytes, size_t Length)
{
  uint16_t  Crc = 0;
  for (size_t i = 0; i < Length; i++) {
    Crc ^= (uint16_t)(Bytes[i] << 8);
    for (int b = 0; b < 8; b++) {
      Crc = (Crc & 0x8000) ? (uint16_t)((Crc << 1) ^ 0x1021) : (uint16_t)(Crc << 1);
    }
  }
  return Crc;
}

// Builds one of two layouts in a zeroed 512-byte image, and fields that are not set stay 0. The
// DDR3 layout returns early, while DDR4 and the remaining types share the second half. Checksums
// come last because they cover bytes filled in before them.
std::vector<uint8_t>
BuildSpdImage (const SpdPart &P)
{
  std::vector<uint8_t>  Spd (512, 0);
  const bool  Ddr3Layout = P.Type == SpdType::Ddr3 || P.Type == SpdType::MemoryDown;
  const unsigned  WidthCode = Code (P.DeviceWidthBits);

  Spd[2] = (uint8_t)P.Type;
  Spd[3] = (uint8_t)P.ModuleType;
  Spd[5] = (uint8_t)((P.RowCode << 3) | P.ColumnCode);
  if (Ddr3Layout) {
    Spd[0]  = (uint8_t)(0x12 | (P.Ddr3CrcOver117 ? 0x80 : 0));    // bit 7: the CRC covers bytes 0-116
    Spd[1]  = 0x13;
    Spd[4]  = (uint8_t)P.DensityCode;
    Spd[6]  = P.Voltage;
    // Ranks are stored minus one, so Ranks must be at least 1. Two ranks of x8 devices give (1 <<
    // 3) | 1, or 9.
    Spd[7]  = (uint8_t)(((P.Ranks - 1) << 3) | WidthCode);
    Spd[8]  = (uint8_t)((P.Ecc ? 0x08 : 0) | 3);
    Spd[9]  = 0x11;                       // fine timebase 1 ps
    Spd[10] = 1;
    Spd[11] = 8;                          // medium timebase 1/8 ns
    PutTime (Spd, 12, 34, P.TckPs);
    unsigned  Mask = 0;
    for (unsigned Cl : P.CasLatencies) {
      // Bit 0 stands for CL 4, so smaller latencies must not be listed. CL 5 to 11 set bits 1 to
      // 7, giving 0xFE in byte 14.
      Mask |= 1u << (Cl - 4);
    }
    Spd[14] = (uint8_t)Mask;
    Spd[15] = (uint8_t)(Mask >> 8);
    PutTime (Spd, 16, 35, P.TaaPs);
    PutTime (Spd, 17, -1, P.TwrPs);
    PutTime (Spd, 18, 36, P.TrcdPs);
    PutTime (Spd, 19, -1, P.TrrdSPs);
    PutTime (Spd, 20, 37, P.TrpPs);
    PutNibble12 (Spd, 21, 22, P.TrasPs);
    // Byte 21 is shared: tRAS has its top bits in the low nibble and tRC in the high one. This
    // must follow PutNibble12, whose low nibble it keeps. A tRC of 48750 ps is 390 units, or
    // 0x186, so 1 goes here and 0x86 into byte 23.
    Spd[21] = (uint8_t)((Spd[21] & 0x0F) | ((((P.TrcPs + kMtbPs - 1) / kMtbPs) >> 8) << 4));
    Spd[23] = (uint8_t)((P.TrcPs + kMtbPs - 1) / kMtbPs);
    PutCount (Spd, 24, P.Trfc1Ps);
    PutTime (Spd, 26, -1, P.TwtrPs);
    PutTime (Spd, 27, -1, P.TrtpPs);
    PutNibble12 (Spd, 28, 29, P.TfawPs, false);
    Spd[31] = P.Ddr3Thermal;
    // Zero means that the part gives no all-bank precharge time, and both bytes stay 0.
    if (P.TrpabPs != 0) {
      PutTime (Spd, 39, 40, P.TrpabPs);
    }
    Spd[41] = P.ActivateCode;
    Spd[62] = P.RawCard;
    Spd[63] = P.Mirror ? 1 : 0;
    PutIdentity (Spd, 117, P);
    Spd[148] = (uint8_t)P.DramMaker;
    Spd[149] = (uint8_t)(P.DramMaker >> 8);
    // MemoryDown parts share the DDR3 layout but get no profiles.
    if (P.Type == SpdType::Ddr3 && !P.Xmp.empty ()) {
      Spd[176] = 0x0C;
      Spd[177] = 0x4A;
      // One enable bit per profile: 1 for a single one, 3 for two. Further profiles are ignored,
      // as the loop below stops at two.
      Spd[178] = (uint8_t)(P.Xmp.size () == 1 ? 1 : 3);
      Spd[179] = 0x13;                    // revision 1.3: fine corrections count
      Spd[184] = 0x11;
      for (unsigned x = 0; x < P.Xmp.size () && x < 2; x++) {
        const SpdXmpProfile  &X = P.Xmp[x];
        // Profiles are 35 bytes apart, so the second starts at byte 220. The timebase pairs at 180
        // and 182 lie outside that spacing and are indexed on their own.
        unsigned  O = 35 * x;
        Spd[180 + 2 * x] = 1;
        Spd[181 + 2 * x] = 8;
        // Whole volts go above bit 4 and the rest counts in steps of 50 mV: 1350 mV gives (1 << 5)
        // | 7, or 0x27.
        Spd[185 + O] = (uint8_t)(((X.VddMv / 1000) << 5) | ((X.VddMv % 1000) / 50));
        PutTime (Spd, 186 + O, 211 + O, X.TckPs);
        PutTime (Spd, 187 + O, 212 + O, X.TaaPs);
        unsigned  M = 0;
        for (unsigned Cl : X.CasLatencies) {
          M |= 1u << (Cl - 4);
        }
        Spd[188 + O] = (uint8_t)M;
        Spd[189 + O] = (uint8_t)(M >> 8);
        PutTime (Spd, 190 + O, -1, X.TcwlPs);
        PutTime (Spd, 191 + O, -1, X.TrpPs);
        PutTime (Spd, 192 + O, -1, X.TrcdPs);
        PutTime (Spd, 193 + O, -1, X.TwrPs);
        PutNibble12 (Spd, 194 + O, 195 + O, X.TrasPs);
        Spd[196 + O] = (uint8_t)((X.TrcPs + kMtbPs - 1) / kMtbPs);
        PutCount (Spd, 197 + O, 7800 * 8 / 1000);          // refresh interval field
        PutCount (Spd, 199 + O, X.TrfcPs);
        PutTime (Spd, 201 + O, -1, X.TrtpPs);
        PutTime (Spd, 202 + O, -1, X.TrrdPs);
        PutNibble12 (Spd, 203 + O, 204 + O, X.TfawPs, false);
        PutTime (Spd, 205 + O, -1, X.TwtrPs);
        Spd[208 + O] = (uint8_t)(X.CommandRate * 8);
      }
    }
    // Stopping at 117 leaves the module maker, date and serial out of the checksum, so modules
    // that differ only there share the same value.
    size_t  Covered = P.Ddr3CrcOver117 ? 117 : 126;
    uint16_t  Crc = SpdCrc16 (Spd.data (), Covered);
    Spd[126] = (uint8_t)Crc;
    Spd[127] = (uint8_t)(Crc >> 8);
    return Spd;
  }

  Spd[0]  = 0x23;
  Spd[1]  = 0x11;
  Spd[4]  = (uint8_t)((P.BankGroupCode << 6) | (P.BankCode << 4) | P.DensityCode);
  Spd[7]  = P.ActivateCode;
  Spd[11] = P.Voltage;
  Spd[12] = (uint8_t)(((P.Ranks - 1) << 3) | WidthCode);
  Spd[13] = (uint8_t)((P.Ecc ? 0x08 : 0) | 3);
  Spd[17] = 0;                             // 125 ps and 1 ps
  PutTime (Spd, 18, 125, P.TckPs);
  uint32_t  Mask = 0;
  for (unsigned Cl : P.CasLatencies) {
    // DDR4 maps CL 7 to bit 0. The other types use an uneven scale: 3 and 6 take bits 0 and 1, 8
    // to 11 take bits 2 to 5, and from 12 on half the latency is the bit. CL 12 and 14 thus give
    // 0xC0, while 4, 5 and 7 set nothing.
    if (P.Type == SpdType::Ddr4) {
      Mask |= 1u << (Cl - 7);
    } else if (Cl > 11) {
      Mask |= 1u << (Cl / 2);
    } else if (Cl >= 8) {
      Mask |= 1u << (Cl - 6);
    } else if (Cl == 6) {
      Mask |= 2;
    } else if (Cl == 3) {
      Mask |= 1;
    }
  }
  for (unsigned i = 0; i < 4; i++) {
    Spd[20 + i] = (uint8_t)(Mask >> (8 * i));
  }
  PutTime (Spd, 24, 123, P.TaaPs);
  if (P.Type == SpdType::Ddr4) {
    PutTime (Spd, 25, 122, P.TrcdPs);
    PutTime (Spd, 26, 121, P.TrpPs);
    PutNibble12 (Spd, 27, 28, P.TrasPs);
    // Same sharing as in the DDR3 layout: the tRC bits join the tRAS nibble already in byte 27, so
    // the order matters.
    Spd[27] = (uint8_t)((Spd[27] & 0x0F) | ((((P.TrcPs + kMtbPs - 1) / kMtbPs) >> 8) << 4));
    Spd[29] = (uint8_t)((P.TrcPs + kMtbPs - 1) / kMtbPs);
    PutCount (Spd, 30, P.Trfc1Ps);
    PutCount (Spd, 32, P.Trfc2Ps);
    PutCount (Spd, 34, P.Trfc4Ps);
    PutNibble12 (Spd, 36, 37, P.TfawPs, false);
    PutTime (Spd, 38, 119, P.TrrdSPs);
    PutTime (Spd, 39, 118, P.TrrdLPs);
  } else {
    PutTime (Spd, 26, 122, P.TrcdPs);
    // Without a separate all-bank precharge time, the per-bank value fills both fields.
    PutTime (Spd, 27, 121, P.TrpabPs != 0 ? P.TrpabPs : P.TrpPs);
    PutTime (Spd, 28, 120, P.TrpPs);
    PutCount (Spd, 29, P.Trfc1Ps);
  }
  Spd[130] = P.RawCard;
  Spd[131] = P.Mirror ? 1 : 0;
  PutIdentity (Spd, 320, P);
  Spd[350] = (uint8_t)P.DramMaker;
  Spd[351] = (uint8_t)(P.DramMaker >> 8);
  if (P.Type == SpdType::Ddr4 && !P.Xmp.empty ()) {
    Spd[384] = 0x0C;
    Spd[385] = 0x4A;
    Spd[386] = (uint8_t)(P.Xmp.size () == 1 ? 1 : 3);
    Spd[387] = 0x20;
    for (unsigned x = 0; x < P.Xmp.size () && x < 2; x++) {
      const SpdXmpProfile  &X = P.Xmp[x];
      // The second profile repeats the first one's fields 47 bytes further on.
      unsigned  O = 47 * x;
      // Bit 7 holds the whole volt and the lower bits count 10 mV steps: 1350 mV gives 0x80 | 35,
      // or 0xA3.
      Spd[393 + O] = (uint8_t)(((X.VddMv / 1000) << 7) | ((X.VddMv % 1000) / 10));
      PutTime (Spd, 396 + O, 431 + O, X.TckPs);
      uint32_t  M = 0;
      for (unsigned Cl : X.CasLatencies) {
        M |= 1u << (Cl - 7);
      }
      for (unsigned i = 0; i < 4; i++) {
        Spd[397 + O + i] = (uint8_t)(M >> (8 * i));
      }
      PutTime (Spd, 401 + O, 430 + O, X.TaaPs);
      PutTime (Spd, 402 + O, 429 + O, X.TrcdPs);
      PutTime (Spd, 403 + O, 428 + O, X.TrpPs);
      PutNibble12 (Spd, 404 + O, 405 + O, X.TrasPs);
      Spd[406 + O] = (uint8_t)((X.TrcPs + kMtbPs - 1) / kMtbPs);
      PutCount (Spd, 407 + O, X.TrfcPs);
      PutNibble12 (Spd, 413 + O, 414 + O, X.TfawPs, false);
      PutTime (Spd, 415 + O, 426 + O, X.TrrdPs);
      PutTime (Spd, 416 + O, 425 + O, X.TrrdPs);
    }
  }
  // Each of the first two 128-byte blocks carries its own checksum over its first 126 bytes. The
  // identity from byte 320 and the profiles from 384 lie outside both.
  uint16_t  Crc = SpdCrc16 (Spd.data (), 126);
  Spd[126] = (uint8_t)Crc;
  Spd[127] = (uint8_t)(Crc >> 8);
  Crc = SpdCrc16 (Spd.data () + 128, 126);
  Spd[254] = (uint8_t)Crc;
  Spd[255] = (uint8_t)(Crc >> 8);
  return Spd;
}

namespace SpdCatalogue {

// Timings, geometry and type come from the defaults of SpdPart, so changing those defaults changes
// this part.
SpdPart Ddr4_2400_x8 (unsigned Ranks)
{
  SpdPart  P;
  P.Ranks      = Ranks;
  P.PartNumber = Ranks == 1 ? "EMU4-2400-4G1R" : "EMU4-2400-8G2R";
  return P;
}

SpdPart Ddr4_2133_x16 ()
{
  SpdPart  P;
  // These times are not multiples of 125 ps and so exercise the fine corrections: 14060 ps becomes
  // 113 units (14125 ps) with a correction of -65.
  P.TckPs = 938;  P.TaaPs = 14060;  P.TrcdPs = 14060;  P.TrpPs = 14060;  P.TrasPs = 33000;  P.TrcPs = 47060;
  P.DeviceWidthBits = 16;  P.BankGroupCode = 1;           // 4 Gb x16: two groups of four banks  P.TfawPs = 30000;  P.TrrdSPs = 5300;  P.TrrdLPs = 6400;
  P.CasLatencies = { 10, 11, 12, 13, 14, 15, 16 };
  P.PartNumber = "EMU4-2133-2G";
  return P;
}

SpdPart Ddr3l_1600 ()
{
  SpdPart  P;
  P.Type = SpdType::Ddr3;  P.TckPs = 1250;  P.TaaPs = 13750;  P.TrcdPs = 13750;  P.TrpPs = 13750;  P.TrasPs = 35000;
  P.TrcPs = 48750;  P.Trfc1Ps = 260000;  P.TfawPs = 30000;  P.TrrdSPs = 6000;  P.TwrPs = 15000;  P.TwtrPs = 7500;  P.TrtpPs = 7500;
  P.CasLatencies = { 5, 6, 7, 8, 9, 10, 11 };
  P.DensityCode = 4;  P.RowCode = 3;  P.ColumnCode = 2;  P.Voltage = 0x02;
  P.ModuleMaker = 0xCE80;  P.DramMaker = 0xCE80;  P.PartNumber = "EMU3L-1600-4G";
  return P;
}

SpdPart Ddr3l_1867 ()
{
  // Starts from the 1600 part, so density, addressing, voltage, maker codes and the timings not
  // listed here follow any change made there.
  SpdPart  P = Ddr3l_1600 ();
  P.TckPs = 1071;  P.TaaPs = 13910;  P.TrcdPs = 13910;  P.TrpPs = 13910;  P.TrasPs = 34000;  P.TrcPs = 47910;
  // CL 12 and 13 set mask bits 8 and 9, so this part also needs the second mask byte: 0xFE, then
  // 0x03.
  P.CasLatencies = { 5, 6, 7, 8, 9, 10, 11, 12, 13 };
  P.Xmp = { SpdXmpProfile{ 1071, 13910, 13910, 13910, 34000, 47910, 260000, 27000, 6000, 15000, 7500, 7500, 9000,
                           { 9, 10, 11, 12, 13 }, 1350, 1 } };
  P.PartNumber = "EMU3L-1867-4G";
  return P;
}

SpdPart Lpddr3_1866 ()
{
  SpdPart  P;
  P.Type = SpdType::Lpddr3;  P.ModuleType = 0x0E;  P.TckPs = 1071;  P.TaaPs = 15000;  P.TrcdPs = 18000;  P.TrpPs = 18000;
  // A nonzero TrpabPs gives the all-bank precharge its own value, 168 units, next to 144 units for
  // the per-bank 18000 ps.
  P.TrpabPs = 21000;  P.Trfc1Ps = 210000;  P.CasLatencies = { 12, 14 };  P.DensityCode = 5;  P.DeviceWidthBits = 32;
  P.Ranks = 2;  P.BankCode = 1;  P.BankGroupCode = 0;  P.RowCode = 3;  P.ColumnCode = 1;   // 8 Gb x32  P.Voltage = 0x01;
  P.ModuleMaker = 0xCE00;  P.DramMaker = 0xCE00;  P.PartNumber = "EMU-LP3-1866";
  return P;
}

}  // namespace SpdCatalogue

}  // namespace emu
