/** @file
  The download sequence of one recovery run: scratch disk, the checked
  recovery-information reply, the download plan and the sizes of the two RAM
  disks that receive the image, the CA bundle, every file of the plan
  downloaded, checked and unpacked, and the variables that tell the recovery
  operating system where its RAM disk lies.
**/
#include <Library/PrintLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "DownloadSequence.h"

#define SCRATCH_DISK_SIZE_MB      1024
#define IMAGE_DISK_MIN_MB         1024
#define DOWNLOAD_DISK_MIN_MB      750
#define DISK_HEADROOM_MB          200
#define DOWNLOAD_DISK_SLACK_BYTES 50
#define ONE_SECOND                1000000
#define FILE_NAME_LIMIT           255

#define RAM_DISK_VARIABLE_GUID \
  { 0x7E843A7D, 0x77E1, 0x4851, { 0xB8, 0x15, 0x7A, 0xD6, 0x53, 0x49, 0x1C, 0x9E } }

STATIC EFI_GUID  mRamDiskVariableGuid = RAM_DISK_VARIABLE_GUID;

#define RAM_DISK_VARIABLE_ATTRIBUTES  (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

STATIC CONST CHAR16  mCaBundlePath[] = u"Efi\\StdLib\\etc\\cacert.pem";
//
// Folders made for the bundle on a new image RAM disk.  Names compare
// without regard to case; the top folder is made as "EFI", the name the
// image's own boot files use.
//
STATIC CONST CHAR16  *mCaBundleDirectories[] = { u"EFI", u"EFI\\StdLib", u"EFI\\StdLib\\etc" };

//
// The archive service's one operation that this module calls.
//
typedef EFI_STATUS (EFIAPI *RECOVERY_ARCHIVE_EXTRACT)(
  IN VOID         *This,
  IN CONST CHAR8  *Destination,
  IN CONST CHAR8  *Archive
  );

typedef struct {
  RECOVERY_ARCHIVE_EXTRACT  Extract;
} RECOVERY_ARCHIVE_SERVICE;

//
// The CA bundle read from the scratch disk, held until the image RAM disk
// exists.
//
STATIC UINT8  *mCaBundle     = NULL;
STATIC UINTN  mCaBundleSize  = 0;

STATIC
VOID
ShowMessage (
  IN RECOVERY_CONTEXT  *Context,
  IN CONST CHAR8       *Text
  )
{
  UINT32  Answer;

  Answer = 0;
  Context->Ui->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, Text, &Answer);
  gBS->Stall (2 * ONE_SECOND);
}

STATIC
BOOLEAN
ReplySignatureCheckSkipped (
  VOID
  )
{
  PLATFORM_POLICY_PROTOCOL  *Policy;
  UINT32                    Value;

  if (EFI_ERROR (gBS->LocateProtocol (&gPlatformPolicyProtocolGuid, NULL, (VOID **)&Policy))) {
    return FALSE;
  }
  Value = 0;
  if (EFI_ERROR (Policy->GetPolicyValue (&Value, PLATFORM_POLICY_SKIP_REPLY_SIGNATURE))) {
    return FALSE;
  }
  return (Value == 1) ? TRUE : FALSE;
}

STATIC
EFI_STATUS
CreateDisk (
  IN RECOVERY_CONTEXT  *Context,
  IN RAM_DISK_REQUEST  *Request,
  IN UINT32            SizeMb,
  IN UINT32            Kind,
  IN CONST CHAR8       *Label
  )
{
  EFI_STATUS  Status;

  ZeroMem (Request, sizeof (*Request));
  Request->Size  = SizeMb;
  Request->Kind  = Kind;
  Request->Label = (CHAR8 *)AllocateCopyPool (AsciiStrLen (Label) + 1, Label);
  if (Request->Label == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Context->NetworkConnect->CreateRamDisk (Request);
  if (EFI_ERROR (Status)) {
    FreePool (Request->Label);
    ZeroMem (Request, sizeof (*Request));
  }
  return Status;
}

/**
  Gives a disk of this run back to the storage service.  The request then
  names no disk; on failure it still names the disk, which stays.
**/
STATIC
EFI_STATUS
ReleaseDisk (
  IN     RECOVERY_CONTEXT  *Context,
  IN OUT RAM_DISK_REQUEST  *Request
  )
{
  EFI_STATUS  Status;

  if (Request->Handle == NULL) {
    return EFI_SUCCESS;
  }
  Status = Context->NetworkConnect->ReleaseRamDisk (Request);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Request->Label != NULL) {
    FreePool (Request->Label);
  }
  ZeroMem (Request, sizeof (*Request));
  return EFI_SUCCESS;
}

