/** @file
  Inputs of memory initialisation: the copy of MEMORY_BLOCK, bases and
  sizes from the system-agent and graphics blocks, the processor's
  identity, the per-channel DIMM configuration with each DIMM's SPD image
  (read over SMBus through the platform or taken from the soldered-down
  images), the user timing profile and the data-rate ceiling.
**/
#include "MemoryInit.h"

#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PolicyBlockLib.h>

// Fields of the system-agent block that memory initialisation reads.
#define SA_MISC_SPD_ADDRESSES     0x1C     // four bytes: channel 0 DIMM 0, 1, channel 1 DIMM 0, 1
#define SA_MISC_TSEG_SIZE         0x38
#define SA_MISC_DPR_SIZE          0x40
#define SA_MISC_OPTION            0x44
#define SA_MISC_MEMORY_OPTIONS    0x4C
#define SA_MISC_FLAG_50           0x50
#define SA_MISC_MMIO_SIZE         0x54
#define SA_MISC_TRAINING_HOB      BIT1

// Fields of the graphics block.
#define GRAPHICS_STOLEN_OPTIONS   0x1C
#define GRAPHICS_GTT_EXPONENT     0x24

// The host bridge (0:0.0) registers read here.
#define HOST_BRIDGE_DMIBAR        0x68
#define HOST_BRIDGE_CAPABILITY_A  0xE4
#define HOST_BRIDGE_CAPABILITY_B  0xE8
#define HOST_BRIDGE_CAPABILITY_C  0xEC
#define DMIBAR_VCCIO_STATUS       0xB38

#define VCCIO_DEFAULT_MV          950
#define VCCIO_LOW_MV              850

#define CPU_FAMILY_406E0          0x406E0
#define CPU_FAMILY_506E0          0x506E0
#define CPU_FAMILY_806E0          0x806E0
#define CPU_FAMILY_906E0          0x906E0

#define RATE_UNLIMITED_MAX        8400
#define RATE_UNLIMITED_MAX_100    6300
#define RATE_LIMITED_MAX          4133
#define RATE_LIMITED_MAX_100      3100
#define RATE_FIRST_PASS_DDR4      1333
#define RATE_FIRST_PASS_OTHER     1067

STATIC
UINT8
BlockByte (
  IN CONST VOID  *Block,
  IN UINT32      Offset
  )
{
  return ((CONST UINT8 *)Block)[Offset];
}

STATIC
UINT32
BlockDword (
  IN CONST VOID  *Block,
  IN UINT32      Offset
  )
{
  CONST UINT8  *B = (CONST UINT8 *)Block + Offset;
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16) | ((UINT32)B[3] << 24);
}

STATIC
UINT16
BlockWord (
  IN CONST VOID  *Block,
  IN UINT32      Offset
  )
{
  return (UINT16)(BlockDword (Block, Offset) & 0xFFFF);
}

// ---------------------------------------------------------------------------
// An SPD image read whole.
// ---------------------------------------------------------------------------

#define SPD_DDR3_CRC_SHORT        BIT7     // byte 0: the CRC covers bytes 0-116
#define SPD_BLOCK_SIZE            128
#define SPD_CRC_OFFSET            126      // in each block
#define MEMORY_STATUS_SPD_FAIL    0x00051004U

/// TRUE when the CRC-16 kept at bytes 126-127 of the block at Block covers
/// its first Length bytes.
STATIC
BOOLEAN
SpdBlockIntact (
  IN CONST UINT8  *Block,
  IN UINT32       Length
  )
{
  UINT16  Crc = 0;
  ComputeCrc16 (Block, Length, &Crc);
  return (BOOLEAN)(Crc == (UINT16)(Block[SPD_CRC_OFFSET] | (Block[SPD_CRC_OFFSET + 1] << 8)));
}

