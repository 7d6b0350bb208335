/** @file
  The boot-service emulator: the system table, Reset, the services that
  belong to no larger group (configuration tables, ExitBootServices, CRC,
  memory copy, watchdog, monotonic count), the console and the time part of
  the host interface.
**/
#include "DxeCore.h"

#include <FwHostInterface.h>
#include <Library/UefiLib.h>

#include <cstdlib>

namespace fw::dxe {

namespace {

// Ten seconds of virtual time. Reset puts this value back, so a limit given to
// SetBlockedNotifyLimitNs lasts until the next Reset.
constexpr uint64_t  kDefaultBlockedNotifyLimitNs = 10 * kNsPerS;
constexpr UINT32    kFirmwareRevision            = 0x00010000;

CHAR16  gFirmwareVendor[] = u"Emulated Firmware";

EFI_LOADED_IMAGE_PROTOCOL  gCoreLoadedImage;

Core *gCore = nullptr;

// Table-driven CRC-32, least significant bit first, with the register inverted at the start and at
// the end. The nine ASCII bytes "123456789" give 0xCBF43926; a Size of 0 gives 0, because the two
// inversions cancel.
UINT32 Crc32 (const VOID *Data, UINTN Size)
{
  static UINT32  Table[256];
  static bool    Ready = false;

  // The table is built on the first call and kept for later ones. An entry is the result of
  // shifting its index through eight single-bit steps.
  if (!Ready) {
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32  Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
      }
      Table[Index] = Value;
    }
    Ready = true;
  }
  UINT32  Crc = 0xFFFFFFFFU;
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc = Table[(Crc ^ ((const UINT8 *)Data)[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFU;
}

// HeaderSize must be set and the table filled before this call, because the sum covers the whole
// table and not just its header. Any later change to a covered field needs another call.
void SetHeaderCrc (EFI_TABLE_HEADER *Header)
{
  // The field lies inside the summed range, so it has to be zero while the sum is taken.
  Header->CRC32 = 0;
  Header->CRC32 = Crc32 (Header, Header->HeaderSize);
}

// Converts UTF-16 to UTF-8, stopping at the terminator or after Limit CHAR16 units, whichever
// comes first. A surrogate pair uses up two of those units.
std::string Utf8 (const CHAR16 *Text, size_t Limit)
{
  std::string  Out;
  for (size_t Index = 0; Index < Limit && Text[Index] != 0; Index++) {
    uint32_t  Code = Text[Index];
    // The bound on Index + 1 keeps the look-ahead inside Limit. The pair D83D DE00 becomes 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, which leaves below as the four bytes F0 9F 98 80.
    if ((Code >= 0xD800) && (Code < 0xDC00) && (Index + 1 < Limit) && (Text[Index + 1] >= 0xDC00) &&
        (Text[Index + 1] < 0xE000))
    {
      Code = 0x10000 + ((Code - 0xD800) << 10) + (Text[Index + 1] - 0xDC00);
      Index++;
    }
    if (Code < 0x80) {
      Out.push_back ((char)Code);
    } else if (Code < 0x800) {
      Out.push_back ((char)(0xC0 | (Code >> 6)));
      Out.push_back ((char)(0x80 | (Code & 0x3F)));
    } else if (Code < 0x10000) {
      // Three-byte form: 0x20AC gives E2 82 AC.
      Out.push_back ((char)(0xE0 | (Code >> 12)));
      Out.push_back ((char)(0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back ((char)(0x80 | (Code & 0x3F)));
    } else {
      Out.push_back ((char)(0xF0 | (Code >> 18)));
      Out.push_back ((char)(0x80 | ((Code >> 12) & 0x3F)));
      Out.push_back ((char)(0x80 | ((Code >> 6) & 0x3F)));
      Out.push_back ((char)(0x80 | (Code & 0x3F)));
    }
  }
  return Out;
}

//
// Boot services of no larger group.
//

EFI_STATUS EFIAPI InstallConfigurationTable (IN EFI_GUID *Guid, IN VOID *Table)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto  It = Cr.ConfigTables.begin ();
  while ((It != Cr.ConfigTables.end ()) && !GuidEqual (It->VendorGuid, *Guid)) {
    ++It;
  }
  EFI_STATUS  Status = EFI_SUCCESS;
  if (Table == nullptr) {
    if (It == Cr.ConfigTables.end ()) {
      Status = EFI_NOT_FOUND;
    } else {
      Cr.ConfigTables.erase (It);
    }
  } else if (It != Cr.ConfigTables.end ()) {
    It->VendorTable = Table;
  } else {
    Cr.ConfigTables.push_back ({ *Guid, Table });
  }
  TraceAdd ("InstallConfigTable", Gn (Guid) + (Table == nullptr ? " (remove)" : ""), Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The vector may have moved its storage or changed its length, so both fields are set again
  // after each successful change. Firmware that kept the old array pointer must read it anew from
  // the system table.
  Cr.SystemTable.NumberOfTableEntries = Cr.ConfigTables.size ();
  Cr.SystemTable.ConfigurationTable   = Cr.ConfigTables.empty () ? nullptr : Cr.ConfigTables.data ();
  // The entry count and the array pointer are covered by the checksum, so this has to follow them.
  // Listeners signaled below then find a consistent table.
  SetHeaderCrc (&Cr.SystemTable.Hdr);
  //
  // Code waiting for the table listens to the event group of its GUID.
  //
  SignalGroup (*Guid);
  return EFI_SUCCESS;
}

// Succeeds only with the current map key, so a caller whose memory map is out of date must fetch
// it again and retry. Nothing is signaled on the failing path.
EFI_STATUS EFIAPI ExitBootServices (IN EFI_HANDLE ImageHandle, IN UINTN MapKey)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if (MapKey != Cr.MapKey) {
    TraceAdd ("ExitBootServices", "stale map key", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  TraceAdd ("ExitBootServices", "by " + Hn (ImageHandle), EFI_SUCCESS);
  // Listeners are signaled while BootServicesExited is still false. Those whose TPL is above the
  // current one run inside this call; others stay queued.
  SignalGroup (gEfiEventExitBootServicesGuid);
  Cr.BootServicesExited = true;
  return EFI_SUCCESS;
}

// Hands out the old value and then increments, so successive calls return successive numbers.
EFI_STATUS EFIAPI GetNextMonotonicCount (OUT UINT64 *Count)
{
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = C ().MonotonicCount++;
  return EFI_SUCCESS;
}

// Checks and traces the request but arms no timer, so a watchdog never expires here. A nonzero
// Timeout needs a code above 0xFFFF: 0xFFFF is refused and 0x10000 accepted. With Timeout 0 the
// code is not checked.
EFI_STATUS EFIAPI SetWatchdogTimer (IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                    IN CHAR16 *WatchdogData OPTIONAL)
{
  DXE_CALLER ();
  if ((Timeout != 0) && (WatchdogCode <= 0xFFFF)) {
    return EFI_INVALID_PARAMETER;
  }
  TraceAdd ("SetWatchdogTimer", Timeout == 0 ? std::string ("off") : std::to_string (Timeout) + " s", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32 (IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32Out)
{
  if ((Data == nullptr) || (DataSize == 0) || (Crc32Out == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32 (Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemService (IN VOID *Destination, IN VOID *Source, IN UINTN Length)
{
  // With a Length of 0 the pointers are not used at all, so they may be null. Otherwise memmove is
  // needed because the two ranges may overlap.
  if (Length != 0) {
    std::memmove (Destination, Source, Length);
  }
}

VOID EFIAPI SetMemService (IN VOID *Buffer, IN UINTN Size, IN UINT8 Value)
{
  if (Size != 0) {
    std::memset (Buffer, Value, Size);
  }
}

//
// Console: text output is kept (and echoed when asked); there is no
// keyboard, so no key ever arrives.
//

EFI_STATUS EFIAPI TextReset (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputString (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String)
{
  Core  &Cr = C ();

  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // At most 1 << 20 CHAR16 units of one string are kept; the limit bounds the scan of a string
  // that has no terminator nearby.
  std::string  Text = Utf8 (String, 1 << 20);
  Cr.Console += Text;
  if (Cr.ConsoleEcho != nullptr) {
    // The echo is flushed after every string, so the text is visible even if the run stops right
    // afterwards.
    std::fputs (Text.c_str (), Cr.ConsoleEcho);
    std::fflush (Cr.ConsoleEcho);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextTestString (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String)
{
  return EFI_SUCCESS;
}

// There is one mode, number 0, of 80 by 25. TextSetMode and TextSetCursorPosition rely on the same
// numbers, so a change here has to be made there too.
EFI_STATUS EFIAPI TextQueryMode (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber, OUT UINTN *Columns,
                                 OUT UINTN *Rows)
{
  if ((Columns == nullptr) || (Rows == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  *Columns = 80;
  *Rows    = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetMode (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber)
{
  return (ModeNumber == 0) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TextSetAttribute (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Attribute)
{
  // Only the low seven bits are kept: 0x1F stays 0x1F, while 0xFF becomes 0x7F.
  C ().ConOutMode.Attribute = (INT32)(Attribute & 0x7F);
  return EFI_SUCCESS;
}

// Only the cursor goes home. The collected console text stays, so ConsoleText still returns what
// was printed before the clear.
EFI_STATUS EFIAPI TextClearScreen (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  C ().ConOutMode.CursorColumn = 0;
  C ().ConOutMode.CursorRow    = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetCursorPosition (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Column, IN UINTN Row)
{
  // Positions count from zero, so column 79 and row 24 are the last ones accepted. A refused
  // position leaves the cursor where it was.
  if ((Column >= 80) || (Row >= 25)) {
    return EFI_UNSUPPORTED;
  }
  C ().ConOutMode.CursorColumn = (INT32)Column;
  C ().ConOutMode.CursorRow    = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextEnableCursor (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN Visible)
{
  C ().ConOutMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InputReset (IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InputReadKey (IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key)
{
  return (Key == nullptr) ? EFI_INVALID_PARAMETER : EFI_NOT_READY;
}

//
// The time part of the host interface, used until a machine model installs
// the whole interface (it then shares the same virtual clock).
//

VOID HostMicroSecondDelay (UINT64 MicroSeconds)
{
  // A product that would overflow is clamped to UINT64_MAX instead of wrapping round to a short
  // delay.
  VirtualClock::Instance ().Advance (MicroSeconds > UINT64_MAX / kNsPerUs ? UINT64_MAX : MicroSeconds * kNsPerUs);
}

// The count is in nanoseconds, which is why HostPerformanceFrequency returns kNsPerS. The two must
// change together.
UINT64 HostPerformanceCounter (VOID)
{
  return VirtualClock::Instance ().Read ();
}

UINT64 HostPerformanceFrequency (VOID)
{
  return kNsPerS;
}

VOID HostPause (VOID)
{
  // The value read is dropped; the read is made for its effect on the clock, so that a loop which
  // merely pauses still lets virtual time pass.
  VirtualClock::Instance ().Read ();
}

VOID HostDeadLoop (VOID)
{
  VirtualClock::Hang ("CpuDeadLoop: the firmware stopped for good");
}

VOID HostDebugWrite (UINT32 ErrorLevel, CONST CHAR8 *Text)
{
  Core  &Cr = C ();

  if (Text == nullptr) {
    return;
  }
  Cr.Debug += Text;
  if (Cr.DebugEcho != nullptr) {
    std::fputs (Text, Cr.DebugEcho);
    std::fflush (Cr.DebugEcho);
  }
}

// Ends in Fatal like other unrecoverable errors, with "?" in place of a missing file name or
// description.
VOID HostAssertFailed (CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description)
{
  Fatal (std::string ("ASSERT ") + (File != nullptr ? File : "?") + "(" + std::to_string (Line) +
         "): " + (Description != nullptr ? Description : "?"));
}

// The value-initialized structure leaves operations not listed here null. ReadTsc and
// PerformanceCounter share one function, so both time sources agree. Reset compares against this
// object's address to recognize its own table.
const FW_HOST_OPS  gDxeHostOps = [] {
  FW_HOST_OPS  Ops{};
  Ops.ReadTsc              = HostPerformanceCounter;
  Ops.DeadLoop             = HostDeadLoop;
  Ops.Pause                = HostPause;
  Ops.MicroSecondDelay     = HostMicroSecondDelay;
  Ops.PerformanceCounter   = HostPerformanceCounter;
  Ops.PerformanceFrequency = HostPerformanceFrequency;
  Ops.DebugWrite           = HostDebugWrite;
  Ops.AssertFailed         = HostAssertFailed;
  return Ops;
} ();

// Fills the service tables, the console and the system table inside the one Core object. It
// creates an event and installs protocols, so Reset has to empty the event and handle state first.
void BuildTables ()
{
  Core  &Cr = C ();

  std::memset (&Cr.BootServices, 0, sizeof (Cr.BootServices));
  Cr.BootServices.Hdr = { EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (EFI_BOOT_SERVICES), 0, 0 };
  InstallEventServices (Cr.BootServices);
  InstallMemoryServices (Cr.BootServices);
  InstallHandleServices (Cr.BootServices);
  InstallDriverModelServices (Cr.BootServices);
  InstallImageServices (Cr.BootServices);
  Cr.BootServices.InstallConfigurationTable = InstallConfigurationTable;
  Cr.BootServices.ExitBootServices          = ExitBootServices;
  Cr.BootServices.GetNextMonotonicCount     = GetNextMonotonicCount;
  Cr.BootServices.SetWatchdogTimer          = SetWatchdogTimer;
  Cr.BootServices.CalculateCrc32            = CalculateCrc32;
  Cr.BootServices.CopyMem                   = CopyMemService;
  Cr.BootServices.SetMem                    = SetMemService;
  // This must come after the last service pointer is stored, or the checksum would not match the
  // table.
  SetHeaderCrc (&Cr.BootServices.Hdr);

  std::memset (&Cr.RuntimeServices, 0, sizeof (Cr.RuntimeServices));
  Cr.RuntimeServices.Hdr = { EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                             sizeof (EFI_RUNTIME_SERVICES), 0, 0 };
  InstallRuntimeServices (Cr.RuntimeServices);
  SetHeaderCrc (&Cr.RuntimeServices.Hdr);

  Cr.ConOutMode = { 1, 0, 0x07, 0, 0, TRUE };
  Cr.ConOut     = { TextReset, TextOutputString, TextTestString, TextQueryMode, TextSetMode, TextSetAttribute,
                    TextClearScreen, TextSetCursorPosition, TextEnableCursor, &Cr.ConOutMode };
  EFI_EVENT  WaitForKey = nullptr;
  // Type 0 asks for no notification, so the null function and TPL 0 pass the checks of
  // CreateEventCore. A WaitForEvent on this event alone, with no timer armed, ends in the hang
  // report.
  CreateEventCore (0, 0, nullptr, nullptr, nullptr, &WaitForKey);
  Cr.ConIn = { InputReset, InputReadKey, WaitForKey };

  //
  // The emulator's own image handle and the console handle.
  //
  std::memset (&gCoreLoadedImage, 0, sizeof (gCoreLoadedImage));
  gCoreLoadedImage.Revision      = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  // Only the address is stored, so it does not matter that the system table is filled further
  // down.
  gCoreLoadedImage.SystemTable   = &Cr.SystemTable;
  gCoreLoadedImage.ImageCodeType = EfiBootServicesCode;
  gCoreLoadedImage.ImageDataType = EfiBootServicesData;
  Cr.CoreImage = nullptr;
  InstallInterface (&Cr.CoreImage, &gEfiLoadedImageProtocolGuid, &gCoreLoadedImage, false);
  Cr.ConsoleHandle = nullptr;
  InstallInterface (&Cr.ConsoleHandle, &gEfiSimpleTextInProtocolGuid, &Cr.ConIn, false);
  // Uses the handle left by the call above, so input and output share one console handle. The
  // system table also names it for standard error.
  InstallInterface (&Cr.ConsoleHandle, &gEfiSimpleTextOutProtocolGuid, &Cr.ConOut, false);

  // Clearing the list goes together with zeroing the system table, which leaves its entry count 0
  // and its array pointer null.
  Cr.ConfigTables.clear ();
  std::memset (&Cr.SystemTable, 0, sizeof (Cr.SystemTable));
  Cr.SystemTable.Hdr = { EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof (EFI_SYSTEM_TABLE), 0, 0 };
  Cr.SystemTable.FirmwareVendor      = gFirmwareVendor;
  Cr.SystemTable.FirmwareRevision    = kFirmwareRevision;
  Cr.SystemTable.ConsoleInHandle     = Cr.ConsoleHandle;
  Cr.SystemTable.ConIn               = &Cr.ConIn;
  Cr.SystemTable.ConsoleOutHandle    = Cr.ConsoleHandle;
  Cr.SystemTable.ConOut              = &Cr.ConOut;
  Cr.SystemTable.StandardErrorHandle = Cr.ConsoleHandle;
  Cr.SystemTable.StdErr              = &Cr.ConOut;
  Cr.SystemTable.RuntimeServices     = &Cr.RuntimeServices;
  Cr.SystemTable.BootServices        = &Cr.BootServices;
  SetHeaderCrc (&Cr.SystemTable.Hdr);
}

}  // namespace

// Creates the shared state on first use. gCore is never freed or replaced, so references to it and
// addresses inside it hold until the process ends, across every Reset.
Core &C ()
{
  if (gCore == nullptr) {
    gCore = new Core ();
  }
  return *gCore;
}

void Fatal (const std::string &Message)
{
  VirtualClock::Hang (Message);
}

}  // namespace fw::dxe

namespace fw {

DxeEmulator &DxeEmulator::Instance ()
{
  static DxeEmulator  Emulator;
  static bool         Booted = false;

  if (!Booted) {
    // Set before Reset, so that a call to Instance from within Reset returns the object instead of
    // resetting again without end.
    Booted = true;
    Emulator.Reset ();
  }
  return Emulator;
}

// Returns the emulator to its start state. Events, handles and images of the previous run are gone
// afterwards, so pointers to them must not be used again, while the addresses of the three tables
// stay the same.
void DxeEmulator::Reset ()
{
  using namespace dxe;
  Core  &Cr = C ();

  //
  // Nothing may run while the world is torn down.
  //
  ResetEvents ();
  ResetHandles ();
  ResetImages ();
  ResetMemory ();
  ResetRuntime ();
  Cr.CallerStack.clear ();
  Cr.ResetHook = nullptr;
  NameStandardGuids ();

  VirtualClock  &Clock = VirtualClock::Instance ();
  Clock.Reset ();
  // Removing before adding keeps a single registration however often Reset runs; a second one
  // would deliver clock callbacks twice.
  Clock.RemoveListener (&Cr);
  Clock.AddListener (&Cr);
  Cr.BlockedNotifyLimitNs = kDefaultBlockedNotifyLimitNs;

  BuildTables ();

  const FW_HOST_OPS  *Ops = FwHostGetOps ();
  // The time operations are installed when there are none or when they are already these.
  // Operations set by a machine model are left in place.
  if ((Ops == nullptr) || (Ops == &gDxeHostOps)) {
    FwHostSetOps (&gDxeHostOps);
  }

  // Cleared after BuildTables, so the trace entries made while building, such as the one for the
  // key event, do not show up in the log of the new run.
  Cr.Console.clear ();
  Cr.Debug.clear ();
  Cr.TraceLog.clear ();
  Cr.AllocationCount = 0;
  Cr.FailAt          = 0;
}

EFI_SYSTEM_TABLE *DxeEmulator::SystemTable ()
{
  return &dxe::C ().SystemTable;
}

EFI_BOOT_SERVICES *DxeEmulator::BootServices ()
{
  return &dxe::C ().BootServices;
}

EFI_RUNTIME_SERVICES *DxeEmulator::RuntimeServices ()
{
  return &dxe::C ().RuntimeServices;
}

// BuildTables makes this handle anew, so fetch it again after a Reset.
EFI_HANDLE DxeEmulator::CoreImageHandle ()
{
  return dxe::C ().CoreImage;
}

EFI_TPL DxeEmulator::CurrentTpl () const
{
  return dxe::C ().Tpl;
}

void DxeEmulator::SignalEventGroup (const EFI_GUID &Group)
{
  dxe::SignalGroup (Group);
}

uint64_t DxeEmulator::NowNs () const
{
  return VirtualClock::Instance ().NowNs ();
}

void DxeEmulator::AdvanceTime (uint64_t Ns)
{
  VirtualClock::Instance ().Advance (Ns);
}

void DxeEmulator::SetBlockedNotifyLimitNs (uint64_t Ns)
{
  dxe::C ().BlockedNotifyLimitNs = Ns;
}

// Returns a copy, which later output or a Reset does not change.
std::string DxeEmulator::ConsoleText () const
{
  return dxe::C ().Console;
}

std::string DxeEmulator::DebugText () const
{
  return dxe::C ().Debug;
}

// Null turns the echo off. The stream is not closed here and has to stay open for as long as it is
// set.
void DxeEmulator::SetConsoleEcho (FILE *Stream)
{
  dxe::C ().ConsoleEcho = Stream;
}

void DxeEmulator::SetDebugEcho (FILE *Stream)
{
  dxe::C ().DebugEcho = Stream;
}

std::vector<EFI_HANDLE> DxeEmulator::Handles () const
{
  return std::vector<EFI_HANDLE> (dxe::C ().HandleOrder.begin (), dxe::C ().HandleOrder.end ());
}

// A handle that AsHandle does not accept gives an empty list, the same as a handle without
// protocols.
std::vector<EFI_GUID> DxeEmulator::ProtocolsOn (EFI_HANDLE Handle) const
{
  std::vector<EFI_GUID>  Guids;
  dxe::Handle            *H = dxe::AsHandle (Handle);
  if (H != nullptr) {
    for (auto &Pi : H->Protocols) {
      Guids.push_back (Pi.Proto->Guid);
    }
  }
  return Guids;
}

}  // namespace fw
