/** @file
  The task table of memory initialisation and its runner: 67 rows, each a
  step with its checkpoint, step id, boot-type and pass mask and attempt
  limit, filtered by boot type, pass, attempt and the step-enable test,
  run once or in two passes, and restarted once on code 0x1C.
**/
#include "MemoryInit.h"

// Fills the members that no row varies with fixed values, so a row states just its step,
// checkpoint, step id, mask and attempt limit. The initialiser is positional and must keep the
// member order of MEMORY_INIT_TASK.
#define TASK(Step, Checkpoint, StepId, Mask, Attempts) \
  { Step, Checkpoint, StepId, 0, 1, Mask, { 0, 0, 0 }, Attempts }

// Rows run in array order, so moving one changes when its step runs. A step may own several rows:
// JedecInit sits at 8 and 57 with different masks, and CenterCommandVref at 24 and 27 with
// different step ids, so each row is filtered on its own. A row missing from the end would be all
// zero, and its attempt limit of 0 makes the runner pass over it.
CONST MEMORY_INIT_TASK  mMemoryInitTasks[MEMORY_INIT_TASK_COUNT] = {
  TASK (CheckFastBootAllowed, 0xDD1B, 0x00, 0x32, 0xFF),  // 0
  TASK (RestoreSavedTrainingData, 0xDD1C, 0x01, 0x3E, 0xFF),  // 1
  TASK (SyncMailboxMemorySettings, 0xDD1E, 0x04, 0x3F, 0xFF),  // 2
  TASK (ProcessSpdData, 0xDD20, 0x03, 0x31, 0xFF),  // 3
  TASK (InitMemoryOptions, 0xDD21, 0x05, 0x3F, 0xFF),  // 4
  TASK (CheckMemoryCapabilities, 0xDD22, 0x06, 0x3F, 0xFF),  // 5
  TASK (InitDdrIo, 0xDD23, 0x07, 0x3F, 0xFF),  // 6
  TASK (ComputeMemoryMap, 0xDD24, 0x08, 0x3F, 0xFF),  // 7
  TASK (JedecInit, 0xDD26, 0x09, 0x31, 0xFF),  // 8
  TASK (ApplyDdr4WriteTermination, 0xDD27, 0x0A, 0x33, 0xFF),  // 9
  TASK (TrainSenseAmpOffsets, 0xDD29, 0x0E, 0x31, 0xFF),  // 10
  TASK (CenterReadEye2DWithMpr, 0xDD4C, 0x18, 0x31, 0xFF),  // 11
  TASK (TrainCommandClock, 0xDD28, 0x0C, 0x31, 0xFF),  // 12
  TASK (ProgramLpddrModeRegisters, 0xDD25, 0x0D, 0x31, 0xFF),  // 13
  TASK (TrainReceiveEnable, 0xDD2B, 0x10, 0x31, 0xFF),  // 14
  TASK (TrainReadTimingWithMpr, 0xDD2A, 0x0F, 0x31, 0xFF),  // 15
  TASK (ApplyLpddr3AltWriteLatency, 0xDD2D, 0x12, 0x31, 0xFF),  // 16
  TASK (TrainWriteLeveling, 0xDD2C, 0x11, 0x31, 0xFF),  // 17
  TASK (CenterWriteTimingVref2D, 0xDD31, 0x15, 0x31, 0xFF),  // 18
  TASK (OptimizeWriteEqAndDriveRelaxed, 0xDD11, 0x16, 0x71, 0xFF),  // 19
  TASK (CenterWriteTiming, 0xDD2E, 0x13, 0x71, 0xFF),  // 20
  TASK (CenterWriteVref, 0xDD4B, 0x14, 0x71, 0xFF),  // 21
  TASK (CenterReadEye2D, 0xDD34, 0x17, 0x71, 0xFF),  // 22
  TASK (CenterReadTiming, 0xDD2F, 0x19, 0x71, 0xFF),  // 23
  TASK (CenterCommandVref, 0xDD3A, 0x27, 0x31, 0xFF),  // 24
  TASK (ApplyCommandRate, 0xDD3D, 0x3C, 0x31, 0xFF),  // 25
  TASK (TrainLateCommandTiming, 0xDD3E, 0x2D, 0x71, 0xFF),  // 26
  TASK (CenterCommandVref, 0xDD3A, 0x29, 0x71, 0xFF),  // 27
  TASK (OptimiseCommandDriveB, 0xDD4F, 0x2A, 0x71, 0xFF),  // 28
  TASK (OptimiseCommandDriveA, 0xDD4E, 0x28, 0x71, 0xFF),  // 29
  TASK (NormaliseCommandTiming, 0xDD53, 0x2E, 0x71, 0xFF),  // 30
  TASK (MeasureIoPowerSavings, 0xDD49, 0x24, 0x31, 0xFF),  // 31
  TASK (OptimizeDramDrive, 0xDD46, 0x1B, 0x71, 0xFF),  // 32
  TASK (OptimizeDimmTerminations, 0xDD30, 0x1C, 0x71, 0xFF),  // 33
  TASK (OptimizeWriteEqAndDriveQuick, 0xDD32, 0x1D, 0x71, 0xFF),  // 34
  TASK (OptimizeWriteDriveUpDown, 0xDD32, 0x1E, 0x71, 0xFF),  // 35
  TASK (OptimizeReadTermination, 0xDD35, 0x20, 0x71, 0xFF),  // 36
  TASK (OptimizeWriteSlew, 0xDD45, 0x1F, 0x71, 0xFF),  // 37
  TASK (OptimizeReadEqualisation, 0xDD36, 0x21, 0x71, 0xFF),  // 38
  TASK (OptimizeReadLaneControls, 0xDD37, 0x22, 0x71, 0xFF),  // 39
  TASK (RecenterAllCompOffsets, 0xDD41, 0x23, 0x71, 0xFF),  // 40
  TASK (ApplyDimmVendorWorkaround, 0xDD4D, 0x3D, 0x31, 0xFF),  // 41
  TASK (OptimiseRoundTripLatency, 0xDD3F, 0x2F, 0x71, 0xFF),  // 42
  TASK (TightenTurnarounds, 0xDD40, 0x30, 0x71, 0xFF),  // 43
  TASK (CenterWriteVrefWeighted, 0xDD3B, 0x2B, 0x71, 0xFF),  // 44
  TASK (CenterReadVref, 0xDD3C, 0x2C, 0x71, 0xFF),  // 45
  TASK (CenterWriteTimingPerBit, 0xDD38, 0x25, 0x71, 0xFF),  // 46
  TASK (CenterReadTimingPerBit, 0xDD39, 0x26, 0x71, 0xFF),  // 47
  TASK (CenterReceiveEnable, 0xDD47, 0x31, 0x71, 0xFF),  // 48
  TASK (CheckFinalMargins, 0xDD58, 0x49, 0x31, 1),  // 49
  TASK (RecordRankMargins, 0xDD44, 0x33, 0x31, 0xFF),  // 50
  TASK (MeasureIoPowerSavings, 0xDD49, 0x24, 0x31, 0xFF),  // 51
  TASK (ProgramModeRegisterShadows, 0xDD48, 0x4B, 0x31, 0xFF),  // 52
  TASK (ProgramDimmVendorRefreshRegisters, 0xDD51, 0x3F, 0x31, 0xFF),  // 53
  TASK (EnableScramblerAndEcc, 0xDD50, 0x3E, 0x31, 0xFF),  // 54
  TASK (SaveTrainingData, 0xDD42, 0x32, 0x31, 0xFF),  // 55
  TASK (RestoreTrainingRegisters, 0xDD43, 0x35, 0x3E, 0xFF),  // 56
  TASK (JedecInit, 0xDD26, 0x09, 0x32, 0xFF),  // 57
  TASK (ReloadLaneRankSettings, 0xDD70, 0x37, 0x3C, 0xFF),  // 58
  TASK (StartNormalOperation, 0xDD71, 0x38, 0x3E, 0xFF),  // 59
  TASK (TestMemory, 0xDD5B, 0x3A, 0x21, 0xFF),  // 60
  TASK (ScrubMemory, 0xDD5C, 0x3B, 0x33, 0xFF),  // 61
  TASK (WriteMailboxMemoryValues, 0xDD61, 0x41, 0x3F, 0xFF),  // 62
  TASK (FinishTrainingPass, 0xDD5A, 0x40, 0x3F, 0xFF),  // 63
  TASK (RunTxtCheckStep, 0xDD60, 0x39, 0x27, 0xFF),  // 64
  TASK (SetMemoryInitDone, 0xDD5D, 0x42, 0x3F, 0xFF),  // 65
  TASK (PublishTrainingResults, 0xDD69, 0x48, 0x21, 0xFF),  // 66
};

