// The AthWifiDxe image joins networks end to end: loaded on the boot-service
// emulator, bound to the chip model by ConnectController, its interface
// brought up by the network-stack stand-in, driven through Wireless MAC
// Connection II and UNDI, with an access point on the emulated air, the
// authenticator behind it and the PSK supplicant.  Assertions are on what
// the firmware model holds and what the access point received.
#include "AthConnectionFixture.h"

namespace {

using namespace athtest;

// ===========================================================================
// Joining, data both ways, leaving
// ===========================================================================

class AthJoinTest : public AthConnectionTest, public ::testing::WithParamInterface<Network> {};

TEST_P (AthJoinTest, JoinCarryDataAndLeave)
{
  const Network  &Net = GetParam ();
  const char     *Dir = std::getenv ("FW_BINARY_DIR");
  std::string    Pcap = std::string ((Dir != nullptr) ? Dir : ".") + "/AthJoin-" + Net.Name + ".pcap";
  ASSERT_TRUE (Air.RecordTo (Pcap));
  AddNetwork (Net);
  Bind ();
  EXPECT_EQ (Stack.Log, (std::vector<std::string>{ "START=0", "GET_INIT_INFO=0", "INITIALIZE=0", "RECEIVE_FILTERS=0" }));
  EXPECT_FALSE (MediaPresent ());

  // The air's networks, once the firmware has dwelt 150 ms on each of the
  // 14 + 25 channels.
  uint64_t  Asked = fw::Dxe ().NowNs ();
  ASSERT_EQ (Wmc->GetNetworks (Wmc, &Caller.Scan), EFI_SUCCESS);
  WaitForScan ();
  ASSERT_EQ (Caller.ScanSignals, 1);
  EXPECT_GE (fw::Dxe ().NowNs () - Asked, 39 * 150 * fw::kNsPerMs);
  ASSERT_EQ (Caller.Scan.Status, EFI_SUCCESS);
  ASSERT_NE (Caller.Scan.Result, nullptr);
  ASSERT_EQ (Caller.Scan.Result->NumOfNetworkDesc, 1);
  EXPECT_EQ (std::string ((const char *)Caller.Scan.Result->NetworkDesc[0].Network.SSId.SSId,
                          Caller.Scan.Result->NetworkDesc[0].Network.SSId.SSIdLen), kSsid);
  BS ()->FreePool (Caller.Scan.Result);

  // Join.
  ASSERT_EQ (Join (), EFI_SUCCESS) << "refusals " << Ap->Authenticator.Refusals.size () << " supplicant refused " << Psk.RefusedMessages;
  EXPECT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
  EXPECT_TRUE (Ap->Authenticator.PortOpen ());
  EXPECT_TRUE (Ap->Authenticator.Refusals.empty ()) << Ap->Authenticator.Refusals.front ();

  // What the firmware holds: the device up on the access point's channel,
  // the peer associated, the keys.
  ASSERT_EQ (Chip->Vdevs ().size (), 1u);
  const auto  &Device = Chip->Vdevs ().begin ()->second;
  EXPECT_EQ (Device.State, fwemu::AthChip::VdevState::Up);
  EXPECT_EQ (Device.Frequency, 2437u);
  EXPECT_EQ (Device.Type, 2u);
  EXPECT_EQ (Device.Aid, Ap->Ap.Script.Aid);
  EXPECT_TRUE (std::equal (kBss.begin (), kBss.end (), Device.Bssid.begin ()));
  const auto  *Peer = ApPeer ();
  ASSERT_NE (Peer, nullptr);
  EXPECT_TRUE (Peer->Associated);
  EXPECT_EQ (Peer->Assoc.AssociationId, Ap->Ap.Script.Aid);
  EXPECT_EQ (Peer->Assoc.ListenInterval, 1u);
  EXPECT_EQ (Peer->Assoc.PhyMode, 1u) << "11g: an OFDM rate on 2.4 GHz";
  EXPECT_EQ (Peer->Assoc.LegacyRates.size (), 8u);
  EXPECT_EQ (Peer->Params.count (255), 1u) << "the peer authorised";
  size_t  Installed = 0;
  for (const auto &[Slot, Key] : Chip->Keys ()) {
    EXPECT_EQ (Key.Cipher, Net.ChipCipher);
    EXPECT_EQ (Key.Data.size (), Net.KeyBytes);
    Installed++;
  }
  EXPECT_EQ (Installed, (Net.ChipCipher == 0) ? 0u : 2u) << "pairwise and group";
  if (Net.ChipCipher == 2) {
    // The Michael keys as the driver sends them: transmit at 16-23, receive at 24-31.
    const Bytes  &Ptk = Ap->Authenticator.Ptk ();
    for (const auto &[Slot, Key] : Chip->Keys ()) {
      if (!std::get<2> (Slot)) {
        EXPECT_TRUE (std::equal (Key.Data.begin () + 16, Key.Data.begin () + 24, Ptk.begin () + 32 + 24));
        EXPECT_TRUE (std::equal (Key.Data.begin () + 24, Key.Data.begin () + 32, Ptk.begin () + 32 + 16));
      }
    }
  }
  EXPECT_TRUE (MediaPresent ());

  // Data out, decrypted at the access point with rising packet numbers.
  for (uint8_t Round = 0; Round < 3; Round++) {
    EXPECT_EQ (Transmit ((uint8_t)(0x50 + Round)), PXE_STATCODE_SUCCESS);
  }
  ASSERT_EQ (Ap->Authenticator.Delivered.size (), 3u) << (Ap->Authenticator.Refusals.empty () ? "" : Ap->Authenticator.Refusals.back ());
  for (size_t Index = 0; Index < 3; Index++) {
    const auto  &D = Ap->Authenticator.Delivered[Index];
    EXPECT_EQ (D.Ethernet[14], 0x50 + Index);
    EXPECT_EQ (D.Protected, Net.ChipCipher != 0);
    EXPECT_TRUE (std::equal (Station.begin (), Station.end (), D.Transmitter.begin ()));
    if ((Index > 0) && (Net.ChipCipher != 0)) {
      EXPECT_GT (D.PacketNumber, Ap->Authenticator.Delivered[Index - 1].PacketNumber);
    }
  }
  EXPECT_EQ (Ap->Authenticator.Delivered.back ().Ethernet, Sent);

  // A reply comes back; a plaintext frame forged from the access point does not.
  Ap->SendToStation (Reply (0xC5));
  Advance (20);
  EXPECT_EQ (Receive (), Reply (0xC5));
  if (Net.ChipCipher != 0) {
    Ap->SendToStation (Reply (0xEE), false);
    Advance (20);
    EXPECT_TRUE (Receive ().empty ()) << "plaintext on a protected network";

    // A frame the chip fails to decrypt, and a TKIP frame whose Michael
    // MIC fails, are not delivered; the next good frame is.
    Chip->NextRxDecryptError = true;
    Ap->SendToStation (Reply (0xD1));
    Advance (20);
    EXPECT_FALSE (Chip->NextRxDecryptError) << "the chip met the damaged frame";
    EXPECT_TRUE (Receive ().empty ()) << "a frame that failed decryption";
    if (Net.ChipCipher == 2) {
      Chip->NextRxMicError = true;
      Ap->SendToStation (Reply (0xD2));
      Advance (20);
      EXPECT_FALSE (Chip->NextRxMicError) << "the chip met the frame";
      EXPECT_TRUE (Receive ().empty ()) << "a frame whose MIC failed";
    }
    Ap->SendToStation (Reply (0xD3));
    Advance (20);
    EXPECT_EQ (Receive (), Reply (0xD3));
  }

  // Leave: peer, device down, stop, delete, in that order; nothing remains.
  size_t  Logged = Chip->ConnectionLog.size ();
  EXPECT_EQ (Leave (), EFI_SUCCESS);
  std::vector<std::string>  Tail (Chip->ConnectionLog.begin () + (long)Logged, Chip->ConnectionLog.end ());
  EXPECT_EQ (Tail, (std::vector<std::string>{ "peer delete", "vdev down 0", "vdev stop 0", "vdev delete 0" }));
  EXPECT_TRUE (Chip->Peers ().empty ());
  EXPECT_TRUE (Chip->Keys ().empty ());
  EXPECT_TRUE (Chip->Vdevs ().empty ()) << "the id is free again";
  EXPECT_FALSE (MediaPresent ());

  // Join again: a fresh start with its own confirmation.
  size_t  Starts = Count ("vdev start 0");
  ASSERT_EQ (Join (), EFI_SUCCESS);
  EXPECT_EQ (Count ("vdev start 0"), Starts + 1);
  EXPECT_EQ (Chip->Vdevs ().begin ()->second.State, fwemu::AthChip::VdevState::Up);
  EXPECT_EQ (Transmit (0x77), PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Ap->Authenticator.Delivered.back ().Ethernet, Sent);

  // The access point's deauthentication ends it the same way.
  Logged = Chip->ConnectionLog.size ();
  Ap->Ap.Deauthenticate (fwair::MacAddress { Station[0], Station[1], Station[2], Station[3], Station[4], Station[5] });
  Advance (500);
  Tail.assign (Chip->ConnectionLog.begin () + (long)Logged, Chip->ConnectionLog.end ());
  EXPECT_EQ (Tail, (std::vector<std::string>{ "peer delete", "vdev down 0", "vdev stop 0", "vdev delete 0" }));
  EXPECT_TRUE (Chip->Vdevs ().empty ());

  EXPECT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Pci->Mappings ().empty ());
  EXPECT_TRUE (Pci->Buffers ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ()) << Chip->Violations ().front ();
  EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);

  Air.StopRecording ();
  bool  Ok = false;
  auto  Records = fwair::AirPcap::Read (Pcap, &Ok);
  EXPECT_TRUE (Ok);
  EXPECT_EQ (Records.size (), Air.Log.size ());
}

