/** @file
  STORAGE_SERVICE_PROTOCOL on the host: RAM disks and the named block
  device, each with Block I/O and a device path, RAM disks also with a file
  system.
**/
#include <RamDiskStorage.h>
#include "RamDiskFileSystem.h"

#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace fw::storage {

namespace {

// The protocol's functions receive no instance pointer, so the static thunks reach the service
// through this global. The constructor sets it and the destructor clears it; while it is null the
// thunks answer EFI_NOT_READY.
RamDiskStorage *gStorage;

constexpr EFI_GUID kRamDiskBus     = RAM_DISK_BUS_GUID;
constexpr EFI_GUID kVirtualDisk    = { 0x77AB535A, 0x45FC, 0x624B, { 0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E } };
constexpr EFI_GUID kVirtualCd      = { 0x3D5ABD30, 0x4175, 0x87CE, { 0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB } };
constexpr uint32_t kBlockSize      = 512;

#pragma pack(1)
// Device path walkers step from node to node by the Length in each header, so the nodes must lie
// back to back with no padding. That lets CreateDisk copy the whole struct out as the finished
// path.
struct DiskPath {
  VENDOR_DEVICE_PATH          Hardware;
  VENDOR_DEVICE_PATH          Bus;
  MEDIA_RAM_DISK_DEVICE_PATH  RamDisk;
  EFI_DEVICE_PATH_PROTOCOL    End;
};
#pragma pack()

// Length covers the header as well as the data and is stored low byte first: 0x0126 becomes 0x26,
// 0x01.
void SetNode (EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, size_t Length)
{
  Node->Type      = Type;
  Node->SubType   = SubType;
  Node->Length[0] = static_cast<UINT8> (Length);
  Node->Length[1] = static_cast<UINT8> (Length >> 8);
}

// Builds the path by value; the caller must copy it into storage that lives as long as the
// installed interface. Base, which is unique among live allocations, and MediaId keep the paths of
// two disks apart.
DiskPath MakeDiskPath (uint64_t Base, uint64_t Size, bool Named, uint8_t MediaId)
{
  DiskPath Path;
  std::memset (&Path, 0, sizeof (Path));
  SetNode (&Path.Hardware.Header, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof (VENDOR_DEVICE_PATH));
  Path.Hardware.Guid = gStorageServiceProtocolGuid;
  SetNode (&Path.Bus.Header, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof (VENDOR_DEVICE_PATH));
  Path.Bus.Guid = kRamDiskBus;
  SetNode (&Path.RamDisk.Header, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof (MEDIA_RAM_DISK_DEVICE_PATH));
  // The ending address is inclusive. With Base 0x100000000 and 1 MB, End is 0x1000FFFFF, stored as
  // low word 0x000FFFFF and high word 1.
  uint64_t End = Base + Size - 1;
  Path.RamDisk.StartingAddr[0] = static_cast<UINT32> (Base);
  Path.RamDisk.StartingAddr[1] = static_cast<UINT32> (Base >> 32);
  Path.RamDisk.EndingAddr[0]   = static_cast<UINT32> (End);
  Path.RamDisk.EndingAddr[1]   = static_cast<UINT32> (End >> 32);
  Path.RamDisk.TypeGuid        = Named ? kVirtualCd : kVirtualDisk;
  Path.RamDisk.Instance        = MediaId;
  SetNode (&Path.End, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof (EFI_DEVICE_PATH_PROTOCOL));
  return Path;
}

}  // namespace

