// WMI-TLV against the chip model's firmware: every command as the firmware
// decodes it, builder refusals, and the events the firmware sends (service
// ready with its host-memory requests and service bits, ready, scan, start
// response, key installed, management frames).
#include "AthWifiFixture.h"
#include "AthFirmwareGenerator.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace athtest {
namespace {

using fwemu::AthChip;
using Bytes = std::vector<uint8_t>;

// The callbacks take no arguments, so they can only count in globals; the test that uses them sets
// both to zero first.
unsigned  gScansCompleted = 0;
unsigned  gKeysInstalled  = 0;
VOID EFIAPI ScanCompleted () { gScansCompleted++; }
VOID EFIAPI KeyInstalled () { gKeysInstalled++; }

class AthWmiTest : public AthWifiTest {
protected:
  EFI_STATUS BindThrough (unsigned Last)
  {
    Layers ().CoreStart = [Last] (ATH10K_ADAPTER_RECORD *Adapter) { return RunCoreStart (Adapter, Last); };
    EFI_STATUS  Status  = Start ();
    Adapter             = gAth10kAdapter;
    return Status;
  }

  // Needs at least one recorded command, since back () on an empty list is undefined.
  const AthChip::WmiCommand &Last () const { return Chip->WmiCommands ().back (); }

  // Bytes that do not fill a whole word are left off, so a value of 6 bytes gives one word. The
  // copy avoids reading words from a byte vector that may not be aligned for them.
  static std::vector<uint32_t> Words (const AthChip::WmiTlv &Tlv)
  {
    std::vector<uint32_t>  Out (Tlv.Value.size () / 4);
    if (!Out.empty ()) {
      std::memcpy (Out.data (), Tlv.Value.data (), Out.size () * 4);
    }
    return Out;
  }

  ATH10K_ADAPTER_RECORD  *Adapter = nullptr;
};

const UINT8  kPeer[6]  = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
const UINT8  kOwn[6]   = { 0x00, 0x03, 0x7F, 0x4A, 0x10, 0x27 };
const UINT8  kKey[16]  = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
const UINT8  kSsid[5]  = { 'l', 'a', 'b', '4', '5' };

// Packs the address low byte first, the last two bytes in a word of their own: kPeer becomes
// 0xDDCCBB0A and 0x01EE. The fourth byte is widened before its shift because a value of 0x80 or
// more would reach the sign bit of an int.
std::vector<uint32_t>
MacWords (const UINT8 *Mac)
{
  return { (uint32_t)Mac[0] | (Mac[1] << 8) | (Mac[2] << 16) | ((uint32_t)Mac[3] << 24), (uint32_t)Mac[4] | (Mac[5] << 8) };
}

TEST_F (AthWmiTest, EveryCommandAsTheFirmwareDecodesIt)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  Chip->KeepConnections = false;    // commands one by one, not a connection

  // In the expected words each channel is a nested TLV. Its first word 0x00500018 holds tag 80 in
  // the upper half and a length of 24 bytes, six words, in the lower. The two power values share
  // one word: 40 and 40 become 0x00282800, 60 and 60 become 0x003C3C00.
  ATH10K_WMI_CHANNEL_ARG  Channels[2] = {};
  Channels[0] = { 2412, 2412, 0, 1, 1, 1, 1, 0, 0, 40, 40, 6, 1 };
  Channels[1] = { 5260, 5260, 1, 0, 1, 1, 0, 1, 0, 60, 60, 0, 0 };

  ATH10K_WMI_SCAN_ARG  Scan = {};
  Scan.ScanId = 0; Scan.RequestId = 1; Scan.Priority = 1; Scan.NotifyFlags = 0x1F; Scan.ActiveDwell = 150; Scan.PassiveDwell = 150;
  Scan.MinRest = 50; Scan.MaxRest = 500; Scan.MaxScanTime = 20000; Scan.ProbeDelay = 5; Scan.ControlFlags = 0x1C;
  Scan.ChannelCount = 2; Scan.Channels[0] = 2412; Scan.Channels[1] = 5180;
  Scan.SsidCount = 1; Scan.Ssids[0].Length = 5; std::memcpy (Scan.Ssids[0].Ssid, kSsid, 5);
  Scan.BssidCount = 1; std::memset (Scan.Bssids[0], 0xFF, 6);
  // Five bytes take two words on the wire, 0x020103DD and 0x03, the rest being zero padding; the
  // fixed part of the command still gives the true length 5.
  UINT8  Ie[5] = { 0xDD, 3, 1, 2, 3 };
  Scan.IeLength = 5; Scan.Ie = Ie;

