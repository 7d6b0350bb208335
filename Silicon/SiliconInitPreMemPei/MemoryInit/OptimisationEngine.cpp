/** @file
  The parameter optimisation engine: the margin-grid filters, the choice
  of the best point of a measured grid (margins traded against power and
  guarded against a nearby cliff), the sweep ranges and margin targets,
  the setter of every electrical parameter the engine moves, and the
  one- and two-parameter sweep that measures the data eye at every
  candidate setting and applies the best one.

  Every per-point margin of a sweep lives in fixed arrays of the sweep's
  own frame: at most four tests plus the power row, two parameters and
  255 points in their product.
**/
#include "MemoryInit.h"

// A channel step is 0x100 and a lane step 0x200, so the channels alternate. Lane 1 of channel 1
// has its drive register at 0x368.
#define LANE_REGISTER(Ch, Lane, O)  (0x100U * ((UINT32)(Ch) + 2U * (UINT32)(Lane)) + (O))
#define LANE_DRIVE_68        0x68
#define LANE_CONTROL_6C      0x6C
#define LANE_CONTROL_70      0x70
#define MC_IO_UPDATE_2008    0x2008
#define MC_COMP_CONTROL_3A28 0x3A28
#define MC_CMD_SLEW_A        0x140C
#define MC_CMD_SLEW_B        0x1A0C

/// The off value of the write slew (OPT_PARAMETER 1): slew control off.
#define SLEW_OFF             (-17)

/// Number of byte lanes in use.
STATIC
BOOLEAN
LowPowerFamily (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Only an exact match with one of two family values counts. The result moves the range of
  // parameter 0 and stretches the values of parameter 3.
  return (BOOLEAN)((Data->Inputs.CpuFamily == 0x406E0) || (Data->Inputs.CpuFamily == 0x806E0));
}

// ---------------------------------------------------------------------------
// Grid filters.
// ---------------------------------------------------------------------------

INT16
EFIAPI
CombineMarginPair (
  IN UINT16  A,
  IN UINT16  B
  )
{
  // The smaller margin counts three times, so a lopsided pair scores lower than an even one with
  // the same sum: 20 and 30 give 45, while 25 and 25 give 50. The result is exact as long as the
  // weighted sum stays within 32767.
  UINT32  Low  = (A < B) ? A : B;
  UINT32  High = (A < B) ? B : A;
  INT16   Sum  = (INT16)(UINT16)(3 * Low + High);
  return (INT16)(Sum / 2);
}

// Replaces every cell by a weighted mean of its 3 by 3 neighbourhood. The centre counts K times
// and the eight neighbours once, so with K = 1, a centre of 20 and neighbours of 11 the result is
// (20 + 88) / 9 = 12.
VOID
EFIAPI
SmoothGrid (
  IN OUT INT16  *Values,
  IN     UINT8  Count,
  IN     UINT8  Width,
  IN     UINT8  Separate,
  IN     UINT8  K
  )
{
  // The means are taken from this copy. Reading the array being written would let smoothed cells
  // leak into the ones after them.
  INT16  Input[OPT_MAX_POINTS];

  if ((Values == NULL) || (Count <= 1) || (Width == 0)) {
    return;
  }

  for (UINT32 i = 0; i < Count; i++) {
    Input[i] = Values[i];
  }

  // Rounding up counts a partly filled last row: 10 cells at width 4 have a last row index of 2.
  UINT32  LastRow = (Count + Width - 1) / Width - 1;
  for (UINT32 i = 0; i < Count; i++) {
    UINT32  Row = i / Width;
    UINT8   C0  = (UINT8)(i % Width);
    // The loop below adds the centre once, so only K - 1 shares are added here. With K = 0 this
    // starts at minus one share, which takes the centre out and leaves the mean of the eight
    // neighbours.
    UINT16  s   = (UINT16)((UINT32)(K - 1) * (UINT16)Input[i]);
    for (UINT8 dc = 0; dc < 3; dc++) {
      UINT8  c = (UINT8)(C0 + dc - 1);
      // In column 0 the step to the left wraps to 255 in eight bits, and the clamp below would
      // turn that into the rightmost column.
      if ((C0 == 0) && (dc == 0)) {
        c = 0;
      }

      // Columns below Separate are not mixed with each other. Such a neighbour is replaced by the
      // cell's own column.
      if ((c < Separate) && (C0 < Separate)) {
        c = C0;
      }

      c = (c > Width - 1) ? (UINT8)(Width - 1) : c;
      for (UINT32 dr = 0; dr < 3; dr++) {
        INT32  r = (INT32)Row + (INT32)dr - 1;
        r = (r < 0) ? 0 : ((r > (INT32)LastRow) ? (INT32)LastRow : r);
        // The last row may be short, so a cell past the end is taken from the row above. With 10
        // cells at width 4, row 2 column 3 would be cell 11 and becomes cell 7.
        if ((UINT32)r * Width + c > (UINT32)Count - 1) {
          r--;
        }

        // The running sum is held in 16 bits, so K + 8 times the largest margin has to stay below
        // 65536.
        s = (UINT16)(s + (UINT16)Input[(UINT32)r * Width + c]);
      }
    }

    Values[i] = (INT16)(UINT16)(s / (UINT32)(K + 8));
  }
}

// Completes a grid in which some points were not measured and then pulls each cell down to its
// lowest direct neighbour. OptimizeParameters runs it on a copy and takes over only the skipped
// points.
VOID
EFIAPI
FillAndFlattenGrid (
  IN     VOID   *Ignored,
  IN OUT INT16  *Base,
  IN     UINT8  Set,
  IN     UINT8  Count,
  IN     UINT8  Width,
  IN     UINT8  Separate,
  IN     UINT8  K
  )
{
  if ((Base == NULL) || (Count == 0) || (Width == 0)) {
    return;
  }

  // Grids lie OPT_MAX_POINTS apart whatever their real size, and Set picks one of them.
  INT16   *v      = Base + (UINT32)OPT_MAX_POINTS * Set;
  INT32   LastRow = (INT32)((Count + Width - 1) / Width) - 1;

  // 1. Holes take the average of their neighbours (later holes see earlier fills).
  for (UINT32 i = 0; i < Count; i++) {
    // Zero is the mark of a hole, so a point that really measured 0 is filled in as well.
    if (v[i] != 0) {
      continue;
    }

    INT32  Row = (INT32)(i / Width), C0 = (INT32)(i % Width);
    INT32  Sum = 0, Missing = 0;
    for (INT32 d = -1; d <= 1; d += 2) {
      INT32  c = C0 + d;
      // Within the separate columns the neighbour is the hole itself. It adds 0 to the sum and is
      // not counted as missing.
      if ((c >= 0) && (c < Separate) && (C0 < Separate)) {
        c = C0;
      }

      if ((c < 0) || (c > Width - 1) || ((UINT32)(Row * Width + c) > (UINT32)Count - 1)) {
        Missing++;
      } else {
        Sum += v[Row * Width + c];
      }
    }

    for (INT32 d = -1; d <= 1; d += 2) {
      INT32  r = Row + d;
      // A cell beyond the end of a partial last row is missing as well.
      if ((r < 0) || (r > LastRow) || ((UINT32)(r * Width + C0) > (UINT32)Count - 1)) {
        Missing++;
      } else {
        Sum += v[r * Width + C0];
      }
    }

    // With K = 1 and no neighbour missing the divisor is 4, the plain mean. A corner with two
    // missing neighbours divides by 2, and the floor of 1 prevents a division by zero.
    INT32  Divisor = (INT32)K - Missing + 3;
    v[i] = (INT16)(Sum / ((Divisor <= 0) ? 1 : Divisor));
  }

  // 2. The drop of each cell towards its lowest neighbour, from the filled values.
  INT16  Drop[OPT_MAX_POINTS];
  for (UINT32 i = 0; i < Count; i++) {
    INT32  Row = (INT32)(i / Width), C0 = (INT32)(i % Width);
    INT32  d   = 0;
    for (INT32 k = 0; k < 4; k++) {
      INT32  r = Row, c = C0;
      // At an edge the neighbour index stays on the cell itself, which gives a difference of 0 and
      // so no drop.
      switch (k) {
        case 0:  c = (C0 == 0) ? 0 : C0 - 1; break;
        case 1:  c = (C0 + 1 > Width - 1) ? Width - 1 : C0 + 1; break;
        case 2:  r = (Row == 0) ? 0 : Row - 1; break;
        default: r = (Row + 1 > LastRow) ? LastRow : Row + 1; break;
      }

      if ((UINT32)(r * Width + c) > (UINT32)Count - 1) {
        r--;
      }

      INT32  Diff = v[i] - v[r * Width + c];
      d = (Diff > d) ? Diff : d;
    }

    // The drop is limited to the cell's own value, so no cell falls below 0. A cell of 50 whose
    // lowest neighbour is 40 loses 10.
    Drop[i] = (INT16)((v[i] < d) ? v[i] : d);
  }

  // 3. Every cell loses its drop.
  for (UINT32 i = 0; i < Count; i++) {
    // The subtraction waits until all drops are known. Done in the first loop, one low cell would
    // spread across the grid.
    v[i] = (INT16)(v[i] - Drop[i]);
  }
}

