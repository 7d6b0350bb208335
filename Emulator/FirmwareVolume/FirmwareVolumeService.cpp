/** @file
  Firmware Volume 2 handles over volume images, and the DXE services that
  register a volume and dispatch its drivers.
**/
#include <FirmwareVolumeService.h>
#include <Pi/PiFirmwareVolume.h>
#include <Protocol/DevicePath.h>

#include <cstring>
#include <set>

namespace fw::fv {

namespace {

// The table's functions get no context argument, so the static thunks reach the service through
// this pointer. The service constructed last is the one they use.
FirmwareVolumeService *gService;

#pragma pack(1)
// Packed so that the end node follows the first node directly, since a device path is walked by
// adding each node's length.
struct MemoryMappedPath {
  MEMMAP_DEVICE_PATH        MemMap;
  EFI_DEVICE_PATH_PROTOCOL  End;
};
#pragma pack()

// The name a volume's extended header gives it (FvName, the first field of
// the extended header); false when the volume has none.
bool VolumeName (const uint8_t *Data, size_t Size, GUID *Name)
{
  uint16_t  ExtHeaderOffset;

  // ProcessFirmwareVolume() calls this before ParseVolume() has checked the bytes, so the size
  // tests here must stand on their own.
  if (Size < sizeof (EFI_FIRMWARE_VOLUME_HEADER)) {
    return false;
  }
  std::memcpy (&ExtHeaderOffset, Data + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), sizeof (ExtHeaderOffset));
  if (ExtHeaderOffset == 0 || size_t (ExtHeaderOffset) + sizeof (GUID) > Size) {
    return false;
  }
  std::memcpy (Name, Data + ExtHeaderOffset, sizeof (GUID));
  return true;
}

}  // namespace

