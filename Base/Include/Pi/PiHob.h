/** @file
  Hand-off blocks (PI volume 3): the HOB header, the HOB types and the
  resource descriptor types and attributes.

  HOBs lie back to back in one list that starts with the phase hand-off HOB
  and ends with an EFI_HOB_TYPE_END_OF_HOB_LIST header.  Every HOB length is
  a multiple of 8.
**/
#ifndef PI_HOB_H_
#define PI_HOB_H_

#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>

// Lays out the records of the hand-off block list and the macros that walk it. Each HOB starts
// with the same 8-byte header, so a reader holds the address in EFI_PEI_HOB_POINTERS, tests the
// type, reads through the matching member and steps on by the header's length until the end type
// appears. The list passes between separately built modules, so the static asserts hold sizes and
// offsets fixed.
#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_MEMORY_POOL          0x0007
#define EFI_HOB_TYPE_FV2                  0x0009
#define EFI_HOB_TYPE_LOAD_PEIM_UNUSED     0x000A
#define EFI_HOB_TYPE_UEFI_CAPSULE         0x000B
#define EFI_HOB_TYPE_FV3                  0x000C
// The contents of a HOB of this type are ignored, but its length must stay valid because a walk
// still steps over it.
#define EFI_HOB_TYPE_UNUSED               0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

