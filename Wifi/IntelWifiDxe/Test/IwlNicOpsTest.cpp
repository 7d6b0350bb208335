// NIC operations of the adapter that do not wait for the runtime layers:
// the two scan commands as the chip receives them, the receive rings'
// dequeue, and the key operation's own checks.
#include "IntelWifiFixture.h"

#include <vector>

namespace iwltest {
namespace {

// Copies through memcpy because an offset need not be a multiple of 4: the family 15 channel
// entries start at byte 803. There is no bounds check, so the tests assert the command's size
// before reading fields.
uint32_t Get32 (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  uint32_t  Value = 0;
  std::memcpy (&Value, Bytes.data () + Offset, 4);
  return Value;
}

uint16_t Get16 (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  return (uint16_t)(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

// Record holds raw pointers into this object's own Channels, Ssid and Ie. A copy would still point
// into the source object, so build a request in place and keep it alive for as long as its Record
// is used.
struct ScanRequest {
  std::vector<WIFI_CHANNEL_RECORD>  Channels;
  // A whole SSID element: id 0, length 4, then the four letters; the rest of the array stays zero.
  UINT8                             Ssid[34] = { 0, 4, 'h', 'o', 'm', 'e' };
  // Two elements, id 1 with two bytes and id 50 with one byte, 4 + 3 = 7 bytes in all. The
  // constructor's band lengths and the expected probe sizes depend on this split.
  std::vector<uint8_t>              Ie { 1, 2, 0x82, 0x84, 50, 1, 0x0C };
  WIFI_SCAN_REQUEST_RECORD          Record = {};

  ScanRequest (std::vector<uint16_t> Numbers, uint32_t Band, bool WithSsid)
  {
    for (uint16_t Number : Numbers) {
      WIFI_CHANNEL_RECORD  Channel = {};
      Channel.Band    = Band;
      Channel.Channel = Number;
      Channels.push_back (Channel);
    }
    Record.Ssid            = WithSsid ? Ssid : nullptr;
    Record.Band            = Band;
    Record.ChannelCount    = (UINT32)Channels.size ();
    // Taken only after the loop, since push_back may move the vector's storage.
    Record.Channels        = Channels.data ();
    Record.Ie              = Ie.data ();
    Record.IeLength        = (UINT32)Ie.size ();
    // Index 0 covers bytes 0 to 3 of Ie and index 1 bytes 4 to 6; BandIeStart[0] is already 0 from
    // the zeroed Record.
    Record.BandIeStart[1]  = 4;
    Record.BandIeLength[0] = 4;
    Record.BandIeLength[1] = 3;
  }
};

// Searches from the back, so the newest command with this id wins; null means none was sent. The
// pointer leads into the firmware's command list, which may move its entries as it grows, so fetch
// it again after each StartScan.
const std::vector<uint8_t> *LastCommand (fwemu::IwlChip &Chip, uint8_t Id)
{
  for (auto It = Chip.Firmware.Commands.rbegin (); It != Chip.Firmware.Commands.rend (); ++It) {
    if (It->Id == Id) {
      return &It->Payload;
    }
  }
  return nullptr;
}

TEST_F (IntelWifiTest, TheOffloadScanOfFamily16)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  ScanRequest  Passive ({ 1, 6, 11 }, WIFI_BAND_2GHZ, false);
  ASSERT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Passive.Record), EFI_SUCCESS);
  EXPECT_EQ (Mvm ()->ScanState, 1u);
  // StartScan also writes to the request: the constructor leaves MacAddress zero, and the
  // adapter's own address is expected there afterwards.
  EXPECT_EQ (std::vector<uint8_t> (Passive.Record.MacAddress, Passive.Record.MacAddress + 6),
             std::vector<uint8_t> (Mvm ()->NvmData->MacAddress, Mvm ()->NvmData->MacAddress + 6));
  const std::vector<uint8_t>  *Cmd = LastCommand (*Chip, 0x51);
  ASSERT_NE (Cmd, nullptr);
  ASSERT_EQ (Cmd->size (), 12u * 51 + 1292);
  EXPECT_EQ ((*Cmd)[4], 3);
  EXPECT_EQ ((*Cmd)[5], 33);
  EXPECT_EQ ((*Cmd)[6], 120);
  EXPECT_EQ (Get16 (*Cmd, 10), 1 | (3 << 1) | (3 << 4) | (3 << 7));
  EXPECT_EQ (Get32 (*Cmd, 12), 0x3u) << "passive: bit 1";
  EXPECT_EQ (Get32 (*Cmd, 16), 120u);
  EXPECT_EQ (Get32 (*Cmd, 20), 30u);
  EXPECT_EQ (Get32 (*Cmd, 24), 1u);
  EXPECT_EQ (Get32 (*Cmd, 28), 0x44u);
  EXPECT_EQ (Get32 (*Cmd, 32), 0x3000u);
  // Masks off everything from bit 14 up, because those bits select the antenna and change between
  // scans; they are compared separately below.
  EXPECT_EQ (Get32 (*Cmd, 36) & 0x3FFF, 0x20Au);
  EXPECT_EQ (Get32 (*Cmd, 48) & 0x3FFF, 0x0Du);
  EXPECT_EQ (Get32 (*Cmd, 736), 2u);
  EXPECT_EQ (Get32 (*Cmd, 740), 1u);
  // Entries are 12 bytes apart, so the third channel's flags are at 788 and its number at 792.
  for (uint32_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ (Get32 (*Cmd, 764 + 12 * Index), 0x10000000u);
    EXPECT_EQ (Get16 (*Cmd, 768 + 12 * Index), Passive.Channels[Index].Channel);
    EXPECT_EQ (Get16 (*Cmd, 770 + 12 * Index), 1);
  }
  // The table always has 51 slots, however many are filled, so the probe description stays at 764
  // + 612 = 1376.
  size_t  Description = 764 + 12 * 51;
  // The 24-byte header and the 2-byte empty SSID element make 26. The first band's 4 bytes follow
  // at 26 and the second band's 3 at 30, so the frame ends at 33.
  EXPECT_EQ (Get16 (*Cmd, Description + 2), 26);
  EXPECT_EQ (Get16 (*Cmd, Description + 4), 26);
  EXPECT_EQ (Get16 (*Cmd, Description + 6), 4);
  EXPECT_EQ (Get16 (*Cmd, Description + 8), 30);
  EXPECT_EQ (Get16 (*Cmd, Description + 10), 3);
  std::vector<uint8_t>  Probe (Cmd->begin () + Description + 16, Cmd->begin () + Description + 16 + 33);
  EXPECT_EQ (Probe[0], 0x40);
  EXPECT_EQ (Get16 (Probe, 24), 0) << "empty SSID element";
  EXPECT_EQ (std::vector<uint8_t> (Probe.begin () + 26, Probe.end ()), Passive.Ie);

