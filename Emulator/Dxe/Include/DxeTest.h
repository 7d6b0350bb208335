/** @file
  GoogleTest fixture for tests that run firmware in the boot-service
  emulator.

  Usage:

    #include <DxeTest.h>

    class MyDriverTest : public fw::DxeTest {};

    TEST_F (MyDriverTest, StartsOnItsController)
    {
      EFI_HANDLE  Image;
      ASSERT_EQ (StartModule ("MyDriverDxe", &Image), EFI_SUCCESS);  // image from fw_test (... MODULES MyDriverDxe)
      ...
      EXPECT_EQ (BS ()->LocateProtocol (&gFooProtocolGuid, nullptr, &Foo), EFI_SUCCESS);
      Dxe ().AdvanceTime (100 * fw::kNsPerMs);      // timers fire, no real waiting
    }

  Link the test with DxeEmulator (fw_test (... LIBRARIES DxeEmulator ...))
  and list the module images it loads under MODULES.

  Each test starts from a freshly booted emulator (Reset) and ends with
  another Reset, so images, handles, events, memory and variables never leak
  from one test into the next.  At the end the fixture checks that the TPL
  is back at TPL_APPLICATION, and when the test failed it prints the
  emulator's trace, the console text and the modules' debug output.
**/
#ifndef FW_DXE_TEST_H_
#define FW_DXE_TEST_H_

#include <gtest/gtest.h>

#include <DxeEmulator.h>
#include <VirtualClock.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fw {

class DxeTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    Dxe ().Reset ();
  }

  void TearDown () override
  {
    EXPECT_EQ (Dxe ().CurrentTpl (), (EFI_TPL)TPL_APPLICATION) << "the test left the TPL raised";
    if (HasFailure ()) {
      std::printf ("---- emulator trace ----\n");
      Dxe ().PrintTrace (stdout);
      std::printf ("---- console ----\n%s\n---- debug output ----\n%s\n", Dxe ().ConsoleText ().c_str (),
                   Dxe ().DebugText ().c_str ());
    }
    Dxe ().Reset ();
  }

  static EFI_SYSTEM_TABLE     *ST () { return Dxe ().SystemTable (); }
  static EFI_BOOT_SERVICES    *BS () { return Dxe ().BootServices (); }
  static EFI_RUNTIME_SERVICES *RT () { return Dxe ().RuntimeServices (); }

  // Path of a module image listed under MODULES of the test (env FW_MODULE_<Name>).
  static std::string ModulePath (const std::string &Name)
  {
    const char  *Path = std::getenv (("FW_MODULE_" + Name).c_str ());
    return (Path != nullptr) ? std::string (Path) : std::string ();
  }

  // Loads and starts a module image as the dispatcher would.
  static EFI_STATUS StartModule (const std::string &Name, EFI_HANDLE *ImageHandle = nullptr)
  {
    std::string  Path = ModulePath (Name);
    if (Path.empty ()) {
      ADD_FAILURE () << "no image for module " << Name << " (list it under MODULES of the test)";
      return EFI_NOT_FOUND;
    }
    return Dxe ().LoadAndStartImage (Path, ImageHandle);
  }
};

}  // namespace fw

#endif
