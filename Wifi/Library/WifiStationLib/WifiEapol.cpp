/** @file
  EAPOL glue between the access point and the firmware's Supplicant: every
  received EAPOL frame goes to the Supplicant, its response goes back to the
  access point, and the keys the handshakes produce are installed in the
  chip.  A key that is already installed is not installed again, so a
  retransmitted handshake message never resets the receive counters of the
  key in use.  A key the chip refuses opens no port: the station is not
  connected while the chip cannot decrypt.
**/
#include "WifiDataPathImpl.h"

WIFI_KEY_RECORD         gWifiWepKey;
STATIC WIFI_KEY_RECORD  mWorkingKey;

STATIC
EFI_STATUS
SetKeyInChip (
  IN WIFI_KEY_RECORD  *Key
  )
{
  return gWifiStation.Ops->SetKey (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_SET_KEY, Key);
}

VOID
TransmitEapolPacket (
  IN CONST UINT8  *Ethernet,
  IN UINT32       Length,
  IN BOOLEAN      Unprotected
  )
{
  WifiTransmitEthernetFrame (Ethernet, Length, Unprotected, WIFI_TX_EAPOL, "TransmitEapolPacket");
}

/**
  @retval FALSE  No key is in the chip: the Supplicant gave none, the key
                 store refused its length, or the chip refused it.
**/
BOOLEAN
InstallPairwiseKey (
  IN BOOLEAN  Ccmp
  )
{
  WIFI_SECURITY_CONTEXT          *Sec;
  EFI_SUPPLICANT_KEY_DESCRIPTOR  Key;
  UINTN                          Size;
  BOOLEAN                        Installed;
  BOOLEAN                        Accepted;

  Sec = &gWifiStation.Security;
  ZeroMem (&mWorkingKey, sizeof (mWorkingKey));
  ZeroMem (&Key, sizeof (Key));
  if (EFI_ERROR (WifiSupplicantGetData (EfiSupplicant80211PTK, &Key, sizeof (Key), &Size)) || (Key.KeyLen == 0)) {
    ZeroMem (&Key, sizeof (Key));
    return FALSE;
  }

  //
  // The key in use again (a retransmitted message 3): the chip keeps it
  // and the receive counters stay where they are.
  //
  Installed = Ccmp ? Sec->CcmpPairwiseInstalled : Sec->TkipPairwiseInstalled;
  if (Installed && (Sec->PairwiseKey.KeyLength == Key.KeyLen) && (CompareMem (Sec->PairwiseKey.Key, Key.Key, Key.KeyLen) == 0)) {
    ZeroMem (&Key, sizeof (Key));
    return TRUE;
  }

  Accepted = FALSE;
  if (WifiSecurityStorePairwiseKey (Ccmp, Key.Key, Key.KeyLen, &mWorkingKey)) {
    Accepted = (BOOLEAN) !EFI_ERROR (SetKeyInChip (&mWorkingKey));
    CopyMem (&Sec->PairwiseKey, &mWorkingKey, sizeof (mWorkingKey));   // with the flags the chip set
    if (!Accepted) {
      Sec->CcmpPairwiseInstalled = FALSE;     // a retransmitted message 3 tries again
      Sec->TkipPairwiseInstalled = FALSE;
    }
  }

  ZeroMem (&Key, sizeof (Key));
  ZeroMem (&mWorkingKey, sizeof (mWorkingKey));
  return Accepted;
}

