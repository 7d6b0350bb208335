/** @file
  PCI Express configuration space through the enhanced configuration window
  (base 0xE0000000 on this platform).  Addresses are encoded with
  PCI_EXPRESS_LIB_ADDRESS.
**/
#ifndef PCI_EXPRESS_LIB_H_
#define PCI_EXPRESS_LIB_H_

#include <Base.h>

/* Packs a bus, device, function and register number into one offset, and declares 8-, 16- and
   32-bit accessors that take that offset as Address. The macro does not add PCIE_BASE_ADDRESS, so
   its result is an offset into the window and not a pointer. */
#define PCIE_BASE_ADDRESS  0xE0000000U
/* Register takes 12 bits, so each function owns 4 KiB. Oversized fields are masked, not rejected:
   device 32 wraps to 0. Bus 1, device 2, function 3, register 0x10 give 0x100000 | 0x10000 |
   0x3000 | 0x10 = 0x113010. */
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus) & 0xFF) << 20) | (((UINTN)(Device) & 0x1F) << 15) | \
   (((UINTN)(Function) & 0x07) << 12) | ((UINTN)(Register) & 0xFFF))

EXTERN_C_BEGIN

UINTN  EFIAPI PciExpressGetBaseAddress (VOID);
UINT8  EFIAPI PciExpressRead8 (IN UINTN Address);
UINT8  EFIAPI PciExpressWrite8 (IN UINTN Address, IN UINT8 Value);
UINT8  EFIAPI PciExpressOr8 (IN UINTN Address, IN UINT8 OrData);
UINT8  EFIAPI PciExpressAnd8 (IN UINTN Address, IN UINT8 AndData);
UINT8  EFIAPI PciExpressAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData);
UINT16 EFIAPI PciExpressRead16 (IN UINTN Address);
UINT16 EFIAPI PciExpressWrite16 (IN UINTN Address, IN UINT16 Value);
UINT16 EFIAPI PciExpressOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI PciExpressAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT16 EFIAPI PciExpressAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData);
UINT32 EFIAPI PciExpressRead32 (IN UINTN Address);
UINT32 EFIAPI PciExpressWrite32 (IN UINTN Address, IN UINT32 Value);
UINT32 EFIAPI PciExpressOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32 EFIAPI PciExpressAnd32 (IN UINTN Address, IN UINT32 AndData);
UINT32 EFIAPI PciExpressAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);

EXTERN_C_END

#endif
