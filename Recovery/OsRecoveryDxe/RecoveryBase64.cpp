/** @file
  Base64 (RFC 4648, standard alphabet) for signatures and digests.
**/
#include "OsRecoveryDxeImpl.h"

STATIC CONST CHAR8  mBase64Alphabet[] =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

STATIC
INTN
Base64Value (
  IN CHAR8  Char
  )
{
  if ((Char >= 'A') && (Char <= 'Z')) {
    return Char - 'A';
  }
  if ((Char >= 'a') && (Char <= 'z')) {
    return Char - 'a' + 26;
  }
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0' + 52;
  }
  if (Char == '+') {
    return 62;
  }
  if (Char == '/') {
    return 63;
  }
  return -1;
}

STATIC
BOOLEAN
IsWhiteSpace (
  IN CHAR8  Char
  )
{
  return ((Char == ' ') || (Char == '\t') || (Char == '\n') || (Char == '\v') ||
          (Char == '\f') || (Char == '\r')) ? TRUE : FALSE;
}

/**
  Decodes Base64 text.  White space is skipped; decoding stops at the first
  '=' or at any other character outside the alphabet.  A final group of two
  or three characters gives one or two bytes.

  @return A pool buffer with the bytes and a terminating zero byte, or NULL
          when it cannot be allocated.
**/
UINT8 *
Base64Decode (
  IN CONST CHAR8  *Text,
  IN UINTN        Length,
  OUT UINTN       *DecodedLength
  )
{
  UINT8   *Output;
  UINTN   Count;
  UINTN   Index;
  UINT32  Group;
  UINTN   GroupChars;
  INTN    Value;

  if (DecodedLength != NULL) {
    *DecodedLength = 0;
  }
  if (Text == NULL) {
    return NULL;
  }

  Output = (UINT8 *)AllocateZeroPool ((Length / 4) * 3 + 4);
  if (Output == NULL) {
    return NULL;
  }

  Count      = 0;
  Group      = 0;
  GroupChars = 0;
  for (Index = 0; Index < Length; Index++) {
    if (IsWhiteSpace (Text[Index])) {
      continue;
    }
    Value = Base64Value (Text[Index]);
    if (Value < 0) {
      break;
    }
    Group = (Group << 6) | (UINT32)Value;
    GroupChars++;
    if (GroupChars == 4) {
      Output[Count++] = (UINT8)(Group >> 16);
      Output[Count++] = (UINT8)(Group >> 8);
      Output[Count++] = (UINT8)Group;
      Group      = 0;
      GroupChars = 0;
    }
  }

  if (GroupChars == 2) {
    Output[Count++] = (UINT8)(Group >> 4);
  } else if (GroupChars == 3) {
    Output[Count++] = (UINT8)(Group >> 10);
    Output[Count++] = (UINT8)(Group >> 2);
  }

  Output[Count] = 0;
  if (DecodedLength != NULL) {
    *DecodedLength = Count;
  }
  return Output;
}

/**
  Encodes a digest as Base64 with '=' padding.

  @return A NUL-terminated pool text, or NULL for a null digest or when it
          cannot be allocated.
**/
CHAR8 *
Base64Encode (
  IN CONST UINT8  *Digest,
  IN UINTN        Length
  )
{
  CHAR8   *Text;
  UINTN   Index;
  UINTN   Out;
  UINT32  Group;

  if (Digest == NULL) {
    return NULL;
  }

  Text = (CHAR8 *)AllocateZeroPool (((Length + 2) / 3) * 4 + 1);
  if (Text == NULL) {
    return NULL;
  }

  Out = 0;
  for (Index = 0; Index + 3 <= Length; Index += 3) {
    Group       = ((UINT32)Digest[Index] << 16) | ((UINT32)Digest[Index + 1] << 8) | Digest[Index + 2];
    Text[Out++] = mBase64Alphabet[(Group >> 18) & 0x3F];
    Text[Out++] = mBase64Alphabet[(Group >> 12) & 0x3F];
    Text[Out++] = mBase64Alphabet[(Group >> 6) & 0x3F];
    Text[Out++] = mBase64Alphabet[Group & 0x3F];
  }
  if (Length - Index == 1) {
    Group       = (UINT32)Digest[Index] << 16;
    Text[Out++] = mBase64Alphabet[(Group >> 18) & 0x3F];
    Text[Out++] = mBase64Alphabet[(Group >> 12) & 0x3F];
    Text[Out++] = '=';
    Text[Out++] = '=';
  } else if (Length - Index == 2) {
    Group       = ((UINT32)Digest[Index] << 16) | ((UINT32)Digest[Index + 1] << 8);
    Text[Out++] = mBase64Alphabet[(Group >> 18) & 0x3F];
    Text[Out++] = mBase64Alphabet[(Group >> 12) & 0x3F];
    Text[Out++] = mBase64Alphabet[(Group >> 6) & 0x3F];
    Text[Out++] = '=';
  }
  Text[Out] = '\0';
  return Text;
}
