/** @file
  ARCHIVE_EXTRACT_PROTOCOL over libarchive.
**/
#include "ArchiveExtractService.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <archive.h>
#include <archive_entry.h>

#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

namespace Emulator {

namespace {

// Archives are read, and entries written, in pieces of this size.
constexpr size_t kChunk = 256 << 10;

// One archive entry as ZipReader::Next reports it. The name "a/b" gives the components a and b; a
// directory entry that means the destination itself has an empty Path.
struct Entry {
  std::vector<std::u16string> Path;   // components below the destination
  bool                        Directory = false;
  UINT64                      Size = 0;        // the size its header declares
};

// Splits "N:rest" into the media id and the rest.
bool SplitVolumePath (const std::string &Path, unsigned *MediaId, std::string *Rest)
{
  size_t Colon = Path.find (':');
  // Allows one to three digits before the colon, so the id is at most 999 and cannot overflow
  // before the range check below. "1:/a" gives 1 and "/a", while ":/a" is refused. The outputs are
  // written only on success.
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
  // Runs one step past the end with a '/' put in, so the last component is handled like the
  // others. "a/./b/../c" pushes a, drops ".", pushes b, removes it again at ".." and pushes c,
  // which leaves a and c.
  for (size_t I = 0; I <= Name.size (); I++) {
    unsigned char C = (I < Name.size ()) ? (unsigned char)Name[I] : '/';
    if ((C == '/') || (C == '\\')) {
      if (Part == u"..") {
        // Checked at each "..", so "a/../../b" fails at the second one, although a name follows.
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
  // Thunk is a static function and receives only the protocol pointer, so the owner is kept in the
  // same structure. Once installed, the address of Table_ is known outside, and this object must
  // stay where it is.
  Table_.Owner            = this;
}

ArchiveExtractService::~ArchiveExtractService ()
{
  // Handle_ is filled in by Install. The boot services must still be usable when this object is
  // destroyed.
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
  // Calls refused here reach neither Calls_ nor Results_.
  if ((This == nullptr) || (Destination == nullptr) || (Archive == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast works because the protocol passed in is the one at the start of a Table.
  auto *Owner = reinterpret_cast<Table *> (This)->Owner;
  EFI_STATUS Status = Owner->Extract ((const char *)Destination, (const char *)Archive);
  // Recorded after Extract returns, whether it succeeded or not. Both lists grow together, so the
  // same index in each means the same call.
  Owner->Calls_.push_back ({ (const char *)Destination, (const char *)Archive });
  Owner->Results_.push_back (Status);
  return Status;
}

namespace {

// Finds an emulated volume by its media id and keeps its root directory open for as long as the
// object lives. The other methods use Root_ without a check, so callers must test Found () first.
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
      // Both protocols must be on the same handle. A device with the right id but no file system
      // is passed over; the first handle that has both ends the search, even when its volume does
      // not open.
      if (!EFI_ERROR (Bs->HandleProtocol (Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
          (BlockIo->Media != nullptr) && (BlockIo->Media->MediaId == MediaId) &&
          !EFI_ERROR (Bs->HandleProtocol (Handles[I], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs))) {
        // Reset after a failed open, so that Found () is false and the destructor closes nothing.
        if (EFI_ERROR (Fs->OpenVolume (Fs, &Root_))) {
          Root_ = nullptr;
        }
        break;
      }
    }
    // The handle array was allocated by LocateHandleBuffer and belongs to the caller.
    Bs->FreePool (Handles);
  }
  ~Volume ()
  {
    if (Root_ != nullptr) {
      Root_->Close (Root_);
    }
  }
  bool Found () const { return Root_ != nullptr; }

  // The free space the volume's file system reports.
  EFI_STATUS FreeSpace (UINT64 *Bytes)
  {
    UINTN Size = 0;
    // Called with no buffer, only to learn the size. EFI_BUFFER_TOO_SMALL is the one useful
    // answer; a success here would give no size to work with and is turned into a device error.
    EFI_STATUS Status = Root_->GetInfo (Root_, &gEfiFileSystemInfoGuid, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
    }
    // Elements of 8 bytes give the info structure its alignment. The size is rounded up: 37 bytes
    // take 5 elements.
    std::vector<UINT64> Info ((Size + sizeof (UINT64) - 1) / sizeof (UINT64));
    Status = Root_->GetInfo (Root_, &gEfiFileSystemInfoGuid, &Size, Info.data ());
    if (!EFI_ERROR (Status)) {
      *Bytes = reinterpret_cast<EFI_FILE_SYSTEM_INFO *> (Info.data ())->FreeSpace;
    }
    return Status;
  }

  // Opens the file at Path for reading; the caller closes it.
  EFI_STATUS OpenFile (const std::vector<std::u16string> &Path, EFI_FILE_PROTOCOL **File)
  {
    // Joins the components with backslashes and no leading one, so EFI and a.zip become
    // "EFI\a.zip", opened relative to the root.
    std::u16string Joined;
    for (auto &P : Path) {
      Joined += (Joined.empty () ? u"" : u"\\") + P;
    }
    // Every reason for a failed open is reported as EFI_NOT_FOUND.
    if (EFI_ERROR (Root_->Open (Root_, File, (CHAR16 *)Joined.c_str (), EFI_FILE_MODE_READ, 0))) {
      return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
  }

  // Opens (creating when missing) the directory at Path; the caller closes it.
  EFI_STATUS OpenDirectory (const std::vector<std::u16string> &Path, EFI_FILE_PROTOCOL **Dir)
  {
    EFI_FILE_PROTOCOL *Current = nullptr;
    // Opens a second handle to the root, so the loop can close each level alike and Root_ stays
    // open. An empty Path returns this handle.
    EFI_STATUS Status = Root_->Open (Root_, &Current, (CHAR16 *)u"\\", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    for (auto &P : Path) {
      EFI_FILE_PROTOCOL *Next = nullptr;
      // The create flag opens a directory that exists and makes one that does not, so missing
      // levels appear one by one.
      Status = Current->Open (Current, &Next, (CHAR16 *)P.c_str (),
                              EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
      // Closed before the status is looked at, so the parent is released on failure too and no
      // more than one level stays open.
      Current->Close (Current);
      if (EFI_ERROR (Status)) {
        return Status;
      }
      Current = Next;
    }
    *Dir = Current;
    return EFI_SUCCESS;
  }

  // Writes the data of the archive's current entry to the file at Path
  // (replacing an existing file), a piece at a time.
  EFI_STATUS WriteEntry (const std::vector<std::u16string> &Path, struct archive *A, std::vector<char> &Buffer)
  {
    // Path must not be empty, which Next ensures by refusing a file without a name. Missing parent
    // directories are created here, so the archive need not list them.
    std::vector<std::u16string> Parent (Path.begin (), Path.end () - 1);
    EFI_FILE_PROTOCOL *Dir = nullptr;
    EFI_STATUS Status = OpenDirectory (Parent, &Dir);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    CHAR16 *Name = (CHAR16 *)Path.back ().c_str ();
    EFI_FILE_PROTOCOL *File = nullptr;
    // An existing file is deleted first, since writing over it would leave its old tail behind
    // shorter data. Delete also closes the handle, so the pointer is only cleared.
    if (!EFI_ERROR (Dir->Open (Dir, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
      File->Delete (File);
      File = nullptr;
    }
    Status = Dir->Open (Dir, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    Dir->Close (Dir);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    for (;;) {
      // Reads from the entry whose header was read last, so this has to run between two calls of
      // Next. 0 means the end of the data and a negative value an error.
      la_ssize_t N = archive_read_data (A, Buffer.data (), Buffer.size ());
      if (N == 0) {
        break;
      }
      if (N < 0) {
        Status = EFI_VOLUME_CORRUPTED;
        break;
      }
      UINTN Size = (UINTN)N;
      Status = File->Write (File, &Size, Buffer.data ());
      // Write sets Size to the number of bytes it took; fewer than asked counts as a full volume.
      if (!EFI_ERROR (Status) && (Size != (UINTN)N)) {
        Status = EFI_VOLUME_FULL;
      }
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

//
// A zip archive read through libarchive from a file on an emulated volume,
// kChunk bytes at a time, with seeks (the central directory is at the end).
//
class ZipReader {
public:
  // Buffer takes the archive's bytes, Scratch an entry's unpacked data.
  ZipReader (EFI_FILE_PROTOCOL *File, std::vector<char> &Buffer, std::vector<char> &Scratch)
    : File_ (File), Buffer_ (Buffer), Scratch_ (Scratch)
  {
    // Both buffers are borrowed and must outlive the reader. They get their full size here because
    // OnRead and the data loops use size () as the length to read.
    Buffer_.resize (kChunk);
    Scratch_.resize (kChunk);
  }
  ~ZipReader ()
  {
    if (A_ != nullptr) {
      archive_read_free (A_);
    }
  }
  ZipReader (const ZipReader &) = delete;
  ZipReader &operator= (const ZipReader &) = delete;

  // Starts (again) at the archive's first entry.
  EFI_STATUS Open ()
  {
    // Going back to the first entry is done with a new libarchive handle, so the one from the
    // previous pass is freed.
    if (A_ != nullptr) {
      archive_read_free (A_);
    }
    A_ = archive_read_new ();
    if (A_ == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Setting the position to all ones moves to the end of the file, so GetPosition returns its
    // size. OnSeek and OnSkip need Size_, so this comes before the archive is opened.
    if (EFI_ERROR (File_->SetPosition (File_, MAX_UINT64)) || EFI_ERROR (File_->GetPosition (File_, &Size_)) ||
        EFI_ERROR (File_->SetPosition (File_, 0))) {
      return EFI_DEVICE_ERROR;
    }
    archive_read_support_format_zip (A_);
    archive_read_set_read_callback (A_, OnRead);
    archive_read_set_seek_callback (A_, OnSeek);
    archive_read_set_skip_callback (A_, OnSkip);
    archive_read_set_callback_data (A_, this);
    // Opening may already call the callbacks, so they and their data pointer are set before it.
    return (archive_read_open1 (A_) == ARCHIVE_OK) ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
  }

  //
  // The next entry's header, its name checked: EFI_END_OF_FILE after the
  // last one, EFI_VOLUME_CORRUPTED for a damaged archive and
  // EFI_SECURITY_VIOLATION for an entry that may not be written.
  //
  EFI_STATUS Next (Entry *Item)
  {
    struct archive_entry *E = nullptr;
    // libarchive skips whatever is left of the previous entry's data by itself.
    int R = archive_read_next_header (A_, &E);
    if (R == ARCHIVE_EOF) {
      return EFI_END_OF_FILE;
    }
    // Warnings are refused along with errors.
    if (R != ARCHIVE_OK) {
      return EFI_VOLUME_CORRUPTED;
    }
    const char *Name = archive_entry_pathname (E);
    mode_t Type = archive_entry_filetype (E);
    // Only regular files and directories pass; a symbolic link or a device entry is refused, and
    // so is a name that is absolute or climbs with "..".
    if ((Name == nullptr) || ((Type != AE_IFREG) && (Type != AE_IFDIR)) || !SplitRelative (Name, false, &Item->Path)) {
      return EFI_SECURITY_VIOLATION;
    }
    Item->Directory = (Type == AE_IFDIR);
    // Names such as "." or "a/.." reduce to no components. For a directory that means the
    // destination itself, but a file would have no name.
    if (Item->Path.empty () && !Item->Directory) {
      return EFI_SECURITY_VIOLATION;
    }
    // An entry that declares no size counts as 0 in Extract's space check; for such an entry a
    // full volume shows up only in WriteEntry.
    Item->Size = (!Item->Directory && archive_entry_size_is_set (E) && (archive_entry_size (E) > 0))
                   ? (UINT64)archive_entry_size (E) : 0;
    return EFI_SUCCESS;
  }

  // Reads the current entry's data to its end, checking it, keeping nothing.
  EFI_STATUS CheckData ()
  {
    // Reading to the end lets libarchive compare the entry's checksum; a mismatch comes back as a
    // negative result.
    std::vector<char> &Buffer = Scratch ();
    for (;;) {
      la_ssize_t N = archive_read_data (A_, Buffer.data (), Buffer.size ());
      if (N == 0) {
        return EFI_SUCCESS;
      }
      if (N < 0) {
        return EFI_VOLUME_CORRUPTED;
      }
    }
  }

  struct archive *Archive () { return A_; }
  std::vector<char> &Scratch () { return Scratch_; }

private:
  static la_ssize_t OnRead (struct archive *A, void *User, const void **Data)
  {
    auto *Self = static_cast<ZipReader *> (User);
    // Size goes in as the buffer's capacity and comes back as the bytes read. At the end of the
    // file it is 0, which libarchive takes as the end of the input.
    UINTN Size = Self->Buffer_.size ();
    if (EFI_ERROR (Self->File_->Read (Self->File_, &Size, Self->Buffer_.data ()))) {
      archive_set_error (A, EIO, "the archive cannot be read");
      return -1;
    }
    *Data = Self->Buffer_.data ();
    return (la_ssize_t)Size;
  }

  static la_int64_t OnSeek (struct archive *A, void *User, la_int64_t Offset, int Whence)
  {
    auto *Self = static_cast<ZipReader *> (User);
    UINT64 Base = 0;
    if (Whence == SEEK_CUR) {
      if (EFI_ERROR (Self->File_->GetPosition (Self->File_, &Base))) {
        return ARCHIVE_FATAL;
      }
    } else if (Whence == SEEK_END) {
      Base = Self->Size_;
    } else if (Whence != SEEK_SET) {
      return ARCHIVE_FATAL;
    }
    // Refuses a move to before the start. The distance is computed as -(Offset + 1) + 1 so that
    // the most negative offset does not overflow: -3 gives 2 + 1 = 3.
    if ((Offset < 0) && ((UINT64)-(Offset + 1) + 1 > Base)) {
      archive_set_error (A, EINVAL, "seek before the archive's start");
      return ARCHIVE_FATAL;
    }
    // A negative offset wraps when cast, and the addition wraps back: -22 from the end of a
    // 100-byte file gives 78. Targets past the end are held at Size_.
    UINT64 Target = std::min<UINT64> (Base + (UINT64)Offset, Self->Size_);
    if (EFI_ERROR (Self->File_->SetPosition (Self->File_, Target))) {
      return ARCHIVE_FATAL;
    }
    return (la_int64_t)Target;
  }

  static la_int64_t OnSkip (struct archive *, void *User, la_int64_t Request)
  {
    auto *Self = static_cast<ZipReader *> (User);
    UINT64 Position = 0;
    // Returning 0 says that nothing was skipped, and libarchive then reads through the bytes
    // instead.
    if ((Request <= 0) || EFI_ERROR (Self->File_->GetPosition (Self->File_, &Position))) {
      return 0;
    }
    // The inner min keeps the subtraction from going below zero. At position 90 of 100, a request
    // for 50 skips 10.
    UINT64 Step = std::min<UINT64> ((UINT64)Request, Self->Size_ - std::min (Position, Self->Size_));
    if (EFI_ERROR (Self->File_->SetPosition (Self->File_, Position + Step))) {
      return 0;
    }
    return (la_int64_t)Step;
  }

  // Borrowed: the reader moves its position but leaves closing it to Extract.
  EFI_FILE_PROTOCOL *File_;
  struct archive    *A_ = nullptr;
  UINT64            Size_ = 0;
  std::vector<char> &Buffer_;
  std::vector<char> &Scratch_;
};

}  // namespace

// Parses both names, opens the archive and the target volume, then goes through the archive twice
// with one ZipReader: first to check everything, then to write. Next applies the same name checks
// in both passes.
EFI_STATUS ArchiveExtractService::Extract (const std::string &Destination, const std::string &Archive)
{
  unsigned DestId = 0;
  unsigned ArchiveId = 0;
  std::string DestRest;
  std::string ArchiveRest;
  std::vector<std::u16string> DestPath;
  std::vector<std::u16string> ArchivePath;
  // An empty rest stands for the root of the destination volume, so "1:" is a valid destination.
  // The archive must name a file, so "1:" and "1:\" are both refused for it. No volume has been
  // touched yet.
  if (!SplitVolumePath (Destination, &DestId, &DestRest) || !SplitVolumePath (Archive, &ArchiveId, &ArchiveRest) ||
      !SplitRelative (DestRest.empty () ? "\\" : DestRest, true, &DestPath) ||
      !SplitRelative (ArchiveRest, true, &ArchivePath) || ArchivePath.empty ()) {
    return EFI_INVALID_PARAMETER;
  }

  Volume Source (Bs_, ArchiveId);
  if (!Source.Found ()) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Source.OpenFile (ArchivePath, &File);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Declared after Source and before the reader, so on every return the reader goes first, then
  // the file is closed, then the root of its volume.
  struct FileCloser {
    EFI_FILE_PROTOCOL *F;
    ~FileCloser () { F->Close (F); }
  } Closer { File };

  Volume Target (Bs_, DestId);
  if (!Target.Found ()) {
    return EFI_NOT_FOUND;
  }
  UINT64 Free = 0;
  Status = Target.FreeSpace (&Free);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // First pass: every header and every entry's data read and checked,
  // nothing kept, nothing written.  An archive whose entries declare more
  // than the destination can hold is refused from its headers, before its
  // data is unpacked.
  //
  ZipReader Reader (File, ReadBuffer_, DataBuffer_);
  Entry     Item;
  UINT64    Declared = 0;
  Status = Reader.Open ();
  while (!EFI_ERROR (Status)) {
    Status = Reader.Next (&Item);
    if (Status == EFI_END_OF_FILE) {
      Status = EFI_SUCCESS;
      break;
    }
    if (!EFI_ERROR (Status)) {
      // Adds no more than the room left below MAX_UINT64, so huge declared sizes cannot wrap round
      // to a small total. A total equal to the free space is accepted.
      Declared += std::min<UINT64> (Item.Size, MAX_UINT64 - Declared);
      if (Declared > Free) {
        Status = EFI_VOLUME_FULL;
      }
    }
    if (!EFI_ERROR (Status) && !Item.Directory) {
      Status = Reader.CheckData ();
    }
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_FILE_PROTOCOL *Dir = nullptr;
  // Runs only after the first pass, so a refused archive does not create the destination. An
  // archive without entries still does.
  Status = Target.OpenDirectory (DestPath, &Dir);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Only its existence matters here; WriteEntry and OpenDirectory open their own handles from the
  // root.
  Dir->Close (Dir);

  //
  // Second pass: each entry written as it is read.
  //
  Status = Reader.Open ();
  while (!EFI_ERROR (Status)) {
    Status = Reader.Next (&Item);
    if (Status == EFI_END_OF_FILE) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR (Status)) {
      break;
    }
    // Entry names go below the destination: out plus a, b gives out\a\b. The components were
    // already reduced, so none of them is "..".
    std::vector<std::u16string> Path = DestPath;
    Path.insert (Path.end (), Item.Path.begin (), Item.Path.end ());
    if (Item.Directory) {
      Status = Target.OpenDirectory (Path, &Dir);
      if (!EFI_ERROR (Status)) {
        Dir->Close (Dir);
      }
    } else {
      Status = Target.WriteEntry (Path, Reader.Archive (), Reader.Scratch ());
    }
  }
  // Reached only with an error in Status, as success returns from inside the loop. Entries written
  // before the error stay on the volume.
  return Status;
}

}  // namespace Emulator
