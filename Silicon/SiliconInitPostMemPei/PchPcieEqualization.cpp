/** @file
  Gen3 equalization of the PCH root ports: fixed coefficient pairs, static
  per-lane coefficients, or a software search that programs each candidate
  into every lane, trains the link at 8 GT/s and measures each lane's
  receive margin with the PHY's margining hardware.  Each lane keeps the
  candidate with the largest margin; when the coefficient pairs' result
  does not train, a search over presets follows, whose retrains may reset
  the endpoint through its reset pad.
**/
#include "PchRootPorts.h"

#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/TimerLib.h>

#define EQ_CANDIDATES        5
#define EQ_MAX_LANES         4
#define EQ_MAX_STEPS         32
#define EQ_RESET_WAIT_US     50000
#define EQ_RESET_PULSE_US    1000

/// One lane of a port being equalized.
typedef struct {
  UINT8   HsioLane;
  UINT8   PhyPort;
  UINT16  PhyBase;
  UINT32  RootPortLane;
  UINT32  BestCandidate;
  UINT32  BestMargin;
} EQ_LANE;

STATIC_ASSERT (sizeof (EQ_LANE) == 16, "EQ_LANE size");
STATIC_ASSERT (OFFSET_OF (EQ_LANE, RootPortLane) == 4, "EQ_LANE.RootPortLane");
STATIC_ASSERT (OFFSET_OF (EQ_LANE, BestMargin) == 12, "EQ_LANE.BestMargin");

/// The search record of one port.
typedef struct {
  UINT16       Port;
  UINT8        LinkWidth;
  // Taken from the link status on entry and used by the searches, whereas LinkWidth comes from the
  // link capability and bounds the static coefficients.
  UINT8        NegotiatedWidth;
  UINT32       Config;
  EQ_LANE      Lane[EQ_MAX_LANES];
  CONST UINT8  *Entry;
} EQ_RECORD;

/// The search parameters.
typedef struct {
  UINT8   Pair[EQ_CANDIDATES][2];
  UINT8   Preset[EQ_CANDIDATES];
  UINT16  Dwell;              ///< microseconds of error counting a margin step
  UINT16  LaneErrorTarget;
  UINT16  ErrorLimit;         ///< aggregate errors that fail a step
  // Multiplied by 100 to give a number of 10-microsecond polls, so 50 allows 5000 polls, or about
  // 50 ms, for each wait.
  UINT16  RetrainFactor;
  UINT16  MarginCode;
} EQ_PARAMS;

// ---------------------------------------------------------------------------
// Lane PHY registers.
// ---------------------------------------------------------------------------

STATIC
VOID
LaneModify (
  IN CONST EQ_LANE  *Lane,
  IN UINT16         Register,
  IN UINT32         AndMask,
  IN UINT32         OrMask
  )
{
  UINT32  Value = 0;
  // A failed read skips the write, so the zero that Value starts with cannot wipe the bits the
  // caller meant to keep.
  if (!EFI_ERROR (ReadPchSidebandReg (Lane->PhyPort, (UINT16)(Lane->PhyBase + Register), 4, &Value))) {
    WritePchSidebandReg (Lane->PhyPort, (UINT16)(Lane->PhyBase + Register), 4, (Value & AndMask) | OrMask);
  }
}

STATIC
VOID
LaneWrite (
  IN CONST EQ_LANE  *Lane,
  IN UINT16         Register,
  IN UINT32         Value
  )
{
  WritePchSidebandReg (Lane->PhyPort, (UINT16)(Lane->PhyBase + Register), 4, Value);
}

STATIC
VOID
ProgramLaneMarginStep (
  IN CONST EQ_LANE  *Lane,
  IN UINT16         Code,
  IN UINT16         Step
  )
{
  // V is split over two registers: its low eight bits go to the top byte of 0x1F0, and its bits 8
  // and 9 to bits 20 and 21 of 0x1E4. Code 120 gives V = 0x73, so step 3 writes 0x73010103 to
  // 0x1F0 and zero to the 0x1E4 field.
  UINT32  V = (UINT32)(Code - 5);
  LaneModify (Lane, 0x1E4, 0xFFCFFFFF, (V & 0x300) << 12);
  LaneWrite (Lane, 0x1F0, (Step & 0xFF) | (V << 24) | 0x10100);
  LaneWrite (Lane, 0x1EC, (Step != 0) ? 4 : 0);
  LaneModify (Lane, 0x1E4, 0xBFFFFFFE, 0x10000000);
}

