/** @file
  Port I/O, MMIO and physical-memory accessors over the host interface.
  Widths passed to the host are in bytes (1, 2, 4 or 8).
**/
#include <Base.h>
#include <Library/IoLib.h>
#include <FwHostInterface.h>

//
// Port I/O.
//
UINT8 EFIAPI IoRead8 (IN UINTN Port)
{
  // The host answers in 64 bits whatever the width, and the cast keeps the low byte:
  // 0x1122334455667788 becomes 0x88. The port is cut to 32 bits to fit the host call.
  return (UINT8)FwHostIoRead ((UINT32)Port, 1);
}

UINT8 EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value)
{
  FwHostIoWrite ((UINT32)Port, 1, Value);
  // Returns the value written without reading the port again, so the Or and And helpers built on
  // this return what they sent, even if the device would read back differently.
  return Value;
}

UINT16 EFIAPI IoRead16 (IN UINTN Port)
{
  return (UINT16)FwHostIoRead ((UINT32)Port, 2);
}

UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value)
{
  FwHostIoWrite ((UINT32)Port, 2, Value);
  return Value;
}

UINT32 EFIAPI IoRead32 (IN UINTN Port)
{
  return (UINT32)FwHostIoRead ((UINT32)Port, 4);
}

UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value)
{
  FwHostIoWrite ((UINT32)Port, 4, Value);
  return Value;
}

UINT8 EFIAPI IoOr8 (IN UINTN Port, IN UINT8 OrData)
{
  // The operands are promoted to int by the OR, so the result is cast back to the register width.
  // The port sees one read followed by one write, which matters for registers that react to being
  // read.
  return IoWrite8 (Port, (UINT8)(IoRead8 (Port) | OrData));
}

UINT8 EFIAPI IoAnd8 (IN UINTN Port, IN UINT8 AndData)
{
  return IoWrite8 (Port, (UINT8)(IoRead8 (Port) & AndData));
}

UINT8 EFIAPI IoAndThenOr8 (IN UINTN Port, IN UINT8 AndData, IN UINT8 OrData)
{
  // AND comes first, so OrData can set bits that AndData has just cleared: 0xA5 with AndData 0xF0
  // and OrData 0x03 gives 0xA3.
  return IoWrite8 (Port, (UINT8)((IoRead8 (Port) & AndData) | OrData));
}

UINT16 EFIAPI IoOr16 (IN UINTN Port, IN UINT16 OrData)
{
  return IoWrite16 (Port, (UINT16)(IoRead16 (Port) | OrData));
}

UINT16 EFIAPI IoAnd16 (IN UINTN Port, IN UINT16 AndData)
{
  return IoWrite16 (Port, (UINT16)(IoRead16 (Port) & AndData));
}

UINT16 EFIAPI IoAndThenOr16 (IN UINTN Port, IN UINT16 AndData, IN UINT16 OrData)
{
  // Both accesses are 16 bits wide; the helper never splits them into bytes.
  return IoWrite16 (Port, (UINT16)((IoRead16 (Port) & AndData) | OrData));
}

UINT32 EFIAPI IoOr32 (IN UINTN Port, IN UINT32 OrData)
{
  return IoWrite32 (Port, IoRead32 (Port) | OrData);
}

UINT32 EFIAPI IoAnd32 (IN UINTN Port, IN UINT32 AndData)
{
  return IoWrite32 (Port, IoRead32 (Port) & AndData);
}

UINT32 EFIAPI IoAndThenOr32 (IN UINTN Port, IN UINT32 AndData, IN UINT32 OrData)
{
  // UINT32 arithmetic needs no cast back, unlike the narrower forms.
  return IoWrite32 (Port, (IoRead32 (Port) & AndData) | OrData);
}

//
// Memory-mapped I/O.
//
UINT8 EFIAPI MmioRead8 (IN UINTN Address)
{
  // The same truncation as for ports applies, but the address is passed on in full and not cut to
  // 32 bits.
  return (UINT8)FwHostMmioRead (Address, 1);
}

UINT8 EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value)
{
  FwHostMmioWrite (Address, 1, Value);
  return Value;
}

UINT16 EFIAPI MmioRead16 (IN UINTN Address)
{
  return (UINT16)FwHostMmioRead (Address, 2);
}

UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value)
{
  FwHostMmioWrite (Address, 2, Value);
  return Value;
}

UINT32 EFIAPI MmioRead32 (IN UINTN Address)
{
  return (UINT32)FwHostMmioRead (Address, 4);
}

UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value)
{
  FwHostMmioWrite (Address, 4, Value);
  return Value;
}

UINT64 EFIAPI MmioRead64 (IN UINTN Address)
{
  // The host's answer is already 64 bits wide, so nothing is cut off.
  return FwHostMmioRead (Address, 8);
}

UINT64 EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value)
{
  FwHostMmioWrite (Address, 8, Value);
  return Value;
}

UINT8 EFIAPI MmioOr8 (IN UINTN Address, IN UINT8 OrData)
{
  // As with ports, this is a separate read and write, and the return value is the one written, not
  // a fresh read.
  return MmioWrite8 (Address, (UINT8)(MmioRead8 (Address) | OrData));
}

UINT8 EFIAPI MmioAnd8 (IN UINTN Address, IN UINT8 AndData)
{
  return MmioWrite8 (Address, (UINT8)(MmioRead8 (Address) & AndData));
}

UINT8 EFIAPI MmioAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData)
{
  // Bits set in AndData are kept, then OrData is added: 0x3C with 0x0F and 0x80 gives 0x8C.
  return MmioWrite8 (Address, (UINT8)((MmioRead8 (Address) & AndData) | OrData));
}

UINT16 EFIAPI MmioOr16 (IN UINTN Address, IN UINT16 OrData)
{
  return MmioWrite16 (Address, (UINT16)(MmioRead16 (Address) | OrData));
}

UINT16 EFIAPI MmioAnd16 (IN UINTN Address, IN UINT16 AndData)
{
  return MmioWrite16 (Address, (UINT16)(MmioRead16 (Address) & AndData));
}

UINT16 EFIAPI MmioAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData)
{
  return MmioWrite16 (Address, (UINT16)((MmioRead16 (Address) & AndData) | OrData));
}

UINT32 EFIAPI MmioOr32 (IN UINTN Address, IN UINT32 OrData)
{
  return MmioWrite32 (Address, MmioRead32 (Address) | OrData);
}

UINT32 EFIAPI MmioAnd32 (IN UINTN Address, IN UINT32 AndData)
{
  return MmioWrite32 (Address, MmioRead32 (Address) & AndData);
}

UINT32 EFIAPI MmioAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData)
{
  // To replace a field, pass the inverse of its mask as AndData and the new bits as OrData.
  return MmioWrite32 (Address, (MmioRead32 (Address) & AndData) | OrData);
}

//
// Physical memory at fixed addresses.
//
VOID EFIAPI PhysicalMemoryRead (IN UINT64 Address, OUT VOID *Buffer, IN UINTN Length)
{
  // An empty read ends here, so the host is not called and Buffer is not looked at.
  if (Length == 0) {
    return;
  }
  // Length is in bytes and goes to the host as one request, not split into register-sized
  // accesses.
  FwHostPhysRead (Address, Buffer, Length);
}

VOID EFIAPI PhysicalMemoryWrite (IN UINT64 Address, IN CONST VOID *Buffer, IN UINTN Length)
{
  // An empty write likewise causes no host call.
  if (Length == 0) {
    return;
  }
  FwHostPhysWrite (Address, Buffer, Length);
}
