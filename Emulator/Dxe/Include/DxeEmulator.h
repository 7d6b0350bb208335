/** @file
  The host emulator of the UEFI boot-service phase.

  One EFI_SYSTEM_TABLE with real EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES
  tables, implemented on the host: the handle database and driver model,
  events and TPLs on the virtual clock (VirtualClock.h), pool and page
  memory, variables, time and reset, and module images loaded from their
  shared objects.  Module images see only the tables; tests and the runner
  use the C++ interface below to set the emulator up and look inside.

  There is one emulator per process (fw::Dxe ()).  Reset () returns it to a
  freshly booted state: every image unloaded, every handle, event, pool block
  and page given back, the variables cleared, the clock at 0.
**/
#ifndef FW_DXE_EMULATOR_H_
#define FW_DXE_EMULATOR_H_

#include <Uefi.h>

#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fw {

// One line of the emulator's trace: a protocol install, a locate, an event,
// an image load or start, a driver start, a variable write.
struct DxeTraceEntry {
  uint64_t    TimeNs;     // virtual time of the call
  std::string Caller;     // image that made the call ("host" for the emulator, tests or the runner)
  std::string Action;     // "InstallProtocol", "LocateProtocol", "SignalEvent", "StartImage", ...
  std::string Detail;     // handles as #N, events as #eN, GUIDs by name
  bool        HasStatus;
  EFI_STATUS  Status;
};

// The trace kept as a window of the newest entries: once it holds kWindow
// entries each new one takes the place of the oldest.  The entries' storage
// is made once and reused, so a long run's calls cost the host's heap
// nothing; indexes count from the oldest entry still kept.
class DxeTraceLog {
public:
  static constexpr size_t  kWindow = size_t (1) << 15;

  size_t   size () const { return Count; }
  bool     empty () const { return Count == 0; }
  // Entries made since the last clear, the ones the window dropped included.
  uint64_t Total () const { return Made; }

  const DxeTraceEntry &operator[] (size_t Index) const { return Slots[(First + Index) % Slots.size ()]; }
  const DxeTraceEntry &front () const { return (*this)[0]; }
  const DxeTraceEntry &back () const { return (*this)[Count - 1]; }

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type        = DxeTraceEntry;
    using difference_type   = std::ptrdiff_t;
    using pointer           = const DxeTraceEntry *;
    using reference         = const DxeTraceEntry &;

    const_iterator () : Log (nullptr), Index (0) {}
    const_iterator (const DxeTraceLog *Log, size_t Index) : Log (Log), Index (Index) {}
    const_iterator operator++ (int) { const_iterator Old = *this; Index++; return Old; }
    const DxeTraceEntry &operator* () const { return (*Log)[Index]; }
    const DxeTraceEntry *operator-> () const { return &(*Log)[Index]; }
    const_iterator &operator++ () { Index++; return *this; }
    bool operator== (const const_iterator &Other) const { return Index == Other.Index; }
    bool operator!= (const const_iterator &Other) const { return Index != Other.Index; }
  private:
    const DxeTraceLog  *Log;
    size_t             Index;
  };
  const_iterator begin () const { return const_iterator (this, 0); }
  const_iterator end () const { return const_iterator (this, Count); }

  // The slot of a new entry (the oldest one's when the window is full),
  // still holding what it held: the caller assigns every field.
  DxeTraceEntry &Add ();
  void           clear ();

private:
  std::vector<DxeTraceEntry>  Slots;
  size_t                      First = 0;
  size_t                      Count = 0;
  uint64_t                    Made = 0;
};

struct DxeVariable {
  std::u16string        Name;
  EFI_GUID              Guid;
  UINT32                Attributes;
  std::vector<uint8_t>  Data;
};

// An image LoadImage accepted that is no module image: a PE/COFF boot
// loader, typically read from a disk through Simple File System.
struct DxeForeignImage {
  EFI_HANDLE            Handle;     // its image handle while it is loaded
  std::string           FilePath;   // the file path of its device path (\EFI\Boot\bootx64.efi)
  EFI_HANDLE            Device;     // the handle of the file system it came from (or NULL)
  std::vector<uint8_t>  Bytes;
  bool                  Started;
};

