/** @file
  The interrupt-flag intrinsics.  Nothing interrupts module code on the host,
  so the flag is only remembered per image for SaveAndDisableInterrupts and
  SetInterruptState.
**/
#include <Base.h>
#include <Library/BaseLib.h>

static BOOLEAN  mInterruptsEnabled = FALSE;

VOID EFIAPI EnableInterrupts (VOID)
{
  mInterruptsEnabled = TRUE;
}

VOID EFIAPI DisableInterrupts (VOID)
{
  mInterruptsEnabled = FALSE;
}

BOOLEAN EFIAPI SaveAndDisableInterrupts (VOID)
{
  BOOLEAN  Previous = mInterruptsEnabled;

  mInterruptsEnabled = FALSE;
  return Previous;
}

BOOLEAN EFIAPI SetInterruptState (IN BOOLEAN InterruptState)
{
  mInterruptsEnabled = InterruptState;
  return InterruptState;
}
