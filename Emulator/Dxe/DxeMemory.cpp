/** @file
  Pool and page memory.

  Pool blocks carry the framing the firmware's DXE core puts around every
  pool allocation, because firmware code (the Wi-Fi tagged allocator)
  checks it:

    Buffer - 24  UINT32 "phd0"    head signature
    Buffer - 20  UINT32           reserved
    Buffer - 16  UINT32           memory type
    Buffer - 12  UINT32           reserved
    Buffer -  8  UINT64           total size of the framed block
    Buffer       data, the requested size rounded up to 8 bytes
    end  - 16    UINT32 "ptal"    tail signature
    end  - 12    UINT32           reserved
    end  -  8    UINT64           the same total size

  FreePool checks the framing and refuses a damaged block.  New pool memory
  is filled with 0xAF so code that reads memory it never wrote shows it.

  Pages are host pages mapped for the purpose.  AllocateMaxAddress with a
  limit below 4 GiB gets pages mapped below the limit (MAP_32BIT or a fixed
  low address), so physical addresses given to devices fit in 32 bits.
**/
#include "DxeCore.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

namespace fw::dxe {

namespace {

constexpr UINT32  kPoolHeadSignature = SIGNATURE_32 ('p', 'h', 'd', '0');
constexpr UINT32  kPoolTailSignature = SIGNATURE_32 ('p', 't', 'a', 'l');
constexpr UINT8   kFreshPoolFill     = 0xAF;
constexpr uint64_t kMaxPoolSize      = 1ULL << 40;

struct PoolHead {
  UINT32  Signature;
  UINT32  Reserved;
  UINT32  Type;
  UINT32  Reserved2;
  UINT64  Size;
};
static_assert (sizeof (PoolHead) == 24, "pool head is 24 bytes");

struct PoolTail {
  UINT32  Signature;
  UINT32  Reserved;
  UINT64  Size;
};
static_assert (sizeof (PoolTail) == 16, "pool tail is 16 bytes");

std::string Hex (uint64_t Value)
{
  char  Text[24];
  std::snprintf (Text, sizeof (Text), "0x%" PRIX64, Value);
  return Text;
}

bool ValidMemoryType (UINT32 Type)
{
  if (Type >= 0x70000000U) {
    return true;   // OEM and OS ranges
  }
  return (Type < EfiMaxMemoryType) && (Type != EfiConventionalMemory) && (Type != EfiPersistentMemory) &&
         (Type != EfiUnacceptedMemoryType);
}

// True when this allocation is the one a test asked to fail.
bool ShouldFail ()
{
  Core  &Cr = C ();

  Cr.AllocationCount++;
  if ((Cr.FailAt != 0) && (Cr.AllocationCount == Cr.FailAt)) {
    Cr.FailAt = 0;
    return true;
  }
  return false;
}

VOID *MapAt (uint64_t Address, uint64_t Size, int Extra)
{
  VOID  *Hint = (VOID *)(uintptr_t)Address;
  VOID  *Got  = mmap (Hint, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | Extra, -1, 0);
  if (Got == MAP_FAILED) {
    return nullptr;
  }
  if (((Extra & MAP_FIXED_NOREPLACE) != 0) && (Got != Hint)) {
    munmap (Got, Size);   // a kernel that took the address as a hint only
    return nullptr;
  }
  return Got;
}

// Pages whose last byte is at or below Max.
VOID *MapBelow (uint64_t Max, uint64_t Size)
{
  if (Max >= (1ULL << 47) - 1) {
    return MapAt (0, Size, 0);
  }
  VOID  *Got = MapAt (0, Size, MAP_32BIT);
  if ((Got != nullptr) && ((uint64_t)(uintptr_t)Got + Size - 1 <= Max)) {
    return Got;
  }
  if (Got != nullptr) {
    munmap (Got, Size);
  }
  //
  // Walk down from the limit looking for a free range.
  //
  if (Max + 1 < Size) {
    return nullptr;
  }
  uint64_t  Step = (Size < SIZE_1MB) ? SIZE_1MB : ALIGN_VALUE (Size, (uint64_t)SIZE_1MB);
  uint64_t  Top  = ((Max + 1 - Size) & ~(uint64_t)EFI_PAGE_MASK);
  for (unsigned Try = 0; Try < 4096; Try++) {
    if (Top < SIZE_64KB) {
      break;
    }
    Got = MapAt (Top, Size, MAP_FIXED_NOREPLACE);
    if (Got != nullptr) {
      return Got;
    }
    if (Top < Step) {
      break;
    }
    Top -= Step;
  }
  return nullptr;
}

EFI_STATUS EFIAPI AllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  DXE_CALLER ();
  return AllocatePoolCore (PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool (IN VOID *Buffer)
{
  DXE_CALLER ();
  return FreePoolCore (Buffer);
}

EFI_STATUS EFIAPI AllocatePages (IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                 IN OUT EFI_PHYSICAL_ADDRESS *Memory)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if ((Memory == nullptr) || ((UINT32)Type >= MaxAllocateType) || !ValidMemoryType (MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Pages == 0) || (Pages > (kMaxPoolSize >> EFI_PAGE_SHIFT))) {
    return (Pages == 0) ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  if ((Type == AllocateAddress) && ((*Memory & EFI_PAGE_MASK) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ShouldFail ()) {
    TraceAdd ("AllocatePages", std::to_string (Pages) + " pages (failed on purpose)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t  Size = (uint64_t)Pages << EFI_PAGE_SHIFT;
  VOID      *Got = nullptr;
  switch (Type) {
    case AllocateAnyPages:
      Got = MapAt (0, Size, 0);
      break;
    case AllocateMaxAddress:
      Got = MapBelow (*Memory, Size);
      break;
    case AllocateAddress:
      Got = (*Memory == 0) ? nullptr : MapAt (*Memory, Size, MAP_FIXED_NOREPLACE);
      break;
    default:
      break;
  }
  if (Got == nullptr) {
    EFI_STATUS  Status = (Type == AllocateAnyPages) ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
    TraceAdd ("AllocatePages", std::to_string (Pages) + " pages", Status);
    return Status;
  }
  *Memory = (EFI_PHYSICAL_ADDRESS)(uintptr_t)Got;
  Cr.Pages[*Memory] = { Pages, MemoryType };
  Cr.MapKey++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages (IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if ((Memory & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Pages == 0) || (Pages > (kMaxPoolSize >> EFI_PAGE_SHIFT))) {
    return EFI_NOT_FOUND;
  }
  //
  // The range must lie inside one allocation; a part of one may be freed.
  //
  auto  It = Cr.Pages.upper_bound (Memory);
  if (It == Cr.Pages.begin ()) {
    TraceAdd ("FreePages", Hex (Memory), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  --It;
  uint64_t  Start = It->first;
  uint64_t  End   = Start + (It->second.Pages << EFI_PAGE_SHIFT);
  uint64_t  Size  = (uint64_t)Pages << EFI_PAGE_SHIFT;
  if ((Memory >= End) || (Size > End - Memory)) {
    TraceAdd ("FreePages", Hex (Memory) + " " + std::to_string (Pages) + " pages", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  PageRange  Range = It->second;
  Cr.Pages.erase (It);
  if (Memory > Start) {
    Cr.Pages[Start] = { (Memory - Start) >> EFI_PAGE_SHIFT, Range.Type };
  }
  if (Memory + Size < End) {
    Cr.Pages[Memory + Size] = { (End - Memory - Size) >> EFI_PAGE_SHIFT, Range.Type };
  }
  munmap ((VOID *)(uintptr_t)Memory, Size);
  Cr.MapKey++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMap (IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey,
                                OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // The map lists the page allocations the firmware made.
  //
  UINTN  Needed = Cr.Pages.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
  if (DescriptorSize != nullptr) {
    *DescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if ((MemoryMap == nullptr) || (MapKey == nullptr) || (DescriptorSize == nullptr) ||
      (DescriptorVersion == nullptr))
  {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Index = 0;
  for (auto &[Start, Range] : Cr.Pages) {
    MemoryMap[Index++] = { (UINT32)Range.Type, Start, 0, Range.Pages, EFI_MEMORY_WB };
  }
  *MemoryMapSize = Needed;
  *MapKey        = Cr.MapKey;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AllocatePoolCore (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  Core  &Cr = C ();

  if ((Buffer == nullptr) || !ValidMemoryType (Type)) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  if (Size > kMaxPoolSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ShouldFail ()) {
    TraceAdd ("AllocatePool", std::to_string (Size) + " bytes (failed on purpose)", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t  Data  = ALIGN_VALUE ((uint64_t)Size, 8);
  uint64_t  Total = sizeof (PoolHead) + Data + sizeof (PoolTail);
  auto      *Base = (uint8_t *)std::malloc (Total);
  if (Base == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto  *Head = (PoolHead *)Base;
  *Head = { kPoolHeadSignature, 0, (UINT32)Type, 0, Total };
  std::memset (Base + sizeof (PoolHead), kFreshPoolFill, Data);
  auto  *Tail = (PoolTail *)(Base + Total - sizeof (PoolTail));
  *Tail = { kPoolTailSignature, 0, Total };

  *Buffer = Base + sizeof (PoolHead);
  Cr.Pool[(uintptr_t)*Buffer] = { Base, Total, Type };
  return EFI_SUCCESS;
}

EFI_STATUS FreePoolCore (VOID *Buffer)
{
  Core  &Cr = C ();
  auto  It  = Cr.Pool.find ((uintptr_t)Buffer);

  if ((Buffer == nullptr) || (It == Cr.Pool.end ())) {
    TraceAdd ("FreePool", Buffer == nullptr ? "NULL" : "unknown block " + Hex ((uintptr_t)Buffer),
              EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  PoolBlock  &Block = It->second;
  auto       *Head  = (PoolHead *)Block.Base;
  if ((Head->Signature != kPoolHeadSignature) || (Head->Size != Block.Total)) {
    TraceAdd ("FreePool", "block " + Hex ((uintptr_t)Buffer) + " with a damaged head", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  auto  *Tail = (PoolTail *)(Block.Base + Block.Total - sizeof (PoolTail));
  if ((Tail->Signature != kPoolTailSignature) || (Tail->Size != Head->Size)) {
    TraceAdd ("FreePool", "block " + Hex ((uintptr_t)Buffer) + " with a damaged tail", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  std::memset (Block.Base, kFreshPoolFill, Block.Total);
  std::free (Block.Base);
  Cr.Pool.erase (It);
  return EFI_SUCCESS;
}

void ResetMemory ()
{
  Core  &Cr = C ();

  for (auto &[Buffer, Block] : Cr.Pool) {
    std::free (Block.Base);
  }
  Cr.Pool.clear ();
  for (auto &[Start, Range] : Cr.Pages) {
    munmap ((VOID *)(uintptr_t)Start, Range.Pages << EFI_PAGE_SHIFT);
  }
  Cr.Pages.clear ();
  Cr.AllocationCount = 0;
  Cr.FailAt          = 0;
  Cr.MapKey          = 1;
}

void InstallMemoryServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.AllocatePages = AllocatePages;
  Bs.FreePages     = FreePages;
  Bs.GetMemoryMap  = GetMemoryMap;
  Bs.AllocatePool  = AllocatePool;
  Bs.FreePool      = FreePool;
}

}  // namespace fw::dxe

void fw::DxeEmulator::FailNthAllocation (uint64_t N)
{
  auto  &Cr = dxe::C ();
  Cr.FailAt = (N == 0) ? 0 : Cr.AllocationCount + N;
}

uint64_t fw::DxeEmulator::AllocationCount () const
{
  return dxe::C ().AllocationCount;
}

size_t fw::DxeEmulator::PoolBlocksInUse () const
{
  return dxe::C ().Pool.size ();
}

uint64_t fw::DxeEmulator::PagesInUse () const
{
  uint64_t  Pages = 0;
  for (auto &[Start, Range] : dxe::C ().Pages) {
    Pages += Range.Pages;
  }
  return Pages;
}
