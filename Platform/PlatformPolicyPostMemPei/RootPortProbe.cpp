/** @file
  DetectRootPortDevice: looks for a device behind a root port whose slot
  the setup marks for a probe, retraining the link and waking the port's
  power management when nothing answers at first; a port where nothing
  answers in the end is marked probed (root-port entry byte +4 = 1).
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/Stall.h>

namespace {

constexpr UINTN   kBusNumbers         = 0x18;
constexpr UINT32  kProbeBusNumbers    = 0x00010100;   ///< secondary and subordinate bus 1
constexpr UINT32  kParkedBusNumbers   = 0xFF000000;
constexpr UINTN   kLinkControl        = 0x50;
constexpr UINT8   kLinkRetrain        = 0x20;
constexpr UINT8   kLinkRetrainPrepare = 0x10;
constexpr UINTN   kPortPower          = 0x70;
constexpr UINTN   kPortControl        = 0xD8;
constexpr UINTN   kBus1Device0        = 0xE0100000;
constexpr UINTN   kSnapshotProbe      = 0xC8;

VOID
Stall (
  IN UINTN  Microseconds
  )
{
  EFI_PEI_STALL_PPI  *StallPpi = nullptr;

  if (!EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiStallPpiGuid, 0, nullptr, (VOID **)&StallPpi))) {
    (VOID)StallPpi->Stall (GetPeiServicesTablePointer (), StallPpi, Microseconds);
  }
}

BOOLEAN
DeviceAnswers (
  VOID
  )
{
  return MmioRead16 (kBus1Device0) != 0xFFFF;
}

VOID
RetrainLink (
  IN UINTN  RootPort
  )
{
  MmioWrite8 (RootPort + kLinkControl, kLinkRetrainPrepare);
  Stall (500);
  MmioWrite8 (RootPort + kLinkControl, kLinkRetrain);
  Stall (400 * 1000);
}

}  // namespace

VOID
EFIAPI
DetectRootPortDevice (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST UINT8         *Snapshot,
  IN UINT32              Port
  )
{
  PCH_PCIE_RP_BLOCK  *Rp = nullptr;

  if ((Port >= PCH_MAX_ROOT_PORTS) || EFI_ERROR (FindPolicyBlock (Table, &gPchPcieRpBlockGuid, (VOID **)&Rp)) ||
      (Rp->Port[Port].DeviceProbed != 0) || (Snapshot[kSnapshotProbe + Port] == 0))
  {
    return;
  }

  UINTN  RootPort = RootPortConfigAddress (Port);
  MmioWrite32 (RootPort + kBusNumbers, kProbeBusNumbers);
  MmioWrite32 (kBus1Device0, 0x12345678);
  if (!DeviceAnswers ()) {
    RetrainLink (RootPort);
    if (!DeviceAnswers ()) {
      MmioWrite8 (RootPort + kPortPower, (UINT8)((MmioRead8 (RootPort + kPortPower) & ~BIT1) | BIT0));
      Stall (200 * 1000);
      MmioWrite16 (RootPort + kPortControl, (UINT16)((MmioRead16 (RootPort + kPortControl) & ~BIT13) | BIT0));
      Stall (200 * 1000);
      if (DeviceAnswers ()) {
        Rp->Port[Port].DeviceProbed = 1;
      } else {
        RetrainLink (RootPort);
        if (!DeviceAnswers ()) {
          Rp->Port[Port].DeviceProbed = 1;
        }
      }
    }
  }

  MmioWrite32 (RootPort + kBusNumbers, kParkedBusNumbers);
}