STATIC
VOID
SetLaneMarginMode (
  IN CONST EQ_LANE  *Lane,
  IN BOOLEAN        On
  )
{
  LaneModify (Lane, 0x15C, 0xFFFFFFEF, On ? 0x10 : 0);
  LaneModify (Lane, 0x124, 0xAAFFFFFF, On ? 0x55000000 : 0);
  // Bit 3 is driven low and then high after the mode bits have changed, on entry and exit alike,
  // so the order of these four steps matters.
  LaneModify (Lane, 0x164, 0xFFFFFFF7, 0);
  LaneModify (Lane, 0x164, 0xFFFFFFFF, 8);
}

STATIC
VOID
SetLaneErrorCounting (
  IN CONST EQ_LANE  *Lane,
  IN BOOLEAN        On
  )
{
  LaneModify (Lane, 0x1E4, 0xDFFFFFFF, On ? 0x20000000 : 0);
  LaneModify (Lane, 0x1E0, 0xFFFEFFFF, 0);
  LaneModify (Lane, 0x1E0, 0xFFFFFFFF, 0x10000);
}

// ---------------------------------------------------------------------------
// Port registers.
// ---------------------------------------------------------------------------

STATIC
UINT8
CurrentSpeed (
  IN UINT32  Config
  )
{
  return (UINT8)(MmioRead16 (Config + RP_LINK_STATUS) & 0xF);
}

STATIC
UINT8
Ltssm (
  IN UINT32  Config
  )
{
  return (UINT8)(MmioRead32 (Config + RP_LTSSM) >> 24);
}

// Bit 23 is left set, so the next call produces a low-to-high change again. MeasureLaneMargins
// calls this once the active lanes hold their new step.
STATIC
VOID
PulseMarginLatch (
  IN UINT32  Config
  )
{
  MmioAnd32 (Config + 0x450, ~(UINT32)BIT23);
  MmioOr32 (Config + 0x450, BIT23);
}

/// Lane Index's coefficient pair in its 6-bit fields of 0x454/0x458.
STATIC
VOID
ProgramLaneCoefficients (
  IN UINT32  Config,
  IN UINT32  Index,
  IN UINT8   C0,
  IN UINT8   C1
  )
{
  // {register, shift} of c0 and c1 of lanes 0-3.
  STATIC CONST UINT16  mFields[EQ_MAX_LANES][2][2] = {
    { { 0x454, 0 },  { 0x454, 6 } },
    { { 0x454, 12 }, { 0x454, 18 } },
    { { 0x454, 24 }, { 0x458, 0 } },
    { { 0x458, 6 },  { 0x458, 12 } },
  };
  if (Index >= EQ_MAX_LANES) {
    return;
  }

  // Lane 2 straddles the two registers: C0 sits in bits 24 to 29 of 0x454 and C1 in bits 0 to 5 of
  // 0x458. Each value is cut to six bits so that it cannot spill into its neighbour.
  for (UINTN Which = 0; Which < 2; Which++) {
    UINT16  Register = mFields[Index][Which][0];
    UINT32  Shift    = mFields[Index][Which][1];
    UINT32  Value    = (Which == 0) ? C0 : C1;
    MmioAndThenOr32 (Config + Register, ~(0x3Fu << Shift), (Value & 0x3F) << Shift);
  }

  MmioOr32 (Config + 0x454, BIT31);
  MmioOr32 (Config + 0x450, 0x8000);
}

// Polls every 10 microseconds and needs the state and the speed to match in the same poll. A Speed
// of 0 accepts L0 at whatever speed the link has.
STATIC
BOOLEAN
WaitForL0 (
  IN UINT32  Config,
  IN UINT32  Polls,
  IN UINT8   Speed
  )
{
  for (UINT32 Poll = 0; Poll < Polls; Poll++) {
    if ((Ltssm (Config) == LTSSM_L0) && ((Speed == 0) || (CurrentSpeed (Config) == Speed))) {
      return TRUE;
    }

    MicroSecondDelay (10);
  }

  return FALSE;
}

