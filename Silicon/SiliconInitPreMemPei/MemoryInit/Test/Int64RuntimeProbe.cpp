/** @file
  A memory-init object that divides 64-bit values with the compiler's own
  runtime: the build must refuse it.
**/
#include <Base.h>

UINT64
EFIAPI
Int64RuntimeProbe (
  IN UINT64  Dividend,
  IN UINT64  Divisor
  )
{
  return Dividend / Divisor;
}