// ---------------------------------------------------------------------------
// The best point of a grid.
// ---------------------------------------------------------------------------

STATIC
UINT32
BitLength (
  IN UINT32  Value
  )
{
  // Counts the bits needed to hold the value: 0 gives 0, 255 gives 8 and 256 gives 9.
  UINT32  n = 0;
  while (Value != 0) {
    n++;
    Value >>= 1;
  }

  return n;
}

// Scores each point from the weighted rows and returns the index of the chosen one. The guard
// shift is reported separately in Result->Shift and is not part of the return value, so the caller
// has to add it.
UINT32
EFIAPI
FindBestPoint (
  IN  MEMORY_INIT_DATA   *Data,
  OUT BEST_POINT_RESULT  *Result,
  IN  CONST UINT16       *Margins,
  IN  UINT32             RowStride,
  IN  UINT32             PointCount,
  IN  CONST UINT8        *Weights,
  IN  CONST UINT8        *ClipFlags,
  IN  BOOLEAN            Reserved,
  IN  UINT8              Window,
  IN  BOOLEAN            IncludeEnds,
  IN  UINT8              CentreWeight,
  IN  CONST UINT16       *Limits,
  IN  UINT8              PowerSelector,
  IN  INT8               GuardShift
  )
{
  UINT8   *Bytes = (UINT8 *)Result;
  // Points outside the considered range keep a figure of 0, and the early exit hands back an
  // all-zero result.
  for (UINT32 i = 0; i < sizeof (*Result); i++) {
    Bytes[i] = 0;
  }

  if ((Margins == NULL) || (Weights == NULL) || (PointCount == 0)) {
    return 0;
  }

  PointCount = (PointCount > OPT_MAX_POINTS) ? OPT_MAX_POINTS : PointCount;
  UINT32  W       = (Window == 0) ? 1 : Window;
  UINT32  C       = CentreWeight;
  // A window of 1 with a centre weight of 0 would make the divisor 0.
  UINT32  Divisor = (W - 1 + C == 0) ? 1 : W - 1 + C;

  // 1. Row values: the window's sum of margins, the centre weighted by C, times the row's weight.
  UINT32  Value[OPT_MAX_ROWS][OPT_MAX_POINTS];
  UINT32  Max[OPT_MAX_ROWS], Min[OPT_MAX_ROWS], Limit[OPT_MAX_ROWS];
  UINT32  Rows = 0;
  for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
    UINT32  w = Weights[t];
    Result->Weight[t] = (UINT8)w;
    Max[t]   = 1;
    Min[t]   = 0xFFFFFFFF;
    // The target gets the same row weight and window factor as the values, so the two can be
    // compared directly without dividing.
    Limit[t] = w * ((Limits != NULL) ? Limits[t] : 0) * (W + C - 1);
    if (w == 0) {
      // A row without weight takes no part in the figure. The ones only give it a defined value,
      // maximum and minimum.
      for (UINT32 p = 0; p < PointCount; p++) {
        Value[t][p] = 1;
      }

      Min[t] = 1;
      continue;
    }

    Rows++;
    CONST UINT16  *Row = Margins + RowStride * t;
    for (UINT32 p = 0; p < PointCount; p++) {
      UINT32  S = 0;
      for (UINT32 k = 0; k < W; k++) {
        // The window is centred on p and repeats the end point where it runs over an edge. An even
        // window reaches one point further to the left, so a window of 6 covers p - 3 to p + 2.
        INT32  q = (INT32)p - (INT32)(W / 2) + (INT32)k;
        q = (q < 0) ? 0 : ((q > (INT32)PointCount - 1) ? (INT32)PointCount - 1 : q);
        S += ((UINT32)q == p) ? C * Row[q] : Row[q];
      }

      Result->Smoothed[t][p] = (INT16)(S / Divisor);
      // For margins 10, 20, 30 with a window of 3, centre weight 1 and row weight 2, the middle
      // point has S = 60, a smoothed margin of 20 and a value of 120.
      Value[t][p] = w * S;
      Max[t] = (Value[t][p] > Max[t]) ? Value[t][p] : Max[t];
      Min[t] = (Value[t][p] < Min[t]) ? Value[t][p] : Min[t];
    }
  }

  for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
    // Only the window factor is divided out, so the reported extremes still contain the row
    // weight.
    Result->RowMax[t] = Max[t] / Divisor;
    Result->RowMin[t] = Min[t] / Divisor;
  }

  // 2. Overflow guard: the figures must fit 64 bits with room to spare.
  UINT32  B = 0;
  for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
    // The product of all row maxima needs at most this many bits. The 11 extra bits leave room for
    // adding the rows' terms and for the later multiplication by 100.
    B += BitLength (Max[t]);
  }

  if ((Rows != 0) && (B + 11 > 64)) {
    // The excess is shared among the weighted rows and rounded up. With B = 60 and three rows
    // there are 7 bits too many, so each row gives up 3.
    UINT32  k     = (B + 11 - 64 + Rows - 1) / Rows;
    UINT32  Round = 1U << (k - 1);
    for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
      if (Weights[t] == 0) {
        continue;
      }

      // Maximum, limit and values of a row are scaled alike, with rounding to nearest. Leaving one
      // out would break the comparison with the target or the balance between the rows.
      Max[t]   = (UINT32)(((UINT64)Max[t] + Round) >> k);
      Limit[t] = (UINT32)(((UINT64)Limit[t] + Round) >> k);
      for (UINT32 p = 0; p < PointCount; p++) {
        Value[t][p] = (UINT32)(((UINT64)Value[t][p] + Round) >> k);
      }
    }
  }

  // 3. The points considered.
  UINT32  First = 0, Last = PointCount - 1;
  // The end points are dropped only if a real window is in use and is narrower than the grid.
  // Their windows are partly made of repeated values.
  if (!IncludeEnds && (W >= 2) && (W < PointCount)) {
    First = 1;
    Last  = PointCount - 2;
  }

  // 4-5. Clipping, the figure of merit and the passing points.
  BOOLEAN  Pass[OPT_MAX_POINTS];
  UINT32   Best = First;
  for (UINT32 p = First; p <= Last; p++) {
    UINT64   Figure = 0;
    UINT32   Smallest = 0xFFFFFFFF;
    BOOLEAN  Passing  = TRUE;
    for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
      if (Weights[t] == 0) {
        continue;
      }

      // What lies above the target earns nothing more, so a large surplus in one row cannot hide a
      // shortage in another.
      if ((ClipFlags != NULL) && (ClipFlags[t] != 0) && (Value[t][p] > Limit[t])) {
        Value[t][p] = Limit[t];
        Result->Smoothed[t][p] = (INT16)(Limit[t] / (Weights[t] * Divisor));
      }

      // Each row contributes its value relative to its maximum, brought to a common denominator to
      // stay in integers. Maxima of 100 and 50 with values 80 and 40 give 80 * 50 + 40 * 100 =
      // 8000.
      UINT64  Term = Value[t][p];
      for (UINT32 u = 0; u < OPT_MAX_ROWS; u++) {
        if ((u != t) && (Weights[u] != 0)) {
          Term = MrcMultiply64 (Data, Term, Max[u]);
        }
      }

      Figure  += Term;
      Smallest = (Value[t][p] < Smallest) ? Value[t][p] : Smallest;
      Passing  = (BOOLEAN)(Passing && (Value[t][p] >= Limit[t]));
    }

    if (Rows != 0) {
      // The smallest value raised to the number of rows rewards points without a weak row. For
      // values 80 and 40 this adds 40 * 40 = 1600 to the figure.
      UINT64  Power = 1;
      for (UINT32 i = 0; i < Rows; i++) {
        Power = MrcMultiply64 (Data, Power, Smallest);
      }

      Figure += Power;
    }

    Result->Figure[p] = Figure;
    Pass[p]           = Passing;
    // The comparison is strict, so of several equal figures the lowest index wins.
    if (Figure > Result->Figure[Best]) {
      Best = p;
    }
  }

  Result->BestFigure = Result->Figure[Best];

  // 6. The choice.
  UINT32  FirstPass = Last + 1;
  for (UINT32 p = First; p <= Last; p++) {
    if (Pass[p]) {
      FirstPass = p;
      break;
    }
  }

  UINT32  Choice = Best;
  if (FirstPass <= Last) {
    // Zero takes the first passing point, 1 to 4 the passing point with the highest value in that
    // row, and 5 to 99 the first point from there on that reaches this percentage of the best
    // figure. Anything from 100 keeps the best figure.
    if (PowerSelector == 0) {
      Choice = FirstPass;
    } else if (PowerSelector <= 4) {
      UINT32  Row = PowerSelector;
      Choice = FirstPass;
      for (UINT32 p = FirstPass; p <= Last; p++) {
        if (Pass[p] && (Value[Row][p] > Value[Row][Choice])) {
          Choice = p;
        }
      }
    } else if (PowerSelector < 100) {
      for (UINT32 p = FirstPass; p <= Last; p++) {
        // If the best figure is 0 the share counts as 100, which avoids dividing by zero and
        // selects the first passing point.
        UINT64  Share = (Result->BestFigure == 0) ? 100
                                                  : MrcDivide64 (Data, MrcMultiply64 (Data, Result->Figure[p], 100),
                                                                 Result->BestFigure);
        if (Share >= PowerSelector) {
          Choice = p;
          break;
        }
      }
    }
  }

  // 7. The guard shift: move away from a cliff while the figure holds 90 %.
  INT32  Candidate = (INT32)Choice;
  if (GuardShift != 0) {
    Candidate = (INT32)Choice + GuardShift;
    Candidate = (Candidate < (INT32)First) ? (INT32)First : ((Candidate > (INT32)Last) ? (INT32)Last : Candidate);
    UINT64  Floor = MrcDivide64 (Data, MrcMultiply64 (Data, Result->Figure[Choice], 90), 100);
    // The candidate walks back towards the choice until its figure exceeds 90 % of the choice's.
    // With a choice of 10, a shift of 3 and a floor of 900, figures of 850 at 13 and 920 at 12 end
    // in a shift of 2.
    while ((Candidate != (INT32)Choice) && (Result->Figure[Candidate] <= Floor)) {
      Candidate += (Candidate > (INT32)Choice) ? -1 : 1;
    }
  }

  Result->Chosen = (UINT16)Choice;
  Result->Shift  = (INT8)(Candidate - (INT32)Choice);
  return Choice;
}

