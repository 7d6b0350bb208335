/** @file
  The PEI core emulator: services table, PPI database and notifications,
  HOBs, memory, boot mode, status codes, resets and the dispatcher.
**/
#include "PeiCoreImpl.h"

#include <Machine/Machine.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/ProgressCode.h>
#include <Ppi/Reset.h>
#include <Ppi/Reset2.h>

#include <FwHostInterface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#if defined (__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That second test is
// nested because a preprocessor without __has_feature could not parse the call on the same line.
#define PEI_CORE_ASAN  1
#elif defined (__has_feature)
#if __has_feature(address_sanitizer)
#define PEI_CORE_ASAN  1
#endif
#endif
#if defined (PEI_CORE_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

namespace emu {

namespace {

// The service functions are plain C entry points that get no object, so they reach the core
// through this pointer. The constructor sets it and the destructor clears it, which is why two
// cores cannot exist side by side.
PeiCore  *gCore = nullptr;

constexpr uint8_t  kHobFill = 0xCC;    // new HOB data and pool: not zero, so forgetting to clear shows
constexpr uint8_t  kGuardFill = 0xFD;  // guard bytes after pool blocks and after the end of the HOB list
// Free HOB space checked past the end marker (guard bytes) each time.
constexpr size_t   kFreeGuardCheckBytes = 512;

// Guard zones are poisoned in an AddressSanitizer build, so the first
// write into one is reported where it happens.
void PoisonGuard (const void *At, size_t Bytes)
{
#if defined (PEI_CORE_ASAN)
  ASAN_POISON_MEMORY_REGION (At, Bytes);
#else
  (void)At;
  (void)Bytes;
#endif
}

void UnpoisonGuard (const void *At, size_t Bytes)
{
#if defined (PEI_CORE_ASAN)
  ASAN_UNPOISON_MEMORY_REGION (At, Bytes);
#else
  (void)At;
  (void)Bytes;
#endif
}

// The offset of the first byte in [At, At + Bytes) that is not Fill, or
// Bytes.  It reads poisoned guard bytes, so it goes without the address
// sanitizer's checks (code built without the sanitizer writes them freely).
__attribute__ ((no_sanitize_address))
size_t FirstChanged (const uint8_t *At, size_t Bytes, uint8_t Fill)
{
  for (size_t Index = 0; Index < Bytes; Index++) {
    if (At[Index] != Fill) {
      return Index;
    }
  }
  return Bytes;
}

constexpr size_t Align8 (size_t Value)
{
  // Rounds up to a multiple of 8: 41 becomes 48, and 40 stays 40.
  return (Value + 7) & ~(size_t)7;
}

// The PPI database stores descriptor addresses, not copies, so this descriptor and the next need
// static storage. Their interface is null because installation itself is the signal.
EFI_PEI_PPI_DESCRIPTOR  mMemoryDiscoveredDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid, nullptr
};
EFI_PEI_PPI_DESCRIPTOR  mEndOfPeiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid, nullptr
};

}  // namespace

void ForgetFirmwareVolumes ();

bool SameGuid (const EFI_GUID *A, const EFI_GUID *B)
{
  // A null pointer matches nothing, not even another null.
  return A != nullptr && B != nullptr && std::memcmp (A, B, sizeof (EFI_GUID)) == 0;
}

PeiCore *PeiCore::Current ()
{
  return gCore;
}

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------

PeiCore::PeiCore (Machine *M, const PeiCoreConfig &Config) : mMachine (M), mConfig (Config)
{
  if (gCore != nullptr) {
    std::fprintf (stderr, "PeiCore: only one PEI core may exist at a time\n");
    std::abort ();
  }
  gCore = this;

  Impl::FillTable (mTable);
  // Modules receive the address of this pointer, the double indirection that PEI services use, so
  // it has to live as long as the core.
  mServicesPointer = &mTable;

  //
  // The HOB list starts with the hand-off HOB and ends with an end marker.
  //
  mHobCapacity = mConfig.HobSpaceBytes;
  // The 8 extra bytes leave room for Align8 to move the start up by as much as 7 without cutting
  // into mHobCapacity.
  mHobSpace.reset (new uint8_t[mHobCapacity + 8]);
  mHobStart = reinterpret_cast<uint8_t *> (Align8 (reinterpret_cast<uintptr_t> (mHobSpace.get ())));
  std::memset (mHobStart, 0, sizeof (EFI_HOB_HANDOFF_INFO_TABLE) + sizeof (EFI_HOB_GENERIC_HEADER));
  mHandoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *> (mHobStart);
  mHandoff->Header.HobType   = EFI_HOB_TYPE_HANDOFF;
  mHandoff->Header.HobLength = sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
  mHandoff->Version          = EFI_HOB_HANDOFF_TABLE_VERSION;
  mHandoff->BootMode         = mConfig.BootMode;
  mHandoff->EfiMemoryBottom  = (uintptr_t)mHobStart;
  mHandoff->EfiMemoryTop     = (uintptr_t)mHobStart + mHobCapacity;
  // TakeBoardPages later moves this top down as it hands out pages.
  mHandoff->EfiFreeMemoryTop = mHandoff->EfiMemoryTop;
  auto  *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (mHobStart + sizeof (EFI_HOB_HANDOFF_INFO_TABLE));
  End->HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  End->Reserved  = 0;
  // CreateHob keeps this layout: the end marker sits directly after the last HOB, and free space
  // starts directly after the marker.
  mHandoff->EfiEndOfHobList     = (uintptr_t)End;
  mHandoff->EfiFreeMemoryBottom = (uintptr_t)End + sizeof (EFI_HOB_GENERIC_HEADER);
  //
  // What lies past the end marker is nobody's yet: guarded until a HOB
  // takes it.
  //
  auto    *Free      = reinterpret_cast<uint8_t *> ((uintptr_t)mHandoff->EfiFreeMemoryBottom);
  size_t  FreeBytes  = (size_t)(mHobStart + mHobCapacity - Free);
  std::memset (Free, kGuardFill, FreeBytes);
  PoisonGuard (Free, FreeBytes);

  // Without a machine, or with one that reports no CPUs, the core still counts one processor.
  unsigned  Cpus = (mMachine != nullptr && mMachine->CpuCount () > 0) ? mMachine->CpuCount () : 1;
  ApEnabled.assign (Cpus, true);

  if (mMachine != nullptr) {
    // The previous hook is put back by the destructor. While this core lives, a machine event such
    // as a reset ends the running module through Escape.
    mSavedEscapeHook       = mMachine->EscapeHook;
    mMachine->EscapeHook   = [this] (const char *Reason) { Escape (Reason); };
  }
  // Comes last, when the services table, the HOB list and the escape hook are ready for use.
  InstallStandardPpis ();
}