/// TRUE when an image read from a DIMM's EEPROM on a cold boot came whole:
/// the CRC of every block its layout protects matches (DDR3 layout: one
/// over bytes 0-116 or 0-125, as byte 0 bit 7 says; DDR4 layout: bytes
/// 0-125 and 128-253).  A read the bus broke off part way leaves zeros
/// where the timings are.  Other memory types are SPD decoding's to refuse.
STATIC
BOOLEAN
SpdImageIntact (
  IN CONST UINT8  *Spd
  )
{
  switch (Spd[2]) {
    case SPD_TYPE_DDR3:
    case SPD_TYPE_LPDDR3_DDR3_LAYOUT:
      return SpdBlockIntact (Spd, ((Spd[0] & SPD_DDR3_CRC_SHORT) != 0) ? 117 : SPD_CRC_OFFSET);
    case SPD_TYPE_DDR4:
    case SPD_TYPE_LPDDR3:
      return (BOOLEAN)(SpdBlockIntact (Spd, SPD_CRC_OFFSET) && SpdBlockIntact (Spd + SPD_BLOCK_SIZE, SPD_CRC_OFFSET));
    default:
      return TRUE;
  }
}

// ---------------------------------------------------------------------------
// SPD ranges read by boot type (bit n of the mask: boot type n).  The
// platform's callback picks the table by SPD byte 2.
// ---------------------------------------------------------------------------

#define COLD       1
#define COLD_FAST  9

STATIC CONST SPD_READ_RANGE  mSpdRangesDdr3[12] = {
  { 0, 1, COLD, {} },        { 2, 2, COLD_FAST, {} },   { 3, 41, COLD, {} },     { 60, 63, COLD, {} },
  { 117, 127, COLD_FAST, {} }, { 128, 145, COLD, {} },  { 39, 59, COLD, {} },    { 64, 125, COLD, {} },
  { 176, 179, COLD, {} },    { 180, 184, COLD, {} },    { 185, 215, COLD, {} },  { 220, 250, COLD, {} },
};

STATIC CONST SPD_READ_RANGE  mSpdRangesDdr4[13] = {
  { 0, 1, COLD, {} },        { 2, 2, COLD_FAST, {} },   { 3, 40, COLD, {} },     { 117, 131, COLD, {} },
  { 320, 328, COLD_FAST, {} }, { 329, 348, COLD, {} },  { 32, 119, COLD, {} },   { 126, 255, COLD, {} },
  { 349, 383, COLD, {} },    { 384, 387, COLD, {} },    { 388, 389, COLD, {} },  { 393, 431, COLD, {} },
  { 440, 478, COLD, {} },
};

STATIC CONST SPD_READ_RANGE  mSpdRangesLpddr3[13] = {
  { 0, 1, COLD, {} },        { 2, 2, COLD_FAST, {} },   { 3, 32, COLD, {} },     { 120, 130, COLD, {} },
  { 320, 328, COLD_FAST, {} }, { 329, 348, COLD, {} },  { 31, 121, COLD, {} },   { 126, 255, COLD, {} },
  { 349, 383, COLD, {} },    { 384, 387, COLD, {} },    { 388, 389, COLD, {} },  { 393, 431, COLD, {} },
  { 440, 478, COLD, {} },
};

// ---------------------------------------------------------------------------
// Processor information and the version stamp.
// ---------------------------------------------------------------------------

BOOLEAN
EFIAPI
IsLowPowerCpu (
  IN MEMORY_INIT_DATA  *Data
  )
{
  return (BOOLEAN)((Data->Inputs.CpuFamily == CPU_FAMILY_406E0) || (Data->Inputs.CpuFamily == CPU_FAMILY_806E0));
}

