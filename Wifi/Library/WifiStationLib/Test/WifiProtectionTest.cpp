// Frame protection: TKIP key mixing and Michael, the TKIP and CCMP replay
// checks, CCMP headers, WEP with RC4 and CRC-32, checked against the
// published vectors and run through the fake chip adapter's receive path.
#include <gtest/gtest.h>

#include <openssl/rc4.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeSupplicant.h"
#include "FakeWifiAdapter.h"
#include "TestVectors.h"

#include <Library/WifiStationLib.h>

namespace {

using Bytes = std::vector<uint8_t>;
using fwtest::FromHex;
using fwtest::ReadVectors;

Bytes
Cat (std::initializer_list<Bytes> Parts)
{
  Bytes  Out;
  for (const Bytes &Part : Parts) {
    Out.insert (Out.end (), Part.begin (), Part.end ());
  }
  return Out;
}

Bytes
Le32 (uint32_t V)
{
  return { (uint8_t)V, (uint8_t)(V >> 8), (uint8_t)(V >> 16), (uint8_t)(V >> 24) };
}

// --- vectors of the pure functions -----------------------------------------

TEST (WifiCrc32, Vectors)
{
  int  Checked = 0;
  for (auto &Case : ReadVectors ("crc.txt")) {
    if (Case["name"] != "crc-32/iso-hdlc") {
      continue;
    }
    Bytes  Input = FromHex (Case["input"]);
    EXPECT_EQ (WifiCrc32 (Input.data (), Input.size ()), std::stoul (Case["expect"], nullptr, 16)) << Case["input"].substr (0, 16);
    Checked++;
  }
  EXPECT_EQ (Checked, 3);
}

TEST (TkipMixing, Phase1AndPhase2Vectors)
{
  for (auto &Case : ReadVectors ("tkip_mixing.txt")) {
    Bytes            Tk  = FromHex (Case["tk"]);
    Bytes            Ta  = FromHex (Case["ta"]);
    WIFI_TKIP_STATE  St  = {};
    St.Iv32 = (uint32_t)std::stoul (Case["iv32"], nullptr, 16);
    TkipPhase1 (&St, Tk.data (), Ta.data ());
    EXPECT_TRUE (St.Recomputed);
    for (int Word = 0; Word < 5; Word++) {
      EXPECT_EQ (St.Phase1[Word], std::stoul (Case["ttak"].substr (4 * Word, 4), nullptr, 16)) << Case["tsc"] << " word " << Word;
    }
    uint8_t  Key[16];
    TkipPhase2 (&St, Tk.data (), (uint16_t)std::stoul (Case["iv16"], nullptr, 16), Key);
    EXPECT_EQ (Bytes (Key, Key + 16), FromHex (Case["rc4key"])) << Case["tsc"];

    // Same address again: phase 1 is kept.
    TkipPhase1 (&St, Tk.data (), Ta.data ());
    EXPECT_FALSE (St.Recomputed);
  }
}

TEST (Michael, Vectors)
{
  auto  Cases = ReadVectors ("michael.txt");
  ASSERT_EQ (Cases.size (), 7u);
  for (size_t Index = 0; Index < 6; Index++) {
    Bytes    Key   = FromHex (Cases[Index]["key"]);
    Bytes    Input = FromHex (Cases[Index]["input"]);
    uint8_t  Mic[8];
    MichaelMicData (Key.data (), Input.data (), Input.size (), Mic);
    EXPECT_EQ (Bytes (Mic, Mic + 8), FromHex (Cases[Index]["expect"])) << Index;
  }
  // The MSDU form: DA, SA, priority word, data.
  Bytes    Key   = FromHex (Cases[6]["key"]);
  Bytes    Input = FromHex (Cases[6]["input"]);
  uint8_t  Mic[8];
  MichaelMic (Key.data (), Input.data (), Input.data () + 6, Input.data () + 16, Input.size () - 16, Mic);
  EXPECT_EQ (Bytes (Mic, Mic + 8), FromHex (Cases[6]["expect"]));
}

// --- the station's protection state through the fake adapter --------------

class WifiProtectionTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    std::memset (&gWifiPagePool, 0, sizeof (gWifiPagePool));
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
    Adapter.Nic ()->NicData.HostMemoryLength = WIFI_MIN_HOST_MEMORY;
    gWifiStation.Ops        = Adapter.Ops ();
    gWifiStation.Nic        = Adapter.Nic ();
    gWifiStation.Supplicant = Supplicant.Protocol ();
    Callbacks.ReceiveDataFrame   = ReceiveProtected;
    Callbacks.GetTkipRxIv32      = WifiGetTkipRxIv32;
    Callbacks.GetTkipRxPhase1Key = WifiGetTkipRxPhase1Key;
    Callbacks.GetTkipTxPhase2Key = WifiGetTkipTxPhase2Key;
    ASSERT_EQ (Adapter.Ops ()->SetCallbacks (Adapter.Nic (), &Callbacks), EFI_SUCCESS);
    Mode         = 0;
    PairwiseMode = 0;
    GroupMode    = 0;
    InHardware   = true;
  }

  void TearDown () override
  {
    Data_Frame_Queue_Reset (Adapter.Nic (), 1);
    WEP_ARC4_deinit ();
    FreeAllMemPagePools ();
    std::memset (&gWifiStation, 0, sizeof (gWifiStation));
  }

  // The station's receive callback for these tests: the keys are in the
  // hardware, so TKIP and CCMP frames are checked and unwrapped in place.
  static inline int      Mode = 0;     // 2 TKIP, 4 CCMP; 0: the dispatch below
  static inline uint8_t  PairwiseMode = 0;
  static inline uint8_t  GroupMode = 0;
  static inline bool     InHardware = true;

  static UINT32 EFIAPI ReceiveProtected (WIFI_NIC_HANDLE, UINT8 *Frame, UINT32 Length, WIFI_RX_STATUS_RECORD *Status)
  {
    if (Mode == 0) {
      return WifiReceiveProtectedFrame (Frame, Length, PairwiseMode, GroupMode, InHardware, Status);
    }
    UINT32  OutLength = 0;
    BOOLEAN Ok = (Mode == 2) ? TkipReceive (Frame, Length, Frame, &OutLength, Status)
                             : CcmpReceive (Frame, Length, Frame, &OutLength);
    return Ok ? OutLength : 0;
  }

  // Delivers a frame from the air; returns the delivered frame (empty when dropped).
  Bytes Deliver (const Bytes &Frame, const WIFI_RX_STATUS_RECORD *Status = nullptr)
  {
    if (Adapter.Receive (Frame, Status) != EFI_SUCCESS) {
      return {};
    }
    WIFI_RX_FRAME_RECORD  Out = {};
    EXPECT_EQ (Adapter.Ops ()->DequeueFrame (Adapter.Nic (), &Out, WIFI_RX_QUEUE_DATA), EFI_SUCCESS);
    return Bytes (Out.Data, Out.Data + Out.Length);
  }

  wifitest::FakeBootServices  Bs;
  fwemu::FakeWifiAdapter      Adapter{ { 0x02, 0x03, 0x04, 0x05, 0x06, 0x08 } };
  fwemu::FakeSupplicant       Supplicant;
  WIFI_NIC_CALLBACKS          Callbacks = {};
};

