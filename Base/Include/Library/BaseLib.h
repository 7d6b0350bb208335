/** @file
  String, list, bit and math routines, and the CPU intrinsics.

  BaseLib implements everything here except the CPU intrinsics at the end,
  which belong to the platform layer (FwPlatformLib).

  The bounded (...S) string routines leave the destination unmodified on
  error and return RETURN_INVALID_PARAMETER (NULL pointer, DestMax 0 or too
  large, a CHAR16 above 0xFF converted to ASCII), RETURN_BAD_BUFFER_SIZE
  (concatenation onto an unterminated destination), RETURN_BUFFER_TOO_SMALL
  or RETURN_ACCESS_DENIED (overlapping source and destination).
**/
#ifndef BASE_LIB_H_
#define BASE_LIB_H_

#include <Base.h>

// Declares the helpers that freestanding modules use in place of a C runtime, with C linkage so
// that C and C++ callers bind to the same names. Text, arithmetic and checksum routines work on
// values and buffers the caller supplies. List routines work on links inside the caller's records,
// and a head must be initialized before the others use it. The processor routines differ in kind:
// they read or change machine state such as control registers, MSRs, caches and the interrupt
// flag, so their order matters.
EXTERN_C_BEGIN

// Unicode (CHAR16) strings.
UINTN   EFIAPI StrLen (IN CONST CHAR16 *String);
// Size in bytes including the terminator, whereas StrLen counts characters without it: for u"ab"
// StrLen gives 2 and StrSize 6.
UINTN   EFIAPI StrSize (IN CONST CHAR16 *String);
// MaxSize counts CHAR16 units, not bytes, and bounds the scan when the terminator may be absent.
UINTN   EFIAPI StrnLenS (IN CONST CHAR16 *String, IN UINTN MaxSize);
UINTN   EFIAPI StrnSizeS (IN CONST CHAR16 *String, IN UINTN MaxSize);
INTN    EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN    EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);
INTN    EFIAPI StriCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
// DestMax is the capacity in characters including the terminator. For CHAR16 Buffer[16] pass 16,
// not sizeof, which is 32 and would permit an overrun.
RETURN_STATUS EFIAPI StrCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
// DestMax is the capacity of the whole buffer, not the space left. With u"ab" in a 5-character
// buffer, two more characters and the terminator fit.
RETURN_STATUS EFIAPI StrCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
// The result points into String itself, although the const is gone; it is NULL when there is no
// match.
CHAR16 *EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString);
// The result is 32 bits wide on IA32. Use the Uint64 form for values that may be larger.
UINTN   EFIAPI StrDecimalToUintn (IN CONST CHAR16 *String);
UINT64  EFIAPI StrDecimalToUint64 (IN CONST CHAR16 *String);
UINTN   EFIAPI StrHexToUintn (IN CONST CHAR16 *String);
UINT64  EFIAPI StrHexToUint64 (IN CONST CHAR16 *String);
// Source comes first here, the reverse of StrCpyS, and DestMax counts CHAR8 units.
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS (IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax);
RETURN_STATUS EFIAPI UnicodeStrnToAsciiStrS (IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength);
CHAR16  EFIAPI CharToUpper (IN CHAR16 Char);

// ASCII strings.
UINTN   EFIAPI AsciiStrLen (IN CONST CHAR8 *String);
UINTN   EFIAPI AsciiStrSize (IN CONST CHAR8 *String);
UINTN   EFIAPI AsciiStrnLenS (IN CONST CHAR8 *String, IN UINTN MaxSize);
UINTN   EFIAPI AsciiStrnSizeS (IN CONST CHAR8 *String, IN UINTN MaxSize);
INTN    EFIAPI AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN    EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
INTN    EFIAPI AsciiStriCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN    EFIAPI AsciiStrniCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
RETURN_STATUS EFIAPI AsciiStrCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
RETURN_STATUS EFIAPI AsciiStrCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
CHAR8  *EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString);
UINTN   EFIAPI AsciiStrDecimalToUintn (IN CONST CHAR8 *String);
UINT64  EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String);
UINTN   EFIAPI AsciiStrHexToUintn (IN CONST CHAR8 *String);
UINT64  EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String);
// DestMax counts CHAR16 units, so the buffer needs two bytes for each one, terminator included.
RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS (IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax);
RETURN_STATUS EFIAPI AsciiStrnToUnicodeStrS (IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength);
CHAR8   EFIAPI AsciiCharToUpper (IN CHAR8 Chr);

// Base64 (RFC 4648).
RETURN_STATUS EFIAPI Base64Encode (IN CONST UINT8 *Source, IN UINTN SourceLength, OUT CHAR8 *Destination OPTIONAL, IN OUT UINTN *DestinationSize);
// DestinationSize holds the capacity on entry and the size needed or written on return, so a first
// call with size 0 can measure. Four input characters yield up to three bytes.
RETURN_STATUS EFIAPI Base64Decode (IN CONST CHAR8 *Source OPTIONAL, IN UINTN SourceSize, OUT UINT8 *Destination OPTIONAL, IN OUT UINTN *DestinationSize);

