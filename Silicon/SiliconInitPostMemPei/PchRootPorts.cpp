/** @file
  The PCH root-port step: which ports have usable lanes and a device,
  CLKREQ and the controller power bits, every used port's configuration
  (capabilities, completion timeout, ASPM fields, extended capabilities,
  Gen3 equalization, the endpoints behind it), disabling the others, the
  link speed raise, power gating of lanes no port can use and the
  L1-substate power-on time agreed between ports and endpoints.

  Every wait on the link is bounded in time: a port whose link does not
  answer within its bound is treated as having no device.
**/
#include "PchRootPorts.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/BaseMemoryLib.h>
#include <Library/GpioPadLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>

#define HSIO_OWNER_PCIE              0
// Values of the LTSSM byte that DisableRootPort waits for: the first for a port that starts a link
// on a PCI Express lane, the second for the others.
#define RP_DISABLED_STATE_START      0x01
#define RP_DISABLED_STATE_OTHER      0x0E

// Bounds of the waits the link steps poll (microseconds).
#define RP_LINK_WAIT_US              50000
#define RP_DLL_WAIT_US               100000
// These two count polls, not microseconds. 5000 polls of 10 microseconds bound a port disable at
// about 50 ms, and 150 polls of 100 microseconds bound one speed round at about 15 ms.
#define RP_DISABLE_WAIT_POLLS        5000
#define RP_GEN3_WAIT_POLLS           150
#define PMC_BUSY_WAIT_US             10000
#define RP_PWRM_DISABLE_PORTS        20

// What ProbeRootPortEndpoint found. Both ids are 0xFFFF and the speed is 0 when nothing answered;
// the speed is also 0 for a device without a PCI Express capability.
typedef struct {
  UINT16  Vendor;
  UINT16  Device;
  UINT8   Speed;
} ROOT_PORT_ENDPOINT;

// Sideband port of each group of four root ports, indexed by Port / 4, so ports 20-23 use 0xC9.
STATIC CONST UINT8  mRootPortGroupPorts[] = { 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xC9 };

UINT32
EFIAPI
RpEntry32 (
  IN CONST UINT8  *Entry,
  IN UINTN        Offset
  )
{
  UINT32  Value = 0;
  // Copied bytewise because the entry is a plain byte array and the offset need not be aligned for
  // a 32-bit read.
  CopyMem (&Value, Entry + Offset, sizeof (Value));
  return Value;
}

/// Polls a configuration word until (value AND Mask) = Value, every Step
/// microseconds for at most Bound microseconds.
STATIC
EFI_STATUS
WaitConfig16 (
  IN UINT32  Address,
  IN UINT16  Mask,
  IN UINT16  Value,
  IN UINT32  Step,
  IN UINT32  Bound
  )
{
  for (UINT32 Waited = 0;; Waited += Step) {
    // The register is tested before the bound, so a Bound of 0 still gives one read, and one last
    // read follows the final delay. Step 10 with Bound 50000 reads at most 5001 times.
    if ((MmioRead16 (Address) & Mask) == Value) {
      return EFI_SUCCESS;
    }

    if (Waited >= Bound) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (Step);
  }
}

STATIC
UINT8
LtssmState (
  IN UINT32  Config
  )
{
  return (UINT8)(MmioRead32 (Config + RP_LTSSM) >> 24);
}

BOOLEAN
EFIAPI
RootPortLaneReversed (
  IN UINT8  Port
  )
{
  UINT32  Value = 0;
  // The reversal bit belongs to the whole controller and is read from its first port, so port 6
  // asks port 4. A failed read counts as not reversed.
  if (EFI_ERROR (ReadRootPortConfigSideband (Port & ~3u, 0x324, &Value))) {
    return FALSE;
  }

  return (Value & BIT4) != 0;
}

UINT32
EFIAPI
RootPortLaneNumber (
  IN UINT8   Port,
  IN UINT32  Index
  )
{
  // Port 5 with Index 1 gives 1 + 1 = 2 inside its controller, or 3 - 2 = 1 when reversed, then 4
  // is added for controller 1: lane 6 or 5. Port % 4 + Index must not exceed 3, or the reversed
  // case wraps below zero.
  UINT32  Lane = (Port % 4) + Index;
  if (RootPortLaneReversed (Port)) {
    Lane = 3 - Lane;
  }

  return Lane + 4 * (Port / 4);
}

UINT32
EFIAPI
ControllerLaneToHsio (
  IN UINT32  Lane
  )
{
  // The H groups are not contiguous: lanes 14-17 belong to none of them. Controller lane 9 is lane
  // 1 of controller 2 and maps to 19. A controller beyond the table gives 0xFF, which
  // GetHsioLaneInfo rejects as out of range.
  STATIC CONST UINT8  mFirstLaneH[] = { 6, 10, 18, 22, 26, 30 };
  UINT32              Controller    = Lane / 4;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    return 4 + 4 * Controller + Lane % 4;
  }

  return (Controller < ARRAY_SIZE (mFirstLaneH)) ? mFirstLaneH[Controller] + Lane % 4 : 0xFF;
}

/// TRUE when the port starts a link in its controller's lane configuration.
STATIC
BOOLEAN
RootPortIsLinkStart (
  IN UINT8  Port
  )
{
  // The four layouts are 1+1+1+1, 2+1+1, 2+2 and 4 lanes. With an unknown layout no port counts as
  // a start.
  switch (ReadControllerLaneConfig (Port / 4)) {
    case 0:
      return TRUE;
    case 1:
      return (Port % 4) != 1;
    case 2:
      return (Port % 2) == 0;
    case 3:
      return (Port % 4) == 0;
    default:
      return FALSE;
  }
}

/// The owner of an HSIO lane, 0xFF when the lane does not exist.
STATIC
UINT8
HsioLaneOwner (
  IN UINT32  Lane
  )
{
  // 0xFF differs from HSIO_OWNER_PCIE, so callers comparing the result treat a lane that does not
  // exist like one owned by another controller.
  UINT8  Owner   = 0xFF;
  UINT8  PhyPort = 0;
  if (EFI_ERROR (GetHsioLaneInfo (Lane, &Owner, &PhyPort))) {
    return 0xFF;
  }

  return Owner;
}

/// Number of lanes of the port's link capability, at most 4.
STATIC
UINT32
RootPortLinkWidth (
  IN UINT32  Config
  )
{
  // The cap of 4 keeps the callers' lane loops inside one controller, as RootPortLaneNumber
  // requires. A width of 0 gives those loops nothing to visit.
  UINT32  Width = (MmioRead32 (Config + RP_LINK_CAP) >> 4) & 0x3F;
  return (Width > 4) ? 4 : Width;
}

UINT8
EFIAPI
FindPcieCapabilityAt (
  IN UINT32  Config
  )
{
  // Header type 2, a CardBus bridge, keeps its capability pointer at 0x14 instead of 0x34. The
  // mask drops the multi-function bit before the comparison.
  UINT8  Pointer = ((MmioRead8 (Config + 0x0E) & 0x7F) == 2) ? 0x14 : 0x34;
  UINT8  Next    = MmioRead8 (Config + Pointer);
  // At most 48 capabilities fit in the 192 bytes above 0x40.
  for (UINTN Count = 0; Count < 48; Count++) {
    // The two low pointer bits are reserved and are dropped. For an absent function everything
    // reads as ones, so Next stays at 0xFC with id 0xFF until the count runs out and the result is
    // 0.
    Next &= 0xFC;
    if (Next < 0x40) {
      return 0;
    }

    UINT16  Header = MmioRead16 (Config + Next);
    if ((Header & 0xFF) == 0x10) {
      return Next;
    }

    Next = (UINT8)(Header >> 8);
  }

  return 0;
}

UINT8
EFIAPI
FindPcieCapability (
  IN UINT8  Bus,
  IN UINT8  Dev,
  IN UINT8  Fn
  )
{
  return FindPcieCapabilityAt (PCI_ECAM (Bus, Dev, Fn, 0));
}