// The TKIP example MPDU.
struct TkipExample {
  TkipExample ()
  {
    auto  Case = ReadVectors ("tkip_mpdu.txt").at (0);
    Tk        = FromHex (Case["tk"]);
    TxMicKey  = FromHex (Case["tx_mic_key"]);
    RxMicKey  = FromHex (Case["rx_mic_key"]);
    Header    = FromHex (Case["header"]);
    Plaintext = FromHex (Case["plaintext"]);
    Mic       = FromHex (Case["mic"]);
    Iv        = FromHex (Case["iv"]);
    Ttak      = FromHex (Case["ttak"]);
    Rc4Key    = FromHex (Case["rc4key"]);
    Expect    = FromHex (Case["expect"]);
  }

  // The frame as the hardware hands it over after decryption, with a TSC.
  Bytes Decrypted (uint32_t Iv32, uint16_t Iv16, uint8_t KeyId = 0, bool BadMic = false) const
  {
    Bytes  Body = Cat ({ Plaintext, Mic });
    if (BadMic) {
      Body[Body.size () - 1] ^= 1;
    }
    Bytes  IvField = { (uint8_t)(Iv16 >> 8), (uint8_t)(((Iv16 >> 8) | 0x20) & 0x7F), (uint8_t)Iv16, (uint8_t)(0x20 | (KeyId << 6)) };
    return Cat ({ Header, IvField, Le32 (Iv32), Body, Le32 (WifiCrc32 (Body.data (), Body.size ())) });
  }

  Bytes  Tk, TxMicKey, RxMicKey, Header, Plaintext, Mic, Iv, Ttak, Rc4Key, Expect;
};

