/** @file
  The power steps CPU initialisation runs: the temperature target, the
  voltage-regulator settings and overclocking requests through the
  processor mailboxes, and the boot ratio on every thread.
**/
#include "CpuPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SiliconSupportLib.h>

#define VR_DOMAINS                  4
// This is the largest limit whose converted value fits 16 bits: 6250 * 2^20 / 100000 is exactly
// 65536, which would spill out of the lower half of the data word into the upper one.
#define VR_CURRENT_LIMIT_MAX        6249
// The 17 groups of 6 bytes start at 0x1C and end at 0x82, where the enable byte sits, so a larger
// count would read that byte as a request.
#define OC_GROUPS                   17
#define OC_ENABLE                   0x82
#define TIME_WINDOW_TABLE_SECONDS   1
#define TIME_WINDOW_TABLE_MS        2

VOID
EFIAPI
ProgramTemperatureTarget (
  IN VOID  *PostMemTable
  )
{
  UINT8  *Power = CpuPolicyBlock (PostMemTable, &gCpuPowerLimitBlockGuid);
  if (Power == NULL) {
    return;
  }

  UINT32  Options = CpuBlockOptions (Power);
  // The offset field is six bits wide (bits 24 to 29), so larger policy values saturate at 63
  // instead of spilling into the bits above.
  UINT8   Offset  = Power[0x25] > 0x3F ? 0x3F : Power[0x25];
  UINT64  Value   = AsmReadMsr64 (MSR_TEMPERATURE_TARGET);
  // Without this capability bit the offset already in the register is kept; the time window and
  // the two flags below are still updated.
  if ((AsmReadMsr64 (MSR_PLATFORM_INFO) & BIT30) != 0) {
    Value = (Value & ~(UINT64)(0x3FU << 24)) | LShiftU64 (Offset, 24);
  }

  UINT32  Window = BlockRead32 (Power, 0x38);
  // Clearing first means that a zero window leaves bits 0 to 6 at zero rather than at their
  // previous value.
  Value &= ~(UINT64)0xFF;
  if (Window != 0) {
    // The window is in milliseconds. From 1000 up it is encoded in whole seconds and the fraction
    // is dropped, so 2500 is looked up as 2 seconds and 999 as 999 milliseconds.
    UINT32  Encoded = (Window >= 1000) ? EncodePowerTimeWindow (TIME_WINDOW_TABLE_SECONDS, Window / 1000)
                                       : EncodePowerTimeWindow (TIME_WINDOW_TABLE_MS, Window);
    Value |= Encoded & 0x7F;
  }

  Value = ((Options & BIT19) != 0) ? (Value | BIT7) : (Value & ~(UINT64)BIT7);
  Value = ((Options & BIT20) != 0) ? (Value | BIT31) : (Value & ~(UINT64)BIT31);
  AsmWriteMsr64 (MSR_TEMPERATURE_TARGET, Value);
}

/// One mailbox write; failures are ignored (each command stands alone).
STATIC
VOID
Mailbox (
  IN UINT32  Kind,
  IN UINT32  Command,
  IN UINT32  Data
  )
{
  UINT32  Status;
  (VOID)CpuMailboxWrite (Kind, Command, Data, &Status);
}

