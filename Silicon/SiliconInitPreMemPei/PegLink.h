/** @file
  The PEG root ports 0:1.0-0:1.2: their port records, the two operation
  tables every PEG hardware access goes through (generic PCI Express port
  operations and the host bridge's own), and the routines of the PEG step.

  PCIE_PORT_OPS is the context (Ctx) of every operation of both tables;
  its slot 0 points at SA_PEG_OPS, whose first five slots carry data.
**/
#ifndef SILICON_INIT_PRE_MEM_PEG_LINK_H_
#define SILICON_INIT_PRE_MEM_PEG_LINK_H_

#include "SaPcieLink.h"

// The bound comes from the three-way split: bifurcation code 0 gives functions 0, 1 and 2 with 8,
// 4 and 4 lanes. Local arrays with one entry per port are sized by it, so loops that fill them
// check against it.
#define PEG_MAX_PORTS                 3
// Sizes two kinds of array: those indexed by position within a port (LaneMap, ActiveLanes) and
// those indexed by physical lane number, 0 to 15.
#define PEG_MAX_LANES                 16
// A bundle is two neighbouring lanes, so lane n belongs to bundle n >> 1: lanes 8 and 9 form
// bundle 4, and 16 lanes make 8 bundles.
#define PEG_MAX_BUNDLES               8
// A configuration read that no function answers returns all ones, so an ID read from an empty bus
// already equals this value.
#define PEG_NO_ENDPOINT               0xFFFFFFFFU

// +0x1C per port k.
#define PEG_ENABLE(o, k)              (((o) >> (10 + 2 * (k))) & 0x3)
// Values of the two-bit enable field. The field of port k starts at bit 10 + 2k, so port 1 uses
// bits 12-13.
#define PEG_ENABLE_OFF                0
#define PEG_ENABLE_ON                 1
#define PEG_ENABLE_AUTO               2
// Lies directly above the three enable fields: port 0 uses bits 16-17 and port 2 bits 20-21, and
// the largest value is 3.
#define PEG_MAX_SPEED(o, k)           (((o) >> (16 + 2 * (k))) & 0x3)
// +0x20 per port k.
#define PEG_MAX_WIDTH_CODE(p, k)      (((p) >> (3 * (k))) & 0x7)
// One bit per port, above the three 3-bit width codes that fill bits 0-8; port 2 is bit 11.
#define PEG_POWER_DOWN(p, k)          (((p) >> (9 + (k))) & 0x1)
#define PEG_PHASE2(p, k)              (((p) >> (12 + 2 * (k))) & 0x3)
// Ports 0 to 2 use bits 18-20, 21-23 and 24-26. A fourth port would run into PEG_STATIC_PRESETS at
// bit 27, so k must stay below 3.
#define PEG_METHOD(p, k)              (((p) >> (18 + 3 * (k))) & 0x7)
// The same field left in place, for changing one port's method without touching its neighbours: k
// = 1 gives 0x00E00000.
#define PEG_METHOD_MASK(k)            (0x7U << (18 + 3 * (k)))
#define PEG_STATIC_PRESETS            BIT27
#define PEG_ALWAYS_SEARCH             BIT28
#define PEG_PRESET_LIST(p)            (((p) >> 29) & 0x7)
// +0x24.
#define PEG_VOLTAGE_CHECK(s)          ((s) & 0x3)
#define PEG_LANE_SELECT               BIT3
#define PEG_LANE_SELECT_LANE(s)       (((s) >> 4) & 0xF)
// SetLaneSelect tests this bit to decide whether it also rewrites register 0x444 on the three PEG
// functions.
#define PEG_LANE_SELECT_444           BIT12
#define PEG_PCH_SIDEBAND_STEP         BIT13
// InitializePegController turns this bit into the PegOption argument of InitializeSaPhy.
#define PEG_PHY_OPTION                BIT14