/**
  Installs the Supplicant's first group key.  Its length decides the cipher
  (a key longer than 16 bytes is TKIP), not the group mode the network
  advertised.

  @retval FALSE  No key is in the chip: the Supplicant gave none, the key
                 store refused it, or the chip refused it.
**/
BOOLEAN
InstallGroupKey (
  VOID
  )
{
  WIFI_SECURITY_CONTEXT                *Sec;
  EFI_SUPPLICANT_GTK_LIST              List;
  CONST EFI_SUPPLICANT_KEY_DESCRIPTOR  *Gtk;
  UINTN                                Size;
  BOOLEAN                              Installed;
  BOOLEAN                              Accepted;

  Sec                    = &gWifiStation.Security;
  Sec->GroupKeyInstalled = TRUE;
  ZeroMem (&mWorkingKey, sizeof (mWorkingKey));
  ZeroMem (&List, sizeof (List));
  if (EFI_ERROR (WifiSupplicantGetData (EfiSupplicant80211GTK, &List, sizeof (List), &Size)) ||
      (List.GTKCount == 0) || (List.GTKList[0].KeyLen == 0) || (List.GTKList[0].KeyId >= WIFI_GROUP_KEY_IDS))
  {
    ZeroMem (&List, sizeof (List));
    return FALSE;
  }

  Gtk       = &List.GTKList[0];
  Installed = (BOOLEAN) (Sec->TkipGroupInstalled[Gtk->KeyId] || Sec->CcmpGroupInstalled[Gtk->KeyId]);
  if (Installed && (Sec->GroupKey[Gtk->KeyId].KeyLength == Gtk->KeyLen) &&
      (CompareMem (Sec->GroupKey[Gtk->KeyId].Key, Gtk->Key, Gtk->KeyLen) == 0))
  {
    ZeroMem (&List, sizeof (List));
    return TRUE;
  }

  Accepted = FALSE;
  if (WifiSecurityStoreGroupKey (&List, &mWorkingKey)) {
    Accepted = (BOOLEAN) !EFI_ERROR (SetKeyInChip (&mWorkingKey));
    CopyMem (&Sec->GroupKey[Gtk->KeyId], &mWorkingKey, sizeof (mWorkingKey));
    if (!Accepted) {
      Sec->TkipGroupInstalled[Gtk->KeyId] = FALSE;
      Sec->CcmpGroupInstalled[Gtk->KeyId] = FALSE;
    }
  }

  ZeroMem (&List, sizeof (List));
  ZeroMem (&mWorkingKey, sizeof (mWorkingKey));
  return Accepted;
}

/**
  @retval FALSE  The chip refused a key of the message.
**/
BOOLEAN
InstallHandshakeKeys (
  IN UINT16  KeyInformation
  )
{
  BOOLEAN  Accepted;

  if ((KeyInformation & EAPOL_KEY_INFO_INSTALL) == 0) {
    //
    // Message 1 of a renewal: the pairwise key in the chip stays in use
    // until the renewed one is installed (the access point protects
    // message 3 with it).
    //
    if (!gWifiStation.Security.CcmpPairwiseInstalled && !gWifiStation.Security.TkipPairwiseInstalled) {
      gWifiConnection.KeysInHardware       = FALSE;
      gWifiStation.Security.KeysInHardware = FALSE;
    }

    return TRUE;
  }

  Accepted = TRUE;
  switch (WifiJoinedPairwiseMode ()) {
    case WIFI_CIPHER_MODE_TKIP:
      Accepted = InstallPairwiseKey (FALSE);
      if (Accepted && WifiJoinedIsRsn ()) {
        Accepted = InstallGroupKey ();
      }

      break;

    case WIFI_CIPHER_MODE_CCMP:
      Accepted = InstallPairwiseKey (TRUE);
      if (Accepted && WifiJoinedIsRsn ()) {
        Accepted = InstallGroupKey ();
      }

      break;

    default:
      break;
  }

  return Accepted;
}

EFI_STATUS
WifiInstallWepKeys (
  VOID
  )
{
  EFI_SUPPLICANT_KEY_DESCRIPTOR  Key;
  WIFI_KEY_RECORD                Group;
  UINTN                          Size;
  EFI_STATUS                     Status;

  ZeroMem (&Key, sizeof (Key));
  Status = WifiSupplicantGetData (EfiSupplicant80211PTK, &Key, sizeof (Key), &Size);
  if (!EFI_ERROR (Status) && (Key.KeyLen != 5) && (Key.KeyLen != 13)) {
    Status = EFI_INVALID_PARAMETER;           // WEP keys are 40 or 104 bits
  }

  if (EFI_ERROR (Status)) {
    ZeroMem (&Key, sizeof (Key));
    return Status;
  }

  ZeroMem (&gWifiWepKey, sizeof (gWifiWepKey));
  gWifiWepKey.Cipher    = (Key.KeyLen == 5) ? WIFI_CIPHER_SUITE_WEP40 : WIFI_CIPHER_SUITE_WEP104;
  gWifiWepKey.IcvLength = 4;
  gWifiWepKey.IvLength  = 4;
  gWifiWepKey.KeyIndex  = 0;
  gWifiWepKey.Flags     = WIFI_KEY_FLAG_PAIRWISE;
  gWifiWepKey.KeyLength = Key.KeyLen;
  CopyMem (gWifiWepKey.Key, Key.Key, Key.KeyLen);
  ZeroMem (&Key, sizeof (Key));

  Status = gWifiStation.Ops->SetKey (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_SET_KEY, &gWifiWepKey);
  if (!EFI_ERROR (Status)) {
    CopyMem (&Group, &gWifiWepKey, sizeof (Group));
    Group.Flags = 0;
    Status      = gWifiStation.Ops->SetKey (gWifiStation.Nic, &gWifiConnection.Vif, &gWifiConnection.ApStation, WIFI_SET_KEY, &Group);
    ZeroMem (&Group, sizeof (Group));
  }

  return Status;
}