// Sets the target speed, waits for L0 at the present speed, then sets the retrain bit and waits
// for L0 at the new speed. FALSE can therefore also mean that the link was not up beforehand, in
// which case no retrain was requested.
STATIC
BOOLEAN
RetrainRootPort (
  IN UINT32  Config,
  IN UINT8   Speed,
  IN UINT16  Factor
  )
{
  UINT32  Polls = (UINT32)Factor * 100;
  MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xF, Speed);
  if (!WaitForL0 (Config, Polls, 0)) {
    return FALSE;
  }

  if (Speed > 2) {
    MmioOr32 (Config + 0x224, BIT0);
  }

  MmioOr16 (Config + RP_LINK_CONTROL, BIT5);
  MmioWrite32 (Config + 0x32C, 0xF000);
  return WaitForL0 (Config, Polls, Speed);
}

/// Resets the endpoint through its reset pad while the link is held.
STATIC
BOOLEAN
ResetEndpointThroughPad (
  IN CONST EQ_RECORD  *Record
  )
{
  GPIO_PAD_ID  Pad     = (GPIO_PAD_ID)RpEntry32 (Record->Entry, RP_ENTRY_RESET_PAD);
  UINT32       Options = RpEntry32 (Record->Entry, RP_ENTRY_OPTIONS);
  UINT32       Config  = Record->Config;
  // Zero stands for no reset pad; returning FALSE keeps the caller from training a second time
  // without a reset.
  if (Pad == 0) {
    return FALSE;
  }

  // Bit 4 of link control disables the link. The loop gives the port up to about 50 ms to reach
  // either state, and the sequence goes on even if it does not.
  MmioOr16 (Config + RP_LINK_CONTROL, 0x10);
  for (UINT32 Waited = 0; Waited < EQ_RESET_WAIT_US; Waited++) {
    UINT8  State = Ltssm (Config);
    if ((State == 0x5E) || (State == 0x60)) {
      break;
    }

    MicroSecondDelay (1);
  }

  // This bit is set before the link disable is lifted and cleared only after the reset pulse, so
  // it spans the whole reset.
  MmioOr32 (Config + 0x338, BIT26);
  MmioAnd16 (Config + RP_LINK_CONTROL, (UINT16)~0x10);
  for (UINT32 Waited = 0; Waited < EQ_RESET_WAIT_US; Waited++) {
    if (Ltssm (Config) == 0x01) {
      break;
    }

    MicroSecondDelay (1);
  }

  // Option bit 31 is the pad level that asserts the reset, and the XOR with 1 gives the level that
  // releases it.
  UINT32  Assert = Options >> 31;
  GpioWritePadOutput (Pad, Assert);
  MicroSecondDelay (EQ_RESET_PULSE_US);
  GpioWritePadOutput (Pad, Assert ^ 1);
  MmioAnd32 (Config + 0x338, ~(UINT32)BIT26);
  return TRUE;
}

// Makes at most one reset and one further attempt. DidReset becomes TRUE even if that attempt
// fails too, and the preset search uses it to decide whether a candidate deserves another try.
STATIC
BOOLEAN
RetrainWithEndpointReset (
  IN CONST EQ_RECORD  *Record,
  IN UINT8            Speed,
  IN UINT16           Factor,
  OUT BOOLEAN         *DidReset OPTIONAL
  )
{
  if (DidReset != NULL) {
    *DidReset = FALSE;
  }

  BOOLEAN  Trained = RetrainRootPort (Record->Config, Speed, Factor);
  if (!Trained && ResetEndpointThroughPad (Record)) {
    if (DidReset != NULL) {
      *DidReset = TRUE;
    }

    Trained = RetrainRootPort (Record->Config, Speed, Factor);
  }

  return Trained;
}

// ---------------------------------------------------------------------------
// Margin measurement.
// ---------------------------------------------------------------------------

