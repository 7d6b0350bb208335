/** @file
  Permanent memory is installed: caching for the memory found, the CPU HOB
  and the post-memory firmware volume.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/MtrrLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/FirmwareVolumeInfo2.h>

// Reacts to permanent memory being installed. OnPermanentMemoryInstalled reads the boot mode, has
// the MTRRs rebuilt from the resource HOBs, then adds the CPU HOB and announces the post-memory
// volume. Caching is written twice from one MTRR_SETTINGS buffer: first with flash alone, then
// with flash and the memory map. The helpers report no failures; the callback returns just the
// status of the boot mode query.
#define FLASH_TOP_BASE           0xFF000000ULL
#define FLASH_TOP_SIZE           SIZE_16MB
// The two values differ only in bit 2. They are compared with ==, so a reserved range with one
// more or one fewer attribute is not counted.
#define RESOURCE_ATTRIBUTES      0x3C07U
#define RESOURCE_ATTRIBUTES_S3   0x3C03U

namespace {

/// The largest power of two not above Value (Value > 0).
UINT64
LargestPowerOfTwo (
  IN UINT64  Value
  )
{
  // Zero has no highest set bit and would give an invalid shift; the caller's loop condition Base
  // < Top keeps it out.
  return 1ULL << HighBitSet64 (Value);
}

VOID
BuildCpuInfoHob (
  VOID
  )
{
  UINT32  MaxExtended = 0;
  UINT32  AddressSizes = 0;
  // Address width reported when the processor does not offer leaf 0x80000008.
  UINT8   MemorySpace = 36;

  AsmCpuid (0x80000000, &MaxExtended, nullptr, nullptr, nullptr);
  if (MaxExtended >= 0x80000008) {
    AsmCpuid (0x80000008, &AddressSizes, nullptr, nullptr, nullptr);
    // The cast keeps EAX bits 7:0, the physical address width, and drops the linear width above
    // it: 0x3027 gives 0x27, 39 bits.
    MemorySpace = (UINT8)AddressSizes;
  }

  EFI_HOB_CPU  *Hob = nullptr;
  if (EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_CPU, sizeof (EFI_HOB_CPU), (VOID **)&Hob))) {
    return;
  }

  Hob->SizeOfMemorySpace = MemorySpace;
  Hob->SizeOfIoSpace     = 16;
  ZeroMem (Hob->Reserved, sizeof (Hob->Reserved));
}

VOID
PublishPostMemoryFirmwareVolume (
  VOID
  )
{
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI  *Info = (EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI *)AllocateZeroPool (sizeof (*Info));
  if (Info == nullptr) {
    return;
  }

  VOID  *Descriptor = AllocatePpiDescriptor (EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &gEfiPeiFirmwareVolumeInfo2PpiGuid, Info);
  if (Descriptor == nullptr) {
    return;
  }

  // The volume header's file-system GUID (at +0x10) names its format.
  PhysicalMemoryRead (POST_MEMORY_VOLUME_BASE + 0x10, &Info->FvFormat, sizeof (EFI_GUID));
  Info->FvInfo               = (VOID *)(UINTN)POST_MEMORY_VOLUME_BASE;
  Info->FvInfoSize           = 0;
  Info->ParentFvName         = nullptr;
  Info->ParentFileName       = nullptr;
  Info->AuthenticationStatus = 0;
  (VOID)PeiServicesInstallPpi ((EFI_PEI_PPI_DESCRIPTOR *)Descriptor);
}

}  // namespace

VOID
EFIAPI
ProgramPostMemoryCaching (
  IN EFI_BOOT_MODE  BootMode
  )
{
  MTRR_SETTINGS  Settings;

  // The range calls below edit this buffer; the processor sees the result only at MtrrSetAllMtrrs.
  // Starting from zero drops the ranges set up before permanent memory.
  ZeroMem (&Settings, sizeof (Settings));
  (VOID)MtrrSetMemoryAttributeInMtrrSettings (&Settings, FLASH_TOP_BASE, FLASH_TOP_SIZE, CacheWriteProtected);
  MtrrSetAllMtrrs (&Settings);

  //
  // Memory below 4 GB: system memory, and reserved memory whose attributes
  // are exactly those of memory kept in this boot (S3 keeps it unlocked).
  //
  UINT32  Match = (BootMode == BOOT_ON_S3_RESUME) ? RESOURCE_ATTRIBUTES_S3 : RESOURCE_ATTRIBUTES;
  // Starts at 1 MB because the loop skips HOBs that begin below that address.
  UINT64  Total = SIZE_1MB;
  EFI_PEI_HOB_POINTERS  Hob;
  for (Hob.Raw = (UINT8 *)GetFirstHob (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
       Hob.Raw != nullptr;
       Hob.Raw = (UINT8 *)GetNextHob (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB (Hob))) {
    EFI_HOB_RESOURCE_DESCRIPTOR  *Resource = Hob.ResourceDescriptor;
    BOOLEAN  Counted = (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) ||
                       ((Resource->ResourceType == EFI_RESOURCE_MEMORY_RESERVED) &&
                        (Resource->ResourceAttribute == Match));
    // Only the start address is tested; a range that qualifies is added with its full length.
    if (Counted && (Resource->PhysicalStart >= SIZE_1MB) && (Resource->PhysicalStart < SIZE_4GB)) {
      Total += Resource->ResourceLength;
    }
  }

  // Rounds up to 256 MB so that a few large write-back ranges cover memory. A Total of 0x7B000000
  // gives a Top of 0x80000000.
  UINT64  Top = (Total + 0x0FFFFFFFULL) & ~0x0FFFFFFFULL;
  for (UINT64 Base = 0; Base < Top; ) {
    // Taking the largest piece first keeps each base aligned to its length, as variable MTRRs
    // require. A Top of 0xB0000000 splits into 0x80000000, 0x20000000 and 0x10000000.
    UINT64  Length = LargestPowerOfTwo (Top - Base);
    (VOID)MtrrSetMemoryAttributeInMtrrSettings (&Settings, Base, Length, CacheWriteBack);
    Base += Length;
  }

  // Takes the rounded-up tail back out of write-back, so this must follow the loop. With Total
  // 0x7B000000, the 0x5000000 bytes from there to 0x80000000 become uncacheable.
  if (Total != Top) {
    (VOID)MtrrSetMemoryAttributeInMtrrSettings (&Settings, Total, Top - Total, CacheUncacheable);
  }

  (VOID)MtrrSetMemoryAttributeInMtrrSettings (&Settings, 0xA0000, 0x20000, CacheUncacheable);
  (VOID)MtrrSetMemoryAttributeInMtrrSettings (&Settings, 0xC0000, 0x40000, CacheWriteProtected);
  MtrrSetAllMtrrs (&Settings);
}

EFI_STATUS
EFIAPI
OnPermanentMemoryInstalled (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // A failure does not stop the steps below; it is only handed back at the end.
  EFI_STATUS     Status   = PeiServicesGetBootMode (&BootMode);

  ProgramPostMemoryCaching (BootMode);
  BuildCpuInfoHob ();
  PublishPostMemoryFirmwareVolume ();
  return Status;
}