// The station transmits with the Michael key in bytes 24..31 of the TKIP key
// and receives with bytes 16..23 (the access point's transmit key).
TEST_F (WifiProtectionTest, TkipTransmitBuildsTheIvAndMicOfTheExample)
{
  TkipExample      Ex;
  WIFI_KEY_RECORD  Record;
  Bytes            Key = Cat ({ Ex.Tk, Ex.RxMicKey, Ex.TxMicKey });
  ASSERT_TRUE (WifiSecurityStorePairwiseKey (FALSE, Key.data (), Key.size (), &Record));
  EXPECT_EQ (Record.Cipher, (UINT32)WIFI_CIPHER_SUITE_TKIP);
  EXPECT_EQ (Record.KeyIndex, 0);
  EXPECT_EQ (Record.Flags, WIFI_KEY_FLAG_PAIRWISE);

  // A to-DS frame from the example's source (address 2) to its destination (address 3).
  Bytes  Frame = { 0x08, 0x41, 0, 0 };
  Bytes  Bssid = { 0x0A, 0, 0, 0, 0, 1 };
  Bytes  Sa    = FromHex ("020304050607");
  Bytes  Da    = FromHex ("020304050608");
  Frame        = Cat ({ Frame, Bssid, Sa, Da, { 0, 0 }, Bytes (8, 0), Ex.Plaintext, Bytes (8, 0) });
  Bytes  Later = Frame;
  ASSERT_TRUE (TkipTransmitHeader (Frame.data (), (UINT32)Frame.size ()));

  EXPECT_EQ (Bytes (Frame.begin () + 24, Frame.begin () + 32), Ex.Iv);
  EXPECT_EQ (Bytes (Frame.end () - 8, Frame.end ()), Ex.Mic);
  uint8_t  PerPacket[16];
  Callbacks.GetTkipTxPhase2Key (&Record, PerPacket);
  EXPECT_EQ (Bytes (PerPacket, PerPacket + 16), Ex.Rc4Key);

  // RC4 with that key over data, MIC and ICV gives the example's ciphertext.
  Bytes  Clear  = Cat ({ Ex.Plaintext, Ex.Mic });
  Clear         = Cat ({ Clear, Le32 (WifiCrc32 (Clear.data (), Clear.size ())) });
  Bytes  Cipher (Clear.size ());
  RC4_KEY  Rc4;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RC4_set_key (&Rc4, 16, PerPacket);
  RC4 (&Rc4, Clear.size (), Clear.data (), Cipher.data ());
#pragma GCC diagnostic pop
  EXPECT_EQ (Cipher, Bytes (Ex.Expect.begin () + 32, Ex.Expect.end ()));

  // IV16 wraps: IV32 steps and the phase-1 key is mixed again for it.
  UINT32  Iv32 = gWifiStation.Security.TkipTx.Iv32;
  gWifiStation.Security.TkipTx.Iv16 = 0xFFFF;
  ASSERT_TRUE (TkipTransmitHeader (Later.data (), (UINT32)Later.size ()));
  EXPECT_EQ (gWifiStation.Security.TkipTx.Iv32, Iv32 + 1);
  WIFI_TKIP_STATE  Fresh = {};
  Fresh.Iv32 = Iv32 + 1;
  TkipPhase1 (&Fresh, Ex.Tk.data (), Sa.data ());
  uint8_t  Want[16];
  TkipPhase2 (&Fresh, Ex.Tk.data (), 0, Want);
  Callbacks.GetTkipTxPhase2Key (&Record, PerPacket);
  EXPECT_EQ (Bytes (PerPacket, PerPacket + 16), Bytes (Want, Want + 16));
}

