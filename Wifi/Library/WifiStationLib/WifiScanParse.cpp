/** @file
  Parsing of beacons, probe responses and association responses.

  Everything here reads frames heard on the air: every element is bounded
  by the frame, every suite list by its element, and the counts that go
  into the result records by what those records hold (one AKM selector,
  three cipher selectors).
**/
#include "WifiScanJoin.h"

// Turns raw management frames into the records that the scan cache and the join steps work from.
// ParseBeacon walks the elements once, hands suite lists to ParseSuites, and copies HT and VHT
// elements only after the walk, when the band is known. ParseAssociationResponse walks its frame
// the same way but fails on a truncated element, where ParseBeacon merely stops reading. Allocated
// memory hangs off the cache entry, its description or the response record, and the matching free
// routine releases it. ParseBeacon also depends on gWifiSm.Bands: without a record for the chosen
// band no beacon is accepted.
STATIC CONST UINT8  mIeee8021Oui[3] = { 0x00, 0x0F, 0xAC };
// Used only to recognise a WPA vendor element. The selectors stored from such an element still get
// mIeee8021Oui, so later code sees one form for RSN and WPA.
STATIC CONST UINT8  mWpaOui[3]      = { 0x00, 0x50, 0xF2 };

/**
  Compares two NUL-terminated texts of at most 10000 characters (NULL is
  empty).  Different lengths give -1, else the difference of the first
  differing characters, 0 when equal.
**/
INTN
WifiAsciiStrCmp (
  IN CONST CHAR8  *A,
  IN CONST CHAR8  *B
  )
{
  UINTN  LengthA;
  UINTN  LengthB;
  UINTN  Index;

  LengthA = 0;
  // The cap bounds the scan when a terminator is missing. Two texts that agree in their first
  // 10000 characters therefore count as equal.
  while ((A != NULL) && (LengthA < 10000) && (A[LengthA] != 0)) {
    LengthA++;
  }

  LengthB = 0;
  while ((B != NULL) && (LengthB < 10000) && (B[LengthB] != 0)) {
    LengthB++;
  }

  if (LengthA != LengthB) {
    // Since a length mismatch gives -1 whichever text is longer, the result can test equality but
    // cannot be used for sorting.
    return -1;
  }

  for (Index = 0; Index < LengthA; Index++) {
    if (A[Index] != B[Index]) {
      return (INTN) (UINT8) A[Index] - (INTN) (UINT8) B[Index];
    }
  }

  return 0;
}

/**
  Channel number of a centre frequency (0 when none applies).
**/
UINT8
WifiChannelFromFrequency (
  IN UINT32  Frequency
  )
{
  // 2484 needs its own case because it lies off the 5 MHz grid: the formula below would give (2484
  // - 2407) / 5 = 15, not 14.
  if (Frequency == 2484) {
    return 14;
  }

  if (Frequency < 2484) {
    // For example 2437 gives (2437 - 2407) / 5 = 6. The lower bound is tested first because the
    // subtraction is unsigned and would wrap below 2407.
    return (Frequency >= 2407) ? (UINT8) ((Frequency - 2407) / 5) : 0;
  }

  if ((Frequency >= 4910) && (Frequency <= 4980)) {
    // This range counts from 4000, so 4920 gives channel 184. It has to be tested before the
    // 5000-based range, which answers 0 for anything below 5000.
    return (UINT8) ((Frequency - 4000) / 5);
  }

  if (Frequency <= 45000) {
    // 5180 gives 36. A quotient above 255 would be cut off by the UINT8 result and look like
    // another channel, so it is reported as 0 instead.
    return ((Frequency >= 5000) && ((Frequency - 5000) / 5 <= 0xFF)) ? (UINT8) ((Frequency - 5000) / 5) : 0;
  }

  if ((Frequency >= 58320) && (Frequency <= 64800)) {
    // Channels here are 2160 MHz apart: 58320 gives 1, 60480 gives 2 and 64800 gives 4.
    return (UINT8) ((Frequency - 56160) / 2160);
  }

  return 0;
}

