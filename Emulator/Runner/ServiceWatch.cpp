/** @file
  The runner's watch on the platform's services and its account of a
  failed run (ServiceWatch.h).
**/
#include "ServiceWatch.h"

#include <DxeEmulator.h>

#include <Protocol/ArchiveExtract.h>
#include <Protocol/JsonParser.h>
#include <Protocol/SettingsToken.h>
#include <Protocol/StorageService.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace runner {

namespace {

// Wrapper functions take the place of four service calls, forward each call to the saved original
// and append what they saw to the lists of the active watch. Plain functions in a service table
// carry no object pointer, so the watch, the tables and the originals sit in the namespace
// variables here, filled by the constructor and used until the destructor puts the originals back.
// After a failed step, ExplainFailure reads those lists together with the request log, the
// transcript and the link state, and returns the first cause that fits.
ServiceWatch                  *gWatch = nullptr;
EFI_BOOT_SERVICES             *gBs = nullptr;
STORAGE_SERVICE_PROTOCOL      *gStorage = nullptr;
STORAGE_SERVICE_CREATE_DISK   gCreateDisk = nullptr;
ARCHIVE_EXTRACT_PROTOCOL      *gArchive = nullptr;
ARCHIVE_EXTRACT               gExtract = nullptr;
JSON_PARSER_PROTOCOL          *gJson = nullptr;
JSON_PARSE                    gParse = nullptr;
SETTINGS_TOKEN_PROTOCOL       *gSettings = nullptr;
SETTINGS_TOKEN_GET            gGetToken = nullptr;

// The largest run of free memory in the memory map, in bytes.
uint64_t LargestFreeRun ()
{
  // Asked with a zero size, the service is expected to refuse and fill in the needed size and the
  // descriptor size; any other answer ends with 0.
  UINTN   Size = 0, Key = 0, DescriptorSize = 0;
  UINT32  Version = 0;
  if (gBs->GetMemoryMap (&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  // Room for eight descriptors more than reported, in case the map grows between the two calls.
  std::vector<uint8_t>  Map (Size + 8 * DescriptorSize);
  Size = Map.size ();
  if ((gBs->GetMemoryMap (&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data (), &Key, &DescriptorSize, &Version) != EFI_SUCCESS) ||
      (DescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR)))
  {
    return 0;
  }
  uint64_t  Largest = 0, RunStart = 0, RunEnd = 0;
  // Steps by the reported DescriptorSize, which may be larger than the structure compiled in here.
  for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR  D;
    std::memcpy (&D, &Map[At], sizeof (D));
    if (D.Type != EfiConventionalMemory) {
      continue;
    }
    uint64_t  End = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
    // Free entries that touch count as one run: 0x0-0x1000 followed by 0x1000-0x3000 gives 0x3000
    // bytes, and an entry at 0x8000 then starts a new run. Only neighbours that follow each other
    // in the map are joined.
    if (D.PhysicalStart != RunEnd) {
      RunStart = D.PhysicalStart;
    }
    RunEnd  = End;
    Largest = std::max (Largest, RunEnd - RunStart);
  }
  return Largest;
}

// Records successful and refused requests alike, and hands the service's status back unchanged.
EFI_STATUS EFIAPI WatchCreateDisk (IN OUT RAM_DISK_REQUEST *Request, IN CONST CHAR8 *Name, OUT STORAGE_DISK_RECORD **Disk,
                                   OUT EFI_HANDLE *Handle)
{
  DiskAsked  Asked;
  if (Request != nullptr) {
    Asked.SizeMb = Request->Size;
    Asked.Label  = (Request->Label != nullptr) ? Request->Label : "";
  }
  if (Asked.Label.empty () && (Name != nullptr)) {
    Asked.Label = Name;
  }
  // Read before the call, so that a disk that is granted does not lower its own figure.
  Asked.FreeBytes = fw::Dxe ().FreeMemoryBytes ();
  Asked.Status    = gCreateDisk (Request, Name, Disk, Handle);
  if (EFI_ERROR (Asked.Status)) {
    Asked.LargestFree = LargestFreeRun ();
  }
  gWatch->Disks.push_back (Asked);
  return Asked.Status;
}

EFI_STATUS EFIAPI WatchExtract (IN ARCHIVE_EXTRACT_PROTOCOL *This, IN CONST CHAR8 *Destination, IN CONST CHAR8 *Archive)
{
  // The original runs first because the record needs its status.
  EFI_STATUS  Status = gExtract (This, Destination, Archive);
  gWatch->Archives.push_back ({ (Archive != nullptr) ? Archive : "", Status });
  return Status;
}

JSON_NODE EFIAPI WatchParse (IN CONST CHAR8 *Text)
{
  JSON_NODE  Document = gParse (Text);
  // A null text counts as 0 bytes; strlen must not see it.
  gWatch->Texts.push_back ({ (Text != nullptr) ? std::strlen (Text) : 0, Document != nullptr });
  return Document;
}

EFI_STATUS EFIAPI WatchGetToken (IN SETTINGS_TOKEN_PROTOCOL *This, IN UINT32 Token, IN EFI_GUID *Namespace,
                                 IN OUT UINTN *Size, OUT VOID *Buffer)
{
  EFI_STATUS  Status = gGetToken (This, Token, Namespace, Size, Buffer);
  TokenRead   Read;
  Read.Token  = Token;
  Read.Status = Status;
  // The value is copied only after a successful read into a real buffer, when *Size holds the
  // length. A failed read is still recorded, with an empty Value.
  if (!EFI_ERROR (Status) && (Size != nullptr) && (Buffer != nullptr)) {
    Read.Value.assign ((const uint8_t *)Buffer, (const uint8_t *)Buffer + *Size);
  }
  gWatch->Tokens.push_back (Read);
  return Status;
}

template <typename T>
T *Locate (EFI_BOOT_SERVICES *Bs, EFI_GUID Guid)
{
  // Stays null when the protocol is not installed; the callers then leave that service unwatched.
  VOID  *Interface = nullptr;
  return (Bs->LocateProtocol (&Guid, nullptr, &Interface) == EFI_SUCCESS) ? (T *)Interface : nullptr;
}

// "GET <path> <status>" -> path and status.
bool SplitRequest (const std::string &Line, std::string *Path, int *Status)
{
  // The path is what lies between the first and the last space: "GET /files/a.zip 404" has them at
  // 3 and 16, which gives "/files/a.zip" and 404. With fewer than two spaces the line is rejected
  // and the outputs stay untouched.
  size_t  First = Line.find (' ');
  size_t  Last  = Line.rfind (' ');
  if ((First == std::string::npos) || (Last == First)) {
    return false;
  }
  *Path   = Line.substr (First + 1, Last - First - 1);
  *Status = std::atoi (Line.c_str () + Last + 1);
  return true;
}

// The text of the recovery screen's last message: a dialog or an error,
// else a status line.
std::string LastMessage (const std::vector<std::string> &Transcript)
{
  std::string  Status;
  // Walks from the newest line back. A dialog or error wins even over a newer status line, so the
  // newest status is only remembered until the walk ends.
  for (auto Line = Transcript.rbegin (); Line != Transcript.rend (); ++Line) {
    bool  Dialog = Line->rfind ("ShowDialog(", 0) == 0;
    bool  Error  = Line->rfind ("ShowError(", 0) == 0;
    if (Dialog || Error) {
      // The text starts after the first ", ": "ShowDialog(A, B) -> 1" gives "B". A line without
      // this shape is passed over and the search goes on.
      size_t  From = Line->find (", ");
      size_t  To   = Dialog ? Line->rfind (") -> ") : Line->rfind (')');
      if ((From != std::string::npos) && (To != std::string::npos) && (To > From)) {
        return Line->substr (From + 2, To - From - 2);
      }
    }
    // Needs more than 12 characters, the 11 of the prefix and the closing bracket, so an empty
    // status is not taken.
    if (Status.empty () && (Line->rfind ("ShowStatus(", 0) == 0) && (Line->size () > 12)) {
      Status = Line->substr (11, Line->size () - 12);
    }
  }
  return Status;
}

std::string FileName (const std::string &Path)
{
  // Cuts at a backslash, slash or colon, so both "N:\dir\a.zip" and "N:a.zip" give "a.zip".
  size_t  At = Path.find_last_of ("\\/:");
  return (At == std::string::npos) ? Path : Path.substr (At + 1);
}

std::string ArchiveWhy (EFI_STATUS Status)
{
  switch (Status) {
    case EFI_SECURITY_VIOLATION:
      return "an entry is absolute, names a volume, climbs out of its folder or is neither a file nor a folder";
    case EFI_VOLUME_CORRUPTED:
      return "the archive is damaged";
    case EFI_VOLUME_FULL:
      return "what it holds does not fit the disk";
    default:
      return fw::StatusName (Status);
  }
}

std::string Megabytes (uint64_t Bytes)
{
  // Rounds down to whole units of 1048576 bytes.
  return std::to_string (Bytes >> 20) + " MB";
}

std::string ExplainMemory (const RunSeen &Seen)
{
  const DiskAsked  *Refused = nullptr;
  std::string      Asked;
  // Lists every disk asked for, since earlier ones use up the memory the refused one lacks; the
  // first refusal supplies the free-memory figures.
  for (const DiskAsked &Disk : Seen.Watch->Disks) {
    Asked += (Asked.empty () ? "" : ", ") + (Disk.Label.empty () ? std::string ("an unnamed disk") : Disk.Label) + " " +
             std::to_string (Disk.SizeMb) + " MB";
    if (EFI_ERROR (Disk.Status) && (Refused == nullptr)) {
      Refused = &Disk;
      Asked  += " (refused: " + fw::StatusName (Disk.Status) + ")";
    }
  }
  if (Refused == nullptr) {
    return "";
  }
  return "the RAM disks do not fit the board's memory: asked " + Asked + ", with " + Megabytes (Refused->FreeBytes) +
         " of " + Megabytes (Seen.SystemBytes) + " free (the largest free range " + Megabytes (Refused->LargestFree) +
         ") when the refused one was asked";
}

std::string ExplainReply (const RunSeen &Seen)
{
  // The reply is the one request outside /files/; the run stopped at it
  // when no file but the probe was asked for after it.
  int   Reply = -1;
  // Reset at each request outside /files/, so only downloads after the latest such request count.
  // The probe does not count as progress.
  bool  After = false;
  for (size_t Index = 0; Index < Seen.Requests.size (); Index++) {
    std::string  Path;
    int          Status = 0;
    if (!SplitRequest (Seen.Requests[Index], &Path, &Status)) {
      continue;
    }
    if (Path.rfind ("/files/", 0) != 0) {
      Reply = (int)Index;
      After = false;
    } else if ((Reply >= 0) && (Path != "/files/probe.bin")) {
      After = true;
    }
  }
  if ((Reply < 0) || After) {
    return "";
  }
  // No text reached the JSON service, so the run stopped between the download and the parsing.
  if (Seen.Watch->Texts.empty ()) {
    return "the service's reply was refused before it was read: its signature does not verify with the reply key";
  }
  for (const TextParsed &Text : Seen.Watch->Texts) {
    if (!Text.Read) {
      return "the service's reply (" + std::to_string (Text.Bytes) + " bytes) is not JSON the JSON service can read";
    }
  }
  return "the service's reply was read, but the recovery application takes no image from it (its \"status\", "
         "\"netvaneInfo\" or entries)";
}

}  // namespace