UINT16
EFIAPI
FindL1ssCapability (
  IN UINT8  Bus
  )
{
  UINT32  Config = PCI_ECAM (Bus, 0, 0, 0);
  UINT16  Offset = 0x100;
  // Extended capabilities are dword aligned in 0x100-0xFFF: at most 960.
  for (UINTN Count = 0; Count < 960; Count++) {
    UINT32  Header = MmioRead32 (Config + Offset);
    if ((Header == 0) || (Header == 0xFFFFFFFF)) {
      return 0;
    }

    if ((Header & 0xFFFF) == 0x1E) {
      return Offset;
    }

    // The next offset is in the top twelve bits of the header: 0x14010001 leads to 0x140. Anything
    // below 0x100, including the 0 of the last capability, ends the chain.
    Offset = (UINT16)((Header >> 20) & 0xFFC);
    if (Offset < 0x100) {
      return 0;
    }
  }

  return 0;
}

VOID
EFIAPI
SetBridgeBuses (
  IN UINT32  Config,
  IN UINT8   Secondary,
  IN UINT8   Subordinate
  )
{
  // Only the secondary and subordinate bytes change; the primary bus and the top byte are kept.
  // Secondary 5 and subordinate 9 write 0x090500, while 0 and 0 close the window again.
  MmioAndThenOr32 (Config + 0x18, 0xFF0000FF, ((UINT32)Subordinate << 16) | ((UINT32)Secondary << 8));
}

/// Looks for a device behind the port: its ids and its link speed.
STATIC
BOOLEAN
ProbeRootPortEndpoint (
  IN UINT32               Config,
  IN UINT8                TempBus,
  OUT ROOT_PORT_ENDPOINT  *Out
  )
{
  Out->Vendor = 0xFFFF;
  Out->Device = 0xFFFF;
  Out->Speed  = 0;
  if ((MmioRead16 (Config + RP_SLOT_STATUS) & SLOT_STATUS_PRESENCE) == 0) {
    return FALSE;
  }

  SetBridgeBuses (Config, TempBus, TempBus);
  // The vendor id is read-only, so this write changes no setting. It is there because a PCI
  // Express device learns its bus number from configuration writes addressed to it.
  MmioWrite16 (PCI_ECAM (TempBus, 0, 0, 0), 0);
  UINT32  Ids = MmioRead32 (PCI_ECAM (TempBus, 0, 0, 0));
  if (Ids != 0xFFFFFFFF) {
    Out->Vendor = (UINT16)Ids;
    Out->Device = (UINT16)(Ids >> 16);
    UINT8  Cap = FindPcieCapability (TempBus, 0, 0);
    Out->Speed = (Cap != 0) ? (UINT8)(MmioRead8 (PCI_ECAM (TempBus, 0, 0, Cap + 0xC)) & 0xF) : 0;
  }

  // The window is closed whether or not a device answered, because the same TempBus is reused for
  // the next port and two open bridges would claim it together.
  SetBridgeBuses (Config, 0, 0);
  return Ids != 0xFFFFFFFF;
}

BOOLEAN
EFIAPI
SkipEqualizationOnS3 (
  IN CONST UINT8  *RpBlock,
  IN UINT8        Port,
  IN BOOLEAN      Gen3Capable
  )
{
  UINT8  Method = PCH_RP_ENTRY (RpBlock, Port)[RP_ENTRY_EQ_METHOD];
  // Only methods 0 and 2 can be skipped; other methods equalize on S3 resume too.
  if ((Method != 0) && (Method != 2)) {
    return FALSE;
  }

  // The preset makes a failed boot-mode query count as a normal boot, so equalization is then not
  // skipped.
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  return (BootMode == BOOT_ON_S3_RESUME) &&
         ((MmioRead32 (RootPortConfigAddress (Port) + RP_LINK_CAP) & 0xF) >= 3) && Gen3Capable;
}

EFI_STATUS
EFIAPI
EnableCommonClock (
  IN UINT32  Upstream,
  IN UINT8   Bus,
  IN UINT8   Dev
  )
{
  UINT8  UpCap = FindPcieCapabilityAt (Upstream);
  // Common clock needs the slot-clock bit in the link status at both ends of the link. The
  // upstream side is tested first, before anything is written.
  if ((UpCap == 0) || ((MmioRead16 (Upstream + UpCap + 0x12) & LINK_STATUS_SLOT_CLOCK) == 0)) {
    return EFI_UNSUPPORTED;
  }

  BOOLEAN  Done = FALSE;
  for (UINT8 Fn = 0; Fn < 8; Fn++) {
    UINT32  Config = PCI_ECAM (Bus, Dev, Fn, 0);
    // A missing function 0 means there is no device at all, while a gap at a higher function
    // number is allowed and just passed over.
    if (MmioRead16 (Config) == 0xFFFF) {
      if (Fn == 0) {
        break;
      }

      continue;
    }

    UINT8  Cap = FindPcieCapabilityAt (Config);
    if ((Cap == 0) || ((MmioRead16 (Config + Cap + 0x12) & LINK_STATUS_SLOT_CLOCK) == 0)) {
      continue;
    }

    // The upstream bit is set only once a function below reports the slot clock, so the upstream
    // port is not left in common-clock mode on its own.
    if (!Done) {
      MmioOr16 (Upstream + UpCap + 0x10, BIT6);
      Done = TRUE;
    }

    MmioOr16 (Config + Cap + 0x10, BIT6);
    if ((Fn == 0) && ((MmioRead8 (Config + 0x0E) & 0x80) == 0)) {
      break;
    }
  }

  if (!Done) {
    return EFI_UNSUPPORTED;
  }

  // The new clock setting takes effect only when the link trains again, so the retrain bit is set
  // after both ends are programmed. The wait then runs until the training flag drops or 50 ms
  // pass.
  MmioOr16 (Upstream + UpCap + 0x10, BIT5);
  return WaitConfig16 (Upstream + UpCap + 0x12, LINK_STATUS_TRAINING, 0, 10, RP_LINK_WAIT_US);
}

// ---------------------------------------------------------------------------
// The hierarchy behind a port: max payload, end-of-interrupt targets,
// common clock and clock power management.
// ---------------------------------------------------------------------------

typedef struct {
  UINT32   RootConfig;
  UINT8    RootDev;
  UINT8    RootFn;
  // The last bus number handed out. WalkBus increments it before use and shares it across all
  // recursion levels, so nested bridges get distinct numbers.
  UINT8    NextBus;
  UINT8    MaxBus;
  // The smallest payload code seen so far, where the size is 128 bytes shifted left by the code: 0
  // is 128 bytes and 1 is 256.
  UINT8    Mps;
  // FALSE in the first pass, which only lowers Mps; TRUE in the second, which writes the result to
  // the devices.
  BOOLEAN  Apply;
  BOOLEAN  ClockPm;
} ENDPOINT_WALK;

// Bounds the recursion of WalkBus, and with it the stack it uses, in addition to the limit MaxBus
// sets.
#define WALK_MAX_DEPTH  8

STATIC
VOID
ApplyToDevice (
  IN ENDPOINT_WALK  *Walk,
  IN UINT32         Upstream,
  IN UINT8          Bus,
  IN UINT8          Dev,
  IN UINT8          Functions
  )
{
  // Starts from the policy and is cleared by the first function lacking the capability. Functions
  // of a device share one clock request, so it is all of them or none.
  BOOLEAN  AllClockPm = Walk->ClockPm;
  for (UINT8 Fn = 0; Fn < Functions; Fn++) {
    UINT32  Config = PCI_ECAM (Bus, Dev, Fn, 0);
    if (MmioRead16 (Config) == 0xFFFF) {
      continue;
    }

    UINT32  Class = MmioRead32 (Config + 0x08) >> 8;
    UINT32  Port  = 0;
    // These class codes are the I/O APIC and the I/O(x) APIC. A port behind which one is found is
    // registered as a multicast target; other functions set bit 1 of the root port's 0xD4 instead.
    if (((Class == 0x080010) || (Class == 0x080020)) &&
        !EFI_ERROR (LookupRootPortIndex (Walk->RootDev, Walk->RootFn, &Port)))
    {
      AddRootPortMulticastTarget (Port);
    } else {
      MmioOr32 (Walk->RootConfig + 0xD4, BIT1);
    }

    UINT8  Cap = FindPcieCapabilityAt (Config);
    if ((Cap == 0) || ((MmioRead32 (Config + Cap + 0x0C) & BIT18) == 0)) {
      AllClockPm = FALSE;
    }
  }

  EnableCommonClock (Upstream, Bus, Dev);

  // A second loop is needed because AllClockPm is final only after all functions were examined,
  // and because the common-clock retrain should come first.
  for (UINT8 Fn = 0; Fn < Functions; Fn++) {
    UINT32  Config = PCI_ECAM (Bus, Dev, Fn, 0);
    UINT8   Cap    = (MmioRead16 (Config) != 0xFFFF) ? FindPcieCapabilityAt (Config) : 0;
    if (Cap == 0) {
      continue;
    }

    if (AllClockPm) {
      MmioOr16 (Config + Cap + 0x10, BIT8);
    }

    MmioAndThenOr16 (Config + Cap + 0x08, (UINT16)~(7u << 5), (UINT16)(Walk->Mps << 5));
  }
}

