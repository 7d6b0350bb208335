/** @file
  Firmware Volume 2 protocol (PI specification, volume 3): file and section
  access to a firmware volume.
**/
#ifndef PROTOCOL_FIRMWARE_VOLUME2_H_
#define PROTOCOL_FIRMWARE_VOLUME2_H_

#include <Uefi.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiFirmwareFile.h>

#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  { 0x220e73b6, 0x6bdb, 0x4413, { 0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a } }
inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

typedef struct _EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef UINT32  EFI_FV_FILE_ATTRIBUTES;
typedef UINT64  EFI_FV_ATTRIBUTES;
typedef UINT32  EFI_FV_WRITE_POLICY;

/* Each setting takes three bits: may be disabled, may be enabled, and the current state. A volume
   with 0x7 in the low bits allows both changes to read access and has reads enabled now. */
#define EFI_FV2_READ_DISABLE_CAP   0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP    0x0000000000000002ULL
#define EFI_FV2_READ_STATUS        0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP  0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP   0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS       0x0000000000000020ULL
/* Locking has just a capability and a status bit; there is no separate pair for switching it off
   and on. */
#define EFI_FV2_LOCK_CAP           0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS        0x0000000000000080ULL

/* One file to be written. BufferSize is a UINT32 here, while ReadFile reports sizes through a
   UINTN, so a size that is passed from one to the other must be narrowed. */
typedef struct {
  EFI_GUID                *NameGuid;
  EFI_FV_FILETYPE         Type;
  EFI_FV_FILE_ATTRIBUTES  FileAttributes;
  VOID                    *Buffer;
  UINT32                  BufferSize;
} EFI_FV_WRITE_FILE_DATA;

typedef EFI_STATUS (EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, OUT EFI_FV_ATTRIBUTES *FvAttributes);
/* FvAttributes goes both ways: it carries the requested settings in and the resulting volume
   attributes out. */
typedef EFI_STATUS (EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
/* Buffer is a pointer to a pointer so that the callee can supply the memory. With *Buffer null on
   entry, it allocates pool memory that the caller must free; otherwise *BufferSize must give the
   capacity of the caller's buffer. */
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_FILE)(
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
  IN CONST EFI_GUID                      *NameGuid,
  IN OUT VOID                            **Buffer,
  IN OUT UINTN                           *BufferSize,
  OUT EFI_FV_FILETYPE                    *FoundType,
  OUT EFI_FV_FILE_ATTRIBUTES             *FileAttributes,
  OUT UINT32                             *AuthenticationStatus
  );
/* SectionInstance counts from 0 among the sections of the requested type, so 1 asks for the second
   match. Buffer follows the same allocation rule as in ReadFile. */
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_SECTION)(
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
  IN CONST EFI_GUID                      *NameGuid,
  IN EFI_SECTION_TYPE                    SectionType,
  IN UINTN                               SectionInstance,
  IN OUT VOID                            **Buffer,
  IN OUT UINTN                           *BufferSize,
  OUT UINT32                             *AuthenticationStatus
  );
/* NumberOfFiles is the length of the FileData array, not a byte count. */
typedef EFI_STATUS (EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles, IN EFI_FV_WRITE_POLICY WritePolicy, IN EFI_FV_WRITE_FILE_DATA *FileData);
/* Key holds the position of the search between calls. The caller provides KeySize bytes, zeroes
   them to start, and then passes them back unchanged; FileType is the filter on entry and the type
   found on return. */
typedef EFI_STATUS (EFIAPI *EFI_FV_GET_NEXT_FILE)(
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
  IN OUT VOID                            *Key,
  IN OUT EFI_FV_FILETYPE                 *FileType,
  OUT EFI_GUID                           *NameGuid,
  OUT EFI_FV_FILE_ATTRIBUTES             *Attributes,
  OUT UINTN                              *Size
  );
typedef EFI_STATUS (EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType, IN UINTN BufferSize, IN CONST VOID *Buffer);

struct _EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES  GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES  SetVolumeAttributes;
  EFI_FV_READ_FILE       ReadFile;
  EFI_FV_READ_SECTION    ReadSection;
  EFI_FV_WRITE_FILE      WriteFile;
  EFI_FV_GET_NEXT_FILE   GetNextFile;
  /* Six pointers put this at 0x30 on X64. Four bytes of padding follow it, so ParentHandle lands
     at 0x38 and GetInfo at 0x40. */
  UINT32                 KeySize;
  EFI_HANDLE             ParentHandle;
  EFI_FV_GET_INFO        GetInfo;
  EFI_FV_SET_INFO        SetInfo;
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 0x10, "");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18, "");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 0x30, "");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 0x40, "");
#endif

#endif
