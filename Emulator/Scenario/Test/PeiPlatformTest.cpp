/** @file
  The pre-EFI platform booted from its flash: the five modules dispatched by
  their dependency expressions, memory installed, the post-memory volume
  found and dispatched; every boot mode on both machines and every memory
  type, and the failure runs.
**/
#include <PeiPlatform.h>

#include <Devices/EyeModel.h>
#include <Devices/SpdImageGenerator.h>
#include <Guid/MemoryInitHobs.h>
#include <Machine/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int  kMemoryBootCold = 0;
constexpr int  kMemoryBootFast = 3;

emu::PeiPlatformOptions Options (bool Desktop, emu::PeiMemoryKind Memory, emu::PeiBootKind Boot = emu::PeiBootKind::Cold)
{
  emu::PeiPlatformOptions  O;
  O.Desktop = Desktop;
  O.Memory  = Memory;
  O.Boot    = Boot;
  O.RecordMargins = false;      // the cases that check the margins ask for them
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

// The system memory the resource descriptors give, and whether one of
// them starts at address 0 (the low memory the later phases need).
struct SystemMemory {
  uint64_t  Bytes = 0;
  bool      FromZero = false;
  bool      Above4G = false;
};

SystemMemory SystemMemoryOf (const emu::PeiBootReport &R)
{
  SystemMemory  Out;
  for (size_t At = 0; At + sizeof (EFI_HOB_GENERIC_HEADER) <= R.HobList.size ();) {
    auto  *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength == 0) {
      break;
    }
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto  *Resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (Hob);
      if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
        Out.Bytes    += Resource->ResourceLength;
        Out.FromZero |= Resource->PhysicalStart == 0;
        Out.Above4G  |= Resource->PhysicalStart >= 0x100000000ULL;
      }
    }
    At += Hob->HobLength;
  }
  return Out;
}

// The DRAM the memory code configured (its memory-map record), in MB.
uint32_t ConfiguredMb (const emu::PeiBootReport &R)
{
  for (size_t At = 0; At + sizeof (EFI_HOB_GUID_TYPE) <= R.HobList.size ();) {
    auto  *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength == 0) {
      break;
    }
    auto  *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *> (Hob);
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp (&Guid->Name, &gMemoryMapInfoHobGuid, sizeof (EFI_GUID)) == 0 &&
        Hob->HobLength >= sizeof (EFI_HOB_GUID_TYPE) + sizeof (MEMORY_MAP_INFO)) {
      MEMORY_MAP_INFO  Info;
      std::memcpy (&Info, Guid + 1, sizeof (Info));
      return Info.TotalMb;
    }
    At += Hob->HobLength;
  }
  return 0;
}

bool HasStep (const emu::PeiBootReport &R, uint32_t Value, unsigned Width = 2)
{
  return std::any_of (R.PostCodes.begin (), R.PostCodes.end (),
                      [&] (const emu::PeiPostCode &C) { return C.Width == Width && C.Value == Value; });
}

// The code trail's key points of a boot that reached permanent memory: the
// memory code started (0xDD00) and finished (0x55); a full training
// published its results (0xDD69), a fast boot or a resume did not train
// (Trained -1: either).
void ExpectTrail (const emu::PeiBootReport &R, int Trained, const std::string &What)
{
  EXPECT_TRUE (HasStep (R, 0xDD00)) << What;
  EXPECT_TRUE (HasStep (R, 0x0055)) << What;
  if (Trained >= 0) {
    EXPECT_EQ (HasStep (R, 0xDD69), Trained == 1) << What;
  }
}

