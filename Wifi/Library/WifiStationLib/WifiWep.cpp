/** @file
  WEP receive in software: the RC4 context (a working and a keyed state),
  the WEP key from the Supplicant, RC4 decryption and the CRC-32 ICV check.
**/
#include "WifiStationImpl.h"

#ifndef WIFI_WEP_DEFAULT_KEY
#error "WIFI_WEP_DEFAULT_KEY (the default WEP key text) comes from the build settings"
#endif

STATIC CONST CHAR8  mWepDefaultKey[] = WIFI_WEP_DEFAULT_KEY;
STATIC_ASSERT (sizeof (mWepDefaultKey) == WEP_DEFAULT_KEY_LENGTH + 1, "the default WEP key text has 13 characters");

#define WEP_IV_FIELD_SIZE  4
#define WEP_ICV_SIZE       4
#define WEP_MIN_KEY        5
#define WEP_MAX_KEY        256

//
// CRC-32 of IEEE 802.3, reflected; table built at compile time.
//
namespace {

struct CRC32_TABLE {
  UINT32  Entry[256];
};

constexpr CRC32_TABLE
MakeCrc32Table (
  )
{
  CRC32_TABLE  Table = {};

  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32  Crc = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 1) ? (Crc >> 1) ^ 0xEDB88320U : (Crc >> 1);
    }

    Table.Entry[Index] = Crc;
  }

  return Table;
}

constexpr CRC32_TABLE  mCrc32Table = MakeCrc32Table ();

/// The two RC4 states of the WEP context, each WepArc4StateSize () bytes.
inline UINT8 *WepWorkingState (VOID *Context) { return (UINT8 *) Context; }
inline UINT8 *WepKeyedState (VOID *Context) { return (UINT8 *) Context + WepArc4StateSize (); }

} // namespace