// One range of the platform's memory as the boot-service phase finds it:
// EfiConventionalMemory for free system memory, any other type for memory
// the phase before allocated (it stays allocated).
struct DxeMemoryRange {
  uint64_t         Base;
  uint64_t         Length;
  EFI_MEMORY_TYPE  Type;
};

struct DxeResetRecord {
  uint64_t              TimeNs;
  EFI_RESET_TYPE        Type;
  EFI_STATUS            Status;
  std::vector<uint8_t>  Data;
};

class DxeEmulator {
public:
  static DxeEmulator &Instance ();

  // Back to a freshly booted boot-service phase (see the file comment).
  void Reset ();

  EFI_SYSTEM_TABLE      *SystemTable ();
  EFI_BOOT_SERVICES     *BootServices ();
  EFI_RUNTIME_SERVICES  *RuntimeServices ();
  // The image handle of the emulator itself (the agent of HandleProtocol).
  EFI_HANDLE            CoreImageHandle ();

  //
  // Images.  LoadImage makes the image handle (Loaded Image and Loaded
  // Image Device Path) without running anything; StartImage runs the image
  // glue (constructors, entry point, destructors on failure) and unloads the
  // image when the entry point fails.
  //
  EFI_STATUS  LoadImage (const std::string &Path, EFI_HANDLE *ImageHandle);
  EFI_STATUS  StartImage (EFI_HANDLE ImageHandle);
  EFI_STATUS  LoadAndStartImage (const std::string &Path, EFI_HANDLE *ImageHandle = nullptr);
  EFI_STATUS  UnloadImage (EFI_HANDLE ImageHandle);
  bool        IsImageLoaded (EFI_HANDLE ImageHandle) const;
  std::vector<EFI_HANDLE> LoadedImages () const;
  std::string ImageName (EFI_HANDLE ImageHandle) const;
  // Boot loaders (PE/COFF images) loaded since Reset.  StartImage of one
  // calls the starter (default: none; the start is recorded and returns
  // EFI_SUCCESS), then the image is unloaded as an application is.
  std::vector<DxeForeignImage> ForeignImages () const;
  void        SetForeignImageStarter (std::function<EFI_STATUS (const DxeForeignImage &)> Starter);
  // Checks a boot loader's bytes at LoadImage (default: none); an error
  // status refuses the image and LoadImage returns it.
  void        SetForeignImageChecker (std::function<EFI_STATUS (const std::vector<uint8_t> &)> Checker);

  //
  // Driver model.  ConnectAll connects every handle recursively, as a boot
  // manager does before it boots.
  //
  void        ConnectAll ();

  //
  // Events, TPL and time.
  //
  EFI_TPL     CurrentTpl () const;
  void        SignalEventGroup (const EFI_GUID &Group);
  uint64_t    NowNs () const;
  // Moves virtual time forward as a Stall would: timers that fall due fire
  // in time order and their notifications run when the TPL allows.
  void        AdvanceTime (uint64_t Ns);
  // A notification that waits longer than this (virtual time) because the
  // TPL never drops below its own is reported as a hang (default 10 s).
  void        SetBlockedNotifyLimitNs (uint64_t Ns);
  // Calendar time at virtual time 0 (GetTime adds the virtual time).
  void        SetWallClock (const EFI_TIME &Time);

