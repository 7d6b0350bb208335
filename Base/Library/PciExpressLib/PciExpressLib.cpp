/** @file
  PCI Express configuration space through the enhanced configuration
  window at PCIE_BASE_ADDRESS (256 buses of 1 MB).

  An address outside the window (above bus 255) or not aligned to the
  access width is refused: reads return all ones, as from an absent
  function, and writes are dropped.
**/
#include <Library/PciExpressLib.h>
#include <Library/IoLib.h>

namespace {

// Every read and write in this library passes this test first. The first mask leaves offset bits 0
// to 27, so 0x0FFFFFFF is the last byte accepted. The second needs Width to be a power of two:
// Address 0x1002 with Width 4 leaves 2 and is refused, while Width 2 leaves 0 and passes.
BOOLEAN
IsValid (UINTN Address, UINTN Width)
{
  return (BOOLEAN)(((Address & ~(UINTN)0x0FFFFFFF) == 0) && ((Address & (Width - 1)) == 0));
}

}  // namespace

UINTN
EFIAPI
PciExpressGetBaseAddress (VOID)
{
  return PCIE_BASE_ADDRESS;
}

UINT8
EFIAPI
PciExpressRead8 (IN UINTN Address)
{
  if (!IsValid (Address, sizeof (UINT8))) {
    // Integer promotion turns the complement into an int of -1; the outer cast trims it to 0xFF.
    return (UINT8)~(UINT8)0;
  }
  return MmioRead8 (PCIE_BASE_ADDRESS + Address);
}

UINT8
EFIAPI
PciExpressWrite8 (IN UINTN Address, IN UINT8 Value)
{
  if (!IsValid (Address, sizeof (UINT8))) {
    // A dropped write returns the same value as a completed one, so the result alone cannot tell
    // them apart.
    return Value;
  }
  return MmioWrite8 (PCIE_BASE_ADDRESS + Address, Value);
}

// A read and then a write, not one atomic step, so callers sharing a register must serialize. The
// whole byte is written back, which also clears any write-one-to-clear bit that read as one.
UINT8
EFIAPI
PciExpressOr8 (IN UINTN Address, IN UINT8 OrData)
{
  return PciExpressWrite8 (Address, (UINT8)(PciExpressRead8 (Address) | OrData));
}

UINT8
EFIAPI
PciExpressAnd8 (IN UINTN Address, IN UINT8 AndData)
{
  return PciExpressWrite8 (Address, (UINT8)(PciExpressRead8 (Address) & AndData));
}

UINT8
EFIAPI
PciExpressAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData)
{
  return PciExpressWrite8 (Address, (UINT8)((PciExpressRead8 (Address) & AndData) | OrData));
}

UINT16
EFIAPI
PciExpressRead16 (IN UINTN Address)
{
  if (!IsValid (Address, sizeof (UINT16))) {
    return (UINT16)~(UINT16)0;
  }
  return MmioRead16 (PCIE_BASE_ADDRESS + Address);
}

UINT16
EFIAPI
PciExpressWrite16 (IN UINTN Address, IN UINT16 Value)
{
  if (!IsValid (Address, sizeof (UINT16))) {
    return Value;
  }
  return MmioWrite16 (PCIE_BASE_ADDRESS + Address, Value);
}

UINT16
EFIAPI
PciExpressOr16 (IN UINTN Address, IN UINT16 OrData)
{
  return PciExpressWrite16 (Address, (UINT16)(PciExpressRead16 (Address) | OrData));
}

UINT16
EFIAPI
PciExpressAnd16 (IN UINTN Address, IN UINT16 AndData)
{
  return PciExpressWrite16 (Address, (UINT16)(PciExpressRead16 (Address) & AndData));
}

// Both masks go into a single write, so the register never holds the half-updated value. OR is
// applied last: a bit cleared by AndData but set in OrData ends up set.
UINT16
EFIAPI
PciExpressAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData)
{
  return PciExpressWrite16 (Address, (UINT16)((PciExpressRead16 (Address) & AndData) | OrData));
}

UINT32
EFIAPI
PciExpressRead32 (IN UINTN Address)
{
  if (!IsValid (Address, sizeof (UINT32))) {
    return (UINT32)~(UINT32)0;
  }
  return MmioRead32 (PCIE_BASE_ADDRESS + Address);
}

UINT32
EFIAPI
PciExpressWrite32 (IN UINTN Address, IN UINT32 Value)
{
  if (!IsValid (Address, sizeof (UINT32))) {
    return Value;
  }
  return MmioWrite32 (PCIE_BASE_ADDRESS + Address, Value);
}

UINT32
EFIAPI
PciExpressOr32 (IN UINTN Address, IN UINT32 OrData)
{
  return PciExpressWrite32 (Address, (UINT32)(PciExpressRead32 (Address) | OrData));
}

UINT32
EFIAPI
PciExpressAnd32 (IN UINTN Address, IN UINT32 AndData)
{
  return PciExpressWrite32 (Address, (UINT32)(PciExpressRead32 (Address) & AndData));
}

// On a refused address the read supplies all ones, so the result is AndData | OrData although no
// register was touched.
UINT32
EFIAPI
PciExpressAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData)
{
  return PciExpressWrite32 (Address, (UINT32)((PciExpressRead32 (Address) & AndData) | OrData));
}
