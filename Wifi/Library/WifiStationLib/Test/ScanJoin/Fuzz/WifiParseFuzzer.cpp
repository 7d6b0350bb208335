// libFuzzer target over the station's parsing of frames heard on the air:
// beacons and probe responses into the scan cache and the packed
// GetNetworks result, association responses with the HT/VHT negotiation,
// and the channel-width determination from the elements a beacon carried.
// Built with clang's -fsanitize=fuzzer,address; memory comes from malloc
// so every over-read of a parsed frame or record is caught.
//
// Input: byte 0 picks the frame kind (bit 0 clear: beacon or probe
// response, set: association response; bit 2 set: the rest is only the
// elements, behind a well-formed header, fixed fields and, for beacons, an
// SSID), bytes 1-2 the receive frequency, the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "WifiScanJoin.h"

#include <FuzzPromise.h>

WIFI_CONNECTION_CONTEXT  gWifiConnection;
WIFI_STATION_STATE       gWifiSm;
EFI_BOOT_SERVICES        *gBS;

VOID *EFIAPI CopyMem (OUT VOID *D, IN CONST VOID *S, IN UINTN L) { return std::memmove (D, S, L); }
VOID *EFIAPI ZeroMem (OUT VOID *B, IN UINTN L) { return std::memset (B, 0, L); }
INTN EFIAPI CompareMem (IN CONST VOID *A, IN CONST VOID *B, IN UINTN L) { return std::memcmp (A, B, L); }

VOID *EFIAPI
AllocateTaggedPool (IN UINTN Size, IN CONST CHAR8 *)
{
  return std::calloc (1, (Size + 7) & ~UINTN (7));
}

EFI_STATUS EFIAPI
FreeTaggedPool (IN VOID *Buffer, IN CONST CHAR8 *, IN UINTN)
{
  std::free (Buffer);
  return EFI_SUCCESS;
}

INT32
Ieee80211_Channel_To_Frequency (IN INT32 Channel, IN INT32 Band)
{
  if (Channel <= 0) {
    return 0;
  }
  if (Band == WIFI_BAND_2GHZ) {
    return (Channel < 14) ? 2407 + 5 * Channel : ((Channel == 14) ? 2484 : 0);
  }
  if (Band == WIFI_BAND_5GHZ) {
    return ((Channel >= 182) && (Channel <= 196)) ? 4000 + 5 * Channel : ((Channel > 100000) ? 0 : 5000 + 5 * Channel);
  }
  return ((Band == WIFI_BAND_60GHZ) && (Channel < 5)) ? 56160 + 2160 * Channel : 0;
}

