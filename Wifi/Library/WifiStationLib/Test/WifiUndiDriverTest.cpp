// The UNDI driver frame on the boot-service emulator: binding an emulated
// PCI controller, the child's protocols, and what Stop, Unload,
// ExitBootServices and failed starts leave behind.
#include "WifiDriverFixture.h"

#include <VersionRegistryStandIn.h>
#include <Library/DevicePathLib.h>

#include "../../../../Recovery/NetworkConnectDxe/Test/TestRecords.h"

namespace wifitest {
namespace {

using fwemu::FakeWifiAdapter;
using fwemu::FakeWifiDriver;

class UndiDriverTest : public WifiDriverTest {};

TEST_F (UndiDriverTest, SupportedMatchesClassAndVendorDevicePairs)
{
  struct Case {
    uint16_t  Vendor;
    uint16_t  Device;
    uint8_t   Class;
    bool      AdapterRefuses;
    EFI_STATUS Expected;
  } Cases[] = {
    { 0x168C, 0x0042, 2, false, EFI_SUCCESS },
    { 0x168C, 0x003E, 2, false, EFI_SUCCESS },
    { 0x168C, 0x003E, 2, true,  EFI_UNSUPPORTED },   // the adapter's own refusal
    { 0x8086, 0x24FD, 2, false, EFI_SUCCESS },
    { 0x8086, 0x3165, 2, false, EFI_SUCCESS },
    { 0x8086, 0x0042, 2, false, EFI_UNSUPPORTED },   // an Atheros id under the Intel vendor
    { 0x168C, 0x08B1, 2, false, EFI_UNSUPPORTED },   // an Intel id under the Atheros vendor
    { 0x168C, 0x0042, 3, false, EFI_UNSUPPORTED },   // not a network controller
    { 0x10EC, 0x8168, 2, false, EFI_UNSUPPORTED },
  };
  for (const Case &C : Cases) {
    fwemu::FakePciController  Other (C.Vendor, C.Device, C.Class, 0x1D);
    ASSERT_EQ (Other.Install (BS ()), EFI_SUCCESS);
    FakeWifiDriver ().Refused.clear ();
    if (C.AdapterRefuses) {
      FakeWifiDriver ().Refused.insert ({ C.Vendor, C.Device });
    }
    EXPECT_EQ (gUndiDriverBinding.Supported (&gUndiDriverBinding, Other.Handle (), nullptr), C.Expected)
      << std::hex << C.Vendor << ":" << C.Device << " class " << int (C.Class);
    // Supported leaves PCI I/O closed.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY  *Entries = nullptr;
    UINTN                                Count    = 0;
    ASSERT_EQ (BS ()->OpenProtocolInformation (Other.Handle (), &gEfiPciIoProtocolGuid, &Entries, &Count), EFI_SUCCESS);
    EXPECT_EQ (Count, 0u);
    BS ()->FreePool (Entries);
  }
}

TEST_F (UndiDriverTest, BindingPublishesTheChildProtocolsAndPxe)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_TRUE (Bound ());
  EFI_HANDLE  ChildHandle = Child ();
  ASSERT_NE (ChildHandle, nullptr);

