/** @file
  Device-path traversal, sizing and construction.  Paths built here come
  from the pool and are freed by the caller with FreePool.
**/
#include <Uefi.h>
#include <Library/DevicePathLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

CONST EFI_DEVICE_PATH_PROTOCOL  mEndDevicePath = {
  END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { END_DEVICE_PATH_LENGTH, 0 }
};

}  // namespace

UINT8
EFIAPI
DevicePathType (IN CONST VOID *Node)
{
  return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->Type;
}

UINT8
EFIAPI
DevicePathSubType (IN CONST VOID *Node)
{
  return ((CONST EFI_DEVICE_PATH_PROTOCOL *)Node)->SubType;
}

UINTN
EFIAPI
DevicePathNodeLength (IN CONST VOID *Node)
{
  CONST EFI_DEVICE_PATH_PROTOCOL  *Header = (CONST EFI_DEVICE_PATH_PROTOCOL *)Node;

  return (UINTN)Header->Length[0] | ((UINTN)Header->Length[1] << 8);
}

EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
NextDevicePathNode (IN CONST VOID *Node)
{
  return (EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + DevicePathNodeLength (Node));
}

BOOLEAN
EFIAPI
IsDevicePathEndType (IN CONST VOID *Node)
{
  return (BOOLEAN)(DevicePathType (Node) == END_DEVICE_PATH_TYPE);
}

