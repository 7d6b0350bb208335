// Firmware Volume 2 over builder-made volumes, and the DXE services that
// register volumes and dispatch their drivers.
#include <DxeTest.h>
#include <FirmwareVolumeBuilder.h>
#include <FirmwareVolumeService.h>

#include <Library/UefiLib.h>

#include <memory>

using namespace fw;
using namespace fw::fv;

namespace {

// Checks firmware volumes built in memory, first by reading files and sections through the
// protocol on an installed handle, then by processing and dispatching through the DXE services
// table. The fixture makes a new service on the system table for each test, and Fv turns a
// volume's handle into the protocol that the first test calls. The second test is one chain: which
// volumes are known and which drivers have run carries over from step to step, so its order
// matters.
const GUID kDriver = { 0xD0000001, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };
const GUID kData   = { 0xD0000002, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };

class FirmwareVolumeServiceTest : public DxeTest {
protected:
  void SetUp () override
  {
    DxeTest::SetUp ();
    Service = std::make_unique<FirmwareVolumeService> (ST ());
  }

  void TearDown () override
  {
    // The service was made from the base class's system table, so it goes before the base class
    // tears down.
    Service.reset ();
    DxeTest::TearDown ();
  }

  // A failed lookup is recorded but does not stop the test, since ASSERT_EQ cannot stand in a
  // function that returns a value.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv (EFI_HANDLE Handle)
  {
    VOID *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Handle, &gEfiFirmwareVolume2ProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *> (Interface);
  }

