/** @file
  The PEG port operation tables: generic PCI Express root-port operations
  on a port record (PCIE_PORT_OPS) and the host bridge's PEG operations
  (SA_PEG_OPS), with the port discovery by bifurcation and lane reversal,
  the port disable handshake and the PEG power settings.
**/
#include "PegLink.h"

#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>

namespace {

// Each bus takes 1 MB of memory-mapped configuration space, so bus 1 starts 0x100000 above bus 0.
// The address reaches an endpoint only while the port above it has secondary bus 1, which
// ScanEndpoints sets for one port at a time.
#define ENDPOINT_CONFIG_BASE   0xE0100000U          // bus 1, device 0, function 0
#define PCI_CAPABILITY_POINTER 0x34
#define PCI_CAPABILITY_PCIE    0x10

// For registers at a fixed place in configuration space; CapReg is for those that move with the
// PCI Express capability.
UINT32 PortReg (IN PEG_PORT_RECORD *Port, IN UINT32 Offset) { return Port->ConfigBase + Offset; }
// Needs CapOffset to be filled in already. With 0xA0, link control at 0x10 resolves to 0xB0.
UINT32 CapReg (IN PEG_PORT_RECORD *Port, IN UINT32 Offset) { return Port->ConfigBase + Port->CapOffset + Offset; }

PCIE_PEG_EARLY_BLOCK *
PegBlock (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  return Ctx->SaPeg->PegEarly;
}

// Reads the vendor ID. No device has the ID 0xFFFF, so that value means that the function is
// hidden or absent.
BOOLEAN
PegFunctionAnswers (
  IN UINT8  Function
  )
{
  return MmioRead16 (PEG_FUNCTION_CONFIG (Function)) != 0xFFFF;
}

//
// The configuration register offset of a lane's bundle in 0:1.0.
//
UINT32 BundleReg (IN UINT32 Offset, IN UINT32 Bundle) { return PEG_CONFIG_BASE + Offset + 0x20 * Bundle; }

//
// Adds the bundles of Count lanes to Bundles (no repeats, at most 8).
//
UINT32
CollectBundles (
  IN  CONST UINT8  *Lanes,
  IN  UINT32       Count,
  OUT UINT8        *Bundles
  )
{
  // Starts from zero, so earlier contents of Bundles are ignored. The array needs room for
  // PEG_MAX_BUNDLES entries; bundles are stored in the order in which their lanes first appear.
  UINT32  Found = 0;

  for (UINT32 Index = 0; Index < Count; Index++) {
    // Two lanes share a bundle: lanes 8, 9, 10 and 11 give 4, 4, 5 and 5, so the result is the two
    // entries 4 and 5.
    UINT8    Bundle = (UINT8)((Lanes[Index] >> 1) & 0x7);
    BOOLEAN  Seen   = FALSE;
    for (UINT32 Known = 0; Known < Found; Known++) {
      Seen = Seen || (Bundles[Known] == Bundle);
    }
    if (!Seen && (Found < PEG_MAX_BUNDLES)) {
      Bundles[Found++] = Bundle;
    }
  }
  return Found;
}

// ===== PCIE_PORT_OPS =====

UINT8
EFIAPI
FindPcieCapability (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  // The PEG ports have their capability at a fixed offset, so no list walk is needed for them.
  if ((Port->Bus == 0) && (Port->Device == PEG_DEVICE)) {
    return PEG_CAPABILITY;
  }

  UINT8  Pointer = MmioRead8 (PortReg (Port, PCI_CAPABILITY_POINTER));
  // The list ends at a zero pointer, and 0xFF means that nothing answered. The 192 bytes above the
  // standard header hold at most 48 dword-aligned capabilities, so the hop limit ends a walk
  // through a list that loops back on itself.
  for (UINT32 Hops = 0; (Pointer != 0) && (Pointer != 0xFF) && (Hops < 48); Hops++) {
    // The low two bits of a capability pointer are reserved and have to be masked off before it is
    // used as an offset.
    Pointer &= 0xFC;
    if (MmioRead8 (PortReg (Port, Pointer)) == PCI_CAPABILITY_PCIE) {
      return Pointer;
    }
    Pointer = MmioRead8 (PortReg (Port, Pointer + 1));
  }
  return 0;
}

// The link counts as active when negotiation of the virtual channel is no longer pending. An
// absent port reads 0xFFFF, which has the pending bit set and so yields FALSE.
BOOLEAN
EFIAPI
IsLinkActive (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  return (MmioRead16 (PortReg (Port, PEG_VC_STATUS)) & PEG_VC_PENDING) == 0;
}

BOOLEAN
EFIAPI
IsPresenceDetected (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  return (MmioRead16 (CapReg (Port, PCIE_SLOT_STATUS)) & PCIE_PRESENCE_DETECT) != 0;
}

VOID
EFIAPI
SetLinkDisable (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN BOOLEAN          Disable
  )
{
  (VOID)Ctx;
  // Only the disable bit changes; the other link control settings must survive the repeated
  // disable and enable cycles.
  MmioAndThenOr16 (CapReg (Port, PCIE_LINK_CONTROL), (UINT16)~PCIE_LINK_DISABLE, Disable ? PCIE_LINK_DISABLE : 0);
}

// Only requests the retrain. The caller has to wait for the result, usually through WaitLinkUp.
VOID
EFIAPI
RetrainLink (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  MmioOr16 (CapReg (Port, PCIE_LINK_CONTROL), PCIE_LINK_RETRAIN);
}

UINT8
EFIAPI
GetNegotiatedWidth (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  // The width is in bits 4-9: a status of 0x1083 gives 8 lanes. A port that does not answer gives
  // 63, so the value must be limited before it serves as a lane count.
  return (UINT8)((MmioRead16 (CapReg (Port, PCIE_LINK_STATUS)) >> 4) & 0x3F);
}

UINT8
EFIAPI
GetCurrentSpeed (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  // The low four bits hold the speed code, where 3 stands for 8 GT/s.
  return (UINT8)(MmioRead16 (CapReg (Port, PCIE_LINK_STATUS)) & 0xF);
}

UINT8
EFIAPI
GetTargetSpeed (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  return (UINT8)(MmioRead16 (CapReg (Port, PCIE_LINK_CONTROL2)) & 0xF);
}

VOID
EFIAPI
SetTargetSpeed (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Speed
  )
{
  (VOID)Ctx;
  // Replaces only the four speed bits. The new target takes effect at the next training, so a
  // RetrainLink has to follow.
  MmioAndThenOr16 (CapReg (Port, PCIE_LINK_CONTROL2), 0xFFF0, (UINT16)(Speed & 0xF));
}

// An empty default lets ScanEndpoints call the slot without testing it for NULL.
VOID
EFIAPI
PortHook (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  (VOID)Ctx;
  (VOID)Port;
}

// Refreshes the endpoint fields of each record from the hardware. For an active link it gives the
// port temporary bus numbers, reads the endpoint through bus 1 and then takes the numbers away
// again. The order matters: two ports that both claim bus 1 would compete for the same
// configuration accesses.
VOID
EFIAPI
ScanEndpoints (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port  = &Ports[Index];
    UINT8            Width  = Ctx->GetNegotiatedWidth (Ctx, Port);

    //
    // The width field has six bits (all ones from a port that does not
    // answer): never more active lanes than the lane map has.
    //
    Port->ActiveLaneCount = MIN (Width, MIN (Port->LaneMapCount, (UINT8)PEG_MAX_LANES));
    for (UINT8 Lane = 0; Lane < Port->ActiveLaneCount; Lane++) {
      Port->ActiveLanes[Lane] = Port->LaneMap[Lane];
    }

    // Without a link the fields are cleared, so a second scan leaves nothing behind from an
    // earlier endpoint. A TargetSpeed and ExpectedWidth of 0 also make ApplyLanePresets and
    // PowerDownUnusedLanes skip the port.
    if (!Ctx->IsLinkActive (Ctx, Port)) {
      Port->EndpointId       = PEG_NO_ENDPOINT;
      Port->EndpointPresent  = 0;
      Port->EndpointMaxSpeed = 0;
      Port->EndpointMaxWidth = 0;
      Port->TargetSpeed      = 0;
      Port->ExpectedWidth    = 0;
    } else {
      UINT8  Capability = 0;

      Port->EndpointPresent = 1;
      // Sets the secondary and subordinate bus numbers to 1 and keeps the primary bus number and
      // the top byte. The mask leaves bit 0 of both fields, which the OR sets anyway.
      MmioAndThenOr32 (PortReg (Port, 0x18), 0xFF0101FF, 0x00010100);
      // An endpoint learns its bus number from a configuration write addressed to it. The ID
      // register is read-only, so the value written changes nothing there; the write itself is
      // what counts, and it has to come before the ID is read.
      MmioWrite32 (ENDPOINT_CONFIG_BASE, (UINT32)MmioRead16 (PortReg (Port, 0x02)) << 16);
      Port->EndpointId = MmioRead32 (ENDPOINT_CONFIG_BASE);
      // A vendor half of 0xFFFF also means no usable answer, even if the upper half differs from
      // all ones. The capability walk is then skipped.
      if ((Port->EndpointId != PEG_NO_ENDPOINT) && ((Port->EndpointId & 0xFFFF) != 0xFFFF)) {
        UINT8  Pointer = MmioRead8 (ENDPOINT_CONFIG_BASE + PCI_CAPABILITY_POINTER);
        for (UINT32 Hops = 0; (Pointer != 0) && (Pointer != 0xFF) && (Hops < 48); Hops++) {
          Pointer &= 0xFC;
          if (MmioRead8 (ENDPOINT_CONFIG_BASE + Pointer) == PCI_CAPABILITY_PCIE) {
            Capability = Pointer;
            break;
          }
          Pointer = MmioRead8 (ENDPOINT_CONFIG_BASE + Pointer + 1);
        }
      }

      if (Capability != 0) {
        // Link capabilities hold the maximum speed in bits 0-3 and the maximum width in bits 4-9:
        // low bits of 0x103 mean speed 3 and 16 lanes.
        UINT32  LinkCapabilities = MmioRead32 (ENDPOINT_CONFIG_BASE + Capability + PCIE_LINK_CAPABILITIES);
        Port->EndpointMaxSpeed = (UINT8)(LinkCapabilities & 0xF);
        Port->EndpointMaxWidth = (UINT8)((LinkCapabilities >> 4) & 0x3F);
      } else {
        // Without a readable capability the link as it trained is the best evidence of what the
        // endpoint can do.
        Port->EndpointMaxSpeed = Ctx->GetCurrentSpeed (Ctx, Port);
        Port->EndpointMaxWidth = Width;
      }

      // Clears the secondary and subordinate bus numbers so that the next port can use bus 1.
      MmioAnd32 (PortReg (Port, 0x18), 0xFF0000FF);
      // The slower and the narrower side decide. A speed 3, x16 card on a port with maximum speed
      // 2 and 8 lanes gives a target of 2 and a width of 8.
      Port->TargetSpeed   = MIN (Port->EndpointMaxSpeed, Port->MaxSpeed);
      Port->ExpectedWidth = MIN (Port->EndpointMaxWidth, Port->PortLanes);
    }

    Ctx->PortHook (Ctx, Port);
  }
}