UINT32
EFIAPI
InitCpuInformation (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Signature,
  IN UINT8             Stepping
  )
{
  MEMORY_INIT_INPUTS  *Inputs = &Data->Inputs;
  UINT32              Type;
  UINT32              Code;

  switch (Signature) {
    case CPU_FAMILY_406E0:
      if ((Stepping == 1) || (Stepping == 2)) {
        Type = 0, Code = Stepping;
      } else if ((Stepping == 0) || (Stepping == 3)) {
        Type = 0, Code = 3;
      } else if (Stepping == 8) {
        Type = 1, Code = 8;
      } else {
        Type = 1, Code = 10;
      }
      break;

    case CPU_FAMILY_506E0:
      if (Stepping <= 3) {
        Type = 0, Code = Stepping;
      } else if (Stepping == 8) {
        Type = 1, Code = 8;
      } else {
        Type = 1, Code = 12;
      }
      break;

    case CPU_FAMILY_806E0:
      Type = 1, Code = (Stepping == 9) ? 9 : 10;
      break;

    case CPU_FAMILY_906E0:
      Type = 1, Code = ((Stepping >= 9) && (Stepping <= 11)) ? Stepping : 12;
      break;

    default:
      Inputs->CpuType   = 2;
      Inputs->CpuFamily = 0;
      return MRC_FAILURE;
  }

  Inputs->CpuType      = Type;
  Inputs->SteppingCode = Code;
  Inputs->CpuFamily    = Signature;
  return MRC_SUCCESS;
}

VOID
EFIAPI
GetMemoryInitVersion (
  IN  MEMORY_INIT_DATA  *Data,
  OUT UINT8             *Version
  )
{
  // No stamp is defined for an unrecognised processor: it gets zeros.
  STATIC CONST UINT8  Stamps[3][4] = {
    { 0x02, 0x00, 0x00, 0x06 },
    { 0x02, 0x07, 0x02, 0x00 },
    { 0x00, 0x00, 0x00, 0x00 },
  };
  if (Version == NULL) {
    return;
  }

  UINT32  Type = (Data->Inputs.CpuType <= 1) ? Data->Inputs.CpuType : 2;
  for (UINT32 i = 0; i < 4; i++) {
    Version[i] = Stamps[Type][i];
  }
}

// ---------------------------------------------------------------------------
// The fill.
// ---------------------------------------------------------------------------

VOID
EFIAPI
ApplyUserTimingOverrides (
  IN MEMORY_INIT_INPUTS  *Inputs,
  IN MEMORY_CONFIG       *MemoryBlock
  )
{
  if (Inputs->Config.MemoryProfile != 1) {
    return;
  }

  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      TIMING_RECORD  *T = &Inputs->Channel[Channel].Dimm[Dimm].UserTiming;
      T->NMode   = MemoryBlock->CommandRate;
      T->tCL     = MemoryBlock->tCL;
      T->tCWL    = MemoryBlock->tCWL;
      T->tFAW    = MemoryBlock->tFAW;
      T->tRAS    = MemoryBlock->tRAS;
      T->tRCDtRP = MemoryBlock->tRCDtRP;
      T->tREFI   = MemoryBlock->tREFI;
      T->tRFC    = MemoryBlock->tRFC;
      T->tRRD    = MemoryBlock->tRRD;
      T->tRTP    = MemoryBlock->tRTP;
      T->tWR     = MemoryBlock->tWR;
      T->tWTR    = MemoryBlock->tWTR;
    }
  }
}

/// A host-bridge configuration dword through ECAM.
UINT32
EFIAPI
ReadHostBridge32 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Register
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  return Calls->MmioRead32 (Data->Inputs.PciExpressBase + Calls->GetPciExpressOffset (0, 0, 0, Register));
}

/// The largest power of two not above Value (0 for 0).
STATIC
UINT32
PowerOfTwoFloor (
  IN UINT32  Value
  )
{
  UINT32  Bit = HighestSetBit (Value);
  if (Value == 0xFFFFFFFFU) {
    return 0x80000000U;
  }

  return (Bit == 0) ? 0 : (1U << (Bit - 1));
}