// Sends the settings common to all domains first, then reads the topology word for the regulator
// addresses, then programs each enabled domain. Only the VR block is required; without the
// platform block one command is left out.
VOID
EFIAPI
ProgramVrSettings (
  IN VOID  *PostMemTable
  )
{
  UINT8  *Vr       = CpuPolicyBlock (PostMemTable, &gCpuVrBlockGuid);
  UINT8  *Platform = CpuPolicyBlock (PostMemTable, &gCpuPlatformPowerBlockGuid);
  if (Vr == NULL) {
    return;
  }

  UINT32  Options = CpuBlockOptions (Vr);
  if ((Options & BIT12) != 0) {
    Mailbox (CPU_MAILBOX_WINDOW, 0x80000E18, 1);
  }
  if ((Options & BIT13) != 0) {
    Mailbox (CPU_MAILBOX_WINDOW, 0x80000034, 0);
  }
  Mailbox (CPU_MAILBOX_WINDOW, 0x80000012, 1);
  if ((Options & BIT14) != 0) {
    Mailbox (CPU_MAILBOX_WINDOW, 0x80000038, 1);
  }

  if ((Vr[0x20] != 0) || (Vr[0x21] != 0)) {
    // The first byte is in hundredths and is sent in 1/512 steps above bit 8, so 50 becomes 256;
    // the second byte fills bits 0 to 7 unchanged.
    Mailbox (CPU_MAILBOX_PACKAGE, 0x80000918, ((((UINT32)Vr[0x20] << 9) / 100) << 8) | Vr[0x21]);
  }

  if ((Platform != NULL) && (BlockRead16 (Platform, 0x24) != 0)) {
    Mailbox (CPU_MAILBOX_PACKAGE, 0x80000B18, (UINT32)BlockRead16 (Platform, 0x24) * 8);
  }

  UINT32  Topology = 0;
  // Status starts out nonzero, so a read that returns without setting it counts as failed. A
  // failed read gives topology 0: every address is then 0 and no domain counts as disabled.
  UINT32  Status   = MAX_UINT32;
  if (EFI_ERROR (CpuMailboxRead (CPU_MAILBOX_PACKAGE, 0x80000018, &Topology, &Status)) || (Status != 0)) {
    Topology = 0;
  }

  // Each shift locates a four-bit address with the disable flag in the bit above it; for domain 1
  // these are bits 5 to 8 and bit 9.
  STATIC CONST UINT8  AddressShift[VR_DOMAINS] = { 0, 5, 15, 20 };
  STATIC CONST UINT8  PsiCodes[]               = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x23 };
  UINT32              Address[VR_DOMAINS];
  for (UINT32 Domain = 0; Domain < VR_DOMAINS; Domain++) {
    // The address is stored before the domain can be skipped, because the loop at the end of the
    // function uses it without repeating the enable check.
    Address[Domain]       = (Topology >> AddressShift[Domain]) & 0xF;
    BOOLEAN  SvidDisabled = (BOOLEAN)(((Topology >> (AddressShift[Domain] + 4)) & 1) != 0);
    if ((Vr[0x78 + Domain] != 1) || SvidDisabled) {
      continue;
    }

    UINT32  Target = Address[Domain] << 16;
    UINT32  Tdc    = BlockRead16 (Vr, 0x2C + 2 * Domain);
    UINT32  Icc    = BlockRead16 (Vr, 0x34 + 2 * Domain);
    // Two zeros leave the current limits alone. If just one is set, both are still sent, and the
    // other goes out as zero.
    if ((Tdc != 0) || (Icc != 0)) {
      Tdc = Tdc > VR_CURRENT_LIMIT_MAX ? VR_CURRENT_LIMIT_MAX : Tdc;
      Icc = Icc > VR_CURRENT_LIMIT_MAX ? VR_CURRENT_LIMIT_MAX : Icc;
      // 6249 A is 65526 in 1/2^20 of 100 kA: the products need 64 bits.
      UINT32  TdcUnits = (UINT32)DivU64x32 (LShiftU64 (Tdc, 20), 100000);
      UINT32  IccUnits = (UINT32)DivU64x32 (LShiftU64 (Icc, 20), 100000);
      // Both limits share one data word, TDC in the low half and ICC in the high half. A limit of
      // 100 A is sent as 1048, the fraction being dropped.
      Mailbox (CPU_MAILBOX_PACKAGE, 0x80000218 | Target, TdcUnits | (IccUnits << 16));
    }

    // Three ten-bit values are packed at bits 0, 10 and 20. The two flags on top are inverted: a
    // policy bit of 1 sends 0.
    UINT32  Psi = (BlockRead16 (Vr, 0x3C + 2 * Domain) & 0x3FF) | ((UINT32)(BlockRead16 (Vr, 0x44 + 2 * Domain) & 0x3FF) << 10) |
                  ((UINT32)(BlockRead16 (Vr, 0x4C + 2 * Domain) & 0x3FF) << 20) |
                  ((UINT32)((Vr[0x54 + Domain] & 1) == 0) << 30) | ((UINT32)((Vr[0x58 + Domain] & 1) == 0) << 31);
    Mailbox (CPU_MAILBOX_PACKAGE, 0x80000318 | Target, Psi);

    // The offset is signed, in thousandths, and sent in 1/128 steps rounded toward zero: -100
    // becomes -12. After both shifts its low 14 bits land in bits 18 to 31, which keeps the two's
    // complement form.
    INT32   Offset   = (INT16)BlockRead16 (Vr, 0x60 + 2 * Domain);
    UINT32  Loadline = ((UINT32)((Offset * 128) / 1000) << 10) | (((UINT32)Vr[0x5C + Domain] * 512) / 100);
    Mailbox (CPU_MAILBOX_PACKAGE, 0x80000418 | Target, Loadline << 8);

    if (BlockRead16 (Vr, 0x68 + 2 * Domain) != 0) {
      Mailbox (CPU_MAILBOX_PACKAGE, 0x80000618 | Target, BlockRead16 (Vr, 0x68 + 2 * Domain));
    }

    if (BlockRead16 (Vr, 0x70 + 2 * Domain) != 0) {
      // Converts thousandths to 1/8192 steps, so 1000 is sent as 8192; the mask keeps the result
      // within 16 bits.
      Mailbox (CPU_MAILBOX_PACKAGE, 0x80000818 | Target, ((UINT32)BlockRead16 (Vr, 0x70 + 2 * Domain) * 8192 / 1000) & 0xFFFF);
    }

    UINT8   Index = Vr[0x80 + Domain];
    // An index beyond the table selects code 0; the last valid index, 10, selects 0x23.
    UINT32  Code  = (Index < sizeof (PsiCodes)) ? PsiCodes[Index] : 0;
    UINT32  Slew  = (((Code & 0x7F) | ((UINT32)Vr[0x84 + Domain] << 14)) << 2) | (Vr[0x7C + Domain] & 1);
    // This command takes the address at bit 8, not at bit 16 like the others, so Target cannot be
    // used. After the shift by 15, the flag is at bit 15, the code at bits 17 to 23, and the low
    // bit of the 0x84 byte at bit 31.
    Mailbox (CPU_MAILBOX_PACKAGE, 0x8000001A | (Address[Domain] << 8), (Slew << 15) | (BlockRead16 (Vr, 0x24 + 2 * Domain) & 0x7FFF));
  }

  if ((Options & BIT0) != 0) {
    // The three tables are read in parallel: domain 3, for example, takes its enable from option
    // bit 2 and its two-bit level from bits 6 and 7. Domains skipped by the loop above are
    // addressed here too.
    STATIC CONST UINT8  Domains[3]  = { 1, 3, 0 };
    STATIC CONST UINT8  EnableBit[3] = { 1, 2, 3 };
    STATIC CONST UINT8  LevelBit[3] = { 4, 6, 8 };
    for (UINT32 Index = 0; Index < 3; Index++) {
      UINT32  Target = Address[Domains[Index]] << 16;
      Mailbox (CPU_MAILBOX_PACKAGE, 0x80000D18 | Target, (Options >> EnableBit[Index]) & 1);
      Mailbox (CPU_MAILBOX_PACKAGE, 0x80000C18 | Target, (Options >> LevelBit[Index]) & 3);
    }
  }
}

