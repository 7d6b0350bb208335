/** @file
  Display detection before memory.  No enumerator has run yet, so the
  hierarchies behind the PCH and PEG root ports get temporary bus numbers;
  the walk sizes every function's memory BARs (for the MMIO window below
  4 GB), looks for a display controller, optionally maps its expansion ROM
  through a temporary bridge window to see whether it holds only a legacy
  image, and takes every temporary bus number away again.
**/
#include "SystemAgent.h"

#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>

#define PEG_ENTRY_COUNT        3
#define ROM_SIGNATURE          0xAA55
#define ROM_MACHINE_TYPE       0x0A
#define ROM_PCIR_POINTER       0x18
#define PCIR_SIGNATURE         0x52494350U      // "PCIR"
#define PCIR_IMAGE_LENGTH      0x10             // in 512-byte units
#define PCIR_CODE_TYPE         0x14
#define PCIR_INDICATOR         0x15
#define PCIR_LAST_IMAGE        BIT7
#define ROM_CODE_PC_AT         0
#define ROM_CODE_EFI           3
#define EFI_MACHINE_X64        0x8664
#define EFI_MACHINE_EBC        0x0EBC
#define ROM_BLOCK              512
#define LAST_BUS               0xFF

typedef struct {
  UINT8   Bus;
  UINT8   Device;
  UINT8   Function;
  UINT8   Reserved;
  // Bit of the host bridge's DEVEN register that must be set for this port to be scanned.
  UINT16  DevenBit;
} PEG_PORT_ENTRY;

STATIC_ASSERT (sizeof (PEG_PORT_ENTRY) == 6, "PEG_PORT_ENTRY size");

// The order is also the priority: DetectPegAttachedDisplay walks the table from the top, and a
// later port does not replace a PEG display already chosen.
STATIC CONST PEG_PORT_ENTRY  mPegPorts[PEG_ENTRY_COUNT] = {
  { 0, PEG_DEVICE, 0, 0, 0x0008 },
  { 0, PEG_DEVICE, 1, 0, 0x0004 },
  { 0, PEG_DEVICE, 2, 0, 0x0002 },
};

// ---------------------------------------------------------------------------
// Configuration access through the PCI Express window.
// ---------------------------------------------------------------------------
STATIC UINT8  Cfg8 (UINT8 B, UINT8 D, UINT8 F, UINT32 R)   { return MmioRead8 (PciExpressFunctionBase (B, D, F) + R); }
STATIC UINT16 Cfg16 (UINT8 B, UINT8 D, UINT8 F, UINT32 R)  { return MmioRead16 (PciExpressFunctionBase (B, D, F) + R); }
STATIC UINT32 Cfg32 (UINT8 B, UINT8 D, UINT8 F, UINT32 R)  { return MmioRead32 (PciExpressFunctionBase (B, D, F) + R); }
STATIC VOID   SetCfg8 (UINT8 B, UINT8 D, UINT8 F, UINT32 R, UINT8 V)   { MmioWrite8 (PciExpressFunctionBase (B, D, F) + R, V); }
STATIC VOID   SetCfg16 (UINT8 B, UINT8 D, UINT8 F, UINT32 R, UINT16 V) { MmioWrite16 (PciExpressFunctionBase (B, D, F) + R, V); }
STATIC VOID   SetCfg32 (UINT8 B, UINT8 D, UINT8 F, UINT32 R, UINT32 V) { MmioWrite32 (PciExpressFunctionBase (B, D, F) + R, V); }

STATIC BOOLEAN Answers (UINT8 B, UINT8 D, UINT8 F)   { return Cfg16 (B, D, F, PCI_VENDOR_ID) != PCI_NO_DEVICE; }
STATIC UINT16  ClassOf (UINT8 B, UINT8 D, UINT8 F)   { return Cfg16 (B, D, F, PCI_CLASS_CODE); }
STATIC BOOLEAN IsDisplay (UINT16 Class)              { return (Class == PCI_CLASS_VGA) || (Class == PCI_CLASS_OLD_VGA); }

STATIC
UINT8
LastFunction (
  IN UINT8  Bus,
  IN UINT8  Device
  )
{
  // The multi-function bit is valid in function 0's header. Function numbers may have gaps, so
  // callers still test each function up to the returned one.
  return ((Cfg8 (Bus, Device, 0, PCI_HEADER_TYPE) & PCI_MULTI_FUNCTION) != 0) ? 7 : 0;
}

