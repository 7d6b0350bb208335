/** @file
  UEFI helpers: protocol notification, event groups, driver-model
  installation, component names, variables and console printing.
**/
#ifndef UEFI_LIB_H_
#define UEFI_LIB_H_

#include <Uefi.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ComponentName.h>

// Declares helpers over the UEFI services and defines the GUIDs of well-known event groups and of
// the global variables. The table type pairs a language code with a string, and
// LookupUnicodeString2 picks one entry from an array of such pairs. The event helpers identify a
// name or a group by GUID, so the listening side and the signalling side must use the same one.
typedef struct {
  // A NULL Language ends the table; the lookup takes no entry count, so a table needs that last
  // entry.
  CHAR8   *Language;
  CHAR16  *UnicodeString;
} EFI_UNICODE_STRING_TABLE;

#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES \
  { 0x27abf055, 0xb1b8, 0x4c26, { 0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf } }
#define EFI_EVENT_GROUP_READY_TO_BOOT \
  { 0x7ce88fb3, 0x4bd7, 0x4679, { 0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b } }
// Being inline, the variable can be defined in a header and still be one object across all source
// files that include it. It is not const because some functions below take a plain EFI_GUID
// pointer.
inline EFI_GUID gEfiEventExitBootServicesGuid = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
inline EFI_GUID gEfiEventReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;

//
// Vendor GUID of the variables the UEFI specification defines ("BootOrder",
// "PlatformLang", ...).
//
#define EFI_GLOBAL_VARIABLE \
  { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } }
inline EFI_GUID gEfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

EXTERN_C_BEGIN

EFI_EVENT  EFIAPI EfiCreateProtocolNotifyEvent (IN EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction, IN VOID *NotifyContext OPTIONAL, OUT VOID **Registration);
EFI_STATUS EFIAPI EfiNamedEventListen (IN CONST EFI_GUID *Name, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction, IN CONST VOID *NotifyContext OPTIONAL, OUT VOID *Registration OPTIONAL);
// Name must be the GUID that the listeners gave to EfiNamedEventListen.
EFI_STATUS EFIAPI EfiNamedEventSignal (IN CONST EFI_GUID *Name);
EFI_STATUS EFIAPI EfiEventGroupSignal (IN CONST EFI_GUID *EventGroup);
EFI_STATUS EFIAPI EfiCreateEventReadyToBootEx (IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL, IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *ReadyToBootEvent);
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable (IN EFI_GUID *TableGuid, OUT VOID **Table);
EFI_STATUS EFIAPI EfiLibInstallDriverBinding (IN CONST EFI_HANDLE ImageHandle, IN CONST EFI_SYSTEM_TABLE *SystemTable, IN EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, IN EFI_HANDLE DriverBindingHandle);
EFI_STATUS EFIAPI EfiLibInstallDriverBindingComponentName2 (IN CONST EFI_HANDLE ImageHandle, IN CONST EFI_SYSTEM_TABLE *SystemTable, IN EFI_DRIVER_BINDING_PROTOCOL *DriverBinding, IN EFI_HANDLE DriverBindingHandle, IN CONST EFI_COMPONENT_NAME_PROTOCOL *ComponentName OPTIONAL, IN CONST EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2 OPTIONAL);
// Iso639Language selects the code format: TRUE for three-letter codes run together, as in
// "engfra", FALSE for codes separated by semicolons, as in "en;fr".
EFI_STATUS EFIAPI LookupUnicodeString2 (IN CONST CHAR8 *Language, IN CONST CHAR8 *SupportedLanguages, IN CONST EFI_UNICODE_STRING_TABLE *UnicodeStringTable, OUT CHAR16 **UnicodeString, IN BOOLEAN Iso639Language);
// The caller passes in neither a buffer nor its length: the call allocates the buffer, and the
// caller frees it.
EFI_STATUS EFIAPI GetVariable2 (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value, OUT UINTN *Size OPTIONAL);
EFI_STATUS EFIAPI GetEfiGlobalVariable2 (IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL);
UINTN      EFIAPI Print (IN CONST CHAR16 *Format, ...);
UINTN      EFIAPI AsciiPrint (IN CONST CHAR8 *Format, ...);

EXTERN_C_END

#endif
