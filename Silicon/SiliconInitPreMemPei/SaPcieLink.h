/** @file
  The host bridge's two PCI Express style links before memory: the DMI link
  to the PCH and the PEG root ports 0:1.0-0:1.2.  Their PHY set-up, the
  Gen3 preset coefficients, the DMI link speed and virtual channels, the
  PEG port operation tables and the Gen3 preset search.

  The options come from PCIE_PEG_EARLY_BLOCK, read by byte offset from the
  block's start (the block is packed and may sit at any address in the
  policy table).
**/
#ifndef SILICON_INIT_PRE_MEM_SA_PCIE_LINK_H_
#define SILICON_INIT_PRE_MEM_SA_PCIE_LINK_H_

#include "SystemAgent.h"

#include <Library/BaseLib.h>
#include <Library/PciExpressLib.h>

#define SA_HOST_BRIDGE_CONFIG(Register)  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, Register)
#define SA_PEG_CONFIG(Function, Register)  PCI_EXPRESS_LIB_ADDRESS (0, 1, Function, Register)

// ---------------------------------------------------------------------------
// PCIE_PEG_EARLY_BLOCK fields (offsets from the block's start).
// ---------------------------------------------------------------------------
#define PEG_BLOCK_LINK_OPTIONS        0x1C     // UINT32: DMI options and per-port enable / speed
#define PEG_BLOCK_PORT_OPTIONS        0x20     // UINT32: per-port width, power-down, equalisation
#define PEG_BLOCK_SEARCH_OPTIONS      0x24     // UINT32: voltage check, lane select, PHY option
#define PEG_BLOCK_DMI_RP_PRESETS      0x28     // UINT8[4]
#define PEG_BLOCK_DMI_EP_PRESETS      0x2C     // UINT8[4]
#define PEG_BLOCK_DMI_EP_HINTS        0x30     // UINT8[4]
#define PEG_BLOCK_DMI_PEAKING         0x34     // UINT8[2]
#define PEG_BLOCK_RP_PRESETS          0x36     // UINT8[16] per physical lane
#define PEG_BLOCK_EP_PRESETS          0x46     // UINT8[16]
#define PEG_BLOCK_EP_HINTS            0x56     // UINT8[16]
#define PEG_BLOCK_PEG_PEAKING         0x66     // UINT8[8]
#define PEG_BLOCK_TIMING_DWELL        0x6E     // UINT16, us
#define PEG_BLOCK_SAVED_DATA          0x70     // UINT32 address of 32 saved bytes, or 0
#define PEG_BLOCK_TIMING_THRESHOLD    0x74     // UINT16
#define PEG_BLOCK_VOLTAGE_DWELL       0x76     // UINT16, us
#define PEG_BLOCK_VOLTAGE_THRESHOLD   0x78     // UINT16
#define PEG_BLOCK_DMI_98_BIT6         0x7D     // UINT8
#define PEG_BLOCK_RESET_PAD           0x80     // UINT32
#define PEG_BLOCK_RESET_ACTIVE_HIGH   0x88     // UINT32 bit 0
#define PEG_BLOCK_RESET_PAD_ENABLE    0x8C     // UINT8

// +0x1C, DMI.
#define DMI_OPTION_VC1                BIT0
#define DMI_OPTION_VCM                BIT1
#define DMI_MAX_SPEED(o)              (((o) >> 2) & 0x3)
#define DMI_PHASE2(o)                 (((o) >> 4) & 0x3)
#define DMI_METHOD(o)                 (((o) >> 6) & 0x7)
#define DMI_METHOD_MASK               (0x7U << 6)
#define DMI_OPTION_STATIC_PRESETS     BIT9

// Phase-3 equalisation methods.
#define EQ_METHOD_AUTO                0
#define EQ_METHOD_HARDWARE            1
#define EQ_METHOD_SEARCH              2
#define EQ_METHOD_STATIC              3
#define EQ_METHOD_SKIP                4

inline UINT8 *PegBlockBytes (IN VOID *Block) { return (UINT8 *)Block; }
inline UINT8  GetPegBlock8 (IN VOID *Block, IN UINTN Offset) { return PegBlockBytes (Block)[Offset]; }
inline VOID   SetPegBlock8 (IN VOID *Block, IN UINTN Offset, IN UINT8 Value) { PegBlockBytes (Block)[Offset] = Value; }
inline UINT16 GetPegBlock16 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned16 ((UINT16 *)(PegBlockBytes (Block) + Offset)); }
inline UINT32 GetPegBlock32 (IN VOID *Block, IN UINTN Offset) { return ReadUnaligned32 ((UINT32 *)(PegBlockBytes (Block) + Offset)); }
inline VOID   SetPegBlock32 (IN VOID *Block, IN UINTN Offset, IN UINT32 Value) { WriteUnaligned32 ((UINT32 *)(PegBlockBytes (Block) + Offset), Value); }

