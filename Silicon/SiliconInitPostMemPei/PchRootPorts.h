/** @file
  What the root-port step and the Gen3 equalization share: the policy
  entry of a port, configuration access to a port and to functions behind
  it, the lane routines, the link waits and common clock.
**/
#ifndef PCH_ROOT_PORTS_H_
#define PCH_ROOT_PORTS_H_

#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/IoLib.h>

#define PCH_RP_ENTRY_SIZE            44
#define PCH_RP_ENTRY(Block, Port)    ((Block) + 0x1C + PCH_RP_ENTRY_SIZE * (UINTN)(Port))
#define PCH_RP_STATIC_COEFFICIENTS   0x43C
#define PCH_RP_CANDIDATE_PAIRS       0x49C
#define PCH_RP_BLOCK_OPTIONS         0x4BC

// Fields of a port's 44-byte policy entry.
#define RP_ENTRY_OPTIONS             0x00
#define RP_ENTRY_ASPM                0x04
#define RP_ENTRY_EQ_METHOD           0x05
#define RP_ENTRY_SLOT_NUMBER         0x06
#define RP_ENTRY_COMPLETION_TIMEOUT  0x07
#define RP_ENTRY_RESET_PAD           0x08
#define RP_ENTRY_L1_LATENCY          0x10
#define RP_ENTRY_L1SS_MODE           0x11
#define RP_ENTRY_LTR                 0x12
#define RP_ENTRY_OPTIONS2            0x20
#define RP_ENTRY_DETECT_TIMEOUT      0x24

// Root-port configuration registers.
#define RP_PCIE_CAP                  0x40
#define RP_LINK_CAP                  0x4C
#define RP_LINK_CONTROL              0x50
#define RP_LINK_STATUS               0x52
#define RP_SLOT_STATUS               0x5A
#define RP_LINK_CONTROL2             0x70
#define RP_LTSSM                     0x328

#define LINK_STATUS_TRAINING         BIT11
#define LINK_STATUS_SLOT_CLOCK       BIT12
#define LINK_STATUS_DLL_ACTIVE       BIT13
#define SLOT_STATUS_PRESENCE         BIT6
#define LTSSM_L0                     0x33

/// ECAM address of a function's configuration register.
#define PCI_ECAM(Bus, Dev, Fn, Reg) \
  (PCH_PCIE_CONFIG_BASE + ((UINT32)(Bus) << 20) + ((UINT32)(Dev) << 15) + ((UINT32)(Fn) << 12) + (UINT32)(Reg))

EXTERN_C_BEGIN

UINT32     EFIAPI RpEntry32 (IN CONST UINT8 *Entry, IN UINTN Offset);
BOOLEAN    EFIAPI RootPortLaneReversed (IN UINT8 Port);
UINT32     EFIAPI RootPortLaneNumber (IN UINT8 Port, IN UINT32 Index);
UINT32     EFIAPI ControllerLaneToHsio (IN UINT32 Lane);
/// The PCI Express capability of the function at ECAM address Config, or 0.
UINT8      EFIAPI FindPcieCapabilityAt (IN UINT32 Config);
UINT8      EFIAPI FindPcieCapability (IN UINT8 Bus, IN UINT8 Dev, IN UINT8 Fn);
UINT16     EFIAPI FindL1ssCapability (IN UINT8 Bus);
/// Sets (or clears, with Bus 0) a bridge's secondary and subordinate bus.
VOID       EFIAPI SetBridgeBuses (IN UINT32 Config, IN UINT8 Secondary, IN UINT8 Subordinate);
/// Common clock on the link between the bridge at Upstream and device
/// Dev of bus Bus.
EFI_STATUS EFIAPI EnableCommonClock (IN UINT32 Upstream, IN UINT8 Bus, IN UINT8 Dev);
BOOLEAN    EFIAPI SkipEqualizationOnS3 (IN CONST UINT8 *RpBlock, IN UINT8 Port, IN BOOLEAN Gen3Capable);
VOID       EFIAPI EqualizeRootPort (IN CONST UINT8 *RpBlock, IN UINT8 Port, IN UINT8 TempBus, IN BOOLEAN Gen3Capable);

EXTERN_C_END

#endif
