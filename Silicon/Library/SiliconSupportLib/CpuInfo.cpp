/** @file
  Processor helpers: identification and SKU class, microcode and topology
  queries, cache-disable brackets around MTRR changes, local-APIC wiring,
  prefetcher control, the power-limit time-window encoder and the TXT/PRMRR
  capability tests.  Stateless; each acts on the calling thread.
**/
#include "SiliconSupportLibInternal.h"

#define MSR_IA32_PLATFORM_ID     0x17
#define MSR_IA32_APIC_BASE       0x1B
#define MSR_CORE_THREAD_COUNT    0x35
#define MSR_IA32_BIOS_SIGN_ID    0x8B
#define MSR_IA32_MTRRCAP         0xFE
#define MSR_BOOT_GUARD_SACM_INFO 0x13A
#define MSR_BOOT_INTEGRITY_ACK   0x139
#define MSR_MISC_FEATURE_CONTROL 0x1A4
#define TXT_BOOT_STATUS_ADDRESS  0xFED300A4U

namespace {

struct CPU_SKU_ENTRY {
  UINT32    Signature;
  UINT16    DeviceId;
  UINT8     SkuClass;
};

// Rows are matched on the exact pair, so one device ID may appear under several signatures, as
// 0x5904 does under 0x406E0 and 0x806E0. Signatures must be written with a zero stepping nibble,
// because ReadCpuSignature clears it before the comparison.
constexpr CPU_SKU_ENTRY  mCpuSkuTable[] = {
  { 0x406E0, 0x1904, CPU_SKU_CLASS_U },       { 0x406E0, 0x5904, CPU_SKU_CLASS_U },
  { 0x406E0, 0x190C, CPU_SKU_CLASS_Y },       { 0x406E0, 0x1924, CPU_SKU_CLASS_Y },
  { 0x406E0, 0x590C, CPU_SKU_CLASS_Y },
  { 0x806E0, 0x5904, CPU_SKU_CLASS_U },       { 0x806E0, 0x5914, CPU_SKU_CLASS_U },
  { 0x806E0, 0x590C, CPU_SKU_CLASS_Y },
  { 0x506E0, 0x190F, CPU_SKU_CLASS_DESKTOP }, { 0x506E0, 0x191F, CPU_SKU_CLASS_DESKTOP },
  { 0x506E0, 0x3E1F, CPU_SKU_CLASS_DESKTOP }, { 0x506E0, 0x3EC2, CPU_SKU_CLASS_DESKTOP },
  { 0x506E0, 0x3EC6, CPU_SKU_CLASS_DESKTOP }, { 0x506E0, 0x3ECA, CPU_SKU_CLASS_DESKTOP },
  { 0x506E0, 0x590F, CPU_SKU_CLASS_DESKTOP }, { 0x506E0, 0x591F, CPU_SKU_CLASS_DESKTOP },
  { 0x506E0, 0x1900, CPU_SKU_CLASS_H },       { 0x506E0, 0x1908, CPU_SKU_CLASS_H },
  { 0x506E0, 0x1910, CPU_SKU_CLASS_H },       { 0x506E0, 0x1918, CPU_SKU_CLASS_H },
  { 0x506E0, 0x5900, CPU_SKU_CLASS_H },       { 0x506E0, 0x5908, CPU_SKU_CLASS_H },
  { 0x506E0, 0x5910, CPU_SKU_CLASS_H },       { 0x506E0, 0x5918, CPU_SKU_CLASS_H },
  { 0x906E0, 0x3E1F, CPU_SKU_CLASS_DESKTOP }, { 0x906E0, 0x3EC2, CPU_SKU_CLASS_DESKTOP },
  { 0x906E0, 0x3EC6, CPU_SKU_CLASS_DESKTOP }, { 0x906E0, 0x3ECA, CPU_SKU_CLASS_DESKTOP },
  { 0x906E0, 0x590F, CPU_SKU_CLASS_DESKTOP }, { 0x906E0, 0x591F, CPU_SKU_CLASS_DESKTOP },
  { 0x906E0, 0x5900, CPU_SKU_CLASS_H },       { 0x906E0, 0x5908, CPU_SKU_CLASS_H },
  { 0x906E0, 0x5910, CPU_SKU_CLASS_H },       { 0x906E0, 0x5918, CPU_SKU_CLASS_H },
};

// Rows must stay in ascending Key order, since EncodePowerTimeWindow stops at the first larger
// key. The closing 0x3FF row is left out of the search and is never returned.
struct TIME_WINDOW_ENTRY {
  UINT16    Key;
  UINT16    Encoded;
};

// Keys in seconds.
constexpr TIME_WINDOW_ENTRY  mTimeWindowSeconds[] = {
  { 1, 10 }, { 2, 11 }, { 3, 75 }, { 4, 12 }, { 5, 44 }, { 6, 76 }, { 7, 108 }, { 8, 13 },
  { 10, 45 }, { 12, 77 }, { 14, 109 }, { 16, 14 }, { 20, 46 }, { 24, 78 }, { 28, 110 },
  { 32, 15 }, { 40, 47 }, { 48, 79 }, { 56, 111 }, { 64, 16 }, { 80, 48 }, { 96, 80 },
  { 112, 112 }, { 128, 17 }, { 160, 49 }, { 192, 81 }, { 224, 113 }, { 256, 18 },
  { 320, 50 }, { 384, 82 }, { 448, 114 }, { 0x3FF, 0 },
};

// Keys in milliseconds.
constexpr TIME_WINDOW_ENTRY  mTimeWindowMilliseconds[] = {
  { 3, 65 }, { 4, 2 }, { 5, 34 }, { 6, 66 }, { 7, 98 }, { 8, 3 }, { 10, 35 }, { 12, 67 },
  { 14, 99 }, { 16, 4 }, { 20, 36 }, { 24, 68 }, { 28, 100 }, { 32, 5 }, { 40, 37 },
  { 48, 69 }, { 55, 101 }, { 56, 101 }, { 64, 6 }, { 156, 39 }, { 375, 72 }, { 500, 9 },
  { 750, 73 }, { 0x3FF, 0 },
};

UINT32
CpuidEax1 ()
{
  UINT32  Eax;
  AsmCpuid (1, &Eax, nullptr, nullptr, nullptr);
  return Eax;
}

}  // namespace

