/** @file
  Memory initialisation's own prototypes: the main and its helpers, the
  task table and runner, the inputs, controller register access and the
  common helpers, and the steps and services of the table.
**/
#ifndef MEMORY_INIT_H_
#define MEMORY_INIT_H_

#include "MemoryInitData.h"
#include "MemoryInitNotify.h"

// The call table's address sits in the inputs as a field that is widened to UINTN before it
// becomes a pointer, so the cast matches the pointer width of the build whatever the field's own
// width is. The macro checks nothing: the field must hold a valid address before a service is
// called through it.
#define MRC_CALLS(Data)   ((MEMORY_INIT_CALL_TABLE *)(UINTN)(Data)->Inputs.CallTable)
// The status block hangs off the data record itself, while the call table hangs off its Inputs.
// The same rule holds for both macros: the argument is evaluated on the spot and the result is
// dereferenced by the user without a null check.
#define MRC_STATUS(Data)  ((MEMORY_INIT_STATUS *)(UINTN)(Data)->Status)

/// A task step: the data record in, a result code out.
typedef UINT32 (EFIAPI *MEMORY_INIT_STEP)(IN MEMORY_INIT_DATA *Data);

#pragma pack(push, 1)
// One row of the task table. With the 4-byte function pointer of IA32 the fields fill 4 + 2 + 2 +
// 2 + 1 + 1 + 3 + 1 = 16 bytes. The offsets noted beside the fields hold for that pointer size; an
// 8-byte pointer would move everything after Step by 4.
typedef struct {
  // A bare function pointer of type MEMORY_INIT_STEP, so what stands here must have exactly that
  // shape: one data record in, a UINT32 out, EFIAPI calling convention. A helper with further
  // parameters needs a wrapper before it can become a row.
  MEMORY_INIT_STEP  Step;          // +0
  UINT16            Checkpoint;    // +4
  UINT16            StepId;        // +6
  // Must stay 0. A little-endian 32-bit read from +6 takes StepId as the low half and this field
  // as the high half, so id 0x47 reads as 0x00000047, but with a 1 here it would read as
  // 0x00010047 and match no id.
  UINT16            Zero;          // +8 (the step id reads as a UINT32 from +6)
  UINT8             KeepValue;     // +10
  // A combination of the TASK_ bits defined below. The field is one byte wide, so a flag above
  // BIT7 would be cut off when stored.
  UINT8             Mask;          // +11
  UINT8             Reserved[3];   // +12
  UINT8             AttemptLimit;  // +15
} MEMORY_INIT_TASK;
#pragma pack(pop)

#if defined (MDE_CPU_IA32)
// The size is checked for IA32 alone because Step is a pointer: there the row is 16 bytes, while
// with 8-byte pointers the same packed fields take 20.
STATIC_ASSERT (sizeof (MEMORY_INIT_TASK) == 16, "MEMORY_INIT_TASK size");
#endif

#pragma pack(push, 1)
/// An address range of the test engine: fields rank, bank, row, column.
typedef struct {
  // The arrays run in parallel: index 0 is the rank, 1 the bank, 2 the row and 3 the column. A
  // start, its wrap, its order and its increment must therefore be filled in at the same index to
  // describe the same field.
  UINT16  Start[4];
  UINT16  Wrap[4];
  UINT8   Order[4];
  // Two UINT16 arrays and one UINT8 array come first, 8 + 8 + 4 bytes, which puts this array at
  // 20. IncrementRate follows at 36 and ends the structure at 44.
  UINT32  Increment[4];
  UINT16  IncrementRate[4];
} TEST_ADDRESS_PATTERN;

/// A data pattern of the test engine (the count is re-encoded in place by SetupTest).
typedef struct {
  // SetupTest writes its encoded form back here, which is why it takes the pattern as IN OUT. A
  // pattern must live in writable memory, and the count has to be set again before the same
  // structure describes a second test.
  UINT16  Count;
  // Packing puts this field at +2, right behind the 16-bit count, so it is not aligned to 4.
  // Access it through the structure; a plain UINT32 pointer to it would lose the knowledge that
  // the address may be unaligned.
  UINT32  FieldA;
  UINT32  FieldB;
  UINT8   Kind;
} TEST_DATA_PATTERN;
#pragma pack(pop)

// The sizes and offsets are checked at build time, so a field that is added, widened or moved
// stops the build instead of shifting the values that other code reads.
STATIC_ASSERT (sizeof (TEST_ADDRESS_PATTERN) == 44, "TEST_ADDRESS_PATTERN size");
STATIC_ASSERT (OFFSET_OF (TEST_ADDRESS_PATTERN, Increment) == 20, "TEST_ADDRESS_PATTERN.Increment");
STATIC_ASSERT (sizeof (TEST_DATA_PATTERN) == 11, "TEST_DATA_PATTERN size");

/// Mode-register slots of a rank (DIMM_OUTPUT.ModeRegisters, UINT16 each).
#define MR_SLOT_LPDDR3_MR11   7
// Slots count UINT16 entries and not bytes: slot 7 starts at byte 14 of ModeRegisters and slot 8
// at byte 16. Code that indexes by slot number needs no scaling, but a byte copy does.
#define MR_SLOT_VREF_FIRST    8

/// Ohms of a termination that is off.
#define TERMINATION_OFF       0xFFFF

/// The scrub marker of the outputs that asks for a scrub.
#define SCRUB_MARKER          0xDD7F

// MEMORY_INIT_TASK.Mask.
#define TASK_COLD        BIT0
// The flags are meant to be combined in one row. TASK_COLD | TASK_FAST | TASK_PASS0, for example,
// is 0x01 | 0x02 | 0x10 = 0x13.
#define TASK_FAST        BIT1
#define TASK_WARM        BIT2
#define TASK_S3          BIT3
#define TASK_PASS0       BIT4
#define TASK_PASS1       BIT5
// With this flag bits 0 to 6 of the one-byte mask are in use, so BIT7 is the last one free before
// Mask itself would have to grow, and with it the 16-byte row.
#define TASK_POST_CHECK  BIT6

// This bound sizes mMemoryInitTasks. When a row is added or removed, change it too: more
// initialisers than 67 do not compile, while fewer leave trailing rows filled with zeros, whose
// Step is a null pointer.
#define MEMORY_INIT_TASK_COUNT  67

/// Step ids the enable test answers without a table row.
#define STEP_ID_TABLE_LIMIT      0x4B
// Lies below STEP_ID_TABLE_LIMIT (0x47 is 71, 0x4B is 75). There are 75 ids below that limit but
// 67 rows in the table, so a step id can't be used as a row index; a row has to be found by its
// StepId.
#define STEP_ID_TURNAROUNDS      0x47

// PMC (0:31.2) register 0xA0 and its byte 0xA2.
#define PMC_GEN_PMCON_A          0xA0
// A byte access here covers bits 16 to 23 of the 32-bit register at 0xA0. The two bit masks that
// follow are written for the 32-bit register and must be shifted right by 16 before they are used
// on this byte.
#define PMC_GEN_PMCON_A_BYTE2    0xA2
// BIT23 of the 32-bit register is bit 7 of the byte at 0xA2, so the mask for a byte access is
// 0x80.
#define PMC_DRAM_INIT_DONE       BIT23
// BIT21 of the 32-bit register is bit 5 of the byte at 0xA2, so the mask for a byte access is
// 0x20.
#define PMC_WARM_RESET_STATUS    BIT21

// Controller registers the spine uses (offsets from MCHBAR).
#define MC_REGISTER_UPDATE       0x5F08
// The bit is 0x100 and so lies outside the lowest byte of the register. An 8-bit write to 0x5F08
// cannot carry it; it needs a 32-bit write.
#define MC_REGISTER_UPDATE_GO    BIT8
#define MC_SCRUB_STATE           0x5D10
#define MC_CURRENT_RATIO         0x5E04
#define MC_COMMAND               0x5060
#define MC_COMMAND_STATUS        0x5074
#define MC_DELAY_REGISTER        0x4340

// This is the main counter's offset from the HPET's own base, not from MCHBAR, so it does not go
// through the Mc accessors. The counter can be 64 bits wide; a 32-bit read gives the low half,
// which wraps, and an elapsed time should be taken as an unsigned difference of two reads.
#define HPET_COUNTER             0xF0

// SPD memory-type bytes (byte 2) and the places of the identity bytes.
#define SPD_TYPE_DDR3                  0x0B
#define SPD_TYPE_DDR4                  0x0C
#define SPD_TYPE_LPDDR3                0x0F
// A type byte for LPDDR3 devices whose SPD is laid out the DDR3 way. DRAM type and byte layout are
// therefore two separate questions, and code that picks offsets should go by the layout, for which
// IsDdr3SpdLayout exists.
#define SPD_TYPE_LPDDR3_DDR3_LAYOUT    0xF1
#define SPD_DDR3_IDENTITY_OFFSET       117
// The part number starts where the identity bytes stop: 117 + 11 = 128. With its 18 characters it
// covers bytes 128 to 145. SPD text is padded rather than terminated, so a copy has to be bounded
// by the length.
#define SPD_DDR3_PART_NUMBER_OFFSET    128
#define SPD_DDR3_PART_NUMBER_LENGTH    18
#define SPD_DDR3_IDENTITY_LENGTH       11
// The range covers bytes 320 to 328. Offsets of this size do not fit a UINT8, and they lie in the
// second 256 bytes of the SPD, so a DDR4 SPD buffer must hold more than the first half before they
// can be read.
#define SPD_DDR4_IDENTITY_OFFSET       320
#define SPD_DDR4_IDENTITY_LENGTH       9
// The header of the extended profiles stands at a place that depends on the layout, 176 for DDR3
// and 384 for DDR4. Reading one layout with the other's offset gives unrelated bytes, so the
// layout has to be settled before the profile is looked for.
#define SPD_DDR3_XMP_HEADER            176
#define SPD_DDR4_XMP_HEADER            384

// Memory profiles (MEMORY_BLOCK +0x1D).
#define MEMORY_PROFILE_SPD     0
// The profile values double as indexes: SelectedTiming uses the policy's profile directly as the
// index into a channel's Timing array. Renumbering them would pair a profile with another one's
// timings.
#define MEMORY_PROFILE_USER    1
#define MEMORY_PROFILE_XMP1    2
#define MEMORY_PROFILE_XMP2    3

/// Status code (memory computing unit, invalid speed) of an extended
/// profile that the DIMMs do not carry.
#define MEMORY_STATUS_PROFILE_UNAVAILABLE  0x00051001U

