/** @file
  The firmware's HTTP download service (HTTP_DOWNLOAD_PROTOCOL) on the host:
  https downloads with libcurl, the server's certificate checked against a
  configured CA, target files written through the Simple File System of the
  emulated disk whose media id the "N:" path names.

  Outcomes map to the statuses the firmware tells apart: success; 404 gives
  EFI_NOT_FOUND; the user's cancel EFI_ABORTED; a full disk EFI_VOLUME_FULL;
  a refused or dropped connection, a 5xx answer, a time-out or a lost link
  an error that the caller retries.  Each attempt charges the emulated
  machine's clock (through Stall) for the time it stands for.

  DownloadToFile and RunDownload write the body into the target file as it
  arrives (in chunks of at most 256 KB), so a body of any size takes no more
  memory than one chunk.  The target is opened (an existing file replaced,
  missing directories created) when the first byte of a successful answer
  arrives, or after an empty one; an error answer leaves an existing file
  alone.  A transfer that fails or is cancelled after the target was opened
  deletes what it wrote, so no partial file is left behind.
**/
#ifndef EMULATOR_HTTP_DOWNLOAD_SERVICE_H_
#define EMULATOR_HTTP_DOWNLOAD_SERVICE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Protocol/HttpDownload.h>
#include <Protocol/SimpleFileSystem.h>

namespace Emulator {

struct HttpDownloadConfig {
  std::string CaBundle;                            // PEM file of trusted CAs
  std::map<std::string, std::string> HostMap;      // host -> "127.0.0.1:port"
  bool        LoopbackOnly = true;                 // refuse hosts not in HostMap
  std::string SignatureHeader = "X-Recovery-Signature";
  std::string ProbeUrl;                            // fetched by RunDownload
  std::string ProbeFileName = "probe.bin";
  unsigned    TimeoutSeconds = 30;                 // one attempt's time-out (virtual)
  unsigned    RealTimeoutMs = 5000;                // how long an attempt may wait in real time (connect, next byte)
  unsigned    RefusedSeconds = 1;                  // charged for a refused connection
  unsigned    FailedAnswerSeconds = 10;            // charged for an error answer or a dropped body
  EFI_BOOT_SERVICES *BootServices = nullptr;       // Stall charges time; disks are found here
  std::function<bool ()> LinkUp;                   // media state of the NIC carrying the traffic
  std::function<bool ()> CancelRequested;          // the user's cancel on the recovery screen
};

class HttpDownloadService {
public:
  explicit HttpDownloadService (const HttpDownloadConfig &Config);
  ~HttpDownloadService ();

  HTTP_DOWNLOAD_PROTOCOL *Protocol () { return &Protocol_; }
  // Installs the protocol on a new handle through the given boot services.
  EFI_STATUS Install ();

  // What the service saw, for tests: request URLs (API key redacted).
  const std::vector<std::string> &Requests () const { return Requests_; }
  bool HasIpConfig () const { return HasIpConfig_; }
  const IP_CONFIG_RECORD &IpConfig () const { return IpConfig_; }

  // Used by the table's functions.
  EFI_STATUS SetIpConfig (IP_CONFIG_RECORD *Config);
  EFI_STATUS DownloadToFile (const char *Url, const char *TargetPath, UINT32 Flag);
  EFI_STATUS DownloadToMemory (const char *Url, DOWNLOAD_RESULT *Result);
  EFI_STATUS RunDownload ();

  // Where a body goes as it arrives (a string, or a file on a volume).
  class BodySink;

private:
  EFI_STATUS Fetch (const std::string &Url, BodySink &Sink, std::string &Signature);
  EFI_STATUS OpenTarget (const std::string &TargetPath, EFI_FILE_PROTOCOL **File);
  EFI_STATUS OpenOnHandle (EFI_HANDLE Device, const std::string &Path, EFI_FILE_PROTOCOL **File);
  void       Charge (unsigned Seconds);

  HttpDownloadConfig      Config_;
  HTTP_DOWNLOAD_PROTOCOL  Protocol_ {};
  EFI_HANDLE              Handle_ = nullptr;
  bool                    HasIpConfig_ = false;
  IP_CONFIG_RECORD        IpConfig_ {};
  std::string             Body_;
  std::string             Signature_;
  std::vector<std::string> Requests_;
  std::vector<char>       Staging_;   // a file body on its way to the volume
};

// The URL with the value of its "apikey" parameter replaced, for traces.
std::string RedactUrl (const std::string &Url);

}  // namespace Emulator

#endif