TEST_F (WifiProtectionTest, TkipReceiveChecksMicAndReplayAndHandsOutPhase1)
{
  TkipExample      Ex;
  WIFI_KEY_RECORD  Record;
  Bytes            Key = Cat ({ Ex.Tk, Ex.TxMicKey, Ex.RxMicKey });
  ASSERT_TRUE (WifiSecurityStorePairwiseKey (FALSE, Key.data (), Key.size (), &Record));
  Mode = 2;

  Bytes  Out = Deliver (Ex.Decrypted (0, 1));
  Bytes  Header = Ex.Header;
  Header[1] &= ~0x40;
  ASSERT_EQ (Out, Cat ({ Header, Ex.Plaintext, Ex.Mic }));
  ASSERT_EQ (Adapter.TkipUpdates.size (), 1u);
  EXPECT_EQ (Adapter.TkipUpdates[0].Iv32, 0u);
  EXPECT_EQ (Adapter.TkipUpdates[0].KeyIndex, 0);
  for (int Word = 0; Word < 5; Word++) {
    EXPECT_EQ (Adapter.TkipUpdates[0].Phase1[Word], Ex.Ttak[2 * Word] << 8 | Ex.Ttak[2 * Word + 1]);
  }

  // Replays and reordering are refused.
  EXPECT_TRUE (Deliver (Ex.Decrypted (0, 1)).empty ());
  EXPECT_TRUE (Deliver (Ex.Decrypted (0, 0)).empty ());

  // Mended: a bad MIC, or the hardware's MIC-error flag, does not move the
  // replay counter, so the genuine frame with that TSC still gets through.
  EXPECT_TRUE (Deliver (Ex.Decrypted (0, 2, 0, true)).empty ());
  WIFI_RX_STATUS_RECORD  MicError = {};
  MicError.Flags = WIFI_RX_FLAG_MMIC_ERROR;
  EXPECT_TRUE (Deliver (Ex.Decrypted (7, 0), &MicError).empty ());
  UINT32  Iv32 = 99;
  Callbacks.GetTkipRxIv32 (&Record, 0, &Iv32);
  EXPECT_EQ (Iv32, 0u);
  EXPECT_EQ (Adapter.TkipUpdates.size (), 1u);
  EXPECT_FALSE (Deliver (Ex.Decrypted (0, 2)).empty ());

  // IV16 wraps into the next IV32: accepted, phase 1 recomputed and pushed.
  EXPECT_FALSE (Deliver (Ex.Decrypted (0, 0xFFFF)).empty ());
  EXPECT_FALSE (Deliver (Ex.Decrypted (1, 0)).empty ());
  ASSERT_EQ (Adapter.TkipUpdates.size (), 2u);
  EXPECT_EQ (Adapter.TkipUpdates[1].Iv32, 1u);
  EXPECT_TRUE (Deliver (Ex.Decrypted (1, 0)).empty ());
  Callbacks.GetTkipRxIv32 (&Record, 0, &Iv32);
  EXPECT_EQ (Iv32, 1u);

  // A MIC the hardware already stripped is not checked again.
  WIFI_RX_STATUS_RECORD  Stripped = {};
  Stripped.Flags = WIFI_RX_FLAG_MMIC_STRIPPED;
  Bytes  Frame   = Ex.Decrypted (1, 1);
  Frame.erase (Frame.end () - 12, Frame.end () - 4);
  EXPECT_EQ (Deliver (Frame, &Stripped), Cat ({ Header, Ex.Plaintext }));
  // The chip's MIC-error flag counts also when it stripped the MIC.
  WIFI_RX_STATUS_RECORD  StrippedBad = {};
  StrippedBad.Flags = WIFI_RX_FLAG_MMIC_STRIPPED | WIFI_RX_FLAG_MMIC_ERROR;
  Bytes  BadFrame = Ex.Decrypted (1, 2);
  BadFrame.erase (BadFrame.end () - 12, BadFrame.end () - 4);
  EXPECT_TRUE (Deliver (BadFrame, &StrippedBad).empty ());

  // IV byte 0 is the high byte of IV16 and byte 2 its low byte: a stream
  // that crosses 0x00FF to 0x0100 goes on, and an older TSC after the
  // crossing is a replay.
  EXPECT_FALSE (Deliver (Ex.Decrypted (1, 0x00FF)).empty ());
  EXPECT_FALSE (Deliver (Ex.Decrypted (1, 0x0100)).empty ());
  EXPECT_TRUE (Deliver (Ex.Decrypted (1, 0x00FE)).empty ());
  EXPECT_FALSE (Deliver (Ex.Decrypted (1, 0x0101)).empty ());

  // Too short to hold IV, MIC and ICV: dropped.
  EXPECT_TRUE (Deliver (Bytes (Ex.Header.begin (), Ex.Header.end ())).empty ());
}