// Ten seconds, in milliseconds. WaitForBitsClear gives up after this time, so a condition that
// does not come true costs the boot the full ten seconds before the caller sees the result 1.
#define MRC_HANDSHAKE_TIMEOUT_MS 10000

// The prototypes up to EXTERN_C_END have C linkage although the sources are C++ files. Names are
// not mangled, so a function here can't be overloaded, and the repeated declarations further down
// must agree with the first ones in their parameter types.
EXTERN_C_BEGIN

// ----- MemoryInitMain.cpp -----
EFI_STATUS EFIAPI MemoryInitMain (IN UINT32 Context, IN CONST EFI_PEI_SERVICES **PeiServices,
                                  IN MEMORY_INIT_NOTIFY_RECORD *Record);
VOID       EFIAPI SetupMemoryInitServices (IN MEMORY_INIT_DATA *Data, IN MEMORY_CONFIG *MemoryBlock,
                                           IN MEMORY_PLATFORM_BLOCK *PlatformBlock);
VOID       EFIAPI ReleaseTxtMemoryLock (IN MEMORY_INIT_DATA *Data);
BOOLEAN    EFIAPI IsWarmReset (IN MEMORY_INIT_DATA *Data);
VOID       EFIAPI SetDramInitFlag (IN MEMORY_INIT_DATA *Data);
VOID       EFIAPI ClearDramInitFlag (IN MEMORY_INIT_DATA *Data);
UINT32     EFIAPI TestLowMemory (IN MEMORY_INIT_DATA *Data);
UINT32     EFIAPI TestLowMemoryNonDestructive (IN MEMORY_INIT_DATA *Data);
VOID       EFIAPI ReadHostBridgeReservedSize (OUT UINT8 *SizeMb);

