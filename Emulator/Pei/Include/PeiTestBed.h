/** @file
  A ready pre-EFI platform for tests and the runner: the virtual clock back
  at zero, a machine built from a description and installed as the host
  interface's provider, and a PEI core on it.

    emu::PeiTestBed  Bed;                       // Kaby Lake-U laptop
    Bed.Core.SetVariable (u"Setup", SetupGuid, Setup);
    auto Result = Bed.Core.RunModule ({ Path, FileGuid, {} });
    EXPECT_EQ (Bed.Machine.PostCodes ().back ().Value, 0x7F);
**/
#ifndef EMU_PEI_TEST_BED_H_
#define EMU_PEI_TEST_BED_H_

#include <Machine/Machine.h>
#include <PeiCore.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class PeiTestBed {
public:
  explicit PeiTestBed (const MachineDescription &Description = MachineDescription::KabyLakeULaptop (),
                       const PeiCoreConfig &Config = PeiCoreConfig ());
  ~PeiTestBed ();
  PeiTestBed (const PeiTestBed &)            = delete;

  // The next boot on the same machine: a fresh PEI core (PPIs, HOBs and
  // pool of the last boot gone) while the machine keeps what a reset left
  // (its devices have seen the recorded reset).  Core keeps naming the
  // core that runs.
  void Reboot (const PeiCoreConfig &Config = PeiCoreConfig ());

  PeiTestBed &operator= (const PeiTestBed &) = delete;

private:
  std::unique_ptr<emu::Machine>  mMachine;
  std::unique_ptr<PeiCore>       mCore;

public:
  emu::Machine  &Machine;
  PeiCore       &Core;
};

/// The image of module Name that the build hands a test program in
/// FW_MODULE_<Name>; empty when the program was not given that module.
std::string ModuleImagePath (const char *Name);

/// The data of every GUID extension HOB named Guid, oldest first.
std::vector<std::vector<uint8_t>> GuidHobImages (const PeiCore &Core, const EFI_GUID &Guid);

}  // namespace emu

#endif
