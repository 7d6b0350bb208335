/** @file
  Fuzz target of the configuration package: the download, its digest
  check, the unpacking onto the scratch RAM disk, "sys_config.xml" with its
  file list and the settings file it names, through
  FetchConfigurationPackage with the archive and XML services, a scripted
  download service and a second disk beside the scratch disk.  The target
  zips the package from the input.

  Promises checked: a package whose digest is not the plan's is refused and
  nothing of it is unpacked; the settings text handed back is the content
  of a file of the package, and its SHA-256 is the one "sys_config.xml"
  gives for the settings file; nothing is read from the other disk.

  Input: byte 0 bit 0 set gives the plan a wrong digest for the package.
  Then files, each a name length (1 byte), the name, a data length (2
  bytes, little endian) and the data.  In a file's data "{sha256:N}"
  becomes the SHA-256 (hexadecimal) of the data of file N (0-9), so that
  "sys_config.xml" can name the digests of the other files.
**/
#include <DxeEmulator.h>
#include <ArchiveExtractService.h>
#include <HttpDownloadDouble.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <XmlParserService.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OsRecoveryConfig.h"

#include <FuzzPromise.h>

#include "FuzzHarness.h"

namespace {

constexpr UINT8  kScratchMediaId = 7;
constexpr UINT8  kOtherMediaId   = 3;
const char       kPackageUrl[]   = "https://recovery-service.example/files/cfg.zip";
const char       kOtherSecret[]  = "<?xml version=\"1.0\"?><secret>on the other disk</secret>";

using File = std::pair<std::string, std::string>;

std::string
Sha256Hex (const std::string &Data)
{
  unsigned char  Digest[EVP_MAX_MD_SIZE];
  unsigned int   Length = 0;
  EVP_Digest (Data.data (), Data.size (), Digest, &Length, EVP_sha256 (), nullptr);
  static const char  Hex[] = "0123456789abcdef";
  std::string        Out;
  for (unsigned I = 0; I < Length; I++) {
    Out += Hex[Digest[I] >> 4];
    Out += Hex[Digest[I] & 15];
  }
  return Out;
}

std::vector<File>
ReadFiles (const uint8_t *Data, size_t Size)
{
  std::vector<File>  Files;
  size_t             At = 0;
  while ((At < Size) && (Files.size () < 10)) {
    size_t  NameLength = Data[At++];
    if (Size - At < NameLength + 2) {
      break;
    }
    std::string  Name (reinterpret_cast<const char *> (Data + At), NameLength);
    At += NameLength;
    size_t  DataLength = Data[At] | (size_t (Data[At + 1]) << 8);
    At += 2;
    DataLength = (DataLength > Size - At) ? Size - At : DataLength;
    Files.emplace_back (Name, std::string (reinterpret_cast<const char *> (Data + At), DataLength));
    At += DataLength;
  }
  // "{sha256:N}" names the digest of file N (as it is before its own digests go in).
  std::vector<std::string>  Digests;
  for (const File &F : Files) {
    Digests.push_back (Sha256Hex (F.second));
  }
  for (File &F : Files) {
    for (size_t Token = F.second.find ("{sha256:"); Token != std::string::npos; Token = F.second.find ("{sha256:", Token)) {
      size_t  Index = (Token + 9 < F.second.size ()) ? size_t (F.second[Token + 8] - '0') : Digests.size ();
      if ((Index >= Digests.size ()) || (F.second[Token + 9] != '}')) {
        Token++;
        continue;
      }
      F.second.replace (Token, 10, Digests[Index]);
      Token += Digests[Index].size ();
    }
  }
  return Files;
}

std::vector<uint8_t>
Zip (const std::vector<File> &Files)
{
  std::vector<uint8_t>  Out (1 << 20);
  size_t                Used = 0;
  struct archive        *A = archive_write_new ();
  archive_write_set_format_zip (A);
  archive_write_set_option (A, "zip", "compression", "store");
  if (archive_write_open_memory (A, Out.data (), Out.size (), &Used) != ARCHIVE_OK) {
    archive_write_free (A);
    return {};
  }
  for (const File &F : Files) {
    struct archive_entry  *E = archive_entry_new ();
    archive_entry_set_pathname (E, F.first.c_str ());
    archive_entry_set_filetype (E, AE_IFREG);
    archive_entry_set_perm (E, 0644);
    archive_entry_set_size (E, la_int64_t (F.second.size ()));
    if (archive_write_header (A, E) == ARCHIVE_OK) {
      archive_write_data (A, F.second.data (), F.second.size ());
    }
    archive_entry_free (E);
  }
  archive_write_close (A);
  archive_write_free (A);
  Out.resize (Used);
  return Out;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }
  std::vector<File>     Files   = ReadFiles (Data + 1, Size - 1);
  std::vector<uint8_t>  Package = Zip (Files);
  if (Package.empty ()) {
    return 0;
  }
  bool  WrongDigest = (Data[0] & 1) != 0;

