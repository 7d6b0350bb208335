/** @file
  Module images: the glue's constructors and destructors, unloading a
  failed image, separate globals per image, Unload, and LoadImage from a
  buffer.
**/
#include <DxeTest.h>

#include <Protocol/LoadedImage.h>

#include "DxeTestModules.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>

namespace {

class DxeImageTest : public fw::DxeTest {
protected:
  static bool HasVariable (const char16_t *Name)
  {
    return fw::Dxe ().FindVariable (Name, gDxeTestVariableGuid, nullptr);
  }

  static DXE_TEST_GLOBALS_PROTOCOL *GlobalsOf (EFI_HANDLE Image)
  {
    VOID  *Interface = nullptr;
    EXPECT_EQ (BS ()->HandleProtocol (Image, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_SUCCESS);
    return (DXE_TEST_GLOBALS_PROTOCOL *)Interface;
  }
};

TEST_F (DxeImageTest, FailedEntryRunsDestructorsAndIsUnloaded)
{
  EFI_STATUS  Result = EFI_DEVICE_ERROR;
  fw::Dxe ().PutVariable ({ u"EntryResult", gDxeTestVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            std::vector<uint8_t> ((uint8_t *)&Result, (uint8_t *)&Result + sizeof (Result)) });

  EFI_HANDLE  Image = (EFI_HANDLE)1;
  EXPECT_EQ (StartModule ("DxeTestFailing", &Image), EFI_DEVICE_ERROR);
  EXPECT_EQ (Image, nullptr);
  EXPECT_TRUE (HasVariable (u"RecordLibConstructor"));
  EXPECT_TRUE (HasVariable (u"RecordLibDestructor"));

  EXPECT_TRUE (fw::Dxe ().LoadedImages ().empty ());
  EXPECT_EQ (dlopen (ModulePath ("DxeTestFailing").c_str (), RTLD_NOW | RTLD_NOLOAD), nullptr)
    << "the shared object is unmapped";
  VOID  *Interface;
  EXPECT_EQ (BS ()->LocateProtocol (&gDxeTestLeftoverProtocolGuid, nullptr, &Interface), EFI_NOT_FOUND)
    << "the interface it left behind went with it";
  UINTN  Count = 0;
  EFI_HANDLE  *Handles;
  ASSERT_EQ (BS ()->LocateHandleBuffer (ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ (Count, 1u) << "only the emulator's own image handle";
  BS ()->FreePool (Handles);
  fw::Dxe ().AdvanceTime (fw::kNsPerS);   // its timer is gone: nothing jumps into the unmapped image
}

TEST_F (DxeImageTest, SuccessfulEntrySkipsDestructorsAndHasLoadedImage)
{
  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (StartModule ("DxeTestFailing", &Image), EFI_SUCCESS);
  EXPECT_TRUE (HasVariable (u"RecordLibConstructor"));
  EXPECT_FALSE (HasVariable (u"RecordLibDestructor"));
  EXPECT_TRUE (fw::Dxe ().IsImageLoaded (Image));
  EXPECT_EQ (fw::Dxe ().ImageName (Image), "DxeTestFailing");

  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  ASSERT_EQ (BS ()->HandleProtocol (Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded), EFI_SUCCESS);
  EXPECT_EQ (Loaded->SystemTable, ST ());
  EXPECT_EQ (Loaded->ParentHandle, fw::Dxe ().CoreImageHandle ());
  EXPECT_NE (Loaded->ImageBase, nullptr);
  EXPECT_GT (Loaded->ImageSize, 0u);
  ASSERT_NE (Loaded->FilePath, nullptr);
  EXPECT_EQ (Loaded->FilePath->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ (Loaded->FilePath->SubType, MEDIA_FILEPATH_DP);
  EXPECT_EQ (std::u16string ((const char16_t *)((UINT8 *)Loaded->FilePath + 4)), u"DxeTestFailing.so");
  VOID  *DevicePath;
  EXPECT_EQ (BS ()->HandleProtocol (Image, &gEfiLoadedImageDevicePathProtocolGuid, &DevicePath), EFI_SUCCESS);

  EXPECT_EQ (BS ()->UnloadImage (Image), EFI_UNSUPPORTED) << "the image has no Unload";
  EXPECT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started already";
}

TEST_F (DxeImageTest, TwoImagesLinkingOneLibraryKeepTheirGlobalsApart)
{
  EFI_HANDLE  A = nullptr, B = nullptr, A2 = nullptr;
  ASSERT_EQ (StartModule ("DxeTestGlobalsA", &A), EFI_SUCCESS);
  ASSERT_EQ (StartModule ("DxeTestGlobalsB", &B), EFI_SUCCESS);
  ASSERT_EQ (StartModule ("DxeTestGlobalsA", &A2), EFI_SUCCESS) << "a second instance of the same file";
  DXE_TEST_GLOBALS_PROTOCOL  *Ga  = GlobalsOf (A);
  DXE_TEST_GLOBALS_PROTOCOL  *Gb  = GlobalsOf (B);
  DXE_TEST_GLOBALS_PROTOCOL  *Ga2 = GlobalsOf (A2);
  ASSERT_TRUE (Ga != nullptr && Gb != nullptr && Ga2 != nullptr);

  EXPECT_EQ (Ga->Value (), 1u) << "each image ran the library constructor on its own copy";
  EXPECT_EQ (Gb->Value (), 1u);
  Ga->Bump ();
  Ga->Bump ();
  EXPECT_EQ (Ga->Value (), 3u);
  EXPECT_EQ (Gb->Value (), 1u);
  EXPECT_EQ (Ga2->Value (), 1u);
  EXPECT_NE (Ga->CounterAddress (), Gb->CounterAddress ());
  EXPECT_NE (Ga->CounterAddress (), Ga2->CounterAddress ());
  EXPECT_EQ (Ga->ImageHandle (), A) << "gImageHandle is each image's own";
  EXPECT_EQ (Gb->ImageHandle (), B);
  EXPECT_EQ (Ga2->ImageHandle (), A2);
  EXPECT_EQ (Gb->BootServices (), BS ());

  //
  // The trace names the image that made a call.
  //
  bool  Seen = false;
  for (const auto &Entry : fw::Dxe ().Trace ()) {
    Seen |= Entry.Caller == "DxeTestGlobalsB" && Entry.Action == "InstallProtocol";
  }
  EXPECT_TRUE (Seen);

  EXPECT_EQ (BS ()->UnloadImage (A), EFI_SUCCESS);
  EXPECT_FALSE (fw::Dxe ().IsImageLoaded (A));
  EXPECT_EQ (Gb->Value (), 1u) << "the other images carry on";
  EXPECT_EQ (Ga2->Bump (), 2u);
  VOID  *Interface;
  EXPECT_EQ (BS ()->HandleProtocol (A, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_INVALID_PARAMETER)
    << "Unload took the protocol and the handle went with the image";
}

TEST_F (DxeImageTest, LoadImageFromABufferAndBadImages)
{
  std::ifstream      In (ModulePath ("DxeTestGlobalsB"), std::ios::binary);
  std::vector<char>  Bytes ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  ASSERT_FALSE (Bytes.empty ());

  EFI_HANDLE  Image = nullptr;
  ASSERT_EQ (BS ()->LoadImage (FALSE, fw::Dxe ().CoreImageHandle (), nullptr, Bytes.data (), Bytes.size (), &Image),
             EFI_SUCCESS);
  VOID  *Interface;
  EXPECT_EQ (BS ()->HandleProtocol (Image, &gDxeTestGlobalsProtocolGuid, &Interface), EFI_UNSUPPORTED)
    << "loaded, not started";
  ASSERT_EQ (BS ()->StartImage (Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (GlobalsOf (Image)->ImageHandle (), Image);

  char  Text[] = "MZ this is no module image";
  EXPECT_EQ (BS ()->LoadImage (FALSE, fw::Dxe ().CoreImageHandle (), nullptr, Text, sizeof (Text), &Image),
             EFI_UNSUPPORTED);
  EXPECT_EQ (fw::Dxe ().LoadImage ("/nonexistent/Module.so", &Image), EFI_NOT_FOUND);
  std::string  NotElf = ::testing::TempDir () + "not-an-image.so";
  std::ofstream (NotElf) << "not an image";
  EXPECT_EQ (fw::Dxe ().LoadImage (NotElf, &Image), EFI_LOAD_ERROR);
  std::remove (NotElf.c_str ());
}

}  // namespace
