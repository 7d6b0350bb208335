/** @file
  Profile timings: for each memory profile (0 SPD default, 1 user, 2 and 3
  the extended profiles of the module) one operating clock and a full set
  of DRAM timings in clocks, common to every DIMM in use, stored as the
  profile's TIMING_RECORD in every DIMM and channel record.

  A time t in femtoseconds becomes clocks as ceil ((t - tCK/100) / tCK):
  the 1 % is a guard band against rounding in the SPD's own values.
  Extended-profile values of one DIMM that differ from the first DIMM's
  withdraw the extended profiles for the steps that follow.
**/
#include "MemoryInit.h"

#pragma pack(push, 1)
// Runs a fixed list of steps that share one MEMORY_INIT_DATA and hand results to each other
// through its output records. The timebases come first, then one clock per profile snapped to the
// frequency table, then the CAS latency, which may slow that clock and is the one step able to
// stop the run. The later steps count times in the settled clock, so they cannot move ahead of it.
// Most of them pair a small rule function with a row for DeriveField, which visits the DIMMs, lets
// user values replace the module's and keeps the maximum. Write latency and voltage have loops of
// their own.
typedef struct {
  UINT32  Tck;        // fs
  UINT32  DataRate;   // MT/s
  UINT8   Flags;
} DRAM_FREQUENCY;
#pragma pack(pop)

#if defined (MDE_CPU_IA32)
// 4 + 4 + 1 bytes: the size holds only under the pack (1) above, which drops the tail padding.
STATIC_ASSERT (sizeof (DRAM_FREQUENCY) == 9, "DRAM_FREQUENCY size");
#endif

// DRAM_FREQUENCY.Flags: which reference clock reaches the rate with an even or an odd ratio.
#define FREQ_EVEN_133   BIT0
// An entry may carry several flags: 2400 has 3, being 18 x 133 and 24 x 100, both even; 2800 has
// 6, being 28 x 100 (even) or 21 x 133 (odd).
#define FREQ_EVEN_100   BIT1
#define FREQ_ODD_133    BIT2
#define FREQ_ODD_100    BIT3

#define REF_CLOCK_133   0
#define REF_CLOCK_100   1

///
/// Every rate the controller can run, slowest first, between two end
/// markers: the multiples of 100 MT/s up to 6300 and of 400/3 MT/s up to
/// 8400 (tCK = 2 x 10^9 / the exact rate; 2133 carries 938000).
///
STATIC CONST DRAM_FREQUENCY  mDramFrequencyTable[] = {
  { 0xFFFFFFFF, 0x7FFFFFFF, 0 },
  { 2500000,  800, 3 }, { 2222222,  900, 8 }, { 2142857,  933, 4 },
  { 2000000, 1000, 2 }, { 1875000, 1067, 1 }, { 1818182, 1100, 8 },
  { 1666667, 1200, 6 }, { 1538462, 1300, 8 }, { 1500000, 1333, 1 },
  { 1428571, 1400, 2 }, { 1363636, 1467, 4 }, { 1333333, 1500, 8 },
  { 1250000, 1600, 3 }, { 1176471, 1700, 8 }, { 1153846, 1733, 4 },
  { 1111111, 1800, 2 }, { 1071429, 1867, 1 }, { 1052632, 1900, 8 },
  { 1000000, 2000, 6 }, {  952381, 2100, 8 }, {  938000, 2133, 1 },
  {  909091, 2200, 2 }, {  882353, 2267, 4 }, {  869565, 2300, 8 },
  {  833333, 2400, 3 }, {  800000, 2500, 8 }, {  789474, 2533, 4 },
  {  769231, 2600, 2 }, {  750000, 2667, 1 }, {  740741, 2700, 8 },
  {  714286, 2800, 6 }, {  689655, 2900, 8 }, {  681818, 2933, 1 },
  {  666667, 3000, 2 }, {  652174, 3067, 4 }, {  645161, 3100, 8 },
  {  625000, 3200, 3 }, {  606061, 3300, 8 }, {  600000, 3333, 4 },
  {  588235, 3400, 2 }, {  576923, 3467, 1 }, {  571429, 3500, 8 },
  {  555556, 3600, 6 }, {  540541, 3700, 8 }, {  535714, 3733, 1 },
  {  526316, 3800, 2 }, {  517241, 3867, 4 }, {  512821, 3900, 8 },
  {  500000, 4000, 3 }, {  487805, 4100, 8 }, {  483871, 4133, 4 },
  {  476190, 4200, 2 }, {  468750, 4267, 1 }, {  465116, 4300, 8 },
  {  454545, 4400, 6 }, {  444444, 4500, 8 }, {  441176, 4533, 1 },
  {  434783, 4600, 2 }, {  428571, 4667, 4 }, {  425532, 4700, 8 },
  {  416667, 4800, 3 }, {  408163, 4900, 8 }, {  405405, 4933, 4 },
  {  400000, 5000, 2 }, {  394737, 5067, 1 }, {  392157, 5100, 8 },
  {  384615, 5200, 6 }, {  377358, 5300, 8 }, {  375000, 5333, 1 },
  {  370370, 5400, 2 }, {  365854, 5467, 4 }, {  363636, 5500, 8 },
  {  357143, 5600, 3 }, {  350877, 5700, 8 }, {  348837, 5733, 4 },
  {  344828, 5800, 2 }, {  340909, 5867, 1 }, {  338983, 5900, 8 },
  {  333333, 6000, 6 }, {  327869, 6100, 8 }, {  326087, 6133, 1 },
  {  322581, 6200, 2 }, {  319149, 6267, 4 }, {  317460, 6300, 8 },
  {  312500, 6400, 1 }, {  306122, 6533, 4 }, {  300000, 6667, 1 },
  {  294118, 6800, 4 }, {  288462, 6933, 1 }, {  283019, 7067, 4 },
  {  277778, 7200, 1 }, {  272727, 7333, 4 }, {  267857, 7467, 1 },
  {  263158, 7600, 4 }, {  258621, 7733, 1 }, {  254237, 7867, 4 },
  {  250000, 8000, 1 }, {  245902, 8133, 4 }, {  241935, 8267, 1 },
  {  238095, 8400, 4 },
  { 0, 0, 0 }
};

// Counts both end markers, so the highest real entry is at FREQUENCY_ENTRIES - 2.
#define FREQUENCY_ENTRIES  (sizeof (mDramFrequencyTable) / sizeof (mDramFrequencyTable[0]))

#define FS_7_8_US   7800000      // in ps: the 7.8 us refresh interval
#define FS_3_9_US   3900000      // in ps: the 3.9 us refresh interval of LPDDR3

// These times are in fs, unlike the two refresh intervals above, and go straight into
// TimeToClocks.
#define TIME_42_NS   42000000
#define TIME_50_NS   50000000
#define TIME_10_NS   10000000
#define TIME_7_5_NS  7500000
#define TIME_15_NS   15000000
#define TIME_2_5_NS  2500000
// Upper bound in fs on CL x tCK, used by the latency search: at 833333 fs a CL of 24 (19999992)
// still passes.
#define CL_TIME_LIMIT  20000000

#define XMP_REVISION_12  0x12
#define XMP_REVISION_13  0x13

// ---------------------------------------------------------------------------
// Clocks, times and the frequency table.
// ---------------------------------------------------------------------------

/// Picoseconds of a time in fs, to the nearest, without overflow.
STATIC
UINT32
ToPicoseconds (
  IN UINT32  Femtoseconds
  )
{
  // The remainder is tested instead of adding 500 first, which would wrap for values near
  // 0xFFFFFFFF such as the first table marker. 937500 and 938000 both give 938, so periods that
  // differ by less than SPD resolution compare as equal.
  return Femtoseconds / 1000 + ((Femtoseconds % 1000) >= 500 ? 1 : 0);
}

// Rounds up, less the guard band: at tCK 1250000 a time of 13755000 is 11.004 clocks, and
// (13755000 + 1249999 - 12500) / 1250000 gives 11 where a plain ceiling would give 12. A zero
// clock gives 0 instead of a division by zero, and a zero time gives 0 as well.
STATIC
UINT32
TimeToClocks64 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Time,
  IN UINT32            Tck
  )
{
  if (Tck == 0) {
    return 0;
  }

  UINT64  Numerator = Time + Tck - 1 - Tck / 100;
  // Numerators that fit 32 bits use the native division; the rest go through MrcDivide64.
  if (Numerator <= 0xFFFFFFFFULL) {
    return (UINT32)Numerator / Tck;
  }

  UINT64  Clocks = MrcDivide64 (Data, Numerator, Tck);
  // Saturates because the results end up in 16-bit record fields, where a larger count would wrap
  // to a small and too short timing.
  return (Clocks > 0xFFFF) ? 0xFFFF : (UINT32)Clocks;
}

