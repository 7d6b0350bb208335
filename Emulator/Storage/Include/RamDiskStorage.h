/** @file
  The firmware's storage service on the host: STORAGE_SERVICE_PROTOCOL with
  CreateDisk and ReleaseDisk, RAM disks with Block I/O, a device path and a
  Simple File System, and the named block device "ISODISK".

  Device paths.  Every disk carries
    VenHw(STORAGE_SERVICE_PROTOCOL_GUID) / VenMsg(RAM_DISK_BUS_GUID) /
    RamDisk(base, end, type, media id) / End
  The first messaging node is vendor-defined (subtype 10) on purpose: the
  file-device layer picks its default volume among the file systems whose
  first messaging node is vendor-defined, so a storage-service RAM disk is a
  default-volume candidate and, say, a USB stick is not.  RAM disks carry the
  virtual-disk type GUID, the named device the virtual-CD type GUID.

  Memory.  A disk's pages come from the boot services' AllocatePages
  (AllocateAnyPages, reserved memory) and are never written by the file
  system, so a 1024 MB disk commits no host memory until something writes
  its blocks through Block I/O; file contents live in the file tree (in
  memory up to 256 KB per file, in an unlinked host file beyond).

  File systems.  An in-memory tree with the semantics of a UEFI FAT volume:
  names compare without regard to case, '\' separates components ('/' is
  taken as '\' too), "." and ".." work, subdirectories list "." and ".."
  entries first, EFI_FILE_INFO / EFI_FILE_SYSTEM_INFO / volume label with
  EFI_BUFFER_TOO_SMALL and the size needed, Delete, positions, and file
  bytes charged against the disk size (EFI_VOLUME_FULL past it).

  The named device has Block I/O and its device path only: the caller that
  removes it uninstalls exactly those, and takes over its pages and its
  STORAGE_DISK_RECORD (a pool allocation).
**/
#ifndef FW_RAM_DISK_STORAGE_H_
#define FW_RAM_DISK_STORAGE_H_

#include <Uefi.h>
#include <Protocol/StorageService.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fw::storage {

#define RAM_DISK_BUS_GUID \
  { 0x5B8E2A61, 0x3C4F, 0x4E2B, { 0x9A, 0x71, 0x0D, 0x6E, 0x2F, 0x48, 0xC1, 0x93 } }

struct DiskInfo {
  EFI_HANDLE   Handle;
  uint8_t      MediaId;
  uint32_t     SizeMb;
  uint32_t     Kind;
  uint64_t     Base;
  uint64_t     Pages;
  std::string  Label;
  bool         Named;
  bool         HasFileSystem;
};

struct FileEntry {
  std::string  Name;
  bool         Directory;
  uint64_t     Size;
};

class Volume;

class RamDiskStorage {
public:
  // Installs STORAGE_SERVICE_PROTOCOL on a handle of its own.  One service
  // per process at a time.
  explicit RamDiskStorage (EFI_BOOT_SERVICES *BootServices);
  ~RamDiskStorage ();

  RamDiskStorage (const RamDiskStorage &) = delete;
  RamDiskStorage &operator= (const RamDiskStorage &) = delete;

  EFI_HANDLE            ServiceHandle () const { return ServiceHandle_; }
  std::vector<DiskInfo> Disks () const;   // live disks, in creation order
  unsigned              CreateCalls () const { return CreateCalls_; }

  // The next CreateDisk fails with Status (nothing is created).
  void FailNextCreate (EFI_STATUS Status);
  // The next CreateDisk creates nothing and still answers EFI_SUCCESS, with
  // no handle (a service that loses the disk it was asked for).
  void LoseNextCreate () { LoseCreate_ = true; }

  //
  // A file system that the service did not make (a USB stick, a hard disk
  // partition): a new handle with a Simple File System, the given device
  // path (none when empty) and, when MediaId is 0 or more, a Block I/O whose
  // media id it is.
  //
  EFI_HANDLE AddFileSystem (const std::vector<uint8_t> &DevicePath, const std::string &Label, uint64_t Capacity,
                            int MediaId = -1);

  //
  // Host access to a file system by its media id (paths in UTF-8, '\' or
  // '/' separated).  WriteFile creates missing directories and replaces an
  // existing file; both charge the disk like the firmware's writes.
  //
  EFI_STATUS WriteFile (uint8_t MediaId, const std::string &Path, const std::vector<uint8_t> &Data);
  EFI_STATUS AppendFile (uint8_t MediaId, const std::string &Path, const void *Data, size_t Size);
  EFI_STATUS ReadFile (uint8_t MediaId, const std::string &Path, std::vector<uint8_t> *Data) const;
  EFI_STATUS MakeDirectory (uint8_t MediaId, const std::string &Path);
  EFI_STATUS Remove (uint8_t MediaId, const std::string &Path);
  bool       Exists (uint8_t MediaId, const std::string &Path) const;
  bool       IsDirectory (uint8_t MediaId, const std::string &Path) const;
  std::vector<FileEntry> List (uint8_t MediaId, const std::string &Directory) const;
  uint64_t   UsedBytes (uint8_t MediaId) const;
  // Copies the disk's tree into a host folder (created when missing).
  bool       SaveTree (uint8_t MediaId, const std::string &Folder, std::string *Error) const;

  struct Disk;

private:
  EFI_STATUS CreateDisk (RAM_DISK_REQUEST *Request, const CHAR8 *Name, STORAGE_DISK_RECORD **Record, EFI_HANDLE *Handle);
  EFI_STATUS ReleaseDisk (RAM_DISK_REQUEST *Request);
  uint8_t    NextMediaId () const;
  void       Prune () const;
  std::shared_ptr<Volume> VolumeOf (uint8_t MediaId) const;

  static EFI_STATUS EFIAPI ThunkCreate (IN OUT RAM_DISK_REQUEST *Request, IN CONST CHAR8 *Name,
                                        OUT STORAGE_DISK_RECORD **Disk, OUT EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI ThunkRelease (IN RAM_DISK_REQUEST *Request);

  EFI_BOOT_SERVICES                   *Bs_;
  STORAGE_SERVICE_PROTOCOL            Protocol_;
  EFI_HANDLE                          ServiceHandle_ = nullptr;
  mutable std::vector<std::unique_ptr<Disk>>  Disks_;
  EFI_STATUS                          FailCreate_ = EFI_SUCCESS;
  bool                                LoseCreate_ = false;
  unsigned                            CreateCalls_ = 0;
  uint8_t                             LastMediaId_ = 0;
};

}  // namespace fw::storage

#endif
