/** @file
  Rate scaling: the link-quality command (the retry-rate table the
  firmware sends a station's data frames with) built at association from
  the station's rates, and the adaptive step that moves it from transmit
  reports.  The state lives in the station record's rate-scaling area.
**/
#include "IntelWifiFirmwareDxeImpl.h"

#include <IndustryStandard/IwlFirmwareApi.h>
#include <Library/WifiStationLib.h>

#define IWL_RS_RATES          15
// Equal to IWL_RS_RATES, so it can never be a real index. It must be tested for before it is used
// to index a table or to shift a mask bit.
#define IWL_RS_NONE           15      ///< no lower or higher rate
#define IWL_RS_NO_LEGACY      255
#define IWL_RS_NO_CODE        26
// Each remembered frame is one bit of the 64-bit Bitmap, so this cannot exceed 64.
#define IWL_RS_WINDOW_FRAMES  62
#define IWL_RS_RATIO_SCALE    12800   ///< 100 %
#define IWL_RS_RATIO_LOW      1920    ///< 15 %
#define IWL_RS_RATIO_HIGH     10880   ///< 85 %
#define IWL_RS_MISMATCH_LIMIT 16

/// A window's average throughput when every frame gets through.
#define IWL_RS_FULL_THROUGHPUT(Expected)  ((INT32)(((UINT32)(Expected) * IWL_RS_RATIO_SCALE + 64) / 128))

//
// Rate kinds.
//
#define IWL_RS_LEGACY_24   1
// The order of the kinds matters: IwlRsFillLq and IwlRateScaleTxStatus accept the range from the
// first to the last, and IwlRsExpected takes everything from IWL_RS_HT_SISO up as having a
// throughput row.
#define IWL_RS_LEGACY_5    2
#define IWL_RS_HT_SISO     3
#define IWL_RS_HT_MIMO     4
#define IWL_RS_VHT_SISO    5
#define IWL_RS_VHT_MIMO    6

//
// Search states.
//
#define IWL_RS_SEARCH       0
#define IWL_RS_SEARCH_DONE  1
#define IWL_RS_STAY         2

// One row per rate index, shared by all kinds: indexes 0 to 11 have a legacy rate, 4 and 6 to 12
// have HT codes 0 to 7, and VHT goes on to index 14. Lower and Higher link the legacy rates; the
// other kinds step by index.
typedef struct {
  UINT16  Bitrate;      ///< 100 kbit/s
  UINT8   Legacy;       ///< PLCP code, IWL_RS_NO_LEGACY when none
  UINT8   Ht[2];        ///< one and two streams
  UINT8   Vht[2];
  UINT8   Lower;
  UINT8   Higher;
} IWL_RS_RATE;

// The legacy links are not symmetric. Upwards, 5.5, 6 and 9 Mbit/s all lead to 11; downwards, 11
// goes through 9 and 6 to 5.5. In a band without 11 Mbit/s the walk passes over it, so going up
// from 6 leads to 12.
STATIC CONST IWL_RS_RATE  mIwlRsRates[IWL_RS_RATES] = {
  { 10,  10,  { 26, 26 }, { 26, 26 }, 15, 1  },
  { 20,  20,  { 26, 26 }, { 26, 26 }, 0,  2  },
  { 55,  55,  { 26, 26 }, { 26, 26 }, 1,  3  },
  { 110, 110, { 26, 26 }, { 26, 26 }, 5,  6  },
  { 60,  13,  { 0,  8  }, { 0,  16 }, 2,  3  },
  { 90,  15,  { 26, 26 }, { 26, 26 }, 4,  3  },
  { 120, 5,   { 1,  9  }, { 1,  17 }, 3,  7  },
  { 180, 7,   { 2,  10 }, { 2,  18 }, 6,  8  },
  { 240, 9,   { 3,  11 }, { 3,  19 }, 7,  9  },
  { 360, 11,  { 4,  12 }, { 4,  20 }, 8,  10 },
  { 480, 1,   { 5,  13 }, { 5,  21 }, 9,  11 },
  { 540, 3,   { 6,  14 }, { 6,  22 }, 10, 15 },
  { 0,   255, { 7,  15 }, { 7,  23 }, 15, 15 },
  { 0,   255, { 26, 26 }, { 8,  24 }, 15, 15 },
  { 0,   255, { 26, 26 }, { 9,  25 }, 15, 15 },
};

//
// Expected throughput per rate index: legacy, then one and two streams at
// 20, 40 and 80 MHz, each plain, short guard, aggregated, aggregated with
// short guard.
//
STATIC CONST UINT16  mIwlRsLegacyThroughput[IWL_RS_RATES] = { 7, 13, 35, 58, 40, 57, 72, 98, 121, 154, 177, 186, 0, 0, 0 };
STATIC CONST UINT16  mIwlRsHtThroughput[2][3][4][IWL_RS_RATES] = {
  {
    {
      { 0, 0, 0, 0, 42, 0, 76, 102, 124, 159, 183, 193, 202, 216, 0 },
      { 0, 0, 0, 0, 46, 0, 84, 112, 136, 175, 201, 212, 222, 238, 0 },
      { 0, 0, 0, 0, 55, 0, 99, 133, 161, 207, 238, 251, 263, 281, 0 },
      { 0, 0, 0, 0, 60, 0, 109, 146, 177, 227, 262, 276, 289, 309, 0 },
    }, {
      { 0, 0, 0, 0, 88, 0, 160, 214, 260, 334, 384, 405, 424, 454, 499 },
      { 0, 0, 0, 0, 97, 0, 176, 236, 286, 367, 423, 446, 467, 499, 549 },
      { 0, 0, 0, 0, 115, 0, 207, 278, 339, 434, 500, 527, 551, 590, 649 },
      { 0, 0, 0, 0, 126, 0, 228, 306, 372, 477, 550, 580, 607, 649, 714 },
    }, {
      { 0, 0, 0, 0, 189, 0, 342, 459, 558, 716, 824, 868, 909, 972, 1069 },
      { 0, 0, 0, 0, 208, 0, 376, 505, 614, 787, 906, 955, 1000, 1069, 1176 },
      { 0, 0, 0, 0, 246, 0, 445, 597, 725, 930, 1071, 1129, 1182, 1264, 1390 },
      { 0, 0, 0, 0, 270, 0, 489, 656, 798, 1023, 1178, 1242, 1300, 1390, 1529 },
    },
  }, {
    {
      { 0, 0, 0, 0, 80, 0, 144, 194, 236, 302, 348, 367, 384, 0, 0 },
      { 0, 0, 0, 0, 88, 0, 159, 213, 259, 332, 382, 403, 422, 0, 0 },
      { 0, 0, 0, 0, 104, 0, 188, 252, 306, 393, 452, 477, 499, 0, 0 },
      { 0, 0, 0, 0, 114, 0, 206, 277, 337, 432, 497, 524, 549, 0, 0 },
    }, {
      { 0, 0, 0, 0, 168, 0, 303, 407, 495, 634, 730, 770, 806, 862, 948 },
      { 0, 0, 0, 0, 184, 0, 334, 448, 544, 698, 803, 847, 887, 948, 1043 },
      { 0, 0, 0, 0, 218, 0, 394, 529, 643, 825, 949, 1001, 1048, 1120, 1232 },
      { 0, 0, 0, 0, 240, 0, 434, 582, 708, 907, 1044, 1101, 1153, 1232, 1355 },
    }, {
      { 0, 0, 0, 0, 359, 0, 650, 872, 1060, 1359, 1565, 1650, 1727, 1847, 2032 },
      { 0, 0, 0, 0, 395, 0, 715, 959, 1166, 1495, 1721, 1815, 1900, 2031, 2234 },
      { 0, 0, 0, 0, 467, 0, 845, 1134, 1378, 1767, 2034, 2145, 2245, 2401, 2641 },
      { 0, 0, 0, 0, 514, 0, 929, 1247, 1516, 1944, 2237, 2360, 2470, 2641, 2905 },
    },
  },
};