// Configuration registers of a PEG port (offsets in its configuration space).
#define PEG_CAPABILITY                0xA0
// The PCIE_ register offsets are relative to the PCI Express capability and need CapOffset added:
// link status of a PEG port is at 0xA0 + 0x12 = 0xB2. The PEG_ register offsets count from the
// start of configuration space.
#define PCIE_LINK_CAPABILITIES        0x0C
#define PCIE_LINK_CONTROL             0x10
// Holds the link down while set. Setting it, waiting and clearing it makes the link train afresh,
// which is how a new width limit takes effect.
#define PCIE_LINK_DISABLE             BIT4
#define PCIE_LINK_RETRAIN             BIT5
#define PCIE_LINK_STATUS              0x12
// Reads as one while training runs, so after a retrain request the code polls for zero.
#define PCIE_LINK_TRAINING            BIT11
#define PCIE_SLOT_STATUS              0x1A
#define PCIE_PRESENCE_DETECT          BIT6
#define PCIE_LINK_CONTROL2            0x30
#define PCIE_LINK_STATUS2             0x32
// Set once 8 GT/s equalization has finished. A link whose endpoint cannot reach that speed does
// not run this step, so a wait for the bit must be conditional on the endpoint's speed.
#define PCIE_EQ_COMPLETE              BIT1
#define PEG_LINK_CONTROL              (PEG_CAPABILITY + PCIE_LINK_CONTROL)     // 0xB0
#define PEG_VC_STATUS                 0x11A
// Clear means that the virtual channel has finished negotiating, which serves as the test for an
// active link. A port that does not answer reads as all ones, so the bit is set and the link
// counts as inactive.
#define PEG_VC_PENDING                BIT1
#define PEG_LINK_STATE                0x214
// The low five bits restrict the width of the next training; 0x1F is the unrestricted value.
#define PEG_WIDTH_LIMIT               0x224
// Bits 16-17 hold the lane split: 0 means 8 + 4 + 4, 2 means 8 + 8, and DiscoverPorts takes the
// other codes as one port of 16 lanes.
#define PEG_BIFURCATION               0x504
// One byte per function in the configuration space of 0:1.0, with the state in the low six bits:
// function 2 is read from bits 16-21.
#define PEG_DISABLE_STATE             0x464
// Repeats every 0x20 bytes for each bundle and exists in the configuration space of 0:1.0 for all
// ports: bundle 3 is at 0x91C + 0x60 = 0x97C.
#define PEG_BUNDLE_POWER              0x91C
#define PEG_BUNDLE_POWER_DOWN         0x80000000U
#define PEG_LANE_OVERRIDE             0xE04
#define PEG_LANE_OVERRIDE_BIT         BIT17
// One dword for each pair of the port's own lanes, even lane in the low half: lanes 6 and 7 are at
// 0xDA0 + 4 * 3 = 0xDAC.
#define PEG_LANE_EQ_CONTROL           0xDA0

// Host bridge and PMC.
#define DEVEN_MARGIN_SAMPLER          BIT14
#define PMC_CONFIG_A0                 PCI_EXPRESS_LIB_ADDRESS (0, 31, 2, 0xA0)
#define PMC_A0_BIT21                  BIT21
#define IGD_DEVICE_ID_LANE_OVERRIDE   0x191B

///
/// One present PEG root port.
///
typedef struct {
  UINT8   Bus;
  UINT8   Device;
  UINT8   Function;
  // Memory-mapped address of the function's configuration space, to which register offsets are
  // added directly.
  UINT32  ConfigBase;
  UINT8   CapOffset;
  // Lanes the bifurcation gives to the port, not the width of the link that trained.
  UINT8   PortLanes;
  // Link speed code: 1 is 2.5 GT/s, 2 is 5 GT/s and 3 is 8 GT/s. DiscoverPorts lowers it to 2 when
  // the host bridge reports Gen3 as disabled.
  UINT8   MaxSpeed;
  UINT8   LaneMapCount;
  // Translates a position in the port to a physical lane. With an 8 + 4 + 4 split and reversed
  // lanes, positions 0-3 of function 1 map to lanes 7, 6, 5 and 4. All 16 entries are filled, but
  // only the first LaneMapCount belong to the port.
  UINT8   LaneMap[PEG_MAX_LANES];
  // Follows the state of the link, not the ID read: it can be 1 while EndpointId is still
  // PEG_NO_ENDPOINT.
  UINT8   EndpointPresent;
  UINT32  EndpointId;
  UINT8   EndpointMaxSpeed;
  UINT8   EndpointMaxWidth;
  // The lower of the endpoint's and the port's maximum speed, or 0 without an active link.
  // ApplyLanePresets does nothing while it is below 3.
  UINT8   TargetSpeed;
  // The lower of the endpoint's maximum width and PortLanes: a x16 card on an 8-lane port gives 8.
  // It is 0 without an active link.
  UINT8   ExpectedWidth;
  UINT8   SearchWanted;
  UINT8   SearchLinkFailed;
  UINT8   SearchLinkStable;
  // Negotiated width limited to the lane map, so it can be smaller than ExpectedWidth when a link
  // trained narrow.
  UINT8   ActiveLaneCount;
  UINT8   ActiveLanes[PEG_MAX_LANES];
} PEG_PORT_RECORD;

