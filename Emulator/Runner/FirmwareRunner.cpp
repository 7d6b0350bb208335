/** @file
  FirmwareRunner: the emulated platform's main job.

    FirmwareRunner [options] [SCENARIO]       a whole network recovery
    FirmwareRunner --boot MODE [options]      the pre-EFI phase, then the recovery
    FirmwareRunner [options] IMAGE.so ...     dispatch module images

  Without images it runs a network recovery on the emulated platform
  (RecoveryRun.cpp) and exits 0 only when the recovery image's boot loader
  ran.  With images it loads and starts them, connects every controller
  and reports what it dispatched.
**/
#include "RecoveryRun.h"

#include <HandOffFile.h>
#include <HostFile.h>
#include <RunnerSupport.h>

#include <DxeEmulator.h>
#include <RecoveryScenario.h>
#include <VirtualClock.h>
#if defined (FW_RUNNER_MACHINE)
#include <Machine/Machine.h>
#endif

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char  kVariableFile[] = "NvVariables.bin";

void Usage (FILE *Out)
{
  std::fprintf (Out,
    "Usage: FirmwareRunner [options] [SCENARIO]\n"
    "       FirmwareRunner [options] IMAGE.so ...\n"
    "\n"
    "Boots the emulated UEFI boot-service phase with its default platform (a\n"
    "wired network with DHCP and a gateway, the loopback HTTPS recovery service\n"
    "with freshly generated keys and recovery image, storage, menu, recovery\n"
    "screen, settings and platform services), loads NetworkConnectDxe and\n"
    "OsRecoveryDxe, then plays the outside callers: Connect(3) on the connection\n"
    "manager, the recovery menu's action 0 (download, check and load the image)\n"
    "and action 1 (start its boot loader).  Time is virtual: nothing waits in\n"
    "real time.\n"
    "\n"
    "Exit status:\n"
    "  0    the boot loader ran, or the hand-off is an S2 or S3 resume (on a board\n"
    "       the resume returns to the operating system: nothing more runs)\n"
    "  1    the recovery failed (the last line says which step and why), or an\n"
    "       output could not be written (the line names it and the system's reason)\n"
    "  2    a usage error: a bad or empty value, options that contradict or would\n"
    "       change nothing, a path of the wrong kind or one that is not there\n"
    "       (all checked before anything runs)\n"
    "  3    the platform could not be set up, or an input's content is damaged\n"
    "       (a variable file, a hand-off file, a module image, the fixtures)\n"
    "  128+N  signal N (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT) ended\n"
    "       the run: \"FirmwareRunner: stopped by SIGTERM\"\n"
    "Outputs (--save, --pcap, --save-variables, --handoff with --boot) are\n"
    "written under a temporary name beside them and renamed into place when\n"
    "whole: a failure or a signal leaves nothing at the path.  An output that is\n"
    "a symbolic link, a device or a FIFO is refused (name the file itself).\n"
    "Temporary files go into a folder of the run's own under TMPDIR, removed\n"
    "when the run ends, by a signal too.\n"
    "\n"
    "With module images instead (x86-64 module images of this tree), loads and\n"
    "starts them, connects every controller and reports what it dispatched\n"
    "(exit status 1 when none started).\n"
    "\n"
    "Scenarios:\n");
  for (const runner::RecoveryScenarioInfo &S : runner::RecoveryScenarios ()) {
    std::fprintf (Out, "  %-22s  %s\n", S.Name, S.What);
  }
  std::fprintf (Out,
    "\n"
    "Options:\n"
    "  --fixtures DIR          serve your own image: DIR/reply.json (the reply body; its\n"
    "                          URLs name https://%s/files/NAME),\n"
    "                          DIR/files/ (the files), optionally DIR/reply.key and\n"
    "                          DIR/url.key (RSA-2048 private keys; their public halves\n"
    "                          go into the emulated flash)\n"
    "  --seed N                seed of the generated recovery image's contents (0 to\n"
    "                          18446744073709551615; not with --fixtures)\n"
    "  --save DIR              write the RAM disks' trees (one folder per disk label)\n"
    "                          and the variables (variables.txt, %s) to DIR,\n"
    "                          a new or empty folder\n"
    "  --pcap FILE             Wi-Fi scenarios: every frame on the air to FILE (pcap,\n"
    "                          802.11); not with a wired scenario\n"
    "  --chip atheros|intel    the Wi-Fi failure runs' chip (default atheros); not with\n"
    "                          a wired scenario, nor another chip than wifi-atheros's\n"
    "                          or wifi-intel's\n"
    "  -v, --verbose           the modules' debug output as it comes, and a line of\n"
    "                          how much there was (also to the pre-EFI phase)\n"
    "  --trace                 print the emulator's trace (protocol installs, locates,\n"
    "                          events, image and driver starts, variable writes) and\n"
    "                          the modules' debug output as they happen (the service's\n"
    "                          API key never appears)\n"
    "  --save-variables DIR    keep the non-volatile variables in DIR/%s:\n"
    "                          read at boot when present, written at the end\n"
    "  --handoff FILE          start from the pre-EFI phase's hand-off file: the\n"
    "                          memory map comes from its HOBs (tested system memory\n"
    "                          is the free memory); refused without permanent\n"
    "                          memory or with system memory overlapping another\n"
    "                          range\n"
    "  --boot MODE             run the pre-EFI phase first (PeiRunner of the i686\n"
    "                          tree: cold, fast, warm, s3, defaults, rtc-lost), then\n"
    "                          start from its hand-off file; --machine, --memory,\n"
    "                          --spd, --fault, --port80 and --save-variables go to\n"
    "                          it too\n"
    "  --hobs                  print the hand-off HOB list (with --handoff or --boot)\n"
    "  --help                  this text\n"
    "--boot, --handoff, --hobs, --pcap, --seed and --chip go with the recovery run,\n"
    "not with module images.\n"
    "\n"
    "Environment:\n"
    "  FW_WIFI_PASSPHRASE      the platform's Wi-Fi pass phrase (8 to 63 characters;\n"
    "                          default: the emulated access point's); never printed\n"
    "  FW_PEI_RUNNER           the pre-EFI runner --boot starts (default: PeiRunner of\n"
    "                          the twin i686 tree); an executable file\n"
    "  TMPDIR                  where the run's own temporary folder goes (/tmp)\n",
    Emulator::RecoveryScenario::DefaultHost ().c_str (), kVariableFile, kVariableFile);
}

