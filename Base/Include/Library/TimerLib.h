/** @file
  Delays and the performance counter.
**/
#ifndef TIMER_LIB_H_
#define TIMER_LIB_H_

#include <Base.h>

/* Declares delays in microseconds and nanoseconds and a raw tick counter, whose tick counts
   GetTimeInNanoSecond turns into time. */
EXTERN_C_BEGIN

UINTN  EFIAPI MicroSecondDelay (IN UINTN MicroSeconds);
UINTN  EFIAPI NanoSecondDelay (IN UINTN NanoSeconds);
UINT64 EFIAPI GetPerformanceCounter (VOID);
UINT64 EFIAPI GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL);
UINT64 EFIAPI GetTimeInNanoSecond (IN UINT64 Ticks);

EXTERN_C_END

#endif