/**
  A configuration write to function 0 of the bus just below a bridge, so
  that the device there captures its bus number.
**/
STATIC
VOID
AnnounceBus (
  IN UINT8  Bus
  )
{
  // The vendor ID is read-only, so the write changes nothing in the device; the configuration
  // write cycle itself delivers the bus number.
  SetCfg16 (Bus, 0, 0, PCI_VENDOR_ID, 0);
}

/**
  Takes the temporary bus numbers from every bridge (function 0) on buses
  Highest down to 1.
**/
STATIC
VOID
ClearBridgesBelow (
  IN UINT8  Highest
  )
{
  // The order matters: a bridge on bus 1 leads to the buses behind it, so clearing it first would
  // cut off deeper bridges before their own numbers were removed.
  for (UINT32 Bus = Highest; Bus >= 1; Bus--) {
    for (UINT8 Device = 0; Device < 32; Device++) {
      if (Answers ((UINT8)Bus, Device, 0) && (ClassOf ((UINT8)Bus, Device, 0) == PCI_CLASS_PCI_BRIDGE)) {
        SetCfg32 ((UINT8)Bus, Device, 0, PCI_BUS_NUMBERS, 0);
      }
    }
  }
}

VOID
EFIAPI
AddMmioSize (
  IN OUT UINT32  *Total,
  IN     UINT64  Size
  )
{
  // The sum is formed in 64 bits and capped: 0xF0000000 plus 0x20000000 would wrap to 0x10000000
  // in 32 bits, but here gives 0xFFFFFFFF.
  UINT64  Sum = (UINT64)*Total + Size;

  *Total = (Sum > MAX_UINT32) ? MAX_UINT32 : (UINT32)Sum;
}

// Numbers the bridges below Bus depth first and returns the highest number used, or Bus itself if
// there is no bridge. Say bus 1 holds two bridges and the first has one more behind it: the first
// gets 2, the nested one 3, and the first one's subordinate becomes 3. The second bridge on bus 1
// then gets 4, and 4 is returned.
UINT8
EFIAPI
AssignBusNumbersBelow (
  IN UINT8  Bus
  )
{
  UINT8  Last   = Bus;
  UINT8  Result = 0;

  for (UINT8 Device = 0; Device < 32; Device++) {
    if (!Answers (Bus, Device, 0) || (ClassOf (Bus, Device, 0) != PCI_CLASS_PCI_BRIDGE)) {
      continue;
    }

    //
    // Bus numbers are 8 bits: once 255 is handed out, further bridges stay
    // without numbers rather than wrap onto bus 0.
    //
    if (Last == LAST_BUS) {
      break;
    }

    Last++;
    SetCfg8 (Bus, Device, 0, PCI_BUS_NUMBERS, Bus);
    SetCfg8 (Bus, Device, 0, PCI_SECONDARY_BUS, Last);
    // The subordinate number is opened to the maximum while the recursion runs, so that
    // configuration cycles reach buses not numbered yet. It is narrowed to the real highest bus
    // afterwards, or this bridge would also claim its siblings' buses.
    SetCfg8 (Bus, Device, 0, PCI_SUBORDINATE_BUS, LAST_BUS);
    AnnounceBus (Last);
    UINT8  Sub = AssignBusNumbersBelow (Last);
    SetCfg8 (Bus, Device, 0, PCI_SUBORDINATE_BUS, Sub);
    Last   = Sub;
    Result = Sub;
  }

  return (Result != 0) ? Result : Bus;
}

