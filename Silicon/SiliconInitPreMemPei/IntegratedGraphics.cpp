/** @file
  The integrated graphics device (0:2.0) before memory: enabled or disabled
  from the policy and the display the PCI walk found, its stolen memory and
  GTT size in the graphics control register, a few registers behind its
  temporary GTT MMIO BAR, and the MMIO it decodes.  Disabling it also
  clears the stolen-memory and GTT sizes in the policy, so memory
  initialisation reserves nothing for it.
**/
#include "SystemAgent.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

#define HOST_BRIDGE_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, Register)
#define IGD_CONFIG(Register)          PCI_EXPRESS_LIB_ADDRESS (0, IGD_DEVICE, 0, Register)

// Keeps bits 24-31, so the temporary GTT MMIO base is always a multiple of 16 MB and no stray low
// policy bits reach the BAR.
#define GTT_MMIO_BASE_MASK            0xFF000000U

// Used both when no device answers and when the policy turns the device down. It edits the policy
// block itself, so whoever reads the graphics sizes from that block must run after this step to
// see the zeroes.
VOID
EFIAPI
DisableIntegratedGraphics (
  IN GRAPHICS_EARLY_BLOCK  *GraphicsEarly
  )
{
  UINT16  Ggc = PciExpressRead16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC));

  PciExpressWrite16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC), (UINT16)((Ggc & GGC_KEEP_ON_DISABLE) | GGC_IGD_VGA_DISABLE));
  GraphicsEarly->Options   &= GRAPHICS_STOLEN_CODE_CLEAR;
  GraphicsEarly->Reserved24 = 0;
  PciExpressAnd8 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_DEVEN), (UINT8)~DEVEN_IGD);
}

/**
  Registers of the enabled device behind its GTT MMIO BAR at Gtt.
**/
STATIC
VOID
ProgramGttRegisters (
  IN UINT32         Gtt,
  IN UINT32         Options,
  IN EFI_BOOT_MODE  BootMode
  )
{
  // The override is applied only to a panel that reports no power. It is left out on S3 resume,
  // and a panel that is already on is not touched.
  if (((Options & GRAPHICS_PANEL_VDD_ON) != 0) && (BootMode != BOOT_ON_S3_RESUME) &&
      ((MmioRead32 (Gtt + GTT_PANEL_POWER_STATUS) & PANEL_POWER_ON_BITS) == 0))
  {
    MmioOr32 (Gtt + GTT_PANEL_POWER_CONTROL, PANEL_VDD_OVERRIDE);
  }

  // The masks drop the whole upper half as well as the one low bit that is set again. For example,
  // 0x12340034 becomes 0x0034 and is written back as 0x00B40134. The second register follows the
  // same pattern with bit 0.
  UINT32  Value = MmioRead32 (Gtt + GTT_12482C);
  MmioWrite32 (Gtt + GTT_12482C, (Value & 0xFEFF) | 0x00B40100);
  Value = MmioRead32 (Gtt + GTT_1300B4);
  MmioWrite32 (Gtt + GTT_1300B4, (Value & 0xFFFE) | 0x00B40001);

  if (ClassifyCpuSku () == CPU_SKU_Y_CLASS) {
    FLASH_ACCESS_PPI  *Flash = NULL;
    UINT8             Strap  = 0;

    if (!EFI_ERROR (PeiServicesLocatePpi (&gFlashAccessPpiGuid, 0, NULL, (VOID **)&Flash)) && (Flash != NULL) &&
        !EFI_ERROR (Flash->ReadPchStrap (Flash, PCH_STRAP_GRAPHICS, 1, &Strap)))
    {
      // Strap bits 1-2 become register bits 0-1, so a strap byte of 0x04 writes 2. If the flash
      // PPI is absent or the strap read fails, the register keeps its value.
      MmioAndThenOr32 (Gtt + GTT_4F074, ~(UINT32)0x3, (Strap >> 1) & 0x3);
    }
  }
}

