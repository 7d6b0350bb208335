/** @file
  The in-memory file system of a storage-service disk: a tree of nodes with
  FAT volume semantics behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and
  EFI_FILE_PROTOCOL.
**/
#ifndef FW_RAM_DISK_FILE_SYSTEM_H_
#define FW_RAM_DISK_FILE_SYSTEM_H_

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fw::storage {

// File contents: in memory up to a threshold, then in an unlinked host file.
// The threshold is small: a large file written into fresh process memory
// costs a page fault per page and copies as the buffer grows, while the
// host's file cache takes the same bytes at a fraction of that and keeps
// them out of the process's resident memory.
class Content {
public:
  ~Content ();
  uint64_t Size () const { return Size_; }
  bool     Read (uint64_t Offset, void *Buffer, size_t Count) const;
  bool     Write (uint64_t Offset, const void *Buffer, size_t Count);
  bool     Resize (uint64_t Size);

  static constexpr uint64_t kSpillThreshold = 256ull << 10;

private:
  bool Spill ();
  bool ReadFile (uint64_t Offset, void *Buffer, size_t Count) const;
  bool WriteFile (uint64_t Offset, const void *Buffer, size_t Count);

  std::vector<uint8_t>  Memory_;
  int                   Fd_   = -1;   // the host file, once spilled
  uint64_t              Size_ = 0;
};

struct Node {
  std::u16string                      Name;
  bool                                Directory = false;
  uint64_t                            Attribute = 0;
  EFI_TIME                            Created {};
  EFI_TIME                            Accessed {};
  EFI_TIME                            Modified {};
  Content                             Data;
  std::vector<std::shared_ptr<Node>>  Children;   // creation order
  Node                                *Parent   = nullptr;
  bool                                Deleted   = false;
};

class Volume : public std::enable_shared_from_this<Volume> {
public:
  Volume (uint64_t Capacity, const std::u16string &Label);

  // A new root handle (OpenVolume).
  EFI_STATUS OpenRoot (EFI_FILE_PROTOCOL **Root);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem () { return &Sfs_.Protocol; }

  // The disk went away: every handle answers EFI_NO_MEDIA from now on.
  void     Detach () { Gone_ = true; }
  bool     Gone () const { return Gone_; }
  uint64_t Capacity () const { return Capacity_; }
  uint64_t Used () const { return Used_; }
  const std::u16string &Label () const { return Label_; }

  //
  // Host access (paths relative to the root).
  //
  EFI_STATUS Lookup (const std::u16string &Path, std::shared_ptr<Node> *Found) const;
  EFI_STATUS MakeDirectories (const std::u16string &Path, std::shared_ptr<Node> *Directory);
  EFI_STATUS WriteFile (const std::u16string &Path, const void *Data, size_t Size, bool Append);
  EFI_STATUS Remove (const std::u16string &Path);
  std::shared_ptr<Node> Root () const { return Root_; }

  // Used by the file handles.
  EFI_STATUS Resize (Node &File, uint64_t Size);
  EFI_STATUS WriteAt (Node &File, uint64_t Offset, const void *Data, size_t Size);
  void       Unlink (Node &Item);

  struct SfsInstance {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  Protocol;   // first
    Volume                           *Owner;
  };

private:
  uint64_t               Capacity_;
  uint64_t               Used_ = 0;
  std::u16string         Label_;
  bool                   Gone_ = false;
  std::shared_ptr<Node>  Root_;
  SfsInstance            Sfs_;

  friend struct FileHandle;
};

std::u16string Utf16 (const std::string &Text);
std::string    Utf8 (const std::u16string &Text);
bool           SameName (const std::u16string &A, const std::u16string &B);

// Closes every file handle still open (the service is going away).
void CloseAllFileHandles ();

}  // namespace fw::storage

#endif
