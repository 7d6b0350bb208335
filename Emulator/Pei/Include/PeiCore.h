/** @file
  The PEI core emulator (i686 tree): the PI pre-EFI services table, the PPI
  database with callback and dispatch notifications, the HOB list, boot
  mode, pool and pages, permanent-memory installation, status codes,
  resets that leave module code, the standard PPIs other firmware provides,
  firmware-volume lookup and a dispatcher of module images.

  One PeiCore exists at a time.  Module code gets the services table
  through its entry point (and the notifications); tests drive the core
  through the methods below and inspect what it recorded.

  Escapes: a reset (ResetSystem, ResetSystem2 without a reset PPI or when
  the PPI returns, a write to 0xCF9, a dead loop) leaves the module code at
  once and returns to the RunModule / Dispatch call that started it, which
  reports it in RunResult.  Module code on those paths must keep only
  trivially destructible objects (the usual rule for firmware).
**/
#ifndef EMU_PEI_CORE_H_
#define EMU_PEI_CORE_H_

#include <PiPei.h>
#include <Ppi/CpuIo.h>
#include <Ppi/FirmwareVolume.h>
#include <Ppi/MpServices.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/Stall.h>
#include <Ppi/Capsule.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Machine;

struct PeiCoreConfig {
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Standard PPIs installed when the core starts.
  bool           CpuIo = true;
  bool           Stall = true;
  bool           ReadOnlyVariable = true;
  bool           Pcd = true;
  bool           FirmwareVolumePpi = true;
  bool           MpServices = true;
  bool           SecPlatformInformation = true;
  uint32_t       BistResult = 0;           // self-test result SEC hands over
  bool           TpmInitialized = false;
  bool           TpmInitializationDone = false;
  bool           Capsule = false;
  bool           Decompress = true;        // EFI_PEI_DECOMPRESS_PPI (opens compression sections)
  // Sizes of the temporary RAM (HOBs and pool before memory) and of the
  // HOB space after memory.
  size_t         HobSpaceBytes = 1 << 20;
  size_t         TemporaryPageBytes = 64 * 1024;
};

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE   Type;
  EFI_STATUS_CODE_VALUE  Value;
  UINT32                 Instance;
  bool                   HasCallerId;
  EFI_GUID               CallerId;
  std::vector<uint8_t>   Data;       // the whole EFI_STATUS_CODE_DATA record
  bool                   Forwarded;  // a progress-code PPI received it
};

struct PeiResetRecord {
  std::string           Service;     // "ResetSystem" or "ResetSystem2"
  EFI_RESET_TYPE        Type;
  EFI_STATUS            Status;
  std::vector<uint8_t>  Data;
  bool                  PpiCalled;   // a reset PPI was installed and called
};

enum class StandardPpi {
  CpuIo, Stall, ReadOnlyVariable, Pcd, MpServices, SecPlatformInformation,
  TpmInitialized, TpmInitializationDone, Capsule, Decompress
};

struct RunResult {
  EFI_STATUS   Status = EFI_SUCCESS;
  bool         Escaped = false;      // left through a reset or dead loop
  std::string  Reason;               // "reset", "deadloop"
};

struct PeiModuleSpec {
  std::string            Path;       // a module image (.so)
  EFI_GUID               Name{};     // file name the module sees through its FileHandle
  std::vector<EFI_GUID>  Depex;      // PPIs that must be installed before it runs (AND)
};

class PeiCore {
public:
  explicit PeiCore (Machine *M = nullptr, const PeiCoreConfig &Config = PeiCoreConfig ());
  ~PeiCore ();
  PeiCore (const PeiCore &)            = delete;
  PeiCore &operator= (const PeiCore &) = delete;

  static PeiCore *Current ();

  // The pointer module code gets (CONST EFI_PEI_SERVICES **).
  CONST EFI_PEI_SERVICES **Services () { return const_cast<CONST EFI_PEI_SERVICES **> (&mServicesPointer); }
  EFI_PEI_SERVICES *Table () { return &mTable; }

