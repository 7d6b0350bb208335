/** @file
  The runner program as a user sees it: options and the paths they name,
  the hand-off it starts from, the dispatch report, the variable file, the
  debug output and trace, and the temporary folder it leaves behind (none,
  also when a signal ends it).
**/
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct RunResult {
  int          Exit = -1;     // exit status, or -1 when a signal ended it
  int          Signal = 0;    // the signal that ended it
  std::string  Output;        // standard output and error together
  std::string  TempAtStop;    // what TMPDIR held when the signal was sent
};

std::string Listing (const std::string &Folder);

//
// Runs the runner without a shell.  Temp, when given, is its TMPDIR.  With
// StopAt, the runner's output pipe is one page and Stop is sent to it once
// the output holds StopAt: far more output follows, so the runner cannot
// have ended.
//
RunResult RunArgs (const std::vector<std::string> &Arguments, const std::string &Temp = "", const std::string &StopAt = "",
               int Stop = SIGTERM)
{
  RunResult  Result;
  int        Pipe[2];
  if (pipe (Pipe) != 0) {
    return Result;
  }
  if (!StopAt.empty ()) {
    fcntl (Pipe[1], F_SETPIPE_SZ, 4096);
  }
  std::vector<std::string>  Env;
  for (char **E = environ; *E != nullptr; E++) {
    if (Temp.empty () || (std::strncmp (*E, "TMPDIR=", 7) != 0)) {
      Env.push_back (*E);
    }
  }
  if (!Temp.empty ()) {
    Env.push_back ("TMPDIR=" + Temp);
  }
  std::vector<char *>  Envp, Argv = { const_cast<char *> (FW_RUNNER_PATH) };
  for (auto &E : Env) {
    Envp.push_back (E.data ());
  }
  Envp.push_back (nullptr);
  std::vector<std::string>  Args = Arguments;
  for (auto &A : Args) {
    Argv.push_back (A.data ());
  }
  Argv.push_back (nullptr);
  posix_spawn_file_actions_t  Actions;
  posix_spawn_file_actions_init (&Actions);
  posix_spawn_file_actions_adddup2 (&Actions, Pipe[1], 1);
  posix_spawn_file_actions_adddup2 (&Actions, Pipe[1], 2);
  posix_spawn_file_actions_addclose (&Actions, Pipe[0]);
  pid_t  Child = -1;
  int    Error = posix_spawn (&Child, FW_RUNNER_PATH, &Actions, nullptr, Argv.data (), Envp.data ());
  posix_spawn_file_actions_destroy (&Actions);
  close (Pipe[1]);
  if (Error != 0) {
    close (Pipe[0]);
    return Result;
  }
  char     Buffer[4096];
  ssize_t  Got;
  bool     Stopped = StopAt.empty ();
  while ((Got = read (Pipe[0], Buffer, sizeof (Buffer))) > 0) {
    Result.Output.append (Buffer, (size_t)Got);
    if (!Stopped && (Result.Output.find (StopAt) != std::string::npos)) {
      Result.TempAtStop = Listing (Temp);
      kill (Child, Stop);
      Stopped = true;
    }
  }
  close (Pipe[0]);
  int  Status = 0;
  waitpid (Child, &Status, 0);
  Result.Exit   = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  Result.Signal = WIFSIGNALED (Status) ? WTERMSIG (Status) : 0;
  return Result;
}

RunResult Runner (const std::string &Arguments)
{
  std::vector<std::string>  List;
  for (size_t At = 0; At < Arguments.size ();) {
    size_t  Space = Arguments.find (' ', At);
    if (Space == std::string::npos) {
      Space = Arguments.size ();
    }
    if (Space > At) {
      List.push_back (Arguments.substr (At, Space - At));
    }
    At = Space + 1;
  }
  return RunArgs (List);
}

