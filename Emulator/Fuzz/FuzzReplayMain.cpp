/** @file
  The corpus replay of a fuzz target in the ordinary build trees: every file
  named on the command line, or found (not recursively) in a folder named
  there, goes once through the target's LLVMFuzzerTestOneInput.  A target
  that finds its module breaking a promise aborts, so a corpus that holds
  the input of every crash once found keeps each of them a regression test.
**/
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace

int
main (int Argc, char **Argv)
{
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize (&Argc, &Argv);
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