  // ----- Running module code -----
  // Runs one entry point as the dispatcher would: then the memory switch
  // when InstallPeiMemory was called, then the dispatch notifications.
  RunResult RunEntry (EFI_PEIM_ENTRY_POINT2 Entry,
                      const EFI_GUID &FileName = EFI_GUID{});
  // Loads a module image (dlopen, local symbols) and runs it.
  RunResult RunModule (const PeiModuleSpec &Module);
  // Runs the modules in list order, each once its dependencies are
  // installed; stops at an escape.  Modules never satisfied are reported
  // in NotDispatched.
  std::vector<RunResult> Dispatch (const std::vector<PeiModuleSpec> &Modules);
  std::vector<std::string> NotDispatched;

  // ----- Dispatch from firmware volumes -----
  // The PI dispatcher over the volumes the core holds (AddFirmwareVolume,
  // AddFirmwareVolumeAt, and the volumes modules announce while it runs):
  // pass after pass over every volume in order, each PEIM (file types 6
  // and 8) not yet run is dispatched once its dependency expression
  // (EFI_SECTION_PEI_DEPEX; none means TRUE) holds over the installed
  // PPIs; its image comes from its PE32 section and it gets its FFS file
  // as FileHandle.  A pass that dispatches nothing ends it, as does an
  // escape.  PEIMs never dispatched are reported in NotDispatched (their
  // user-interface names, or GUIDs), with the reason.
  struct DispatchedPeim {
    EFI_GUID     Name{};
    std::string  UiName;
    EFI_PEI_FV_HANDLE  Volume = nullptr;
    RunResult    Result;
  };
  std::vector<DispatchedPeim> DispatchVolumes ();
  // Called with each PEIM just before its entry runs, and again with its
  // result after the entry and the notifications it caused.
  std::function<void (const DispatchedPeim &)>  OnPeimStart;
  std::function<void (const DispatchedPeim &)>  OnPeimEnd;
  // PEI dependency-expression evaluation: 1 true, 0 false, -1 malformed
  // (unknown opcode, stack underflow or overflow, no END, bytes after END).
  static int EvaluateDepex (const uint8_t *Code, size_t Size, const std::function<bool (const EFI_GUID &)> &Installed);
  // Runs host code as if it were module code (escapes return here).
  RunResult RunHost (const std::function<void ()> &Code);

