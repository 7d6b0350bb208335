/** @file
  The SATA controller (23:0): whether it stays on, its full disable when
  not, and otherwise its configuration and indexed registers, the AHCI
  registers through a temporary ABAR and the HSIO lanes that carry SATA.
  H and LP parts use different register sets.
**/
#include "PchPostMem.h"

#include <Library/IoLib.h>
#include <Library/TimerLib.h>

#define SATA_CONFIG(Register)  PCH_CONFIG (PCH_SATA_DEVICE, 0, Register)
// Config offsets 0xA0 and 0xA4 form an index/data window. The SIR indexes used below are a
// separate number space, so SirAndThenOr (0xA0, ...) or SirAndThenOr (0x9C, ...) does not touch
// config register 0xA0 or 0x9C.
#define SATA_SIR_INDEX         0xA0
#define SATA_SIR_DATA          0xA4
#define SATA_ABAR              0x24

// PCH_SATA_BLOCK fields.
#define SATA_OPTIONS           0x1C
#define SATA_MODE              0x20
#define SATA_SPEED             0x24
// One 32-bit policy word per port, eight slots: 0x28 + 4 * 8 = 0x48, which is where SATA_FEATURES
// starts.
#define SATA_PORT_WORDS        0x28
#define SATA_FEATURES          0x48
// Three entries of 12 bytes each; only bit 0 of an entry's first byte is looked at here.
#define SATA_REMAP_ENTRIES     0x4C

#define SATA_MODE_AHCI_ONLY    1
#define SATA_MODE_RAID         2
#define HSIO_OWNER_SATA        2
#define SATA_PORT_SLOTS        8