// ---------------------------------------------------------------------------
// PHY (InitializeSaPhy).
// ---------------------------------------------------------------------------
#define PEG_CONFIG_BASE               0xE0008000U          // 0:1.0 in the configuration window
#define PEG_FUNCTION_CONFIG(f)        (PEG_CONFIG_BASE + ((UINT32)(f) << 12))
#define MSR_SA_PHY                    0x791
#define SA_LINK_PEG                   0
#define SA_LINK_DMI                   1

// ---------------------------------------------------------------------------
// DMI (DMIBAR window and PCH sideband port 0xEF).
// ---------------------------------------------------------------------------
#define DMI_VC0_CONTROL               0x14
#define DMI_VC0_STATUS                0x1A
#define DMI_VC1_CONTROL               0x20
#define DMI_VC1_STATUS                0x26
#define DMI_VCM_CONTROL               0x38
#define DMI_VCM_STATUS                0x3E
#define DMI_VC_PENDING                BIT1
#define DMI_LINK_CAPABILITIES         0x84
#define DMI_LINK_CONTROL              0x88
#define DMI_LINK_RETRAIN              BIT5
#define DMI_LINK_STATUS               0x8A
#define DMI_LINK_TRAINING             BIT11
#define DMI_LINK_CONTROL2             0x98
#define DMI_LINK_STATUS2              0x9A
#define DMI_EQ_COMPLETE               BIT1
#define DMI_A4                        0xA4
#define DMI_A8                        0xA8
#define DMI_LINK_STATE                0x214
#define DMI_LINK_STATE_MASK           0xF0000U
#define DMI_LINK_STATE_L0             0x70000U
#define DMI_22C                       0x22C
#define DMI_COEFFICIENTS              0x384
#define DMI_A78                       0xA78
#define DMI_C28                       0xC28
#define DMI_LANE_REVERSAL_REG         0xD0C
#define DMI_LANE_REVERSAL             BIT20
#define DMI_D98                       0xD98
#define DMI_LANE_EQ_CONTROL           0xDA0
#define DMI_DD8                       0xDD8

#define PID_DMI_LINK                  0xEF
#define PCH_DMI_LINK_CAPABILITIES     0x21A4
#define PCH_DMI_LINK_STATUS           0x21AA
#define PCH_DMI_TARGET_SPEED          0x21B0
#define PCH_DMI_21BC                  0x21BC
#define PCH_DMI_21C0                  0x21C0
#define PCH_DMI_2338                  0x2338
#define PCH_DMI_2450                  0x2450
#define PCH_DMI_VC0_CONTROL           0x2014
#define PCH_DMI_VC0_STATUS            0x201A
#define PCH_DMI_VC1_CONTROL           0x2020
#define PCH_DMI_VC1_STATUS            0x2026
#define PCH_DMI_VCM_CONTROL           0x2040
#define PCH_DMI_VCM_STATUS            0x2046

#define HOST_BRIDGE_CAPABILITY_E4     0xE4
#define HOST_BRIDGE_CAPABILITY_E8     0xE8
#define CAPABILITY_E4_DMI_GEN1_ONLY   BIT22
#define CAPABILITY_E8_DMI_GEN2_MAX    BIT15
#define CAPABILITY_E8_GEN3_DISABLED   BIT20

#define PCH_SERIES_H                  1
#define CPU_SKU_H_CLASS               3

// The link-wait bound: 100 polls 1 ms apart.
#define LINK_POLL_COUNT               100
#define LINK_POLL_INTERVAL_US         1000

EXTERN_C_BEGIN

// ----- SaPhy.cpp -----
VOID    EFIAPI InitializeSaPhy (IN UINT32 Base, IN UINT32 BaseHigh, IN UINT32 MchBar, IN CONST UINT8 *Peaking,
                                IN UINT8 PeakingCount, IN BOOLEAN PegOption, IN BOOLEAN IsDmi);

// ----- PegPresetSearch.cpp -----
VOID    EFIAPI ComputePresetCoefficients (IN UINT8 Preset, IN UINT8 FullSwing, OUT UINT8 *Pre, OUT UINT8 *Cursor,
                                          OUT UINT8 *Post);

// ----- DmiInit.cpp -----
VOID    EFIAPI ConfigureDmiLinkSpeed (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT32 DmiBar);
VOID    EFIAPI ProgramDmiStaticPresets (IN UINT32 DmiBar, IN OUT UINT8 *RootPortPresets, IN OUT UINT8 *EndpointPresets,
                                        IN OUT UINT8 *Hints);
VOID    EFIAPI RunDmiGen3Equalization (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT32 DmiBar, IN UINT8 Speed);
EFI_STATUS EFIAPI WaitDmiEqualizationAndL0 (IN UINT32 DmiBar, IN UINT8 Speed);
VOID    EFIAPI ConfigureDmiEqualizationBypass (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT32 DmiBar);
VOID    EFIAPI RetrainDmiLink (IN UINT32 DmiBar);
VOID    EFIAPI ProgramDmiPchSpeedGen2 (IN UINT8 Speed);
VOID    EFIAPI ProgramDmiPchSpeedGen3 (IN UINT8 Speed);
VOID    EFIAPI ProgramDmiPchGen3Settings (IN UINT8 Speed);

EXTERN_C_END

#endif
