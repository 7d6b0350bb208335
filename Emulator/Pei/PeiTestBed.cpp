/** @file
  The pre-EFI test bed: clock, machine, host interface and PEI core.
**/
#include <PeiTestBed.h>

#include <VirtualClock.h>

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

PeiTestBed::~PeiTestBed ()
{
  mCore.reset ();
  MachineUninstallHostOps ();
}

}  // namespace emu