// Turns the power estimates of one row into scores that FindBestPoint can weigh against margins.
// The rows before it must already hold their final margins, as they set the scale.
VOID
EFIAPI
NormalizePowerColumn (
  IN     MEMORY_INIT_DATA  *Data,
  IN OUT UINT16            *Grid,
  IN     UINT32            RowStride,
  IN     UINT32            Points,
  IN     UINT8             PowerRow
  )
{
  // A power row of 0 would leave no margin rows to scale by and would divide by zero below.
  if ((Grid == NULL) || (Points == 0) || (PowerRow == 0)) {
    return;
  }

  UINT16  *Power = Grid + RowStride * PowerRow;
  UINT32  Low = 0xFFFF, High = 0;
  for (UINT32 p = 0; p < Points; p++) {
    Low  = (Power[p] < Low) ? Power[p] : Low;
    High = (Power[p] > High) ? Power[p] : High;
  }

  UINT32  M = 0;
  for (UINT32 t = 0; (t < PowerRow) && (t < OPT_MAX_TESTS); t++) {
    UINT32  Largest = 0;
    for (UINT32 p = 0; p < Points; p++) {
      Largest = (Grid[RowStride * t + p] > Largest) ? Grid[RowStride * t + p] : Largest;
    }

    // The sum of the rows' largest margins is later divided by the number of rows. Peaks of 60 and
    // 100 give a full score of 80.
    M += Largest;
  }

  for (UINT32 p = 0; p < Points; p++) {
    // Equal power everywhere gives no reason to prefer a point, so all score 0. In the other case
    // High is above Low and hence not 0, which the division below relies on.
    if (Low == High) {
      Power[p] = 0;
      continue;
    }

    // The lowest power scores highest, on the scale of the margins.
    INT32  Percent = 100 + ((INT32)Low - (INT32)Power[p]) * 100 / (INT32)High;
    // With estimates from 80 to 100 the lowest gets 100 % and the highest 80 %. On a full score of
    // 80 that makes 80 and 64.
    Percent  = (Percent < 0) ? 0 : Percent;
    Power[p] = (UINT16)((UINT32)Percent * (M / PowerRow) / 100);
  }
}

// ---------------------------------------------------------------------------
// Grid points, ranges and margin targets.
// ---------------------------------------------------------------------------

BOOLEAN
EFIAPI
SetOptGridPoint (
  OUT INT8         *Values,
  IN  UINT8        ParameterCount,
  IN  UINT8        GridMode,
  IN  UINT32       Index,
  IN  CONST INT8   *Start,
  IN  CONST UINT8  *Counts
  )
{
  // The return value tells the caller to skip measuring the point. With one parameter only mode 3
  // does so, for odd indexes.
  if (ParameterCount < 2) {
    switch (GridMode) {
      case 3:
        Values[0] = (INT8)(Start[0] + Index);
        return (BOOLEAN)((Index & 1) != 0);
      case 5:
        // The first point tries slew control switched off and the later ones count up from Start +
        // 1.
        Values[0] = (Index == 0) ? (INT8)SLEW_OFF : (INT8)(Start[0] + Index);
        return FALSE;
      case 6:
        // This mode runs downwards: a start of 0 with four points gives 3, 2, 1, 0.
        Values[0] = (INT8)(Start[0] + Counts[0] - 1 - Index);
        return FALSE;
      default:
        Values[0] = (INT8)(Start[0] + Index);
        return FALSE;
    }
  }

  // The first parameter changes fastest. With five first settings, index 7 stands for i = 2 and j
  // = 1, and a count of 0 is taken as 1 to keep the division valid.
  UINT32  First = (Counts[0] == 0) ? 1 : Counts[0];
  UINT32  i     = Index % First;
  UINT32  j     = Index / First;
  Values[0] = (INT8)(Start[0] + i);
  Values[1] = (INT8)(Start[1] + j);
  // Modes 0 and 1 each measure one colour of a checkerboard. OptimizeParameters fills in the other
  // colour from the neighbours.
  if (GridMode == 0) {
    return (BOOLEAN)(((i + j) & 1) == 0);
  }

  if (GridMode == 1) {
    return (BOOLEAN)(((i + j) & 1) != 0);
  }

  return FALSE;
}

// Returns one end of a parameter's range: the stop if Stop is not 0, otherwise the start. For
// compensation parameters the sweep narrows the range further around the present code.
INT8
EFIAPI
GetOptParameterRange (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT8             Stop
  )
{
  // Parameter, then start and stop for low-power CPUs, below 1600 MT/s and other CPUs.
  STATIC CONST INT8  Ranges[12][7] = {
    { 0x04, -15, 15, -15, 15, -5, 10 },
    { 0x06, 0, 10, 8, 15, 8, 15 },
    { 0x07, 0, 3, 0, 3, 0, 3 },
    { 0x05, 0, 8, 0, 8, 0, 8 },
    { 0x03, 5, 10, 4, 8, 6, 15 },
    { 0x00, -13, 2, -11, 0, -9, 10 },
    { 0x13, -13, 2, -11, 0, -7, 7 },
    { 0x12, -13, 2, -11, 0, -7, 7 },
    { 0x01, -15, 5, -15, 5, -15, 10 },
    { 0x1A, 1, 10, 1, 10, 1, 10 },
    { 0x1D, -8, 7, -8, 7, -8, 7 },
    { 0x1E, 0, 3, 0, 3, 0, 3 },
  };

  UINT32  Column;
  // The low data rate is tested first, so it decides the column whatever the CPU is.
  if (Data->Outputs.DataRate < 1600) {
    Column = 1;
  } else {
    Column = (Data->Inputs.NotLowPower != 0) ? 2 : 0;
  }

  for (UINT32 i = 0; i < 12; i++) {
    if ((UINT8)Ranges[i][0] != Parameter) {
      continue;
    }

    // Each column holds a start and stop pair behind the parameter number. For parameter 0 in
    // column 2 the stop is at index 6, which is 10.
    INT32  Value = Ranges[i][1 + 2 * Column + ((Stop != 0) ? 1 : 0)];
    if ((Parameter == 0) && (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) && (Data->Outputs.DataRate >= 2133) &&
        LowPowerFamily (Data))
    {
      // The range moves up and becomes three steps wider, so -13 to 2 turns into -9 to 9.
      Value += (Stop != 0) ? 7 : 4;
    }

    return (INT8)Value;
  }

  // A parameter without a range sweeps its present setting only.
  return 0;
}

