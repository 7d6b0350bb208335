/** @file
  Constructor of the package whose version record is "p14".
**/
#include <Uefi.h>
#include <Library/FirmwareSupportLib.h>
#include "PackageRecords.h"

EXTERN_C EFI_STATUS
EFIAPI
PackageRecordP14Constructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  AddComponentVersionRecord (gPackageRecordP14.Bytes, sizeof (gPackageRecordP14.Bytes));
  return EFI_SUCCESS;
}
