/** @file
  Fixed platform blocks: port 0x80, CMOS and RTC, the 0xCF8/0xCFC
  configuration mechanism, 0xCF9 resets, the ACPI PM timer and the HPET.
**/
#include <Machine/Machine.h>

#include <VirtualClock.h>

namespace emu {

namespace {

// Answers the fixed I/O ports and HPET registers from state held in Machine. LegacyIoRead and
// LegacyIoWrite match a port and tell the caller whether it was claimed; the CMOS data ports lead
// on to RtcRead and RtcWrite, and the 0xCFC window to PciRead and PciWrite. No clock here ticks:
// the RTC, HPET and PM timer are each worked out from NowNs on access, using a stored offset, a
// start time or plain scaling. Software selects a CMOS index or configuration address first, and
// the data access then uses the latched value.
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kPmTimerHz   = 3579545;
constexpr uint64_t kHpetHz      = 24000000;   // the PCH's HPET runs at 24 MHz
constexpr uint64_t kHpetPeriodFs = 41666667;   // 1e15 / 24 MHz
constexpr uint64_t kUipWindowNs = 244000;     // update in progress before each second ends

// Whole seconds and the remainder are scaled apart because Ns * Hz would overflow 64 bits after
// about 13 minutes at 24 MHz. 1.5 s at 24 MHz gives 24,000,000 + 12,000,000; fractions of a tick
// are dropped.
uint64_t Scale (uint64_t Ns, uint64_t Hz)
{
  return (Ns / kNsPerSecond) * Hz + ((Ns % kNsPerSecond) * Hz) / kNsPerSecond;
}

// Holds two decimal digits, so Value must stay below 100: 59 becomes 0x59.
uint8_t ToBcd (unsigned Value)
{
  return (uint8_t)(((Value / 10) << 4) | (Value % 10));
}

unsigned FromBcd (uint8_t Value)
{
  return (Value >> 4) * 10 + (Value & 0xF);
}

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil (int64_t Y, unsigned M, unsigned D)
{
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  Y -= M <= 2;
  // Rounds down for negative years too, so the year within the 400-year era stays 0 to 399.
  const int64_t   Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned  Yoe = (unsigned)(Y - Era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 306 for January. 1970-01-01 gives era 4, day 135080 of it, and so 0 in the end.
  const unsigned  Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned  Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + (int64_t)Doe - 719468;
}

void CivilFromDays (int64_t Z, int &Y, unsigned &M, unsigned &D)
{
  Z += 719468;
  const int64_t   Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned  Doe = (unsigned)(Z - Era * 146097);
  // The corrections take out the leap days before dividing by 365; without them the last days of
  // an era would count as year 400.
  const unsigned  Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned  Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned  Mp  = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y = (int)(Yoe + Era * 400 + (M <= 2));
}

}  // namespace

// ---------------------------------------------------------------------------
// RTC.
// ---------------------------------------------------------------------------

void Machine::SetRtcTime (int Year, int Month, int Day, int Hour, int Minute, int Second)
{
  int64_t  Seconds = DaysFromCivil (Year, (unsigned)Month, (unsigned)Day) * 86400 + Hour * 3600 + Minute * 60 + Second;

  // Only the distance to the machine clock is stored, so the time runs on by itself. The phase
  // within the second still follows NowNs.
  mRtcEpochOffsetS = Seconds - (int64_t)(NowNs () / kNsPerSecond);
}

uint8_t Machine::RtcRead (unsigned Reg)
{
  uint8_t  RegB = mCmos[0x0B];

  TimeSourceRead ();
  if (Reg == 0x0A) {
    uint64_t  Phase = NowNs () % kNsPerSecond;
    // The flag shows from 999,756,000 ns into each second unless register B bit 7 freezes updates;
    // RtcUpdateStuck forces it on in either case.
    uint8_t   Uip   = ((RegB & 0x80) == 0 && Phase >= kNsPerSecond - kUipWindowNs) || RtcUpdateStuck ? 0x80 : 0x00;
    return (uint8_t)((mCmos[0x0A] & 0x7F) | Uip);
  }
  if (Reg == 0x0C) {
    uint8_t  Flags = mCmos[0x0C];
    mCmos[0x0C]    = 0;   // reading register C clears the flags
    return Flags;
  }
  if (Reg == 0x0D) {
    return 0x80;          // valid RAM and time
  }
  // Alarm registers are plain storage. While bit 7 of register B is set, the time registers also
  // come from storage, where RtcWrite latched them.
  if (Reg > 9 || Reg == 1 || Reg == 3 || Reg == 5 || (RegB & 0x80) != 0) {
    return mCmos[Reg];
  }
  int64_t   Now  = mRtcEpochOffsetS + (int64_t)(NowNs () / kNsPerSecond);
  int64_t   Days = Now / 86400;
  int64_t   Secs = Now % 86400;
  int       Y;
  unsigned  M, D;
  unsigned  Value = 0;
  CivilFromDays (Days, Y, M, D);
  switch (Reg) {
    case 0: Value = (unsigned)(Secs % 60); break;
    case 2: Value = (unsigned)((Secs / 60) % 60); break;
    case 4: {
      unsigned  Hour = (unsigned)(Secs / 3600);
      if ((RegB & 0x02) == 0) {
        bool  Pm = Hour >= 12;
        // Hours 0 and 12 both show as 12. The PM bit is added after the BCD conversion, so 13:00
        // reads 0x81 in BCD.
        Hour = Hour % 12 == 0 ? 12 : Hour % 12;
        return (uint8_t)(((RegB & 0x04) ? Hour : ToBcd (Hour)) | (Pm ? 0x80 : 0));
      }
      Value = Hour;
      break;
    }
    // Sunday is 1, so day 0 gives 4 + 1 = 5.
    case 6: Value = (unsigned)(((Days % 7) + 4) % 7 + 1); break;   // 1970-01-01 was a Thursday
    case 7: Value = D; break;
    case 8: Value = M; break;
    case 9: Value = (unsigned)(Y % 100); break;
  }
  return (RegB & 0x04) ? (uint8_t)Value : ToBcd (Value);
}

void Machine::RtcWrite (unsigned Reg, uint8_t Value)
{
  if (Reg == 0x0A) {
    // Bit 7 is not stored, as RtcRead computes it.
    mCmos[0x0A] = Value & 0x7F;
    if ((Value & 0x70) == 0x20) {
      RtcUpdateStuck = false;       // the divider chain runs again
    }
    return;
  }
  if (Reg == 0x0B) {
    bool  WasSet = (mCmos[0x0B] & 0x80) != 0;
    if (!WasSet && (Value & 0x80) != 0) {
      //
      // Freezing the time registers: latch the current time so software
      // can change single fields.
      //
      for (unsigned R : { 0u, 2u, 4u, 6u, 7u, 8u, 9u }) {
        // Must run before register B is stored: RtcRead still sees bit 7 clear and returns the
        // running time, in the old data format.
        mCmos[R] = RtcRead (R);
      }
    }
    mCmos[0x0B] = Value;
    if (WasSet && (Value & 0x80) == 0) {
      // Fields are decoded in the format of the value now being written, so software that changes
      // the format while frozen must also rewrite the fields.
      auto  Get = [&] (unsigned R) { return (Value & 0x04) ? (unsigned)mCmos[R] : FromBcd (mCmos[R]); };
      unsigned  Hour = (Value & 0x04) ? (mCmos[4] & 0x7F) : FromBcd (mCmos[4] & 0x7F);
      if ((Value & 0x02) == 0) {
        // Undoes the 12-hour form: 12 AM becomes 0, 12 PM stays 12 and 0x81 becomes 13.
        Hour = (Hour % 12) + ((mCmos[4] & 0x80) ? 12 : 0);
      }
      // The two-digit year is taken as 20xx. The weekday register is not used; reads derive it
      // from the date.
      SetRtcTime (2000 + (int)Get (9), (int)Get (8), (int)Get (7), (int)Hour, (int)Get (2), (int)Get (0));
    }
    return;
  }
  if (Reg == 0x0C || Reg == 0x0D) {
    return;   // read-only
  }
  mCmos[Reg] = Value;
}

// ---------------------------------------------------------------------------
// HPET.
// ---------------------------------------------------------------------------

void Machine::SetHpetBase (uint64_t Base)
{
  mHpetBase = Base;
}

uint64_t Machine::HpetRead (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;
  uint64_t  Aligned = Offset & ~7ULL;
  // Registers are built as 64 bits and shifted down, so a 4-byte read at 0xF4 returns the
  // counter's upper half.
  unsigned  Shift = (unsigned)(Offset & 7) * 8;

  switch (Aligned) {
    case 0x00:   // capabilities: period, 64-bit counter, 3 timers, vendor 8086
      // The timer field holds the number of the last timer, hence 2 for three timers.
      Value = (kHpetPeriodFs << 32) | (0x8086ULL << 16) | (1ULL << 13) | (2ULL << 8) | 0x01;
      break;
    case 0x10:
      Value = mHpetConfig;
      break;
    case 0xF0:
      TimeSourceRead ();
      Value = mHpetCounterBase;
      if (mHpetConfig & 1) {
        // The base holds the count up to the last enable; the time since then is added on each
        // read without changing it.
        Value += Scale (NowNs () - mHpetEnabledAtNs, kHpetHz);
      }
      break;
    default:
      Value = 0;
      break;
  }
  Value >>= Shift;
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  return Width >= 8 ? Value : (Value & ((1ULL << (Width * 8)) - 1));
}

void Machine::HpetWrite (uint64_t Offset, unsigned Width, uint64_t Value)
{
  uint64_t  Aligned = Offset & ~7ULL;
  unsigned  Shift   = (unsigned)(Offset & 7) * 8;
  uint64_t  Mask    = (Width >= 8 ? ~0ULL : ((1ULL << (Width * 8)) - 1)) << Shift;

  if (Aligned == 0x10) {
    uint64_t  Old = mHpetConfig;
    // Bytes outside the access keep their value, and only bits 0 and 1 can be set.
    mHpetConfig = (mHpetConfig & ~Mask) | ((Value << Shift) & Mask & 0x3);
    // Only a change of the enable bit matters; rewriting it while running must not restart the
    // interval. Stopping folds the elapsed ticks into the base, 48,000,000 after 2 s, so the count
    // resumes from there.
    if (!(Old & 1) && (mHpetConfig & 1)) {
      mHpetEnabledAtNs = NowNs ();
    } else if ((Old & 1) && !(mHpetConfig & 1)) {
      mHpetCounterBase += Scale (NowNs () - mHpetEnabledAtNs, kHpetHz);
    }
  } else if (Aligned == 0xF0 && !(mHpetConfig & 1)) {
    mHpetCounterBase = (mHpetCounterBase & ~Mask) | ((Value << Shift) & Mask);
  }
}

// ---------------------------------------------------------------------------
// Legacy ports.
// ---------------------------------------------------------------------------

uint64_t Machine::LegacyIoRead (uint32_t Port, unsigned Width, bool &Claimed)
{
  Claimed = true;
  if (Port == 0x75 || Port == 0x77) {
    Port -= 4;                      // the alias data ports of the two CMOS banks
  } else if (Port == 0x74 || Port == 0x76) {
    return 0xFF;                    // the alias index ports are write-only
  }
  if (Port == 0x80) {
    return mLastPostCode;
  }
  if (Port == 0x70) {
    //
    // The index register reads back only in the RTC's alternate-access
    // mode (sideband port 0xC4, offset 0x31FC, bit 17).
    //
    SidebandRegisterFile  *Rtc = SidebandFile (0xC4);
    bool                  Alt  = (Rtc != nullptr) ? (Rtc->Get32 (0x31FC) & (1u << 17)) != 0
                                                  : (SidebandPort (0xC4).Read (0x31FC, 4) & (1u << 17)) != 0;
    return Alt ? mCmosIndex : 0xFF;
  }
  if (Port == 0x72) {
    return mCmosIndexHigh;
  }
  if (Port == 0x71) {
    unsigned  Index = mCmosIndex & 0x7F;
    return Index <= 0x0D ? RtcRead (Index) : mCmos[Index];
  }
  if (Port == 0x73) {
    // The second bank is the upper 128 bytes of mCmos: index 0x05 reaches byte 0x85.
    return mCmos[0x80 | (mCmosIndexHigh & 0x7F)];
  }
  if (Port == 0xCF8 && Width == 4) {
    return mCf8;
  }
  if (Port == 0xCF9 && Width == 1) {
    return mCf9 & 0x0E;
  }
  if (Port >= 0xCFC && Port <= 0xCFF) {
    if ((mCf8 & 0x80000000u) == 0) {
      return Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1);
    }
    // Bits 24-27 of the address supply register bits 8-11, and the port supplies the low two. With
    // 0x8100F844 latched, port 0xCFE reads offset 0x146 of bus 0, device 31, function 0.
    uint32_t  Offset = (mCf8 & 0xFC) | ((mCf8 >> 16) & 0xF00) | (Port - 0xCFC);
    return PciRead ((uint8_t)(mCf8 >> 16), (uint8_t)((mCf8 >> 11) & 0x1F), (uint8_t)((mCf8 >> 8) & 7), Offset, Width);
  }
  if (mAcpiIoBase != 0 && Port >= (uint32_t)mAcpiIoBase + 8 && Port < (uint32_t)mAcpiIoBase + 12) {
    // A stopped timer is no time source: its reads are ordinary register
    // reads (the stuck-poll guard sees them).
    if (!PmTimerStopped) {
      TimeSourceRead ();
      // The counter is 24 bits wide and wraps about every 4.7 s. The value is kept so that a
      // stopped timer goes on returning it.
      mPmTimerLast = (uint32_t)(Scale (NowNs (), kPmTimerHz) & 0xFFFFFF);
    }
    return mPmTimerLast >> (8 * (Port - mAcpiIoBase - 8));
  }
  Claimed = false;
  return 0;
}

bool Machine::LegacyIoWrite (uint32_t Port, unsigned Width, uint64_t Value)
{
  if (Port >= 0x74 && Port <= 0x77) {
    Port -= 4;                      // the alias ports of the two CMOS banks
  }
  if (Port == 0x80) {
    mLastPostCode = (uint32_t)Value;
    mPostCodes.push_back ({ (uint32_t)Value, Width, NowNs () });
    return true;
  }
  if (Port == 0x70) {
    mCmosIndex = (uint8_t)Value;
    return true;
  }
  if (Port == 0x72) {
    mCmosIndexHigh = (uint8_t)Value;
    return true;
  }
  if (Port == 0x71) {
    unsigned  Index = mCmosIndex & 0x7F;
    if (Index <= 0x0D) {
      RtcWrite (Index, (uint8_t)Value);
    } else {
      mCmos[Index] = (uint8_t)Value;
    }
    return true;
  }
  if (Port == 0x73) {
    mCmos[0x80 | (mCmosIndexHigh & 0x7F)] = (uint8_t)Value;
    return true;
  }
  if (Port == 0xCF8 && Width == 4) {
    mCf8 = (uint32_t)Value;
    return true;
  }
  if (Port == 0xCF9 && Width == 1) {
    mCf9 = (uint8_t)Value;
    if (Value & 0x04) {
      // Bit 2 triggers the reset and bit 3 outranks bit 1: 0x0E is cold, 0x06 warm, 0x04 CPU only.
      ResetKind  Kind = (Value & 0x08) ? ResetKind::Cold : (Value & 0x02) ? ResetKind::Warm : ResetKind::CpuOnly;
      Record (Space::Io, Port, Width, true, Value, "legacy");
      Reset (Kind, "0xCF9", (uint32_t)Value);
    }
    return true;
  }
  if (Port >= 0xCFC && Port <= 0xCFF) {
    // With the enable bit clear the write is dropped, yet the port still counts as claimed.
    if (mCf8 & 0x80000000u) {
      uint32_t  Offset = (mCf8 & 0xFC) | ((mCf8 >> 16) & 0xF00) | (Port - 0xCFC);
      PciWrite ((uint8_t)(mCf8 >> 16), (uint8_t)((mCf8 >> 11) & 0x1F), (uint8_t)((mCf8 >> 8) & 7), Offset, Width,
                (uint32_t)Value);
    }
    return true;
  }
  return false;
}

}  // namespace emu