VOID
EFIAPI
ApplyOverclockingRequests (
  IN VOID  *PostMemTable
  )
{
  UINT8  *Oc = CpuPolicyBlock (PostMemTable, &gCpuOverclockingBlockGuid);
  if ((Oc == NULL) || (Oc[OC_ENABLE] == 0)) {
    return;
  }

  for (UINT32 Group = 0; Group < OC_GROUPS; Group++) {
    UINT16  Values[3];
    CopyMem (Values, Oc + 0x1C + 6 * Group, sizeof (Values));
    // A group of three zeros means no request. One nonzero value sends all three, zeros included.
    if ((Values[0] | Values[1] | Values[2]) == 0) {
      continue;
    }

    // Group 0 has its own command, groups 1 to 4 become indexes 0 to 3 of the second family, and
    // groups 5 to 16 indexes 0 to 11 of the third. Group 7 with value index 2 gives 0x82020221.
    UINT32  Command = (Group == 0) ? 0x80000021U : ((Group <= 4) ? (0x81000021U | ((Group - 1) << 16))
                                                                   : (0x82000021U | ((Group - 5) << 16)));
    for (UINT32 Index = 0; Index < 3; Index++) {
      Mailbox (CPU_MAILBOX_WINDOW, Command | (Index << 8), Values[Index]);
    }
  }
}

// Carries the ratio to WritePerfCtl on every thread, so it must be set before that procedure runs
// anywhere.
STATIC UINT8    mBootRatio;
STATIC BOOLEAN  mBootRatioOnAps;

STATIC
VOID
EFIAPI
WritePerfCtl (
  IN VOID  *Argument
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_IA32_PERF_CTL);
  // Only the ratio in bits 8 to 14 is replaced; the other bits keep what each thread had.
  AsmWriteMsr64 (MSR_IA32_PERF_CTL, (Value & ~(UINT64)0x7F00) | ((UINT32)(mBootRatio & 0x7F) << 8));
}

