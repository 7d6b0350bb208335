/** @file
  The USB steps of the PCH sequence: the USB2 PHY behind sideband port
  0xCA (on LP parts every PHY write is also recorded in the PMC's restore
  list, which the PMC replays after power gating), the transmitter
  settings of the HSIO lanes that carry USB3, and the xHCI controller
  (20:0): its port disables, registers, SSIC ports and overcurrent map,
  and the settling of the USB3 ports after their warm reset.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/TimerLib.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/PmcRestoreList.h>

#define USB2_ENTRIES               0x20
#define USB3_ENTRIES               0x120
#define USB_ENTRY_SIZE             16
#define USB_SSIC_PORT1             0x1C4
#define USB_SSIC_PORT2             0x1C8
#define USB_OPTION_DEBUG_ENABLE    BIT0
#define USB_OPTION_KEEP_DISABLES   BIT1

#define USB2_PHY_PORT              0xCA
#define SSIC_PHY_PORT              0xB0
#define SIDEBAND_READ              6
#define SIDEBAND_WRITE             7

#define XHCI_PORT_COUNTS           0x8028
#define XHCI_USB2_DISABLES         0x84F8
#define XHCI_USB3_DISABLES         0x84FC
#define XHCI_SSIC_STATE            0x8420
#define XHCI_CAPABILITY_DEBUG      10
#define XHCI_PORT_RESET            BIT4
#define XHCI_PORT_LINK_STATE       0x1E0
#define XHCI_PORT_LINK_DISABLED    0x80
// Polls are 10 us apart, so the wait is about 120 ms at most.
#define XHCI_WARM_RESET_POLLS      12001
#define XHCI_DISABLE_POLLS         100
#define XHCI_RESET_POLLS           8000

#define BOOT_ON_S3_RESUME_OR_SIMILAR  0x12
#define BOOT_IN_RECOVERY              0x20

// Keeps the 16 KB aligned address. It is also what an all-ones read leaves after masking, so a BAR
// equal to the mask means that no address is programmed.
#define PMC_BAR_MASK               0xFFFFC000U
#define PMC_RESTORE_HEADER_WORD    0x0007020AU

STATIC
BOOLEAN
IsLp (
  VOID
  )
{
  return QueryPchSeries () == PCH_SERIES_LP;
}

STATIC
EFI_BOOT_MODE
UsbBootMode (
  OUT BOOLEAN  *Known OPTIONAL
  )
{
  EFI_BOOT_MODE  Mode = BOOT_WITH_FULL_CONFIGURATION;
  BOOLEAN        Read = !EFI_ERROR (PeiServicesGetBootMode (&Mode));
  if (Known != NULL) {
    *Known = Read;
  }

  // A boot mode that cannot be read counts as a full boot, so the S3 shortcuts in the callers are
  // not taken by mistake.
  return Read ? Mode : BOOT_WITH_FULL_CONFIGURATION;
}

/// The base of the USB3 port status registers.
STATIC
UINT32
Usb3PortBase (
  VOID
  )
{
  // The registers are 0x10 apart from here: USB3 port index 2 is at 0x560 on LP and 0x5A0
  // otherwise.
  return IsLp () ? 0x540 : 0x580;
}

// ---------------------------------------------------------------------------
// The PMC's restore list (LP)
// ---------------------------------------------------------------------------

BOOLEAN
EFIAPI
SetTemporaryBar (
  IN UINTN    Config,
  IN UINT32   Base,
  OUT UINT32  *BarInUse
  )
{
  BOOLEAN  Set = FALSE;
  UINT32   Bar = PciExpressRead32 (Config + 0x10) & PMC_BAR_MASK;
  // A BAR that already holds an address is used as it is. Otherwise Base is programmed with
  // decoding off and then enabled. The TRUE result obliges the caller to call RemoveTemporaryBar,
  // which keeps an address set by someone else from being torn down.
  if ((Bar == 0) || (Bar == PMC_BAR_MASK)) {
    PciExpressAnd16 (Config + 0x04, 0xFFF9);
    PciExpressWrite32 (Config + 0x10, Base);
    PciExpressOr16 (Config + 0x04, 6);
    Set = TRUE;
  }

  *BarInUse = PciExpressRead32 (Config + 0x10) & PMC_BAR_MASK;
  return Set;
}

STATIC
VOID
RemoveTemporaryBar (
  IN UINTN  Config
  )
{
  // Decoding and bus mastering go off before the address disappears, so the borrowed window can be
  // used by another function next.
  PciExpressAnd16 (Config + 0x04, 0xFFF9);
  PciExpressWrite32 (Config + 0x10, 0);
}

/// The restore list's state, installed as PMC_RESTORE_LIST_PPI on first
/// use; NULL when it cannot be allocated.
PMC_RESTORE_LIST_PPI *
EFIAPI
GetPmcRestoreList (
  VOID
  )
{
  PMC_RESTORE_LIST_PPI  *State = NULL;
  // The state lives in a PPI so that the write offset and entry count carry over from one call to
  // the next.
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPmcRestoreListPpiGuid, 0, NULL, (VOID **)&State)) && (State != NULL)) {
    return State;
  }

  // Zeroed memory makes EntryCount 0, which is how AppendPmcRestoreWrite recognises the first
  // entry. The descriptor is allocated too, because the PPI database keeps a pointer to it after
  // this function returns.
  State = (PMC_RESTORE_LIST_PPI *)AllocateZeroPool (sizeof (*State));
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocatePool (sizeof (*Descriptor));
  if ((State == NULL) || (Descriptor == NULL)) {
    return NULL;
  }

  State->Offset      = PMC_RESTORE_LIST_FIRST_OFFSET;
  Descriptor->Flags  = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid   = &gPmcRestoreListPpiGuid;
  Descriptor->Ppi    = State;
  if (EFI_ERROR (PeiServicesInstallPpi (Descriptor))) {
    return NULL;
  }

  return State;
}

/// Records a USB2 PHY write in the PMC's restore list (LP only).
VOID
EFIAPI
AppendPmcRestoreWrite (
  IN UINT16  Offset,
  IN UINT32  Value,
  IN UINT32  TempMmio
  )
{
  if (!IsLp ()) {
    return;
  }

  UINTN    Config = PCH_PMC_CONFIG (0);
  UINT32   Bar    = 0;
  BOOLEAN  Set    = SetTemporaryBar (Config, TempMmio, &Bar);
  PMC_RESTORE_LIST_PPI  *State = GetPmcRestoreList ();
  if ((State != NULL) && (Bar != 0) && (Bar != PMC_BAR_MASK)) {
    // The header word goes in once, in front of the first entry, and moves the offset past itself.
    if (State->EntryCount == 0) {
      MmioWrite32 (Bar + State->Offset, PMC_RESTORE_HEADER_WORD);
      State->Offset += PMC_RESTORE_HEADER_SIZE;
    }

    State->EntryCount++;
    // An entry is three dwords: command, register and value. The command works out as 0x0007CA28,
    // and offset 0x7034 gives 0x7034000F as the second dword. FinishPmcRestoreHeader counts on
    // three dwords per entry.
    MmioWrite32 (Bar + State->Offset, 0x28U | ((UINT32)USB2_PHY_PORT << 8) | ((UINT32)SIDEBAND_WRITE << 16));
    MmioWrite32 (Bar + State->Offset + 4, 0x0FU | ((UINT32)Offset << 16));
    MmioWrite32 (Bar + State->Offset + 8, Value);
    State->Offset += PMC_RESTORE_ENTRY_SIZE;
  }

  // The BAR is taken down only if this call put it up.
  if (Set) {
    RemoveTemporaryBar (Config);
  }
}

STATIC
VOID
EndPmcRestoreList (
  IN UINT32  TempMmio
  )
{
  UINTN    Config = PCH_PMC_CONFIG (0);
  UINT32   Bar    = 0;
  BOOLEAN  Set    = SetTemporaryBar (Config, TempMmio, &Bar);
  PMC_RESTORE_LIST_PPI  *State = GetPmcRestoreList ();
  if ((State != NULL) && (Bar != 0) && (Bar != PMC_BAR_MASK)) {
    // Closes the list at the current offset. A PHY write recorded later would land behind the end
    // mark, so this has to follow the last UsbPhyWrite.
    MmioWrite32 (Bar + State->Offset, PMC_RESTORE_END_ENTRY);
    State->Offset += 4;
  }

  if (Set) {
    RemoveTemporaryBar (Config);
  }
}

/// The header words in front of the list, then the PMC told the list is there.
STATIC
VOID
FinishPmcRestoreHeader (
  IN UINT32  TempMmio
  )
{
  UINTN    Config = PCH_PMC_CONFIG (0);
  UINT32   Bar    = 0;
  BOOLEAN  Set    = SetTemporaryBar (Config, TempMmio, &Bar);
  PMC_RESTORE_LIST_PPI  *State = GetPmcRestoreList ();
  if ((State != NULL) && (Bar != 0) && (Bar != PMC_BAR_MASK)) {
    // The header is a row of 16-bit words from the start of the BAR, and 16 - K is the index of
    // the next one. The first word is present only when entries were recorded, and 0x0F00 ends the
    // row, so with no entries and Flag 0 it is the sole word.
    UINT32  Count = State->EntryCount;
    UINT32  K     = 16;
    if (Count > 0) {
      MmioWrite16 (Bar, 0x0100);
      K = 15;
    }

    if (State->Flag != 0) {
      // The 8-bit V is stored with its low nibble in bits 12-15 and its high nibble in bits 0-3.
      // With two entries K is 15 and V is 6 - 15 + 1 + 16 = 8, so 0x8300 goes to Bar + 2 and the
      // end word to Bar + 4. The subtraction may wrap on the way; the unsigned additions bring it
      // back.
      UINT32  V = (Count * 3 - K + ((Count > 0) ? 1 : 0) + 0x10) & 0xFF;
      MmioWrite16 (Bar + 2 * (16 - K), (UINT16)((V << 12) | (V >> 4) | 0x300));
      K--;
    }

    MmioWrite16 (Bar + 2 * (16 - K), 0x0F00);
    // Set after the whole header is written, so the PMC is not pointed at an incomplete list.
    PciExpressOr8 (Config + 0xA6, 1);
  }

  if (Set) {
    RemoveTemporaryBar (Config);
  }
}

VOID
EFIAPI
SetUsbPowerBits (
  IN UINT32  TempMmio,
  IN UINT32  Phase
  )
{
  // Phase 2 is the one that does any work. On LP it seals the restore list first, so
  // ProgramUsb2Phy must have finished by then.
  if (Phase != 2) {
    return;
  }

  if (IsLp ()) {
    EndPmcRestoreList (TempMmio);
    FinishPmcRestoreHeader (TempMmio);
  }

  UINT32  Pwrm = 0;
  if (GetPchPwrmBase (&Pwrm)) {
    MmioOr32 (Pwrm + 0x18, 0x20000000U);
  }
}

// ---------------------------------------------------------------------------
// USB2 PHY and USB3 lanes
// ---------------------------------------------------------------------------

STATIC
UINT32
UsbPhyRead (
  IN UINT16  Offset
  )
{
  UINT32  Value    = 0;
  UINT8   Response = 0;
  SendP2sbSidebandMessage (SIDEBAND_READ, USB2_PHY_PORT, Offset, 0, 0, &Value, &Response);
  return Value;
}

STATIC
VOID
UsbPhyWrite (
  IN UINT16  Offset,
  IN UINT32  Value,
  IN UINT32  TempMmio
  )
{
  // The full resulting value is recorded, not the change, so that the replay needs no read of the
  // PHY. Writes that bypass this function are missing from the restore list.
  UINT8  Response = 0;
  SendP2sbSidebandMessage (SIDEBAND_WRITE, USB2_PHY_PORT, Offset, 1, 0, &Value, &Response);
  AppendPmcRestoreWrite (Offset, Value, TempMmio);
}

VOID
EFIAPI
ProgramUsb2Phy (
  IN UINT8   *Usb,
  IN UINT32  TempMmio
  )
{
  UsbPhyWrite (0x402B, UsbPhyRead (0x402B) | 0x00400000U, TempMmio);
  UsbPhyWrite (0x4001, UsbPhyRead (0x4001) | 0x02000000U, TempMmio);
  UsbPhyWrite (0x7034, 0x50000000U, TempMmio);
  UsbPhyWrite (0x7038, 0x0A70FCF6U, TempMmio);
  UsbPhyWrite (0x703C, 0x1FBBC000U, TempMmio);

  UINT32  Value = UsbPhyRead (0x7F03);
  // Bit 26 is set only while bit 27 is clear; otherwise the register is neither written nor
  // recorded.
  if ((Value & BIT27) == 0) {
    UsbPhyWrite (0x7F03, Value | 0x04000000U, TempMmio);
  }

  UsbPhyWrite (0x7F04, UsbPhyRead (0x7F04) | 0x600, TempMmio);

  UINT32  Ports = CountPchUsb2Ports ();
  // Ports count from 1 here because the number is part of the PHY offset, while the policy entries
  // start at 0. Port 3 uses entry 2 and the registers 0x4300, 0x4326 and 0x4308.
  for (UINT32 Port = 1; (Port <= Ports) && (Port <= PCH_MAX_USB2_PORTS); Port++) {
    CONST UINT8  *Entry = Usb + USB2_ENTRIES + USB_ENTRY_SIZE * (Port - 1);
    UINT16       Offset = (UINT16)((0x40 | Port) << 8);
    // Only the port's fields in bits 8-14 change.
    Value = UsbPhyRead (Offset) & ~0x7F00U;
    // Entry bytes 9, 8 and 11 fill bits 8-10, 11-13 and 14. The values 3, 5 and 1 give 0x300 +
    // 0x2800 + 0x4000 = 0x6B00. Extra high bits in the policy bytes are masked off.
    Value |= ((UINT32)(Entry[9] & 7) << 8) | ((UINT32)(Entry[8] & 7) << 11) | ((UINT32)(Entry[11] & 1) << 14);
    UsbPhyWrite (Offset, Value, TempMmio);

    Offset = (UINT16)((Port << 8) | 0x4026);
    Value  = (UsbPhyRead (Offset) & ~0x01800000U) | ((UINT32)(Entry[10] & 3) << 23);
    UsbPhyWrite (Offset, Value, TempMmio);

    Offset = (UINT16)((Port << 8) | 0x4008);
    UsbPhyWrite (Offset, (UsbPhyRead (Offset) & 0xFFFFDBFFU) | 0x1A80, TempMmio);
  }
}

VOID
EFIAPI
TuneUsb3Lanes (
  IN UINT8  *Usb
  )
{
  UINT32  Ports = CountPchUsb3Ports ();
  for (UINT32 Port = 0; (Port < Ports) && (Port < PCH_MAX_USB3_PORTS); Port++) {
    UINT32  Word = BlockRead32 (Usb, USB3_ENTRIES + USB_ENTRY_SIZE * Port + 8);
    // Bits 0 and 7 say whether the fields above them are valid; with neither set the lane keeps
    // its present values.
    if ((Word & (BIT0 | BIT7)) == 0) {
      continue;
    }

    UINT8           Lane;
    UINT8           Owner;
    UINT8           PhyPort;
    HSIO_LANE_BASE  Base;
    // A port is passed over when its lane cannot be found or the lane's owner is not 1, so lanes
    // assigned to something else are not retuned. Base is filled in by the last call of the chain
    // and is valid only past this test.
    if (EFI_ERROR (GetUsb3PortLane (Port, &Lane)) || EFI_ERROR (GetHsioLaneInfo (Lane, &Owner, &PhyPort)) ||
        (Owner != 1) || EFI_ERROR (GetHsioLaneRegisterBase (Lane, &Base)))
    {
      continue;
    }

    // Both fields are six bits wide and land in bits 16-21 of their registers. A word of 0x29AB
    // has both valid bits set and writes 0x15 at 0x94 and 0x29 at 0xA0.
    if ((Word & BIT0) != 0) {
      ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0x94), 0xFFC0FFFFU, (Word & 0x7E) << 15);
    }

    if ((Word & BIT7) != 0) {
      ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0xA0), 0xFFC0FFFFU, (Word & 0x3F00) << 8);
    }

    // Bit 1 is taken low and then high after the new values are in place, so these two writes must
    // remain separate and last.
    ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0xCC), ~(UINT32)BIT1, 0);
    ModifyPchSidebandReg32 (Base.Port, (UINT16)(Base.Base + 0xCC), 0xFFFFFFFF, BIT1);
  }
}

// ---------------------------------------------------------------------------
// xHCI
// ---------------------------------------------------------------------------

/// The USB3 index of the port the debug capability holds, or -1.
STATIC
INT32
FindXhciDebugPort (
  IN UINT32  Mmio,
  IN UINT32  Usb3Ports
  )
{
  // The upper half of the register at 0x10 holds the start of the extended capability list in
  // dwords, hence the factor of 4. Each entry's next pointer is also in dwords, relative to that
  // entry.
  UINT32  Offset = (MmioRead32 (Mmio + 0x10) >> 16) * 4;
  // The list lives in the controller's 64 KB window; a broken one ends the walk.
  for (UINT32 Step = 0; (Offset != 0) && (Offset < 0x10000 - 0x28) && (Step < 64); Step++) {
    UINT32  Capability = MmioRead32 (Mmio + Offset);
    if ((Capability & 0xFF) == XHCI_CAPABILITY_DEBUG) {
      // A debug capability that is not enabled holds no port, so every port may then be reset.
      if ((MmioRead32 (Mmio + Offset + 0x20) & BIT0) == 0) {
        return -1;
      }

      // The top byte is a port number counted from 1 over all ports, the first of which is at
      // 0x480. On LP, port 13 gives (13 + 0x47) * 0x10 = 0x540, which is USB3 index 0. A lower
      // number is a USB2 port and yields -1, as does an index past the last USB3 port.
      UINT32  Register = (((MmioRead32 (Mmio + Offset + 0x24) >> 24) & 0xFF) + 0x47) * 0x10;
      UINT32  Base     = Usb3PortBase ();
      if ((Register < Base) || ((Register - Base) / 0x10 >= Usb3Ports)) {
        return -1;
      }

      return (INT32)((Register - Base) / 0x10);
    }

    UINT32  Next = (Capability >> 8) & 0xFF;
    if (Next == 0) {
      return -1;
    }

    Offset += Next * 4;
  }

  return -1;
}

BOOLEAN
EFIAPI
DisableXhciPorts (
  IN UINT32  Mmio,
  IN UINT32  Usb2Mask,
  IN UINT32  Usb3Mask
  )
{
  // The masks cover 10 USB2 and 6 USB3 ports on LP, 15 and 10 otherwise. Disables are only added:
  // bits already set within the masks stay set, even if the policy now enables the port.
  UINT32  Mask2  = IsLp () ? 0x3FF : 0x7FFF;
  UINT32  Mask3  = IsLp () ? 0x3F : 0x3FF;
  UINT32  Old2   = MmioRead32 (Mmio + XHCI_USB2_DISABLES);
  UINT32  Old3   = MmioRead32 (Mmio + XHCI_USB3_DISABLES);
  UINT32  New2   = (Old2 & Mask2) | (Usb2Mask & Mask2);
  UINT32  Cur3   = Old3 & Mask3;

  for (UINT32 Port = 0; Port < 10; Port++) {
    UINT32  Bit = 1U << Port;
    // Ports that are already disabled are skipped, as their link needs no second shutdown.
    if (((Usb3Mask & Mask3 & Bit) == 0) || ((Cur3 & Bit) != 0)) {
      continue;
    }

    UINT32  Status = Mmio + Usb3PortBase () + 0x10 * Port;
    // Writing 1 to the port-enabled bit disables the port. The link state is then polled for up to
    // 1 ms; if the disabled state never shows, the port is still added to the mask.
    MmioOr32 (Status, BIT1);
    for (UINT32 Poll = 0; Poll < XHCI_DISABLE_POLLS; Poll++) {
      if ((MmioRead32 (Status) & XHCI_PORT_LINK_STATE) == XHCI_PORT_LINK_DISABLED) {
        break;
      }

      MicroSecondDelay (10);
    }

    Cur3 |= Bit;
    // Bit 16 is the link state write strobe. ORing 0xA0 onto the disabled state (4 in bits 5-8)
    // gives 5, RxDetect.
    MmioOr32 (Status, 0x100A0);
  }

  MmioWrite32 (Mmio + XHCI_USB2_DISABLES, New2);
  MmioWrite32 (Mmio + XHCI_USB3_DISABLES, Cur3);
  // The registers are read back, so a write that did not stick does not ask for a reset. TRUE
  // tells the caller that new disables are pending.
  return (MmioRead32 (Mmio + XHCI_USB2_DISABLES) != Old2) || (MmioRead32 (Mmio + XHCI_USB3_DISABLES) != Old3);
}

/// Port disables programmed elsewhere take effect only at a reset: reset
/// when any is set.
STATIC
VOID
ResetIfUsbPortsDisabled (
  IN UINT32  Mmio
  )
{
  EFI_BOOT_MODE  Mode = UsbBootMode (NULL);
  // On a resume or in recovery the disables are left alone and no reset is made.
  if ((Mode == BOOT_ON_S3_RESUME) || (Mode == BOOT_ON_S3_RESUME_OR_SIMILAR) || (Mode == BOOT_IN_RECOVERY)) {
    return;
  }

  // Only ports that exist count: with 14 USB2 ports the last term is 0x3FFF.
  UINT32  Usb2 = MmioRead32 (Mmio + XHCI_USB2_DISABLES) & (IsLp () ? 0x3FF : 0x7FFF) & ((1U << CountPchUsb2Ports ()) - 1);
  UINT32  Usb3 = MmioRead32 (Mmio + XHCI_USB3_DISABLES) & (IsLp () ? 0x3F : 0x3FF) & ((1U << CountPchUsb3Ports ()) - 1);
  if ((Usb2 == 0) && (Usb3 == 0)) {
    return;
  }

  //
  // The disables survive a reset and take effect at one: they are cleared
  // first, so the reset brings the ports back and the next boot finds none
  // (rather than resetting again on every boot).
  //
  MmioAnd32 (Mmio + XHCI_USB2_DISABLES, ~Usb2);
  MmioAnd32 (Mmio + XHCI_USB3_DISABLES, ~Usb3);

  // The watchdog is told first, since nothing after the reset write can be relied on to run. A
  // missing watchdog PPI does not hold up the reset.
  PLATFORM_WATCHDOG_PPI  *Watchdog = NULL;
  if (!EFI_ERROR (PeiServicesLocatePpi (&gPlatformWatchdogPpiGuid, 0, NULL, (VOID **)&Watchdog)) && (Watchdog != NULL)) {
    Watchdog->ExpectReset ();
  }

  IoWrite8 (0xCF9, 6);
}

VOID
EFIAPI
ProgramXhciRegisters (
  IN UINTN   Config,
  IN UINT32  Mmio
  )
{
  BOOLEAN  Lp     = IsLp ();
  UINT32   Counts = MmioRead32 (Mmio + XHCI_PORT_COUNTS);
  UINT32   N3     = (Counts >> 8) & 0xFF;

  PciExpressOr8 (Config + 0x41, 1);
  PciExpressOr8 (Config + 0x42, 0x34);
  PciExpressOr32 (Config + 0x44, 0xFC688);
  PciExpressWrite32 (Config + 0x50, 0x0FCE6E5F);
  if (Lp) {
    MmioAnd32 (Mmio + 0x80C0, ~(UINT32)0x400);
  }

  // Through D3 and back.
  PciExpressOr16 (Config + 0x74, 3);
  // Lets the function settle in D3 before it is brought back.
  MicroSecondDelay (20);
  PciExpressAnd8 (Config + 0x74, 0xFC);
  // The settings made before D3 are written again, because a return from D3hot may reset a
  // function's registers. The value at 0x50 now has bit 2 clear.
  PciExpressOr8 (Config + 0x41, 1);
  PciExpressOr8 (Config + 0x42, 0x34);
  PciExpressOr32 (Config + 0x44, 0xFC688);
  PciExpressWrite32 (Config + 0x50, 0x0FCE6E5B);

  // The top byte of the structural parameters is the controller's port count. It is set to the sum
  // of the two counts less one: 12 and 6 give 17.
  MmioWrite32 (Mmio + 4, (MmioRead32 (Mmio + 4) & 0x00FFFFFF) | ((((Counts & 0xFF) + N3 - 1) & 0xFF) << 24));

  PciExpressAnd16 (Config + 0xA2, 0xFFF3);
  PciExpressOr32 (Config + 0xAC, 0x40000);
  PciExpressAndThenOr32 (Config + 0xA4, 0xFFFFDFFFU, 0x1800);
  PciExpressOr32 (Config + 0xA8, 0x24000);

  MmioWrite32 (Mmio + 0x0C, (MmioRead32 (Mmio + 0x0C) & 0xFF00) | 0x0200000A);
  MmioAnd32 (Mmio + 0x8008, 0xFFF7FFFFU);
  MmioAndThenOr32 (Mmio + 0x80A4, 0xFFFEFFFFU, 0x4980009CU);
  MmioOr32 (Mmio + 0x80A8, 0x01000000U);
  MmioAndThenOr32 (Mmio + 0x80E0, 0xFFBFFDFFU, 0x10040);
  MmioOr32 (Mmio + 0x80FC, 0x02000000U);
  MmioAnd32 (Mmio + 0x80F0, 0xFFEFFFFFU);
  MmioAndThenOr32 (Mmio + 0x8154, 0xFFDFFFFFU, 0x2000);
  MmioAndThenOr32 (Mmio + 0x816C, 0xFFFFC0FFU, 0xE401C);

  UINT32   Generation = QueryPchGeneration ();
  UINT32   Stepping   = QueryPchStepping ();
  // Early steppings of the first generation take a different value at 0x8140 and two extra bits at
  // 0x80B4. The limit is 0x25 on LP and 3 otherwise.
  BOOLEAN  Early      = (Generation == PCH_GENERATION_1) && ((Lp && (Stepping < 0x25)) || (!Lp && (Stepping < 3)));
  MmioWrite32 (Mmio + 0x8140, Early ? 0xFF08003CU : 0xFF00F03CU);

  MmioAndThenOr32 (Mmio + 0x81C4, 0xFFFFFFF3U, 0x903);
  MmioOr32 (Mmio + 0x8094, 0xC00040);
  MmioAnd32 (Mmio + 0x809C, 0x7FFFFFFFU);
  MmioAndThenOr32 (Mmio + 0x80B0, 0xFEF8FFFFU, 0x800000);
  if (Early) {
    MmioOr32 (Mmio + 0x80B4, 0x24);
  }

  MmioOr32 (Mmio + 0x80B8, 0x40000000U);
  MmioOr32 (Mmio + 0x80EC, 0xA0000);
  MmioAndThenOr32 (Mmio + 0x8110, 0xFFFFFFFBU, 0x100800);
  MmioOr32 (Mmio + 0x8144, 0x100);
  MmioOr32 (Mmio + 0x8164, 0xFC);
  MmioAndThenOr32 (Mmio + 0x8174, 0xFFFFFC0AU, 0x01000C0AU);
  MmioOr32 (Mmio + 0x817C, 0x033200A3U);
  MmioOr32 (Mmio + 0x8180, 0xCB0028);
  MmioOr32 (Mmio + 0x8184, 0x64001E);
  MmioAndThenOr32 (Mmio + 0x818C, 0xFFFFFEFFU, 0x10000);
  MmioOr32 (Mmio + 0x8194, 0x02000000U);
  MmioAndThenOr32 (Mmio + 0x819C, 0xFFFFF37DU, 0x11737D);
  MmioAnd32 (Mmio + 0x81B4, 0xFFFFFC00U);
  MmioOr32 (Mmio + 0x81BC, 0x80000000U);
  MmioOr32 (Mmio + 0x8760, 1);

  UINT32  Field = Lp ? 0x3F : 0x3FF;
  // The enabled USB3 ports are the complement of the disables: 0x09 on LP gives 0x36. The disable
  // register must have its final value by now, which is why ConfigureXhci handles the disables
  // first. Bit 30 set earlier in 0x80B8 lies outside Field and survives.
  UINT32  Ports = ~MmioRead32 (Mmio + XHCI_USB3_DISABLES) & Field;
  MmioAndThenOr32 (Mmio + 0x80B8, ~Field, Ports);

  // On S3 resume the ports are not warm reset.
  if (UsbBootMode (NULL) == BOOT_ON_S3_RESUME) {
    return;
  }

  // Every USB3 port but the debug port goes through a warm reset.
  INT32  Debug = FindXhciDebugPort (Mmio, N3);
  for (UINT32 Port = 0; (Port < N3) && (Port < 16); Port++) {
    if ((INT32)Port != Debug) {
      UINT32  Status = Mmio + Usb3PortBase () + 0x10 * Port;
      // Bit 31 starts the warm reset. Bit 1 is masked out because writing back a 1 would disable
      // the port. The reset is not waited for here; ClearUsb3PortResets does that.
      MmioWrite32 (Status, (MmioRead32 (Status) & 0xFFFFFFFDU) | 0x80000000U);
    }
  }
}

VOID
EFIAPI
ClearUsb3PortResets (
  IN UINT32  Mmio
  )
{
  UINT32  N3    = (MmioRead32 (Mmio + XHCI_PORT_COUNTS) >> 8) & 0xFF;
  // The debug port is left out of both loops below, just as ProgramXhciRegisters left it out of
  // the reset, so a debug connection keeps running.
  INT32   Debug = FindXhciDebugPort (Mmio, N3);
  if (N3 > 16) {
    N3 = 16;
  }

  // The ports are polled together, so the limit of about 120 ms applies to the whole set and not
  // to each port. On a timeout the change bits are cleared all the same.
  for (UINT32 Poll = 0; Poll < XHCI_WARM_RESET_POLLS; Poll++) {
    UINT32  Any = 0;
    for (UINT32 Port = 0; Port < N3; Port++) {
      if ((INT32)Port != Debug) {
        Any |= MmioRead32 (Mmio + Usb3PortBase () + 0x10 * Port);
      }
    }

    if ((Any & XHCI_PORT_RESET) == 0) {
      break;
    }

    MicroSecondDelay (10);
  }

  for (UINT32 Port = 0; Port < N3; Port++) {
    if ((INT32)Port != Debug) {
      UINT32  Status = Mmio + Usb3PortBase () + 0x10 * Port;
      // Bits 17-23 are the port's change bits, which are cleared by writing 1. Bit 1 is again kept
      // at 0 so that the port is not disabled.
      MmioWrite32 (Status, (MmioRead32 (Status) & 0xFFFFFFFDU) | 0xFE0000U);
    }
  }
}

/// TRUE when this boot is a wake from S5.
STATIC
BOOLEAN
IsWakeFromS5 (
  VOID
  )
{
  UINT16  Acpi = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&Acpi)) || (Acpi == 0)) {
    return FALSE;
  }

  // Three signs are needed: the ACPI wake status, bits 1 and 2 of the PMC's 0xA4 both clear, and
  // sleep type 7 in the PM1 control register. A missing or zero ACPI base has already returned
  // FALSE, which avoids reads near port 0.
  return ((IoRead16 (Acpi) & BIT15) != 0) && ((PciExpressRead8 (PCH_PMC_CONFIG (0xA4)) & 6) == 0) &&
         (((IoRead32 (Acpi + 4) >> 10) & 7) == 7);
}

STATIC
VOID
SsicPhyModify (
  IN UINT16  Offset,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  // A read-modify-write on the SSIC PHY. Unlike UsbPhyWrite it records nothing in the PMC's
  // restore list.
  UINT32  Value    = 0;
  UINT8   Response = 0;
  SendP2sbSidebandMessage (SIDEBAND_READ, SSIC_PHY_PORT, Offset, 0, 0, &Value, &Response);
  Value = (Value & AndMask) | OrMask;
  SendP2sbSidebandMessage (SIDEBAND_WRITE, SSIC_PHY_PORT, Offset, 1, 0, &Value, &Response);
}

/// One SSIC port's controller registers (Shift: 0 for port 1, 0x30 or
/// 0x110 apart for port 2).
STATIC
VOID
ConfigureSsicPort (
  IN UINT32   Mmio,
  IN BOOLEAN  Second
  )
{
  if ((QueryPchStepping () == 0x23) || (QueryPchStepping () == 0x24)) {
    MmioOr32 (Mmio + 0x816C, 0x20);
  }

  UINT32  Near = Second ? 0x30 : 0;        // 0x8808.. -> 0x8838..
  UINT32  Far  = Second ? 0x110 : 0;       // 0x890C.. -> 0x8A1C..
  MmioAnd32 (Mmio + 0x8808 + Near, 0xFFFFFFE3U);
  MmioWrite32 (Mmio + 0x890C + Far, 0x22C002);
  MmioWrite32 (Mmio + 0x8910 + Far, 0xA2C002);
  MmioWrite32 (Mmio + 0x8914 + Far, 0x228002);
  MmioWrite32 (Mmio + 0x8918 + Far, 0xA28002);
  // The write at 0x891C exists for the first port alone. From there on the two ports are 0x10C
  // apart and not 0x110, so the registers below are spelled out: 0x8920 + Far would hit 0x8A30
  // instead of 0x8A2C.
  if (!Second) {
    MmioWrite32 (Mmio + 0x891C, 0x33C00A);
  }

  MmioOr32 (Mmio + 0x880C + Near, 0x02000000U);
  MmioWrite32 (Mmio + (Second ? 0x8A2C : 0x8920), 0x04038001U);
  MmioOr32 (Mmio + 0x8810 + Near, 4);
  MmioWrite32 (Mmio + (Second ? 0x8A30 : 0x8924), 0x04048001U);
}

VOID
EFIAPI
ConfigureSsic (
  IN UINT32       Mmio,
  IN CONST UINT8  *Usb
  )
{
  if (!IsLp ()) {
    return;
  }

  UINT32  State = MmioRead32 (Mmio + XHCI_SSIC_STATE);
  // With neither state bit set, both ports get bits 30 and 31 and the PHY is left alone.
  if ((State & (BIT1 | BIT2)) == 0) {
    MmioOr32 (Mmio + 0x880C, 0xC0000000U);
    MmioOr32 (Mmio + 0x883C, 0xC0000000U);
    return;
  }

  FLASH_ACCESS_PPI  *Flash = NULL;
  UINT8             Strap  = 0;
  // The strap decides whether the PHY may be programmed. If the flash PPI is missing, the read
  // fails or bit 4 is set, nothing is changed.
  if (EFI_ERROR (PeiServicesLocatePpi (&gFlashAccessPpiGuid, 0, NULL, (VOID **)&Flash)) || (Flash == NULL) ||
      EFI_ERROR (Flash->ReadPchStrap (Flash, 0xC4, 1, &Strap)) || ((Strap & BIT4) != 0))
  {
    return;
  }

  BOOLEAN  Port1 = (BlockRead32 (Usb, USB_SSIC_PORT1) & BIT0) != 0;
  BOOLEAN  Port2 = (BlockRead32 (Usb, USB_SSIC_PORT2) & BIT0) != 0;

  SsicPhyModify (0xF00C, 0xFFFFFFB3U, 0x33);
  SsicPhyModify (0xF038, 0xFFFFFFFF, 1);
  // Runs between the common PHY settings at 0xF00C and 0xF038 and the final one at 0xF03C. The
  // first port's registers start at 0x1000 and the second's at 0x3000.
  for (UINT32 Index = 0; Index < 2; Index++) {
    if (!((Index == 0) ? Port1 : Port2)) {
      continue;
    }

    UINT16  Base = (Index == 0) ? 0x1000 : 0x3000;
    SsicPhyModify (Base + 0x50, 0xFFFFFF20U, 0x01000020U);
    // Bit 26 of this register is set after each of the three changes at 0x50, 0x58 and 0x60, so
    // each change and its write here belong together.
    SsicPhyModify (Base + 0x54, 0xFFFFFFFF, 0x04000000U);
    SsicPhyModify (Base + 0x58, 0xFFFFFFFF, 0x10000);
    SsicPhyModify (Base + 0x54, 0xFFFFFFFF, 0x04000000U);
    SsicPhyModify (Base + 0x60, 0xFF00FFFFU, 0);
    SsicPhyModify (Base + 0x54, 0xFFFFFFFF, 0x04000000U);
  }

  SsicPhyModify (0xF03C, 0xFFFFFFFF, 0x10101);

  MmioAndThenOr32 (Mmio + 0x8804, 0xFFFDFFF7U, 0x10000);
  if (Port1) {
    ConfigureSsicPort (Mmio, FALSE);
    MmioOr32 (Mmio + 0x8904, 0x02800000U);
  }

  if (Port2) {
    ConfigureSsicPort (Mmio, TRUE);
    MmioOr32 (Mmio + 0x8A14, 0x02800000U);
  }

  // A port that is on in the policy and present in State gets bit 30 alone; otherwise bits 30 and
  // 31 are set, as in the early exit above. With just the first port on and State 2, 0x880C gets
  // 0x40000000 and 0x883C gets 0xC0000000.
  MmioAndThenOr32 (Mmio + 0x880C, 0xFE1FFFFFU, (Port1 && ((State & BIT1) != 0)) ? 0x40000000U : 0xC0000000U);
  MmioOr32 (Mmio + 0x883C, (Port2 && ((State & BIT2) != 0)) ? 0x40000000U : 0xC0000000U);

  if ((Port1 || Port2) && IsWakeFromS5 ()) {
    // The SSIC devices come back from S5 through a power cycle of the
    // first two ports and a controller reset.
    UINT32  First = Mmio + Usb3PortBase () + 0x10;
    MicroSecondDelay (100);
    // Bit 9 is port power. On LP this drops it at 0x550 and 0x560, and the 150 ms delay lets the
    // devices lose power before it returns.
    MmioAnd32 (First, ~(UINT32)BIT9);
    MmioAnd32 (First + 0x10, ~(UINT32)BIT9);
    MicroSecondDelay (150000);
    MmioOr32 (First, BIT9);
    MmioOr32 (First + 0x10, BIT9);
    // Starts the host controller reset; the bit clears itself when the reset is done. After the
    // first millisecond the wait is limited to 8000 polls of 100 us, or 800 ms, and a timeout is
    // not reported.
    MmioOr32 (Mmio + 0x80, BIT1);
    MicroSecondDelay (1000);
    for (UINT32 Poll = 0; (Poll < XHCI_RESET_POLLS) && ((MmioRead32 (Mmio + 0x80) & BIT1) != 0); Poll++) {
      MicroSecondDelay (100);
    }
  }
}

/// Which ports each overcurrent pin guards.
STATIC
VOID
ProgramUsbOvercurrentMap (
  IN CONST UINT8  *Usb,
  IN UINTN        Config
  )
{
  // One mask of ports per overcurrent pin. A pin number of 8 or more in the policy means that no
  // pin guards the port. If USB2 entries 0 and 1 both name pin 2, Usb2Map[2] is 3 and goes to
  // 0xB8.
  UINT32  Usb2Map[8] = { 0 };
  UINT32  Usb3Map[8] = { 0 };

  UINT32  Ports = CountPchUsb3Ports ();
  for (UINT32 Port = 0; (Port < Ports) && (Port < PCH_MAX_USB3_PORTS); Port++) {
    UINT8  Pin = Usb[USB3_ENTRIES + USB_ENTRY_SIZE * Port + 4];
    if (Pin < 8) {
      Usb3Map[Pin] |= 1U << Port;
    }
  }

  Ports = CountPchUsb2PortSlots ();
  for (UINT32 Port = 0; (Port < Ports) && (Port < 16); Port++) {
    UINT8  Pin = Usb[USB2_ENTRIES + USB_ENTRY_SIZE * Port + 4];
    if (Pin < 8) {
      Usb2Map[Pin] |= 1U << Port;
    }
  }

  // All eight pins are written for both port types, so a pin nobody uses is cleared and keeps no
  // earlier mapping.
  for (UINT32 Pin = 0; Pin < 8; Pin++) {
    PciExpressWrite32 (Config + 0xD0 + 4 * Pin, Usb3Map[Pin]);
    PciExpressWrite32 (Config + 0xB0 + 4 * Pin, Usb2Map[Pin]);
  }
}

VOID
EFIAPI
ConfigureXhci (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  UINT8   *Usb     = FindPchBlock (Post, &gPchUsbBlockGuid);
  UINT32  TempMmio = BlockRead32 (FindPchBlock (Post, &gSiliconBlockGuid), OFFSET_OF (SILICON_BLOCK, TempMmioBase));
  UINTN   Config   = PCH_XHCI_CONFIG (0);
  if ((Usb == NULL) || (TempMmio == 0) || (PciExpressRead16 (Config) == 0xFFFF)) {
    return;
  }

  // On parts other than LP, bits 3 and 5 of this sideband register are cleared for the duration
  // and set again at the end. Past this point the function must not return early, or these bits
  // and the temporary BAR stay behind.
  BOOLEAN  H = !IsLp ();
  if (H) {
    ModifyPchSidebandReg32 (0xEA, 0x8088, 0xFFFFFFD7U, 0);
  }

  PciExpressWrite32 (Config + 0x10, TempMmio);
  PciExpressOr16 (Config + 0x04, 6);

  UINT32  Options = BlockRead32 (Usb, PCH_POLICY_OPTIONS);
  if ((Options & USB_OPTION_DEBUG_ENABLE) != 0) {
    MmioOr32 (TempMmio + 0x80EC, 1);
  }

  BOOLEAN  Stop = FALSE;
  // The policy's disables are applied unless the option says to keep the existing ones, and on S3
  // resume regardless of that option. In the other case, disables found in the registers are dealt
  // with by a reset.
  if (((Options & USB_OPTION_KEEP_DISABLES) == 0) || (UsbBootMode (NULL) == BOOT_ON_S3_RESUME)) {
    UINT32  Usb2Mask = 0;
    UINT32  Usb3Mask = 0;
    UINT32  Ports    = CountPchUsb2Ports ();
    for (UINT32 Port = 0; (Port < Ports) && (Port < PCH_MAX_USB2_PORTS); Port++) {
      // A clear bit 0 in a port's entry means the port is off: with entries 1 and 3 clear, the
      // mask is 0x0A.
      Usb2Mask |= ((Usb[USB2_ENTRIES + USB_ENTRY_SIZE * Port] & BIT0) == 0) ? (1U << Port) : 0;
    }

    Ports = CountPchUsb3Ports ();
    for (UINT32 Port = 0; (Port < Ports) && (Port < PCH_MAX_USB3_PORTS); Port++) {
      Usb3Mask |= ((Usb[USB3_ENTRIES + USB_ENTRY_SIZE * Port] & BIT0) == 0) ? (1U << Port) : 0;
    }

    if (DisableXhciPorts (TempMmio, Usb2Mask, Usb3Mask)) {
      // The new disables take effect at the reset; nothing more is
      // programmed with them pending.
      CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
      (*PeiServices)->ResetSystem2 (EfiResetWarm, EFI_SUCCESS, 0, NULL);
      // Should the reset call return, the flag skips the programming but still lets the cleanup
      // below run.
      Stop = TRUE;
    }
  } else {
    ResetIfUsbPortsDisabled (TempMmio);
  }

  if (!Stop) {
    // The registers come first: the warm resets start here, and ConfigureSsic then adjusts
    // registers such as 0x816C that this call has already set.
    ProgramXhciRegisters (Config, TempMmio);
    PchProgress (0x06);
    ConfigureSsic (TempMmio, Usb);
    ProgramUsbOvercurrentMap (Usb, Config);
  }

  // Gives the borrowed window back: decoding and bus mastering go off before the BAR is cleared.
  PciExpressAnd16 (Config + 0x04, 0xFFF9);
  PciExpressWrite32 (Config + 0x10, 0);
  if (H) {
    ModifyPchSidebandReg32 (0xEA, 0x8088, 0xFFFFFFFF, 0x28);
  }
}
