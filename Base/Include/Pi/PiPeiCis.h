/** @file
  The PEI services table, PPI and notify descriptors, and the types of the
  firmware-volume services (PI volume 1).
**/
#ifndef PI_PEI_CIS_H_
#define PI_PEI_CIS_H_

#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>

// Sets out the binary contract between the PEI core and the modules it runs: opaque volume and
// file handles, descriptors that publish or await interfaces, and the table of services. A module
// is entered with the address of a pointer to the table and hands that address back to many of the
// services. It publishes interfaces with InstallPpi, finds them with LocatePpi, and uses NotifyPpi
// for one that may arrive later. Modules reach a service by its offset in the table, so on IA32
// the static asserts check each slot.
typedef VOID  *EFI_PEI_FV_HANDLE;
typedef VOID  *EFI_PEI_FILE_HANDLE;

// Declared ahead because the function types below refer to them before their bodies appear. The
// CPU I/O and PCI configuration types stay incomplete here, which is enough as the table holds
// only pointers to them.
typedef struct _EFI_PEI_SERVICES         EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;
typedef struct _EFI_PEI_CPU_IO_PPI       EFI_PEI_CPU_IO_PPI;
typedef struct _EFI_PEI_PCI_CFG2_PPI     EFI_PEI_PCI_CFG2_PPI;

// The services come as a pointer to a pointer, so the core can move the table, for instance into
// permanent memory, by changing one pointer. Keep the outer pointer and read through it at each
// use, not a saved table address.
typedef EFI_STATUS (EFIAPI *EFI_PEIM_ENTRY_POINT2)(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
// Receives the descriptor that fired as well as the interface, so one function can serve several
// descriptors and tell them apart by Guid.
typedef EFI_STATUS (EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);

//
// Descriptor flags.  A list of descriptors ends with the one that has
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST set.
//
#define EFI_PEI_PPI_DESCRIPTOR_PIC              0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI              0x00000010
// A callback runs as soon as the awaited PPI is installed, inside the installer's call. The
// dispatch kind below is held back until the dispatcher gets to it.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK  0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH  0x00000040
// Mask of both notify kinds, 0x20 | 0x40. A nonzero AND with Flags marks a notify descriptor.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES     0x00000060
// Set together with the kind on the last real entry; there is no empty entry behind it. A list of
// one PPI thus carries 0x80000010, or 0x80000011 with the PIC flag. Without this bit a reader
// would run on past the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST   0x80000000

// For a signal PPI the GUID alone carries the message, and Ppi has no interface to point to.
typedef struct {
  UINTN     Flags;
  EFI_GUID  *Guid;
  VOID      *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// Flags and Guid stand where EFI_PEI_PPI_DESCRIPTOR has them; only the last pointer differs in
// meaning.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN                        Flags;
  EFI_GUID                     *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT  Notify;
};

// Since both forms start with Flags, it can be read through either member to decide which one
// applies.
typedef union {
  EFI_PEI_NOTIFY_DESCRIPTOR  Notify;
  EFI_PEI_PPI_DESCRIPTOR     Ppi;
} EFI_PEI_DESCRIPTOR;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR is 12 bytes on IA32");
STATIC_ASSERT (sizeof (EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "EFI_PEI_NOTIFY_DESCRIPTOR is 12 bytes on IA32");
#endif

typedef UINT32  EFI_FV_FILE_ATTRIBUTES;

typedef struct {
  EFI_GUID                FileName;
  EFI_FV_FILETYPE         FileType;
  EFI_FV_FILE_ATTRIBUTES  FileAttributes;
  VOID                    *Buffer;
  UINT32                  BufferSize;
} EFI_FV_FILE_INFO;

// Repeats EFI_FV_FILE_INFO and appends the authentication status. It needs its own service,
// because writing the longer record into a caller's EFI_FV_FILE_INFO would overrun it.
typedef struct {
  EFI_GUID                FileName;
  EFI_FV_FILETYPE         FileType;
  EFI_FV_FILE_ATTRIBUTES  FileAttributes;
  VOID                    *Buffer;
  UINT32                  BufferSize;
  UINT32                  AuthenticationStatus;
} EFI_FV_FILE_INFO2;

// FvStart has the width of a pointer while FvSize is 64 bits in any build, so narrow the size with
// care on IA32.
typedef struct {
  EFI_FVB_ATTRIBUTES_2  FvAttributes;
  EFI_GUID              FvFormat;
  EFI_GUID              FvName;
  VOID                  *FvStart;
  UINT64                FvSize;
} EFI_FV_INFO;

//
// The services.
//
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
// OldPpi names the descriptor to replace and NewPpi takes its place, unlike InstallPpi, which adds
// a further instance.
typedef EFI_STATUS (EFIAPI *EFI_PEI_REINSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among the PPIs with the same GUID, so a caller can visit them all by
// raising it until the call fails. PpiDescriptor may be NULL when only the interface is wanted.
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_GUID *Guid, IN UINTN Instance, IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, IN OUT VOID **Ppi);
// Also covers PPIs that are installed already, so a module need not care whether it runs before or
// after the installer.
typedef EFI_STATUS (EFIAPI *EFI_PEI_NOTIFY_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices, OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_BOOT_MODE BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST)(IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
// Length covers the whole HOB with its header, not just the data. A GUID HOB therefore asks for
// sizeof (EFI_HOB_GUID_TYPE) plus the data size, and the sum must fit in 16 bits.
typedef EFI_STATUS (EFIAPI *EFI_PEI_CREATE_HOB)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type, IN UINT16 Length, IN OUT VOID **Hob);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Instance, OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both position and result: start with a NULL handle, then pass back the one last
// returned to get the next file.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_FV_FILETYPE SearchType, IN CONST EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
// Extends the service above with an instance number, for files that hold several sections of one
// type, and with the authentication status of the section found.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData, OUT UINT32 *AuthenticationStatus);
// Only records the range. The core moves over to it after the calling module has returned, so that
// module goes on running on the old stack.
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength);
// Pages are 4 KB units, so a byte count must be rounded up: 5000 bytes need 2 pages. The address
// is returned as 64 bits even on IA32.
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FREE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// The table has no service to free pool, so a block stays taken for the phase; use pages for large
// or short-lived buffers.
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_POOL)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size, OUT VOID **Buffer);
// This and the fill service take no table pointer and return no status, so the caller has to get
// the ranges right.
typedef VOID       (EFIAPI *EFI_PEI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
typedef VOID       (EFIAPI *EFI_PEI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL, IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_RESET_SYSTEM)(IN CONST EFI_PEI_SERVICES **PeiServices);
// Unlike the older reset service it lets the caller choose the reset type and pass data, and it
// returns no status.
typedef VOID       (EFIAPI *EFI_PEI_RESET2_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2 *FileInfo);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO *VolumeInfo);
// Asks for the module to be loaded into permanent memory and entered again, so its entry point
// runs twice. The returned status tells the runs apart.
typedef EFI_STATUS (EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(IN EFI_PEI_FILE_HANDLE FileHandle);

// Stored little-endian, the low byte 0x50 comes first, so memory reads as the text on the right.
#define PEI_SERVICES_SIGNATURE  0x5652455320494550ULL    // "PEI SERV"
#define PEI_SPECIFICATION_MAJOR_REVISION  1
#define PEI_SPECIFICATION_MINOR_REVISION  70
// Major number in the upper 16 bits, minor in the lower: (1 << 16) | 70 = 0x00010046.
#define PEI_SERVICES_REVISION  ((PEI_SPECIFICATION_MAJOR_REVISION << 16) | PEI_SPECIFICATION_MINOR_REVISION)

// The order of the members is the interface. Inserting, removing or reordering one would make
// modules built earlier call the wrong service; new services can only go at the end.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER                Hdr;
  EFI_PEI_INSTALL_PPI             InstallPpi;
  EFI_PEI_REINSTALL_PPI           ReInstallPpi;
  EFI_PEI_LOCATE_PPI              LocatePpi;
  EFI_PEI_NOTIFY_PPI              NotifyPpi;
  EFI_PEI_GET_BOOT_MODE           GetBootMode;
  EFI_PEI_SET_BOOT_MODE           SetBootMode;
  EFI_PEI_GET_HOB_LIST            GetHobList;
  EFI_PEI_CREATE_HOB              CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2   FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2     FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2  FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY      InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES          AllocatePages;
  EFI_PEI_ALLOCATE_POOL           AllocatePool;
  EFI_PEI_COPY_MEM                CopyMem;
  EFI_PEI_SET_MEM                 SetMem;
  EFI_PEI_REPORT_STATUS_CODE      ReportStatusCode;
  EFI_PEI_RESET_SYSTEM            ResetSystem;
  // This slot and the next hold pointers to interfaces, not functions, so a call through them
  // takes one more step.
  EFI_PEI_CPU_IO_PPI              *CpuIo;
  EFI_PEI_PCI_CFG2_PPI            *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME        FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO       FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO     FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW     RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3  FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2      FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM           ResetSystem2;
  EFI_PEI_FREE_PAGES              FreePages;
};

