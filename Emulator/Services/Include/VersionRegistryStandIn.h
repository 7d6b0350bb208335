/** @file
  The firmware's version registry on the host: VERSION_REGISTRY_PROTOCOL
  (packed: one byte, RegisterList at byte 1, UnregisterList at byte 9).  It
  keeps every list it is handed, decoded independently of the modules'
  decoder: each entry's kind, image handle, size and a copy of its record
  bytes.  It can be installed at any time, before or after the modules.
**/
#ifndef FW_VERSION_REGISTRY_STAND_IN_H_
#define FW_VERSION_REGISTRY_STAND_IN_H_

#include <Uefi.h>
#include <Protocol/VersionRegistry.h>

#include <cstdint>
#include <vector>

namespace fw::services {

struct RegisteredEntry {
  uint8_t               Kind;
  EFI_HANDLE            ImageHandle;
  uint32_t              RecordSize;
  std::vector<uint8_t>  Record;   // RecordSize bytes copied at the call
};

struct RegistryCall {
  bool                          Register;   // RegisterList, else UnregisterList
  LIST_ENTRY                    *ListHead;
  std::vector<RegisteredEntry>  Entries;
};

class VersionRegistryStandIn {
public:
  explicit VersionRegistryStandIn (EFI_BOOT_SERVICES *BootServices);
  ~VersionRegistryStandIn ();

  // Installs the protocol on a handle of its own (again after Uninstall).
  EFI_STATUS Install ();
  EFI_STATUS Uninstall ();

  const std::vector<RegistryCall> &Calls () const { return Calls_; }
  // Lists registered and not withdrawn since, in registration order.
  std::vector<RegistryCall>        Current () const;

private:
  static EFI_STATUS EFIAPI RegisterList (IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead);
  static EFI_STATUS EFIAPI UnregisterList (IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead);
  EFI_STATUS Record (bool Register, LIST_ENTRY *ListHead);

  EFI_BOOT_SERVICES          *Bs_;
  VERSION_REGISTRY_PROTOCOL  Protocol_;
  EFI_HANDLE                 Handle_ = nullptr;
  std::vector<RegistryCall>  Calls_;
};

}  // namespace fw::services

#endif