/// Walks bus Bus (behind the bridge at Upstream): takes the smallest max
/// payload, or applies the settings, and goes down through switch ports.
STATIC
VOID
WalkBus (
  IN ENDPOINT_WALK  *Walk,
  IN UINT32         Upstream,
  IN UINT8          Bus,
  IN UINTN          Depth
  )
{
  for (UINT8 Dev = 0; Dev < 32; Dev++) {
    if (MmioRead16 (PCI_ECAM (Bus, Dev, 0, 0)) == 0xFFFF) {
      continue;
    }

    UINT8  Functions = ((MmioRead8 (PCI_ECAM (Bus, Dev, 0, 0x0E)) & 0x80) != 0) ? 8 : 1;
    // A device is set up before the walk goes below it, so the link nearest the root port is
    // retrained first.
    if (Walk->Apply) {
      ApplyToDevice (Walk, Upstream, Bus, Dev, Functions);
    }

    for (UINT8 Fn = 0; Fn < Functions; Fn++) {
      UINT32  Config = PCI_ECAM (Bus, Dev, Fn, 0);
      if (MmioRead16 (Config) == 0xFFFF) {
        continue;
      }

      UINT8  Cap = FindPcieCapabilityAt (Config);
      if (Cap == 0) {
        continue;
      }

      if (!Walk->Apply) {
        UINT8  Mps = (UINT8)(MmioRead32 (Config + Cap + 0x04) & 7);
        Walk->Mps = (Mps < Walk->Mps) ? Mps : Walk->Mps;
      }

      UINT16  Flags = MmioRead16 (Config + Cap + 0x02);
      UINT8   Type  = (UINT8)((Flags >> 4) & 0xF);
      // Type 5 is the upstream port of a switch and type 6 a downstream port, which is followed
      // only if its slot-implemented flag is set.
      BOOLEAN Switch = (Type == 5) || ((Type == 6) && ((Flags & BIT8) != 0));
      if (!Switch || ((MmioRead8 (Config + 0x0E) & 0x7F) != 1) || (Depth >= WALK_MAX_DEPTH) ||
          (Walk->NextBus >= Walk->MaxBus))
      {
        continue;
      }

      // With TempBus 2 and MaxBus 5 the first bridge gets bus 3 and the next 4. Once NextBus
      // reaches MaxBus, further bridges are not entered.
      UINT8  Secondary = ++Walk->NextBus;
      // The subordinate number is MaxBus because the buses below are not yet known. The bridge
      // must be closed after the recursion, or it would also claim the numbers given to its
      // siblings.
      SetBridgeBuses (Config, Secondary, Walk->MaxBus);
      WalkBus (Walk, Config, Secondary, Depth + 1);
      SetBridgeBuses (Config, 0, 0);
    }
  }
}

