/** @file
  PCH device steps of the post-memory sequence that are not built yet:
  the HSIO lanes, GbE, USB, thermal, storage, sensor hub, eSPI and
  storage-remap steps, and the root-port, xDCI, serial-I/O, DMI, interrupt,
  HD Audio, imaging and trace-hub steps.  Each does nothing here, so the
  PCH sequence runs in its final order while they are added.
**/
#include "PchPostMem.h"

VOID EFIAPI ProgramPchHsioLanes (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureRootPortLanes (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigurePchGbe (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI ConfigurePchRootPorts (IN POLICY_BLOCK_TABLE *Post, IN UINT8 Setting0, IN UINT8 Setting1) {}
VOID EFIAPI ConfigureUsbPorts (IN UINT8 *UsbBlock, IN UINT32 TempMmio) {}
VOID EFIAPI ConfigureUsbPhy (IN UINT8 *UsbBlock) {}
VOID EFIAPI SetUsbPowerBits (IN UINT32 TempMmio, IN UINT32 Mode) {}
VOID EFIAPI ApplyXhciPolicy (IN UINT8 *UsbBlock) {}
VOID EFIAPI ConfigureXdci (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI ConfigureSerialIoControllers (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigurePchDmi (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureDeviceInterrupts (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ProgramXhciRegisters (IN UINT8 *UsbBlock, IN UINT32 XhciBar) {}
VOID EFIAPI ConfigureHdAudio (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI ConfigureStorageFunctions (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureStorageFunction0 (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI EnableIsh (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI ConfigureEspi (IN UINT8 *EspiBlock) {}
VOID EFIAPI InstallSerialIoI2cMaster (VOID) {}
VOID EFIAPI ConfigureLpImaging (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI BuildStorageRemapHob (IN POLICY_BLOCK_TABLE *Post, IN UINT8 Setting0) {}
VOID EFIAPI ConfigurePchThermal (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio) {}
VOID EFIAPI LockPchThermal (IN POLICY_BLOCK_TABLE *Post) {}
VOID EFIAPI SetupTraceHubMemory (IN POLICY_BLOCK_TABLE *Pre) {}
VOID EFIAPI PutSerialIoInD3 (VOID) {}
