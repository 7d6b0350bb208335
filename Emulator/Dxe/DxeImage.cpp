/** @file
  Module images.

  A module image is a shared object built by fw_dxe_module, loaded with
  dlopen (RTLD_LOCAL | RTLD_NOW): its symbols stay its own, so two images
  linking the same library keep separate globals.  A second instance of a
  file that is loaded already is loaded from a private copy, because the
  host loader would otherwise hand back the first instance.

  Loading makes the image handle with Loaded Image and Loaded Image Device
  Path.  Starting calls _ModuleEntryPoint, the generated glue that runs the
  library constructors, the entry point and, when the entry point fails, the
  destructors; a failed image is then unloaded.  Unloading closes what the
  image opened, closes the events whose notification functions lie in the
  image and uninstalls the interfaces that point into it (firmware that left
  them behind would otherwise jump into unmapped code later), then unmaps
  it.

  LoadImage also takes a device path: the file is read through the Simple
  File System of the device the path leads to.  A PE/COFF image (a boot
  loader) cannot run on the host; it gets its image handle like any other,
  and StartImage hands it to the starter a test or the runner installed and
  then unloads it, as the firmware does with an application that returns.
**/
#include "DxeCore.h"

#include <Protocol/SimpleFileSystem.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace fw::dxe {

