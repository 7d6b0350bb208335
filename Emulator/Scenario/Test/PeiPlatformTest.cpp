/** @file
  The pre-EFI platform booted from its flash: the five modules dispatched by
  their dependency expressions, memory installed, the post-memory volume
  found and dispatched.
**/
#include <PeiPlatform.h>

#include <Machine/Machine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

emu::PeiPlatformOptions Options (bool Desktop, emu::PeiMemoryKind Memory, emu::PeiBootKind Boot = emu::PeiBootKind::Cold)
{
  emu::PeiPlatformOptions  O;
  O.Desktop = Desktop;
  O.Memory  = Memory;
  O.Boot    = Boot;
  for (const std::string &Name : emu::PeiPlatformModules ()) {
    const char  *Path = std::getenv (("FW_MODULE_" + Name).c_str ());
    O.ModulePaths[Name] = Path != nullptr ? Path : "";
  }
  return O;
}

std::vector<std::string> Names (const emu::PeiBootReport &R)
{
  std::vector<std::string>  Out;
  for (const auto &M : R.Modules) {
    Out.push_back (M.Name);
  }
  return Out;
}

uint64_t SystemMemoryBytes (const emu::PeiBootReport &R)
{
  uint64_t  Total = 0;
  for (size_t At = 0; At + sizeof (EFI_HOB_GENERIC_HEADER) <= R.HobList.size ();) {
    auto  *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength == 0) {
      break;
    }
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto  *Resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (Hob);
      if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
        Total += Resource->ResourceLength;
      }
    }
    At += Hob->HobLength;
  }
  return Total;
}

TEST (PeiPlatform, ColdBootOnTheLaptopDispatchesTheFiveModulesFromFlash)
{
  emu::PeiPlatform    Platform (Options (false, emu::PeiMemoryKind::Ddr4));
  emu::PeiBootReport  R = Platform.Boot ();

  ASSERT_TRUE (R.Ok) << R.Failure;
  // The pre-memory volume holds them silicon, policy, settings: only the
  // dependency expressions put the settings store first.
  EXPECT_EQ (Names (R), (std::vector<std::string>{ "SettingsStorePei", "PlatformPolicyPreMemPei", "SiliconInitPreMemPei",
                                                    "SiliconInitPostMemPei", "PlatformPolicyPostMemPei" }));
  for (const auto &M : R.Modules) {
    EXPECT_EQ (M.Status, EFI_SUCCESS) << M.Name;
  }
  EXPECT_TRUE (R.NotDispatched.empty ());
  EXPECT_EQ (R.BootMode, (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_FALSE (R.InstalledMemory.empty ());
  EXPECT_GT (SystemMemoryBytes (R), 0u);
  // The memory code's step codes start at 0xDD00.
  bool  MemoryStart = false;
  for (const auto &C : R.PostCodes) {
    MemoryStart |= (C.Width == 2 && C.Value == 0xDD00);
  }
  EXPECT_TRUE (MemoryStart);
}

// Cold, then an S3 resume from what the cold boot saved: the saved data
// comes back through "MemoryConfig", the modules see the resume, and what
// the platform left in memory is still there.
TEST (PeiPlatform, AnS3ResumeRestoresFromTheColdBootsSavedData)
{
  std::vector<emu::PeiPlatformOptions::Variable>  Saved;
  {
    emu::PeiPlatform    Cold (Options (false, emu::PeiMemoryKind::Ddr4));
    emu::PeiBootReport  R = Cold.Boot ();
    ASSERT_TRUE (R.Ok) << R.Failure;
    Saved = Cold.Variables ();
  }
  ASSERT_EQ (Saved.size (), 1u);
  EXPECT_EQ (Saved[0].Name, u"MemoryConfig");

  {
    auto  O = Options (false, emu::PeiMemoryKind::Ddr4, emu::PeiBootKind::S3);
    O.Variables = Saved;
    emu::PeiPlatform    Platform (O);
    emu::PeiBootReport  R = Platform.Boot ();
    ASSERT_TRUE (R.Ok) << R.Failure;
    EXPECT_EQ (R.BootMode, (EFI_BOOT_MODE)BOOT_ON_S3_RESUME);
    EXPECT_TRUE (R.MemoryKept);
    EXPECT_FALSE (R.InstalledMemory.empty ());
  }

  // Without saved data there is no resume.
  emu::PeiPlatform    Without (Options (false, emu::PeiMemoryKind::Ddr4, emu::PeiBootKind::S3));
  emu::PeiBootReport  R = Without.Boot ();
  EXPECT_FALSE (R.Ok);
  EXPECT_NE (R.Failure.find ("needs saved training data"), std::string::npos) << R.Failure;
}

// No memory in any slot: the boot stops before permanent memory, with the
// error the memory code reported.
TEST (PeiPlatform, WithoutMemoryTheBootStopsWithTheMemoryError)
{
  emu::PeiPlatform    Platform (Options (false, emu::PeiMemoryKind::None));
  emu::PeiBootReport  R = Platform.Boot ();
  EXPECT_FALSE (R.Ok);
  EXPECT_NE (R.Failure.find ("no permanent memory was installed"), std::string::npos) << R.Failure;
  ASSERT_FALSE (R.PostCodes.empty ());
  EXPECT_TRUE (Platform.Variables ().empty ());
}

}  // namespace