  // NII 3.1 with the !PXE structure.
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Id = Nii ();
  ASSERT_NE (Id, nullptr);
  EXPECT_EQ (Id->Revision, 0x00010001u);
  EXPECT_EQ (std::string (Id->StringId, 4), "UNDI");
  EXPECT_EQ (Id->Type, 1);
  EXPECT_EQ (Id->MajorVer, 3);
  EXPECT_EQ (Id->MinorVer, 0x10);
  EXPECT_FALSE (Id->Ipv6Supported);
  EXPECT_EQ (Id->IfNum, 0);
  EXPECT_EQ (Id->ImageAddr, 0u);
  const PXE_SW_UNDI  *Pxe = reinterpret_cast<const PXE_SW_UNDI *>((uintptr_t)Id->Id);
  ASSERT_NE (Pxe, nullptr);
  EXPECT_EQ ((uintptr_t)Pxe % 16, 0u);
  EXPECT_EQ (std::memcmp (&Pxe->Signature, "!PXE", 4), 0);
  EXPECT_EQ (Pxe->Len, 0x20);
  EXPECT_EQ (Pxe->Rev, 2);
  EXPECT_EQ (Pxe->IFcnt, 1);
  EXPECT_EQ (Pxe->IFcntExt, 0);
  EXPECT_EQ (Pxe->MajorVer, 3);
  EXPECT_EQ (Pxe->MinorVer, 0x10);
  EXPECT_EQ (Pxe->Implementation, 0x4000C5FAu);
  EXPECT_EQ (Pxe->EntryPoint, (UINT64)(uintptr_t)UndiApiEntry);
  EXPECT_EQ (Pxe->BusCnt, 1);
  EXPECT_EQ (std::memcmp (&Pxe->BusType[0], "PCIR", 4), 0);
  uint8_t  Sum = 0;
  for (size_t Index = 0; Index < Pxe->Len; Index++) {
    Sum = uint8_t (Sum + reinterpret_cast<const uint8_t *>(Pxe)[Index]);
  }
  EXPECT_EQ (Sum, 0);

  // Device path: the controller's, a MAC node, the end.
  EFI_DEVICE_PATH_PROTOCOL  *Path = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(ChildHandle, gEfiDevicePathProtocolGuid);
  ASSERT_NE (Path, nullptr);
  size_t  ControllerSize = GetDevicePathSize (Pci->DevicePath ()) - END_DEVICE_PATH_LENGTH;
  ASSERT_EQ (GetDevicePathSize (Path), ControllerSize + 37 + END_DEVICE_PATH_LENGTH);
  EXPECT_EQ (std::memcmp (Path, Pci->DevicePath (), ControllerSize), 0);
  const uint8_t  *Mac = reinterpret_cast<const uint8_t *>(Path) + ControllerSize;
  EXPECT_EQ (Mac[0], MESSAGING_DEVICE_PATH);
  EXPECT_EQ (Mac[1], MSG_MAC_ADDR_DP);
  EXPECT_EQ (Mac[2], 37);
  EXPECT_EQ (std::memcmp (Mac + 4, kChipMac.data (), 6), 0);
  for (int Index = 10; Index < 37; Index++) {
    EXPECT_EQ (Mac[Index], 0) << Index;
  }

  // The revision word of configuration space went into the NIC data.
  EXPECT_EQ (gUndi.Current->NicData.RevisionId, 0x31);
  EXPECT_EQ (gUndi.Current->NicData.PciConfig[0x0B], 0x02);

  // Wireless MAC Connection II and the Supplicant child on the same handle;
  // PCI I/O held BY_DRIVER; a DMA mapping live.
  EXPECT_NE (Wmc (), nullptr);
  EXPECT_NE (ProtocolOn<EFI_SUPPLICANT_PROTOCOL>(ChildHandle, gEfiSupplicantProtocolGuid), nullptr);
  EXPECT_EQ (Supplicant.Children, 1);
  EXPECT_EQ (PciIoOpens (), 1u);
  EXPECT_EQ (Pci->Mappings ().size (), 1u);
  EXPECT_EQ (Pci->Attributes & EFI_PCI_DEVICE_ENABLE, (uint64_t)EFI_PCI_DEVICE_ENABLE);

