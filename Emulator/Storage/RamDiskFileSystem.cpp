/** @file
  In-memory file system with FAT volume semantics.
**/
#include "RamDiskFileSystem.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <set>

#include <unistd.h>

namespace fw::storage {

namespace {

// Every file system's files carry this time; nothing here reads a clock.
constexpr EFI_TIME kFileTime = { 2026, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0 };
// Counted in UTF-16 units and without the terminating zero, as ValidName compares it with the size
// of the string.
constexpr size_t   kMaxName  = 255;
// Used for what is reported (the physical size of a file, the block size of the volume), not for
// what is charged. A file of 1 byte reports 4096 bytes of physical size but adds 1 to Used_.
constexpr uint32_t kClusterSize = 4096;

bool IsSeparator (char16_t C)
{
  return C == u'\\' || C == u'/';
}

// Folds ASCII letters alone, so "Boot" and "BOOT" are one name while accented letters that differ
// in case stay two.
char16_t Fold (char16_t C)
{
  return (C >= u'a' && C <= u'z') ? static_cast<char16_t> (C - u'a' + u'A') : C;
}

// FAT long names: no control characters and none of " * : < > ? |.
bool ValidName (const std::u16string &Name)
{
  // Separators need no test here, because the names that arrive are components from SplitPath,
  // which cuts at both kinds. "." and ".." pass as valid names, so callers have to deal with them
  // first.
  if (Name.empty () || Name.size () > kMaxName) {
    return false;
  }

  for (char16_t C : Name) {
    if (C < 0x20 || C == u'"' || C == u'*' || C == u':' || C == u'<' || C == u'>' || C == u'?' || C == u'|') {
      return false;
    }
  }

  return true;
}

// Empty components are dropped, so leading, doubled and trailing separators make no difference:
// "\a\\b\" gives "a" and "b", and "\" alone gives an empty list. Whether the path was absolute is
// lost here; Walk looks at the first character itself.
std::vector<std::u16string> SplitPath (const std::u16string &Path)
{
  std::vector<std::u16string> Parts;
  std::u16string              Current;
  for (char16_t C : Path) {
    if (IsSeparator (C)) {
      if (!Current.empty ()) {
        Parts.push_back (Current);
      }

      Current.clear ();
    } else {
      Current.push_back (C);
    }
  }

  if (!Current.empty ()) {
    Parts.push_back (Current);
  }

  return Parts;
}

// A linear search without regard to case. NewNode does not look for duplicates, so its callers
// search with this first to keep sibling names unique.
std::shared_ptr<Node> FindChild (const Node &Directory, const std::u16string &Name)
{
  for (const auto &Child : Directory.Children) {
    if (SameName (Child->Name, Name)) {
      return Child;
    }
  }

  return nullptr;
}

// Parent links are raw pointers, so the owning pointer of a node is recovered from its parent's
// child list. The root has no parent and gives nullptr, as does an unlinked node; callers
// therefore treat the root as a case of its own.
std::shared_ptr<Node> SharedOf (Node *Item)
{
  if (Item == nullptr || Item->Parent == nullptr) {
    return nullptr;
  }

  for (const auto &Child : Item->Parent->Children) {
    if (Child.get () == Item) {
      return Child;
    }
  }

  return nullptr;
}

// Outcome of walking a path: the directory that holds (or would hold) the
// last component, its name, and the node when it exists.
struct Walked {
  std::shared_ptr<Node>  Parent;
  std::u16string         Leaf;
  std::shared_ptr<Node>  Found;
};

// Success has three shapes. An existing last component gives Parent, Leaf and Found; a missing one
// gives Parent and Leaf with Found null, which is what Open needs to create it. A path without a
// final name (empty, "\", or ending in "." or "..") gives Found alone, with Parent null. A missing
// directory on the way is EFI_NOT_FOUND.
EFI_STATUS Walk (const std::shared_ptr<Node> &Root, const std::shared_ptr<Node> &Start, const std::u16string &Path,
                 Walked *Out)
{
  std::shared_ptr<Node> Current = (!Path.empty () && IsSeparator (Path[0])) ? Root : Start;
  auto                  Parts   = SplitPath (Path);

  Out->Parent = nullptr;
  Out->Leaf.clear ();
  Out->Found = Current;
  for (size_t Index = 0; Index < Parts.size (); Index++) {
    const std::u16string &Part = Parts[Index];
    bool                  Last = (Index + 1 == Parts.size ());

    if (!Current->Directory) {
      return EFI_NOT_FOUND;
    }

    if (Part == u".") {
      Out->Found = Current;
      continue;
    }

    if (Part == u"..") {
      if (Current == Root) {
        return EFI_NOT_FOUND;
      }

      // The root is in no child list, so SharedOf cannot find it; when the parent is the root, the
      // pointer passed in is used instead.
      std::shared_ptr<Node> Up = (Current->Parent == Root.get ()) ? Root : SharedOf (Current->Parent);
      if (Up == nullptr) {
        return EFI_NOT_FOUND;
      }

      Current    = Up;
      Out->Found = Current;
      continue;
    }

    if (!ValidName (Part)) {
      return EFI_INVALID_PARAMETER;
    }

    std::shared_ptr<Node> Child = FindChild (*Current, Part);
    // The last component succeeds even when Child is null. The caller decides whether a missing
    // name is an error or is to be created.
    if (Last) {
      Out->Parent = Current;
      Out->Leaf   = Part;
      Out->Found  = Child;
      return EFI_SUCCESS;
    }

    if (Child == nullptr || !Child->Directory) {
      return EFI_NOT_FOUND;
    }

    Current = Child;
  }

  return EFI_SUCCESS;
}

// Adds a node to Parent, whose child list becomes its owner; the link back is a raw pointer. The
// Directory argument decides the directory bit, whatever Attribute says, and a file gets the
// archive bit. The caller has checked that the name is valid and not yet taken.
std::shared_ptr<Node> NewNode (Node &Parent, const std::u16string &Name, bool Directory, uint64_t Attribute)
{
  auto Item        = std::make_shared<Node> ();
  Item->Name       = Name;
  Item->Directory  = Directory;
  Item->Attribute  = (Attribute & EFI_FILE_VALID_ATTR) | (Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  if (!Directory) {
    Item->Attribute &= ~EFI_FILE_DIRECTORY;
  }

  Item->Created    = kFileTime;
  Item->Accessed   = kFileTime;
  Item->Modified   = kFileTime;
  Item->Parent     = &Parent;
  Parent.Children.push_back (Item);
  return Item;
}

}  // namespace

//
// Content.
//
Content::~Content ()
{
  // Fd_ is negative as long as the contents are in memory. Closing the descriptor also frees the
  // host file, which has no name left.
  if (Fd_ >= 0) {
    close (Fd_);
  }
}

//
// Moves the contents into an unlinked host file.  The file is reached by
// offset (pread, pwrite): no stream buffer, no seek per access.
//
bool Content::Spill ()
{
  std::FILE *Temporary = std::tmpfile ();
  if (Temporary == nullptr) {
    return false;
  }

  // The duplicate descriptor keeps the unnamed file alive after fclose has closed the original and
  // freed the stream.
  Fd_ = dup (fileno (Temporary));
  std::fclose (Temporary);
  if (Fd_ < 0) {
    return false;
  }

  // WriteFile goes through Fd_, so the descriptor has to be in place before the copy. If the copy
  // fails, Fd_ returns to -1 and Memory_, still untouched, remains the valid contents.
  if (!WriteFile (0, Memory_.data (), Memory_.size ())) {
    close (Fd_);
    Fd_ = -1;
    return false;
  }

  // Swapping with an empty vector gives the memory back; clear () would keep the capacity
  // allocated.
  std::vector<uint8_t> ().swap (Memory_);
  return true;
}

// Loops because pread may return fewer bytes than asked for, and retries when a signal interrupts
// it. Reaching the end of the host file before Count bytes counts as a failure, so true means the
// buffer is full.
bool Content::ReadFile (uint64_t Offset, void *Buffer, size_t Count) const
{
  auto *Out = static_cast<uint8_t *> (Buffer);
  while (Count != 0) {
    ssize_t Done = pread (Fd_, Out, Count, static_cast<off_t> (Offset));
    if (Done < 0 && errno == EINTR) {
      continue;
    }

    if (Done <= 0) {
      return false;
    }

    Out    += Done;
    Offset += static_cast<uint64_t> (Done);
    Count  -= static_cast<size_t> (Done);
  }

  return true;
}

// The counterpart of ReadFile: partial writes are continued from where they stopped. It does not
// touch Size_; Write updates that after success, and Spill has no need to.
bool Content::WriteFile (uint64_t Offset, const void *Buffer, size_t Count)
{
  auto *In = static_cast<const uint8_t *> (Buffer);
  while (Count != 0) {
    ssize_t Done = pwrite (Fd_, In, Count, static_cast<off_t> (Offset));
    if (Done < 0 && errno == EINTR) {
      continue;
    }

    if (Done <= 0) {
      return false;
    }

    In     += Done;
    Offset += static_cast<uint64_t> (Done);
    Count  -= static_cast<size_t> (Done);
  }

  return true;
}

// Gives the whole range or fails, with no short reads. FileHandle::Read therefore cuts the count
// to what the file holds before it calls this.
bool Content::Read (uint64_t Offset, void *Buffer, size_t Count) const
{
  if (Offset + Count > Size_) {
    return false;
  }

  if (Fd_ < 0) {
    std::memcpy (Buffer, Memory_.data () + Offset, Count);
    return true;
  }

  return ReadFile (Offset, Buffer, Count);
}

// Stores the bytes in Memory_ or in the host file, whichever is in use. The move to the host file
// happens once, before the write that would end past the threshold; a write ending exactly at it
// stays in memory. Charging the volume is left to Volume::WriteAt.
bool Content::Write (uint64_t Offset, const void *Buffer, size_t Count)
{
  uint64_t End = Offset + Count;
  if (Fd_ < 0 && End > kSpillThreshold && !Spill ()) {
    return false;
  }

  if (Fd_ < 0) {
    // Growing with zeros also fills a gap before Offset. With 10 bytes present, writing 4 at
    // offset 20 resizes to 24 and leaves bytes 10 to 19 zero.
    if (End > Size_) {
      Memory_.resize (End, 0);
      Size_ = End;
    }

    std::memcpy (Memory_.data () + Offset, Buffer, Count);
    return true;
  }

  //
  // A write past the end grows the host file by itself (a gap reads as
  // zeros), so there is no separate resize.
  //
  if (Offset > Size_ && ftruncate (Fd_, static_cast<off_t> (Offset)) != 0) {
    return false;
  }

  if (!WriteFile (Offset, Buffer, Count)) {
    return false;
  }

  // A write inside the file leaves the size alone; one that passes the end moves it. This comes
  // last, so a failed write does not change the recorded size.
  Size_ = std::max (Size_, End);
  return true;
}

// Growth reads as zeros in both forms. Shrinking does not bring spilled contents back into memory:
// once Fd_ is open, it stays in use until the object is destroyed.
bool Content::Resize (uint64_t Size)
{
  if (Fd_ < 0 && Size > kSpillThreshold && !Spill ()) {
    return false;
  }

  if (Fd_ < 0) {
    Memory_.resize (Size, 0);
  } else if (ftruncate (Fd_, static_cast<off_t> (Size)) != 0) {
    return false;
  }

  Size_ = Size;
  return true;
}

//
// File handles.
//
struct FileHandle {
  EFI_FILE_PROTOCOL        Protocol;   // first: the protocol pointer is the handle
  std::shared_ptr<Volume>  Vol;
  std::shared_ptr<Node>    Item;
  uint64_t                 Position = 0;   // byte offset, or entry index of a directory
  // Fixed when the handle is made. Write, Flush, Delete and changes of file information depend on
  // it.
  bool                     Writable = false;