/// Margin limits the margin engines read through the status record.
CONST MARGIN_LIMIT  mMarginLimits[MARGIN_LIMIT_COUNT] = {
  { 0x01, { 0x0F0, 0x140, 0x5A } },    // read timing
  { 0x02, { 0x0F0, 0x140, 0x5A } },    // write timing
  { 0x04, { 0x190, 0x208, 0xA0 } },    // read reference
  { 0x05, { 0x190, 0x208, 0xAA } },    // write reference
  { 0x10, { 0x0F0, 0x1E0, 0    } },    // read reference, two points
  { 0x11, { 0x0F0, 0x1E0, 0    } },    // write reference, two points
  { 0x20, { 0x0C0, 0x180, 0    } },    // read reference, three points
  { 0x21, { 0x0C0, 0x180, 0    } },    // write reference, three points
  { 0x0D, { 0x514, 0x514, 0    } },    // command reference
  { 0x0C, { 0x514, 0x514, 0    } },
  { 0x0B, { 0x14A, 0x17C, 0    } },    // receive enable
};

/// The boot type's bit in a task mask.
STATIC
UINT8
BootTypeMask (
  IN UINT32  BootType
  )
{
  // A boot type that matches no case is treated as a cold boot.
  switch (BootType) {
    case MEMORY_BOOT_FAST: return TASK_FAST;
    case MEMORY_BOOT_WARM: return TASK_WARM;
    case MEMORY_BOOT_S3:   return TASK_S3;
    default:               return TASK_COLD;
  }
}