PeiCore::~PeiCore ()
{
  // CreateHob checks the guards before it adds a HOB, so writes made after the last HOB would go
  // unnoticed without this final check.
  CheckGuards ("when the PEI core ended");
  // The marks are lifted while mHobSpace is still allocated, so they do not outlive the guard
  // zones they belong to.
  UnpoisonGuard (mHobStart, mHobCapacity);
  if (mMachine != nullptr) {
    mMachine->EscapeHook = mSavedEscapeHook;
  }
  // Modules stay loaded until here because installed descriptors, interfaces and notification
  // functions may lie inside their images. Entries that hold just a file header have a null
  // handle.
  for (ModuleImage &Image : mModules) {
    if (Image.Handle != nullptr) {
      dlclose (Image.Handle);
    }
    if (Image.Fd >= 0) {
      close (Image.Fd);
    }
  }
  ForgetFirmwareVolumes ();
  for (const auto &[Base, Bytes] : mBoardPages) {
    munmap (Base, Bytes);
  }
  // Lets the next core be constructed.
  gCore = nullptr;
}

// ---------------------------------------------------------------------------
// Escapes and running module code.
// ---------------------------------------------------------------------------

void PeiCore::Escape (const char *Reason)
{
  if (mRunDepth == 0) {
    return;   // host code outside a run: only recorded
  }
  // The longjmp skips the destructors of the frames it leaves, so code that can reach an escape
  // should not own heap memory in a local at that moment. The value 1 makes setjmp return nonzero,
  // which selects the escaped branch of the run.
  mEscapeReason = Reason;
  std::longjmp (mJump, 1);
}

RunResult PeiCore::RunHost (const std::function<void ()> &Code)
{
  RunResult  Result;

  // Inside a run the code is called directly. An escape then jumps to the outermost run, whose
  // mJump is the valid one, and pending memory and notifications wait for that run's AfterEntry.
  if (mRunDepth > 0) {
    Code ();
    return Result;
  }
  mRunDepth = 1;
  if (setjmp (mJump) == 0) {
    Code ();
    // Runs under the same setjmp with mRunDepth still 1, so an escape from a dispatch notification
    // is caught like one from Code.
    AfterEntry ();
  } else {
    Result.Escaped = true;
    Result.Reason  = mEscapeReason;
    Result.Status  = EFI_ABORTED;
  }
  mRunDepth = 0;
  if (mMachine != nullptr) {
    // An escape can leave the machine on whichever CPU was executing, so the next run starts again
    // from CPU 0.
    mMachine->SetCurrentCpu (0);
  }
  return Result;
}

RunResult PeiCore::RunEntry (EFI_PEIM_ENTRY_POINT2 Entry, const EFI_GUID &FileName)
{
  //
  // The module sees a file handle: an FFS file header with its name.
  //
  ModuleImage  Image{ nullptr, std::unique_ptr<uint8_t[]> (new uint8_t[sizeof (EFI_FFS_FILE_HEADER) + 8]) };
  auto        *File = reinterpret_cast<EFI_FFS_FILE_HEADER *> (Image.FileHeader.get ());
  std::memset (File, 0, sizeof (*File) + 8);
  std::memcpy (&File->Name, &FileName, sizeof (EFI_GUID));
  File->Type    = EFI_FV_FILETYPE_PEIM;
  // Size is a three-byte little-endian field. The 24-byte header fits in the low byte, and the
  // file claims no content after it.
  File->Size[0] = sizeof (EFI_FFS_FILE_HEADER);
  File->State   = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  // The move transfers ownership of the header but does not relocate it, so File stays valid here
  // and when mModules grows. The header then lives as long as the core, since a module may keep
  // its file handle.
  mModules.push_back (std::move (Image));
  return RunEntryWithFile (Entry, File);
}

RunResult PeiCore::RunEntryWithFile (EFI_PEIM_ENTRY_POINT2 Entry, EFI_PEI_FILE_HANDLE File)
{
  RunResult                 Result;
  // Assigned after setjmp; a non-volatile local changed there would have an indeterminate value
  // after a longjmp.
  volatile EFI_STATUS       Status = EFI_SUCCESS;
  const EFI_PEI_SERVICES  **Services = this->Services ();

  if (mRunDepth > 0) {
    // A nested entry leaves AfterEntry to the outer run, so its dispatch notifications do not run
    // before the outer module returns.
    Result.Status = Entry (File, Services);
    return Result;
  }
  mRunDepth = 1;
  if (setjmp (mJump) == 0) {
    Status = Entry (File, Services);
    AfterEntry ();
    // Set after AfterEntry, so a module that succeeded but whose notifications escaped is reported
    // as EFI_ABORTED.
    Result.Status = Status;
  } else {
    Result.Escaped = true;
    Result.Reason  = mEscapeReason;
    Result.Status  = EFI_ABORTED;
  }
  mRunDepth = 0;
  if (mMachine != nullptr) {
    mMachine->SetCurrentCpu (0);
  }
  return Result;
}

