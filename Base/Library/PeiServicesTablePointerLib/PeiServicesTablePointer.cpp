/** @file
  Keeps the PEI services table pointer in an image global.  Each module
  image has its own copy, set by the constructor the image glue runs before
  the entry point.
**/
#include <PiPei.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesTablePointerLib.h>

static CONST EFI_PEI_SERVICES  **mPeiServices = NULL;

CONST EFI_PEI_SERVICES **EFIAPI GetPeiServicesTablePointer (VOID)
{
  ASSERT (mPeiServices != NULL);
  return mPeiServices;
}

VOID EFIAPI SetPeiServicesTablePointer (IN CONST EFI_PEI_SERVICES **PeiServicesTablePointer)
{
  ASSERT (PeiServicesTablePointer != NULL);
  mPeiServices = PeiServicesTablePointer;
}

extern "C" EFI_STATUS EFIAPI PeiServicesTablePointerLibConstructor (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  mPeiServices = PeiServices;
  return EFI_SUCCESS;
}
