/*
 * Plays the station's side of WPA and WPA2 PSK key negotiation behind the EFI Supplicant protocol.
 * SetData stores the suites, addresses, SSID and secret, which must be in place before message 1
 * arrives. BuildResponsePacket hands each request to Respond, which checks it, updates the key
 * state and builds the answer; GetData then gives out the keys. Message 1 yields a provisional
 * PTK, which comes into use when message 3 proves that the access point holds it too; group
 * messages and frame encryption depend on that PTK. A link state other than authenticated and
 * associated drops the handshake state but keeps the settings.
 */
#include "WifiSupplicant/PskSupplicant.h"
#include "WifiSupplicant/SupplicantCrypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

using supplicant::Bytes;

namespace {

// EAPOL-Key Key Information bits
constexpr uint16_t  kInfoVersionMask = 0x0007;
constexpr uint16_t  kInfoPairwise    = 0x0008;
// Bits 4 and 5 hold the group key index in WPA messages; with RSN the index comes from the GTK
// KDE.
constexpr uint16_t  kInfoKeyIdShift  = 4;
constexpr uint16_t  kInfoInstall     = 0x0040;
constexpr uint16_t  kInfoAck         = 0x0080;
constexpr uint16_t  kInfoMic         = 0x0100;
constexpr uint16_t  kInfoSecure      = 0x0200;
constexpr uint16_t  kInfoEncrypted   = 0x1000;

constexpr size_t    kEther           = 14;
constexpr size_t    kEapolHeader     = 4;
constexpr size_t    kKeyBody         = 95;     ///< descriptor .. key data length
// Descriptor 1, information 2, key length 2, replay counter 8, nonce 32, IV 16, RSC 8 and reserved
// 8 make 77; the MIC (16) and the data length (2) then complete the 95 of kKeyBody.
constexpr size_t    kMicOffset       = 77;     ///< inside the key body
constexpr uint8_t   kDescriptorRsn   = 2;
constexpr uint8_t   kDescriptorWpa   = 254;

uint16_t Be16 (const uint8_t *P) { return uint16_t ((P[0] << 8) | P[1]); }
uint64_t
Be64 (const uint8_t *P)
{
  uint64_t  V = 0;
  for (int Index = 0; Index < 8; Index++) {
    V = (V << 8) | P[Index];
  }
  return V;
}

Bytes
Random (size_t Length)
{
  Bytes  Out (Length);
  RAND_bytes (Out.data (), int (Length));
  return Out;
}

/// The key-confirmation MIC of an EAPOL packet (its MIC field zero).
Bytes
KeyMic (unsigned Version, const Bytes &Kck, const Bytes &Eapol)
{
  Bytes  Mac = (Version == 1) ? supplicant::HmacMd5 (Kck, Eapol) : supplicant::HmacSha1 (Kck, Eapol);
  // HMAC-MD5 gives 16 octets already; HMAC-SHA1 gives 20, of which the first 16 are the MIC.
  Mac.resize (16);
  return Mac;
}

/// The group key of a GTK KDE in decrypted key data, or empty.
bool
FindGtkKde (const Bytes &Data, Bytes &Gtk, uint8_t &KeyId)
{
  // Walks elements of one ID octet, one length octet and a body; other elements, such as the RSN
  // element in message 3, are stepped over.
  for (size_t Offset = 0; Offset + 2 <= Data.size ();) {
    uint8_t  Id     = Data[Offset];
    size_t   Length = Data[Offset + 1];
    if (Offset + 2 + Length > Data.size ()) {
      return false;
    }
    // The body starts with the OUI and type (4 octets), the key ID octet and a reserved octet,
    // hence 6, and 5 more for the shortest key.
    if ((Id == 0xDD) && (Length >= 6 + 5) && (Data[Offset + 2] == 0x00) && (Data[Offset + 3] == 0x0F) &&
        (Data[Offset + 4] == 0xAC) && (Data[Offset + 5] == 0x01))
    {
      KeyId = Data[Offset + 6] & 0x03;
      // A length of 22 leaves 22 - 6 = 16 octets of key, starting 8 octets after the element's ID.
      Gtk.assign (Data.begin () + long (Offset + 8), Data.begin () + long (Offset + 2 + Length));
      return true;
    }
    if (Id == 0xDD && Length == 0) {
      return false;                 // padding
    }
    Offset += 2 + Length;
  }
  return false;
}

}  // namespace

