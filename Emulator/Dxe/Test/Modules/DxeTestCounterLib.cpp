/** @file
  A library with one global, linked by two test images.
**/
#include <Uefi.h>

UINTN  mDxeTestCounter;

EXTERN_C
EFI_STATUS
EFIAPI
DxeTestCounterLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mDxeTestCounter++;
  return EFI_SUCCESS;
}

UINTN DxeTestCounterBump (VOID)
{
  return ++mDxeTestCounter;
}

UINTN DxeTestCounterValue (VOID)
{
  return mDxeTestCounter;
}

VOID *DxeTestCounterAddress (VOID)
{
  return &mDxeTestCounter;
}
