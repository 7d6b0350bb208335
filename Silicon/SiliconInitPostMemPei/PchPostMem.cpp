/** @file
  The PCH post-memory sequence: every PCH device step in its fixed order
  with progress codes on port 0x80, the small steps done here (CLKREQ
  mapping, subsystem ids, P2SB, I/O APIC, SMBus host, serial IRQ, BIOS
  control), the HOBs later phases read, and the PCH end-of-PEI steps.
**/
#include "PchPostMem.h"

#include <Guid/ChipsetSettingsHob.h>
#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/ResetNotify.h>

// Offsets and strides into policy blocks that are read here as raw bytes, so each must match the
// block's layout exactly. A device-table entry is 24 bytes with its device id at byte 2.
#define PCIE_DEVICE_ENTRY_SIZE     24
#define PCIE_DEVICE_TABLE_POINTER  0x4C4
#define PCIE_RP_BLOCK_OPTIONS      0x4BC
// Root-port entries are 44 bytes apart from 0x1C on; port 2, for example, starts at 0x1C + 88 =
// 0x74.
#define PCIE_RP_PORT_ENTRY(Port)   (0x1C + 44 * (UINTN)(Port))
#define SATA_REMAP_ENTRIES         0x4C
#define USB2_PORT_ENTRIES          0x20
// Both USB tables use 16-byte entries, so the 16 USB2 entries from 0x20 end exactly where the USB3
// entries begin: 0x20 + 16 * 16 = 0x120.
#define USB3_PORT_ENTRIES          0x120

#define IOAPIC_DEFAULT_BASE        0xFEC00000U
// The I/O APIC is reached indirectly: the register number goes to the index offset first, then the
// value is read or written at the data offset.
#define IOAPIC_INDEX               0x00
#define IOAPIC_DATA                0x10
#define IOAPIC_WINDOW_SIZE         0x1000

/// Reset data of a global-reset request: "PCH_RESET" then the request GUID.
typedef struct {
  // Nine characters and the terminator fill the array, 20 bytes in all, so the GUID follows at
  // offset 20 with no gap.
  CHAR16    Text[10];
  EFI_GUID  Guid;
} PCH_RESET_REQUEST;

// UEFI platform-specific reset data is a null-terminated string directly followed by a GUID.
// Padding would move the GUID away from where a reset handler looks for it, so the size is pinned
// at 20 + 16 bytes.
STATIC_ASSERT (sizeof (PCH_RESET_REQUEST) == 36, "PCH_RESET_REQUEST size");

// Turns both a NULL table and a failed lookup into NULL. The result of LocatePreMemTable can
// therefore be passed in unchecked, but callers must test the returned block before indexing it.
UINT8 *
EFIAPI
FindPchBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = NULL;
  if ((Table == NULL) || EFI_ERROR (FindPolicyBlock (Table, Guid, &Block))) {
    return NULL;
  }

  return (UINT8 *)Block;
}

VOID
EFIAPI
PchProgress (
  IN UINT8  Code
  )
{
  IoWrite8 (PCH_PROGRESS_PORT, Code);
}

// Builds the request on the stack and passes it to the PEI ResetSystem2 service as a
// platform-specific reset; the GUID tells the handler which kind of reset is wanted.
VOID
EFIAPI
RequestPchGlobalReset (
  VOID
  )
{
  PCH_RESET_REQUEST  Request;
  ZeroMem (&Request, sizeof (Request));
  // The size of the literal includes its terminator, which has to be there because the GUID is
  // found by walking past the end of the string.
  CopyMem (Request.Text, u"PCH_RESET", sizeof (u"PCH_RESET"));
  CopyGuid (&Request.Guid, &gResetRequestDataGuid);

  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  (*PeiServices)->ResetSystem2 (EfiResetPlatformSpecific, EFI_SUCCESS, sizeof (Request), &Request);
}

VOID
EFIAPI
RequestPchGlobalResetWithCode (
  VOID
  )
{
  PchProgress (0x17);
  RequestPchGlobalReset ();
}

// Mode 1 sets bit 12 of PWRM + 0x31C. Any other mode clears it, but only from stepping 0x25 on;
// below that the register keeps its value.
VOID
EFIAPI
SetPwrmBit12Of31C (
  IN UINT8  Mode
  )
{
  UINT32  Pwrm = 0;
  // A base of zero counts as not programmed; going on would turn the access into one at physical
  // address 0x31C.
  if (EFI_ERROR (ReadPwrmBase (&Pwrm)) || (Pwrm == 0)) {
    return;
  }

  if (Mode == 1) {
    MmioOr32 (Pwrm + 0x31C, BIT12);
  } else if (QueryPchStepping () >= 0x25) {
    MmioAnd32 (Pwrm + 0x31C, ~(UINT32)BIT12);
  }
}