  fw::fuzz::FreshBootServices ();
  mRecoveryUi  = nullptr;
  {
    Emulator::XmlParserService         XmlService (gBS);
    Emulator::ArchiveExtractService    Archive (gBS);
    fw::services::RecoveryUiStandIn    Ui (gBS);
    fw::services::HttpDownloadDouble   Http (gBS);
    fw::storage::RamDiskStorage        Storage (gBS);
    Require (XmlService.Install () == EFI_SUCCESS);
    Require (Archive.Install () == EFI_SUCCESS);
    Require (Ui.Install () == EFI_SUCCESS);
    Require (Http.Install () == EFI_SUCCESS);
    fw::services::ScriptedReply  Reply;
    Reply.Body = Package;
    Http.Script (kPackageUrl, Reply);
    Http.SetWriter ([&Storage] (const std::string &Target, const std::vector<uint8_t> &Body) {
      size_t  Colon = Target.find (':');
      size_t  Start = Target.find_first_not_of ("\\/", Colon + 1);
      if ((Colon == std::string::npos) || (Start == std::string::npos)) {
        return EFI_INVALID_PARAMETER;
      }
      return Storage.WriteFile (uint8_t (std::stoi (Target.substr (0, Colon))), Target.substr (Start), Body);
    });

    RECOVERY_CONTEXT  Context {};
    Context.Ui                  = Ui.Protocol ();
    Context.ArchiveExtract      = Archive.Protocol ();
    Context.ScratchDisk.Size    = 4;
    Context.ScratchDisk.Kind    = RAM_DISK_KIND_RAM_DISK;
    Context.ScratchDisk.Label   = const_cast<CHAR8 *> ("CALSIZERAM");
    Context.ScratchDisk.MediaId = kScratchMediaId;
    Context.ScratchDisk.Handle  = Storage.AddFileSystem ({}, "CALSIZERAM", 4 << 20, kScratchMediaId);
    Require (Storage.AddFileSystem ({}, "OTHER", 1 << 20, kOtherMediaId) != nullptr);
    Require (Storage.WriteFile (kOtherMediaId, "sys_settings_fmo.xml",
                                std::vector<uint8_t> (kOtherSecret, kOtherSecret + sizeof (kOtherSecret) - 1)) == EFI_SUCCESS);

    std::string    Sha256 = WrongDigest ? Sha256Hex ("not the package") : Sha256Hex (std::string (Package.begin (), Package.end ()));
    CHAR8          TargetPath[DOWNLOAD_PATH_SIZE]   = "7://cfg.zip";
    CHAR8          Extraction[DOWNLOAD_PATH_SIZE]   = "7:\\\\";
    DOWNLOAD_ITEM  Item {};
    Item.FileType            = FILE_TYPE_ZIP;
    Item.TargetPath          = TargetPath;
    Item.ExtractionDirectory = Extraction;
    Item.FileName            = const_cast<CHAR8 *> ("cfg.zip");
    Item.Url                 = const_cast<CHAR8 *> (kPackageUrl);
    Item.Sha256              = Sha256.data ();
    Item.Flag                = 1;

    CHAR8       *Text  = nullptr;
    UINTN       Length = 0;
    EFI_STATUS  Status = FetchConfigurationPackage (&Context, &Item, &Text, &Length);
    if (fw::fuzz::BreakModule () && WrongDigest && EFI_ERROR (Status)) {
      // The fault shown by the promise test: a package with the wrong digest unpacked and read.
      Status = EFI_SUCCESS;
    }
    if (WrongDigest) {
      Require (EFI_ERROR (Status));
      std::vector<fw::storage::FileEntry>  Left = Storage.List (kScratchMediaId, "");
      for (const fw::storage::FileEntry &E : Left) {
        Require ((E.Name == ".") || (E.Name == "..") || (E.Name == "cfg.zip"));
      }
    }
    if (!EFI_ERROR (Status)) {
      std::string  Settings (Text, Length);
      bool         InPackage = false;
      for (const File &F : Files) {
        InPackage = InPackage || (F.second == Settings);
      }
      Require (InPackage);
      Require (Settings != kOtherSecret);
      Require (mSettingsFileSha256 != nullptr);
      std::string  Named (mSettingsFileSha256);
      for (char &C : Named) {
        C = char (((C >= 'A') && (C <= 'F')) ? C - 'A' + 'a' : C);
      }
      Require (Named.substr (0, 64) == Sha256Hex (Settings));
    }
    if (Text != nullptr) {
      FreePool (Text);
    }
    FreeConfigurationState ();
  }
  mRecoveryUi = nullptr;
  fw::Dxe ().Reset ();
  return 0;
}
