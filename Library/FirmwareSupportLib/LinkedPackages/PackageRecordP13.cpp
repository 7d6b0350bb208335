/** @file
  Constructor of the package whose version record is "p13".
**/
#include <Uefi.h>
#include <Library/FirmwareSupportLib.h>
#include "PackageRecords.h"

EXTERN_C EFI_STATUS
EFIAPI
PackageRecordP13Constructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  AddComponentVersionRecord (gPackageRecordP13.Bytes, sizeof (gPackageRecordP13.Bytes));
  return EFI_SUCCESS;
}