// These checks pin the layout of the record. It holds no pointers, so they apply for 32-bit and
// 64-bit builds alike: Bus, Device, Function and one padding byte put ConfigBase at 4.
STATIC_ASSERT (OFFSET_OF (PEG_PORT_RECORD, ConfigBase) == 0x04, "PEG_PORT_RECORD.ConfigBase");
STATIC_ASSERT (OFFSET_OF (PEG_PORT_RECORD, LaneMap) == 0x0C, "PEG_PORT_RECORD.LaneMap");
STATIC_ASSERT (OFFSET_OF (PEG_PORT_RECORD, EndpointId) == 0x20, "PEG_PORT_RECORD.EndpointId");
STATIC_ASSERT (OFFSET_OF (PEG_PORT_RECORD, SearchLinkStable) == 0x2A, "PEG_PORT_RECORD.SearchLinkStable");
STATIC_ASSERT (OFFSET_OF (PEG_PORT_RECORD, ActiveLanes) == 0x2C, "PEG_PORT_RECORD.ActiveLanes");
STATIC_ASSERT (sizeof (PEG_PORT_RECORD) == 0x3C, "PEG_PORT_RECORD size");

// The three arrays are indexed by the port's own lane, starting at 0 for each port. The array
// given to ApplyLanePresets is indexed by physical lane number instead, so the two cannot be
// exchanged.
typedef struct {
  PEG_PORT_RECORD  *Port;
  UINT8            RootPortPreset[PEG_MAX_LANES];
  UINT8            EndpointPreset[PEG_MAX_LANES];
  UINT8            EndpointHint[PEG_MAX_LANES];
} PEG_LANE_PRESETS;

// Declared ahead because the tables need each other: operations in both take a PCIE_PORT_OPS,
// whose slot 0 points at the SA_PEG_OPS.
typedef struct _PCIE_PORT_OPS  PCIE_PORT_OPS;
typedef struct _SA_PEG_OPS     SA_PEG_OPS;

///
/// The port's record in the preset search (one per port).
///
typedef struct {
  PEG_PORT_RECORD  *Port;
  UINT8            EndpointPreset[PEG_MAX_LANES];
  UINT8            SavedPreset[PEG_MAX_LANES];
  UINT32           SavedEndpointId;
  // DriveEndpointReset accepts only the value 1 and returns EFI_UNSUPPORTED for others.
  UINT32           ResetPadEnabled;
  UINT32           ResetPad;
  // Non-zero means that a high pad level asserts reset, zero that a low level does. Ports count as
  // sharing a reset only if this, the pad and the enable value all match.
  UINT32           ResetActiveHigh;
  UINT8            SearchEnabled;
} PRESET_SEARCH_PORT;

typedef struct {
  PRESET_SEARCH_PORT  *Ports;
  UINT8               PortCount;
  UINT8               SavedDataPresent;
  UINT8               PresetList[9];
  UINT8               PresetsToTry;
  // When this is zero, a link recovery sets the caller's flag to 1; otherwise the recovery sets it
  // to 0.
  UINT8               AlwaysSearch;
  UINT32              TimingDwell;
  UINT16              TimingErrorThreshold;
  UINT32              VoltageDwell;
  UINT16              VoltageErrorThreshold;
  UINT8               VoltageCheck;
  UINT8               Reserved;
} PRESET_SEARCH_PARAMS;

