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

// EFIAPI fixes the calling convention on every type here, so the memory-init code and the platform
// agree on how arguments pass even when they are built separately. The port is a UINT32 although
// x86 I/O ports are 16 bits wide.
typedef UINT8   (EFIAPI *MEM_IO_READ8)(IN UINT32 Port);
typedef UINT16  (EFIAPI *MEM_IO_READ16)(IN UINT32 Port);
typedef UINT32  (EFIAPI *MEM_IO_READ32)(IN UINT32 Port);
// The port writes return a value of the written width, unlike the MMIO writes below, which return
// nothing. The two families therefore need different function types.
typedef UINT8   (EFIAPI *MEM_IO_WRITE8)(IN UINT32 Port, IN UINT8 Value);
typedef UINT16  (EFIAPI *MEM_IO_WRITE16)(IN UINT32 Port, IN UINT16 Value);
typedef UINT32  (EFIAPI *MEM_IO_WRITE32)(IN UINT32 Port, IN UINT32 Value);
// Addresses are 32 bits wide in all the MMIO types, the 64-bit accesses included, so registers
// above 4 GB cannot be reached through these callbacks.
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
// The data take up the return value, so success or failure comes back through Status; the data
// word alone does not show that a transfer failed. With the address form above, command 0x20 at
// device address 0xA0 is passed as 0x20A0.
typedef UINT16  (EFIAPI *MEM_SMBUS_READ16)(IN UINT32 Address, OUT EFI_STATUS *Status);
// Writes follow the same pattern as the reads: a value of the data's width is returned and the
// outcome goes to Status.
typedef UINT8   (EFIAPI *MEM_SMBUS_WRITE8)(IN UINT32 Address, IN UINT8 Value, OUT EFI_STATUS *Status);
typedef UINT16  (EFIAPI *MEM_SMBUS_WRITE16)(IN UINT32 Address, IN UINT16 Value, OUT EFI_STATUS *Status);
/// Each argument counts by its low 8 bits.
typedef UINT32  (EFIAPI *MEM_PCI_ADDRESS)(IN UINT32 Bus, IN UINT32 Device, IN UINT32 Function, IN UINT32 Register);
// Six separate outputs, no structure. Year is the one 16-bit value, so a full four-digit year
// fits; passing a pointer to a byte there would let the callee write past it.
typedef VOID    (EFIAPI *MEM_GET_RTC_TIME)(OUT UINT8 *Second, OUT UINT8 *Minute, OUT UINT8 *Hour, OUT UINT8 *Day,
                                           OUT UINT8 *Month, OUT UINT16 *Year);
// Takes the memory-init data pointer, unlike most of these helpers, so an implementation can use
// fields kept in that data when it works out the time.
typedef UINT64  (EFIAPI *MEM_GET_TIME_MS)(IN VOID *MrcData);
typedef VOID    (EFIAPI *MEM_COPY)(OUT VOID *Destination, IN CONST VOID *Source, IN UINT32 Count);
// The count comes before the value, the reverse of the C library's memset. Both are integers, so
// swapped arguments would compile without an error.
typedef VOID    (EFIAPI *MEM_SET8)(OUT VOID *Buffer, IN UINT32 Count, IN UINT8 Value);
// The 16-bit and 32-bit fills return a pointer, while the 8-bit fill and the copy return nothing,
// so a function written for one type does not fit the other.
typedef VOID   *(EFIAPI *MEM_SET16)(OUT VOID *Buffer, IN UINT32 Count, IN UINT16 Value);
typedef VOID   *(EFIAPI *MEM_SET32)(OUT VOID *Buffer, IN UINT32 Count, IN UINT32 Value);
// One type serves both the LeftShift64 and the RightShift64 slot. The direction depends on the
// slot alone, and the compiler cannot notice if the two are exchanged.
typedef UINT64  (EFIAPI *MEM_SHIFT64)(IN UINT64 Value, IN UINT32 Count);
// Only the first factor is 64 bits wide. A factor that may exceed 32 bits has to go in Value,
// since Multiplier would cut it off.
typedef UINT64  (EFIAPI *MEM_MULTIPLY64)(IN UINT64 Value, IN UINT32 Multiplier);
// OPTIONAL marks that a caller may pass NULL for Remainder, so an implementation has to test the
// pointer before it stores there.
typedef UINT64  (EFIAPI *MEM_DIVIDE64)(IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);
/// Range tables: entries of 8 bytes {UINT16 first, UINT16 last, UINT8 boot mask, 3 bytes}.
typedef BOOLEAN (EFIAPI *MEM_READ_SPD)(IN UINT32 BootIndex, IN UINT8 SmbusAddress, OUT UINT8 *Spd,
                                       IN CONST VOID *Ddr3Ranges, IN UINT32 Ddr3Length,
                                       IN CONST VOID *Ddr4Ranges, IN UINT32 Ddr4Length,
                                       IN CONST VOID *Lpddr3Ranges, IN UINT32 Lpddr3Length);