/// Max payload, end-of-interrupt targets, common clock and clock power
/// management for everything behind the port.
STATIC
EFI_STATUS
ConfigureEndpoints (
  IN UINT8    Port,
  IN UINT32   Config,
  IN UINT8    TempBus,
  IN UINT8    TempBusMax,
  IN BOOLEAN  ClockPm
  )
{
  if ((MmioRead16 (Config + RP_SLOT_STATUS) & SLOT_STATUS_PRESENCE) == 0) {
    return EFI_NOT_FOUND;
  }

  // Configuration reads behind the port give nothing useful until the data link layer is up, so a
  // link that stays down for 100 ms counts as no device.
  if (EFI_ERROR (WaitConfig16 (Config + RP_LINK_STATUS, LINK_STATUS_DLL_ACTIVE, LINK_STATUS_DLL_ACTIVE, 10, RP_DLL_WAIT_US))) {
    return EFI_NOT_FOUND;
  }

  UINT8  Cap = FindPcieCapabilityAt (Config);
  UINT8  Mps = (Cap != 0) ? (UINT8)(MmioRead32 (Config + Cap + 0x04) & 7) : 0;
  // Code 0 is already the smallest payload, so nothing behind the port could lower it; both passes
  // are skipped and 0 is written below.
  if (Mps != 0) {
    UINT32  Device   = 0;
    UINT32  Function = 0;
    LookupRootPortDevFun (Port, &Device, &Function);

    ENDPOINT_WALK  Walk;
    ZeroMem (&Walk, sizeof (Walk));
    Walk.RootConfig = Config;
    Walk.RootDev    = (UINT8)Device;
    Walk.RootFn     = (UINT8)Function;
    // When TempBusMax is not above TempBus, only the bus directly behind the port is walked and no
    // switch is entered.
    Walk.MaxBus     = (TempBusMax > TempBus) ? TempBusMax : TempBus;
    Walk.Mps        = Mps;
    Walk.ClockPm    = ClockPm;
    for (UINTN Pass = 0; Pass < 2; Pass++) {
      Walk.Apply   = (Pass == 1);
      // Both passes must number the buses alike, so the counter is reset and the root port's
      // window opened afresh for each.
      Walk.NextBus = TempBus;
      SetBridgeBuses (Config, TempBus, Walk.MaxBus);
      WalkBus (&Walk, Config, TempBus, 0);
      SetBridgeBuses (Config, 0, 0);
    }

    Mps = Walk.Mps;
  }

  if (Cap != 0) {
    MmioAndThenOr16 (Config + Cap + 0x08, (UINT16)~(7u << 5), (UINT16)(Mps << 5));
  }

  MmioAndThenOr32 (Config + 0xD0, ~(7u << 4), (UINT32)Mps << 4);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// One used port.
// ---------------------------------------------------------------------------

/// The extended capability chain, built from its end.
STATIC
VOID
ConfigureRootPortCaps (
  IN UINT32       Config,
  IN CONST UINT8  *Entry
  )
{
  UINT32  Options = RpEntry32 (Entry, RP_ENTRY_OPTIONS);
  UINT8   Aspm    = Entry[RP_ENTRY_ASPM];
  UINT8   L1ss    = Entry[RP_ENTRY_L1SS_MODE];

  MmioWrite8 (Config + 0x34, MmioRead8 (Config + 0x34));
  MmioWrite16 (Config + 0x40, MmioRead16 (Config + 0x40));
  MmioWrite16 (Config + 0x80, MmioRead16 (Config + 0x80));
  MmioWrite16 (Config + 0x90, MmioRead16 (Config + 0x90));
  MmioAnd32 (Config + 0xA4, ~(UINT32)BIT3);

  // Next is the offset of the capability placed last, or 0 at the end of the chain. With all of
  // them enabled, 0x200 gets 0x2201001E, 0x140 gets 0x2001000D and 0x100 gets 0x14010001; a
  // disabled one gets header 0 and is bypassed.
  UINT32  Next   = 0;
  BOOLEAN Gen3   = (MmioRead32 (Config + RP_LINK_CAP) & 0xF) == 3;
  UINT32  Header = (Gen3 && ((Aspm == 0) || (Aspm == 3))) ? 0x10019 : 0;
  MmioWrite32 (Config + 0x220, Header);
  Next = (Header != 0) ? 0x220 : Next;

  Header = (((Options & BIT11) != 0) && (L1ss != 0)) ? ((Next << 20) | 0x1001E) : 0;
  MmioWrite32 (Config + 0x200, Header);
  Next = (Header != 0) ? 0x200 : Next;

  // Bits 0 and 2 announce the L1.2 substates and bits 1 and 3 the L1.1 ones. Mode 1 therefore
  // leaves L1.1, mode 2 leaves L1.2, mode 0 clears the support bit as well, and other modes keep
  // all.
  if (L1ss == 0) {
    MmioAnd32 (Config + 0x204, ~0x1Fu);
  } else if (L1ss == 1) {
    MmioAnd32 (Config + 0x204, ~(UINT32)(BIT0 | BIT2));
  } else if (L1ss == 2) {
    MmioAnd32 (Config + 0x204, ~(UINT32)(BIT1 | BIT3));
  }

  // Sets the power-on time the port announces: scale 0 (2 microseconds) in bits 16-17 and value 22
  // in bits 19-23, so 44 microseconds. ApplyRootPortL1ssPowerOn reads it back later.
  MmioAndThenOr32 (Config + 0x204, 0xFFB4FFFF, 0xB00000);

  Header = ((Options & BIT5) != 0) ? ((Next << 20) | 0x1000D) : 0;
  MmioWrite32 (Config + 0x140, Header);
  MmioWrite32 (Config + 0x144, MmioRead32 (Config + 0x144));
  Next = (Header != 0) ? 0x140 : Next;

  // The head of the chain keeps its next pointer even when its own id is switched off, so the
  // capabilities behind it can still be reached.
  MmioWrite32 (Config + 0x100, (Next << 20) | (((Options & BIT17) != 0) ? 0x10001 : 0));
  MmioOr32 (Config + 0x108, 0x10000);
}

STATIC
UINT8
CompletionTimeoutCode (
  IN UINT8  Policy
  )
{
  // The result goes into the low five bits of 0x68. Policy 9 gives 0x10, the bit that turns the
  // completion timeout off; values not listed give 0, the default range.
  switch (Policy) {
    case 9: return 0x10;
    case 3: return 5;
    case 4: return 6;
    case 5: return 9;
    case 6: return 10;
    default: return 0;
  }
}

STATIC
EFI_STATUS
ConfigureRootPort (
  IN CONST UINT8  *RpBlock,
  IN UINT8        Port,
  IN UINT8        TempBus,
  IN UINT8        TempBusMax,
  IN BOOLEAN      VtdEnabled,
  OUT BOOLEAN     *IsGen3Capable
  )
{
  CONST UINT8  *Entry      = PCH_RP_ENTRY (RpBlock, Port);
  UINT32       Options     = RpEntry32 (Entry, RP_ENTRY_OPTIONS);
  UINT32       Options2    = RpEntry32 (Entry, RP_ENTRY_OPTIONS2);
  UINT32       BlockOption = BlockRead32 (RpBlock, PCH_RP_BLOCK_OPTIONS);
  UINT32       Config      = RootPortConfigAddress (Port);

  // 1. Start at 2.5 GT/s; a link left at 8 GT/s retrains there.
  UINT16  OldTarget = MmioRead16 (Config + RP_LINK_CONTROL2) & 0xF;
  // The mask keeps bit 0 and the OR sets it, so the target speed becomes 1 whatever it was.
  // OldTarget has to be read before this.
  MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xE, 1);
  if ((OldTarget == 3) && ((MmioRead16 (Config + RP_SLOT_STATUS) & SLOT_STATUS_PRESENCE) != 0)) {
    MmioOr32 (Config + 0x338, BIT26);
    MmioOr16 (Config + RP_LINK_CONTROL, BIT4);
    // Waits for one of two LTSSM states while the link is disabled. On timeout the sequence still
    // goes on, so link disable and bit 26 are released in either case.
    for (UINT32 Waited = 0; Waited < RP_LINK_WAIT_US; Waited += 2) {
      UINT8  State = LtssmState (Config);
      if ((State == 0x5E) || (State == 0x60)) {
        break;
      }

      MicroSecondDelay (2);
    }

    MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xF, 1);
    MmioAnd16 (Config + RP_LINK_CONTROL, (UINT16)~BIT4);
    MmioAnd32 (Config + 0x338, ~(UINT32)BIT26);
    WaitConfig16 (Config + RP_LINK_STATUS, LINK_STATUS_DLL_ACTIVE, LINK_STATUS_DLL_ACTIVE, 10, RP_LINK_WAIT_US);
  }

  // 2. The endpoint.
  ROOT_PORT_ENDPOINT  Endpoint;
  // The probe comes before the settings below because several of them depend on whether the
  // endpoint reaches 8 GT/s.
  BOOLEAN             Present = ProbeRootPortEndpoint (Config, TempBus, &Endpoint);
  *IsGen3Capable = Present && (Endpoint.Speed >= 3);
  if ((Endpoint.Vendor == 0x8086) && (Endpoint.Device == 0x093C)) {
    MmioOr16 (Config + RP_LINK_CONTROL2, 0x40);
  }

  // 3. Power-management fields.
  UINT32  Mask = 0xFFFFFFFF;
  if (((Options & (BIT25 | BIT26)) == 0) || ((BlockOption & BIT7) != 0)) {
    MmioAnd16 (Config + 0x44, 0xFFF8);
    // Both masks clear bit 23 and bits 4-6, the payload code ConfigureEndpoints writes later.
    // Block option bit 7 also clears bits 0-2, 24 and 25.
    Mask = ((BlockOption & BIT7) != 0) ? 0xFC7FFF88 : 0xFF7FFF8F;
  }

  MmioWrite32 (Config + 0xD0, (MmioRead32 (Config + 0xD0) & Mask & 0xFFFFDFFF) | 0x1000);

  // 4. Latency tolerance reporting.
  if (Entry[RP_ENTRY_LTR] == 1) {
    // Bit 11 at 0x64 announces the feature and bit 10 at 0x68 enables it, so both are changed
    // together in either branch.
    MmioAndThenOr32 (Config + 0x64, ~(UINT32)(BIT18 | BIT19), BIT11);
    MmioOr16 (Config + 0x68, BIT10);
  } else {
    MmioAnd32 (Config + 0x64, ~(UINT32)BIT11);
    MmioAnd16 (Config + 0x68, (UINT16)~BIT10);
  }

  // 5. Fixed settings.
  MmioAndThenOr32 (Config + 0x300, 0xFFB75FA7, 0xB75FA7);
  MmioAndThenOr32 (Config + 0x304, 0xFFFFFC97, 0xC97);
  MmioWrite32 (Config + 0x318, (MmioRead32 (Config + 0x318) & 0xFFFF) | 0x14140000);
  MmioOr32 (Config + 0xE8, 0x100002);
  MmioAndThenOr32 (Config + 0x320, 0xFFDFFFFF, 0x49900000);
  MmioAndThenOr32 (Config + 0x324, 0xFCFFFF7F, *IsGen3Capable ? 0x40A0 : 0x4020);
  MmioOr32 (Config + 0x424, 0x70);

  // 6. Link capability: ASPM support and L1 exit latency.
  UINT8   L1Latency = Entry[RP_ENTRY_L1_LATENCY];
  // Bits 15-17, the L1 exit latency, are always cleared. The ASPM support bits 10-11 are cleared
  // only for entry values below 4; from 4 up they keep their state.
  UINT32  LinkCap   = MmioRead32 (Config + RP_LINK_CAP) & ((L1Latency < 4) ? 0xFFFC73FF : 0xFFFC7FFF);
  UINT32  Stepping  = QueryPchStepping ();
  BOOLEAN Early     = (QueryPchGeneration () == PCH_GENERATION_1) &&
                      ((QueryPchSeries () == PCH_SERIES_LP) ? (Stepping < 0x25) : (Stepping < 3));
  // The early-part case is tested first, so it sets bit 10 even for an 8 GT/s endpoint. Otherwise
  // such an endpoint loses bit 10 even when the mask above kept it.
  if (Early && (L1Latency == 2)) {
    LinkCap |= BIT10;
  } else if (*IsGen3Capable) {
    LinkCap &= ~(UINT32)BIT10;
  }

  MmioWrite32 (Config + RP_LINK_CAP, LinkCap);

  // 7.-9. Fixed settings, ASPM options, VT-d and the preset nibbles.
  MmioWrite32 (Config + 0x314, 0x7E703F38);
  MmioWrite32 (Config + 0x478, (MmioRead32 (Config + 0x478) & 0xFF0000) | 0x28003D2C);
  if (Entry[RP_ENTRY_ASPM] == 1) {
    MmioAndThenOr8 (Config + 0xD9, 0x9F, 0x20);
  } else if (Entry[RP_ENTRY_ASPM] == 2) {
    MmioAndThenOr8 (Config + 0xD9, 0x9F, 0x40);
  }

  MmioAndThenOr8 (Config + 0xDB, 0xF5, VtdEnabled ? 0x0A : 0x08);
  MmioOr8 (Config + 0xD8, 8);
  MmioAnd8 (Config + 0xF5, 0x0F);
  MmioOr8 (Config + 0xE2, 0x40);

  UINT32  A       = (Options2 >> 18) & 0xF;
  UINT32  B       = (Options2 >> 14) & 0xF;
  // Each of the two 4-bit presets is used twice, in the low nibble of alternate bytes. A = 7 and B
  // = 5 give 0x05070507, and the mask keeps the high nibbles.
  UINT32  Presets = (B << 24) | (A << 16) | (B << 8) | A;
  MmioAndThenOr32 (Config + 0x22C, 0xF0F0F0F0, Presets);
  MmioAndThenOr32 (Config + 0x230, 0xF0F0F0F0, Presets);

  // 10.-12. Margining, common-clock bit, completion timeout, slot capabilities.
  MmioOr32 (Config + 0x450, 0x80);
  MmioAndThenOr16 (Config + RP_LINK_CONTROL, (UINT16)~BIT7, ((Options & BIT3) != 0) ? BIT7 : 0);
  MmioAndThenOr16 (Config + 0x68, (UINT16)~0x1F, CompletionTimeoutCode (Entry[RP_ENTRY_COMPLETION_TIMEOUT]));

  UINT32  SlotPower;
  if (((Options2 >> 2) & 0xFFF) == 0) {
    UINT32  Width = (MmioRead32 (Config + RP_LINK_CAP) >> 4) & 0x3F;
    // Defaults when the policy gives no limit: 0xB200 is value 100 with scale 1 (tenths), or 10 W,
    // for one lane, and 0xFD00 is value 250, or 25 W, for 32 lanes or more.
    SlotPower = (Width == 1) ? 0xB200 : (Width >= 0x20) ? 0xFD00 : 0;
  } else {
    // Options2 bits 0-1 are the scale and go to bits 15-16; the limit from bit 2 up goes to bit 7
    // up. Limit 25 with scale 1 is 0x65 and becomes 0x8C80. A limit above 255 would run into the
    // scale bits.
    SlotPower = (((Options2 & 3) << 10) | (Options2 & 0x3FFC)) << 5;
  }

  MmioWrite32 (Config + 0x54, (MmioRead32 (Config + 0x54) & 0x6001F) | (((Options & BIT1) != 0) ? 0x60 : 0) |
                                ((UINT32)Entry[RP_ENTRY_SLOT_NUMBER] << 19) | SlotPower);

  // 13. Extended capabilities; equalization for an 8 GT/s port.
  ConfigureRootPortCaps (Config, Entry);
  if ((MmioRead32 (Config + RP_LINK_CAP) & 0xF) > 2) {
    EqualizeRootPort (RpBlock, Port, TempBus, *IsGen3Capable);
  }

  // 14. A slower port retrains once with link disable.
  BOOLEAN  LinkLost = FALSE;
  if (((MmioRead32 (Config + RP_LINK_CAP) & 0xF) <= 2) && ((Options & BIT4) != 0)) {
    MmioOr8 (Config + RP_LINK_CONTROL, 0x10);
    // LinkLost means the link did not go down within 50 ms. ConfigureEndpoints is then not called,
    // and the port is treated as having no device.
    LinkLost = EFI_ERROR (WaitConfig16 (Config + RP_LINK_STATUS, LINK_STATUS_DLL_ACTIVE, 0, 10, RP_LINK_WAIT_US));
    MmioOr16 (Config + 0xE8, 0x2000);
    MmioAnd8 (Config + RP_LINK_CONTROL, (UINT8)~0x10);
  }

  // 15.-16. The endpoints.
  BOOLEAN  Found = !LinkLost && !EFI_ERROR (ConfigureEndpoints (Port, Config, TempBus, TempBusMax, (Options2 & BIT23) != 0));
  MmioOr32 (Config + 0xD4, Found ? 0x1000 : 0x1002);

  // 17.-18. Slot and hot-plug options.
  UINT16  SlotControl = (UINT16)((((Options >> 18) & 1) << 3) | (((Options >> 19) & 1) << 2) |
                                 (((Options >> 20) & 1) << 1) | ((Options >> 21) & 1));
  MmioAndThenOr16 (Config + 0x48, 0xFFF0, SlotControl);
  UINT16  RootControl = (UINT16)((((Options >> 22) & 1) << 2) | (((Options >> 23) & 1) << 1) | ((Options >> 24) & 1));
  MmioAndThenOr16 (Config + 0x5C, 0xFFF8, RootControl);
  if ((Options & BIT2) != 0) {
    MmioAnd16 (Config + 0x5C, (UINT16)~BIT3);
    MmioAnd8 (Config + 0xD8, (UINT8)~BIT0);
    MmioOr8 (Config + 0xDB, 0x80);
  }

  if ((Options & BIT1) != 0) {
    // Slot status bits are cleared by writing one, so this drops an old presence-change event
    // before the next line enables that event.
    MmioOr16 (Config + RP_SLOT_STATUS, 8);
    MmioAndThenOr16 (Config + 0x58, (UINT16)~0x20, 8);
    MmioAnd8 (Config + 0xD8, (UINT8)~BIT1);
    MmioOr8 (Config + 0xDB, 0x40);
    MmioOr32 (Config + 0x108, 0x4000);
  }

  // An empty hot-plug port is a success, since a device may still arrive.
  return (Found || ((Options & BIT1) != 0)) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Disabled ports, speed, lane power gating, L1 substates.