VOID
EFIAPI
InitializeIntegratedGraphics (
  IN     GRAPHICS_EARLY_BLOCK  *GraphicsEarly,
  IN OUT UINT32                *DisplayKind,
  OUT    UINT32                *IgdMmio
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // A copy taken before any change: DisableIntegratedGraphics clears the stolen-memory code in the
  // block, while the aperture code written near the end still comes from this original value.
  UINT32         Options  = GraphicsEarly->Options;

  *IgdMmio = 0;
  PeiServicesGetBootMode (&BootMode);

  if (PciExpressRead16 (IGD_CONFIG (PCI_VENDOR_ID)) == PCI_NO_DEVICE) {
    DisableIntegratedGraphics (GraphicsEarly);
    return;
  }

  // Without a temporary address the registers behind the BAR cannot be reached. The device is then
  // left as found, neither enabled nor disabled, and *IgdMmio stays 0.
  if (GraphicsEarly->GttMmAddress == 0) {
    return;
  }

  PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR), GraphicsEarly->GttMmAddress & GTT_MMIO_BASE_MASK);
  PciExpressWrite32 (IGD_CONFIG (IGD_GMADR), GraphicsEarly->GmAddress);
  // The base is read back from the device and stripped of the BAR's type bits, so the MMIO
  // accesses use the address the device really decodes.
  UINT32  Gtt = PciExpressRead32 (IGD_CONFIG (IGD_GTTMMADR)) & 0xFFFFFFF0U;
  PciExpressOr16 (IGD_CONFIG (PCI_COMMAND_REGISTER), IGD_COMMAND_DECODE);

  UINT32   Kind     = *DisplayKind;
  UINT32   Primary  = GRAPHICS_PRIMARY_DISPLAY (Options);
  UINT32   Internal = GRAPHICS_INTERNAL (Options);
  // INTERNAL_GRAPHICS_ON enables the device regardless of other displays. Another non-zero setting
  // enables it only if the PCI walk found no display or the primary-display choice is 0.
  BOOLEAN  Enable   = (((Kind == DISPLAY_NONE) || (Primary == 0)) && (Internal != 0)) || (Internal == INTERNAL_GRAPHICS_ON);

  if (Enable) {
    UINT16  Ggc = PciExpressRead16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC)) & 0x00FF;
    Ggc = (UINT16)(Ggc | (GRAPHICS_STOLEN_CODE (Options) << GGC_STOLEN_SHIFT));
    // Reserved24 carries the GTT size code. Zero leaves the size bits as they were read, and only
    // its low two bits are used otherwise.
    if (GraphicsEarly->Reserved24 != 0) {
      Ggc = (UINT16)((Ggc & ~GGC_GTT_SIZE_MASK) | ((GraphicsEarly->Reserved24 & 3) << GGC_GTT_SIZE_SHIFT));
    }

    PciExpressWrite16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC), Ggc);
    // A temporary aperture code of 1 in bits 0-4; the policy's own code replaces it after the GTT
    // registers are done.
    PciExpressAndThenOr8 (IGD_CONFIG (IGD_APERTURE_SIZE), 0xE1, 0x01);
    if ((Primary == 0) || (Kind == DISPLAY_NONE)) {
      PciExpressAnd16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC), (UINT16)~GGC_IGD_VGA_DISABLE);
    } else {
      PciExpressOr16 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_GGC), GGC_IGD_VGA_DISABLE);
    }

    ProgramGttRegisters (Gtt, Options, BootMode);
  } else {
    DisableIntegratedGraphics (GraphicsEarly);
  }

  // Decoding goes off before the BARs are cleared. In the other order the device would briefly
  // claim addresses starting at 0.
  PciExpressAnd16 (IGD_CONFIG (PCI_COMMAND_REGISTER), (UINT16)~IGD_COMMAND_DECODE);
  PciExpressWrite32 (IGD_CONFIG (IGD_GTTMMADR), 0);
  PciExpressAndThenOr8 (IGD_CONFIG (IGD_APERTURE_SIZE), 0xE0, (UINT8)GRAPHICS_APERTURE_CODE (Options));
  PciExpressWrite32 (IGD_CONFIG (IGD_GMADR), 0);

  if (Enable) {
    SizeFunctionMemoryBars (0, IGD_DEVICE, 0, IgdMmio);
  }
}
