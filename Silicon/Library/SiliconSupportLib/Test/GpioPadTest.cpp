/** @file
  GPIO pad library against the GPIO community models of PCH-LP and PCH-H.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

using namespace SiliconTest;

namespace {

// The two device ids pick the chipset that the model machine plays. Pad ids carry the matching
// chipset in their top byte, 0x02 for LP and 0x01 for H, and group ids do the same as 0x2xx and
// 0x1xx.
constexpr uint16_t  kLpId = 0x9D4E;
constexpr uint16_t  kHId  = 0xA2C5;

using RegisterMaps = std::map<uint8_t, std::map<uint32_t, uint32_t>>;

// The result holds copies keyed by sideband port and then by register offset, so a snapshot keeps
// its values while the library goes on changing the models.
RegisterMaps
Snapshot (SiliconTestMachine &Machine)
{
  RegisterMaps  Maps;
  for (auto &C : Machine.Gpio) {
    Maps[C->Port ()] = C->Registers ();
  }

  return Maps;
}

/// Fills every PADCFG, HOSTSW_OWN, GPE and NMI enable register of the
/// communities with a pattern so that untouched fields are visible.
void
FillPattern (SiliconTestMachine &Machine)
{
  for (auto &C : Machine.Gpio) {
    for (const auto &G : C->Groups ()) {
      for (uint32_t Pad = 0; Pad < G.PadCount; Pad++) {
        // A pad takes 8 bytes, DW0 and then DW1. The mask varies some DW0 fields from pad to pad
        // but leaves bits 30-31 at 1 throughout. For pad 5 the masked product is 0x04010400, so
        // DW0 becomes 0x40010100, with mode 0 in bits 10-12.
        C->SetReg (G.PadCfg + 8 * Pad, 0x44000500U ^ (Pad * 0x01010101U & 0x3C011C00U));
        C->SetReg (G.PadCfg + 8 * Pad + 4, 0x00003000U | Pad);
      }

      C->SetReg (G.HostSwOwn, 0x00F0F0F0U);
      C->SetReg (G.IntStatus + 0x60, 0x000F000FU);   // GPE enable
      if (G.HasSmiNmi) {
        C->SetReg (G.IntStatus + 0xE0, 0x00000F00U); // NMI enable
      }
    }
  }
}

struct PadLocation {
  uint8_t   Port;
  uint32_t  Dw0;
};

/// Where the models keep a pad (independent of the library's tables).
PadLocation
Locate (SiliconTestMachine &Machine, uint32_t PadId)
{
  // Bits 16-23 of a pad id are the group index and bits 0-15 the pad number: 0x02030004 is pad 4
  // of group 3, at PadCfg + 0x20. The chipset byte is ignored and the pad number is not checked
  // against the group's size.
  uint32_t  GroupIndex = (PadId >> 16) & 0xFF;
  for (auto &C : Machine.Gpio) {
    for (const auto &G : C->Groups ()) {
      if (G.GroupIndex == GroupIndex) {
        return { C->Port (), G.PadCfg + 8 * (PadId & 0xFFFF) };
      }
    }
  }

  // ADD_FAILURE marks the test as failed but lets it run on, which suits a function that returns a
  // value; the fatal GoogleTest macros need a void function. The caller then works with port 0 and
  // offset 0.
  ADD_FAILURE () << "no pad " << std::hex << PadId;
  return { 0, 0 };
}

// Port is an output and is set only when the group is found. The result refers to the model's own
// layout entry, so it must not be used after Machine is gone.
const GpioGroupLayout &
Layout (SiliconTestMachine &Machine, uint32_t GroupIndex, uint8_t *Port)
{
  for (auto &C : Machine.Gpio) {
    for (const auto &G : C->Groups ()) {
      if (G.GroupIndex == GroupIndex) {
        *Port = C->Port ();
        return G;
      }
    }
  }

  // A reference has no empty value to return, so a wrong group index ends the test with an
  // exception, which GoogleTest reports as a failure.
  throw std::runtime_error ("no group");
}

// Low and High are both inclusive: Field (0x44000500, 10, 12) is 1. The full range 0 to 31 must
// not be asked for, since it would shift a 32-bit one by 32, which C++ leaves undefined.
uint32_t
Field (uint32_t Value, int Low, int High)
{
  return (Value >> Low) & ((1U << (High - Low + 1)) - 1);
}

// Bits of the new value that do not fit the range are masked off, so neighbouring fields survive.
// SetField (0x40010100, 10, 12, 2) gives 0x40010900. The same limit on the width applies as for
// Field, whose name the last parameter hides in here.
uint32_t
SetField (uint32_t Value, int Low, int High, uint32_t Field)
{
  uint32_t  Mask = ((1U << (High - Low + 1)) - 1) << Low;
  return (Value & ~Mask) | ((Field << Low) & Mask);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pad table programming.
// ---------------------------------------------------------------------------

TEST (GpioPadTable, ProgramsExactlyTheSpecifiedFields)
{
  SiliconTestMachine  Machine (kLpId);
  FillPattern (Machine);
  Machine.P2sb->SetHidden (true);
  RegisterMaps  Expected = Snapshot (Machine);

  // In the mode, termination and host ownership fields the lowest bit says that the field is
  // specified and the bits above it hold the value. Mode 0x5 thus means function 2, mode 0x1 means
  // GPIO mode (0), and a plain 0 leaves the register field as it was.
  const GPIO_PAD_TABLE_ENTRY  Table[] = {
    // Group 0 pad 5: native function 2, host-software owned, output high, termination 5.
    { 0x02000005, { 0x5U | BIT5 | BIT6 | BIT13 | BIT14, BIT0 | (5U << 1) } },
    // Group 0 pad 7: SCI route (GPE enable), NMI disable, edge trigger 1, reset code 3, tolerance, config lock.
    { 0x02000007, { BIT15 | BIT18 | BIT20 | BIT21 | (3U << 24), BIT5 | BIT6 | BIT10 } },
    // Group 3 pad 2: nothing specified.
    { 0x02030002, { 0, 0 } },
    // Group 3 pad 4: inverted input, RX buffer disabled, input override, TX-state lock.
    { 0x02030004, { BIT10 | BIT11 | BIT7 | BIT9, BIT13 | BIT14 | BIT11 } },
    // Group 4 pad 1: host ownership cleared (specified, value 0).
    { 0x02040001, { BIT5, 0 } },
    // Group 3 again (a second run with its own image): pad 6 to GPIO mode, reset code 0x0D.
    { 0x02030006, { 0x1U | (0x0DU << 24), 0 } },
    // GPD pad 3: reset code 1 gives 3 in the GPD group.
    { 0x02070003, { 1U << 24, 0 } },
  };

  // Expected changes, field by field.
  auto  Dw = [&] (uint32_t Pad, uint32_t Dword) -> uint32_t & {
    // The reference points into Expected, so the lines below read the patterned value and store
    // the changed one in the same place. References into a std::map stay valid when other keys are
    // added, which lets several calls be mixed in one statement.
    PadLocation  L = Locate (Machine, Pad);
    return Expected[L.Port][L.Dw0 + 4 * Dword];
  };
  uint8_t  Port;
  // Pad 5 starts at 0x40010100 from the pattern. Mode 2 makes it 0x40010900, and the output level
  // in bit 0 makes it 0x40010901.
  Dw (0x02000005, 0) = SetField (SetField (Dw (0x02000005, 0), 10, 12, 2), 0, 0, 1);
  // DW1 starts as 0x3005. Putting 5 in bits 10-13 gives 0x1405, and the pad number in the low bits
  // stays.
  Dw (0x02000005, 1) = SetField (Dw (0x02000005, 1), 10, 13, 5);
  const auto  &G0 = Layout (Machine, 0, &Port);
  Expected[Port][G0.HostSwOwn] |= 1U << 5;
  // Pad 7 also starts at 0x40010100. Route value 4 sets bit 19, trigger 1 sets bit 25, and reset
  // code 3 becomes 1 in bits 30-31, so the result is 0x42090100. Its mode is not specified and
  // must keep the patterned value.
  Dw (0x02000007, 0) = SetField (SetField (SetField (Dw (0x02000007, 0), 17, 20, 0x4), 25, 26, 1), 30, 31, 1);
  Dw (0x02000007, 1) = SetField (Dw (0x02000007, 1), 25, 25, 1);
  Expected[Port][G0.IntStatus + 0x60] |= 1U << 7;      // GPE enable
  Expected[Port][G0.IntStatus + 0xE0] &= ~(1U << 7);   // NMI enable
  Expected[Port][G0.CfgLock] |= 1U << 7;
  Dw (0x02030004, 0) = SetField (SetField (SetField (Dw (0x02030004, 0), 23, 23, 1), 8, 9, 2), 28, 28, 1);
  const auto  &G3 = Layout (Machine, 3, &Port);
  // A group's output lock register lies 4 bytes after its configuration lock. This pad asks for
  // the output lock alone, so the register at CfgLock itself must not change.
  Expected[Port][G3.CfgLock + 4] |= 1U << 4;
  const auto  &G4 = Layout (Machine, 4, &Port);
  Expected[Port][G4.HostSwOwn] &= ~(1U << 1);
  Dw (0x02030006, 0) = SetField (SetField (Dw (0x02030006, 0), 10, 12, 0), 30, 31, 2);
  // Reset codes are translated per group: 3 becomes 1 in group 0 and 0x0D becomes 2 in group 3,
  // while code 1 becomes 3 in the GPD group, number 7.
  Dw (0x02070003, 0) = SetField (Dw (0x02070003, 0), 30, 31, 3);

  EXPECT_EQ (GpioProgramPadTable (ARRAY_SIZE (Table), Table), EFI_SUCCESS);

  RegisterMaps  Actual = Snapshot (Machine);
  // The comparison runs both ways. This pass finds wrong values in registers known before the
  // call; a register that has vanished is created as 0 by the map lookup and compared as such.
  for (auto &[P, Regs] : Expected) {
    for (auto &[Offset, Value] : Regs) {
      EXPECT_EQ (Actual[P][Offset], Value) << std::hex << "port 0x" << int (P) << " offset 0x" << Offset;
    }

    // This pass looks at registers that came into being during the call. They may exist, as lock
    // registers read back by the library might, but must hold 0 unless Expected lists them.
    for (auto &[Offset, Value] : Actual[P]) {
      if (Regs.count (Offset) == 0) {
        EXPECT_EQ (Value, 0u) << std::hex << "port 0x" << int (P) << " new register 0x" << Offset;
      }
    }
  }

  // The locks went out as GPIO-lock messages, and the P2SB is hidden again.
  EXPECT_EQ (Machine.Community (0xAF)->LockMessages + Machine.Community (0xAE)->LockMessages, 2u);
  EXPECT_TRUE (Machine.P2sb->Hidden ());
  // The assertion is fatal so that an empty list ends the test before Messages[0] is read.
  ASSERT_FALSE (Machine.P2sb->Messages.empty ());
  EXPECT_EQ (Machine.P2sb->Messages[0].Opcode, 0x13);
}

TEST (GpioPadTable, ListedPadsGetTheirOverridesOnlyWhenHostOwned)
{
  SiliconTestMachine  Machine (kHId);
  FillPattern (Machine);
  // H: group 1 pad 15 (mode override), group 5 pad 7 (reset override); group 1 pad 19 belongs to another agent.
  uint8_t  Port;
  // The returned layout is not needed; the call serves to find the port of group 1, whose
  // community must record the foreign owner.
  Layout (Machine, 1, &Port);
  Machine.Community (Port)->SetPadOwner (1, 19, 1);

  const GPIO_PAD_TABLE_ENTRY  Table[] = {
    { 0x0101000F, { 0x3U, 0 } },
    { 0x01010013, { 0x3U, 0 } },
    { 0x01040004, { 0x3U | (5U << 24), 0 } },
    { 0x01040006, { 0x3U | (5U << 24), 0 } },
    { 0x01040007, { 0x3U | (5U << 24), 0 } },
    { 0x01050004, { 0x3U | (5U << 24), 0 } },
    { 0x01050005, { 0x3U | (5U << 24), 0 } },
    { 0x01050007, { 0x3U | (5U << 24), 0 } },
    { 0x01050009, { 0x3U | (5U << 24), 0 } },
    { 0x0105000A, { 0x3U | (5U << 24), 0 } },
  };
  ASSERT_EQ (GpioProgramPadTable (ARRAY_SIZE (Table), Table), EFI_SUCCESS);

  auto  Dw0 = [&] (uint32_t Pad) {
    PadLocation  L = Locate (Machine, Pad);
    return Machine.Community (L.Port)->Reg (L.Dw0);
  };
  // The pattern gives pad 15 DW0 0x48010900, which is mode 2, so a 0 here proves that the override
  // was written and not that the pad was skipped.
  EXPECT_EQ (Field (Dw0 (0x0101000F), 10, 12), 0u);   // forced to GPIO mode
  EXPECT_EQ (Field (Dw0 (0x01010013), 10, 12), 1u);   // not host-owned: as asked
  EXPECT_EQ (Field (Dw0 (0x01050007), 10, 12), 1u);
  // The second list on H: group 4 pads 4-6 and group 5 pads 5-9 get reset 0.
  for (uint32_t Pad : { 0x01040004U, 0x01040006U, 0x01050005U, 0x01050007U, 0x01050009U }) {
    // Every listed pad asks for reset code 5, which would give 2, and the pattern starts from 1. A
    // 0 therefore can come only from the override, while the 2 expected in the next loop shows the
    // requested value going through.
    EXPECT_EQ (Field (Dw0 (Pad), 30, 31), 0u) << std::hex << Pad;
  }

  for (uint32_t Pad : { 0x01040007U, 0x01050004U, 0x0105000AU }) {
    EXPECT_EQ (Field (Dw0 (Pad), 30, 31), 2u) << std::hex << Pad;   // not in the list
  }
}

TEST (GpioPadTable, InvalidGroupOrPadEndsProgrammingKeepingEarlierRuns)
{
  SiliconTestMachine  Machine (kLpId);
  // Three runs, one per group: the first is complete before the bad group is met, and the last is
  // valid but must not be reached. A caller that gets an error from the table can therefore find
  // part of it already applied.
  const GPIO_PAD_TABLE_ENTRY  Table[] = {
    { 0x02000001, { 0x3U, 0 } },
    { 0x02080001, { 0x3U, 0 } },   // group 8 does not exist on LP
    { 0x02010001, { 0x3U, 0 } },
  };
  EXPECT_EQ (GpioProgramPadTable (ARRAY_SIZE (Table), Table), EFI_INVALID_PARAMETER);
  // Offset 0x400 is pad 0 of group 0 and adding 8 reaches pad 1. Group 1 starts at 0x4C0 because
  // the 24 pads before it take 24 x 8 = 0xC0 bytes.
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x400 + 8), 10, 12), 1u);
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x4C0 + 8), 10, 12), 0u);

  const GPIO_PAD_TABLE_ENTRY  BadPad[] = { { 0x02060008, { 0x3U, 0 } } };   // group 6 has 8 pads
  EXPECT_EQ (GpioProgramPadTable (1, BadPad), EFI_INVALID_PARAMETER);
  // Group 0 and pad 1 exist on LP too, so it is the chipset byte 0x01 that gets this entry
  // refused.
  const GPIO_PAD_TABLE_ENTRY  OtherChipset[] = { { 0x01000001, { 0x3U, 0 } } };
  EXPECT_EQ (GpioProgramPadTable (1, OtherChipset), EFI_INVALID_PARAMETER);
}

TEST (GpioPadTable, ApplyClearsEveryEventStatusAndKeepsEnables)
{
  for (uint16_t Id : { kLpId, kHId }) {
    SiliconTestMachine  Machine (Id);
    for (auto &C : Machine.Gpio) {
      for (const auto &G : C->Groups ()) {
        // The first and last pad of a group are raised, so a clear that covers too few bits leaves
        // a status bit behind.
        C->RaiseStatus (G.GroupIndex, 0);
        C->RaiseStatus (G.GroupIndex, G.PadCount - 1);
        C->SetReg (G.IntStatus + 0x20, 0x3);   // interrupt enable
      }
    }

    // An empty table with a null pointer is accepted, and the event status is still cleared. The
    // clearing does not depend on which pads a table names.
    EXPECT_EQ (GpioApplyPadTable (0, nullptr), EFI_SUCCESS);
    for (auto &C : Machine.Gpio) {
      for (const auto &G : C->Groups ()) {
        // Status and enable registers alternate in steps of 0x20, so even slots are status:
        // offsets 0x00 and 0x40, and also 0x80 and 0xC0 in groups with SMI and NMI registers.
        // Going on to slot 4 in other groups would read registers they do not have.
        for (uint32_t Slot = 0; Slot < (G.HasSmiNmi ? 8u : 4u); Slot += 2) {
          EXPECT_EQ (C->Reg (G.IntStatus + 0x20 * Slot), 0u) << std::hex << Id << " " << G.GroupIndex << " " << Slot;
        }

        EXPECT_EQ (C->Reg (G.IntStatus + 0x20), 0x3u);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Locks.
// ---------------------------------------------------------------------------

TEST (GpioLock, LockRegistersChangeOnlyThroughTheSidebandMessage)
{
  SiliconTestMachine  Machine (kLpId);
  auto                *Community = Machine.Community (0xAF);

  // A plain write to the lock register does nothing.
  MmioWrite32 (PCH_PCR_ADDRESS (0xAF, 0xA0), 0xFFFFFFFF);
  // The write reports success although the lock register ignores it. The status says that the
  // access was made, not that the value was taken.
  EXPECT_EQ (WritePchSidebandReg (0xAF, 0xA4, 4, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (0xA0), 0u);
  EXPECT_EQ (Community->Reg (0xA4), 0u);

  // The library's lock goes through the message and ORs into the current value.
  ASSERT_EQ (GpioSetPadConfigLock (0x200, 0, 1U << 3), EFI_SUCCESS);
  // A second lock in the same group must keep the first: bits 3 and 9 together read 0x208.
  ASSERT_EQ (GpioSetPadConfigLock (0x200, 0, 1U << 9), EFI_SUCCESS);
  ASSERT_EQ (GpioSetPadOutputLock (0x201, 0, 1U << 2), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (0xA0), (1U << 3) | (1U << 9));
  // Configuration and output locks alternate per group: 0xA0 and 0xA4 for group 0, then 0xA8 and
  // 0xAC for group 1.
  EXPECT_EQ (Community->Reg (0xAC), 1U << 2);
  UINT32  Value = 0;
  EXPECT_EQ (GpioReadLockDword (0x200, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, (1U << 3) | (1U << 9));

  // A locked pad keeps its configuration; its TX state stays writable until TX-locked.
  uint32_t  Before = Community->Reg (0x400 + 8 * 3);
  // Success is returned even though the lock makes the hardware drop the new mode. A caller that
  // must know has to read the mode back.
  EXPECT_EQ (GpioWritePadMode (0x02000003, 0x5), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (0x400 + 8 * 3), Before);
  EXPECT_EQ (GpioSetOutputValue (0x02000003, 1), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (0x400 + 8 * 3) & 1, 1u);

  // Refusals: no message is sent.
  size_t  Messages = Machine.P2sb->Messages.size ();
  EXPECT_EQ (GpioSetPadConfigLock (0x200, 1, 1), EFI_INVALID_PARAMETER);   // 24 pads: dword 0 only
  EXPECT_EQ (GpioSetPadConfigLock (0x208, 0, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GpioSetPadOutputLock (0x100, 0, 1), EFI_INVALID_PARAMETER);   // an H group on LP
  // Register selector 5 is not a lock register, so the answer is EFI_UNSUPPORTED, while a bad
  // group or dword gets EFI_INVALID_PARAMETER.
  EXPECT_EQ (GpioWriteLockDword (5, 0x200, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ (Machine.P2sb->Messages.size (), Messages);
}

TEST (GpioLock, EndOfPeiLockOfPad12OnlyOnLpAndWhenHostOwned)
{
  {
    SiliconTestMachine  Machine (kLpId);
    LockGpioPad0200000C ();
    EXPECT_EQ (Machine.Community (0xAF)->Reg (0xA0), 0x1000u);
  }
  {
    SiliconTestMachine  Machine (kLpId);
    // With another owner on pad 12 the function has to leave before it sends the lock. The
    // register alone would not show a message that had no effect, so the message list is checked
    // too.
    Machine.Community (0xAF)->SetPadOwner (0, 12, 2);
    LockGpioPad0200000C ();
    EXPECT_EQ (Machine.Community (0xAF)->Reg (0xA0), 0u);
    EXPECT_TRUE (Machine.P2sb->Messages.empty ());
  }
  {
    SiliconTestMachine  Machine (kHId);
    LockGpioPad0200000C ();
    EXPECT_TRUE (Machine.P2sb->Messages.empty ());
  }
}

// ---------------------------------------------------------------------------
// GPE routing.
// ---------------------------------------------------------------------------

TEST (GpioGpe, MappingOnLpAndH)
{
  // Routing holds one group index per nibble, dword 0 lowest: groups 0, 1 and 7 give 0x710. A GPE
  // number is 32 x dword + pad, so pad 0x17 of the group in dword 2 is 64 + 23 = 0x57. The last
  // case asks for group 0, which no dword carries, and gets the shared number 0x6F.
  const struct {
    uint16_t  Id;
    uint32_t  Groups[3];
    uint32_t  Routing;
    uint32_t  Pad;
    uint32_t  Gpe;
  } kCases[] = {
    { kLpId, { 0x200, 0x201, 0x207 }, 0x710, 0x02010005, 0x25 },
    { kLpId, { 0x203, 0x202, 0x204 }, 0x423, 0x02040017, 0x57 },
    { kHId, { 0x100, 0x105, 0x109 }, 0x950, 0x01090002, 0x42 },
    { kHId, { 0x108, 0x101, 0x102 }, 0x218, 0x01000002, 0x6F },
  };
  for (const auto &Case : kCases) {
    SiliconTestMachine  Machine (Case.Id);
    // The upper bits are filled to show that only the low 12 routing bits are replaced.
    Machine.Pmc->PwrmWrite (0x120, 0xABC00000U);
    for (auto &C : Machine.Gpio) {
      // In the communities the same 12 bits sit at 8-19, with set bits on both sides that must
      // survive: routing 0x710 turns 0xF00000FF into 0xF00710FF.
      C->SetReg (0x10, 0xF00000FFU);
    }

    ASSERT_EQ (GpioMapGroupsToGpe (Case.Groups[0], Case.Groups[1], Case.Groups[2]), EFI_SUCCESS);
    EXPECT_EQ (Machine.Pmc->PwrmRead (0x120), 0xABC00000U | Case.Routing);
    for (auto &C : Machine.Gpio) {
      EXPECT_EQ (C->Reg (0x10), 0xF00000FFU | (Case.Routing << 8)) << std::hex << int (C->Port ());
    }

    // The groups are read back from what the mapping wrote, so this checks that the index nibbles
    // turn into full group ids of the right chipset again.
    UINT32  Dw[3];
    ASSERT_EQ (GpioGetGpeGroups (&Dw[0], &Dw[1], &Dw[2]), EFI_SUCCESS);
    EXPECT_EQ (Dw[0], Case.Groups[0]);
    EXPECT_EQ (Dw[1], Case.Groups[1]);
    EXPECT_EQ (Dw[2], Case.Groups[2]);

    UINT32  Gpe = 0;
    ASSERT_EQ (GpioPadToGpeNumber (Case.Pad, &Gpe), EFI_SUCCESS);
    EXPECT_EQ (Gpe, Case.Gpe);
  }
}

TEST (GpioGpe, RefusedGroupsAndAHiddenPmcWriteNothing)
{
  SiliconTestMachine  Machine (kLpId);
  Machine.Pmc->PwrmWrite (0x120, 0x123);
  for (auto &C : Machine.Gpio) {
    C->SetReg (0x10, 0x5500);
  }

  // Each pair of the three dwords must name different groups; a group out
  // of range is refused in any place.
  const uint32_t  kRefused[][3] = {
    { 0x200, 0x200, 0x201 },     // dwords 0 and 1
    { 0x200, 0x201, 0x200 },     // dwords 0 and 2
    { 0x201, 0x200, 0x200 },     // dwords 1 and 2
    { 0x202, 0x202, 0x202 },
    { 0x200, 0x201, 0x208 },
    { 0x100, 0x201, 0x202 },
  };
  for (const auto &Groups : kRefused) {
    EXPECT_EQ (GpioMapGroupsToGpe (Groups[0], Groups[1], Groups[2]), EFI_INVALID_PARAMETER)
      << std::hex << Groups[0] << " " << Groups[1] << " " << Groups[2];
    EXPECT_EQ (Machine.Pmc->PwrmRead (0x120), 0x123u);
    for (auto &C : Machine.Gpio) {
      EXPECT_EQ (C->Reg (0x10), 0x5500u);
    }
  }

  // With the PMC hidden the PWRM base is unknown: nothing is written anywhere.
  Machine.Pmc->SetHidden (true);
  Machine.ClearLogs ();
  EXPECT_EQ (GpioMapGroupsToGpe (0x200, 0x201, 0x202), EFI_UNSUPPORTED);
  // Each output starts at 7, so a sum of 28 below shows that the failing calls wrote none of the
  // four.
  UINT32  Dw0 = 7, Dw1 = 7, Dw2 = 7, Gpe = 7;
  EXPECT_EQ (GpioGetGpeGroups (&Dw0, &Dw1, &Dw2), EFI_UNSUPPORTED);
  EXPECT_EQ (GpioPadToGpeNumber (0x02000001, &Gpe), EFI_UNSUPPORTED);
  EXPECT_EQ (Dw0 + Dw1 + Dw2 + Gpe, 28u);
  EXPECT_EQ (Machine.Pmc->PwrmRead (0x120), 0x123u);
  EXPECT_TRUE (Machine.M->LogOf ("pwrm").empty ());
  for (auto &C : Machine.Gpio) {
    EXPECT_EQ (C->Reg (0x10), 0x5500u);
  }

  // Sideband reads are allowed here; what must not happen is a write, because the communities
  // would then disagree with the PMC about the routing.
  EXPECT_TRUE (Machine.Sideband ().empty () || NoneOf (Machine.Sideband (),
                                                         [] (const BusAccess &A) { return A.Write; }));
}

// ---------------------------------------------------------------------------
// Single pads, validity, native functions.
// ---------------------------------------------------------------------------

TEST (GpioPads, ValidityOnLpHAndUnknownSeries)
{
  // The pads lie on the edges of their groups: 0x17 and 0x18 around a group of 24, 0x07 and 0x08
  // around one of 8, 0x0C and 0x0D around one of 13. With an unknown device id the pads of both
  // chipsets are refused.
  const struct { uint16_t Id; uint32_t Pad; bool Valid; } kCases[] = {
    { kLpId, 0x02000017, true },  { kLpId, 0x02000018, false }, { kLpId, 0x02060007, true },
    { kLpId, 0x02060008, false }, { kLpId, 0x0207000B, true },  { kLpId, 0x02080000, false },
    { kLpId, 0x01000000, false }, { kLpId, 0x03000000, false },
    { kHId, 0x0104000C, true },   { kHId, 0x0104000D, false },
    { kHId, 0x0109000B, true },   { kHId, 0x010A0000, false },  { kHId, 0x02000000, false },
    { 0x1234, 0x02000000, false }, { 0x1234, 0x01000000, false },
  };
  for (const auto &Case : kCases) {
    SiliconTestMachine  Machine (Case.Id);
    EXPECT_EQ (GpioPadIdIsValid (Case.Pad), Case.Valid) << std::hex << Case.Id << " " << Case.Pad;
  }

  SiliconTestMachine  Machine (kLpId);
  EXPECT_TRUE (GpioGroupDwordIsValid (0x200, 0));
  EXPECT_FALSE (GpioGroupDwordIsValid (0x200, 1));
  EXPECT_FALSE (GpioGroupDwordIsValid (0x208, 0));
  EXPECT_FALSE (GpioGroupDwordIsValid (0x1FF, 0));
  EXPECT_EQ (GpioGroupIdByIndex (6), 0x206);
  // Group 0x207 has valid pads on LP, yet index 7 gives 0xFFFF; on H the same holds for 0x109 and
  // index 9. A caller walking the indexes must stop at 0xFFFF and does not reach that last group.
  EXPECT_EQ (GpioGroupIdByIndex (7), 0xFFFF);
  EXPECT_EQ (GpioGroupPadCount (6), 8u);
  EXPECT_EQ (GpioGroupPadCount (8), 0u);
  // The library answers for the machine built last, so from here on the same calls describe H
  // although the LP machine still exists.
  SiliconTestMachine  HMachine (kHId);
  EXPECT_EQ (GpioGroupIdByIndex (7), 0x107);
  EXPECT_EQ (GpioGroupIdByIndex (9), 0xFFFF);
  EXPECT_EQ (GpioGroupPadCount (4), 13u);
}

TEST (GpioPads, ForeignOrInvalidPadsAreNotTouched)
{
  SiliconTestMachine  Machine (kLpId);
  auto                *Community = Machine.Community (0xAF);
  Community->SetPadOwner (0, 4, 1);
  Community->SetReg (0x400 + 8 * 4, 0x44000100U);
  // The setup above writes to the model, so the logs are emptied before the check that the library
  // wrote nothing.
  Machine.ClearLogs ();

  UINT32  Owner = 9;
  EXPECT_EQ (GpioReadPadOwner (0x02000004, &Owner), EFI_SUCCESS);
  EXPECT_EQ (Owner, 1u);
  EXPECT_EQ (GpioWritePadMode (0x02000004, 0x3), EFI_UNSUPPORTED);
  EXPECT_EQ (GpioWriteInputInversion (0x02000004, 1), EFI_UNSUPPORTED);
  EXPECT_EQ (GpioSetOutputValue (0x02000004, 1), EFI_UNSUPPORTED);
  // Pad 5 belongs to the host, so it is the value 2 that is refused: an output level must be 0 or
  // 1.
  EXPECT_EQ (GpioSetOutputValue (0x02000005, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GpioWritePadMode (0x02000018, 0x3), EFI_INVALID_PARAMETER);
  Owner = 9;
  EXPECT_EQ (GpioReadPadOwner (0x02090000, &Owner), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Owner, 9u);
  GPIO_PAD_SETTINGS  Settings = { 0x3, 0 };
  EXPECT_EQ (GpioSetPadConfig (0x02000004, &Settings), EFI_UNSUPPORTED);
  GpioWriteOutput (0x02180000, 1);   // outside every table: nothing to write
  EXPECT_EQ (Community->Reg (0x400 + 8 * 4), 0x44000100U);
  EXPECT_TRUE (NoneOf (Machine.Sideband (),
                             [] (const BusAccess &A) { return A.Write; }));
}

TEST (GpioPads, ModeOutputAndSinglePadConfig)
{
  SiliconTestMachine  Machine (kLpId);
  auto                *Community = Machine.Community (0xAE);   // groups 2-4

  UINT32  Mode = 0;
  // Mode is reported in the form the settings use, with bit 0 set and the function above it. GPIO
  // mode reads as 1, and function 2 reads as 5 while the register field holds 2.
  ASSERT_EQ (GpioReadPadMode (0x02020003, &Mode), EFI_SUCCESS);
  EXPECT_EQ (Mode, 1u);
  ASSERT_EQ (GpioWritePadMode (0x02020003, 0x5), EFI_SUCCESS);
  ASSERT_EQ (GpioReadPadMode (0x02020003, &Mode), EFI_SUCCESS);
  EXPECT_EQ (Mode, 5u);
  EXPECT_EQ (GpioWritePadMode (0x02020003, 0), EFI_SUCCESS);   // 0 changes nothing
  EXPECT_EQ (Field (Community->Reg (0x400 + 8 * 3), 10, 12), 2u);

  ASSERT_EQ (GpioSetOutputValue (0x02020003, 1), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (0x400 + 8 * 3) & 1, 1u);
  GpioWriteOutput (0x02020003, 0);
  EXPECT_EQ (Community->Reg (0x400 + 8 * 3) & 1, 0u);

  // Single-pad configuration: GPE route, host ownership, both locks.
  GPIO_PAD_SETTINGS  Settings = { BIT5 | BIT6 | BIT15 | BIT18, BIT9 | BIT10 | BIT11 };
  EXPECT_EQ (GpioSetPadConfig (0x02040006, &Settings), EFI_SUCCESS);
  // Group 4 is the third group of this community, so its registers come third in their banks:
  // status at 0x100 + 2 x 4 = 0x108, configuration lock at 0xA0 + 2 x 8 = 0xB0, and the output
  // lock 4 bytes later.
  EXPECT_EQ (Community->Reg (0xD8) & (1U << 6), 1U << 6);
  EXPECT_EQ (Community->Reg (0x108 + 0x60) & (1U << 6), 1U << 6);
  EXPECT_EQ (Community->Reg (0xB0), 1U << 6);
  EXPECT_EQ (Community->Reg (0xB4), 1U << 6);

  // An NMI route in a group without NMI registers: the pad is written, the status says unsupported.
  GPIO_PAD_SETTINGS  Nmi = { BIT15 | BIT16 | BIT13 | BIT14, 0 };
  // An error status here does not mean that nothing changed. The output level asked for by the
  // same settings is in the register, as the next check shows.
  EXPECT_EQ (GpioSetPadConfig (0x02050001, &Nmi), EFI_UNSUPPORTED);
  EXPECT_EQ (Machine.Community (0xAC)->Reg (0x400 + 8) & 1, 1u);
  EXPECT_EQ (GpioModifyGroupRegister (GPIO_REG_SMI_EN, 0x205, 0, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ (GpioModifyGroupRegister (6, 0x200, 0, 0, 1), EFI_UNSUPPORTED);

  // Clock-request pad read as a GPIO input.
  Machine.Community (0xAF)->SetPadInput (1, 7, true);
  EXPECT_TRUE (ClkreqPadIsHigh (2));
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x4C0 + 8 * 7), 8, 12), 1u);   // GPIO mode, TX buffer off, RX on
  EXPECT_FALSE (ClkreqPadIsHigh (6));   // LP has six
  // Clock request 2 was pad 7 above and request 3 is pad 8 here, both in group 1. Configuring the
  // pad selects native function 1, turns both buffers off (3 in bits 8-9) and sets the reset field
  // to 1.
  ConfigureClkreqPad (3);
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x4C0 + 8 * 8), 10, 12), 1u);
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x4C0 + 8 * 8), 8, 9), 3u);
  EXPECT_EQ (Field (Machine.Community (0xAF)->Reg (0x4C0 + 8 * 8), 30, 31), 1u);
}

TEST (GpioPads, EachLockNeedsItsOwnBitWithTheEnablingBit)
{
  // BIT9 enables the lock fields, BIT10 then asks for the configuration lock and BIT11 for the
  // output lock. Without BIT9 the other two have no effect, even together.
  const struct {
    UINT32  Word1;
    bool    ConfigLock, TxLock;
  } kLocks[] = {
    { BIT11,         false, false },
    { BIT10,         false, false },
    { BIT10 | BIT11, false, false },
    { BIT9 | BIT11,  false, true },
    { BIT9 | BIT10,  true,  false },
  };
  for (const auto &Lock : kLocks) {
    SCOPED_TRACE (Lock.Word1);
    // A new machine per case is needed because lock bits are only ever added, so one case would
    // show up in the next.
    SiliconTestMachine  Fresh (kLpId);
    GPIO_PAD_SETTINGS   Locking = { BIT5 | BIT6, Lock.Word1 };
    EXPECT_EQ (GpioSetPadConfig (0x02040006, &Locking), EFI_SUCCESS);
    EXPECT_EQ (Fresh.Community (0xAE)->Reg (0xB0), Lock.ConfigLock ? (1U << 6) : 0u);
    EXPECT_EQ (Fresh.Community (0xAE)->Reg (0xB4), Lock.TxLock ? (1U << 6) : 0u);
  }
}

TEST (GpioPads, GpiStatusClearing)
{
  SiliconTestMachine  Machine (kLpId);
  Machine.Community (0xAC)->RaiseStatus (5, 3);
  Machine.Community (0xAC)->SetReg (0x140, 0xF);   // GPE status stays
  // The argument is a group index, 5 and not 0x205. This call clears the GPI status at 0x100 and
  // must leave the GPE status 0x40 above it, unlike GpioApplyPadTable, which clears both.
  EXPECT_EQ (GpioClearGpiStatusDword (5, 0), EFI_SUCCESS);
  EXPECT_EQ (Machine.Community (0xAC)->Reg (0x100), 0u);
  EXPECT_EQ (Machine.Community (0xAC)->Reg (0x140), 0xFu);
  EXPECT_EQ (GpioClearGpiStatusDword (5, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GpioClearGpiStatusDword (8, 0), EFI_UNSUPPORTED);

  Machine.Community (0xAD)->RaiseStatus (7, 11);
  // Emptying the log here keeps the earlier clears out of the count: the 8 writes expected below
  // are one for each LP group, 0 to 7.
  Machine.ClearLogs ();
  EXPECT_EQ (GpioClearAllGpiStatus (), EFI_SUCCESS);
  EXPECT_EQ (Machine.Community (0xAD)->Reg (0x100), 0u);
  // One dword per group (every group has at most 24 pads), plain writes.
  size_t  Writes = CountOf (Machine.Sideband (),
                                  [] (const BusAccess &A) { return A.Write; });
  EXPECT_EQ (Writes, 8u);
}

TEST (GpioNativePads, LpAndHTables)
{
  // Call is a closure so that the library runs after the loop has built the machine for Id. Runs
  // of four pads are checked at their first and last pad.
  struct Case {
    uint16_t                         Id;
    std::function<EFI_STATUS ()>     Call;
    std::vector<std::pair<uint32_t, uint32_t>>  Pads;   // pad, expected DW0 mode field
  };
  const std::vector<Case>  kCases = {
    { kLpId, [] { return SetIshUartPads (); }, { { 0x02030009, 1 }, { 0x0203000C, 1 } } },
    { kHId,  [] { return SetIshUartPads (); }, { { 0x01030009, 1 }, { 0x0103000C, 1 } } },
    { kLpId, [] { return SetIshFourPadGroup (1); }, { { 0x0202000C, 2 }, { 0x0202000F, 2 } } },
    { kHId,  [] { return SetIshFourPadGroup (0); }, { { 0x0103000D, 1 }, { 0x01030010, 1 } } },
    { kLpId, [] { return SetIshTwoPadGroup (2); }, { { 0x0205000A, 2 }, { 0x0205000B, 2 } } },
    { kHId,  [] { return SetIshTwoPadGroup (2); }, { { 0x01030004, 1 }, { 0x01030017, 1 } } },
    { kLpId, [] { return SetIshSinglePad (7); }, { { 0x02000011, 2 } } },
    { kHId,  [] { return SetIshSinglePad (7); }, { { 0x01000011, 1 } } },
    { kLpId, [] { return SetThrottleAlertPad (2); }, { { 0x02010003, 1 } } },
    { kHId,  [] { return SetThrottleAlertPad (1); }, { { 0x01040007, 1 } } },
    { kLpId, [] { return EnableSerialIoI2c4Pads (); }, { { 0x02050008, 1 }, { 0x02050009, 1 } } },
  };
  for (const Case &C : kCases) {
    SiliconTestMachine  Machine (C.Id);
    EXPECT_EQ (C.Call (), EFI_SUCCESS);
    for (const auto &[Pad, Mode] : C.Pads) {
      PadLocation  L = Locate (Machine, Pad);
      EXPECT_EQ (Field (Machine.Community (L.Port)->Reg (L.Dw0), 10, 12), Mode) << std::hex << Pad;
      EXPECT_EQ (Field (Machine.Community (L.Port)->Reg (L.Dw0), 23, 23), 0u);
    }
  }

  SiliconTestMachine  Machine (kLpId);
  EXPECT_EQ (SetIshSinglePad (8), EFI_INVALID_PARAMETER);
  EXPECT_EQ (SetIshTwoPadGroup (3), EFI_INVALID_PARAMETER);
  // The UART run covers pads 9 to 0x0C of group 3 in rising order. With 0x0B taken away the
  // function stops in the middle, and the pads already switched are not put back.
  Machine.Community (0xAE)->SetPadOwner (3, 0x0B, 1);
  EXPECT_EQ (SetIshUartPads (), EFI_UNSUPPORTED);
  EXPECT_EQ (Field (Machine.Community (0xAE)->Reg (0x4C0 + 8 * 0x0A), 10, 12), 1u);   // earlier pads done
  EXPECT_EQ (Field (Machine.Community (0xAE)->Reg (0x4C0 + 8 * 0x0C), 10, 12), 0u);   // later pads not

  EXPECT_FALSE (PmcAlertPadIsNative ());
  // The answer depends on pad 0x02010017: mode 5, native function 2, turns it from false to true.
  ASSERT_EQ (GpioWritePadMode (0x02010017, 5), EFI_SUCCESS);
  EXPECT_TRUE (PmcAlertPadIsNative ());
}
