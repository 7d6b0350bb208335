/** @file
  Silicon helpers that every 32-bit module links: processor identification
  and SKU class, PCH series, generation and stepping (cached per module
  image), sideband (PCR) access, P2SB sideband messages, root-port and HSIO
  lane lookups, fabric function-disable switches, the PMC-derived I/O bases,
  the TCO watchdog, serial-I/O controllers and the I2C transfer helper.
**/
#ifndef SILICON_SUPPORT_LIB_H_
#define SILICON_SUPPORT_LIB_H_

#include <Uefi.h>
#include <Library/PolicyBlockLib.h>

//
// Fixed windows of this platform.
//
#define PCH_PCIE_CONFIG_BASE          0xE0000000U
#define PCH_PCR_BASE                  0xFD000000U
#define PCH_PCR_ADDRESS(Port, Offset) (PCH_PCR_BASE | ((UINT32)(UINT8)(Port) << 16) | (UINT32)(UINT16)(Offset))
#define PCH_PCR_FENCE_PORT            0xC7
#define PCH_PCR_FENCE_OFFSET          0x3418

//
// Bus 0 functions of the PCH.
//
#define PCH_LPC_DEVICE       31
#define PCH_LPC_FUNCTION     0
#define PCH_P2SB_DEVICE      31
#define PCH_P2SB_FUNCTION    1
#define PCH_PMC_DEVICE       31
#define PCH_PMC_FUNCTION     2
#define PCH_SPI_DEVICE       31
#define PCH_SPI_FUNCTION     5
#define PCH_SATA_DEVICE      23
#define PCH_XHCI_DEVICE      20
#define PCH_HECI_DEVICE      22

#define PCH_INTEL_VENDOR_ID  0x8086

//
// PCH identification codes.
//
#define PCH_SERIES_H               1
#define PCH_SERIES_LP              2
#define PCH_SERIES_UNKNOWN         3
#define PCH_GENERATION_1           1
#define PCH_GENERATION_2           2
#define PCH_GENERATION_UNKNOWN     3
#define PCH_STEPPING_UNKNOWN       0x41

//
// Processor SKU classes.
//
#define CPU_SKU_CLASS_U        0
#define CPU_SKU_CLASS_DESKTOP  1
#define CPU_SKU_CLASS_Y        2
#define CPU_SKU_CLASS_H        3
#define CPU_SKU_CLASS_UNKNOWN  4

//
// P2SB sideband message opcodes.
//
#define P2SB_OPCODE_MEMORY_READ    0x00
#define P2SB_OPCODE_MEMORY_WRITE   0x01
#define P2SB_OPCODE_CONFIG_READ    0x04
#define P2SB_OPCODE_CONFIG_WRITE   0x05
#define P2SB_OPCODE_PRIVATE_READ   0x06
#define P2SB_OPCODE_PRIVATE_WRITE  0x07
#define P2SB_OPCODE_GPIO_LOCK      0x13

#define SERIAL_IO_CONTROLLER_COUNT  11
#define SERIAL_IO_FIXED_BAR0(Index) (0xFE020000U + (UINT32)(Index) * 0x2000U)
#define I2C_GPIO_EXPANDER_ADDRESS   0x22

EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Processor.
// ---------------------------------------------------------------------------
UINT32  EFIAPI ReadCpuSignature (VOID);
UINT32  EFIAPI ReadCpuStepping (VOID);
UINT16  EFIAPI ReadHostBridgeDeviceId (VOID);
UINT8   EFIAPI ClassifyCpuSku (VOID);
BOOLEAN EFIAPI IsHostBridgeFamily3E (VOID);
BOOLEAN EFIAPI IsDesktopOrHaloCpu (IN UINT32 Signature);
BOOLEAN EFIAPI IsLaterCpuStepping (VOID);
UINT32  EFIAPI ReadMicrocodeRevision (VOID);
BOOLEAN EFIAPI MicrocodePatchFits (IN CONST VOID *Header, IN UINT32 Signature, IN CONST UINT32 *CurrentRevision);
BOOLEAN EFIAPI HasSgx (VOID);
BOOLEAN EFIAPI HasPrmrr (VOID);
BOOLEAN EFIAPI HasSmx (VOID);
VOID    EFIAPI EnableSse (VOID);
UINTN   EFIAPI DisableCacheForMtrrUpdate (VOID);
VOID    EFIAPI RestoreCacheAfterMtrrUpdate (IN UINTN SavedCr4);
UINT32  EFIAPI EncodePowerTimeWindow (IN UINT32 TableSelector, IN UINT32 Value);
UINT32  EFIAPI GetInitialApicId (VOID);
VOID    EFIAPI ProgramLocalApicLint (IN BOOLEAN VirtualWire);
UINT32  EFIAPI CountCoresPerPackageCpuid4 (VOID);
VOID    EFIAPI ReadTopologyCounts (OUT UINT16 *ThreadsPerCore OPTIONAL, OUT UINT16 *Cores OPTIONAL);
VOID    EFIAPI ReadCoreThreadCount (OUT UINT16 *Cores OPTIONAL, OUT UINT16 *ThreadsPerCore OPTIONAL, OUT UINT16 *Packages OPTIONAL);
BOOLEAN EFIAPI IsBsp (VOID);
BOOLEAN EFIAPI IsSecondaryThread (VOID);
VOID    EFIAPI ConfigurePrefetchers (IN BOOLEAN HardwarePrefetcher, IN BOOLEAN AdjacentLinePrefetcher);
EFI_STATUS EFIAPI BootIntegrityStatusAck (VOID);
// ---------------------------------------------------------------------------
// TXT authenticated code module (ACM) launch.  Waits count steps of the ACPI
// PM timer at port 0x1808 (a step ends when the timer has moved by 4 ticks,
// about 1.12 us).
// ---------------------------------------------------------------------------
/// A wait's stop condition (TRUE: stop now).
typedef BOOLEAN (EFIAPI *TXT_WAIT_CONDITION)(IN VOID *Context);

