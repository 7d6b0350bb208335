/** @file
  RECOVERY_MENU_PROTOCOL stand-in.
**/
#include "PlatformServices.h"

namespace Emulator {

namespace {

// Records the menu entries that modules register and runs their callbacks on request. The table's
// function receives no instance, so it forwards to Register through gMenu, which each constructor
// points at its own object; Pick then calls a stored entry by its position.
RecoveryMenuService *gMenu = nullptr;

std::u16string Text (const CHAR16 *S)
{
  return (S == nullptr) ? std::u16string () : std::u16string (S);
}

EFI_STATUS EFIAPI MenuRegisterAction (EFI_GUID *EntryId, RECOVERY_ACTION_CALLBACK Callback, CONST CHAR16 *Title,
                                      CONST CHAR16 *Description, CONST CHAR16 *Button)
{
  return (gMenu != nullptr) ? gMenu->Register (EntryId, Callback, Title, Description, Button) : EFI_NOT_READY;
}

}  // namespace

RecoveryMenuService::RecoveryMenuService (EFI_BOOT_SERVICES *BootServices)
  : BootServices_ (BootServices)
{
  Protocol_.Revision       = 1;
  Protocol_.RegisterAction = MenuRegisterAction;
  gMenu = this;
}

RecoveryMenuService::~RecoveryMenuService ()
{
  // A service constructed later may have taken gMenu over; its registration must survive this
  // destructor.
  if (gMenu == this) {
    gMenu = nullptr;
  }
}

EFI_STATUS RecoveryMenuService::Register (EFI_GUID *EntryId, RECOVERY_ACTION_CALLBACK Callback, const CHAR16 *Title,
                                          const CHAR16 *Description, const CHAR16 *Button)
{
  if ((EntryId == nullptr) || (Callback == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Null arguments are rejected first, so they give EFI_INVALID_PARAMETER even while a failure is
  // configured.
  if (EFI_ERROR (Fail_)) {
    return Fail_;
  }
  // The id and texts are copied, so the caller's buffers may go afterwards; a null text becomes
  // empty.
  Entries_.push_back ({ *EntryId, Callback, Text (Title), Text (Description), Text (Button) });
  return EFI_SUCCESS;
}

EFI_STATUS RecoveryMenuService::Pick (size_t Index, UINT8 Action) const
{
  if (Index >= Entries_.size ()) {
    return EFI_NOT_FOUND;
  }
  return Entries_[Index].Callback (Action);
}

}  // namespace Emulator
