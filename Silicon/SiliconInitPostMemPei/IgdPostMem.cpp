/** @file
  The integrated graphics device after memory: its temporary mapping, the
  GT power-management and display-clock sequences, the panel VDD override
  and the display-audio power well and codec routines the HD Audio step
  calls.
**/
#include "SystemAgent.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/PreMemoryPolicy.h>

// Programs the integrated graphics device's registers through a short-lived mapping.
// EnablePanelVdd, InitIgdLate and the audio routines obtain an IGD_MAPPING from MapIgd or
// AcquireIgdRegisters, work through its Gtt base and hand it to UnmapIgd, which undoes what the
// flags say was changed. InitIgdLate runs the GT power-management sequence first and the display
// clock second, inside one mapping. The audio routines can instead borrow a BAR that is already
// programmed and leave it in place. The set-up sequences ignore the result of their register
// waits, so a device that does not answer slows them down rather than failing them.
#define MSR_PLATFORM_INFO          0xCE

#define GTT_POLL_US                10
#define GTT_POLL_LIMIT             300000       // 3 s
#define GT_MAILBOX                 0x138124
#define GT_MAILBOX_DATA0           0x138128
#define GT_MAILBOX_DATA1           0x13812C
#define GT_MAILBOX_BUSY            BIT31
#define GT_MAILBOX_IDLE_POLLS      10           // 100 us
// Counts rounds, not total time: the 3000 us covers just the delay that ends a round, and the
// mailbox wait inside a round can add up to 110 us more.
#define CD_CLOCK_READY_POLLS       300          // 3000 us

#define FUSE_STATUS                0x42000
#define POWER_WELL_CONTROL         0x45400
#define CD_CLOCK_CONTROL           0x46000
#define CD_PLL_ENABLE              0x46010
#define DISPLAY_AUDIO_CODEC        0x65900
#define PANEL_POWER_STATUS         0xC7200
#define PANEL_POWER_CONTROL        0xC7204
#define PANEL_VDD_OVERRIDE         BIT3

#define IGD_DECODE                 (BIT1 | BIT2)

/// What a temporary mapping of the IGD changed, to undo it.
typedef struct {
  BOOLEAN  Mapped;          ///< the BARs were programmed here
  BOOLEAN  DecodeSet;       ///< memory decode and bus master were turned on here
  // The register's value from before the mapping. MapIgd alone fills it in, so it is meaningful
  // just when Mapped is TRUE.
  UINT8    ApertureSize;
  // Base for the register accesses: the policy address written to the BAR, or the address read
  // from a BAR that was already in use.
  UINT32   Gtt;
} IGD_MAPPING;

// Sets both flags without looking at the device's earlier state, so a later UnmapIgd clears the
// BARs and decode even if they were on before. A zero address is programmed like any other, which
// is why callers must rule out a zero Gtt before using it.
STATIC
VOID
MapIgd (
  IN CONST UINT8   *GraphicsEarly,
  IN BOOLEAN       MaskGtt,
  OUT IGD_MAPPING  *Mapping
  )
{
  UINT32  Gtt = BlockRead32 (GraphicsEarly, GRAPHICS_EARLY_GTTMMADR);
  if (MaskGtt) {
    // Rounds the base down to a 16 MB boundary: 0xD0001234 becomes 0xD0000000.
    Gtt &= 0xFF000000;
  }

  Mapping->Mapped       = TRUE;
  Mapping->DecodeSet    = TRUE;
  Mapping->Gtt          = Gtt;
  Mapping->ApertureSize = PciExpressRead8 (IGD_CONFIG (IGD_APERTURE_SIZE));
  PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR), Gtt);
  PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR + 4), 0);
  PciExpressWrite32 (IGD_CONFIG (IGD_GMADR), BlockRead32 (GraphicsEarly, GRAPHICS_EARLY_GMADR));
  // Clears bits 1 to 4, sets bit 0 and keeps bits 5 to 7, so 0x27 becomes 0x21. The old value was
  // saved above because UnmapIgd has to write it back.
  PciExpressWrite8 (IGD_CONFIG (IGD_APERTURE_SIZE), (UINT8)((Mapping->ApertureSize & 0xE1) | 1));
  // Decode is turned on last, so the device does not start answering at whatever addresses the
  // BARs held before.
  PciExpressOr16 (IGD_CONFIG (IGD_COMMAND), IGD_DECODE);
}

