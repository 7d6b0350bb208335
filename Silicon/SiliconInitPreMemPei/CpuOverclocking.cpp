/** @file
  Overclocking settings through the processor mailboxes.

  Settings that differ from the policy are written; a voltage/frequency
  write is protected by the 60-second watchdog (a setting that hangs the
  processor resets the platform), and parameters that take effect only
  after a reset end the step with a warm reset.
**/
#include "CpuPreMem.h"
#include "Heci.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Guid/PreMemPolicyBlocks.h>

#define OC_WATCHDOG_SECONDS         60
#define MSR_RING_RATIO_LIMIT        0x620

// Offsets in CPU_OVERCLOCKING_EARLY_BLOCK.
#define CPU_OC_FLAGS                0x1C
#define CPU_OC_CORE_RATIO           0x20
#define CPU_OC_OVERRIDE_VOLTAGE     0x22
#define CPU_OC_ADAPTIVE_VOLTAGE     0x24
#define CPU_OC_VOLTAGE_OFFSET       0x26
#define CPU_OC_RING_MAX             0x28
#define CPU_OC_RING_MIN             0x29
#define CPU_OC_PARAMETERS           0x2C

// Offsets in SA_OVERCLOCKING_EARLY_BLOCK.
#define SA_OC_FLAGS                 0x1C
#define SA_OC_GT_RATIO              0x20
#define SA_OC_GT_OFFSET             0x22
#define SA_OC_GT_OVERRIDE           0x24
#define SA_OC_GT_ADAPTIVE           0x26
#define SA_OC_UNSLICE_OFFSET        0x28
#define SA_OC_UNSLICE_OVERRIDE      0x2A
#define SA_OC_UNSLICE_ADAPTIVE      0x2C
#define SA_OC_SA_OFFSET             0x2E
#define SA_OC_UNSLICE_RATIO         0x31

// The 16-bit and 32-bit readers use unaligned accesses, so they make no assumption about where a
// policy block starts in memory.
#define BLOCK_UINT8(Block, Offset)   (*((CONST UINT8 *)(Block) + (Offset)))
#define BLOCK_UINT16(Block, Offset)  ReadUnaligned16 ((CONST UINT16 *)((CONST UINT8 *)(Block) + (Offset)))
#define BLOCK_UINT32(Block, Offset)  ReadUnaligned32 ((CONST UINT32 *)((CONST UINT8 *)(Block) + (Offset)))

/// The kind-1 parameters: read command, write command, policy field.
typedef struct {
  UINT32  ReadCommand;
  UINT32  WriteCommand;
  UINT8   Shift;          ///< in the policy word
  BOOLEAN FromFlags;      ///< flags bits 3-8, else the word at +0x2C
} OC_WINDOW_PARAMETER;

// A read command has the low byte 0x2C and its write command is one higher. Each policy value is 6
// bits wide, so the shifts 0, 6, 12 and 18 split the word at +0x2C into four adjacent fields:
// 0x3085 gives 5, 2, 3 and 0.
STATIC CONST OC_WINDOW_PARAMETER  mWindowParameters[] = {
  { 0x02C, 0x02D, 3,  TRUE  },
  { 0x12C, 0x12D, 0,  FALSE },
  { 0x22C, 0x22D, 6,  FALSE },
  { 0x42C, 0x42D, 12, FALSE },
  { 0x62C, 0x62D, 18, FALSE },
};

STATIC
UINT32
OcCommandWord (
  IN CONST OC_COMMAND_RECORD  *Record
  )
{
  // Rebuilds the second dword of OC_COMMAND_RECORD with the command in the low byte. Writing
  // voltage/frequency for domain 2 gives 0x11 | (2 << 8) = 0x211.
  return Record->Command | ((UINT32)Record->Param1 << 8) | ((UINT32)Record->Param2 << 16);
}