namespace {

// Leaves the index register pointing at Index, which SirAndThenOr relies on for its write-back.
UINT32
SirRead (
  IN UINT8  Index
  )
{
  PciExpressWrite8 (SATA_CONFIG (SATA_SIR_INDEX), Index);
  return PciExpressRead32 (SATA_CONFIG (SATA_SIR_DATA));
}

VOID
SirAndThenOr (
  IN UINT8   Index,
  IN UINT32  AndMask,
  IN UINT32  OrValue
  )
{
  // SirRead has already selected Index, so the data write below lands on the same register.
  // Nothing may change the index between the two.
  UINT32  Value = SirRead (Index);
  PciExpressWrite32 (SATA_CONFIG (SATA_SIR_DATA), (Value & AndMask) | OrValue);
}

VOID
SirWrite (
  IN UINT8   Index,
  IN UINT32  Value
  )
{
  PciExpressWrite8 (SATA_CONFIG (SATA_SIR_INDEX), Index);
  PciExpressWrite32 (SATA_CONFIG (SATA_SIR_DATA), Value);
}

UINT32
PortWord (
  IN CONST UINT8  *Block,
  IN UINT32       Port
  )
{
  // The bound keeps a port number of 8 or more from reading the feature word as a port word; such
  // a port gets 0, meaning every option is off.
  return (Port < SATA_PORT_SLOTS) ? BlockRead32 (Block, SATA_PORT_WORDS + 4 * Port) : 0;
}

/// LPC device ids whose SATA needs the extra clock-gating bit.
BOOLEAN
NeedsSataGatingBit (
  VOID
  )
{
  // Inclusive first/last pairs; a single id is written as an equal pair. For example 0xA152
  // matches 0xA151-0xA154, while 0xA150 falls in a gap and yields FALSE.
  static CONST UINT16  mRanges[][2] = {
    { 0xA141, 0xA148 }, { 0xA14D, 0xA14E }, { 0xA151, 0xA154 }, { 0xA156, 0xA156 }, { 0xA2C0, 0xA2C1 },
    { 0xA2C3, 0xA2C9 }, { 0x9D41, 0x9D43 }, { 0x9D46, 0x9D46 }, { 0x9D48, 0x9D48 }, { 0x9D4B, 0x9D4B },
    { 0x9D4E, 0x9D4E }, { 0x9D50, 0x9D53 }, { 0x9D56, 0x9D56 }, { 0x9D58, 0x9D58 },
  };
  UINT16  Id = PciExpressRead16 (PCH_LPC_CONFIG (0x02));
  for (UINTN Index = 0; Index < ARRAY_SIZE (mRanges); Index++) {
    if ((Id >= mRanges[Index][0]) && (Id <= mRanges[Index][1])) {
      return TRUE;
    }
  }

  return FALSE;
}

BOOLEAN
RaidClassApplies (
  IN CONST UINT8  *Block
  )
{
  return (BlockRead32 (Block, SATA_MODE) == SATA_MODE_RAID) && (QueryPchSataClass () != 0);
}

// Replaces bits 7:6 of the class byte from feature bits 15:14. With *Value 0x20, a field of 1
// gives 0xA0 and 2 gives 0x60; 0 and 3 leave the byte alone, as does a block for which
// RaidClassApplies is FALSE.
VOID
ApplySataRaidClass (
  IN CONST UINT8  *Block,
  IN OUT UINT8    *Value
  )
{
  if (!RaidClassApplies (Block)) {
    return;
  }

  switch ((BlockRead32 (Block, SATA_FEATURES) >> 14) & 3) {
    case 1:  *Value = (UINT8)((*Value & 0x3F) | 0x80); break;
    case 2:  *Value = (UINT8)((*Value & 0x3F) | 0x40); break;
    default: break;
  }
}

/// Writes 0xF0000 to ABAR + 0xA4 through the temporary base T, leaving the
/// command byte and ABAR as they were.
VOID
WriteSataAbarA4 (
  IN UINT32  TempMmio
  )
{
  if (TempMmio == 0) {
    return;
  }

  UINT8   Command = PciExpressRead8 (SATA_CONFIG (0x04));
  UINT32  Abar    = PciExpressRead32 (SATA_CONFIG (SATA_ABAR));
  BOOLEAN Moved   = (Abar != TempMmio);
  if (Moved) {
    // Decoding is switched off before ABAR changes, so the controller never responds at a
    // half-updated or unintended address. The same is done when the old ABAR goes back.
    PciExpressWrite8 (SATA_CONFIG (0x04), 0);
    PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), TempMmio);
  }

  // Bit 1 is memory space enable; without it the MMIO write below would not reach the controller.
  PciExpressWrite8 (SATA_CONFIG (0x04), 2);
  MmioWrite32 (TempMmio + 0xA4, 0xF0000);
  if (Moved) {
    PciExpressWrite8 (SATA_CONFIG (0x04), 0);
    PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), Abar);
  }

  // Restored last, since the steps above overwrite the whole command byte.
  PciExpressWrite8 (SATA_CONFIG (0x04), Command);
}

BOOLEAN
AnySataLaneOwned (
  VOID
  )
{
  UINT32  Ports = CountPchSataPorts ();
  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT32  Lane;
    UINT8   Owner;
    UINT8   PhyPort;
    // The order of the tests matters: Lane is used only after GetSataPortLane succeeds, and Owner
    // only after GetHsioLaneInfo does. A port whose lookup fails counts as not owned.
    if (!EFI_ERROR (GetSataPortLane (Port, &Lane)) && !EFI_ERROR (GetHsioLaneInfo (Lane, &Owner, &PhyPort)) &&
        (Owner == HSIO_OWNER_SATA))
    {
      return TRUE;
    }
  }

  return FALSE;
}