// Undoes the mapping in reverse: decode goes off before the BARs are zeroed, otherwise the device
// would briefly decode address 0. With both flags FALSE it does nothing.
STATIC
VOID
UnmapIgd (
  IN CONST IGD_MAPPING  *Mapping
  )
{
  if (Mapping->DecodeSet) {
    PciExpressAnd16 (IGD_CONFIG (IGD_COMMAND), (UINT16)~IGD_DECODE);
  }

  if (Mapping->Mapped) {
    PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR), 0);
    PciExpressWrite32 (IGD_CONFIG (IGD_GMADR), 0);
    PciExpressWrite8 (IGD_CONFIG (IGD_APERTURE_SIZE), Mapping->ApertureSize);
  }
}

// Reads before it delays, so a register that already matches costs no wait. Value must lie within
// Mask, otherwise no read can match and the call spends the full 3 s before returning FALSE.
BOOLEAN
EFIAPI
WaitGttRegister (
  IN UINT32  Gtt,
  IN UINT32  Offset,
  IN UINT32  Mask,
  IN UINT32  Value
  )
{
  for (UINT32 Poll = 0; Poll <= GTT_POLL_LIMIT; Poll++) {
    if ((MmioRead32 (Gtt + Offset) & Mask) == Value) {
      return TRUE;
    }

    MicroSecondDelay (GTT_POLL_US);
  }

  return FALSE;
}

/// Waits until the register's bits are all set.
STATIC BOOLEAN WaitSet (UINT32 Gtt, UINT32 Offset, UINT32 Bits) { return WaitGttRegister (Gtt, Offset, Bits, Bits); }
STATIC BOOLEAN WaitClear (UINT32 Gtt, UINT32 Offset, UINT32 Bits) { return WaitGttRegister (Gtt, Offset, Bits, 0); }

// A much shorter wait than WaitGttRegister, because InitDisplayCdClock calls it up to 301 times;
// at 3 s a call, a dead mailbox would hold the boot for about 15 minutes.
STATIC
BOOLEAN
WaitForGtMailboxIdle (
  IN UINT32  Gtt
  )
{
  for (UINT32 Poll = 0; Poll <= GT_MAILBOX_IDLE_POLLS; Poll++) {
    if ((MmioRead32 (Gtt + GT_MAILBOX) & GT_MAILBOX_BUSY) == 0) {
      return TRUE;
    }

    MicroSecondDelay (GTT_POLL_US);
  }

  return FALSE;
}

// Sets the VDD override if it is not set yet; an override already in place counts as success and
// nothing is written. Past the presence check, all outcomes leave through UnmapIgd, so new error
// cases should set Status rather than return.
EFI_STATUS
EFIAPI
EnablePanelVdd (
  IN CONST UINT8  *GraphicsEarly
  )
{
  if (!IgdPresent ()) {
    return EFI_UNSUPPORTED;
  }

  IGD_MAPPING  Mapping;
  MapIgd (GraphicsEarly, TRUE, &Mapping);
  EFI_STATUS  Status = EFI_SUCCESS;
  UINT32      Gtt    = Mapping.Gtt;
  if (Gtt == 0) {
    Status = EFI_NOT_FOUND;
  } else if ((MmioRead32 (Gtt + PANEL_POWER_CONTROL) & PANEL_VDD_OVERRIDE) == 0) {
    // The override is written just while these three status bits are all clear; otherwise the
    // caller gets EFI_NOT_READY and the register is left alone.
    if ((MmioRead32 (Gtt + PANEL_POWER_STATUS) & (BIT27 | BIT28 | BIT29)) == 0) {
      MmioOr32 (Gtt + PANEL_POWER_CONTROL, PANEL_VDD_OVERRIDE);
    } else {
      Status = EFI_NOT_READY;
    }
  }

  UnmapIgd (&Mapping);
  return Status;
}

// Registers whose writes the GT locks at the end of its set-up, in the
// order they are locked.
STATIC CONST UINT32  mGtLockedRegisters[] = {
  0x24608, 0x2460C, 0x24610, 0x24688, 0x2468C, 0x24690, 0x24708, 0x2470C, 0x24710, 0x24788, 0x2478C, 0x24790,
  0x24008, 0x24088, 0x2408C, 0x24090, 0x24108, 0x2410C, 0x24110, 0x24188, 0x2418C, 0x24190,
  0x24408, 0x2440C, 0x24410, 0x24488, 0x2448C, 0x24490, 0x24508, 0x2450C, 0x24510,
  0x24208, 0x2420C, 0x24210, 0x24288, 0x2428C, 0x24290,
};

