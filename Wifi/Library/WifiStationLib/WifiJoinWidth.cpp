/** @file
  Channel width of a join and the HT/VHT capabilities negotiated with the
  access point.
**/
#include "WifiScanJoin.h"

// For 80+80 this is the span of one 80 MHz half, since each half is tested as its own segment. The
// default covers both 20 MHz widths.
STATIC
UINT32
WidthSpan (
  IN UINT32  Width
  )
{
  switch (Width) {
    case WIFI_WIDTH_40:    return 40;
    case WIFI_WIDTH_80:
    case WIFI_WIDTH_80P80: return 80;
    case WIFI_WIDTH_160:   return 160;
    default:               return 20;
  }
}

// Bit 0x01 is in every mask, so a channel carrying it is unusable at any width, and the wider
// widths add further bits to it.
STATIC
UINT32
WidthForbiddenFlags (
  IN UINT32  Width
  )
{
  switch (Width) {
    case WIFI_WIDTH_40:    return 0x41;
    case WIFI_WIDTH_80:
    case WIFI_WIDTH_80P80: return 0xC1;
    case WIFI_WIDTH_160:   return 0x141;
    default:               return 0x01;
  }
}

STATIC
UINT32
Distance (
  IN UINT32  A,
  IN UINT32  B
  )
{
  return (A > B) ? A - B : B - A;
}

/**
  TRUE when every 20 MHz channel of a segment is in a band's list without a
  flag that forbids the width.
**/
STATIC
BOOLEAN
SegmentUsable (
  IN WIFI_BAND_RECORD *CONST  Bands[WIFI_NUM_BANDS],
  IN UINT32                   Center,
  IN UINT32                   Width
  )
{
  UINT32               Span;
  UINT32               Frequency;
  UINT32               BandIndex;
  WIFI_CHANNEL_RECORD  *Channel;

  Span = WidthSpan (Width);
  // The frequencies are unsigned, so a center such as 0 would wrap below zero in the loop start.
  if (Center < Span / 2) {
    return FALSE;
  }

  // Visits the centers of the 20 MHz channels inside the segment: a center of 5210 with span 80
  // gives 5180, 5200, 5220 and 5240. With span 20 only the center itself is tested.
  for (Frequency = Center - Span / 2 + 10; Frequency < Center + Span / 2; Frequency += 20) {
    Channel = NULL;
    // All bands are searched, and the first one that lists the frequency supplies the flags.
    for (BandIndex = 0; (BandIndex < WIFI_NUM_BANDS) && (Channel == NULL); BandIndex++) {
      Channel = WifiFindChannel (Bands[BandIndex], Frequency, MAX_UINT32);
    }

    if ((Channel == NULL) || ((Channel->Flags & WidthForbiddenFlags (Width)) != 0)) {
      return FALSE;
    }
  }

  return TRUE;
}

STATIC
BOOLEAN
DefinitionUsable (
  IN WIFI_BAND_RECORD *CONST  Bands[WIFI_NUM_BANDS],
  IN CONST WIFI_CHANNEL_DEF   *Def
  )
{
  if (!SegmentUsable (Bands, Def->CenterFrequency1, Def->Width)) {
    return FALSE;
  }

  // The second half counts as a plain 80 MHz segment and must pass the same test as the first.
  return (BOOLEAN) ((Def->Width != WIFI_WIDTH_80P80) || SegmentUsable (Bands, Def->CenterFrequency2, WIFI_WIDTH_80));
}

/**
  The VHT definition is valid for the primary channel's frequency.
**/
STATIC
BOOLEAN
VhtDefinitionValid (
  IN CONST WIFI_CHANNEL_DEF  *Def,
  IN UINT32                  Primary
  )
{
  UINT32  Offset;

  // 20 MHz channels sit at odd multiples of 10 MHz from the center of a wider block, so the offset
  // shows whether the primary lies inside it. Primary 5180 with center 5210 gives 30, which is
  // valid for 80 MHz.
  Offset = Distance (Def->CenterFrequency1, Primary);
  switch (Def->Width) {
    case WIFI_WIDTH_80:
      return (BOOLEAN) ((Offset == 10) || (Offset == 30));
    case WIFI_WIDTH_160:
      return (BOOLEAN) ((Offset == 10) || (Offset == 30) || (Offset == 50) || (Offset == 70));
    // The primary must lie in the first half. Halves whose centers are 80 MHz apart are rejected,
    // because they touch and form one contiguous block.
    case WIFI_WIDTH_80P80:
      return (BOOLEAN) (((Offset == 10) || (Offset == 30)) && (Def->CenterFrequency2 != 0) &&
                        (Distance (Def->CenterFrequency2, Def->CenterFrequency1) != 80));
    default:
      return FALSE;
  }
}

