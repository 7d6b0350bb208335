/** @file
  UpdateInterruptRouting: the PCH devices' interrupt pins and lines from
  the board's routing file ("$PICDATA" records in the firmware file
  {7B9A0A12-...}), applied to PCH_INTERRUPT_BLOCK.  Everything is read from
  inside the file: a record count that reaches past the file's end is cut
  to the records the file holds.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

namespace {

EFI_GUID  mRoutingFileGuid = { 0x7B9A0A12, 0x42F8, 0x4D4C, { 0x82, 0xB6, 0x32, 0xF0, 0xCA, 0x19, 0x53, 0xF4 } };
EFI_GUID  mRoutingDataGuid = { 0x9BEC7109, 0x6D7A, 0x413A, { 0x8E, 0x4B, 0x01, 0x9C, 0xED, 0x05, 0x03, 0xE1 } };

constexpr UINT8   kSignature[8]        = { '$', 'P', 'I', 'C', 'D', 'A', 'T', 'A' };
constexpr UINT32  kDataGuidOffset      = 0x1C;
constexpr UINT32  kEntryCountOffset    = 0x18;
constexpr UINT32  kEntriesOffset       = 0x20;
constexpr UINT32  kEntrySize           = 0x159;
constexpr UINT32  kEntryBus            = 0x08;
constexpr UINT32  kEntryDevice         = 0x09;
constexpr UINT32  kEntryFunction       = 0x0A;
constexpr UINT32  kEntryPinPresent     = 0x1D;   ///< + 3 x pin
constexpr UINT32  kEntryPinLine        = 0x29;   ///< + 2 x pin
constexpr UINT8   kFirstPchDevice      = 0x12;
constexpr UINT8   kLastPchDevice       = 0x1F;
constexpr UINT8   kSkippedDevice       = 0x19;

/// The routing records of the file, or NULL; Count is cut to the file.
CONST UINT8 *
FindRoutingRecords (
  OUT UINT32  *Count
  )
{
  for (UINTN Instance = 0; ; Instance++) {
    EFI_PEI_FV_HANDLE  Volume = nullptr;
    if (EFI_ERROR (PeiServicesFfsFindNextVolume (Instance, &Volume))) {
      return nullptr;
    }

    EFI_PEI_FILE_HANDLE  File = nullptr;
    while (!EFI_ERROR (PeiServicesFfsFindNextFile (EFI_FV_FILETYPE_ALL, Volume, &File))) {
      CONST EFI_FFS_FILE_HEADER  *Header = (CONST EFI_FFS_FILE_HEADER *)File;
      if (!CompareGuid (&Header->Name, &mRoutingFileGuid)) {
        continue;
      }

      CONST UINT8  *Start = (CONST UINT8 *)File;
      UINT32       Size   = Header->Size[0] | ((UINT32)Header->Size[1] << 8) | ((UINT32)Header->Size[2] << 16);
      if ((Size < kDataGuidOffset + sizeof (EFI_GUID)) ||
          !CompareGuid ((CONST EFI_GUID *)(Start + kDataGuidOffset), &mRoutingDataGuid))
      {
        continue;
      }

      for (UINT32 At = 0; At + sizeof (kSignature) <= Size; At++) {
        if (CompareMem (Start + At, kSignature, sizeof (kSignature)) != 0) {
          continue;
        }

        if (At + kEntriesOffset > Size) {
          return nullptr;
        }

        UINT32  Stated = ReadUnaligned32 ((CONST UINT32 *)(Start + At + kEntryCountOffset));
        UINT32  Room   = (Size - At - kEntriesOffset) / kEntrySize;
        *Count = (Stated < Room) ? Stated : Room;
        return Start + At + kEntriesOffset;
      }

      return nullptr;
    }
  }
}

UINT8
PinLine (
  IN CONST UINT8  *Record,
  IN UINT32       Pin
  )
{
  return Record[kEntryPinLine + 2 * Pin];
}

BOOLEAN
IsRoutedPchDevice (
  IN CONST UINT8  *Record
  )
{
  return (Record[kEntryBus] == 0) && (Record[kEntryDevice] >= kFirstPchDevice) && (Record[kEntryDevice] <= kLastPchDevice);
}

}  // namespace

EFI_STATUS
EFIAPI
UpdateInterruptRouting (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  SILICON_BLOCK        *Silicon = nullptr;
  PCH_INTERRUPT_BLOCK  *Irq     = nullptr;

  if (!EFI_ERROR (FindPolicyBlock (Table, &gSiliconBlockGuid, (VOID **)&Silicon))) {
    Silicon->Setting0 = 2;
    Silicon->Setting1 = 10;
  }

  if (EFI_ERROR (FindPolicyBlock (Table, &gPchInterruptBlockGuid, (VOID **)&Irq))) {
    return EFI_NOT_FOUND;
  }

  UINT32       Count   = 0;
  CONST UINT8  *Records = FindRoutingRecords (&Count);
  if (Records == nullptr) {
    return EFI_NOT_FOUND;
  }

  UINT32  Entries = (Irq->Count < PCH_MAX_INTERRUPT_ENTRIES) ? Irq->Count : PCH_MAX_INTERRUPT_ENTRIES;

  //
  // Pass 1: a device's function-0 record routes every function of the
  // device by its function number.
  //
  for (UINT32 R = 0; R < Count; R++) {
    CONST UINT8  *Record = Records + R * kEntrySize;
    if (!IsRoutedPchDevice (Record) || (Record[kEntryDevice] == kSkippedDevice) || (Record[kEntryFunction] != 0)) {
      continue;
    }

    for (UINT32 E = 0; E < Entries; E++) {
      PCH_DEVICE_INTERRUPT  *Entry = &Irq->Entry[E];
      if (Entry->Device == Record[kEntryDevice]) {
        UINT32  Pin = Entry->Function & 3;
        Entry->Pin = (UINT8)(Pin + 1);
        Entry->Irq = PinLine (Record, Pin);
      }
    }
  }

  //
  // Pass 2: a record of the function itself names its first used pin.
  //
  for (UINT32 R = 0; R < Count; R++) {
    CONST UINT8  *Record = Records + R * kEntrySize;
    if (!IsRoutedPchDevice (Record)) {
      continue;
    }

    for (UINT32 E = 0; E < Entries; E++) {
      PCH_DEVICE_INTERRUPT  *Entry = &Irq->Entry[E];
      if ((Entry->Device != Record[kEntryDevice]) || (Entry->Function != Record[kEntryFunction])) {
        continue;
      }

      for (UINT32 Pin = 0; Pin < 4; Pin++) {
        if ((Record[kEntryPinPresent + 3 * Pin] != 0) || (PinLine (Record, Pin) != 0)) {
          Entry->Pin = (UINT8)(Pin + 1);
          Entry->Irq = PinLine (Record, Pin);
          break;
        }
      }
    }
  }

  return EFI_SUCCESS;
}