STATIC
EFI_STATUS
MeasureLaneMargins (
  IN CONST EQ_RECORD  *Record,
  IN CONST EQ_PARAMS  *Params,
  IN OUT UINT32       Reached[EQ_MAX_LANES],
  IN UINT32           LaneMask
  )
{
  UINT32  Config = Record->Config;
  if (CurrentSpeed (Config) != 3) {
    return EFI_ABORTED;
  }

  UINT32  Width = (MmioRead16 (Config + RP_LINK_STATUS) >> 4) & 0x3F;
  Width     = (Width > EQ_MAX_LANES) ? EQ_MAX_LANES : Width;
  // Lanes beyond the negotiated width are dropped: on a two-lane link a mask of 0xF becomes 0x3.
  LaneMask &= (1u << Width) - 1;

  EFI_STATUS  Status          = EFI_SUCCESS;
  // A Dwell of 500 gives 50 polls and a limit of 20, so the 21st poll that finds the port out of
  // L0 fails the step.
  UINT32      RecoveryLimit   = (UINT32)Params->Dwell * 40 / 1000;
  // Raises the margin step on all active lanes together and records in Reached the highest step
  // each got through. A lane leaves the mask once its own errors reach LaneErrorTarget, but the
  // step at which that happens still counts as reached.
  for (UINT32 Step = 0; (LaneMask != 0) && (Step < EQ_MAX_STEPS); Step++) {
    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) != 0) {
        ProgramLaneMarginStep (&Record->Lane[Index], Params->MarginCode, (UINT16)Step);
        SetLaneMarginMode (&Record->Lane[Index], TRUE);
      }
    }

    PulseMarginLatch (Config);
    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) != 0) {
        SetLaneErrorCounting (&Record->Lane[Index], TRUE);
      }
    }

    UINT32  Recoveries = 0;
    UINT32  Errors     = 0;
    UINT8   Speed      = 3;
    for (UINT32 Poll = 0; Poll < (UINT32)Params->Dwell / 10; Poll++) {
      MicroSecondDelay (10);
      if (Ltssm (Config) != LTSSM_L0) {
        Recoveries++;
      }

      Speed  = CurrentSpeed (Config);
      Errors = MmioRead32 (Config + 0x450) >> 24;
      if ((Speed != 3) || (Errors > Params->ErrorLimit) || (Recoveries > RecoveryLimit)) {
        break;
      }
    }

    UINT32  LaneErrors[EQ_MAX_LANES] = { 0, 0, 0, 0 };
    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) != 0) {
        // Counting stops before the lane counts are read, and margin mode is switched off before
        // the pass check, so a failing step also takes its lanes out of margin mode.
        SetLaneErrorCounting (&Record->Lane[Index], FALSE);
      }
    }

    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) != 0) {
        // Writing the lane number selects whose error count then reads back from bit 8 up.
        MmioWrite32 (Config + 0x480, Index);
        LaneErrors[Index] = MmioRead32 (Config + 0x480) >> 8;
      }
    }

    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) != 0) {
        SetLaneMarginMode (&Record->Lane[Index], FALSE);
      }
    }

    if ((Speed != 3) || (Errors > Params->ErrorLimit) || (Recoveries > RecoveryLimit)) {
      // Removing the lowest set bit leaves something only when two or more lanes are active: 0x5
      // gives 0x4, but 0x4 gives 0. With several lanes the failure cannot be pinned on one, so the
      // error makes the caller measure them singly; with one lane it simply marks that lane's
      // limit.
      if ((LaneMask & (LaneMask - 1)) != 0) {
        Status = EFI_DEVICE_ERROR;
      }

      break;
    }

    for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
      if (((LaneMask >> Index) & 1) == 0) {
        continue;
      }

      Reached[Index] = (Step > Reached[Index]) ? Step : Reached[Index];
      if (LaneErrors[Index] >= Params->LaneErrorTarget) {
        LaneMask &= ~(1u << Index);
      }
    }
  }

  return Status;
}

