/** @file
  PCH device steps of the post-memory sequence that are not built yet:
  the root-port, DMI and interrupt steps.  Each does nothing here, so the
  PCH sequence runs in its final order while they are added.
**/
#include "PchPostMem.h"

VOID EFIAPI ConfigureRootPortLanes (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigurePchRootPorts (IN POLICY_BLOCK_TABLE *Post, IN UINT8 Setting0, IN UINT8 Setting1) {}
VOID EFIAPI ConfigurePchDmi (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureDeviceInterrupts (IN POLICY_BLOCK_TABLE *Post) {}