  // A directed scan: bit 2 and each channel's SSID bit; the antenna moves on.
  uint32_t     Antenna = Get32 (*Cmd, 36) >> 14;
  ScanRequest  Directed ({ 36, 40 }, WIFI_BAND_5GHZ, true);
  ASSERT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Directed.Record), EFI_SUCCESS);
  Cmd = LastCommand (*Chip, 0x51);
  EXPECT_EQ (Get32 (*Cmd, 12), 0x5u);
  EXPECT_EQ (Get32 (*Cmd, 24), 0u);
  EXPECT_EQ (Get32 (*Cmd, 764), 0x10000002u);
  EXPECT_EQ ((*Cmd)[56 + 1], 4);
  EXPECT_NE (Get32 (*Cmd, 36) >> 14, Antenna) << "antennas A and B in turn";

  // Both ends of the channel count: an empty list, and 52 channels, one more than the table's 51
  // slots.
  ScanRequest  None ({}, WIFI_BAND_2GHZ, false);
  EXPECT_EQ (gIwlNicOps.StartScan (gUndi.Current, &None.Record), EFI_INVALID_PARAMETER);
  ScanRequest  Many (std::vector<uint16_t> (52, 1), WIFI_BAND_2GHZ, false);
  EXPECT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Many.Record), EFI_INVALID_PARAMETER);

  // A killed radio fails the scan (no command, no scan running).
  ScanRequest  Again ({ 1 }, WIFI_BAND_2GHZ, false);
  gIwlTrans->Link->Status |= IWL_STATUS_RADIO_KILLED;
  EXPECT_TRUE (EFI_ERROR (gIwlNicOps.StartScan (gUndi.Current, &Again.Record)));
  EXPECT_EQ (Mvm ()->ScanState, 0u);
  gIwlTrans->Link->Status &= ~IWL_STATUS_RADIO_KILLED;
}

