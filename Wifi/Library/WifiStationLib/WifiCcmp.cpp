/** @file
  CCMP work the station does itself: the transmit packet number and CCMP
  header, and the receive packet-number (replay) check for frames the
  hardware decrypted.
**/
#include "WifiStationImpl.h"

#define CCMP_PN_MASK  0xFFFFFFFFFFFFULL

/**
  Advances the transmit PN and writes the 8-byte CCMP header behind the
  24-byte header: PN0, PN1, 0, 0x20 (Ext IV, key id 0), PN2 to PN5.
**/
BOOLEAN
CcmpTransmitHeader (
  IN OUT UINT8  *Frame,
  IN UINT32     Length
  )
{
  WIFI_SECURITY_CONTEXT  *Sec;
  UINT64                 Pn;

  Sec = &gWifiStation.Security;
  if ((Frame == NULL) || (Length < 24 + 8)) {
    return FALSE;
  }

  Pn = (Sec->CcmpTxPn + 1) & CCMP_PN_MASK;
  if (Pn == 0) {
    return FALSE;                     // the packet number space of this key is used up
  }

  Sec->CcmpTxPn = Pn;
  Frame[24]     = (UINT8) Pn;
  Frame[25]     = (UINT8) (Pn >> 8);
  Frame[26]     = 0;
  Frame[27]     = 0x20;
  Frame[28]     = (UINT8) (Pn >> 16);
  Frame[29]     = (UINT8) (Pn >> 24);
  Frame[30]     = (UINT8) (Pn >> 32);
  Frame[31]     = (UINT8) (Pn >> 40);
  return TRUE;
}

/**
  Checks the packet number of a CCMP frame the hardware decrypted (the
  group PN of its key id for frames not addressed to the station, else the
  pairwise PN) and removes the CCMP header and MIC.
**/
BOOLEAN
CcmpReceive (
  IN CONST UINT8  *Frame,
  IN UINT32       Length,
  OUT UINT8       *Out,
  OUT UINT32      *OutLength
  )
{
  WIFI_SECURITY_CONTEXT  *Sec;
  CONST UINT8            *Header;
  UINT64                 *Stored;
  UINT64                 Pn;
  UINT32                 HeaderLength;
  UINT8                  KeyId;
  UINT8                  Own[6];

  Sec = &gWifiStation.Security;
  if ((Frame == NULL) || (Out == NULL) || (OutLength == NULL) || (Length < 24)) {
    return FALSE;
  }

  HeaderLength = Ieee80211_Header_Length (WifiGet16 (Frame));
  if (Length < HeaderLength + 8 + 8) {
    return FALSE;
  }

  Header = Frame + HeaderLength;
  if ((Header[3] & 0x20) == 0) {
    return FALSE;                     // CCMP always carries the extended IV
  }

  Pn = (UINT64) Header[0] | ((UINT64) Header[1] << 8) | ((UINT64) Header[4] << 16) |
       ((UINT64) Header[5] << 24) | ((UINT64) Header[6] << 32) | ((UINT64) Header[7] << 40);
  KeyId = (UINT8) (Header[3] >> 6);

  if (!WifiGetOwnAddress (Own)) {
    return FALSE;
  }

  if (CompareMem (Frame + 4, Own, 6) != 0) {
    if (!Sec->CcmpGroupInstalled[KeyId]) {
      return FALSE;
    }

    Stored = &Sec->CcmpGroupRxPn[KeyId];
  } else {
    if (!Sec->CcmpPairwiseInstalled) {
      return FALSE;
    }

    Stored = &Sec->CcmpPairwiseRxPn;
  }

  if (Pn <= *Stored) {
    return FALSE;                     // replayed or reordered
  }

  *Stored = Pn;
  CopyMem (Out, Frame, HeaderLength);
  Out[1] &= (UINT8) ~(IEEE80211_FCTL_PROTECTED >> 8);
  CopyMem (Out + HeaderLength, Header + 8, Length - HeaderLength - 16);
  *OutLength = Length - 16;
  return TRUE;
}