  // Adapter Information: the media state only, no media while not joined.
  EFI_ADAPTER_INFORMATION_PROTOCOL  *Aip = ProtocolOn<EFI_ADAPTER_INFORMATION_PROTOCOL>(ChildHandle, gEfiAdapterInformationProtocolGuid);
  ASSERT_NE (Aip, nullptr);
  VOID   *Block = nullptr;
  UINTN  Size   = 0;
  ASSERT_EQ (Aip->GetInformation (Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 8u);
  EXPECT_EQ (static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState, EFI_NO_MEDIA);
  BS ()->FreePool (Block);
  EXPECT_EQ (Aip->GetInformation (Aip, &gEfiAdapterInfoNetworkBootGuid, &Block, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ (Aip->GetInformation (Aip, &gEfiAdapterInfoMediaStateGuid, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Aip->SetInformation (Aip, &gEfiAdapterInfoMediaStateGuid, &Size, sizeof (Size)), EFI_WRITE_PROTECTED);
  EFI_GUID  *Types = nullptr;
  UINTN     Count  = 0;
  ASSERT_EQ (Aip->GetSupportedTypes (Aip, &Types, &Count), EFI_SUCCESS);
  ASSERT_EQ (Count, 1u);
  EXPECT_TRUE (CompareGuid (Types, &gEfiAdapterInfoMediaStateGuid));
  BS ()->FreePool (Types);
  EXPECT_EQ (Aip->GetSupportedTypes (Aip, nullptr, &Count), EFI_INVALID_PARAMETER);

  // A second controller waits: the frame drives one at a time.
  fwemu::FakePciController  Second (WIFI_PCI_VENDOR_ATHEROS, 0x0042, 2, 0x1D);
  ASSERT_EQ (Second.Install (BS ()), EFI_SUCCESS);
  EXPECT_EQ (gUndiDriverBinding.Supported (&gUndiDriverBinding, Second.Handle (), nullptr), EFI_UNSUPPORTED);
}

TEST_F (UndiDriverTest, ComponentNames)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  EFI_COMPONENT_NAME_PROTOCOL   *Name  = ProtocolOn<EFI_COMPONENT_NAME_PROTOCOL>(Image, gEfiComponentNameProtocolGuid);
  EFI_COMPONENT_NAME2_PROTOCOL  *Name2 = ProtocolOn<EFI_COMPONENT_NAME2_PROTOCOL>(Image, gEfiComponentName2ProtocolGuid);
  ASSERT_NE (Name, nullptr);
  ASSERT_NE (Name2, nullptr);
  CHAR16  *Text = nullptr;
  ASSERT_EQ (Name->GetDriverName (Name, (CHAR8 *)"eng", &Text), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (Text), u"UNDI32 Driver");
  ASSERT_EQ (Name2->GetDriverName (Name2, (CHAR8 *)"en", &Text), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (Text), u"UNDI32 Driver");
  EXPECT_EQ (Name2->GetDriverName (Name2, (CHAR8 *)"fr", &Text), EFI_UNSUPPORTED);

  ASSERT_EQ (Name2->GetControllerName (Name2, Pci->Handle (), nullptr, (CHAR8 *)"en", &Text), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (Text), u"UNDI32 Controller");
  EXPECT_EQ (Name->GetControllerName (Name, Pci->Handle (), Child (), (CHAR8 *)"eng", &Text), EFI_UNSUPPORTED);

  // A controller this driver does not manage.
  fwemu::FakePciController  Other (WIFI_PCI_VENDOR_INTEL, 0x24FD, 2, 0x1D);
  ASSERT_EQ (Other.Install (BS ()), EFI_SUCCESS);
  EXPECT_EQ (Name2->GetControllerName (Name2, Other.Handle (), nullptr, (CHAR8 *)"en", &Text), EFI_UNSUPPORTED);
  EXPECT_EQ (PciIoOpensOf (Other.Handle ()), 0u);
}

TEST_F (UndiDriverTest, StopLeavesNothingBehindAndTheNextStartBuildsPxeAgain)
{
  // The first start creates the page pool and the memory protocol, which
  // stay on the controller by design; compare from there on.
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  DxeSnapshot  Baseline = Snapshot ();

  for (int Round = 0; Round < 2; Round++) {
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    EXPECT_EQ (Nii ()->IfNum, 0);
    EXPECT_EQ (reinterpret_cast<const PXE_SW_UNDI *>((uintptr_t)Nii ()->Id)->IFcnt, 1);
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
    EXPECT_FALSE (Bound ());
    EXPECT_EQ (gUndi.Pxe, nullptr);
    EXPECT_EQ (Snapshot (), Baseline);
    EXPECT_EQ (PciIoOpens (), 0u);
    EXPECT_TRUE (Pci->Mappings ().empty ());
    EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes);
    EXPECT_EQ (Supplicant.Children, 0);
    EXPECT_EQ (TimerFiringsOver (100 * fw::kNsPerMs), 0u);
  }
}

TEST_F (UndiDriverTest, StopBeforeUndiInitializeFinishesAndReturnsThePages)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  DxeSnapshot  Baseline = Snapshot ();

  ASSERT_EQ (Bind (), EFI_SUCCESS);
  fwemu::UndiCaller  Undi (Nii ());
  EXPECT_EQ (Undi.Start ().StatCode, PXE_STATCODE_SUCCESS);
  // A management frame the chip queued while scanning: its page must go back.
  ASSERT_EQ (gWifiMacConnection2.GetNetworks != nullptr, true);
  gWifiSm.MachineState = WifiSmScan24Wait;
  std::vector<uint8_t>  Beacon (60, 0);
  Beacon[0] = 0x80;
  ASSERT_EQ (Chip->Receive (Beacon), EFI_SUCCESS);
  gWifiSm.MachineState = WifiSmIdle;
  EXPECT_EQ (gUndi.Current->NicData.HostMemoryLength, 0u);

  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_EQ (FakeWifiDriver ().LastResetResults[0], 0);
  EXPECT_EQ (FakeWifiDriver ().LastResetResults[1], 0);
  EXPECT_EQ (FakeWifiDriver ().LastResetResults[2], 0);
  EXPECT_EQ (Snapshot (), Baseline);
  EXPECT_EQ (PciIoOpens (), 0u);
}

TEST_F (UndiDriverTest, UnloadDisconnectsAndRemovesTheDriverProtocols)
{
  DxeSnapshot  BeforeBind = Snapshot ();
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  DxeSnapshot  Baseline = Snapshot ();
  ASSERT_EQ (Bind (), EFI_SUCCESS);

  ASSERT_EQ (LoadedImage.Unload (Image), EFI_SUCCESS);
  EXPECT_FALSE (Bound ());
  EXPECT_EQ (ProtocolOn<VOID>(Image, gEfiDriverBindingProtocolGuid), nullptr);
  EXPECT_EQ (ProtocolOn<VOID>(Image, gEfiComponentNameProtocolGuid), nullptr);
  EXPECT_EQ (ProtocolOn<VOID>(Image, gEfiComponentName2ProtocolGuid), nullptr);
  EXPECT_EQ (PciIoOpens (), 0u);
  EXPECT_EQ (TimerFiringsOver (100 * fw::kNsPerMs), 0u);

  // Back to the state before the first bind: the driver protocols, the
  // memory protocol on the controller and the page pool are gone too.
  DxeSnapshot  After = Snapshot ();
  EXPECT_LT (After.Pages, Baseline.Pages);
  DxeSnapshot  Expected = BeforeBind;
  EXPECT_EQ (Expected.Protocols[Image].size (), 4u);   // Loaded Image, Driver Binding, Component Name (2)
  Expected.Protocols[Image] = { fw::Dxe ().GuidName (gEfiLoadedImageProtocolGuid) };
  EXPECT_EQ (After, Expected);
}

TEST_F (UndiDriverTest, ExitBootServicesOnlyQuiescesTheChipAndTheTimers)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  EXPECT_GT (TimerFiringsOver (50 * fw::kNsPerMs), 0u);
  DxeSnapshot  Running = Snapshot ();