// Linear search by centre frequency. The returned pointer refers to the band's own table, so the
// caller must not free it, and changes made through it change the band.
WIFI_CHANNEL_RECORD *
WifiFindChannel (
  IN CONST WIFI_BAND_RECORD  *Band,
  IN UINT32                  Frequency,
  IN UINT32                  Count
  )
{
  UINT32  Index;

  // ChannelCount is checked for being positive before it is cast below; a negative count would
  // otherwise become a huge unsigned limit.
  if ((Band == NULL) || (Band->Channels == NULL) || (Band->ChannelCount <= 0) || (Frequency == 0)) {
    return NULL;
  }

  // Clamping lets a caller pass MAX_UINT32 to mean the whole table, as ParseBeacon does.
  if (Count > (UINT32) Band->ChannelCount) {
    Count = (UINT32) Band->ChannelCount;
  }

  for (Index = 0; Index < Count; Index++) {
    if (Band->Channels[Index].CenterFrequency == Frequency) {
      return &Band->Channels[Index];
    }
  }

  return NULL;
}

/**
  A copy of an element: its length byte and its contents.
**/
STATIC
UINT8 *
CopyElement (
  IN CONST UINT8  *Element,
  IN CONST CHAR8  *Tag
  )
{
  UINT8  *Copy;

  // The id byte is dropped, so index 0 of the copy is the length and content byte n sits at index
  // n + 1. An element with 26 content bytes takes 27 bytes. The caller must already have checked
  // that the element lies wholly inside the frame.
  Copy = (UINT8 *) AllocateTaggedPool ((UINTN) Element[1] + 1, Tag);
  if (Copy != NULL) {
    CopyMem (Copy, Element + 1, (UINTN) Element[1] + 1);
  }

  return Copy;
}

// Takes the address of the pointer so that it can be cleared after the free; freeing the same
// field again then does nothing.
STATIC
VOID
FreeCopy (
  IN OUT UINT8    **Copy,
  IN CONST CHAR8  *Tag
  )
{
  if (*Copy != NULL) {
    FreeTaggedPool (*Copy, Tag, __LINE__);
    *Copy = NULL;
  }
}

// Accepts a description with one or both suite records missing, which NewDescription relies on
// when an allocation fails. The records go first because their addresses are read from the
// description.
VOID
FreeNetworkDescription (
  IN EFI_80211_NETWORK_DESCRIPTION  *Description,
  IN CONST CHAR8                    *Tag
  )
{
  if (Description == NULL) {
    return;
  }

  if (Description->Network.AKMSuite != NULL) {
    FreeTaggedPool (Description->Network.AKMSuite, Tag, __LINE__);
  }

  if (Description->Network.CipherSuite != NULL) {
    FreeTaggedPool (Description->Network.CipherSuite, Tag, __LINE__);
  }

  FreeTaggedPool (Description, Tag, __LINE__);
}

/**
  Frees an entry with its element copies and, when it still has one, its
  result description.
**/
VOID
FreeScanCacheEntry (
  IN WIFI_SCAN_CACHE_ENTRY  *Entry,
  IN CONST CHAR8            *Tag
  )
{
  if (Entry == NULL) {
    return;
  }

  FreeCopy (&Entry->HtCap, Tag);
  FreeCopy (&Entry->HtOper, Tag);
  FreeCopy (&Entry->VhtCap, Tag);
  FreeCopy (&Entry->VhtOper, Tag);
  // DropEntry in the cache clears this pointer once the results list has freed the description, so
  // it is not freed a second time here.
  FreeNetworkDescription (Entry->Description, Tag);
  Entry->Description = NULL;
  FreeTaggedPool (Entry, Tag, __LINE__);
}