  ATH10K_WMI_VDEV_START_ARG  Start = {};
  Start.VdevId = 0; Start.BeaconInterval = 100; Start.DtimPeriod = 1; Start.Flags = 2; Start.SsidLength = 5; Start.Ssid = kSsid;
  // The same channel as in the scan list, so the start command must carry the same six words, this
  // time as a TLV of their own with tag 80.
  Start.BeaconRate = 0; Start.BeaconPower = 0; Start.DisableAck = 0; Start.Channel = Channels[1];

  ATH10K_WMI_INSTALL_KEY_ARG  Key = { 0, {}, 1, 2, 4, 16, kKey, 0, 0 };
  std::memcpy (Key.Peer, kPeer, 6);

  ATH10K_WMI_PEER_ASSOC_ARG  Assoc = {};
  std::memcpy (Assoc.Address, kPeer, 6);
  Assoc.AssociationId = 3; Assoc.PeerFlags = 0x1001; Assoc.Capability = 0x431; Assoc.ListenInterval = 1; Assoc.HtCapability = 0x1EC;
  Assoc.MaxMpdu = 65535; Assoc.MpduDensity = 6; Assoc.SpatialStreams = 1; Assoc.PhyMode = 5;
  // Five rates are padded to eight bytes, 0x160B0402 and 0x0C, while the count word stays 5. The
  // eight HT rates fill their two words exactly.
  Assoc.LegacyRateCount = 5; std::memcpy (Assoc.LegacyRates, "\x02\x04\x0B\x16\x0C", 5);
  Assoc.HtRateCount = 8; for (int I = 0; I < 8; I++) Assoc.HtRates[I] = (UINT8)I;
  Assoc.Vht = { 1, 2, 3, 4 };

  ATH10K_WMI_1C005_ARG  Odd = { 1, { 7, 8, 9 }, { 0x11, 0x22 }, {} };
  std::memcpy (Odd.Address, kPeer, 6);

