/** @file
  EFI_PEI_SMBUS2_PPI: SMBus host transactions, address resolution and
  host-notify dispatch in the pre-EFI phase.
**/
#ifndef PPI_SMBUS2_H_
#define PPI_SMBUS2_H_

#include <PiPei.h>

/* Describes SMBus access for pre-EFI code: a caller finds the table by GUID and gives Execute a
   device address, a command and an operation code. ArpDevice and GetArpMap deal with address
   assignment, pairing addresses with device identifiers, and Notify registers a function for
   host-notify messages. */
typedef struct {
  /* The field keeps 7 bits, without the read/write bit. An 8-bit style address must be shifted
     first: 0xA0 >> 1 = 0x50, whereas storing 0xA0 directly leaves 0x20. */
  UINTN  SmbusDeviceAddress : 7;
} EFI_SMBUS_DEVICE_ADDRESS;

typedef UINTN  EFI_SMBUS_DEVICE_COMMAND;

/* The values run from 0 to 11 by position and cross a binary interface, so a new entry in the
   middle would renumber the ones after it. */
typedef enum {
  EfiSmbusQuickRead,
  EfiSmbusQuickWrite,
  EfiSmbusReceiveByte,
  EfiSmbusSendByte,
  EfiSmbusReadByte,
  EfiSmbusWriteByte,
  EfiSmbusReadWord,
  EfiSmbusWriteWord,
  EfiSmbusReadBlock,
  EfiSmbusWriteBlock,
  EfiSmbusProcessCall,
  EfiSmbusBWBRProcessCall
} EFI_SMBUS_OPERATION;

/* One 4-byte field, five 2-byte fields and two single bytes make 16 with no padding. */
typedef struct {
  UINT32  VendorSpecificId;
  UINT16  SubsystemDeviceId;
  UINT16  SubsystemVendorId;
  UINT16  Interface;
  UINT16  DeviceId;
  UINT16  VendorId;
  UINT8   VendorRevision;
  UINT8   DeviceCapabilities;
} EFI_SMBUS_UDID;
STATIC_ASSERT (sizeof (EFI_SMBUS_UDID) == 16, "EFI_SMBUS_UDID is 16 bytes");

typedef struct {
  EFI_SMBUS_DEVICE_ADDRESS  SmbusDeviceAddress;
  EFI_SMBUS_UDID            SmbusDeviceUdid;
} EFI_SMBUS_DEVICE_MAP;

typedef struct _EFI_PEI_SMBUS2_PPI EFI_PEI_SMBUS2_PPI;

/* Operation decides how Length and Buffer are used; a quick read or write, for example, transfers
   no data bytes. */
typedef EFI_STATUS (EFIAPI *EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION)(IN CONST EFI_PEI_SMBUS2_PPI *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN EFI_SMBUS_DEVICE_COMMAND Command, IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck, IN OUT UINTN *Length, IN OUT VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SMBUS2_PPI_ARP_DEVICE)(IN CONST EFI_PEI_SMBUS2_PPI *This, IN BOOLEAN ArpAll, IN EFI_SMBUS_UDID *SmbusUdid OPTIONAL, IN OUT EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SMBUS2_PPI_GET_ARP_MAP)(IN CONST EFI_PEI_SMBUS2_PPI *This, IN OUT UINTN *Length, IN OUT EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SMBUS_NOTIFY2_FUNCTION)(IN CONST EFI_PEI_SMBUS2_PPI *SmbusPpi, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN UINTN Data);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SMBUS2_PPI_NOTIFY)(IN CONST EFI_PEI_SMBUS2_PPI *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN UINTN Data, IN EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);

struct _EFI_PEI_SMBUS2_PPI {
  EFI_PEI_SMBUS2_PPI_EXECUTE_OPERATION  Execute;
  EFI_PEI_SMBUS2_PPI_ARP_DEVICE         ArpDevice;
  EFI_PEI_SMBUS2_PPI_GET_ARP_MAP        GetArpMap;
  EFI_PEI_SMBUS2_PPI_NOTIFY             Notify;
  EFI_GUID                              Identifier;
};

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (EFI_SMBUS_DEVICE_ADDRESS) == 4, "SMBus address is a UINTN");
/* Four 4-byte pointers come first, so Identifier starts at 16 and its 16-byte GUID ends the table
   at 32. */
STATIC_ASSERT (sizeof (EFI_PEI_SMBUS2_PPI) == 32, "EFI_PEI_SMBUS2_PPI is 32 bytes on IA32");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SMBUS2_PPI, Identifier) == 16, "SMBus2 PPI layout");
#endif

inline EFI_GUID gEfiPeiSmbus2PpiGuid =
  { 0x9ca93627, 0xb65b, 0x4324, { 0xa2, 0x02, 0xc0, 0xb4, 0x61, 0x76, 0x45, 0x43 } };

#endif
