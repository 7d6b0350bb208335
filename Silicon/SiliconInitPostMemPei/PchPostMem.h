/** @file
  The PCH part of the post-memory silicon module: its sequence, SMM
  control, the power-management step and the device steps it runs.
**/
#ifndef PCH_POST_MEM_H_
#define PCH_POST_MEM_H_

#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/PciExpressLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/MmControl.h>

#define PCH_CONFIG(Device, Function, Register)  PCI_EXPRESS_LIB_ADDRESS (0, Device, Function, Register)
#define PCH_LPC_CONFIG(Register)   PCH_CONFIG (PCH_LPC_DEVICE, PCH_LPC_FUNCTION, Register)
#define PCH_P2SB_CONFIG(Register)  PCH_CONFIG (PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, Register)
#define PCH_PMC_CONFIG(Register)   PCH_CONFIG (PCH_PMC_DEVICE, PCH_PMC_FUNCTION, Register)
#define PCH_SPI_CONFIG(Register)   PCH_CONFIG (PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Register)
#define PCH_SMBUS_CONFIG(Register) PCH_CONFIG (31, 4, Register)
#define PCH_XHCI_CONFIG(Register)  PCH_CONFIG (PCH_XHCI_DEVICE, 0, Register)

#define PCH_POLICY_OPTIONS         0x1C        ///< the first option word of every PCH block

/// Progress codes of the PCH steps (I/O port 0x80).
#define PCH_PROGRESS_PORT          0x80

EXTERN_C_BEGIN

// ----- Sequence (PchPostMem.cpp) -----
/// A block of the post-memory table, or NULL when the table lacks it.
UINT8 *    EFIAPI FindPchBlock (IN POLICY_BLOCK_TABLE *Table, IN CONST EFI_GUID *Guid);
VOID       EFIAPI PchProgress (IN UINT8 Code);
VOID       EFIAPI RequestPchGlobalReset (VOID);
VOID       EFIAPI RequestPchGlobalResetWithCode (VOID);
VOID       EFIAPI SetPwrmBit12Of31C (IN UINT8 Mode);

// ----- SMM control (PchSmmControl.cpp) -----
EFI_STATUS EFIAPI InstallPchSmmControl (VOID);
EFI_STATUS EFIAPI ClearSmiStatusAndSetEos (VOID);
EFI_STATUS EFIAPI SmmControlTrigger (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_CONTROL_PPI *This,
                                     IN OUT INT8 *ArgumentBuffer OPTIONAL, IN OUT UINTN *ArgumentBufferSize OPTIONAL,
                                     IN BOOLEAN Periodic OPTIONAL, IN UINTN ActivationInterval OPTIONAL);
EFI_STATUS EFIAPI SmmControlClear (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_MM_CONTROL_PPI *This,
                                   IN BOOLEAN Periodic OPTIONAL);

// ----- HSIO lane lookups (PchHsio.cpp) -----
/// A lane's PHY: its sideband port and the base of its registers there.
typedef struct {
  UINT8   Lane;
  UINT8   Port;
  UINT16  Base;
} HSIO_LANE_BASE;

EFI_STATUS EFIAPI GetHsioLaneRegisterBase (IN UINT8 Lane, OUT HSIO_LANE_BASE *Out);
EFI_STATUS EFIAPI GetUsb3PortLane (IN UINT32 Port, OUT UINT8 *Lane);

// ----- SATA (PchSata.cpp) -----
#pragma pack(push, 1)
/// PCH_SATA_BLOCK as the SATA step reads it.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;           ///< +0x1C bit 0 enabled, bits 1-4 options
  UINT32               Mode;              ///< +0x20
  UINT32               SpeedLimit;        ///< +0x24
  UINT32               PortWords[8];      ///< +0x28
  UINT32               Features;          ///< +0x48
  UINT8                Remap[3][12];      ///< +0x4C, bit 0 of each entry: remap enabled
} PCH_SATA_BLOCK;
#pragma pack(pop)