// The mask keeps extended family, extended model, family and model, and drops the stepping and
// bits 15:12, so 0x506E3 becomes 0x506E0. Other helpers compare against this form.
UINT32 EFIAPI ReadCpuSignature (VOID) { return CpuidEax1 () & 0x0FFF0FF0U; }
UINT32 EFIAPI ReadCpuStepping (VOID)  { return CpuidEax1 () & 0xFU; }

UINT16
EFIAPI
ReadHostBridgeDeviceId (
  VOID
  )
{
  return PciExpressRead16 (HOST_BRIDGE_CFG + PCI_DEVICE_ID_OFFSET);
}

UINT8
EFIAPI
ClassifyCpuSku (
  VOID
  )
{
  UINT32  Signature = ReadCpuSignature ();
  UINT16  DeviceId  = ReadHostBridgeDeviceId ();

  for (const CPU_SKU_ENTRY &Entry : mCpuSkuTable) {
    if ((Entry.Signature == Signature) && (Entry.DeviceId == DeviceId)) {
      return Entry.SkuClass;
    }
  }

  return CPU_SKU_CLASS_UNKNOWN;
}

// These four IDs are also the 0x3Exx rows of mCpuSkuTable, under both 0x506E0 and 0x906E0, so a
// new ID of this family has to be added in both places.
BOOLEAN
EFIAPI
IsHostBridgeFamily3E (
  VOID
  )
{
  UINT16  DeviceId = ReadHostBridgeDeviceId ();
  return (DeviceId == 0x3EC2) || (DeviceId == 0x3E1F) || (DeviceId == 0x3EC6) || (DeviceId == 0x3ECA);
}