/// The legacy rate of similar speed for each index when a column steps down to legacy.
STATIC CONST UINT8  mIwlRsToLegacy[IWL_RS_RATES] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11 };

//
// The columns of the search: kind family, antenna, short guard, the next
// columns to try, and what they need.
//
#define IWL_RS_FAMILY_LEGACY  0
#define IWL_RS_FAMILY_SISO    1
#define IWL_RS_FAMILY_MIMO    2
#define IWL_RS_NEEDS_HT       BIT0
#define IWL_RS_NEEDS_SGI      BIT1
// IWL_RS_STATION.Tried holds one bit per column in a UINT8, so eight is the most it can track.
#define IWL_RS_COLUMNS        8

// NextCount is needed because unused places in Next are 0, and 0 is also a valid column.
typedef struct {
  UINT8  Family;
  UINT8  Antenna;
  UINT8  ShortGuard;
  UINT8  Needs;
  UINT8  Next[7];
  UINT8  NextCount;
} IWL_RS_COLUMN_INFO;

// Next holds positions in this same table, in the order in which they are tried, so moving a row
// means renumbering the lists. From column 0, for example, the search goes to the other legacy
// antenna and then to one stream on either antenna.
STATIC CONST IWL_RS_COLUMN_INFO  mIwlRsColumns[IWL_RS_COLUMNS] = {
  { IWL_RS_FAMILY_LEGACY, 1, 0, 0,                                  { 1, 2, 3 },             3 },
  { IWL_RS_FAMILY_LEGACY, 2, 0, 0,                                  { 0, 2, 3 },             3 },
  { IWL_RS_FAMILY_SISO,   1, 0, IWL_RS_NEEDS_HT,                    { 3, 6, 4, 5, 0, 1 },    6 },
  { IWL_RS_FAMILY_SISO,   2, 0, IWL_RS_NEEDS_HT,                    { 2, 6, 5, 4, 0, 1 },    6 },
  { IWL_RS_FAMILY_SISO,   1, 1, IWL_RS_NEEDS_HT | IWL_RS_NEEDS_SGI, { 5, 7, 2, 3, 6, 0, 1 }, 7 },
  { IWL_RS_FAMILY_SISO,   2, 1, IWL_RS_NEEDS_HT | IWL_RS_NEEDS_SGI, { 4, 7, 3, 2, 6, 0, 1 }, 7 },
  { IWL_RS_FAMILY_MIMO,   3, 0, IWL_RS_NEEDS_HT,                    { 2, 3, 4, 5, 7, 0, 1 }, 7 },
  { IWL_RS_FAMILY_MIMO,   3, 1, IWL_RS_NEEDS_HT | IWL_RS_NEEDS_SGI, { 4, 5, 2, 3, 6, 0, 1 }, 7 },
};

// History of the latest frames at one rate. Successes is the number of set bits in Bitmap, kept up
// to date so that the bits need not be counted again. The value -1 in Ratio or Throughput means
// unknown, which is different from a measured 0.
typedef struct {
  UINT64  Bitmap;         ///< bit 0 the newest frame, 1 = acknowledged
  UINT32  Successes;
  INT32   Ratio;          ///< x 128, -1 with no frames
  UINT32  Counter;        ///< frames remembered
  INT32   Throughput;     ///< -1 until enough frames
} IWL_RS_WINDOW;

// One way of sending, with a window for each rate index. Expected points into the constant
// throughput tables and has to be set together with Kind and ShortGuard, since IwlRsCollect
// computes the throughput from it.
typedef struct {
  UINT8          Kind;
  UINT8          Antenna;
  UINT8          Width;          ///< rate-word width field: 0 20 MHz, 1 40, 2 80
  UINT8          ShortGuard;
  UINT8          Index;
  UINT8          Column;
  UINT8          Reserved[2];
  CONST UINT16   *Expected;
  IWL_RS_WINDOW  Windows[IWL_RS_RATES];
} IWL_RS_COLUMN;

/// The rate-scaling area of a station record.
typedef struct {
  // Two slots are enough: Active names one, Active ^ 1 is the other, and a won search swaps them
  // by flipping Active without copying.
  IWL_RS_COLUMN   Columns[2];        ///< active and search
  UINT8           Active;            ///< which of the two is active
  UINT8           Searching;         ///< the other one is being tried
  UINT8           State;             ///< IWL_RS_SEARCH, _SEARCH_DONE, _STAY
  UINT8           Band;
  UINT16          LegacyMask;
  UINT16          SisoMask;
  UINT16          MimoMask;
  UINT8           HighestLegacy;
  UINT8           HighestSiso;
  UINT8           HighestMimo;
  UINT8           ValidAntennas;
  UINT8           SingleAntenna;
  UINT8           Vht;               ///< the station has VHT
  UINT8           Ht;
  UINT8           ShortGuardWidths;  ///< bit n: short guard allowed at width n
  UINT8           StationId;
  UINT8           Tried;             ///< columns tried in this search
  UINT32          Reports;           ///< since the windows were last cleared
  UINT32          Failures;          ///< in the stay
  UINT32          Successes;
  UINT32          Mismatches;
  UINT32          Changes;           ///< tables handed to the adapter
  IWL_LQ_COMMAND  Lq;
} IWL_RS_STATION;

// The area lies inside the station record's private space and IwlRateScaleInitStation zeroes all
// of it, so a larger structure would overwrite what follows the record.
STATIC_ASSERT (IWL_RS_STATION_AREA_OFFSET + sizeof (IWL_RS_STATION) <= WIFI_STA_PRIVATE_SIZE, "rate-scaling area fits the station record");

STATIC
IWL_RS_STATION *
IwlRsArea (
  IN VOID  *Station
  )
{
  return (IWL_RS_STATION *)((UINT8 *)((WIFI_STA_RECORD *)Station)->DrvPriv + IWL_RS_STATION_AREA_OFFSET);
}