VOID
EFIAPI
SizeFunctionMemoryBars (
  IN  UINT8   Bus,
  IN  UINT8   Device,
  IN  UINT8   Function,
  OUT UINT32  *Size
  )
{
  *Size = 0;
  // A bridge header holds its bus numbers and windows where other functions have BARs, so the
  // all-ones probe below would destroy the numbering that the walk depends on.
  if (Cfg8 (Bus, Device, Function, PCI_BASE_CLASS) == PCI_CLASS_BRIDGE) {
    return;
  }

  for (UINT32 Bar = PCI_FIRST_BAR; Bar <= PCI_LAST_BAR; Bar += 4) {
    UINT32  Saved = Cfg32 (Bus, Device, Function, Bar);
    SetCfg32 (Bus, Device, Function, Bar, 0);
    (VOID)Cfg32 (Bus, Device, Function, Bar);
    SetCfg32 (Bus, Device, Function, Bar, MAX_UINT32);
    UINT32  Probe = Cfg32 (Bus, Device, Function, Bar);

    // An unimplemented BAR reads zero both before and after the all-ones write, so Probe equals
    // Saved. I/O BARs take no room in the MMIO window.
    if ((Probe == Saved) || ((Saved & PCI_BAR_IO) != 0)) {
      SetCfg32 (Bus, Device, Function, Bar, Saved);
      continue;
    }

    // The address bits that stay zero give the size: 0xFFF00000 without its flag bits inverts to
    // 0x000FFFFF, and adding 1 gives 0x100000.
    AddMmioSize (Size, (UINT32)(~(Probe & ~(UINT32)PCI_BAR_FLAGS) + 1));
    SetCfg32 (Bus, Device, Function, Bar, Saved);
    // A 64-bit BAR fills two registers; the second holds the upper address half and must not be
    // sized as a BAR of its own.
    if ((Saved & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64) {
      Bar += 4;
    }
  }
}

// Walks the chained images of a ROM already mapped at RomAddress. A malformed image ends the walk,
// and the verdict then rests on the images accepted before it. The result is TRUE only if a PC-AT
// image was seen and no x64 or EBC EFI image was.
BOOLEAN
EFIAPI
IsLegacyOnlyOptionRom (
  IN UINT32  RomSize,
  IN UINT32  RomAddress
  )
{
  UINT32   Offset = 0;
  UINT32   Total  = 0;
  BOOLEAN  First  = TRUE;
  BOOLEAN  Legacy = FALSE;
  BOOLEAN  Efi    = FALSE;

  while (Offset < RomSize) {
    UINT32  Image = RomAddress + Offset;

    if (MmioRead16 (Image) != ROM_SIGNATURE) {
      // A ROM that does not start with the signature is rejected at once. After a first good
      // image, a gap is crossed in 512-byte steps until another signature turns up.
      if (First) {
        return FALSE;
      }

      Offset += ROM_BLOCK;
      Total  += ROM_BLOCK;
      continue;
    }

    UINT32  Pcir = MmioRead16 (Image + ROM_PCIR_POINTER);
    // The PCIR structure must be dword aligned, and the 0x18 bytes read from it must lie inside
    // the ROM. The 64-bit sum keeps the comparison from wrapping.
    if ((Pcir == 0) || ((Pcir & 3) != 0) || ((UINT64)Pcir + Total + 0x18 > RomSize)) {
      break;
    }

    UINT32  Length = (UINT32)MmioRead16 (Image + Pcir + PCIR_IMAGE_LENGTH) * ROM_BLOCK;
    // Length comes in 512-byte units, so 0x80 means 0x10000 bytes. The image must end within
    // RomSize before its other fields are used.
    if ((MmioRead32 (Image + Pcir) != PCIR_SIGNATURE) || ((UINT64)Length + Total > RomSize)) {
      break;
    }

    UINT8  CodeType = MmioRead8 (Image + Pcir + PCIR_CODE_TYPE);
    if (CodeType == ROM_CODE_PC_AT) {
      Legacy = TRUE;
    } else if (CodeType == ROM_CODE_EFI) {
      // An EFI image for another machine type leaves Efi FALSE, so a ROM pairing it with a PC-AT
      // image still counts as legacy only.
      UINT16  Machine = MmioRead16 (Image + ROM_MACHINE_TYPE);
      if ((Machine == EFI_MACHINE_X64) || (Machine == EFI_MACHINE_EBC)) {
        Efi = TRUE;
      }
    }

    First = FALSE;

    //
    // An image claiming no length would hold the walk in place: the ROM is
    // device data, so the walk ends with what it has seen.
    //
    if ((Length == 0) || ((MmioRead8 (Image + Pcir + PCIR_INDICATOR) & PCIR_LAST_IMAGE) != 0)) {
      Offset += Length;
      break;
    }

    Offset += Length;
    Total  += Length;
  }

  return Legacy && !Efi;
}

// Opens a memory window in this bridge and recurses, one bridge per level, until the secondary bus
// is the target's bus; each level closes its own window on the way back. Temporary bus numbers
// must still be in place. *Found is written only when the target bus is reached, so the caller
// must initialise it.
BOOLEAN
EFIAPI
ProbeOptionRomBehindBridge (
  IN  UINT8   Bus,
  IN  UINT8   Device,
  IN  UINT8   Function,
  IN  UINT32  WindowBase,
  IN  UINT32  WindowLimit,
  IN  UINT8   SecondaryBus,
  IN  UINT8   SubordinateBus,
  IN  UINT8   TargetBus,
  IN  UINT8   TargetDevice,
  IN  UINT8   TargetFunction,
  OUT UINT8   *Found
  )
{
  BOOLEAN  Verdict = FALSE;

  // The register holds the base in its low half and the limit in its high half: 0xE0000000 to
  // 0xE0FFFFFF is written as 0xE0FFE000.
  SetCfg32 (Bus, Device, Function, PCI_MEMORY_WINDOW, (WindowBase >> 16) | (WindowLimit & 0xFFFF0000U));
  SetCfg16 (Bus, Device, Function, PCI_COMMAND_REGISTER,
            (UINT16)(Cfg16 (Bus, Device, Function, PCI_COMMAND_REGISTER) | PCI_COMMAND_MEMORY_SPACE));

  if (SecondaryBus == TargetBus) {
    UINT8  B = TargetBus, D = TargetDevice, F = TargetFunction;

    if (!Answers (B, D, F)) {
      *Found = 0;
    } else {
      *Found = 1;
      // All address bits are set but the enable bit stays clear, so the ROM does not decode while
      // it is being sized.
      SetCfg32 (B, D, F, PCI_EXPANSION_ROM, 0xFFFFFFFEU);
      UINT32  Mask = Cfg32 (B, D, F, PCI_EXPANSION_ROM) & PCI_EXPANSION_ROM_MASK;
      // Zero means that there is no ROM register, and a full mask gives no usable size, so neither
      // gets mapped.
      if ((Mask != 0) && (Mask != PCI_EXPANSION_ROM_MASK)) {
        // A ROM answers only with both its own enable bit and the function's memory space bit set,
        // hence the two writes before the read.
        SetCfg32 (B, D, F, PCI_EXPANSION_ROM, WindowBase | PCI_EXPANSION_ROM_ENABLE);
        SetCfg16 (B, D, F, PCI_COMMAND_REGISTER, (UINT16)(Cfg16 (B, D, F, PCI_COMMAND_REGISTER) | PCI_COMMAND_MEMORY_SPACE));
        // The size comes from the mask as for a BAR: 0xFFFF0000 gives 0x10000.
        Verdict = IsLegacyOnlyOptionRom (~Mask + 1, WindowBase);
        // Memory decoding goes off before the ROM register is cleared, so the device does not
        // answer at an address that is being changed.
        SetCfg16 (B, D, F, PCI_COMMAND_REGISTER, (UINT16)(Cfg16 (B, D, F, PCI_COMMAND_REGISTER) & ~PCI_COMMAND_MEMORY_SPACE));
        SetCfg32 (B, D, F, PCI_EXPANSION_ROM, 0);
      }
    }
  } else {
    BOOLEAN  Done = FALSE;

    for (UINT8 D = 0; D < 32 && !Done; D++) {
      if (!Answers (SecondaryBus, D, 0)) {
        continue;
      }

      UINT8  Last = LastFunction (SecondaryBus, D);
      for (UINT8 F = 0; F <= Last && !Done; F++) {
        if (!Answers (SecondaryBus, D, F) || (ClassOf (SecondaryBus, D, F) != PCI_CLASS_PCI_BRIDGE)) {
          continue;
        }

        UINT8  Secondary   = Cfg8 (SecondaryBus, D, F, PCI_SECONDARY_BUS);
        UINT8  Subordinate = Cfg8 (SecondaryBus, D, F, PCI_SUBORDINATE_BUS);
        // Only the bridge whose bus range holds the target leads to it. With target bus 3, a
        // bridge covering 2 to 3 is followed and one covering 4 to 4 is passed over.
        if ((Secondary <= TargetBus) && (TargetBus <= Subordinate)) {
          Verdict = ProbeOptionRomBehindBridge (SecondaryBus, D, F, WindowBase, WindowLimit, Secondary, Subordinate,
                                                TargetBus, TargetDevice, TargetFunction, Found);
          Done = TRUE;
        }
      }
    }
  }

  SetCfg16 (Bus, Device, Function, PCI_COMMAND_REGISTER,
            (UINT16)(Cfg16 (Bus, Device, Function, PCI_COMMAND_REGISTER) & ~PCI_COMMAND_MEMORY_SPACE));
  SetCfg32 (Bus, Device, Function, PCI_MEMORY_WINDOW, 0);
  return Verdict;
}

/**
  Probes the target's option ROM through the root port (0, Device,
  Function) when the target lies behind it; *Probed tells whether the
  target was found there.
**/
STATIC
BOOLEAN
ProbeThroughRootPort (
  IN  UINT8   Device,
  IN  UINT8   Function,
  IN  UINT32  WindowBase,
  IN  UINT32  WindowLimit,
  IN  UINT8   TargetBus,
  IN  UINT8   TargetDevice,
  IN  UINT8   TargetFunction,
  OUT BOOLEAN *Probed
  )
{
  // The zero matters: if no bridge leads to the target bus, the probe returns without writing
  // Found.
  UINT8  Found = 0;

  *Probed = FALSE;
  if (!Answers (0, Device, Function)) {
    return FALSE;
  }

  UINT8  Secondary   = Cfg8 (0, Device, Function, PCI_SECONDARY_BUS);
  UINT8  Subordinate = Cfg8 (0, Device, Function, PCI_SUBORDINATE_BUS);
  // A port without bus numbers reads 0 to 0, which excludes the targets here, since both scans
  // start at bus 1.
  if ((Secondary > TargetBus) || (TargetBus > Subordinate)) {
    return FALSE;
  }

  BOOLEAN  Verdict = ProbeOptionRomBehindBridge (0, Device, Function, WindowBase, WindowLimit, Secondary, Subordinate,
                                                 TargetBus, TargetDevice, TargetFunction, &Found);
  *Probed = (Found != 0);
  return Verdict;
}

BOOLEAN
EFIAPI
CheckDisplayOptionRom (
  IN UINT32  WindowBase,
  IN UINT32  WindowLimit,
  IN UINT8   TargetBus,
  IN UINT8   TargetDevice,
  IN UINT8   TargetFunction
  )
{
  BOOLEAN  Probed;
  BOOLEAN  Verdict;

  if (IsDesktopOrHaloCpu (ReadCpuSignature ())) {
    for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      Verdict = ProbeThroughRootPort (PEG_DEVICE, Function, WindowBase, WindowLimit, TargetBus, TargetDevice,
                                      TargetFunction, &Probed);
      // A FALSE verdict alone could mean either that the ROM is not legacy only or that the target
      // is elsewhere; Probed tells the two apart and ends the search.
      if (Probed) {
        return Verdict;
      }
    }
  }

  UINT8  Ports = CountPchRootPorts ();
  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT32  Device, Function;
    if (EFI_ERROR (LookupRootPortDevFun (Port, &Device, &Function))) {
      continue;
    }

    Verdict = ProbeThroughRootPort ((UINT8)Device, (UINT8)Function, WindowBase, WindowLimit, TargetBus, TargetDevice,
                                    TargetFunction, &Probed);
    if (Probed) {
      return Verdict;
    }
  }

  return FALSE;
}

