/** @file
  EFI_PEI_GRAPHICS_PPI stand-in: the outside graphics module.  Init records
  the configuration it was handed; GetMode reports a fixture mode whose
  frame buffer lies in the integrated graphics device's aperture (its BAR2
  as programmed when GetMode runs) at a fixture offset.
**/
#include <PeiStandIns.h>

#include <Machine/Machine.h>

namespace emu {

namespace {

GraphicsStandIn  *gGraphics;

EFI_STATUS EFIAPI GraphicsInit (IN VOID *Configuration)
{
  gGraphics->InitArguments.push_back ((uint32_t)(uintptr_t)Configuration);
  return gGraphics->InitStatus;
}

EFI_STATUS EFIAPI GraphicsGetMode (IN OUT EFI_PEI_GRAPHICS_OUTPUT_MODE *Mode)
{
  gGraphics->GetModeCalls++;
  if (EFI_ERROR (gGraphics->GetModeStatus)) {
    return gGraphics->GetModeStatus;
  }

  Machine   &M    = *PeiCore::Current ()->GetMachine ();
  PciFunction *Igd = M.FindPciFunction (0, 2, 0);
  uint64_t  Aperture = Igd != nullptr ? Igd->BarAddress (2) : 0;
  Mode->MaxMode         = 1;
  Mode->Mode            = 0;
  Mode->FrameBufferBase = Aperture + gGraphics->FrameBufferOffset;
  Mode->FrameBufferSize = (UINTN)((uint64_t)gGraphics->Info.PixelsPerScanLine * gGraphics->Info.VerticalResolution * 4);
  Mode->SizeOfInfo      = sizeof (EFI_PEI_GRAPHICS_MODE_INFORMATION);
  if (Mode->Info != nullptr) {
    *Mode->Info = gGraphics->Info;
  }
  return EFI_SUCCESS;
}

}  // namespace

GraphicsStandIn::GraphicsStandIn ()
{
  Info.Version                       = 0;
  Info.HorizontalResolution          = 64;
  Info.VerticalResolution            = 48;
  Info.PixelFormat                   = 1;            // blue, green, red, reserved
  Info.PixelInformation.RedMask      = 0x00FF0000;
  Info.PixelInformation.GreenMask    = 0x0000FF00;
  Info.PixelInformation.BlueMask     = 0x000000FF;
  Info.PixelInformation.ReservedMask = 0xFF000000;
  Info.PixelsPerScanLine             = 80;           // wider than the screen
}

void GraphicsStandIn::Install (PeiCore &Core)
{
  gGraphics   = this;
  Ppi         = { GraphicsInit, GraphicsGetMode };
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiGraphicsPpiGuid, &Ppi };
  Core.InstallPpi (&mDescriptor);
}

}  // namespace emu
