/** @file
  The module's flow through its entry point and notifications: the cold
  boot through the dispatcher with the silicon stand-in, the late
  callbacks when the policy comes first, the HOBs and PCD it publishes,
  the regulator settings on the SMBus model, the I2C device setting and
  the reset PPI.
**/
#include "PolicyTestBed.h"

#include <Machine/MemoryTypeOracle.h>
#include <Ppi/FirmwareVolumeInfo2.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/Reset.h>
#include <VirtualClock.h>

#include <algorithm>

namespace PolicyTest {
namespace {

// Host-side notifications that log the PPIs the test follows.
emu::Machine  *gLogMachine;

// The notify signature leaves no room for a context of the test's own, so the machine to log to
// comes from gLogMachine. The text starts with "ppi " and the PPI's name, which is the prefix
// IndexOf and CountOf search for.
EFI_STATUS EFIAPI LogPpi (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *)
{
  gLogMachine->Note ("ppi " + emu::PpiName (*Descriptor->Guid));
  return EFI_SUCCESS;
}

struct PpiLog {
  EFI_PEI_NOTIFY_DESCRIPTOR  List[4];
  explicit PpiLog (PolicyBed &P)
  {
    // Set before NotifyPpi, because registering for a PPI that is already installed can call
    // LogPpi at once.
    gLogMachine = &P.Machine;
    const EFI_GUID  *Guids[] = { &gEfiPeiMasterBootModePpiGuid, &gPreMemoryPolicyPpiGuid, &gPreMemoryPlatformReadyPpiGuid,
                                 &gEfiPeiFirmwareVolumeInfo2PpiGuid };
    for (int i = 0; i < 4; i++) {
      // The list ends at the descriptor that carries the terminate flag, here index 3. Another
      // GUID means changing the array size, the loop bound and this index together.
      List[i] = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | (i == 3 ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0u),
                  const_cast<EFI_GUID *> (Guids[i]), LogPpi };
    }
    P.Core.NotifyPpi (List);
  }
};

// Gives the position of the first event that starts with Prefix, or SIZE_MAX when there is none.
// SIZE_MAX is below no other value, so an EXPECT_LT fails when its left-hand event is missing.
size_t IndexOf (const std::vector<std::string> &Events, const std::string &Prefix)
{
  for (size_t i = 0; i < Events.size (); i++) {
    // rfind with start position 0 can only match at the very beginning, which makes it a
    // starts-with test.
    if (Events[i].rfind (Prefix, 0) == 0) {
      return i;
    }
  }
  return SIZE_MAX;
}

size_t CountOf (const std::vector<std::string> &Events, const std::string &Prefix)
{
  return std::count_if (Events.begin (), Events.end (), [&] (const std::string &E) { return E.rfind (Prefix, 0) == 0; });
}

// Builds a CpuSetup image with the given 16-bit regulator values and all the switches on, so that
// in the tests only the values decide what reaches the bus. An offset that is not listed counts as
// zero, and a zero can still cause a write.
SetupWriter RegulatorSetup (const std::vector<std::pair<size_t, uint16_t>> &Values)
{
  SetupWriter  Cpu;
  for (auto [Offset, Value] : Values) {
    Cpu.Set16 (Offset, Value);
  }
  // The switch over all the regulators; RegulatorSwitchOffTouchesNoSmbusRegister sets it back to
  // 0.
  Cpu.Set (0x696, 1);
  // Each enable byte sits just before the value it belongs to: 0x1550 before 0x1551, 0x1553 before
  // 0x1554, up to 0x1562 before 0x1563. They are listed in the order in which the writes are
  // expected.
  for (size_t Enable : { 0x1550, 0x1553, 0x1557, 0x155E, 0x155A, 0x1562 }) {
    Cpu.Set (Enable, 1);
  }
  return Cpu;
}

TEST (PolicyFlow, ColdBootThroughTheDispatcher)
{
  PolicyBed  P;
  P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ());
  P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, RegulatorSetup ({ { 0x1551, 120 } }));
  // Registered before the dispatch, so that the log holds the first installation of each followed
  // PPI.
  PpiLog                     Log (P);
  emu::SiliconPreMemStandIn  Silicon;
  Silicon.Resources = {
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000, 0x7FF00000 },       // counted
    { EFI_RESOURCE_MEMORY_RESERVED, 0x3C07, 0x80000000, 0x100000 },     // reserved with the boot's attributes: counted
    { EFI_RESOURCE_MEMORY_RESERVED, 0x3C03, 0x90000000, 0x100000 },     // other attributes: not counted
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000000ULL, 0x10000000 }, // at 4 GB: not counted
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x0, 0xA0000 },               // below 1 MB: not counted
  };
  Silicon.Install (P.Core);

  auto  Results = P.DispatchBoth ();
  ASSERT_EQ (Results.size (), 2u);
  ASSERT_FALSE (Results[1].Escaped);

  const auto  &E = P.Machine.Events ();
  EXPECT_EQ (Silicon.PolicyNotifications, 1u);
  EXPECT_EQ (Silicon.MemoryInitRuns, 1u);
  EXPECT_EQ (CountOf (E, "ppi master-boot-mode"), 1u);
  EXPECT_EQ (CountOf (E, "ppi pre-memory-policy"), 1u);
  EXPECT_EQ (CountOf (E, "ppi platform-ready"), 1u);
  // EA7CA24B is how the log names the firmware-volume PPI, the fourth GUID in PpiLog: by the start
  // of its GUID.
  EXPECT_EQ (CountOf (E, "ppi EA7CA24B"), 1u);
  EXPECT_LT (IndexOf (E, "ppi master-boot-mode"), IndexOf (E, "ppi pre-memory-policy"));
  EXPECT_LT (IndexOf (E, "ppi pre-memory-policy"), IndexOf (E, "silicon reads the policy"));
  // The log prints decimal numbers: device 58 is 0x3A, command 227 is 0xE3, and the data 12 is the
  // setup value 120 divided by 10. The regulators must be set before memory init starts to work
  // with the policy.
  EXPECT_LT (IndexOf (E, "smbus write device 58 command 227 data 12"), IndexOf (E, "memory-init reads the policy"));
  // The post-memory volume may be announced only once permanent memory is there.
  EXPECT_LT (IndexOf (E, "memory-init installs permanent memory"), IndexOf (E, "ppi EA7CA24B"));

  // The table was complete when the silicon notification read it.
  ASSERT_EQ (Silicon.PolicyAtNotification.size (), PRE_MEMORY_POLICY_TABLE_SIZE);
  // This reads the bytes captured during the notification, not the live table, so changes made to
  // the table later cannot hide an incomplete one.
  auto  *Seen = reinterpret_cast<const POLICY_BLOCK_TABLE *> (Silicon.PolicyAtNotification.data ());
  EXPECT_EQ (Seen->BlockCount, 23);
  EXPECT_EQ (Seen->FreeBytes, 0u);

  // Caching: 1 MB + 0x7FF00000 + 0x100000 = 0x80100000, top 0x90000000.
  struct { uint64_t Address; emu::MemoryType Type; } Expect[] = {
    { 0x0, emu::MemoryType::WriteBack },            { 0x9F000, emu::MemoryType::WriteBack },
    { 0xA0000, emu::MemoryType::Uncached },         { 0xBF000, emu::MemoryType::Uncached },
    { 0xC0000, emu::MemoryType::WriteProtected },   { 0xFF000, emu::MemoryType::WriteProtected },
    { 0x100000, emu::MemoryType::WriteBack },       { 0x7FFFF000, emu::MemoryType::WriteBack },
    { 0x80000000, emu::MemoryType::WriteBack },     { 0x800FF000, emu::MemoryType::WriteBack },
    { 0x80100000, emu::MemoryType::Uncached },      { 0x8FFFF000, emu::MemoryType::Uncached },
    { 0x90000000, emu::MemoryType::Uncached },      { 0xFEFFF000, emu::MemoryType::Uncached },
    { 0xFF000000, emu::MemoryType::WriteProtected }, { 0xFFFFF000, emu::MemoryType::WriteProtected },
  };
  // The addresses are the first and last pages of the regions, where a wrong size shows.
  // 0x800FF000 is the last page below 0x80100000 and must be write-back; had the reserved range
  // with attributes 0x3C03 been counted too, the limit would be 0x80200000 and the page at
  // 0x80100000 would fail.
  for (const auto &X : Expect) {
    EXPECT_EQ (emu::EffectiveMemoryType (P.Machine, X.Address), X.Type) << std::hex << X.Address;
  }

  // CPU HOB: the processor's 39 address bits, 16 I/O bits.
  auto  Cpu = P.Core.Hobs (EFI_HOB_TYPE_CPU);
  ASSERT_EQ (Cpu.size (), 1u);
  EXPECT_EQ (reinterpret_cast<EFI_HOB_CPU *> (Cpu[0])->SizeOfMemorySpace, 39);
  EXPECT_EQ (reinterpret_cast<EFI_HOB_CPU *> (Cpu[0])->SizeOfIoSpace, 16);

  // The post-memory volume, named by the file-system GUID at 0xFFE60010.
  auto  *Fv = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI *> (P.Core.LocatePpi (gEfiPeiFirmwareVolumeInfo2PpiGuid));
  ASSERT_NE (Fv, nullptr);
  EXPECT_EQ ((uintptr_t)Fv->FvInfo, 0xFFE60000u);
  EXPECT_EQ (Fv->FvInfoSize, 0u);
  EXPECT_EQ (Fv->ParentFvName, nullptr);
  const uint8_t  Ones[16] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
  // A volume header keeps its file-system GUID at offset 0x10, so the format is read from
  // 0xFFE60010. The model's flash is erased there, which gives sixteen 0xFF bytes.
  EXPECT_EQ (0, std::memcmp (&Fv->FvFormat, Ones, 16));   // erased flash at 0xFFE60010
}

