/** @file
  Receive dispatch of protected data frames: WEP in software (or only its
  IV field removed when the chip decrypted it), TKIP and CCMP only with the
  keys in the chip.
**/
#include "WifiStationImpl.h"

#define WEP_IV_FIELD_SIZE  4
#define WEP_OVERHEAD       8      ///< IV field and ICV

// Returns the frame's new length after rewriting it in place, or 0 when the frame must be dropped.
UINT32
WifiReceiveProtectedFrame (
  IN OUT UINT8                    *Frame,
  IN UINT32                       Length,
  IN UINT8                        PairwiseMode,
  IN UINT8                        GroupMode,
  IN BOOLEAN                      KeysInHardware,
  IN CONST WIFI_RX_STATUS_RECORD  *Status OPTIONAL
  )
{
  UINT32  HeaderLength;
  UINT32  OutLength;
  UINT8   Own[6];
  UINT8   Mode;
  UINT8   Plaintext[WEP_DECRYPT_BUFFER_SIZE];

  if ((Frame == NULL) || (Length < 24)) {
    return 0;
  }

  HeaderLength = Ieee80211_Header_Length (WifiGet16 (Frame));
  // The first test keeps the unsigned subtraction from wrapping; with a 24-byte header, lengths 24
  // to 28 come back unchanged, Protected bit still set.
  if ((Length < HeaderLength) || (Length - HeaderLength < 5)) {
    return Length;
  }

  if (!WifiGetOwnAddress (Own)) {
    return 0;
  }

  // Address 1 is the receiver: a match with the station's own address selects the pairwise cipher,
  // anything else, such as broadcast, the group cipher.
  Mode      = (CompareMem (Frame + 4, Own, 6) == 0) ? PairwiseMode : GroupMode;
  OutLength = 0;
  switch (Mode) {
    case WIFI_CIPHER_MODE_WEP:
      if (KeysInHardware) {
        // Source and destination overlap, which CopyMem allows; a 100-byte frame with a 24-byte
        // header moves 72 bytes and returns 96.
        CopyMem (Frame + HeaderLength, Frame + HeaderLength + WEP_IV_FIELD_SIZE, Length - HeaderLength - WEP_IV_FIELD_SIZE);
        OutLength = Length - WEP_IV_FIELD_SIZE;
      } else {
        if (WepDecrypt (Frame + HeaderLength, Length - HeaderLength, Plaintext) != 0) {
          return 0;
        }

        CopyMem (Frame + HeaderLength, Plaintext, Length - HeaderLength - WEP_OVERHEAD);
        ZeroMem (Plaintext, Length - HeaderLength - WEP_OVERHEAD);
        OutLength = Length - WEP_OVERHEAD;
      }

      // Frame control is little-endian, so its high byte, holding the Protected bit, is Frame[1].
      Frame[1] &= (UINT8) ~(IEEE80211_FCTL_PROTECTED >> 8);
      return OutLength;

    case WIFI_CIPHER_MODE_TKIP:
      if (KeysInHardware && TkipReceive (Frame, Length, Frame, &OutLength, Status)) {
        return OutLength;
      }

      return 0;

    case WIFI_CIPHER_MODE_CCMP:
      // Without hardware keys the short circuit skips CcmpReceive and the frame is dropped.
      if (KeysInHardware && CcmpReceive (Frame, Length, Frame, &OutLength)) {
        return OutLength;
      }

      return 0;

    default:
      return 0;
  }
}
