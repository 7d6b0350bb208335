/** @file
  The PCH SMBus host controller (0:31:4) and its EFI_PEI_SMBUS2_PPI
  instance: register map, the 0x1BC-byte instance record and the
  routines behind the PPI.
**/
#ifndef SILICON_INIT_PRE_MEM_SMBUS_H_
#define SILICON_INIT_PRE_MEM_SMBUS_H_

#include "SiliconInitPreMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/Smbus2.h>

// PCI configuration of the SMBus host.
#define SMBUS_DEVICE               31
#define SMBUS_FUNCTION             4
#define SMBUS_CFG_BASE             0x20          // I/O base, bits 5-15
// Masking leaves a 32-byte aligned port base and drops the low bits, of which PCI uses bit 0 to
// mark an I/O BAR: a register value of 0xEFA1 gives port 0xEFA0. The register offsets below reach
// 0x17, which stays inside that 32-byte window.
#define SMBUS_CFG_BASE_MASK        0xFFE0
#define SMBUS_CFG_HOST_CONFIG      0x40
#define SMBUS_HOSTC_ENABLE         BIT0
#define SMBUS_HOSTC_SMI_ENABLE     BIT1
#define SMBUS_HOSTC_I2C_ENABLE     BIT2
#define SMBUS_HOSTC_SOFT_RESET     BIT3
#define SMBUS_HOSTC_SPD_WD         BIT4
#define SMBUS_CFG_TIMING           0x64
#define SMBUS_TIMING_VALUE         0x0A0A0000U
#define PCI_COMMAND_IO_SPACE       0x01

// I/O registers (offsets from the I/O base).
#define SMBUS_HSTS                 0x00
#define SMBUS_HSTS_BUSY            BIT0
#define SMBUS_HSTS_INTR            BIT1
#define SMBUS_HSTS_DEV_ERR         BIT2
#define SMBUS_HSTS_BUS_ERR         BIT3
#define SMBUS_HSTS_IN_USE          BIT6
#define SMBUS_HSTS_BYTE_DONE       BIT7
#define SMBUS_HSTS_ALL             0xFF
// Works out to 0x8E: any one of these bits means that the host has something to report, whether
// success or failure, so a non-zero match still needs the two error bits looked at. BUSY and
// IN_USE are left out because they do not mark an end. BYTE_DONE stands for one byte of a block,
// not for the whole transfer.
#define SMBUS_HSTS_DONE_MASK       (SMBUS_HSTS_INTR | SMBUS_HSTS_DEV_ERR | SMBUS_HSTS_BUS_ERR | SMBUS_HSTS_BYTE_DONE)
#define SMBUS_HCTL                 0x02
#define SMBUS_HCTL_LAST_BYTE       BIT5
#define SMBUS_HCTL_START           BIT6
#define SMBUS_HCMD                 0x03
#define SMBUS_TSA                  0x04
// The direction bit shares the register with the address, which therefore sits in bits 1-7:
// address 0x61 is 0xC2 for a write and 0xC3 for a read.
#define SMBUS_TSA_READ             BIT0
#define SMBUS_HD0                  0x05
#define SMBUS_HD1                  0x06
#define SMBUS_HBD                  0x07
#define SMBUS_AUXS                 0x0C
#define SMBUS_AUXS_CRC_ERROR       BIT0
#define SMBUS_AUXC                 0x0D
#define SMBUS_AUXC_PEC             BIT0
#define SMBUS_AUXC_BLOCK_BUFFER    BIT1
#define SMBUS_SSTS                 0x10
#define SMBUS_SSTS_HOST_NOTIFY     BIT0
#define SMBUS_NDA                  0x14
#define SMBUS_NDLB                 0x16
#define SMBUS_NDHB                 0x17