/// Up to Count steps; before each the condition (when given) is tested.
/// TRUE when the condition held, FALSE when the steps ran out.
BOOLEAN    EFIAPI WaitPmTimerSteps (IN UINT32 Count, IN TXT_WAIT_CONDITION Condition OPTIONAL, IN VOID *Context OPTIONAL);
/// GETSEC[CAPABILITIES] with CR4.SMXE set for the call; 0 without SMX.
UINT32     EFIAPI GetSecCapabilities (VOID);
/// Caches and MTRRs for running the ACM at AcmBase (size from its header):
/// caches off, no-eviction mode left, the variable MTRRs rebuilt to cover
/// only the module (write-back, 4 KB granules), caches on with default type
/// uncached.  Flush writes the cache back (WBINVD) instead of discarding it.
VOID       EFIAPI PrepareAcmCaching (IN UINT32 AcmBase, IN BOOLEAN Flush);
/// Clears the status of machine-check banks 0-4 when GETSEC[PARAMETERS] is
/// there (the ACM refuses to start over a pending machine check).
VOID       EFIAPI ClearMachineCheckBanks (VOID);
/// Enters the TXT ACM whose base is in TXT register 0x27C with GETSEC
/// [ENTERACCS], ESI = Function (0 or 7; 7 lets the other processors check
/// in first); does not return.
VOID       EFIAPI EnterTxtAcm (IN UINT32 Function);
VOID       EFIAPI LaunchTxtAcmFunction0 (VOID);
VOID       EFIAPI LaunchTxtAcmFunction7 (VOID);

// ---------------------------------------------------------------------------
// Processor mailboxes: kind 1 in the MCHBAR window (+0x5DA4 interface,
// +0x5DA0 data), kind 2 MSR 0x150 (command in the high dword), kind 3 MSRs
// 0x607/0x608.  Ready waits are 1000 polls 1 us apart (EFI_TIMEOUT); the
// completion code is the interface's low byte; EFI_INVALID_PARAMETER when
// the interface and the data both changed between the two read-backs;
// EFI_UNSUPPORTED for another kind.  A read of kind 2 sends *Data as the
// data dword.
// ---------------------------------------------------------------------------
#define CPU_MAILBOX_WINDOW        1
#define CPU_MAILBOX_OVERCLOCKING  2
#define CPU_MAILBOX_PACKAGE       3

EFI_STATUS EFIAPI WaitForCpuMailboxReady (IN UINT32 Kind);
EFI_STATUS EFIAPI CpuMailboxWrite (IN UINT32 Kind, IN UINT32 Command, IN UINT32 Data, OUT UINT32 *MailboxStatus);
EFI_STATUS EFIAPI CpuMailboxRead (IN UINT32 Kind, IN UINT32 Command, IN OUT UINT32 *Data, OUT UINT32 *MailboxStatus);

// ---------------------------------------------------------------------------
// PCH identification and counts (series, generation and stepping are cached
// in this image's globals; only known answers are kept).
// ---------------------------------------------------------------------------
UINT32  EFIAPI PciExpressFunctionBase (IN UINT32 Bus, IN UINT32 Device, IN UINT32 Function);
UINT32  EFIAPI ReadPchSeriesUncached (VOID);
UINT32  EFIAPI QueryPchSeries (VOID);
UINT32  EFIAPI QueryPchGeneration (VOID);
UINT32  EFIAPI QueryPchStepping (VOID);
BOOLEAN EFIAPI IsPchSupported (VOID);
UINT8   EFIAPI CountPchRootPorts (VOID);
UINT8   EFIAPI CountPchSataPorts (VOID);
UINT8   EFIAPI CountPchUsb2Ports (VOID);
UINT8   EFIAPI CountPchUsb3Ports (VOID);
UINT8   EFIAPI CountPchUsb2PortSlots (VOID);
UINT32  EFIAPI CountPcieControllers (VOID);
UINT32  EFIAPI QueryPchSataClass (VOID);