///
/// What the search measured on one port: the last measurement per lane, the
/// best preset and score per lane, and one column of scores per preset
/// tried.  FinalPreset holds the preset each lane ended with (FinalValid
/// set once the search chose it).
///
#define PRESET_SEARCH_COLUMNS   11

// Sixteen 4-byte scores and one byte come to 0x41, which alignment rounds up to the 0x44 asserted
// below.
typedef struct {
  INT32  Score[PEG_MAX_LANES];
  UINT8  Preset;
} PRESET_SEARCH_COLUMN;

typedef struct {
  PEG_PORT_RECORD       *Port;
  INT32                 LastResult[PEG_MAX_LANES];
  UINT8                 BestPreset[PEG_MAX_LANES];
  INT32                 BestScore[PEG_MAX_LANES];
  PRESET_SEARCH_COLUMN  Column[PRESET_SEARCH_COLUMNS];
  UINT8                 FinalPreset[PEG_MAX_LANES];
  UINT8                 FinalValid;
} PRESET_SEARCH_RESULT;

STATIC_ASSERT (sizeof (PRESET_SEARCH_COLUMN) == 0x44, "PRESET_SEARCH_COLUMN size");
// The structure starts with a pointer, so these offsets hold only for 4-byte pointers; the first
// condition lets builds with other pointer sizes pass.
STATIC_ASSERT (sizeof (VOID *) != 4 || OFFSET_OF (PRESET_SEARCH_RESULT, LastResult) == 0x04, "PRESET_SEARCH_RESULT.LastResult");
STATIC_ASSERT (sizeof (VOID *) != 4 || OFFSET_OF (PRESET_SEARCH_RESULT, BestPreset) == 0x44, "PRESET_SEARCH_RESULT.BestPreset");
STATIC_ASSERT (sizeof (VOID *) != 4 || OFFSET_OF (PRESET_SEARCH_RESULT, BestScore) == 0x54, "PRESET_SEARCH_RESULT.BestScore");
STATIC_ASSERT (sizeof (VOID *) != 4 || OFFSET_OF (PRESET_SEARCH_RESULT, Column) == 0x94, "PRESET_SEARCH_RESULT.Column");

///
/// The search context handed down the search: the results and the flag a
/// link recovery raises.
///
typedef struct {
  PRESET_SEARCH_RESULT  *Results;
  UINT8                 Count;
  UINT8                 RecoveryFlag;
} PRESET_SEARCH_CONTEXT;

typedef VOID       (EFIAPI *PEG_SCAN_ENDPOINTS)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count);
typedef UINT8      (EFIAPI *PEG_PORT_U8)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port);
typedef BOOLEAN    (EFIAPI *PEG_PORT_BOOL)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port);
typedef VOID       (EFIAPI *PEG_PORT_SET_BOOL)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, BOOLEAN Value);
typedef VOID       (EFIAPI *PEG_PORT_VOID)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port);
typedef VOID       (EFIAPI *PEG_PORT_SET_U8)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, UINT8 Value);
typedef EFI_STATUS (EFIAPI *PEG_DRIVE_ENDPOINT_RESET)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port,
                                                      PRESET_SEARCH_PARAMS *Params, BOOLEAN Assert);
// Params comes before Port here, the reverse of PEG_DRIVE_ENDPOINT_RESET. Flag is written only
// when a recovery runs, so the caller must initialize it.
typedef EFI_STATUS (EFIAPI *PEG_WAIT_LINK_TRAINED)(PCIE_PORT_OPS *Ctx, PRESET_SEARCH_PARAMS *Params,
                                                   PEG_PORT_RECORD *Port, UINT8 Speed, UINT8 Width, UINT8 *Flag);
