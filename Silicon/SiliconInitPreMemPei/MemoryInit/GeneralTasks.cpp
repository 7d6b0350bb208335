/** @file
  The general tasks of memory initialisation around the training: the
  mailbox, option and capability tasks that precede any DRAM access, and
  the tasks that finish it (mode-register shadows, DIMM vendor refresh
  registers, scrambler and ECC, the pass transition, the done marker, the
  mailbox report and the switch to normal operation) with the helpers only
  they use.
**/
#include "MemoryInit.h"

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>

// Host-bridge (0:0.0) configuration registers.
#define HB_DEVICE_ENABLE          0x54
#define HB_CAPABILITY_A           0xE4
#define HB_CAPABILITY_B           0xE8
#define HB_DEVICE_ENABLE_IGD      BIT4

// Capability dword A.
#define CAP_A_DDR3                BIT0
#define CAP_A_MAILBOX_SYNC        BIT3
#define CAP_A_NO_IGD_STOLEN       BIT11
#define CAP_A_ONE_CHANNEL         BIT12
#define CAP_A_ONE_DIMM            BIT14
#define CAP_A_COMMAND_RATE_2N     BIT17
#define CAP_A_ECC_FORCED          BIT24
#define CAP_A_ECC_CHECK_OFF       BIT25
// Capability dword B.
#define CAP_B_LPDDR3              BIT2
#define CAP_B_DDR4                BIT3

// Processor mailbox (kind 1) commands.
#define MAILBOX_KIND_MEMORY       1
#define MAILBOX_READ_MEMORY_FIELDS   0x29
#define MAILBOX_WRITE_MEMORY_FIELDS  0x2A
#define MAILBOX_INIT_COMPLETE     0x122
#define MAILBOX_REPORT_0          0x20
#define MAILBOX_REPORT_1          0x120
// Memory computing unit, configuration update failed (a PI status code).
#define MEMORY_STATUS_UPDATE_FAILED  0x00051008U

#define RESET_CONTROL_PORT        0xCF9

// Controller registers.
#define MC_INIT_CONTROL           0x5030
#define MC_INIT_DONE_MARKER       0x5D10
#define MC_VERSION                0x5034
#define MC_ADDRESS_MATCH          0x50B0
#define MC_MAP_LOCK               0x50FC
#define MC_POWER_CONTROL          0x5880
#define MC_CHANNEL_STRIDE         0x400
#define MC_LANE_STRIDE            0x200
#define MC_IO_CHANNEL_STRIDE      0x100

// Debug-trace unit registers (from its base).
#define TRACE_REGION_A            0x18
#define TRACE_REGION_B            0x28
#define TRACE_READ_LATENCY        0xC04
#define TRACE_READ_LATENCY_PASS1  0xC94

/// Upper bound of random draws for one address-match entry.
#define ADDRESS_MATCH_DRAWS       64

STATIC
UINT32
ReadCapabilityA (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return ReadHostBridge32 (Data, HB_CAPABILITY_A);
}

/// Sets bits of a controller register (read, OR, write).
STATIC
VOID
McOr32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Offset,
  IN UINT32            Bits
  )
{
  // Not meant for registers whose last value is cached, such as 0x2008 or the lane registers at
  // 0x6C: a bit set past the cache would be lost at the next write from it.
  McWrite32 (Data, Offset, McRead32 (Data, Offset) | Bits);
}

/// The lane register at Offset of byte lane Lane of Channel.
STATIC
UINT32
LaneRegister (
  IN UINT32  Channel,
  IN UINT32  Lane,
  IN UINT32  Offset
  )
{
  // Channel 1, lane 2 and offset 0x6C give 0x100 + 0x400 + 0x6C = 0x56C.
  // ProgramModeRegisterShadows passes rank-based positions as Lane.
  return MC_IO_CHANNEL_STRIDE * Channel + MC_LANE_STRIDE * Lane + Offset;
}

/// The profile the policy selects (0 SPD, 1 user, 2-3 extended).
STATIC
UINT32
SelectedProfile (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The remainder keeps an out-of-range policy value inside the per-profile arrays indexed with
  // it, such as Timing and Vdd.
  return Data->Inputs.Config.MemoryProfile % MAX_PROFILE;
}

// Pass counts from 0, so this is true while the first of two passes runs. Tasks that belong to the
// end of initialisation use it to hold back until the second pass.
STATIC
BOOLEAN
IsFirstOfTwoPasses (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES) && (MRC_STATUS (Data)->Pass == 0);
}

// ---------------------------------------------------------------------------
// Early tasks.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
SyncMailboxMemorySettings (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  // Without the capability bit or the read callback there is nothing to compare, and the boot goes
  // on with the fields the processor has.
  if (((ReadCapabilityA (Data) & CAP_A_MAILBOX_SYNC) == 0) || (Calls->CpuMailboxRead == NULL)) {
    return 0;
  }

  UINT32  Value = 0, Completion = 0;
  // The call can succeed while the processor rejects the command, so the status and the completion
  // code are both tested.
  if (EFI_ERROR (Calls->CpuMailboxRead (MAILBOX_KIND_MEMORY, MAILBOX_READ_MEMORY_FIELDS, &Value, &Completion)) ||
      (Completion != 0)) {
    return 0;
  }

  // Four 3-bit fields, the policy's bytes +0xD4..+0xD7 in that order.
  UINT32  Wanted = 0;
  for (UINT32 i = 0; i < 4; i++) {
    // Field i starts at bit 3 * i: the bytes 1, 2, 3 and 4 give 0x1 + 0x10 + 0xC0 + 0x800 = 0x8D1.
    // The mask keeps a larger byte from spilling into the next field.
    Wanted |= (Data->Inputs.Config.MailboxFields[i] & 7U) << (3 * i);
  }

  if ((Value & 0xFFF) == Wanted) {
    return 0;
  }

  // The processor takes the new fields at the next reset.  Only a write
  // that took is worth the reset: a processor that keeps its old fields
  // (locked) would otherwise reset the board on every boot.
  UINT32  Readback = 0;
  // The conditions run left to right: write, check completion, read back, compare. A failure at
  // any point skips the reset. The write keeps bits 12-31 as they were read.
  if ((Calls->CpuMailboxWrite != NULL) &&
      !EFI_ERROR (Calls->CpuMailboxWrite (MAILBOX_KIND_MEMORY, MAILBOX_WRITE_MEMORY_FIELDS, (Value & ~0xFFFU) | Wanted,
                                          &Completion)) && (Completion == 0) &&
      !EFI_ERROR (Calls->CpuMailboxRead (MAILBOX_KIND_MEMORY, MAILBOX_READ_MEMORY_FIELDS, &Readback, &Completion)) &&
      (Completion == 0) && ((Readback & 0xFFF) == Wanted)) {
    // The reset control register starts a reset when bit 2 goes from 0 to 1, so the first write
    // selects the kind of reset and the second triggers it. The dead loop holds the processor
    // until the reset takes effect.
    Calls->IoWrite8 (RESET_CONTROL_PORT, 2);
    Calls->IoWrite8 (RESET_CONTROL_PORT, 6);
    CpuDeadLoop ();
  }

  // The processor did not take the fields: go on with the ones it has.
  PeiServicesReportStatusCode (EFI_ERROR_CODE, MEMORY_STATUS_UPDATE_FAILED, 0, NULL, NULL);
  return 0;
}

