/** @file
  Firmware-volume services of the PEI core emulator and the FFS2
  firmware-volume PPI, over the volumes the test or the runner added.
  Volumes are outside input: every walk goes through the bounds-checked
  volume reader.
**/
#include "PeiCoreImpl.h"

#include <FirmwareVolumeParser.h>
#include <Machine/Machine.h>

#include <cstring>
#include <map>

namespace emu {

namespace {

// Answers file, section and volume queries of the PEI services and the firmware-volume PPI from
// one map of parsed volumes. A volume handle is the volume's base address and a file handle is the
// address of the file inside it, so ViewOf and FindFile turn raw pointers back into parsed
// records. AddFirmwareVolume or FvProcessVolume must have entered a volume before its files can be
// found by handle. Section lookups flatten a file with LeafSections and then pick by type and
// instance. The PPI functions at the end mostly forward to the services.
struct VolumeView {
  const uint8_t          *Base = nullptr;
  size_t                  Size = 0;
  fw::fv::ParsedVolume    Parsed;
  bool                    Valid = false;
};

// Parsed volumes by base address (volumes never change once added).
std::map<const uint8_t *, VolumeView>  gViews;

const VolumeView *ViewOf (const void *Handle);

// Both pointers lead into an entry of gViews, so a FileRef is good only until that entry is
// replaced or ForgetFirmwareVolumes clears the map. Adding other volumes does not disturb it,
// because std::map keeps its nodes in place.
struct FileRef {
  const VolumeView          *Volume;
  const fw::fv::ParsedFile  *File;
};

// Needs an exact match with the start of a file; a pointer into the middle of one is not a handle.
// After a range hit without a match the search goes on, since a volume processed in place can lie
// inside another registered one. Ref is left alone when the result is false.
bool FindFile (EFI_PEI_FILE_HANDLE Handle, FileRef &Ref)
{
  const uint8_t  *P = static_cast<const uint8_t *> (Handle);

  for (auto &Entry : gViews) {
    const VolumeView  &V = Entry.second;
    // The end is exclusive: with a base of 0x1000 and a size of 0x200, 0x11FF is inside and 0x1200
    // is not.
    if (!V.Valid || P < V.Base || P >= V.Base + V.Size) {
      continue;
    }
    for (const fw::fv::ParsedFile &F : V.Parsed.Files) {
      if (V.Base + F.Offset == P) {
        Ref = { &V, &F };
        return true;
      }
    }
  }
  return false;
}

// Matches the exact base address only. A volume that was added but did not parse counts as unknown
// here, so callers need not look at Valid themselves.
const VolumeView *ViewOf (const void *Handle)
{
  auto  It = gViews.find (static_cast<const uint8_t *> (Handle));
  return (It == gViews.end () || !It->second.Valid) ? nullptr : &It->second;
}

}  // namespace

// Copies the image, so the caller's vector may go away afterwards. A volume that does not parse
// still gets a handle and is still listed by FfsFindNextVolume, but its view is marked invalid and
// the lookups by handle pass over it.
EFI_PEI_FV_HANDLE PeiCore::AddFirmwareVolume (const std::vector<uint8_t> &Image)
{
  // The spare bytes leave room for rounding the start up by as much as 7: an allocation at 0x1001
  // gives a base of 0x1008.
  Volume  V{ std::unique_ptr<uint8_t[]> (new uint8_t[Image.size () + 8]), Image.size () };
  //
  // Volumes are 8-byte aligned in flash; keep that alignment here.
  //
  uint8_t  *Base = reinterpret_cast<uint8_t *> ((reinterpret_cast<uintptr_t> (V.Bytes.get ()) + 7) & ~(uintptr_t)7);
  std::memcpy (Base, Image.data (), Image.size ());
  VolumeView  View;
  View.Base  = Base;
  View.Size  = Image.size ();
  std::string  Error;
  View.Valid = fw::fv::ParseVolume (Base, Image.size (), &View.Parsed, &Error);
  gViews[Base] = std::move (View);
  // Moving the owner does not move the heap block, so Base stays right as map key, as view base
  // and as handle.
  mVolumes.push_back (std::move (V));
  mVolumeBases.push_back (Base);
  return Base;
}

// Address is either the host address of a volume already held or a physical address in the
// machine. In the second case the volume is read out and copied, so the handle returned is the
// address of the host copy and not Address. Null stands for no machine, no volume signature, a
// size out of range or a failed parse.
EFI_PEI_FV_HANDLE PeiCore::AddFirmwareVolumeAt (uint64_t Address, uint64_t Size)
{
  for (uint8_t *Base : mVolumeBases) {
    if ((uintptr_t)Base == Address) {
      return Base;    // a volume the core already holds
    }
  }
  if (mMachine == nullptr) {
    return nullptr;
  }
  if (Size == 0) {
    //
    // No size given (modules announce flash volumes that way): the volume
    // header says how long the volume is.
    //
    EFI_FIRMWARE_VOLUME_HEADER  Header;
    mMachine->PhysRead (Address, &Header, sizeof (Header));
    // Without the signature the length field would be whatever bytes happen to lie at that
    // address.
    if (Header.Signature != EFI_FVH_SIGNATURE) {
      return nullptr;
    }
    Size = Header.FvLength;
  }
  // The size may come from the volume header itself, so it is bounded before it sizes an
  // allocation. The upper limit is 64 MiB, and exactly 64 MiB still passes.
  if (Size < sizeof (EFI_FIRMWARE_VOLUME_HEADER) || Size > (64ULL << 20)) {
    return nullptr;
  }
  std::vector<uint8_t>  Image ((size_t)Size);
  mMachine->PhysRead (Address, Image.data (), Size);
  fw::fv::ParsedVolume  Parsed;
  std::string           Error;
  // Parsed once here just to refuse damaged volumes, because AddFirmwareVolume would list them all
  // the same. The result is dropped and made anew for the aligned copy.
  if (!fw::fv::ParseVolume (Image.data (), Image.size (), &Parsed, &Error)) {
    return nullptr;
  }
  return AddFirmwareVolume (Image);
}

//
// Compression sections are opened through the decompression PPI, once per
// section: the core keeps what it got.  GUID-defined sections are opened in
// place when they need no processing.  Both stay in the list themselves,
// ahead of what they hold; a damaged inner body leaves only the outer one.
//
bool PeiCore::Impl::LeafSections (const uint8_t *Body, size_t Size, std::vector<Leaf> &Out, unsigned Depth)
{
  std::vector<fw::fv::ParsedSection>  Sections;

  // Depth grows by one with each nested body and 5 is refused, which bounds the recursion for
  // sections that keep holding further sections.
  if (Depth > 4 || !fw::fv::ParseSections (Body, Size, &Sections)) {
    return false;
  }
  PeiCore  &Core = *PeiCore::Current ();
  for (const fw::fv::ParsedSection &S : Sections) {
    // DataOffset lies past the section header, so stepping back by the header size gives the
    // section's start: data at 0x24 with a 4-byte header starts at 0x20. For compression sections
    // this address is also the key in mOpenedSections.
    const uint8_t  *Start       = Body + S.DataOffset - S.HeaderSize;
    size_t          SectionSize = S.HeaderSize + S.DataSize;
    // The order of these pushes is what FindSectionData3 counts instances by, so changing it
    // changes which section a caller gets.
    Out.push_back ({ S.Type, Body + S.DataOffset, S.DataSize });
    // The 4 bytes past the GUID hold the two 16-bit fields read below; a section too short for
    // them is listed but not opened.
    if (S.Type == EFI_SECTION_GUID_DEFINED && S.DataSize >= sizeof (EFI_GUID) + 4) {
      //
      // Section data: GUID, data offset (from the section start), attributes.
      //
      const uint8_t  *Fields     = Body + S.DataOffset + sizeof (EFI_GUID);
      uint16_t        DataOffset = (uint16_t)(Fields[0] | (Fields[1] << 8));
      uint16_t        Attributes = (uint16_t)(Fields[2] | (Fields[3] << 8));
      // With a 4-byte header the smallest accepted offset is 4 + 16 + 4 = 24; a lower one would
      // take the section's own fields for nested sections. An offset above SectionSize would make
      // the subtraction below wrap around to a huge size.
      if ((Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) == 0 && DataOffset <= SectionSize &&
          DataOffset >= S.HeaderSize + sizeof (EFI_GUID) + 4) {
        LeafSections (Start + DataOffset, SectionSize - DataOffset, Out, Depth + 1);
      }
    } else if (S.Type == EFI_SECTION_COMPRESSION) {
      auto  It = Core.mOpenedSections.find (Start);
      if (It == Core.mOpenedSections.end ()) {
        auto  *Ppi = static_cast<EFI_PEI_DECOMPRESS_PPI *> (Core.LocatePpi (gEfiPeiDecompressPpiGuid));
        // Nothing is stored in this case, so a later lookup tries again once the PPI has been
        // installed.
        if (Ppi == nullptr) {
          continue;   // not opened while no decompression PPI is installed
        }
        VOID   *Buffer     = nullptr;
        UINTN   BufferSize = 0;
        if (Ppi->Decompress (Ppi, reinterpret_cast<const EFI_COMPRESSION_SECTION *> (Start), &Buffer, &BufferSize) !=
            EFI_SUCCESS) {
          Buffer     = nullptr;
          BufferSize = 0;
        }
        // A failed decompression is stored too, as a null buffer, so the section is not tried
        // again at the next lookup.
        It = Core.mOpenedSections.emplace (Start, std::make_pair (static_cast<const uint8_t *> (Buffer), (size_t)BufferSize)).first;
      }
      if (It->second.first != nullptr) {
        // Leaves added here point into the decompressed buffer, so that buffer has to outlive
        // every section pointer handed out from it.
        LeafSections (It->second.first, It->second.second, Out, Depth + 1);
      }
    }
  }
  return true;
}

// Drops the parsed views but not the volume bytes, which belong to a core or to the caller. The
// map is shared by the whole file and not tied to one PeiCore, so an entry left behind after its
// volume is freed would hold a dangling base.
void ForgetFirmwareVolumes ()
{
  gViews.clear ();
}

// Instance counts from 0 in the order the volumes were added: with two volumes, 0 and 1 succeed
// and 2 gives EFI_NOT_FOUND. Volumes known only through FvProcessVolume do not appear, as that
// call does not touch mVolumeBases.
EFI_STATUS EFIAPI PeiCore::Impl::FfsFindNextVolume (CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                    EFI_PEI_FV_HANDLE *VolumeHandle)
{
  if (VolumeHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto  &Bases = PeiCore::Current ()->mVolumeBases;
  if (Instance >= Bases.size ()) {
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = Bases[Instance];
  return EFI_SUCCESS;
}

// The file handle is both input and output: null starts at the first file, and a handle from an
// earlier call goes on after that file. Callers can thus loop with the same variable until
// EFI_NOT_FOUND, which leaves the handle as it was.
EFI_STATUS EFIAPI PeiCore::Impl::FfsFindNextFile (CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                                  CONST EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle)
{
  const VolumeView  *V = ViewOf (FvHandle);

  if (FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (V == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t  Start = 0;
  if (*FileHandle != nullptr) {
    const uint8_t  *P = static_cast<const uint8_t *> (*FileHandle);
    // Starting from the end makes a handle that matches no file of this volume give EFI_NOT_FOUND;
    // starting from 0 would silently begin the walk again.
    Start = V->Parsed.Files.size ();
    for (size_t i = 0; i < V->Parsed.Files.size (); i++) {
      if (V->Base + V->Parsed.Files[i].Offset == P) {
        // The handle of file 1 makes the search go on at file 2, so the same file is not returned
        // twice.
        Start = i + 1;
        break;
      }
    }
  }
  for (size_t i = Start; i < V->Parsed.Files.size (); i++) {
    const fw::fv::ParsedFile  &F = V->Parsed.Files[i];
    if (SearchType == EFI_FV_FILETYPE_ALL || F.Type == SearchType) {
      *FileHandle = const_cast<uint8_t *> (V->Base + F.Offset);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Flattens the file's sections anew at each call and returns the requested instance of the type,
// counted from 0 across all nesting levels. The pointer handed back leads into the volume or a
// decompressed buffer, not to a copy. On failure the outputs are not written.
EFI_STATUS EFIAPI PeiCore::Impl::FindSectionData3 (CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                                   UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                                   VOID **SectionData, UINT32 *AuthenticationStatus)
{
  FileRef         Ref;
  const uint8_t  *Data = nullptr;

  if (SectionData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FileHandle == nullptr || !FindFile (FileHandle, Ref)) {
    return EFI_NOT_FOUND;
  }
  std::vector<Leaf>  Leaves;
  if (!LeafSections (Ref.Volume->Base + Ref.File->DataOffset, Ref.File->DataSize, Leaves)) {
    return EFI_NOT_FOUND;
  }
  for (const Leaf &L : Leaves) {
    // The count goes down only on a type match. Asking for instance 1 of type A in the list A, B,
    // A, the first A lowers it to 0, B leaves it alone, and the second A is taken.
    if (L.Type == SectionType && SectionInstance-- == 0) {
      Data = L.Data;
      break;
    }
  }
  if (Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  *SectionData = const_cast<uint8_t *> (Data);
  // The status is optional; FfsFindSectionData, for one, passes null.
  if (AuthenticationStatus != nullptr) {
    *AuthenticationStatus = 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::Impl::FfsFindSectionData (CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                                     EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData)
{
  return FindSectionData3 (PeiServices, SectionType, 0, FileHandle, SectionData, nullptr);
}

// A known volume is searched through its parsed files and gives a host pointer; any other handle
// goes to FindFileInFlashVolume. If two files share a name, the first in volume order wins.
EFI_STATUS EFIAPI PeiCore::Impl::FfsFindFileByName (CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                    EFI_PEI_FILE_HANDLE *FileHandle)
{
  if (FileName == nullptr || VolumeHandle == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VolumeView  *V = ViewOf (VolumeHandle);
  // Null covers both a base that was never entered and a volume that was added but did not parse.
  if (V == nullptr) {
    return FindFileInFlashVolume (FileName, (uintptr_t)VolumeHandle, FileHandle);
  }
  for (const fw::fv::ParsedFile &F : V->Parsed.Files) {
    if (std::memcmp (&F.Name, FileName, sizeof (EFI_GUID)) == 0) {
      *FileHandle = const_cast<uint8_t *> (V->Base + F.Offset);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

//
// A volume handle the core did not hand out is taken as the volume's
// address in the machine's flash, the way firmware names a volume it knows
// by address; the file handle then is the file's address in the same
// space (the caller must not dereference it as host memory).
//
EFI_STATUS PeiCore::Impl::FindFileInFlashVolume (CONST EFI_GUID *FileName, uint64_t Address, EFI_PEI_FILE_HANDLE *FileHandle)
{
  Machine                     *M     = PeiCore::Current ()->mMachine;
  const std::vector<uint8_t>  *Flash = (M != nullptr) ? M->RomImage ("flash") : nullptr;
  // The flash image ends at 4 GiB, so a 16 MiB image covers 0xFF000000 to 0xFFFFFFFF and addresses
  // outside that are refused.
  if (Flash == nullptr || Address < 0x100000000ULL - Flash->size () || Address >= 0x100000000ULL) {
    return EFI_NOT_FOUND;
  }
  EFI_FIRMWARE_VOLUME_HEADER  Header;
  M->PhysRead (Address, &Header, sizeof (Header));
  // The length is read from flash, so it is checked before it sizes the buffer: it must cover the
  // header and may not run past 4 GiB. A volume at 0xFFF00000 can be 0x100000 bytes at most.
  if (Header.Signature != EFI_FVH_SIGNATURE || Header.FvLength < sizeof (Header) ||
      Header.FvLength > 0x100000000ULL - Address) {
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t>  Image ((size_t)Header.FvLength);
  M->PhysRead (Address, Image.data (), Image.size ());
  // The copy and its parse last for this call only and are not entered in gViews, so FindFile does
  // not know the handle returned here.
  fw::fv::ParsedVolume  Parsed;
  std::string           Error;
  if (!fw::fv::ParseVolume (Image.data (), Image.size (), &Parsed, &Error)) {
    return EFI_NOT_FOUND;
  }
  for (const fw::fv::ParsedFile &F : Parsed.Files) {
    if (std::memcmp (&F.Name, FileName, sizeof (EFI_GUID)) == 0) {
      *FileHandle = (EFI_PEI_FILE_HANDLE)(uintptr_t)(Address + F.Offset);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Looks through the files of the registered volumes first and then through the headers kept for
// loaded modules; a handle found in neither is an invalid parameter. For a volume file, Buffer
// points at the file's contents in place.
EFI_STATUS EFIAPI PeiCore::Impl::FfsGetFileInfo2 (EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo)
{
  FileRef  Ref;

  if (FileHandle == nullptr || FileInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FindFile (FileHandle, Ref)) {
    std::memcpy (&FileInfo->FileName, &Ref.File->Name, sizeof (EFI_GUID));
    FileInfo->FileType             = Ref.File->Type;
    FileInfo->FileAttributes       = Ref.File->Attributes;
    FileInfo->Buffer               = const_cast<uint8_t *> (Ref.Volume->Base + Ref.File->DataOffset);
    FileInfo->BufferSize           = (UINT32)Ref.File->DataSize;
    FileInfo->AuthenticationStatus = 0;
    return EFI_SUCCESS;
  }
  //
  // The handle a module image got for itself.
  //
  for (auto &Image : PeiCore::Current ()->mModules) {
    if (Image.FileHeader.get () == FileHandle) {
      auto  *Header = static_cast<EFI_FFS_FILE_HEADER *> (FileHandle);
      std::memcpy (&FileInfo->FileName, &Header->Name, sizeof (EFI_GUID));
      FileInfo->FileType             = Header->Type;
      FileInfo->FileAttributes       = 0;
      // Buffer points just past the header but the size is 0, so a module learns its own name and
      // type and gets no contents to read.
      FileInfo->Buffer               = Header + 1;
      FileInfo->BufferSize           = 0;
      FileInfo->AuthenticationStatus = 0;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Copying only the size of the smaller structure works because EFI_FV_FILE_INFO2 begins with the
// same fields and has the authentication status after them. A null file handle is caught by
// FfsGetFileInfo2.
EFI_STATUS EFIAPI PeiCore::Impl::FfsGetFileInfo (EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo)
{
  EFI_FV_FILE_INFO2  Info2;

  if (FileInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status = FfsGetFileInfo2 (FileHandle, &Info2);
  if (Status == EFI_SUCCESS) {
    std::memcpy (FileInfo, &Info2, sizeof (*FileInfo));
  }
  return Status;
}

EFI_STATUS EFIAPI PeiCore::Impl::FfsGetVolumeInfo (EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo)
{
  const VolumeView  *V = ViewOf (VolumeHandle);

  if (VolumeInfo == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (V == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FIRMWARE_VOLUME_HEADER  Header;
  std::memcpy (&Header, V->Base, sizeof (Header));
  // Clearing first leaves FvName all zero for a volume without an extended header.
  std::memset (VolumeInfo, 0, sizeof (*VolumeInfo));
  VolumeInfo->FvAttributes = Header.Attributes;
  VolumeInfo->FvFormat     = Header.FileSystemGuid;
  VolumeInfo->FvStart      = const_cast<uint8_t *> (V->Base);
  VolumeInfo->FvSize       = Header.FvLength;
  // An offset of 0 means there is no extended header. Otherwise the whole 20-byte header must fit:
  // at offset 0x60 the volume needs at least 0x74 bytes. The name GUID is its first field.
  if (Header.ExtHeaderOffset != 0 && (size_t)Header.ExtHeaderOffset + sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) <= V->Size) {
    std::memcpy (&VolumeInfo->FvName, V->Base + Header.ExtHeaderOffset, sizeof (EFI_GUID));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::Impl::RegisterForShadow (EFI_PEI_FILE_HANDLE FileHandle)
{
  //
  // Module images already run from memory; nothing is shadowed again.
  //
  return EFI_ALREADY_STARTED;
}

// ---------------------------------------------------------------------------
// The FFS2 firmware-volume PPI.
// ---------------------------------------------------------------------------

namespace {

// Registers a volume in the caller's own buffer without copying it, so the buffer must stay in
// place and unchanged while handles into it are used. Calling again with a base that is already
// known succeeds without a new parse.
EFI_STATUS EFIAPI FvProcessVolume (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, VOID *Buffer, UINTN BufferSize,
                                   EFI_PEI_FV_HANDLE *FvHandle)
{
  if (Buffer == nullptr || FvHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ViewOf (Buffer) == nullptr) {
    fw::fv::ParsedVolume  Parsed;
    std::string           Error;
    if (!fw::fv::ParseVolume (static_cast<uint8_t *> (Buffer), BufferSize, &Parsed, &Error)) {
      return EFI_VOLUME_CORRUPTED;
    }
    //
    // A volume the caller owns (e.g. one it found inside a file): read it
    // where it is.
    //
    VolumeView  View;
    View.Base   = static_cast<uint8_t *> (Buffer);
    View.Size   = BufferSize;
    View.Parsed = std::move (Parsed);
    View.Valid  = true;
    // Assigning instead of inserting matters when an entry marked invalid already sits at this
    // base, since it has to be replaced.
    gViews[View.Base] = std::move (View);
  }
  *FvHandle = Buffer;
  return EFI_SUCCESS;
}

// FfsFindNextFile does not use its services argument, so null will do.
EFI_STATUS EFIAPI FvFindFileByType (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_FV_FILETYPE SearchType,
                                    EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle)
{
  return PeiCore::Impl::FfsFindNextFile (nullptr, SearchType, FvHandle, FileHandle);
}

// The volume handle is input and output: a given one limits the search to that volume, while null
// searches the core's volumes in order. In the null case it is written only when the file is
// found.
EFI_STATUS EFIAPI FvFindFileByName (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, CONST EFI_GUID *FileName,
                                    EFI_PEI_FV_HANDLE *FvHandle, EFI_PEI_FILE_HANDLE *FileHandle)
{
  if (FvHandle == nullptr || FileName == nullptr || FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*FvHandle != nullptr) {
    return PeiCore::Impl::FfsFindFileByName (FileName, *FvHandle, FileHandle);
  }
  //
  // No volume given: search them all and report where it was found.
  //
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_FV_HANDLE  Volume;
    // This is the loop's way out when no volume has the file: Instance reaches the number of
    // volumes and the call fails.
    if (PeiCore::Impl::FfsFindNextVolume (nullptr, Instance, &Volume) != EFI_SUCCESS) {
      return EFI_NOT_FOUND;
    }
    if (PeiCore::Impl::FfsFindFileByName (FileName, Volume, FileHandle) == EFI_SUCCESS) {
      *FvHandle = Volume;
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS EFIAPI FvGetFileInfo (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                                 EFI_FV_FILE_INFO *FileInfo)
{
  return PeiCore::Impl::FfsGetFileInfo (FileHandle, FileInfo);
}

EFI_STATUS EFIAPI FvGetFileInfo2 (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FILE_HANDLE FileHandle,
                                  EFI_FV_FILE_INFO2 *FileInfo)
{
  return PeiCore::Impl::FfsGetFileInfo2 (FileHandle, FileInfo);
}

EFI_STATUS EFIAPI FvGetVolumeInfo (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_PEI_FV_HANDLE FvHandle,
                                   EFI_FV_INFO *VolumeInfo)
{
  return PeiCore::Impl::FfsGetVolumeInfo (FvHandle, VolumeInfo);
}

EFI_STATUS EFIAPI FvFindSectionByType (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_SECTION_TYPE SearchType,
                                       EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData)
{
  return PeiCore::Impl::FindSectionData3 (nullptr, SearchType, 0, FileHandle, SectionData, nullptr);
}

EFI_STATUS EFIAPI FvFindSectionByType2 (CONST EFI_PEI_FIRMWARE_VOLUME_PPI *This, EFI_SECTION_TYPE SearchType,
                                        UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                        UINT32 *AuthenticationStatus)
{
  return PeiCore::Impl::FindSectionData3 (nullptr, SearchType, SearchInstance, FileHandle, SectionData,
                                          AuthenticationStatus);
}

}  // namespace

// The initialisers go by position, so their order must follow the PPI structure; the newer
// functions stand after FvFindSectionByType and not beside their older forms.
EFI_PEI_FIRMWARE_VOLUME_PPI  gPeiCoreFirmwareVolumePpi = {
  FvProcessVolume, FvFindFileByType, FvFindFileByName, FvGetFileInfo, FvGetVolumeInfo,
  FvFindSectionByType, FvGetFileInfo2, FvFindSectionByType2,
  EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE, EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION
};

}  // namespace emu