typedef BOOLEAN    (EFIAPI *PEG_IS_PRESENT)(PCIE_PORT_OPS *Ctx);
typedef VOID       (EFIAPI *PEG_DISCOVER_PORTS)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 *Count);
typedef VOID       (EFIAPI *PEG_PROGRAM_LANE_PRESETS)(PCIE_PORT_OPS *Ctx, PEG_LANE_PRESETS *Presets, UINT8 Count);
typedef VOID       (EFIAPI *PEG_PORTS_SET_BOOL)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count, BOOLEAN Value);
typedef EFI_STATUS (EFIAPI *PEG_PORT_STATUS)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port);
typedef EFI_STATUS (EFIAPI *PEG_RESET_ENDPOINT)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, PRESET_SEARCH_PARAMS *Params);
typedef EFI_STATUS (EFIAPI *PEG_RECOVER_WIDTH)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, UINT8 Width);
typedef EFI_STATUS (EFIAPI *PEG_SET_RESET_PAD)(PCIE_PORT_OPS *Ctx, UINT32 Pad, BOOLEAN Level);
typedef UINT32     (EFIAPI *PEG_OPEN_SAMPLER)(PCIE_PORT_OPS *Ctx);
typedef VOID       (EFIAPI *PEG_SAMPLER_BASE)(PCIE_PORT_OPS *Ctx, UINT32 Base);
typedef UINT32     (EFIAPI *PEG_READ_ERROR_COUNT)(PCIE_PORT_OPS *Ctx, UINT32 Base, PEG_PORT_RECORD *Port);
typedef EFI_STATUS (EFIAPI *PEG_SET_SAMPLER_ROUTING)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count, BOOLEAN Value);
typedef VOID       (EFIAPI *PEG_APPLY_LANE_PRESETS)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, UINT8 *Preset);
typedef VOID       (EFIAPI *PEG_APPLY_PRESET_ALL)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, UINT8 Preset);
typedef EFI_STATUS (EFIAPI *PEG_MEASURE_MARGINS)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count,
                                                 PRESET_SEARCH_PARAMS *Params, UINT32 Base, UINT8 Mode,
                                                 PRESET_SEARCH_RESULT *Results,
                                                 UINT8 *Flag);

///
/// Generic operations on one PCI Express root port (30 slots).
///
struct _PCIE_PORT_OPS {
  // FillPciePortOps leaves this NULL. The caller has to point it at a filled SA_PEG_OPS before
  // using operations that read through it, such as DiscoverPorts and ApplyLanePresets.
  SA_PEG_OPS                *SaPeg;                   //  0
  PEG_SCAN_ENDPOINTS        ScanEndpoints;            //  1
  PEG_PORT_U8               FindPcieCapability;       //  2
  PEG_PORT_BOOL             IsLinkActive;             //  3
  PEG_PORT_BOOL             IsPresenceDetected;       //  4
  PEG_PORT_SET_BOOL         SetLinkDisable;           //  5
  PEG_PORT_VOID             RetrainLink;              //  6
  PEG_PORT_U8               GetNegotiatedWidth;       //  7
  PEG_PORT_U8               GetCurrentSpeed;          //  8
  PEG_PORT_U8               GetTargetSpeed;           //  9
  PEG_PORT_SET_U8           SetTargetSpeed;           // 10
  PEG_DRIVE_ENDPOINT_RESET  DriveEndpointReset;       // 11
  PEG_WAIT_LINK_TRAINED     WaitLinkTrained;          // 12
  PEG_IS_PRESENT            IsPegPresent;             // 13
  PEG_DISCOVER_PORTS        DiscoverPorts;            // 14
  PEG_PROGRAM_LANE_PRESETS  ProgramLanePresets;       // 15
  PEG_PORTS_SET_BOOL        SetPhase2Bypass;          // 16
  // Called by ScanEndpoints for each record after its fields are updated, whether or not the link
  // is active.
  PEG_PORT_VOID             PortHook;                 // 17
  PEG_PORT_STATUS           WaitLinkUp;               // 18
  PEG_RESET_ENDPOINT        ResetEndpointForGen3;     // 19
  PEG_RECOVER_WIDTH         RecoverLinkWidth;         // 20
  PEG_SET_RESET_PAD         SetResetPad;              // 21
  PEG_OPEN_SAMPLER          OpenMarginSampler;        // 22
  PEG_SAMPLER_BASE          CloseMarginSampler;       // 23
  PEG_READ_ERROR_COUNT      ReadErrorCount;           // 24
  PEG_SAMPLER_BASE          RestartErrorCounters;     // 25
  PEG_SET_SAMPLER_ROUTING   SetSamplerRouting;        // 26
  PEG_APPLY_LANE_PRESETS    ApplyLanePresets;         // 27
  PEG_APPLY_PRESET_ALL      ApplyPresetToAllLanes;    // 28
  PEG_MEASURE_MARGINS       MeasureMargins;           // 29
};