VOID
EFIAPI
DetectPchAttachedDisplay (
  IN OUT UINT32   *Mmio,
  IN OUT UINT32   *DisplayKind,
  IN     UINT32   WindowBase,
  IN     UINT32   WindowLimit,
  IN     BOOLEAN  CheckRom,
  OUT    UINT8    *LegacyRom
  )
{
  UINT32   Next    = 0x00010100;        // primary 0, secondary 1, subordinate 1
  UINT8    Highest = 0;
  BOOLEAN  Found   = FALSE;
  UINT8    Ports   = CountPchRootPorts ();

  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT32  Device, Function;
    if (EFI_ERROR (LookupRootPortDevFun (Port, &Device, &Function)) || !Answers (0, (UINT8)Device, (UINT8)Function)) {
      continue;
    }

    //
    // With every bus number handed out, the remaining ports keep none.
    //
    if (((Next >> 8) & 0xFF) == 0) {
      break;
    }

    SetCfg32 (0, (UINT8)Device, (UINT8)Function, PCI_BUS_NUMBERS, Next);
    UINT8  Secondary = Cfg8 (0, (UINT8)Device, (UINT8)Function, PCI_SECONDARY_BUS);
    // The port is opened to all buses for the numbering below, then narrowed to the highest bus in
    // use so that the next port can take the number after it.
    SetCfg8 (0, (UINT8)Device, (UINT8)Function, PCI_SUBORDINATE_BUS, LAST_BUS);
    AnnounceBus (Secondary);
    Highest = AssignBusNumbersBelow (Secondary);
    SetCfg8 (0, (UINT8)Device, (UINT8)Function, PCI_SUBORDINATE_BUS, Highest);
    // The next port gets primary 0 and secondary Highest + 1: after bus 3, Next is 0x400. After
    // bus 255 it is 0x10000, whose secondary byte is 0, and that stops the loop above.
    Next = ((UINT32)Highest + 1) << 8;
  }

  if (Highest >= 1) {
    // The counter is wider than a bus number because Highest can be 255; a UINT8 would wrap to 0
    // and the loop would not end.
    for (UINT32 Bus = 1; Bus <= Highest; Bus++) {
      for (UINT8 Device = 0; Device < 32; Device++) {
        if (!Answers ((UINT8)Bus, Device, 0)) {
          continue;
        }

        UINT8  Last = LastFunction ((UINT8)Bus, Device);
        for (UINT8 Function = 0; Function <= Last; Function++) {
          if (!Answers ((UINT8)Bus, Device, Function)) {
            continue;
          }

          UINT32  Size;
          SizeFunctionMemoryBars ((UINT8)Bus, Device, Function, &Size);
          AddMmioSize (Mmio, Size);
          if ((ClassOf ((UINT8)Bus, Device, Function) == PCI_CLASS_VGA) && !Found) {
            *DisplayKind = DISPLAY_PCH;
            Found        = TRUE;
            // The ROM check has to happen inside the scan, because it finds its way to the target
            // by the temporary bus numbers removed below.
            if (CheckRom) {
              *LegacyRom = CheckDisplayOptionRom (WindowBase, WindowLimit, (UINT8)Bus, Device, Function) ? 1 : 0;
            }
          }
        }
      }
    }

    // Bridges on the lower buses are cleared while the root ports still route to them; the ports
    // lose their own numbers only after this.
    ClearBridgesBelow (Highest);
  }

  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT32  Device, Function;
    if (!EFI_ERROR (LookupRootPortDevFun (Port, &Device, &Function))) {
      SetCfg32 (0, (UINT8)Device, (UINT8)Function, PCI_BUS_NUMBERS, 0);
    }
  }
}