  const auto  Mac = MacWords (kPeer);
  const auto  Own = MacWords (kOwn);
  // Several values are expected to change on the way: radio parameter 0x21 goes out as 0x22 and
  // virtual-device parameter 0x10 as 0x11, while peer parameter 4 stays 4. Scan id 0 and request
  // id 1 become 0xA000 and 0xA001, and scan flags 0x1C become 0x3C. The calls hold references to
  // the arguments above, which must outlive the table.
  struct {
    const char                                   *Name;
    std::function<INT32 ()>                      Send;
    uint32_t                                     Id;
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>>  Fixed;   ///< tag, its leading words
  } const  Cases[] = {
    { "radio parameter", [&] { return Ath10kWmiPdevSetParam (Adapter, 0x21, 1); }, 0x4003, { { 82, { 0, 0x22, 1 } } } },
    { "command 0x4005", [&] { return Ath10kWmiPdev4005 (Adapter); }, 0x4005, { { 166, { 0 } } } },
    { "scan channel list", [&] { return Ath10kWmiScanChanList (Adapter, 2, Channels); }, 0x3003,
      { { 79, { 2 } }, { 18, { 0x00500018, 2412, 2412, 0, 0x1941, 0x00282800, 6, 0x00500018, 5260, 5260, 0, 0x1C80, 0x003C3C00, 0 } } } },
    { "start scan", [&] { return Ath10kWmiStartScan (Adapter, &Scan); }, 0x3001,
      { { 77, { 0xA000, 0xA001, 0, 1, 0x1F, 150, 150, 50, 500, 0, 0, 0, 20000, 5, 0x3C, 0, 2, 1, 1, 5, 3 } }, { 16, { 2412, 5180 } },
        { 19, { 5, 0x3462616C, 0x35 } }, { 19, { 0xFFFFFFFF, 0xFFFF } }, { 17, { 0x020103DD, 0x03 } } } },
    { "virtual-device create", [&] { return Ath10kWmiVdevCreate (Adapter, 0, 2, 0, kOwn); }, 0x5001, { { 86, { 0, 2, 0, Own[0], Own[1] } } } },
    { "virtual-device start", [&] { return Ath10kWmiVdevStart (Adapter, &Start); }, 0x5003,
      { { 88, { 0, 0, 100, 1, 2, 5, 0x3462616C, 0x35 } }, { 80, { 5260, 5260, 0, 0x1C80, 0x003C3C00, 0 } }, { 18, {} } } },
    { "virtual-device up", [&] { return Ath10kWmiVdevUp (Adapter, 0, 3, kPeer); }, 0x5005, { { 92, { 0, 3, Mac[0], Mac[1] } } } },
    { "virtual-device parameter", [&] { return Ath10kWmiVdevSetParam (Adapter, 0, 0x10, 7); }, 0x5008, { { 95, { 0, 0x11, 7 } } } },
    { "install key", [&] { return Ath10kWmiInstallKey (Adapter, &Key); }, 0x5009,
      { { 96, { 0, Mac[0], Mac[1], 1, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0 } }, { 17, { 0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D } } } },
    { "peer create", [&] { return Ath10kWmiPeerCreate (Adapter, 0, kPeer, 0); }, 0x6001, { { 97, { 0, Mac[0], Mac[1], 0 } } } },
    { "peer parameter", [&] { return Ath10kWmiPeerSetParam (Adapter, 0, kPeer, 4, 9); }, 0x6004, { { 100, { 0, Mac[0], Mac[1], 4, 9 } } } },
    { "peer association", [&] { return Ath10kWmiPeerAssoc (Adapter, &Assoc); }, 0x6005,
      { { 101, { Mac[0], Mac[1], 0, 1, 3, 0x1001, 0x431, 1, 0x1EC, 65535, 6, 0, 1, 0, 5, 0, 0, 5, 8 } }, { 17, { 0x160B0402, 0x0C } },
        { 17, { 0x03020100, 0x07060504 } }, { 102, { 1, 2, 3, 4 } } } },
    { "station power-save parameter", [&] { return Ath10kWmiStaPsParam (Adapter, 0, 1, 0); }, 0x9002, { { 109, { 0, 1, 0 } } } },
    { "command 0x1C005", [&] { return Ath10kWmiVdev1C005 (Adapter, &Odd); }, 0x1C005, { { 127, { 1, 7, 8, 9 } }, { 128, { 0x11, 0x22, Mac[0], Mac[1] } } } },
    { "peer delete", [&] { return Ath10kWmiPeerDelete (Adapter, 0, kPeer); }, 0x6002, { { 98, { 0, Mac[0], Mac[1] } } } },
    { "virtual-device down", [&] { return Ath10kWmiVdevDown (Adapter, 0); }, 0x5007, { { 94, { 0 } } } },
    { "virtual-device stop", [&] { return Ath10kWmiVdevStop (Adapter, 0); }, 0x5006, { { 93, { 0 } } } },
    { "virtual-device delete", [&] { return Ath10kWmiVdevDelete (Adapter, 0); }, 0x5002, { { 87, { 0 } } } },
  };
  for (const auto &Case : Cases) {
    size_t  Before = Chip->WmiCommands ().size ();
    ASSERT_EQ (Case.Send (), 0) << Case.Name;
    fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);          // credits come back
    // One call must give exactly one command; otherwise Last () would describe some other command
    // in the checks below.
    ASSERT_EQ (Chip->WmiCommands ().size (), Before + 1) << Case.Name;
    EXPECT_EQ (Last ().Id, Case.Id) << Case.Name;
    ASSERT_EQ (Last ().Tlvs.size (), Case.Fixed.size ()) << Case.Name;
    for (size_t Index = 0; Index < Case.Fixed.size (); Index++) {
      EXPECT_EQ (Last ().Tlvs[Index].Tag, Case.Fixed[Index].first) << Case.Name << " TLV " << Index;
      auto  Got = Words (Last ().Tlvs[Index]);
      // Only the leading words listed in the table are compared, so an empty list, as for tag 18
      // in the virtual-device start, checks the tag alone. A value shorter than its list still
      // fails, because it is never extended.
      Got.resize (std::min (Got.size (), Case.Fixed[Index].second.size ()));
      EXPECT_EQ (Got, Case.Fixed[Index].second) << Case.Name << " TLV " << Index;
    }
  }
  // The loop would overlook extra trailing words, so the size of the last command, the
  // virtual-device delete, is checked exactly: one word.
  EXPECT_EQ (Last ().Tlvs[0].Value.size (), 4u);
}

