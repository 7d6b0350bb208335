/** @file
  EFI_PEI_READ_ONLY_VARIABLE2_PPI: reads UEFI variables before the boot
  services exist.
**/
#ifndef PPI_READ_ONLY_VARIABLE2_H_
#define PPI_READ_ONLY_VARIABLE2_H_

#include <PiPei.h>

typedef struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI EFI_PEI_READ_ONLY_VARIABLE2_PPI;

//
// GetVariable: EFI_SUCCESS with the data and its size; EFI_NOT_FOUND;
// EFI_BUFFER_TOO_SMALL with the size needed in *DataSize;
// EFI_INVALID_PARAMETER for a missing name, GUID or size pointer (or data
// pointer when data is to be returned).
//
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_VARIABLE2)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VariableGuid, OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
//
// NextVariableName: an empty name starts the walk; EFI_NOT_FOUND after the
// last one; EFI_BUFFER_TOO_SMALL with the size needed (in bytes).
//
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName, IN OUT EFI_GUID *VariableGuid);

struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2            GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2  NextVariableName;
};

inline EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid =
  { 0x2ab86ef5, 0xecb5, 0x4134, { 0xb5, 0x56, 0x38, 0x54, 0xca, 0x1f, 0xe1, 0xb4 } };

#endif