  //
  // Memory.  Pool and pages come from the platform's system memory and
  // never exceed it: an allocation that does not fit fails with
  // EFI_OUT_OF_RESOURCES (EFI_NOT_FOUND for AllocateAddress and
  // AllocateMaxAddress), pool blocks and pages counted against the same free
  // memory.  Free ranges are reserved on the host at their own addresses
  // where the host allows it, so the addresses handed out are the board's.
  //
  // The platform's memory from the next Reset on: ranges as the hand-off's
  // resource descriptors and memory allocation HOBs give them (page-aligned
  // inwards).  An empty list selects DefaultSystemMemory ().
  void        SetSystemMemory (const std::vector<DxeMemoryRange> &Ranges);
  static std::vector<DxeMemoryRange> DefaultSystemMemory ();
  // Free system memory at boot (after Reset) and now, in bytes.
  uint64_t    SystemMemoryBytes () const;
  uint64_t    FreeMemoryBytes () const;
  // The part of SystemMemoryBytes () the host holds at its own addresses.
  uint64_t    BoardMemoryBytes () const;
  // True when [Address, Address + Length) is free-at-boot system memory
  // mapped at its own address (an address of the board).
  bool        IsBoardMemory (uint64_t Address, uint64_t Length) const;
  // The Nth pool or page allocation from now on fails with
  // EFI_OUT_OF_RESOURCES (1 = the next one); 0 cancels.
  void        FailNthAllocation (uint64_t N);
  // Pool and page allocations attempted since Reset.
  uint64_t    AllocationCount () const;
  size_t      PoolBlocksInUse () const;
  uint64_t    PagesInUse () const;

  //
  // Variables.
  //
  bool        FindVariable (const std::u16string &Name, const EFI_GUID &Guid, DxeVariable *Variable) const;
  // Direct write, bypassing the attribute rules of SetVariable.
  void        PutVariable (const DxeVariable &Variable);
  void        RemoveVariable (const std::u16string &Name, const EFI_GUID &Guid);
  // From now on until Reset, SetVariable of that name refuses every write
  // and delete with EFI_WRITE_PROTECTED, as a locked variable does.
  void        LockVariable (const std::u16string &Name, const EFI_GUID &Guid);
  std::vector<DxeVariable> Variables () const;
  // Saves the non-volatile variables to a file, or loads them from one
  // (replacing the non-volatile variables held now).  False and a reason on
  // error; a damaged file changes nothing.
  bool        SaveVariables (const std::string &Path, std::string *Error) const;
  bool        LoadVariables (const std::string &Path, std::string *Error);

  //
  // ResetSystem is recorded; the hook (if any) runs after the record is
  // made.  Without a hook ResetSystem returns to its caller.
  //
  const std::vector<DxeResetRecord> &Resets () const;
  void        SetResetHook (std::function<void (const DxeResetRecord &)> Hook);

  //
  // Text the firmware wrote on the console (ConOut and StdErr), as UTF-8,
  // and the modules' debug output.  Echo copies them to a stream as they
  // come (nullptr: no echo).
  //
  std::string ConsoleText () const;
  std::string DebugText () const;
  void        SetConsoleEcho (FILE *Stream);
  void        SetDebugEcho (FILE *Stream);

  //
  // Trace.
  //
  const DxeTraceLog &Trace () const;
  void        ClearTrace ();
  // Prints each trace entry as it is made (nullptr: off).
  void        SetTraceEcho (FILE *Stream);
  static std::string FormatTraceEntry (const DxeTraceEntry &Entry);
  void        PrintTrace (FILE *Stream) const;
  // Names used for GUIDs in the trace; the UEFI protocols this tree defines
  // are named already.
  void        NameGuid (const EFI_GUID &Guid, const std::string &Name);
  std::string GuidName (const EFI_GUID &Guid) const;
  // "#N": handles are numbered in creation order from 1 after each Reset.
  std::string HandleName (EFI_HANDLE Handle) const;

  //
  // Handle database views for tests and the runner.
  //
  std::vector<EFI_HANDLE> Handles () const;
  std::vector<EFI_GUID>   ProtocolsOn (EFI_HANDLE Handle) const;

private:
  DxeEmulator () = default;
};

inline DxeEmulator &Dxe () { return DxeEmulator::Instance (); }

std::string StatusName (EFI_STATUS Status);
std::string GuidToString (const EFI_GUID &Guid);
bool        GuidEqual (const EFI_GUID &A, const EFI_GUID &B);

}  // namespace fw

#endif
