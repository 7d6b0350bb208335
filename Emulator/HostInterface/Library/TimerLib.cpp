/** @file
  TimerLib over the host interface.  Delays and the performance counter run
  on the machine's virtual clock, so a delay costs no real time.
**/
#include <Base.h>
#include <Library/TimerLib.h>
#include <FwHostInterface.h>

UINTN EFIAPI MicroSecondDelay (IN UINTN MicroSeconds)
{
  FwHostMicroSecondDelay (MicroSeconds);
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay (IN UINTN NanoSeconds)
{
  //
  // The host delays in whole microseconds; round up so a delay is never
  // shorter than asked for.
  //
  FwHostMicroSecondDelay (((UINT64)NanoSeconds + 999) / 1000);
  return NanoSeconds;
}

UINT64 EFIAPI GetPerformanceCounter (VOID)
{
  return FwHostPerformanceCounter ();
}

UINT64 EFIAPI GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL)
{
  if (StartValue != NULL) {
    *StartValue = 0;
  }
  if (EndValue != NULL) {
    *EndValue = MAX_UINT64;
  }
  return FwHostPerformanceFrequency ();
}

UINT64 EFIAPI GetTimeInNanoSecond (IN UINT64 Ticks)
{
  UINT64  Frequency = FwHostPerformanceFrequency ();
  UINT64  Seconds;
  UINT64  Remainder;

  if (Frequency == 0) {
    return 0;
  }
  //
  // Split into whole seconds and the rest so the scaling cannot overflow
  // for any counter frequency up to 2^64 / 10^9 Hz.
  //
  Seconds   = Ticks / Frequency;
  Remainder = Ticks % Frequency;
  return Seconds * 1000000000ULL + (Remainder * 1000000000ULL) / Frequency;
}
