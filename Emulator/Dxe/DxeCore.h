/** @file
  Private state of the boot-service emulator, shared by its source files.

  Handles, events, protocol registrations and images are host objects; the
  EFI_HANDLE, EFI_EVENT and registration values the firmware sees are their
  addresses, always checked against the live sets before use, so a stale or
  made-up value gives EFI_INVALID_PARAMETER instead of a crash.
**/
#ifndef FW_DXE_CORE_H_
#define FW_DXE_CORE_H_

#include <DxeEmulator.h>
#include <VirtualClock.h>

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

#include <csetjmp>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fw::dxe {

struct Event;
struct Handle;
struct Protocol;
struct ProtocolNotify;

struct GuidLess {
  bool operator() (const EFI_GUID &A, const EFI_GUID &B) const
  {
    return std::memcmp (&A, &B, sizeof (EFI_GUID)) < 0;
  }
};

// One OpenProtocol record of a protocol on a handle.
struct OpenEntry {
  EFI_HANDLE  Agent;
  EFI_HANDLE  Controller;
  UINT32      Attributes;
  UINT32      OpenCount;
};

// One protocol interface installed on one handle.
struct ProtocolInterface {
  Protocol              *Proto;
  VOID                  *Interface;
  uint64_t              Seq;        // install order, for the by-protocol searches
  std::list<OpenEntry>  Opens;
};

struct Handle {
  uint64_t                      Id;
  std::list<ProtocolInterface>  Protocols;  // in install order
};

// Every GUID ever installed or watched; its storage is stable so that
// ProtocolsPerHandle can hand out pointers to it.
struct Protocol {
  EFI_GUID                     Guid;
  std::list<ProtocolNotify *>  Notifies;
};

// A RegisterProtocolNotify registration: the interfaces installed since,
// not yet handed out by LocateHandle (ByRegisterNotify) or LocateProtocol.
struct ProtocolNotify {
  Protocol                                  *Proto;
  Event                                     *Ev;
  std::deque<std::pair<Handle *, VOID *>>   Pending;
};

struct Event {
  uint64_t          Id;
  UINT32            Type;
  EFI_TPL           NotifyTpl;
  EFI_EVENT_NOTIFY  Function;
  VOID              *Context;
  bool              HasGroup;
  EFI_GUID          Group;
  bool              Signaled;
  bool              Queued;        // notification waiting in the TPL queue
  uint64_t          QueuedAtNs;
  bool              TimerArmed;
  uint64_t          TimerDueNs;
  uint64_t          TimerPeriodNs; // 0: one shot
  uint64_t          TimerSeq;      // arming order, for timers due at the same time
  std::string       Creator;
};

struct Image {
  EFI_HANDLE                 Handle;
  std::string                Path;       // file the image was loaded from
  std::string                Name;       // file name without directory and ".so"
  std::string                TempCopy;   // private copy made for a second instance, removed at unload
  VOID                       *Dl;
  EFI_IMAGE_ENTRY_POINT      Entry;
  uintptr_t                  Base;
  uintptr_t                  End;
  EFI_LOADED_IMAGE_PROTOCOL  Loaded;
  std::vector<uint8_t>       FilePath;   // device path: file-path node + end
  std::vector<uint8_t>       FullPath;   // Loaded Image Device Path (FilePath when no other is known)
  bool                       Foreign;    // no module image: a boot loader (PE/COFF) kept as bytes
  std::vector<uint8_t>       Bytes;
  size_t                     ForeignIndex;
  bool                       Started;
  std::jmp_buf               *ExitJump;
  EFI_STATUS                 ExitStatus;
};

struct PoolBlock {
  uint8_t          *Base;
  uint64_t         Total;
  EFI_MEMORY_TYPE  Type;
};

struct PageRange {
  uint64_t         Pages;
  EFI_MEMORY_TYPE  Type;
};

// A piece of the platform's free system memory as the host holds it: at its
// own address (Host == Board) or, where the host cannot map it there, at a
// host address of its own.  Reserved without committing memory; pages are
// committed when they are allocated.
struct MemoryRegion {
  uint64_t  Board;
  uint64_t  Host;
  uint64_t  Length;
};

// A free range of the regions, by host address.
struct FreeRange {
  uint64_t  Length;
  uint64_t  Board;   // board address of its first byte
};

class Core : public ClockListener {
public:
  // ClockListener: timers.
  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;
  void     Advanced (uint64_t NowNs) override;