namespace {

WIFI_CHANNEL_RECORD  Channels[2][40];
WIFI_RATE_RECORD     Rates[8];
WIFI_BAND_RECORD     Bands[WIFI_NUM_BANDS];
UINT32               Counter;

void
SetUpBands ()
{
  static bool  Done = false;
  if (Done) {
    return;
  }
  Done = true;
  for (int Band = 0; Band < 2; Band++) {
    INT32  Count = 0;
    for (INT32 Channel = (Band == 0) ? 1 : 36; (Band == 0) ? (Channel <= 13) : (Channel <= 165); Channel += (Band == 0) ? 1 : 4) {
      WIFI_CHANNEL_RECORD  &R = Channels[Band][Count++];
      R.Band            = UINT32 (Band);
      R.Channel         = UINT16 (Channel);
      R.CenterFrequency = UINT16 (Ieee80211_Channel_To_Frequency (Channel, Band));
      R.Flags           = ((Channel % 3) == 0) ? 0x80 : 0;
    }
    Bands[Band].Band                = UINT32 (Band);
    Bands[Band].Channels            = Channels[Band];
    Bands[Band].ChannelCount        = Count;
    Bands[Band].Bitrates            = Rates;
    Bands[Band].BitrateCount        = 8;
    Bands[Band].HtCap.HtSupported   = TRUE;
    Bands[Band].HtCap.Cap           = 0x01E2;
    Bands[Band].HtCap.Mcs.TxParams  = 0x01;
    Bands[Band].HtCap.Mcs.RxMask[0] = 0xFF;
    Bands[Band].VhtCap.VhtSupported = (Band == 1);
    Bands[Band].VhtCap.Cap          = 0x339B79B6;
    Bands[Band].VhtCap.VhtMcs.RxMcsMap = 0xFFFA;
  }
  for (UINT16 I = 0; I < 8; I++) {
    Rates[I].Bitrate = UINT16 (60 + 30 * I);
  }
  for (int Band = 0; Band < WIFI_NUM_BANDS; Band++) {
    gWifiSm.Bands[Band] = &Bands[Band];
  }
  gWifiSm.ResultsCounter = &Counter;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  SetUpBands ();
  if (Size < 3) {
    return 0;
  }
  WIFI_RX_STATUS_RECORD  Status {};
  Status.Frequency = UINT16 (Data[1] | (Data[2] << 8));
  Status.Signal    = INT8 (Data[0]);
  static const uint8_t  BeaconHead[] = {
    0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0, 0, 0, 0, 1, 0x0A, 0, 0, 0, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x11, 0, 0, 4, 'f', 'u', 'z', 'z'
  };
  static const uint8_t  AssocHead[] = {
    0x10, 0, 0, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0A, 0, 0, 0, 0, 1, 0x0A, 0, 0, 0, 0, 1, 0, 0, 0x11, 0, 0, 0, 1, 0xC0
  };
  const uint8_t  *Head       = nullptr;
  size_t         HeadLength  = 0;
  if ((Data[0] & 4) != 0) {
    Head       = ((Data[0] & 1) == 0) ? BeaconHead : AssocHead;
    HeadLength = ((Data[0] & 1) == 0) ? sizeof (BeaconHead) : sizeof (AssocHead);
  }
  // The frame lives in its own exact-size buffer so any read past it is seen.
  UINT32   Length = UINT32 (HeadLength + Size - 3);
  uint8_t  *Frame = static_cast<uint8_t *>(std::malloc (Length ? Length : 1));
  if (HeadLength != 0) {
    std::memcpy (Frame, Head, HeadLength);
  }
  std::memcpy (Frame + HeadLength, Data + 3, Size - 3);
  if (fw::fuzz::BreakModule ()) {
    // The fault shown by the promise test: a parser reading one byte past the frame.
    volatile uint8_t  Past = Frame[(Length == 0) ? 1 : Length];
    (void)Past;
  }

  if ((Data[0] & 1) == 0) {
    gWifiSm.ScanMode = (Data[0] >> 1) & 1;
    HandleScanResponseFrame (Length, Frame, 0x80, &Status);
    if (gWifiCacheHead != nullptr) {
      WIFI_SCAN_CACHE_ENTRY  *Entry = gWifiCacheHead->Entry;
      WIFI_CHANNEL_RECORD    *Primary = WifiFindChannel (gWifiSm.Bands[Entry->Band],
                                                         UINT32 (Ieee80211_Channel_To_Frequency (Entry->Channel, Entry->Band)), MAX_UINT32);
      WIFI_CHANNEL_DEF  Def;
      WifiDetermineChannelWidth (gWifiSm.Bands, Entry->Band, Primary, Entry->HtOper, Entry->VhtOper, TRUE, &Def);
      WIFI_HT_CAP_RECORD   Ht;
      WIFI_VHT_CAP_RECORD  Vht;
      if (Entry->HtCap != nullptr) {
        WifiIntersectHtCap (&Bands[Entry->Band].HtCap, Entry->HtCap, &Ht);
      }
      if (Entry->VhtCap != nullptr) {
        WifiIntersectVhtCap (&Bands[1].VhtCap, Entry->VhtCap, &Vht);
      }
    }
    EFI_80211_GET_NETWORKS_TOKEN  Token {};
    gWifiSm.GetNetworksToken = &Token;
    SendGetNetworksResponse (EFI_SUCCESS);
    if (Token.Result != nullptr) {
      std::free (Token.Result);
    }
    ScanCacheFlushAll ();
  } else {
    WIFI_ASSOC_RESPONSE  Response;
    if (!EFI_ERROR (ParseAssociationResponse (Frame, Length, &Response))) {
      WIFI_HT_CAP_RECORD   Ht;
      WIFI_VHT_CAP_RECORD  Vht;
      if (Response.HtCap != nullptr) {
        WifiIntersectHtCap (&Bands[0].HtCap, Response.HtCap, &Ht);
      }
      if (Response.VhtCap != nullptr) {
        WifiIntersectVhtCap (&Bands[1].VhtCap, Response.VhtCap, &Vht);
      }
    }
    FreeAssociationResponseElements (&Response);
  }

  std::free (Frame);
  return 0;
}
