/** @file
  FLASH_ACCESS_PPI: hardware-sequenced access to the platform's SPI flash
  through the PCH SPI controller (bus 0, device 31, function 5): region
  read, write and erase, the discoverable parameters and JEDEC id of a
  flash component, the flash status register, region bounds, and the PCH
  and processor soft straps of the flash descriptor.
**/
#ifndef FLASH_ACCESS_PPI_H_
#define FLASH_ACCESS_PPI_H_

#include <PiPei.h>

inline EFI_GUID gFlashAccessPpiGuid = { 0xDADE7CE3, 0x6971, 0x4B75, { 0x82, 0x5E, 0x0E, 0xE0, 0xEB, 0x17, 0x72, 0x2D } };

#define FLASH_ACCESS_PPI_REVISION  1

//
// Flash regions: the descriptor's regions 0-5, and 6 for the whole flash.
//
#define FLASH_REGION_DESCRIPTOR     0
#define FLASH_REGION_BIOS           1
#define FLASH_REGION_ME             2
#define FLASH_REGION_GBE            3
#define FLASH_REGION_PLATFORM_DATA  4
#define FLASH_REGION_DEVICE_EXP     5
#define FLASH_REGION_ALL            6

typedef struct _FLASH_ACCESS_PPI FLASH_ACCESS_PPI;

typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_READ)(IN FLASH_ACCESS_PPI *This, IN UINT32 Region, IN UINT32 Address,
                                               IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_WRITE)(IN FLASH_ACCESS_PPI *This, IN UINT32 Region, IN UINT32 Address,
                                                IN UINT32 ByteCount, IN UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_ERASE)(IN FLASH_ACCESS_PPI *This, IN UINT32 Region, IN UINT32 Address,
                                                IN UINT32 ByteCount);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_READ_SFDP)(IN FLASH_ACCESS_PPI *This, IN UINT8 Component, IN UINT32 Address,
                                                    IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_READ_JEDEC_ID)(IN FLASH_ACCESS_PPI *This, IN UINT8 Component,
                                                        IN UINT32 ByteCount, OUT UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_STATUS)(IN FLASH_ACCESS_PPI *This, IN UINT32 ByteCount, IN OUT UINT8 *Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_GET_REGION)(IN FLASH_ACCESS_PPI *This, IN UINT32 Region, OUT UINT32 *Base,
                                                     OUT UINT32 *Size);
typedef EFI_STATUS (EFIAPI *FLASH_ACCESS_READ_STRAP)(IN FLASH_ACCESS_PPI *This, IN UINT32 Offset, IN UINT32 Length,
                                                     OUT VOID *Buffer);

struct _FLASH_ACCESS_PPI {
  UINT32                      Revision;          // a byte in a 32-bit field
  FLASH_ACCESS_READ           ReadFlash;         // slot 0
  FLASH_ACCESS_WRITE          WriteFlash;        // slot 1
  FLASH_ACCESS_ERASE          EraseFlash;        // slot 2
  FLASH_ACCESS_READ_SFDP      ReadFlashSfdp;     // slot 3
  FLASH_ACCESS_READ_JEDEC_ID  ReadFlashJedecId;  // slot 4
  FLASH_ACCESS_STATUS         WriteFlashStatus;  // slot 5
  FLASH_ACCESS_STATUS         ReadFlashStatus;   // slot 6
  FLASH_ACCESS_GET_REGION     GetFlashRegion;    // slot 7
  FLASH_ACCESS_READ_STRAP     ReadPchStrap;      // slot 8
  FLASH_ACCESS_READ_STRAP     ReadCpuStrap;      // slot 9
};

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (FLASH_ACCESS_PPI) == 44, "FLASH_ACCESS_PPI size");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_PPI, ReadFlash) == 4, "FLASH_ACCESS_PPI.ReadFlash");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_PPI, ReadFlashJedecId) == 20, "FLASH_ACCESS_PPI.ReadFlashJedecId");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_PPI, GetFlashRegion) == 32, "FLASH_ACCESS_PPI.GetFlashRegion");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_PPI, ReadCpuStrap) == 40, "FLASH_ACCESS_PPI.ReadCpuStrap");
#endif

#endif