/**
  A 40 MHz HT definition fits inside the wider VHT one.
**/
STATIC
BOOLEAN
Compatible (
  IN CONST WIFI_CHANNEL_DEF  *Ht,
  IN CONST WIFI_CHANNEL_DEF  *Vht
  )
{
  UINT32  Offset;

  if (Ht->Width != WIFI_WIDTH_40) {
    return TRUE;
  }

  // The 40 MHz pairs of an 80 MHz block are centered 20 MHz either side of its center; in a 160
  // MHz block they are 20 or 60 away.
  Offset = Distance (Ht->CenterFrequency1, Vht->CenterFrequency1);
  if (Vht->Width == WIFI_WIDTH_160) {
    return (BOOLEAN) ((Offset == 20) || (Offset == 60));
  }

  return (BOOLEAN) (Offset == 20);
}

// Fills Def with the widest usable definition and returns the flags for the capabilities given up
// on the way. Def is written on every path; with a NULL Primary it stays zeroed.
UINT32
WifiDetermineChannelWidth (
  IN  WIFI_BAND_RECORD *CONST  Bands[WIFI_NUM_BANDS],
  IN  UINT32                   BandIndex,
  IN  WIFI_CHANNEL_RECORD      *Primary,
  IN  CONST UINT8              *HtOper OPTIONAL,
  IN  CONST UINT8              *VhtOper OPTIONAL,
  IN  BOOLEAN                  VhtAllowed,
  OUT WIFI_CHANNEL_DEF         *Def
  )
{
  WIFI_BAND_RECORD  *Band;
  WIFI_CHANNEL_DEF  Vht;
  UINT32            Flags;
  UINT32            PrimaryFrequency;

  ZeroMem (Def, sizeof (*Def));
  Def->Channel = Primary;
  if (Primary == NULL) {
    return 0x810;
  }

  PrimaryFrequency      = Primary->CenterFrequency;
  Def->Width            = WIFI_WIDTH_20_NOHT;
  Def->CenterFrequency1 = PrimaryFrequency;
  Band                  = (BandIndex < WIFI_NUM_BANDS) ? Bands[BandIndex] : NULL;
  // Byte 0 of an element is its length and the data starts at byte 1, so a length of 2 covers the
  // two bytes read below.
  if ((Band == NULL) || !Band->HtCap.HtSupported || (HtOper == NULL) || (HtOper[0] < 2)) {
    return 0x810;
  }

  if (HtOper[1] != Primary->Channel) {
    return 0x810;
  }

  Def->Width = WIFI_WIDTH_20;
  // The low two bits place the secondary channel: 1 above the primary, 3 below. Primary 5180 with
  // value 1 gives a 40 MHz center of 5190.
  if (((Band->HtCap.Cap & 0x0002) != 0) && (((HtOper[2] & 3) == 1) || ((HtOper[2] & 3) == 3))) {
    Def->CenterFrequency1 = ((HtOper[2] & 3) == 1) ? PrimaryFrequency + 10 : PrimaryFrequency - 10;
    Def->Width            = WIFI_WIDTH_40;
    Flags                 = 0x800;
  } else {
    Flags = 0xC00;
  }

  // Length 3 covers the width byte and both center channels. A width byte of 0 keeps the HT result
  // and its flags untouched.
  if (VhtAllowed && (VhtOper != NULL) && (VhtOper[0] >= 3) && Band->VhtCap.VhtSupported && (VhtOper[1] != 0)) {
    ZeroMem (&Vht, sizeof (Vht));
    Vht.Channel          = Primary;
    Vht.CenterFrequency1 = (UINT32) Ieee80211_Channel_To_Frequency (VhtOper[2], (INT32) BandIndex);
    switch (VhtOper[1]) {
      case 1:  Vht.Width = WIFI_WIDTH_80;    break;
      case 2:  Vht.Width = WIFI_WIDTH_160;   break;
      case 3:
        Vht.Width            = WIFI_WIDTH_80P80;
        Vht.CenterFrequency2 = (UINT32) Ieee80211_Channel_To_Frequency (VhtOper[3], (INT32) BandIndex);
        break;
      // This width makes VhtDefinitionValid return FALSE, so an unknown width byte falls back to
      // the HT definition.
      default: Vht.Width = WIFI_WIDTH_20_NOHT; break;
    }

    if (VhtDefinitionValid (&Vht, PrimaryFrequency) && Compatible (Def, &Vht)) {
      *Def  = Vht;
      // Drops the flags gathered by the HT step, which no longer apply once the VHT definition
      // replaces it.
      Flags = 0;
    } else {
      Flags |= 0x800;
    }
  }

  //
  // Narrow the definition until every channel inside it may carry it.
  //
  while (!DefinitionUsable (Bands, Def)) {
    switch (Def->Width) {
      case WIFI_WIDTH_160:
        // Moves to the half that holds the primary: primary 5180 in a block centered on 5250 gives
        // 5210, and the next steps give 5190 and then 5180.
        Def->CenterFrequency1 = (PrimaryFrequency > Def->CenterFrequency1) ? Def->CenterFrequency1 + 40 : Def->CenterFrequency1 - 40;
        Def->Width            = WIFI_WIDTH_80;
        Flags                |= 0x3000;
        break;
      case WIFI_WIDTH_80P80:
        // The primary lies in the first half, so CenterFrequency1 can stay as it is.
        Def->CenterFrequency2 = 0;
        Def->Width            = WIFI_WIDTH_80;
        Flags                |= 0x3000;
        break;
      case WIFI_WIDTH_80:
        Def->CenterFrequency1 = (PrimaryFrequency > Def->CenterFrequency1) ? Def->CenterFrequency1 + 20 : Def->CenterFrequency1 - 20;
        Def->Width            = WIFI_WIDTH_40;
        Flags                |= 0x800;
        break;
      case WIFI_WIDTH_40:
        Def->CenterFrequency1 = PrimaryFrequency;
        Def->Width            = WIFI_WIDTH_20;
        Flags                |= 0xC00;
        break;
      case WIFI_WIDTH_20:
        // Span and forbidden flags are the same for both 20 MHz widths, so the next test fails
        // again and the default case returns.
        Def->Width = WIFI_WIDTH_20_NOHT;
        Flags     |= 0x810;
        break;
      default:
        return Flags | 0x810;
    }
  }

  return Flags;
}