bool IsScenario (const std::string &Name)
{
  for (const runner::RecoveryScenarioInfo &S : runner::RecoveryScenarios ()) {
    if (Name == S.Name) {
      return true;
    }
  }
  return false;
}

std::string ProgramDirectory ()
{
  char     Path[PATH_MAX];
  ssize_t  Length = readlink ("/proc/self/exe", Path, sizeof (Path) - 1);
  if (Length <= 0) {
    return ".";
  }
  Path[Length] = '\0';
  std::string  Text = Path;
  size_t       Slash = Text.find_last_of ('/');
  return (Slash == std::string::npos) ? "." : Text.substr (0, Slash);
}

std::vector<std::string> DefaultImages ()
{
  std::vector<std::string>  Images;
  std::ifstream             List (ProgramDirectory () + "/FirmwareRunner.modules");
  std::string               Line;
  while (std::getline (List, Line)) {
    if (!Line.empty ()) {
      Images.push_back (Line);
    }
  }
  return Images;
}

std::string Seconds (uint64_t Ns)
{
  char  Text[48];
  std::snprintf (Text, sizeof (Text), "%" PRIu64 ".%06" PRIu64 " s", Ns / fw::kNsPerS, (Ns % fw::kNsPerS) / fw::kNsPerUs);
  return Text;
}

struct Dispatched {
  std::string  Name;
  EFI_STATUS   Status;
  EFI_HANDLE   Handle;
};

//
// A reset (ResetSystem, or the machine's reset and dead-loop escapes) ends
// the dispatch: the firmware never continues after it on a machine, so
// control comes straight back to the runner.
//
std::jmp_buf             gEscape;
bool                     gEscapeArmed = false;
std::string              gEscapeReason;
std::vector<Dispatched>  gDone;

void Escape (const char *Reason)
{
  if (gEscapeArmed) {
    gEscapeArmed  = false;
    gEscapeReason = Reason;
    std::longjmp (gEscape, 1);
  }
}

// Loads and starts every image, then connects every controller.  False
// when a reset ended it early.
bool DispatchAll (fw::DxeEmulator &Dxe, const std::vector<std::string> &Images)
{
  if (setjmp (gEscape) != 0) {
    return false;
  }
  gEscapeArmed = true;
  for (const std::string &Path : Images) {
    EFI_HANDLE   Handle = nullptr;
    std::string  Name   = Path.substr (Path.find_last_of ('/') + 1);
    if (Name.size () > 3 && Name.compare (Name.size () - 3, 3, ".so") == 0) {
      Name.resize (Name.size () - 3);
    }
    gDone.push_back ({ Name, EFI_NOT_STARTED, nullptr });
    EFI_STATUS  Status = Dxe.LoadAndStartImage (Path, &Handle);
    gDone.back ().Status = Status;
    gDone.back ().Handle = Handle;
  }
  Dxe.ConnectAll ();
  gEscapeArmed = false;
  return true;
}