RunResult PeiCore::RunModule (const PeiModuleSpec &Module)
{
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run. RTLD_LOCAL
  // keeps the modules' symbols apart, as they share names such as _ModuleEntryPoint.
  void  *Handle = dlopen (Module.Path.c_str (), RTLD_NOW | RTLD_LOCAL);

  if (Handle == nullptr) {
    std::fprintf (stderr, "PeiCore: cannot load %s: %s\n", Module.Path.c_str (), dlerror ());
    RunResult  Failed;
    Failed.Status = EFI_LOAD_ERROR;
    return Failed;
  }
  auto  Entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2> (dlsym (Handle, "_ModuleEntryPoint"));
  if (Entry == nullptr) {
    dlclose (Handle);
    RunResult  Failed;
    Failed.Status = EFI_LOAD_ERROR;
    return Failed;
  }
  // Recorded before the entry point runs, so the destructor closes the handle even when the module
  // escapes. RunEntry appends a second record for the file header.
  mModules.push_back ({ Handle, nullptr });
  return RunEntry (Entry, Module.Name);
}

bool PeiCore::DepexSatisfied (const PeiModuleSpec &Module) const
{
  // An empty Depex is satisfied at once.
  for (const EFI_GUID &Guid : Module.Depex) {
    if (!PpiInstalled (Guid)) {
      return false;
    }
  }
  return true;
}

std::vector<RunResult> PeiCore::Dispatch (const std::vector<PeiModuleSpec> &Modules)
{
  std::vector<RunResult>  Results;
  std::vector<bool>       Done (Modules.size (), false);
  bool                    Progress = true;

  NotDispatched.clear ();
  // Passes repeat until one runs nothing, because a module can install what an earlier entry waits
  // for. If A needs X and B, listed after it, installs X, the first pass runs B, the second runs A
  // and the third finds nothing and ends the loop.
  while (Progress) {
    Progress = false;
    for (size_t i = 0; i < Modules.size (); i++) {
      if (Done[i] || !DepexSatisfied (Modules[i])) {
        continue;
      }
      Done[i]  = true;
      Progress = true;
      // Results are in the order the modules ran, which can differ from the order of Modules.
      Results.push_back (RunModule (Modules[i]));
      if (Results.back ().Escaped) {
        // An escape ends this boot, so the remaining modules are not tried and NotDispatched stays
        // empty.
        return Results;
      }
    }
  }
  for (size_t i = 0; i < Modules.size (); i++) {
    if (!Done[i]) {
      NotDispatched.push_back (Modules[i].Path);
    }
  }
  return Results;
}

void PeiCore::AfterEntry ()
{
  // Memory comes first: the switch installs the memory-discovered PPI, and the dispatch
  // notifications it queues are then drained below.
  if (mMemoryPending) {
    SwitchToPermanentMemory ();
  }
  RunPendingNotifications ();
}

void PeiCore::RunPendingNotifications ()
{
  //
  // Dispatch notifications run in the order their PPIs were installed;
  // those they cause are appended and run in turn.  Each leaves the list
  // before it runs: one that ends in a reset (an escape) has run and must
  // not run again.
  //
  while (!mPendingDispatch.empty ()) {
    // A copy, since the erase on the next line destroys the front element.
    auto  Pending = mPendingDispatch.front ();
    mPendingDispatch.erase (mPendingDispatch.begin ());
    // The interface is read when the notification runs, not when it was queued, so the PPI
    // descriptor must still be valid then.
    Pending.first->Notify (&mServicesPointer, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *> (Pending.first),
                           Pending.second->Ppi);
    // A dispatch notification may itself install memory. The switch follows directly, so the next
    // notification already sees permanent memory.
    if (mMemoryPending) {
      SwitchToPermanentMemory ();
    }
  }
}

// ---------------------------------------------------------------------------
// PPIs and notifications.
// ---------------------------------------------------------------------------

bool PeiCore::Impl::PpiInstalled (const PeiCore &Core, const EFI_GUID &Guid)
{
  for (auto &Record : Core.mPpis) {
    if (SameGuid (Record.Descriptor->Guid, &Guid)) {
      return true;
    }
  }
  return false;
}

void PeiCore::FireCallbacks (const EFI_PEI_PPI_DESCRIPTOR *Ppi)
{
  //
  // The notifications registered so far, by index: a callback may register
  // more (they do not run for this PPI), and one may leave through an
  // escape, so nothing is allocated here that its longjmp would skip.
  //
  const size_t  Count = mCallbackNotifies.size ();

  for (size_t i = 0; i < Count; i++) {
    // Fetched again by index on each pass, because a callback that registers another notification
    // may make the vector move its storage.
    const EFI_PEI_NOTIFY_DESCRIPTOR  *Notify = mCallbackNotifies[i].Descriptor;
    if (SameGuid (Notify->Guid, Ppi->Guid)) {
      Notify->Notify (&mServicesPointer, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *> (Notify), Ppi->Ppi);
    }
  }
}

void PeiCore::QueueDispatch (const EFI_PEI_PPI_DESCRIPTOR *Ppi)
{
  for (auto &Notify : mDispatchNotifies) {
    if (SameGuid (Notify.Descriptor->Guid, Ppi->Guid)) {
      // Nothing runs here. The pair waits for RunPendingNotifications after the current entry
      // point returns.
      mPendingDispatch.push_back ({ Notify.Descriptor, Ppi });
    }
  }
}

