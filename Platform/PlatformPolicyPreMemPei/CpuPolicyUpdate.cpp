/** @file
  CPU policy from "CpuSetup": the SGX and PRMRR decision, the PMC power
  flags, and the options of the CPU, power-management and overclocking
  blocks.
**/
#include "PolicyUpdater.h"

#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

//
// "CpuSetup" offsets.
//
#define CPU_SETUP_OPTION_4EC          0x4EC
#define CPU_SETUP_OPTION_4EE          0x4EE
#define CPU_SETUP_OPTION_4F0          0x4F0
#define CPU_SETUP_ACTIVE_CORES        0x4F1
#define CPU_SETUP_OPTION_4F2          0x4F2
#define CPU_SETUP_OPTION_4F3          0x4F3
#define CPU_SETUP_OPTION_4F7          0x4F7
#define CPU_SETUP_OPTION_5B8          0x5B8
#define CPU_SETUP_OPTION_5C2          0x5C2
#define CPU_SETUP_OPTION_5D6          0x5D6
#define CPU_SETUP_FLASH_GUARD         0x5DA
#define CPU_SETUP_SGX_MODE            0x5DC     ///< 0 off, 1 on, 2 software controlled
#define CPU_SETUP_PRMRR_SIZE          0x5DF     ///< UINT32
#define CPU_SETUP_OPTION_5F8          0x5F8
#define CPU_SETUP_OPTION_5F9          0x5F9
#define CPU_SETUP_OVERCLOCKING        0x696
#define CPU_SETUP_OC_OPTION_698       0x698
#define CPU_SETUP_OC_VOLTAGE_MODE     0x699     ///< 1: override, 0: adaptive
#define CPU_SETUP_OC_VOLTAGE_OVERRIDE 0x69A     ///< UINT16
#define CPU_SETUP_OC_VOLTAGE_OFFSET   0x69C     ///< UINT16
#define CPU_SETUP_OC_OFFSET_NEGATIVE  0x69E
// Starts at an odd offset, so it has to be read with ReadUnaligned16.
#define CPU_SETUP_OC_ADAPTIVE_VOLTAGE 0x69F     ///< UINT16
#define CPU_SETUP_OC_OPTION_6A1       0x6A1
#define CPU_SETUP_OC_OPTION_6A2       0x6A2
#define CPU_SETUP_OC_OPTION_6B0       0x6B0
#define CPU_SETUP_OC_OPTION_6BA       0x6BA
#define CPU_SETUP_OPTION_6BC          0x6BC
#define CPU_SETUP_OPTION_6BD          0x6BD
#define CPU_SETUP_OC_OPTION_6C8       0x6C8
#define CPU_SETUP_OC_OPTION_6CA       0x6CA
// In the setup data these are four consecutive bytes. OcMoves packs six bits from each into one
// field, at bits 0, 6, 12 and 18.
#define CPU_SETUP_OC_RATIOS           0x6CB     ///< four 6-bit fields
#define CPU_SETUP_OPTION_101C         0x101C

#define SGX_MODE_SOFTWARE             2

#define MSR_FEATURE_CONTROL           0x3A
#define FEATURE_CONTROL_LOCK          BIT0
#define FEATURE_CONTROL_SGX_ENABLE    BIT18
#define MSR_MTRRCAP                   0xFE
#define MTRRCAP_PRMRR                 BIT12
#define MSR_PRMRR_VALID_CONFIG        0x1FB     ///< bit n: a PRMRR of 2^n MB is supported

#define PMC_DEVICE                    31
#define PMC_FUNCTION                  2
#define PMC_PWR_FLR_BYTE              0xA4      ///< bit 1: power failure (write 1 to clear)
#define PMC_A5_BYTE                   0xA5      ///< bit 6 (bit 14 of the dword): write 1 to clear

inline EFI_GUID gEpcSoftwareVariableGuid = { 0xD69A279B, 0x58EB, 0x45D1, { 0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51 } };