UINT32
WifiCrc32 (
  IN CONST VOID  *Data,
  IN UINTN       Length
  )
{
  CONST UINT8  *Bytes;
  UINT32       Crc;
  UINTN        Index;

  Bytes = (CONST UINT8 *) Data;
  Crc   = 0xFFFFFFFFU;
  for (Index = 0; Index < Length; Index++) {
    Crc = mCrc32Table.Entry[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }

  return Crc ^ 0xFFFFFFFFU;
}

/**
  Creates the WEP context and primes its keyed state from the default key
  setting.  A failed priming frees the context again.
**/
EFI_STATUS
WEP_ARC4_init (
  VOID
  )
{
  VOID  *Context;

  //
  // A context left from an earlier start is primed again with the default
  // key rather than kept with whatever key it held.
  //
  if (gWifiStation.Security.WepContext != NULL) {
    return WepSetKey ((CONST UINT8 *) mWepDefaultKey, WEP_DEFAULT_KEY_LENGTH) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  Context = AllocateTaggedPool (2 * WepArc4StateSize (), "WEP_ARC4_init");
  if (Context == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  gWifiStation.Security.WepContext = Context;
  if (!WepSetKey ((CONST UINT8 *) mWepDefaultKey, WEP_DEFAULT_KEY_LENGTH)) {
    gWifiStation.Security.WepContext = NULL;
    FreeTaggedPool (Context, "WEP_ARC4_init", __LINE__);
    return EFI_DEVICE_ERROR;
  }

  return EFI_SUCCESS;
}

/**
  Frees the WEP context; WEP frames are dropped until a new one exists.
**/
VOID
WEP_ARC4_deinit (
  VOID
  )
{
  VOID  *Context;

  Context = gWifiStation.Security.WepContext;
  if (Context != NULL) {
    ZeroMem (Context, 2 * WepArc4StateSize ());
    gWifiStation.Security.WepContext = NULL;
    FreeTaggedPool (Context, "WEP_ARC4_deinit", __LINE__);
  }
}

/**
  Keys the RC4 state with Key (5 to 256 bytes).

  @retval FALSE  No context, no key, or a length outside 5 to 256.
**/
BOOLEAN
WepSetKey (
  IN CONST UINT8  *Key,
  IN UINTN        Length
  )
{
  VOID  *Context;

  Context = gWifiStation.Security.WepContext;
  if ((Context == NULL) || (Key == NULL) || (Length < WEP_MIN_KEY) || (Length > WEP_MAX_KEY)) {
    return FALSE;
  }

  WepArc4SetKey (WepWorkingState (Context), Key, Length);
  CopyMem (WepKeyedState (Context), WepWorkingState (Context), WepArc4StateSize ());
  return TRUE;
}

/**
  Runs a fresh copy of the keyed RC4 state over Length bytes.
**/
BOOLEAN
WepCrypt (
  IN CONST UINT8  *In,
  OUT UINT8       *Out,
  IN UINTN        Length
  )
{
  VOID  *Context;

  Context = gWifiStation.Security.WepContext;
  if ((Context == NULL) || (In == NULL) || (Out == NULL)) {
    return FALSE;
  }

  CopyMem (WepWorkingState (Context), WepKeyedState (Context), WepArc4StateSize ());
  WepArc4Run (WepWorkingState (Context), In, Out, Length);
  return TRUE;
}

/**
  Reads a Supplicant data item: asks for its size first and reads it when
  it fits into Buffer.
**/
EFI_STATUS
WifiSupplicantGetData (
  IN  EFI_SUPPLICANT_DATA_TYPE  DataType,
  OUT VOID                      *Buffer,
  IN  UINTN                     BufferSize,
  OUT UINTN                     *DataSize
  )
{
  EFI_SUPPLICANT_PROTOCOL  *Supplicant;
  EFI_STATUS               Status;
  UINTN                    Size;

  Supplicant = gWifiStation.Supplicant;
  if ((Supplicant == NULL) || (Buffer == NULL) || (DataSize == NULL)) {
    return EFI_NOT_READY;
  }

  Size   = 0;
  Status = Supplicant->GetData (Supplicant, DataType, NULL, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  if ((Size == 0) || (Size > BufferSize)) {
    return EFI_BUFFER_TOO_SMALL;
  }

  Status = Supplicant->GetData (Supplicant, DataType, (UINT8 *) Buffer, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *DataSize = Size;
  return (Size <= BufferSize) ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

/**
  Decrypts a WEP frame body (4-byte IV field, data, 4-byte ICV) with the IV
  and the WEP key the Supplicant holds, and checks the ICV.

  @param[in]   Body       The body behind the 802.11 header.
  @param[in]   Length     Body length.
  @param[out]  Plaintext  Receives Length - 8 bytes of data.

  @retval 0   Decrypted, ICV correct.
  @retval -1  No context or key, a body too short or longer than the
              2000-byte decrypt buffer, or an ICV mismatch.
**/
INTN
WepDecrypt (
  IN CONST UINT8  *Body,
  IN UINTN        Length,
  OUT UINT8       *Plaintext
  )
{
  EFI_SUPPLICANT_KEY_DESCRIPTOR  Key;
  UINT8                          Rc4Key[3 + EFI_MAX_KEY_LEN];
  UINT8                          Decrypted[WEP_DECRYPT_BUFFER_SIZE];
  UINTN                          KeySize;
  UINTN                          KeyLength;
  BOOLEAN                        Keyed;
  UINTN                          DataLength;
  UINT32                         Crc;

  if ((Body == NULL) || (Plaintext == NULL) || (gWifiStation.Security.WepContext == NULL) ||
      (Length < WEP_IV_FIELD_SIZE + WEP_ICV_SIZE) || (Length - WEP_IV_FIELD_SIZE > sizeof (Decrypted)))
  {
    return -1;
  }

  ZeroMem (&Key, sizeof (Key));
  if (EFI_ERROR (WifiSupplicantGetData (EfiSupplicant80211PTK, &Key, sizeof (Key), &KeySize)) ||
      (KeySize <= OFFSET_OF (EFI_SUPPLICANT_KEY_DESCRIPTOR, KeyLen)) ||
      (Key.KeyLen == 0) || (Key.KeyLen > EFI_MAX_KEY_LEN))
  {
    return -1;
  }

  KeyLength = Key.KeyLen;
  CopyMem (Rc4Key, Body, 3);
  CopyMem (Rc4Key + 3, Key.Key, KeyLength);
  ZeroMem (&Key, sizeof (Key));
  Keyed = WepSetKey (Rc4Key, 3 + KeyLength);
  ZeroMem (Rc4Key, sizeof (Rc4Key));
  if (!Keyed) {
    return -1;
  }

  DataLength = Length - WEP_IV_FIELD_SIZE;
  WepCrypt (Body + WEP_IV_FIELD_SIZE, Decrypted, DataLength);
  Crc = WifiCrc32 (Decrypted, DataLength - WEP_ICV_SIZE);
  if (Crc != WifiGet32 (Decrypted + DataLength - WEP_ICV_SIZE)) {
    ZeroMem (Decrypted, DataLength);
    return -1;
  }

  CopyMem (Plaintext, Decrypted, DataLength - WEP_ICV_SIZE);
  ZeroMem (Decrypted, DataLength);
  return 0;
}