// One entry of Disks_, in one of three forms: a RAM disk (own Block I/O, path bytes and volume), a
// named device (Block I/O and path in pool memory, no volume) or an external file system (no
// pages, Block I/O optional). Addresses inside the object are installed as protocol interfaces and
// used as map keys, so a Disk must stay at one heap address for its whole life.
struct RamDiskStorage::Disk {
  EFI_BLOCK_IO_PROTOCOL    OwnBlockIo {};
  EFI_BLOCK_IO_MEDIA       OwnMedia {};
  EFI_BLOCK_IO_PROTOCOL    *BlockIo = nullptr;   // OwnBlockIo, or the named device's record
  EFI_BLOCK_IO_MEDIA       *Media   = nullptr;
  STORAGE_DISK_RECORD      *Record  = nullptr;   // named device (pool, handed over)
  std::vector<uint8_t>     PathBytes;            // device path of a RAM disk
  EFI_DEVICE_PATH_PROTOCOL *Path    = nullptr;
  EFI_HANDLE               Handle   = nullptr;
  uint64_t                 Base     = 0;
  uint64_t                 Pages    = 0;
  uint32_t                 SizeMb   = 0;
  uint32_t                 Kind     = 0;
  uint8_t                  MediaId  = 0;
  std::string              Label;
  bool                     Named    = false;
  bool                     External = false;     // AddFileSystem: no pages
  std::shared_ptr<Volume>  Vol;

  // Block I/O callbacks receive only the protocol pointer. That pointer may lie inside a Disk or
  // inside a pool record, so the owner is looked up here instead of being computed from a fixed
  // offset.
  static std::map<EFI_BLOCK_IO_PROTOCOL *, Disk *> &ByBlockIo ()
  {
    static std::map<EFI_BLOCK_IO_PROTOCOL *, Disk *> Map;
    return Map;
  }

  // Compares the pointer without dereferencing it, so a call through the protocol of a disk that
  // has left the map yields null, which the callbacks turn into EFI_INVALID_PARAMETER.
  static Disk *From (EFI_BLOCK_IO_PROTOCOL *This)
  {
    auto It = ByBlockIo ().find (This);
    return It == ByBlockIo ().end () ? nullptr : It->second;
  }