// Converts an unsigned voltage between millivolts and 1/1024 V. A division remainder of 500 or
// more rounds up in both directions, so 1100 mV becomes 1126 units (remainder 400) and 1126 units
// become 1100 mV again (1099, remainder 624). Any Direction other than OC_CONVERT_TO_UNITS
// converts to millivolts.
UINT32
EFIAPI
ConvertVoltage (
  IN UINT32  Value,
  IN UINT32  Direction
  )
{
  if (Value == 0) {
    return 0;
  }

  UINT32  Product;
  UINT32  Divisor;
  if (Direction == OC_CONVERT_TO_UNITS) {
    // Limiting the input before the multiplication also keeps the product within 32 bits.
    Product = MIN (Value, (UINT32)OC_VOLTAGE_MAX) * 1024;
    Divisor = 1000;
  } else {
    Product = Value * 1000;
    Divisor = 1024;
  }

  UINT32  Result = Product / Divisor;
  if ((Product % Divisor) >= 500) {
    Result++;
  }

  // 4000-4095 mV would scale past the 12-bit target field.
  if (Direction == OC_CONVERT_TO_UNITS) {
    Result = MIN (Result, (UINT32)OC_VOLTAGE_MAX);
  }

  return Result;
}

// Converts a signed offset by splitting off the sign and passing the magnitude to ConvertVoltage.
// Millivolts arrive as 16-bit two's complement and units as 11-bit two's complement, while the
// result is a 32-bit two's complement number that the caller must narrow. For example 0xFFCE (-50
// mV) has magnitude 50, which becomes 51 units, so the result is -51, or 0x7CD once cut to 11
// bits.
UINT32
EFIAPI
ConvertVoltageOffset (
  IN UINT32  Value,
  IN UINT32  Direction
  )
{
  if (Value == 0) {
    return 0;
  }

  BOOLEAN  Negative;
  UINT32   Magnitude;
  if (Direction == OC_CONVERT_TO_UNITS) {
    Negative  = (Value & BIT15) != 0;
    Magnitude = Negative ? ((~Value + 1) & 0x7FFF) : (Value & 0x7FFF);
    // The 500 mV limit becomes 512 units, which fits the 10 magnitude bits of the 11-bit field, so
    // the sign bit stays intact.
    Magnitude = ConvertVoltage (MIN (Magnitude, (UINT32)OC_OFFSET_MAX_MV), OC_CONVERT_TO_UNITS);
  } else {
    // Bit 10 is the sign of the 11-bit field: 0x7CD has magnitude 0x33 = 51, which converts to 50
    // and returns as -50.
    Negative  = (Value & BIT10) != 0;
    Magnitude = Negative ? ((~Value + 1) & 0x3FF) : (Value & 0x3FF);
    Magnitude = ConvertVoltage (Magnitude, OC_CONVERT_TO_MV);
  }

  return Negative ? (0U - Magnitude) : Magnitude;
}

// Fills a mailbox record from Request, whose real type depends on Code: a capability record, a
// settings record or an array of two UINT32 values. Codes without a case of their own get a record
// with zero parameters and data, and Request is not touched for them.
VOID
EFIAPI
BuildOcCommand (
  IN  UINT8              Code,
  IN  CONST VOID         *Request,
  OUT OC_COMMAND_RECORD  *Record
  )
{
  ZeroMem (Record, sizeof (*Record));
  Record->Command = Code;
  switch (Code) {
    case OC_CMD_READ_CAPABILITY:
      Record->Param1 = ((CONST OC_CAPABILITY_RECORD *)Request)->Domain;
      break;

    case OC_CMD_READ_VF:
    case OC_CMD_WRITE_VF: {
      CONST VF_SETTINGS_RECORD  *Vf = (CONST VF_SETTINGS_RECORD *)Request;
      Record->Param1 = Vf->Domain;
      if (Code == OC_CMD_WRITE_VF) {
        UINT32  Target = ConvertVoltage (Vf->VoltageTarget, OC_CONVERT_TO_UNITS);
        UINT32  Offset = ConvertVoltageOffset ((UINT16)Vf->VoltageOffset, OC_CONVERT_TO_UNITS);
        // Layout: ratio in bits 0-7, target in bits 8-19, mode in bit 20, offset in bits 21-31.
        // Ratio 45, 1100 mV, override mode and -50 mV give 0x2D | 0x46600 | 0x100000 | 0xF9A00000
        // = 0xF9B4662D. ReadVfSettings decodes the same layout, so both must change together.
        Record->Data   = Vf->MaxRatio | ((Target & 0xFFF) << 8) | ((UINT32)(Vf->VoltageMode & 1) << 20) |
                         ((Offset & 0x7FF) << 21);
      }

      break;
    }

    case OC_CMD_READ_MISC_1A:
      Record->Data = 0;
      break;

    case OC_CMD_WRITE_MISC_1B: {
      CONST UINT32  *Values = (CONST UINT32 *)Request;
      // Values[0] lands in bits 5-9 and Values[1] in bits 10-14, so { 3, 4 } gives 0x1060.
      Record->Data = (((Values[1] & 0x1F) << 5) | (Values[0] & 0x1F)) << 5;
      break;
    }

    default:
      break;
  }
}