  fw::Dxe ().SignalEventGroup (gEfiEventExitBootServicesGuid);
  EXPECT_EQ (FakeWifiDriver ().QuiesceCalls, 1u);
  EXPECT_EQ (Pci->Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  // Nothing uninstalled, nothing freed, no timer runs any more.
  EXPECT_EQ (Snapshot (), Running);
  EXPECT_EQ (TimerFiringsOver (100 * fw::kNsPerMs), 0u);
  EXPECT_TRUE (Bound ());
}

TEST_F (UndiDriverTest, AFailureAtEachStartStepLeavesNothingBehind)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  DxeSnapshot  Baseline = Snapshot ();

  auto  CheckClean = [&](const std::string &What) {
    EXPECT_FALSE (Bound ()) << What;
    EXPECT_EQ (Snapshot (), Baseline) << What;
    EXPECT_EQ (PciIoOpens (), 0u) << What;
    EXPECT_TRUE (Pci->Mappings ().empty ()) << What;
    EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes) << What;
    EXPECT_EQ (Supplicant.Children, 0) << What;
    EXPECT_EQ (gWifiStation.Ops, nullptr) << What;
    EXPECT_EQ (gWifiStation.Security.WepContext, nullptr) << What;
    EXPECT_EQ (TimerFiringsOver (50 * fw::kNsPerMs), 0u) << What;
  };