/// Sets the CLKREQ number of every root port (and the LAN's) in the FIA.
STATIC
VOID
ProgramClkreqMapping (
  IN CONST UINT8  *RootPorts,
  IN CONST UINT8  *Lan
  )
{
  // Each map dword holds eight 4-bit CLKREQ numbers. All four are built below, but the fourth is
  // written only on generation 2.
  UINT32  Count = (QueryPchGeneration () == PCH_GENERATION_2) ? 4 : 3;
  UINT32  Map[4] = { 0, 0, 0, 0 };

  if (RootPorts != NULL) {
    UINT32  Ports = CountPchRootPorts ();
    for (UINT32 Port = 0; Port < Ports && Port < PCH_MAX_ROOT_PORTS; Port++) {
      // Nibble 23, the top one of Map[2], belongs to the LAN, so ports from 23 on move up by one.
      // Port 22 uses nibble 22, while port 23 uses nibble 24, the lowest of Map[3].
      UINT32  Slot    = (Port >= 23) ? Port + 1 : Port;
      UINT32  Options = BlockRead32 (RootPorts, PCIE_RP_PORT_ENTRY (Port));
      // Bit 11 says whether the number in bits 12-15 counts; without it the port gets 0. Options
      // of 0x5800 give 5, and 0x5000 gives 0.
      UINT32  Nibble  = ((Options & BIT11) != 0) ? ((Options >> 12) & 0xF) : 0;
      // Keeps the shifted slot number inside the four-entry array.
      if (Slot / 8 < 4) {
        Map[Slot / 8] |= Nibble << ((Slot % 8) * 4);
      }
    }
  }

  // Puts bits 8-11 of the LAN options into nibble 23, clearing it first. LAN options of 0x300 make
  // the top digit of Map[2] a 3.
  Map[2] = (Map[2] & 0x0FFFFFFFU) | (((BlockRead32 (Lan, PCH_POLICY_OPTIONS) >> 8) & 0xF) << 28);

  for (UINT32 Index = 0; Index < Count; Index++) {
    PcrWrite32 (0xCF, 0x100 + 4 * Index, Map[Index]);
  }

  // Sets bits 15-17 and 31 of register 0 on the same port once the whole map is in place; the
  // other bits are kept.
  ModifyPchSidebandReg32 (0xCF, 0, 0xFFFFFFFF, 0x80038000);
}

/// {device, function, register} of every function that takes a subsystem id.
typedef struct {
  UINT8   Device;
  UINT8   Function;
  // 0x2C is the subsystem-id field of a normal PCI header. A bridge header has no such field there
  // and carries the ids in a capability, which is why the rows of devices 27, 28 and 29 use 0x94.
  UINT16  Register;
} SSID_ROW;

STATIC CONST SSID_ROW  mSsidRows[] = {
  { 31, 0, 0x2C }, { 31, 1, 0x2C }, { 31, 2, 0x2C }, { 31, 3, 0x2C }, { 23, 0, 0x2C }, { 31, 4, 0x2C },
  { 31, 5, 0x2C }, { 31, 7, 0x2C },
  { 30, 0, 0x2C }, { 30, 1, 0x2C }, { 30, 2, 0x2C }, { 30, 3, 0x2C }, { 30, 4, 0x2C }, { 30, 5, 0x2C }, { 30, 6, 0x2C },
  { 20, 0, 0x2C }, { 20, 1, 0x2C }, { 20, 2, 0x2C }, { 20, 3, 0x2C }, { 19, 0, 0x2C },
  { 28, 0, 0x94 }, { 28, 1, 0x94 }, { 28, 2, 0x94 }, { 28, 3, 0x94 }, { 28, 4, 0x94 }, { 28, 5, 0x94 }, { 28, 6, 0x94 }, { 28, 7, 0x94 },
  { 29, 0, 0x94 }, { 29, 1, 0x94 }, { 29, 2, 0x94 }, { 29, 3, 0x94 }, { 29, 4, 0x94 }, { 29, 5, 0x94 }, { 29, 6, 0x94 }, { 29, 7, 0x94 },
  { 27, 0, 0x94 }, { 27, 1, 0x94 }, { 27, 2, 0x94 }, { 27, 3, 0x94 }, { 27, 4, 0x94 }, { 27, 5, 0x94 }, { 27, 6, 0x94 }, { 27, 7, 0x94 },
  { 21, 0, 0x2C }, { 21, 1, 0x2C }, { 21, 2, 0x2C }, { 21, 3, 0x2C }, { 25, 0, 0x2C }, { 25, 1, 0x2C }, { 25, 2, 0x2C },
  { 22, 0, 0x2C }, { 22, 1, 0x2C }, { 22, 2, 0x2C }, { 22, 3, 0x2C },
};

// Breaks the build when a row is added or dropped without the count being changed on purpose.
STATIC_ASSERT (ARRAY_SIZE (mSsidRows) == 55, "subsystem-id rows");

STATIC
VOID
ProgramPchSubsystemIds (
  IN CONST UINT8  *Ssid
  )
{
  if (Ssid == NULL) {
    return;
  }

  UINT16  VendorId;
  UINT16  SubsystemId;
  CopyMem (&VendorId, Ssid + 0x1C, sizeof (VendorId));
  CopyMem (&SubsystemId, Ssid + 0x1E, sizeof (SubsystemId));
  // Ids that are both zero mean that the policy sets none, so the registers keep what they hold. A
  // single zero id is still written.
  if ((VendorId == 0) && (SubsystemId == 0)) {
    return;
  }

  for (UINTN Row = 0; Row < ARRAY_SIZE (mSsidRows); Row++) {
    CONST SSID_ROW  *R = &mSsidRows[Row];
    // A function that is absent or disabled reads 0xFFFF as its vendor id and is skipped, so the
    // table can list functions that a given part lacks.
    if (PciExpressRead16 (PCH_CONFIG (R->Device, R->Function, 0)) == PCH_INTEL_VENDOR_ID) {
      // Both ids go out in one dword, the vendor in the low half: vendor 0x8086 with subsystem
      // 0x7270 is written as 0x72708086.
      PciExpressWrite32 (PCH_CONFIG (R->Device, R->Function, R->Register), ((UINT32)SubsystemId << 16) | VendorId);
    }
  }
}