  // ----- PPIs from the host side -----
  // Notifications these cause run as module code would; an escape from
  // them is reported in LastHostRun.
  RunResult LastHostRun;
  EFI_STATUS InstallPpi (const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS NotifyPpi (const EFI_PEI_NOTIFY_DESCRIPTOR *List);
  void *LocatePpi (const EFI_GUID &Guid, UINTN Instance = 0) const;
  bool  PpiInstalled (const EFI_GUID &Guid) const;
  // The installed PPI descriptors in installation order, and the callback
  // notifications registered so far.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Ppis () const;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> CallbackNotifications () const;
  // Installs a signal PPI (no interface) owned by the core.
  void InstallSignalPpi (const EFI_GUID &Guid);
  // Installs one of the standard PPIs later (as the firmware module that
  // provides it would), running the notifications (an escape from them is
  // reported in LastHostRun).
  void InstallStandardPpi (StandardPpi Which);
  uint32_t BistResultValue () const { return mConfig.BistResult; }
  // Installs EFI_PEI_END_OF_PEI_PHASE_PPI and runs the notifications.
  void EndOfPei ();
  void RunPendingNotifications ();

  // ----- State -----
  EFI_BOOT_MODE BootMode () const;
  void SetBootMode (EFI_BOOT_MODE Mode);
  void *HobList () { return mHobStart; }
  // The HOB list's bytes, hand-off HOB to end marker (the guard bytes of
  // pool blocks included; read here without tripping their poisoning).
  std::vector<uint8_t> HobListBytes () const;
  // Pool blocks carry a guard zone after the bytes asked for, and the HOB
  // space after the end marker is guarded too.  A write past a pool block
  // or past the end of the list ends the program with a report: in an
  // AddressSanitizer build at the write itself when the writer is
  // instrumented (the guards are poisoned), and always when the next HOB
  // is made or the core ends (guard bytes).
  static constexpr size_t  kPoolGuardBytes = 64;
  void CheckGuards (const char *When) const;
  std::vector<EFI_HOB_GENERIC_HEADER *> Hobs (UINT16 Type) const;
  std::vector<std::pair<void *, size_t>> GuidHobs (const EFI_GUID &Guid) const;   // data, size
  bool PermanentMemoryInstalled () const { return mPermanent; }
  const std::vector<std::pair<uint64_t, uint64_t>> &InstalledMemory () const { return mInstalledMemory; }
  // InstallPeiMemory calls the core refused: an empty range, a range no
  // system-memory resource descriptor holds, or one FailInstallPeiMemory failed.
  const std::vector<std::pair<uint64_t, uint64_t>> &RefusedMemory () const { return mRefusedMemory; }
  const std::vector<StatusCodeRecord> &StatusCodes () const { return mStatusCodes; }
  const std::vector<PeiResetRecord> &Resets () const { return mResets; }

  // Failure injection: the Nth call from now fails with EFI_OUT_OF_RESOURCES
  // (1 = the next call).
  void FailNthAllocatePages (unsigned N) { mFailPagesAt = N; }
  void FailNthAllocatePool (unsigned N) { mFailPoolAt = N; }
  // Failure injection by request: an AllocatePool call for which this
  // returns true (given the size asked) fails with EFI_OUT_OF_RESOURCES.
  std::function<bool (size_t Size)>  FailPoolIf;
  void FailNthCreateHob (unsigned N) { mFailHobAt = N; }
  // The next InstallPeiMemory that the core would take fails with Status
  // instead (the core stays on temporary memory).
  void FailInstallPeiMemory (EFI_STATUS Status) { mFailInstallMemory = Status; }

  // ----- The read-only variable store -----
  void SetVariable (const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                    UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  void DeleteVariable (const std::u16string &Name, const EFI_GUID &Guid);
  unsigned VariableReads = 0;
  struct Variable {
    std::u16string        Name;
    EFI_GUID              Guid;
    UINT32                Attributes;
    std::vector<uint8_t>  Data;
  };
  const std::vector<Variable> &Variables () const { return mVariables; }

  // ----- PCDs (token space GUID all zero: the default space) -----
  void DefinePcd (UINTN Token, std::vector<uint8_t> Value, size_t MaxSize = 0, const EFI_GUID &Space = EFI_GUID{});
  template <typename T>
  void SetPcd (UINTN Token, T Value, const EFI_GUID &Space = EFI_GUID{})
  {
    std::vector<uint8_t>  Bytes (sizeof (T));
    for (size_t i = 0; i < sizeof (T); i++) {
      Bytes[i] = (uint8_t)((uint64_t)Value >> (8 * i));
    }
    DefinePcd (Token, Bytes, 0, Space);
  }
  const std::vector<uint8_t> *Pcd (UINTN Token, const EFI_GUID &Space = EFI_GUID{}) const;
  std::vector<UINTN> UnknownPcdReads;

  // ----- Firmware volumes -----
  // Adds a volume (copied into memory the core owns); returns its handle.
  EFI_PEI_FV_HANDLE AddFirmwareVolume (const std::vector<uint8_t> &Image);
  // Adds the volume at a physical address of the machine (flash, RAM):
  // its bytes are read through the machine.  The core does this itself
  // for volumes that modules announce with the firmware-volume info PPIs.
  // Returns null when no valid volume is there.
  EFI_PEI_FV_HANDLE AddFirmwareVolumeAt (uint64_t Address, uint64_t Size);

  // ----- MP services: enabled processors -----
  std::vector<bool>  ApEnabled;
  unsigned           ApProcedureRuns = 0;
  // StartupAllAPs runs the APs one after another in processor-number
  // order, or from the highest number down when ApsInReverse is set (a
  // test picks the order to show that per-thread work does not rely on it).
  bool               ApsInReverse = false;

  // ----- Capsule PPI calls -----
  std::vector<std::string>  CapsuleCalls;
  EFI_STATUS                CapsuleCoalesceStatus = EFI_SUCCESS;

  Machine *GetMachine () const { return mMachine; }

  // Implementation hooks used by the service trampolines.
  struct Impl;

private:
  friend struct Impl;

  struct PpiRecord {
    const EFI_PEI_PPI_DESCRIPTOR  *Descriptor;
  };
  struct NotifyRecord {
    const EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor;
  };
  struct PcdEntry {
    std::vector<uint8_t>  Value;
    size_t                MaxSize;
  };
  struct Volume {
    std::unique_ptr<uint8_t[]>  Bytes;
    size_t                      Size;
  };
  struct ModuleImage {
    void                     *Handle;
    std::unique_ptr<uint8_t[]> FileHeader;
    int                       Fd = -1;     // the in-memory file an image from a volume was loaded from
  };

  void  Escape (const char *Reason);
  RunResult RunEntryWithFile (EFI_PEIM_ENTRY_POINT2 Entry, EFI_PEI_FILE_HANDLE File);
  RunResult LoadAndRunImage (const uint8_t *Image, size_t Size, const std::string &Name, EFI_PEI_FILE_HANDLE File);
  EFI_STATUS DoInstallPpi (const EFI_PEI_PPI_DESCRIPTOR *List, bool Validate);
  void  FireCallbacks (const EFI_PEI_PPI_DESCRIPTOR *Ppi);
  void  QueueDispatch (const EFI_PEI_PPI_DESCRIPTOR *Ppi);
  void  AfterEntry ();
  void  SwitchToPermanentMemory ();
  void *CreateHob (UINT16 Type, UINT16 Length);
  uint8_t *TakeBoardPages (size_t Bytes);
  void  InstallStandardPpis ();
  bool  DepexSatisfied (const PeiModuleSpec &Module) const;

  Machine                             *mMachine;
  PeiCoreConfig                        mConfig;
  EFI_PEI_SERVICES                     mTable{};
  EFI_PEI_SERVICES                    *mServicesPointer = nullptr;
  std::vector<PpiRecord>               mPpis;
  std::vector<NotifyRecord>            mCallbackNotifies;
  std::vector<NotifyRecord>            mDispatchNotifies;
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR *, const EFI_PEI_PPI_DESCRIPTOR *>> mPendingDispatch;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> mOwnedDescriptors;
  struct GuardZone {
    uint8_t  *At;
    size_t   Bytes;
    size_t   BlockBytes;        // the pool block's size as asked
  };
  std::vector<GuardZone>               mPoolGuards;
  std::unique_ptr<uint8_t[]>           mHobSpace;
  uint8_t                             *mHobStart = nullptr;
  size_t                               mHobCapacity = 0;
  EFI_HOB_HANDOFF_INFO_TABLE          *mHandoff = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> mPageBlocks;
  std::vector<std::pair<uint64_t, UINTN>> mPageAllocations;   // base, pages
  std::vector<std::pair<void *, size_t>>  mBoardPages;        // pages mapped at their board addresses
  size_t                               mTemporaryPagesUsed = 0;
  bool                                 mPermanent = false;
  bool                                 mMemoryPending = false;
  std::vector<std::pair<uint64_t, uint64_t>> mInstalledMemory;
  std::vector<std::pair<uint64_t, uint64_t>> mRefusedMemory;
  EFI_STATUS                           mFailInstallMemory = EFI_SUCCESS;
  std::vector<StatusCodeRecord>        mStatusCodes;
  std::vector<PeiResetRecord>          mResets;
  unsigned                             mFailPagesAt = 0, mFailPoolAt = 0, mFailHobAt = 0;
  std::vector<Variable>                mVariables;
  std::map<std::pair<std::vector<uint8_t>, UINTN>, PcdEntry> mPcds;
  std::vector<std::pair<UINTN, PCD_PPI_CALLBACK>> mPcdCallbacks;
  std::vector<Volume>                  mVolumes;
  std::vector<uint8_t *>               mVolumeBases;
  // What the decompression PPI handed out, and the compression sections
  // the section search has opened (section -> the sections it held).
  std::vector<std::vector<uint8_t>>    mDecompressed;
  std::map<const uint8_t *, std::pair<const uint8_t *, size_t>> mOpenedSections;
  std::vector<ModuleImage>             mModules;
  // Escape state.
  jmp_buf                              mJump;
  unsigned                             mRunDepth = 0;
  std::string                          mEscapeReason;
  std::function<void (const char *)>   mSavedEscapeHook;
  unsigned                             mCurrentCpu = 0;
};

}  // namespace emu

#endif
