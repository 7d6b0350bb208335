/** @file
  The system agent after memory: host-bridge registers and windows, the
  integrated graphics device and the policy blocks the steps read.
**/
#ifndef SYSTEM_AGENT_POST_MEM_H_
#define SYSTEM_AGENT_POST_MEM_H_

#include "SiliconInitPostMemPeiImpl.h"

#include <Library/PciExpressLib.h>

#define POST_CODE_PORT                0x80

#define HOST_BRIDGE_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, Register)
#define IGD_DEVICE                    2
#define IGD_CONFIG(Register)          PCI_EXPRESS_LIB_ADDRESS (0, IGD_DEVICE, 0, Register)
#define PEG_DEVICE                    1
#define PEG_CONFIG(Function, Register) PCI_EXPRESS_LIB_ADDRESS (0, PEG_DEVICE, Function, Register)
#define PEG_PORT_COUNT                3

// Host-bridge configuration registers.
#define HB_EPBAR                      0x40
#define HB_MCHBAR                     0x48
#define HB_DEVEN                      0x54
#define HB_PAVPC                      0x58
#define HB_DMIBAR                     0x68
#define HB_SMRAMC                     0x88
#define HB_TOLUD                      0xBC
#define HB_CAPID0_A                   0xE4
#define HB_CAPID0_B                   0xE8

#define DEVEN_IGD_AUDIO               BIT7     // as named by SA_MISC_BLOCK bit 0
#define DEVEN_IMAGING                 BIT10
#define DEVEN_DEVICE7                 BIT14
#define DEVEN_DEVICE8                 BIT15

#define SMRAMC_D_LCK                  BIT4
#define SMRAMC_D_CLS                  BIT5
#define SMRAMC_D_OPEN                 BIT6

// The lock table's fixed register window.
#define SA_FIXED_MCHBAR               0xFED10000U

// Integrated graphics configuration.
#define IGD_COMMAND                   0x04
#define IGD_GTTMMADR                  0x10
#define IGD_GMADR                     0x18
#define IGD_APERTURE_SIZE             0x62

// Block options and fields (offsets from the block start).
#define BLOCK_OPTIONS                 0x1C
#define GRAPHICS_EARLY_GTTMMADR       0x20
#define GRAPHICS_EARLY_GMADR          0x28
#define GRAPHICS_EARLY_PANEL_VDD      BIT13
#define GRAPHICS_RC6                  BIT0
#define GRAPHICS_GT_PM                BIT1
#define GRAPHICS_PAVP                 BIT2
#define GRAPHICS_HAND_OFF             BIT6
#define GRAPHICS_GT_TUNING            BIT7
#define GRAPHICS_DISPLAY_SETTING      0x1D
#define GRAPHICS_LOGO                 0x20
#define GRAPHICS_LOGO_SIZE            0x24
#define GRAPHICS_PEIM_CONFIG          0x28
#define GRAPHICS_GT_SETTING           0x2C

EXTERN_C_BEGIN

/// The policy blocks the system-agent steps read; a missing block reads
/// as zeros (all options clear).
typedef struct {
  POLICY_BLOCK_TABLE  *PreMem;
  POLICY_BLOCK_TABLE  *PostMem;
  UINT8               *SaMisc;
  UINT8               *SaImaging;
  UINT8               *SaDevice8;
  UINT8               *PciePeg;
  UINT8               *SaVtd;
  UINT8               *Graphics;
  UINT8               *GraphicsEarly;
  UINT8               *PciePegEarly;
  UINT8               *SaMiscEarly;      ///< NULL when absent (its +0x50 defaults to 1)
} SA_POLICY;

/// Fills Policy; EFI_NOT_FOUND when either policy PPI is missing.
EFI_STATUS EFIAPI LocateSaPolicy (OUT SA_POLICY *Policy);

UINT32  EFIAPI ReadMchBar (VOID);
BOOLEAN EFIAPI IgdPresent (VOID);

/// Waits up to three seconds (10 us polls) for (G + Offset) & Mask == Value.
BOOLEAN EFIAPI WaitGttRegister (IN UINT32 Gtt, IN UINT32 Offset, IN UINT32 Mask, IN UINT32 Value);

EFI_STATUS EFIAPI EnablePanelVdd (IN CONST UINT8 *GraphicsEarly);
EFI_STATUS EFIAPI InitIgdLate (IN CONST UINT8 *GraphicsEarly, IN CONST UINT8 *Graphics);
EFI_STATUS EFIAPI InstallSmmAccessPpi (VOID);
VOID       EFIAPI RegisterGraphicsHandOff (IN CONST UINT8 *Graphics, IN CONST UINT8 *GraphicsEarly);
EFI_STATUS EFIAPI ConvertBmpToBlt (IN CONST VOID *Image, IN UINTN ImageSize, IN OUT VOID **BltBuffer,
                                   IN OUT UINTN *BltBufferSize, OUT UINTN *Height, OUT UINTN *Width);

EXTERN_C_END

#endif