// The return value tells whether a number was obtained, and the number itself goes to Value. A
// caller has to look at the result before using Value.
typedef BOOLEAN (EFIAPI *MEM_GET_RANDOM32)(OUT UINT32 *Value);
// Two outcomes come back: the EFI_STATUS of the call and the mailbox's own status through
// MailboxStatus. A caller that checks just one of them can miss an error reported in the other.
typedef EFI_STATUS (EFIAPI *MEM_CPU_MAILBOX_READ)(IN UINT32 Type, IN UINT32 Command, OUT UINT32 *Data, OUT UINT32 *MailboxStatus);
typedef EFI_STATUS (EFIAPI *MEM_CPU_MAILBOX_WRITE)(IN UINT32 Type, IN UINT32 Command, IN UINT32 Data, OUT UINT32 *MailboxStatus);
typedef UINT32  (EFIAPI *MEM_RETURN_SECOND)(IN UINT32 A, IN UINT32 B);
typedef UINT32  (EFIAPI *MEM_RETURN_THIRD)(IN UINT32 A, IN UINT32 B, IN UINT32 C);
/// Step hook: for step 0x47 it first calls the ninth memory-init service; returns 0.
typedef UINT32  (EFIAPI *MEM_STEP_HOOK)(IN VOID *MrcData, IN UINT32 StepId, IN UINT32 Reserved);
// The code is 16 bits wide, the same width as the last-checkpoint field at
// MEMORY_INIT_DATA_LAST_CHECKPOINT. The step hook above takes a 32-bit step instead.
typedef VOID    (EFIAPI *MEM_CHECKPOINT)(IN VOID *MrcData, IN UINT16 Code);
// Takes a format string and no variable arguments, so by this type a conversion such as %d would
// have no value to print. Text has to arrive already formatted.
typedef VOID    (EFIAPI *MEM_DEBUG_PRINT)(IN CONST CHAR8 *Format);
typedef UINT8   (EFIAPI *MEM_CMOS_READ)(IN UINT8 Index);
typedef UINT64  (EFIAPI *MEM_MSR_READ)(IN UINT32 Msr);
// Reading an MSR gives one 64-bit value, but writing takes two halves. To write
// 0x0000000100000002, pass Low = 2 and High = 1; a read-modify-write has to split the value
// itself.
typedef VOID    (EFIAPI *MEM_MSR_WRITE)(IN UINT32 Msr, IN UINT32 Low, IN UINT32 High);
typedef VOID    (EFIAPI *MEM_IO_DELAY)(VOID);
// The level is the second argument; the first one is there to keep the expected signature.
typedef VOID    (EFIAPI *MEM_SET_DRAM_RESET)(IN UINT32 Ignored, IN UINT32 Level);

