/** @file
  TKIP work the station does itself: phase-1 and phase-2 key mixing, the
  Michael MIC, the transmit IV and MIC the hardware leaves to the host, the
  receive replay check, and the phase keys the adapters fetch through the
  station's callbacks.
**/
#include "WifiStationImpl.h"

namespace {

//
// The TKIP S-box is derived from the AES S-box: entry i holds 2·S[i] in the
// high byte and 3·S[i] in the low byte (GF(2^8) products).  It is computed
// at compile time.
//
constexpr UINT8
GfMul2 (
  UINT8  X
  )
{
  return (UINT8) ((X << 1) ^ ((X & 0x80) ? 0x1B : 0x00));
}

constexpr UINT8
GfMul (
  UINT8  A,
  UINT8  B
  )
{
  UINT8  Product = 0;

  while (B != 0) {
    if (B & 1) {
      Product ^= A;
    }

    A   = GfMul2 (A);
    B >>= 1;
  }

  return Product;
}

constexpr UINT8
AesSbox (
  UINT8  X
  )
{
  UINT8  Inverse = 0;

  if (X != 0) {
    // X^254 is the multiplicative inverse in GF(2^8).
    UINT8  Power = 1;
    for (int Index = 0; Index < 254; Index++) {
      Power = GfMul (Power, X);
    }

    Inverse = Power;
  }

  UINT8  Result = Inverse;
  UINT8  Rotated = Inverse;
  for (int Index = 0; Index < 4; Index++) {
    Rotated = (UINT8) ((Rotated << 1) | (Rotated >> 7));
    Result ^= Rotated;
  }

  return (UINT8) (Result ^ 0x63);
}

struct TKIP_SBOX {
  UINT16  Entry[256];
};

constexpr TKIP_SBOX
MakeTkipSbox (
  )
{
  TKIP_SBOX  Table = {};

  for (int Index = 0; Index < 256; Index++) {
    UINT8  S = AesSbox ((UINT8) Index);
    Table.Entry[Index] = (UINT16) ((GfMul2 (S) << 8) | (UINT8) (GfMul2 (S) ^ S));
  }

  return Table;
}

constexpr TKIP_SBOX  mTkipSbox = MakeTkipSbox ();

static_assert (mTkipSbox.Entry[0] == 0xC6A5, "TKIP S-box entry 0");
static_assert (mTkipSbox.Entry[1] == 0xF884, "TKIP S-box entry 1");
static_assert (mTkipSbox.Entry[255] == 0x2C3A, "TKIP S-box entry 255");

inline UINT16
TkipS (
  UINT16  V
  )
{
  UINT16  High = mTkipSbox.Entry[V >> 8];

  return (UINT16) (mTkipSbox.Entry[V & 0xFF] ^ (UINT16) ((High << 8) | (High >> 8)));
}

inline UINT16
Tk16 (
  CONST UINT8  *Tk,
  UINTN        N
  )
{
  return (UINT16) (Tk[2 * N] | (Tk[2 * N + 1] << 8));
}

inline UINT16
RotR1 (
  UINT16  V
  )
{
  return (UINT16) ((V >> 1) | (V << 15));
}

//
// Michael.
//
struct MICHAEL_CONTEXT {
  UINT32  L;
  UINT32  R;
  UINT32  Word;       // bytes collected for the next 32-bit word
  UINTN   WordBytes;
};

inline UINT32 Rotl32 (UINT32 V, int N) { return (V << N) | (V >> (32 - N)); }
inline UINT32 Rotr32 (UINT32 V, int N) { return (V >> N) | (V << (32 - N)); }

VOID
MichaelBlock (
  MICHAEL_CONTEXT  &Ctx
  )
{
  Ctx.R ^= Rotl32 (Ctx.L, 17);
  Ctx.L += Ctx.R;
  Ctx.R ^= ((Ctx.L & 0xFF00FF00U) >> 8) | ((Ctx.L & 0x00FF00FFU) << 8);
  Ctx.L += Ctx.R;
  Ctx.R ^= Rotl32 (Ctx.L, 3);
  Ctx.L += Ctx.R;
  Ctx.R ^= Rotr32 (Ctx.L, 2);
  Ctx.L += Ctx.R;
}

VOID
MichaelInit (
  MICHAEL_CONTEXT  &Ctx,
  CONST UINT8      Key[8]
  )
{
  Ctx.L         = WifiGet32 (Key);
  Ctx.R         = WifiGet32 (Key + 4);
  Ctx.Word      = 0;
  Ctx.WordBytes = 0;
}

VOID
MichaelUpdate (
  MICHAEL_CONTEXT  &Ctx,
  CONST UINT8      *Data,
  UINTN            Length
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    Ctx.Word |= (UINT32) Data[Index] << (8 * Ctx.WordBytes);
    if (++Ctx.WordBytes == 4) {
      Ctx.L        ^= Ctx.Word;
      MichaelBlock (Ctx);
      Ctx.Word      = 0;
      Ctx.WordBytes = 0;
    }
  }
}