/**
  Sends overclocking read command Code for Request through the mailbox.

  @retval EFI_SUCCESS       *Data holds the answer.
  @retval EFI_DEVICE_ERROR  The mailbox completed the command with an error.
  @return                   The mailbox's own failure.
**/
STATIC
EFI_STATUS
ReadOcWord (
  IN  UINT8       Code,
  IN  CONST VOID  *Request,
  OUT UINT32      *Data
  )
{
  OC_COMMAND_RECORD  Command;
  BuildOcCommand (Code, Request, &Command);
  UINT32      Completion = 0;
  // Command.Data goes in as the request's data and is replaced by the answer. The returned status
  // covers the mailbox transfer, and Completion carries the processor's verdict on the command, so
  // both have to be checked.
  EFI_STATUS  Status     = CpuMailboxRead (CPU_MAILBOX_OVERCLOCKING, OcCommandWord (&Command), &Command.Data, &Completion);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Completion != 0) {
    return EFI_DEVICE_ERROR;
  }

  *Data = Command.Data;
  return EFI_SUCCESS;
}

// The caller sets Domain first, because it selects what is queried. On failure the record is left
// as it was.
EFI_STATUS
EFIAPI
ReadOcCapability (
  IN OUT OC_CAPABILITY_RECORD  *Capability
  )
{
  UINT32      Word   = 0;
  EFI_STATUS  Status = ReadOcWord (OC_CMD_READ_CAPABILITY, Capability, &Word);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Capability->MaxRatio          = (UINT8)Word;
  Capability->RatioOcSupported  = (UINT8)((Word >> 8) & 1);
  Capability->VoltageOverride   = (UINT8)((Word >> 9) & 1);
  Capability->VoltageOffset     = (UINT8)((Word >> 10) & 1);
  return EFI_SUCCESS;
}

// The caller sets Domain. The answer is unpacked with the layout BuildOcCommand uses for writes
// and converted to millivolts, so the result can be compared directly with policy values. On
// failure the record is unchanged.
EFI_STATUS
EFIAPI
ReadVfSettings (
  IN OUT VF_SETTINGS_RECORD  *Settings
  )
{
  UINT32      Word   = 0;
  EFI_STATUS  Status = ReadOcWord (OC_CMD_READ_VF, Settings, &Word);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Settings->MaxRatio      = (UINT8)Word;
  Settings->VoltageTarget = (UINT16)ConvertVoltage ((Word >> 8) & 0xFFF, OC_CONVERT_TO_MV);
  Settings->VoltageMode   = (UINT8)((Word >> 20) & 1);
  // The cast keeps the low 16 bits of the 32-bit result: 0xFFFFFFCE becomes -50.
  Settings->VoltageOffset = (INT16)ConvertVoltageOffset ((Word >> 21) & 0x7FF, OC_CONVERT_TO_MV);
  return EFI_SUCCESS;
}

// Encodes the millivolt settings and sends them for Settings->Domain. A transfer that succeeds but
// completes with a nonzero code is reported as EFI_DEVICE_ERROR.
EFI_STATUS
EFIAPI
WriteVfSettings (
  IN CONST VF_SETTINGS_RECORD  *Settings
  )
{
  OC_COMMAND_RECORD  Command;
  BuildOcCommand (OC_CMD_WRITE_VF, Settings, &Command);
  UINT32      Completion = 0;
  EFI_STATUS  Status     = CpuMailboxWrite (CPU_MAILBOX_OVERCLOCKING, OcCommandWord (&Command), Command.Data, &Completion);
  if (!EFI_ERROR (Status) && (Completion != 0)) {
    return EFI_DEVICE_ERROR;
  }

  return Status;
}

// Compares ratio, mode, target and offset, the voltages in millivolts. Domain is left out, so both
// records must already describe the same domain.
STATIC
BOOLEAN
VfDiffers (
  IN CONST VF_SETTINGS_RECORD  *A,
  IN CONST VF_SETTINGS_RECORD  *B
  )
{
  return (A->MaxRatio != B->MaxRatio) || (A->VoltageMode != B->VoltageMode) ||
         (A->VoltageTarget != B->VoltageTarget) || (A->VoltageOffset != B->VoltageOffset);
}

