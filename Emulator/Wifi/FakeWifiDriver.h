// The chip adapter's share of a Wi-Fi UNDI driver, for tests that link the
// station layer's driver frame: Wifi_Nic_Driver_Start/Stop/Quiesce,
// Wifi_Nic_Supported_Device and Wifi_Nic_Undi_Initialize over a
// FakeWifiAdapter and the controller's PCI I/O.
//
// The start opens PCI I/O BY_DRIVER, copies the configuration header into
// the NIC data, saves and enables the PCI attributes, starts the driver's
// memory services, maps a DMA buffer and arms the chip's own 10 ms timer
// (TPL_NOTIFY); each of these steps can be made to fail.  The stop and a
// failed start undo all of it.  The quiesce of ExitBootServices only
// cancels the chip timer and turns bus mastering off.  After the stop the
// chip fails the test on any operation the station still calls.
#ifndef EMULATOR_WIFI_FAKE_WIFI_DRIVER_H_
#define EMULATOR_WIFI_FAKE_WIFI_DRIVER_H_

#include <cstdint>
#include <set>
#include <utility>

#include "FakeWifiAdapter.h"

namespace fwemu {

struct FakeWifiDriverControl {
  /// The chip the next start attaches to (must be set before a start).
  FakeWifiAdapter  *Chip = nullptr;

  /// Steps of the start: 1 open PCI I/O, 2 read the configuration header,
  /// 3 save and enable attributes, 4 memory services, 5 DMA buffer and its
  /// mapping, 6 chip timer.  FailStep N makes step N fail with FailStatus.
  int         FailStep   = 0;
  EFI_STATUS  FailStatus = EFI_DEVICE_ERROR;
  static constexpr int kStartSteps = 6;

  /// (vendor, device) pairs the adapter refuses in Supported.
  std::set<std::pair<uint16_t, uint16_t>> Refused;

  /// Non-zero: the adapter's share of UNDI INITIALIZE reports this StatCode.
  uint16_t    InitializeStatCode = 0;

  uint64_t    StartCalls    = 0;
  uint64_t    StopCalls     = 0;
  uint64_t    QuiesceCalls  = 0;
  uint64_t    ChipTicks     = 0;     ///< chip-timer notifications
  bool        Started       = false;
  /// Calls of the version-record hook, and whether Driver Binding was
  /// already on the image handle at the last one.
  uint64_t    VersionRecordCalls            = 0;
  bool        DriverBindingAtVersionRecords = false;
  /// What the last stop's queue resets returned (0 each when they worked).
  uint8_t     LastResetResults[3] = { 0, 0, 0 };
};

/// The one control block of the process's fake adapter driver.
FakeWifiDriverControl &FakeWifiDriver ();

}  // namespace fwemu

#endif