// In S3 the attribute that makes a reserved range count is the other one: 0x3C03 counts and 0x3C07
// does not, the reverse of the cold boot.
TEST (PolicyFlow, S3ResumeCountsReservedMemoryWithItsOwnAttributes)
{
  PolicyBed  P;
  // The sleep type and the wake status are both set before the policy runs, as the boot mode
  // checked below is worked out during that run.
  P.Acpi.SetSleepType (emu::PchAcpiIo::kSleepS3);
  P.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
  emu::SiliconPreMemStandIn  Silicon;
  Silicon.Resources = {
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000, 0x7FE00000 },
    { EFI_RESOURCE_MEMORY_RESERVED, 0x3C03, 0x7FF00000, 0x200000 },     // counted in S3 only
    { EFI_RESOURCE_MEMORY_RESERVED, 0x3C07, 0x90000000, 0x100000 },
  };
  Silicon.Install (P.Core);
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  ASSERT_EQ (P.BootMode (), (EFI_BOOT_MODE)0x11);
  // 1 MB + 0x7FE00000 + 0x200000 = 0x80100000 again.
  EXPECT_EQ (emu::EffectiveMemoryType (P.Machine, 0x800FF000), emu::MemoryType::WriteBack);
  // Proves that the 0x3C07 range was left out: with its 0x100000 bytes the sum would be 0x80200000
  // and this page would be write-back.
  EXPECT_EQ (emu::EffectiveMemoryType (P.Machine, 0x80100000), emu::MemoryType::Uncached);
}

