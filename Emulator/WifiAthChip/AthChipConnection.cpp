// The running firmware's connection state: virtual devices (create, start,
// up, down, stop, delete, in that order; a start is answered by a start
// response with a scriptable status, a stop by the stopped event; a start's
// PHY mode must suit its channel's band and width), peers (create,
// association, parameters, delete; a peer needs a started device) and keys
// per peer and index (cipher 0 without key bytes removes; every install is
// answered by key installed).  Host frames the host marks protected leave
// encrypted for their receiver; received protected frames are decrypted
// with the peer's keys, their IV and MIC removed, and reported with their
// encryption type.
//
// Key numbering: the install's key index is kept as the host sends it.  A
// received group frame with key id k is decrypted with the group key of
// index k (WEP) or k + 1 (TKIP, CCMP: the host numbers group keys key id
// + 1).  TKIP keys carry the transmit Michael key at bytes 16-23 and the
// receive Michael key at bytes 24-31.
#include "AthChip.h"

#include <cstring>

#include "ChipCrypto.h"
#include "WifiAirMedium.h"
#include "WifiAuthenticator/AuthenticatorCrypto.h"
#include "WifiSupplicant/SupplicantCrypto.h"

namespace fwemu {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t  kCipherWep  = 1;
constexpr uint32_t  kCipherTkip = 2;
constexpr uint32_t  kCipherCcmp = 4;

AthChip::Mac
MacAt (const Bytes &Data, size_t At)
{
  AthChip::Mac  Address {};
  if (At + 6 <= Data.size ()) {
    std::memcpy (Address.data (), &Data[At], 6);
  }
  return Address;
}

std::string
Hex (const AthChip::Mac &Address)
{
  char  Text[20];
  std::snprintf (Text, sizeof (Text), "%02x:%02x:%02x:%02x:%02x:%02x", Address[0], Address[1], Address[2], Address[3], Address[4],
                 Address[5]);
  return Text;
}

size_t
HeaderLengthOf (const Bytes &Frame)
{
  uint16_t  Fc     = (uint16_t)(Frame[0] | (Frame[1] << 8));
  size_t    Length = 24;
  if ((Fc & 0x0300) == 0x0300) {
    Length += 6;
  }
  if (((Fc & 0x000C) == 0x0008) && ((Fc & 0x0080) != 0)) {
    Length += 2;
  }
  return Length;
}

/// Whether a start's PHY mode suits its channel: the band from the
/// frequency, the width from how far the centre lies from it (20 MHz: on
/// it; 40 MHz: 10 MHz off; 80 MHz: 10 or 30 MHz off).  2.4 GHz: 11g 1, 11b
/// 2, 11g only 3, HT20 5, HT40 7; 5 GHz: 11a 0, HT20 4, HT40 6, VHT80 10.
bool
PhyModeSuits (uint32_t Frequency, uint32_t Centre, uint32_t Mode)
{
  uint32_t  Offset = (Centre > Frequency) ? (Centre - Frequency) : (Frequency - Centre);
  if ((Frequency >= 2400) && (Frequency < 2500)) {
    return (Offset == 0) ? ((Mode == 1) || (Mode == 2) || (Mode == 3) || (Mode == 5)) : ((Offset == 10) && (Mode == 7));
  }
  if ((Frequency >= 4900) && (Frequency < 5900)) {
    switch (Offset) {
      case 0:  return (Mode == 0) || (Mode == 4);
      case 10: return (Mode == 6) || (Mode == 10);
      case 30: return Mode == 10;
      default: return false;
    }
  }
  return false;
}

}  // namespace

const AthChip::Vdev *
AthChip::StartedVdev () const
{
  for (const auto &[Id, Device] : VdevTable) {
    if (Device.State != VdevState::Created) {
      return &Device;
    }
  }
  return nullptr;
}

