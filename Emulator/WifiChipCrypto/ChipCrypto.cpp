// The chip's frame protection for tests that put a station and an access
// point on one air (see ChipCrypto.h).
#include "ChipCrypto.h"

#include <algorithm>

#include "WifiAuthenticator/AuthenticatorCrypto.h"
#include "WifiSupplicant/SupplicantCrypto.h"

namespace fwemu::chip {

namespace {

// Least significant octet first, the order in which the ICV goes on air: 0x11223344 is appended as
// 44 33 22 11.
void
PutLe32 (Bytes &Out, uint32_t V)
{
  for (int I = 0; I < 4; I++) {
    Out.push_back (uint8_t (V >> (8 * I)));
  }
}

uint32_t
GetLe32 (const uint8_t *P)
{
  // P[3] is widened before its shift because a promoted int would overflow for octets of 0x80 and
  // above.
  return uint32_t (P[0] | (P[1] << 8) | (P[2] << 16) | (uint32_t (P[3]) << 24));
}

}  // namespace

Bytes
Encrypt (uint8_t Cipher, const Bytes &Key, uint8_t KeyId, const Bytes &Frame, bool StationBuilt, uint64_t &Pn, const Bytes &Phase2Key)
{
  Bytes  Header (Frame.begin (), Frame.begin () + 24);
  // The Protected Frame bit is set on a copy, so the caller's Frame stays as it was.
  Header[1] |= 0x40;
  if (Cipher == kCcmp) {
    uint64_t  Number;
    Bytes     Body;
    if (StationBuilt) {
      const uint8_t  *H = &Frame[24];
      // The 48-bit packet number skips octets 2 and 3, which hold the reserved octet and the key
      // ID: 01 02 00 20 03 00 00 00 gives 0x030201.
      Number = uint64_t (H[0]) | (uint64_t (H[1]) << 8) | (uint64_t (H[4]) << 16) | (uint64_t (H[5]) << 24) |
               (uint64_t (H[6]) << 32) | (uint64_t (H[7]) << 40);
      // The station's own 8-octet CCMP header is left out, as CcmpProtect writes a new one with
      // the same number.
      Body.assign (Frame.begin () + 32, Frame.end ());
    } else {
      // Incremented before use, so a counter starting at 0 numbers its first frame 1.
      Number = ++Pn;
      Body.assign (Frame.begin () + 24, Frame.end ());
    }
    return supplicant::CcmpProtect (Bytes (Key.begin (), Key.begin () + 16), Number, KeyId, Header, Body);
  }
  if (Cipher == kTkip) {
    // The station built IV and Michael MIC: RC4 over body and MIC, with the ICV.
    Bytes  Body (Frame.begin () + 32, Frame.end ());
    // The ICV covers the plaintext and is appended before RC4, so it is encrypted too.
    PutLe32 (Body, ap::Crc32 (Body.data (), Body.size ()));
    Bytes  Out (Header);
    // The IV travels in the clear; Phase2Key must belong to it, since the receiver rebuilds the
    // RC4 key from these octets.
    Out.insert (Out.end (), Frame.begin () + 24, Frame.begin () + 32);
    Bytes  Sealed = ap::Arc4 (Phase2Key, Body);
    Out.insert (Out.end (), Sealed.begin (), Sealed.end ());
    return Out;
  }
  // WEP
  uint32_t  Iv   = uint32_t (++Pn);
  // Just the low 24 bits of the counter form the IV, so it repeats after 2^24 frames.
  Bytes     Rc4  = { uint8_t (Iv), uint8_t (Iv >> 8), uint8_t (Iv >> 16) };
  Bytes     Out (Header);
  // The key ID sits in the top two bits: KeyId 2 gives 0x80.
  Out.insert (Out.end (), { Rc4[0], Rc4[1], Rc4[2], uint8_t (KeyId << 6) });
  Rc4.insert (Rc4.end (), Key.begin (), Key.end ());
  Bytes  Body (Frame.begin () + 24, Frame.end ());
  PutLe32 (Body, ap::Crc32 (Body.data (), Body.size ()));
  Bytes  Sealed = ap::Arc4 (Rc4, Body);
  Out.insert (Out.end (), Sealed.begin (), Sealed.end ());
  return Out;
}

bool
Decrypt (uint8_t Cipher, const Bytes &Key, Bytes &Frame)
{
  const size_t  Hdr = 24;
  if (Cipher == kCcmp) {
    // The model knows three-address frames without QoS control; it drops
    // what it cannot take apart (four addresses, QoS) rather than reading
    // past a header it does not have.
    if ((Frame.size () < Hdr + 16) || ((Frame[1] & 0x03) == 0x03) || (((Frame[0] & 0x0C) == 0x08) && ((Frame[0] & 0x80) != 0))) {
      return false;
    }
    const uint8_t  *H = &Frame[Hdr];
    uint64_t  Pn = uint64_t (H[0]) | (uint64_t (H[1]) << 8) | (uint64_t (H[4]) << 16) | (uint64_t (H[5]) << 24) |
                   (uint64_t (H[6]) << 32) | (uint64_t (H[7]) << 40);
    Bytes  Aad;
    Bytes  Nonce;
    ap::CcmpAadNonce (Bytes (Frame.begin (), Frame.begin () + Hdr), Pn, Aad, Nonce);
    Bytes  Plain;
    if (!ap::CcmOpen (Bytes (Key.begin (), Key.begin () + 16), Nonce, Aad, Bytes (Frame.begin () + Hdr + 8, Frame.end ()), Plain)) {
      return false;
    }
    std::copy (Plain.begin (), Plain.end (), Frame.begin () + Hdr + 8);
    return true;
  }
  if (Cipher == kTkip) {
    // The 12 octets are the Michael MIC (8) and the ICV (4).
    if (Frame.size () < Hdr + 8 + 12) {
      return false;
    }
    const uint8_t  *Iv   = &Frame[Hdr];
    // Octet 1 is a filler derived from octet 0 and is skipped: 12 .. 34 gives 0x1234.
    uint16_t       Iv16  = uint16_t ((Iv[0] << 8) | Iv[2]);
    uint32_t       Iv32  = GetLe32 (Iv + 4);
    Bytes          Tk16 (Key.begin (), Key.begin () + 16);
    Bytes          Rc4   = ap::TkipPhase2 (ap::TkipPhase1 (Tk16, &Frame[10], Iv32), Tk16, Iv16);
    Bytes          Plain = ap::Arc4 (Rc4, Bytes (Frame.begin () + Hdr + 8, Frame.end ()));
    if (ap::Crc32 (Plain.data (), Plain.size () - 4) != GetLe32 (&Plain[Plain.size () - 4])) {
      return false;
    }
    std::copy (Plain.begin (), Plain.end (), Frame.begin () + Hdr + 8);
    return true;
  }
  if (Frame.size () < Hdr + 8) {
    return false;
  }
  Bytes  Rc4 (Frame.begin () + Hdr, Frame.begin () + Hdr + 3);
  Rc4.insert (Rc4.end (), Key.begin (), Key.end ());
  Bytes  Plain = ap::Arc4 (Rc4, Bytes (Frame.begin () + Hdr + 4, Frame.end ()));
  if (ap::Crc32 (Plain.data (), Plain.size () - 4) != GetLe32 (&Plain[Plain.size () - 4])) {
    return false;
  }
  // Frame is rewritten once the ICV has matched: 24 + 4 + 10 + 4 = 42 octets shrink to 38.
  Frame.resize (Hdr + 4);
  Frame.insert (Frame.end (), Plain.begin (), Plain.end () - 4);
  return true;
}

}  // namespace fwemu::chip
