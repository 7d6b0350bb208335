/** @file
  EFI_PEI_I2C_MASTER_PPI: I2C transfers on one controller, named by its
  Identifier.
**/
#ifndef PPI_I2C_MASTER_H_
#define PPI_I2C_MASTER_H_

#include <PiPei.h>

/* Describes I2C transfers as packets of operations for one controller. A caller picks the
   controller by its identifier, fills a packet with reads and writes, and hands it to StartRequest
   with the slave address. The capabilities give the size limits a packet has to respect. */
#define I2C_FLAG_SMBUS_BLOCK         0x00200000
#define I2C_FLAG_SMBUS_PROCESS_CALL  0x00100000
#define I2C_FLAG_SMBUS_PEC           0x00080000
#define I2C_FLAG_SMBUS_OPERATION     0x00010000
/* When this bit is clear the operation is a write. */
#define I2C_FLAG_READ                0x00000001

typedef struct {
  UINT32  Flags;
  UINT32  LengthInBytes;
  UINT8   *Buffer;
} EFI_I2C_OPERATION;

/* Operation is the start of an array with OperationCount entries, so allocate for the real count.
   On IA32 two operations need 4 + 2 * 12 = 28 bytes, while sizeof gives 16. */
typedef struct {
  UINTN              OperationCount;
  EFI_I2C_OPERATION  Operation[1];
} EFI_I2C_REQUEST_PACKET;

typedef struct {
  UINT32  StructureSizeInBytes;
  UINT32  MaximumReceiveBytes;
  UINT32  MaximumTransmitBytes;
  UINT32  MaximumTotalBytes;
} EFI_I2C_CONTROLLER_CAPABILITIES;
STATIC_ASSERT (sizeof (EFI_I2C_CONTROLLER_CAPABILITIES) == 16, "I2C capabilities are 16 bytes");

typedef struct _EFI_PEI_I2C_MASTER_PPI EFI_PEI_I2C_MASTER_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_I2C_MASTER_PPI_SET_BUS_FREQUENCY)(IN EFI_PEI_I2C_MASTER_PPI *This, IN UINTN *BusClockHertz);
typedef EFI_STATUS (EFIAPI *EFI_PEI_I2C_MASTER_PPI_RESET)(IN CONST EFI_PEI_I2C_MASTER_PPI *This);
typedef EFI_STATUS (EFIAPI *EFI_PEI_I2C_MASTER_PPI_START_REQUEST)(IN CONST EFI_PEI_I2C_MASTER_PPI *This, IN UINTN SlaveAddress, IN EFI_I2C_REQUEST_PACKET *RequestPacket);

struct _EFI_PEI_I2C_MASTER_PPI {
  EFI_PEI_I2C_MASTER_PPI_SET_BUS_FREQUENCY  SetBusFrequency;
  EFI_PEI_I2C_MASTER_PPI_RESET              Reset;
  EFI_PEI_I2C_MASTER_PPI_START_REQUEST      StartRequest;
  CONST EFI_I2C_CONTROLLER_CAPABILITIES     *I2cControllerCapabilities;
  /* Controllers share one PPI GUID, so a caller goes through the instances with LocatePpi and
     compares this field. */
  EFI_GUID                                  Identifier;
};

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (EFI_I2C_OPERATION) == 12, "EFI_I2C_OPERATION is 12 bytes on IA32");
STATIC_ASSERT (sizeof (EFI_PEI_I2C_MASTER_PPI) == 32, "EFI_PEI_I2C_MASTER_PPI is 32 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_I2C_MASTER_PPI, Identifier) == 16, "I2C master PPI layout");
#endif

inline EFI_GUID gEfiPeiI2cMasterPpiGuid =
  { 0xb3bfab9b, 0x9f9c, 0x4e8b, { 0xad, 0x37, 0x7f, 0x8c, 0x51, 0xfc, 0x62, 0x80 } };

#endif