  // The adapter's own steps.
  for (int Step = 1; Step <= fwemu::FakeWifiDriverControl::kStartSteps; Step++) {
    FakeWifiDriver ().FailStep = Step;
    EXPECT_NE (Bind (), EFI_SUCCESS);
    CheckClean ("adapter step " + std::to_string (Step));
  }
  FakeWifiDriver ().FailStep = 0;

  // The adapter operations the station start calls.
  for (unsigned Slot : { FakeWifiAdapter::kGetHardwareInfo, FakeWifiAdapter::kSetCallbacks, FakeWifiAdapter::kGetMacAddress }) {
    Chip->FailOperation (Slot, EFI_DEVICE_ERROR);
    EXPECT_NE (Bind (), EFI_SUCCESS);
    CheckClean ("adapter operation " + std::to_string (Slot));
    Chip->ClearFailures ();
  }

  // The Supplicant: child creation refused, then no service binding at all.
  Supplicant.FailCreateChild = EFI_OUT_OF_RESOURCES;
  EXPECT_NE (Bind (), EFI_SUCCESS);
  CheckClean ("Supplicant child");
  ASSERT_EQ (Supplicant.UninstallServiceBinding (), EFI_SUCCESS);
  Baseline = Snapshot ();
  EXPECT_NE (Bind (), EFI_SUCCESS);
  CheckClean ("no Supplicant");
  ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  Baseline = Snapshot ();

  // Every allocation of the start in turn, until the start goes through.
  bool  Started = false;
  for (uint64_t N = 1; N < 200 && !Started; N++) {
    fw::Dxe ().FailNthAllocation (N);
    EFI_STATUS  Status = Bind ();
    fw::Dxe ().FailNthAllocation (0);
    if (!EFI_ERROR (Status) && Bound ()) {
      Started = true;
      break;
    }
    CheckClean ("allocation " + std::to_string (N));
  }
  EXPECT_TRUE (Started);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_EQ (Snapshot (), Baseline);
}

TEST_F (UndiDriverTest, TheWepContextLivesFromStartToStop)
{
  for (int Round = 0; Round < 2; Round++) {
    ASSERT_EQ (Bind (), EFI_SUCCESS);
    ASSERT_NE (gWifiStation.Security.WepContext, nullptr) << "round " << Round;
    // RC4 with a 5-byte key (RFC 6229 first keystream bytes).
    const uint8_t  Key[5] = { 1, 2, 3, 4, 5 };
    uint8_t        Zero[4] = {}, Out[4];
    ASSERT_TRUE (WepSetKey (Key, sizeof (Key)));
    ASSERT_TRUE (WepCrypt (Zero, Out, sizeof (Out)));
    EXPECT_EQ (Out[0], 0xb2);
    EXPECT_EQ (Out[1], 0x39);
    ASSERT_EQ (Unbind (), EFI_SUCCESS);
    EXPECT_EQ (gWifiStation.Security.WepContext, nullptr);
  }
}

