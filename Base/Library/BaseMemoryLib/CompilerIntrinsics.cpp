/** @file
  The C symbols a compiler emits calls to even in freestanding code: block
  copies and fills for structure assignment and initialisation, and
  comparisons.  Module images have no C library, so they get these.

  Also __cxa_pure_virtual, referenced from the virtual table of any class
  with a pure virtual function: reaching it means a call through a
  half-built or destroyed object, so it stops the machine.
**/
#include <Base.h>
#include "MemLibInternal.h"

extern "C" {

void *
memcpy (void *Destination, const void *Source, size_t Length)
{
  return MemLibInternal::Move (Destination, Source, Length);
}

void *
memmove (void *Destination, const void *Source, size_t Length)
{
  return MemLibInternal::Move (Destination, Source, Length);
}

void *
memset (void *Buffer, int Value, size_t Length)
{
  return MemLibInternal::Fill (Buffer, Length, (UINT8)Value);
}

int
memcmp (const void *First, const void *Second, size_t Length)
{
  INTN  Result;

  Result = MemLibInternal::Compare (First, Second, Length);
  return (Result < 0) ? -1 : (Result > 0) ? 1 : 0;
}

void
__cxa_pure_virtual (void)
{
  __builtin_trap ();
}

}