/// A trace region register: status in bits 0-15, size (8 MB units) in 16-31.
STATIC
VOID
ReadTraceRegion (
  IN  MEMORY_INIT_DATA  *Data,
  IN  UINT32            Offset,
  OUT UINT32            *Status,
  OUT UINT32            *Size
  )
{
  // The trace unit has its own base address, so it is read through the platform's MMIO callback
  // and not through McRead32.
  UINT32  Value = MRC_CALLS (Data)->Platform.MmioRead32 (Data->Inputs.TraceUnitBase + Offset);
  *Status = Value & 0xFFFF;
  *Size   = Value >> 16;
}

UINT32
EFIAPI
ReadTraceRegionA (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT32            *Status,
  OUT UINT32            *Size
  )
{
  ReadTraceRegion (Data, TRACE_REGION_A, Status, Size);
  return 0;
}

UINT32
EFIAPI
ReadTraceRegionB (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT32            *Status,
  OUT UINT32            *Size
  )
{
  ReadTraceRegion (Data, TRACE_REGION_B, Status, Size);
  return 0;
}

UINT32
EFIAPI
InitMemoryOptions (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_CONFIG        *Config  = &Data->Inputs.Config;
  // This is the policy's wish. CheckMemoryCapabilities may later force ECC on or withdraw it once
  // the host bridge and the DIMMs have been looked at, so this task has to run before it.
  Outputs->EccEnabled       = ((Config->Flags & MEMORY_FLAG_ECC) != 0) ? 1 : 0;
  Outputs->ClearedByOptions = 0;
  // Just the value 1 turns tracing on; another non-zero value counts as off.
  Outputs->TraceEnable      = (Config->TraceEnable == 1) ? 1 : 0;

  // A region the trace unit does not report usable takes the policy's size.
  UINT32  Status, Size;
  ReadTraceRegionA (Data, &Status, &Size);
  // A reported size is taken from 2 units upwards, which is 16 MB in units of 8 MB. A size of 1
  // falls back to the policy even when the status is 0.
  Outputs->TraceRegionASize = (UINT8)(((Status != 0) || (Size < 2)) ? Config->TraceRegionADefault : Size);
  ReadTraceRegionB (Data, &Status, &Size);
  Outputs->TraceRegionBSize = (UINT8)(((Status != 0) || (Size < 2)) ? Config->TraceRegionBDefault : Size);

  // DataRate is compared here, so it must be settled before this task runs.
  Outputs->ControllerOption = ((Data->Inputs.LowPowerLateStepping != 0) && (Outputs->DataRate >= 2133)) ? 1 : 0;
  return 0;
}

BOOLEAN
EFIAPI
IsOneDimmPerChannel (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // One of the three reasons is enough. CheckMemoryCapabilities derives DimmsPerChannel from this
  // same answer, which keeps the reported limit in step with the DIMMs that are left out.
  return (BOOLEAN)(((ReadCapabilityA (Data) & CAP_A_ONE_DIMM) != 0) || ((Data->Inputs.Config.Flags & BIT30) != 0) ||
                   IsLowPowerCpu (Data));
}

// Keeps the largest present DIMM of each channel when the one-DIMM limit applies. A second run
// changes nothing, because the first leaves at most one present DIMM per channel;
// CheckMemoryCapabilities relies on that when it calls this again.
VOID
EFIAPI
LeaveOutDimmsBeyondOnePerChannel (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if (!IsOneDimmPerChannel (Data)) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Ch   = &Data->Outputs.Controller.Channel[Channel];
    INT32           Keep  = -1;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      // Keep is tested for -1 before it is used as an index. The comparison is strict, so the
      // lower-numbered DIMM wins a tie: 4096 and 8192 MB keep DIMM 1, twice 8192 MB keeps DIMM 0.
      if ((Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT) &&
          ((Keep < 0) || (Ch->Dimm[Dimm].SizeMb > Ch->Dimm[Keep].SizeMb))) {
        Keep = Dimm;
      }
    }

    // A DIMM left out counts nowhere: the channel is a one-DIMM channel
    // with the ranks of the DIMM it keeps (the terminations, the timings
    // and the training all go by the count and the rank mask).
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if ((Dimm != Keep) && (Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT)) {
        Ch->Dimm[Dimm].Status = DIMM_STATUS_NOT_USED;
        // Each DIMM owns two neighbouring rank bits. Leaving out DIMM 1 clears 0xC, so a mask of
        // 0xF becomes 0x3.
        Ch->RankMask         &= (UINT8)~(3U << (2 * Dimm));
        if (Ch->DimmCount != 0) {
          Ch->DimmCount--;
        }

        DEBUG ((DEBUG_WARN, "MemoryInit: channel %d DIMM %d left out: the controller drives one DIMM a channel"
                " and keeps DIMM %d, the %a\n", Channel, Dimm, Keep,
                (Ch->Dimm[Keep].SizeMb > Ch->Dimm[Dimm].SizeMb) ? "larger" : "first of equal size"));
      }
    }
  }
}

