/** @file
  Emulated GPT disk (see GptDisk.h).
**/
#include "GptDisk.h"

#include <Protocol/DevicePath.h>

#include <cstring>
#include <stdexcept>

namespace fw::disk {

namespace {

// Builds device paths as raw bytes and publishes an emulated disk and its partitions through the
// boot services. The constructor installs the disk's path; each added partition then takes the
// next free block range, gets a path derived from the disk's, and receives its handle from the
// storage service.
constexpr EFI_GUID kDiskVendorGuid = { 0x4E1B5B7A, 0x92D3, 0x4C61, { 0x8E, 0x0F, 0x2A, 0x77, 0x19, 0x5D, 0x30, 0xB4 } };
constexpr uint64_t kBlockSize      = 512;

void AppendNode (std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, const void *Data, size_t Size)
{
  // The length includes the 4-byte header and is stored low byte first: the 20 bytes of vendor
  // data give 24, stored as 0x18, 0x00.
  size_t  Length = sizeof (EFI_DEVICE_PATH_PROTOCOL) + Size;
  Path.push_back (Type);
  Path.push_back (SubType);
  Path.push_back ((uint8_t)Length);
  Path.push_back ((uint8_t)(Length >> 8));
  const uint8_t  *Bytes = (const uint8_t *)Data;
  Path.insert (Path.end (), Bytes, Bytes + Size);
}

void AppendEnd (std::vector<uint8_t> &Path)
{
  AppendNode (Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

}  // namespace

GptDisk::GptDisk (EFI_BOOT_SERVICES *BootServices, fw::storage::RamDiskStorage &Storage, uint32_t DiskNumber)
  : Bs_ (BootServices), Storage_ (Storage)
{
  uint8_t  Vendor[sizeof (EFI_GUID) + sizeof (uint32_t)];
  std::memcpy (Vendor, &kDiskVendorGuid, sizeof (EFI_GUID));
  std::memcpy (Vendor + sizeof (EFI_GUID), &DiskNumber, sizeof (DiskNumber));
  AppendNode (DiskPath_, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Vendor, sizeof (Vendor));
  AppendEnd (DiskPath_);
  EFI_GUID  PathGuid = gEfiDevicePathProtocolGuid;
  // The interface is the vector's own buffer, so DiskPath_ must not change or move while it is
  // installed.
  if (Bs_->InstallProtocolInterface (&DiskHandle_, &PathGuid, EFI_NATIVE_INTERFACE, DiskPath_.data ()) != EFI_SUCCESS) {
    throw std::runtime_error ("GptDisk: cannot install the disk's device path");
  }
}

std::vector<uint8_t> GptDisk::PartitionPath (size_t Index) const
{
  // An index past the last partition throws std::out_of_range.
  const GptPartition     &P = Partitions_.at (Index);
  // The copy leaves out the disk's end node, since a parser would stop there and miss the
  // partition node.
  std::vector<uint8_t>   Path (DiskPath_.begin (), DiskPath_.end () - sizeof (EFI_DEVICE_PATH_PROTOCOL));
  HARDDRIVE_DEVICE_PATH  Node;
  std::memset (&Node, 0, sizeof (Node));
  Node.PartitionNumber = (UINT32)(Index + 1);
  Node.PartitionStart  = P.StartLba;
  Node.PartitionSize   = P.Blocks;
  std::memcpy (Node.Signature, &P.Unique, sizeof (EFI_GUID));
  Node.MBRType       = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Node.SignatureType = SIGNATURE_TYPE_GUID;
  // The header inside Node stays zero and is skipped, because AppendNode writes its own.
  AppendNode (Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, (const uint8_t *)&Node + sizeof (EFI_DEVICE_PATH_PROTOCOL),
              sizeof (Node) - sizeof (EFI_DEVICE_PATH_PROTOCOL));
  AppendEnd (Path);
  return Path;
}

const GptPartition &GptDisk::AddPartition (const EFI_GUID &Type, const EFI_GUID &Unique, const std::string &Label,
                                           uint64_t Bytes, uint8_t MediaId)
{
  GptPartition  P;
  P.Type     = Type;
  P.Unique   = Unique;
  P.Label    = Label;
  P.StartLba = NextLba_;
  // Rounds up to whole blocks: 513 bytes take 2.
  P.Blocks   = (Bytes + kBlockSize - 1) / kBlockSize;
  P.Handle   = nullptr;
  P.MediaId  = MediaId;
  // Only the next start is rounded, not the recorded size: 2049 blocks move it on by 4096.
  NextLba_  += (P.Blocks + 2047) / 2048 * 2048;   // partitions start on 1 MB boundaries
  Partitions_.push_back (P);

  GptPartition  &Added = Partitions_.back ();
  // The entry must already be in the list, as PartitionPath looks it up by index. The returned
  // reference holds only until the next partition is added, which may move the vector's elements.
  Added.Handle = Storage_.AddFileSystem (PartitionPath (Partitions_.size () - 1), Label, Bytes, MediaId);
  if (std::memcmp (&Type, &kEspTypeGuid, sizeof (EFI_GUID)) == 0) {
    EFI_GUID  EspGuid = kEspTypeGuid;
    if (Bs_->InstallProtocolInterface (&Added.Handle, &EspGuid, EFI_NATIVE_INTERFACE, nullptr) != EFI_SUCCESS) {
      throw std::runtime_error ("GptDisk: cannot mark the system partition");
    }
  }
  return Added;
}

}  // namespace fw::disk
