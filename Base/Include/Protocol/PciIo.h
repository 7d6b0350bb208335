/** @file
  PCI I/O protocol: the per-function view of a PCI controller that device
  drivers use for configuration space, BAR access, DMA mapping and
  attributes.
**/
#ifndef PROTOCOL_PCI_IO_H_
#define PROTOCOL_PCI_IO_H_

#include <Uefi.h>

// Declares a table of function pointers through which a driver reaches one PCI function, along
// with the enums, flags and signatures the table uses. A driver obtains the table by GUID and
// passes its pointer back as This in each call. Register access goes through Mem, Io and Pci. DMA
// runs in order: AllocateBuffer where a shared buffer is needed, Map to get a device address,
// Unmap when the transfer ends, then FreeBuffer. The table layout is a binary contract between
// separately built modules, so the X64 asserts at the end pin its size and offsets.
#define EFI_PCI_IO_PROTOCOL_GUID \
  { 0x4CF5B200, 0x68B8, 0x4CA5, { 0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A } }
// Being an inline variable, this can be defined in a header included by many source files and
// still be one object with one address.
inline EFI_GUID gEfiPciIoProtocolGuid = EFI_PCI_IO_PROTOCOL_GUID;

// Declared ahead of the structure because each function pointer type below takes a This pointer,
// while the structure in turn is built from those types.
typedef struct _EFI_PCI_IO_PROTOCOL EFI_PCI_IO_PROTOCOL;

// The order carries meaning: the low two bits select the element size as 1 << (Width & 3) bytes,
// and the group of four selects the stepping. For example, FifoUint32 is 6, 6 & 3 is 2, so
// elements are 4 bytes. Plain widths advance both device address and buffer, Fifo widths hold the
// device address still, and Fill widths hold the buffer still so one value is repeated.
typedef enum {
  EfiPciIoWidthUint8      = 0,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // Evaluates to 12, one past the last valid width, so it serves as a bound and not as an access
  // width.
  EfiPciIoWidthMaximum
} EFI_PCI_IO_PROTOCOL_WIDTH;

/// BarIndex that passes the offset through untranslated.
#define EFI_PCI_IO_PASS_THROUGH_BAR  0xFF

//
// Attributes.
//
#define EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO    0x0001
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO                0x0002
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO        0x0004
#define EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY            0x0008
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO                0x0010
#define EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO        0x0020
#define EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO      0x0040
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE  0x0080
#define EFI_PCI_IO_ATTRIBUTE_IO                    0x0100
#define EFI_PCI_IO_ATTRIBUTE_MEMORY                0x0200
#define EFI_PCI_IO_ATTRIBUTE_BUS_MASTER            0x0400
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED         0x0800
#define EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE        0x1000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE       0x2000
#define EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM          0x4000
#define EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE    0x8000
// From here the flags no longer fit in 16 bits, so masks must be kept in the UINT64 that the
// attribute calls take.
#define EFI_PCI_IO_ATTRIBUTE_ISA_IO_16             0x10000
#define EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16     0x20000
#define EFI_PCI_IO_ATTRIBUTE_VGA_IO_16             0x40000

// Combines to 0x0100 | 0x0200 | 0x0400 = 0x0700: I/O decode, memory decode and bus mastering
// together.
#define EFI_PCI_DEVICE_ENABLE \
  (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER)
#define EFI_PCI_IO_ATTRIBUTE_DEVICE_ENABLE  EFI_PCI_DEVICE_ENABLE

// Directions are seen from the device: BusMasterRead means the device reads system memory, and
// BusMasterWrite means it writes there. CommonBuffer is for memory that both the processor and the
// device access while it stays mapped.
typedef enum {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
} EFI_PCI_IO_PROTOCOL_OPERATION;

// Get and Supported report through Result and change nothing. Set replaces the current attributes
// as a whole, whereas Enable and Disable touch just the bits passed in, so they suit a driver that
// wants to leave other bits alone.
typedef enum {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
} EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;

// Repeats a read until (value & Mask) == Value or the Delay runs out, leaving the last value read
// in Result. Delay counts 100 ns units, so one second is 10,000,000.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(
  IN  EFI_PCI_IO_PROTOCOL        *This,
  IN  EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN  UINT8                      BarIndex,
  IN  UINT64                     Offset,
  IN  UINT64                     Mask,
  IN  UINT64                     Value,
  IN  UINT64                     Delay,
  OUT UINT64                     *Result
  );

// Count is in elements of Width, not bytes: a Count of 4 with EfiPciIoWidthUint32 moves 16 bytes,
// and Buffer must be that large. Offset is relative to the BAR chosen by BarIndex, unless the
// pass-through index is used.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT8                      BarIndex,
  IN     UINT64                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  );

typedef struct {
  EFI_PCI_IO_PROTOCOL_IO_MEM  Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM  Write;
} EFI_PCI_IO_PROTOCOL_ACCESS;

// Configuration space has no BAR, so there is no BarIndex and a 32-bit Offset is enough. Count is
// again in elements of Width.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(
  IN     EFI_PCI_IO_PROTOCOL        *This,
  IN     EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN     UINT32                     Offset,
  IN     UINTN                      Count,
  IN OUT VOID                       *Buffer
  );

typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG  Read;
  EFI_PCI_IO_PROTOCOL_CONFIG  Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;