EFI_STATUS
EFIAPI
SetResetPad (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT32         Pad,
  IN BOOLEAN        Level
  )
{
  (VOID)Ctx;
  // Every GPIO error becomes EFI_UNSUPPORTED, so callers cannot tell a bad pad from another
  // failure.
  return EFI_ERROR (GpioSetOutputValue (Pad, Level ? 1 : 0)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Translates assert and release into a pad level using the port's polarity. For an active-low pad,
// assert drives 0 and release drives 1; for an active-high pad it is the reverse.
EFI_STATUS
EFIAPI
DriveEndpointReset (
  IN PCIE_PORT_OPS         *Ctx,
  IN PEG_PORT_RECORD       *Port,
  IN PRESET_SEARCH_PARAMS  *Params,
  IN BOOLEAN               Assert
  )
{
  PRESET_SEARCH_PORT  *Search = FindPresetSearchPort (Params, Port);

  if (Search == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Search->ResetPadEnabled != 1) {
    return EFI_UNSUPPORTED;
  }
  return Ctx->SetResetPad (Ctx, Search->ResetPad,
                           Assert ? (BOOLEAN)(Search->ResetActiveHigh != 0) : (BOOLEAN)(Search->ResetActiveHigh == 0));
}

EFI_STATUS
EFIAPI
WaitLinkUp (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  // One counter serves both loops, so the two waits together stay within LINK_POLL_COUNT polls:
  // what equalization uses up is no longer available for reaching L0.
  UINT32  Polls = 0;

  (VOID)Ctx;
  // Equalization belongs to 8 GT/s and above. For a slower endpoint the completion bit would not
  // come, and the wait would end in a timeout on a working link.
  if (Port->EndpointMaxSpeed >= 3) {
    while ((MmioRead16 (CapReg (Port, PCIE_LINK_STATUS2)) & PCIE_EQ_COMPLETE) == 0) {
      if (++Polls >= LINK_POLL_COUNT) {
        return EFI_TIMEOUT;
      }
      MicroSecondDelay (LINK_POLL_INTERVAL_US);
    }
  }

  while ((MmioRead32 (PortReg (Port, PEG_LINK_STATE)) & DMI_LINK_STATE_MASK) != DMI_LINK_STATE_L0) {
    if (++Polls >= LINK_POLL_COUNT) {
      return EFI_TIMEOUT;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }
  return EFI_SUCCESS;
}

VOID
EFIAPI
SetPhase2Bypass (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count,
  IN BOOLEAN          Bypass
  )
{
  (VOID)Ctx;
  for (UINT8 Index = 0; Index < Count; Index++) {
    // BIT15 set means bypass; the rest of the register is kept. Only ConfigBase of each record is
    // used, so copies of the records serve as well.
    MmioAndThenOr32 (PortReg (&Ports[Index], DMI_DD8), ~(UINT32)BIT15, Bypass ? BIT15 : 0);
  }
}

//
// Sets link disable on all three PEG ports (or clears it).
//
VOID
DisableAllPegLinks (
  IN BOOLEAN  Disable
  )
{
  // Goes through the functions themselves rather than port records, so ports without a record are
  // covered too.
  for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    MmioAndThenOr16 (PEG_FUNCTION_CONFIG (Function) + PEG_LINK_CONTROL, (UINT16)~PCIE_LINK_DISABLE,
                     Disable ? PCIE_LINK_DISABLE : 0);
  }
}

// Resets the endpoint through its pad and waits for it to equalize again. The order is: bypass
// phase 2 on the ports sharing the pad, disable the links, assert reset, hold it for 100 us,
// enable the links, release reset. The links of all three ports go down, not only the one asked
// for.
EFI_STATUS
EFIAPI
ResetEndpointForGen3 (
  IN PCIE_PORT_OPS         *Ctx,
  IN PEG_PORT_RECORD       *Port,
  IN PRESET_SEARCH_PARAMS  *Params
  )
{
  PRESET_SEARCH_PORT  *Search = FindPresetSearchPort (Params, Port);
  PEG_PORT_RECORD     Sharing[PEG_MAX_PORTS];
  UINT8               SharingCount = 0;
  EFI_STATUS          Status;

  if (Search == NULL) {
    return EFI_NOT_FOUND;
  }

  //
  // Every port on the same reset pad is reset with this one.
  //
  for (UINT8 Index = 0; (Index < Params->PortCount) && (SharingCount < PEG_MAX_PORTS); Index++) {
    PRESET_SEARCH_PORT  *Other = &Params->Ports[Index];
    // The pad, its polarity and the enable value must all match. The port itself matches too, so
    // the list holds at least one entry if the port count covers it.
    if ((Other->ResetPadEnabled == Search->ResetPadEnabled) && (Other->ResetPad == Search->ResetPad) &&
        (Other->ResetActiveHigh == Search->ResetActiveHigh)) {
      // Copies the whole record because SetPhase2Bypass expects consecutive records, while the
      // search ports only hold pointers to them.
      Sharing[SharingCount++] = *Other->Port;
    }
  }
  Ctx->SetPhase2Bypass (Ctx, Sharing, SharingCount, TRUE);

  DisableAllPegLinks (TRUE);
  Status = Ctx->DriveEndpointReset (Ctx, Port, Params, TRUE);
  if (EFI_ERROR (Status)) {
    // If the pad could not be driven, no reset took place. The links must be enabled again here,
    // or all three ports would stay down.
    DisableAllPegLinks (FALSE);
    return Status;
  }
  MicroSecondDelay (100);
  // The ports are enabled before reset is released, so they are ready to train when the endpoint
  // starts.
  DisableAllPegLinks (FALSE);
  Status = Ctx->DriveEndpointReset (Ctx, Port, Params, FALSE);

  for (UINT32 Poll = 0; Poll < LINK_POLL_COUNT; Poll++) {
    // Completed equalization shows that the endpoint came back at 8 GT/s. The value returned is
    // the status of releasing the pad; the result of the wait for an active link is not passed on.
    if ((MmioRead16 (CapReg (Port, PCIE_LINK_STATUS2)) & PCIE_EQ_COMPLETE) != 0) {
      WaitPortLinkActive (Ctx, Port);
      return Status;
    }
    MicroSecondDelay (LINK_POLL_INTERVAL_US);
  }
  return EFI_TIMEOUT;
}

// Tries to win back lanes by training the link again. A link that already has at least Width lanes
// is left alone, which avoids an interruption.
EFI_STATUS
EFIAPI
RecoverLinkWidth (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Width
  )
{
  EFI_STATUS  Status;

  if (Ctx->GetNegotiatedWidth (Ctx, Port) >= Width) {
    return EFI_SUCCESS;
  }

  MmioAndThenOr32 (PortReg (Port, PEG_WIDTH_LIMIT), ~(UINT32)0x1F, Width & 0x1F);
  Ctx->SetLinkDisable (Ctx, Port, TRUE);
  MicroSecondDelay (1);
  Ctx->SetLinkDisable (Ctx, Port, FALSE);
  Status = Ctx->WaitLinkUp (Ctx, Port);
  // The limit is lifted whether or not the link came up, so it cannot restrict a later training.
  MmioOr32 (PortReg (Port, PEG_WIDTH_LIMIT), 0x1F);
  // The link may come up with the wrong number of lanes, so a finished wait is not enough; a
  // different width is reported as EFI_DEVICE_ERROR.
  if (!EFI_ERROR (Status) && (Ctx->GetNegotiatedWidth (Ctx, Port) != Width)) {
    return EFI_DEVICE_ERROR;
  }
  return Status;
}

//
// The recovery step of WaitLinkTrained: reset the endpoint and judge the
// link it comes back with.
//
EFI_STATUS
RecoverTrainedLink (
  IN PCIE_PORT_OPS         *Ctx,
  IN PRESET_SEARCH_PARAMS  *Params,
  IN PEG_PORT_RECORD       *Port,
  IN UINT8                 Speed,
  IN UINT8                 Width,
  IN UINT8                 *Flag
  )
{
  EFI_STATUS  Status;

  *Flag  = (Params->AlwaysSearch == 0) ? 1 : 0;
  // The status is kept until the link itself has been checked. A link below the requested width or
  // speed gives EFI_TIMEOUT even after a successful reset; a good link still passes on an error
  // from the reset.
  Status = Ctx->ResetEndpointForGen3 (Ctx, Port, Params);
  if ((Ctx->GetNegotiatedWidth (Ctx, Port) < Width) || (Ctx->GetCurrentSpeed (Ctx, Port) < Speed)) {
    return EFI_TIMEOUT;
  }
  return Status;
}

// Brings the link to the requested width, then to the requested speed, then checks that it is
// stable. Each stage tries the milder remedy first and resets the endpoint only if that fails. An
// error from a reset ends the routine, so one call can run up to three resets.
EFI_STATUS
EFIAPI
WaitLinkTrained (
  IN PCIE_PORT_OPS         *Ctx,
  IN PRESET_SEARCH_PARAMS  *Params,
  IN PEG_PORT_RECORD       *Port,
  IN UINT8                 Speed,
  IN UINT8                 Width,
  IN UINT8                 *Flag
  )
{
  EFI_STATUS  Status;

  Status = Ctx->RecoverLinkWidth (Ctx, Port, Width);
  if (EFI_ERROR (Status)) {
    Status = RecoverTrainedLink (Ctx, Params, Port, Speed, Width, Flag);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  // Width comes first because recovering it retrains the link and can change the speed. The speed
  // is therefore read only now.
  if (Ctx->GetCurrentSpeed (Ctx, Port) < Speed) {
    Ctx->RetrainLink (Ctx, Port);
    Status = Ctx->WaitLinkUp (Ctx, Port);
    // A retrain can finish and still leave the link slow. That case is turned into an error so
    // that it takes the same recovery path as a timeout.
    if (!EFI_ERROR (Status) && (Ctx->GetCurrentSpeed (Ctx, Port) < Speed)) {
      Status = EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR (Status)) {
      Status = RecoverTrainedLink (Ctx, Params, Port, Speed, Width, Flag);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
  }

  // A last check after the earlier steps: one more retrain is tried before the final reset, and
  // the outcome of that reset is the result of the routine.
  Status = Ctx->WaitLinkUp (Ctx, Port);
  if (EFI_ERROR (Status)) {
    Ctx->RetrainLink (Ctx, Port);
    Status = Ctx->WaitLinkUp (Ctx, Port);
    if (EFI_ERROR (Status)) {
      Status = RecoverTrainedLink (Ctx, Params, Port, Speed, Width, Flag);
    }
  }
  return Status;
}

BOOLEAN
EFIAPI
IsPegPresent (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  (VOID)Ctx;
  // The CPU type is tested first, so configuration space is read only on a CPU that can have these
  // ports.
  return IsDesktopOrHaloCpu (ReadCpuSignature ()) && PegFunctionAnswers (0);
}

// Builds one record for each PEG function that answers. Ports needs room for PEG_MAX_PORTS
// records; they are stored without gaps, so an index into the array is not a function number.
VOID
EFIAPI
DiscoverPorts (
  IN  PCIE_PORT_OPS    *Ctx,
  OUT PEG_PORT_RECORD  *Ports,
  OUT UINT8            *Count
  )
{
  BOOLEAN  Reversed = (MmioRead32 (PEG_CONFIG_BASE + DMI_LANE_REVERSAL_REG) & DMI_LANE_REVERSAL) != 0;
  BOOLEAN  Gen3Off  = (PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_CAPABILITY_E8)) &
                       CAPABILITY_E8_GEN3_DISABLED) != 0;
  UINT32   Bifurcation = (MmioRead32 (PEG_CONFIG_BASE + PEG_BIFURCATION) >> 16) & 0x3;
  UINT8    Lanes[PEG_MAX_PORTS];
  UINT8    Functions;
  // Next is the physical lane at position 0 of the function being handled. It moves up from 0, or
  // down from 15 when the lanes are reversed.
  INT32    Next = Reversed ? 15 : 0;

  if (Bifurcation == 0) {
    Functions = 3;
    Lanes[0]  = 8;
    Lanes[1]  = 4;
    Lanes[2]  = 4;
  } else if (Bifurcation == 2) {
    Functions = 2;
    Lanes[0]  = 8;
    Lanes[1]  = 8;
  } else {
    Functions = 1;
    Lanes[0]  = 16;
  }

  *Count = 0;
  for (UINT8 Function = 0; Function < Functions; Function++) {
    PEG_PORT_RECORD  *Port;
    UINT8            MaxSpeed;

    if (!PegFunctionAnswers (Function)) {
      // A hidden function still owns its lanes. With an 8 + 4 + 4 split and function 1 absent,
      // Next must go from 8 to 12, or function 2 would be mapped to lanes 8-11.
      Next += Reversed ? -(INT32)Lanes[Function] : (INT32)Lanes[Function];
      continue;
    }

    Port = &Ports[(*Count)++];
    ZeroMem (Port, sizeof (*Port));
    Port->Bus        = 0;
    Port->Device     = PEG_DEVICE;
    Port->Function   = Function;
    Port->ConfigBase = PEG_FUNCTION_CONFIG (Function);
    // FindPcieCapability looks at Bus and Device, so these must be set before the call.
    Port->CapOffset  = Ctx->FindPcieCapability (Ctx, Port);
    Port->PortLanes  = Lanes[Function];
    MaxSpeed = GetPegMaxLinkSpeed (PegBlock (Ctx), Function);
    // No configured limit means the highest speed, which the Gen3 check below may still lower to
    // 2.
    if (MaxSpeed == 0) {
      MaxSpeed = 3;
    }
    if (Gen3Off && (MaxSpeed > 2)) {
      MaxSpeed = 2;
    }
    Port->MaxSpeed        = MaxSpeed;
    Port->EndpointPresent = 0;
    Port->EndpointId      = PEG_NO_ENDPOINT;
    Port->SearchWanted    = 1;
    Port->LaneMapCount    = Lanes[Function];
    for (INT32 j = 0; j < PEG_MAX_LANES; j++) {
      // The mask wraps entries beyond the port's own lanes into 0-15. With reversed lanes and Next
      // = 3, position 3 gives lane 0 and position 4 gives -1, stored as 15.
      Port->LaneMap[j] = (UINT8)((Reversed ? Next - j : Next + j) & 0xF);
    }
    Next += Reversed ? -(INT32)Lanes[Function] : (INT32)Lanes[Function];
  }
}

// Writes root port presets, endpoint presets and endpoint hints for the lanes of each port. Values
// out of range are replaced in the caller's arrays too, so the caller sees afterwards what was
// programmed.
VOID
EFIAPI
ProgramLanePresets (
  IN PCIE_PORT_OPS     *Ctx,
  IN PEG_LANE_PRESETS  *Presets,
  IN UINT8             Count
  )
{
  (VOID)Ctx;
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_LANE_PRESETS  *P     = &Presets[Index];
    UINT8             Lanes  = MIN (P->Port->PortLanes, (UINT8)PEG_MAX_LANES);

    for (UINT8 Lane = 0; Lane < Lanes; Lane++) {
      // Presets run from 0 to 9. A larger value would still fit the four-bit field or spill into
      // its neighbour, so a default takes its place.
      if (P->RootPortPreset[Lane] > 9) {
        P->RootPortPreset[Lane] = 8;
      }
      if (P->EndpointPreset[Lane] > 9) {
        P->EndpointPreset[Lane] = 7;
      }
      if (P->EndpointHint[Lane] > 6) {
        P->EndpointHint[Lane] = 2;
      }
    }

    // Two lanes share one dword, so the loop runs once per pair: a port with 4 lanes writes two
    // registers.
    for (UINT8 Pair = 0; Pair < Lanes / 2; Pair++) {
      UINT8   Even  = (UINT8)(2 * Pair);
      UINT8   Odd   = (UINT8)(Even + 1);
      UINT32  Value = (UINT32)P->RootPortPreset[Even] | ((UINT32)P->EndpointPreset[Even] << 8) |
                      ((UINT32)P->EndpointHint[Even] << 12) | ((UINT32)P->RootPortPreset[Odd] << 16) |
                      ((UINT32)P->EndpointPreset[Odd] << 24) | ((UINT32)P->EndpointHint[Odd] << 28);
      // The mask keeps the bits between the six fields. Root port preset 8, endpoint preset 7 and
      // hint 2 on both lanes give 0x27082708.
      MmioAndThenOr32 (PortReg (P->Port, PEG_LANE_EQ_CONTROL + 4 * Pair), 0x80F080F0, Value);
    }
  }
}

EFI_STATUS
EFIAPI
SetSamplerRouting (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count,
  IN BOOLEAN          Route
  )
{
  UINT32  Bifurcation = (MmioRead32 (PEG_CONFIG_BASE + PEG_BIFURCATION) >> 16) & 0x3;
  // One bit per function that the current split creates: 0x7 for 8 + 4 + 4, 0x3 for 8 + 8 and 0x1
  // for a single port.
  UINT32  Needed      = (Bifurcation == 0) ? 0x7 : ((Bifurcation == 2) ? 0x3 : 0x1);
  UINT32  Have        = 0;

  (VOID)Ctx;
  for (UINT8 Index = 0; Index < Count; Index++) {
    Have |= 1U << (Ports[Index].Function & 0x1F);
  }
  // The routing bit is common to all PEG ports, so it may change only when the caller's list
  // covers every function of the split. With an 8 + 8 split, a list holding function 0 alone is
  // refused.
  if ((Have & Needed) != Needed) {
    return EFI_UNSUPPORTED;
  }

  // The bit works inverted: clear routes to the sampler, set turns the routing off.
  MmioAndThenOr32 (PEG_CONFIG_BASE + 0x444, ~(UINT32)BIT13, Route ? 0 : BIT13);
  return EFI_SUCCESS;
}

// Gives each active lane its own preset, in a fixed order: write the root port coefficients, drop
// to speed 1, write the endpoint presets, then return to speed 3. Equalization uses the new
// presets on the way up. Preset is indexed by physical lane number, so it needs all 16 entries.
VOID
EFIAPI
ApplyLanePresets (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            *Preset
  )
{
  SA_PEG_OPS  *Sa = Ctx->SaPeg;
  BOOLEAN     Reversed;
  UINT8       FullSwing = 0;
  UINT8       LaneBase;

  if (Port->TargetSpeed < 3) {
    return;
  }

  Reversed = (MmioRead32 (PEG_CONFIG_BASE + DMI_LANE_REVERSAL_REG) & DMI_LANE_REVERSAL) != 0;
  // First lane of the port as the controller counts them. The full swing read there is used for
  // all lanes of the port.
  LaneBase = (Port->Function == 1) ? 8 : ((Port->Function == 2) ? 12 : 0);
  Sa->ReadLaneFullSwing (Ctx, LaneBase, &FullSwing);

  for (UINT8 Index = 0; Index < MIN (Port->ActiveLaneCount, (UINT8)PEG_MAX_LANES); Index++) {
    UINT8  Lane = (UINT8)(Port->ActiveLanes[Index] & 0xF);
    UINT8  Pre, Cursor, Post;
    ComputePresetCoefficients (Preset[Lane], FullSwing, &Pre, &Cursor, &Post);
    // The lane map holds physical lanes, while the coefficient register counts in controller
    // order. With reversed lanes, physical lane 15 is controller lane 0.
    Sa->WriteLaneCoefficients (Ctx, Reversed ? (UINT8)(15 - Lane) : Lane, &Pre, &Cursor, &Post);
  }

  // The mask keeps bit 0 and the OR sets it, so the target speed becomes 1 whatever it was before.
  MmioAndThenOr16 (CapReg (Port, PCIE_LINK_CONTROL2), 0xFFF1, 1);
  Ctx->RetrainLink (Ctx, Port);
  Ctx->WaitLinkUp (Ctx, Port);
  for (UINT8 Index = 0; Index < MIN (Port->ActiveLaneCount, (UINT8)PEG_MAX_LANES); Index++) {
    UINT8  Lane = (UINT8)(Port->ActiveLanes[Index] & 0xF);
    // SetLanePreset also expects controller numbering and takes off the port's first lane itself.
    // With Which = 1 it changes the field that ProgramLanePresets fills with the endpoint preset.
    Sa->SetLanePreset (Ctx, Port, 1, Preset[Lane], Reversed ? (UINT8)(15 - Lane) : Lane);
  }
  MmioAndThenOr16 (CapReg (Port, PCIE_LINK_CONTROL2), 0xFFF3, 3);
  MmioOr32 (PortReg (Port, DMI_D98), 1);
  // Returns without waiting for the link. The caller must wait for training before it measures or
  // reads the link.
  Ctx->RetrainLink (Ctx, Port);
}

VOID
EFIAPI
ApplyPresetToAllLanes (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Preset
  )
{
  UINT8  Presets[PEG_MAX_LANES];

  if (Port->ActiveLaneCount > PEG_MAX_LANES) {
    return;
  }
  // All 16 entries are filled, not just ActiveLaneCount, because ApplyLanePresets looks them up by
  // physical lane: a port on lanes 12-15 reads entries 12-15.
  SetMem (Presets, sizeof (Presets), Preset);
  Ctx->ApplyLanePresets (Ctx, Port, Presets);
}

// ===== SA_PEG_OPS =====

BOOLEAN
EFIAPI
IsGen3Allowed (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  (VOID)Ctx;
  return (PciExpressRead32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_CAPABILITY_E8)) & CAPABILITY_E8_GEN3_DISABLED) == 0;
}

