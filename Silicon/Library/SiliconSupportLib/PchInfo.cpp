/** @file
  PCH identification (series, generation, stepping) and per-series counts.
  Series, generation, stepping and the supported answer are cached in this
  image's globals; a cache holds only a known answer, so an unknown part is
  read again on the next call.
**/
#include "SiliconSupportLibInternal.h"

namespace {

// Both ends are inclusive; a single id is written with First equal to Last.
struct ID_RANGE {
  UINT16    First;
  UINT16    Last;
};

// Device ids of the LPC controller by series.
constexpr ID_RANGE  mSeriesHIds[] = {
  { 0xA141, 0xA14B }, { 0xA14D, 0xA14E }, { 0xA150, 0xA154 }, { 0xA156, 0xA156 },
  { 0xA2C0, 0xA2C1 }, { 0xA2C3, 0xA2C9 }, { 0xA2CE, 0xA2D4 },
};

constexpr ID_RANGE  mSeriesLpIds[] = {
  { 0x9D41, 0x9D43 }, { 0x9D46, 0x9D46 }, { 0x9D48, 0x9D48 }, { 0x9D4B, 0x9D4B },
  { 0x9D4E, 0x9D4E }, { 0x9D50, 0x9D53 }, { 0x9D56, 0x9D56 }, { 0x9D58, 0x9D58 },
};

// Second-generation H ids; every other listed id is generation 1.
constexpr ID_RANGE  mGeneration2Ids[] = {
  { 0xA2C1, 0xA2C1 }, { 0xA2C3, 0xA2C9 }, { 0xA2CE, 0xA2CF }, { 0xA2D1, 0xA2D4 },
};

// N is deduced from the array argument, so a list can grow without a separate length to maintain.
template <UINTN N>
BOOLEAN
IdInList (UINT16 Id, const ID_RANGE (&List)[N])
{
  for (UINTN Index = 0; Index < N; Index++) {
    if ((Id >= List[Index].First) && (Id <= List[Index].Last)) {
      return TRUE;
    }
  }

  return FALSE;
}

// The two lists do not overlap, so the order of the tests does not matter. An absent device reads
// as 0xFFFF, which is in neither list and gives the unknown series.
UINT32
SeriesFromDeviceId (UINT16 DeviceId)
{
  if (IdInList (DeviceId, mSeriesHIds)) {
    return PCH_SERIES_H;
  }

  if (IdInList (DeviceId, mSeriesLpIds)) {
    return PCH_SERIES_LP;
  }

  return PCH_SERIES_UNKNOWN;
}

UINT16
ReadLpcDeviceId ()
{
  return PciExpressRead16 (PCH_LPC_CFG + PCI_DEVICE_ID_OFFSET);
}

}  // namespace

//
// Caches of this image; each starts at the value that means "not known".
//
UINT32  mPchSeries     = PCH_SERIES_UNKNOWN;
UINT32  mPchGeneration = PCH_GENERATION_UNKNOWN;
UINT32  mPchStepping   = PCH_STEPPING_UNKNOWN;
// 0xFF is neither TRUE nor FALSE, so it can mark an answer that has not been found yet.
UINT8   mPchSupported  = 0xFF;

// Each function owns 4 KB of configuration space: device 31, function 2 on bus 0 lies at 0xF8000 +
// 0x2000 = 0xFA000 above the base. Arguments are not masked, so a function above 7 would spill
// into the device bits.
UINT32
EFIAPI
PciExpressFunctionBase (
  IN UINT32  Bus,
  IN UINT32  Device,
  IN UINT32  Function
  )
{
  return PCH_PCIE_CONFIG_BASE + (Bus << 20) + (Device << 15) + (Function << 12);
}

// Uses I/O ports 0xCF8 and 0xCFC instead of the memory-mapped window, and neither reads nor fills
// mPchSeries.
UINT32
EFIAPI
ReadPchSeriesUncached (
  VOID
  )
{
  // Legacy configuration mechanism: bus 0, device 31, function 0, dword 0.
  IoWrite32 (0xCF8, 0x80000000U | (PCH_LPC_DEVICE << 11) | (PCH_LPC_FUNCTION << 8));
  // Dword 0 holds the vendor id in its low half and the device id in its high half, hence the
  // shift.
  return SeriesFromDeviceId ((UINT16)(IoRead32 (0xCFC) >> 16));
}

UINT32
EFIAPI
QueryPchSeries (
  VOID
  )
{
  if (mPchSeries == PCH_SERIES_UNKNOWN) {
    // Storing an unknown result is harmless because it equals the "not known" mark, so the next
    // call reads the id again.
    mPchSeries = SeriesFromDeviceId (ReadLpcDeviceId ());
  }

  return mPchSeries;
}

UINT32
EFIAPI
QueryPchGeneration (
  VOID
  )
{
  if (mPchGeneration == PCH_GENERATION_UNKNOWN) {
    UINT16  DeviceId = ReadLpcDeviceId ();
    // This list must be tested first: its ids also appear in mSeriesHIds and would otherwise count
    // as generation 1. LP parts are generation 1 too.
    if (IdInList (DeviceId, mGeneration2Ids)) {
      mPchGeneration = PCH_GENERATION_2;
    } else if (SeriesFromDeviceId (DeviceId) != PCH_SERIES_UNKNOWN) {
      mPchGeneration = PCH_GENERATION_1;
    }
  }

  return mPchGeneration;
}