/// Clears the outputs and the status record for a new attempt or pass.
/// What must survive is kept: the outputs' HOB pointers (item 7), the
/// status record's pass and its pointer to the margin-limit copy.
STATIC
VOID
ClearForNewAttempt (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Pass,
  IN MARGIN_LIMIT      *Limits
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status  = MRC_STATUS (Data);
  // The fill routine is fetched before either record is cleared, so the lookup does not depend on
  // what the clearing leaves behind.
  MEM_SET8             Fill     = MRC_CALLS (Data)->Platform.SetMemory8;

  // The pointers wait on the stack because the fill below wipes the whole outputs record,
  // including the version, memory type, data rate and turnaround maxima. The runner writes the
  // version again at the start of the next attempt; the rest has to be produced again by the
  // steps.
  UINT32  Scratch = (UINT32)Outputs->ScratchHob;
  UINT32  Hobs[MEMORY_INIT_HOB_SLOTS];
  for (UINT32 i = 0; i < MEMORY_INIT_HOB_SLOTS; i++) {
    Hobs[i] = (UINT32)Outputs->HobData[i];
  }

  Fill (Outputs, sizeof (*Outputs), 0);
  Fill (Status, sizeof (*Status), 0);
  // The size members were zeroed with the rest and are put back so that both records describe
  // themselves correctly again.
  Outputs->Size = MEMORY_INIT_OUTPUTS_SIZE;
  Status->Size  = MEMORY_INIT_STATUS_SIZE;
  Outputs->ScratchHob = Scratch;
  for (UINT32 i = 0; i < MEMORY_INIT_HOB_SLOTS; i++) {
    Outputs->HobData[i] = Hobs[i];
  }

  Status->Pass         = Pass;
  // Limits is a local array of the runner, so this address is valid only while that call is
  // running.
  Status->MarginLimits = (UINT32)(UINTN)Limits;
}