// Here the policy module runs first and finds none of the PPIs it waits for. The PPIs are then
// supplied one at a time, and each must set off its own late work.
TEST (PolicyFlow, LateCallbacksFireAsTheirPpisAppear)
{
  PolicyBed  P;
  P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ());
  P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, RegulatorSetup ({ { 0x1551, 120 } }));
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  ASSERT_NE (P.Policy (), nullptr);
  // Without the SMBus PPI no regulator may have been written, and without permanent memory there
  // is no CPU HOB yet.
  EXPECT_TRUE (P.Smbus.Transactions ().empty ());
  EXPECT_TRUE (P.Core.Hobs (EFI_HOB_TYPE_CPU).empty ());

  emu::WatchdogStandIn  Watchdog;
  Watchdog.Install (P.Core);
  EXPECT_FALSE (P.Core.LastHostRun.Escaped);

  emu::SiliconPreMemStandIn  Silicon;
  // Only prepares the descriptors; the test hands them to the core itself below, so that the SMBus
  // PPI and the memory init come as separate steps.
  Silicon.Prepare ();
  P.Core.InstallPpi (&Silicon.SmbusDescriptor);   // the SMBus PPI appears: the regulators are written
  // 120 / 10 = 12 is written, as are the zeros at 0x1554, 0x155F and 0x155B. The zeros at 0x1558
  // and 0x1563 give 0 / 5 - 50 = -50, which no byte can hold, so they are skipped.
  ASSERT_EQ (P.Smbus.Transactions ().size (), 4u);  // 120 and three zero values; the two /5 - 50 rows do not fit
  P.Core.NotifyPpi (&Silicon.MemoryNotify);        // memory init runs and installs permanent memory
  // Callbacks still waiting after the memory init have to run before the HOB and the volume PPI
  // can be checked.
  P.Core.RunPendingNotifications ();
  EXPECT_EQ (Silicon.MemoryInitRuns, 1u);
  EXPECT_EQ (P.Smbus.Transactions ()[0].Address, 0x3A);
  EXPECT_EQ (P.Core.Hobs (EFI_HOB_TYPE_CPU).size (), 1u);
  EXPECT_TRUE (P.Core.PpiInstalled (gEfiPeiFirmwareVolumeInfo2PpiGuid));
}

