/** @file
  Firmware support library: the component version list that a module hands
  to the firmware's version registry, and the file-device layer that maps
  shell-style file operations and "N:" paths onto Simple File System volumes.
**/
#ifndef FIRMWARE_SUPPORT_LIB_H_
#define FIRMWARE_SUPPORT_LIB_H_

#include <Uefi.h>
#include <Guid/ComponentVersionRecord.h>
#include <Protocol/SimpleFileSystem.h>

//
// ---------------------------------------------------------------------------
// Component version list.
// ---------------------------------------------------------------------------
//
#define COMPONENT_VERSION_KIND_LIBRARY  1
#define COMPONENT_VERSION_KIND_MODULE   2

//
// One node of a module's version list (37 bytes, packed, boot-services pool).
// Nodes point at the module's constant records; nothing copies a record.
//
#pragma pack(1)
typedef struct {
  LIST_ENTRY  Link;
  UINT8       Kind;         // COMPONENT_VERSION_KIND_*
  EFI_HANDLE  ImageHandle;
  UINT32      RecordSize;   // bytes, end item included
  CONST VOID  *Record;      // COMPONENT_VERSION_RECORD
} COMPONENT_VERSION_ENTRY;
#pragma pack()

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (COMPONENT_VERSION_ENTRY) == 37, "COMPONENT_VERSION_ENTRY is 37 bytes");
STATIC_ASSERT (OFFSET_OF (COMPONENT_VERSION_ENTRY, Kind) == 16, "");
STATIC_ASSERT (OFFSET_OF (COMPONENT_VERSION_ENTRY, ImageHandle) == 17, "");
STATIC_ASSERT (OFFSET_OF (COMPONENT_VERSION_ENTRY, RecordSize) == 25, "");
STATIC_ASSERT (OFFSET_OF (COMPONENT_VERSION_ENTRY, Record) == 29, "");
#endif

EXTERN_C_BEGIN

/**
  Library constructor: creates the module's list and adds the support
  package's own record.  Always succeeds.
**/
EFI_STATUS EFIAPI ComponentVersionLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/**
  Library destructor, run only when the module's entry point fails: withdraws
  the list from the registry and closes a pending registry notification.
**/
EFI_STATUS EFIAPI ComponentVersionLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/** Adds a linked library's record at the tail of the list. */
VOID EFIAPI AddComponentVersionRecord (IN CONST VOID *Record, IN UINT32 Size);

/** Adds the module's own record at the head and publishes the list. */
VOID EFIAPI RegisterModuleVersionRecord (IN CONST VOID *Record, IN UINT32 Size);

/** Hands the list to the registry, or waits for the registry to arrive. */
VOID EFIAPI PublishComponentVersions (VOID);

/** Withdraws the list from the registry when it can be located. */
VOID EFIAPI WithdrawComponentVersions (VOID);

/**
  Decodes an entry's record.  Every output is optional; outputs whose item
  is absent are left untouched.  Strings are boot-services pool copies that
  the caller frees.
**/
EFI_STATUS EFIAPI DecodeComponentVersionRecord (
  IN  CONST COMPONENT_VERSION_ENTRY *Entry,
  OUT CHAR16                        **Text7 OPTIONAL,
  OUT UINT16                        *Major OPTIONAL,
  OUT UINT16                        *Minor OPTIONAL,
  OUT UINT32                        *Build OPTIONAL,
  OUT UINT16                        *Number2 OPTIONAL,
  OUT CHAR16                        **Tag OPTIONAL,
  OUT GUID                          *Component OPTIONAL,
  OUT CHAR16                        **Text5 OPTIONAL,
  OUT GUID                          *Owner OPTIONAL
  );

/**
  Decodes the module's own (first kind-2) record.  EFI_NOT_FOUND when the
  list has none.
**/
EFI_STATUS EFIAPI GetModuleVersionInfo (
  OUT CHAR16  **Text7 OPTIONAL,
  OUT UINT16  *Major OPTIONAL,
  OUT UINT16  *Minor OPTIONAL,
  OUT UINT32  *Build OPTIONAL,
  OUT UINT16  *Number2 OPTIONAL,
  OUT CHAR16  **Tag OPTIONAL,
  OUT GUID    *Component OPTIONAL,
  OUT CHAR16  **Text5 OPTIONAL,
  OUT GUID    *Owner OPTIONAL
  );

