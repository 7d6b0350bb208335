/** @file
  Internals of the PEI core emulator: the service trampolines (the table
  holds plain functions; they reach the one current PeiCore) and the
  standard PPIs.
**/
#ifndef EMU_PEI_CORE_IMPL_H_
#define EMU_PEI_CORE_IMPL_H_

#include <PeiCore.h>
#include <Ppi/Decompress.h>

#include <memory>

namespace emu {

// Declares the static functions behind the emulated PEI service table and the standard PPIs, with
// the helpers shared between them. The dispatcher also calls some of them directly: it walks a
// volume with FfsFindNextFile, gets each file's body from FfsGetFileInfo2, and has LeafSections
// flatten that body into the dependency expression, PE32 image and name it needs. State belongs to
// the current PeiCore, so one must be in place before a service that depends on it is called.
bool SameGuid (const EFI_GUID *A, const EFI_GUID *B);

// Holds no data members, so no instance is needed. As a nested type it may use PeiCore's private
// members, and its static functions fit the plain C function pointers of the PEI interfaces.
struct PeiCore::Impl {
  static void FillTable (EFI_PEI_SERVICES &Table);
  static bool PpiInstalled (const PeiCore &Core, const EFI_GUID &Guid);
  // Takes ownership: the caller's unique_ptr is empty afterwards, so a raw pointer still needed
  // for a descriptor must be read before the move.
  static void KeepGuid (std::unique_ptr<EFI_GUID> Guid);

  // PPI services.
  static EFI_STATUS EFIAPI InstallPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
  static EFI_STATUS EFIAPI ReInstallPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
  static EFI_STATUS EFIAPI LocatePpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
  static EFI_STATUS EFIAPI NotifyPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  static EFI_STATUS EFIAPI GetBootMode (CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
  static EFI_STATUS EFIAPI SetBootMode (CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
  static EFI_STATUS EFIAPI GetHobList (CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
  static EFI_STATUS EFIAPI CreateHob (CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob);
  static EFI_STATUS EFIAPI InstallPeiMemory (CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
  static EFI_STATUS EFIAPI AllocatePages (CONST EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  static EFI_STATUS EFIAPI FreePages (CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI AllocatePool (CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
  static VOID       EFIAPI CopyMem (VOID *Destination, VOID *Source, UINTN Length);
  static VOID       EFIAPI SetMem (VOID *Buffer, UINTN Size, UINT8 Value);
  static EFI_STATUS EFIAPI ReportStatusCode (CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data);
  static EFI_STATUS EFIAPI ResetSystem (CONST EFI_PEI_SERVICES **PeiServices);
  static VOID       EFIAPI ResetSystem2 (EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);

  // Firmware-volume services.
  static EFI_STATUS EFIAPI FfsFindNextVolume (CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
  // *FileHandle is the search position: null starts at the first file, and passing the last handle
  // back moves on. The dispatcher walks volumes repeatedly and recognises a PEIM it has run by its
  // handle, so a file must keep the same handle in every walk or it would run twice. The
  // dispatcher passes null for PeiServices.
  static EFI_STATUS EFIAPI FfsFindNextFile (CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType, CONST EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle);
  static EFI_STATUS EFIAPI FfsFindSectionData (CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
  static EFI_STATUS EFIAPI FindSectionData3 (CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType, UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI FfsFindFileByName (CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
  static EFI_STATUS FindFileInFlashVolume (CONST EFI_GUID *FileName, uint64_t Address, EFI_PEI_FILE_HANDLE *FileHandle);
  static EFI_STATUS EFIAPI FfsGetFileInfo (EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo);
  // The dispatcher parses Buffer and BufferSize as a run of sections, so they must cover the
  // file's body without its header.
  static EFI_STATUS EFIAPI FfsGetFileInfo2 (EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo);
  static EFI_STATUS EFIAPI FfsGetVolumeInfo (EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo);
  static EFI_STATUS EFIAPI RegisterForShadow (EFI_PEI_FILE_HANDLE FileHandle);

  // Read-only variables and PCDs.
  static EFI_STATUS EFIAPI GetVariable (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, CONST CHAR16 *VariableName, CONST EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI NextVariableName (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VariableGuid);
  static std::vector<uint8_t> *PcdValue (const EFI_GUID *Space, UINTN Token, size_t *Max);
  // The result is at most eight bytes wide; a larger value has to be reached through PcdValue.
  static uint64_t   PcdGet (const EFI_GUID *Space, UINTN Token);
  static EFI_STATUS PcdSet (const EFI_GUID *Space, UINTN Token, const void *Data, size_t Size, bool Pointer);
  static void       AddPcdCallback (UINTN Token, PCD_PPI_CALLBACK Callback);
  static bool       RemovePcdCallback (UINTN Token, PCD_PPI_CALLBACK Callback);
  static EFI_STATUS NextPcdToken (const EFI_GUID *Space, UINTN *Token);
  static EFI_STATUS EFIAPI Decompress (CONST EFI_PEI_DECOMPRESS_PPI *This, CONST EFI_COMPRESSION_SECTION *InputSection,
                                       VOID **OutputBuffer, UINTN *OutputSize);
  // The sections of a file body in order, compression sections (through
  // the decompression PPI) and GUID-defined sections that need no
  // processing opened in place of themselves.  False for a damaged body.
  struct Leaf {
    uint8_t         Type;
    // Not owned. The dispatcher still reads these bytes after the Leaf vector is gone, when it
    // writes out the image, so they must outlive the call.
    const uint8_t  *Data;
    // Counts the contents alone, without section header or padding. A push, its 16-byte GUID and
    // END make 18; at 19 the evaluator would find END before the last byte and reject the
    // expression.
    size_t          Size;
  };
  // Order matters because the dispatcher keeps the first dependency expression and the first PE32
  // image. Outside callers leave Depth at its default.
  static bool LeafSections (const uint8_t *Body, size_t Size, std::vector<Leaf> &Out, unsigned Depth = 0);
};

}  // namespace emu

#endif
