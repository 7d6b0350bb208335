/** @file
  Trusted execution through the whole pre-EFI phase: one laptop with TXT
  chosen in setup boots cold, then resumes from S3.  The pre-memory steps
  find both modules in the flash, check the TPM and publish the TXT
  information before memory initialisation (which waits for them) runs;
  on the resume the post-memory module enters the BIOS module once more
  with the other threads parked, restarts them through the real-mode
  trampoline and puts back what the launch changed.  Judged on the TXT
  space, the processors, the ACPI block, low memory and the HOBs.
**/
#include <PeiPlatform.h>

#include <Devices/PchAcpiIo.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/TxtInfoHob.h>
#include <Machine/Machine.h>
#include <Machine/MemoryTypeOracle.h>
#include <Ppi/MmAccess.h>
#include <Ppi/SiliconPostMem.h>
#include <Ppi/SiliconPreMemMarkers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t  kThermalInterrupt = 0x01808117;    // MSR 0x19B as the resumed system had it
constexpr uint32_t  kSmiEnable        = 0x2003;

emu::PeiPlatformOptions TxtLaptop ()
{
  emu::PeiPlatformOptions  O;
  O.Memory           = emu::PeiMemoryKind::Ddr4;
  O.RecordMargins    = false;
  O.TrustedExecution = true;
  for (const std::string &Name : emu::PeiPlatformModules ()) {
    const char  *Path = std::getenv (("FW_MODULE_" + Name).c_str ());
    O.ModulePaths[Name] = Path != nullptr ? Path : "";
  }
  return O;
}

// The one TXT_INFO_HOB of the boot's HOB list (count: how many there are).
TXT_INFO_HOB InfoHob (const emu::PeiBootReport &R, unsigned *Count)
{
  TXT_INFO_HOB  Out{};
  *Count = 0;
  for (size_t At = 0; At + sizeof (EFI_HOB_GENERIC_HEADER) <= R.HobList.size ();) {
    auto  *H = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength < sizeof (*H) || At + H->HobLength > R.HobList.size ()) {
      break;
    }
    auto  *G = reinterpret_cast<const EFI_HOB_GUID_TYPE *> (H);
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp (&G->Name, &gTxtInfoHobGuid, sizeof (EFI_GUID)) == 0 &&
        H->HobLength >= sizeof (TXT_INFO_HOB)) {
      std::memcpy (&Out, H, sizeof (Out));
      ++*Count;
    }
    At += H->HobLength;
  }
  return Out;
}

// The base of the host bridge's first reserved region of kind 1 (the TXT
// region), 0 when there is none.
uint32_t TxtRegionBase (const emu::PeiBootReport &R, uint8_t *SizeMb)
{
  for (size_t At = 0; At + sizeof (EFI_HOB_GENERIC_HEADER) <= R.HobList.size ();) {
    auto  *H = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength < sizeof (*H) || At + H->HobLength > R.HobList.size ()) {
      break;
    }
    auto  *G = reinterpret_cast<const EFI_HOB_GUID_TYPE *> (H);
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp (&G->Name, &gHostBridgeDataHobGuid, sizeof (EFI_GUID)) == 0 &&
        H->HobLength >= sizeof (HOST_BRIDGE_DATA_HOB)) {
      HOST_BRIDGE_DATA_HOB  Data;
      std::memcpy (&Data, H, sizeof (Data));
      for (const auto &Region : Data.Reserved) {
        if (Region.Kind == 1) {
          *SizeMb = Region.SizeMb;
          return Region.Base;
        }
      }
    }
    At += H->HobLength;
  }
  return 0;
}

uint32_t Flash32 (emu::Machine &M, uint64_t Address)
{
  uint32_t  Value = 0;
  M.PhysRead (Address, &Value, sizeof (Value));
  return Value;
}

