/** @file
  SiliconInitPreMemPei: the pre-memory silicon module.  Its entry prepares
  the PCH far enough for the pre-EFI phase and installs, before any policy
  exists, the reset-notification, watchdog, PCH reset, reset2 and flash
  access PPIs; its notification on PRE_MEMORY_POLICY_PPI runs the
  pre-memory steps and arms memory initialisation.

  The module's records and every internal prototype live here.
**/
#ifndef SILICON_INIT_PRE_MEM_PEI_IMPL_H_
#define SILICON_INIT_PRE_MEM_PEI_IMPL_H_

#include <PiPei.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/ResetNotify.h>

// ---------------------------------------------------------------------------
// Fixed addresses of this platform.
// ---------------------------------------------------------------------------
#define SIDEBAND_WINDOW_BASE        0xFD000000U
// The window runs from 0xFD000000 up to 0xFE7FFFFF, so SPI_BAR_VALUE at 0xFE010000 lies inside it
// and is covered by the same resource and allocation HOBs.
#define SIDEBAND_WINDOW_LENGTH      0x1800000U
#define SIDEBAND_WINDOW_ATTRIBUTES  0x403U
#define SPI_BAR_VALUE               0xFE010000U
// The address is the configuration window at 0xE0000000 plus 31 << 15 (0xF8000) plus 5 << 12
// (0x5000). It must change together with the window base.
#define SPI_CONFIG_ADDRESS          0xE00FD000U      // bus 0, device 31, function 5
#define PCI_BAR0_REGISTER           0x10
#define PCI_COMMAND_REGISTER        0x04
#define PCI_COMMAND_MEMORY_SPACE    0x02

#define POST_CODE_PORT              0x80
#define RESET_CONTROL_PORT          0xCF9
// Cold and warm differ in bit 3 alone, which asks for a full reset with a power cycle.
#define RESET_CONTROL_COLD          0x0E
#define RESET_CONTROL_WARM          0x06

// ACPI I/O block registers (offsets from the ACPI I/O base).
#define ACPI_PM1_STATUS             0x00
#define ACPI_PM1_CONTROL            0x04
#define ACPI_PM_TIMER               0x08
#define ACPI_SMI_ENABLE             0x30
#define ACPI_WATCHDOG_CONTROL       0x54
#define ACPI_GPE_CONTROL_9C         0x9C
#define PM1_STATUS_POWER_BUTTON     0x0100U
#define PM1_STATUS_WAKE             0x8000U
// The sleep type is a three-bit field at bits 10-12, holding 5 for S3 and 6 for S4. Both values
// have bit 12 set, so a test must mask the field and compare the whole value instead of testing
// single bits.
#define PM1_SLEEP_TYPE_MASK         0x1C00U
#define PM1_SLEEP_TYPE_S3           0x1400U
#define PM1_SLEEP_TYPE_S4           0x1800U
// This bit starts the transition to the state in the sleep type field, so code that merely edits
// the type must leave it clear.
#define PM1_SLEEP_ENABLE            0x2000U
#define SMI_ENABLE_GLOBAL           0x1U

// PMC (0:31:2) register 0xAC bit 20: the next 0xCF9 reset is a global reset.
#define PMC_ETR3                    0xAC
#define PMC_ETR3_CF9_GLOBAL_RESET   0x00100000U

// Watchdog register bits examined at entry.
#define WDT_ENTRY_BITS              0x3000000U     // bits 24-25
#define WDT_POLICY_STOP             0x1000U

// ---------------------------------------------------------------------------
// The flash-access instance: the PPI begins at its third field.
// ---------------------------------------------------------------------------
#define FLASH_ACCESS_SIGNATURE  SIGNATURE_32 ('P', 'S', 'P', 'I')

// One record per flash-access PPI, holding the public interface together with private state.
// Callers see the address of Ppi, and the module gets back to the record from it, so Ppi must stay
// embedded by value and not become a pointer.
typedef struct {
  UINT32            Signature;
  UINT32            Reserved;
  FLASH_ACCESS_PPI  Ppi;
  UINT16            AcpiIoBase;
  UINT32            SpiConfigAddress;
  UINT8             BiosReadAccess;
  UINT8             BiosWriteAccess;
  UINT32            Component0Capabilities;
  UINT32            Component1Capabilities;
  UINT16            PchStrapBase;
  UINT16            PchStrapLength;
  UINT16            CpuStrapBase;
  UINT16            CpuStrapLength;
  UINT8             ComponentCountMinusOne;
  UINT32            Component0Size;
  UINT32            TotalFlashSize;
} FLASH_ACCESS_INSTANCE;