// Mended: group key ids and key lengths are bounded at install and the key id
// of a frame selects only an installed group key.
TEST_F (WifiProtectionTest, GroupKeysAreBoundedByKeyIdAndLength)
{
  TkipExample  Ex;
  Bytes        Key = Cat ({ Ex.Tk, Ex.TxMicKey, Ex.RxMicKey });
  Mode = 2;

  // The station answers to another address here, so the example's frames
  // (address 1 02-03-04-05-06-08) are group frames to it.
  fwemu::FakeWifiAdapter  Station ({ 0x02, 0, 0, 0, 0, 0x99 });
  gWifiStation.Ops = Station.Ops ();
  gWifiStation.Nic = Station.Nic ();

  // Key id 1 with no group key installed.
  Bytes  Group = Ex.Decrypted (0, 1, 1);
  EXPECT_TRUE (Deliver (Group).empty ());

  struct Gtk {
    Bytes    Key;
    uint8_t  KeyId;
    bool     Stored;
  };
  const Gtk  Cases[] = {
    { Key, 4, false },                 // key id beyond the four ids
    { Key, 0xFF, false },
    { Bytes (33, 0x11), 1, false },    // longer than the 32-byte key field
    { Bytes (20, 0x11), 1, false },    // TKIP without both Michael keys
    { Bytes (), 1, false },
    { Key, 1, true },
  };
  for (const Gtk &Case : Cases) {
    Supplicant.SetGroupKey (Case.Key, Case.KeyId);
    EFI_SUPPLICANT_GTK_LIST  List;
    UINTN                    Size = 0;
    ASSERT_EQ (WifiSupplicantGetData (EfiSupplicant80211GTK, &List, sizeof (List), &Size), EFI_SUCCESS);
    WIFI_KEY_RECORD  Record;
    EXPECT_EQ (WifiSecurityStoreGroupKey (&List, &Record) != FALSE, Case.Stored) << (int)Case.KeyId << "/" << Case.Key.size ();
    if (Case.Stored) {
      EXPECT_EQ (Record.KeyIndex, Case.KeyId + 1);
      EXPECT_EQ (Record.Cipher, (UINT32)WIFI_CIPHER_SUITE_TKIP);
    }
  }
  EXPECT_FALSE (gWifiStation.Security.TkipGroupInstalled[0]);
  EXPECT_FALSE (gWifiStation.Security.TkipGroupInstalled[2]);

  EXPECT_FALSE (Deliver (Group).empty ());
  EXPECT_TRUE (Deliver (Group).empty ());
  EXPECT_EQ (Station.TkipUpdates.size (), 1u);
  EXPECT_EQ (Station.TkipUpdates[0].KeyIndex, 2);
  Bytes  OtherId = Ex.Decrypted (0, 5, 2);
  EXPECT_TRUE (Deliver (OtherId).empty ());
  Bytes  Pairwise = Ex.Decrypted (0, 6, 0);
  EXPECT_TRUE (Deliver (Pairwise).empty ());     // key id 0 has no group key either

  // The callbacks bound a key record's index as well.
  WIFI_KEY_RECORD  Bogus = {};
  Bogus.KeyIndex = 9;
  UINT32  Iv32 = 7;
  Callbacks.GetTkipRxIv32 (&Bogus, 0, &Iv32);
  EXPECT_EQ (Iv32, 0u);
  UINT16  P1k[5] = { 1, 1, 1, 1, 1 };
  Callbacks.GetTkipRxPhase1Key (&Bogus, Adapter.Mac ().data (), 0, P1k);
  EXPECT_EQ (P1k[0] | P1k[4], 0);

  // Pairwise key lengths are bounded too.
  WIFI_KEY_RECORD  Record;
  Bytes  Long (33, 1);
  EXPECT_FALSE (WifiSecurityStorePairwiseKey (FALSE, Long.data (), Long.size (), &Record));
  EXPECT_FALSE (WifiSecurityStorePairwiseKey (TRUE, Long.data (), 15, &Record));
}

TEST_F (WifiProtectionTest, CcmpHeadersPacketNumbersAndNonceFields)
{
  int  Received = 0;
  for (auto &Case : ReadVectors ("ccmp_mpdu.txt")) {
    std::memset (&gWifiStation.Security, 0, sizeof (gWifiStation.Security));
    uint64_t  Pn     = std::stoull (Case["pn"], nullptr, 16);
    int       KeyId  = std::stoi (Case["keyid"]);
    Bytes     Header = FromHex (Case["header"]);
    Bytes     CcmpHeader = FromHex (Case["ccmp_header"]);
    Bytes     Nonce  = FromHex (Case["nonce"]);

    // Transmit: the header for the next PN (the station sends with key id 0).
    gWifiStation.Security.CcmpTxPn = Pn - 1;
    Bytes  Frame (32, 0);
    ASSERT_TRUE (CcmpTransmitHeader (Frame.data (), (UINT32)Frame.size ()));
    Bytes  Built (Frame.begin () + 24, Frame.end ());
    Bytes  Want = CcmpHeader;
    Want[3] = 0x20;
    EXPECT_EQ (Built, Want) << Case["pn"];
    EXPECT_EQ (gWifiStation.Security.CcmpTxPn, Pn);

    // Receive, as decrypted by the hardware.  Frames whose order bit makes
    // the header longer than the example's (an HT control field today) are
    // not parsed the example's way; they are skipped here.
    UINT16  Fc = (UINT16)(Header[0] | (Header[1] << 8));
    if (Ieee80211_Header_Length (Fc) != Header.size ()) {
      continue;
    }
    Bytes  Key (16, 0x5C);
    if (KeyId == 0) {
      std::array<uint8_t, 6>  Own;
      std::copy (Header.begin () + 4, Header.begin () + 10, Own.begin ());
      WIFI_KEY_RECORD  Record;
      ASSERT_TRUE (WifiSecurityStorePairwiseKey (TRUE, Key.data (), Key.size (), &Record));
      fwemu::FakeWifiAdapter  Local (Own);
      gWifiStation.Ops = Local.Ops ();
      gWifiStation.Nic = Local.Nic ();
      Bytes    In = Cat ({ Header, CcmpHeader, FromHex (Case["plaintext"]), FromHex (Case["mic"]) });
      Bytes    Out (In.size ());
      UINT32   OutLength = 0;
      ASSERT_TRUE (CcmpReceive (In.data (), (UINT32)In.size (), Out.data (), &OutLength));
      EXPECT_EQ (gWifiStation.Security.CcmpPairwiseRxPn, Pn);
      EXPECT_FALSE (CcmpReceive (In.data (), (UINT32)In.size (), Out.data (), &OutLength));
      gWifiStation.Ops = Adapter.Ops ();
      gWifiStation.Nic = Adapter.Nic ();
    } else {
      Supplicant.SetGroupKey (Key, (uint8_t)KeyId);
      EFI_SUPPLICANT_GTK_LIST  List;
      UINTN                    Size;
      ASSERT_EQ (WifiSupplicantGetData (EfiSupplicant80211GTK, &List, sizeof (List), &Size), EFI_SUCCESS);
      WIFI_KEY_RECORD  Record;
      ASSERT_TRUE (WifiSecurityStoreGroupKey (&List, &Record));
      EXPECT_EQ (Record.Cipher, (UINT32)WIFI_CIPHER_SUITE_CCMP);
      Bytes   In = Cat ({ Header, CcmpHeader, FromHex (Case["plaintext"]), FromHex (Case["mic"]) });
      Bytes   Out (In.size ());
      UINT32  OutLength = 0;
      ASSERT_TRUE (CcmpReceive (In.data (), (UINT32)In.size (), Out.data (), &OutLength)) << Case["pn"];
      EXPECT_EQ (OutLength, In.size () - 16);
      EXPECT_EQ (Bytes (Out.begin () + Header.size (), Out.begin () + OutLength), FromHex (Case["plaintext"]));
      EXPECT_EQ (Out[1] & 0x40, 0);
      EXPECT_EQ (gWifiStation.Security.CcmpGroupRxPn[KeyId], Pn);
      EXPECT_EQ (gWifiStation.Security.CcmpPairwiseRxPn, 0u);
    }

    // The nonce's address and PN fields are what the station parsed.
    Bytes  NonceTail = Bytes (Header.begin () + 10, Header.begin () + 16);
    uint64_t  Parsed = (KeyId == 0) ? gWifiStation.Security.CcmpPairwiseRxPn : gWifiStation.Security.CcmpGroupRxPn[KeyId];
    for (int Shift = 40; Shift >= 0; Shift -= 8) {
      NonceTail.push_back ((uint8_t)(Parsed >> Shift));
    }
    EXPECT_EQ (Bytes (Nonce.begin () + 1, Nonce.end ()), NonceTail) << Case["pn"];
    Received++;
  }
  EXPECT_GE (Received, 4);
}