// The pointer returned here is the StationArea that IwlRateScaleTxStatus expects later; it is not
// the station record itself.
VOID *
EFIAPI
IwlRateScaleGetStationArea (
  IN VOID  *Station
  )
{
  return (Station != NULL) ? IwlRsArea (Station) : NULL;
}

STATIC
BOOLEAN
IwlRsIsLegacy (
  IN UINT8  Kind
  )
{
  return (BOOLEAN)((Kind == IWL_RS_LEGACY_24) || (Kind == IWL_RS_LEGACY_5));
}

STATIC
BOOLEAN
IwlRsIsMimo (
  IN UINT8  Kind
  )
{
  return (BOOLEAN)((Kind == IWL_RS_HT_MIMO) || (Kind == IWL_RS_VHT_MIMO));
}

// Masks have one bit per rate index. Both legacy kinds share one mask, and HT and VHT share the
// one- and two-stream masks, as a station uses one or the other.
STATIC
UINT16
IwlRsMask (
  IN IWL_RS_STATION  *Rs,
  IN UINT8           Kind
  )
{
  return IwlRsIsLegacy (Kind) ? Rs->LegacyMask : (IwlRsIsMimo (Kind) ? Rs->MimoMask : Rs->SisoMask);
}

/// The expected-throughput row of a column.
STATIC
CONST UINT16 *
IwlRsExpected (
  IN UINT8    Kind,
  IN UINT8    Width,
  IN BOOLEAN  ShortGuard,
  IN BOOLEAN  Aggregated
  )
{
  UINTN  Variant;

  // Also the fallback for an unknown kind or width, so the table below is never indexed out of
  // range.
  if ((Kind < IWL_RS_HT_SISO) || (Kind > IWL_RS_VHT_MIMO) || (Width > 2)) {
    return mIwlRsLegacyThroughput;
  }

  // Follows the row order of the table: 0 plain, 1 short guard, 2 aggregated, 3 both.
  Variant = (ShortGuard ? 1 : 0) + (Aggregated ? 2 : 0);
  return mIwlRsHtThroughput[IwlRsIsMimo (Kind) ? 1 : 0][Width][Variant];
}

/// The firmware's rate word of a column at a rate index.
STATIC
UINT32
IwlRsRateWord (
  IN UINT8    Kind,
  IN UINT8    Index,
  IN UINT8    Antenna,
  IN UINT8    Width,
  IN BOOLEAN  ShortGuard
  )
{
  UINT32  Word;

  Word = (UINT32)Antenna << IWL_RATE_ANTENNA_SHIFT;
  if (IwlRsIsLegacy (Kind)) {
    // Indexes 12 to 14 have no legacy code, so they become 11, which is 54 Mbit/s.
    Index = MIN (Index, (UINT8)11);
    Word |= mIwlRsRates[Index].Legacy;
    // The first four indexes are the CCK rates 1, 2, 5.5 and 11 Mbit/s; the legacy rates after
    // them are OFDM and do not get this flag.
    if (Index <= 3) {
      Word |= IWL_RATE_CCK;
    }

    return Word;
  }

  if ((Kind == IWL_RS_HT_SISO) || (Kind == IWL_RS_HT_MIMO)) {
    // HT has no code below index 4 or above 12, so such an index becomes 12. Index 5 has none
    // either, but the masks built in IwlRateScaleInitStation leave it out.
    if ((Index < 4) || (Index > 12)) {
      Index = 12;
    }

    Word |= IWL_RATE_HT | mIwlRsRates[Index].Ht[IwlRsIsMimo (Kind) ? 1 : 0];
  } else {
    Index = MAX (Index, (UINT8)4);
    Index = MIN (Index, (UINT8)14);
    Word |= IWL_RATE_VHT | mIwlRsRates[Index].Vht[IwlRsIsMimo (Kind) ? 1 : 0];
  }

  Word |= (UINT32)Width << IWL_RATE_WIDTH_SHIFT;
  if (ShortGuard) {
    Word |= IWL_RATE_SHORT_GUARD;
  }

  return Word;
}

/// The next lower rate of a column that the station supports, IWL_RS_NONE when none.
STATIC
UINT8
IwlRsLower (
  IN IWL_RS_STATION  *Rs,
  IN UINT8           Kind,
  IN UINT8           Index
  )
{
  UINT16  Mask;
  INT32   Next;

  Mask = IwlRsMask (Rs, Kind);
  if (IwlRsIsLegacy (Kind)) {
    // Follows the speed links instead of the index order, since index 3 (11 Mbit/s) is faster than
    // 4 and 5. The walk passes over rates missing from the mask until it meets one that is there
    // or the chain ends.
    for (Next = mIwlRsRates[Index].Lower; Next != IWL_RS_NONE; Next = mIwlRsRates[Next].Lower) {
      if ((Mask & (1u << Next)) != 0) {
        return (UINT8)Next;
      }
    }

    return IWL_RS_NONE;
  }

  // HT and VHT codes rise with the index, so counting down is enough. With mask 0x1FD0 the rate
  // below 6 is 4, because bit 5 is clear.
  for (Next = (INT32)Index - 1; Next >= 0; Next--) {
    if ((Mask & (1u << Next)) != 0) {
      return (UINT8)Next;
    }
  }

  return IWL_RS_NONE;
}

/// The next higher rate of a column that the station supports, IWL_RS_NONE when none.
STATIC
UINT8
IwlRsHigher (
  IN IWL_RS_STATION  *Rs,
  IN UINT8           Kind,
  IN UINT8           Index
  )
{
  UINT16  Mask;
  INT32   Next;

  Mask = IwlRsMask (Rs, Kind);
  if (IwlRsIsLegacy (Kind)) {
    for (Next = mIwlRsRates[Index].Higher; Next != IWL_RS_NONE; Next = mIwlRsRates[Next].Higher) {
      if ((Mask & (1u << Next)) != 0) {
        return (UINT8)Next;
      }
    }

    return IWL_RS_NONE;
  }

  // Stops at the end of the table, so an index of 14 gives IWL_RS_NONE.
  for (Next = (INT32)Index + 1; Next < IWL_RS_RATES; Next++) {
    if ((Mask & (1u << Next)) != 0) {
      return (UINT8)Next;
    }
  }

  return IWL_RS_NONE;
}

/// The next valid antenna after Antenna (one bit), wrapping.
STATIC
UINT8
IwlRsNextAntenna (
  IN UINT8  Valid,
  IN UINT8  Antenna
  )
{
  UINT8  Bit;
  UINTN  Step;

  // A mask with two antennas set has no next one and comes back unchanged, as does 0.
  if ((Valid == 0) || (Antenna == 0) || ((Antenna & (Antenna - 1)) != 0)) {
    return Antenna;
  }

  Bit = Antenna;
  // Three steps go once around the three antenna bits and end at the starting one. With Valid 3,
  // antenna 1 gives 2; from 2 the walk skips 4, wraps to 1 and returns it. With a single valid
  // antenna the result is that same antenna.
  for (Step = 0; Step < 3; Step++) {
    Bit = (UINT8)((Bit << 1) & 0x7);
    if (Bit == 0) {
      Bit = 1;
    }

    if ((Valid & Bit) != 0) {
      return Bit;
    }
  }

  return Antenna;
}

