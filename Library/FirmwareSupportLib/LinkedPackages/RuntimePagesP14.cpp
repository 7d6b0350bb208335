/** @file
  The C library's runtime-pages constructor: adds the library's record a
  second time and reserves its runtime pages below 4 GiB.
**/
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/FirmwareSupportLib.h>
#include "PackageRecords.h"

STATIC EFI_PHYSICAL_ADDRESS  mRuntimePages;

EXTERN_C EFI_STATUS
EFIAPI
RuntimePagesP14Constructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  AddComponentVersionRecord (gPackageRecordP14.Bytes, sizeof (gPackageRecordP14.Bytes));
  mRuntimePages = 0xFFFFFFFF;
  if (EFI_ERROR (gBS->AllocatePages (AllocateMaxAddress, EfiRuntimeServicesData, RUNTIME_PAGES_SIZE >> 12, &mRuntimePages))) {
    mRuntimePages = 0;
  }

  return EFI_SUCCESS;
}