/**
  A network description with its two suite records (count 0, every
  selector with the OUI 00-0F-AC).
**/
STATIC
EFI_80211_NETWORK_DESCRIPTION *
NewDescription (
  VOID
  )
{
  EFI_80211_NETWORK_DESCRIPTION  *Description;
  UINT8                          *Records[2];
  UINTN                          Index;
  UINTN                          Selector;

  Description = (EFI_80211_NETWORK_DESCRIPTION *) AllocateTaggedPool (sizeof (*Description), "ParseBeacon");
  if (Description == NULL) {
    return NULL;
  }

  // Both allocations are tried before either is checked. The pointers are then stored in the
  // zeroed description, so a single FreeNetworkDescription call releases whichever one succeeded.
  for (Index = 0; Index < 2; Index++) {
    Records[Index] = (UINT8 *) AllocateTaggedPool (WIFI_SUITE_RECORD_SIZE, "ParseBeacon");
    if (Records[Index] != NULL) {
      ZeroMem (Records[Index], WIFI_SUITE_RECORD_SIZE);
      for (Selector = 0; Selector < 3; Selector++) {
        // A record is a 2-byte count and three 4-byte selectors, 2 + 3 * 4 = 14 bytes. The OUIs
        // start at offsets 2, 6 and 10, and the type bytes are at 5, 9 and 13.
        CopyMem (Records[Index] + 2 + 4 * Selector, mIeee8021Oui, 3);
      }
    }
  }

  ZeroMem (Description, sizeof (*Description));
  Description->Network.AKMSuite    = (EFI_80211_AKM_SUITE_SELECTOR *) Records[0];
  Description->Network.CipherSuite = (EFI_80211_CIPHER_SUITE_SELECTOR *) Records[1];
  if ((Records[0] == NULL) || (Records[1] == NULL)) {
    FreeNetworkDescription (Description, "ParseBeacon");
    return NULL;
  }

  return Description;
}

STATIC
VOID
SetSelector (
  OUT WIFI_SUITE_FIELD  *Field,
  IN  UINT16            Count,
  IN  UINT8             Type
  )
{
  Field->Count = Count;
  CopyMem (Field->Oui, mIeee8021Oui, 3);
  Field->Type = Type;
}