/// The channel's states by its presence mode.
STATIC
BOOLEAN
ApplyPresenceMode (
  IN CHANNEL_INPUT  *Channel,
  IN UINT8          Mode
  )
{
  switch (Mode) {
    case 1:
      Channel->State = CHANNEL_INPUT_ENABLED, Channel->DimmSlotsInUse = 1;
      Channel->Dimm[0].State = DIMM_INPUT_NOT_USED, Channel->Dimm[1].State = DIMM_INPUT_USE;
      return TRUE;
    case 2:
      Channel->State = CHANNEL_INPUT_ENABLED, Channel->DimmSlotsInUse = 1;
      Channel->Dimm[0].State = DIMM_INPUT_USE, Channel->Dimm[1].State = DIMM_INPUT_NOT_USED;
      return TRUE;
    case 3:
      Channel->State = CHANNEL_INPUT_DISABLED, Channel->DimmSlotsInUse = 0;
      Channel->Dimm[0].State = DIMM_INPUT_NOT_USED, Channel->Dimm[1].State = DIMM_INPUT_NOT_USED;
      return FALSE;
    default:
      Channel->State = CHANNEL_INPUT_ENABLED, Channel->DimmSlotsInUse = 2;
      Channel->Dimm[0].State = DIMM_INPUT_USE, Channel->Dimm[1].State = DIMM_INPUT_USE;
      return TRUE;
  }
}