TEST_F (AthWmiTest, InitCarriesTheHostMemoryTheFirmwareAskedFor)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  ASSERT_FALSE (Chip->WmiCommands ().empty ());
  const auto  &Init = Chip->WmiCommands ().front ();
  ASSERT_EQ (Init.Id, 1u);
  // The 12 added bytes are three TLV headers of four bytes each. The parts are 7 words and a
  // header (32), 39 words and a header (160), and an empty chunk list that is a header alone (4).
  EXPECT_EQ (Init.Tlvs[0].Value.size () + Init.Tlvs[1].Value.size () + Init.Tlvs[2].Value.size () + 12, 196u) << "32 + 160 + 4";
  // The last word counts the host-memory chunks: 0 here, 2 in the second half of the test.
  EXPECT_EQ (Words (Init.Tlvs[0]), (std::vector<uint32_t>{ 0x01000000, 53, 0x5F414351, 0x00004C4D, 0, 0, 0 }));
  auto  Resource = Words (Init.Tlvs[1]);
  ASSERT_EQ (Resource.size (), 39u);
  EXPECT_EQ ((std::vector<uint32_t> (Resource.begin (), Resource.begin () + 4)), (std::vector<uint32_t>{ 4, 35, 4, 4 })) << "host service 37";
  EXPECT_EQ (Resource[28], 1056u);
  EXPECT_EQ (Unbind (), EFI_SUCCESS);

  // Two requests: 2 units of 4096 bytes, and flag bit 0 (17 units) of 100.
  MakeController (AthChip::kVendorId, AthChip::kDeviceId);
  // The new controller brings a new chip model, so its service-ready profile is set after
  // MakeController and before the bind that reads it.
  Layers ()                       = StandIns ();
  // Each entry is request id, unit size, flag and unit count. The first needs 2 times 4096, or
  // 8192 bytes. In the second the flag replaces the count of 0 with 17 units, so 17 times 100
  // gives 1700.
  Chip->ServiceReady.HostMemory   = { { 5, 4096, 0, 2 }, { 6, 100, 1, 0 } };
  Chip->ServiceReady.Services     = { 0, 1 };
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  const auto  &Chunked = Chip->WmiCommands ().front ();
  EXPECT_EQ (Words (Chunked.Tlvs[0])[6], 2u);
  auto  ChunkedResource = Words (Chunked.Tlvs[1]);
  // Words 2 and 3 of the resource configuration follow the service: 4 and 4 with it above, 0 and 0
  // without it.
  EXPECT_EQ (ChunkedResource[2], 0u) << "no host service 37";
  EXPECT_EQ (ChunkedResource[3], 0u);
  ASSERT_EQ (Chip->InitChunks ().size (), 2u) << "read through the controller's mappings";
  EXPECT_EQ (Chip->InitChunks ()[0].RequestId, 5u);
  EXPECT_EQ (Chip->InitChunks ()[0].Length, 8192u);
  EXPECT_EQ (Chip->InitChunks ()[1].RequestId, 6u);
  EXPECT_EQ (Chip->InitChunks ()[1].Length, 1700u);
  EXPECT_EQ (Unbind (), EFI_SUCCESS);
  // The chunks stay allocated while the firmware uses them, so the unbind has to give them back
  // along with the rest.
  ExpectControllerReleased ("host memory returned");
}

