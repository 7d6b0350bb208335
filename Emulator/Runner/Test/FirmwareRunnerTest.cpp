/** @file
  The runner program as a user sees it: options, the dispatch report and the
  variable file.
**/
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct RunResult {
  int          Exit;
  std::string  Output;
};

RunResult Runner (const std::string &Arguments)
{
  std::string  Command = std::string (FW_RUNNER_PATH) + " " + Arguments + " 2>&1";
  RunResult    Result{ -1, "" };
  FILE         *Pipe = popen (Command.c_str (), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  char  Buffer[4096];
  size_t  Got;
  while ((Got = std::fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
    Result.Output.append (Buffer, Got);
  }
  int  Status = pclose (Pipe);
  Result.Exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

std::string Module (const char *Name)
{
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

//
// The hand-off file as the pre-EFI runner writes it: a HOB list of the
// hand-off HOB, the resource descriptors given, and the end HOB.
//
std::string HandOffFile (const std::string &Name, bool WithMemory, bool Truncate = false, uint64_t MemoryLength = 0x40000000)
{
  std::string  Hobs;
  auto  Put = [&] (uint64_t Value, int Bytes) {
    for (int i = 0; i < Bytes; i++) {
      Hobs.push_back ((char)(Value >> (8 * i)));
    }
  };
  // Hand-off HOB (56 bytes): memory 0x10000000-0x20000000.
  Put (0x0001, 2); Put (56, 2); Put (0, 4);
  Put (9, 4); Put (0, 4);
  // Version, boot mode, memory top and bottom, free top and bottom, end of list.
  Put (0x20000000, 8); Put (0x10000000, 8); Put (0x20000000, 8); Put (0x10001000, 8); Put (0x10000800, 8);
  if (WithMemory) {
    // Resource descriptor (48 bytes): system memory from 0 (1 GB unless
    // the test says otherwise).
    Put (0x0003, 2); Put (48, 2); Put (0, 4);
    for (int i = 0; i < 16; i++) Hobs.push_back (0);
    Put (0, 4); Put (0x3C07, 4); Put (0, 8); Put (MemoryLength, 8);
  }
  Put (0xFFFF, 2); Put (8, 2); Put (0, 4);
  if (Truncate) {
    Hobs.resize (Hobs.size () - 8);
  }
  std::string  File = "FWHOBS01";
  uint32_t     Version = 1, Length = (uint32_t)Hobs.size ();
  File.append ((const char *)&Version, 4);
  File.append ((const char *)&Length, 4);
  File += Hobs;
  std::string    Path = ::testing::TempDir () + Name;
  std::ofstream  (Path, std::ios::binary) << File;
  return Path;
}

TEST (FirmwareRunnerTest, TheBootServicePhaseStartsOnlyFromPermanentMemory)
{
  RunResult  NoMemory = Runner ("--handoff " + HandOffFile ("no-memory.hobs", false) + " no-dhcp");
  EXPECT_EQ (NoMemory.Exit, 3);
  EXPECT_NE (NoMemory.Output.find ("describes no permanent memory"), std::string::npos) << NoMemory.Output;
  RunResult  Cut = Runner ("--handoff " + HandOffFile ("cut.hobs", true, true) + " no-dhcp");
  EXPECT_EQ (Cut.Exit, 3);
  EXPECT_NE (Cut.Output.find ("no end-of-list HOB"), std::string::npos) << Cut.Output;
  RunResult  Missing = Runner ("--handoff /nonexistent/handoff.bin no-dhcp");
  EXPECT_EQ (Missing.Exit, 2);
  // With memory the phase starts (and the scenario's failure follows).
  RunResult  Good = Runner ("--handoff " + HandOffFile ("good.hobs", true) + " no-dhcp");
  EXPECT_NE (Good.Output.find ("permanent memory 0x10000000-0x1FFFFFFF"), std::string::npos) << Good.Output;
  EXPECT_NE (Good.Output.find ("0x0000000000000000-0x000000003FFFFFFF  system memory"), std::string::npos);
  EXPECT_EQ (Good.Exit, 1);
}

TEST (FirmwareRunnerTest, TheBootServicePhaseHasTheHandOffsMemoryAndNoMore)
{
  // 1.5 GB of system memory: the scratch disk (1024 MB) and the image RAM
  // disk (1024 MB) fit one after the other, the download disk (750 MB)
  // does not fit beside the image RAM disk.  The storage service's pages
  // cannot be had, and action 0 ends there as on the board.
  RunResult  Small = Runner ("--handoff " + HandOffFile ("small.hobs", true, false, 0x60000000) + " recovery");
  if (Small.Output.find ("unknown scenario") != std::string::npos) {
    GTEST_SKIP () << "this build has no recovery run";
  }
  EXPECT_NE (Small.Output.find ("1535 MB of free system memory for the boot-service phase"), std::string::npos) << Small.Output;
  EXPECT_NE (Small.Output.find ("RECOVERY FAILED: action 0 (download and load) returned Unsupported"), std::string::npos)
    << Small.Output;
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

TEST (FirmwareRunnerTest, OptionsAndUsage)
{
  RunResult  Help = Runner ("--help");
  EXPECT_EQ (Help.Exit, 0);
  EXPECT_NE (Help.Output.find ("--save-variables DIR"), std::string::npos);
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

TEST (FirmwareRunnerTest, OwnFixturesWithoutAReplyAreRefused)
{
  std::string  Dir = ::testing::TempDir () + "runner-fixtures-" + std::to_string (getpid ());
  mkdir (Dir.c_str (), 0700);
  RunResult  R = Runner ("--fixtures " + Dir);
  EXPECT_EQ (R.Exit, 3);
  EXPECT_NE (R.Output.find ("reply.json is missing"), std::string::npos) << R.Output;
  rmdir (Dir.c_str ());
}

TEST (FirmwareRunnerTest, ReportsWhatItDispatched)
{
  RunResult  R = Runner ("--trace " + Module ("DxeTestGlobalsA") + " " + Module ("DxeTestGlobalsB") + " /nonexistent/Gone.so");
  ASSERT_EQ (R.Exit, 0) << R.Output;
  EXPECT_NE (R.Output.find ("Dispatched 3 images"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  DxeTestGlobalsA              #3       Success"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("  Gone                         -        Not Found"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("DxeTestGlobalsB        InstallProtocol"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("(image DxeTestGlobalsB)"), std::string::npos) << R.Output;
}

TEST (FirmwareRunnerTest, KeepsVariablesAndRefusesADamagedFile)
{
  std::string  Dir = ::testing::TempDir () + "runner-vars-" + std::to_string (getpid ());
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
