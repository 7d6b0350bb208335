/** @file
  HSIO lane lookups the USB, SATA and PCI Express steps share: the lane of
  a USB3 port and the PHY port and register base of a lane.
**/
#include "PchPostMem.h"

// Turns a lane number into a sideband port and register base by searching a table of lane ranges
// chosen by PCH series and generation. A USB3 port is mapped to its lane only if that lane is
// owned by USB3.
#define HSIO_OWNER_USB3  1
#define HSIO_LANE_REGISTER_STRIDE  0x200

typedef struct {
  UINT8  First;
  UINT8  Last;
  UINT8  Port;
} HSIO_PHY_GROUP;

STATIC CONST HSIO_PHY_GROUP  mLpGroups[] = { { 0, 5, 0xEA }, { 6, 9, 0xE9 }, { 10, 15, 0xA9 } };
STATIC CONST HSIO_PHY_GROUP  mHGroups[]  = {
  { 0, 5, 0xEA }, { 6, 13, 0xE9 }, { 14, 21, 0xA9 }, { 22, 29, 0xA8 }, { 30, 33, 0xB0 },
};

EFI_STATUS
EFIAPI
GetHsioLaneRegisterBase (
  IN UINT8            Lane,
  OUT HSIO_LANE_BASE  *Out
  )
{
  if (Out == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  CONST HSIO_PHY_GROUP  *Groups;
  UINTN                 Count;
  if (QueryPchSeries () == PCH_SERIES_LP) {
    Groups = mLpGroups;
    Count  = ARRAY_SIZE (mLpGroups);
  } else {
    Groups = mHGroups;
    // Other generations drop the last group, so lanes 30 to 33 are unsupported there.
    Count  = (QueryPchGeneration () == PCH_GENERATION_2) ? ARRAY_SIZE (mHGroups) : ARRAY_SIZE (mHGroups) - 1;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    if ((Lane >= Groups[Index].First) && (Lane <= Groups[Index].Last)) {
      Out->Lane = Lane;
      Out->Port = Groups[Index].Port;
      // The base restarts at zero in each group: LP lane 8 lies in group 6 to 9, giving port 0xE9
      // and base 0x400.
      Out->Base = (UINT16)((Lane - Groups[Index].First) * HSIO_LANE_REGISTER_STRIDE);
      return EFI_SUCCESS;
    }
  }

  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
GetUsb3PortLane (
  IN UINT32  Port,
  OUT UINT8  *Lane
  )
{
  UINT32  Ports = (QueryPchSeries () == PCH_SERIES_LP) ? 6 : 10;
  UINT8   Owner;
  UINT8   PhyPort;
  // Port and lane numbers coincide; on failure *Lane is left unwritten.
  if ((Lane == NULL) || (Port >= Ports) || EFI_ERROR (GetHsioLaneInfo (Port, &Owner, &PhyPort)) ||
      (Owner != HSIO_OWNER_USB3))
  {
    return EFI_UNSUPPORTED;
  }

  *Lane = (UINT8)Port;
  return EFI_SUCCESS;
}