BOOLEAN
WifiIntersectHtCap (
  IN  CONST WIFI_HT_CAP_RECORD  *BandCap,
  IN  CONST UINT8               *HtCapElement,
  OUT WIFI_HT_CAP_RECORD        *Result
  )
{
  CONST UINT16  BandOnly = 0x1073;   // LDPC, 40 MHz, greenfield, short GI 20/40, DSSS/CCK in 40
  UINT16        Cap;
  UINT8         Streams;
  UINT8         Index;
  CONST UINT8   *ApMcs;

  ZeroMem (Result, sizeof (*Result));
  // Length 19 covers the capability word at 1, the A-MPDU byte at 3 and the 16-byte MCS set at 4.
  if ((BandCap == NULL) || (HtCapElement == NULL) || (HtCapElement[0] < 19) || !BandCap->HtSupported) {
    return FALSE;
  }

  Cap = WifiGet16 (HtCapElement + 1);
  // Bits in BandOnly survive only if both sides have them; the others are taken from the access
  // point as they are.
  Cap = (UINT16) ((Cap & ~BandOnly) | (Cap & BandCap->Cap & BandOnly));
  if ((BandCap->Cap & 0x0080) == 0) {
    Cap &= (UINT16) ~0x0300;          // no TX STBC here: the peer's RX STBC is useless
  }

  // The mirror case: without RX STBC here, the peer's TX STBC is of no use.
  if ((BandCap->Cap & 0x0300) == 0) {
    Cap &= (UINT16) ~0x0080;
  }

  Result->HtSupported  = TRUE;
  Result->Cap          = Cap;
  Result->AmpduFactor  = (UINT8) (HtCapElement[3] & 0x03);
  Result->AmpduDensity = (UINT8) ((HtCapElement[3] >> 2) & 0x07);

  ApMcs = HtCapElement + 4;
  if ((BandCap->Mcs.TxParams & 0x01) != 0) {
    // With bit 0x02 set, bits 2 and 3 hold the stream count less one: TxParams 0x07 gives 2, and
    // the masks of streams 3 and 4 stay zero. With 0x01 clear, no rate is copied at all.
    Streams = ((BandCap->Mcs.TxParams & 0x02) != 0) ? (UINT8) (((BandCap->Mcs.TxParams >> 2) & 0x03) + 1) : 4;
    for (Index = 0; Index < Streams; Index++) {
      Result->Mcs.RxMask[Index] = (UINT8) (ApMcs[Index] & BandCap->Mcs.RxMask[Index]);
    }

    // MCS 32 lies in byte 4, outside the per-stream bytes of the loop.
    if (((ApMcs[4] & 0x01) != 0) && ((BandCap->Mcs.RxMask[4] & 0x01) != 0)) {
      Result->Mcs.RxMask[4] |= 0x01;
    }
  }

  Result->Mcs.TxParams = BandCap->Mcs.TxParams;
  return TRUE;
}

