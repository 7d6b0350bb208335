/** @file
  The firmware's archive service (ARCHIVE_EXTRACT_PROTOCOL) on the host:
  ".zip" archives read with libarchive, their entries written through the
  Simple File System of the emulated disk that the "N:" paths name.

  Entry names use '/' ("EFI/Boot/bootx64.efi"); on the volume they become
  '\'-separated paths under the destination directory, whose missing
  directories are created.  The whole archive is read and every entry name
  checked before anything is written: an entry that is absolute, names a
  volume (':'), climbs out of the destination ("../") or is neither a file
  nor a directory refuses the archive (EFI_SECURITY_VIOLATION), and a
  corrupt archive fails (EFI_VOLUME_CORRUPTED), both with nothing written.

  The archive is read from its file 256 KB at a time (libarchive with read
  and seek callbacks over the volume's file) and each entry's data is
  written as it is unpacked, through two buffers that the service keeps
  from call to call, so an archive of any size takes the same small amount
  of memory.  That makes two passes: the first reads every header
  and every entry's data (checksums included) and keeps nothing, the second
  writes.
**/
#ifndef EMULATOR_ARCHIVE_EXTRACT_SERVICE_H_
#define EMULATOR_ARCHIVE_EXTRACT_SERVICE_H_

#include <string>
#include <utility>
#include <vector>

#include <Uefi.h>
#include <Protocol/ArchiveExtract.h>

namespace Emulator {

class ArchiveExtractService {
public:
  explicit ArchiveExtractService (EFI_BOOT_SERVICES *BootServices);
  ~ArchiveExtractService ();
  ArchiveExtractService (const ArchiveExtractService &) = delete;
  ArchiveExtractService &operator= (const ArchiveExtractService &) = delete;

  EFI_STATUS Install ();
  ARCHIVE_EXTRACT_PROTOCOL *Protocol () { return &Table_.Protocol; }

  // (destination, archive) of every call, and each call's result.
  const std::vector<std::pair<std::string, std::string>> &Calls () const { return Calls_; }
  const std::vector<EFI_STATUS> &Results () const { return Results_; }

  EFI_STATUS Extract (const std::string &Destination, const std::string &Archive);

private:
  struct Table {
    ARCHIVE_EXTRACT_PROTOCOL  Protocol;
    ArchiveExtractService     *Owner;
  };
  static EFI_STATUS EFIAPI Thunk (IN ARCHIVE_EXTRACT_PROTOCOL *This, IN CONST CHAR8 *Destination,
                                  IN CONST CHAR8 *Archive);

  EFI_BOOT_SERVICES  *Bs_;
  Table              Table_ {};
  EFI_HANDLE         Handle_ = nullptr;
  std::vector<std::pair<std::string, std::string>> Calls_;
  std::vector<EFI_STATUS> Results_;
  std::vector<char>  ReadBuffer_;   // the archive's bytes
  std::vector<char>  DataBuffer_;   // an entry's unpacked data
};

}  // namespace Emulator

#endif