EFI_STATUS PeiCore::DoInstallPpi (const EFI_PEI_PPI_DESCRIPTOR *List, bool Validate)
{
  // On success the database keeps pointers into List, so the descriptors and their GUIDs must
  // outlive the core's use of them.
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // Check the whole list first so a bad entry installs nothing.
  //
  size_t  Count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *D = List;; D++) {
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || D->Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      break;
    }
    // The terminator is tested first, so a list that ends at its 1025th entry still passes, while
    // one that continues beyond it is refused.
    if (Count > 1024) {
      return EFI_OUT_OF_RESOURCES;   // an unterminated list
    }
  }
  size_t  First = mPpis.size ();
  for (size_t i = 0; i < Count; i++) {
    // The whole list is entered before anything is notified, so a callback for the first PPI can
    // already locate the others.
    mPpis.push_back ({ &List[i] });
  }
  for (size_t i = 0; i < Count; i++) {
    // Callbacks may install further PPIs. Those are appended, so First + i still names this list's
    // entry even if the vector has moved its storage.
    FireCallbacks (mPpis[First + i].Descriptor);
    QueueDispatch (mPpis[First + i].Descriptor);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::InstallPpi (const EFI_PEI_PPI_DESCRIPTOR *List)
{
  EFI_STATUS  Status = EFI_SUCCESS;

  if (mRunDepth > 0) {
    // A run is already active, so an escape from a callback goes to that run and the dispatch
    // notifications wait for its end.
    return DoInstallPpi (List, true);
  }
  //
  // From the host: the notifications it causes are module code, so they
  // run like an entry point (escapes end up in LastHostRun).
  //
  LastHostRun = RunHost ([&] { Status = DoInstallPpi (List, true); });
  // After an escape the assignment in the lambda has not happened and Status is still EFI_SUCCESS;
  // LastHostRun tells the two cases apart.
  return Status;
}

EFI_STATUS PeiCore::NotifyPpi (const EFI_PEI_NOTIFY_DESCRIPTOR *List)
{
  EFI_STATUS  Status = EFI_SUCCESS;

  if (mRunDepth > 0) {
    return Impl::NotifyPpi (const_cast<CONST EFI_PEI_SERVICES **> (&mServicesPointer), List);
  }
  LastHostRun = RunHost ([&] { Status = Impl::NotifyPpi (const_cast<CONST EFI_PEI_SERVICES **> (&mServicesPointer), List); });
  return Status;
}

void *PeiCore::LocatePpi (const EFI_GUID &Guid, UINTN Instance) const
{
  // Instance counts the PPIs with this GUID in database order, from 0. A null result can mean an
  // absent PPI or one with a null interface; PpiInstalled distinguishes them.
  for (auto &Record : mPpis) {
    if (SameGuid (Record.Descriptor->Guid, &Guid)) {
      if (Instance == 0) {
        return Record.Descriptor->Ppi;
      }
      Instance--;
    }
  }
  return nullptr;
}

bool PeiCore::PpiInstalled (const EFI_GUID &Guid) const
{
  return Impl::PpiInstalled (*this, Guid);
}

std::vector<const EFI_PEI_PPI_DESCRIPTOR *> PeiCore::Ppis () const
{
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *>  Out;
  for (const auto &Record : mPpis) {
    Out.push_back (Record.Descriptor);
  }
  return Out;
}

std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> PeiCore::CallbackNotifications () const
{
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *>  Out;
  for (const auto &Record : mCallbackNotifies) {
    Out.push_back (Record.Descriptor);
  }
  return Out;
}

void PeiCore::InstallSignalPpi (const EFI_GUID &Guid)
{
  // The database refers to the descriptor and its GUID by address, so both are heap objects with a
  // lasting owner. Moving the unique pointers leaves the objects in place, and D->Guid remains
  // valid.
  auto  Guid2 = std::make_unique<EFI_GUID> (Guid);
  auto  D     = std::make_unique<EFI_PEI_PPI_DESCRIPTOR> ();

  D->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  D->Guid  = Guid2.get ();
  D->Ppi   = nullptr;
  Impl::KeepGuid (std::move (Guid2));
  mOwnedDescriptors.push_back (std::move (D));
  InstallPpi (mOwnedDescriptors.back ().get ());
}

void PeiCore::EndOfPei ()
{
  // Going through RunHost means that notifications on this signal may escape, and that queued
  // dispatch notifications run before EndOfPei returns.
  RunHost ([this] { DoInstallPpi (&mEndOfPeiDescriptor, true); });
}

EFI_STATUS EFIAPI PeiCore::Impl::InstallPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList)
{
  return gCore->DoInstallPpi (PpiList, true);
}

