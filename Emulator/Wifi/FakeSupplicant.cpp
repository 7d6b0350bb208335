/*
 * Answers as an EFI Supplicant from memory, through protocol tables whose static entry points find
 * their way back to the owning object. Keys and raw items placed in Items come back through
 * GetData, while what a caller writes goes to Written and LinkStates, so a write does not change a
 * later read. EAP packets pass to hooks that the test supplies. The service binding has to be
 * installed first, since it provides the boot services used for child handles and the handle that
 * also carries the EAP configuration protocol.
 */
#include "FakeSupplicant.h"

#include <algorithm>
#include <cstring>

namespace fwemu {

// Each table is the first member of a small struct with Owner behind it, so a callback can cast
// the protocol pointer it receives back to that struct. Owner holds this object's address, so the
// object must stay in place while the protocols are in use.
FakeSupplicant::FakeSupplicant ()
{
  Proto.Protocol.BuildResponsePacket = BuildResponsePacket;
  Proto.Protocol.ProcessPacket       = ProcessPacket;
  Proto.Protocol.SetData             = SetData;
  Proto.Protocol.GetData             = GetData;
  Proto.Owner                        = this;
  Sb.Protocol.CreateChild            = CreateChild;
  Sb.Protocol.DestroyChild           = DestroyChild;
  Sb.Owner                           = this;
  Eap.Protocol.SetData               = EapSetData;
  Eap.Protocol.GetData               = EapGetData;
  Eap.Owner                          = this;
}

// Puts the protocol on the handle made by InstallServiceBinding, and answers EFI_NOT_STARTED while
// there is no such handle.
EFI_STATUS
FakeSupplicant::InstallEapConfiguration ()
{
  if ((BootServices == nullptr) || (SbHandle == nullptr)) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS  Status = BootServices->InstallProtocolInterface (&SbHandle, &gEfiEapConfigurationProtocolGuid, EFI_NATIVE_INTERFACE,
                                                               &Eap.Protocol);
  EapInstalled = !EFI_ERROR (Status);
  return Status;
}

EFI_STATUS
FakeSupplicant::UninstallEapConfiguration ()
{
  if (!EapInstalled) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS  Status = BootServices->UninstallProtocolInterface (SbHandle, &gEfiEapConfigurationProtocolGuid, &Eap.Protocol);
  // A failed uninstall keeps the flag true, because the protocol is still on the handle and the
  // call can be repeated.
  EapInstalled = EFI_ERROR (Status);
  return Status;
}

EFI_STATUS EFIAPI
FakeSupplicant::EapSetData (EFI_EAP_CONFIGURATION_PROTOCOL *, EFI_EAP_TYPE, EFI_EAP_CONFIG_DATA_TYPE, VOID *, UINTN)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
FakeSupplicant::EapGetData (EFI_EAP_CONFIGURATION_PROTOCOL *, EFI_EAP_TYPE, EFI_EAP_CONFIG_DATA_TYPE, VOID *, UINTN *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
FakeSupplicant::InstallServiceBinding (EFI_BOOT_SERVICES *Bs)
{
  BootServices = Bs;
  // A null handle asks InstallProtocolInterface to create a new one and store it here.
  SbHandle     = nullptr;
  return Bs->InstallProtocolInterface (&SbHandle, &gEfiSupplicantServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Sb.Protocol);
}

// Call UninstallEapConfiguration before this one: it passes SbHandle, which a successful uninstall
// here clears.
EFI_STATUS
FakeSupplicant::UninstallServiceBinding ()
{
  if ((BootServices == nullptr) || (SbHandle == nullptr)) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS  Status = BootServices->UninstallProtocolInterface (SbHandle, &gEfiSupplicantServiceBindingProtocolGuid, &Sb.Protocol);
  if (!EFI_ERROR (Status)) {
    SbHandle = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI
FakeSupplicant::CreateChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle)
{
  FakeSupplicant  *Self = reinterpret_cast<SbInstance *>(This)->Owner;
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The failure works once. It is reset before returning, so the next call goes through, and a
  // call with a null ChildHandle does not use it up.
  if (Self->FailCreateChild != EFI_SUCCESS) {
    EFI_STATUS  Status    = Self->FailCreateChild;
    Self->FailCreateChild = EFI_SUCCESS;
    return Status;
  }
  // Every child gets the same interface pointer, so children share one set of items, hooks and
  // records.
  EFI_STATUS  Status = Self->BootServices->InstallProtocolInterface (ChildHandle, &gEfiSupplicantProtocolGuid, EFI_NATIVE_INTERFACE,
                                                                      &Self->Proto.Protocol);
  if (!EFI_ERROR (Status)) {
    Self->Children++;
  }
  return Status;
}

EFI_STATUS EFIAPI
FakeSupplicant::DestroyChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle)
{
  FakeSupplicant  *Self = reinterpret_cast<SbInstance *>(This)->Owner;
  EFI_STATUS      Status = Self->BootServices->UninstallProtocolInterface (ChildHandle, &gEfiSupplicantProtocolGuid, &Self->Proto.Protocol);
  if (!EFI_ERROR (Status)) {
    Self->Children--;
  }
  return Status;
}

// Stores a complete key descriptor as raw bytes under the PTK type, the form in which GetData
// hands it out. A second call replaces the first key.
void
FakeSupplicant::SetPairwiseKey (const std::vector<uint8_t> &Key, uint8_t KeyId)
{
  EFI_SUPPLICANT_KEY_DESCRIPTOR  Desc;

  std::memset (&Desc, 0, sizeof (Desc));
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!Key.empty ()) {
    std::memcpy (Desc.Key, Key.data (), std::min (Key.size (), sizeof (Desc.Key)));
  }
  Desc.KeyLen  = (UINT8)Key.size ();
  Desc.KeyId   = KeyId;
  Desc.KeyType = Pairwise;
  std::vector<uint8_t>  Raw (sizeof (Desc));
  std::memcpy (Raw.data (), &Desc, sizeof (Desc));
  Items[EfiSupplicant80211PTK] = Raw;
}

// Works like SetPairwiseKey but wraps the key in a list with a count of 1, so a second call
// replaces the group key and does not add another.
void
FakeSupplicant::SetGroupKey (const std::vector<uint8_t> &Key, uint8_t KeyId)
{
  EFI_SUPPLICANT_GTK_LIST  List;

  std::memset (&List, 0, sizeof (List));
  List.GTKCount = 1;
  if (!Key.empty ()) {
    std::memcpy (List.GTKList[0].Key, Key.data (), std::min (Key.size (), sizeof (List.GTKList[0].Key)));
  }
  List.GTKList[0].KeyLen  = (UINT8)Key.size ();
  List.GTKList[0].KeyId   = KeyId;
  List.GTKList[0].KeyType = Group;
  std::vector<uint8_t>  Raw (sizeof (List));
  std::memcpy (Raw.data (), &List, sizeof (List));
  Items[EfiSupplicant80211GTK] = Raw;
}

EFI_STATUS EFIAPI
FakeSupplicant::BuildResponsePacket (EFI_SUPPLICANT_PROTOCOL *This, UINT8 *Request, UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize)
{
  FakeSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  if ((BufferSize == nullptr) || ((Request == nullptr) && (RequestSize != 0))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t>  In;
  if (Request != nullptr) {
    In.assign (Request, Request + RequestSize);
  }
  // Recorded before the hook runs, so a request is kept even when the hook fails or the buffer is
  // too small. A caller that retries with a larger buffer is recorded twice and runs the hook
  // twice.
  Self->Requests.push_back (In);
  std::vector<uint8_t>  Out;
  EFI_STATUS            Status = Self->OnBuildResponse ? Self->OnBuildResponse (In, &Out) : EFI_SUCCESS;
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // An empty response skips this test and succeeds with size 0 even if Buffer is null. A 100-byte
  // response to a 60-byte buffer sets the size to 100 and copies nothing.
  if (!Out.empty () && ((Buffer == nullptr) || (*BufferSize < Out.size ()))) {
    *BufferSize = Out.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Out.empty ()) {
    std::memcpy (Buffer, Out.data (), Out.size ());
  }
  *BufferSize = Out.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeSupplicant::ProcessPacket (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_FRAGMENT_DATA **Table, UINT32 *Count, EFI_SUPPLICANT_CRYPT_MODE Mode)
{
  FakeSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  if ((Table == nullptr) || (Count == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return Self->OnProcessPacket ? Self->OnProcessPacket (Table, Count, Mode) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
FakeSupplicant::SetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, VOID *Data, UINTN Size)
{
  FakeSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;

  if ((Data == nullptr) && (Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Sizes of the fixed-size items.
  if (((Type == EfiSupplicant80211LinkState) && (Size != 1)) ||
      (((Type == EfiSupplicant80211StationMac) || (Type == EfiSupplicant80211TargetSSIDMac)) && (Size != sizeof (EFI_80211_MAC_ADDRESS))) ||
      ((Type == EfiSupplicant80211TargetSSIDName) && (Size != sizeof (EFI_80211_SSID)))) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const uint8_t  *Bytes = static_cast<const uint8_t *>(Data);
  // The size check above guarantees the one byte read here. Each state is appended, so the order
  // of changes survives, while Written keeps only the latest value.
  if (Type == EfiSupplicant80211LinkState) {
    Self->LinkStates.push_back (Bytes[0]);
  }
  Self->Written[Type] = std::vector<uint8_t>(Bytes, Bytes + Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeSupplicant::GetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, UINT8 *Data, UINTN *Size)
{
  FakeSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;

  // Logged before the checks, so a size query and the read after it leave two entries, and lookups
  // that find nothing are logged too.
  Self->GetDataCalls.push_back (Type);
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto  It = Self->Items.find (Type);
  if (It == Self->Items.end ()) {
    return EFI_NOT_FOUND;
  }
  // A null Data is a size query whatever the size says. For a 16-byte item, the first call sets
  // the size to 16 and the second, with a buffer, copies the bytes.
  if ((Data == nullptr) || (*Size < It->second.size ())) {
    *Size = It->second.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Data, It->second.data (), It->second.size ());
  *Size = It->second.size ();
  return EFI_SUCCESS;
}

}  // namespace fwemu
