/** @file
  EFI_PEI_GRAPHICS_PPI: brings up the integrated graphics before memory
  is fully set up and reports the mode it set.
**/
#ifndef PPI_GRAPHICS_H_
#define PPI_GRAPHICS_H_

#include <PiPei.h>

//
// The graphics mode records, in the layout of the boot-service graphics
// output protocol.
//
typedef struct {
  // These masks matter only when PixelFormat selects the bit-mask layout.
  UINT32  RedMask;
  UINT32  GreenMask;
  UINT32  BlueMask;
  UINT32  ReservedMask;
} EFI_PEI_GRAPHICS_PIXEL_BITMASK;

typedef struct {
  UINT32                          Version;
  UINT32                          HorizontalResolution;
  UINT32                          VerticalResolution;
  UINT32                          PixelFormat;
  EFI_PEI_GRAPHICS_PIXEL_BITMASK  PixelInformation;
  // Can exceed HorizontalResolution when rows are padded, so use it to step between rows. With
  // 1366 visible and 1376 per line, row 2 starts at pixel 2752.
  UINT32                          PixelsPerScanLine;
} EFI_PEI_GRAPHICS_MODE_INFORMATION;
STATIC_ASSERT (sizeof (EFI_PEI_GRAPHICS_MODE_INFORMATION) == 0x24, "graphics mode information is 0x24 bytes");

// On IA32 the members end at byte 28; the 8-byte alignment of FrameBufferBase rounds the size up
// to 0x20.
typedef struct {
  UINT32                             MaxMode;
  UINT32                             Mode;
  EFI_PEI_GRAPHICS_MODE_INFORMATION  *Info;
  UINTN                              SizeOfInfo;
  EFI_PHYSICAL_ADDRESS               FrameBufferBase;
  UINTN                              FrameBufferSize;
} EFI_PEI_GRAPHICS_OUTPUT_MODE;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (EFI_PEI_GRAPHICS_OUTPUT_MODE) == 0x20, "graphics output mode is 0x20 bytes on IA32");
#endif

// The policy is untyped here, so caller and implementation must agree on its layout.
typedef EFI_STATUS (EFIAPI *EFI_PEI_GRAPHICS_INIT)(IN VOID *GraphicsPolicyPtr);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GRAPHICS_GET_MODE)(IN OUT EFI_PEI_GRAPHICS_OUTPUT_MODE *Mode);

// Call GraphicsPpiInit first, since GraphicsPpiGetMode reports the mode which that call set.
typedef struct {
  EFI_PEI_GRAPHICS_INIT      GraphicsPpiInit;
  EFI_PEI_GRAPHICS_GET_MODE  GraphicsPpiGetMode;
} EFI_PEI_GRAPHICS_PPI;

inline EFI_GUID gEfiPeiGraphicsPpiGuid =
  { 0x6ecd1463, 0x4a4a, 0x461b, { 0xaf, 0x5f, 0x5a, 0x33, 0xe3, 0xb2, 0x16, 0x2b } };

#endif
