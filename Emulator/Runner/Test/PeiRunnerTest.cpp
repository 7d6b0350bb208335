/** @file
  The pre-EFI runner as a user sees it: the paths and options it refuses
  before the boot, -v, and what the variable file keeps between runs (the
  variables, with the saved training data; not the board's straps and the
  ME's HSIO settings, so every run is a fresh board's first boot).
**/
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <Devices/SpdImageGenerator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

namespace {

// What one run left behind: the shell's exit status, or -1 when there is none to report, and the
// text the shell wrote to its standard output.
struct RunResult {
  int          Exit;
  std::string  Output;
};

// Runs a shell command line; its exit status and what it printed.
RunResult Shell (const std::string &Command)
{
  // The -1 stands until a normal exit replaces it. An exit status lies in 0 to 255, so a failed
  // popen cannot pass for a run that ended.
  RunResult  Result{ -1, "" };
  FILE       *Pipe = popen (Command.c_str (), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  char    Buffer[4096];
  size_t  Got;
  // Read to the end of the pipe before pclose waits for the command; a command with more output
  // than the pipe holds would otherwise never get to finish.
  while ((Got = std::fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
    Result.Output.append (Buffer, Got);
  }
  int  Status = pclose (Pipe);
  // Only a normal exit carries a status. If the shell itself is killed by a signal, WEXITSTATUS
  // would mean nothing, so the result is -1.
  Result.Exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

// The arguments reach a shell as they stand, so quoting works: '' passes an empty value, and a
// semicolon starts another command. The appended 2>&1 binds to the last command of the line, and
// brings the runner's messages on standard error into Output when that command is the runner.
RunResult Runner (const std::string &Arguments)
{
  return Shell (std::string (FW_PEI_RUNNER_PATH) + " " + Arguments + " 2>&1");
}

// Counts overlapping matches too, since each search resumes one character after the last match:
// "aa" is found twice in "aaa".
size_t Count (const std::string &Text, const std::string &What)
{
  size_t  N = 0;
  for (size_t At = Text.find (What); At != std::string::npos; At = Text.find (What, At + 1)) {
    N++;
  }
  return N;
}

// The test program's own folder under TMPDIR, removed when it ends.
std::string Scratch ()
{
  // The static is initialised on the first call only, so every later call in this process gets the
  // same folder.
  static std::string  Folder = [] {
    std::string        Pattern = ::testing::TempDir () + "pei-runner-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable copy that ends in a
    // NUL; the vector provides both.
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

// googletest calls TearDown after the last test, when no test needs the folder any more. If no
// test has called Scratch by then, the call here creates the folder and removes it at once.
class ScratchRemoval : public ::testing::Environment {
public:
  void TearDown () override
  {
    // The overload with an error code reports a failed removal there and does not throw for it, so
    // a leftover file does not turn into a test failure.
    std::error_code  Ignored;
    std::filesystem::remove_all (Scratch (), Ignored);
  }
};
// Initialising this variable registers the environment before main runs the tests. googletest owns
// the object from then on and deletes it, so nothing here may delete it.
const auto  *gScratchRemoval = ::testing::AddGlobalTestEnvironment (new ScratchRemoval);

// Returns an empty folder of that name: whatever an earlier use left there is removed first. A
// folder that does not exist yet is no error for remove_all.
std::string FreshFolder (const std::string &Name)
{
  std::string  Path = Scratch () + "/" + Name;
  std::filesystem::remove_all (Path);
  std::filesystem::create_directories (Path);
  return Path;
}

// A file that cannot be opened reads as an empty string, so a caller's search for expected text
// then fails.
std::string ReadText (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (In), {});
}

// Both texts must match the runner's output to the letter. Some checks count them and expect
// exactly one, so a change of wording there shows up as a count of 0.
const char  kFirstReset[]  = "Scenario: SiliconInitPreMemPei (0xCF9 0x6) reset the platform; the boot started again";
const char  kSecondReset[] = "Scenario: PlatformPolicyPostMemPei (0xCF9 0xE) reset the platform; the boot started again";

TEST (PeiRunnerTest, BadArgumentsAndPathsAreRefusedBeforeTheBoot)
{
  std::string  Work = FreshFolder ("paths");
  std::filesystem::create_directories (Work + "/dir");
  // A folder takes the place of the variable file, so the path given is a good folder and only the
  // file inside it is refused.
  std::filesystem::create_directories (Work + "/vars/NvVariables.bin");
  std::filesystem::create_directories (Work + "/damaged");
  std::ofstream (Work + "/file") << "a file";
  std::ofstream (Work + "/damaged/NvVariables.bin") << "garbage";
  // 256 bytes is one of the two sizes the runner accepts, so the cases that use this image are
  // refused for the options they combine, not for the file.
  std::ofstream (Work + "/spd.bin", std::ios::binary) << std::string (256, '\0');

  // Says is searched for anywhere in the output. Exit is 2 for a refused option or path, and 3 for
  // a variable file that is there but cannot be understood.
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
    { "--handoff ''", 2, "PeiRunner: --handoff needs a value, not an empty one" },
    { "--port80 ''", 2, "PeiRunner: --port80 needs a value, not an empty one" },
    { "--save-variables ''", 2, "PeiRunner: --save-variables needs a value, not an empty one" },
    { "--boot cold,fast,cold,fast,cold,fast,cold,fast,cold,fast,cold,fast,cold,fast,cold,fast,cold", 2,
      "PeiRunner: --boot takes at most 16 modes, not 17" },
    { "--fault narrow-eye --memory none", 2, "--fault narrow-eye needs memory to boot with; not with --memory none" },
    { "--fault watchdog --memory none", 2, "--fault watchdog needs memory to boot with; not with --memory none" },
    { "--memory lpddr3 --spd 0=" + Work + "/spd.bin", 2, "--spd fills a DIMM slot; not with --memory lpddr3" },
    { "--spd 1=" + Work + "/spd.bin --memory none", 2, "--spd fills a DIMM slot; not with --memory none" },
    { "--port80 " + Work + "/link", 2, "--port80: " + Work + "/link is a symbolic link" },
    { "--handoff /dev/null", 2, "--handoff: /dev/null is not a regular file (a device, a FIFO or a socket" },
  };
  // The table only holds the link's path as text; the link itself must exist before the loop runs
  // that case.
  ASSERT_EQ (symlink ((Work + "/file").c_str (), (Work + "/link").c_str ()), 0);
  for (const auto &Case : Cases) {
    RunResult  R = Runner (Case.Arguments);
    EXPECT_EQ (R.Exit, Case.Exit) << Case.Arguments << "\n" << R.Output;
    EXPECT_NE (R.Output.find (Case.Says), std::string::npos) << Case.Arguments << "\n" << R.Output;
    EXPECT_EQ (R.Output.find ("==== Pre-EFI phase"), std::string::npos) << Case.Arguments << ": refused before the boot";
    if (Case.Exit == 2) {
      // The first newline must also be the last character: for "abc\n" both sides are 3. Empty
      // output would make both sides npos, but the search for Says has already failed then.
      EXPECT_EQ (R.Output.find ('\n'), R.Output.size () - 1) << Case.Arguments << ": one line\n" << R.Output;
    }
  }
  EXPECT_EQ (ReadText (Work + "/file"), "a file") << "written through the link";
  std::filesystem::remove_all (Work);
}

TEST (PeiRunnerTest, AnOutputOnAFullDiskFailsTheRunAndLeavesNothing)
{
  // A full file system: a small tmpfs, filled, in a mount namespace of the
  // run's own, where this machine lets a test make one.
  std::string  Work = FreshFolder ("full");
  // A probe that borrows Runner for its shell. After --help, the line exits with 0 if a private
  // mount namespace and a tmpfs can be had, and with 9 otherwise. The closing colon is there to
  // take the 2>&1 that Runner appends.
  if (Runner ("--help >/dev/null; unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs " + Work + "' >/dev/null 2>&1 && exit 0; exit 9; :").Exit != 0) {
    GTEST_SKIP () << "no tmpfs can be mounted here: the full file system is not tried";
  }
  // Inside the script $0 is Work, the word after the quoted text. head asks for 1 MiB on a 16 KiB
  // tmpfs, so it fails and leaves fill occupying the space. The runner's status is kept in s
  // before the listing can overwrite $?, and the listing has to happen inside the namespace
  // because the mount vanishes with it.
  for (const char *Output : { "--port80", "--save-variables" }) {
    // The runner's command as words (it may start through an emulator).
    std::string  Command = "unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs \"$0\" && { head -c 1048576 /dev/zero > \"$0/fill\"; } "
                           "2>/dev/null; " FW_PEI_RUNNER_PATH " --fault no-dimm " + std::string (Output) + " \"$0/out\" 2>&1; s=$?; "
                           "echo \"left: $(ls -A \"$0\" | tr \"\\n\" \" \")\"; exit $s' " + Work + " 2>&1";
    FILE  *Pipe = popen (Command.c_str (), "r");
    ASSERT_NE (Pipe, nullptr);
    std::string  Out;
    char         Buffer[4096];
    size_t       Got;
    while ((Got = std::fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
      Out.append (Buffer, Got);
    }
    int  Status = pclose (Pipe);
    EXPECT_TRUE (WIFEXITED (Status) && (WEXITSTATUS (Status) == 1)) << Output << "\n" << Out;
    if (std::string (Output) == "--port80") {
      EXPECT_NE (Out.find ("PeiRunner: cannot write " + Work + "/out: No space left on device\n"), std::string::npos) << Out;
      // tr turns the newline after each name into a space, hence the space after fill. A trail
      // file left behind would give "left: fill out " and fail the search.
      EXPECT_NE (Out.find ("\nleft: fill \n"), std::string::npos) << "a part of the trail stays behind\n" << Out;
    }
  }
  // A variable folder on a full disk: the boot succeeds, the file cannot
  // be written, the run fails and nothing is left.
  std::string  Command = "unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs \"$0\" && { head -c 1048576 /dev/zero > \"$0/fill\"; } "
                         "2>/dev/null; " FW_PEI_RUNNER_PATH " --save-variables \"$0\" 2>&1 | tail -n 2; echo \"left: $(ls -A \"$0\" | tr \"\\n\" \" \")\"' " +
                         Work + " 2>&1";
  // tail keeps the runner's last two lines and the command ends with an echo, so this part is
  // judged by its text and not by an exit status.
  std::string  Out = Shell (Command).Output;
  EXPECT_NE (Out.find ("PeiRunner: cannot write " + Work + "/NvVariables.bin: No space left on device\n"), std::string::npos) << Out;
  EXPECT_NE (Out.find ("\nleft: fill \n"), std::string::npos) << Out;
}

TEST (PeiRunnerTest, ASignalEndsTheBootWithALine)
{
  // The signal comes once the boot has started (its first line is out).
  std::string  Log     = FreshFolder ("signal") + "/log";
  // The runner goes to the background with its output in the log, which is $0 here. The loop polls
  // for the banner every 0.1 s, at most 1200 times, so about two minutes, and then sends the
  // signal either way. wait collects the runner's status before the log is printed.
  std::string  Command = "sh -c '" FW_PEI_RUNNER_PATH " > \"$0\" 2>&1 & p=$!; n=0; "
                         "while ! grep -q \"==== Pre-EFI phase\" \"$0\" && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done; "
                         "kill -TERM $p; wait $p; s=$?; cat \"$0\"; echo \"status $s\"' " + Log + " 2>&1";
  std::string  Output = Shell (Command).Output;
  EXPECT_NE (Output.find ("\nPeiRunner: stopped by SIGTERM\n"), std::string::npos) << Output;
  // 143 is 128 + 15, the shell's way to show an end by SIGTERM, whose number is 15.
  EXPECT_NE (Output.find ("status 143\n"), std::string::npos) << Output;
}

TEST (PeiRunnerTest, AModuleWhoseSpdCrcDoesNotMatchIsLeftOutAndShownSo)
{
  std::string           Work  = FreshFolder ("crc");
  std::vector<uint8_t>  Image = emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1));
  // Bytes 126 and 127 of a DDR4 SPD hold the CRC of its base block. Inverting one of them spoils
  // the stored CRC and leaves the bytes that describe the module as they were, so the slot line
  // below can still say DDR4.
  Image[126] ^= 0xFF;
  std::ofstream (Work + "/bad-crc.bin", std::ios::binary).write (reinterpret_cast<const char *> (Image.data ()),
                                                                  (std::streamsize)Image.size ());
  // Slot 0 is channel 0 DIMM 0, as slots count 2 x channel + DIMM.
  RunResult  R = Runner ("-v --spd 0=" + Work + "/bad-crc.bin");
  EXPECT_NE (R.Output.find ("MemoryInit: channel 0 DIMM 0 left out: its SPD's CRC does not match its bytes\n"), std::string::npos)
    << R.Output;
  // A bad CRC and a failed read are different reasons for leaving a module out; the image was
  // complete, so the second must not be reported.
  EXPECT_EQ (R.Output.find ("could not be read whole"), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find ("Memory slot 0 (channel 0 DIMM 0): DDR4 "), std::string::npos) << R.Output;
  EXPECT_NE (R.Output.find (": left out, its SPD's CRC does not match its bytes\n"), std::string::npos) << R.Output;
  // The good module in the other channel boots alone.
  EXPECT_EQ (R.Exit, 0) << R.Output;
}

TEST (PeiRunnerTest, TheMachineIsTheOneAskedFor)
{
  for (const char *Machine : { "laptop", "desktop" }) {
    // The banner comes out before the missing memory stops the boot, so this run shows the
    // machine's name although it fails; its exit status is not looked at.
    RunResult  R = Runner (std::string ("--fault no-dimm --machine ") + Machine);
    EXPECT_NE (R.Output.find (std::string ("==== Pre-EFI phase: cold boot on the ") +
                              (std::string (Machine) == "laptop" ? "Kaby Lake-U laptop" : "Kaby Lake-S desktop")),
               std::string::npos) << R.Output;
  }
}

TEST (PeiRunnerTest, TheMemoryConfigurationNamesTheDramType)
{
  RunResult  R = Runner ("--memory ddr3l");
  EXPECT_EQ (R.Exit, 0) << R.Output;
  // The option says ddr3l, but the configuration line is expected to give the type as DDR3.
  EXPECT_NE (R.Output.find ("\nMemory configuration: DDR3 at 1600 MT/s"), std::string::npos) << R.Output;
}

TEST (PeiRunnerTest, VerboseAccountsForTheModulesDebugOutput)
{
  RunResult  Quiet = Runner ("--fault no-dimm");
  // A boot without memory fails with status 1, and -v must not change that.
  EXPECT_EQ (Quiet.Exit, 1) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find ("debug output"), std::string::npos) << Quiet.Output;
  RunResult  Loud = Runner ("--fault no-dimm -v");
  EXPECT_EQ (Loud.Exit, 1) << Loud.Output;
  EXPECT_NE (Loud.Output.find ("\nThe modules' debug output: "), std::string::npos) << Loud.Output;
  // The failure stays the last line.
  EXPECT_NE (Loud.Output.find ("\nBOOT FAILED: "), std::string::npos);
  // Both texts must have been found for this order to mean anything: npos is the largest size_t
  // and would pass as a later position.
  EXPECT_GT (Loud.Output.find ("\nBOOT FAILED: "), Loud.Output.find ("\nThe modules' debug output: "));
}

TEST (PeiRunnerTest, TheVariableFileKeepsTheVariablesAndEveryRunIsAFreshBoard)
{
  std::string  Dir = FreshFolder ("vars");

  // The first run: a fresh board resets twice on its first boot.
  RunResult  First = Runner ("--save-variables " + Dir);
  // An ASSERT, since the fast boot below depends on the variable file this run writes.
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
  RunResult  Again = Runner ("--boot cold,fast --port80 " + Dir + "/trail.txt");
  ASSERT_EQ (Again.Exit, 0) << Again.Output;
  // The trail of both boots, each under its boot's name.
  std::string  Trail = ReadText (Dir + "/trail.txt");
  size_t       FastAt = Trail.find ("# fast boot\n");
  // rfind with position 0 can only match at the very start, so this checks that the trail begins
  // with the cold boot's heading.
  EXPECT_EQ (Trail.rfind ("# cold boot\n", 0), 0u) << Trail;
  ASSERT_NE (FastAt, std::string::npos) << Trail;
  // Searching from FastAt on makes sure the fast boot has port 80 entries of its own; the next
  // check looks only at the part before it, the cold boot's.
  EXPECT_NE (Trail.find (" port 80 0x", FastAt), std::string::npos) << Trail;
  EXPECT_NE (Trail.substr (0, FastAt).find (" memory step 0x"), std::string::npos) << Trail;
  // Each line's time is in seconds of virtual time: a boot takes seconds.
  size_t  Last = Trail.rfind ('\n', Trail.size () - 2);
  // strtod reads the number at the start of the line and stops at the first character that does
  // not belong to it. A time printed in a finer unit, such as milliseconds, would exceed 120 for a
  // boot of seconds.
  EXPECT_LT (std::strtod (Trail.c_str () + Last + 1, nullptr), 120.0) << Trail.substr (Last);
  size_t  Second = Again.Output.find ("==== Pre-EFI phase: fast boot of the same machine ====");
  ASSERT_NE (Second, std::string::npos) << Again.Output;
  EXPECT_EQ (Count (Again.Output.substr (0, Second), kFirstReset), 1u);
  // The words shared by both reset messages are searched for, so either reset after the second
  // banner fails the test.
  EXPECT_EQ (Again.Output.find ("reset the platform", Second), std::string::npos) << Again.Output.substr (Second);
  std::filesystem::remove_all (Dir);
}

}  // namespace