VOID
EFIAPI
InitializePegController (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count
  )
{
  SA_PEG_OPS  *Sa = Ctx->SaPeg;
  UINT32      SearchOptions = GetPegBlock32 (Sa->PegEarly, PEG_BLOCK_SEARCH_OPTIONS);

  MmioAnd32 (PEG_CONFIG_BASE + 0x490, ~(UINT32)BIT28);
  for (UINT32 Bundle = 0; Bundle < PEG_MAX_BUNDLES; Bundle++) {
    MmioAnd32 (BundleReg (0x918, Bundle), ~(UINT32)0xC);
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port = &Ports[Index];
    MmioOr32 (PortReg (Port, PEG_WIDTH_LIMIT), 0x1F);
    // Writes each register back with the value just read, so bits that were one are written as
    // one. The read and the write must stay paired for each register.
    MmioWrite32 (PortReg (Port, 0x308), MmioRead32 (PortReg (Port, 0x308)));
    MmioWrite32 (PortReg (Port, 0x314), MmioRead32 (PortReg (Port, 0x314)));
    MmioWrite32 (PortReg (Port, 0x32C), MmioRead32 (PortReg (Port, 0x32C)));
    MmioWrite32 (PortReg (Port, 0x330), MmioRead32 (PortReg (Port, 0x330)));
    MmioAndThenOr32 (PortReg (Port, 0xCD4), 0xC0FFFFFF, 0x40000000);
    // Bits 30-31 form a field that becomes 1; the lower 30 bits are kept.
    MmioAndThenOr32 (PortReg (Port, 0x208), 0x3FFFFFFF, 0x40000000);
  }

  // Runs after the loops above. The peaking values come straight from the early block, one byte
  // per bundle, which is why the count is PEG_MAX_BUNDLES.
  Sa->InitializeSaPhy (Sa->DmiBar, Sa->DmiBarHigh, Sa->MchBar, PegBlockBytes (Sa->PegEarly) + PEG_BLOCK_PEG_PEAKING,
                       PEG_MAX_BUNDLES, (SearchOptions & PEG_PHY_OPTION) != 0, FALSE);
}

