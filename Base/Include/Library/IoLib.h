/** @file
  Port I/O and memory-mapped I/O.  Module code reaches hardware only through
  these routines (and PciExpressLib, the CPU intrinsics of BaseLib and the
  physical-memory accessors below); on the host they reach the emulator's
  machine model.
**/
#ifndef IO_LIB_H_
#define IO_LIB_H_

#include <Base.h>

EXTERN_C_BEGIN

UINT8  EFIAPI IoRead8 (IN UINTN Port);
UINT8  EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 EFIAPI IoRead32 (IN UINTN Port);
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);
UINT8  EFIAPI IoOr8 (IN UINTN Port, IN UINT8 OrData);
UINT8  EFIAPI IoAnd8 (IN UINTN Port, IN UINT8 AndData);
UINT8  EFIAPI IoAndThenOr8 (IN UINTN Port, IN UINT8 AndData, IN UINT8 OrData);
UINT16 EFIAPI IoOr16 (IN UINTN Port, IN UINT16 OrData);
UINT16 EFIAPI IoAnd16 (IN UINTN Port, IN UINT16 AndData);
UINT16 EFIAPI IoAndThenOr16 (IN UINTN Port, IN UINT16 AndData, IN UINT16 OrData);
UINT32 EFIAPI IoOr32 (IN UINTN Port, IN UINT32 OrData);
UINT32 EFIAPI IoAnd32 (IN UINTN Port, IN UINT32 AndData);
UINT32 EFIAPI IoAndThenOr32 (IN UINTN Port, IN UINT32 AndData, IN UINT32 OrData);

UINT8  EFIAPI MmioRead8 (IN UINTN Address);
UINT8  EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI MmioRead16 (IN UINTN Address);
UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI MmioRead32 (IN UINTN Address);
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);
UINT64 EFIAPI MmioRead64 (IN UINTN Address);
UINT64 EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value);
UINT8  EFIAPI MmioOr8 (IN UINTN Address, IN UINT8 OrData);
UINT8  EFIAPI MmioAnd8 (IN UINTN Address, IN UINT8 AndData);
UINT8  EFIAPI MmioAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData);
UINT16 EFIAPI MmioOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI MmioAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT16 EFIAPI MmioAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData);
UINT32 EFIAPI MmioOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32 EFIAPI MmioAnd32 (IN UINTN Address, IN UINT32 AndData);
UINT32 EFIAPI MmioAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);

//
// Physical memory at fixed addresses (flash, reserved regions, tables the
// hardware defines).  Module code never turns a physical address into a
// pointer; it copies through these.
//
VOID   EFIAPI PhysicalMemoryRead (IN UINT64 Address, OUT VOID *Buffer, IN UINTN Length);
VOID   EFIAPI PhysicalMemoryWrite (IN UINT64 Address, IN CONST VOID *Buffer, IN UINTN Length);

EXTERN_C_END

#endif