// Doubly linked lists.
LIST_ENTRY *EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead);
// Inserts right after the head, so repeated calls give last-in, first-out order; InsertTailList
// gives first-in, first-out. Entry must not already be on a list, or that list's links are
// corrupted.
LIST_ENTRY *EFIAPI InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *EFIAPI InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
// An empty list returns the head itself, not NULL, so test with IsNull before applying BASE_CR.
LIST_ENTRY *EFIAPI GetFirstNode (IN CONST LIST_ENTRY *List);
LIST_ENTRY *EFIAPI GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *EFIAPI GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN     EFIAPI IsListEmpty (IN CONST LIST_ENTRY *ListHead);
// Tells whether Node is the list head, meaning a walk has finished; it is not a NULL pointer test.
// Loop from GetFirstNode through GetNextNode until this is TRUE.
BOOLEAN     EFIAPI IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN     EFIAPI IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
// Returns the node that followed Entry, which lets a loop continue after a removal. The record's
// memory is not freed. The head must not be passed.
LIST_ENTRY *EFIAPI RemoveEntryList (IN CONST LIST_ENTRY *Entry);

// Bits and math.
UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count);
// Copies the sign bit into the vacated bits, where RShiftU64 shifts in zeros: 0x8000000000000000
// by 4 gives 0xF800000000000000. Count must be below 64.
UINT64 EFIAPI ARShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT32 EFIAPI LRotU32 (IN UINT32 Operand, IN UINTN Count);
UINT32 EFIAPI RRotU32 (IN UINT32 Operand, IN UINTN Count);
UINT64 EFIAPI LRotU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI RRotU64 (IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);
UINT64 EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier);
INT64  EFIAPI MultS64x64 (IN INT64 Multiplicand, IN INT64 Multiplier);
// A plain 64-bit division on IA32 may compile into a call to a runtime helper that freestanding
// code lacks, hence these routines. Divisor must not be 0.
UINT64 EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL);
UINT64 EFIAPI DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);
INT64  EFIAPI DivS64x64Remainder (IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL);
UINT32 EFIAPI ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
// Returns a bit index, or -1 for 0, which is why the result is signed. For 0x900 this gives 11 and
// LowBitSet32 gives 8.
INTN   EFIAPI HighBitSet32 (IN UINT32 Operand);
INTN   EFIAPI HighBitSet64 (IN UINT64 Operand);
INTN   EFIAPI LowBitSet32 (IN UINT32 Operand);
INTN   EFIAPI LowBitSet64 (IN UINT64 Operand);
// Rounds down to a power of two: 0x900 gives 0x800, and 0 gives 0.
UINT32 EFIAPI GetPowerOfTwo32 (IN UINT32 Operand);
UINT64 EFIAPI GetPowerOfTwo64 (IN UINT64 Operand);
UINT16 EFIAPI SwapBytes16 (IN UINT16 Value);
UINT32 EFIAPI SwapBytes32 (IN UINT32 Value);
UINT64 EFIAPI SwapBytes64 (IN UINT64 Value);
// Buffer need not be aligned despite its type, which suits fields of packed structures.
UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);
// Both bit positions are inclusive: bits 8 to 15 of 0x12345678 read as 0x56.
UINT32 EFIAPI BitFieldRead32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit);
// Value is given unshifted and must fit the field: writing 0xAB to bits 8 to 15 of 0x12345678
// gives 0x1234AB78.
UINT32 EFIAPI BitFieldWrite32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 Value);
UINT32 EFIAPI BitFieldOr32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 OrData);
UINT32 EFIAPI BitFieldAnd32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 AndData);
UINT64 EFIAPI BitFieldRead64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT64 EFIAPI BitFieldWrite64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 Value);
UINT8  EFIAPI CalculateSum8 (IN CONST UINT8 *Buffer, IN UINTN Length);
// Two's complement of the sum: a sum of 0xF0 gives 0x10, which brings the total to 0. Zero the
// checksum field before calculating it.
UINT8  EFIAPI CalculateCheckSum8 (IN CONST UINT8 *Buffer, IN UINTN Length);
// Length is in bytes, not elements, and must be a multiple of 2.
UINT16 EFIAPI CalculateSum16 (IN CONST UINT16 *Buffer, IN UINTN Length);
UINT16 EFIAPI CalculateCheckSum16 (IN CONST UINT16 *Buffer, IN UINTN Length);
UINT32 EFIAPI CalculateSum32 (IN CONST UINT32 *Buffer, IN UINTN Length);
UINT32 EFIAPI CalculateCheckSum32 (IN CONST UINT32 *Buffer, IN UINTN Length);
UINT32 EFIAPI CalculateCrc32 (IN VOID *Buffer, IN UINTN Length);
// Pass the previous result as Crc to continue over the next piece of split data.
UINT32 EFIAPI CalculateCrc32Update (IN UINT32 Crc, IN CONST VOID *Buffer, IN UINTN Length);  // start from 0