// Writes the permitted speed into both the link capabilities and the target speed, so that what
// the port advertises and what it aims for agree.
VOID
EFIAPI
SetPortMaxSpeed (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Ports,
  IN UINT8            Count,
  IN BOOLEAN          Gen3Allowed
  )
{
  for (UINT8 Index = 0; Index < Count; Index++) {
    PEG_PORT_RECORD  *Port = &Ports[Index];
    UINT32           Speed;

    if (MmioRead16 (PortReg (Port, 0)) == 0xFFFF) {
      continue;
    }
    Speed = GetPegMaxLinkSpeed (PegBlock (Ctx), Port->Function);
    if (Speed == 0) {
      // With no configured limit, the speed the port already reports is kept, subject to the Gen3
      // check below.
      Speed = MmioRead32 (CapReg (Port, PCIE_LINK_CAPABILITIES)) & 0xF;
    }
    if (!Gen3Allowed && (Speed > 2)) {
      Speed = 2;
    }
    // Replaces speed and width together in the low ten bits: 8 lanes at speed 3 give 0x083. The
    // other capability bits are kept.
    MmioAndThenOr32 (CapReg (Port, PCIE_LINK_CAPABILITIES), 0xFFFFFC00, ((UINT32)Port->PortLanes << 4) | Speed);
    MmioAndThenOr16 (CapReg (Port, PCIE_LINK_CONTROL2), 0xFFF0, (UINT16)Speed);
  }
}