// ---------------------------------------------------------------------------

/// Disables a port: its link down (link disable when it is up, else the
/// port held until its LTSSM settles), the port hidden or, as the first
/// port of eight whose others are used, kept visible, and power-gated.  A
/// port without a configuration space (Absent) has no link to wait for.
STATIC
VOID
DisableRootPort (
  IN UINT8    Port,
  IN BOOLEAN  KeepVisible,
  IN UINT32   Pwrm,
  IN BOOLEAN  Absent
  )
{
  UINT32  LinkControl = 0;
  ReadRootPortConfigSideband (Port, RP_LINK_CONTROL, &LinkControl);
  // Bit 29 of this dword is bit 13 of the link status in its upper half, the data-link-active
  // flag. The sideband is used because the port may have no visible configuration space.
  if ((LinkControl & BIT29) != 0) {
    ModifyRootPortConfigSideband (Port, RP_LINK_CONTROL, 0xFFFFFFFF, 0x10);
  } else if (Absent) {
    ModifyRootPortConfigSideband (Port, 0x338, 0xFFFFFFFF, BIT26);
  } else {
    ModifyRootPortConfigSideband (Port, 0x338, 0xFFFFFFFF, BIT26);
    UINT8  Target = (RootPortIsLinkStart (Port) && (HsioLaneOwner (ControllerLaneToHsio (RootPortLaneNumber (Port, 0))) ==
                                                    HSIO_OWNER_PCIE))
                    ? RP_DISABLED_STATE_START : RP_DISABLED_STATE_OTHER;
    for (UINT32 Poll = 0; Poll < RP_DISABLE_WAIT_POLLS; Poll++) {
      UINT32  State = 0;
      ReadRootPortConfigSideband (Port, RP_LTSSM, &State);
      // The loop ends at the target state or after about 50 ms; the port is disabled in both
      // cases.
      if ((UINT8)(State >> 24) == Target) {
        break;
      }

      MicroSecondDelay (10);
    }
  }

  ModifyRootPortConfigSideband (Port, 0x408, 0xFFFFFFFF, 0x08000000);

  UINT8  GroupPort = mRootPortGroupPorts[(Port / 4) % ARRAY_SIZE (mRootPortGroupPorts)];
  if (!KeepVisible) {
    // Port 6 is bit 2 of group port 0xE1. The mask 0x0F keeps the disable bits already set for the
    // other three ports of the group.
    ModifyPchSidebandReg8 (GroupPort, 2, 0x0F, (UINT8)(1u << (Port % 4)));
    FabricHideRootPort (Port);
  } else {
    UINT8  Disables = 0;
    ReadPchSidebandReg (GroupPort, 2, 1, &Disables);
    // A port that is kept visible needs the fabric change only while its own disable bit is still
    // clear.
    if ((Disables & (1u << (Port % 4))) == 0) {
      ModifyPchSidebandReg32 (0xBA, RootPortFabricOffset (Port), ~(UINT32)BIT8, 0);
    }
  }

  // Bits 2-21 of the function-disable register are ports 0-19; the bits
  // above belong to SATA, HD Audio, xDCI and the storage functions, so a
  // higher port leaves them alone.
  if ((Pwrm != 0) && (Port < RP_PWRM_DISABLE_PORTS)) {
    MmioOr32 (Pwrm + 0x628, 4u << Port);
  }
}