// What the TXT steps leave in the HOB on both boots: the BIOS module found
// in its volume (size-aligned, its size from its header), the second module
// in the post-memory volume, TXT on and the platform's capabilities.
void ExpectTxtInformation (emu::Machine &M, const emu::PeiBootReport &R, const std::string &What)
{
  unsigned      Count = 0;
  TXT_INFO_HOB  Hob   = InfoHob (R, &Count);
  ASSERT_EQ (Count, 1u) << What;
  EXPECT_GE (Hob.AcmBase, emu::kPeiBiosAcmVolume) << What;
  EXPECT_LT (Hob.AcmBase, 0xFFE60000u) << What;
  EXPECT_EQ (Hob.AcmBase % emu::kPeiBiosAcmBytes, 0u) << What;
  EXPECT_EQ (Flash32 (M, Hob.AcmBase + 0x18), emu::kPeiBiosAcmBytes / 4) << What;
  EXPECT_EQ (Hob.AcmSize, emu::kPeiBiosAcmBytes) << What;
  EXPECT_GE (Hob.SecondBase, 0xFFE60000u) << What;
  EXPECT_EQ (Flash32 (M, Hob.SecondBase), 0x5A5A5A5Au) << What;
  EXPECT_EQ (Hob.TpmState & TXT_INFO_TPM_NOT_INITIALISED, 0u) << What;
  EXPECT_EQ (Hob.Flags, M.AcpiIoBase () | TXT_INFO_GETSEC_CHIPSET | TXT_INFO_TXT_ENABLED | TXT_INFO_SMX) << What;
  EXPECT_NE (M.AcpiIoBase (), 0u) << What;
  // The reserved region for TXT (4 MB, chosen with TXT in setup), whose
  // base the end-of-PEI step records.
  uint8_t   SizeMb = 0;
  uint32_t  Base   = TxtRegionBase (R, &SizeMb);
  EXPECT_EQ (SizeMb, 4u) << What;
  EXPECT_NE (Base, 0u) << What;
  EXPECT_EQ ((uint32_t)Hob.Config28, Base) << What;
}