// Works in a fixed order: clear the port enables and the AHCI ports-implemented bits while memory
// decoding is on, turn decoding off, set the power-down bits in config and SIR space, then hide
// the function. With TempMmio 0 the AHCI writes are skipped and the rest still runs.
VOID
DisableSata (
  IN BOOLEAN  H,
  IN UINT32   TempMmio
  )
{
  PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), TempMmio);
  PciExpressOr16 (SATA_CONFIG (0x04), 2);
  if (H) {
    PciExpressAnd16 (SATA_CONFIG (0x94), 0xFF00);
    if (TempMmio != 0) {
      MmioAnd32 (TempMmio + 0x0C, 0xFFFFFF00U);
    }
  } else {
    PciExpressAnd16 (SATA_CONFIG (0x92), 0xFFF8);
    if (TempMmio != 0) {
      MmioAnd32 (TempMmio + 0x0C, 0xFFFFFFFCU);
    }
  }

  // Drops both I/O and memory decoding now that the AHCI register has been updated.
  PciExpressAnd16 (SATA_CONFIG (0x04), 0xFFFC);

  if (H) {
    PciExpressOr32 (SATA_CONFIG (0x90), 0xFF);
    SirAndThenOr (0x9C, 0xFFFFFFFF, 0x20800000);
    SirAndThenOr (0x8C, 0xFFFFFFFF, 0xFF00FF);
    SirAndThenOr (0xA0, 0xFFFFFFFF, 0x8000);
    SirAndThenOr (0x84, 0xFFFFFFFF, 0xFF0000);
    SirAndThenOr (0xA4, 0xF8FFFFFF, 0x4020);
    SirAndThenOr (0xA8, 0xFFFFFFFF, 0x30000);
  } else {
    PciExpressOr32 (SATA_CONFIG (0x94), 0x07000000);
    PciExpressOr32 (SATA_CONFIG (0x98), 0x20800000);
    SirAndThenOr (0x70, 0xFFFFFFFF, 0x07008700);
    SirAndThenOr (0x54, 0xFFFFFFFF, 0x47200000);
    SirAndThenOr (0x58, 0xF8FFFFFF, 0);
    SirAndThenOr (0x5C, 0xFFFFFFFF, 0x30000);
  }

  for (UINT8 Index = 0; Index < 3; Index++) {
    // 0xFC0 selects which instance the access to 0x354 reaches, so it has to be written before
    // each update.
    PciExpressWrite8 (SATA_CONFIG (0xFC0), Index);
    PciExpressOr32 (SATA_CONFIG (0x354), 0x1B0000);
  }

  PciExpressOr32 (SATA_CONFIG (0x9C), 0x400);
  FabricHideSata ();
  PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), 0);

  UINT32  Pwrm = 0;
  // A zero base is rejected as well as an error, otherwise the update would go to physical address
  // 0x628.
  if (!EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0)) {
    MmioOr32 (Pwrm + 0x628, 0x400000);
  }
}

/// Keeps SATA on (EFI_SUCCESS) or disables it (EFI_ABORTED).
EFI_STATUS
EnableSata (
  IN BOOLEAN      H,
  IN CONST UINT8  *Block,
  IN BOOLEAN      Remap,
  IN UINT32       TempMmio
  )
{
  UINT32  Options = BlockRead32 (Block, SATA_OPTIONS);
  // Option bit 0 clear always disables. A missing SATA lane disables only in mode 1; in another
  // mode, such as RAID, the controller stays on without any owned lane.
  if (((Options & BIT0) == 0) || (!AnySataLaneOwned () && (BlockRead32 (Block, SATA_MODE) == SATA_MODE_AHCI_ONLY))) {
    DisableSata (H, TempMmio);
    return EFI_ABORTED;
  }

  if (H) {
    SirAndThenOr (0x98, 0xFFFFFF83, 0x183);
    SirAndThenOr (0xA4, 0xFFFFFFFF, 0x40);
    // The next update of this register neither clears nor sets bit 22, so the bit set here
    // survives it.
    if (NeedsSataGatingBit ()) {
      SirAndThenOr (0x9C, 0xFFFFFFFF, 0x400000);
    }

    SirAndThenOr (0x9C, 0xFFFFE237, 0x209C0224);
  } else {
    PciExpressAndThenOr32 (SATA_CONFIG (0x94), 0xFFFFFF83, 0x183);
    PciExpressOr16 (SATA_CONFIG (0x92), 0x8000);
    if (NeedsSataGatingBit ()) {
      PciExpressOr32 (SATA_CONFIG (0x98), 0x400000);
    }

    PciExpressAndThenOr32 (SATA_CONFIG (0x98), 0xFFFFE237, 0x209C0224);
  }

  // Builds config byte 0x9C in memory and writes it once. Both masks below keep bits 7:6, so the
  // choice made by ApplySataRaidClass is preserved. Starting from 0x20, the remap path ends at
  // 0x26 and the other path at 0x30.
  UINT8  Class = (UINT8)(PciExpressRead8 (SATA_CONFIG (0x9C)) | 0x20);
  ApplySataRaidClass (Block, &Class);
  if (Remap) {
    Class = (UINT8)((Class & 0xE7) | 6);
  } else {
    Class = (UINT8)((Class & 0xF8) | 0x10);
    WriteSataAbarA4 (TempMmio);
  }

  PciExpressWrite8 (SATA_CONFIG (0x9C), Class);
  // Port enables are set only after the class byte is written. H has eight enable bits at 0x94, LP
  // three at 0x92.
  if (H) {
    PciExpressOr16 (SATA_CONFIG (0x94), 0xFF);
  } else {
    PciExpressOr16 (SATA_CONFIG (0x92), 7);
  }

  MicroSecondDelay (2);
  return EFI_SUCCESS;
}