///
/// The 44 callbacks, in slot order (slot = offset in this table).
///
typedef struct {
  // Memory initialisation reaches a callback by its position, so members must not be inserted,
  // removed or reordered. With 4-byte pointers the offset is the index times 4: GetTimeMs has
  // index 21 and so sits at 0x54.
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
  // This slot and the next share one signature but stand for two forms of a PCI configuration
  // address. Exchanging them would compile and then give wrong register addresses.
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
  // Not the same as ReportCheckpoint in the next slot: this one takes a 32-bit step and returns a
  // value, while the other takes a 16-bit code and returns nothing.
  MEM_STEP_HOOK          CheckpointHook;      // 0x90
  MEM_CHECKPOINT         ReportCheckpoint;    // 0x94
  MEM_DEBUG_PRINT        DebugPrint;          // 0x98
  MEM_CMOS_READ          CmosRead;            // 0x9C
  MEM_MSR_READ           MsrRead;             // 0xA0
  MEM_MSR_WRITE          MsrWrite;            // 0xA4
  MEM_IO_DELAY           IoDelay;             // 0xA8
  // The last slot: 0xAC plus one 4-byte pointer gives the table size of 0xB0, which is 44 times 4.
  MEM_SET_DRAM_RESET     SetDramReset;        // 0xAC
} MEMORY_PLATFORM_CALLBACKS;

// No assert in this header compares this count with the structure, so a change to the callback
// table has to be made here as well.
#define MEMORY_PLATFORM_CALLBACK_COUNT  44
// Sets the length of the Services array and so the place of all that follows it: 9 pointers of 4
// bytes take 0x24 bytes, from 0xCC up to 0xF0.
#define MEMORY_INIT_SERVICE_COUNT       9

/// The ninth service (+0xEC) is the late hook the step hook calls for step 0x47.
typedef VOID (EFIAPI *MEMORY_INIT_SERVICE)(IN VOID *MrcData);

// Room for four images of MEMORY_SPD_IMAGE_SIZE. Image n starts at n times 0x200, so the third one
// (n = 2) starts at 0x400.
#define MEMORY_SPD_AREA_SIZE        0x800
#define MEMORY_SPD_IMAGE_SIZE       0x200
// 0x18 is 24 bytes, 12 for each of the two channels; the DQS map below is 16 bytes, 8 for each
// channel.
#define MEMORY_DQ_BYTE_MAP_SIZE     0x18
#define MEMORY_DQS_MAP_SIZE         0x10
// Eight UINT16 values: the first three fill bytes 0 to 5, and the group of five starts at byte 6.
#define MEMORY_COMPENSATION_SIZE    0x10

/// Memory-init data fields the callbacks use.
#define MEMORY_INIT_DATA_REFERENCE_CLOCK  0x18BD    ///< UINT32, Hz (0 while not known)
// A byte offset into the memory-init data, not a value, so it has to be added to the data's base
// address and read as 16 bits.
#define MEMORY_INIT_DATA_LAST_CHECKPOINT  0x24D2    ///< UINT16
// A step number, not an offset like the two definitions above; it is what the step hook's StepId
// is compared with.
#define MEMORY_INIT_LATE_HOOK_STEP        0x47

/// One entry of an SPD range table: bytes First..Last are read when bit
/// (boot index) of BootMask is set.
typedef struct {
  // Both ends are included: First = 0 and Last = 0x7F cover 128 bytes. BootMask has eight bits, so
  // boot indexes 0 to 7 can be selected; a mask of 0x05 picks indexes 0 and 2.
  UINT16  First;
  UINT16  Last;
  UINT8   BootMask;
  // Fills the entry up to 8 bytes. Without it the size would be 6, and a reader stepping through a
  // table in 8-byte entries would lose its place.
  UINT8   Reserved[3];
} SPD_READ_RANGE;

