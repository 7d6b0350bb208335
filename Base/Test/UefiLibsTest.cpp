// DevicePathLib, UefiMemoryAllocationLib and UefiLib running against the
// boot-service emulator: what ends up in its pool, pages, handle database,
// variables, events and console.
#include <DxeTest.h>
#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
}

namespace {

// Each test calls library helpers and then reads the emulator's state, through its service tables
// or fw::Dxe (), to see what the call left behind. The fixture first sets the global table
// pointers the libraries use, then notes how many pool blocks and pages are taken. It compares
// these counts again after the test, so a test that keeps an allocation from a library fails in
// TearDown. This GUID serves for protocol installs and named events, the next one for the
// variable, the event group and the configuration table.
EFI_GUID  gTestProtocolGuid = { 0x6c2a8d1e, 0x3b7f, 0x4e21, { 0x9a, 0x55, 0x10, 0x42, 0x77, 0xde, 0x0b, 0x31 } };
EFI_GUID  gTestVendorGuid   = { 0x0f3e5a91, 0x22c4, 0x4d8b, { 0xb1, 0x6e, 0x5a, 0x90, 0x03, 0x7c, 0x44, 0x12 } };

// The libraries linked into this test use the test's own table pointers;
// point them at the emulator.
class UefiLibs : public fw::DxeTest {
protected:
  void
  SetUp () override
  {
    fw::DxeTest::SetUp ();
    gImageHandle = fw::Dxe ().CoreImageHandle ();
    gST          = ST ();
    gBS          = BS ();
    gRT          = RT ();
    // Counted after the base class set-up, so whatever is already allocated at that point belongs
    // to the baseline.
    PoolBefore   = fw::Dxe ().PoolBlocksInUse ();
    PagesBefore  = fw::Dxe ().PagesInUse ();
  }

  void
  TearDown () override
  {
    // Compared before the base class tears down, so the counts are those the test body left.
    EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), PoolBefore) << "pool blocks leaked";
    EXPECT_EQ (fw::Dxe ().PagesInUse (), PagesBefore) << "pages leaked";
    fw::DxeTest::TearDown ();
  }

  size_t    PoolBefore  = 0;
  uint64_t  PagesBefore = 0;
};

