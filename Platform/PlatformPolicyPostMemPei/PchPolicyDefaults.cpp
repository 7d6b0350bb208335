/** @file
  The 22 PCH blocks of the post-memory policy table and their default
  loaders.  Port counts come from the PCH (root, SATA, USB2 slots, USB3), so
  a PCH of neither series gets no per-port defaults.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PchPolicyBlocks.h>
#include <Library/SiliconSupportLib.h>

namespace {

/// The device interrupt table both series share; LP adds two entries.
constexpr PCH_DEVICE_INTERRUPT  kDeviceInterrupts[] = {
  { 31, 3, 1, 16 }, { 31, 4, 1, 16 }, { 31, 6, 1, 16 }, { 31, 7, 1, 16 }, { 30, 0, 1, 20 }, { 30, 1, 2, 21 },
  { 30, 2, 3, 22 }, { 30, 3, 4, 23 }, { 30, 4, 2, 21 }, { 30, 5, 3, 22 }, { 30, 6, 4, 23 }, { 29, 0, 1, 16 },
  { 29, 1, 2, 17 }, { 29, 2, 3, 18 }, { 29, 3, 4, 19 }, { 29, 4, 1, 16 }, { 29, 5, 2, 17 }, { 29, 6, 3, 18 },
  { 29, 7, 4, 19 }, { 28, 0, 1, 16 }, { 28, 1, 2, 17 }, { 28, 2, 3, 18 }, { 28, 3, 4, 19 }, { 28, 4, 1, 16 },
  { 28, 5, 2, 17 }, { 28, 6, 3, 18 }, { 28, 7, 4, 19 }, { 27, 0, 1, 16 }, { 27, 1, 2, 17 }, { 27, 2, 3, 18 },
  { 27, 3, 4, 19 }, { 27, 4, 1, 16 }, { 27, 5, 2, 17 }, { 27, 6, 3, 18 }, { 27, 7, 4, 19 }, { 25, 0, 1, 32 },
  { 23, 0, 1, 16 }, { 22, 0, 1, 16 }, { 22, 1, 2, 17 }, { 22, 2, 3, 18 }, { 22, 3, 4, 19 }, { 22, 4, 1, 16 },
  { 21, 0, 1, 16 }, { 21, 1, 2, 17 }, { 21, 2, 3, 18 }, { 21, 3, 4, 19 }, { 20, 0, 1, 16 }, { 20, 1, 2, 17 },
  { 20, 2, 3, 18 }, { 20, 3, 1, 16 }, { 19, 0, 1, 20 }
};

// Appended after the shared entries by LoadPchInterruptDefaults, so the block's entry array needs
// room for both tables.
constexpr PCH_DEVICE_INTERRUPT  kLpDeviceInterrupts[] = { { 25, 1, 2, 33 }, { 25, 2, 3, 34 } };

// UpdatePchBoardPolicy holds its own copy of these eight bytes and writes it later; a change here
// alone does not outlast that call.
constexpr UINT8  kPirqRouting[8] = { 11, 10, 11, 11, 11, 11, 11, 11 };

VOID EFIAPI
LoadPchSsidDefaults (
  IN VOID  *Block
  )
{
  SetBlock16 (Block, 0x1C, 0x8086);
  SetBlock16 (Block, 0x1E, 0x7270);
}

// Fills one entry per root port the PCH reports, up to the block's room, then the five group
// options, which do not depend on the port count.
VOID EFIAPI
LoadPchPcieRpDefaults (
  IN VOID  *Block
  )
{
  PCH_PCIE_RP_BLOCK  *Rp      = (PCH_PCIE_RP_BLOCK *)Block;
  UINT16             Latency  = (QueryPchSeries () == PCH_SERIES_LP) ? 0x1003 : 0x846;
  UINT8              Ports    = CountPchRootPorts ();

  // Turns on bit 10 of Options, which UpdateRootPortsFromSetup later overwrites from S[0x350].
  ModifyBlock32 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, Options), 0, 0x400);
  for (UINT8 Index = 0; (Index < Ports) && (Index < PCH_MAX_ROOT_PORTS); Index++) {
    // E is a byte offset from the start of the block, because the SetBlock and ModifyBlock32
    // helpers are given the block itself and not the entry.
    UINTN  E = OFFSET_OF (PCH_PCIE_RP_BLOCK, Port) + Index * sizeof (PCH_PCIE_ROOT_PORT_ENTRY);
    // Sets bits 2, 5, 25 and 27 and clears bit 26, so bits 25-27 read 5 whatever they held before.
    ModifyBlock32 (Rp, E, BIT26, 0x0A000024);
    SetBlock8 (Rp, E + 0x06, Index);
    SetBlock8 (Rp, E + 0x10, 4);
    SetBlock8 (Rp, E + 0x11, 3);
    SetBlock8 (Rp, E + 0x12, 1);
    SetBlock16 (Rp, E + 0x14, Latency);
    SetBlock16 (Rp, E + 0x16, Latency);
    ModifyBlock32 (Rp, E + 0x20, 0, BIT23);
    // Loads two four-bit fields at once: bits 14-17 become 5 and bits 18-21 become 7.
    // UpdateRootPortsFromSetup replaces both from the snapshot.
    ModifyBlock32 (Rp, E + 0x20, BIT15 | BIT17 | BIT21, 0x1D4000);
    // The four bytes and two words at 0x18-0x1F form two equal halves; UpdatePchRootPortPolicy
    // rewrites both for the ports it selects.
    SetBlock8 (Rp, E + 0x18, 2);
    SetBlock8 (Rp, E + 0x19, 2);
    SetBlock16 (Rp, E + 0x1A, 0x3C);
    SetBlock8 (Rp, E + 0x1C, 2);
    SetBlock8 (Rp, E + 0x1D, 2);
    SetBlock16 (Rp, E + 0x1E, 0x3C);
    Rp->PortOption[Index][0] = 6;
    Rp->PortOption[Index][1] = 2;
  }

  constexpr UINT8  kGroupOptions[5] = { 6, 4, 8, 2, 0x0A };
  for (UINTN Group = 0; Group < 5; Group++) {
    Rp->GroupOption[Group][0] = kGroupOptions[Group];
    Rp->GroupOption[Group][1] = 2;
  }
}

// Gives each reported SATA port the same dword, then fills the options shared by the ports and the
// three remapping entries.
VOID EFIAPI
LoadPchSataDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 5);
  SetBlock32 (Block, 0x20, 1);
  UINT8  Ports = CountPchSataPorts ();
  // The limit of 8 keeps the port dwords within 0x28-0x47; a ninth would overwrite the options at
  // 0x48.
  for (UINT8 Index = 0; (Index < Ports) && (Index < 8); Index++) {
    // Sets bit 0, puts 0xF in bits 8-11 and 0x271 (625) in bits 12-21; the clear mask holds the
    // zero bits of that last field.
    ModifyBlock32 (Block, 0x28 + 4 * Index, 0x0018E000, 0x271F01);
  }

  // Sets bits 1-6, 9-12 and 16 and zeroes the field in bits 7-8; UpdateSataFromSetup later writes
  // each of them from its own snapshot byte.
  ModifyBlock32 (Block, 0x48, 0x180, 0x11E7E);
  // The offsets 0x4D, 0x59 and 0x65 are the second bytes of the three 12-byte remapping entries
  // that start at 0x4C, 0x58 and 0x64.
  SetBlock8 (Block, 0x4D, 0x64);
  SetBlock8 (Block, 0x59, 0x64);
  SetBlock8 (Block, 0x65, 0x64);
  ModifyBlock32 (Block, 0x1C, 0, 8);
}

VOID EFIAPI
LoadPchIoApicDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 0x1000000);
  SetBlock8 (Block, 0x20, 2);
}

VOID EFIAPI
LoadPchCameraIoDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, BIT1, BIT0);
  ModifyBlock32 (Block, 0x20, 0, 0x7F);
  // The two masks are complements within bits 0-26, so that whole range gets a known value and
  // bits 27-31 are left alone.
  ModifyBlock32 (Block, 0x24, 0x04A52111, 0x035ADEEE);
  // Covers only the low half of this dword; the word at 0x2A, written next, is its high half.
  ModifyBlock32 (Block, 0x28, 0x5655, 0xA9AA);
  SetBlock16 (Block, 0x2A, 0xBBBB);
  SetBlock16 (Block, 0x2C, 0xBBBB);
  SetBlock16 (Block, 0x2E, 0xCCCC);
}

VOID EFIAPI
LoadPchHdAudioDefaults (
  IN VOID  *Block
  )
{
  // Bits 0-1 and bits 8-11 become 2, bits 12-15 become 4 and bit 2 is set; UpdateHdAudioFromSetup
  // overwrites the same fields.
  ModifyBlock32 (Block, 0x1C, 0xBD01, 0x4206);
  SetBlock16 (Block, 0x2C, 0x258);
  ModifyBlock32 (Block, 0x20, BIT0, BIT1);
}

VOID EFIAPI
LoadPchInterruptDefaults (
  IN VOID  *Block
  )
{
  PCH_INTERRUPT_BLOCK  *Irq   = (PCH_INTERRUPT_BLOCK *)Block;
  // Starts at the 51 shared entries, which is also the index where the LP entries go; an LP PCH
  // ends with a Count of 53.
  UINT8                Count = ARRAY_SIZE (kDeviceInterrupts);

  CopyMem (Irq->Entry, kDeviceInterrupts, sizeof (kDeviceInterrupts));
  if (QueryPchSeries () == PCH_SERIES_LP) {
    CopyMem (&Irq->Entry[Count], kLpDeviceInterrupts, sizeof (kLpDeviceInterrupts));
    Count += ARRAY_SIZE (kLpDeviceInterrupts);
  }

  Irq->Count = Count;
  CopyMem (Irq->PirqRouting, kPirqRouting, sizeof (kPirqRouting));
  Irq->Irq128 = 14;
  Irq->Irq129 = 9;
  Irq->Irq12A = 9;
}

VOID EFIAPI
LoadPchLanDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 3);
}

VOID EFIAPI
LoadPchLockDownDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 0x1F);
}

VOID EFIAPI
LoadPchPmDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 0x22);
  ModifyBlock32 (Block, 0x24, 0, 0xB805);
  // Clear and set masks together cover bits 4-19, so these are fully defined, while bits 0-3 are
  // left for UpdatePmFromSetup.
  ModifyBlock32 (Block, 0x20, 0x000CCBD0, 0x33420);
}

VOID EFIAPI
LoadPchStorageDefaults (
  IN VOID  *Block
  )
{
  // Sets three fields: bits 0-1 to 1, bits 19-21 to 1 and bits 22-24 to 2. UpdateStorageFromSetup
  // reads bits 19-21 back to compare them with its variable.
  ModifyBlock32 (Block, 0x1C, 0x01700002, 0x880001);
}

VOID EFIAPI
LoadPchSerialIoDefaults (
  IN VOID  *Block
  )
{
  PCH_SERIAL_IO_BLOCK  *SerialIo = (PCH_SERIAL_IO_BLOCK *)Block;

  // Puts each controller in mode 2, the mode UpdateSerialIoFromSetup stores for setup choice 1.
  SetMem (SerialIo->ControllerMode, sizeof (SerialIo->ControllerMode), 2);
  SerialIo->Option27 = 1;
  // Makes flags bits 0-1 read 2, the number of the third UART.
  ModifyBlock32 (SerialIo, OFFSET_OF (PCH_SERIAL_IO_BLOCK, Flags), BIT0, BIT1);
}

VOID EFIAPI
LoadPchSerialIrqDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, BIT1 | BIT2 | BIT3 | BIT4 | BIT5, BIT0);
}

VOID EFIAPI
LoadPchBiosCtlDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, 2);
}

VOID EFIAPI
LoadPchThermalDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, BIT1, 5);
  ModifyBlock32 (Block, 0x20, 0, 0xC0000000);
  ModifyBlock32 (Block, 0x28, 0, 2);
  ModifyBlock32 (Block, 0x2C, 0, 0x400000);
  ModifyBlock32 (Block, 0x34, 0, 3);
  ModifyBlock32 (Block, 0x38, 0, 3);
}

VOID EFIAPI
LoadPchUsbDefaults (
  IN VOID  *Block
  )
{
  PCH_USB_BLOCK  *Usb      = (PCH_USB_BLOCK *)Block;
  UINT8          Usb2Slots = CountPchUsb2PortSlots ();
  UINT8          Usb3Ports = CountPchUsb3Ports ();

  // Walks all entries of the block: the enable bit goes only to slots the PCH has, while the
  // tuning bytes are filled for absent ones too.
  for (UINT8 Index = 0; Index < PCH_MAX_USB2_PORTS; Index++) {
    PCH_USB_PORT_ENTRY  *Port = &Usb->Usb2[Index];
    if (Index < Usb2Slots) {
      ModifyBlock32 (Port, 0, 0, BIT0);
    }

    // Neighbouring ports share a pin: 0 and 1 get pin 0, 12 and 13 get pin 6. Later entries keep
    // the value they had.
    if (Index < 14) {
      Port->OverCurrentPin = Index / 2;
    }

    Port->Tuning[0] = 3;
    Port->Tuning[1] = 2;
    Port->Tuning[2] = 1;
    Port->Tuning[3] = 1;
  }

  for (UINT8 Index = 0; Index < PCH_MAX_USB3_PORTS; Index++) {
    if (Index < Usb3Ports) {
      ModifyBlock32 (&Usb->Usb3[Index], 0, 0, BIT0);
    }

    // The same pairing for USB3: ports 0-5 get pins 0, 0, 1, 1, 2, 2.
    if (Index < 6) {
      Usb->Usb3[Index].OverCurrentPin = Index / 2;
    }
  }

  ModifyBlock32 (Usb, OFFSET_OF (PCH_USB_BLOCK, Option1C0), BIT0, 0);
  ModifyBlock32 (Usb, OFFSET_OF (PCH_USB_BLOCK, Option1C4), BIT0, 0);
  ModifyBlock32 (Usb, OFFSET_OF (PCH_USB_BLOCK, Option1C8), BIT0, 0);
}

}  // namespace

/// Sets the "enabled" bit (dword +0x1C bit 0) of a block with no other default.
extern "C" VOID EFIAPI
LoadEnableBitDefaults (
  IN VOID  *Block
  )
{
  ModifyBlock32 (Block, 0x1C, 0, BIT0);
}

// Ties each block's GUID and size to its loader; nullptr means there is no loader for that block.
// The loaders write at fixed offsets without checking a length, so a size must cover the highest
// offset its loader touches.
CONST POLICY_BLOCK_DEFAULTS_ENTRY  mPchBlockList[] = {
  { &gPchSsidBlockGuid,            PCH_SSID_BLOCK_SIZE,             1, LoadPchSsidDefaults      },
  { &gPchPcieRpBlockGuid,          PCH_PCIE_RP_BLOCK_SIZE,          4, LoadPchPcieRpDefaults    },
  { &gPchSataBlockGuid,            PCH_SATA_BLOCK_SIZE,             4, LoadPchSataDefaults      },
  { &gPchIoApicBlockGuid,          PCH_IOAPIC_BLOCK_SIZE,           1, LoadPchIoApicDefaults    },
  { &gPchCameraIoBlockGuid,        PCH_CAMERA_IO_BLOCK_SIZE,        1, LoadPchCameraIoDefaults  },
  { &gPchGeneralBlockGuid,         PCH_GENERAL_BLOCK_SIZE,          2, LoadEnableBitDefaults    },
  { &gPchFlashProtectionBlockGuid, PCH_FLASH_PROTECTION_BLOCK_SIZE, 1, nullptr                  },
  { &gPchHdAudioBlockGuid,         PCH_HDAUDIO_BLOCK_SIZE,          2, LoadPchHdAudioDefaults   },
  { &gPchInterruptBlockGuid,       PCH_INTERRUPT_BLOCK_SIZE,        1, LoadPchInterruptDefaults },
  { &gPchIshBlockGuid,             PCH_ISH_BLOCK_SIZE,              1, LoadEnableBitDefaults    },
  { &gPchLanBlockGuid,             PCH_LAN_BLOCK_SIZE,              1, LoadPchLanDefaults       },
  { &gPchLockDownBlockGuid,        PCH_LOCK_DOWN_BLOCK_SIZE,        1, LoadPchLockDownDefaults  },
  { &gPchP2sbBlockGuid,            PCH_P2SB_BLOCK_SIZE,             2, nullptr                  },
  { &gPchPmBlockGuid,              PCH_PM_BLOCK_SIZE,               5, LoadPchPmDefaults        },
  { &gPchMiscBlockGuid,            PCH_MISC_BLOCK_SIZE,             1, LoadEnableBitDefaults    },
  { &gPchStorageBlockGuid,         PCH_STORAGE_BLOCK_SIZE,          1, LoadPchStorageDefaults   },
  { &gPchSerialIoBlockGuid,        PCH_SERIAL_IO_BLOCK_SIZE,        1, LoadPchSerialIoDefaults  },
  { &gPchSerialIrqBlockGuid,       PCH_SERIAL_IRQ_BLOCK_SIZE,       1, LoadPchSerialIrqDefaults },
  { &gPchBiosControlBlockGuid,     PCH_BIOS_CONTROL_BLOCK_SIZE,     2, LoadPchBiosCtlDefaults   },
  { &gPchThermalBlockGuid,         PCH_THERMAL_BLOCK_SIZE,          1, LoadPchThermalDefaults   },
  { &gPchUsbBlockGuid,             PCH_USB_BLOCK_SIZE,              2, LoadPchUsbDefaults       },
  { &gPchEspiBlockGuid,            PCH_ESPI_BLOCK_SIZE,             1, LoadEnableBitDefaults    },
};

// Taken from the array itself, so adding or removing a row keeps the count right.
CONST UINT16  mPchBlockCount = ARRAY_SIZE (mPchBlockList);
