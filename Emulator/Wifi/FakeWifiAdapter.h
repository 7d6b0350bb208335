// A fake Wi-Fi chip adapter for station-layer tests.  It fills WIFI_NIC_OPS,
// owns the driver's WIFI_RX_QUEUES_RECORD and sorts frames "received from
// the air" the way a chip adapter does: data frames through the station's
// ReceiveDataFrame callback into the data or EAPOL ring, beacons and probe
// responses through their callbacks, management frames into the management
// ring.  Every queued frame lives in a page of the driver's page pool.
// What the station asked of the chip (transmitted frames, keys, TKIP
// phase-1 updates, scans) is kept for the test to inspect.
#ifndef EMULATOR_WIFI_FAKE_WIFI_ADAPTER_H_
#define EMULATOR_WIFI_FAKE_WIFI_ADAPTER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Library/WifiStationLib.h>

namespace fwemu {

class FakeWifiAdapter {
public:
  explicit FakeWifiAdapter (const std::array<uint8_t, 6> &Mac);
  ~FakeWifiAdapter ();

  FakeWifiAdapter (const FakeWifiAdapter &)            = delete;
  FakeWifiAdapter &operator= (const FakeWifiAdapter &) = delete;

  /// The record the adapter works for: its own, or the driver frame's
  /// record while attached to one.
  UNDI_DEVICE_RECORD     *Nic () { return Current; }
  WIFI_NIC_OPS           *Ops () { return &OpsTable; }
  WIFI_RX_QUEUES_RECORD  *Queues () { return RxQueues.get (); }
  const std::array<uint8_t, 6> &Mac () const { return Address; }

  /// A frame arrives from the air.  Returns what the receive sorter did:
  /// EFI_SUCCESS queued, EFI_ABORTED dropped, EFI_BAD_BUFFER_SIZE ring full,
  /// EFI_OUT_OF_RESOURCES no pool page.
  EFI_STATUS Receive (const std::vector<uint8_t> &Frame, const WIFI_RX_STATUS_RECORD *Status = nullptr);

  /// Operation slots of WIFI_NIC_OPS, for failure injection and call counts.
  enum Slot : unsigned {
    kStartScan, kGetMacAddress, kAddInterface, kBssInfoChanged, kTransmit, kGetHardwareInfo,
    kAssignChannelContext, kStationStateChange, kAddChannelContext, kPrepareAuthentication,
    kSetKey, kUpdateTkipKey, kUnassignChannelContext, kRemoveInterface, kRemoveChannelContext,
    kChangeChannelContext, kSetCallbacks, kDequeueFrame, kGetChannelCount, kSlotCount
  };

  /// The operation in Slot fails with Status, the next Times calls (-1: every call).
  /// GetChannelCount fails by returning 0.
  void FailOperation (unsigned Slot, EFI_STATUS Status, int Times = -1);
  void ClearFailures ();
  /// Calls of each operation (failed ones included).
  std::array<uint64_t, kSlotCount> Calls {};

  /// Attaches the adapter to a driver frame's record: the record gets the
  /// adapter, its rings and its operations.  Detach goes back to the
  /// adapter's own record.
  void Attach (UNDI_DEVICE_RECORD *Record);
  void Detach ();

  /// The adapter's stop: a real adapter frees its record here, so from now
  /// until the next Attach every operation is a call into freed memory.
  /// Such a call fails the running test, naming the operation, and returns
  /// EFI_DEVICE_ERROR (GetChannelCount 0).
  void Stop ();
  bool Stopped () const { return IsStopped; }
  /// Operations called after the stop, by name.
  std::vector<std::string> CallsAfterStop;
  static const char *OperationName (unsigned Slot);

  /// The UnifiedScan flag GetHardwareInfo reports.
  UINT32 UnifiedScan = 0;

  /// Station state changes asked for (old, new).
  std::vector<std::pair<uint32_t, uint32_t>> StationStates;

  /// Flags SetKey adds to a key, as a chip that leaves the IV/MIC to the host.
  uint8_t KeyFlagsToAdd = 0;

  struct KeyCall {
    uint32_t         Command;
    WIFI_KEY_RECORD  Key;
  };
  struct TkipUpdate {
    uint8_t                  KeyIndex;
    uint32_t                 Iv32;
    std::array<uint16_t, 5>  Phase1;
  };

  std::vector<std::vector<uint8_t>>  Transmitted;
  std::vector<KeyCall>               KeyCalls;
  std::vector<TkipUpdate>            TkipUpdates;
  std::vector<uint32_t>              ScannedBands;

private:
  std::array<uint8_t, 6>                   Address;
  std::unique_ptr<UNDI_DEVICE_RECORD>      Device;
  UNDI_DEVICE_RECORD                       *Current;
  bool                                     IsStopped = false;
  struct Failure {
    EFI_STATUS  Status = EFI_SUCCESS;
    int         Times  = 0;
  };
  std::array<Failure, kSlotCount>          Failures {};

  /// Counts the call; TRUE and the status when an injected failure applies.
  bool Injected (unsigned Slot, EFI_STATUS *Status);
  std::unique_ptr<WIFI_RX_QUEUES_RECORD>   RxQueues;
  WIFI_NIC_OPS                             OpsTable;
  std::vector<WIFI_CHANNEL_RECORD>         Channels24;

  static FakeWifiAdapter *Of (WIFI_NIC_HANDLE Nic);

  EFI_STATUS EnqueueData (uint8_t *Frame, uint32_t Length, uint64_t Page, bool Eapol);
  EFI_STATUS EnqueueMgmt (uint8_t *Frame, uint32_t Length, uint64_t Page, const WIFI_RX_STATUS_RECORD *Status);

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

}  // namespace fwemu

#endif