#pragma pack(1)
// Packed, because a path is walked by adding each node's length to its address: the end node must
// follow the PCI node without a gap. The whole path is 6 + 4 = 10 bytes.
struct PciPath {
  PCI_DEVICE_PATH           Pci;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

// Returning the path by value is fine, as nodes hold lengths and no pointers.
PciPath
MakePciPath (UINT8 Device, UINT8 Function)
{
  PciPath  Path;
  Path.Pci.Header.Type    = HARDWARE_DEVICE_PATH;
  Path.Pci.Header.SubType = HW_PCI_DP;
  SetDevicePathNodeLength (&Path.Pci.Header, sizeof (PCI_DEVICE_PATH));
  Path.Pci.Device   = Device;
  Path.Pci.Function = Function;
  SetDevicePathEndNode (&Path.End);
  return Path;
}

TEST_F (UefiLibs, DevicePathSizeValidityAndAppend) {
  PciPath  First  = MakePciPath (0x1C, 0);
  PciPath  Second = MakePciPath (0x00, 1);

  // A MaxSize of 0 means no limit; the walk then stops at the end node alone.
  EXPECT_TRUE (IsDevicePathValid (&First.Pci.Header, 0));
  EXPECT_EQ (GetDevicePathSize (&First.Pci.Header), sizeof (PciPath));
  EXPECT_FALSE (IsDevicePathValid (&First.Pci.Header, sizeof (PciPath) - 1));  // end node past MaxSize

  EFI_DEVICE_PATH_PROTOCOL  *Both = AppendDevicePath (&First.Pci.Header, &Second.Pci.Header);
  ASSERT_NE (Both, nullptr);
  // The end node of the first path is dropped and that of the second kept: 6 + 6 + 4 = 16 bytes.
  EXPECT_EQ (GetDevicePathSize (Both), 2 * sizeof (PCI_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
  EXPECT_EQ (((PCI_DEVICE_PATH *)Both)->Device, 0x1C);
  EFI_DEVICE_PATH_PROTOCOL  *Node = NextDevicePathNode (Both);
  EXPECT_EQ (((PCI_DEVICE_PATH *)Node)->Function, 1);
  EXPECT_TRUE (IsDevicePathEnd (NextDevicePathNode (Node)));

  // Only the single PCI node of First is taken, not the end node after it. The result is a new
  // block of 22 bytes, and Both still has to be freed by itself.
  EFI_DEVICE_PATH_PROTOCOL  *WithNode = AppendDevicePathNode (Both, &First.Pci.Header);
  ASSERT_NE (WithNode, nullptr);
  EXPECT_EQ (GetDevicePathSize (WithNode), 3 * sizeof (PCI_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);

  // NULL halves: an end-only path, or a copy of the other half.
  EFI_DEVICE_PATH_PROTOCOL  *Empty = AppendDevicePath (nullptr, nullptr);
  EXPECT_EQ (GetDevicePathSize (Empty), END_DEVICE_PATH_LENGTH);
  EFI_DEVICE_PATH_PROTOCOL  *Copy = AppendDevicePath (nullptr, &Second.Pci.Header);
  EXPECT_EQ (GetDevicePathSize (Copy), sizeof (PciPath));
  EXPECT_EQ (std::memcmp (Copy, &Second, sizeof (PciPath)), 0);
  // Each append returned its own pool block, so all four go back before TearDown counts.
  for (auto *Path : { Both, WithNode, Empty, Copy }) {
    FreePool (Path);
  }
}

TEST_F (UefiLibs, MalformedDevicePathsAreRefused) {
  PciPath  Path = MakePciPath (1, 0);

  // The length is stored as two bytes, low byte first. The high byte is already 0, so the node now
  // claims 2 bytes where its header alone takes 4. The helpers must refuse it and allocate
  // nothing.
  Path.Pci.Header.Length[0] = 2;   // shorter than a node header
  EXPECT_FALSE (IsDevicePathValid (&Path.Pci.Header, 0));
  EXPECT_EQ (GetDevicePathSize (&Path.Pci.Header), 0u);
  EXPECT_EQ (DuplicateDevicePath (&Path.Pci.Header), nullptr);
  EXPECT_EQ (AppendDevicePath (&Path.Pci.Header, &Path.Pci.Header), nullptr);
  Path = MakePciPath (1, 0);
  SetDevicePathNodeLength (&Path.End, 5);  // an end node is exactly a header
  EXPECT_FALSE (IsDevicePathValid (&Path.Pci.Header, 0));
  // The length passed to CreateDeviceNode includes the 4-byte header, so 3 cannot be a node.
  EXPECT_EQ (CreateDeviceNode (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3), nullptr);
}

TEST_F (UefiLibs, FileDevicePathFollowsTheDevicePathOfTheHandle) {
  PciPath     Device = MakePciPath (0x14, 0);
  EFI_HANDLE  Handle = nullptr;

  // A null handle on input makes the boot service create a new one and store it in Handle.
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, &Device),
             EFI_SUCCESS);
  // The result is the installed interface itself and not a copy, so there is nothing to free and
  // Device must live as long as it is installed.
  EXPECT_EQ (DevicePathFromHandle (Handle), &Device.Pci.Header);

  // Builds a new path in pool: the nodes of the handle's path, then a file path node, then the end
  // node.
  EFI_DEVICE_PATH_PROTOCOL  *Path = FileDevicePath (Handle, u"\\EFI\\Boot\\bootx64.efi");
  ASSERT_NE (Path, nullptr);
  EXPECT_EQ (DevicePathType (Path), HARDWARE_DEVICE_PATH);
  EFI_DEVICE_PATH_PROTOCOL  *File = NextDevicePathNode (Path);
  EXPECT_EQ (DevicePathType (File), MEDIA_DEVICE_PATH);
  EXPECT_EQ (DevicePathSubType (File), MEDIA_FILEPATH_DP);
  EXPECT_EQ (std::u16string (((FILEPATH_DEVICE_PATH *)File)->PathName), u"\\EFI\\Boot\\bootx64.efi");
  // The node holds the string with its terminator, which sizeof of the literal counts as well: 4 +
  // 22 * 2 = 48 bytes.
  EXPECT_EQ (DevicePathNodeLength (File), 4 + sizeof (u"\\EFI\\Boot\\bootx64.efi"));
  EXPECT_TRUE (IsDevicePathEnd (NextDevicePathNode (File)));
  FreePool (Path);

  // The located device path leads back to the handle.
  EFI_DEVICE_PATH_PROTOCOL  *Remaining = &Device.Pci.Header;
  EFI_HANDLE                Found = nullptr;
  // The call moves Remaining past the nodes it matched, which is why it gets a pointer of its own.
  EXPECT_EQ (BS ()->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, Handle);
  // Device is on the stack, so it has to leave the handle database before the test returns. It was
  // the only protocol on the handle, and the lookup after this finds nothing.
  EXPECT_EQ (BS ()->UninstallProtocolInterface (Handle, &gEfiDevicePathProtocolGuid, &Device), EFI_SUCCESS);
  EXPECT_EQ (DevicePathFromHandle (Handle), nullptr);
}

TEST_F (UefiLibs, PoolHelpersKeepTheOldBlockOnFailure) {
  UINT8  *Zero = (UINT8 *)AllocateZeroPool (64);
  ASSERT_NE (Zero, nullptr);
  EXPECT_TRUE (std::all_of (Zero, Zero + 64, [] (UINT8 B) { return B == 0; }));
  // Ten bytes without a terminator, matching the old size of 10 given to ReallocatePool below.
  std::memcpy (Zero, "0123456789", 10);
  // Copies the smaller of the old and new size, here 10 bytes, into a zeroed block and frees the
  // old one. Zero must not be used after this, and byte 10 reads 0.
  UINT8  *Grown = (UINT8 *)ReallocatePool (10, 100, Zero);
  ASSERT_NE (Grown, nullptr);
  EXPECT_EQ (std::memcmp (Grown, "0123456789", 10), 0);
  EXPECT_EQ (Grown[10], 0);
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), PoolBefore + 1);   // the old block went back