void
AthChip::Connection (const WmiCommand &Command)
{
  const WmiTlv  &Fixed = Command.Tlvs[0];
  uint32_t      Id     = Fixed.Word (0);
  auto          Device = VdevTable.find (Id);
  auto          Need   = [&] (bool Good, const std::string &What) {
    if (!Good) {
      Violation (What);
    }
    return Good;
  };

  switch (Command.Id) {
    case 0x5001: {
      if (!Need ((Id < 8) && (Device == VdevTable.end ()), "virtual-device create of id " + std::to_string (Id) + " in use")) {
        return;
      }
      Vdev  New;
      New.Type    = Fixed.Word (1);
      New.Subtype = Fixed.Word (2);
      New.Address = MacAt (Fixed.Value, 12);
      VdevTable[Id] = New;
      ConnectionLog.push_back ("vdev create " + std::to_string (Id));
      return;
    }
    case 0x5003: {
      if (!Need ((Device != VdevTable.end ()) && (Device->second.State == VdevState::Created), "virtual-device start out of order")) {
        return;
      }
      const WmiTlv  NoChannel {};
      const WmiTlv  &Channel = (Command.Tlvs.size () >= 2) ? Command.Tlvs[1] : NoChannel;
      if (!Need (PhyModeSuits (Channel.Word (0), Channel.Word (1), Channel.Word (3) & 0x3F),
                 "virtual-device start at " + std::to_string (Channel.Word (0)) + " MHz (centre " + std::to_string (Channel.Word (1)) +
                   ") in PHY mode " + std::to_string (Channel.Word (3) & 0x3F)))
      {
        return;
      }
      ConnectionLog.push_back ("vdev start " + std::to_string (Id));
      uint32_t  Status = 0;
      if (!StartStatuses.empty ()) {
        Status = StartStatuses.front ();
        StartStatuses.pop_front ();
      }
      if (!AnswerStarts) {
        return;
      }
      if (Status == 0) {
        Device->second.State     = VdevState::Started;
        Device->second.Frequency = Channel.Word (0);
        Device->second.PhyMode   = Channel.Word (3) & 0x3F;
        TunedFrequency           = (uint16_t)Device->second.Frequency;
      }
      SendVdevStartResponse (Id, Status);
      return;
    }
    case 0x5005:
      if (Need ((Device != VdevTable.end ()) && (Device->second.State == VdevState::Started), "virtual-device up out of order")) {
        Device->second.State = VdevState::Up;
        Device->second.Aid   = Fixed.Word (1);
        Device->second.Bssid = MacAt (Fixed.Value, 8);
        ConnectionLog.push_back ("vdev up " + std::to_string (Id));
      }
      return;
    case 0x5007:
      if ((Device != VdevTable.end ()) && (Device->second.State == VdevState::Up)) {
        Device->second.State = VdevState::Started;
        ConnectionLog.push_back ("vdev down " + std::to_string (Id));
      }
      return;
    case 0x5006:
      if (Need ((Device != VdevTable.end ()) && (Device->second.State == VdevState::Started), "virtual-device stop out of order")) {
        Device->second.State = VdevState::Created;
        ConnectionLog.push_back ("vdev stop " + std::to_string (Id));
        if (AnswerStops) {
          SendVdevStopped (Id);
        }
      }
      return;
    case 0x5002: {
      bool  HasPeers = false;
      for (const auto &[Address, Item] : PeerTable) {
        HasPeers = HasPeers || (Item.VdevId == Id);
      }
      if (Need ((Device != VdevTable.end ()) && (Device->second.State == VdevState::Created) && !HasPeers,
                "virtual-device delete out of order"))
      {
        VdevTable.erase (Device);
        ConnectionLog.push_back ("vdev delete " + std::to_string (Id));
      }
      return;
    }
    case 0x6001: {
      Mac  Address = MacAt (Fixed.Value, 4);
      if (Need ((Device != VdevTable.end ()) && (Device->second.State != VdevState::Created) && (PeerTable.count (Address) == 0),
                "peer create " + Hex (Address) + " without a started device or twice"))
      {
        Peer  New;
        New.VdevId         = Id;
        New.Type           = Fixed.Word (3);
        PeerTable[Address] = New;
        ConnectionLog.push_back ("peer create");
      }
      return;
    }
    case 0x6002: {
      Mac  Address = MacAt (Fixed.Value, 4);
      if (Need (PeerTable.count (Address) == 1, "peer delete of an unknown peer")) {
        PeerTable.erase (Address);
        for (auto It = KeyTable.begin (); It != KeyTable.end ();) {
          It = (std::get<0> (It->first) == Address) ? KeyTable.erase (It) : std::next (It);
        }
        ConnectionLog.push_back ("peer delete");
      }
      return;
    }
    case 0x6004: {
      auto  Found = PeerTable.find (MacAt (Fixed.Value, 4));
      if (Need (Found != PeerTable.end (), "peer parameter of an unknown peer")) {
        Found->second.Params[Fixed.Word (3)] = Fixed.Word (4);
        ConnectionLog.push_back ("peer param " + std::to_string (Fixed.Word (3)));
      }
      return;
    }
    case 0x6005: {
      auto  Found = PeerTable.find (MacAt (Fixed.Value, 0));
      if (!Need (Found != PeerTable.end (), "peer association of an unknown peer")) {
        return;
      }
      PeerAssoc  &A = Found->second.Assoc;
      A.AssociationId  = Fixed.Word (4);
      A.PeerFlags      = Fixed.Word (5);
      A.Capability     = Fixed.Word (6);
      A.ListenInterval = Fixed.Word (7);
      A.HtCapability   = Fixed.Word (8);
      A.MaxMpdu        = Fixed.Word (9);
      A.MpduDensity    = Fixed.Word (10);
      A.RateCapability = Fixed.Word (11);
      A.SpatialStreams = Fixed.Word (12);
      A.VhtCapability  = Fixed.Word (13);
      A.PhyMode        = Fixed.Word (14);
      A.LegacyRates.assign (Command.Tlvs[1].Value.begin (), Command.Tlvs[1].Value.begin () + std::min<size_t> (Fixed.Word (17), Command.Tlvs[1].Value.size ()));
      A.HtRates.assign (Command.Tlvs[2].Value.begin (), Command.Tlvs[2].Value.begin () + std::min<size_t> (Fixed.Word (18), Command.Tlvs[2].Value.size ()));
      for (size_t Index = 0; Index < 4; Index++) {
        A.Vht[Index] = Command.Tlvs[3].Word (Index);
      }
      Found->second.Associated = true;
      ConnectionLog.push_back ("peer assoc");
      return;
    }
    case 0x5009: {
      Mac       Address = MacAt (Fixed.Value, 4);
      uint32_t  Index   = Fixed.Word (3);
      uint32_t  Flags   = Fixed.Word (4);
      uint32_t  Cipher  = Fixed.Word (5);
      uint32_t  Length  = Fixed.Word (20);
      if (!Need ((Device != VdevTable.end ()) && (PeerTable.count (Address) == 1), "install key for an unknown peer " + Hex (Address))) {
        return;
      }
      KeyId  Slot { Address, Index, (Flags & 1) != 0 };
      if (Cipher == 0) {
        Need (Length == 0, "key removal with key bytes");
        KeyTable.erase (Slot);
        ConnectionLog.push_back ("key remove " + std::to_string (Index));
        return;
      }
      Key  New;
      New.Flags  = Flags;
      New.Cipher = Cipher;
      New.TxMic  = Fixed.Word (21);
      New.RxMic  = Fixed.Word (22);
      New.Data.assign (Command.Tlvs[1].Value.begin (), Command.Tlvs[1].Value.begin () + std::min<size_t> (Length, Command.Tlvs[1].Value.size ()));
      Need (((Cipher == kCipherWep) && ((Length == 5) || (Length == 13))) || ((Cipher == kCipherCcmp) && (Length == 16)) ||
            ((Cipher == kCipherTkip) && (Length == 32) && (New.TxMic == 8) && (New.RxMic == 8)),
            "install key of cipher " + std::to_string (Cipher) + " with " + std::to_string (Length) + " key bytes");
      KeyTable[Slot] = New;
      ConnectionLog.push_back ("key install " + std::to_string (Index));
      SendKeyInstalled ();
      return;
    }
    default:
      return;
  }
}