typedef BOOLEAN    (EFIAPI *SA_PEG_GEN3_ALLOWED)(PCIE_PORT_OPS *Ctx);
typedef VOID       (EFIAPI *SA_PEG_PORTS_OP)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count);
// Takes no Ctx, unlike the other operations of this table, so the caller passes the base addresses
// itself.
typedef VOID       (EFIAPI *SA_PEG_PHY)(UINT32 Base, UINT32 BaseHigh, UINT32 MchBar, CONST UINT8 *Peaking,
                                        UINT8 PeakingCount, BOOLEAN PegOption, BOOLEAN IsDmi);
typedef VOID       (EFIAPI *SA_PEG_SET_MAX_SPEED)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Ports, UINT8 Count, BOOLEAN Gen3);
typedef VOID       (EFIAPI *SA_PEG_U8)(PCIE_PORT_OPS *Ctx, UINT8 Value);
typedef VOID       (EFIAPI *SA_PEG_CTX)(PCIE_PORT_OPS *Ctx);
typedef VOID       (EFIAPI *SA_PEG_READ_FULL_SWING)(PCIE_PORT_OPS *Ctx, UINT8 Lane, UINT8 *FullSwing);
typedef VOID       (EFIAPI *SA_PEG_WRITE_COEFFICIENTS)(PCIE_PORT_OPS *Ctx, UINT8 Lane, UINT8 *Pre, UINT8 *Cursor,
                                                       UINT8 *Post);
typedef VOID       (EFIAPI *SA_PEG_SET_LANE_PRESET)(PCIE_PORT_OPS *Ctx, PEG_PORT_RECORD *Port, UINT8 Which,
                                                    UINT8 Preset, UINT8 Lane);

///
/// The host bridge's PEG operations and data (26 slots).
///
struct _SA_PEG_OPS {
  // Stored with bit 0 cleared, as is MchBar, so register offsets can be added without further
  // masking.
  UINT32                     DmiBar;                   //  0
  UINT32                     DmiBarHigh;               //  1
  UINT32                     MchBar;                   //  2
  UINT32                     SamplerRoutingBase;       //  3
  PCIE_PEG_EARLY_BLOCK       *PegEarly;                //  4
  SA_PEG_GEN3_ALLOWED        IsGen3Allowed;            //  5
  SA_PEG_PORTS_OP            InitializePegController;  //  6
  SA_PEG_PHY                 InitializeSaPhy;          //  7
  SA_PEG_SET_MAX_SPEED       SetPortMaxSpeed;          //  8
  SA_PEG_U8                  SetLaneSelect;            //  9
  SA_PEG_CTX                 UpdateDisabledPortControl;// 10
  PEG_PORT_SET_BOOL          SetPortControlBit9;       // 11
  SA_PEG_PORTS_OP            StartGen3Equalization;    // 12
  SA_PEG_READ_FULL_SWING     ReadLaneFullSwing;        // 13
  SA_PEG_WRITE_COEFFICIENTS  WriteLaneCoefficients;    // 14
  SA_PEG_PORTS_OP            ConfigureGen3Equalization;// 15
  SA_PEG_SET_LANE_PRESET     SetLanePreset;            // 16
  PEG_PORT_VOID              PowerDownUnusedLanes;     // 17
  SA_PEG_U8                  PowerDownPortBundles;     // 18
  PEG_PORT_SET_U8            SetPortLinkWidth;         // 19
  PEG_PORT_VOID              PreparePortForGen3;       // 20
  SA_PEG_U8                  DisablePorts;             // 21
  SA_PEG_U8                  ProgramPegPowerSettings;  // 22
  PEG_PORT_SET_BOOL          SetLaneOverride;          // 23
  SA_PEG_CTX                 ClearPhyControlBits;      // 24
  SA_PEG_CTX                 ProgramPchPegSideband;    // 25
};

// These checks prove the number of slots, not their order: two exchanged slots would still pass.
// Thirty 4-byte slots make 120 bytes.
STATIC_ASSERT (sizeof (VOID *) != 4 || sizeof (PCIE_PORT_OPS) == 30 * 4, "PCIE_PORT_OPS: 30 slots");
STATIC_ASSERT (sizeof (VOID *) != 4 || sizeof (SA_PEG_OPS) == 26 * 4, "SA_PEG_OPS: 26 slots");