//
// The pre-EFI phase runs in the i686 tree: PeiRunner next to this tree's
// twin (build/x64 and build/ia32, or build/plain-x64 and build/plain-ia32),
// or where FW_PEI_RUNNER names it.
//
std::string PeiRunnerPath ()
{
  const char  *Given = std::getenv ("FW_PEI_RUNNER");
  if (Given != nullptr && *Given != '\0') {
    return Given;
  }
  std::string  Dir  = ProgramDirectory ();                   // <tree>/Emulator/Runner
  std::string  Tree = Dir.substr (0, Dir.rfind ("/Emulator/Runner"));
  size_t       At   = Tree.rfind ("x64");
  if (At == std::string::npos || At + 3 != Tree.size ()) {
    return "";
  }
  return Tree.substr (0, At) + "ia32/Emulator/Runner/PeiRunner";
}

// "" when the pre-EFI runner can be started, else why not.
std::string PeiRunnerProblem (const std::string &Pei)
{
  const char   *Given = std::getenv ("FW_PEI_RUNNER");
  std::string  Where  = ((Given != nullptr) && (*Given != '\0')) ? " (FW_PEI_RUNNER)" : "";
  std::string  Help   = " (build the i686 tree, or set FW_PEI_RUNNER)";
  struct stat  Info;
  if (Pei.empty ()) {
    return "the pre-EFI runner is not there: this tree has no i686 twin" + Help;
  }
  if (stat (Pei.c_str (), &Info) != 0) {
    return "the pre-EFI runner " + Pei + Where + " is not there" + Help;
  }
  if (S_ISDIR (Info.st_mode)) {
    return "the pre-EFI runner " + Pei + Where + " is a folder, not a program";
  }
  if (!S_ISREG (Info.st_mode) || (access (Pei.c_str (), X_OK) != 0)) {
    return "the pre-EFI runner " + Pei + Where + " is not an executable file";
  }
  return "";
}

// "" when Path is a module image this host can load (an x86-64 ELF shared
// object), else why not.
std::string ImageKind (const std::string &Path)
{
  unsigned char  Head[20] = {};
  std::ifstream  In (Path, std::ios::binary);
  In.read (reinterpret_cast<char *> (Head), sizeof (Head));
  if ((In.gcount () < (std::streamsize)sizeof (Head)) || (std::memcmp (Head, "\x7F" "ELF", 4) != 0)) {
    return Path + " is not a module image (not an ELF shared object)";
  }
  unsigned  Machine = Head[18] | (Head[19] << 8);
  if ((Head[4] != 2) || (Head[5] != 1) || (Machine != 62)) {
    return Path + " is not an x86-64 module image (" + ((Machine == 3) ? std::string ("an i686 one") :
                                                        "ELF machine " + std::to_string (Machine)) + ")";
  }
  if ((Head[16] | (Head[17] << 8)) != 3) {
    return Path + " is not a module image (an ELF object, not a shared one)";
  }
  //
  // The host's loader maps the segments the program headers name: one that
  // runs past the end of the file (an image cut short) faults inside the
  // loader instead of failing to load.
  //
  std::vector<uint8_t>  Bytes;
  std::string           Why;
  if (!fw::ReadWholeFile (Path, &Bytes, &Why)) {
    return Why;
  }
  auto  Get = [&] (uint64_t At, unsigned Size) {
    uint64_t  Value = 0;
    for (unsigned Index = 0; Index < Size; Index++) {
      Value |= (uint64_t)Bytes[At + Index] << (8 * Index);
    }
    return Value;
  };
  const std::string  Cut = Path + " is not a whole module image (its ELF headers name bytes past its end)";
  if (Bytes.size () < 64) {
    return Cut;
  }
  uint64_t  Size      = Bytes.size ();
  uint64_t  Headers   = Get (32, 8);
  uint64_t  EntrySize = Get (54, 2);
  uint64_t  Count     = Get (56, 2);
  uint64_t  Sections  = Get (40, 8);
  uint64_t  SectionsSize = Get (58, 2) * Get (60, 2);
  if ((EntrySize < 56) || (Headers > Size) || (Count * EntrySize > Size - Headers) || (Sections > Size) ||
      (SectionsSize > Size - Sections)) {
    return Cut;
  }
  for (uint64_t Index = 0; Index < Count; Index++) {
    uint64_t  At       = Headers + Index * EntrySize;
    uint64_t  Offset   = Get (At + 8, 8);
    uint64_t  FileSize = Get (At + 32, 8);
    if ((Get (At, 4) == 1) && ((Offset > Size) || (FileSize > Size - Offset))) {     // PT_LOAD
      return Cut;
    }
  }
  return "";
}

// Runs a program with its arguments (no shell); its exit status, 128 and
// the signal when a signal ended it, or -1 when it could not be started.
int RunProgram (const std::vector<std::string> &Arguments)
{
  std::vector<char *>  Argv;
  for (const std::string &A : Arguments) {
    Argv.push_back (const_cast<char *> (A.c_str ()));
  }
  Argv.push_back (nullptr);
  std::fflush (stdout);
  std::fflush (stderr);
  pid_t  Child = 0;
  if (posix_spawnp (&Child, Argv[0], nullptr, nullptr, Argv.data (), environ) != 0) {
    return -1;
  }
  // A signal that ends the run stops the program first.
  runner::SetRunChild (Child);
  int  Status = 0;
  while (waitpid (Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      runner::SetRunChild (0);
      return -1;
    }
  }
  runner::SetRunChild (0);
  return WIFEXITED (Status) ? WEXITSTATUS (Status) : 128 + WTERMSIG (Status);
}