// Some values are sent as value / 10, others as value / 5 - 50, with integer division. For example
// 330 / 10 = 33, with flag bit 0x80 added as 0x1556 is 1, and 1525 / 5 - 50 = 255, the largest
// byte. A value whose result does not fit is dropped without stopping the writes after it.
TEST (PolicyFlow, RegulatorsSkipValuesThatDoNotFitTheirField)
{
  struct Case {
    const char                                   *Name;
    std::vector<std::pair<size_t, uint16_t>>     Values;
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>  Expected;   // device, command, byte
  };
  const Case  Cases[] = {
    { "typical values", { { 0x1551, 125 }, { 0x1554, 330 }, { 0x1556, 1 }, { 0x1558, 260 }, { 0x155F, 50 }, { 0x155B, 1270 },
                          { 0x155D, 1 }, { 0x1563, 1525 } },
      { { 0x3A, 0xE3, 12 }, { 0x10, 0x03, 33 | 0x80 }, { 0x3C, 0x6A, 2 }, { 0x13, 0x02, 5 }, { 0x13, 0x01, 127 | 0x80 },
        { 0x3C, 0x6C, 255 } } },
    // 249 / 5 - 50 is below zero; 1280 / 10 reaches the flag bit; 1530 / 5 - 50 is above a byte.
    { "out of range",   { { 0x1551, 2550 }, { 0x1554, 1280 }, { 0x1558, 249 }, { 0x155F, 0 }, { 0x155B, 1279 }, { 0x1563, 1530 } },
      { { 0x3A, 0xE3, 255 }, { 0x13, 0x02, 0 }, { 0x13, 0x01, 127 } } },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ());
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, RegulatorSetup (C.Values));
    emu::SiliconPreMemStandIn  Silicon;
    // Installed before the policy runs, so that the SMBus PPI is already there and the writes
    // happen within RunPolicy.
    Silicon.Install (P.Core);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>  Got;
    for (const auto &T : P.Smbus.Transactions ()) {
      EXPECT_FALSE (T.Read);
      EXPECT_TRUE (T.Acked);
      Got.emplace_back (T.Address, T.Command, (uint8_t)T.Data);
    }
    EXPECT_EQ (Got, C.Expected);
    // The first letter of the name tells the cases apart, so a renamed case has to keep it. The
    // typical case writes 260 / 5 - 50 = 2 to register 0x6A; in the other, 249 is skipped and the
    // register stays 0.
    EXPECT_EQ (P.Regulators[2].Regs[0x6A], C.Name[0] == 't' ? 2 : 0);
    // The SMBus I/O base in the controller's configuration space. The mask drops the low five
    // bits, which include the I/O-space flag and are not part of the base.
    EXPECT_EQ (P.Machine.PciRead (0, 31, 4, 0x20, 2) & 0xFFE0, 0xEFA0u);
  }
}