UINT32
EFIAPI
FillMemoryInitInputs (
  IN UINT32                 BootMode,
  IN UINT32                 BootType,
  IN MEMORY_INIT_DATA       *Data,
  IN SA_MISC_EARLY_BLOCK    *SaMisc,
  IN GRAPHICS_EARLY_BLOCK   *Graphics,
  IN MEMORY_CONFIG          *MemoryBlock,
  IN MEMORY_PLATFORM_BLOCK  *PlatformBlock,
  IN POLICY_BLOCK_TABLE     *PolicyTable,
  IN UINT32                 CpuSignature
  )
{
  MEMORY_INIT_INPUTS         *Inputs = &Data->Inputs;
  MEMORY_CONFIG              *Config = &Inputs->Config;
  MEMORY_PLATFORM_CALLBACKS  *Calls  = &MRC_CALLS (Data)->Platform;

  // 1. The policy's memory block, and the processor's reserved region.
  CPU_EARLY_BLOCK  *CpuEarly = NULL;
  if (EFI_ERROR (FindPolicyBlock (PolicyTable, &gCpuEarlyBlockGuid, (VOID **)&CpuEarly))) {
    CpuEarly = NULL;
  }

  Calls->CopyMemory (Config, MemoryBlock, sizeof (MEMORY_CONFIG));
  Inputs->MemoryBlock     = (UINT32)(UINTN)MemoryBlock;
  Inputs->MemoryBlockSize = sizeof (MEMORY_CONFIG);

  // 2. Default settings drop the memory profile and the user clock.
  if (BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    Config->MemoryProfile    = 0;
    Config->RefClockSelector = 0;
    Config->UserRatio        = 0;
    Config->UserTiming34     = 0;
  }

  // 3. Bases and sizes.
  Inputs->MchBar            = SaMisc->MchBar;
  Inputs->PciExpressBase    = 0xE0000000U;
  Inputs->SaMisc30          = BlockDword (SaMisc, 0x30);
  Inputs->TraceUnitBase     = BlockDword (SaMisc, 0x34);
  Inputs->HpetBase          = 0xFED00000U;
  Inputs->MmioSizeMb        = BlockWord (SaMisc, SA_MISC_MMIO_SIZE);
  Inputs->RequestedDataRate = MemoryBlock->DataRate;
  Inputs->TsegSizeMb        = PowerOfTwoFloor (BlockDword (SaMisc, SA_MISC_TSEG_SIZE) + BlockDword (SaMisc, SA_MISC_DPR_SIZE)) >> 20;
  Inputs->PrmrrSizeMb       = (CpuEarly == NULL) ? 0 : CpuEarly->PrmrrSize >> 20;

  // 4. Graphics memory.
  Inputs->GttSizeMb = 1U << (BlockByte (Graphics, GRAPHICS_GTT_EXPONENT) & 31);
  UINT32  Stolen = (BlockDword (Graphics, GRAPHICS_STOLEN_OPTIONS) >> 5) & 0xFF;
  Inputs->StolenSizeMb = (Stolen < 0xF0) ? 32 * Stolen : 4 * Stolen - 0x3BC;

  // 5. Clock and the system agent's option byte.
  Inputs->Reserved118 = 0;
  Calls->GetRtcTime (&Inputs->Second, &Inputs->Minute, &Inputs->Hour, &Inputs->Day, &Inputs->Month, &Inputs->Year);
  Inputs->SaOption = BlockByte (SaMisc, SA_MISC_OPTION);

  // 6. DDR I/O supply: lower on a low-power processor whose DMI status says so.
  BOOLEAN  LowPower = IsLowPowerCpu (Data);
  Inputs->VccIoMv = VCCIO_DEFAULT_MV;
  if (LowPower) {
    UINT32  DmiBar = ReadHostBridge32 (Data, HOST_BRIDGE_DMIBAR) & ~BIT0;
    if ((Calls->MmioRead32 (DmiBar + DMIBAR_VCCIO_STATUS) & (BIT30 | BIT31)) == 0) {
      Inputs->VccIoMv = VCCIO_LOW_MV;
    }
  }

  // 7. Trace enable as 0 or 1; training steps that depend on the processor.
  Config->TraceEnable      = (Config->TraceEnable == 1) ? 1 : 0;
  Config->TrainingEnables &= ~(BIT13 | BIT31);
  if (!LowPower) {
    Config->TrainingEnables |= BIT13;
  }

  // 8. Reference clock: at least 90 MHz, in whole MHz.
  if (Config->RefClockHz < 90000000U) {
    Config->RefClockHz = 100000000U;
  } else {
    Config->RefClockHz -= Config->RefClockHz % 1000000U;
  }

  // 9. Options.
  Inputs->DprSizeMb   = BlockDword (SaMisc, SA_MISC_DPR_SIZE) >> 20;
  Inputs->NotLowPower = LowPower ? 0 : 1;
  Config->Flags2     |= BIT2;
  Config->Flags       = (Config->Flags & ~MEMORY_FLAG_SA_OPTION) |
                        ((BlockByte (SaMisc, SA_MISC_FLAG_50) != 0) ? MEMORY_FLAG_SA_OPTION : 0);
  Inputs->AltCompMode          = LowPower ? 1 : 0;
  Inputs->TrainingHobEnable    = ((BlockDword (SaMisc, SA_MISC_MEMORY_OPTIONS) & SA_MISC_TRAINING_HOB) != 0) ? 1 : 0;
  Inputs->LowPowerLateStepping = (LowPower && (Inputs->SteppingCode >= 10)) ? 1 : 0;
  Inputs->Ddr3IoOption         = 1;
  Inputs->Ddr4IoOption         = 1;
  Inputs->Ddr3RttNomEnable     = 1;
  Inputs->CleanMemory          = PlatformBlock->Flags & MEMORY_PLATFORM_CLEAN_MEMORY;
  Inputs->DebugPrintCopy       = PlatformBlock->MemoryDownMode;

  // 10. Two passes only on low-power processors.
  if (!LowPower) {
    Config->PassMode = PASS_MODE_ONE_PASS;
  }

  // 11. DDR I/O compensation values.
  if (PlatformBlock->Compensation != NULL) {
    Calls->CopyMemory (Inputs->Compensation, PlatformBlock->Compensation, 6);
    Calls->CopyMemory (Inputs->Compensation + 6, PlatformBlock->Compensation + 6, 10);
  }

  // 12. Channels and DIMMs.
  Inputs->EnabledChannels = 0;
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_INPUT  *In = &Inputs->Channel[Channel];
    if (ApplyPresenceMode (In, MemoryBlock->PresenceMode[Channel])) {
      Inputs->EnabledChannels++;
    }

    if (PlatformBlock->DqByteMap != NULL) {
      Calls->CopyMemory (In->DqByteMap, PlatformBlock->DqByteMap + 12 * Channel, sizeof (In->DqByteMap));
    }

    if (PlatformBlock->DqsMap != NULL) {
      Calls->CopyMemory (In->DqsMap, PlatformBlock->DqsMap + 8 * Channel, sizeof (In->DqsMap));
    }

    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_INPUT  *D       = &In->Dimm[Dimm];
      UINT8       Address  = BlockByte (SaMisc, SA_MISC_SPD_ADDRESSES + 2 * Channel + Dimm);
      D->SmbusAddress = Address;
      D->SpdMark[0]   = 'S';
      D->SpdMark[1]   = 'P';
      D->SpdMark[2]   = 'D';
      Calls->SetMemory8 (D->Spd, sizeof (D->Spd), 0);
      D->Identifier = (UINT8)(Dimm | ((Channel & 7) << 4) | ((Address != 0) ? BIT7 : 0));
      if ((D->State != DIMM_INPUT_USE) && (D->State != DIMM_INPUT_NOT_USED)) {
        continue;
      }

      if (Address == 0) {
        if (PlatformBlock->SpdImages != NULL) {
          Calls->CopyMemory (D->Spd, PlatformBlock->SpdImages + (2 * Channel + Dimm) * SPD_IMAGE_SIZE, SPD_IMAGE_SIZE);
        }
      } else if ((BootType == MEMORY_BOOT_COLD) || (BootType == MEMORY_BOOT_FAST)) {
        // A DIMM whose SPD did not come whole is not used: the bytes the
        // read missed would be taken as zero timings.  Its image is
        // forgotten with them (the slot reads as empty), so a later boot
        // that reads it whole trains it.  (A fast boot reads only the
        // identity bytes, which carry no CRC; a failed one fails the
        // fast-boot check.)
        BOOLEAN  Read = Calls->ReadSpd (BootType, Address, D->Spd, mSpdRangesDdr3, sizeof (mSpdRangesDdr3),
                                        mSpdRangesDdr4, sizeof (mSpdRangesDdr4), mSpdRangesLpddr3,
                                        sizeof (mSpdRangesLpddr3));
        if (!Read || ((BootType == MEMORY_BOOT_COLD) && !SpdImageIntact (D->Spd))) {
          Calls->SetMemory8 (D->Spd, sizeof (D->Spd), 0);
          DEBUG ((DEBUG_ERROR, "MemoryInit: channel %d DIMM %d left out: %a\n", Channel, Dimm,
                  Read ? "its SPD's CRC does not match its bytes" : "its SPD could not be read whole"));
          PeiServicesReportStatusCode (EFI_ERROR_CODE, MEMORY_STATUS_SPD_FAIL, 0, NULL, NULL);
        }
      }
    }
  }

  // 13. The user timing profile.
  ApplyUserTimingOverrides (Inputs, MemoryBlock);

  // 14. The boot type of record.
  Inputs->BootType = ((BootType == MEMORY_BOOT_WARM) || (BootType == MEMORY_BOOT_S3) || (BootType == MEMORY_BOOT_FAST))
                     ? BootType : MEMORY_BOOT_COLD;
  (VOID)CpuSignature;
  return Inputs->BootType;
}