UINT32
EFIAPI
CheckMemoryCapabilities (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Fits the detected DIMMs to what the host bridge allows. The order of the steps matters: ECC is
  // settled per DIMM before the lane count is derived from it, the channel sizes are summed before
  // the smaller channel can be dropped, and self-refresh is judged on the DIMMs that remain.
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  MEMORY_CONFIG        *Config   = &Data->Inputs.Config;
  UINT32               A         = ReadCapabilityA (Data);
  UINT32               B         = ReadHostBridge32 (Data, HB_CAPABILITY_B);
  UINT32               Profile   = SelectedProfile (Data);
  UINT32               DramType  = Outputs->DramType;
  BOOLEAN              LowPower  = IsLowPowerCpu (Data);

  // 1. The host bridge must enable the DRAM type.
  if (((DramType == DRAM_TYPE_DDR3) && ((A & CAP_A_DDR3) == 0)) ||
      ((DramType == DRAM_TYPE_DDR4) && ((B & CAP_B_DDR4) == 0)) ||
      ((DramType == DRAM_TYPE_LPDDR3) && ((B & CAP_B_LPDDR3) == 0))) {
    return MRC_DIMM_NOT_PRESENT;
  }

  // 2. Graphics memory only with the graphics device enabled and allowed.
  BOOLEAN  Graphics = ((A & CAP_A_NO_IGD_STOLEN) == 0) &&
                      ((ReadHostBridge32 (Data, HB_DEVICE_ENABLE) & HB_DEVICE_ENABLE_IGD) != 0);
  Outputs->StolenSizeMb = Graphics ? Data->Inputs.StolenSizeMb : 0;
  Outputs->GttSizeMb    = Graphics ? Data->Inputs.GttSizeMb : 0;

  // 3. Largest channel.
  STATIC CONST UINT32  ChannelCap[4] = { 32768, 8192, 4096, 2048 };
  // A higher code means a smaller limit: 0 allows 32768 MB and 3 allows 2048 MB. The two-bit mask
  // matches the four entries, so the index stays inside the table.
  Outputs->MaxChannelSizeMb = ChannelCap[(A >> 19) & 3];

  // 4. DIMMs a channel may hold.
  BOOLEAN  OneDimm = IsOneDimmPerChannel (Data);
  Outputs->DimmsPerChannel = OneDimm ? 1 : 2;

  // 5. ECC: forced and required, unchecked, or as the policy asks.
  BOOLEAN  EccRequired = (A & CAP_A_ECC_FORCED) != 0;
  BOOLEAN  EccCheck;
  if (EccRequired) {
    Outputs->EccEnabled = 1;
    EccCheck = TRUE;
  } else {
    // EccCheck steers the DIMM loop below. When it is set, a DIMM without ECC ends the task if ECC
    // is forced; when it is clear, the DIMM's own ECC flag is cleared.
    EccCheck = ((A & CAP_A_ECC_CHECK_OFF) == 0) && (Outputs->EccEnabled != 0);
  }

  Outputs->CapabilityCheck = EccCheck ? 1 : 0;

  // 6. Command rate and ECC per channel and DIMM.
  UINT32  Rate     = Outputs->DataRate;
  BOOLEAN AnyTwoN  = FALSE;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    CHANNEL_OUTPUT  *Ch     = &Outputs->Controller.Channel[Channel];
    TIMING_RECORD   *Timing = &Ch->Timing[Profile];
    BOOLEAN         TwoN    = (A & CAP_A_COMMAND_RATE_2N) != 0;
    if (Profile == 0) {
      // The rate rules apply to profile 0; the other profiles go to 2N here just through the
      // capability bit. DDR3 at 1600 needs 2N with two DIMMs in the channel but not with one. DDR4
      // at 2133 needs it unless the CPU is a low-power one, which needs it above 2133.
      TwoN = TwoN || ((DramType == DRAM_TYPE_DDR4) && (Rate > 2133)) ||
             ((DramType == DRAM_TYPE_DDR3) && ((Rate > 1867) || ((Rate > 1332) && (Ch->DimmCount > 1)))) ||
             ((DramType == DRAM_TYPE_DDR4) && (Rate > 1332) && !LowPower);
    }

    if (TwoN && (Timing->NMode < 2)) {
      Timing->NMode = 2;
    }

    AnyTwoN = AnyTwoN || (Timing->NMode == 2);
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_OUTPUT  *D = &Ch->Dimm[Dimm];
      if (D->Status != DIMM_STATUS_PRESENT) {
        continue;
      }

      D->Timing[Profile].NMode = Timing->NMode;
      if (EccCheck) {
        if (D->EccSupport == 0) {
          if (EccRequired) {
            D->Status = DIMM_STATUS_NOT_USED;
            // Forced ECC accepts no DIMM without it. The task ends at the first one, and the later
            // steps, channel sizes and limits included, do not run.
            return MRC_DIMM_UNUSABLE;
          }
        } else {
          D->LaneCount = MAX_LANE;
        }
      } else {
        D->EccSupport = 0;
      }

      // EccEnabled is shared by the whole controller, so one DIMM without the extra lane turns ECC
      // off for the others too, and step 8 then leaves that lane out of the count.
      if (D->LaneCount != MAX_LANE) {
        D->LaneCount        = MAX_LANE - 1;
        Outputs->EccEnabled = 0;
      }
    }
  }

  // 7. One command rate for the controller.
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      // One channel at command rate 2 puts the other channel at 2 as well.
      Outputs->Controller.Channel[Channel].Timing[Profile].NMode = AnyTwoN ? 2 : 1;
    }
  }

  // 8. Byte lanes and channel sizes, then the channel and DIMM limits.
  Outputs->LaneCount = (Outputs->EccEnabled != 0) ? MAX_LANE : MAX_LANE - 1;
  INT32  Largest = -1;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    CHANNEL_OUTPUT  *Ch = &Outputs->Controller.Channel[Channel];
    Ch->SizeMb = 0;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if (Ch->Dimm[Dimm].Status == DIMM_STATUS_PRESENT) {
        Ch->SizeMb += Ch->Dimm[Dimm].SizeMb;
      }
    }

    // The first present channel is the starting best. On equal size the lower-numbered channel
    // stays, except under the one-DIMM limit, where the channel with fewer DIMMs wins.
    if (Largest < 0) {
      Largest = Channel;
    } else {
      CHANNEL_OUTPUT  *Best = &Outputs->Controller.Channel[Largest];
      if ((Ch->SizeMb > Best->SizeMb) ||
          ((Ch->SizeMb == Best->SizeMb) && OneDimm && (Ch->DimmCount < Best->DimmCount))) {
        Largest = Channel;
      }
    }
  }

  // The surviving channel is the largest, which is why the sizes are summed first. With no channel
  // present Largest is still -1, and the loop finds nothing to disable.
  if ((A & CAP_A_ONE_CHANNEL) != 0) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if ((Channel != Largest) && IsChannelPresent (Outputs, Channel)) {
        DisableChannel (Data, Channel, FALSE);
      }
    }
  }

  // (SPD decoding already left out the DIMMs beyond one a channel, before
  // the timings: a DIMM left out sets nothing.)
  LeaveOutDimmsBeyondOnePerChannel (Data);

  // 9. Auto self-refresh only when every DIMM in use supports it.
  if ((Config->Flags2 & BIT0) != 0) {
    // Starts at yes, and a single present DIMM without support turns it to no. DIMMs left out just
    // above are not counted. With the policy bit clear, this output is not written here.
    Outputs->AutoSelfRefresh = 1;
    if (Outputs->Controller.Status == CONTROLLER_STATUS_POPULATED) {
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if (!IsChannelPresent (Outputs, Channel)) {
          continue;
        }

        for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
          DIMM_OUTPUT  *D = &Outputs->Controller.Channel[Channel].Dimm[Dimm];
          if ((D->Status == DIMM_STATUS_PRESENT) && (D->AutoSelfRefresh == 0)) {
            Outputs->AutoSelfRefresh = 0;
          }
        }
      }
    }
  }

  return 0;
}

// ---------------------------------------------------------------------------
// Mode-register shadows and DIMM vendor refresh registers.
// ---------------------------------------------------------------------------

/// Stored mode-register slot Slot of rank Rank (slots 0-6 MR0-6, 7 LPDDR3 MR11, 8-15 VrefDQ).
STATIC
UINT32
ModeRegisterSlot (
  IN CHANNEL_OUTPUT  *Ch,
  IN UINT32          Rank,
  IN UINT32          Slot
  )
{
  // Two ranks share a DIMM: rank 3 is the second rank of DIMM 1. Each slot takes two bytes, low
  // byte first, so slot 5 is read from bytes 10 and 11.
  CONST UINT8  *Slots = Ch->Dimm[(Rank / 2) % MAX_DIMM].ModeRegisters[Rank % 2];
  return Slots[2 * Slot] | ((UINT32)Slots[2 * Slot + 1] << 8);
}

