/** @file
  RECOVERY_MENU_PROTOCOL: the firmware's recovery menu.  A recovery
  application registers an entry with a callback; the menu calls the callback
  with an action code when the user picks the entry (0: download and load,
  1: start what was loaded).  The table is called without a This pointer.
**/
#ifndef RECOVERY_MENU_PROTOCOL_H_
#define RECOVERY_MENU_PROTOCOL_H_

#include <Uefi.h>

#define RECOVERY_MENU_PROTOCOL_GUID \
  { 0xE632B7B5, 0x7079, 0x4772, { 0x96, 0x32, 0x0D, 0xC7, 0x0E, 0x45, 0x45, 0x38 } }

#define RECOVERY_ACTION_DOWNLOAD  0
#define RECOVERY_ACTION_START     1

typedef EFI_STATUS (EFIAPI *RECOVERY_ACTION_CALLBACK)(IN UINT8 Action);

/**
  Adds an entry to the recovery menu.  The texts are CHAR16 and stay the
  caller's (they live in the caller's image for the rest of the boot).
**/
typedef EFI_STATUS (EFIAPI *RECOVERY_MENU_REGISTER_ACTION)(
  IN EFI_GUID                  *EntryId,
  IN RECOVERY_ACTION_CALLBACK  Callback,
  IN CONST CHAR16              *Title,
  IN CONST CHAR16              *Description,
  IN CONST CHAR16              *ButtonText
  );

typedef struct {
  UINT64                         Revision;          // 0x00, not read by callers
  RECOVERY_MENU_REGISTER_ACTION  RegisterAction;    // 0x08
} RECOVERY_MENU_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (RECOVERY_MENU_PROTOCOL, RegisterAction) == 0x08, "");
STATIC_ASSERT (sizeof (RECOVERY_MENU_PROTOCOL) == 0x10, "");
#endif

inline EFI_GUID gRecoveryMenuProtocolGuid = RECOVERY_MENU_PROTOCOL_GUID;

#endif