TEST_F (IntelWifiTest, TheScanRequestOfFamily15)
{
  // The controller, the chip's family, its NVM and the device id must all describe the same
  // adapter before the driver binding starts.
  MakeController (0x8086, 0x095A);
  Chip->Family       = 15;
  Chip->Firmware.Nvm = Family15 (0x0007);
  gIwlPciDeviceId    = 0x095A;
  EFI_DRIVER_BINDING_PROTOCOL  *B = Binding ();
  ASSERT_EQ (B->Start (B, Pci->Handle (), nullptr), EFI_SUCCESS);

  // The limit is lower for this family: 37 channels are refused here, though they would fit the 51
  // slots of the other command.
  ScanRequest  Many (std::vector<uint16_t> (37, 1), WIFI_BAND_2GHZ, false);
  EXPECT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Many.Record), EFI_INVALID_PARAMETER);

  // The firmware's status 1 accepts the scan; a passive scan has flags 0.
  Chip->Firmware.Scripts[0x80].Payload = { 1, 0, 0, 0 };
  ScanRequest  Passive ({ 1, 6 }, WIFI_BAND_2GHZ, false);
  ASSERT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Passive.Record), EFI_SUCCESS);
  const std::vector<uint8_t>  *Cmd = LastCommand (*Chip, 0x80);
  ASSERT_NE (Cmd, nullptr);
  // A passive scan's template has no SSID element: 24 + 7 = 31 bytes, so the command is 772 + 31 +
  // 32 = 835 bytes long.
  uint32_t  Probe = 24 + (uint32_t)Passive.Ie.size ();
  ASSERT_EQ (Cmd->size (), 772 + Probe + 16 * 2);
  EXPECT_EQ (Get16 (*Cmd, 0), 772 + Probe + 32);
  EXPECT_EQ ((*Cmd)[2], 0) << "passive";
  EXPECT_EQ ((*Cmd)[3], 2);
  EXPECT_EQ (Get16 (*Cmd, 4), 10);
  EXPECT_EQ (Get16 (*Cmd, 6), 1);
  EXPECT_EQ (Get16 (*Cmd, 8), 0) << "passive to active 0";
  EXPECT_EQ (Get32 (*Cmd, 20), 1u);
  EXPECT_EQ (Get32 (*Cmd, 24), 0x44u);
  EXPECT_EQ (Get16 (*Cmd, 28), Probe);
  EXPECT_EQ (Get32 (*Cmd, 68), 0xFFFFFFFFu);
  EXPECT_EQ (Get32 (*Cmd, 768), 1u);
  // The 16-byte channel entries follow the template directly, so their place shifts with its
  // length: 803 here, 805 in the directed scan below.
  size_t  Entry = 772 + Probe;
  EXPECT_EQ (Get32 (*Cmd, Entry), 1u) << "no SSID; bit 0 for the firmware without basic SSID (flag bit 12)";
  EXPECT_EQ (Get16 (*Cmd, Entry + 4), 1);
  EXPECT_EQ (Get16 (*Cmd, Entry + 12), 33);
  EXPECT_EQ (Get16 (*Cmd, Entry + 14), 120);

  // A directed 5 GHz scan: flags 0x20, dwell 2n + 22.  The firmware takes
  // no basic SSID (flag bit 12): the template carries an empty SSID
  // element and the SSID goes into the first slot.
  ScanRequest  Directed ({ 36 }, WIFI_BAND_5GHZ, true);
  ASSERT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Directed.Record), EFI_SUCCESS);
  Cmd   = LastCommand (*Chip, 0x80);
  Probe = 24 + 2 + (uint32_t)Directed.Ie.size ();
  EXPECT_EQ ((*Cmd)[2], 0x20);
  EXPECT_EQ (Get16 (*Cmd, 8), 1);
  EXPECT_EQ (Get16 (*Cmd, 28), Probe);
  EXPECT_EQ ((*Cmd)[772 + 25], 0);
  EXPECT_EQ ((*Cmd)[85], 4);
  EXPECT_EQ ((*Cmd)[86], 'h');
  // Bit 0 as in the passive scan, plus bit 1 for the SSID in the first slot.
  EXPECT_EQ (Get32 (*Cmd, 772 + Probe), 3u);
  EXPECT_EQ (Get16 (*Cmd, 772 + Probe + 12), 24);
  EXPECT_EQ (Get16 (*Cmd, 772 + Probe + 14), 110);

  // Any other status fails the scan and clears the scan state.
  Chip->Firmware.Scripts[0x80].Payload = { 0, 0, 0, 0 };
  EXPECT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Passive.Record), (EFI_STATUS)(INTN)-5);
  EXPECT_EQ (Mvm ()->ScanState, 0u);

  // With the radio killed the command is not sent, and the scan fails
  // rather than waiting for a completion that never comes.
  Chip->Firmware.Scripts[0x80].Payload = { 1, 0, 0, 0 };
  // The accepting status is scripted again first, so the failure below can come only from the
  // radio flag; the count then proves that nothing was sent.
  size_t  Sent = Chip->Firmware.Commands.size ();
  gIwlTrans->Link->Status |= IWL_STATUS_RADIO_KILLED;
  EXPECT_EQ (gIwlNicOps.StartScan (gUndi.Current, &Passive.Record), (EFI_STATUS)(INTN)-5);
  EXPECT_EQ (Mvm ()->ScanState, 0u);
  EXPECT_EQ (Chip->Firmware.Commands.size (), Sent);
  gIwlTrans->Link->Status &= ~IWL_STATUS_RADIO_KILLED;
}

