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
  EXPECT_EQ (Damaged.Exit, 1);
  EXPECT_NE (Damaged.Output.find ("not a variable file"), std::string::npos) << Damaged.Output;
  std::remove ((Dir + "/NvVariables.bin").c_str ());
  rmdir (Dir.c_str ());
}

}  // namespace