// Protocol codes (host control bits 2-4, already shifted).
#define SMBUS_PROTOCOL_QUICK         0x00
// These codes occupy only bits 2-4, so they can be ORed with SMBUS_HCTL_LAST_BYTE and
// SMBUS_HCTL_START without a shift: a block transfer with start is 0x14 | 0x40 = 0x54.
#define SMBUS_PROTOCOL_BYTE          0x04
#define SMBUS_PROTOCOL_BYTE_DATA     0x08
#define SMBUS_PROTOCOL_WORD_DATA     0x0C
#define SMBUS_PROTOCOL_PROCESS_CALL  0x10
#define SMBUS_PROTOCOL_BLOCK         0x14
#define SMBUS_PROTOCOL_I2C_READ      0x18
#define SMBUS_PROTOCOL_BLOCK_PROCESS 0x1C

#define SMBUS_BLOCK_MAX            32
#define SMBUS_I2C_READ_MAX         256
#define SMBUS_POLL_US              10
// At SMBUS_POLL_US per poll this comes to 100000 * 10 us = 1 second; the byte-done count below
// comes to 1 ms.
#define SMBUS_POLL_COUNT           100000U
#define SMBUS_BYTE_DONE_POLLS      100U
#define SMBUS_ATTEMPTS             3

// Address resolution.
#define SMBUS_DEVICE_DEFAULT_ADDRESS  0x61
#define SMBUS_ARP_PREPARE             0x01
#define SMBUS_ARP_GET_UDID            0x03
#define SMBUS_ARP_ASSIGN_ADDRESS      0x04
// One byte more than the 16-byte UDID: the ARP block carries the device's address after it.
#define SMBUS_UDID_BYTES              17
// Lies one above SMBUS_LAST_FREE_CANDIDATE, so it cannot be mistaken for a candidate address.
// Raising the last candidate would break that.
#define SMBUS_ADDRESS_NONE            0x7F
#define SMBUS_ADDRESS_TYPE_MASK       (BIT6 | BIT7)
#define SMBUS_MAX_DEVICES             8
#define SMBUS_MAX_NOTIFY              8
#define SMBUS_FIRST_FREE_CANDIDATE    0x03
#define SMBUS_LAST_FREE_CANDIDATE     0x7E

// PCH_SMBUS_EARLY_BLOCK flags (+0x1C).
#define SMBUS_POLICY_ARP_ENABLE       BIT1
#define SMBUS_POLICY_SPD_WRITE_DISABLE BIT3

#define SMBUS_INSTANCE_SIGNATURE  SIGNATURE_32 ('p', 's', 'm', 'b')

// Data is 32 bits wide although SmbusNotify takes a UINTN; the two have the same width on IA32,
// where the entry is 12 bytes.
typedef struct {
  UINT32                          SlaveAddress;   ///< low 7 bits
  UINT32                          Data;
  EFI_PEI_SMBUS_NOTIFY2_FUNCTION  Function;
} SMBUS_NOTIFY_ENTRY;

// The PPI is embedded in the record, so the routines behind it can get from the interface pointer
// to their state without a global. The arrays have fixed sizes, so the counts kept beside them
// must not grow past SMBUS_MAX_DEVICES, PCH_SMBUS_RESERVED_ADDRESS_MAX and SMBUS_MAX_NOTIFY.
typedef struct {
  UINT32                  Signature;                    ///< "psmb"
  UINT32                  IoBase;                       ///< from the policy
  EFI_PEI_PPI_DESCRIPTOR  Descriptor;
  EFI_PEI_SMBUS2_PPI      Ppi;
  UINT8                   DeviceCount;
  EFI_SMBUS_DEVICE_MAP    DeviceMap[SMBUS_MAX_DEVICES];
  UINT8                   ReservedAddressCount;
  // A 7-bit address has to be shifted before it is compared with an entry: 0x50 is held as 0xA0.
  UINT8                   ReservedAddresses[PCH_SMBUS_RESERVED_ADDRESS_MAX];   ///< address << 1
  UINT8                   ArpEnabled;
  UINT8                   NotifyCount;
  SMBUS_NOTIFY_ENTRY      Notify[SMBUS_MAX_NOTIFY];
} SMBUS_INSTANCE;

// Subtracts the offset of Ppi from the pointer and does not test the signature. The pointer must
// be to the Ppi member inside a record; a copy of the PPI structure elsewhere would yield a bad
// address.
#define SMBUS_INSTANCE_FROM_PPI(a)  BASE_CR (a, SMBUS_INSTANCE, Ppi)

