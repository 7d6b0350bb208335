/*
 * Backs a boot-services table with host memory, so code that calls gBS can run in an ordinary test
 * process. Constructing a FakeBootServices fills the table and points gBS at it; destroying it
 * releases what is still allocated and sets gBS to null. The service functions get no context
 * argument, so they reach the live object through gFake and may be called only during its
 * lifetime. Allocation adds to the Pool and Pages ledgers and freeing removes from them, while
 * installed interfaces sit in gProtocols.
 */
#include "FakeBootServices.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <Library/UefiBootServicesTableLib.h>

namespace wifitest {

namespace {

FakeBootServices  *gFake = nullptr;

constexpr uint32_t  kHead = 0x30646870;   // "phd0"
constexpr uint32_t  kTail = 0x6C617470;   // "ptal"

// Protocol database keyed by the GUID's bytes so any copy of a GUID matches.
std::map<std::pair<EFI_HANDLE, std::string>, void *>  gProtocols;

// The explicit length matters: a GUID may contain zero bytes, which would cut short a string built
// from a plain char pointer.
std::string
GuidKey (const EFI_GUID *Guid)
{
  return std::string (reinterpret_cast<const char *>(Guid), sizeof (EFI_GUID));
}

EFI_TPL EFIAPI
RaiseTpl (EFI_TPL New)
{
  EFI_TPL  Old = gFake->Tpl;
  gFake->Tpl = New;
  return Old;
}

// Only stores the level; no order is checked and no pending notification runs.
VOID EFIAPI
RestoreTpl (EFI_TPL Old)
{
  gFake->Tpl = Old;
}

EFI_STATUS EFIAPI
AllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested after the null check, so a rejected call does not use up an injected failure.
  if (gFake->FailAllocatePool > 0) {
    gFake->FailAllocatePool--;
    return EFI_OUT_OF_RESOURCES;
  }
  // Size 10 gives Data 16 and Total 56: head at 0, total at 16, data at 24, tail at 40, total
  // again at 48. The ledger keeps the rounded 16, not the 10 asked for.
  size_t    Data  = (Size + 7) & ~size_t (7);
  uint64_t  Total = 24 + Data + 16;
  uint8_t   *Block = static_cast<uint8_t *>(std::malloc (Total));
  std::memset (Block, 0xAF, Total);          // pool memory is not zeroed
  std::memcpy (Block, &kHead, 4);
  std::memcpy (Block + 16, &Total, 8);
  std::memcpy (Block + Total - 16, &kTail, 4);
  std::memset (Block + Total - 12, 0, 4);
  std::memcpy (Block + Total - 8, &Total, 8);
  *Buffer = Block + 24;
  gFake->Pool[reinterpret_cast<uintptr_t>(*Buffer)] = Data;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FreePool (VOID *Buffer)
{
  // Looking the address up first means a double free or foreign pointer gets an error and never
  // reaches free.
  auto  It = gFake->Pool.find (reinterpret_cast<uintptr_t>(Buffer));
  if (It == gFake->Pool.end ()) {
    return EFI_INVALID_PARAMETER;
  }
  gFake->Pool.erase (It);
  gFake->PoolFrees++;
  std::free (static_cast<uint8_t *>(Buffer) - 24);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Count, EFI_PHYSICAL_ADDRESS *Memory)
{
  if ((Memory == nullptr) || (Type != AllocateMaxAddress && Type != AllocateAnyPages)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gFake->FailAllocatePages > 0) {
    gFake->FailAllocatePages--;
    return EFI_OUT_OF_RESOURCES;
  }
  void  *Address = mmap (nullptr, Count * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (Address == MAP_FAILED) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t  Base = reinterpret_cast<uintptr_t>(Address);
  // Compares the run's last byte, not its end: two pages at 0x40000000 need a limit of at least
  // 0x40001FFF.
  if ((Type == AllocateMaxAddress) && (Base + Count * 4096 - 1 > *Memory)) {
    munmap (Address, Count * 4096);
    return EFI_NOT_FOUND;
  }
  gFake->Pages[Base] = Count;
  *Memory            = Base;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Count)
{
  if (gFake->FailFreePages > 0) {
    gFake->FailFreePages--;
    return EFI_DEVICE_ERROR;
  }
  auto  It = gFake->Pages.find (Memory);
  // A run is freed whole, from its base and with its original page count; partial frees are
  // refused.
  if ((It == gFake->Pages.end ()) || (It->second != Count)) {
    return EFI_NOT_FOUND;
  }
  munmap (reinterpret_cast<void *>(static_cast<uintptr_t>(Memory)), Count * 4096);
  gFake->Pages.erase (It);
  gFake->PageFrees++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface)
{
  auto  It = gProtocols.find ({ Handle, GuidKey (Guid) });
  if (It == gProtocols.end ()) {
    return EFI_UNSUPPORTED;
  }
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface)
{
  auto  Key = std::make_pair (*Handle, GuidKey (Guid));
  if (gProtocols.count (Key) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  gProtocols[Key] = Interface;
  gFake->InstallCalls++;
  return EFI_SUCCESS;
}

}  // namespace

FakeBootServices::FakeBootServices ()
{
  std::memset (&Table, 0, sizeof (Table));
  Table.RaiseTPL                 = RaiseTpl;
  Table.RestoreTPL               = RestoreTpl;
  Table.AllocatePool             = AllocatePool;
  Table.FreePool                 = FreePool;
  Table.AllocatePages            = AllocatePages;
  Table.FreePages                = FreePages;
  Table.HandleProtocol           = HandleProtocol;
  Table.InstallProtocolInterface = InstallProtocolInterface;
  // The newest object takes over gFake and gBS, so two must not be alive together.
  gFake                          = this;
  gProtocols.clear ();
  gBS = &Table;
}

FakeBootServices::~FakeBootServices ()
{
  for (auto &Run : Pages) {
    munmap (reinterpret_cast<void *>(static_cast<uintptr_t>(Run.first)), Run.second * 4096);
  }
  // Ledger keys are data addresses; the malloc block starts 24 bytes earlier.
  for (auto &Buffer : Pool) {
    std::free (reinterpret_cast<uint8_t *>(Buffer.first) - 24);
  }
  gProtocols.clear ();
  gBS   = nullptr;
  gFake = nullptr;
}

}  // namespace wifitest