// Adjusts two sideband registers per SATA lane. The second step is relative to the current value,
// so running this twice adds the offset twice.
VOID
TuneSataLanes (
  VOID
  )
{
  UINT32  Ports = CountPchSataPorts ();
  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT32          Lane;
    UINT8           Owner;
    UINT8           PhyPort;
    HSIO_LANE_BASE  Base;
    if (EFI_ERROR (GetSataPortLane (Port, &Lane)) || EFI_ERROR (GetHsioLaneInfo (Lane, &Owner, &PhyPort)) ||
        EFI_ERROR (GetHsioLaneRegisterBase ((UINT8)Lane, &Base)))
    {
      // A port without a resolvable lane or register base is skipped; the remaining ports are
      // still tuned.
      continue;
    }

    ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0x20), 0xE0E0FFFF, 0x100A0000);
    UINT32  Value = 0;
    ReadPchSidebandReg (Base.Port, (UINT16)(Base.Base + 0x150), 4, &Value);
    // Adds 3 to the six-bit field in bits 29:24, leaving the other bits alone. A field of 0x0A
    // becomes 0x0D; 0x3E wraps to 0x01 because of the 0x3F mask.
    ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0x150), 0xC0FFFFFF, (((Value >> 24) + 3) & 0x3F) << 24);
  }
}

