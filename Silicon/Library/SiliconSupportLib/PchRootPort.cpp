/** @file
  Root-port numbers, PCI functions and controllers, sideband configuration
  access to root ports, and HSIO lane ownership.
**/
#include "SiliconSupportLibInternal.h"

// The same 99 marks ports without a router in the tables below, so callers have one value to test.
#define ROOT_PORT_NONE_ROUTER  99
// Each 32-bit register from here on describes eight lanes, four bits per lane.
#define PCR_FIA_LANE_OWNER     0x250
#define HSIO_OWNER_PCIE        0
#define HSIO_OWNER_SATA        2

// Indexed by Port / 4, so the order must follow the port numbers and FirstPort must be four times
// the index. Device numbers do not rise with the port: ports 16 to 23 sit on device 0x1B.
CONST ROOT_PORT_GROUP  mRootPortGroups[6] = {
  { 0x1C, 0xE0, 0 }, { 0x1C, 0xE1, 4 }, { 0x1D, 0xE2, 8 },
  { 0x1D, 0xE3, 12 }, { 0x1B, 0xE4, 16 }, { 0x1B, 0xC9, 20 },
};

namespace {

constexpr UINT8  mCycleRouterLp[12] = { 99, 99, 99, 99, 1, 1, 1, 1, 2, 2, 2, 2 };
// The last two routed groups are not in rising order: ports 16 to 19 use router 2 and ports 20 to
// 23 use router 1.
constexpr UINT8  mCycleRouterHGen2[24] = {
  99, 99, 99, 99, 99, 99, 99, 99, 0, 0, 0, 0, 99, 99, 99, 99, 2, 2, 2, 2, 1, 1, 1, 1,
};
constexpr UINT8  mCycleRouterH[20] = {
  99, 99, 99, 99, 99, 99, 99, 99, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
};

// Each LP code equals the H code four ports further on: LP port 0 and H port 4 are both 0x2188.
constexpr UINT16  mDmiCodeLp[12] = {
  0x2188, 0x2189, 0x218A, 0x218B, 0x2198, 0x2199, 0x219A, 0x219B, 0x21A8, 0x21A9, 0x21AA, 0x21AB,
};
constexpr UINT16  mDmiCodeH[24] = {
  0x2180, 0x2181, 0x2182, 0x2183, 0x2188, 0x2189, 0x218A, 0x218B, 0x2198, 0x2199, 0x219A, 0x219B,
  0x21A8, 0x21A9, 0x21AA, 0x21AB, 0x21B8, 0x21B9, 0x21BA, 0x21BB, 0x21C0, 0x21C1, 0x21C2, 0x21C3,
};

// Register 0 of the group holds one 4-bit field per port, with the PCI function in the low three
// bits. Port 6 in the group starting at 4 is read from bits 8 to 10. Port must belong to Group, or
// the shift is wrong.
UINT8
RootPortFunctionFromGroup (const ROOT_PORT_GROUP &Group, UINT32 Port)
{
  UINT32  Value = 0;
  (VOID)ReadPchSidebandReg (Group.PcrPort, 0, 4, &Value);
  return (UINT8)((Value >> ((Port - Group.FirstPort) * 4)) & 7);
}

/// Owner (4-bit field) of HSIO lane Lane.
UINT32
HsioLaneOwner (UINT32 Lane)
{
  UINT32  Value = 0;
  (VOID)ReadPchSidebandReg (PCH_PID_FIA, (UINT16)(PCR_FIA_LANE_OWNER + 4 * (Lane / 8)), 4, &Value);
  // Lane 18 is read from register 0x250 + 8 = 0x258, shifted right by 8.
  return (Value >> ((Lane % 8) * 4)) & 0xF;
}

}  // namespace

