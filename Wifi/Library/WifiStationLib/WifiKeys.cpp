/** @file
  The station's key stores: the pairwise and group key records and the
  TKIP and CCMP receive state that belongs to each key.  Key ids and key
  lengths that do not fit the stores are refused.
**/
#include "WifiStationImpl.h"

/**
  Fills a key record with the cipher values of TKIP or CCMP.
**/
STATIC
VOID
SetCipherValues (
  OUT WIFI_KEY_RECORD  *Record,
  IN  BOOLEAN          Ccmp
  )
{
  if (Ccmp) {
    Record->Cipher    = WIFI_CIPHER_SUITE_CCMP;
    Record->IcvLength = 8;
    Record->IvLength  = 8;
  } else {
    Record->Cipher    = WIFI_CIPHER_SUITE_TKIP;
    Record->IcvLength = 4;
    Record->IvLength  = 8;
  }
}

/**
  Loads a TKIP state with its key: temporal key (bytes 0..15) and the
  Michael key of the state's direction; the counters start at zero.
**/
STATIC
VOID
LoadTkipState (
  OUT WIFI_TKIP_STATE  *State,
  IN  CONST UINT8      *Key,
  IN  BOOLEAN          Transmit
  )
{
  ZeroMem (State, sizeof (*State));
  CopyMem (State->TemporalKey, Key, 16);
  CopyMem (State->MichaelKey, Key + (Transmit ? 24 : 16), 8);
}

/**
  Stores a pairwise key (index 0, flags pairwise) and clears the receive
  counters of its cipher.

  @param[in]   Ccmp       TRUE for CCMP (16 bytes), FALSE for TKIP (32 bytes).
  @param[in]   Key        Key bytes.
  @param[in]   KeyLength  Number of key bytes.
  @param[out]  Record     Receives the key record for SetKey.

  @retval FALSE  No key, or a length the cipher cannot use; nothing stored.
**/
BOOLEAN
WifiSecurityStorePairwiseKey (
  IN  BOOLEAN          Ccmp,
  IN  CONST UINT8      *Key,
  IN  UINTN            KeyLength,
  OUT WIFI_KEY_RECORD  *Record
  )
{
  WIFI_SECURITY_CONTEXT  *Sec;

  Sec = &gWifiStation.Security;
  if ((Key == NULL) || (Record == NULL) || (KeyLength > WIFI_KEY_MAX_LENGTH) ||
      (KeyLength < (Ccmp ? 16U : 32U)))
  {
    return FALSE;
  }

  ZeroMem (Record, sizeof (*Record));
  SetCipherValues (Record, Ccmp);
  Record->Flags     = WIFI_KEY_FLAG_PAIRWISE;
  Record->KeyIndex  = 0;
  Record->KeyLength = KeyLength;
  CopyMem (Record->Key, Key, KeyLength);

  if (Ccmp) {
    Sec->CcmpPairwiseRxPn      = 0;
    Sec->CcmpTxPn              = 0;
    Sec->CcmpPairwiseInstalled = TRUE;
    Sec->TkipPairwiseInstalled = FALSE;
  } else {
    LoadTkipState (&Sec->TkipPairwiseRx, Key, FALSE);
    LoadTkipState (&Sec->TkipTx, Key, TRUE);
    Sec->TkipPairwiseInstalled = TRUE;
    Sec->CcmpPairwiseInstalled = FALSE;
  }

  CopyMem (&Sec->PairwiseKey, Record, sizeof (*Record));
  return TRUE;
}

/**
  Stores the first group key of a Supplicant GTK list under its key id
  (record index key id + 1).  A key longer than 16 bytes is TKIP.

  @retval FALSE  No key, a key id above 3 or a key longer than 32 bytes;
                 nothing stored.
**/
BOOLEAN
WifiSecurityStoreGroupKey (
  IN  CONST EFI_SUPPLICANT_GTK_LIST  *List,
  OUT WIFI_KEY_RECORD                *Record
  )
{
  WIFI_SECURITY_CONTEXT                *Sec;
  CONST EFI_SUPPLICANT_KEY_DESCRIPTOR  *Gtk;
  BOOLEAN                              Tkip;

  Sec = &gWifiStation.Security;
  if ((List == NULL) || (Record == NULL) || (List->GTKCount == 0)) {
    return FALSE;
  }

  Gtk = &List->GTKList[0];
  if ((Gtk->KeyLen == 0) || (Gtk->KeyLen > WIFI_KEY_MAX_LENGTH) || (Gtk->KeyId >= WIFI_GROUP_KEY_IDS)) {
    return FALSE;
  }

  Tkip = (BOOLEAN) (Gtk->KeyLen > 16);
  if (Tkip && (Gtk->KeyLen != 32)) {
    return FALSE;                     // TKIP needs the temporal key and both Michael keys
  }

  ZeroMem (Record, sizeof (*Record));
  SetCipherValues (Record, (BOOLEAN) !Tkip);
  Record->KeyIndex  = (UINT8) (Gtk->KeyId + 1);
  Record->KeyLength = Gtk->KeyLen;
  CopyMem (Record->Key, Gtk->Key, Gtk->KeyLen);

  if (Tkip) {
    LoadTkipState (&Sec->TkipGroupRx[Gtk->KeyId], Gtk->Key, FALSE);
    Sec->TkipGroupInstalled[Gtk->KeyId] = TRUE;
    Sec->CcmpGroupInstalled[Gtk->KeyId] = FALSE;
  } else {
    Sec->CcmpGroupRxPn[Gtk->KeyId]      = 0;
    Sec->CcmpGroupInstalled[Gtk->KeyId] = TRUE;
    Sec->TkipGroupInstalled[Gtk->KeyId] = FALSE;
  }

  CopyMem (&Sec->GroupKey[Gtk->KeyId], Record, sizeof (*Record));
  Sec->GroupKeyInstalled = TRUE;
  return TRUE;
}

/**
  Forgets every key and counter (a new join); the WEP context stays.
**/
VOID
WifiSecurityReset (
  VOID
  )
{
  VOID  *Wep;

  Wep = gWifiStation.Security.WepContext;
  ZeroMem (&gWifiStation.Security, sizeof (gWifiStation.Security));
  gWifiStation.Security.WepContext = Wep;
}