/// The AHCI registers through the temporary ABAR T.
VOID
ConfigureSataAhci (
  IN BOOLEAN      H,
  IN CONST UINT8  *Block,
  IN UINT32       TempMmio
  )
{
  // Without a temporary base nothing is done at all, and that includes the lane tuning at the end.
  if (TempMmio == 0) {
    return;
  }

  UINT32  Options = BlockRead32 (Block, SATA_OPTIONS);
  UINT32  Ports   = CountPchSataPorts ();
  UINT32  Abar    = TempMmio;
  PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), Abar);
  PciExpressOr16 (SATA_CONFIG (0x04), 2);
  // Taken before the enables are toggled further down; both per-port loops that test Enabled use
  // this snapshot.
  UINT32  Enabled = H ? (PciExpressRead16 (SATA_CONFIG (0x94)) & 0xFF) : (PciExpressRead16 (SATA_CONFIG (0x92)) & 7);

  // Clears CAP bits 28:26, 17, 14:13 and 5, so that those set again below come from policy or
  // fixed values and not from what the register held.
  UINT32  Cap = MmioRead32 (Abar) & 0xE3FD9FDFU;
  for (UINT32 Port = 0; Port < Ports; Port++) {
    if ((Enabled & (1U << Port)) == 0) {
      continue;
    }

    UINT32  Word = PortWord (Block, Port);
    if ((Word & BIT2) != 0) {
      Cap |= 0x10000000;
    }

    // CAP bit 27, staggered spin-up, is controller-wide: one enabled port with bit 3 or 4 turns it
    // on for all, unless option bit 1 forbids it.
    if (((Word & (BIT3 | BIT4)) != 0) && ((Options & BIT1) == 0)) {
      Cap |= 0x08000000;
    }

    if ((Word & BIT3) != 0) {
      Cap |= 0x20;
    }
  }

  Cap |= 0x6000;
  if ((Options & BIT2) != 0) {
    Cap |= 0x04000000;
  }

  UINT32  Speed = 0;
  // Fills the interface speed field, CAP bits 23:20: 1 is 1.5 Gb/s, 2 is 3 Gb/s, 3 is 6 Gb/s.
  // Policy 0 selects the highest, the same as 3.
  switch (BlockRead32 (Block, SATA_SPEED)) {
    case 0:
    case 3:  Speed = 0x300000; break;
    case 1:  Speed = 0x100000; break;
    case 2:  Speed = 0x200000; break;
    default: break;
  }

  Cap = (Cap & 0xFF0FFFFFU) | 0x1008000 | Speed;
  for (UINTN Entry = 0; Entry < 3; Entry++) {
    // A single active remap entry is enough to drop CAP bit 6, enclosure management.
    if ((Block[SATA_REMAP_ENTRIES + 12 * Entry] & BIT0) != 0) {
      Cap &= ~0x40U;
    }
  }

  MmioWrite32 (Abar, Cap);

  // Ports implemented follows the policy's bit 0, not the Enabled snapshot. The bits are ORed in,
  // so ones already set stay set.
  UINT32  Implemented = 0;
  for (UINT32 Port = 0; Port < Ports; Port++) {
    if ((PortWord (Block, Port) & BIT0) != 0) {
      Implemented |= 1U << Port;
    }
  }

  MmioOr32 (Abar + 0x0C, Implemented);
  MmioOr32 (Abar + 0x24, 0x3C);

  if (H) {
    // Drops all port enables and raises them again after the capability registers are written.
    // Value holds the original word, so the bits outside the enable field are written back
    // unchanged.
    UINT16  Value = PciExpressRead16 (SATA_CONFIG (0x94));
    PciExpressWrite16 (SATA_CONFIG (0x94), (UINT16)(Value & ~0xFF));
    PciExpressWrite16 (SATA_CONFIG (0x94), (UINT16)(Value | 0xFF));
  } else {
    UINT16  Value = PciExpressRead16 (SATA_CONFIG (0x92));
    PciExpressWrite16 (SATA_CONFIG (0x92), (UINT16)(Value & ~7));
    PciExpressWrite16 (SATA_CONFIG (0x92), (UINT16)(Value | 7));
  }

  for (UINT32 Port = 0; Port < Ports; Port++) {
    if ((Enabled & (1U << Port)) == 0) {
      continue;
    }

    UINT32  Word = PortWord (Block, Port);
    UINT32  Regs = Abar + 0x100 + 0x80 * Port;
    UINT32  V    = 0;
    // Hot plug is only flagged on a port that is not external; bit 2 adds the mechanical presence
    // switch. An external port gets bit 21 instead.
    if (((Word & BIT1) != 0) && ((Word & BIT3) == 0)) {
      V = ((Word & BIT2) != 0) ? 0xC0000 : 0x40000;
    }

    if ((Word & BIT3) != 0) {
      V |= 0x200000;
    }

    V |= 0x4000000;
    // With staggered spin-up advertised, a device waits for its port's spin-up bit, so it is set
    // here for each enabled port.
    if ((Cap & BIT27) != 0) {
      V |= 2;
    }

    MmioWrite32 (Regs + 0x18, (MmioRead32 (Regs + 0x18) & 0xF393FFFFU) | V);

    if ((Word & BIT6) == 0) {
      MmioAnd32 (Regs + 0x44, 0xFFFFFFFDU);
    } else {
      // Bits 24:15 are the idle timeout, bits 28:25 its multiplier and bit 1 marks device sleep as
      // present. The default holds 625 and 15, which AHCI reads as 625 * (15 + 1) = 10000 ms.
      // Otherwise word bits 21:12 give the timeout and 11:8 the multiplier: a word of 0x271FC0
      // produces the same 0x1F388002.
      UINT32  Sleep = ((Word & BIT7) == 0)
                      ? 0x1F388002U
                      : (((((Word & 0xF00) << 14) | (Word & 0x3FF000)) << 3) | 2);
      MmioWrite32 (Regs + 0x44, (MmioRead32 (Regs + 0x44) & 0xE0007FFFU) | Sleep);
    }

    if (((Options & BIT4) != 0) && ((Word & BIT3) != 0)) {
      // Sets the speed limit in SCTL bits 7:4 to 2, capping this external port at 3 Gb/s; the low
      // nibble is kept.
      MmioWrite8 (Regs + 0x2C, (UINT8)((MmioRead8 (Regs + 0x2C) & 0x0F) | 0x20));
    }
  }

  UINT32  Features = BlockRead32 (Block, SATA_FEATURES);
  // Repacks the policy's feature bits into the register layout; outside RAID mode only bits 6 and
  // 7 can be set. In RAID mode, Features 0x182 gives 0x001 from bits 6:1 and 0xC00 from bits 8:7,
  // so 0xC01.
  UINT16  Feature  = 0;
  Feature |= ((Features & BIT9) != 0) ? 0x40 : 0;
  Feature |= ((Features & BIT10) != 0) ? 0x80 : 0;
  if (BlockRead32 (Block, SATA_MODE) == SATA_MODE_RAID) {
    Feature |= ((Features & BIT13) != 0) ? 0x1000 : 0;
    Feature |= (UINT16)((Features >> 1) & 0x3F);
    Feature |= ((Features & BIT11) != 0) ? 0x100 : 0;
    Feature |= ((Features & BIT12) != 0) ? 0x200 : 0;
    Feature |= (UINT16)(((Features >> 7) & 3) << 10);
    Feature |= ((Features & BIT16) != 0) ? 0x2000 : 0;
  }

  MmioWrite16 (Abar + 0xC8, Feature);

  // Memory decoding goes off before ABAR is cleared, so the controller never decodes at address 0.
  PciExpressAnd16 (SATA_CONFIG (0x04), 0xFFFD);
  PciExpressWrite32 (SATA_CONFIG (SATA_ABAR), 0);

  if ((Options & BIT1) != 0) {
    TuneSataLanes ();
  }
}