VOID
MichaelFinal (
  MICHAEL_CONTEXT  &Ctx,
  UINT8            Mic[8]
  )
{
  // 0x5A, zero padding to a whole word, then one more zero word.
  Ctx.L ^= Ctx.Word | (0x5AU << (8 * Ctx.WordBytes));
  MichaelBlock (Ctx);
  MichaelBlock (Ctx);
  WifiPut32 (Mic, Ctx.L);
  WifiPut32 (Mic + 4, Ctx.R);
}

/// The receive state and key record for a key record's index (0 pairwise,
/// 1 to 4 group key id + 1); NULL for an index out of range.
WIFI_TKIP_STATE *
TkipStateOfKey (
  CONST WIFI_KEY_RECORD  *Key
  )
{
  if (Key == NULL) {
    return NULL;
  }

  if (Key->KeyIndex == 0) {
    return &gWifiStation.Security.TkipPairwiseRx;
  }

  if (Key->KeyIndex <= WIFI_GROUP_KEY_IDS) {
    return &gWifiStation.Security.TkipGroupRx[Key->KeyIndex - 1];
  }

  return NULL;
}

} // namespace

/**
  Phase-1 key mixing (IEEE 802.11 TKIP): from IV32, the transmitter address
  and the temporal key to the five 16-bit phase-1 words.  Nothing is done
  when the state is valid for the same address.
**/
VOID
TkipPhase1 (
  IN OUT WIFI_TKIP_STATE  *State,
  IN CONST UINT8          TemporalKey[16],
  IN CONST UINT8          TransmitterAddress[6]
  )
{
  UINT16  *P1k;
  UINTN   Index;
  UINTN   J;

  State->Recomputed = FALSE;
  if (State->Valid && (CompareMem (State->TransmitterAddress, TransmitterAddress, 6) == 0)) {
    return;
  }

  CopyMem (State->TransmitterAddress, TransmitterAddress, 6);
  P1k    = State->Phase1;
  P1k[0] = (UINT16) (State->Iv32 & 0xFFFF);
  P1k[1] = (UINT16) (State->Iv32 >> 16);
  P1k[2] = (UINT16) (TransmitterAddress[0] | (TransmitterAddress[1] << 8));
  P1k[3] = (UINT16) (TransmitterAddress[2] | (TransmitterAddress[3] << 8));
  P1k[4] = (UINT16) (TransmitterAddress[4] | (TransmitterAddress[5] << 8));

  for (Index = 0; Index < 8; Index++) {
    J       = Index & 1;
    P1k[0] += TkipS (P1k[4] ^ Tk16 (TemporalKey, J + 0));
    P1k[1] += TkipS (P1k[0] ^ Tk16 (TemporalKey, J + 2));
    P1k[2] += TkipS (P1k[1] ^ Tk16 (TemporalKey, J + 4));
    P1k[3] += TkipS (P1k[2] ^ Tk16 (TemporalKey, J + 6));
    P1k[4] += TkipS (P1k[3] ^ Tk16 (TemporalKey, J + 0));
    P1k[4] += (UINT16) Index;
  }

  State->Valid      = TRUE;
  State->Recomputed = TRUE;
}

