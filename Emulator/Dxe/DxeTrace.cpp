/** @file
  The emulator's trace: protocol installs, locates, events, images, driver
  starts and variable writes, each with the virtual time and the image that
  made the call.  Also the names the trace uses for GUIDs, handles, events,
  TPLs and status codes.
**/
#include "DxeCore.h"


#include <cinttypes>

namespace fw {

// The 36 characters of the text and its NUL fit the 40-byte buffer. The first three fields print
// as numbers and Data4 byte by byte, with a dash after its second byte.
std::string GuidToString (const EFI_GUID &Guid)
{
  char  Text[40];

  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                 Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                 Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

bool GuidEqual (const EFI_GUID &A, const EFI_GUID &B)
{
  // EFI_GUID is 16 bytes with no padding between its fields, so comparing the raw bytes is the
  // same as comparing the fields.
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// The top bit tells an error from a warning and the remaining bits index the matching table.
// EFI_NOT_FOUND, for example, is the top bit plus 14, and Errors[14] is "Not Found". A code
// outside its table is printed in hex.
std::string StatusName (EFI_STATUS Status)
{
  // The position in the table is the status code, so the reserved entries must stay to keep the
  // later names in place.
  static const char *const  Errors[] = {
    "Success", "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size",
    "Buffer Too Small", "Not Ready", "Device Error", "Write Protected", "Out of Resources",
    "Volume Corrupt", "Volume Full", "No Media", "Media changed", "Not Found", "Access Denied",
    "No Response", "No mapping", "Time out", "Not started", "Already started", "Aborted",
    "ICMP Error", "TFTP Error", "Protocol Error", "Incompatible Version", "Security Violation",
    "CRC Error", "End of Media", "Reserved (29)", "Reserved (30)", "End of File",
    "Invalid Language", "Compromised Data", "Reserved (34)", "HTTP Error"
  };
  static const char *const  Warnings[] = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
    "Warning Buffer Too Small", "Warning Stale Data"
  };
  UINTN  Code = Status & ~MAX_BIT;

  if (EFI_ERROR (Status)) {
    // Code 0 with the error bit set must not print as "Success", so it falls through to the hex
    // text "Error 0x0".
    if ((Code > 0) && (Code < ARRAY_SIZE (Errors))) {
      return Errors[Code];
    }
  } else if (Code < ARRAY_SIZE (Warnings)) {
    return Warnings[Code];
  }
  char  Text[32];
  std::snprintf (Text, sizeof (Text), "%s 0x%" PRIX64, EFI_ERROR (Status) ? "Error" : "Warning",
                 (uint64_t)Code);
  return Text;
}

// Builds one line without the newline: time, caller, action, detail and, if the entry has one, the
// status. It reads only the entry, so the echo and PrintTrace give the same text for the same
// entry.
std::string DxeEmulator::FormatTraceEntry (const DxeTraceEntry &Entry)
{
  char  Head[64];

  // Seconds and whole microseconds; the rest is cut off, not rounded. 1234567890 ns prints as "[
  // 1.234567] ".
  std::snprintf (Head, sizeof (Head), "[%5" PRIu64 ".%06" PRIu64 "] ", Entry.TimeNs / kNsPerS,
                 (Entry.TimeNs % kNsPerS) / kNsPerUs);
  std::string  Line = Head;
  std::string  Caller = Entry.Caller;
  // Padding lines up the columns. The size check matters because resize would cut a longer name
  // down to 22 characters.
  if (Caller.size () < 22) {
    Caller.resize (22, ' ');
  }
  std::string  Action = Entry.Action;
  if (Action.size () < 20) {
    Action.resize (20, ' ');
  }
  Line += Caller + " " + Action + " " + Entry.Detail;
  if (Entry.HasStatus) {
    Line += " = " + StatusName (Entry.Status);
  }
  return Line;
}

namespace dxe {

// Both TraceAdd overloads end here. The log hands out a slot that may still hold an old entry, so
// all six fields are assigned, and assign lets the strings reuse the room they have. The echo
// comes last because it formats the finished entry.
static void TracePush (const char *Action, const std::string &Detail, bool HasStatus, EFI_STATUS Status)
{
  Core           &Cr = C ();
  DxeTraceEntry  &Entry = Cr.TraceLog.Add ();

  Entry.TimeNs = VirtualClock::Instance ().NowNs ();
  Entry.Caller.assign (CallerName ());
  Entry.Action.assign (Action);
  Entry.Detail.assign (Detail);
  Entry.HasStatus = HasStatus;
  Entry.Status = Status;
  if (Cr.TraceEcho != nullptr) {
    std::fprintf (Cr.TraceEcho, "%s\n", DxeEmulator::FormatTraceEntry (Entry).c_str ());
    // Flushed line by line, so the echo is complete up to the last call even if the process stops
    // abruptly.
    std::fflush (Cr.TraceEcho);
  }
}

void TraceAdd (const char *Action, const std::string &Detail)
{
  // The status is only a filler here: HasStatus is false, so the formatter leaves it out.
  TracePush (Action, Detail, false, EFI_SUCCESS);
}

void TraceAdd (const char *Action, const std::string &Detail, EFI_STATUS Status)
{
  TracePush (Action, Detail, true, Status);
}

// Hands out one shared string, emptied but with its storage kept, to build a detail in without a
// new allocation. A second call empties the text of the first, so a text must be used up before
// the next one is begun.
std::string &TraceText ()
{
  std::string  &Text = C ().TraceScratch;

  Text.clear ();
  return Text;
}

// An image covers Base up to but not including End. An address in no image gives an empty name,
// whereas CallerName answers "host".
std::string ImageNameAt (uintptr_t Address)
{
  for (const auto &Img : C ().Images) {
    if ((Address >= Img->Base) && (Address < Img->End)) {
      return Img->Name;
    }
  }
  return "";
}

const std::string &CallerName ()
{
  static const std::string  kHost = "host";
  Core                      &Cr = C ();
  //
  // The innermost call that came from an image names the caller; a service
  // the emulator calls on its own (a timer notification, a driver started by
  // ConnectController from the host) is the host's.
  //
  if (!Cr.CallerStack.empty ()) {
    uintptr_t  Address = (uintptr_t)Cr.CallerStack.back ();
    for (const auto &Img : Cr.Images) {
      if ((Address >= Img->Base) && (Address < Img->End)) {
        return Img->Name.empty () ? kHost : Img->Name;
      }
    }
  }
  return kHost;
}

// The names follow the header's "#N" form. A value that AsHandle does not recognize is printed as
// "#?" and the pointer, so a stale or bad handle can still be traced.
std::string Hn (EFI_HANDLE UserHandle)
{
  if (UserHandle == nullptr) {
    return "NULL";
  }
  Handle  *H = AsHandle (UserHandle);
  if (H == nullptr) {
    char  Text[32];
    std::snprintf (Text, sizeof (Text), "#?%p", UserHandle);
    return Text;
  }
  return "#" + std::to_string (H->Id);
}

std::string En (const Event *Ev)
{
  return Ev == nullptr ? std::string ("NULL") : "#e" + std::to_string (Ev->Id);
}

// Given names are looked up before the cached hex texts, so a name added by NameGuid takes effect
// even for a GUID already printed as hex. The hex text is made once per GUID and kept, which lets
// the function return a reference.
const std::string &Gn (const EFI_GUID *Guid)
{
  static const std::string  kNull = "NULL";

  if (Guid == nullptr) {
    return kNull;
  }
  auto  It = C ().GuidNames.find (*Guid);
  if (It != C ().GuidNames.end ()) {
    return It->second;
  }
  auto  Text = C ().GuidTexts.find (*Guid);
  if (Text == C ().GuidTexts.end ()) {
    Text = C ().GuidTexts.emplace (*Guid, GuidToString (*Guid)).first;
  }
  return Text->second;
}

std::string TplName (EFI_TPL Tpl)
{
  switch (Tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK:    return "TPL_CALLBACK";
    case TPL_NOTIFY:      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:  return "TPL_HIGH_LEVEL";
    default:              return "TPL " + std::to_string (Tpl);
  }
}

// Starts the name table afresh, so names added through NameGuid before this call are gone
// afterwards.
void NameStandardGuids ()
{
  struct Named {
    const char  *Name;
    EFI_GUID    Guid;
  };
  static const Named  kNames[] = {
#include "DxeGuidNames.inc"
    { nullptr, {} }
  };
  auto  &Names = C ().GuidNames;

  Names.clear ();
  for (const Named &Entry : kNames) {
    // Skips the closing entry of the table, which has no name.
    if (Entry.Name != nullptr) {
      Names[Entry.Guid] = Entry.Name;
    }
  }
}

}  // namespace dxe

// Works in three stages: reuse slots left from before a clear, grow until the window is full, then
// overwrite the oldest. With kWindow at 32768, entry 32769 takes slot 0 and First becomes 1. The
// reference is good until the window comes round to that slot again.
DxeTraceEntry &DxeTraceLog::Add ()
{
  Made++;
  // True only after a clear, when slots exist that hold no current entry.
  if (Count < Slots.size ()) {
    Count++;
    return Slots[(First + Count - 1) % Slots.size ()];
  }
  if (Slots.size () < kWindow) {
    //
    // First and Count are 0 and size here: the window has not been full
    // since the slots were made.
    //
    Slots.reserve (kWindow);
    Count++;
    DxeTraceEntry  &Entry = Slots.emplace_back ();
    //
    // Room for the common names and details, so a slot that a longer entry
    // takes later seldom has to grow.
    //
    Entry.Action.reserve (31);
    Entry.Detail.reserve (95);
    return Entry;
  }
  DxeTraceEntry  &Oldest = Slots[First];
  // The slot after the oldest is now the oldest, and the reused slot becomes the newest. Count
  // stays at the window size.
  First = (First + 1) % Slots.size ();
  return Oldest;
}

// Keeps the slots and their strings for reuse; only the counters go back to 0.
void DxeTraceLog::clear ()
{
  First = 0;
  Count = 0;
  Made  = 0;
}

const DxeTraceLog &DxeEmulator::Trace () const
{
  return dxe::C ().TraceLog;
}

void DxeEmulator::ClearTrace ()
{
  dxe::C ().TraceLog.clear ();
}

// The stream is stored, not owned: it must stay open until another stream or nullptr is set.
void DxeEmulator::SetTraceEcho (FILE *Stream)
{
  dxe::C ().TraceEcho = Stream;
}

void DxeEmulator::PrintTrace (FILE *Stream) const
{
  for (const auto &Entry : dxe::C ().TraceLog) {
    std::fprintf (Stream, "%s\n", FormatTraceEntry (Entry).c_str ());
  }
}

void DxeEmulator::NameGuid (const EFI_GUID &Guid, const std::string &Name)
{
  dxe::C ().GuidNames[Guid] = Name;
}

std::string DxeEmulator::GuidName (const EFI_GUID &Guid) const
{
  return dxe::Gn (&Guid);
}

std::string DxeEmulator::HandleName (EFI_HANDLE Handle) const
{
  return dxe::Hn (Handle);
}

}  // namespace fw
