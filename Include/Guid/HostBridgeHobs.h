/** @file
  The three GUID HOBs the pre-memory system-agent step publishes for memory
  initialisation and the post-memory silicon module:

  - HOST_BRIDGE_SETTINGS_HOB: a copied policy value and two flags.
  - HOST_BRIDGE_DATA_HOB: the reserved-region entries memory initialisation
    completes (the step writes kind and size, memory initialisation the base),
    the switchable-graphics data and the per-PEG-port power-down bytes.
  - PEG_LINK_HOB: what PEG link training found and chose, kept across boots
    through the "SaPegData" variable.

  All three are packed and laid out from the start of the HOB, header
  included (EFI_HOB_GUID_TYPE, 24 bytes).
**/
#ifndef HOST_BRIDGE_HOBS_GUID_H_
#define HOST_BRIDGE_HOBS_GUID_H_

#include <PiPei.h>

inline EFI_GUID gHostBridgeSettingsHobGuid = { 0xE07D0BDA, 0xBF90, 0x46A9, { 0xB0, 0x0E, 0xB2, 0xC4, 0x4A, 0x0E, 0xD6, 0xD0 } };
inline EFI_GUID gHostBridgeDataHobGuid     = { 0x762FA2E6, 0xEA3B, 0x41C8, { 0x8C, 0x52, 0x63, 0x76, 0x6D, 0x70, 0x39, 0xE0 } };
inline EFI_GUID gPegLinkHobGuid            = { 0x440AB2E5, 0xA3EA, 0x466F, { 0x84, 0x96, 0xDF, 0xB1, 0x3B, 0x75, 0x29, 0x95 } };

#define HOST_BRIDGE_RESERVED_REGION_COUNT   2
#define HOST_BRIDGE_RESERVED_TXT            1     ///< kind of entry 0: trusted-execution memory
#define HOST_BRIDGE_RESERVED_PRMRR          2     ///< kind of entry 1: processor-reserved memory
#define HOST_BRIDGE_SWITCHABLE_SLOT_COUNT   3
#define HOST_BRIDGE_PEG_PORT_COUNT          3
#define PEG_LINK_LANE_COUNT                 16

#pragma pack(push, 1)

typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT32             MiscSetting;          ///< 0x18: the system-agent policy's value at +0x40
  UINT8              PegRecoveryRan;       ///< 0x1C: a link recovery ran during the preset search
  UINT8              LegacyOnlyDisplayRom; ///< 0x1D: the detected display's option ROM is legacy only
  UINT8              Reserved[2];          ///< 0x1E
} HOST_BRIDGE_SETTINGS_HOB;

///
/// A memory region memory initialisation carves out below the top of memory.
///
typedef struct {
  UINT8   Kind;                 ///< HOST_BRIDGE_RESERVED_*
  UINT8   SizeMb;
  UINT32  Base;                 ///< filled in by memory initialisation
  UINT16  Reserved;
} HOST_BRIDGE_RESERVED_REGION;

///
/// One power-enable or reset pad of a discrete-graphics slot.
///
typedef struct {
  UINT8   Expander;
  UINT32  Pad;
  UINT8   ActiveLevel;
} SWITCHABLE_GRAPHICS_PAD;

///
/// One discrete-graphics slot: its kind (0 none) and its two pads.
///
typedef struct {
  UINT8                    Kind;
  SWITCHABLE_GRAPHICS_PAD  PowerPad;
  SWITCHABLE_GRAPHICS_PAD  ResetPad;
  UINT32                   Option;
} SWITCHABLE_GRAPHICS_SLOT;

typedef struct {
  EFI_HOB_GUID_TYPE            Header;
  HOST_BRIDGE_RESERVED_REGION  Reserved[HOST_BRIDGE_RESERVED_REGION_COUNT];   ///< 0x18
  UINT8                        Unused28;                                       ///< 0x28
  UINT32                       DisplayMode;                                    ///< 0x29: the system-agent policy's byte at +0x45
  UINT8                        SwitchableMode;                                 ///< 0x2D
  UINT8                        SwitchableOption;                               ///< 0x2E
  SWITCHABLE_GRAPHICS_SLOT     Slot[HOST_BRIDGE_SWITCHABLE_SLOT_COUNT];        ///< 0x2F
  UINT16                       DelayAfterPowerEnable;                          ///< 0x62
  UINT16                       DelayAfterHoldReset;                            ///< 0x64
  UINT8                        SlotSetting[HOST_BRIDGE_SWITCHABLE_SLOT_COUNT]; ///< 0x66
  UINT8                        Unused69[0x0F];                                 ///< 0x69
  UINT8                        PegLanePowerDown[HOST_BRIDGE_PEG_PORT_COUNT];   ///< 0x78: 0xFF when the port's unused lanes power down
  UINT8                        Unused7B[3];                                    ///< 0x7B
} HOST_BRIDGE_DATA_HOB;

typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT32             EndpointId[HOST_BRIDGE_PEG_PORT_COUNT];  ///< 0x18: vendor and device id per PEG function, all ones when none
  UINT8              LanePreset[PEG_LINK_LANE_COUNT];         ///< 0x24: Gen3 transmitter preset per lane
  UINT8              PresetSearchUsed;                        ///< 0x34
  UINT8              PortWithoutLink;                         ///< 0x35: bit per PEG function
  UINT8              Reserved[2];                             ///< 0x36
} PEG_LINK_HOB;

#pragma pack(pop)

/// Bytes of PEG_LINK_HOB data kept in the "SaPegData" variable.
#define PEG_LINK_HOB_DATA_SIZE  (sizeof (PEG_LINK_HOB) - sizeof (EFI_HOB_GUID_TYPE))

STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 0x18, "EFI_HOB_GUID_TYPE size");

STATIC_ASSERT (sizeof (HOST_BRIDGE_SETTINGS_HOB) == 0x20, "HOST_BRIDGE_SETTINGS_HOB size");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_SETTINGS_HOB, MiscSetting) == 0x18, "HOST_BRIDGE_SETTINGS_HOB.MiscSetting");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_SETTINGS_HOB, PegRecoveryRan) == 0x1C, "HOST_BRIDGE_SETTINGS_HOB.PegRecoveryRan");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_SETTINGS_HOB, LegacyOnlyDisplayRom) == 0x1D, "HOST_BRIDGE_SETTINGS_HOB.LegacyOnlyDisplayRom");

STATIC_ASSERT (sizeof (HOST_BRIDGE_RESERVED_REGION) == 8, "HOST_BRIDGE_RESERVED_REGION size");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_RESERVED_REGION, SizeMb) == 1, "HOST_BRIDGE_RESERVED_REGION.SizeMb");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_RESERVED_REGION, Base) == 2, "HOST_BRIDGE_RESERVED_REGION.Base");
STATIC_ASSERT (sizeof (SWITCHABLE_GRAPHICS_PAD) == 6, "SWITCHABLE_GRAPHICS_PAD size");
STATIC_ASSERT (sizeof (SWITCHABLE_GRAPHICS_SLOT) == 17, "SWITCHABLE_GRAPHICS_SLOT size");
STATIC_ASSERT (OFFSET_OF (SWITCHABLE_GRAPHICS_SLOT, PowerPad) == 1, "SWITCHABLE_GRAPHICS_SLOT.PowerPad");
STATIC_ASSERT (OFFSET_OF (SWITCHABLE_GRAPHICS_SLOT, ResetPad) == 7, "SWITCHABLE_GRAPHICS_SLOT.ResetPad");
STATIC_ASSERT (OFFSET_OF (SWITCHABLE_GRAPHICS_SLOT, Option) == 0x0D, "SWITCHABLE_GRAPHICS_SLOT.Option");

STATIC_ASSERT (sizeof (HOST_BRIDGE_DATA_HOB) == 0x7E, "HOST_BRIDGE_DATA_HOB size");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, Reserved) == 0x18, "HOST_BRIDGE_DATA_HOB.Reserved");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, Reserved[1]) == 0x20, "HOST_BRIDGE_DATA_HOB.Reserved[1]");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, DisplayMode) == 0x29, "HOST_BRIDGE_DATA_HOB.DisplayMode");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, SwitchableMode) == 0x2D, "HOST_BRIDGE_DATA_HOB.SwitchableMode");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, SwitchableOption) == 0x2E, "HOST_BRIDGE_DATA_HOB.SwitchableOption");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, Slot) == 0x2F, "HOST_BRIDGE_DATA_HOB.Slot");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, Slot[1]) == 0x40, "HOST_BRIDGE_DATA_HOB.Slot[1]");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, Slot[2]) == 0x51, "HOST_BRIDGE_DATA_HOB.Slot[2]");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, DelayAfterPowerEnable) == 0x62, "HOST_BRIDGE_DATA_HOB.DelayAfterPowerEnable");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, DelayAfterHoldReset) == 0x64, "HOST_BRIDGE_DATA_HOB.DelayAfterHoldReset");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, SlotSetting) == 0x66, "HOST_BRIDGE_DATA_HOB.SlotSetting");
STATIC_ASSERT (OFFSET_OF (HOST_BRIDGE_DATA_HOB, PegLanePowerDown) == 0x78, "HOST_BRIDGE_DATA_HOB.PegLanePowerDown");

STATIC_ASSERT (sizeof (PEG_LINK_HOB) == 0x38, "PEG_LINK_HOB size");
STATIC_ASSERT (OFFSET_OF (PEG_LINK_HOB, EndpointId) == 0x18, "PEG_LINK_HOB.EndpointId");
STATIC_ASSERT (OFFSET_OF (PEG_LINK_HOB, LanePreset) == 0x24, "PEG_LINK_HOB.LanePreset");
STATIC_ASSERT (OFFSET_OF (PEG_LINK_HOB, PresetSearchUsed) == 0x34, "PEG_LINK_HOB.PresetSearchUsed");
STATIC_ASSERT (OFFSET_OF (PEG_LINK_HOB, PortWithoutLink) == 0x35, "PEG_LINK_HOB.PortWithoutLink");
STATIC_ASSERT (PEG_LINK_HOB_DATA_SIZE == 0x20, "PEG_LINK_HOB data size");

#endif
