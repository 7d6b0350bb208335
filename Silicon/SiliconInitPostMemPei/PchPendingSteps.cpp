/** @file
  PCH device steps of the post-memory sequence that are not built yet:
  the root-port, xDCI, serial-I/O, DMI, interrupt,
  HD Audio, imaging and trace-hub steps.  Each does nothing here, so the
  PCH sequence runs in its final order while they are added.
**/
#include "PchPostMem.h"

VOID EFIAPI ConfigureRootPortLanes (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigurePchRootPorts (IN POLICY_BLOCK_TABLE *Post, IN UINT8 Setting0, IN UINT8 Setting1) {}
VOID EFIAPI ConfigureXdci (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI ConfigureSerialIoControllers (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigurePchDmi (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureDeviceInterrupts (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureHdAudio (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI InstallSerialIoI2cMaster (VOID) {}
VOID EFIAPI ConfigureLpImaging (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI SetupTraceHubMemory (IN POLICY_BLOCK_TABLE *Pre) {}
VOID EFIAPI PutSerialIoInD3 (VOID) {}