// Signature must have its stepping cleared, as ReadCpuSignature returns it; a raw 0x506E3 would
// give FALSE.
BOOLEAN
EFIAPI
IsDesktopOrHaloCpu (
  IN UINT32  Signature
  )
{
  if ((Signature != 0x506E0) && (Signature != 0x906E0)) {
    return FALSE;
  }

  // Bits 2:1 of the device ID separate the groups: IDs ending in 4 or C give 4 and are refused
  // (0x1904, 0x590C), while the desktop and H rows of the table end in 0, 2, 6, 8, A or F and
  // pass.
  return (ReadHostBridgeDeviceId () & 0x6) != 4;
}

// 0x806E0 and 0x906E0 count at any stepping; 0x406E0 and 0x506E0 only at steppings 4 to 12, so 3
// and 13 both give FALSE.
BOOLEAN
EFIAPI
IsLaterCpuStepping (
  VOID
  )
{
  UINT32  Signature = ReadCpuSignature ();
  if ((Signature == 0x806E0) || (Signature == 0x906E0)) {
    return TRUE;
  }

  if ((Signature == 0x406E0) || (Signature == 0x506E0)) {
    UINT32  Stepping = ReadCpuStepping ();
    return (Stepping >= 4) && (Stepping <= 12);
  }

  return FALSE;
}

UINT32
EFIAPI
ReadMicrocodeRevision (
  VOID
  )
{
  // The order matters: CPUID leaf 1 makes the processor load its microcode revision into the upper
  // half of this MSR. Zeroing it first means that a thread with no update loaded reads 0 and not a
  // stale value.
  AsmWriteMsr64 (MSR_IA32_BIOS_SIGN_ID, 0);
  AsmCpuid (1, nullptr, nullptr, nullptr, nullptr);
  return (UINT32)(AsmReadMsr64 (MSR_IA32_BIOS_SIGN_ID) >> 32);
}

// Decides from the patch's headers alone whether it suits this thread's signature and platform and
// is newer than CurrentRevision. The main header is tried first, then the extended signature
// table. Header must be readable for the whole total size it declares.
BOOLEAN
EFIAPI
MicrocodePatchFits (
  IN CONST VOID    *Header,
  IN UINT32        Signature,
  IN CONST UINT32  *CurrentRevision
  )
{
  if ((Header == nullptr) || (CurrentRevision == nullptr)) {
    return FALSE;
  }

  const UINT8  *Patch       = static_cast<const UINT8 *>(Header);
  // The platform ID is a number from 0 to 7, while the patch carries a bit mask of platforms, so
  // ID 3 becomes 0x08 for the tests below.
  UINT32       PlatformBit  = 1U << (UINT32)((AsmReadMsr64 (MSR_IA32_PLATFORM_ID) >> 50) & 7);
  UINT32       HeaderVersion = ReadUnaligned32 ((const UINT32 *)(Patch + 0x00));
  INT32        Revision      = (INT32)ReadUnaligned32 ((const UINT32 *)(Patch + 0x04));

  if (HeaderVersion != 1) {
    return FALSE;
  }

  // An equal or older patch is refused: with 0xC6 loaded, 0xC6 fails and 0xC8 goes on. A revision
  // that is negative as a signed number skips this test, as does a current revision of 0, which
  // means nothing is loaded yet.
  if ((Revision >= 0) && ((UINT32)Revision <= *CurrentRevision) && (*CurrentRevision != 0)) {
    return FALSE;
  }

  if ((ReadUnaligned32 ((const UINT32 *)(Patch + 0x0C)) == Signature) &&
      ((ReadUnaligned32 ((const UINT32 *)(Patch + 0x18)) & PlatformBit) != 0))
  {
    return TRUE;
  }

  UINT32  DataSize  = ReadUnaligned32 ((const UINT32 *)(Patch + 0x1C));
  UINT32  TotalSize = ReadUnaligned32 ((const UINT32 *)(Patch + 0x20));
  if ((DataSize == 0) || (TotalSize < DataSize + 0x30)) {
    return FALSE;
  }

  // What remains after the 0x30-byte header and the data is the extended table: a 20-byte header,
  // then 12-byte entries. With a data size of 0x7D0 and a total of 0x820, 32 bytes remain, which
  // is room for one entry.
  UINT32  ExtendedSize = TotalSize - DataSize - 0x30;
  if ((ExtendedSize == 0) || ((ExtendedSize % 4) != 0) || (ExtendedSize < 20)) {
    return FALSE;
  }

  const UINT8  *Extended = Patch + 0x30 + DataSize;
  UINT32       Count     = ReadUnaligned32 ((const UINT32 *)Extended);
  // Only entries that lie within the patch's total size are examined.
  UINT32       MaxCount  = (ExtendedSize - 20) / 12;
  if (Count > MaxCount) {
    Count = MaxCount;
  }

  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8  *Entry = Extended + 20 + Index * 12;
    if ((ReadUnaligned32 ((const UINT32 *)Entry) == Signature) &&
        ((ReadUnaligned32 ((const UINT32 *)(Entry + 4)) & PlatformBit) != 0))
    {
      return TRUE;
    }
  }

  return FALSE;
}