// The margins a full training recorded against the modules' eyes: every
// rank of the memory (Ranks), each with the data margins of the eye its
// module's speed grade gives, each side as the record keeps it (tenths of
// a step rounded down: the half-width or one less).
void ExpectMarginsOfTheEye (const emu::PeiBootReport &R, unsigned Ranks, unsigned DataRate, const std::string &What)
{
  emu::DataEye  Eye = emu::SpeedGradeEye (DataRate);
  ASSERT_EQ (R.Margins.size (), Ranks) << What;
  auto  Near = [] (unsigned Side, double Half) { return Side <= Half && Side + 1 >= Half; };
  for (const emu::PeiRankMargins &M : R.Margins) {
    std::string  Where = What + " channel " + std::to_string (M.Channel) + " DIMM " + std::to_string (M.Dimm) + " rank " +
                         std::to_string (M.Rank);
    EXPECT_TRUE (Near (M.ReadLow, Eye.HalfTiming) && Near (M.ReadHigh, Eye.HalfTiming))
      << Where << ": read " << (int)M.ReadLow << "/" << (int)M.ReadHigh << ", eye " << Eye.HalfTiming;
    EXPECT_TRUE (Near (M.ReadVrefLow, Eye.HalfVref) && Near (M.ReadVrefHigh, Eye.HalfVref))
      << Where << ": read Vref " << (int)M.ReadVrefLow << "/" << (int)M.ReadVrefHigh << ", eye " << Eye.HalfVref;
    EXPECT_TRUE (Near (M.WriteLow, Eye.HalfTiming) && Near (M.WriteHigh, Eye.HalfTiming))
      << Where << ": write " << (int)M.WriteLow << "/" << (int)M.WriteHigh << ", eye " << Eye.HalfTiming;
    EXPECT_TRUE (Near (M.WriteVrefLow, Eye.HalfVref) && Near (M.WriteVrefHigh, Eye.HalfVref))
      << Where << ": write Vref " << (int)M.WriteVrefLow << "/" << (int)M.WriteVrefHigh << ", eye " << Eye.HalfVref;
  }
}

// The training met the hidden eyes from the start: every present rank's
// receive windows open on their strobes' preamble (LPDDR3, whose receive
// enable is centred in the preamble: in its middle, within one of the
// centring's steps of 4), and each bit's read timing and reference and its
// write timing and reference (as the write eye moved with the clocks) lie
// within one step of the eyes' centres, which the training never saw.
void ExpectTrainedOntoTheHiddenEyes (const emu::PeiPlatform &Platform, const emu::PeiBootReport &R, bool Lpddr3,
                                     const std::string &What)
{
  const emu::EyeModel  &Eyes = Platform.Eyes ();
  ASSERT_FALSE (R.Margins.empty ()) << What;
  for (const emu::PeiRankMargins &M : R.Margins) {
    unsigned  c = M.Channel, r = 2 * M.Dimm + M.Rank;
    for (unsigned b = 0; b < Eyes.Lanes; b++) {
      std::string  Where = What + " channel " + std::to_string (c) + " rank " + std::to_string (r) + " byte " + std::to_string (b);
      if (Lpddr3) {
        EXPECT_LE (std::fabs (Eyes.ReceiveOffset (c, r, b) - 31.5), 4.5) << Where << ": " << Eyes.ReceiveOffset (c, r, b);
      } else {
        EXPECT_LE (std::abs (Eyes.ReceiveOffset (c, r, b)), 1) << Where;
      }
      const emu::DataEye  &Read = Eyes.ReadEye (c, r, b);
      ASSERT_TRUE (Read.Enabled && Eyes.WriteEye (c, r, b).Enabled) << Where;
      for (unsigned Bit = 0; Bit < 8; Bit++) {
        EXPECT_LE (std::fabs (Eyes.ReadTiming (c, r, b, Bit, 0) - Read.Timing - Read.Skew[Bit]), 1.0) << Where << " bit " << Bit;
        EXPECT_LE (std::fabs (Eyes.ReadReference (c, r, b, Bit) - Read.Vref), 1.0) << Where << " bit " << Bit;
        double  Out[4];
        Eyes.WriteDistances (c, r, b, Bit, Out);
        EXPECT_LE (std::fabs (Out[1] - Out[0]) / 2, 1.0) << Where << " bit " << Bit << ": write " << Out[0] << "/" << Out[1];
        EXPECT_LE (std::fabs (Out[3] - Out[2]) / 2, 1.0) << Where << " bit " << Bit << ": write Vref " << Out[2] << "/" << Out[3];
      }
    }
  }
}