// HobLength counts this header and any data behind the fixed part. As a 16-bit multiple of 8 it
// can be at most 65528.
typedef struct {
  UINT16  HobType;
  UINT16  HobLength;
  UINT32  Reserved;
} EFI_HOB_GENERIC_HEADER;
STATIC_ASSERT (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER is 8 bytes");

#define EFI_HOB_HANDOFF_TABLE_VERSION  0x0009

// Header, Version and BootMode fill 16 bytes, so the five 64-bit addresses start aligned without
// padding: 16 + 5 * 8 = 56.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  UINT32                  Version;
  EFI_BOOT_MODE           BootMode;
  EFI_PHYSICAL_ADDRESS    EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS    EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS    EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS    EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS    EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
STATIC_ASSERT (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE is 56 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "hand-off HOB layout");

// Name tells apart allocations that share one HOB type, such as a stack and a loaded module.
typedef struct {
  EFI_GUID              Name;
  EFI_PHYSICAL_ADDRESS  MemoryBaseAddress;
  UINT64                MemoryLength;
  EFI_MEMORY_TYPE       MemoryType;
  // MemoryType ends at byte 36. These bytes bring the record to 40 explicitly, so its size does
  // not rest on the compiler's tail padding.
  UINT8                 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;
STATIC_ASSERT (sizeof (EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40, "memory allocation header is 40 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;
STATIC_ASSERT (sizeof (EFI_HOB_MEMORY_ALLOCATION) == 48, "EFI_HOB_MEMORY_ALLOCATION is 48 bytes");

// Same layout and HOB type as EFI_HOB_MEMORY_ALLOCATION; only AllocDescriptor.Name shows that the
// range is a stack.
typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_STACK;

// The first 48 bytes match EFI_HOB_MEMORY_ALLOCATION, so general code can read the range without
// knowing about modules. ModuleName follows at 48 and EntryPoint at 64.
typedef struct {
  EFI_HOB_GENERIC_HEADER            Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER  MemoryAllocationHeader;
  EFI_GUID                          ModuleName;
  EFI_PHYSICAL_ADDRESS              EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;

// A UINT32 and not an enum, so the field keeps four bytes whatever the compiler chooses for enums.
typedef UINT32  EFI_RESOURCE_TYPE;

#define EFI_RESOURCE_SYSTEM_MEMORY          0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO       0x00000001
#define EFI_RESOURCE_IO                     0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE        0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT  0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED        0x00000005
#define EFI_RESOURCE_IO_RESERVED            0x00000006
// One past the last type, for range checks: 0 to 6 are valid here.
#define EFI_RESOURCE_MAX_MEMORY_TYPE        0x00000007

typedef UINT32  EFI_RESOURCE_ATTRIBUTE_TYPE;

// The attributes are separate bits that are ORed together. Memory that is present, initialized and
// tested carries 0x7.
#define EFI_RESOURCE_ATTRIBUTE_PRESENT                  0x00000001
#define EFI_RESOURCE_ATTRIBUTE_INITIALIZED              0x00000002
#define EFI_RESOURCE_ATTRIBUTE_TESTED                   0x00000004
#define EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC           0x00000008
#define EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC         0x00000010
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1           0x00000020
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2           0x00000040
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED           0x00000080
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED          0x00000100
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED      0x00000200
// The cacheability bits state what the range supports, not the setting now in force, so several
// can be set at once.
#define EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE              0x00000400
#define EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE        0x00000800
#define EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE  0x00001000
#define EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE     0x00002000
#define EFI_RESOURCE_ATTRIBUTE_16_BIT_IO                0x00004000
#define EFI_RESOURCE_ATTRIBUTE_32_BIT_IO                0x00008000
#define EFI_RESOURCE_ATTRIBUTE_64_BIT_IO                0x00010000
#define EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED        0x00020000
#define EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED      0x00040000
#define EFI_RESOURCE_ATTRIBUTE_PERSISTENT               0x00800000
#define EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE            0x02000000

// Two 32-bit fields after the GUID bring PhysicalStart to 8 + 16 + 4 + 4 = 32, which is 8-byte
// aligned.
typedef struct {
  EFI_HOB_GENERIC_HEADER       Header;
  EFI_GUID                     Owner;
  EFI_RESOURCE_TYPE            ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE  ResourceAttribute;
  EFI_PHYSICAL_ADDRESS         PhysicalStart;
  UINT64                       ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;
STATIC_ASSERT (sizeof (EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "EFI_HOB_RESOURCE_DESCRIPTOR is 48 bytes");
STATIC_ASSERT (OFFSET_OF (EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32, "resource descriptor layout");

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_GUID                Name;
  // Data follows, up to Header.HobLength.
} EFI_HOB_GUID_TYPE;
STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE is 24 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
} EFI_HOB_FIRMWARE_VOLUME;
STATIC_ASSERT (sizeof (EFI_HOB_FIRMWARE_VOLUME) == 24, "EFI_HOB_FIRMWARE_VOLUME is 24 bytes");

// Begins like EFI_HOB_FIRMWARE_VOLUME and adds the two names at offsets 24 and 40.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
  EFI_GUID                FvName;
  EFI_GUID                FileName;
} EFI_HOB_FIRMWARE_VOLUME2;
STATIC_ASSERT (sizeof (EFI_HOB_FIRMWARE_VOLUME2) == 56, "EFI_HOB_FIRMWARE_VOLUME2 is 56 bytes");

// Not an extension of EFI_HOB_FIRMWARE_VOLUME2: the status and flag end at byte 29, three bytes of
// padding follow, and FvName sits at 32 instead of 24. Check the HOB type before reading the
// names.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
  UINT32                  AuthenticationStatus;
  BOOLEAN                 ExtractedFv;
  EFI_GUID                FvName;
  EFI_GUID                FileName;
} EFI_HOB_FIRMWARE_VOLUME3;
STATIC_ASSERT (sizeof (EFI_HOB_FIRMWARE_VOLUME3) == 64, "EFI_HOB_FIRMWARE_VOLUME3 is 64 bytes");

// Both sizes are numbers of address bits, not bytes: 36 means a 64 GB space.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  UINT8                   SizeOfMemorySpace;
  UINT8                   SizeOfIoSpace;
  UINT8                   Reserved[6];
} EFI_HOB_CPU;
STATIC_ASSERT (sizeof (EFI_HOB_CPU) == 16, "EFI_HOB_CPU is 16 bytes");

// The allocated bytes follow the header directly, so the 16-bit HobLength limits a single pool
// allocation to less than 64 KB.
typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
} EFI_HOB_MEMORY_POOL;

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
} EFI_HOB_UEFI_CAPSULE;

// All members share one address, so moving Raw moves the others too. Header can be read at once, a
// typed member only after HobType has been checked.
typedef union {
  EFI_HOB_GENERIC_HEADER            *Header;
  EFI_HOB_HANDOFF_INFO_TABLE        *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION         *MemoryAllocation;
  EFI_HOB_MEMORY_ALLOCATION_STACK   *MemoryAllocationStack;
  EFI_HOB_MEMORY_ALLOCATION_MODULE  *MemoryAllocationModule;
  EFI_HOB_RESOURCE_DESCRIPTOR       *ResourceDescriptor;
  EFI_HOB_GUID_TYPE                 *Guid;
  EFI_HOB_FIRMWARE_VOLUME           *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2          *FirmwareVolume2;
  EFI_HOB_FIRMWARE_VOLUME3          *FirmwareVolume3;
  EFI_HOB_CPU                       *Cpu;
  EFI_HOB_MEMORY_POOL               *Pool;
  EFI_HOB_UEFI_CAPSULE              *Capsule;
  UINT8                             *Raw;
} EFI_PEI_HOB_POINTERS;

// Takes the address of its argument and rereads it as a header pointer, so both plain pointers and
// EFI_PEI_HOB_POINTERS work. The argument must therefore be a variable, not an expression such as
// Hob.Raw + 8.
#define GET_HOB_TYPE(HobStart)    ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart)  ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobLength)
// Steps in bytes: a HOB at 0x1000 with length 48 leads to 0x1030. Test END_OF_HOB_LIST first, as
// nothing follows the end header; a length of 0 would give the same address again.
#define GET_NEXT_HOB(HobStart)    (VOID *)(*(UINT8 **)&(HobStart) + GET_HOB_LENGTH (HobStart))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE (HobStart) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart) \
  (VOID *)(*(UINT8 **)&(HobStart) + sizeof (EFI_HOB_GUID_TYPE))
// Includes alignment padding: 10 bytes of data need 34 bytes, rounded up to 40, and this yields
// 16. Use it only on GUID HOBs, since a length below 24 would wrap.
#define GET_GUID_HOB_DATA_SIZE(HobStart) \
  (UINT16)(GET_HOB_LENGTH (HobStart) - sizeof (EFI_HOB_GUID_TYPE))

#endif