UINT32
EFIAPI
RunMemoryInitTaskTable (
  IN MEMORY_INIT_DATA        *Data,
  IN CONST MEMORY_INIT_TASK  *Tasks,
  IN UINT32                  Count
  )
{
  // The outer loop goes over the passes, the middle one over the attempts of a pass and the inner
  // one over the rows. Mode PASS_MODE_TWO_PASSES goes through pass 0 and then pass 1;
  // PASS_MODE_PASS0_ONLY stops after the first, while the one-pass and pass-1-only modes start at
  // pass 1 and stop there.
  MEMORY_INIT_INPUTS      *Inputs   = &Data->Inputs;
  MEMORY_INIT_STATUS      *Status   = MRC_STATUS (Data);
  MEMORY_INIT_CALL_TABLE  *Calls    = MRC_CALLS (Data);
  UINT8                   PassMode  = Inputs->Config.PassMode;
  UINT8                   BootMask  = BootTypeMask (Inputs->BootType);
  MARGIN_LIMIT            Limits[MARGIN_LIMIT_COUNT];

  GetMemoryInitVersion (Data, Data->Outputs.Version);

  // The failure code is what the caller gets if the filters let no row run. Result and Run are set
  // once, outside the passes: a failure in pass 0 leaves Run clear, so pass 1 runs no row and
  // returns the pass 0 result.
  UINT32   Result = MRC_FAILURE;
  UINT32   Pass   = 0;
  BOOLEAN  Run    = TRUE;
  for (;;) {
    if ((PassMode == PASS_MODE_ONE_PASS) || (PassMode == PASS_MODE_PASS1_ONLY)) {
      Pass = 1;
    }

    Status->Pass = Pass;
    // Each pass starts from a fresh, writable copy of the limits. A restart within the pass does
    // not copy them again, so a change made to the copy carries over into the second attempt.
    Calls->Platform.CopyMemory (Limits, mMarginLimits, sizeof (Limits));
    Status->MarginLimits = (UINT32)(UINTN)Limits;
    Inputs->Attempt      = 0;
    UINT32  Restarts     = 0;

    for (;;) {
      GetMemoryInitVersion (Data, Data->Outputs.Version);
      BOOLEAN  RestartAsked = FALSE;
      for (UINT32 Row = 0; (Row < Count) && Run; Row++) {
        CONST MEMORY_INIT_TASK  *Task = &Tasks[Row];
        // Attempt is 0 on the first run and 1 after a restart, so the limit of 1 on row 49 lets
        // CheckFinalMargins run on the first attempt only, while 0xFF never holds a row back.
        if (Inputs->Attempt >= Task->AttemptLimit) {
          continue;
        }

        if ((Task->Mask & BootMask) == 0) {
          continue;
        }

        BOOLEAN  InPass = ((Pass == 0) && ((Task->Mask & TASK_PASS0) != 0)) ||
                          ((Pass == 1) && ((Task->Mask & TASK_PASS1) != 0));
        // In one-pass mode the pass bits are ignored, so rows meant for either pass run in the
        // single walk.
        if (!InPass && (PassMode != PASS_MODE_ONE_PASS)) {
          continue;
        }

        // This test comes after the other filters because it has side effects: it calls the
        // platform's hook and may apply the turnaround overrides. A row dropped earlier causes
        // neither. Step ids at or above the limit are not put to the test and run unconditionally
        // here.
        if ((Task->StepId < STEP_ID_TABLE_LIMIT) && (IsMemoryInitStepSkipped (Data, Task->StepId) != 0)) {
          continue;
        }

        MrcCheckpoint (Data, Task->Checkpoint);
        if (Task->KeepValue != 0) {
          Result = Task->Step (Data);
        } else {
          // The step sees StepGuarded as 0, and the earlier value returns afterwards, so anything
          // the step writes there is lost. Rows with KeepValue set run with the current value and
          // may change it.
          UINT32  Kept = Data->Outputs.StepGuarded;
          Data->Outputs.StepGuarded = 0;
          Result = Task->Step (Data);
          Data->Outputs.StepGuarded = Kept;
        }

        // A step that met a DDR I/O reset that never completed ends with
        // the time-out, whatever its own result.
        if ((Result == MRC_SUCCESS) && (Status->IoResetTimedOut != 0)) {
          Result = MRC_TIMEOUT;
        }

        if (Result != MRC_SUCCESS) {
          // Clearing Run ends the row loop, so the first failing step stops the table and its code
          // stays in Result.
          Run          = FALSE;
          RestartAsked = (BOOLEAN)(Result == MRC_RESTART_TABLE);
        }

        // The margins are recorded even when the step has just failed, as the loop ends only at
        // its next condition. The return value is dropped and cannot change Result.
        if ((Inputs->PostStepCheck != 0) && ((Task->Mask & TASK_POST_CHECK) != 0)) {
          RecordRankMargins (Data);
        }
      }

      // Only a step of this attempt asks for a restart: a request left over
      // from the last pass is the failure being returned.
      if (!RestartAsked) {
        break;
      }

      // A restart clears what the failed attempt left; the table runs at
      // most twice a pass, and a second restart request is final (the run
      // flag stays clear, so a later pass runs nothing either).
      ClearForNewAttempt (Data, Pass, Limits);
      // On the first request Attempt and Restarts become 1 and the table runs again. On a second
      // they become 2 and the loop ends, with Result still holding the restart code and the
      // outputs already cleared.
      Inputs->Attempt++;
      Restarts++;
      if (Restarts > 1) {
        break;
      }

      Run = TRUE;
    }

    if (PassMode == PASS_MODE_PASS0_ONLY) {
      return Result;
    }

    if (Pass == 1) {
      return Result;
    }

    if (PassMode == PASS_MODE_TWO_PASSES) {
      // Pass is still 0 here, so the new pass number is given as a constant. The clearing also
      // happens after a failed pass 0, so the caller then gets the error code without that pass's
      // outputs.
      ClearForNewAttempt (Data, 1, Limits);
    }

    Pass = 1;
  }
}