STATIC_ASSERT (sizeof (PCH_SATA_BLOCK) == PCH_SATA_BLOCK_SIZE, "PCH_SATA_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_SATA_BLOCK, Options) == 0x1C, "PCH_SATA_BLOCK.Options");
STATIC_ASSERT (OFFSET_OF (PCH_SATA_BLOCK, PortWords) == 0x28, "PCH_SATA_BLOCK.PortWords");
STATIC_ASSERT (OFFSET_OF (PCH_SATA_BLOCK, Features) == 0x48, "PCH_SATA_BLOCK.Features");
STATIC_ASSERT (OFFSET_OF (PCH_SATA_BLOCK, Remap) == 0x4C, "PCH_SATA_BLOCK.Remap");

/// Keep SATA on (EFI_SUCCESS) or disable it completely (EFI_ABORTED); H
/// and LP parts use their own register sets.
EFI_STATUS EFIAPI EnableSataH (IN CONST PCH_SATA_BLOCK *Sata, IN BOOLEAN Remap, IN UINT32 TempMmio);
EFI_STATUS EFIAPI EnableSataLp (IN CONST PCH_SATA_BLOCK *Sata, IN BOOLEAN Remap, IN UINT32 TempMmio);
/// The AHCI registers and the series' set-up, after a successful enable
/// (the H set-up works on the block its enable kept).
VOID       EFIAPI ConfigureSataH (IN UINT32 TempMmio);
VOID       EFIAPI ConfigureSataLp (IN CONST PCH_SATA_BLOCK *Sata, IN UINT32 TempMmio);
VOID       EFIAPI DisableSataH (IN UINT32 TempMmio);
VOID       EFIAPI DisableSataLp (IN UINT32 TempMmio);

// ----- Power management (PchPowerManagement.cpp) -----
EFI_STATUS EFIAPI ConfigurePchPowerManagement (IN POLICY_BLOCK_TABLE *Post);
EFI_STATUS EFIAPI GetHsioLaneInfo (IN UINT32 Lane, OUT UINT8 *Owner, OUT UINT8 *PhyPort);
BOOLEAN    EFIAPI IsEspiEnabled (VOID);

// ----- HSIO lane table (PchHsioTable.cpp) -----
EFI_STATUS EFIAPI ApplyHsioTable (VOID);
VOID       EFIAPI ProgramPchHsioLanes (IN POLICY_BLOCK_TABLE *Post);

// ----- Thermal (PchThermal.cpp) -----
/// The PWRM base when it can be read and is programmed.
BOOLEAN    EFIAPI GetPchPwrmBase (OUT UINT32 *Base);
UINT32     EFIAPI PackSataThermalWord (IN UINT32 Word);
VOID       EFIAPI ConfigurePchThermal (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);
VOID       EFIAPI LockPchThermal (IN POLICY_BLOCK_TABLE *Post);

// ----- Storage controllers and the storage-remap record (PchStorage.cpp) -----
VOID       EFIAPI ConfigureStorageFunctions (IN POLICY_BLOCK_TABLE *Post);
VOID       EFIAPI ConfigureStorageFunction0 (IN POLICY_BLOCK_TABLE *Post);
VOID       EFIAPI BuildStorageRemapHob (IN POLICY_BLOCK_TABLE *Post, IN UINT8 Bus);

// ----- Sensor hub, eSPI and GbE (PchSmallDevices.cpp) -----
EFI_STATUS EFIAPI EnableIsh (IN POLICY_BLOCK_TABLE *Post);
EFI_STATUS EFIAPI AccessEspiSlaveRegister10 (IN UINT32 Slave, IN UINT32 Write, IN OUT UINT32 *Data);
VOID       EFIAPI ConfigureEspi (IN UINT8 *EspiBlock);
VOID       EFIAPI ConfigurePchGbe (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);

// ----- USB (PchUsb.cpp) -----
BOOLEAN    EFIAPI SetTemporaryBar (IN UINTN Config, IN UINT32 Base, OUT UINT32 *BarInUse);
VOID       EFIAPI AppendPmcRestoreWrite (IN UINT16 Offset, IN UINT32 Value, IN UINT32 TempMmio);
VOID       EFIAPI ProgramUsb2Phy (IN UINT8 *Usb, IN UINT32 TempMmio);
VOID       EFIAPI TuneUsb3Lanes (IN UINT8 *Usb);
VOID       EFIAPI SetUsbPowerBits (IN UINT32 TempMmio, IN UINT32 Phase);
VOID       EFIAPI ConfigureXhci (IN POLICY_BLOCK_TABLE *Post);
BOOLEAN    EFIAPI DisableXhciPorts (IN UINT32 Mmio, IN UINT32 Usb2Mask, IN UINT32 Usb3Mask);
VOID       EFIAPI ProgramXhciRegisters (IN UINTN Config, IN UINT32 Mmio);
VOID       EFIAPI ClearUsb3PortResets (IN UINT32 Mmio);
VOID       EFIAPI ConfigureSsic (IN UINT32 Mmio, IN CONST UINT8 *Usb);

// ----- HD Audio (PchHdAudio.cpp) -----
/// Polls a 32-bit register until (value AND Mask) = Value: 200 reads 5 us apart.
EFI_STATUS EFIAPI WaitRegisterBits (IN UINT32 Register, IN UINT32 Mask, IN UINT32 Value);
/// The HD Audio step: off, or set up with the BAR at TempMmio (off again
/// when that fails and the policy says so).
VOID       EFIAPI ConfigureHdAudio (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);

// ----- Serial I/O (PchSerialIo.cpp) -----
INT32      EFIAPI GetLastSerialIoI2cIndex (VOID);
UINT32     EFIAPI GetSerialIoWindow (IN UINT32 Index, IN UINT8 Which);
VOID       EFIAPI ConfigureSerialIoController (IN UINT32 Index, IN UINT32 Mode);
VOID       EFIAPI ConfigureSerialIo (IN POLICY_BLOCK_TABLE *Post);
EFI_STATUS EFIAPI SetI2cPadTolerance (IN UINT32 I2cIndex);
EFI_STATUS EFIAPI ConfigureUartPads (IN UINT32 Uart, IN UINT8 FlowControl);
VOID       EFIAPI PutSerialIoInD3 (IN POLICY_BLOCK_TABLE *Post);
EFI_PEI_PPI_DESCRIPTOR *EFIAPI BuildI2cMasterPpiDescriptor (VOID);
/// Installs the I2C master PPI of I2C controller 0 unless one is there.
VOID       EFIAPI InstallSerialIoI2cMaster (VOID);

// ----- xDCI and the camera function (PchXdciCamera.cpp) -----
EFI_STATUS EFIAPI ConfigureXdci (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);
EFI_STATUS EFIAPI CheckCameraIoEnable (IN POLICY_BLOCK_TABLE *Post);
VOID       EFIAPI ConfigureCameraIo (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);
/// The LP imaging step: the camera function on or off, then its set-up.
VOID       EFIAPI ConfigureLpImaging (IN POLICY_BLOCK_TABLE *Post, IN UINT32 TempMmio);

// ----- Trace hub (PchTraceHubMemory.cpp) -----
EFI_STATUS EFIAPI SetupTraceHubMemory (IN POLICY_BLOCK_TABLE *Pre);

// ----- Root ports and their Gen3 equalization (PchRootPorts.cpp, PchPcieEqualization.cpp) -----
VOID       EFIAPI ConfigureRootPortLanes (IN POLICY_BLOCK_TABLE *Post);
VOID       EFIAPI ConfigurePchRootPorts (IN POLICY_BLOCK_TABLE *Post, IN UINT8 TempBus, IN UINT8 TempBusMax);

// ----- Interrupts and DMI (PchInterrupts.cpp) -----
VOID       EFIAPI ConfigureDeviceInterrupts (IN POLICY_BLOCK_TABLE *Post);
/// The PCH side of DMI (reads PCH_GENERAL_BLOCK of the installed
/// post-memory policy on H).
VOID       EFIAPI ConfigureDmi (VOID);


EXTERN_C_END

#endif