TEST_F (UndiDriverTest, TheNetworkStackBindsTheChildAndIsStoppedWithIt)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  fwemu::UndiNetworkStack  Stack;
  ASSERT_EQ (Stack.Install (BS ()), EFI_SUCCESS);
  DxeSnapshot  Baseline = Snapshot ();

  // The frame connects its child: the stack starts on it and brings it up.
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Stack.Starts, 1u);
  ASSERT_EQ (Stack.Interfaces ().count (Child ()), 1u);
  EXPECT_EQ (Stack.Log, (std::vector<std::string>{ "START=0", "GET_INIT_INFO=0", "INITIALIZE=0", "RECEIVE_FILTERS=0" }));
  EXPECT_EQ (gUndi.Current->NicData.State, 2);
  EXPECT_EQ (gUndi.Current->NicData.ReceiveEnabled, 1);

  // Stop takes the child away from under the stack, which shuts it down first.
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_EQ (Stack.Stops, 1u);
  EXPECT_TRUE (Stack.Interfaces ().empty ());
  ASSERT_EQ (Stack.Log.size (), 6u);
  EXPECT_EQ (Stack.Log[4], "SHUTDOWN=0");
  EXPECT_EQ (Stack.Log[5], "STOP=0");
  EXPECT_EQ (Snapshot (), Baseline);
  EXPECT_EQ (PciIoOpens (), 0u);
}