struct Combination {
  bool                Desktop;
  emu::PeiMemoryKind  Memory;
  uint32_t            Mb;           // what the DIMMs or the soldered memory hold
  bool                Warm;         // the machine also boots after a warm reset
  bool                Defaults;     // with the defaults request
  bool                RtcLost;      // and after the RTC lost power
  unsigned            Ranks;        // ranks of the whole memory
  unsigned            DataRate;     // the modules' speed grade (MT/s)
  bool                Margins;      // every full training records the margins, checked
};

class PeiPlatformBoots : public ::testing::TestWithParam<Combination> {};

// One machine through cold, fast and S3 (and a warm reset, a defaults
// request or an RTC power loss), the variables of each boot feeding the next as a
// board keeps them: each boot dispatches the five modules in the order
// their dependency expressions give (the volume holds them silicon, policy,
// settings), reaches permanent memory with the whole memory mapped, and the
// modules see the boot mode the scenario set up.
TEST_P (PeiPlatformBoots, EveryBootModeInOneSequence)
{
  const Combination  &C = GetParam ();
  auto               O = Options (C.Desktop, C.Memory);
  O.RecordMargins = C.Margins;
  emu::PeiPlatform   Platform (O);
  std::string        Where = std::string (C.Desktop ? "desktop " : "laptop ") + emu::MemoryKindName (C.Memory);

  struct Step {
    emu::PeiBootKind  Kind;
    EFI_BOOT_MODE     Mode;
    int               Trained;
  };
  std::vector<Step>  Steps = {
    { emu::PeiBootKind::Cold, BOOT_WITH_FULL_CONFIGURATION, 1 },
    { emu::PeiBootKind::Fast, BOOT_WITH_FULL_CONFIGURATION, 0 },
    { emu::PeiBootKind::S3,   BOOT_ON_S3_RESUME, 0 },
  };
  if (C.Warm) {
    // After a warm reset the memory code keeps the training when the
    // DRAM-init flag is set (it sets it on a resume) and trains again
    // otherwise.
    Steps.push_back ({ emu::PeiBootKind::Warm, BOOT_WITH_FULL_CONFIGURATION, -1 });
  }
  if (C.Defaults) {
    Steps.push_back ({ emu::PeiBootKind::Defaults, BOOT_WITH_DEFAULT_SETTINGS, 1 });
  }
  if (C.RtcLost) {
    Steps.push_back ({ emu::PeiBootKind::RtcLost, BOOT_WITH_DEFAULT_SETTINGS, 1 });
  }
  const std::vector<std::string>  Order = { "SettingsStorePei", "PlatformPolicyPreMemPei", "SiliconInitPreMemPei",
                                            "SiliconInitPostMemPei", "PlatformPolicyPostMemPei" };
  SystemMemory  First;
  std::pair<uint64_t, uint64_t>  ColdPeiMemory;
  for (const Step &S : Steps) {
    std::string         What = Where + " " + emu::BootKindName (S.Kind);
    emu::PeiBootReport  R    = (S.Kind == emu::PeiBootKind::Cold) ? Platform.Boot () : Platform.BootNext (S.Kind);
    ASSERT_TRUE (R.Ok) << What << ": " << R.Failure;
    EXPECT_TRUE (R.NotDispatched.empty ()) << What;
    EXPECT_EQ (Names (R), Order) << What;
    for (const auto &M : R.Modules) {
      EXPECT_EQ (M.Status, EFI_SUCCESS) << What << " " << M.Name;
    }
    EXPECT_EQ (R.BootMode, S.Mode) << What;
    ExpectTrail (R, S.Trained, What);
    if (C.Margins && S.Trained == 1) {
      ExpectMarginsOfTheEye (R, C.Ranks, C.DataRate, What);
      ASSERT_TRUE (Platform.TrainsOnHiddenEyes ()) << What;
      ExpectTrainedOntoTheHiddenEyes (Platform, R, C.Memory == emu::PeiMemoryKind::Lpddr3, What);
    }

    SystemMemory  Memory = SystemMemoryOf (R);
    EXPECT_TRUE (Memory.FromZero) << What;
    EXPECT_FALSE (R.InstalledMemory.empty ()) << What;
    if (S.Kind == emu::PeiBootKind::Cold) {
      First = Memory;
      ColdPeiMemory = R.InstalledMemory.empty () ? ColdPeiMemory : R.InstalledMemory[0];
      EXPECT_EQ (R.MemoryBootType, kMemoryBootCold) << What;
      EXPECT_EQ (ConfiguredMb (R), C.Mb) << What;
      // Everything above the PCI hole is remapped past 4 GB.
      EXPECT_EQ (Memory.Above4G, C.Mb > 4096) << What;
      EXPECT_GT (Memory.Bytes, (uint64_t)C.Mb * 1024 * 1024 / 2) << What;
      EXPECT_LE (Memory.Bytes, (uint64_t)C.Mb * 1024 * 1024) << What;
      // What a later phase keeps: the saved training data.
      auto  Saved = Platform.Variables ();
      ASSERT_EQ (Saved.size (), 1u) << What;
      EXPECT_EQ (Saved[0].Name, u"MemoryConfig") << What;
    } else {
      // The same map on every boot of the machine.
      EXPECT_EQ (Memory.Bytes, First.Bytes) << What;
    }
    if (S.Kind == emu::PeiBootKind::Fast) {
      EXPECT_TRUE (R.SavedDataOffered) << What;
      EXPECT_EQ (R.MemoryBootType, kMemoryBootFast) << What;
    }
    if (S.Kind == emu::PeiBootKind::S3) {
      EXPECT_TRUE (R.MemoryKept) << What;
      // The resume runs on the PEI memory the earlier boots installed (the
      // saved data name it).
      ASSERT_EQ (R.InstalledMemory.size (), 1u) << What;
      EXPECT_EQ (R.InstalledMemory[0], ColdPeiMemory) << What;
      EXPECT_GT (ColdPeiMemory.second, 0u) << What;
    }
  }
}