/**
  The column one step down: two streams to one of the same family; one
  stream to legacy of the band at a rate of similar speed; a rate the
  station lacks to its next lower supported rate.
**/
STATIC
VOID
IwlRsStepDown (
  IN     IWL_RS_STATION  *Rs,
  IN OUT UINT8           *Kind,
  IN OUT UINT8           *Index
  )
{
  UINT16  Mask;
  UINT8   Lower;

  // Legacy kinds take the default branch and stay as they are, so a second step down in
  // IwlRsFillLq does no harm to them.
  switch (*Kind) {
    case IWL_RS_HT_MIMO:
      *Kind = IWL_RS_HT_SISO;
      break;
    case IWL_RS_VHT_MIMO:
      *Kind = IWL_RS_VHT_SISO;
      break;
    case IWL_RS_HT_SISO:
    case IWL_RS_VHT_SISO:
      *Kind  = (Rs->Band == WIFI_BAND_2GHZ) ? IWL_RS_LEGACY_24 : IWL_RS_LEGACY_5;
      *Index = mIwlRsToLegacy[*Index];
      break;
    default:
      return;
  }

  // The mask is fetched again because Kind has changed, and the new kind may lack the index. If
  // nothing lower is supported either, the index is kept.
  Mask = IwlRsMask (Rs, *Kind);
  if ((Mask & (1u << *Index)) == 0) {
    Lower = IwlRsLower (Rs, *Kind, *Index);
    if (Lower != IWL_RS_NONE) {
      *Index = Lower;
    }
  }
}

// Position of the table fill. It is carried from one IwlRsFillRates call to the next, so that each
// call goes on at the entry, rate and antenna where the last one ended.
typedef struct {
  IWL_RS_STATION  *Rs;
  UINT32          Entry;
  UINT8           Kind;
  UINT8           Index;
  UINT8           Antenna;
  UINT8           Width;
  BOOLEAN         ShortGuard;
} IWL_RS_FILL;

/**
  Writes Rates rates of Tries entries each; each further rate is the next
  lower one (the last rate repeats when none is left).
**/
STATIC
VOID
IwlRsFillRates (
  IN OUT IWL_RS_FILL  *Fill,
  IN     UINT32       Rates,
  IN     UINT32       Tries,
  IN     BOOLEAN      MoveAntenna
  )
{
  UINT32  Rate;
  UINT32  Try;
  UINT8   Lower;

  for (Rate = 0; (Rate < Rates) && (Fill->Entry < IWL_LQ_RATES); Rate++) {
    // The first rate of a call is not lowered, so a call begins with the rate that the previous
    // call or IwlRsStepDown left in Fill. When no lower rate exists, the index stays and the rest
    // of the table repeats it.
    if (Rate > 0) {
      Lower = IwlRsLower (Fill->Rs, Fill->Kind, Fill->Index);
      if (Lower != IWL_RS_NONE) {
        Fill->Index = Lower;
      }
    }

    for (Try = 0; (Try < Tries) && (Fill->Entry < IWL_LQ_RATES); Try++) {
      Fill->Rs->Lq.Rates[Fill->Entry++] = IwlRsRateWord (Fill->Kind, Fill->Index, Fill->Antenna, Fill->Width, Fill->ShortGuard);
    }

    // Moves on after all tries of a rate, so the tries of one rate share an antenna and the next
    // rate uses another.
    if (MoveAntenna) {
      Fill->Antenna = IwlRsNextAntenna (Fill->Rs->ValidAntennas, Fill->Antenna);
    }
  }
}

/// Fills the link-quality command from the active column.
STATIC
VOID
IwlRsFillLq (
  IN IWL_RS_STATION  *Rs
  )
{
  IWL_RS_COLUMN  *Column;
  IWL_RS_FILL    Fill;

  // During a search the table is built from the column on trial, so that the firmware really sends
  // with it and reports about it come back.
  Column = &Rs->Columns[Rs->Searching ? (Rs->Active ^ 1) : Rs->Active];
  ZeroMem (&Rs->Lq, sizeof (Rs->Lq));
  Rs->Lq.StationId           = Rs->StationId;
  Rs->Lq.TwoStreamAntennas   = 3;
  Rs->Lq.AggTimeLimit        = 4000;
  Rs->Lq.AggDisableThreshold = 3;
  Rs->Lq.AggFrameLimit       = 63;
  // A kind of 0, as in a zeroed area, or an empty mask leaves the rate entries at zero.
  if ((Column->Kind < IWL_RS_LEGACY_24) || (Column->Kind > IWL_RS_VHT_MIMO) || (IwlRsMask (Rs, Column->Kind) == 0)) {
    return;
  }

  Fill.Rs         = Rs;
  Fill.Entry      = 0;
  Fill.Kind       = Column->Kind;
  Fill.Index      = Column->Index;
  Fill.Antenna    = Column->Antenna;
  Fill.Width      = Column->Width;
  Fill.ShortGuard = Column->ShortGuard;
  Rs->Lq.TwoStreamBoundary = IWL_LQ_RATES;
  // The column's own rates come first. A legacy column gives two rates of two tries on changing
  // antennas. An HT or VHT column gives three rates of two tries; with all rates supported, index
  // 8 fills entries 0 to 5 with 8, 8, 7, 7, 6, 6.
  if (IwlRsIsLegacy (Fill.Kind)) {
    IwlRsFillRates (&Fill, 2, 2, TRUE);
  } else {
    IwlRsFillRates (&Fill, 3, 2, FALSE);
  }

  // After the column's own rates the table falls back one kind. A one-stream column goes to legacy
  // and fills the table to its end; a two-stream column goes to one stream first and to legacy
  // with the second step down.
  IwlRsStepDown (Rs, &Fill.Kind, &Fill.Index);
  if (IwlRsIsLegacy (Fill.Kind)) {
    IwlRsFillRates (&Fill, IWL_LQ_RATES, 1, TRUE);
  } else if (!IwlRsIsMimo (Fill.Kind)) {
    // For a two-stream column this is entry 6, behind its three rates of two tries, and marks
    // where the one-stream rates begin.
    Rs->Lq.TwoStreamBoundary = (UINT8)Fill.Entry;
    IwlRsFillRates (&Fill, 3, 1, TRUE);
  } else {
    IwlRsFillRates (&Fill, 3, 2, TRUE);
  }

  IwlRsStepDown (Rs, &Fill.Kind, &Fill.Index);
  // Asks for a whole table of entries and relies on IwlRsFillRates to stop at the end. If the
  // table is already full, nothing is added.
  IwlRsFillRates (&Fill, IWL_LQ_RATES, 1, TRUE);
  // Tests for exactly one antenna bit. With two antennas the field keeps the 0 from the ZeroMem
  // above.
  if ((Column->Antenna != 0) && ((Column->Antenna & (Column->Antenna - 1)) == 0)) {
    Rs->Lq.SingleStreamAntenna = Column->Antenna;
  }
}