// Selects one lane in the shared register and clears BIT9 for it, while the other lanes get BIT9
// set. Lane 3 puts 3 into bits 16-19 and clears the bit at 0xA30.
VOID
EFIAPI
SetLaneSelect (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT8          Lane
  )
{
  MmioAndThenOr32 (PEG_CONFIG_BASE + DMI_LANE_REVERSAL_REG, ~(UINT32)0xF0000, ((UINT32)Lane & 0xF) << 16);
  for (UINT32 k = 0; k < PEG_MAX_LANES; k++) {
    MmioAndThenOr32 (PEG_CONFIG_BASE + 0xA00 + 0x10 * k, ~(UINT32)BIT9, (k == Lane) ? 0 : BIT9);
  }
  if ((GetPegBlock32 (PegBlock (Ctx), PEG_BLOCK_SEARCH_OPTIONS) & PEG_LANE_SELECT_444) != 0) {
    for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
      // Clears bit 9 and sets bits 8 and 10, leaving the rest of the register as it is.
      MmioAndThenOr32 (PEG_FUNCTION_CONFIG (Function) + 0x444, ~(UINT32)0x200, 0x500);
    }
  }
}

VOID
EFIAPI
UpdateDisabledPortControl (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  for (UINT8 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    if (IsPegPortDisabled (PegBlock (Ctx), Function)) {
      MmioAnd32 (PEG_FUNCTION_CONFIG (Function) + 0xC24, ~(UINT32)BIT16);
    }
  }
}

