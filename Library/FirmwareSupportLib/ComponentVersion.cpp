/** @file
  Component version list of one module: built by the library constructors,
  headed by the module's own record, handed to the firmware's version
  registry (now, or when the registry arrives) and withdrawn again when the
  module fails to start.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/FirmwareSupportLib.h>
#include <Protocol/VersionRegistry.h>

//
// The support package's own record, added by the constructor.
//
STATIC constexpr GUID  mSupportPackageGuid = { 0xC2622256, 0x47E0, 0x4A8F, { 0x90, 0xCD, 0xE4, 0x18, 0x3F, 0x70, 0x6F, 0x93 } };
// The list entry stores a pointer to these bytes rather than a copy, so the record needs static
// storage that lasts as long as the image.
STATIC constexpr auto  mSupportPackageRecord = MakeComponentVersionRecord (mSupportPackageGuid, 5, 0, 10942, u"p4");

// Head of the list, allocated once by the constructor. NULL means that allocation failed; adding,
// publishing and withdrawing then do nothing, and a module lookup reports EFI_NOT_FOUND.
STATIC LIST_ENTRY                 *mVersionList;
STATIC VERSION_REGISTRY_PROTOCOL  *mVersionRegistry;
// Set while a notification for the registry's arrival is pending. PublishComponentVersions tests
// it to avoid a second notification, and the destructor uses it to cancel the wait.
STATIC EFI_EVENT                  mRegistryEvent;
STATIC VOID                       *mRegistryRegistration;

// Caches the registry after the first successful lookup. A failed lookup is repeated on the next
// call, so a registry installed later is still found.
STATIC
EFI_STATUS
LocateVersionRegistry (
  VOID
  )
{
  if (mVersionRegistry != NULL) {
    return EFI_SUCCESS;
  }

  return gBS->LocateProtocol (&gVersionRegistryProtocolGuid, NULL, (VOID **)&mVersionRegistry);
}

// Adds one entry that refers to Record without copying it, so the caller must keep the bytes valid
// while the entry is listed. A missing list or failed allocation drops the record silently,
// because version data must not stop a module from loading.
STATIC
VOID
AddEntry (
  IN UINT8       Kind,
  IN CONST VOID  *Record,
  IN UINT32      Size,
  IN BOOLEAN     AtHead
  )
{
  COMPONENT_VERSION_ENTRY  *Entry;

  if (mVersionList == NULL) {
    return;
  }

  Entry = (COMPONENT_VERSION_ENTRY *)AllocatePool (sizeof (COMPONENT_VERSION_ENTRY));
  if (Entry == NULL) {
    return;
  }

  Entry->Kind        = Kind;
  Entry->ImageHandle = gImageHandle;
  Entry->RecordSize  = Size;
  Entry->Record      = Record;
  if (AtHead) {
    InsertHeadList (mVersionList, &Entry->Link);
  } else {
    InsertTailList (mVersionList, &Entry->Link);
  }
}

// Completes a publication that PublishComponentVersions had to postpone. The registration key
// makes LocateProtocol look for an instance installed since the notification was registered; if
// there is none, the event stays armed.
STATIC
VOID
EFIAPI
VersionRegistryNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VERSION_REGISTRY_PROTOCOL  *Registry;

  if (EFI_ERROR (gBS->LocateProtocol (&gVersionRegistryProtocolGuid, mRegistryRegistration, (VOID **)&Registry))) {
    return;
  }

  mVersionRegistry = Registry;
  mVersionRegistry->RegisterList (mVersionRegistry, mVersionList);
  // One delivery is enough, so the event is closed from inside its own notification. Clearing the
  // static then keeps the destructor from closing it a second time.
  gBS->CloseEvent (Event);
  if (Event == mRegistryEvent) {
    mRegistryEvent = NULL;
  }

  mRegistryRegistration = NULL;
}

EFI_STATUS
EFIAPI
ComponentVersionLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mVersionList = (LIST_ENTRY *)AllocatePool (sizeof (LIST_ENTRY));
  if (mVersionList != NULL) {
    // The head must be initialised before the first insertion, which links through its pointers.
    InitializeListHead (mVersionList);
    AddComponentVersionRecord (mSupportPackageRecord.Bytes, sizeof (mSupportPackageRecord.Bytes));
  }

  // The result is ignored because the registry may not be installed yet; publishing looks for it
  // again.
  LocateVersionRegistry ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ComponentVersionLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  //
  // The image is about to be unloaded: a registry arriving later must not
  // call into it.
  //
  if (mRegistryEvent != NULL) {
    gBS->CloseEvent (mRegistryEvent);
    mRegistryEvent        = NULL;
    mRegistryRegistration = NULL;
  }

  // Entries refer to data inside this image, such as mSupportPackageRecord, so the registry has to
  // let go of the list before the image memory is released.
  WithdrawComponentVersions ();
  return EFI_SUCCESS;
}

VOID
EFIAPI
AddComponentVersionRecord (
  IN CONST VOID  *Record,
  IN UINT32      Size
  )
{
  AddEntry (COMPONENT_VERSION_KIND_LIBRARY, Record, Size, FALSE);
}

// Puts the module's own record in front of the library records collected so far, then publishes.
// Later library records go to the tail and leave it first.
VOID
EFIAPI
RegisterModuleVersionRecord (
  IN CONST VOID  *Record,
  IN UINT32      Size
  )
{
  AddEntry (COMPONENT_VERSION_KIND_MODULE, Record, Size, TRUE);
  PublishComponentVersions ();
}

// Hands over the list at once if the registry exists, otherwise arms a single notification. The
// list goes by address, so entries added while waiting are included when VersionRegistryNotify
// runs.
VOID
EFIAPI
PublishComponentVersions (
  VOID
  )
{
  EFI_STATUS  Status;

  if (mVersionList == NULL) {
    return;
  }

  if (!EFI_ERROR (LocateVersionRegistry ())) {
    mVersionRegistry->RegisterList (mVersionRegistry, mVersionList);
    return;
  }

  if (mRegistryEvent != NULL) {
    return;
  }

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VersionRegistryNotify, NULL, &mRegistryEvent);
  if (EFI_ERROR (Status)) {
    mRegistryEvent = NULL;
    return;
  }

  Status = gBS->RegisterProtocolNotify (&gVersionRegistryProtocolGuid, mRegistryEvent, &mRegistryRegistration);
  // Dropping the event here returns the state to "nothing pending", so a later call can try again.
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (mRegistryEvent);
    mRegistryEvent        = NULL;
    mRegistryRegistration = NULL;
  }
}

VOID
EFIAPI
WithdrawComponentVersions (
  VOID
  )
{
  if ((mVersionList != NULL) && !EFI_ERROR (LocateVersionRegistry ())) {
    mVersionRegistry->UnregisterList (mVersionRegistry, mVersionList);
  }
}

// Returns the live list head, not a copy, or NULL if the constructor could not allocate it.
LIST_ENTRY *
EFIAPI
GetComponentVersionList (
  VOID
  )
{
  return mVersionList;
}

// Assembles a little-endian number from its last byte down, so unaligned record data can be read.
// The bytes BE 2A give 0x2A, then 0x2ABE, which is 10942. Count must not exceed 4, or the high
// bytes are shifted out.
STATIC
UINT32
ReadLe (
  IN CONST UINT8  *Bytes,
  IN UINTN        Count
  )
{
  UINT32  Value = 0;

  for (UINTN Index = Count; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }

  return Value;
}

//
// Pool copy of a UTF-16 item value, ended at its terminator or at the end
// of the item, whichever comes first.
//
STATIC
CHAR16 *
CopyItemString (
  IN CONST UINT8  *Value,
  IN UINTN        Length
  )
{
  UINTN   Chars = 0;
  CHAR16  *Copy;

  // The bound is tested before the character is read. With Length 5, at most two characters are
  // taken and the odd last byte is ignored.
  while ((Chars + 1) * sizeof (CHAR16) <= Length && ReadLe (Value + Chars * 2, 2) != 0) {
    Chars++;
  }

  Copy = (CHAR16 *)AllocatePool ((Chars + 1) * sizeof (CHAR16));
  if (Copy == NULL) {
    return NULL;
  }

  for (UINTN Index = 0; Index < Chars; Index++) {
    Copy[Index] = (CHAR16)ReadLe (Value + Index * 2, 2);
  }

  Copy[Chars] = 0;
  return Copy;
}

// Writes the output only when a copy was made, so callers should preset their pointers to NULL.
// The caller owns the pool string.
STATIC
VOID
StoreString (
  OUT CHAR16      **Output,
  IN CONST UINT8  *Value,
  IN UINTN        Length
  )
{
  CHAR16  *Copy;

  if (Output == NULL) {
    return;
  }

  Copy = CopyItemString (Value, Length);
  if (Copy != NULL) {
    *Output = Copy;
  }
}

// Walks the items that follow the leading GUID and fills the outputs the caller asked for. Outputs
// whose item is absent or too short keep their old value, and EFI_SUCCESS is returned even then.
EFI_STATUS
EFIAPI
DecodeComponentVersionRecord (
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
  )
{
  CONST UINT8  *Record;
  UINTN        Size;
  UINTN        Offset;

  if ((Entry == NULL) || (Entry->Record == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Record = (CONST UINT8 *)Entry->Record;
  Size   = Entry->RecordSize;
  Offset = sizeof (GUID);

  // Each item is a type byte, a two-byte length and the value. A first item at offset 16 with a
  // 4-byte value puts the next one at 16 plus the header size plus 4.
  while (Offset + COMPONENT_VERSION_ITEM_HEADER_SIZE <= Size) {
    UINT8        Type   = Record[Offset];
    UINTN        Length = ReadLe (Record + Offset + 1, 2);
    CONST UINT8  *Value = Record + Offset + COMPONENT_VERSION_ITEM_HEADER_SIZE;

    if (Type == COMPONENT_VERSION_ITEM_END) {
      break;
    }

    // A value that would run past the record ends the walk; what was decoded before it is kept.
    if (Offset + COMPONENT_VERSION_ITEM_HEADER_SIZE + Length > Size) {
      break;
    }

    switch (Type) {
      case COMPONENT_VERSION_ITEM_BUILD:
        if ((Build != NULL) && (Length >= 4)) {
          *Build = ReadLe (Value, 4);
        }

        break;
      case COMPONENT_VERSION_ITEM_NUMBER2:
      case COMPONENT_VERSION_ITEM_MAJOR:
      case COMPONENT_VERSION_ITEM_MINOR:
      {
        UINT16  *Output = (Type == COMPONENT_VERSION_ITEM_NUMBER2) ? Number2 :
                          (Type == COMPONENT_VERSION_ITEM_MAJOR) ? Major : Minor;
        if ((Output != NULL) && (Length >= 2)) {
          *Output = (UINT16)ReadLe (Value, 2);
        }

        break;
      }
      case COMPONENT_VERSION_ITEM_COMPONENT:
      case COMPONENT_VERSION_ITEM_OWNER:
      {
        GUID  *Output = (Type == COMPONENT_VERSION_ITEM_COMPONENT) ? Component : Owner;
        if ((Output != NULL) && (Length >= sizeof (GUID))) {
          CopyMem (Output, Value, sizeof (GUID));
        }

        break;
      }
      case COMPONENT_VERSION_ITEM_TEXT5:
        StoreString (Text5, Value, Length);
        break;
      case COMPONENT_VERSION_ITEM_TAG:
        StoreString (Tag, Value, Length);
        break;
      case COMPONENT_VERSION_ITEM_TEXT7:
        StoreString (Text7, Value, Length);
        break;
      // Unknown types are stepped over by their length, so records may carry further items.
      default:
        break;
    }

    Offset += COMPONENT_VERSION_ITEM_HEADER_SIZE + Length;
  }

  return EFI_SUCCESS;
}

// Decodes the first module-kind entry. EFI_NOT_FOUND means no list or no module record, in which
// case the outputs are untouched.
EFI_STATUS
EFIAPI
GetModuleVersionInfo (
  OUT CHAR16  **Text7 OPTIONAL,
  OUT UINT16  *Major OPTIONAL,
  OUT UINT16  *Minor OPTIONAL,
  OUT UINT32  *Build OPTIONAL,
  OUT UINT16  *Number2 OPTIONAL,
  OUT CHAR16  **Tag OPTIONAL,
  OUT GUID    *Component OPTIONAL,
  OUT CHAR16  **Text5 OPTIONAL,
  OUT GUID    *Owner OPTIONAL
  )
{
  LIST_ENTRY  *Link;

  if (mVersionList == NULL) {
    return EFI_NOT_FOUND;
  }

  for (Link = GetFirstNode (mVersionList); !IsNull (mVersionList, Link); Link = GetNextNode (mVersionList, Link)) {
    COMPONENT_VERSION_ENTRY  *Entry = BASE_CR (Link, COMPONENT_VERSION_ENTRY, Link);
    if (Entry->Kind == COMPONENT_VERSION_KIND_MODULE) {
      return DecodeComponentVersionRecord (Entry, Text7, Major, Minor, Build, Number2, Tag, Component, Text5, Owner);
    }
  }

  return EFI_NOT_FOUND;
}
