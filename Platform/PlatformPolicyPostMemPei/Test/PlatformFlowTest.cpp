/** @file
  The main sequence's own steps on the machine model: stale wake and SMI
  status cleared (what was written, judged from the machine's access log),
  the CPU-setup pad, the boot-time PCDs, the end-of-PEI registration.
**/
#include "PostMemTestBed.h"

#include <Ppi/EndOfPeiPhase.h>

namespace PostMemTest {
namespace {

// Register addresses below are one of these bases plus an offset: GPE0 status, for instance, is
// looked up at 0x1800 + 0x8C = 0x188C.
constexpr uint32_t  kAcpi = 0x1800;
constexpr uint32_t  kTco  = 0x400;

/// Values written to I/O port Port with Width bytes, in order.
std::vector<uint64_t> IoWrites (emu::Machine &M, uint32_t Port, unsigned Width)
{
  std::vector<uint64_t>  Values;
  for (const auto &A : M.Log ()) {
    // Port and width must both match, so a 4-byte write at 0x1800 would not appear in the list for
    // 2-byte writes there. A test that expects a one-element list thus also fails on a second
    // write of that width, or on none.
    if (A.Kind == emu::Space::Io && A.IsWrite && A.Address == Port && A.Width == Width) {
      Values.push_back (A.Value);
    }
  }
  return Values;
}

void RaiseEverything (PostMemBed &Bed, uint32_t Gpe0)
{
  Bed.Acpi.RaisePm1Status (0x0002);                 // a bit outside the cleared set
  Bed.Acpi.RaiseGpe0Status (3, Gpe0);
  Bed.Acpi.RaiseSmiStatus (0x1);
  Bed.Pmc.RaiseDeviceActivity (0x1);
  Bed.Acpi.RaiseTcoStatus (4, 0x1);
  Bed.Acpi.RaiseTcoStatus (6, 0x1);                 // intruder detect: TCO2 is written 0xFFFE
  Bed.Gbe->Set16 (0xCC, 0x8000);
}

// The status registers clear the bits that are written as 1. The expected values are spelled as
// raised status OR fixed mask, because the raised bits reach the port only if the module reads the
// register first.
TEST (StatusClearing, ExactlyTheListedBitsAreWritten)
{
  struct Row {
    const char  *Name;
    bool        Lp;
    uint32_t    Gpe0Raised;
    bool        GbeCleared;
    // In row one 0x1 | 0x12BC2 | 0x400 gives 0x12FC3. Bit 13 is already part of 0x12BC2 and so is
    // written in all rows; the GbE result therefore depends on the status that was raised, not on
    // the value written.
    uint32_t    Gpe0Written;
  } const  Rows[] = {
    { "LP: listed LPC id clears bit 10", true, 0x1, false, 0x1 | 0x12BC2 | 0x400 },
    { "H: unlisted LPC id keeps bit 10", false, 0x1, false, 0x1 | 0x12BC2 },
    { "GbE wake in GPE0 bit 13", true, 0x2000, true, 0x2000 | 0x12BC2 | 0x400 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (R.Lp);
    RaiseEverything (Bed, R.Gpe0Raised);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // 0x0002 | 0x8D21 is 0x8D23. Bit 1 is not in the fixed mask, so its presence shows that the
    // status read from the port was merged in.
    EXPECT_EQ (IoWrites (Bed.Machine, kAcpi + 0x00, 2), std::vector<uint64_t> ({ 0x0002 | 0x8D21 }));
    EXPECT_EQ (IoWrites (Bed.Machine, kAcpi + 0x8C, 4), std::vector<uint64_t> ({ R.Gpe0Written }));
    EXPECT_EQ (IoWrites (Bed.Machine, kAcpi + 0x34, 4), std::vector<uint64_t> ({ 0x1 | 0x16874 }));
    EXPECT_EQ (IoWrites (Bed.Machine, kAcpi + 0x44, 2), std::vector<uint64_t> ({ 0x1 | 0x13C0 }));
    EXPECT_EQ (IoWrites (Bed.Machine, kTco + 0x04, 2), std::vector<uint64_t> ({ 0x1 | 0x178E }));
    EXPECT_EQ (IoWrites (Bed.Machine, kTco + 0x06, 2), std::vector<uint64_t> ({ 0xFFFE }));
    // On the model: raised status gone, TCO2 bit 0 kept; the GbE status only with GPE0 bit 13.
    EXPECT_EQ (Bed.Acpi.Pm1Status (), 0);
    EXPECT_EQ (Bed.Acpi.Gpe0Status (3), 0u);
    EXPECT_EQ (Bed.Acpi.SmiStatus (), 0u);
    EXPECT_EQ (Bed.Pmc.DeviceActivity (), 0);
    EXPECT_EQ (Bed.Acpi.Tco16 (4), 0);
    // Writing 0xFFFE leaves bit 0 out, so the intruder status survives for later code while the
    // other bits are cleared.
    EXPECT_EQ (Bed.Acpi.Tco16 (6), 1);
    EXPECT_EQ (Bed.Gbe->Get16 (0xCC), R.GbeCleared ? 0 : 0x8000);
  }
}

TEST (StatusClearing, NothingOnS3AndNothingAtAnUnreadAcpiBase)
{
  {
    SCOPED_TRACE ("S3 resume");
    emu::PeiCoreConfig  Config;
    Config.BootMode = BOOT_ON_S3_RESUME;
    PostMemBed  Bed (true);
    // The boot mode belongs to the core's configuration, so the bed is restarted with S3 resume
    // before any status is raised and before the module runs.
    Bed.Bed.Reboot (Config);
    // 0x2001 includes bit 13, the condition under which the GbE status would be cleared on a
    // normal boot. The untouched 0x8000 below therefore shows that the step was skipped, not that
    // its condition was missing.
    RaiseEverything (Bed, 0x2001);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_TRUE (IoWrites (Bed.Machine, kAcpi + 0x8C, 4).empty ());
    EXPECT_TRUE (IoWrites (Bed.Machine, kTco + 0x04, 2).empty ());
    EXPECT_EQ (Bed.Acpi.Gpe0Status (3), 0x2001u);
    EXPECT_EQ (Bed.Gbe->Get16 (0xCC), 0x8000);
    EXPECT_NE (Bed.Policy (), nullptr);              // the rest of the sequence ran
  }
  {
    SCOPED_TRACE ("PMC hidden: the ACPI base cannot be read");
    PostMemBed  Bed (true);
    RaiseEverything (Bed, 0x2001);
    // The function is removed after the statuses are raised and before the run, so the module
    // meets pending status but cannot find the port base.
    Bed.Machine.RemovePciFunction (31, 2);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    for (const auto &A : Bed.Machine.Log ()) {
      if (A.Kind == emu::Space::Io) {
        // Reads count as well as writes here: the whole 0x100-byte window at the ACPI base must
        // stay untouched when the base is unknown.
        EXPECT_FALSE (A.Address >= kAcpi && A.Address < kAcpi + 0x100) << std::hex << A.Address;
      }
    }
    // GPE0 bit 13 is raised but cannot be read without the base, so the GbE status has to stay.
    // The TCO write checked next does not depend on that base and still happens.
    EXPECT_EQ (Bed.Gbe->Get16 (0xCC), 0x8000);
    EXPECT_EQ (IoWrites (Bed.Machine, kTco + 0x04, 2), std::vector<uint64_t> ({ 0x1 | 0x178E }));
  }
}

// Reads the first configuration dword of a pad. Bits 16 to 23 of PadId are the group and the low
// 16 bits the pad number, at 8 bytes per pad: 0x01050017 is group 5, pad 0x17, at PadCfg + 0xB8.
// Layout is filled in by the lookup and is used only once the community is known to be non-null.
uint32_t PadDw0 (PostMemBed &Bed, uint32_t PadId)
{
  const emu::GpioGroupLayout  *Layout = nullptr;
  emu::GpioCommunity          *C      = Bed.Gpio.CommunityOfGroup ((PadId >> 16) & 0xFF, &Layout);
  return C != nullptr ? C->Reg (Layout->PadCfg + 8 * (PadId & 0xFFFF)) : 0xDEADBEEF;
}

TEST (CpuSetupPad, DrivenHighOnlyOnHWithThePcdAndTheChoice)
{
  // The first row meets all conditions; each later row breaks one of them and expects the pad
  // unchanged.
  struct Row {
    const char  *Name;
    bool        Lp, Pcd, Variable;
    uint8_t     Choice;
    bool        High;
  } const  Rows[] = {
    { "H, PCD, choice 1", false, true, true, 1, true },
    { "H, PCD, choice 2", false, true, true, 2, false },
    { "H, no PCD", false, false, true, 1, false },
    { "H, no CpuSetup", false, true, false, 1, false },
    { "LP: the pad is not this PCH's", true, true, true, 1, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (R.Lp);
    Bed.Core.SetPcd<uint8_t> (0x9E, R.Pcd ? 1 : 0);
    if (R.Variable) {
      SetupImage  CpuSetup;
      CpuSetup.Set (0x6C6, R.Choice);
      Bed.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, CpuSetup);
    }
    // On LP the pad id names the other PCH: group 5 pad 0x17 of this PCH stays as it was.
    uint32_t  Before = PadDw0 (Bed, R.Lp ? 0x02050017 : 0x01050017);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    // Comparing with the value taken before the run, and not with a constant, lets the test also
    // notice a change to any bit other than bit 0.
    EXPECT_EQ (PadDw0 (Bed, R.Lp ? 0x02050017 : 0x01050017), R.High ? (Before | 1) : Before);
  }
}

TEST (BootTimePcds, FromTheSetupVariables)
{
  struct Row {
    const char  *Name;
    bool        Lp;
    uint8_t     Setup7, Cpu696;
    int         BootTime;                 // -1: no variable
    // Each byte is shifted whole by its port index into PCD 0x108. Byte 3 at port 4 gives 0x30 and
    // byte 1 at port 11 gives 0x800, together 0x830; ports 0 and 23 give 0x800001. Port 12 does
    // not exist on LP, so its byte adds nothing.
    std::vector<std::pair<unsigned, uint8_t>>  RootPorts;   // PchSetup 0xAC3 + i
    uint64_t    P104, P105, P106, P107, P108;
  } const  Rows[] = {
    { "LP, all zero, BootTime 1", true, 0, 0, 1, {}, 0, 1, 3, 0, 0 },
    { "H, set, BootTime 2", false, 5, 1, 2, { { 0, 1 }, { 23, 1 } }, 1, 0, 8, 1, 0x800001 },
    { "LP, shifted byte 3 at port 4, BootTime missing", true, 1, 0, -1, { { 4, 3 }, { 11, 1 } }, 1, 0x5A, 3, 0, 0x830 },
    { "LP, a byte for port 12 is beyond the PCH", true, 0, 0, -1, { { 12, 1 } }, 0, 0x5A, 3, 0, 0 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (R.Lp);
    Bed.Core.SetPcd<uint8_t> (0x105, 0x5A);      // what "BootTime" missing leaves
    SetupImage  Setup, Cpu, Pch;
    Setup.Set (7, R.Setup7);
    Cpu.Set (0x696, R.Cpu696);
    for (const auto &P : R.RootPorts) {
      Pch.Set (0xAC3 + P.first, P.second);
    }
    Bed.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    Bed.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
    Bed.StoreSetup (u"PchSetup", gPchSetupVariableGuid, Pch);
    // Without the variable PCD 0x105 must keep the 0x5A seeded above, a value that neither
    // BootTime 1 (PCD 1) nor BootTime 2 (PCD 0) produces.
    if (R.BootTime >= 0) {
      Bed.Core.SetVariable (u"BootTime", gSetupVariableGuid, { (uint8_t)R.BootTime });
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (Bed.Pcd (0x104), R.P104);
    EXPECT_EQ (Bed.Pcd (0x105), R.P105);
    EXPECT_EQ (Bed.Pcd (0x106), R.P106);
    EXPECT_EQ (Bed.Pcd (0x107), R.P107);
    EXPECT_EQ (Bed.Pcd (0x108), R.P108);
  }
}

// The three setup variables are all or nothing: with any one absent even PCD 0x105 stays 0,
// although BootTime is stored as 1 and would otherwise set it to 1.
TEST (BootTimePcds, AMissingSetupVariableSetsNone)
{
  for (const char16_t *Missing : { u"Setup", u"CpuSetup", u"PchSetup" }) {
    PostMemBed  Bed (false);
    SetupImage  Image;
    // One image serves all three variables, since the offsets tested do not overlap. Each holds a
    // nonzero byte that would show up in a PCD if the step went ahead.
    Image.Set (7, 1).Set (0x696, 1).Set (0xAC3, 1);
    for (const char16_t *Name : { u"Setup", u"CpuSetup", u"PchSetup" }) {
      if (std::u16string (Name) != Missing) {
        const EFI_GUID  &Guid = std::u16string (Name) == u"Setup" ? gSetupVariableGuid
                               : std::u16string (Name) == u"CpuSetup" ? gCpuSetupVariableGuid : gPchSetupVariableGuid;
        Bed.StoreSetup (Name, Guid, Image);
      }
    }
    Bed.Core.SetVariable (u"BootTime", gSetupVariableGuid, { 1 });
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    for (UINTN Token : { 0x104, 0x105, 0x106, 0x107, 0x108 }) {
      EXPECT_EQ (Bed.Pcd (Token), 0u) << std::hex << Token;
    }
  }
}

// The notification is found by comparing GUID contents, and the count must be exactly one, so
// registering the end-of-PEI work twice fails as surely as not registering it.
TEST (PostMemEntry, RegistersItsEndOfPeiWorkAndInstallsBothTables)
{
  PostMemBed  Bed (true);
  Bed.StoreAllSetup (1);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_NE (Bed.BoardTable (), nullptr);
  EXPECT_NE (Bed.Policy (), nullptr);
  unsigned  EndOfPei = 0;
  for (const auto *N : Bed.Core.CallbackNotifications ()) {
    if (std::memcmp (N->Guid, &gEfiEndOfPeiSignalPpiGuid, sizeof (EFI_GUID)) == 0) {
      // 0x80000020 is the callback notify type (0x20) together with the flag that ends a
      // descriptor list (0x80000000).
      EXPECT_EQ (N->Flags, 0x80000020u);
      EndOfPei++;
    }
  }
  EXPECT_EQ (EndOfPei, 1u);
}

}  // namespace
}  // namespace PostMemTest