BOOLEAN
EFIAPI
HasSgx (
  VOID
  )
{
  UINT32  Ebx;
  AsmCpuidEx (7, 0, nullptr, &Ebx, nullptr, nullptr);
  return ((Ebx & BIT2) != 0) && HasPrmrr ();
}

BOOLEAN EFIAPI HasPrmrr (VOID) { return (AsmReadMsr64 (MSR_IA32_MTRRCAP) & BIT12) != 0; }

BOOLEAN
EFIAPI
HasSmx (
  VOID
  )
{
  UINT32  Ecx;
  AsmCpuid (1, nullptr, nullptr, &Ecx, nullptr);
  return (Ecx & BIT6) != 0;
}

VOID
EFIAPI
EnableSse (
  VOID
  )
{
  UINT32  Edx;
  AsmCpuid (1, nullptr, nullptr, nullptr, &Edx);
  // The CR4 bits are reserved on processors without this support and setting them there would
  // fault, so CPUID is asked first.
  if ((Edx & BIT26) != 0) {
    AsmWriteCr0 (AsmReadCr0 () | BIT1);
    AsmWriteCr4 (AsmReadCr4 () | BIT9 | BIT10);
  }
}

// Must be paired with RestoreCacheAfterMtrrUpdate on the same thread, which needs the returned CR4
// value. MTRR writes belong between the two calls.
UINTN
EFIAPI
DisableCacheForMtrrUpdate (
  VOID
  )
{
  UINT32  Edx;
  AsmCpuid (1, nullptr, nullptr, nullptr, &Edx);
  BOOLEAN  Bsp = IsBsp ();

  AsmWriteCr0 ((AsmReadCr0 () | BIT30) & ~(UINTN)BIT29);
  if (((Edx & BIT24) == 0) || Bsp) {
    AsmWbinvd ();
  }

  UINTN  Cr4 = AsmReadCr4 ();
  // With global pages turned off, the CR3 reload below also drops global translations, which would
  // otherwise survive it with the old memory types.
  AsmWriteCr4 (Cr4 & ~(UINTN)BIT7);
  AsmWriteCr3 (AsmReadCr3 ());
  return Cr4;
}

VOID
EFIAPI
RestoreCacheAfterMtrrUpdate (
  IN UINTN  SavedCr4
  )
{
  // Translations cached during the MTRR change are flushed before caching comes back on. CR4 is
  // restored last, so global pages are still off for this flush.
  AsmWriteCr3 (AsmReadCr3 ());
  AsmWriteCr0 (AsmReadCr0 () & ~(UINTN)(BIT29 | BIT30));
  AsmWriteCr4 (SavedCr4);
}

