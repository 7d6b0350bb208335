/** @file
  The DMI link between the host bridge and the PCH: PHY, link speed up to
  Gen3 with static equalisation (desktop and halo processors), register
  A8, and the traffic-class to virtual-channel maps of both ends.

  The host end is programmed through the DMIBAR window, the PCH end through
  sideband port 0xEF.  Waits on the link are bounded (100 polls 1 ms
  apart); a link that does not get there stays at what it reached.
**/
#include "SaPcieLink.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

namespace {

// Brings up the DMI link from the early PEG policy block: PHY and link registers first, then the
// speed, and through separate entry points register A8 and the virtual channels. The block is
// shared, writable state: the speed step stores a normalised equalisation method and corrected
// presets in it, and the equalisation and bypass steps read them back, so they must run after it.
// The entry points that take just the block read DMIBAR themselves, so that window must be set up
// beforehand. They return nothing; a wait that runs out shows only in the link status registers.
#define DMI_CHANNEL_COUNT  3

struct DMI_TC_ENTRY {
  UINT32  Kind;                 // 0 VC0, 1 VC1, 2 VCm
  UINT8   TrafficClass;
};

struct DMI_VC_ENTRY {
  UINT8  Enable;
  UINT8  Id;
};

struct DMI_TC_TABLE {
  DMI_TC_ENTRY  Classes[DMI_CHANNEL_COUNT];
  DMI_VC_ENTRY  Channels[DMI_CHANNEL_COUNT];
};

// These four tables share one index, 0 for VC0, 1 for VC1 and 2 for VCm, which is also the
// numbering of Kind and of Channels. A change of order in one must be made in all of them.
CONST UINT32  mHostVcControl[DMI_CHANNEL_COUNT] = { DMI_VC0_CONTROL, DMI_VC1_CONTROL, DMI_VCM_CONTROL };
CONST UINT32  mHostVcStatus[DMI_CHANNEL_COUNT]  = { DMI_VC0_STATUS, DMI_VC1_STATUS, DMI_VCM_STATUS };
CONST UINT16  mPchVcControl[DMI_CHANNEL_COUNT]  = { PCH_DMI_VC0_CONTROL, PCH_DMI_VC1_CONTROL, PCH_DMI_VCM_CONTROL };
CONST UINT16  mPchVcStatus[DMI_CHANNEL_COUNT]   = { PCH_DMI_VC0_STATUS, PCH_DMI_VC1_STATUS, PCH_DMI_VCM_STATUS };

UINT32
ReadDmiBar (
  VOID
  )
{
  // The enable bit sits in the low bits of the BAR register, so it is cleared to leave a plain
  // base address. This is the low dword; the high one is read separately where the PHY code needs
  // it.
  return PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DMIBAR)) & ~(UINT32)HOST_BRIDGE_BAR_ENABLE;
}

UINT32
ReadMchBar (
  VOID
  )
{
  return PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_MCHBAR)) & ~(UINT32)HOST_BRIDGE_BAR_ENABLE;
}

UINT8
PchDmiLinkCapability (
  VOID
  )
{
  // Starts at 0 so that a read that stores nothing gives capability 0. ConfigureDmiLinkSpeed then
  // settles on Gen2, and the Gen2 step leaves the PCH target speed alone because 0 is below 2.
  UINT8  Value = 0;

  ReadPchSidebandReg (PID_DMI_LINK, PCH_DMI_LINK_CAPABILITIES, 1, &Value);
  return (UINT8)(Value & 0xF);
}