// Measures the lanes together first and falls back to one at a time if that fails. Both passes
// feed the same Reached array, which keeps the larger step. EFI_ABORTED means that the link could
// not be brought back to speed 3; steps recorded before that stay in Reached.
STATIC
EFI_STATUS
TryEqualizationCandidate (
  IN CONST EQ_RECORD  *Record,
  IN CONST EQ_PARAMS  *Params,
  OUT UINT32          Reached[EQ_MAX_LANES]
  )
{
  ZeroMem (Reached, sizeof (UINT32) * EQ_MAX_LANES);
  EFI_STATUS  Status = MeasureLaneMargins (Record, Params, Reached, 0xF);
  if (EFI_ERROR (Status)) {
    // Starting with TRUE forces a trip to speed 1 and back before the first single-lane pass,
    // because the joint pass has just failed.
    BOOLEAN  Failed = TRUE;
    for (UINT32 Index = 0; Index < Record->NegotiatedWidth; Index++) {
      if (Failed && (!RetrainRootPort (Record->Config, 1, Params->RetrainFactor) ||
                     !RetrainRootPort (Record->Config, 3, Params->RetrainFactor)))
      {
        return EFI_ABORTED;
      }

      Failed = EFI_ERROR (MeasureLaneMargins (Record, Params, Reached, 1u << Index));
    }
  }

  // Margining can leave the link at a lower speed, so success is returned only after speed 3 has
  // been restored.
  if (CurrentSpeed (Record->Config) != 3) {
    if (!RetrainRootPort (Record->Config, 1, Params->RetrainFactor) ||
        !RetrainRootPort (Record->Config, 3, Params->RetrainFactor))
    {
      return EFI_ABORTED;
    }
  }

  return EFI_SUCCESS;
}

STATIC
VOID
KeepBestCandidate (
  IN OUT EQ_RECORD  *Record,
  IN CONST UINT32   Reached[EQ_MAX_LANES],
  IN UINT32         Candidate
  )
{
  for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
    // The strict comparison keeps the earlier candidate on a tie: steps of 7, 9 and 9 leave
    // candidate 1. A lane that gets no further than step 0 keeps candidate 0 from ClearBests.
    if (Reached[Index] > Record->Lane[Index].BestMargin) {
      Record->Lane[Index].BestMargin    = Reached[Index];
      Record->Lane[Index].BestCandidate = Candidate;
    }
  }
}

STATIC
VOID
ClearBests (
  IN OUT EQ_RECORD  *Record
  )
{
  for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
    Record->Lane[Index].BestCandidate = 0;
    Record->Lane[Index].BestMargin    = 0;
  }

  for (UINT32 Index = 0; Index < Record->NegotiatedWidth; Index++) {
    LaneModify (&Record->Lane[Index], 0x120, 0xFFFFFBFF, 0);
  }
}

STATIC
VOID
SoftwareEqualizePresets (
  IN OUT EQ_RECORD    *Record,
  IN CONST EQ_PARAMS  *Params
  )
{
  UINT32  Config = Record->Config;
  // Results of the pair search must go first, because from here on BestCandidate is an index into
  // Preset instead of Pair.
  ClearBests (Record);
  MmioOr32 (Config + 0x450, 0x70000);

  for (UINT32 Candidate = 0; Candidate < EQ_CANDIDATES; Candidate++) {
    // A second attempt follows when a training fails, or when the measurement aborts although the
    // endpoint was not reset on the way to speed 3. Margins from both attempts count towards the
    // best.
    for (UINTN Attempt = 0; Attempt < 2; Attempt++) {
      BOOLEAN  Retry = TRUE;
      if (RetrainWithEndpointReset (Record, 1, Params->RetrainFactor, NULL)) {
        for (UINT32 Index = 0; Index < Record->NegotiatedWidth; Index++) {
          MmioAndThenOr16 (Config + 0x22C + 2 * Index, (UINT16)~0xF00, (UINT16)((Params->Preset[Candidate] & 0xF) << 8));
        }

        BOOLEAN  DidReset = FALSE;
        if (RetrainWithEndpointReset (Record, 3, Params->RetrainFactor, &DidReset)) {
          UINT32      Reached[EQ_MAX_LANES];
          EFI_STATUS  Status = TryEqualizationCandidate (Record, Params, Reached);
          KeepBestCandidate (Record, Reached, Candidate);
          Retry = (Status == EFI_ABORTED) && !DidReset;
        }
      }

      if (!Retry) {
        break;
      }
    }
  }

  RetrainRootPort (Config, 1, Params->RetrainFactor);
  MmioAnd32 (Config + 0x450, 0xFFF9FFFF);
  for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
    UINT32  Preset = Params->Preset[Record->Lane[Index].BestCandidate % EQ_CANDIDATES];
    // Lane 2 with best candidate 1 puts preset 5 at shift 12, which is 0x5000. Unlike
    // ProgramLaneCoefficients, this fills one field per lane and clears bit 31.
    MmioAndThenOr32 (Config + 0x454, ~(BIT31 | (0x3Fu << (6 * Index))), Preset << (6 * Index));
  }

  MmioOr32 (Config + 0x450, 0x8000);
  RetrainWithEndpointReset (Record, 3, Params->RetrainFactor, NULL);
}