UINT32
EFIAPI
RunMemoryInitTasks (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return RunMemoryInitTaskTable (Data, mMemoryInitTasks, MEMORY_INIT_TASK_COUNT);
}

// ---------------------------------------------------------------------------
// The step-enable test.
// ---------------------------------------------------------------------------

/// LPDDR3 at 2133 MT/s or more on a low-power CPU.
STATIC
BOOLEAN
IsFastLpddr3OnLowPower (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The rate and memory type come from the outputs, which a restart or a new pass zeroes, so the
  // answer holds only once the steps have filled them in again. A rate of exactly 2133 qualifies.
  return (BOOLEAN)((Data->Outputs.DataRate >= 2133) && IsLowPowerCpu (Data) &&
                   (Data->Outputs.DramType == DRAM_TYPE_LPDDR3));
}

/// TRUE when the step runs.
STATIC
BOOLEAN
IsStepEnabled (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            StepId
  )
{
  // The settings are read afresh on each call, because the memory type becomes known only while
  // the table is running. Most optional steps have a bit in the 32-bit TrainingEnables; a few use
  // the separate StepEnables byte.
  UINT32   Enables   = Data->Inputs.Config.TrainingEnables;
  UINT8    StepBits  = Data->Inputs.Config.StepEnables;
  UINT32   DramType  = Data->Outputs.DramType;
  BOOLEAN  Ddr4      = (BOOLEAN)(DramType == DRAM_TYPE_DDR4);
  BOOLEAN  Lpddr3    = (BOOLEAN)(DramType == DRAM_TYPE_LPDDR3);
  BOOLEAN  LowPower  = IsLowPowerCpu (Data);
  // Every mode but the two-pass one counts as being in its last pass, pass-0-only included. With
  // two passes, ids 0x3B and 0x48 are held back until pass 1.
  BOOLEAN  LastPass  = (BOOLEAN)((Data->Inputs.Config.PassMode != PASS_MODE_TWO_PASSES) ||
                                 (MRC_STATUS (Data)->Pass == 1));

// The unsigned 1U matters because bit 31 is tested for id 0x1E; shifting a signed 1 that far would
// overflow.
#define ENABLED(Bit)  ((Enables & (1U << (Bit))) != 0)
  switch (StepId) {
    // LPDDR3 runs this step whatever the enable bit says, DDR4 never does, and other types follow
    // bit 0.
    case 0x0C: return Lpddr3 || (ENABLED (0) && !Ddr4);
    case 0x0D: return Lpddr3;
    case 0x0E: return ENABLED (1);
    case 0x0F: return ENABLED (3);
    case 0x10: return ENABLED (4);
    case 0x11: return ENABLED (5);
    case 0x12: return Lpddr3 && ((Data->Inputs.Config.Flags2 & MEMORY_FLAG2_ALT_WRITE_LATENCY) != 0);
    case 0x13: return ENABLED (8);
    case 0x14: return ENABLED (9) && Ddr4;
    case 0x15: return ENABLED (6) && (Ddr4 || IsFastLpddr3OnLowPower (Data));
    case 0x16: return ((StepBits & BIT3) != 0) && IsFastLpddr3OnLowPower (Data);
    case 0x17: return ENABLED (7) && Ddr4;
    case 0x18: return ENABLED (2) && Ddr4;
    case 0x19: return ENABLED (10);
    case 0x1A: return (Data->Inputs.Step1AEnable != 0) && Ddr4;
    case 0x1B: return ENABLED (12) && (DramType != DRAM_TYPE_DDR3);
    case 0x1C: return ENABLED (11);
    case 0x1D: return ENABLED (13);
    case 0x1E: return ENABLED (31) && Ddr4;
    case 0x1F: return ENABLED (14);
    case 0x20: return ENABLED (15);
    case 0x21: return ENABLED (16);
    case 0x22: return ENABLED (17);
    case 0x25: return ENABLED (18);
    case 0x26: return ENABLED (19);
    // Ids 0x27 and 0x29 share bit 22 and the same step function. With the bit set, LPDDR3 centres
    // the command reference at both rows 24 and 27, other types only at row 27.
    case 0x27: return ENABLED (22) && Lpddr3;
    case 0x28: return ((StepBits & BIT0) != 0) && Ddr4 && !LowPower;
    case 0x29: return ENABLED (22);
    case 0x2A: return ((StepBits & BIT1) != 0) && Ddr4 && !LowPower;
    case 0x2B: return ENABLED (20);
    case 0x2C: return ENABLED (21);
    case 0x2D: return ENABLED (23);
    case 0x2E: return (StepBits & BIT2) != 0;
    case 0x2F: return ENABLED (24);
    case 0x30: return ENABLED (25) && !Lpddr3;
    case 0x31: return ENABLED (29) && Lpddr3;
    case 0x33: return ENABLED (26);
    case 0x34: return ENABLED (27);
    case 0x3A: return ENABLED (28);
    case 0x3B: return LastPass;
    case 0x3C: return !Lpddr3;
    case 0x3D: return Ddr4;
    case 0x40: return Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES;
    case 0x48: return LastPass;
    case 0x49: return ENABLED (30) && LowPower;
    // An id without a case is always enabled, so a new optional step needs a case of its own here.
    default:   return TRUE;
  }
#undef ENABLED
}