// Every boot mode runs on both machines and with DDR4 (one and two DIMMs a
// channel), LPDDR3 and DDR3L; those that train in full again (warm,
// defaults, RTC power loss) not on the machine with four DIMMs, whose
// training takes longest.  On the laptop and on the desktop with a DIMM a
// channel every full training records the margins against the modules'
// eyes, which each such boot checks (not on the desktop with four DIMMs,
// whose record takes longest).  tools/boot-matrix.sh runs every
// combination.
INSTANTIATE_TEST_SUITE_P (
  MachinesAndMemory, PeiPlatformBoots,
  ::testing::Values (Combination{ false, emu::PeiMemoryKind::Ddr4, 8192, true, false, true, 2, 2400, true },
                     Combination{ false, emu::PeiMemoryKind::Lpddr3, 8192, true, true, true, 4, 1866, true },
                     Combination{ true, emu::PeiMemoryKind::Ddr4TwoPerChannel, 16384, false, false, false, 4, 2400, true },
                     Combination{ true, emu::PeiMemoryKind::Ddr4, 8192, true, true, true, 2, 2400, true },
                     Combination{ false, emu::PeiMemoryKind::Ddr3l, 8192, true, true, true, 2, 1600, true }),
  [] (const ::testing::TestParamInfo<Combination> &Info) {
    std::string  Name = std::string (Info.param.Desktop ? "Desktop" : "Laptop") + emu::MemoryKindName (Info.param.Memory);
    std::erase (Name, '-');
    return Name;
  });