/// Reads the domain's capability and settings; FALSE when the domain can
/// not be overclocked or a read failed (the setting is then left alone).
STATIC
BOOLEAN
ReadDomain (
  IN  UINT8               Domain,
  OUT VF_SETTINGS_RECORD  *Current
  )
{
  OC_CAPABILITY_RECORD  Capability;
  ZeroMem (&Capability, sizeof (Capability));
  Capability.Domain = Domain;
  if (EFI_ERROR (ReadOcCapability (&Capability))) {
    return FALSE;
  }

  // One supported feature is enough for the domain to be handled.
  if ((Capability.RatioOcSupported | Capability.VoltageOverride | Capability.VoltageOffset) == 0) {
    return FALSE;
  }

  // Current is written from here on, so callers may use it only after a TRUE result.
  ZeroMem (Current, sizeof (*Current));
  Current->Domain = Domain;
  return !EFI_ERROR (ReadVfSettings (Current));
}

// Applies the processor overclocking policy. It returns EFI_NOT_FOUND without a table or block,
// and EFI_SUCCESS otherwise: a failed mailbox command skips or loses its own setting and does not
// stop the later ones.
EFI_STATUS
EFIAPI
RunCpuOverclockingStep (
  IN POLICY_BLOCK_TABLE  *PolicyTable
  )
{
  IoWrite8 (POST_CODE_PORT, 0x26);
  VOID  *Block = NULL;
  if ((PolicyTable == NULL) || EFI_ERROR (FindPolicyBlock (PolicyTable, &gCpuOverclockingEarlyBlockGuid, &Block))) {
    return EFI_NOT_FOUND;
  }

  // Fields used below: bit 0 enables the step, bit 2 is the voltage mode, bits 3-8 the first
  // window parameter, bits 9-13 and 15-19 the two 5-bit values, and bits 14 and 20 single
  // switches.
  UINT32  Flags = BLOCK_UINT32 (Block, CPU_OC_FLAGS);
  if ((Flags & BIT0) == 0) {
    return EFI_SUCCESS;
  }

  // Ring ratio limits.
  UINT8  RingMax = BLOCK_UINT8 (Block, CPU_OC_RING_MAX);
  UINT8  RingMin = BLOCK_UINT8 (Block, CPU_OC_RING_MIN);
  // Zero means that the policy leaves that limit alone, so the register keeps its present value
  // for it.
  if ((RingMax != 0) || (RingMin != 0)) {
    UINT64  Ring = AsmReadMsr64 (MSR_RING_RATIO_LIMIT);
    if (RingMax != 0) {
      // The maximum sits in bits 0-6 and the minimum in bits 8-14. A maximum of 40 and a minimum
      // of 8 put 0x28 and 0x08 there, and the other bits are preserved.
      Ring = (Ring & ~(UINT64)0x7F) | (RingMax & 0x7F);
    }

    if (RingMin != 0) {
      Ring = (Ring & ~(UINT64)0x7F00) | ((UINT32)(RingMin & 0x7F) << 8);
    }

    AsmWriteMsr64 (MSR_RING_RATIO_LIMIT, Ring);
  }

  UINT32  Completion = 0;
  UINT32  Value      = 0;
  // The mailbox keeps this switch inverted in bit 1: policy 1 is written as 0 and policy 0 as 2.
  // The comparison therefore inverts the value read.
  UINT32  Wanted     = (Flags >> 20) & 1;
  if (!EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_OVERCLOCKING, OC_CMD_READ_MISC_18, &Value, &Completion)) &&
      (Completion == 0) && ((((~Value) >> 1) & 1) != Wanted))
  {
    CpuMailboxWrite (CPU_MAILBOX_OVERCLOCKING, OC_CMD_WRITE_MISC_19, ((~Wanted) & 1) << 1, &Completion);
  }

  // Parameters that take effect after a reset.
  BOOLEAN  ResetNeeded = FALSE;
  UINT32   Parameters  = BLOCK_UINT32 (Block, CPU_OC_PARAMETERS);
  for (UINTN Index = 0; Index < ARRAY_SIZE (mWindowParameters); Index++) {
    CONST OC_WINDOW_PARAMETER  *P = &mWindowParameters[Index];
    UINT32  Policy = ((P->FromFlags ? Flags : Parameters) >> P->Shift) & 0x3F;
    Value = 0;
    // A parameter that cannot be read is skipped, since without its current value there is nothing
    // to compare.
    if (EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_WINDOW, P->ReadCommand, &Value, &Completion)) || (Completion != 0) ||
        (Value == Policy))
    {
      continue;
    }

    // Only an accepted write asks for the reset. Counting a rejected one could make the next boot
    // find the same difference and reset again.
    if (!EFI_ERROR (CpuMailboxWrite (CPU_MAILBOX_WINDOW, P->WriteCommand, Policy, &Completion)) && (Completion == 0)) {
      ResetNeeded = TRUE;
    }
  }

  Value = 0;
  if (!EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_OVERCLOCKING, OC_CMD_READ_MISC_1A, &Value, &Completion)) &&
      (Completion == 0))
  {
    // Unpacks the word in the layout of OC_CMD_WRITE_MISC_1B: 0x1060 gives 3 and 4.
    UINT32  Current[2] = { (Value >> 5) & 0x1F, (Value >> 10) & 0x1F };
    UINT32  Policy[2]  = { (Flags >> 9) & 0x1F, (Flags >> 15) & 0x1F };
    if ((Current[0] != Policy[0]) || (Current[1] != Policy[1])) {
      OC_COMMAND_RECORD  Command;
      BuildOcCommand (OC_CMD_WRITE_MISC_1B, Policy, &Command);
      CpuMailboxWrite (CPU_MAILBOX_OVERCLOCKING, OC_CMD_WRITE_MISC_1B, Command.Data, &Completion);
    }
  }

  // Written without a comparison: policy bit 14 moves to bit 2, so the data is 4 or 0.
  CpuMailboxWrite (CPU_MAILBOX_OVERCLOCKING, OC_CMD_WRITE_MISC_15, ((Flags >> 14) & 1) << 2, &Completion);

  // Core and ring voltage/frequency (domains 0 and 2 take the same voltages).
  VF_SETTINGS_RECORD  Current;
  // The core domain decides for both: the ring domain is written when the core settings differ,
  // and its own capability is not queried.
  if (ReadDomain (OC_DOMAIN_CORE, &Current)) {
    VF_SETTINGS_RECORD  Requested;
    ZeroMem (&Requested, sizeof (Requested));
    Requested.MaxRatio      = BLOCK_UINT8 (Block, CPU_OC_CORE_RATIO);
    Requested.VoltageMode   = (UINT8)((Flags >> 2) & 1);
    // The mode bit selects which of the two policy voltages becomes the target.
    Requested.VoltageTarget = BLOCK_UINT16 (Block, Requested.VoltageMode != 0 ? CPU_OC_OVERRIDE_VOLTAGE : CPU_OC_ADAPTIVE_VOLTAGE);
    Requested.VoltageOffset = (INT16)BLOCK_UINT16 (Block, CPU_OC_VOLTAGE_OFFSET);
    Requested.Domain        = OC_DOMAIN_CORE;
    if (VfDiffers (&Requested, &Current)) {
      // Armed before the first write, so that the watchdog already covers both the core and the
      // ring command.
      WatchdogArm (OC_WATCHDOG_SECONDS);
      WriteVfSettings (&Requested);
      Requested.Domain   = OC_DOMAIN_RING;
      Requested.MaxRatio = RingMax;
      WriteVfSettings (&Requested);
    }
  }

  // Comes last so that the window parameters and the voltage/frequency settings have all been sent
  // before the platform goes down.
  if (ResetNeeded) {
    IoWrite8 (POST_CODE_PORT, 0x27);
    RequestCpuReset (CPU_RESET_WARM);
  }

  return EFI_SUCCESS;
}