// System memory the pre-EFI phase tested: what a DXE core puts into its
// memory map.  Untested memory (the range above 4 GiB, a range that failed
// its test) waits for a memory test that nothing here runs.
bool IsTestedMemory (const runner::HandOffRange &R)
{
  return (R.Kind == EFI_RESOURCE_SYSTEM_MEMORY) && ((R.Attributes & EFI_RESOURCE_ATTRIBUTE_TESTED) != 0);
}

// The memory the boot-service phase starts with: the tested system-memory
// resource descriptors as free memory, the memory allocation HOBs and the
// HOB list itself (the hand-off HOB's memory up to its free bottom) as
// allocated.
std::vector<fw::DxeMemoryRange> BootServiceMemory (const runner::HandOffList &List)
{
  std::vector<fw::DxeMemoryRange>  Ranges;
  for (const runner::HandOffRange &R : List.Resources) {
    if (IsTestedMemory (R)) {
      Ranges.push_back ({ R.Base, R.Length, EfiConventionalMemory });
    }
  }
  for (const runner::HandOffRange &A : List.Allocations) {
    if (A.Kind == EfiConventionalMemory) {
      continue;
    }
    Ranges.push_back ({ A.Base, A.Length, (EFI_MEMORY_TYPE)A.Kind });
  }
  if ((List.FreeMemoryBottom > List.MemoryBottom) && (List.FreeMemoryBottom <= List.MemoryTop)) {
    Ranges.push_back ({ List.MemoryBottom, List.FreeMemoryBottom - List.MemoryBottom, EfiBootServicesData });
  }
  return Ranges;
}

// Reads the hand-off file and shows what the boot-service phase starts
// from.  False (with the message printed) when it cannot start from it.
// *Resume is set for an S2 or S3 resume, after which a board does not run
// the boot-service phase at all.
bool StartFromHandOff (const std::string &Path, bool ShowHobs, bool *Resume)
{
  runner::HandOffList  List;
  std::string          Error;
  if (!runner::ReadHandOffFile (Path, &List, &Error)) {
    std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
    return false;
  }
  if (!List.PermanentMemory) {
    std::fprintf (stderr, "FirmwareRunner: %s: the HOB list describes no permanent memory; the boot-service phase "
                          "does not start\n", Path.c_str ());
    return false;
  }
  std::printf ("==== Boot-service phase: from %s (%u HOBs, boot mode 0x%02X) ====\n", Path.c_str (), List.HobCount,
               List.BootMode);
  *Resume = (List.BootMode == BOOT_ON_S2_RESUME) || (List.BootMode == BOOT_ON_S3_RESUME);
  if (*Resume) {
    std::printf ("Boot mode 0x%02X (%s) is not a normal boot: on a board the resume returns to the operating system "
                 "and the boot-service phase does not run; nothing is run\n", List.BootMode,
                 runner::BootModeName (List.BootMode).c_str ());
    return true;
  }
  if (!runner::IsNormalBoot (List.BootMode)) {
    std::printf ("Boot mode 0x%02X (%s) is not a normal boot; the run goes on as asked\n", List.BootMode,
                 runner::BootModeName (List.BootMode).c_str ());
  }
  std::printf ("Memory map from the HOBs:\n");
  for (const runner::HandOffRange &R : List.Resources) {
    bool  Untested = (R.Kind == EFI_RESOURCE_SYSTEM_MEMORY) && !IsTestedMemory (R);
    std::printf ("  0x%016" PRIX64 "-0x%016" PRIX64 "  %s%s\n", R.Base, R.Base + R.Length - 1,
                 runner::ResourceTypeName (R.Kind).c_str (), Untested ? ", untested (not used)" : "");
  }
  uint64_t  Allocated = 0;
  for (const runner::HandOffRange &A : List.Allocations) {
    // Ranges may overlap: the sum stops at the top rather than wrap.
    Allocated = (A.Length > UINT64_MAX - Allocated) ? UINT64_MAX : Allocated + A.Length;
  }
  std::printf ("  %zu memory allocations (%" PRIu64 " KB) made before memory was handed over\n",
               List.Allocations.size (), Allocated / 1024);
  std::printf ("  permanent memory 0x%" PRIX64 "-0x%" PRIX64 "\n", List.MemoryBottom, List.MemoryTop - 1);
  //
  // The boot-service phase allocates from this memory and from nothing else.
  //
  fw::Dxe ().SetSystemMemory (BootServiceMemory (List));
  fw::Dxe ().Reset ();
  std::printf ("  %" PRIu64 " MB of free system memory for the boot-service phase, %" PRIu64
               " MB of it at its own addresses\n", fw::Dxe ().SystemMemoryBytes () >> 20,
               fw::Dxe ().BoardMemoryBytes () >> 20);
  if (ShowHobs) {
    std::printf ("HOB list:\n%s", runner::DescribeHobList (List).c_str ());
  }
  std::fflush (stdout);
  return true;
}