/// The series' main set-up after the AHCI registers.
VOID
ConfigureSataMain (
  IN BOOLEAN      H,
  IN CONST UINT8  *Block
  )
{
  UINT32  Options = BlockRead32 (Block, SATA_OPTIONS);
  if ((Options & BIT3) != 0) {
    UINT32  Ports = CountPchSataPorts ();
    UINT32  M     = 0;
    for (UINT32 Port = 0; Port < Ports; Port++) {
      UINT32  Word = PortWord (Block, Port);
      // Collects the ports that are in use and also have hot plug, external or bit 22 set.
      if (((Word & BIT0) != 0) && ((Word & (BIT1 | BIT3 | BIT22)) != 0)) {
        M |= 1U << Port;
      }
    }

    if (H) {
      // With ports 0 and 2 collected, M is 5: index 0x90 gains 0xFA, the ports left out, and index
      // 0x80 gains 0x50000, the ports kept.
      SirAndThenOr (0x90, 0xFFFFFFFF, 0xFF & ~M);
      SirAndThenOr (0x80, 0xFFFFFFFF, M << 16);
      SirAndThenOr (0x8C, 0xFFFFFFFF, 0xFF00FF);
      SirAndThenOr (0xA0, 0xFF5BFFFF, 0x588000);
      SirAndThenOr (0x84, 0xFFFFFFFF, 0xFF00FF);
      SirAndThenOr (0xA4, 0xFFFFFFFF, 0x4000);
      SirWrite (0xCC, 0x883C9001);
      SirAndThenOr (0xD0, 0xFFFF880A, 0x880A);
      // Bits 3, 0 and 1 are set by three separate writes in that order; merging them would change
      // the sequence the hardware sees.
      SirAndThenOr (0xC8, 0xFFFFFFFF, 8);
      SirAndThenOr (0xC8, 0xFFFFFFFF, 1);
      SirAndThenOr (0xC8, 0xFFFFFFFF, 2);
    } else {
      // The LP form of the same masks, for three ports: M = 5 sets 0x20000 here and 0x47000705 at
      // index 0x54.
      SirAndThenOr (0x50, 0xFFFFFFFF, 0x70000 & ~(M << 16));
      SirAndThenOr (0x70, 0xFF5BFFFF, 0x07588700);
      SirAndThenOr (0x54, 0xFFFFFFFF, M | 0x47000700);
      SirWrite (0x64, 0x883C9001);
      SirAndThenOr (0x68, 0xFFFF880A, 0x880A);
      SirAndThenOr (0x60, 0xFFFFFFFF, 8);
      SirAndThenOr (0x60, 0xFFFFFFFF, 1);
      SirAndThenOr (0x60, 0xFFFFFFFF, 2);
    }
  }

  BOOLEAN  Raid = RaidClassApplies (Block);
  if (H) {
    SirAndThenOr (0xA8, 0xFFFFFFFF, 0x70000);
    SirAndThenOr (0xD4, 0xECDEF1E8, 0x2C1E1108);
    // Written both ways, so the bit is cleared when the RAID class does not apply.
    PciExpressAndThenOr8 (SATA_CONFIG (0x9E), (UINT8)~BIT0, Raid ? BIT0 : 0);
  } else {
    SirAndThenOr (0x5C, 0xFFFFFFFF, 0x70000);
    SirAndThenOr (0x6C, 0xECDEF1E8, 0x2C1E1108);
    PciExpressAndThenOr8 (SATA_CONFIG (0x90), (UINT8)~BIT6, Raid ? BIT6 : 0);
  }
}