EFI_STATUS EFIAPI PeiCore::Impl::ReInstallPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                      CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi)
{
  if (OldPpi == nullptr || NewPpi == nullptr || (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || NewPpi->Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &Record : gCore->mPpis) {
    // The old entry is found by descriptor address, not by GUID. Overwriting it in place keeps its
    // instance number among PPIs of the same GUID.
    if (Record.Descriptor == OldPpi) {
      Record.Descriptor = NewPpi;
      gCore->FireCallbacks (NewPpi);
      gCore->QueueDispatch (NewPpi);
      // Returning at once matters: a callback may have installed PPIs and moved the vector, which
      // would invalidate this loop's iterator.
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCore::Impl::LocatePpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                                   EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi)
{
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &Record : gCore->mPpis) {
    if (SameGuid (Record.Descriptor->Guid, Guid)) {
      if (Instance == 0) {
        // The descriptor is optional for the caller, but the interface pointer is required.
        if (PpiDescriptor != nullptr) {
          *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *> (Record.Descriptor);
        }
        *Ppi = Record.Descriptor->Ppi;
        return EFI_SUCCESS;
      }
      Instance--;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCore::Impl::NotifyPpi (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList)
{
  if (NotifyList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Count = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *D = NotifyList;; D++) {
    // As with PPIs, the full list is validated before any entry is registered.
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || D->Guid == nullptr || D->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Count++;
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      break;
    }
    if (Count > 1024) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  for (size_t i = 0; i < Count; i++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR  *D = &NotifyList[i];
    // The two flags are tested independently, so a descriptor carrying both goes into both lists.
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) {
      gCore->mCallbackNotifies.push_back ({ D });
    }
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) {
      gCore->mDispatchNotifies.push_back ({ D });
    }
  }
  //
  // PPIs already installed: callbacks run now, dispatch notifications
  // once the current module returns.  The PPIs are walked by index up to
  // those installed now (a callback may install more, and may leave through
  // an escape: nothing is allocated here that its longjmp would skip).
  //
  const size_t  Installed = gCore->mPpis.size ();
  // Registration is already complete, so a PPI that a callback installs during this loop is not
  // lost: it lies beyond Installed here, but FireCallbacks and QueueDispatch reach it.
  for (size_t i = 0; i < Count; i++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR  *D = &NotifyList[i];
    for (size_t j = 0; j < Installed; j++) {
      const EFI_PEI_PPI_DESCRIPTOR  *Ppi = gCore->mPpis[j].Descriptor;
      if (!SameGuid (D->Guid, Ppi->Guid)) {
        continue;
      }
      if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) {
        D->Notify (&gCore->mServicesPointer, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *> (D), Ppi->Ppi);
      }
      if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) {
        gCore->mPendingDispatch.push_back ({ D, Ppi });
      }
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Boot mode.
// ---------------------------------------------------------------------------

EFI_BOOT_MODE PeiCore::BootMode () const
{
  // The hand-off HOB is the single store of the boot mode, so the host, the services and a module
  // that walks the HOB list see the same value.
  return mHandoff->BootMode;
}

void PeiCore::SetBootMode (EFI_BOOT_MODE Mode)
{
  mHandoff->BootMode = Mode;
}

EFI_STATUS EFIAPI PeiCore::Impl::GetBootMode (CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode)
{
  if (BootMode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BootMode = gCore->mHandoff->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::Impl::SetBootMode (CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode)
{
  gCore->mHandoff->BootMode = BootMode;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// HOBs.
// ---------------------------------------------------------------------------

void PeiCore::CheckGuards (const char *When) const
{
  // Three places are checked: the end marker, the zone after each pool block, and the start of the
  // free space. A mismatch aborts the process, as the HOB list can no longer be relied on; When
  // narrows down the time of the write.
  const auto  *End = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> ((uintptr_t)mHandoff->EfiEndOfHobList);
  if (End->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST || End->HobLength != sizeof (EFI_HOB_GENERIC_HEADER) ||
      End->Reserved != 0) {
    std::fprintf (stderr, "PeiCore: the end marker of the HOB list was overwritten (found %s): a write past the "
                  "last HOB\n", When);
    std::abort ();
  }
  for (const GuardZone &G : mPoolGuards) {
    size_t  At = FirstChanged (G.At, G.Bytes, kGuardFill);
    if (At != G.Bytes) {
      // The guard follows its block directly, so G.At minus the block size is the address the
      // module was given.
      std::fprintf (stderr, "PeiCore: pool block of %zu bytes at %p was written past its end (guard byte %zu changed, "
                    "found %s)\n", G.BlockBytes, (void *)(G.At - G.BlockBytes), At, When);
      std::abort ();
    }
  }
  const auto  *Free  = reinterpret_cast<const uint8_t *> ((uintptr_t)mHandoff->EfiFreeMemoryBottom);
  size_t      Bytes  = (size_t)(mHobStart + mHobCapacity - Free);
  // Capped at 512 bytes because this check repeats for each new HOB. With less free space than
  // that, what remains is checked.
  Bytes              = Bytes < kFreeGuardCheckBytes ? Bytes : kFreeGuardCheckBytes;
  size_t      At     = FirstChanged (Free, Bytes, kGuardFill);
  if (At != Bytes) {
    std::fprintf (stderr, "PeiCore: the free HOB space %zu bytes past the end marker was written (found %s): a write "
                  "past the last HOB\n", At, When);
    std::abort ();
  }
}

std::vector<uint8_t> PeiCore::HobListBytes () const
{
  const uint8_t  *At = mHobStart;
  for (;;) {
    auto  *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (At);
    // A length below the header size also stops the walk; a zero length would otherwise loop
    // forever.
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      At += sizeof (EFI_HOB_GENERIC_HEADER);
      break;
    }
    At += Hob->HobLength;
  }
  // Pool blocks are HOBs, so their guard zones lie inside the copied range, and a sanitized copy
  // would stop at them. They are poisoned again right after it.
  for (const GuardZone &G : mPoolGuards) {
    UnpoisonGuard (G.At, G.Bytes);
  }
  std::vector<uint8_t>  Bytes (static_cast<const uint8_t *> (mHobStart), At);
  for (const GuardZone &G : mPoolGuards) {
    PoisonGuard (G.At, G.Bytes);
  }
  return Bytes;
}

void *PeiCore::CreateHob (UINT16 Type, UINT16 Length)
{
  // HOBs are multiples of 8 bytes: a request for 41 bytes gives a HobLength of 48.
  size_t  Size = Align8 (Length);
  auto   *End  = reinterpret_cast<uint8_t *> ((uintptr_t)mHandoff->EfiEndOfHobList);

  CheckGuards ("when the next HOB was made");
  // 0xFFF8 is the largest multiple of 8 that fits the 16-bit HobLength. A request for 0xFFF9 would
  // round up to 0x10000 and be stored as 0.
  if (Length < sizeof (EFI_HOB_GENERIC_HEADER) || Size > 0xFFF8) {
    return nullptr;
  }
  // A countdown for injected failures: with 3, the third call to get here fails. At 0 it is off,
  // so later calls succeed again.
  if (mFailHobAt != 0 && --mFailHobAt == 0) {
    return nullptr;
  }
  // The new HOB starts on top of the old end marker, so the space needed is what precedes the
  // marker, plus the HOB, plus one new marker.
  if ((size_t)(End - mHobStart) + Size + sizeof (EFI_HOB_GENERIC_HEADER) > mHobCapacity) {
    return nullptr;
  }
  // The new HOB and the end marker after it take guarded free space.
  UnpoisonGuard (End + sizeof (EFI_HOB_GENERIC_HEADER), Size);
  auto  *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (End);
  // The fill covers the rounding bytes as well, so callers must initialise whatever they need, the
  // GUID of an extension HOB included.
  std::memset (End + sizeof (EFI_HOB_GENERIC_HEADER), kHobFill, Size - sizeof (EFI_HOB_GENERIC_HEADER));
  Hob->HobType   = Type;
  Hob->HobLength = (UINT16)Size;
  Hob->Reserved  = 0;
  auto  *NewEnd = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (End + Size);
  NewEnd->HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
  NewEnd->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  NewEnd->Reserved  = 0;
  // Both hand-off fields move together; CheckGuards and the next CreateHob take their positions
  // from them.
  mHandoff->EfiEndOfHobList     = (uintptr_t)NewEnd;
  mHandoff->EfiFreeMemoryBottom = (uintptr_t)NewEnd + sizeof (EFI_HOB_GENERIC_HEADER);
  return Hob;
}

std::vector<EFI_HOB_GENERIC_HEADER *> PeiCore::Hobs (UINT16 Type) const
{
  std::vector<EFI_HOB_GENERIC_HEADER *>  Out;

  for (auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (mHobStart); Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (reinterpret_cast<uint8_t *> (Hob) + Hob->HobLength)) {
    // The pointers lead into the live list. HOBs are appended without moving earlier ones, so the
    // pointers stay valid, but HOBs made later are missing from this snapshot.
    if (Hob->HobType == Type) {
      Out.push_back (Hob);
    }
  }
  return Out;
}

std::vector<std::pair<void *, size_t>> PeiCore::GuidHobs (const EFI_GUID &Guid) const
{
  std::vector<std::pair<void *, size_t>>  Out;

  for (EFI_HOB_GENERIC_HEADER *Hob : Hobs (EFI_HOB_TYPE_GUID_EXTENSION)) {
    auto  *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *> (Hob);
    if (SameGuid (&GuidHob->Name, &Guid)) {
      // The size includes rounding: 5 data bytes after the 24-byte header make 29, stored as 32,
      // so 8 is reported here.
      Out.push_back ({ GuidHob + 1, Hob->HobLength - sizeof (EFI_HOB_GUID_TYPE) });
    }
  }
  return Out;
}

EFI_STATUS EFIAPI PeiCore::Impl::GetHobList (CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList)
{
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HobList = gCore->mHobStart;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiCore::Impl::CreateHob (CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob)
{
  // The core's CreateHob answers null for a short length and for lack of space alike, so the
  // length is tested here to return a distinct status.
  if (Hob == nullptr || Length < sizeof (EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  void  *New = gCore->CreateHob (Type, Length);
  if (New == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Hob = New;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Memory.
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI PeiCore::Impl::InstallPeiMemory (CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                          UINT64 MemoryLength)
{
  //
  // A core hands its HOB list and stack to the range it gets: an empty
  // range, or one no system-memory resource descriptor built so far
  // holds, is not memory it can move to.
  //
  if (MemoryLength == 0 || MemoryBegin + MemoryLength < MemoryBegin) {
    // Refused requests are kept in their own list, apart from the accepted ones.
    gCore->mRefusedMemory.push_back ({ MemoryBegin, MemoryLength });
    return EFI_INVALID_PARAMETER;
  }
  bool  Covered = false;
  for (auto *Hob : gCore->Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    auto  *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (Hob);
    // One descriptor must hold the whole range; two adjacent ones that cover it together do not
    // count. With memory at 0x100000 of length 0x7FF00000, which ends at 0x80000000, a request for
    // 0x4000000 bytes at 0x10000000 ends at 0x14000000 and fits.
    if (R->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && R->PhysicalStart <= MemoryBegin &&
        MemoryBegin + MemoryLength <= R->PhysicalStart + R->ResourceLength) {
      Covered = true;
    }
  }
  if (!Covered) {
    gCore->mRefusedMemory.push_back ({ MemoryBegin, MemoryLength });
    return EFI_INVALID_PARAMETER;
  }
  // An injected failure applies once. It is tested after the range checks, so an invalid request
  // does not use it up, and a retry can succeed.
  if (gCore->mFailInstallMemory != EFI_SUCCESS) {
    EFI_STATUS  Status = gCore->mFailInstallMemory;
    gCore->mFailInstallMemory = EFI_SUCCESS;
    gCore->mRefusedMemory.push_back ({ MemoryBegin, MemoryLength });
    return Status;
  }
  gCore->mInstalledMemory.push_back ({ MemoryBegin, MemoryLength });
  if (gCore->mPermanent || gCore->mMemoryPending) {
    //
    // Only the first installation counts; later ones are recorded.
    //
    return EFI_SUCCESS;
  }
  // The switch waits until the current entry point or dispatch notification has returned; until
  // then page allocations still count as temporary memory.
  gCore->mMemoryPending = true;
  return EFI_SUCCESS;
}

void PeiCore::SwitchToPermanentMemory ()
{
  // Both flags change before the PPI is installed: its callbacks may allocate pages and must see
  // permanent memory, and a cleared mMemoryPending prevents a second switch.
  mMemoryPending = false;
  mPermanent     = true;
  //
  // The hand-off HOB describes the memory the PEI core got.  (On the host
  // the HOB list and allocations stay where they are.)
  //
  auto  Range = mInstalledMemory.front ();
  // EfiEndOfHobList and EfiFreeMemoryBottom are left alone: the list has not moved, and CreateHob
  // and CheckGuards still depend on them.
  mHandoff->EfiMemoryBottom  = Range.first;
  mHandoff->EfiMemoryTop     = Range.first + Range.second;
  mHandoff->EfiFreeMemoryTop = Range.first + Range.second;
  DoInstallPpi (&mMemoryDiscoveredDescriptor, true);
}

EFI_STATUS EFIAPI PeiCore::Impl::AllocatePages (CONST EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory)
{
  if (Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The same one-shot countdown as for HOBs, counted over page requests with valid arguments.
  if (gCore->mFailPagesAt != 0 && --gCore->mFailPagesAt == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The limit is 256 MB, or 65536 pages of 4 KB. Testing the page count first keeps the
  // multiplication below from overflowing.
  if (Pages > (256u << 20) / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  size_t  Bytes = (size_t)Pages * EFI_PAGE_SIZE;
  if (!gCore->mPermanent) {
    // Before permanent memory, pages come out of a fixed budget. FreePages does not give bytes
    // back to it.
    if (gCore->mTemporaryPagesUsed + Bytes > gCore->mConfig.TemporaryPageBytes) {
      return EFI_OUT_OF_RESOURCES;
    }
    gCore->mTemporaryPagesUsed += Bytes;
  }
  //
  // Once memory is installed, pages come from its top down, at their own
  // addresses in this process, as the PEI core takes them: the hand-off
  // then describes them where the board has them.  Where the host holds
  // those addresses, and before memory, they are host memory.
  //
  uint8_t  *Aligned = gCore->mPermanent ? gCore->TakeBoardPages (Bytes) : nullptr;
  if (Aligned == nullptr) {
    // One extra page leaves room for alignment, and nothrow turns a failed host allocation into a
    // status the module can handle.
    std::unique_ptr<uint8_t[]>  Block (new (std::nothrow) uint8_t[Bytes + EFI_PAGE_SIZE]);
    if (!Block) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Rounds up to a page boundary: a block at 0x5010 gives 0x6000.
    Aligned = reinterpret_cast<uint8_t *> ((reinterpret_cast<uintptr_t> (Block.get ()) + EFI_PAGE_MASK) &
                                           ~(uintptr_t)EFI_PAGE_MASK);
    gCore->mPageBlocks.push_back (std::move (Block));
  }
  std::memset (Aligned, kHobFill, Bytes);
  gCore->mPageAllocations.push_back ({ (uintptr_t)Aligned, Pages });
  //
  // Every page allocation is described by a memory-allocation HOB.
  //
  auto  *Hob = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (
    gCore->CreateHob (EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof (EFI_HOB_MEMORY_ALLOCATION)));
  // If no HOB can be made, the allocation still succeeds and simply goes undescribed in the list.
  if (Hob != nullptr) {
    // Clears the 0xCC fill, so the name GUID and the reserved bytes are zero.
    std::memset (&Hob->AllocDescriptor, 0, sizeof (Hob->AllocDescriptor));
    Hob->AllocDescriptor.MemoryBaseAddress = (uintptr_t)Aligned;
    Hob->AllocDescriptor.MemoryLength      = Bytes;
    Hob->AllocDescriptor.MemoryType        = MemoryType;
  }
  *Memory = (uintptr_t)Aligned;
  return EFI_SUCCESS;
}

uint8_t *PeiCore::TakeBoardPages (size_t Bytes)
{
  uint64_t  Top = mHandoff->EfiFreeMemoryTop & ~(uint64_t)EFI_PAGE_MASK;
  // The first test keeps Top - Bytes in the second from wrapping below zero. The last one matters
  // where host pointers are narrower than 64 bits.
  if ((Top < Bytes) || (Top - Bytes < mHandoff->EfiMemoryBottom) || (Top > UINTPTR_MAX)) {
    return nullptr;
  }
  // With Top at 0x14000000, a request for 0x2000 bytes gives 0x13FFE000.
  uint64_t  Base = Top - Bytes;
  VOID     *Hint = (VOID *)(uintptr_t)Base;
  // MAP_FIXED_NOREPLACE fails when the range is in use instead of replacing the host's mapping. A
  // kernel that does not know the flag treats the address as a hint and may map elsewhere, hence
  // the comparison and the munmap.
  VOID     *Got  = mmap (Hint, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got != Hint) {
    if (Got != MAP_FAILED) {
      munmap (Got, Bytes);
    }
    return nullptr;
  }
  mBoardPages.push_back ({ Got, Bytes });
  // Lowered on success alone, so when AllocatePages falls back to host memory the hand-off HOB is
  // unchanged.
  mHandoff->EfiFreeMemoryTop = Base;
  return static_cast<uint8_t *> (Got);
}

EFI_STATUS EFIAPI PeiCore::Impl::FreePages (CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  auto  &List = gCore->mPageAllocations;

  for (auto It = List.begin (); It != List.end (); ++It) {
    // Address and page count must both match an allocation; part of one cannot be freed.
    if (It->first == Memory && It->second == Pages) {
      List.erase (It);
      for (EFI_HOB_GENERIC_HEADER *H : gCore->Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
        auto  *Alloc = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (H);
        if (Alloc->AllocDescriptor.MemoryBaseAddress == Memory) {
          // The HOB stays in the list but now describes the range as free. The host memory behind
          // it is kept until the core is destroyed.
          Alloc->AllocDescriptor.MemoryType = EfiConventionalMemory;
        }
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCore::Impl::AllocatePool (CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer)
{
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCore->mFailPoolAt != 0 && --gCore->mFailPoolAt == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A test can refuse requests by size. It is asked after the countdown, so a request failed there
  // does not reach it.
  if (gCore->FailPoolIf && gCore->FailPoolIf ((size_t)Size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  //
  // Pool lives in a memory-pool HOB, so it is limited by the HOB length;
  // the HOB also holds the block's guard zone.
  //
  if (Size > 0xFFF8 - sizeof (EFI_HOB_MEMORY_POOL) - kPoolGuardBytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto  *Hob = static_cast<EFI_HOB_GENERIC_HEADER *> (
    gCore->CreateHob (EFI_HOB_TYPE_MEMORY_POOL, (UINT16)(sizeof (EFI_HOB_MEMORY_POOL) + Size + kPoolGuardBytes)));
  if (Hob == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto    *Block = reinterpret_cast<uint8_t *> (Hob) + sizeof (EFI_HOB_MEMORY_POOL);
  auto    *Guard = Block + Size;
  // The guard runs to the end of the HOB, so it takes in the rounding bytes too and a write one
  // byte past an odd-sized block is noticed.
  size_t  Bytes  = (size_t)(reinterpret_cast<uint8_t *> (Hob) + Hob->HobLength - Guard);
  // Filled before it is poisoned, since a sanitized write into a poisoned zone would itself be
  // reported.
  std::memset (Guard, kGuardFill, Bytes);
  PoisonGuard (Guard, Bytes);
  gCore->mPoolGuards.push_back ({ Guard, Bytes, (size_t)Size });
  *Buffer = Block;
  return EFI_SUCCESS;
}

VOID EFIAPI PeiCore::Impl::CopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  // Uses memmove, so overlapping ranges are copied correctly.
  std::memmove (Destination, Source, Length);
}

VOID EFIAPI PeiCore::Impl::SetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  // This service takes the size before the value, the reverse of memset.
  std::memset (Buffer, Value, Size);
}

// ---------------------------------------------------------------------------
// Status codes and resets.
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI PeiCore::Impl::ReportStatusCode (CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                          EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                                          CONST EFI_STATUS_CODE_DATA *Data)
{
  StatusCodeRecord  Record{ Type, Value, Instance, CallerId != nullptr, EFI_GUID{}, {}, false };

  if (CallerId != nullptr) {
    Record.CallerId = *CallerId;
  }
  // Data is copied when its header claims at least the standard size. The copy holds the header
  // and the payload, so it remains readable after the caller's buffer is gone.
  if (Data != nullptr && Data->HeaderSize >= sizeof (EFI_STATUS_CODE_DATA)) {
    const uint8_t  *Bytes = reinterpret_cast<const uint8_t *> (Data);
    Record.Data.assign (Bytes, Bytes + Data->HeaderSize + Data->Size);
  }
  //
  // The progress-code PPI is looked up on every report, so one installed
  // late receives what is reported after it arrives.
  //
  auto  *Ppi = static_cast<EFI_PEI_PROGRESS_CODE_PPI *> (gCore->LocatePpi (gEfiPeiStatusCodePpiGuid));
  size_t Index = gCore->mStatusCodes.size ();
  // Recorded before forwarding, so the report is kept when no handler exists and when the handler
  // escapes.
  gCore->mStatusCodes.push_back (Record);
  if (Ppi == nullptr || Ppi->ReportStatusCode == nullptr) {
    return EFI_NOT_AVAILABLE_YET;
  }
  gCore->mStatusCodes[Index].Forwarded = true;
  return Ppi->ReportStatusCode (PeiServices, Type, Value, Instance, CallerId, Data);
}

EFI_STATUS EFIAPI PeiCore::Impl::ResetSystem (CONST EFI_PEI_SERVICES **PeiServices)
{
  auto  *Ppi = static_cast<EFI_PEI_RESET_PPI *> (gCore->LocatePpi (gEfiPeiResetPpiGuid));

  // Recorded before the PPI is called, because that call may escape and not come back. This
  // service has no type argument, and the record says cold.
  gCore->mResets.push_back ({ "ResetSystem", EfiResetCold, EFI_SUCCESS, {}, Ppi != nullptr });
  if (Ppi != nullptr && Ppi->ResetSystem != nullptr) {
    Ppi->ResetSystem (PeiServices);
  }
  // Ends the run even when the PPI is absent or returns. Control passes this line when no run is
  // active, and the caller then gets EFI_DEVICE_ERROR.
  gCore->Escape ("reset");
  return EFI_DEVICE_ERROR;
}

VOID EFIAPI PeiCore::Impl::ResetSystem2 (EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData)
{
  auto  *Ppi = static_cast<EFI_PEI_RESET2_PPI *> (gCore->LocatePpi (gEfiPeiReset2PpiGuid));

  {
    // The inner scope ends Record's life before the PPI call and Escape, whose longjmp would skip
    // its destructor.
    PeiResetRecord  Record{ "ResetSystem2", ResetType, ResetStatus, {}, Ppi != nullptr };
    // Data of 1 MB or more is left out of the record, though the PPI below still receives the
    // original pointer and size.
    if (ResetData != nullptr && DataSize > 0 && DataSize < (1u << 20)) {
      Record.Data.assign (static_cast<uint8_t *> (ResetData), static_cast<uint8_t *> (ResetData) + DataSize);
    }
    gCore->mResets.push_back (std::move (Record));
  }
  if (Ppi != nullptr && Ppi->ResetSystem != nullptr) {
    Ppi->ResetSystem (ResetType, ResetStatus, DataSize, ResetData);
  }
  gCore->Escape ("reset");
}

}  // namespace emu
