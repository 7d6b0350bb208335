/** @file
  Boot-loader hand-off: after the download sequence the launcher on the image
  RAM disk is loaded (action 1 of the menu starts it).  When an earlier stage
  left "NetvBootLoaderInfoList", the first boot loader it names is loaded and
  started at once, every controller is connected, and the service-OS loader
  on an EFI System Partition is loaded instead.  Volumes are chosen through
  the recovery storage record.
**/
#include <Library/DevicePathLib.h>
#include <Library/FirmwareSupportLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

#include "DownloadSequence.h"

// Stall counts in microseconds, so this is one second.
#define ONE_SECOND               1000000
#define COUNTDOWN_SECONDS        5
// First buffer size tried for the file system information; OpenBootFileOnRamDisk allocates again
// when the volume asks for more.
#define FILE_SYSTEM_INFO_FIRST   1064
#define BOOT_FILE_PATH_LIMIT     512
#define MAX_SYSTEM_PARTITIONS    255

#define BOOT_LOADER_INFO_VARIABLE_GUID \
  { 0x0DB022DD, 0x9CE0, 0x45CC, { 0xB9, 0x2D, 0x39, 0xDA, 0x64, 0xE4, 0xB4, 0xAE } }
#define CURRENT_STORAGE_SIGNATURE_GUID \
  { 0x06ED4DD0, 0xFF78, 0x11D3, { 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1 } }
#define SYSTEM_PARTITION_TYPE_GUID \
  { 0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } }
#define SYSTEM_PARTITION_ALT_GUID \
  { 0x796BADD3, 0x6BBF, 0x4D9F, { 0xB6, 0x31, 0x46, 0x6E, 0xB7, 0x1A, 0x49, 0x65 } }

STATIC EFI_GUID  mBootLoaderInfoGuid       = BOOT_LOADER_INFO_VARIABLE_GUID;
STATIC EFI_GUID  mCurrentStorageSignature  = CURRENT_STORAGE_SIGNATURE_GUID;
// Looked up as a protocol GUID on partition handles, not compared with the partition table.
// FindServiceOsLoaderVolume turns to the alternative GUID below only when the lookup of this one
// fails.
STATIC EFI_GUID  mSystemPartitionGuid      = SYSTEM_PARTITION_TYPE_GUID;
STATIC EFI_GUID  mSystemPartitionAltGuid   = SYSTEM_PARTITION_ALT_GUID;

STATIC CONST CHAR16  mBootLoaderInfoName[]   = u"NetvBootLoaderInfoList";
STATIC CONST CHAR16  mServiceOsLoaderPath[]  = u"\\EFI\\Zelk\\FMO\\bootx64.efi";
STATIC CONST CHAR16  mDefaultLoaderPath[]    = u"EFI\\Boot\\bootx64.efi";

// Launcher path of the current run, with backslashes. LoadFromImageDisk fills it once the file has
// been opened on the RAM disk, DownloadAndLoadImage clears it before each run, and
// LoadRecoveryBootLoader takes an empty text as a request for the default loader.
CHAR8       mBootPathCopy[BOOT_PATH_COPY_LENGTH + 1];
// Set by HandOffToServiceOs before it loads the service-OS loader, so it keeps the volume even
// when that load fails.
EFI_HANDLE  mServiceOsVolume = NULL;

// Caches the record in mStorageRecord. The functions here that use the record call this first and
// touch the pointer only after it succeeds.
STATIC
EFI_STATUS
LocateStorageRecord (
  VOID
  )
{
  if (mStorageRecord != NULL) {
    return EFI_SUCCESS;
  }
  return gBS->LocateProtocol (&gRecoveryStorageRecordGuid, NULL, (VOID **)&mStorageRecord);
}

