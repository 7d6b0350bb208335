/** @file
  MEMORY_PLATFORM_BLOCK of the pre-memory policy: the 44 platform callbacks
  through which memory initialisation reaches the platform, the nine
  service pointers memory initialisation writes back, and the memory-down
  data buffers (SPD images, DQ and DQS maps, compensation values).

  The callback table and the buffers are pointers: the layout holds for the
  32-bit pre-memory phase only (the asserts check it there).
**/
#ifndef MEMORY_PLATFORM_BLOCK_GUID_H_
#define MEMORY_PLATFORM_BLOCK_GUID_H_

#include <Guid/PreMemPolicyBlocks.h>

typedef UINT8   (EFIAPI *MEM_IO_READ8)(IN UINT32 Port);
typedef UINT16  (EFIAPI *MEM_IO_READ16)(IN UINT32 Port);
typedef UINT32  (EFIAPI *MEM_IO_READ32)(IN UINT32 Port);
typedef UINT8   (EFIAPI *MEM_IO_WRITE8)(IN UINT32 Port, IN UINT8 Value);
typedef UINT16  (EFIAPI *MEM_IO_WRITE16)(IN UINT32 Port, IN UINT16 Value);
typedef UINT32  (EFIAPI *MEM_IO_WRITE32)(IN UINT32 Port, IN UINT32 Value);
typedef UINT8   (EFIAPI *MEM_MMIO_READ8)(IN UINT32 Address);
typedef UINT16  (EFIAPI *MEM_MMIO_READ16)(IN UINT32 Address);
typedef UINT32  (EFIAPI *MEM_MMIO_READ32)(IN UINT32 Address);
typedef UINT64  (EFIAPI *MEM_MMIO_READ64)(IN UINT32 Address);
typedef VOID    (EFIAPI *MEM_MMIO_WRITE8)(IN UINT32 Address, IN UINT8 Value);
typedef VOID    (EFIAPI *MEM_MMIO_WRITE16)(IN UINT32 Address, IN UINT16 Value);
typedef VOID    (EFIAPI *MEM_MMIO_WRITE32)(IN UINT32 Address, IN UINT32 Value);
typedef VOID    (EFIAPI *MEM_MMIO_WRITE64)(IN UINT32 Address, IN UINT64 Value);
/// Address = command << 8 | 8-bit device address.
typedef UINT8   (EFIAPI *MEM_SMBUS_READ8)(IN UINT32 Address, OUT EFI_STATUS *Status);
typedef UINT16  (EFIAPI *MEM_SMBUS_READ16)(IN UINT32 Address, OUT EFI_STATUS *Status);
typedef VOID    (EFIAPI *MEM_SMBUS_WRITE8)(IN UINT32 Address, IN UINT8 Value, OUT EFI_STATUS *Status);
typedef VOID    (EFIAPI *MEM_SMBUS_WRITE16)(IN UINT32 Address, IN UINT16 Value, OUT EFI_STATUS *Status);
typedef UINT32  (EFIAPI *MEM_PCI_ADDRESS)(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT32 Register);
typedef VOID    (EFIAPI *MEM_GET_RTC_TIME)(OUT UINT8 *Second, OUT UINT8 *Minute, OUT UINT8 *Hour, OUT UINT8 *Day,
                                           OUT UINT8 *Month, OUT UINT16 *Year);
typedef UINT64  (EFIAPI *MEM_GET_TIME_MS)(IN VOID *MrcData);
typedef VOID    (EFIAPI *MEM_COPY)(OUT VOID *Destination, IN CONST VOID *Source, IN UINT32 Count);
typedef VOID    (EFIAPI *MEM_SET8)(OUT VOID *Buffer, IN UINT32 Count, IN UINT8 Value);
typedef VOID   *(EFIAPI *MEM_SET16)(OUT VOID *Buffer, IN UINT32 Count, IN UINT16 Value);
typedef VOID   *(EFIAPI *MEM_SET32)(OUT VOID *Buffer, IN UINT32 Count, IN UINT32 Value);
typedef UINT64  (EFIAPI *MEM_SHIFT64)(IN UINT64 Value, IN UINT32 Count);
typedef UINT64  (EFIAPI *MEM_MULTIPLY64)(IN UINT64 Value, IN UINT32 Multiplier);
typedef UINT64  (EFIAPI *MEM_DIVIDE64)(IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);
/// Range tables: entries of 8 bytes {UINT16 first, UINT16 last, UINT8 boot mask, 3 bytes}.
typedef BOOLEAN (EFIAPI *MEM_READ_SPD)(IN UINT32 BootIndex, IN UINT8 SmbusAddress, OUT UINT8 *Spd,
                                       IN CONST VOID *Ddr3Ranges, IN UINT32 Ddr3Length,
                                       IN CONST VOID *Ddr4Ranges, IN UINT32 Ddr4Length,
                                       IN CONST VOID *Lpddr3Ranges, IN UINT32 Lpddr3Length);