STATIC
VOID
ConfigureP2sb (
  VOID
  )
{
  BOOLEAN  General2 = PchGeneralBit2IsSet ();
  PciExpressOr8 (PCH_P2SB_CONFIG (0xE2), 1);
  // Clears bits 0-2 in either case. Bit 5 is set only when general bit 2 is clear; when that bit
  // is set, bit 5 is left as it was.
  PciExpressAndThenOr8 (PCH_P2SB_CONFIG (0xE4), 0xF8, General2 ? 0 : BIT5);
  if (General2) {
    PciExpressOr16 (PCH_P2SB_CONFIG (0xE8), 3);
    PciExpressOr16 (PCH_P2SB_CONFIG (0xEA), 3);
  }
}

// Moves the I/O APIC window to the range the policy selects, turns it on, and only then programs
// the APIC through it. The HOBs come last and describe the same window, so a change to the base
// calculation reaches them too.
STATIC
VOID
ConfigureIoApic (
  IN CONST UINT8  *IoApic
  )
{
  if (IoApic == NULL) {
    return;
  }

  UINT32  Options     = BlockRead32 (IoApic, PCH_POLICY_OPTIONS);
  UINT8   Bus         = IoApic[0x1D];
  UINT8   Flags       = IoApic[0x1F];
  UINT8   ApicId      = IoApic[0x20];
  UINT8   RangeSelect = IoApic[0x21];

  InitFabricMulticastTargets ();

  // The value is ORed in, so 0 leaves the register unchanged. The two other values differ only in
  // bit 2, which follows option bit 25.
  UINT32  Itss = PchGeneralBit2IsSet () ? 0 : (((Options & BIT25) != 0) ? 0x1F : 0x1B);
  ModifyPchSidebandReg32 (0xC4, 0x3300, 0xFFFFFFFF, Itss);

  UINT16  Select = PciExpressRead16 (PCH_P2SB_CONFIG (0x64));
  // The range is changed in two writes: bit 8, the enable, is cleared while the old range still
  // stands, and then the new range goes in. For 0x0100 and a range of 1 the writes are 0x0000,
  // 0x0001 and, below, 0x0101.
  if ((UINT8)Select != RangeSelect) {
    Select = (UINT16)(Select & ~BIT8);
    PciExpressWrite16 (PCH_P2SB_CONFIG (0x64), Select);
    Select = (UINT16)((Select & 0xFF00) | RangeSelect);
    PciExpressWrite16 (PCH_P2SB_CONFIG (0x64), Select);
  }

  // Enables the window whether or not the range changed; the accesses at Base below depend on it.
  PciExpressWrite16 (PCH_P2SB_CONFIG (0x64), (UINT16)(Select | BIT8));
  // The range select supplies address bits 12-19, so 1 gives 0xFEC01000 and 0xFF gives 0xFECFF000.
  UINT32  Base = IOAPIC_DEFAULT_BASE | ((UINT32)RangeSelect << 12);

  MmioWrite32 (Base + IOAPIC_INDEX, 0);
  // The id sits in the top byte of register 0 and must fit four bits. A policy value of 16 or more
  // leaves the current id alone, and a matching id is not written again.
  if ((ApicId < 16) && (ApicId != (MmioRead32 (Base + IOAPIC_DATA) >> 24))) {
    MmioWrite32 (Base + IOAPIC_INDEX, 0);
    MmioWrite32 (Base + IOAPIC_DATA, (UINT32)ApicId << 24);
  }

  // Flag bit 0 chooses between 24 and 120 entries, and bit 9 of the sideband register at 0x31FC is
  // set or cleared to match. Bits 16-23 of APIC register 1 hold the highest entry number, one less
  // than the count: 0x17 is 23 and 0x77 is 119.
  if ((Flags & BIT0) == 0) {
    ModifyPchSidebandReg16 (0xC4, 0x31FC, 0xFFFF, 0x200);
    MmioWrite32 (Base + IOAPIC_INDEX, 1);
    MmioWrite32 (Base + IOAPIC_DATA, 0x170020);         // 24 redirection entries
  } else {
    ModifyPchSidebandReg16 (0xC4, 0x31FC, 0xFDFF, 0);
    MmioWrite32 (Base + IOAPIC_INDEX, 1);
    MmioWrite32 (Base + IOAPIC_DATA, 0x770020);         // 120 redirection entries
  }

  if ((Options & BIT0) != 0) {
    UINT16  Device   = (UINT16)((Options >> 16) & 0x1F);
    UINT16  Function = (UINT16)((Options >> 21) & 0x7);
    // Packs a PCI requester id: bus in bits 8-15, device in bits 3-7, function in bits 0-2. Bus
    // 0xF0, device 31, function 0 becomes 0xF0F8.
    PciExpressWrite16 (PCH_P2SB_CONFIG (0x6C), (UINT16)((Bus << 8) | (Device << 3) | Function));
  }

  // Reports the 4 KB window as uncached MMIO and then as allocated, so that later phases know the
  // range and do not hand it out again.
  BuildResourceDescriptorHob (EFI_RESOURCE_MEMORY_MAPPED_IO,
                              EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                              EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
                              Base, IOAPIC_WINDOW_SIZE);
  BuildMemoryAllocationHob (Base, IOAPIC_WINDOW_SIZE, EfiMemoryMappedIO);
}

