// A caller of EFI Wireless MAC Connection II for tests, as the firmware's
// wireless connection manager uses it: one token of each kind, each with an
// event that counts its signals.
#ifndef EMULATOR_WIFI_WMC_CALLER_H_
#define EMULATOR_WIFI_WMC_CALLER_H_

#include <cstring>
#include <string>

#include <Uefi.h>
#include <Protocol/WiFi2.h>

namespace fwemu {

struct WmcCaller {
  EFI_80211_GET_NETWORKS_TOKEN        Scan {};
  EFI_80211_GET_NETWORKS_DATA         ScanData {};
  EFI_80211_CONNECT_NETWORK_TOKEN     Connect {};
  EFI_80211_CONNECT_NETWORK_DATA      ConnectData {};
  EFI_80211_NETWORK                   Network {};
  EFI_80211_DISCONNECT_NETWORK_TOKEN  Disconnect {};
  int                                 ScanSignals       = 0;
  int                                 ConnectSignals    = 0;
  int                                 DisconnectSignals = 0;

  /// Creates the token events and aims the connect token at Ssid.
  void Init (EFI_BOOT_SERVICES *Bs, const std::string &Ssid)
  {
    Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ScanSignals, &Scan.Event);
    Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &ConnectSignals, &Connect.Event);
    Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &DisconnectSignals, &Disconnect.Event);
    Scan.Data            = &ScanData;
    Connect.Data         = &ConnectData;
    ConnectData.Network  = &Network;
    Network.BSSType      = IeeeInfrastructureBSS;
    Network.SSId.SSIdLen = uint8_t (Ssid.size () > EFI_MAX_SSID_LEN ? EFI_MAX_SSID_LEN : Ssid.size ());
    std::memcpy (Network.SSId.SSId, Ssid.data (), Network.SSId.SSIdLen);
  }

private:
  static VOID EFIAPI Count (EFI_EVENT, VOID *Context) { (*static_cast<int *>(Context))++; }
};

}  // namespace fwemu

#endif