// Each candidate is written after a retrain to speed 1, so that the following move to speed 3
// trains with it. A candidate whose training fails is skipped and earns no margin, and no endpoint
// reset is tried at this stage.
STATIC
VOID
SoftwareEqualize (
  IN OUT EQ_RECORD    *Record,
  IN CONST EQ_PARAMS  *Params
  )
{
  UINT32  Config = Record->Config;
  MmioOr32 (Config + 0x450, 0x10000);
  ClearBests (Record);

  for (UINT32 Candidate = 0; Candidate < EQ_CANDIDATES; Candidate++) {
    if (!RetrainRootPort (Config, 1, Params->RetrainFactor)) {
      continue;
    }

    for (UINT32 Index = 0; Index < Record->NegotiatedWidth; Index++) {
      ProgramLaneCoefficients (Config, Index, Params->Pair[Candidate][0], Params->Pair[Candidate][1]);
    }

    if (!RetrainRootPort (Config, 3, Params->RetrainFactor)) {
      continue;
    }

    UINT32  Reached[EQ_MAX_LANES];
    TryEqualizationCandidate (Record, Params, Reached);
    KeepBestCandidate (Record, Reached, Candidate);
  }

  RetrainRootPort (Config, 1, Params->RetrainFactor);
  for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
    CONST UINT8  *Pair = Params->Pair[Record->Lane[Index].BestCandidate % EQ_CANDIDATES];
    ProgramLaneCoefficients (Config, Index, Pair[0], Pair[1]);
  }

  if (!RetrainRootPort (Config, 3, Params->RetrainFactor)) {
    SoftwareEqualizePresets (Record, Params);
  }
}

/// The five candidate pairs written into the ten 6-bit fields of
/// 0x454/0x458 for the hardware's own equalization.
STATIC
VOID
ProgramFixedPairs (
  IN UINT32           Config,
  IN CONST EQ_PARAMS  *Params
  )
{
  MmioAnd32 (Config + 0x450, ~(UINT32)(BIT1 | BIT15));
  for (UINT32 Field = 0; Field < 2 * EQ_CANDIDATES; Field++) {
    UINT32  Value = Params->Pair[Field / 2][Field % 2];
    UINT32  Shift = 6 * (Field % 5);
    // Five fields fit in each register. Field 7 is the second value of pair 3 and lands in 0x458
    // at shift 12.
    MmioAndThenOr32 (Config + 0x454 + 4 * (Field / 5), ~(0x3Fu << Shift), (Value & 0x3F) << Shift);
  }

  MmioOr32 (Config + 0x454, 0x80000000);
  MmioAndThenOr32 (Config + 0x47C, 0xFFFF4FFF, 0x4000);
  MmioAndThenOr32 (Config + 0x468, 0x0FFFFFFF, 0x40000000);
  MmioAndThenOr32 (Config + 0x47C, 0xFFF4FF02, 0x40002);
  MmioAnd32 (Config + 0x468, ~(UINT32)0x80000);
}

// Requests the training and returns without waiting, unlike RetrainRootPort, so its callers do not
// learn whether speed 3 was reached.
STATIC
VOID
StartGen3Training (
  IN UINT32  Config
  )
{
  MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xF, 3);
  MmioOr32 (Config + 0x224, BIT0);
  MmioOr16 (Config + RP_LINK_CONTROL, BIT5);
}