  // The set of open handles. From looks a pointer up here before anything is read through it, so a
  // pointer whose handle is already closed gives an error code instead of an access to freed
  // memory.
  static std::set<FileHandle *> &Live ()
  {
    static std::set<FileHandle *> Handles;
    return Handles;
  }

  static FileHandle *From (EFI_FILE_PROTOCOL *This)
  {
    auto *Handle = reinterpret_cast<FileHandle *> (This);
    return (This != nullptr && Live ().count (Handle) != 0) ? Handle : nullptr;
  }

  // The handle shares ownership of both the volume and the node. Either can be removed while a
  // handle is open: the objects stay in memory until the last handle goes, and Check reports their
  // state.
  static EFI_FILE_PROTOCOL *Make (const std::shared_ptr<Volume> &Vol, const std::shared_ptr<Node> &Item, bool Writable)
  {
    auto *Handle     = new FileHandle ();
    Handle->Protocol = EFI_FILE_PROTOCOL {
      EFI_FILE_PROTOCOL_REVISION, Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush,
      OpenEx, ReadEx, WriteEx, FlushEx
    };
    Handle->Vol      = Vol;
    Handle->Item     = Item;
    Handle->Writable = Writable;
    Live ().insert (Handle);
    return &Handle->Protocol;
  }

