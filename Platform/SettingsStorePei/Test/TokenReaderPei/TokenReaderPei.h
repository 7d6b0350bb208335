/** @file
  Test-only pre-EFI module that reads settings tokens the way the policy
  modules do; its result HOB holds {status, size, value} per token.
**/
#ifndef TOKEN_READER_PEI_H_
#define TOKEN_READER_PEI_H_

#include <PiPei.h>

inline EFI_GUID gTokenReaderPeiGuid       = { 0x0B7E41D2, 0x2C55, 0x4E8A, { 0x91, 0x3F, 0x6A, 0x02, 0xD4, 0x77, 0x1C, 0x80 } };
inline EFI_GUID gTokenReaderResultHobGuid = { 0x0B7E41D2, 0x2C55, 0x4E8A, { 0x91, 0x3F, 0x6A, 0x02, 0xD4, 0x77, 0x1C, 0x81 } };

// Tokens read, in this order, from the main namespace (one byte each).
#define TOKEN_READER_TOKENS  { 0xE31, 0xE34, 2, 0x613 }
#define TOKEN_READER_COUNT   4

typedef struct {
  UINT32  Status;
  UINT32  Size;
  UINT32  Value;
} TOKEN_READER_RESULT;

#endif