// Picks a ratio from the early policy's mode (1 is maximum non-turbo, 2 is turbo, others maximum
// efficiency), adjusts it to the configurable TDP level, and writes it through WritePerfCtl.
VOID
EFIAPI
ProgramBootRatio (
  IN VOID  *PostMemTable,
  IN VOID  *PreMemTable
  )
{
  UINT8   *PmEarly = CpuPolicyBlock (PreMemTable, &gCpuPowerMgmtEarlyBlockGuid);
  UINT8   *Power   = CpuPolicyBlock (PostMemTable, &gCpuPowerLimitBlockGuid);
  UINT8   *Cstate  = CpuPolicyBlock (PostMemTable, &gCpuCstateBlockGuid);
  UINT8   *Ctdp    = CpuPolicyBlock (PostMemTable, &gCpuCtdpBlockGuid);
  UINT32  Mode     = (CpuBlockOptions (PmEarly) >> 2) & 3;
  UINT32  PowerOpt = CpuBlockOptions (Power);
  UINT32  CstateOpt = CpuBlockOptions (Cstate);

  // Bit 16 enables Enhanced SpeedStep, which the ratio request in PERF_CTL depends on, so it is
  // set first.
  UINT64  Misc = AsmReadMsr64 (MSR_IA32_MISC_ENABLE) | BIT16;
  AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc);

  UINT64  PlatformInfo = AsmReadMsr64 (MSR_PLATFORM_INFO);
  UINT8   MaxNonTurbo  = (UINT8)RShiftU64 (PlatformInfo, 8);
  UINT8   MaxEff       = (UINT8)RShiftU64 (PlatformInfo, 40);
  UINT8   Ratio;

  UINT32  Eax6;
  AsmCpuid (6, &Eax6, NULL, NULL, NULL);
  if (Mode == 2) {
    // Bit 38 disables turbo, and CPUID stops reporting turbo while it is set. Either sign
    // therefore counts as turbo capable, and the bit is cleared before the turbo ratio is used.
    if (((PowerOpt & BIT21) != 0) && ((CstateOpt & BIT0) != 0) && (((Eax6 & BIT1) != 0) || ((Misc & (1ULL << 38)) != 0))) {
      AsmWriteMsr64 (MSR_IA32_MISC_ENABLE, Misc & ~(1ULL << 38));
      Ratio = (UINT8)AsmReadMsr64 (MSR_TURBO_RATIO_LIMIT);
    } else {
      // Changing the mode as well as the ratio lets the TDP adjustment below treat this fallback
      // like a non-turbo request.
      Mode  = 1;
      Ratio = MaxNonTurbo;
    }
  } else {
    Ratio = (Mode == 1) ? MaxNonTurbo : MaxEff;
  }

  UINT32  Levels = (UINT32)RShiftU64 (PlatformInfo, 33) & 3;
  if (Levels != 0) {
    UINT32  Level = (Cstate != NULL) ? Cstate[0x1F] : 0;
    // A level the processor does not offer falls back to nominal: with two extra levels, a request
    // for 3 becomes 0.
    if ((Level == 0xFF) || (Level > Levels)) {
      Level = 0;
    }

    // Level 3 passes the check above only when the field reads 3. It ends the function here, so
    // PERF_CTL is not written on any thread.
    if (Level > 2) {
      return;
    }

    // The policy holds 8-byte entries per level and its ratio is one less than the one used: 20
    // becomes 21. Zero means the ratio comes from the processor's own TDP registers.
    UINT32  LevelRatio = (Ctdp != NULL) ? Ctdp[0x74 + 8 * Level + 1] : 0;
    if (LevelRatio != 0) {
      LevelRatio += 1;
    } else if (Level == 0) {
      LevelRatio = (UINT32)AsmReadMsr64 (MSR_CONFIG_TDP_NOMINAL) & 0xFF;
    } else if (Level == 1) {
      LevelRatio = ((UINT32)AsmReadMsr64 (MSR_CONFIG_TDP_LEVEL1) >> 16) & 0xFF;
      if (LevelRatio == 0) {
        LevelRatio = ((UINT32)AsmReadMsr64 (MSR_CONFIG_TDP_LEVEL2) >> 16) & 0xFF;
      }
    } else {
      LevelRatio = ((UINT32)AsmReadMsr64 (MSR_CONFIG_TDP_LEVEL2) >> 16) & 0xFF;
    }

    LevelRatio = LevelRatio < MaxEff ? MaxEff : (LevelRatio > MaxNonTurbo ? MaxNonTurbo : LevelRatio);
    // With C-state option bit 0 set, a non-turbo request goes one below the level ratio, 24
    // becoming 23. A turbo ratio is not adjusted here.
    if (Mode == 1) {
      Ratio = (UINT8)(((CstateOpt & BIT0) != 0) ? LevelRatio - 1 : LevelRatio);
    } else if (Mode == 0) {
      // Maximum efficiency drops by one only if the level ratio was clamped down or up to that
      // same value: with both at 8 and the option set, 7 is written.
      Ratio = (UINT8)(((LevelRatio == MaxEff) && ((CstateOpt & BIT0) != 0)) ? MaxEff - 1 : MaxEff);
    }
  }

  mBootRatio      = Ratio;
  // Option bit 2 restricts the write to the calling processor.
  mBootRatioOnAps = (BOOLEAN)((PowerOpt & BIT2) == 0);
  WritePerfCtl (NULL);
  if (mBootRatioOnAps) {
    RunOnAps (WritePerfCtl, NULL);
  }
}