// The failure runs that stop before permanent memory: each ends with the
// errors the memory code reported and without saved data; the trail says
// why the DIMMs were refused.  Resumes and fast boots without saved data
// are refused before the machine starts.
TEST (PeiPlatform, MemoryFailuresStopTheBootWithTheirStatusCodes)
{
  struct Case {
    const char          *Name;
    bool                Desktop;
    emu::PeiMemoryKind  Memory;
    emu::PeiFault       Fault;
    std::vector<uint32_t>  Errors;
    const char          *Why;
  };
  const Case  Cases[] = {
    { "no DIMM", false, emu::PeiMemoryKind::None, emu::PeiFault::None, { 0x00051009, 0x00051004 }, nullptr },
    { "registered DIMMs", false, emu::PeiMemoryKind::Ddr4, emu::PeiFault::RefusedDimm, { 0x00051004 },
      "refused, a registered DIMM is not a module the controller drives" },
    { "LPDDR3 on the desktop", true, emu::PeiMemoryKind::Lpddr3, emu::PeiFault::None, { 0x00051004 },
      "refused, the desktop's memory controller takes no LPDDR3" },
    { "a data eye too narrow to train", false, emu::PeiMemoryKind::Ddr4, emu::PeiFault::NarrowEye, { 0x00051004 }, nullptr },
  };
  for (const Case &C : Cases) {
    auto  O  = Options (C.Desktop, C.Memory);
    O.Fault  = C.Fault;
    emu::PeiPlatform    Platform (O);
    emu::PeiBootReport  R = Platform.Boot ();
    EXPECT_FALSE (R.Ok) << C.Name;
    EXPECT_NE (R.Failure.find ("no permanent memory was installed"), std::string::npos) << C.Name << ": " << R.Failure;
    EXPECT_EQ (R.Errors, C.Errors) << C.Name;
    EXPECT_NE (R.Failure.find (emu::MemoryErrorName (C.Errors.front ())), std::string::npos) << C.Name << ": " << R.Failure;
    EXPECT_TRUE (HasStep (R, 0xDD00)) << C.Name;
    EXPECT_FALSE (HasStep (R, 0x0055)) << C.Name;
    EXPECT_TRUE (Platform.Variables ().empty ()) << C.Name;
    if (C.Why != nullptr) {
      ASSERT_EQ (R.Slots.size (), 2u) << C.Name;
      EXPECT_NE (R.Slots[0].find (C.Why), std::string::npos) << R.Slots[0];
    }
    // A machine whose boot failed does not boot on as if it had not.
    EXPECT_FALSE (Platform.BootNext (emu::PeiBootKind::Fast).Ok) << C.Name;
  }

  for (emu::PeiBootKind Kind : { emu::PeiBootKind::S3, emu::PeiBootKind::Fast }) {
    emu::PeiPlatform    Without (Options (false, emu::PeiMemoryKind::Ddr4, Kind));
    emu::PeiBootReport  R = Without.Boot ();
    EXPECT_FALSE (R.Ok);
    EXPECT_NE (R.Failure.find ("needs saved training data"), std::string::npos) << R.Failure;
  }
}

