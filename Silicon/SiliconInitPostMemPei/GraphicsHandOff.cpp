/** @file
  The pre-OS graphics hand-off: once the outside graphics module installs
  EFI_PEI_GRAPHICS_PPI, the integrated graphics device is mapped, the
  graphics module is started with the policy's configuration, the mode it
  set is published in EFI_PEI_GRAPHICS_INFO_HOB and the boot logo (a BMP)
  is drawn centred on the screen.
**/
#include "SystemAgent.h"

#include <Guid/GraphicsInfoHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <Ppi/Graphics.h>
#include <Ppi/Stall.h>

// 0x36 is the 14-byte file header plus the 0x28-byte info header, so the palette or the pixels can
// start no earlier than this offset.
#define BMP_HEADER_BYTES           0x36
#define BMP_INFO_HEADER_BYTES      0x28
// At 4 bytes for each output pixel this limit equals 4 GiB; staying below it keeps the output size
// within 32 bits.
#define BMP_PIXELS_LIMIT           0x40000000ULL

#pragma pack(push, 1)

/// A BMP's file header and BITMAPINFOHEADER.
typedef struct {
  CHAR8   Signature[2];
  UINT32  FileSize;
  UINT32  Reserved;
  UINT32  PixelDataOffset;
  UINT32  HeaderSize;
  UINT32  Width;
  UINT32  Height;
  UINT16  Planes;
  UINT16  BitsPerPixel;
  UINT32  Compression;
  UINT32  ImageSize;
  UINT32  XPixelsPerMeter;
  UINT32  YPixelsPerMeter;
  UINT32  ColorsUsed;
  UINT32  ImportantColors;
} BMP_IMAGE_HEADER;

#pragma pack(pop)

STATIC_ASSERT (sizeof (BMP_IMAGE_HEADER) == BMP_HEADER_BYTES, "BMP_IMAGE_HEADER size");
STATIC_ASSERT (OFFSET_OF (BMP_IMAGE_HEADER, HeaderSize) == 0x0E, "BMP_IMAGE_HEADER.HeaderSize");
STATIC_ASSERT (OFFSET_OF (BMP_IMAGE_HEADER, BitsPerPixel) == 0x1C, "BMP_IMAGE_HEADER.BitsPerPixel");

// The byte order matters: ShowPeiLogo reads each pixel as one little-endian UINT32, 0x00RRGGBB,
// and writes it to the frame buffer unchanged.
typedef struct {
  UINT8  Blue;
  UINT8  Green;
  UINT8  Red;
  UINT8  Reserved;
} BLT_PIXEL;

// Both pointers refer to the caller's blocks without copying them, so the blocks must stay in
// place until the notification has run.
STATIC CONST UINT8  *mGraphicsBlock;
STATIC CONST UINT8  *mGraphicsEarlyBlock;

STATIC
EFI_STATUS
EFIAPI
PeiStall (
  IN CONST EFI_PEI_SERVICES   **PeiServices,
  IN CONST EFI_PEI_STALL_PPI  *This,
  IN UINTN                    Microseconds
  )
{
  MicroSecondDelay (Microseconds);
  return EFI_SUCCESS;
}

// The first member is the resolution in microseconds.
STATIC CONST EFI_PEI_STALL_PPI  mStall = { 1, PeiStall };

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mStallPpi = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiStallPpiGuid,
  (VOID *)&mStall
};

STATIC EFI_STATUS EFIAPI OnGraphicsPpiReady (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                             IN VOID *Ppi);

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mGraphicsNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiGraphicsPpiGuid,
  OnGraphicsPpiReady
};