BOOLEAN
EFIAPI
ScanBehindPegSwitch (
  IN     UINT8    Bus,
  IN     UINT8    Device,
  IN     UINT8    Function,
  IN OUT UINT32   *Mmio,
  IN     UINT32   WindowBase,
  IN     UINT32   WindowLimit,
  IN     BOOLEAN  CheckRom,
  OUT    UINT8    *LegacyRom
  )
{
  BOOLEAN  Found = FALSE;

  // Numbering starts again at bus 1, so no other port may hold that bus while this scan runs.
  SetCfg8 (Bus, Device, Function, PCI_SECONDARY_BUS, 1);
  SetCfg8 (Bus, Device, Function, PCI_SUBORDINATE_BUS, LAST_BUS);
  AnnounceBus (1);
  UINT8  Highest = AssignBusNumbersBelow (1);

  if (Highest != 0) {
    for (UINT32 B = 1; B <= Highest; B++) {
      for (UINT8 D = 0; D < 32; D++) {
        if (!Answers ((UINT8)B, D, 0)) {
          continue;
        }

        UINT32  Size;
        SizeFunctionMemoryBars ((UINT8)B, D, 0, &Size);
        AddMmioSize (Mmio, Size);
        if (IsDisplay (ClassOf ((UINT8)B, D, 0))) {
          Found = TRUE;
          if (CheckRom) {
            *LegacyRom = CheckDisplayOptionRom (WindowBase, WindowLimit, (UINT8)B, D, 0) ? 1 : 0;
          }
        }
      }
    }

    ClearBridgesBelow (Highest);
  }

  SetCfg32 (Bus, Device, Function, PCI_BUS_NUMBERS, 0);
  return Found;
}