UINT32
EFIAPI
ProgramModeRegisterShadows (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32  DramType = Data->Outputs.DramType;
  UINT32  V        = 0x100000;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  *Ch   = &Data->Outputs.Controller.Channel[Channel];
    UINT32          Base  = MC_CHANNEL_STRIDE * Channel;
#define MR(Rank, k)  ModeRegisterSlot (Ch, (Rank), (k))

    if (DramType == DRAM_TYPE_LPDDR3) {
      for (UINT32 Rank = 0; Rank < 2; Rank++) {
        // Rank 0 uses lane positions 0 and 2, rank 1 uses 1 and 3. Each write packs two registers,
        // the second in the upper 16 bits.
        McWrite32 (Data, LaneRegister (Channel, Rank, 0x60), MR (Rank, 1) | (MR (Rank, 2) << 16));
        McWrite32 (Data, LaneRegister (Channel, Rank + 2, 0x60), MR (Rank, 3) | (MR (Rank, 7) << 16));
        if (Rank == 0) {
          // The 8-bit masks let four registers of rank 0 share one dword.
          McWrite32 (Data, Base + 0x43C8, (MR (0, 1) & 0xFF) | ((MR (0, 2) & 0xFF) << 8) | ((MR (0, 3) & 0xFF) << 16) |
                                          ((MR (0, 7) & 0xFF) << 24));
          V |= 0xF0000;
        }
      }
    } else {
      BOOLEAN  First = TRUE;
      for (UINT32 Rank = 0; Rank < MAX_RANK; Rank++) {
        McWrite32 (Data, LaneRegister (Channel, Rank, 0x60), MR (Rank, 0) | (MR (Rank, 1) << 16));
        // Waiting for the odd rank lets both ranks of a pair go out in one write. Ranks 2 and 3
        // use lane position 5 for MR2 and, on DDR4, position 7 for MR5.
        if ((Rank % 2) == 1) {
          McWrite32 (Data, LaneRegister (Channel, Rank / 2 + 4, 0x60), MR (Rank - 1, 2) | (MR (Rank, 2) << 16));
          if (DramType == DRAM_TYPE_DDR4) {
            McWrite32 (Data, LaneRegister (Channel, Rank / 2 + 6, 0x60), MR (Rank - 1, 5) | (MR (Rank, 5) << 16));
          }
        }

        // The lane writes above are made for absent ranks too. From here on the rank must be
        // present, because the first one to get this far supplies the channel-wide values.
        if (IsRankPresent (Data, (UINT8)Rank, Channel) == 0) {
          continue;
        }

        UINT32  Vref[2] = { 0, 0 };
        for (UINT32 i = 0; i < 8; i++) {
          // Eight 7-bit values are packed one to a byte, four to a dword: value 5 lands in bits
          // 8-14 of Vref[1].
          Vref[i / 4] |= (MR (Rank, 8 + i) & 0x7F) << (8 * (i % 4));
        }

        McWrite64 (Data, Base + 0x43B8 + 8 * Rank, Vref[0], Vref[1]);
        // The registers from 0x43A0 up hold one set of mode registers per channel, taken from its
        // first present rank; later ranks must not overwrite them.
        if (First) {
          First = FALSE;
          McWrite32 (Data, Base + 0x43A0, ((MR (Rank, 1) & 0x3FFF) << 16) | (MR (Rank, 0) & 0x3FFF));
          McWrite32 (Data, Base + 0x43A4, ((MR (Rank, 3) & 0x3FFF) << 16) | (MR (Rank, 2) & 0x3FFF));
          V = (V & ~0xF0U) | 0xF;
          if (DramType == DRAM_TYPE_DDR4) {
            McWrite32 (Data, Base + 0x43A8, ((MR (Rank, 5) & 0x3FFF) << 16) | (MR (Rank, 4) & 0x3FFF));
            McWrite32 (Data, Base + 0x43AC, MR (Rank, 6) & 0x3FFF);
            UINT32  Tck = 2U * Data->Outputs.UnitIntervalPs;
            // 150000 ps rounded up to whole clocks. A unit interval of 469 ps makes a clock of 938
            // ps, and (938 + 149999) / 938 = 160. A zero interval gives 0 instead of a division by
            // zero.
            UINT32  Clocks = (Tck == 0) ? 0 : (Tck + 149999) / Tck;
            // V is 0x10000F when the first channel gets here, and the mask keeps 0x100000 of it;
            // 160 clocks then make 0xA050047F. On the next channel the mask drops the old clock
            // count and low bits, so the result is the same.
            V = (Clocks << 24) | (V & 0xBFFB00) | 0x40047F;
          }
        }
      }
    }
#undef MR

    // The collected flags are written for the two-pass flow alone; the other modes leave 0x43CC as
    // it is.
    if (Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES) {
      McWrite32 (Data, Base + 0x43CC, V);
    }
  }

  return 0;
}

UINT32
EFIAPI
ProgramDimmVendorRefreshRegisters (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_CONFIG  *Config = &Data->Inputs.Config;
  if ((Config->Flags2 & BIT0) == 0) {
    return 0;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    CHANNEL_OUTPUT  *Ch = &Data->Outputs.Controller.Channel[Channel];
    BOOLEAN         Ddr4 = FALSE, AllCounted = TRUE;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      // CheckDimmExists returns 0 for a DIMM that is there, so a non-zero result skips the slot.
      if (CheckDimmExists (Data, 0, 0, Channel, Dimm) != 0) {
        continue;
      }

      if (Data->Outputs.DramType == DRAM_TYPE_DDR4) {
        Ddr4 = TRUE;
      } else if (Ch->Dimm[Dimm].MaxActivateCount == 0) {
        // One DIMM with an activate count of 0 is enough to have bit 8 of 0x43FC set for the
        // channel at the end.
        AllCounted = FALSE;
      }
    }

    if (Ddr4) {
      // A DDR4 channel gets none of the registers below.
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    // Preset to 0, so that the register gets a defined value even if a callback delivers nothing.
    UINT32  Random[2] = { 0, 0 };
    MRC_CALLS (Data)->Platform.GetRandom32 (&Random[0]);
    MRC_CALLS (Data)->Platform.GetRandom32 (&Random[1]);
    McWrite64 (Data, Base + 0x42B8, Random[0], Random[1]);

    UINT32  V = (Config->OptionC4 & 0xFU) << 6;
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if (CheckDimmExists (Data, 0, 0, Channel, Dimm) != 0) {
        continue;
      }

      // The module maker (SPD bytes 117-118) asks for its own refresh handling.
      CONST UINT8  *Spd   = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
      UINT32       Maker  = Spd[117] | ((UINT32)Spd[118] << 8);
      UINT32       Bit    = 1U << Dimm;
      if (Maker == 0xFE02) {
        // For DIMM 0 this sets bits 14 and 23, for DIMM 1 bits 15 and 24. The other maker value
        // sets the lower one of the two.
        V |= (Bit << 14) | (Bit << 23);
      } else if (Maker == 0xCE00) {
        V |= Bit << 14;
      }

      // Two bits per DIMM from bit 0 up: DIMM 0 adds 2 and DIMM 1 adds 8, both below the OptionC4
      // field at bits 6-9.
      V |= 2U << (2 * Dimm);
    }

    // The value is read at 0x4028 but written at 0x4C28, so McOr32, which uses one offset for
    // both, cannot take its place.
    McWrite32 (Data, 0x4C28, McRead32 (Data, 0x4028) | 0x80000000);
    McWrite32 (Data, Base + 0x42C0, V);
    if (!AllCounted || (Config->OptionC3 == 1)) {
      McOr32 (Data, Base + 0x43FC, BIT8);
    }
  }

  return 0;
}