// CPU intrinsics.  On the host these reach the emulator's machine model.
UINT32 EFIAPI AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL);
// SubIndex is loaded into ECX, which leaves with several sub-leaves, such as 4, use to choose one.
UINT32 EFIAPI AsmCpuidEx (IN UINT32 Index, IN UINT32 SubIndex, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL);
UINT64 EFIAPI AsmReadMsr64 (IN UINT32 Index);
UINT64 EFIAPI AsmWriteMsr64 (IN UINT32 Index, IN UINT64 Value);
UINT32 EFIAPI AsmReadMsr32 (IN UINT32 Index);
UINT32 EFIAPI AsmWriteMsr32 (IN UINT32 Index, IN UINT32 Value);
UINT64 EFIAPI AsmMsrOr64 (IN UINT32 Index, IN UINT64 OrData);
UINT64 EFIAPI AsmMsrAnd64 (IN UINT32 Index, IN UINT64 AndData);
// Keeps the bits set in AndData, then sets those in OrData. To replace a field, AndData must be
// the complement of its mask.
UINT64 EFIAPI AsmMsrAndThenOr64 (IN UINT32 Index, IN UINT64 AndData, IN UINT64 OrData);
UINTN  EFIAPI AsmReadCr0 (VOID);
UINTN  EFIAPI AsmWriteCr0 (UINTN Cr0);
UINTN  EFIAPI AsmReadCr3 (VOID);
UINTN  EFIAPI AsmWriteCr3 (UINTN Cr3);
UINTN  EFIAPI AsmReadCr4 (VOID);
UINTN  EFIAPI AsmWriteCr4 (UINTN Cr4);
UINT64 EFIAPI AsmReadTsc (VOID);
// INVD discards modified cache lines without writing them to memory, so recent stores are lost.
// AsmWbinvd writes them back first.
VOID   EFIAPI AsmInvd (VOID);
VOID   EFIAPI AsmWbinvd (VOID);
// RDRAND can fail for lack of entropy. Use *Rand only after a TRUE result.
BOOLEAN EFIAPI AsmRdRand32 (OUT UINT32 *Rand);
/// GETSEC with EAX = Leaf (#UD unless CR4.SMXE is set); returns EAX.
UINT32 EFIAPI AsmGetSec (IN UINT32 Leaf, IN OUT UINT32 *Ebx OPTIONAL, IN OUT UINT32 *Ecx OPTIONAL, IN OUT UINT32 *Edx OPTIONAL);
/// GETSEC with ESI and EDI loaded as well (the leaves that take them, e.g. ENTERACCS); returns EAX.
UINT32 EFIAPI AsmGetSecWithSourceIndex (IN UINT32 Leaf, IN UINT32 Ebx, IN UINT32 Ecx, IN UINT32 Edx, IN UINT32 Esi,
                                        IN UINT32 Edi);
VOID   EFIAPI CpuDeadLoop (VOID);

/// A descriptor-table register image (SGDT/SIDT format).
#pragma pack(push, 1)
typedef struct {
  // Table size in bytes minus 1: three 8-byte descriptors give 23. Packing keeps Base directly
  // behind this field, as the processor expects, for 10 bytes on X64 and 6 on IA32.
  UINT16  Limit;
  UINTN   Base;
} IA32_DESCRIPTOR;
#pragma pack(pop)

VOID   EFIAPI AsmReadGdtr (OUT IA32_DESCRIPTOR *Gdtr);
// Segment registers keep their cached descriptors after the table changes, until they are loaded
// again; AsmLoadDataSegments does that for the data segments.
VOID   EFIAPI AsmWriteGdtr (IN CONST IA32_DESCRIPTOR *Gdtr);
VOID   EFIAPI AsmReadIdtr (OUT IA32_DESCRIPTOR *Idtr);
VOID   EFIAPI AsmWriteIdtr (IN CONST IA32_DESCRIPTOR *Idtr);
UINT16 EFIAPI AsmReadCs (VOID);
UINT16 EFIAPI AsmReadDs (VOID);
UINT16 EFIAPI AsmReadEs (VOID);
UINT16 EFIAPI AsmReadFs (VOID);
UINT16 EFIAPI AsmReadGs (VOID);
UINT16 EFIAPI AsmReadSs (VOID);
/// Loads DS, ES, FS, GS and SS with one data selector.
VOID   EFIAPI AsmLoadDataSegments (IN UINT16 Selector);
VOID   EFIAPI CpuPause (VOID);
VOID   EFIAPI EnableInterrupts (VOID);
VOID   EFIAPI DisableInterrupts (VOID);
// Returns the earlier interrupt state. Hand it to SetInterruptState afterwards, rather than
// calling EnableInterrupts, so that nested critical sections do not enable interrupts too early.
BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID);
BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState);

EXTERN_C_END

#endif