/**
  The suites of an RSN element, or of a WPA element behind its OUI and type.
  Body starts at the version field; Length is what the element holds from
  there.  Suite lists are read only as far as the element reaches.
**/
STATIC
VOID
ParseSuites (
  IN     CONST UINT8                    *Body,
  IN     UINT32                         Length,
  IN OUT WIFI_SCAN_CACHE_ENTRY          *Entry,
  IN OUT EFI_80211_NETWORK_DESCRIPTION  *Description
  )
{
  UINT32  Offset;
  UINT8   GroupType;
  UINT32  PairwiseCount;
  UINT32  PairwiseHeld;
  UINT8   Pairwise[2];
  UINT32  AkmCount;
  UINT32  AkmHeld;
  UINT8   AkmType;
  UINT8   Kept;
  UINT16  *AkmRecordCount;
  UINT16  *CipherRecordCount;
  UINT8   *CipherTypes;
  UINT8   *AkmTypes;
  BOOLEAN GroupPresent;

  // These defaults stand for whatever the element is too short to hold. Each list is read only if
  // the part before it was complete, so a body with just version and group suite leaves both
  // counts at 0.
  GroupType     = 0;
  GroupPresent  = FALSE;
  PairwiseCount = 0;
  PairwiseHeld  = 0;
  Pairwise[0]   = 0;
  Pairwise[1]   = 0;
  AkmCount      = 0;
  AkmHeld       = 0;
  AkmType       = 0;

  Offset = 2;                                   // version
  if (Offset + 4 <= Length) {
    GroupType    = Body[Offset + 3];
    GroupPresent = TRUE;
    Offset      += 4;
    if (Offset + 2 <= Length) {
      PairwiseCount = WifiGet16 (Body + Offset);
      Offset       += 2;
      // Held is the number of whole selectors that really fit, capped by the announced count. With
      // Length 20 and a pairwise count of 1, Offset is 8 here, (20 - 8) / 4 = 3 fit, and the cap
      // makes it 1.
      PairwiseHeld  = (Length - Offset) / 4;
      if (PairwiseHeld > PairwiseCount) {
        PairwiseHeld = PairwiseCount;
      }

      if (PairwiseHeld >= 1) {
        Pairwise[0] = Body[Offset + 3];
      }

      if (PairwiseHeld >= 2) {
        Pairwise[1] = Body[Offset + 7];
      }

      //
      // The AKM list follows the whole pairwise list; a pairwise count that
      // runs past the element leaves no AKM list.
      //
      if ((UINT64) Offset + 4ULL * PairwiseCount + 2 <= Length) {
        // Skips by the announced count, which the test above has shown to fit. Continuing the
        // Length 20 example, Offset goes from 8 to 12, the AKM count is read, and (20 - 14) / 4 =
        // 1 selector fits.
        Offset  += 4 * PairwiseCount;
        AkmCount = WifiGet16 (Body + Offset);
        Offset  += 2;
        AkmHeld  = (Length - Offset) / 4;
        if (AkmHeld > AkmCount) {
          AkmHeld = AkmCount;
        }

        if (AkmHeld >= 1) {
          AkmType = Body[Offset + 3];
        }
      }
    }
  }

  if (PairwiseHeld == 2) {
    // Selector types can be compared with mode constants because the values coincide: 2 is TKIP
    // and 4 is CCMP. When two ciphers are offered CCMP wins in either position; otherwise the
    // first one listed is kept, or 0 if there is none.
    Kept = ((Pairwise[0] == WIFI_MODE_CCMP) || (Pairwise[1] == WIFI_MODE_CCMP)) ? WIFI_MODE_CCMP : WIFI_MODE_TKIP;
  } else {
    Kept = Pairwise[0];
  }

  SetSelector (&Entry->Group, GroupPresent ? 1 : 0, GroupType);
  SetSelector (&Entry->Pairwise, (UINT16) ((PairwiseHeld > 0) ? 1 : 0), Kept);
  SetSelector (&Entry->Akm, (UINT16) ((AkmHeld > 0) ? 1 : 0), AkmType);

  Entry->AkmMode   = (AkmType == 1) ? WIFI_MODE_8021X : ((AkmType == 2) ? WIFI_MODE_TKIP : WIFI_MODE_CCMP);
  Entry->GroupMode = (GroupType == 2) ? WIFI_MODE_TKIP : ((GroupType == 4) ? WIFI_MODE_CCMP : WIFI_MODE_OTHER);
  Entry->SecurityMode = Entry->GroupMode;

  AkmRecordCount    = (UINT16 *) (VOID *) Description->Network.AKMSuite;
  AkmTypes          = (UINT8 *) Description->Network.AKMSuite + 2;
  CipherRecordCount = (UINT16 *) (VOID *) Description->Network.CipherSuite;
  CipherTypes       = (UINT8 *) Description->Network.CipherSuite + 2;
  // A beacon may carry a WPA element ahead of its RSN element, so this can run twice on one
  // description. Clearing the selectors stops types from the first pass showing through.
  ZeroMem (AkmTypes, 12);
  ZeroMem (CipherTypes, 12);
  for (UINTN Index = 0; Index < 3; Index++) {
    CopyMem (AkmTypes + 4 * Index, mIeee8021Oui, 3);
    CopyMem (CipherTypes + 4 * Index, mIeee8021Oui, 3);
  }

  *AkmRecordCount    = (UINT16) ((AkmHeld > WIFI_RESULT_AKM_SELECTORS) ? WIFI_RESULT_AKM_SELECTORS : AkmHeld);
  // The record gets the derived mode rather than the type byte from the element: type 1 is stored
  // as 3, type 2 stays 2.
  AkmTypes[3]        = Entry->AkmMode;
  *CipherRecordCount = (UINT16) ((PairwiseHeld > WIFI_RESULT_CIPHER_SELECTORS) ? WIFI_RESULT_CIPHER_SELECTORS : PairwiseHeld);
  CipherTypes[3]     = Entry->GroupMode;

  if (Kept == WIFI_MODE_CCMP) {
    Entry->PairwiseMode = WIFI_MODE_CCMP;
    Entry->SecurityMode = WIFI_MODE_CCMP;
    if ((PairwiseHeld == 2) && (GroupType == WIFI_MODE_TKIP)) {
      // For group TKIP with pairwise TKIP and CCMP, the record ends up with count 2 and the types
      // TKIP, then CCMP. The first slot was filled from the group mode above.
      CipherTypes[4 + 3] = WIFI_MODE_CCMP;
    }
  } else {
    Entry->PairwiseMode = (Kept == WIFI_MODE_TKIP) ? WIFI_MODE_TKIP : WIFI_MODE_OTHER;
    Entry->SecurityMode = Entry->PairwiseMode;
  }
}