// On success the caller owns the opened root and must close it or pass it on, as MakeVolumeCurrent
// does.
STATIC
EFI_STATUS
OpenVolumeRoot (
  IN  EFI_HANDLE         Volume,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_STATUS                       Status;

  if (Volume == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = gBS->HandleProtocol (Volume, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return FileSystem->OpenVolume (FileSystem, Root);
}

//
// Makes the volume's root the file-device layer's current volume.
//
STATIC
EFI_STATUS
MakeVolumeCurrent (
  IN EFI_HANDLE  Volume
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_STATUS         Status;

  Status = OpenVolumeRoot (Volume, &Root);
  if (!EFI_ERROR (Status)) {
    // The root stays open here because the file-device layer goes on using it. When opening fails,
    // the volume that was current before stays current.
    SetCurrentVolume (Root, Volume);
  }
  return Status;
}

//
// ASCII to a pool CHAR16 text; NULL when longer than Limit characters.
//
STATIC
CHAR16 *
WidenText (
  IN CONST CHAR8  *Text,
  IN UINTN        Limit
  )
{
  CHAR16  *Wide;
  UINTN   Length;
  UINTN   Index;

  // Measuring one character past the limit tells a text that just fits from a longer one without
  // reading further. With a limit of 128, a text of 128 characters passes, and one of 300 measures
  // 129 and is refused.
  Length = AsciiStrnLenS (Text, Limit + 1);
  if (Length > Limit) {
    return NULL;
  }
  Wide = (CHAR16 *)AllocateZeroPool ((Length + 1) * sizeof (CHAR16));
  if (Wide != NULL) {
    for (Index = 0; Index < Length; Index++) {
      // The step through UINT8 stops sign extension: byte 0xE9 must become 0x00E9, not 0xFFE9.
      Wide[Index] = (CHAR16)(UINT8)Text[Index];
    }
  }
  return Wide;
}

// Works in place and keeps the length, so "EFI/Boot/a.efi" becomes "EFI\Boot\a.efi", the separator
// that UEFI file paths need.
VOID
ConvertSlashesToBackslashes (
  IN OUT CHAR8  *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    if (*Text == '/') {
      *Text = '\\';
    }
  }
}

// Tests that the volume is the image RAM disk, by its label, and that the launcher can be opened
// on it. Nothing stays open: LoadRecoveryBootLoader later finds the file again through a device
// path.
EFI_STATUS
OpenBootFileOnRamDisk (
  IN EFI_HANDLE   Disk,
  IN CONST CHAR8  *Path
  )
{
  EFI_FILE_PROTOCOL     *Root;
  EFI_FILE_PROTOCOL     *File;
  EFI_FILE_SYSTEM_INFO  *Info;
  UINTN                 InfoSize;
  CHAR16                *Wide;
  EFI_STATUS            Status;

  Status = OpenVolumeRoot (Disk, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  InfoSize = FILE_SYSTEM_INFO_FIRST;
  Info     = (EFI_FILE_SYSTEM_INFO *)AllocateZeroPool (InfoSize);
  Status   = (Info == NULL) ? EFI_OUT_OF_RESOURCES : Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &InfoSize, Info);
  // GetInfo has put the size it needs into InfoSize, so one retry with a buffer of that size is
  // enough. If the new allocation fails, Info is NULL and the clean-up below skips it.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool (Info);
    Info   = (EFI_FILE_SYSTEM_INFO *)AllocateZeroPool (InfoSize);
    Status = (Info == NULL) ? EFI_OUT_OF_RESOURCES : Root->GetInfo (Root, &gEfiFileSystemInfoGuid, &InfoSize, Info);
  }
  if (!EFI_ERROR (Status) && (StrCmp (Info->VolumeLabel, u"ZELKRAMDISK") != 0)) {
    Status = EFI_NOT_FOUND;
  }
  if (Info != NULL) {
    FreePool (Info);
  }

  if (!EFI_ERROR (Status)) {
    Wide   = WidenText (Path, BOOT_FILE_PATH_LIMIT);
    // Opening for writing as well means that a file which can only be read counts as a failure
    // here.
    Status = (Wide == NULL) ? EFI_INVALID_PARAMETER
                            : Root->Open (Root, &File, Wide, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (!EFI_ERROR (Status)) {
      File->Close (File);
    }
    if (Wide != NULL) {
      FreePool (Wide);
    }
  }
  Root->Close (Root);
  return Status;
}

// Loads the launcher without starting it and leaves the handle in mLoadedImage for the menu. The
// path comes from mBootPathCopy, or is the default one when that is empty.
EFI_STATUS
LoadRecoveryBootLoader (
  IN EFI_HANDLE  Disk
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  CHAR16                    *Wide;
  UINT32                    Answer;
  EFI_STATUS                Status;

  if (Disk == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Wide = (mBootPathCopy[0] != '\0') ? WidenText (mBootPathCopy, BOOT_PATH_COPY_LENGTH)
                                    : (CHAR16 *)AllocateCopyPool (sizeof (mDefaultLoaderPath), mDefaultLoaderPath);
  // FileDevicePath copies the text into the node it builds, so the widened path can be freed
  // straight away.
  Path = (Wide != NULL) ? FileDevicePath (Disk, Wide) : NULL;
  if (Wide != NULL) {
    FreePool (Wide);
  }
  if (Path == NULL) {
    Answer = 0;
    mRecoveryUi->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "Loader file not found", &Answer);
    return EFI_NOT_FOUND;
  }
  Status = gBS->LoadImage (TRUE, gImageHandle, Path, NULL, 0, &mLoadedImage);
  if (EFI_ERROR (Status)) {
    // A failed load must leave no handle behind, because the next DownloadAndLoadImage unloads
    // whatever mLoadedImage holds.
    mLoadedImage = NULL;
  }
  FreePool (Path);
  return Status;
}

/**
  Reads "NetvBootLoaderInfoList" (an ASCII path) widened into Buffer, or
  only its size when Buffer is NULL.  Buffer must hold Size + 1 characters.
**/
STATIC
EFI_STATUS
ReadBootLoaderVariable (
  OUT    CHAR16  *Buffer OPTIONAL,
  IN OUT UINTN   *Size
  )
{
  UINT8       Probe;
  CHAR8       *Copy;
  UINTN       DataSize;
  UINTN       Index;
  EFI_STATUS  Status;

  // A read with size zero asks only for the length. EFI_BUFFER_TOO_SMALL is the one answer that
  // proves there is data, so a success here is reported as EFI_NOT_FOUND.
  DataSize = 0;
  Status   = gRT->GetVariable ((CHAR16 *)mBootLoaderInfoName, &mBootLoaderInfoGuid, NULL, &DataSize, &Probe);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  if (Buffer == NULL) {
    *Size = DataSize;
    return EFI_SUCCESS;
  }
  // The variable may have grown since the caller asked for its size, so the new length is checked
  // against the room the caller has.
  if (DataSize > *Size) {
    return EFI_BUFFER_TOO_SMALL;
  }
  Copy = (CHAR8 *)AllocateZeroPool (DataSize + 2);
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable ((CHAR16 *)mBootLoaderInfoName, &mBootLoaderInfoGuid, NULL, &DataSize, Copy);
  if (!EFI_ERROR (Status)) {
    // Copying ends at the first zero byte, so only the first of several zero-separated texts is
    // used. Without a zero byte all DataSize characters are copied and the terminator lands at
    // Buffer[DataSize], which is why the buffer needs one extra character.
    for (Index = 0; Index < DataSize && Copy[Index] != '\0'; Index++) {
      Buffer[Index] = (CHAR16)(UINT8)Copy[Index];
    }
    Buffer[Index] = 0;
    *Size         = DataSize;
  }
  FreePool (Copy);
  return Status;
}

// Makes the volume that matches Signature the selected and current one and returns the handle
// selected before, which the caller can give back to RestoreSelectedVolume. NULL means that there
// was no earlier selection or that the storage record is missing.
EFI_HANDLE
SelectVolumeBySignature (
  IN CONST EFI_GUID  *Signature
  )
{
  EFI_HANDLE                Previous;
  EFI_HANDLE                Selected;
  EFI_HANDLE                Found;
  EFI_HANDLE                *Handles;
  UINTN                     Count;
  UINTN                     Index;
  UINTN                     Size;
  EFI_DEVICE_PATH_PROTOCOL  *Node;
  EFI_DEVICE_PATH_PROTOCOL  *Last;
  HARDDRIVE_DEVICE_PATH     *HardDrive;
  CONST EFI_GUID            *Attached;

  if (EFI_ERROR (LocateStorageRecord ())) {
    return NULL;
  }
  Previous = mStorageRecord->VolumeHandle;
  // Fallback when no volume matches: the earlier selection stays, or the storage device itself is
  // taken when there was none.
  Selected = (Previous != NULL) ? Previous : mStorageRecord->StorageHandle;

  if (CompareGuid (Signature, &mCurrentStorageSignature)) {
    Selected = mStorageRecord->StorageHandle;
  } else if (CompareGuid (Signature, &mSystemPartitionGuid)) {
    // Only a single system partition is taken this way.
    Size = sizeof (Found);
    // The buffer holds one handle, so with two or more system partitions the call fails with
    // EFI_BUFFER_TOO_SMALL and the fallback stays selected.
    if (!EFI_ERROR (gBS->LocateHandle (ByProtocol, &mSystemPartitionGuid, NULL, &Size, &Found))) {
      Selected = Found;
    }
  } else {
    if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count, &Handles))) {
      // Leaves before the record is touched, so the selection is unchanged.
      return Previous;
    }
    for (Index = 0; Index < Count; Index++) {
      Node = DevicePathFromHandle (Handles[Index]);
      if (Node == NULL) {
        continue;
      }
      // Walks to the last node before the end node, since a partition's own node closes its device
      // path.
      for (Last = NULL; !IsDevicePathEnd (Node); Node = NextDevicePathNode (Node)) {
        Last = Node;
      }
      // The length test comes before the cast so that the signature fields are known to lie inside
      // the node.
      if ((Last == NULL) || (DevicePathType (Last) != MEDIA_DEVICE_PATH) ||
          (DevicePathSubType (Last) != MEDIA_HARDDRIVE_DP) || (DevicePathNodeLength (Last) < sizeof (HARDDRIVE_DEVICE_PATH))) {
        continue;
      }
      HardDrive = (HARDDRIVE_DEVICE_PATH *)Last;
      // Only GPT partitions carry a GUID signature. It is compared as 16 raw bytes with the
      // partition's unique GUID, not with its type.
      if ((HardDrive->SignatureType == SIGNATURE_TYPE_GUID) && (CompareMem (HardDrive->Signature, Signature, 16) == 0)) {
        Selected = Handles[Index];
        break;
      }
    }
    FreePool (Handles);
  }
  mStorageRecord->VolumeHandle = Selected;

  // A signature is attached only while the record has none, so the first one stays through later
  // selections. It is a pool copy, because the caller's GUID may be a local variable.
  if (mStorageRecord->VolumeSignature == NULL) {
    Attached = (Selected == mStorageRecord->StorageHandle) ? &mCurrentStorageSignature : Signature;
    mStorageRecord->VolumeSignature = (EFI_GUID *)AllocateCopyPool (sizeof (EFI_GUID), Attached);
  }
  MakeVolumeCurrent (Selected);
  return Previous;
}