EXTERN_C_BEGIN

// ----- PegPortOps.cpp -----
VOID     EFIAPI FillPciePortOps (OUT PCIE_PORT_OPS *Ops);
VOID     EFIAPI FillSaPegOps (OUT SA_PEG_OPS *Ops, IN UINT32 DmiBar, IN UINT32 DmiBarHigh, IN UINT32 MchBar,
                              IN UINT32 SamplerRoutingBase, IN PCIE_PEG_EARLY_BLOCK *PegEarly);

// ----- PegInit.cpp -----
UINT8    EFIAPI GetPegPhase3Method (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
BOOLEAN  EFIAPI IsPegPhase2Enabled (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
BOOLEAN  EFIAPI AnyPegPortUsesPresetSearch (IN PCIE_PEG_EARLY_BLOCK *PegEarly);
UINT8    EFIAPI GetPegMaxLinkWidth (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
// A result of 0 sets no limit: DiscoverPorts then uses 3, while SetPortMaxSpeed reads the speed
// from the port's link capabilities.
UINT8    EFIAPI GetPegMaxLinkSpeed (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
BOOLEAN  EFIAPI IsPegPortDisabled (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
BOOLEAN  EFIAPI IsPegUnusedLanePowerDown (IN PCIE_PEG_EARLY_BLOCK *PegEarly, IN UINT8 Function);
#define PEG_PORT_MAP_DWORDS  8      // a 256-bit port map: bit set = not waited for / did not come up
VOID     EFIAPI WaitLinksActive (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count, IN BOOLEAN AllPorts,
                                 IN OUT UINT32 *PortMap);
EFI_STATUS EFIAPI WaitPortLinkActive (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Port);
// Callers in the operation table treat a NULL result as EFI_NOT_FOUND.
PRESET_SEARCH_PORT *EFIAPI FindPresetSearchPort (IN PRESET_SEARCH_PARAMS *Params, IN PEG_PORT_RECORD *Port);
VOID     EFIAPI StartGen3Equalization (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count);
VOID     EFIAPI ConfigureGen3Equalization (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count);

// ----- PegPresetSearch.cpp -----
#define MARGIN_SAMPLER_BASE           0xFED85000U
#define MARGIN_MODE_TIMING            0
#define MARGIN_MODE_TIMING_ALL_LANES  1
#define MARGIN_MODE_VOLTAGE           2
VOID       EFIAPI RunPegPresetSearch (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count,
                                      IN PEG_LINK_HOB *PegLinkHob);
VOID       EFIAPI SearchGen3Presets (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count,
                                     IN PRESET_SEARCH_PARAMS *Params, IN OUT PRESET_SEARCH_CONTEXT *Search);
EFI_STATUS EFIAPI MeasureMargins (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Ports, IN UINT8 Count,
                                  IN PRESET_SEARCH_PARAMS *Params, IN UINT32 Base, IN UINT8 Mode,
                                  IN OUT PRESET_SEARCH_RESULT *Results, IN OUT UINT8 *Flag);
BOOLEAN    EFIAPI HasLinkChanged (IN PCIE_PORT_OPS *Ctx, IN PEG_PORT_RECORD *Port, IN UINT8 Speed, IN UINT8 Width);
UINT32     EFIAPI OpenMarginSampler (IN PCIE_PORT_OPS *Ctx);
VOID       EFIAPI CloseMarginSampler (IN PCIE_PORT_OPS *Ctx, IN UINT32 Base);
UINT32     EFIAPI ReadErrorCount (IN PCIE_PORT_OPS *Ctx, IN UINT32 Base, IN PEG_PORT_RECORD *Port);
VOID       EFIAPI RestartErrorCounters (IN PCIE_PORT_OPS *Ctx, IN UINT32 Base);
INT64      EFIAPI LogScale (IN INT64 Value);
INT32      EFIAPI InterpolateMargin (IN UINT32 Step, IN UINT32 Threshold, IN UINT32 Above, IN UINT32 Below);

EXTERN_C_END

#endif