UINT32
EFIAPI
TimeToClocks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Time,
  IN UINT32            Tck
  )
{
  return TimeToClocks64 (Data, Time, Tck);
}

/// Medium-timebase count plus signed fine correction, in fs (0 at the least).
STATIC
UINT32
SpdTime (
  IN UINT32  Mtb,
  IN UINT32  Count,
  IN UINT32  Ftb,
  IN UINT8   Fine
  )
{
  // The fine byte is two's complement, hence the INT8 cast: with an MTB of 125000, a count of 8,
  // an FTB of 1000 and the byte 0xC2 (-62) the time is 1000000 - 62000 = 938000 fs. The sum is 64
  // bits wide so that it can go negative or exceed 32 bits before it is clamped.
  INT64  Time = (INT64)((UINT64)Mtb * Count) + (INT64)Ftb * (INT8)Fine;
  if (Time <= 0) {
    return 0;
  }

  return (Time > 0xFFFFFFFFLL) ? 0xFFFFFFFF : (UINT32)Time;
}

// Finds the fastest table entry that is no faster than Tck (compared in whole ps) and that
// RefClock can reach, and returns its data rate. A zero clock yields index 0, period 0 and rate 0,
// which callers read as no entry. The three outputs are optional.
UINT32
EFIAPI
FindFrequencyEntry (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT32            RefClock,
  IN  UINT32            Tck,
  OUT UINT32            *Index OPTIONAL,
  OUT UINT32            *EntryTck OPTIONAL,
  OUT UINT8             *Odd OPTIONAL
  )
{
  // An even ratio leaves this at the current HalfRatio, so *Odd never reports a return from 1 to
  // 0; only an odd entry changes it, to 1.
  UINT8   OddRatio = Data->Outputs.HalfRatio;
  UINT32  Ps       = ToPicoseconds (Tck);
  UINT32  i;

  for (i = 0; i + 1 < FREQUENCY_ENTRIES; i++) {
    // The bracket is open on the fast side: a period equal to an entry takes that entry, and one
    // between two entries takes the slower of them. A DIMM is thus not run faster than it asked
    // for.
    if ((Ps <= ToPicoseconds (mDramFrequencyTable[i].Tck)) && (Ps > ToPicoseconds (mDramFrequencyTable[i + 1].Tck))) {
      break;
    }
  }

  if ((Ps == 0) || (i + 1 >= FREQUENCY_ENTRIES)) {
    // No clock at all: no entry.
    i = 0;
  } else if (i == 0) {
    // Slower than every rate: the slowest.
    i = 1;
  }

  UINT32  Even = (RefClock == REF_CLOCK_100) ? FREQ_EVEN_100 : FREQ_EVEN_133;
  UINT32  OddBit = (RefClock == REF_CLOCK_100) ? FREQ_ODD_100 : FREQ_ODD_133;
  // Walks towards slower entries until the reference clock reaches one. With the 133 MHz clock,
  // 645161 (3100, flag 8) moves to 652174 (3067, flag 4), an odd ratio. Entry 1 carries both even
  // flags, so a search that starts at 1 or above ends there at the latest and does not fall onto
  // the marker.
  while (i > 0) {
    if ((mDramFrequencyTable[i].Flags & Even) != 0) {
      break;
    }

    if ((mDramFrequencyTable[i].Flags & OddBit) != 0) {
      OddRatio = 1;
      break;
    }

    i--;
  }

  if (Index != NULL) {
    *Index = i;
  }

  if (EntryTck != NULL) {
    *EntryTck = (i == 0) ? 0 : mDramFrequencyTable[i].Tck;
  }

  if (Odd != NULL) {
    *Odd = OddRatio;
  }

  return (i == 0) ? 0 : mDramFrequencyTable[i].DataRate;
}

// Needs an exact data rate from the table, such as 2133 or 2667; another number falls back to the
// period of the slowest rate, 800. The end markers are searched too, so a rate of 0 returns 0.
UINT32
EFIAPI
GetTckForFrequency (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            DataRate
  )
{
  for (UINT32 i = 0; i < FREQUENCY_ENTRIES; i++) {
    if (mDramFrequencyTable[i].DataRate == DataRate) {
      return mDramFrequencyTable[i].Tck;
    }
  }

  return 2500000;
}

// Read-to-precharge for DDR4 from 7.5 ns, limited to 5 through 10 and 12. DDR4 programs it in one
// mode-register field together with tWR, which must be twice as large, so this method and
// GetDdr4Twr have to skip matching values: 11 here, 22 there. At 714286 fs the count is 11 and
// becomes 12, while tWR goes from 21 to 22 and then 24.
UINT32
EFIAPI
GetDdr4Trtp (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Tck
  )
{
  UINT32  Clocks = (Tck == 0) ? 5 : TimeToClocks (Data, TIME_7_5_NS, Tck);
  if (Clocks <= 5) {
    return 5;
  }

  return ((Clocks > 12) || (Clocks == 11)) ? 12 : Clocks;
}

UINT32
EFIAPI
GetDdr4Twr (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Tck
  )
{
  UINT32  Clocks = TimeToClocks (Data, TIME_15_NS, Tck);
  // Rounds up to an even count, as DDR4 write recovery is twice tRTP. At 833333 fs the 15 ns are
  // 18 clocks, matching a tRTP of 9.
  Clocks += Clocks & 1;
  if (Clocks < 11) {
    return 10;
  }

  return ((Clocks > 24) || (Clocks == 22)) ? 24 : Clocks;
}

// ---------------------------------------------------------------------------
// Timing records.
// ---------------------------------------------------------------------------

STATIC
UINT32
GetField (
  IN CONST TIMING_RECORD  *Record,
  IN UINT32               Offset
  )
{
  // Fields are read and written as two little-endian bytes at a byte offset, so one step
  // description can serve every 16-bit field. An offset must name a 16-bit field, or the access
  // spills into its neighbour.
  CONST UINT8  *Bytes = (CONST UINT8 *)Record + Offset;
  return Bytes[0] | (Bytes[1] << 8);
}

STATIC
VOID
SetField (
  IN TIMING_RECORD  *Record,
  IN UINT32         Offset,
  IN UINT32         Value
  )
{
  UINT8  *Bytes = (UINT8 *)Record + Offset;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
}

/// Writes one field of profile Profile into all four DIMM records and both channel records.
STATIC
VOID
SetProfileField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Profile,
  IN UINT32            Offset,
  IN UINT32            Value
  )
{
  // Absent DIMMs and empty channels are written as well, which lets later code read a profile's
  // value from channel 0 without asking whether that channel is populated.
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Out = &Data->Outputs.Controller.Channel[Channel];
    SetField (&Out->Timing[Profile], Offset, Value);
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      SetField (&Out->Dimm[Dimm].Timing[Profile], Offset, Value);
    }
  }
}

// The clock needs its own writer: a period in fs such as 833333 does not fit the 16 bits that
// SetField stores.
STATIC
VOID
SetProfileTck (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Profile,
  IN UINT32            Tck
  )
{
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Out = &Data->Outputs.Controller.Channel[Channel];
    Out->Timing[Profile].tCK = Tck;
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      Out->Dimm[Dimm].Timing[Profile].tCK = Tck;
    }
  }
}

// ---------------------------------------------------------------------------
// One DIMM under one profile.
// ---------------------------------------------------------------------------

typedef struct {
  MEMORY_INIT_DATA  *Data;
  UINT32            Channel;
  UINT32            Dimm;
  UINT32            Profile;
  CONST UINT8       *Spd;
  UINT8             Type;         // SPD byte 2
  DIMM_OUTPUT       *Out;
  DIMM_INPUT        *In;
  BOOLEAN           Xmp;          // an extended profile
  UINT32            X;            // offset of the profile's extended-profile bytes from profile 1's
  UINT32            Mtb;
  UINT32            Ftb;
  // Copy of the profile's tCK taken when the record was loaded; a later change of the clock needs
  // a new load.
  UINT32            Tck;
} DIMM_TIMING;

