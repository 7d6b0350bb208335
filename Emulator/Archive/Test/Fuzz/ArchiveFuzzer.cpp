/** @file
  Fuzz target of the archive service with hostile archives: the input is a
  ".zip" on a small RAM-disk volume, extracted into "out".  Whatever the
  archive holds (climbing, absolute or volume names, links, overlong
  names, declared sizes beyond the disk), nothing may appear outside "out",
  and an archive refused as unsafe or corrupt writes nothing at all.

  Input: the archive file.
**/
#include <DxeEmulator.h>

#include <ArchiveExtractService.h>
#include <RamDiskStorage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <FuzzPromise.h>

namespace {

constexpr uint8_t   kMediaId  = 7;
constexpr uint64_t  kCapacity = 2 << 20;

// Every path on the volume below Directory ("" for the root).
void
Walk (fw::storage::RamDiskStorage &Storage, const std::string &Directory, std::vector<std::string> *Paths)
{
  for (const fw::storage::FileEntry &E : Storage.List (kMediaId, Directory)) {
    if ((E.Name == ".") || (E.Name == "..")) {
      continue;
    }
    std::string  Path = Directory.empty () ? E.Name : Directory + "\\" + E.Name;
    Paths->push_back (Path);
    if (E.Directory) {
      Walk (Storage, Path, Paths);
    }
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fw::Dxe ().Reset ();
  {
    fw::storage::RamDiskStorage      Storage (fw::Dxe ().BootServices ());
    Emulator::ArchiveExtractService  Archive (fw::Dxe ().BootServices ());
    Storage.AddFileSystem ({}, "SCRATCH", kCapacity, kMediaId);
    Require (Archive.Install () == EFI_SUCCESS);
    if (Storage.WriteFile (kMediaId, "pkg.zip", std::vector<uint8_t> (Data, Data + Size)) != EFI_SUCCESS) {
      return 0;
    }
    uint64_t    Before = Storage.UsedBytes (kMediaId);
    EFI_STATUS  Status = Archive.Protocol ()->Extract (Archive.Protocol (), "7:\\\\out\\", "7://pkg.zip");
    if (fw::fuzz::BreakModule () && (Status == EFI_SECURITY_VIOLATION)) {
      // The fault shown by the promise test: a refused member written beside "out".
      Storage.WriteFile (kMediaId, "evil.txt", { 'x' });
    }

    std::vector<std::string>  Paths;
    Walk (Storage, "", &Paths);
    for (const std::string &Path : Paths) {
      // Names on the volume compare without regard to case.
      std::string  Lower;
      for (char C : Path) {
        Lower.push_back ((C >= 'A' && C <= 'Z') ? char (C - 'A' + 'a') : C);
      }
      Require ((Lower == "pkg.zip") || (Lower == "out") || (Lower.rfind ("out\\", 0) == 0));
    }
    if ((Status == EFI_SECURITY_VIOLATION) || (Status == EFI_VOLUME_CORRUPTED)) {
      Require (!Storage.Exists (kMediaId, "out"));
      Require (Storage.UsedBytes (kMediaId) == Before);
    }
  }
  fw::Dxe ().Reset ();
  return 0;
}
