/** @file
  An emulated hard disk partitioned with a GPT, for boot-loader hand-off
  tests: a disk handle with its device path, and per partition a handle with
  the disk's device path followed by a hard-drive media node (partition
  number, start and size in 512-byte blocks laid out as a GPT lays them out,
  the partition's unique GUID as a GUID signature), a FAT-like file system
  of the storage service (RamDiskStorage::AddFileSystem) and, for EFI System
  Partitions, the ESP type GUID installed as a protocol (NULL interface), as
  a partition driver marks them.
**/
#ifndef FW_GPT_DISK_H_
#define FW_GPT_DISK_H_

#include <Uefi.h>

#include <RamDiskStorage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fw::disk {

inline constexpr EFI_GUID kEspTypeGuid = { 0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } };
inline constexpr EFI_GUID kBasicDataTypeGuid = { 0xEBD0A0A2, 0xB9E5, 0x4433, { 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7 } };

struct GptPartition {
  EFI_GUID    Type;
  EFI_GUID    Unique;
  std::string Label;
  uint64_t    StartLba;
  uint64_t    Blocks;
  EFI_HANDLE  Handle;
  uint8_t     MediaId;
};

class GptDisk {
public:
  // A disk numbered DiskNumber (it tells the device paths of two disks apart).
  GptDisk (EFI_BOOT_SERVICES *BootServices, fw::storage::RamDiskStorage &Storage, uint32_t DiskNumber);

  GptDisk (const GptDisk &) = delete;
  GptDisk &operator= (const GptDisk &) = delete;

  EFI_HANDLE DiskHandle () const { return DiskHandle_; }

  // Adds a partition of Bytes bytes with an empty file system; its media id
  // is MediaId (host access through RamDiskStorage::WriteFile etc.).
  const GptPartition &AddPartition (const EFI_GUID &Type, const EFI_GUID &Unique, const std::string &Label,
                                    uint64_t Bytes, uint8_t MediaId);
  const std::vector<GptPartition> &Partitions () const { return Partitions_; }

  // Device path of the disk and of partition Index.
  std::vector<uint8_t> DiskPath () const { return DiskPath_; }
  std::vector<uint8_t> PartitionPath (size_t Index) const;

private:
  EFI_BOOT_SERVICES            *Bs_;
  fw::storage::RamDiskStorage  &Storage_;
  std::vector<uint8_t>         DiskPath_;
  EFI_HANDLE                   DiskHandle_ = nullptr;
  uint64_t                     NextLba_ = 2048;
  std::vector<GptPartition>    Partitions_;
};

}  // namespace fw::disk

#endif