TEST_F (WifiProtectionTest, CcmpReplayIsRefusedThroughTheReceivePath)
{
  WIFI_KEY_RECORD  Record;
  Bytes            Key (16, 0x33);
  ASSERT_TRUE (WifiSecurityStorePairwiseKey (TRUE, Key.data (), Key.size (), &Record));
  Mode = 4;

  auto  Frame = [&](uint64_t Pn) {
    Bytes  Header = { 0x08, 0x42, 0, 0 };
    Header = Cat ({ Header, Bytes (Adapter.Mac ().begin (), Adapter.Mac ().end ()), Bytes (6, 0x0A), Bytes (6, 0x0B), { 0, 0 } });
    Bytes  Ccmp = { (uint8_t)Pn, (uint8_t)(Pn >> 8), 0, 0x20, (uint8_t)(Pn >> 16), (uint8_t)(Pn >> 24), (uint8_t)(Pn >> 32), (uint8_t)(Pn >> 40) };
    return Cat ({ Header, Ccmp, { 0xAA, 0xAA, 3, 0, 0, 0, 8, 0, 1, 2, 3, 4 }, Bytes (8, 0xCC) });
  };

  Bytes  Out = Deliver (Frame (5));
  ASSERT_EQ (Out.size (), 24u + 12u);
  EXPECT_EQ (Out[1], 0x02);
  EXPECT_TRUE (Deliver (Frame (5)).empty ());
  EXPECT_TRUE (Deliver (Frame (4)).empty ());
  EXPECT_FALSE (Deliver (Frame (0x10000000000ULL)).empty ());
  EXPECT_EQ (gWifiStation.Security.CcmpPairwiseRxPn, 0x10000000000ULL);

  // Without the extended-IV bit, or too short for header and MIC: dropped.
  Bytes  NoExtIv = Frame (0x10000000001ULL);
  NoExtIv[27]    = 0;
  EXPECT_TRUE (Deliver (NoExtIv).empty ());
  Bytes  Short = Frame (0x10000000002ULL);
  Short.resize (24 + 8 + 7);
  EXPECT_TRUE (Deliver (Short).empty ());
}

