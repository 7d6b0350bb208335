/** @file
  Constructor of the package whose version record is "p21".
**/
#include <Uefi.h>
#include <Library/FirmwareSupportLib.h>
#include "PackageRecords.h"

EXTERN_C EFI_STATUS
EFIAPI
PackageRecordP21Constructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  AddComponentVersionRecord (gPackageRecordP21.Bytes, sizeof (gPackageRecordP21.Bytes));
  return EFI_SUCCESS;
}
