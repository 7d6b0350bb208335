// A chip adapter on the emulated air: it fills all 19 operations of
// WIFI_NIC_OPS, carries the station's frames into a WifiAirMedium and what
// the station hears back into its receive queues (beacons and probe
// responses through the station's callbacks, as a chip does), and keeps
// what the station asked of it: scans, contexts, interfaces, station
// states, keys.  Any operation can be made to fail.
#ifndef EMULATOR_WIFI_AIR_AIR_WIFI_ADAPTER_H_
#define EMULATOR_WIFI_AIR_AIR_WIFI_ADAPTER_H_

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <Library/WifiStationLib.h>

#include "WifiAirMedium.h"

namespace fwair {

/// The radio the adapter reports through GetHardwareInfo.
struct AirRadio {
  std::vector<WIFI_CHANNEL_RECORD>  Channels[WIFI_NUM_BANDS];
  std::vector<WIFI_RATE_RECORD>     Rates[WIFI_NUM_BANDS];
  WIFI_HT_CAP_RECORD                Ht[WIFI_NUM_BANDS] {};
  WIFI_VHT_CAP_RECORD               Vht[WIFI_NUM_BANDS] {};
  UINT32                            UnifiedScan = 0;

  /// 2.4 GHz channels 1-13 with HT 40 MHz; 5 GHz channels 36-64, 100-140
  /// and 149-165 with HT and VHT 80/160 MHz.
  static AirRadio DualBand ();
  /// Sets the flags of one channel (by frequency).
  void SetChannelFlags (uint16_t Frequency, uint32_t Flags);
};

class AirWifiAdapter {
public:
  AirWifiAdapter (WifiAirMedium &Air, const MacAddress &Mac, const AirRadio &Radio = AirRadio::DualBand ());
  ~AirWifiAdapter ();
  AirWifiAdapter (const AirWifiAdapter &)            = delete;
  AirWifiAdapter &operator= (const AirWifiAdapter &) = delete;

  UNDI_DEVICE_RECORD *Nic () { return Device.get (); }
  WIFI_NIC_OPS       *Ops () { return &OpsTable; }
  const MacAddress   &Mac () const { return Address; }

  AirRadio  Radio;

  enum Slot : unsigned {
    kStartScan, kGetMacAddress, kAddInterface, kBssInfoChanged, kTransmit, kGetHardwareInfo,
    kAssignChannelContext, kStationStateChange, kAddChannelContext, kPrepareAuthentication,
    kSetKey, kUpdateTkipKey, kUnassignChannelContext, kRemoveInterface, kRemoveChannelContext,
    kChangeChannelContext, kSetCallbacks, kDequeueFrame, kGetChannelCount, kSlotCount
  };
  /// The operation fails with Status for the next Times calls (-1: always).
  void Fail (unsigned Operation, EFI_STATUS Status, int Times = -1);
  std::array<uint64_t, kSlotCount>  Calls {};

  /// A scan never reports its end (a lost completion).
  bool  LoseScanCompletion = false;

  struct ScanRecord {
    uint32_t               Band;
    std::vector<uint16_t>  Frequencies;
    std::string            Ssid;
    bool                   Directed;
    std::vector<uint8_t>   Ie;
  };
  std::vector<ScanRecord>                     Scans;
  std::vector<std::pair<uint32_t, uint32_t>>  StationStates;
  std::vector<WIFI_CHANCTX_RECORD>            ChannelContexts;   ///< as added
  std::vector<WIFI_KEY_RECORD>                Keys;
  std::vector<WIFI_BSS_CONF_RECORD>           BssChanges;

  /// Contexts, interfaces and assignments the adapter still holds.
  int  LiveChannelContexts = 0;
  int  LiveInterfaces      = 0;
  int  LiveAssignments     = 0;
  int  LiveStation         = 0;   ///< 1 while the access point exists as a station

  size_t QueuedManagement () const { return Mgmt.size (); }

private:
  struct Queued {
    std::vector<uint8_t>   Frame;
    WIFI_RX_STATUS_RECORD  Status;
  };

  WifiAirMedium                           &Air;
  MacAddress                              Address;
  std::unique_ptr<UNDI_DEVICE_RECORD>     Device;
  std::unique_ptr<WIFI_RX_QUEUES_RECORD>  Queues;
  WIFI_NIC_OPS                            OpsTable;
  std::deque<Queued>                      Mgmt;
  std::deque<Queued>                      Data;
  std::deque<Queued>                      Eapol;
  struct Failure {
    EFI_STATUS  Status = EFI_SUCCESS;
    int         Times  = 0;
  };
  std::array<Failure, kSlotCount>         Failures {};

  void Hear (const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal);
  bool Injected (unsigned Operation, EFI_STATUS *Status);
  static AirWifiAdapter *Of (WIFI_NIC_HANDLE Nic);

  static EFI_STATUS EFIAPI StartScan (WIFI_NIC_HANDLE Nic, WIFI_SCAN_REQUEST_RECORD *Request);
  static EFI_STATUS EFIAPI GetMacAddress (WIFI_NIC_HANDLE Nic, UINT8 Mac[6]);
  static EFI_STATUS EFIAPI AddInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
  static EFI_STATUS EFIAPI BssInfoChanged (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_BSS_CONF_RECORD *Conf, UINT32 Mask);
  static EFI_STATUS EFIAPI Transmit (WIFI_NIC_HANDLE Nic, WIFI_STA_RECORD *Station, WIFI_TX_REQUEST_RECORD *Request);
  static EFI_STATUS EFIAPI GetHardwareInfo (WIFI_NIC_HANDLE Nic, WIFI_HW_RECORD *Hw);
  static EFI_STATUS EFIAPI AssignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Ctx);
  static EFI_STATUS EFIAPI StationStateChange (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Sta, UINT32 Old, UINT32 New);
  static EFI_STATUS EFIAPI AddChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Ctx);
  static EFI_STATUS EFIAPI PrepareAuthentication (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
  static EFI_STATUS EFIAPI SetKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_STA_RECORD *Sta, UINT32 Command, WIFI_KEY_RECORD *Key);
  static EFI_STATUS EFIAPI UpdateTkipKey (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_KEY_RECORD *Key, WIFI_STA_RECORD *Sta, UINT32 Iv32, UINT16 *Phase1);
  static EFI_STATUS EFIAPI UnassignChannelContext (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif, WIFI_CHANCTX_RECORD *Ctx);
  static EFI_STATUS EFIAPI RemoveInterface (WIFI_NIC_HANDLE Nic, WIFI_VIF_RECORD *Vif);
  static EFI_STATUS EFIAPI RemoveChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Ctx);
  static EFI_STATUS EFIAPI ChangeChannelContext (WIFI_NIC_HANDLE Nic, WIFI_CHANCTX_RECORD *Ctx, UINT32 Mask);
  static EFI_STATUS EFIAPI SetCallbacks (WIFI_NIC_HANDLE Nic, WIFI_NIC_CALLBACKS *Callbacks);
  static EFI_STATUS EFIAPI DequeueFrame (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Out, UINT32 Queue);
  static UINT32     EFIAPI GetChannelCount (WIFI_NIC_HANDLE Nic);
};

}  // namespace fwair

#endif
