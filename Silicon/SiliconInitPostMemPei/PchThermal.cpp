/** @file
  The PCH thermal function (20:2) at the end of PEI: its trip points, the
  throttling settings, the DMI and SATA thermal reporting, and the lock
  of the PMC's throttling controls.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>

#define PCH_THERMAL_CONFIG(Register)  PCH_CONFIG (20, 2, Register)
#define THERMAL_FIXED_BASE            0xFE03C000U
#define THERMAL_TRIP                  0x20
#define THERMAL_DMI                   0x28
#define THERMAL_SATA                  0x2C
#define THERMAL_LOCK_OPTIONS          0x30
#define THERMAL_LOCK_A                0x34
#define THERMAL_LOCK_B                0x38
#define THERMAL_ALERT_TIME            0x3C
#define SATA_PORT_SETTINGS            0x28
#define MSR_TEMPERATURE_TARGET        0x1A2

BOOLEAN
EFIAPI
GetPchPwrmBase (
  OUT UINT32  *Base
  )
{
  *Base = 0;
  // A base of 0 counts as failure, just like an error. Because *Base is zeroed first, a caller may
  // ignore the result and test the base instead, as ConfigurePchThermal does.
  return !EFI_ERROR (ReadPwrmBase (Base)) && (*Base != 0);
}

/// The trip register's value from the policy's trip word.
STATIC
UINT32
ThermalTripValue (
  IN UINT32   Word,
  IN BOOLEAN  Lp,
  IN UINT32   Pwrm,
  IN UINT32   Base
  )
{
  // Bit 30 clear means the policy gives its own levels. Each gets an offset of 50 and the lowest
  // field is doubled as well: 110, 80 and 90 in bits 0-8, 9-17 and 18-26 become 320, 130 << 11 and
  // 140 << 21, together 0x11841140. Word bits 27-29 move to bits 29-31, so a top level above 205
  // would run into them.
  if ((Word & BIT30) == 0) {
    UINT32  Value = ((((Word >> 9) & 0x1FF) + 0x32) << 11) | ((((Word >> 18) & 0x1FF) + 0x32) << 21) |
                    ((Word & 0x1FF) * 2 + 100);
    return Value | (((Word >> 27) & 7) << 29);
  }

  // The levels follow the processor's temperature target: T, T + 5 and T + 10, with the same
  // offset of 50. T = 100 gives 0xB404D92C. The target's offset in bits 24-29 is subtracted only
  // when its low seven bits are 0. This path also writes the thermal and PMC registers, so Base
  // must already be decoded.
  if (Lp && ((Word & BIT31) != 0)) {
    UINT64  Target = AsmReadMsr64 (MSR_TEMPERATURE_TARGET);
    UINT32  T      = (UINT32)(Target >> 16) & 0xFF;
    if ((Target & 0x7F) == 0) {
      T -= (UINT32)(Target >> 24) & 0x3F;
    }

    MmioOr16 (Base + 0x50, 0x4000);
    if (Pwrm != 0) {
      MmioAndThenOr32 (Pwrm + 0xC4, 0xFDFFFFFFU, 0x05000000U);
    }

    return ((T + 0x37) << 11) | ((T + 0x3C) << 21) | (T * 2 + 100) | 0xA0000000U;
  }

  // Fixed levels for the remaining case. In the policy's own units 0x1485093C stands for 108, 111
  // and 114.
  return 0x1485093CU | 0xA0000000U;
}

/// The SATA thermal-reporting value of a packed policy word.
UINT32
EFIAPI
PackSataThermalWord (
  IN UINT32  V
  )
{
  // Spreads the word over two 16-bit halves of the same layout. The low half is built from bits
  // 0-7 and 16-18, the high half from bits 8-15 and 19-21; bit 22 and above are shifted out. For
  // example, 0x3939 becomes 0x00390039, the value the per-port path of ConfigureSataThermal gives
  // two present ports with setting bit 5 clear.
  UINT32  High = (((((V & 0xFFE0C000U) << 2) | (V & 0x3F00)) << 1 | (V & 0x180000)) << 5 | (V & 0xC0)) << 2;
  return High | ((((V >> 3) & 0x6000) | (V & 0x40000)) >> 3) | (V & 0x3F);
}

/// SATA thermal reporting: one indexed register for each pair of ports.
STATIC
VOID
ConfigureSataThermal (
  IN CONST UINT8  *Thermal,
  IN CONST UINT8  *Sata,
  IN BOOLEAN      H
  )
{
  UINT32  Word  = BlockRead32 (Thermal, THERMAL_SATA);
  UINT32  Ports = CountPchSataPorts ();
  UINT16  Present = H ? PciExpressRead16 (PCH_CONFIG (23, 0, 0x96)) : PciExpressRead16 (PCH_CONFIG (23, 0, 0x92));
  UINT32  First   = H ? 0 : 8;

  // Rounding up covers an odd port count: three ports need two pairs, and the missing fourth is
  // skipped by the Port >= Ports test.
  for (UINT32 Pair = 0; Pair < (Ports + 1) / 2; Pair++) {
    UINT32  Value = 0;
    if ((Word & BIT22) == 0) {
      Value = PackSataThermalWord (Word);
    } else {
      // Bit 22 of the word selects a value per port from the SATA block. An absent port leaves its
      // half at 0, and a missing block counts as setting 0, hence 0x39.
      for (UINT32 Half = 0; Half < 2; Half++) {
        UINT32  Port = 2 * Pair + Half;
        if ((Port >= Ports) || ((Present & (1U << (First + Port))) == 0)) {
          continue;
        }

        UINT32  Setting = (Sata != NULL) ? Sata[SATA_PORT_SETTINGS + 4 * Port] : 0;
        UINT32  Field   = ((Setting & BIT5) != 0) ? 0xF39 : 0x39;
        Value |= Field << (16 * Half);
      }
    }

    // 0xA0 selects the register that 0xA4 then writes, so the two accesses must stay together and
    // in this order.
    PciExpressWrite8 (PCH_CONFIG (23, 0, 0xA0), (UINT8)(H ? 0x0C + 0x10 * Pair : 0xA0 + 4 * Pair));
    PciExpressWrite32 (PCH_CONFIG (23, 0, 0xA4), Value);
  }
}

VOID
EFIAPI
ConfigurePchThermal (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  CONST UINT8  *Thermal = FindPchBlock (Post, &gPchThermalBlockGuid);
  if ((Thermal == NULL) || (PciExpressRead16 (PCH_THERMAL_CONFIG (0)) == 0xFFFF)) {
    return;
  }

  UINT32   Options = BlockRead32 (Thermal, PCH_POLICY_OPTIONS);
  UINT32   Mode    = Options & 3;
  BOOLEAN  Lp      = (QueryPchSeries () == PCH_SERIES_LP);
  // Mode 2 leaves the function at the fixed address for good; the other modes borrow TempMmio and
  // give it back at the end, so TempMmio may be 0 only in mode 2.
  UINT32   Base    = (Mode == 2) ? THERMAL_FIXED_BASE : TempMmio;
  if (Base == 0) {
    return;
  }

  UINT32  Pwrm = 0;
  GetPchPwrmBase (&Pwrm);

  UINT8   Command  = PciExpressRead8 (PCH_THERMAL_CONFIG (0x04));
  UINT32  Bar0     = PciExpressRead32 (PCH_THERMAL_CONFIG (0x10));
  UINT32  Bar0High = PciExpressRead32 (PCH_THERMAL_CONFIG (0x14));
  PciExpressWrite32 (PCH_THERMAL_CONFIG (0x14), 0);
  PciExpressWrite8 (PCH_THERMAL_CONFIG (0x04), (UINT8)((Command & 0xFD) | 2));
  PciExpressWrite32 (PCH_THERMAL_CONFIG (0x10), Base);

  if (Mode == 0) {
    MmioOr8 (Base + 0xF0, 1);
    ModifyPchSidebandReg32 (0xBB, 0x11C, 0xFFFFFFFF, 0x100);
  } else {
    MmioWrite16 (Base + 0x10, 0x14A);
    MmioWrite8 (Base + 0x06, 0xFF);
    MmioWrite8 (Base + 0x80, 0xFF);
    MmioWrite8 (Base + 0x0A, 1);
    UINT16  AlertTime = (UINT16)(Thermal[THERMAL_ALERT_TIME] | (Thermal[THERMAL_ALERT_TIME + 1] << 8));
    // The alert time is programmed only when the pad is in its native function and the time fits
    // in nine bits.
    if (PmcAlertPadIsNative () && (AlertTime < 0x200)) {
      MmioWrite16 (Base + 0x60, (UINT16)(AlertTime | 0x8000));
    }

    // ThermalTripValue may itself write Base + 0x50 and the PMC's 0xC4, so it has to run before
    // bit 31 is set there and before the locks.
    MmioWrite32 (Base + 0x40, ThermalTripValue (BlockRead32 (Thermal, THERMAL_TRIP), Lp, Pwrm, Base));
    if (Lp && (Pwrm != 0)) {
      MmioOr32 (Pwrm + 0xC4, 0x80000000U);
    }

    MmioWrite16 (Base + 0x1C, 0x4AC8);
    MmioOr8 (Base + 0xC0, 1);
    MmioAndThenOr32 (Base + 0xC4, 0xFFFFE7FFU, 0x7C0);
    if (!Lp) {
      MmioWrite32 (Base + 0xC8, (MmioRead32 (Base + 0xC8) & 0xFFFF) | 0x100000);
    }

    if (Lp) {
      MmioAndThenOr32 (Base + 0xD0, 0xFCBFFFFFU, 0xA00000);
    } else {
      MmioAndThenOr32 (Base + 0xD0, 0xFD1FFFFFU, 0x1000000);
    }

    MmioAndThenOr32 (Base + 0xE4, 0xF9FFF8F1U, 0x19000810U);
    MmioAndThenOr32 (Base + 0xE8, 0xFFFF80FFU, 0x8000);
    if (MmioRead16 (Base + 0xCC) == 0) {
      MmioWrite32 (Base + 0xE0, 0x800002BEU);
    }

    MmioOr16 (Base + 0xA4, 7);
    MmioOr8 (Base + 0x08, 1);

    if (!Lp) {
      UINT32  Dmi = BlockRead32 (Thermal, THERMAL_DMI);
      // Policy bits 8-15 land in bits 4-11, and bit 0 stays in place. With bit 1 set the fixed
      // choice is used, which equals a policy value of 0x9001.
      if ((Dmi & BIT1) == 0) {
        ModifyPchSidebandReg32 (0xEF, 0x2238, 0xFFFFF00EU, ((Dmi >> 4) & 0xFF0) | (Dmi & 1));
      } else {
        ModifyPchSidebandReg32 (0xEF, 0x2238, 0xFFFFF90FU, 0x901);
      }
    }

    ConfigureSataThermal (Thermal, FindPchBlock (Post, &gPchSataBlockGuid), !Lp);

    MmioOr8 (Base + 0x04, 0x81);
    if ((Options & BIT2) != 0) {
      MmioOr8 (Base + 0x0C, 0x80);
    }

    // The locks.
    MmioOr8 (Base + 0x62, 1);
    // The lock bits share registers with settings made earlier (0x50, 0x08 and 0x1C), so new
    // settings belong above this group.
    MmioOr16 (Base + 0x50, 0x8000);
    MmioOr8 (Base + 0x08, 0x80);
    MmioOr16 (Base + 0x1C, 0x8000);
  }

  if (Mode == 2) {
    ModifyPchSidebandReg32 (0xBB, 0x138, 0xFFFFFFFF, 1);
  } else {
    PciExpressWrite32 (PCH_THERMAL_CONFIG (0x10), Bar0);
    PciExpressWrite32 (PCH_THERMAL_CONFIG (0x14), Bar0High);
    PciExpressWrite8 (PCH_THERMAL_CONFIG (0x04), Command);
  }
}

VOID
EFIAPI
LockPchThermal (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST UINT8  *Thermal = FindPchBlock (Post, &gPchThermalBlockGuid);
  UINT32       Pwrm     = 0;
  if ((Thermal == NULL) || ((BlockRead32 (Thermal, THERMAL_LOCK_OPTIONS) & BIT0) == 0) || !GetPchPwrmBase (&Pwrm)) {
    return;
  }

  UINT32  A = BlockRead32 (Thermal, THERMAL_LOCK_A);
  UINT32  B = BlockRead32 (Thermal, THERMAL_LOCK_B);
  // A and B use the same three bits, each spread over three PMC registers with B one position
  // above A. A = 5 sets bit 10 of 0xC8 and bit 14 of 0xD4, clears bit 14 of 0xF4, and then selects
  // pad setting 1.
  MmioAndThenOr32 (Pwrm + 0xC8, ~(UINT32)(BIT10 | BIT11), (((A >> 2) & 1) << 10) | (((B >> 2) & 1) << 11));
  MmioAndThenOr32 (Pwrm + 0xF4, ~(UINT32)(BIT14 | BIT15), (((A >> 1) & 1) << 14) | (((B >> 1) & 1) << 15));
  MmioAndThenOr32 (Pwrm + 0xD4, ~(UINT32)(BIT14 | BIT15), ((A & 1) << 14) | ((B & 1) << 15));
  if ((A & BIT0) != 0) {
    SetThrottleAlertPad (((A & BIT2) != 0) ? 1 : 0);
  }

  if ((B & BIT0) != 0) {
    // The numbers run the other way round from A's: bit 2 set gives 2 and clear gives 3.
    SetThrottleAlertPad (((B & BIT2) != 0) ? 2 : 3);
  }
}