// Selector 1 takes seconds and 2 milliseconds; another selector gives 0. A value between two keys
// takes the lower one: 9 seconds stops at key 10 and returns 13, the code for 8. Values below the
// first key use the first row, and values above the last use the last, so 1000 seconds returns
// 114.
UINT32
EFIAPI
EncodePowerTimeWindow (
  IN UINT32  TableSelector,
  IN UINT32  Value
  )
{
  const TIME_WINDOW_ENTRY  *Table;
  UINTN                    Count;

  if (TableSelector == 1) {
    Table = mTimeWindowSeconds;
    Count = ARRAY_SIZE (mTimeWindowSeconds) - 1;
  } else if (TableSelector == 2) {
    Table = mTimeWindowMilliseconds;
    Count = ARRAY_SIZE (mTimeWindowMilliseconds) - 1;
  } else {
    return 0;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    if (Table[Index].Key == Value) {
      return Table[Index].Encoded;
    }

    if (Table[Index].Key > Value) {
      return Table[(Index == 0) ? 0 : Index - 1].Encoded;
    }
  }

  return Table[Count - 1].Encoded;
}

UINT32
EFIAPI
GetInitialApicId (
  VOID
  )
{
  UINT32  Ebx;
  AsmCpuid (1, nullptr, &Ebx, nullptr, nullptr);
  return Ebx >> 24;
}

// Works through the memory-mapped registers, so the thread's APIC must be in xAPIC mode with its
// base below 4 GB.
VOID
EFIAPI
ProgramLocalApicLint (
  IN BOOLEAN  VirtualWire
  )
{
  UINTN  ApicBase = (UINTN)(AsmReadMsr64 (MSR_IA32_APIC_BASE) & 0xFFFFF000U);

  // The APIC is software-enabled first, because while it is disabled the LVT mask bits are forced
  // on and the unmasking below would not take effect. The spurious vector becomes 0x0F.
  MmioWrite32 (ApicBase + 0xF0, (MmioRead32 (ApicBase + 0xF0) & 0xFFFFFD0FU) | 0x10FU);
  if (VirtualWire) {
    // LINT0 is unmasked as ExtINT and LINT1 as NMI. ExtINT sets all three delivery-mode bits, so
    // only LINT1 needs them cleared beforehand.
    MmioWrite32 (ApicBase + 0x350, (MmioRead32 (ApicBase + 0x350) & 0xFFFE07FFU) | 0x700U);
    MmioWrite32 (ApicBase + 0x360, (MmioRead32 (ApicBase + 0x360) & 0xFFFE00FFU) | 0x400U);
  } else {
    MmioWrite32 (ApicBase + 0x350, MmioRead32 (ApicBase + 0x350) | BIT16);
    MmioWrite32 (ApicBase + 0x360, (MmioRead32 (ApicBase + 0x360) & 0xFFFE00FFU) | 0x10400U);
  }
}

UINT32
EFIAPI
CountCoresPerPackageCpuid4 (
  VOID
  )
{
  UINT32  Eax;
  AsmCpuidEx (4, 0, &Eax, nullptr, nullptr, nullptr);
  // The field holds the highest core number, so 7 means 8. It counts the core IDs reserved in the
  // package and can exceed the cores present.
  return (Eax >> 26) + 1;
}

// The outputs come in the opposite order to ReadCoreThreadCount's, and the compiler cannot catch a
// swap because the pointer types are the same.
VOID
EFIAPI
ReadTopologyCounts (
  OUT UINT16  *ThreadsPerCore OPTIONAL,
  OUT UINT16  *Cores OPTIONAL
  )
{
  UINT32  Ebx;
  AsmCpuidEx (0xB, 0, nullptr, &Ebx, nullptr, nullptr);
  UINT16  Threads = (UINT16)(Ebx & 0xFFFF);
  if (ThreadsPerCore != nullptr) {
    *ThreadsPerCore = Threads;
  }

  if (Cores != nullptr) {
    // Subleaf 1 counts the logical processors of the whole package, so it is divided by the
    // threads per core: 8 over 2 gives 4 cores.
    AsmCpuidEx (0xB, 1, nullptr, &Ebx, nullptr, nullptr);
    *Cores = (Threads == 0) ? 0 : (UINT16)((Ebx & 0xFFFF) / Threads);
  }
}

