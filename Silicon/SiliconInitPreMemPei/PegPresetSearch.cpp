/** @file
  The Gen3 preset search of the PEG ports.  Every lane of a searched port
  tries each preset of the list; the on-die error sampler (host bridge
  0:7.0) measures how far the lane's sampling point can move in time (and,
  optionally, whether it survives a receiver voltage offset) before errors
  appear; each lane keeps the preset with the best score, and the result
  goes to PEG_LINK_HOB for the next boot to reuse.  Also the preset to
  coefficient conversion the DMI and PEG steps use.
**/
#include "PegLink.h"
#include "Heci.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/TimerLib.h>

namespace {

//
// Pre- and post-cursor of presets P0-P9, in thousandths of the full swing.
//
struct PRESET_RATIO {
  // Only the two cursors are stored. The main cursor is whatever they leave of the full swing, so
  // a preset's three coefficients add up to that swing.
  UINT16  Pre, Post;
};

CONST PRESET_RATIO  mPresetRatios[10] = {
  { 0, 250 }, { 0, 167 }, { 0, 200 }, { 0, 125 }, { 0, 0 },
  { 100, 0 }, { 125, 0 }, { 100, 200 }, { 125, 125 }, { 166, 0 },
};

// Stands in for preset numbers of 10 and above, so an out-of-range number gets the P7 ratios and
// does not index past the table.
CONST PRESET_RATIO  mOtherPresetRatio = { 100, 200 };

// Scales in 32 bits and rounds half up. A swing of 62 at ratio 125 gives 7750, so 7 with remainder
// 750, and returns 8. With the ratios above (at most 250) the result is at most 64 and fits the
// byte.
UINT8
ScaleRounded (
  IN UINT8   FullSwing,
  IN UINT16  Ratio
  )
{
  UINT32  Product = (UINT32)FullSwing * Ratio;
  UINT32  Value   = Product / 1000;

  if (Product % 1000 > 499) {
    Value++;
  }
  return (UINT8)Value;
}

}  // namespace

// Rounds pre- and post-cursor separately and gives the remainder to the main cursor, so rounding
// cannot break the sum. Preset 7 at a full swing of 40 yields pre 4, post 8 and cursor 28.
VOID
EFIAPI
ComputePresetCoefficients (
  IN  UINT8  Preset,
  IN  UINT8  FullSwing,
  OUT UINT8  *Pre,
  OUT UINT8  *Cursor,
  OUT UINT8  *Post
  )
{
  CONST PRESET_RATIO  *Ratio = (Preset < 10) ? &mPresetRatios[Preset] : &mOtherPresetRatio;

  *Pre    = ScaleRounded (FullSwing, Ratio->Pre);
  *Post   = ScaleRounded (FullSwing, Ratio->Post);
  *Cursor = (UINT8)(FullSwing - *Pre - *Post);
}

