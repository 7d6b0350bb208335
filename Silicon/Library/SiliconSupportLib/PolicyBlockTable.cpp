/** @file
  Policy block tables: create, add a block, add a list of blocks with their
  defaults, and find a block by GUID.  A table never grows; its size is fixed
  when it is created.
**/
#include <PiPei.h>
#include <Library/PolicyBlockLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

namespace {

BOOLEAN
SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  const UINT8  *Left  = reinterpret_cast<const UINT8 *>(&A);
  const UINT8  *Right = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

// Copies upwards from the first byte, so the destination must not overlap the source from above.
VOID
CopyBytes (VOID *Destination, const VOID *Source, UINTN Length)
{
  UINT8        *To   = static_cast<UINT8 *>(Destination);
  const UINT8  *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

}  // namespace

// TotalSize includes the table header. With the 36-byte header, a table of 100 bytes starts with
// 64 free bytes.
EFI_STATUS
EFIAPI
CreatePolicyBlockTable (
  IN UINT16  TotalSize,
  OUT VOID   **Table
  )
{
  if ((TotalSize < POLICY_BLOCK_TABLE_MIN_SIZE) || (Table == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // The zeroed memory matters later: AddPolicyBlock copies only a block's header, so the body
  // stays zero until defaults are loaded.
  auto  *New = static_cast<POLICY_BLOCK_TABLE *>(AllocateZeroPool (TotalSize));
  if (New == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  New->Header.Length = TotalSize;
  New->BlockCount    = 0;
  New->FreeBytes     = TotalSize - POLICY_BLOCK_TABLE_HEADER_SIZE;
  *Table             = New;
  return EFI_SUCCESS;
}

// On entry *Block points to a template header; on success it points to the new block inside the
// table. On failure neither *Block nor the table changes.
EFI_STATUS
EFIAPI
AddPolicyBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN OUT VOID            **Block
  )
{
  if ((Table == nullptr) || (Block == nullptr) || (*Block == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const auto  *Template = static_cast<const POLICY_BLOCK_HEADER *>(*Block);
  UINT16      Length    = Template->Length;

  // A block is at least its own header, and a whole number of dwords.
  if ((Length < POLICY_BLOCK_HEADER_SIZE) || ((Length % 4) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // The second test catches a damaged table: with more free bytes than total length, the
  // subtraction below would give a place in front of the table.
  if ((Length > Table->FreeBytes) || (Table->FreeBytes > Table->Header.Length)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Blocks are packed from the front, and the used size gives the next place. With Length 100 and
  // FreeBytes 64 a block goes to offset 36; if it is 32 bytes long, the next goes to 68.
  UINT8  *Place = reinterpret_cast<UINT8 *>(Table) + (Table->Header.Length - Table->FreeBytes);
  CopyBytes (Place, Template, POLICY_BLOCK_HEADER_SIZE);
  Table->FreeBytes  -= Length;
  Table->BlockCount += 1;
  *Block             = Place;
  return EFI_SUCCESS;
}

// Walks the blocks in the order they were added, each length leading to the next header. With
// duplicate GUIDs the first one added wins, and *Block is left alone when none matches.
EFI_STATUS
EFIAPI
FindPolicyBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid,
  OUT VOID               **Block
  )
{
  if ((Table == nullptr) || (Guid == nullptr) || (Block == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8   *Base   = reinterpret_cast<UINT8 *>(Table);
  UINT32  Length  = Table->Header.Length;
  UINT32  Offset  = POLICY_BLOCK_TABLE_HEADER_SIZE;

  for (UINT32 Index = 0; Index < Table->BlockCount; Index++) {
    // The whole block header must lie within the table.  (Bounding it by the
    // 36-byte table-header size instead would hide a short last block.)
    if (Offset + POLICY_BLOCK_HEADER_SIZE > Length) {
      break;
    }

    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *>(Base + Offset);
    if (SameGuid (Header->Guid, *Guid)) {
      *Block = Header;
      return EFI_SUCCESS;
    }

    // A zero length would never advance: the walk ends there.
    if (Header->Length == 0) {
      break;
    }

    Offset += Header->Length;
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS
EFIAPI
AddPolicyBlockList (
  IN POLICY_BLOCK_TABLE                 *Table,
  IN CONST POLICY_BLOCK_DEFAULTS_ENTRY  *List,
  IN UINT16                             Count
  )
{
  if ((Count != 0) && (List == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS  Status = EFI_SUCCESS;
  for (UINT16 Index = 0; Index < Count; Index++) {
    // Built anew for each entry. It can live on the stack because AddPolicyBlock copies the header
    // into the table. An entry without a GUID keeps an all-zero one.
    POLICY_BLOCK_HEADER  Template = {};
    if (List[Index].Guid != nullptr) {
      Template.Guid = *List[Index].Guid;
    }

    Template.Length   = List[Index].Size;
    // Only the low 8 bits of the listed revision are kept.
    Template.Revision = (UINT8)List[Index].Revision;

    VOID  *Block = &Template;
    Status = AddPolicyBlock (Table, &Block);
    // Block now points into the table and no longer at Template, so the callback fills in the
    // lasting copy. It is skipped for a block that wasn't added.
    if (!EFI_ERROR (Status) && (List[Index].LoadDefaults != nullptr)) {
      List[Index].LoadDefaults (Block);
    }
  }

  return Status;
}

// Adds up the blocks only; a caller sizing a table must add POLICY_BLOCK_TABLE_HEADER_SIZE. A null
// List counts as empty.
UINT32
EFIAPI
PolicyBlockListSize (
  IN CONST POLICY_BLOCK_DEFAULTS_ENTRY  *List,
  IN UINT16                             Count
  )
{
  UINT32  Size = 0;
  for (UINT16 Index = 0; (List != nullptr) && (Index < Count); Index++) {
    Size += List[Index].Size;
  }

  return Size;
}

EFI_STATUS
EFIAPI
InstallPolicyBlockTablePpi (
  IN CONST EFI_GUID       *PpiGuid,
  IN POLICY_BLOCK_TABLE   *Table
  )
{
  if ((PpiGuid == nullptr) || (Table == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // Comes from the pool because the PPI database keeps a pointer to the descriptor and not a copy.
  // For the same reason PpiGuid and Table must stay valid after this call.
  auto  *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(AllocateZeroPool (sizeof (EFI_PEI_PPI_DESCRIPTOR)));
  if (Descriptor == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The terminate flag makes this single descriptor a complete list; without it the install would
  // read on past it.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid  = const_cast<EFI_GUID *>(PpiGuid);
  Descriptor->Ppi   = Table;
  return PeiServicesInstallPpi (Descriptor);
}