TEST_F (UndiDriverTest, StopFailsAndKeepsEverythingWhileTheNetworkStackHoldsTheChild)
{
  fwemu::UndiNetworkStack  Stack;
  ASSERT_EQ (Stack.Install (BS ()), EFI_SUCCESS);
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  ASSERT_EQ (Stack.Interfaces ().count (Child ()), 1u);
  UNDI_DEVICE_RECORD  *Record = gUndi.Current;

  // The stack does not let go: the NII 3.1 and Adapter Information it may
  // still use live in the record, so the record, the station and the
  // adapter all stay as they were.
  Stack.RefuseStop = EFI_ACCESS_DENIED;
  EXPECT_EQ (gUndiDriverBinding.Stop (&gUndiDriverBinding, Pci->Handle (), 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE (EFI_ERROR (Unbind ()));
  EXPECT_EQ (gUndi.Current, Record);
  EXPECT_EQ (Nii (), &Record->Nii);
  EXPECT_NE (ProtocolOn<VOID>(Child (), gEfiAdapterInformationProtocolGuid), nullptr);
  EXPECT_NE (Wmc (), nullptr);
  EXPECT_EQ (FakeWifiDriver ().StopCalls, 0u);
  EXPECT_TRUE (FakeWifiDriver ().Started);
  EXPECT_EQ (Stack.Interfaces ().count (Child ()), 1u);
  EXPECT_EQ (fwemu::UndiCaller (Nii ()).State (), 2);

  // Once it lets go, the stop goes through.
  Stack.RefuseStop = EFI_SUCCESS;
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_FALSE (Bound ());
  EXPECT_EQ (FakeWifiDriver ().StopCalls, 1u);
  EXPECT_TRUE (Stack.Interfaces ().empty ());
  EXPECT_EQ (PciIoOpens (), 0u);
}

TEST_F (UndiDriverTest, StopFailsAndKeepsTheRecordWhileTheStationCannotStop)
{
  ASSERT_EQ (Bind (), EFI_SUCCESS);
  UNDI_DEVICE_RECORD  *Record = gUndi.Current;
  EFI_HANDLE          Child   = this->Child ();

  // A user holds Wireless MAC Connection II exclusively and never lets go:
  // the station cannot uninstall it, so the stop fails and neither the
  // adapter nor the record goes away under the interface still installed.
  static EFI_GUID  kHolderGuid = { 0x5b1e2c44, 0x6a0d, 0x4c1b, { 0x9e, 0x21, 0x70, 0x3a, 0x88, 0x15, 0x42, 0x07 } };
  EFI_HANDLE       Holder      = nullptr;
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Holder, &kHolderGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  VOID  *Held = nullptr;
  ASSERT_EQ (BS ()->OpenProtocol (Child, &gEfiWiFi2ProtocolGuid, &Held, Holder, Child, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ (gUndiDriverBinding.Stop (&gUndiDriverBinding, Pci->Handle (), 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ (gUndi.Current, Record);
  EXPECT_NE (ProtocolOn<VOID>(Child, gEfiWiFi2ProtocolGuid), nullptr);
  EXPECT_EQ (FakeWifiDriver ().StopCalls, 0u);
  EXPECT_TRUE (FakeWifiDriver ().Started);

  // Once it lets go, the next stop finishes the work.
  ASSERT_EQ (BS ()->CloseProtocol (Child, &gEfiWiFi2ProtocolGuid, Holder, Child), EFI_SUCCESS);
  ASSERT_EQ (Unbind (), EFI_SUCCESS);
  EXPECT_FALSE (Bound ());
  EXPECT_EQ (FakeWifiDriver ().StopCalls, 1u);
  EXPECT_EQ (PciIoOpens (), 0u);
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Holder, &kHolderGuid, nullptr), EFI_SUCCESS);
}

TEST_F (UndiDriverTest, TheEntryRegistersTheVersionRecordsBeforeDriverBinding)
{
  // SetUp ran the entry point already; take its protocols away and run it
  // again with the adapter watching.
  ASSERT_EQ (BS ()->UninstallMultipleProtocolInterfaces (Image, &gEfiDriverBindingProtocolGuid, &gUndiDriverBinding,
                                                         &gEfiComponentNameProtocolGuid, &gUndiComponentName,
                                                         &gEfiComponentName2ProtocolGuid, &gUndiComponentName2, nullptr),
             EFI_SUCCESS);

  ASSERT_EQ (UndiDriverEntryPoint (Image, ST ()), EFI_SUCCESS);
  EXPECT_EQ (FakeWifiDriver ().VersionRecordCalls, 1u);
  EXPECT_FALSE (FakeWifiDriver ().DriverBindingAtVersionRecords);
  EXPECT_NE (ProtocolOn<VOID>(Image, gEfiDriverBindingProtocolGuid), nullptr);
}

// The frame inside a module image, loaded, bound, driven and unloaded by
// the emulator.
class UndiDriverImageTest : public fw::DxeTest {};

TEST_F (UndiDriverImageTest, LoadBindDriveAndUnloadLeaveNothingBehind)
{
  fwemu::FakeSupplicant     Supplicant;
  fwemu::FakePciController  Pci (WIFI_PCI_VENDOR_INTEL, 0x24FD);
  ASSERT_EQ (Supplicant.InstallServiceBinding (BS ()), EFI_SUCCESS);
  ASSERT_EQ (Pci.Install (BS ()), EFI_SUCCESS);
  fw::services::VersionRegistryStandIn  Registry (BS ());
  ASSERT_EQ (Registry.Install (), EFI_SUCCESS);
  fw::Dxe ().ClearTrace ();
  size_t    PoolBefore  = fw::Dxe ().PoolBlocksInUse ();
  uint64_t  PagesBefore = fw::Dxe ().PagesInUse ();
  size_t    HandlesBefore = fw::Dxe ().Handles ().size ();

  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (StartModule ("WifiUndiTestDxe", &Image), EFI_SUCCESS);

  // The entry handed the registry the driver's list: its own record, then
  // the support library's and the crypto package's.
  ASSERT_EQ (Registry.Calls ().size (), 1u);
  EXPECT_TRUE (Registry.Calls ()[0].Register);
  const std::vector<std::vector<uint8_t>>  Records = {
    ::test::VersionRecord ("5D1F0E62-3A4B-4C7D-9E21-6B0C7F5831A4", 1, 2, 345, "local"),
    ::test::SupportRecordP4 (), ::test::CryptoRecordP21 ()
  };
  ASSERT_EQ (Registry.Calls ()[0].Entries.size (), Records.size ());
  for (size_t Index = 0; Index < Records.size (); Index++) {
    EXPECT_EQ (Registry.Calls ()[0].Entries[Index].Kind, (Index == 0) ? 2 : 1) << "entry " << Index;
    EXPECT_EQ (Registry.Calls ()[0].Entries[Index].ImageHandle, Image) << "entry " << Index;
    EXPECT_EQ (Registry.Calls ()[0].Entries[Index].Record, Records[Index]) << "entry " << Index;
  }

  ASSERT_EQ (BS ()->ConnectController (Pci.Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);

  EFI_HANDLE  *Handles = nullptr;
  UINTN       Count    = 0;
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, nullptr, &Count, &Handles),
             EFI_SUCCESS);
  ASSERT_EQ (Count, 1u);
  EFI_HANDLE  Child = Handles[0];
  BS ()->FreePool (Handles);

  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL  *Nii = nullptr;
  ASSERT_EQ (BS ()->HandleProtocol (Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii), EFI_SUCCESS);
  fwemu::UndiCaller  Undi (Nii);
  uint8_t            Sum = 0;
  for (size_t Index = 0; Index < Undi.Pxe ()->Len; Index++) {
    Sum = uint8_t (Sum + reinterpret_cast<const uint8_t *>(Undi.Pxe ())[Index]);
  }
  EXPECT_EQ (Sum, 0);
  EXPECT_EQ (Undi.Start ().StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Undi.Initialize ().StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Undi.State (), 2);
  PXE_DB_STATION_ADDRESS  Addresses = {};
  EXPECT_EQ (Undi.Issue (PXE_OPCODE_STATION_ADDRESS, 0, nullptr, 0, &Addresses, sizeof (Addresses)).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Addresses.StationAddr[0], 0x02);
  EXPECT_EQ (Addresses.StationAddr[5], 0x30);

  // A scan through Wireless MAC Connection II on the same handle.
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL  *Wmc = nullptr;
  ASSERT_EQ (BS ()->HandleProtocol (Child, &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
  EFI_80211_GET_NETWORKS_DATA   Data  = {};
  EFI_80211_GET_NETWORKS_TOKEN  Token = {};
  Token.Data = &Data;
  ASSERT_EQ (Wmc->GetNetworks (Wmc, &Token), EFI_SUCCESS);
  fw::Dxe ().AdvanceTime (200 * fw::kNsPerMs);
  EXPECT_EQ (Token.Status, EFI_SUCCESS);
  ASSERT_NE (Token.Result, nullptr);
  EXPECT_EQ (Token.Result->NumOfNetworkDesc, 0);
  BS ()->FreePool (Token.Result);

  EXPECT_EQ (Undi.Shutdown ().StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
  EXPECT_FALSE (fw::Dxe ().IsImageLoaded (Image));
  for (const fw::DxeTraceEntry &Entry : fw::Dxe ().Trace ()) {
    EXPECT_EQ (Entry.Detail.find (" left "), std::string::npos) << fw::DxeEmulator::FormatTraceEntry (Entry);
  }

  // The unload withdrew the list, whose head and entries stay allocated.
  ASSERT_EQ (Registry.Calls ().size (), 2u);
  EXPECT_FALSE (Registry.Calls ()[1].Register);
  EXPECT_EQ (Registry.Calls ()[1].ListHead, Registry.Calls ()[0].ListHead);
  EXPECT_TRUE (Registry.Current ().empty ());
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), PoolBefore + 1 + Records.size ());
  EXPECT_EQ (fw::Dxe ().PagesInUse (), PagesBefore);
  EXPECT_EQ (fw::Dxe ().Handles ().size (), HandlesBefore);
  EXPECT_EQ (Supplicant.Children, 0);
  EXPECT_EQ (fw::Dxe ().ProtocolsOn (Pci.Handle ()).size (), 2u);   // device path and PCI I/O
}

}  // namespace
}  // namespace wifitest