VOID
EFIAPI
ReadCoreThreadCount (
  OUT UINT16  *Cores OPTIONAL,
  OUT UINT16  *ThreadsPerCore OPTIONAL,
  OUT UINT16  *Packages OPTIONAL
  )
{
  // The low half counts threads in the package, not per core: 0x00040008 is 4 cores and 8 threads,
  // reported as 2 threads per core.
  UINT64  Value   = AsmReadMsr64 (MSR_CORE_THREAD_COUNT);
  UINT16  CoreCnt = (UINT16)((Value >> 16) & 0xFFFF);
  UINT16  Threads = (UINT16)(Value & 0xFFFF);

  if (Cores != nullptr) {
    *Cores = CoreCnt;
  }

  if (ThreadsPerCore != nullptr) {
    *ThreadsPerCore = (CoreCnt == 0) ? 0 : (UINT16)(Threads / CoreCnt);
  }

  if (Packages != nullptr) {
    *Packages = 1;
  }
}

BOOLEAN EFIAPI IsBsp (VOID) { return (AsmReadMsr64 (MSR_IA32_APIC_BASE) & BIT8) != 0; }

BOOLEAN
EFIAPI
IsSecondaryThread (
  VOID
  )
{
  UINT32  Ebx;
  UINT32  Edx;
  AsmCpuid (1, nullptr, &Ebx, nullptr, &Edx);
  UINT32  Logical = (Ebx >> 16) & 0xFF;
  if (((Edx & BIT28) == 0) || (Logical == 1)) {
    return FALSE;
  }

  UINT32  MaxLeaf;
  AsmCpuid (0, &MaxLeaf, nullptr, nullptr, nullptr);
  UINT32  Cores = (MaxLeaf >= 4) ? CountCoresPerPackageCpuid4 () : 1;
  if ((Logical == Cores) || (Cores == 0)) {
    return FALSE;
  }

  // The low APIC ID bits number the threads within a core. With 16 logical processors and 8 cores
  // the mask is 1, so APIC ID 5 is a secondary thread and 4 is not. Three threads per core need
  // two bits, hence mask 3.
  UINT32  ThreadsPerCore = Logical / Cores;
  UINT32  Mask           = (ThreadsPerCore <= 2) ? 1 : ((ThreadsPerCore <= 4) ? 3 : 7);
  return ((Ebx >> 24) & Mask) != 0;
}

// The MSR bits disable, so FALSE sets a bit. TRUE leaves the bit as found and does not clear one
// set earlier.
VOID
EFIAPI
ConfigurePrefetchers (
  IN BOOLEAN  HardwarePrefetcher,
  IN BOOLEAN  AdjacentLinePrefetcher
  )
{
  UINT64  Value = AsmReadMsr64 (MSR_MISC_FEATURE_CONTROL);
  if (!HardwarePrefetcher) {
    Value |= BIT0;
  }

  if (!AdjacentLinePrefetcher) {
    Value |= BIT1;
  }

  if ((Value & (BIT0 | BIT1)) != 0) {
    AsmWriteMsr64 (MSR_MISC_FEATURE_CONTROL, Value);
  }
}

// EFI_SUCCESS means the acknowledgement was written. EFI_UNSUPPORTED means nothing was written,
// either because bit 32 is clear or because the status field reads 2 while bits 5 and 6 are both
// clear.
EFI_STATUS
EFIAPI
BootIntegrityStatusAck (
  VOID
  )
{
  UINT64  SacmInfo = AsmReadMsr64 (MSR_BOOT_GUARD_SACM_INFO);
  if ((SacmInfo & (1ULL << 32)) == 0) {
    return EFI_UNSUPPORTED;
  }

  if (((MmioRead32 (TXT_BOOT_STATUS_ADDRESS) >> 30) != 2) || ((SacmInfo & (BIT5 | BIT6)) != 0)) {
    AsmWriteMsr64 (MSR_BOOT_INTEGRITY_ACK, 1);
    return EFI_SUCCESS;
  }

  return EFI_UNSUPPORTED;
}