/**
  Phase-2 key mixing: the 16-byte per-packet RC4 key for IV16.
**/
VOID
TkipPhase2 (
  IN CONST WIFI_TKIP_STATE  *State,
  IN CONST UINT8            TemporalKey[16],
  IN UINT16                 Iv16,
  OUT UINT8                 Key[16]
  )
{
  UINT16  Ppk[6];
  UINTN   Index;

  for (Index = 0; Index < 5; Index++) {
    Ppk[Index] = State->Phase1[Index];
  }

  Ppk[5] = (UINT16) (State->Phase1[4] + Iv16);

  Ppk[0] += TkipS (Ppk[5] ^ Tk16 (TemporalKey, 0));
  Ppk[1] += TkipS (Ppk[0] ^ Tk16 (TemporalKey, 1));
  Ppk[2] += TkipS (Ppk[1] ^ Tk16 (TemporalKey, 2));
  Ppk[3] += TkipS (Ppk[2] ^ Tk16 (TemporalKey, 3));
  Ppk[4] += TkipS (Ppk[3] ^ Tk16 (TemporalKey, 4));
  Ppk[5] += TkipS (Ppk[4] ^ Tk16 (TemporalKey, 5));
  Ppk[0] += RotR1 (Ppk[5] ^ Tk16 (TemporalKey, 6));
  Ppk[1] += RotR1 (Ppk[0] ^ Tk16 (TemporalKey, 7));
  Ppk[2] += RotR1 (Ppk[1]);
  Ppk[3] += RotR1 (Ppk[2]);
  Ppk[4] += RotR1 (Ppk[3]);
  Ppk[5] += RotR1 (Ppk[4]);

  Key[0] = (UINT8) (Iv16 >> 8);
  Key[1] = (UINT8) (((Iv16 >> 8) | 0x20) & 0x7F);
  Key[2] = (UINT8) Iv16;
  Key[3] = (UINT8) ((Ppk[5] ^ Tk16 (TemporalKey, 0)) >> 1);
  for (Index = 0; Index < 6; Index++) {
    Key[4 + 2 * Index] = (UINT8) Ppk[Index];
    Key[5 + 2 * Index] = (UINT8) (Ppk[Index] >> 8);
  }
}

/**
  Michael over a plain message.
**/
VOID
MichaelMicData (
  IN CONST UINT8  Key[8],
  IN CONST UINT8  *Data,
  IN UINTN        Length,
  OUT UINT8       Mic[8]
  )
{
  MICHAEL_CONTEXT  Ctx;

  MichaelInit (Ctx, Key);
  MichaelUpdate (Ctx, Data, Length);
  MichaelFinal (Ctx, Mic);
}

/**
  The TKIP MIC of an MSDU: Michael over DA, SA, a priority word of 0 and
  the data.
**/
VOID
MichaelMic (
  IN CONST UINT8  Key[8],
  IN CONST UINT8  *Da,
  IN CONST UINT8  *Sa,
  IN CONST UINT8  *Data,
  IN UINTN        Length,
  OUT UINT8       Mic[8]
  )
{
  MICHAEL_CONTEXT  Ctx;
  STATIC CONST UINT8  Priority[4] = { 0, 0, 0, 0 };

  MichaelInit (Ctx, Key);
  MichaelUpdate (Ctx, Da, 6);
  MichaelUpdate (Ctx, Sa, 6);
  MichaelUpdate (Ctx, Priority, 4);
  MichaelUpdate (Ctx, Data, Length);
  MichaelFinal (Ctx, Mic);
}