/// The SMBus host controller's run-time settings from the pre-memory
/// SMBus block.
STATIC
VOID
ConfigureSmbusHost (
  IN CONST UINT8  *SmbusEarly
  )
{
  if (SmbusEarly == NULL) {
    return;
  }

  UINT32  Options = BlockRead32 (SmbusEarly, PCH_POLICY_OPTIONS);
  // Clears bits 8, 10, 12, 14 and 16 and sets bit 5. Bit 18 is set when option bit 2 is clear;
  // when the option is set, bit 18 is not cleared but keeps its value.
  PciExpressAndThenOr32 (PCH_SMBUS_CONFIG (0x80), 0xFFFEAAFF, ((Options & BIT2) != 0) ? 0x20 : 0x40020);
  ModifyPchSidebandReg32 (0xC6, 0x10, 0xFFFFFFF8, 0x20);

  // Drops the BAR's low flag bits, leaving a 32-byte aligned port base.
  UINT16  IoBase = (UINT16)(PciExpressRead32 (PCH_SMBUS_CONFIG (0x20)) & 0xFFE0);
  // 0 means that no I/O base is assigned, and 0xFFE0 is what remains when an absent controller
  // reads all ones. Neither may be used as a port.
  if ((IoBase != 0) && (IoBase != 0xFFE0)) {
    IoWrite8 (IoBase, 0x20);
  }

  if ((Options & BIT0) == 0) {
    ModifyPchSidebandReg32 (0xC6, 0xC, 0xFFFFFFFF, 1);
    ModifyPchSidebandReg32 (0xBC, 0x538, 0xFFFFFFFF, 1);
    ModifyPchSidebandReg32 (0xBC, 0x51C, 0xFFFFFFFF, 0x100);
  }
}

// Works only when option bit 0 is set; otherwise the register is left alone. Options 0x0B over a
// current value of 0x10 give 0xD1: bit 4 is kept, frame value 1 sets bit 0, and bits 6 and 7 are
// set.
STATIC
VOID
ConfigureSerialIrq (
  IN CONST UINT8  *SerialIrq
  )
{
  UINT32  Options = BlockRead32 (SerialIrq, PCH_POLICY_OPTIONS);
  if ((Options & BIT0) == 0) {
    return;
  }

  // Keeps bits 2-6 and drops bits 0, 1 and 7, which are rebuilt below. Frame values other than 1
  // and 2 leave bits 0 and 1 clear.
  UINT8   Control = (UINT8)(PciExpressRead8 (PCH_LPC_CONFIG (0x64)) & 0x7C);
  UINT32  Frame   = (Options >> 3) & 7;
  if (Frame == 1) {
    Control |= BIT0;
  } else if (Frame == 2) {
    Control |= BIT1;
  }

  Control |= 0xC0;
  // Bit 6 stays set when either option bit 1 or bit 2 is on. With both off it is taken out again,
  // even if the register had it before.
  if ((Options & (BIT1 | BIT2)) == 0) {
    Control &= (UINT8)~BIT6;
  }

  PciExpressWrite8 (PCH_LPC_CONFIG (0x64), Control);
}

/// Copies Width bits from bit From of Source into bit To of the dword at
/// Data + Offset, keeping its other bits.
STATIC
VOID
CopyBits (
  IN UINT8   *Data,
  IN UINTN   Offset,
  IN UINT32  Source,
  IN UINT32  From,
  IN UINT32  To,
  IN UINT32  Width
  )
{
  // Width must be below 32, or the shift is undefined. From 19, To 5 and Width 3 give the mask
  // 0xE0, so a source of 0x280000 yields 5 << 5 = 0xA0.
  UINT32  Mask  = ((1U << Width) - 1) << To;
  UINT32  Value = BlockRead32 (Data, Offset);
  Value = (Value & ~Mask) | (((Source >> From) << To) & Mask);
  // The whole dword is written back, so Offset + 4 must stay within the data even for a one-bit
  // field.
  CopyMem (Data + Offset, &Value, sizeof (Value));
}

STATIC
VOID
CopyBytes (
  IN UINT8        *Data,
  IN UINTN        Offset,
  IN CONST UINT8  *Block,
  IN UINTN        From,
  IN UINTN        Length
  )
{
  // A missing block leaves the target bytes as they are, which is zero because the HOB data is
  // cleared before it is filled.
  if (Block != NULL) {
    CopyMem (Data + Offset, Block + From, Length);
  }
}