  // Makes the allocation inside ReallocatePool fail. It then returns null without freeing the old
  // block, so Grown still belongs to the test and is freed below.
  fw::Dxe ().FailNthAllocation (1);
  EXPECT_EQ (ReallocatePool (100, 200, Grown), nullptr);
  EXPECT_EQ (std::memcmp (Grown, "0123456789", 10), 0);
  FreePool (Grown);
  fw::Dxe ().FailNthAllocation (1);
  EXPECT_EQ (AllocateCopyPool (4, "abc"), nullptr);
}

TEST_F (UefiLibs, AlignedPagesGiveBackTheSlack) {
  UINT8  *Pages = (UINT8 *)AllocateAlignedPages (3, SIZE_64KB);
  // 64 KB is sixteen 4 KB pages, so the start may have to move up by as many as fifteen pages to
  // be aligned. Pages taken only for that must be released again, which the page count below
  // checks.
  ASSERT_NE (Pages, nullptr);
  EXPECT_EQ ((UINTN)Pages % SIZE_64KB, 0u);
  EXPECT_EQ (fw::Dxe ().PagesInUse (), PagesBefore + 3);   // only the aligned pages stay taken
  // Writes the whole range, as all three pages must still be usable after the slack was freed.
  std::memset (Pages, 0xA5, 3 * EFI_PAGE_SIZE);
  FreeAlignedPages (Pages, 3);
  EXPECT_EQ (AllocateAlignedPages (1, 3 * EFI_PAGE_SIZE), nullptr);  // not a power of two
  UINT8  *One = (UINT8 *)AllocatePages (1);
  ASSERT_NE (One, nullptr);
  FreePages (One, 1);
}

