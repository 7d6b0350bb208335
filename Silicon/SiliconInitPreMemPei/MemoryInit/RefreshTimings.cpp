/** @file
  The refresh, ZQ-calibration and self-refresh timing registers of each
  present channel, from the selected profile's timings, the DRAM type and
  the data rate.
**/
#include "MemoryInit.h"

// Programs five memory controller registers for each present channel. ProgramRefreshTimings walks
// the channels, calls one helper for the refresh interval and one for self-refresh exit, then
// writes the ZQ and miscellaneous registers itself. The three Get functions turn the DRAM type and
// a rate or clock period into clock counts and touch no register. The DRAM type, data rate, unit
// interval and selected timings must be settled first, because the helpers read them.
#define MC_REFRESH_CONTROL    0x4238
#define MC_REFRESH_TIMING     0x423C
#define MC_SELF_REFRESH       0x4240
#define MC_REFRESH_MISC       0x4244
#define MC_ZQ_TIMING          0x4248
#define MC_CHANNEL_STRIDE     0x400

VOID
EFIAPI
ProgramRefreshInterval (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  TIMING_RECORD  *T = SelectedTiming (Data, Channel);
  UINT32         R  = T->tREFI;
  if (Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES) {
    // Two-pass training refreshes a little faster.
    R = (R * 972 + 500) / 1000;
  }

  // R * 89 / 10240 is 8.9 times R in units of 1024, so 8320 gives 72. The field has seven bits;
  // from R = 14728 on the cap of 127 keeps the shift from losing the top bit.
  UINT32  X9     = R * 89 / 10240;
  UINT32  Offset = MC_CHANNEL_STRIDE * Channel;
  UINT32  Control = McRead32 (Data, MC_REFRESH_CONTROL + Offset);
  // Bits 8 to 24 keep what the register held, which is why it is read first.
  Control = (Control & 0x01FFFF00U) | 0x40 | (((X9 > 127) ? 127 : X9) << 25);
  McWrite32 (Data, MC_REFRESH_CONTROL + Offset, Control);

  UINT32  Rfc = T->tRFC;
  // Both values are capped so that a long interval cannot run into tRFC at bit 16: 8320 and 374
  // give 0x01762080.
  McWrite32 (Data, MC_REFRESH_TIMING + Offset, ((R > 0xFFFF) ? 0xFFFF : R) | (((Rfc > 0x3FF) ? 0x3FF : Rfc) << 16));
}

UINT32
EFIAPI
GetZqLongTime (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            DataRate
  )
{
  switch (Data->Outputs.DramType) {
    case DRAM_TYPE_LPDDR3: {
      UINT32  Tck = 2 * (UINT32)Data->Outputs.UnitIntervalPs;
      // Rounds down: a unit interval of 625 ps makes Tck 1250 and the result 288. A zero interval
      // returns 0 instead of dividing by it.
      return (Tck == 0) ? 0 : 360000 / Tck;
    }
    case DRAM_TYPE_DDR4:
      return 512;
    default:
      break;
  }

  return (DataRate <= 1600) ? 256 : (DataRate < 1868) ? 299 : (DataRate < 2134) ? 342 : (DataRate < 2401) ? 384
         : (DataRate < 2668) ? 427 : (DataRate <= 2933) ? 470 : 512;
}

UINT32
EFIAPI
GetModeRegisterSetTime (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            DataRate
  )
{
  if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
    return 24;
  }

  return (DataRate < 1601) ? 12 : (DataRate < 1868) ? 14 : (DataRate < 2134) ? 16 : (DataRate < 2401) ? 18
         : (DataRate < 2668) ? 20 : (DataRate < 2801) ? 21 : (DataRate <= 2933) ? 22 : (DataRate <= 3000) ? 23 : 24;
}

UINT32
EFIAPI
GetZqShortTime (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Tck
  )
{
  switch (Data->Outputs.DramType) {
    case DRAM_TYPE_DDR4:
      return 128;
    case DRAM_TYPE_LPDDR3:
      return CeilDiv (90000000, Tck);
    default: {
      UINT32  Clocks = CeilDiv (80000000, Tck);
      // 64 clocks is the floor: a Tck of 1250000 gives exactly 64, and slower clocks stay there.
      return (Clocks < 65) ? 64 : Clocks;
    }
  }
}

VOID
EFIAPI
ProgramSelfRefreshTimings (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  TIMING_RECORD  *T    = SelectedTiming (Data, Channel);
  UINT32         Rate  = Data->Outputs.DataRate;
  UINT32         Z     = GetZqLongTime (Data, Rate);
  UINT32         M     = GetModeRegisterSetTime (Data, Rate);
  UINT32         N10   = CeilDiv (10000000, T->tCK);
  // The values are unsigned, so an N10 below 8 must become 0 rather than wrap to a huge offset.
  UINT32         XsOff = (N10 > 8) ? N10 - 8 : 0;
  UINT32         Exit;

  if (XsOff > 15) {
    XsOff = 15;
  }

  switch (Data->Outputs.DramType) {
    case DRAM_TYPE_DDR4:
      Exit = (Rate < 1868) ? 597 : (Rate <= 2400) ? 768 : 1024;
      break;
    case DRAM_TYPE_LPDDR3:
      Exit = (UINT32)T->tRFC + N10;
      Exit = (Exit > 0xFFF) ? 0xFFF : Exit;
      break;
    default:
      Exit = 512;
      break;
  }

  // Each part is limited to its field so none spills into the next. DDR4 at 1600 with tCK 1250000
  // has Exit 597, XsOff 0, Z 512 and M 24, which packs to 0x62000255.
  UINT32  Value = (Exit & 0xFFF) | (XsOff << 12) | (((Z > 0x3FF) ? 0x3FF : Z) << 16) | (((M > 31) ? 31 : M) << 26);
  McWrite32 (Data, MC_SELF_REFRESH + MC_CHANNEL_STRIDE * Channel, Value);
}

VOID
EFIAPI
ProgramRefreshTimings (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    UINT32  Offset = MC_CHANNEL_STRIDE * Channel;
    ProgramRefreshInterval (Data, Channel);
    ProgramSelfRefreshTimings (Data, Channel);
    UINT32  Short = GetZqShortTime (Data, SelectedTiming (Data, Channel)->tCK);
    McWrite32 (Data, MC_ZQ_TIMING + Offset,
               ((Short & 0x3FF) << 10) | ((Data->Outputs.DramType == DRAM_TYPE_LPDDR3) ? 0x100U : 0x80U));
    McWrite32 (Data, MC_REFRESH_MISC + Offset, 0x4000);
  }
}