std::string Module (const char *Name)
{
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

// What a folder holds, one name a line ("" when empty).
std::string Listing (const std::string &Folder)
{
  std::string  Names;
  for (auto &Entry : std::filesystem::recursive_directory_iterator (Folder)) {
    Names += Entry.path ().string () + "\n";
  }
  return Names;
}

// The test program's own folder under TMPDIR, made on first use and removed
// when the program ends: nothing of a run outlives it, and two clones on
// one machine never share a file.
std::string Scratch ()
{
  static std::string  Folder = [] {
    std::string        Pattern = ::testing::TempDir () + "runner-test-XXXXXX";
    std::vector<char>  Name (Pattern.begin (), Pattern.end ());
    Name.push_back ('\0');
    if (mkdtemp (Name.data ()) == nullptr) {
      std::perror ("mkdtemp");
      std::abort ();
    }
    return std::string (Name.data ());
  } ();
  return Folder;
}

class ScratchRemoval : public ::testing::Environment {
public:
  void TearDown () override
  {
    std::error_code  Ignored;
    std::filesystem::remove_all (Scratch (), Ignored);
  }
};
const auto  *gScratchRemoval = ::testing::AddGlobalTestEnvironment (new ScratchRemoval);

// A fresh folder of the test's own.
std::string FreshFolder (const std::string &Name)
{
  std::string  Path = Scratch () + "/" + Name;
  std::filesystem::remove_all (Path);
  std::filesystem::create_directories (Path);
  return Path;
}

//
// The hand-off file as the pre-EFI runner writes it: the hand-off HOB
// (memory 0x10000000-0x20000000, the boot mode given), the resource
// descriptors given, and the end HOB.
//
struct Resource {
  uint32_t  Type;
  uint32_t  Attributes;
  uint64_t  Base;
  uint64_t  Length;
};

constexpr uint32_t  kSystemMemory = 0;
constexpr uint32_t  kMmio         = 1;
constexpr uint32_t  kTested       = 0x3C07;   // present, initialised, tested
constexpr uint32_t  kUntested     = 0x3C03;   // present, initialised

std::string HandOffFile (const std::string &Name, const std::vector<Resource> &Resources, bool Truncate = false,
                         uint32_t BootMode = 0, const std::string &Extra = "")
{
  std::string  Hobs;
  auto  Put = [&] (uint64_t Value, int Bytes) {
    for (int i = 0; i < Bytes; i++) {
      Hobs.push_back ((char)(Value >> (8 * i)));
    }
  };
  // Hand-off HOB (56 bytes): version, boot mode, memory top and bottom,
  // free top and bottom, end of list.
  Put (0x0001, 2); Put (56, 2); Put (0, 4);
  Put (9, 4); Put (BootMode, 4);
  Put (0x20000000, 8); Put (0x10000000, 8); Put (0x20000000, 8); Put (0x10001000, 8); Put (0x10000800, 8);
  for (const Resource &R : Resources) {
    // Resource descriptor (48 bytes).
    Put (0x0003, 2); Put (48, 2); Put (0, 4);
    for (int i = 0; i < 16; i++) Hobs.push_back (0);
    Put (R.Type, 4); Put (R.Attributes, 4); Put (R.Base, 8); Put (R.Length, 8);
  }
  Hobs += Extra;
  Put (0xFFFF, 2); Put (8, 2); Put (0, 4);
  if (Truncate) {
    Hobs.resize (Hobs.size () - 8);
  }
  std::string  File = "FWHOBS01";
  uint32_t     Version = 1, Length = (uint32_t)Hobs.size ();
  File.append ((const char *)&Version, 4);
  File.append ((const char *)&Length, 4);
  File += Hobs;
  std::string    Path = Scratch () + "/" + Name;
  std::ofstream  (Path, std::ios::binary) << File;
  return Path;
}

// Raw HOBs for HandOffFile's Extra: a header of the given type and length,
// the rest of the given bytes (zeros to the length).
std::string Hob (uint16_t Type, uint16_t Length, const std::string &Body = "")
{
  std::string  Out;
  Out.push_back ((char)Type); Out.push_back ((char)(Type >> 8));
  Out.push_back ((char)Length); Out.push_back ((char)(Length >> 8));
  Out.append (4, '\0');
  Out += Body;
  Out.resize (Length, '\0');
  return Out;
}

std::string U64 (uint64_t Value)
{
  std::string  Out;
  for (int i = 0; i < 8; i++) {
    Out.push_back ((char)(Value >> (8 * i)));
  }
  return Out;
}

// A memory allocation HOB (48 bytes): the 16-byte name, base, length, type.
std::string Allocation (uint64_t Base, uint64_t Length, uint8_t MemoryType = 4)
{
  return Hob (0x0002, 48, std::string (16, '\0') + U64 (Base) + U64 (Length) + std::string (1, (char)MemoryType) +
                          std::string (3, '\0'));
}

// The CPU HOB (16 bytes): address bits, I/O bits.
std::string Cpu (uint8_t AddressBits)
{
  return Hob (0x0006, 16, std::string (1, (char)AddressBits) + "\x10");
}

// 1 GB of tested system memory from 0, unless the test says otherwise.
std::vector<Resource> Memory (uint64_t Length = 0x40000000)
{
  return { { kSystemMemory, kTested, 0, Length } };
}

TEST (FirmwareRunnerTest, TheBootServicePhaseStartsOnlyFromPermanentMemory)
{
  RunResult  NoMemory = Runner ("--handoff " + HandOffFile ("no-memory.hobs", {}) + " no-dhcp");
  EXPECT_EQ (NoMemory.Exit, 3);
  EXPECT_NE (NoMemory.Output.find ("describes no permanent memory"), std::string::npos) << NoMemory.Output;
  RunResult  Cut = Runner ("--handoff " + HandOffFile ("cut.hobs", Memory (), true) + " no-dhcp");
  EXPECT_EQ (Cut.Exit, 3);
  EXPECT_NE (Cut.Output.find ("no end-of-list HOB"), std::string::npos) << Cut.Output;
  // A file far larger than a HOB list can be (sparse: 64 GiB of nothing)
  // is refused unread.
  std::string  Huge = HandOffFile ("huge.hobs", Memory ());
  ASSERT_EQ (truncate (Huge.c_str (), 1ll << 36), 0);
  RunResult  Big = Runner ("--handoff " + Huge + " no-dhcp");
  EXPECT_EQ (Big.Exit, 3) << Big.Output;
  EXPECT_NE (Big.Output.find (Huge + ": the HOB list's length does not match the file"), std::string::npos) << Big.Output;
  std::remove (Huge.c_str ());
  // Another format's tag is no hand-off file.
  std::string  Other = HandOffFile ("other-tag.hobs", Memory ());
  {
    std::fstream  File (Other, std::ios::in | std::ios::out | std::ios::binary);
    File.seekp (6);
    File.write ("02", 2);
  }
  RunResult  Tag = Runner ("--handoff " + Other + " no-dhcp");
  EXPECT_EQ (Tag.Exit, 3) << Tag.Output;
  EXPECT_NE (Tag.Output.find (Other + ": not a hand-off file"), std::string::npos) << Tag.Output;
  // Permanent memory that ends where its system memory ends is permanent
  // memory.
  RunResult  Top = Runner ("--handoff " + HandOffFile ("top.hobs", Memory (0x20000000)) + " --hobs no-dhcp");
  EXPECT_NE (Top.Output.find ("permanent memory 0x10000000-0x1FFFFFFF"), std::string::npos) << Top.Output;
  // --hobs shows each range from its first to its last byte.
  EXPECT_NE (Top.Output.find ("  1  resource            48 bytes  0x0-0x1FFFFFFF system memory, attributes 0x3C07\n"),
             std::string::npos) << Top.Output;
  // With memory the phase starts (and the scenario's failure follows).
  RunResult  Good = Runner ("--handoff " + HandOffFile ("good.hobs", Memory ()) + " no-dhcp");
  EXPECT_NE (Good.Output.find ("permanent memory 0x10000000-0x1FFFFFFF"), std::string::npos) << Good.Output;
  EXPECT_NE (Good.Output.find ("0x0000000000000000-0x000000003FFFFFFF  system memory\n"), std::string::npos);
  EXPECT_EQ (Good.Output.find ("not a normal boot"), std::string::npos);
  EXPECT_EQ (Good.Exit, 1);
}

TEST (FirmwareRunnerTest, SystemMemoryThatOverlapsAnotherRangeIsRefused)
{
  const struct {
    const char             *Name;
    std::vector<Resource>  Resources;
    const char             *Says;
  } Cases[] = {
    // A length that reaches over the MMIO and the reserved range into the
    // memory above 4 GiB: not 1 TiB of free memory.
    { "over-mmio", { { kSystemMemory, kTested, 0, 1ull << 40 }, { kMmio, 0x403, 0xFE000000, 0x1000000 } },
      "the system memory 0x0-0xFFFFFFFFFF overlaps the memory-mapped I/O 0xFE000000-0xFEFFFFFF" },
    { "over-memory", { { kSystemMemory, kTested, 0, 0x40000000 }, { kSystemMemory, kUntested, 0x30000000, 0x20000000 } },
      "overlaps the system memory 0x30000000-0x4FFFFFFF" },
    { "past-the-top", { { kSystemMemory, kTested, 0, 0x40000000 }, { kSystemMemory, kTested, 0xFFFFFFFFFFFFF000ull, 0x2000 } },
      "the system memory at 0xFFFFFFFFFFFFF000 runs past the top of the address space" },
  };
  for (const auto &Case : Cases) {
    RunResult  R = Runner ("--handoff " + HandOffFile (std::string (Case.Name) + ".hobs", Case.Resources) + " no-dhcp");
    EXPECT_EQ (R.Exit, 3) << Case.Name;
    EXPECT_NE (R.Output.find (Case.Says), std::string::npos) << Case.Name << "\n" << R.Output;
    EXPECT_EQ (R.Output.find ("Scenario:"), std::string::npos) << Case.Name << ": the recovery must not start";
  }
}

TEST (FirmwareRunnerTest, AHandOffThatBreaksTheRulesOfItsHobsIsRefusedNamingTheHob)
{
  const struct {
    const char             *Name;
    std::vector<Resource>  Resources;
    std::string            Extra;
    const char             *Says;
  } Cases[] = {
    { "short-fv", Memory (), Hob (0x0005, 8), "HOB 2 (firmware volume) is 8 bytes, shorter than its 24-byte structure" },
    { "short-fv2", Memory (), Hob (0x0009, 24), "HOB 2 (firmware volume) is 24 bytes, shorter than its 56-byte structure" },
    { "short-allocation", Memory (), Hob (0x0002, 8), "HOB 2 (memory allocation) is 8 bytes, shorter than its 48-byte" },
    { "short-resource", Memory (), Hob (0x0003, 40), "HOB 2 (resource descriptor) is 40 bytes, shorter than its 48-byte" },
    { "short-cpu", Memory (), Hob (0x0006, 8), "HOB 2 (CPU) is 8 bytes, shorter than its 16-byte structure" },
    { "short-guid", Memory (), Hob (0x0004, 16), "HOB 2 (GUID) is 16 bytes, shorter than its 24-byte structure" },
    { "wrapping-allocation", Memory (), Allocation (0xFFFFFFFFFFFFF000ull, 0x2000),
      "HOB 2 (memory allocation): the allocation at 0xFFFFFFFFFFFFF000 runs past the top of the address space" },
    { "allocation-outside-memory", Memory (), Allocation (0x80000000, 0x1000),
      "HOB 2 (memory allocation): the allocation 0x80000000 +0x1000 lies in no range a resource descriptor describes" },
    { "allocation-over-the-end", Memory (), Allocation (0x3FFFF000, 0x2000), "HOB 2 (memory allocation): the allocation 0x3FFFF000 +0x2000 lies in no range" },
    { "allocation-type", Memory (), Allocation (0x10000000, 0x1000, 32),
      "HOB 2 (memory allocation) has memory type 32, not one of the 16 there are" },
    { "unaligned-allocation", Memory (), Allocation (0x10000800, 0x1000),
      "HOB 2 (memory allocation): the allocation 0x10000800 +0x1000 is not whole 4 KiB pages" },
    { "8-eib", { { kSystemMemory, kTested, 0, 1ull << 63 } }, "",
      "HOB 1 (resource descriptor): the system memory 0x0-0x7FFFFFFFFFFFFFFF lies beyond the processor's 52-bit address space" },
    { "beyond-the-cpu", { { kSystemMemory, kTested, 0, 0x40000000 }, { kSystemMemory, kUntested, 1ull << 39, 1ull << 30 } },
      Cpu (39), "HOB 2 (resource descriptor): the system memory 0x8000000000-0x803FFFFFFF lies beyond the processor's 39-bit" },
    { "cpu-width", Memory (), Cpu (200), "HOB 2 (CPU) gives 200 address bits (32 to 64 are possible)" },
    { "unaligned-memory", { { kSystemMemory, kTested, 0, 0x100001 } }, "",
      "HOB 1 (resource descriptor): the system memory 0x0 +0x100001 is not whole 4 KiB pages" },
    { "unaligned-base", { { kSystemMemory, kTested, 0, 0x40000000 }, { kMmio, 0x403, 0xFE000010, 0x1000 } }, "",
      "HOB 2 (resource descriptor): the memory-mapped I/O 0xFE000010 +0x1000 is not whole 4 KiB pages" },
  };
  for (const auto &Case : Cases) {
    std::string  File = HandOffFile (std::string (Case.Name) + ".hobs", Case.Resources, false, 0, Case.Extra);
    RunResult    R    = Runner ("--handoff " + File + " --hobs no-dhcp");
    EXPECT_EQ (R.Exit, 3) << Case.Name << "\n" << R.Output;
    EXPECT_NE (R.Output.find ("FirmwareRunner: " + File + ": " + Case.Says), std::string::npos) << Case.Name << "\n" << R.Output;
    EXPECT_EQ (R.Output.find ("Boot-service phase"), std::string::npos) << Case.Name << ": the phase must not start";
  }
  // The same HOBs within their rules are read and listed.
  std::string  Good = HandOffFile ("rules-kept.hobs", Memory (), false, 0,
                                   Cpu (39) + Allocation (0x10000000, 0x2000) + Hob (0x0005, 24) + Hob (0x0009, 56));
  RunResult    R    = Runner ("--handoff " + Good + " --hobs no-dhcp");
  EXPECT_NE (R.Output.find ("  1 memory allocations (8 KB) made before memory was handed over"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  2  CPU                 16 bytes  39 address bits, 16 I/O bits"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  4  firmware volume     24 bytes"), std::string::npos) << R.Output;
  EXPECT_EQ (R.Exit, 1) << R.Output;
}

TEST (FirmwareRunnerTest, ABootModeOtherThanANormalBootIsNamed)
{
  // After an S3 resume a board goes back to the operating system: the
  // boot-service phase is named and not run.
  RunResult  S3 = Runner ("--handoff " + HandOffFile ("s3.hobs", Memory (), false, 0x11) + " no-dhcp");
  EXPECT_NE (S3.Output.find ("Boot mode 0x11 (S3 resume) is not a normal boot: on a board the resume returns to the "
                             "operating system and the boot-service phase does not run; nothing is run"),
             std::string::npos) << S3.Output;
  EXPECT_EQ (S3.Output.find ("Emulated platform:"), std::string::npos) << S3.Output;
  EXPECT_EQ (S3.Exit, 0) << S3.Output;
  // A flash update runs the boot-service phase on a board too: named, run.
  RunResult  Update = Runner ("--handoff " + HandOffFile ("update.hobs", Memory (), false, 0x12) + " no-dhcp");
  EXPECT_NE (Update.Output.find ("Boot mode 0x12 (flash update) is not a normal boot; the run goes on as asked"),
             std::string::npos) << Update.Output;
  EXPECT_NE (Update.Output.find ("Emulated platform:"), std::string::npos) << Update.Output;
  // Every normal boot mode runs without a word, up to the manufacturing
  // settings' boot.
  for (uint32_t Mode : { 0x02u, 0x07u }) {
    RunResult  Normal = Runner ("--handoff " + HandOffFile ("normal.hobs", Memory (), false, Mode) + " no-dhcp");
    EXPECT_EQ (Normal.Output.find ("not a normal boot"), std::string::npos) << Mode << "\n" << Normal.Output;
    EXPECT_NE (Normal.Output.find ("Emulated platform:"), std::string::npos) << Mode;
  }
}

TEST (FirmwareRunnerTest, TheBootServicePhaseHasTheHandOffsMemoryAndNoMore)
{
  // 1.5 GB of system memory: the scratch disk (1024 MB) and the image RAM
  // disk (1024 MB) fit one after the other, the download disk (750 MB)
  // does not fit beside the image RAM disk.  The storage service's pages
  // cannot be had, and action 0 ends there as on the board.
  RunResult  Small = Runner ("--handoff " + HandOffFile ("small.hobs", Memory (0x60000000)) + " recovery");
  if (Small.Output.find ("unknown scenario") != std::string::npos) {
    GTEST_SKIP () << "this build has no recovery run";
  }
  // All of it at the board's own addresses: the host maps nothing there
  // (the runner keeps the board's addresses below 2 GiB from its start).
  EXPECT_NE (Small.Output.find ("1535 MB of free system memory for the boot-service phase, 1535 MB of it at its own addresses"),
             std::string::npos) << Small.Output;
  EXPECT_NE (Small.Output.find ("RECOVERY FAILED: action 0 (download and load) returned Unsupported: the RAM disks do not "
                                "fit the board's memory: asked "), std::string::npos) << Small.Output;
  EXPECT_NE (Small.Output.find ("ZELKRAMDISK 1024 MB, ZELKDLDDISK 750 MB (refused: Out of Resources), with "), std::string::npos)
    << Small.Output;
  EXPECT_NE (Small.Output.find (" MB of 1535 MB free (the largest free range "), std::string::npos) << Small.Output;
  EXPECT_NE (Small.Output.find (" MB) when the refused one was asked\n"), std::string::npos) << Small.Output;
  EXPECT_EQ (Small.Output.find ("GET /files/drivers-wlan.zip"), std::string::npos) << "nothing of the image was downloaded";
  EXPECT_EQ (Small.Output.find ("GET /files/baseos-x64.zip"), std::string::npos);
  // The image RAM disk lies in the hand-off's memory, at its own address.
  size_t  Disk = Small.Output.find ("  ZELKRAMDISK media ");
  ASSERT_NE (Disk, std::string::npos) << Small.Output;
  std::string  Line = Small.Output.substr (Disk, Small.Output.find ('\n', Disk) - Disk);
  unsigned long long  Base = 0;
  size_t  At = Line.find (" at 0x");
  ASSERT_NE (At, std::string::npos) << Line;
  Base = std::strtoull (Line.c_str () + At + 6, nullptr, 16);
  EXPECT_LE (Base + (1024ull << 20), 0x60000000ull) << Line;
  EXPECT_NE (Line.find ("the board's own address"), std::string::npos) << Line;
  EXPECT_EQ (Small.Exit, 1);
}

TEST (FirmwareRunnerTest, OnlyTestedMemoryIsFreeMemory)
{
  // The same 1.5 GB of tested memory beside memory that is not free for
  // the boot-service phase: the range above 4 GiB the pre-EFI phase leaves
  // untested, and a range below that failed its test.  The recovery fails
  // as with the 1.5 GB alone.
  const struct {
    const char             *Name;
    std::vector<Resource>  Resources;
  } Cases[] = {
    { "untested-above-4g", { { kSystemMemory, kTested, 0, 0x60000000 }, { kSystemMemory, kUntested, 1ull << 32, 1ull << 32 } } },
    { "failed-below-4g", { { kSystemMemory, kTested, 0, 0x40000000 }, { kSystemMemory, kUntested, 0x40000000, 0x40000000 },
                           { kSystemMemory, kTested, 0x80000000, 0x20000000 }, { kSystemMemory, kUntested, 1ull << 32, 1ull << 32 } } },
  };
  for (const auto &Case : Cases) {
    RunResult  R = Runner ("--handoff " + HandOffFile (std::string (Case.Name) + ".hobs", Case.Resources) + " recovery");
    if (R.Output.find ("unknown scenario") != std::string::npos) {
      GTEST_SKIP () << "this build has no recovery run";
    }
    EXPECT_NE (R.Output.find ("1535 MB of free system memory for the boot-service phase"), std::string::npos) << Case.Name
      << "\n" << R.Output;
    EXPECT_NE (R.Output.find ("system memory, untested (not used)\n"), std::string::npos) << Case.Name;
    EXPECT_NE (R.Output.find ("the RAM disks do not fit the board's memory"), std::string::npos) << Case.Name << "\n" << R.Output;
    EXPECT_EQ (R.Exit, 1) << Case.Name;
  }
}

TEST (FirmwareRunnerTest, BadArgumentsAndPathsAreRefusedBeforeTheRun)
{
  std::string  Work = FreshFolder ("paths");
  std::filesystem::create_directories (Work + "/dir");
  std::filesystem::create_directories (Work + "/full/old");
  std::filesystem::create_directories (Work + "/vars/NvVariables.bin");
  std::filesystem::create_directories (Work + "/damaged");
  std::filesystem::create_directories (Work + "/no-reply");
  std::filesystem::create_directories (Work + "/bad-key");
  std::ofstream (Work + "/file") << "a file";
  std::ofstream (Work + "/damaged/NvVariables.bin") << "garbage";
  std::ofstream (Work + "/bad-key/reply.json") << "{}";
  std::ofstream (Work + "/bad-key/reply.key") << "not a key";
  std::filesystem::create_directories (Work + "/ec-key");
  std::ofstream (Work + "/ec-key/reply.json") << "{}";
  {
    // A private key of another kind: an elliptic-curve one.
    EVP_PKEY  *Key  = EVP_EC_gen ("P-256");
    FILE      *File = std::fopen ((Work + "/ec-key/reply.key").c_str (), "w");
    ASSERT_TRUE ((Key != nullptr) && (File != nullptr));
    PEM_write_PrivateKey (File, Key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose (File);
    EVP_PKEY_free (Key);
  }

  const struct {
    std::vector<std::string>  Arguments;
    int                       Exit;
    std::string               Says;
  } Cases[] = {
    { { "--handoff", Work + "/dir" }, 2, "FirmwareRunner: --handoff: " + Work + "/dir is a folder, not a file" },
    { { "--handoff", Work + "/none.bin" }, 2, "--handoff: " + Work + "/none.bin does not exist" },
    { { "--save", Work + "/file" }, 2, "--save: " + Work + "/file is not a folder" },
    { { "--save", Work + "/full" }, 2, "--save: " + Work + "/full is not empty" },
    { { "--save", Work + "/file/out" }, 2, "--save: cannot write into " + Work + "/file/out: Not a directory" },
    { { "--save-variables", Work + "/vars" }, 2, "--save-variables: " + Work + "/vars/NvVariables.bin is a folder, not a file" },
    { { "--save-variables", Work + "/file" }, 2, "--save-variables: " + Work + "/file is not a folder" },
    { { "--save-variables", Work + "/damaged" }, 3, Work + "/damaged/NvVariables.bin: not a variable file" },
    { { "--pcap", Work + "/dir", "wifi-atheros" }, 2, "--pcap: " + Work + "/dir is a folder, not a file" },
    { { "--pcap", Work + "/none/air.pcap", "wifi-atheros" }, 2, "the folder " + Work + "/none does not exist" },
    { { "--fixtures", Work + "/file" }, 2, "--fixtures: " + Work + "/file is not a folder" },
    { { "--fixtures", Work + "/no-reply" }, 3, "reply.json is missing" },
    { { "--fixtures", Work + "/bad-key" }, 3, Work + "/bad-key/reply.key is not an RSA-2048 private key" },
    { { "--fixtures", Work + "/ec-key" }, 3, Work + "/ec-key/reply.key is not an RSA-2048 private key" },
    { { "--seed", "1", "--seed", "2" }, 2, "FirmwareRunner: --seed is given twice" },
    { { "--fault", "no-dimm" }, 2, "go with --boot" },
    { { "--chip", "other", "wifi-no-access-point" }, 2, "--chip is atheros or intel, not other" },
  };
  for (const auto &Case : Cases) {
    std::string  Temp = FreshFolder ("paths-temp");
    RunResult    R = RunArgs (Case.Arguments, Temp);
    std::string  Name = Case.Arguments[0] + " " + Case.Arguments[1];
    EXPECT_EQ (R.Exit, Case.Exit) << Name << "\n" << R.Output;
    EXPECT_NE (R.Output.find (Case.Says), std::string::npos) << Name << "\n" << R.Output;
    if (Case.Exit == 2) {
      EXPECT_EQ (R.Output.find ("Emulated platform"), std::string::npos) << Name << ": refused before the run";
    }
    EXPECT_EQ (Listing (Temp), "") << Name << " left files behind";
    std::filesystem::remove_all (Temp);
  }
  EXPECT_EQ (Listing (Work + "/full"), Work + "/full/old\n") << "--save leaves a folder's content alone";
  std::filesystem::remove_all (Work);
}

// Runs a shell script (sh -c) with the runner's path as $R; standard output
// and error together.
RunResult Shell (const std::string &Script)
{
  RunResult    Result;
  std::string  Command = "R='" FW_RUNNER_PATH "'; " + Script + " 2>&1";
  FILE         *Pipe = popen (Command.c_str (), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  char    Buffer[4096];
  size_t  Got;
  while ((Got = std::fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
    Result.Output.append (Buffer, Got);
  }
  int  Status = pclose (Pipe);
  Result.Exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

TEST (FirmwareRunnerTest, WhatCannotBeRightIsRefusedBeforeTheRunWithOneLine)
{
  std::string  Work  = FreshFolder ("refused");
  std::string  Image = Module ("DxeTestGlobalsA");
  std::filesystem::create_directories (Work + "/dir");
  std::filesystem::create_directories (Work + "/reply-folder/reply.json");
  std::filesystem::create_directories (Work + "/reply-fifo");
  std::filesystem::create_directories (Work + "/reply-empty");
  std::filesystem::create_directories (Work + "/files-file");
  std::filesystem::create_directories (Work + "/fixtures");
  std::ofstream (Work + "/reply-empty/reply.json");
  std::ofstream (Work + "/files-file/reply.json") << "{}";
  std::ofstream (Work + "/files-file/files") << "not a folder";
  std::ofstream (Work + "/fixtures/reply.json") << "{}";
  std::ofstream (Work + "/notelf.so") << "#!/bin/sh\n";
  std::ofstream (Work + "/target.pcap") << "kept";
  ASSERT_EQ (mkfifo ((Work + "/reply-fifo/reply.json").c_str (), 0600), 0);
  ASSERT_EQ (mkfifo ((Work + "/fifo.so").c_str (), 0600), 0);
  ASSERT_EQ (symlink ((Work + "/target.pcap").c_str (), (Work + "/link.pcap").c_str ()), 0);
  ASSERT_EQ (symlink ((Work + "/dir").c_str (), (Work + "/link-save").c_str ()), 0);
  {
    // An i686 module's ELF header.
    std::string  Head = std::string ("\x7F" "ELF\x01\x01\x01", 7) + std::string (9, '\0') + std::string ("\x03\0\x03\0", 4);
    std::ofstream (Work + "/i686.so", std::ios::binary) << Head << std::string (64, '\0');
  }
  {
    // A module image cut short after its first page.
    std::ifstream  In (Image, std::ios::binary);
    std::string    Head (4096, '\0');
    In.read (Head.data (), (std::streamsize)Head.size ());
    std::ofstream (Work + "/cut.so", std::ios::binary) << Head;
    // Cut inside its last loaded segment, without section headers: only
    // that segment runs past the end.
    In.clear ();
    In.seekg (0);
    std::string  Whole ((std::istreambuf_iterator<char> (In)), {});
    auto         Get = [&] (size_t At, unsigned Size) {
      uint64_t  Value = 0;
      for (unsigned Index = 0; Index < Size; Index++) {
        Value |= (uint64_t)(uint8_t)Whole[At + Index] << (8 * Index);
      }
      return Value;
    };
    uint64_t  CutAt = 0;
    for (uint64_t Index = 0; Index < Get (56, 2); Index++) {
      size_t  At = Get (32, 8) + Index * Get (54, 2);
      if ((Get (At, 4) == 1) && (Get (At + 32, 8) > 64)) {
        CutAt = std::max<uint64_t> (CutAt, Get (At + 8, 8) + 32);
      }
    }
    ASSERT_GT (CutAt, 64u);
    std::string  Segments = Whole.substr (0, CutAt);
    std::memset (&Segments[40], 0, 8);
    std::memset (&Segments[58], 0, 4);
    std::ofstream (Work + "/cut-segments.so", std::ios::binary) << Segments;
    // A 64-bit ELF shared object of another processor (AArch64).
    Whole[18] = (char)183;
    Whole[19] = 0;
    std::ofstream (Work + "/aarch64.so", std::ios::binary) << Whole;
  }
  const std::string  Seed = "--seed is a whole number from 0 to 18446744073709551615, not ";
  const struct {
    std::vector<std::string>  Arguments;
    int                       Exit;
    std::string               Says;
  } Cases[] = {
    // An empty value is no value.
    { { "--handoff", "" }, 2, "FirmwareRunner: --handoff needs a value, not an empty one" },
    { { "--save", "" }, 2, "FirmwareRunner: --save needs a value, not an empty one" },
    { { "--pcap", "", "wifi-atheros" }, 2, "FirmwareRunner: --pcap needs a value, not an empty one" },
    { { "--save-variables", "" }, 2, "FirmwareRunner: --save-variables needs a value, not an empty one" },
    // Numbers parse whole.
    { { "--seed", "-1" }, 2, Seed + "\"-1\"" },
    { { "--seed", "99999999999999999999999" }, 2, Seed + "\"99999999999999999999999\"" },
    { { "--seed", "18446744073709551616" }, 2, Seed + "\"18446744073709551616\"" },
    { { "--seed", " 5" }, 2, Seed + "\" 5\"" },
    { { "--seed", "0x10" }, 2, Seed + "\"0x10\"" },
    // Options that would change nothing, or contradict the scenario.
    { { "--chip", "intel", "wifi-atheros" }, 2, "--chip intel and the scenario wifi-atheros name different chips" },
    { { "--chip", "atheros", "wifi-intel" }, 2, "--chip atheros and the scenario wifi-intel name different chips" },
    { { "--chip", "intel", "no-dhcp" }, 2, "--chip intel goes with the Wi-Fi failure runs, not with the scenario no-dhcp" },
    { { "--chip", "intel" }, 2, "--chip intel goes with the Wi-Fi failure runs, not with the scenario recovery" },
    { { "--pcap", Work + "/air.pcap", "no-dhcp" }, 2, "--pcap records the Wi-Fi air: it goes with a wifi- scenario, not with no-dhcp" },
    { { "--hobs", "no-dhcp" }, 2, "--hobs shows the hand-off HOB list: it goes with --handoff or --boot" },
    { { "--seed", "5", "--fixtures", Work + "/fixtures" }, 2, "--seed seeds the generated image: it does not go with --fixtures" },
    { { "--boot", "cold", Image }, 2, "--boot goes with the recovery run, not with module images (" + Image + ")" },
    { { "--seed", "5", Image }, 2, "--seed goes with the recovery run, not with module images" },
    { { "--pcap", Work + "/air.pcap", Image }, 2, "--pcap goes with the recovery run, not with module images" },
    { { "--chip", "intel", Image }, 2, "--chip goes with the recovery run, not with module images" },
    { { "--hobs", Image }, 2, "--hobs goes with the recovery run, not with module images" },
    { { "--handoff", Work + "/dir", Image }, 2, "--handoff goes with the recovery run, not with module images" },
    // Module images are files of their kind.
    { { Work + "/none.so" }, 2, "FirmwareRunner: " + Work + "/none.so does not exist" },
    { { Work + "/dir" }, 2, "FirmwareRunner: " + Work + "/dir is a folder, not a file" },
    { { "/dev/zero" }, 2, "FirmwareRunner: /dev/zero is not a regular file" },
    { { Work + "/fifo.so" }, 2, "FirmwareRunner: " + Work + "/fifo.so is not a regular file" },
    { { Work + "/i686.so" }, 3, "FirmwareRunner: " + Work + "/i686.so is not an x86-64 module image (an i686 one)" },
    { { Work + "/notelf.so" }, 3, "FirmwareRunner: " + Work + "/notelf.so is not a module image (not an ELF shared object)" },
    { { Work + "/cut.so" }, 3, "FirmwareRunner: " + Work + "/cut.so is not a whole module image (its ELF headers name bytes past" },
    { { Work + "/cut-segments.so" }, 3, "FirmwareRunner: " + Work + "/cut-segments.so is not a whole module image" },
    { { Work + "/aarch64.so" }, 3, "FirmwareRunner: " + Work + "/aarch64.so is not an x86-64 module image (ELF machine 183)" },
    // The fixture folder's parts.
    { { "--fixtures", Work + "/reply-folder" }, 2, "--fixtures: " + Work + "/reply-folder/reply.json is a folder, not a file" },
    { { "--fixtures", Work + "/reply-fifo" }, 2, "--fixtures: " + Work + "/reply-fifo/reply.json is not a regular file" },
    { { "--fixtures", Work + "/files-file" }, 2, "--fixtures: " + Work + "/files-file/files is not a folder" },
    { { "--fixtures", Work + "/reply-empty" }, 3, Work + "/reply-empty/reply.json is empty" },
    // Outputs are regular files or new names: a link or a device is refused.
    { { "--pcap", Work + "/link.pcap", "wifi-atheros" }, 2, "--pcap: " + Work + "/link.pcap is a symbolic link" },
    { { "--pcap", "/dev/null", "wifi-atheros" }, 2, "--pcap: /dev/null is not a regular file (a device, a FIFO or a socket" },
    { { "--save", Work + "/link-save" }, 2, "--save: " + Work + "/link-save is a symbolic link" },
  };
  for (const auto &Case : Cases) {
    std::string  Temp = FreshFolder ("refused-temp");
    RunResult    R    = RunArgs (Case.Arguments, Temp);
    std::string  Name;
    for (const std::string &A : Case.Arguments) {
      Name += "[" + A + "] ";
    }
    EXPECT_EQ (R.Exit, Case.Exit) << Name << "\n" << R.Output;
    EXPECT_NE (R.Output.find (Case.Says), std::string::npos) << Name << "\n" << R.Output;
    if (Case.Exit == 2) {
      // One line, before anything ran.
      EXPECT_EQ (R.Output.find ('\n'), R.Output.size () - 1) << Name << "\n" << R.Output;
    }
    EXPECT_EQ (R.Output.find ("Sanitizer"), std::string::npos) << Name << "\n" << R.Output;
    EXPECT_EQ (Listing (Temp), "") << Name << " left files behind";
  }
  // Nothing was written through the link, nothing made at the outputs.
  std::ifstream  Kept (Work + "/target.pcap");
  EXPECT_EQ (std::string (std::istreambuf_iterator<char> (Kept), {}), "kept");
  EXPECT_FALSE (std::filesystem::exists (Work + "/air.pcap"));
  EXPECT_TRUE (std::filesystem::is_symlink (Work + "/link.pcap"));
  EXPECT_EQ (Listing (Work + "/dir"), "");
}

TEST (FirmwareRunnerTest, ThePreEfiRunnerAndTheTemporaryFolderAreCheckedBeforeUse)
{
  std::string  Work = FreshFolder ("pei-runner");
  std::ofstream (Work + "/not-executable") << "#!/bin/sh\n";
  std::filesystem::create_directories (Work + "/folder");
  const struct {
    std::string  Program;
    std::string  Says;
  } Cases[] = {
    { Work + "/not-executable", "the pre-EFI runner " + Work + "/not-executable (FW_PEI_RUNNER) is not an executable file" },
    { Work + "/folder", "the pre-EFI runner " + Work + "/folder (FW_PEI_RUNNER) is a folder, not a program" },
    { Work + "/missing", "the pre-EFI runner " + Work + "/missing (FW_PEI_RUNNER) is not there" },
  };
  for (const auto &Case : Cases) {
    RunResult  R = Shell ("FW_PEI_RUNNER='" + Case.Program + "' TMPDIR='" + Work + "' \"$R\" --boot cold");
    EXPECT_EQ (R.Exit, 3) << Case.Program << "\n" << R.Output;
    EXPECT_NE (R.Output.find ("FirmwareRunner: " + Case.Says), std::string::npos) << R.Output;
  }
  // A relative TMPDIR: the run's folder is made absolute, and the run's
  // archives and service work from it.
  std::filesystem::create_directories (Work + "/rel/tmp");
  RunResult  Relative = Shell ("cd '" + Work + "/rel' && TMPDIR=tmp \"$R\" no-dhcp");
  EXPECT_EQ (Relative.Exit, 1) << Relative.Output;
  EXPECT_NE (Relative.Output.find ("RECOVERY FAILED: Connect returned"), std::string::npos) << Relative.Output;
  EXPECT_EQ (Listing (Work + "/rel/tmp"), "");
  EXPECT_EQ (Listing (Work + "/folder"), "");
}

// The outputs on a file system that is full: a small tmpfs in a mount
// namespace of the run's own, where this machine lets a test make one.
bool CanMountTmpfs ()
{
  static const bool  Can = Shell ("unshare -m sh -c 'd=$(mktemp -d) && mount -t tmpfs -o size=16k tmpfs \"$d\" && umount \"$d\"; "
                                  "s=$?; rmdir \"$d\"; exit $s' >/dev/null").Exit == 0;
  return Can;
}

TEST (FirmwareRunnerTest, AFullDiskFailsTheRunNamingThePathAndLeavesNothingThere)
{
  std::string  Work = FreshFolder ("full");
  std::string  Temp = FreshFolder ("full-temp");
  // Everywhere: the file size limit breaks the variable file's write (the
  // image run writes nothing else), as a full disk would.
  RunResult  Limited = Shell ("TMPDIR='" + Temp + "' sh -c 'trap \"\" XFSZ; ulimit -f 0; exec \"$0\" --save-variables \"$1\" \"$2\"' \"$R\" '" +
                              Work + "/vars' '" + Module ("DxeTestGlobalsA") + "'");
  EXPECT_EQ (Limited.Exit, 1) << Limited.Output;
  EXPECT_NE (Limited.Output.find ("FirmwareRunner: cannot write " + Work + "/vars/NvVariables.bin: File too large\n"),
             std::string::npos) << Limited.Output;
  EXPECT_EQ (Listing (Work + "/vars"), "") << "a part of the file stays behind";
  EXPECT_EQ (Listing (Temp), "");
  if (!CanMountTmpfs ()) {
    GTEST_SKIP () << "no tmpfs can be mounted here: the full file system is not tried";
  }
  // A file system of 16 KB at $0 of the run's shell: the capture (some 37 KB) and the saved trees do
  // not fit.
  const struct {
    std::string  Arguments;
    std::string  Says;
    bool         Fill;      // the file system is filled first
  } Cases[] = {
    { "--pcap \"$0/air.pcap\" wifi-atheros", "FirmwareRunner: cannot write $d/air.pcap: No space left on device", false },
    { "--save \"$0/saved\"", "FirmwareRunner: cannot write RAM disk ZELKRAMDISK: $d/saved/ZELKRAMDISK/", false },
    { "--save \"$0/new/saved\"", "FirmwareRunner: cannot write RAM disk ZELKRAMDISK: $d/new/saved/ZELKRAMDISK/", false },
    { "--save-variables \"$0\"", "FirmwareRunner: cannot write $d/NvVariables.bin: No space left on device", true },
  };
  for (const auto &Case : Cases) {
    std::string  Fill   = Case.Fill ? "{ head -c 1048576 /dev/zero > \"$0/fill\"; } 2>/dev/null; " : "";
    std::string  Script = "d='" + Work + "/mnt'; mkdir -p \"$d\" && TMPDIR='" + Temp + "' unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs \"$0\" && " +
                          Fill + "\"$1\" " + Case.Arguments + "; s=$?; rm -f \"$0/fill\"; echo \"left: $(ls -A \"$0\")\"; exit $s' \"$d\" \"$R\"";
    RunResult    R      = Shell (Script);
    std::string  Says   = Case.Says;
    Says.replace (Says.find ("$d"), 2, Work + "/mnt");
    EXPECT_EQ (R.Exit, 1) << Case.Arguments << "\n" << R.Output;
    EXPECT_NE (R.Output.find (Says), std::string::npos) << Case.Arguments << "\n" << R.Output;
    EXPECT_NE (R.Output.find ("\nleft: \n"), std::string::npos) << Case.Arguments << "\n" << R.Output;
    EXPECT_EQ (Listing (Temp), "");
  }
  // A TMPDIR that is full: the run cannot be set up, says so in one line
  // with the system's reason, and leaves nothing there.
  std::string  Script = "d='" + Work + "/mnt'; mkdir -p \"$d\" && unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" && "
                        "TMPDIR=\"$0\" \"$1\" no-dhcp; s=$?; echo \"left: $(ls -A \"$0\")\"; exit $s' \"$d\" \"$R\"";
  RunResult    Full   = Shell (Script);
  EXPECT_EQ (Full.Exit, 3) << Full.Output;
  EXPECT_NE (Full.Output.find ("FirmwareRunner: the emulated platform could not be set up: cannot write " + Work + "/mnt/fw-run-"),
             std::string::npos) << Full.Output;
  EXPECT_NE (Full.Output.find (": No space left on device\nleft: \n"), std::string::npos) << Full.Output;
  EXPECT_EQ (Full.Output.find ("Sanitizer"), std::string::npos) << Full.Output;
}

TEST (FirmwareRunnerTest, ARunLeavesNothingInTheTemporaryFolderAlsoWhenASignalEndsIt)
{
  std::string  Temp = FreshFolder ("signal-temp");
  RunResult    Whole = RunArgs ({ "no-dhcp" }, Temp);
  EXPECT_EQ (Whole.Exit, 1) << Whole.Output;
  EXPECT_EQ (Listing (Temp), "") << "after a whole run";

  // In the middle of the download: the service's keys, the reply and the
  // image are in the temporary folder then.
  for (int Stop : { SIGTERM, SIGINT }) {
    RunResult  R = RunArgs ({ "--trace", "recovery" }, Temp, "==== Recovery Image Download ====", Stop);
    EXPECT_EQ (R.Signal, Stop) << "the runner ended before the signal came:\n" << R.Output;
    for (const char *Held : { "/fw-pki-", "/reply.key", "/fw-web-", "/fw-recovery-" }) {
      EXPECT_NE (R.TempAtStop.find (Held), std::string::npos) << Held << " not in TMPDIR:\n" << R.TempAtStop;
    }
    EXPECT_EQ (R.Output.find ("Test boot loader running"), std::string::npos);
    EXPECT_NE (R.Output.find (std::string ("\nFirmwareRunner: stopped by ") + (Stop == SIGTERM ? "SIGTERM\n" : "SIGINT\n")),
               std::string::npos) << R.Output.substr (R.Output.size () > 300 ? R.Output.size () - 300 : 0);
    EXPECT_EQ (Listing (Temp), "") << "after signal " << Stop;
  }
  std::filesystem::remove_all (Temp);
}

TEST (FirmwareRunnerTest, ASignalDuringThePreEfiPhaseStopsItAndLeavesNothing)
{
  std::string  Temp = FreshFolder ("boot-signal-temp");
  RunResult    R = RunArgs ({ "--boot", "cold" }, Temp, "==== Pre-EFI phase: cold boot", SIGTERM);
  if (R.Output.find ("the pre-EFI runner") != std::string::npos) {
    std::filesystem::remove_all (Temp);
    GTEST_SKIP () << "no i686 tree beside this one";
  }
  EXPECT_EQ (R.Signal, SIGTERM) << R.Output;
  // The pre-EFI runner was stopped with it: its boot never ended.
  EXPECT_EQ (R.Output.find ("Pre-EFI phase took"), std::string::npos) << R.Output;
  EXPECT_EQ (Listing (Temp), "");
  std::filesystem::remove_all (Temp);
}

TEST (FirmwareRunnerTest, APreEfiPhaseThatFailsLeavesNothingInTheTemporaryFolder)
{
  std::string  Temp = FreshFolder ("boot-temp");
  RunResult    R = RunArgs ({ "--boot", "cold", "--fault", "no-dimm" }, Temp);
  if (R.Output.find ("the pre-EFI runner") != std::string::npos) {
    std::filesystem::remove_all (Temp);
    GTEST_SKIP () << "no i686 tree beside this one";
  }
  EXPECT_NE (R.Output.find ("The pre-EFI phase ended with status 1"), std::string::npos) << R.Output;
  EXPECT_EQ (R.Exit, 1);
  EXPECT_EQ (Listing (Temp), "") << "the hand-off file stays behind";
  // -v goes to the pre-EFI phase too; its usage error is the run's.
  RunResult  Loud = RunArgs ({ "--boot", "cold", "--fault", "no-dimm", "-v" }, Temp);
  EXPECT_NE (Loud.Output.find ("The modules' debug output: "), std::string::npos) << Loud.Output;
  RunResult  Usage = RunArgs ({ "--boot", "cold", "--spd", "0=" + Temp + "/none.bin" }, Temp);
  EXPECT_NE (Usage.Output.find ("The pre-EFI phase ended with status 2"), std::string::npos) << Usage.Output;
  EXPECT_EQ (Usage.Exit, 2) << Usage.Output;
  EXPECT_EQ (Listing (Temp), "");
  std::filesystem::remove_all (Temp);
}

TEST (FirmwareRunnerTest, TheVariableFolderGoesToThePreEfiPhase)
{
  std::string  Temp = FreshFolder ("boot-variables");
  std::string  Dir  = Temp + "/vars";
  std::filesystem::create_directory (Dir);
  RunResult    R = RunArgs ({ "--boot", "cold", "--save-variables", Dir }, Temp);
  if (R.Output.find ("the pre-EFI runner") != std::string::npos) {
    std::filesystem::remove_all (Temp);
    GTEST_SKIP () << "no i686 tree beside this one";
  }
  EXPECT_EQ (R.Exit, 0) << R.Output;
  // The cold boot's training data is kept where a later boot looks for it.
  std::ifstream  In (Dir + "/NvVariables.bin", std::ios::binary);
  std::string    File ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  std::string  Name;
  for (char C : std::string ("MemoryConfig")) {
    Name += C;
    Name += '\0';
  }
  EXPECT_NE (File.find (Name), std::string::npos) << R.Output;
  std::filesystem::remove_all (Temp);
}

TEST (FirmwareRunnerTest, OptionsAndUsage)
{
  RunResult  Help = Runner ("--help");
  EXPECT_EQ (Help.Exit, 0);
  EXPECT_NE (Help.Output.find ("--save-variables DIR"), std::string::npos);
  // What the run reads from its environment and how it can end.
  for (const char *Said : { "FW_WIFI_PASSPHRASE", "FW_PEI_RUNNER", "  128+N  signal N", "an S2 or S3 resume",
                            "output could not be written", "a symbolic link, a device or a FIFO is refused" }) {
    EXPECT_NE (Help.Output.find (Said), std::string::npos) << Said;
  }
  RunResult  Bad = Runner ("--no-such-option");
  EXPECT_EQ (Bad.Exit, 2);
  EXPECT_NE (Bad.Output.find ("unknown option --no-such-option"), std::string::npos);
  EXPECT_EQ (Runner ("--save-variables").Exit, 2);

  // The recovery run's options: scenarios listed, bad values refused
  // before anything starts.
  for (const char *Scenario : { "tampered-reply", "tampered-file", "missing-file", "link-drop", "no-dhcp", "no-gateway", "policy-no" }) {
    EXPECT_NE (Help.Output.find (std::string ("\n  ") + Scenario + " "), std::string::npos) << Scenario;
  }
  RunResult  Unknown = Runner ("no-such-scenario");
  EXPECT_EQ (Unknown.Exit, 2);
  EXPECT_NE (Unknown.Output.find ("unknown scenario no-such-scenario"), std::string::npos) << Unknown.Output;
  EXPECT_EQ (Runner ("--seed 12x").Exit, 2);
  EXPECT_EQ (Runner ("--fixtures").Exit, 2);
  EXPECT_EQ (Runner ("no-dhcp policy-no").Exit, 2);
  EXPECT_EQ (Runner ("no-dhcp " + Module ("DxeTestGlobalsA")).Exit, 2);
}

TEST (FirmwareRunnerTest, ReportsWhatItDispatched)
{
  // An x86-64 shared object that is no module (no entry point): the
  // crypto library this test and the runner both use.
  std::string  Gone = FreshFolder ("dispatch") + "/Gone.so";
  Dl_info      Library;
  ASSERT_NE (dladdr ((void *)&EVP_PKEY_free, &Library), 0);
  ASSERT_EQ (symlink (Library.dli_fname, Gone.c_str ()), 0);
  RunResult  R = Runner ("--trace " + Module ("DxeTestGlobalsA") + " " + Module ("DxeTestGlobalsB") + " " + Gone);
  ASSERT_EQ (R.Exit, 0) << R.Output;
  EXPECT_NE (R.Output.find ("Dispatched 3 images"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  DxeTestGlobalsA              #3       Success"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  Gone                         -        Load Error"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("DxeTestGlobalsB        InstallProtocol"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("(image DxeTestGlobalsB)"), std::string::npos) << R.Output;

  // Nothing started: the dispatch failed.
  RunResult  None = Runner (Gone);
  EXPECT_EQ (None.Exit, 1) << None.Output;
  EXPECT_NE (None.Output.find ("No image was loaded and started"), std::string::npos) << None.Output;
}

TEST (FirmwareRunnerTest, TheTraceStartsWithThePhaseAndEndsWithTheRun)
{
  RunResult  R = Runner ("--trace " + Module ("DxeTestGlobalsA"));
  ASSERT_EQ (R.Exit, 0) << R.Output;
  // The freshly booted phase's own entries come first ...
  EXPECT_EQ (R.Output.rfind ("[    0.000000] host                   CreateEvent          #e1 ", 0), 0u) << R.Output;
  // ... and no trace line follows the report.
  size_t  Report = R.Output.find ("\nDispatched ");
  ASSERT_NE (Report, std::string::npos);
  EXPECT_EQ (R.Output.find ("\n[", Report), std::string::npos) << R.Output.substr (Report);

  // The same in a recovery run: the failure is the last line.
  RunResult  Recovery = Runner ("--trace tampered-reply");
  EXPECT_EQ (Recovery.Output.rfind ("[    0.000000] host                   CreateEvent          #e1 ", 0), 0u) << Recovery.Output;
  size_t  Failed = Recovery.Output.find ("\nRECOVERY FAILED: ");
  ASSERT_NE (Failed, std::string::npos) << Recovery.Output;
  EXPECT_EQ (Recovery.Output.find ('\n', Failed + 1), Recovery.Output.size () - 1) << Recovery.Output.substr (Failed);
}

TEST (FirmwareRunnerTest, VerboseShowsTheModulesDebugOutput)
{
  const std::string  Line = "RunnerDebugTestDxe: entry point ran\n";
  RunResult          Quiet = Runner (Module ("RunnerDebugTestDxe"));
  ASSERT_EQ (Quiet.Exit, 0) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find (Line), std::string::npos) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find ("debug output"), std::string::npos);
  for (const char *Option : { "-v", "--verbose" }) {
    RunResult  Loud = Runner (std::string (Option) + " " + Module ("RunnerDebugTestDxe"));
    EXPECT_NE (Loud.Output.find (Line), std::string::npos) << Option << "\n" << Loud.Output;
    EXPECT_NE (Loud.Output.find ("The modules' debug output: 1 line, shown as it came"), std::string::npos) << Loud.Output;
  }
  // The trace carries the debug output too.
  RunResult  Traced = Runner ("--trace " + Module ("RunnerDebugTestDxe"));
  EXPECT_NE (Traced.Output.find (Line), std::string::npos) << Traced.Output;
}

TEST (FirmwareRunnerTest, KeepsVariablesAndRefusesADamagedFile)
{
  std::string  Dir = Scratch () + "/vars";
  RunResult          First = Runner ("--save-variables " + Dir + " " + Module ("DxeTestGlobalsA"));
  ASSERT_EQ (First.Exit, 0) << First.Output;
  EXPECT_NE (First.Output.find ("Variables saved to " + Dir + "/NvVariables.bin"), std::string::npos);
  RunResult  Second = Runner ("--save-variables " + Dir + " " + Module ("DxeTestGlobalsA"));
  EXPECT_NE (Second.Output.find ("Variables read from"), std::string::npos) << Second.Output;

  std::ofstream (Dir + "/NvVariables.bin", std::ios::trunc) << "garbage";
  RunResult  Damaged = Runner ("--save-variables " + Dir);
  EXPECT_EQ (Damaged.Exit, 3);
  EXPECT_NE (Damaged.Output.find ("not a variable file"), std::string::npos) << Damaged.Output;
  std::remove ((Dir + "/NvVariables.bin").c_str ());
  rmdir (Dir.c_str ());
}

}  // namespace
