/** @file
  PCH updaters: the board data of BOARD_MEMORY_BLOCK (always), the setup
  choices of the PCH setup snapshot (modes 1 and 2) and the root-port
  choices of mode 2.

  S is the PCH setup snapshot (built from "Setup" by the shared library),
  T the "Setup" variable itself; a missing variable reads as zeros.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/PchPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SetupSnapshotLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

constexpr UINTN  kRpEntries = OFFSET_OF (PCH_PCIE_RP_BLOCK, Port);

// Returns an offset from the start of the block and does not check Port; the loops here stay in
// range by stopping at RootPortCount.
UINTN
RpEntry (
  IN UINT32  Port
  )
{
  return kRpEntries + Port * sizeof (PCH_PCIE_ROOT_PORT_ENTRY);
}

/// Root ports the blocks describe: the PCH's count, at most the block's room.
UINT32
RootPortCount (
  VOID
  )
{
  UINT32  Ports = CountPchRootPorts ();
  return (Ports < PCH_MAX_ROOT_PORTS) ? Ports : PCH_MAX_ROOT_PORTS;
}

/// The root ports a SATA remapping slot belongs to, per PCH.
constexpr UINT8  kNoSlot = 99;
// Indexed by root port from 0: ports 4-7 belong to slot 1, ports 8-11 to slot 2, and 99 marks
// ports without a slot.
constexpr UINT8  kLpRemapSlots[12]   = { 99, 99, 99, 99, 1, 1, 1, 1, 2, 2, 2, 2 };
// Here ports 16-19 map to slot 2 and ports 20-23 to slot 1, the reverse of the rising order in the
// other two tables.
constexpr UINT8  kGen2RemapSlots[24] = { 99, 99, 99, 99, 99, 99, 99, 99, 0, 0, 0, 0,
                                         99, 99, 99, 99, 2, 2, 2, 2, 1, 1, 1, 1 };
constexpr UINT8  kGen1RemapSlots[20] = { 99, 99, 99, 99, 99, 99, 99, 99, 0, 0, 0, 0,
                                         1, 1, 1, 1, 2, 2, 2, 2 };

// Picks the table by series first and generation second; a PCH that is neither LP nor generation 2
// uses the generation 1 table. A port past the end of its table gets kNoSlot, the same answer as a
// port marked 99.
UINT8
RemapSlot (
  IN UINT32  Port
  )
{
  if (QueryPchSeries () == PCH_SERIES_LP) {
    return (Port < ARRAY_SIZE (kLpRemapSlots)) ? kLpRemapSlots[Port] : kNoSlot;
  }

  if (QueryPchGeneration () == PCH_GENERATION_2) {
    return (Port < ARRAY_SIZE (kGen2RemapSlots)) ? kGen2RemapSlots[Port] : kNoSlot;
  }

  return (Port < ARRAY_SIZE (kGen1RemapSlots)) ? kGen1RemapSlots[Port] : kNoSlot;
}

constexpr CHAR16  kStorageVariableName[] = u"StorageRemap";
EFI_GUID          mStorageVariableGuid   = { 0xB0AE3E81, 0xC6B0, 0x4D35, { 0xAD, 0x51, 0x91, 0x17, 0xE0, 0x65, 0x1E, 0xA3 } };

/// The snapshot and "Setup" an updater works from, in zeroed pool.
struct SETUP_SOURCES {
  UINT8  *S;
  UINT8  *T;
};

// On FALSE one of the two buffers may still be allocated, so the caller must run FreeSetupSources
// in that case as well. A failed variable read is not a failure here: T is zeroed and the result
// is TRUE.
BOOLEAN
ReadSetupSources (
  OUT SETUP_SOURCES  *Sources
  )
{
  Sources->S = (UINT8 *)AllocateZeroPool (PCH_SETUP_SNAPSHOT_SIZE);
  Sources->T = AllocateSetupBuffer ();
  if ((Sources->S == nullptr) || (Sources->T == nullptr)) {
    return FALSE;
  }

  BuildPchSetupSnapshot ((PCH_SETUP_SNAPSHOT *)Sources->S);
  if (EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Sources->T))) {
    ZeroMem (Sources->T, SETUP_VARIABLE_BUFFER_SIZE);
  }

  return TRUE;
}

// Accepts a half-filled structure, which is why callers start with both pointers null. The
// pointers are not reset, so call it once per structure.
VOID
FreeSetupSources (
  IN SETUP_SOURCES  *Sources
  )
{
  if (Sources->S != nullptr) {
    FreePool (Sources->S);
  }

  if (Sources->T != nullptr) {
    FreePool (Sources->T);
  }
}

VOID *
Block (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      &Guid
  )
{
  VOID  *Found = nullptr;

  (VOID)FindPolicyBlock (Table, &Guid, &Found);
  return Found;
}

// Copies the SATA choices in three steps: the port dwords, the shared options at 0x48, and the
// three remapping entries that tie root ports to SATA. Values outside the port loop are written
// even when the PCH reports no SATA port.
VOID
UpdateSataFromSetup (
  IN VOID         *Sata,
  IN CONST UINT8  *S,
  IN BOOLEAN      Lp
  )
{
  SetBlockBit (Sata, 0x1C, 0, S[0x46]);
  SetBlock32 (Sata, 0x20, S[0x47]);
  UINT8  Ports = CountPchSataPorts ();
  for (UINT32 I = 0; (I < Ports) && (I < 8); I++) {
    UINTN  P = 0x28 + 4 * I;
    // When S[0x91] is 1 the port's own choice is ignored and bit 0 is set for each port the loop
    // visits.
    SetBlockBit (Sata, P, 0, (S[0x91] == 1) ? 1 : S[0x48 + I]);
    SetBlockBit (Sata, P, 1, S[0x50 + I]);
    SetBlockBit (Sata, P, 4, S[0x60 + I]);
    SetBlockBit (Sata, P, 3, S[0x68 + I]);
    SetBlockBit (Sata, P, 6, S[0x92 + I]);
    SetBlockBit (Sata, P, 7, S[0x9A + I]);
    SetBlockBits (Sata, P, 8, 11, S[0xB2 + I]);
    // This array holds two bytes per port, so port 3 reads S[0xA8] and S[0xA9]; the value goes
    // into a ten-bit field.
    SetBlockBits (Sata, P, 12, 21, ReadUnaligned16 ((CONST UINT16 *)&S[0xA2 + 2 * I]));
    SetBlockBit (Sata, P, 5, S[0x70 + I]);
    // Tests bit 1 as just written from S[0x50 + I], so this must stay after that line. When the
    // test fails, bit 2 keeps its earlier value.
    if (Lp && ((GetBlock32 (Sata, P) & BIT1) != 0)) {
      SetBlockBit (Sata, P, 2, S[0x58 + I]);
    }
  }

  SetBlockBits (Sata, 0x48, 14, 15, S[0x80]);
  SetBlockBit (Sata, 0x48, 13, S[0xBA]);
  // Bits 1-6 come from S[0x82] to S[0x87], one byte each.
  for (UINT32 Bit = 1; Bit <= 6; Bit++) {
    SetBlockBit (Sata, 0x48, Bit, S[0x82 + Bit - 1]);
  }

  SetBlockBit (Sata, 0x48, 9, S[0x88]);
  SetBlockBit (Sata, 0x48, 10, S[0x89]);
  SetBlockBit (Sata, 0x48, 11, S[0x8A]);
  SetBlockBit (Sata, 0x48, 12, S[0x8B]);
  SetBlockBits (Sata, 0x48, 7, 8, S[0x8C]);
  SetBlockBit (Sata, 0x48, 16, S[0x81]);
  SetBlockBit (Sata, 0x1C, 2, S[0x8F]);
  SetBlock32 (Sata, 0x24, S[0x90]);

  if ((S[0x46] == 1) && (S[0x47] == 2)) {
    // Counts root ports and hides the SATA port count of the same name declared above.
    UINT32  Ports = RootPortCount ();
    for (UINT32 Port = 0; Port < Ports; Port++) {
      if (S[0x71A + Port] == 0) {
        continue;
      }

      UINT8  Slot = RemapSlot (Port);
      if (Slot == kNoSlot) {
        continue;
      }

      UINTN  Entry = 0x4C + 12 * Slot;
      // Bit 0 enables the entry and bits 1-5 hold the root port counted from 1. On a generation 1
      // PCH, port 12 has slot 1, so the entry at 0x58 gets 13 in that field and its low bits
      // become 0x1B. If several ports of one slot are chosen, the highest wins, since each write
      // clears the field first.
      ModifyBlock32 (Sata, Entry, 0x3E, ((Port + 1) << 1) | BIT0);
    }
  } else {
    // Drops only the enable bit of the three entries; the port numbers stay but are no longer
    // marked as enabled.
    ModifyBlock32 (Sata, 0x4C, BIT0, 0);
    ModifyBlock32 (Sata, 0x58, BIT0, 0);
    ModifyBlock32 (Sata, 0x64, BIT0, 0);
  }
}

// Writes the root-port choices in stages: special values for port index 4, the shared options, the
// per-port fields, the group options and the clock requests. The last stage leaves alone ports
// whose choice is neither 1 nor 2, so board data already in the block can survive.
VOID
UpdateRootPortsFromSetup (
  IN VOID         *Rp,
  IN CONST UINT8  *S,
  IN CONST UINT8  *T,
  IN BOOLEAN      Lp
  )
{
  // Prepares port index 4 before the general loop. The loop writes none of the fields changed
  // here, so they outlast it.
  if (S[0x755] == 1) {
    UINTN  E = RpEntry (4);
    ModifyBlock32 (Rp, E, BIT25 | BIT26 | BIT27, 0);
    // S[0x420] is index 4 of the per-port array at S[0x41C]. UpdatePchRootPortPolicy uses that
    // array as well and rewrites these fields, unless T names this same port and T[0x489] is 1.
    if ((S[0x420] == 1) && (T[0x489] == 1)) {
      ModifyBlock32 (Rp, E + 0x20, BIT22, 0);
      SetBlock8 (Rp, E + 0x18, 1);
      SetBlock8 (Rp, E + 0x19, 2);
      SetBlock16 (Rp, E + 0x1A, 0x55);
      SetBlock8 (Rp, E + 0x1C, 1);
      SetBlock8 (Rp, E + 0x1D, 2);
      SetBlock16 (Rp, E + 0x1E, 0x55);
    }
  }

  UINTN  Options = OFFSET_OF (PCH_PCIE_RP_BLOCK, Options);
  // Bits 0-5 of Options are not touched here; UpdatePchRootPortPolicy fills them.
  SetBlockBit (Rp, Options, 6, S[0xBB]);
  SetBlockBit (Rp, Options, 7, S[0xBF]);
  SetBlockBit (Rp, Options, 9, S[0xC0]);
  SetBlockBit (Rp, Options, 10, S[0x350]);

  UINT32  Ports = RootPortCount ();
  for (UINT32 I = 0; I < Ports; I++) {
    UINTN  E = RpEntry (I);
    ModifyBlock32 (Rp, E, 0, BIT16);
    // The byte arrays in S lie 0x18 apart, one byte per root port, so an index above 23 would read
    // into the next array.
    SetBlock8 (Rp, E + 0x10, S[0xE0 + I]);
    SetBlock8 (Rp, E + 0x11, S[0x248 + I]);
    SetBlock8 (Rp, E + 0x04, S[0x218 + I]);
    SetBlock8 (Rp, E + 0x05, S[0x290 + I]);
    SetBlockBit (Rp, E, 5, S[0x260 + I]);
    SetBlockBit (Rp, E, 2, S[0x1D0 + I]);
    SetBlockBit (Rp, E, 1, S[0x1E8 + I]);
    SetBlockBit (Rp, E, 17, S[0x200 + I]);
    SetBlockBit (Rp, E, 18, S[0xF8 + I]);
    SetBlockBit (Rp, E, 19, S[0x110 + I]);
    SetBlockBit (Rp, E, 20, S[0x128 + I]);
    SetBlockBit (Rp, E, 21, S[0x140 + I]);
    SetBlockBit (Rp, E, 22, S[0x188 + I]);
    SetBlockBit (Rp, E, 23, S[0x1A0 + I]);
    SetBlockBit (Rp, E, 24, S[0x1B8 + I]);
    SetBlockBit (Rp, E, 4, S[0x230 + I]);
    SetBlockBits (Rp, E + 0x20, 14, 17, S[0x2A8 + I]);
    SetBlockBits (Rp, E + 0x20, 18, 21, S[0x2C0 + I]);
    SetBlock8 (Rp, E + 0x13, S[0x434 + I]);
    SetBlock8 (Rp, E + 0x12, S[0x41C + I]);
    SetBlock16 (Rp, E + 0x24, ReadUnaligned16 ((CONST UINT16 *)&S[0x320 + 2 * I]));
    // Each port has four option bytes here, of which the first two are written.
    SetBlock8 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, PortOption) + 4 * I, S[0x2D8 + I]);
    SetBlock8 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, PortOption) + 4 * I + 1, S[0x2F0 + I]);
  }

  // When S[0x351] is 0 the group options keep what the default loader stored.
  if (S[0x351] != 0) {
    for (UINT32 K = 0; K < 5; K++) {
      SetBlock8 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, GroupOption) + 4 * K, S[0x352 + K]);
      SetBlock8 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, GroupOption) + 4 * K + 1, S[0x357 + K]);
    }
  }

  // An LP PCH accepts clock numbers 0-5, others 0-15; the larger range is exactly what the
  // four-bit field in bits 12-15 can hold.
  UINT8  ClockLimit = Lp ? 6 : 16;
  for (UINT32 I = 0; I < Ports; I++) {
    UINTN  E = RpEntry (I);
    // Choice 1 clears the enable bit and leaves the old clock number in place. Choice 2 with clock
    // 5 writes 0x5800, bit 11 plus 5 in bits 12-15. With any other choice, or a clock number over
    // the limit, the earlier setting stays.
    if (S[0x524 + I] == 1) {
      ModifyBlock32 (Rp, E, BIT11, 0);
    } else if ((S[0x524 + I] == 2) && (S[0x53C + I] < ClockLimit)) {
      ModifyBlock32 (Rp, E, 0xF000, BIT11 | ((UINT32)S[0x53C + I] << 12));
    }
  }

  // Stores the table's address in 32 bits, not a copy, so the table must lie below 4 GB and stay
  // in place while the block is used.
  SetBlock32 (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, DeviceTable), (UINT32)(UINTN)mPcieDeviceTable);
}

VOID
UpdateHdAudioFromSetup (
  IN VOID         *Hda,
  IN CONST UINT8  *S
  )
{
  SetBlockBits (Hda, 0x1C, 0, 1, S[0x556]);
  SetBlockBit (Hda, 0x1C, 2, S[0x557]);
  SetBlockBit (Hda, 0x1C, 17, S[0x558]);
  SetBlockBit (Hda, 0x1C, 3, S[0x55A]);
  SetBlockBits (Hda, 0x1C, 4, 5, S[0x55B]);
  SetBlockBit (Hda, 0x1C, 6, S[0x55C]);
  SetBlockBits (Hda, 0x1C, 8, 11, S[0x55D]);
  SetBlockBits (Hda, 0x1C, 12, 15, S[0x55E]);
  SetBlockBit (Hda, 0x1C, 16, S[0x55F]);
  SetBlockBit (Hda, 0x1C, 18, S[0x559]);
  // Reads back bit 17, written above from S[0x558], so the order matters. With the bit set, the
  // low four bits at 0x20 are cleared instead of taken from setup.
  if ((GetBlock32 (Hda, 0x1C) & BIT17) == 0) {
    SetBlockBits (Hda, 0x20, 0, 1, S[0x562]);
    SetBlockBit (Hda, 0x20, 2, S[0x563]);
    SetBlockBit (Hda, 0x20, 3, S[0x564]);
  } else {
    ModifyBlock32 (Hda, 0x20, 0xF, 0);
  }

  // Bits 0-8 each take one byte; the comparison turns any nonzero byte into 1.
  for (UINT32 K = 0; K <= 8; K++) {
    SetBlockBit (Hda, 0x24, K, S[0x565 + K] != 0);
  }
}

// Fills the controller modes from setup, then lets the PCD, the H series and the debug UART
// override single bytes. These overrides must follow the loop, which would otherwise write over
// them.
VOID
UpdateSerialIoFromSetup (
  IN VOID         *SerialIo,
  IN CONST UINT8  *S,
  IN BOOLEAN      H
  )
{
  PCH_SERIAL_IO_BLOCK  *Sio = (PCH_SERIAL_IO_BLOCK *)SerialIo;

  // Setup and block number the modes differently: choices 0, 1 and 2 become 0, 2 and 1. Any other
  // choice keeps the mode already in the block.
  for (UINT32 I = 0; I < 11; I++) {
    switch (S[0x6A1 + I]) {
      case 0: Sio->ControllerMode[I] = 0; break;
      case 1: Sio->ControllerMode[I] = 2; break;
      case 2: Sio->ControllerMode[I] = 1; break;
      default: break;
    }
  }

  Sio->Option27 = S[0x6AC];
  CopyMem (Sio->Option28, &S[0x6B2], sizeof (Sio->Option28));
  Sio->Option2E = S[0x6B8];
  Sio->Option2F = 0;
  CopyMem (Sio->Option30, &S[0x6BA], sizeof (Sio->Option30));

  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  if ((Pcd != nullptr) && Pcd->GetBool (PCD_SERIAL_IO_I2C4)) {
    SetBlock8 (Sio, 0x20, 3);
  }

  // Comes after the PCD step, so on an H PCH byte 0x20 ends as 0 even when the PCD asked for 3.
  if (H) {
    SetBlock8 (Sio, 0x20, 0);
    SetBlock8 (Sio, 0x21, 0);
  }

  //
  // The debug UART is one of the three UARTs (controller-mode bytes 0x24-0x26,
  // UART numbers 0-2 in flags bits 0-1); any other choice would land outside
  // the UART bytes or outside the block.
  //
  UINT8  Uart = S[0x0B];
  if ((Uart >= 1) && (Uart <= 3)) {
    // For choice 2 this writes mode 4 to byte 0x25, and the next line puts UART number 1 in the
    // flags with bit 2 set, so the low three flag bits read 5.
    SetBlock8 (Sio, 0x23 + Uart, 4);
    ModifyBlock32 (Sio, OFFSET_OF (PCH_SERIAL_IO_BLOCK, Flags), 0x3, (UINT32)(Uart - 1) | BIT2);
  }
}

VOID
UpdatePmFromSetup (
  IN VOID         *Pm,
  IN CONST UINT8  *S
  )
{
  SetBlockBits (Pm, 0x20, 0, 3, S[0x06]);
  SetBlockBit (Pm, 0x1C, 1, S[0x0F]);
  SetBlockBit (Pm, 0x1C, 3, S[0x12]);
  SetBlockBit (Pm, 0x1C, 4, S[0x13]);
  SetBlockBit (Pm, 0x1C, 5, S[0x07]);
  SetBlockBit (Pm, 0x24, 2, S[0x10]);
  // Treats bits 3-5 as one field: 3 when S[0x749] is 1, otherwise 0.
  if (S[0x749] == 1) {
    ModifyBlock32 (Pm, 0x24, BIT5, BIT3 | BIT4);
  } else {
    ModifyBlock32 (Pm, 0x24, BIT3 | BIT4 | BIT5, 0);
  }

  SetBlockBit (Pm, 0x24, 7, S[0x08]);
  SetBlockBit (Pm, 0x24, 14, S[0x16]);
  SetBlockBit (Pm, 0x24, 15, S[0x753]);
}

VOID
UpdateThermalFromSetup (
  IN VOID         *Th,
  IN CONST UINT8  *S
  )
{
  // Bit 0 at 0x30 needs S[0x750] and at least one of S[0x751] and S[0x752]. Turning it off leaves
  // the values at 0x34 and 0x38 as they were.
  if ((S[0x750] == 0) || ((S[0x751] == 0) && (S[0x752] == 0))) {
    ModifyBlock32 (Th, 0x30, BIT0, 0);
  } else {
    ModifyBlock32 (Th, 0x30, 0, BIT0);
    ModifyBlock32 (Th, 0x34, 0, BIT0 | BIT1 | BIT2);
    ModifyBlock32 (Th, 0x38, BIT2, BIT0 | BIT1);
  }

  SetBlockBits (Th, 0x1C, 0, 1, S[0x740]);
  SetBlockBit (Th, 0x20, 30, S[0x6FA]);
  SetBlockBit (Th, 0x20, 31, S[0x66D]);
  SetBlockBit (Th, 0x20, 29, S[0x703]);
  SetBlockBit (Th, 0x20, 28, S[0x702]);
  SetBlockBit (Th, 0x20, 27, S[0x701]);
  // Three nine-bit fields fill bits 0-26, each from a 16-bit value at an odd offset in S, hence
  // the unaligned reads. A field can hold at most 511.
  SetBlockBits (Th, 0x20, 18, 26, ReadUnaligned16 ((CONST UINT16 *)&S[0x6FF]));
  SetBlockBits (Th, 0x20, 9, 17, ReadUnaligned16 ((CONST UINT16 *)&S[0x6FD]));
  SetBlockBits (Th, 0x20, 0, 8, ReadUnaligned16 ((CONST UINT16 *)&S[0x6FB]));
  SetBlockBit (Th, 0x28, 1, S[0x704]);
  SetBlockBits (Th, 0x28, 14, 15, S[0x708]);
  SetBlockBits (Th, 0x28, 12, 13, S[0x707]);
  SetBlockBits (Th, 0x28, 10, 11, S[0x706]);
  SetBlockBits (Th, 0x28, 8, 9, S[0x705]);
  SetBlockBit (Th, 0x28, 0, S[0x709]);
  // The writes to 0x2C together cover bits 0-22, so nothing of the default remains in that range.
  SetBlockBit (Th, 0x2C, 22, S[0x70A]);
  SetBlockBit (Th, 0x2C, 21, S[0x716]);
  SetBlockBits (Th, 0x2C, 19, 20, S[0x715]);
  SetBlockBits (Th, 0x2C, 14, 15, S[0x714]);
  SetBlockBits (Th, 0x2C, 12, 13, S[0x713]);
  SetBlockBits (Th, 0x2C, 10, 11, S[0x712]);
  SetBlockBits (Th, 0x2C, 8, 9, S[0x711]);
  SetBlockBit (Th, 0x2C, 18, S[0x710]);
  SetBlockBits (Th, 0x2C, 16, 17, S[0x70F]);
  SetBlockBits (Th, 0x2C, 6, 7, S[0x70E]);
  SetBlockBits (Th, 0x2C, 4, 5, S[0x70D]);
  SetBlockBits (Th, 0x2C, 2, 3, S[0x70C]);
  SetBlockBits (Th, 0x2C, 0, 1, S[0x70B]);
}

VOID
UpdateUsbFromSetup (
  IN VOID         *Usb,
  IN CONST UINT8  *S
  )
{
  PCH_USB_BLOCK  *U = (PCH_USB_BLOCK *)Usb;

  SetBlockBit (U, 0x1C, 0, S[0x41]);
  UINT8  Slots = CountPchUsb2PortSlots ();
  // The same two limits as in ApplyBoardPchData: what the PCH reports and what the block can hold.
  // Entries beyond them keep their default enable bit.
  for (UINT32 I = 0; (I < Slots) && (I < PCH_MAX_USB2_PORTS); I++) {
    SetBlockBit (&U->Usb2[I], 0, 0, S[0x27 + I]);
  }

  UINT8  Usb3 = CountPchUsb3Ports ();
  for (UINT32 I = 0; (I < Usb3) && (I < PCH_MAX_USB3_PORTS); I++) {
    SetBlockBit (&U->Usb3[I], 0, 0, S[0x37 + I]);
  }

  SetBlockBit (U, OFFSET_OF (PCH_USB_BLOCK, Option1C4), 0, S[0x43]);
  SetBlockBit (U, OFFSET_OF (PCH_USB_BLOCK, Option1C8), 0, S[0x44]);
  SetBlockBit (U, OFFSET_OF (PCH_USB_BLOCK, Option1C0), 0, S[0x45]);

  //
  // PCD 0xBB names a USB2 port (from 1) to disable; only the 16 entries the
  // block holds can be named.
  //
  PCD_PPI  *Pcd = GetPcdPpiPointer ();
  // Without the PCD PPI the port is 0, which names no port, so none is disabled.
  UINT8    Port = (Pcd != nullptr) ? Pcd->Get8 (PCD_USB2_PORT_DISABLE) : 0;
  // Must follow the loop above, which would enable the port again. A PCD value of 3 clears the
  // enable bit of entry 2, provided S[0x754] is 0.
  if ((Port >= 1) && (Port <= PCH_MAX_USB2_PORTS) && (S[0x754] == 0)) {
    ModifyBlock32 (&U->Usb2[Port - 1], 0, BIT0, 0);
  }
}

VOID
UpdateCameraFromSetup (
  IN VOID         *Cam,
  IN CONST UINT8  *S
  )
{
  SetBlockBits (Cam, 0x1C, 0, 1, S[0x66E]);
  SetBlockBit (Cam, 0x1C, 2, S[0x66F]);
  SetBlockBit (Cam, 0x1C, 3, S[0x670]);
  SetBlockBit (Cam, 0x1C, 4, S[0x671]);
  SetBlockBit (Cam, 0x1C, 5, S[0x672]);
  for (UINT32 Bit = 0; Bit <= 6; Bit++) {
    SetBlockBit (Cam, 0x20, Bit, S[0x673 + Bit]);
  }

  SetBlock16 (Cam, 0x2A, S[0x67A]);
  SetBlock16 (Cam, 0x2C, S[0x67C]);
  SetBlock16 (Cam, 0x2E, S[0x67E]);
  // Three four-bit fields and three five-bit fields fill bits 0-26, the same range the default
  // loader defines.
  SetBlockBits (Cam, 0x24, 0, 3, S[0x680]);
  SetBlockBits (Cam, 0x24, 4, 7, S[0x681]);
  SetBlockBits (Cam, 0x24, 8, 11, S[0x682]);
  SetBlockBits (Cam, 0x24, 12, 16, S[0x683]);
  SetBlockBits (Cam, 0x24, 17, 21, S[0x684]);
  SetBlockBits (Cam, 0x24, 22, 26, S[0x685]);
  SetBlockBits (Cam, 0x28, 0, 3, S[0x686]);
  SetBlockBits (Cam, 0x28, 4, 7, S[0x687]);
  SetBlockBits (Cam, 0x28, 8, 11, S[0x688]);
  SetBlockBits (Cam, 0x28, 12, 15, S[0x689]);
}

// Updates the storage dword at 0x1C from setup, then compares it with the saved StorageRemap
// variable. The block is filled in even when the variable cannot be read; the read error is still
// returned.
EFI_STATUS
UpdateStorageFromSetup (
  IN VOID         *St,
  IN CONST UINT8  *S
  )
{
  SetBlockBits (St, 0x1C, 0, 1, S[0x68A]);
  SetBlockBits (St, 0x1C, 22, 24, (S[0x68D] != 0) ? 2 : 0);
  SetBlockBit (St, 0x1C, 2, S[0x68B]);
  // Reads the dword back after bits 0-2 are written. Bits 19-21 follow setup only when bits 0-1
  // hold 1 and bit 2 is set; otherwise they keep their value.
  UINT32  Options = GetBlock32 (St, 0x1C);
  if (((Options & 3) == 1) && ((Options & BIT2) != 0)) {
    SetBlockBits (St, 0x1C, 19, 21, S[0x68C]);
  }

  EFI_STATUS  Status = EFI_SUCCESS;
  UINT8       W[4]   = { 0, 0, 0, 0 };
  BOOLEAN     Read   = FALSE;
  // In the default-settings boot mode the variable is not looked up, so Status stays EFI_SUCCESS
  // and the path without saved data is taken.
  if (CurrentBootMode () != BOOT_WITH_DEFAULT_SETTINGS) {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;
    Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables);
    if (!EFI_ERROR (Status)) {
      // A variable longer than four bytes makes the read fail with a buffer-too-small error; a
      // shorter one is accepted and leaves the remaining bytes of W at 0.
      UINTN  Size = sizeof (W);
      Status = Variables->GetVariable (Variables, kStorageVariableName, &mStorageVariableGuid, nullptr, &Size, W);
      Read   = !EFI_ERROR (Status);
    }
  }

  if (Read) {
    // Bit 3 reports a change: it is 0 when the saved W[3] equals the current field in bits 19-21
    // and 1 when they differ. With the default 0x880001 the field is 1.
    UINT32  Remap = (GetBlock32 (St, 0x1C) >> 19) & 7;
    SetBlockBit (St, 0x1C, 3, (W[3] == Remap) ? 0 : 1);
    SetBlockBit (St, 0x1C, 4, W[0]);
    SetBlockBits (St, 0x1C, 5, 11, W[1]);
    SetBlockBits (St, 0x1C, 12, 18, W[2]);
  } else {
    // With no saved data bit 3 is set as for a mismatch, and bits 4-18 are left as they were.
    ModifyBlock32 (St, 0x1C, 0, BIT3);
  }

  return Status;
}

}  // namespace

// Copies the board's own settings over those already in the blocks, but only where the board data
// marks a value as present. A platform without the board memory block keeps the blocks unchanged
// and still gets EFI_SUCCESS.
EFI_STATUS
EFIAPI
ApplyBoardPchData (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *B = nullptr;

  (VOID)GetBoardPolicyBlock (&gBoardMemoryBlockGuid, (VOID **)&B);
  if (B == nullptr) {
    return EFI_SUCCESS;
  }

  VOID    *Rp    = Block (Table, gPchPcieRpBlockGuid);
  UINT32  Ports  = RootPortCount ();
  for (UINT32 I = 0; (Rp != nullptr) && (I < Ports); I++) {
    // Each root port has five bytes: a flag byte followed by a 32-bit value. Port 1 has its flags
    // at 0x2A5 and its value at 0x2A6, which is why the value is read unaligned.
    UINT8  F = B[0x2A0 + 5 * I];
    UINTN  E = RpEntry (I);
    // Bit 4 says that bits 0-3 hold a clock number. F = 0x13 gives 0x3800: clock 3 in bits 12-15
    // and the enable bit 11.
    if ((F & BIT4) != 0) {
      ModifyBlock32 (Rp, E, 0xF000, BIT11 | ((UINT32)(F & 0xF) << 12));
    }

    // Bit 5 announces the 32-bit value; bit 31 of the port's first dword is set along with it.
    if ((F & BIT5) != 0) {
      SetBlock32 (Rp, E + 8, ReadUnaligned32 ((CONST UINT32 *)&B[0x2A1 + 5 * I]));
      ModifyBlock32 (Rp, E, 0, BIT31);
    }
  }

  VOID   *Lan = Block (Table, gPchLanBlockGuid);
  UINT8  G    = B[0x340];
  // The same scheme for LAN with other positions: G = 0x14 writes 0x480, that is clock 4 in bits
  // 8-11 and bit 7.
  if ((Lan != nullptr) && ((G & BIT4) != 0)) {
    ModifyBlock32 (Lan, 0x1C, 0xF00, BIT7 | ((UINT32)(G & 0xF) << 8));
  }

  PCH_USB_BLOCK  *Usb = (PCH_USB_BLOCK *)Block (Table, gPchUsbBlockGuid);
  if (Usb != nullptr) {
    UINT8  Slots = CountPchUsb2PortSlots ();
    for (UINT32 I = 0; (I < Slots) && (I < PCH_MAX_USB2_PORTS); I++) {
      // A first byte of 0 means the board gives no tuning for this port, so the four existing
      // bytes stay.
      if (B[0x345 + 4 * I] != 0) {
        CopyMem (Usb->Usb2[I].Tuning, &B[0x345 + 4 * I], 4);
      }

      // The value 9 means no pin is given and the current one is kept; 0 is a real pin number.
      if (B[0x385 + I] != 9) {
        Usb->Usb2[I].OverCurrentPin = B[0x385 + I];
      }
    }

    UINT8  Usb3 = CountPchUsb3Ports ();
    for (UINT32 I = 0; (I < Usb3) && (I < PCH_MAX_USB3_PORTS); I++) {
      if (B[0x395 + I] != 9) {
        Usb->Usb3[I].OverCurrentPin = B[0x395 + I];
      }
    }
  }

  return EFI_SUCCESS;
}

// Applies the setup choices block by block and skips any block the table lacks. Some steps depend
// on earlier ones, above all the ISH step, which reads the finished serial I/O modes. Apart from a
// failed allocation, the result is that of the storage step, so an error can come back with the
// blocks already updated.
EFI_STATUS
EFIAPI
UpdatePchPolicyFromSetup (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  SETUP_SOURCES  Src = { nullptr, nullptr };

  if (!ReadSetupSources (&Src)) {
    FreeSetupSources (&Src);
    return EFI_OUT_OF_RESOURCES;
  }

  CONST UINT8  *S  = Src.S;
  CONST UINT8  *T  = Src.T;
  UINT32       Series = QueryPchSeries ();
  BOOLEAN      Lp = (Series == PCH_SERIES_LP);
  BOOLEAN      H  = (Series == PCH_SERIES_H);
  VOID         *B;

  if ((B = Block (Table, gPchSsidBlockGuid)) != nullptr) {
    SetBlock16 (B, 0x1C, 0x8086);
    SetBlock16 (B, 0x1E, 0x7270);
    SetBlockBit (B, 0x20, 0, S[0x18]);
  }

  if ((B = Block (Table, gPchLanBlockGuid)) != nullptr) {
    // When GbE is not enabled, LAN is turned off whatever setup asks for.
    UINT8  Lan = GbeIsEnabled () ? S[0x0C] : 0;
    SetBlockBit (B, 0x1C, 0, Lan);
    SetBlockBit (B, 0x1C, 2, S[0x11]);
  }

  if ((B = Block (Table, gPchSataBlockGuid)) != nullptr) {
    UpdateSataFromSetup (B, S, Lp);
  }

  if ((B = Block (Table, gPchPmBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x24, 0, S[0x14]);
  }

  if ((B = Block (Table, gPchGeneralBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x1C, 0, S[0x554]);
    // Overrides the bit 0 written just above, so it has to come second.
    if (S[0xBC] != 0) {
      ModifyBlock32 (B, 0x1C, BIT0, BIT2);
    }
  }

  if ((B = Block (Table, gPchPcieRpBlockGuid)) != nullptr) {
    UpdateRootPortsFromSetup (B, S, T, Lp);
  }

  if ((B = Block (Table, gPchHdAudioBlockGuid)) != nullptr) {
    UpdateHdAudioFromSetup (B, S);
  }

  if ((B = Block (Table, gPchLockDownBlockGuid)) != nullptr) {
    // With S[0x01] at 0 both bits follow S[0x1A]; otherwise both are forced on.
    if (S[0x01] == 0) {
      SetBlockBit (B, 0x1C, 3, S[0x1A]);
      SetBlockBit (B, 0x1C, 4, S[0x1A]);
    } else {
      ModifyBlock32 (B, 0x1C, 0, BIT3 | BIT4);
    }

    // Comes last so that it can clear bit 3 again, even when the branch above forced it on.
    if ((MmioRead16 (0xFE010004) & BIT13) == 0) {
      ModifyBlock32 (B, 0x1C, BIT3, 0);
    }
  }

  if ((B = Block (Table, gPchIoApicBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x1C, 24, S[0x66C]);
    ModifyBlock32 (B, 0x1C, 0, BIT0);
    // Offset 0x1D is bits 8-15 of the dword at 0x1C. With the next line, which makes bits 16-23
    // read 0x1F, and with bits 0 and 24 set, a dword that was zero ends as 0x011FF001.
    SetBlock8 (B, 0x1D, 0xF0);
    ModifyBlock32 (B, 0x1C, BIT21 | BIT22 | BIT23, BIT16 | BIT17 | BIT18 | BIT19 | BIT20);
  }

  VOID  *SerialIo = Block (Table, gPchSerialIoBlockGuid);
  if (SerialIo != nullptr) {
    UpdateSerialIoFromSetup (SerialIo, S, H);
  }

  if ((B = Block (Table, gPchInterruptBlockGuid)) != nullptr) {
    SetBlock8 (B, OFFSET_OF (PCH_INTERRUPT_BLOCK, Irq128), S[0x6AD]);
  }

  if ((B = Block (Table, gPchPmBlockGuid)) != nullptr) {
    UpdatePmFromSetup (B, S);
  }

  if ((B = Block (Table, gPchThermalBlockGuid)) != nullptr) {
    UpdateThermalFromSetup (B, S);
  }

  if ((B = Block (Table, gPchSerialIrqBlockGuid)) != nullptr) {
    // Makes bits 1-2 read 1 or 0; bit 2 is cleared in both cases.
    ModifyBlock32 (B, 0x1C, BIT1 | BIT2, (S[0x20] != 0) ? BIT1 : 0);
  }

  if ((B = Block (Table, gPchMiscBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x1C, 0, S[0x21]);
  }

  if ((B = Block (Table, gPchUsbBlockGuid)) != nullptr) {
    UpdateUsbFromSetup (B, S);
  }

  if ((B = Block (Table, gPchCameraIoBlockGuid)) != nullptr) {
    UpdateCameraFromSetup (B, S);
  }

  EFI_STATUS  Status = EFI_SUCCESS;
  if ((B = Block (Table, gPchStorageBlockGuid)) != nullptr) {
    Status = UpdateStorageFromSetup (B, S);
  }

  // Runs after UpdateSerialIoFromSetup because it checks the final controller modes: a nonzero
  // mode takes the matching ISH bit away again.
  if (((B = Block (Table, gPchIshBlockGuid)) != nullptr) && (SerialIo != nullptr)) {
    for (UINT32 Bit = 0; Bit <= 15; Bit++) {
      SetBlockBit (B, 0x1C, Bit, S[0x68F + Bit]);
    }

    if (H && (GetBlock8 (SerialIo, 0x1E) != 0)) {
      ModifyBlock32 (B, 0x1C, BIT2, 0);
    }

    // Applies to every series; choosing the second UART for debug makes this byte 4 and therefore
    // clears ISH bit 3.
    if (GetBlock8 (SerialIo, 0x25) != 0) {
      ModifyBlock32 (B, 0x1C, BIT3, 0);
    }

    // The byte checked differs by series: 0x21 on LP and 0x1F on H, where UpdateSerialIoFromSetup
    // has already zeroed 0x21.
    if ((Lp && (GetBlock8 (SerialIo, 0x21) != 0)) || (H && (GetBlock8 (SerialIo, 0x1F) != 0))) {
      ModifyBlock32 (B, 0x1C, BIT6, 0);
    }
  }

  FreeSetupSources (&Src);
  return Status;
}

// Adds the choices UpdatePchPolicyFromSetup does not write: single bits in five blocks, then the
// latency values of the selected root ports. It reads the snapshot afresh and depends on no state
// kept from the other updaters.
EFI_STATUS
EFIAPI
UpdatePchRootPortPolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  SETUP_SOURCES  Src = { nullptr, nullptr };

  if (!ReadSetupSources (&Src)) {
    FreeSetupSources (&Src);
    return EFI_OUT_OF_RESOURCES;
  }

  CONST UINT8  *S = Src.S;
  CONST UINT8  *T = Src.T;
  VOID         *B;

  VOID  *Rp = Block (Table, gPchPcieRpBlockGuid);
  if (Rp != nullptr) {
    SetBlockBit (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, Options), 0, S[0xBD]);
    SetBlockBits (Rp, OFFSET_OF (PCH_PCIE_RP_BLOCK, Options), 1, 5, S[0xBE]);
  }

  if ((B = Block (Table, gPchSataBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x1C, 1, S[0x91]);
  }

  if ((B = Block (Table, gPchLockDownBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x1C, 2, S[0x19]);
  }

  if ((B = Block (Table, gPchPmBlockGuid)) != nullptr) {
    SetBlockBit (B, 0x24, 6, S[0x15]);
  }

  if ((B = Block (Table, gPchP2sbBlockGuid)) != nullptr) {
    // Any nonzero byte counts as on, and bits 0 and 2 always change together.
    UINT32  On = (S[0x718] != 0) ? 1 : 0;
    SetBlockBit (B, 0x1C, 0, On);
    SetBlockBit (B, 0x1C, 2, On);
  }

  BOOLEAN  HaveTbt   = (T[0x448] == 1) && (T[0x475] <= 0x18);
  // T[0x475] counts ports from 1, so 5 gives index 4. A value of 0 wraps to 0xFFFFFFFF, the same
  // as having no such port, and matches no index.
  UINT32   TbtPort   = HaveTbt ? (UINT32)T[0x475] - 1 : 0xFFFFFFFF;
  VOID     *General  = Block (Table, gPchGeneralBlockGuid);
  UINT32   Ports     = RootPortCount ();
  for (UINT32 I = 0; (Rp != nullptr) && (I < Ports); I++) {
    // Leaves a port untouched unless its byte is 1. The port named by T is also skipped when
    // T[0x489] is 1, which preserves the values UpdateRootPortsFromSetup may have given index 4.
    if ((S[0x41C + I] != 1) || ((I == TbtPort) && (T[0x489] == 1))) {
      continue;
    }

    UINTN  E = RpEntry (I);
    // Writes 0x1003 on each series, replacing the 0x846 that the default loader gives a PCH other
    // than LP.
    SetBlock16 (Rp, E + 0x14, 0x1003);
    SetBlock16 (Rp, E + 0x16, 0x1003);
    SetBlock8 (Rp, E + 0x18, S[0x44C + I]);
    SetBlock8 (Rp, E + 0x19, S[0x464 + I]);
    SetBlock8 (Rp, E + 0x1C, S[0x47C + I]);
    SetBlock8 (Rp, E + 0x1D, S[0x494 + I]);
    // These two arrays hold 16-bit values, hence the step of 2: port 2 reads S[0x4B0] here and
    // S[0x4E0] on the next line.
    SetBlock16 (Rp, E + 0x1A, ReadUnaligned16 ((CONST UINT16 *)&S[0x4AC + 2 * I]));
    SetBlock16 (Rp, E + 0x1E, ReadUnaligned16 ((CONST UINT16 *)&S[0x4DC + 2 * I]));
    SetBlockBit (Rp, E + 0x20, 22, S[0x50C + I] != 0);
    if (General != nullptr) {
      // One selected port is enough to set this bit; with none selected it keeps its earlier
      // value.
      ModifyBlock32 (General, 0x1C, 0, BIT1);
    }
  }

  FreeSetupSources (&Src);
  return EFI_SUCCESS;
}
