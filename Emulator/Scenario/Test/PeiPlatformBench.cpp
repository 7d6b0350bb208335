/** @file
  Benchmark of the whole pre-EFI phase (run by hand through
  bench/pre-efi-bench.sh; not a test): on one machine, laptop or desktop,
  a cold boot from the flash (with the resets the firmware asks for on the
  way) and then an S3 resume of the same machine, every module dispatched
  by the PEI core from its volume.

  Arguments: laptop | desktop.  Environment: FW_MODULE_<name> for the five
  module images.

  Prints, per line prefixed "pre-efi-bench: ", for each boot the wall
  time, the virtual time, the resets, the emulated register accesses (the
  boot's restarts included) and the peak resident memory of the process so
  far.
**/
#include <PeiPlatform.h>

#include <Machine/Machine.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main (int Argc, char **Argv)
{
  if (Argc != 2 || (std::strcmp (Argv[1], "laptop") != 0 && std::strcmp (Argv[1], "desktop") != 0)) {
    std::fprintf (stderr, "usage: PeiPlatformBench laptop|desktop\n");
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
  emu::PeiBootReport  Cold = Platform.Boot ();
  Print (Argv[1], "cold", Cold);
  if (!Cold.Ok) {
    return 1;
  }
  emu::PeiBootReport  S3 = Platform.BootNext (emu::PeiBootKind::S3);
  Print (Argv[1], "s3", S3);
  return S3.Ok ? 0 : 1;
}