// ----- TaskRunner.cpp -----
extern CONST MEMORY_INIT_TASK  mMemoryInitTasks[MEMORY_INIT_TASK_COUNT];
// The bound is part of the declaration, as with the task table, so MARGIN_LIMIT_COUNT and the
// number of initialisers in the definition have to be changed together.
extern CONST MARGIN_LIMIT      mMarginLimits[MARGIN_LIMIT_COUNT];
UINT32 EFIAPI RunMemoryInitTasks (IN MEMORY_INIT_DATA *Data);
/// The runner over any table (the module runs mMemoryInitTasks).
UINT32 EFIAPI RunMemoryInitTaskTable (IN MEMORY_INIT_DATA *Data, IN CONST MEMORY_INIT_TASK *Tasks, IN UINT32 Count);
// Takes the id as a UINT32, the same width at which a row's StepId and Zero are read together from
// +6. Ids beyond the table's own can be asked for as well, which is why the id and not a row is
// passed.
UINT32 EFIAPI IsMemoryInitStepSkipped (IN MEMORY_INIT_DATA *Data, IN UINT32 StepId);
/// A hook point inside a task: at the turnaround point the policy's turnaround
/// overrides are applied first; then the platform's step hook sees StepId.
VOID   EFIAPI RunStepHookPoint (IN MEMORY_INIT_DATA *Data, IN UINT32 StepId);
// RunStepHookPoint calls this at the turnaround point before it calls the platform's hook. The
// order matters: the hook then sees the turnarounds with the policy's overrides in place and has
// the last word over them.
VOID   EFIAPI ApplyTurnaroundOverrides (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI RecordLargestTurnarounds (IN MEMORY_INIT_DATA *Data);

// ----- MemoryInitInputs.cpp -----
UINT32 EFIAPI FillMemoryInitInputs (IN UINT32 BootMode, IN UINT32 BootType, IN MEMORY_INIT_DATA *Data,
                                    IN SA_MISC_EARLY_BLOCK *SaMisc, IN GRAPHICS_EARLY_BLOCK *Graphics,
                                    IN MEMORY_CONFIG *MemoryBlock, IN MEMORY_PLATFORM_BLOCK *PlatformBlock,
                                    IN POLICY_BLOCK_TABLE *PolicyTable, IN UINT32 CpuSignature);
UINT32 EFIAPI InitCpuInformation (IN MEMORY_INIT_DATA *Data, IN UINT32 Signature, IN UINT8 Stepping);
// No buffer size is passed, so the caller must provide room for the whole version. The result goes
// out through the pointer alone, with no return value to check.
VOID   EFIAPI GetMemoryInitVersion (IN MEMORY_INIT_DATA *Data, OUT UINT8 *Version);
// Works on the inputs and the policy's memory block and has no access to the data record. What it
// changes therefore has to be in place before the steps that derive timings read the inputs.
VOID   EFIAPI ApplyUserTimingOverrides (IN MEMORY_INIT_INPUTS *Inputs, IN MEMORY_CONFIG *MemoryBlock);
UINT32 EFIAPI SelectDataRateCeiling (IN MEMORY_INIT_DATA *Data);
BOOLEAN EFIAPI IsLowPowerCpu (IN MEMORY_INIT_DATA *Data);
BOOLEAN EFIAPI IsOneDimmPerChannel (IN MEMORY_INIT_DATA *Data);
VOID    EFIAPI LeaveOutDimmsBeyondOnePerChannel (IN MEMORY_INIT_DATA *Data);

UINT32 EFIAPI ReadHostBridge32 (IN MEMORY_INIT_DATA *Data, IN UINT32 Register);

// ----- GeneralTasks.cpp: the general tasks and their helpers -----
UINT32 EFIAPI SyncMailboxMemorySettings (IN MEMORY_INIT_DATA *Data);
// Functions of this shape, a data record in and a UINT32 out, can stand in a task row as they are.
// Those that return nothing or take more parameters are helpers for such steps and do not fit
// MEMORY_INIT_STEP.
UINT32 EFIAPI InitMemoryOptions (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CheckMemoryCapabilities (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ProgramModeRegisterShadows (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ProgramDimmVendorRefreshRegisters (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI EnableScramblerAndEcc (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI FinishTrainingPass (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI SetMemoryInitDone (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI WriteMailboxMemoryValues (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI StartNormalOperation (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ReadTraceRegionA (IN MEMORY_INIT_DATA *Data, OUT UINT32 *Status, OUT UINT32 *Size);
UINT32 EFIAPI ReadTraceRegionB (IN MEMORY_INIT_DATA *Data, OUT UINT32 *Status, OUT UINT32 *Size);
VOID   EFIAPI ApplyLpddr3VendorId (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI SetLaneOptionBits (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramTraceReadLatency (IN MEMORY_INIT_DATA *Data);
// The address is a full 64-bit value, since memory can lie above 4 GB. The result answers whether
// the address is outside, so its sense is opposite to that of the presence checks below.
UINT32 EFIAPI IsAddressOutsideDram (IN MEMORY_INIT_DATA *Data, IN UINT64 Address);
VOID   EFIAPI PrepareAddressMatchList (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramAddressMatchRegisters (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CompleteInitHandshake (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI LockMemoryMapRegisters (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI WriteMemoryInitVersionRegister (IN MEMORY_INIT_DATA *Data);
UINT64 EFIAPI ReadInitDoneMarker (IN MEMORY_INIT_DATA *Data);

// ----- PowerThermal.cpp -----
UINT32 EFIAPI ProgramDimmPowerWeights (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ApplyThermalPowerOptions (IN MEMORY_INIT_DATA *Data);

// ----- SavedTrainingData.cpp -----
UINT32  EFIAPI ComputeCrc32 (IN CONST UINT8 *Buffer, IN UINT32 Length);
BOOLEAN EFIAPI IsMemoryConfigChanged (IN MEMORY_INIT_DATA *Data, IN MEMORY_CONFIG *MemoryBlock, IN UINT32 BootType);
/// Takes the saved training data a later boot phase kept (Image, Length
/// bytes) into the record when they are whole and intact: the record's size
/// and its CRC-32.  FALSE leaves the record's saved data as they were.
BOOLEAN EFIAPI TakeSavedTrainingData (IN MEMORY_INIT_DATA *Data, IN CONST UINT8 *Image, IN UINT32 Length);

// ----- McAccess.cpp: controller registers -----
UINT32 EFIAPI McRead32 (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset);
UINT64 EFIAPI McRead64 (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset);
UINT32 EFIAPI McWrite32 (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset, IN UINT32 Value);
// The value comes as two halves, low first: 0x0000000100000002 is passed as Low = 2 and High = 1.
// Both have the same type, so the compiler does not notice when they are exchanged.
UINT64 EFIAPI McWrite64 (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset, IN UINT32 Low, IN UINT32 High);
UINT8  EFIAPI McWrite8 (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset, IN UINT8 Value);

// Presence and topology.
UINT32  EFIAPI CheckControllerExists (IN MEMORY_INIT_DATA *Data, IN UINT32 Socket, IN UINT32 Controller);
// The presence checks go down from socket to controller, channel and DIMM, and each one takes the
// full path of indexes. These are numbers and not masks: channel 1 is passed as 1, not as 2.
UINT32  EFIAPI CheckChannelExists (IN MEMORY_INIT_DATA *Data, IN UINT32 Socket, IN UINT32 Controller, IN UINT32 Channel);
UINT32  EFIAPI CheckDimmExists (IN MEMORY_INIT_DATA *Data, IN UINT32 Socket, IN UINT32 Controller, IN UINT32 Channel,
                                IN UINT32 Dimm);
// The rank comes before the channel here, while the mode-register and timing functions take the
// channel first. Both are UINT8, so exchanged arguments compile without complaint and ask about
// another rank.
UINT32  EFIAPI IsRankPresent (IN MEMORY_INIT_DATA *Data, IN UINT8 Rank, IN UINT8 Channel);
// Takes the outputs and not the data record, unlike its neighbours, so it can be called where just
// the outputs are at hand.
BOOLEAN EFIAPI IsChannelPresent (IN MEMORY_INIT_OUTPUTS *Outputs, IN UINT8 Channel);
/// The byte lanes the training steps walk: the outputs' lane count, or 8 when it is unset or out of range.
UINT32  EFIAPI TrainingLaneCount (IN MEMORY_INIT_DATA *Data);
/// The present channels as a mask (bit n: channel n).
UINT8   EFIAPI PresentChannelMask (IN MEMORY_INIT_DATA *Data);
/// The ranks present on any present channel (bit n: rank n).
UINT8   EFIAPI PresentRankUnion (IN MEMORY_INIT_DATA *Data);
/// Forgets a channel's cached lane offsets (every byte's offset image back to 0).
VOID    EFIAPI ClearLaneOffsetImages (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID    EFIAPI DisableChannel (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN BOOLEAN KeepSizes);

// Clock arithmetic.
UINT32 EFIAPI DataRateToRatio (IN MEMORY_INIT_DATA *Data, IN UINT32 DataRate, IN UINT32 Selector, IN UINT32 RefClockHz);
// The counterpart of DataRateToRatio, which returns a UINT32 while this one takes the ratio as a
// UINT8. A ratio has to fit 8 bits on the way back: 256 would arrive as 0. Both directions need
// the same selector and reference clock to agree.
UINT32 EFIAPI RatioToDataRate (IN MEMORY_INIT_DATA *Data, IN UINT8 Ratio, IN UINT32 Selector, IN UINT32 RefClockHz);
UINT32 EFIAPI RatioToClockPeriod (IN MEMORY_INIT_DATA *Data, IN UINT8 Ratio, IN UINT32 Selector, IN UINT32 RefClockHz);

// Bits and numbers.
UINT32 EFIAPI InsertBitField (IN UINT32 Value, IN UINT32 Field, IN UINT8 Start, IN UINT8 Width);
// Count is signed, so one function covers shifts both ways. Plain C leaves a shift by a negative
// count undefined, and callers with a computed count need this instead of the operator.
UINT32 EFIAPI ShiftSigned (IN UINT32 Value, IN INT8 Count);
// The extended value comes back in a UINT8, so a negative number shows as its two's-complement
// byte. A result of -1 is 0xFF and must be cast to INT8 before it is compared or widened, or it
// counts as 255.
UINT8  EFIAPI SignExtendField (IN UINT8 Value, IN UINT8 Msb, IN UINT8 Lsb);
UINT32 EFIAPI HighestSetBit (IN UINT32 Value);
UINT32 EFIAPI PowerHundredths (IN UINT32 X, IN UINT32 N);
// Length is a UINT8, so one call can search at most 255 entries.
UINT32 EFIAPI FindByteIndex (IN UINT8 Value, IN CONST UINT8 *Array, IN UINT8 Length);
UINT32 EFIAPI ApproxLog (IN UINT32 V);
// Sorts in place, so the caller's original order is lost. Where the position of a value carries
// meaning, such as a channel or lane index, work on a copy.
VOID   EFIAPI SortDescending (IN OUT UINT32 *Array, IN UINT8 Count);
UINT32 EFIAPI CountSetBits (IN UINT32 Value);
UINT8  EFIAPI AndByteLaneMasks (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN CONST UINT8 *A, IN CONST UINT8 *B);

// Margin grading.
UINT32 EFIAPI GradeMarginValue (IN UINT32 K, IN UINT32 Low, IN UINT32 High, IN UINT32 Value, IN OUT UINT32 Counts[4]);

// The limit goes in as a UINT16 but the result is a UINT8. Upper chooses the side, so a full check
// of one lane takes two calls, one for either edge.
UINT8  EFIAPI GetMarginLimit (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN UINT8 Channel, IN UINT8 Rank,
                              IN UINT8 Lane, IN BOOLEAN Upper, IN UINT16 Limit);

// Test-engine register loaders.
VOID   EFIAPI WritePatternWords (IN MEMORY_INIT_DATA *Data, IN CONST UINT32 *Words, IN UINT8 First, IN UINT8 Count);
VOID   EFIAPI LoadPatternBuffer (IN MEMORY_INIT_DATA *Data, IN CONST UINT8 *Bytes, IN CONST UINT8 *Order, IN UINT8 Length,
                                 IN UINT16 Value);
VOID   EFIAPI LoadLfsrPatternBuffer (IN MEMORY_INIT_DATA *Data, IN UINT32 A, IN UINT32 B, IN UINT8 Rounds, IN UINT16 Value);
VOID   EFIAPI LoadPatternSeeds (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Period, IN UINT8 Selected,
                                IN BOOLEAN Flag);
VOID   EFIAPI LoadTestAddressRange (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN CONST UINT32 *Start,
                                    IN CONST UINT32 *End, IN CONST UINT8 *OrderA, IN CONST UINT32 *Sizes,
                                    IN CONST UINT16 *Steps, IN CONST UINT8 *OrderB, IN CONST UINT8 *OrderC,
                                    IN CONST UINT8 *OrderD, IN UINT8 Mode);

// Delays and handshakes.
VOID   EFIAPI McDelay (IN MEMORY_INIT_DATA *Data, IN UINT32 Ticks);
UINT32 EFIAPI RequestRegisterUpdate (IN MEMORY_INIT_DATA *Data);
// Returns nothing, so the caller cannot learn whether the command finished. Where the outcome
// matters, IssueCommand5060AndWait is the variant that returns a result code.
VOID   EFIAPI IssueCommand5060AndDelay (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI IssueCommand5060AndWait (IN MEMORY_INIT_DATA *Data);
/// Waits up to the handshake time-out for (register AND Mask) to read 0: 0, or 1 on time-out.
UINT32 EFIAPI WaitForBitsClear (IN MEMORY_INIT_DATA *Data, IN UINT32 Offset, IN UINT32 Mask);

// 64-bit arithmetic through the call table (the module links no compiler runtime).
UINT64 EFIAPI MrcMultiply64 (IN MEMORY_INIT_DATA *Data, IN UINT64 Value, IN UINT32 Multiplier);
// On IA32 a plain 64-bit division compiles into a call to a compiler helper, which this module
// does not link, so writing the operator would end in an unresolved symbol. Data must already hold
// a valid call table, because the arithmetic goes through it.
UINT64 EFIAPI MrcDivide64 (IN MEMORY_INIT_DATA *Data, IN UINT64 Dividend, IN UINT64 Divisor);
// A 64-bit shift by a variable count has the same problem as the division on IA32. Shifts of
// 32-bit values can use the plain operator.
UINT64 EFIAPI MrcShiftLeft64 (IN MEMORY_INIT_DATA *Data, IN UINT64 Value, IN UINT32 Count);
UINT64 EFIAPI MrcShiftRight64 (IN MEMORY_INIT_DATA *Data, IN UINT64 Value, IN UINT32 Count);
// Code has the width of MEMORY_INIT_TASK.Checkpoint, so a row's value can be passed on unchanged.
VOID   EFIAPI MrcCheckpoint (IN MEMORY_INIT_DATA *Data, IN UINT16 Code);

// ----- SavedTrainingData.cpp: the fast, warm and S3 paths -----
UINT32  EFIAPI CheckFastBootAllowed (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI RestoreSavedTrainingData (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI SaveTrainingData (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI RestoreTrainingRegisters (IN MEMORY_INIT_DATA *Data);
// Values comes without a length. The array has to be as long as the set of registers the function
// writes, and its order must match the one in which the snapshot was taken.
BOOLEAN EFIAPI WriteTrainingRegisterSnapshot (IN MEMORY_INIT_DATA *Data, IN CONST UINT32 *Values);

// ----- SpdDecode.cpp: SPD decoding and DIMM checks -----
UINT32  EFIAPI ProcessSpdData (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI DecodeDimmSpd (IN MEMORY_INIT_DATA *Data, IN UINT8 Controller, IN UINT8 Channel, IN UINT8 Dimm);
UINT32  EFIAPI IsSpdValid (IN VOID *Ignored, IN CONST UINT8 *Spd);
BOOLEAN EFIAPI ComputeCrc16 (IN CONST UINT8 *Bytes, IN UINT32 Length, OUT UINT16 *Crc);
// Pointer and length belong together, because the two layouts differ in both: the constants above
// describe 11 bytes from 117 for DDR3 and 9 bytes from 320 for DDR4. A comparison must use the
// length returned here and not a fixed one.
UINT8 * EFIAPI GetSpdIdentityRange (IN MEMORY_INIT_DATA *Data, IN UINT8 Controller, IN UINT8 Channel, IN UINT8 Dimm,
                                    OUT UINT32 *Length);
BOOLEAN EFIAPI IsDdr3SpdLayout (IN CONST UINT8 *Spd);
BOOLEAN EFIAPI IsProfileAvailable (IN MEMORY_INIT_DATA *Data, IN UINT32 Profile);
/// The inputs' memory profile becomes the standard one (with an error
/// status code) when the DIMMs do not all carry the extended profile asked for.
VOID    EFIAPI FallBackToAvailableProfile (IN MEMORY_INIT_DATA *Data);
// Answers for a single DIMM. An extended profile can be used only when the DIMMs all carry it, so
// one FALSE is enough to make FallBackToAvailableProfile go back to the standard profile.
BOOLEAN EFIAPI IsDimmProfileAvailable (IN CONST DIMM_OUTPUT *Dimm, IN UINT32 Profile);
UINT32  EFIAPI CheckLpddr3ByteMaps (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI CheckDramTypeRestriction (IN MEMORY_INIT_DATA *Data);

// ----- SpdTimings.cpp: profile timings -----
/// Runs the 24 timing steps in order; FALSE when one failed (only the CAS latency can).
BOOLEAN EFIAPI RunSpdTimingSteps (IN MEMORY_INIT_DATA *Data);
// The three outputs are marked OPTIONAL, so a caller interested in one of them passes NULL for the
// others.
UINT32  EFIAPI FindFrequencyEntry (IN MEMORY_INIT_DATA *Data, IN UINT32 RefClock, IN UINT32 Tck, OUT UINT32 *Index OPTIONAL,
                                   OUT UINT32 *EntryTck OPTIONAL, OUT UINT8 *Odd OPTIONAL);
// Clock periods go with times in femtoseconds: a data rate of 2400 means a 1200 MHz clock and a
// Tck of 833333. TimeToClocks takes off a hundredth of a clock before it rounds up, and the
// example shows why: 15 ns is 18.000007 such clocks and would become 19, but with the allowance it
// stays 18. A UINT32 of femtoseconds ends at about 4.29 microseconds.
UINT32  EFIAPI GetTckForFrequency (IN MEMORY_INIT_DATA *Data, IN UINT32 DataRate);
UINT32  EFIAPI GetDdr4Trtp (IN MEMORY_INIT_DATA *Data, IN UINT32 Tck);
UINT32  EFIAPI GetDdr4Twr (IN MEMORY_INIT_DATA *Data, IN UINT32 Tck);
/// Clocks of a time in fs at Tck: ceil ((Time - Tck / 100) / Tck), 0 when Tck is 0.
UINT32  EFIAPI TimeToClocks (IN MEMORY_INIT_DATA *Data, IN UINT32 Time, IN UINT32 Tck);

// ----- DramCommands.cpp: mode registers and the rank command sequencer -----
UINT32 EFIAPI IssueModeRegisterCommand (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Address,
                                        IN UINT8 Value, IN BOOLEAN KindFlag, IN BOOLEAN Hold);
// Value[4] in a parameter list is just a pointer, so the compiler does not check the size. The
// caller must provide four bytes, even when it needs one of them.
UINT32 EFIAPI ReadModeRegister (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Register, OUT UINT8 Value[4]);
// The value comes before the register number here, while ReadModeRegister has the register right
// after the rank. Exchanged arguments still compile, with the 16-bit value narrowed to 8 bits.
UINT32 EFIAPI WriteDramModeRegister (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT16 Value,
                                     IN UINT8 Register, IN UINT16 DeviceMask);
UINT32 EFIAPI WaitModeRegisterIdleAndFlush (IN MEMORY_INIT_DATA *Data);
// Takes no data record, so the encoding depends on the code and address alone. The three outputs
// form one command and must be used together.
VOID   EFIAPI EncodeDramCommand (IN UINT32 Code, IN UINT32 Address, OUT UINT16 *AddressWord, OUT UINT8 *Bank, OUT UINT8 *Control);
UINT32 EFIAPI SendDramCommand1B (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank);
// The channels are a mask here: 1 stands for channel 0, 2 for channel 1 and 3 for both. Many
// functions nearby take a channel number instead, and since both are UINT8 the name of the
// parameter is what tells them apart.
UINT32 EFIAPI IssueZqCalibration (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Kind);
// The encoders take the present register image by value and return the new one. The caller must
// store the result and send it to the DRAM itself. RttWr lives in MR2, RttPark in MR5 and RttNom
// in MR1, so the image passed must be that of the matching register.
UINT16 EFIAPI EncodeDdr4RttWr (IN UINT16 Ohms, IN UINT16 Mr2);
UINT16 EFIAPI EncodeDdr4RttPark (IN UINT16 Ohms, IN UINT16 Mr5);
UINT16 EFIAPI EncodeDdr4RttNom (IN UINT16 Ohms, IN UINT16 Mr1);
// DDR3 has encoders of its own because its codes and bit positions differ: the RttNom bits are
// spread over MR1 (bits 2, 6 and 9) instead of standing side by side as in DDR4.
UINT16 EFIAPI EncodeDdr3RttNom (IN UINT16 Ohms, IN UINT16 Mr1);
UINT16 EFIAPI EncodeDdr3RttWr (IN UINT16 Ohms, IN UINT16 Mr2);
// The entry is read-only and comes without a length. Copy the values before adjusting them.
CONST UINT8 * EFIAPI GetOdtTableEntry (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Dimm);
UINT8  EFIAPI Ddr4VrefOffsetToCode (IN INT32 Offset);
// The way back from a register code to a signed offset. Offsets are INT32 and codes UINT8, so do
// the arithmetic on offsets and convert to a code as the last step.
INT32  EFIAPI Ddr4VrefCodeToOffset (IN UINT8 Code);
UINT32 EFIAPI SendDdr4Mr0 (IN MEMORY_INIT_DATA *Data, IN UINT8 BurstLength, IN UINT8 ReadBurstType, IN UINT8 Bit7, IN UINT8 Bit8);
UINT32 EFIAPI SendDdr4Mr1 (IN MEMORY_INIT_DATA *Data, IN UINT8 DllEnable, IN UINT8 DriveCode, IN UINT8 AdditiveLatency,
                           IN UINT8 WriteLeveling, IN UINT8 OutputDisable);
UINT32 EFIAPI SendDdr4Mr2 (IN MEMORY_INIT_DATA *Data, IN UINT8 WriteCrc);
UINT32 EFIAPI SendDdr4Mr5 (IN MEMORY_INIT_DATA *Data, IN UINT8 ParityLatency, IN UINT8 CrcErrorClear, IN UINT8 ParityErrorStatus,
                           IN UINT8 ParityPersistent, IN UINT8 DataMask, IN UINT8 WriteDbi, IN UINT8 ReadDbi);
UINT32 EFIAPI SendDdr3Mr1 (IN MEMORY_INIT_DATA *Data, IN UINT8 DllDisable, IN UINT8 DriveCode, IN UINT8 AdditiveLatency,
                           IN UINT8 WriteLeveling, IN UINT8 Tdqs, IN UINT8 OutputDisable);
UINT32 EFIAPI SendDdr3Mr2 (IN MEMORY_INIT_DATA *Data, IN UINT8 PartialArray);
// Values is a pointer while SendModeRegister takes a single number. The pointer form lets ranks
// get different values in one call, and the array must hold an entry for the highest rank or DIMM
// that the mask selects.
UINT32 EFIAPI SendRankCommands (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 Kind, IN UINT8 Mr,
                                IN CONST UINT16 *Values, IN UINT8 Spacing);
UINT32 EFIAPI SendModeRegisterPerDimm (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 Mr,
                                       IN CONST UINT16 *Values);
UINT32 EFIAPI SendModeRegister (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 Mr, IN UINT16 Value);
// On a mirrored DIMM the address and bank lines of the second rank are crossed in pairs, so a
// mode-register value must be crossed beforehand for the DRAM to see the intended bits. With A3
// and A4 exchanged, 0x0008 has to go out as 0x0010. The function gets the DIMM but no rank, so the
// caller decides for which rank it applies.
UINT32 EFIAPI MirrorAddress (IN MEMORY_INIT_DATA *Data, IN CONST DIMM_OUTPUT *Dimm, IN UINT8 Bank, IN UINT16 Address);
UINT32 EFIAPI SetDdr4MprMode (IN MEMORY_INIT_DATA *Data, IN UINT8 Page, IN UINT8 Enable);
UINT32 EFIAPI SendDdr3Mr0 (IN MEMORY_INIT_DATA *Data, IN UINT8 BurstLength, IN UINT8 ReadBurstType, IN UINT8 Bit7, IN UINT8 DllReset);
UINT32 EFIAPI SendDdr4Mr3 (IN MEMORY_INIT_DATA *Data, IN UINT8 MprPage, IN UINT8 MprOperation, IN UINT8 MprReadFormat,
                           IN UINT8 Geardown, IN UINT8 PerDram, IN UINT8 TemperatureReadout, IN UINT8 FineRefresh,
                           IN UINT8 WriteCommandLatency);
UINT32 EFIAPI SendDdr4Mr4 (IN MEMORY_INIT_DATA *Data, IN UINT8 MaxPowerDown, IN UINT8 RefreshRange, IN UINT8 Reserved,
                           IN UINT8 VrefMonitor, IN UINT8 CaLatency, IN UINT8 SelfRefreshAbort, IN UINT8 PreambleTraining,
                           IN UINT8 ReadPreamble, IN UINT8 WritePreamble);
UINT32 EFIAPI SendDdr4Mr6 (IN MEMORY_INIT_DATA *Data, IN UINT8 VrefValue, IN UINT8 Range, IN UINT8 TrainingEnable,
                           IN UINT8 TccdLCode, IN UINT8 KeepTraining);
/// The stored mode-register slot Slot of rank Rank of Channel.
UINT16 EFIAPI GetModeRegisterSlot (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Slot);
// Writes the store that GetModeRegisterSlot reads. Slot is an index such as MR_SLOT_VREF_FIRST,
// not the number of a DRAM mode register; the two need not be the same.
VOID   EFIAPI SetModeRegisterSlot (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Slot, IN UINT16 Value);

// ----- JedecInit.cpp: DRAM reset and initialisation -----
UINT32 EFIAPI ResetDdrIo (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ResetDdrIoParked (IN MEMORY_INIT_DATA *Data, IN UINT16 Mode);
UINT32 EFIAPI WaitDdrIoReady (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ResetDram (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ResetLpddr (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI JedecInit (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ProgramLpddrModeRegisters (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ReloadLaneRankSettings (IN MEMORY_INIT_DATA *Data);

// ----- TestEngine.cpp: the controller's test engine and the lane registers beside it -----
VOID    EFIAPI SetupTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Kind, IN UINT32 BurstCount,
                          IN UINT8 LoopExponent, IN CONST TEST_ADDRESS_PATTERN *Address, IN UINT8 ErrorStop,
                          IN OUT TEST_DATA_PATTERN *Pattern, IN BOOLEAN SeedFlag, IN BOOLEAN Use4C40, IN UINT32 Wait);
VOID    EFIAPI SetupReadWriteTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 LoopExponent, IN UINT8 ErrorStop,
                                   IN BOOLEAN SeedFlag, IN BOOLEAN Use4C40);
VOID    EFIAPI SetupBasicTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 LoopExponent, IN UINT8 ErrorStop,
                               IN BOOLEAN SeedFlag, IN BOOLEAN Use4C40, IN UINT8 K);
VOID    EFIAPI SetupShortTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 LoopExponent, IN UINT8 ErrorStop,
                               IN BOOLEAN SeedFlag, IN BOOLEAN Use4C40);
// Takes neither an address range nor a data pattern, so these must have been programmed by one of
// the setup functions before. The channel mask should be the one used for the setup, or channels
// run with whatever was loaded last.
UINT8   EFIAPI RunTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Mode, IN CONST UINT8 *LoopTable,
                        IN BOOLEAN Clear, IN UINT16 ResetMode);
UINT32  EFIAPI SelectTestRanks (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 OverrideMode);
// FirstTime and Pattern are both IN OUT and carry the state of the sweep from one rank to the
// next. The caller keeps the same two variables over the whole sweep and sets FirstTime before the
// first call.
VOID    EFIAPI SetupRankSweepTest (IN MEMORY_INIT_DATA *Data, IN OUT TEST_ADDRESS_PATTERN *Pattern, IN UINT8 Rank,
                                   IN UINT32 CountOverride, IN OUT BOOLEAN *FirstTime);
VOID    EFIAPI KickTestEngine (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask);
VOID    EFIAPI WriteRankReadRegister (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                      IN UINT8 Selector, IN UINT16 Value);
// The value is 32 bits wide here and 16 bits in WriteRankReadRegister. Code copied from the read
// side must widen its variable, or the upper half of the write delays is lost.
VOID    EFIAPI WriteRankWriteRegister (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                       IN UINT8 Selector, IN UINT32 Value);
VOID    EFIAPI WriteLaneReadVrefBits (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT32 Value);
VOID    EFIAPI WriteLaneRegister50 (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte, IN UINT32 Value);
// Works from its arguments alone, without the data record, so it neither touches the hardware nor
// checks that the channel or lane exists.
UINT32  EFIAPI LaneRegisterAddress (IN UINT8 Channel, IN UINT8 Byte, IN UINT32 Offset);
VOID    EFIAPI GetDelayRange (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, OUT UINT16 *Minimum,
                              OUT UINT16 *Maximum);
VOID    EFIAPI GetCurrentFrequency (IN MEMORY_INIT_DATA *Data, OUT UINT32 *Tck, OUT UINT8 *Ratio, OUT UINT32 *RefClock,
                                    OUT UINT8 *Flag);
VOID    EFIAPI GetRatioOffsetAndMode (IN MEMORY_INIT_DATA *Data, OUT UINT8 *Offset, OUT UINT8 *Mode);
UINT32  EFIAPI PciConfigRead32 (IN MEMORY_INIT_DATA *Data, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT32 Register);
// Delay goes both ways, so it must be initialised before the call. Starting from 0 and passing the
// same variable on lets several requests share one wait.
BOOLEAN EFIAPI RequestDramVoltage (IN MEMORY_INIT_DATA *Data, IN UINT32 Millivolts, IN OUT UINT32 *Delay);
VOID    EFIAPI ProgramControllerOption4C40 (IN MEMORY_INIT_DATA *Data);

// ----- TrainingSupport.cpp: termination-derived references, frequency switch, engine defaults -----
UINT16 EFIAPI ParallelOhms (IN UINT16 A, IN UINT16 B);
// Terminations that act at the same time combine as parallel resistors, A x B / (A + B): 240 and
// 60 ohms together act as 48. TERMINATION_OFF is a marker and not a resistance, and needs to be
// told apart before such arithmetic.
UINT16 EFIAPI EffectiveTermination (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN BOOLEAN NonTargetOnly,
                                    IN BOOLEAN FromOdtTable);
VOID   EFIAPI SetReadVrefFromDivider (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT32 A, IN UINT32 B);
VOID   EFIAPI SetReadVrefFromTermination (IN MEMORY_INIT_DATA *Data, IN BOOLEAN FromOdtTable, IN UINT32 Reserved);
VOID   EFIAPI SetWriteVrefFromDivider (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT32 Reserved,
                                       IN UINT32 A, IN UINT32 W, IN UINT32 T);
VOID   EFIAPI SetWriteVrefFromTermination (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI SwitchMemoryFrequency (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramOdtMatrix (IN MEMORY_INIT_DATA *Data, IN UINT8 Enable);
UINT8  EFIAPI OtherPopulatedDimm (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 TargetRanks);
VOID   EFIAPI LoadDefaultPatternBuffers (IN MEMORY_INIT_DATA *Data);
// Both outputs are OPTIONAL here, unlike in GetDelayRange, so NULL is fine for the bound that is
// not wanted.
VOID   EFIAPI GetRankTimingRange (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, OUT UINT16 *Minimum OPTIONAL,
                                  OUT UINT16 *Maximum OPTIONAL);
VOID   EFIAPI ClearCommandSequence (IN MEMORY_INIT_DATA *Data);
// The heap lives in the caller's buffer. The buffer must stay in place for as long as something
// allocated from it is in use, so it can't be a local of a function that returns earlier.
UINT32 EFIAPI InitMemoryInitHeap (IN MEMORY_INIT_DATA *Data, IN VOID *Buffer, IN UINT32 Size);

// ----- MemoryTest.cpp: whole-rank test and scrub, the TXT check -----
UINT32 EFIAPI RunMemoryTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask);
UINT32 EFIAPI TestMemory (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ScrubMemory (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI RunTxtCheckStep (IN MEMORY_INIT_DATA *Data);

// ----- DdrIoInit.cpp: the DDR I/O's starting state -----
UINT32 EFIAPI InitDdrIo (IN MEMORY_INIT_DATA *Data);
UINT8  EFIAPI SelectVrefTrimCode (IN INT16 Target);
VOID   EFIAPI ProgramVddCode (IN MEMORY_INIT_DATA *Data, IN UINT32 Vdd);
VOID   EFIAPI AdjustCompTargets (IN MEMORY_INIT_DATA *Data);

// ----- MemoryMap.cpp: the memory map and the host bridge -----
UINT32 EFIAPI ComputeMemoryMap (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI SumChannelSizes (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramHostBridgeMemoryMap (IN MEMORY_INIT_DATA *Data, IN UINT32 PciExpressBase, IN UINT32 TraceUnitBase,
                                          IN MEMORY_MAP_OUTPUT *Map);

// ----- TimingRegisters.cpp: channel timing registers and the timing setter -----
VOID   EFIAPI ProgramChannelTimings (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramCoreTimings (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramTurnarounds (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI WriteTurnaroundRegisters (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramRateTimings (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramCwlMode (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
UINT32 EFIAPI GetRateDependentDelay (IN UINT32 DramType, IN UINT32 DataRate, IN UINT32 Tck, IN UINT8 CommandRate);
VOID   EFIAPI AdjustTurnaroundGroup (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Group, IN UINT8 Delta,
                                     IN BOOLEAN Keep);
VOID   EFIAPI AdjustDualDimmTurnarounds (IN MEMORY_INIT_DATA *Data);
/// Kinds of SetTimingParameter.
#define TIMING_PARAMETER_COUNT  0x12
// Kind runs from 0 to TIMING_PARAMETER_COUNT - 1, that is 0 to 0x11, 18 kinds in all. A new kind
// needs the count raised as well.
VOID   EFIAPI SetTimingParameter (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Byte, IN UINT8 Kind,
                                  IN UINT8 Value, IN BOOLEAN Keep, IN UINT32 Reserved, IN UINT8 RankMask);

// ----- RefreshTimings.cpp -----
VOID   EFIAPI ProgramRefreshTimings (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramRefreshInterval (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramSelfRefreshTimings (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
UINT32 EFIAPI GetZqLongTime (IN MEMORY_INIT_DATA *Data, IN UINT32 DataRate);
UINT32 EFIAPI GetModeRegisterSetTime (IN MEMORY_INIT_DATA *Data, IN UINT32 DataRate);
UINT32 EFIAPI GetZqShortTime (IN MEMORY_INIT_DATA *Data, IN UINT32 Tck);

// ----- ControllerConfig.cpp: configuration and address-decoder registers -----
VOID   EFIAPI ProgramControllerConfig (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramAddressDecoder (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramChannelDecoder (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramDimmDecoder (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramMr2Shadow (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Dimm, IN UINT16 Value);
VOID   EFIAPI ProgramRoundTripLatency (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);
VOID   EFIAPI ProgramIoLatency (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel);

// ----- MemoryInitServices.cpp -----
#pragma pack(push, 1)
/// A location in DRAM, as the address services give it.
typedef struct {
  // The record crosses the boundary of the address services, so its layout is part of their
  // interface. The fields add up to 6 x 1 + 2 + 4 = 12 bytes, and they are aligned naturally, so
  // packing changes nothing.
  UINT8   Controller;   // +0, always 0
  UINT8   Channel;      // +1
  UINT8   Dimm;         // +2
  UINT8   Rank;         // +3
  // Bank groups are a DDR4 notion; DDR3 and LPDDR3 address their banks by the bank field alone.
  UINT8   BankGroup;    // +4
  UINT8   Bank;         // +5
  UINT16  Column;       // +6
  UINT32  Row;          // +8
} DRAM_ADDRESS;
#pragma pack(pop)
STATIC_ASSERT (sizeof (DRAM_ADDRESS) == 12, "DRAM_ADDRESS size");
STATIC_ASSERT (OFFSET_OF (DRAM_ADDRESS, BankGroup) == 4, "DRAM_ADDRESS bank group");
STATIC_ASSERT (OFFSET_OF (DRAM_ADDRESS, Column) == 6, "DRAM_ADDRESS column");
// The row needs 32 bits because row numbers can exceed what the 16 bits of the column hold. The
// checks pin its place, since callers built separately read it by offset.
STATIC_ASSERT (OFFSET_OF (DRAM_ADDRESS, Row) == 8, "DRAM_ADDRESS row");

UINT32     EFIAPI ExportMemoryServices (IN MEMORY_INIT_DATA *Data, OUT UINT32 *Slots);
// Has no data record among its parameters, as it is called as a service from outside memory
// initialisation. DramAddress should be read only after the status has been checked for success.
EFI_STATUS EFIAPI AddressDecode (IN UINT64 SystemAddress, OUT DRAM_ADDRESS *DramAddress);
// The inverse of AddressDecode. Encoding a decoded address should give the system address back,
// which makes the pair a handy check after a change to either one.
EFI_STATUS EFIAPI AddressEncode (IN DRAM_ADDRESS *DramAddress, OUT UINT64 *SystemAddress);

// ----- MarginParameters.cpp: margin parameters, reference voltages, command timing -----
UINT32 EFIAPI SetMarginParameter (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN INT32 Offset, IN INT32 Slope,
                                  IN UINT8 Broadcast, IN UINT8 Channel, IN UINT8 Rank, IN UINT16 Byte, IN UINT32 Reserved,
                                  IN UINT8 Update, IN UINT8 SkipVrefWait, IN UINT8 RankSource);
// ByteMask is a UINT16 because a channel has nine lanes: the sizes checked for OPT_RESULT come out
// with two channels of nine lanes. The full mask is 0x1FF and would lose the ninth lane in a
// UINT8.
VOID   EFIAPI SetVrefOffset (IN MEMORY_INIT_DATA *Data, IN UINT8 Target, IN UINT8 Update, IN INT32 Offset,
                             IN UINT8 RankMask, IN UINT16 ByteMask, IN UINT8 PerDram, IN UINT8 SkipWait);
VOID   EFIAPI SetCommandTiming (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Group, IN UINT8 Mask,
                                IN UINT8 Submask, IN INT32 Value, IN UINT8 Update);
VOID   EFIAPI SetDramVrefDq (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN INT32 Offset, IN BOOLEAN Update);
VOID   EFIAPI LoadLaneRankValues (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Broadcast, IN UINT8 Rank,
                                  IN UINT8 RankSource, IN UINT8 Byte, IN UINT8 ReadSide, IN UINT8 WriteSide);
VOID   EFIAPI UpdateReadRankDelays (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                    IN UINT8 Field, IN UINT16 Value);
VOID   EFIAPI UpdateWriteRankDelays (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                     IN UINT8 Field, IN UINT32 Value);
VOID   EFIAPI ShiftRankDataTiming (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT16 ByteMask,
                                   IN INT8 Shift, IN BOOLEAN Update);
/// Each present rank of the mask takes the average of its DRAMs' VrefDQ as its MR6 value.
VOID   EFIAPI SetRankVrefFromPerDramAverage (IN MEMORY_INIT_DATA *Data, IN UINT8 RankMask);

// ----- MarginEngines.cpp: the margin result table, its combiners and the sweeps -----
MARGIN_RESULTS * EFIAPI GetMarginResults (IN MEMORY_INIT_DATA *Data);
UINT8  EFIAPI MarginResultSlot (IN UINT8 Parameter);
// Returns a pointer into Results, so writing through it changes the table, and it is good for as
// long as the table is. The rank comes before the channel here too.
MARGIN_ENTRY * EFIAPI MarginEntry (IN MARGIN_RESULTS *Results, IN UINT8 Parameter, IN UINT8 Rank, IN UINT8 Channel, IN UINT8 Byte);
UINT32 EFIAPI CombineRankMarginsPerByte (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 Parameter,
                                         IN UINT8 DestinationRank, IN UINT8 RankMask);
// The rank mask comes before the destination rank, the reverse of CombineRankMarginsPerByte. Both
// are UINT8, so exchanged arguments go unnoticed: a mask of 3 would be taken for rank 3.
UINT32 EFIAPI CombineChannelMargins (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 Parameter,
                                     IN UINT8 RankMask, IN UINT8 DestinationRank);
UINT32 EFIAPI ScaleTwoPointMargins (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 Parameter, IN UINT8 Rank);
UINT32 EFIAPI AdjustMarginsForPerDramVref (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 Parameter,
                                           IN UINT8 RankMask);
UINT32 EFIAPI MinimumEyeWidth (IN MEMORY_INIT_DATA *Data, IN UINT8 MinWidthMode);
UINT32 EFIAPI SweepAndCenterBytes (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Parameter, IN UINT8 ResetPerBit,
                                   IN UINT8 LoopCount, IN UINT32 Reserved, IN UINT8 MinWidthMode);
UINT32 EFIAPI SweepOuterParameter (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 RankMask, IN UINT8 Inner,
                                   IN UINT8 Outer, IN INT8 Start, IN INT8 End, IN UINT8 Step, IN UINT8 LoopCount,
                                   IN UINT8 InnerMode);
UINT32 EFIAPI DropPerBitDeskew (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 Parameter);

// ----- EdgeSearch.cpp: eye-edge searches and weighted centring -----
/// Per channel, byte, bit and side: a per-bit search's positions and results.
typedef UINT32  PER_BIT_EDGES[MAX_CHANNEL][MAX_LANE][8][2];
UINT8  EFIAPI LimitVrefStep (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 Byte, IN UINT8 Parameter,
                             IN UINT8 Side, IN UINT8 Step, IN UINT8 PerDram);
UINT32 EFIAPI SearchMarginEdges (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 ChannelMask, IN UINT8 Rank,
                                 IN UINT8 LimitRank, IN UINT8 Parameter, IN UINT8 Flags, IN CONST UINT8 *LaneSelect,
                                 IN UINT8 Interpolate, IN UINT8 Limit, IN UINT8 StopAtStart, IN OUT UINT32 *Statistics);
// LimitRank and Rank stand in the opposite order to SearchMarginEdges, again with the same type.
// Check the order whenever a call is changed from one function to the other.
UINT32 EFIAPI SearchChannelMarginEdges (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 ChannelMask,
                                        IN UINT8 LimitRank, IN UINT8 Rank, IN UINT8 Parameter, IN UINT32 Reserved,
                                        IN UINT8 Interpolate, IN UINT8 Limit, IN UINT8 StopAtStart,
                                        IN OUT UINT32 *Statistics);
// PER_BIT_EDGES is an array type, so the parameter is passed as a pointer and the results land in
// the caller's array. With two channels, nine lanes, eight bits and two sides it holds 288 UINT32
// values, 1152 bytes.
VOID   EFIAPI SearchEdgesPerBit (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Rank, IN OUT PER_BIT_EDGES PerBit,
                                 IN MARGIN_ENTRY Margins[MAX_CHANNEL][MAX_LANE], IN UINT8 Parameter, IN UINT8 Flags,
                                 IN UINT8 Limit);
// Widths and Halves are filled by channel and lane. Their second dimension is part of the type, so
// a caller's array must be declared with MAX_LANE columns even when fewer lanes are populated.
UINT32 EFIAPI MeasureRankMargins (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 Rank, IN UINT8 Parameter,
                                  IN UINT8 MaxHalf, IN CONST UINT8 *LaneSelect, OUT UINT32 Widths[MAX_CHANNEL][MAX_LANE],
                                  OUT UINT32 Halves[MAX_CHANNEL][MAX_LANE], IN OUT UINT32 *Statistics);
UINT32 EFIAPI CenterTimingWithVref (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 ChannelMask,
                                    IN UINT8 Parameter, IN UINT8 PerBit, IN UINT8 TwoPhase, IN UINT8 ResetPerBit,
                                    IN UINT8 LoopCount, IN UINT8 UseVrefPoints);

// ----- Turnarounds.cpp -----
UINT32 EFIAPI TightenTimingParameter (IN MEMORY_INIT_DATA *Data, IN UINT8 Kind, IN CONST UINT8 *Tests, IN UINT8 TestCount,
                                      IN INT8 Start, IN INT8 Stop, IN UINT8 LoopExponent, IN UINT8 Apply,
                                      IN MARGIN_RESULTS *Results, IN CONST INT8 *Shifts, IN UINT8 ShiftCount, IN UINT32 Reserved,
                                      IN UINT8 RankMask, IN INT8 Guard);
VOID   EFIAPI ShiftMarginForTest (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 RankMask, IN UINT8 What,
                                  IN INT32 Offset, IN UINT8 Sign, IN BOOLEAN Reinitialise, IN BOOLEAN Bracket);
// Takes one signed offset per channel, where ShiftMarginForTest applies a single offset to the
// channels of its mask. The array must have MAX_CHANNEL entries, also for channels that are not
// present.
VOID   EFIAPI ShiftCommandTimingForTest (IN MEMORY_INIT_DATA *Data, IN UINT8 RankMask, IN CONST INT32 Offsets[MAX_CHANNEL],
                                         IN BOOLEAN Reinitialise, IN BOOLEAN Bracket, IN UINT8 Update);

// ----- DataCentring.cpp -----
UINT32 EFIAPI CenterDramVrefWeighted (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 ChannelMask,
                                      IN UINT8 RankMask, IN UINT8 Parameter, IN UINT8 LoopCount, IN UINT8 Full);

// ----- CaTraining.cpp: LPDDR3 command-bus training -----
UINT32 EFIAPI TrainLpddrCommandBus (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI EnterCaTraining (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 RankMask, IN UINT8 Mode);
UINT32 EFIAPI RunCaTrainingTest (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI SetCaTrainingLanes (IN MEMORY_INIT_DATA *Data);
// Belongs to SetCaTrainingLanes. The two should enclose the same stretch of training, including
// its error exits, or the lanes stay in their training setup for the steps that follow.
VOID   EFIAPI RestoreCaTrainingLanes (IN MEMORY_INIT_DATA *Data);
/// Queues Count patterns ({rising, falling, select} entries) for the rank with the three sequence words.
VOID   EFIAPI LoadCaPatterns (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN CONST VOID *Patterns,
                              IN UINT8 Count, IN UINT32 Word0, IN UINT32 Word1, IN UINT32 Word2);
UINT32 EFIAPI FindLpddrCommandPhase (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI MapLpddrCaBits (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterLpddrControl (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterLpddrCommand (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ProgramLpddrCaMap (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI MeasureLpddrCommandMargins (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT8 ChannelMask, IN UINT8 RankMask);

// ----- CommandTraining.cpp: command, control and clock training -----
/// A binary search per channel for the lowest (Direction 0) or highest (1) passing code of a group between its bounds.
VOID   EFIAPI FindCommandEdge (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT8 ChannelMask, IN UINT8 RankMask,
                               IN UINT8 SubGroupBits, IN OUT UINT8 *Low, IN OUT UINT8 *High, IN UINT8 Direction,
                               IN CONST INT8 *Corners);
UINT32 EFIAPI CenterCommandGroup (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT8 RankMask, IN UINT8 SubGroup,
                                  IN CONST UINT8 *StartCodes, IN UINT8 Update);
UINT32 EFIAPI CenterClockAndControl (IN MEMORY_INIT_DATA *Data);
VOID   EFIAPI ShiftChannelTiming (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN INT32 Offset, IN UINT8 Update);

// ----- TrainingResults.cpp -----
BOOLEAN EFIAPI FillTrainingResults (IN MEMORY_INIT_DATA *Data, IN VOID *Record);

// ----- ReceiveEnable.cpp -----
/// Results of one pull-in step of receive-enable training.
#define PULL_IN_DONE    0   ///< no lane samples high
// Neither of the two ends is reached: something moved, so the lanes have to be sampled again
// before the next decision.
#define PULL_IN_MOVED   1
#define PULL_IN_FAILED  2   ///< the latencies or delays cannot move further
// High is a mask of the lanes that sample high, 16 bits wide to hold nine lanes. With 0 there is
// nothing left to pull in and the result is PULL_IN_DONE. A caller must tell PULL_IN_MOVED from
// PULL_IN_FAILED, since both are non-zero.
UINT32 EFIAPI PullInReceiveLatency (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT16 High);
UINT32 EFIAPI CenterIoLatency (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT16 ByteMask,
                               IN INT32 ByteOffset, IN INT32 Guard);

// ----- WriteLeveling.cpp -----
/// The write-cycle search and the clean-up that follow the leveling sweep.
UINT32 EFIAPI FindWriteCycle (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI BalanceWriteTiming (IN MEMORY_INIT_DATA *Data);

// ----- DdrIoCompensation.cpp -----
INT32  EFIAPI RoundDivide (IN INT32 Numerator, IN INT32 Denominator);
UINT8  EFIAPI SetCompTarget (IN MEMORY_INIT_DATA *Data, IN UINT8 Index, IN INT32 Value, IN BOOLEAN RangeCheck, IN BOOLEAN Keep);
UINT8  EFIAPI ReadCompResult (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN UINT8 Which);
UINT8  EFIAPI EncodeSlewDelay (IN MEMORY_INIT_DATA *Data, IN UINT8 Cells);
UINT8  EFIAPI ApplyAverageCompTarget (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN CONST INT32 *Wanted,
                                      IN CONST UINT8 *Reference, IN UINT8 Parameter);
UINT8  EFIAPI RecenterCompOffsets (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN BOOLEAN Keep);

// ----- AddressTranslation.cpp -----
/// The address-map key of a channel's DIMMs: DRAM type code T, DIMM interleave I,
/// interleaved region F, D DIMMs, R ranks, DIMM L two-rank R2, L width WL, equal
/// widths W, L DDR3 8 Gb X, N8 DIMMs that are DDR3 8 Gb x8.
UINT8   EFIAPI SelectAddressMapKey (IN UINT32 T, IN BOOLEAN I, IN BOOLEAN F, IN UINT8 D, IN UINT8 R, IN BOOLEAN R2,
                                    IN UINT8 WL, IN BOOLEAN W, IN BOOLEAN X, IN UINT8 N8);
/// The key refined by the DIMM the address lies in.
UINT8   EFIAPI RefineAddressMapKey (IN UINT8 Key, IN BOOLEAN TwoRanks, IN BOOLEAN EightGbit, IN UINT8 Width);
BOOLEAN EFIAPI LookupAddressMap35 (IN UINT8 Key, OUT UINT8 *Row);
// Row comes without a length, so the caller's buffer must be as large as a row of this particular
// map. The return value has to be checked first, because a key may have no row.
BOOLEAN EFIAPI LookupAddressMap8 (IN UINT8 Key, OUT UINT8 *Row);

// ----- OptimisationEngine.cpp: grid filters and the parameter optimisation engine -----
#define OPT_MAX_TESTS    4
// One more than OPT_MAX_TESTS: the four tests can have a row each and one is left, for instance
// for the power row that NormalizePowerColumn works on. Raising the number of tests means raising
// this as well.
#define OPT_MAX_ROWS     5
// The largest count that a UINT8 holds, which is how the grid functions take their counts. A grid
// of two parameters must keep its product within it: 15 x 17 = 255 just fits, 16 x 16 does not.
#define OPT_MAX_POINTS   255
/// The lanes of a channel, as the byte argument of SetOptParameter.
#define OPT_ALL_LANES    0xFF

#pragma pack(push, 1)
/// What OptimizeParameters chose and measured (set to 0xFF on entry).
typedef struct {
  // Holds an index into the grid and not a parameter value; SetOptGridPoint turns an index back
  // into values with the start values and counts. After the 0xFF fill an entry nobody has set
  // reads 0xFFFF, which can't be a point of a grid of at most 255.
  UINT16  Best[MAX_CHANNEL][MAX_LANE];               ///< grid index applied per channel and byte group
  // In tenths, so a margin of 12.5 is kept as 125. The fill leaves 0xFFFF here, the largest
  // UINT16, which must not be mistaken for an excellent margin.
  UINT16  MinMargin[OPT_MAX_TESTS][MAX_CHANNEL];     ///< smallest best-point margin over the groups (tenths)
  UINT8   TestParameter[OPT_MAX_TESTS][MAX_CHANNEL];
  // Reads 255 until it is set, because of the 0xFF fill. A loop over the tests must not run on it
  // before then, as the arrays above have four entries.
  UINT8   TestCount;
  UINT8   ParameterCount;
  UINT8   GridMode;
  // Signed, so the fill shows as -1 here, which is also a legal start value. Whether the result is
  // filled in has to be judged by another field.
  INT8    Start[2];
  UINT8   Points[2];
} OPT_RESULT;

/// What FindBestPoint chose, with its working rows (cleared on entry).
typedef struct {
  // A UINT16 like the entries of OPT_RESULT.Best, so the index can be copied over directly.
  UINT16  Chosen;
  INT8    Shift;
  // The five weights fill bytes 3 to 7, so the 32-bit rows start at 8 without a gap.
  UINT8   Weight[OPT_MAX_ROWS];
  UINT32  RowMax[OPT_MAX_ROWS];
  // The structure is cleared on entry, so this starts at 0, which no unsigned value undercuts. A
  // search for the minimum has to begin from a first real point and not from the cleared field.
  UINT32  RowMin[OPT_MAX_ROWS];
  UINT64  BestFigure;
  // One 64-bit figure per grid point. The array starts at 56, a multiple of 8, and takes 2040
  // bytes, so Smoothed begins at 2096.
  UINT64  Figure[OPT_MAX_POINTS];
  // Signed, unlike the UINT16 margins FindBestPoint is given, so a margin above 32767 can't be
  // represented after smoothing.
  INT16   Smoothed[OPT_MAX_ROWS][OPT_MAX_POINTS];
} BEST_POINT_RESULT;
#pragma pack(pop)

STATIC_ASSERT (sizeof (OPT_RESULT) == 67, "OPT_RESULT size");
// The first array ends at 36 = 2 x 2 x 9 bytes, and the next check leaves 16 bytes for MinMargin.
// The pair thus ties the structure to two channels and nine lanes; another MAX_CHANNEL or MAX_LANE
// stops the build here.
STATIC_ASSERT (OFFSET_OF (OPT_RESULT, MinMargin) == 36, "OPT_RESULT.MinMargin");
STATIC_ASSERT (OFFSET_OF (OPT_RESULT, TestParameter) == 52, "OPT_RESULT.TestParameter");
STATIC_ASSERT (OFFSET_OF (OPT_RESULT, TestCount) == 60, "OPT_RESULT.TestCount");
STATIC_ASSERT (OFFSET_OF (OPT_RESULT, Points) == 65, "OPT_RESULT.Points");
STATIC_ASSERT (OFFSET_OF (BEST_POINT_RESULT, RowMax) == 8, "BEST_POINT_RESULT.RowMax");
STATIC_ASSERT (OFFSET_OF (BEST_POINT_RESULT, BestFigure) == 48, "BEST_POINT_RESULT.BestFigure");
STATIC_ASSERT (OFFSET_OF (BEST_POINT_RESULT, Figure) == 56, "BEST_POINT_RESULT.Figure");
STATIC_ASSERT (OFFSET_OF (BEST_POINT_RESULT, Smoothed) == 56 + 8 * 255, "BEST_POINT_RESULT.Smoothed");
// The total is 56 + 2040 + 2550 = 4646 bytes. That is a lot for a local variable in the early boot
// phase, where the stack is small.
STATIC_ASSERT (sizeof (BEST_POINT_RESULT) == 56 + 8 * 255 + 2 * 5 * 255, "BEST_POINT_RESULT size");

// Two unsigned margins go in and a signed 16-bit value comes out, matching the INT16 grids that
// SmoothGrid and FillAndFlattenGrid work on.
INT16   EFIAPI CombineMarginPair (IN UINT16 A, IN UINT16 B);
VOID    EFIAPI SmoothGrid (IN OUT INT16 *Values, IN UINT8 Count, IN UINT8 Width, IN UINT8 Separate, IN UINT8 K);
VOID    EFIAPI FillAndFlattenGrid (IN VOID *Ignored, IN OUT INT16 *Base, IN UINT8 Set, IN UINT8 Count, IN UINT8 Width,
                                   IN UINT8 Separate, IN UINT8 K);
// Margins is one flat array whose rows lie RowStride entries apart, so with a stride of 255 point
// 10 of row 2 is entry 2 x 255 + 10 = 520. PointCount is the part of a row in use and may not
// exceed OPT_MAX_POINTS, because Figure and Smoothed have no room for more. Result is cleared
// first, so nothing can be handed in through it.
UINT32  EFIAPI FindBestPoint (IN MEMORY_INIT_DATA *Data, OUT BEST_POINT_RESULT *Result, IN CONST UINT16 *Margins,
                              IN UINT32 RowStride, IN UINT32 PointCount, IN CONST UINT8 *Weights, IN CONST UINT8 *ClipFlags,
                              IN BOOLEAN Reserved, IN UINT8 Window, IN BOOLEAN IncludeEnds, IN UINT8 CentreWeight,
                              IN CONST UINT16 *Limits, IN UINT8 PowerSelector, IN INT8 GuardShift);
// Changes the grid in place and uses the same flat layout, so RowStride must be the one given to
// FindBestPoint. PowerRow must lie within the rows of the grid.
VOID    EFIAPI NormalizePowerColumn (IN MEMORY_INIT_DATA *Data, IN OUT UINT16 *Grid, IN UINT32 RowStride, IN UINT32 Points,
                                     IN UINT8 PowerRow);
// Turns the single grid index into one value per parameter. Values needs room for ParameterCount
// entries, and Start and Counts must be the ones the grid was built with, or the index leads to
// other settings than those measured.
BOOLEAN EFIAPI SetOptGridPoint (OUT INT8 *Values, IN UINT8 ParameterCount, IN UINT8 GridMode, IN UINT32 Index,
                                IN CONST INT8 *Start, IN CONST UINT8 *Counts);
INT8    EFIAPI GetOptParameterRange (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN UINT8 Stop);
// Delta is signed and Index picks one of the targets 0 to 2, as in GetMarginTarget. The change
// lasts for later reads of that target, so a temporary one must be taken back with the opposite
// delta.
VOID    EFIAPI AdjustMarginTarget (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN UINT8 Index, IN INT16 Delta);
// Tests, Weights and ClipFlags run in parallel, and TestCount may not exceed OPT_MAX_TESTS, as the
// result has four test entries. Start and Stop are signed and given per parameter; together they
// must span no more than OPT_MAX_POINTS grid points. Result is filled with 0xFF on entry, so
// earlier contents are lost.
UINT32  EFIAPI OptimizeParameters (IN MEMORY_INIT_DATA *Data, OUT OPT_RESULT *Result, IN UINT8 ChannelMask, IN UINT8 RankMask,
                                   IN CONST UINT8 *Parameters, IN UINT8 ParameterCount, IN UINT8 GridMode,
                                   IN CONST UINT8 *Tests, IN UINT8 TestCount, IN CONST UINT8 *Weights,
                                   IN CONST UINT8 *ClipFlags, IN CONST INT8 *Start, IN CONST INT8 *Stop, IN UINT8 LoopCount,
                                   IN UINT8 Repetitions, IN UINT32 Reserved, IN BOOLEAN MeasureOnly, IN UINT8 PatternMode,
                                   IN INT8 GuardShift);
/// Estimates the read, write and combined I/O power of a byte lane (summed into Out).
UINT32  EFIAPI EstimateIoPower (IN MEMORY_INIT_DATA *Data, IN OUT UINT16 Out[3], IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                IN CONST UINT8 *OverrideParameters, IN CONST INT8 *OverrideValues, IN UINT8 OverrideCount,
                                IN UINT8 OverrideCode, IN UINT8 Scale);
/// Centres the read reference over read timings (the read side's routine).
UINT32  EFIAPI CenterReadVrefWithTiming (IN MEMORY_INIT_DATA *Data, IN MARGIN_RESULTS *Results, IN UINT8 ChannelMask,
                                         IN UINT8 Parameter, IN UINT8 PerRank, IN UINT8 ResetPerBit, IN UINT8 LoopCount,
                                         IN UINT8 Weighted);
// ----- PowerModel.cpp, ElectricalSteps.cpp -----
BOOLEAN EFIAPI CollectIoPowerAverages (IN MEMORY_INIT_DATA *Data);
UINT32  EFIAPI OptimizeWriteEqAndDrive (IN MEMORY_INIT_DATA *Data, IN BOOLEAN Final);
/// Centres the command groups (the command training's routine).
UINT32  EFIAPI CenterCommandTiming (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 LoopExponent, IN BOOLEAN SetUp,
                                    IN BOOLEAN Update);

// Routines of other steps that the code above calls.
UINT32 EFIAPI SwitchMemoryFrequency (IN MEMORY_INIT_DATA *Data);
// Declares the same function as above, with UINT8 where the first has BOOLEAN. The two agree
// because both types are an unsigned char in the UEFI headers; a really different type would not
// compile under C linkage.
VOID   EFIAPI SetReadVrefFromTermination (IN MEMORY_INIT_DATA *Data, IN UINT8 FromOdtTable, IN UINT32 Reserved);
VOID   EFIAPI ProgramOdtMatrix (IN MEMORY_INIT_DATA *Data, IN UINT8 Enable);
UINT32 EFIAPI ResetDdrIo (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI PciConfigRead32 (IN MEMORY_INIT_DATA *Data, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function,
                               IN UINT32 Register);
UINT32 EFIAPI SetSlewTarget (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT8 Cells, IN BOOLEAN Keep);
UINT32 EFIAPI SetCompTargetOhms (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT16 Ohms, IN BOOLEAN Keep);
// Candidate counts when UseCandidate is set, which lets a search ask about a termination before it
// is programmed. Otherwise the argument is a placeholder.
UINT16 EFIAPI GetDimmTermination (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Kind,
                                  IN BOOLEAN UseCandidate, IN UINT8 Candidate);
// Either override flag goes with the values behind it: OffsetOverride with Offset, CompOverride
// with Code. This way an impedance can be worked out for a setting under consideration without
// writing it to the lane first.
UINT16 EFIAPI GetLaneImpedance (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 Rank, IN UINT8 Byte,
                                IN UINT8 Parameter, IN BOOLEAN OffsetOverride, IN INT8 Offset, IN BOOLEAN CompOverride,
                                IN UINT8 Target, IN UINT8 Code);

// ----- The steps of the task table -----
UINT32 EFIAPI JedecInit (IN MEMORY_INIT_DATA *Data);
// The steps below are called through MEMORY_INIT_TASK.Step, so return type, parameter and EFIAPI
// must stay as they are. With a differing calling convention the runner and the step would
// disagree about the stack on IA32.
UINT32 EFIAPI ApplyDdr4WriteTermination (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainSenseAmpOffsets (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReadEye2DWithMpr (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainCommandClock (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainReceiveEnable (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainReadTimingWithMpr (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ApplyLpddr3AltWriteLatency (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainWriteLeveling (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterWriteTimingVref2D (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeWriteEqAndDriveRelaxed (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterWriteTiming (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterWriteVref (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReadEye2D (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReadTiming (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterCommandVref (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ApplyCommandRate (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TrainLateCommandTiming (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimiseCommandDriveB (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimiseCommandDriveA (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI NormaliseCommandTiming (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI MeasureIoPowerSavings (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeDramDrive (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeDimmTerminations (IN MEMORY_INIT_DATA *Data);
/// One DIMM's termination search over the parameters of List (9, 0xA-0xE).
UINT32 EFIAPI OptimizeDimmTermination (IN MEMORY_INIT_DATA *Data, IN UINT8 ChannelMask, IN UINT8 DimmRanks, IN BOOLEAN MeasureOnly,
                                      IN CONST UINT8 *List, IN UINT8 Count);
UINT32 EFIAPI OptimizeWriteEqAndDriveQuick (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeWriteDriveUpDown (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeReadTermination (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeWriteSlew (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeReadEqualisation (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimizeReadLaneControls (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI RecenterAllCompOffsets (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI ApplyDimmVendorWorkaround (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI OptimiseRoundTripLatency (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI TightenTurnarounds (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterWriteVrefWeighted (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReadVref (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterWriteTimingPerBit (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReadTimingPerBit (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CenterReceiveEnable (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI CheckFinalMargins (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI RecordRankMargins (IN MEMORY_INIT_DATA *Data);
UINT32 EFIAPI PublishTrainingResults (IN MEMORY_INIT_DATA *Data);

// Helpers of later parts.
UINT32 EFIAPI CenterReadTimingWithMpr (IN MEMORY_INIT_DATA *Data);
/// A margin target of the run's margin-limit table (index 0-2), in tenths.
UINT16 EFIAPI GetMarginTarget (IN MEMORY_INIT_DATA *Data, IN UINT8 Parameter, IN UINT8 Index);
// The low bounds are signed and the high bounds unsigned, so compare them as INT32. A low bound of
// -4 is the byte 0xFC and would count as 252 if it were read like a high bound.
UINT32 EFIAPI SweepClockGroup (IN MEMORY_INIT_DATA *Data, IN UINT8 Group, IN UINT8 ChannelMask, IN UINT8 RankMask,
                               IN UINT8 SubGroup, IN CONST INT8 *LowBounds, IN CONST UINT8 *HighBounds, IN UINT8 Step,
                               IN UINT8 Wrap, IN CONST VOID *Corners, IN UINT8 NoCorners, IN UINT8 Apply);
/// The optimisation engine's setter: one OPT_PARAMETER of a channel's lanes or ranks.
VOID   EFIAPI SetOptParameter (IN MEMORY_INIT_DATA *Data, IN UINT8 Channel, IN UINT8 RankMask, IN UINT8 Byte,
                               IN UINT8 Parameter, IN INT16 Value, IN BOOLEAN Keep);
VOID   EFIAPI UpdateReceiveEnableControls (IN MEMORY_INIT_DATA *Data, IN INT32 Offset);
VOID   EFIAPI UpdateReceiveStrobeControls (IN MEMORY_INIT_DATA *Data);

VOID       EFIAPI BuildSavedDataHob (IN MEMORY_INIT_DATA *Data);
VOID       EFIAPI BuildMemoryInfoHob (IN MEMORY_INIT_DATA *Data);
// Hob is an untyped pointer without a size, so the caller must have created the block with the
// full length of the record before this fills it.
VOID       EFIAPI FillMemoryInitInfoHob (IN MEMORY_INIT_DATA *Data, IN VOID *Hob);
VOID       EFIAPI BuildDimmInfoHob (IN MEMORY_INIT_DATA *Data);
// Returns an EFI_STATUS, while the steps return small UINT32 codes. The two don't mix: EFI errors
// have the top bit set, so EFI_ERROR on a step's result of 1 would say success, and a step's
// result must be compared with 0.
EFI_STATUS EFIAPI InstallPeiMemoryAndHobs (IN MEMORY_INIT_DATA *Data, IN CONST EFI_PEI_SERVICES **PeiServices,
                                           IN UINT32 BootMode, IN SA_MISC_EARLY_BLOCK *SaMisc);

EXTERN_C_END

//
// Small helpers the register programmers share.
//

/// Value limited to [Low, High].
static inline INT32
Clamp (
  IN INT32  Value,
  IN INT32  Low,
  IN INT32  High
  )
{
  // Low must not exceed High. With 0 and 63, -3 gives 0, 70 gives 63 and 20 stays. The comparison
  // is signed, so an unsigned value above 0x7FFFFFFF arrives as a negative number and ends up at
  // Low.
  return (Value < Low) ? Low : ((Value > High) ? High : Value);
}

/// Time in the same unit as Period, rounded up to whole periods (0 for a period of 0).
static inline UINT32
CeilDiv (
  IN UINT32  Time,
  IN UINT32  Period
  )
{
  // Adding Period - 1 before the division rounds up: 15000 at 833 is 15832 / 833 = 19, and a time
  // of 0 gives 0. The sum is taken in 32 bits, so Time + Period - 1 must fit. Unlike TimeToClocks
  // there is no allowance for rounding: 15000000 at 833333 gives 19 here and 18 there.
  return (Period == 0) ? 0 : (Period + Time - 1) / Period;
}

/// The channel's timings of the memory profile chosen by the policy; a
/// profile the record has no room for counts as the SPD default (0).
static inline TIMING_RECORD *
SelectedTiming (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  // The profile is read afresh on each call, so pointers fetched before FallBackToAvailableProfile
  // may belong to a profile no longer in use. Fetch them again afterwards.
  UINT8  Profile = Data->Inputs.Config.MemoryProfile;
  // The limit protects the Timing array alone; Channel is used as it comes and must be below
  // MAX_CHANNEL. The pointer leads into the outputs themselves, so a write through it changes the
  // stored timings.
  return &Data->Outputs.Controller.Channel[Channel].Timing[(Profile < MAX_PROFILE) ? Profile : 0];
}

/// The ranks of DIMM Dimm in the channel's rank mask (0 when the DIMM has none).
static inline UINT8
DimmRanks (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Dimm
  )
{
  // Two bits per DIMM: a channel mask of 0x7 gives 3 for DIMM 0 and 1 for DIMM 1. The result is
  // counted from the DIMM's own first rank; shift it left by 2 * Dimm before using it as a rank
  // mask of the channel, which makes the 1 of DIMM 1 a 4.
  return (UINT8)((Data->Outputs.Controller.Channel[Channel].RankMask >> (2 * Dimm)) & 3);
}

#endif