/**
  Protects an outgoing TKIP frame whose IV and MIC the station builds:
  advances the TSC, mixes the per-packet key (kept for the adapter), writes
  the extended IV behind the 24-byte header and the Michael MIC into the
  last 8 bytes of Length.
**/
BOOLEAN
TkipTransmitHeader (
  IN OUT UINT8  *Frame,
  IN UINT32     Length
  )
{
  WIFI_SECURITY_CONTEXT  *Sec;
  WIFI_TKIP_STATE        *Tx;
  UINT8                  Key[16];

  Sec = &gWifiStation.Security;
  if ((Frame == NULL) || (Length < 24 + 8 + 8) || !Sec->TkipPairwiseInstalled) {
    return FALSE;
  }

  Tx         = &Sec->TkipTx;
  Frame[1]  |= (UINT8) (IEEE80211_FCTL_PROTECTED >> 8);
  Tx->Iv16   = (UINT16) (Tx->Iv16 + 1);
  if (Tx->Iv16 == 0) {
    Tx->Iv32++;
    Tx->Valid = FALSE;
  }

  TkipPhase1 (Tx, Tx->TemporalKey, Frame + 10);
  TkipPhase2 (Tx, Tx->TemporalKey, Tx->Iv16, Key);
  CopyMem (Sec->TkipTxPhase2Key, Key, sizeof (Key));

  Frame[24] = Key[0];
  Frame[25] = Key[1];
  Frame[26] = Key[2];
  Frame[27] = 0x20;      // Ext IV, key id 0
  WifiPut32 (Frame + 28, Tx->Iv32);

  MichaelMic (Tx->MichaelKey, Frame + 16, Frame + 10, Frame + 32, Length - 40, Frame + Length - 8);
  return TRUE;
}

/**
  Checks a received TKIP frame that the hardware decrypted: replay check on
  the TSC, phase keys, the MIC-error flag and, unless the hardware stripped
  it, the Michael MIC.  The receive state (TSC, phase-1 key) is updated and
  the adapter given a new phase-1 key only once the frame has passed every
  check, so a forged or damaged frame moves no counter.
**/
BOOLEAN
TkipReceive (
  IN CONST UINT8                  *Frame,
  IN UINT32                       Length,
  OUT UINT8                       *Out,
  OUT UINT32                      *OutLength,
  IN CONST WIFI_RX_STATUS_RECORD  *Status OPTIONAL
  )
{
  WIFI_SECURITY_CONTEXT  *Sec;
  WIFI_TKIP_STATE        *State;
  WIFI_TKIP_STATE        Next;
  WIFI_KEY_RECORD        *KeyRecord;
  CONST UINT8            *Iv;
  UINT8                  Own[6];
  UINT8                  Key[16];
  UINT8                  Mic[8];
  UINT32                 HeaderLength;
  UINT32                 Iv32;
  UINT16                 Iv16;
  UINT8                  KeyId;
  BOOLEAN                MicStripped;
  UINT32                 BodyLength;

  Sec = &gWifiStation.Security;
  if ((Frame == NULL) || (Out == NULL) || (OutLength == NULL) || (Length < 24)) {
    return FALSE;
  }

  HeaderLength = Ieee80211_Header_Length (WifiGet16 (Frame));
  MicStripped  = (BOOLEAN) ((Status != NULL) && ((Status->Flags & WIFI_RX_FLAG_MMIC_STRIPPED) != 0));
  if (Length < HeaderLength + 8 + 4 + (MicStripped ? 0 : 8)) {
    return FALSE;
  }

  Iv = Frame + HeaderLength;
  if ((Iv[3] & 0x20) == 0) {
    return FALSE;                     // TKIP always carries the extended IV
  }

  Iv16  = (UINT16) ((Iv[0] << 8) | Iv[2]);
  Iv32  = WifiGet32 (Iv + 4);
  KeyId = (UINT8) (Iv[3] >> 6);

  if (!WifiGetOwnAddress (Own)) {
    return FALSE;
  }

  if (CompareMem (Frame + 4, Own, 6) != 0) {
    if (!Sec->TkipGroupInstalled[KeyId]) {
      return FALSE;
    }

    State     = &Sec->TkipGroupRx[KeyId];
    KeyRecord = &Sec->GroupKey[KeyId];
  } else {
    if (!Sec->TkipPairwiseInstalled) {
      return FALSE;
    }

    State     = &Sec->TkipPairwiseRx;
    KeyRecord = &Sec->PairwiseKey;
  }

  if (State->Used && ((Iv32 < State->Iv32) || ((Iv32 == State->Iv32) && (Iv16 <= State->Iv16)))) {
    return FALSE;                     // replayed or reordered
  }

  //
  // Work on a copy; the stored state changes only for an accepted frame.
  //
  CopyMem (&Next, State, sizeof (Next));
  if (!Next.Used || (Iv32 != Next.Iv32)) {
    Next.Valid = FALSE;
  }

  Next.Iv32 = Iv32;
  Next.Iv16 = Iv16;
  TkipPhase1 (&Next, Next.TemporalKey, Frame + 10);
  TkipPhase2 (&Next, Next.TemporalKey, Iv16, Key);

  if ((Status != NULL) && ((Status->Flags & WIFI_RX_FLAG_MMIC_ERROR) != 0)) {
    return FALSE;
  }

  BodyLength = Length - HeaderLength - 8 - 4;
  if (!MicStripped) {
    MichaelMic (Next.MichaelKey, Frame + 4, Frame + 16, Iv + 8, BodyLength - 8, Mic);
    if (CompareMem (Mic, Iv + 8 + BodyLength - 8, 8) != 0) {
      return FALSE;
    }
  }

  CopyMem (Out, Frame, HeaderLength);
  Out[1] &= (UINT8) ~(IEEE80211_FCTL_PROTECTED >> 8);
  CopyMem (Out + HeaderLength, Iv + 8, BodyLength);
  *OutLength = Length - 12;

  Next.Used = TRUE;
  CopyMem (State, &Next, sizeof (Next));
  if (Next.Recomputed && (gWifiStation.Ops != NULL) && (gWifiStation.Ops->UpdateTkipKey != NULL)) {
    gWifiStation.Ops->UpdateTkipKey (gWifiStation.Nic, gWifiStation.Vif, KeyRecord, gWifiStation.ApStation, Iv32, State->Phase1);
  }

  return TRUE;
}