// Frames from the air of any length and content never make the receive
// dispatch read or write outside the frame (checked under AddressSanitizer).
TEST_F (WifiProtectionTest, MalformedFramesAreDroppedSafely)
{
  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  Supplicant.SetPairwiseKey (Bytes (13, 0x41));
  Bytes  Key = Bytes (32, 0x17);
  WIFI_KEY_RECORD  Record;
  ASSERT_TRUE (WifiSecurityStorePairwiseKey (FALSE, Key.data (), Key.size (), &Record));
  Supplicant.SetGroupKey (Bytes (16, 0x23), 1);
  EFI_SUPPLICANT_GTK_LIST  List;
  UINTN                    Size;
  ASSERT_EQ (WifiSupplicantGetData (EfiSupplicant80211GTK, &List, sizeof (List), &Size), EFI_SUCCESS);
  ASSERT_TRUE (WifiSecurityStoreGroupKey (&List, &Record));

  uint32_t  Seed = 12345;
  auto      Next = [&]() {
    Seed = Seed * 1103515245u + 12345u;
    return (uint8_t)(Seed >> 16);
  };
  const uint8_t  Modes[] = { 0, 1, 2, 3, 4 };
  for (int Round = 0; Round < 3000; Round++) {
    size_t  Length = Next () % 96;
    Bytes   Frame (Length);
    for (auto &Byte : Frame) {
      Byte = Next ();
    }
    if ((Length >= 10) && (Next () & 1)) {
      std::copy (Adapter.Mac ().begin (), Adapter.Mac ().end (), Frame.begin () + 4);
    }
    WIFI_RX_STATUS_RECORD  Status = {};
    Status.Flags = Next () & 0x0F;
    // Exactly sized heap copy so any overrun is caught.
    std::unique_ptr<uint8_t[]>  Buffer (new uint8_t[std::max<size_t> (Length, 1)]);
    std::copy (Frame.begin (), Frame.end (), Buffer.get ());
    UINT32  Out = WifiReceiveProtectedFrame (Buffer.get (), (UINT32)Length, Modes[Round % 5], Modes[(Round / 5) % 5], (BOOLEAN)(Round & 1), &Status);
    EXPECT_LE (Out, Length);
  }
}

// --- WEP ---------------------------------------------------------------------

// The receive dispatch: WEP in software or with its IV field removed by the
// chip, TKIP and CCMP only with keys in the chip, by the pairwise or group
// cipher depending on the destination.
TEST_F (WifiProtectionTest, ReceiveDispatchByCipher)
{
  auto  Case = ReadVectors ("wep.txt").at (0);
  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  Supplicant.SetPairwiseKey (FromHex (Case["key"]));
  Mode = 0;

  Bytes  Header = { 0x08, 0x42, 0, 0 };
  Header        = Cat ({ Header, Bytes (Adapter.Mac ().begin (), Adapter.Mac ().end ()), Bytes (6, 0x0A), Bytes (6, 0x0B), { 0x10, 0 } });
  Bytes  Clear  = Header;
  Clear[1]      = 0x02;
  Bytes  Body   = Cat ({ FromHex (Case["ivfield"]), FromHex (Case["expect"]) });

  struct Row {
    const char  *What;
    uint8_t     Pairwise, Group;
    bool        Hardware;
    bool        ToUs;
    Bytes       Want;      // empty: dropped
  };
  Bytes  Plain    = FromHex (Case["plaintext"]);
  Bytes  NoIv (Body.begin () + 4, Body.end ());
  const Row  Rows[] = {
    { "WEP in software", 1, 0, false, true, Cat ({ Clear, Plain }) },
    { "WEP in the chip", 1, 0, true, true, Cat ({ Clear, NoIv }) },
    { "group WEP to broadcast", 0, 1, false, false, Cat ({ Clear, Plain }) },
    { "pairwise WEP only, broadcast", 1, 0, false, false, {} },
    { "TKIP in software", 2, 2, false, true, {} },
    { "CCMP in software", 4, 4, false, true, {} },
    { "unknown cipher", 3, 3, true, true, {} },
  };
  for (const Row &R : Rows) {
    PairwiseMode = R.Pairwise;
    GroupMode    = R.Group;
    InHardware   = R.Hardware;
    Bytes  Frame = Cat ({ Header, Body });
    Bytes  Want  = R.Want;
    if (!R.ToUs) {
      std::memset (Frame.data () + 4, 0xFF, 6);
      if (!Want.empty ()) {
        std::memset (Want.data () + 4, 0xFF, 6);
      }
    }
    EXPECT_EQ (Deliver (Frame), Want) << R.What;
  }

  // A damaged WEP frame is dropped; a body under 5 bytes is left as it is.
  PairwiseMode = 1;
  InHardware   = false;
  Bytes  Damaged = Cat ({ Header, Body });
  Damaged[40] ^= 1;
  EXPECT_TRUE (Deliver (Damaged).empty ());
  Bytes  Tiny = Cat ({ Header, { 1, 2, 3, 4 } });
  EXPECT_EQ (Deliver (Tiny), Tiny);
  InHardware = true;
}