namespace {

// The order matters twice: a short search tries only the first four entries (7, 8, 3, 5), and on
// equal scores the entry tried earlier is kept. P4 is not in the list.
CONST UINT8  mPresetList[9] = { 7, 8, 3, 5, 0, 1, 2, 6, 9 };

#define FIRST_LISTED_PRESET        7
// Marks a lane that was not measured. It must stay below 0, because 0 is a real result meaning no
// margin.
#define NO_RESULT                  (-1)
#define TIMING_STEPS               24
#define TIMING_PASSES              30
// Margins are in hundredths of a timing step. A threshold crossed at the last step, 24,
// interpolates to between 2300 and 2400, so a lane that never reaches the threshold has to score
// above that.
#define TIMING_OFF_RANGE_SCORE     2500
// Larger than any timing score, so a lane that earns this bonus (400 + 3000 at least) outranks one
// that has timing margin alone (2500 at most).
#define VOLTAGE_PASS_SCORE         3000
// Compared with "greater than", so a timing score of 400, four full steps, is the lowest that
// earns the voltage bonus.
#define VOLTAGE_BONUS_FLOOR        399
#define VOLTAGE_OFFSET_UNITS       170
#define VOLTAGE_ATTEMPTS           3
#define RECOVERY_ATTEMPTS          3
#define RECOVERY_WAIT_US           10000
// Limits the counts fed to the logarithm. Two counts above it look equal, a case InterpolateMargin
// has to handle.
#define ERROR_COUNT_CLAMP          40000

// Sampler counter blocks: control, selection, mask, count.
#define SAMPLER_BLOCKS             4
#define SAMPLER_CONTROL(k)         (0x10 * (k) + 0x0)
#define SAMPLER_SELECTION(k)       (0x10 * (k) + 0x4)
#define SAMPLER_MASK(k)            (0x10 * (k) + 0x8)
#define SAMPLER_COUNT(k)           (0x10 * (k) + 0xC)
#define SAMPLER_CONFIG(Register)   PCI_EXPRESS_LIB_ADDRESS (0, 7, 0, Register)

// Timing offset of a lane's sampling point (0:1.0).
#define PEG_LANE_PHY_CONTROL       0xA00       // + 0x10 x lane; bit 10 applies the offset
#define PEG_LANE_OFFSET_ENABLE     BIT10
#define PEG_BUNDLE_OFFSET_B        0x900       // + 0x20 x bundle
#define PEG_BUNDLE_OFFSET_A        0x90C

// Receiver offset codes (0:1.0 0x914 + 0x20 x bundle).
#define PEG_RX_OFFSET              0x914
#define RX_SELECT_FIRST            0x31
#define RX_SELECT_SECOND           0x32
// The exact number of codes. Each move of the walk changes A + 2B + 3C by one, and that sum peaks
// at 12 + 8 + 24 = 44, so there are 44 codes on each side of zero plus one for zero itself.
#define RX_TABLE_ENTRIES           89
#define RX_A(Code)                 ((Code) & 0xF)
#define RX_B(Code)                 (((Code) >> 4) & 0x7)
#define RX_C(Code)                 (((Code) >> 7) & 0xF)
#define RX_SIGN                    BIT11
#define RX_A_MAX                   12
#define RX_B_MAX                   4
#define RX_C_MAX                   8

// A goes to bits 11 and up of the bundle's 0x90C register. B goes to bits 10-17 and C to bit 28 of
// its 0x900 register.
struct TIMING_OFFSET {
  UINT8  A, B, C;
};

// Entry Step - 1 belongs to step Step. Step 0 is the centred sampling point and has no entry.
CONST TIMING_OFFSET  mTimingOffsets[TIMING_STEPS] = {
  { 0x01, 0x28, 0 }, { 0x02, 0x3C, 0 }, { 0x03, 0x44, 0 }, { 0x04, 0x68, 0 }, { 0x05, 0x7B, 0 }, { 0x07, 0x90, 0 },
  { 0x08, 0xA8, 0 }, { 0x08, 0xBB, 0 }, { 0x0B, 0xD5, 0 }, { 0x0C, 0xDD, 0 }, { 0x0B, 0xEE, 0 }, { 0x0F, 0x86, 1 },
  { 0x11, 0x93, 1 }, { 0x0E, 0x99, 1 }, { 0x11, 0xA8, 1 }, { 0x10, 0xB1, 1 }, { 0x14, 0xBF, 1 }, { 0x13, 0xC6, 1 },
  { 0x14, 0xCD, 1 }, { 0x16, 0xD8, 1 }, { 0x18, 0xE3, 1 }, { 0x1D, 0xF3, 1 }, { 0x18, 0xF6, 1 }, { 0x17, 0xF8, 1 },
};

///
/// One margin measurement on one port.
///
struct MARGIN_WALK {
  PCIE_PORT_OPS         *Ctx;
  PRESET_SEARCH_PARAMS  *Params;
  PEG_PORT_RECORD       *Port;
  UINT32                Base;
  // The speed and width the link must hold during the measurement. A difference from either counts
  // as a changed link and is what recovery waits to see restored.
  UINT8                 Speed;
  UINT8                 Width;
  // Handed through to WaitLinkTrained. It is the search's RecoveryFlag, which ends up in the
  // settings HOB.
  UINT8                 *Flag;
};

// ----- The sampler -----

VOID
ResetCounters (
  IN UINT32  Base
  )
{
  for (UINT32 Block = 0; Block < SAMPLER_BLOCKS; Block++) {
    MmioWrite32 (Base + SAMPLER_CONTROL (Block), 0x40000);
    MmioWrite32 (Base + SAMPLER_SELECTION (Block), 0);
    MmioWrite32 (Base + SAMPLER_MASK (Block), 0xFF000000);
    MmioWrite32 (Base + SAMPLER_COUNT (Block), 0);
  }
}

// Block k gets selection 0xA100 + k, and ReadErrorCount later picks the block by the port's
// function number, so the block order here has to match the function order. The selections are
// written before the control registers that start the blocks.
VOID
StartCounters (
  IN UINT32  Base
  )
{
  for (UINT32 Block = 0; Block < SAMPLER_BLOCKS; Block++) {
    MmioWrite32 (Base + SAMPLER_SELECTION (Block), 0xA100 + Block);
  }
  MmioWrite32 (Base + SAMPLER_CONTROL (0), 0x110000);
  MicroSecondDelay (1000);
  for (UINT32 Block = 0; Block < SAMPLER_BLOCKS; Block++) {
    MmioWrite32 (Base + SAMPLER_CONTROL (Block), 0x22100 + Block);
  }
}

//
// The routing registers of the sampler, in the order they are written.
//
enum ROUTING_SPACE { ROUTE_MCHBAR, ROUTE_DMIBAR, ROUTE_PEG0, ROUTE_PEG1, ROUTE_PEG2, ROUTE_SLOT3 };

struct ROUTING_REGISTER {
  UINT8   Space;
  UINT16  Offset;
  UINT32  Value;
};

// OpenMarginSampler writes these values, and CloseMarginSampler writes 0 to the same registers.
// What they held before the search is not kept.
CONST ROUTING_REGISTER  mSamplerRouting[] = {
  { ROUTE_MCHBAR, 0x6430, 3 }, { ROUTE_MCHBAR, 0x643C, 0 }, { ROUTE_MCHBAR, 0x6434, 0x76543210 },
  { ROUTE_MCHBAR, 0x7168, 7 }, { ROUTE_MCHBAR, 0x7198, 0x2B }, { ROUTE_MCHBAR, 0x7180, 0x76543210 },
  { ROUTE_MCHBAR, 0x7170, 7 }, { ROUTE_MCHBAR, 0x7194, 0 }, { ROUTE_MCHBAR, 0x7184, 0x76543210 },
  { ROUTE_DMIBAR, 0xC40, 0xB }, { ROUTE_DMIBAR, 0xCB0, 0 }, { ROUTE_DMIBAR, 0xC44, 0x76540210 },
  { ROUTE_MCHBAR, 0x718C, 0xB }, { ROUTE_MCHBAR, 0x719C, 0 }, { ROUTE_MCHBAR, 0x7188, 0x76543210 },
  { ROUTE_PEG0, 0xC70, 3 }, { ROUTE_PEG0, 0xC7C, 0 }, { ROUTE_PEG0, 0xC40, 7 }, { ROUTE_PEG0, 0xCB0, 0x29 },
  { ROUTE_PEG0, 0xC44, 0x76543210 },
  { ROUTE_PEG1, 0xC40, 7 }, { ROUTE_PEG1, 0xCB0, 0x29 }, { ROUTE_PEG1, 0xC44, 0x76543200 },
  { ROUTE_PEG2, 0xC40, 0xB }, { ROUTE_PEG2, 0xCB0, 0 }, { ROUTE_PEG2, 0xC44, 0x76543010 },
  { ROUTE_SLOT3, 0xA04, 2 },
  { ROUTE_MCHBAR, 0x6438, 0x014A0000 },
};

UINT32
RoutingAddress (
  IN PCIE_PORT_OPS           *Ctx,
  IN CONST ROUTING_REGISTER  *Register
  )
{
  switch (Register->Space) {
    case ROUTE_MCHBAR: return Ctx->SaPeg->MchBar + Register->Offset;
    case ROUTE_DMIBAR: return Ctx->SaPeg->DmiBar + Register->Offset;
    case ROUTE_PEG0:   return PEG_FUNCTION_CONFIG (0) + Register->Offset;
    case ROUTE_PEG1:   return PEG_FUNCTION_CONFIG (1) + Register->Offset;
    case ROUTE_PEG2:   return PEG_FUNCTION_CONFIG (2) + Register->Offset;
    default:           return Ctx->SaPeg->SamplerRoutingBase + Register->Offset;
  }
}

// Restarts the counters before the dwell, so the result covers only errors seen at the current
// sampling point. The dwell is in microseconds. The counters are shared by the ports, so a restart
// also drops the counts of the others.
UINT32
CountErrors (
  IN MARGIN_WALK  *Walk,
  IN UINT32       Dwell
  )
{
  Walk->Ctx->RestartErrorCounters (Walk->Ctx, Walk->Base);
  MicroSecondDelay (Dwell);
  return Walk->Ctx->ReadErrorCount (Walk->Ctx, Walk->Base, Walk->Port);
}

// ----- Timing margin -----

EFI_STATUS
SetTimingOffset (
  IN CONST UINT8  *Lanes,
  IN UINT8        Count,
  IN UINT32       Step
  )
{
  UINT8   Bundles[PEG_MAX_BUNDLES];
  UINT32  BundleCount = 0;
  UINT32  A = 0, B = 0, C = 0;

  // Rejected before any register is touched. The walk keeps its steps within 0 to 24, which is why
  // its calls can ignore the status.
  if (Step > TIMING_STEPS) {
    return EFI_INVALID_PARAMETER;
  }
  if (Step != 0) {
    A = mTimingOffsets[Step - 1].A;
    B = mTimingOffsets[Step - 1].B;
    C = mTimingOffsets[Step - 1].C;
  }

  // Offset values belong to a bundle of two lanes, while the enable bit belongs to one lane. The
  // enables are cleared first so the shared values do not change under a lane that is using them.
  // Lanes 2 and 3 both give bundle 1, which is collected once.
  for (UINT8 Index = 0; Index < Count; Index++) {
    UINT8    Lane   = Lanes[Index] & 0xF;
    UINT8    Bundle = Lane >> 1;
    BOOLEAN  Seen   = FALSE;

    MmioAnd32 (PEG_CONFIG_BASE + PEG_LANE_PHY_CONTROL + 0x10 * Lane, ~(UINT32)PEG_LANE_OFFSET_ENABLE);
    for (UINT32 Known = 0; Known < BundleCount; Known++) {
      Seen = Seen || (Bundles[Known] == Bundle);
    }
    if (!Seen && (BundleCount < PEG_MAX_BUNDLES)) {
      Bundles[BundleCount++] = Bundle;
    }
  }

  for (UINT32 Index = 0; Index < BundleCount; Index++) {
    UINT32  Bundle = Bundles[Index];
    MmioAndThenOr32 (PEG_CONFIG_BASE + PEG_BUNDLE_OFFSET_B + 0x20 * Bundle, 0xEFFC03FF, (B << 10) | (C << 28));
    MmioAndThenOr32 (PEG_CONFIG_BASE + PEG_BUNDLE_OFFSET_A + 0x20 * Bundle, 0xFFFE07FF, A << 11);
  }

  // With step 0 the enables stay clear and the offset fields hold zero, which puts the lanes back
  // at the centred point.
  if (Step != 0) {
    for (UINT8 Index = 0; Index < Count; Index++) {
      MmioOr32 (PEG_CONFIG_BASE + PEG_LANE_PHY_CONTROL + 0x10 * (Lanes[Index] & 0xF), PEG_LANE_OFFSET_ENABLE);
    }
  }
  return EFI_SUCCESS;
}

//
// After a pass the link must be back at its speed and width before the
// next one; three recoveries 10 ms apart, each from a centred sampling
// point.
//
EFI_STATUS
RecoverAfterPass (
  IN     MARGIN_WALK  *Walk,
  IN     CONST UINT8  *Lanes,
  IN     UINT8        Count,
  IN OUT UINT32       *Start
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;

  for (UINT32 Attempt = 0; Attempt < RECOVERY_ATTEMPTS; Attempt++) {
    // The first wait runs with the sampling point still where the walk left it, unless the walk
    // saw the link change. Only a failed wait pulls it back to the centre.
    Status = Walk->Ctx->WaitLinkTrained (Walk->Ctx, Walk->Params, Walk->Port, Walk->Speed, Walk->Width, Walk->Flag);
    if (!EFI_ERROR (Status)) {
      return EFI_SUCCESS;
    }
    SetTimingOffset (Lanes, Count, 0);
    *Start = 0;
    MicroSecondDelay (RECOVERY_WAIT_US);
  }
  return Status;
}

//
// The timing margin of a set of lanes moved together: walks the sampling
// point out from Start until errors reach the threshold (or in until they
// fall below it), repeating until two results in a row agree within one
// step.
//
EFI_STATUS
WalkTimingMargin (
  IN  MARGIN_WALK  *Walk,
  IN  CONST UINT8  *Lanes,
  IN  UINT8        Count,
  IN  UINT32       Start,
  OUT INT32        *Result
  )
{
  UINT32      Threshold = Walk->Params->TimingErrorThreshold;
  UINT32      Dwell     = Walk->Params->TimingDwell;
  INT32       Margin    = 0;
  INT32       Previous  = NO_RESULT;
  // Counts agreeing neighbours, not results, so reaching 2 takes at least three passes: 700, 750,
  // 760 gives differences of 50 and 10 and stops. Without agreement the last margin is returned
  // after 30 passes, still with success.
  UINT32      Stable    = 0;
  EFI_STATUS  Status;

  for (UINT32 Pass = 0; (Pass < TIMING_PASSES) && (Stable < 2); Pass++) {
    BOOLEAN  Changed = FALSE;
    UINT32   Errors;

    SetTimingOffset (Lanes, Count, Start);
    Errors = CountErrors (Walk, Dwell);
    // Too many errors at the centred point already: there is nothing further in to walk to, so the
    // margin is 0.
    if ((Errors >= Threshold) && (Start == 0)) {
      Margin = 0;
    } else {
      // Start is a guess from an earlier result. If it is still good the walk goes outwards to
      // find the first bad step, otherwise inwards to find the first good one.
      INT32    Direction = (Errors < Threshold) ? 1 : -1;
      INT32    Step      = (INT32)Start;
      UINT32   Last      = Errors;
      BOOLEAN  Found     = FALSE;

      for (;;) {
        Step += Direction;
        if ((Step < 0) || (Step > TIMING_STEPS)) {
          break;
        }
        // Checked before the next offset is applied, so a change seen here was caused by the steps
        // already taken. Error counts from a link that retrained at another speed or width would
        // say nothing about the margin.
        if (HasLinkChanged (Walk->Ctx, Walk->Port, Walk->Speed, Walk->Width)) {
          Changed = TRUE;
          break;
        }
        SetTimingOffset (Lanes, Count, (UINT32)Step);
        Errors = CountErrors (Walk, Dwell);
        // Step is the first bad one and Last the count of the step before it, so the margin lands
        // between 100 x (Step - 1) and 100 x Step.
        if ((Direction > 0) && (Errors >= Threshold)) {
          Margin = InterpolateMargin ((UINT32)Step, Threshold, Errors, Last);
          Found  = TRUE;
          break;
        }
        if ((Direction < 0) && (Errors < Threshold)) {
          Margin = InterpolateMargin ((UINT32)Step, Threshold, Last, Errors);
          Found  = TRUE;
          break;
        }
        Last = Errors;
      }

      if (Changed) {
        // Going outwards, the margin is credited up to the step before the one about to be tried:
        // a change noticed at step 8 gives 700. Going inwards the pass measured nothing, so Margin
        // keeps its earlier value and the agreement count starts over.
        if (Direction > 0) {
          Margin = (Step == 0) ? 0 : 100 * Step - 100;
        } else {
          Previous = NO_RESULT;
          Stable   = 0;
        }
      } else if (!Found) {
        // The walk ran off the end of the table. Outwards, step 24 was still below the threshold.
        // Inwards, even step 0 was at or above it.
        Margin = (Direction > 0) ? TIMING_OFF_RANGE_SCORE : 0;
      }
    }

    // The next pass starts one step inside the margin just found, to skip most of the walk: 750
    // gives step 6. Margins below 200 start from the centre.
    Start = (Margin / 100 > 1) ? (UINT32)(Margin / 100 - 1) : 0;
    if (Previous != NO_RESULT) {
      INT32  Difference = Margin - Previous;
      Stable = ((Difference <= 100) && (Difference >= -100)) ? Stable + 1 : 0;
    }

    // Recovery gets a better chance from the centred point than from the offset that upset the
    // link.
    if (Changed) {
      SetTimingOffset (Lanes, Count, 0);
    }
    Status = RecoverAfterPass (Walk, Lanes, Count, &Start);
    if (EFI_ERROR (Status)) {
      SetTimingOffset (Lanes, Count, 0);
      *Result = Margin;
      return Status;
    }
    Previous = Margin;
  }

  SetTimingOffset (Lanes, Count, 0);
  *Result = Margin;
  return EFI_SUCCESS;
}

// Walks the lanes one at a time. Each starts one step inside its neighbour's margin, on the
// expectation that adjacent lanes are alike; a wrong guess only costs extra steps, since the walk
// can turn inwards. Results are indexed by position in ActiveLanes, not by physical lane. A
// failure ends the measurement with the later lanes still unmeasured.
EFI_STATUS
MeasureTimingMargin (
  IN  MARGIN_WALK  *Walk,
  OUT INT32        *Results
  )
{
  PEG_PORT_RECORD  *Port = Walk->Port;
  EFI_STATUS       Status;

  for (UINT8 Lane = 0; Lane < Port->ActiveLaneCount; Lane++) {
    UINT32  Start = 0;

    Results[Lane] = 0;
    if ((Lane > 0) && (Results[Lane - 1] / 100 > 1)) {
      Start = (UINT32)(Results[Lane - 1] / 100 - 1);
    }
    Status = WalkTimingMargin (Walk, &Port->ActiveLanes[Lane], 1, Start, &Results[Lane]);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Moves the active lanes together, so there is one margin for the port, stored in entry 0. The
// other entries are left as the caller set them.
EFI_STATUS
MeasureTimingMarginAllLanes (
  IN  MARGIN_WALK  *Walk,
  OUT INT32        *Results
  )
{
  Results[0] = 0;
  return WalkTimingMargin (Walk, Walk->Port->ActiveLanes, Walk->Port->ActiveLaneCount, 0, &Results[0]);
}

// ----- Voltage margin (receiver offset codes) -----

struct RX_OFFSET_ENTRY {
  // Signed distance in walk moves from the trained code, which sits at position 0. Position and
  // weight rise together over the whole table.
  INT16   Position;
  UINT16  Code;
};

struct RX_OFFSET_TABLE {
  RX_OFFSET_ENTRY  Entry[RX_TABLE_ENTRIES];
  UINT32           Count;
};

// The signed weight of a code: 40 for each B, 80 for each C and 15 for each A, positive when the
// sign bit is set. The largest code {12, 4, 8} weighs 20 x 40 + 180 = 980.
INT32
RxWeight (
  IN UINT16  Code
  )
{
  INT32  Weight = (INT32)(RX_B (Code) + 2 * RX_C (Code)) * 40 + (INT32)RX_A (Code) * 15;
  return ((Code & RX_SIGN) != 0) ? Weight : -Weight;
}

UINT16
RxCode (
  IN UINT16  Sign,
  IN UINT32  A,
  IN UINT32  B,
  IN UINT32  C
  )
{
  return (UINT16)(Sign | (C << 7) | (B << 4) | A);
}

// Returns FALSE when the table is full, so a walk that does not end where expected is stopped
// before it writes past the array.
BOOLEAN
RxAppend (
  IN OUT RX_OFFSET_TABLE  *Table,
  IN     INT32            Position,
  IN     UINT16           Code
  )
{
  if (Table->Count >= RX_TABLE_ENTRIES) {
    return FALSE;
  }
  Table->Entry[Table->Count].Position = (INT16)Position;
  Table->Entry[Table->Count].Code     = Code;
  Table->Count++;
  return TRUE;
}

//
// Walks outwards (away from zero) from {A, B, C} to the largest code,
// appending each code at the next position.
//
BOOLEAN
RxWalkOutwards (
  IN OUT RX_OFFSET_TABLE  *Table,
  IN     UINT16           Sign,
  IN     UINT32           A,
  IN     UINT32           B,
  IN     UINT32           C,
  IN     INT32            Position,
  IN     INT32            Delta
  )
{
  // The three moves add 15, 25 and 40 of weight, so the weight grows strictly with each entry.
  // From {12, 0, 0} the next codes are {11, 1, 0} and {12, 1, 0}. The loop ends only if the fields
  // start within their maxima, which BuildRxOffsetTable checks first.
  while (!((A == RX_A_MAX) && (B == RX_B_MAX) && (C == RX_C_MAX))) {
    Position += Delta;
    if (A < RX_A_MAX) {
      A++;
    } else if (B < RX_B_MAX) {
      A--;
      B++;
    } else {
      B--;
      C++;
    }
    if (!RxAppend (Table, Position, RxCode (Sign, A, B, C))) {
      return FALSE;
    }
  }
  return TRUE;
}

// Lays out the codes reachable from the trained one as a single line: outwards on its own side,
// inwards to zero, then through the other sign to its far end. Entries are not sorted by position,
// which is why RxAt searches for them.
EFI_STATUS
BuildRxOffsetTable (
  IN  UINT16           Code,
  OUT RX_OFFSET_TABLE  *Table
  )
{
  UINT32  A    = RX_A (Code), B = RX_B (Code), C = RX_C (Code);
  UINT16  Sign = Code & RX_SIGN;
  // Makes positions grow towards positive weight whichever side the trained code is on, so the
  // sign of Units in RxOffsetCode means the same direction for both.
  INT32   Delta = (Sign != 0) ? 1 : -1;
  INT32   Position = 0;

  Table->Count = 0;
  if ((A > RX_A_MAX) || (B > RX_B_MAX) || (C > RX_C_MAX)) {
    return EFI_DEVICE_ERROR;
  }

  RxAppend (Table, 0, Code);
  if (!RxWalkOutwards (Table, Sign, A, B, C, 0, Delta)) {
    return EFI_INVALID_PARAMETER;
  }

  // Undoes the outward moves in rank, dropping A + 2B + 3C by one each time: {0, 0, 1} is followed
  // by {0, 1, 0}, {1, 0, 0} and {0, 0, 0}.
  while (!((A == 0) && (B == 0) && (C == 0))) {
    Position -= Delta;
    if (A > 0) {
      A--;
    } else if (B > 0) {
      A++;
      B--;
    } else {
      B++;
      C--;
    }
    if (!RxAppend (Table, Position, RxCode (Sign, A, B, C))) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // The other side begins at A = 1, because zero weighs nothing with either sign and is already in
  // the table.
  Position -= Delta;
  Sign      = (UINT16)(Sign ^ RX_SIGN);
  if (!RxAppend (Table, Position, RxCode (Sign, 1, 0, 0)) ||
      !RxWalkOutwards (Table, Sign, 1, 0, 0, Position, -Delta)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

CONST RX_OFFSET_ENTRY *
RxAt (
  IN CONST RX_OFFSET_TABLE  *Table,
  IN INT32                  Position
  )
{
  for (UINT32 Index = 0; Index < Table->Count; Index++) {
    if (Table->Entry[Index].Position == Position) {
      return &Table->Entry[Index];
    }
  }
  return NULL;
}

//
// The code Units of weight away from the table's position-0 code.
//
EFI_STATUS
RxOffsetCode (
  IN  CONST RX_OFFSET_TABLE  *Table,
  IN  INT32                  Units,
  OUT UINT16                 *Code
  )
{
  CONST RX_OFFSET_ENTRY  *Entry = RxAt (Table, 0);
  INT32                  Origin;
  INT32                  Direction = (Units < 0) ? -1 : 1;
  INT32                  Needed    = (Units < 0) ? -Units : Units;

  if (Entry == NULL) {
    return EFI_ABORTED;
  }
  Origin = RxWeight (Entry->Code);
  // Steps away from position 0 until the weight has moved by at least the amount asked for. From a
  // zero code, 170 units stop at position 12 with a weight of 180, since position 11 reaches only
  // 165. A trained code too near the end of the range runs out of entries and gives EFI_ABORTED:
  // above a weight of 810 there is no +170.
  for (INT32 Position = 0;; Position += Direction) {
    INT32  Moved;
    Entry = RxAt (Table, Position);
    if (Entry == NULL) {
      return EFI_ABORTED;
    }
    Moved = RxWeight (Entry->Code) - Origin;
    if ((Moved >= Needed) || (-Moved >= Needed)) {
      *Code = Entry->Code;
      return EFI_SUCCESS;
    }
  }
}

// Two lanes share one receiver register, so lanes 4 and 5 both use bundle 2. RxParity supplies the
// bit that tells them apart.
UINT32 RxRegister (IN UINT8 Lane) { return PEG_CONFIG_BASE + PEG_RX_OFFSET + 0x20 * ((Lane & 0xF) >> 1); }
UINT32 RxParity (IN UINT8 Lane) { return ((Lane & 1) != 0) ? BIT20 : BIT19; }

// Reading needs a write first: it names the lane and the wanted code, and the code then appears in
// bits 1-12 of the same register. The write carries the current low bits along.
UINT16
ReadRxCode (
  IN UINT8  Lane,
  IN UINT8  Select
  )
{
  UINT32  Register = RxRegister (Lane);
  UINT32  Current  = MmioRead32 (Register);

  MmioWrite32 (Register, RxParity (Lane) | ((UINT32)Select << 21) | (Current & 0x7FFE) | 0x68008000);
  return (UINT16)((MmioRead32 (Register) >> 1) & 0xFFF);
}

VOID
WriteRxCode (
  IN UINT8   Lane,
  IN UINT8   Select,
  IN UINT16  Code
  )
{
  MmioWrite32 (RxRegister (Lane), ((0x380U | Select) << 21) | ((UINT32)(Code & 0xFFF) << 1) | RxParity (Lane));
}

//
// Moves both receiver offset codes of the lane Units of weight away from
// their trained values.
//
EFI_STATUS
ApplyRxOffset (
  IN UINT8                  Lane,
  IN CONST RX_OFFSET_TABLE  *Tables,
  IN INT32                  Units
  )
{
  UINT16      First, Second;
  EFI_STATUS  Status;

  // Both codes are worked out before either is written, so a lane whose range is too short keeps
  // its trained values.
  Status = RxOffsetCode (&Tables[0], Units, &First);
  if (!EFI_ERROR (Status)) {
    Status = RxOffsetCode (&Tables[1], Units, &Second);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  WriteRxCode (Lane, RX_SELECT_FIRST, First);
  WriteRxCode (Lane, RX_SELECT_SECOND, Second);
  return EFI_SUCCESS;
}

//
// Whether the lane samples cleanly with its receiver offset moved Units
// away from the trained point.
//
BOOLEAN
VoltageOffsetPasses (
  IN MARGIN_WALK            *Walk,
  IN UINT8                  Lane,
  IN CONST RX_OFFSET_TABLE  *Tables,
  IN INT32                  Units
  )
{
  // A lane whose trained code leaves no room for the offset counts as failing, not as an error.
  // The offset is still applied on return; the caller writes the trained codes back.
  if (EFI_ERROR (ApplyRxOffset (Lane, Tables, Units))) {
    return FALSE;
  }
  return (CountErrors (Walk, Walk->Params->VoltageDwell) < Walk->Params->VoltageErrorThreshold) &&
         !HasLinkChanged (Walk->Ctx, Walk->Port, Walk->Speed, Walk->Width);
}

// Gives each active lane either VOLTAGE_PASS_SCORE or 0, with up to three attempts and a stop at
// the first pass. A pass needs both directions to be good. An unusable trained code or a link that
// does not come back ends the check for the remaining lanes too.
EFI_STATUS
CheckVoltageMargin (
  IN  MARGIN_WALK  *Walk,
  OUT INT32        *Results
  )
{
  PEG_PORT_RECORD  *Port = Walk->Port;
  RX_OFFSET_TABLE  Tables[2];
  EFI_STATUS       Status;

  for (UINT8 Index = 0; Index < Port->ActiveLaneCount; Index++) {
    UINT8    Lane    = Port->ActiveLanes[Index] & 0xF;
    UINT16   Trained[2];
    BOOLEAN  Passed  = FALSE;
    BOOLEAN  Rebuild = TRUE;

    Results[Index] = 0;
    // Read once, before the lane is disturbed. These values are the origin of the offsets and what
    // is written back after each attempt.
    Trained[0] = ReadRxCode (Lane, RX_SELECT_FIRST);
    Trained[1] = ReadRxCode (Lane, RX_SELECT_SECOND);

    for (UINT32 Attempt = 0; (Attempt < VOLTAGE_ATTEMPTS) && !Passed; Attempt++) {
      if (Rebuild) {
        Status = BuildRxOffsetTable (Trained[0], &Tables[0]);
        if (!EFI_ERROR (Status)) {
          Status = BuildRxOffsetTable (Trained[1], &Tables[1]);
        }
        if (EFI_ERROR (Status)) {
          return Status;
        }
        Rebuild = FALSE;
      }

      if (VoltageOffsetPasses (Walk, Lane, Tables, VOLTAGE_OFFSET_UNITS) &&
          VoltageOffsetPasses (Walk, Lane, Tables, -VOLTAGE_OFFSET_UNITS)) {
        Passed         = TRUE;
        Results[Index] = VOLTAGE_PASS_SCORE;
      }
      // Restored whether the attempt passed or not, and before waiting for the link, which could
      // hardly recover with the offset still applied.
      WriteRxCode (Lane, RX_SELECT_FIRST, Trained[0]);
      WriteRxCode (Lane, RX_SELECT_SECOND, Trained[1]);

      for (UINT32 Recovery = 0;; Recovery++) {
        Status = Walk->Ctx->WaitLinkTrained (Walk->Ctx, Walk->Params, Port, Walk->Speed, Walk->Width, Walk->Flag);
        if (!EFI_ERROR (Status)) {
          break;
        }
        // Gives up after the third failed wait, with the trained codes already back in place.
        if (Recovery + 1 >= RECOVERY_ATTEMPTS) {
          return Status;
        }
        WriteRxCode (Lane, RX_SELECT_FIRST, Trained[0]);
        WriteRxCode (Lane, RX_SELECT_SECOND, Trained[1]);
        MicroSecondDelay (RECOVERY_WAIT_US);
        Rebuild = TRUE;
      }
    }
  }
  return EFI_SUCCESS;
}

// Matches by bus, device and function, so the result does not depend on the two arrays being in
// the same order. Entries without a port are skipped, and NULL means the port has no result.
PRESET_SEARCH_RESULT *
FindSearchResult (
  IN PRESET_SEARCH_RESULT  *Results,
  IN UINT8                 Count,
  IN PEG_PORT_RECORD       *Port
  )
{
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Other = Results[Index].Port;
    if ((Other != NULL) && (Other->Bus == Port->Bus) && (Other->Device == Port->Device) &&
        (Other->Function == Port->Function)) {
      return &Results[Index];
    }
  }
  return NULL;
}

// Compares with the width the port is expected to have, so a port already running narrower than
// that also counts.
BOOLEAN
AnyPortLostWidth (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  for (UINT8 Index = 0; Index < Count; Index++) {
    if (Ctx->GetNegotiatedWidth (Ctx, &Ports[Index]) < Ports[Index].ExpectedWidth) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// ===== Arithmetic of the margins =====

INT64
EFIAPI
LogScale (
  IN INT64  Value
  )
{
  // The function approximates 100 x ln(Value / 100) in integers. Each division by 2.718 takes out
  // one unit of the logarithm, worth 100, and the quadratic covers what is left. An input of 1000
  // shrinks to 367 and then 135, giving 200 + 29 = 229, against an exact 230.
  INT64  Decades = 0;

  // Zero has no logarithm and is treated like a count of one. For 100 the quadratic would give 1
  // instead of 0.
  if ((Value == 0) || (Value == 100)) {
    return 0;
  }
  while (Value > 271) {
    Value    = Value * 1000 / 2718;
    Decades += 100;
  }
  return ((-16 * Value + 11578) * Value - 978860) / 10000 + Decades;
}

INT32
EFIAPI
InterpolateMargin (
  IN UINT32  Step,
  IN UINT32  Threshold,
  IN UINT32  Above,
  IN UINT32  Below
  )
{
  // Interpolates on the logarithm of the counts, as errors climb steeply near the edge. Step 8
  // with threshold 10, 100 errors above and 1 below gives 700 + 100 x 229 / 459 = 749. The
  // unsigned division relies on Below being under the threshold and Above at or over it.
  INT64  FT = LogScale (100 * (INT64)MIN (Threshold, (UINT32)ERROR_COUNT_CLAMP));
  INT64  FA = LogScale (100 * (INT64)MIN (Above, (UINT32)ERROR_COUNT_CLAMP));
  INT64  FB = LogScale (100 * (INT64)MIN (Below, (UINT32)ERROR_COUNT_CLAMP));
  INT64  Margin = 100 * (INT64)Step - 100;

  // Equal logarithms would divide by zero. This happens with counts of 0 and 1, or with two counts
  // beyond the clamp; the margin then stays at the whole step.
  if (FA != FB) {
    Margin += (INT64)((UINT32)(100 * (FT - FB)) / (UINT32)(FA - FB));
  }
  return (Margin < 0) ? 0 : (INT32)Margin;
}

// ===== Link checks =====

BOOLEAN
EFIAPI
HasLinkChanged (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Speed,
  IN UINT8            Width
  )
{
  return (Ctx->GetCurrentSpeed (Ctx, Port) != Speed) || (Ctx->GetNegotiatedWidth (Ctx, Port) != Width);
}

// ===== The sampler (PCIE_PORT_OPS slots 22-25) =====

UINT32
EFIAPI
OpenMarginSampler (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  for (UINT32 Index = 0; Index < ARRAY_SIZE (mSamplerRouting); Index++) {
    MmioWrite32 (RoutingAddress (Ctx, &mSamplerRouting[Index]), mSamplerRouting[Index].Value);
  }
  // The sampler's device has to be enabled in the host bridge before its configuration space can
  // be set up. The base address comes next, then memory decoding, and only then can the counters
  // be reached through MMIO.
  PciExpressOr32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DEVEN), DEVEN_MARGIN_SAMPLER);
  PciExpressWrite32 (SAMPLER_CONFIG (0x10), MARGIN_SAMPLER_BASE);
  PciExpressWrite32 (SAMPLER_CONFIG (0x14), 0);
  PciExpressOr16 (SAMPLER_CONFIG (0x04), BIT1);
  ResetCounters (MARGIN_SAMPLER_BASE);
  StartCounters (MARGIN_SAMPLER_BASE);
  return MARGIN_SAMPLER_BASE;
}

VOID
EFIAPI
CloseMarginSampler (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT32         Base
  )
{
  // Close runs in the opposite order: the counters are reset while memory decoding still works,
  // then decoding, base address and the device are switched off, and the routing is cleared last.
  ResetCounters (Base);
  PciExpressAnd16 (SAMPLER_CONFIG (0x04), (UINT16)~BIT1);
  PciExpressWrite32 (SAMPLER_CONFIG (0x10), PciExpressRead32 (SAMPLER_CONFIG (0x10)) & 0xFFF);
  PciExpressWrite32 (SAMPLER_CONFIG (0x14), 0);
  PciExpressAnd32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DEVEN), ~(UINT32)DEVEN_MARGIN_SAMPLER);
  for (UINT32 Index = 0; Index < ARRAY_SIZE (mSamplerRouting); Index++) {
    MmioWrite32 (RoutingAddress (Ctx, &mSamplerRouting[Index]), 0);
  }
}

UINT32
EFIAPI
ReadErrorCount (
  IN PCIE_PORT_OPS    *Ctx,
  IN UINT32           Base,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  // One counter block per PEG function; the mask keeps the index within the four blocks.
  return MmioRead32 (Base + SAMPLER_COUNT (Port->Function & 0x3));
}

VOID
EFIAPI
RestartErrorCounters (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT32         Base
  )
{
  (VOID)Ctx;
  ResetCounters (Base);
  StartCounters (Base);
}

// ===== Margin measurement (PCIE_PORT_OPS slot 29) =====

EFI_STATUS
EFIAPI
MeasureMargins (
  IN     PCIE_PORT_OPS         *Ctx,
  IN     PEG_PORT_RECORD       *Ports,
  IN     UINT8                 Count,
  IN     PRESET_SEARCH_PARAMS  *Params,
  IN     UINT32                Base,
  IN     UINT8                 Mode,
  IN OUT PRESET_SEARCH_RESULT  *Results,
  IN OUT UINT8                 *Flag
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;

  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD       *Port   = &Ports[Index];
    PRESET_SEARCH_RESULT  *Result = FindSearchResult (Results, Count, Port);
    MARGIN_WALK           Walk;

    if (Result == NULL) {
      continue;
    }
    // Cleared before the checks that may skip the port, so a skipped port reports no result rather
    // than the scores of the previous call.
    for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
      Result->LastResult[Lane] = NO_RESULT;
    }
    // The active-lane list is used to index arrays of PEG_MAX_LANES entries, so a larger count is
    // refused before measuring.
    if (Port->ActiveLaneCount > PEG_MAX_LANES) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Port->SearchWanted == 0) || (Port->SearchLinkFailed != 0)) {
      continue;
    }

    Walk.Ctx    = Ctx;
    Walk.Params = Params;
    Walk.Port   = Port;
    Walk.Base   = Base;
    // A Gen3 port is held to speed 3 even if it currently runs slower, so a fallback shows up as a
    // changed link. Slower ports are held to the speed they have now.
    Walk.Speed  = (Port->TargetSpeed > 2) ? 3 : Ctx->GetCurrentSpeed (Ctx, Port);
    Walk.Width  = Ctx->GetNegotiatedWidth (Ctx, Port);
    Walk.Flag   = Flag;
    switch (Mode) {
      case MARGIN_MODE_TIMING:           Status = MeasureTimingMargin (&Walk, Result->LastResult); break;
      case MARGIN_MODE_TIMING_ALL_LANES: Status = MeasureTimingMarginAllLanes (&Walk, Result->LastResult); break;
      case MARGIN_MODE_VOLTAGE:          Status = CheckVoltageMargin (&Walk, Result->LastResult); break;
      default:                           Status = EFI_INVALID_PARAMETER; break;
    }
  }
  return Status;
}