UINT32
EFIAPI
IsMemoryInitStepSkipped (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            StepId
  )
{
  // This is more than a query: the overrides are applied each time this id is asked about, even
  // when the step then turns out to be skipped.
  if (StepId == STEP_ID_TURNAROUNDS) {
    ApplyTurnaroundOverrides (Data);
  }

  UINT32  Skipped = IsStepEnabled (Data, StepId) ? 0 : 1;
  // The hook is called even for a step that is already disabled. Its answer is ORed in, so a
  // non-zero value can skip an enabled step, but zero cannot bring back a disabled one.
  return Skipped | MRC_CALLS (Data)->Platform.CheckpointHook (Data, StepId, 0);
}

// Passing STEP_ID_TURNAROUNDS here would apply the turnaround overrides as well as call the hook.
VOID
EFIAPI
RunStepHookPoint (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            StepId
  )
{
  // The hook points always run: only the platform's hook is told.
  (VOID)IsMemoryInitStepSkipped (Data, StepId);
}

// ---------------------------------------------------------------------------
// Turnaround overrides and maxima.  Field k (0-15) of the turnaround images
// is byte k mod 4 of image 0x400C, 0x4010, 0x4014 or 0x4018 (k / 4), six
// bits at bit 8 x (k mod 4); field 8 is seven bits.
// ---------------------------------------------------------------------------