INSTANTIATE_TEST_SUITE_P (Networks, AthJoinTest,
                          ::testing::Values (Network { "Wpa2Ccmp", Security::Rsn, 4, 4, {}, 4, 16 },
                                             Network { "WpaTkip", Security::Wpa, 2, 2, {}, 2, 32 },
                                             Network { "Wep40", Security::Wep, 0, 0, { 1, 2, 3, 4, 5 }, 1, 5 },
                                             Network { "Wep104", Security::Wep, 0, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }, 1, 13 },
                                             Network { "Open", Security::Open, 0, 0, {}, 0, 0 }),
                          [](const ::testing::TestParamInfo<Network> &Info) { return std::string (Info.param.Name); });


// ===========================================================================
// Stop and unload while connected
// ===========================================================================

TEST_F (AthConnectionTest, StopWhileConnectedLeavesFirstAndNothingBehind)
{
  AddNetwork (Network { "Wpa2Ccmp", Security::Rsn, 4, 4, {}, 4, 16 });
  Bind ();
  Scan ();
  ASSERT_EQ (Join (), EFI_SUCCESS);
  Chip->HttCompletion = 0;             // transmit completions withheld: frames in flight at the stop
  for (uint8_t Round = 0; Round < 4; Round++) {
    EXPECT_EQ (Transmit (Round), PXE_STATCODE_SUCCESS);
    Ap->SendToStation (Reply (Round));
  }
  fw::Dxe ().AdvanceTime (10 * fw::kNsPerMs);
  ASSERT_FALSE (Chip->Peers ().empty ());

  size_t  Logged = Chip->ConnectionLog.size ();
  unsigned  Resets = Chip->ColdResets + Chip->WarmResets;
  EXPECT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  std::vector<std::string>  Tail (Chip->ConnectionLog.begin () + (long)Logged, Chip->ConnectionLog.end ());
  ASSERT_GE (Tail.size (), 2u);
  EXPECT_EQ (Tail[0], "peer delete") << "the leave reached the firmware before the adapter stopped";
  EXPECT_EQ (Tail[1], "vdev down 0");
  EXPECT_TRUE (Chip->Peers ().empty ());
  EXPECT_EQ (Stack.Stops, 1u);
  EXPECT_TRUE (Pci->Mappings ().empty ());
  EXPECT_TRUE (Pci->Buffers ().empty ());
  EXPECT_EQ (Pci->Attributes, Pci->InitialAttributes);
  uint64_t  Dma = Pci->DmaAccesses;
  Chip->Deliver (2, Bytes (64, 0xEE));
  fw::Dxe ().AdvanceTime (200 * fw::kNsPerMs);
  EXPECT_EQ (Pci->DmaAccesses, Dma) << "no DMA after the stop";
  EXPECT_TRUE (Pci->Violations ().empty ());
  EXPECT_TRUE (Chip->Violations ().empty ()) << Chip->Violations ().front ();

  // A new bind starts the chip again and joins.
  ASSERT_EQ (BS ()->ConnectController (Pci->Handle (), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_GT (Chip->ColdResets + Chip->WarmResets, Resets);
  ASSERT_EQ (Stack.Interfaces ().size (), 1u);
  Undi = Stack.Interfaces ().begin ()->second.get ();
  ASSERT_EQ (BS ()->HandleProtocol (Stack.Interfaces ().begin ()->first, &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc), EFI_SUCCESS);
  Chip->HttCompletion = 7;
  Scan ();
  ASSERT_EQ (Join (), EFI_SUCCESS);
  EXPECT_EQ (Transmit (0x99), PXE_STATCODE_SUCCESS);
  EXPECT_EQ (Ap->Authenticator.Delivered.back ().Ethernet, Sent);

  EXPECT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
  EXPECT_TRUE (Pci->Mappings ().empty ());
  EXPECT_TRUE (Pci->Buffers ().empty ());
  EXPECT_EQ (Pci->Uninstall (), EFI_SUCCESS) << "nothing holds the controller";
}

}  // namespace
