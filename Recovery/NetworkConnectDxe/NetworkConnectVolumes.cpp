/** @file
  Driver volumes and raw sections: network drivers kept as firmware files
  whose sections hold whole firmware volumes are handed to the DXE
  dispatcher, and raw sections of firmware files are read for any caller.
**/
#include "NetworkConnectImpl.h"
#include <Guid/DxeServices.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/FirmwareVolume2.h>

//
// Fixed part of a volume header, up to and including Revision: the fields
// read here must lie inside the volume.
//
#define FV_FIXED_HEADER_SIZE  OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, BlockMap)

// Reads a little-endian number of up to 8 bytes at any alignment, starting from the highest byte.
// With Count 3 the bytes 10 02 00 give 0x000210 = 528, the form of an FFS file size. The caller
// must make sure that Count bytes are there.
STATIC
UINT64
ReadUnaligned (
  IN CONST UINT8  *Bytes,
  IN UINTN        Count
  )
{
  UINT64  Value = 0;

  for (UINTN Index = Count; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }

  return Value;
}

// Tells whether a volume with the FFS2 file system starts here. It needs 32 bytes, the zero vector
// and the GUID, and answers FALSE when fewer remain; that also ends the counting loop at the end
// of a section.
STATIC
BOOLEAN
CarriesFfs2 (
  IN CONST UINT8  *Volume,
  IN UINTN        Remaining
  )
{
  if (Remaining < OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength)) {
    return FALSE;
  }

  return CompareGuid ((CONST GUID *)(Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid)),
                      &gEfiFirmwareFileSystem2Guid);
}

// Connects every handle recursively so that newly dispatched drivers can bind to their devices.
// Single connect results are ignored, since many handles have no driver that fits; only a failure
// to list the handles is returned.
STATIC
EFI_STATUS
ConnectAllHandles (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  EFI_STATUS  Status;

  Status = gBS->LocateHandleBuffer (AllHandles, NULL, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController (Handles[Index], NULL, NULL, TRUE);
  }

  FreePool (Handles);
  return EFI_SUCCESS;
}

//
// Whether the volume holds any file other than free-form files, so that
// the dispatcher has something to run.  The walk never leaves the volume.
//
STATIC
EFI_STATUS
VolumeHasDrivers (
  IN  CONST UINT8  *Volume,
  IN  UINT64       FvLength,
  OUT BOOLEAN      *HasDrivers
  )
{
  // Without an extended header the files start right behind the volume header. The caller has
  // already checked that HeaderLength lies within the volume.
  UINT64  Offset         = ReadUnaligned (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  UINT64  ExtHeaderStart = ReadUnaligned (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), 2);

  *HasDrivers = FALSE;
  if (ExtHeaderStart != 0) {
    if (ExtHeaderStart + sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) > FvLength) {
      return EFI_VOLUME_CORRUPTED;
    }

    // With an extended header the files start behind it instead: one at 0x60 with size 0x14 ends
    // at 0x74, which the alignment below raises to 0x78.
    Offset = ExtHeaderStart + ReadUnaligned (Volume + ExtHeaderStart + OFFSET_OF (EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), 4);
  }

  Offset = ALIGN_VALUE (Offset, 8);
  if (Offset > FvLength) {
    return EFI_VOLUME_CORRUPTED;
  }

  while (FvLength - Offset > sizeof (EFI_FFS_FILE_HEADER)) {
    CONST UINT8  *File = Volume + Offset;
    UINT8        Type  = File[OFFSET_OF (EFI_FFS_FILE_HEADER, Type)];
    UINT64       Size  = ReadUnaligned (File + OFFSET_OF (EFI_FFS_FILE_HEADER, Size), 3);

    // A type byte of 0xFF is erased space, so no further files follow.
    if (Type == 0xFF) {
      break;
    }

    // One such file settles the answer, so the walk stops without looking at its size or at later
    // files.
    if (Type != EFI_FV_FILETYPE_FREEFORM) {
      *HasDrivers = TRUE;
      break;
    }

    // Size includes the file header, so a smaller value is corrupt; a size of 0 would also keep
    // the walk on the same file.
    if ((Size < sizeof (EFI_FFS_FILE_HEADER)) || (Size > FvLength - Offset)) {
      return EFI_VOLUME_CORRUPTED;
    }

    Offset = ALIGN_VALUE (Offset + Size, 8);
  }

  return EFI_SUCCESS;
}