// Gathers what the rules need for one DIMM and profile. It does not check that the DIMM is
// present, so each caller tests Out->Status before using the SPD values. The timebases and the
// clock are taken from the outputs, so they are meaningful only after the steps that fill them.
STATIC
VOID
LoadDimmTiming (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT32            Channel,
  IN  UINT32            Dimm,
  IN  UINT32            Profile,
  OUT DIMM_TIMING       *T
  )
{
  CHANNEL_OUTPUT  *ChannelOut = &Data->Outputs.Controller.Channel[Channel];

  T->Data    = Data;
  T->Channel = Channel;
  T->Dimm    = Dimm;
  T->Profile = Profile;
  T->In      = &Data->Inputs.Channel[Channel].Dimm[Dimm];
  T->Out     = &ChannelOut->Dimm[Dimm];
  T->Spd     = T->In->Spd;
  T->Type    = T->Spd[2];
  T->Xmp     = (BOOLEAN)(Profile >= MEMORY_PROFILE_XMP1);
  // Lets one set of offsets serve both extended profiles: the tRCD byte is 192 for profile 2 and
  // 227 for profile 3 with DDR3, and 402 and 449 in the DDR4 layout.
  T->X       = (Profile == MEMORY_PROFILE_XMP2) ? ((T->Type == SPD_TYPE_DDR3) ? 35 : 47) : 0;
  T->Mtb     = ChannelOut->Timebase[Dimm][Profile][0];
  T->Ftb     = ChannelOut->Timebase[Dimm][Profile][1];
  T->Tck     = T->Out->Timing[Profile].tCK;
}

/// MTB count of the byte at Offset plus the fine correction at Fine (0: none).
STATIC
UINT32
TimeAt (
  IN CONST DIMM_TIMING  *T,
  IN UINT32             Count,
  IN UINT32             Fine
  )
{
  // The two arguments differ in kind: Count is a value already read from the SPD, Fine is the SPD
  // offset of the correction byte. Offset 0 can mean none because no correction is stored there.
  return SpdTime (T->Mtb, Count, T->Ftb, (Fine == 0) ? 0 : T->Spd[Fine]);
}

STATIC
UINT32
ClocksAt (
  IN CONST DIMM_TIMING  *T,
  IN UINT32             Count,
  IN UINT32             Fine
  )
{
  return TimeToClocks (T->Data, TimeAt (T, Count, Fine), T->Tck);
}

STATIC
UINT32
Word (
  IN CONST DIMM_TIMING  *T,
  IN UINT32             Offset
  )
{
  return T->Spd[Offset] | (T->Spd[Offset + 1] << 8);
}

/// A 12-bit count: low nibble of High, then Low.
STATIC
UINT32
Nibble12 (
  IN CONST DIMM_TIMING  *T,
  IN UINT32             High,
  IN UINT32             Low
  )
{
  return ((T->Spd[High] & 0x0F) << 8) | T->Spd[Low];
}

// ---------------------------------------------------------------------------
// The generic step: a value per DIMM, the maximum per profile.
// ---------------------------------------------------------------------------

/// The rule of one field for one DIMM: FALSE when the DIMM gives nothing.
typedef BOOLEAN (*DIMM_RULE)(IN CONST DIMM_TIMING *T, OUT UINT32 *Value);

#define RULE_XMP_AGREEMENT   BIT0     ///< DIMMs must agree on the extended-profile value
#define RULE_NO_STORE        BIT1     ///< compare only
#define RULE_MAX_WITH_FIELD  BIT2     ///< the field keeps the larger of its value and the result
#define RULE_ONLY_IF_SEEN    BIT3     ///< written only when a DIMM gave a value
#define RULE_XMP_START_ZERO  BIT4     ///< the extended profiles start at 0, the others at Start

typedef struct {
  DIMM_RULE  Rule;
  UINT32     Offset;      // in TIMING_RECORD
  UINT32     Flags;
  // Lower bound of the result as well as its starting value, since DIMM values only replace it
  // when larger.
  UINT32     Start;
  /// Applied to every DIMM's value, the user's included.
  UINT32     (*Post)(IN CONST DIMM_TIMING *T, IN UINT32 Value);
} TIMING_FIELD_STEP;

// Works out one field for each available profile and stores the largest value of the DIMMs
// present, because the slowest DIMM decides a timing that all share. For each DIMM the order is
// rule, user value, Post, agreement check, maximum; the agreement check therefore sees the
// adjusted values.
STATIC
VOID
DeriveField (
  IN MEMORY_INIT_DATA          *Data,
  IN CONST TIMING_FIELD_STEP   *Step
  )
{
  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    BOOLEAN  Xmp    = (BOOLEAN)(Profile >= MEMORY_PROFILE_XMP1);
    UINT32   Result = (Xmp && ((Step->Flags & RULE_XMP_START_ZERO) != 0)) ? 0 : Step->Start;
    BOOLEAN  Seen   = FALSE;
    BOOLEAN  First  = TRUE;
    UINT32   FirstValue = 0;
    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_TIMING  T;
        UINT32       Value = 0;
        LoadDimmTiming (Data, Channel, Dimm, Profile, &T);
        if (T.Out->Status != DIMM_STATUS_PRESENT) {
          continue;
        }

        // A present DIMM that lacks this extended profile skips the rule but stays in the loop
        // with the value 0. Where agreement is required, that 0 clashes with a real value from
        // another DIMM and withdraws the extended profiles.
        if (!Xmp || IsDimmProfileAvailable (T.Out, Profile)) {
          // A rule that returns FALSE drops the DIMM before the user's value is looked at, so a
          // user setting cannot bring in a field that does not apply to the DIMM type.
          if (!Step->Rule (&T, &Value)) {
            continue;
          }
        }

        Seen = TRUE;
        if (Profile == MEMORY_PROFILE_USER) {
          // Zero in the user's record means not set, and the value from the SPD rule stays.
          UINT32  User = GetField (&T.In->UserTiming, Step->Offset);
          if (User != 0) {
            Value = User;
          }
        }

        if (Step->Post != NULL) {
          Value = Step->Post (&T, Value);
        }

        if (Xmp && ((Step->Flags & RULE_XMP_AGREEMENT) != 0)) {
          if (First) {
            FirstValue = Value;
            First      = FALSE;
          } else if (Value != FirstValue) {
            // Clears both extended profiles, not just this one. The loop still finishes the
            // current profile; the next IsProfileAvailable call is where the change can take
            // effect.
            Data->Outputs.XmpProfileBits = 0;
          }
        }

        if (Value > Result) {
          Result = Value;
        }
      }
    }

    // RULE_NO_STORE steps end here, their whole effect being the agreement check.
    // RULE_ONLY_IF_SEEN keeps the old field contents when no DIMM gave a value, instead of storing
    // Start.
    if (((Step->Flags & RULE_NO_STORE) != 0) || (((Step->Flags & RULE_ONLY_IF_SEEN) != 0) && !Seen)) {
      continue;
    }

    // Merges with what an earlier step put into the same field. Channel 0 stands for all, since
    // SetProfileField writes the same value everywhere.
    if ((Step->Flags & RULE_MAX_WITH_FIELD) != 0) {
      UINT32  Current = GetField (&Data->Outputs.Controller.Channel[0].Timing[Profile], Step->Offset);
      if (Current > Result) {
        Result = Current;
      }
    }

    SetProfileField (Data, Profile, Step->Offset, Result);
  }
}

// ---------------------------------------------------------------------------
// Rules of the field steps.
// ---------------------------------------------------------------------------

#define IS_DDR3(T)       ((T)->Type == SPD_TYPE_DDR3)
#define IS_DDR4(T)       ((T)->Type == SPD_TYPE_DDR4)
// LPDDR3 whose SPD follows the DDR4 byte layout, despite the macro's name; IS_LP_DDR3 is LPDDR3
// with the DDR3 layout. The rules pick SPD offsets by layout but fixed times by memory type, which
// is why both groupings exist.
#define IS_LP_DDR4(T)    ((T)->Type == SPD_TYPE_LPDDR3)
#define IS_LP_DDR3(T)    ((T)->Type == SPD_TYPE_LPDDR3_DDR3_LAYOUT)
#define IS_LPDDR3(T)     (IS_LP_DDR4 (T) || IS_LP_DDR3 (T))
#define IS_DDR3_LAYOUT(T) (IS_DDR3 (T) || IS_LP_DDR3 (T))

// The count is 12 bits wide, split over a nibble and a byte, with no fine correction. LPDDR3 takes
// a fixed 42 ns instead of an SPD value.
STATIC BOOLEAN RuleTras (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp) {
    *V = ClocksAt (T, IS_DDR3 (T) ? Nibble12 (T, 194 + T->X, 195 + T->X) : Nibble12 (T, 404 + T->X, 405 + T->X), 0);
  } else if (IS_LPDDR3 (T)) {
    *V = TimeToClocks (T->Data, TIME_42_NS, T->Tck);
  } else {
    *V = ClocksAt (T, IS_DDR3 (T) ? Nibble12 (T, 21, 22) : Nibble12 (T, 27, 28), 0);
  }
  return TRUE;
}

