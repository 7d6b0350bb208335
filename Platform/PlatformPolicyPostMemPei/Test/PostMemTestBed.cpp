#include "PostMemTestBed.h"

#include <Guid/BoardInfoHob.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <VirtualClock.h>

#include <cstdlib>

namespace PostMemTest {

std::string ModulePath (const char *Name)
{
  // The path comes from an environment variable: "SettingsStorePei" is looked up as
  // FW_MODULE_SettingsStorePei. An unset variable gives an empty string, because a std::string
  // must not be built from NULL.
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

// A Description replaces the default machine, but IsLp still picks the PCH series, port count and
// device ids, so the two must agree. Members initialise in declaration order: Pcie must stay
// declared before RootPorts and Windows before Dmi, which take them as arguments.
PostMemBed::PostMemBed (bool IsLp, const emu::MachineDescription *Description)
  : Bed (Description != nullptr ? *Description
                                : (IsLp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ())),
    Machine (Bed.Machine), Core (Bed.Core), Lp (IsLp),
    Gpio (Bed.Machine.Add<emu::PchGpio> (IsLp ? emu::PchSeries::Lp : emu::PchSeries::H)),
    Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
    Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
    Pcie (Bed.Machine.Add<emu::PchPcieControllers> ()),
    RootPorts (Bed.Machine.Add<emu::PchRootPorts> (Pcie, IsLp ? 12 : 24, IsLp ? 0x9D10 : 0xA290)),
    Me (Bed.Machine.Add<emu::HeciFunctions> (IsLp)),
    Windows (Bed.Machine.Add<emu::HostBridgeWindows> ()),
    Dmi (Bed.Machine.Add<emu::DmiLink> (Windows)),
    SuperIo (Bed.Machine.Add<emu::SuperIo> (std::vector<emu::SuperIo::Window>{
      { "com-a", 0x3F8, 8 }, { "com-b", 0x2F8, 8 }, { "lpt", 0x378, 8 }, { "hw-monitor", 0x290, 8 } }))
{
  fw::VirtualClock::Instance ().SetReadStepNs (100000);
  // The GbE function with its power-management status (0xCC bit 15, write 1 to clear).
  auto  GbeFunction = std::make_shared<emu::PciFunction> ("gbe", 0x8086, IsLp ? 0x15D8 : 0x15BB, 0x020000);
  GbeFunction->SetW1cMask (0xCC, 2, 0x8000);
  Gbe = &Machine.AddPciFunction (0, 31, 6, GbeFunction);
  // The ME functions' subsystem-id registers take what the firmware writes.
  for (unsigned Number = 0; Number <= 4; Number++) {
    // Numbers without an ME function give a null pointer and are skipped.
    if (emu::PciFunction *F = Me.Function (Number)) {
      F->SetRwMask (0x2C, 4, 0xFFFFFFFFu);
    }
  }
  // The DMI side's copy of the TCO base (PCR 0xEF:0x2778, bits 5-15).
  Dmi.Pch ().Set32 (0x2778, emu::PchAcpiIo::kTcoBase | 0x2);
  // Board PCDs, all defined (0 unless a test sets them), and the PCDs the module sets.
  Core.SetPcd<uint64_t> (0x04, 0);
  for (UINTN Token = 0xA3; Token <= 0xE0; Token++) {
    Core.SetPcd<uint32_t> (Token, 0);
  }
  // Token 0xBB also lies in the 0xA3 to 0xE0 range above; it is set again here as one byte, so
  // this loop must stay second.
  for (UINTN Token : { 0x98, 0x9E, 0xBB, 0xF7, 0xF8, 0xF9, 0xFD, 0x101, 0x104, 0x105, 0x106, 0x107 }) {
    Core.SetPcd<uint8_t> (Token, 0);
  }
  Core.SetPcd<uint32_t> (0x108, 0);
}

PostMemBed::~PostMemBed () = default;

void PostMemBed::StoreAllSetup (uint8_t Mode)
{
  SetupImage  Setup;
  Setup.Set (0x34, Mode);
  StoreSetup (u"Setup", gSetupVariableGuid, Setup);
  StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupImage ());
  StoreSetup (u"PchSetup", gPchSetupVariableGuid, SetupImage ());
}

emu::RunResult PostMemBed::Run ()
{
  return Core.RunModule ({ ModulePath ("PlatformPolicyPostMemPei"), kModuleFile, {} });
}

emu::RunResult PostMemBed::RunSettingsStore ()
{
  constexpr uint8_t  kCmosFlagOffset = 0x6F;   // token 2 in the store's CMOS map
  // Held in a member so that the flash model outlives this call.
  mSettingsFlash = std::make_unique<emu::settings::SettingsFlash> (Machine);
  // The flag at 0x6F lies inside the range 0x60 to 0x7D, so it is written before that range is
  // fixed up.
  Machine.SetCmosByte (kCmosFlagOffset, SETTINGS_CMOS_FLAG_VALID);
  emu::settings::CmosFixRange (Machine, 0x40, 0x5F, 0x3E, 0x3F);
  emu::settings::CmosFixRange (Machine, 0x60, 0x7D, 0x7E, 0x7F);
  return Core.RunModule ({ ModulePath ("SettingsStorePei"), kSettingsFile, {} });
}

POLICY_BLOCK_TABLE *PostMemBed::Policy ()
{
  return static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPostMemoryPolicyPpiGuid));
}

POLICY_BLOCK_TABLE *PostMemBed::BoardTable ()
{
  return static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPostMemoryBoardPolicyPpiGuid));
}

// Returns the address of the block's header, not its payload, so offsets added to it count the
// header. The result is null when no table is installed or no block matches.
uint8_t *PostMemBed::Block (const EFI_GUID &Guid, POLICY_BLOCK_TABLE *Table)
{
  if (Table == nullptr) {
    Table = Policy ();
  }
  if (Table == nullptr) {
    return nullptr;
  }
  auto  *At  = reinterpret_cast<uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  // The used part ends before the free bytes: a Length of 0x200 with 0x80 free stops the walk at
  // 0x180.
  auto  *End = reinterpret_cast<uint8_t *> (Table) + Table->Header.Length - Table->FreeBytes;
  while (At < End) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (At);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (EFI_GUID)) == 0) {
      return At;
    }
    // A zero length would keep the walk on the same block for ever.
    if (Header->Length == 0) {
      break;
    }
    At += Header->Length;
  }
  return nullptr;
}

// Width is at most 4, the size of Value; narrower fields come back zero-extended. A missing block
// fails the test but returns 0, so the test runs on.
uint32_t PostMemBed::Field (const EFI_GUID &Guid, size_t Offset, unsigned Width)
{
  uint8_t   *At   = Block (Guid);
  uint32_t  Value = 0;
  EXPECT_NE (At, nullptr);
  if (At != nullptr) {
    std::memcpy (&Value, At + Offset, Width);
  }
  return Value;
}

// An undefined PCD reads as 0, the same as one that holds 0. Values longer than eight bytes are
// cut to their first eight.
uint64_t PostMemBed::Pcd (UINTN Token)
{
  const std::vector<uint8_t>  *V     = Core.Pcd (Token);
  uint64_t                    Value  = 0;
  if (V != nullptr) {
    std::memcpy (&Value, V->data (), std::min<size_t> (V->size (), 8));
  }
  return Value;
}

}  // namespace PostMemTest
