/** @file
  The PEG step of the system agent (desktop and halo processors): the
  per-port policy, port discovery, saved link data, PHY and static Gen3
  presets, link training with its retries, Gen3 equalisation, link widths,
  unused-lane power-down and the disabling of empty or unwanted ports.
  Every hardware access goes through the two operation tables, which live
  in this step's stack frame.
**/
#include "PegLink.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

namespace {

// Reads the policy block on each call, so the accessors built on it see the options that
// InitializePegPorts writes back.
UINT32 PortOptions (IN PCIE_PEG_EARLY_BLOCK *PegEarly) { return GetPegBlock32 (PegEarly, PEG_BLOCK_PORT_OPTIONS); }
UINT32 LinkOptions (IN PCIE_PEG_EARLY_BLOCK *PegEarly) { return GetPegBlock32 (PegEarly, PEG_BLOCK_LINK_OPTIONS); }

// Bits are grouped in dwords of 32: bit 37 is bit 5 of dword 1. In the port maps the bit number is
// the index into the Ports array, not the PCI function number.
BOOLEAN
MapBit (
  IN CONST UINT32  *Map,
  IN UINT32        Bit
  )
{
  return (Map[(Bit >> 5) & 7] & (1U << (Bit & 31))) != 0;
}

VOID
SetMapBit (
  IN OUT UINT32  *Map,
  IN     UINT32  Bit
  )
{
  Map[(Bit >> 5) & 7] |= 1U << (Bit & 31);
}

BOOLEAN
MapAllOnes (
  IN CONST UINT32  *Map
  )
{
  for (UINT32 Index = 0; Index < PEG_PORT_MAP_DWORDS; Index++) {
    if (Map[Index] != 0xFFFFFFFF) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT16
PegIgdDeviceId (
  VOID
  )
{
  return PciExpressRead16 (PCI_EXPRESS_LIB_ADDRESS (0, IGD_DEVICE, 0, 0x02));
}

// And holds the bits to keep and Or the bits to set. The capability offset comes from the port
// record, so the record must have been filled by port discovery.
VOID
SetLinkControl2Speed (
  IN PEG_PORT_RECORD  *Port,
  IN UINT16           And,
  IN UINT16           Or
  )
{
  MmioAndThenOr16 (Port->ConfigBase + Port->CapOffset + PCIE_LINK_CONTROL2, And, Or);
}

//
// Two retrains of the ports, first to Gen1 and then, with equalisation
// requested, to Gen3, each followed by a wait for every port.
//
VOID
RetrainThroughGen1ToGen3 (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  **Ports,
  IN UINT8            Count
  )
{
  // The target speed is the low four bits: the mask 0xFFF1 with 1 ORed in gives 0001, Gen1. All
  // retrains are started before the first wait, so the ports train side by side and not one after
  // another.
  for (UINT8 Index = 0; Index < Count; Index++) {
    SetLinkControl2Speed (Ports[Index], 0xFFF1, 1);
    Ctx->RetrainLink (Ctx, Ports[Index]);
  }
  for (UINT8 Index = 0; Index < Count; Index++) {
    Ctx->WaitLinkUp (Ctx, Ports[Index]);
  }
  for (UINT8 Index = 0; Index < Count; Index++) {
    // The equalisation request has to be set before the retrain that is to act on it. The mask
    // 0xFFF3 with 3 ORed in leaves the target speed at 0011, Gen3.
    MmioOr32 (Ports[Index]->ConfigBase + DMI_D98, 1);
    SetLinkControl2Speed (Ports[Index], 0xFFF3, 3);
    Ctx->RetrainLink (Ctx, Ports[Index]);
  }
  for (UINT8 Index = 0; Index < Count; Index++) {
    Ctx->WaitLinkUp (Ctx, Ports[Index]);
  }
}

// Gathers the policy's presets for every port into one array and hands them over in a single call.
VOID
ProgramStaticPegPresets (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  PEG_LANE_PRESETS      Presets[PEG_MAX_PORTS];
  PCIE_PEG_EARLY_BLOCK  *PegEarly = Ctx->SaPeg->PegEarly;

  // Presets has room for PEG_MAX_PORTS entries, so a larger count would overrun the stack.
  if ((Count == 0) || (Count > PEG_MAX_PORTS)) {
    return;
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    Presets[Index].Port = &Ports[Index];
    for (UINT8 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
      // The policy tables are indexed by physical lane, while the arrays filled here are indexed
      // by the port's own lane; LaneMap translates between them.
      UINT8  Physical = (UINT8)(Ports[Index].LaneMap[Lane] & 0xF);
      Presets[Index].RootPortPreset[Lane] = GetPegBlock8 (PegEarly, PEG_BLOCK_RP_PRESETS + Physical);
      Presets[Index].EndpointPreset[Lane] = GetPegBlock8 (PegEarly, PEG_BLOCK_EP_PRESETS + Physical);
      Presets[Index].EndpointHint[Lane]   = GetPegBlock8 (PegEarly, PEG_BLOCK_EP_HINTS + Physical);
    }
  }
  Ctx->ProgramLanePresets (Ctx, Presets, Count);
}

// Waits for the first training of the ports and records the outcome in the HOB. Two kinds of mask
// meet here: Enabled and PortWithoutLink have one bit per function, Map one per array index. In
// all of them a clear bit means the port takes part or has its link.
VOID
WaitPegLinksUp (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count,
  IN PEG_LINK_HOB     *PegLinkHob
  )
{
  PCIE_PEG_EARLY_BLOCK  *PegEarly = Ctx->SaPeg->PegEarly;
  UINT32                Map[PEG_PORT_MAP_DWORDS];
  UINT8                 Enabled = 0xFF;
  EFI_BOOT_MODE         BootMode = BOOT_WITH_FULL_CONFIGURATION;
  BOOLEAN               AnyWaited = FALSE;

  for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    if (!IsPegPortDisabled (PegEarly, Function)) {
      Enabled &= (UINT8)~(1U << Function);
    }
  }

  //
  // On S3 resume only the ports that had a link last boot are waited for.
  //
  PeiServicesGetBootMode (&BootMode);
  if (((BootMode == BOOT_ON_S3_RESUME) || ((PciExpressRead32 (PMC_CONFIG_A0) & PMC_A0_BIT21) != 0)) &&
      (PegLinkHob != NULL) && (PegLinkHob->PortWithoutLink != 0)) {
    Enabled = PegLinkHob->PortWithoutLink;
  }

  // A set bit excludes a port from the wait. If no port is cleared the wait is skipped, the map
  // stays all ones and each port is recorded as having no link.
  SetMem (Map, sizeof (Map), 0xFF);
  for (UINT8 Index = 0; Index < Count; Index++) {
    if ((Enabled & (1U << Ports[Index].Function)) == 0) {
      Map[0]   &= ~(1U << Index);
      AnyWaited = TRUE;
    }
  }
  if (AnyWaited) {
    WaitLinksActive (Ctx, Ports, Count, FALSE, Map);
  }

  if (PegLinkHob != NULL) {
    UINT8  WithoutLink = 0xFF;
    for (UINT8 Index = 0; Index < Count; Index++) {
      // WaitLinksActive has left a clear bit for each port whose link came up.
      if (!MapBit (Map, Index)) {
        WithoutLink &= (UINT8)~(1U << Ports[Index].Function);
      }
    }
    PegLinkHob->PortWithoutLink = WithoutLink;
  }
}

// A retry is worth its time only where a card is detected, the link is down and the policy has not
// turned the port off. Empty ports are thereby left alone.
BOOLEAN
NeedsRetry (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  return !Ctx->IsLinkActive (Ctx, Port) && Ctx->IsPresenceDetected (Ctx, Port) &&
         !IsPegPortDisabled (Ctx->SaPeg->PegEarly, Port->Function);
}

// Second kind of retry: the link is disabled, port control bit 9 is set while it is down, and the
// link is enabled again. A retrain of the treated ports follows after a first wait.
VOID
RetryPegLinksByDisable (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  UINT32   Map[PEG_PORT_MAP_DWORDS];
  BOOLEAN  Treated[PEG_MAX_PORTS] = { FALSE, FALSE, FALSE };
  BOOLEAN  Any = FALSE;

  for (UINT8 Index = 0; Index < Count; Index++) {
    if (NeedsRetry (Ctx, &Ports[Index])) {
      Ctx->SetLinkDisable (Ctx, &Ports[Index], TRUE);
      // Done between the disable and the enable, so the link comes back up with the bit already in
      // effect.
      Ctx->SaPeg->SetPortControlBit9 (Ctx, &Ports[Index], TRUE);
      Ctx->SetLinkDisable (Ctx, &Ports[Index], FALSE);
      Treated[Index] = TRUE;
      Any            = TRUE;
    }
  }
  if (!Any) {
    return;
  }

  SetMem (Map, sizeof (Map), 0);
  // The wait covers all ports in the list, not just the treated ones, so a single empty port makes
  // it last the full LINK_POLL_COUNT passes.
  WaitLinksActive (Ctx, Ports, Count, TRUE, Map);
  // Treated remembers the ports picked at the start; they are retrained even if their link came up
  // during the wait.
  for (UINT8 Index = 0; Index < Count; Index++) {
    if (Treated[Index]) {
      Ctx->RetrainLink (Ctx, &Ports[Index]);
    }
  }
  SetMem (Map, sizeof (Map), 0);
  WaitLinksActive (Ctx, Ports, Count, TRUE, Map);
}

// Takes back the lane override that InitializePegPorts set, for the ports that failed to train
// with it, and toggles their links. There are at most two rounds; each tests the ports anew, so a
// port that has recovered is not disturbed again.
VOID
RetryPegLinksByLaneOverride (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  for (UINT32 Round = 0; Round < 2; Round++) {
    UINT32   Map[PEG_PORT_MAP_DWORDS];
    BOOLEAN  Any = FALSE;

    for (UINT8 Index = 0; Index < Count; Index++) {
      if (NeedsRetry (Ctx, &Ports[Index])) {
        Ctx->SaPeg->SetLaneOverride (Ctx, &Ports[Index], FALSE);
        Ctx->SetLinkDisable (Ctx, &Ports[Index], TRUE);
        MicroSecondDelay (1);
        Ctx->SetLinkDisable (Ctx, &Ports[Index], FALSE);
        Any = TRUE;
      }
    }
    if (!Any) {
      return;
    }
    SetMem (Map, sizeof (Map), 0);
    WaitLinksActive (Ctx, Ports, Count, TRUE, Map);
  }
}

}  // namespace

// ===== Policy accessors (function 0-2; other numbers give the defaults) =====

UINT8
EFIAPI
GetPegPhase3Method (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  return (Function < PEG_FUNCTION_COUNT) ? (UINT8)PEG_METHOD (PortOptions (PegEarly), Function) : 0;
}

// A function number out of range counts as having phase 2 enabled, unlike the method and speed
// accessors, which fall back to 0.
BOOLEAN
EFIAPI
IsPegPhase2Enabled (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  return (Function < PEG_FUNCTION_COUNT) ? (PEG_PHASE2 (PortOptions (PegEarly), Function) != 0) : TRUE;
}

BOOLEAN
EFIAPI
AnyPegPortUsesPresetSearch (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly
  )
{
  for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    if (GetPegPhase3Method (PegEarly, Function) == EQ_METHOD_SEARCH) {
      return TRUE;
    }
  }
  return FALSE;
}