/** The module's list head (NULL before the constructor ran). */
LIST_ENTRY *EFIAPI GetComponentVersionList (VOID);

//
// ---------------------------------------------------------------------------
// File-device layer.  Paths are CHAR16; a path that starts with a decimal
// media id and a colon ("2:\drivers\1\", "3://a.zip") names a file on the
// file system of the Block I/O device with that media id.  Other paths are
// opened on the current volume (a default volume is picked on first use).
// ---------------------------------------------------------------------------
//
#define FILE_DEVICE_FIND_BUFFER_SIZE  602   // EFI_FILE_INFO + 261 characters

EFI_STATUS EFIAPI ShellOpenFileByName (IN CONST CHAR16 *Path, OUT EFI_FILE_PROTOCOL **File, IN UINT64 OpenMode, IN UINT64 Attributes);
EFI_STATUS EFIAPI ShellIsFile (IN CONST CHAR16 *Path);
EFI_STATUS EFIAPI FileHandleIsDirectory (IN EFI_FILE_PROTOCOL *File);
EFI_STATUS EFIAPI ShellReadFile (IN EFI_FILE_PROTOCOL *File, IN OUT UINTN *Size, OUT VOID *Buffer);
EFI_STATUS EFIAPI ShellWriteFile (IN EFI_FILE_PROTOCOL *File, IN OUT UINTN *Size, IN VOID *Buffer);
EFI_STATUS EFIAPI ShellSetFilePosition (IN EFI_FILE_PROTOCOL *File, IN UINT64 Position);
EFI_STATUS EFIAPI ShellGetFilePosition (IN EFI_FILE_PROTOCOL *File, OUT UINT64 *Position);
EFI_FILE_INFO *EFIAPI ShellGetFileInfo (IN EFI_FILE_PROTOCOL *File);
EFI_STATUS EFIAPI ShellSetFileInfo (IN EFI_FILE_PROTOCOL *File, IN EFI_FILE_INFO *Info);
EFI_STATUS EFIAPI ShellCloseFile (IN OUT EFI_FILE_PROTOCOL **File);
EFI_STATUS EFIAPI ShellDeleteFile (IN OUT EFI_FILE_PROTOCOL **File);
EFI_STATUS EFIAPI ShellFindFirstFile (IN EFI_FILE_PROTOCOL *Directory, OUT EFI_FILE_INFO **Entry);
EFI_STATUS EFIAPI ShellFindNextFile (IN EFI_FILE_PROTOCOL *Directory, IN OUT EFI_FILE_INFO *Entry, OUT BOOLEAN *NoFile);
EFI_STATUS EFIAPI ShellCreateDirectory (IN CONST CHAR16 *Path, OUT EFI_FILE_PROTOCOL **File);
VOID       EFIAPI SetCurrentVolume (IN EFI_FILE_PROTOCOL *Root, IN EFI_HANDLE Device);
EFI_STATUS EFIAPI OpenFileByDevicePath (IN EFI_HANDLE Device, IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT EFI_FILE_PROTOCOL **File, IN UINT64 OpenMode, IN UINT64 Attributes);
EFI_STATUS EFIAPI FindVolumeByMediaId (IN UINT8 MediaId, OUT EFI_FILE_PROTOCOL **Root, OUT EFI_HANDLE *Device);
EFI_STATUS EFIAPI FindDefaultVolume (IN UINT8 MessagingSubType, OUT EFI_FILE_PROTOCOL **Root, OUT EFI_HANDLE *Device);
EFI_STATUS EFIAPI OpenVolumeOfHandle (IN EFI_HANDLE Device, OUT EFI_FILE_PROTOCOL **Root);

/** Number of characters before the first ':' of Path. */
UINTN EFIAPI GetVolumePrefixLength (IN CONST CHAR16 *Path);

/** The media id named by the first PrefixLength characters of Path. */
UINT8 EFIAPI ParseVolumeMediaId (IN CONST CHAR16 *Path, IN UINTN PrefixLength);

EXTERN_C_END

#endif