VOID
EFIAPI
SetPortControlBit9 (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN BOOLEAN          Set
  )
{
  (VOID)Ctx;
  MmioAndThenOr32 (PortReg (Port, 0x25C), ~(UINT32)BIT9, Set ? BIT9 : 0);
}

// Full swing is read indirectly: writing the lane number into bits 19-22 selects the lane, and the
// answer appears in bits 6-11 of the same register. Lane 8 contributes 0x400000 to the request.
VOID
EFIAPI
ReadLaneFullSwing (
  IN  PCIE_PORT_OPS  *Ctx,
  IN  UINT8          Lane,
  OUT UINT8          *FullSwing
  )
{
  (VOID)Ctx;
  MmioWrite32 (PEG_CONFIG_BASE + DMI_COEFFICIENTS, ((UINT32)(Lane & 0xF) << 19) | 0x02840000);
  *FullSwing = (UINT8)((MmioRead32 (PEG_CONFIG_BASE + DMI_COEFFICIENTS) >> 6) & 0x3F);
  // Ends the request, so the register is idle before another lane is selected or coefficients are
  // written.
  MmioWrite32 (PEG_CONFIG_BASE + DMI_COEFFICIENTS, 0);
}

VOID
EFIAPI
WriteLaneCoefficients (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT8          Lane,
  IN UINT8          *Pre,
  IN UINT8          *Cursor,
  IN UINT8          *Post
  )
{
  (VOID)Ctx;
  // Each coefficient has six bits. A larger value would spill into the neighbouring field, so the
  // whole write is dropped, without any report to the caller.
  if ((Lane > 15) || (*Pre > 0x3F) || (*Cursor > 0x3F) || (*Post > 0x3F)) {
    return;
  }
  MmioWrite32 (PEG_CONFIG_BASE + DMI_COEFFICIENTS,
               ((UINT32)Lane << 19) | 0x40000 | ((UINT32)*Cursor << 12) | ((UINT32)*Pre << 6) | *Post);
  MmioWrite32 (PEG_CONFIG_BASE + DMI_COEFFICIENTS, 0);
}

// Lane is in controller numbering across all 16 lanes. Functions 1 and 2 take off their first
// lane, 8 or 12, because the registers of each port start at 0; a lane below that belongs to
// another port and is ignored.
VOID
EFIAPI
SetLanePreset (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Which,
  IN UINT8            Preset,
  IN UINT8            Lane
  )
{
  UINT32  Shift;

  (VOID)Ctx;
  if (Port->Function == 1) {
    if (Lane < 8) {
      return;
    }
    Lane -= 8;
  } else if (Port->Function == 2) {
    if (Lane < 12) {
      return;
    }
    Lane -= 12;
  }
  if (Lane > 15) {
    return;
  }

  //
  // Only the preset's own four-bit field changes.
  //
  Shift = ((Lane & 1) != 0 ? 16 : 0) + (Which != 0 ? 8 : 0);
  MmioAndThenOr32 (PortReg (Port, PEG_LANE_EQ_CONTROL + 4 * (Lane >> 1)), ~(0xFU << Shift), ((UINT32)Preset & 0xF) << Shift);
}

VOID
EFIAPI
PowerDownUnusedLanes (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  UINT8  Bundles[PEG_MAX_BUNDLES];
  UINT8  Used;
  UINT8  Last;
  UINT32 Found;

  (VOID)Ctx;
  // Without an endpoint there is no width to keep, so nothing is powered down here. ScanEndpoints
  // has to run first to fill both fields.
  if ((Port->EndpointPresent == 0) || (Port->ExpectedWidth == 0)) {
    return;
  }

  //
  // The link uses lane-map positions 0 to Used - 1 (rounded up to a whole
  // bundle); only the positions after them, up to the port's last lane,
  // are powered down.
  //
  Used = (UINT8)(Port->ExpectedWidth + (Port->ExpectedWidth & 1));
  Last = MIN (MIN (Port->PortLanes, Port->LaneMapCount), (UINT8)PEG_MAX_LANES);
  if (Used >= Last) {
    return;
  }

  // Goes through the lane map, so reversal needs no special case. A x4 card on a 16-lane port
  // frees positions 4-15: bundles 2-7 normally, bundles 5-0 when reversed.
  Found = CollectBundles (&Port->LaneMap[Used], (UINT32)(Last - Used), Bundles);
  for (UINT32 Index = 0; Index < Found; Index++) {
    MmioOr32 (BundleReg (PEG_BUNDLE_POWER, Bundles[Index]), PEG_BUNDLE_POWER_DOWN);
  }
}

// Powers down all bundles of one function, found from the split and the reversal. Function 1 of an
// 8 + 4 + 4 split owns lanes 8-11, which are bundles 4-5; reversed, it owns lanes 7-4, which are
// bundles 3-2.
VOID
EFIAPI
PowerDownPortBundles (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT8          Function
  )
{
  UINT32  Bifurcation = (MmioRead32 (PEG_CONFIG_BASE + PEG_BIFURCATION) >> 16) & 0x3;
  BOOLEAN Reversed    = (MmioRead32 (PEG_CONFIG_BASE + DMI_LANE_REVERSAL_REG) & DMI_LANE_REVERSAL) != 0;
  UINT32  First = 0, Last = 0;
  BOOLEAN Any   = TRUE;

  (VOID)Ctx;
  if (Function == 0) {
    if (Bifurcation == 3) {
      First = 0, Last = 7;
    } else {
      First = Reversed ? 4 : 0, Last = Reversed ? 7 : 3;
    }
  } else if (Function == 1) {
    if (Bifurcation == 0) {
      First = Reversed ? 2 : 4, Last = Reversed ? 3 : 5;
    } else if (Bifurcation == 2) {
      First = Reversed ? 0 : 4, Last = Reversed ? 3 : 7;
    } else {
      Any = FALSE;
    }
  } else if ((Function == 2) && (Bifurcation == 0)) {
    First = Reversed ? 0 : 6, Last = Reversed ? 1 : 7;
  } else {
    // The function has no lanes in this split, so Any keeps the loop from touching bundle 0, to
    // which First and Last still point.
    Any = FALSE;
  }

  for (UINT32 Bundle = First; Any && (Bundle <= Last); Bundle++) {
    MmioOr32 (BundleReg (PEG_BUNDLE_POWER, Bundle), PEG_BUNDLE_POWER_DOWN);
  }
}

