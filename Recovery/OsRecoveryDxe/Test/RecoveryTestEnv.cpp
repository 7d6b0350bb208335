/** @file
  The recovery application's test environment.
**/
#include "RecoveryTestEnv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace RecoveryTest {

// Stands in for UEFI firmware in memory, so code that calls gBS, gRT and gST can run as an
// ordinary process. The TestEnv constructor fills the service tables with the free functions below
// and points those globals at them. The callbacks get no context argument, so they reach handles,
// variables, pool records and the clock through Current, which the constructor sets and the
// destructor clears. One environment should therefore be live at a time. Disks are handles
// carrying Block I/O and file system interfaces, and file calls work on the path map of their
// TestDisk.
TestEnv *TestEnv::Current = nullptr;

// Turns the raw bytes of a GUID into a map key. The explicit length matters because a GUID may
// contain zero bytes, which would end a C string early.
std::string GuidKey (const EFI_GUID &Guid)
{
  return std::string (reinterpret_cast<const char *> (&Guid), sizeof (Guid));
}

namespace {

// Dereferences Current without a check, so a service may be called only while a TestEnv exists.
TestEnv &Env ()
{
  return *TestEnv::Current;
}

// A handle is simply the address of its HandleRecord. Comparing addresses, without dereferencing
// the argument, lets null or unknown handles come back as nullptr.
TestEnv::HandleRecord *FindHandle (EFI_HANDLE Handle)
{
  for (auto &H : Env ().Handles) {
    if (H.get () == Handle) {
      return H.get ();
    }
  }
  return nullptr;
}

//
// Boot services.
//
EFI_STATUS EFIAPI BsAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = std::malloc (Size ? Size : 1);
  // Each pool block is recorded so that BsFreePool can recognise it and the destructor can release
  // what the tested code left allocated.
  Env ().Pool_[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePool (VOID *Buffer)
{
  auto It = Env ().Pool_.find (Buffer);
  if (It == Env ().Pool_.end ()) {
    // A pointer that is not in Pool_, such as one freed twice or one from BsAllocatePages, stops
    // the test process at once instead of returning an error the caller might ignore.
    std::abort ();
  }
  Env ().Pool_.erase (It);
  std::free (Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsAllocatePages (EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  // UEFI pages are 4096 bytes and page aligned. The requested address and allocation type are
  // ignored, and the block is not entered in Pool_, so it must go back through BsFreePages.
  void *P = std::aligned_alloc (4096, Pages * 4096);
  *Memory = (EFI_PHYSICAL_ADDRESS)(UINTN)P;
  return (P != nullptr) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI BsFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN)
{
  std::free ((void *)(UINTN)Memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE, VOID *Interface)
{
  // A null *Handle is valid and makes Install create a new handle, which is then written back to
  // the caller.
  if ((Handle == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = Env ().Install (Protocol, Interface, *Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *)
{
  // Succeeds even when the handle or the protocol is not there.
  Env ().Uninstall (Handle, Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  auto *H = FindHandle (Handle);
  if ((H == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = H->Protocols.find (GuidKey (*Protocol));
  if (It == H->Protocols.end ()) {
    // An unknown handle is an invalid parameter, while a known handle lacking the protocol is
    // unsupported. Callers can tell the two apart.
    return EFI_UNSUPPORTED;
  }
  // A null Interface turns the call into a pure test for whether the protocol is present.
  if (Interface != nullptr) {
    *Interface = It->second;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE, EFI_HANDLE, UINT32)
{
  // Agent, controller and attributes are ignored and no open is recorded, which is why
  // BsCloseProtocol has nothing to undo.
  return BsHandleProtocol (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsCloseProtocol (EFI_HANDLE, EFI_GUID *, EFI_HANDLE, EFI_HANDLE)
{
  return EFI_SUCCESS;
}

// Lists handles in creation order. A null Protocol matches every handle, including those with no
// protocols, and the locate services use this for AllHandles.
std::vector<EFI_HANDLE> HandlesWith (EFI_GUID *Protocol)
{
  std::vector<EFI_HANDLE> Out;
  for (auto &H : Env ().Handles) {
    if ((Protocol == nullptr) || H->Protocols.count (GuidKey (*Protocol))) {
      Out.push_back (H.get ());
    }
  }
  return Out;
}

EFI_STATUS EFIAPI BsLocateHandle (EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *, UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  auto List = HandlesWith ((Type == AllHandles) ? nullptr : Protocol);
  if (List.empty ()) {
    return EFI_NOT_FOUND;
  }
  // The size is in bytes, not handles: three handles need 24 bytes with 8-byte pointers. A caller
  // may pass a size of 0 first, read the needed size from the EFI_BUFFER_TOO_SMALL reply, then
  // call again.
  UINTN Need = List.size () * sizeof (EFI_HANDLE);
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Need;
  std::memcpy (Buffer, List.data (), Need);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *, UINTN *Count, EFI_HANDLE **Buffer)
{
  auto List = HandlesWith ((Type == AllHandles) ? nullptr : Protocol);
  if (List.empty ()) {
    return EFI_NOT_FOUND;
  }
  // The array comes from the tracked pool, so the caller owns it and must release it with
  // FreePool.
  BsAllocatePool (EfiBootServicesData, List.size () * sizeof (EFI_HANDLE), (VOID **)Buffer);
  std::memcpy (*Buffer, List.data (), List.size () * sizeof (EFI_HANDLE));
  *Count = List.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateProtocol (EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  auto List = HandlesWith (Protocol);
  if (List.empty ()) {
    if (Interface != nullptr) {
      *Interface = nullptr;
    }
    return EFI_NOT_FOUND;
  }
  // With several providers the oldest handle wins, because HandlesWith keeps creation order.
  return BsHandleProtocol (List.front (), Protocol, Interface);
}

EFI_STATUS EFIAPI BsStall (UINTN Microseconds)
{
  // Passes the delay to the environment's own clock instead of sleeping here.
  Env ().Advance (Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsStartImage (EFI_HANDLE Image, UINTN *, CHAR16 **)
{
  // Nothing is executed. The handle is only recorded, so a test can check what would have been
  // started and in which order.
  Env ().StartedImages.push_back (Image);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCreateEvent (UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *Event)
{
  // The address of this static serves as a non-null token shared by all events. The notify
  // function is not kept, so it is never called from here.
  static int Events;
  *Event = &Events;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseEvent (EFI_EVENT)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify (EFI_GUID *, EFI_EVENT, VOID **Registration)
{
  static int Key;
  *Registration = &Key;
  return EFI_SUCCESS;
}

//
// Runtime services.
//
EFI_STATUS EFIAPI RtGetTime (EFI_TIME *Time, EFI_TIME_CAPABILITIES *)
{
  TestEnv &E = Env ();
  // Advancing comes before the ClockBroken test, so failed reads move the clock too. With a
  // nonzero ReadStepUs, a loop that polls the time can reach its deadline without calling Stall.
  E.Advance (E.ReadStepUs);
  if (E.ClockBroken) {
    return EFI_DEVICE_ERROR;
  }
  // Wall time is an offset in seconds plus the whole seconds of NowUs_. For example, a NowUs_ of
  // 2999999 adds 2, not 3.
  time_t Seconds = (time_t)(E.WallBase_ + E.WallShift_ + (int64_t)(E.NowUs_ / 1000000));
  struct tm Tm;
  gmtime_r (&Seconds, &Tm);
  std::memset (Time, 0, sizeof (*Time));
  // struct tm counts years from 1900 and months from 0, while EFI_TIME uses calendar values: 126
  // becomes 2026 and month 5 becomes 6.
  Time->Year   = (UINT16)(Tm.tm_year + 1900);
  Time->Month  = (UINT8)(Tm.tm_mon + 1);
  Time->Day    = (UINT8)Tm.tm_mday;
  Time->Hour   = (UINT8)Tm.tm_hour;
  Time->Minute = (UINT8)Tm.tm_min;
  Time->Second = (UINT8)Tm.tm_sec;
  return EFI_SUCCESS;
}

// A variable is identified by name and GUID together, so equal names under different GUIDs stay
// separate. Names are compared case-sensitively.
std::pair<std::u16string, std::string> VarKey (const CHAR16 *Name, const EFI_GUID *Guid)
{
  return { std::u16string (Name), GuidKey (*Guid) };
}

EFI_STATUS EFIAPI RtGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  if ((Name == nullptr) || (Guid == nullptr) || (DataSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Env ().Variables.find (VarKey (Name, Guid));
  if (It == Env ().Variables.end ()) {
    return EFI_NOT_FOUND;
  }
  // Attributes are reported before the size check, so a caller gets them even when its buffer is
  // too small.
  if (Attributes != nullptr) {
    *Attributes = It->second.Attributes;
  }
  if (*DataSize < It->second.Data.size ()) {
    *DataSize = It->second.Data.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = It->second.Data.size ();
  std::memcpy (Data, It->second.Data.data (), *DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  if ((Name == nullptr) || (Guid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Key = VarKey (Name, Guid);
  // In UEFI, a size of zero or empty attributes means delete. Deleting a variable that does not
  // exist reports EFI_NOT_FOUND.
  if ((DataSize == 0) || (Attributes == 0)) {
    return Env ().Variables.erase (Key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // Replaces both attributes and data of an existing variable, copying the bytes so the caller may
  // reuse its buffer.
  Env ().Variables[Key] = { Attributes, std::string ((const char *)Data, DataSize) };
  return EFI_SUCCESS;
}

}  // namespace

//
// Emulated disks: Block I/O for the media id and an in-memory file system.
//
struct TestDisk {
  // BlockIo.Media points at this member and FsOpenVolume recognises a disk by the address of Fs,
  // so a TestDisk must not move once its interfaces are installed.
  EFI_BLOCK_IO_MEDIA               Media {};
  EFI_BLOCK_IO_PROTOCOL            BlockIo {};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  Fs {};
  std::u16string                   Label;
  uint64_t                         Capacity = 0;
  struct Node {
    bool         Directory = false;
    std::string  Data;
  };
  std::map<std::u16string, Node>   Nodes;    // lower-case path without leading separator; "" is the root
  // Counts file contents only; names and directories take no space. It is summed afresh on each
  // call, so there is no running total to keep in step.
  uint64_t Used () const
  {
    uint64_t U = 0;
    for (auto &N : Nodes) {
      U += N.second.Data.size ();
    }
    return U;
  }
};

namespace {

// One open file handle. Proto must stay the first member, because the callbacks cast the protocol
// pointer they receive straight back to TestFile. Several handles may share one node, each with
// its own Position, and Disk is not owned.
struct TestFile {
  EFI_FILE_PROTOCOL  Proto;
  TestDisk           *Disk;
  std::u16string     Path;
  uint64_t           Position;
};

// Folds ASCII letters only, which makes lookups case-insensitive for them.
std::u16string Lower (std::u16string S)
{
  for (auto &C : S) {
    if ((C >= u'A') && (C <= u'Z')) {
      C = (char16_t)(C - u'A' + u'a');
    }
  }
  return S;
}

// Joins Base and Name ('\' or '/' separators, "." and ".." resolved).
bool Resolve (const std::u16string &Base, const CHAR16 *Name, std::u16string *Out)
{
  std::vector<std::u16string> Parts;
  std::u16string Text (Name);
  // A leading separator makes Name absolute, so Base is dropped. Otherwise Name is relative to
  // Base: with Base "efi\boot", "..\Log.TXT" gives "efi\log.txt".
  std::u16string Start = ((!Text.empty ()) && ((Text[0] == u'\\') || (Text[0] == u'/'))) ? u"" : Base;
  std::u16string All = Start + u"\\" + Text;
  std::u16string Part;
  // Runs one step past the end and treats that position as a separator, so the last part is
  // handled like the others. Doubled or leading separators yield empty parts, which are skipped.
  for (size_t I = 0; I <= All.size (); I++) {
    char16_t C = (I < All.size ()) ? All[I] : u'\\';
    if ((C == u'\\') || (C == u'/')) {
      if (Part == u"..") {
        if (Parts.empty ()) {
          // Climbing above the root is refused, and *Out is left unchanged.
          return false;
        }
        Parts.pop_back ();
      } else if (!Part.empty () && (Part != u".")) {
        Parts.push_back (Part);
      }
      Part.clear ();
    } else {
      Part.push_back (C);
    }
  }
  std::u16string Joined;
  for (auto &P : Parts) {
    Joined += (Joined.empty () ? u"" : u"\\") + P;
  }
  *Out = Lower (Joined);
  return true;
}

EFI_FILE_PROTOCOL *NewFile (TestDisk *Disk, const std::u16string &Path);

EFI_STATUS EFIAPI FileOpen (EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64 Mode, UINT64 Attributes)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  std::u16string Path;
  if ((New == nullptr) || (Name == nullptr) || !Resolve (F->Path, Name, &Path)) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = F->Disk->Nodes.find (Path);
  if (It == F->Disk->Nodes.end ()) {
    // An existing node is opened whatever Mode and Attributes say; these matter only when the path
    // is missing.
    if ((Mode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }
    size_t Slash = Path.rfind (u'\\');
    // "efi\boot" has the parent "efi", while a name without a separator has the root "" as parent.
    // The parent must already exist as a directory, since missing levels are not created.
    std::u16string Parent = (Slash == std::u16string::npos) ? u"" : Path.substr (0, Slash);
    auto P = F->Disk->Nodes.find (Parent);
    if ((P == F->Disk->Nodes.end ()) || !P->second.Directory) {
      return EFI_NOT_FOUND;
    }
    TestDisk::Node N;
    N.Directory = (Attributes & EFI_FILE_DIRECTORY) != 0;
    F->Disk->Nodes[Path] = N;
  }
  *New = NewFile (F->Disk, Path);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose (EFI_FILE_PROTOCOL *This)
{
  delete reinterpret_cast<TestFile *> (This);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete (EFI_FILE_PROTOCOL *This)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  // The root node is kept, because creating top-level files depends on it. The handle is freed in
  // either case, so the caller must not use or close it afterwards.
  if (!F->Path.empty ()) {
    F->Disk->Nodes.erase (F->Path);
  }
  delete F;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead (EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  auto &N = F->Disk->Nodes[F->Path];
  // A size of 0 is how UEFI signals the end of a directory, so directories look empty when read.
  if (N.Directory) {
    *Size = 0;
    return EFI_SUCCESS;
  }
  // Reads are cut at the end of the file: with 10 bytes of data, Position 8 and a request for 4,
  // Count is 2. The next read returns 0 bytes with success.
  uint64_t Left = (F->Position < N.Data.size ()) ? N.Data.size () - F->Position : 0;
  UINTN Count = (UINTN)std::min<uint64_t> (*Size, Left);
  std::memcpy (Buffer, N.Data.data () + F->Position, Count);
  F->Position += Count;
  *Size = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite (EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  auto &N = F->Disk->Nodes[F->Path];
  if (N.Directory) {
    return EFI_UNSUPPORTED;
  }
  uint64_t End = F->Position + *Size;
  // Only growth counts against Capacity. Writing 4 bytes at position 8 of a 10-byte file ends at
  // 12 and needs 2 more bytes, while overwriting existing bytes needs none.
  uint64_t Grow = (End > N.Data.size ()) ? End - N.Data.size () : 0;
  if (F->Disk->Used () + Grow > F->Disk->Capacity) {
    *Size = 0;
    // The write is all or nothing: when it does not fit, neither the data nor Position changes.
    return EFI_VOLUME_FULL;
  }
  if (End > N.Data.size ()) {
    // If Position was set beyond the end, resize fills the gap with zero bytes.
    N.Data.resize (End);
  }
  std::memcpy (&N.Data[F->Position], Buffer, *Size);
  F->Position = End;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition (EFI_FILE_PROTOCOL *This, UINT64 *Position)
{
  *Position = reinterpret_cast<TestFile *> (This)->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition (EFI_FILE_PROTOCOL *This, UINT64 Position)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  // UEFI reserves the all-ones position for seeking to the end of the file, which is how callers
  // append.
  F->Position = (Position == ~0ULL) ? F->Disk->Nodes[F->Path].Data.size () : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer)
{
  auto *F = reinterpret_cast<TestFile *> (This);
  if (GuidKey (*Type) == GuidKey (gEfiFileInfoGuid)) {
    auto &N = F->Disk->Nodes[F->Path];
    size_t Slash = F->Path.rfind (u'\\');
    std::u16string Name = (Slash == std::u16string::npos) ? F->Path : F->Path.substr (Slash + 1);
    // The structure ends in a variable-length name, so the size covers the fixed part plus the
    // 16-bit characters and their terminator. The root has an empty name and needs just 2 extra
    // bytes.
    UINTN Need = SIZE_OF_EFI_FILE_INFO + (Name.size () + 1) * 2;
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Clearing first leaves the fields not set below, such as the timestamps, at zero.
    std::memset (Buffer, 0, Need);
    auto *Info = (EFI_FILE_INFO *)Buffer;
    Info->Size         = Need;
    Info->FileSize     = N.Data.size ();
    Info->PhysicalSize = N.Data.size ();
    Info->Attribute    = N.Directory ? EFI_FILE_DIRECTORY : 0;
    std::memcpy (Info->FileName, Name.c_str (), (Name.size () + 1) * 2);
    *Size = Need;
    return EFI_SUCCESS;
  }
  if (GuidKey (*Type) == GuidKey (gEfiFileSystemInfoGuid)) {
    // Sized like the file information, with the volume label as the variable-length tail.
    UINTN Need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (F->Disk->Label.size () + 1) * 2;
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset (Buffer, 0, Need);
    auto *Info = (EFI_FILE_SYSTEM_INFO *)Buffer;
    Info->Size       = Need;
    Info->VolumeSize = F->Disk->Capacity;
    Info->FreeSpace  = F->Disk->Capacity - F->Disk->Used ();
    Info->BlockSize  = 512;
    std::memcpy (Info->VolumeLabel, F->Disk->Label.c_str (), (F->Disk->Label.size () + 1) * 2);
    *Size = Need;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo (EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush (EFI_FILE_PROTOCOL *)
{
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *NewFile (TestDisk *Disk, const std::u16string &Path)
{
  // The handle is heap allocated and belongs to the caller until Close or Delete frees it.
  auto *F = new TestFile {};
  F->Proto.Revision    = EFI_FILE_PROTOCOL_REVISION;
  F->Proto.Open        = FileOpen;
  F->Proto.Close       = FileClose;
  F->Proto.Delete      = FileDelete;
  F->Proto.Read        = FileRead;
  F->Proto.Write       = FileWrite;
  F->Proto.GetPosition = FileGetPosition;
  F->Proto.SetPosition = FileSetPosition;
  F->Proto.GetInfo     = FileGetInfo;
  F->Proto.SetInfo     = FileSetInfo;
  F->Proto.Flush       = FileFlush;
  F->Disk              = Disk;
  F->Path              = Path;
  F->Position          = 0;
  return &F->Proto;
}

EFI_STATUS EFIAPI FsOpenVolume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root)
{
  TestDisk *Disk = nullptr;
  // Finds the disk by comparing the interface address, so only file systems created by AddDisk can
  // be opened.
  for (auto &D : Env ().Disks_) {
    if (&D->Fs == This) {
      Disk = D.get ();
    }
  }
  if (Disk == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Root = NewFile (Disk, u"");
  return EFI_SUCCESS;
}

}  // namespace

TestEnv::TestEnv ()
{
  // Must come first, because Install below looks up handles through Current rather than through
  // this.
  Current = this;
  Bs_.Hdr.Signature                 = EFI_BOOT_SERVICES_SIGNATURE;
  Bs_.AllocatePool                  = BsAllocatePool;
  Bs_.FreePool                      = BsFreePool;
  Bs_.AllocatePages                 = BsAllocatePages;
  Bs_.FreePages                     = BsFreePages;
  Bs_.InstallProtocolInterface      = BsInstallProtocolInterface;
  Bs_.UninstallProtocolInterface    = BsUninstallProtocolInterface;
  Bs_.HandleProtocol                = BsHandleProtocol;
  Bs_.OpenProtocol                  = BsOpenProtocol;
  Bs_.CloseProtocol                 = BsCloseProtocol;
  Bs_.LocateHandle                  = BsLocateHandle;
  Bs_.LocateHandleBuffer            = BsLocateHandleBuffer;
  Bs_.LocateProtocol                = BsLocateProtocol;
  Bs_.Stall                         = BsStall;
  Bs_.StartImage                    = BsStartImage;
  Bs_.CreateEvent                   = BsCreateEvent;
  Bs_.CloseEvent                    = BsCloseEvent;
  Bs_.RegisterProtocolNotify        = BsRegisterProtocolNotify;
  Rt_.Hdr.Signature                 = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt_.GetTime                       = RtGetTime;
  Rt_.GetVariable                   = RtGetVariable;
  Rt_.SetVariable                   = RtSetVariable;
  St_.BootServices                  = &Bs_;
  St_.RuntimeServices               = &Rt_;
  // A fixed starting date keeps time-dependent tests repeatable. A test can call SetWallClock
  // again to change it.
  SetWallClock (2026, 6, 1, 12, 0, 0);

  gBS          = &Bs_;
  gRT          = &Rt_;
  gST          = &St_;
  gImageHandle = Install (&gEfiBlockIoProtocolGuid, nullptr);   // any handle of our own
  // Install needs some protocol to create a handle. Removing it again keeps the image handle out
  // of Block I/O searches, where its null interface would look like a disk.
  Handles.back ()->Protocols.clear ();
}

TestEnv::~TestEnv ()
{
  // Releases pool blocks that were never freed, so leaks in the tested code do not build up from
  // test to test.
  for (auto &P : Pool_) {
    std::free (P.first);
  }
  Current = nullptr;
}

EFI_HANDLE TestEnv::Install (EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle)
{
  HandleRecord *H = FindHandle (Handle);
  // A null or unknown handle gets a new record, so the returned handle can differ from the one
  // passed in. Installing a GUID already on the handle replaces its interface.
  if (H == nullptr) {
    Handles.push_back (std::make_unique<HandleRecord> ());
    H = Handles.back ().get ();
  }
  H->Protocols[GuidKey (*Guid)] = Interface;
  return H;
}

void TestEnv::Uninstall (EFI_HANDLE Handle, EFI_GUID *Guid)
{
  HandleRecord *H = FindHandle (Handle);
  if (H != nullptr) {
    H->Protocols.erase (GuidKey (*Guid));
  }
}

void TestEnv::SetWallClock (int Year, int Month, int Day, int Hour, int Minute, int Second)
{
  struct tm Tm {};
  Tm.tm_year = Year - 1900;
  Tm.tm_mon  = Month - 1;
  Tm.tm_mday = Day;
  Tm.tm_hour = Hour;
  Tm.tm_min  = Minute;
  Tm.tm_sec  = Second;
  // Subtracts the seconds already elapsed, so the clock shows the given time from now on. If
  // NowUs_ is 5000000, the base is 5 seconds earlier and RtGetTime adds them back. timegm reads
  // the fields as UTC, matching gmtime_r there.
  WallBase_  = (int64_t)timegm (&Tm) - (int64_t)(NowUs_ / 1000000);
  WallShift_ = 0;
}

bool TestEnv::HasVariable (const std::u16string &Name, const EFI_GUID &Guid) const
{
  return Variables.count ({ Name, GuidKey (Guid) }) != 0;
}

void TestEnv::PutVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const std::string &Data)
{
  // Stores directly, without the deletion rule of RtSetVariable, so empty data creates an empty
  // variable.
  Variables[{ Name, GuidKey (Guid) }] = { Attributes, Data };
}

EFI_HANDLE TestEnv::AddDisk (UINT8 MediaId, uint64_t CapacityBytes, const std::u16string &Label)
{
  auto D = std::make_unique<TestDisk> ();
  D->Media.MediaId      = MediaId;
  D->Media.MediaPresent = TRUE;
  D->Media.BlockSize    = 512;
  D->BlockIo.Media      = &D->Media;
  D->Fs.Revision        = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  D->Fs.OpenVolume      = FsOpenVolume;
  D->Capacity           = CapacityBytes;
  D->Label              = Label;
  // The root must exist as a directory, or FileOpen would find no parent for top-level files.
  D->Nodes[u""].Directory = true;
  EFI_HANDLE H = Install (&gEfiBlockIoProtocolGuid, &D->BlockIo);
  // Passing H puts both protocols on one handle, so code that finds a disk through either can
  // reach the other.
  Install (&gEfiSimpleFileSystemProtocolGuid, &D->Fs, H);
  // Moving the unique_ptr leaves the TestDisk at its address, so the interface pointers just
  // installed remain valid.
  Disks_.push_back (std::move (D));
  return H;
}

// If two disks share a media id, the one added first is found.
static TestDisk *DiskById (const std::vector<std::unique_ptr<TestDisk>> &Disks, UINT8 MediaId)
{
  for (auto &D : Disks) {
    if (D->Media.MediaId == MediaId) {
      return D.get ();
    }
  }
  return nullptr;
}

bool TestEnv::ReadDiskFile (UINT8 MediaId, const std::string &Path, std::string *Data) const
{
  TestDisk *D = DiskById (Disks_, MediaId);
  // Widens each char separately, which suits ASCII paths.
  std::u16string P16 (Path.begin (), Path.end ());
  std::u16string Key;
  if ((D == nullptr) || !Resolve (u"", P16.c_str (), &Key)) {
    return false;
  }
  auto It = D->Nodes.find (Key);
  // A directory counts as absent here, and *Data is left untouched on every failure.
  if ((It == D->Nodes.end ()) || It->second.Directory) {
    return false;
  }
  *Data = It->second.Data;
  return true;
}

void TestEnv::WriteDiskFile (UINT8 MediaId, const std::string &Path, const std::string &Data)
{
  TestDisk *D = DiskById (Disks_, MediaId);
  std::u16string P16 (Path.begin (), Path.end ());
  std::u16string Key;
  if ((D != nullptr) && Resolve (u"", P16.c_str (), &Key)) {
    // Sets the content directly in the node map, creating the file if needed. Parent directories
    // need not exist, and an unknown disk or a path above the root is silently ignored.
    D->Nodes[Key].Data = Data;
  }
}

}  // namespace RecoveryTest
