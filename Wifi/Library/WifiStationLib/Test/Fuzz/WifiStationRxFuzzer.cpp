// libFuzzer target over everything a station receives from the air once it
// has associated: the data path's receive dispatch (protected, unprotected,
// fragments, foreign addresses) for every cipher, and EAPOL key frames
// through the station into the PSK supplicant.  An access point with the
// real authenticator takes the station through its handshakes first, with
// the fake chip adapter and its chip model in between, as in the data-path
// tests.
//
// The promises checked after every input:
//   - no key reaches the chip from a frame the fuzzer made: after the
//     handshakes every key the chip was given is the access point's own
//     pairwise or group key, and none of them twice (a replayed or
//     retransmitted message 3 or group message 1 installs nothing again);
//   - on TKIP and CCMP networks UNDI RECEIVE hands up only frames the access
//     point sent, each at most as often as it was sent (no forged, damaged
//     or replayed frame passes).
//
// Input: byte 0 picks the network (low three bits) and whether the
// fuzzer's frames arrive before the handshakes end (bit 3: only messages 1
// and 2 have crossed).  The rest is records: a kind byte, a 16-bit length,
// that many bytes.  Kinds: 0 a frame on the air as it is; 1 a replay of
// the access point's frame number data[0]; 2 data the access point sends
// (its Ethernet frame); 3 the same but with byte data[0] of the protected
// frame flipped on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StationOnAir.h"

#include <FuzzPromise.h>

namespace {

using Bytes    = std::vector<uint8_t>;
using Security = wifitest::AirSecurity;
using Network  = wifitest::AirNetwork;

const Network  kNetworks[8] = {
  { "open", Security::Open, 0, 0, 0, true, {} },
  { "wep40", Security::Wep, 1, 1, 0, true, { 0x30, 0x31, 0x32, 0x33, 0x34 } },
  { "ccmp", Security::Rsn, 4, 4, 0x00, true, {} },
  { "ccmp-iv", Security::Rsn, 4, 4, 0x02, true, {} },
  { "ccmp-tkip-group", Security::Rsn, 4, 2, 0x06, true, {} },
  { "rsn-tkip", Security::Rsn, 2, 2, 0x06, true, {} },
  { "wpa-tkip", Security::Wpa, 2, 2, 0x06, true, {} },
  { "ccmp-keys-in-supplicant", Security::Rsn, 4, 4, 0x02, false, {} },
};

class Station : public wifitest::StationOnAir {
public:
  Station () { Require (Begin () == EFI_SUCCESS); }
  ~Station () { End (); }

  /// UNDI RECEIVE's work until nothing is left: the Ethernet frames.
  std::vector<Bytes> ReceiveAll ()
  {
    std::vector<Bytes>  Out;
    for (int Guard = 0; Guard < 64; Guard++) {
      Bytes  Frame = Receive ();
      Require (!Overlong);
      if (!GotFrame) {
        break;
      }
      Out.push_back (Frame);
    }
    return Out;
  }
};

bool
Contains (const std::vector<Bytes> &List, const Bytes &Item)
{
  for (const Bytes &B : List) {
    if (B == Item) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }
  const Network  &Net     = kNetworks[Data[0] & 7];
  bool           Early    = (Data[0] & 8) != 0;
  bool           Psk      = (Net.Mode == Security::Rsn) || (Net.Mode == Security::Wpa);
  bool           Replays  = (Net.Pairwise == 2) || (Net.Pairwise == 4);

  Station  S;
  if (Early) {
    S.MaxRounds = 1;              // message 1 in, message 2 out
  }
  Require (S.Join (Net) == EFI_SUCCESS);
  size_t  InstallsAtJoin = S.Adapter.KeyCalls.size ();

  std::vector<Bytes>  Sent;        // Ethernet frames the access point sent after the join
  std::vector<Bytes>  Received;    // what UNDI RECEIVE handed up
  size_t              At = 1;
  while (At + 3 <= Size) {
    uint8_t  Kind   = Data[At];
    size_t   Length = Data[At + 1] | (size_t (Data[At + 2]) << 8);
    At += 3;
    if (Length > Size - At) {
      Length = Size - At;
    }
    Bytes  Payload (Data + At, Data + At + Length);
    At += Length;
    switch (Kind & 3) {
      case 0:
        S.ToStation (Payload);
        break;
      case 1:
        if (!Payload.empty () && !S.Genuine.empty ()) {
          S.ToStation (S.Genuine[Payload[0] % S.Genuine.size ()]);
        }
        break;
      default: {
        if (Payload.size () < 14 || Payload.size () > 1514 || (S.Ap->PortOpen () == false && Psk)) {
          break;
        }
        std::memcpy (Payload.data (), wifitest::kAirStation.data (), 6);
        Bytes  Mpdu = S.Ap->ToStation (Payload);
        if (Mpdu.empty ()) {
          break;
        }
        S.Genuine.push_back (Mpdu);
        // A damaged frame may still arrive when the damage hit a header
        // field no integrity check covers; its data then is the sent one.
        Sent.push_back (Payload);
        if ((Kind & 3) == 3) {
          Mpdu[Payload[6] % Mpdu.size ()] ^= uint8_t (Payload[7] | 1);
        }
        S.ToStation (Mpdu);
        break;
      }
    }
    S.StationEapol ();
    for (Bytes &Frame : S.ReceiveAll ()) {
      Received.push_back (Frame);
    }
    // Answers of the station go to the access point, which may answer too.
    S.Pump (S.FlushToAp ());
  }

  if (fw::fuzz::BreakModule ()) {
    // The fault shown by the promise test: a replayed handshake message installs its key again.
    for (size_t I = 0; I < S.Adapter.KeyCalls.size (); I++) {
      if (S.Adapter.KeyCalls[I].Command == WIFI_SET_KEY) {
        S.Adapter.KeyCalls.push_back (S.Adapter.KeyCalls[I]);
        break;
      }
    }
  }

  // Keys: only the access point's own, each once.
  if (Psk) {
    Bytes  Tk = S.Ap->Ptk ().size () > 32 ? Bytes (S.Ap->Ptk ().begin () + 32, S.Ap->Ptk ().end ()) : Bytes ();
    std::vector<Bytes>  Seen;
    for (size_t I = 0; I < S.Adapter.KeyCalls.size (); I++) {
      const auto  &Call = S.Adapter.KeyCalls[I];
      if (Call.Command != WIFI_SET_KEY) {
        continue;
      }
      Bytes  Key (Call.Key.Key, Call.Key.Key + Call.Key.KeyLength);
      Require ((Key == Tk) || (Key == S.Ap->Gtk ()));
      Require (!Contains (Seen, Key));
      Seen.push_back (Key);
    }
  } else {
    Require (S.Adapter.KeyCalls.size () == InstallsAtJoin);
  }

  // Frames handed up: on TKIP and CCMP networks only what the access point
  // sent, each once.
  if (Replays && !Early) {
    std::vector<Bytes>  Left = Sent;
    for (const Bytes &Frame : Received) {
      bool  Found = false;
      for (auto It = Left.begin (); It != Left.end (); ++It) {
        if (*It == Frame) {
          Left.erase (It);
          Found = true;
          break;
        }
      }
      if (!Found) {
        std::fprintf (stderr, "handed up but not sent (%zu bytes):", Frame.size ());
        for (uint8_t B : Frame) {
          std::fprintf (stderr, " %02x", B);
        }
        std::fprintf (stderr, "\n");
      }
      Require (Found);
    }
  }
  return 0;
}