// Turns the policy code into a lane count: codes 1, 2, 3 and 4 give 1, 2, 4 and 8 lanes. The
// result 0, for other codes, tells InitializePegPorts to leave the width alone.
UINT8
EFIAPI
GetPegMaxLinkWidth (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  UINT32  Code;

  if (Function >= PEG_FUNCTION_COUNT) {
    return 0;
  }
  Code = PEG_MAX_WIDTH_CODE (PortOptions (PegEarly), Function);
  return ((Code >= 1) && (Code <= 4)) ? (UINT8)(1U << (Code - 1)) : 0;
}

// The result 0 means no limit; the equalisation code therefore treats 0 like Gen3, not as a speed
// below Gen1.
UINT8
EFIAPI
GetPegMaxLinkSpeed (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  return (Function < PEG_FUNCTION_COUNT) ? (UINT8)PEG_MAX_SPEED (LinkOptions (PegEarly), Function) : 0;
}

// True only for an explicit off setting. A port on the automatic setting is not disabled here,
// though InitializePegPorts still turns it off when it is empty.
BOOLEAN
EFIAPI
IsPegPortDisabled (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  return (Function < PEG_FUNCTION_COUNT) && (PEG_ENABLE (LinkOptions (PegEarly), Function) == PEG_ENABLE_OFF);
}