/// LQ_CMD on the module's link, unless the station has no id or the link cannot take it.
STATIC
VOID
IwlRsSend (
  IN IWL_RS_STATION  *Rs,
  IN BOOLEAN         Initial
  )
{
  IWL_HOST_COMMAND_RECORD  Command;
  IWL_TRANS_LINK_RECORD    *Link;

  Link = gIwlLastLink;
  // A station without an id, a killed radio or a firmware error drops the command silently; the
  // table stays in Rs->Lq.
  if ((Rs->Lq.StationId >= IWL_RS_STATION_NONE) || (Link == NULL) ||
      ((Link->Status & (IWL_STATUS_RADIO_KILLED | IWL_STATUS_FIRMWARE_ERROR)) != 0))
  {
    return;
  }

  ZeroMem (&Command, sizeof (Command));
  Command.Id        = IWL_CMD_LQ;
  Command.Data[0]   = &Rs->Lq;
  Command.Length[0] = sizeof (Rs->Lq);
  // Without the asynchronous flag the first table is sent as a synchronous command. Later ones do
  // not wait.
  Command.Flags     = Initial ? 0 : IWL_COMMAND_ASYNC;
  IwlSendCommand (Link, &Command);
}

STATIC
VOID
IwlRsClearWindows (
  IN IWL_RS_COLUMN  *Column
  )
{
  UINTN  Index;

  // Zeroing the memory is not enough, because -1 is the mark for no result in Ratio and
  // Throughput.
  for (Index = 0; Index < IWL_RS_RATES; Index++) {
    Column->Windows[Index].Bitmap     = 0;
    Column->Windows[Index].Successes  = 0;
    Column->Windows[Index].Ratio      = -1;
    Column->Windows[Index].Counter    = 0;
    Column->Windows[Index].Throughput = -1;
  }
}

/// Highest bit set in a mask, 0 when none.
STATIC
UINT8
IwlRsHighest (
  IN UINT16  Mask
  )
{
  UINT8  Index;

  // An empty mask and a mask with just bit 0 both give 0, which is why IwlRsStartSearch tests the
  // mask itself. The index runs one ahead so that the unsigned counter can stop at 0.
  for (Index = IWL_RS_RATES; Index > 0; Index--) {
    if ((Mask & (1u << (Index - 1))) != 0) {
      return (UINT8)(Index - 1);
    }
  }

  return 0;
}

/// The rate-table index of a bit rate (100 kbit/s), IWL_RS_NONE when none.
STATIC
UINT8
IwlRsIndexOfBitrate (
  IN UINT16  Bitrate
  )
{
  UINT8  Index;

  // Stops at 12 because the remaining entries have a bit rate of 0 and no legacy code.
  for (Index = 0; Index < 12; Index++) {
    if (mIwlRsRates[Index].Bitrate == Bitrate) {
      return Index;
    }
  }

  return IWL_RS_NONE;
}