/// Fills CHIPSET_SETTINGS_HOB's data from the policy blocks; a missing
/// block leaves its fields zero.
STATIC
VOID
FillChipsetSettingsHob (
  IN UINT8               *Data,
  IN POLICY_BLOCK_TABLE  *Post,
  IN POLICY_BLOCK_TABLE  *Pre
  )
{
  CONST UINT8  *Ssid      = FindPchBlock (Post, &gPchSsidBlockGuid);
  CONST UINT8  *Interrupt = FindPchBlock (Post, &gPchInterruptBlockGuid);
  CONST UINT8  *SerialIo  = FindPchBlock (Post, &gPchSerialIoBlockGuid);
  CONST UINT8  *RootPorts = FindPchBlock (Post, &gPchPcieRpBlockGuid);
  CONST UINT8  *Thermal   = FindPchBlock (Post, &gPchThermalBlockGuid);
  CONST UINT8  *Storage   = FindPchBlock (Post, &gPchStorageBlockGuid);
  CONST UINT8  *Camera    = FindPchBlock (Post, &gPchCameraIoBlockGuid);
  CONST UINT8  *LockDown  = FindPchBlock (Post, &gPchLockDownBlockGuid);
  CONST UINT8  *P2sb      = FindPchBlock (Post, &gPchP2sbBlockGuid);
  CONST UINT8  *HdAudio   = FindPchBlock (Post, &gPchHdAudioBlockGuid);
  CONST UINT8  *Sata      = FindPchBlock (Post, &gPchSataBlockGuid);
  CONST UINT8  *Flash     = FindPchBlock (Post, &gPchFlashProtectionBlockGuid);
  CONST UINT8  *Misc      = FindPchBlock (Post, &gPchMiscBlockGuid);
  CONST UINT8  *Usb       = FindPchBlock (Post, &gPchUsbBlockGuid);
  CONST UINT8  *Bios      = FindPchBlock (Post, &gPchBiosControlBlockGuid);
  // This block comes from the pre-memory table, unlike the others, and that table may be NULL.
  CONST UINT8  *Smbus     = FindPchBlock (Pre, &gPchSmbusEarlyBlockGuid);

  CopyBits (Data, CHIPSET_SETTINGS_SSID_OPTION, BlockRead32 (Ssid, 0x20), 0, 0, 1);
  CopyBytes (Data, CHIPSET_SETTINGS_INTERRUPT_COUNT, Interrupt, 0x1C, 1);
  CopyBytes (Data, CHIPSET_SETTINGS_INTERRUPT_OPTION, Interrupt, 0x128, 1);
  CopyBytes (Data, CHIPSET_SETTINGS_INTERRUPT_TABLE, Interrupt, 0x20, 0x100);
  CopyBytes (Data, CHIPSET_SETTINGS_SERIAL_IO_MODES, SerialIo, 0x1C, SERIAL_IO_CONTROLLER_COUNT);
  CopyBytes (Data, CHIPSET_SETTINGS_SERIAL_IO_OPTION, SerialIo, 0x27, 1);
  CopyBits (Data, CHIPSET_SETTINGS_SERIAL_IO_FLAGS, BlockRead32 (SerialIo, 0x34), 0, 0, 3);
  CopyBytes (Data, CHIPSET_SETTINGS_ROOT_PORTS, RootPorts, 0x1C, 24 * 44);
  CopyBits (Data, CHIPSET_SETTINGS_ROOT_PORT_OPTION, BlockRead32 (RootPorts, PCIE_RP_BLOCK_OPTIONS), 8, 0, 1);
  CopyBits (Data, CHIPSET_SETTINGS_THERMAL, BlockRead32 (Thermal, PCH_POLICY_OPTIONS), 0, 0, 2);
  CopyBits (Data, CHIPSET_SETTINGS_STORAGE, BlockRead32 (Storage, PCH_POLICY_OPTIONS), 0, 0, 5);
  // Packs option bits 19-21 right above the five bits copied just before, so the two calls
  // together fill bits 0-7 of one field.
  CopyBits (Data, CHIPSET_SETTINGS_STORAGE, BlockRead32 (Storage, PCH_POLICY_OPTIONS), 19, 5, 3);
  CopyBits (Data, CHIPSET_SETTINGS_CAMERA, BlockRead32 (Camera, PCH_POLICY_OPTIONS), 0, 0, 2);
  CopyBits (Data, CHIPSET_SETTINGS_LOCK_DOWN, BlockRead32 (LockDown, PCH_POLICY_OPTIONS), 0, 0, 5);
  CopyBits (Data, CHIPSET_SETTINGS_P2SB, BlockRead32 (P2sb, PCH_POLICY_OPTIONS), 0, 0, 1);
  // Option bit 2 keeps its position; bit 1 is not passed on and stays zero in the HOB.
  CopyBits (Data, CHIPSET_SETTINGS_P2SB, BlockRead32 (P2sb, PCH_POLICY_OPTIONS), 2, 2, 1);
  CopyBits (Data, CHIPSET_SETTINGS_HDAUDIO, BlockRead32 (HdAudio, PCH_POLICY_OPTIONS), 2, 0, 1);
  CopyBits (Data, CHIPSET_SETTINGS_HDAUDIO, BlockRead32 (HdAudio, 0x20), 0, 1, 4);
  CopyBytes (Data, CHIPSET_SETTINGS_HDAUDIO_VALUE, HdAudio, 0x24, 4);
  CopyBits (Data, CHIPSET_SETTINGS_SATA, BlockRead32 (Sata, PCH_POLICY_OPTIONS), 0, 0, 2);
  CopyBytes (Data, CHIPSET_SETTINGS_SATA_PORTS, Sata, 0x28, 0x20);
  CopyBytes (Data, CHIPSET_SETTINGS_SATA_REMAP, Sata, SATA_REMAP_ENTRIES, 0x24);
  CopyBytes (Data, CHIPSET_SETTINGS_FLASH_RANGES, Flash, 0x1C, 0x28);
  CopyBits (Data, CHIPSET_SETTINGS_MISC, BlockRead32 (Misc, PCH_POLICY_OPTIONS), 0, 0, 1);
  CopyBytes (Data, CHIPSET_SETTINGS_SMBUS_OPTION, Smbus, 0x23, 1);
  CopyBytes (Data, CHIPSET_SETTINGS_SMBUS_TABLE, Smbus, 0x24, 0x80);
  CopyBits (Data, CHIPSET_SETTINGS_USB_DISABLES, BlockRead32 (Usb, PCH_POLICY_OPTIONS), 1, 0, 1);
  CopyBits (Data, CHIPSET_SETTINGS_BIOS_CONTROL, BlockRead32 (Bios, PCH_POLICY_OPTIONS), 1, 0, 1);

  // Reads back the dword whose bit 0 was just copied from USB option bit 1. Only when that flag is
  // set are the per-port disable bits worked out.
  UINT32  Disables = BlockRead32 (Data, CHIPSET_SETTINGS_USB_DISABLES);
  if (((Disables & BIT0) != 0) && (Usb != NULL)) {
    // USB2 ports own bits 1-16 and USB3 ports bits 17-26. With USB2 port 2 and USB3 port 1 off,
    // counting from 0, bits 3 and 18 are set.
    Disables &= ~0x0001FFFEU;
    UINT32  Usb2 = CountPchUsb2Ports ();
    for (UINT32 Port = 0; Port < Usb2 && Port < PCH_MAX_USB2_PORTS; Port++) {
      // Bit 0 of an entry's first byte means that the port is enabled. Ports above the count of
      // this part are not looked at and so do not show up as disabled.
      if ((Usb[USB2_PORT_ENTRIES + 16 * Port] & BIT0) == 0) {
        Disables |= 1U << (1 + Port);
      }
    }

    Disables &= ~0x07FE0000U;
    UINT32  Usb3 = CountPchUsb3Ports ();
    for (UINT32 Port = 0; Port < Usb3 && Port < PCH_MAX_USB3_PORTS; Port++) {
      if ((Usb[USB3_PORT_ENTRIES + 16 * Port] & BIT0) == 0) {
        Disables |= 1U << (17 + Port);
      }
    }

    CopyMem (Data + CHIPSET_SETTINGS_USB_DISABLES, &Disables, sizeof (Disables));
  }
}