#pragma pack(push, 1)
typedef struct {
  // Packing keeps the members back to back, so each offset is the sum of the sizes before it: 0x1C
  // of header plus 0xB0 of callbacks puts Services at 0xCC, and the whole block ends at 0x120.
  POLICY_BLOCK_HEADER        Header;                          // +0x00
  MEMORY_PLATFORM_CALLBACKS  Callbacks;                       // +0x1C
  // Data flow here is the reverse of Callbacks: the platform fills the callbacks before memory
  // initialisation, which then writes these. Code that uses Services[8] depends on that write
  // having taken place.
  MEMORY_INIT_SERVICE        Services[MEMORY_INIT_SERVICE_COUNT];  // +0xCC, written by memory initialisation
  // This and the next three members hold addresses of buffers outside the block. Copying the block
  // copies the pointers, not the data, so the buffers have to outlive every use of any copy.
  UINT8                      *SpdImages;                      // +0xF0, four 0x200-byte images
  UINT8                      *DqByteMap;                      // +0xF4, two channels x 12
  UINT8                      *DqsMap;                         // +0xF8, two channels x 8
  UINT8                      *Compensation;                   // +0xFC, three then five UINT16
  UINT64                     PeiMemorySize;                   // +0x100
  UINT8                      Reserved108[16];                 // +0x108
  // Test or set the request with MEMORY_PLATFORM_CLEAN_MEMORY so that the other bits keep their
  // values.
  UINT32                     Flags;                           // +0x118, bit 0: clean memory requested
  UINT8                      MemoryDownMode;                  // +0x11C, 3 by default, 0 after memory-down data
  UINT8                      Reserved11D[3];
} MEMORY_PLATFORM_BLOCK;
#pragma pack(pop)

#define MEMORY_PLATFORM_CLEAN_MEMORY  BIT0

// Stands outside the 32-bit condition below because the entry holds no pointers, so its size is
// the same in every build.
STATIC_ASSERT (sizeof (SPD_READ_RANGE) == 8, "SPD_READ_RANGE size");