// Starts the station afresh: it wipes the area, builds the rate masks from what the station and
// the band offer, and sends a first table at the lowest legacy rate. Faster columns are left to
// IwlRateScaleTxStatus. With a missing context or station, or a band out of range, nothing is
// changed.
VOID
EFIAPI
IwlRateScaleInitStation (
  IN VOID     *Context,
  IN VOID     *Station,
  IN UINT32   Band,
  IN BOOLEAN  Initial
  )
{
  IWL_RATE_SCALE_CONTEXT  *Rsc;
  WIFI_STA_RECORD         *Sta;
  WIFI_HW_RECORD          *Hw;
  WIFI_BAND_RECORD        *Rates;
  IWL_RS_STATION          *Rs;
  IWL_RS_COLUMN           *Column;
  UINT32                  Supported;
  UINT32                  Index;
  UINT8                   HwIndex;
  UINT8                   Lowest;
  UINT16                  LowestRate;
  UINT32                  Map;
  UINT32                  Top;
  UINT32                  Stream;
  UINT16                  *Masks[2];

  Rsc = (IWL_RATE_SCALE_CONTEXT *)Context;
  Sta = (WIFI_STA_RECORD *)Station;
  if ((Rsc == NULL) || (Sta == NULL) || (Band >= WIFI_NUM_BANDS)) {
    return;
  }

  Rs = IwlRsArea (Sta);
  // Zero is also the starting state: column 0 active, no search running, State IWL_RS_SEARCH and
  // no column tried yet.
  ZeroMem (Rs, sizeof (*Rs));
  IwlRsClearWindows (&Rs->Columns[0]);
  IwlRsClearWindows (&Rs->Columns[1]);
  Rs->Band      = (UINT8)Band;
  // The id is limited before it is cut to 8 bits; otherwise a large value such as 0x100 would turn
  // into the valid id 0.
  Rs->StationId = (UINT8)MIN (ReadUnaligned32 ((UINT32 *)((UINT8 *)Sta->DrvPriv + IWL_RS_STATION_ID_OFFSET)), (UINT32)IWL_RS_STATION_NONE);

  //
  // Legacy rates of the band the station supports, by rate-table index.
  //
  Hw         = (WIFI_HW_RECORD *)Rsc->Hw;
  Rates      = ((Hw != NULL) && (Hw->Phy != NULL)) ? Hw->Phy->Bands[Band] : NULL;
  Supported  = Sta->SupportedRates[Band];
  Lowest     = 0;
  LowestRate = MAX_UINT16;
  // Bit n of Supported refers to the band's n-th bit rate, not to a rate-table index, hence the
  // translation by bit rate below. The limit of 32 keeps the shift within the mask.
  for (Index = 0; (Rates != NULL) && (Rates->Bitrates != NULL) && (Index < (UINT32)Rates->BitrateCount) && (Index < 32); Index++) {
    if ((Supported & (1u << Index)) == 0) {
      continue;
    }

    HwIndex = IwlRsIndexOfBitrate (Rates->Bitrates[Index].Bitrate);
    // Rates that the table does not know are left out.
    if (HwIndex == IWL_RS_NONE) {
      continue;
    }

    Rs->LegacyMask |= (UINT16)(1u << HwIndex);
    if (Rates->Bitrates[Index].Bitrate < LowestRate) {
      LowestRate = Rates->Bitrates[Index].Bitrate;
      Lowest     = (UINT8)Index;
    }
  }

  //
  // One- and two-stream masks from the VHT map or the HT receive mask.
  //
  Masks[0] = &Rs->SisoMask;
  Masks[1] = &Rs->MimoMask;
  Rs->Ht   = Sta->HtCap.HtSupported;
  Rs->Vht  = Sta->VhtCap.VhtSupported;
  for (Stream = 0; Stream < 2; Stream++) {
    // The two-stream mask stays empty for a station that receives one stream, and
    // IwlRsColumnAllowed then refuses the two-stream columns.
    if ((Stream == 1) && (Sta->RxNss < 2)) {
      break;
    }

    if (Sta->VhtCap.VhtSupported) {
      // Two bits per stream: 3 means the stream is not supported, and 0, 1 and 2 raise the highest
      // code from 7 to 8 and 9.
      Map = (Sta->VhtCap.VhtMcs.RxMcsMap >> (2 * Stream)) & 3;
      if (Map == 3) {
        continue;
      }

      Top = 12 + Map;
      for (Index = 4; Index <= Top; Index++) {
        // Index 5 has no VHT code and index 14 is kept out. A map value of 1 allows indexes 4 and
        // 6 to 13, which makes the mask 0x3FD0.
        if ((Index != 5) && (Index != 14)) {
          *Masks[Stream] |= (UINT16)(1u << Index);
        }
      }
    } else if (Sta->HtCap.HtSupported) {
      Map = Sta->HtCap.Mcs.RxMask[Stream];
      // Code 0 is index 4, while codes 1 to 7 are indexes 6 to 12; the gap at index 5 is why bit 0
      // is handled apart. A receive mask of 0xFF becomes 0x1FD0.
      if ((Map & BIT0) != 0) {
        *Masks[Stream] |= BIT4;
      }

      for (Index = 1; Index < 8; Index++) {
        if ((Map & (1u << Index)) != 0) {
          *Masks[Stream] |= (UINT16)(1u << (Index + 5));
        }
      }
    }
  }

  Rs->HighestLegacy = IwlRsHighest (Rs->LegacyMask);
  Rs->HighestSiso   = IwlRsHighest (Rs->SisoMask);
  Rs->HighestMimo   = IwlRsHighest (Rs->MimoMask);
  Rs->ValidAntennas = Rsc->ValidTxAntennas;
  Rs->SingleAntenna = 1;
  // Takes the lowest valid antenna; antenna 1 remains the choice if the context names none.
  for (Index = 0; Index < 3; Index++) {
    if ((Rsc->ValidTxAntennas & (1u << Index)) != 0) {
      Rs->SingleAntenna = (UINT8)(1u << Index);
      break;
    }
  }

  // The HT capability has one short-guard bit for 20 MHz and one for 40 MHz, and the VHT
  // capability has the one for 80 MHz. They are gathered here so that bit n belongs to width n.
  if ((Sta->HtCap.Cap & BIT5) != 0) {
    Rs->ShortGuardWidths |= BIT0;
  }

  if ((Sta->HtCap.Cap & BIT6) != 0) {
    Rs->ShortGuardWidths |= BIT1;
  }

  if (Sta->VhtCap.VhtSupported && ((Sta->VhtCap.Cap & BIT5) != 0)) {
    Rs->ShortGuardWidths |= BIT2;
  }

  //
  // The first column: legacy at the station's lowest rate.
  //
  Column          = &Rs->Columns[0];
  Column->Kind    = (Band == WIFI_BAND_2GHZ) ? IWL_RS_LEGACY_24 : IWL_RS_LEGACY_5;
  // Lowest is a position in the band's own rate list. Adding 4 relies on the 5 GHz list starting
  // at 6 Mbit/s, which is index 4 of the rate table; the 2.4 GHz list has to be in table order
  // from 1 Mbit/s.
  Column->Index   = (UINT8)(Lowest + ((Band == WIFI_BAND_5GHZ) ? 4 : 0));
  Column->Antenna = Rs->SingleAntenna;
  // Has to name the row of mIwlRsColumns that fits this antenna, because the search takes its list
  // of next columns from there.
  Column->Column  = (Rs->SingleAntenna == 2) ? 1 : 0;
  if (Column->Index >= IWL_RS_RATES) {
    Column->Index = 0;
  }

  Column->Expected = IwlRsExpected (Column->Kind, 0, FALSE, FALSE);
  IwlRsFillLq (Rs);
  IwlRsSend (Rs, Initial);
}

// ===========================================================================
// The adaptive step
// ===========================================================================

/// Whether a column may be tried for this station.
STATIC
BOOLEAN
IwlRsColumnAllowed (
  IN IWL_RS_STATION  *Rs,
  IN UINT8           Column,
  IN UINT8           Width
  )
{
  CONST IWL_RS_COLUMN_INFO  *Info;

  Info = &mIwlRsColumns[Column];
  if (((Info->Needs & IWL_RS_NEEDS_HT) != 0) && !Rs->Ht && !Rs->Vht) {
    return FALSE;
  }

  if (((Info->Needs & IWL_RS_NEEDS_SGI) != 0) && ((Rs->ShortGuardWidths & (1u << Width)) == 0)) {
    return FALSE;
  }

  if ((Info->Family == IWL_RS_FAMILY_MIMO) && (Rs->MimoMask == 0)) {
    return FALSE;
  }

  if ((Info->Family == IWL_RS_FAMILY_SISO) && (Rs->SisoMask == 0)) {
    return FALSE;
  }

  // All antennas of the column must be valid. With antenna 1 alone, the columns for antenna 2 and
  // for two streams drop out.
  if ((Info->Antenna & Rs->ValidAntennas) != Info->Antenna) {
    return FALSE;
  }

  return TRUE;
}

STATIC
UINT8
IwlRsKindOf (
  IN IWL_RS_STATION  *Rs,
  IN UINT8           Family
  )
{
  switch (Family) {
    case IWL_RS_FAMILY_SISO:
      return Rs->Vht ? IWL_RS_VHT_SISO : IWL_RS_HT_SISO;
    case IWL_RS_FAMILY_MIMO:
      return Rs->Vht ? IWL_RS_VHT_MIMO : IWL_RS_HT_MIMO;
    default:
      return (Rs->Band == WIFI_BAND_2GHZ) ? IWL_RS_LEGACY_24 : IWL_RS_LEGACY_5;
  }
}

STATIC
BOOLEAN
IwlRsIsHtFamily (
  IN UINT8  Kind
  )
{
  return (BOOLEAN)!IwlRsIsLegacy (Kind);
}

/// Refills the command and hands it to the adapter.
STATIC
VOID
IwlRsChanged (
  IN IWL_RS_STATION  *Rs
  )
{
  IWL_OP_MODE_RECORD  *OpMode;

  // The new table is built before it is handed over, from whichever column is in use at that
  // moment. Callers therefore set Searching, Active and Index first.
  IwlRsFillLq (Rs);
  Rs->Changes++;
  OpMode = IwlGetOpMode ();
  if ((OpMode != NULL) && (OpMode->Ops != NULL) && (OpMode->Ops->QueueLqCommand != NULL)) {
    OpMode->Ops->QueueLqCommand (&Rs->Lq, Rs);
  }
}

