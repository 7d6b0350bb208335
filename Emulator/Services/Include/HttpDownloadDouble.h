/** @file
  A scripted HTTP_DOWNLOAD_PROTOCOL for tests that need the service's table
  but no network: each URL answers with a status and a body (and a signature
  text); DownloadToFile hands the body to a writer (normally the storage
  stand-in's "N:" volumes).  The real service over HTTPS lives elsewhere.
**/
#ifndef FW_HTTP_DOWNLOAD_DOUBLE_H_
#define FW_HTTP_DOWNLOAD_DOUBLE_H_

#include <Uefi.h>
#include <Protocol/HttpDownload.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fw::services {

struct ScriptedReply {
  EFI_STATUS            Status = EFI_SUCCESS;
  std::vector<uint8_t>  Body;
  std::string           Signature;
};

struct DownloadCall {
  std::string  Operation;   // "SetIpConfig", "DownloadToFile", "DownloadToMemory", "RunDownload"
  std::string  Url;
  std::string  Target;
  UINT32       Flag = 0;
  EFI_STATUS   Status = EFI_SUCCESS;
};

class HttpDownloadDouble {
public:
  // Writes a downloaded file to an "N:" target path.
  using Writer = std::function<EFI_STATUS (const std::string &Target, const std::vector<uint8_t> &Body)>;

  explicit HttpDownloadDouble (EFI_BOOT_SERVICES *BootServices);
  ~HttpDownloadDouble ();

  EFI_STATUS Install ();
  EFI_STATUS Uninstall ();

  // Replies are used in order per URL; the last one stays.  An unknown URL
  // answers EFI_NOT_FOUND.
  void Script (const std::string &Url, const ScriptedReply &Reply) { Replies_[Url].push_back (Reply); }
  void SetWriter (Writer Write) { Writer_ = std::move (Write); }
  void SetRunDownload (std::function<EFI_STATUS ()> Run) { Run_ = std::move (Run); }

  const std::vector<DownloadCall> &Calls () const { return Calls_; }
  // The last record handed to SetIpConfig (a copy), if any.
  bool LastIpConfig (IP_CONFIG_RECORD *Record) const;

private:
  static EFI_STATUS EFIAPI SetIpConfig (IN IP_CONFIG_RECORD *Config);
  static EFI_STATUS EFIAPI DownloadToFile (IN CONST CHAR8 *Url, IN CONST CHAR8 *TargetPath, IN UINT32 Flag);
  static EFI_STATUS EFIAPI DownloadToMemory (IN CONST CHAR8 *Url, OUT DOWNLOAD_RESULT *Result);
  static EFI_STATUS EFIAPI RunDownload (VOID);

  const ScriptedReply *Next (const std::string &Url);

  EFI_BOOT_SERVICES                                      *Bs_;
  HTTP_DOWNLOAD_PROTOCOL                                 Protocol_;
  EFI_HANDLE                                             Handle_ = nullptr;
  std::map<std::string, std::vector<ScriptedReply>>      Replies_;
  std::map<std::string, size_t>                          Used_;
  Writer                                                 Writer_;
  std::function<EFI_STATUS ()>                           Run_;
  std::vector<DownloadCall>                              Calls_;
  bool                                                   HaveIpConfig_ = false;
  IP_CONFIG_RECORD                                       IpConfig_ {};
  std::string                                            Body_;        // the service's buffers
  std::string                                            Signature_;
};

}  // namespace fw::services

#endif