// Stored in tRCDtRP, which one value serves for both tRCD and tRP; RuleTrp later raises the field
// if tRP is the longer.
STATIC BOOLEAN RuleTrcd (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp) {
    *V = IS_DDR3 (T) ? ClocksAt (T, T->Spd[192 + T->X], 214 + T->X) : ClocksAt (T, T->Spd[402 + T->X], 429 + T->X);
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[18], 36);
  } else {
    *V = ClocksAt (T, T->Spd[IS_DDR4 (T) ? 25 : 26], 122);
  }
  return TRUE;
}

// Yields a time in fs, not clocks, which is fine only because its step stores nothing. Profiles 0
// and 1 return FALSE, so only the extended profiles are compared.
STATIC BOOLEAN RuleTrc (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (!T->Xmp) {
    return FALSE;
  }

  if (IS_DDR3 (T)) {
    // The upper four bits of the count share a byte with tRAS, whose own upper bits are the low
    // nibble.
    UINT32  Count = ((T->Spd[194 + T->X] >> 4) << 8) | T->Spd[196 + T->X];
    *V = (T->Out->XmpRevision == XMP_REVISION_13) ? TimeAt (T, Count, 215 + T->X) : TimeAt (T, Count, 0);
  } else {
    *V = TimeAt (T, ((T->Spd[404 + T->X] >> 4) << 8) | T->Spd[406 + T->X], 427 + T->X);
  }
  return TRUE;
}

STATIC BOOLEAN RuleTrefi (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  UINT32  Ps = T->Tck / 1000;

  if (T->Xmp && IS_DDR3 (T)) {
    // The SPD counts tREFI in units of 1000 MTB, so the time needs 64 bits: 62 x 1000 x 125000 fs
    // is 7750000000, beyond 32 bits.
    UINT64  Time = MrcMultiply64 (T->Data, (UINT64)Word (T, 197 + T->X) * 1000, T->Mtb);
    *V = TimeToClocks64 (T->Data, Time, T->Tck);
  } else if (Ps == 0) {
    *V = 0;
  } else {
    // Interval and clock are both in ps here, rounded up without the guard band: at 833333 fs, Ps
    // is 833 and 7800000 / 833 gives 9364 clocks.
    UINT32  Interval = (IS_LPDDR3 (T) && !T->Xmp) ? FS_3_9_US : FS_7_8_US;
    *V = (Interval + Ps - 1) / Ps;
  }
  return TRUE;
}

// The time is a 16-bit little-endian count at an offset that depends on the layout, with no fine
// correction.
STATIC BOOLEAN RuleTrfc (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  UINT32  Offset;
  if (T->Xmp) {
    Offset = (IS_DDR3 (T) ? 199 : 407) + T->X;
  } else {
    Offset = IS_DDR3_LAYOUT (T) ? 24 : (IS_DDR4 (T) ? 30 : 29);
  }
  *V = ClocksAt (T, Word (T, Offset), 0);
  return TRUE;
}

// For a DDR3 extended profile the correction byte is used only with revision 0x13. The step merges
// the result into tRCDtRP and so relies on DeriveTrcd having written that field for the current
// clock.
STATIC BOOLEAN RuleTrp (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp) {
    if (IS_DDR3 (T)) {
      *V = ClocksAt (T, T->Spd[191 + T->X], (T->Out->XmpRevision == XMP_REVISION_13) ? 213 + T->X : 0);
    } else {
      *V = ClocksAt (T, T->Spd[403 + T->X], 428 + T->X);
    }
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[20], 37);
  } else if (IS_DDR4 (T)) {
    *V = ClocksAt (T, T->Spd[26], 121);
  } else {
    *V = ClocksAt (T, T->Spd[28], 120);
  }
  return TRUE;
}

STATIC BOOLEAN RuleTrpab (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp || !IS_LPDDR3 (T)) {
    return FALSE;
  }

  UINT32  Clocks = IS_LP_DDR3 (T) ? ClocksAt (T, T->Spd[39], 40) : ClocksAt (T, T->Spd[27], 121);
  // Reads tRCDtRP, so this rule has to run after DeriveTrp has settled it. The SPD value is kept
  // only from 4 clocks up to tRCDtRP + 3: with tRCDtRP at 15, 17 is stored and 19 becomes 0.
  UINT32  Trcd   = T->Out->Timing[T->Profile].tRCDtRP;
  *V = ((Clocks > 3) && (Clocks < Trcd + 4)) ? Clocks : 0;
  return TRUE;
}

// Another 12-bit split count; LPDDR3 uses a fixed 50 ns.
STATIC BOOLEAN RuleTfaw (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp) {
    *V = ClocksAt (T, IS_DDR3 (T) ? Nibble12 (T, 203 + T->X, 204 + T->X) : Nibble12 (T, 413 + T->X, 414 + T->X), 0);
  } else if (IS_LPDDR3 (T)) {
    *V = TimeToClocks (T->Data, TIME_50_NS, T->Tck);
  } else {
    *V = ClocksAt (T, IS_DDR3 (T) ? Nibble12 (T, 28, 29) : Nibble12 (T, 36, 37), 0);
  }
  return TRUE;
}

// Profiles 0 and 1 of DDR4 give the minimum of 4 here, as the DDR4 spacings have their own fields,
// tRRD_L and tRRD_S.
STATIC BOOLEAN RuleTrrd (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp) {
    *V = ClocksAt (T, T->Spd[202 + T->X], 0);
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[19], 0);
  } else if (IS_DDR4 (T)) {
    *V = 4;
  } else {
    *V = TimeToClocks (T->Data, TIME_10_NS, T->Tck);
  }
  return TRUE;
}

STATIC UINT32 PostTrrd (IN CONST DIMM_TIMING *T, IN UINT32 Value)
{
  // The floor applies after the user's value too, so a user setting of 2 becomes 4. A DIMM without
  // the extended profile also ends at 4 instead of 0.
  return (Value <= 4) ? 4 : Value;
}

// DDR4 is tested before the extended profiles, so its tRTP follows from the clock alone in every
// profile; RuleTwr does the same to keep the two paired.
STATIC BOOLEAN RuleTrtp (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (IS_DDR4 (T)) {
    *V = GetDdr4Trtp (T->Data, T->Tck);
  } else if (T->Xmp) {
    *V = ClocksAt (T, T->Spd[201 + T->X], 0);
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[27], 0);
  } else {
    *V = TimeToClocks (T->Data, TIME_7_5_NS, T->Tck);
    // LPDDR3 needs at least 4 clocks, which 7.5 ns falls short of at slow clocks.
    if (*V < 4) {
      *V = 4;
    }
  }
  return TRUE;
}

STATIC BOOLEAN RuleTwr (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (IS_DDR4 (T)) {
    *V = GetDdr4Twr (T->Data, T->Tck);
  } else if (T->Xmp) {
    *V = ClocksAt (T, T->Spd[193 + T->X], 0);
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[17], 0);
  } else {
    UINT32  Clocks = TimeToClocks (T->Data, TIME_15_NS, T->Tck);
    // Above 12 only even counts are used, up to 16: at 1153846 fs the 15 ns are 13 clocks and
    // become 14, and at 833333 fs 18 is cut to 16.
    if (Clocks > 12) {
      Clocks += Clocks & 1;
    }
    *V = (Clocks > 16) ? 16 : Clocks;
  }
  return TRUE;
}

/// DDR3 write recovery has no odd settings from 9 on: the next even one.
STATIC UINT32 PostTwr (IN CONST DIMM_TIMING *T, IN UINT32 Value)
{
  // The user's value passes through here as well, so a DDR3 user setting of 11 is stored as 12.
  if (IS_DDR3 (T) && ((Value == 9) || (Value == 11) || (Value == 13) || (Value == 15))) {
    return Value + 1;
  }
  return Value;
}

// DDR4 stores 0, because its write-to-read delays are split by bank group into tWTR_L and tWTR_S.
STATIC BOOLEAN RuleTwtr (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (IS_DDR4 (T)) {
    *V = 0;
  } else if (T->Xmp) {
    *V = ClocksAt (T, T->Spd[205 + T->X], 0);
  } else if (IS_DDR3_LAYOUT (T)) {
    *V = ClocksAt (T, T->Spd[26], 0);
  } else {
    *V = TimeToClocks (T->Data, TIME_7_5_NS, T->Tck);
  }
  return TRUE;
}

// This and the tRFC4 rule exist for the finer refresh modes of DDR4; other types store 0.
STATIC BOOLEAN RuleTrfc2 (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = IS_DDR4 (T) ? ClocksAt (T, Word (T, T->Xmp ? 409 + T->X : 32), 0) : 0;
  return TRUE;
}

