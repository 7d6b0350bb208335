/** @file
  SMM access on S3 resume: EFI_PEI_MM_ACCESS_PPI over the host bridge's
  SMRAM control register (reached through ports 0xCF8/0xCFC), describing
  the regions of the SMRAM reserve HOB.
**/
#include "SystemAgent.h"

#include <Guid/SmramMemoryReserve.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MmAccess.h>

// Publishes a PPI that opens, closes and locks SMRAM during S3 resume. InstallSmmAccessPpi copies
// the region descriptors out of the HOB into a pool instance, and the PPI functions get back to
// that instance from the This pointer. Two states are kept in step: the flags in the copied
// descriptors and the host bridge register, which has one set of bits for all regions. The usual
// order is open, close, lock; once the lock bit is set, open and close fail.
#define SMM_ACCESS_SIGNATURE       0x61733534U
#define PCI_CONFIG_ADDRESS_PORT    0xCF8
#define PCI_CONFIG_DATA_PORT       0xCFC
// Both offsets count from the HOB start: the generic header and GUID take 0x18 bytes, then comes
// the UINT32 count, and the descriptors follow at the next 8-byte boundary, 0x20.
#define SMRAM_HOB_COUNT_OFFSET     0x18
#define SMRAM_HOB_DESCRIPTORS      0x20

typedef struct {
  UINT32                 Signature;
  UINT32                 Reserved;
  // Embedded rather than pointed to, because InstanceOf finds the instance by subtracting this
  // member's offset.
  EFI_PEI_MM_ACCESS_PPI  Ppi;
  UINT32                 DescriptorCount;
  // Pool copy owned by the instance; state changes are made here and do not reach the HOB.
  EFI_SMRAM_DESCRIPTOR   *Descriptors;
} SMM_ACCESS_INSTANCE;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (SMM_ACCESS_INSTANCE) == 0x24, "SMM_ACCESS_INSTANCE size");
STATIC_ASSERT (OFFSET_OF (SMM_ACCESS_INSTANCE, Ppi) == 0x08, "SMM_ACCESS_INSTANCE.Ppi");
// On IA32 the PPI takes 0x14 bytes, four pointers plus two BOOLEANs padded to four, so the count
// lands at 0x08 + 0x14 = 0x1C.
STATIC_ASSERT (OFFSET_OF (SMM_ACCESS_INSTANCE, DescriptorCount) == 0x1C, "SMM_ACCESS_INSTANCE.DescriptorCount");
STATIC_ASSERT (OFFSET_OF (SMM_ACCESS_INSTANCE, Descriptors) == 0x20, "SMM_ACCESS_INSTANCE.Descriptors");
#endif

STATIC
SMM_ACCESS_INSTANCE *
InstanceOf (
  IN EFI_PEI_MM_ACCESS_PPI  *This
  )
{
  return (SMM_ACCESS_INSTANCE *)((UINT8 *)This - OFFSET_OF (SMM_ACCESS_INSTANCE, Ppi));
}

STATIC
UINT8
ReadSmramc (
  VOID
  )
{
  // Bit 31 enables the configuration cycle. The address port is shared with other users of this
  // mechanism, so it is written again before each data access. The data port is used without a
  // byte offset, so HB_SMRAMC must be a multiple of four.
  IoWrite32 (PCI_CONFIG_ADDRESS_PORT, 0x80000000U | HB_SMRAMC);
  return IoRead8 (PCI_CONFIG_DATA_PORT);
}

STATIC
VOID
WriteSmramc (
  IN UINT8  Value
  )
{
  IoWrite32 (PCI_CONFIG_ADDRESS_PORT, 0x80000000U | HB_SMRAMC);
  IoWrite8 (PCI_CONFIG_DATA_PORT, Value);
}

