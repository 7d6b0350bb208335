// EFI Supplicant stand-in: holds the keys a test gives it and answers
// GetData the way the firmware's Supplicant does (the size first, with
// EFI_BUFFER_TOO_SMALL, then the data).  SetData items are kept.
#ifndef EMULATOR_WIFI_FAKE_SUPPLICANT_H_
#define EMULATOR_WIFI_FAKE_SUPPLICANT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <Protocol/EapConfiguration.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/Supplicant.h>

namespace fwemu {

class FakeSupplicant {
public:
  FakeSupplicant ();

  EFI_SUPPLICANT_PROTOCOL *Protocol () { return &Proto.Protocol; }

  /// The pairwise key (or the WEP key) that GetData(PTK) returns.
  void SetPairwiseKey (const std::vector<uint8_t> &Key, uint8_t KeyId = 0);
  /// One group key that GetData(GTK) returns as a one-entry list.
  void SetGroupKey (const std::vector<uint8_t> &Key, uint8_t KeyId);
  /// Any data item, raw.
  void SetItem (EFI_SUPPLICANT_DATA_TYPE Type, const std::vector<uint8_t> &Data) { Items[Type] = Data; }
  void ForgetItem (EFI_SUPPLICANT_DATA_TYPE Type) { Items.erase (Type); }

  /// The Supplicant service binding on a handle of its own.  CreateChild
  /// installs this Supplicant protocol on the child handle it is given (a
  /// new handle when NULL); DestroyChild removes it.
  EFI_STATUS InstallServiceBinding (EFI_BOOT_SERVICES *Bs);
  EFI_STATUS UninstallServiceBinding ();
  EFI_HANDLE ServiceHandle () const { return SbHandle; }
  /// Non-zero: the next CreateChild fails with this status.
  EFI_STATUS FailCreateChild = EFI_SUCCESS;
  /// Children alive.
  int Children = 0;

  /// EFI EAP Configuration on the service-binding handle, for its presence
  /// only (SetData and GetData answer EFI_UNSUPPORTED).
  EFI_STATUS InstallEapConfiguration ();
  EFI_STATUS UninstallEapConfiguration ();

  /// What BuildResponsePacket answers: the test gets the request (empty for
  /// the first EAPOL-Start) and fills the response; without a hook the
  /// response is empty.  ProcessPacket likewise; without a hook it answers
  /// EFI_UNSUPPORTED.
  std::function<EFI_STATUS (const std::vector<uint8_t> &Request, std::vector<uint8_t> *Response)>  OnBuildResponse;
  std::function<EFI_STATUS (EFI_SUPPLICANT_FRAGMENT_DATA **Table, UINT32 *Count, EFI_SUPPLICANT_CRYPT_MODE Mode)>  OnProcessPacket;
  /// Requests BuildResponsePacket was given.
  std::vector<std::vector<uint8_t>> Requests;

  /// Link states written (EfiSupplicant80211LinkState, one byte each).
  std::vector<uint8_t> LinkStates;

  /// Items the station wrote with SetData.
  std::map<int, std::vector<uint8_t>> Written;
  /// GetData calls seen (type per call), to tell a size query from a read.
  std::vector<int> GetDataCalls;

private:
  struct Instance {
    EFI_SUPPLICANT_PROTOCOL  Protocol;
    FakeSupplicant           *Owner;
  } Proto;

  std::map<int, std::vector<uint8_t>> Items;

  struct SbInstance {
    EFI_SERVICE_BINDING_PROTOCOL  Protocol;
    FakeSupplicant                *Owner;
  } Sb;
  struct EapInstance {
    EFI_EAP_CONFIGURATION_PROTOCOL  Protocol;
    FakeSupplicant                  *Owner;
  } Eap;
  bool               EapInstalled = false;
  EFI_BOOT_SERVICES  *BootServices = nullptr;
  EFI_HANDLE         SbHandle      = nullptr;

  static EFI_STATUS EFIAPI EapSetData (EFI_EAP_CONFIGURATION_PROTOCOL *This, EFI_EAP_TYPE Type, EFI_EAP_CONFIG_DATA_TYPE DataType, VOID *Data, UINTN Size);
  static EFI_STATUS EFIAPI EapGetData (EFI_EAP_CONFIGURATION_PROTOCOL *This, EFI_EAP_TYPE Type, EFI_EAP_CONFIG_DATA_TYPE DataType, VOID *Data, UINTN *Size);
  static EFI_STATUS EFIAPI CreateChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

  static EFI_STATUS EFIAPI BuildResponsePacket (EFI_SUPPLICANT_PROTOCOL *This, UINT8 *Request, UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize);
  static EFI_STATUS EFIAPI ProcessPacket (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_FRAGMENT_DATA **Table, UINT32 *Count, EFI_SUPPLICANT_CRYPT_MODE Mode);
  static EFI_STATUS EFIAPI SetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, VOID *Data, UINTN Size);
  static EFI_STATUS EFIAPI GetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, UINT8 *Data, UINTN *Size);
};

}  // namespace fwemu

#endif