// ---------------------------------------------------------------------------
// Sideband (PCR) registers at 0xFD000000 | Port << 16 | Offset.
// The Write/Modify routines end with a read of the fence register
// (port 0xC7, offset 0x3418) so the posted write has completed.
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI ReadPchSidebandReg (IN UINT8 Port, IN UINT16 Offset, IN UINT32 Size, OUT VOID *Value);
EFI_STATUS EFIAPI WritePchSidebandReg (IN UINT8 Port, IN UINT16 Offset, IN UINT32 Size, IN UINT32 Value);
EFI_STATUS EFIAPI ModifyPchSidebandReg32 (IN UINT8 Port, IN UINT16 Offset, IN UINT32 AndMask, IN UINT32 OrMask);
EFI_STATUS EFIAPI ModifyPchSidebandReg16 (IN UINT8 Port, IN UINT16 Offset, IN UINT16 AndMask, IN UINT16 OrMask);
EFI_STATUS EFIAPI ModifyPchSidebandReg8 (IN UINT8 Port, IN UINT16 Offset, IN UINT8 AndMask, IN UINT8 OrMask);
EFI_STATUS EFIAPI PcrRead32 (IN UINT8 Port, IN UINT32 Offset, OUT UINT32 *Value);
EFI_STATUS EFIAPI PcrWrite32 (IN UINT8 Port, IN UINT32 Offset, IN UINT32 Value);
EFI_STATUS EFIAPI PcrAndThenOr32 (IN UINT8 Port, IN UINT32 Offset, IN UINT32 AndMask, IN UINT32 OrValue);

// ---------------------------------------------------------------------------
// P2SB sideband messages.  A hidden P2SB is unhidden for the message and
// hidden again afterwards.
// ---------------------------------------------------------------------------
VOID       EFIAPI UnhideP2sbFunction (IN UINT32 P2sbConfig, OUT BOOLEAN *WasVisible OPTIONAL);
EFI_STATUS EFIAPI PchSbiExecute (IN UINT8 Port, IN UINT64 Offset, IN UINT32 Opcode, IN UINT8 FunctionId, IN UINT8 Bar,
                                 IN OUT UINT32 *Data, OUT UINT8 *Response);
EFI_STATUS EFIAPI SendP2sbSidebandMessage (IN UINT32 Opcode, IN UINT8 PortId, IN UINT64 Offset, IN UINT8 Posted,
                                           IN UINT8 FunctionId, IN OUT UINT32 *Data, OUT UINT8 *Response);
EFI_STATUS EFIAPI SendP2sbSidebandMessageFid0 (IN INT32 Opcode, IN UINT8 PortId, IN UINT64 Offset, IN UINT8 Posted,
                                               IN OUT UINT32 *Data, OUT UINT8 *Response);
EFI_STATUS EFIAPI SendGpioLockMessage (IN UINT8 Port, IN UINT32 Offset, OUT UINT8 *Response, IN UINT32 *Data);
VOID       EFIAPI ConfigureP2sbOnS3Resume (VOID);
EFI_STATUS EFIAPI GetHpetBase (OUT UINT32 *Base);

// ---------------------------------------------------------------------------
// PMC: I/O bases, watchdog.
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI ReadPwrmBase (OUT UINT32 *Base);
EFI_STATUS EFIAPI ReadAcpiIoBase (OUT UINT16 *Base);
EFI_STATUS EFIAPI SetAcpiIoBase (VOID);
EFI_STATUS EFIAPI SetPwrmBase (VOID);
UINT16     EFIAPI GetWatchdogControlPort (VOID);
VOID       EFIAPI DisableWatchdog (VOID);