TEST_F (AthWmiTest, RefusalsAndMissingOperations)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  Chip->KeepConnections = false;    // commands one by one, not a connection
  size_t  Before = Chip->WmiCommands ().size ();

  // Each argument below breaks one rule and leaves the others alone, so a refusal points to that
  // rule. An SSID, for instance, may have at most 32 bytes, and this one claims 33.
  ATH10K_WMI_VDEV_START_ARG  Hidden = {};
  Hidden.Flags = ATH10K_WMI_VDEV_START_HIDDEN_SSID;
  UINT8                      Long[33] = {};
  ATH10K_WMI_VDEV_START_ARG  TooLong = {};
  TooLong.SsidLength = 33; TooLong.Ssid = Long;
  // Cipher and key bytes have to agree: 16 bytes with cipher 0 and no bytes with cipher 4 are both
  // refused. Cipher 0 with no bytes is the valid way to remove a key.
  ATH10K_WMI_INSTALL_KEY_ARG  NoCipherWithKey = { 0, {}, 0, 0, 0, 16, kKey, 0, 0 };
  ATH10K_WMI_INSTALL_KEY_ARG  CipherWithoutKey = { 0, {}, 0, 0, 4, 0, nullptr, 0, 0 };
  ATH10K_WMI_PEER_ASSOC_ARG   Dense = {};
  Dense.MpduDensity = 17;
  ATH10K_WMI_PEER_ASSOC_ARG   Rates = {};
  Rates.LegacyRateCount = 129;
  ATH10K_WMI_SCAN_ARG         Scan = {};
  UINT8                       Ie[257] = {};
  Scan.IeLength = 257; Scan.Ie = Ie;
  ATH10K_WMI_SCAN_ARG         Channels = {};
  Channels.ChannelCount = 65;

  EXPECT_EQ (Ath10kWmiVdevStart (Adapter, &Hidden), -12);
  EXPECT_EQ (Ath10kWmiVdevStart (Adapter, &TooLong), -12);
  EXPECT_EQ (Ath10kWmiInstallKey (Adapter, &NoCipherWithKey), -12);
  EXPECT_EQ (Ath10kWmiInstallKey (Adapter, &CipherWithoutKey), -12);
  EXPECT_EQ (Ath10kWmiPeerAssoc (Adapter, &Dense), -12);
  EXPECT_EQ (Ath10kWmiPeerAssoc (Adapter, &Rates), -12);
  EXPECT_EQ (Ath10kWmiStartScan (Adapter, &Scan), -12);
  EXPECT_EQ (Ath10kWmiStartScan (Adapter, &Channels), -12);
  ATH10K_WMI_INSTALL_KEY_ARG  Removal = { 0, {}, 0, 0, 0, 0, nullptr, 0, 0 };
  EXPECT_EQ (Ath10kWmiInstallKey (Adapter, &Removal), 0) << "cipher 0 without key bytes is accepted";
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  // The one new command is the key removal. A refused call must not reach the firmware at all, so
  // the eight refusals add nothing.
  EXPECT_EQ (Chip->WmiCommands ().size (), Before + 1);
  EXPECT_EQ (Unbind (), EFI_SUCCESS);

  // A firmware of another WMI family: no operations, every command -45.
  MakeController (AthChip::kVendorId, AthChip::kDeviceId);
  Layers () = StandIns ();
  // Takes the default container and changes only element 5, whose four bytes are a little-endian
  // word, here 2. The vector has to stay alive during the bind, because the global firmware record
  // only points to its data.
  std::vector<uint8_t>  Container = fwemu::BuildAthContainer ([] {
    auto  Elements = fwemu::AthDefaultElements ();
    for (auto &Element : Elements) {
      if (Element.Id == 5) {
        Element.Data = { 2, 0, 0, 0 };
      }
    }
    return Elements;
  }());
  // The record is global to the driver, so the shipped one is saved here and put back once the
  // bind has read the replacement.
  ATH10K_FIRMWARE_FILES  Shipped = gAth10kFirmwareFiles;
  gAth10kFirmwareFiles.Container     = Container.data ();
  gAth10kFirmwareFiles.ContainerSize = Container.size ();
  // Step 9 ends after the WMI attach and the bus start, before any wait for an event. The attach
  // itself is expected to succeed; only the commands that follow report the absent operations.
  ASSERT_EQ (BindThrough (9), EFI_SUCCESS);
  gAth10kFirmwareFiles = Shipped;
  Adapter = gAth10kAdapter;
  EXPECT_EQ (Ath10kWmiPdevSetParam (Adapter, 0, 1), -45);
  EXPECT_EQ (Ath10kWmiVdevCreate (Adapter, 0, 2, 0, kOwn), -45);
  EXPECT_EQ (Ath10kWmiCmdInit (Adapter), -45);
  EXPECT_EQ (Ath10kWmiVdevDelete (Adapter, 0), -45);
}

TEST_F (AthWmiTest, ServiceReadyTheHostRefuses)
{
  // Each profile spoils one thing in an event that is otherwise valid. In the last case the first
  // request is good and the second has unit size 0, so 4 units come to nothing; anything allocated
  // for the first must be returned as well.
  struct {
    const char                            *Name;
    std::function<void (AthChip &)>       Profile;
  } const  Cases[] = {
    { "ABI namespace of another family", [] (AthChip &C) { C.ServiceReady.Abi[2] = 0x5F414352; } },
    { "ABI version", [] (AthChip &C) { C.ServiceReady.Abi[0] = 0x02000000; } },
    { "17 host-memory requests", [] (AthChip &C) { C.ServiceReady.HostMemory.assign (17, { 1, 64, 0, 1 }); } },
    { "a request for nothing", [] (AthChip &C) { C.ServiceReady.HostMemory = { { 1, 64, 0, 1 }, { 2, 0, 0, 4 } }; } },
  };
  for (const auto &Case : Cases) {
    MakeController (AthChip::kVendorId, AthChip::kDeviceId);
    Layers () = StandIns ();
    Case.Profile (*Chip);
    // The refusal itself is not reported. The wait for service ready runs out after 100 polls, its
    // code becomes the result of the bind, and RunCoreStart closes the service timer on the way
    // out.
    EXPECT_EQ (BindThrough (17), ATH10K_STATUS (-60)) << Case.Name << ": event bit 1 stays clear, the start times out";
    EXPECT_EQ (Chip->WmiCommands ().size (), 0u) << Case.Name << ": no init";
    ExpectControllerReleased (Case.Name);
  }
}