//
// The image RAM disk and the download disk of a run that failed after it
// made them.  They stay until the next run, which gives them back before it
// makes its own: by then nothing holds them, and each retry from the menu
// would otherwise keep up to 1.75 GB more.  The storage record's current
// storage handle is put back to what it named before that run's disks.
//
STATIC RAM_DISK_REQUEST  mLeftImageDisk;
STATIC RAM_DISK_REQUEST  mLeftDownloadDisk;
STATIC EFI_HANDLE        mStorageHandleBeforeDisks = NULL;

STATIC
VOID
GiveBackLeftDisk (
  IN     RECOVERY_CONTEXT  *Context,
  IN OUT RAM_DISK_REQUEST  *Left
  )
{
  EFI_HANDLE  Handle;

  Handle = Left->Handle;
  if ((Handle == NULL) || EFI_ERROR (ReleaseDisk (Context, Left))) {
    return;
  }
  if ((Context->StorageRecord != NULL) && (Context->StorageRecord->StorageHandle == Handle)) {
    Context->StorageRecord->StorageHandle = mStorageHandleBeforeDisks;
  }
}

STATIC
EFI_STATUS
OpenRoot (
  IN  EFI_HANDLE         Disk,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_STATUS                       Status;

  if (Disk == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = gBS->HandleProtocol (Disk, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return FileSystem->OpenVolume (FileSystem, Root);
}

//
// ASCII path to a pool CHAR16 path with '/' turned into '\'; NULL when the
// text is longer than Limit characters or on allocation failure.
//
STATIC
CHAR16 *
WidenPath (
  IN CONST CHAR8  *Path,
  IN UINTN        Limit
  )
{
  CHAR16  *Wide;
  UINTN   Length;
  UINTN   Index;

  Length = AsciiStrnLenS (Path, Limit + 1);
  if (Length > Limit) {
    return NULL;
  }
  Wide = (CHAR16 *)AllocateZeroPool ((Length + 1) * sizeof (CHAR16));
  if (Wide == NULL) {
    return NULL;
  }
  for (Index = 0; Index < Length; Index++) {
    Wide[Index] = (Path[Index] == '/') ? u'\\' : (CHAR16)(UINT8)Path[Index];
  }
  return Wide;
}

/**
  Makes the folders on a file's path on a disk (the manifest names places
  below the disk's root that may not exist yet).
**/
EFI_STATUS
CreateParentDirectories (
  IN EFI_HANDLE   Disk,
  IN CONST CHAR8  *Path
  )
{
  CHAR16             *Wide;
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *Directory;
  UINTN              Index;
  CHAR16             Saved;
  EFI_STATUS         Status;

  while ((*Path == '/') || (*Path == '\\')) {
    Path++;
  }
  Wide = WidenPath (Path, FILE_NAME_LIMIT);
  if (Wide == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = OpenRoot (Disk, &Root);
  if (EFI_ERROR (Status)) {
    FreePool (Wide);
    return Status;
  }
  for (Index = 0; Wide[Index] != 0 && !EFI_ERROR (Status); Index++) {
    if ((Wide[Index] != u'\\') || (Index == 0)) {
      continue;
    }
    Saved       = Wide[Index];
    Wide[Index] = 0;
    Status      = Root->Open (Root, &Directory, Wide, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                              EFI_FILE_DIRECTORY);
    if (!EFI_ERROR (Status)) {
      Directory->Close (Directory);
    }
    Wide[Index] = Saved;
  }
  Root->Close (Root);
  FreePool (Wide);
  return Status;
}

/**
  Reads a CA bundle from a disk into memory, to be installed on the image RAM
  disk once that exists.  With a digest, the bytes read are kept only when
  their SHA-256 matches it, so what is installed is exactly what was checked.
  Nothing is kept when the file cannot be read or does not match.
**/
EFI_STATUS
HoldCaBundleFile (
  IN EFI_HANDLE   Disk,
  IN CONST CHAR8  *Path,
  IN CONST CHAR8  *Sha256  OPTIONAL
  )
{
  CHAR16             *Wide;
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  EFI_FILE_INFO      *Info;
  UINTN              InfoSize;
  UINTN              Size;
  UINT8              *Data;
  EFI_STATUS         Status;

  while ((*Path == '/') || (*Path == '\\')) {
    Path++;
  }
  Wide = WidenPath (Path, FILE_NAME_LIMIT);
  if (Wide == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = OpenRoot (Disk, &Root);
  if (EFI_ERROR (Status)) {
    FreePool (Wide);
    return Status;
  }
  Status = Root->Open (Root, &File, Wide, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  FreePool (Wide);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Data     = NULL;
  InfoSize = 0;
  Info     = NULL;
  Status   = File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info   = (EFI_FILE_INFO *)AllocateZeroPool (InfoSize);
    Status = (Info == NULL) ? EFI_OUT_OF_RESOURCES : File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, Info);
    if (!EFI_ERROR (Status)) {
      Size   = (UINTN)Info->FileSize;
      Data   = (UINT8 *)AllocatePool (Size + 1);
      Status = (Data == NULL) ? EFI_OUT_OF_RESOURCES : File->Read (File, &Size, Data);
      if (!EFI_ERROR (Status) && (Size != Info->FileSize)) {
        Status = EFI_DEVICE_ERROR;
      }
      if (!EFI_ERROR (Status) && (Sha256 != NULL) && EFI_ERROR (VerifyBufferSha256 (Data, Size, Sha256))) {
        Status = EFI_SECURITY_VIOLATION;
      }
    }
  }
  if (!EFI_ERROR (Status) && (Data != NULL)) {
    if (mCaBundle != NULL) {
      FreePool (mCaBundle);
    }
    mCaBundle     = Data;
    mCaBundleSize = (UINTN)Info->FileSize;
    Data          = NULL;
  }
  if (Data != NULL) {
    FreePool (Data);
  }
  if (Info != NULL) {
    FreePool (Info);
  }
  File->Close (File);
  return Status;
}

/**
  Reads the CA bundle named by the settings ("netvane.certstore") from the
  scratch disk into memory, keeping it only when those very bytes match the
  certificate store's SHA-256 from "sys_config.xml".
**/
STATIC
VOID
ReadCaBundle (
  IN RECOVERY_CONTEXT  *Context
  )
{
  if ((mCertStorePath == NULL) || (mCertStoreSha256 == NULL) || (mRecoverySettings == NULL) ||
      (mRecoverySettings->CertStorePath == NULL)) {
    return;
  }
  HoldCaBundleFile (Context->ScratchDisk.Handle, mRecoverySettings->CertStorePath, mCertStoreSha256);
}

/**
  Writes the CA bundle held in memory to "Efi\StdLib\etc\cacert.pem" on the
  image RAM disk, replacing an existing one.  The image RAM disk is new, so
  the folders on the path are made when they are missing.
**/
STATIC
EFI_STATUS
InstallCaBundle (
  IN RECOVERY_CONTEXT  *Context
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  UINTN              Index;
  UINTN              Size;
  EFI_STATUS         Status;

  if (mCaBundle == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = OpenRoot (Context->ImageDisk.Handle, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!EFI_ERROR (Root->Open (Root, &File, (CHAR16 *)mCaBundlePath, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    File->Delete (File);
  }
  for (Index = 0; Index < ARRAY_SIZE (mCaBundleDirectories); Index++) {
    Status = Root->Open (Root, &File, (CHAR16 *)mCaBundleDirectories[Index],
                         EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
    if (EFI_ERROR (Status)) {
      Root->Close (Root);
      return Status;
    }
    File->Close (File);
  }

  Status = Root->Open (Root, &File, (CHAR16 *)mCaBundlePath,
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Size   = mCaBundleSize;
  Status = File->Write (File, &Size, mCaBundle);
  File->Close (File);
  return Status;
}

STATIC
VOID
ForgetCaBundle (
  VOID
  )
{
  if (mCaBundle != NULL) {
    FreePool (mCaBundle);
  }
  mCaBundle     = NULL;
  mCaBundleSize = 0;
}


STATIC
UINT32
DiskSizeMb (
  IN UINT64  Mb
  )
{
  return (Mb > MAX_UINT32) ? MAX_UINT32 : (UINT32)Mb;
}

/**
  Sizes of the image RAM disk and the download disk for a plan: the image
  disk holds every file with 200 MB to spare (1024 MB at least), the download
  disk the largest file with 200 MB to spare (750 MB at least).
**/
VOID
SizeRamDisks (
  IN  CONST PLAN_NODE  *Plan,
  OUT UINT32                    *ImageDiskMb,
  OUT UINT32                    *DownloadDiskMb
  )
{
  CONST PLAN_NODE  *Node;
  UINT64                    Total;
  UINT64                    Largest;
  UINT64                    Mb;

  //
  // Sizes come from the reply: sums saturate rather than wrap, and a disk too
  // large to ask for is asked for at the largest size, which the storage
  // service refuses.
  //
  Total   = 0;
  Largest = 0;
  for (Node = Plan; Node != NULL; Node = Node->Next) {
    Total = (Node->Item->Size > MAX_UINT64 - Total) ? MAX_UINT64 : Total + Node->Item->Size;
    if (Node->Item->Size > Largest) {
      Largest = Node->Item->Size;
    }
  }

  Mb           = RShiftU64 (Total, 20);
  *ImageDiskMb = (Mb > IMAGE_DISK_MIN_MB) ? DiskSizeMb (Mb + DISK_HEADROOM_MB) : IMAGE_DISK_MIN_MB;
  Largest      = (Largest > MAX_UINT64 - DOWNLOAD_DISK_SLACK_BYTES) ? MAX_UINT64 : Largest + DOWNLOAD_DISK_SLACK_BYTES;
  Mb              = RShiftU64 (Largest, 20);
  *DownloadDiskMb = (Mb > DOWNLOAD_DISK_MIN_MB) ? DiskSizeMb (Mb + DISK_HEADROOM_MB) : DOWNLOAD_DISK_MIN_MB;
}

/**
  The reply turned into the download plan, and the disk sizes computed from
  it.
**/
EFI_STATUS
BuildRecoveryPlan (
  IN OUT RECOVERY_CONTEXT    *Context,
  IN CONST DOWNLOAD_RESULT   *Reply,
  OUT PLAN_NODE     **Plan
  )
{
  RECOVERY_INFO_RECORD  *Info;
  EFI_STATUS            Status;

  *Plan = NULL;
  if (Context->SourceMode == RECOVERY_SOURCE_MANIFEST) {
    Status = BuildCloudRecoveryPlan (Context, Reply, Plan);
  } else {
    Info   = NULL;
    Status = ParseRecoveryInfoReply (Context, Reply->Body, &Info);
    if (Status == EFI_NOT_FOUND) {
      ShowMessage (Context, "OS image type not supported");
    }
    if (EFI_ERROR (Status)) {
      return Status;
    }
    if (Info == NULL) {
      return EFI_NOT_FOUND;
    }
    if (!Info->IsStreamable) {
      FreePool (Info);
      ShowMessage (Context, "OS image type not supported");
      return EFI_NOT_FOUND;
    }
    Status = BuildDownloadPlan (Context, Info, Plan);
    FreePool (Info);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (*Plan == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  SizeRamDisks (*Plan, &mImageDiskSizeMb, &mDownloadDiskSizeMb);
  return EFI_SUCCESS;
}

EFI_STATUS
CreateDriversDirectory (
  IN RAM_DISK_REQUEST  *ImageDisk
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *Directory;
  EFI_STATUS         Status;

  if (ImageDisk->Handle == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = OpenRoot (ImageDisk->Handle, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Root->Open (Root, &Directory, (CHAR16 *)u"drivers",
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
  if (!EFI_ERROR (Status)) {
    Directory->Close (Directory);
  }
  Root->Close (Root);
  return Status;
}

EFI_STATUS
DeleteDownloadedFile (
  IN EFI_HANDLE   Disk,
  IN CONST CHAR8  *FileName
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *File;
  CHAR16             *Wide;
  EFI_STATUS         Status;

  Wide = WidenPath (FileName, FILE_NAME_LIMIT);
  if (Wide == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = OpenRoot (Disk, &Root);
  if (!EFI_ERROR (Status)) {
    Status = Root->Open (Root, &File, Wide, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    Root->Close (Root);
    if (!EFI_ERROR (Status)) {
      Status = File->Delete (File);
    }
  }
  FreePool (Wide);
  return Status;
}

//
// Fills a 128-byte path buffer; a path that does not fit is refused rather
// than cut short.
//
STATIC
EFI_STATUS
EFIAPI
SetPath (
  IN OUT CHAR8   **Buffer,
  IN CONST CHAR8 *Format,
  ...
  )
{
  VA_LIST  Marker;
  UINTN    Length;

  if (*Buffer == NULL) {
    *Buffer = (CHAR8 *)AllocateZeroPool (DOWNLOAD_PATH_SIZE);
    if (*Buffer == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  VA_START (Marker, Format);
  Length = AsciiVSPrint (*Buffer, DOWNLOAD_PATH_SIZE, Format, Marker);
  VA_END (Marker);
  return (Length >= DOWNLOAD_PATH_SIZE - 1) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

/**
  Downloads every file of the plan to the download disk, checks its SHA-256
  and unpacks archives onto the image RAM disk: the last (largest) item into
  its root, every other one into its own numbered folder under "drivers".
**/
EFI_STATUS
DownloadPlanFiles (
  IN RECOVERY_CONTEXT    *Context,
  IN PLAN_NODE  *Plan
  )
{
  PLAN_NODE        *Node;
  DOWNLOAD_ITEM             *Item;
  RECOVERY_ARCHIVE_SERVICE  *Archive;
  RAM_DISK_REQUEST          *FileDisk;
  UINTN                     Count;
  UINTN                     Index;
  UINTN                     Folder;
  UINTN                     ImageId;
  CHAR8                     Relative[FILE_NAME_LIMIT + 1];
  EFI_STATUS                Status;

  Count = 0;
  for (Node = Plan; Node != NULL; Node = Node->Next) {
    Count++;
  }
  Archive  = (RECOVERY_ARCHIVE_SERVICE *)Context->ArchiveExtract;
  FileDisk = (Context->SourceMode == RECOVERY_SOURCE_MANIFEST) ? &Context->ImageDisk : &Context->DownloadDisk;
  ImageId  = Context->ImageDisk.MediaId;

  Folder = 1;
  for (Node = Plan, Index = 0; Node != NULL; Node = Node->Next, Index++) {
    Item = Node->Item;
    if ((Item == NULL) || (Item->FileName == NULL) || (Item->Url == NULL) || (Item->Sha256 == NULL)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((ImageId == 0) || (FileDisk->MediaId == 0)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Context->SourceMode == RECOVERY_SOURCE_MANIFEST) {
      // The manifest names the place of each file on the image RAM disk.
      if ((Item->TargetPath == NULL) || (AsciiStrnLenS (Item->TargetPath, DOWNLOAD_PATH_SIZE) >= DOWNLOAD_PATH_SIZE)) {
        return EFI_INVALID_PARAMETER;
      }
      AsciiStrCpyS (Relative, sizeof (Relative), Item->TargetPath);
      Status = CreateParentDirectories (FileDisk->Handle, Relative);
      if (!EFI_ERROR (Status)) {
        Status = SetPath (&Item->TargetPath, "%d:\\%a", (UINTN)FileDisk->MediaId, Relative);
      }
    } else {
      AsciiStrCpyS (Relative, sizeof (Relative), Item->FileName);
      Status = SetPath (&Item->TargetPath, "%d://%a", (UINTN)FileDisk->MediaId, Item->FileName);
    }
    if (!EFI_ERROR (Status)) {
      Status = SetPath (&Item->ExtractionDirectory, "%d:\\\\", ImageId);
    }
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Context->Ui->ShowProgress ((UINT8)(Index * 100 / Count), "File %d of %d", Index + 1, Count);
    Status = DownloadFileWithRetry (Item->Url, Item->FileName, Item->TargetPath, Item->Flag);
    if (Status != EFI_SUCCESS) {
      return Status;
    }

    if (Node->Next != NULL) {
      Status = SetPath (&Item->ExtractionDirectory, "%d:\\\\drivers\\%d\\", ImageId, Folder);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    Context->Ui->ShowProgress ((UINT8)((Index * 100 + 100) / Count), "File %d of %d", Index + 1, Count);
    Context->Ui->ShowStatus ("Verifying file signature");
    Status = VerifyFileSha256 (Item->TargetPath, Item->Sha256);
    if (EFI_ERROR (Status)) {
      ShowMessage (Context, "Failed to verify file.");
      return Status;
    }
    Context->Ui->ShowStatus ("File signature verified");

    if (Item->FileType == FILE_TYPE_ZIP) {
      Context->Ui->ShowStatus ("Processing files...");
      if ((Archive == NULL) ||
          EFI_ERROR (Archive->Extract (Archive, Item->ExtractionDirectory, Item->TargetPath)) ||
          EFI_ERROR (DeleteDownloadedFile (FileDisk->Handle, Relative))) {
        return EFI_NOT_FOUND;
      }
    }
    Folder++;
  }
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
DeleteRamDiskVariable (
  IN CONST CHAR16  *Name
  )
{
  UINT32  Attributes;
  UINTN   Size;
  UINT8   Byte;

  Size = 0;
  if (gRT->GetVariable ((CHAR16 *)Name, &mRamDiskVariableGuid, &Attributes, &Size, &Byte) != EFI_BUFFER_TOO_SMALL) {
    Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  return gRT->SetVariable ((CHAR16 *)Name, &mRamDiskVariableGuid, Attributes, 0, NULL);
}

STATIC
EFI_STATUS
WriteRamDiskVariable (
  IN CONST CHAR16  *Name,
  IN UINTN         Size,
  IN VOID          *Data
  )
{
  EFI_STATUS  Status;

  Status = gRT->SetVariable ((CHAR16 *)Name, &mRamDiskVariableGuid, RAM_DISK_VARIABLE_ATTRIBUTES, Size, Data);
  if (!EFI_ERROR (Status)) {
    return Status;
  }
  Status = DeleteRamDiskVariable (Name);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return gRT->SetVariable ((CHAR16 *)Name, &mRamDiskVariableGuid, RAM_DISK_VARIABLE_ATTRIBUTES, Size, Data);
}

EFI_STATUS
PublishRamDiskVariables (
  IN RAM_DISK_REQUEST  *ImageDisk
  )
{
  UINT64      SizeBytes;
  UINT32      SizeBytes32;
  UINT64      Base;
  EFI_STATUS  Status;

  //
  // The size in bytes is a UINT32 for every disk below 4 GB.  A larger disk
  // cannot be told in 32 bits: from 4 GB on its size is published in 8 bytes
  // (a UINT64) rather than cut short, so the next stage never sees a smaller
  // disk than there is.
  //
  SizeBytes = LShiftU64 (mImageDiskSizeMb, 20);
  if (SizeBytes <= MAX_UINT32) {
    SizeBytes32 = (UINT32)SizeBytes;
    Status      = WriteRamDiskVariable (u"UEFIRAMDSIKSIZE", sizeof (SizeBytes32), &SizeBytes32);
  } else {
    Status = WriteRamDiskVariable (u"UEFIRAMDSIKSIZE", sizeof (SizeBytes), &SizeBytes);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Base = ImageDisk->Base;
  return WriteRamDiskVariable (u"UEFIRAMDSIKPHYADDR", sizeof (Base), &Base);
}

STATIC
EFI_STATUS
RunDownloadSteps (
  IN OUT RECOVERY_CONTEXT  *Context
  )
{
  DOWNLOAD_RESULT     Reply;
  PLAN_NODE           *Plan;
  IP_CONFIG_RECORD    *IpConfig;
  CHAR8               *Url;
  EFI_STATUS          Status;

  Status = CreateDisk (Context, &Context->ScratchDisk, SCRATCH_DISK_SIZE_MB, RAM_DISK_KIND_RAM_DISK, "CALSIZERAM");
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Url    = NULL;
  Status = ChooseRecoveryInfoUrl (Context, &Url);
  if (EFI_ERROR (Status) || (Url == NULL)) {
    return Status;
  }

  ZeroMem (&Reply, sizeof (Reply));
  Status = DownloadToMemoryWithRetry (Url, &Reply);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  //
  // A reply without a body names no image: the run ends here with
  // EFI_NOT_FOUND, also when the download itself succeeded, so that the menu
  // never offers to start a boot loader that cannot be there.
  //
  if ((Reply.BodyLength == 0) || (Reply.Body == NULL) || (Reply.Body[0] == '\0')) {
    return EFI_NOT_FOUND;
  }

  if (Context->SourceMode == RECOVERY_SOURCE_SERVICE) {
    if (!ReplySignatureCheckSkipped ()) {
      Status = VerifyRecoveryInfoReply (Context, &Reply);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
  } else if (Context->SourceMode != RECOVERY_SOURCE_MANIFEST) {
    return EFI_NOT_FOUND;
  }

  Plan   = NULL;
  Status = BuildRecoveryPlan (Context, &Reply, &Plan);
  if (EFI_ERROR (Status)) {
    FreeDownloadPlan (&Plan);
    return Status;
  }

  // The CA bundle lives on the scratch disk, which goes away now.
  if (Context->SourceMode == RECOVERY_SOURCE_SERVICE) {
    ReadCaBundle (Context);
  }
  Status = ReleaseDisk (Context, &Context->ScratchDisk);
  if (EFI_ERROR (Status)) {
    FreeDownloadPlan (&Plan);
    return Status;
  }

  mStorageHandleBeforeDisks = Context->StorageRecord->StorageHandle;
  Status = CreateDisk (Context, &Context->ImageDisk, mImageDiskSizeMb, RAM_DISK_KIND_RAM_DISK, "ZELKRAMDISK");
  if (!EFI_ERROR (Status)) {
    Context->StorageRecord->StorageHandle = Context->ImageDisk.Handle;
    if (Context->SourceMode == RECOVERY_SOURCE_SERVICE) {
      Status = CreateDisk (Context, &Context->DownloadDisk, mDownloadDiskSizeMb, RAM_DISK_KIND_DOWNLOAD_DISK,
                           "ZELKDLDDISK");
      if (!EFI_ERROR (Status)) {
        Context->StorageRecord->StorageHandle = Context->DownloadDisk.Handle;
      }
    }
  }
  if (!EFI_ERROR (Status)) {
    IpConfig = Context->NetworkConnect->GetIpConfig ();
    Status   = (IpConfig == NULL) ? EFI_NOT_FOUND : Context->Http->SetIpConfig (IpConfig);
  }
  if (EFI_ERROR (Status)) {
    FreeDownloadPlan (&Plan);
    ForgetCaBundle ();
    return Status;
  }

  InstallCaBundle (Context);
  ForgetCaBundle ();

  Status = CreateDriversDirectory (&Context->ImageDisk);
  if (!EFI_ERROR (Status)) {
    Status = DownloadPlanFiles (Context, Plan);
  }
  if (!EFI_ERROR (Status)) {
    Status = PublishRamDiskVariables (&Context->ImageDisk);
  }
  if (EFI_ERROR (Status)) {
    FreeDownloadPlan (&Plan);
    return Status;
  }

  Status = Context->NetworkConnect->FinishWlan (TRUE);
  FreeDownloadPlan (&Plan);
  return Status;
}

EFI_STATUS
DownloadRecoveryImage (
  IN OUT RECOVERY_CONTEXT  *Context
  )
{
  EFI_STATUS  Status;

  Context->Ui->SetTitle ("Recovery Image Download");
  ForgetCaBundle ();
  GiveBackLeftDisk (Context, &mLeftDownloadDisk);
  GiveBackLeftDisk (Context, &mLeftImageDisk);

  Status = RunDownloadSteps (Context);
  if (EFI_ERROR (Status)) {
    //
    // A failed run gives its scratch disk back at once (nothing but this run
    // knows it) and leaves its other disks for the next run to give back.
    //
    ReleaseDisk (Context, &Context->ScratchDisk);
    ForgetCaBundle ();
    if (Context->ImageDisk.Handle != NULL) {
      CopyMem (&mLeftImageDisk, &Context->ImageDisk, sizeof (mLeftImageDisk));
    }
    if (Context->DownloadDisk.Handle != NULL) {
      CopyMem (&mLeftDownloadDisk, &Context->DownloadDisk, sizeof (mLeftDownloadDisk));
    }
  }
  return Status;
}