STATIC
VOID
SetRootPortGen3Speed (
  IN CONST UINT8  *RpBlock,
  IN UINT8        Count,
  IN CONST BOOLEAN  *Gen3Capable
  )
{
  UINT32  Retrained = 0;
  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if (MmioRead16 (Config) == 0xFFFF) {
      continue;
    }

    UINT8  Speed = (UINT8)(MmioRead32 (Config + RP_LINK_CAP) & 0xF);
    // A port capable of 2.5 GT/s only is already at its target, and one whose equalization is
    // skipped on S3 resume keeps the target it has.
    if ((Speed <= 1) || SkipEqualizationOnS3 (RpBlock, Port, Gen3Capable[Port])) {
      continue;
    }

    MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xF, Speed);
    if ((MmioRead16 (Config + RP_SLOT_STATUS) & SLOT_STATUS_PRESENCE) != 0) {
      MmioOr16 (Config + RP_LINK_CONTROL, BIT5);
      // Only ports with a device are recorded for the wait. Retraining is started on all of them
      // first, so they share one wait instead of each adding its own.
      Retrained |= 1u << Port;
    }
  }

  // Round 0 waits for the raised speed and sends ports still down back to 2.5 GT/s. Round 1 waits
  // for just those ports and ends without another fallback, so the whole takes about 30 ms at
  // most.
  for (UINTN Round = 0; (Round < 2) && (Retrained != 0); Round++) {
    for (UINT32 Poll = 0; Poll < RP_GEN3_WAIT_POLLS; Poll++) {
      BOOLEAN  AllUp = TRUE;
      for (UINT8 Port = 0; Port < Count; Port++) {
        if (((Retrained >> Port) & 1) != 0) {
          AllUp = AllUp && ((MmioRead16 (RootPortConfigAddress (Port) + RP_LINK_STATUS) & LINK_STATUS_DLL_ACTIVE) != 0);
        }
      }

      if (AllUp) {
        break;
      }

      MicroSecondDelay (100);
    }

    if (Round == 1) {
      break;
    }

    UINT32  Down = 0;
    for (UINT8 Port = 0; Port < Count; Port++) {
      UINT32  Config = RootPortConfigAddress (Port);
      if ((((Retrained >> Port) & 1) != 0) && ((MmioRead16 (Config + RP_LINK_STATUS) & LINK_STATUS_DLL_ACTIVE) == 0)) {
        MmioAndThenOr16 (Config + RP_LINK_CONTROL2, (UINT16)~0xF, 1);
        MmioOr16 (Config + RP_LINK_CONTROL, BIT5);
        Down |= 1u << Port;
      }
    }

    // Zero here means that all links came up, which ends the loop before the second round.
    Retrained = Down;
  }
}

/// Lanes 2-4 of a link whose first lane is not PCI Express but which are
/// themselves PCI Express lanes: no port can use them.
STATIC
UINT32
UnusableLaneMask (
  IN UINT8  Count
  )
{
  UINT32  Mask = 0;
  for (UINT8 First = 0; First < Count; First += 4) {
    UINT32  Config = ReadControllerLaneConfig (First / 4);
    for (UINT8 Index = 0; Index < 4; Index++) {
      UINT8  Port = First + Index;
      if (!RootPortIsLinkStart (Port)) {
        continue;
      }

      // In layout 1 only the first port has two lanes; ports 2 and 3 have one each and so add
      // nothing to the mask.
      UINT32  Width = (Config == 3) ? 4 : ((Config == 2) || ((Config == 1) && (Index == 0))) ? 2 : 1;
      if (HsioLaneOwner (ControllerLaneToHsio (RootPortLaneNumber (Port, 0))) == HSIO_OWNER_PCIE) {
        continue;
      }

      for (UINT32 Lane = 1; Lane < Width; Lane++) {
        UINT32  Hsio = ControllerLaneToHsio (RootPortLaneNumber (Port, Lane));
        // The mask has 32 bits, so lanes 32 and up, as well as the 0xFF of an unmapped lane, must
        // be left out before shifting.
        if ((Hsio < 32) && (HsioLaneOwner (Hsio) == HSIO_OWNER_PCIE)) {
          Mask |= 1u << Hsio;
        }
      }
    }
  }

  return Mask;
}

STATIC
EFI_STATUS
WaitPmcIdle (
  IN UINT32  Pwrm
  )
{
  for (UINT32 Waited = 0;; Waited += 10) {
    if ((MmioRead32 (Pwrm + 0x1C) & BIT24) == 0) {
      return EFI_SUCCESS;
    }

    if (Waited >= PMC_BUSY_WAIT_US) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (10);
  }
}

STATIC
VOID
PowerGateUnusedLanes (
  IN UINT8   Count,
  IN UINT32  Pwrm
  )
{
  if (Pwrm == 0) {
    return;
  }

  UINT32  Mask = UnusableLaneMask (Count);
  // A command carries 16 lanes in its upper half, so the mask goes out in two: 0x0E for lanes 0-15
  // and 0x0F for lanes 16-31. Lanes 8 and 9 give 0x0300000E. The block must be idle before a
  // command is written, hence the wait on both sides.
  if (((Mask & 0xFFFF) != 0) && !EFI_ERROR (WaitPmcIdle (Pwrm))) {
    MmioWrite32 (Pwrm + 0x20, (Mask << 16) | 0x0E);
    WaitPmcIdle (Pwrm);
  }

  if (((Mask & 0xFFFF0000) != 0) && !EFI_ERROR (WaitPmcIdle (Pwrm))) {
    MmioWrite32 (Pwrm + 0x20, (Mask & 0xFFFF0000) | 0x0F);
    WaitPmcIdle (Pwrm);
  }

  MmioOr32 (Pwrm + 0xE0, 4);
}

/// L1-substate power-on time of the function whose L1-substate capability
/// is at Config + Cap: the written control-2 value, keeping the L1.2
/// enables off while it changes.
STATIC
VOID
WriteL1ssPowerOn (
  IN UINT32  Capability,
  IN UINT32  Scale,
  IN UINT32  Value
  )
{
  UINT32  Control1 = MmioRead32 (Capability + 0x8);
  // The power-on time may be changed only while L1.2 is disabled. Bits 0 and 2 are switched off
  // first, and the saved control word restores them once the new time is in place.
  MmioWrite32 (Capability + 0x8, Control1 & ~(UINT32)(BIT0 | BIT2));
  MmioAndThenOr32 (Capability + 0xC, ~0xFBu, (Scale & 3) | ((Value & 0x1F) << 3));
  MmioWrite32 (Capability + 0x8, Control1);
}

STATIC
UINT32
L1ssPowerOnUs (
  IN UINT32  Scale,
  IN UINT32  Value
  )
{
  // Scale 3 is reserved. Its factor of 0 makes such a time lose against any valid nonzero one when
  // the two ends are compared.
  STATIC CONST UINT32  mScaleUs[] = { 2, 10, 100, 0 };
  return Value * mScaleUs[Scale & 3];
}

