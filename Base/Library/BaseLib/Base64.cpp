/** @file
  Base64 encoding and decoding with the standard alphabet and '=' padding
  (RFC 4648 section 4).
**/
#include "BaseLibInternal.h"

namespace {

CONST CHAR8  mEncodingTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

INTN
DecodeChar (CHAR8 Char)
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

BOOLEAN
IsWhiteSpace (CHAR8 Char)
{
  return (BOOLEAN)((Char == ' ') || (Char == '\t') || (Char == '\n') || (Char == '\v') ||
                   (Char == '\f') || (Char == '\r'));
}

}  // namespace

/**
  Encodes SourceLength bytes.  On success Destination holds the text and a
  terminating NUL and *DestinationSize the bytes written, terminator
  included.  When Destination is too small *DestinationSize receives the
  size needed and RETURN_BUFFER_TOO_SMALL is returned.
**/
RETURN_STATUS
EFIAPI
Base64Encode (
  IN     CONST UINT8  *Source,
  IN     UINTN        SourceLength,
  OUT    CHAR8        *Destination OPTIONAL,
  IN OUT UINTN        *DestinationSize
  )
{
  UINTN  RequiredSize;
  UINTN  In;
  UINTN  Out;

  if ((DestinationSize == NULL) || ((Source == NULL) && (SourceLength != 0)) ||
      ((Destination == NULL) && (*DestinationSize != 0)))
  {
    return RETURN_INVALID_PARAMETER;
  }
  if ((SourceLength > (MAX_ADDRESS - (UINTN)Source)) || (SourceLength > (MAX_UINTN / 4) * 3 - 3)) {
    return RETURN_INVALID_PARAMETER;
  }

  RequiredSize = ((SourceLength + 2) / 3) * 4 + 1;
  if (*DestinationSize < RequiredSize) {
    *DestinationSize = RequiredSize;
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (BaseLibInternal::RangesOverlap (Source, SourceLength, Destination, RequiredSize)) {
    return RETURN_INVALID_PARAMETER;
  }

  Out = 0;
  for (In = 0; In + 3 <= SourceLength; In += 3) {
    UINT32  Group = ((UINT32)Source[In] << 16) | ((UINT32)Source[In + 1] << 8) | Source[In + 2];
    Destination[Out++] = mEncodingTable[(Group >> 18) & 0x3F];
    Destination[Out++] = mEncodingTable[(Group >> 12) & 0x3F];
    Destination[Out++] = mEncodingTable[(Group >> 6) & 0x3F];
    Destination[Out++] = mEncodingTable[Group & 0x3F];
  }
  if (In < SourceLength) {
    UINT32  Group = (UINT32)Source[In] << 16;
    if (In + 1 < SourceLength) {
      Group |= (UINT32)Source[In + 1] << 8;
    }
    Destination[Out++] = mEncodingTable[(Group >> 18) & 0x3F];
    Destination[Out++] = mEncodingTable[(Group >> 12) & 0x3F];
    Destination[Out++] = (In + 1 < SourceLength) ? mEncodingTable[(Group >> 6) & 0x3F] : '=';
    Destination[Out++] = '=';
  }
  Destination[Out]  = '\0';
  *DestinationSize = RequiredSize;
  return RETURN_SUCCESS;
}

/**
  Decodes SourceSize characters of Base64 text.  White space (space, tab,
  CR, LF, VT, FF) is ignored anywhere.  The text must consist of complete
  4-character groups; the last group may end in one or two '=' and the
  bits a padded group drops must be zero.  Anything else is
  RETURN_INVALID_PARAMETER.  On success *DestinationSize holds the decoded
  length; when Destination is too small it receives the length needed and
  RETURN_BUFFER_TOO_SMALL is returned.  No terminator is written.
**/
RETURN_STATUS
EFIAPI
Base64Decode (
  IN     CONST CHAR8  *Source OPTIONAL,
  IN     UINTN        SourceSize,
  OUT    UINT8        *Destination OPTIONAL,
  IN OUT UINTN        *DestinationSize
  )
{
  UINTN   Index;
  UINTN   Sextets;
  UINTN   Padding;
  UINTN   Decoded;
  UINTN   Out;
  UINT32  Accumulator;
  UINTN   InGroup;

  if ((DestinationSize == NULL) || ((Source == NULL) && (SourceSize != 0)) ||
      ((Destination == NULL) && (*DestinationSize != 0)))
  {
    return RETURN_INVALID_PARAMETER;
  }
  if ((Source != NULL) && (SourceSize > MAX_ADDRESS - (UINTN)Source)) {
    return RETURN_INVALID_PARAMETER;
  }
  if ((Source != NULL) && (Destination != NULL) &&
      BaseLibInternal::RangesOverlap (Source, SourceSize, Destination, *DestinationSize))
  {
    return RETURN_INVALID_PARAMETER;
  }

  //
  // First pass: validate and size.
  //
  Sextets = 0;
  Padding = 0;
  for (Index = 0; Index < SourceSize; Index++) {
    CHAR8  Char = Source[Index];
    if (IsWhiteSpace (Char)) {
      continue;
    }
    if (Char == '=') {
      Padding++;
      if (Padding > 2) {
        return RETURN_INVALID_PARAMETER;
      }
      continue;
    }
    if ((Padding != 0) || (DecodeChar (Char) < 0)) {
      return RETURN_INVALID_PARAMETER;
    }
    Sextets++;
  }
  if (((Sextets + Padding) % 4) != 0) {
    return RETURN_INVALID_PARAMETER;
  }
  if ((Padding != 0) && ((Sextets % 4) != 4 - Padding)) {
    return RETURN_INVALID_PARAMETER;
  }
  Decoded = (Sextets / 4) * 3 + ((Sextets % 4 == 0) ? 0 : (Sextets % 4) - 1);

  if (*DestinationSize < Decoded) {
    *DestinationSize = Decoded;
    return RETURN_BUFFER_TOO_SMALL;
  }

  //
  // Second pass: decode.  The dropped low bits of a padded group must be 0.
  //
  Out         = 0;
  Accumulator = 0;
  InGroup     = 0;
  for (Index = 0; Index < SourceSize; Index++) {
    INTN  Value = DecodeChar (Source[Index]);
    if (Value < 0) {
      continue;
    }
    Accumulator = (Accumulator << 6) | (UINT32)Value;
    InGroup++;
    if (InGroup == 4) {
      Destination[Out++] = (UINT8)(Accumulator >> 16);
      Destination[Out++] = (UINT8)(Accumulator >> 8);
      Destination[Out++] = (UINT8)Accumulator;
      Accumulator        = 0;
      InGroup            = 0;
    }
  }
  if (InGroup == 2) {
    if ((Accumulator & 0xF) != 0) {
      return RETURN_INVALID_PARAMETER;
    }
    Destination[Out++] = (UINT8)(Accumulator >> 4);
  } else if (InGroup == 3) {
    if ((Accumulator & 0x3) != 0) {
      return RETURN_INVALID_PARAMETER;
    }
    Destination[Out++] = (UINT8)(Accumulator >> 10);
    Destination[Out++] = (UINT8)(Accumulator >> 2);
  }

  *DestinationSize = Out;
  return RETURN_SUCCESS;
}
