/** @file
  The corpus replay of a fuzz target in the ordinary build trees: every file
  named on the command line, or found (not recursively) in a folder named
  there, goes once through the target's LLVMFuzzerTestOneInput.  A target
  that finds its module breaking a promise aborts, so a corpus that holds
  the input of every crash once found keeps each of them a regression test.

  "--expect-broken FILE" shows that the target's promise checks work: FILE
  goes through the target with FW_FUZZ_BREAK=1 (the target breaks its
  module's outcome in one known way) in a child process, which must die
  with a broken promise or a sanitizer report.
**/
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize (int *Argc, char ***Argv);

namespace {

bool
Replay (const std::filesystem::path &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  if (!In) {
    std::fprintf (stderr, "cannot read %s\n", Path.c_str ());
    return false;
  }
  std::vector<uint8_t>  Bytes ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  // An exact-size copy, so a read past the input is caught as in the fuzzer.
  uint8_t  *Copy = new uint8_t[Bytes.size () + (Bytes.empty () ? 1 : 0)];
  std::copy (Bytes.begin (), Bytes.end (), Copy);
  LLVMFuzzerTestOneInput (Copy, Bytes.size ());
  delete[] Copy;
  return true;
}

int
ExpectBroken (const char *File)
{
  setenv ("FW_FUZZ_BREAK", "1", 1);
  int  Pipe[2];
  if (pipe (Pipe) != 0) {
    return 1;
  }
  std::fflush (nullptr);
  pid_t  Child = fork ();
  if (Child == 0) {
    close (Pipe[0]);
    dup2 (Pipe[1], 1);
    dup2 (Pipe[1], 2);
    Replay (File);
    std::fflush (nullptr);
    _exit (0);
  }
  close (Pipe[1]);
  std::string  Output;
  char         Buffer[4096];
  for (ssize_t Got; (Got = read (Pipe[0], Buffer, sizeof (Buffer))) > 0; ) {
    Output.append (Buffer, size_t (Got));
  }
  close (Pipe[0]);
  int  Status = 0;
  waitpid (Child, &Status, 0);
  std::fwrite (Output.data (), 1, Output.size (), stderr);
  bool  Died     = !(WIFEXITED (Status) && (WEXITSTATUS (Status) == 0));
  bool  Reported = (Output.find ("promise broken") != std::string::npos) ||
                   (Output.find ("ERROR: AddressSanitizer") != std::string::npos);
  if (Died && Reported) {
    std::printf ("the promise check fired on %s\n", File);
    return 0;
  }
  std::printf ("the promise check did not fire on %s\n", File);
  return 1;
}

}  // namespace

int
main (int Argc, char **Argv)
{
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize (&Argc, &Argv);
  }
  if ((Argc == 3) && (std::string (Argv[1]) == "--expect-broken")) {
    return ExpectBroken (Argv[2]);
  }
  size_t  Count = 0;
  for (int I = 1; I < Argc; I++) {
    std::filesystem::path  Path (Argv[I]);
    std::vector<std::filesystem::path>  Files;
    if (std::filesystem::is_directory (Path)) {
      for (auto &Entry : std::filesystem::directory_iterator (Path)) {
        if (Entry.is_regular_file ()) {
          Files.push_back (Entry.path ());
        }
      }
      std::sort (Files.begin (), Files.end ());
    } else {
      Files.push_back (Path);
    }
    for (auto &File : Files) {
      if (!Replay (File)) {
        return 1;
      }
      Count++;
    }
  }
  if (Count == 0) {
    std::fprintf (stderr, "no input to replay\n");
    return 1;
  }
  std::printf ("%zu inputs replayed\n", Count);
  return 0;
}