BOOLEAN
EFIAPI
IsPegUnusedLanePowerDown (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN UINT8                 Function
  )
{
  return (Function < PEG_FUNCTION_COUNT) ? (PEG_POWER_DOWN (PortOptions (PegEarly), Function) != 0) : TRUE;
}

// ===== Link waits =====

VOID
EFIAPI
WaitLinksActive (
  IN     PCIE_PORT_OPS    *Ctx,
  IN     PEG_PORT_RECORD  *Ports,
  IN     UINT8            Count,
  IN     BOOLEAN          AllPorts,
  IN OUT UINT32           *PortMap
  )
{
  UINT32  Done[PEG_PORT_MAP_DWORDS];

  if (AllPorts) {
    SetMem (PortMap, PEG_PORT_MAP_DWORDS * sizeof (UINT32), 0xFF);
    for (UINT8 Index = 0; Index < Count; Index++) {
      // With two ports the first dword becomes 0xFFFFFFFC, so just bits 0 and 1 are waited for.
      PortMap[Index >> 5] &= ~(1U << (Index & 31));
    }
  }

  SetMem (Done, sizeof (Done), 0);
  for (UINT32 Pass = 0; Pass < LINK_POLL_COUNT; Pass++) {
    UINT32  Combined[PEG_PORT_MAP_DWORDS];

    for (UINT8 Index = 0; Index < Count; Index++) {
      // Done is sticky: a port seen active is not polled again, so a link that drops later in the
      // wait still counts as up.
      if (!MapBit (PortMap, Index) && !MapBit (Done, Index) && Ctx->IsLinkActive (Ctx, &Ports[Index])) {
        SetMapBit (Done, Index);
      }
    }
    for (UINT32 Dword = 0; Dword < PEG_PORT_MAP_DWORDS; Dword++) {
      Combined[Dword] = PortMap[Dword] | Done[Dword];
    }
    // Excluded ports and finished ports together fill the map when there is nothing left to wait
    // for.
    if (MapAllOnes (Combined)) {
      break;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }

  // If port 0 came up and port 1 did not, Done is 1 and the first dword returned is 0xFFFFFFFE.
  // Ports excluded on input never enter Done and so come back set.
  for (UINT32 Dword = 0; Dword < PEG_PORT_MAP_DWORDS; Dword++) {
    PortMap[Dword] = ~Done[Dword];
  }
}

EFI_STATUS
EFIAPI
WaitPortLinkActive (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  for (UINT32 Poll = 0; Poll < LINK_POLL_COUNT; Poll++) {
    if (Ctx->IsLinkActive (Ctx, Port)) {
      return EFI_SUCCESS;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

// Matches on bus, device and function instead of the record's address, so a copy of a port record
// finds the same entry. The pointer returned lies inside Params and is valid only as long as that
// is.
PRESET_SEARCH_PORT *
EFIAPI
FindPresetSearchPort (
  IN PRESET_SEARCH_PARAMS  *Params,
  IN PEG_PORT_RECORD       *Port
  )
{
  if ((Params == NULL) || (Port == NULL)) {
    return NULL;
  }
  for (UINT8 Index = 0; Index < Params->PortCount; Index++) {
    PEG_PORT_RECORD  *Other = Params->Ports[Index].Port;
    if ((Other != NULL) && (Other->Bus == Port->Bus) && (Other->Device == Port->Device) &&
        (Other->Function == Port->Function)) {
      return &Params->Ports[Index];
    }
  }
  return NULL;
}

// ===== Gen3 equalisation (SA_PEG_OPS slots 12 and 15) =====

VOID
EFIAPI
StartGen3Equalization (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  SA_PEG_OPS            *Sa       = Ctx->SaPeg;
  PCIE_PEG_EARLY_BLOCK  *PegEarly = Sa->PegEarly;
  BOOLEAN               AnyGen3   = FALSE;
  BOOLEAN               Static    = FALSE;
  UINT32                Present   = 0;
  PEG_PORT_RECORD       *Retrained[PEG_MAX_PORTS];
  UINT8                 RetrainCount = 0;

  for (UINT8 Index = 0; Index < Count; Index++) {
    AnyGen3 = AnyGen3 || (Ports[Index].TargetSpeed > 2);
    if (Ports[Index].EndpointPresent != 0) {
      // Collected per function, because the lane loop asks whether functions 1 and 2 are in use.
      Present |= 1U << Ports[Index].Function;
    }
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    UINT8  Method = GetPegPhase3Method (PegEarly, Ports[Index].Function);
    if ((Method == EQ_METHOD_SEARCH) || (Method == EQ_METHOD_STATIC)) {
      MmioOr32 (Ports[Index].ConfigBase + DMI_DD8, 2);
      Static = TRUE;
      if (IsPegPhase2Enabled (PegEarly, Ports[Index].Function)) {
        // Lifts the bypass that InitializePegPorts may have set before the first training.
        Ctx->SetPhase2Bypass (Ctx, &Ports[Index], 1, FALSE);
      }
    }
  }

  if (!AnyGen3 || !Static) {
    return;
  }

  BOOLEAN  Reversed  = (MmioRead32 (PEG_CONFIG_BASE + DMI_LANE_REVERSAL_REG) & DMI_LANE_REVERSAL) != 0;
  UINT8    FullSwing = 0;
  for (UINT8 Lane = 0; Lane < PEG_MAX_LANES; Lane++) {
    UINT8  Pre, Cursor, Post;
    // Full swing is read at the first lane of each link and kept for the lanes after it. With
    // endpoints on functions 0 and 1 only, lanes 0 to 7 use the value of lane 0 and lanes 8 to 15
    // that of lane 8. Lane 0 is read in any case, so the value is set before its first use.
    if ((Lane == 0) || ((Lane == 8) && ((Present & 2) != 0)) || ((Lane == 12) && ((Present & 4) != 0))) {
      Sa->ReadLaneFullSwing (Ctx, Lane, &FullSwing);
    }
    // With lanes reversed, lane 0 takes the policy's entry 15, lane 1 entry 14, and so on. The
    // coefficients are still written to the unreversed lane number.
    ComputePresetCoefficients (GetPegBlock8 (PegEarly, PEG_BLOCK_EP_PRESETS + (Reversed ? 15 - Lane : Lane)),
                               FullSwing, &Pre, &Cursor, &Post);
    Sa->WriteLaneCoefficients (Ctx, Lane, &Pre, &Cursor, &Post);
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    if (Ports[Index].EndpointPresent != 0) {
      Retrained[RetrainCount++] = &Ports[Index];
    }
  }
  RetrainThroughGen1ToGen3 (Ctx, Retrained, RetrainCount);
}

// Settles phase 2 and phase 3 for the ports allowed to run at Gen3, retrains those it marked, and
// then resets the endpoint of a marked port that still falls short. Marked is indexed like Ports
// and carries the choice through all the loops.
VOID
EFIAPI
ConfigureGen3Equalization (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  PCIE_PEG_EARLY_BLOCK  *PegEarly = Ctx->SaPeg->PegEarly;
  BOOLEAN               Marked[PEG_MAX_PORTS] = { FALSE, FALSE, FALSE };
  PEG_PORT_RECORD       *Retrained[PEG_MAX_PORTS];
  UINT8                 RetrainCount = 0;

  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port  = &Ports[Index];
    UINT8            Speed  = GetPegMaxLinkSpeed (PegEarly, Port->Function);
    UINT8            Method = GetPegPhase3Method (PegEarly, Port->Function);

    // A limit of 1 or 2 rules the port out; 0 means no limit and passes.
    if ((Speed <= 2) && (Speed != 0)) {
      continue;
    }
    if ((Method == EQ_METHOD_SEARCH) || (Method == EQ_METHOD_SKIP)) {
      MmioOr32 (Port->ConfigBase + DMI_DD8, 0x4000);
      Marked[Index] = TRUE;
    }
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port  = &Ports[Index];
    UINT8            Speed  = GetPegMaxLinkSpeed (PegEarly, Port->Function);
    BOOLEAN          Phase2 = IsPegPhase2Enabled (PegEarly, Port->Function);

    if ((Speed <= 2) && (Speed != 0)) {
      continue;
    }
    if (Phase2) {
      Marked[Index] = TRUE;
    }
    // The bypass is the inverse of the policy's phase-2 setting. This overrides what was set for
    // the first training, where search and skip ports were bypassed even with phase 2 enabled.
    Ctx->SetPhase2Bypass (Ctx, Port, 1, !Phase2);
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    // Empty ports stay out of the retrain list, which spares the waits a link that cannot come up.
    if (Marked[Index] && (Ports[Index].EndpointPresent != 0)) {
      Retrained[RetrainCount++] = &Ports[Index];
    }
  }
  RetrainThroughGen1ToGen3 (Ctx, Retrained, RetrainCount);

  //
  // A marked port short of Gen3 or of its width gets its endpoint reset.
  //
  if (GetPegBlock8 (PegEarly, PEG_BLOCK_RESET_PAD_ENABLE) == 0) {
    return;
  }
  UINT32   Pad        = GetPegBlock32 (PegEarly, PEG_BLOCK_RESET_PAD);
  BOOLEAN  ActiveHigh = (GetPegBlock32 (PegEarly, PEG_BLOCK_RESET_ACTIVE_HIGH) & 1) != 0;
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port = &Ports[Index];
    EFI_STATUS       Status;

    if (!Marked[Index]) {
      continue;
    }
    // A port expected at 16 lanes that trained at 8 qualifies, even at Gen3 speed. A port blanked
    // by InitializePegPorts has a target speed and width of 0 and meets neither test.
    if (!(((Ctx->GetCurrentSpeed (Ctx, Port) < 3) && (Port->TargetSpeed > 2)) ||
          (Ctx->GetNegotiatedWidth (Ctx, Port) < Port->ExpectedWidth))) {
      continue;
    }

    // One pad is used for all the ports, so the links of all functions are taken down before it is
    // driven, not only the link of the port at fault.
    for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      MmioOr16 (PEG_FUNCTION_CONFIG (Function) + PEG_LINK_CONTROL, PCIE_LINK_DISABLE);
    }
    Status = Ctx->SetResetPad (Ctx, Pad, ActiveHigh);
    if (EFI_ERROR (Status)) {
      // The pad could not be driven: the links must be enabled again before moving on, or all
      // functions would stay disabled.
      for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
        MmioAnd16 (PEG_FUNCTION_CONFIG (Function) + PEG_LINK_CONTROL, (UINT16)~PCIE_LINK_DISABLE);
      }
      continue;
    }
    // Holds the reset for 100 microseconds. The links are enabled before the pad is released, so
    // the ports are ready to train when the endpoints leave reset.
    MicroSecondDelay (100);
    for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      MmioAnd16 (PEG_FUNCTION_CONFIG (Function) + PEG_LINK_CONTROL, (UINT16)~PCIE_LINK_DISABLE);
    }
    Status = Ctx->SetResetPad (Ctx, Pad, !ActiveHigh);
    if (!EFI_ERROR (Status)) {
      Ctx->WaitLinkUp (Ctx, Port);
    }
    Ctx->PortHook (Ctx, Port);
  }
}

