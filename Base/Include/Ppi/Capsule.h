/** @file
  The capsule PPI: coalesces capsule fragments left in memory by the
  previous boot and records where they went.
**/
#ifndef PPI_CAPSULE_H_
#define PPI_CAPSULE_H_

#include <PiPei.h>

typedef EFI_STATUS (EFIAPI *PEI_CAPSULE_COALESCE)(IN EFI_PEI_SERVICES **PeiServices, IN OUT VOID **MemoryBase, IN OUT UINTN *MemSize);
typedef EFI_STATUS (EFIAPI *PEI_CAPSULE_CHECK_CAPSULE_UPDATE)(IN EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS (EFIAPI *PEI_CAPSULE_CREATE_STATE)(IN EFI_PEI_SERVICES **PeiServices, IN VOID *CapsuleBase, IN UINTN CapsuleSize);

typedef struct {
  PEI_CAPSULE_COALESCE              Coalesce;
  PEI_CAPSULE_CHECK_CAPSULE_UPDATE  CheckCapsuleUpdate;
  PEI_CAPSULE_CREATE_STATE          CreateState;
} PEI_CAPSULE_PPI;
typedef PEI_CAPSULE_PPI  EFI_PEI_CAPSULE_PPI;

inline EFI_GUID gEfiPeiCapsulePpiGuid =
  { 0x3acf33ee, 0xd892, 0x40f4, { 0xa2, 0xfc, 0x38, 0x54, 0xd2, 0xe1, 0x32, 0x3d } };

#endif