TEST_F (AthWmiTest, FirmwareServicesBecomeHostServiceBits)
{
  // Firmware numbers do not carry over one to one: services 0, 1, 2, 3 and 12 give 0x100B, host
  // bits 0, 1, 3 and 12, so five services yield four bits. Host bits run on from word to word, so
  // 0x221 in the second word means host services 32, 37 and 41.
  struct {
    std::vector<uint32_t>  Services;
    uint32_t               BitmapBytes;
    std::array<uint32_t, 3>  Host;
  } const  Cases[] = {
    { { 0, 1, 2, 3, 12 }, 128, { 0x0000100B, 0, 0 } },
    { { 13, 30, 31 }, 128, { 0x80004000, 0, 0 } },
    { { 59, 60, 65, 69, 70 }, 128, { 0, 0x00000221, 0 } },
    { { 12, 65 }, 16, { 0x00001000, 0, 0 } },       // service 65 lies beyond a 16-byte map
    { { 3 }, 3, { 0, 0, 0 } },                     // a map shorter than one word
  };
  for (const auto &Case : Cases) {
    // The map is read once per start, so every case needs a controller and a bind of its own, and
    // the unbind at the end makes room for the next.
    MakeController (AthChip::kVendorId, AthChip::kDeviceId);
    Layers ()                       = StandIns ();
    Chip->ServiceReady.Services     = Case.Services;
    Chip->ServiceReady.BitmapBytes  = Case.BitmapBytes;
    ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
    Adapter = gAth10kAdapter;
    EXPECT_EQ (Adapter->HostServiceMap[0], Case.Host[0]) << Case.Services.size ();
    EXPECT_EQ (Adapter->HostServiceMap[1], Case.Host[1]) << Case.Services.size ();
    EXPECT_EQ (Adapter->HostServiceMap[2], Case.Host[2]) << Case.Services.size ();
    EXPECT_EQ (Unbind (), EFI_SUCCESS);
  }
}

TEST_F (AthWmiTest, ServiceReadyValuesAndChainMasks)
{
  // The chain count is held to 3 before the masks are made from it, so 5 gives three low bits, 7,
  // rather than 0x1F. The second ABI word splits into halves: 0x12345678 becomes build 0x1234 and
  // 0x5678.
  Chip->ServiceReady.Chains        = 5;
  Chip->ServiceReady.PhyCapability = 3;
  Chip->ServiceReady.Abi[1]        = 0x12345678;
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  const auto  &Values = gAth10kAdapter->ServiceReady;
  EXPECT_EQ (Values.NumRfChains, 3u) << "at most 3";
  EXPECT_EQ (Values.TxChainMask, 7u);
  EXPECT_EQ (Values.RxChainMask, 7u);
  EXPECT_EQ (Values.HtCapability, Chip->ServiceReady.HtCapability);
  EXPECT_EQ (Values.VhtCapability, Chip->ServiceReady.VhtCapability);
  EXPECT_EQ (Values.MaxTxPower, 63u);
  EXPECT_EQ (Values.FirmwareVersionMajor, 1u);
  EXPECT_EQ (Values.BuildMajor, 0x1234u);
  EXPECT_EQ (Values.BuildMinor, 0x5678u);
}

