/** @file
  WIFI_MEMORY_PROTOCOL: the page pool and the tagged allocator of a Wi-Fi
  driver, published on its PCI controller for modules that have no
  allocator of their own (the Intel transport module).

  The table is static in each driver and stays installed for the life of
  the driver image.
**/
#ifndef PROTOCOL_WIFI_MEMORY_H_
#define PROTOCOL_WIFI_MEMORY_H_

#include <Uefi.h>

#define WIFI_MEMORY_PROTOCOL_GUID \
  { 0x3F2C1D53, 0x1826, 0x447D, { 0xA1, 0xB4, 0x97, 0x74, 0xFF, 0xC6, 0xEF, 0x3B } }
inline EFI_GUID gWifiMemoryProtocolGuid = WIFI_MEMORY_PROTOCOL_GUID;

/// Hands out Pages consecutive 4 KiB pages below 4 GiB (at most 1024).
typedef EFI_STATUS (EFIAPI *WIFI_ALLOCATE_MEM_POOL_PAGES)(
  OUT UINT64  *Address,
  IN  UINT32  Pages
  );

/// Gives back Pages pages starting at Address.
typedef EFI_STATUS (EFIAPI *WIFI_FREE_MEM_POOL_PAGES)(
  IN UINT64  Address,
  IN UINT32  Pages
  );

/// Allocates a zeroed pool buffer whose pool framing has been checked.
typedef VOID *(EFIAPI *WIFI_ALLOCATE_TAGGED_POOL)(
  IN UINTN        Size,
  IN CONST CHAR8  *CallerName
  );

/// Frees a buffer of WIFI_ALLOCATE_TAGGED_POOL after checking its framing.
typedef EFI_STATUS (EFIAPI *WIFI_FREE_TAGGED_POOL)(
  IN VOID         *Buffer,
  IN CONST CHAR8  *CallerName,
  IN UINTN        Line
  );

typedef struct {
  WIFI_ALLOCATE_MEM_POOL_PAGES  AllocateMemPoolPages;
  WIFI_FREE_MEM_POOL_PAGES      FreeMemPoolPages;
  WIFI_ALLOCATE_TAGGED_POOL     AllocateTaggedPool;
  WIFI_FREE_TAGGED_POOL         FreeTaggedPool;
} WIFI_MEMORY_PROTOCOL;

#if defined (MDE_CPU_X64)
STATIC_ASSERT (sizeof (WIFI_MEMORY_PROTOCOL) == 32, "WIFI_MEMORY_PROTOCOL has four slots");
STATIC_ASSERT (OFFSET_OF (WIFI_MEMORY_PROTOCOL, FreeMemPoolPages) == 8, "slot 1");
STATIC_ASSERT (OFFSET_OF (WIFI_MEMORY_PROTOCOL, AllocateTaggedPool) == 16, "slot 2");
STATIC_ASSERT (OFFSET_OF (WIFI_MEMORY_PROTOCOL, FreeTaggedPool) == 24, "slot 3");
#endif

#endif