//
// Polls a 16-bit register until (value AND Mask) = Expected, at most
// LINK_POLL_COUNT times LINK_POLL_INTERVAL_US apart.
//
BOOLEAN
PollMmio16 (
  IN UINT32  Address,
  IN UINT16  Mask,
  IN UINT16  Expected
  )
{
  for (UINT32 Poll = 0; Poll < LINK_POLL_COUNT; Poll++) {
    if ((MmioRead16 (Address) & Mask) == Expected) {
      return TRUE;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }
  return FALSE;
}

BOOLEAN
PollPch16 (
  IN UINT16  Offset,
  IN UINT16  Mask,
  IN UINT16  Expected
  )
{
  for (UINT32 Poll = 0; Poll < LINK_POLL_COUNT; Poll++) {
    // Reset to all ones before each read, so that a read that stores nothing still shows the
    // pending bit as set and cannot be taken for a finished wait on 0.
    UINT16  Value = 0xFFFF;
    ReadPchSidebandReg (PID_DMI_LINK, Offset, 2, &Value);
    if ((Value & Mask) == Expected) {
      return TRUE;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }
  return FALSE;
}

UINT32
DmiOptions (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly
  )
{
  return GetPegBlock32 (PegEarly, PEG_BLOCK_LINK_OPTIONS);
}

}  // namespace

VOID
EFIAPI
RetrainDmiLink (
  IN UINT32  DmiBar
  )
{
  MmioOr16 (DmiBar + DMI_LINK_CONTROL, DMI_LINK_RETRAIN);
  // The poll result is dropped on purpose of the interface: callers judge success by rereading the
  // speed from the link status.
  PollMmio16 (DmiBar + DMI_LINK_STATUS, DMI_LINK_TRAINING, 0);
}

EFI_STATUS
EFIAPI
WaitDmiEqualizationAndL0 (
  IN UINT32  DmiBar,
  IN UINT8   Speed
  )
{
  // One counter serves both waits, so they share a single budget. If equalisation uses 60 of the
  // 100 polls, the wait for L0 has 40 left. Below Gen3 there is no equalisation to wait for and L0
  // gets the full budget.
  UINT32  Polls = 0;

  if (Speed >= 3) {
    while ((MmioRead16 (DmiBar + DMI_LINK_STATUS2) & DMI_EQ_COMPLETE) == 0) {
      if (++Polls >= LINK_POLL_COUNT) {
        return EFI_TIMEOUT;
      }
      MicroSecondDelay (LINK_POLL_INTERVAL_US);
    }
  }

  while ((MmioRead32 (DmiBar + DMI_LINK_STATE) & DMI_LINK_STATE_MASK) != DMI_LINK_STATE_L0) {
    if (++Polls >= LINK_POLL_COUNT) {
      return EFI_TIMEOUT;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }

  return EFI_SUCCESS;
}

VOID
EFIAPI
ProgramDmiStaticPresets (
  IN     UINT32  DmiBar,
  IN OUT UINT8   *RootPortPresets,
  IN OUT UINT8   *EndpointPresets,
  IN OUT UINT8   *Hints
  )
{
  // Out-of-range entries are replaced in place: presets above 9 become 4 at the root port and 7 at
  // the endpoint, hints above 6 become 2. The arrays lie inside the policy block, so the later
  // coefficient step sees the corrected values. The limits also keep each value inside its
  // register field.
  for (UINT32 Lane = 0; Lane < 4; Lane++) {
    if (RootPortPresets[Lane] > 9) {
      RootPortPresets[Lane] = 4;
    }
    if (EndpointPresets[Lane] > 9) {
      EndpointPresets[Lane] = 7;
    }
    if (Hints[Lane] > 6) {
      Hints[Lane] = 2;
    }
  }

  for (UINT32 Pair = 0; Pair < 2; Pair++) {
    UINT32  Even  = 2 * Pair;
    UINT32  Odd   = Even + 1;
    // Two lanes share a register, the even lane in the low half and the odd lane in the high half.
    // With root preset 4, endpoint preset 7 and hint 2 on both lanes, each half is 0x2704 and
    // Value is 0x27042704. The mask below keeps the bits outside these fields.
    UINT32  Value = (UINT32)RootPortPresets[Even] | ((UINT32)EndpointPresets[Even] << 8) | ((UINT32)Hints[Even] << 12) |
                    ((UINT32)RootPortPresets[Odd] << 16) | ((UINT32)EndpointPresets[Odd] << 24) |
                    ((UINT32)Hints[Odd] << 28);
    MmioAndThenOr32 (DmiBar + DMI_LANE_EQ_CONTROL + 4 * Pair, 0x80F080F0, Value);
  }
}

VOID
EFIAPI
ProgramDmiPchGen3Settings (
  IN UINT8  Speed
  )
{
  if (Speed > 2) {
    ModifyPchSidebandReg32 (PID_DMI_LINK, PCH_DMI_21BC, 0xF0FFFF0F, 0x07000700);
    ModifyPchSidebandReg32 (PID_DMI_LINK, PCH_DMI_21C0, 0xF0FFFF0F, 0x07000700);
    ModifyPchSidebandReg32 (PID_DMI_LINK, PCH_DMI_2450, 0xFFFFFFFF, 0x10000);
  }
  ModifyPchSidebandReg32 (PID_DMI_LINK, PCH_DMI_2338, 0xFFFFFFFF, 0x200);
}

VOID
EFIAPI
ProgramDmiPchSpeedGen2 (
  IN UINT8  Speed
  )
{
  (VOID)Speed;
  // On other PCH series the PCH end is left as it is.
  if (QueryPchSeries () != PCH_SERIES_H) {
    return;
  }

  ModifyPchSidebandReg32 (PID_DMI_LINK, PCH_DMI_2338, 0xFFFFFFFF, 0x200);
  if (PchDmiLinkCapability () >= 2) {
    ModifyPchSidebandReg8 (PID_DMI_LINK, PCH_DMI_TARGET_SPEED, 0xF0, 2);
  }
}

VOID
EFIAPI
ProgramDmiPchSpeedGen3 (
  IN UINT8  Speed
  )
{
  (VOID)Speed;
  if (QueryPchSeries () != PCH_SERIES_H) {
    return;
  }

  // The argument is the constant 3, so the Gen3 registers are written even if the capability check
  // below then leaves the target speed unchanged.
  ProgramDmiPchGen3Settings (3);
  if (PchDmiLinkCapability () == 3) {
    ModifyPchSidebandReg8 (PID_DMI_LINK, PCH_DMI_TARGET_SPEED, 0xF0, 3);
  }
}

VOID
EFIAPI
RunDmiGen3Equalization (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT32                DmiBar,
  IN UINT8                 Speed
  )
{
  UINT32   Method   = DMI_METHOD (DmiOptions (PegEarly));
  BOOLEAN  Reversed = (MmioRead32 (DmiBar + DMI_LANE_REVERSAL_REG) & DMI_LANE_REVERSAL) != 0;
  BOOLEAN  Static   = FALSE;
  UINT8    FullSwing = 0;

  // ConfigureDmiLinkSpeed has already turned a search into the static method in the policy, so its
  // calls arrive here with static for both. Other methods leave this function without a retrain.
  if ((Method == EQ_METHOD_STATIC) || (Method == EQ_METHOD_SEARCH)) {
    MmioOr32 (DmiBar + DMI_DD8, 2);
    Static = TRUE;
  }

  if ((Speed < 3) || !Static) {
    return;
  }

  for (UINT32 Lane = 0; Lane < 4; Lane++) {
    UINT8  Pre, Cursor, Post;

    // The full-swing value is fetched once, on lane 0, by writing a request and reading bits 6 to
    // 11 of the same register. The other lanes reuse it, so lane 0 must stay first.
    if (Lane == 0) {
      MmioWrite32 (DmiBar + DMI_COEFFICIENTS, 0x02840000);
      FullSwing = (UINT8)((MmioRead32 (DmiBar + DMI_COEFFICIENTS) >> 6) & 0x3F);
      MmioWrite32 (DmiBar + DMI_COEFFICIENTS, 0);
    }

    // On a reversed link the presets are taken in mirrored order, so lane 0 uses the entry of lane
    // 3.
    ComputePresetCoefficients (GetPegBlock8 (PegEarly, PEG_BLOCK_DMI_EP_PRESETS + (Reversed ? 3 - Lane : Lane)),
                               FullSwing, &Pre, &Cursor, &Post);
    // The fields are six bits wide; a larger coefficient would spill into its neighbour, so that
    // lane is skipped. For lane 2 with Pre 5, Cursor 30 and Post 7 the word written is 0x15E147.
    if ((Pre <= 0x3F) && (Cursor <= 0x3F) && (Post <= 0x3F)) {
      MmioWrite32 (DmiBar + DMI_COEFFICIENTS,
                   (Lane << 19) | 0x40000 | ((UINT32)Cursor << 12) | ((UINT32)Pre << 6) | Post);
      MmioWrite32 (DmiBar + DMI_COEFFICIENTS, 0);
    }
  }

  // The caller set this bit before its first retrain. It has to be cleared before the retrain
  // below, which is the one that uses the coefficients just written.
  MmioAnd32 (DmiBar + DMI_DD8, ~(UINT32)0x8000);
  MmioOr32 (DmiBar + DMI_D98, 1);
  MmioOr16 (DmiBar + DMI_LINK_CONTROL, DMI_LINK_RETRAIN);
  WaitDmiEqualizationAndL0 (DmiBar, Speed);
}

VOID
EFIAPI
ConfigureDmiEqualizationBypass (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT32                DmiBar
  )
{
  UINT32  Options = DmiOptions (PegEarly);
  UINT32  Method  = DMI_METHOD (Options);

  if ((Method == EQ_METHOD_SEARCH) || (Method == EQ_METHOD_SKIP)) {
    MmioOr32 (DmiBar + DMI_DD8, 0x4000);
  }

  // Gives bit 0x8000 its final state from the phase-2 setting, whatever the speed and equalisation
  // steps left there. This is why the function is called after them.
  if (DMI_PHASE2 (Options) == 0) {
    MmioOr32 (DmiBar + DMI_DD8, 0x8000);
  } else {
    MmioAnd32 (DmiBar + DMI_DD8, ~(UINT32)0x8000);
  }
}

VOID
EFIAPI
ConfigureDmiLinkSpeed (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT32                DmiBar
  )
{
  UINT32  Options = DmiOptions (PegEarly);
  UINT32  Method  = DMI_METHOD (Options);
  UINT8   PchCapability;
  UINT8   Max;
  UINT8   Requested;
  UINT16  PchStatus = 0;
  UINT8   Current;

  //
  // Phase 3 without a phase-2 setting cannot run automatically or in
  // hardware: it is skipped.  DMI has no preset search: it uses the static
  // coefficients instead.  The normalised method stays in the policy.
  //
  if ((DMI_PHASE2 (Options) == 0) && ((Method == EQ_METHOD_AUTO) || (Method == EQ_METHOD_HARDWARE))) {
    Method = EQ_METHOD_SKIP;
  }
  if (Method == EQ_METHOD_SEARCH) {
    Method = EQ_METHOD_STATIC;
  }
  Options = (Options & ~DMI_METHOD_MASK) | (Method << 6);
  // Must be stored before the steps below, because equalisation and bypass fetch the options from
  // the block again instead of receiving Method.
  SetPegBlock32 (PegEarly, PEG_BLOCK_LINK_OPTIONS, Options);

  PchCapability = PchDmiLinkCapability ();
  // Max is the lowest limit among the PCH capability, the two host capability registers and the
  // policy. A policy value of 0 sets no limit, and one above the hardware limit is ignored: with
  // hardware Gen3, a request of 2 gives Gen2.
  if ((PchCapability == 1) ||
      ((PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_CAPABILITY_E4)) & CAPABILITY_E4_DMI_GEN1_ONLY) != 0)) {
    Max = 1;
  } else if ((PchCapability < 3) ||
             ((PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_CAPABILITY_E8)) & CAPABILITY_E8_DMI_GEN2_MAX) != 0)) {
    Max = 2;
  } else {
    Max = 3;
  }

  Requested = (UINT8)DMI_MAX_SPEED (Options);
  if ((Requested != 0) && (Requested < Max)) {
    Max = Requested;
  }

  MmioWrite32 (DmiBar + DMI_LINK_CAPABILITIES, MmioRead32 (DmiBar + DMI_LINK_CAPABILITIES));

  if ((Max > 2) && ((Options & DMI_OPTION_STATIC_PRESETS) != 0)) {
    ProgramDmiStaticPresets (DmiBar, PegBlockBytes (PegEarly) + PEG_BLOCK_DMI_RP_PRESETS,
                             PegBlockBytes (PegEarly) + PEG_BLOCK_DMI_EP_PRESETS,
                             PegBlockBytes (PegEarly) + PEG_BLOCK_DMI_EP_HINTS);
  }

  if (Max == 2) {
    ProgramDmiPchSpeedGen2 (Max);
  } else if (Max == 3) {
    ProgramDmiPchSpeedGen3 (Max);
  }

  // Gen1 needs no new target speed. Above it, both ends get their target before the retrain, since
  // the retrain is what moves the link to the new speed.
  if (Max > 1) {
    MmioAndThenOr16 (DmiBar + DMI_LINK_CONTROL2, 0xFFF0, Max);
  }
  if (Max > 2) {
    MmioOr32 (DmiBar + DMI_DD8, 0x8000);
  }

  RetrainDmiLink (DmiBar);
  ReadPchSidebandReg (PID_DMI_LINK, PCH_DMI_LINK_STATUS, 2, &PchStatus);
  // Both ends must report the target speed; if either is lower, one more retrain is tried and its
  // outcome accepted. PchStatus starts at 0, so a read that stores nothing also leads to the
  // second attempt.
  if (((MmioRead16 (DmiBar + DMI_LINK_STATUS) & 0xF) < Max) || ((PchStatus & 0xF) < Max)) {
    RetrainDmiLink (DmiBar);
  }

  if (Max > 2) {
    RunDmiGen3Equalization (PegEarly, DmiBar, Max);
    ConfigureDmiEqualizationBypass (PegEarly, DmiBar);
  }

  // Read again here because equalisation may have retrained the link. The top six bits of the
  // register are replaced by one flag for the speed reached, not the speed asked for: bit 28 for
  // Gen1, 29 for Gen2, 30 for Gen3.
  Current = (UINT8)(MmioRead16 (DmiBar + DMI_LINK_STATUS) & 0xF);
  MmioAndThenOr32 (DmiBar + DMI_C28, 0x03FFFFFF,
                   (Current >= 3) ? 0x40000000 : ((Current == 2) ? 0x20000000 : 0x10000000));
}