  EFI_SYSTEM_TABLE                  SystemTable;
  EFI_BOOT_SERVICES                 BootServices;
  EFI_RUNTIME_SERVICES              RuntimeServices;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_HANDLE                        CoreImage = nullptr;
  EFI_HANDLE                        ConsoleHandle = nullptr;

  // Handle database.
  std::vector<Handle *>                                   HandleOrder;
  std::unordered_set<Handle *>                            HandleSet;
  std::map<EFI_GUID, std::unique_ptr<Protocol>, GuidLess> Protocols;
  std::unordered_set<ProtocolNotify *>                    NotifySet;
  uint64_t                                                NextHandleId = 1;
  // Records of removed interfaces and closed opens, reused by the next
  // install or open, so that a driver that makes and ends a child on every
  // poll does not churn the host's heap.
  std::list<ProtocolInterface>                            SpareInterfaces;
  std::list<OpenEntry>                                    SpareOpens;

  // Events and TPL.
  std::unordered_set<Event *>  EventSet;
  std::vector<Event *>         EventOrder;
  std::vector<Event *>         NotifyQueue[TPL_HIGH_LEVEL + 1];   // oldest first; a few at most, storage kept
  EFI_TPL                      Tpl = TPL_APPLICATION;
  uint64_t                     NextEventId = 1;
  uint64_t                     NextTimerSeq = 1;
  uint64_t                     BlockedNotifyLimitNs;
  bool                         BootServicesExited = false;

  // Memory.
  std::map<uintptr_t, PoolBlock>  Pool;    // by buffer address
  std::vector<std::map<uintptr_t, PoolBlock>::node_type> SparePoolRecords;   // of freed blocks, for the next ones
  std::map<uint64_t, PageRange>   Pages;   // by first address
  std::vector<DxeMemoryRange>     MemoryDescription;   // what SetSystemMemory asked for (empty: the default)
  bool                            MemoryBuilt = false; // Regions match MemoryDescription
  std::vector<MemoryRegion>       Regions;
  std::vector<DxeMemoryRange>     Taken;   // ranges the description marks allocated already
  std::map<uint64_t, FreeRange>   Free;    // by host address
  uint64_t                        FreeBytes = 0;
  uint64_t                        PoolBytes = 0;       // framed pool blocks in use, counted against Free
  uint64_t                        AllocationCount = 0;
  uint64_t                        FailAt = 0;
  uint64_t                        MapKey = 1;

  // Images.
  std::vector<std::unique_ptr<Image>>  Images;
  std::vector<DxeForeignImage>         ForeignImages;
  std::function<EFI_STATUS (const DxeForeignImage &)> ForeignStarter;
  std::function<EFI_STATUS (const std::vector<uint8_t> &)> ForeignChecker;

  // Variables, time, reset.
  std::vector<DxeVariable>     Variables;
  std::vector<std::pair<std::u16string, EFI_GUID>>  LockedVariables;   // writes and deletes refused
  int64_t                      WallBaseSeconds;   // seconds since 1970 at virtual time 0
  int16_t                      TimeZone;
  uint8_t                      Daylight;
  uint64_t                     MonotonicCount = 0;
  std::vector<DxeResetRecord>  Resets;
  std::function<void (const DxeResetRecord &)> ResetHook;

  // Console and debug output.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_MODE      ConOutMode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL   ConIn;
  std::string                      Console;
  std::string                      Debug;
  FILE                             *ConsoleEcho = nullptr;
  FILE                             *DebugEcho = nullptr;

  // Trace.
  DxeTraceLog                         TraceLog;
  FILE                                *TraceEcho = nullptr;
  std::map<EFI_GUID, std::string, GuidLess> GuidNames;
  std::map<EFI_GUID, std::string, GuidLess> GuidTexts;   // unnamed GUIDs as text, made once
  std::string                         TraceScratch;
  std::vector<VOID *>                 CallerStack;
};

Core &C ();

// Records the return address of a service call so the trace can name the
// image that made it.
class CallerScope {
public:
  explicit CallerScope (VOID *ReturnAddress) { C ().CallerStack.push_back (ReturnAddress); }
  ~CallerScope () { C ().CallerStack.pop_back (); }
};
#define DXE_CALLER()  ::fw::dxe::CallerScope  CallerScope_ (__builtin_return_address (0))