/**
  Fills a cache entry and its result description from a beacon or probe
  response.

  @retval EFI_SUCCESS            The entry is complete (not yet in the cache).
  @retval EFI_NOT_FOUND          Too short, or an SSID longer than 32 bytes.
  @retval EFI_INVALID_PARAMETER  Hidden, missing or one-byte SSID.
  @retval EFI_DEVICE_ERROR       The channel is not one of the band's.
  @retval EFI_OUT_OF_RESOURCES   An allocation failed.
**/
EFI_STATUS
ParseBeacon (
  IN     UINT32                       Length,
  IN     CONST UINT8                  *Frame,
  IN OUT WIFI_SCAN_CACHE_ENTRY        *Entry,
  IN     CONST WIFI_RX_STATUS_RECORD  *Status OPTIONAL
  )
{
  EFI_80211_NETWORK_DESCRIPTION  *Description;
  CONST UINT8                    *Element;
  CONST UINT8                    *HtCap;
  CONST UINT8                    *HtOper;
  CONST UINT8                    *VhtCap;
  CONST UINT8                    *VhtOper;
  UINT32                         Offset;
  UINT8                          Id;
  UINT8                          Size;
  BOOLEAN                        DsSeen;
  BOOLEAN                        SsidSeen;
  WIFI_BAND_RECORD               *Band;
  INT32                          Quality;
  EFI_STATUS                     Result;

  if ((Frame == NULL) || (Entry == NULL) || (Length < WIFI_BEACON_FIXED_LENGTH) || (Length > WIFI_MAX_FRAME_SIZE)) {
    return EFI_NOT_FOUND;
  }

  if ((Length >= WIFI_BEACON_FIXED_LENGTH + 2) && (Frame[WIFI_BEACON_FIXED_LENGTH + 1] > WIFI_MAX_SSID_LENGTH)) {
    return EFI_NOT_FOUND;
  }

  Description = NewDescription ();
  if (Description == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Attached to the entry at once, so each later error return can leave the cleanup to the
  // caller's FreeScanCacheEntry.
  Entry->Description = Description;
  CopyMem (Entry->Bssid, Frame + 16, 6);
  // The upper half is widened before the shift, because a 32-bit value cannot be shifted by 32
  // bits.
  Entry->Timestamp      = (UINT64) WifiGet32 (Frame + 24) | ((UINT64) WifiGet32 (Frame + 28) << 32);
  Entry->BeaconInterval = WifiGet16 (Frame + 32);
  Entry->Capability     = WifiGet16 (Frame + 34);
  if (Status != NULL) {
    CopyMem (&Entry->RxStatus, Status, sizeof (Entry->RxStatus));
  }

  HtCap    = NULL;
  HtOper   = NULL;
  VhtCap   = NULL;
  VhtOper  = NULL;
  DsSeen   = FALSE;
  SsidSeen = FALSE;
  Offset   = WIFI_BEACON_FIXED_LENGTH;
  // Offset never passes Length, so the unsigned subtraction cannot wrap: it starts at 36, which
  // Length was checked against, and moves on only over elements found to fit.
  while (Length - Offset >= 2) {
    Element = Frame + Offset;
    Id      = Element[0];
    Size    = Element[1];
    if (Size > Length - Offset - 2) {
      break;                          // a truncated element ends the list
    }

    switch (Id) {
      case WIFI_EID_SSID:
        if (Size > WIFI_MAX_SSID_LENGTH) {
          return EFI_NOT_FOUND;       // the caller frees entry and description
        }

        if ((Size < 2) || (Element[2] == 0)) {
          return EFI_INVALID_PARAMETER;
        }

        // The buffer holds 33 bytes and at most 32 are copied, so the text stays NUL-terminated,
        // as WifiAsciiStrCmp expects.
        ZeroMem (Entry->Ssid, sizeof (Entry->Ssid));
        CopyMem (Entry->Ssid, Element + 2, Size);
        Entry->SsidLength = Size;
        Description->Network.SSId.SSIdLen = Size;
        ZeroMem (Description->Network.SSId.SSId, sizeof (Description->Network.SSId.SSId));
        CopyMem (Description->Network.SSId.SSId, Element + 2, Size);
        SsidSeen = TRUE;
        break;

      case WIFI_EID_RATES:
        Entry->RateCount = (Size > 8) ? 8 : Size;
        CopyMem (Entry->Rates, Element + 2, Entry->RateCount);
        break;

      case WIFI_EID_EXT_RATES:
        Entry->ExtRateCount = (Size > 8) ? 8 : Size;
        CopyMem (Entry->ExtRates, Element + 2, Entry->ExtRateCount);
        break;

      case WIFI_EID_DS_PARAMS:
        if (Size >= 1) {
          Entry->Channel = Element[2];
          DsSeen         = TRUE;
        }

        break;

      case WIFI_EID_TIM:
        if (Size >= 2) {
          Entry->DtimCount  = Element[2];
          Entry->DtimPeriod = Element[3];
        }

        break;

      case WIFI_EID_COUNTRY:
        Entry->CountryLength = (Size > 6) ? 6 : Size;
        CopyMem (Entry->Country, Element + 2, Entry->CountryLength);
        break;

      case WIFI_EID_ERP:
        if (Size >= 1) {
          Entry->Erp        = Element[2];
          Entry->ErpPresent = TRUE;
        }

        break;

      case WIFI_EID_HT_CAP:
        // Only the position is noted here, and a repeated element replaces the earlier one.
        // Whether the operation elements are kept depends on the band, which is settled after the
        // loop.
        HtCap = Element;
        break;

      case WIFI_EID_HT_OPER:
        HtOper = Element;
        break;

      case WIFI_EID_VHT_CAP:
        VhtCap = Element;
        break;

      case WIFI_EID_VHT_OPER:
        VhtOper = Element;
        break;

      case WIFI_EID_RSN:
        Entry->RsnPresent = TRUE;
        // RSN takes precedence in either order: it overwrites the result of an earlier WPA
        // element, and once it has been seen the vendor case skips WPA.
        Entry->WpaPresent = FALSE;
        ParseSuites (Element + 2, Size, Entry, Description);
        break;

      case WIFI_EID_VENDOR:
        if ((Size >= 4) && (CompareMem (Element + 2, mWpaOui, 3) == 0) && (Element[5] == 1) && !Entry->RsnPresent) {
          Entry->WpaPresent = TRUE;
          // The 3-byte OUI and the type byte are behind us, so the version field is at Element + 6
          // and Size - 4 bytes remain. The Size >= 4 test keeps that subtraction from wrapping.
          ParseSuites (Element + 6, Size - 4u, Entry, Description);
        }

        break;

      default:
        break;
    }

    Offset += 2u + Size;
  }

  if (!SsidSeen) {
    return EFI_INVALID_PARAMETER;     // no SSID: not listed, like a hidden one
  }

  if (!Entry->RsnPresent && !Entry->WpaPresent) {
    UINT8  *CipherRecord = (UINT8 *) Description->Network.CipherSuite;
    // With neither RSN nor WPA present, the privacy bit of the capability field is what separates
    // WEP from an open network.
    if ((Entry->Capability & 0x0010) != 0) {
      Entry->AkmMode = WIFI_MODE_WEP;
      SetSelector (&Entry->Group, 1, WIFI_MODE_WEP);
      SetSelector (&Entry->Pairwise, 1, WIFI_MODE_WEP);
      SetSelector (&Entry->Akm, 0, 0);
      Entry->GroupMode    = WIFI_MODE_WEP;
      Entry->PairwiseMode = WIFI_MODE_WEP;
      Entry->SecurityMode = WIFI_MODE_WEP;
      WifiPut16 (CipherRecord, 1);
      CipherRecord[2 + 3] = WIFI_MODE_WEP;
    } else {
      SetSelector (&Entry->Group, 0, 0);
      SetSelector (&Entry->Pairwise, 0, 0);
      SetSelector (&Entry->Akm, 0, 0);
      Entry->AkmMode      = WIFI_MODE_NONE;
      Entry->GroupMode    = WIFI_MODE_NONE;
      Entry->PairwiseMode = WIFI_MODE_NONE;
      Entry->SecurityMode = WIFI_MODE_NONE;
    }
  }

  if (!DsSeen) {
    // Fallback for frames without a DS Parameter element. Without a receive status the frequency
    // is 0, which maps to channel 0.
    Entry->Channel = WifiChannelFromFrequency ((Status != NULL) ? Status->Frequency : 0);
  }

  Entry->Band = (Entry->Channel > 13) ? WIFI_BAND_5GHZ : WIFI_BAND_2GHZ;
  // Shifts the signal to a 0 to 100 scale: -45 becomes 55, and anything at or below -100 becomes
  // 0. A missing status counts as -100, hence quality 0.
  Quality     = ((Status != NULL) ? Status->Signal : -100) + 100;
  Description->NetworkQuality        = (UINT8) ((Quality < 0) ? 0 : ((Quality > 100) ? 100 : Quality));
  Description->Network.BSSType       = IeeeInfrastructureBSS;

  Band   = gWifiSm.Bands[Entry->Band];
  Result = EFI_SUCCESS;
  if (HtCap != NULL) {
    Entry->HtCap = CopyElement (HtCap, "ParseBeacon");
    // A failure is remembered instead of returned here; copies already made belong to the entry
    // and are freed with it.
    Result       = (Entry->HtCap == NULL) ? EFI_OUT_OF_RESOURCES : Result;
  }

  if (VhtCap != NULL) {
    Entry->VhtCap = CopyElement (VhtCap, "ParseBeacon");
    Result        = (Entry->VhtCap == NULL) ? EFI_OUT_OF_RESOURCES : Result;
  }

  // The operation element is kept only if the band itself supports HT and at least 22 content
  // bytes are there.
  if ((Band != NULL) && Band->HtCap.HtSupported && (HtOper != NULL) && (HtOper[1] > 21)) {
    Entry->HtOper = CopyElement (HtOper, "ParseBeacon");
    if (Entry->HtOper == NULL) {
      Result = EFI_OUT_OF_RESOURCES;
    } else {
      // Index 1 of the copy is the first content byte, the primary channel, and it overrides the
      // channel found so far.
      Entry->Channel = Entry->HtOper[1];
    }
  }

  if ((Band != NULL) && Band->VhtCap.VhtSupported && (VhtOper != NULL) && (VhtOper[1] > 4)) {
    Entry->VhtOper = CopyElement (VhtOper, "ParseBeacon");
    Result         = (Entry->VhtOper == NULL) ? EFI_OUT_OF_RESOURCES : Result;
  }

  if (EFI_ERROR (Result)) {
    return Result;
  }

  // Also catches a missing band record, for which WifiFindChannel returns NULL.
  if (WifiFindChannel (Band, (UINT32) Ieee80211_Channel_To_Frequency (Entry->Channel, Entry->Band), MAX_UINT32) == NULL) {
    return EFI_DEVICE_ERROR;
  }

  return EFI_SUCCESS;
}

/**
  Copies an element of an association response, refusing one longer than
  the record keeps.
**/
STATIC
EFI_STATUS
KeepElement (
  IN     CONST UINT8  *Element,
  IN     UINT8        MaxLength,
  IN OUT UINT8        **Copy
  )
{
  // Checked before the old copy is touched. If a repeated element is too long, the earlier copy
  // stays in the response until ParseAssociationResponse frees it on its error path.
  if (Element[1] > MaxLength) {
    return EFI_DEVICE_ERROR;
  }

  // A repeated element replaces the earlier copy; without this free the first one would be leaked.
  FreeCopy (Copy, "FreeAssociationResponseElements");
  *Copy = CopyElement (Element, "ProcessAssocRespFrame");
  return (*Copy == NULL) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// To be called by whoever received a successful parse, once the copies are no longer needed. The
// record itself and its plain fields are left alone, and a second call finds only NULL pointers.
VOID
FreeAssociationResponseElements (
  IN OUT WIFI_ASSOC_RESPONSE  *Response
  )
{
  FreeCopy (&Response->HtCap, "FreeAssociationResponseElements");
  FreeCopy (&Response->HtOper, "FreeAssociationResponseElements");
  FreeCopy (&Response->VhtCap, "FreeAssociationResponseElements");
  FreeCopy (&Response->VhtOper, "FreeAssociationResponseElements");
  FreeCopy (&Response->Timeout, "FreeAssociationResponseElements");
  FreeCopy (&Response->OpModeNotif, "FreeAssociationResponseElements");
}

/**
  Reads an association response: the fixed fields, the rates and copies of
  the HT, VHT, timeout and operating-mode elements.  A frame shorter than
  its fixed fields, an element running past the frame or an element longer
  than its record fails with EFI_DEVICE_ERROR; the copies are then freed.
**/
EFI_STATUS
ParseAssociationResponse (
  IN  CONST UINT8          *Frame,
  IN  UINT32               Length,
  OUT WIFI_ASSOC_RESPONSE  *Response
  )
{
  UINT32       Offset;
  CONST UINT8  *Element;
  EFI_STATUS   Status;

  // Cleared before the length check so that the copy pointers are NULL on every failure. Copies
  // still held from an earlier parse would be lost here, so they must be freed first.
  ZeroMem (Response, sizeof (*Response));
  if ((Frame == NULL) || (Length < WIFI_ASSOC_RESP_FIXED) || (Length > WIFI_MAX_FRAME_SIZE)) {
    return EFI_DEVICE_ERROR;
  }

  Response->Capability = WifiGet16 (Frame + 24);
  // The status code is only recorded. A response that refuses the association still parses with
  // EFI_SUCCESS, so the caller has to look at this field.
  Response->StatusCode = WifiGet16 (Frame + 26);
  // The two top bits are not part of the association id: 0xC001 on the air becomes 1.
  Response->Aid        = (UINT16) (WifiGet16 (Frame + 28) & 0x3FFF);

  Status = EFI_SUCCESS;
  Offset = WIFI_ASSOC_RESP_FIXED;
  while (!EFI_ERROR (Status) && (Length - Offset >= 2)) {
    Element = Frame + Offset;
    if (Element[1] > Length - Offset - 2) {
      Status = EFI_DEVICE_ERROR;
      break;
    }

    switch (Element[0]) {
      case WIFI_EID_RATES:
        Response->RateCount = (Element[1] > 8) ? 8 : Element[1];
        CopyMem (Response->Rates, Element + 2, Response->RateCount);
        break;
      case WIFI_EID_EXT_RATES:
        Response->ExtRateCount = (Element[1] > 8) ? 8 : Element[1];
        CopyMem (Response->ExtRates, Element + 2, Response->ExtRateCount);
        break;
      case WIFI_EID_HT_CAP:
        Status = KeepElement (Element, 26, &Response->HtCap);
        break;
      case WIFI_EID_HT_OPER:
        Status = KeepElement (Element, 22, &Response->HtOper);
        break;
      case WIFI_EID_VHT_CAP:
        Status = KeepElement (Element, 12, &Response->VhtCap);
        break;
      case WIFI_EID_VHT_OPER:
        Status = KeepElement (Element, 6, &Response->VhtOper);
        break;
      case WIFI_EID_TIMEOUT:
        Status = KeepElement (Element, 8, &Response->Timeout);
        break;
      case WIFI_EID_OPMODE_NOTIF:
        Status = KeepElement (Element, 1, &Response->OpModeNotif);
        break;
      default:
        break;
    }

    Offset += 2u + Element[1];
  }

  if (EFI_ERROR (Status)) {
    // Elements accepted before the failing one already have copies, so all of them are released
    // and the caller has nothing to free after an error.
    FreeAssociationResponseElements (Response);
  }

  return Status;
}