TEST (PolicyFlow, RegulatorSwitchOffTouchesNoSmbusRegister)
{
  PolicyBed  P;
  SetupWriter  Cpu = RegulatorSetup ({ { 0x1551, 125 } });
  // The enable bytes and the valid value 125 stay as they are, so the main switch alone must hold
  // back the writes.
  Cpu.Set (0x696, 0);
  P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ());
  P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, Cpu);
  // A base other than the 0xEFA0 seen when the regulators are written, so that programming it
  // again would show in the last check.
  P.Smbus.Function ()->Set16 (0x20, 0x0581);
  emu::SiliconPreMemStandIn  Silicon;
  Silicon.Install (P.Core);
  // Drops what the set-up above logged; the accesses judged below are then those of the policy
  // run.
  P.Machine.ClearLog ();
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  EXPECT_TRUE (P.Smbus.Transactions ().empty ());
  // Reads of the controller's configuration space are allowed, a single write is not. The lambda
  // is called on the spot and returns false at the first write.
  EXPECT_TRUE (P.Machine.LogOf ("pci-config/smbus").empty () || [&] {
    for (const auto &A : P.Machine.LogOf ("pci-config/smbus")) {
      if (A.IsWrite) {
        return false;
      }
    }
    return true;
  } ());
  EXPECT_EQ (P.Smbus.Function ()->Get16 (0x20), 0x0581);
}

// Works out the wake type from the PM1 and GPE status bits, with no earlier board record present.
// The time-out, timer and port checks are the same in each case.
TEST (PolicyFlow, BoardRecordWakeTypeAndTcoTimeout)
{
  struct Case {
    const char  *Name;
    uint16_t    Pm1;
    uint32_t    Gpe;
    uint8_t     Wake;
  };
  // The power button, 0x0100, wins over the plain wake bit 0x8000. With the wake bit alone the GPE
  // status decides: 0x900 holds both 0x800 and 0x100 and gives PCI PME, so 0x800 is looked at
  // before the modem ring's 0x100.
  const Case  Cases[] = {
    { "power button and wake", 0x8100, 0,     WAKE_TYPE_POWER_SWITCH },
    { "wake by PCI PME",       0x8000, 0x900, WAKE_TYPE_PCI_PME },
    { "wake by modem ring",    0x8000, 0x100, WAKE_TYPE_MODEM_RING },
    { "wake, other",           0x8000, 0,     WAKE_TYPE_OTHER },
    { "RTC alarm",             0x0400, 0,     WAKE_TYPE_APM_TIMER },
    { "nothing",               0,      0,     WAKE_TYPE_OTHER },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P;
    P.Acpi.RaisePm1Status (C.Pm1);
    P.Acpi.RaiseGpe0Status (3, C.Gpe);
    P.Acpi.RaiseTcoStatus (6, 0x2);          // the TCO timer expired twice
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    auto  Board = P.Core.GuidHobs (gBoardInfoHobGuid);
    ASSERT_EQ (Board.size (), 1u);
    auto  *Record = static_cast<const BOARD_INFO_HOB_DATA *> (Board[0].first);
    EXPECT_EQ (Record->WakeType, C.Wake);
    // With no record to carry over, the board id is 0 and so is the PCD derived from it.
    EXPECT_EQ (Record->BoardId, 0u);
    EXPECT_EQ (*P.Core.Pcd (5), std::vector<uint8_t> (8, 0));
    auto  Tco = P.Core.GuidHobs (gTcoTimeoutHobGuid);
    ASSERT_EQ (Tco.size (), 1u);
    EXPECT_EQ (*static_cast<const uint8_t *> (Tco[0].first), 1);
    EXPECT_EQ (P.Acpi.Tco16 (6) & 0x2, 0);   // cleared for the next boot
    EXPECT_NE (P.Acpi.Tco16 (8) & 0x800, 0); // timer halted
    EXPECT_EQ (P.Acpi.Pit (1).Control, 0x54);
    EXPECT_EQ (P.Acpi.Pit (1).Reload, 0x12);
    EXPECT_EQ (P.Acpi.Port61 () & 0x0C, 0x0C);
  }
}

