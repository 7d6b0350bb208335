// The supplicant against the access point's authenticator: the 4-way and
// group handshakes of WPA and WPA2 end with the same keys on both sides;
// a wrong pass phrase, an element that is not the association request's
// and a tampered message are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ChipCrypto.h"
#include "RequestElement.h"
#include "WifiAuthenticator/AuthenticatorCrypto.h"
#include "WifiAuthenticator/WpaAuthenticator.h"
#include "WifiSupplicant/PskSupplicant.h"
#include "WifiSupplicant/SupplicantCrypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fwemu::WpaAuthenticator;

const WpaAuthenticator::Mac  kBssid   = { 0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0x01 };
const WpaAuthenticator::Mac  kStation = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const std::string            kSsid    = "lab";

using fwemu::RequestElement;

// One network to test. Pairwise and Group are cipher suite numbers: 2 for TKIP, 4 for CCMP.
struct Case {
  const char                   *Name;
  WpaAuthenticator::Security   Mode;
  uint8_t                      Pairwise;
  uint8_t                      Group;
};

// Plays the station and the link between a real supplicant and a real authenticator. Googletest
// builds a new fixture for each test, so neither keys nor the packet number carry over.
class HandshakeTest : public ::testing::TestWithParam<Case> {
protected:
  fwemu::PskSupplicant  Supp;
  // Raised before use, so the first protected frame has number 1. CCMP and TKIP replies share it,
  // and a value must not be repeated under one key.
  uint64_t              StationPn = 0;

