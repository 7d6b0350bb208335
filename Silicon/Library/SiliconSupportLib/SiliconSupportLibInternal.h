/** @file
  Private definitions of the silicon support library.
**/
#ifndef SILICON_SUPPORT_LIB_INTERNAL_H_
#define SILICON_SUPPORT_LIB_INTERNAL_H_

#include <Library/SiliconSupportLib.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/BaseLib.h>
#include <Library/TimerLib.h>

//
// PciExpressLib addresses (bus 0) of the PCH functions used here.
//
#define PCH_LPC_CFG      PCI_EXPRESS_LIB_ADDRESS (0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, 0)
// Relative to the configuration window, as PciExpressLib expects. Callers of UnhideP2sbFunction
// add PCH_PCIE_CONFIG_BASE, which that function takes off again.
#define PCH_P2SB_CFG     PCI_EXPRESS_LIB_ADDRESS (0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, 0)
#define PCH_PMC_CFG      PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, 0)
#define PCH_SPI_CFG      PCI_EXPRESS_LIB_ADDRESS (0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, 0)
#define HOST_BRIDGE_CFG  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, 0)

#define PCI_VENDOR_ID_OFFSET    0x00
#define PCI_DEVICE_ID_OFFSET    0x02
#define PCI_COMMAND_OFFSET      0x04
#define PCI_REVISION_ID_OFFSET  0x08
#define PCI_BAR0_OFFSET         0x10
// BAR0 is 64 bits wide and fills 0x10 to 0x17, so the next BAR starts here.
#define PCI_BAR1_OFFSET         0x18

//
// PMC configuration registers.
//
#define PMC_ACPI_BASE       0x40
#define PMC_ACPI_CNTL       0x44
#define PMC_PWRM_BASE       0x48
#define PMC_ACPI_EN         BIT7
#define PMC_PWRM_EN         BIT8
#define PCH_TCO_WDT_OFFSET  0x54

//
// P2SB configuration registers.
//
#define P2SB_HPTC          0x60
#define P2SB_SBI_ADDR      0xD0
#define P2SB_SBI_DATA      0xD4
// Shares a dword with P2SB_SBI_RID, so both are accessed 16 bits at a time.
#define P2SB_SBI_STAT      0xD8
#define P2SB_SBI_RID       0xDA
#define P2SB_SBI_EXTADDR   0xDC
// Writing 0 shows the function and 1 hides it. Byte writes keep the neighbour at 0xE2, which
// ConfigureP2sbOnS3Resume sets, out of it.
#define P2SB_HIDE          0xE1
#define P2SB_SBI_BUSY      BIT0
// Counts status reads and not a unit of time.
#define P2SB_SBI_POLLS     0x0FFFFFFFU

//
// PCR ports.
//
#define PCH_PID_DMI     0xEF
#define PCH_PID_FIA     0xCF
#define PCH_PID_SERIALIO 0xCB
#define PCH_PID_PSF1    0xBA
#define PCH_PID_PSF2    0xBB
#define PCH_PID_PSF3    0xBC
#define PCH_PID_PSF4    0xBD
#define PCH_PID_CSME_PSF 0x8F

#define PCR_DMI_LOCK_REG       0x2234
#define PCR_DMI_LOCK           BIT31

#define FABRIC_FUNCTION_DISABLE BIT8

/// PciExpressLib address of bus 0 device Device, function Function.
inline UINT32
PchConfigAddress (UINT32 Device, UINT32 Function)
{
  // On bus 0 the result always fits 32 bits: device 30, function 2 gives 0xF2000.
  return (UINT32)PCI_EXPRESS_LIB_ADDRESS (0, Device, Function, 0);
}

/// Root-port groups: four ports a group.
struct ROOT_PORT_GROUP {
  UINT8    Device;
  UINT8    PcrPort;
  UINT8    FirstPort;
};

extern CONST ROOT_PORT_GROUP  mRootPortGroups[6];

/// Serial-I/O controller location.
struct SERIAL_IO_LOCATION {
  UINT8    Device;
  UINT8    Function;
};

// Indexed by controller number, with no check of its own; test the number against
// SERIAL_IO_CONTROLLER_COUNT first.
extern CONST SERIAL_IO_LOCATION  mSerialIoLocations[SERIAL_IO_CONTROLLER_COUNT];

#endif
