/** @file
  UEFI variables, held in memory.

  The rules are those of SetVariable: a name and a vendor GUID make a
  variable; a write with DataSize 0 (and no append) or with no access
  attributes deletes it; an existing variable keeps its attributes (a write
  with others is refused, and so is a delete with DataSize 0 that names
  other attributes: only a delete with no access attributes at all needs
  none of them); runtime access needs boot-service access; append adds to
  the data.  A test may lock a variable: every write and delete of it is
  then refused with EFI_WRITE_PROTECTED.  Authenticated and hardware-error-record variables are
  not kept by this store.

  The runner may keep the non-volatile variables in a file between runs
  (the variable file of HostFile.h); a file is refused as a whole when it is
  damaged or holds more than the store.
**/
#include "DxeCore.h"

#include <HostFile.h>

namespace fw::dxe {

namespace {

constexpr UINT32    kAccessAttributes  = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The append bit is accepted in a request but is never stored by SetVariable, which strips it
// first.
constexpr UINT32    kKnownAttributes   = EFI_VARIABLE_NON_VOLATILE | kAccessAttributes | EFI_VARIABLE_APPEND_WRITE;
// Kept apart from unknown bits so that the answer differs: these give EFI_UNSUPPORTED, a bit in
// neither mask gives EFI_INVALID_PARAMETER.
constexpr UINT32    kUnkeptAttributes  = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint64_t  kStoreSize         = 256 * 1024;   // per class: non-volatile and volatile
constexpr uint64_t  kMaxVariableSize   = 64 * 1024;    // name, data and header of one variable
constexpr uint64_t  kHeaderSize        = 64;           // bookkeeping counted per variable
constexpr size_t    kMaxNameChars      = 1024;

// Characters of a NUL-terminated name, or SIZE_MAX when longer than the
// limit.
size_t NameLength (const CHAR16 *Name, size_t Limit)
{
  // Index may equal Limit, because the NUL sits after the last character. With a limit of 1024, a
  // name of 1024 characters passes and up to 1025 characters are read.
  for (size_t Index = 0; Index <= Limit; Index++) {
    if (Name[Index] == 0) {
      return Index;
    }
  }
  return SIZE_MAX;
}

// Store space a variable takes; the file's records are counted alike.
template <typename Variable>
uint64_t Footprint (const Variable &Var)
{
  // The name counts with its NUL, two bytes a character. A name of 4 characters with 100 bytes of
  // data takes 64 + 10 + 100 = 174 bytes.
  return kHeaderSize + (Var.Name.size () + 1) * sizeof (CHAR16) + Var.Data.size ();
}

// Sums the footprints of one class by walking the whole list. No running total is kept, so nothing
// has to be updated when a variable is changed or removed.
uint64_t Used (bool NonVolatile)
{
  uint64_t  Total = 0;
  for (const DxeVariable &Var : C ().Variables) {
    if (((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      Total += Footprint (Var);
    }
  }
  return Total;
}

// Both the name and the GUID must match; the same name under another GUID is another variable. The
// iterator is good only until the list is next changed.
std::vector<DxeVariable>::iterator Find (const std::u16string &Name, const EFI_GUID &Guid)
{
  auto  &Vars = C ().Variables;
  for (auto It = Vars.begin (); It != Vars.end (); ++It) {
    if ((It->Name == Name) && GuidEqual (It->Guid, Guid)) {
      return It;
    }
  }
  return Vars.end ();
}

// For trace text only: characters outside printable ASCII become '?', so different names can look
// alike in the trace.
std::string Narrow (const std::u16string &Name)
{
  std::string  Text;
  for (char16_t Ch : Name) {
    Text += (Ch >= 0x20 && Ch < 0x7F) ? (char)Ch : '?';
  }
  return Text;
}

std::string Describe (const std::u16string &Name, const EFI_GUID *Guid)
{
  return "\"" + Narrow (Name) + "\" " + Gn (Guid);
}

// Calls refused for their arguments or name length return before the trace line; a lookup that
// gets as far as the store is traced with its result.
EFI_STATUS EFIAPI GetVariable (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, OUT UINT32 *Attributes OPTIONAL,
                               IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL)
{
  DXE_CALLER ();
  if ((VariableName == nullptr) || (VendorGuid == nullptr) || (DataSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Length = NameLength (VariableName, kMaxNameChars);
  if ((Length == 0) || (Length == SIZE_MAX)) {
    // No variable can have an empty name through SetVariable, so an empty name is simply not
    // found, while an overlong one is a bad argument.
    return (Length == 0) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  std::u16string  Name (VariableName, Length);
  auto            It = Find (Name, *VendorGuid);
  EFI_STATUS      Status;
  if (It == C ().Variables.end ()) {
    Status = EFI_NOT_FOUND;
  } else {
    // Filled in before the size check, so a caller whose buffer is too small still learns the
    // attributes along with the needed size.
    if (Attributes != nullptr) {
      *Attributes = It->Attributes;
    }
    // The size is tested before the pointer, so the usual first call with size 0 and no buffer
    // gets the needed size and EFI_BUFFER_TOO_SMALL. A null buffer is an error only when the given
    // size would have been enough.
    if (*DataSize < It->Data.size ()) {
      *DataSize = It->Data.size ();
      Status    = EFI_BUFFER_TOO_SMALL;
    } else if ((Data == nullptr) && !It->Data.empty ()) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      // A variable without data succeeds even with a null buffer, so memcpy is not called for it.
      if (!It->Data.empty ()) {
        std::memcpy (Data, It->Data.data (), It->Data.size ());
      }
      *DataSize = It->Data.size ();
      Status    = EFI_SUCCESS;
    }
  }
  TraceAdd ("GetVariable", Describe (Name, VendorGuid), Status);
  return Status;
}

// Walks the variables in list order: an empty name starts at the first, any other name with its
// GUID selects the one after it. No position is kept between calls, so the caller must pass back
// the name and GUID it last received.
EFI_STATUS EFIAPI GetNextVariableName (IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                       IN OUT EFI_GUID *VendorGuid)
{
  DXE_CALLER ();
  auto  &Vars = C ().Variables;

  if ((VariableNameSize == nullptr) || (VariableName == nullptr) || (VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // The name passed in must end within the buffer the caller describes.
  //
  size_t  Limit  = *VariableNameSize / sizeof (CHAR16);
  // A limit of 0 is handled on its own because Limit - 1 would wrap round. A buffer of 8 bytes has
  // a limit of 4, so only characters 0 to 3 are read.
  size_t  Length = (Limit == 0) ? SIZE_MAX : NameLength (VariableName, Limit - 1);
  if (Length == SIZE_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  auto  Next = Vars.begin ();
  if (Length != 0) {
    auto  Current = Find (std::u16string (VariableName, Length), *VendorGuid);
    // The starting variable must still exist. Deleting the variable just returned therefore ends
    // the walk with an error, and the caller has to begin again with an empty name.
    if (Current == Vars.end ()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = Current + 1;
  }
  if (Next == Vars.end ()) {
    return EFI_NOT_FOUND;
  }
  UINTN  Needed = (Next->Name.size () + 1) * sizeof (CHAR16);
  // Only the size is changed here. The name and GUID stay as they were, so the caller can retry
  // from the same position with a larger buffer.
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (VariableName, Next->Name.c_str (), Needed);
  *VendorGuid       = Next->Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

// Carries out the write or delete without tracing. The checks come first and the list is touched
// last, so a refused call leaves the variables as they were.
EFI_STATUS SetVariableCore (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                            VOID *Data)
{
  auto  &Vars = C ().Variables;

  if ((VariableName == nullptr) || (VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Length = NameLength (VariableName, kMaxNameChars);
  if ((Length == 0) || (Length == SIZE_MAX)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((DataSize != 0) && (Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before the unknown bits, because these bits are also missing from kKnownAttributes and
  // would otherwise give EFI_INVALID_PARAMETER.
  if ((Attributes & kUnkeptAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & ~kKnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string  Name (VariableName, Length);
  auto            It     = Find (Name, *VendorGuid);
  bool            Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Comes before the delete and write paths, so it covers both. The lock list is separate from the
  // variables, so a name that does not exist yet can be locked against being created.
  for (auto &Locked : C ().LockedVariables) {
    if ((Locked.first == Name) && GuidEqual (Locked.second, *VendorGuid)) {
      return EFI_WRITE_PROTECTED;
    }
  }

  // An append of 0 bytes is not a delete unless the access attributes are missing too.
  if (((Attributes & kAccessAttributes) == 0) || ((DataSize == 0) && !Append)) {
    //
    // Delete.
    //
    if (It == Vars.end ()) {
      return EFI_NOT_FOUND;
    }
    // The append bit is masked off because stored attributes do not carry it. For a variable
    // stored with attributes 7, a delete with size 0 must name 7, while one with attributes 0
    // skips this comparison.
    if (((Attributes & kAccessAttributes) != 0) && (It->Attributes != (Attributes & ~(UINT32)EFI_VARIABLE_APPEND_WRITE))) {
      return EFI_INVALID_PARAMETER;
    }
    Vars.erase (It);
    return EFI_SUCCESS;
  }
  if ((Attributes & kAccessAttributes) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32  Kept = Attributes & ~(UINT32)EFI_VARIABLE_APPEND_WRITE;
  if ((It != Vars.end ()) && (It->Attributes != Kept)) {
    return EFI_INVALID_PARAMETER;
  }
  // Placed after the attribute check, so an empty append with the wrong attributes is still
  // refused.
  if (Append && (DataSize == 0)) {
    return EFI_SUCCESS;   // nothing to add, nothing made
  }
  // Tested before any data is copied, so an enormous DataSize is turned away without allocating or
  // reading that much.
  if (DataSize > kMaxVariableSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new value is built aside and replaces the old one only after the space check, so a write
  // that does not fit keeps the old data. For an append it starts from the old data.
  DxeVariable  Updated{ Name, *VendorGuid, Kept, {} };
  if (Append && (It != Vars.end ())) {
    Updated.Data = It->Data;
  }
  Updated.Data.insert (Updated.Data.end (), (const uint8_t *)Data, (const uint8_t *)Data + DataSize);
  bool      NonVolatile = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0;
  // The old copy's space is given back by the write. Its attributes equal Kept at this point, so
  // it is part of the same class total and the subtraction below cannot go under zero.
  uint64_t  Before      = (It != Vars.end ()) ? Footprint (*It) : 0;
  // The first test counts name and header too: with a name of 4 characters, 65536 - 64 - 10 =
  // 65462 bytes of data is the most that fits, appended data included.
  if ((Footprint (Updated) > kMaxVariableSize) || (Used (NonVolatile) - Before + Footprint (Updated) > kStoreSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Replacing in place keeps the variable's position in the GetNextVariableName order; a new one
  // goes to the end.
  if (It != Vars.end ()) {
    *It = std::move (Updated);
  } else {
    Vars.push_back (std::move (Updated));
  }
  return EFI_SUCCESS;
}

// Unlike GetVariable, this traces calls refused for bad arguments as well. That is why the name is
// measured again here: a null name is shown as empty and an overlong one as "?".
EFI_STATUS EFIAPI SetVariable (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                               IN UINTN DataSize, IN VOID *Data)
{
  DXE_CALLER ();
  EFI_STATUS  Status = SetVariableCore (VariableName, VendorGuid, Attributes, DataSize, Data);
  size_t      Length = (VariableName != nullptr) ? NameLength (VariableName, kMaxNameChars) : 0;
  char        Attr[16];
  std::snprintf (Attr, sizeof (Attr), "0x%X", Attributes);
  TraceAdd ("SetVariable", Describe (Length != SIZE_MAX ? std::u16string (VariableName, Length) : u"?", VendorGuid) +
                           " attributes " + Attr + " size " + std::to_string (DataSize), Status);
  return Status;
}

EFI_STATUS EFIAPI QueryVariableInfo (IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                     OUT UINT64 *RemainingVariableStorageSize, OUT UINT64 *MaximumVariableSize)
{
  DXE_CALLER ();
  // The attributes must describe a variable that could exist: some access, and no runtime access
  // without boot-service access. The kinds this store does not keep pass here and get
  // EFI_UNSUPPORTED below.
  if ((MaximumVariableStorageSize == nullptr) || (RemainingVariableStorageSize == nullptr) ||
      (MaximumVariableSize == nullptr) || ((Attributes & kAccessAttributes) == 0) ||
      ((Attributes & kAccessAttributes) == EFI_VARIABLE_RUNTIME_ACCESS) || ((Attributes & ~(kKnownAttributes | kUnkeptAttributes)) != 0))
  {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kUnkeptAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  // The two classes have separate space, so only the non-volatile attribute decides which total is
  // reported.
  uint64_t  InUse = Used ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *MaximumVariableStorageSize   = kStoreSize;
  *RemainingVariableStorageSize = kStoreSize - InUse;
  *MaximumVariableSize          = kMaxVariableSize - kHeaderSize;
  return EFI_SUCCESS;
}

}  // namespace

// The services have internal linkage, so firmware reaches them only through this table. The other
// entries of the table are left alone.
void InstallVariableServices (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetVariable         = GetVariable;
  Rt.GetNextVariableName = GetNextVariableName;
  Rt.SetVariable         = SetVariable;
  Rt.QueryVariableInfo   = QueryVariableInfo;
}

}  // namespace fw::dxe

// Variable may be null to ask only whether the variable exists. Otherwise it receives a copy,
// which later writes do not change; when nothing is found it is left untouched.
bool fw::DxeEmulator::FindVariable (const std::u16string &Name, const EFI_GUID &Guid, DxeVariable *Variable) const
{
  for (const DxeVariable &Var : dxe::C ().Variables) {
    if ((Var.Name == Name) && GuidEqual (Var.Guid, Guid)) {
      if (Variable != nullptr) {
        *Variable = Var;
      }
      return true;
    }
  }
  return false;
}

// Replaces a variable of the same name and GUID in place or adds a new one. The lock list is not
// consulted, so a test can still change a variable it has locked for the firmware.
void fw::DxeEmulator::PutVariable (const DxeVariable &Variable)
{
  for (DxeVariable &Var : dxe::C ().Variables) {
    if ((Var.Name == Variable.Name) && GuidEqual (Var.Guid, Variable.Guid)) {
      Var = Variable;
      return;
    }
  }
  dxe::C ().Variables.push_back (Variable);
}

// Only SetVariable looks at this list; the direct calls of this class do not.
void fw::DxeEmulator::LockVariable (const std::u16string &Name, const EFI_GUID &Guid)
{
  dxe::C ().LockedVariables.emplace_back (Name, Guid);
}

// Does nothing when the variable does not exist. It returns straight after the erase, which
// invalidates the iterator.
void fw::DxeEmulator::RemoveVariable (const std::u16string &Name, const EFI_GUID &Guid)
{
  auto  &Vars = dxe::C ().Variables;
  for (auto It = Vars.begin (); It != Vars.end (); ++It) {
    if ((It->Name == Name) && GuidEqual (It->Guid, Guid)) {
      Vars.erase (It);
      return;
    }
  }
}

std::vector<fw::DxeVariable> fw::DxeEmulator::Variables () const
{
  return dxe::C ().Variables;
}

// Volatile variables are left out. The others are copied in list order, so the list itself is not
// changed by saving.
bool fw::DxeEmulator::SaveVariables (const std::string &Path, std::string *Error) const
{
  std::vector<StoredVariable>  Stored;
  for (const DxeVariable &Var : dxe::C ().Variables) {
    if ((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Stored.push_back ({ Var.Name, Var.Guid, Var.Attributes, Var.Data });
    }
  }
  return SaveVariableFile (Path, Stored, Error);
}

// Reads everything into local lists first and changes the store only once that has succeeded,
// which is what keeps the current variables when the file is refused.
bool fw::DxeEmulator::LoadVariables (const std::string &Path, std::string *Error)
{
  VariableFileRules            Rules;
  std::vector<StoredVariable>  Stored;
  uint64_t                     Total = 0;
  // Leaves only the three attributes a stored variable may have: the known mask is 0x47, its
  // complement 0xFFFFFFB8, and with the append bit 0x40 the refused mask is 0xFFFFFFF8.
  Rules.RefusedAttributes = ~dxe::kKnownAttributes | EFI_VARIABLE_APPEND_WRITE;
  // Total is captured by reference and grows from record to record, so the limit applies to the
  // file as a whole and not to a single variable.
  Rules.Accept            = [&] (const StoredVariable &Var) -> std::string {
    Total += dxe::Footprint (Var);
    return (Total > dxe::kStoreSize) ? "more variables than the store holds" : "";
  };
  if (!LoadVariableFile (Path, Rules, &Stored, Error)) {
    return false;
  }
  std::vector<DxeVariable>  Loaded;
  for (StoredVariable &Var : Stored) {
    Loaded.push_back ({ std::move (Var.Name), Var.Guid, Var.Attributes, std::move (Var.Data) });
  }
  auto  &Vars = dxe::C ().Variables;
  // Volatile variables stay and keep their order; the loaded ones follow them, so they also come
  // later in the GetNextVariableName order.
  std::erase_if (Vars, [] (const DxeVariable &Var) { return (Var.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0; });
  Vars.insert (Vars.end (), Loaded.begin (), Loaded.end ());
  return true;
}