PskSupplicant::PskSupplicant ()
{
  Proto.Protocol.BuildResponsePacket = BuildResponsePacket;
  Proto.Protocol.ProcessPacket       = ProcessPacket;
  Proto.Protocol.SetData             = SetData;
  Proto.Protocol.GetData             = GetData;
  // The static callbacks get back to the object through Owner, so the object must stay at this
  // address while its protocols are installed.
  Proto.Owner                        = this;
  Sb.Protocol.CreateChild            = CreateChild;
  Sb.Protocol.DestroyChild           = DestroyChild;
  Sb.Owner                           = this;
}

EFI_STATUS
PskSupplicant::InstallServiceBinding (EFI_BOOT_SERVICES *Bs)
{
  BootServices = Bs;
  // A null handle makes the boot service create a new one; Bs is kept because CreateChild and
  // DestroyChild need it later.
  SbHandle     = nullptr;
  return Bs->InstallProtocolInterface (&SbHandle, &gEfiSupplicantServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Sb.Protocol);
}

EFI_STATUS
PskSupplicant::UninstallServiceBinding ()
{
  if ((BootServices == nullptr) || (SbHandle == nullptr)) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS  Status = BootServices->UninstallProtocolInterface (SbHandle, &gEfiSupplicantServiceBindingProtocolGuid, &Sb.Protocol);
  // On failure the handle is kept, so that the call can be repeated.
  if (!EFI_ERROR (Status)) {
    SbHandle = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI
PskSupplicant::CreateChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle)
{
  // The cast holds because Protocol is the first member of SbInstance; the protocol callbacks rely
  // on the same layout in Instance.
  PskSupplicant  *Self = reinterpret_cast<SbInstance *>(This)->Owner;
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Every child gets the same protocol instance, so children share one set of keys and one
  // handshake state.
  return Self->BootServices->InstallProtocolInterface (ChildHandle, &gEfiSupplicantProtocolGuid, EFI_NATIVE_INTERFACE, &Self->Proto.Protocol);
}

EFI_STATUS EFIAPI
PskSupplicant::DestroyChild (EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle)
{
  PskSupplicant  *Self = reinterpret_cast<SbInstance *>(This)->Owner;
  return Self->BootServices->UninstallProtocolInterface (ChildHandle, &gEfiSupplicantProtocolGuid, &Self->Proto.Protocol);
}

Bytes
PskSupplicant::ThePmk () const
{
  // A PMK set directly wins over the pass phrase. Otherwise the costly PBKDF2 derivation runs on
  // each call, with the SSID as its salt.
  return Pmk.empty () ? supplicant::PassphraseToPsk (Passphrase_, Ssid) : Pmk;
}

/// The RSN or WPA element of the association request, from the suites set.
Bytes
PskSupplicant::OwnElement (bool Rsn) const
{
  const uint8_t  Oui[3] = { 0x00, uint8_t (Rsn ? 0x0F : 0x50), uint8_t (Rsn ? 0xAC : 0xF2) };
  // Group types other than 2 are written as 4 (CCMP), and AKM types other than 1 as 2 (PSK).
  uint8_t        Group  = (GroupType == 2) ? 2 : 4;
  uint8_t        Akm    = (AkmType == 1) ? 1 : 2;
  Bytes          Body;
  // The WPA element is a vendor element, so its OUI and type 1 come before the version.
  if (!Rsn) {
    Body.insert (Body.end (), { 0x00, 0x50, 0xF2, 0x01 });
  }
  Body.insert (Body.end (), { 0x01, 0x00 });
  Body.insert (Body.end (), { Oui[0], Oui[1], Oui[2], Group });
  Body.insert (Body.end (), { 0x01, 0x00, Oui[0], Oui[1], Oui[2], PairwiseType });
  Body.insert (Body.end (), { 0x01, 0x00, Oui[0], Oui[1], Oui[2], Akm });
  if (Rsn) {
    Body.insert (Body.end (), { 0x00, 0x00 });
  }
  // The body is 20 octets for RSN (2 + 4 + 6 + 6 + 2) and 22 for WPA (4 + 2 + 4 + 6 + 6). The
  // access point compares this element with the one in the association request, so the two must
  // agree.
  Bytes  Element = { uint8_t (Rsn ? 48 : 221), uint8_t (Body.size ()) };
  Element.insert (Element.end (), Body.begin (), Body.end ());
  return Element;
}

EFI_STATUS
PskSupplicant::Respond (const uint8_t *Request, size_t Size, Bytes &Response)
{
  Response.clear ();
  if ((Request == nullptr) || (Size < kEther + kEapolHeader) || (Request[12] != 0x88) || (Request[13] != 0x8E)) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t  *Eapol = Request + kEther;
  // Success with an empty Response tells the caller that there is nothing to send.
  if (Eapol[1] != 3) {
    return EFI_SUCCESS;                         // only EAPOL-Key messages take part in PSK
  }
  size_t  BodyLength = Be16 (Eapol + 2);
  // The body must hold all fixed fields and lie within the frame; octets after it, such as
  // Ethernet padding, are allowed and ignored.
  if ((BodyLength < kKeyBody) || (kEther + kEapolHeader + BodyLength > Size)) {
    RefusedMessages++;
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t  *Key        = Eapol + kEapolHeader;
  uint8_t        Descriptor  = Key[0];
  uint16_t       Info        = Be16 (Key + 1);
  unsigned       Version     = Info & kInfoVersionMask;
  uint64_t       Replay      = Be64 (Key + 5);
  size_t         DataLength  = Be16 (Key + 93);
  bool           Rsn         = (Descriptor == kDescriptorRsn);
  // Ack marks messages from the access point. The replay counter must rise strictly: after an
  // accepted 5, another 5 is refused and 6 passes. The data length is checked here, before KeyData
  // is copied.
  if (((Descriptor != kDescriptorRsn) && (Descriptor != kDescriptorWpa)) || ((Version != 1) && (Version != 2)) ||
      (kKeyBody + DataLength > BodyLength) || ((Info & kInfoAck) == 0) || (HaveReplay && (Replay <= LastReplay)))
  {
    RefusedMessages++;
    return EFI_ACCESS_DENIED;
  }
  Bytes  KeyData (Key + kKeyBody, Key + kKeyBody + DataLength);
  Bytes  Received (Eapol, Eapol + kEapolHeader + BodyLength);
  // The sender computed the MIC with its own field zero, so the field is cleared in the copy while
  // ReceivedMic keeps the value from the message.
  std::fill (Received.begin () + long (kEapolHeader + kMicOffset), Received.begin () + long (kEapolHeader + kMicOffset + 16), 0);
  Bytes  ReceivedMic (Key + kMicOffset, Key + kMicOffset + 16);
  auto   MicValid = [&](const Bytes &Kck) {
    return ((Info & kInfoMic) != 0) && (KeyMic (Version, Kck, Received) == ReceivedMic);
  };
  auto   Decrypt = [&](const Bytes &Kek) -> Bytes {
    if (Version == 1) {
      // Version 1 keys RC4 with the message's 16-octet IV followed by the KEK. RC4 cannot detect a
      // wrong key, so the MIC has to be checked before this is called; the AES unwrap of version 2
      // returns nothing on a mismatch.
      Bytes  Rc4Key (Key + 45, Key + 61);
      Rc4Key.insert (Rc4Key.end (), Kek.begin (), Kek.end ());
      return supplicant::Rc4 (Rc4Key, KeyData, 256);
    }
    return supplicant::AesKeyUnwrap (Kek, KeyData);
  };

  uint16_t  ReplyInfo = uint16_t (Version | kInfoMic);
  Bytes     ReplyNonce (32, 0);
  Bytes     ReplyData;
  Bytes     ReplyKck;
  if ((Info & kInfoPairwise) != 0) {
    Bytes  Nonce (Key + 13, Key + 45);
    ReplyInfo |= kInfoPairwise;
    // Message 1 comes before there is a shared key and so has no MIC; that flag tells it from
    // message 3.
    if ((Info & kInfoMic) == 0) {
      // Message 1: a fresh SNonce and the PTK it gives; message 2 carries our element.
      if (Ssid.empty () && Pmk.empty ()) {
        RefusedMessages++;
        return EFI_NOT_READY;
      }
      // Kept so that message 3 can be matched to this handshake.
      ANonce = Nonce;
      SNonce = Random (32);
      const uint8_t  *Aa  = ApMac.data ();
      const uint8_t  *Spa = StationMac.data ();
      Bytes          Data;
      // Both sides put the lower address and the lower nonce first, so they feed the PRF the same
      // octets whoever computes it.
      bool           ApFirst = std::memcmp (Aa, Spa, 6) < 0;
      Data.insert (Data.end (), ApFirst ? Aa : Spa, (ApFirst ? Aa : Spa) + 6);
      Data.insert (Data.end (), ApFirst ? Spa : Aa, (ApFirst ? Spa : Aa) + 6);
      bool  AFirst = ANonce < SNonce;
      const Bytes  &Lo = AFirst ? ANonce : SNonce;
      const Bytes  &Hi = AFirst ? SNonce : ANonce;
      Data.insert (Data.end (), Lo.begin (), Lo.end ());
      Data.insert (Data.end (), Hi.begin (), Hi.end ());
      // TKIP needs 64 octets: KCK 16, KEK 16, and a 32-octet TK that includes the Michael keys.
      // Other ciphers get 48, with a 16-octet TK. The result goes to TPtk because the
      // unauthenticated message 1 must not replace a PTK in use.
      TPtk       = supplicant::Prf80211 (ThePmk (), "Pairwise key expansion", Data, (PairwiseType == 2) ? 512 : 384);
      ReplyNonce = SNonce;
      ReplyData  = OwnElement (Rsn);
      ReplyKck.assign (TPtk.begin (), TPtk.begin () + 16);
    } else {
      // Message 3: same ANonce, valid MIC under the new PTK; the PTK is in use from now on.
      if (TPtk.empty () || (Nonce != ANonce) || ((Info & kInfoInstall) == 0) ||
          !MicValid (Bytes (TPtk.begin (), TPtk.begin () + 16)))
      {
        RefusedMessages++;
        return EFI_ACCESS_DENIED;
      }
      // RSN delivers the group key inside message 3; WPA sends it later in a group message.
      if (Rsn) {
        Bytes  Plain;
        if ((Info & kInfoEncrypted) == 0) {
          RefusedMessages++;
          return EFI_ACCESS_DENIED;
        }
        Plain = Decrypt (Bytes (TPtk.begin () + 16, TPtk.begin () + 32));
        Bytes    NewGtk;
        uint8_t  NewId = 0;
        // The new key stays in locals until it has passed these checks, so a refused message
        // leaves the previous group key in force.
        if (Plain.empty () || !FindGtkKde (Plain, NewGtk, NewId) || NewGtk.empty () || (NewGtk.size () > 32)) {
          RefusedMessages++;
          return EFI_ACCESS_DENIED;
        }
        Gtk        = NewGtk;
        GtkId      = NewId;
        GroupReady = true;
        ReplyInfo |= kInfoSecure;
      }
      Ptk           = TPtk;
      HavePtk       = true;
      PairwiseReady = true;
      ReplyKck      = Kck ();
    }
  } else {
    // Group message 1: the new group key under the KEK of the PTK in use.
    if (!HavePtk || !MicValid (Kck ())) {
      RefusedMessages++;
      return EFI_ACCESS_DENIED;
    }
    Bytes    Plain = Decrypt (Kek ());
    Bytes    NewGtk;
    // For WPA the index is taken from the information field: 0x0020 gives 2. FindGtkKde overwrites
    // it for RSN.
    uint8_t  NewId = uint8_t ((Info >> kInfoKeyIdShift) & 3);
    if (Rsn) {
      if (((Info & kInfoEncrypted) == 0) || !FindGtkKde (Plain, NewGtk, NewId)) {
        RefusedMessages++;
        return EFI_ACCESS_DENIED;
      }
    } else {
      // The key length field says how much of the decrypted data is key; the data may be longer. A
      // failed unwrap gives an empty Plain and is refused here.
      size_t  KeyLength = Be16 (Key + 3);
      if ((KeyLength == 0) || (KeyLength > Plain.size ())) {
        RefusedMessages++;
        return EFI_ACCESS_DENIED;
      }
      NewGtk.assign (Plain.begin (), Plain.begin () + long (KeyLength));
    }
    if (NewGtk.empty () || (NewGtk.size () > 32)) {
      RefusedMessages++;
      return EFI_ACCESS_DENIED;
    }
    Gtk        = NewGtk;
    GtkId      = NewId;
    GroupReady = true;
    ReplyInfo |= kInfoSecure;
    if (!Rsn) {
      // The WPA reply repeats the key index it was given.
      ReplyInfo |= uint16_t (NewId << kInfoKeyIdShift);
    }
    ReplyKck = Kck ();
  }
  // Reached by accepted messages alone, so a refused one cannot push the replay counter forward.
  HaveReplay = true;
  LastReplay = Replay;

  // The reply: Ethernet header back to the sender, then the EAPOL-Key packet.
  Bytes  Packet = { Eapol[0], 3, 0, 0, Descriptor, uint8_t (ReplyInfo >> 8), uint8_t (ReplyInfo), 0, 0 };
  // The access point matches the reply to its request by this repeated replay counter.
  Packet.insert (Packet.end (), Key + 5, Key + 13);
  Packet.insert (Packet.end (), ReplyNonce.begin (), ReplyNonce.end ());
  Packet.insert (Packet.end (), 16 + 8 + 8 + 16, 0);           // IV, RSC, reserved, MIC
  Packet.push_back (uint8_t (ReplyData.size () >> 8));
  Packet.push_back (uint8_t (ReplyData.size ()));
  Packet.insert (Packet.end (), ReplyData.begin (), ReplyData.end ());
  // The EAPOL length leaves out its own 4-octet header: message 2 with the 22-octet RSN element
  // has 95 + 22 = 117, written 00 75.
  Packet[2] = uint8_t ((Packet.size () - kEapolHeader) >> 8);
  Packet[3] = uint8_t (Packet.size () - kEapolHeader);
  // Must come last: the MIC covers the finished packet, lengths included, with its own field still
  // zero.
  Bytes  Mic = KeyMic (Version, ReplyKck, Packet);
  std::copy (Mic.begin (), Mic.end (), Packet.begin () + long (kEapolHeader + kMicOffset));

  // The addresses swap places: the request's source becomes the destination.
  Response.assign (Request + 6, Request + 12);
  Response.insert (Response.end (), Request, Request + 6);
  Response.insert (Response.end (), { 0x88, 0x8E });
  Response.insert (Response.end (), Packet.begin (), Packet.end ());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
PskSupplicant::BuildResponsePacket (EFI_SUPPLICANT_PROTOCOL *This, UINT8 *Request, UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize)
{
  PskSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  if ((BufferSize == nullptr) || (Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes       Response;
  EFI_STATUS  Status = Self->Respond (Request, RequestSize, Response);
  if (EFI_ERROR (Status)) {
    *BufferSize = 0;
    return Status;
  }
  if (Response.size () > *BufferSize) {
    *BufferSize = Response.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Response.empty ()) {
    std::memcpy (Buffer, Response.data (), Response.size ());
  }
  *BufferSize = Response.size ();
  return EFI_SUCCESS;
}

EFI_STATUS
PskSupplicant::Encrypt (uint8_t *Frame, UINT32 &Length)
{
  if (((PairwiseType != 4) && (PairwiseType != 2)) || !HavePtk) {
    return EFI_UNSUPPORTED;
  }
  uint16_t  Fc     = uint16_t (Frame[0] | (Frame[1] << 8));
  // 24 octets, plus 6 for a fourth address when both DS bits are set, plus 2 for QoS control in
  // QoS data frames: a frame control of 0x0188 gives 26.
  size_t    Header = 24 + (((Fc & 0x0300) == 0x0300) ? 6 : 0) + ((((Fc & 0x000C) == 0x0008) && ((Fc & 0x0080) != 0)) ? 2 : 0);
  if (PairwiseType == 2) {
    // Header, room for the IV, the data, room for the Michael MIC and the ICV.
    if ((Length < Header + 8 + 12) || (Ptk.size () < 64) || (Header != 24)) {
      return EFI_INVALID_PARAMETER;
    }
    // With ToDS set the final destination is in address 3 instead of address 1; with FromDS set
    // the original source is there instead of in address 2. Michael covers these end addresses.
    const uint8_t  *Da  = ((Fc & 0x0100) != 0) ? Frame + 16 : Frame + 4;
    const uint8_t  *Sa  = ((Fc & 0x0200) != 0) ? Frame + 16 : Frame + 10;
    Bytes          Key  = Tk ();
    // Octets 0 to 15 of the TK are the encryption key and 24 to 31 the Michael key for the
    // station's own frames; 16 to 23 serve the other direction.
    Bytes          Out  = supplicant::TkipProtect (Bytes (Key.begin (), Key.begin () + 16), Bytes (Key.begin () + 24, Key.begin () + 32),
                                                   ++TxPn, 0, Bytes (Frame, Frame + Header), Da, Sa,
                                                   Bytes (Frame + Header + 8, Frame + Length - 12));
    std::memcpy (Frame, Out.data (), Out.size ());
    Length = UINT32 (Out.size ());
    return EFI_SUCCESS;
  }
  // The caller already counts the 8-octet CCMP header and the 8-octet MIC in Length, so the result
  // fits in place: 140 octets with a 24-octet header carry 100 of data and come out as 140.
  if (Length < Header + 8 + 8) {
    return EFI_INVALID_PARAMETER;
  }
  // The counter goes up before use, so no number is used twice under one PTK and the first is 1.
  Bytes  Out = supplicant::CcmpProtect (Tk (), ++TxPn, 0, Bytes (Frame, Frame + Header),
                                        Bytes (Frame + Header + 8, Frame + Length - 8));
  std::memcpy (Frame, Out.data (), Out.size ());
  Length = UINT32 (Out.size ());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
PskSupplicant::ProcessPacket (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_FRAGMENT_DATA **Table, UINT32 *Count, EFI_SUPPLICANT_CRYPT_MODE Mode)
{
  PskSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  // Exactly one fragment is handled, and it is encrypted in its own buffer.
  if ((Table == nullptr) || (*Table == nullptr) || (Count == nullptr) || (*Count != 1) || ((*Table)->FragmentBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Mode != EfiSupplicantEncrypt) {
    return EFI_UNSUPPORTED;
  }
  UINT32      Length = (*Table)->FragmentLength;
  EFI_STATUS  Status = Self->Encrypt (static_cast<uint8_t *>((*Table)->FragmentBuffer), Length);
  if (!EFI_ERROR (Status)) {
    (*Table)->FragmentLength = Length;
  }
  return Status;
}

EFI_STATUS EFIAPI
PskSupplicant::SetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, VOID *Data, UINTN Size)
{
  PskSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  const uint8_t  *In   = static_cast<const uint8_t *>(Data);
  if (In == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Type) {
    case EfiSupplicant80211AKMSuite:
    case EfiSupplicant80211GroupDataCipherSuite:
    case EfiSupplicant80211PairwiseCipherSuite:
      // The data is a 2-octet count followed by 4-octet selectors. The type octet of the first
      // selector is kept: 01 00 00 0F AC 04 stores 4.
      if (Size < 6) {
        return EFI_INVALID_PARAMETER;
      }
      (Type == EfiSupplicant80211AKMSuite ? Self->AkmType : (Type == EfiSupplicant80211GroupDataCipherSuite ? Self->GroupType : Self->PairwiseType)) = In[5];
      return EFI_SUCCESS;
    case EfiSupplicant80211PskPassword:
      // Ends at a NUL or at Size, whichever comes first, so the text need not be terminated.
      Self->Passphrase_.assign (reinterpret_cast<const char *>(In), strnlen (reinterpret_cast<const char *>(In), Size));
      return EFI_SUCCESS;
    case EfiSupplicant80211TargetSSIDName:
      // The first octet is the SSID's length, at most 32, and that many octets must follow it.
      if ((Size < 1) || (In[0] > 32) || (Size < 1u + In[0])) {
        return EFI_INVALID_PARAMETER;
      }
      Self->Ssid.assign (In + 1, In + 1 + In[0]);
      return EFI_SUCCESS;
    case EfiSupplicant80211StationMac:
    case EfiSupplicant80211TargetSSIDMac:
      if (Size < 6) {
        return EFI_INVALID_PARAMETER;
      }
      std::memcpy ((Type == EfiSupplicant80211StationMac) ? Self->StationMac.data () : Self->ApMac.data (), In, 6);
      return EFI_SUCCESS;
    case EfiSupplicant80211PMK:
      // A Size of 0 empties the PMK, and ThePmk goes back to the pass phrase.
      Self->Pmk.assign (In, In + Size);
      return EFI_SUCCESS;
    case EfiSupplicant80211PTK: {
      if (Size < sizeof (EFI_SUPPLICANT_KEY_DESCRIPTOR)) {
        return EFI_INVALID_PARAMETER;
      }
      auto  *Desc = static_cast<const EFI_SUPPLICANT_KEY_DESCRIPTOR *>(Data);
      // This type sets the static WEP key here, not a negotiated PTK: 5 octets for WEP-40, 13 for
      // WEP-104.
      if ((Desc->KeyLen != 5) && (Desc->KeyLen != 13)) {
        return EFI_INVALID_PARAMETER;
      }
      Self->WepKey.assign (Desc->Key, Desc->Key + Desc->KeyLen);
      return EFI_SUCCESS;
    }
    case EfiSupplicant80211LinkState:
      Self->LinkStates.push_back (In[0]);
      if (In[0] != Ieee80211AuthenticatedAssociated) {
        // A new association (or none): nothing of the old handshake is kept.
        Self->ANonce.clear ();
        Self->TPtk.clear ();
        Self->Ptk.clear ();
        Self->Gtk.clear ();
        Self->HavePtk       = false;
        // A new association may start its replay counter lower, so the old limit must not apply to
        // it.
        Self->HaveReplay    = false;
        Self->PairwiseReady = false;
        Self->GroupReady    = false;
        // Numbering may restart because the PTK it was used with has just been cleared.
        Self->TxPn          = 0;
      }
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI
PskSupplicant::GetData (EFI_SUPPLICANT_PROTOCOL *This, EFI_SUPPLICANT_DATA_TYPE Type, UINT8 *Data, UINTN *Size)
{
  PskSupplicant  *Self = reinterpret_cast<Instance *>(This)->Owner;
  Bytes          Out;
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Type) {
    case EfiSupplicant80211PTK: {
      EFI_SUPPLICANT_KEY_DESCRIPTOR  Desc {};
      // A negotiated temporal key takes precedence over the static WEP key.
      Bytes                          Key = Self->HavePtk ? Self->Tk () : Self->WepKey;
      if (Self->PtkStatus != EFI_SUCCESS) {
        return Self->PtkStatus;
      }
      if (Key.empty ()) {
        return EFI_NOT_READY;
      }
      // A test's length cuts the key or pads it with zeros, and KeyLen follows it; a length beyond
      // the descriptor's key field is ignored.
      if ((Self->PtkLength != 0) && (Self->PtkLength <= sizeof (Desc.Key))) {
        Key.resize (Self->PtkLength, 0);
      }
      std::memcpy (Desc.Key, Key.data (), Key.size ());
      Desc.KeyLen  = uint8_t (Key.size ());
      Desc.KeyType = Pairwise;
      Out.assign (reinterpret_cast<uint8_t *>(&Desc), reinterpret_cast<uint8_t *>(&Desc) + sizeof (Desc));
      break;
    }
    case EfiSupplicant80211GTK: {
      if (Self->GtkStatus != EFI_SUCCESS) {
        return Self->GtkStatus;
      }
      if (Self->Gtk.empty ()) {
        return EFI_NOT_READY;
      }
      EFI_SUPPLICANT_GTK_LIST  List {};
      Bytes                    Key = Self->Gtk;
      if ((Self->GtkLength != 0) && (Self->GtkLength <= sizeof (List.GTKList[0].Key))) {
        Key.resize (Self->GtkLength, 0);
      }
      List.GTKCount           = 1;
      List.GTKList[0].KeyLen  = uint8_t (Key.size ());
      List.GTKList[0].KeyId   = Self->GtkId;
      List.GTKList[0].KeyType = Group;
      std::memcpy (List.GTKList[0].Key, Key.data (), Key.size ());
      Out.assign (reinterpret_cast<uint8_t *>(&List), reinterpret_cast<uint8_t *>(&List) + sizeof (List));
      break;
    }
    case EfiSupplicant80211SupportedAKMSuites:
      // A little-endian count, then the selectors: one suite, 00-0F-AC type 2, which is PSK.
      Out = { 1, 0, 0x00, 0x0F, 0xAC, 2 };
      break;
    case EfiSupplicant80211SupportedSoftwareCipherSuites:
    case EfiSupplicant80211SupportedHardwareCipherSuites:
      // Four suites: WEP-40 (1), TKIP (2), CCMP (4) and WEP-104 (5).
      Out = { 4, 0, 0x00, 0x0F, 0xAC, 1, 0x00, 0x0F, 0xAC, 2, 0x00, 0x0F, 0xAC, 4, 0x00, 0x0F, 0xAC, 5 };
      break;
    case EfiSupplicant80211LinkState:
      if (Self->LinkStates.empty ()) {
        return EFI_NOT_READY;
      }
      Out = { Self->LinkStates.back () };
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // A null Data works as a size query: the needed size is returned along with the error.
  if ((Data == nullptr) || (*Size < Out.size ())) {
    *Size = Out.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Data, Out.data (), Out.size ());
  *Size = Out.size ();
  return EFI_SUCCESS;
}

}  // namespace fwemu