VOID
EFIAPI
DetectPegAttachedDisplay (
  IN OUT UINT32   *DisplayKind,
  IN     UINT8    PrimaryDisplay,
  IN OUT UINT32   *Mmio,
  IN     UINT32   WindowBase,
  IN     UINT32   WindowLimit,
  IN     BOOLEAN  CheckRom,
  OUT    UINT8    *LegacyRom
  )
{
  UINT16   Enabled   = Cfg16 (0, 0, 0, HOST_BRIDGE_DEVEN) & DEVEN_PEG_FUNCTIONS;
  BOOLEAN  IgdAbsent = !Answers (0, IGD_DEVICE, 0);
  INT32    Chosen    = -1;

  for (UINT32 Index = 0; Index < PEG_ENTRY_COUNT; Index++) {
    CONST PEG_PORT_ENTRY  *Entry = &mPegPorts[Index];
    UINT8                 B = Entry->Bus, D = Entry->Device, F = Entry->Function;

    // A port is skipped if it is disabled in DEVEN or its slot reports no card.
    if (((Entry->DevenBit & Enabled) == 0) || ((Cfg8 (B, D, F, PEG_SLOT_STATUS) & PEG_PRESENCE_DETECT) == 0)) {
      continue;
    }

    UINT32  BusNumbers = Cfg32 (B, D, F, PCI_BUS_NUMBERS);
    // Secondary and subordinate both become 1, while the primary bus and the top byte are kept:
    // 0x40050200 becomes 0x40010100.
    SetCfg32 (B, D, F, PCI_BUS_NUMBERS, (BusNumbers & 0xFF0101FFU) | 0x00010100U);
    AnnounceBus (1);

    if (Answers (1, 0, 0)) {
      UINT8  Last = LastFunction (1, 0);
      for (UINT8 Function = 0; Function <= Last; Function++) {
        if (Answers (1, 0, Function)) {
          UINT32  Size;
          SizeFunctionMemoryBars (1, 0, Function, &Size);
          AddMmioSize (Mmio, Size);
        }
      }

      UINT16  Class = ClassOf (1, 0, 0);
      if (IsDisplay (Class)) {
        // A directly attached display is chosen only if the integrated graphics device is absent
        // or PrimaryDisplay is nonzero, and only if no PCH or PEG display was chosen before.
        if ((IgdAbsent || (PrimaryDisplay != 0)) && (*DisplayKind != DISPLAY_PCH) && (*DisplayKind != DISPLAY_PEG)) {
          SetCfg16 (B, D, F, PCI_BRIDGE_CONTROL, (UINT16)(Cfg16 (B, D, F, PCI_BRIDGE_CONTROL) | BRIDGE_CONTROL_VGA));
          *DisplayKind = DISPLAY_PEG;
          Chosen       = (INT32)Index;
          if (CheckRom) {
            *LegacyRom = CheckDisplayOptionRom (WindowBase, WindowLimit, 1, 0, 0) ? 1 : 0;
          }
        }
      } else if (Class == PCI_CLASS_PCI_BRIDGE) {
        // The scan stands first in the condition so that the memory behind the switch is added to
        // Mmio even when a PEG display is already chosen.
        if (ScanBehindPegSwitch (B, D, F, Mmio, WindowBase, WindowLimit, CheckRom, LegacyRom) &&
            (*DisplayKind != DISPLAY_PEG))
        {
          SetCfg16 (B, D, F, PCI_BRIDGE_CONTROL, (UINT16)(Cfg16 (B, D, F, PCI_BRIDGE_CONTROL) | BRIDGE_CONTROL_VGA));
          *DisplayKind = DISPLAY_PEG;
          Chosen       = (INT32)Index;
        }
      }
    }

    // Secondary and subordinate go back to zero, which frees bus 1 for the next port in the table.
    SetCfg32 (B, D, F, PCI_BUS_NUMBERS, BusNumbers & 0xFF0000FFU);
  }

  if (Chosen >= 0) {
    for (UINT32 Index = 0; Index < PEG_ENTRY_COUNT; Index++) {
      CONST PEG_PORT_ENTRY  *Entry = &mPegPorts[Index];
      if ((INT32)Index != Chosen) {
        UINT8  B = Entry->Bus, D = Entry->Device, F = Entry->Function;
        // The chosen port forwards legacy VGA cycles; the other ports get the ISA enable bit,
        // which keeps them from forwarding the ISA alias ranges of I/O space.
        SetCfg16 (B, D, F, PCI_BRIDGE_CONTROL, (UINT16)(Cfg16 (B, D, F, PCI_BRIDGE_CONTROL) | BRIDGE_CONTROL_ISA));
      }
    }
  }
}