STATIC BOOLEAN RuleTrfc4 (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = IS_DDR4 (T) ? ClocksAt (T, Word (T, T->Xmp ? 411 + T->X : 34), 0) : 0;
  return TRUE;
}

STATIC BOOLEAN RuleTrrdL (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = !IS_DDR4 (T) ? 0 : (T->Xmp ? ClocksAt (T, T->Spd[416 + T->X], 425 + T->X) : ClocksAt (T, T->Spd[39], 118));
  return TRUE;
}

STATIC BOOLEAN RuleTrrdS (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = !IS_DDR4 (T) ? 0 : (T->Xmp ? ClocksAt (T, T->Spd[415 + T->X], 426 + T->X) : ClocksAt (T, T->Spd[38], 119));
  return TRUE;
}

// Taken from a fixed 7.5 ns, not from the SPD; at 833333 fs that makes 9 clocks, and the 2.5 ns of
// the short delay make 3.
STATIC BOOLEAN RuleTwtrL (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = IS_DDR4 (T) ? TimeToClocks (T->Data, TIME_7_5_NS, T->Tck) : 0;
  return TRUE;
}

STATIC BOOLEAN RuleTwtrS (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  *V = IS_DDR4 (T) ? TimeToClocks (T->Data, TIME_2_5_NS, T->Tck) : 0;
  return TRUE;
}

// Only DDR3 extended profiles carry a command rate. One that rounds to 0 clocks is taken as 2, the
// slower setting; every other case gives 1.
STATIC BOOLEAN RuleCommandRate (IN CONST DIMM_TIMING *T, OUT UINT32 *V)
{
  if (T->Xmp && IS_DDR3 (T)) {
    *V = ClocksAt (T, T->Spd[208 + T->X], 0);
    if (*V == 0) {
      *V = 2;
    }
  } else {
    *V = 1;
  }
  return TRUE;
}

#define FIELD(Name)  OFFSET_OF (TIMING_RECORD, Name)