// Performs a warm reset when the management engine asks for one after overclocking, except on the
// two processor signatures listed.
VOID
EFIAPI
ResetIfMeRequestsAfterOc (
  VOID
  )
{
  UINT32  Signature = ReadCpuSignature ();
  if ((Signature == 0x806E0) || (Signature == 0x406E0)) {
    return;
  }

  BOOLEAN  Required = FALSE;
  // The order matters: after a recorded watchdog expiry the engine is not asked at all, and a
  // failed query counts as no request.
  if (!WatchdogReadExpiry () && !EFI_ERROR (QueryMeResetRequired (&Required)) && Required) {
    // Both watchdog calls must precede the reset, because a successful reset request does not
    // return.
    WatchdogArm (OC_WATCHDOG_SECONDS);
    WatchdogExpectReset ();
    PeiServicesResetSystem2 (EfiResetWarm, EFI_SUCCESS, 0, NULL);
  }
}

// Applies the overclocking policy of the graphics, unslice and system agent domains, then checks
// whether the management engine wants a reset. Nothing is done when the block is missing or its
// enable bit is clear.
VOID
EFIAPI
ApplySaOverclocking (
  IN SA_OVERCLOCKING_EARLY_BLOCK  *Block
  )
{
  if ((Block == NULL) || ((BLOCK_UINT32 (Block, SA_OC_FLAGS) & BIT0) == 0)) {
    return;
  }

  PLATFORM_WATCHDOG_PPI  *Watchdog = NULL;
  // Without the watchdog interface no setting is written, because a hang could not be recovered
  // from.
  if (EFI_ERROR (PeiServicesLocatePpi (&gPlatformWatchdogPpiGuid, 0, NULL, (VOID **)&Watchdog))) {
    return;
  }

  UINT32  Flags      = BLOCK_UINT32 (Block, SA_OC_FLAGS);
  UINT32  Completion = 0;
  UINT32  Value      = 0;
  UINT32  Wanted     = (Flags >> 3) & 1;
  if (!EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_WINDOW, OC_WINDOW_READ_0B, &Value, &Completion)) && (Completion == 0) &&
      (Value != Wanted))
  {
    CpuMailboxWrite (CPU_MAILBOX_WINDOW, OC_WINDOW_WRITE_0A, Wanted, &Completion);
  }

  // Describes where each domain finds its values in the block. Zero can mean "no field" because
  // the fields used here lie at 0x1C or above. The system agent domain has a voltage offset and
  // nothing else.
  STATIC CONST struct {
    UINT8  Domain;
    UINT8  RatioOffset;       ///< 0: ratio 0
    UINT8  ModeBit;           ///< flags bit, 0xFF: mode 0
    UINT8  OverrideOffset;    ///< 0: target 0
    UINT8  AdaptiveOffset;
    UINT8  VoltageOffset;
  } Domains[] = {
    { OC_DOMAIN_GT,      SA_OC_GT_RATIO,      1,    SA_OC_GT_OVERRIDE,      SA_OC_GT_ADAPTIVE,      SA_OC_GT_OFFSET      },
    { OC_DOMAIN_UNSLICE, SA_OC_UNSLICE_RATIO, 2,    SA_OC_UNSLICE_OVERRIDE, SA_OC_UNSLICE_ADAPTIVE, SA_OC_UNSLICE_OFFSET },
    { OC_DOMAIN_SA,      0,                   0xFF, 0,                      0,                      SA_OC_SA_OFFSET      },
  };

  for (UINTN Index = 0; Index < ARRAY_SIZE (Domains); Index++) {
    VF_SETTINGS_RECORD  Current;
    // A domain that cannot be used is passed over, and the remaining ones are still processed.
    if (!ReadDomain (Domains[Index].Domain, &Current)) {
      continue;
    }

    VF_SETTINGS_RECORD  Requested;
    ZeroMem (&Requested, sizeof (Requested));
    Requested.Domain = Domains[Index].Domain;
    if (Domains[Index].RatioOffset != 0) {
      Requested.MaxRatio = BLOCK_UINT8 (Block, Domains[Index].RatioOffset);
    }

    if (Domains[Index].ModeBit != 0xFF) {
      Requested.VoltageMode   = (UINT8)((Flags >> Domains[Index].ModeBit) & 1);
      Requested.VoltageTarget = BLOCK_UINT16 (Block, Requested.VoltageMode != 0 ? Domains[Index].OverrideOffset
                                                                               : Domains[Index].AdaptiveOffset);
    }

    Requested.VoltageOffset = (INT16)BLOCK_UINT16 (Block, Domains[Index].VoltageOffset);
    if (VfDiffers (&Requested, &Current)) {
      // Armed again for each domain that changes, directly before its write.
      Watchdog->Arm (OC_WATCHDOG_SECONDS);
      WriteVfSettings (&Requested);
    }
  }

  // Reached even when no domain needed a change.
  if (!Watchdog->ReadExpiry ()) {
    ResetIfMeRequestsAfterOc ();
  }
}