// The variable file of --save-variables DIR: "" when DIR serves, else why not.
std::string CheckVariableFolder (const std::string &Dir)
{
  std::string  Why = runner::CheckOutputFolder (Dir, false);
  std::string  File = Dir + "/" + kVariableFile;
  struct stat  Info;
  if (Why.empty () && (stat (File.c_str (), &Info) == 0)) {
    Why = runner::CheckInputFile (File);
    if (Why.empty ()) {
      Why = runner::CheckOutputFile (File);
    }
  }
  return Why;
}

// Makes the folder of --save-variables; false with the message printed.
bool MakeVariableFolder (const std::string &Dir)
{
  if ((mkdir (Dir.c_str (), 0700) != 0) && (errno != EEXIST)) {
    std::fprintf (stderr, "FirmwareRunner: cannot create %s: %s\n", Dir.c_str (), std::strerror (errno));
    return false;
  }
  return true;
}

}  // namespace

int main (int Argc, char **Argv)
{
  bool                      Trace = false;
  std::string               VariableDir;
  std::vector<std::string>  Images;
  runner::RecoveryRunOptions  Run;
  bool                      ScenarioGiven = false;
  bool                      ShowHobs = false;
  std::string               HandOff, BootMode;
  std::vector<std::string>  PeiArguments;
  std::vector<std::string>  Given;

  auto  Usage2 = [] (const std::string &Message) {
    std::fprintf (stderr, "FirmwareRunner: %s\n", Message.c_str ());
    return 2;
  };
  runner::HandleEndingSignals ("FirmwareRunner");
  bool  ChipGiven = false, SeedGiven = false;

  for (int Index = 1; Index < Argc; Index++) {
    std::string  Arg = Argv[Index];
    if ((Arg == "--help") || (Arg == "-h")) {
      Usage (stdout);
      return 0;
    } else if (Arg == "--trace") {
      Trace = true;
    } else if (Arg == "--hobs") {
      ShowHobs = true;
    } else if ((Arg == "-v") || (Arg == "--verbose")) {
      Run.Verbose++;
    } else if ((Arg == "--handoff") || (Arg == "--boot") || (Arg == "--machine") || (Arg == "--memory") ||
               (Arg == "--spd") || (Arg == "--port80") || (Arg == "--fault") || (Arg == "--save-variables") ||
               (Arg == "--pcap") || (Arg == "--chip") || (Arg == "--fixtures") || (Arg == "--save") || (Arg == "--seed")) {
      if (Index + 1 >= Argc) {
        return Usage2 (Arg + ((Arg == "--save-variables") ? " needs a directory" : " needs a value"));
      }
      std::string  Value = Argv[++Index];
      if (Value.empty ()) {
        return Usage2 (Arg + " needs a value, not an empty one");
      }
      // One of each (--spd: one a slot): a second would silently win.
      std::string  Key = (Arg == "--spd") ? Arg + " " + Value.substr (0, 1) : Arg;
      if (std::find (Given.begin (), Given.end (), Key) != Given.end ()) {
        return Usage2 (Key + " is given twice");
      }
      Given.push_back (Key);
      if (Arg == "--handoff") {
        HandOff = Value;
      } else if ((Arg == "--boot") || (Arg == "--machine") || (Arg == "--memory") || (Arg == "--spd") ||
                 (Arg == "--port80") || (Arg == "--fault")) {
        if (Arg == "--boot") {
          BootMode = Value;
        }
        PeiArguments.push_back (Arg);
        PeiArguments.push_back (Value);
      } else if (Arg == "--save-variables") {
        VariableDir = Value;
      } else if (Arg == "--pcap") {
        Run.PcapPath = Value;
      } else if (Arg == "--chip") {
        if ((Value != "atheros") && (Value != "intel")) {
          return Usage2 ("--chip is atheros or intel, not " + Value);
        }
        Run.Chip  = Value;
        ChipGiven = true;
      } else if (Arg == "--fixtures") {
        Run.Fixtures = Value;
      } else if (Arg == "--save") {
        // "DIR/" is DIR: the folder is made beside its parent's other names.
        while ((Value.size () > 1) && (Value.back () == '/')) {
          Value.pop_back ();
        }
        Run.SaveDir = Value;
      } else {
        // Decimal digits only: no sign, no space, nothing a 64-bit seed
        // does not hold.
        bool      Digits = Value.find_first_not_of ("0123456789") == std::string::npos;
        uint64_t  Seed   = 0;
        for (char C : Value) {
          unsigned  Digit = (unsigned)(C - '0');
          Digits = Digits && (Seed <= (UINT64_MAX - Digit) / 10);
          Seed   = Digits ? Seed * 10 + Digit : 0;
        }
        if (!Digits) {
          return Usage2 ("--seed is a whole number from 0 to 18446744073709551615, not \"" + Value + "\"");
        }
        Run.Seed  = Seed;
        SeedGiven = true;
      }
    } else if (IsScenario (Arg)) {
      if (ScenarioGiven) {
        return Usage2 ("one scenario at a time (" + Run.Scenario + " and " + Arg + ")");
      }
      Run.Scenario  = Arg;
      ScenarioGiven = true;
    } else if ((Arg[0] != '-') && (Arg.find ('/') == std::string::npos) && (Arg.find (".so") == std::string::npos)) {
      return Usage2 ("unknown scenario " + Arg + " (--help lists them)");
    } else if ((Arg.size () > 1) && (Arg[0] == '-')) {
      std::fprintf (stderr, "FirmwareRunner: unknown option %s\n\n", Arg.c_str ());
      Usage (stderr);
      return 2;
    } else {
      Images.push_back (Arg);
    }
  }
  if (!Images.empty () && (ScenarioGiven || !Run.Fixtures.empty () || !Run.SaveDir.empty ())) {
    return Usage2 ("a scenario, --fixtures and --save go with the recovery run, not with images");
  }
  //
  // What an option would not change is refused, naming both sides.
  //
  if (!Images.empty ()) {
    for (const char *Option : { "--boot", "--handoff", "--hobs", "--pcap", "--seed", "--chip" }) {
      bool  Set = (std::find (Given.begin (), Given.end (), Option) != Given.end ()) ||
                  ((std::string (Option) == "--hobs") && ShowHobs);
      if (Set) {
        return Usage2 (std::string (Option) + " goes with the recovery run, not with module images (" + Images.front () + ")");
      }
    }
  }
  if (BootMode.empty () && !PeiArguments.empty ()) {
    return Usage2 ("--machine, --memory, --spd, --fault and --port80 go with --boot");
  }
  if (ShowHobs && HandOff.empty () && BootMode.empty ()) {
    return Usage2 ("--hobs shows the hand-off HOB list: it goes with --handoff or --boot");
  }
  if (Images.empty ()) {
    const std::string  &Scenario = Run.Scenario;
    bool                Wifi     = Scenario.rfind ("wifi-", 0) == 0;
    bool                OwnChip  = (Scenario == "wifi-atheros") || (Scenario == "wifi-intel");
    if (ChipGiven && !Wifi) {
      return Usage2 ("--chip " + Run.Chip + " goes with the Wi-Fi failure runs, not with the scenario " + Scenario);
    }
    if (ChipGiven && OwnChip && (Scenario != "wifi-" + Run.Chip)) {
      return Usage2 ("--chip " + Run.Chip + " and the scenario " + Scenario + " name different chips");
    }
    if (!Run.PcapPath.empty () && !Wifi) {
      return Usage2 ("--pcap records the Wi-Fi air: it goes with a wifi- scenario, not with " + Scenario);
    }
    if (SeedGiven && !Run.Fixtures.empty ()) {
      return Usage2 ("--seed seeds the generated image: it does not go with --fixtures, which serves your own");
    }
  }

  //
  // Every path before anything runs: what the run reads must be there, what
  // it writes must have a place.
  //
  std::vector<std::pair<std::string, std::string>>  Paths;
  if (!HandOff.empty ()) {
    Paths.push_back ({ "--handoff", BootMode.empty () ? runner::CheckInputFile (HandOff) : runner::CheckOutputFile (HandOff) });
  }
  if (!VariableDir.empty ()) {
    Paths.push_back ({ "--save-variables", CheckVariableFolder (VariableDir) });
  }
  if (!Run.PcapPath.empty ()) {
    Paths.push_back ({ "--pcap", runner::CheckOutputFile (Run.PcapPath) });
  }
  if (!Run.Fixtures.empty ()) {
    //
    // The fixture folder's parts that are there must be of their kind: a
    // FIFO or a folder as the reply would hang or mislead the run.
    //
    std::string  Why = runner::CheckInputFolder (Run.Fixtures);
    struct stat  Info;
    for (const char *Part : { "reply.json", "reply.key", "url.key" }) {
      std::string  File = Run.Fixtures + "/" + Part;
      if (Why.empty () && (lstat (File.c_str (), &Info) == 0)) {
        Why = runner::CheckInputFile (File);
      }
    }
    std::string  Files = Run.Fixtures + "/files";
    if (Why.empty () && (lstat (Files.c_str (), &Info) == 0)) {
      Why = runner::CheckInputFolder (Files);
    }
    Paths.push_back ({ "--fixtures", Why });
  }
  //
  // Module images: regular files the host can load, x86-64 ELF shared
  // objects (an i686 module, a folder or a device is refused before the
  // dispatch, not reported as a load error).
  //
  for (const std::string &Image : Images) {
    std::string  Why = runner::CheckInputFile (Image);
    if (!Why.empty ()) {
      return Usage2 (Why);
    }
  }
  for (const std::string &Image : Images) {
    std::string  Why = ImageKind (Image);
    if (!Why.empty ()) {
      std::fprintf (stderr, "FirmwareRunner: %s\n", Why.c_str ());
      return 3;
    }
  }
  if (!Run.SaveDir.empty ()) {
    std::string  Why = runner::CheckOutputFolder (Run.SaveDir, true);
    struct stat  Info;
    if (Why.empty () && (stat (Run.SaveDir.c_str (), &Info) == 0) && !runner::IsEmptyFolder (Run.SaveDir)) {
      Why = Run.SaveDir + " is not empty (the run writes into a new or empty folder)";
    }
    Paths.push_back ({ "--save", Why });
  }
  for (const auto &[Option, Why] : Paths) {
    if (!Why.empty ()) {
      return Usage2 (Option + ": " + Why);
    }
  }

  //
  // Every temporary file of the run (the service's folders and keys, the
  // scenario's files, the hand-off of --boot) goes into the run's own
  // folder, which goes on every way out.
  //
  std::string  Error;
  if (!runner::MakeRunFolder ("fw-run-", &Error)) {
    std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
    return 3;
  }

  if (Images.empty ()) {
    //
    // The main job: a whole network recovery with the build's two
    // recovery modules and its test boot loader.
    //
    for (const std::string &Path : DefaultImages ()) {
      std::string  Name = Path.substr (Path.find_last_of ('/') + 1);
      if (Name == "NetworkConnectDxe.so") {
        Run.NetworkConnectImage = Path;
      } else if (Name == "OsRecoveryDxe.so") {
        Run.OsRecoveryImage = Path;
      } else if (Name == "AthWifiDxe.so") {
        Run.AthWifiImage = Path;
      } else if (Name == "IntelWifiFirmwareDxe.so") {
        Run.IntelTransportImage = Path;
      } else if (Name == "IntelWifiDxe.so") {
        Run.IntelWifiImage = Path;
      }
    }
    if (Run.NetworkConnectImage.empty () || Run.OsRecoveryImage.empty ()) {
      std::fprintf (stderr, "FirmwareRunner: NetworkConnectDxe.so and OsRecoveryDxe.so are not listed in %s/FirmwareRunner.modules\n",
                    ProgramDirectory ().c_str ());
      return 3;
    }
#if defined (FW_RUNNER_BOOT_LOADER)
    Run.BootLoaderImage = FW_RUNNER_BOOT_LOADER;
#endif
    if (Run.BootLoaderImage.empty () && Run.Fixtures.empty ()) {
      std::fprintf (stderr, "FirmwareRunner: the build has no test boot loader (clang and lld-link missing); use --fixtures\n");
      return 3;
    }
    Run.Trace = Trace;
    if (!VariableDir.empty ()) {
      if (!MakeVariableFolder (VariableDir)) {
        return 3;
      }
      Run.VariableFile = VariableDir + "/" + kVariableFile;
    }
    if (!BootMode.empty ()) {
      //
      // Both phases: the pre-EFI phase writes the hand-off file this phase
      // starts from.
      //
      std::string  Pei = PeiRunnerPath ();
      std::string  Why = PeiRunnerProblem (Pei);
      if (!Why.empty ()) {
        std::fprintf (stderr, "FirmwareRunner: %s\n", Why.c_str ());
        return 3;
      }
      if (HandOff.empty ()) {
        HandOff = runner::RunFolder () + "/handoff.bin";
      }
      std::vector<std::string>  Command = { Pei };
      Command.insert (Command.end (), PeiArguments.begin (), PeiArguments.end ());
      if (!VariableDir.empty ()) {
        Command.insert (Command.end (), { "--save-variables", VariableDir });
      }
      Command.insert (Command.end (), { "--handoff", HandOff });
      if (Run.Verbose > 0) {
        Command.push_back ("-v");
      }
      int  Status = RunProgram (Command);
      if (Status == -1) {
        //
        // A host that does not run i686 programs itself: through qemu's
        // user-mode emulator.
        //
        Command.insert (Command.begin (), "qemu-i386");
        Status = RunProgram (Command);
      }
      if (Status != 0) {
        std::printf ("The pre-EFI phase ended with status %d: the boot-service phase does not start\n", Status);
        // Its failure, its usage error or its set-up, else (a crash) a set-up failure.
        return ((Status >= 1) && (Status <= 3)) ? Status : 3;
      }
    }
    bool  Resume = false;
    if (!HandOff.empty () && !StartFromHandOff (HandOff, ShowHobs, &Resume)) {
      return 3;
    }
    if (Resume) {
      return 0;
    }
    return runner::RunRecovery (Run);
  }

  fw::DxeEmulator  &Dxe = fw::Dxe ();
  bool             Debug = Trace || (Run.Verbose > 0);
  Dxe.SetConsoleEcho (stdout);
  if (Trace) {
    Dxe.SetTraceEcho (stdout);
  }
  if (Debug) {
    Dxe.SetDebugEcho (stdout);
  }
  Dxe.Reset ();

  std::string  VariableFile;
  if (!VariableDir.empty ()) {
    VariableFile = VariableDir + "/" + kVariableFile;
    if (!MakeVariableFolder (VariableDir)) {
      return 3;
    }
    struct stat  Info;
    if (stat (VariableFile.c_str (), &Info) == 0) {
      if (!Dxe.LoadVariables (VariableFile, &Error)) {
        std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
        return 3;
      }
      std::printf ("Variables read from %s\n", VariableFile.c_str ());
    }
  }

  std::printf ("Booting the emulated boot-service phase: %zu module image%s\n", Images.size (),
               Images.size () == 1 ? "" : "s");

#if defined (FW_RUNNER_MACHINE)
  //
  // The platform the modules run on: the default machine behind the
  // platform layer (port I/O, MMIO, PCI configuration, MSRs, timers).
  //
  std::unique_ptr<emu::Machine>  Machine = emu::BuildMachine ();
  Machine->EchoDebug   = Debug;
  Machine->EscapeHook  = [] (const char *Reason) { Escape (Reason); };
  emu::MachineInstallHostOps (*Machine);
#endif
  Dxe.SetResetHook ([] (const fw::DxeResetRecord &) { Escape ("ResetSystem"); });

  if (!DispatchAll (Dxe, Images)) {
    std::printf ("\nThe firmware left the boot-service phase (%s) while %s ran; dispatch stops\n",
                 gEscapeReason.c_str (), gDone.empty () ? "the runner" : gDone.back ().Name.c_str ());
  }
  const std::vector<Dispatched>  &Done = gDone;

  std::printf ("\nDispatched %zu image%s in %s of virtual time:\n", Done.size (), Done.size () == 1 ? "" : "s",
               Seconds (Dxe.NowNs ()).c_str ());
  size_t  Started = 0;
  for (const Dispatched &D : Done) {
    std::printf ("  %-28s %-8s %s\n", D.Name.c_str (), D.Handle != nullptr ? Dxe.HandleName (D.Handle).c_str () : "-",
                 fw::StatusName (D.Status).c_str ());
    Started += (D.Status == EFI_SUCCESS) ? 1 : 0;
  }
  std::printf ("\nHandle database:\n");
  for (EFI_HANDLE Handle : Dxe.Handles ()) {
    std::string  Line;
    for (const EFI_GUID &Guid : Dxe.ProtocolsOn (Handle)) {
      Line += " " + Dxe.GuidName (Guid);
    }
    std::string  Image = Dxe.ImageName (Handle);
    std::printf ("  %-5s%s%s\n", Dxe.HandleName (Handle).c_str (), Line.c_str (),
                 Image.empty () ? "" : ("  (image " + Image + ")").c_str ());
  }
  for (const fw::DxeResetRecord &Reset : Dxe.Resets ()) {
    std::printf ("\nResetSystem: type %d, status %s, at %s\n", (int)Reset.Type, fw::StatusName (Reset.Status).c_str (),
                 Seconds (Reset.TimeNs).c_str ());
  }
  if (!Trace) {
    std::printf ("\n%zu trace entries (run with --trace to see them)\n", Dxe.Trace ().size ());
  }
  if (Run.Verbose > 0) {
#if defined (FW_RUNNER_MACHINE)
    std::printf ("%s\n", runner::DebugOutputLine (Machine->DebugOutput () + Dxe.DebugText ()).c_str ());
#else
    std::printf ("%s\n", runner::DebugOutputLine (Dxe.DebugText ()).c_str ());
#endif
  }

  int  Exit = 0;
  if (Started == 0) {
    std::printf ("\nNo image was loaded and started: the dispatch failed\n");
    Exit = 1;
  }
  if (!VariableFile.empty ()) {
    if (Dxe.SaveVariables (VariableFile, &Error)) {
      std::printf ("Variables saved to %s\n", VariableFile.c_str ());
    } else {
      std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
      Exit = 1;
    }
  }
  std::fflush (stdout);
  // The emulator's own clean-up is no part of the run's trace.
  Dxe.SetTraceEcho (nullptr);
  Dxe.SetDebugEcho (nullptr);
  Dxe.SetConsoleEcho (nullptr);
  Dxe.Reset ();
#if defined (FW_RUNNER_MACHINE)
  emu::MachineUninstallHostOps ();
#endif
  return Exit;
}