  // Gives the supplicant what it must know before message 1 arrives. The ASSERT macros need a void
  // function, and a failure leaves this helper but not the test that called it.
  void SetUpSupplicant (const Case &C, const std::string &Passphrase)
  {
    EFI_SUPPLICANT_PROTOCOL  *P = Supp.Protocol ();
    // Each suite list is a little-endian count of 1, the OUI 00-0F-AC and a type; type 2 here is
    // the pre-shared key. The WPA cases use the same OUI.
    uint8_t  Akm[6]      = { 1, 0, 0x00, 0x0F, 0xAC, 2 };
    uint8_t  Group[6]    = { 1, 0, 0x00, 0x0F, 0xAC, C.Group };
    uint8_t  Pairwise[6] = { 1, 0, 0x00, 0x0F, 0xAC, C.Pairwise };
    EFI_80211_SSID  Ssid {};
    Ssid.SSIdLen = uint8_t (kSsid.size ());
    std::memcpy (Ssid.SSId, kSsid.data (), kSsid.size ());
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211GroupDataCipherSuite, Group, 6), EFI_SUCCESS);
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211PairwiseCipherSuite, Pairwise, 6), EFI_SUCCESS);
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211StationMac, (VOID *)kStation.data (), 6), EFI_SUCCESS);
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211TargetSSIDMac, (VOID *)kBssid.data (), 6), EFI_SUCCESS);
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211TargetSSIDName, &Ssid, sizeof (Ssid)), EFI_SUCCESS);
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211AKMSuite, Akm, 6), EFI_SUCCESS);
    // The length includes the terminating zero.
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211PskPassword, (VOID *)Passphrase.c_str (), Passphrase.size () + 1), EFI_SUCCESS);
    // Set last, once the suites, addresses, SSID and pass phrase are in place.
    uint8_t  Link = Ieee80211PendingRSNAuthentication;
    ASSERT_EQ (P->SetData (P, EfiSupplicant80211LinkState, &Link, 1), EFI_SUCCESS);
  }

  // Empty when the supplicant has no key to give, which the tampering test relies on. For TKIP the
  // 32 octets are the 16-octet key and two 8-octet Michael keys.
  Bytes PairwiseTk ()
  {
    EFI_SUPPLICANT_KEY_DESCRIPTOR  Key {};
    UINTN                          Size = sizeof (Key);
    if (Supp.Protocol ()->GetData (Supp.Protocol (), EfiSupplicant80211PTK, (UINT8 *)&Key, &Size) != EFI_SUCCESS) {
      return {};
    }
    return Bytes (Key.Key, Key.Key + Key.KeyLen);
  }

  /// The station's side of one frame from the access point: decrypt, hand
  /// the EAPOL packet to the supplicant, send its response back.
  std::vector<Bytes> StationHandles (const Case &C, WpaAuthenticator &Ap, Bytes Mpdu, bool Tamper = false)
  {
    size_t  Hdr = 24;
    // The protected bit tells whether the frame is encrypted. Mpdu is a copy, so decrypting in
    // place leaves the caller's frame as it was.
    if ((Mpdu[1] & 0x40) != 0) {
      EXPECT_TRUE (fwemu::chip::Decrypt (C.Pairwise, PairwiseTk (), Mpdu));
      // Drops the trailer: 8 octets of MIC, and for TKIP 4 more of ICV. The 8 octets of IV stay in
      // the frame and are stepped over through Hdr.
      Mpdu.erase (Mpdu.end () - ((C.Pairwise == fwemu::chip::kTkip) ? 12 : 8), Mpdu.end ());
      Hdr += 8;
    }
    // Rebuilds an Ethernet frame: address 1 is the destination and address 3 the source. Six
    // octets of LLC/SNAP header are skipped, so the copy resumes at the EtherType.
    Bytes  Ethernet (Mpdu.begin () + 4, Mpdu.begin () + 10);
    Ethernet.insert (Ethernet.end (), Mpdu.begin () + 16, Mpdu.begin () + 22);
    Ethernet.insert (Ethernet.end (), Mpdu.begin () + long (Hdr + 6), Mpdu.end ());
    if (Tamper) {
      Ethernet[Ethernet.size () / 2] ^= 0x01;
    }
    uint8_t  Response[2352];
    UINTN    Size = sizeof (Response);
    EFI_STATUS  Status = Supp.Protocol ()->BuildResponsePacket (Supp.Protocol (), Ethernet.data (), Ethernet.size (), Response, &Size);
    if (EFI_ERROR (Status) || (Size == 0)) {
      return {};
    }
    // Back as a data frame to the access point; group replies are protected.
    Bytes  Out = { 0x08, 0x01, 0, 0 };
    // A frame to the access point carries the BSSID, then the sender, then the destination taken
    // from the response.
    Out.insert (Out.end (), kBssid.begin (), kBssid.end ());
    Out.insert (Out.end (), kStation.begin (), kStation.end ());
    Out.insert (Out.end (), Response, Response + 6);
    Out.insert (Out.end (), { 0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0 });
    Out.insert (Out.end (), Response + 12, Response + Size);
    // Octet 14 starts the EAPOL packet, and its octet 6 is the low half of the key information.
    // Bit 0x08 there is set for pairwise messages and clear for group ones.
    bool  GroupReply = (Response[14 + 6] & 0x08) == 0;
    if (!GroupReply) {
      return Ap.FromStation (Out);
    }
    Bytes  Tk = PairwiseTk ();
    if (C.Pairwise == fwemu::chip::kCcmp) {
      return Ap.FromStation (fwemu::supplicant::CcmpProtect (Tk, ++StationPn, 0, Bytes (Out.begin (), Out.begin () + 24),
                                                             Bytes (Out.begin () + 24, Out.end ())));
    }
    // TKIP: IV and Michael MIC as the station builds them, RC4 in the chip.
    uint64_t  Tsc = ++StationPn;
    // The first 16 octets are the encryption key; octets 24 to 31, used below, are the Michael key
    // for frames from the station.
    Bytes     Tk16 (Tk.begin (), Tk.begin () + 16);
    Bytes     Key  = fwemu::ap::TkipPhase2 (fwemu::ap::TkipPhase1 (Tk16, kStation.data (), uint32_t (Tsc >> 16)), Tk16, uint16_t (Tsc));
    Bytes     Frame (Out.begin (), Out.begin () + 24);
    Frame.insert (Frame.end (), { Key[0], Key[1], Key[2], 0x20, uint8_t (Tsc >> 16), uint8_t (Tsc >> 24), uint8_t (Tsc >> 32), uint8_t (Tsc >> 40) });
    Bytes  MicInput (Response, Response + 12);
    MicInput.insert (MicInput.end (), { 0, 0, 0, 0 });
    MicInput.insert (MicInput.end (), Out.begin () + 24, Out.end ());
    Frame.insert (Frame.end (), Out.begin () + 24, Out.end ());
    Bytes  Mic = fwemu::ap::Michael (Bytes (Tk.begin () + 24, Tk.begin () + 32), MicInput);
    Frame.insert (Frame.end (), Mic.begin (), Mic.end ());
    uint64_t  Unused = 0;
    return Ap.FromStation (fwemu::chip::Encrypt (fwemu::chip::kTkip, Tk, 0, Frame, true, Unused, Key));
  }

  // Delivers the frames and collects the access point's answers as the next round. Message 1, for
  // one, brings back message 3. The limit of 8 rounds ends the test even if the two sides never
  // stop answering.
  void Run (const Case &C, WpaAuthenticator &Ap, std::vector<Bytes> Frames)
  {
    for (int Round = 0; (Round < 8) && !Frames.empty (); Round++) {
      std::vector<Bytes>  Next;
      for (Bytes &Frame : Frames) {
        for (Bytes &Reply : StationHandles (C, Ap, Frame)) {
          Next.push_back (Reply);
        }
      }
      Frames = Next;
    }
  }

  // The access point keeps the same pass phrase throughout; the wrong one is given to the station.
  WpaAuthenticator::Config ApConfig (const Case &C)
  {
    WpaAuthenticator::Config  Cfg;
    Cfg.Mode       = C.Mode;
    Cfg.Ssid       = Bytes (kSsid.begin (), kSsid.end ());
    Cfg.Passphrase = "correct horse battery";
    Cfg.Pairwise   = C.Pairwise;
    Cfg.Group      = C.Group;
    Cfg.Bssid      = kBssid;
    return Cfg;
  }
};