STATIC
EFI_STATUS
EFIAPI
SmmAccessOpen (
  IN EFI_PEI_SERVICES       **PeiServices,
  IN EFI_PEI_MM_ACCESS_PPI  *This,
  IN UINTN                  DescriptorIndex
  )
{
  SMM_ACCESS_INSTANCE  *Instance = InstanceOf (This);
  if (DescriptorIndex >= Instance->DescriptorCount) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_SMRAM_DESCRIPTOR  *Region = &Instance->Descriptors[DescriptorIndex];
  if ((Region->RegionState & EFI_MMRAM_LOCKED) != 0) {
    return EFI_DEVICE_ERROR;
  }

  UINT8  Smramc = ReadSmramc ();
  // The register may have been locked without going through this PPI. The flag is recorded so that
  // the next call for this region fails without touching the ports.
  if ((Smramc & SMRAMC_D_LCK) != 0) {
    Region->RegionState |= EFI_MMRAM_LOCKED;
    return EFI_DEVICE_ERROR;
  }

  // The index has no part in the value written: the register opens SMRAM as a whole, and the index
  // only picks whose flags change.
  WriteSmramc ((UINT8)((Smramc & ~SMRAMC_D_CLS) | SMRAMC_D_OPEN));
  // The cast widens the mask before it is inverted; a 32-bit complement would also clear the upper
  // half of the 64-bit RegionState.
  Region->RegionState &= ~(UINT64)(EFI_MMRAM_CLOSED | EFI_ALLOCATED);
  Region->RegionState |= EFI_MMRAM_OPEN;
  This->OpenState      = TRUE;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
SmmAccessClose (
  IN EFI_PEI_SERVICES       **PeiServices,
  IN EFI_PEI_MM_ACCESS_PPI  *This,
  IN UINTN                  DescriptorIndex
  )
{
  SMM_ACCESS_INSTANCE  *Instance = InstanceOf (This);
  if (DescriptorIndex >= Instance->DescriptorCount) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_SMRAM_DESCRIPTOR  *Region = &Instance->Descriptors[DescriptorIndex];
  if ((Region->RegionState & (EFI_MMRAM_LOCKED | EFI_MMRAM_CLOSED)) != 0) {
    return EFI_DEVICE_ERROR;
  }

  UINT8  Smramc = ReadSmramc ();
  if ((Smramc & SMRAMC_D_LCK) != 0) {
    Region->RegionState |= EFI_MMRAM_LOCKED;
    return EFI_DEVICE_ERROR;
  }

  WriteSmramc ((UINT8)(Smramc & ~SMRAMC_D_OPEN));
  Region->RegionState &= ~(UINT64)EFI_MMRAM_OPEN;
  Region->RegionState |= EFI_MMRAM_CLOSED | EFI_ALLOCATED;

  // OpenState covers all regions. With two open, closing the first leaves it TRUE and closing the
  // second makes it FALSE, and SmmAccessLock refuses until then.
  BOOLEAN  AnyOpen = FALSE;
  for (UINT32 Index = 0; Index < Instance->DescriptorCount; Index++) {
    if ((Instance->Descriptors[Index].RegionState & EFI_MMRAM_OPEN) != 0) {
      AnyOpen = TRUE;
    }
  }

  This->OpenState = AnyOpen;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
SmmAccessLock (
  IN EFI_PEI_SERVICES       **PeiServices,
  IN EFI_PEI_MM_ACCESS_PPI  *This,
  IN UINTN                  DescriptorIndex
  )
{
  SMM_ACCESS_INSTANCE  *Instance = InstanceOf (This);
  if (DescriptorIndex >= Instance->DescriptorCount) {
    return EFI_INVALID_PARAMETER;
  }

  if (This->OpenState) {
    return EFI_DEVICE_ERROR;
  }

  Instance->Descriptors[DescriptorIndex].RegionState |= EFI_MMRAM_LOCKED;
  This->LockState = TRUE;
  // D_LCK holds until the next reset, so locking one region ends opening and closing for all of
  // them.
  WriteSmramc ((UINT8)(ReadSmramc () | SMRAMC_D_LCK));
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
SmmAccessGetCapabilities (
  IN EFI_PEI_SERVICES          **PeiServices,
  IN EFI_PEI_MM_ACCESS_PPI     *This,
  IN OUT UINTN                 *MmramMapSize,
  IN OUT EFI_MMRAM_DESCRIPTOR  *MmramMap
  )
{
  SMM_ACCESS_INSTANCE  *Instance = InstanceOf (This);
  // Descriptors are 32 bytes, so two regions need 64. A caller offering 32 gets
  // EFI_BUFFER_TOO_SMALL, an untouched map and 64 in MmramMapSize, and can retry with that size.
  UINTN                Needed    = Instance->DescriptorCount * sizeof (EFI_SMRAM_DESCRIPTOR);
  EFI_STATUS           Status    = EFI_SUCCESS;
  if (*MmramMapSize < Needed) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    CopyMem (MmramMap, Instance->Descriptors, Needed);
  }

  *MmramMapSize = Needed;
  return Status;
}

EFI_STATUS
EFIAPI
InstallSmmAccessPpi (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  // Success here does not mean that the PPI exists: on other boot paths nothing is installed.
  if (BootMode != BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }

  // Both allocations must outlive this function, as the PPI database keeps pointers to them. PEI
  // pool is not given back, so the error returns below free nothing.
  SMM_ACCESS_INSTANCE     *Instance   = (SMM_ACCESS_INSTANCE *)AllocateZeroPool (sizeof (SMM_ACCESS_INSTANCE));
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocateZeroPool (sizeof (EFI_PEI_PPI_DESCRIPTOR));
  if ((Instance == NULL) || (Descriptor == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  PciExpressRead32 (HOST_BRIDGE_CONFIG (0));

  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gEfiSmmPeiSmramMemoryReserveGuid);
  if (Hob == NULL) {
    return EFI_NOT_FOUND;
  }

  //
  // Only the descriptors the HOB really holds are taken, whatever its count
  // says.
  //
  UINT32  Count;
  CopyMem (&Count, (UINT8 *)Hob + SMRAM_HOB_COUNT_OFFSET, sizeof (Count));
  // A HOB length of 0x60 leaves room for (0x60 - 0x20) / 0x20 = 2 descriptors, so a count of 5
  // becomes 2. The length test keeps a short HOB from wrapping the subtraction.
  UINT32  Room = (Hob->Header.HobLength > SMRAM_HOB_DESCRIPTORS)
                   ? (UINT32)((Hob->Header.HobLength - SMRAM_HOB_DESCRIPTORS) / sizeof (EFI_SMRAM_DESCRIPTOR)) : 0;
  if (Count > Room) {
    Count = Room;
  }

  // With no regions the PPI is still installed; Descriptors stays NULL and is not indexed, because
  // any index fails the range check.
  if (Count != 0) {
    Instance->Descriptors = (EFI_SMRAM_DESCRIPTOR *)AllocateZeroPool (Count * sizeof (EFI_SMRAM_DESCRIPTOR));
    if (Instance->Descriptors == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    CopyMem (Instance->Descriptors, (UINT8 *)Hob + SMRAM_HOB_DESCRIPTORS, Count * sizeof (EFI_SMRAM_DESCRIPTOR));
  }

  // The instance is completed before the install call, since that call can run notifications that
  // use the PPI at once.
  Instance->Signature           = SMM_ACCESS_SIGNATURE;
  Instance->DescriptorCount     = Count;
  Instance->Ppi.Open            = SmmAccessOpen;
  Instance->Ppi.Close           = SmmAccessClose;
  Instance->Ppi.Lock            = SmmAccessLock;
  Instance->Ppi.GetCapabilities = SmmAccessGetCapabilities;

  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid  = &gEfiPeiMmAccessPpiGuid;
  Descriptor->Ppi   = &Instance->Ppi;
  return PeiServicesInstallPpi (Descriptor);
}