/// Adds a report's frames to a window and recomputes its ratio and throughput.
STATIC
VOID
IwlRsCollect (
  IN IWL_RS_WINDOW  *Window,
  IN CONST UINT16   *Expected,
  IN UINT8          Index,
  IN UINT32         Successes,
  IN UINT32         Failures
  )
{
  UINT32  Frame;
  UINT32  Total;
  BOOLEAN Success;

  Total = Successes + Failures;
  for (Frame = 0; Frame < Total; Frame++) {
    // Counting the failures as the older frames leaves the newest bits set after a frame that got
    // through at last. With 2 failures and 1 success the bits 0, 0, 1 are pushed in that order.
    Success = (BOOLEAN)(Frame >= Failures);      // the failed tries come first
    // A full window forgets its oldest frame, bit 61, before the shift. Its success has to be
    // taken off the count first, or Successes would no longer match Bitmap.
    if (Window->Counter >= IWL_RS_WINDOW_FRAMES) {
      if ((Window->Bitmap & (1ull << (IWL_RS_WINDOW_FRAMES - 1))) != 0) {
        Window->Successes--;
      }

      Window->Bitmap &= ~(1ull << (IWL_RS_WINDOW_FRAMES - 1));
    } else {
      Window->Counter++;
    }

    Window->Bitmap <<= 1;
    if (Success) {
      Window->Bitmap |= 1;
      Window->Successes++;
    }
  }

  // The ratio is the percentage times 128: 9 successes in 10 frames give 9 * 12800 / 10 = 11520,
  // which is 90 %. With an expected value of 186 the throughput below becomes 186 * 11520 / 128 =
  // 16740.
  Window->Ratio = (Window->Counter == 0) ? -1 : (INT32)(Window->Successes * IWL_RS_RATIO_SCALE / Window->Counter);
  // A result needs at least 3 failures or 8 successes. Until then the throughput is unknown and
  // IwlRsDecide keeps the rate.
  if (((Window->Counter - Window->Successes) > 2) || (Window->Successes > 7)) {
    Window->Throughput = (INT32)((Expected[Index] * (UINT32)Window->Ratio + 64) / 128);
  } else {
    Window->Throughput = -1;
  }
}

/**
  The rate decision for the column's current window: 0 keep, otherwise
  the new index.
**/
STATIC
UINT8
IwlRsDecide (
  IN IWL_RS_STATION  *Rs,
  IN IWL_RS_COLUMN   *Column
  )
{
  IWL_RS_WINDOW  *Current;
  UINT8          Low;
  UINT8          High;
  INT32          LowThroughput;
  INT32          HighThroughput;

  // Keeping the rate is expressed by returning the current index, which IwlRateScaleTxStatus
  // compares with the old one.
  Current = &Column->Windows[Column->Index];
  Low     = IwlRsLower (Rs, Column->Kind, Column->Index);
  High    = IwlRsHigher (Rs, Column->Kind, Column->Index);
  if (Current->Throughput < 0) {
    return Column->Index;       // not enough frames yet
  }

  // A neighbour without enough frames counts as -1 and so cannot win a comparison with the current
  // rate.
  LowThroughput  = (Low != IWL_RS_NONE) ? Column->Windows[Low].Throughput : -1;
  HighThroughput = (High != IWL_RS_NONE) ? Column->Windows[High].Throughput : -1;
  // At 15 % or less the rate is given up without looking at what the lower one achieved.
  if (Current->Ratio <= IWL_RS_RATIO_LOW) {
    return (Low != IWL_RS_NONE) ? Low : Column->Index;
  }

  // At 85 % or more the higher rate is tried even if nothing is known about it. Below that, at 70
  // % for example, it must already have measured better.
  if ((High != IWL_RS_NONE) && ((Current->Ratio >= IWL_RS_RATIO_HIGH) || (HighThroughput > Current->Throughput))) {
    return High;
  }

  if ((Low != IWL_RS_NONE) && (LowThroughput > Current->Throughput)) {
    return Low;
  }

  return Column->Index;
}

/// Starts trying the next allowed column that can beat the active one.
STATIC
BOOLEAN
IwlRsStartSearch (
  IN IWL_RS_STATION  *Rs
  )
{
  IWL_RS_COLUMN             *Active;
  IWL_RS_COLUMN             *Search;
  CONST IWL_RS_COLUMN_INFO  *Info;
  CONST UINT16              *Expected;
  UINT8                     Next;
  UINT8                     Kind;
  UINT16                    Mask;
  UINT8                     Index;
  UINTN                     Step;
  INT32                     Current;

  Active  = &Rs->Columns[Rs->Active];
  // All candidates are held against what the active column really achieves at its present rate,
  // not against what that rate could achieve at best.
  Current = Active->Windows[Active->Index].Throughput;
  Info    = &mIwlRsColumns[Active->Column];
  for (Step = 0; Step < Info->NextCount; Step++) {
    Next = Info->Next[Step];
    if (((Rs->Tried & (1u << Next)) != 0) || !IwlRsColumnAllowed (Rs, Next, Active->Width)) {
      continue;
    }

    // Marked before the throughput test, so a column that cannot win is not looked at again in
    // this search. Columns that are not allowed are skipped without a mark.
    Rs->Tried |= (UINT8)(1u << Next);
    Kind     = IwlRsKindOf (Rs, mIwlRsColumns[Next].Family);
    Mask     = IwlRsMask (Rs, Kind);
    Expected = IwlRsExpected (Kind, Active->Width, mIwlRsColumns[Next].ShortGuard != 0, FALSE);
    // Even at its highest rate without losses the column would not beat the active one, so trying
    // it would gain nothing.
    if ((Mask == 0) || (IWL_RS_FULL_THROUGHPUT (Expected[IwlRsHighest (Mask)]) <= Current)) {
      continue;
    }

    //
    // Start at its lowest rate that promises at least the current throughput.
    //
    for (Index = 0; Index < IWL_RS_RATES; Index++) {
      if (((Mask & (1u << Index)) != 0) && (IWL_RS_FULL_THROUGHPUT (Expected[Index]) >= Current)) {
        break;
      }
    }

    // Overwrites the inactive slot, which may hold the loser of the previous trial. The width is
    // taken over from the active column, so the search never changes it.
    Search             = &Rs->Columns[Rs->Active ^ 1];
    Search->Kind       = Kind;
    Search->Column     = Next;
    Search->Antenna    = mIwlRsColumns[Next].Antenna;
    Search->Width      = Active->Width;
    Search->ShortGuard = mIwlRsColumns[Next].ShortGuard;
    Search->Index      = (Index < IWL_RS_RATES) ? Index : IwlRsHighest (Mask);
    Search->Expected   = Expected;
    IwlRsClearWindows (Search);
    // Has to be set before IwlRsChanged, because IwlRsFillLq picks the column by this flag.
    Rs->Searching = 1;
    IwlRsChanged (Rs);
    return TRUE;
  }

  return FALSE;
}

