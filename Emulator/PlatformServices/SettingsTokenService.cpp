/** @file
  SETTINGS_TOKEN_PROTOCOL stand-in.
**/
#include "PlatformServices.h"

#include <cstring>

namespace Emulator {

namespace {

// Serves settings, the system id and policy values from memory. Settings calls find their service
// through the owner stored behind the table, while policy calls carry no instance and go through
// gPolicy, set by the latest constructor. Platform information needs no call: its table points
// straight at a record.
std::string Key (const EFI_GUID &Guid)
{
  // The explicit length keeps zero bytes inside the GUID from cutting the key short.
  return std::string (reinterpret_cast<const char *> (&Guid), sizeof (Guid));
}

}  // namespace

SettingsTokenService::SettingsTokenService (EFI_BOOT_SERVICES *BootServices)
  : BootServices_ (BootServices)
{
  Protocol_.Owner          = this;
  Protocol_.Table.GetToken = [] (SETTINGS_TOKEN_PROTOCOL *This, UINT32 Token, EFI_GUID *Namespace, UINTN *Size,
                                 VOID *Buffer) EFIAPI -> EFI_STATUS {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The cast holds only while the protocol table is the first member of the struct, sharing its
    // address; Owner sits behind it.
    return reinterpret_cast<Table *> (This)->Owner->Get (Token, Namespace, Size, Buffer);
  };
}

void SettingsTokenService::Set (UINT32 Token, const EFI_GUID &Namespace, const std::string &Value)
{
  Values_[{ Token, Key (Namespace) }] = Value;
}

void SettingsTokenService::Remove (UINT32 Token, const EFI_GUID &Namespace)
{
  Values_.erase ({ Token, Key (Namespace) });
}

EFI_STATUS SettingsTokenService::Get (UINT32 Token, const EFI_GUID *Namespace, UINTN *Size, VOID *Buffer) const
{
  if ((Namespace == nullptr) || (Size == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Values_.find ({ Token, Key (*Namespace) });
  if (It == Values_.end ()) {
    return EFI_NOT_FOUND;
  }
  // A null buffer passes only with *Size 0, which succeeds and leaves *Size 0 rather than telling
  // the needed length.
  if ((Buffer == nullptr) && (*Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A 10-byte value read with *Size 4 copies 4 bytes, sets *Size to 4 and still succeeds; with
  // *Size 32 it copies 10. No terminator is added.
  UINTN Count = (It->second.size () < *Size) ? It->second.size () : *Size;
  if (Count != 0) {
    std::memcpy (Buffer, It->second.data (), Count);
  }
  *Size = Count;
  return EFI_SUCCESS;
}

PlatformInfoService::PlatformInfoService (EFI_BOOT_SERVICES *BootServices, UINT16 SystemId)
  : BootServices_ (BootServices)
{
  Record_.SystemId = SystemId;
  Protocol_.Info   = &Record_;
}

namespace {

PlatformPolicyService *gPolicy = nullptr;

}  // namespace

PlatformPolicyService::PlatformPolicyService (EFI_BOOT_SERVICES *BootServices)
  : BootServices_ (BootServices)
{
  Protocol_.Revision       = 1;
  Protocol_.GetPolicyValue = [] (UINT32 *Value, UINTN PolicyId) EFIAPI -> EFI_STATUS {
    return (gPolicy != nullptr) ? gPolicy->Get (Value, PolicyId) : EFI_NOT_READY;
  };
  gPolicy = this;
}

PlatformPolicyService::~PlatformPolicyService ()
{
  if (gPolicy == this) {
    gPolicy = nullptr;
  }
}

EFI_STATUS PlatformPolicyService::Get (UINT32 *Value, UINTN PolicyId) const
{
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured failure overrides stored values, and no error path writes *Value.
  if (EFI_ERROR (Fail_)) {
    return Fail_;
  }
  auto It = Values_.find (PolicyId);
  // An id never given to SetValue is an error, not a default of 0.
  if (It == Values_.end ()) {
    return EFI_NOT_FOUND;
  }
  *Value = It->second;
  return EFI_SUCCESS;
}

}  // namespace Emulator
