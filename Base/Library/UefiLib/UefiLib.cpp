/** @file
  Protocol notification, event groups, driver-model installation,
  component-name lookup, configuration tables and variables.
**/
#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Wraps boot and runtime services in helpers for drivers: events, protocol installation, and
// lookups of tables, names and variables. The functions keep no state of their own but work
// through gBS, gST and gRT, which must be set before use. Named events are built on protocol
// notification: a listener registers for a GUID, and the signaller briefly installs an interface
// under it. Event groups use CreateEventEx instead, with the empty callback here standing in where
// a notify function is required but there is nothing to do. The driver-binding and global-variable
// shortcuts forward to their more general counterparts.
VOID
EFIAPI
EmptyNotify (IN EFI_EVENT Event, IN VOID *Context)
{
}

}  // namespace

/**
  Creates a notification event for ProtocolGuid, registers it for
  protocol installs and signals it once so that instances installed before
  the call are processed too.  Returns NULL on failure.
**/
EFI_EVENT
EFIAPI
EfiCreateProtocolNotifyEvent (
  IN  EFI_GUID          *ProtocolGuid,
  IN  EFI_TPL           NotifyTpl,
  IN  EFI_EVENT_NOTIFY  NotifyFunction,
  IN  VOID              *NotifyContext OPTIONAL,
  OUT VOID              **Registration
  )
{
  EFI_EVENT  Event;

  if ((ProtocolGuid == NULL) || (NotifyFunction == NULL) || (Registration == NULL)) {
    return NULL;
  }
  // The event is created first because RegisterProtocolNotify needs an event to attach the
  // registration to.
  if (EFI_ERROR (gBS->CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return NULL;
  }
  if (EFI_ERROR (gBS->RegisterProtocolNotify (ProtocolGuid, Event, Registration))) {
    // Without a registration the event is of no use to the caller, who gets NULL and could not
    // close it.
    gBS->CloseEvent (Event);
    return NULL;
  }
  // This first run happens without a new install, so NotifyFunction must cope with finding no
  // instance of the protocol.
  gBS->SignalEvent (Event);
  return Event;
}

/**
  Listens for the named event Name (signalled with EfiNamedEventSignal).
  Registration, when given, receives the registration key.
**/
EFI_STATUS
EFIAPI
EfiNamedEventListen (
  IN CONST EFI_GUID    *Name,
  IN EFI_TPL           NotifyTpl,
  IN EFI_EVENT_NOTIFY  NotifyFunction,
  IN CONST VOID        *NotifyContext OPTIONAL,
  OUT VOID             *Registration OPTIONAL
  )
{
  EFI_STATUS  Status;
  EFI_EVENT   Event;
  VOID        *RegistrationLocal;

  // Registration is not checked here because it is optional; a local variable takes its place
  // below.
  if ((Name == NULL) || (NotifyFunction == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The event handle is not returned to the caller, so on success the listener stays registered.
  // Unlike EfiCreateProtocolNotifyEvent, nothing is signalled here, so signals sent before this
  // call are not seen.
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, (VOID *)NotifyContext, &Event);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // RegisterProtocolNotify must have somewhere to store the key, so RegistrationLocal receives it
  // and is dropped when the caller passes NULL.
  Status = gBS->RegisterProtocolNotify ((EFI_GUID *)Name, Event,
                                        (Registration != NULL) ? (VOID **)Registration : &RegistrationLocal);
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (Event);
  }
  return Status;
}

/** Signals the named event Name by installing and removing a NULL interface under it. **/
EFI_STATUS
EFIAPI
EfiNamedEventSignal (IN CONST EFI_GUID *Name)
{
  EFI_STATUS  Status;
  // A NULL handle asks the install call to create a new one, so no existing handle is touched.
  EFI_HANDLE  Handle = NULL;

  if (Name == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The install itself is what signals the listeners; the interface is NULL because only the GUID
  // carries meaning.
  Status = gBS->InstallProtocolInterface (&Handle, (EFI_GUID *)Name, EFI_NATIVE_INTERFACE, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Removing the only interface also frees the temporary handle, so the same name can be signalled
  // again without handles piling up.
  return gBS->UninstallProtocolInterface (Handle, (EFI_GUID *)Name, NULL);
}

// Signals an event group through a temporary member: signalling one event of a group signals the
// others in it too. The temporary event is closed afterwards, leaving the group as it was.
EFI_STATUS
EFIAPI
EfiEventGroupSignal (IN CONST EFI_GUID *EventGroup)
{
  EFI_STATUS  Status;
  EFI_EVENT   Event;

  if (EventGroup == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, NULL, EventGroup, &Event);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->SignalEvent (Event);
  // Closed whether or not the signal succeeded, while Status keeps the result of SignalEvent for
  // the caller.
  gBS->CloseEvent (Event);
  return Status;
}

// Creates an event in the ready-to-boot group. The caller owns the returned event and closes it
// when it is no longer needed.
EFI_STATUS
EFIAPI
EfiCreateEventReadyToBootEx (
  IN  EFI_TPL           NotifyTpl,
  IN  EFI_EVENT_NOTIFY  NotifyFunction OPTIONAL,
  IN  VOID              *NotifyContext OPTIONAL,
  OUT EFI_EVENT         *ReadyToBootEvent
  )
{
  if (ReadyToBootEvent == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // EVT_NOTIFY_SIGNAL events must have a notify function, so EmptyNotify replaces a missing one.
  return gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, NotifyTpl, (NotifyFunction != NULL) ? NotifyFunction : EmptyNotify,
                             NotifyContext, &gEfiEventReadyToBootGuid, ReadyToBootEvent);
}

// Searches the system table's configuration entries in order and returns the first match. *Table
// points at the installed table itself, not a copy, so the caller must not free it. It is NULL
// when nothing matches.
EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (IN EFI_GUID *TableGuid, OUT VOID **Table)
{
  if ((TableGuid == NULL) || (Table == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Installs the driver binding alone, by passing NULL for both component-name protocols.
EFI_STATUS
EFIAPI
EfiLibInstallDriverBinding (
  IN CONST EFI_HANDLE             ImageHandle,
  IN CONST EFI_SYSTEM_TABLE       *SystemTable,
  IN EFI_DRIVER_BINDING_PROTOCOL  *DriverBinding,
  IN EFI_HANDLE                   DriverBindingHandle
  )
{
  return EfiLibInstallDriverBindingComponentName2 (ImageHandle, SystemTable, DriverBinding,
                                                   DriverBindingHandle, NULL, NULL);
}

/**
  Fills in DriverBinding's image and binding handles and installs it, with
  whichever of the two component-name protocols are given, on
  DriverBindingHandle (a new handle when NULL).
**/
EFI_STATUS
EFIAPI
EfiLibInstallDriverBindingComponentName2 (
  IN CONST EFI_HANDLE                    ImageHandle,
  IN CONST EFI_SYSTEM_TABLE              *SystemTable,
  IN EFI_DRIVER_BINDING_PROTOCOL         *DriverBinding,
  IN EFI_HANDLE                          DriverBindingHandle,
  IN CONST EFI_COMPONENT_NAME_PROTOCOL   *ComponentName OPTIONAL,
  IN CONST EFI_COMPONENT_NAME2_PROTOCOL  *ComponentName2 OPTIONAL
  )
{
  EFI_STATUS  Status;

  if (DriverBinding == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Both handles are stored before the install, since the protocol can be used as soon as it is
  // published. The install call takes the address of DriverBindingHandle, so a handle created for
  // a NULL input lands directly in the protocol.
  DriverBinding->ImageHandle         = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;

  // The argument list ends at the first NULL GUID, so each combination of optional protocols needs
  // its own call. The terminator is cast to a pointer because a plain NULL might be passed as a
  // narrower integer.
  if ((ComponentName != NULL) && (ComponentName2 != NULL)) {
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &DriverBinding->DriverBindingHandle,
                    &gEfiDriverBindingProtocolGuid, DriverBinding,
                    &gEfiComponentNameProtocolGuid, ComponentName,
                    &gEfiComponentName2ProtocolGuid, ComponentName2,
                    (VOID *)NULL
                    );
  } else if (ComponentName != NULL) {
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &DriverBinding->DriverBindingHandle,
                    &gEfiDriverBindingProtocolGuid, DriverBinding,
                    &gEfiComponentNameProtocolGuid, ComponentName,
                    (VOID *)NULL
                    );
  } else if (ComponentName2 != NULL) {
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &DriverBinding->DriverBindingHandle,
                    &gEfiDriverBindingProtocolGuid, DriverBinding,
                    &gEfiComponentName2ProtocolGuid, ComponentName2,
                    (VOID *)NULL
                    );
  } else {
    // With no names given, only the driver binding is published.
    Status = gBS->InstallMultipleProtocolInterfaces (
                    &DriverBinding->DriverBindingHandle,
                    &gEfiDriverBindingProtocolGuid, DriverBinding,
                    (VOID *)NULL
                    );
  }
  return Status;
}

namespace {

//
// Finds Language in a list of languages: concatenated 3-letter codes
// (Iso639) or a ';'-separated list of RFC 4646 tags.  Comparison ignores
// case for RFC 4646 tags, as tags are case-insensitive.
//
BOOLEAN
LanguageInList (CONST CHAR8 *Language, CONST CHAR8 *List, BOOLEAN Iso639Language)
{
  UINTN  LanguageLength = AsciiStrLen (Language);

  if (List == NULL) {
    return FALSE;
  }
  if (Iso639Language) {
    // A shorter Language cannot match a 3-letter code. Only its first three characters are
    // compared below, so a longer one matches on that prefix.
    if (LanguageLength < 3) {
      return FALSE;
    }
    // Steps through whole codes only, so a match cannot straddle two of them. In "engfra", "fra"
    // is found at offset 3, while "ngf" is not found. The end of the list, or a leftover of one or
    // two characters, stops the loop.
    for (UINTN Offset = 0; AsciiStrnLenS (List + Offset, 3) == 3; Offset += 3) {
      if (AsciiStrnCmp (List + Offset, Language, 3) == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }

  while (*List != '\0') {
    UINTN  Length = 0;
    while ((List[Length] != '\0') && (List[Length] != ';')) {
      Length++;
    }
    // Lengths must agree before the text is compared, so "en" does not match "en-US" and there is
    // no fallback to a more general tag.
    if ((Length == LanguageLength) && (AsciiStrniCmp (List, Language, Length) == 0)) {
      return TRUE;
    }
    List += Length;
    // Skips the separator but not the terminator, so the outer loop still sees the end of the
    // list.
    if (*List == ';') {
      List++;
    }
  }
  return FALSE;
}

}  // namespace

/**
  Finds the string for Language in UnicodeStringTable.  Language must be one
  of SupportedLanguages.  EFI_INVALID_PARAMETER for NULL arguments,
  EFI_UNSUPPORTED when the language is not supported or has no entry.
**/
EFI_STATUS
EFIAPI
LookupUnicodeString2 (
  IN CONST CHAR8                     *Language,
  IN CONST CHAR8                     *SupportedLanguages,
  IN CONST EFI_UNICODE_STRING_TABLE  *UnicodeStringTable,
  OUT CHAR16                         **UnicodeString,
  IN BOOLEAN                         Iso639Language
  )
{
  if ((Language == NULL) || (UnicodeString == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((SupportedLanguages == NULL) || (UnicodeStringTable == NULL)) {
    return EFI_UNSUPPORTED;
  }
  // Checked first, so a language that has a table entry but is missing from SupportedLanguages is
  // still refused.
  if (!LanguageInList (Language, SupportedLanguages, Iso639Language)) {
    return EFI_UNSUPPORTED;
  }
  // The table ends with an entry whose Language is NULL. An entry's Language may itself be a list,
  // so one string can serve several languages, and the first matching entry wins. The returned
  // pointer refers to the table's own string and must not be freed.
  for ( ; UnicodeStringTable->Language != NULL; UnicodeStringTable++) {
    if (LanguageInList (Language, UnicodeStringTable->Language, Iso639Language)) {
      *UnicodeString = UnicodeStringTable->UnicodeString;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

/**
  Reads variable Name into a pool buffer the caller frees.  On error *Value
  is NULL (and *Size 0).
**/
EFI_STATUS
EFIAPI
GetVariable2 (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  OUT VOID           **Value,
  OUT UINTN          *Size OPTIONAL
  )
{
  EFI_STATUS  Status;
  UINTN       BufferSize;

  if ((Name == NULL) || (Guid == NULL) || (Value == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = NULL;
  if (Size != NULL) {
    *Size = 0;
  }

  BufferSize = 0;
  // The first call offers no buffer and only asks for the size, so EFI_BUFFER_TOO_SMALL is the
  // expected answer.
  Status     = gRT->GetVariable ((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &BufferSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // Success with a zero-size buffer means there is no data to return, which is reported as
    // EFI_NOT_FOUND. Other errors pass through unchanged.
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  *Value = AllocatePool (BufferSize);
  if (*Value == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The variable could change between the two calls. If it has grown, this call fails and the
  // buffer is released; if it has shrunk, BufferSize is updated to the real size.
  Status = gRT->GetVariable ((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &BufferSize, *Value);
  if (EFI_ERROR (Status)) {
    FreePool (*Value);
    *Value = NULL;
    return Status;
  }
  if (Size != NULL) {
    *Size = BufferSize;
  }
  return EFI_SUCCESS;
}

// Reads a variable from the UEFI global namespace under GetVariable2's rules, including that the
// caller frees *Value.
EFI_STATUS
EFIAPI
GetEfiGlobalVariable2 (IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL)
{
  return GetVariable2 (Name, &gEfiGlobalVariableGuid, Value, Size);
}