// A board record left by an earlier HOB is copied into a new one, with only the wake type and the
// carry-over flag changed.
TEST (PolicyFlow, EarlierBoardRecordIsCarriedOver)
{
  PolicyBed  P;
  BOARD_INFO_HOB_DATA  Earlier;
  // Filled with a value that is not zero, so that a field lost in the copy shows in the comparison
  // of the whole record.
  std::memset (&Earlier, 0x5C, sizeof (Earlier));
  Earlier.BoardId       = 0x00AB1234;
  Earlier.CarryOverFlag = 1;
  EFI_HOB_GUID_TYPE  *Hob = nullptr;
  // HOB lengths are multiples of 8, so the sum of header and record is rounded up by adding 7 and
  // clearing the low three bits.
  ASSERT_EQ (P.Core.Table ()->CreateHob (P.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                         (UINT16)((sizeof (EFI_HOB_GUID_TYPE) + sizeof (Earlier) + 7) & ~7u), (VOID **)&Hob),
             EFI_SUCCESS);
  // CreateHob fills in only the type and length; the name and the data behind the header are the
  // caller's to write, before the policy module looks for the record.
  Hob->Name = gBoardInfoHobGuid;
  std::memcpy (Hob + 1, &Earlier, sizeof (Earlier));
  P.Acpi.RaisePm1Status (0x0400);
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);

  auto  Board = P.Core.GuidHobs (gBoardInfoHobGuid);
  // The earlier HOB stays in the list and the module's own comes after it, hence index 1 below.
  ASSERT_EQ (Board.size (), 2u);
  auto  *Record = static_cast<const BOARD_INFO_HOB_DATA *> (Board[1].first);
  BOARD_INFO_HOB_DATA  Want = Earlier;
  Want.CarryOverFlag = 0;
  Want.WakeType      = WAKE_TYPE_APM_TIMER;
  EXPECT_EQ (0, std::memcmp (Record, &Want, sizeof (Want)));
  // The low 16 bits of the board id 0x00AB1234, stored low byte first and written twice: 34 12 34
  // 12. The 0xAB above them does not appear, and the last four bytes stay zero.
  const std::vector<uint8_t>  Pair = { 0x34, 0x12, 0x34, 0x12, 0, 0, 0, 0 };
  EXPECT_EQ (*P.Core.Pcd (5), Pair);
}

