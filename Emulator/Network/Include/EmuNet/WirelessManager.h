// The firmware's wireless connection manager over a Wi-Fi driver: what the
// connection manager's wireless road calls (WLAN_CONNECT_MANAGER_PROTOCOL)
// drives the driver's Wireless MAC Connection II and the Supplicant as the
// firmware's own manager does.  ConnectWireless scans (GetNetworks), picks
// the configured network by its SSID, gives the Supplicant the pass phrase
// (SetData), connects (ConnectNetwork) and reports the result on the
// recovery screen; option 9997 says whether Finish keeps the connection or
// leaves the network (DisconnectNetwork).
//
// The pass phrase is a setting of the platform: it goes to the Supplicant
// and nowhere else (never to the screen, a log or the trace).
//
// Once connected, the manager watches the link (the interface's media
// status, once a second): when the station lost its network (the access
// point left or deauthenticated it) it scans and connects again, until
// Finish.
//
// Results of ConnectWireless: EFI_SUCCESS once associated with the keys in
// place; EFI_NOT_FOUND when no driver offers Wireless MAC Connection II or
// the network is not heard; EFI_ACCESS_DENIED when the network refused the
// station or its handshake failed (a wrong pass phrase); EFI_TIMEOUT when
// the driver never finished.  Waits run on the virtual clock (Stall).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/WiFi2.h>
#include <Protocol/WlanConnectManager.h>

namespace EmuNet {

struct WirelessNetworkSetting {
  std::string Ssid;
  std::string Passphrase;  // empty: an open network
};

class WirelessManager {
 public:
  WirelessManager(EFI_BOOT_SERVICES *Bs, WirelessNetworkSetting Network);
  ~WirelessManager();
  WirelessManager(const WirelessManager &) = delete;
  WirelessManager &operator=(const WirelessManager &) = delete;

  // Installs WLAN_CONNECT_MANAGER_PROTOCOL on a handle of its own.
  EFI_STATUS Install();

  // Virtual time a scan and a connection may take at most.  A search for a
  // network that is not on the air takes the station four passes, each of
  // them a dwell on every channel of both bands (39 of 150 ms on the
  // Atheros chip: about 23 s in all).
  uint64_t ScanLimitNs = 40000000000ull;
  uint64_t ConnectLimitNs = 30000000000ull;

  // What happened, for tests and the runner (no secret in any of it).
  std::vector<std::string> Calls;  // "Initialize", "ConnectWireless", "SetOption 9997=1", "Finish", ...
  std::vector<std::string> Heard;  // SSIDs of the last scan
  EFI_80211_CONNECT_NETWORK_RESULT_CODE LastResult = ConnectFailedReasonUnspecified;
  bool Connected = false;
  bool Keep = false;
  unsigned LinkLosses = 0;   // times the watch found the link gone
  unsigned Rejoins = 0;      // connections it made again

  // Used by the protocol's functions.
  EFI_STATUS Initialize();
  EFI_STATUS ConnectWireless(VOID *Ui);
  EFI_STATUS Finish();
  EFI_STATUS SetOption(UINT32 Option, VOID *Value);
  void Watch();
  struct Table;

 private:
  bool WaitFor(const int &Signals, int Before, uint64_t LimitNs);
  EFI_STATUS GiveSupplicantThePassphrase();
  void Say(VOID *Ui, const std::string &Text);
  void Release();
  bool MediaPresent();
  bool StartScan();
  bool PickNetwork();

  EFI_BOOT_SERVICES *Bs_;
  WirelessNetworkSetting Network_;
  Table *Table_;
  EFI_HANDLE Handle_ = nullptr;
  EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *Wmc_ = nullptr;
  EFI_HANDLE SupplicantSb_ = nullptr;
  EFI_HANDLE SupplicantChild_ = nullptr;
  EFI_80211_GET_NETWORKS_TOKEN ScanToken_{};
  EFI_80211_GET_NETWORKS_DATA ScanData_{};
  EFI_80211_CONNECT_NETWORK_TOKEN ConnectToken_{};
  EFI_80211_CONNECT_NETWORK_DATA ConnectData_{};
  EFI_80211_NETWORK Chosen_{};
  EFI_80211_DISCONNECT_NETWORK_TOKEN DisconnectToken_{};
  EFI_HANDLE Interface_ = nullptr;  // the driver's handle with Wireless MAC Connection II
  EFI_EVENT WatchEvent_ = nullptr;
  enum class Rejoin { Idle, Scanning, Connecting } Rejoin_ = Rejoin::Idle;
  int RejoinBefore_ = 0;
  bool HadLink_ = false;
  int ScanSignals_ = 0;
  int ConnectSignals_ = 0;
  int DisconnectSignals_ = 0;
};

}  // namespace EmuNet