// A laptop with TXT chosen in setup: a cold boot, then an S3 resume.
TEST (PeiPlatformTxt, ColdBootThenS3ResumeRunTheTrustedExecutionSteps)
{
  emu::PeiPlatform     Platform (TxtLaptop ());
  emu::Machine         &M   = Platform.GetMachine ();
  auto                 &Txt = *static_cast<emu::TxtPublicSpace *> (M.FindDevice ("txt-public"));
  auto                 &Acpi = *static_cast<emu::PchAcpiIo *> (M.FindDevice ("acpi-io"));

  //
  // Cold: the pre-memory steps ran (memory initialisation waits for their
  // end) and launched nothing; the module is entered on a resume only.
  //
  emu::PeiBootReport  Cold = Platform.Boot ();
  ASSERT_TRUE (Cold.Ok) << Cold.Failure;
  for (const auto &Module : Cold.Modules) {
    EXPECT_EQ (Module.Status, EFI_SUCCESS) << Module.Name;
  }
  EXPECT_TRUE (Platform.Core ().PpiInstalled (gTxtInitStartPpiGuid));
  EXPECT_TRUE (Platform.Core ().PpiInstalled (gTxtInitDonePpiGuid));
  EXPECT_TRUE (M.EnterAccsCalls ().empty ());
  ExpectTxtInformation (M, Cold, "cold");
  //
  // Suspend.  What the system left where the trampoline goes, and the
  // interrupt state the resume must keep (the SMI enables an earlier
  // step of the resumed system set).
  //
  std::vector<uint8_t>  LowPage (0x30);
  for (size_t i = 0; i < LowPage.size (); i++) {
    LowPage[i] = (uint8_t)(0xC0 + i);
  }
  M.PhysWrite (0x1000, LowPage.data (), LowPage.size ());
  uint32_t  SmiEnableBefore = 0;
  bool      Entered = false;
  Platform.OnModule = [&] (const emu::PeiTrailModule &Module, bool Started) {
    if (Started && Module.Name == "SettingsStorePei") {
      for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
        M.PokeMsr (Cpu, 0x19B, kThermalInterrupt);
      }
      Acpi.SetSmiEnable (kSmiEnable);
    }
    if (!Started) {
      SmiEnableBefore = Acpi.SmiEnable ();     // as the last module leaves it
    }
  };
  M.OnEnterAccs = [&] (const emu::Machine::EnterAccsEvent &) {
    Entered = true;
    // The module runs cached write-back, the rest uncached; SMIs other
    // than the global enable and the thermal interrupts off.
    EXPECT_EQ (emu::EffectiveMemoryType (M, emu::kPeiBiosAcmVolume + emu::kPeiBiosAcmBytes, 0), emu::MemoryType::WriteBack);
    EXPECT_EQ (emu::EffectiveMemoryType (M, 0x100000, 0), emu::MemoryType::Uncached);
    EXPECT_EQ (Acpi.SmiEnable (), SmiEnableBefore & 1);
    EXPECT_EQ (M.PeekMsr (0, 0x19B), kThermalInterrupt & 0xFF7F7FE8);
    // Every other thread parked (the model's GETSEC refuses otherwise).
    for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
      EXPECT_TRUE (M.Cpu (Cpu).WaitingForSipi) << Cpu;
    }
  };
  emu::PeiBootReport  S3 = Platform.BootNext (emu::PeiBootKind::S3);
  ASSERT_TRUE (S3.Ok) << S3.Failure;
  EXPECT_EQ (S3.BootMode, (EFI_BOOT_MODE)BOOT_ON_S3_RESUME);
  EXPECT_TRUE (S3.MemoryKept);
  EXPECT_EQ (S3.Resets, 0u);
  ASSERT_EQ (S3.InstalledMemory, Cold.InstalledMemory);
  EXPECT_TRUE (Platform.Core ().PpiInstalled (gEfiPeiMmAccessPpiGuid));
  EXPECT_TRUE (Platform.Core ().PpiInstalled (gSiliconInitDonePpiGuid));
  EXPECT_TRUE (Platform.Core ().PpiInstalled (gTxtInitDonePpiGuid));
  ExpectTxtInformation (M, S3, "s3");

  //
  // The module entered once, from the post-memory end of PEI.
  //
  ASSERT_TRUE (Entered);
  ASSERT_EQ (M.EnterAccsCalls ().size (), 1u);
  unsigned  Count = 0;
  const auto  &E = M.EnterAccsCalls ()[0];
  EXPECT_EQ (E.Ebx, InfoHob (S3, &Count).AcmBase);
  EXPECT_EQ (E.Ebx % emu::kPeiBiosAcmBytes, 0u);
  EXPECT_EQ (E.Ecx, emu::kPeiBiosAcmBytes);
  EXPECT_EQ (E.Edx, 0u);
  EXPECT_EQ (E.Edi, 2u);
  EXPECT_EQ (E.Esi, 4u);
  // No pre-memory launch prepared the TXT space.
  EXPECT_EQ (Txt.Get32 (0x27C), 0u);
  EXPECT_EQ (Txt.Get32 (0x290), 0u);

  //
  // After it: the other threads restarted (none waits for a start-up IPI)
  // through the trampoline, whose page holds the system's bytes again;
  // the interrupt state and the memory types as before the launch.
  //
  for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
    EXPECT_FALSE (M.Cpu (Cpu).WaitingForSipi) << Cpu;
  }
  std::vector<uint8_t>  After (LowPage.size ());
  M.PhysRead (0x1000, After.data (), After.size ());
  EXPECT_EQ (After, LowPage);
  EXPECT_NE (SmiEnableBefore & ~1u, 0u);
  EXPECT_EQ (Acpi.SmiEnable (), SmiEnableBefore);
  EXPECT_EQ (M.PeekMsr (0, 0x19B), kThermalInterrupt);
  // The boot processor's memory types are the end of PEI's again (DRAM
  // write-back, the flash write-protected, no range left for the module),
  // and every other thread got the same ranges back through the trampoline.
  EXPECT_EQ (M.PeekMsr (0, 0x2FF), 0xC00u);
  EXPECT_EQ (emu::EffectiveMemoryType (M, 0x0, 0), emu::MemoryType::WriteBack);
  EXPECT_EQ (emu::EffectiveMemoryType (M, S3.InstalledMemory[0].first, 0), emu::MemoryType::WriteBack);
  EXPECT_EQ (emu::EffectiveMemoryType (M, emu::kPeiBiosAcmVolume + emu::kPeiBiosAcmBytes, 0), emu::MemoryType::WriteProtected);
  for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
    for (uint32_t Msr = 0x200; Msr < 0x214; Msr++) {
      EXPECT_EQ (M.PeekMsr (Cpu, Msr), M.PeekMsr (0, Msr)) << "thread " << Cpu << std::hex << " MSR 0x" << Msr;
    }
    EXPECT_EQ (M.PeekMsr (Cpu, 0x2FF), 0xC00u) << "thread " << Cpu;
  }
}

}  // namespace