/**
  One received EAPOL frame (Ethernet form): the Supplicant builds the
  response, which goes back to the access point; handshake messages that
  carry keys install them and open the port.
**/
VOID
ProcessEapolPacket (
  IN UINT8   *Packet,
  IN UINT32  Length
  )
{
  UINT8       *Response;
  UINTN       ResponseSize;
  EFI_STATUS  Status;
  UINT8       Type;
  UINT16      KeyInformation;
  BOOLEAN     Installed;

  if ((Packet == NULL) || (Length < EAPOL_HEADER_OFFSET + 4) || (Length > WIFI_MAX_FRAME_SIZE) ||
      (Packet[12] != (UINT8) (WIFI_ETHERTYPE_EAPOL >> 8)) || (Packet[13] != (UINT8) WIFI_ETHERTYPE_EAPOL) ||
      (gWifiStation.Supplicant == NULL) || (gWifiConnection.Bss == NULL))
  {
    return;
  }

  Type = Packet[EAPOL_HEADER_OFFSET + 1];
  if ((Type == EAPOL_PACKET_TYPE_KEY) && (Length < EAPOL_HEADER_OFFSET + 7)) {
    return;                                   // no Key Information field
  }

  Response = (UINT8 *) AllocateTaggedPool (WIFI_MAX_FRAME_SIZE, "ProcessEapolPacket");
  if (Response == NULL) {
    return;
  }

  ResponseSize = WIFI_MAX_FRAME_SIZE;
  Status       = gWifiStation.Supplicant->BuildResponsePacket (gWifiStation.Supplicant, Packet, Length, Response, &ResponseSize);
  if (EFI_ERROR (Status) || (ResponseSize > WIFI_MAX_FRAME_SIZE)) {
    ResponseSize = 0;
  }

  if (ResponseSize != 0) {
    switch (Type) {
      case EAPOL_PACKET_TYPE_EAP:
        TransmitEapolPacket (Response, (UINT32) ResponseSize, TRUE);
        break;

      case EAPOL_PACKET_TYPE_KEY:
        KeyInformation = (UINT16) ((Packet[EAPOL_HEADER_OFFSET + 5] << 8) | Packet[EAPOL_HEADER_OFFSET + 6]);
        if ((KeyInformation & EAPOL_KEY_INFO_KEY_TYPE) != 0) {
          TransmitEapolPacket (Response, (UINT32) ResponseSize, TRUE);
          if (InstallHandshakeKeys (KeyInformation) && ((KeyInformation & EAPOL_KEY_INFO_INSTALL) != 0) && WifiJoinedIsRsn ()) {
            gWifiConnection.PortOpen        = TRUE;
            gWifiConnection.ConnectionState = WIFI_CONNECTION_CONNECTED;
          }
        } else {
          TransmitEapolPacket (Response, (UINT32) ResponseSize, FALSE);
          Installed = TRUE;
          if (gWifiConnection.KeysInHardware &&
              ((WifiJoinedGroupMode () == WIFI_CIPHER_MODE_CCMP) || (WifiJoinedGroupMode () == WIFI_CIPHER_MODE_TKIP)))
          {
            Installed = InstallGroupKey ();
          } else {
            gWifiConnection.KeysInHardware       = FALSE;
            gWifiStation.Security.KeysInHardware = FALSE;
          }

          if (Installed) {
            gWifiConnection.PortOpen        = TRUE;
            gWifiConnection.ConnectionState = WIFI_CONNECTION_CONNECTED;
          }
        }

        break;

      default:
        break;
    }
  }

  ZeroMem (Response, WIFI_MAX_FRAME_SIZE);
  FreeTaggedPool (Response, "ProcessEapolPacket", __LINE__);
}
