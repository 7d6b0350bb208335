/** @file
  Base64 (RFC 4648, standard alphabet) for signatures and digests.  Digests
  are encoded with BaseLib's encoder; signatures are decoded here, more
  leniently than BaseLib does (see Base64Decode below).
**/
#include "OsRecoveryDxeImpl.h"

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
  CHAR8  *Text;
  UINTN  Size;

  if (Digest == NULL) {
    return NULL;
  }

  Size = 0;
  if (Base64Encode (Digest, Length, NULL, &Size) != RETURN_BUFFER_TOO_SMALL) {
    return NULL;
  }
  Text = (CHAR8 *)AllocateZeroPool (Size);
  if (Text == NULL) {
    return NULL;
  }
  if (RETURN_ERROR (Base64Encode (Digest, Length, Text, &Size))) {
    FreePool (Text);
    return NULL;
  }
  return Text;
}
