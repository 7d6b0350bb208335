/** @file
  The PCH power-management step: the PMC's configuration registers and
  its PWRM block from fixed values and PCH_PM_BLOCK, then the fabric and
  eSPI bits; and the HSIO lane-owner query it uses.
**/
#include "PchPostMem.h"

#include <Guid/PchPolicyBlocks.h>
#include <Library/IoLib.h>

#define PM_OPTIONS1  0x1C
#define PM_CODES     0x20
#define PM_OPTIONS2  0x24
#define PM_CODE_BYTE 0x28

#define HSIO_OWNER_USB3  1

/// Last lane of the lane map on each part.
#define HSIO_LAST_LANE_LP       15
#define HSIO_LAST_LANE_H_GEN1   29
#define HSIO_LAST_LANE_H        33
// Lanes 30 to 33 exist on the later H parts, but GetHsioLaneInfo reports owner 0 for them whatever
// the register read returned.
#define HSIO_LAST_OWNED_LANE    29

EFI_STATUS
EFIAPI
GetHsioLaneInfo (
  IN UINT32  Lane,
  OUT UINT8  *Owner,
  OUT UINT8  *PhyPort
  )
{
  BOOLEAN  Lp = (QueryPchSeries () == PCH_SERIES_LP);
  UINT32   Last = Lp ? HSIO_LAST_LANE_LP
                     : ((QueryPchGeneration () == PCH_GENERATION_1) ? HSIO_LAST_LANE_H_GEN1 : HSIO_LAST_LANE_H);
  if ((Lane > Last) || (Owner == NULL) || (PhyPort == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Eight lanes share a register, four bits each: lane 13 is in 0x254, and its shift of (13 % 8) *
  // 4 = 20 selects bits 20-23.
  UINT16  Register = (Lane < 8) ? 0x250 : (Lane < 16) ? 0x254 : (Lane < 24) ? 0x258 : 0x25C;
  UINT32  Value    = 0;
  ReadPchSidebandReg (0xCF, Register, 4, &Value);

  *Owner = (Lane <= HSIO_LAST_OWNED_LANE) ? (UINT8)((Value >> ((Lane % 8) * 4)) & 0xF) : 0;
  if (Lane <= 5) {
    *PhyPort = 0xEA;
  } else if (Lp) {
    *PhyPort = (Lane <= 9) ? 0xE9 : 0xA9;
  } else {
    *PhyPort = (Lane <= 13) ? 0xE9 : (Lane <= 21) ? 0xA9 : (Lane <= 29) ? 0xA8 : 0xB0;
  }

  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
IsEspiEnabled (
  VOID
  )
{
  UINT32  Value = 0;
  PcrRead32 (0xEE, 0xC00C, &Value);
  return (Value & BIT0) != 0;
}

STATIC
VOID
MmioAndOr32 (
  IN UINT32  Address,
  IN UINT32  AndMask,
  IN UINT32  OrValue
  )
{
  // OrValue is not limited by AndMask: its bits are added to whatever AndMask kept, so a field is
  // replaced only when AndMask clears it first.
  MmioWrite32 (Address, (MmioRead32 (Address) & AndMask) | OrValue);
}

STATIC
UINT32
Bit (
  IN UINT32  Word,
  IN UINT32  Index
  )
{
  return (Word >> Index) & 1;
}

/// The options of PCH_PM_BLOCK in the PWRM block and PMC registers 0xA0 and 0xA4.
STATIC
VOID
ApplyPchPmBlockOptions (
  IN UINT32  Pwrm,
  IN UINT32  O1,
  IN UINT32  C,
  IN UINT32  O2,
  IN UINT8   B
  )
{
  MmioOr32 (Pwrm + 0x10, (Bit (O2, 12) ? 1U : 0) | (Bit (O2, 13) ? 0x20U : 0));
  MmioAndOr32 (Pwrm + 0x34, ~(UINT32)(BIT0 | BIT1 | BIT2), Bit (O1, 5) | (Bit (O2, 7) << 1) | (Bit (O1, 2) << 2));

  UINT32  A = PciExpressRead32 (PCH_PMC_CONFIG (0xA0)) & 0xFFFAFFFFU;
  UINT32  G = PciExpressRead32 (PCH_PMC_CONFIG (0xA4)) & 0xFFFF1DFDU;
  if (Bit (O1, 0)) {
    G |= 0x8000;
  }

  if (Bit (O1, 1)) {
    A  = (A & 0x9FFFFFFFU) | 0x18000000U;
    G |= 0x2000;
  } else {
    A  = (A & 0xE7FFFFFFU) | 0x60000000U;
    G &= ~0x2000U;
  }

  // Must follow the branch above, which sets bits 29 and 30 when O1 bit 1 is clear: with O2 bit 2
  // clear as well, only bit 29 of that pair survives.
  A = Bit (O2, 2) ? (A | BIT30) : (A & ~(UINT32)BIT30);

  G &= 0xFFFFF3CFU;
  switch ((C >> 4) & 0xF) {
    case 0:  break;
    case 1:  G |= 0x400; break;
    case 3:  G |= 0xC00; break;
    default: G |= 0x800; break;
  }

  // Code 0 clears bit 3. Other codes set it and choose bits 4-5, which count down as the code goes
  // up: 1 gives 3, 2 gives 2, 3 gives 1 and anything higher gives 0.
  switch ((C >> 8) & 0xF) {
    case 0:  G &= ~0x8U; break;
    case 1:  G |= 0x38; break;
    case 2:  G |= 0x28; break;
    case 3:  G |= 0x18; break;
    default: G |= 0x08; break;
  }

  G = Bit (O2, 1) ? (G & ~0x1000U) : (G | 0x1000);
  PciExpressWrite32 (PCH_PMC_CONFIG (0xA0), A);
  PciExpressWrite32 (PCH_PMC_CONFIG (0xA4), G);

  UINT32  R18 = MmioRead32 (Pwrm + 0x18) & 0xFFF0FCFFU;
  switch ((C >> 12) & 0xF) {
    case 0:  break;
    case 1:  R18 |= 0x40000; break;
    case 2:  R18 |= 0x80000; break;
    default: R18 |= 0xC0000; break;
  }

  switch ((C >> 16) & 0xF) {
    case 0:  break;
    case 1:  R18 |= 0x10000; break;
    case 2:  R18 |= 0x20000; break;
    default: R18 |= 0x30000; break;
  }

  switch (B) {
    case 1:  R18 |= 0x300; break;
    case 2:  R18 |= 0x200; break;
    case 3:  R18 |= 0x100; break;
    default: break;
  }

  MmioWrite32 (Pwrm + 0x18, R18);

  // O1 bit 4 counts only together with bit 3. ConfigurePchPowerManagement writes this register
  // whole earlier on, so these bits must be added after that.
  if (Bit (O1, 3)) {
    MmioOr32 (Pwrm + 0xE0, 0x20000U | (Bit (O1, 4) ? 0x10000U : 0));
  }
}

STATIC
VOID
SetPwrm18Bits2And24 (
  IN UINT32  Pwrm,
  IN UINT32  O2
  )
{
  if (Bit (O2, 6)) {
    return;
  }

  if (QueryPchGeneration () == PCH_GENERATION_1) {
    UINT32  Stepping = QueryPchStepping ();
    if ((QueryPchSeries () == PCH_SERIES_LP) ? (Stepping < 0x25) : (Stepping < 2)) {
      return;
    }
  }

  MmioOr32 (Pwrm + 0x18, BIT2);
  MmioOr32 (Pwrm + 0x18, BIT24);
}

STATIC
VOID
ProgramPwrm28To30 (
  IN UINT32  Pwrm,
  IN UINT32  C
  )
{
  static CONST UINT32  mRows[7][3] = {
    { 0, 0, 0 }, { 0, 0, 0x8000 }, { 0, 0, 0xC000 }, { 0, 2, 0x8000 },
    { 0, 3, 0xC000 }, { 2, 2, 0x8000 }, { 3, 3, 0xC000 },
  };
  UINT32  Code = C & 0xF;
  // Codes 7 to 15 have no row and fall back to row 0, which writes zero to the three registers;
  // code 3 writes 0, 2 and 0x8000.
  CONST UINT32  *Row = mRows[(Code < 7) ? Code : 0];
  MmioWrite32 (Pwrm + 0x28, Row[0]);
  MmioWrite32 (Pwrm + 0x2C, Row[1]);
  MmioWrite32 (Pwrm + 0x30, Row[2]);
}

EFI_STATUS
EFIAPI
ConfigurePchPowerManagement (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST UINT8  *Pm   = FindPchBlock (Post, &gPchPmBlockGuid);
  UINT32       Pwrm  = 0;
  if (Pm == NULL) {
    return EFI_NOT_FOUND;
  }

  // A zero base would turn the register offsets below into accesses to the lowest memory
  // addresses, so it is refused before anything is written.
  if (EFI_ERROR (ReadPwrmBase (&Pwrm)) || (Pwrm == 0)) {
    return EFI_NOT_READY;
  }

  UINT32   O1     = BlockRead32 (Pm, PM_OPTIONS1);
  UINT32   C      = BlockRead32 (Pm, PM_CODES);
  UINT32   O2     = BlockRead32 (Pm, PM_OPTIONS2);
  UINT8    B      = Pm[PM_CODE_BYTE];
  BOOLEAN  H      = (QueryPchSeries () == PCH_SERIES_H);
  BOOLEAN  Lp     = (QueryPchSeries () == PCH_SERIES_LP);

  PciExpressAndThenOr32 (PCH_PMC_CONFIG (0xA0), 0xFFFAFFFFU, 0x30E0);
  PciExpressOr32 (PCH_PMC_CONFIG (0xA8), 0x4600);

  MmioOr32 (Pwrm + 0x14, 0x01052FFFU);
  // O2 bits 3-5 land in bits 29-31 and O2 bit 10 in bit 28, the nibble the mask clears. O2 = 0x418
  // gives 0x60000000 | 0x10000000, so 0x70C00000 is ORed in.
  MmioAndOr32 (Pwrm + 0x3C, 0x0FFFFFFFU, 0x00C00000U | (((O2 >> 3) & 7) << 29) | (Bit (O2, 10) << 28));

  static CONST struct {
    UINT16  Offset;
    UINT32  Value;
  } mFixed[] = {
    { 0x48, 0x1E2DD701 }, { 0x4C, 1 }, { 0x50, 0x1E2DD701 }, { 0x54, 1 }, { 0x58, 0x1C000 },
    { 0x68, 0x04043400 }, { 0x80, 0xBF8FF701 }, { 0x84, 0x0201C7E1 }, { 0x88, 0x3F8FF701 },
    { 0x8C, 0x0201C7E1 }, { 0x98, 0x1C000 }, { 0xA8, 0x181300 }, { 0xAC, 0x02006001 },
    { 0xB0, 0x181300 }, { 0xB4, 0x02006001 }, { 0xC0, 0x60A00 }, { 0xD0, 0x200840 },
    { 0xD4, 0x7000F4E6 }, { 0xE4, 0x16BF0003 }, { 0xF4, 0x7000F4C0 },
  };
  for (UINTN Index = 0; Index < ARRAY_SIZE (mFixed); Index++) {
    MmioWrite32 (Pwrm + mFixed[Index].Offset, mFixed[Index].Value);
  }

  MmioWrite32 (Pwrm + 0xE0, 0x01040001U | (IsEspiEnabled () ? 8U : 0));

  if (Lp) {
    MmioOr32 (Pwrm + 0x200, 0xFFFF0000U);
  }

  UINT32  Lanes = Lp ? 6 : 10;
  // Only the bits of lanes owned by USB3 are cleared; other bits in 0x200 keep their state. Owner
  // is examined only after a successful query, since a failed one leaves it unset.
  for (UINT32 Lane = 0; Lane < Lanes; Lane++) {
    UINT8  Owner;
    UINT8  PhyPort;
    if (!EFI_ERROR (GetHsioLaneInfo (Lane, &Owner, &PhyPort)) && (Owner == HSIO_OWNER_USB3)) {
      MmioAnd32 (Pwrm + 0x200, ~(1U << Lane));
    }
  }

  MmioAnd32 (Pwrm + 0x204, 0xC0FFFFFFU);

  // In these four writes the low bits the mask keeps are the ones the OR value sets, so the low
  // nine bits end up exactly as given, 0x18 in the first, and bit 30 is set.
  MmioAndOr32 (Pwrm + 0xE8, 0xFFFFFE18U, 0x40000018U);
  MmioAndOr32 (Pwrm + 0x324, 0xFFFFFE06U, 0x40000006U);
  MmioAndOr32 (Pwrm + 0x340, 0xFFFFFE08U, 0x40000008U);
  MmioAndOr32 (Pwrm + 0x3A8, 0xFFFFFE29U, 0x40000029U);

  MmioWrite32 (Pwrm + 0x314, 0x1E0A4616U);

  UINT32  V = H ? 0x2BC04003U : 0x2B800003U;
  // O2 bit 15 has an effect only on LP parts with bit 11 also set. The mask of the write below
  // clears both 0x8000 and 0x2000, so options that are off remove the bits.
  if (Bit (O2, 11)) {
    V |= 0x8000;
    if (Lp && Bit (O2, 15)) {
      V |= 0x2000;
    }
  }

  MmioAndOr32 (Pwrm + 0x31C, 0xFFBF5E00U, V);
  MmioWrite32 (Pwrm + 0x320, 0x5DB01);
  MmioOr32 (Pwrm + 0x34C, H ? 0xC0200000U : 0xC0080000U);

  MmioOr32 (Pwrm + 0x100, 8);
  MmioAndOr32 (Pwrm + 0x3E8, 0xFFAFFFF9U, 0x200001U);
  if (QueryPchGeneration () == PCH_GENERATION_1) {
    MmioOr32 (Pwrm + 0x3EC, 0x02020000U);
  }

  MmioAndOr32 (Pwrm + 0x600, 0xFFFFF8BFU, 0xE0000080U);
  MmioAndOr32 (Pwrm + 0x604, 0xFFFFF8BFU, 0x80);
  MmioAndOr32 (Pwrm + 0x3D0, 0xFFCAF3FFU, 0x800A0000U);
  MmioAndOr32 (Pwrm + 0x3E0, 0xFFFFFE69U, 0x60000069U);

  // The option steps read back registers the fixed values have just set, among them 0xE0 and PMC
  // 0xA0, and change only their own fields, so they must stay after them.
  ApplyPchPmBlockOptions (Pwrm, O1, C, O2, B);
  SetPwrm18Bits2And24 (Pwrm, O2);
  ProgramPwrm28To30 (Pwrm, C);
  SetFabricGlobalBits ();

  ModifyPchSidebandReg32 (0xEE, 0xC004, 0xFFFFFFFF, 0x2000073F);
  ModifyPchSidebandReg32 (0xEE, 0xC008, 0xFFFFFFF8, 0);
  ModifyPchSidebandReg32 (0xC7, 0x341C, 0xFFFFF8FF, 0x200F);

  PciExpressAndThenOr16 (PCH_LPC_CONFIG (0xE0), (UINT16)~BIT0, (UINT16)Bit (O2, 0));
  return EFI_SUCCESS;
}