// ===========================================================================
// Frame protection
// ===========================================================================

/**
  A host frame the host marked protected, encrypted with the key of its
  receiver (the pairwise key, else the group key).  False: no key.
**/
bool
AthChip::ProtectForAir (Bytes &Frame)
{
  if (Frame.size () < 24) {
    return false;
  }
  Mac   Receiver = MacAt (Frame, 4);
  Key   *Found   = nullptr;
  for (auto &[Slot, Item] : KeyTable) {
    if ((std::get<0> (Slot) == Receiver) && ((Found == nullptr) || (!std::get<2> (Slot) && ((Found->Flags & 1) != 0)))) {
      Found = &Item;
    }
  }
  if (Found == nullptr) {
    return false;
  }
  size_t  Header = HeaderLengthOf (Frame);
  if (Frame.size () < Header) {
    return false;
  }
  Bytes  Head (Frame.begin (), Frame.begin () + (long)Header);
  Bytes  Body (Frame.begin () + (long)Header, Frame.end ());
  Head[1] &= (uint8_t)~0x40;
  if (Found->Cipher == kCipherCcmp) {
    Frame = supplicant::CcmpProtect (Found->Data, ++Found->TxCounter, 0, Head, Body);
  } else if (Found->Cipher == kCipherTkip) {
    Bytes           Tk (Found->Data.begin (), Found->Data.begin () + 16);
    Bytes           TxMic (Found->Data.begin () + 16, Found->Data.begin () + 24);
    uint16_t        Fc  = (uint16_t)(Head[0] | (Head[1] << 8));
    const uint8_t   *Da = &Head[((Fc & 0x0100) != 0) ? 16 : 4];
    const uint8_t   *Sa = &Head[((Fc & 0x0200) != 0) ? ((Fc & 0x0100) != 0 ? 24 : 16) : 10];
    Frame = supplicant::TkipProtect (Tk, TxMic, ++Found->TxCounter, 0, Head, Da, Sa, Body);
  } else {
    if (Header != 24) {
      return false;                       // the WEP model takes three-address frames without QoS
    }
    Bytes  Plain (Head);
    Plain.insert (Plain.end (), Body.begin (), Body.end ());
    Frame = chip::Encrypt (chip::kWep, Found->Data, 0, Plain, false, Found->TxCounter);
  }
  return true;
}

