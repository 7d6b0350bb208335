/** @file
  MEMORY_PLATFORM_BLOCK: its default loader, the 44 platform callbacks
  through which memory initialisation reaches the platform, and the
  default memory-down data (compensation values, DQ and DQS maps, the
  LPDDR3 SPD image) copied into the block's buffers.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>

// Supplies the functions and default data through which memory initialisation works with the
// platform. LoadMemoryPlatformDefaults allocates the block's buffers; FillMemoryPlatformCallbacks
// must come after it, because it copies the callback table and then fills just those buffers that
// exist. Many callbacks are thin wrappers that give library calls the signature the table needs.
// The checkpoint callbacks instead look up the installed pre-memory policy on each call, so they
// also work, with less effect, while there is none.
#define POST_CODE_PORT           0x80
#define IO_DELAY_PORT            0x99
#define RTC_INDEX_PORT           0x70
#define RTC_DATA_PORT            0x71
#define CMOS_LOWER_INDEX_PORT    0x74
#define CMOS_LOWER_DATA_PORT     0x75
#define CMOS_UPPER_INDEX_PORT    0x76
#define CMOS_UPPER_DATA_PORT     0x77
#define RTC_REGISTER_A           0x0A
#define RTC_REGISTER_B           0x0B
#define RTC_REGISTER_C           0x0C
#define RTC_REGISTER_D           0x0D
#define RTC_UPDATE_IN_PROGRESS   BIT7
#define RTC_UPDATE_POLLS         0xFFFFF
#define MSR_PLATFORM_INFO        0xCE
#define PWRM_DRAM_RESET_CONTROL  0x3C
#define DRAM_RESET_LEVEL_BIT     26
#define MCHBAR_CHECKPOINT        0x5428
#define RDRAND_ATTEMPTS          10

namespace {

//
// Default memory-down data.
//
CONST UINT8  mDefaultCompensation[MEMORY_COMPENSATION_SIZE] = {
  0xC8, 0x00, 0x51, 0x00, 0xA2, 0x00,                                  // 200, 81, 162
  0x64, 0x00, 0x28, 0x00, 0x28, 0x00, 0x17, 0x00, 0x28, 0x00           // 100, 40, 40, 23, 40
};
// Three little-endian 16-bit values, 0x00C8, 0x0051 and 0x00A2, make up these 6 bytes; the
// remaining five values start right after them.
#define COMPENSATION_FIRST_PART  6

CONST UINT8  mDefaultDqByteMap[MEMORY_DQ_BYTE_MAP_SIZE] = {
  0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00,
  0x33, 0xCC, 0x00, 0xCC, 0x33, 0xCC, 0x33, 0x00, 0xFF, 0x00, 0xFF, 0x00
};

CONST UINT8  mDefaultDqsMap[MEMORY_DQS_MAP_SIZE] = {
  0x00, 0x01, 0x03, 0x02, 0x04, 0x05, 0x06, 0x07, 0x01, 0x00, 0x04, 0x05, 0x02, 0x03, 0x06, 0x07
};

/// The default LPDDR3 image: these bytes, a blank part number, zeros elsewhere.
CONST UINT8  mDefaultSpdHead[] = {
  0x24, 0x20, 0x0F, 0x0E, 0x14, 0x11, 0x95, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0B, 0x23, 0x00, 0x00,
  0x00, 0x00, 0x0A, 0xFF, 0x54, 0x00, 0x00, 0x00, 0x78, 0x00, 0x90, 0xA8, 0x90, 0x10, 0x04, 0xE0,
  0x01
};
#define DEFAULT_SPD_BYTE_7C        0x7C
#define DEFAULT_SPD_BYTE_145       0x145
#define DEFAULT_SPD_PART_NUMBER    0x149
#define DEFAULT_SPD_PART_LENGTH    20
// Slot numbers within the SPD area, the same two slots that ApplyMemoryDownData rewrites from the
// strap catalogue.
#define DEFAULT_SPD_IMAGE_SLOT_A   0
#define DEFAULT_SPD_IMAGE_SLOT_B   2

VOID
CopyDefaultSpdImage (
  OUT UINT8  *Image
  )
{
  // Clearing comes first because the pieces leave gaps: the head covers bytes 0 to 0x20, and after
  // it only 0x7C, 0x145 and the blanks at 0x149 to 0x15C are set.
  ZeroMem (Image, MEMORY_SPD_IMAGE_SIZE);
  CopyMem (Image, mDefaultSpdHead, sizeof (mDefaultSpdHead));
  Image[DEFAULT_SPD_BYTE_7C]  = 0x7F;
  Image[DEFAULT_SPD_BYTE_145] = 0x55;
  SetMem (Image + DEFAULT_SPD_PART_NUMBER, DEFAULT_SPD_PART_LENGTH, ' ');
}

//
// Port, MMIO, PCI address and arithmetic callbacks.
//
UINT8  EFIAPI CbIoRead8 (UINT32 Port) { return IoRead8 (Port); }
UINT16 EFIAPI CbIoRead16 (UINT32 Port) { return IoRead16 (Port); }
UINT32 EFIAPI CbIoRead32 (UINT32 Port) { return IoRead32 (Port); }
UINT8  EFIAPI CbIoWrite8 (UINT32 Port, UINT8 Value) { return IoWrite8 (Port, Value); }
UINT16 EFIAPI CbIoWrite16 (UINT32 Port, UINT16 Value) { return IoWrite16 (Port, Value); }
UINT32 EFIAPI CbIoWrite32 (UINT32 Port, UINT32 Value) { return IoWrite32 (Port, Value); }
// The MMIO callbacks take 32-bit addresses, so they reach registers below 4 GB.
UINT8  EFIAPI CbMmioRead8 (UINT32 Address) { return MmioRead8 (Address); }
UINT16 EFIAPI CbMmioRead16 (UINT32 Address) { return MmioRead16 (Address); }
UINT32 EFIAPI CbMmioRead32 (UINT32 Address) { return MmioRead32 (Address); }
UINT64 EFIAPI CbMmioRead64 (UINT32 Address) { return MmioRead64 (Address); }
VOID   EFIAPI CbMmioWrite8 (UINT32 Address, UINT8 Value) { MmioWrite8 (Address, Value); }
VOID   EFIAPI CbMmioWrite16 (UINT32 Address, UINT16 Value) { MmioWrite16 (Address, Value); }
VOID   EFIAPI CbMmioWrite32 (UINT32 Address, UINT32 Value) { MmioWrite32 (Address, Value); }
VOID   EFIAPI CbMmioWrite64 (UINT32 Address, UINT64 Value) { MmioWrite64 (Address, Value); }

UINT32
EFIAPI
GetPciCf8Address (
  IN UINT32  Bus,
  IN UINT32  Device,
  IN UINT32  Function,
  IN UINT32  Register
  )
{
  // Bit 31 is the enable bit of the legacy configuration address port. Bus 0, device 0x1F,
  // function 3, register 0x40 gives 0x8000FB40.
  return 0x80000000U | ((Bus & 0xFF) << 16) | ((Device & 0x1F) << 11) | ((Function & 0x07) << 8) | (Register & 0xFF);
}

UINT32
EFIAPI
GetPciExpressOffset (
  IN UINT32  Bus,
  IN UINT32  Device,
  IN UINT32  Function,
  IN UINT32  Register
  )
{
  // An offset without a base address, laid out as 1 MB per bus, 32 KB per device and 4 KB per
  // function. Bus 0, device 0x1F, function 3, register 0x40 gives 0xFB040. The low 8 bits of
  // Register are used.
  return ((Bus & 0xFF) << 20) | ((Device & 0xFF) << 15) | ((Function & 0xFF) << 12) | (Register & 0xFF);
}

VOID   EFIAPI CbCopyMemory (VOID *Destination, CONST VOID *Source, UINT32 Count) { CopyMem (Destination, Source, Count); }
VOID   EFIAPI CbSetMemory8 (VOID *Buffer, UINT32 Count, UINT8 Value) { SetMem (Buffer, Count, Value); }
// Count is in elements while the library wants bytes, hence the scaling here and in the 32-bit
// variant: a Count of 4 fills 8 bytes here and 16 there.
VOID  *EFIAPI CbSetMemory16 (VOID *Buffer, UINT32 Count, UINT16 Value) { return SetMem16 (Buffer, (UINTN)Count * 2, Value); }
VOID  *EFIAPI CbSetMemory32 (VOID *Buffer, UINT32 Count, UINT32 Value) { return SetMem32 (Buffer, (UINTN)Count * 4, Value); }
UINT64 EFIAPI CbLeftShift64 (UINT64 Value, UINT32 Count) { return LShiftU64 (Value, Count); }
UINT64 EFIAPI CbRightShift64 (UINT64 Value, UINT32 Count) { return RShiftU64 (Value, Count); }
UINT64 EFIAPI CbMultiply64 (UINT64 Value, UINT32 Multiplier) { return MultU64x32 (Value, Multiplier); }
UINT64 EFIAPI CbDivide64 (UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) { return DivU64x64Remainder (Dividend, Divisor, Remainder); }
UINT32 EFIAPI ReturnSecond (UINT32 A, UINT32 B) { return B; }
UINT32 EFIAPI ReturnThird (UINT32 A, UINT32 B, UINT32 C) { return C; }
VOID   EFIAPI DebugPrintNothing (CONST CHAR8 *Format) {}
UINT64 EFIAPI CbMsrRead (UINT32 Msr) { return AsmReadMsr64 (Msr); }
// Joins the two halves into one value: Low 1 and High 2 write 0x0000000200000001.
VOID   EFIAPI CbMsrWrite (UINT32 Msr, UINT32 Low, UINT32 High) { AsmWriteMsr64 (Msr, LShiftU64 (High, 32) | Low); }
// The time the port read takes is the delay; the value read means nothing.
VOID   EFIAPI IoDelay (VOID) { (VOID)IoRead8 (IO_DELAY_PORT); }

//
// Clock, CMOS, random numbers.
//
UINT8
ReadRtcRegister (
  IN UINT8  Register
  )
{
  // The index write selects the register that the data port then reaches, so the two accesses must
  // stay together and in this order.
  IoWrite8 (RTC_INDEX_PORT, Register);
  return IoRead8 (RTC_DATA_PORT);
}

VOID
WriteRtcRegister (
  IN UINT8  Register,
  IN UINT8  Value
  )
{
  IoWrite8 (RTC_INDEX_PORT, Register);
  IoWrite8 (RTC_DATA_PORT, Value);
}

UINT8
FromBcd (
  IN UINT8  Value
  )
{
  // Each nibble is one decimal digit: 0x59 becomes 5 * 10 + 9 = 59.
  return (UINT8)((Value >> 4) * 10 + (Value & 0x0F));
}

VOID
EFIAPI
GetRtcTime (
  OUT UINT8   *Second,
  OUT UINT8   *Minute,
  OUT UINT8   *Hour,
  OUT UINT8   *Day,
  OUT UINT8   *Month,
  OUT UINT16  *Year
  )
{
  UINT32  Poll = 0;

  // Fields read during an update can be inconsistent, so wait for the flag to clear. The poll
  // limit keeps a stuck clock from hanging the boot.
  while ((Poll < RTC_UPDATE_POLLS) && ((ReadRtcRegister (RTC_REGISTER_A) & RTC_UPDATE_IN_PROGRESS) != 0)) {
    Poll++;
  }

  if (Poll == RTC_UPDATE_POLLS) {
    //
    // The clock never finished an update: set it up again (24-hour mode,
    // the standard divider) and clear its pending flags.
    //
    WriteRtcRegister (RTC_REGISTER_B, 0x82);
    // Register B was just written with bit 7 set, which holds off clock updates while the divider
    // changes.
    WriteRtcRegister (RTC_REGISTER_A, 0x26);
    (VOID)ReadRtcRegister (RTC_REGISTER_C);
    (VOID)ReadRtcRegister (RTC_REGISTER_D);
    // Dropping bit 7 lets the clock run again. The remaining value keeps 24-hour mode and BCD
    // fields, the format FromBcd expects.
    WriteRtcRegister (RTC_REGISTER_B, 0x02);
  }

  *Second = FromBcd (ReadRtcRegister (0));
  *Minute = FromBcd (ReadRtcRegister (2));
  *Hour   = FromBcd (ReadRtcRegister (4));
  *Day    = FromBcd (ReadRtcRegister (7));
  *Month  = FromBcd (ReadRtcRegister (8));
  *Year   = (UINT16)(2000 + FromBcd (ReadRtcRegister (9)));
}

// Converts the time-stamp counter to milliseconds. Ticks per millisecond are the reference clock
// in kHz times the ratio in bits 8-15 of the platform information MSR: 100000000 Hz and ratio 24
// give 2400000, so a counter of 4800000000 reads as 2000 ms.
UINT64
EFIAPI
GetTimeMs (
  IN VOID  *MrcData
  )
{
  UINT32  ReferenceHz = ReadUnaligned32 ((CONST UINT32 *)((UINT8 *)MrcData + MEMORY_INIT_DATA_REFERENCE_CLOCK));
  UINT32  Ratio       = (UINT32)(RShiftU64 (AsmReadMsr64 (MSR_PLATFORM_INFO), 8) & 0xFF);
  UINT64  TicksPerMs  = MultU64x32 (ReferenceHz / 1000, Ratio);

  // A reference clock below 1000 Hz or a ratio of 0 would lead to a division by zero; the time is
  // reported as 0 instead.
  if (TicksPerMs == 0) {
    return 0;
  }

  return DivU64x64Remainder (AsmReadTsc (), TicksPerMs, nullptr);
}

BOOLEAN
EFIAPI
GetRandom32 (
  OUT UINT32  *Value
  )
{
  // The random number instruction may have no value ready for a moment, so it is tried up to ten
  // times. On FALSE the caller must not use Value.
  for (UINT32 Attempt = 0; Attempt < RDRAND_ATTEMPTS; Attempt++) {
    if (AsmRdRand32 (Value)) {
      return TRUE;
    }
  }

  return FALSE;
}

UINT8
EFIAPI
CmosRead (
  IN UINT8  Index
  )
{
  // Each bank has its own index and data ports and takes a 7-bit index. Index 0x95 goes to the
  // upper bank as 0x15.
  if (Index < 0x80) {
    IoWrite8 (CMOS_LOWER_INDEX_PORT, Index);
    return IoRead8 (CMOS_LOWER_DATA_PORT);
  }

  IoWrite8 (CMOS_UPPER_INDEX_PORT, Index & 0x7F);
  return IoRead8 (CMOS_UPPER_DATA_PORT);
}

/// Drives the DRAM reset line: PWRM + 0x3C bit 26 = Level (0 or 1), in one write.
VOID
EFIAPI
SetDramReset (
  IN UINT32  Ignored,
  IN UINT32  Level
  )
{
  UINT32  Pwrm = 0;

  // Without a PWRM base there is no register to write; the reset line stays as it is and the
  // caller is not told.
  if (EFI_ERROR (ReadPwrmBase (&Pwrm)) || (Pwrm == 0)) {
    return;
  }

  // Only bit 0 of Level counts, and the register's other bits are kept. Level 1 sets 0x04000000.
  MmioAndThenOr32 (Pwrm + PWRM_DRAM_RESET_CONTROL, ~(UINT32)(1U << DRAM_RESET_LEVEL_BIT), (Level & 1) << DRAM_RESET_LEVEL_BIT);
}

//
// Progress.
//
POLICY_BLOCK_TABLE *
LocatePreMemPolicy (
  VOID
  )
{
  VOID  *Table = nullptr;

  // Fails until the policy PPI is installed, so callers must expect null.
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, &Table))) {
    return nullptr;
  }

  return (POLICY_BLOCK_TABLE *)Table;
}

// Forwards the late step to the last entry of the block's service array and ignores all other
// steps. A missing policy, block or service makes the late step do nothing as well; the result is
// 0 in each case.
UINT32
EFIAPI
CheckpointHook (
  IN VOID    *MrcData,
  IN UINT32  StepId,
  IN UINT32  Reserved
  )
{
  if (StepId != MEMORY_INIT_LATE_HOOK_STEP) {
    return 0;
  }

  POLICY_BLOCK_TABLE     *Table = LocatePreMemPolicy ();
  MEMORY_PLATFORM_BLOCK  *Block = nullptr;
  if ((Table != nullptr) && !EFI_ERROR (FindPolicyBlock (Table, &gMemoryPlatformBlockGuid, (VOID **)&Block)) &&
      (Block->Services[MEMORY_INIT_SERVICE_COUNT - 1] != nullptr))
  {
    Block->Services[MEMORY_INIT_SERVICE_COUNT - 1](MrcData);
  }

  return 0;
}

// Records a progress code in up to three places. The copy in memory initialisation's data and the
// one on the POST port need no policy; the third needs the system-agent block for its MCHBAR base
// and is skipped without it. The 16-bit port write covers ports 0x80 and 0x81.
VOID
EFIAPI
ReportCheckpoint (
  IN VOID    *MrcData,
  IN UINT16  Code
  )
{
  WriteUnaligned16 ((UINT16 *)((UINT8 *)MrcData + MEMORY_INIT_DATA_LAST_CHECKPOINT), Code);
  IoWrite16 (POST_CODE_PORT, Code);

  POLICY_BLOCK_TABLE   *Table = LocatePreMemPolicy ();
  SA_MISC_EARLY_BLOCK  *Misc  = nullptr;
  if ((Table != nullptr) && !EFI_ERROR (FindPolicyBlock (Table, &gSaMiscEarlyBlockGuid, (VOID **)&Misc))) {
    MmioWrite16 (Misc->MchBar + MCHBAR_CHECKPOINT, Code);
  }
}

// The entries are positional and must follow the member order of MEMORY_PLATFORM_CALLBACKS. Many
// share a signature, such as the two 64-bit shifts, so swapping them would still compile and call
// the wrong one.
CONST MEMORY_PLATFORM_CALLBACKS  mCallbacks = {
  CbIoRead8,       CbIoRead16,      CbIoRead32,     CbIoWrite8,     CbIoWrite16,      CbIoWrite32,
  CbMmioRead8,     CbMmioRead16,    CbMmioRead32,   CbMmioRead64,   CbMmioWrite8,     CbMmioWrite16,
  CbMmioWrite32,   CbMmioWrite64,   SmbusReadByte,  SmbusReadWord,  SmbusWriteByte,   SmbusWriteWord,
  GetPciCf8Address, GetPciExpressOffset, GetRtcTime, GetTimeMs,     CbCopyMemory,     CbSetMemory8,
  CbSetMemory16,   CbSetMemory32,   CbLeftShift64,  CbRightShift64, CbMultiply64,     CbDivide64,
  ReadSpd,         GetRandom32,     CpuMailboxRead, CpuMailboxWrite, ReturnSecond,    ReturnThird,
  CheckpointHook,  ReportCheckpoint, DebugPrintNothing, CmosRead,  CbMsrRead,        CbMsrWrite,
  IoDelay,         SetDramReset
};

}  // namespace

VOID
EFIAPI
LoadMemoryPlatformDefaults (
  IN VOID  *Block
  )
{
  MEMORY_PLATFORM_BLOCK  *Memory = (MEMORY_PLATFORM_BLOCK *)Block;

  // A failed allocation ends the function, leaving the later pointers, the memory size and the
  // mode as they were. The block must therefore arrive zeroed, so that buffers never allocated
  // read as null in FillMemoryPlatformCallbacks.
  Memory->SpdImages = (UINT8 *)AllocateZeroPool (MEMORY_SPD_AREA_SIZE);
  if (Memory->SpdImages == nullptr) {
    return;
  }

  Memory->DqByteMap = (UINT8 *)AllocateZeroPool (MEMORY_DQ_BYTE_MAP_SIZE);
  if (Memory->DqByteMap == nullptr) {
    return;
  }

  Memory->DqsMap = (UINT8 *)AllocateZeroPool (MEMORY_DQS_MAP_SIZE);
  if (Memory->DqsMap == nullptr) {
    return;
  }

  Memory->Compensation = (UINT8 *)AllocateZeroPool (MEMORY_COMPENSATION_SIZE);
  if (Memory->Compensation == nullptr) {
    return;
  }

  // 0x20000000 is 512 MB.
  Memory->PeiMemorySize  = 0x20000000;
  Memory->MemoryDownMode = 3;
}

// Must run before ApplyMemoryDownData; run later, it would put the default SPD images and maps
// back over the board's own.
VOID
EFIAPI
FillMemoryPlatformCallbacks (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  MEMORY_PLATFORM_BLOCK  *Block = nullptr;

  if (EFI_ERROR (FindPolicyBlock (Table, &gMemoryPlatformBlockGuid, (VOID **)&Block))) {
    return;
  }

  // The callbacks are copied whatever became of the buffers, so a failed allocation costs default
  // data but no function pointer.
  CopyMem (&Block->Callbacks, &mCallbacks, sizeof (mCallbacks));

  if (Block->Compensation != nullptr) {
    CopyMem (Block->Compensation, mDefaultCompensation, COMPENSATION_FIRST_PART);
    CopyMem (Block->Compensation + COMPENSATION_FIRST_PART, mDefaultCompensation + COMPENSATION_FIRST_PART,
             sizeof (mDefaultCompensation) - COMPENSATION_FIRST_PART);
  }

  if (Block->SpdImages != nullptr) {
    CopyDefaultSpdImage (Block->SpdImages + DEFAULT_SPD_IMAGE_SLOT_A * MEMORY_SPD_IMAGE_SIZE);
    CopyDefaultSpdImage (Block->SpdImages + DEFAULT_SPD_IMAGE_SLOT_B * MEMORY_SPD_IMAGE_SIZE);
  }

  if (Block->DqByteMap != nullptr) {
    CopyMem (Block->DqByteMap, mDefaultDqByteMap, sizeof (mDefaultDqByteMap));
  }

  if (Block->DqsMap != nullptr) {
    CopyMem (Block->DqsMap, mDefaultDqsMap, sizeof (mDefaultDqsMap));
  }
}
