/** @file
  A library whose constructor and destructor leave a variable behind, so a
  test can see that the image glue ran them.
**/
#include <Uefi.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include "DxeTestModules.h"

STATIC UINT8  mRan = 1;

EXTERN_C
EFI_STATUS
EFIAPI
DxeTestRecordLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return gRT->SetVariable ((CHAR16 *)u"RecordLibConstructor", &gDxeTestVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                           sizeof (mRan), &mRan);
}

EXTERN_C
EFI_STATUS
EFIAPI
DxeTestRecordLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return gRT->SetVariable ((CHAR16 *)u"RecordLibDestructor", &gDxeTestVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                           sizeof (mRan), &mRan);
}