// ===== The search =====

VOID
EFIAPI
SearchGen3Presets (
  IN     PCIE_PORT_OPS          *Ctx,
  IN     PEG_PORT_RECORD        *Ports,
  IN     UINT8                  Count,
  IN     PRESET_SEARCH_PARAMS   *Params,
  IN OUT PRESET_SEARCH_CONTEXT  *Search
  )
{
  BOOLEAN  Replaced  = FALSE;
  BOOLEAN  AnyGen3   = FALSE;
  BOOLEAN  Searching = FALSE;
  UINT32   Base      = 0;

  // Returns without marking a final preset for any port, so the caller leaves the presets in the
  // HOB as they are.
  if (Params->PresetsToTry == 0) {
    return;
  }
  for (UINT8 Index = 0; Index < Search->Count; Index++) {
    for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
      Search->Results[Index].BestScore[Lane]  = NO_RESULT;
      Search->Results[Index].BestPreset[Lane] = Params->PresetList[0];
    }
  }

  // Without saved data the search does not depend on the processor, so Replaced stays FALSE and
  // the check is skipped.
  if (Params->SavedDataPresent != 0) {
    CheckProcessorReplaced (GetPeiServicesTablePointer (), &Replaced);
  }

  // Ports meant for Gen3 that came up slower get another chance before the search decides what to
  // do with them.
  for (UINT8 Index = 0; Index < Count; Index++) {
    if ((Ctx->GetCurrentSpeed (Ctx, &Ports[Index]) < 3) && (Ports[Index].TargetSpeed > 2)) {
      Ctx->ResetEndpointForGen3 (Ctx, &Ports[Index], Params);
    }
  }

  //
  // A port is searched when its method asks for it and nothing saved from
  // an earlier boot still fits: no saved data, another endpoint, another
  // processor, or a policy that always searches.
  //
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD     *Port  = &Ports[Index];
    PRESET_SEARCH_PORT  *S     = FindPresetSearchPort (Params, Port);
    BOOLEAN             Enabled    = (S != NULL) && (S->SearchEnabled != 0);
    BOOLEAN             SavedValid = (Params->SavedDataPresent != 0) && (S != NULL);
    BOOLEAN             Changed    = (S == NULL) || (S->SavedEndpointId != Port->EndpointId);

    Ctx->PortHook (Ctx, Port);
    Port->SearchWanted = (Enabled && (!SavedValid || Changed || Replaced || (Params->AlwaysSearch != 0))) ? 1 : 0;
    // Overrides the decision above: a slower or empty port is not searched, whatever its policy
    // says.
    if ((Port->TargetSpeed < 3) || (Port->EndpointPresent == 0)) {
      Port->SearchWanted = 0;
    } else {
      AnyGen3 = TRUE;
    }
  }
  if (!AnyGen3) {
    return;
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    Searching = Searching || (Ports[Index].SearchWanted != 0);
  }

  if (Searching) {
    Base = Ctx->OpenMarginSampler (Ctx);
    Ctx->SetSamplerRouting (Ctx, Ports, Count, FALSE);

    for (UINT8 Try = 0; (Try < Params->PresetsToTry) && (Try < ARRAY_SIZE (Params->PresetList)); Try++) {
      UINT8       Preset = Params->PresetList[Try];
      EFI_STATUS  Status;

      for (UINT8 Index = 0; Index < Count; Index++) {
        PEG_PORT_RECORD       *Port   = &Ports[Index];
        PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];

        // Search->Results and Ports are used with the same index here, so both arrays must list
        // the ports in the same order.
        Result->Column[Try].Preset = Preset;
        SetMem (Result->Column[Try].Score, sizeof (Result->Column[Try].Score), 0);
        Port->SearchLinkFailed = 0;
        if ((Port->TargetSpeed > 2) && (Port->SearchWanted != 0)) {
          Ctx->ApplyPresetToAllLanes (Ctx, Port, Preset);
          Ctx->WaitLinkUp (Ctx, Port);
          Ctx->WaitLinkTrained (Ctx, Params, Port, 3, Ctx->GetNegotiatedWidth (Ctx, Port), &Search->RecoveryFlag);
          if (Ctx->GetCurrentSpeed (Ctx, Port) > 2) {
            UINT32  Before = Ctx->ReadErrorCount (Ctx, Base, Port);
            MicroSecondDelay (Params->TimingDwell);
            if (Ctx->ReadErrorCount (Ctx, Base, Port) == Before) {
              // Stays set for the later presets: one preset at which the port reached Gen3 and ran
              // a whole dwell without a new error is enough for the search result to be used.
              Port->SearchLinkStable = 1;
            }
            continue;
          }
        }
        // Reached by ports that are not searched as well as by those that missed Gen3 with this
        // preset. The mark makes MeasureMargins skip them for this round only.
        Port->SearchLinkFailed = 1;
      }

      //
      // A port that lost lanes while being margined ends the search: every
      // port falls back to the presets it would have had without it.
      //
      Status = Ctx->MeasureMargins (Ctx, Ports, Count, Params, Base, MARGIN_MODE_TIMING, Search->Results,
                                    &Search->RecoveryFlag);
      if (EFI_ERROR (Status) && AnyPortLostWidth (Ctx, Ports, Count)) {
        for (UINT8 Index = 0; Index < Count; Index++) {
          Ports[Index].SearchLinkStable = 0;
        }
        // Leaves only the preset loop, so the routing and the sampler are still closed below. With
        // SearchLinkStable cleared, the searched ports end with their endpoint presets.
        break;
      }
      for (UINT8 Index = 0; Index < Count; Index++) {
        PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];
        for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
          // Copied now because the voltage check overwrites LastResult. A failure without lost
          // width costs this preset its scores, but the search goes on with the next one.
          Result->Column[Try].Score[Lane] = EFI_ERROR (Status) ? 0 : Result->LastResult[Lane];
        }
      }

      if (Params->VoltageCheck != 0) {
        Status = Ctx->MeasureMargins (Ctx, Ports, Count, Params, Base, MARGIN_MODE_VOLTAGE, Search->Results,
                                      &Search->RecoveryFlag);
        // If the voltage check fails but the width held, the timing scores stand without a bonus.
        if (EFI_ERROR (Status)) {
          if (AnyPortLostWidth (Ctx, Ports, Count)) {
            for (UINT8 Index = 0; Index < Count; Index++) {
              Ports[Index].SearchLinkStable = 0;
            }
            break;
          }
        } else {
          //
          // Only a lane with a real timing margin earns the voltage bonus.
          //
          for (UINT8 Index = 0; Index < Count; Index++) {
            PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];
            for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
              // A timing score of 650 with a passed check becomes 3650, while 350 stays 350 even
              // if the voltage check passed.
              if ((Result->LastResult[Lane] != NO_RESULT) && (Result->Column[Try].Score[Lane] > VOLTAGE_BONUS_FLOOR)) {
                Result->Column[Try].Score[Lane] += Result->LastResult[Lane];
              }
            }
          }
        }
      }
    }

    Ctx->SetSamplerRouting (Ctx, Ports, Count, TRUE);
    Ctx->CloseMarginSampler (Ctx, Base);

    //
    // Per lane the highest score wins; a tie keeps the earlier preset.
    //
    for (UINT8 Index = 0; Index < Search->Count; Index++) {
      PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];
      for (UINT8 Try = 0; (Try < Params->PresetsToTry) && (Try < ARRAY_SIZE (Params->PresetList)); Try++) {
        for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
          INT32  Score = Result->Column[Try].Score[Lane];
          // Columns the search did not get to still hold NO_RESULT from the caller and are passed
          // over. BestScore also starts there, so a score of 0 is enough to select a preset when
          // nothing better follows.
          if ((Score != NO_RESULT) && (Score > Result->BestScore[Lane])) {
            Result->BestScore[Lane]  = Score;
            Result->BestPreset[Lane] = Params->PresetList[Try];
          }
        }
      }
    }
  }

  //
  // The preset each lane ends with.
  //
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD       *Port   = &Ports[Index];
    PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];
    PRESET_SEARCH_PORT    *S      = FindPresetSearchPort (Params, Port);

    if (Port->TargetSpeed <= 2) {
      continue;
    }
    for (UINT8 Lane = 0; Lane < MIN (Port->LaneMapCount, (UINT8)PEG_MAX_LANES); Lane++) {
      UINT8  Final;
      if (S == NULL) {
        Final = FIRST_LISTED_PRESET;
      } else if (Port->SearchWanted != 0) {
        // A searched port without a stable round does not trust its scores and takes the endpoint
        // preset. A port that needed no search reuses the saved preset, or the endpoint preset
        // when nothing was saved.
        Final = (Port->SearchLinkStable != 0) ? Result->BestPreset[Lane] : S->EndpointPreset[Lane];
      } else {
        Final = (Params->SavedDataPresent != 0) ? S->SavedPreset[Lane] : S->EndpointPreset[Lane];
      }
      Result->FinalPreset[Lane] = Final;
    }
    // Only ports with this mark have their lanes written to the HOB by RunPegPresetSearch.
    Result->FinalValid = 1;
  }

  // After a search the links are disabled and the endpoints put in reset before the final presets
  // are written, so the ports train afresh with them and not with the last preset tried. Each
  // stage finishes for the whole set of ports before the next begins.
  if (Searching) {
    for (UINT8 Index = 0; Index < Count; Index++) {
      Ctx->SetLinkDisable (Ctx, &Ports[Index], TRUE);
    }
    for (UINT8 Index = 0; Index < Count; Index++) {
      Ctx->DriveEndpointReset (Ctx, &Ports[Index], Params, TRUE);
    }
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD       *Port   = &Ports[Index];
    PRESET_SEARCH_RESULT  *Result = &Search->Results[Index];
    UINT8                 Presets[PEG_MAX_LANES];

    // Lanes outside the port's map, and ports below Gen3, get the first listed preset.
    SetMem (Presets, sizeof (Presets), FIRST_LISTED_PRESET);
    if (Result->FinalValid != 0) {
      for (UINT8 Lane = 0; Lane < MIN (Port->LaneMapCount, (UINT8)PEG_MAX_LANES); Lane++) {
        // FinalPreset is indexed by the port's own lane number, but ApplyLanePresets is given an
        // array by physical lane, so the lane map translates.
        Presets[Port->LaneMap[Lane] & 0xF] = Result->FinalPreset[Lane];
      }
    }
    Ctx->ApplyLanePresets (Ctx, Port, Presets);
  }

  // Keeps the endpoints in reset for at least 100 us. The links are enabled again before reset is
  // released, so the ports are ready when the endpoints start training.
  if (Searching) {
    MicroSecondDelay (100);
    for (UINT8 Index = 0; Index < Count; Index++) {
      Ctx->SetLinkDisable (Ctx, &Ports[Index], FALSE);
    }
    for (UINT8 Index = 0; Index < Count; Index++) {
      Ctx->DriveEndpointReset (Ctx, &Ports[Index], Params, FALSE);
    }
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    Ctx->WaitLinkUp (Ctx, &Ports[Index]);
    Ctx->PortHook (Ctx, &Ports[Index]);
  }
}

