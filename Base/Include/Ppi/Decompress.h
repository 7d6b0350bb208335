/** @file
  EFI_PEI_DECOMPRESS_PPI: opens a compression section.  The output buffer
  is allocated by the PPI and holds the sections the compression section
  carried.
**/
#ifndef PPI_DECOMPRESS_H_
#define PPI_DECOMPRESS_H_

#include <PiPei.h>

typedef struct _EFI_PEI_DECOMPRESS_PPI EFI_PEI_DECOMPRESS_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_DECOMPRESS_DECOMPRESS)(IN CONST EFI_PEI_DECOMPRESS_PPI *This,
                                                           IN CONST EFI_COMPRESSION_SECTION *InputSection,
                                                           OUT VOID **OutputBuffer, OUT UINTN *OutputSize);

struct _EFI_PEI_DECOMPRESS_PPI {
  EFI_PEI_DECOMPRESS_DECOMPRESS  Decompress;
};

inline EFI_GUID gEfiPeiDecompressPpiGuid =
  { 0x1a36e4e7, 0xfab6, 0x476a, { 0x8e, 0x75, 0x69, 0x5a, 0x05, 0x76, 0xfd, 0xd7 } };

#endif
