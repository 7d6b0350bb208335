/** @file
  Address translation services: AddressDecode turns a system physical
  address into the DRAM location that holds it, AddressEncode does the
  reverse.  Both read the live configuration of the host bridge and the
  memory controller on every call (not the memory-init record), so they
  work after memory initialisation has returned.

  How a DIMM's line address splits into fields is held in two tables, one
  row per address-map key.  A 35-byte row names, for the DIMM-select bit,
  the rank bit, the two bank-group bits, the two bank bits, the 17 row bits
  and the 11 column bits, the byte-address bit that carries it (b: DIMM
  line-address bit b - 6; 1-5: that bit of the system address inside the
  line; 0: none).  The 8-byte row names the partner each of the DIMM
  select, rank, bank-group, bank bits and column bit 10 is XORed with under
  enhanced interleave.

  The controller's assignment: from DIMM line bit 0 up, the column bits 3
  and up (seven, or eight for DDR3 8 Gb x8 and LPDDR3 x16), the bank bits
  (DDR4 x8: groups 0-1 then banks 0-1; DDR4 x16: group 0 then banks 0-1;
  DDR3 and LPDDR3: banks 0-1 then bank 2 in the group field), the rank bit
  of a two-rank DIMM under DIMM interleave, then the row.  The DIMM select
  sits in the channel address just above the bank bits of the pair's wider
  layout and is taken out of it; its enhanced partner is the channel bit
  three above, and the rank, group and bank bits pair with row bits 0-4.
**/
#include "MemoryInit.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>