/// The device table the root-port policy points to, for later phases.
STATIC
VOID
BuildPcieDeviceTableHob (
  IN CONST UINT8  *RootPorts
  )
{
  UINT32  Address = BlockRead32 (RootPorts, PCIE_DEVICE_TABLE_POINTER);
  if (Address == 0) {
    return;
  }

  CONST UINT8  *Table = (CONST UINT8 *)(UINTN)Address;
  UINTN        Count  = 0;
  // The table carries no length: an entry with device id 0 ends it, and the loop relies on that
  // entry being there.
  for (;;) {
    UINT16  DeviceId;
    CopyMem (&DeviceId, Table + Count * PCIE_DEVICE_ENTRY_SIZE + 2, sizeof (DeviceId));
    if (DeviceId == 0) {
      break;
    }

    Count++;
  }

  // BuildGuidDataHob copies the entries, so later phases do not need the original table. The end
  // entry is left out; a reader gets the count from the HOB's data size divided by 24.
  BuildGuidDataHob (&gPcieDeviceTableHobGuid, (VOID *)Table, Count * PCIE_DEVICE_ENTRY_SIZE);
}

/// TRUE when any of the three SATA remap entries is enabled.
STATIC
BOOLEAN
SataRemapEnabled (
  IN CONST UINT8  *Sata
  )
{
  if (Sata == NULL) {
    return FALSE;
  }

  for (UINTN Entry = 0; Entry < 3; Entry++) {
    // The entries are 12 bytes apart, so the bytes tested are at 0x4C, 0x58 and 0x64.
    if ((Sata[SATA_REMAP_ENTRIES + 12 * Entry] & BIT0) != 0) {
      return TRUE;
    }
  }

  return FALSE;
}

/// The pre-memory policy table, or NULL.
STATIC
POLICY_BLOCK_TABLE *
LocatePreMemTable (
  VOID
  )
{
  VOID  *Table = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, &Table))) {
    return NULL;
  }

  return (POLICY_BLOCK_TABLE *)Table;
}

/// The sensor hub: enabled by policy, or switched off in the fabric and
/// (until the PMC's disable register is locked) in the PMC.
STATIC
VOID
ConfigureSensorHub (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  if ((BlockRead32 (FindPchBlock (Post, &gPchIshBlockGuid), PCH_POLICY_OPTIONS) & BIT0) != 0) {
    EnableIsh (Post);
    return;
  }

  ModifyPchSidebandReg32 (0xBC, 0x81C, 0xFFFFFFFF, 0x100);
  UINT32  Pwrm = 0;
  // The base is checked before the lock bit is read, since that read already goes through it.
  if (!EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0) && ((MmioRead32 (Pwrm + 0x620) & BIT31) == 0)) {
    MmioOr32 (Pwrm + 0x620, 0x20);
  }
}