// Reads a target from the shared margin table and adds the adjustments for this system. The table
// itself is left unchanged, so the adjustments do not pile up from call to call.
UINT16
EFIAPI
GetMarginTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT8             Index
  )
{
  CONST MARGIN_LIMIT  *Limits = (CONST MARGIN_LIMIT *)(UINTN)MRC_STATUS (Data)->MarginLimits;
  UINT32              Value   = 0;

  if (Index > 2) {
    return 0;
  }

  if (Limits != NULL) {
    // The first entry for the parameter is used. Without an entry, or without a table, the value
    // starts at 0 and the adjustments below still apply.
    for (UINT32 i = 0; i < MARGIN_LIMIT_COUNT; i++) {
      if (Limits[i].Parameter == Parameter) {
        Value = Limits[i].Limit[Index];
        break;
      }
    }
  }

  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  if ((Index <= 1) && (Parameter == MarginWriteVref)) {
    if (Outputs->DramType == DRAM_TYPE_DDR3) {
      BOOLEAN  Type5 = FALSE;
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
          CONST DIMM_OUTPUT  *D = &Outputs->Controller.Channel[Channel].Dimm[Dimm];
          if ((D->Status == DIMM_STATUS_PRESENT) && (D->ModuleType == 5)) {
            Type5 = TRUE;
          }
        }
      }

      // The addition is made once, however many DIMMs of this module type are found.
      Value += Type5 ? 100 : 0;
    }

    Value += (Outputs->DataRate >= 1868) ? 160 : 0;
  }

  if ((Index == 1) && (Data->Inputs.NotLowPower != 0)) {
    Value += 120;
  }

  if ((Outputs->DramType == DRAM_TYPE_DDR4) && (Parameter == MarginWriteVref)) {
    // The scaling comes after the additions and so covers them as well. A value of 580 becomes
    // 232.
    Value = Value * 10 / 25;
  }

  return (UINT16)((Value > 0xFFFF) ? 0xFFFF : Value);
}