// ---------------------------------------------------------------------------
// Scrambler, ECC and the helpers of that task.
// ---------------------------------------------------------------------------

/// The LPDDR3 vendors by their mode-register-5 code.
typedef struct {
  UINT8        Code;
  // Stored in SPD order, lower address first. Read back as a little-endian word, { 0x02, 0xFE } is
  // 0xFE02, one of the values ProgramDimmVendorRefreshRegisters tests for.
  UINT8        Maker[2];
  CONST CHAR8  *Name;
} LPDDR3_VENDOR;

// The search stops at the first matching code, so the codes must stay unique. A code that is not
// listed leaves the SPD data as it is.
STATIC CONST LPDDR3_VENDOR  mLpddr3Vendors[] = {
  { 0x01, { 0x00, 0xCE }, "Samsung" },
  { 0x03, { 0x02, 0xFE }, "Elpida"  },
  { 0x06, { 0x00, 0xAD }, "Hynix"   },
  { 0xFF, { 0x00, 0x2C }, "Micron"  },
};

// Asks each present rank for mode register 5 and copies the matching maker bytes into the SPD data
// of that rank's DIMM. The change is made in Inputs, so code that reads the SPD bytes afterwards
// sees the new maker. Two ranks of one DIMM write to the same place, and the later match stays.
VOID
EFIAPI
ApplyLpddr3VendorId (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if ((Data->Inputs.BootType != MEMORY_BOOT_COLD) || (Data->Outputs.DramType != DRAM_TYPE_LPDDR3)) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      UINT8  Mr5[4];
      ReadModeRegister (Data, Channel, Rank, 5, Mr5);
      for (UINT32 i = 0; i < ARRAY_SIZE (mLpddr3Vendors); i++) {
        // In the first of two passes no entry is accepted: the mode register is read, but the SPD
        // data is not changed.
        if ((mLpddr3Vendors[i].Code != Mr5[3]) || IsFirstOfTwoPasses (Data)) {
          continue;
        }

        UINT8  *Spd = Data->Inputs.Channel[Channel].Dimm[(Rank / 2) % MAX_DIMM].Spd;
        // SPD byte 2, the memory type, decides the layout. For 0xF1 the module maker and DRAM
        // maker IDs are at 117 and 148, otherwise at 320 and 350.
        UINT32 At[2] = { 117, 148 };
        if (Spd[2] != 0xF1) {
          At[0] = 320;
          At[1] = 350;
        }

        for (UINT32 j = 0; j < 2; j++) {
          Spd[At[j]]     = mLpddr3Vendors[i].Maker[0];
          Spd[At[j] + 1] = mLpddr3Vendors[i].Maker[1];
        }

        break;
      }
    }
  }
}

VOID
EFIAPI
SetLaneOptionBits (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if ((Data->Inputs.Config.Flags & BIT10) == 0) {
    return;
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *Cache = &MRC_STATUS (Data)->Channel[Channel];
    for (UINT32 Lane = 0; (Lane < Data->Outputs.LaneCount) && (Lane < MAX_LANE); Lane++) {
      // The cached value is changed along with the register because EnableScramblerAndEcc later
      // computes the lane latencies from LastLane6C, and because a later write from the cache
      // would otherwise drop the bit.
      Cache->LastLane6C[Lane] |= BIT6;
      McWrite32 (Data, LaneRegister (Channel, Lane, 0x6C), Cache->LastLane6C[Lane]);
    }

    UINT32  Base = MC_IO_CHANNEL_STRIDE * Channel;
    if (Data->Outputs.DramType == DRAM_TYPE_LPDDR3) {
      McOr32 (Data, Base + 0x1810, BIT28);
    }

    McOr32 (Data, Base + 0x320C, BIT28);
    McOr32 (Data, Base + 0x1C1C, BIT28);
    McOr32 (Data, Base + 0x121C, BIT28);
  }
}

// Builds one latency byte for each present rank of channel 0 from the controller's registers and
// hands them to the trace unit in one dword. The registers are read as they stand, so a timing
// change made after this call is not reflected. Absent ranks leave a zero byte.
VOID
EFIAPI
ProgramTraceReadLatency (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if ((Data->Inputs.Config.Flags & BIT12) == 0) {
    return;
  }

  UINT32  R20 = McRead32 (Data, 0x4020);
  UINT32  R78 = McRead32 (Data, 0x4278);
  UINT32  R1C = McRead32 (Data, 0x401C);
  UINT32  R30 = McRead32 (Data, 0x4030);
  UINT32  X   = MRC_STATUS (Data)->Channel[0].Images[IMAGE_4070];
  // Bits 26-28 count when the two bits below them hold 2; otherwise the factor is 1.
  INT32   K   = (((R30 >> 24) & 3) == 2) ? (INT32)((R30 >> 26) & 7) : 1;
  // The remainder turns a field value of 3 into 0 and leaves 0 to 2 unchanged.
  INT32   M   = (INT32)(((R1C >> 2) & 3) % 3);
  INT32   S   = ((R78 & BIT31) != 0) ? -1 : 0;
  UINT32  Tck = 2U * Data->Outputs.UnitIntervalPs;
  // On LPDDR3, 2500 ps rounded up to whole clocks: a clock of 1250 ps gives (1250 + 2499) / 1250 =
  // 2. The other types, and a zero clock, add nothing.
  INT32   L   = ((Data->Outputs.DramType == DRAM_TYPE_LPDDR3) && (Tck != 0)) ? (INT32)((Tck + 2499) / Tck) : 0;
  INT32   D   = ((Data->Outputs.DramType == DRAM_TYPE_DDR3) && (M + S + (INT32)((X >> 21) & 0x1F) == 5)) ? 1 : 0;

  UINT32  Bytes = 0;
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    if (IsRankPresent (Data, Rank, 0) == 0) {
      continue;
    }

    // Whole clocks are doubled to half clocks before the per-rank terms are applied. With K 4, M
    // 1, D, L and S 0 and an X field of 6, the bracket is 5 * 2 + 4 = 14; rank fields of 1 and 20
    // and a top field of 3 make 14 - 1 + 20 - 3 = 30.
    INT32  Value = ((4 * K - 4 - D - L - M - (INT32)((X >> 16) & 0x1F) - S) * 2 + 4) - (INT32)((R78 >> (2 * Rank)) & 3) +
                   (INT32)((R20 >> (8 * Rank)) & 0x7F) - (INT32)((R1C >> 29) & 7);
    // The mask keeps a negative value within its own byte, so its sign bits do not overwrite the
    // other ranks.
    Bytes |= ((UINT32)Value & 0xFF) << (8 * Rank);
  }

  UINT32  Offset = (MRC_STATUS (Data)->Pass == 1) ? TRACE_READ_LATENCY_PASS1 : TRACE_READ_LATENCY;
  MRC_CALLS (Data)->Platform.MmioWrite32 (Data->Inputs.TraceUnitBase + Offset, Bytes);
}