// The module sets bit 2 of expander register 6 by reading, changing and writing back: 0x41 | 0x04
// = 0x45. With 0x44 the bit is already set, so the read is made but no write follows.
TEST (PolicyFlow, I2cDeviceBitOnlyUnderItsConditions)
{
  struct Case {
    const char  *Name;
    bool        Lp;            // the LP board sets PCD 0x98 and the board flag (token 0x9B)
    uint8_t     Enable;        // Setup 0x434
    bool        NeverEnables;
    uint8_t     Before;
    uint8_t     After;
    size_t      Writes;
    const char  *Wire;         // what went over the I2C bus
    // This field and the next default to 0, so a row names them only when the controller is to be
    // slow or a read refused.
    unsigned    SlowDisable = 0;   // enable-status reads a disable takes
    unsigned    RefusedReads = 0;  // read address phases the expander does not acknowledge
  };
  const Case  Cases[] = {
    { "LP board, enabled",           true,  1, false, 0x41, 0x45, 1, "S @22W 06 Sr @22R [41] P S @22W 06 45 P" },
    { "bit already set",             true,  1, false, 0x44, 0x44, 0, "S @22W 06 Sr @22R [44] P" },
    { "setup switch off",            true,  0, false, 0x41, 0x41, 0, "" },
    { "H board: no PCD, no flag",    false, 1, false, 0x41, 0x41, 0, "" },
    { "controller never enables",    true,  1, true,  0x41, 0x41, 0, "" },
    // Far longer than the transfers' time limit: each disable is given up
    // on after its bounded wait, the boot goes on.
    { "controller slow to disable",  true,  1, false, 0x41, 0x45, 1, "S @22W 06 Sr @22R [41] P S @22W 06 45 P", 200000 },
    { "slow to disable after the read", true, 1, false, 0x44, 0x44, 0, "S @22W 06 Sr @22R [44] P", 200000 },
    // The register's other bits are unknown when its read fails: the
    // expander, which would take a write, keeps them.
    { "the read is refused once",    true,  1, false, 0x41, 0x41, 0, "S @22W 06 Sr @22R NACK P", 0, 1 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    PolicyBed  P (C.Lp);
    SetupWriter  Setup;
    Setup.Set (0x434, C.Enable);
    P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
    P.StoreSetup (u"SaSetup", gSaSetupVariableGuid, SetupWriter ());
    P.StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupWriter ());
    P.Expander.Regs[0x06] = C.Before;
    P.I2c4.NeverEnables   = C.NeverEnables;
    P.I2c4.SlowDisableReads = C.SlowDisable;
    P.Expander.RefuseNextReads = C.RefusedReads;
    auto  &Clock    = fw::VirtualClock::Instance ();
    // The clock is one instance shared by the tests in this process, so its step is kept here and
    // put back after the run.
    auto  ReadStep  = Clock.ReadStepNs ();
    Clock.SetReadStepNs (1000000);             // 1 ms a time read: short bounded waits
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    Clock.SetReadStepNs (ReadStep);
    // A slow controller is still disabling when the policy returns, which shows that the module
    // stopped waiting instead of sitting out the 200000 reads.
    EXPECT_EQ (P.I2c4.Disabling (), C.SlowDisable != 0);
    EXPECT_EQ (P.Expander.Regs[0x06], C.After);
    size_t  Writes = 0;
    for (const auto &T : P.Expander.Transfers) {
      // A register write is two bytes, the register number and the value, as in "06 45". Selecting
      // the register for a read sends only one and is not counted.
      Writes += T.size () == 2;
    }
    EXPECT_EQ (Writes, C.Writes);
    EXPECT_EQ (P.I2c4.Wire (), C.Wire);
    // Holds for the refused read as well: its transfer also ends with a stop, so the bus is left
    // free.
    EXPECT_FALSE (P.I2c4.BusHeld ());
  }
}

// The reset PPI must call both installed notify instances, in order, and only then reset the
// machine, without returning to its caller.
TEST (PolicyFlow, ResetSystemTellsEveryNotifyInstanceFirst)
{
  PolicyBed  P;
  emu::ResetNotifyRecorder  Notify;
  Notify.Install (P.Core, 2);
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  auto  *Reset = static_cast<EFI_PEI_RESET_PPI *> (P.Core.LocatePpi (gEfiPeiResetPpiGuid));
  ASSERT_NE (Reset, nullptr);
  P.Machine.ClearLog ();
  bool  After = false;
  // RunHost catches the escape by which the modelled reset leaves ResetSystem. After stays false
  // because control never gets back to the line that sets it.
  auto  Result = P.Core.RunHost ([&] {
    Reset->ResetSystem (P.Core.Services ());
    After = true;
  });
  EXPECT_TRUE (Result.Escaped);
  EXPECT_FALSE (After);
  ASSERT_EQ (Notify.Calls.size (), 2u);
  EXPECT_EQ (Notify.Calls[0], std::make_pair (0u, 0u));
  EXPECT_EQ (Notify.Calls[1], std::make_pair (1u, 0u));
  ASSERT_EQ (P.Machine.Resets ().size (), 1u);
  EXPECT_EQ (P.Machine.Resets ()[0].Value, 0x0Eu);
  EXPECT_EQ (P.Machine.Resets ()[0].Kind, emu::ResetKind::Cold);
  const auto  &E = P.Machine.Events ();
  // This tests for presence: a missing event gives SIZE_MAX, which is not below the size.
  EXPECT_LT (IndexOf (E, "reset-notify 1"), E.size ());
}

}  // namespace
}  // namespace PolicyTest