STATIC CONST TIMING_FIELD_STEP  mTrasStep    = { RuleTras,        FIELD (tRAS),    RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrcdStep    = { RuleTrcd,        FIELD (tRCDtRP), RULE_XMP_AGREEMENT, 0, NULL };
// Names tRCDtRP only to fill the offset; RULE_NO_STORE keeps the time in fs from ever reaching the
// field.
STATIC CONST TIMING_FIELD_STEP  mTrcStep     = { RuleTrc,         FIELD (tRCDtRP), RULE_XMP_AGREEMENT | RULE_NO_STORE, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrefiStep   = { RuleTrefi,       FIELD (tREFI),   RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrfcStep    = { RuleTrfc,        FIELD (tRFC),    RULE_XMP_AGREEMENT, 0, NULL };
// Must run after mTrcdStep, whose result is the value the maximum is taken with.
STATIC CONST TIMING_FIELD_STEP  mTrpStep     = { RuleTrp,         FIELD (tRCDtRP), RULE_XMP_AGREEMENT | RULE_MAX_WITH_FIELD, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrpabStep   = { RuleTrpab,       FIELD (tRPab),   RULE_ONLY_IF_SEEN, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTfawStep    = { RuleTfaw,        FIELD (tFAW),    RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrrdStep    = { RuleTrrd,        FIELD (tRRD),    0, 0, PostTrrd };
STATIC CONST TIMING_FIELD_STEP  mTrtpStep    = { RuleTrtp,        FIELD (tRTP),    RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTwrStep     = { RuleTwr,         FIELD (tWR),     RULE_XMP_AGREEMENT, 0, PostTwr };
STATIC CONST TIMING_FIELD_STEP  mTwtrStep    = { RuleTwtr,        FIELD (tWTR),    RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrfc2Step   = { RuleTrfc2,       FIELD (tRFC2),   RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrfc4Step   = { RuleTrfc4,       FIELD (tRFC4),   RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrrdLStep   = { RuleTrrdL,       FIELD (tRRD_L),  RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTrrdSStep   = { RuleTrrdS,       FIELD (tRRD_S),  RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTwtrLStep   = { RuleTwtrL,       FIELD (tWTR_L),  RULE_XMP_AGREEMENT, 0, NULL };
STATIC CONST TIMING_FIELD_STEP  mTwtrSStep   = { RuleTwtrS,       FIELD (tWTR_S),  RULE_XMP_AGREEMENT, 0, NULL };
// The extended profiles start at 0 so that the modules' values decide alone, while the other
// profiles cannot fall below 1.
STATIC CONST TIMING_FIELD_STEP  mNModeStep   = { RuleCommandRate, FIELD (NMode),   RULE_XMP_AGREEMENT | RULE_XMP_START_ZERO, 1, NULL };

// Turns a step description into a function that fits the step list. DeriveField has no failure to
// report, so each of these returns TRUE.
#define FIELD_STEP(Name, Step)                  \
  STATIC BOOLEAN EFIAPI Name (IN MEMORY_INIT_DATA *Data) \
  {                                             \
    DeriveField (Data, &Step);                  \
    return TRUE;                                \
  }

FIELD_STEP (DeriveTras, mTrasStep)
FIELD_STEP (DeriveTrcd, mTrcdStep)
FIELD_STEP (CompareXmpTrc, mTrcStep)
FIELD_STEP (DeriveTrefi, mTrefiStep)
FIELD_STEP (DeriveTrfc, mTrfcStep)
FIELD_STEP (DeriveTrp, mTrpStep)
FIELD_STEP (DeriveTrpab, mTrpabStep)
FIELD_STEP (DeriveTfaw, mTfawStep)
FIELD_STEP (DeriveTrrd, mTrrdStep)
FIELD_STEP (DeriveTrtp, mTrtpStep)
FIELD_STEP (DeriveTwr, mTwrStep)
FIELD_STEP (DeriveTwtr, mTwtrStep)
FIELD_STEP (DeriveTrfc2, mTrfc2Step)
FIELD_STEP (DeriveTrfc4, mTrfc4Step)
FIELD_STEP (DeriveTrrdL, mTrrdLStep)
FIELD_STEP (DeriveTrrdS, mTrrdSStep)
FIELD_STEP (DeriveTwtrL, mTwtrLStep)
FIELD_STEP (DeriveTwtrS, mTwtrSStep)
FIELD_STEP (DeriveCommandRate, mNModeStep)

// ---------------------------------------------------------------------------
// Step 0: timebases.
// ---------------------------------------------------------------------------

/// Fine timebase in fs from a DDR3-style byte: dividend (bits 4-7) in ps over divisor (bits 0-3).
STATIC
UINT32
Ddr3FineTimebase (
  IN UINT8  Byte
  )
{
  // 0x52 means 5 ps / 2, giving 2500 fs. A zero divisor gives 0, which switches the fine
  // corrections off.
  return ((Byte & 0x0F) == 0) ? 0 : (Byte >> 4) * 1000 / (Byte & 0x0F);
}

/// Medium timebase in fs from a dividend and a divisor in ns (0 for a zero divisor).
STATIC
UINT32
Ddr3MediumTimebase (
  IN UINT8  Dividend,
  IN UINT8  Divisor
  )
{
  // A dividend of 1 and a divisor of 8 give 125000 fs. The largest product, 255 x 1000000, still
  // fits 32 bits.
  return (Divisor == 0) ? 0 : Dividend * 1000000u / Divisor;
}

// Fills Timebase for each present DIMM and available profile; TimeAt multiplies every SPD count by
// these values, so this step has to be first. A timebase of 0 turns the times built from it into
// 0.
STATIC
BOOLEAN
EFIAPI
GetSpdTimebases (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *ChannelOut = &Data->Outputs.Controller.Channel[Channel];
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_OUTPUT  *Out = &ChannelOut->Dimm[Dimm];
      CONST UINT8  *Spd = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
      if (Out->Status != DIMM_STATUS_PRESENT) {
        continue;
      }

      for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
        UINT32  Mtb = 0;
        UINT32  Ftb = 0;
        if (!IsProfileAvailable (Data, Profile)) {
          continue;
        }

        if ((Profile < MEMORY_PROFILE_XMP1) && IsDdr3SpdLayout (Spd)) {
          Ftb = Ddr3FineTimebase (Spd[9]);
          Mtb = Ddr3MediumTimebase (Spd[10], Spd[11]);
        } else if (!IsDdr3SpdLayout (Spd)) {
          // The DDR4 layout has one pair for all profiles and a single known code per field: 0
          // stands for 125 ps and 1 ps, other codes give 0.
          Mtb = ((Spd[17] & 0x0C) == 0) ? 125000 : 0;
          Ftb = ((Spd[17] & 0x03) == 0) ? 1000 : 0;
        } else if (IsDimmProfileAvailable (Out, Profile)) {
          // A DDR3 extended profile: its own medium timebase, zeroed bytes give 0.
          Mtb = (Profile == MEMORY_PROFILE_XMP1) ? Ddr3MediumTimebase (Spd[180], Spd[181])
                                                 : Ddr3MediumTimebase (Spd[182], Spd[183]);
          // Revision 0x12 has no fine corrections. A zero timebase cancels them even in rules that
          // pass a correction offset without looking at the revision.
          Ftb = (Out->XmpRevision == XMP_REVISION_12) ? 0 : Ddr3FineTimebase (Spd[184]);
        }

        ChannelOut->Timebase[Dimm][Profile][0] = Mtb;
        ChannelOut->Timebase[Dimm][Profile][1] = Ftb;
      }
    }
  }

  return TRUE;
}

// ---------------------------------------------------------------------------
// Step 1: the clock of every profile.
// ---------------------------------------------------------------------------

/// The table entry of a profile's tCK: an extended profile may take the
/// 100 MHz reference clock when that reaches a faster entry.
STATIC
UINT32
LookUpProfileTck (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT32            Profile,
  IN  UINT32            Tck,
  OUT UINT32            *Index,
  OUT UINT32            *EntryTck,
  OUT UINT8             *Odd,
  OUT UINT32            *RefClock
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  *RefClock = Outputs->RefClockSelector;
  FindFrequencyEntry (Data, *RefClock, Tck, Index, EntryTck, Odd);
  // A larger index is a faster rate, so the 100 MHz clock is taken only when it does strictly
  // better; on a tie the 133 MHz clock stays. Profiles 0 and 1 always keep the selected reference
  // clock.
  if ((Profile >= MEMORY_PROFILE_XMP1) && (*RefClock == REF_CLOCK_133) && (Outputs->Xmp100MhzAllowed != 0)) {
    UINT32  Index100;
    UINT32  Tck100;
    UINT8   Odd100;
    FindFrequencyEntry (Data, REF_CLOCK_100, Tck, &Index100, &Tck100, &Odd100);
    if (Index100 > *Index) {
      *Index    = Index100;
      *EntryTck = Tck100;
      *Odd      = Odd100;
      *RefClock = REF_CLOCK_100;
    }
  }

  return *Index;
}

// Chooses the slowest clock any DIMM asks for in each profile, as all DIMMs run together, and
// writes it to every record. The first pass over the profiles gathers the periods and the second
// looks them up and stores them, so a withdrawal of the extended profiles in the first is known in
// the second.
STATIC
BOOLEAN
EFIAPI
SelectProfileTck (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_CONFIG        *Config   = &Data->Inputs.Config;
  UINT32               Selected  = Config->MemoryProfile;
  UINT32               ProfileTck[MAX_PROFILE] = { 0, 0, 0, 0 };

  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    BOOLEAN  FirstXmp = TRUE;
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_TIMING  T;
        UINT32       Candidate = 0;
        LoadDimmTiming (Data, Channel, Dimm, Profile, &T);
        if (T.Out->Status != DIMM_STATUS_PRESENT) {
          continue;
        }

        // A user ratio replaces the SPD period for every DIMM; without one, profile 1 uses the
        // same SPD bytes as profile 0.
        if ((Profile == MEMORY_PROFILE_USER) && (Config->UserRatio != 0)) {
          Candidate = RatioToClockPeriod (Data, Config->UserRatio, Outputs->RefClockSelector, Config->RefClockHz);
        } else if (!T.Xmp) {
          Candidate = IsDdr3SpdLayout (T.Spd) ? TimeAt (&T, T.Spd[12], 34) : TimeAt (&T, T.Spd[18], 125);
        } else if (IsDimmProfileAvailable (T.Out, Profile)) {
          UINT32  Raw = IS_DDR3 (&T) ? TimeAt (&T, T.Spd[186 + T.X], 211 + T.X) : TimeAt (&T, T.Spd[396 + T.X], 431 + T.X);
          UINT32  *Stored = &Outputs->XmpTck[Profile - MEMORY_PROFILE_XMP1];
          if (FirstXmp) {
            *Stored  = Raw;
            FirstXmp = FALSE;
          } else if (Raw != *Stored) {
            // Periods are compared exactly as read, before limiting and rounding. Unlike in
            // DeriveField, a DIMM without the profile is skipped and does not count as a mismatch.
            Outputs->XmpProfileBits = 0;
          }
          Candidate = Raw;
        } else {
          continue;
        }

        // The limit is on speed, so it is the smallest period allowed: a shorter one is lengthened
        // to it.
        if (Candidate < Outputs->TckCeiling) {
          Candidate = Outputs->TckCeiling;
        }

        if (Candidate > ProfileTck[Profile]) {
          ProfileTck[Profile] = Candidate;
        }

        // Rounds the running maximum to a reachable table entry after each DIMM. Rounding goes
        // only towards longer periods, so the result still suits the DIMMs already seen.
        FindFrequencyEntry (Data, Outputs->RefClockSelector, ProfileTck[Profile], NULL, &ProfileTck[Profile], NULL);
      }
    }
  }

  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    UINT32  Index;
    UINT32  Tck;
    UINT8   Odd;
    UINT32  RefClock;
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    LookUpProfileTck (Data, Profile, ProfileTck[Profile], &Index, &Tck, &Odd, &RefClock);
    // Only the selected profile may change the shared clock settings. FindFrequencyEntry returns
    // the current HalfRatio for an even ratio, so this can turn odd ratios on but not off; for the
    // user profile the setting is left alone.
    if (Profile == Selected) {
      Outputs->RefClockSelector = RefClock;
      if ((Profile != MEMORY_PROFILE_USER) && (Odd != Outputs->HalfRatio)) {
        Outputs->HalfRatio = Odd;
      }
    }

    SetProfileTck (Data, Profile, Tck);
  }

  // The mask keeps the index within the four profile records.
  Outputs->Tck = Outputs->Controller.Channel[0].Timing[Selected & 3].tCK;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Step 2: CAS latency, the one step that can fail.
// ---------------------------------------------------------------------------

typedef struct {
  // SelectCasLatency refills this for each DIMM it counts. Base is the latency that bit 0 of the
  // support mask stands for, Max the highest latency the search may try.
  UINT32   Base;
  UINT32   Max;
  BOOLEAN  LpddrBits;     // LPDDR3 in the DDR4 layout: its own mask bits
  UINT32   Taa;           // fs
  UINT32   Mtb;
  UINT32   Ftb;
} CAS_DIMM;

// Tells whether Mask, the latencies common to the DIMMs, includes Cl. For DDR4 with Base 7, CL 16
// is bit 9; for DDR3 with Base 4, CL 11 is bit 7.
STATIC
BOOLEAN
IsCasSupported (
  IN CONST CAS_DIMM  *Last,
  IN UINT32          Mask,
  IN UINT32          Cl
  )
{
  UINT32  Bit;
  if (Last->LpddrBits) {
    // The LPDDR3 bits are not evenly spaced: CL 3, 6, 8, 9, 10 and 11 are bits 0 to 5, and from 12
    // on each bit is two clocks, so 12 is bit 6 and 16 is bit 8.
    if (Cl > 11) {
      Bit = Cl / 2;
    } else if (Cl >= 8) {
      Bit = Cl - 6;
    } else if (Cl == 6) {
      Bit = 1;
    } else if (Cl == 3) {
      Bit = 0;
    } else {
      return FALSE;
    }
  } else {
    // The range test comes before the subtraction and the shift, which would otherwise wrap or
    // shift by 32 or more.
    if ((Cl < Last->Base) || (Cl - Last->Base >= 32)) {
      return FALSE;
    }
    Bit = Cl - Last->Base;
  }

  return (BOOLEAN)((Bit < 32) && ((Mask & (1u << Bit)) != 0));
}

// Finds for each profile the lowest latency that meets tAA, is supported by all DIMMs and lasts at
// most 20 ns, slowing the clock when there is none. Required is the largest latency any DIMM needs
// and Mask the intersection of their support bits. Returns TRUE only if the selected profile found
// a latency; failure of another profile just leaves it without one.
STATIC
BOOLEAN
EFIAPI
SelectCasLatency (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_CONFIG        *Config   = &Data->Inputs.Config;
  UINT32               Selected  = Config->MemoryProfile;
  BOOLEAN              Accepted = FALSE;

  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    UINT32    Required = 0;
    UINT32    Mask     = 0xFFFFFFFF;
    BOOLEAN   UserCl   = FALSE;
    BOOLEAN   FirstXmp = TRUE;
    UINT32    FirstCl  = 0;
    CAS_DIMM  Last     = { 0, 0, FALSE, 0, 0, 0 };
    BOOLEAN   Any      = FALSE;
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_TIMING  T;
        UINT32       DimmMask;
        UINT32       Cl;
        LoadDimmTiming (Data, Channel, Dimm, Profile, &T);
        if ((T.Out->Status != DIMM_STATUS_PRESENT) || (T.Xmp && !IsDimmProfileAvailable (T.Out, Profile))) {
          continue;
        }

        Last.LpddrBits = FALSE;
        if (T.Xmp) {
          if (IS_DDR3 (&T)) {
            Last.Base = 4;  Last.Max = 18;  Last.Taa = TimeAt (&T, T.Spd[187 + T.X], 212 + T.X);
            // The mask widths match Max: 15 bits from CL 4 reach 18, and the 18 bits used for DDR4
            // from CL 7 reach 24.
            DimmMask  = Word (&T, 188 + T.X) & 0x7FFF;
          } else {
            Last.Base = 7;  Last.Max = 24;  Last.Taa = TimeAt (&T, T.Spd[401 + T.X], 430 + T.X);
            DimmMask  = (Word (&T, 397 + T.X) | ((UINT32)Word (&T, 399 + T.X) << 16)) & 0x3FFFF;
          }
        } else if (IS_DDR4 (&T)) {
          Last.Base = 7;  Last.Max = 24;  Last.Taa = TimeAt (&T, T.Spd[24], 123);
          DimmMask  = (Word (&T, 20) | ((UINT32)Word (&T, 22) << 16)) & 0x3FFFF;
        } else if (IS_LP_DDR4 (&T)) {
          Last.Base = 3;  Last.Max = 40;  Last.Taa = TimeAt (&T, T.Spd[24], 123);  Last.LpddrBits = TRUE;
          // Bit 20 is the highest one kept and stands for CL 40, the value of Max.
          DimmMask  = (Word (&T, 20) | ((UINT32)Word (&T, 22) << 16)) & 0x155DFF;
        } else {
          Last.Base = 4;  Last.Max = 18;  Last.Taa = TimeAt (&T, T.Spd[16], 35);
          DimmMask  = Word (&T, 14) & 0x7FFF;
        }

        Last.Mtb = T.Mtb;
        Last.Ftb = T.Ftb;
        Cl       = TimeToClocks (Data, Last.Taa, T.Tck);
        // A user latency opens this DIMM's mask completely, so the SPD no longer limits it. UserCl
        // also forbids the search below to slow the clock when the user profile is selected.
        if ((Profile == MEMORY_PROFILE_USER) && (T.In->UserTiming.tCL != 0)) {
          Cl       = T.In->UserTiming.tCL;
          DimmMask = 0xFFFFFFFF;
          UserCl   = TRUE;
          if (IS_DDR4 (&T)) {
            Last.Base = 7;
            Last.Max  = 24;
          }
        }

        if (IS_DDR4 (&T)) {
          // A DDR4 latency of 23, computed or set by the user, is raised to 24 before DIMMs are
          // compared.
          if (Cl == 23) {
            Cl = 24;
          }
          if ((Profile == MEMORY_PROFILE_USER) && (Selected == MEMORY_PROFILE_USER) && (Cl > Last.Max)) {
            Cl = Last.Max;
          }
        }

        if (T.Xmp) {
          if (FirstXmp) {
            FirstCl  = Cl;
            FirstXmp = FALSE;
          } else if (Cl != FirstCl) {
            Outputs->XmpProfileBits = 0;
          }
        }

        if (IS_LPDDR3 (&T)) {
          // Sets bits 4 and 6 whatever the SPD says. They stand for CL 10 and 12 in the DDR4
          // layout and for CL 8 and 10 in the DDR3 layout.
          DimmMask |= 0x50;
        }

        Mask &= DimmMask;
        if (Cl > Required) {
          Required = Cl;
        }
        Any = TRUE;
      }
    }

    UINT32  Tck = Outputs->Controller.Channel[0].Timing[Profile].tCK;
    // With no usable DIMM, Required and Mask still hold their starting values, so there is nothing
    // to search.
    if (!Any || ((Profile >= MEMORY_PROFILE_XMP1) && (Tck == 0))) {
      continue;
    }

    UINT32   Index;
    UINT8    Odd;
    UINT32   RefClock;
    BOOLEAN  Fits = FALSE;
    UINT32   Cl   = Required;
    LookUpProfileTck (Data, Profile, Tck, &Index, &Tck, &Odd, &RefClock);
    // At 833333 fs a tAA of 13750000 needs CL 17; if the mask lacks 17 the next try is 18. If no
    // CL up to 24 is supported, the 133 MHz clock with even ratios steps from 2400 to 2133, where
    // the same tAA needs only 15, and the search starts again from there.
    for (;;) {
      if (Cl <= Last.Max) {
        // A selected user profile is taken as it stands, with neither the support mask nor the 20
        // ns limit applied.
        if ((Profile == MEMORY_PROFILE_USER) && (Selected == MEMORY_PROFILE_USER)) {
          Fits = TRUE;
          break;
        }

        // Testing Max first also bounds this product: 40 x 2500000 is far below 32 bits.
        if (Cl * Tck <= CL_TIME_LIMIT) {
          if (IsCasSupported (&Last, Mask, Cl)) {
            Fits = TRUE;
            break;
          }

          Cl++;
          continue;
        }
      }

      // Too slow a latency at this clock: the next slower clock this reference reaches.
      if ((Profile == MEMORY_PROFILE_USER) && (Selected == MEMORY_PROFILE_USER) && ((Config->UserRatio != 0) || UserCl)) {
        break;
      }

      // Odd ratios are candidates only if HalfRatio is already on: below 2400 at 133 MHz that
      // allows 2267, otherwise 2133 is next.
      UINT32  Allowed = (RefClock == REF_CLOCK_100) ? FREQ_EVEN_100 : FREQ_EVEN_133;
      if (Outputs->HalfRatio != 0) {
        Allowed |= (RefClock == REF_CLOCK_100) ? FREQ_ODD_100 : FREQ_ODD_133;
      }

      UINT32  Next = Index;
      do {
        Next--;
      } while ((Next >= 1) && ((mDramFrequencyTable[Next].Flags & Allowed) == 0));
      if ((Index < 2) || (Next < 1)) {
        break;
      }

      FindFrequencyEntry (Data, RefClock, mDramFrequencyTable[Next].Tck, &Index, &Tck, NULL);
      if (Index == 0) {
        break;
      }
      // The count from the faster clock is stale: the same tAA takes fewer clocks now, so the
      // latency is computed afresh.
      Cl = TimeToClocks (Data, Last.Taa, Tck);
    }

    if (!Fits) {
      continue;
    }

    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      CHANNEL_OUTPUT  *ChannelOut = &Outputs->Controller.Channel[Channel];
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_OUTPUT  *Out = &ChannelOut->Dimm[Dimm];
        // The clock is written with the latency because the search may have slowed it. Later steps
        // load tCK from these records and so count in the final clock.
        if (Out->Status == DIMM_STATUS_PRESENT) {
          Out->Timing[Profile].tCL        = (UINT16)Cl;
          Out->Timing[Profile].tCK        = Tck;
          ChannelOut->Timing[Profile].tCL = (UINT16)Cl;
          ChannelOut->Timing[Profile].tCK = Tck;
        }
      }
    }

    if (Profile == Selected) {
      Outputs->Tck = Tck;
      Accepted     = TRUE;
    }
  }

  // Brings the data rate in line with the clock after any slowing; it is set even when the step is
  // about to fail.
  Outputs->DataRate = FindFrequencyEntry (Data, Outputs->RefClockSelector, Outputs->Tck, NULL, NULL, NULL);
  return Accepted;
}

// ---------------------------------------------------------------------------
// Step 3: CAS write latency.
// ---------------------------------------------------------------------------

/// The write latency of a type at a clock, by the controller's table.
STATIC
UINT32
TcwlForClock (
  IN  UINT32   Type,
  IN  UINT32   Tck,
  IN  UINT32   Tcl,
  IN  BOOLEAN  Xmp,
  OUT BOOLEAN  *ForceTcl10
  )
{
  *ForceTcl10 = FALSE;
  // Type is a DRAM_TYPE value, not SPD byte 2. The limits are periods from the frequency table, so
  // 833333 covers 2400 and 938000 covers 2133. At some clocks the choice depends on the read
  // latency: at 2400 a tCL below 16 gives 14, otherwise 16. A return of 0 means the table has no
  // entry for the clock.
  if (Type == DRAM_TYPE_DDR4) {
    if (Tck <= 769231) {
      return 18;
    } else if (Tck <= 833333) {
      return (Tcl < 16) ? 14 : 16;
    } else if (Tck <= 938000) {
      return 14;
    } else if (Tck <= 1071429) {
      return 12;
    } else if (Tck <= 1250000) {
      return (Tcl < 11) ? 9 : 11;
    } else if (Tck <= 1500000) {
      return 9;
    } else if (Xmp) {
      return 0;
    }
    return (Tck <= 1875000) ? 9 : 0;
  }

  if (Type == DRAM_TYPE_DDR3) {
    if (Tck <= 938000) {
      return 10;
    } else if (Tck <= 1071429) {
      return 9;
    } else if (Tck <= 1250000) {
      return 8;
    } else if (Tck <= 1875000) {
      return 7;
    }
    return (Tck <= 2500000) ? 5 : 0;
  }

  // The remaining types, which are the LPDDR3 ones. A clock slower than 1666667 fs gives 7 and
  // asks the caller to set tCL to 10 with it.
  if (Tck <= 1071429) {
    return 9;
  } else if (Tck <= 1500000) {
    return 7;
  } else if (Tck <= 1666667) {
    return 6;
  }

  *ForceTcl10 = TRUE;
  return 7;
}

// Has its own loop instead of using DeriveField because it may also rewrite tCL. It reads the tCL
// and tCK that SelectCasLatency settled and so must follow that step.
STATIC
BOOLEAN
EFIAPI
DeriveTcwl (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    UINT32   Result     = 0;
    BOOLEAN  ForceTcl10 = FALSE;
    BOOLEAN  FirstXmp   = TRUE;
    UINT32   FirstValue = 0;
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_TIMING  T;
        UINT32       Value = 0;
        BOOLEAN      Force = FALSE;
        LoadDimmTiming (Data, Channel, Dimm, Profile, &T);
        if (T.Out->Status != DIMM_STATUS_PRESENT) {
          continue;
        }

        // As in DeriveField, a DIMM without the extended profile counts as 0 and so disagrees with
        // a DIMM that has a value.
        if (T.Xmp && !IsDimmProfileAvailable (T.Out, Profile)) {
          Value = 0;
        } else if (T.Xmp && IS_DDR3 (&T)) {
          Value = ClocksAt (&T, T.Spd[190 + T.X], 0);
        } else {
          Value = TcwlForClock (T.Out->DramType, T.Tck, T.Out->Timing[Profile].tCL, T.Xmp, &Force);
          // One DIMM asking for it is enough: tCL then becomes 10 for the whole profile, since all
          // DIMMs share one setting.
          ForceTcl10 |= Force;
        }

        if ((Profile == MEMORY_PROFILE_USER) && (T.In->UserTiming.tCWL != 0)) {
          Value = T.In->UserTiming.tCWL;
        }

        if (T.Xmp) {
          if (FirstXmp) {
            FirstValue = Value;
            FirstXmp   = FALSE;
          } else if (Value != FirstValue) {
            Data->Outputs.XmpProfileBits = 0;
          }
        }

        if (Value > Result) {
          Result = Value;
        }
      }
    }

    SetProfileField (Data, Profile, FIELD (tCWL), Result);
    if (ForceTcl10) {
      SetProfileField (Data, Profile, FIELD (tCL), 10);
    }
  }

  return TRUE;
}

