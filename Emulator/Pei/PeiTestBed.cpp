/** @file
  The pre-EFI test bed: clock, machine, host interface and PEI core.
**/
#include <PeiTestBed.h>

#include <VirtualClock.h>

#include <cstdlib>
#include <new>

namespace emu {

namespace {

std::unique_ptr<Machine> FreshMachine (const MachineDescription &Description)
{
  fw::VirtualClock::Instance ().Reset ();
  auto  M = BuildMachine (Description);
  MachineInstallHostOps (*M);
  return M;
}

}  // namespace

PeiTestBed::PeiTestBed (const MachineDescription &Description, const PeiCoreConfig &Config)
  : mMachine (FreshMachine (Description)),
    mCore (std::make_unique<PeiCore> (mMachine.get (), Config)),
    Machine (*mMachine),
    Core (*mCore)
{
}

void PeiTestBed::Reboot (const PeiCoreConfig &Config)
{
  // The same storage holds the new core, so Core refers to it.
  PeiCore  *Storage = mCore.get ();
  Storage->~PeiCore ();
  new (Storage) PeiCore (mMachine.get (), Config);
}

PeiTestBed::~PeiTestBed ()
{
  mCore.reset ();
  MachineUninstallHostOps ();
}

std::string ModuleImagePath (const char *Name)
{
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

std::vector<std::vector<uint8_t>> GuidHobImages (const PeiCore &Core, const EFI_GUID &Guid)
{
  std::vector<std::vector<uint8_t>>  Out;
  for (const auto &[Data, Size] : Core.GuidHobs (Guid)) {
    const auto  *Bytes = static_cast<const uint8_t *> (Data);
    Out.emplace_back (Bytes, Bytes + Size);
  }
  return Out;
}

}  // namespace emu
