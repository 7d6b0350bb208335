/** @file
  Constructor of the package whose version record is "p2".
**/
#include <Uefi.h>
#include <Library/FirmwareSupportLib.h>
#include "PackageRecords.h"

EXTERN_C EFI_STATUS
EFIAPI
PackageRecordP2Constructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  AddComponentVersionRecord (gPackageRecordP2.Bytes, sizeof (gPackageRecordP2.Bytes));
  return EFI_SUCCESS;
}
