// A small stand-in for the boot services the station layer's memory
// services use: pool with the DXE core's framing ("phd0" head, "ptal" tail),
// pages below 4 GiB, TPL, and one protocol per handle.  Everything handed
// out is kept in a ledger so tests can see what is still allocated, and
// single calls can be made to fail.
#ifndef WIFI_STATION_TEST_FAKE_BOOT_SERVICES_H_
#define WIFI_STATION_TEST_FAKE_BOOT_SERVICES_H_

#include <cstdint>
#include <map>
#include <utility>

#include <Uefi.h>

namespace wifitest {

class FakeBootServices {
public:
  FakeBootServices ();
  ~FakeBootServices ();

  /// Live pool buffers (data address -> data size) and page runs (address -> pages).
  std::map<uintptr_t, size_t>   Pool;
  std::map<uint64_t, uint64_t>  Pages;
  size_t                        PoolFrees = 0;
  size_t                        PageFrees = 0;

  /// The next N calls of a service fail (EFI_OUT_OF_RESOURCES / EFI_DEVICE_ERROR).
  int FailAllocatePool  = 0;
  int FailAllocatePages = 0;
  int FailFreePages     = 0;

  int InstallCalls = 0;

  EFI_TPL Tpl = TPL_APPLICATION;

private:
  EFI_BOOT_SERVICES  Table;
};

}  // namespace wifitest

#endif