// Counterpart of SelectVolumeBySignature and SelectVolumeHandle: takes the handle they returned.
// NULL clears the selection and succeeds, but leaves the file-device layer on the volume it
// already uses.
EFI_STATUS
RestoreSelectedVolume (
  IN EFI_HANDLE  Handle
  )
{
  if (EFI_ERROR (LocateStorageRecord ())) {
    return EFI_NOT_FOUND;
  }
  mStorageRecord->VolumeHandle = Handle;
  if (Handle == NULL) {
    return EFI_SUCCESS;
  }
  return MakeVolumeCurrent (Handle);
}

// Selects Handle and returns the earlier selection. With NULL the selection stays as it is, or
// becomes the storage device when nothing was selected.
EFI_HANDLE
SelectVolumeHandle (
  IN EFI_HANDLE  Handle
  )
{
  EFI_HANDLE  Previous;

  if (EFI_ERROR (LocateStorageRecord ())) {
    return NULL;
  }
  Previous = mStorageRecord->VolumeHandle;
  if (Previous == NULL) {
    mStorageRecord->VolumeHandle = mStorageRecord->StorageHandle;
  }
  if (Handle != NULL) {
    mStorageRecord->VolumeHandle = Handle;
  }
  MakeVolumeCurrent (mStorageRecord->VolumeHandle);
  return Previous;
}

