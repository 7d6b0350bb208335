/** @file
  Memory copy, fill, compare and scan, and GUID helpers.
**/
#ifndef BASE_MEMORY_LIB_H_
#define BASE_MEMORY_LIB_H_

#include <Base.h>

/* Offers raw buffer and GUID primitives with C linkage, working directly on memory the caller owns
   and sizes. */
EXTERN_C_BEGIN

VOID   *EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
/* Length precedes Value, the reverse of the C memset order; swapped arguments may still compile. */
VOID   *EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
/* Length is in bytes: 8 fills four UINT16 elements. It must be a multiple of the element size. */
VOID   *EFIAPI SetMem16 (OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value);
VOID   *EFIAPI SetMem32 (OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value);
VOID   *EFIAPI SetMem64 (OUT VOID *Buffer, IN UINTN Length, IN UINT64 Value);
VOID   *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);
INTN    EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID   *EFIAPI ScanMem8 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT8 Value);
GUID   *EFIAPI CopyGuid (OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid);
BOOLEAN EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);
BOOLEAN EFIAPI IsZeroGuid (IN CONST GUID *Guid);
BOOLEAN EFIAPI IsZeroBuffer (IN CONST VOID *Buffer, IN UINTN Length);

EXTERN_C_END

#endif