namespace {

// Carries the question and the answer through dl_iterate_phdr: LoadAddress picks the object, and
// Low and High collect its mapped range. Low == 0 means that no segment has been seen yet.
struct RangeSearch {
  uintptr_t  LoadAddress;
  uintptr_t  Low;
  uintptr_t  High;
};

// Callback for dl_iterate_phdr. Returning 0 moves on to the next loaded object; returning 1 ends
// the walk once the object with the wanted load address has been measured.
int FindRange (struct dl_phdr_info *Info, size_t, VOID *Data)
{
  auto  *Search = (RangeSearch *)Data;

  if (Info->dlpi_addr != Search->LoadAddress) {
    return 0;
  }
  for (int Index = 0; Index < Info->dlpi_phnum; Index++) {
    const ElfW (Phdr) &Ph = Info->dlpi_phdr[Index];
    if (Ph.p_type != PT_LOAD) {
      continue;
    }
    // Low and High grow to span every PT_LOAD segment, gaps included. With load address 0x10000,
    // segments at 0x0 (size 0x1000) and 0x3000 (size 0x800) give Low 0x10000 and High 0x13800, one
    // past the last byte.
    uintptr_t  Low  = Info->dlpi_addr + Ph.p_vaddr;
    uintptr_t  High = Low + Ph.p_memsz;
    Search->Low  = (Search->Low == 0 || Low < Search->Low) ? Low : Search->Low;
    Search->High = (High > Search->High) ? High : Search->High;
  }
  return 1;
}

// Takes what follows the last slash: "/a/b/Foo.so" gives "Foo.so", and a path without a slash
// comes back unchanged.
std::string BaseName (const std::string &Path)
{
  size_t  Slash = Path.find_last_of ('/');
  return (Slash == std::string::npos) ? Path : Path.substr (Slash + 1);
}

// Only a name longer than the suffix is cut, so "Foo.so" becomes "Foo" while a bare ".so" stays as
// it is and the result is not emptied.
std::string StripSo (const std::string &Name)
{
  return (Name.size () > 3 && Name.compare (Name.size () - 3, 3, ".so") == 0) ? Name.substr (0, Name.size () - 3)
                                                                              : Name;
}

// A fresh directory for a private copy of an image file.
std::string TempDirectory ()
{
  const char   *Base = std::getenv ("TMPDIR");
  std::string  Pattern = std::string ((Base != nullptr && *Base != '\0') ? Base : "/tmp") + "/fw-image-XXXXXX";
  // mkdtemp overwrites the X characters in place and needs a terminated, writable string, hence
  // the char vector with its own NUL. An empty result tells the caller that no directory was made.
  std::vector<char>  Buffer (Pattern.begin (), Pattern.end ());
  Buffer.push_back ('\0');
  return (mkdtemp (Buffer.data ()) != nullptr) ? std::string (Buffer.data ()) : std::string ();
}

bool WriteFile (const std::string &Path, const VOID *Data, size_t Size)
{
  std::ofstream  Out (Path, std::ios::binary);
  Out.write ((const char *)Data, (std::streamsize)Size);
  return (bool)Out;
}

// Inserting a stream buffer that yields no characters sets the fail bit of Out, so an empty source
// file counts as a failed copy too.
bool CopyFile (const std::string &From, const std::string &To)
{
  std::ifstream  In (From, std::ios::binary);
  std::ofstream  Out (To, std::ios::binary);
  Out << In.rdbuf ();
  return In && Out;
}

// Deletes the file first and then its directory, since rmdir works only on an empty one. This
// relies on each private copy having a TempDirectory of its own. An empty path means that there is
// no copy and does nothing.
void RemoveTemp (const std::string &Path)
{
  if (!Path.empty ()) {
    unlink (Path.c_str ());
    size_t  Slash = Path.find_last_of ('/');
    if (Slash != std::string::npos) {
      rmdir (Path.substr (0, Slash).c_str ());
    }
  }
}

// Device path of an image: one file-path node with the file name, then the end.
std::vector<uint8_t> FilePathOf (const std::string &Name)
{
  // Each char becomes one CHAR16, without any decoding of multi-byte characters. For "Foo.so" the
  // node takes 4 + (6 + 1) * 2 = 18 bytes, and the whole path 22 with the end node.
  std::u16string        Wide (Name.begin (), Name.end ());
  size_t                NodeSize = SIZE_OF_FILEPATH_DEVICE_PATH + (Wide.size () + 1) * sizeof (CHAR16);
  std::vector<uint8_t>  Path (NodeSize + END_DEVICE_PATH_LENGTH, 0);

  auto  *Node = (EFI_DEVICE_PATH_PROTOCOL *)Path.data ();
  Node->Type      = MEDIA_DEVICE_PATH;
  Node->SubType   = MEDIA_FILEPATH_DP;
  // The length is stored low byte first and covers the node header and the terminating NUL. The
  // end node below sets only its low byte, as the vector starts zeroed.
  Node->Length[0] = (UINT8)NodeSize;
  Node->Length[1] = (UINT8)(NodeSize >> 8);
  std::memcpy (Path.data () + SIZE_OF_FILEPATH_DEVICE_PATH, Wide.c_str (), (Wide.size () + 1) * sizeof (CHAR16));
  auto  *End = (EFI_DEVICE_PATH_PROTOCOL *)(Path.data () + NodeSize);
  End->Type      = END_DEVICE_PATH_TYPE;
  End->SubType   = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = END_DEVICE_PATH_LENGTH;
  return Path;
}

// The range is half open. A foreign image has Base and End both 0, so no address ever counts as
// lying in it.
bool InImage (const Image *Img, const VOID *Address)
{
  return ((uintptr_t)Address >= Img->Base) && ((uintptr_t)Address < Img->End);
}

// Takes an image out of the core, in a fixed order: everything that refers to its code or data
// goes while the image is still mapped, then the Image object, then the mapping and the private
// file. Img is dangling on return, so callers must not use it again.
void FreeImage (Image *Img)
{
  Core        &Cr    = C ();
  EFI_HANDLE  Handle = Img->Handle;

  //
  // What the image opened, anywhere.
  //
  for (struct Handle *H : Cr.HandleOrder) {
    for (auto &Pi : H->Protocols) {
      Pi.Opens.remove_if ([&] (const OpenEntry &Open) { return Open.Agent == Handle; });
    }
  }
  //
  // Events whose notification would run in the unmapped image.
  //
  std::vector<Event *>  Events = Cr.EventOrder;
  // The loop runs over a copy because closing an event changes the core's own list. EventSet is
  // asked again for each event, so one that went away during an earlier pass is not touched.
  for (Event *Ev : Events) {
    if ((Cr.EventSet.count (Ev) != 0) && InImage (Img, (const VOID *)Ev->Function)) {
      TraceAdd ("UnloadImage", Img->Name + " left event " + En (Ev) + " behind; closed");
      CloseEventCore (Ev);
    }
  }
  //
  // Interfaces that live in the image.
  //
  for (bool Again = true; Again;) {
    // An uninstall can change both the handle list and the protocol list being walked, so after
    // each success the scan starts over with a fresh copy. A failed uninstall leaves Again false,
    // and the scan goes on with the next handle instead of repeating forever.
    Again = false;
    std::vector<struct Handle *>  Handles = Cr.HandleOrder;
    for (struct Handle *H : Handles) {
      if (AsHandle (H) == nullptr) {
        continue;
      }
      for (auto &Pi : H->Protocols) {
        if (InImage (Img, Pi.Interface)) {
          // The GUID is copied so that it stays valid whatever the uninstall does to the protocol
          // record it came from.
          EFI_GUID  Guid = Pi.Proto->Guid;
          TraceAdd ("UnloadImage", Img->Name + " left " + Gn (&Guid) + " on " + Hn (H) + " behind; uninstalled");
          if (!EFI_ERROR (UninstallInterface (H, &Guid, Pi.Interface))) {
            Again = true;
          }
          break;
        }
      }
      if (Again) {
        break;
      }
    }
  }
  // The image's own two protocols are not found by the scan above, because Loaded and FullPath
  // belong to the Image object and not to the mapped range. They must go before that object is
  // erased, while the pointers they were installed with still exist.
  UninstallInterface (Handle, &gEfiLoadedImageDevicePathProtocolGuid, Img->FullPath.data ());
  UninstallInterface (Handle, &gEfiLoadedImageProtocolGuid, &Img->Loaded);

  // The record itself stays in ForeignImages with a null handle. Erasing it would shift the later
  // records and break the ForeignIndex of other images.
  if (Img->Foreign && (Img->ForeignIndex < Cr.ForeignImages.size ())) {
    Cr.ForeignImages[Img->ForeignIndex].Handle = nullptr;
  }
  // Erasing the entry below destroys *Img, so what is needed afterwards is copied out first.
  std::string  TempCopy = Img->TempCopy;
  VOID         *Dl      = Img->Dl;
  for (auto It = Cr.Images.begin (); It != Cr.Images.end (); ++It) {
    if (It->get () == Img) {
      Cr.Images.erase (It);
      break;
    }
  }
  // Dl is null for a foreign image, which was never given to dlopen.
  if (Dl != nullptr) {
    dlclose (Dl);
  }
  RemoveTemp (TempCopy);
}

// Upper limit of 512 MiB for a file read through a device path; ReadImageFile gives up with
// EFI_OUT_OF_RESOURCES beyond it.
constexpr size_t  kMaxImageFile = 512u << 20;

// The file a device path names: the device with Simple File System that
// the path leads to, then file-path nodes.
EFI_STATUS ReadImageFile (EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Device, std::vector<uint8_t> *Bytes,
                          std::string *FileName, std::vector<uint8_t> *FilePath)
{
  EFI_DEVICE_PATH_PROTOCOL  *Remaining = DevicePath;
  EFI_HANDLE                Found      = nullptr;
  EFI_GUID                  FsGuid     = gEfiSimpleFileSystemProtocolGuid;

  // On success Remaining has been moved past the device part, so that it points at the file-path
  // nodes, and Found is the handle carrying the file system.
  if (EFI_ERROR (LocateDevicePathOf (&FsGuid, &Remaining, &Found))) {
    return EFI_NOT_FOUND;
  }
  std::u16string  Path;
  auto            *Node  = (const UINT8 *)Remaining;
  size_t          Walked = 0;
  for (;;) {
    auto   *Header = (const EFI_DEVICE_PATH_PROTOCOL *)Node;
    UINTN  Length  = Header->Length[0] | (Header->Length[1] << 8);
    // An end node of either subtype stops the walk. Its four bytes are counted in Walked so that
    // the copy made for FilePath is terminated.
    if (Header->Type == END_DEVICE_PATH_TYPE) {
      Walked += sizeof (EFI_DEVICE_PATH_PROTOCOL);
      break;
    }
    // The minimum length keeps the walk moving forward, as a node of length 0 would loop forever.
    // The 0x10000 limit bounds a path that has no end node.
    if ((Header->Type != MEDIA_DEVICE_PATH) || (Header->SubType != MEDIA_FILEPATH_DP) ||
        (Length < SIZE_OF_FILEPATH_DEVICE_PATH) || (Walked + Length > 0x10000))
    {
      return EFI_NOT_FOUND;
    }
    std::u16string  Part;
    // Stops at the NUL or at the end of the node, whichever comes first; the At + 1 test leaves
    // out an odd trailing byte.
    for (UINTN At = SIZE_OF_FILEPATH_DEVICE_PATH; At + 1 < Length; At += 2) {
      char16_t  Ch = (char16_t)(Node[At] | (Node[At + 1] << 8));
      if (Ch == 0) {
        break;
      }
      Part.push_back (Ch);
    }
    // A backslash is put between two nodes only when neither side brings one: "\EFI" and "BOOT"
    // give "\EFI\BOOT", and "\EFI\" and "BOOT" give the same.
    if (!Path.empty () && !Part.empty () && (Path.back () != u'\\') && (Part.front () != u'\\')) {
      Path.push_back (u'\\');
    }
    Path += Part;
    Node   += Length;
    Walked += Length;
  }
  if (Path.empty ()) {
    return EFI_NOT_FOUND;
  }
  // Both results are set before the file is opened, so the caller can name the file in its trace
  // even when opening or reading it fails.
  FilePath->assign ((const UINT8 *)Remaining, (const UINT8 *)Remaining + Walked);
  FileName->assign (Path.begin (), Path.end ());

  Handle                           *H   = AsHandle (Found);
  ProtocolInterface                *Pi  = (H != nullptr) ? FindInterface (H, &FsGuid) : nullptr;
  auto                             *Fs  = (Pi != nullptr) ? (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)Pi->Interface : nullptr;
  EFI_FILE_PROTOCOL                *Root = nullptr;
  EFI_FILE_PROTOCOL                *File = nullptr;
  if ((Fs == nullptr) || EFI_ERROR (Fs->OpenVolume (Fs, &Root)) || (Root == nullptr)) {
    return EFI_NOT_FOUND;
  }
  std::u16string  Name = Path;
  EFI_STATUS      Status = Root->Open (Root, &File, (CHAR16 *)Name.c_str (), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status) || (File == nullptr)) {
    Root->Close (Root);
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t>  Chunk (1u << 20);
  Bytes->clear ();
  Status = EFI_SUCCESS;
  // Reads up to 1 MiB at a time. Size goes in as the room in Chunk and comes back as the bytes
  // read; success with 0 bytes marks the end of the file.
  for (;;) {
    UINTN  Size = Chunk.size ();
    Status = File->Read (File, &Size, Chunk.data ());
    if (EFI_ERROR (Status) || (Size == 0)) {
      break;
    }
    // A count larger than the buffer would make the insert run past Chunk, so it is refused
    // together with a file over the limit.
    if ((Size > Chunk.size ()) || (Bytes->size () + Size > kMaxImageFile)) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Bytes->insert (Bytes->end (), Chunk.begin (), Chunk.begin () + Size);
  }
  File->Close (File);
  Root->Close (Root);
  // The size limit keeps its own status and every other read error becomes EFI_LOAD_ERROR. *Device
  // is written only on success.
  if (EFI_ERROR (Status)) {
    return (Status == EFI_OUT_OF_RESOURCES) ? Status : EFI_LOAD_ERROR;
  }
  *Device = Found;
  return EFI_SUCCESS;
}

// What the bytes of an image turn out to be. LoadImageService chooses by this alone, never by the
// file name.
enum class ImageKind { Module, BootLoader, OtherMachine, Unknown };

/// Installs Raw's Loaded Image on a new handle (*Handle, also Raw->Handle)
/// and then its Loaded Image Device Path; when the second fails the first is
/// uninstalled again.
EFI_STATUS InstallImageProtocols (Image *Raw, EFI_HANDLE *Handle)
{
  EFI_STATUS  Status = InstallInterface (Handle, &gEfiLoadedImageProtocolGuid, &Raw->Loaded, true);
  if (!EFI_ERROR (Status)) {
    Raw->Handle = *Handle;
    Status      = InstallInterface (Handle, &gEfiLoadedImageDevicePathProtocolGuid, Raw->FullPath.data (), true);
  }
  if (EFI_ERROR (Status) && (*Handle != nullptr)) {
    UninstallInterface (*Handle, &gEfiLoadedImageProtocolGuid, &Raw->Loaded);
  }
  return Status;
}

// Tells the kinds apart by their signatures. Input that is too short or malformed gives Unknown,
// so no read goes beyond Bytes.
ImageKind KindOf (const std::vector<uint8_t> &Bytes)
{
  if ((Bytes.size () >= 4) && (std::memcmp (Bytes.data (), "\x7F" "ELF", 4) == 0)) {
    return ImageKind::Module;
  }
  // The minimum of 0x40 bytes makes sure that the four-byte offset at 0x3C can be read.
  if ((Bytes.size () < 0x40) || (Bytes[0] != 'M') || (Bytes[1] != 'Z')) {
    return ImageKind::Unknown;
  }
  uint32_t  PeOffset;
  std::memcpy (&PeOffset, Bytes.data () + 0x3C, sizeof (PeOffset));
  // PeOffset is compared with the size first, as the subtraction would wrap otherwise. Six bytes
  // are needed, four of signature and two of machine type: in a 0x200-byte file an offset of 0x1FC
  // leaves 4 and is refused.
  if ((PeOffset > Bytes.size ()) || (Bytes.size () - PeOffset < 6) ||
      (std::memcmp (Bytes.data () + PeOffset, "PE\0\0", 4) != 0))
  {
    return ImageKind::Unknown;
  }
  uint16_t  Machine = (uint16_t)(Bytes[PeOffset + 4] | (Bytes[PeOffset + 5] << 8));
  return (Machine == 0x8664) ? ImageKind::BootLoader : ImageKind::OtherMachine;
}

// Registers a PE/COFF image without mapping or running it. The checker is asked before anything is
// created, so a refusal leaves no handle or record behind, and its status goes back to the caller
// of LoadImage.
EFI_STATUS LoadForeign (std::vector<uint8_t> &&Bytes, EFI_HANDLE Parent, EFI_HANDLE Device, const std::string &FileName,
                        std::vector<uint8_t> &&FilePath, std::vector<uint8_t> &&FullPath, EFI_HANDLE *ImageHandle)
{
  Core  &Cr  = C ();
  if (Cr.ForeignChecker) {
    EFI_STATUS  Checked = Cr.ForeignChecker (Bytes);
    if (EFI_ERROR (Checked)) {
      TraceAdd ("LoadImage", (FileName.empty () ? std::string ("boot loader") : FileName) + " refused", Checked);
      return Checked;
    }
  }
  auto  Img  = std::make_unique<Image> ();

  Img->Name         = FileName.empty () ? std::string ("boot loader") : FileName;
  Img->Dl           = nullptr;
  Img->Entry        = nullptr;
  Img->Base         = 0;
  Img->End          = 0;
  Img->Foreign      = true;
  Img->Bytes        = std::move (Bytes);
  // FilePath is empty when the image came from a buffer; a node is then made up from the name.
  // FullPath falls back to FilePath in the same way.
  Img->FilePath     = FilePath.empty () ? FilePathOf (Img->Name) : std::move (FilePath);
  Img->FullPath     = FullPath.empty () ? Img->FilePath : std::move (FullPath);
  Img->Started      = false;
  Img->ExitJump     = nullptr;
  // The index of the record that is appended below once the protocols are installed.
  // StartImageCore and FreeImage find the record by it.
  Img->ForeignIndex = Cr.ForeignImages.size ();

  EFI_LOADED_IMAGE_PROTOCOL  &Loaded = Img->Loaded;
  std::memset (&Loaded, 0, sizeof (Loaded));
  Loaded.Revision      = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle  = Parent;
  Loaded.SystemTable   = &Cr.SystemTable;
  Loaded.DeviceHandle  = Device;
  // FilePath and ImageBase point into vectors owned by the Image, so these vectors must not be
  // resized or replaced while the protocol is installed.
  Loaded.FilePath      = (EFI_DEVICE_PATH_PROTOCOL *)Img->FilePath.data ();
  Loaded.ImageBase     = Img->Bytes.data ();
  Loaded.ImageSize     = Img->Bytes.size ();
  Loaded.ImageCodeType = EfiLoaderCode;
  Loaded.ImageDataType = EfiLoaderData;

  Image       *Raw   = Img.get ();
  EFI_HANDLE  Handle = nullptr;
  // Raw stays valid after the move because the list owns the Image through a pointer. When
  // installing fails, pop_back destroys the entry again.
  Cr.Images.push_back (std::move (Img));
  EFI_STATUS  Status = InstallImageProtocols (Raw, &Handle);
  if (EFI_ERROR (Status)) {
    Cr.Images.pop_back ();
    return Status;
  }
  Cr.ForeignImages.push_back ({ Handle, Raw->Name, Device, Raw->Bytes, false });
  *ImageHandle = Handle;
  TraceAdd ("LoadImage", Raw->Name + " (boot loader, " + std::to_string (Raw->Bytes.size ()) + " bytes) -> " +
                         Hn (Handle), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Gets the bytes from SourceBuffer or else from the device path, then lets their content decide:
// PE/COFF goes to LoadForeign, ELF is written to a private file for LoadImageFile, and the rest is
// refused. BootPolicy has no effect.
EFI_STATUS EFIAPI LoadImageService (IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                    IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL,
                                    IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle)
{
  DXE_CALLER ();
  if ((ImageHandle == nullptr) || (AsHandle (ParentImageHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t>  Bytes;
  std::vector<uint8_t>  FilePath;
  std::vector<uint8_t>  FullPath;
  std::string           FileName;
  EFI_HANDLE            Device = nullptr;
  // A source buffer wins over the device path. Device then stays null, and the path serves only as
  // the image's recorded full path.
  if (SourceBuffer != nullptr) {
    Bytes.assign ((const uint8_t *)SourceBuffer, (const uint8_t *)SourceBuffer + SourceSize);
  } else if (DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  } else {
    EFI_STATUS  Status = ReadImageFile (DevicePath, &Device, &Bytes, &FileName, &FilePath);
    if (EFI_ERROR (Status)) {
      TraceAdd ("LoadImage", "from a device path" + (FileName.empty () ? std::string () : " (" + FileName + ")"),
                Status);
      return Status;
    }
  }
  if (DevicePath != nullptr) {
    auto   *Start = (const UINT8 *)DevicePath;
    auto   *Node  = Start;
    size_t Size   = 0;
    // Measures the caller's path in order to copy it whole. Only the end-entire node finishes it,
    // so end-instance nodes are stepped over. A path with a too short node, or one over the limit,
    // leaves FullPath empty, and FilePath is used in its place.
    while (Size <= 0x10000) {
      auto   *Header = (const EFI_DEVICE_PATH_PROTOCOL *)Node;
      UINTN  Length  = Header->Length[0] | (Header->Length[1] << 8);
      if ((Header->Type == END_DEVICE_PATH_TYPE) && (Header->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
        FullPath.assign (Start, Node + sizeof (EFI_DEVICE_PATH_PROTOCOL));
        break;
      }
      if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
        break;
      }
      Node += Length;
      Size += Length;
    }
  }

  switch (KindOf (Bytes)) {
    case ImageKind::BootLoader:
      return LoadForeign (std::move (Bytes), ParentImageHandle, Device, FileName, std::move (FilePath),
                          std::move (FullPath), ImageHandle);
    case ImageKind::OtherMachine:
      TraceAdd ("LoadImage", "image for another processor", EFI_UNSUPPORTED);
      return EFI_UNSUPPORTED;
    case ImageKind::Unknown:
      TraceAdd ("LoadImage", std::to_string (Bytes.size ()) + " bytes that are no image", EFI_LOAD_ERROR);
      return EFI_LOAD_ERROR;
    case ImageKind::Module:
      break;
  }
  // dlopen takes a file, so the bytes have to be written out first. The fresh directory gives the
  // file a path that no loaded image has.
  std::string  Directory = TempDirectory ();
  if (Directory.empty ()) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::string  Path = Directory + "/image.so";
  if (!WriteFile (Path, Bytes.data (), Bytes.size ())) {
    RemoveTemp (Path);
    return EFI_OUT_OF_RESOURCES;
  }
  // Registers the image under the name "image", taken from the file name image.so.
  EFI_STATUS  Status = LoadImageFile (Path, ParentImageHandle, ImageHandle);
  Image       *Img   = EFI_ERROR (Status) ? nullptr : FindImage (*ImageHandle);
  if (Img == nullptr) {
    RemoveTemp (Path);
    return Status;
  }
  // From here on the Image owns the temporary file, and FreeImage or ResetImages deletes it.
  // LoadImageFile left TempCopy empty because it made no copy of its own.
  Img->TempCopy              = Path;
  Img->Loaded.DeviceHandle   = Device;
  if (!FilePath.empty ()) {
    //
    // Name the image after the file it came from.
    //
    UninstallInterface (Img->Handle, &gEfiLoadedImageDevicePathProtocolGuid, Img->FullPath.data ());
    // The old path was uninstalled first because the installed interface is the data of this very
    // vector, which the assignments replace. Loaded.FilePath has to be pointed at the new data for
    // the same reason.
    Img->FilePath        = std::move (FilePath);
    Img->FullPath        = FullPath.empty () ? Img->FilePath : std::move (FullPath);
    Img->Loaded.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)Img->FilePath.data ();
    EFI_HANDLE  Handle   = Img->Handle;
    InstallInterface (&Handle, &gEfiLoadedImageDevicePathProtocolGuid, Img->FullPath.data (), true);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartImageService (IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData OPTIONAL)
{
  DXE_CALLER ();
  return StartImageCore (ImageHandle, ExitDataSize, ExitData);
}

// Exit has three cases: an image not yet started is unloaded, a started image whose entry point is
// no longer running is refused, and the running one jumps back into StartImageCore and does not
// return here.
EFI_STATUS EFIAPI ExitService (IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                               IN CHAR16 *ExitData OPTIONAL)
{
  Image  *Img = FindImage (ImageHandle);

  if (Img == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Img->Started) {
    //
    // An image that was loaded but never started just goes away.
    //
    UnloadImageCore (ImageHandle, false);
    return EFI_SUCCESS;
  }
  if (Img->ExitJump == nullptr) {
    return EFI_INVALID_PARAMETER;   // not the running image
  }
  // StartImageCore has already set its caller's ExitData to null, so the image's data is not
  // passed on and its pool buffer is freed here.
  if (ExitData != nullptr) {
    FreePoolCore (ExitData);
  }
  // longjmp carries only an int, so the status travels in the Image. The value 1 makes setjmp
  // return nonzero, which selects the Exit branch.
  Img->ExitStatus = ExitStatus;
  std::longjmp (*Img->ExitJump, 1);
}

EFI_STATUS EFIAPI UnloadImageService (IN EFI_HANDLE ImageHandle)
{
  DXE_CALLER ();
  return UnloadImageCore (ImageHandle, true);
}

}  // namespace

// The result is valid only until the image is freed; after running image code, callers look the
// handle up again. A null handle never matches, not even an image that has no handle yet.
Image *FindImage (EFI_HANDLE Handle)
{
  for (auto &Img : C ().Images) {
    if ((Handle != nullptr) && (Img->Handle == Handle)) {
      return Img.get ();
    }
  }
  return nullptr;
}

// Maps a module file and registers it with both image protocols. Each failure undoes what was done
// so far, in the order list entry, mapping, private copy, and leaves *ImageHandle unwritten.
EFI_STATUS LoadImageFile (const std::string &Path, EFI_HANDLE Parent, EFI_HANDLE *ImageHandle)
{
  Core  &Cr = C ();
  char  Resolved[PATH_MAX];

  if (ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::string  Name = StripSo (BaseName (Path));
  // The canonical path makes the comparison below see through symbolic links and relative paths to
  // the same file.
  if (realpath (Path.c_str (), Resolved) == nullptr) {
    TraceAdd ("LoadImage", Name + " (" + Path + " not found)", EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  std::string  LoadPath = Resolved;
  std::string  TempCopy;
  for (auto &Other : Cr.Images) {
    // Path keeps the original file even for an instance that runs from a copy, so a third load of
    // that file is recognised and copied as well.
    if (Other->Path == Resolved) {
      std::string  Directory = TempDirectory ();
      TempCopy = Directory + "/" + BaseName (Path);
      if (Directory.empty () || !CopyFile (Resolved, TempCopy)) {
        RemoveTemp (TempCopy);
        return EFI_OUT_OF_RESOURCES;
      }
      LoadPath = TempCopy;
      break;
    }
  }

  VOID  *Dl = dlopen (LoadPath.c_str (), RTLD_LOCAL | RTLD_NOW);
  if (Dl == nullptr) {
    // dlerror reports the latest failure only, so it is read before any other dl call.
    const char  *Why = dlerror ();
    TraceAdd ("LoadImage", Name + " (" + (Why != nullptr ? Why : "?") + ")", EFI_LOAD_ERROR);
    RemoveTemp (TempCopy);
    return EFI_LOAD_ERROR;
  }
  auto  Entry = (EFI_IMAGE_ENTRY_POINT)dlsym (Dl, "_ModuleEntryPoint");
  struct link_map  *Map = nullptr;
  if ((Entry == nullptr) || (dlinfo (Dl, RTLD_DI_LINKMAP, &Map) != 0) || (Map == nullptr)) {
    TraceAdd ("LoadImage", Name + " (no _ModuleEntryPoint)", EFI_LOAD_ERROR);
    dlclose (Dl);
    RemoveTemp (TempCopy);
    return EFI_LOAD_ERROR;
  }
  // The link map supplies the load address that FindRange looks for. The range found becomes Base
  // and End, by which FreeImage later recognises pointers into this image.
  RangeSearch  Range{ Map->l_addr, 0, 0 };
  dl_iterate_phdr (FindRange, &Range);

  auto  Img = std::make_unique<Image> ();
  Img->Path     = Resolved;
  Img->Name     = Name;
  Img->TempCopy = TempCopy;
  Img->Dl       = Dl;
  Img->Entry    = Entry;
  Img->Base     = Range.Low;
  Img->End      = Range.High;
  // The device path keeps the full file name, "Foo.so", while Name drops the suffix.
  Img->FilePath = FilePathOf (BaseName (Path));
  Img->FullPath = Img->FilePath;
  Img->Foreign  = false;
  Img->Started  = false;
  Img->ExitJump = nullptr;

  EFI_LOADED_IMAGE_PROTOCOL  &Loaded = Img->Loaded;
  std::memset (&Loaded, 0, sizeof (Loaded));
  Loaded.Revision      = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle  = Parent;
  Loaded.SystemTable   = &Cr.SystemTable;
  Loaded.DeviceHandle  = nullptr;
  Loaded.FilePath      = (EFI_DEVICE_PATH_PROTOCOL *)Img->FilePath.data ();
  Loaded.ImageBase     = (VOID *)Range.Low;
  Loaded.ImageSize     = Range.High - Range.Low;
  Loaded.ImageCodeType = EfiBootServicesCode;
  Loaded.ImageDataType = EfiBootServicesData;
  // Stays null until the driver sets it from its entry point or later. As long as it is null,
  // UnloadImageCore refuses to unload the started image on request.
  Loaded.Unload        = nullptr;

  Image       *Raw    = Img.get ();
  EFI_HANDLE  Handle  = nullptr;
  Cr.Images.push_back (std::move (Img));
  EFI_STATUS  Status = InstallImageProtocols (Raw, &Handle);
  if (EFI_ERROR (Status)) {
    Cr.Images.pop_back ();
    dlclose (Dl);
    RemoveTemp (TempCopy);
    return Status;
  }
  *ImageHandle = Handle;
  TraceAdd ("LoadImage", Name + " -> " + Hn (Handle), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Runs an image once and returns the status of its entry point, of its Exit call or of the foreign
// starter. Image code can load, start and unload images itself, so Img is looked up again each
// time such code has run.
EFI_STATUS StartImageCore (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  Core   &Cr = C ();
  Image  *Img = FindImage (ImageHandle);

  if ((Img == nullptr) || Img->Started) {
    return EFI_INVALID_PARAMETER;
  }
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  // Set before the image runs and never cleared, so a nested or second start is refused by the
  // test above.
  Img->Started = true;
  // Copied because the image may be gone by the time the later trace lines need its name.
  std::string  Name = Img->Name;
  TraceAdd ("StartImage", Name + " " + Hn (ImageHandle));
  if (Img->Foreign) {
    //
    // A boot loader: the starter stands in for it; afterwards it is gone,
    // as an application that returns.
    //
    size_t  Index = Img->ForeignIndex;
    Cr.ForeignImages[Index].Started = true;
    // The starter gets a copy, which stays valid if the list of records changes while it runs.
    // Without a starter the image counts as having returned EFI_SUCCESS.
    DxeForeignImage  Record = Cr.ForeignImages[Index];
    EFI_STATUS       Status = Cr.ForeignStarter ? Cr.ForeignStarter (Record) : EFI_SUCCESS;
    TraceAdd ("ImageEntryDone", Name, Status);
    Img = FindImage (ImageHandle);
    if (Img != nullptr) {
      FreeImage (Img);
    }
    // FreeImage normally clears the handle already; this covers an image that was gone before. The
    // bound is tested because the list may have become shorter while the starter ran.
    if (Index < Cr.ForeignImages.size ()) {
      Cr.ForeignImages[Index].Handle = nullptr;
    }
    return Status;
  }

  std::jmp_buf         Jump;
  // A local changed between setjmp and longjmp has a defined value afterwards only if it is
  // volatile. Depth restores the caller stack after Exit: if it held 3 entries here and 5 at the
  // jump, it is cut back to 3.
  volatile size_t      Depth    = Cr.CallerStack.size ();
  volatile EFI_STATUS  Status   = EFI_SUCCESS;
  EFI_IMAGE_ENTRY_POINT Entry   = Img->Entry;
  // Points into this stack frame, so it must be null again before this function returns. While it
  // is set, the image counts as running and may call Exit.
  Img->ExitJump = &Jump;
  if (setjmp (Jump) == 0) {
    Status = Entry (ImageHandle, &Cr.SystemTable);
  } else {
    //
    // The image called Exit.
    //
    Cr.CallerStack.resize (Depth);
    Img    = FindImage (ImageHandle);
    Status = (Img != nullptr) ? Img->ExitStatus : EFI_ABORTED;
  }
  Img = FindImage (ImageHandle);
  if (Img != nullptr) {
    Img->ExitJump = nullptr;
  }
  TraceAdd ("ImageEntryDone", Name, Status);
  // This covers a normal return and Exit alike. An image that ends with success stays loaded, even
  // when it got there through Exit.
  if (EFI_ERROR (Status) && (Img != nullptr)) {
    //
    // A driver whose entry point fails does not stay in memory.
    //
    FreeImage (Img);
    TraceAdd ("UnloadImage", Name + " (entry point failed)", EFI_SUCCESS);
  }
  return Status;
}

// With CallUnload set, a started image must offer an Unload function and can refuse through it. An
// image that never started, or one that goes away through Exit, is freed without asking.
EFI_STATUS UnloadImageCore (EFI_HANDLE ImageHandle, bool CallUnload)
{
  Image  *Img = FindImage (ImageHandle);

  if (Img == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::string  Name = Img->Name;
  if (CallUnload && Img->Started) {
    if (Img->Loaded.Unload == nullptr) {
      TraceAdd ("UnloadImage", Name + " (no Unload)", EFI_UNSUPPORTED);
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS  Status = Img->Loaded.Unload (ImageHandle);
    if (EFI_ERROR (Status)) {
      TraceAdd ("UnloadImage", Name, Status);
      return Status;
    }
    // The Unload function may itself have led to the image being freed; there is nothing left to
    // do then.
    Img = FindImage (ImageHandle);
    if (Img == nullptr) {
      return EFI_SUCCESS;
    }
  }
  FreeImage (Img);
  TraceAdd ("UnloadImage", Name, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Drops all images at once. Unlike FreeImage it does not touch events or installed interfaces, it
// only closes the mappings and deletes the private copies. The starter and the checker go too and
// must be set again afterwards.
void ResetImages ()
{
  Core  &Cr = C ();

  for (auto &Img : Cr.Images) {
    if (Img->Dl != nullptr) {
      dlclose (Img->Dl);
    }
    RemoveTemp (Img->TempCopy);
  }
  Cr.Images.clear ();
  Cr.ForeignImages.clear ();
  Cr.ForeignStarter = nullptr;
  Cr.ForeignChecker = nullptr;
}

// Puts the four services into the boot services table, through which loaded images reach them.
void InstallImageServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.LoadImage   = LoadImageService;
  Bs.StartImage  = StartImageService;
  Bs.Exit        = ExitService;
  Bs.UnloadImage = UnloadImageService;
}

}  // namespace fw::dxe

// Images loaded from outside the firmware get the core's own image as their parent.
EFI_STATUS fw::DxeEmulator::LoadImage (const std::string &Path, EFI_HANDLE *ImageHandle)
{
  return dxe::LoadImageFile (Path, dxe::C ().CoreImage, ImageHandle);
}

EFI_STATUS fw::DxeEmulator::StartImage (EFI_HANDLE ImageHandle)
{
  return dxe::StartImageCore (ImageHandle, nullptr, nullptr);
}

// Hands back a null handle when either step fails: after a failed start the image has been freed,
// so its handle must not be used. ImageHandle may be null when the caller needs only the status.
EFI_STATUS fw::DxeEmulator::LoadAndStartImage (const std::string &Path, EFI_HANDLE *ImageHandle)
{
  EFI_HANDLE  Handle = nullptr;
  EFI_STATUS  Status = LoadImage (Path, &Handle);

  if (!EFI_ERROR (Status)) {
    Status = StartImage (Handle);
    if (EFI_ERROR (Status)) {
      Handle = nullptr;
    }
  }
  if (ImageHandle != nullptr) {
    *ImageHandle = Handle;
  }
  return Status;
}

// Follows the same rule as the boot service, so a started driver without an Unload function stays
// and EFI_UNSUPPORTED is returned.
EFI_STATUS fw::DxeEmulator::UnloadImage (EFI_HANDLE ImageHandle)
{
  return dxe::UnloadImageCore (ImageHandle, true);
}

bool fw::DxeEmulator::IsImageLoaded (EFI_HANDLE ImageHandle) const
{
  return dxe::FindImage (ImageHandle) != nullptr;
}

std::vector<EFI_HANDLE> fw::DxeEmulator::LoadedImages () const
{
  std::vector<EFI_HANDLE>  Handles;
  for (auto &Img : dxe::C ().Images) {
    Handles.push_back (Img->Handle);
  }
  return Handles;
}

std::string fw::DxeEmulator::ImageName (EFI_HANDLE ImageHandle) const
{
  dxe::Image  *Img = dxe::FindImage (ImageHandle);
  return (Img != nullptr) ? Img->Name : std::string ();
}

// Returns a copy of all records since the last reset. Images that have been started and are gone
// are still listed, with a null handle.
std::vector<fw::DxeForeignImage> fw::DxeEmulator::ForeignImages () const
{
  return dxe::C ().ForeignImages;
}

// The starter's return value becomes the result of StartImage for a foreign image. An empty
// function takes the starter away again.
void fw::DxeEmulator::SetForeignImageStarter (std::function<EFI_STATUS (const DxeForeignImage &)> Starter)
{
  dxe::C ().ForeignStarter = std::move (Starter);
}

// Asked by LoadForeign with the raw bytes of each PE/COFF image; an error status makes LoadImage
// fail with that status.
void fw::DxeEmulator::SetForeignImageChecker (std::function<EFI_STATUS (const std::vector<uint8_t> &)> Checker)
{
  dxe::C ().ForeignChecker = std::move (Checker);
}