TEST_P (HandshakeTest, BothSidesEndWithTheSameKeys)
{
  const Case  &C = GetParam ();
  SetUpSupplicant (C, "correct horse battery");
  WpaAuthenticator  Ap (ApConfig (C));
  bool              Rsn = C.Mode == WpaAuthenticator::Security::Rsn;
  Run (C, Ap, Ap.Associated (kStation, RequestElement (Rsn, C.Group, C.Pairwise)));

  // The streamed text is evaluated on failure alone, so front () is not called on an empty list.
  EXPECT_TRUE (Ap.Refusals.empty ()) << Ap.Refusals.front ();
  EXPECT_TRUE (Ap.PortOpen ());
  EXPECT_TRUE (Supp.PairwiseReady);
  EXPECT_TRUE (Supp.GroupReady);
  // The first 32 octets of the PTK are the two 16-octet keys that protect the handshake itself;
  // the temporal key follows them.
  EXPECT_EQ (PairwiseTk (), Bytes (Ap.Ptk ().begin () + 32, Ap.Ptk ().end ()));
  EXPECT_EQ (PairwiseTk ().size (), (C.Pairwise == fwemu::chip::kTkip) ? 32u : 16u);

  UINT8  Buffer[sizeof (EFI_SUPPLICANT_GTK_LIST)];
  UINTN  Size = 0;
  // With no buffer the call reports the size needed. That size is asserted before the second call,
  // because Buffer has exactly that many octets.
  EXPECT_EQ (Supp.Protocol ()->GetData (Supp.Protocol (), EfiSupplicant80211GTK, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ (Size, sizeof (EFI_SUPPLICANT_GTK_LIST));
  ASSERT_EQ (Supp.Protocol ()->GetData (Supp.Protocol (), EfiSupplicant80211GTK, Buffer, &Size), EFI_SUCCESS);
  auto  *List = reinterpret_cast<EFI_SUPPLICANT_GTK_LIST *>(Buffer);
  EXPECT_EQ (List->GTKCount, 1);
  EXPECT_EQ (List->GTKList[0].KeyId, 1);
  EXPECT_EQ (Bytes (List->GTKList[0].Key, List->GTKList[0].Key + List->GTKList[0].KeyLen), Ap.Gtk ());
  EXPECT_EQ (Supp.RefusedMessages, 0);
}

// The wrong phrase gives the station another PSK and so another PTK. Message 2 is the first
// message with a MIC, so the access point is the side that notices.
TEST_P (HandshakeTest, AWrongPassphraseFailsMessage2)
{
  const Case  &C = GetParam ();
  SetUpSupplicant (C, "wrong horse battery");
  WpaAuthenticator  Ap (ApConfig (C));
  Run (C, Ap, Ap.Associated (kStation, RequestElement (C.Mode == WpaAuthenticator::Security::Rsn, C.Group, C.Pairwise)));
  ASSERT_EQ (Ap.Refusals.size (), 1u);
  EXPECT_EQ (Ap.Refusals[0], "message 2 MIC");
  EXPECT_FALSE (Ap.PortOpen ());
  EXPECT_FALSE (Supp.PairwiseReady);
}

// The pass phrase is right, so the MIC of message 2 holds and the refusal must come from comparing
// elements. The association names the other pairwise cipher, 2 for 4 or 4 for 2, while the
// supplicant is set up for the real one.
TEST_P (HandshakeTest, Message2MustCarryTheAssociationElement)
{
  const Case  &C = GetParam ();
  SetUpSupplicant (C, "correct horse battery");
  WpaAuthenticator  Ap (ApConfig (C));
  bool              Rsn   = C.Mode == WpaAuthenticator::Security::Rsn;
  Bytes             Other = RequestElement (Rsn, C.Group, (C.Pairwise == 4) ? 2 : 4);    // what a downgrade would look like
  Run (C, Ap, Ap.Associated (kStation, Other));
  ASSERT_EQ (Ap.Refusals.size (), 1u);
  EXPECT_EQ (Ap.Refusals[0], "message 2 element differs from the association request's");
  EXPECT_FALSE (Ap.PortOpen ());
}

// Steps through the handshake by hand instead of using Run, so that message 3 can be delivered
// twice: first with one bit flipped, then whole.
TEST_P (HandshakeTest, ATamperedMessage3IsRefused)
{
  const Case  &C = GetParam ();
  SetUpSupplicant (C, "correct horse battery");
  WpaAuthenticator  Ap (ApConfig (C));
  auto  Msg1 = Ap.Associated (kStation, RequestElement (C.Mode == WpaAuthenticator::Security::Rsn, C.Group, C.Pairwise));
  auto  Msg3 = StationHandles (C, Ap, Msg1[0]);
  ASSERT_EQ (Msg3.size (), 1u);
  EXPECT_TRUE (StationHandles (C, Ap, Msg3[0], true).empty ());
  EXPECT_EQ (Supp.RefusedMessages, 1);
  EXPECT_FALSE (Supp.PairwiseReady);
  // No key may be handed out on the strength of a message that failed its check.
  EXPECT_TRUE (PairwiseTk ().empty ());
  // The untouched message is still good.
  EXPECT_TRUE (StationHandles (C, Ap, Msg3[0]).size () <= 1);
  // The refused copy must not have moved the supplicant's state on, or the genuine message would
  // be turned away as well.
  EXPECT_TRUE (Supp.PairwiseReady);
}

// Covers both security modes with both pairwise ciphers, plus CCMP with a TKIP group key. The name
// becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P (Networks, HandshakeTest,
                          ::testing::Values (Case { "Wpa2Ccmp", WpaAuthenticator::Security::Rsn, 4, 4 },
                                             Case { "WpaTkip", WpaAuthenticator::Security::Wpa, 2, 2 },
                                             Case { "Wpa2CcmpWithTkipGroup", WpaAuthenticator::Security::Rsn, 4, 2 },
                                             Case { "Wpa2Tkip", WpaAuthenticator::Security::Rsn, 2, 2 },
                                             Case { "WpaCcmp", WpaAuthenticator::Security::Wpa, 4, 4 }),
                          [](const ::testing::TestParamInfo<Case> &Info) { return std::string (Info.param.Name); });

}  // namespace