typedef BOOLEAN (EFIAPI *MEM_GET_RANDOM32)(OUT UINT32 *Value);
typedef EFI_STATUS (EFIAPI *MEM_CPU_MAILBOX_READ)(IN UINT32 Type, IN UINT32 Command, OUT UINT32 *Data, OUT UINT32 *MailboxStatus);
typedef EFI_STATUS (EFIAPI *MEM_CPU_MAILBOX_WRITE)(IN UINT32 Type, IN UINT32 Command, IN UINT32 Data, OUT UINT32 *MailboxStatus);
typedef UINT32  (EFIAPI *MEM_RETURN_SECOND)(IN UINT32 A, IN UINT32 B);
typedef UINT32  (EFIAPI *MEM_RETURN_THIRD)(IN UINT32 A, IN UINT32 B, IN UINT32 C);
typedef VOID    (EFIAPI *MEM_CHECKPOINT)(IN VOID *MrcData, IN UINT16 Code);
typedef VOID    (EFIAPI *MEM_DEBUG_PRINT)(IN CONST CHAR8 *Format);
typedef UINT8   (EFIAPI *MEM_CMOS_READ)(IN UINT8 Index);
typedef UINT64  (EFIAPI *MEM_MSR_READ)(IN UINT32 Msr);
typedef VOID    (EFIAPI *MEM_MSR_WRITE)(IN UINT32 Msr, IN UINT32 Low, IN UINT32 High);
typedef VOID    (EFIAPI *MEM_IO_DELAY)(VOID);
typedef VOID    (EFIAPI *MEM_SET_DRAM_RESET)(IN UINT32 Ignored, IN UINT32 Level);

///
/// The 44 callbacks, in slot order (slot = offset in this table).
///
typedef struct {
  MEM_IO_READ8           IoRead8;             // 0x00
  MEM_IO_READ16          IoRead16;            // 0x04
  MEM_IO_READ32          IoRead32;            // 0x08
  MEM_IO_WRITE8          IoWrite8;            // 0x0C
  MEM_IO_WRITE16         IoWrite16;           // 0x10
  MEM_IO_WRITE32         IoWrite32;           // 0x14
  MEM_MMIO_READ8         MmioRead8;           // 0x18
  MEM_MMIO_READ16        MmioRead16;          // 0x1C
  MEM_MMIO_READ32        MmioRead32;          // 0x20
  MEM_MMIO_READ64        MmioRead64;          // 0x24
  MEM_MMIO_WRITE8        MmioWrite8;          // 0x28
  MEM_MMIO_WRITE16       MmioWrite16;         // 0x2C
  MEM_MMIO_WRITE32       MmioWrite32;         // 0x30
  MEM_MMIO_WRITE64       MmioWrite64;         // 0x34
  MEM_SMBUS_READ8        SmbusReadByte;       // 0x38
  MEM_SMBUS_READ16       SmbusReadWord;       // 0x3C
  MEM_SMBUS_WRITE8       SmbusWriteByte;      // 0x40
  MEM_SMBUS_WRITE16      SmbusWriteWord;      // 0x44
  MEM_PCI_ADDRESS        GetPciCf8Address;    // 0x48
  MEM_PCI_ADDRESS        GetPciExpressOffset; // 0x4C
  MEM_GET_RTC_TIME       GetRtcTime;          // 0x50
  MEM_GET_TIME_MS        GetTimeMs;           // 0x54
  MEM_COPY               CopyMemory;          // 0x58
  MEM_SET8               SetMemory8;          // 0x5C
  MEM_SET16              SetMemory16;         // 0x60
  MEM_SET32              SetMemory32;         // 0x64
  MEM_SHIFT64            LeftShift64;         // 0x68
  MEM_SHIFT64            RightShift64;        // 0x6C
  MEM_MULTIPLY64         Multiply64;          // 0x70
  MEM_DIVIDE64           Divide64;            // 0x74
  MEM_READ_SPD           ReadSpd;             // 0x78
  MEM_GET_RANDOM32       GetRandom32;         // 0x7C
  MEM_CPU_MAILBOX_READ   CpuMailboxRead;      // 0x80
  MEM_CPU_MAILBOX_WRITE  CpuMailboxWrite;     // 0x84
  MEM_RETURN_SECOND      ReturnSecond;        // 0x88
  MEM_RETURN_THIRD       ReturnThird;         // 0x8C
  MEM_CHECKPOINT         CheckpointHook;      // 0x90
  MEM_CHECKPOINT         ReportCheckpoint;    // 0x94
  MEM_DEBUG_PRINT        DebugPrint;          // 0x98
  MEM_CMOS_READ          CmosRead;            // 0x9C
  MEM_MSR_READ           MsrRead;             // 0xA0
  MEM_MSR_WRITE          MsrWrite;            // 0xA4
  MEM_IO_DELAY           IoDelay;             // 0xA8
  MEM_SET_DRAM_RESET     SetDramReset;        // 0xAC
} MEMORY_PLATFORM_CALLBACKS;