namespace {

/// Supported PRMRR sizes as a byte mask (bit n: 2^n bytes), within 4 GB.
UINT32
SupportedPrmrrSizes (
  VOID
  )
{
  // Bit n of the MSR stands for 2^n MB, which is 2^(n+20) bytes, so a shift by 20 turns the mask
  // into byte sizes. Bit 7, for 128 MB, becomes 0x08000000. The cast drops sizes of 4 GB and more.
  return (UINT32)LShiftU64 (AsmReadMsr64 (MSR_PRMRR_VALID_CONFIG), 20);
}

VOID
ColdReset (
  VOID
  )
{
  PeiServicesResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

/// The requested EPC size of the operating system ("EPCSW", 4 bytes).
EFI_STATUS
ReadEpcRequest (
  OUT UINT32  *Requested
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  EFI_STATUS  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // GetVariable takes the buffer size on input, so a variable longer than four bytes fails with
  // EFI_BUFFER_TOO_SMALL and the caller treats it as no request.
  UINTN  Size = sizeof (*Requested);
  return Variables->GetVariable (Variables, u"EPCSW", &gEpcSoftwareVariableGuid, nullptr, &Size, Requested);
}

}  // namespace

// Returns the smallest supported PRMRR size that holds the request, or 0 if there is none. A
// request of 48 MB rounds up to 64 MB; if the processor supports only 128 MB and 256 MB, the
// result is 128 MB.
UINT32
EFIAPI
SelectPrmrrSize (
  IN UINT32  Requested
  )
{
  // Zero has no highest set bit, so it must not reach the shift below.
  if (Requested == 0) {
    return 0;
  }

  //
  // The smallest power of two that holds the request; a request above
  // 2 GB has none within 32 bits, and no supported size is that large.
  //
  UINT32  Size = 1U << HighBitSet32 (Requested);
  if (Size < Requested) {
    // Doubling BIT31 would overflow to zero, so this case has to leave first.
    if (Size == BIT31) {
      return 0;
    }

    Size <<= 1;
  }

  // Size is a power of two, so the mask removes every supported size below it. What remains is
  // either zero or at least Size, which is why the comparison below detects that nothing fits.
  UINT32  Valid = SupportedPrmrrSizes () & ~(Size - 1);
  if (Valid < Size) {
    return 0;
  }

  if ((Valid & Size) != 0) {
    return Size;
  }

  return 1U << LowBitSet32 (Valid);
}

// Decides the SGX bit from the setup mode, compares it with the feature-control MSR, and only then
// publishes the PRMRR size. In software mode it may raise the PRMRR choice inside the caller's
// CpuSetup buffer. A mode above 2 leaves the SGX bit as the block had it.
VOID
EFIAPI
ApplySgxChoice (
  IN POLICY_BLOCK_TABLE  *Table,
  IN OUT UINT8           *CpuSetup,
  IN EFI_BOOT_MODE       BootMode
  )
{
  VOID  *Cpu = FindBlock (Table, &gCpuEarlyBlockGuid);
  if (Cpu == nullptr) {
    return;
  }

  // Starts from no PRMRR; the size is filled in at the end only if SGX is enabled and the
  // processor supports the range.
  SetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE, 0);
  UINT64   FeatureControl = AsmReadMsr64 (MSR_FEATURE_CONTROL);
  BOOLEAN  Locked         = (FeatureControl & FEATURE_CONTROL_LOCK) != 0;
  BOOLEAN  SgxOn          = (FeatureControl & FEATURE_CONTROL_SGX_ENABLE) != 0;
  UINT8    Mode           = CpuSetup[CPU_SETUP_SGX_MODE];
  // Remembers whether the operating system's request could be read; the reset decision below
  // depends on it.
  BOOLEAN  RequestRead    = FALSE;
  UINT32   *PrmrrChoice   = (UINT32 *)&CpuSetup[CPU_SETUP_PRMRR_SIZE];

  if (Mode == SGX_MODE_SOFTWARE) {
    UINT32  Requested = 0;
    RequestRead = !EFI_ERROR (ReadEpcRequest (&Requested));
    if (RequestRead) {
      UINT32  Size = SelectPrmrrSize (Requested);
      // On an S3 or S4 resume the request neither sets the SGX bit nor changes the stored size.
      if ((Size != 0) && (BootMode != BOOT_ON_S3_RESUME) && (BootMode != BOOT_ON_S4_RESUME)) {
        // The register is locked with SGX off, so the request cannot take effect before a cold
        // reset.
        if (Locked && !SgxOn) {
          ColdReset ();
        }

        SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 1, 1);
        // The stored size is only ever raised. With 32 MB stored, a selected 128 MB replaces it;
        // with 128 MB stored, a selected 64 MB changes nothing.
        if (ReadUnaligned32 (PrmrrChoice) < Size) {
          WriteUnaligned32 (PrmrrChoice, Size);
          if (Locked && SgxOn) {
            ColdReset ();           // the locked EPC is too small for the request
          }
        }
      }
    }