// DRAM is visible in two ranges: below Tolud, and from 4096 MB up to Touud. The gap between them
// counts as outside. With Tolud 2048 and Touud 6144, an address at 3000 MB returns 1 and one at
// 5000 MB returns 0. Both limits are compared in megabytes.
UINT32
EFIAPI
IsAddressOutsideDram (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT64            Address
  )
{
  UINT64  Mb = Address >> 20;
  if (Mb < Data->Outputs.MemoryMap.Tolud) {
    return 0;
  }

  return ((Mb >= 4096) && (Mb < Data->Outputs.MemoryMap.Touud)) ? 0 : 1;
}

// The policy's count selects the source: 1 to 4 takes that many listed addresses, 5 or more draws
// random ones, and 0 leaves the list empty. The memory map must be final, since each address is
// checked against it. The results go to Values and their number to OptionByte, where
// ProgramAddressMatchRegisters finds them.
VOID
EFIAPI
PrepareAddressMatchList (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               Asked    = Data->Inputs.Config.AddressMatchCount;
  UINT32               Count    = 0;

  if ((Asked >= 1) && (Asked <= 4)) {
    for (UINT32 i = 0; i < Asked; i++) {
      CONST UINT8  *Bytes = &Data->Inputs.Config.AddressMatchList[8 * i];
      UINT32       Low    = Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
      UINT32       High   = Bytes[4] | ((UINT32)Bytes[5] << 8) | ((UINT32)Bytes[6] << 16) | ((UINT32)Bytes[7] << 24);
      // Bits 6-38: a 64-byte line below 512 GB.
      UINT64       Address = ((UINT64)(High & 0x7F) << 32) | (Low & ~0x3FU);
      BOOLEAN      Repeated = FALSE;
      for (UINT32 j = 0; j < Count; j++) {
        // Compared after the masking, so two listed addresses within the same 64-byte line count
        // as one.
        Repeated = Repeated || (Outputs->Values[j] == Address);
      }

      if (!Repeated && (IsAddressOutsideDram (Data, Address) == 0)) {
        Outputs->Values[Count++] = Address;
      }
    }
  } else if (Asked >= 5) {
    // A count of 5 asks for one address, 6 for two, and 8 or more for four, which is as many as
    // ProgramAddressMatchRegisters writes.
    UINT32  Wanted = (Asked - 4 < 4) ? Asked - 4 : 4;
    // A top of 0 ends the loop below before Divide64 could be given a zero divisor.
    UINT64  Top    = (UINT64)Outputs->MemoryMap.Touud << 20;
    for (UINT32 i = 0; (i < Wanted) && (Top != 0); i++) {
      // Draws are bounded: a memory map with no usable address under the
      // top ends the list instead of hanging the boot.
      for (UINT32 Draw = 0; Draw < ADDRESS_MATCH_DRAWS; Draw++) {
        UINT32  Random[2] = { 0, 0 };
        MRC_CALLS (Data)->Platform.GetRandom32 (&Random[0]);
        MRC_CALLS (Data)->Platform.GetRandom32 (&Random[1]);
        UINT64  Remainder = 0;
        // The remainder puts the draw below the top of memory, and clearing the low bits can only
        // lower it. It can still fall into the gap below 4096 MB, hence the check and another
        // draw.
        MRC_CALLS (Data)->Platform.Divide64 (((UINT64)Random[1] << 32) | Random[0], Top, &Remainder);
        UINT64  Address = Remainder & ~(UINT64)0x3F;
        if (IsAddressOutsideDram (Data, Address) == 0) {
          Outputs->Values[Count++] = Address;
          break;
        }
      }
    }
  }

  Outputs->OptionByte = (UINT8)Count;
}

VOID
EFIAPI
ProgramAddressMatchRegisters (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_MAP_OUTPUT    *Map     = &Outputs->MemoryMap;
  for (UINT32 i = 0; (i < Outputs->OptionByte) && (i < 4); i++) {
    UINT64   Address  = Outputs->Values[i];
    UINT64   Mb       = Address >> 20;
    BOOLEAN  Remapped = (Map->RemapEnabled != 0) && (Mb >= Map->RemapBase) && (Mb < Map->Tom);
    // Bit 31 goes with each entry written, and bit 30 marks an address between the remap base and
    // the top of memory. Address 0x123456780 lies at 4660 MB: the high dword is 0x80000001, or
    // 0xC0000001 with remapping on, a base of 4096 and a Tom of 8192.
    UINT32   High     = (UINT32)(Address >> 32) | BIT31 | (Remapped ? BIT30 : 0);
    McWrite64 (Data, MC_ADDRESS_MATCH + 8 * i, (UINT32)Address, High);
  }
}

