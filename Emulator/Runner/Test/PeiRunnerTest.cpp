/** @file
  The pre-EFI runner as a user sees it: the paths and options it refuses
  before the boot, -v, and what the variable file keeps between runs (the
  variables, with the saved training data; not the board's straps and the
  ME's HSIO settings, so every run is a fresh board's first boot).
**/
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int          Exit;
  std::string  Output;
};

RunResult Runner (const std::string &Arguments)
{
  std::string  Command = std::string (FW_PEI_RUNNER_PATH) + " " + Arguments + " 2>&1";
  RunResult    Result{ -1, "" };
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

size_t Count (const std::string &Text, const std::string &What)
{
  size_t  N = 0;
  for (size_t At = Text.find (What); At != std::string::npos; At = Text.find (What, At + 1)) {
    N++;
  }
  return N;
}

std::string FreshFolder (const std::string &Name)
{
  std::string  Path = ::testing::TempDir () + "pei-runner-" + Name + "-" + std::to_string (getpid ());
  std::filesystem::remove_all (Path);
  std::filesystem::create_directories (Path);
  return Path;
}

const char  kFirstReset[]  = "Scenario: SiliconInitPreMemPei (0xCF9 0x6) reset the platform; the boot started again";
const char  kSecondReset[] = "Scenario: PlatformPolicyPostMemPei (0xCF9 0xE) reset the platform; the boot started again";

TEST (PeiRunnerTest, BadArgumentsAndPathsAreRefusedBeforeTheBoot)
{
  std::string  Work = FreshFolder ("paths");
  std::filesystem::create_directories (Work + "/dir");
  std::filesystem::create_directories (Work + "/vars/NvVariables.bin");
  std::filesystem::create_directories (Work + "/damaged");
  std::ofstream (Work + "/file") << "a file";
  std::ofstream (Work + "/damaged/NvVariables.bin") << "garbage";
  std::ofstream (Work + "/spd.bin", std::ios::binary) << std::string (256, '\0');

  const struct {
    std::string  Arguments;
    int          Exit;
    std::string  Says;
  } Cases[] = {
    { "--spd 0=" + Work + "/dir", 2, "PeiRunner: --spd: " + Work + "/dir is a folder, not a file" },
    { "--spd 0=" + Work + "/none.bin", 2, "PeiRunner: --spd: " + Work + "/none.bin does not exist" },
    { "--spd 0=" + Work + "/file", 2, Work + "/file is not a 256- or 512-byte SPD image (6 bytes)" },
    { "--save-variables " + Work + "/vars", 2, "--save-variables: " + Work + "/vars/NvVariables.bin is a folder, not a file" },
    { "--save-variables " + Work + "/file", 2, "--save-variables: " + Work + "/file is not a folder" },
    { "--save-variables " + Work + "/damaged", 3, Work + "/damaged/NvVariables.bin: not a variable file" },
    { "--handoff " + Work + "/dir", 2, "--handoff: " + Work + "/dir is a folder, not a file" },
    { "--handoff " + Work + "/none/handoff.bin", 2, "--handoff: cannot write " + Work + "/none/handoff.bin: the folder " + Work +
                                                   "/none does not exist" },
    { "--port80 " + Work + "/dir", 2, "--port80: " + Work + "/dir is a folder, not a file" },
    { "--boot cold --boot fast", 2, "PeiRunner: --boot is given twice" },
    { "--fault no-dimm --fault watchdog", 2, "PeiRunner: --fault is given twice" },
    { "--fault no-dimm --memory ddr4", 2, "--fault no-dimm sets the memory itself; not with --memory ddr4" },
    { "--memory lpddr3 --fault refused-dimm", 2, "--fault refused-dimm sets the memory itself; not with --memory lpddr3" },
    { "--fault refused-dimm --spd 0=" + Work + "/spd.bin", 2, "--fault refused-dimm sets the memory itself; not with --spd" },
    { "--boot s3 --fault damaged-saved-data", 2, "--fault damaged-saved-data is a fast boot of its own; not with --boot s3" },
    { "--boot cold,fast --fault watchdog", 2, "--fault watchdog is a cold boot of its own; not with --boot cold,fast" },
  };
  for (const auto &Case : Cases) {
    RunResult  R = Runner (Case.Arguments);
    EXPECT_EQ (R.Exit, Case.Exit) << Case.Arguments << "\n" << R.Output;
    EXPECT_NE (R.Output.find (Case.Says), std::string::npos) << Case.Arguments << "\n" << R.Output;
    EXPECT_EQ (R.Output.find ("==== Pre-EFI phase"), std::string::npos) << Case.Arguments << ": refused before the boot";
  }
  std::filesystem::remove_all (Work);
}

TEST (PeiRunnerTest, VerboseAccountsForTheModulesDebugOutput)
{
  RunResult  Quiet = Runner ("--fault no-dimm");
  EXPECT_EQ (Quiet.Exit, 1) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find ("debug output"), std::string::npos) << Quiet.Output;
  RunResult  Loud = Runner ("--fault no-dimm -v");
  EXPECT_EQ (Loud.Exit, 1) << Loud.Output;
  EXPECT_NE (Loud.Output.find ("\nThe modules' debug output: "), std::string::npos) << Loud.Output;
  // The failure stays the last line.
  EXPECT_NE (Loud.Output.find ("\nBOOT FAILED: "), std::string::npos);
  EXPECT_GT (Loud.Output.find ("\nBOOT FAILED: "), Loud.Output.find ("\nThe modules' debug output: "));
}

TEST (PeiRunnerTest, TheVariableFileKeepsTheVariablesAndEveryRunIsAFreshBoard)
{
  std::string  Dir = FreshFolder ("vars");

  // The first run: a fresh board resets twice on its first boot.
  RunResult  First = Runner ("--save-variables " + Dir);
  ASSERT_EQ (First.Exit, 0) << First.Output;
  EXPECT_NE (First.Output.find ("Memory boot: cold: full training"), std::string::npos);
  EXPECT_EQ (Count (First.Output, kFirstReset), 1u) << First.Output;
  EXPECT_EQ (Count (First.Output, kSecondReset), 1u);

  // A fast boot from the file: the saved training data is restored, and
  // the board, a fresh one again, takes the same two resets.
  RunResult  Fast = Runner ("--boot fast --save-variables " + Dir);
  ASSERT_EQ (Fast.Exit, 0) << Fast.Output;
  EXPECT_NE (Fast.Output.find ("Memory boot: fast: saved training data restored, training skipped"), std::string::npos)
    << Fast.Output;
  EXPECT_EQ (Count (Fast.Output, kFirstReset), 1u) << Fast.Output;
  EXPECT_EQ (Count (Fast.Output, kSecondReset), 1u);

  // A board that has booted before, in one run: no resets after its first
  // boot.
  RunResult  Again = Runner ("--boot cold,fast");
  ASSERT_EQ (Again.Exit, 0) << Again.Output;
  size_t  Second = Again.Output.find ("==== Pre-EFI phase: fast boot of the same machine ====");
  ASSERT_NE (Second, std::string::npos) << Again.Output;
  EXPECT_EQ (Count (Again.Output.substr (0, Second), kFirstReset), 1u);
  EXPECT_EQ (Again.Output.find ("reset the platform", Second), std::string::npos) << Again.Output.substr (Second);
  std::filesystem::remove_all (Dir);
}

}  // namespace
