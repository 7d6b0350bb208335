/** @file
  ARCHIVE_EXTRACT_PROTOCOL: the firmware's archive service.  Extract unpacks
  an archive file into a directory; both are paths in the "N:" form (the
  file system of the Block I/O device with media id N).  Slots not named
  here are not used by this system.
**/
#ifndef ARCHIVE_EXTRACT_PROTOCOL_H_
#define ARCHIVE_EXTRACT_PROTOCOL_H_

#include <Uefi.h>

#define ARCHIVE_EXTRACT_PROTOCOL_GUID \
  { 0x0AD355E1, 0x7AC6, 0x4F28, { 0xBA, 0x68, 0x81, 0x3C, 0x13, 0xC5, 0x97, 0x95 } }

typedef struct _ARCHIVE_EXTRACT_PROTOCOL ARCHIVE_EXTRACT_PROTOCOL;

typedef EFI_STATUS (EFIAPI *ARCHIVE_EXTRACT)(
  IN ARCHIVE_EXTRACT_PROTOCOL  *This,
  IN CONST CHAR8               *DestinationDirectory,
  IN CONST CHAR8               *ArchivePath
  );

struct _ARCHIVE_EXTRACT_PROTOCOL {
  ARCHIVE_EXTRACT  Extract;   // 0x00
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (ARCHIVE_EXTRACT_PROTOCOL, Extract) == 0x00, "");
#endif

inline EFI_GUID gArchiveExtractProtocolGuid = ARCHIVE_EXTRACT_PROTOCOL_GUID;

#endif