// Reports a firmware error that a real machine would not survive (a TPL
// raised downwards, a notification that can never run) and stops.
[[noreturn]] void Fatal (const std::string &Message);

//
// Trace and names (DxeTrace.cpp).
//
void        TraceAdd (const char *Action, const std::string &Detail);
void        TraceAdd (const char *Action, const std::string &Detail, EFI_STATUS Status);
// A string to build a trace detail in, emptied; its storage is reused, so it
// is good until the next call.
std::string &TraceText ();
const std::string &CallerName ();
std::string ImageNameAt (uintptr_t Address);
std::string Hn (EFI_HANDLE Handle);     // "#N"
std::string En (const Event *Ev);       // "#eN"
const std::string &Gn (const EFI_GUID *Guid);  // GUID name
std::string TplName (EFI_TPL Tpl);
void        NameStandardGuids ();

//
// Handle database (DxeHandle.cpp).
//
Handle            *AsHandle (EFI_HANDLE Handle);
ProtocolInterface *FindInterface (Handle *H, const EFI_GUID *Guid);
Protocol          *GetProtocol (const EFI_GUID &Guid);
EFI_STATUS  InstallInterface (EFI_HANDLE *UserHandle, EFI_GUID *Guid, VOID *Interface, bool Notify);
EFI_STATUS  UninstallInterface (EFI_HANDLE UserHandle, EFI_GUID *Guid, VOID *Interface);
EFI_STATUS  OpenProtocolCore (EFI_HANDLE UserHandle, EFI_GUID *Guid, VOID **Interface, EFI_HANDLE Agent,
                              EFI_HANDLE Controller, UINT32 Attributes);
EFI_STATUS  CloseProtocolCore (EFI_HANDLE UserHandle, EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller);
EFI_STATUS  DisconnectUsers (Handle *H, ProtocolInterface *Pi);
EFI_STATUS  LocateDevicePathOf (EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
void        ResetHandles ();
void        RemoveNotifiesOfEvent (Event *Ev);
std::vector<EFI_HANDLE> ChildrenOf (Handle *Controller, EFI_HANDLE Agent);
void        InstallHandleServices (EFI_BOOT_SERVICES &Bs);

//
// Driver model (DxeDriverModel.cpp).
//
EFI_STATUS  ConnectControllerCore (EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                   EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive, unsigned Depth);
EFI_STATUS  DisconnectControllerCore (EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);
void        InstallDriverModelServices (EFI_BOOT_SERVICES &Bs);

//
// Events and TPL (DxeEvent.cpp).
//
Event       *AsEvent (EFI_EVENT Event);
EFI_STATUS  CreateEventCore (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, CONST VOID *Context,
                             CONST EFI_GUID *Group, EFI_EVENT *Event);
EFI_STATUS  SignalEventCore (Event *Ev);
EFI_STATUS  CloseEventCore (Event *Ev);
EFI_TPL     RaiseTplCore (EFI_TPL NewTpl);
void        RestoreTplCore (EFI_TPL OldTpl);
void        SignalGroup (const EFI_GUID &Group);
void        ResetEvents ();
void        InstallEventServices (EFI_BOOT_SERVICES &Bs);

//
// Memory (DxeMemory.cpp).
//
EFI_STATUS  AllocatePoolCore (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
EFI_STATUS  FreePoolCore (VOID *Buffer);
void        ResetMemory ();
void        InstallMemoryServices (EFI_BOOT_SERVICES &Bs);

//
// Images (DxeImage.cpp).
//
Image       *FindImage (EFI_HANDLE Handle);
EFI_STATUS  LoadImageFile (const std::string &Path, EFI_HANDLE Parent, EFI_HANDLE *ImageHandle);
EFI_STATUS  StartImageCore (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS  UnloadImageCore (EFI_HANDLE ImageHandle, bool CallUnload);
void        ResetImages ();
void        InstallImageServices (EFI_BOOT_SERVICES &Bs);

//
// Runtime services: variables, time, reset (DxeVariable.cpp, DxeRuntime.cpp).
//
void        InstallVariableServices (EFI_RUNTIME_SERVICES &Rt);
void        InstallRuntimeServices (EFI_RUNTIME_SERVICES &Rt);
void        ResetRuntime ();

//
// Console (DxeConsole.cpp).
//
void        InstallConsole ();

}  // namespace fw::dxe

#endif