// Each original is saved before its table entry is replaced, because the wrapper calls it. A
// second watch made while this one lives would save the wrappers as originals, and they would call
// themselves without end.
ServiceWatch::ServiceWatch (EFI_BOOT_SERVICES *Bs)
{
  gWatch    = this;
  gBs       = Bs;
  gStorage  = Locate<STORAGE_SERVICE_PROTOCOL> (Bs, gStorageServiceProtocolGuid);
  gArchive  = Locate<ARCHIVE_EXTRACT_PROTOCOL> (Bs, gArchiveExtractProtocolGuid);
  gJson     = Locate<JSON_PARSER_PROTOCOL> (Bs, gJsonParserProtocolGuid);
  gSettings = Locate<SETTINGS_TOKEN_PROTOCOL> (Bs, gSettingsTokenProtocolGuid);
  if (gStorage != nullptr) {
    gCreateDisk          = gStorage->CreateDisk;
    gStorage->CreateDisk = WatchCreateDisk;
  }
  if (gArchive != nullptr) {
    gExtract          = gArchive->Extract;
    gArchive->Extract = WatchExtract;
  }
  if (gJson != nullptr) {
    gParse       = gJson->Parse;
    gJson->Parse = WatchParse;
  }
  if (gSettings != nullptr) {
    gGetToken             = gSettings->GetToken;
    gSettings->GetToken   = WatchGetToken;
  }
}