// The function comes from the hardware map and not from the port number, because the two need not
// agree. The outputs are not written when an argument is rejected.
EFI_STATUS
EFIAPI
LookupRootPortDevFun (
  IN UINT32   Port,
  OUT UINT32  *Device,
  OUT UINT32  *Function
  )
{
  if ((Port >= CountPchRootPorts ()) || (Device == nullptr) || (Function == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const ROOT_PORT_GROUP  &Group = mRootPortGroups[Port / 4];
  *Device   = Group.Device;
  *Function = RootPortFunctionFromGroup (Group, Port);
  return EFI_SUCCESS;
}

// Gives no error: for an invalid port both numbers stay 0 and the result is the address of device
// 0, function 0. Callers must check the port first.
UINT32
EFIAPI
RootPortConfigAddress (
  IN UINT32  Port
  )
{
  UINT32  Device   = 0;
  UINT32  Function = 0;
  (VOID)LookupRootPortDevFun (Port, &Device, &Function);
  return PCH_PCIE_CONFIG_BASE + (Device << 15) + (Function << 12);
}

// Inverse of LookupRootPortDevFun: searches the function maps of the groups on the given device.
EFI_STATUS
EFIAPI
LookupRootPortIndex (
  IN UINT32   Device,
  IN UINT32   Function,
  OUT UINT32  *Port
  )
{
  UINT32  Count = CountPchRootPorts ();
  if ((Port == nullptr) || (Function >= 8)) {
    return EFI_INVALID_PARAMETER;
  }

  // Device 28 covers ports 0 to 7, device 29 ports 8 to 15 and device 27 ports 16 to 23. With the
  // 12 ports of LP, device 29 accepts only functions 0 to 3 and device 27 none.
  if (!(((Device == 28) && (Function < Count)) || ((Device == 29) && (Function + 8 < Count)) ||
        ((Device == 27) && (Function + 16 < Count))))
  {
    return EFI_INVALID_PARAMETER;
  }

  for (const ROOT_PORT_GROUP &Group : mRootPortGroups) {
    // Each device appears in two groups, so the search goes on to the second when the first has no
    // match.
    if (Group.Device != Device) {
      continue;
    }

    UINT32  Value = 0;
    (VOID)ReadPchSidebandReg (Group.PcrPort, 0, 4, &Value);
    for (UINT32 Field = 0; Field < 4; Field++) {
      if (((Value >> (Field * 4)) & 7) == Function) {
        *Port = Group.FirstPort + Field;
        return EFI_SUCCESS;
      }
    }
  }

  return EFI_UNSUPPORTED;
}

UINT8
EFIAPI
RootPortCycleRouter (
  IN UINT32  Port
  )
{
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      return (Port < 12) ? mCycleRouterLp[Port] : ROOT_PORT_NONE_ROUTER;
    case PCH_SERIES_H:
      if (QueryPchGeneration () == PCH_GENERATION_2) {
        return (Port < 24) ? mCycleRouterHGen2[Port] : ROOT_PORT_NONE_ROUTER;
      }

      // An H part of unknown generation also ends up here.
      return (Port < 20) ? mCycleRouterH[Port] : ROOT_PORT_NONE_ROUTER;
    default:
      return ROOT_PORT_NONE_ROUTER;
  }
}

EFI_STATUS
EFIAPI
ReadRootPortConfigSideband (
  IN UINT32   Port,
  IN UINT16   Register,
  OUT UINT32  *Value
  )
{
  if ((Port >= CountPchRootPorts ()) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const ROOT_PORT_GROUP  &Group = mRootPortGroups[Port / 4];
  UINT8                  Response;
  // The last address byte uses the port's position in its group, not the PCI function from the
  // map. Port 9 gives (0x1D << 3) | 1 = 0xE9.
  return SendP2sbSidebandMessage (P2SB_OPCODE_CONFIG_READ, Group.PcrPort, Register, 0,
                                  (UINT8)((Group.Device << 3) | (Port & 3)), Value, &Response);
}

// A read followed by a separate write, so it is not atomic. If the read fails, nothing is written.
EFI_STATUS
EFIAPI
ModifyRootPortConfigSideband (
  IN UINT32  Port,
  IN UINT16  Register,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  UINT32      Value = 0;
  EFI_STATUS  Status = ReadRootPortConfigSideband (Port, Register, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  const ROOT_PORT_GROUP  &Group = mRootPortGroups[Port / 4];
  UINT8                  Response;
  Value = (Value & AndMask) | OrMask;
  return SendP2sbSidebandMessage (P2SB_OPCODE_CONFIG_WRITE, Group.PcrPort, Register, 0,
                                  (UINT8)((Group.Device << 3) | (Port & 3)), &Value, &Response);
}

EFI_STATUS
EFIAPI
ReadRootPortControllerConfig (
  IN UINT8    PortIndex,
  OUT UINT32  *Value
  )
{
  // The limit is the table size, not CountPchRootPorts, so indexes up to 23 pass on every PCH.
  if ((PortIndex / 4 >= ARRAY_SIZE (mRootPortGroups)) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const ROOT_PORT_GROUP  &Group = mRootPortGroups[PortIndex / 4];
  UINT8                  Response;
  return PchSbiExecute (Group.PcrPort, 0xFC, P2SB_OPCODE_CONFIG_READ, (UINT8)((Group.Device << 3) | (PortIndex & 3)),
                        0, Value, &Response);
}

// Reads register 0xFC of the controller's first port and returns bits 14 and 15. A failed read
// also gives 0, which callers cannot tell from a real 0.
UINT32
EFIAPI
ReadControllerLaneConfig (
  IN UINT32  Controller
  )
{
  UINT32  Value = 0;
  if (EFI_ERROR (ReadRootPortConfigSideband (Controller * 4, 0xFC, &Value))) {
    return 0;
  }

  return (Value >> 14) & 3;
}

EFI_STATUS
EFIAPI
ProgramRootPortDmiCode (
  IN UINT32  Port
  )
{
  UINT32  DmiLock = 0;
  (VOID)ReadPchSidebandReg (PCH_PID_DMI, PCR_DMI_LOCK_REG, 4, &DmiLock);
  // With the DMI lock bit set, nothing is written.
  if ((DmiLock & PCR_DMI_LOCK) != 0) {
    return EFI_UNSUPPORTED;
  }

  UINT16  Code;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    if (Port >= 12) {
      return EFI_UNSUPPORTED;
    }

    Code = mDmiCodeLp[Port];
  } else {
    if (Port >= 24) {
      return EFI_UNSUPPORTED;
    }

    Code = mDmiCodeH[Port];
  }

  // The code goes in before bit 3 of 0x274D is set. Only the status of the second access is
  // returned.
  WritePchSidebandReg (PCH_PID_DMI, 0x274E, 2, Code);
  return ModifyPchSidebandReg8 (PCH_PID_DMI, 0x274D, 0xFF, 0x08);
}

EFI_STATUS
EFIAPI
GetSataPortLane (
  IN UINT32   SataPort,
  OUT UINT32  *Lane
  )
{
  // Candidate lanes per SATA port; the first owned by SATA wins.
  static constexpr UINT8  mLpLanes[3][2] = { { 10, 0xFF }, { 11, 14 }, { 15, 0xFF } };
  // Only SATA ports 0 and 1 have a second candidate on H; 0xFF fills the unused places.
  static constexpr UINT8  mHLanes[8][2]  = {
    { 18, 22 }, { 19, 23 }, { 24, 0xFF }, { 25, 0xFF }, { 26, 0xFF }, { 27, 0xFF }, { 28, 0xFF }, { 29, 0xFF },
  };

  if (Lane == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  const UINT8  *Candidates;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    if (SataPort >= ARRAY_SIZE (mLpLanes)) {
      return EFI_UNSUPPORTED;
    }

    Candidates = mLpLanes[SataPort];
  } else {
    if (SataPort >= ARRAY_SIZE (mHLanes)) {
      return EFI_UNSUPPORTED;
    }

    Candidates = mHLanes[SataPort];
  }

  // LP port 1 tries lane 11 first and lane 14 only if SATA does not own lane 11. With no owned
  // candidate the port has no lane and *Lane is left alone.
  for (UINTN Index = 0; Index < 2; Index++) {
    if ((Candidates[Index] != 0xFF) && (HsioLaneOwner (Candidates[Index]) == HSIO_OWNER_SATA)) {
      *Lane = Candidates[Index];
      return EFI_SUCCESS;
    }
  }

  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
GetPcieRootPortLane (
  IN UINT32   RootPort,
  OUT UINT32  *Lane
  )
{
  if (Lane == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Candidate;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    if (RootPort >= 12) {
      return EFI_UNSUPPORTED;
    }

    // LP ports 0 to 11 map to lanes 4 to 15.
    Candidate = RootPort + 4;
  } else {
    if (RootPort >= 24) {
      return EFI_UNSUPPORTED;
    }

    // H ports 0 to 7 map to lanes 6 to 13 and ports 8 to 23 to lanes 18 to 33, so lanes 14 to 17
    // are skipped.
    Candidate = (RootPort < 8) ? RootPort + 6 : RootPort + 10;
  }

  // The fixed mapping names only a candidate; the lane counts as the port's own when the owner
  // field says PCIe.
  if (HsioLaneOwner (Candidate) != HSIO_OWNER_PCIE) {
    return EFI_UNSUPPORTED;
  }

  *Lane = Candidate;
  return EFI_SUCCESS;
}