typedef struct {
  UINT32  Offset;
  UINT32  Mask;
  UINT32  Bits;
} GT_REGISTER_SETTING;

// An entry is applied as (old & Mask) | Bits, so a Mask of 0 writes Bits outright. The first entry
// clears bit 31 of 0xA090 and keeps the rest before the other values go in; the RC6 step rewrites
// that register once the table is done.
STATIC CONST GT_REGISTER_SETTING  mGtPowerSettings[] = {
  { 0xA090, 0x7FFFFFFF, 0 },
  { 0xA098, 0, 0x03E80000 }, { 0xA09C, 0, 0x00280000 }, { 0xA0A8, 0, 0x1E848 }, { 0xA0AC, 0, 0x19 },
  { 0x2054, 0, 0xA }, { 0x12054, 0, 0xA }, { 0x22054, 0, 0xA }, { 0x1A054, 0, 0xA }, { 0x1C054, 0, 0xA },
  { 0x2050, 0, 0x10000 }, { 0x12050, 0, 0x10000 }, { 0x22050, 0, 0x10000 }, { 0x1A050, 0, 0x10000 },
  { 0x1C050, 0, 0x10000 }, { 0xC3E4, 0, 0xA }, { 0xA0B0, 0, 0 }, { 0xA0B8, 0, 0xC350 }, { 0xA010, 0, 0xF4240 },
  { 0xA014, 0, 0x12060000 }, { 0xA02C, 0, 0xE808 }, { 0xA030, 0, 0x3BD08 }, { 0xA068, 0, 0x101D0 },
  { 0xA06C, 0, 0x55730 }, { 0xA070, 0, 0xA }, { 0xA168, 0, 6 }, { 0xA024, 0, 0x592 },
};