/// The platform services the translators use (they run without the record's call table).
typedef struct {
  UINT32 (EFIAPI *IoRead32)(IN UINTN Port);
  UINT32 (EFIAPI *IoWrite32)(IN UINTN Port, IN UINT32 Value);
  UINT32 (EFIAPI *MmioRead32)(IN UINTN Address);
  UINT64 (EFIAPI *MmioRead64)(IN UINTN Address);
  VOID   *(EFIAPI *CopyMem)(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length);
  VOID   *(EFIAPI *SetMem)(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
  UINT64 (EFIAPI *LShiftU64)(IN UINT64 Operand, IN UINTN Count);
  UINT64 (EFIAPI *RShiftU64)(IN UINT64 Operand, IN UINTN Count);
  UINT64 (EFIAPI *MultU64x32)(IN UINT64 Multiplicand, IN UINT32 Multiplier);
  UINT64 (EFIAPI *DivU64x64Remainder)(IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder);
} ADDRESS_TRANSLATOR_SERVICES;

// The initialisers are matched by position, so the order must stay the same as in the structure.
// Several members have the same signature, and swapping two of those would compile without a
// warning.
STATIC CONST ADDRESS_TRANSLATOR_SERVICES  mTranslator = {
  IoRead32, IoWrite32, MmioRead32, MmioRead64, CopyMem, SetMem, LShiftU64, RShiftU64, MultU64x32, DivU64x64Remainder
};

// 64-bit shifts go through the BaseLib routines, because a 32-bit PEI build cannot count on
// compiler helpers for them. The count must stay below 64.
#define SHL(Value, Count)  mTranslator.LShiftU64 ((Value), (Count))
#define SHR(Value, Count)  mTranslator.RShiftU64 ((Value), (Count))
#define LINE_BIT(Value, Position)  ((UINT32)SHR ((Value), (Position)) & 1)

// Keys 0x00 to 0x31 make 50 rows. Both tables are sized by this, and a key needs a row in each,
// since the translators give up if either lookup fails.
#define ADDRESS_MAP_ROWS  50

/// Field positions of each address-map key (see the file header).
STATIC CONST UINT8  mAddressMap35[ADDRESS_MAP_ROWS][35] = {
  { 0x00,  0,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x01, 16,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x02,  0, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x03, 16, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x04, 16, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x05, 16,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x06,  0,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x07, 17,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x08,  0, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x09, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x0A, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x0B, 17,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x0C, 17,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x0D, 17,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x0E, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x0F, 17, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x10, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x11, 17, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x12, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x13, 17,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x14,  0,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x15, 17,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x16,  0, 17, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x17, 17, 17, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x18, 17, 17, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x19, 17,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1A,  0,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1B, 16,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1C,  0, 16, 13,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1D, 16, 16, 13,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1E, 16, 16, 13,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x1F, 16,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x20, 17,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x21, 17,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x22, 17, 17, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x23, 17, 16, 13,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x24, 17, 17, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x25, 17,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x26, 17, 16, 13,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x27, 17,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x28,  0,  0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x29,  0,  0, 13,  0, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x2A,  0,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x2B,  0,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x2C, 16,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x2D, 16, 16, 15,  0, 13, 14, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x2E, 17,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x2F, 17, 17, 16,  0, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
  { 0x30,  0,  0, 15,  0, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12,  0 },
  { 0x31,  0,  0, 16,  0, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13 },
};

/// XOR partners under enhanced interleave: DIMM select, rank, groups 0-1, banks 0-1, column 10.
STATIC CONST UINT8  mAddressMap8[ADDRESS_MAP_ROWS][8] = {
  { 0x00,  0,  0, 17,  0, 19, 20,  0 },
  { 0x01, 19,  0, 17,  0, 19, 20,  0 },
  { 0x02,  0, 17, 18,  0, 20, 21,  0 },
  { 0x03, 19, 17, 18,  0, 20, 21,  0 },
  { 0x04, 19, 17, 18,  0, 20, 21,  0 },
  { 0x05, 19,  0, 17,  0, 19, 20,  0 },
  { 0x06,  0,  0, 18,  0, 20, 21,  0 },
  { 0x07, 20,  0, 18,  0, 20, 21,  0 },
  { 0x08,  0, 18, 19,  0, 21, 22,  0 },
  { 0x09, 20, 18, 19,  0, 21, 22,  0 },
  { 0x0A, 20, 18, 19,  0, 21, 22,  0 },
  { 0x0B, 20,  0, 18,  0, 20, 21,  0 },
  { 0x0C, 20,  0, 18,  0, 20, 21,  0 },
  { 0x0D, 20,  0, 17,  0, 19, 20,  0 },
  { 0x0E, 20, 18, 19,  0, 21, 22,  0 },
  { 0x0F, 20, 17, 18,  0, 20, 21,  0 },
  { 0x10, 20, 18, 19,  0, 21, 22,  0 },
  { 0x11, 20, 17, 18,  0, 20, 21,  0 },
  { 0x12, 20, 18, 19,  0, 21, 22,  0 },
  { 0x13, 20,  0, 17,  0, 19, 20,  0 },
  { 0x14,  0,  0, 18, 19, 20, 21,  0 },
  { 0x15, 20,  0, 18, 19, 20, 21,  0 },
  { 0x16,  0, 18, 19, 20, 21, 22,  0 },
  { 0x17, 20, 18, 19, 20, 21, 22,  0 },
  { 0x18, 20, 18, 19, 20, 21, 22,  0 },
  { 0x19, 20,  0, 18, 19, 20, 21,  0 },
  { 0x1A,  0,  0, 17,  0, 19, 20,  0 },
  { 0x1B, 19,  0, 17,  0, 19, 20,  0 },
  { 0x1C,  0, 17, 18,  0, 20, 21,  0 },
  { 0x1D, 19, 17, 18,  0, 20, 21,  0 },
  { 0x1E, 19, 17, 18,  0, 20, 21,  0 },
  { 0x1F, 19,  0, 17,  0, 19, 20,  0 },
  { 0x20, 20,  0, 18, 19, 20, 21,  0 },
  { 0x21, 20,  0, 17,  0, 19, 20,  0 },
  { 0x22, 20, 18, 19, 20, 21, 22,  0 },
  { 0x23, 20, 17, 18,  0, 20, 21,  0 },
  { 0x24, 20, 18, 19, 20, 21, 22,  0 },
  { 0x25, 20,  0, 17,  0, 19, 20,  0 },
  { 0x26, 20, 17, 18,  0, 20, 21,  0 },
  { 0x27, 20,  0, 18, 19, 20, 21,  0 },
  { 0x28,  0,  0, 18, 19, 20, 21,  0 },
  { 0x29,  0,  0, 17,  0, 19, 20,  0 },
  { 0x2A,  0,  0, 17,  0, 19, 20,  0 },
  { 0x2B,  0,  0, 18,  0, 20, 21,  0 },
  { 0x2C, 19,  0, 17,  0, 19, 20,  0 },
  { 0x2D, 19, 17, 18,  0, 20, 21,  0 },
  { 0x2E, 20,  0, 18,  0, 20, 21,  0 },
  { 0x2F, 20, 18, 19,  0, 21, 22,  0 },
  { 0x30,  0,  0, 17,  0, 19, 20,  0 },
  { 0x31,  0,  0, 18,  0, 20, 21,  0 },
};

#define DRAM_TYPE_CODE_DDR4  0
// Types 0 and 1 are tested by name. The remaining codes of the two-bit field, 2 and 3, fall
// through to the LPDDR3 rules.
#define DRAM_TYPE_CODE_DDR3  1

// A line is 64 bytes, so 1 GB is 2^30 / 2^6 = 2^24 lines.
#define LINES_PER_GB_SHIFT   24
#define FOUR_GB              0x100000000ULL

/// One DIMM's fields of a channel's DIMM register (L at bit 0, S at bit 16).
typedef struct {
  // Size in 64-byte lines; 0 means that the slot is empty.
  UINT64   Lines;
  UINT8    Width;
  BOOLEAN  TwoRanks;
  BOOLEAN  EightGbit;
} DIMM_FIELDS;

STATIC
VOID
ReadDimmFields (
  IN  UINT32       Register,
  IN  UINT8        Shift,
  OUT DIMM_FIELDS  *Dimm
  )
{
  STATIC CONST UINT8  Widths[4] = { 8, 16, 32, 40 };
  UINT32              Fields    = Register >> Shift;

  // Worked example: fields of 0x0C10 are size 0x10, so 16 GB or 0x10000000 lines, width code 0 for
  // x8, bit 10 for two ranks and bit 11 for 8 Gbit devices.
  Dimm->Lines     = SHL (Fields & 0x3F, LINES_PER_GB_SHIFT);
  Dimm->Width     = Widths[(Fields >> 8) & 3];
  Dimm->TwoRanks  = (BOOLEAN)((Fields & BIT10) != 0);
  Dimm->EightGbit = (BOOLEAN)((Fields & BIT11) != 0);
}

/// Row bits below the rank size: bank and column-line bits of the organisation.
STATIC
UINT8
RowShift (
  IN UINT32             Type,
  IN CONST DIMM_FIELDS  *Dimm
  )
{
  if (Type == DRAM_TYPE_CODE_DDR4) {
    // DDR4 x8 has 7 column bits and 4 group and bank bits below the row, 11 in all. DDR4 x16 has
    // one group bit less.
    return (Dimm->Width == 8) ? 11 : 10;
  }

  if (Type == DRAM_TYPE_CODE_DDR3) {
    // DDR3 has 3 bank bits, and 8 Gbit x8 devices use 8 column bits in place of 7.
    return ((Dimm->Width == 8) && Dimm->EightGbit) ? 11 : 10;
  }

  // LPDDR3 follows the same sum: 8 + 3 for x16 devices, 7 + 3 otherwise.
  return (Dimm->Width == 16) ? 11 : 10;
}

/// The registers the translators read, on every call.
typedef struct {
  // The first four fields are byte addresses, while the DIMM and channel sizes decoded from the
  // others are in lines. DecodeSystemAddress changes from one unit to the other just once, when it
  // shifts the address right by 6.
  UINT64  Tolud;
  UINT64  RemapBase;
  UINT64  RemapLimit;
  UINT64  Tom;
  UINT32  InterChannel;
  UINT32  Hash;
  UINT32  Intra[MAX_CHANNEL];
  UINT32  Dimms[MAX_CHANNEL];
} TRANSLATOR_REGISTERS;

STATIC
UINT32
ReadHostBridgeConfig (
  IN UINT32  Register
  )
{
  // Addresses bus 0, device 0, function 0, so the register offset alone completes the port value.
  // The offset must be a multiple of 4. The ports are needed because the PCI Express window's base
  // is itself one of the values read this way.
  mTranslator.IoWrite32 (0xCF8, 0x80000000U | Register);
  return mTranslator.IoRead32 (0xCFC);
}

/// EFI_UNSUPPORTED when the controller's window or the PCI Express window is off.
STATIC
EFI_STATUS
ReadTranslatorRegisters (
  OUT TRANSLATOR_REGISTERS  *Regs
  )
{
  UINT32  MchBar = ReadHostBridgeConfig (0x48);
  UINT32  PciExpress = ReadHostBridgeConfig (0x60);
  // Bit 0 of each base register says whether its window is enabled. Memory reads through a
  // disabled window would not reach these registers, so the check comes before any of them.
  if (((MchBar & BIT0) == 0) || ((PciExpress & BIT0) == 0)) {
    return EFI_UNSUPPORTED;
  }

  // Only the low dword of each base was read, so both windows are taken to lie below 4 GB.
  UINTN   HostBridge = PciExpress & 0xFFFFFFF8U;
  UINTN   Controller = MchBar & 0xFFFF8000U;
  UINT64  Field      = 0x7FFFF00000ULL;      // bits 20-38
  Regs->Tolud        = mTranslator.MmioRead32 (HostBridge + 0xBC) & 0xFFF00000U;
  Regs->RemapBase    = mTranslator.MmioRead64 (HostBridge + 0x90) & Field;
  // The register names the last megabyte of the window. Filling in the low 20 bits turns that into
  // the last byte, so 0x27FF00000 becomes 0x27FFFFFFF and comparisons with the limit must include
  // it.
  Regs->RemapLimit   = (mTranslator.MmioRead64 (HostBridge + 0x98) & Field) | 0xFFFFF;
  Regs->Tom          = mTranslator.MmioRead64 (HostBridge + 0xA0) & Field;
  Regs->InterChannel = mTranslator.MmioRead32 (Controller + 0x5000);
  Regs->Hash         = mTranslator.MmioRead32 (Controller + 0x5024);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    // The channels' registers follow one another in steps of 4 bytes, for both the intra-channel
    // and the DIMM register.
    Regs->Intra[Channel] = mTranslator.MmioRead32 (Controller + 0x5004 + 4 * Channel);
    Regs->Dimms[Channel] = mTranslator.MmioRead32 (Controller + 0x500C + 4 * Channel);
  }

  return EFI_SUCCESS;
}

/// TRUE when the remap window is on (a window above 4 GB, base not past limit).
STATIC
BOOLEAN
RemapOn (
  IN CONST TRANSLATOR_REGISTERS  *Regs
  )
{
  return (BOOLEAN)((Regs->RemapBase >= FOUR_GB) && (Regs->RemapBase <= Regs->RemapLimit));
}

// Row must have space for 35 bytes. It is written only when the key is found, so after FALSE it
// still holds whatever was there before.
BOOLEAN
EFIAPI
LookupAddressMap35 (
  IN  UINT8  Key,
  OUT UINT8  *Row
  )
{
  for (UINT8 Index = 0; Index < ADDRESS_MAP_ROWS; Index++) {
    if (mAddressMap35[Index][0] == Key) {
      mTranslator.CopyMem (Row, mAddressMap35[Index], sizeof (mAddressMap35[Index]));
      return TRUE;
    }
  }

  return FALSE;
}

// The same search in the partner table; Row needs 8 bytes here.
BOOLEAN
EFIAPI
LookupAddressMap8 (
  IN  UINT8  Key,
  OUT UINT8  *Row
  )
{
  for (UINT8 Index = 0; Index < ADDRESS_MAP_ROWS; Index++) {
    if (mAddressMap8[Index][0] == Key) {
      mTranslator.CopyMem (Row, mAddressMap8[Index], sizeof (mAddressMap8[Index]));
      return TRUE;
    }
  }

  return FALSE;
}

/// The five population columns of the key table: D = 1 with R = 1 or 2, D = 2 with R = 2, 3 or 4.
STATIC
UINT8
ByPopulation (
  IN UINT8    Base,
  IN BOOLEAN  F,
  IN UINT8    D,
  IN UINT8    R,
  IN BOOLEAN  R2
  )
{
  // D is the number of DIMMs and R their ranks added together. A lone DIMM has no partner to
  // interleave with, so F plays no part in this branch.
  if (D == 1) {
    return (R == 1) ? Base : (R == 2) ? (UINT8)(Base + 2) : 0;
  }

  switch (R) {
    case 2:  return F ? (UINT8)(Base + 1) : Base;
    // Three ranks means one DIMM with two and one with one. In the shared region that yields Base
    // + 4, which RefineAddressMapKey later splits by the DIMM that was hit. Above it only the DIMM
    // in L remains, so its own rank count, R2, decides.
    case 3:  return F ? (UINT8)(Base + 4) : (R2 ? (UINT8)(Base + 2) : Base);
    case 4:  return F ? (UINT8)(Base + 3) : (UINT8)(Base + 2);
    default: return 0;
  }
}

UINT8
EFIAPI
SelectAddressMapKey (
  IN UINT32   T,
  IN BOOLEAN  I,
  IN BOOLEAN  F,
  IN UINT8    D,
  IN UINT8    R,
  IN BOOLEAN  R2,
  IN UINT8    WL,
  IN BOOLEAN  W,
  IN BOOLEAN  X,
  IN UINT8    N8
  )
{
  if (T == DRAM_TYPE_CODE_DDR3) {
    if (!I) {
      return 0x2A;
    }

    // DDR3 rows differ by whether a DIMM has the eighth column bit. None of the DIMMs having it
    // leads to the rows from 0x00, all of them to the rows from 0x06, and a mixed pair needs the
    // cases below.
    if (N8 == 0) {
      return ByPopulation (0x00, F, D, R, R2);
    }

    if (N8 == D) {
      return ByPopulation (0x06, F, D, R, R2);
    }

    if ((N8 != 1) || (D != 2)) {
      return 0;
    }

    // In a mixed pair this tells which side has the extra column bit: TRUE when it is the DIMM in
    // L.
    BOOLEAN  Big = (BOOLEAN)(X && (WL == 8));
    switch (R) {
      case 2:  return F ? 0x0C : 0x06;
      case 3:
        if (R2) {
          return Big ? (F ? 0x12 : 0x08) : (F ? 0x10 : 0x02);
        }
        return Big ? (F ? 0x10 : 0x06) : 0x10;
      case 4:  return F ? 0x0E : 0x08;
      default: return 0;
    }
  }

  if (T == DRAM_TYPE_CODE_DDR4) {
    if (!I) {
      return 0x28;
    }

    // With equal widths both DIMMs share one layout. Two two-rank x8 DIMMs in the shared region
    // give ByPopulation (0x14, TRUE, 2, 4, ...), which is 0x17.
    if (W) {
      return ByPopulation ((WL == 8) ? 0x14 : 0x1A, F, D, R, R2);
    }

    if (D != 2) {
      return 0;
    }

    switch (R) {
      // Two single-rank DIMMs of different widths share key 0x20 in the common region. Above it
      // only the L layout matters, so the choice goes by WL alone.
      case 2:  return F ? 0x20 : ((WL == 8) ? 0x14 : 0x1A);
      case 3:
        if (R2) {
          return (WL == 16) ? (F ? 0x26 : 0x1C) : (F ? 0x24 : 0x16);
        }
        return (WL == 16) ? (F ? 0x24 : 0x1A) : (F ? 0x26 : 0x14);
      case 4:  return F ? 0x22 : ((WL == 8) ? 0x16 : 0x1C);
      default: return 0;
    }
  }

  if (!I) {
    return 0x30;
  }

  // LPDDR3 depends on the width and rank count of the DIMM in L alone; F, D and R are not looked
  // at.
  if (WL == 16) {
    return R2 ? 0x2F : 0x2E;
  }

  return (WL == 32) ? (R2 ? 0x2D : 0x2C) : 0;
}

// Second step of the key choice. A pair of unlike DIMMs shares one key for finding the select bit,
// but each DIMM splits its own address differently, and the partner layout is the next key up. For
// example, key 0x20 stays for an x8 DIMM and becomes 0x21 for an x16 one. Keys without such a twin
// come back unchanged.
UINT8
EFIAPI
RefineAddressMapKey (
  IN UINT8    Key,
  IN BOOLEAN  TwoRanks,
  IN BOOLEAN  EightGbit,
  IN UINT8    Width
  )
{
  BOOLEAN  Big = (BOOLEAN)(EightGbit && (Width == 8));
  switch (Key) {
    case 0x04: case 0x0A: case 0x18: case 0x1E:
      return TwoRanks ? Key : (UINT8)(Key + 1);
    case 0x0C: case 0x0E: case 0x10: case 0x12:
      return Big ? Key : (UINT8)(Key + 1);
    case 0x2A:
      return Big ? 0x2B : Key;
    case 0x20: case 0x22: case 0x24: case 0x28:
      return (Width == 8) ? Key : (UINT8)(Key + 1);
    // The reverse of the case above: here the base key is the x16 layout, and an x8 DIMM takes the
    // next one, 0x27.
    case 0x26:
      return (Width == 8) ? (UINT8)(Key + 1) : Key;
    case 0x30:
      return (Width == 32) ? Key : (UINT8)(Key + 1);
    default:
      return Key;
  }
}

/// The key of a channel's DIMM pair, before refinement by the chosen DIMM.
STATIC
UINT8
ChannelAddressMapKey (
  IN UINT32             Type,
  IN UINT32             Intra,
  IN BOOLEAN            F,
  IN CONST DIMM_FIELDS  *L,
  IN CONST DIMM_FIELDS  *S
  )
{
  // A slot counts as populated when its size is not 0. Only S is tested, since L is expected to
  // hold the DIMM of a channel that has just one.
  BOOLEAN  HasS = (BOOLEAN)(S->Lines != 0);
  UINT8    D    = HasS ? 2 : 1;
  UINT8    R    = (UINT8)((L->TwoRanks ? 2 : 1) + (HasS ? (S->TwoRanks ? 2 : 1) : 0));
  UINT8    N8   = (UINT8)(((L->EightGbit && (L->Width == 8)) ? 1 : 0) + ((HasS && S->EightGbit && (S->Width == 8)) ? 1 : 0));
  // A lone DIMM counts as matching, so SelectAddressMapKey reaches its mixed-width DDR4 cases only
  // with two DIMMs.
  BOOLEAN  W    = (BOOLEAN)(!HasS || (L->Width == S->Width));
  return SelectAddressMapKey (Type, (BOOLEAN)((Intra & BIT4) != 0), F, D, R, L->TwoRanks, L->Width, W, L->EightGbit, N8);
}

/// Bit Position of the DIMM address named by a row byte (0: none, 1-5: the system address).
STATIC
UINT32
RowByteBit (
  IN UINT64  DimmAddress,
  IN UINT64  SystemAddress,
  IN UINT8   Byte
  )
{
  if (Byte == 0) {
    return 0;
  }

  // Table positions count byte-address bits, so 6 is taken off to index a line address: byte 13
  // reads bit 7 of DimmAddress. Positions 1-5 lie inside the 64-byte line and exist only in the
  // system address.
  return (Byte < 6) ? LINE_BIT (SystemAddress, Byte) : LINE_BIT (DimmAddress, Byte - 6);
}

/// log2 of a DIMM of 2-32 GB in lines, 0 for any other size.
STATIC
UINT8
DimmSizeBits (
  IN UINT64  Lines
  )
{
  // 2^25 lines of 64 bytes are 2 GB and 2^29 are 32 GB. Sizes between powers of two give 0, which
  // callers must treat as a failure, because the rank bit cannot then be placed.
  for (UINT8 Bits = 25; Bits <= 29; Bits++) {
    if (Lines == SHL (1, Bits)) {
      return Bits;
    }
  }

  return 0;
}

/// The channel and channel address of a line (64-byte units) of DRAM.
STATIC
VOID
ChooseChannel (
  IN  CONST TRANSLATOR_REGISTERS  *Regs,
  IN  UINT64                      Line,
  OUT UINT8                       *Channel,
  OUT UINT64                      *ChannelAddress
  )
{
  UINT32  Inter   = Regs->InterChannel;
  // Size of the smaller channel, held in GB in bits 12-18. Interleaving can cover twice this much;
  // only the larger channel has anything beyond.
  UINT64  Smaller = SHL ((Inter >> 12) & 0x7F, LINES_PER_GB_SHIFT);
  if ((Inter & BIT8) != 0) {
    // In stacked mode the channels follow one another without interleave. The first takes 1 GB
    // shifted left by the field in bits 24-26, and bit 9 tells which channel is first.
    UINT64  Stacked = SHL (0x1000000, (Inter >> 24) & 7);
    *Channel        = (UINT8)(((Line < Stacked) ? 0 : 1) ^ ((Inter >> 9) & 1));
    *ChannelAddress = (Line < Stacked) ? Line : Line - Stacked;
    return;
  }

  // Below twice the smaller size the lines are shared between the channels. With channels of 4 and
  // 8 GB, the first 8 GB are interleaved, and a line at 9 GB lies in the larger channel at 9 - 4 =
  // 5 GB. The result so far is 0 for the larger channel; the last line turns it into the real
  // number.
  if (Line < Smaller + Smaller) {
    if ((Regs->Hash & BIT28) != 0) {
      UINT8   Low    = (UINT8)((Regs->Hash >> 24) & 3);
      UINT32  Hashed = ((UINT32)Line & (((Regs->Hash >> 6) & 0x3FFF) | (1U << Low))) & 0x3FFF;
      UINT8   Parity = 0;
      for (; Hashed != 0; Hashed >>= 1) {
        Parity ^= (UINT8)(Hashed & 1);
      }

      *Channel        = Parity;
      *ChannelAddress = SHR ((Line & ~SHL (1, Low)) | SHL (Line & 1, Low), 1);
    } else {
      *Channel        = (UINT8)(Line & 1);
      *ChannelAddress = SHR (Line, 1);
    }
  } else {
    *Channel        = 0;
    *ChannelAddress = Line - Smaller;
  }

  *Channel ^= (UINT8)((Inter >> 4) & 1);
}

// Works inwards from the system address: undo the remap, find the channel, find the DIMM and its
// own address, then pick the fields out by the table row. Out is meaningful only on EFI_SUCCESS,
// since some failures come after fields have been filled in.
STATIC
EFI_STATUS
DecodeSystemAddress (
  IN  CONST TRANSLATOR_REGISTERS  *Regs,
  IN  UINT64                      SystemAddress,
  OUT DRAM_ADDRESS                *Out
  )
{
  mTranslator.SetMem (Out, sizeof (*Out), 0);

  // Remap and holes.
  UINT64  Address = SystemAddress;
  // The remap window is tested before the top of memory, because it can start at or above it. With
  // Tolud at 0x80000000 and a window from 0x200000000, address 0x210000000 becomes 0x90000000.
  // Outside the window, the hole between Tolud and 4 GB and anything from Tom upward is not DRAM.
  if (RemapOn (Regs) && (Address >= Regs->RemapBase) && (Address <= Regs->RemapLimit)) {
    Address -= Regs->RemapBase - Regs->Tolud;
  } else if (((Address >= Regs->Tolud) && (Address < FOUR_GB)) || (Address >= Regs->Tom)) {
    return EFI_UNSUPPORTED;
  }

  // Channel.
  UINT8   Channel;
  UINT64  C;
  ChooseChannel (Regs, SHR (Address, 6), &Channel, &C);
  UINT32  Type  = Regs->InterChannel & 3;
  UINT32  Intra = Regs->Intra[Channel];
  BOOLEAN Enhanced   = (BOOLEAN)((Intra & BIT8) != 0);
  BOOLEAN Interleave = (BOOLEAN)((Intra & (BIT4 | BIT24)) != 0);
  DIMM_FIELDS  L, S;
  ReadDimmFields (Regs->Dimms[Channel], 0, &L);
  ReadDimmFields (Regs->Dimms[Channel], 16, &S);

  // DIMM.
  UINT8   Row35[35], Row8[8];
  UINT8   Key;
  UINT8   Choice;
  UINT64  D;
  if (!Interleave) {
    // Passing 0 and FALSE forces the plain, non-interleaved key, whatever the registers say about
    // the pair. DIMM S then simply follows DIMM L.
    Key = ChannelAddressMapKey (Type, 0, FALSE, &L, &S);
    if (C < L.Lines) {
      Choice = 0;
      D      = C;
    } else if (C < L.Lines + S.Lines) {
      Choice = 1;
      D      = C - L.Lines;
    } else {
      return EFI_UNSUPPORTED;
    }
  } else if (C < S.Lines + S.Lines) {
    // The region both DIMMs share is twice the size of S. Its key has to be looked up first, as
    // the pair's row names the select bit that tells which DIMM is meant.
    Key = ChannelAddressMapKey (Type, Intra, TRUE, &L, &S);
    // A select position below 6 is no line-address bit, so this row cannot tell two DIMMs apart.
    if (!LookupAddressMap35 (Key, Row35) || !LookupAddressMap8 (Key, Row8) || (Row35[1] < 6)) {
      return EFI_UNSUPPORTED;
    }

    UINT8  P1 = (UINT8)(Row35[1] - 6);
    Choice = (UINT8)LINE_BIT (C, P1);
    // Under enhanced interleave the select bit is XORed with a higher channel-address bit, and the
    // partner is read from C, before the select bit is taken out.
    if (Enhanced && (Row8[1] != 0)) {
      Choice ^= (UINT8)LINE_BIT (C, Row8[1] - 6);
    }

    // Removes the select bit and closes the gap. With row 0x17 the position is 17 - 6 = 11:
    // channel address 0x1800 selects DIMM S when not enhanced, and its bit 12 moves down to give
    // 0x800.
    D = (C & (SHL (1, P1) - 1)) | SHL (SHR (C, P1 + 1), P1);
  } else if (C < L.Lines + S.Lines) {
    // What is left belongs to L. The shared region has already used up S.Lines lines of it, so a
    // channel address of twice S.Lines continues at S.Lines within the DIMM.
    Key    = ChannelAddressMapKey (Type, Intra, FALSE, &L, &S);
    Choice = 0;
    D      = C - S.Lines;
  } else {
    return EFI_UNSUPPORTED;
  }

  CONST DIMM_FIELDS  *Dimm = (Choice == 0) ? &L : &S;
  // Only now is the DIMM known, so the key can be refined and both rows are read again. From here
  // on the rows describe this DIMM's own layout, not the pair's.
  Key = RefineAddressMapKey (Key, Dimm->TwoRanks, Dimm->EightGbit, Dimm->Width);
  if (!LookupAddressMap35 (Key, Row35) || !LookupAddressMap8 (Key, Row8)) {
    return EFI_UNSUPPORTED;
  }

  // Fields.  A partner applies under enhanced interleave where the 8-byte row names one.
  UINT8  Partner[8];
  // Partners are taken from the DIMM address, after the select bit has gone, because that is what
  // the row positions refer to. Entries 0 and 1 are never used: byte 0 is the key, and the select
  // bit was settled above.
  for (UINT8 Index = 0; Index < 8; Index++) {
    Partner[Index] = (UINT8)(Enhanced ? RowByteBit (D, SystemAddress, Row8[Index]) : 0);
  }

  Out->Channel = Channel;
  // Choice tells the L field from the S field; bit 0 of the channel's register tells which slot
  // the L field stands for. The XOR turns one into the other, and EncodeDramAddress uses the same
  // XOR to go back.
  Out->Dimm    = (UINT8)(Choice ^ (Intra & BIT0));
  if (Interleave) {
    Out->Rank = (UINT8)(RowByteBit (D, SystemAddress, Row35[2]) ^ Partner[2]);
  } else if (Dimm->TwoRanks) {
    // Without interleave the ranks lie one above the other, so the rank is the top address bit. A
    // 16 GB DIMM has 2^28 lines, which makes it bit 27.
    UINT8  Bits = DimmSizeBits (Dimm->Lines);
    if (Bits == 0) {
      return EFI_UNSUPPORTED;
    }

    Out->Rank = (UINT8)LINE_BIT (D, Bits - 1);
  }

  for (UINT8 Index = 0; Index < 2; Index++) {
    // Each bit is put together with OR, which relies on Out having been cleared at the start.
    // Under key 0x17, group bit 0 is DIMM address bit 7, XORed with bit 13 when enhanced.
    Out->BankGroup |= (UINT8)((RowByteBit (D, SystemAddress, Row35[3 + Index]) ^ Partner[3 + Index]) << Index);
    Out->Bank      |= (UINT8)((RowByteBit (D, SystemAddress, Row35[5 + Index]) ^ Partner[5 + Index]) << Index);
  }

  UINT32  Row = 0;
  for (UINT8 Index = 0; Index < 17; Index++) {
    Row |= RowByteBit (D, SystemAddress, Row35[7 + Index]) << Index;
  }

  // The table names 17 row bits for every DIMM, so those beyond this one's size are masked off;
  // the highest could otherwise pick up the rank bit. For a two-rank 16 GB DDR4 x8 DIMM, 2^28 >>
  // 12 is 65536 rows and the mask is 0xFFFF.
  Row &= (UINT32)SHR (Dimm->Lines, (Dimm->TwoRanks ? 1 : 0) + RowShift (Type, Dimm)) - 1;

  UINT32  Column = 0;
  for (UINT8 Index = 0; Index < 11; Index++) {
    // Column bits 0-2 come from address bits 3-5 inside the line, and the remaining ones from the
    // DIMM address.
    Column |= RowByteBit (D, SystemAddress, Row35[24 + Index]) << Index;
  }

  // Each row has 0 in its last byte at present, so this XOR changes nothing until a row names a
  // partner for column bit 10.
  Column ^= (UINT32)Partner[7] << 10;

  // Three-quarter-density LPDDR3 has no rows with bits 13 and 14 both set.
  if ((Type > DRAM_TYPE_CODE_DDR3) && ((Row & (BIT13 | BIT14)) == (BIT13 | BIT14))) {
    UINT64  Smaller = SHL ((Regs->InterChannel >> 12) & 0x7F, LINES_PER_GB_SHIFT);
    // Recognises such memory by its total: the nominal size of this DIMM and the smaller channel,
    // times 3/4, equals the top of memory. Two times 4 GB with a top of 6 GB is one example. With
    // ordinary memory the sums differ and the row is accepted.
    if (SHR (mTranslator.MultU64x32 (Dimm->Lines + Smaller, 3), 2) == SHR (Regs->Tom, 6)) {
      return EFI_UNSUPPORTED;
    }
  }

  Out->Row    = Row;
  Out->Column = (UINT16)Column;
  return EFI_SUCCESS;
}

/// Places the fields of In in the DIMM address by the rows; FALSE when a
/// field has a bit that no row byte carries.
STATIC
BOOLEAN
ComposeDimmAddress (
  IN  CONST UINT8         *Row35,
  IN  CONST UINT8         *Row8,
  IN  CONST DRAM_ADDRESS  *In,
  IN  CONST DIMM_FIELDS   *Dimm,
  IN  BOOLEAN             Interleave,
  IN  BOOLEAN             Enhanced,
  OUT UINT64              *DimmAddress,
  OUT UINT64              *LowBits
  )
{
  // D collects line-address bits and Low collects address bits 1-5. The PLACE macro returns from
  // the function itself when a set bit has no position, so the outputs are written only on
  // success.
  UINT64  D   = 0;
  UINT64  Low = 0;

  // Bit Value at the position Byte names, XORed with its partner.
  #define PLACE(Byte, PartnerByte, Value)                                                    \
    do {                                                                                    \
      UINT32  Bit_ = (Value) ^ ((Enhanced && ((PartnerByte) != 0)) ? RowByteBit (D, Low, (PartnerByte)) : 0); \
      if ((Byte) == 0) {                                                                    \
        if (Bit_ != 0) {                                                                    \
          return FALSE;                                                                     \
        }                                                                                   \
      } else if ((Byte) < 6) {                                                              \
        Low |= SHL (Bit_, (Byte));                                                          \
      } else {                                                                              \
        D |= SHL (Bit_, (Byte) - 6);                                                        \
      }                                                                                     \
    } while (FALSE)

  // The row first: it is what the other fields pair with.
  for (UINT8 Index = 0; Index < 17; Index++) {
    // The partner byte is 0, as row bits are stored plainly. This has to come before the other
    // fields, since PLACE reads their partners out of D.
    PLACE (Row35[7 + Index], 0, (In->Row >> Index) & 1);
  }

  // PLACE looks at 17 bits only. Higher row bits would be dropped silently, so they are refused
  // here; the column and bank checks below do the same.
  if ((In->Row >> 17) != 0) {
    return FALSE;
  }

  for (UINT8 Index = 0; Index < 11; Index++) {
    PLACE (Row35[24 + Index], (Index == 10) ? Row8[7] : 0, ((UINT32)In->Column >> Index) & 1);
  }

  if ((In->Column >> 11) != 0) {
    return FALSE;
  }

  for (UINT8 Index = 0; Index < 2; Index++) {
    PLACE (Row35[3 + Index], Row8[3 + Index], ((UINT32)In->BankGroup >> Index) & 1);
    PLACE (Row35[5 + Index], Row8[5 + Index], ((UINT32)In->Bank >> Index) & 1);
  }

  // This also has to come before the rank is placed, because PLACE is given the whole Rank value
  // there and a value above 1 would spill into neighbouring bits.
  if ((In->BankGroup > 3) || (In->Bank > 3) || (In->Rank > 1)) {
    return FALSE;
  }

  if (Interleave) {
    PLACE (Row35[2], Row8[2], In->Rank);
  } else if (Dimm->TwoRanks) {
    UINT8  Bits = DimmSizeBits (Dimm->Lines);
    if (Bits == 0) {
      return FALSE;
    }

    // Rank selects the upper or lower half of the DIMM, matching how DecodeSystemAddress reads it
    // without interleave.
    D |= SHL (In->Rank, Bits - 1);
  } else if (In->Rank != 0) {
    return FALSE;
  }

  #undef PLACE

  *DimmAddress = D;
  *LowBits     = Low;
  return TRUE;
}

/// The line of DRAM that a channel address of a channel holds; FALSE when none.
STATIC
BOOLEAN
ChannelToLine (
  IN  CONST TRANSLATOR_REGISTERS  *Regs,
  IN  UINT8                       Channel,
  IN  UINT64                      C,
  OUT UINT64                      *Line
  )
{
  // The inverse of ChooseChannel, branch by branch. C is not checked against the size of the
  // channel here; EncodeDramAddress catches an impossible value by decoding the result.
  UINT32  Inter   = Regs->InterChannel;
  UINT64  Smaller = SHL ((Inter >> 12) & 0x7F, LINES_PER_GB_SHIFT);
  if ((Inter & BIT8) != 0) {
    UINT64  Stacked = SHL (0x1000000, (Inter >> 24) & 7);
    *Line = (Channel == ((Inter >> 9) & 1)) ? C : C + Stacked;
    return TRUE;
  }

  UINT8  Choice = (UINT8)(Channel ^ ((Inter >> 4) & 1));      // 0: the larger channel
  // Only the larger channel has addresses past the smaller one's size, so the other channel gets
  // FALSE. For channels of 4 and 8 GB, address 5 GB in the larger one goes back to 9 GB.
  if (C >= Smaller) {
    *Line = C + Smaller;
    return (BOOLEAN)(Choice == 0);
  }

  UINT64  V = SHL (C, 1);
  if ((Regs->Hash & BIT28) == 0) {
    *Line = V | Choice;
    return TRUE;
  }

  // Line bit 0 went to the lowest hashed bit; that bit is the one the parity fixes.
  UINT8   Low  = (UINT8)((Regs->Hash >> 24) & 3);
  // Puts line bit 0 back and leaves the lowest hashed bit at 0, to be filled in from the parity.
  // With a mask of bits 2 and 4, channel address 0xA becomes 0x14, then 0x11; the parity of bit 4
  // is 1, so for choice 0 bit 2 is set, which gives 0x15 again.
  UINT64  L    = (V & ~SHL (1, Low)) | LINE_BIT (V, Low);
  UINT32  Hashed = ((UINT32)L & (((Regs->Hash >> 6) & 0x3FFF) | (1U << Low))) & 0x3FFF;
  UINT8   Parity = 0;
  for (; Hashed != 0; Hashed >>= 1) {
    Parity ^= (UINT8)(Hashed & 1);
  }

  *Line = L | SHL ((UINT32)(Parity ^ Choice), Low);
  return TRUE;
}

// Builds a candidate address from the location and then proves it by decoding. The field order is
// the reverse of decoding: DIMM address, channel address, line, system address. *SystemAddress is
// written only when the whole round trip agrees.
STATIC
EFI_STATUS
EncodeDramAddress (
  IN  CONST TRANSLATOR_REGISTERS  *Regs,
  IN  CONST DRAM_ADDRESS          *In,
  OUT UINT64                      *SystemAddress
  )
{
  if ((In->Controller != 0) || (In->Channel >= MAX_CHANNEL) || (In->Dimm >= MAX_DIMM)) {
    return EFI_UNSUPPORTED;
  }

  UINT32       Type       = Regs->InterChannel & 3;
  UINT32       Intra      = Regs->Intra[In->Channel];
  BOOLEAN      Enhanced   = (BOOLEAN)((Intra & BIT8) != 0);
  BOOLEAN      Interleave = (BOOLEAN)((Intra & (BIT4 | BIT24)) != 0);
  UINT8        Choice     = (UINT8)(In->Dimm ^ (Intra & BIT0));
  DIMM_FIELDS  L, S;
  ReadDimmFields (Regs->Dimms[In->Channel], 0, &L);
  ReadDimmFields (Regs->Dimms[In->Channel], 16, &S);
  CONST DIMM_FIELDS  *Dimm = (Choice == 0) ? &L : &S;
  // An empty slot holds nothing. The test also protects later steps that depend on the DIMM's
  // size.
  if (Dimm->Lines == 0) {
    return EFI_UNSUPPORTED;
  }

  // The interleaved region first (where DIMM S always lies), then DIMM L above it.
  UINT8   Row35[35], Row8[8], Pair35[35], Pair8[8];
  UINT64  D, Low, C;
  BOOLEAN Found = FALSE;
  // The layout depends on the region, and the region depends on the address being looked for, so
  // both are tried. Pass 0 assumes the shared region and runs only for an interleaved pair. Pass 1
  // covers the rest of L, or plain stacking. Each continue means that this assumption does not
  // hold.
  for (UINT8 Pass = 0; !Found && (Pass < 2); Pass++) {
    BOOLEAN  InPair = (BOOLEAN)(Interleave && (Pass == 0) && (S.Lines != 0));
    if ((Pass == 0) && !InPair) {
      continue;
    }

    UINT8  Key = ChannelAddressMapKey (Type, Interleave ? Intra : 0, InPair, &L, &S);
    if (!LookupAddressMap35 (RefineAddressMapKey (Key, Dimm->TwoRanks, Dimm->EightGbit, Dimm->Width), Row35) ||
        !LookupAddressMap8 (RefineAddressMapKey (Key, Dimm->TwoRanks, Dimm->EightGbit, Dimm->Width), Row8) ||
        !ComposeDimmAddress (Row35, Row8, In, Dimm, Interleave, Enhanced, &D, &Low))
    {
      continue;
    }

    if (InPair) {
      // A DIMM address at or past the size of S cannot lie in the shared region, so the next pass
      // gets its turn. The pair's rows are read under the unrefined key, as in decoding, since
      // they name the select bit.
      if ((D >= S.Lines) || !LookupAddressMap35 (Key, Pair35) || !LookupAddressMap8 (Key, Pair8) || (Pair35[1] < 6)) {
        continue;
      }

      // Put the select bit back at P1 of the channel address.
      UINT8   P1    = (UINT8)(Pair35[1] - 6);
      UINT64  Below = D & (SHL (1, P1) - 1);
      // Opens a gap at P1 for the select bit. For P1 = 11, DIMM address 0x800 becomes 0x1000, and
      // select 1 then gives 0x1800.
      C = Below | SHL (SHR (D, P1), P1 + 1);
      UINT32  Select = Choice;
      if (Enhanced && (Pair8[1] != 0)) {
        // The partner lies above P1, so its value in C is already final although the select bit is
        // still 0.
        Select ^= LINE_BIT (C, Pair8[1] - 6);
      }

      C |= SHL (Select, P1);
      Found = TRUE;
    } else if (Interleave) {
      // Only the lines of L from S.Lines up to its own end lie above the shared region; lower ones
      // belong to pass 0.
      if ((Choice != 0) || (D < S.Lines) || (D >= L.Lines)) {
        continue;
      }

      C     = D + S.Lines;
      Found = TRUE;
    } else {
      if (D >= Dimm->Lines) {
        continue;
      }

      // Without interleave S starts where L ends.
      C     = D + ((Choice != 0) ? L.Lines : 0);
      Found = TRUE;
    }
  }

  UINT64  Line;
  // C has a value only once a pass has succeeded, so Found must be tested first.
  if (!Found || !ChannelToLine (Regs, In->Channel, C, &Line)) {
    return EFI_UNSUPPORTED;
  }

  // The host bridge's map: DRAM behind the hole below 4 GB appears at the remap window.
  UINT64  Address = SHL (Line, 6) | Low;
  // DRAM behind the hole is visible only through the remap window. With Tolud at 0x80000000 and
  // the window at 0x200000000, 0x90000000 becomes 0x210000000. An offset past the end of the
  // window has no system address at all.
  if ((Address >= Regs->Tolud) && (Address < FOUR_GB)) {
    if (!RemapOn (Regs) || (Address - Regs->Tolud > Regs->RemapLimit - Regs->RemapBase)) {
      return EFI_UNSUPPORTED;
    }

    Address += Regs->RemapBase - Regs->Tolud;
  }

  // Only an address that decodes back to the same location is one.
  DRAM_ADDRESS  Check;
  // The steps above do not check every limit, such as a row beyond the DIMM's size or an address
  // past the top of memory. Decoding the result and comparing each field catches these, so a new
  // field in DRAM_ADDRESS must be compared here as well.
  if ((DecodeSystemAddress (Regs, Address, &Check) != EFI_SUCCESS) ||
      (Check.Channel != In->Channel) || (Check.Dimm != In->Dimm) || (Check.Rank != In->Rank) ||
      (Check.BankGroup != In->BankGroup) || (Check.Bank != In->Bank) || (Check.Row != In->Row) ||
      (Check.Column != In->Column))
  {
    return EFI_UNSUPPORTED;
  }

  *SystemAddress = Address;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
AddressDecode (
  IN  UINT64        SystemAddress,
  OUT DRAM_ADDRESS  *DramAddress
  )
{
  if (DramAddress == NULL) {
    return EFI_UNSUPPORTED;
  }

  // Cleared before the registers are read, so that a caller who ignores the error finds zeroes and
  // not old data.
  mTranslator.SetMem (DramAddress, sizeof (*DramAddress), 0);
  TRANSLATOR_REGISTERS  Regs;
  if (ReadTranslatorRegisters (&Regs) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }

  return DecodeSystemAddress (&Regs, SystemAddress, DramAddress);
}

// The address returned is a multiple of 8, because the table rows name no address bit below bit 3.
// Encoding a decoded address therefore gives back its 8-byte group and not the exact byte. On
// failure *SystemAddress keeps its old value.
EFI_STATUS
EFIAPI
AddressEncode (
  IN  DRAM_ADDRESS  *DramAddress,
  OUT UINT64        *SystemAddress
  )
{
  if ((DramAddress == NULL) || (SystemAddress == NULL)) {
    return EFI_UNSUPPORTED;
  }

  TRANSLATOR_REGISTERS  Regs;
  if (ReadTranslatorRegisters (&Regs) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }

  return EncodeDramAddress (&Regs, DramAddress, SystemAddress);
}