#if defined (MDE_CPU_IA32)
// The layout is checked for IA32 only, because the pointers in Descriptor, Ppi and Notify change
// size, and with them the offsets, on a 64-bit build.
STATIC_ASSERT (sizeof (EFI_SMBUS_DEVICE_MAP) == 20, "EFI_SMBUS_DEVICE_MAP size");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, IoBase) == 0x004, "SMBUS_INSTANCE.IoBase");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, Descriptor) == 0x008, "SMBUS_INSTANCE.Descriptor");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, Ppi) == 0x014, "SMBUS_INSTANCE.Ppi");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, DeviceCount) == 0x034, "SMBUS_INSTANCE.DeviceCount");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, DeviceMap) == 0x038, "SMBUS_INSTANCE.DeviceMap");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, ReservedAddressCount) == 0x0D8, "SMBUS_INSTANCE.ReservedAddressCount");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, ReservedAddresses) == 0x0D9, "SMBUS_INSTANCE.ReservedAddresses");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, ArpEnabled) == 0x159, "SMBUS_INSTANCE.ArpEnabled");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, NotifyCount) == 0x15A, "SMBUS_INSTANCE.NotifyCount");
STATIC_ASSERT (OFFSET_OF (SMBUS_INSTANCE, Notify) == 0x15C, "SMBUS_INSTANCE.Notify");
STATIC_ASSERT (sizeof (SMBUS_NOTIFY_ENTRY) == 12, "SMBUS_NOTIFY_ENTRY size");
// The notify table starts at 0x15C and takes 8 * 12 = 0x60 bytes, which ends at 0x1BC. A change to
// a field or an array limit has to be carried through these offsets.
STATIC_ASSERT (sizeof (SMBUS_INSTANCE) == 0x1BC, "SMBUS_INSTANCE size");
#endif

/// {707BE83E-0BF6-40A5-BE64-34C03AA0B8E2}: the device map found by ARP.
inline EFI_GUID  gEfiSmbusArpMapGuid = { 0x707BE83E, 0x0BF6, 0x40A5, { 0xBE, 0x64, 0x34, 0xC0, 0x3A, 0xA0, 0xB8, 0xE2 } };

EXTERN_C_BEGIN

EFI_STATUS EFIAPI InstallSmbus2Ppi (IN POLICY_BLOCK_TABLE *PolicyTable);
EFI_STATUS EFIAPI SmbusExecute (IN CONST EFI_PEI_SMBUS2_PPI *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                IN EFI_SMBUS_DEVICE_COMMAND Command, IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck,
                                IN OUT UINTN *Length, IN OUT VOID *Buffer);
EFI_STATUS EFIAPI SmbusArpDevice (IN CONST EFI_PEI_SMBUS2_PPI *This, IN BOOLEAN ArpAll, IN EFI_SMBUS_UDID *SmbusUdid OPTIONAL,
                                  IN OUT EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress OPTIONAL);
EFI_STATUS EFIAPI SmbusGetArpMap (IN CONST EFI_PEI_SMBUS2_PPI *This, IN OUT UINTN *Length,
                                  IN OUT EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap);
EFI_STATUS EFIAPI SmbusNotify (IN CONST EFI_PEI_SMBUS2_PPI *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN UINTN Data,
                               IN EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);
// Takes the record itself and a plain UINT8 address, unlike the PPI routines above, which receive
// the interface pointer and the EFI address structure.
EFI_STATUS EFIAPI SmbusTransaction (IN SMBUS_INSTANCE *Instance, IN UINT8 SlaveAddress, IN UINT8 Command,
                                    IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck, IN OUT UINTN *Length,
                                    IN OUT VOID *Buffer);
VOID       EFIAPI CheckHostNotify (IN SMBUS_INSTANCE *Instance);
UINT8      EFIAPI FindFreeSmbusAddress (IN SMBUS_INSTANCE *Instance);

EXTERN_C_END

#endif
