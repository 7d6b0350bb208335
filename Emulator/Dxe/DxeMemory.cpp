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

  Memory is the platform's: the free system memory of its description
  (SetSystemMemory, or DefaultSystemMemory) is all there is.  Each free
  range is reserved on the host at its own address (PROT_NONE, no memory
  committed) wherever the host has nothing there; what the host cannot place
  there (page 0 and the addresses below the kernel's mmap_min_addr, ranges
  the sanitizers' shadow memory or a host mapping already holds) is reserved
  at a host address of its own, the same size.  So that no host mapping can
  take a board address first, the program keeps a board window from its
  start: the addresses from mmap_min_addr up to 64 GiB (up to 2 GiB with
  AddressSanitizer, whose shadow memory begins there) are reserved before
  anything else runs, and the board's ranges inside it are always held at
  their own addresses.  Pages are committed when
  they are allocated and dropped when they are freed, so a freed page reads
  zero when it is allocated again.  AllocateAnyPages takes the top of the
  highest free range below 4 GiB that holds the request, then above 4 GiB,
  ranges at their own addresses before moved ones; AllocateMaxAddress the
  highest that ends at or below the limit (host addresses: those are what
  the firmware and the devices use).  Pool blocks stay host heap blocks
  (the AddressSanitizer build checks their bounds there) but their framed
  size is taken from the same free memory, so pool and pages together never
  exceed the platform's memory.  A request that does not fit fails as the
  DXE core fails it: EFI_OUT_OF_RESOURCES, or EFI_NOT_FOUND for an address
  or a limit that cannot be met.
**/
#include "DxeCore.h"

#include <sys/mman.h>

#include <algorithm>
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

constexpr uint64_t  kFourGiB = 1ULL << 32;

#if defined (__SANITIZE_ADDRESS__)
constexpr uint64_t  kBoardWindowTop = 0x7FFF0000ULL;   // below AddressSanitizer's shadow memory (0x7FFF7000 on)
#elif defined (__has_feature)
#if __has_feature (address_sanitizer)
constexpr uint64_t  kBoardWindowTop = 0x7FFF0000ULL;
#else
constexpr uint64_t  kBoardWindowTop = 64ULL << 30;
#endif
#else
constexpr uint64_t  kBoardWindowTop = 64ULL << 30;
#endif

uint64_t MinimumMappableAddress ()
{
  uint64_t  MinAddress = SIZE_64KB;
  if (FILE *F = std::fopen ("/proc/sys/vm/mmap_min_addr", "r")) {
    unsigned long long  Value;
    if (std::fscanf (F, "%llu", &Value) == 1) {
      MinAddress = Value;
    }
    std::fclose (F);
  }
  return ALIGN_VALUE (MinAddress, (uint64_t)EFI_PAGE_SIZE);
}

// The board window [first, second): reserved (PROT_NONE, nothing committed)
// when the program starts, before a host allocation can land there; empty
// when the host held part of it already.
std::pair<uint64_t, uint64_t> &BoardWindow ()
{
  static std::pair<uint64_t, uint64_t>  Window{ 0, 0 };
  return Window;
}

__attribute__ ((constructor)) void ReserveBoardWindow ()
{
  uint64_t  Start = MinimumMappableAddress ();
  VOID     *Hint  = (VOID *)(uintptr_t)Start;
  VOID     *Got   = mmap (Hint, kBoardWindowTop - Start, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got == Hint) {
    BoardWindow () = { Start, kBoardWindowTop };
  } else if (Got != MAP_FAILED) {
    munmap (Got, kBoardWindowTop - Start);
  }
}

bool InBoardWindow (uint64_t Address, uint64_t Length)
{
  const auto  &[Start, End] = BoardWindow ();
  return (Address >= Start) && (Address < End) && (Length <= End - Address);
}

// Reserves [Address, Address + Length) at exactly that address, committing
// nothing.  Inside the board window it is reserved already.
bool ReserveAt (uint64_t Address, uint64_t Length)
{
  if (InBoardWindow (Address, Length)) {
    return true;
  }
  VOID  *Hint = (VOID *)(uintptr_t)Address;
  VOID  *Got  = mmap (Hint, Length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got == MAP_FAILED) {
    return false;
  }
  if (Got != Hint) {
    munmap (Got, Length);   // a kernel that took the address as a hint only
    return false;
  }
  return true;
}

// Drops the pages of [Host, Host + Length) of a reservation: they are
// reserved again, uncommitted, and read zero when committed next.
void Decommit (uint64_t Host, uint64_t Length)
{
  mmap ((VOID *)(uintptr_t)Host, Length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// Address ranges the host holds already (its mappings, and what lies below
// the kernel's lowest mappable address).
std::vector<std::pair<uint64_t, uint64_t>> HostTakenRanges ()
{
  std::vector<std::pair<uint64_t, uint64_t>>  Taken;
  Taken.push_back ({ 0, MinimumMappableAddress () });
  if (FILE *F = std::fopen ("/proc/self/maps", "r")) {
    char  Line[512];
    while (std::fgets (Line, sizeof (Line), F) != nullptr) {
      unsigned long long  Start, End;
      if ((std::sscanf (Line, "%llx-%llx", &Start, &End) == 2) && !InBoardWindow (Start, End - Start)) {
        Taken.push_back ({ Start, End });
      }
    }
    std::fclose (F);
  }
  return Taken;
}

// Subtracts sorted, possibly overlapping [first, second) ranges from
// [Base, End); the pieces that remain, in order.
std::vector<std::pair<uint64_t, uint64_t>> Subtract (uint64_t Base, uint64_t End,
                                                     const std::vector<std::pair<uint64_t, uint64_t>> &Sorted)
{
  std::vector<std::pair<uint64_t, uint64_t>>  Out;
  uint64_t  At = Base;
  for (const auto &[S, E] : Sorted) {
    if ((E <= At) || (S >= End)) {
      continue;
    }
    if (S > At) {
      Out.push_back ({ At, S });
    }
    At = std::max (At, E);
    if (At >= End) {
      break;
    }
  }
  if (At < End) {
    Out.push_back ({ At, End });
  }
  return Out;
}

void ReleaseRegions ()
{
  Core  &Cr = C ();
  for (const MemoryRegion &R : Cr.Regions) {
    if (InBoardWindow (R.Host, R.Length)) {
      Decommit (R.Host, R.Length);   // back to the window's reservation
    } else {
      munmap ((VOID *)(uintptr_t)R.Host, R.Length);
    }
  }
  Cr.Regions.clear ();
  Cr.Taken.clear ();
  Cr.MemoryBuilt = false;
}

// Builds the regions of the memory description: free system memory is the
// conventional ranges less the ranges marked allocated, page-aligned.
void BuildRegions ()
{
  Core  &Cr = C ();
  ReleaseRegions ();

  std::vector<DxeMemoryRange>  Description = Cr.MemoryDescription.empty () ? DxeEmulator::DefaultSystemMemory ()
                                                                            : Cr.MemoryDescription;
  std::vector<std::pair<uint64_t, uint64_t>>  Conventional, Allocated;
  for (const DxeMemoryRange &R : Description) {
    if ((R.Length == 0) || (R.Base + R.Length < R.Base)) {
      continue;
    }
    uint64_t  Start = ALIGN_VALUE (R.Base, (uint64_t)EFI_PAGE_SIZE);
    uint64_t  End   = (R.Base + R.Length) & ~(uint64_t)EFI_PAGE_MASK;
    if (R.Type == EfiConventionalMemory) {
      if (End > Start) {
        Conventional.push_back ({ Start, End });
      }
    } else {
      Allocated.push_back ({ R.Base & ~(uint64_t)EFI_PAGE_MASK, ALIGN_VALUE (R.Base + R.Length, (uint64_t)EFI_PAGE_SIZE) });
      Cr.Taken.push_back (R);
    }
  }
  std::sort (Conventional.begin (), Conventional.end ());
  std::sort (Allocated.begin (), Allocated.end ());
  std::vector<std::pair<uint64_t, uint64_t>>  HostTaken = HostTakenRanges ();
  std::sort (HostTaken.begin (), HostTaken.end ());

  uint64_t  Covered = 0;   // conventional ranges may overlap: each byte counts once
  for (auto [Start, End] : Conventional) {
    Start = std::max (Start, Covered);
    if (Start >= End) {
      continue;
    }
    Covered = End;
    for (const auto &[FreeStart, FreeEnd] : Subtract (Start, End, Allocated)) {
      //
      // At its own address where the host has nothing; the rest moved, in
      // runs as long as the gaps between the pieces placed.
      //
      uint64_t  At = FreeStart;
      auto      Moved = [&] (uint64_t Board, uint64_t Length) {
        VOID  *Got = mmap (nullptr, Length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (Got != MAP_FAILED) {
          Cr.Regions.push_back ({ Board, (uint64_t)(uintptr_t)Got, Length });
        }
      };
      std::vector<std::pair<uint64_t, uint64_t>>  Pieces;
      for (const auto &[S, E] : Subtract (FreeStart, FreeEnd, HostTaken)) {
        uint64_t  WindowEnd = BoardWindow ().second;
        if ((S < WindowEnd) && (E > WindowEnd)) {
          Pieces.push_back ({ S, WindowEnd });   // the window's part apart: it is always held
          Pieces.push_back ({ WindowEnd, E });
        } else {
          Pieces.push_back ({ S, E });
        }
      }
      for (const auto &[S, E] : Pieces) {
        if (ReserveAt (S, E - S)) {
          if (S > At) {
            Moved (At, S - At);
          }
          Cr.Regions.push_back ({ S, S, E - S });
          At = E;
        }
      }
      if (At < FreeEnd) {
        Moved (At, FreeEnd - At);
      }
    }
  }
  Cr.MemoryBuilt = true;
}

// Takes [Host, Host + Size) out of the free range that starts at RangeHost.
void Carve (uint64_t RangeHost, uint64_t Host, uint64_t Size)
{
  Core       &Cr   = C ();
  FreeRange  Range = Cr.Free[RangeHost];
  Cr.Free.erase (RangeHost);
  if (Host > RangeHost) {
    Cr.Free[RangeHost] = { Host - RangeHost, Range.Board };
  }
  uint64_t  End = RangeHost + Range.Length;
  if (Host + Size < End) {
    Cr.Free[Host + Size] = { End - Host - Size, Range.Board + (Host + Size - RangeHost) };
  }
  Cr.FreeBytes -= Size;
}

// Gives [Host, Host + Size) back to the free map, joined to its neighbours
// when they continue it on the board as well.
void GiveBack (uint64_t Host, uint64_t Size, uint64_t Board)
{
  Core  &Cr = C ();
  Cr.FreeBytes += Size;
  auto  Next = Cr.Free.find (Host + Size);
  if ((Next != Cr.Free.end ()) && (Next->second.Board == Board + Size)) {
    Size += Next->second.Length;
    Cr.Free.erase (Next);
  }
  auto  Prev = Cr.Free.lower_bound (Host);
  if (Prev != Cr.Free.begin ()) {
    --Prev;
    if ((Prev->first + Prev->second.Length == Host) && (Prev->second.Board + Prev->second.Length == Board)) {
      Prev->second.Length += Size;
      return;
    }
  }
  Cr.Free[Host] = { Size, Board };
}

// The free map as the regions give it, nothing allocated: regions that
// follow one another on the host and on the board make one free range.
void ResetFree ()
{
  Core  &Cr = C ();
  Cr.Free.clear ();
  Cr.FreeBytes = 0;
  for (const MemoryRegion &R : Cr.Regions) {
    GiveBack (R.Host, R.Length, R.Board);
  }
  Cr.PoolBytes = 0;
}

// The board address of an allocated host address.
uint64_t BoardOf (uint64_t Host)
{
  for (const MemoryRegion &R : C ().Regions) {
    if ((Host >= R.Host) && (Host - R.Host < R.Length)) {
      return R.Board + (Host - R.Host);
    }
  }
  return Host;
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
  //
  // Pool blocks live in the same free memory: pages may take only what
  // the pool does not hold.
  //
  if (Size > Cr.FreeBytes - std::min (Cr.FreeBytes, Cr.PoolBytes)) {
    EFI_STATUS  Status = (Type == AllocateAnyPages) ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
    TraceAdd ("AllocatePages", std::to_string (Pages) + " pages: more than the free memory", Status);
    return Status;
  }
  bool      Found = false;
  uint64_t  RangeHost = 0, Host = 0;
  if (Type == AllocateAddress) {
    auto  It = Cr.Free.upper_bound (*Memory);
    if ((*Memory != 0) && (It != Cr.Free.begin ())) {
      --It;
      if ((*Memory - It->first < It->second.Length) && (Size <= It->first + It->second.Length - *Memory)) {
        Found     = true;
        RangeHost = It->first;
        Host      = *Memory;
      }
    }
  } else {
    uint64_t  Limit = (Type == AllocateMaxAddress) ? *Memory : ~0ULL;
    //
    // Below 4 GiB before above, ranges at their own addresses before moved
    // ones, the highest first; the top of the range chosen.
    //
    int       BestRank = -1;
    uint64_t  BestTop  = 0;
    for (const auto &[Start, Range] : Cr.Free) {
      uint64_t  End = Start + Range.Length;
      uint64_t  Top = (Limit >= End - 1) ? End : ((Limit + 1) & ~(uint64_t)EFI_PAGE_MASK);
      if ((Top <= Start) || (Top - Start < Size)) {
        continue;
      }
      uint64_t  Board = Range.Board + (Top - Start);
      int       Rank  = ((Board <= kFourGiB) ? 2 : 0) + ((Range.Board == Start) ? 1 : 0);
      if ((Rank > BestRank) || ((Rank == BestRank) && (Board > BestTop))) {
        BestRank  = Rank;
        BestTop   = Board;
        Found     = true;
        RangeHost = Start;
        Host      = Top - Size;
      }
    }
  }
  if (!Found) {
    EFI_STATUS  Status = (Type == AllocateAnyPages) ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
    TraceAdd ("AllocatePages", std::to_string (Pages) + " pages", Status);
    return Status;
  }
  if (mprotect ((VOID *)(uintptr_t)Host, Size, PROT_READ | PROT_WRITE) != 0) {
    TraceAdd ("AllocatePages", std::to_string (Pages) + " pages: the host refused to commit them", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  Carve (RangeHost, Host, Size);
  *Memory = Host;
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
  Decommit (Memory, Size);
  GiveBack (Memory, Size, BoardOf (Memory));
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
  // The map lists the page allocations, the memory allocated before the
  // boot-service phase and the free memory, by address.
  //
  std::vector<EFI_MEMORY_DESCRIPTOR>  Map;
  for (auto &[Start, Range] : Cr.Pages) {
    Map.push_back ({ (UINT32)Range.Type, Start, 0, Range.Pages, EFI_MEMORY_WB });
  }
  for (const DxeMemoryRange &R : Cr.Taken) {
    uint64_t  Base = R.Base & ~(uint64_t)EFI_PAGE_MASK;
    Map.push_back ({ (UINT32)R.Type, Base, 0, (ALIGN_VALUE (R.Base + R.Length, (uint64_t)EFI_PAGE_SIZE) - Base) >> EFI_PAGE_SHIFT,
                     EFI_MEMORY_WB });
  }
  for (auto &[Start, Range] : Cr.Free) {
    Map.push_back ({ EfiConventionalMemory, Start, 0, Range.Length >> EFI_PAGE_SHIFT, EFI_MEMORY_WB });
  }
  std::sort (Map.begin (), Map.end (), [] (const EFI_MEMORY_DESCRIPTOR &A, const EFI_MEMORY_DESCRIPTOR &B) {
    return A.PhysicalStart < B.PhysicalStart;
  });
  UINTN  Needed = Map.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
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
  std::copy (Map.begin (), Map.end (), MemoryMap);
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
  if (Total > Cr.FreeBytes - std::min (Cr.FreeBytes, Cr.PoolBytes)) {
    TraceAdd ("AllocatePool", std::to_string (Size) + " bytes: more than the free memory", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  auto      *Base = (uint8_t *)std::malloc (Total);
  if (Base == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Cr.PoolBytes += Total;
  auto  *Head = (PoolHead *)Base;
  *Head = { kPoolHeadSignature, 0, (UINT32)Type, 0, Total };
  std::memset (Base + sizeof (PoolHead), kFreshPoolFill, Data);
  auto  *Tail = (PoolTail *)(Base + Total - sizeof (PoolTail));
  *Tail = { kPoolTailSignature, 0, Total };

  *Buffer = Base + sizeof (PoolHead);
  if (!Cr.SparePoolRecords.empty ()) {
    auto  Record = std::move (Cr.SparePoolRecords.back ());
    Cr.SparePoolRecords.pop_back ();
    Record.key ()    = (uintptr_t)*Buffer;
    Record.mapped () = { Base, Total, Type };
    Cr.Pool.insert (std::move (Record));
  } else {
    Cr.Pool[(uintptr_t)*Buffer] = { Base, Total, Type };
  }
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
  Cr.PoolBytes -= Block.Total;
  if (Cr.SparePoolRecords.size () < 64) {
    Cr.SparePoolRecords.push_back (Cr.Pool.extract (It));
  } else {
    Cr.Pool.erase (It);
  }
  return EFI_SUCCESS;
}

void ResetMemory ()
{
  Core  &Cr = C ();

  for (auto &[Buffer, Block] : Cr.Pool) {
    std::free (Block.Base);
  }
  Cr.Pool.clear ();
  if (!Cr.MemoryBuilt) {
    BuildRegions ();
  } else {
    for (auto &[Start, Range] : Cr.Pages) {
      Decommit (Start, Range.Pages << EFI_PAGE_SHIFT);
    }
  }
  Cr.Pages.clear ();
  ResetFree ();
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

void fw::DxeEmulator::SetSystemMemory (const std::vector<DxeMemoryRange> &Ranges)
{
  auto  &Cr = dxe::C ();
  Cr.MemoryDescription = Ranges;
  Cr.MemoryBuilt       = false;
}

std::vector<fw::DxeMemoryRange> fw::DxeEmulator::DefaultSystemMemory ()
{
  //
  // 8 GiB as on a board with two 4 GiB modules: low memory from 1 MiB to
  // 2 GiB, the rest above 4 GiB.
  //
  return {
    { SIZE_1MB, 2 * (uint64_t)SIZE_1GB - SIZE_1MB, EfiConventionalMemory },
    { SIZE_4GB, 6 * (uint64_t)SIZE_1GB, EfiConventionalMemory },
  };
}

uint64_t fw::DxeEmulator::SystemMemoryBytes () const
{
  uint64_t  Bytes = 0;
  for (const dxe::MemoryRegion &R : dxe::C ().Regions) {
    Bytes += R.Length;
  }
  return Bytes;
}

uint64_t fw::DxeEmulator::BoardMemoryBytes () const
{
  uint64_t  Bytes = 0;
  for (const dxe::MemoryRegion &R : dxe::C ().Regions) {
    Bytes += (R.Host == R.Board) ? R.Length : 0;
  }
  return Bytes;
}

uint64_t fw::DxeEmulator::FreeMemoryBytes () const
{
  auto  &Cr = dxe::C ();
  return Cr.FreeBytes - std::min (Cr.FreeBytes, Cr.PoolBytes);
}

bool fw::DxeEmulator::IsBoardMemory (uint64_t Address, uint64_t Length) const
{
  //
  // Regions at their own addresses that follow one another on the board
  // hold a range together (pages freed across them are joined again).
  //
  uint64_t  At = Address, End = Address + Length;
  for (bool Progress = true; Progress && (At < End);) {
    Progress = false;
    for (const dxe::MemoryRegion &R : dxe::C ().Regions) {
      if ((R.Host == R.Board) && (At >= R.Host) && (At - R.Host < R.Length)) {
        At       = R.Host + R.Length;
        Progress = true;
        break;
      }
    }
  }
  return (Length != 0) && (End > Address) && (At >= End);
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