VOID
EFIAPI
EqualizeRootPort (
  IN CONST UINT8  *RpBlock,
  IN UINT8        Port,
  IN UINT8        TempBus,
  IN BOOLEAN      Gen3Capable
  )
{
  EQ_RECORD  Record;
  EQ_PARAMS  Params;
  ZeroMem (&Record, sizeof (Record));
  ZeroMem (&Params, sizeof (Params));

  Record.Port   = Port;
  Record.Config = RootPortConfigAddress (Port);
  Record.Entry  = PCH_RP_ENTRY (RpBlock, Port);
  UINT32  Width = (MmioRead32 (Record.Config + RP_LINK_CAP) >> 4) & 0x3F;
  Record.LinkWidth       = (UINT8)((Width > EQ_MAX_LANES) ? EQ_MAX_LANES : Width);
  Width                  = (MmioRead16 (Record.Config + RP_LINK_STATUS) >> 4) & 0x3F;
  Record.NegotiatedWidth = (UINT8)((Width > EQ_MAX_LANES) ? EQ_MAX_LANES : Width);
  for (UINT32 Index = 0; Index < EQ_MAX_LANES; Index++) {
    EQ_LANE         *Lane = &Record.Lane[Index];
    HSIO_LANE_BASE  Base;
    Lane->RootPortLane = RootPortLaneNumber (Port, Index);
    Lane->HsioLane     = (UINT8)ControllerLaneToHsio (Lane->RootPortLane);
    if (!EFI_ERROR (GetHsioLaneRegisterBase (Lane->HsioLane, &Base))) {
      Lane->PhyPort = Base.Port;
      Lane->PhyBase = Base.Base;
    }
  }

  for (UINT32 Candidate = 0; Candidate < EQ_CANDIDATES; Candidate++) {
    Params.Pair[Candidate][0] = RpBlock[PCH_RP_CANDIDATE_PAIRS + 4 * Candidate];
    Params.Pair[Candidate][1] = RpBlock[PCH_RP_CANDIDATE_PAIRS + 4 * Candidate + 1];
  }

  STATIC CONST UINT8  mPresets[EQ_CANDIDATES] = { 6, 5, 9, 4, 8 };
  CopyMem (Params.Preset, mPresets, sizeof (mPresets));
  Params.Dwell           = 500;
  Params.LaneErrorTarget = 4;
  Params.ErrorLimit      = 40;
  Params.RetrainFactor   = 50;
  Params.MarginCode      = 120;

  UINT32  Config = Record.Config;
  // The port carries bus numbers just while EnableCommonClock works with TempBus; they return to
  // zero before equalization starts.
  SetBridgeBuses (Config, TempBus, TempBus);
  EnableCommonClock (Config, TempBus, 0);
  SetBridgeBuses (Config, 0, 0);

  UINT8  Method = Record.Entry[RP_ENTRY_EQ_METHOD];
  if (Method == 1) {
    ProgramFixedPairs (Config, &Params);
    StartGen3Training (Config);
  } else if (Method == 4) {
    MmioOr32 (Config + 0x450, 0x10000);
    for (UINT32 Index = 0; Index < Record.LinkWidth; Index++) {
      // The table is indexed by the root port lane number, not by the lane's position in this
      // port, and the modulo keeps the index within the table.
      CONST UINT8  *Pair = RpBlock + PCH_RP_STATIC_COEFFICIENTS + 4 * (Record.Lane[Index].RootPortLane % PCH_MAX_ROOT_PORTS);
      ProgramLaneCoefficients (Config, Index, Pair[0], Pair[1]);
    }

    StartGen3Training (Config);
  } else if (((Method == 0) || (Method == 2)) && Gen3Capable && !SkipEqualizationOnS3 (RpBlock, Port, Gen3Capable)) {
    SoftwareEqualize (&Record, &Params);
    MmioWrite32 (Config + 0x110, 0xC1);
    MmioWrite16 (Config + 0x4A, 1);
    MmioWrite32 (Config + 0x228, 0xFFFFFFFF);
  }

  PulseMarginLatch (Config);
}