#if defined (MDE_CPU_IA32)
// Checked for 32-bit builds only: with 8-byte pointers the same 44 members would take 0x160 bytes
// and every offset after the first would differ.
STATIC_ASSERT (sizeof (MEMORY_PLATFORM_CALLBACKS) == 0xB0, "MEMORY_PLATFORM_CALLBACKS size");
// The size check cannot see two members that changed places, as the total stays 0xB0. The separate
// offset checks catch that, so a new or moved slot needs its line here too.
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoRead8) == 0x00, "MEMORY_PLATFORM_CALLBACKS.IoRead8");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoRead16) == 0x04, "MEMORY_PLATFORM_CALLBACKS.IoRead16");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoRead32) == 0x08, "MEMORY_PLATFORM_CALLBACKS.IoRead32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoWrite8) == 0x0C, "MEMORY_PLATFORM_CALLBACKS.IoWrite8");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoWrite16) == 0x10, "MEMORY_PLATFORM_CALLBACKS.IoWrite16");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoWrite32) == 0x14, "MEMORY_PLATFORM_CALLBACKS.IoWrite32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioRead8) == 0x18, "MEMORY_PLATFORM_CALLBACKS.MmioRead8");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioRead16) == 0x1C, "MEMORY_PLATFORM_CALLBACKS.MmioRead16");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioRead32) == 0x20, "MEMORY_PLATFORM_CALLBACKS.MmioRead32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioRead64) == 0x24, "MEMORY_PLATFORM_CALLBACKS.MmioRead64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioWrite8) == 0x28, "MEMORY_PLATFORM_CALLBACKS.MmioWrite8");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioWrite16) == 0x2C, "MEMORY_PLATFORM_CALLBACKS.MmioWrite16");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioWrite32) == 0x30, "MEMORY_PLATFORM_CALLBACKS.MmioWrite32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MmioWrite64) == 0x34, "MEMORY_PLATFORM_CALLBACKS.MmioWrite64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SmbusReadByte) == 0x38, "MEMORY_PLATFORM_CALLBACKS.SmbusReadByte");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SmbusReadWord) == 0x3C, "MEMORY_PLATFORM_CALLBACKS.SmbusReadWord");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SmbusWriteByte) == 0x40, "MEMORY_PLATFORM_CALLBACKS.SmbusWriteByte");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SmbusWriteWord) == 0x44, "MEMORY_PLATFORM_CALLBACKS.SmbusWriteWord");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, GetPciCf8Address) == 0x48, "MEMORY_PLATFORM_CALLBACKS.GetPciCf8Address");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, GetPciExpressOffset) == 0x4C, "MEMORY_PLATFORM_CALLBACKS.GetPciExpressOffset");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, GetRtcTime) == 0x50, "MEMORY_PLATFORM_CALLBACKS.GetRtcTime");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, GetTimeMs) == 0x54, "MEMORY_PLATFORM_CALLBACKS.GetTimeMs");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CopyMemory) == 0x58, "MEMORY_PLATFORM_CALLBACKS.CopyMemory");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SetMemory8) == 0x5C, "MEMORY_PLATFORM_CALLBACKS.SetMemory8");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SetMemory16) == 0x60, "MEMORY_PLATFORM_CALLBACKS.SetMemory16");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SetMemory32) == 0x64, "MEMORY_PLATFORM_CALLBACKS.SetMemory32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, LeftShift64) == 0x68, "MEMORY_PLATFORM_CALLBACKS.LeftShift64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, RightShift64) == 0x6C, "MEMORY_PLATFORM_CALLBACKS.RightShift64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, Multiply64) == 0x70, "MEMORY_PLATFORM_CALLBACKS.Multiply64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, Divide64) == 0x74, "MEMORY_PLATFORM_CALLBACKS.Divide64");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, ReadSpd) == 0x78, "MEMORY_PLATFORM_CALLBACKS.ReadSpd");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, GetRandom32) == 0x7C, "MEMORY_PLATFORM_CALLBACKS.GetRandom32");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CpuMailboxRead) == 0x80, "MEMORY_PLATFORM_CALLBACKS.CpuMailboxRead");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CpuMailboxWrite) == 0x84, "MEMORY_PLATFORM_CALLBACKS.CpuMailboxWrite");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, ReturnSecond) == 0x88, "MEMORY_PLATFORM_CALLBACKS.ReturnSecond");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, ReturnThird) == 0x8C, "MEMORY_PLATFORM_CALLBACKS.ReturnThird");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CheckpointHook) == 0x90, "MEMORY_PLATFORM_CALLBACKS.CheckpointHook");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, ReportCheckpoint) == 0x94, "MEMORY_PLATFORM_CALLBACKS.ReportCheckpoint");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, DebugPrint) == 0x98, "MEMORY_PLATFORM_CALLBACKS.DebugPrint");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, CmosRead) == 0x9C, "MEMORY_PLATFORM_CALLBACKS.CmosRead");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MsrRead) == 0xA0, "MEMORY_PLATFORM_CALLBACKS.MsrRead");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, MsrWrite) == 0xA4, "MEMORY_PLATFORM_CALLBACKS.MsrWrite");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, IoDelay) == 0xA8, "MEMORY_PLATFORM_CALLBACKS.IoDelay");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_CALLBACKS, SetDramReset) == 0xAC, "MEMORY_PLATFORM_CALLBACKS.SetDramReset");
// Ties the structure to the size constant, so that space reserved by the constant matches what the
// structure covers.
STATIC_ASSERT (sizeof (MEMORY_PLATFORM_BLOCK) == MEMORY_PLATFORM_BLOCK_SIZE, "MEMORY_PLATFORM_BLOCK size");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Callbacks) == 0x1C, "MEMORY_PLATFORM_BLOCK.Callbacks");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Services) == 0xCC, "MEMORY_PLATFORM_BLOCK.Services");
// Checks the last array element on its own because the step hook relies on it: 0xCC + 8 * 4 =
// 0xEC.
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Services[8]) == 0xEC, "MEMORY_PLATFORM_BLOCK.Services[8]");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, SpdImages) == 0xF0, "MEMORY_PLATFORM_BLOCK.SpdImages");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, DqByteMap) == 0xF4, "MEMORY_PLATFORM_BLOCK.DqByteMap");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, DqsMap) == 0xF8, "MEMORY_PLATFORM_BLOCK.DqsMap");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Compensation) == 0xFC, "MEMORY_PLATFORM_BLOCK.Compensation");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, PeiMemorySize) == 0x100, "MEMORY_PLATFORM_BLOCK.PeiMemorySize");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, Flags) == 0x118, "MEMORY_PLATFORM_BLOCK.Flags");
STATIC_ASSERT (OFFSET_OF (MEMORY_PLATFORM_BLOCK, MemoryDownMode) == 0x11C, "MEMORY_PLATFORM_BLOCK.MemoryDownMode");
#endif

#endif