// Copies between two BAR regions of the same controller without a host buffer; source and
// destination each have their own BAR index and offset.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_COPY_MEM)(
  IN EFI_PCI_IO_PROTOCOL        *This,
  IN EFI_PCI_IO_PROTOCOL_WIDTH  Width,
  IN UINT8                      DestBarIndex,
  IN UINT64                     DestOffset,
  IN UINT8                      SrcBarIndex,
  IN UINT64                     SrcOffset,
  IN UINTN                      Count
  );

// NumberOfBytes is both request and answer: it may come back smaller than asked, in which case the
// caller has to transfer the remainder with further mappings. The device must be programmed with
// DeviceAddress, which need not equal HostAddress. Keep Mapping, as it is the handle Unmap needs.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_MAP)(
  IN     EFI_PCI_IO_PROTOCOL            *This,
  IN     EFI_PCI_IO_PROTOCOL_OPERATION  Operation,
  IN     VOID                           *HostAddress,
  IN OUT UINTN                          *NumberOfBytes,
  OUT    EFI_PHYSICAL_ADDRESS           *DeviceAddress,
  OUT    VOID                           **Mapping
  );

// Ends the mapping and completes the transfer. After a BusMasterWrite, the processor should read
// the data only once this has succeeded, since it may have gone through an intermediate buffer.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_UNMAP)(
  IN EFI_PCI_IO_PROTOCOL  *This,
  IN VOID                 *Mapping
  );

// Supplies memory suitable for a CommonBuffer mapping; the size is in 4 KB pages, so 2 pages is
// 8192 bytes. The memory still has to go through Map to obtain a device address.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(
  IN  EFI_PCI_IO_PROTOCOL  *This,
  IN  EFI_ALLOCATE_TYPE    Type,
  IN  EFI_MEMORY_TYPE      MemoryType,
  IN  UINTN                Pages,
  OUT VOID                 **HostAddress,
  IN  UINT64               Attributes
  );

// Pages and HostAddress must match the earlier AllocateBuffer call, and the buffer should be
// unmapped first.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(
  IN EFI_PCI_IO_PROTOCOL  *This,
  IN UINTN                Pages,
  IN VOID                 *HostAddress
  );

// Pushes posted writes from the PCI side through to system memory; it does not end any mapping.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_FLUSH)(
  IN EFI_PCI_IO_PROTOCOL  *This
  );

typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(
  IN  EFI_PCI_IO_PROTOCOL  *This,
  OUT UINTN                *SegmentNumber,
  OUT UINTN                *BusNumber,
  OUT UINTN                *DeviceNumber,
  OUT UINTN                *FunctionNumber
  );

// Result is optional for operations that change attributes, but Get and Supported have no other
// way to return their answer.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(
  IN  EFI_PCI_IO_PROTOCOL                      *This,
  IN  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION  Operation,
  IN  UINT64                                   Attributes,
  OUT UINT64                                   *Result OPTIONAL
  );

// Either output may be omitted, but not both. A returned Resources list is allocated for the
// caller, who must free it.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(
  IN  EFI_PCI_IO_PROTOCOL  *This,
  IN  UINT8                BarIndex,
  OUT UINT64               *Supports OPTIONAL,
  OUT VOID                 **Resources OPTIONAL
  );

// Offset and Length are updated to the range actually affected, which can be larger than requested
// because of hardware granularity.
typedef EFI_STATUS (EFIAPI *EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(
  IN     EFI_PCI_IO_PROTOCOL  *This,
  IN     UINT64               Attributes,
  IN     UINT8                BarIndex,
  IN OUT UINT64               *Offset,
  IN OUT UINT64               *Length
  );

// Member order is part of the binary interface. Inserting, removing or reordering a member would
// make callers built against the old layout jump through the wrong pointer.
struct _EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM         PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM         PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS              Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS              Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS       Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM            CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP                 Map;
  EFI_PCI_IO_PROTOCOL_UNMAP               Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER     AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER         FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH               Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION        GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES          Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES  GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES  SetBarAttributes;
  // Size in bytes of the option ROM image that RomImage points to.
  UINT64                                  RomSize;
  VOID                                    *RomImage;
};

#if defined (MDE_CPU_X64)
// With 8-byte pointers, the single-pointer members take 8 bytes and Mem, Io and Pci take 16 each,
// being read/write pairs. That is 12 * 8 + 3 * 16 = 144 bytes of functions, plus 16 for RomSize
// and RomImage, giving 160.
STATIC_ASSERT (sizeof (EFI_PCI_IO_PROTOCOL) == 160, "PCI I/O size");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, PollIo) == 8, "PCI I/O PollIo");
// Two poll pointers come first, so Mem starts at 2 * 8 = 16; its pair of pointers then puts Io at
// 32.
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Mem) == 16, "PCI I/O Mem");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Io) == 32, "PCI I/O Io");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Pci) == 48, "PCI I/O Pci");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, CopyMem) == 64, "PCI I/O CopyMem");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Map) == 72, "PCI I/O Map");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Unmap) == 80, "PCI I/O Unmap");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 88, "PCI I/O AllocateBuffer");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, FreeBuffer) == 96, "PCI I/O FreeBuffer");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Flush) == 104, "PCI I/O Flush");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, GetLocation) == 112, "PCI I/O GetLocation");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, Attributes) == 120, "PCI I/O Attributes");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 128, "PCI I/O GetBarAttributes");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 136, "PCI I/O SetBarAttributes");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, RomSize) == 144, "PCI I/O RomSize");
STATIC_ASSERT (OFFSET_OF (EFI_PCI_IO_PROTOCOL, RomImage) == 152, "PCI I/O RomImage");
#endif

#endif
