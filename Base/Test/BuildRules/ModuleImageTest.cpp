// A module image built by the rules loads with local symbols, exports only
// its entry point, and runs: the compiler's memcpy/memset, libgcc's 64-bit
// division (IA32), a virtual call and DebugLib's output through the host
// interface all work inside the image (also under the sanitizers).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <FwHostInterface.h>
#include <Library/BaseLib.h>
}

namespace {

std::vector<std::string>  gDebug;

std::string
Format (const char *Fmt, unsigned long long Q, unsigned long long R, long long Area, unsigned Crc)
{
  char  Buffer[128];
  std::snprintf (Buffer, sizeof (Buffer), Fmt, Q, R, Area, Crc);
  return Buffer;
}

TEST (ModuleImage, LoadsLocallyAndRuns) {
  const char  *Path = std::getenv ("FW_MODULE_BuildRuleGoodModule");
  ASSERT_NE (Path, nullptr);

  void  *Image = dlopen (Path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE (Image, nullptr) << dlerror ();

  // Only the entry point is visible; the libraries' symbols stay inside.
  typedef UINTN (EFIAPI *ENTRY)(VOID *, VOID *);
  ENTRY  Entry = (ENTRY)dlsym (Image, "_ModuleEntryPoint");
  ASSERT_NE (Entry, nullptr);
  for (const char *Hidden : { "GoodModuleEntry", "DebugPrint", "CalculateCrc32", "AsciiSPrint", "gBS" }) {
    EXPECT_EQ (dlsym (Image, Hidden), nullptr) << Hidden;
  }

  FW_HOST_OPS  Ops{};
  Ops.DebugWrite = [] (UINT32, CONST CHAR8 *Text) { gDebug.emplace_back (Text); };
  FwHostSetOps (&Ops);

  // The image glue runs the table libraries' constructors first.
#if defined (MDE_CPU_X64)
  EFI_BOOT_SERVICES     Bs{};
  EFI_RUNTIME_SERVICES  Rt{};
  EFI_SYSTEM_TABLE      St{};
  St.BootServices    = &Bs;
  St.RuntimeServices = &Rt;
  UINTN  Status = Entry ((VOID *)0x1000, &St);
#else
  VOID   *PeiServices = nullptr;
  UINTN  Status = Entry ((VOID *)0x1000, &PeiServices);
#endif
  FwHostSetOps (nullptr);
  EXPECT_EQ (Status, (UINTN)RETURN_SUCCESS);

  UINT8  Bytes[200];
  for (unsigned Index = 0; Index < sizeof (Bytes); Index++) {
    Bytes[Index] = (UINT8)Index;
  }
  unsigned long long  Dividend = 0x123456789ABCDEF0ULL;
  ASSERT_EQ (gDebug.size (), 1u);
  EXPECT_EQ (gDebug[0], "GoodModule: " + Format ("q=%llx r=%llx area=%lld crc=%08x", Dividend / 0x12345ULL,
                                                  Dividend % 0x12345ULL, 144, CalculateCrc32 (Bytes, sizeof (Bytes))) + "\n");
  dlclose (Image);
}

}  // namespace