// Changes the shared table, so later GetMarginTarget calls for this parameter and index start from
// the new value. The result is held between 0 and 0xFFFF, and an unknown parameter changes
// nothing.
VOID
EFIAPI
AdjustMarginTarget (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Parameter,
  IN UINT8             Index,
  IN INT16             Delta
  )
{
  MARGIN_LIMIT  *Limits = (MARGIN_LIMIT *)(UINTN)MRC_STATUS (Data)->MarginLimits;

  if ((Limits == NULL) || (Index > 2)) {
    return;
  }

  for (UINT32 i = 0; i < MARGIN_LIMIT_COUNT; i++) {
    if (Limits[i].Parameter == Parameter) {
      Limits[i].Limit[Index] = (UINT16)Clamp ((INT32)Limits[i].Limit[Index] + Delta, 0, 0xFFFF);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The setter.
// ---------------------------------------------------------------------------

/// Replaces a signed field of lane register +0x68 of a lane (no cache: the register holds it).
STATIC
VOID
WriteDriveField (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Lane,
  IN UINT32            Shift,
  IN UINT32            Width,
  IN INT32             Value
  )
{
  UINT32  Offset = LANE_REGISTER (Channel, Lane, LANE_DRIVE_68);
  UINT32  Mask   = ((1U << Width) - 1) << Shift;
  INT32   Low    = -(INT32)(1U << (Width - 1));
  INT32   High   = (INT32)(1U << (Width - 1)) - 1;
  // The value is limited to the signed range of the field and the mask removes the sign bits above
  // it. A six-bit field holds -32 to 31, and -1 at shift 6 is written as 0xFC0.
  UINT32  Field  = ((UINT32)Clamp (Value, Low, High) << Shift) & Mask;
  McWrite32 (Data, Offset, (McRead32 (Data, Offset) & ~Mask) | Field);
}

/// Sends a mode register to one rank, keeping the stored slot when asked.
STATIC
VOID
WriteRankModeRegister (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Mr,
  IN UINT8             Slot,
  IN UINT16            Value,
  IN BOOLEAN           Keep
  )
{
  // The two paths address the rank differently: LPDDR3 takes its number and only the low byte of
  // the value, the others take a rank mask and the full 16 bits.
  if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
    IssueModeRegisterCommand (Data, Channel, Rank, Mr, (UINT8)Value, FALSE, FALSE);
  } else {
    SendModeRegister (Data, Channel, (UINT8)(1U << Rank), Mr, Value);
  }

  // On a trial the stored slot keeps its old value. The next change is built from that slot, so
  // trial settings do not accumulate.
  if (Keep) {
    SetModeRegisterSlot (Data, Channel, Rank, Slot, Value);
  }
}

/// A DRAM termination or drive of one rank from its table index.
STATIC
VOID
SetRankTermination (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Rank,
  IN UINT8             Parameter,
  IN INT32             Value,
  IN BOOLEAN           Keep
  )
{
  STATIC CONST UINT8  Ddr3Nominal[6] = { 0, 0x01, 0x10, 0x11, 0x80, 0x81 };
  UINT32   Type  = Data->Outputs.DramType;
  BOOLEAN  Ddr4  = (BOOLEAN)(Type == DRAM_TYPE_DDR4);
  // A negative setting counts as table index 0.
  UINT32   Index = (Value < 0) ? 0 : (UINT32)Value;

  if (Type == DRAM_TYPE_LPDDR3) {
    if (Parameter == 9) {
      WriteRankModeRegister (Data, Channel, Rank, 11, MR_SLOT_LPDDR3_MR11, (UINT16)((Index > 2) ? 3 : Index), Keep);
    } else if (Parameter == 0xF) {
      WriteRankModeRegister (Data, Channel, Rank, 3, 3, (UINT16)((Index == 0) ? 1 : ((Index == 1) ? 2 : 3)), Keep);
    }

    // Parameters other than 9 and 0xF have no effect on LPDDR3.
    return;
  }

  switch (Parameter) {
    // This parameter packs two settings, the upper part for parameter 9 and the low four bits for
    // 0xA. A value of 0x23 sets index 2 and index 3.
    case 8:
      SetRankTermination (Data, Channel, Rank, 9, (INT32)(Index >> 4), Keep);
      SetRankTermination (Data, Channel, Rank, 0xA, (INT32)(Index & 0xF), Keep);
      return;
    case 9: {
      UINT16  Mr2 = GetModeRegisterSlot (Data, Channel, Rank, 2);
      // DDR4 has three bits here and the index stops at 4. The others have two bits and stop at 2,
      // so an oversized index cannot reach the neighbouring bits.
      Mr2 = Ddr4 ? (UINT16)((Mr2 & ~(7U << 9)) | (((Index > 4) ? 4 : Index) << 9))
                 : (UINT16)((Mr2 & ~(3U << 9)) | (((Index > 2) ? 2 : Index) << 9));
      WriteRankModeRegister (Data, Channel, Rank, 2, 2, Mr2, Keep);
      if (Keep) {
        // The controller's copy of the DIMM's MR2 follows the kept value.
        ProgramMr2Shadow (Data, Channel, (UINT8)(Rank / 2), Mr2);
      }

      return;
    }
    // Both parameters change the same field of MR1. They differ in the ranks that SetOptParameter
    // picks, since 0xB goes to the other DIMM.
    case 0xA:
    case 0xB: {
      UINT16  Mr1 = GetModeRegisterSlot (Data, Channel, Rank, 1);
      Mr1 = Ddr4 ? (UINT16)((Mr1 & ~(7U << 8)) | ((Index & 7) << 8))
                 : (UINT16)((Mr1 & ~0x244U) | ((UINT32)Ddr3Nominal[(Index > 5) ? 5 : Index] << 2));
      WriteRankModeRegister (Data, Channel, Rank, 1, 1, Mr1, Keep);
      return;
    }
    case 0xC:
    case 0xD:
      if (Ddr4) {
        UINT16  Mr5 = GetModeRegisterSlot (Data, Channel, Rank, 5);
        WriteRankModeRegister (Data, Channel, Rank, 5, 5, (UINT16)((Mr5 & ~(7U << 6)) | ((Index & 7) << 6)), Keep);
      }

      return;
    case 0xF: {
      UINT16  Mr1  = GetModeRegisterSlot (Data, Channel, Rank, 1);
      // Only zero or not zero matters here, and the second bit of the field is cleared in both
      // cases.
      UINT16  Code = (Index != 0) ? BIT1 : 0;
      Mr1 = Ddr4 ? (UINT16)((Mr1 & ~(BIT1 | BIT2)) | Code) : (UINT16)((Mr1 & ~(BIT1 | BIT5)) | Code);
      WriteRankModeRegister (Data, Channel, Rank, 1, 1, Mr1, Keep);
      return;
    }
    default:
      return;
  }
}

// Applies one setting to ranks, lanes or the whole channel. With Keep FALSE the stored copies of
// the registers stay as they were, so a sweep can try values freely and must finish with a call
// that has Keep TRUE. The fields of lane register +0x68 have no copy and hold whatever was written
// last.
VOID
EFIAPI
SetOptParameter (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             RankMask,
  IN UINT8             Byte,
  IN UINT8             Parameter,
  IN INT16             Value,
  IN BOOLEAN           Keep
  )
{
  MEMORY_INIT_STATUS  *Status = MRC_STATUS (Data);

  if ((Channel >= MAX_CHANNEL) || !IsChannelPresent (&Data->Outputs, Channel)) {
    return;
  }

  CHANNEL_OUTPUT  *Ch         = &Data->Outputs.Controller.Channel[Channel];
  UINT8           Ranks       = (UINT8)(RankMask & Ch->RankMask);
  // A byte number of MAX_LANE or more selects all lanes in use, any other number just that lane.
  UINT8           FirstLane   = (Byte >= MAX_LANE) ? 0 : Byte;
  UINT8           EndLane     = (Byte >= MAX_LANE) ? TrainingLaneCount (Data) : (UINT8)(Byte + 1);
  BOOLEAN         DriveChange = FALSE;

  switch (Parameter) {
    case 0x0B:
    case 0x0D: {
      // The other populated DIMM of the channel, both of its ranks.
      UINT8  Other = OtherPopulatedDimm (Data, Channel, RankMask);
      // The ranks given by the caller only identify the DIMM that is not meant. For DIMM 1 the
      // mask is 0xC, cut down to the ranks that exist.
      Ranks = (UINT8)(Ch->RankMask & (3U << (2 * Other)));
    }
      // Fall through.
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0F:
      for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
        if ((Ranks & (1U << Rank)) != 0) {
          SetRankTermination (Data, Channel, Rank, Parameter, Value, Keep);
        }
      }

      return;
    case 0x1A:
      // The call carries neither channel nor lane, so setting it for one channel replaces what
      // another asked for. OptimizeParameters settles this at its end.
      SetCompTarget (Data, 6, EncodeSlewDelay (Data, (UINT8)Value), FALSE, Keep);
      return;
    case 0x1D:
      // A negative setting is passed as its low four bits, so -8 becomes 8 and -1 becomes 15.
      SetCompTarget (Data, 2, (INT32)((UINT32)Value & 0xF), FALSE, Keep);
      return;
    case 0x1E:
      // The step equals the distance between the two registers, so the loop runs exactly twice,
      // once for each of them.
      for (UINT32 Base = MC_CMD_SLEW_A; Base <= MC_CMD_SLEW_B; Base += MC_CMD_SLEW_B - MC_CMD_SLEW_A) {
        UINT32  Offset = Base + 0x100U * Channel;
        McWrite32 (Data, Offset, (McRead32 (Data, Offset) & ~(3U << 13)) | (((UINT32)Clamp (Value, 0, 3)) << 13));
      }

      return;
    default:
      break;
  }

  for (UINT8 Lane = FirstLane; Lane < EndLane; Lane++) {
    // The lane caches of the status record (packed: reached by name, not by pointer).
#define CACHE_70  (Status->Channel[Channel].LastLane70[Lane])
#define CACHE_6C  (Status->Channel[Channel].LastLane6C[Lane])
    switch (Parameter) {
      case 0x00:
        // Both six-bit fields get the same value here. Parameters 0x10 and 0x11 set them one at a
        // time.
        WriteDriveField (Data, Channel, Lane, 0, 6, Value);
        WriteDriveField (Data, Channel, Lane, 6, 6, Value);
        DriveChange = TRUE;
        break;
      case 0x01: {
        UINT32  Lane70 = CACHE_70;
        // Switching slew control off only sets bit 31 of the other control register and leaves the
        // slew field as it is. Any real value writes the field and clears that bit again.
        if (Value == SLEW_OFF) {
          Lane70 |= BIT31;
        } else {
          WriteDriveField (Data, Channel, Lane, 27, 5, Value);
          DriveChange = TRUE;
          Lane70 &= ~BIT31;
        }

        McWrite32 (Data, LANE_REGISTER (Channel, Lane, LANE_CONTROL_70), Lane70);
        if (Keep) {
          CACHE_70 = Lane70;
        }

        break;
      }
      case 0x02: WriteDriveField (Data, Channel, Lane, 22, 5, Value); DriveChange = TRUE; break;
      case 0x04:
        WriteDriveField (Data, Channel, Lane, 12, 5, Value);
        WriteDriveField (Data, Channel, Lane, 17, 5, Value);
        DriveChange = TRUE;
        break;
      case 0x10: WriteDriveField (Data, Channel, Lane, 0, 6, Value); DriveChange = TRUE; break;
      case 0x11: WriteDriveField (Data, Channel, Lane, 6, 6, Value); DriveChange = TRUE; break;
      // One step here is four steps of the field, so values from -8 to 7 cover -32 to 28.
      case 0x12: WriteDriveField (Data, Channel, Lane, 0, 6, 4 * Value); DriveChange = TRUE; break;
      case 0x13: WriteDriveField (Data, Channel, Lane, 6, 6, 4 * Value); DriveChange = TRUE; break;
      case 0x14: WriteDriveField (Data, Channel, Lane, 12, 5, Value); DriveChange = TRUE; break;
      case 0x15: WriteDriveField (Data, Channel, Lane, 17, 5, Value); DriveChange = TRUE; break;
      case 0x03:
      case 0x05:
        for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
          if ((Ranks & (1U << Rank)) == 0) {
            continue;
          }

          if (Parameter == 0x03) {
            INT32  w = Value;
            if (LowPowerFamily (Data)) {
              // These families take steps of one and a half, so the range 5 to 10 becomes 7 to 14.
              w = Value + (Value - 1) / 2;
            }

            // The low four bits hold the limited value, and bits 4 and 5 are set in every case. A
            // w of 10 is written as 0x3A.
            UINT8  Field = (UINT8)(Clamp (w, 0, 15) | 0x30);
            UpdateWriteRankDelays (Data, Channel, Rank, Lane, 2, Field);
            if (Keep) {
              Ch->Training.WriteRankValue[Rank][Lane] = Field;
            }
          } else {
            INT32  v    = (Value > 16) ? 16 : Value;
            // Zero and below give code 0, and positive values give odd codes: 1 -> 1, 2 -> 3, 8 ->
            // 15 and at most 31 for 16.
            UINT8  Code = (UINT8)((v <= 0) ? 0 : 2 * (v - 1) + 1);
            UpdateReadRankDelays (Data, Channel, Rank, Lane, 2, Code);
            if (Keep) {
              Ch->Training.ReadRankValue[Rank][Lane] = Code;
            }
          }
        }

        break;
      case 0x06: {
        // The new register value is built from the cached copy and not from the hardware, so a
        // trial value of an earlier call is not carried along.
        UINT32  Lane6C = (CACHE_6C & ~(0xFU << 10)) | ((UINT32)Clamp (Value, 0, 15) << 10);
        McWrite32 (Data, LANE_REGISTER (Channel, Lane, LANE_CONTROL_6C), Lane6C);
        if (Keep) {
          CACHE_6C = Lane6C;
        }

        break;
      }
      case 0x07: {
        UINT32  Lane70 = (CACHE_70 & ~(7U << 26)) | ((UINT32)Clamp (Value, 0, 7) << 26);
        McWrite32 (Data, LANE_REGISTER (Channel, Lane, LANE_CONTROL_70), Lane70);
        if (Keep) {
          CACHE_70 = Lane70;
        }

        break;
      }
      // Takes no value: it writes the cached contents back to both control registers, which ends
      // any trial made with Keep FALSE. The drive register +0x68 is not restored by this.
      case 0x1F:
        for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
          if ((Ranks & (1U << Rank)) != 0) {
            UpdateReadRankDelays (Data, Channel, Rank, Lane, 0xFF, 0);
            UpdateWriteRankDelays (Data, Channel, Rank, Lane, 0xFF, 0);
          }
        }

        McWrite32 (Data, LANE_REGISTER (Channel, Lane, LANE_CONTROL_70), CACHE_70);
        McWrite32 (Data, LANE_REGISTER (Channel, Lane, LANE_CONTROL_6C), CACHE_6C);
        break;
      default:
        // An unknown parameter leaves before the closing writes, so nothing at all is changed.
        return;
    }
#undef CACHE_70
#undef CACHE_6C
  }

  if ((Parameter == 0x07) && Keep) {
    // The compensation control follows the lanes' average.
    UINT32  Sum = 0, n = TrainingLaneCount (Data);
    // The average runs over all lanes in use, even if just one was changed, and is rounded down.
    // It needs the updated cache, which is why it is limited to kept values.
    for (UINT8 Lane = 0; Lane < n; Lane++) {
      Sum += (Status->Channel[Channel].LastLane70[Lane] >> 26) & 7;
    }

    Status->Reg3A28 = (Status->Reg3A28 & ~(7U << 17)) | (((Sum / n) & 7) << 17);
    McWrite32 (Data, MC_COMP_CONTROL_3A28, Status->Reg3A28);
  }

  if (DriveChange) {
    // A single write after the last lane covers all changed drive fields. The extra bits go only
    // to the hardware and are not added to the stored value.
    McWrite32 (Data, MC_IO_UPDATE_2008, Status->Reg2008 | 0x800020);
  }
}