// Runs a fixed sequence: take three handshakes, program the GT, choose RC6, release the
// handshakes, then lock registers. The order matters, since the locks must come after the last
// set-up write. With the GRAPHICS_GT_PM option off it returns success without touching a register.
STATIC
EFI_STATUS
InitGtPowerManagement (
  IN CONST UINT8  *Graphics,
  IN UINT32       MchBar,
  IN UINT32       G
  )
{
  if ((G == 0) || (MchBar == 0) || (Graphics == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Options = BlockRead32 (Graphics, BLOCK_OPTIONS);
  if ((Options & GRAPHICS_GT_PM) == 0) {
    return EFI_SUCCESS;
  }

  // Force wake and the first handshake.
  MmioWrite32 (G + 0xD40, 0x80000000);
  MmioWrite32 (G + 0xD48, 1);
  // The upper 16 bits select which of the lower 16 are written: 0x10001 sets bit 0 and the later
  // 0x10000 clears it, leaving the other bits alone.
  MmioWrite32 (G + 0xA188, 0x10001);
  WaitSet (G, 0x130044, BIT0);

  MmioAndThenOr32 (G + 0xD00, 0xFFFFFFF1, BlockRead32 (Graphics, GRAPHICS_GT_SETTING) & 0xE);
  MmioOr32 (G + 0x9044, BIT30);

  MmioWrite32 (G + 0xA250, 0x1FF);
  MmioWrite32 (G + 0xA25C, 0x10);
  MmioWrite32 (G + 0xA248, 0x80000004);
  MmioWrite32 (G + 0xA000, (ReadCpuStepping () > 2) ? 0x70020 : 0x703FF);
  MmioWrite32 (G + 0xA180, 0xC5200000);
  MmioOr32 (G + 0xA194, BIT5);
  MmioWrite32 (G + 0x9424, 0x7FD);
  MmioWrite32 (G + 0x9400, 0);
  MmioWrite32 (G + 0x9404, 0x40401000);
  MmioWrite32 (G + 0x9408, 0);
  MmioWrite32 (G + 0x940C, 0x2000001);
  MmioWrite32 (G + 0xA008, 0x3018000);
  MmioWrite32 (G + 0xA00C, 0xC800000);
  MmioWrite32 (G + 0xA270, 0x10001);
  WaitSet (G, 0xD88, BIT0);
  MmioWrite32 (G + 0xA278, 0x10001);
  WaitSet (G, 0xD84, BIT0);

  UINT16  DeviceId = PciExpressRead16 (IGD_CONFIG (2));
  // The tuned values need both one of these device ids and the option bit. The two branches leave
  // opposite states: tuned sets bit 0 of 0xA214 and 0xA218 and clears bit 31 of 0xA214, the other
  // does the reverse.
  if (((DeviceId == 0x193B) || (DeviceId == 0x193D) || (DeviceId == 0x593B)) && ((Options & GRAPHICS_GT_TUNING) != 0)) {
    MmioWrite32 (G + 0x8C04, 0x29609FFF);
    MmioWrite32 (G + 0x8C08, 0x0603090F);
    MmioAndThenOr32 (G + 0x8C0C, 0xFFFFFFD8, 0x18);
    MmioWrite32 (G + 0x8C00, 0xA054000D);
    MmioWrite32 (G + 0x8C10, 0xF078E051);
    MmioWrite32 (G + 0x8C14, 0xFC9AF88C);
    MmioWrite32 (G + 0x8C18, 0x08A300A0);
    MmioAndThenOr32 (G + 0x8C1C, 0xFA2010A9, 0x022010A9);
    MmioOr32 (G + 0xA218, BIT0);
    MmioAndThenOr32 (G + 0xA214, 0x7FFFFFFE, 1);
    MmioAndThenOr32 (G + 0x8C20, 0xFFFFFFED, 0xC);
  } else {
    MmioAndThenOr32 (G + 0xA214, ~(UINT32)BIT0, 0x80000000);
    MmioAnd32 (G + 0xA218, ~(UINT32)BIT0);
  }

  for (CONST GT_REGISTER_SETTING &S : mGtPowerSettings) {
    MmioAndThenOr32 (G + S.Offset, S.Mask, S.Bits);
  }

  // RC6.
  BOOLEAN  Rc6 = (Options & GRAPHICS_RC6) != 0;
  if (Rc6 && !IsLaterCpuStepping ()) {
    MmioOr32 (G + 0x4090, BIT8);
  }

  MmioWrite32 (G + 0xA090, Rc6 ? 0x88040000 : 0);

  // The mailbox must be idle before its data is replaced. Bit 31 in the command word is the busy
  // bit, so writing it hands the command over and seeing it clear means the command is done.
  WaitClear (G, GT_MAILBOX, GT_MAILBOX_BUSY);
  MmioWrite32 (G + GT_MAILBOX_DATA0, 0);
  MmioWrite32 (G + GT_MAILBOX, 0x80000004);
  WaitClear (G, GT_MAILBOX, GT_MAILBOX_BUSY);
  MmioWrite32 (G + 0x4402C, 0x3000076);
  if (Rc6) {
    if (!IsLaterCpuStepping ()) {
      MmioOr32 (G + 0x4090, BIT8);
    }

    MmioWrite32 (G + 0xA094, 0x40000);
  }

  // Release the handshakes.
  MmioWrite32 (G + 0xA270, 0x10000);
  WaitClear (G, 0xD88, BIT0);
  MmioWrite32 (G + 0xA278, 0x10000);
  WaitClear (G, 0xD84, BIT0);
  MmioWrite32 (G + 0xA188, 0x10000);
  WaitClear (G, 0x130044, BIT0);

  // Picks the lock bit from the fuses. The second test overrides the first: with bit 25 clear and
  // bit 20 set, Lock ends as 0x01000000, while 0xFDC keeps the changes of both branches.
  UINT32  Lock  = 0x80000000;
  UINT32  Fuses = MmioRead32 (G + 0x9120);
  if ((Fuses & BIT25) == 0) {
    MmioAndThenOr32 (G + 0xFDC, ~(UINT32)BIT27, BIT26);
    Lock = 0x04000000;
  }

  if ((Fuses & BIT20) != 0) {
    MmioAndThenOr32 (G + 0xFDC, ~(UINT32)BIT25, BIT24);
    Lock = 0x01000000;
  }

  for (UINT32 Offset : mGtLockedRegisters) {
    MmioOr32 (G + Offset, Lock);
  }

  return EFI_SUCCESS;
}

/// Asks the GT's firmware for a display-clock change (command 7, data 3).
STATIC
VOID
SendCdClockRequest (
  IN UINT32  G
  )
{
  // The data registers are written before the command, because the busy bit in the command starts
  // the request. The function does not wait; the caller does that if it needs the answer.
  MmioWrite32 (G + GT_MAILBOX_DATA0, 3);
  MmioWrite32 (G + GT_MAILBOX_DATA1, 0);
  MmioWrite32 (G + GT_MAILBOX, 0x80000007);
}

STATIC
EFI_STATUS
InitDisplayCdClock (
  IN CONST UINT8  *Graphics,
  IN UINT32       G
  )
{
  STATIC CONST UINT32  Selections[] = { 0x080002A1, 0x382, 0x04000436, 0x0C000544 };
  // Bits 3 to 5 of the options give the index, so options of 0x18 choose entry 3, 0x0C000544.
  // Indexes 4 to 7 are refused before any register is written.
  UINT32               Choice       = (BlockRead32 (Graphics, BLOCK_OPTIONS) >> 3) & 7;
  if (Choice >= ARRAY_SIZE (Selections)) {
    return EFI_INVALID_PARAMETER;
  }

  // The mask clears bits 0 to 10 and 26 to 27, the fields the selections fill.
  MmioAndThenOr32 (G + CD_CLOCK_CONTROL, 0xF3FFF800, Selections[Choice]);

  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  // Outside S3 resume the work ends with the selection above. BootMode starts as a full boot, so a
  // failed query also ends here.
  if (BootMode != BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }

  // Power wells: the fuses, power gate 1, power gate 2, misc I/O.
  MmioOr32 (G + 0x46408, BIT4);
  WaitSet (G, FUSE_STATUS, BIT27);
  // Requests and acknowledgements are paired: asking with bit 29, 31 or 1 is answered in the bit
  // just below, 28, 30 or 0. A well is waited for before the next is requested.
  MmioOr32 (G + POWER_WELL_CONTROL, BIT29);
  WaitSet (G, POWER_WELL_CONTROL, BIT28);
  WaitSet (G, FUSE_STATUS, BIT26);
  MmioOr32 (G + POWER_WELL_CONTROL, BIT31);
  WaitSet (G, POWER_WELL_CONTROL, BIT30);
  WaitSet (G, FUSE_STATUS, BIT25);
  MmioOr32 (G + POWER_WELL_CONTROL, BIT1);
  WaitSet (G, POWER_WELL_CONTROL, BIT0);

  // The GT firmware must accept the clock change before the PLL starts.
  BOOLEAN  Ready = FALSE;
  // The request is sent again in each round, since acceptance shows up as bit 0 of the reply data.
  // If it never comes, the PLL is left off and the function still returns success.
  for (UINT32 Poll = 0; Poll <= CD_CLOCK_READY_POLLS; Poll++) {
    SendCdClockRequest (G);
    WaitForGtMailboxIdle (G);
    if ((MmioRead32 (G + GT_MAILBOX_DATA0) & BIT0) != 0) {
      Ready = TRUE;
      break;
    }

    MicroSecondDelay (GTT_POLL_US);
  }

  if (!Ready) {
    return EFI_SUCCESS;
  }

  MmioOr32 (G + CD_PLL_ENABLE, BIT31);
  WaitSet (G, CD_PLL_ENABLE, BIT30);
  // Whatever was selected earlier, the clock fields end as 0x0C000544: 0x080002A1 is masked to
  // 0x08000000, and the OR supplies the rest.
  MmioAndThenOr32 (G + CD_CLOCK_CONTROL, 0xFFFFFD44, 0x0C000544);
  SendCdClockRequest (G);
  MmioOr32 (G + 0x45008, BIT31);
  WaitSet (G, 0x45008, BIT30);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
InitIgdLate (
  IN CONST UINT8  *GraphicsEarly,
  IN CONST UINT8  *Graphics
  )
{
  if (!IgdPresent ()) {
    return EFI_SUCCESS;
  }

  IGD_MAPPING  Mapping;
  MapIgd (GraphicsEarly, FALSE, &Mapping);
  UINT32  G      = Mapping.Gtt;
  UINT32  MchBar = ReadMchBar ();
  // 0xFF means leave the register as it is.
  if (Graphics[GRAPHICS_DISPLAY_SETTING] != 0xFF) {
    MmioWrite8 (MchBar + 0x5994, Graphics[GRAPHICS_DISPLAY_SETTING]);
  }

  EFI_STATUS  Status = InitGtPowerManagement (Graphics, MchBar, G);
  if (G != 0) {
    // Bit 27 of the MSR is carried over to bit 30 of 0xD00. This and the clock set-up run even if
    // power management failed, and the returned status is that of power management alone.
    UINT32  Turbo = ((AsmReadMsr64 (MSR_PLATFORM_INFO) & BIT27) != 0) ? BIT30 : 0;
    MmioAndThenOr32 (G + 0xD00, ~(UINT32)(BIT30 | BIT31), Turbo | BIT31);
    InitDisplayCdClock (Graphics, G);
  }

  UnmapIgd (&Mapping);
  return Status;
}

/// Makes the IGD's registers reachable for the display-audio routines:
/// uses the BAR the device has, or maps it from the pre-memory policy.
STATIC
EFI_STATUS
AcquireIgdRegisters (
  OUT IGD_MAPPING  *Mapping
  )
{
  if (!IgdPresent ()) {
    return EFI_UNSUPPORTED;
  }

  Mapping->Mapped    = FALSE;
  Mapping->DecodeSet = FALSE;
  Mapping->Gtt       = PciExpressRead32 (IGD_CONFIG (IGD_GTTMMADR)) & 0xFFFFFFF0;
  if (Mapping->Gtt == 0) {
    POLICY_BLOCK_TABLE  *PreMem = NULL;
    VOID                *Early  = NULL;
    // The order of the tests matters, as each one uses the pointer the previous one filled in. The
    // last applies the same mask as MapIgd, so the mapping cannot end up with a zero base.
    if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&PreMem)) ||
        EFI_ERROR (FindPolicyBlock (PreMem, &gGraphicsEarlyBlockGuid, &Early)) ||
        ((BlockRead32 ((CONST UINT8 *)Early, GRAPHICS_EARLY_GTTMMADR) & 0xFF000000) == 0))
    {
      return EFI_NOT_FOUND;
    }

    MapIgd ((CONST UINT8 *)Early, TRUE, Mapping);
    return EFI_SUCCESS;
  }

  // If memory decode is already on, DecodeSet stays FALSE and UnmapIgd leaves the device as it was
  // found.
  if ((PciExpressRead16 (IGD_CONFIG (IGD_COMMAND)) & BIT1) == 0) {
    PciExpressOr16 (IGD_CONFIG (IGD_COMMAND), IGD_DECODE);
    Mapping->DecodeSet = TRUE;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
EnableDisplayAudioPowerWell (
  VOID
  )
{
  IGD_MAPPING  Mapping;
  EFI_STATUS   Status = AcquireIgdRegisters (&Mapping);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT32  G = Mapping.Gtt;
  MmioOr32 (G + 0x46408, BIT4);
  WaitSet (G, FUSE_STATUS, BIT27);
  // Requests in one write the three wells that InitDisplayCdClock brings up one by one: 0xA0000002
  // is bits 31, 29 and 1, and 0x50000001 holds their acknowledgements, bits 30, 28 and 0.
  MmioOr32 (G + POWER_WELL_CONTROL, 0xA0000002);
  WaitSet (G, POWER_WELL_CONTROL, 0x50000001);
  WaitSet (G, FUSE_STATUS, 0x6000000);
  MmioOr32 (G + CD_PLL_ENABLE, BIT31);
  WaitSet (G, CD_PLL_ENABLE, BIT30);

  UnmapIgd (&Mapping);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetDisplayAudioCodecState (
  IN UINT32   Mode,
  IN BOOLEAN  Flag
  )
{
  UINT32  AndMask, OrMask;
  if (Mode == 3) {
    // Mode 3 sets bit 3, clears bit 4 and makes bit 15 follow Flag; mode 4 clears bits 3 and 15,
    // sets bit 4 and ignores Flag. From 0x10, mode 3 with Flag TRUE gives 0x8008, and mode 4 then
    // returns it to 0x10. Other modes are refused before the device is mapped.
    AndMask = Flag ? 0xFFFFFFEF : 0xFFFF7FEF;
    OrMask  = Flag ? 0x8008 : 8;
  } else if (Mode == 4) {
    AndMask = 0xFFFF7FF7;
    OrMask  = 0x10;
  } else {
    return EFI_UNSUPPORTED;
  }

  IGD_MAPPING  Mapping;
  EFI_STATUS   Status = AcquireIgdRegisters (&Mapping);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  MmioAndThenOr32 (Mapping.Gtt + DISPLAY_AUDIO_CODEC, AndMask, OrMask);
  UnmapIgd (&Mapping);
  return EFI_SUCCESS;
}
