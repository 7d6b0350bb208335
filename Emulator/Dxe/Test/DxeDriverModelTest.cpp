/** @file
  ConnectController and DisconnectController through Driver Binding: a bus
  driver that makes child handles and a device driver that binds to them.
**/
#include <DxeTest.h>

#include <Protocol/DriverBinding.h>

#include <algorithm>
#include <vector>

namespace {

// Plays two kinds of UEFI driver against the emulator's ConnectController and DisconnectController
// and checks who is started, stopped and left holding what. The GUIDs form a chain: a bus driver
// consumes gBusGuid on the controller and puts gChildGuid on each child handle it makes, and a
// device driver consumes gChildGuid and puts gDeviceGuid on that same handle. Boot services call
// Supported, Start and Stop, which find their TestDriver through the binding pointer and record
// their work in its counters. The tests then compare those counters with the handle database.
EFI_GUID  gBusGuid    = { 0x6c1f0e2a, 0x2222, 0x4333, { 0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01 } };
EFI_GUID  gChildGuid  = { 0x6c1f0e2a, 0x2222, 0x4333, { 0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02 } };
EFI_GUID  gDeviceGuid = { 0x6c1f0e2a, 0x2222, 0x4333, { 0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x03 } };

EFI_BOOT_SERVICES *Bs () { return fw::Dxe ().BootServices (); }

// A driver: its binding first, so Supported/Start/Stop get back to it.
struct TestDriver {
  // Has to stay the first member: Of casts the binding pointer that boot services pass in straight
  // to a TestDriver, which works only at offset zero.
  EFI_DRIVER_BINDING_PROTOCOL  Binding;
  EFI_GUID                     *Consumes;
  unsigned                     Children;      // a bus driver makes this many child handles
  // Anything but EFI_SUCCESS makes Stop return it before touching a handle, which plays a driver
  // that refuses to let go.
  EFI_STATUS                   StopResult = EFI_SUCCESS;
  int                          Starts     = 0;
  int                          Stops      = 0;
  // Child handles in the order Start made them; Stop takes out the ones it has removed.
  std::vector<EFI_HANDLE>      Made;
  // Only the address counts, as the interface pointer of gChildGuid on every child. The uninstall
  // in Stop has to pass the same address.
  int                          ChildMark  = 0;
  int                          DeviceMark = 0;
};

TestDriver *Of (EFI_DRIVER_BINDING_PROTOCOL *This)
{
  return (TestDriver *)This;
}

// Probes by opening the protocol the way Start will. The open fails when the protocol is absent,
// but also when a driver already holds it, so a managed controller is turned down here.
EFI_STATUS EFIAPI Supported (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *)
{
  VOID        *Interface;
  EFI_STATUS  Status = Bs ()->OpenProtocol (Controller, Of (This)->Consumes, &Interface, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Left open, this record would make the same open in Start fail with EFI_ALREADY_STARTED.
  Bs ()->CloseProtocol (Controller, Of (This)->Consumes, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *)
{
  TestDriver  *D = Of (This);
  VOID        *Interface;
  // Unlike the probe in Supported, this open is kept. It marks the driver as the controller's
  // manager until Stop closes it.
  EFI_STATUS  Status = Bs ()->OpenProtocol (Controller, D->Consumes, &Interface, This->DriverBindingHandle, Controller,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  D->Starts++;
  for (unsigned Index = 0; Index < D->Children; Index++) {
    EFI_HANDLE  Child = nullptr;
    Bs ()->InstallProtocolInterface (&Child, &gChildGuid, EFI_NATIVE_INTERFACE, &D->ChildMark);
    // Ties the child to the controller in the open records. DisconnectController learns from them
    // which children to hand to Stop.
    Bs ()->OpenProtocol (Controller, D->Consumes, &Interface, This->DriverBindingHandle, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    D->Made.push_back (Child);
  }
  // With no children to make, the driver acts as a device driver and marks the controller handle
  // itself. The handle is not null, so the install adds to it instead of making a new one.
  if (D->Children == 0) {
    Bs ()->InstallProtocolInterface (&Controller, &gDeviceGuid, EFI_NATIVE_INTERFACE, &D->DeviceMark);
  }
  return EFI_SUCCESS;
}

// Runs in two stages, as Driver Binding asks: a call with children removes just those, and a call
// with none releases the controller. Only the second kind counts in Stops, so removing one of two
// children leaves Stops at 0.
EFI_STATUS EFIAPI Stop (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                        EFI_HANDLE *ChildHandleBuffer)
{
  TestDriver  *D = Of (This);
  if (D->StopResult != EFI_SUCCESS) {
    return D->StopResult;
  }
  if (NumberOfChildren > 0) {
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_HANDLE  Child = ChildHandleBuffer[Index];
      Bs ()->CloseProtocol (Controller, D->Consumes, This->DriverBindingHandle, Child);
      // A device driver may hold gChildGuid BY_DRIVER on the child, so the uninstall first has
      // that driver stopped. An error leaves the child in Made.
      EFI_STATUS  Status = Bs ()->UninstallProtocolInterface (Child, &gChildGuid, &D->ChildMark);
      if (EFI_ERROR (Status)) {
        return Status;
      }
      D->Made.erase (std::remove (D->Made.begin (), D->Made.end (), Child), D->Made.end ());
    }
    return EFI_SUCCESS;
  }
  if (D->Children == 0) {
    Bs ()->UninstallProtocolInterface (Controller, &gDeviceGuid, &D->DeviceMark);
  }
  D->Stops++;
  return Bs ()->CloseProtocol (Controller, D->Consumes, This->DriverBindingHandle, Controller);
}

// GoogleTest builds a new fixture object for each test, so the counters in Bus and Device start
// from zero every time.
class DxeDriverModelTest : public fw::DxeTest {
protected:
  void SetUp () override
  {
    // The base class resets the emulator, so the controller has to be installed after it.
    fw::DxeTest::SetUp ();
    ASSERT_EQ (BS ()->InstallProtocolInterface (&Controller, &gBusGuid, EFI_NATIVE_INTERFACE, &BusMark), EFI_SUCCESS);
  }

  // Installs D's binding in place on a handle of its own, so D has to outlive its use by boot
  // services. Version ranks drivers that support the same controller.
  void AddDriver (TestDriver &D, EFI_GUID *Consumes, unsigned Children, UINT32 Version)
  {
    D.Binding  = { Supported, Start, Stop, Version, nullptr, nullptr };
    D.Consumes = Consumes;
    D.Children = Children;
    EFI_HANDLE  Handle = nullptr;
    ASSERT_EQ (BS ()->InstallProtocolInterface (&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &D.Binding), EFI_SUCCESS);
    // The handle exists only after the install. Supported and Start use it as their agent handle,
    // so it must be set before the first connect.
    D.Binding.ImageHandle         = Handle;
    D.Binding.DriverBindingHandle = Handle;
  }

  static bool HasProtocol (EFI_HANDLE Handle, EFI_GUID *Guid)
  {
    VOID  *Interface;
    return BS ()->HandleProtocol (Handle, Guid, &Interface) == EFI_SUCCESS;
  }

  static UINTN OpenCount (EFI_HANDLE Handle, EFI_GUID *Guid)
  {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries;
    UINTN                                Count = 0;
    if (BS ()->OpenProtocolInformation (Handle, Guid, &Entries, &Count) == EFI_SUCCESS) {
      // The entry array is pool memory that belongs to the caller.
      BS ()->FreePool (Entries);
    }
    return Count;
  }

  EFI_HANDLE  Controller = nullptr;
  int         BusMark    = 0;
  TestDriver  Bus;
  TestDriver  Device;
};

TEST_F (DxeDriverModelTest, ConnectStartsTheBusAndRecursionTheDevices)
{
  AddDriver (Bus, &gBusGuid, 2, 0x10);
  AddDriver (Device, &gChildGuid, 0, 0x10);

  EXPECT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ (Bus.Made.size (), 2u);
  EXPECT_EQ (Device.Starts, 0) << "not recursive: the children stay unconnected";

  // The bus driver already holds gBusGuid, so nothing new starts on the controller, yet the
  // recursion still reaches both children.
  EXPECT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND)
    << "no new driver for the controller itself";
  EXPECT_EQ (Bus.Starts, 1);
  EXPECT_EQ (Device.Starts, 2);
  EXPECT_TRUE (HasProtocol (Bus.Made[0], &gDeviceGuid));
  EXPECT_TRUE (HasProtocol (Bus.Made[1], &gDeviceGuid));
}

TEST_F (DxeDriverModelTest, DisconnectStopsChildrenThenTheBus)
{
  AddDriver (Bus, &gBusGuid, 2, 0x10);
  AddDriver (Device, &gChildGuid, 0, 0x10);
  ASSERT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // A copy, because Stop erases handles from Bus.Made while the test still needs them.
  std::vector<EFI_HANDLE>  Children = Bus.Made;
  ASSERT_EQ (Children.size (), 2u);

  //
  // One child: its device driver is stopped by the uninstall of the child's
  // protocol; the bus stays with the other child.
  //
  EXPECT_EQ (BS ()->DisconnectController (Controller, Bus.Binding.DriverBindingHandle, Children[0]), EFI_SUCCESS);
  EXPECT_EQ (Device.Stops, 1);
  EXPECT_EQ (Bus.Stops, 0);
  EXPECT_EQ (Bus.Made, (std::vector<EFI_HANDLE>{ Children[1] }));

  EXPECT_EQ (BS ()->DisconnectController (Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Device.Stops, 2);
  EXPECT_EQ (Bus.Stops, 1);
  EXPECT_TRUE (Bus.Made.empty ());
  EXPECT_EQ (OpenCount (Controller, &gBusGuid), 0u);
  auto  Handles = fw::Dxe ().Handles ();
  EXPECT_EQ (std::count (Handles.begin (), Handles.end (), Children[1]), 0) << "the child handle is gone";

  EXPECT_EQ (BS ()->DisconnectController (Controller, nullptr, nullptr), EFI_SUCCESS) << "nobody manages it now";
  EXPECT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, TRUE), EFI_SUCCESS) << "and it connects again";
  // Two starts from the first connect and two more on the newly made children.
  EXPECT_EQ (Device.Starts, 4);
}

TEST_F (DxeDriverModelTest, HigherVersionWinsAndNamedDriverGoesFirst)
{
  TestDriver  Newer;
  AddDriver (Bus, &gBusGuid, 0, 0x10);
  AddDriver (Newer, &gBusGuid, 0, 0x20);

  EXPECT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ (Newer.Starts, 1);
  EXPECT_EQ (Bus.Starts, 0);

  EXPECT_EQ (BS ()->DisconnectController (Controller, nullptr, nullptr), EFI_SUCCESS);
  // A null handle ends the list. Version 0x10 now goes ahead of 0x20, and once it holds gBusGuid
  // the newer driver is refused.
  EFI_HANDLE  Preferred[] = { Bus.Binding.DriverBindingHandle, nullptr };
  EXPECT_EQ (BS ()->ConnectController (Controller, Preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ (Bus.Starts, 1);
  EXPECT_EQ (Newer.Starts, 1);
}

TEST_F (DxeDriverModelTest, UninstallAndExclusiveOpenStopTheDriver)
{
  AddDriver (Bus, &gBusGuid, 0, 0x10);
  ASSERT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  //
  // An exclusive open takes the controller from its driver.
  //
  EFI_HANDLE  App = nullptr;
  // Serves only as an address; its value is not read.
  int         AppMark;
  ASSERT_EQ (BS ()->InstallProtocolInterface (&App, &gChildGuid, EFI_NATIVE_INTERFACE, &AppMark), EFI_SUCCESS);
  VOID  *Interface;
  EXPECT_EQ (BS ()->OpenProtocol (Controller, &gBusGuid, &Interface, App, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ (Bus.Stops, 1);
  EXPECT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
    << "the driver cannot open it while it is held exclusively";
  EXPECT_EQ (BS ()->CloseProtocol (Controller, &gBusGuid, App, nullptr), EFI_SUCCESS);
  ASSERT_EQ (BS ()->ConnectController (Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  //
  // A driver that refuses to stop keeps the protocol installed.
  //
  Bus.StopResult = EFI_DEVICE_ERROR;
  // The caller sees EFI_ACCESS_DENIED, not the EFI_DEVICE_ERROR that Stop returned.
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Controller, &gBusGuid, &BusMark), EFI_ACCESS_DENIED);
  EXPECT_TRUE (HasProtocol (Controller, &gBusGuid));
  Bus.StopResult = EFI_SUCCESS;
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Controller, &gBusGuid, &BusMark), EFI_SUCCESS);
  // One stop from the exclusive open and one from this uninstall. The refused attempt returned
  // before the counter.
  EXPECT_EQ (Bus.Stops, 2);
}

}  // namespace