TEST_F (AthWmiTest, EventsReachTheAdapterAndTheStation)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  // The driver gets a pointer to this local, so the pointer has to be cleared before the test
  // ends; the last part of the test does that.
  WIFI_NIC_CALLBACKS  Callbacks = {};
  Callbacks.ScanCompleted       = ScanCompleted;
  Callbacks.KeyInstalled        = KeyInstalled;
  gAth10kDevice->RxQueues->Callbacks = &Callbacks;
  gScansCompleted = gKeysInstalled = 0;
  // A sent event is handled only when virtual time moves on and the driver's service timer gets to
  // run, so each check comes after a call of this.
  auto  Deliver = [] { fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs); };

  // Ready sets the MAC address; a ready TLV too short, or one that claims
  // more bytes than the event holds, changes nothing.
  Chip->MacAddress = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
  // Both bad events are filled with 0x77, so accepting either would leave 0x77 in the MAC address.
  Bytes  Short = AthChip::Tlv (35, Bytes (20, 0x77));
  Bytes  Over  = AthChip::Tlv (35, Bytes (36, 0x77));
  // The first header byte is the low byte of the length. Raising it from 36 to 40 makes the TLV
  // claim four bytes that were not sent.
  Over[0]      = 40;
  Chip->SendWmiEvent (2, Short);
  Chip->SendWmiEvent (2, Over);
  Deliver ();
  EXPECT_NE (gAth10kAdapter->MacAddress[0], 0x77);
  Chip->SendReady ();
  Deliver ();
  EXPECT_EQ (std::memcmp (gAth10kAdapter->MacAddress, Chip->MacAddress.data (), 6), 0);

  // Scan: only completion reaches the station; key installed always does.
  Chip->SendScanEvent (1, 2412);
  // Type 2 is the completion and type 1 is not, so two scan events must give one callback.
  Chip->SendScanEvent (2, 2412);
  Chip->SendKeyInstalled ();
  Deliver ();
  EXPECT_EQ (gScansCompleted, 1u);
  EXPECT_EQ (gKeysInstalled, 1u);

  // Start response: status 0 confirms, status 1 does not.
  gAth10kAdapter->EventWord &= ~(UINT32)ATH10K_EVENT_VDEV_START;
  // The bit was cleared just before, so it can only be set again by a response. The failing status
  // goes first; after a successful one the bit would already be set and prove nothing.
  Chip->SendVdevStartResponse (0, 1);
  Deliver ();
  EXPECT_EQ (gAth10kAdapter->EventWord & ATH10K_EVENT_VDEV_START, 0u);
  Chip->SendVdevStartResponse (0, 0);
  Deliver ();
  EXPECT_NE (gAth10kAdapter->EventWord & ATH10K_EVENT_VDEV_START, 0u);

  // Without callbacks nothing is called.
  gAth10kDevice->RxQueues->Callbacks = nullptr;
  // The callback table is null at this point, so the handlers have to check it before they call
  // through it. The count stays at the 1 from the earlier completion.
  Chip->SendScanEvent (2, 2412);
  Chip->SendKeyInstalled ();
  Deliver ();
  EXPECT_EQ (gScansCompleted, 1u);
}

