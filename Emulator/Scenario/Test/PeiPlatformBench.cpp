/** @file
  Benchmark of the whole pre-EFI phase (run by hand through
  bench/pre-efi-bench.sh; not a test): on one machine, laptop or desktop,
  a cold boot from the flash (with the resets the firmware asks for on the
  way) and then an S3 resume of the same machine, every module dispatched
  by the PEI core from its volume.

  Arguments: laptop | desktop, then optionally "profile": a cold boot, a
  second cold boot, a fast boot and an S3 resume of the machine, with a
  profile of the fast boot's and the resume's register accesses (per
  module, per device, and the registers accessed most, with the virtual
  time between their first and last access).  Environment: FW_MODULE_<name>
  for the five module images.

  Prints, per line prefixed "pre-efi-bench: ", for each boot the wall
  time, the virtual time, the resets, the emulated register accesses (the
  boot's restarts included) and the peak resident memory of the process so
  far.
**/
#include <PeiPlatform.h>

#include <Machine/Machine.h>

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <ucontext.h>

#include <VirtualClock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

long PeakRssKb ()
{
  struct rusage  Usage {};
  getrusage (RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

void Print (const char *Machine, const char *Boot, const emu::PeiBootReport &R)
{
  std::printf ("pre-efi-bench: %-7s %-4s wall %7.3f s  virtual %8.1f ms  resets %u  register accesses %9llu  peak RSS %ld KB%s%s\n",
               Machine, Boot, R.WallSeconds, R.VirtualNs / 1e6, R.Resets, (unsigned long long)R.RegisterAccesses, PeakRssKb (),
               R.Ok ? "" : "  FAILED: ", R.Ok ? "" : R.Failure.c_str ());
}

// Register accesses of one boot by module, device and register.
struct AccessProfile {
  struct Register {
    uint64_t  Reads = 0, Writes = 0;
    uint64_t  FirstNs = 0, LastNs = 0;
  };
  using Key = std::tuple<std::string, std::string, int, uint64_t>;   // module, device, space, address
  std::string                        Module = "(core)";
  std::map<Key, Register>            Registers;
  std::map<std::string, uint64_t>    PerModule, PerDevice;
  uint64_t                           Total = 0;

  void Attach (emu::PeiPlatform &Platform)
  {
    Platform.OnModule = [this] (const emu::PeiTrailModule &T, bool Started) {
      Module = Started ? T.Name : "(core)";
    };
    Platform.GetMachine ().OnRegisterAccess = [this] (emu::Space Kind, uint64_t Address, unsigned, bool IsWrite, uint64_t,
                                                      const std::string &Target) {
      uint64_t   Now = fw::VirtualClock::Instance ().NowNs ();
      Register   &R  = Registers[Key (Module, Target, (int)Kind, Address)];
      if (R.Reads + R.Writes == 0) {
        R.FirstNs = Now;
      }
      R.LastNs = Now;
      (IsWrite ? R.Writes : R.Reads)++;
      PerModule[Module]++;
      PerDevice[Target]++;
      Total++;
    };
  }

  void Print (const char *Boot, size_t Top) const
  {
    static const char  *Spaces[] = { "io", "mmio", "pcicfg", "phys", "msr" };

    std::printf ("profile %s: %llu register accesses\n", Boot, (unsigned long long)Total);
    for (const auto &[Name, Count] : PerModule) {
      std::printf ("profile %s module %-26s %9llu\n", Boot, Name.c_str (), (unsigned long long)Count);
    }
    std::vector<std::pair<uint64_t, std::string>>  Devices;
    for (const auto &[Name, Count] : PerDevice) {
      Devices.push_back ({ Count, Name });
    }
    std::sort (Devices.rbegin (), Devices.rend ());
    for (const auto &[Count, Name] : Devices) {
      std::printf ("profile %s device %-40s %9llu\n", Boot, Name.c_str (), (unsigned long long)Count);
    }
    std::vector<std::pair<uint64_t, const std::pair<const Key, Register> *>>  Sorted;
    for (const auto &Entry : Registers) {
      Sorted.push_back ({ Entry.second.Reads + Entry.second.Writes, &Entry });
    }
    std::sort (Sorted.begin (), Sorted.end (), [] (const auto &A, const auto &B) { return A.first > B.first; });
    for (size_t i = 0; i < Sorted.size () && i < Top; i++) {
      const auto  &[K, R] = *Sorted[i].second;
      std::printf ("profile %s reg %-24s %-32s %-6s 0x%-10llX reads %7llu writes %7llu over %10.3f us\n", Boot,
                   std::get<0> (K).c_str (), std::get<1> (K).c_str (), Spaces[std::get<2> (K)],
                   (unsigned long long)std::get<3> (K), (unsigned long long)R.Reads, (unsigned long long)R.Writes,
                   (R.LastNs - R.FirstNs) / 1e3);
    }
  }
};

// Wall time of a boot by POST code: from each write of port 0x80 to the next.
struct StepTimer {
  using Clock = std::chrono::steady_clock;
  std::map<uint32_t, double>  Seconds;
  std::map<uint32_t, double>  VirtualMs;
  uint32_t                    Code = 0;
  Clock::time_point           Since = Clock::now ();
  uint64_t                    SinceNs = 0;

  void Attach (emu::Machine &M)
  {
    M.OnRegisterAccess = [this] (emu::Space Kind, uint64_t Address, unsigned Width, bool IsWrite, uint64_t Value,
                                 const std::string &) {
      if (Kind != emu::Space::Io || Address != 0x80 || !IsWrite) {
        return;
      }
      Mark ();
      Code = (uint32_t)Value | (Width == 2 ? 0x10000u : 0);
    };
  }

  void Mark ()
  {
    auto      Now   = Clock::now ();
    uint64_t  NowNs = fw::VirtualClock::Instance ().NowNs ();
    Seconds[Code]   += std::chrono::duration<double> (Now - Since).count ();
    VirtualMs[Code] += (NowNs - SinceNs) / 1e6;
    Since   = Now;
    SinceNs = NowNs;
  }

  void Print (const char *Boot, size_t Top)
  {
    Mark ();
    std::vector<std::pair<double, uint32_t>>  Sorted;
    for (const auto &[C, S] : Seconds) {
      Sorted.push_back ({ S, C });
    }
    std::sort (Sorted.rbegin (), Sorted.rend ());
    for (size_t i = 0; i < Sorted.size () && i < Top; i++) {
      std::printf ("steps %s: after code 0x%05X  wall %7.3f s  virtual %9.1f ms\n", Boot, Sorted[i].second, Sorted[i].first,
                   VirtualMs[Sorted[i].second]);
    }
  }
};

// A sampling profile of the process: the program counter every millisecond
// of processor time, with the objects loaded, for addr2line.
uint32_t           gSamples[1 << 20];
volatile uint32_t  gSampleCount;

void OnProfileTick (int, siginfo_t *, void *Context)
{
  uint32_t  Index = gSampleCount;
  if (Index < sizeof (gSamples) / sizeof (gSamples[0])) {
#if defined(__i386__)
    gSamples[Index] = (uint32_t)static_cast<ucontext_t *> (Context)->uc_mcontext.gregs[REG_EIP];
#else
    gSamples[Index] = (uint32_t)static_cast<ucontext_t *> (Context)->uc_mcontext.gregs[REG_RIP];
#endif
    gSampleCount = Index + 1;
  }
}

void StartSampling ()
{
  struct sigaction  Action {};
  Action.sa_sigaction = OnProfileTick;
  Action.sa_flags     = SA_SIGINFO | SA_RESTART;
  sigaction (SIGPROF, &Action, nullptr);
  struct itimerval  Timer {};
  Timer.it_interval.tv_usec = 1000;
  Timer.it_value.tv_usec    = 1000;
  setitimer (ITIMER_PROF, &Timer, nullptr);
}

void StopSampling ()
{
  struct itimerval  Timer {};
  setitimer (ITIMER_PROF, &Timer, nullptr);
  dl_iterate_phdr ([] (struct dl_phdr_info *Info, size_t, void *) {
    std::printf ("sample-object 0x%08lX %s\n", (unsigned long)Info->dlpi_addr, Info->dlpi_name);
    return 0;
  }, nullptr);
  std::map<uint32_t, unsigned>  Counts;
  for (uint32_t i = 0; i < gSampleCount; i++) {
    Counts[gSamples[i]]++;
  }
  for (const auto &[Pc, Count] : Counts) {
    std::printf ("sample-pc 0x%08X %u\n", Pc, Count);
  }
}

}  // namespace

int main (int Argc, char **Argv)
{
  bool  Profile = Argc == 3 && std::strcmp (Argv[2], "profile") == 0;
  bool  Sample  = Argc == 3 && std::strcmp (Argv[2], "sample") == 0;
  if ((Argc != 2 && !Profile && !Sample) || (std::strcmp (Argv[1], "laptop") != 0 && std::strcmp (Argv[1], "desktop") != 0)) {
    std::fprintf (stderr, "usage: PeiPlatformBench laptop|desktop [profile|sample]\n");
    return 2;
  }

  emu::PeiPlatformOptions  Options;
  Options.Desktop = std::strcmp (Argv[1], "desktop") == 0;
  for (const std::string &Name : emu::PeiPlatformModules ()) {
    const char  *Path = std::getenv (("FW_MODULE_" + Name).c_str ());
    if (Path == nullptr) {
      std::fprintf (stderr, "PeiPlatformBench: FW_MODULE_%s is not set\n", Name.c_str ());
      return 2;
    }
    Options.ModulePaths[Name] = Path;
  }

  emu::PeiPlatform    Platform (Options);
  Platform.GetMachine ().LogCapacity = 0;     // counts only: the benchmark keeps no access log
  StepTimer           Steps;
  if (Profile) {
    Steps.Attach (Platform.GetMachine ());
  }
  if (Sample) {
    StartSampling ();
  }
  emu::PeiBootReport  Cold = Platform.Boot ();
  if (Sample) {
    StopSampling ();
  }
  Print (Argv[1], "cold", Cold);
  if (Profile) {
    Platform.GetMachine ().OnRegisterAccess = nullptr;
    Steps.Print ("cold", 25);
  }
  if (!Cold.Ok) {
    return 1;
  }
  if (Profile) {
    emu::PeiBootReport  Again = Platform.BootNext (emu::PeiBootKind::Cold);
    Print (Argv[1], "cold", Again);
    AccessProfile  FastProfile, S3Profile;
    FastProfile.Attach (Platform);
    emu::PeiBootReport  Fast = Platform.BootNext (emu::PeiBootKind::Fast);
    Print (Argv[1], "fast", Fast);
    S3Profile.Attach (Platform);
    emu::PeiBootReport  Resume = Platform.BootNext (emu::PeiBootKind::S3);
    Print (Argv[1], "s3", Resume);
    Platform.GetMachine ().OnRegisterAccess = nullptr;
    Platform.OnModule = nullptr;
    FastProfile.Print ("fast", 80);
    S3Profile.Print ("s3", 40);
    return Again.Ok && Fast.Ok && Resume.Ok ? 0 : 1;
  }
  emu::PeiBootReport  S3 = Platform.BootNext (emu::PeiBootKind::S3);
  Print (Argv[1], "s3", S3);
  return S3.Ok ? 0 : 1;
}