  std::unique_ptr<FirmwareVolumeService> Service;
};

TEST_F (FirmwareVolumeServiceTest, ReadFileAndReadSectionFollowTheBufferRules)
{
  EFI_HANDLE Handle;
  // The user interface section between the raw ones makes instance 1 depend on counting by type,
  // not by position.
  Bytes      Body = Sections ({ RawSection ({ 1, 2, 3 }), UserInterfaceSection (u"Data"), RawSection ({ 4, 5 }) });
  ASSERT_EQ (Service->InstallVolume (VolumeBuilder ().AddFile (FfsFile { kData, 0x02, Body, 16 }).Build (), &Handle), EFI_SUCCESS);
  auto *Volume = Fv (Handle);

  UINTN                  Size = 0;
  EFI_FV_FILETYPE        Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32                 Auth;
  // With a null buffer the call only reports the size, type and attributes.
  ASSERT_EQ (Volume->ReadFile (Volume, &kData, nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ (Size, Body.size ());
  EXPECT_EQ (Type, 0x02);
  EXPECT_EQ (Attributes & 0x1F, 4u);   // 16-byte data alignment

  VOID *Buffer = nullptr;
  // A null Buffer asks the call to allocate from pool, so the test frees it. Instances count from
  // 0, so 1 is the second raw section.
  ASSERT_EQ (Volume->ReadSection (Volume, &kData, EFI_SECTION_RAW, 1, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ (Bytes (static_cast<uint8_t *> (Buffer), static_cast<uint8_t *> (Buffer) + Size), (Bytes { 4, 5 }));
  BS ()->FreePool (Buffer);

  // One byte of room for a three-byte section: the first byte is copied, and Size comes back as
  // the full 3.
  uint8_t One = 0;
  Buffer = &One;
  Size   = 1;
  EXPECT_EQ (Volume->ReadSection (Volume, &kData, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ (One, 1);
  EXPECT_EQ (Size, 3u);
  // Buffer still points at One while Size now says 3, so it is cleared before the next calls.
  Buffer = nullptr;
  EXPECT_EQ (Volume->ReadSection (Volume, &kData, EFI_SECTION_RAW, 2, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
  EXPECT_EQ (Volume->ReadSection (Volume, &kDriver, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_NOT_FOUND);

  // Key 0 starts the walk, and the call keeps its position there.
  UINTN Key = 0;
  GUID  Name;
  Type = EFI_FV_FILETYPE_ALL;
  ASSERT_EQ (Volume->GetNextFile (Volume, &Key, &Type, &Name, &Attributes, &Size), EFI_SUCCESS);
  EXPECT_TRUE (SameGuid (Name, kData));
  // Type is both filter and result, so it is set back or the next search would take only the type
  // just found.
  Type = EFI_FV_FILETYPE_ALL;
  EXPECT_EQ (Volume->GetNextFile (Volume, &Key, &Type, &Name, &Attributes, &Size), EFI_NOT_FOUND);
}

TEST_F (FirmwareVolumeServiceTest, ProcessAndDispatch)
{
  DXE_SERVICES *Dxe = nullptr;
  for (UINTN Index = 0; Index < ST ()->NumberOfTableEntries; Index++) {
    if (SameGuid (ST ()->ConfigurationTable[Index].VendorGuid, gEfiDxeServicesTableGuid)) {
      Dxe = static_cast<DXE_SERVICES *> (ST ()->ConfigurationTable[Index].VendorTable);
    }
  }

  ASSERT_NE (Dxe, nullptr);
  int Ran = 0;
  // Dispatch runs this function in place of the file with the same GUID. Registering it alone
  // gives Dispatch nothing to run.
  Service->RegisterDriver (kDriver, [&] { Ran++; return EFI_SUCCESS; });
  Bytes      Volume = VolumeBuilder ().AddFile (DriverFile (kDriver, u"Driver")).Build ();
  EFI_HANDLE Handle = nullptr;

  EXPECT_EQ (Dxe->Dispatch (), EFI_NOT_FOUND);   // nothing registered yet
  ASSERT_EQ (Dxe->ProcessFirmwareVolume (Volume.data (), Volume.size (), &Handle), EFI_SUCCESS);
  EXPECT_NE (Handle, nullptr);
  EXPECT_EQ (Dxe->ProcessFirmwareVolume (Volume.data (), Volume.size (), &Handle), EFI_ALREADY_STARTED);
  EXPECT_EQ (Dxe->Dispatch (), EFI_SUCCESS);
  EXPECT_EQ (Ran, 1);
  EXPECT_EQ (Dxe->Dispatch (), EFI_NOT_FOUND);   // each driver runs once
  EXPECT_EQ (Ran, 1);

  // The damage goes into a copy because Volume is needed intact below.
  Bytes Damaged = Volume;
  Put (Damaged, 0x28, 0, 4);
  EXPECT_EQ (Dxe->ProcessFirmwareVolume (Damaged.data (), Damaged.size (), &Handle), EFI_VOLUME_CORRUPTED);

  // The same volume read again into another buffer is known by its
  // contents; a named volume by its name, whatever it holds now.
  Bytes Copy = Volume;
  EXPECT_EQ (Dxe->ProcessFirmwareVolume (Copy.data (), Copy.size (), &Handle), EFI_ALREADY_STARTED);
  const GUID kName  = { 0xF0000001, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  const GUID kOther = { 0xF0000002, 0x1, 0x2, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  Bytes Named = VolumeBuilder ().ExtendedHeader (kName, {}).AddFile (DriverFile (kOther, u"Other")).Build ();
  ASSERT_EQ (Dxe->ProcessFirmwareVolume (Named.data (), Named.size (), &Handle), EFI_SUCCESS);
  Bytes Renewed = VolumeBuilder ().ExtendedHeader (kName, {}).AddFile (DriverFile (kDriver, u"Driver")).Build ();
  EXPECT_EQ (Dxe->ProcessFirmwareVolume (Renewed.data (), Renewed.size (), &Handle), EFI_ALREADY_STARTED);
  // This holds the same driver as Named but has neither its name nor known contents, so it counts
  // as new.
  Bytes Unnamed = VolumeBuilder ().AddFile (DriverFile (kOther, u"Other")).Build ();
  EXPECT_EQ (Dxe->ProcessFirmwareVolume (Unnamed.data (), Unnamed.size (), &Handle), EFI_SUCCESS);
}

}  // namespace