TEST_F (UefiLibs, DriverBindingInstallSetsHandlesAndInstalls) {
  // Static, because the test leaves both interfaces installed and the handle database keeps
  // pointers to them.
  static EFI_DRIVER_BINDING_PROTOCOL   Binding{};
  static EFI_COMPONENT_NAME2_PROTOCOL  Name2{};
  VOID                                 *Interface = nullptr;

  // Clears the handles of an earlier run in the same process, so the checks below see only what
  // this call stores.
  Binding = EFI_DRIVER_BINDING_PROTOCOL{};
  // The null driver binding handle asks for a new handle. The null component name is skipped,
  // which the last check confirms; the other two protocols end up on the same handle.
  EXPECT_EQ (EfiLibInstallDriverBindingComponentName2 (gImageHandle, ST (), &Binding, nullptr, nullptr, &Name2),
             EFI_SUCCESS);
  EXPECT_EQ (Binding.ImageHandle, gImageHandle);
  ASSERT_NE (Binding.DriverBindingHandle, nullptr);
  EXPECT_EQ (BS ()->HandleProtocol (Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &Binding);
  EXPECT_EQ (BS ()->HandleProtocol (Binding.DriverBindingHandle, &gEfiComponentName2ProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &Name2);
  EXPECT_NE (BS ()->HandleProtocol (Binding.DriverBindingHandle, &gEfiComponentNameProtocolGuid, &Interface), EFI_SUCCESS);
}

TEST_F (UefiLibs, LookupUnicodeString2BothLanguageForms) {
  CHAR8                     En[] = "en";
  CHAR8                     Eng[] = "eng";
  CHAR16                    Name[] = u"UNDI32 Driver";
  CHAR8                     Rfc[] = "en;en-US";
  CHAR8                     Iso[] = "engfra";
  // A table ends at the entry with null pointers. With FALSE as the last argument, languages are
  // RFC 4646 codes separated by ';'. With TRUE they are three-letter codes packed without a
  // separator, so "engfra" holds eng and fra.
  EFI_UNICODE_STRING_TABLE  Table[] = { { Rfc, Name }, { nullptr, nullptr } };
  EFI_UNICODE_STRING_TABLE  IsoTable[] = { { Iso, Name }, { nullptr, nullptr } };
  CHAR16                    *Found = nullptr;

  EXPECT_EQ (LookupUnicodeString2 (En, "en;fr", Table, &Found, FALSE), EFI_SUCCESS);
  EXPECT_EQ (Found, Name);
  // Case is ignored both in the list of supported languages and in the table: "EN-us" matches
  // "en-US" in each.
  EXPECT_EQ (LookupUnicodeString2 ("EN-us", "fr;en-US", Table, &Found, FALSE), EFI_SUCCESS);
  // A language must be in the supported list and also have a table entry; "fr" passes the first
  // test and fails the second.
  EXPECT_EQ (LookupUnicodeString2 ("fr", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);   // no entry
  EXPECT_EQ (LookupUnicodeString2 ("de", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);   // not supported
  EXPECT_EQ (LookupUnicodeString2 ("e", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);    // prefix only
  EXPECT_EQ (LookupUnicodeString2 (Eng, "fraeng", IsoTable, &Found, TRUE), EFI_SUCCESS);
  EXPECT_EQ (LookupUnicodeString2 ("ger", "fraeng", IsoTable, &Found, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ (LookupUnicodeString2 (nullptr, "en", Table, &Found, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F (UefiLibs, GetVariable2AllocatesTheValue) {
  VOID   *Value = nullptr;
  UINTN  Size = 0;
  UINT8  Policy = 5;

  ASSERT_EQ (RT ()->SetVariable ((CHAR16 *)u"ADMIN_NETWORK_VALUE", &gTestVendorGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof (Policy), &Policy),
             EFI_SUCCESS);
  // The value comes back in a pool block of its own, which the caller frees.
  EXPECT_EQ (GetVariable2 (u"ADMIN_NETWORK_VALUE", &gTestVendorGuid, &Value, &Size), EFI_SUCCESS);
  ASSERT_NE (Value, nullptr);
  EXPECT_EQ (Size, 1u);
  EXPECT_EQ (*(UINT8 *)Value, 5);
  FreePool (Value);
  // A failed lookup resets both outputs. Value still holds the pointer freed just above, so the
  // null check shows it was overwritten.
  EXPECT_EQ (GetVariable2 (u"Missing", &gTestVendorGuid, &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Value, nullptr);
  EXPECT_EQ (Size, 0u);
}

TEST_F (UefiLibs, PrintGoesToTheConsole) {
  // The result counts characters, the line end included: 5 for "Wi-Fi", a space, a digit and two
  // for "\r\n" make 9.
  EXPECT_EQ (Print (u"%s %d\r\n", u"Wi-Fi", 7), 9u);
  EXPECT_EQ (AsciiPrint ("%a!", "ok"), 3u);
  // Both print calls reach the same console in call order, so their texts are adjacent.
  EXPECT_NE (fw::Dxe ().ConsoleText ().find ("Wi-Fi 7\r\nok!"), std::string::npos) << fw::Dxe ().ConsoleText ();
}

// Shared between the test and OnProtocol through the event's context pointer.
struct NotifyLog {
  int   Calls = 0;
  int   Found = 0;
  VOID  *Registration = nullptr;
};

VOID EFIAPI
OnProtocol (EFI_EVENT Event, VOID *Context)
{
  NotifyLog  *Log = (NotifyLog *)Context;
  VOID       *Interface;

  Log->Calls++;
  // With a registration key, LocateProtocol hands out each newly installed instance once and then
  // fails, which ends the loop. One run can therefore pick up several installs, or none.
  while (!EFI_ERROR (gBS->LocateProtocol (&gTestProtocolGuid, Log->Registration, &Interface))) {
    Log->Found++;
  }
}

TEST_F (UefiLibs, ProtocolNotifyRunsAtOnceAndOncePerInstall) {
  NotifyLog   Log;
  EFI_HANDLE  First = nullptr;
  EFI_HANDLE  Second = nullptr;
  UINT32      Interface = 0;

  // An instance installed before the call is seen by the first run.
  ASSERT_EQ (BS ()->InstallProtocolInterface (&First, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  // The event is signalled once before the call returns. Log.Registration has to be filled in by
  // then, because OnProtocol already reads it in that first run.
  EFI_EVENT  Event = EfiCreateProtocolNotifyEvent (&gTestProtocolGuid, TPL_CALLBACK, OnProtocol, &Log, &Log.Registration);
  ASSERT_NE (Event, nullptr);
  EXPECT_EQ (Log.Calls, 1);
  ASSERT_EQ (BS ()->InstallProtocolInterface (&Second, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Log.Calls, 2);
  EXPECT_EQ (Log.Found, 1);    // the new instance; the first is not a registered install
  // The event holds a pointer to Log on this stack frame, so it is closed before the test returns.
  EXPECT_EQ (BS ()->CloseEvent (Event), EFI_SUCCESS);
  BS ()->UninstallProtocolInterface (First, &gTestProtocolGuid, &Interface);
  BS ()->UninstallProtocolInterface (Second, &gTestProtocolGuid, &Interface);
}

// Adds one to the int the event's context points at, so one function serves several events, each
// with its own counter.
VOID EFIAPI
CountCalls (EFI_EVENT Event, VOID *Context)
{
  (*(int *)Context)++;
}

TEST_F (UefiLibs, NamedEventsAndEventGroups) {
  int        Named = 0;
  int        Group = 0;
  EFI_EVENT  GroupEvent;

  // Unlike EfiCreateProtocolNotifyEvent, listening does not run the callback at once: the counter
  // stays 0 until the first signal.
  ASSERT_EQ (EfiNamedEventListen (&gTestProtocolGuid, TPL_CALLBACK, CountCalls, &Named, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Named, 0);
  // A named event is signalled by installing a protocol with that GUID and removing it again,
  // which triggers the protocol notification.
  EXPECT_EQ (EfiNamedEventSignal (&gTestProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ (Named, 1);
  // Signalling leaves nothing installed behind.
  UINTN       Count = 0;
  EFI_HANDLE  *Buffer = nullptr;
  // EFI_NOT_FOUND also means no handle buffer was allocated, so there is none to free.
  EXPECT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gTestProtocolGuid, nullptr, &Count, &Buffer), EFI_NOT_FOUND);

  ASSERT_EQ (BS ()->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCalls, &Group, &gTestVendorGuid, &GroupEvent),
             EFI_SUCCESS);
  // Signals by GUID alone; the event created above runs because it is a member of that group.
  EXPECT_EQ (EfiEventGroupSignal (&gTestVendorGuid), EFI_SUCCESS);
  EXPECT_EQ (Group, 1);
  BS ()->CloseEvent (GroupEvent);

  int        ReadyToBoot = 0;
  EFI_EVENT  ReadyEvent;
  ASSERT_EQ (EfiCreateEventReadyToBootEx (TPL_CALLBACK, CountCalls, &ReadyToBoot, &ReadyEvent), EFI_SUCCESS);
  // Signals the group from the emulator's side, to check that the library put the event in the
  // ready-to-boot group.
  fw::Dxe ().SignalEventGroup (gEfiEventReadyToBootGuid);
  EXPECT_EQ (ReadyToBoot, 1);
  BS ()->CloseEvent (ReadyEvent);
}

TEST_F (UefiLibs, ConfigurationTableLookup) {
  // The configuration table stores only this pointer, not a copy of the data.
  static UINT32  Table = 0x1234;
  VOID           *Found = nullptr;

  ASSERT_EQ (BS ()->InstallConfigurationTable (&gTestVendorGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ (EfiGetSystemConfigurationTable (&gTestVendorGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, &Table);
  EXPECT_EQ (EfiGetSystemConfigurationTable (&gTestProtocolGuid, &Found), EFI_NOT_FOUND);
  // A miss must clear the output, which still held the address of Table from the lookup before.
  EXPECT_EQ (Found, nullptr);
  // Installing a null pointer removes the entry for this GUID.
  BS ()->InstallConfigurationTable (&gTestVendorGuid, nullptr);
}

}  // namespace