UINT32
EFIAPI
EnableScramblerAndEcc (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The steps build on one another through the cached registers in Status: the lane option bits
  // and bit 30 of Last3080 are set first, because the latency loop further down computes from
  // those caches. The trace latency follows once the lane latencies are written.
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_INIT_STATUS   *Status  = MRC_STATUS (Data);
  MEMORY_CONFIG        *Config  = &Data->Inputs.Config;
  BOOLEAN              Lpddr3   = (Outputs->DramType == DRAM_TYPE_LPDDR3);

  RunStepHookPoint (Data, 0x46);
  ApplyLpddr3VendorId (Data);
  SetLaneOptionBits (Data);

  Status->Reg2008 &= ~BIT23;
  McWrite32 (Data, 0x2008, Status->Reg2008);

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    if ((Config->Flags & MEMORY_FLAG_SCRAMBLER) != 0) {
      UINT32  Seed = 0;
      MRC_CALLS (Data)->Platform.GetRandom32 (&Seed);
      // The 16 random bits go to bits 1-16, between the fixed bit 0 and bits 17-21: a seed of
      // 0x1234 gives 0x2468 | 0x3E0001 = 0x3E2469. Each channel draws its own seed.
      McWrite32 (Data, 0x2000 + 4 * Channel, ((Seed & 0xFFFF) * 2) | 0x3E0001);
    }

    UINT32  Offset = 0x401C + MC_CHANNEL_STRIDE * Channel;
    if ((Config->Flags & BIT11) == 0) {
      McWrite32 (Data, Offset, McRead32 (Data, Offset) & ~BIT23);
    }

    if (Outputs->EccEnabled != 0) {
      McOr32 (Data, 0x5004 + 4 * Channel, 0x3000);
    }
  }

  // Scrambler and ECC bits are written for both channels first, so that they are in place when
  // normal operation begins.
  StartNormalOperation (Data);

  if (((Config->TrainingEnables & BIT25) == 0) || Lpddr3) {
    UpdateReceiveEnableControls (Data, 1);
    if (Lpddr3) {
      for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
        if (IsChannelPresent (Outputs, Channel)) {
          // This has to come before the latency loop, where bit 30 of the cached value chooses how
          // the lane field is computed.
          Status->Channel[Channel].Last3080 |= BIT30;
          McWrite32 (Data, 0x3080 + MC_IO_CHANNEL_STRIDE * Channel, Status->Channel[Channel].Last3080);
        }
      }
    }
  }

  UpdateReceiveStrobeControls (Data);

  // Receive-enable read latencies of the lanes.
  UINT32  Lanes = (Outputs->LaneCount < MAX_LANE) ? Outputs->LaneCount : MAX_LANE;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    MEMORY_INIT_STATUS_CHANNEL  *Cache    = &Status->Channel[Channel];
    CONST CHANNEL_TRAINING      *Training = &Outputs->Controller.Channel[Channel].Training;
    UINT32                      Largest   = 0;
    for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
      if (IsRankPresent (Data, Rank, Channel) == 0) {
        continue;
      }

      for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
        // Dropping six bits leaves whole steps of 64: a delay of 325 counts as 5. The largest over
        // the channel's ranks and lanes sets one common floor for its lanes.
        UINT32  Value = Training->RecvEnableDelay[Rank][Lane] >> 6;
        Largest = (Value > Largest) ? Value : Largest;
      }
    }

    UINT32  Ui = Outputs->UnitIntervalPs;
    UINT32  K  = (Lpddr3 && (Ui != 0)) ? (Ui + 63) / Ui : 1;
    // With K 1, a largest delay of 5 and bit 31 clear, this is 2 + 5 + 15 = 22. The limit of 31 is
    // the most the five-bit lane field can hold.
    UINT32  T  = 2 * K + Largest + 15 + (((Cache->LastLane6C[0] & BIT31) != 0) ? 1 : 0);
    T = (T > 31) ? 31 : T;
    for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
      UINT32  Lane6C  = Cache->LastLane6C[Lane];
      // Bits 14-17 are signed and bits 18-20 are not: 0xE and 3 give -2 + 3 + 14 = 15. The lowest
      // possible sum is 6, so the unsigned comparison below never sees a negative value.
      INT32   C       = (INT8)SignExtendField ((UINT8)((Lane6C >> 14) & 0xF), 4, 8) + (INT32)((Lane6C >> 18) & 7) + 14;
      C = (C > 31) ? 31 : C;
      UINT32  Current = (Cache->LastLane70[Lane] >> 13) & 0x1F;
      UINT32  Field;
      // With bit 30 clear the field is C but at least 17, so 15 becomes 17. With it set, the
      // present value stays unless T is larger, so this step never shortens that latency.
      if ((Cache->Last3080 & BIT30) == 0) {
        Field = ((UINT32)C > 17) ? (UINT32)C : 17;
      } else {
        Field = (Current > T) ? Current : T;
      }

      Cache->LastLane70[Lane] = (Cache->LastLane70[Lane] & ~(0x1FU << 13)) | (Field << 13);
      McWrite32 (Data, LaneRegister (Channel, Lane, 0x70), Cache->LastLane70[Lane]);
    }
  }

  ProgramTraceReadLatency (Data);
  IssueCommand5060AndDelay (Data);
  RunStepHookPoint (Data, STEP_ID_TURNAROUNDS);
  RecordLargestTurnarounds (Data);
  if ((Config->Flags & BIT20) == 0) {
    ProgramDimmPowerWeights (Data);
  }

  // Prepared here and written to the controller later by SetMemoryInitDone.
  PrepareAddressMatchList (Data);
  return 0;
}

// ---------------------------------------------------------------------------
// Pass transition, completion and normal operation.
// ---------------------------------------------------------------------------

UINT32
EFIAPI
FinishTrainingPass (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // The other modes have no hand-over between passes; for PASS_MODE_PASS0_ONLY the handshake is
  // done in SetMemoryInitDone.
  if (Data->Inputs.Config.PassMode != PASS_MODE_TWO_PASSES) {
    return 0;
  }

  if (MRC_STATUS (Data)->Pass == 0) {
    UINT8  Kept = Data->Inputs.Config.Ddr3Mr0PrechargePd;
    // The policy value is 0 just for this one call and is put back at once, so code that runs
    // later sees the policy's own setting.
    Data->Inputs.Config.Ddr3Mr0PrechargePd = 0;
    ProgramControllerOption4C40 (Data);
    Data->Inputs.Config.Ddr3Mr0PrechargePd = Kept;

    // Bit 11 is a request that the controller clears when it has taken it, which the next line
    // waits for. Bit 3 is set along with it and not waited for.
    McOr32 (Data, MC_INIT_CONTROL, BIT3 | BIT11);
    if (WaitForBitsClear (Data, MC_INIT_CONTROL, BIT11) != 0) {
      return MRC_TIMEOUT;
    }

    // The controller reports the hand-over on 0x5074 bit 8; a controller
    // that never does fails the pass after the usual time-out.
    MEM_GET_TIME_MS  Now   = MRC_CALLS (Data)->Platform.GetTimeMs;
    UINT64           Start = Now (Data);
    while ((McRead32 (Data, MC_COMMAND_STATUS) & BIT8) == 0) {
      if (Now (Data) - Start >= MRC_HANDSHAKE_TIMEOUT_MS) {
        return MRC_TIMEOUT;
      }
    }

    return 0;
  }

  // The second pass does the bit 12 half of the handshake, the first having done bit 11.
  // CompleteInitHandshake does both halves in one call.
  McOr32 (Data, MC_INIT_CONTROL, BIT12);
  return (WaitForBitsClear (Data, MC_INIT_CONTROL, BIT12) != 0) ? MRC_TIMEOUT : 0;
}

// Bit 12 is raised only after the controller has cleared bit 11. A time-out in either half returns
// before the mailbox command, so the processor is not told of a completion that did not happen.
UINT32
EFIAPI
CompleteInitHandshake (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McOr32 (Data, MC_INIT_CONTROL, BIT11);
  if (WaitForBitsClear (Data, MC_INIT_CONTROL, BIT11) != 0) {
    return MRC_TIMEOUT;
  }

  McOr32 (Data, MC_INIT_CONTROL, BIT12);
  if (WaitForBitsClear (Data, MC_INIT_CONTROL, BIT12) != 0) {
    return MRC_TIMEOUT;
  }

  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  if (Calls->CpuMailboxWrite != NULL) {
    UINT32  Completion = 0;
    Calls->CpuMailboxWrite (MAILBOX_KIND_MEMORY, MAILBOX_INIT_COMPLETE, 0, &Completion);
  }

  return 0;
}