  static void Destroy (FileHandle *Handle)
  {
    Live ().erase (Handle);
    delete Handle;
  }

  // Common checks: a known handle on a volume that is still there.
  static EFI_STATUS Check (EFI_FILE_PROTOCOL *This, FileHandle **Handle)
  {
    *Handle = From (This);
    // On the two later failures *Handle is set although an error is returned. Delete relies on
    // this to close a handle whose volume or file is already gone.
    if (*Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    if ((*Handle)->Vol->Gone ()) {
      return EFI_NO_MEDIA;
    }

    if ((*Handle)->Item->Deleted) {
      return EFI_NOT_FOUND;
    }

    return EFI_SUCCESS;
  }

  // The fixed part plus the name and its terminator. For "a.txt" that is (5 + 1) * 2 = 12 bytes
  // after the fixed part.
  static size_t InfoSize (const std::u16string &Name)
  {
    return SIZE_OF_EFI_FILE_INFO + (Name.size () + 1) * sizeof (CHAR16);
  }

  // The caller has checked that the buffer holds InfoSize (Name) bytes. Name is passed apart from
  // Item because the two can differ: "." and ".." stand for nodes with names of their own, and the
  // root is reported without one.
  static void FillInfo (const Node &Item, const std::u16string &Name, EFI_FILE_INFO *Info)
  {
    Info->Size             = InfoSize (Name);
    Info->FileSize         = Item.Directory ? 0 : Item.Data.Size ();
    // Rounds up to whole clusters: 5000 bytes give (5000 + 4095) / 4096 = 2 clusters, or 8192
    // bytes, and an empty file gives 0.
    Info->PhysicalSize     = Item.Directory ? kClusterSize : (Item.Data.Size () + kClusterSize - 1) / kClusterSize * kClusterSize;
    Info->CreateTime       = Item.Created;
    Info->LastAccessTime   = Item.Accessed;
    Info->ModificationTime = Item.Modified;
    Info->Attribute        = Item.Attribute;
    std::memcpy (Info->FileName, Name.c_str (), (Name.size () + 1) * sizeof (CHAR16));
  }

  // Entries of a directory as Read returns them: "." and ".." first in a
  // subdirectory, then the children in creation order.
  static bool DirectoryEntry (FileHandle &Handle, uint64_t Index, const Node **Item, std::u16string *Name)
  {
    const Node &Directory = *Handle.Item;
    bool        Root      = (Handle.Item == Handle.Vol->Root ());
    if (!Root) {
      if (Index == 0) {
        *Item = &Directory;
        *Name = u".";
        return true;
      }

      if (Index == 1) {
        *Item = Directory.Parent;
        *Name = u"..";
        return true;
      }

      // Skips the two dot entries, so index 2 of a subdirectory is its first child. The root has
      // no dot entries and its index 0 is already a child.
      Index -= 2;
    }

    if (Index >= Directory.Children.size ()) {
      return false;
    }

    *Item = Directory.Children[Index].get ();
    *Name = Directory.Children[Index]->Name;
    return true;
  }

  // FileName is taken relative to the directory behind This, or from the root when it begins with
  // a separator. Existing items are opened, missing ones created if the mode asks for it, and
  // *NewHandle is written on success alone.
  static EFI_STATUS EFIAPI Open (IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN CHAR16 *FileName,
                                 IN UINT64 OpenMode, IN UINT64 Attributes)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (NewHandle == nullptr || FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    // Only read, read with write, and read with write and create are accepted, so a handle that
    // may create is also one that may write.
    if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    {
      return EFI_INVALID_PARAMETER;
    }

    if ((OpenMode & EFI_FILE_MODE_CREATE) != 0 && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) {
      return EFI_INVALID_PARAMETER;
    }

    if (!Handle->Item->Directory) {
      return EFI_NOT_FOUND;
    }

    Walked Where;
    Status = Walk (Handle->Vol->Root (), Handle->Item, FileName, &Where);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
    // An existing item is opened as it is even in create mode: its contents stay and Attributes is
    // ignored. Truncating is up to the caller, as fopen does for "w" by setting the file size to
    // 0.
    if (Where.Found != nullptr) {
      if (Write && (Where.Found->Attribute & EFI_FILE_READ_ONLY) != 0) {
        return EFI_ACCESS_DENIED;
      }

      *NewHandle = Make (Handle->Vol, Where.Found, Write);
      return EFI_SUCCESS;
    }

    if ((OpenMode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }

    // Where.Parent cannot be null here, because Walk succeeds without a found node only for a
    // missing last component. The new handle is writable even if Attributes makes the file
    // read-only, so the creator can fill it.
    auto Created = NewNode (*Where.Parent, Where.Leaf, (Attributes & EFI_FILE_DIRECTORY) != 0, Attributes);
    *NewHandle   = Make (Handle->Vol, Created, true);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close (IN EFI_FILE_PROTOCOL *This)
  {
    // Uses From rather than Check, so a handle can still be closed after its volume is gone or its
    // file deleted.
    FileHandle *Handle = From (This);
    if (Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    Destroy (Handle);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Delete (IN EFI_FILE_PROTOCOL *This)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    // Null means an unknown pointer, with nothing to close. With other errors from Check the
    // handle exists, so the code goes on, closes it and answers with the warning.
    if (Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    // Delete always closes the handle; only a writable handle on an empty
    // file or directory (never the root) deletes.
    Node &Item = *Handle->Item;
    if (!EFI_ERROR (Status) && Handle->Writable && Handle->Item != Handle->Vol->Root () && Item.Children.empty ()) {
      // Other handles may still be open on this item. They keep the node in memory, and their
      // calls then get EFI_NOT_FOUND from Check.
      Handle->Vol->Unlink (Item);
      Status = EFI_SUCCESS;
    } else {
      Status = EFI_WARN_DELETE_FAILURE;
    }

    Destroy (Handle);
    return Status;
  }

  // For a directory, a call returns one entry and a size of 0 marks the end of the list. For a
  // file it returns up to *BufferSize bytes, and a short or zero count marks the end.
  static EFI_STATUS EFIAPI Read (IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, OUT VOID *Buffer)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }

    if (Handle->Item->Directory) {
      const Node     *Item;
      std::u16string Name;
      if (!DirectoryEntry (*Handle, Handle->Position, &Item, &Name)) {
        *BufferSize = 0;
        return EFI_SUCCESS;
      }

      // The position does not move, so the caller can repeat the call with a buffer of the
      // returned size and get the same entry.
      if (*BufferSize < InfoSize (Name)) {
        *BufferSize = InfoSize (Name);
        return EFI_BUFFER_TOO_SMALL;
      }

      FillInfo (*Item, Name, static_cast<EFI_FILE_INFO *> (Buffer));
      *BufferSize = InfoSize (Name);
      Handle->Position++;
      return EFI_SUCCESS;
    }

    const Content &Data = Handle->Item->Data;
    // A position exactly at the end is not an error: it reads 0 bytes and succeeds. Only a
    // position beyond the end fails.
    if (Handle->Position > Data.Size ()) {
      return EFI_DEVICE_ERROR;
    }

    // With 100 bytes in the file, a position of 90 and a request for 64, the result is min (64,
    // 10) = 10 bytes.
    size_t Count = static_cast<size_t> (std::min<uint64_t> (*BufferSize, Data.Size () - Handle->Position));
    if (Count != 0 && !Data.Read (Handle->Position, Buffer, Count)) {
      return EFI_DEVICE_ERROR;
    }

    *BufferSize       = Count;
    Handle->Position += Count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write (IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, IN VOID *Buffer)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }

    if (Handle->Item->Directory) {
      return EFI_UNSUPPORTED;
    }

    if (!Handle->Writable) {
      return EFI_ACCESS_DENIED;
    }

    // Either the whole buffer is written or the call fails, so on success *BufferSize is already
    // right. The position may lie beyond the end; the gap is then filled with zeros and charged as
    // well.
    Status = Handle->Vol->WriteAt (*Handle->Item, Handle->Position, Buffer, *BufferSize);
    if (EFI_ERROR (Status)) {
      *BufferSize = 0;
      return Status;
    }

    Handle->Position += *BufferSize;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPosition (IN EFI_FILE_PROTOCOL *This, OUT UINT64 *Position)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Position == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    if (Handle->Item->Directory) {
      return EFI_UNSUPPORTED;
    }

    *Position = Handle->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition (IN EFI_FILE_PROTOCOL *This, IN UINT64 Position)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Handle->Item->Directory) {
      // The position of a directory is an entry index, so the one move allowed is back to 0, which
      // restarts the listing.
      if (Position != 0) {
        return EFI_UNSUPPORTED;
      }

      Handle->Position = 0;
      return EFI_SUCCESS;
    }

    // The largest value stands for the end of the file. Other values are stored unchecked, even
    // past the end: a later write extends the file, while a read there fails.
    Handle->Position = (Position == MAX_UINT64) ? Handle->Item->Data.Size () : Position;
    return EFI_SUCCESS;
  }

  // In the three kinds of information the size is tested before Buffer, so a caller may pass a
  // size of 0 and a null buffer to learn the size needed.
  static EFI_STATUS EFIAPI GetInfo (IN EFI_FILE_PROTOCOL *This, IN EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                                    OUT VOID *Buffer)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (InformationType == nullptr || BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    const Volume &Vol = *Handle->Vol;
    if (std::memcmp (InformationType, &gEfiFileInfoGuid, sizeof (EFI_GUID)) == 0) {
      // The root is reported with an empty name. The conditional yields a temporary string, which
      // the const reference keeps alive to the end of the block.
      const std::u16string &Name = (Handle->Item == Vol.Root ()) ? std::u16string () : Handle->Item->Name;
      if (*BufferSize < InfoSize (Name)) {
        *BufferSize = InfoSize (Name);
        return EFI_BUFFER_TOO_SMALL;
      }

      if (Buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      FillInfo (*Handle->Item, Name, static_cast<EFI_FILE_INFO *> (Buffer));
      *BufferSize = InfoSize (Name);
      return EFI_SUCCESS;
    }

    if (std::memcmp (InformationType, &gEfiFileSystemInfoGuid, sizeof (EFI_GUID)) == 0) {
      size_t Needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Vol.Label ().size () + 1) * sizeof (CHAR16);
      if (*BufferSize < Needed) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }

      if (Buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      auto *Info       = static_cast<EFI_FILE_SYSTEM_INFO *> (Buffer);
      Info->Size       = Needed;
      Info->ReadOnly   = FALSE;
      Info->VolumeSize = Vol.Capacity ();
      Info->FreeSpace  = Vol.Capacity () - Vol.Used ();
      Info->BlockSize  = kClusterSize;
      std::memcpy (Info->VolumeLabel, Vol.Label ().c_str (), (Vol.Label ().size () + 1) * sizeof (CHAR16));
      *BufferSize = Needed;
      return EFI_SUCCESS;
    }

    if (std::memcmp (InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof (EFI_GUID)) == 0) {
      size_t Needed = (Vol.Label ().size () + 1) * sizeof (CHAR16);
      if (*BufferSize < Needed) {
        *BufferSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }

      if (Buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
      }

      std::memcpy (Buffer, Vol.Label ().c_str (), Needed);
      *BufferSize = Needed;
      return EFI_SUCCESS;
    }

    return EFI_UNSUPPORTED;
  }

  // Stops at the terminator or after MaxChars, whichever comes first, so text that lacks a
  // terminator is not read past its buffer.
  static std::u16string BoundedString (const CHAR16 *Text, size_t MaxChars)
  {
    std::u16string Out;
    for (size_t Index = 0; Index < MaxChars && Text[Index] != 0; Index++) {
      Out.push_back (Text[Index]);
    }

    return Out;
  }

  // Changes size, place, attributes and times together. The checks come first, then the resize,
  // which can still fail, and last the steps that cannot be refused, so a refused request leaves
  // the item as it was.
  static EFI_STATUS SetFileInfo (FileHandle &Handle, UINTN BufferSize, const EFI_FILE_INFO *Info)
  {
    Volume &Vol  = *Handle.Vol;
    Node   &Item = *Handle.Item;
    bool    Root = (Handle.Item == Vol.Root ());

    if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof (CHAR16) || Info->Size < SIZE_OF_EFI_FILE_INFO + sizeof (CHAR16) ||
        Info->Size > BufferSize)
    {
      return EFI_BAD_BUFFER_SIZE;
    }

    if ((Info->Attribute & ~EFI_FILE_VALID_ATTR) != 0) {
      return EFI_INVALID_PARAMETER;
    }

    if (!Handle.Writable) {
      return EFI_ACCESS_DENIED;
    }

    // The exclusive or leaves the bits that differ; a file cannot be turned into a directory or
    // the reverse.
    if (((Info->Attribute ^ Item.Attribute) & EFI_FILE_DIRECTORY) != 0) {
      return EFI_ACCESS_DENIED;
    }

    // The room for the name follows from Info->Size: 12 bytes after the fixed part allow at most 6
    // characters.
    std::u16string Name = BoundedString (Info->FileName, (Info->Size - SIZE_OF_EFI_FILE_INFO) / sizeof (CHAR16));
    // The root can be neither renamed nor resized. A request that asks for neither succeeds but
    // changes nothing.
    if (Root) {
      if (!Name.empty () || Info->FileSize != 0) {
        return EFI_ACCESS_DENIED;
      }

      return EFI_SUCCESS;
    }

    if (Item.Directory && Info->FileSize != 0) {
      return EFI_ACCESS_DENIED;
    }

    // A new name (or a path) moves the item.
    std::shared_ptr<Node> Target;
    std::u16string        Leaf;
    // This comparison is exact, unlike the search in Walk, so a change of case alone counts as a
    // rename.
    if (!Name.empty () && Name != Item.Name) {
      Walked                Where;
      // A relative name starts at the directory that holds the item, so a plain name renames it in
      // place. SharedOf gives nullptr for the root, which is why the next test fills it in.
      std::shared_ptr<Node> Start = SharedOf (Item.Parent);
      if (Item.Parent == Vol.Root ().get ()) {
        Start = Vol.Root ();
      }

      EFI_STATUS Status = Walk (Vol.Root (), Start, Name, &Where);
      if (EFI_ERROR (Status)) {
        return Status;
      }

      // Parent is null when the path has no final name, as with "\" or "..". An existing target is
      // refused rather than replaced, except when it is the item itself, found under another case.
      if (Where.Parent == nullptr || (Where.Found != nullptr && Where.Found.get () != &Item)) {
        return EFI_ACCESS_DENIED;
      }

      // Climbs from the target directory to the root. Moving "a" to "a\b\c" would meet "a" on the
      // way up; allowing it would cut the subtree off from the root and make it its own ancestor.
      for (Node *Up = Where.Parent.get (); Up != nullptr; Up = Up->Parent) {
        if (Up == &Item) {
          return EFI_ACCESS_DENIED;   // into itself
        }
      }

      Target = Where.Parent;
      Leaf   = Where.Leaf;
    }

    // Done before the move because it can fail for lack of space, and the item must then still be
    // under its old name.
    if (!Item.Directory && Info->FileSize != Item.Data.Size ()) {
      EFI_STATUS Status = Vol.Resize (Item, Info->FileSize);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    if (Target != nullptr) {
      // Taken before the erase, since SharedOf searches the very list the item is about to leave.
      std::shared_ptr<Node> Self = SharedOf (&Item);
      auto                 &Siblings = Item.Parent->Children;
      for (auto It = Siblings.begin (); It != Siblings.end (); ++It) {
        if (It->get () == &Item) {
          Siblings.erase (It);
          break;
        }
      }

      Item.Name   = Leaf;
      Item.Parent = Target.get ();
      // The item goes to the end of the list, so even a rename within one directory makes it the
      // last entry of a listing.
      Target->Children.push_back (Self);
    }

    Item.Attribute = Info->Attribute | (Item.Attribute & EFI_FILE_DIRECTORY);
    // A year of 0 means that this time is to be left as it is.
    if (Info->CreateTime.Year != 0) {
      Item.Created = Info->CreateTime;
    }

    if (Info->LastAccessTime.Year != 0) {
      Item.Accessed = Info->LastAccessTime;
    }

    if (Info->ModificationTime.Year != 0) {
      Item.Modified = Info->ModificationTime;
    }

    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetInfo (IN EFI_FILE_PROTOCOL *This, IN EFI_GUID *InformationType, IN UINTN BufferSize,
                                    IN VOID *Buffer)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (InformationType == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    if (std::memcmp (InformationType, &gEfiFileInfoGuid, sizeof (EFI_GUID)) == 0) {
      return SetFileInfo (*Handle, BufferSize, static_cast<const EFI_FILE_INFO *> (Buffer));
    }

    if (std::memcmp (InformationType, &gEfiFileSystemInfoGuid, sizeof (EFI_GUID)) == 0) {
      auto *Info = static_cast<const EFI_FILE_SYSTEM_INFO *> (Buffer);
      if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof (CHAR16) || Info->Size > BufferSize) {
        return EFI_BAD_BUFFER_SIZE;
      }

      Handle->Vol->Label_ = BoundedString (Info->VolumeLabel, (Info->Size - SIZE_OF_EFI_FILE_SYSTEM_INFO) / sizeof (CHAR16));
      return EFI_SUCCESS;
    }

    if (std::memcmp (InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof (EFI_GUID)) == 0) {
      Handle->Vol->Label_ = BoundedString (static_cast<const CHAR16 *> (Buffer), BufferSize / sizeof (CHAR16));
      return EFI_SUCCESS;
    }

    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI Flush (IN EFI_FILE_PROTOCOL *This)
  {
    FileHandle *Handle;
    EFI_STATUS  Status = Check (This, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // There is nothing to write back, since Write hands its bytes to the contents at once. What
    // remains is the check of the handle and its access.
    return Handle->Writable ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }

  // The token-based calls are present in the protocol table but decline, so callers have to use
  // the plain ones.
  static EFI_STATUS EFIAPI OpenEx (IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN CHAR16 *FileName,
                                   IN UINT64 OpenMode, IN UINT64 Attributes, IN OUT EFI_FILE_IO_TOKEN *Token)
  {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI ReadEx (IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI WriteEx (IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FlushEx (IN EFI_FILE_PROTOCOL *This, IN OUT EFI_FILE_IO_TOKEN *Token) { return EFI_UNSUPPORTED; }
};

void CloseAllFileHandles ()
{
  // Works on a copy, because Destroy erases from the live set and would invalidate the iterator of
  // the loop. Handles of all volumes are closed, and pointers still held by callers are unknown
  // from then on.
  auto Handles = FileHandle::Live ();
  for (FileHandle *Handle : Handles) {
    FileHandle::Destroy (Handle);
  }
}

//
// Volume.
//
namespace {

EFI_STATUS EFIAPI OpenVolumeThunk (IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **Root)
{
  if (This == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The protocol pointer is the address of the volume's Sfs_ member, so the cast needs Protocol to
  // stay first in SfsInstance. Owner, set by the constructor, leads back to the volume.
  return reinterpret_cast<Volume::SfsInstance *> (This)->Owner->OpenRoot (Root);
}

}  // namespace

Volume::Volume (uint64_t Capacity, const std::u16string &Label)
  : Capacity_ (Capacity), Label_ (Label), Root_ (std::make_shared<Node> ())
{
  Root_->Directory = true;
  Root_->Attribute = EFI_FILE_DIRECTORY;
  Root_->Created   = kFileTime;
  Root_->Accessed  = kFileTime;
  Root_->Modified  = kFileTime;
  Sfs_.Protocol    = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL { EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolumeThunk };
  // A raw pointer to this object, so the volume has to stay at its address while the protocol is
  // in use.
  Sfs_.Owner       = this;
}

// A call makes a new writable handle on the root. shared_from_this requires the volume to be held
// by a shared_ptr; through it an open handle keeps the volume in memory after removal, when calls
// answer EFI_NO_MEDIA.
EFI_STATUS Volume::OpenRoot (EFI_FILE_PROTOCOL **Root)
{
  if (Gone_) {
    return EFI_NO_MEDIA;
  }

  *Root = FileHandle::Make (shared_from_this (), Root_, true);
  return EFI_SUCCESS;
}

EFI_STATUS Volume::Resize (Node &File, uint64_t Size)
{
  uint64_t Old = File.Data.Size ();
  // Compares the growth with the space left. With a capacity of 1000, 900 used and a file going
  // from 300 to 450, the growth of 150 exceeds the 100 left. Shrinking skips the test.
  if (Size > Old && Size - Old > Capacity_ - Used_) {
    return EFI_VOLUME_FULL;
  }

  if (!File.Data.Resize (Size)) {
    return EFI_DEVICE_ERROR;
  }

  // Comes after the contents have changed, so a failed resize leaves the charge as it was. Used_
  // thus stays the sum of the file sizes.
  Used_ = Used_ - Old + Size;
  File.Modified = kFileTime;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::WriteAt (Node &File, uint64_t Offset, const void *Data, size_t Size)
{
  uint64_t Old = File.Data.Size ();
  uint64_t End = Offset + Size;
  // The sum wrapped around; without this test a huge offset would look like a write near the
  // start.
  if (End < Offset) {
    return EFI_INVALID_PARAMETER;
  }

  // The charge covers the gap too: 10 bytes written at offset 500 of a 100-byte file cost 510 -
  // 100 = 410. Overwriting existing bytes costs nothing.
  if (End > Old && End - Old > Capacity_ - Used_) {
    return EFI_VOLUME_FULL;
  }

  // An empty write within the file is skipped, so Data may be null there. An empty write past the
  // end still extends the file to Offset.
  if (Size != 0 || End > Old) {
    if (!File.Data.Write (Offset, Data, Size)) {
      return EFI_DEVICE_ERROR;
    }
  }

  if (End > Old) {
    Used_ += End - Old;
  }

  return EFI_SUCCESS;
}

// Removes the item from the tree and gives its bytes back. Callers have made sure that a directory
// is empty, and they hold a shared pointer to the item, because the erase may drop the last other
// reference. The root, without a parent, is left alone.
void Volume::Unlink (Node &Item)
{
  if (Item.Parent == nullptr) {
    return;
  }

  // Must come before the contents are emptied, while the size to give back is still known.
  Used_ -= Item.Directory ? 0 : Item.Data.Size ();
  Item.Data.Resize (0);
  Item.Deleted = true;
  auto &Siblings = Item.Parent->Children;
  for (auto It = Siblings.begin (); It != Siblings.end (); ++It) {
    if (It->get () == &Item) {
      Siblings.erase (It);
      break;
    }
  }
}

// Starts at the root whether or not the path begins with a separator, and turns the missing last
// component that Walk allows into EFI_NOT_FOUND.
EFI_STATUS Volume::Lookup (const std::u16string &Path, std::shared_ptr<Node> *Found) const
{
  Walked     Where;
  EFI_STATUS Status = Walk (Root_, Root_, Path, &Where);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Where.Found == nullptr) {
    return EFI_NOT_FOUND;
  }

  *Found = Where.Found;
  return EFI_SUCCESS;
}

// Accepts directories that exist and creates the missing ones; an empty path gives the root. If a
// later component fails, the directories made before it remain.
EFI_STATUS Volume::MakeDirectories (const std::u16string &Path, std::shared_ptr<Node> *Directory)
{
  std::shared_ptr<Node> Current = Root_;
  for (const std::u16string &Part : SplitPath (Path)) {
    // ValidName lets the dot names through, and creating them as real entries would clash with
    // their meaning in Walk.
    if (!ValidName (Part) || Part == u"." || Part == u"..") {
      return EFI_INVALID_PARAMETER;
    }

    std::shared_ptr<Node> Child = FindChild (*Current, Part);
    if (Child == nullptr) {
      Child = NewNode (*Current, Part, true, 0);
    } else if (!Child->Directory) {
      return EFI_ACCESS_DENIED;
    }

    Current = Child;
  }

  if (Directory != nullptr) {
    *Directory = Current;
  }

  return EFI_SUCCESS;
}

// Creates the missing directories and the file, then appends to it or replaces its contents. The
// bytes are charged through Resize and WriteAt, the same way as writes through a file handle.
EFI_STATUS Volume::WriteFile (const std::u16string &Path, const void *Data, size_t Size, bool Append)
{
  auto Parts = SplitPath (Path);
  if (Parts.empty () || !ValidName (Parts.back ())) {
    return EFI_INVALID_PARAMETER;
  }

  std::u16string Leaf = Parts.back ();
  Parts.pop_back ();
  std::u16string Directory;
  for (const auto &Part : Parts) {
    Directory += u"\\" + Part;
  }

  std::shared_ptr<Node> Parent;
  EFI_STATUS            Status = MakeDirectories (Directory, &Parent);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  std::shared_ptr<Node> File = FindChild (*Parent, Leaf);
  if (File == nullptr) {
    File = NewNode (*Parent, Leaf, false, 0);
  } else if (File->Directory) {
    return EFI_ACCESS_DENIED;
  }

  uint64_t Offset = Append ? File->Data.Size () : 0;
  // Emptying the file first gives its old bytes back, so replacing 300 bytes with 300 others works
  // even on a full volume.
  if (!Append) {
    Status = Resize (*File, 0);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return WriteAt (*File, Offset, Data, Size);
}

EFI_STATUS Volume::Remove (const std::u16string &Path)
{
  std::shared_ptr<Node> Found;
  EFI_STATUS            Status = Lookup (Path, &Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Directories are not removed with their contents; the caller has to empty them first.
  if (Found == Root_ || !Found->Children.empty ()) {
    return EFI_ACCESS_DENIED;
  }

  Unlink (*Found);
  return EFI_SUCCESS;
}

//
// Names.
//
bool SameName (const std::u16string &A, const std::u16string &B)
{
  // Folding maps one unit to one unit, so names of different length cannot match.
  if (A.size () != B.size ()) {
    return false;
  }

  for (size_t Index = 0; Index < A.size (); Index++) {
    if (Fold (A[Index]) != Fold (B[Index])) {
      return false;
    }
  }

  return true;
}

// The lead byte gives the length of the sequence and the top bits of the code; each following byte
// adds six. The bytes E2 82 AC start with 2, then give 0x82 and 0x20AC.
std::u16string Utf16 (const std::string &Text)
{
  std::u16string Out;
  for (size_t Index = 0; Index < Text.size (); ) {
    unsigned char C = static_cast<unsigned char> (Text[Index]);
    uint32_t      Code;
    size_t        Length;
    if (C < 0x80) {
      Code = C; Length = 1;
    } else if ((C & 0xE0) == 0xC0) {
      Code = C & 0x1F; Length = 2;
    } else if ((C & 0xF0) == 0xE0) {
      Code = C & 0x0F; Length = 3;
    } else {
      Code = C & 0x07; Length = 4;
    }

    // The second condition stops a sequence cut off by the end of the text from reading past it.
    for (size_t More = 1; More < Length && Index + More < Text.size (); More++) {
      Code = (Code << 6) | (static_cast<unsigned char> (Text[Index + More]) & 0x3F);
    }

    Index += Length;
    if (Code >= 0x10000) {
      // Codes above 0xFFFF become a surrogate pair. 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      Code -= 0x10000;
      Out.push_back (static_cast<char16_t> (0xD800 + (Code >> 10)));
      Out.push_back (static_cast<char16_t> (0xDC00 + (Code & 0x3FF)));
    } else {
      Out.push_back (static_cast<char16_t> (Code));
    }
  }

  return Out;
}

// The reverse of Utf16: joins surrogate pairs, then writes one to four bytes depending on the size
// of the code.
std::string Utf8 (const std::u16string &Text)
{
  std::string Out;
  for (size_t Index = 0; Index < Text.size (); Index++) {
    uint32_t Code = Text[Index];
    if (Code >= 0xD800 && Code < 0xDC00 && Index + 1 < Text.size ()) {
      // The increment consumes the second half of the pair. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600, which is written as F0 9F 98 80.
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[++Index] - 0xDC00);
    }

    if (Code < 0x80) {
      Out.push_back (static_cast<char> (Code));
    } else if (Code < 0x800) {
      Out.push_back (static_cast<char> (0xC0 | (Code >> 6)));
      Out.push_back (static_cast<char> (0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
      Out.push_back (static_cast<char> (0xE0 | (Code >> 12)));
      Out.push_back (static_cast<char> (0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back (static_cast<char> (0x80 | (Code & 0x3F)));
    } else {
      Out.push_back (static_cast<char> (0xF0 | (Code >> 18)));
      Out.push_back (static_cast<char> (0x80 | ((Code >> 12) & 0x3F)));
      Out.push_back (static_cast<char> (0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back (static_cast<char> (0x80 | (Code & 0x3F)));
    }
  }

  return Out;
}

}  // namespace fw::storage
