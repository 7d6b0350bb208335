/** @file
  ARCHIVE_EXTRACT_PROTOCOL over libarchive.
**/
#include "ArchiveExtractService.h"

#include <algorithm>
#include <cctype>

#include <archive.h>
#include <archive_entry.h>

#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

namespace Emulator {

namespace {

struct Entry {
  std::vector<std::u16string> Path;   // components below the destination
  bool                        Directory = false;
  std::string                 Data;
};

// Splits "N:rest" into the media id and the rest.
bool SplitVolumePath (const std::string &Path, unsigned *MediaId, std::string *Rest)
{
  size_t Colon = Path.find (':');
  if ((Colon == std::string::npos) || (Colon == 0) || (Colon > 3)) {
    return false;
  }
  unsigned Id = 0;
  for (size_t I = 0; I < Colon; I++) {
    if (!std::isdigit ((unsigned char)Path[I])) {
      return false;
    }
    Id = Id * 10 + (unsigned)(Path[I] - '0');
  }
  if (Id > 0xFF) {
    return false;
  }
  *MediaId = Id;
  *Rest    = Path.substr (Colon + 1);
  return true;
}

//
// Components of a relative path, '/' and '\' alike; empty ones and "." are
// dropped and ".." goes one level up.  False for a name that is absolute,
// names a volume, holds a control character or climbs above its start.
//
bool SplitRelative (const std::string &Name, bool AllowLeadingSeparator, std::vector<std::u16string> *Out)
{
  Out->clear ();
  if (Name.empty ()) {
    return false;
  }
  if (!AllowLeadingSeparator && ((Name[0] == '/') || (Name[0] == '\\'))) {
    return false;
  }
  std::u16string Part;
  for (size_t I = 0; I <= Name.size (); I++) {
    unsigned char C = (I < Name.size ()) ? (unsigned char)Name[I] : '/';
    if ((C == '/') || (C == '\\')) {
      if (Part == u"..") {
        if (Out->empty ()) {
          return false;
        }
        Out->pop_back ();
      } else if (!Part.empty () && (Part != u".")) {
        Out->push_back (Part);
      }
      Part.clear ();
    } else if ((C == ':') || (C < 0x20) || (C == 0x7F)) {
      return false;
    } else {
      Part.push_back ((char16_t)C);
    }
  }
  return true;
}

}  // namespace

ArchiveExtractService::ArchiveExtractService (EFI_BOOT_SERVICES *BootServices) : Bs_ (BootServices)
{
  Table_.Protocol.Extract = Thunk;
  Table_.Owner            = this;
}

ArchiveExtractService::~ArchiveExtractService ()
{
  if (Handle_ != nullptr) {
    Bs_->UninstallProtocolInterface (Handle_, &gArchiveExtractProtocolGuid, &Table_.Protocol);
  }
}

EFI_STATUS ArchiveExtractService::Install ()
{
  return Bs_->InstallProtocolInterface (&Handle_, &gArchiveExtractProtocolGuid, EFI_NATIVE_INTERFACE, &Table_.Protocol);
}

EFI_STATUS EFIAPI ArchiveExtractService::Thunk (IN ARCHIVE_EXTRACT_PROTOCOL *This, IN CONST CHAR8 *Destination,
                                                IN CONST CHAR8 *Archive)
{
  if ((This == nullptr) || (Destination == nullptr) || (Archive == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Owner = reinterpret_cast<Table *> (This)->Owner;
  EFI_STATUS Status = Owner->Extract ((const char *)Destination, (const char *)Archive);
  Owner->Calls_.push_back ({ (const char *)Destination, (const char *)Archive });
  Owner->Results_.push_back (Status);
  return Status;
}

namespace {

class Volume {
public:
  Volume (EFI_BOOT_SERVICES *Bs, unsigned MediaId) : Bs_ (Bs)
  {
    UINTN      Count   = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR (Bs->LocateHandleBuffer (ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles))) {
      return;
    }
    for (UINTN I = 0; I < Count; I++) {
      EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
      if (!EFI_ERROR (Bs->HandleProtocol (Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
          (BlockIo->Media != nullptr) && (BlockIo->Media->MediaId == MediaId) &&
          !EFI_ERROR (Bs->HandleProtocol (Handles[I], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs))) {
        if (EFI_ERROR (Fs->OpenVolume (Fs, &Root_))) {
          Root_ = nullptr;
        }
        break;
      }
    }
    Bs->FreePool (Handles);
  }
  ~Volume ()
  {
    if (Root_ != nullptr) {
      Root_->Close (Root_);
    }
  }
  bool Found () const { return Root_ != nullptr; }

  EFI_STATUS ReadFile (const std::vector<std::u16string> &Path, std::string *Data)
  {
    EFI_FILE_PROTOCOL *File = nullptr;
    std::u16string Joined;
    for (auto &P : Path) {
      Joined += (Joined.empty () ? u"" : u"\\") + P;
    }
    EFI_STATUS Status = Root_->Open (Root_, &File, (CHAR16 *)Joined.c_str (), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR (Status)) {
      return EFI_NOT_FOUND;
    }
    Data->clear ();
    std::vector<char> Chunk (1 << 16);
    for (;;) {
      UINTN Size = Chunk.size ();
      Status = File->Read (File, &Size, Chunk.data ());
      if (EFI_ERROR (Status) || (Size == 0)) {
        break;
      }
      Data->append (Chunk.data (), Size);
    }
    File->Close (File);
    return Status;
  }

  // Opens (creating when missing) the directory at Path; the caller closes it.
  EFI_STATUS OpenDirectory (const std::vector<std::u16string> &Path, EFI_FILE_PROTOCOL **Dir)
  {
    EFI_FILE_PROTOCOL *Current = nullptr;
    EFI_STATUS Status = Root_->Open (Root_, &Current, (CHAR16 *)u"\\", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    for (auto &P : Path) {
      EFI_FILE_PROTOCOL *Next = nullptr;
      Status = Current->Open (Current, &Next, (CHAR16 *)P.c_str (),
                              EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
      Current->Close (Current);
      if (EFI_ERROR (Status)) {
        return Status;
      }
      Current = Next;
    }
    *Dir = Current;
    return EFI_SUCCESS;
  }

  EFI_STATUS WriteFile (const std::vector<std::u16string> &Path, const std::string &Data)
  {
    std::vector<std::u16string> Parent (Path.begin (), Path.end () - 1);
    EFI_FILE_PROTOCOL *Dir = nullptr;
    EFI_STATUS Status = OpenDirectory (Parent, &Dir);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    CHAR16 *Name = (CHAR16 *)Path.back ().c_str ();
    EFI_FILE_PROTOCOL *File = nullptr;
    if (!EFI_ERROR (Dir->Open (Dir, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
      File->Delete (File);
      File = nullptr;
    }
    Status = Dir->Open (Dir, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    Dir->Close (Dir);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    const size_t Chunk = 1 << 20;
    for (size_t Offset = 0; Offset < Data.size (); Offset += Chunk) {
      UINTN Size = (UINTN)std::min (Chunk, Data.size () - Offset);
      Status = File->Write (File, &Size, (VOID *)(Data.data () + Offset));
      if (EFI_ERROR (Status)) {
        break;
      }
    }
    File->Close (File);
    return Status;
  }

private:
  EFI_BOOT_SERVICES *Bs_;
  EFI_FILE_PROTOCOL *Root_ = nullptr;
};

// Reads every entry of a zip archive held in memory.
EFI_STATUS ReadZip (const std::string &Bytes, std::vector<Entry> *Entries)
{
  struct archive *A = archive_read_new ();
  if (A == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  archive_read_support_format_zip (A);
  EFI_STATUS Status = EFI_SUCCESS;
  if (archive_read_open_memory (A, Bytes.data (), Bytes.size ()) != ARCHIVE_OK) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  while (!EFI_ERROR (Status)) {
    struct archive_entry *E = nullptr;
    int R = archive_read_next_header (A, &E);
    if (R == ARCHIVE_EOF) {
      break;
    }
    if (R != ARCHIVE_OK) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    const char *Name = archive_entry_pathname (E);
    Entry Item;
    mode_t Type = archive_entry_filetype (E);
    if ((Name == nullptr) || ((Type != AE_IFREG) && (Type != AE_IFDIR)) || !SplitRelative (Name, false, &Item.Path)) {
      Status = EFI_SECURITY_VIOLATION;
      break;
    }
    Item.Directory = (Type == AE_IFDIR);
    if (Item.Path.empty () && !Item.Directory) {
      Status = EFI_SECURITY_VIOLATION;
      break;
    }
    char Buffer[1 << 14];
    for (;;) {
      la_ssize_t N = archive_read_data (A, Buffer, sizeof (Buffer));
      if (N == 0) {
        break;
      }
      if (N < 0) {
        Status = EFI_VOLUME_CORRUPTED;
        break;
      }
      Item.Data.append (Buffer, (size_t)N);
    }
    Entries->push_back (std::move (Item));
  }
  archive_read_free (A);
  return Status;
}

}  // namespace

EFI_STATUS ArchiveExtractService::Extract (const std::string &Destination, const std::string &Archive)
{
  unsigned DestId = 0;
  unsigned ArchiveId = 0;
  std::string DestRest;
  std::string ArchiveRest;
  std::vector<std::u16string> DestPath;
  std::vector<std::u16string> ArchivePath;
  if (!SplitVolumePath (Destination, &DestId, &DestRest) || !SplitVolumePath (Archive, &ArchiveId, &ArchiveRest) ||
      !SplitRelative (DestRest.empty () ? "\\" : DestRest, true, &DestPath) ||
      !SplitRelative (ArchiveRest, true, &ArchivePath) || ArchivePath.empty ()) {
    return EFI_INVALID_PARAMETER;
  }

  std::string Bytes;
  {
    Volume Source (Bs_, ArchiveId);
    if (!Source.Found ()) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = Source.ReadFile (ArchivePath, &Bytes);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  std::vector<Entry> Entries;
  EFI_STATUS Status = ReadZip (Bytes, &Entries);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Volume Target (Bs_, DestId);
  if (!Target.Found ()) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Dir = nullptr;
  Status = Target.OpenDirectory (DestPath, &Dir);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Dir->Close (Dir);

  for (auto &E : Entries) {
    std::vector<std::u16string> Path = DestPath;
    Path.insert (Path.end (), E.Path.begin (), E.Path.end ());
    if (E.Directory) {
      Status = Target.OpenDirectory (Path, &Dir);
      if (!EFI_ERROR (Status)) {
        Dir->Close (Dir);
      }
    } else {
      Status = Target.WriteFile (Path, E.Data);
    }
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace Emulator
