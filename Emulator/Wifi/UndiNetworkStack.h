// A stand-in for the firmware's network stack on top of a software UNDI: a
// driver that binds every handle carrying Network Interface Identifier 3.1
// with an "UNDI" string id (opened BY_DRIVER, as the Simple Network layer
// does), brings the interface up (START, GET_INIT_INFO, INITIALIZE,
// RECEIVE_FILTERS enable) and takes it down again at its stop (SHUTDOWN,
// STOP).  What each command returned is kept for the test.
#ifndef EMULATOR_WIFI_UNDI_NETWORK_STACK_H_
#define EMULATOR_WIFI_UNDI_NETWORK_STACK_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/DriverBinding.h>

#include "UndiCaller.h"

namespace fwemu {

class UndiNetworkStack {
public:
  UndiNetworkStack ();
  ~UndiNetworkStack ();

  EFI_STATUS Install (EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall ();

  /// Interfaces the stack runs on (child handle -> its caller).
  const std::map<EFI_HANDLE, std::unique_ptr<UndiCaller>> &Interfaces () const { return Bound; }

  /// Every command issued, as "OPNAME=StatCode".
  std::vector<std::string> Log;
  uint64_t                 Starts = 0;
  uint64_t                 Stops  = 0;
  /// Not EFI_SUCCESS: the stack's Stop refuses with this status and keeps
  /// the interface (a stack that does not let go).
  EFI_STATUS               RefuseStop = EFI_SUCCESS;

private:
  struct Instance {
    EFI_DRIVER_BINDING_PROTOCOL  Binding;
    UndiNetworkStack             *Owner;
  } Driver;

  EFI_BOOT_SERVICES                                  *BootServices = nullptr;
  EFI_HANDLE                                         Handle        = nullptr;
  std::map<EFI_HANDLE, std::unique_ptr<UndiCaller>>  Bound;

  void Note (const char *Op, const PXE_CDB &Cdb);

  static UndiNetworkStack *Of (EFI_DRIVER_BINDING_PROTOCOL *This);
  static EFI_STATUS EFIAPI Supported (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Start (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children, EFI_HANDLE *ChildBuffer);
};

}  // namespace fwemu

#endif