STATIC
UINT16
LowerMcsMap (
  IN UINT16  A,
  IN UINT16  B
  )
{
  UINT16  Result;
  UINT16  Ap;
  UINT16  Own;
  UINTN   Stream;

  Result = 0;
  for (Stream = 0; Stream < 8; Stream++) {
    Ap   = (UINT16) ((A >> (2 * Stream)) & 3);
    Own  = (UINT16) ((B >> (2 * Stream)) & 3);
    // Each stream has two bits, where 3 means unsupported and must win over the lower value. Maps
    // 0xFFFA and 0xFFFC give 0xFFFC: stream 1 takes 0, stream 2 is lost.
    Result |= (UINT16) ((((Ap == 3) || (Own == 3)) ? 3 : ((Ap < Own) ? Ap : Own)) << (2 * Stream));
  }

  return Result;
}

BOOLEAN
WifiIntersectVhtCap (
  IN  CONST WIFI_VHT_CAP_RECORD  *BandCap,
  IN  CONST UINT8                *VhtCapElement,
  OUT WIFI_VHT_CAP_RECORD        *Result
  )
{
  ZeroMem (Result, sizeof (*Result));
  // Length 12 covers the 4-byte capability word and the four 16-bit MCS fields up to offset 12.
  if ((BandCap == NULL) || (VhtCapElement == NULL) || (VhtCapElement[0] < 12) || !BandCap->VhtSupported) {
    return FALSE;
  }

  Result->VhtSupported     = TRUE;
  Result->Cap              = WifiGet32 (VhtCapElement + 1) & BandCap->Cap;
  Result->VhtMcs.RxMcsMap  = LowerMcsMap (WifiGet16 (VhtCapElement + 5), BandCap->VhtMcs.RxMcsMap);
  Result->VhtMcs.RxHighest = WifiGet16 (VhtCapElement + 7);
  Result->VhtMcs.TxMcsMap  = LowerMcsMap (WifiGet16 (VhtCapElement + 9), BandCap->VhtMcs.TxMcsMap);
  Result->VhtMcs.TxHighest = WifiGet16 (VhtCapElement + 11);
  return TRUE;
}

UINT8
WifiHtRxStreams (
  IN CONST WIFI_HT_CAP_RECORD  *Cap
  )
{
  UINT8  Streams;

  // Searches down from the top, so the highest stream with any rate decides; an empty mask gives
  // 0.
  for (Streams = 4; Streams > 0; Streams--) {
    if (Cap->Mcs.RxMask[Streams - 1] != 0) {
      break;
    }
  }

  return Streams;
}

UINT8
WifiVhtRxStreams (
  IN CONST WIFI_VHT_CAP_RECORD  *Cap
  )
{
  UINT8  Streams;

  // Counts up to the first unsupported stream, so 0xFFFA gives 2. A zeroed record gives 8, so
  // VhtSupported has to be checked separately.
  for (Streams = 0; Streams < 8; Streams++) {
    if (((Cap->VhtMcs.RxMcsMap >> (2 * Streams)) & 3) == 3) {
      break;
    }
  }

  return Streams;
}