// Maps the revision id to a stepping number by family. First-generation H uses 1 to 4, LP 0x23 to
// 0x26 and second-generation H 0x40, so the values of different families never collide. LP
// revision 0x21, for example, gives 0x26.
UINT32
EFIAPI
QueryPchStepping (
  VOID
  )
{
  if (mPchStepping != PCH_STEPPING_UNKNOWN) {
    return mPchStepping;
  }

  UINT16  DeviceId = ReadLpcDeviceId ();
  UINT8   Revision = PciExpressRead8 (PCH_LPC_CFG + PCI_REVISION_ID_OFFSET);
  UINT32  Stepping = PCH_STEPPING_UNKNOWN;

  // Second-generation ids are also in mSeriesHIds, so this branch has to come before the general H
  // branch.
  if (IdInList (DeviceId, mGeneration2Ids)) {
    if (Revision == 0x00) {
      Stepping = 0x40;
    }
  } else if (IdInList (DeviceId, mSeriesHIds)) {
    switch (Revision) {
      case 0x10: Stepping = 1; break;
      case 0x20: Stepping = 2; break;
      case 0x30: Stepping = 3; break;
      case 0x31: Stepping = 4; break;
      default: break;
    }
  } else if (IdInList (DeviceId, mSeriesLpIds)) {
    switch (Revision) {
      case 0x10: Stepping = 0x23; break;
      case 0x11: Stepping = 0x24; break;
      case 0x20: Stepping = 0x25; break;
      case 0x21: Stepping = 0x26; break;
      default: break;
    }
  }

  // An unlisted revision is returned as unknown but not cached.
  if (Stepping != PCH_STEPPING_UNKNOWN) {
    mPchStepping = Stepping;
  }

  return Stepping;
}

// Only a positive answer is cached. After a FALSE the vendor and device ids are read again on the
// next call.
BOOLEAN
EFIAPI
IsPchSupported (
  VOID
  )
{
  if (mPchSupported != 0xFF) {
    return mPchSupported;
  }

  if (PciExpressRead16 (PCH_LPC_CFG + PCI_VENDOR_ID_OFFSET) != PCH_INTEL_VENDOR_ID) {
    return FALSE;
  }

  if (SeriesFromDeviceId (ReadLpcDeviceId ()) == PCH_SERIES_UNKNOWN) {
    return FALSE;
  }

  mPchSupported = TRUE;
  return TRUE;
}

// Callers use the result as an upper bound for port numbers. The 0 returned for an unknown PCH
// therefore makes their range checks reject every port.
UINT8
EFIAPI
CountPchRootPorts (
  VOID
  )
{
  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP:
      return 12;
    case PCH_SERIES_H:
      switch (QueryPchGeneration ()) {
        case PCH_GENERATION_1: return 20;
        case PCH_GENERATION_2: return 24;
        default: return 0;
      }
    default:
      return 0;
  }
}

namespace {

// Mind the argument order: the H value comes first, then LP. An unknown series gives 0.
UINT8
BySeries (UINT8 H, UINT8 Lp)
{
  switch (QueryPchSeries ()) {
    case PCH_SERIES_H:  return H;
    case PCH_SERIES_LP: return Lp;
    default:            return 0;
  }
}

}  // namespace

UINT8 EFIAPI CountPchSataPorts (VOID)     { return BySeries (8, 3); }
UINT8 EFIAPI CountPchUsb2Ports (VOID)     { return BySeries (14, 10); }
UINT8 EFIAPI CountPchUsb3Ports (VOID)     { return BySeries (10, 6); }
// Two more than CountPchUsb2Ports on both series: 16 against 14 on H, 12 against 10 on LP.
UINT8 EFIAPI CountPchUsb2PortSlots (VOID) { return BySeries (16, 12); }

// Each controller carries four root ports, so these numbers must stay a quarter of
// CountPchRootPorts: 12 / 4 = 3, 20 / 4 = 5 and 24 / 4 = 6.
UINT32
EFIAPI
CountPcieControllers (
  VOID
  )
{
  if (QueryPchSeries () == PCH_SERIES_LP) {
    return 3;
  }

  if (QueryPchSeries () == PCH_SERIES_H) {
    if (QueryPchGeneration () == PCH_GENERATION_1) {
      return 5;
    }

    if (QueryPchGeneration () == PCH_GENERATION_2) {
      return 6;
    }
  }

  return 0;
}

// Compares exact device ids and reads them on each call. Any id not listed, even one of an unknown
// PCH, falls into class 1.
UINT32
EFIAPI
QueryPchSataClass (
  VOID
  )
{
  switch (ReadLpcDeviceId ()) {
    case 0xA2C7:
    case 0xA2C8:
      return 2;
    case 0xA143:
    case 0x9D43:
    case 0x9D50:
    case 0x9D53:
    case 0xA147:
    case 0xA148:
    case 0xA14A:
      return 0;
    default:
      return 1;
  }
}
