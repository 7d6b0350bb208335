/** @file
  Pool services for the library tests when no pre-EFI memory allocation
  library is built in this tree; a test can make the pool run dry.
**/
#include <Library/MemoryAllocationLib.h>

#include <cstdlib>
#include <cstring>

bool  gTestPoolExhausted = false;

extern "C" VOID *EFIAPI
AllocatePool (IN UINTN AllocationSize)
{
  return gTestPoolExhausted ? nullptr : std::malloc (AllocationSize);
}

extern "C" VOID *EFIAPI
AllocateZeroPool (IN UINTN AllocationSize)
{
  return gTestPoolExhausted ? nullptr : std::calloc (1, AllocationSize);
}

extern "C" VOID EFIAPI
FreePool (IN VOID *Buffer)
{
  std::free (Buffer);
}