VOID
EFIAPI
SetPortLinkWidth (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN UINT8            Width
  )
{
  UINT32  Mask;

  // Each doubling of the width adds one bit, so narrower widths stay permitted: 4 gives 0x7. Other
  // values, including 16, lift the limit with 0x1F.
  switch (Width) {
    case 1:  Mask = 0x1; break;
    case 2:  Mask = 0x3; break;
    case 4:  Mask = 0x7; break;
    case 8:  Mask = 0xF; break;
    default: Mask = 0x1F; break;
  }
  MmioAndThenOr32 (PortReg (Port, PEG_WIDTH_LIMIT), ~(UINT32)0x1F, Mask);
  // The limit applies only at training, so the link is taken down briefly and brought up again.
  // The result of the wait is not returned; a caller that needs certainty has to read the width.
  Ctx->SetLinkDisable (Ctx, Port, TRUE);
  MicroSecondDelay (1);
  Ctx->SetLinkDisable (Ctx, Port, FALSE);
  Ctx->WaitLinkUp (Ctx, Port);
}

VOID
EFIAPI
PreparePortForGen3 (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port
  )
{
  // The low 16 bits become exactly 0x2020 and the high half is kept.
  MmioAndThenOr32 (PortReg (Port, 0x22C), 0xFFFF2020, 0x2020);
  MmioOr32 (PortReg (Port, 0x258), 0x20000000);
  MmioOr32 (PortReg (Port, 0xD2C), 0x80000000);
  if (Ctx->IsLinkActive (Ctx, Port)) {
    Ctx->RetrainLink (Ctx, Port);
    // Waits for the retrain to end, but goes on after LINK_POLL_COUNT polls without reporting that
    // training was still running.
    for (UINT32 Poll = 0; Poll < LINK_POLL_COUNT; Poll++) {
      if ((MmioRead16 (CapReg (Port, PCIE_LINK_STATUS)) & PCIE_LINK_TRAINING) == 0) {
        break;
      }
      MicroSecondDelay (LINK_POLL_INTERVAL_US);
    }
  }
}

// Takes the selected ports down one by one: disable the link, wait for the controller to reach a
// rest state, power down the lanes, then hide the function through DEVEN.
VOID
EFIAPI
DisablePorts (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT8          Mask
  )
{
  SA_PEG_OPS  *Sa = Ctx->SaPeg;
  BOOLEAN     Function0 = FALSE;

  //
  // Function 0 keeps its DEVEN bit unless both other ports go too.
  //
  if ((Mask & 0x6) != 0x6) {
    // Function 0 is remembered apart from Mask: its link and lanes are still shut down, but the
    // DEVEN step below tests Mask and skips it. A request of 0x3 becomes Mask 0x2 with Function0
    // set, while 0x7 stays unchanged.
    Function0 = (Mask & 1) != 0;
    Mask     &= (UINT8)~1;
  }

  // Counts down so that function 0 goes last. The disable state and the bundle power registers of
  // all ports are in its configuration space, which must stay reachable while the others are
  // handled.
  for (INT32 Function = 2; Function >= 0; Function--) {
    BOOLEAN  Selected = ((Mask & (1U << Function)) != 0) || ((Function == 0) && Function0);
    UINT32   Base     = PEG_FUNCTION_CONFIG (Function);
    BOOLEAN  Reached  = FALSE;

    if (!Selected || !PegFunctionAnswers ((UINT8)Function)) {
      continue;
    }

    MmioOr32 (Base + 0xD20, 0x40000000);
    MmioOr8 (Base + PEG_LINK_CONTROL, 0x10);
    // Allows about 100 ms per port, 1000 polls of 100 us. States 0 and 2 both count as finished.
    for (UINT32 Poll = 0; Poll < 1000; Poll++) {
      UINT32  State = (MmioRead32 (PEG_CONFIG_BASE + PEG_DISABLE_STATE) >> (8 * Function)) & 0x3F;
      if ((State == 0) || (State == 2)) {
        Reached = TRUE;
        break;
      }
      MicroSecondDelay (100);
    }

    if (Reached) {
      MmioOr8 (Base + 0xC20, 0x30);
      // Has to come before the DEVEN write, because for function 0 that write hides the registers
      // used here.
      Sa->PowerDownPortBundles (Ctx, (UINT8)Function);
      if ((Mask & (1U << Function)) != 0) {
        // The enable bits run opposite to the function numbers: function 0 is bit 3, function 1
        // bit 2 and function 2 bit 1.
        PciExpressAnd32 (SA_HOST_BRIDGE_CONFIG (HOST_BRIDGE_DEVEN), ~(UINT32)(8 >> Function));
      }
    } else {
      Mask |= (UINT8)(1U << Function);
    }
  }

  // Can hold only if the caller asked for all three ports, since otherwise at least one of the
  // bits for functions 1 and 2 stays clear.
  if ((Mask & 7) == 7) {
    UINT8  Sku = ClassifyCpuSku ();
    if ((Sku == CPU_SKU_DESKTOP) || (Sku == CPU_SKU_H_CLASS)) {
      MmioOr32 (Sa->MchBar + 0x5DA8, 8);
    }
  }
}

// Mask has one bit per function, as in DisablePorts. The highest function whose bit is clear
// chooses the table: 0x0 takes Full, 0x4 takes NoFunction2, and 0x6 writes nothing.
VOID
EFIAPI
ProgramPegPowerSettings (
  IN PCIE_PORT_OPS  *Ctx,
  IN UINT8          Mask
  )
{
  struct Setting {
    UINT32  Offset, Value;
  };
  static CONST Setting  Full[] = {
    { 0x7400, 0x08241251 }, { 0x7404, 0x08241251 }, { 0x7408, 0x0220A412 }, { 0x740C, 0x10 }, { 0x7410, 0x6D6 },
    { 0x7414, 0x339DC7 }, { 0x7418, 0x301080 }, { 0x741C, 0x339DC7 }, { 0x7454, 0x601080 }, { 0x7458, 0x041C7388 },
  };
  static CONST Setting  NoFunction2[] = {
    { 0x7400, 0x08241051 }, { 0x7404, 0x08241051 }, { 0x7408, 0x02208412 }, { 0x740C, 0x10 }, { 0x7410, 0x758 },
    { 0x7414, 0x3039C8 }, { 0x7418, 0x301080 }, { 0x741C, 0x3039C7 }, { 0x7454, 0x601080 }, { 0x7458, 0x0400E388 },
  };
  CONST Setting  *Table;
  UINT32         MchBar = Ctx->SaPeg->MchBar;

  if ((Mask & BIT2) == 0) {
    Table = Full;
  } else if ((Mask & BIT1) == 0) {
    Table = NoFunction2;
  } else {
    return;
  }

  // The loop takes its length from Full for either table, so both must keep the same number of
  // rows.
  for (UINT32 Index = 0; Index < ARRAY_SIZE (Full); Index++) {
    MmioWrite32 (MchBar + Table[Index].Offset, Table[Index].Value);
  }
  MmioWrite32 (MchBar + 0x745C, 0x200);
  MmioWrite32 (MchBar + 0x7460, 0x4100);
  MmioWrite32 (MchBar + 0x746C, 0x48A);
}