// Must run while the service tables still exist, since it writes to them. The entries are restored
// before gWatch is cleared because the wrappers use it unchecked.
ServiceWatch::~ServiceWatch ()
{
  if (gStorage != nullptr) {
    gStorage->CreateDisk = gCreateDisk;
  }
  if (gArchive != nullptr) {
    gArchive->Extract = gExtract;
  }
  if (gJson != nullptr) {
    gJson->Parse = gParse;
  }
  if (gSettings != nullptr) {
    gSettings->GetToken = gGetToken;
  }
  gStorage  = nullptr;
  gArchive  = nullptr;
  gJson     = nullptr;
  gSettings = nullptr;
  gWatch    = nullptr;
}

// Seen.Watch must be set for the Connect and Load steps. A Start failure gets no explanation.
std::string ExplainFailure (const RunSeen &Seen)
{
  std::string  Message = LastMessage (Seen.Transcript);
  std::string  Screen  = Message.empty () ? "" : "the recovery screen's last message: \"" + Message + "\"";

  if (Seen.Step == RunStep::Connect) {
    for (const TokenRead &Read : Seen.Watch->Tokens) {
      if ((Read.Token == TOKEN_WLAN_ALLOWED) && !EFI_ERROR (Read.Status) && !Read.Value.empty () && (Read.Value[0] == 0) &&
          !Seen.WiredLink)
      {
        return "the wired network has no link and the settings do not allow WLAN (token 1570 is 0)";
      }
    }
    return Screen;
  }
  if (Seen.Step != RunStep::Load) {
    return "";
  }
  // The order decides which cause is named: memory, an HTTP error, an archive, the link, the
  // reply, then the screen's message. With a refused disk and a 404 in the same run, the disk is
  // reported.
  std::string  Why = ExplainMemory (Seen);
  if (!Why.empty ()) {
    return Why;
  }
  // Searched from the end, so the latest error answer is named.
  for (auto Line = Seen.Requests.rbegin (); Line != Seen.Requests.rend (); ++Line) {
    std::string  Path;
    int          Status = 0;
    if (SplitRequest (*Line, &Path, &Status) && (Status >= 400)) {
      return "the service answered " + std::to_string (Status) + " to GET " + Path;
    }
  }
  for (auto Unpacked = Seen.Watch->Archives.rbegin (); Unpacked != Seen.Watch->Archives.rend (); ++Unpacked) {
    if (EFI_ERROR (Unpacked->Status)) {
      return "the archive service refused " + FileName (Unpacked->Archive) + " (" + fw::StatusName (Unpacked->Status) +
             ": " + ArchiveWhy (Unpacked->Status) + ")";
    }
  }
  if (!Seen.LinkUp) {
    return "the network link was down when the download stopped";
  }
  Why = ExplainReply (Seen);
  return Why.empty () ? Screen : Why;
}

}  // namespace runner