/// Stay limits and the window-clearing period of a column.
STATIC
VOID
IwlRsLimits (
  IN  IWL_RS_COLUMN  *Column,
  OUT UINT32         *FailLimit,
  OUT UINT32         *SuccessLimit,
  OUT UINT32         *ClearPeriod
  )
{
  // HT and VHT columns stay far longer than legacy ones before a new search: 400 failures or 4500
  // successes against 160 or 480.
  if (IwlRsIsHtFamily (Column->Kind)) {
    *FailLimit    = 400;
    *SuccessLimit = 4500;
    *ClearPeriod  = 1500;
  } else {
    *FailLimit    = 160;
    *SuccessLimit = 480;
    *ClearPeriod  = 160;
  }
}

// Handles one transmit report, and all adaptation starts here. The report is matched to the column
// in use and added to its window. Then either a running trial is judged, or the active column's
// rate is adjusted and, if the rate holds, a search for a better column may begin.
VOID
EFIAPI
IwlRateScaleTxStatus (
  IN VOID  *Context,
  IN VOID  *TidInfo,
  IN VOID  *StationArea,
  IN VOID  *TxReport
  )
{
  IWL_RS_STATION            *Rs;
  IWL_RATE_SCALE_TX_REPORT  *Report;
  IWL_RS_COLUMN             *Active;
  IWL_RS_COLUMN             *Search;
  IWL_RS_COLUMN             *Column;
  UINT32                    Failures;
  UINT32                    Successes;
  UINT32                    FailLimit;
  UINT32                    SuccessLimit;
  UINT32                    ClearPeriod;
  UINT8                     Index;
  IWL_OP_MODE_RECORD        *OpMode;

  Rs     = (IWL_RS_STATION *)StationArea;
  Report = (IWL_RATE_SCALE_TX_REPORT *)TxReport;
  if ((Rs == NULL) || (Report == NULL) || (TidInfo == NULL) || (Report->Frames == 0)) {
    return;
  }

  Active = &Rs->Columns[Rs->Active];
  Search = &Rs->Columns[Rs->Active ^ 1];
  if ((Active->Kind < IWL_RS_LEGACY_24) || (Active->Kind > IWL_RS_VHT_MIMO)) {
    return;
  }

  //
  // Only reports of the rate the table starts with count.
  //
  if ((Report->RateWord & ~(UINT32)(7u << IWL_RATE_ANTENNA_SHIFT)) ==
      (IwlRsRateWord (Active->Kind, Active->Index, 0, Active->Width, Active->ShortGuard)) && !Rs->Searching)
  {
    Column = Active;
  } else if (Rs->Searching &&
             ((Report->RateWord & ~(UINT32)(7u << IWL_RATE_ANTENNA_SHIFT)) ==
              IwlRsRateWord (Search->Kind, Search->Index, 0, Search->Width, Search->ShortGuard)))
  {
    Column = Search;
  } else {
    Rs->Mismatches++;
    // Reports at another rate suggest that the firmware is not using the current table. After 16
    // without a match in between, the same table is queued again, without a refill.
    if (Rs->Mismatches >= IWL_RS_MISMATCH_LIMIT) {
      Rs->Mismatches = 0;
      OpMode         = IwlGetOpMode ();
      if ((OpMode != NULL) && (OpMode->Ops != NULL) && (OpMode->Ops->QueueLqCommand != NULL)) {
        OpMode->Ops->QueueLqCommand (&Rs->Lq, Rs);
      }
    }

    return;
  }

  Rs->Mismatches = 0;
  // Limiting the acknowledged count to Frames keeps the subtraction below from wrapping around.
  Successes      = MIN (Report->Acknowledged, Report->Frames);
  // Retries count as failed tries. A report of 10 frames with 8 acknowledged and 3 retries gives 8
  // successes and 3 + 2 = 5 failures.
  Failures       = (UINT32)Report->Retries + (Report->Frames - Successes);
  IwlRsLimits (Column, &FailLimit, &SuccessLimit, &ClearPeriod);

  //
  // Windows cleared every period of reports.
  //
  Rs->Reports++;
  // Done before the report is added, so the frames of this report are the first in the fresh
  // windows.
  if (Rs->Reports >= ClearPeriod) {
    Rs->Reports = 0;
    IwlRsClearWindows (Active);
    IwlRsClearWindows (Search);
  }

  IwlRsCollect (&Column->Windows[Column->Index], Column->Expected, Column->Index, Successes, Failures);

  //
  // A column being tried: once it has a throughput, keep the better one.
  //
  if (Column == Search) {
    // The trial goes on with the same table until the window has enough frames for a throughput.
    if (Search->Windows[Search->Index].Throughput < 0) {
      return;
    }

    Rs->Searching = 0;
    // On a tie the active column stays. A win is just the flip of Active, and the search that
    // follows then starts from the new column and its list.
    if (Search->Windows[Search->Index].Throughput > Active->Windows[Active->Index].Throughput) {
      Rs->Active ^= 1;
    }

    // If another column is left, the next trial starts at once. If not, the table has to be queued
    // again, because it may still hold the rates of a column that lost.
    if (!IwlRsStartSearch (Rs)) {
      Rs->State     = IWL_RS_STAY;
      Rs->Failures  = 0;
      Rs->Successes = 0;
      IwlRsChanged (Rs);
    }

    return;
  }

  // The rate within the column is settled first. A change ends the work on this report, so a
  // search starts from a rate that IwlRsDecide wants to keep.
  Index = IwlRsDecide (Rs, Active);
  if (Index != Active->Index) {
    Active->Index = Index;
    IwlRsChanged (Rs);
    return;
  }

  // Without a measured throughput there is nothing to hold a candidate against, so neither the
  // stay counters nor the search go on.
  if (Active->Windows[Active->Index].Throughput < 0) {
    return;
  }

  if (Rs->State == IWL_RS_STAY) {
    Rs->Failures  += Failures;
    Rs->Successes += Successes;
    // Many failures suggest that conditions got worse, many successes that something faster might
    // work now. Either one ends the stay, and clearing Tried opens all columns again.
    if ((Rs->Failures < FailLimit) && (Rs->Successes < SuccessLimit)) {
      return;
    }

    Rs->State = IWL_RS_SEARCH;
    Rs->Tried = 0;
  }

  if (Rs->State == IWL_RS_SEARCH) {
    // The active column counts as tried, so that the lists of other columns do not lead back to it
    // in this search.
    Rs->Tried |= (UINT8)(1u << Active->Column);
    // No new table is queued when nothing is left to try, because the current one was already
    // built from the active column.
    if (!IwlRsStartSearch (Rs)) {
      Rs->State     = IWL_RS_STAY;
      Rs->Failures  = 0;
      Rs->Successes = 0;
    }
  }
}
