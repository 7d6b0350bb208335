/** @file
  A small boot-service environment for the recovery application's tests:
  handle database with protocol lookups, pool memory, variables, a virtual
  clock behind Stall and GetTime, and emulated disks (Block I/O media id and
  an in-memory Simple File System with a capacity) for "N:" paths.
**/
#ifndef RECOVERY_TEST_ENV_H_
#define RECOVERY_TEST_ENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

namespace RecoveryTest {

struct TestDisk;

class TestEnv {
public:
  TestEnv ();
  ~TestEnv ();

  static TestEnv *Current;

  EFI_SYSTEM_TABLE      *SystemTable () { return &St_; }
  EFI_BOOT_SERVICES     *BootServices () { return &Bs_; }
  EFI_RUNTIME_SERVICES  *RuntimeServices () { return &Rt_; }

  // Handle database.
  EFI_HANDLE Install (EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle = nullptr);
  void       Uninstall (EFI_HANDLE Handle, EFI_GUID *Guid);

  // Virtual time.  GetTime gives the wall clock at time 0 plus the time so
  // far, and moves time on by ReadStepUs.
  uint64_t NowUs () const { return NowUs_; }
  void     Advance (uint64_t Us) { NowUs_ += Us; }
  void     SetWallClock (int Year, int Month, int Day, int Hour, int Minute, int Second);
  // Shifts the wall clock without moving virtual time (an RTC that is set).
  void     StepWallClock (int64_t Seconds) { WallShift_ += Seconds; }
  uint64_t ReadStepUs = 1000;
  // GetTime fails while this is set.
  bool     ClockBroken = false;

  // Variables.
  struct Variable {
    UINT32       Attributes;
    std::string  Data;
  };
  std::map<std::pair<std::u16string, std::string>, Variable> Variables;
  bool HasVariable (const std::u16string &Name, const EFI_GUID &Guid) const;
  void PutVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const std::string &Data);

  // Disks.
  EFI_HANDLE AddDisk (UINT8 MediaId, uint64_t CapacityBytes, const std::u16string &Label = u"");
  bool        ReadDiskFile (UINT8 MediaId, const std::string &Path, std::string *Data) const;
  void        WriteDiskFile (UINT8 MediaId, const std::string &Path, const std::string &Data);
  size_t      DiskCount () const { return Disks_.size (); }

  std::vector<EFI_HANDLE> StartedImages;
  size_t PoolInUse () const { return Pool_.size (); }

  // Used by the service functions.
  struct HandleRecord {
    std::map<std::string, VOID *> Protocols;
  };
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  std::map<void *, size_t> Pool_;
  std::vector<std::unique_ptr<TestDisk>> Disks_;
  uint64_t NowUs_ = 0;
  int64_t  WallBase_ = 0;
  int64_t  WallShift_ = 0;

private:
  EFI_SYSTEM_TABLE      St_ {};
  EFI_BOOT_SERVICES     Bs_ {};
  EFI_RUNTIME_SERVICES  Rt_ {};
};

std::string GuidKey (const EFI_GUID &Guid);

}  // namespace RecoveryTest

#endif