// Closes the memory map at the end of initialisation. The map lock and the PRMRR call do not
// depend on policy; the host-bridge locks and bit 5 of the power control register are handled when
// Option37 is non-zero.
VOID
EFIAPI
LockMemoryMapRegisters (
  IN MEMORY_INIT_DATA  *Data
  )
{
  McWrite32 (Data, MC_MAP_LOCK, 0x8F);
  MEMORY_INIT_CALL_TABLE  *Calls = MRC_CALLS (Data);
  if (Calls->ProgramPrmrr != NULL) {
    // Base and size are kept in megabytes and passed on in bytes: a size of 128 becomes 0x8000000.
    Calls->ProgramPrmrr (Data->Outputs.MemoryMap.PrmrrBase << 20, Data->Inputs.PrmrrSizeMb << 20);
  }

  if (Data->Inputs.Config.Option37 == 0) {
    return;
  }

  // Lock the host bridge's memory-map registers.
  STATIC CONST struct {
    UINT8   Register;
    UINT32  Bit;
  } Locks[] = {
    { 0xA0, BIT0 }, { 0xBC, BIT0 }, { 0xA8, BIT0 }, { 0x90, BIT0 }, { 0x98, BIT0 }, { 0x5C, BIT0 },
    { 0xB0, BIT0 }, { 0xB4, BIT0 }, { 0x78, BIT10 }, { 0x50, BIT0 },
  };
  MEMORY_PLATFORM_CALLBACKS  *Platform = &Calls->Platform;
  for (UINT32 i = 0; i < ARRAY_SIZE (Locks); i++) {
    UINT32  Address = Data->Inputs.PciExpressBase + Platform->GetPciExpressOffset (0, 0, 0, Locks[i].Register);
    Platform->MmioWrite32 (Address, Platform->MmioRead32 (Address) | Locks[i].Bit);
  }

  // Cleared first, so that the policy can turn the bit off as well as on.
  UINT32  Control = McRead32 (Data, MC_POWER_CONTROL) & ~BIT5;
  McWrite32 (Data, MC_POWER_CONTROL, Control | (((Data->Inputs.Config.Flags & MEMORY_FLAG_SA_OPTION) != 0) ? BIT5 : 0));
}

// Ends initialisation, and so does nothing in the first of two passes. The done bits are set, the
// map is locked, and the controller must then answer on bit 5. A time-out returns 1 before the
// done marker is written.
UINT32
EFIAPI
SetMemoryInitDone (
  IN MEMORY_INIT_DATA  *Data
  )
{
  if (IsFirstOfTwoPasses (Data)) {
    return 0;
  }

  if (Data->Inputs.Config.PassMode == PASS_MODE_PASS0_ONLY) {
    (VOID)CompleteInitHandshake (Data);
  }

  // Writes the list that EnableScramblerAndEcc prepared, ahead of the done bits and the locks.
  ProgramAddressMatchRegisters (Data);
  McOr32 (Data, MC_INIT_CONTROL, BIT0 | BIT3 | BIT7);
  LockMemoryMapRegisters (Data);

  MEM_GET_TIME_MS  Now   = MRC_CALLS (Data)->Platform.GetTimeMs;
  UINT64           Start = Now (Data);
  while ((McRead32 (Data, MC_INIT_CONTROL) & BIT5) == 0) {
    if (Now (Data) - Start >= MRC_HANDSHAKE_TIMEOUT_MS) {
      return 1;
    }
  }

  McWrite32 (Data, MC_REGISTER_UPDATE, 0x14);
  // The low dword comes first, so ReadInitDoneMarker returns 1 after this write.
  McWrite64 (Data, MC_INIT_DONE_MARKER, 1, 0);
  return 0;
}

UINT32
EFIAPI
WriteMailboxMemoryValues (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_CONFIG              *Config = &Data->Inputs.Config;
  MEMORY_PLATFORM_CALLBACKS  *Calls  = &MRC_CALLS (Data)->Platform;
  if (IsFirstOfTwoPasses (Data) || (Config->MailboxC2 != 1) || (Calls->CpuMailboxWrite == NULL)) {
    return 0;
  }

  CONTROLLER_OUTPUT  *Controller = &Data->Outputs.Controller;
  UINT32             Dimms       = Controller->Channel[0].DimmCount + Controller->Channel[1].DimmCount;
  UINT32             Vdd         = Data->Outputs.Vdd[SelectedProfile (Data)];
  STATIC CONST UINT32  Commands[2] = { MAILBOX_REPORT_0, MAILBOX_REPORT_1 };
  for (UINT32 i = 0; i < 2; i++) {
    UINT32  V          = (i == 0) ? Config->MailboxBE : Config->MailboxC0;
    // The result is in 1/256 steps of a thousand: 2 DIMMs, a Vdd of 1200 and a V of 500 give
    // 1200000 / 1000 = 1200, then 1200 * 256 / 1000 = 307. The 16-bit mask is applied before the
    // shift, so the shift cannot overflow 32 bits.
    UINT32  Value      = ((((Dimms * Vdd * V) / 1000) & 0xFFFF) << 8) / 1000;
    UINT32  Completion = 0;
    Calls->CpuMailboxWrite (MAILBOX_KIND_MEMORY, Commands[i], Value, &Completion);
  }

  return 0;
}

UINT32
EFIAPI
StartNormalOperation (
  IN MEMORY_INIT_DATA  *Data
  )
{
  UINT32   BootType = Data->Inputs.BootType;
  // On a two-pass warm or S3 boot three registers are changed around the commands below and then
  // put back; other boots leave them alone.
  BOOLEAN  Park     = (Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES) &&
                      ((BootType == MEMORY_BOOT_WARM) || (BootType == MEMORY_BOOT_S3));
  UINT32   Kept4C2C = 0, Kept4210 = 0, Kept4610 = 0;
  if (Park) {
    // Read at 0x402C but changed and restored at 0x4C2C; the two offsets are not interchangeable.
    Kept4C2C = McRead32 (Data, 0x402C);
    McWrite32 (Data, 0x4C2C, Kept4C2C | 0x81);
    Kept4210 = McRead32 (Data, 0x4210);
    // Clears bits 8-24. The same is done at 0x4610, which is this register one channel stride of
    // 0x400 further on.
    McWrite32 (Data, 0x4210, Kept4210 & ~0x01FFFF00U);
    Kept4610 = McRead32 (Data, 0x4610);
    McWrite32 (Data, 0x4610, Kept4610 & ~0x01FFFF00U);
  }

  McWrite32 (Data, 0x48A8, 0x3000);
  McWrite32 (Data, 0x48B0, 0x3000);
  if (WaitForBitsClear (Data, MC_COMMAND_STATUS, BIT8) != 0) {
    return 1;
  }

  if (Park) {
    (VOID)WaitModeRegisterIdleAndFlush (Data);
    // The values read before the change go back after the wait and flush above, so the commands
    // finish under the temporary settings.
    McWrite32 (Data, 0x4C2C, Kept4C2C);
    McWrite32 (Data, 0x4210, Kept4210);
    McWrite32 (Data, 0x4610, Kept4610);
  }

  ProgramControllerOption4C40 (Data);
  return 0;
}

UINT32
EFIAPI
WriteMemoryInitVersionRegister (
  IN MEMORY_INIT_DATA  *Data
  )
{
  CONST UINT8  *Version = Data->Outputs.Version;
  // Byte 0 is the most significant: version bytes 1, 2, 3, 4 give 0x01020304. The cast keeps a
  // first byte of 0x80 or more from being shifted into the sign bit of an int.
  McWrite32 (Data, MC_VERSION, ((UINT32)Version[0] << 24) | ((UINT32)Version[1] << 16) | ((UINT32)Version[2] << 8) |
                               Version[3]);
  return 0;
}

UINT64
EFIAPI
ReadInitDoneMarker (
  IN MEMORY_INIT_DATA  *Data
  )
{
  // Counterpart of the write at the end of SetMemoryInitDone; a value of 1 says that task ran to
  // its end.
  return McRead64 (Data, MC_INIT_DONE_MARKER);
}