    // With the bit still clear, a nonzero stored PRMRR size is enough to enable SGX.
    if ((GetBlock32 (Cpu, CPU_EARLY_OPTIONS) & CPU_EARLY_SGX) == 0) {
      SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 1, ReadUnaligned32 (PrmrrChoice) != 0);
    }
  } else if (Mode < SGX_MODE_SOFTWARE) {
    // Mode can only be 0 or 1 here, so it serves directly as the bit's value.
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 1, Mode);
  }

  //
  // The feature-control register is locked until the next cold reset: a
  // choice that differs from what it holds needs one.
  //
  BOOLEAN  Enable = (GetBlock32 (Cpu, CPU_EARLY_OPTIONS) & CPU_EARLY_SGX) != 0;
  if (!Enable && Locked && SgxOn) {
    ColdReset ();
  } else if (Enable && Locked && !SgxOn && !((Mode == SGX_MODE_SOFTWARE) && !RequestRead)) {
    ColdReset ();
  }

  if (((AsmReadMsr64 (MSR_MTRRCAP) & MTRRCAP_PRMRR) != 0) && Enable) {
    SetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE, ReadUnaligned32 (PrmrrChoice));
  }

  // A size that is a power of two is also its own bit in the supported mask, so one AND tells
  // whether the processor accepts it. Zero stays zero.
  if ((SupportedPrmrrSizes () & GetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE)) == 0) {
    SetBlock32 (Cpu, CPU_EARLY_PRMRR_SIZE, 0);
  }
}