/**
  Loads and starts the first boot loader named by "NetvBootLoaderInfoList"
  on the selected volume.  The variable is deleted once read; the image is
  not kept for the menu's action 1.
**/
EFI_STATUS
StartFirstBootLoader (
  VOID
  )
{
  EFI_HANDLE                Volume;
  EFI_HANDLE                Previous;
  EFI_HANDLE                Image;
  EFI_GUID                  Signature;
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  CHAR16                    *Buffer;
  UINTN                     Size;
  EFI_STATUS                Status;

  if (EFI_ERROR (LocateStorageRecord ())) {
    return EFI_NOT_FOUND;
  }
  if (mStorageRecord->VolumeSignature != NULL) {
    CopyGuid (&Signature, mStorageRecord->VolumeSignature);
    // The selection is made only to turn the signature into a handle. Once Volume is noted, the
    // earlier selection is put back, so the lookup does not change the record's selected handle.
    Previous = SelectVolumeBySignature (&Signature);
    Volume   = mStorageRecord->VolumeHandle;
    Status   = RestoreSelectedVolume (Previous);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } else {
    Volume = mStorageRecord->StorageHandle;
  }

  Size   = 0;
  Status = ReadBootLoaderVariable (NULL, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // An empty variable names no boot loader, so there is nothing to start.
  if (Size == 0) {
    return EFI_NOT_FOUND;
  }
  // Room for the widened text and its terminator.
  Buffer = (CHAR16 *)AllocateZeroPool ((Size + 1) * sizeof (CHAR16));
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ReadBootLoaderVariable (Buffer, &Size);
  Path   = NULL;
  if (!EFI_ERROR (Status)) {
    // The path is built before the variable is deleted, because the variable is the only source of
    // the name.
    Path = FileDevicePath (Volume, Buffer);
    //
    // The first boot loader runs once: while its variable cannot be
    // deleted it is not started, or every later recovery would start it
    // again.
    //
    Status = DeleteVariableWithItsAttributes (mBootLoaderInfoName, &mBootLoaderInfoGuid);
    // Both failures end with Path at NULL, which skips the start below. A failed delete keeps its
    // own status, and a path that could not be built gives EFI_NOT_FOUND although the variable is
    // already gone.
    if (EFI_ERROR (Status) && (Path != NULL)) {
      FreePool (Path);
      Path = NULL;
    } else if (Path == NULL) {
      Status = EFI_NOT_FOUND;
    }
  }
  if (Path != NULL) {
    Image  = NULL;
    // A local handle is used so that this image never becomes the one that the menu starts.
    Status = gBS->LoadImage (TRUE, gImageHandle, Path, NULL, 0, &Image);
    if (!EFI_ERROR (Status) && (Image != NULL)) {
      // Control comes back only when the boot loader returns or exits, and its exit status becomes
      // the result. HandOffToServiceOs goes on to the service OS only after a success.
      Status = gBS->StartImage (Image, NULL, NULL);
    }
    FreePool (Path);
  }
  mLoadedImage = NULL;
  FreePool (Buffer);
  return Status;
}

/**
  Looks for "\EFI\Zelk\FMO\bootx64.efi" on every EFI System Partition.  The
  last partition that holds it becomes the volume; when none holds it, the
  last partition's open status is returned.
**/
EFI_STATUS
FindServiceOsLoaderVolume (
  OUT EFI_HANDLE  *Volume
  )
{
  EFI_HANDLE         *Handles;
  UINTN              Count;
  UINTN              Index;
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  BOOLEAN            Found;
  EFI_STATUS         Status;

  *Volume = NULL;
  Status  = gBS->LocateHandleBuffer (ByProtocol, &mSystemPartitionGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    Status = gBS->LocateHandleBuffer (ByProtocol, &mSystemPartitionAltGuid, NULL, &Count, &Handles);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  // Handles beyond this count are not searched, although the whole handle buffer is still freed.
  if (Count > MAX_SYSTEM_PARTITIONS) {
    Count = MAX_SYSTEM_PARTITIONS;
  }

  Found  = FALSE;
  Status = EFI_NOT_FOUND;
  for (Index = 0; Index < Count; Index++) {
    Status = OpenVolumeRoot (Handles[Index], &Root);
    if (EFI_ERROR (Status)) {
      // A partition that cannot be opened is passed over, but its status is kept in case no later
      // one does better.
      continue;
    }
    Status = Root->Open (Root, &File, (CHAR16 *)mServiceOsLoaderPath, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (!EFI_ERROR (Status)) {
      File->Close (File);
      // The search goes on after a hit. If the second of three partitions holds the loader and the
      // third does not, Volume is the second, and Found hides the error that the third left in
      // Status.
      Found   = TRUE;
      *Volume = Handles[Index];
    }
    Root->Close (Root);
  }
  FreePool (Handles);
  // One partition that holds the loader is enough.
  return Found ? EFI_SUCCESS : Status;
}

// Runs the first boot loader, connects all controllers, then finds and loads the service-OS
// loader. The order matters: the search needs the partition handles and file systems that
// connected drivers provide. The last image is only loaded, and it waits in mLoadedImage for the
// menu.
STATIC
EFI_STATUS
HandOffToServiceOs (
  VOID
  )
{
  EFI_HANDLE                *Handles;
  UINTN                     Count;
  UINTN                     Index;
  EFI_HANDLE                Volume;
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  EFI_STATUS                Status;

  mRecoveryUi->ShowStatus ("Hand off to Zelk first boot loader.");
  Status = StartFirstBootLoader ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->LocateHandleBuffer (AllHandles, NULL, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (Index = 0; Index < Count; Index++) {
    // The status is ignored because the list holds every handle, including many that are no
    // controllers and cannot be connected. TRUE also connects the child handles created on the
    // way.
    gBS->ConnectController (Handles[Index], NULL, NULL, TRUE);
  }
  FreePool (Handles);

  mRecoveryUi->ShowStatus ("Hand off to Zelk service OS boot loader.");
  Status = FindServiceOsLoaderVolume (&Volume);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Volume == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  mServiceOsVolume = Volume;
  Path = FileDevicePath (Volume, mServiceOsLoaderPath);
  if (Path == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = gBS->LoadImage (TRUE, gImageHandle, Path, NULL, 0, &mLoadedImage);
  if (EFI_ERROR (Status)) {
    mLoadedImage = NULL;
  }
  FreePool (Path);
  return Status;
}

// Entry to the whole sequence: it drops the image of an earlier run, downloads the files to the
// RAM disk, then leaves the choice of loader to LoadFromImageDisk.
EFI_STATUS
DownloadAndLoadImage (
  IN OUT RECOVERY_CONTEXT  *Context
  )
{
  EFI_STATUS  Status;

  //
  // A new run replaces what an earlier one loaded.
  //
  if (mLoadedImage != NULL) {
    gBS->UnloadImage (mLoadedImage);
    mLoadedImage = NULL;
  }
  // Without this a run that stops early would leave the launcher path of the previous run behind.
  ZeroMem (mBootPathCopy, sizeof (mBootPathCopy));

  Status = DownloadRecoveryImage (Context);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return LoadFromImageDisk (Context);
}

/**
  After the download: checks the launcher on the image RAM disk and loads
  it, or hands off to the first boot loader and the service-OS loader.
**/
EFI_STATUS
LoadFromImageDisk (
  IN OUT RECOVERY_CONTEXT  *Context
  )
{
  UINTN       Size;
  UINTN       Length;
  UINTN       Second;
  EFI_STATUS  Status;

  // Must come before the path is opened and copied, since both uses expect backslashes.
  ConvertSlashesToBackslashes (Context->BootPath);
  //
  // The launcher path is kept in 128 characters: a longer one is a loader
  // that cannot be loaded, never a reason to load the default one instead.
  //
  Length = AsciiStrnLenS (Context->BootPath, sizeof (Context->BootPath));
  Status = (Length > BOOT_PATH_COPY_LENGTH) ? EFI_NOT_FOUND
                                            : OpenBootFileOnRamDisk (Context->ImageDisk.Handle, Context->BootPath);
  if (EFI_ERROR (Status)) {
    Context->Ui->ShowStatus ("Boot file not found. System is going to rest!!!");
    // Keeps the message on the screen for two seconds before control returns. Whatever went wrong,
    // the caller sees EFI_NOT_FOUND.
    gBS->Stall (2 * ONE_SECOND);
    return EFI_NOT_FOUND;
  }

  Context->Ui->SetTitle ("Download Complete");
  // Length is at most BOOT_PATH_COPY_LENGTH here, so the terminator fits into the extra element of
  // the array.
  CopyMem (mBootPathCopy, Context->BootPath, Length);
  mBootPathCopy[Length] = '\0';
  Context->Ui->ReportStage (0, RECOVERY_UI_STAGE_DOWNLOAD_COMPLETE, FALSE, NULL);

  Size = 0;
  // A missing, unreadable or empty variable means the normal recovery start. Any content leads to
  // the hand-off instead.
  if (EFI_ERROR (ReadBootLoaderVariable (NULL, &Size)) || (Size == 0)) {
    // Counts 5, 4, 3, 2, 1 with one second each, so the launcher is loaded after five seconds.
    for (Second = COUNTDOWN_SECONDS; Second > 0; Second--) {
      Context->Ui->ShowStatus ("System is booting to Fixmora OS Recovery image in: %d seconds", Second);
      gBS->Stall (ONE_SECOND);
    }
    return LoadRecoveryBootLoader (Context->ImageDisk.Handle);
  }
  return HandOffToServiceOs ();
}