// Hands the volumes packed back to back in Section to the DXE dispatcher, either all of them or
// just the first. With AllVolumes a first pass checks and counts them, so a corrupt length is
// found before any volume is registered. An aligned volume is used in place, so Section must stay
// allocated after the call.
EFI_STATUS
ProcessEmbeddedVolumes (
  IN VOID     *Section,
  IN UINTN    SectionSize,
  IN BOOLEAN  AllVolumes
  )
{
  CONST UINT8   *Bytes = (CONST UINT8 *)Section;
  DXE_SERVICES  *DxeServices;
  UINTN         Count;
  UINTN         Offset;
  EFI_STATUS    Status;

  //
  // Count the volumes.
  //
  Count = 1;
  if (AllVolumes) {
    Count = 0;
    // Counts until no FFS2 volume follows; other trailing data is ignored. A 0x30000-byte section
    // with volumes of 0x10000 and 0x20000 bytes gives Count 2 and stops with nothing remaining.
    for (Offset = 0; CarriesFfs2 (Bytes + Offset, SectionSize - Offset); ) {
      UINT64  FvLength;

      if (SectionSize - Offset < FV_FIXED_HEADER_SIZE) {
        return EFI_VOLUME_CORRUPTED;
      }

      FvLength = ReadUnaligned (Bytes + Offset + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
      // The lower limit also guarantees that each round moves forward, so the loop must end.
      if ((FvLength < FV_FIXED_HEADER_SIZE) || (FvLength > SectionSize - Offset)) {
        return EFI_VOLUME_CORRUPTED;
      }

      Count++;
      Offset += (UINTN)FvLength;
    }

    if (Count == 0) {
      return EFI_SUCCESS;
    }
  }

  Status = EfiGetSystemConfigurationTable (&gEfiDxeServicesTableGuid, (VOID **)&DxeServices);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EFI_SUCCESS;
  Offset = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST UINT8  *Volume    = Bytes + Offset;
    UINTN        Remaining  = SectionSize - Offset;
    UINT64       FvLength;
    UINT64       HeaderLength;
    UINT64       Alignment;
    BOOLEAN      HasDrivers;
    EFI_HANDLE   FvHandle = NULL;

    if (!CarriesFfs2 (Volume, Remaining)) {
      // Too few bytes for a volume header is corruption, while another file system GUID just means
      // that no usable volume is there.
      return (Remaining < OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength)) ? EFI_VOLUME_CORRUPTED : EFI_NOT_FOUND;
    }

    if (Remaining < FV_FIXED_HEADER_SIZE) {
      return EFI_VOLUME_CORRUPTED;
    }

    FvLength     = ReadUnaligned (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
    HeaderLength = ReadUnaligned (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
    if ((FvLength == 0) || (FvLength > Remaining) || (FvLength < FV_FIXED_HEADER_SIZE) || (HeaderLength > FvLength)) {
      return EFI_VOLUME_CORRUPTED;
    }

    //
    // A volume must sit on its own alignment; one that does not is used
    // from an aligned copy, which stays in use for the rest of the boot.
    //
    Alignment = (UINT64)1 << ((ReadUnaligned (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Attributes), 4) & EFI_FVB2_ALIGNMENT) >> 16);
    if (Alignment < 8) {
      Alignment = 8;
    }

    if (((UINTN)Volume & (Alignment - 1)) != 0) {
      VOID  *Copy = AllocateAlignedPages (EFI_SIZE_TO_PAGES ((UINTN)FvLength), (UINTN)Alignment);
      if (Copy == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }

      CopyMem (Copy, Volume, (UINTN)FvLength);
      Volume = (CONST UINT8 *)Copy;
    }

    // Checked before registration because Dispatch answers EFI_NOT_FOUND when it runs no driver,
    // which would turn a volume of mere data files into an error.
    Status = VolumeHasDrivers (Volume, FvLength, &HasDrivers);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = DxeServices->ProcessFirmwareVolume (Volume, (UINTN)FvLength, &FvHandle);
    // A volume the dispatcher already knows is not an error; its drivers are not dispatched again,
    // but the handles are still connected.
    if (Status == EFI_ALREADY_STARTED) {
      Status = EFI_SUCCESS;
    } else if (EFI_ERROR (Status)) {
      return Status;
    } else if (HasDrivers) {
      Status = DxeServices->Dispatch ();
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    // Done after each volume, so that the drivers of one are bound before the next is processed.
    ConnectAllHandles ();
    // Offset moves within the section even if this volume ran from an aligned copy.
    Offset += (UINTN)FvLength;
  }

  return Status;
}

//
// Reads the section of File that holds its volumes (the first firmware
// volume image section, else the first raw section) from one volume.
//
STATIC
EFI_STATUS
ReadVolumeSection (
  IN  EFI_HANDLE  FvHandle,
  IN  EFI_GUID    *File,
  OUT VOID        **Section,
  OUT UINTN       *SectionSize
  )
{
  EFI_FIRMWARE_VOLUME2_PROTOCOL  *Fv;
  EFI_FV_FILETYPE                FoundType;
  EFI_FV_FILE_ATTRIBUTES         Attributes;
  UINT32                         AuthenticationStatus;
  UINTN                          Size = 0;
  EFI_STATUS                     Status;

  Status = gBS->HandleProtocol (FvHandle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // With no buffer this only asks whether the volume contains the file, so other volumes are left
  // before any section is read.
  Status = Fv->ReadFile (Fv, File, NULL, &Size, &FoundType, &Attributes, &AuthenticationStatus);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Section = NULL;
  *SectionSize = 0;
  // A NULL *Section makes ReadSection allocate the buffer from pool. Both outputs are reset before
  // the second attempt so that it starts under the same condition.
  Status = Fv->ReadSection (Fv, File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, Section, SectionSize, &AuthenticationStatus);
  if (EFI_ERROR (Status)) {
    *Section = NULL;
    *SectionSize = 0;
    Status = Fv->ReadSection (Fv, File, EFI_SECTION_RAW, 0, Section, SectionSize, &AuthenticationStatus);
  }

  if (Status == EFI_OUT_OF_RESOURCES) {
    return EFI_NOT_FOUND;
  }

  return Status;
}

// Searches the firmware volumes for File and processes the first readable section. The search ends
// there: if processing fails, that error is returned and no other volume is tried. If no volume
// delivers the section, the status of the last one is returned.
EFI_STATUS
LoadFirmwareFileDrivers (
  IN EFI_GUID  *File,
  IN BOOLEAN   AllVolumes
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  VOID        *Section;
  UINTN       SectionSize;
  EFI_STATUS  Status;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    Status = ReadVolumeSection (Handles[Index], File, &Section, &SectionSize);
    if (!EFI_ERROR (Status)) {
      FreePool (Handles);
      // Section is not freed here, because volumes registered in place go on living in it.
      return ProcessEmbeddedVolumes (Section, SectionSize, AllVolumes);
    }
  }

  FreePool (Handles);
  return Status;
}

EFI_STATUS
EFIAPI
LoadPreBootDrivers (
  VOID
  )
{
  EFI_STATUS  Status;

  // The user interface comes first because both outcomes below are reported through it.
  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // FALSE limits the load to the first volume in the file's section. A failure is shown to the
  // user and also returned.
  Status = LoadFirmwareFileDrivers (&gPrebootNetworkDriversFileGuid, FALSE);
  if (EFI_ERROR (Status)) {
    gNetConnect.RecoveryUi->ShowError (0, "Failed to initialize pre-boot drivers");
  } else {
    gNetConnect.RecoveryUi->ShowStatus ("Preparing system for network download");
  }

  return Status;
}

// Copies the first raw section of a firmware file from the first volume that delivers it. By the
// rules of ReadSection, a NULL *Buffer is allocated from pool and then belongs to the caller;
// otherwise *Size gives the room in the caller's buffer. On return *Size holds the section size.
EFI_STATUS
EFIAPI
ReadRawSection (
  IN     EFI_GUID  *FileName,
  IN OUT VOID      **Buffer,
  IN OUT UINTN     *Size
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  UINT32      AuthenticationStatus;
  EFI_STATUS  Status;

  if ((FileName == NULL) || (Buffer == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL  *Fv;

    Status = gBS->HandleProtocol (Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
    // A handle whose protocol cannot be fetched is skipped, but its error is what the caller sees
    // if no later volume succeeds.
    if (EFI_ERROR (Status)) {
      continue;
    }

    Status = Fv->ReadSection (Fv, FileName, EFI_SECTION_RAW, 0, Buffer, Size, &AuthenticationStatus);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }

  FreePool (Handles);
  return Status;
}
