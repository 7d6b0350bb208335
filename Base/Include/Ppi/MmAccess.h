/** @file
  EFI_PEI_MM_ACCESS_PPI: opens, closes and locks the MM (SMM) RAM regions
  and reports them.
**/
#ifndef PPI_MM_ACCESS_H_
#define PPI_MM_ACCESS_H_

#include <PiPei.h>

/* Pre-EFI code looks this table up by its GUID, asks GetCapabilities for the region map, then
   passes an index into that map to Open, Close or Lock. Each function type takes the table as its
   This argument, so the struct name is declared here before its body. */
typedef struct _EFI_PEI_MM_ACCESS_PPI EFI_PEI_MM_ACCESS_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_OPEN)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_ACCESS_PPI *This, IN UINTN DescriptorIndex);
typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_CLOSE)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_ACCESS_PPI *This, IN UINTN DescriptorIndex);
typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_LOCK)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_ACCESS_PPI *This, IN UINTN DescriptorIndex);
typedef EFI_STATUS (EFIAPI *EFI_PEI_MM_CAPABILITIES)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_ACCESS_PPI *This, IN OUT UINTN *MmramMapSize, IN OUT EFI_MMRAM_DESCRIPTOR *MmramMap);

struct _EFI_PEI_MM_ACCESS_PPI {
  EFI_PEI_MM_OPEN          Open;
  EFI_PEI_MM_CLOSE         Close;
  EFI_PEI_MM_LOCK          Lock;
  EFI_PEI_MM_CAPABILITIES  GetCapabilities;
  BOOLEAN                  LockState;
  BOOLEAN                  OpenState;
};

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (OFFSET_OF (EFI_PEI_MM_ACCESS_PPI, LockState) == 16, "MM access PPI layout");
/* Four 4-byte pointers take 16 bytes and the two flags end at 18, which pointer alignment pads to
   20. */
STATIC_ASSERT (sizeof (EFI_PEI_MM_ACCESS_PPI) == 20, "EFI_PEI_MM_ACCESS_PPI is 20 bytes on IA32");
#endif

/* An inline variable (C++17) has one definition however many source files of a program include
   this header. */
inline EFI_GUID gEfiPeiMmAccessPpiGuid =
  { 0x268f33a9, 0xcccd, 0x48be, { 0x88, 0x17, 0x86, 0x05, 0x3a, 0xc3, 0x2e, 0xd6 } };

#endif