TEST_F (IntelWifiTest, DequeueAndKeys)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  UNDI_DEVICE_RECORD    *Device = gUndi.Current;
  WIFI_RX_FRAME_RECORD  Frame;
  // A nonzero fill, so zeros found afterwards must have been written by DequeueFrame.
  std::memset (&Frame, 0x77, sizeof (Frame));
  for (UINT32 Queue : { 0u, 1u, 2u }) {
    // An empty ring returns 1, which has no error bit: EFI_ERROR would not catch it.
    EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, &Frame, Queue), (EFI_STATUS)1) << Queue;
    EXPECT_EQ (Frame.Length, 0u);
    EXPECT_EQ (Frame.Data[100], 0);
  }
  EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, nullptr, 1), EFI_INVALID_PARAMETER);

  // A management frame without a stored status comes with 40 zero bytes.
  UINT64  Page = 0;
  ASSERT_EQ (AllocateMemPoolPages (&Page, 1), EFI_SUCCESS);
  UINT8  *Bytes = (UINT8 *)(UINTN)Page;
  std::memset (Bytes, 0x5C, 64);
  WIFI_RX_QUEUES_RECORD  *Queues = Device->RxQueues;
  Queues->Mgmt[0] = { Bytes, 64, nullptr, Page };
  // Equal head and tail mean one queued frame here, not an empty ring. Taking it moves the head to
  // 513, not to slot 1.
  Queues->MgmtHead = Queues->MgmtTail = 0;
  std::memset (&Frame, 0x77, sizeof (Frame));
  EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, &Frame, 1), EFI_SUCCESS);
  EXPECT_EQ (Frame.Length, 64u);
  EXPECT_EQ (Frame.Data[63], 0x5C);
  EXPECT_EQ (std::vector<uint8_t> ((UINT8 *)&Frame.Status, (UINT8 *)&Frame.Status + 40), std::vector<uint8_t> (40, 0));
  EXPECT_EQ (Queues->MgmtHead, 513);
  // Success alone therefore does not prove that a frame was delivered.
  EXPECT_EQ (gIwlNicOps.DequeueFrame (Device, &Frame, 7), EFI_SUCCESS) << "other queues: nothing";

  // Keys: command 2 is refused; a failed install marks the key and is reported.
  WIFI_VIF_RECORD  Vif = {};
  WIFI_STA_RECORD  Sta = {};
  WIFI_KEY_RECORD  Key = {};
  Vif.Type   = WIFI_IFTYPE_STATION;
  Key.Cipher = WIFI_CIPHER_SUITE_TKIP;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vif, &Sta, 2, &Key), (EFI_STATUS)(INTN)-22);
  // Makes the layer below refuse the key. The value is not reset, and the disable call further
  // down must succeed all the same.
  Layers ().KeyResult = -5;
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vif, &Sta, WIFI_SET_KEY, &Key), (EFI_STATUS)(INTN)-5) << "a refused key is reported";
  // Key started zeroed, so 0xFF was written by the failed install.
  EXPECT_EQ (Key.HwKeyIndex, 0xFF);
  EXPECT_EQ (Key.Flags & 0x06, 0x06) << "TKIP: flags 2 and 4";
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vif, &Sta, WIFI_DISABLE_KEY, &Key), EFI_SUCCESS);

  // Without an adapter record the operations report a device error.
  VOID  *Adapter  = Device->Adapter;
  // Device is the shared current device, not a local copy, so the saved pointer must be put back
  // at the end.
  Device->Adapter = nullptr;
  UINT8  Mac[6];
  EXPECT_EQ (gIwlNicOps.GetMacAddress (Device, Mac), EFI_DEVICE_ERROR);
  EXPECT_EQ (gIwlNicOps.SetKey (Device, &Vif, &Sta, WIFI_SET_KEY, &Key), EFI_DEVICE_ERROR);
  EXPECT_EQ (gIwlNicOps.SetKey (nullptr, &Vif, &Sta, WIFI_SET_KEY, &Key), EFI_INVALID_PARAMETER);
  Device->Adapter = Adapter;
}

}  // namespace
}  // namespace iwltest
