/** @file
  The runner's main job: one whole network recovery on the emulated
  platform, as a user of the firmware sees it on the recovery screen, and
  the failure runs that end it early.
**/
#ifndef FIRMWARE_RUNNER_RECOVERY_RUN_H_
#define FIRMWARE_RUNNER_RECOVERY_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace runner {

struct RecoveryScenarioInfo {
  const char  *Name;
  const char  *What;
};

// Every scenario the runner knows, the happy path ("recovery") first.
const std::vector<RecoveryScenarioInfo> &RecoveryScenarios ();

struct RecoveryRunOptions {
  std::string  Scenario = "recovery";
  std::string  Fixtures;               // folder with the user's reply, keys and files
  std::string  SaveDir;                // RAM-disk trees and variables are written here
  std::string  VariableFile;           // non-volatile variables kept between runs
  std::string  NetworkConnectImage;
  std::string  OsRecoveryImage;
  std::string  BootLoaderImage;        // the test boot loader (generated fixtures)
  // The Wi-Fi drivers' images (the Wi-Fi scenarios).
  std::string  AthWifiImage;
  std::string  IntelTransportImage;
  std::string  IntelWifiImage;
  std::string  Chip = "atheros";       // the Wi-Fi failure runs' chip: "atheros" or "intel"
  std::string  PcapPath;               // the Wi-Fi scenarios' air, as a pcap file
  uint64_t     Seed    = 1;
  int          Verbose = 0;
  bool         Trace   = false;
};

// Runs the scenario; returns the program's exit status: 0 when the boot
// loader ran, 1 when the recovery ended without it, 3 when the emulated
// platform could not be set up.
int RunRecovery (const RecoveryRunOptions &Options);

}  // namespace runner

#endif