// Reads "CpuSetup" once and feeds all three blocks from that copy. Without it, the function
// returns before changing any block; a block missing from the table is just skipped.
// ApplySgxChoice runs first and may change the copy.
EFI_STATUS
EFIAPI
UpdateCpuPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID  *Cpu    = FindBlock (Table, &gCpuEarlyBlockGuid);
  VOID  *Power  = FindBlock (Table, &gCpuPowerMgmtEarlyBlockGuid);
  VOID  *Oc     = FindBlock (Table, &gCpuOverclockingEarlyBlockGuid);

  UINT8  *CpuSetup = ReadSetupCopy (u"CpuSetup", &gCpuSetupVariableGuid);
  if (CpuSetup == nullptr) {
    return EFI_NOT_FOUND;
  }

  EFI_BOOT_MODE  BootMode = CurrentBootMode ();
  ApplySgxChoice (Table, CpuSetup, BootMode);

  //
  // Acknowledge the PMC's power-failure flags (both write 1 to clear).
  //
  UINTN   Pmc     = PCI_EXPRESS_LIB_ADDRESS (0, PMC_DEVICE, PMC_FUNCTION, 0);
  // One 16-bit read takes both bytes at the same moment: bits 0 to 7 come from 0xA4 and bits 8 to
  // 15 from 0xA5.
  UINT16  PmconB  = PciExpressRead16 (Pmc + PMC_PWR_FLR_BYTE);
  if ((PmconB & BIT1) != 0) {
    PciExpressWrite8 (Pmc + PMC_PWR_FLR_BYTE, (UINT8)PmconB | BIT1);
  }

  if ((PmconB & BIT14) != 0) {
    // Writes only the high byte, so the flag in 0xA4 is not touched again. Bit 6 is written as 1
    // to clear its flag and bit 1 as 0, while the other bits go back as read. A word of 0x4202 has
    // the high byte 0x42, and 0x40 is written.
    PciExpressWrite8 (Pmc + PMC_A5_BYTE, (UINT8)(((PmconB >> 8) & ~BIT1) | BIT6));
  }

  if (Cpu != nullptr) {
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 5, CpuSetup[CPU_SETUP_OPTION_5F8] == 1);
    // Flash guard is forced off for flash-update and recovery boots, whatever the setup choice.
    BOOLEAN  NoFlashGuard = (BootMode == BOOT_ON_FLASH_UPDATE) || (BootMode == BOOT_IN_RECOVERY_MODE);
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 3, NoFlashGuard ? 0 : CpuSetup[CPU_SETUP_FLASH_GUARD]);
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 0, CpuSetup[CPU_SETUP_OPTION_101C]);
    SetBlockBit32 (Cpu, CPU_EARLY_OPTIONS, 7, CpuSetup[CPU_SETUP_OPTION_5C2]);
  }

  if (Power != nullptr) {
    // Each row names a setup byte, the target field, the first bit and the width. The rows fill
    // bits 0 to 13 without overlap, so a new row needs bits beyond those.
    static CONST POLICY_BIT_MOVE  PowerMoves[] = {
      { CPU_SETUP_OPTION_4F0,   CPU_POWER_OPTIONS, 0,  1 },
      { CPU_SETUP_OPTION_4F7,   CPU_POWER_OPTIONS, 2,  2 },
      { CPU_SETUP_ACTIVE_CORES, CPU_POWER_OPTIONS, 4,  3 },
      { CPU_SETUP_OPTION_5F9,   CPU_POWER_OPTIONS, 7,  2 },
      { CPU_SETUP_OPTION_4F3,   CPU_POWER_OPTIONS, 9,  1 },
      { CPU_SETUP_OPTION_4F2,   CPU_POWER_OPTIONS, 10, 1 },
      { CPU_SETUP_OPTION_5B8,   CPU_POWER_OPTIONS, 11, 1 },
      { CPU_SETUP_OPTION_4EE,   CPU_POWER_OPTIONS, 1,  1 },
      { CPU_SETUP_OPTION_6BD,   CPU_POWER_OPTIONS, 12, 1 },
      { CPU_SETUP_OPTION_6BC,   CPU_POWER_OPTIONS, 13, 1 },
    };
    ApplyBitMoves (Power, CpuSetup, PowerMoves, ARRAY_SIZE (PowerMoves));
    SetBlock8 (Power, CPU_POWER_OPTION20, CpuSetup[CPU_SETUP_OPTION_4EC]);
  }

  if (Oc != nullptr) {
    SetBlockBit32 (Oc, CPU_OC_OPTIONS, 0, CpuSetup[CPU_SETUP_OVERCLOCKING]);
    SetBlockBit32 (Oc, CPU_OC_OPTIONS, 1, CpuSetup[CPU_SETUP_OPTION_5D6]);
    // With overclocking off, only bits 0 and 1 above are written; the voltages, ratios and other
    // options keep the block's values.
    if (CpuSetup[CPU_SETUP_OVERCLOCKING] != 0) {
      SetBlockBit32 (Oc, CPU_OC_OPTIONS, 2, CpuSetup[CPU_SETUP_OC_VOLTAGE_MODE]);
      // Override and adaptive voltage exclude each other, so the branch that fills one clears the
      // other and no old value remains beside it.
      if ((CpuSetup[CPU_SETUP_OC_VOLTAGE_MODE] & 1) != 0) {
        SetBlock16 (Oc, CPU_OC_VOLTAGE_OVERRIDE, ReadUnaligned16 ((UINT16 *)&CpuSetup[CPU_SETUP_OC_VOLTAGE_OVERRIDE]));
        SetBlock16 (Oc, CPU_OC_ADAPTIVE_VOLTAGE, 0);
      } else {
        SetBlock16 (Oc, CPU_OC_VOLTAGE_OVERRIDE, 0);
        SetBlock16 (Oc, CPU_OC_ADAPTIVE_VOLTAGE, ReadUnaligned16 ((UINT16 *)&CpuSetup[CPU_SETUP_OC_ADAPTIVE_VOLTAGE]));
      }

      UINT16  Offset = ReadUnaligned16 ((UINT16 *)&CpuSetup[CPU_SETUP_OC_VOLTAGE_OFFSET]);
      // Setup keeps the offset as a magnitude and a separate sign, while the block gets one
      // two's-complement value. An offset of 50 (0x0032) marked negative becomes 0xFFCE.
      if (CpuSetup[CPU_SETUP_OC_OFFSET_NEGATIVE] == 1) {
        Offset = (UINT16)(0U - Offset);
      }

      SetBlock16 (Oc, CPU_OC_VOLTAGE_OFFSET, Offset);
      SetBlock16 (Oc, CPU_OC_OPTION20, CpuSetup[CPU_SETUP_OC_OPTION_698]);
      // In CPU_OC_OPTIONS these rows use bits 3 to 14 and bit 20, clear of bits 0 to 2 set above.
      // The four ratio rows fill bits 0 to 23 of CPU_OC_OPTIONS2C.
      static CONST POLICY_BIT_MOVE  OcMoves[] = {
        { CPU_SETUP_OC_OPTION_6CA,    CPU_OC_OPTIONS,   3,  6 },
        { CPU_SETUP_OC_RATIOS + 0,    CPU_OC_OPTIONS2C, 0,  6 },
        { CPU_SETUP_OC_RATIOS + 1,    CPU_OC_OPTIONS2C, 6,  6 },
        { CPU_SETUP_OC_RATIOS + 2,    CPU_OC_OPTIONS2C, 12, 6 },
        { CPU_SETUP_OC_RATIOS + 3,    CPU_OC_OPTIONS2C, 18, 6 },
        { CPU_SETUP_OC_OPTION_6C8,    CPU_OC_OPTIONS,   20, 1 },
        { CPU_SETUP_OC_OPTION_6A1,    CPU_OC_OPTIONS,   9,  5 },
        { CPU_SETUP_OC_OPTION_6BA,    CPU_OC_OPTIONS,   14, 1 },
      };
      ApplyBitMoves (Oc, CpuSetup, OcMoves, ARRAY_SIZE (OcMoves));
      SetBlock8 (Oc, CPU_OC_OPTION28, CpuSetup[CPU_SETUP_OC_OPTION_6A2]);
      SetBlock8 (Oc, CPU_OC_OPTION29, CpuSetup[CPU_SETUP_OC_OPTION_6B0]);
    }
  }

  return EFI_SUCCESS;
}