STATIC
VOID
SetClkreqOnDelay (
  IN UINT8        Port,
  IN UINT32       Us
  )
{
  STATIC CONST UINT8  mLimits[] = { 45, 50, 60, 70, 80, 90, 100 };
  UINT8               Code      = 16;
  for (UINT8 Index = 0; Index < ARRAY_SIZE (mLimits); Index++) {
    if (Us <= mLimits[Index]) {
      // The code grows with the first limit that fits: 44 microseconds gives 9 and 60 gives 11.
      // Above 100 the code stays 16, which the 4-bit mask at the end turns into 0.
      Code = (UINT8)(9 + Index);
      break;
    }
  }

  // The port's CLKREQ number, as the CLKREQ map holds it.
  UINT32  Slot   = (Port >= 23) ? Port + 1u : Port;
  UINT8   Pair   = 0;
  ReadPchSidebandReg (0xCF, (UINT16)(0x100 + Slot / 2), 1, &Pair);
  UINT8   Number = (UINT8)((Pair >> (4 * (Slot % 2))) & 0xF);

  // Each register holds eight 4-bit fields: number 10 is in 0x1004 at shift 8.
  UINT16  Offset = (Number < 8) ? 0x1000 : 0x1004;
  UINT32  Shift  = 4 * (Number % 8);
  ModifyPchSidebandReg32 (0xDC, Offset, ~(0xFu << Shift), (UINT32)(Code & 0xF) << Shift);
}

STATIC
VOID
ApplyRootPortL1ssPowerOn (
  IN CONST UINT8  *RpBlock,
  IN UINT8        Count,
  IN UINT8        TempBus
  )
{
  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if (MmioRead16 (Config) == 0xFFFF) {
      continue;
    }

    UINT32  Caps = MmioRead32 (Config + 0x204);
    // First each port's control register takes the time from its own capability, so ports without
    // a device, or whose device lacks the capability, end with that value.
    WriteL1ssPowerOn (Config + 0x200, (Caps >> 16) & 3, (Caps >> 19) & 0x1F);
  }

  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if ((MmioRead16 (Config) == 0xFFFF) || ((MmioRead16 (Config + RP_SLOT_STATUS) & SLOT_STATUS_PRESENCE) == 0)) {
      continue;
    }

    SetBridgeBuses (Config, TempBus, TempBus);
    UINT16  Cap = (MmioRead16 (PCI_ECAM (TempBus, 0, 0, 0)) != 0xFFFF) ? FindL1ssCapability (TempBus) : 0;
    if (Cap != 0) {
      UINT32  Mine    = MmioRead32 (Config + 0x204);
      UINT32  Theirs  = MmioRead32 (PCI_ECAM (TempBus, 0, 0, Cap + 4));
      UINT32  MineUs  = L1ssPowerOnUs ((Mine >> 16) & 3, (Mine >> 19) & 0x1F);
      UINT32  TheirUs = L1ssPowerOnUs ((Theirs >> 16) & 3, (Theirs >> 19) & 0x1F);
      // Both ends must use the longer of the two times. With 44 microseconds here and 5 * 10 = 50
      // in the device, both get scale 1 and value 5. On a tie the port's own encoding is used.
      UINT32  Larger  = (TheirUs > MineUs) ? Theirs : Mine;
      WriteL1ssPowerOn (Config + 0x200, (Larger >> 16) & 3, (Larger >> 19) & 0x1F);
      WriteL1ssPowerOn (PCI_ECAM (TempBus, 0, 0, Cap), (Larger >> 16) & 3, (Larger >> 19) & 0x1F);
    }

    SetBridgeBuses (Config, 0, 0);
  }

  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if (MmioRead16 (Config) == 0xFFFF) {
      continue;
    }

    // This loop has to be last, because it takes the time finally agreed from the control
    // register. There scale and value are at bits 0-1 and 3-7, not at 16-17 and 19-23 as in the
    // capability.
    UINT32  Control2 = MmioRead32 (Config + 0x20C);
    SetClkreqOnDelay (Port, L1ssPowerOnUs (Control2 & 3, (Control2 >> 3) & 0x1F));
  }
}

/// The lane settings of a port with usable lanes: slot implemented and,
/// without a slot clock, its PHY lanes' clocking.
STATIC
VOID
ConfigureUsableRootPortLanes (
  IN UINT8  Port
  )
{
  UINT32  Config = RootPortConfigAddress (Port);
  MmioOr16 (Config + 0x42, 0x100);
  if ((MmioRead16 (Config + RP_LINK_STATUS) & LINK_STATUS_SLOT_CLOCK) != 0) {
    return;
  }

  UINT32  Width = RootPortLinkWidth (Config);
  for (UINT32 Index = 0; Index < Width; Index++) {
    HSIO_LANE_BASE  Lane;
    if (EFI_ERROR (GetHsioLaneRegisterBase ((UINT8)ControllerLaneToHsio (RootPortLaneNumber (Port, Index)), &Lane))) {
      continue;
    }

    UINT32  Value = 0;
    if (!EFI_ERROR (ReadPchSidebandReg (Lane.Port, (UINT16)(Lane.Base + 0x20), 4, &Value))) {
      // Replaces two 5-bit fields, bits 8-12 with 0x18 and bits 16-20 with 0x09. The write is
      // skipped if the read failed, so the other bits are not overwritten with zeros.
      WritePchSidebandReg (Lane.Port, (UINT16)(Lane.Base + 0x20), 4, (Value & 0xFFE0E0FF) | 0x91800);
    }
  }

  // Bit 26 holds the port and is released only now, after its lanes have been set up.
  MmioAnd32 (Config + 0x338, ~(UINT32)BIT26);
}

/// Ports that cannot be used: absent, or a lane of their link owned by
/// another controller.
STATIC
UINT32
UnusableRootPorts (
  IN UINT8  Count
  )
{
  UINT32  Disabled = 0;
  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if (MmioRead16 (Config) == 0xFFFF) {
      Disabled |= 1u << Port;
      continue;
    }

    UINT32  Width = RootPortLinkWidth (Config);
    for (UINT32 Index = 0; Index < Width; Index++) {
      // One foreign lane is enough to rule out the whole port: a four-lane link with one lane
      // owned by USB3 is disabled, not narrowed.
      if (HsioLaneOwner (ControllerLaneToHsio (RootPortLaneNumber (Port, Index))) != HSIO_OWNER_PCIE) {
        Disabled |= 1u << Port;
        break;
      }
    }
  }

  return Disabled;
}

VOID
EFIAPI
ConfigureRootPortLanes (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  (VOID)Post;
  UINT8   Count    = CountPchRootPorts ();
  // The clamp matters because the port number indexes arrays of PCH_MAX_ROOT_PORTS entries and is
  // used as a shift count in 32-bit masks.
  Count            = (Count > PCH_MAX_ROOT_PORTS) ? PCH_MAX_ROOT_PORTS : Count;
  UINT32  Disabled = UnusableRootPorts (Count);
  for (UINT8 Port = 0; Port < Count; Port++) {
    if (((Disabled >> Port) & 1) == 0) {
      ConfigureUsableRootPortLanes (Port);
    }
  }
}