// ---------------------------------------------------------------------------
// The sweep.
// ---------------------------------------------------------------------------

/// Parameters whose codes come from the compensation engine.
STATIC
BOOLEAN
IsCompParameter (
  IN UINT8  Parameter
  )
{
  // For these the sweep limits the range around the present compensation code and requests a
  // register update after each change.
  return (BOOLEAN)((Parameter == 0) || (Parameter == 1) || (Parameter == 2) || (Parameter == 4) || (Parameter == 0x12) ||
                   (Parameter == 0x13));
}

/// Parameters set once per channel rather than per byte lane.
STATIC
BOOLEAN
IsChannelParameter (
  IN UINT8  Parameter
  )
{
  // A sweep works with a single group for each channel only if all of its parameters are in this
  // set. One lane parameter among them is enough to split it by byte.
  return (BOOLEAN)((Parameter == 8) || (Parameter == 9) || (Parameter == 0xF) || (Parameter == 0x1A) ||
                   (Parameter == 0x1D) || (Parameter == 0x1E));
}

/// The per-point margins of a sweep, per row, channel and byte group.
typedef struct {
  // The point is the last index, so the margins of one row and group lie next to each other.
  // Sweeps by channel use group 0 only, and the power row stays 0 here because its estimates go
  // into the working rows.
  UINT16  Margin[OPT_MAX_ROWS][MAX_CHANNEL][MAX_LANE][OPT_MAX_POINTS];
} OPT_GRID;

/// Measures one test at the present settings into the grid at Point.
STATIC
VOID
MeasureTest (
  IN     MEMORY_INIT_DATA  *Data,
  IN     MARGIN_RESULTS    *Results,
  IN     UINT8             ChannelMask,
  IN     UINT8             RankMask,
  IN     CONST UINT8       *Measured,
  IN     UINT8             Test,
  IN     UINT8             Limit,
  IN     UINT8             Repetitions,
  IN     UINT8             Groups,
  IN     BOOLEAN           PerChannel,
  IN     CONST INT8        *ClockLow,
  IN     CONST UINT8       *ClockHigh,
  IN OUT OPT_GRID          *Grid,
  IN     UINT8             Row,
  IN     UINT32            Point
  )
{
  BOOLEAN  Ddr4      = (BOOLEAN)(Data->Outputs.DramType == DRAM_TYPE_DDR4);
  BOOLEAN  Reference = (BOOLEAN)((Test == MarginReadVref) || (Test == MarginWriteVref) || (Test == MarginCommandVref));
  BOOLEAN  Command   = (BOOLEAN)((Test == 0x0C) || (Test == MarginCommandVref));

  for (UINT8 n = 0; n < Repetitions; n++) {
    // Command tests first centre the command timing, so that the margin is measured around the
    // middle at the present settings.
    if (Command) {
      CenterCommandTiming (Data, ChannelMask, Data->Outputs.TestLoopExponent, FALSE, FALSE);
    }

    // One search for the channels that measure the same rank.
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      UINT8  Channels = 0;
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        // A channel without a measured rank holds 0xFF, which matches no rank, so it joins no
        // search.
        if (((ChannelMask & (1U << Channel)) != 0) && (Measured[Channel] == Rank)) {
          Channels |= (UINT8)(1U << Channel);
        }
      }

      if (Channels == 0) {
        continue;
      }

      if (Test == 0x0C) {
        if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
          MeasureLpddrCommandMargins (Data, 0, Channels, (UINT8)(1U << Rank));
        } else {
          SweepClockGroup (Data, 0, Channels, (UINT8)(1U << Rank), 0, ClockLow, ClockHigh, 6, 0, NULL, 1, 0);
        }

        for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
          CHANNEL_OUTPUT  *Ch = &Data->Outputs.Controller.Channel[Channel];
          if ((Channels & (1U << Channel)) == 0) {
            continue;
          }

          // Back to the kept clock codes: the clock group takes an offset from them.
          for (UINT8 r = 0; r < MAX_RANK; r++) {
            if ((Ch->RankMask & (1U << r)) != 0) {
              SetCommandTiming (Data, Channel, CmdTimingClock, (UINT8)(1U << r), 0, 0, 0);
            }
          }
        }

        // While the clock is moved the DRAM can miss or misread commands, so it is initialised
        // again before the next search.
        JedecInit (Data);
      } else if (Test == MarginCommandVref) {
        SearchChannelMarginEdges (Data, Results, Channels, RankMask, Rank, Test, 0, 0, Limit, 0, NULL);
        JedecInit (Data);
      } else {
        // The search takes the rank either as a number or as a bit, depending on the test. Rank 2
        // is passed as 4 where a mask is wanted.
        UINT8  Which     = (Ddr4 && (Test == MarginWriteVref)) ? (UINT8)(1U << Rank) : Rank;
        UINT8  LimitRank = Reference ? (UINT8)(1U << Rank) : Rank;
        SearchMarginEdges (Data, Results, Channels, Which, LimitRank, Test, 0, NULL, 0, Limit, 0, NULL);
      }
    }
  }

  // Without a measurement the result entries would be old ones, so the grid keeps its zeros.
  if (Repetitions == 0) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    UINT32  Smallest = 0xFFFF;
    // Even with a single group all lanes have to be looked at, because the weakest lane decides
    // for the channel.
    UINT8   End      = PerChannel ? TrainingLaneCount (Data) : Groups;
    for (UINT8 Byte = 0; Byte < End; Byte++) {
      MARGIN_ENTRY  *E = MarginEntry (Results, Test, Measured[Channel], Channel, Command ? 0 : Byte);
      UINT32        m;
      if (Test == 0x0C) {
        // Twice the smaller side counts, so an off-centre result is not credited for its long
        // side. Sides of 12 and 20 give 24 and not 32.
        m = 2 * ((E->Low < E->High) ? E->Low : E->High);
      } else {
        m = E->Low + E->High;
      }

      m = (m > 0xFFFF) ? 0xFFFF : m;
      if (PerChannel) {
        Smallest = (m < Smallest) ? m : Smallest;
        if (Command) {
          // Command results are read from entry 0 alone, so further lanes would only repeat it.
          break;
        }
      } else {
        Grid->Margin[Row][Channel][Byte][Point] = (UINT16)m;
      }
    }

    if (PerChannel) {
      Grid->Margin[Row][Channel][0][Point] = (UINT16)Smallest;
    }
  }
}

