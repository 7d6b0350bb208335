/** @file
  The driver model: ConnectController and DisconnectController through the
  Driver Binding protocols' Supported, Start and Stop.
**/
#include "DxeCore.h"

#include <Protocol/DriverBinding.h>

#include <algorithm>

namespace fw::dxe {

namespace {

// Connects drivers to controllers and disconnects them by calling the Driver Binding protocols
// found in the handle database. Connecting builds an ordered driver list, starts those that
// support the controller and can go on to its children; disconnecting finds the managing agents
// from the BY_DRIVER open records and stops children before the driver. Driver callbacks can
// change the database at any point, so handles and bindings are looked up again after such calls
// rather than kept.
constexpr unsigned  kMaxConnectDepth   = 32;
constexpr size_t    kMaxDriverOverride = 256;

struct Driver {
  EFI_HANDLE                   BindingHandle;
  EFI_DRIVER_BINDING_PROTOCOL  *Binding;
};

// Gives null both for a handle that is no longer live and for one without a Driver Binding, so
// callers need a single check.
EFI_DRIVER_BINDING_PROTOCOL *BindingOn (EFI_HANDLE BindingHandle)
{
  Handle  *H = AsHandle (BindingHandle);
  if (H == nullptr) {
    return nullptr;
  }
  ProtocolInterface  *Pi = FindInterface (H, &gEfiDriverBindingProtocolGuid);
  return (Pi != nullptr) ? (EFI_DRIVER_BINDING_PROTOCOL *)Pi->Interface : nullptr;
}

// Names the driver by the image that contains its Start function, or by its handle number when no
// image name is found.
std::string DriverName (const Driver &D)
{
  std::string  Name = ImageNameAt ((uintptr_t)D.Binding->Start);
  return Name.empty () ? "driver " + Hn (D.BindingHandle) : Name;
}

// The drivers to try, in order: those the caller named, then every other
// Driver Binding by decreasing Version (install order among equals).
std::vector<Driver> DriversToTry (EFI_HANDLE *DriverImageHandles)
{
  std::vector<Driver>  Named;
  std::vector<Driver>  Others;

  auto  Listed = [&] (EFI_HANDLE BindingHandle) {
    return std::any_of (Named.begin (), Named.end (), [&] (const Driver &D) { return D.BindingHandle == BindingHandle; });
  };
  if (DriverImageHandles != nullptr) {
    // The caller's list ends at a null handle; the limit bounds the walk if none turns up. Entries
    // without a binding and repeated ones are skipped.
    for (size_t Index = 0; Index < kMaxDriverOverride && DriverImageHandles[Index] != nullptr; Index++) {
      EFI_DRIVER_BINDING_PROTOCOL  *Binding = BindingOn (DriverImageHandles[Index]);
      if ((Binding != nullptr) && !Listed (DriverImageHandles[Index])) {
        Named.push_back ({ DriverImageHandles[Index], Binding });
      }
    }
  }
  std::vector<std::pair<uint64_t, Driver>>  All;
  for (Handle *H : C ().HandleOrder) {
    ProtocolInterface  *Pi = FindInterface (H, &gEfiDriverBindingProtocolGuid);
    if ((Pi != nullptr) && (Pi->Interface != nullptr) && !Listed (H)) {
      All.push_back ({ Pi->Seq, { H, (EFI_DRIVER_BINDING_PROTOCOL *)Pi->Interface } });
    }
  }
  // std::sort is not stable, so the install sequence breaks ties: versions 0x10 (sequence 9), 0x10
  // (4) and 0x20 (12) come out as 12, 4, 9.
  std::sort (All.begin (), All.end (), [] (const auto &A, const auto &B) {
    if (A.second.Binding->Version != B.second.Binding->Version) {
      return A.second.Binding->Version > B.second.Binding->Version;
    }
    return A.first < B.first;
  });
  for (auto &[Seq, D] : All) {
    Others.push_back (D);
  }
  Named.insert (Named.end (), Others.begin (), Others.end ());
  return Named;
}

bool IsEndPath (const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  return (Path->Type == END_DEVICE_PATH_TYPE) && (Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

// Tests the BY_DRIVER bit alone, so an open that also carries other attributes, such as exclusive,
// still counts.
bool Manages (Handle *Controller, EFI_HANDLE Agent)
{
  for (auto &Pi : Controller->Protocols) {
    for (const OpenEntry &Open : Pi.Opens) {
      if (((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) && (Open.Agent == Agent)) {
        return true;
      }
    }
  }
  return false;
}

EFI_STATUS EFIAPI ConnectController (IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL,
                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL, IN BOOLEAN Recursive)
{
  // Must stand in the service function itself, because the macro takes the return address of the
  // function it is expanded in.
  DXE_CALLER ();
  return ConnectControllerCore (ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != FALSE, 0);
}

EFI_STATUS EFIAPI DisconnectController (IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                        IN EFI_HANDLE ChildHandle OPTIONAL)
{
  DXE_CALLER ();
  return DisconnectControllerCore (ControllerHandle, DriverImageHandle, ChildHandle);
}

}  // namespace

EFI_STATUS ConnectControllerCore (EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                  EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive, unsigned Depth)
{
  if (AsHandle (Controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The outer call has depth 0, so depth 32 still runs and 33 is refused. This ends the recursion
  // if the child relations form a loop.
  if (Depth > kMaxConnectDepth) {
    TraceAdd ("ConnectController", Hn (Controller) + " (nested too deep)", EFI_ABORTED);
    return EFI_ABORTED;
  }

  // The list is fixed here: a binding installed by one of the Start calls below is not tried on
  // this controller in this call.
  std::vector<Driver>  Drivers = DriversToTry (DriverImageHandles);
  std::vector<bool>    Tried (Drivers.size (), false);
  bool                 OneStarted = false;

  //
  // Start the first driver that supports the controller, then look again
  // from the top among the drivers not yet started, until none is left.
  //
  for (bool Found = true; Found;) {
    Found = false;
    for (size_t Index = 0; Index < Drivers.size () && !Found; Index++) {
      if (Tried[Index]) {
        continue;
      }
      const Driver  &D = Drivers[Index];
      // An earlier Start may have removed or replaced this binding, and the stored pointer must
      // not be called then.
      if (BindingOn (D.BindingHandle) != D.Binding) {
        Tried[Index] = true;   // uninstalled meanwhile
        continue;
      }
      // A refusal does not mark the driver as tried, since a later Start by another driver may
      // install the protocol it needs.
      if (EFI_ERROR (D.Binding->Supported (D.Binding, Controller, Remaining))) {
        continue;
      }
      // Marked before Start and whatever its result, so a driver is started at most once per call
      // and the outer loop must end.
      Tried[Index] = true;
      Found        = true;
      EFI_STATUS  Status = D.Binding->Start (D.Binding, Controller, Remaining);
      TraceAdd ("DriverStart", DriverName (D) + " on " + Hn (Controller), Status);
      if (!EFI_ERROR (Status)) {
        OneStarted = true;
      }
      // Start may have removed the controller itself, after which neither another driver nor the
      // child walk may use it.
      if (AsHandle (Controller) == nullptr) {
        return OneStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      }
    }
  }

  EFI_STATUS  Status = EFI_NOT_FOUND;
  // A remaining path that is just an end node counts as success even when no driver started.
  if (OneStarted || ((Remaining != nullptr) && IsEndPath (Remaining))) {
    Status = EFI_SUCCESS;
  }
  TraceAdd ("ConnectController", Hn (Controller) + (Recursive ? " recursive" : ""), Status);

  if (Recursive) {
    Handle  *H = AsHandle (Controller);
    if (H != nullptr) {
      // Children are connected even if no driver started here, without the caller's driver list or
      // remaining path, and their results do not alter the returned status. Each is checked again
      // because connecting one may remove another.
      for (EFI_HANDLE Child : ChildrenOf (H, nullptr)) {
        if (AsHandle (Child) != nullptr) {
          ConnectControllerCore (Child, nullptr, nullptr, true, Depth + 1);
        }
      }
    }
  }
  return Status;
}

EFI_STATUS DisconnectControllerCore (EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child)
{
  Handle  *H = AsHandle (Controller);

  if ((H == nullptr) || ((DriverImage != nullptr) && (AsHandle (DriverImage) == nullptr)) ||
      ((Child != nullptr) && (AsHandle (Child) == nullptr)))
  {
    return EFI_INVALID_PARAMETER;
  }

  // Agents are gathered before any Stop call, since stopping a driver closes opens and would
  // change the lists being walked.
  std::vector<EFI_HANDLE>  Agents;
  if (DriverImage != nullptr) {
    Agents.push_back (DriverImage);
  } else {
    for (auto &Pi : H->Protocols) {
      for (const OpenEntry &Open : Pi.Opens) {
        if (((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) &&
            (std::find (Agents.begin (), Agents.end (), Open.Agent) == Agents.end ()))
        {
          Agents.push_back (Open.Agent);
        }
      }
    }
  }

  bool    AnyManaging = false;
  size_t  Stopped     = 0;
  for (EFI_HANDLE Agent : Agents) {
    H = AsHandle (Controller);
    if (H == nullptr) {
      break;
    }
    // Skips an agent whose opens went away during an earlier Stop, and a named driver that does
    // not manage this controller.
    if (!Manages (H, Agent)) {
      continue;
    }
    AnyManaging = true;
    EFI_DRIVER_BINDING_PROTOCOL  *Binding = BindingOn (Agent);
    if (Binding == nullptr) {
      TraceAdd ("DriverStop", "agent " + Hn (Agent) + " on " + Hn (Controller) + " (no Driver Binding)",
                EFI_INVALID_PARAMETER);
      continue;
    }
    Driver                   D{ Agent, Binding };
    std::vector<EFI_HANDLE>  Children = ChildrenOf (H, Agent);
    // AnyManaging is already set here, so naming a child that belongs to none of the agents ends
    // in EFI_NOT_FOUND.
    if ((Child != nullptr) && (std::find (Children.begin (), Children.end (), Child) == Children.end ())) {
      continue;
    }
    //
    // Stop the children (all, or the one named), then the driver itself
    // once no child is left.
    //
    EFI_STATUS  Status  = EFI_SUCCESS;
    size_t      ToStop  = 0;
    if (!Children.empty ()) {
      if (Child != nullptr) {
        ToStop = 1;
        Status = Binding->Stop (Binding, Controller, 1, &Child);
      } else {
        ToStop = Children.size ();
        Status = Binding->Stop (Binding, Controller, ToStop, Children.data ());
      }
      TraceAdd ("DriverStop", DriverName (D) + " on " + Hn (Controller) + " children " + std::to_string (ToStop),
                Status);
    }
    // With a named child the driver itself stops only if that was its sole child: one of three
    // leaves it running, one of one stops it. A failed child stop also leaves it running.
    if (!EFI_ERROR (Status) && ((Child == nullptr) || (Children.size () == ToStop))) {
      Status = Binding->Stop (Binding, Controller, 0, nullptr);
      TraceAdd ("DriverStop", DriverName (D) + " on " + Hn (Controller), Status);
    }
    if (!EFI_ERROR (Status)) {
      Stopped++;
    }
  }

  // Having nothing to disconnect is success; failure means that drivers were managing the
  // controller and none was stopped as asked.
  EFI_STATUS  Status = (!AnyManaging || (Stopped > 0)) ? EFI_SUCCESS : EFI_NOT_FOUND;
  TraceAdd ("DisconnectController", Hn (Controller) +
                                    (DriverImage != nullptr ? " driver " + Hn (DriverImage) : std::string ()) +
                                    (Child != nullptr ? " child " + Hn (Child) : std::string ()), Status);
  return Status;
}

void InstallDriverModelServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.ConnectController    = ConnectController;
  Bs.DisconnectController = DisconnectController;
}

}  // namespace fw::dxe

void fw::DxeEmulator::ConnectAll ()
{
  using namespace fw::dxe;
  // Works on a copy because connecting can add or remove handles, which would invalidate iteration
  // over HandleOrder. Handles that vanish meanwhile are skipped, and new ones are reached only as
  // children through the recursion.
  std::vector<Handle *>  Snapshot = C ().HandleOrder;

  for (Handle *H : Snapshot) {
    if (AsHandle (H) != nullptr) {
      ConnectControllerCore (H, nullptr, nullptr, true, 0);
    }
  }
}