// Subtracts the offset of Ppi, 8 bytes in the 32-bit build, from the pointer a caller passes. It
// compares no signature, so the pointer must come from a FLASH_ACCESS_INSTANCE.
#define FLASH_ACCESS_INSTANCE_FROM_PPI(a)  BASE_CR (a, FLASH_ACCESS_INSTANCE, Ppi)

#if defined (MDE_CPU_IA32)
// These checks pin the 32-bit layout, including its padding: AcpiIoBase takes two bytes at 0x34,
// yet SpiConfigAddress starts at 0x38. Adding, resizing or moving a field breaks the build here,
// and the offsets must then be worked out again.
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, Ppi) == 0x08, "FLASH_ACCESS_INSTANCE.Ppi");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, AcpiIoBase) == 0x34, "FLASH_ACCESS_INSTANCE.AcpiIoBase");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, SpiConfigAddress) == 0x38, "FLASH_ACCESS_INSTANCE.SpiConfigAddress");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, BiosReadAccess) == 0x3C, "FLASH_ACCESS_INSTANCE.BiosReadAccess");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, Component0Capabilities) == 0x40, "FLASH_ACCESS_INSTANCE.Component0Capabilities");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, PchStrapBase) == 0x48, "FLASH_ACCESS_INSTANCE.PchStrapBase");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, CpuStrapLength) == 0x4E, "FLASH_ACCESS_INSTANCE.CpuStrapLength");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, ComponentCountMinusOne) == 0x50, "FLASH_ACCESS_INSTANCE.ComponentCountMinusOne");
STATIC_ASSERT (OFFSET_OF (FLASH_ACCESS_INSTANCE, Component0Size) == 0x54, "FLASH_ACCESS_INSTANCE.Component0Size");
STATIC_ASSERT (sizeof (FLASH_ACCESS_INSTANCE) == 0x5C, "FLASH_ACCESS_INSTANCE size");
#endif

// SPI controller registers (offsets from its memory BAR unless noted).
#define SPI_HSFS                 0x04
#define SPI_HSFS_DONE            BIT0
#define SPI_HSFS_ERROR           BIT1
#define SPI_HSFS_IN_PROGRESS     BIT5
#define SPI_HSFS_CONFIG_LOCK     BIT11
#define SPI_HSFS_GO              BIT16
// Clears bits 17-20, the cycle type, and bits 24-29, so a new cycle can be merged into the value
// read. The low status bits are kept, which means a done or error bit that was read as set is
// written back as set.
#define SPI_HSFS_KEEP_MASK       0xC0E1FFFFU
#define SPI_FADDR                0x08
// Flash addresses are 27 bits wide, which reaches 128 MB.
#define SPI_FADDR_MASK           0x7FFFFFFU
#define SPI_FDATA                0x10
// The data registers fill offsets 0x10 to 0x4F, sixteen 32-bit words ending right below SPI_FRAP.
// A longer transfer has to be split into several cycles.
#define SPI_FIFO_BYTES           64
#define SPI_FRAP                 0x50
// Region registers are four bytes apart, so region 1 is at 0x58 and region 2 at 0x5C.
#define SPI_FREG(n)              (0x54 + 4 * (n))
// A region bound has 15 bits and counts 4 KB units; 15 + 12 gives the same 27 address bits as
// SPI_FADDR_MASK.
#define SPI_REGION_FIELD_MASK    0x7FFFU
#define SPI_FDOC                 0xB4
#define SPI_FDOD                 0xB8
#define SPI_SFDP0_VSCC0          0xC4
#define SPI_SFDP1_VSCC1          0xC8
#define SPI_VSCC_64K_ERASE       BIT29
#define SPI_BIOS_CONTROL         0xDC            // configuration space, 8 bits
#define SPI_BC_WRITE_ENABLE      BIT0
#define SPI_BC_READ_CONFIG_MASK  (BIT2 | BIT3)
#define SPI_BC_LOCK_ENABLE       BIT5

// SpiFlashCycle's cycle codes.
#define FLASH_CYCLE_READ          0
// These codes are the module's own numbering and differ from the hardware types below: a write is
// 1 here and 2 in HSFS. They must be translated before they reach the register.
#define FLASH_CYCLE_WRITE         1
#define FLASH_CYCLE_ERASE         2
#define FLASH_CYCLE_READ_SFDP     3
#define FLASH_CYCLE_READ_JEDEC_ID 4
#define FLASH_CYCLE_WRITE_STATUS  5
#define FLASH_CYCLE_READ_STATUS   6

