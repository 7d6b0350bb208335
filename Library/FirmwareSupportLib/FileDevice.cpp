/** @file
  File-device layer: shell-style file operations on Simple File System
  volumes, with "N:" paths that name the volume of the Block I/O device whose
  media id is N.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/FirmwareSupportLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

// Resolves a path to a volume and works on its files through EFI_FILE_PROTOCOL handles. A path
// containing ':' goes to the block device whose media id precedes the colon, and that volume's
// root is closed again before the call returns. Other paths use the current volume kept in the
// statics, which is looked up on first need and stays open between calls. Directories are created
// by turning the path into device path nodes and opening them one after another. A listing starts
// with ShellFindFirstFile, whose buffer ShellFindNextFile refills and frees at the end.
#define FILE_DEVICE_HANDLE_BUFFER_SIZE  2048   // 256 handles

// Root and device handle of the current volume always change together in SetCurrentVolume. File
// opens use the root, while directory creation starts from the device handle.
STATIC EFI_FILE_PROTOCOL  *mCurrentRoot;
STATIC EFI_HANDLE         mCurrentDevice;
STATIC EFI_FILE_PROTOCOL  *mPreviousRoot;
STATIC EFI_HANDLE         mPreviousDevice;
STATIC EFI_FILE_PROTOCOL  *mLastOpenedFile;

// A colon at any position counts, not just one near the start. The path "dir\a:b" is therefore
// treated as having the prefix "dir\a", which converts to media id 0.
STATIC
BOOLEAN
HasVolumePrefix (
  IN CONST CHAR16  *Path
  )
{
  for ( ; *Path != 0; Path++) {
    if (*Path == u':') {
      return TRUE;
    }
  }

  return FALSE;
}

// Counts the characters before the first ':'. Without a colon the result is the length of the
// whole path.
UINTN
EFIAPI
GetVolumePrefixLength (
  IN CONST CHAR16  *Path
  )
{
  UINTN  Length = 0;

  while (Path[Length] != 0 && Path[Length] != u':') {
    Length++;
  }

  return Length;
}

// Converts the prefix to the media id that FindVolumeByMediaId compares. For example, "3" gives 3,
// " +12x" gives 12 because conversion stops at the first non-digit, and an empty prefix gives 0.
UINT8
EFIAPI
ParseVolumeMediaId (
  IN CONST CHAR16  *Path,
  IN UINTN         PrefixLength
  )
{
  UINTN    Index    = 0;
  UINTN    Value    = 0;
  BOOLEAN  Negative = FALSE;

  //
  // The C library's decimal conversion on the low bytes of the characters:
  // leading white space, an optional sign, then digits; no digits give 0.
  // Larger numbers wrap, which leaves their low 8 bits intact.
  //
  auto Narrow = [&](UINTN At) { return (CHAR8)(Path[At] & 0xFF); };

  while (Index < PrefixLength && (Narrow (Index) == ' ' || (Narrow (Index) >= '\t' && Narrow (Index) <= '\r'))) {
    Index++;
  }

  if (Index < PrefixLength && (Narrow (Index) == '+' || Narrow (Index) == '-')) {
    Negative = (Narrow (Index) == '-');
    Index++;
  }

  while (Index < PrefixLength && Narrow (Index) >= '0' && Narrow (Index) <= '9') {
    Value = Value * 10 + (UINTN)(Narrow (Index) - '0');
    Index++;
  }

  // Negation wraps in unsigned arithmetic, so "-1" ends up as 255 after the narrowing below.
  if (Negative) {
    Value = (UINTN)0 - Value;
  }

  // Only the low 8 bits survive: "258" selects media id 2.
  return (UINT8)Value;
}

// Opens the root directory of the file system on Device. The caller owns the returned handle and
// has to close it; *Root is written only on success.
EFI_STATUS
EFIAPI
OpenVolumeOfHandle (
  IN  EFI_HANDLE         Device,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Volume = NULL;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = FileSystem->OpenVolume (FileSystem, &Volume);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Guards against a driver that reports success without delivering a handle.
  if (Volume == NULL) {
    return EFI_NOT_FOUND;
  }

  *Root = Volume;
  return EFI_SUCCESS;
}

// Scans the Block I/O handles for the given media id and opens the file system on the first match.
// The caller closes *Root.
EFI_STATUS
EFIAPI
FindVolumeByMediaId (
  IN  UINT8              MediaId,
  OUT EFI_FILE_PROTOCOL  **Root,
  OUT EFI_HANDLE         *Device
  )
{
  EFI_HANDLE  Handles[FILE_DEVICE_HANDLE_BUFFER_SIZE / sizeof (EFI_HANDLE)];
  UINTN       Size = sizeof (Handles);
  EFI_STATUS  Status;

  // Size goes in as the buffer's byte count and comes back as the bytes used, which sets the loop
  // bound below. More handles than fit make the call fail, and the search ends with that status.
  Status = gBS->LocateHandle (ByProtocol, &gEfiBlockIoProtocolGuid, NULL, &Size, Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < Size / sizeof (EFI_HANDLE); Index++) {
    EFI_BLOCK_IO_PROTOCOL  *BlockIo;

    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) ||
        (BlockIo == NULL) || (BlockIo->Media == NULL))
    {
      continue;
    }

    // The first match decides: if it has no file system, its error is returned and later devices
    // with the same id are not tried. The device's id is compared at full width, so ids above 255
    // cannot match.
    if (BlockIo->Media->MediaId == MediaId) {
      *Device = Handles[Index];
      return OpenVolumeOfHandle (Handles[Index], Root);
    }
  }

  return EFI_NOT_FOUND;
}

//
// The first messaging node of a device path, or NULL when the path has none
// (or is malformed).
//
STATIC
EFI_DEVICE_PATH_PROTOCOL *
FirstMessagingNode (
  IN EFI_DEVICE_PATH_PROTOCOL  *Node
  )
{
  while (!IsDevicePathEndType (Node)) {
    // A node shorter than its own header could keep the walk from advancing, for instance with
    // length 0, so the path is given up.
    if (DevicePathNodeLength (Node) < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return NULL;
    }

    if (DevicePathType (Node) == MESSAGING_DEVICE_PATH) {
      return Node;
    }

    Node = NextDevicePathNode (Node);
  }

  return NULL;
}

// Selects the first file system whose first messaging node has the requested subtype and makes it
// the current volume. *Root is the same handle that is kept in mCurrentRoot, so closing it would
// break later opens on the current volume.
EFI_STATUS
EFIAPI
FindDefaultVolume (
  IN  UINT8              MessagingSubType,
  OUT EFI_FILE_PROTOCOL  **Root,
  OUT EFI_HANDLE         *Device
  )
{
  EFI_HANDLE  Handles[FILE_DEVICE_HANDLE_BUFFER_SIZE / sizeof (EFI_HANDLE)];
  UINTN       Size = sizeof (Handles);

  if (EFI_ERROR (gBS->LocateHandle (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Size, Handles))) {
    return EFI_UNSUPPORTED;
  }

  for (UINTN Index = 0; Index < Size / sizeof (EFI_HANDLE); Index++) {
    EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
    EFI_FILE_PROTOCOL         *Volume;

    // The subtype filter applies only to handles that have a device path; a handle without one is
    // accepted if its volume opens.
    if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath)) &&
        (DevicePath != NULL))
    {
      EFI_DEVICE_PATH_PROTOCOL  *Messaging = FirstMessagingNode (DevicePath);
      if ((Messaging == NULL) || (DevicePathSubType (Messaging) != MessagingSubType)) {
        continue;
      }
    }

    if (!EFI_ERROR (OpenVolumeOfHandle (Handles[Index], &Volume))) {
      *Root   = Volume;
      *Device = Handles[Index];
      SetCurrentVolume (Volume, Handles[Index]);
      return EFI_SUCCESS;
    }
  }

  return EFI_UNSUPPORTED;
}

// Moves the current pair to the previous pair before storing the new one. No handle is closed
// here, and Root must stay open for as long as it is current.
VOID
EFIAPI
SetCurrentVolume (
  IN EFI_FILE_PROTOCOL  *Root,
  IN EFI_HANDLE         Device
  )
{
  mPreviousRoot   = mCurrentRoot;
  mPreviousDevice = mCurrentDevice;
  mCurrentRoot    = Root;
  mCurrentDevice  = Device;
}

//
// The current volume, looking up the default volume when none is selected.
//
STATIC
EFI_STATUS
GetCurrentVolume (
  VOID
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_HANDLE         Device;

  if (mCurrentRoot != NULL) {
    return EFI_SUCCESS;
  }

  // Root and Device are not needed here, because FindDefaultVolume has already stored both through
  // SetCurrentVolume.
  if (EFI_ERROR (FindDefaultVolume (MSG_VENDOR_DP, &Root, &Device))) {
    return EFI_UNSUPPORTED;
  }

  return EFI_SUCCESS;
}

//
// "." followed by everything after the first ':' (pool; NULL when out of
// memory).
//
STATIC
CHAR16 *
VolumeRelativePath (
  IN CONST CHAR16  *Path
  )
{
  // The path must contain a ':', otherwise the extra 1 would step past the terminator. "3:\a.txt"
  // leaves "\a.txt" here and becomes ".\a.txt".
  CONST CHAR16  *Rest  = Path + GetVolumePrefixLength (Path) + 1;
  UINTN         Chars  = StrLen (Rest);
  // Two characters more than Rest: one for the leading dot and one for the terminator. The six
  // characters of "\a.txt" need room for eight.
  CHAR16        *Local = (CHAR16 *)AllocatePool ((Chars + 2) * sizeof (CHAR16));

  if (Local != NULL) {
    Local[0] = u'.';
    CopyMem (Local + 1, Rest, (Chars + 1) * sizeof (CHAR16));
  }

  return Local;
}

//
// A device path of Device followed by one file-path node per component of
// Path, so that each directory on the way can be opened (or created) in
// turn.
//
STATIC
EFI_DEVICE_PATH_PROTOCOL *
ComponentDevicePath (
  IN EFI_HANDLE    Device,
  IN CONST CHAR16  *Path
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
  EFI_DEVICE_PATH_PROTOCOL  *Appended;
  CONST CHAR16              *Start;

  DevicePath = DevicePathFromHandle (Device);
  if (DevicePath == NULL) {
    return NULL;
  }

  // Work on a copy, since the path from DevicePathFromHandle belongs to the handle and the loop
  // frees each version it replaces.
  DevicePath = DuplicateDevicePath (DevicePath);
  for (Start = Path; DevicePath != NULL && *Start != 0; ) {
    UINTN                 Chars = 0;
    FILEPATH_DEVICE_PATH  *Node;

    while (Start[Chars] != 0 && Start[Chars] != u'\\' && Start[Chars] != u'/') {
      Chars++;
    }

    // Empty components from leading, doubled or trailing separators add no node, so "\a\\b" yields
    // just "a" and "b".
    if (Chars != 0) {
      Node = (FILEPATH_DEVICE_PATH *)CreateDeviceNode (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                                        (UINT16)(SIZE_OF_FILEPATH_DEVICE_PATH + (Chars + 1) * sizeof (CHAR16)));
      if (Node == NULL) {
        FreePool (DevicePath);
        return NULL;
      }

      CopyMem (Node->PathName, Start, Chars * sizeof (CHAR16));
      Node->PathName[Chars] = 0;
      // Appending allocates a new path, so the old path and the node are both freed. If it returns
      // NULL, the loop condition ends the walk and the caller gets NULL.
      Appended              = AppendDevicePathNode (DevicePath, &Node->Header);
      FreePool (Node);
      FreePool (DevicePath);
      DevicePath = Appended;
    }

    Start += Chars;
    if (*Start != 0) {
      Start++;
    }
  }

  return DevicePath;
}

// Opens a file on the volume named by the path's prefix. A missing volume or lack of memory is
// reported as EFI_ABORTED; otherwise the status of the open itself is returned.
STATIC
EFI_STATUS
OpenFileOnMediaVolume (
  IN  CONST CHAR16       *Path,
  OUT EFI_FILE_PROTOCOL  **File,
  IN  UINT64             OpenMode,
  IN  UINT64             Attributes
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_HANDLE         Device;
  CHAR16             *Local;
  EFI_STATUS         Status;

  if (EFI_ERROR (FindVolumeByMediaId (ParseVolumeMediaId (Path, GetVolumePrefixLength (Path)), &Root, &Device))) {
    return EFI_ABORTED;
  }

  Local = VolumeRelativePath (Path);
  if (Local == NULL) {
    Root->Close (Root);
    return EFI_ABORTED;
  }

  Status = Root->Open (Root, File, Local, OpenMode, Attributes);
  FreePool (Local);
  // The root was opened for this call alone. The opened file has its own handle and remains usable
  // after the root is closed.
  Root->Close (Root);
  return Status;
}

STATIC
EFI_STATUS
CreateDirectoryOnMediaVolume (
  IN  CONST CHAR16       *Path,
  OUT EFI_FILE_PROTOCOL  **File
  )
{
  EFI_FILE_PROTOCOL         *Root;
  EFI_HANDLE                Device;
  CHAR16                    *Local;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
  EFI_STATUS                Status;

  if (EFI_ERROR (FindVolumeByMediaId (ParseVolumeMediaId (Path, GetVolumePrefixLength (Path)), &Root, &Device))) {
    return EFI_ABORTED;
  }

  // Only Device is needed from the lookup; OpenFileByDevicePath opens the volume again by itself.
  Root->Close (Root);
  Local = VolumeRelativePath (Path);
  if (Local == NULL) {
    return EFI_ABORTED;
  }

  // "3:\a\b" arrives here as ".\a\b" and becomes the three nodes ".", "a" and "b".
  DevicePath = ComponentDevicePath (Device, Local);
  FreePool (Local);
  if (DevicePath == NULL) {
    return EFI_NOT_FOUND;
  }

  Status = OpenFileByDevicePath (Device, DevicePath, File,
                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
  FreePool (DevicePath);
  return Status;
}

// Opens a path on either the volume in its prefix or the current volume. On success the caller
// owns *File and releases it with ShellCloseFile or ShellDeleteFile.
EFI_STATUS
EFIAPI
ShellOpenFileByName (
  IN  CONST CHAR16       *Path,
  OUT EFI_FILE_PROTOCOL  **File,
  IN  UINT64             OpenMode,
  IN  UINT64             Attributes
  )
{
  CHAR16      *Copy;
  EFI_STATUS  Status;

  if ((Path == NULL) || (File == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (HasVolumePrefix (Path)) {
    Status = OpenFileOnMediaVolume (Path, File, OpenMode, Attributes);
  } else {
    if (EFI_ERROR (GetCurrentVolume ())) {
      return EFI_UNSUPPORTED;
    }

    // Open takes a non-const name, so it is given a private copy instead of the caller's string.
    Copy = (CHAR16 *)AllocateCopyPool (StrSize (Path), Path);
    if (Copy == NULL) {
      return EFI_ABORTED;
    }

    Status = mCurrentRoot->Open (mCurrentRoot, File, Copy, OpenMode, Attributes);
    FreePool (Copy);
  }

  if (!EFI_ERROR (Status)) {
    mLastOpenedFile = *File;
  }

  return Status;
}

// Answers through the status: EFI_SUCCESS for a directory, EFI_NOT_FOUND for a regular file, and
// EFI_INVALID_PARAMETER when there is no handle or its information cannot be read.
EFI_STATUS
EFIAPI
FileHandleIsDirectory (
  IN EFI_FILE_PROTOCOL  *File
  )
{
  EFI_FILE_INFO  *Info;
  BOOLEAN        Directory;

  if (File == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Info = ShellGetFileInfo (File);
  if (Info == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  FreePool (Info);
  return Directory ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS
EFIAPI
ShellIsFile (
  IN CONST CHAR16  *Path
  )
{
  EFI_FILE_PROTOCOL  *File = NULL;
  EFI_STATUS         Status;

  Status = ShellOpenFileByName (Path, &File, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = FileHandleIsDirectory (File);
  // Swaps the two answers of FileHandleIsDirectory, as the question here is the opposite one.
  // Other errors pass through unchanged.
  if (Status == EFI_SUCCESS) {
    Status = EFI_NOT_FOUND;
  } else if (Status == EFI_NOT_FOUND) {
    Status = EFI_SUCCESS;
  }

  ShellCloseFile (&File);
  return Status;
}

// On return *Size is the number of bytes read. At the end of a file the read succeeds with *Size
// set to 0, so callers must check the size as well as the status.
EFI_STATUS
EFIAPI
ShellReadFile (
  IN     EFI_FILE_PROTOCOL  *File,
  IN OUT UINTN              *Size,
  OUT    VOID               *Buffer
  )
{
  if ((File == NULL) || (Size == NULL) || (Buffer == NULL)) {
    return EFI_ABORTED;
  }

  return File->Read (File, Size, Buffer);
}

EFI_STATUS
EFIAPI
ShellWriteFile (
  IN     EFI_FILE_PROTOCOL  *File,
  IN OUT UINTN              *Size,
  IN     VOID               *Buffer
  )
{
  EFI_STATUS  Status;

  if ((File == NULL) || (Size == NULL) || (Buffer == NULL)) {
    return EFI_ABORTED;
  }

  Status = File->Write (File, Size, Buffer);
  // Warning statuses are turned into EFI_SUCCESS; only real errors reach the caller.
  return EFI_ERROR (Status) ? Status : EFI_SUCCESS;
}

// Position counts bytes from the start of the file. The UEFI value 0xFFFFFFFFFFFFFFFF moves to the
// end, and a directory accepts only 0, which restarts its listing.
EFI_STATUS
EFIAPI
ShellSetFilePosition (
  IN EFI_FILE_PROTOCOL  *File,
  IN UINT64             Position
  )
{
  if (File == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return File->SetPosition (File, Position);
}

EFI_STATUS
EFIAPI
ShellGetFilePosition (
  IN  EFI_FILE_PROTOCOL  *File,
  OUT UINT64             *Position
  )
{
  if ((File == NULL) || (Position == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  return File->GetPosition (File, Position);
}

// Returns the file's information in a pool buffer that the caller frees, or NULL on any failure.
EFI_FILE_INFO *
EFIAPI
ShellGetFileInfo (
  IN EFI_FILE_PROTOCOL  *File
  )
{
  UINTN          Size = 0;
  EFI_FILE_INFO  *Info;

  if (File == NULL) {
    return NULL;
  }

  // The first call, with a size of 0, exists only to learn the required size, which varies with
  // the length of the file name. EFI_BUFFER_TOO_SMALL is thus the expected answer, and anything
  // else means no size was obtained.
  if (File->GetInfo (File, &gEfiFileInfoGuid, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  Info = (EFI_FILE_INFO *)AllocateZeroPool (Size);
  if (Info == NULL) {
    return NULL;
  }

  if (EFI_ERROR (File->GetInfo (File, &gEfiFileInfoGuid, &Size, Info))) {
    FreePool (Info);
    return NULL;
  }

  return Info;
}

EFI_STATUS
EFIAPI
ShellSetFileInfo (
  IN EFI_FILE_PROTOCOL  *File,
  IN EFI_FILE_INFO      *Info
  )
{
  if ((File == NULL) || (Info == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Info->Size is the size of the whole structure including the name, not the file's length, so it
  // must be correct before this call.
  return File->SetInfo (File, &gEfiFileInfoGuid, (UINTN)Info->Size, Info);
}

EFI_STATUS
EFIAPI
ShellCloseFile (
  IN OUT EFI_FILE_PROTOCOL  **File
  )
{
  EFI_FILE_PROTOCOL  *Handle;
  EFI_STATUS         Status;

  if ((File == NULL) || (*File == NULL)) {
    return EFI_ABORTED;
  }

  // The caller's pointer is cleared before the close, so it cannot be used again whatever Close
  // returns.
  Handle = *File;
  *File  = NULL;
  Status = Handle->Close (Handle);
  if (EFI_ERROR (Status)) {
    return EFI_ABORTED;
  }

  // Only the pointer value is compared; the handle itself is no longer valid at this point.
  if (Handle == mLastOpenedFile) {
    mLastOpenedFile = NULL;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ShellDeleteFile (
  IN OUT EFI_FILE_PROTOCOL  **File
  )
{
  EFI_FILE_PROTOCOL  *Handle;

  if ((File == NULL) || (*File == NULL)) {
    return EFI_ABORTED;
  }

  Handle = *File;
  *File  = NULL;
  // Forget the handle before deleting, because Delete closes it even when the file cannot be
  // removed.
  if (Handle == mLastOpenedFile) {
    mLastOpenedFile = NULL;
  }

  // An undeletable file is reported by UEFI as a warning, which EFI_ERROR would not catch.
  // Comparing with EFI_SUCCESS turns it into EFI_ABORTED.
  return (Handle->Delete (Handle) == EFI_SUCCESS) ? EFI_SUCCESS : EFI_ABORTED;
}

// Starts a listing and returns the first entry in a pool buffer. The caller passes the same buffer
// to ShellFindNextFile, or frees it when stopping early. *Entry is NULL after a failure.
EFI_STATUS
EFIAPI
ShellFindFirstFile (
  IN  EFI_FILE_PROTOCOL  *Directory,
  OUT EFI_FILE_INFO      **Entry
  )
{
  EFI_FILE_INFO  *Info;
  UINTN          Size;
  EFI_STATUS     Status;

  if (Entry == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *Entry = NULL;
  Status = FileHandleIsDirectory (Directory);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Allocated at the full fixed size rather than the size of the first entry, because
  // ShellFindNextFile reads later entries of up to that size into it.
  Info = (EFI_FILE_INFO *)AllocateZeroPool (FILE_DEVICE_FIND_BUFFER_SIZE);
  if (Info == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Size   = FILE_DEVICE_FIND_BUFFER_SIZE;
  // Rewinds the directory, so a listing starts at the first entry even if the handle was read
  // before.
  Status = Directory->SetPosition (Directory, 0);
  if (!EFI_ERROR (Status)) {
    Status = Directory->Read (Directory, &Size, Info);
  }

  // A directory read that succeeds with size 0 means there are no more entries, here that the
  // directory has none at all.
  if (!EFI_ERROR (Status) && (Size == 0)) {
    Status = EFI_NOT_FOUND;
  }

  if (EFI_ERROR (Status)) {
    FreePool (Info);
    return Status;
  }

  *Entry = Info;
  return EFI_SUCCESS;
}

// Entry must be the buffer from ShellFindFirstFile, since the read assumes that size. On a read
// error the buffer stays with the caller and *NoFile is not written.
EFI_STATUS
EFIAPI
ShellFindNextFile (
  IN     EFI_FILE_PROTOCOL  *Directory,
  IN OUT EFI_FILE_INFO      *Entry,
  OUT    BOOLEAN            *NoFile
  )
{
  UINTN       Size = FILE_DEVICE_FIND_BUFFER_SIZE;
  EFI_STATUS  Status;

  if ((Directory == NULL) || (Entry == NULL) || (NoFile == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = Directory->Read (Directory, &Size, Entry);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *NoFile = (Size == 0);
  // The end of the listing frees the buffer, so the caller must neither use nor free Entry once
  // *NoFile is TRUE.
  if (*NoFile) {
    FreePool (Entry);
  }

  return EFI_SUCCESS;
}

// Creates the directory, along with missing parents, and returns it open for reading and writing.
// An existing directory is simply opened, because the create mode opens what is already there.
EFI_STATUS
EFIAPI
ShellCreateDirectory (
  IN  CONST CHAR16       *Path,
  OUT EFI_FILE_PROTOCOL  **File
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
  EFI_STATUS                Status;

  if ((Path == NULL) || (File == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (HasVolumePrefix (Path)) {
    return CreateDirectoryOnMediaVolume (Path, File);
  }

  if (EFI_ERROR (GetCurrentVolume ())) {
    return EFI_UNSUPPORTED;
  }

  DevicePath = ComponentDevicePath (mCurrentDevice, Path);
  if (DevicePath == NULL) {
    return EFI_NOT_FOUND;
  }

  Status = OpenFileByDevicePath (mCurrentDevice, DevicePath, File,
                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
  FreePool (DevicePath);
  return Status;
}

// Walks the file-path nodes from the volume root and holds one open directory at a time. *File is
// NULL on each failure after the pointer check; on success the caller closes it.
EFI_STATUS
EFIAPI
OpenFileByDevicePath (
  IN  EFI_HANDLE                Device,
  IN  EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  OUT EFI_FILE_PROTOCOL         **File,
  IN  UINT64                    OpenMode,
  IN  UINT64                    Attributes
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Directory;
  EFI_DEVICE_PATH_PROTOCOL         *Remaining;
  EFI_HANDLE                       Located;
  EFI_STATUS                       Status;

  if (File == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *File = NULL;
  if (DevicePath == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->OpenProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem, gImageHandle, NULL,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = FileSystem->OpenVolume (FileSystem, &Directory);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // LocateDevicePath advances Remaining past the part that names the file system's device, leaving
  // it at the first file-path node. DevicePath itself stays unchanged for the caller to free.
  Remaining = DevicePath;
  Status    = gBS->LocateDevicePath (&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Located);
  if (EFI_ERROR (Status)) {
    Directory->Close (Directory);
    return Status;
  }

  // If no node follows the device part, the loop does not run and the volume root is returned.
  while (!IsDevicePathEnd (Remaining)) {
    EFI_DEVICE_PATH_PROTOCOL  *Next;
    FILEPATH_DEVICE_PATH      *Node;
    EFI_FILE_PROTOCOL         *Opened = NULL;
    UINTN                     Length  = DevicePathNodeLength (Remaining);

    if ((DevicePathType (Remaining) != MEDIA_DEVICE_PATH) || (DevicePathSubType (Remaining) != MEDIA_FILEPATH_DP) ||
        (Length < SIZE_OF_FILEPATH_DEVICE_PATH))
    {
      Directory->Close (Directory);
      return EFI_UNSUPPORTED;
    }

    //
    // A pool copy for alignment, with room for a terminator the node may
    // lack.
    //
    Node = (FILEPATH_DEVICE_PATH *)AllocateZeroPool (Length + sizeof (CHAR16));
    if (Node == NULL) {
      Directory->Close (Directory);
      return EFI_OUT_OF_RESOURCES;
    }

    CopyMem (Node, Remaining, Length);
    // Next points into the caller's device path, not into the copy, so it stays valid after Node
    // is freed.
    Next = NextDevicePathNode (Remaining);
    // Only the last node is opened with the caller's exact mode and attributes.
    if (IsDevicePathEnd (Next)) {
      Status = Directory->Open (Directory, &Opened, Node->PathName, OpenMode, Attributes);
    } else {
      //
      // A directory on the way: opened without the create bit first, and
      // created (as a directory) only when it is missing and the caller
      // asked for creation.
      //
      Status = Directory->Open (Directory, &Opened, Node->PathName, OpenMode & ~EFI_FILE_MODE_CREATE, Attributes);
      if (EFI_ERROR (Status) && ((OpenMode & EFI_FILE_MODE_CREATE) != 0)) {
        Status = Directory->Open (Directory, &Opened, Node->PathName, OpenMode, Attributes | EFI_FILE_DIRECTORY);
      }
    }

    FreePool (Node);
    // The parent is closed whether or not the open worked, so the error return below leaves no
    // handle behind.
    Directory->Close (Directory);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // The child just opened becomes the parent for the next node, or the result if this was the
    // last one.
    Directory = Opened;
    Remaining = Next;
  }

  *File = Directory;
  return EFI_SUCCESS;
}