TEST_F (AthWmiTest, ManagementFramesGoToTheSorter)
{
  ASSERT_EQ (BindThrough (17), EFI_SUCCESS);
  // Builds a 40-byte frame from the two frame control bytes. The filler 0x33 differs from the
  // control bytes the cases use.
  auto  Frame = [] (uint8_t Fc0, uint8_t Fc1) {
    Bytes  F (40, 0x33);
    F[0] = Fc0;
    F[1] = Fc1;
    return F;
  };
  // The signal is the SNR less 95, held to what an INT8 carries whatever
  // SNR the chip sends; channel 14 is the last of the 2.4 GHz band.
  struct {
    const char  *Name;
    // In the 2.4 GHz band the frequency is 2407 plus 5 per channel, so 6 gives 2437, except
    // channel 14 at 2484. In the 5 GHz band it is 5000 plus 5 per channel, so 165 gives 5825.
    // Channels 0, 15 and 166 lie just outside the accepted ranges and drop the frame.
    uint32_t    Channel;
    // 60 gives -35 and 222 gives exactly 127, the largest INT8; 300 would give 205 and is held at
    // 127. 0x8000003C looks like 60 if only its low byte is used, and all ones looks like -1 if
    // taken as signed, so both catch arithmetic done in too narrow or signed a type.
    uint32_t    Snr;
    // Bits 0, 3 and 5 each drop the frame. Bit 4 lets it through and shows up as receive flag 0x1.
    uint32_t    Status;
    Bytes       Body;
    bool        Sorted;
    uint16_t    Frequency;
    int8_t      Signal;
    // Of the protected frames, deauthentication gets 0x1A, action and disassociation get 0x2, and
    // authentication gets none.
    uint32_t    Flags;
    // The second frame control byte as the sorter sees it. The protected bit 0x40 is cleared only
    // for the deauthentication frame and stays set in the other three.
    uint8_t     Fc1;
  } const  Cases[] = {
    { "beacon on channel 6", 6, 60, 0, Frame (0x80, 0), true, 2437, -35, 0, 0 },
    { "probe response on channel 36", 36, 60, 0, Frame (0x50, 0), true, 5180, -35, 0, 0 },
    { "channel 1", 1, 60, 0, Frame (0x80, 0), true, 2412, -35, 0, 0 },
    { "channel 14", 14, 60, 0, Frame (0x80, 0), true, 2484, -35, 0, 0 },
    { "channel 165", 165, 60, 0, Frame (0x80, 0), true, 5825, -35, 0, 0 },
    { "channel 15", 15, 60, 0, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "channel 0", 0, 60, 0, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "channel 166", 166, 60, 0, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "SNR 0", 6, 0, 0, Frame (0x80, 0), true, 2437, -95, 0, 0 },
    { "SNR 222", 6, 222, 0, Frame (0x80, 0), true, 2437, 127, 0, 0 },
    { "SNR 300", 6, 300, 0, Frame (0x80, 0), true, 2437, 127, 0, 0 },
    { "SNR with the top bit set", 6, 0x8000003C, 0, Frame (0x80, 0), true, 2437, 127, 0, 0 },
    { "SNR all ones", 6, 0xFFFFFFFF, 0, Frame (0x80, 0), true, 2437, 127, 0, 0 },
    { "status bit 0", 6, 60, 1, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "status bit 3", 6, 60, 8, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "status bit 5", 6, 60, 0x20, Frame (0x80, 0), false, 0, 0, 0, 0 },
    { "status bit 4", 6, 60, 0x10, Frame (0x80, 0), true, 2437, -35, 0x1, 0 },
    { "protected authentication", 6, 60, 0, Frame (0xB0, 0x40), true, 2437, -35, 0, 0x40 },
    { "protected deauthentication", 6, 60, 0, Frame (0xC0, 0x40), true, 2437, -35, 0x1A, 0 },
    { "protected action", 6, 60, 0, Frame (0xD0, 0x40), true, 2437, -35, 0x2, 0x40 },
    { "protected disassociation", 6, 60, 0, Frame (0xA0, 0x40), true, 2437, -35, 0x2, 0x40 },
  };
  for (const auto &Case : Cases) {
    // The log grows with every frame, so it is emptied for each case; entry 0 is then the frame
    // just sent.
    Layers ().Sorted.clear ();
    Chip->SendMgmtRx (Case.Channel, Case.Snr, Case.Status, Case.Body);
    fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
    // Has to stop the test on a mismatch, because the checks below read the first entry.
    ASSERT_EQ (Layers ().Sorted.size (), Case.Sorted ? 1u : 0u) << Case.Name;
    if (Case.Sorted) {
      const auto  &Got = Layers ().Sorted[0];
      EXPECT_EQ (Got.Frame.size (), Case.Body.size ()) << Case.Name;
      EXPECT_EQ (Got.Status.Frequency, Case.Frequency) << Case.Name;
      EXPECT_EQ (Got.Status.Band, (Case.Frequency < 5000) ? WIFI_BAND_2GHZ : WIFI_BAND_5GHZ) << Case.Name;
      EXPECT_EQ (Got.Status.Signal, Case.Signal) << Case.Name;
      EXPECT_EQ (Got.Status.Flags, Case.Flags) << Case.Name;
      EXPECT_EQ (Got.Frame[1], Case.Fc1) << Case.Name;
    }
  }

  // A frame longer than the event holds is dropped; so is an event without its header.
  Layers ().Sorted.clear ();
  // The fifth header word is the frame length. It claims 64 bytes while the body TLV appended
  // below holds 40, so trusting it would read past the event.
  Bytes  Tlvs = AthChip::Tlv (44, AthChip::Words ({ 6, 60, 0, 0, 64, 0 }));
  Bytes  Body = AthChip::Tlv (17, Bytes (40, 0x80));
  Tlvs.insert (Tlvs.end (), Body.begin (), Body.end ());
  Chip->SendWmiEvent (0x7001, Tlvs);
  // The same body without the tag 44 header in front: there is no channel, signal or length to
  // work from.
  Chip->SendWmiEvent (0x7001, AthChip::Tlv (17, Bytes (40, 0x80)));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_TRUE (Layers ().Sorted.empty ());

  // When the sorter keeps the page, the adapter leaves it alone.
  Layers ().SorterTakes = true;
  Chip->SendMgmtRx (1, 50, 0, Frame (0x80, 0));
  fw::Dxe ().AdvanceTime (20 * fw::kNsPerMs);
  EXPECT_EQ (Layers ().Sorted.size (), 1u);
  EXPECT_EQ (Unbind (), EFI_SUCCESS);
}

}  // namespace
}  // namespace athtest