// Runs the steps in a fixed order, so the last code on port 0x80 shows how far it got; the codes
// do not rise steadily, as 0x07 comes after 0x0D. Policy blocks are looked up once and shared, and
// TempMmio is one scratch address handed to step after step, so a step that puts it in a BAR has
// to release it before the next.
VOID
EFIAPI
RunPchPostMemSteps (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  PchProgress (0x00);
  UINT32  Series = QueryPchSeries ();

  InstallPchSmmControl ();

  CONST UINT8  *Silicon   = FindPchBlock (Post, &gSiliconBlockGuid);
  UINT8        *RootPorts = FindPchBlock (Post, &gPchPcieRpBlockGuid);
  UINT8        *Sata      = FindPchBlock (Post, &gPchSataBlockGuid);
  UINT8        *Usb       = FindPchBlock (Post, &gPchUsbBlockGuid);
  UINT32       TempMmio   = BlockRead32 (Silicon, OFFSET_OF (SILICON_BLOCK, TempMmioBase));
  // Without a silicon block both settings fall back to 0.
  UINT8        Setting0   = (Silicon != NULL) ? Silicon[OFFSET_OF (SILICON_BLOCK, Setting0)] : 0;
  UINT8        Setting1   = (Silicon != NULL) ? Silicon[OFFSET_OF (SILICON_BLOCK, Setting1)] : 0;

  ProgramPchHsioLanes (Post);
  if ((BlockRead32 (RootPorts, PCIE_RP_BLOCK_OPTIONS) & BIT9) != 0) {
    ConfigureRootPortLanes (Post);
  }

  BuildPcieDeviceTableHob (RootPorts);

  PciExpressAnd8 (PCH_SPI_CONFIG (0xDC), (UINT8)~BIT5);
  PciExpressAnd8 (PCH_LPC_CONFIG (0xDC), (UINT8)~BIT5);

  if (Sata != NULL) {
    CONST PCH_SATA_BLOCK  *SataBlock = (CONST PCH_SATA_BLOCK *)Sata;
    BOOLEAN               Remap      = SataRemapEnabled (Sata);
    if (Series == PCH_SERIES_H) {
      // The enable step returns an error when it has switched SATA off, so the set-up must not run
      // then. On H the set-up takes no block because it uses the one its enable kept, which makes
      // the order binding.
      if (!EFI_ERROR (EnableSataH (SataBlock, Remap, TempMmio))) {
        ConfigureSataH (TempMmio);
      }
    } else if (!EFI_ERROR (EnableSataLp (SataBlock, Remap, TempMmio))) {
      ConfigureSataLp (SataBlock, TempMmio);
    }
  }

  ProgramClkreqMapping (RootPorts, FindPchBlock (Post, &gPchLanBlockGuid));
  ConfigurePchGbe (Post, TempMmio);
  ConfigurePchRootPorts (Post, Setting0, Setting1);

  static CONST UINT8  mFabricPorts[] = { 0xBA, 0xBB, 0xBC, 0xBD };
  for (UINTN Index = 0; Index < ARRAY_SIZE (mFabricPorts); Index++) {
    // Clears bit 1 of registers 0x4010 and 0x4014 on each of the four ports and sets nothing.
    ModifyPchSidebandReg32 (mFabricPorts[Index], 0x4010, 0xFFFFFFFD, 0);
    ModifyPchSidebandReg32 (mFabricPorts[Index], 0x4014, 0xFFFFFFFD, 0);
  }

  PchProgress (0x02);
  ProgramPchSubsystemIds (FindPchBlock (Post, &gPchSsidBlockGuid));

  PchProgress (0x03);
  if (Usb != NULL) {
    ProgramUsb2Phy (Usb, TempMmio);
  }

  PchProgress (0x04);
  if (Usb != NULL) {
    TuneUsb3Lanes (Usb);
  }

  SetUsbPowerBits (TempMmio, 2);
  PchProgress (0x05);
  ConfigureXhci (Post);

  PchProgress (0x08);
  ConfigureXdci (Post, TempMmio);
  ConfigureSerialIo (Post);

  PchProgress (0x0A);
  ConfigureDmi ();

  PchProgress (0x0B);
  ConfigureP2sb ();
  ModifyPchSidebandReg32 (0x89, 0x1D00, 0xFFFFFFFB, 3);

  PchProgress (0x0C);
  ConfigureIoApic (FindPchBlock (Post, &gPchIoApicBlockGuid));

  PchProgress (0x0D);
  ConfigureDeviceInterrupts (Post);

  PchProgress (0x07);
  // The controller may be absent by now; its vendor id then reads 0xFFFF and there is nothing to
  // map.
  if ((Usb != NULL) && (PciExpressRead16 (PCH_XHCI_CONFIG (0)) != 0xFFFF)) {
    PciExpressWrite32 (PCH_XHCI_CONFIG (0x10), TempMmio);
    // Turns on memory decoding and bus mastering (command bits 1 and 2), after the BAR holds its
    // address and before the registers behind it are touched.
    PciExpressOr16 (PCH_XHCI_CONFIG (0x04), 6);
    ClearUsb3PortResets (TempMmio);
    // Undoes the mapping in reverse: decoding goes off before the BAR is cleared, which frees
    // TempMmio for the audio step that follows.
    PciExpressAnd16 (PCH_XHCI_CONFIG (0x04), 0xFFF9);
    PciExpressWrite32 (PCH_XHCI_CONFIG (0x10), 0);
  }

  PchProgress (0x0E);
  ConfigureHdAudio (Post, TempMmio);

  if (Series == PCH_SERIES_LP) {
    PchProgress (0x13);
    ConfigureStorageFunctions (Post);
    // Checked after the storage step, so function 0 is set up only if it still answers.
    if (PciExpressRead16 (PCH_CONFIG (30, 0, 0)) != 0xFFFF) {
      ConfigureStorageFunction0 (Post);
    }
  }

  PchProgress (0x14);
  ConfigureSensorHub (Post);

  static CONST UINT8  mGpioCommunities[] = { 0xAF, 0xAE, 0xAD, 0xAC };
  for (UINTN Index = 0; Index < ARRAY_SIZE (mGpioCommunities); Index++) {
    MmioOr32 (PCH_PCR_ADDRESS (mGpioCommunities[Index], 0x10), 3);
  }

  MmioOr32 (PCH_PCR_ADDRESS (0xC3, 0x3418), 3);
  MmioOr32 (PCH_PCR_ADDRESS (0xC3, 0x3F00), 0x100);
  MmioWrite32 (PCH_PCR_ADDRESS (0xC3, 0x3F04), 0x30000);

  PchProgress (0x15);
  POLICY_BLOCK_TABLE  *Pre = LocatePreMemTable ();
  ConfigureSmbusHost (FindPchBlock (Pre, &gPchSmbusEarlyBlockGuid));
  ConfigurePchPowerManagement (Post);

  ConfigureSerialIrq (FindPchBlock (Post, &gPchSerialIrqBlockGuid));

  CONST UINT8  *Bios = FindPchBlock (Post, &gPchBiosControlBlockGuid);
  if ((Bios != NULL) && ((BlockRead32 (Bios, PCH_POLICY_OPTIONS) & BIT0) == 0)) {
    // Offset 0xDD is the second byte of the register at 0xDC, so this clears its bit 8 and sets
    // its bit 9. It needs a block with option bit 0 clear; a missing block changes nothing.
    PciExpressAndThenOr8 (PCH_SPI_CONFIG (0xDD), (UINT8)~BIT0, BIT1);
  }

  UINT8  *Espi = FindPchBlock (Post, &gPchEspiBlockGuid);
  if (Espi != NULL) {
    ConfigureEspi (Espi);
  }

  InstallSerialIoI2cMaster ();

  if (Series == PCH_SERIES_LP) {
    PchProgress (0x16);
    ConfigureLpImaging (Post, TempMmio);
  } else {
    SetPwrmBit12Of31C (1);
  }

  BuildStorageRemapHob (Post, Setting0);

  // Built after the device steps, so a change one of them makes to a policy block is recorded as
  // well.
  UINT8  *Settings = (UINT8 *)BuildGuidHob (&gChipsetSettingsHobGuid, CHIPSET_SETTINGS_HOB_DATA_SIZE);
  if (Settings != NULL) {
    // The new HOB's data is not cleared by BuildGuidHob, and the fill both merges bits into
    // existing dwords and skips missing blocks, so it has to start from zero.
    ZeroMem (Settings, CHIPSET_SETTINGS_HOB_DATA_SIZE);
    FillChipsetSettingsHob (Settings, Post, Pre);
  }

  PchProgress (0x7F);
}