// ===== The step =====

VOID
EFIAPI
InitializePegPorts (
  IN PCIE_PEG_EARLY_BLOCK  *PegEarly,
  IN SA_MISC_EARLY_BLOCK   *SaMisc
  )
{
  PCIE_PORT_OPS         A;
  SA_PEG_OPS            B;
  PEG_PORT_RECORD       Ports[PEG_MAX_PORTS];
  UINT8                 Count = 0;
  EFI_HOB_GUID_TYPE     *Hob;
  PEG_LINK_HOB          *PegLinkHob = NULL;
  HOST_BRIDGE_DATA_HOB  *DataHob    = NULL;
  UINT32                Options;
  UINT32                SearchOptions;
  UINT8                 Sku;
  UINT8                 Disable;
  BOOLEAN               Gen3;
  UINT16                IgdId;

  //
  // Phase 3 without a phase-2 setting cannot run automatically or in
  // hardware: it is skipped.
  //
  Options = PortOptions (PegEarly);
  for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    UINT32  Method = PEG_METHOD (Options, Function);
    if ((PEG_PHASE2 (Options, Function) == 0) && ((Method == EQ_METHOD_AUTO) || (Method == EQ_METHOD_HARDWARE))) {
      // The method fields lie three bits apart from bit 18, so function 2 has its field at bit 24.
      Options = (Options & ~PEG_METHOD_MASK (Function)) | ((UINT32)EQ_METHOD_SKIP << (18 + 3 * Function));
    }
  }
  // Written back because the accessors read the policy block again; the local copy alone would not
  // reach the equalisation steps.
  SetPegBlock32 (PegEarly, PEG_BLOCK_PORT_OPTIONS, Options);

  Sku = ClassifyCpuSku ();
  if ((Sku != CPU_SKU_DESKTOP) && (Sku != CPU_SKU_H_CLASS)) {
    return;
  }
  FillPciePortOps (&A);
  FillSaPegOps (&B, PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DMIBAR)),
                PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DMIBAR + 4)),
                PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_MCHBAR)), SaMisc->GdxcBar, PegEarly);
  // Helpers find the policy through Ctx->SaPeg->PegEarly, so the tables must be joined before the
  // first call that takes &A.
  A.SaPeg = &B;

  if (!A.IsPegPresent (&A)) {
    return;
  }
  A.DiscoverPorts (&A, Ports, &Count);
  // The arrays in this step hold PEG_MAX_PORTS entries and are indexed up to Count.
  if (Count > PEG_MAX_PORTS) {
    return;
  }

  //
  // Saved link data of the last boot ("SaPegData", placed by the policy).
  //
  Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gPegLinkHobGuid);
  if (Hob != NULL) {
    BOOLEAN  Search = AnyPegPortUsesPresetSearch (PegEarly);
    UINT32   Saved  = GetPegBlock32 (PegEarly, PEG_BLOCK_SAVED_DATA);

    PegLinkHob = (PEG_LINK_HOB *)Hob;
    if (Saved != 0) {
      CopyMem (PegLinkHob->EndpointId, (VOID *)(UINTN)Saved, PEG_LINK_HOB_DATA_SIZE);
      // True only when the data came from a boot with a preset search and this boot does none. The
      // endpoint identities and lane presets are then wiped so that old search results are not
      // reused.
      if ((PegLinkHob->PresetSearchUsed != (UINT8)Search) && !Search) {
        SetMem (PegLinkHob->EndpointId, sizeof (PegLinkHob->EndpointId), 0);
        SetMem (PegLinkHob->LanePreset, sizeof (PegLinkHob->LanePreset), 0);
      }
    }
    DataHob = (HOST_BRIDGE_DATA_HOB *)GetFirstGuidHob (&gHostBridgeDataHobGuid);
    if (DataHob != NULL) {
      for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
        DataHob->PegLanePowerDown[Function] = IsPegUnusedLanePowerDown (PegEarly, Function) ? 0xFF : 0;
      }
    }
    // Must follow the comparison above, which needs the earlier value.
    PegLinkHob->PresetSearchUsed = Search ? 1 : 0;
  }

  B.InitializePegController (&A, Ports, Count);

  Gen3 = B.IsGen3Allowed (&A);
  if (Gen3 && ((Options & PEG_STATIC_PRESETS) != 0)) {
    ProgramStaticPegPresets (&A, Ports, Count);
  }

  B.SetPortMaxSpeed (&A, Ports, Count, Gen3);

  SearchOptions = GetPegBlock32 (PegEarly, PEG_BLOCK_SEARCH_OPTIONS);
  if ((SearchOptions & PEG_LANE_SELECT) != 0) {
    B.SetLaneSelect (&A, (UINT8)PEG_LANE_SELECT_LANE (SearchOptions));
  }
  if ((SearchOptions & PEG_PCH_SIDEBAND_STEP) != 0) {
    B.ProgramPchPegSideband (&A);
  }

  // For the first training phase 2 is bypassed on search and skip ports and wherever the policy
  // turns it off. StartGen3Equalization and ConfigureGen3Equalization decide on the bypass again
  // later.
  for (UINT8 Index = 0; Index < Count; Index++) {
    UINT8  Method = GetPegPhase3Method (PegEarly, Ports[Index].Function);
    if ((Method == EQ_METHOD_SEARCH) || (Method == EQ_METHOD_SKIP) ||
        !IsPegPhase2Enabled (PegEarly, Ports[Index].Function)) {
      A.SetPhase2Bypass (&A, &Ports[Index], 1, TRUE);
    }
  }

  IgdId = PegIgdDeviceId ();
  // On this graphics device ID the ports first train with the lane override;
  // RetryPegLinksByLaneOverride removes it again where the link fails.
  if (IgdId == IGD_DEVICE_ID_LANE_OVERRIDE) {
    for (UINT8 Index = 0; Index < Count; Index++) {
      B.SetLaneOverride (&A, &Ports[Index], TRUE);
    }
  }

  B.UpdateDisabledPortControl (&A);
  WaitPegLinksUp (&A, Ports, Count, PegLinkHob);
  if (IgdId == IGD_DEVICE_ID_LANE_OVERRIDE) {
    RetryPegLinksByLaneOverride (&A, Ports, Count);
  }
  // Comes after the other retry, and touches only ports that are still down with a card detected.
  RetryPegLinksByDisable (&A, Ports, Count);

  //
  // A card in a port the policy disables counts as absent.
  //
  A.ScanEndpoints (&A, Ports, Count);
  for (UINT8 Index = 0; Index < Count; Index++) {
    if ((Ports[Index].EndpointPresent != 0) && IsPegPortDisabled (PegEarly, Ports[Index].Function)) {
      // Clearing the whole record, not just the presence flag, keeps the port from counting as a
      // Gen3 port and out of the retrain lists, and leads to its being disabled below.
      Ports[Index].EndpointPresent  = 0;
      Ports[Index].EndpointId       = PEG_NO_ENDPOINT;
      Ports[Index].EndpointMaxSpeed = 0;
      Ports[Index].EndpointMaxWidth = 0;
      Ports[Index].TargetSpeed      = 0;
      Ports[Index].ExpectedWidth    = 0;
    }
  }

  B.StartGen3Equalization (&A, Ports, Count);
  if (AnyPegPortUsesPresetSearch (PegEarly)) {
    for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      UINT8  Speed = GetPegMaxLinkSpeed (PegEarly, Function);
      // One search run covers all ports, so the first function with no speed limit or a limit of
      // Gen3 starts it and ends the loop.
      if ((Speed == 0) || (Speed == 3)) {
        RunPegPresetSearch (&A, Ports, Count, PegLinkHob);
        break;
      }
    }
  }
  B.ConfigureGen3Equalization (&A, Ports, Count);

  // One bit per function, set for off. All three start as off, and a function must earn its place:
  // with a card on function 0 and function 1 forced on, the mask goes from 0x07 to 0x06 to 0x04.
  Disable = 0x07;
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port  = &Ports[Index];
    UINT8            Width  = GetPegMaxLinkWidth (PegEarly, Port->Function);
    BOOLEAN          Present = Port->EndpointPresent != 0;

    // The width is set only when the policy names one and the link has trained to another.
    if ((Width != 0) && Present && (A.GetNegotiatedWidth (&A, Port) != Width)) {
      B.SetPortLinkWidth (&A, Port, Width);
    }
    if (Present) {
      Disable &= (UINT8)~(1U << Port->Function);
      B.PreparePortForGen3 (&A, Port);
    }
    if (IsPegUnusedLanePowerDown (PegEarly, Port->Function)) {
      B.PowerDownUnusedLanes (&A, Port);
    }
  }

  // The policy comes after the card check so that it has the last word: on keeps an empty port
  // enabled and off removes an occupied one. Other settings leave the result of the card check.
  for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    UINT32  Enable = PEG_ENABLE (LinkOptions (PegEarly), Function);
    if (Enable == PEG_ENABLE_ON) {
      Disable &= (UINT8)~(1U << Function);
    } else if (Enable == PEG_ENABLE_OFF) {
      Disable |= (UINT8)(1U << Function);
    }
  }

  B.DisablePorts (&A, Disable);
  for (UINT8 Index = 0; Index < Count; Index++) {
    if ((Disable & (1U << Ports[Index].Function)) == 0) {
      // A timeout is not treated as an error; the hook runs either way. An empty port that is
      // forced on costs the full wait.
      WaitPortLinkActive (&A, &Ports[Index]);
      A.PortHook (&A, &Ports[Index]);
    }
  }

  if (PegLinkHob != NULL) {
    UINT8  Active = 0;
    for (UINT8 Index = 0; Index < Count; Index++) {
      if (((Disable & (1U << Ports[Index].Function)) == 0) && A.IsLinkActive (&A, &Ports[Index])) {
        Active |= (UINT8)(1U << Ports[Index].Function);
      }
    }
    // Replaces the value stored by WaitPegLinksUp, since retries, equalisation and disabling may
    // have changed the links. With only function 0 active the result is 0xFE.
    PegLinkHob->PortWithoutLink = (UINT8)~Active;
  }

  // Takes the final mask, so it has to come after the policy has been applied to it.
  B.ProgramPegPowerSettings (&A, Disable);
  B.ClearPhyControlBits (&A);
}