// Hardware cycle types (HSFS bits 17-20).
#define SPI_TYPE_READ             0
#define SPI_TYPE_WRITE            2
// The single erase code stands against two hardware types, so the erase size has to be chosen when
// the cycle is set up.
#define SPI_TYPE_ERASE_4K         3
#define SPI_TYPE_ERASE_64K        4
#define SPI_TYPE_READ_SFDP        5
#define SPI_TYPE_READ_JEDEC_ID    6
#define SPI_TYPE_WRITE_STATUS     7
#define SPI_TYPE_READ_STATUS      8

#define SPI_WAIT_POLLS            600000U
#define SPI_WAIT_TIMER_TICKS      36U

// The prototypes get C linkage, so that C and C++ sources agree on the symbol names.
EXTERN_C_BEGIN

// ----- SiliconInitPreMemPei.cpp: entry and phase sequence -----
EFI_STATUS EFIAPI SiliconInitPreMemEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI OnPreMemPolicyReady (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       IN VOID *Ppi);
VOID       EFIAPI PreparePchAtEntry (VOID);
VOID       EFIAPI ResetSleepTypeOnColdBoot (VOID);

// ----- The phase steps (PchPreMem.cpp, MePreMem.cpp, CpuPreMem.cpp) -----
VOID       EFIAPI InitPchAtEntry (IN UINT32 PwrmBase);
EFI_STATUS EFIAPI RunMeEarlySteps (VOID);
EFI_STATUS EFIAPI InstallMeMessagePpi (VOID);
// PolicyTable is NULL when OnPreMemPolicyReady cannot locate the policy PPI, so this step and
// RunCpuEarlySteps must accept NULL.
VOID       EFIAPI RunPchEarlySteps (IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI RunCpuEarlySteps (IN POLICY_BLOCK_TABLE *PolicyTable);
EFI_STATUS EFIAPI MeRequestGlobalReset (VOID);

// ----- Watchdog.cpp: PLATFORM_WATCHDOG_PPI -----
extern CONST PLATFORM_WATCHDOG_PPI   mPlatformWatchdogPpi;
EFI_STATUS EFIAPI WatchdogArm (IN UINT32 TimeoutSeconds);
BOOLEAN    EFIAPI WatchdogReadExpiry (VOID);
VOID       EFIAPI WatchdogDisable (VOID);
VOID       EFIAPI WatchdogExpectReset (VOID);
BOOLEAN    EFIAPI WatchdogIsRequested (VOID);
BOOLEAN    EFIAPI WatchdogIsRunning (VOID);
VOID       EFIAPI CheckWatchdogAtEntry (VOID);
BOOLEAN    EFIAPI IsS3OrS4Resume (VOID);

// ----- PchReset.cpp: reset notification and the reset PPIs -----
extern CONST RESET_NOTIFY_PPI        mWatchdogResetNotifyPpi;
EFI_STATUS EFIAPI WatchdogResetCallback (IN UINT32 ResetType);
EFI_STATUS EFIAPI NotifyResetCallbacks (IN UINT32 ResetType);
VOID       EFIAPI ResetPlatformSystem (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                       IN VOID *ResetData OPTIONAL);
EFI_STATUS EFIAPI PchReset (IN EFI_PEI_SERVICES **PeiServices, IN UINT32 PchResetType);
VOID       EFIAPI PowerOffPlatform (VOID);
VOID       EFIAPI GlobalReset (VOID);
EFI_STATUS EFIAPI InstallResetPpi (VOID);

// ----- SpiFlash.cpp: FLASH_ACCESS_PPI -----
VOID       EFIAPI BuildFlashAccessInstance (IN FLASH_ACCESS_INSTANCE *Instance);
// This is the PPI's address, not the instance's; the private state is reached through
// FLASH_ACCESS_INSTANCE_FROM_PPI. Cycle takes a FLASH_CYCLE_ code, not an SPI_TYPE_ value.
EFI_STATUS EFIAPI SpiFlashCycle (IN FLASH_ACCESS_PPI *This, IN UINT32 Region, IN UINT32 Cycle, IN UINT32 Address,
                                 IN UINT32 ByteCount, IN OUT UINT8 *Buffer OPTIONAL);

// ----- SystemAgent.cpp: the host-bridge step -----
EFI_STATUS EFIAPI RunSaEarlySteps (VOID);

// ----- MemoryInit/: arming memory initialisation -----
EFI_STATUS EFIAPI RegisterMemoryInitNotify (VOID);

EXTERN_C_END

#endif