TEST_F (WifiProtectionTest, WepDecryptsTheExampleAndChecksTheIcv)
{
  auto  Case = ReadVectors ("wep.txt").at (0);
  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  Supplicant.SetPairwiseKey (FromHex (Case["key"]));

  Bytes  Body = Cat ({ FromHex (Case["ivfield"]), FromHex (Case["expect"]) });
  Bytes  Plain (WEP_DECRYPT_BUFFER_SIZE, 0);
  ASSERT_EQ (WepDecrypt (Body.data (), Body.size (), Plain.data ()), 0);
  Bytes  Want = FromHex (Case["plaintext"]);
  EXPECT_EQ (Bytes (Plain.begin (), Plain.begin () + Want.size ()), Want);
  EXPECT_EQ (Plain[Want.size ()], 0);

  // The key was read size first, then data.
  ASSERT_GE (Supplicant.GetDataCalls.size (), 2u);
  EXPECT_EQ (Supplicant.GetDataCalls[0], EfiSupplicant80211PTK);

  // A damaged ICV (or any damaged byte) is refused.
  Bytes  Damaged = Body;
  Damaged[Damaged.size () - 1] ^= 0x01;
  EXPECT_EQ (WepDecrypt (Damaged.data (), Damaged.size (), Plain.data ()), -1);
  Damaged = Body;
  Damaged[10] ^= 0x80;
  EXPECT_EQ (WepDecrypt (Damaged.data (), Damaged.size (), Plain.data ()), -1);
}

TEST_F (WifiProtectionTest, WepRefusesWhatItCannotDecrypt)
{
  Bytes  Plain (WEP_DECRYPT_BUFFER_SIZE, 0);
  Bytes  Body (40, 0x11);
  EXPECT_EQ (WepDecrypt (Body.data (), Body.size (), Plain.data ()), -1);     // no context

  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  EXPECT_EQ (WepDecrypt (Body.data (), Body.size (), Plain.data ()), -1);     // no key
  Supplicant.SetPairwiseKey (Bytes (13, 0x41));
  EXPECT_EQ (WepDecrypt (Body.data (), 7, Plain.data ()), -1);               // shorter than IV and ICV
  Bytes  Huge (WEP_DECRYPT_BUFFER_SIZE + 5, 0x22);                            // beyond the decrypt buffer
  EXPECT_EQ (WepDecrypt (Huge.data (), Huge.size (), Plain.data ()), -1);
  Bytes  Full (WEP_DECRYPT_BUFFER_SIZE + 4, 0x22);                            // exactly fills it
  EXPECT_EQ (WepDecrypt (Full.data (), Full.size (), Plain.data ()), -1);     // (ICV does not match)

  Supplicant.SetPairwiseKey (Bytes ());
  EXPECT_EQ (WepDecrypt (Body.data (), Body.size (), Plain.data ()), -1);     // empty key
}

TEST_F (WifiProtectionTest, Rc4KeystreamsOfRfc6229)
{
  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  size_t  Checked = 0;
  for (auto &Case : ReadVectors ("rc4_rfc6229.txt")) {
    Bytes   Key    = FromHex (Case["key"]);
    size_t  Offset = std::stoul (Case["offset"]);
    ASSERT_TRUE (WepSetKey (Key.data (), Key.size ()));
    Bytes  Zero (Offset + 32, 0);
    Bytes  Stream (Offset + 32, 0);
    ASSERT_TRUE (WepCrypt (Zero.data (), Stream.data (), Zero.size ()));
    EXPECT_EQ (Bytes (Stream.begin () + Offset, Stream.end ()), FromHex (Case["expect"])) << Case["key"] << "@" << Offset;
    Checked++;
  }
  EXPECT_EQ (Checked, 126u);
}

TEST_F (WifiProtectionTest, WepKeyLengthsAndContextLifetime)
{
  Bytes  Key (300, 0x42);
  EXPECT_FALSE (WepSetKey (Key.data (), 13));        // no context yet
  size_t  PoolBefore = Bs.Pool.size ();
  ASSERT_EQ (WEP_ARC4_init (), EFI_SUCCESS);
  EXPECT_EQ (Bs.Pool.size (), PoolBefore + 1);
  EXPECT_FALSE (WepSetKey (Key.data (), 4));
  EXPECT_TRUE (WepSetKey (Key.data (), 5));
  EXPECT_TRUE (WepSetKey (Key.data (), 256));
  EXPECT_FALSE (WepSetKey (Key.data (), 257));
  EXPECT_FALSE (WepSetKey (nullptr, 13));
  WEP_ARC4_deinit ();
  EXPECT_EQ (Bs.Pool.size (), PoolBefore);
  EXPECT_EQ (gWifiStation.Security.WepContext, nullptr);
  EXPECT_FALSE (WepSetKey (Key.data (), 13));

  Bs.FailAllocatePool = 1;
  EXPECT_EQ (WEP_ARC4_init (), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (gWifiStation.Security.WepContext, nullptr);
}

}  // namespace