BOOLEAN
EFIAPI
IsDevicePathEnd (IN CONST VOID *Node)
{
  return (BOOLEAN)(IsDevicePathEndType (Node) && (DevicePathSubType (Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE));
}

VOID
EFIAPI
SetDevicePathEndNode (OUT VOID *Node)
{
  CopyMem (Node, &mEndDevicePath, sizeof (mEndDevicePath));
}

/** Sets a node's length; a length below the header size or above 0xFFFF is refused (returns 0). **/
UINT16
EFIAPI
SetDevicePathNodeLength (IN OUT VOID *Node, IN UINTN Length)
{
  EFI_DEVICE_PATH_PROTOCOL  *Header = (EFI_DEVICE_PATH_PROTOCOL *)Node;

  if ((Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (Length > MAX_UINT16)) {
    return 0;
  }
  Header->Length[0] = (UINT8)Length;
  Header->Length[1] = (UINT8)(Length >> 8);
  return (UINT16)Length;
}

/**
  TRUE when DevicePath is a well-formed path: every node at least a header
  long, the whole path including its end-of-path node within MaxSize bytes
  (0: no limit), and the end node exactly a header long.
**/
BOOLEAN
EFIAPI
IsDevicePathValid (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize)
{
  UINTN  Size;
  UINTN  NodeLength;

  if (DevicePath == NULL) {
    return FALSE;
  }
  if (MaxSize == 0) {
    MaxSize = MAX_UINTN;
  }

  for (Size = 0; ; DevicePath = NextDevicePathNode (DevicePath)) {
    if (MaxSize - Size < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    NodeLength = DevicePathNodeLength (DevicePath);
    if ((NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (NodeLength > MaxSize - Size)) {
      return FALSE;
    }
    Size += NodeLength;
    if (IsDevicePathEnd (DevicePath)) {
      return (BOOLEAN)(NodeLength == END_DEVICE_PATH_LENGTH);
    }
  }
}

/** Size in bytes including the end node; 0 for NULL or a malformed path. **/
UINTN
EFIAPI
GetDevicePathSize (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  CONST EFI_DEVICE_PATH_PROTOCOL  *Start = DevicePath;

  if (!IsDevicePathValid (DevicePath, 0)) {
    return 0;
  }
  while (!IsDevicePathEnd (DevicePath)) {
    DevicePath = NextDevicePathNode (DevicePath);
  }
  return ((UINTN)DevicePath - (UINTN)Start) + DevicePathNodeLength (DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
DuplicateDevicePath (IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  UINTN  Size = GetDevicePathSize (DevicePath);

  if (Size == 0) {
    return NULL;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool (Size, DevicePath);
}

/**
  A new path: the nodes of FirstDevicePath followed by those of
  SecondDevicePath and one end node.  A NULL path counts as empty; NULL is
  returned for a malformed path or when the pool is exhausted.
**/
EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
AppendDevicePath (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *FirstDevicePath OPTIONAL,
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *SecondDevicePath OPTIONAL
  )
{
  UINTN                     Size1;
  UINTN                     Size2;
  EFI_DEVICE_PATH_PROTOCOL  *NewPath;

  if (FirstDevicePath == NULL) {
    return DuplicateDevicePath ((SecondDevicePath != NULL) ? SecondDevicePath : &mEndDevicePath);
  }
  if (SecondDevicePath == NULL) {
    return DuplicateDevicePath (FirstDevicePath);
  }
  Size1 = GetDevicePathSize (FirstDevicePath);
  Size2 = GetDevicePathSize (SecondDevicePath);
  if ((Size1 == 0) || (Size2 == 0)) {
    return NULL;
  }

  NewPath = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool (Size1 - END_DEVICE_PATH_LENGTH + Size2);
  if (NewPath != NULL) {
    CopyMem (NewPath, FirstDevicePath, Size1 - END_DEVICE_PATH_LENGTH);
    CopyMem ((UINT8 *)NewPath + Size1 - END_DEVICE_PATH_LENGTH, SecondDevicePath, Size2);
  }
  return NewPath;
}

EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
AppendDevicePathNode (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePath OPTIONAL,
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *DevicePathNode OPTIONAL
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *NodePath;
  EFI_DEVICE_PATH_PROTOCOL  *NewPath;
  UINTN                     NodeLength;

  if (DevicePathNode == NULL) {
    return DuplicateDevicePath ((DevicePath != NULL) ? DevicePath : &mEndDevicePath);
  }
  NodeLength = DevicePathNodeLength (DevicePathNode);
  if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    return NULL;
  }

  NodePath = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool (NodeLength + END_DEVICE_PATH_LENGTH);
  if (NodePath == NULL) {
    return NULL;
  }
  CopyMem (NodePath, DevicePathNode, NodeLength);
  SetDevicePathEndNode (NextDevicePathNode (NodePath));

  NewPath = AppendDevicePath (DevicePath, NodePath);
  FreePool (NodePath);
  return NewPath;
}

EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
CreateDeviceNode (IN UINT8 NodeType, IN UINT8 NodeSubType, IN UINT16 NodeLength)
{
  EFI_DEVICE_PATH_PROTOCOL  *Node;

  if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    return NULL;
  }
  Node = (EFI_DEVICE_PATH_PROTOCOL *)AllocateZeroPool (NodeLength);
  if (Node != NULL) {
    Node->Type    = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength (Node, NodeLength);
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
DevicePathFromHandle (IN EFI_HANDLE Handle)
{
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;

  if (EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath))) {
    return NULL;
  }
  return DevicePath;
}

/**
  A file-path node for FileName followed by an end node, appended to the
  device path of Device when Device is not NULL.
**/
EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
FileDevicePath (IN EFI_HANDLE Device OPTIONAL, IN CONST CHAR16 *FileName)
{
  UINTN                     NameSize;
  FILEPATH_DEVICE_PATH      *FilePath;
  EFI_DEVICE_PATH_PROTOCOL  *FileDevicePathBuffer;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;

  if (FileName == NULL) {
    return NULL;
  }
  NameSize = StrSize (FileName);
  if (NameSize > MAX_UINT16 - SIZE_OF_FILEPATH_DEVICE_PATH) {
    return NULL;
  }
  FilePath = (FILEPATH_DEVICE_PATH *)CreateDeviceNode (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                                                       (UINT16)(NameSize + SIZE_OF_FILEPATH_DEVICE_PATH));
  if (FilePath == NULL) {
    return NULL;
  }
  CopyMem ((UINT8 *)FilePath + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  FileDevicePathBuffer = AppendDevicePathNode (NULL, &FilePath->Header);
  FreePool (FilePath);

  if ((FileDevicePathBuffer != NULL) && (Device != NULL)) {
    DevicePath = AppendDevicePath (DevicePathFromHandle (Device), FileDevicePathBuffer);
    FreePool (FileDevicePathBuffer);
    FileDevicePathBuffer = DevicePath;
  }
  return FileDevicePathBuffer;
}
