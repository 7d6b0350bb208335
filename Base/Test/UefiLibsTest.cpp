// Device paths, pool/page allocation and the UEFI helpers over a small
// boot-services double that records what the libraries asked for.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// Pool and pages on the host heap, with live-block accounting so leaks and
// bad frees show.
struct Services {
  std::map<void *, size_t>               Pool;
  std::map<UINT64, UINTN>                Pages;      // page address -> 1 per live page
  int                                    FailAllocations = 0;
  std::map<std::u16string, std::string>  Variables;
  std::u16string                         Console;
  std::vector<std::pair<EFI_GUID, void *>>  Installed;
  std::vector<void *>                    Blocks;     // host memory behind the pages

  ~Services ()
  {
    for (void *Block : Blocks) {
      std::free (Block);
    }
  }
};

Services  *gSvc;

EFI_STATUS EFIAPI
FakeAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  if (gSvc->FailAllocations > 0) {
    gSvc->FailAllocations--;
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc (Size ? Size : 1);
  gSvc->Pool[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeFreePool (VOID *Buffer)
{
  if (gSvc->Pool.erase (Buffer) == 0) {
    ADD_FAILURE () << "FreePool of a block not allocated";
    return EFI_INVALID_PARAMETER;
  }
  std::free (Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeAllocatePages (EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  void  *Block = std::aligned_alloc (EFI_PAGE_SIZE, Pages * EFI_PAGE_SIZE);
  // Pages are returned one by one in this double; the host block goes back
  // to the heap when the test ends.
  gSvc->Blocks.push_back (Block);
  for (UINTN Index = 0; Index < Pages; Index++) {
    gSvc->Pages[(UINT64)(UINTN)Block + Index * EFI_PAGE_SIZE] = 1;
  }
  *Memory = (UINTN)Block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  for (UINTN Index = 0; Index < Pages; Index++) {
    if (gSvc->Pages.erase (Memory + Index * EFI_PAGE_SIZE) == 0) {
      ADD_FAILURE () << "FreePages of a page not allocated";
      return EFI_NOT_FOUND;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  for (auto &Entry : gSvc->Installed) {
    if ((Handle == (EFI_HANDLE)&gSvc->Installed) && (std::memcmp (&Entry.first, Protocol, sizeof (EFI_GUID)) == 0)) {
      *Interface = Entry.second;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
FakeInstallMultiple (EFI_HANDLE *Handle, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, Handle);
  for (;;) {
    EFI_GUID  *Guid = VA_ARG (Marker, EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    gSvc->Installed.emplace_back (*Guid, VA_ARG (Marker, VOID *));
  }
  VA_END (Marker);
  *Handle = (EFI_HANDLE)&gSvc->Installed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeGetVariable (CHAR16 *Name, EFI_GUID *, UINT32 *, UINTN *DataSize, VOID *Data)
{
  auto  It = gSvc->Variables.find (Name);
  if (It == gSvc->Variables.end ()) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize < It->second.size ()) {
    *DataSize = It->second.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = It->second.size ();
  std::memcpy (Data, It->second.data (), It->second.size ());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FakeOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String)
{
  gSvc->Console += String;
  return EFI_SUCCESS;
}

class UefiLibs : public ::testing::Test {
protected:
  void
  SetUp () override
  {
    gSvc = &Svc;
    Bs = EFI_BOOT_SERVICES{};
    Bs.AllocatePool   = FakeAllocatePool;
    Bs.FreePool       = FakeFreePool;
    Bs.AllocatePages  = FakeAllocatePages;
    Bs.FreePages      = FakeFreePages;
    Bs.HandleProtocol = FakeHandleProtocol;
    Bs.InstallMultipleProtocolInterfaces = FakeInstallMultiple;
    Rt = EFI_RUNTIME_SERVICES{};
    Rt.GetVariable = FakeGetVariable;
    ConOut = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{};
    ConOut.OutputString = FakeOutputString;
    St = EFI_SYSTEM_TABLE{};
    St.BootServices = &Bs;
    St.RuntimeServices = &Rt;
    St.ConOut = &ConOut;
    gBS = &Bs;
    gRT = &Rt;
    gST = &St;
  }

  void
  TearDown () override
  {
    EXPECT_TRUE (Svc.Pool.empty ()) << Svc.Pool.size () << " pool blocks leaked";
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  Services                         Svc;
  EFI_BOOT_SERVICES                Bs;
  EFI_RUNTIME_SERVICES             Rt;
  EFI_SYSTEM_TABLE                 St;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  ConOut;
};

#pragma pack(1)
struct PciPath {
  PCI_DEVICE_PATH           Pci;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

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

  EXPECT_TRUE (IsDevicePathValid (&First.Pci.Header, 0));
  EXPECT_EQ (GetDevicePathSize (&First.Pci.Header), sizeof (PciPath));
  EXPECT_FALSE (IsDevicePathValid (&First.Pci.Header, sizeof (PciPath) - 1));  // end node past MaxSize

  EFI_DEVICE_PATH_PROTOCOL  *Both = AppendDevicePath (&First.Pci.Header, &Second.Pci.Header);
  ASSERT_NE (Both, nullptr);
  EXPECT_EQ (GetDevicePathSize (Both), 2 * sizeof (PCI_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);
  EXPECT_EQ (((PCI_DEVICE_PATH *)Both)->Device, 0x1C);
  EFI_DEVICE_PATH_PROTOCOL  *Node = NextDevicePathNode (Both);
  EXPECT_EQ (((PCI_DEVICE_PATH *)Node)->Function, 1);
  EXPECT_TRUE (IsDevicePathEnd (NextDevicePathNode (Node)));

  EFI_DEVICE_PATH_PROTOCOL  *WithNode = AppendDevicePathNode (Both, &First.Pci.Header);
  ASSERT_NE (WithNode, nullptr);
  EXPECT_EQ (GetDevicePathSize (WithNode), 3 * sizeof (PCI_DEVICE_PATH) + END_DEVICE_PATH_LENGTH);

  // NULL halves: an end-only path, or a copy of the other half.
  EFI_DEVICE_PATH_PROTOCOL  *Empty = AppendDevicePath (nullptr, nullptr);
  EXPECT_EQ (GetDevicePathSize (Empty), END_DEVICE_PATH_LENGTH);
  EFI_DEVICE_PATH_PROTOCOL  *Copy = AppendDevicePath (nullptr, &Second.Pci.Header);
  EXPECT_EQ (GetDevicePathSize (Copy), sizeof (PciPath));
  for (auto *Path : { Both, WithNode, Empty, Copy }) {
    FreePool (Path);
  }
}

TEST_F (UefiLibs, MalformedDevicePathsAreRefused) {
  PciPath  Path = MakePciPath (1, 0);

  Path.Pci.Header.Length[0] = 2;   // shorter than a node header
  EXPECT_FALSE (IsDevicePathValid (&Path.Pci.Header, 0));
  EXPECT_EQ (GetDevicePathSize (&Path.Pci.Header), 0u);
  EXPECT_EQ (DuplicateDevicePath (&Path.Pci.Header), nullptr);
  EXPECT_EQ (AppendDevicePath (&Path.Pci.Header, &Path.Pci.Header), nullptr);
  Path = MakePciPath (1, 0);
  SetDevicePathNodeLength (&Path.End, 5);  // end node must be exactly a header
  EXPECT_FALSE (IsDevicePathValid (&Path.Pci.Header, 0));
  EXPECT_EQ (CreateDeviceNode (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3), nullptr);
}

TEST_F (UefiLibs, FileDevicePathFollowsTheDevicePath) {
  PciPath  Device = MakePciPath (0x14, 0);
  Svc.Installed.emplace_back (gEfiDevicePathProtocolGuid, &Device);

  EFI_DEVICE_PATH_PROTOCOL  *Path = FileDevicePath ((EFI_HANDLE)&Svc.Installed, u"\\EFI\\Boot\\bootx64.efi");
  ASSERT_NE (Path, nullptr);
  EXPECT_EQ (DevicePathType (Path), HARDWARE_DEVICE_PATH);
  EFI_DEVICE_PATH_PROTOCOL  *File = NextDevicePathNode (Path);
  EXPECT_EQ (DevicePathType (File), MEDIA_DEVICE_PATH);
  EXPECT_EQ (DevicePathSubType (File), MEDIA_FILEPATH_DP);
  EXPECT_EQ (std::u16string (((FILEPATH_DEVICE_PATH *)File)->PathName), u"\\EFI\\Boot\\bootx64.efi");
  EXPECT_EQ (DevicePathNodeLength (File), 4 + sizeof (u"\\EFI\\Boot\\bootx64.efi"));
  EXPECT_TRUE (IsDevicePathEnd (NextDevicePathNode (File)));
  FreePool (Path);
  EXPECT_EQ (DevicePathFromHandle ((EFI_HANDLE)&Svc), nullptr);
}

TEST_F (UefiLibs, PoolHelpers) {
  UINT8  *Zero = (UINT8 *)AllocateZeroPool (64);
  ASSERT_NE (Zero, nullptr);
  EXPECT_TRUE (std::all_of (Zero, Zero + 64, [] (UINT8 B) { return B == 0; }));
  std::memcpy (Zero, "0123456789", 10);
  UINT8  *Grown = (UINT8 *)ReallocatePool (10, 100, Zero);
  ASSERT_NE (Grown, nullptr);
  EXPECT_EQ (std::memcmp (Grown, "0123456789", 10), 0);
  EXPECT_EQ (Grown[10], 0);
  EXPECT_EQ (Svc.Pool.size (), 1u);   // the old block was freed
  // A failed reallocation keeps the old block.
  Svc.FailAllocations = 1;
  EXPECT_EQ (ReallocatePool (100, 200, Grown), nullptr);
  EXPECT_EQ (Svc.Pool.count (Grown), 1u);
  FreePool (Grown);
  Svc.FailAllocations = 1;
  EXPECT_EQ (AllocateCopyPool (4, "abc"), nullptr);
}

TEST_F (UefiLibs, AlignedPagesGiveBackTheSlack) {
  UINT8  *Pages = (UINT8 *)AllocateAlignedPages (3, SIZE_64KB);
  ASSERT_NE (Pages, nullptr);
  EXPECT_EQ ((UINTN)Pages % SIZE_64KB, 0u);
  // Only the three aligned pages remain allocated.
  EXPECT_EQ (Svc.Pages.size (), 3u);
  for (UINTN Index = 0; Index < 3; Index++) {
    EXPECT_EQ (Svc.Pages.count ((UINT64)(UINTN)Pages + Index * EFI_PAGE_SIZE), 1u);
  }
  FreeAlignedPages (Pages, 3);
  EXPECT_TRUE (Svc.Pages.empty ());
  EXPECT_EQ (AllocateAlignedPages (1, 3 * EFI_PAGE_SIZE), nullptr);  // not a power of two
}

TEST_F (UefiLibs, DriverBindingInstallSetsHandles) {
  EFI_DRIVER_BINDING_PROTOCOL   Binding{};
  EFI_COMPONENT_NAME2_PROTOCOL  Name2{};

  EXPECT_EQ (EfiLibInstallDriverBindingComponentName2 ((EFI_HANDLE)0x1234, &St, &Binding, nullptr, nullptr, &Name2),
             EFI_SUCCESS);
  EXPECT_EQ (Binding.ImageHandle, (EFI_HANDLE)0x1234);
  EXPECT_EQ (Binding.DriverBindingHandle, (EFI_HANDLE)&Svc.Installed);
  ASSERT_EQ (Svc.Installed.size (), 2u);
  EXPECT_EQ (std::memcmp (&Svc.Installed[0].first, &gEfiDriverBindingProtocolGuid, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (Svc.Installed[0].second, &Binding);
  EXPECT_EQ (std::memcmp (&Svc.Installed[1].first, &gEfiComponentName2ProtocolGuid, sizeof (EFI_GUID)), 0);
}

TEST_F (UefiLibs, LookupUnicodeString2BothLanguageForms) {
  CHAR8                     En[] = "en";
  CHAR8                     Eng[] = "eng";
  CHAR16                    Name[] = u"UNDI32 Driver";
  CHAR8                     Rfc[] = "en;en-US";
  CHAR8                     Iso[] = "engfra";
  EFI_UNICODE_STRING_TABLE  Table[] = { { Rfc, Name }, { nullptr, nullptr } };
  EFI_UNICODE_STRING_TABLE  IsoTable[] = { { Iso, Name }, { nullptr, nullptr } };
  CHAR16                    *Found = nullptr;

  EXPECT_EQ (LookupUnicodeString2 (En, "en;fr", Table, &Found, FALSE), EFI_SUCCESS);
  EXPECT_EQ (Found, Name);
  EXPECT_EQ (LookupUnicodeString2 ("EN-us", "fr;en-US", Table, &Found, FALSE), EFI_SUCCESS);
  EXPECT_EQ (LookupUnicodeString2 ("fr", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);   // no entry
  EXPECT_EQ (LookupUnicodeString2 ("de", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);   // not supported
  EXPECT_EQ (LookupUnicodeString2 ("e", "en;fr", Table, &Found, FALSE), EFI_UNSUPPORTED);    // prefix only
  EXPECT_EQ (LookupUnicodeString2 (Eng, "fraeng", IsoTable, &Found, TRUE), EFI_SUCCESS);
  EXPECT_EQ (LookupUnicodeString2 ("ger", "fraeng", IsoTable, &Found, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ (LookupUnicodeString2 (nullptr, "en", Table, &Found, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F (UefiLibs, GetVariable2AllocatesTheValue) {
  EFI_GUID  Guid = {};
  VOID      *Value = nullptr;
  UINTN     Size = 0;

  Svc.Variables[u"ADMIN_NETWORK_VALUE"] = std::string ("\x05", 1);
  EXPECT_EQ (GetVariable2 (u"ADMIN_NETWORK_VALUE", &Guid, &Value, &Size), EFI_SUCCESS);
  ASSERT_NE (Value, nullptr);
  EXPECT_EQ (Size, 1u);
  EXPECT_EQ (*(UINT8 *)Value, 5);
  FreePool (Value);
  EXPECT_EQ (GetVariable2 (u"Missing", &Guid, &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ (Value, nullptr);
  EXPECT_EQ (Size, 0u);
}

TEST_F (UefiLibs, PrintGoesToTheConsole) {
  EXPECT_EQ (Print (u"%s %d\r\n", u"Wi-Fi", 7), 9u);
  EXPECT_EQ (AsciiPrint ("%a!", "ok"), 3u);
  EXPECT_EQ (Svc.Console, u"Wi-Fi 7\r\nok!");
}

}  // namespace
