/** @file
  Private definitions shared by the station's data paths and its EAPOL and
  key handling.
**/
#ifndef WIFI_DATA_PATH_IMPL_H_
#define WIFI_DATA_PATH_IMPL_H_

#include "WifiStationImpl.h"

#define WIFI_DATA_DURATION          314
#define WIFI_LLC_SNAP_LENGTH        6
#define WIFI_LLC_LENGTH             8       ///< LLC/SNAP header and ethertype
#define WIFI_ETHER_HEADER_LENGTH    14
#define WIFI_ETHER_MIN_LENGTH       14
#define WIFI_ETHER_MAX_LENGTH       1514
#define WIFI_DATA_HEADER_LENGTH     24
#define WIFI_PROTECTED_HEADER_LENGTH 32     ///< header plus room for the IV or CCMP header
#define WIFI_TKIP_SOFTWARE_TRAILER  12      ///< Michael MIC and ICV
#define WIFI_MIC_TRAILER            8

// EAPOL
#define EAPOL_PACKET_TYPE_EAP       0
#define EAPOL_PACKET_TYPE_KEY       3
#define EAPOL_KEY_INFO_KEY_TYPE     0x0008  ///< pairwise (4-way handshake)
#define EAPOL_KEY_INFO_INSTALL      0x0040
#define EAPOL_HEADER_OFFSET         WIFI_ETHER_HEADER_LENGTH

/// The pairwise and group modes of the joined network (0 when none).
static inline UINT8 WifiJoinedPairwiseMode (VOID)
{
  return (gWifiConnection.Bss != NULL) ? (UINT8) gWifiConnection.Bss->PairwiseCipher : 0;
}

static inline UINT8 WifiJoinedGroupMode (VOID)
{
  return (gWifiConnection.Bss != NULL) ? (UINT8) gWifiConnection.Bss->GroupCipher : 0;
}

static inline BOOLEAN WifiJoinedIsRsn (VOID)
{
  return (BOOLEAN) ((gWifiConnection.Bss != NULL) && gWifiConnection.Bss->Rsn);
}

/// The static WEP key record installed after association (cipher by length).
extern WIFI_KEY_RECORD  gWifiWepKey;

/**
  Writes the 24-byte header of a data frame to the access point for an
  Ethernet frame: to DS (protected when the network has a pairwise cipher),
  BSSID, Ethernet source, Ethernet destination, next data sequence number.
**/
VOID Ieee80211_Data_Header (OUT UINT8 *Header, IN CONST UINT8 *Ethernet);

/**
  Sends an Ethernet frame (whole, 14 to 1514 bytes) as an 802.11 data frame
  to the access point.  Unprotected frames go out as they are; protected
  ones get the room, header and trailer their cipher needs and are
  encrypted by the Supplicant while the keys are not in the chip.

  @retval EFI_SUCCESS           The adapter took the frame.
  @retval EFI_INVALID_PARAMETER Bad length.
  @retval EFI_OUT_OF_RESOURCES  No memory for the frame.
  @retval EFI_DEVICE_ERROR      The frame could not be protected or the adapter refused it.
**/
/// Transmit frame kinds: data frames of UNDI TRANSMIT and EAPOL frames of
/// the key handshakes (which lay out a protected frame differently).
#define WIFI_TX_DATA   0
#define WIFI_TX_EAPOL  1

EFI_STATUS WifiTransmitEthernetFrame (IN CONST UINT8 *Ethernet, IN UINT32 Length, IN BOOLEAN Unprotected, IN UINT8 Kind, IN CONST CHAR8 *Caller);

/// Sends an EAPOL frame in Ethernet form (its result is not reported).
VOID TransmitEapolPacket (IN CONST UINT8 *Ethernet, IN UINT32 Length, IN BOOLEAN Unprotected);

/// The key installs after a handshake message.
BOOLEAN InstallHandshakeKeys (IN UINT16 KeyInformation);   // FALSE: the chip refused a key
BOOLEAN InstallPairwiseKey (IN BOOLEAN Ccmp);
BOOLEAN InstallGroupKey (VOID);

/**
  Reads the static WEP key from the Supplicant and installs it in the chip
  with its own length (5 bytes WEP-40, 13 bytes WEP-104), as the pairwise
  key and for the group.

  @retval EFI_SUCCESS  Installed.
  @retval other        No key, a length WEP does not have, or SetKey failed.
**/
EFI_STATUS WifiInstallWepKeys (VOID);

#endif