#if defined (MDE_CPU_IA32)
// The table header takes 0x18 bytes and each IA32 slot 4, so slot n, counted from 0, lies at 0x18
// + 4 * n. FreePages is slot 27: 0x18 + 0x6C = 0x84.
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, InstallPpi) == 0x18, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, ReInstallPpi) == 0x1C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, LocatePpi) == 0x20, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, NotifyPpi) == 0x24, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, GetBootMode) == 0x28, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, SetBootMode) == 0x2C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, GetHobList) == 0x30, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, CreateHob) == 0x34, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsFindSectionData) == 0x40, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, InstallPeiMemory) == 0x44, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, AllocatePages) == 0x48, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, AllocatePool) == 0x4C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, CopyMem) == 0x50, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, SetMem) == 0x54, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, ReportStatusCode) == 0x58, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, ResetSystem) == 0x5C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, CpuIo) == 0x60, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, PciCfg) == 0x64, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsFindFileByName) == 0x68, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsGetFileInfo) == 0x6C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsGetVolumeInfo) == 0x70, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, RegisterForShadow) == 0x74, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FindSectionData3) == 0x78, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FfsGetFileInfo2) == 0x7C, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, ResetSystem2) == 0x80, "PEI services slot");
STATIC_ASSERT (OFFSET_OF (EFI_PEI_SERVICES, FreePages) == 0x84, "PEI services slot");
// Catches a member appended without its own offset check, which the asserts above would let
// through.
STATIC_ASSERT (sizeof (EFI_PEI_SERVICES) == 0x88, "EFI_PEI_SERVICES is 0x88 bytes on IA32");
#endif

#endif
