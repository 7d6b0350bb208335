/** @file
  Component version records of the pre-EFI phase: entries appended to a
  chain of VERSION_RECORDS_HOB chunks that a later phase reads.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {

// The first UINT32 of a chunk counts its bytes in use, the count itself included, so a new chunk
// starts at 4 and its first entry lands right behind the count. A failed HOB allocation is passed
// on as NULL.
UINT8 *NewChunk (UINTN DataSize)
{
  UINT8  *Data = (UINT8 *)BuildGuidHob (&gVersionRecordsHobGuid, DataSize);
  if (Data != NULL) {
    UINT32  Used = sizeof (UINT32);
    CopyMem (Data, &Used, sizeof (Used));
  }
  return Data;
}

}  // namespace

VOID
AddPeiVersionRecord (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST VOID *Record, IN UINT32 Size)
{
  // Only the last chunk in the HOB list is tried for space; room left in earlier chunks is not
  // used again.
  VOID  *Last = NULL;
  for (VOID *Hob = GetFirstGuidHob (&gVersionRecordsHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gVersionRecordsHobGuid, GET_NEXT_HOB (Hob))) {
    Last = Hob;
  }

  UINT8   *Chunk;
  UINTN   ChunkSize;
  if (Last == NULL) {
    Chunk     = NewChunk (VERSION_RECORDS_CHUNK_SIZE);
    ChunkSize = VERSION_RECORDS_CHUNK_SIZE;
  } else {
    Chunk     = (UINT8 *)GET_GUID_HOB_DATA (Last);
    ChunkSize = GET_GUID_HOB_DATA_SIZE (Last);
  }
  if (Chunk == NULL) {
    return;
  }

  // Summed in 64 bits so that a Size near the UINT32 limit cannot wrap to a small Need.
  UINT64  Need = (UINT64)Size + VERSION_RECORD_ENTRY_HEADER_SIZE;
  UINT32  Used;
  CopyMem (&Used, Chunk, sizeof (Used));
  // The first test guards the unsigned subtraction, which would wrap and make a damaged count look
  // like ample room.
  if (Used > ChunkSize || ChunkSize - Used < Need) {
    UINT64  NewSize = (Need >= VERSION_RECORDS_CHUNK_SIZE - sizeof (UINT32)) ? Need + sizeof (UINT32)
                                                                             : VERSION_RECORDS_CHUNK_SIZE;
    // A HOB's length field has 16 bits, so a record that cannot fit one HOB is dropped without a
    // report.
    if (NewSize > 0xFFFF - sizeof (EFI_HOB_GUID_TYPE)) {
      return;
    }
    Chunk = NewChunk ((UINTN)NewSize);
    if (Chunk == NULL) {
      return;
    }
    Used = sizeof (UINT32);
  }

  VERSION_RECORD_ENTRY_HEADER  Header = { VERSION_RECORD_KIND_LINKED, (UINT32)(UINTN)FileHandle, Size };
  CopyMem (Chunk + Used, &Header, sizeof (Header));
  CopyMem (Chunk + Used + sizeof (Header), Record, Size);
  Used += (UINT32)Need;
  CopyMem (Chunk, &Used, sizeof (Used));
}
