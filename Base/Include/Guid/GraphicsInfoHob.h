/** @file
  EFI_PEI_GRAPHICS_INFO_HOB: the frame buffer and mode the pre-EFI
  graphics set up, for the later phases' graphics output.
**/
#ifndef GUID_GRAPHICS_INFO_HOB_H_
#define GUID_GRAPHICS_INFO_HOB_H_

#include <PiPei.h>
#include <Ppi/Graphics.h>

inline EFI_GUID gEfiGraphicsInfoHobGuid =
  { 0x39f62cce, 0x6825, 0x4669, { 0xbb, 0x56, 0x54, 0x1a, 0xba, 0x75, 0x3a, 0x07 } };

typedef struct {
  EFI_PHYSICAL_ADDRESS               FrameBufferBase;
  UINT32                             FrameBufferSize;
  EFI_PEI_GRAPHICS_MODE_INFORMATION  GraphicsMode;
} EFI_PEI_GRAPHICS_INFO_HOB;

STATIC_ASSERT (sizeof (EFI_PEI_GRAPHICS_INFO_HOB) == 0x30, "EFI_PEI_GRAPHICS_INFO_HOB size");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_GRAPHICS_INFO_HOB, FrameBufferSize) == 0x08, "EFI_PEI_GRAPHICS_INFO_HOB.FrameBufferSize");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_GRAPHICS_INFO_HOB, GraphicsMode) == 0x0C, "EFI_PEI_GRAPHICS_INFO_HOB.GraphicsMode");

#endif