VOID
EFIAPI
InitializeDmiLink (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
  UINT32  DmiBar = ReadDmiBar ();

  InitializeSaPhy (DmiBar, PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DMIBAR + 4)), ReadMchBar (),
                   PegBlockBytes (PciePeg) + PEG_BLOCK_DMI_PEAKING, 2, FALSE, TRUE);
  MmioAndThenOr32 (DmiBar + DMI_22C, 0xFFFF2020, 0x2020);
  MmioAndThenOr32 (DmiBar + DMI_LINK_CONTROL2, ~(UINT32)0x40,
                   (UINT32)(GetPegBlock8 (PciePeg, PEG_BLOCK_DMI_98_BIT6) & 1) << 6);
  // Comes last because it retrains the link, which should happen with the PHY and the registers
  // above already programmed.
  ConfigureDmiLinkSpeed (PciePeg, DmiBar);
}

VOID
EFIAPI
ProgramDmiRegisterA8 (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
  UINT32  DmiBar = ReadDmiBar ();
  UINT32  Value  = MmioRead32 (DmiBar + DMI_A4);

  (VOID)PciePeg;
  MmioWrite32 (DmiBar + DMI_A4, Value);
  // Register A8 is changed only if the low three bits of A4 read 1: bits 6 and 7 are cleared and
  // bit 5 is set.
  if ((Value & 0x7) == 1) {
    MmioAndThenOr32 (DmiBar + DMI_A8, ~(UINT32)0xC0, 0x20);
  }
}