  // There is no device state to reset; the result only tells whether the disk is still registered.
  static EFI_STATUS EFIAPI Reset (IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification)
  {
    return From (This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // Blocks are the disk's pages (an external file system has none: its
  // blocks read as zeros and writes are refused).
  static EFI_STATUS Transfer (EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer, bool Write)
  {
    Disk *Self = From (This);
    if (Self == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }

    if (MediaId != Self->Media->MediaId) {
      return EFI_MEDIA_CHANGED;
    }

    // A Size of zero passes this check and, with a valid Lba, ends in success with nothing copied.
    if (Size % kBlockSize != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }

    // Testing Lba first keeps the subtraction from wrapping. With LastBlock 2047 and Lba 2046 two
    // blocks remain, so 1024 bytes pass and 1536 are refused. Comparing block counts also avoids
    // an overflow that adding Lba and the count could cause.
    if (Lba > Self->Media->LastBlock || (Size / kBlockSize) > Self->Media->LastBlock - Lba + 1) {
      return EFI_INVALID_PARAMETER;
    }

    if (Self->External) {
      if (Write) {
        return EFI_WRITE_PROTECTED;
      }

      std::memset (Buffer, 0, Size);
      return EFI_SUCCESS;
    }

    // Base is used directly as a host address, so the pages must stay allocated while the disk is
    // in the map. Lba 3 starts 1536 bytes in.
    uint8_t *Blocks = reinterpret_cast<uint8_t *> (static_cast<uintptr_t> (Self->Base)) + Lba * kBlockSize;
    if (Write) {
      std::memcpy (Blocks, Buffer, Size);
    } else {
      std::memcpy (Buffer, Blocks, Size);
    }

    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadBlocks (IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN Size, OUT VOID *Buffer)
  {
    return Transfer (This, MediaId, Lba, Size, Buffer, false);
  }

  static EFI_STATUS EFIAPI WriteBlocks (IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN Size, IN VOID *Buffer)
  {
    return Transfer (This, MediaId, Lba, Size, Buffer, true);
  }

  // Writes are copied straight into the pages, so nothing is ever pending.
  static EFI_STATUS EFIAPI FlushBlocks (IN EFI_BLOCK_IO_PROTOCOL *This)
  {
    return From (This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // Fills in both records, which may be the Disk's own or those in a pool record, and registers
  // the protocol so that the callbacks can find this object. Bytes must be at least one block,
  // otherwise LastBlock wraps around.
  void InitBlockIo (EFI_BLOCK_IO_PROTOCOL *Protocol, EFI_BLOCK_IO_MEDIA *MediaRecord, uint32_t Id, uint64_t Bytes)
  {
    *MediaRecord = EFI_BLOCK_IO_MEDIA {};
    MediaRecord->MediaId      = Id;
    MediaRecord->MediaPresent = TRUE;
    MediaRecord->BlockSize    = kBlockSize;
    // LastBlock is an index, not a count: 1 MB gives 1048576 / 512 - 1 = 2047. A trailing partial
    // block is dropped.
    MediaRecord->LastBlock    = Bytes / kBlockSize - 1;
    *Protocol = EFI_BLOCK_IO_PROTOCOL { EFI_BLOCK_IO_PROTOCOL_REVISION, MediaRecord, Reset, ReadBlocks, WriteBlocks, FlushBlocks };
    BlockIo = Protocol;
    Media   = MediaRecord;
    ByBlockIo ()[Protocol] = this;
  }

  ~Disk ()
  {
    // BlockIo is null for an external file system without Block I/O, and where Prune or a failed
    // CreateDisk has already removed the map entry.
    if (BlockIo != nullptr) {
      ByBlockIo ().erase (BlockIo);
    }
  }
};

RamDiskStorage::RamDiskStorage (EFI_BOOT_SERVICES *BootServices)
  : Bs_ (BootServices)
{
  Protocol_ = STORAGE_SERVICE_PROTOCOL { ThunkCreate, nullptr, nullptr, ThunkRelease };
  // Set before the protocol is installed, so that a caller who finds it at once already reaches an
  // instance.
  gStorage  = this;
  Bs_->InstallMultipleProtocolInterfaces (&ServiceHandle_, &gStorageServiceProtocolGuid, &Protocol_, nullptr);
}

RamDiskStorage::~RamDiskStorage ()
{
  // Drops named devices that their owner has already removed, so the loop sees only entries whose
  // records still exist.
  Prune ();
  for (auto &One : Disks_) {
    // Detaching comes first, so file handles that are still open answer EFI_NO_MEDIA while the
    // interfaces are taken down.
    if (One->Vol != nullptr) {
      One->Vol->Detach ();
    }

    // The named device belongs to whoever removes it; everything else is
    // taken down with the service.
    if (One->Named) {
      continue;
    }

    if (One->BlockIo != nullptr) {
      Bs_->UninstallProtocolInterface (One->Handle, &gEfiBlockIoProtocolGuid, One->BlockIo);
    }

    if (One->Path != nullptr) {
      Bs_->UninstallProtocolInterface (One->Handle, &gEfiDevicePathProtocolGuid, One->Path);
    }

    if (One->Vol != nullptr) {
      Bs_->UninstallProtocolInterface (One->Handle, &gEfiSimpleFileSystemProtocolGuid, One->Vol->FileSystem ());
    }

    // External entries never had pages allocated; their Base and Pages are still zero.
    if (!One->External) {
      Bs_->FreePages (One->Base, One->Pages);
    }
  }

  CloseAllFileHandles ();
  if (ServiceHandle_ != nullptr) {
    Bs_->UninstallMultipleProtocolInterfaces (ServiceHandle_, &gStorageServiceProtocolGuid, &Protocol_, nullptr);
  }

  // If a later instance has replaced this one, its registration must survive.
  if (gStorage == this) {
    gStorage = nullptr;
  }
}

// Only forgets the entry; it frees no pages or pool, since the owner has done that. Comparing the
// interface pointer also catches a handle that now carries a different Block I/O. Being const, it
// can serve read-only queries such as Disks.
void RamDiskStorage::Prune () const
{
  // A named device whose Block I/O left its handle was removed by its owner,
  // who also took its pages and record.
  for (auto It = Disks_.begin (); It != Disks_.end (); ) {
    VOID *Interface = nullptr;
    if ((*It)->Named &&
        (EFI_ERROR (Bs_->HandleProtocol ((*It)->Handle, &gEfiBlockIoProtocolGuid, &Interface)) || Interface != (*It)->BlockIo))
    {
      // Erased here by address, without reading the record, which may already be freed. Clearing
      // BlockIo then makes the destructor skip its own erase.
      Disk::ByBlockIo ().erase ((*It)->BlockIo);
      (*It)->BlockIo = nullptr;
      It = Disks_.erase (It);
    } else {
      ++It;
    }
  }
}

// Arms a one-shot failure: the next CreateDisk returns Status and disarms it. Passing EFI_SUCCESS
// cancels a pending failure.
void RamDiskStorage::FailNextCreate (EFI_STATUS Status)
{
  FailCreate_ = Status;
}

uint8_t RamDiskStorage::NextMediaId () const
{
  // Unique, non-zero, 8 bits; ids of released disks come back after a wrap.
  for (unsigned Step = 1; Step <= 255; Step++) {
    // Starts just after the last id handed out and wraps from 255 to 1: last id 5 gives 6, last id
    // 255 gives 255 % 255 + 1 = 1. At Step 255 the last id itself is tried.
    uint8_t Candidate = static_cast<uint8_t> ((LastMediaId_ + Step - 1) % 255 + 1);
    bool    Used      = false;
    for (const auto &One : Disks_) {
      Used = Used || One->MediaId == Candidate;
    }

    if (!Used) {
      return Candidate;
    }
  }

  // Zero is never a candidate, so it can signal that all 255 ids are taken.
  return 0;
}

// A null Name creates a RAM disk with a volume; otherwise a named device is made, whose pool
// record is handed to the caller. The fields of Request, Handle and Record are written only once
// the interfaces are installed, so a failure leaves them untouched.
EFI_STATUS RamDiskStorage::CreateDisk (RAM_DISK_REQUEST *Request, const CHAR8 *Name, STORAGE_DISK_RECORD **Record, EFI_HANDLE *Handle)
{
  CreateCalls_++;
  // Pruning first frees the media ids of removed devices. It also clears stale map keys before the
  // pool can hand out the same address again; a later prune would otherwise erase the new device's
  // entry.
  Prune ();
  if (FailCreate_ != EFI_SUCCESS) {
    EFI_STATUS Status = FailCreate_;
    FailCreate_       = EFI_SUCCESS;
    return Status;
  }
  // Reports success without creating anything or writing any output, once. A failure armed at the
  // same time is used first, leaving this for the following call.
  if (LoseCreate_) {
    LoseCreate_ = false;
    return EFI_SUCCESS;
  }

  // Size is in megabytes and may be at most 1048576, which is 1 TB.
  if (Request == nullptr || Handle == nullptr || Request->Size == 0 || Request->Size > (1u << 20)) {
    return EFI_INVALID_PARAMETER;
  }

  bool Named = (Name != nullptr);
  if (Named && Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  uint8_t MediaId = NextMediaId ();
  if (MediaId == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  auto     One   = std::make_unique<Disk> ();
  // Widened before the shift, since 4096 MB or more would overflow 32 bits. A Size of 64 gives
  // 67108864 bytes, or 16384 pages of 4 KB.
  uint64_t Bytes = static_cast<uint64_t> (Request->Size) << 20;
  One->Pages     = Bytes >> EFI_PAGE_SHIFT;
  One->SizeMb    = Request->Size;
  One->Kind      = Request->Kind;
  One->MediaId   = MediaId;
  One->Named     = Named;
  One->Label     = Named ? std::string (Name) : (Request->Label != nullptr ? std::string (Request->Label) : std::string ());

  EFI_PHYSICAL_ADDRESS Base   = 0;
  EFI_STATUS           Status = Bs_->AllocatePages (AllocateAnyPages, EfiReservedMemoryType, One->Pages, &Base);
  if (EFI_ERROR (Status)) {
    return EFI_OUT_OF_RESOURCES;
  }

  One->Base = Base;
  DiskPath Path = MakeDiskPath (Base, Bytes, Named, MediaId);

  if (Named) {
    STORAGE_DISK_RECORD *Disk = nullptr;
    VOID                *PathCopy = nullptr;
    // The path copy is attempted only after the record was allocated, so the cleanup has to
    // release the record when just the second allocation failed.
    if (EFI_ERROR (Bs_->AllocatePool (EfiBootServicesData, sizeof (STORAGE_DISK_RECORD), reinterpret_cast<VOID **> (&Disk))) ||
        EFI_ERROR (Bs_->AllocatePool (EfiBootServicesData, sizeof (Path), &PathCopy)))
    {
      if (Disk != nullptr) {
        Bs_->FreePool (Disk);
      }

      Bs_->FreePages (Base, One->Pages);
      return EFI_OUT_OF_RESOURCES;
    }

    // Must precede InitBlockIo, which fills the Block I/O and media parts inside this same record.
    std::memset (Disk, 0, sizeof (*Disk));
    std::memcpy (PathCopy, &Path, sizeof (Path));
    Disk->Signature  = STORAGE_DISK_RECORD_SIGNATURE;
    Disk->SizeMb     = Request->Size;
    Disk->MediaId    = MediaId;
    Disk->Base       = Base;
    Disk->Pages      = One->Pages;
    Disk->DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *> (PathCopy);
    One->Record      = Disk;
    One->Path        = Disk->DevicePath;
    One->InitBlockIo (&Disk->BlockIo, &Disk->Media, MediaId, Bytes);
  } else {
    // Path points into the vector's buffer, so PathBytes must not be changed or resized while the
    // interface is installed.
    One->PathBytes.assign (reinterpret_cast<uint8_t *> (&Path), reinterpret_cast<uint8_t *> (&Path) + sizeof (Path));
    One->Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (One->PathBytes.data ());
    One->InitBlockIo (&One->OwnBlockIo, &One->OwnMedia, MediaId, Bytes);
    // The volume gets a capacity and a label but not Base: files live in its node tree, not in the
    // pages. Data written through Block I/O therefore does not show up as files, nor the reverse.
    One->Vol = std::make_shared<Volume> (Bytes, Utf16 (One->Label));
  }

  EFI_HANDLE New = nullptr;
  if (Named) {
    Status = Bs_->InstallMultipleProtocolInterfaces (&New, &gEfiBlockIoProtocolGuid, One->BlockIo,
                                                     &gEfiDevicePathProtocolGuid, One->Path, nullptr);
  } else {
    Status = Bs_->InstallMultipleProtocolInterfaces (&New, &gEfiBlockIoProtocolGuid, One->BlockIo,
                                                     &gEfiDevicePathProtocolGuid, One->Path,
                                                     &gEfiSimpleFileSystemProtocolGuid, One->Vol->FileSystem (), nullptr);
  }

  if (EFI_ERROR (Status)) {
    // The protocol being unregistered lies inside the record, so the map entry goes and BlockIo is
    // cleared before the record is freed. A RAM disk needs no such step, because its Disk
    // destructor erases the entry.
    if (One->Record != nullptr) {
      Disk::ByBlockIo ().erase (One->BlockIo);
      One->BlockIo = nullptr;
      Bs_->FreePool (One->Record->DevicePath);
      Bs_->FreePool (One->Record);
    }

    Bs_->FreePages (Base, One->Pages);
    return Status;
  }

  One->Handle       = New;
  // Advanced only on success, so a failed attempt does not use up an id.
  LastMediaId_      = MediaId;
  Request->Base     = Base;
  Request->MediaId  = MediaId;
  Request->Handle   = New;
  *Handle           = New;
  // Optional for a RAM disk, which has no record and so stores null here.
  if (Record != nullptr) {
    *Record = One->Record;
  }

  // Moves only the owning pointer; the Disk stays put and the installed interface pointers remain
  // valid.
  Disks_.push_back (std::move (One));
  return EFI_SUCCESS;
}

// Takes back RAM disks only, matched by Handle alone; the handle of a named device or external
// file system gives EFI_NOT_FOUND.
EFI_STATUS RamDiskStorage::ReleaseDisk (RAM_DISK_REQUEST *Request)
{
  if (Request == nullptr || Request->Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  for (auto It = Disks_.begin (); It != Disks_.end (); ++It) {
    Disk &One = **It;
    if (One.Handle != Request->Handle || One.Named || One.External) {
      continue;
    }

    EFI_STATUS Status = Bs_->UninstallMultipleProtocolInterfaces (One.Handle, &gEfiBlockIoProtocolGuid, One.BlockIo,
                                                                  &gEfiDevicePathProtocolGuid, One.Path,
                                                                  &gEfiSimpleFileSystemProtocolGuid, One.Vol->FileSystem (),
                                                                  nullptr);
    // When the interfaces cannot be removed, the disk keeps its pages, volume and entry, so it
    // goes on working and the release can be tried again.
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // Anyone still holding the volume must see it as gone before the entry disappears. The erase
    // comes last because it destroys One, whose Base and Pages are needed to free the memory.
    One.Vol->Detach ();
    Bs_->FreePages (One.Base, One.Pages);
    Disks_.erase (It);
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

// Publishes a volume without backing pages. The first install creates the handle and the later
// ones add to it. An empty DevicePath leaves out the path, and a negative MediaId leaves out Block
// I/O.
EFI_HANDLE RamDiskStorage::AddFileSystem (const std::vector<uint8_t> &DevicePath, const std::string &Label, uint64_t Capacity,
                                          int MediaId)
{
  auto One       = std::make_unique<Disk> ();
  One->External  = true;
  One->Label     = Label;
  One->MediaId   = MediaId >= 0 ? static_cast<uint8_t> (MediaId) : 0;
  One->Vol       = std::make_shared<Volume> (Capacity, Utf16 (Label));
  One->PathBytes = DevicePath;

  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = Bs_->InstallProtocolInterface (&New, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     One->Vol->FileSystem ());
  if (!EFI_ERROR (Status) && !DevicePath.empty ()) {
    One->Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (One->PathBytes.data ());
    Status    = Bs_->InstallProtocolInterface (&New, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, One->Path);
  }

  if (!EFI_ERROR (Status) && MediaId >= 0) {
    // Capacities below 512 are raised to one block: a Capacity of 0 gives LastBlock 0 instead of
    // wrapping.
    One->InitBlockIo (&One->OwnBlockIo, &One->OwnMedia, static_cast<uint32_t> (MediaId), Capacity < kBlockSize ? kBlockSize : Capacity);
    Status = Bs_->InstallProtocolInterface (&New, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE, One->BlockIo);
  }

  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  One->Handle = New;
  Disks_.push_back (std::move (One));
  return New;
}

// Lists RAM disks and named devices as copies, after dropping removed ones; external file systems
// are left out.
std::vector<DiskInfo> RamDiskStorage::Disks () const
{
  std::vector<DiskInfo> Out;
  Prune ();
  for (const auto &One : Disks_) {
    if (!One->External) {
      Out.push_back (DiskInfo { One->Handle, One->MediaId, One->SizeMb, One->Kind, One->Base, One->Pages, One->Label,
                                One->Named, One->Vol != nullptr });
    }
  }

  return Out;
}

// The returned pointer shares ownership, so the volume outlives a release during use. Named
// devices have no volume and never match.
std::shared_ptr<Volume> RamDiskStorage::VolumeOf (uint8_t MediaId) const
{
  for (const auto &One : Disks_) {
    // An external file system without Block I/O stores media id 0 without having been given one,
    // so it must not answer a lookup for id 0.
    if (One->Vol != nullptr && One->MediaId == MediaId && (!One->External || One->BlockIo != nullptr)) {
      return One->Vol;
    }
  }

  return nullptr;
}

EFI_STATUS RamDiskStorage::WriteFile (uint8_t MediaId, const std::string &Path, const std::vector<uint8_t> &Data)
{
  auto Vol = VolumeOf (MediaId);
  return Vol == nullptr ? EFI_NOT_FOUND : Vol->WriteFile (Utf16 (Path), Data.data (), Data.size (), false);
}

EFI_STATUS RamDiskStorage::AppendFile (uint8_t MediaId, const std::string &Path, const void *Data, size_t Size)
{
  auto Vol = VolumeOf (MediaId);
  return Vol == nullptr ? EFI_NOT_FOUND : Vol->WriteFile (Utf16 (Path), Data, Size, true);
}

// Data must not be null. It is resized only once a file has been found, so a failed lookup leaves
// it as it was.
EFI_STATUS RamDiskStorage::ReadFile (uint8_t MediaId, const std::string &Path, std::vector<uint8_t> *Data) const
{
  auto                  Vol = VolumeOf (MediaId);
  std::shared_ptr<Node> Found;
  if (Vol == nullptr) {
    return EFI_NOT_FOUND;
  }

  EFI_STATUS Status = Vol->Lookup (Utf16 (Path), &Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Found->Directory) {
    return EFI_ACCESS_DENIED;
  }

  Data->resize (Found->Data.Size ());
  // An empty file succeeds without a read, as there is nothing to copy and data () may be null.
  return (Data->empty () || Found->Data.Read (0, Data->data (), Data->size ())) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS RamDiskStorage::MakeDirectory (uint8_t MediaId, const std::string &Path)
{
  auto Vol = VolumeOf (MediaId);
  return Vol == nullptr ? EFI_NOT_FOUND : Vol->MakeDirectories (Utf16 (Path), nullptr);
}

EFI_STATUS RamDiskStorage::Remove (uint8_t MediaId, const std::string &Path)
{
  auto Vol = VolumeOf (MediaId);
  return Vol == nullptr ? EFI_NOT_FOUND : Vol->Remove (Utf16 (Path));
}

// True for directories as well as files; a missing volume counts as not existing.
bool RamDiskStorage::Exists (uint8_t MediaId, const std::string &Path) const
{
  auto                  Vol = VolumeOf (MediaId);
  std::shared_ptr<Node> Found;
  return Vol != nullptr && !EFI_ERROR (Vol->Lookup (Utf16 (Path), &Found));
}

bool RamDiskStorage::IsDirectory (uint8_t MediaId, const std::string &Path) const
{
  auto                  Vol = VolumeOf (MediaId);
  std::shared_ptr<Node> Found;
  // The order matters: Found may be dereferenced only after a successful lookup.
  return Vol != nullptr && !EFI_ERROR (Vol->Lookup (Utf16 (Path), &Found)) && Found->Directory;
}

// An empty result can mean an empty directory, a missing path or volume, or a path that names a
// file.
std::vector<FileEntry> RamDiskStorage::List (uint8_t MediaId, const std::string &Directory) const
{
  std::vector<FileEntry> Out;
  auto                   Vol = VolumeOf (MediaId);
  std::shared_ptr<Node>  Found;
  if (Vol != nullptr && !EFI_ERROR (Vol->Lookup (Utf16 (Directory), &Found)) && Found->Directory) {
    for (const auto &Child : Found->Children) {
      Out.push_back (FileEntry { Utf8 (Child->Name), Child->Directory, Child->Data.Size () });
    }
  }

  return Out;
}

uint64_t RamDiskStorage::UsedBytes (uint8_t MediaId) const
{
  auto Vol = VolumeOf (MediaId);
  return Vol == nullptr ? 0 : Vol->Used ();
}

namespace {

// Writes the children of Directory into Folder, recursing into subdirectories. An existing folder
// is accepted and existing files are truncated, but other host files stay. The first error ends
// the whole walk and leaves what was written so far. Error must not be null.
bool SaveNode (const Node &Directory, const std::filesystem::path &Folder, std::string *Error)
{
  std::error_code Code;
  std::filesystem::create_directories (Folder, Code);
  if (Code) {
    *Error = Folder.string () + ": " + Code.message ();
    return false;
  }

  for (const auto &Child : Directory.Children) {
    std::filesystem::path Target = Folder / Utf8 (Child->Name);
    if (Child->Directory) {
      if (!SaveNode (*Child, Target, Error)) {
        return false;
      }

      continue;
    }

    // Every write and the close are checked: a full disk is a failure with
    // the system's reason, not a short file.
    int Fd = open (Target.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Fd < 0) {
      *Error = Target.string () + ": " + std::strerror (errno);
      return false;
    }
    std::vector<char> Chunk (1 << 20);
    for (uint64_t Offset = 0; Offset < Child->Data.Size ();) {
      // Copies through a 1 MB buffer so that a large file is not loaded whole: 2.5 MB takes two
      // full chunks and one of half a megabyte.
      size_t Count = static_cast<size_t> (std::min<uint64_t> (Chunk.size (), Child->Data.Size () - Offset));
      if (!Child->Data.Read (Offset, Chunk.data (), Count)) {
        close (Fd);
        *Error = Target.string () + ": read failed";
        return false;
      }
      // write may accept fewer bytes than asked, so the rest is offered again from Done; an
      // interrupted call is simply repeated.
      for (size_t Done = 0; Done < Count;) {
        ssize_t Put = write (Fd, Chunk.data () + Done, Count - Done);
        if (Put < 0 && errno == EINTR) {
          continue;
        }
        // A return of zero sets no errno, so it is reported as EIO rather than looping forever.
        // The message is built before close, which could overwrite errno.
        if (Put <= 0) {
          *Error = Target.string () + ": " + std::strerror ((Put < 0) ? errno : EIO);
          close (Fd);
          return false;
        }
        Done += static_cast<size_t> (Put);
      }
      Offset += Count;
    }
    if (close (Fd) != 0) {
      *Error = Target.string () + ": " + std::strerror (errno);
      return false;
    }
  }

  return true;
}

}  // namespace

bool RamDiskStorage::SaveTree (uint8_t MediaId, const std::string &Folder, std::string *Error) const
{
  std::string Ignored;
  // SaveNode writes its reason unconditionally, so a caller who passes no Error gets a throwaway
  // string.
  std::string &Reason = (Error != nullptr) ? *Error : Ignored;
  auto         Vol    = VolumeOf (MediaId);
  if (Vol == nullptr) {
    Reason = "no file system with media id " + std::to_string (MediaId);
    return false;
  }

  // The root's children land directly in Folder, with no extra level for the volume.
  return SaveNode (*Vol->Root (), Folder, &Reason);
}

EFI_STATUS EFIAPI RamDiskStorage::ThunkCreate (IN OUT RAM_DISK_REQUEST *Request, IN CONST CHAR8 *Name,
                                               OUT STORAGE_DISK_RECORD **Disk, OUT EFI_HANDLE *Handle)
{
  return gStorage == nullptr ? EFI_NOT_READY : gStorage->CreateDisk (Request, Name, Disk, Handle);
}

EFI_STATUS EFIAPI RamDiskStorage::ThunkRelease (IN RAM_DISK_REQUEST *Request)
{
  return gStorage == nullptr ? EFI_NOT_READY : gStorage->ReleaseDisk (Request);
}

}  // namespace fw::storage