// Needs both policy tables and returns early without them, leaving progress code 0x40 on the port
// instead of 0x47. The S3 branches rely on the boot mode read at the start.
VOID
EFIAPI
RunPchEndOfPeiSteps (
  VOID
  )
{
  PchProgress (0x40);
  UINT32  Series = QueryPchSeries ();

  VOID  *PostTable = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &PostTable)) || (PostTable == NULL)) {
    return;
  }

  POLICY_BLOCK_TABLE  *Post = (POLICY_BLOCK_TABLE *)PostTable;
  POLICY_BLOCK_TABLE  *Pre  = LocatePreMemTable ();
  if (Pre == NULL) {
    return;
  }

  // The status of the call is not checked; if it fails, this default stands and the boot is not
  // treated as an S3 resume.
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  BOOLEAN  S3 = (BootMode == BOOT_ON_S3_RESUME);

  CONST UINT8  *Silicon  = FindPchBlock (Post, &gSiliconBlockGuid);
  UINT32       TempMmio  = BlockRead32 (Silicon, OFFSET_OF (SILICON_BLOCK, TempMmioBase));
  UINT32       P2sbFlags = BlockRead32 (FindPchBlock (Post, &gPchP2sbBlockGuid), PCH_POLICY_OPTIONS);

  PciExpressAnd8 (PCH_PMC_CONFIG (0xA4), 0xF9);

  PchProgress (0x41);
  ConfigurePchThermal (Post, TempMmio);
  PchProgress (0x42);
  // Comes after the thermal set-up because settings can no longer be changed once they are locked.
  LockPchThermal (Post);

  if (S3) {
    DisableWatchdog ();
  }

  PchProgress (0x4D);
  SetupTraceHubMemory (Pre);

  UINT32  Pwrm = 0;
  // The PWRM base is read only when option bit 14 is clear, and the write needs a base that is not
  // zero.
  if (!ReadPchPmOptionBit14 () && !EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0)) {
    MmioWrite32 (Pwrm + 0xFC, 2);
  }

  PciExpressOr32 (PCH_PMC_CONFIG (0xAC), 0x01000000);

  if (Series == PCH_SERIES_LP) {
    LockGpioPad0200000C ();
  }

  if (S3 && ((P2sbFlags & BIT0) == 0)) {
    // The function must answer in configuration space before its register 0xE3 can be changed, so
    // it is made visible first.
    UnhideP2sbFunction (PCH_PCIE_CONFIG_BASE + PCH_P2SB_CONFIG (0), NULL);
    PciExpressOr8 (PCH_P2SB_CONFIG (0xE3), 0x80);
  }

  // Done on each boot path that gets here, not only on S3. Bit 0 of this byte hides the P2SB
  // function, so the write to 0xE3 has to come before it.
  PciExpressWrite8 (PCH_P2SB_CONFIG (0xE1), 1);

  if (S3) {
    if ((P2sbFlags & BIT2) == 0) {
      ConfigureP2sbOnS3Resume ();
    }

    PutSerialIoInD3 (Post);
  }

  PchProgress (0x47);
}
