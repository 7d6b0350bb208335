/*
 * Acts as the network driver that binds to a UNDI through the UEFI driver model. Install publishes
 * its driver binding, and Supported probes a controller for a usable interface. Start opens that
 * interface, brings the UNDI up and keeps one caller object per controller in Bound; Stop looks
 * that object up, shuts the UNDI down and closes the protocol. The status code of each command
 * they issue goes into Log, so a test can check both order and outcome.
 */
#include "UndiNetworkStack.h"

#include <cstring>

namespace fwemu {

UndiNetworkStack::UndiNetworkStack ()
{
  std::memset (&Driver, 0, sizeof (Driver));
  Driver.Binding.Supported = Supported;
  Driver.Binding.Start     = Start;
  Driver.Binding.Stop      = Stop;
  Driver.Binding.Version   = 0x10;
  // The binding callbacks are static, so this pointer is their way back to the object.
  Driver.Owner             = this;
}

UndiNetworkStack::~UndiNetworkStack ()
{
  if (Handle != nullptr) {
    Uninstall ();
  }
}

EFI_STATUS
UndiNetworkStack::Install (EFI_BOOT_SERVICES *Bs)
{
  BootServices = Bs;
  Handle       = nullptr;
  EFI_STATUS  Status = Bs->InstallProtocolInterface (&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Driver.Binding);
  Driver.Binding.ImageHandle         = Handle;
  Driver.Binding.DriverBindingHandle = Handle;
  return Status;
}

EFI_STATUS
UndiNetworkStack::Uninstall ()
{
  EFI_STATUS  Status = BootServices->UninstallProtocolInterface (Handle, &gEfiDriverBindingProtocolGuid, &Driver.Binding);
  if (!EFI_ERROR (Status)) {
    // Cleared only on success, so the destructor tries again after a failed uninstall.
    Handle = nullptr;
  }
  return Status;
}

UndiNetworkStack *
UndiNetworkStack::Of (EFI_DRIVER_BINDING_PROTOCOL *This)
{
  // The cast is valid only while Binding is the first member of Instance.
  return reinterpret_cast<Instance *>(This)->Owner;
}

void
UndiNetworkStack::Note (const char *Op, const PXE_CDB &Cdb)
{
  // A command that ends with status code 0 is logged as, for example, "START=0".
  Log.push_back (std::string (Op) + "=" + std::to_string (Cdb.StatCode));
}

EFI_STATUS EFIAPI
UndiNetworkStack::Supported (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *)
{
  UndiNetworkStack                           *Self = Of (This);
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii  = nullptr;
  EFI_STATUS  Status = Self->BootServices->OpenProtocol (Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                                                         This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  bool  Undi = (std::memcmp (Nii->StringId, "UNDI", 4) == 0) && (Nii->Id != 0);
  // The BY_DRIVER open was only a probe and must be released, or it would stand in the way of the
  // open in Start.
  Self->BootServices->CloseProtocol (Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, This->DriverBindingHandle, Controller);
  return Undi ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
UndiNetworkStack::Start (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *)
{
  UndiNetworkStack                           *Self = Of (This);
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii  = nullptr;
  EFI_STATUS  Status = Self->BootServices->OpenProtocol (Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                                                         This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Self->Starts++;
  auto  Caller = std::make_unique<UndiCaller>(Nii);
  Self->Note ("START", Caller->Start ());
  PXE_DB_GET_INIT_INFO  Info;
  Self->Note ("GET_INIT_INFO", Caller->Issue (PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, &Info, 0x2F));
  // The UNDI states its own memory need in GET_INIT_INFO, so that query has to come before
  // INITIALIZE.
  PXE_CDB  Cdb = Caller->Initialize (Info.MemoryRequired);
  Self->Note ("INITIALIZE", Cdb);
  Self->Note ("RECEIVE_FILTERS",
              Caller->Issue (PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST |
                             PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST));
  Self->Bound[Controller] = std::move (Caller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
UndiNetworkStack::Stop (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *)
{
  UndiNetworkStack  *Self = Of (This);
  auto              It    = Self->Bound.find (Controller);
  if (It == Self->Bound.end ()) {
    return EFI_NOT_STARTED;
  }
  // Lets a test simulate a driver that will not let go: the binding, the log and the open protocol
  // all stay as they are.
  if (EFI_ERROR (Self->RefuseStop)) {
    return Self->RefuseStop;
  }
  Self->Stops++;
  Self->Note ("SHUTDOWN", It->second->Shutdown ());
  Self->Note ("STOP", It->second->Stop ());
  // Destroys the caller and the host memory it lent to the UNDI, so it must follow SHUTDOWN and
  // STOP.
  Self->Bound.erase (It);
  return Self->BootServices->CloseProtocol (Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, This->DriverBindingHandle,
                                            Controller);
}

}  // namespace fwemu