/**
  Callback 5: the receive IV32 kept for the key's index.
**/
VOID
EFIAPI
WifiGetTkipRxIv32 (
  IN WIFI_KEY_RECORD  *Key,
  IN UINT8            Tid,
  OUT UINT32          *Iv32
  )
{
  WIFI_TKIP_STATE  *State;

  if (Iv32 == NULL) {
    return;
  }

  State = TkipStateOfKey (Key);
  *Iv32 = (State != NULL) ? State->Iv32 : 0;
}

/**
  Callback 6: phase-1 mixing of the key's receive state for a transmitter.
**/
VOID
EFIAPI
WifiGetTkipRxPhase1Key (
  IN WIFI_KEY_RECORD  *Key,
  IN CONST UINT8      TransmitterAddress[6],
  IN UINT32           Iv32,
  OUT UINT16          Phase1Key[5]
  )
{
  WIFI_TKIP_STATE  *State;

  if ((Phase1Key == NULL) || (TransmitterAddress == NULL)) {
    return;
  }

  State = TkipStateOfKey (Key);
  if (State == NULL) {
    ZeroMem (Phase1Key, 5 * sizeof (UINT16));
    return;
  }

  TkipPhase1 (State, State->TemporalKey, TransmitterAddress);
  CopyMem (Phase1Key, State->Phase1, 5 * sizeof (UINT16));
}

/**
  Callback 7: the per-packet key prepared by the last TKIP transmit.
**/
VOID
EFIAPI
WifiGetTkipTxPhase2Key (
  IN WIFI_KEY_RECORD  *Key,
  OUT UINT8           Phase2Key[16]
  )
{
  if (Phase2Key != NULL) {
    CopyMem (Phase2Key, gWifiStation.Security.TkipTxPhase2Key, 16);
  }
}