VOID
EFIAPI
ConfigurePchRootPorts (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT8               TempBus,
  IN UINT8               TempBusMax
  )
{
  UINT8  *RpBlock = FindPchBlock (Post, &gPchPcieRpBlockGuid);
  if (RpBlock == NULL) {
    return;
  }

  UINT8   Count       = CountPchRootPorts ();
  Count               = (Count > PCH_MAX_ROOT_PORTS) ? PCH_MAX_ROOT_PORTS : Count;
  UINT32  BlockOption = BlockRead32 (RpBlock, PCH_RP_BLOCK_OPTIONS);
  UINT32  Pwrm        = 0;
  if (EFI_ERROR (ReadPwrmBase (&Pwrm))) {
    // With a zero base the later steps leave out the function-disable bit and the lane power
    // gating, while the rest of the port setup still runs.
    Pwrm = 0;
  }

  // 1. Ports with usable lanes.
  UINT32  Absent = 0;
  for (UINT8 Port = 0; Port < Count; Port++) {
    Absent |= (MmioRead16 (RootPortConfigAddress (Port)) == 0xFFFF) ? (1u << Port) : 0;
  }

  UINT32  Disabled = UnusableRootPorts (Count);
  for (UINT8 Port = 0; Port < Count; Port++) {
    if (((Disabled >> Port) & 1) == 0) {
      ConfigureUsableRootPortLanes (Port);
    }
  }

  // 2. A device on each, and which use CLKREQ.
  UINT32  Clkreq = 0;
  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Options = RpEntry32 (PCH_RP_ENTRY (RpBlock, Port), RP_ENTRY_OPTIONS);
    if ((Options & BIT11) != 0) {
      Clkreq |= 1u << Port;
    }

    if (((Disabled >> Port) & 1) != 0) {
      continue;
    }

    UINT32  Config  = RootPortConfigAddress (Port);
    UINT16  Timeout = 0;
    CopyMem (&Timeout, PCH_RP_ENTRY (RpBlock, Port) + RP_ENTRY_DETECT_TIMEOUT, sizeof (Timeout));
    UINT32  TimeoutUs = (UINT32)Timeout * 1000;
    // The policy timeout is in milliseconds. With 0 the port is checked just once, unless it lacks
    // the slot clock, in which case it gets 15 ms.
    if ((Timeout == 0) && ((MmioRead16 (Config + RP_LINK_STATUS) & LINK_STATUS_SLOT_CLOCK) == 0)) {
      TimeoutUs = 15000;
    }

    // Option bit 1 marks a hot-plug port, which stays enabled without a device. The wait still
    // runs its full time on such a port.
    if (EFI_ERROR (WaitConfig16 (Config + RP_SLOT_STATUS, SLOT_STATUS_PRESENCE, SLOT_STATUS_PRESENCE, 10, TimeoutUs)) &&
        ((Options & BIT1) == 0))
    {
      Disabled |= 1u << Port;
    }

    // With option bit 16 the pad itself is tested, and a high level drops CLKREQ for the port.
    // Ports already disabled skipped this test above and keep what option bit 11 says.
    if (((Options & BIT11) == 0) || (((Options & BIT16) != 0) && ClkreqPadIsHigh ((Options >> 12) & 0xF))) {
      Clkreq &= ~(1u << Port);
    }
  }

  // 3. CLKREQ pads and the controller power bits.
  for (UINT8 Port = 0; Port < Count; Port++) {
    if (((Clkreq >> Port) & 1) != 0) {
      ConfigureClkreqPad ((RpEntry32 (PCH_RP_ENTRY (RpBlock, Port), RP_ENTRY_OPTIONS) >> 12) & 0xF);
    }
  }

  if ((BlockOption & BIT6) == 0) {
    // A port is quiet when it is disabled, uses CLKREQ or does not exist. Counting the missing
    // ones lets an incomplete last group qualify: with 6 ports, bits 6 and 7 are set, so ports 4
    // and 5 alone decide for their group.
    UINT32  Quiet = Disabled | Clkreq | ~((1u << Count) - 1);
    for (UINT8 First = 0; First < Count; First += 4) {
      BOOLEAN  AllQuiet = ((Quiet >> First) & 0xF) == 0xF;
      ModifyRootPortConfigSideband (First, 0xE0, 0xFFFFFFFF, AllQuiet ? 0x10F400 : 0x10B400);
      ModifyRootPortConfigSideband (First, 0xE8, 0xFFFFFFFF, 0x28000);
      ModifyRootPortConfigSideband (First, 0xF4, 0xF3FFFFFF, 0x300);
      ModifyRootPortConfigSideband (First, 0x424, 0xFFFFFFFF, 0x800);
      ModifyRootPortConfigSideband (First, 0x428, 0xFFFFFFFE, 0x20);
    }

    for (UINT8 Port = 0; Port < Count; Port++) {
      ModifyRootPortConfigSideband (Port, 0xE0, 0xFFFFFFFF, 0x300);
      ModifyRootPortConfigSideband (Port, 0xF4, 0xFFFFFFFF, 0x40000000);
      if (((Quiet >> Port) & 1) != 0) {
        ModifyRootPortConfigSideband (Port, 0x420, 0xFFFDFFFF, 0xE0000001);
      } else {
        ModifyRootPortConfigSideband (Port, 0x420, 0xFFFFFFFF, 0x80000000);
      }

      ModifyRootPortConfigSideband (Port, 0x424, 0xFFFFFFFF, 0x180);
    }
  }

  // 4. Controller settings.
  for (UINT8 First = 0; First < Count; First += 4) {
    MmioOr32 (RootPortConfigAddress (First) + 0x338, 0x30000000);
  }

  // 5. Configure the used ports, disable the others.
  BOOLEAN  VtdEnabled = (BlockRead32 (FindPchBlock (Post, &gSaVtdBlockGuid), PCH_POLICY_OPTIONS) & BIT0) != 0;
  BOOLEAN  Gen3Capable[PCH_MAX_ROOT_PORTS];
  // Disabled ports do not reach ConfigureRootPort, so their entries must already be FALSE when the
  // speed step reads them.
  ZeroMem (Gen3Capable, sizeof (Gen3Capable));
  for (UINT8 Port = 0; Port < Count; Port++) {
    if (((Disabled >> Port) & 1) == 0) {
      UINT32  Config = RootPortConfigAddress (Port);
      MmioOr32 (Config + 0x320, 0x400000);
      ConfigureRootPort (RpBlock, Port, TempBus, TempBusMax, VtdEnabled, &Gen3Capable[Port]);
      if (!SkipEqualizationOnS3 (RpBlock, Port, Gen3Capable[Port])) {
        MmioOr32 (Config + 0xD4, 0x40);
      }
    } else {
      UINT32   Group = (Port & ~7u);
      // The used ports among the same eight. With Count 12 and Group 8 the range is 0xF00, so bits
      // of ports that do not exist are not mistaken for used ones.
      UINT32   Used  = ~Disabled & ((Count - Group >= 8) ? 0xFFu : ((1u << (Count - Group)) - 1)) << Group;
      // The first port of eight is function 0 of its device. PCI enumeration looks at the other
      // functions only if function 0 answers, so hiding it would lose the used ports beside it.
      BOOLEAN  Keep  = ((BlockOption & BIT10) == 0) && ((Port % 8) == 0) && (Used != 0);
      DisableRootPort (Port, Keep, Pwrm, ((Absent >> Port) & 1) != 0);
    }
  }

  // 6. ACPI + 0x8C.
  UINT16  AcpiBase = 0;
  if (!EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) && (AcpiBase != 0)) {
    IoWrite16 (AcpiBase + 0x8C, 0x0202);
  }

  // 7. PMC bit for ports with option bit 2; the DMI code port.
  for (UINT8 Port = 0; Port < Count; Port++) {
    if ((RpEntry32 (PCH_RP_ENTRY (RpBlock, Port), RP_ENTRY_OPTIONS) & BIT2) != 0) {
      // One PMC bit serves all ports, so the first port with the option settles it and the loop
      // ends.
      PciExpressOr8 (PCH_PMC_CONFIG (0xA1), 4);
      break;
    }
  }

  UINT8  DmiPort = (UINT8)((BlockOption >> 1) & 0x1F);
  if (((BlockOption & BIT0) != 0) && (DmiPort < Count)) {
    UINT32  Config = RootPortConfigAddress (DmiPort);
    MmioOr8 (Config + 0xDB, 4);
    MmioOr32 (Config + 0xEC, 4);
    ProgramRootPortDmiCode (DmiPort);
  }

  // 8. DMI and fabric.
  ModifyPchSidebandReg32 (0xEF, 0x2314, 0x7FFFFF7F, 0x80000080);
  ModifyPchSidebandReg32 (0xBA, 0x4018, 0xFFFFFFFF, 2);

  // 9. Speed, write-once locks, lane power gating and L1 substates.
  SetRootPortGen3Speed (RpBlock, Count, Gen3Capable);
  for (UINT8 Port = 0; Port < Count; Port++) {
    UINT32  Config = RootPortConfigAddress (Port);
    if (MmioRead16 (Config) == 0xFFFF) {
      continue;
    }

    // Writing back the values just read locks these registers, so changes to payload, ASPM support
    // or slot fields must be made before this loop.
    MmioWrite16 (Config + 0x44, MmioRead16 (Config + 0x44));
    MmioWrite32 (Config + RP_LINK_CAP, MmioRead32 (Config + RP_LINK_CAP));
    MmioWrite32 (Config + 0x54, MmioRead32 (Config + 0x54));
    MmioWrite32 (Config + 0xD8, (MmioRead32 (Config + 0xD8) & 0xFFFE7FFF) | 0x9E0000);
  }

  PowerGateUnusedLanes (Count, Pwrm);
  // Runs after the speed step because it reads the endpoints over their links, reusing TempBus for
  // one port at a time.
  ApplyRootPortL1ssPowerOn (RpBlock, Count, TempBus);
}