// Builds the search input from the policy block and the HOB, runs the search, and stores the
// outcome for the next boot. PegLinkHob may be NULL: the search still runs, but without saved
// presets and with nothing recorded.
VOID
EFIAPI
RunPegPresetSearch (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count,
  IN PEG_LINK_HOB     *PegLinkHob
  )
{
  PCIE_PEG_EARLY_BLOCK      *PegEarly = Ctx->SaPeg->PegEarly;
  UINT32                    Options   = GetPegBlock32 (PegEarly, PEG_BLOCK_PORT_OPTIONS);
  PRESET_SEARCH_PORT        SearchPorts[PEG_MAX_PORTS];
  PRESET_SEARCH_RESULT      Results[PEG_MAX_PORTS];
  PRESET_SEARCH_PARAMS      Params;
  PRESET_SEARCH_CONTEXT     Search;
  HOST_BRIDGE_SETTINGS_HOB  *Settings;

  // The per-port arrays below are fixed at PEG_MAX_PORTS entries, so a larger count leaves before
  // anything is set up.
  if (Count > PEG_MAX_PORTS) {
    return;
  }

  ZeroMem (SearchPorts, sizeof (SearchPorts));
  ZeroMem (Results, sizeof (Results));
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD       *Port   = &Ports[Index];
    PRESET_SEARCH_PORT    *S      = &SearchPorts[Index];
    PRESET_SEARCH_RESULT  *Result = &Results[Index];

    S->Port = Port;
    // A function number beyond the HOB's array leaves the saved id at 0, which the code below
    // takes as nothing saved.
    if ((PegLinkHob != NULL) && (Port->Function < HOST_BRIDGE_PEG_PORT_COUNT)) {
      S->SavedEndpointId = ReadUnaligned32 (&PegLinkHob->EndpointId[Port->Function]);
    }

    //
    // A port an earlier boot saved always has an endpoint id there (the
    // card's, or all ones without one); the HOB starts zeroed, so an id of
    // 0 means nothing was saved for the port (a first boot, or presets
    // dropped when the search was switched off) and its zeroed presets are
    // none to reuse.
    //
    BOOLEAN  PortSaved = (PegLinkHob != NULL) && (S->SavedEndpointId != 0);
    for (UINT8 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
      // Policy block and HOB both hold presets by physical lane, while the search works by the
      // port's own lane number. The same mapping is applied in reverse when the results are
      // stored.
      UINT8  Physical = Port->LaneMap[Lane] & 0xF;
      S->EndpointPreset[Lane] = GetPegBlock8 (PegEarly, PEG_BLOCK_EP_PRESETS + Physical);
      //
      // The saved presets come from a stored variable: one that is not a
      // preset counts as absent and the lane keeps its endpoint preset.
      //
      S->SavedPreset[Lane] = S->EndpointPreset[Lane];
      if (PortSaved && (PegLinkHob->LanePreset[Physical] <= 9)) {
        S->SavedPreset[Lane] = PegLinkHob->LanePreset[Physical];
      }
    }
    S->ResetPadEnabled = (GetPegBlock8 (PegEarly, PEG_BLOCK_RESET_PAD_ENABLE) != 0) ? 1 : 0;
    S->ResetPad        = GetPegBlock32 (PegEarly, PEG_BLOCK_RESET_PAD);
    S->ResetActiveHigh = GetPegBlock32 (PegEarly, PEG_BLOCK_RESET_ACTIVE_HIGH) & 1;
    S->SearchEnabled   = (GetPegPhase3Method (PegEarly, Port->Function) == EQ_METHOD_SEARCH) ? 1 : 0;

    Result->Port = Port;
    for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
      Result->LastResult[Lane] = NO_RESULT;
      Result->BestPreset[Lane] = FIRST_LISTED_PRESET;
      Result->BestScore[Lane]  = NO_RESULT;
    }
    // Columns must start as not measured, since the selection goes through the full number of
    // presets even if the search stopped early.
    for (UINT32 Column = 0; Column < PRESET_SEARCH_COLUMNS; Column++) {
      Result->Column[Column].Preset = FIRST_LISTED_PRESET;
      for (UINT32 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
        Result->Column[Column].Score[Lane] = NO_RESULT;
      }
    }
  }

  ZeroMem (&Params, sizeof (Params));
  Params.Ports            = SearchPorts;
  Params.PortCount        = Count;
  // Says only that the HOB exists. A port with nothing saved in it has id 0, which differs from a
  // real endpoint's id and so leads to a search, and its SavedPreset entries already hold the
  // endpoint presets.
  Params.SavedDataPresent = (PegLinkHob != NULL) ? 1 : 0;
  CopyMem (Params.PresetList, mPresetList, sizeof (mPresetList));
  // Nine tries cover the whole list; four cover presets 7, 8, 3 and 5.
  Params.PresetsToTry          = (PEG_PRESET_LIST (Options) == 1) ? 9 : 4;
  Params.AlwaysSearch          = ((Options & PEG_ALWAYS_SEARCH) != 0) ? 1 : 0;
  Params.TimingDwell           = GetPegBlock16 (PegEarly, PEG_BLOCK_TIMING_DWELL);
  Params.TimingErrorThreshold  = GetPegBlock16 (PegEarly, PEG_BLOCK_TIMING_THRESHOLD);
  Params.VoltageDwell          = GetPegBlock16 (PegEarly, PEG_BLOCK_VOLTAGE_DWELL);
  Params.VoltageErrorThreshold = GetPegBlock16 (PegEarly, PEG_BLOCK_VOLTAGE_THRESHOLD);
  Params.VoltageCheck          = (PEG_VOLTAGE_CHECK (GetPegBlock32 (PegEarly, PEG_BLOCK_SEARCH_OPTIONS)) != 0) ? 1 : 0;

  Search.Results      = Results;
  Search.Count        = Count;
  Search.RecoveryFlag = 0;
  SearchGen3Presets (Ctx, Ports, Count, &Params, &Search);

  if (PegLinkHob == NULL) {
    return;
  }

  //
  // What the next boot reuses: each lane's preset as it was left (a lane
  // the search did not reach keeps what the HOB holds) and the endpoints.
  //
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD       *Port   = &Ports[Index];
    PRESET_SEARCH_RESULT  *Result = &Results[Index];

    // Stays 0 for ports below Gen3 and when the search returned early, so their lanes in the HOB
    // are not overwritten.
    if (Result->FinalValid != 0) {
      for (UINT8 Lane = 0; Lane < MIN (Port->LaneMapCount, (UINT8)PEG_MAX_LANES); Lane++) {
        PegLinkHob->LanePreset[Port->LaneMap[Lane] & 0xF] = Result->FinalPreset[Lane];
      }
    }
    if (Port->Function < HOST_BRIDGE_PEG_PORT_COUNT) {
      // The id is stored even for a port that was not searched, so the next boot can tell whether
      // the endpoint changed. An empty port gets PEG_NO_ENDPOINT rather than 0, which would read
      // as nothing saved.
      WriteUnaligned32 (&PegLinkHob->EndpointId[Port->Function],
                        (Port->EndpointPresent != 0) ? Port->EndpointId : PEG_NO_ENDPOINT);
    }
  }

  Settings = (HOST_BRIDGE_SETTINGS_HOB *)GetFirstGuidHob (&gHostBridgeSettingsHobGuid);
  if (Settings != NULL) {
    Settings->PegRecoveryRan = Search.RecoveryFlag;
  }
}