// ---------------------------------------------------------------------------
// Step 23: DRAM supply voltage.
// ---------------------------------------------------------------------------

STATIC
UINT32
ClampXmpVdd (
  IN UINT32  Volts,
  IN UINT32  Fraction
  )
{
  // The fraction is cut to 999 so that it cannot carry into the volts; the result is then held
  // between 1000 and 2000 mV.
  UINT32  Mv = Volts * 1000 + ((Fraction > 999) ? 999 : Fraction);
  if (Mv < 1000) {
    return 1000;
  }

  return (Mv > 2000) ? 2000 : Mv;
}

// Takes the highest voltage in mV that any DIMM needs in a profile. The result goes to the Vdd
// arrays, not to the timing records, and differing extended-profile voltages do not withdraw the
// profiles.
STATIC
BOOLEAN
EFIAPI
DeriveVdd (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    if (!IsProfileAvailable (Data, Profile)) {
      continue;
    }

    // Profiles 0 and 1 cannot end below 1100 mV, not even through a smaller user value.
    UINT32  Result = (Profile >= MEMORY_PROFILE_XMP1) ? 0 : 1100;
    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        DIMM_TIMING  T;
        UINT32       Mv;
        LoadDimmTiming (Data, Channel, Dimm, Profile, &T);
        if (T.Out->Status != DIMM_STATUS_PRESENT) {
          continue;
        }

        if (T.Xmp) {
          if (!IsDimmProfileAvailable (T.Out, Profile)) {
            Mv = 0;
          } else if (IS_DDR3 (&T)) {
            UINT8  Byte = T.Spd[185 + T.X];
            // Bits 5-6 are whole volts and bits 0-4 steps of 50 mV: 0x2D gives 1 V + 13 x 50 mV =
            // 1650 mV.
            Mv = ClampXmpVdd ((Byte >> 5) & 0x03, (Byte & 0x1F) * 50);
          } else {
            UINT8  Byte = T.Spd[393 + T.X];
            // Bit 7 is the whole volt and the rest steps of 10 mV: 0xA3 gives 1 V + 35 x 10 mV =
            // 1350 mV.
            Mv = ClampXmpVdd (Byte >> 7, (Byte & 0x7F) * 10);
          }
        } else if (IS_DDR4 (&T)) {
          Mv = 1200;
        } else if (IS_LP_DDR4 (&T)) {
          Mv = ((T.Spd[11] & BIT0) != 0) ? 1200 : 1500;
        } else {
          Mv = 1500;
          // The bits are tested from the higher voltage to the lower, so a module that supports
          // several gets the lowest of them.
          if ((T.Spd[6] & BIT1) != 0) {
            Mv = 1350;
          }
          if ((T.Spd[6] & BIT2) != 0) {
            Mv = 1200;
          }
        }

        // One setting in mV for all DIMMs; 0 leaves the SPD voltage in place.
        if ((Profile == MEMORY_PROFILE_USER) && (Data->Inputs.Config.UserTiming34 != 0)) {
          Mv = Data->Inputs.Config.UserTiming34;
        }

        if (Mv > Result) {
          Result = Mv;
        }
      }
    }

    Outputs->Vdd[Profile] = Result;
    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        Outputs->Controller.Channel[Channel].Dimm[Dimm].Vdd[Profile] = Result;
      }
    }
  }

  return TRUE;
}