VOID
EFIAPI
ConfigureDmiVirtualChannels (
  IN PCIE_PEG_EARLY_BLOCK  *PciePeg
  )
{
  UINT32        DmiBar  = ReadDmiBar ();
  UINT32        Options = DmiOptions (PciePeg);
  // Each class names its channel by Kind, and each channel has an enable flag and the ID written
  // to hardware. VC0 is permanently on; the policy options switch VC1 and VCm.
  DMI_TC_TABLE  Table   = {
    { { 0, 0 }, { 1, 1 }, { 2, 7 } },
    { { 1, 0 }, { (UINT8)((Options & DMI_OPTION_VC1) != 0), 1 }, { (UINT8)((Options & DMI_OPTION_VCM) != 0), 7 } },
  };
  UINT32        HostMask[DMI_CHANNEL_COUNT] = { 0, 0, 0 };
  UINT32        PchMask[DMI_CHANNEL_COUNT]  = { 0, 0, 0 };

  if (!IsDesktopOrHaloCpu (ReadCpuSignature ())) {
    MmioOr8 (DmiBar + DMI_A78, 2);
  }

  //
  // A traffic class whose channel is off travels on VC0.
  //
  for (UINT32 Entry = 0; Entry < DMI_CHANNEL_COUNT; Entry++) {
    UINT32  Kind = Table.Classes[Entry].Kind;
    // The range check comes first because Kind is used as an index, here and in the mask loops
    // below.
    if ((Kind >= DMI_CHANNEL_COUNT) || (Table.Channels[Kind].Enable == 0)) {
      Table.Classes[Entry].Kind = 0;
    }
  }

  //
  // Host end: the map of a channel has a bit per table position.
  //
  for (UINT32 Entry = 0; Entry < DMI_CHANNEL_COUNT; Entry++) {
    // With all channels on, the host words are 0x80000001, 0x81000002 and 0x87000004. With VC1 and
    // VCm off, all three entries fall to VC0, whose mask becomes 7.
    HostMask[Table.Classes[Entry].Kind] |= 1U << Entry;
  }
  for (UINT32 Channel = 0; Channel < DMI_CHANNEL_COUNT; Channel++) {
    if (Table.Channels[Channel].Enable != 0) {
      MmioAndThenOr32 (DmiBar + mHostVcControl[Channel], 0xF8FFFF01,
                       ((UINT32)(Table.Channels[Channel].Id | 0x80) << 24) | HostMask[Channel]);
    }
  }

  //
  // PCH end: the map has a bit per traffic class.
  //
  for (UINT32 Entry = 0; Entry < DMI_CHANNEL_COUNT; Entry++) {
    // Traffic class 7 is bit 7 here but bit 2 in the host map. With all channels on, the VCm word
    // is 0x87000080; with VC1 and VCm off, the VC0 mask is 0x83.
    PchMask[Table.Classes[Entry].Kind] |= 1U << Table.Classes[Entry].TrafficClass;
  }
  for (UINT32 Channel = 0; Channel < DMI_CHANNEL_COUNT; Channel++) {
    if (Table.Channels[Channel].Enable != 0) {
      ModifyPchSidebandReg32 (PID_DMI_LINK, mPchVcControl[Channel], 0xF0FFFF01,
                              ((UINT32)((Table.Channels[Channel].Id & 0xF) | 0x80) << 24) | PchMask[Channel]);
    }
  }
  // The waits start after both ends are programmed, since a virtual channel finishes negotiating
  // only when both sides have enabled it. Waiting between the two write loops would use up the
  // polls for nothing.
  for (UINT32 Channel = 0; Channel < DMI_CHANNEL_COUNT; Channel++) {
    if (Table.Channels[Channel].Enable != 0) {
      PollPch16 (mPchVcStatus[Channel], DMI_VC_PENDING, 0);
    }
  }

  for (UINT32 Channel = 0; Channel < DMI_CHANNEL_COUNT; Channel++) {
    if (Table.Channels[Channel].Enable != 0) {
      PollMmio16 (DmiBar + mHostVcStatus[Channel], DMI_VC_PENDING, 0);
    }
  }
}