#define MEMORY_PLATFORM_CALLBACK_COUNT  44
#define MEMORY_INIT_SERVICE_COUNT       9

typedef VOID (EFIAPI *MEMORY_INIT_SERVICE)(IN VOID *MrcData);

#define MEMORY_SPD_AREA_SIZE        0x800
#define MEMORY_SPD_IMAGE_SIZE       0x200
#define MEMORY_DQ_BYTE_MAP_SIZE     0x18
#define MEMORY_DQS_MAP_SIZE         0x10
#define MEMORY_COMPENSATION_SIZE    0x10

#pragma pack(push, 1)
typedef struct {
  POLICY_BLOCK_HEADER        Header;                          // +0x00
  MEMORY_PLATFORM_CALLBACKS  Callbacks;                       // +0x1C
  MEMORY_INIT_SERVICE        Services[MEMORY_INIT_SERVICE_COUNT];  // +0xCC, written by memory initialisation
  UINT8                      *SpdImages;                      // +0xF0, four 0x200-byte images
  UINT8                      *DqByteMap;                      // +0xF4, two channels x 12
  UINT8                      *DqsMap;                         // +0xF8, two channels x 8
  UINT8                      *Compensation;                   // +0xFC, three then five UINT16
  UINT64                     PeiMemorySize;                   // +0x100
  UINT8                      Reserved108[16];                 // +0x108
  UINT32                     Flags;                           // +0x118, bit 0: clean memory requested
  UINT8                      MemoryDownMode;                  // +0x11C, 3 by default, 0 after memory-down data
  UINT8                      Reserved11D[3];
} MEMORY_PLATFORM_BLOCK;
#pragma pack(pop)

#define MEMORY_PLATFORM_CLEAN_MEMORY  BIT0

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (MEMORY_PLATFORM_CALLBACKS) == 0xB0, "MEMORY_PLATFORM_CALLBACKS size");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SmbusReadByte) == 0x38, "MEMORY_PLATFORM_CALLBACKS.SmbusReadByte");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, ReadSpd) == 0x78, "MEMORY_PLATFORM_CALLBACKS.ReadSpd");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CheckpointHook) == 0x90, "MEMORY_PLATFORM_CALLBACKS.CheckpointHook");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SetDramReset) == 0xAC, "MEMORY_PLATFORM_CALLBACKS.SetDramReset");
STATIC_ASSERT (sizeof (MEMORY_PLATFORM_BLOCK) == MEMORY_PLATFORM_BLOCK_SIZE, "MEMORY_PLATFORM_BLOCK size");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Callbacks) == 0x1C, "MEMORY_PLATFORM_BLOCK.Callbacks");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Services) == 0xCC, "MEMORY_PLATFORM_BLOCK.Services");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Services[8]) == 0xEC, "MEMORY_PLATFORM_BLOCK.Services[8]");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, SpdImages) == 0xF0, "MEMORY_PLATFORM_BLOCK.SpdImages");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Compensation) == 0xFC, "MEMORY_PLATFORM_BLOCK.Compensation");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, PeiMemorySize) == 0x100, "MEMORY_PLATFORM_BLOCK.PeiMemorySize");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Flags) == 0x118, "MEMORY_PLATFORM_BLOCK.Flags");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, MemoryDownMode) == 0x11C, "MEMORY_PLATFORM_BLOCK.MemoryDownMode");
#endif

#endif