STATIC CONST UINT8  mTurnaroundImage[4] = { IMAGE_400C, IMAGE_4010, IMAGE_4014, IMAGE_4018 };

STATIC
UINT32
TurnaroundFieldMask (
  IN UINT32  Field
  )
{
  // Field 8 needs the seventh bit because its override may reach 0x56, which is more than the 0x3F
  // that six bits hold.
  return (Field == 8) ? 0x7F : 0x3F;
}

VOID
EFIAPI
ApplyTurnaroundOverrides (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Works on a copy so that the pairing below does not alter the configuration.
  UINT8  Overrides[16];
  for (UINT32 k = 0; k < 16; k++) {
    Overrides[k] = Data->Inputs.Config.Turnarounds[k];
  }

  if (Data->Outputs.DramType != DRAM_TYPE_DDR4) {
    for (UINT32 Pair = 0; Pair < 16; Pair += 4) {
      // Without DDR4, fields 1, 5, 9 and 13 take the value of the field before them, replacing
      // whatever was configured there, even with 0. The caps still apply per field: 0x50 in field
      // 8 stays 0x50, but its copy in field 9 is cut to 0x36.
      Overrides[Pair + 1] = Overrides[Pair];
    }
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    // The status record is packed: its images are reached through it, never
    // through a plain UINT32 pointer (they need not be 4-byte aligned).
    MEMORY_INIT_STATUS_CHANNEL  *Cache = &MRC_STATUS (Data)->Channel[Channel];
    for (UINT32 k = 0; k < 16; k++) {
      // Zero means no override, and the field keeps the value already in the image.
      if (Overrides[k] == 0) {
        continue;
      }

      // For field 6 with an override of 0x40, the cap gives 0x36, the shift is 16 and the mask
      // 0x3F0000, so 0x360000 goes into the second image, 0x4010.
      UINT32  Cap   = (k == 8) ? 0x56 : 0x36;
      UINT32  Value = (Overrides[k] > Cap) ? Cap : Overrides[k];
      UINT32  Shift = 8 * (k % 4);
      UINT32  Mask  = TurnaroundFieldMask (k) << Shift;
      UINT8   Index = mTurnaroundImage[k / 4];
      // Only the cached image changes here, not the hardware register. Bits outside the field are
      // preserved.
      Cache->Images[Index] = (Cache->Images[Index] & ~Mask) | ((Value << Shift) & Mask);
    }
  }

  // Runs once all present channels are updated, so the maxima take in the overridden values.
  RecordLargestTurnarounds (Data);
}

VOID
EFIAPI
RecordLargestTurnarounds (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The maxima span all present channels and earlier calls: values of 0x10 and 0x14 on two
  // channels record 0x14. Nothing here lowers them, so a field that shrinks later keeps its old
  // maximum until the outputs are cleared.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *Cache = &MRC_STATUS (Data)->Channel[Channel];
    for (UINT32 k = 0; k < 16; k++) {
      UINT32  Value = (Cache->Images[mTurnaroundImage[k / 4]] >> (8 * (k % 4))) & TurnaroundFieldMask (k);
      if (Value > Data->Outputs.TurnaroundMax[k]) {
        // The mask limits the value to 0x7F at most, so the narrowing cast loses nothing.
        Data->Outputs.TurnaroundMax[k] = (UINT8)Value;
      }
    }
  }
}