// Measures every test at every grid point, scores the points for each channel and group, and
// leaves the best setting applied and kept. Weights needs TestCount + 1 entries, the last for
// power, and so does ClipFlags if given. Bad arguments return MRC_FAILURE with Result filled with
// 0xFF.
UINT32
EFIAPI
OptimizeParameters (
  IN  MEMORY_INIT_DATA  *Data,
  OUT OPT_RESULT        *Result,
  IN  UINT8             ChannelMask,
  IN  UINT8             RankMask,
  IN  CONST UINT8       *Parameters,
  IN  UINT8             ParameterCount,
  IN  UINT8             GridMode,
  IN  CONST UINT8       *Tests,
  IN  UINT8             TestCount,
  IN  CONST UINT8       *Weights,
  IN  CONST UINT8       *ClipFlags,
  IN  CONST INT8        *Start,
  IN  CONST INT8        *Stop,
  IN  UINT8             LoopCount,
  IN  UINT8             Repetitions,
  IN  UINT32            Reserved,
  IN  BOOLEAN           MeasureOnly,
  IN  UINT8             PatternMode,
  IN  INT8              GuardShift
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MARGIN_RESULTS       *Results = GetMarginResults (Data);
  UINT8                *Bytes   = (UINT8 *)Result;

  for (UINT32 i = 0; i < sizeof (*Result); i++) {
    // The fill also serves as the start value of the minimum search: MinMargin at 0xFFFF means
    // that no margin was entered yet.
    Bytes[i] = 0xFF;
  }

  if ((Parameters == NULL) || (Tests == NULL) || (Weights == NULL) || (Start == NULL) || (Stop == NULL) ||
      (ParameterCount == 0) || (ParameterCount > 2) || (TestCount == 0) || (TestCount > OPT_MAX_TESTS))
  {
    return MRC_FAILURE;
  }

  // 1. Channels, ranks, the test and the measured rank of each channel.
  ChannelMask &= Outputs->ChannelMask;
  RankMask    &= Outputs->RankMask;
  // Two pattern modes run with a smaller loop count, so LoopCount must be at least 1 or 3 for
  // them.
  UINT8  Loop = LoopCount;
  if (PatternMode == 0xE) {
    Loop = (UINT8)(Loop - 1);
  } else if (PatternMode == 0xF) {
    Loop = (UINT8)(Loop - 3);
  }

  SetupBasicTest (Data, ChannelMask, Loop, 0, FALSE, FALSE, 8);
  if (PatternMode != 0) {
    Outputs->TestMode = PatternMode;
  }

  UINT8  Measured[MAX_CHANNEL] = { 0xFF, 0xFF };
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    UINT8  Ranks = (UINT8)(RankMask & Outputs->Controller.Channel[Channel].RankMask);
    if (((ChannelMask & (1U << Channel)) == 0) || (Ranks == 0)) {
      // A channel without any of the requested ranks is dropped for the rest of the sweep and its
      // results stay at 0xFF.
      ChannelMask &= (UINT8)~(1U << Channel);
      continue;
    }

    SelectTestRanks (Data, Channel, Ranks, 0);
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if ((Ranks & (1U << Rank)) != 0) {
        // The lowest selected rank stands for the channel. The margins of the other ranks are
        // combined into its entry before the sweep.
        Measured[Channel] = Rank;
        break;
      }
    }
  }

  if (ChannelMask == 0) {
    return MRC_SUCCESS;
  }

  // 2. Byte groups or one group a channel.
  BOOLEAN  PerChannel = TRUE;
  BOOLEAN  CompSwept  = FALSE;
  UINT8    LastComp   = 0xFF;
  for (UINT8 i = 0; i < ParameterCount; i++) {
    PerChannel = (BOOLEAN)(PerChannel && IsChannelParameter (Parameters[i]));
    if (IsCompParameter (Parameters[i])) {
      CompSwept = TRUE;
      // If both parameters are compensated, the later one provides the code for the power
      // estimate.
      LastComp  = Parameters[i];
    }
  }

  UINT8  Groups = PerChannel ? 1 : TrainingLaneCount (Data);

  // 3. Ranges that keep compensation codes off their rails.
  INT8   First[2];
  UINT8  Counts[2] = { 1, 1 };
  for (UINT8 i = 0; i < ParameterCount; i++) {
    INT32  s = Start[i], e = Stop[i];
    UINT8  P = Parameters[i];
    if (IsCompParameter (P)) {
      INT32  Code = ReadCompResult (Data, P, 2);
      INT32  Max  = (P == 1) ? 31 : (((P == 0x12) || (P == 0x13)) ? 15 : 63);
      INT32  g    = ((P == 0x12) || (P == 0x13)) ? 1 : 3;
      // The offsets are cut so that code plus offset keeps a distance of g from both ends. At code
      // 8 a start of -13 becomes -5, and at code 58 a stop of 10 becomes 2.
      s = (Code + s < g) ? g - Code : s;
      e = (Code + e > Max - g) ? Max - g - Code : e;
      // When nothing of the range is left, one point remains and the sweep still has something to
      // measure.
      e = (e < s) ? s : e;
    }

    First[i]  = (INT8)s;
    Counts[i] = (UINT8)Clamp (e - s + 1, 1, OPT_MAX_POINTS);
  }

  // 4. The grid.
  UINT32  Total = Counts[0] * ((ParameterCount == 2) ? Counts[1] : 1U);
  Total = (Total > OPT_MAX_POINTS) ? OPT_MAX_POINTS : Total;
  // A single point in mode 2 is not skipped by SetOptGridPoint. Its settings are not applied
  // either, so the present state is what gets measured.
  if (MeasureOnly) {
    Total    = 1;
    GridMode = 2;
  }

  // The points of the second parameter lie Counts[0] apart in the grid, so the shift is scaled to
  // move along it. With five first settings a shift of 2 becomes 10 points.
  if ((ParameterCount == 2) && (Parameters[1] == 0) && (GuardShift != 0)) {
    GuardShift = (INT8)(GuardShift * Counts[0]);
  }

  Result->TestCount      = TestCount;
  Result->ParameterCount = ParameterCount;
  Result->GridMode       = GridMode;
  for (UINT8 i = 0; i < 2; i++) {
    Result->Start[i]  = (i < ParameterCount) ? First[i] : 0;
    Result->Points[i] = (i < ParameterCount) ? Counts[i] : 0;
  }

  OPT_GRID  Grid;
  for (UINT32 t = 0; t < OPT_MAX_ROWS; t++) {
    for (UINT32 c = 0; c < MAX_CHANNEL; c++) {
      for (UINT32 g = 0; g < MAX_LANE; g++) {
        for (UINT32 p = 0; p < OPT_MAX_POINTS; p++) {
          // The zeros matter for checkerboard grids, because FillAndFlattenGrid recognises the
          // skipped points by them.
          Grid.Margin[t][c][g][p] = 0;
        }
      }
    }
  }

  BOOLEAN  Skipped[OPT_MAX_POINTS];
  INT8     Values[OPT_MAX_POINTS][2];
  for (UINT32 p = 0; p < Total; p++) {
    // SetOptGridPoint does not write the second value in a one-parameter sweep.
    Values[p][1] = 0;
    Skipped[p]   = SetOptGridPoint (Values[p], ParameterCount, GridMode, p, First, Counts);
  }

  // 5. Every test over every point.
  UINT16  Limit0[OPT_MAX_ROWS] = { 0, 0, 0, 0, 0 };
  for (UINT8 t = 0; t < TestCount; t++) {
    UINT8  Test    = Tests[t];
    UINT8  Command = (UINT8)((Test == 0x0C) || (Test == MarginCommandVref));
    // The first target is kept for choosing the point, while the second only sets how far the
    // search goes.
    Limit0[t] = GetMarginTarget (Data, Test, 0);
    UINT32 Limit1 = GetMarginTarget (Data, Test, 1);
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      Result->TestParameter[t][Channel] = Test;
    }

    if (Command) {
      // Command tests need a test setup of their own, and the ranks have to be selected again
      // after it. ClearCommandSequence undoes it once the last point is measured.
      SetupReadWriteTest (Data, ChannelMask, Loop, 0, TRUE, FALSE);
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((ChannelMask & (1U << Channel)) != 0) {
          SelectTestRanks (Data, Channel, RankMask, 0);
        }
      }
    }

    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      // If both channels measure the same rank it is still combined only once.
      if ((Measured[0] == Rank) || (Measured[1] == Rank)) {
        CombineRankMarginsPerByte (Data, Results, Test, Rank, RankMask);
      }
    }

    UINT32  Step = 0x1F;
    if ((Test == MarginReadVref) || (Test == MarginWriteVref) || (Test == MarginCommandVref)) {
      Step = ((Outputs->DramType == DRAM_TYPE_DDR4) && (Test == MarginWriteVref)) ? 0x24 : 0x3F;
    }

    // The search reach is a twentieth of the second target, held to the maximum for the kind of
    // test. A target of 520 gives 26, below the usual cap of 31.
    Step = ((Limit1 / 20) < Step) ? Limit1 / 20 : Step;

    INT8   ClockLow[MAX_CHANNEL]  = { 0x7F, 0x7F };
    UINT8  ClockHigh[MAX_CHANNEL] = { 0, 0 };
    if (Test == 0x0C) {
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if ((ChannelMask & (1U << Channel)) != 0) {
          UINT16  Low = 0, High = 0;
          GetDelayRange (Data, Channel, RankMask, &Low, &High);
          // The clock may move by up to 64 steps each way but not outside 0 to 0x1FF. A lowest
          // delay of 0x20 allows -32, and a highest of 0x1E0 allows 31.
          ClockLow[Channel]  = (INT8)-(INT32)((Low < 0x40) ? Low : 0x40);
          ClockHigh[Channel] = (UINT8)((0x1FF - High < 0x40) ? 0x1FF - High : 0x40);
        }
      }
    }

    for (UINT32 p = 0; p < Total; p++) {
      if (Skipped[p]) {
        continue;
      }

      if (!MeasureOnly) {
        for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
          if ((ChannelMask & (1U << Channel)) == 0) {
            continue;
          }

          for (UINT8 g = 0; g < Groups; g++) {
            for (UINT8 i = 0; i < ParameterCount; i++) {
              // Trial values are not kept, so the stored registers still describe the state before
              // the sweep.
              SetOptParameter (Data, Channel, RankMask, PerChannel ? OPT_ALL_LANES : g, Parameters[i], Values[p][i], FALSE);
            }
          }
        }

        if (CompSwept) {
          // One request follows after all channels and lanes are written, and before the
          // measurement that depends on it.
          RequestRegisterUpdate (Data);
        }
      }

      MeasureTest (Data, Results, ChannelMask, RankMask, Measured, Test, (UINT8)Step, Repetitions, Groups, PerChannel,
                   ClockLow, ClockHigh, &Grid, t, p);
    }

    if (Command) {
      ClearCommandSequence (Data);
    }
  }

  // 6. Per channel and byte group: smooth, estimate power and choose.
  UINT8  PowerRow = TestCount;
  BOOLEAN  Power  = (BOOLEAN)(Weights[PowerRow] != 0);
  UINT8  Window   = 7;
  if (ParameterCount == 2) {
    Window = 1;
  } else {
    UINT8  P = Parameters[0];
    if ((P == 5) || (P == 8) || (P == 9) || (P == 0xF) || (P == 0x1A)) {
      Window = 1;
    } else if (P == 6) {
      Window = 3;
    } else if (Counts[0] < 7) {
      // A short sweep gets a window one smaller than its number of points. With a single point
      // this gives 0, which FindBestPoint treats as 1.
      Window = (UINT8)(Counts[0] - 1);
    }
  }

  // Rows behind the power row keep weight 0, which takes them out of the scoring.
  UINT8  RowWeights[OPT_MAX_ROWS] = { 0, 0, 0, 0, 0 };
  UINT8  RowClips[OPT_MAX_ROWS]   = { 0, 0, 0, 0, 0 };
  for (UINT8 t = 0; t <= TestCount; t++) {
    RowWeights[t] = Weights[t];
    RowClips[t]   = (ClipFlags != NULL) ? ClipFlags[t] : 0;
  }

  // The first parameter alone decides which of the two power estimates is used.
  BOOLEAN  ReadPower   = (BOOLEAN)(((Parameters[0] >= 4) && (Parameters[0] <= 7)) || (Parameters[0] == 0xF));
  INT32    Wanted[MAX_CHANNEL]    = { 0, 0 };
  UINT8    Reference[MAX_CHANNEL] = { 0, 0 };
  BEST_POINT_RESULT  Best;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if ((ChannelMask & (1U << Channel)) == 0) {
      continue;
    }

    for (UINT8 g = 0; g < Groups; g++) {
      UINT16  Rows[OPT_MAX_ROWS][OPT_MAX_POINTS];
      for (UINT8 t = 0; t < OPT_MAX_ROWS; t++) {
        for (UINT32 p = 0; p < OPT_MAX_POINTS; p++) {
          Rows[t][p] = (t < TestCount) ? Grid.Margin[t][Channel][g][p] : 0;
        }
      }

      if ((ParameterCount == 1) && (Parameters[0] == 5) && (Total > 1)) {
        for (UINT8 t = 0; t < TestCount; t++) {
          // Point 0 is left out of the smoothing and the others are treated as rows of four. The
          // test index serves as K, so the centre counts more in later tests.
          SmoothGrid ((INT16 *)&Rows[t][1], (UINT8)(Total - 1), 4, 0, t);
        }
      } else if (ParameterCount == 2) {
        for (UINT8 t = 0; t < TestCount; t++) {
          if ((GridMode == 0) || (GridMode == 1)) {
            INT16  Filled[OPT_MAX_POINTS];
            for (UINT32 p = 0; p < OPT_MAX_POINTS; p++) {
              Filled[p] = (INT16)Rows[t][p];
            }

            FillAndFlattenGrid (NULL, Filled, 0, (UINT8)Total, Counts[0], 0, 1);
            for (UINT32 p = 0; p < Total; p++) {
              // Only skipped points take the filled value, and measured ones stay as they are. The
              // grid is updated too, so a chosen point that was skipped still has a margin to
              // report.
              if (Skipped[p]) {
                Rows[t][p] = (UINT16)Filled[p];
                Grid.Margin[t][Channel][g][p] = (UINT16)Filled[p];
              }
            }
          }

          // Smoothing changes the working rows only. The grid keeps the unsmoothed margins for the
          // final results.
          SmoothGrid ((INT16 *)Rows[t], (UINT8)Total, Counts[0], 0, 1);
        }
      }

      if (Power) {
        UINT8  Lane = PerChannel ? 0 : g;
        for (UINT32 p = 0; p < Total; p++) {
          UINT16  Estimate[3] = { 0, 0, 0 };
          UINT8   Code        = (LastComp != 0xFF) ? ReadCompResult (Data, LastComp, 2) : 0;
          EstimateIoPower (Data, Estimate, Channel, Measured[Channel], Lane, Parameters, Values[p],
                           MeasureOnly ? 0 : ParameterCount, Code, 10);
          Rows[PowerRow][p] = ReadPower ? Estimate[0] : Estimate[1];
        }

        // This has to follow the smoothing, because the scores are scaled by the margins as they
        // enter the choice.
        NormalizePowerColumn (Data, &Rows[0][0], OPT_MAX_POINTS, Total, PowerRow);
      }

      // With power in use the row number acts as the selector, so among the points that meet all
      // targets the one with the best power score wins. Without it, 100 asks for the best figure.
      FindBestPoint (Data, &Best, &Rows[0][0], OPT_MAX_POINTS, Total, RowWeights, RowClips, FALSE, Window, TRUE, 1,
                     Limit0, Power ? PowerRow : 100, GuardShift);
      // The choice and its guard shift are joined here, and the sum is kept inside the grid.
      UINT32  Chosen = (UINT32)Clamp ((INT32)Best.Chosen + Best.Shift, 0, (INT32)Total - 1);
      Result->Best[Channel][g] = (UINT16)Chosen;

      if (!MeasureOnly) {
        for (UINT8 i = 0; i < ParameterCount; i++) {
          SetOptParameter (Data, Channel, RankMask, PerChannel ? OPT_ALL_LANES : g, Parameters[i], Values[Chosen][i], TRUE);
        }

        if ((Parameters[0] == 0x1A) || (Parameters[0] == 0x1D)) {
          // The compensation target is shared by the channels, so the next channel overwrites this
          // one. The wish and the code reached are noted for the averaging step at the end.
          Wanted[Channel]    = Values[Chosen][0];
          Reference[Channel] = ReadCompResult (Data, Parameters[0], 0);
        }
      }

      // 8. The test's results at the best point: half its margin on each side.
      for (UINT8 t = 0; t < TestCount; t++) {
        UINT16  m = Grid.Margin[t][Channel][g][Chosen];
        MARGIN_ENTRY  *E = MarginEntry (Results, Tests[t], 0, Channel, g);
        // The total is split evenly because the grid does not hold the two sides, so 45 is stored
        // as 22 and 22. The entry of rank 0 is used whichever rank was measured.
        E->Low  = m / 2;
        E->High = m / 2;
        // The smallest margin over all groups of the channel is kept, with 0xFFFF marking the
        // first one.
        if ((Result->MinMargin[t][Channel] == 0xFFFF) || (m < Result->MinMargin[t][Channel])) {
          Result->MinMargin[t][Channel] = m;
        }
      }
    }
  }

  // 7. Command compensation targets: one shared target, per-channel offsets.
  if (!MeasureOnly && ((Parameters[0] == 0x1A) || (Parameters[0] == 0x1D)) && (CountSetBits (ChannelMask) > 1)) {
    ApplyAverageCompTarget (Data, ChannelMask, Wanted, Reference, Parameters[0]);
  }

  for (UINT8 t = 0; t < TestCount; t++) {
    // This works on the rank 0 entries filled in above and therefore has to come after the loop
    // over channels and groups.
    ScaleTwoPointMargins (Data, Results, Tests[t], 0);
  }

  if (CompSwept) {
    // The last request of the sweep belonged to a trial point. Another one is needed for the
    // settings that were finally kept.
    RequestRegisterUpdate (Data);
  }

  return MRC_SUCCESS;
}