// Checks the header fields, then expands a 1, 4, 8 or 24 bit uncompressed BMP to 32-bit pixels,
// top row first. A NULL *BltBuffer asks for an allocation; otherwise the caller's buffer is used.
// Height and Width are written only once a large enough buffer is at hand.
EFI_STATUS
EFIAPI
ConvertBmpToBlt (
  IN     CONST VOID  *Image,
  IN     UINTN       ImageSize,
  IN OUT VOID        **BltBuffer,
  IN OUT UINTN       *BltBufferSize,
  OUT    UINTN       *Height,
  OUT    UINTN       *Width
  )
{
  if ((Image == NULL) || (ImageSize < BMP_HEADER_BYTES)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST UINT8       *Bytes = (CONST UINT8 *)Image;
  BMP_IMAGE_HEADER  Header;
  CopyMem (&Header, Bytes, sizeof (Header));

  // Tested before the subtraction below, which would otherwise wrap to a huge palette size.
  if (Header.PixelDataOffset < BMP_HEADER_BYTES) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  PaletteBytes = Header.PixelDataOffset - BMP_HEADER_BYTES;
  UINT32  Depth        = Header.BitsPerPixel;
  BOOLEAN Indexed      = (Depth == 1) || (Depth == 4) || (Depth == 8);
  // A palette entry takes 4 bytes and there are 2^Depth of them: 8 bytes at depth 1, 64 at depth
  // 4, 1024 at depth 8. Demanding the exact size means no index read from a pixel can pass the
  // palette's end.
  if (Indexed && (PaletteBytes != 4U << Depth)) {
    return EFI_INVALID_PARAMETER;         // an indexed image needs its whole palette
  }

  // Rows are padded to a multiple of 4 bytes: a width of 5 at 24 bits gives (120 + 31) / 32 * 4 =
  // 16 bytes for 15 bytes of colour.
  UINT64  RowBytes  = (((UINT64)Header.Width * Depth + 31) / 32) * 4;
  UINT64  DataBytes = RowBytes * Header.Height;
  // This also turns away top-down images, whose height is negative: with 300-byte rows, -100 reads
  // as 0xFFFFFF9C and the product is far above 32 bits.
  if (DataBytes > 0xFFFFFFFFULL) {
    return EFI_INVALID_PARAMETER;
  }

  if ((Header.Signature[0] != 'B') || (Header.Signature[1] != 'M') || (Header.Compression != 0) ||
      (Header.HeaderSize != BMP_INFO_HEADER_BYTES))
  {
    return EFI_UNSUPPORTED;
  }

  UINT64  Pixels = (UINT64)Header.Width * Header.Height;
  if ((Pixels >= BMP_PIXELS_LIMIT) || (!Indexed && (Depth != 24))) {
    return EFI_UNSUPPORTED;
  }

  //
  // The palette and every row must lie inside the image.
  //
  if ((UINT64)Header.PixelDataOffset + DataBytes > ImageSize) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN  Needed = (UINTN)(Pixels * sizeof (BLT_PIXEL));
  if (*BltBuffer == NULL) {
    *BltBufferSize = Needed;
    *BltBuffer     = AllocatePages (EFI_SIZE_TO_PAGES (Needed));
    // An image of zero width or height ends here too, since a request for zero pages yields NULL.
    if (*BltBuffer == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (*BltBufferSize < Needed) {
    *BltBufferSize = Needed;
    // *BltBufferSize now holds the size needed, so the caller can retry with a larger buffer.
    return EFI_BUFFER_TOO_SMALL;
  }

  *Width  = Header.Width;
  *Height = Header.Height;

  CONST UINT8  *Palette = Bytes + BMP_HEADER_BYTES;
  BLT_PIXEL    *Out     = (BLT_PIXEL *)*BltBuffer;
  for (UINT32 Row = 0; Row < Header.Height; Row++) {
    CONST UINT8  *In  = Bytes + Header.PixelDataOffset + RowBytes * Row;
    BLT_PIXEL    *Line = Out + (UINTN)(Header.Height - 1 - Row) * Header.Width;
    for (UINT32 X = 0; X < Header.Width; X++) {
      BLT_PIXEL  Pixel;
      if (Depth == 24) {
        Pixel.Blue  = In[3 * X];
        Pixel.Green = In[3 * X + 1];
        Pixel.Red   = In[3 * X + 2];
      } else {
        UINT32  Index;
        if (Depth == 8) {
          Index = In[X];
        } else if (Depth == 4) {
          // The high nibble is the left pixel: X = 0 shifts by 4, X = 1 by 0.
          Index = (In[X / 2] >> ((X & 1) ? 0 : 4)) & 0xF;
        } else {
          // The top bit is the leftmost pixel: X = 10 takes bit 5 of byte 1.
          Index = (In[X / 8] >> (7 - (X & 7))) & 1;
        }

        Pixel.Blue  = Palette[4 * Index];
        Pixel.Green = Palette[4 * Index + 1];
        Pixel.Red   = Palette[4 * Index + 2];
      }

      Pixel.Reserved = 0;
      Line[X]        = Pixel;
    }
  }

  return EFI_SUCCESS;
}

/// Draws the policy's logo centred on the mode; a logo larger than the
/// mode is not drawn.
STATIC
EFI_STATUS
ShowPeiLogo (
  IN CONST EFI_PEI_GRAPHICS_OUTPUT_MODE  *Mode
  )
{
  UINT32  Logo, LogoSize;
  Logo     = BlockRead32 (mGraphicsBlock, GRAPHICS_LOGO);
  LogoSize = BlockRead32 (mGraphicsBlock, GRAPHICS_LOGO_SIZE);
  if (Logo == 0) {
    return EFI_UNSUPPORTED;
  }

  VOID        *Blt     = NULL;
  UINTN       BltSize  = 0;
  UINTN       Height   = 0;
  UINTN       Width    = 0;
  EFI_STATUS  Status   = ConvertBmpToBlt ((CONST VOID *)(UINTN)Logo, LogoSize, &Blt, &BltSize, &Height, &Width);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CONST EFI_PEI_GRAPHICS_MODE_INFORMATION  *Info = Mode->Info;
  // The first two tests keep the unsigned subtractions below from wrapping; the third keeps a logo
  // row within one scan line.
  if ((Width > Info->HorizontalResolution) || (Height > Info->VerticalResolution) ||
      (Info->PixelsPerScanLine < Info->HorizontalResolution))
  {
    return EFI_UNSUPPORTED;
  }

  // Counted in pixels, not bytes. A 200 x 100 logo on 1024 x 768 with 1024 pixels per scan line
  // starts at 334 * 1024 + 412 = 342428.
  UINTN  First = ((Info->VerticalResolution - Height) / 2) * Info->PixelsPerScanLine +
                 (Info->HorizontalResolution - Width) / 2;
  CONST UINT32  *Pixels = (CONST UINT32 *)Blt;
  for (UINTN Row = 0; Row < Height; Row++) {
    // The screen advances by PixelsPerScanLine, which may exceed the visible width, while the
    // converted logo is packed at Width pixels per row.
    UINTN  Target = (UINTN)Mode->FrameBufferBase + (First + Row * Info->PixelsPerScanLine) * sizeof (UINT32);
    for (UINTN X = 0; X < Width; X++) {
      MmioWrite32 (Target + X * sizeof (UINT32), Pixels[Row * Width + X]);
    }
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
InitPeiGraphics (
  VOID
  )
{
  EFI_PEI_GRAPHICS_PPI  *Graphics = NULL;
  EFI_STATUS            Status    = PeiServicesLocatePpi (&gEfiPeiGraphicsPpiGuid, 0, NULL, (VOID **)&Graphics);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  IoWrite8 (POST_CODE_PORT, 0x06);
  Status = Graphics->GraphicsPpiInit ((VOID *)(UINTN)BlockRead32 (mGraphicsBlock, GRAPHICS_PEIM_CONFIG));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_PEI_GRAPHICS_OUTPUT_MODE  *Mode = (EFI_PEI_GRAPHICS_OUTPUT_MODE *)AllocateZeroPool (sizeof (*Mode));
  if (Mode == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The mode structure holds only a pointer to its information, so that needs its own memory
  // before GraphicsPpiGetMode is called.
  Mode->Info = (EFI_PEI_GRAPHICS_MODE_INFORMATION *)AllocateZeroPool (sizeof (*Mode->Info));
  if (Mode->Info == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  IoWrite8 (POST_CODE_PORT, 0x07);
  Status = Graphics->GraphicsPpiGetMode (Mode);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  EFI_PEI_GRAPHICS_INFO_HOB  Info;
  ZeroMem (&Info, sizeof (Info));
  Info.FrameBufferBase = Mode->FrameBufferBase;
  Info.FrameBufferSize = (UINT32)Mode->FrameBufferSize;
  CopyMem (&Info.GraphicsMode, Mode->Info, sizeof (Info.GraphicsMode));
  // Published before the logo is drawn, so a bad logo still leaves the mode in the HOB list,
  // although its error is returned.
  BuildGuidDataHob (&gEfiGraphicsInfoHobGuid, &Info, sizeof (Info));

  if (BlockRead32 (mGraphicsBlock, GRAPHICS_LOGO) != 0) {
    IoWrite8 (POST_CODE_PORT, 0x08);
    return ShowPeiLogo (Mode);
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
OnGraphicsPpiReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Notify,
  IN VOID                       *Ppi
  )
{
  IoWrite8 (POST_CODE_PORT, 0x04);
  // Both base addresses are written before the command register turns decoding on.
  PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR), BlockRead32 (mGraphicsEarlyBlock, GRAPHICS_EARLY_GTTMMADR));
  PciExpressWrite32 (IGD_CONFIG (IGD_GMADR), BlockRead32 (mGraphicsEarlyBlock, GRAPHICS_EARLY_GMADR));
  // 7 sets I/O decoding, memory decoding and bus mastering.
  PciExpressWrite16 (IGD_CONFIG (IGD_COMMAND), 7);
  IoWrite8 (POST_CODE_PORT, 0x05);
  EFI_STATUS  Status = InitPeiGraphics ();
  // Runs on success and failure alike, and only after the logo's frame buffer writes are finished.
  PciExpressWrite16 (IGD_CONFIG (IGD_COMMAND), 0);
  IoWrite8 (POST_CODE_PORT, 0x0F);
  return Status;
}

VOID
EFIAPI
RegisterGraphicsHandOff (
  IN CONST UINT8  *Graphics,
  IN CONST UINT8  *GraphicsEarly
  )
{
  if (((BlockRead32 (Graphics, BLOCK_OPTIONS) & GRAPHICS_HAND_OFF) == 0) ||
      (BlockRead32 (Graphics, GRAPHICS_PEIM_CONFIG) == 0))
  {
    return;
  }

  // Set before the notification is registered: if the graphics PPI is already installed, the
  // callback can run straight away and reads both blocks.
  mGraphicsBlock      = Graphics;
  mGraphicsEarlyBlock = GraphicsEarly;
  // The stall PPI is installed ahead of the notification, so it is available by the time the
  // callback starts the graphics module.
  PeiServicesInstallPpi (&mStallPpi);
  if (IgdPresent ()) {
    PeiServicesNotifyPpi (&mGraphicsNotify);
  }
}