// One registered volume: its own copy of the image, the parsed index into that copy, and the
// protocol and device path installed on its handle. Boot services keep pointers to the last two,
// so the object must stay at one address until they are uninstalled.
struct FirmwareVolumeService::Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL  Protocol;   // first: the protocol pointer is the volume
  EFI_BOOT_SERVICES              *Bs;
  std::vector<uint8_t>           Image;
  ParsedVolume                   Parsed;
  MemoryMappedPath               Path;
  EFI_HANDLE                     Handle = nullptr;
  // True for volumes that came through ProcessFirmwareVolume(). Those from InstallVolume() can be
  // read, but Dispatch() and the duplicate check pass over them.
  bool                           Dispatchable;
  // Holds indexes into Parsed.Files, which is not changed after registration.
  std::set<size_t>               DispatchedFiles;

  // The cast is valid only while Protocol is the first member, because it treats both addresses as
  // the same.
  static Volume *From (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This)
  {
    return reinterpret_cast<Volume *> (const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *> (This));
  }

  // When several files share a name, the first in volume order wins. The pointer refers into
  // Parsed.Files.
  const ParsedFile *Find (const EFI_GUID *Name) const
  {
    for (const ParsedFile &File : Parsed.Files) {
      if (SameGuid (File.Name, *Name)) {
        return &File;
      }
    }

    return nullptr;
  }

  // Copies Size bytes to the caller by the PI buffer rules: a NULL *Buffer
  // gets a pool buffer; a caller buffer that is too small gets what fits.
  EFI_STATUS Deliver (const uint8_t *Data, size_t Size, VOID **Buffer, UINTN *BufferSize)
  {
    EFI_STATUS Status = EFI_SUCCESS;
    size_t     Count  = Size;

    // With a null *Buffer the incoming size is ignored. An empty item still requests one byte, so
    // the pool is not asked for a zero-size block.
    if (*Buffer == nullptr) {
      if (EFI_ERROR (Bs->AllocatePool (EfiBootServicesData, Size == 0 ? 1 : Size, Buffer))) {
        *Buffer = nullptr;
        return EFI_OUT_OF_RESOURCES;
      }
    } else if (*BufferSize < Size) {
      // The caller learns the full size although less is copied: 100 bytes into a 40-byte buffer
      // copies 40, returns the warning and sets *BufferSize to 100.
      Count  = *BufferSize;
      Status = EFI_WARN_BUFFER_TOO_SMALL;
    }

    std::memcpy (*Buffer, Data, Count);
    *BufferSize = Size;
    return Status;
  }

  // Reports read access alone, in line with WriteFile() and SetAttributes(), which refuse.
  static EFI_STATUS EFIAPI GetAttributes (IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, OUT EFI_FV_ATTRIBUTES *Attributes)
  {
    if (Attributes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    *Attributes = EFI_FV2_READ_ENABLE_CAP | EFI_FV2_READ_STATUS;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetAttributes (IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT EFI_FV_ATTRIBUTES *Attributes)
  {
    return EFI_UNSUPPORTED;
  }

  // Returns the file's data without its FFS header. The type and attributes are filled in before
  // the copy, so they are set even when Deliver() reports a short buffer.
  static EFI_STATUS EFIAPI ReadFile (
    IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid, IN OUT VOID **Buffer,
    IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType, OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
    OUT UINT32 *AuthenticationStatus)
  {
    if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
        FileAttributes == nullptr || AuthenticationStatus == nullptr)
    {
      return EFI_INVALID_PARAMETER;
    }

    Volume           *Self = From (This);
    const ParsedFile *File = Self->Find (NameGuid);
    if (File == nullptr) {
      return EFI_NOT_FOUND;
    }

    *FoundType            = File->Type;
    *FileAttributes       = FfsFileDataAlignmentBits (File->Attributes);
    *AuthenticationStatus = 0;
    // A null Buffer asks for the size only; a null *Buffer is different and makes Deliver()
    // allocate.
    if (Buffer == nullptr) {
      *BufferSize = File->DataSize;
      return EFI_SUCCESS;
    }

    return Self->Deliver (Self->Image.data () + File->DataOffset, File->DataSize, Buffer, BufferSize);
  }

  // Parses the file's sections anew on each call and searches the top level only, so a section
  // inside a compressed one is not found. Unlike ReadFile(), it does not accept a null Buffer.
  static EFI_STATUS EFIAPI ReadSection (
    IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
    IN UINTN SectionInstance, IN OUT VOID **Buffer, IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus)
  {
    if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
        AuthenticationStatus == nullptr)
    {
      return EFI_INVALID_PARAMETER;
    }

    Volume           *Self = From (This);
    const ParsedFile *File = Self->Find (NameGuid);
    if (File == nullptr) {
      return EFI_NOT_FOUND;
    }

    const uint8_t *Data = Self->Image.data () + File->DataOffset;
    *AuthenticationStatus = 0;
    // This pseudo type returns the whole section stream, headers included, and ignores
    // SectionInstance.
    if (SectionType == EFI_SECTION_ALL) {
      return Self->Deliver (Data, File->DataSize, Buffer, BufferSize);
    }

    std::vector<ParsedSection> Sections;
    if (!ParseSections (Data, File->DataSize, &Sections)) {
      return EFI_VOLUME_CORRUPTED;
    }

    UINTN Seen = 0;
    for (const ParsedSection &Section : Sections) {
      // The counter advances only on sections of the wanted type, because the second test is
      // skipped for others. Instances count from zero, so 1 selects the second match.
      if (Section.Type == SectionType && Seen++ == SectionInstance) {
        return Self->Deliver (Data + Section.DataOffset, Section.DataSize, Buffer, BufferSize);
      }
    }

    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI WriteFile (IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles,
                                      IN EFI_FV_WRITE_POLICY WritePolicy, IN EFI_FV_WRITE_FILE_DATA *FileData)
  {
    return EFI_WRITE_PROTECTED;
  }

  // Key holds the index of the next file to look at, and the caller must set it to zero before the
  // first call. AddVolume() publishes its size as the protocol's key size.
  static EFI_STATUS EFIAPI GetNextFile (
    IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key, IN OUT EFI_FV_FILETYPE *FileType,
    OUT EFI_GUID *NameGuid, OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size)
  {
    if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
        Size == nullptr)
    {
      return EFI_INVALID_PARAMETER;
    }

    Volume *Self  = From (This);
    UINTN  *Index = static_cast<UINTN *> (Key);
    for ( ; *Index < Self->Parsed.Files.size (); (*Index)++) {
      const ParsedFile &File = Self->Parsed.Files[*Index];
      // *FileType is both filter and result. A caller that searches for all types must set it
      // again before the next call, or the type just found becomes the filter.
      if (*FileType == EFI_FV_FILETYPE_ALL || *FileType == File.Type) {
        *FileType   = File.Type;
        *NameGuid   = File.Name;
        *Attributes = FfsFileDataAlignmentBits (File.Attributes);
        *Size       = File.DataSize;
        (*Index)++;
        return EFI_SUCCESS;
      }
    }

    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI GetInfo (IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                                    IN OUT UINTN *BufferSize, OUT VOID *Buffer)
  {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI SetInfo (IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType,
                                    IN UINTN BufferSize, IN CONST VOID *Buffer)
  {
    return EFI_UNSUPPORTED;
  }

  // Alignment of a file's data as EFI_FV_FILE_ATTRIBUTES bits 0-4 (a power of
  // two), plus the fixed and memory-mapped bits.
  static EFI_FV_FILE_ATTRIBUTES FfsFileDataAlignmentBits (uint8_t FfsAttributes)
  {
    // Turns the alignment into its exponent: 4096 gives 12, so the result is 0x20C, or 0x30C for a
    // fixed file. An alignment of 1 gives exponent 0.
    uint32_t Alignment = FfsFileDataAlignment (FfsAttributes);
    uint32_t Power     = 0;
    while ((1u << Power) < Alignment) {
      Power++;
    }

    return Power | ((FfsAttributes & 0x04) != 0 ? 0x100 : 0) | 0x200;
  }
};

// Fills the table and publishes it as a configuration table. The system table refers to the member
// itself, so this object must not be moved while the table is installed.
FirmwareVolumeService::FirmwareVolumeService (EFI_SYSTEM_TABLE *SystemTable)
  : SystemTable_ (SystemTable), Table_ {}
{
  Table_.Hdr.Signature  = DXE_SERVICES_SIGNATURE;
  Table_.Hdr.Revision   = DXE_SERVICES_REVISION;
  Table_.Hdr.HeaderSize = sizeof (DXE_SERVICES);
  Table_.Dispatch              = ThunkDispatch;
  Table_.Schedule              = ThunkSchedule;
  // Trust shares the Schedule thunk, which answers EFI_NOT_FOUND for every request.
  Table_.Trust                 = ThunkSchedule;
  Table_.ProcessFirmwareVolume = ThunkProcess;
  // Set before the table is published, so a call through the table finds the service.
  gService = this;
  SystemTable_->BootServices->InstallConfigurationTable (&gEfiDxeServicesTableGuid, &Table_);
}

// The interfaces live inside the volumes, so they are uninstalled before the members are
// destroyed.
FirmwareVolumeService::~FirmwareVolumeService ()
{
  EFI_BOOT_SERVICES *Bs = SystemTable_->BootServices;
  for (auto &One : Volumes_) {
    if (One->Handle != nullptr) {
      Bs->UninstallMultipleProtocolInterfaces (One->Handle, &gEfiFirmwareVolume2ProtocolGuid, &One->Protocol,
                                               &gEfiDevicePathProtocolGuid, &One->Path, nullptr);
    }
  }

  // Installing a null table removes the entry for this GUID, so no pointer to Table_ stays behind.
  Bs->InstallConfigurationTable (&gEfiDxeServicesTableGuid, nullptr);
  // A service constructed later may have taken over the pointer, and that one must stay in place.
  if (gService == this) {
    gService = nullptr;
  }
}

// Copies and parses the image, then installs both protocols on a new handle. The volume joins
// Volumes_ only after that succeeds; on an error it is freed and *Handle is left alone.
EFI_STATUS FirmwareVolumeService::AddVolume (const uint8_t *Data, size_t Size, bool FromDispatcher, EFI_HANDLE *Handle)
{
  auto        One = std::make_unique<Volume> ();
  std::string Error;

  // The copy comes before parsing because the file offsets are used with it later, and the
  // caller's buffer may go away.
  One->Image.assign (Data, Data + Size);
  if (!ParseVolume (One->Image.data (), One->Image.size (), &One->Parsed, &Error)) {
    return EFI_VOLUME_CORRUPTED;
  }

  One->Protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL {
    Volume::GetAttributes, Volume::SetAttributes, Volume::ReadFile, Volume::ReadSection, Volume::WriteFile,
    Volume::GetNextFile, sizeof (UINTN), nullptr, Volume::GetInfo, Volume::SetInfo
  };
  One->Bs           = SystemTable_->BootServices;
  One->Dispatchable = FromDispatcher;

  // Each volume gets a memory-mapped node of its own (the image copy's
  // range), so two volumes never share a device path.
  std::memset (&One->Path, 0, sizeof (One->Path));
  One->Path.MemMap.Header.Type    = HARDWARE_DEVICE_PATH;
  One->Path.MemMap.Header.SubType = HW_MEMMAP_DP;
  // Only the low length byte is written; the memset above has cleared the high one, and both nodes
  // are shorter than 256 bytes.
  One->Path.MemMap.Header.Length[0] = sizeof (MEMMAP_DEVICE_PATH);
  One->Path.MemMap.MemoryType      = EfiMemoryMappedIO;
  One->Path.MemMap.StartingAddress = reinterpret_cast<uintptr_t> (One->Image.data ());
  // The ending address is inclusive, so an image of 0x2000 bytes ends at its start plus 0x1FFF.
  One->Path.MemMap.EndingAddress   = reinterpret_cast<uintptr_t> (One->Image.data ()) + Size - 1;
  One->Path.End.Type      = END_DEVICE_PATH_TYPE;
  One->Path.End.SubType   = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  One->Path.End.Length[0] = sizeof (EFI_DEVICE_PATH_PROTOCOL);

  // A null handle asks boot services to create a new one.
  EFI_HANDLE New    = nullptr;
  EFI_STATUS Status = SystemTable_->BootServices->InstallMultipleProtocolInterfaces (
                        &New, &gEfiFirmwareVolume2ProtocolGuid, &One->Protocol, &gEfiDevicePathProtocolGuid, &One->Path,
                        nullptr);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  One->Handle = New;
  if (Handle != nullptr) {
    *Handle = New;
  }

  // Only the owning pointer moves, so the protocol and path addresses just installed stay valid,
  // also when the vector grows later.
  Volumes_.push_back (std::move (One));
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolumeService::InstallVolume (const std::vector<uint8_t> &Image, EFI_HANDLE *Handle)
{
  return AddVolume (Image.data (), Image.size (), false, Handle);
}

// Dispatch() runs this callback for a driver file with the same name. If a name is registered
// twice, the first entry is used.
void FirmwareVolumeService::RegisterDriver (const GUID &Name, std::function<EFI_STATUS ()> Run)
{
  Drivers_.emplace_back (Name, std::move (Run));
}

// Each failure applies to one call, which returns the status and clears it. Setting EFI_SUCCESS
// cancels a pending failure.
void FirmwareVolumeService::FailNextProcess (EFI_STATUS Status) { FailProcess_ = Status; }
void FirmwareVolumeService::FailNextDispatch (EFI_STATUS Status) { FailDispatch_ = Status; }

// Every call leaves a record in Processed_, refused ones included. A pending injected failure
// takes effect before the arguments are looked at.
EFI_STATUS FirmwareVolumeService::ProcessFirmwareVolume (const VOID *Header, UINTN Size, EFI_HANDLE *Handle)
{
  ProcessedVolume Record { reinterpret_cast<uintptr_t> (Header), Size, nullptr, EFI_SUCCESS };

  if (FailProcess_ != EFI_SUCCESS) {
    Record.Status = FailProcess_;
    FailProcess_  = EFI_SUCCESS;
  } else if (Header == nullptr || Handle == nullptr) {
    Record.Status = EFI_INVALID_PARAMETER;
  } else {
    // A volume at the same place is registered already.
    for (const ProcessedVolume &Earlier : Processed_) {
      // Only calls that produced a handle count, so a volume that failed earlier can be offered
      // again at the same address.
      if (Earlier.Handle != nullptr && Earlier.Address == Record.Address && Earlier.Length == Record.Length) {
        Record.Status = EFI_ALREADY_STARTED;
      }
    }
    // So is the same volume read again into another buffer: the dispatcher
    // knows a volume by the name in its extended header or, without one, by
    // its contents.
    const uint8_t *Bytes = static_cast<const uint8_t *> (Header);
    GUID          Name;
    bool          Named = VolumeName (Bytes, Size, &Name);
    for (const auto &Earlier : Volumes_) {
      if (!Earlier->Dispatchable) {
        continue;
      }
      GUID EarlierName;
      bool EarlierNamed = VolumeName (Earlier->Image.data (), Earlier->Image.size (), &EarlierName);
      // A named volume is compared by name alone, even if its contents differ. A named and an
      // unnamed volume never match, and two unnamed ones must agree in size and in every byte.
      if (Named ? (EarlierNamed && SameGuid (Name, EarlierName))
                : (!EarlierNamed && Earlier->Image.size () == Size && std::memcmp (Earlier->Image.data (), Bytes, Size) == 0)) {
        Record.Status = EFI_ALREADY_STARTED;
      }
    }

    if (Record.Status == EFI_SUCCESS) {
      Record.Status = AddVolume (static_cast<const uint8_t *> (Header), Size, true, &Record.Handle);
      if (!EFI_ERROR (Record.Status)) {
        *Handle = Record.Handle;
      }
    }
  }

  Processed_.push_back (Record);
  return Record.Status;
}

// Runs the registered callback for each driver file not handled before and repeats until a full
// pass finds nothing new. The call is counted even if it fails or is refused.
EFI_STATUS FirmwareVolumeService::Dispatch ()
{
  DispatchCalls_++;
  if (FailDispatch_ != EFI_SUCCESS) {
    EFI_STATUS Status = FailDispatch_;
    FailDispatch_     = EFI_SUCCESS;
    return Status;
  }

  // A driver that calls back into Dispatch() is turned away here; volumes it has added are picked
  // up by the loop already running.
  if (Dispatching_) {
    return EFI_ALREADY_STARTED;
  }

  Dispatching_ = true;
  bool Ran      = false;
  bool Progress = true;
  while (Progress) {
    Progress = false;
    // Index-based: a driver may register more volumes while it runs.
    for (size_t VolumeIndex = 0; VolumeIndex < Volumes_.size (); VolumeIndex++) {
      if (!Volumes_[VolumeIndex]->Dispatchable) {
        continue;
      }

      for (size_t FileIndex = 0; FileIndex < Volumes_[VolumeIndex]->Parsed.Files.size (); FileIndex++) {
        Volume           &One  = *Volumes_[VolumeIndex];
        const ParsedFile File = One.Parsed.Files[FileIndex];
        if ((File.Type != EFI_FV_FILETYPE_DRIVER && File.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) ||
            One.DispatchedFiles.count (FileIndex) != 0)
        {
          continue;
        }

        // Marked before the callback runs, so a file is handled once whatever the outcome, even if
        // no driver is registered for it.
        One.DispatchedFiles.insert (FileIndex);
        Progress = true;
        // These initial values stay in the record when no registered driver has the file's name.
        DispatchedDriver Record { File.Name, false, EFI_NOT_FOUND };
        for (auto &Driver : Drivers_) {
          if (SameGuid (Driver.first, File.Name)) {
            Record.Known  = true;
            Record.Status = Driver.second ();
            Ran           = true;
            break;
          }
        }

        Dispatched_.push_back (Record);
      }
    }
  }

  Dispatching_ = false;
  // Success means that at least one callback ran in this call, whatever status it returned; that
  // status is kept only in the record. A repeated call with nothing new gives EFI_NOT_FOUND.
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The table can be called with no service alive, in which case this and ThunkDispatch() answer
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI FirmwareVolumeService::ThunkProcess (IN CONST VOID *Header, IN UINTN Size, OUT EFI_HANDLE *Handle)
{
  return gService == nullptr ? EFI_UNSUPPORTED : gService->ProcessFirmwareVolume (Header, Size, Handle);
}

EFI_STATUS EFIAPI FirmwareVolumeService::ThunkDispatch (VOID)
{
  return gService == nullptr ? EFI_UNSUPPORTED : gService->Dispatch ();
}

EFI_STATUS EFIAPI FirmwareVolumeService::ThunkSchedule (IN EFI_HANDLE Handle, IN CONST EFI_GUID *Name)
{
  return EFI_NOT_FOUND;
}

}  // namespace fw::fv