/**
  A protected frame from the air: decrypted with the peer's key, IV and
  MIC removed, reported with its encryption type.  A failed check leaves
  the frame as it came and sets the attention bit.  False: no key at all
  (the frame is reported as not decrypted).
**/
bool
AthChip::UnprotectFromAir (HttRxFrame &Rx)
{
  Bytes  &Frame = Rx.Frame;
  if ((Frame.size () < 28) || ((Frame[1] & 0x40) == 0)) {
    return false;
  }
  size_t   Header  = HeaderLengthOf (Frame);
  if (Frame.size () < Header + 4) {
    return false;
  }
  Mac      Sender  = MacAt (Frame, 10);
  bool     Group   = (Frame[4] & 1) != 0;
  uint8_t  KeyIdx  = (uint8_t)(Frame[Header + 3] >> 6);
  Key      *Found  = nullptr;
  for (auto &[Slot, Item] : KeyTable) {
    if ((std::get<0> (Slot) != Sender) || (std::get<2> (Slot) != Group)) {
      continue;
    }
    uint32_t  Index = std::get<1> (Slot);
    if (!Group || (Index == ((Item.Cipher == kCipherWep) ? KeyIdx : KeyIdx + 1u))) {
      Found = &Item;
    }
  }
  if (Found == nullptr) {
    return false;
  }
  Rx.Encryption = (Found->Cipher == kCipherCcmp) ? 6 : (Found->Cipher == kCipherTkip) ? 4 : (Found->Data.size () == 5) ? 0 : 1;
  if (NextRxDecryptError) {
    // The frame was damaged on its way: its ICV or tag no longer matches,
    // for the chip and for anyone who tries again.
    NextRxDecryptError = false;
    Frame.back () ^= 0x5A;
    Rx.AttentionSet |= 1u << 29;
    return true;
  }

  // The crypto helpers take three-address frames: the header goes in as 24 bytes.
  Bytes  Head (Frame.begin (), Frame.begin () + (long)Header);
  Bytes  Work (Frame.begin (), Frame.begin () + 24);
  Work.insert (Work.end (), Frame.begin () + (long)Header, Frame.end ());
  Bytes  Key = Found->Data;
  if (Found->Cipher == kCipherTkip) {
    Key.resize (16);
  }
  uint8_t  Cipher = (Found->Cipher == kCipherCcmp) ? chip::kCcmp : (Found->Cipher == kCipherTkip) ? chip::kTkip : chip::kWep;
  if (!chip::Decrypt (Cipher, Key, Work)) {
    Rx.AttentionSet |= 1u << 29;
    return true;
  }

  Bytes  Plain;
  if (Cipher == chip::kCcmp) {
    Plain.assign (Work.begin () + 32, Work.end () - 8);
  } else if (Cipher == chip::kTkip) {
    if (Work.size () < 32 + 12) {
      Rx.AttentionSet |= 1u << 29;
      return true;
    }
    Plain.assign (Work.begin () + 32, Work.end () - 12);
    Bytes           Mic (Work.end () - 12, Work.end () - 4);
    uint16_t        Fc  = (uint16_t)(Head[0] | (Head[1] << 8));
    const uint8_t   *Da = &Head[((Fc & 0x0100) != 0) ? 16 : 4];
    const uint8_t   *Sa = &Head[((Fc & 0x0200) != 0) ? 16 : 10];
    Bytes           Input (Da, Da + 6);
    Input.insert (Input.end (), Sa, Sa + 6);
    Input.insert (Input.end (), { (uint8_t)((Header > 24 + ((Fc & 0x0300) == 0x0300 ? 6 : 0)) ? (Head[Header - 2] & 0x0F) : 0), 0, 0, 0 });
    Input.insert (Input.end (), Plain.begin (), Plain.end ());
    Bytes  RxMic (Found->Data.begin () + 24, Found->Data.begin () + 32);
    if (NextRxMicError || (ap::Michael (RxMic, Input) != Mic)) {
      NextRxMicError  = false;
      Rx.AttentionSet |= 1u << 28;
    }
  } else {
    Plain.assign (Work.begin () + 28, Work.end ());
  }
  Frame = Head;
  Frame.insert (Frame.end (), Plain.begin (), Plain.end ());
  return true;
}

}  // namespace fwemu