// ---------------------------------------------------------------------------
// The step list.
// ---------------------------------------------------------------------------

typedef BOOLEAN (EFIAPI *SPD_TIMING_STEP)(IN MEMORY_INIT_DATA *Data);

// The order carries dependencies: DeriveTcwl reads tCL, DeriveTrp takes the maximum with what
// DeriveTrcd stored, and DeriveTrpab compares against that merged value. A withdrawal of the
// extended profiles also reaches only the steps placed after it.
STATIC CONST SPD_TIMING_STEP  mSpdTimingSteps[] = {
  GetSpdTimebases,
  SelectProfileTck,
  SelectCasLatency,
  DeriveTcwl,
  DeriveTras,
  DeriveTrcd,
  CompareXmpTrc,
  DeriveTrefi,
  DeriveTrfc,
  DeriveTrp,
  DeriveTrpab,
  DeriveTfaw,
  DeriveTrrd,
  DeriveTrtp,
  DeriveTwr,
  DeriveTwtr,
  DeriveTrfc2,
  DeriveTrfc4,
  DeriveTrrdL,
  DeriveTrrdS,
  DeriveTwtrL,
  DeriveTwtrS,
  DeriveCommandRate,
  DeriveVdd,
};

#if defined (MDE_CPU_IA32)
// Adding or removing a step means changing this count too.
STATIC_ASSERT (sizeof (mSpdTimingSteps) / sizeof (mSpdTimingSteps[0]) == 24, "SPD timing steps");
#endif

// Runs the steps in order and stops at the first that fails, leaving the outputs of the earlier
// steps in place. A FALSE therefore means that no usable latency was found for the selected
// profile and that the fields after tCL were not derived.
BOOLEAN
EFIAPI
RunSpdTimingSteps (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT32 i = 0; i < sizeof (mSpdTimingSteps) / sizeof (mSpdTimingSteps[0]); i++) {
    if (!mSpdTimingSteps[i](Data)) {
      return FALSE;
    }
  }

  return TRUE;
}