// Damaged saved training data: the fast boot falls back to full training
// and saves fresh data, which the next fast boot takes.  The DIMMs are SPD
// images a user put in the slots, of another speed grade (DDR4-2133): the
// full training finds their hidden eyes, wider than a 2400 module's, and
// its margins show them.
TEST (PeiPlatform, DamagedSavedDataFallsBackToFullTraining)
{
  auto  O  = Options (false, emu::PeiMemoryKind::Ddr4, emu::PeiBootKind::Fast);
  O.Fault  = emu::PeiFault::DamagedSavedData;
  O.SlotSpd[0] = O.SlotSpd[2] = emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2133_x16 ());
  O.RecordMargins = true;
  emu::PeiPlatform    Platform (O);
  emu::PeiBootReport  R = Platform.Boot ();
  ASSERT_TRUE (R.Ok) << R.Failure;
  EXPECT_TRUE (R.SavedDataOffered);
  EXPECT_EQ (R.MemoryBootType, kMemoryBootCold);
  ExpectTrail (R, 1, "damaged saved data");
  EXPECT_GT (emu::SpeedGradeEye (2133).HalfTiming, emu::SpeedGradeEye (2400).HalfTiming);
  ExpectMarginsOfTheEye (R, 2, 2133, "DDR4-2133 images");
  ASSERT_TRUE (Platform.TrainsOnHiddenEyes ());
  ExpectTrainedOntoTheHiddenEyes (Platform, R, false, "DDR4-2133 images");
  emu::PeiBootReport  Next = Platform.BootNext (emu::PeiBootKind::Fast);
  ASSERT_TRUE (Next.Ok) << Next.Failure;
  EXPECT_EQ (Next.MemoryBootType, kMemoryBootFast);
}

// A hang with the watchdog armed: it expires, resets the platform, and the
// boot after finds the expiry and completes.
TEST (PeiPlatform, AnExpiredWatchdogResetsThePlatformAndTheBootGoesOn)
{
  auto  O  = Options (false, emu::PeiMemoryKind::Ddr4);
  O.Fault  = emu::PeiFault::Watchdog;
  emu::PeiPlatform    Platform (O);
  emu::PeiBootReport  R = Platform.Boot ();
  ASSERT_TRUE (R.Ok) << R.Failure;
  EXPECT_EQ (R.WatchdogExpiries, 1u);
  bool  WatchdogReset = false;
  for (const auto &Reset : Platform.GetMachine ().Resets ()) {
    WatchdogReset |= Reset.Source == "watchdog";
  }
  EXPECT_TRUE (WatchdogReset);
  EXPECT_EQ (R.Modules.size (), 5u);
  ExpectTrail (R, 1, "after the watchdog");
  // The firmware took the expiry in at entry: status kept, no reset
  // pending for a later boot.
  uint32_t  Register = 0;
  for (const std::string &Note : R.Notes) {
    std::sscanf (Note.c_str (), "the watchdog register after the boot: 0x%X", &Register);
  }
  EXPECT_NE (Register & (1u << 23), 0u);
  EXPECT_EQ (Register & (1u << 22), 0u);
}

}  // namespace

namespace {

// A module image the flash cannot hold even compressed (random bytes): the
// platform stops while it writes the flash, naming the volume, its size
// and its room.
TEST (PeiPlatform, AVolumeThatDoesNotFitStopsWithItsSizeAndRoom)
{
  struct Case { const char *Module; size_t Bytes; const char *Message; } Cases[] = {
    { "SiliconInitPreMemPei", 5u << 20,
      "the flash has no room for the pre-memory volume \\(5[0-9]{6} bytes; room for 4784128 at 0xFF900000\\)" },
    { "SiliconInitPostMemPei", 2u << 20,
      "the flash has no room for the post-memory volume \\(2[0-9]{6} bytes; room for 1703936 at 0xFFE60000\\)" },
  };
  for (const Case &C : Cases) {
    std::string    Path = ::testing::TempDir () + "/" + C.Module + ".big";
    std::mt19937   Gen (7);
    std::vector<char>  Noise (C.Bytes);
    for (char &B : Noise) {
      B = (char)Gen ();
    }
    std::ofstream (Path, std::ios::binary).write (Noise.data (), (std::streamsize)Noise.size ());
    auto  O = Options (false, emu::PeiMemoryKind::Ddr4);
    O.ModulePaths[C.Module] = Path;
    EXPECT_DEATH ({ emu::PeiPlatform Platform (O); }, C.Message) << C.Module;
    std::remove (Path.c_str ());
  }
}

}  // namespace
