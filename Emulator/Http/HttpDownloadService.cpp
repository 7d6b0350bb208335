/** @file
  HTTP_DOWNLOAD_PROTOCOL over libcurl.
**/
#include "HttpDownloadService.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

namespace Emulator {

namespace {

// The protocol functions carry no instance pointer, so the Table functions reach the service
// through this global. The service constructed last receives the calls; without one they answer
// EFI_NOT_READY.
HttpDownloadService *gActiveService = nullptr;

EFI_STATUS EFIAPI TableSetIpConfig (IP_CONFIG_RECORD *Config)
{
  return gActiveService ? gActiveService->SetIpConfig (Config) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI TableDownloadToFile (CONST CHAR8 *Url, CONST CHAR8 *TargetPath, UINT32 Flag)
{
  return gActiveService ? gActiveService->DownloadToFile (Url, TargetPath, Flag) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI TableDownloadToMemory (CONST CHAR8 *Url, DOWNLOAD_RESULT *Result)
{
  return gActiveService ? gActiveService->DownloadToMemory (Url, Result) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI TableRunDownload ()
{
  return gActiveService ? gActiveService->RunDownload () : EFI_NOT_READY;
}

// State that one Fetch shares with its libcurl callbacks, which receive its address as their user
// pointer. It lives on Fetch's stack, so it is valid only while the transfer runs. The three flags
// tell Fetch which check in OnProgress ended the transfer, because libcurl reports the same code
// for all of them.
struct Transfer {
  HttpDownloadService::BodySink *Sink;
  std::string       *Signature;
  std::string       HeaderName;   // lower case
  const HttpDownloadConfig *Config;
  CURL              *Curl      = nullptr;
  bool              Cancelled  = false;
  bool              LinkLost   = false;
  bool              Stalled    = false;         // no byte for StallMs of real time
  long              StallMs    = 0;
  curl_off_t        Received   = 0;
  std::chrono::steady_clock::time_point  LastByte = std::chrono::steady_clock::now ();
  EFI_STATUS        SinkStatus = EFI_SUCCESS;   // why the sink refused the body
};

}  // namespace

//
// A body's destination.  Write takes the next piece of a successful answer;
// Finish ends a successful transfer (a sink that saw no byte makes an empty
// target); Discard drops what a failed transfer left.
//
class HttpDownloadService::BodySink {
public:
  virtual ~BodySink () = default;
  virtual EFI_STATUS Write (const char *Data, size_t Size) = 0;
  virtual EFI_STATUS Finish () { return EFI_SUCCESS; }
  virtual void       Discard () {}
};

namespace {

// Collects the body in a string owned by the caller. Clearing it on construction means an earlier
// body is gone even if Fetch refuses the request before any transfer.
class MemorySink : public HttpDownloadService::BodySink {
public:
  explicit MemorySink (std::string *Body) : Body_ (Body) { Body_->clear (); }
  EFI_STATUS Write (const char *Data, size_t Size) override
  {
    Body_->append (Data, Size);
    return EFI_SUCCESS;
  }
  void Discard () override { Body_->clear (); }

private:
  std::string *Body_;
};

//
// A file on an emulated volume, opened by the given function on the first
// byte and fed through a staging buffer of kChunk bytes (the service's, kept
// from one transfer to the next).
//
class FileSink : public HttpDownloadService::BodySink {
public:
  // 262144 bytes, the same size as the receive buffer requested from libcurl in Fetch.
  static constexpr size_t kChunk = 256 << 10;

  FileSink (std::function<EFI_STATUS (EFI_FILE_PROTOCOL **)> Open, std::vector<char> &Staging)
    : Open_ (std::move (Open)), Staging_ (Staging)
  {
    Staging_.resize (kChunk);
  }
  // After a successful Finish the handle is null and nothing is deleted; a file still open at this
  // point is incomplete and is removed.
  ~FileSink () override { Discard (); }

  EFI_STATUS Write (const char *Data, size_t Size) override
  {
    EFI_STATUS Status = EnsureOpen ();
    while (!EFI_ERROR (Status) && (Size != 0)) {
      // Fills the buffer to the brim before flushing. With 200000 bytes staged and 100000
      // arriving, 62144 complete the chunk and are written, and the other 37856 stay staged for
      // the next call or Finish.
      size_t Take = std::min (Size, kChunk - Staged_);
      std::memcpy (Staging_.data () + Staged_, Data, Take);
      Staged_ += Take;
      Data    += Take;
      Size    -= Take;
      if (Staged_ == kChunk) {
        Status = Flush ();
      }
    }
    return Status;
  }

  EFI_STATUS Finish () override
  {
    // Opening here covers a successful answer without a body, which has never called Write and
    // still has to leave an empty file.
    EFI_STATUS Status = EnsureOpen ();
    if (!EFI_ERROR (Status)) {
      Status = Flush ();
    }
    if (EFI_ERROR (Status)) {
      Discard ();
      return Status;
    }
    File_->Close (File_);
    File_ = nullptr;
    return EFI_SUCCESS;
  }

  void Discard () override
  {
    if (File_ != nullptr) {
      File_->Delete (File_);   // closes the handle too
      File_ = nullptr;
    }
    Staged_ = 0;
  }

private:
  // The target is opened only when the first body byte or Finish needs it. A transfer that fails
  // earlier, such as a 404, therefore leaves an existing file of that name untouched.
  EFI_STATUS EnsureOpen ()
  {
    if (File_ != nullptr) {
      return EFI_SUCCESS;
    }
    EFI_STATUS Status = Open_ (&File_);
    if (EFI_ERROR (Status)) {
      File_ = nullptr;
    }
    return Status;
  }

  EFI_STATUS Flush ()
  {
    // File_->Write updates the size to the count really written, so it gets a copy that can be
    // compared with Staged_ afterwards.
    UINTN Size = Staged_;
    if (Size == 0) {
      return EFI_SUCCESS;
    }
    EFI_STATUS Status = File_->Write (File_, &Size, Staging_.data ());
    // A short write without an error is treated as a full volume; otherwise the file would
    // silently miss bytes.
    if (!EFI_ERROR (Status) && (Size != Staged_)) {
      Status = EFI_VOLUME_FULL;
    }
    Staged_ = 0;
    return Status;
  }

  std::function<EFI_STATUS (EFI_FILE_PROTOCOL **)> Open_;
  EFI_FILE_PROTOCOL *File_ = nullptr;
  std::vector<char>  &Staging_;
  size_t             Staged_ = 0;   // bytes waiting in Staging_
};

// Body bytes of a successful answer go to the sink; those of an error
// answer are dropped.  A sink that refuses ends the transfer.
size_t OnBody (char *Data, size_t Size, size_t Count, void *User)
{
  auto *T = static_cast<Transfer *> (User);
  long Http = 0;
  // The status is asked of libcurl here because Fetch reads it only after the transfer. Claiming
  // to have taken the bytes of an error answer lets the transfer end normally, so Fetch can map
  // its status code.
  curl_easy_getinfo (T->Curl, CURLINFO_RESPONSE_CODE, &Http);
  if ((Http < 200) || (Http >= 300)) {
    return Size * Count;
  }
  EFI_STATUS Status = T->Sink->Write (Data, Size * Count);
  if (EFI_ERROR (Status)) {
    T->SinkStatus = Status;
    // Any count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR; SinkStatus
    // carries the real reason to Fetch.
    return 0;
  }
  return Size * Count;
}

// Called by libcurl once per header line. Names are compared in lower case because HTTP header
// names ignore case, and HeaderName was lowered by the constructor. The value is trimmed of blanks
// and the line end, and a repeated header overwrites the earlier one.
size_t OnHeader (char *Data, size_t Size, size_t Count, void *User)
{
  auto *T = static_cast<Transfer *> (User);
  std::string Line (Data, Size * Count);
  size_t Colon = Line.find (':');
  if (Colon != std::string::npos) {
    std::string Name = Line.substr (0, Colon);
    std::transform (Name.begin (), Name.end (), Name.begin (), [] (unsigned char C) { return (char)std::tolower (C); });
    if (Name == T->HeaderName) {
      std::string Value = Line.substr (Colon + 1);
      size_t First = Value.find_first_not_of (" \t");
      size_t Last  = Value.find_last_not_of (" \t\r\n");
      *T->Signature = (First == std::string::npos) ? std::string () : Value.substr (First, Last - First + 1);
    }
  }
  return Size * Count;
}

// libcurl calls this regularly, also while no data arrives, which is what makes the stall check
// possible. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Cancellation is
// tested first, so it wins over a lost link.
int OnProgress (void *User, curl_off_t, curl_off_t Received, curl_off_t, curl_off_t)
{
  auto *T = static_cast<Transfer *> (User);
  if (T->Config->CancelRequested && T->Config->CancelRequested ()) {
    T->Cancelled = true;
    return 1;
  }
  if (T->Config->LinkUp && !T->Config->LinkUp ()) {
    T->LinkLost = true;
    return 1;
  }
  // A transfer may take as long as its bytes keep coming; a peer that goes
  // quiet ends it.
  auto  Now = std::chrono::steady_clock::now ();
  // A change in the byte count restarts the quiet period; it is measured from the last progress,
  // not from the start of the transfer.
  if (Received != T->Received) {
    T->Received = Received;
    T->LastByte = Now;
  } else if (std::chrono::duration_cast<std::chrono::milliseconds> (Now - T->LastByte).count () > T->StallMs) {
    T->Stalled = true;
    return 1;
  }
  return 0;
}

void GlobalInit ()
{
  // libcurl's global set-up must come before its other use, and the flag keeps it to one call
  // however many services are constructed.
  static std::once_flag Once;
  std::call_once (Once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

// Host and port of an https URL; false when the URL does not parse.
bool SplitUrl (const std::string &Url, std::string &Host, std::string &Port)
{
  CURLU *U = curl_url ();
  if (U == nullptr) {
    return false;
  }
  bool Ok = false;
  if (curl_url_set (U, CURLUPART_URL, Url.c_str (), 0) == CURLUE_OK) {
    char *H = nullptr;
    char *P = nullptr;
    if (curl_url_get (U, CURLUPART_HOST, &H, 0) == CURLUE_OK) {
      Host = H;
      Ok   = true;
      // With CURLU_DEFAULT_PORT a URL without a port yields the default of its scheme, 443 for
      // https. If no port is found, the caller's value stays.
      if (curl_url_get (U, CURLUPART_PORT, &P, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        Port = P;
      }
    }
    // The strings belong to libcurl and were copied above; curl_free accepts null, so a failed
    // lookup needs no special case.
    curl_free (H);
    curl_free (P);
  }
  curl_url_cleanup (U);
  return Ok;
}

}  // namespace

// Replaces the value of each "apikey=" parameter, up to the next '&' or the end, so that the
// request log does not hold keys. The search runs on a lower-case copy to match any spelling:
// "?ApiKey=abc&x=1" becomes "?ApiKey=REDACTED&x=1".
std::string RedactUrl (const std::string &Url)
{
  std::string Out = Url;
  std::string Lower = Url;
  std::transform (Lower.begin (), Lower.end (), Lower.begin (), [] (unsigned char C) { return (char)std::tolower (C); });
  size_t At = 0;
  while ((At = Lower.find ("apikey=", At)) != std::string::npos) {
    size_t Start = At + 7;
    size_t End   = Lower.find ('&', Start);
    if (End == std::string::npos) {
      End = Lower.size ();
    }
    Out.replace (Start, End - Start, "REDACTED");
    // Both strings get a replacement of the same length, which keeps positions found in Lower
    // valid in Out.
    Lower.replace (Start, End - Start, "redacted");
    At = Start;
  }
  return Out;
}

HttpDownloadService::HttpDownloadService (const HttpDownloadConfig &Config)
  : Config_ (Config)
{
  GlobalInit ();
  // OnHeader compares against lower-case names, so the configured one is lowered once here.
  std::transform (Config_.SignatureHeader.begin (), Config_.SignatureHeader.end (), Config_.SignatureHeader.begin (),
                  [] (unsigned char C) { return (char)std::tolower (C); });
  Protocol_.SetIpConfig      = TableSetIpConfig;
  Protocol_.DownloadToFile   = TableDownloadToFile;
  Protocol_.DownloadToMemory = TableDownloadToMemory;
  Protocol_.RunDownload      = TableRunDownload;
  gActiveService = this;
}

HttpDownloadService::~HttpDownloadService ()
{
  // The installed interface is the Protocol_ member itself, so it must be withdrawn before the
  // object goes away.
  if ((Handle_ != nullptr) && (Config_.BootServices != nullptr)) {
    Config_.BootServices->UninstallProtocolInterface (Handle_, &gHttpDownloadProtocolGuid, &Protocol_);
  }
  // A service constructed later may have taken over the global; it must stay active when this one
  // is destroyed.
  if (gActiveService == this) {
    gActiveService = nullptr;
  }
}

EFI_STATUS HttpDownloadService::Install ()
{
  if (Config_.BootServices == nullptr) {
    return EFI_NOT_READY;
  }
  return Config_.BootServices->InstallProtocolInterface (&Handle_, &gHttpDownloadProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

// Lets time pass on the firmware's clock for a failure that took little real time. Stall takes
// microseconds, and the cast comes before the multiplication so that it is done in UINTN width.
void HttpDownloadService::Charge (unsigned Seconds)
{
  if ((Config_.BootServices != nullptr) && (Seconds != 0)) {
    Config_.BootServices->Stall ((UINTN)Seconds * 1000000);
  }
}

EFI_STATUS HttpDownloadService::SetIpConfig (IP_CONFIG_RECORD *Config)
{
  static const UINT8 Zero[4] = { 0, 0, 0, 0 };
  if ((Config == nullptr) || (std::memcmp (&Config->StationAddress, Zero, 4) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  IpConfig_    = *Config;
  HasIpConfig_ = true;
  return EFI_SUCCESS;
}

// Runs one request and maps its outcome to an EFI status. Once a transfer has been attempted,
// every failure leaves Signature empty and the sink discarded or never completed, so callers need
// not clean up.
EFI_STATUS HttpDownloadService::Fetch (const std::string &Url, BodySink &Sink, std::string &Signature)
{
  Signature.clear ();
  // Logged before any check, so refused requests are recorded as well.
  Requests_.push_back (RedactUrl (Url));

  if (!HasIpConfig_) {
    return EFI_NOT_READY;
  }
  if (Config_.CancelRequested && Config_.CancelRequested ()) {
    return EFI_ABORTED;
  }
  if (Config_.LinkUp && !Config_.LinkUp ()) {
    Charge (1);
    return EFI_NO_MEDIA;
  }

  std::string Host;
  std::string Port = "443";
  // The prefix test is case-sensitive and rejects other schemes even when the URL parses.
  if (!SplitUrl (Url, Host, Port) || (Url.compare (0, 8, "https://") != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  struct curl_slist *ConnectTo = nullptr;
  auto Mapped = Config_.HostMap.find (Host);
  if (Mapped != Config_.HostMap.end ()) {
    // The entry has libcurl's form host:port:target. Only the connection is redirected: the
    // certificate check and the Host header still use the name in the URL.
    ConnectTo = curl_slist_append (ConnectTo, (Host + ":" + Port + ":" + Mapped->second).c_str ());
  } else if (Config_.LoopbackOnly && (Host != "127.0.0.1") && (Host != "localhost")) {
    // Nothing leaves the machine: an unknown host is simply not there.
    return EFI_NOT_FOUND;
  }

  CURL *Curl = curl_easy_init ();
  if (Curl == nullptr) {
    curl_slist_free_all (ConnectTo);
    return EFI_OUT_OF_RESOURCES;
  }

  Transfer T;
  T.Curl       = Curl;
  T.Sink       = &Sink;
  T.Signature  = &Signature;
  T.HeaderName = Config_.SignatureHeader;
  T.Config     = &Config_;

  // A real attempt must not wait long in real time, for the connection or
  // for the next byte; the clock is charged for the full time-out when it
  // gives up.  A transfer that keeps moving has no limit: a large image may
  // take longer than any fixed time on a busy machine.
  long RealTimeoutMs = (long)std::min<uint64_t> ((uint64_t)Config_.TimeoutSeconds * 1000, Config_.RealTimeoutMs);
  // The smaller limit counts: 30 seconds configured with a real limit of 2000 ms gives 2000 ms.
  // The same value bounds the connection set-up and each quiet period.
  T.StallMs          = RealTimeoutMs;

  curl_easy_setopt (Curl, CURLOPT_URL, Url.c_str ());
  curl_easy_setopt (Curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 302 ends in EFI_HTTP_ERROR below.
  curl_easy_setopt (Curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt (Curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt (Curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt (Curl, CURLOPT_CAINFO, Config_.CaBundle.c_str ());
  curl_easy_setopt (Curl, CURLOPT_CONNECT_TO, ConnectTo);
  curl_easy_setopt (Curl, CURLOPT_CONNECTTIMEOUT_MS, RealTimeoutMs);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole host process.
  curl_easy_setopt (Curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt (Curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt (Curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt (Curl, CURLOPT_WRITEDATA, &T);
  curl_easy_setopt (Curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt (Curl, CURLOPT_HEADERDATA, &T);
  // Progress reporting is off by default; without this line OnProgress would not be called, and
  // cancellation, link loss and stalls would go unnoticed.
  curl_easy_setopt (Curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt (Curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt (Curl, CURLOPT_XFERINFODATA, &T);

  CURLcode Code = curl_easy_perform (Curl);
  long     Http = 0;
  // The code must be read before the handle is cleaned up. The connect list is freed only after
  // the transfer because libcurl does not copy it.
  curl_easy_getinfo (Curl, CURLINFO_RESPONSE_CODE, &Http);
  curl_easy_cleanup (Curl);
  curl_slist_free_all (ConnectTo);

  EFI_STATUS Status;
  switch (Code) {
    case CURLE_OK:
      if ((Http >= 200) && (Http < 300)) {
        // The body is complete only now; storing its last part can still fail, and then the
        // signature is dropped along with it.
        Status = Sink.Finish ();
        if (EFI_ERROR (Status)) {
          Signature.clear ();
        }
        return Status;
      }
      Charge (Config_.FailedAnswerSeconds);
      Status = (Http == 404) ? EFI_NOT_FOUND : (Http >= 500) ? EFI_DEVICE_ERROR : EFI_HTTP_ERROR;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      // The three reasons OnProgress can stop a transfer: a cancel costs no time, a stall costs
      // the full time-out, and what remains is a lost link, charged one second as in the check
      // before the transfer.
      if (T.Cancelled) {
        Status = EFI_ABORTED;
      } else if (T.Stalled) {
        Charge (Config_.TimeoutSeconds);
        Status = EFI_TIMEOUT;
      } else {
        Charge (1);
        Status = EFI_NO_MEDIA;
      }
      break;
    case CURLE_COULDNT_CONNECT:
      Charge (Config_.RefusedSeconds);
      Status = EFI_NO_RESPONSE;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      Charge (Config_.TimeoutSeconds);
      Status = EFI_TIMEOUT;
      break;
    case CURLE_WRITE_ERROR:
      // SinkStatus is still EFI_SUCCESS when the write error did not come from the sink; that case
      // is handled as a device error.
      if (EFI_ERROR (T.SinkStatus)) {
        // The target could not take the body (no disk, a bad path, full).
        Status = T.SinkStatus;
        break;
      }
      Charge (Config_.FailedAnswerSeconds);
      Status = EFI_DEVICE_ERROR;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      Charge (1);
      Status = EFI_SECURITY_VIOLATION;
      break;
    default:
      // Dropped connections, short bodies and other transport trouble.
      Charge (Config_.FailedAnswerSeconds);
      Status = EFI_DEVICE_ERROR;
      break;
  }
  Sink.Discard ();
  Signature.clear ();
  return Status;
}

EFI_STATUS HttpDownloadService::DownloadToMemory (const char *Url, DOWNLOAD_RESULT *Result)
{
  if ((Url == nullptr) || (Result == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  MemorySink Sink (&Body_);
  EFI_STATUS Status = Fetch (Url, Sink, Signature_);
  // The result points into Body_ and Signature_, so it holds only until the next DownloadToMemory
  // call or the end of the service. It is filled in on failure too, with null pointers and zero
  // lengths.
  Result->BodyLength      = Body_.size ();
  Result->SignatureLength = Signature_.size ();
  Result->Body            = Body_.empty () ? nullptr : Body_.data ();
  Result->Signature       = Signature_.empty () ? nullptr : Signature_.data ();
  return Status;
}

EFI_STATUS HttpDownloadService::DownloadToFile (const char *Url, const char *TargetPath, UINT32 Flag)
{
  if ((Url == nullptr) || (TargetPath == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::string Target (TargetPath);
  FileSink    Sink ([this, &Target] (EFI_FILE_PROTOCOL **File) { return OpenTarget (Target, File); }, Staging_);
  // A local string is used so that Signature_, which an earlier DownloadToMemory result may point
  // to, is not changed.
  std::string Signature;
  return Fetch (Url, Sink, Signature);
}

EFI_STATUS HttpDownloadService::RunDownload ()
{
  if (Config_.BootServices == nullptr) {
    return EFI_NOT_READY;
  }
  // The target volume comes from the recovery storage record, so that record must be published
  // with a handle before this is called.
  RECOVERY_STORAGE_RECORD *Record = nullptr;
  if (EFI_ERROR (Config_.BootServices->LocateProtocol (&gRecoveryStorageRecordGuid, nullptr, (VOID **)&Record)) ||
      (Record == nullptr) || (Record->StorageHandle == nullptr)) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE  Device = Record->StorageHandle;
  FileSink    Sink ([this, Device] (EFI_FILE_PROTOCOL **File) { return OpenOnHandle (Device, Config_.ProbeFileName, File); },
                    Staging_);
  std::string Signature;
  return Fetch (Config_.ProbeUrl, Sink, Signature);
}

// Splits a target such as "2:/dir/image.bin" into media id 2 and a path, then looks for the block
// device with that id.
EFI_STATUS HttpDownloadService::OpenTarget (const std::string &TargetPath, EFI_FILE_PROTOCOL **File)
{
  size_t Colon = TargetPath.find (':');
  if ((Colon == std::string::npos) || (Config_.BootServices == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned MediaId = 0;
  for (size_t I = 0; I < Colon && std::isdigit ((unsigned char)TargetPath[I]); I++) {
    MediaId = MediaId * 10 + (unsigned)(TargetPath[I] - '0');
  }
  // Only the low eight bits are compared, so 257 selects media id 1.
  MediaId &= 0xFF;

  UINTN       Count   = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS  Status  = Config_.BootServices->LocateHandleBuffer (ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Device = nullptr;
  for (UINTN I = 0; I < Count; I++) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    // The first handle with a matching id is used; handles without media information are skipped.
    if (!EFI_ERROR (Config_.BootServices->HandleProtocol (Handles[I], &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo)) &&
        (BlockIo != nullptr) && (BlockIo->Media != nullptr) && (BlockIo->Media->MediaId == MediaId)) {
      Device = Handles[I];
      break;
    }
  }
  // LocateHandleBuffer allocates the array and leaves it to the caller to free; the chosen handle
  // was copied out before.
  Config_.BootServices->FreePool (Handles);
  if (Device == nullptr) {
    return EFI_NOT_FOUND;
  }
  return OpenOnHandle (Device, TargetPath.substr (Colon + 1), File);
}

// Opens Path on the device's file system for a new body: missing
// directories are created, an existing file is replaced.
EFI_STATUS HttpDownloadService::OpenOnHandle (EFI_HANDLE Device, const std::string &Path, EFI_FILE_PROTOCOL **File)
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = Config_.BootServices->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR (Status) || (Fs == nullptr)) {
    return EFI_NOT_FOUND;
  }

  // Path components, '/' and '\' alike, empty ones and "." dropped.
  std::vector<std::u16string> Parts;
  std::u16string Part;
  // Runs one step past the end with a made-up '/', so the last component is closed like the
  // others. "a\.\b//c.bin" gives a, b and c.bin.
  for (size_t I = 0; I <= Path.size (); I++) {
    char C = (I < Path.size ()) ? Path[I] : '/';
    if ((C == '/') || (C == '\\')) {
      // A parent reference is refused before the volume is opened, so nothing has been created by
      // then.
      if (Part == u"..") {
        return EFI_INVALID_PARAMETER;
      }
      if (!Part.empty () && (Part != u".")) {
        Parts.push_back (Part);
      }
      Part.clear ();
    } else {
      // Going through unsigned char keeps a byte such as 0xE9 at U+00E9 where plain char is
      // signed, instead of extending it to 0xFFE9.
      Part.push_back ((char16_t)(unsigned char)C);
    }
  }
  if (Parts.empty ()) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_FILE_PROTOCOL *Dir = nullptr;
  Status = Fs->OpenVolume (Fs, &Dir);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Walks all components but the last; the create mode opens a directory that exists and makes one
  // that does not.
  for (size_t I = 0; I + 1 < Parts.size (); I++) {
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = Dir->Open (Dir, &Next, (CHAR16 *)Parts[I].c_str (),
                        EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
    // The parent is closed before the status is checked, so no handle stays open on either path.
    Dir->Close (Dir);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Dir = Next;
  }

  CHAR16 *Name = (CHAR16 *)Parts.back ().c_str ();
  EFI_FILE_PROTOCOL *Old = nullptr;
  // Deleting the old file first keeps its tail from surviving behind a shorter new body. Delete
  // also closes the handle, and a failure to open simply means there is nothing to replace.
  if (!EFI_ERROR (Dir->Open (Dir, &Old, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    Old->Delete (Old);
  }
  Status = Dir->Open (Dir, File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  Dir->Close (Dir);
  return Status;
}

}  // namespace Emulator