/// The block the last successful H enable kept, for the H set-up.
CONST UINT8  *mSataBlockH = NULL;

}  // namespace

EFI_STATUS
EFIAPI
EnableSataH (
  IN CONST PCH_SATA_BLOCK  *Sata,
  IN BOOLEAN               Remap,
  IN UINT32                TempMmio
  )
{
  // Cleared first, so a failed or disabling call cannot leave an earlier block behind for
  // ConfigureSataH.
  mSataBlockH = NULL;
  EFI_STATUS  Status = EnableSata (TRUE, (CONST UINT8 *)Sata, Remap, TempMmio);
  if (!EFI_ERROR (Status)) {
    // Only the pointer is kept, so the caller's block must stay valid and in place until
    // ConfigureSataH has run.
    mSataBlockH = (CONST UINT8 *)Sata;
  }

  return Status;
}

EFI_STATUS
EFIAPI
EnableSataLp (
  IN CONST PCH_SATA_BLOCK  *Sata,
  IN BOOLEAN               Remap,
  IN UINT32                TempMmio
  )
{
  return EnableSata (FALSE, (CONST UINT8 *)Sata, Remap, TempMmio);
}

VOID
EFIAPI
ConfigureSataH (
  IN UINT32  TempMmio
  )
{
  if (mSataBlockH == NULL) {
    return;                 // SATA was not kept on
  }

  ConfigureSataAhci (TRUE, mSataBlockH, TempMmio);
  ConfigureSataMain (TRUE, mSataBlockH);
}

// Unlike the H variant this takes the block directly and does not check whether EnableSataLp kept
// SATA on; that decision rests with the caller.
VOID
EFIAPI
ConfigureSataLp (
  IN CONST PCH_SATA_BLOCK  *Sata,
  IN UINT32                TempMmio
  )
{
  ConfigureSataAhci (FALSE, (CONST UINT8 *)Sata, TempMmio);
  ConfigureSataMain (FALSE, (CONST UINT8 *)Sata);
}

VOID
EFIAPI
DisableSataH (
  IN UINT32  TempMmio
  )
{
  DisableSata (TRUE, TempMmio);
}

VOID
EFIAPI
DisableSataLp (
  IN UINT32  TempMmio
  )
{
  DisableSata (FALSE, TempMmio);
}