// Works on the bundles of lanes that are in use now, so ScanEndpoints must have filled
// ActiveLanes. A x4 link on lanes 0-3 touches bundles 0 and 1; without active lanes nothing is
// written.
VOID
EFIAPI
SetLaneOverride (
  IN PCIE_PORT_OPS    *Ctx,
  IN PEG_PORT_RECORD  *Port,
  IN BOOLEAN          Override
  )
{
  UINT8   Bundles[PEG_MAX_BUNDLES];
  UINT32  Found;

  (VOID)Ctx;
  Found = CollectBundles (Port->ActiveLanes, MIN (Port->ActiveLaneCount, (UINT8)PEG_MAX_LANES), Bundles);
  for (UINT32 Index = 0; Index < Found; Index++) {
    MmioAndThenOr32 (BundleReg (PEG_LANE_OVERRIDE, Bundles[Index]), ~(UINT32)PEG_LANE_OVERRIDE_BIT,
                     Override ? PEG_LANE_OVERRIDE_BIT : 0);
  }
}

VOID
EFIAPI
ClearPhyControlBits (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  UINT8  Sku = ClassifyCpuSku ();

  if ((Sku != CPU_SKU_DESKTOP) && (Sku != CPU_SKU_H_CLASS)) {
    return;
  }
  for (UINT32 Function = 0; Function < PEG_FUNCTION_COUNT; Function++) {
    // The mask covers bits 27-29. The DMI link has the same register at the same offset, so it
    // gets the same treatment after the PEG ports.
    MmioAnd32 (PEG_FUNCTION_CONFIG (Function) + 0xD2C, ~(UINT32)0x38000000);
  }
  MmioAnd32 (Ctx->SaPeg->DmiBar + 0xD2C, ~(UINT32)0x38000000);
}

VOID
EFIAPI
ProgramPchPegSideband (
  IN PCIE_PORT_OPS  *Ctx
  )
{
  (VOID)Ctx;
  ModifyPchSidebandReg32 (0xE9, 0x8108, ~(UINT32)BIT10, 0);
}

}  // namespace

// Zeroes the table first, which leaves SaPeg NULL, then fills the slots by name so that the code
// does not depend on their order. The caller connects the host bridge table afterwards.
VOID
EFIAPI
FillPciePortOps (
  OUT PCIE_PORT_OPS  *Ops
  )
{
  ZeroMem (Ops, sizeof (*Ops));
  Ops->ScanEndpoints          = ScanEndpoints;
  Ops->FindPcieCapability     = FindPcieCapability;
  Ops->IsLinkActive           = IsLinkActive;
  Ops->IsPresenceDetected     = IsPresenceDetected;
  Ops->SetLinkDisable         = SetLinkDisable;
  Ops->RetrainLink            = RetrainLink;
  Ops->GetNegotiatedWidth     = GetNegotiatedWidth;
  Ops->GetCurrentSpeed        = GetCurrentSpeed;
  Ops->GetTargetSpeed         = GetTargetSpeed;
  Ops->SetTargetSpeed         = SetTargetSpeed;
  Ops->DriveEndpointReset     = DriveEndpointReset;
  Ops->WaitLinkTrained        = WaitLinkTrained;
  Ops->IsPegPresent           = IsPegPresent;
  Ops->DiscoverPorts          = DiscoverPorts;
  Ops->ProgramLanePresets     = ProgramLanePresets;
  Ops->SetPhase2Bypass        = SetPhase2Bypass;
  Ops->PortHook               = PortHook;
  Ops->WaitLinkUp             = WaitLinkUp;
  Ops->ResetEndpointForGen3   = ResetEndpointForGen3;
  Ops->RecoverLinkWidth       = RecoverLinkWidth;
  Ops->SetResetPad            = SetResetPad;
  Ops->OpenMarginSampler      = OpenMarginSampler;
  Ops->CloseMarginSampler     = CloseMarginSampler;
  Ops->ReadErrorCount         = ReadErrorCount;
  Ops->RestartErrorCounters   = RestartErrorCounters;
  Ops->SetSamplerRouting      = SetSamplerRouting;
  Ops->ApplyLanePresets       = ApplyLanePresets;
  Ops->ApplyPresetToAllLanes  = ApplyPresetToAllLanes;
  Ops->MeasureMargins         = MeasureMargins;
}

// Stores the data slots along with the operations. PegEarly is kept as a pointer, not copied, so
// the block must stay valid as long as the table is used.
VOID
EFIAPI
FillSaPegOps (
  OUT SA_PEG_OPS            *Ops,
  IN  UINT32                DmiBar,
  IN  UINT32                DmiBarHigh,
  IN  UINT32                MchBar,
  IN  UINT32                SamplerRoutingBase,
  IN  PCIE_PEG_EARLY_BLOCK  *PegEarly
  )
{
  ZeroMem (Ops, sizeof (*Ops));
  // Bit 0 is not part of the address. Left set, it would shift every register access by one byte.
  Ops->DmiBar                    = DmiBar & ~(UINT32)BIT0;
  Ops->DmiBarHigh                = DmiBarHigh;
  Ops->MchBar                    = MchBar & ~(UINT32)BIT0;
  Ops->SamplerRoutingBase        = SamplerRoutingBase;
  Ops->PegEarly                  = PegEarly;
  Ops->IsGen3Allowed             = IsGen3Allowed;
  Ops->InitializePegController   = InitializePegController;
  Ops->InitializeSaPhy           = InitializeSaPhy;
  Ops->SetPortMaxSpeed           = SetPortMaxSpeed;
  Ops->SetLaneSelect             = SetLaneSelect;
  Ops->UpdateDisabledPortControl = UpdateDisabledPortControl;
  Ops->SetPortControlBit9        = SetPortControlBit9;
  Ops->StartGen3Equalization     = StartGen3Equalization;
  Ops->ReadLaneFullSwing         = ReadLaneFullSwing;
  Ops->WriteLaneCoefficients     = WriteLaneCoefficients;
  Ops->ConfigureGen3Equalization = ConfigureGen3Equalization;
  Ops->SetLanePreset             = SetLanePreset;
  Ops->PowerDownUnusedLanes      = PowerDownUnusedLanes;
  Ops->PowerDownPortBundles      = PowerDownPortBundles;
  Ops->SetPortLinkWidth          = SetPortLinkWidth;
  Ops->PreparePortForGen3        = PreparePortForGen3;
  Ops->DisablePorts              = DisablePorts;
  Ops->ProgramPegPowerSettings   = ProgramPegPowerSettings;
  Ops->SetLaneOverride           = SetLaneOverride;
  Ops->ClearPhyControlBits       = ClearPhyControlBits;
  Ops->ProgramPchPegSideband     = ProgramPchPegSideband;
}