// ---------------------------------------------------------------------------
// The data-rate ceiling (called from SPD decoding).
// ---------------------------------------------------------------------------

UINT32
EFIAPI
SelectDataRateCeiling (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_INPUTS   *Inputs  = &Data->Inputs;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  UINT32               A        = ReadHostBridge32 (Data, HOST_BRIDGE_CAPABILITY_A);
  UINT32               B        = ReadHostBridge32 (Data, HOST_BRIDGE_CAPABILITY_B);
  UINT32               C        = ReadHostBridge32 (Data, HOST_BRIDGE_CAPABILITY_C);

  // 1. Rate codes.
  UINT32  R133;
  if (Outputs->DramType == DRAM_TYPE_DDR4) {
    R133 = (C >> 17) & 7;
  } else if (Outputs->DramType == DRAM_TYPE_LPDDR3) {
    R133 = (C >> 14) & 7;
  } else {
    R133 = (B >> 4) & 7;
  }

  UINT32   R100 = (B >> 21) & 7;
  BOOLEAN  U    = (BOOLEAN)((A & BIT3) != 0);

  // 2. The unlimited rate exists on later desktop steppings only.
  BOOLEAN  Unlimited = FALSE;
  if ((Inputs->CpuFamily == CPU_FAMILY_906E0) && (Inputs->SteppingCode > 9)) {
    Unlimited = U;
  }

  Outputs->UnlimitedRate = Unlimited ? 1 : 0;

  // 3. The policy's selector and ceiling.
  UINT32  Selector = Inputs->Config.RefClockSelector;
  UINT32  Ceiling  = Inputs->RequestedDataRate;
  if ((Ceiling == 0) || (Ceiling > 0x7FFFFFFEU)) {
    Ceiling = Unlimited ? RATE_UNLIMITED_MAX : RATE_LIMITED_MAX;
  }

  if (R100 == 0) {
    Selector = 0;
  }

  // 4. The unlocked part.
  if (U) {
    R133 = 0;
    if (R100 != 0) {
      R100                   = 7;
      Outputs->CeilingForced = 1;
    }
  }

  // 5. Ratios.
  UINT32  Ratio100 = R100 + 6;
  UINT32  Ratio133 = (R133 == 0) ? 10 : 11 - R133;
  if ((Inputs->CpuFamily == CPU_FAMILY_906E0) && (Inputs->SteppingCode < 10) && (R133 != 0) && (Ratio133 == 10)) {
    for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (Outputs->Controller.Channel[Channel].DimmCount == 2) {
        Ratio133 = 9;
      }
    }
  }

  // 6. The rates of both ratios.
  UINT32  Rate100 = (R100 == 0) ? 0 : RatioToDataRate (Data, (UINT8)Ratio100, 1, 100000000U);
  UINT32  Rate133 = RatioToDataRate (Data, (UINT8)Ratio133, 0, 100000000U);

  // 7. The candidate of the memory profile.
  UINT32  Candidate;
  UINT32  CandidateSelector;
  if (Inputs->Config.MemoryProfile == 0) {
    Candidate         = U ? (Unlimited ? RATE_UNLIMITED_MAX : RATE_LIMITED_MAX) : Rate133;
    CandidateSelector = 0;
  } else if (U) {
    if (Unlimited) {
      Candidate = (Selector == 1) ? RATE_UNLIMITED_MAX_100 : RATE_UNLIMITED_MAX;
    } else {
      Candidate = (Selector == 1) ? RATE_LIMITED_MAX_100 : RATE_LIMITED_MAX;
    }

    CandidateSelector = Selector;
  } else if (Rate100 > Rate133) {
    Candidate         = Rate100;
    CandidateSelector = 1;
  } else {
    Candidate         = Rate133;
    CandidateSelector = 0;
  }

  // 8. The lower of policy and silicon.
  if (Candidate < Ceiling) {
    Ceiling  = Candidate;
    Selector = CandidateSelector;
  }

  // 9. The reduced first pass.
  UINT8   PassMode = Inputs->Config.PassMode;
  BOOLEAN Pass0    = (BOOLEAN)((MRC_STATUS (Data) != NULL) && (MRC_STATUS (Data)->Pass == 0));
  if (((PassMode == PASS_MODE_TWO_PASSES) && Pass0) || (PassMode == PASS_MODE_PASS0_ONLY)) {
    Ceiling = Inputs->Config.FirstPassDataRate;
    if (Ceiling == 0) {
      Ceiling = (Outputs->DramType == DRAM_TYPE_DDR4) ? RATE_FIRST_PASS_DDR4 : RATE_FIRST_PASS_OTHER;
    }
  }

  // 10. The clock period of the ceiling.
  Outputs->DataRateCeiling  = Ceiling;
  Outputs->RefClockSelector = Selector;
  Outputs->TckCeiling       = GetTckForFrequency (Data, Ceiling);
  return MRC_SUCCESS;
}