// ---------------------------------------------------------------------------
// Root ports, HSIO lanes.
// ---------------------------------------------------------------------------
EFI_STATUS EFIAPI LookupRootPortDevFun (IN UINT32 Port, OUT UINT32 *Device, OUT UINT32 *Function);
UINT32     EFIAPI RootPortConfigAddress (IN UINT32 Port);
EFI_STATUS EFIAPI LookupRootPortIndex (IN UINT32 Device, IN UINT32 Function, OUT UINT32 *Port);
UINT8      EFIAPI RootPortCycleRouter (IN UINT32 Port);
EFI_STATUS EFIAPI ReadRootPortConfigSideband (IN UINT32 Port, IN UINT16 Register, OUT UINT32 *Value);
EFI_STATUS EFIAPI ModifyRootPortConfigSideband (IN UINT32 Port, IN UINT16 Register, IN UINT32 AndMask, IN UINT32 OrMask);
EFI_STATUS EFIAPI ReadRootPortControllerConfig (IN UINT8 PortIndex, OUT UINT32 *Value);
UINT32     EFIAPI ReadControllerLaneConfig (IN UINT32 Controller);
EFI_STATUS EFIAPI ProgramRootPortDmiCode (IN UINT32 Port);
EFI_STATUS EFIAPI GetSataPortLane (IN UINT32 SataPort, OUT UINT32 *Lane);
EFI_STATUS EFIAPI GetPcieRootPortLane (IN UINT32 RootPort, OUT UINT32 *Lane);

// ---------------------------------------------------------------------------
// Fabric function disables and multicast (PCR ports 0xBA-0xBD).
// ---------------------------------------------------------------------------
UINT16     EFIAPI RootPortFabricOffset (IN UINT32 Port);
VOID       EFIAPI FabricHideRootPort (IN UINT32 Port);
VOID       EFIAPI FabricHideSata (VOID);
/// The fabric (PCR 0xBC) register offset of a serial-I/O controller, 0 when the series has none.
UINT16     EFIAPI SerialIoFabricOffset (IN UINT32 Controller);
VOID       EFIAPI FabricHideSerialIo (IN UINT32 Controller);
VOID       EFIAPI FabricHideSerialIoBars (IN UINT32 Controller);
VOID       EFIAPI FabricShowSerialIoBars (IN UINT32 Controller);
VOID       EFIAPI FabricHideStorageFunction (IN UINT32 Index);
VOID       EFIAPI FabricDisableStorageBars (IN UINT32 Index);
VOID       EFIAPI FabricHideMeFunction (IN UINT8 Function);
VOID       EFIAPI FabricHideTraceHubAcpi (VOID);
VOID       EFIAPI SetFabricGlobalBits (VOID);
VOID       EFIAPI InitFabricMulticastTargets (VOID);
EFI_STATUS EFIAPI AddRootPortMulticastTarget (IN UINT32 Port);
VOID       EFIAPI WriteFabricBarShadow (IN UINT32 Index, IN UINT32 Value);
VOID       EFIAPI SetLpFabricFunctionDisable (IN UINT32 Index);
EFI_STATUS EFIAPI EnableHeciInFabric (IN UINT32 Function);
EFI_STATUS EFIAPI DisableHeciInFabric (IN UINT32 Function);

// ---------------------------------------------------------------------------
// ME, GbE, policy lookups.
// ---------------------------------------------------------------------------
UINT32  EFIAPI ReadMeFirmwareType (VOID);
VOID    EFIAPI WakeHeciFunction (IN UINT32 Function);
UINT32  EFIAPI ReadGbeLaneStrap (VOID);
BOOLEAN EFIAPI GbeIsEnabled (VOID);
/// Bit 14 of PCH_PM_BLOCK +0x24 in POST_MEMORY_POLICY_PPI (FALSE when absent).
BOOLEAN EFIAPI ReadPchPmOptionBit14 (VOID);
/// Bit 2 of PCH_GENERAL_BLOCK +0x1C in POST_MEMORY_POLICY_PPI (FALSE when absent).
BOOLEAN EFIAPI PchGeneralBit2IsSet (VOID);

// ---------------------------------------------------------------------------
// Serial-I/O controllers and I2C.
// ---------------------------------------------------------------------------
UINT32     EFIAPI GetSerialIoBar (IN UINT32 Controller);
VOID       EFIAPI EnableSerialIoController (IN UINT32 Controller);
EFI_STATUS EFIAPI I2cWriteRead (IN UINT32 MmioBase, IN CONST UINT8 *WriteBuffer, IN UINT32 WriteCount,
                                IN UINT32 ReadCount, OUT UINT8 *ReadBuffer);
/// One polled transfer on a controller's I2C master core: the write bytes,
/// then the reads, with a stop at the end (the engine behind I2cWriteRead).
EFI_STATUS EFIAPI SerialIoI2cTransfer (IN UINT32 MmioBase, IN UINT8 Target, IN CONST UINT8 *WriteBuffer,
                                       IN UINT32 WriteCount, IN UINT32 ReadCount, OUT UINT8 *ReadBuffer);

// ---------------------------------------------------------------------------
// 0x55AA tagged data records.
// ---------------------------------------------------------------------------
BOOLEAN EFIAPI IsTaggedDataRecord (IN CONST VOID *Record);
UINTN   EFIAPI NextTaggedDataRecord (IN CONST VOID *Record);

EXTERN_C_END

#endif
