/** @file
  Scripted HTTP download service.
**/
#include <HttpDownloadDouble.h>

#include <cstring>

namespace fw::services {

namespace {

// Answers the download protocol's calls from queued replies instead of a network. The protocol
// functions carry no instance argument, so they are static and reach the object through gHttp,
// which the constructor points at the newest one. Next picks the reply for a URL; DownloadToFile
// passes its body to the writer, while DownloadToMemory lends out the object's own buffers. Once
// gHttp is set, each call is logged in Calls_ with the status it returned, failures included.
HttpDownloadDouble *gHttp;

std::string Text (const CHAR8 *Value)
{
  return Value == nullptr ? std::string () : std::string (Value);
}

}  // namespace

HttpDownloadDouble::HttpDownloadDouble (EFI_BOOT_SERVICES *BootServices)
  : Bs_ (BootServices)
{
  std::memset (&Protocol_, 0, sizeof (Protocol_));
  Protocol_.SetIpConfig      = SetIpConfig;
  Protocol_.DownloadToFile   = DownloadToFile;
  Protocol_.DownloadToMemory = DownloadToMemory;
  Protocol_.RunDownload      = RunDownload;
  gHttp = this;
}

HttpDownloadDouble::~HttpDownloadDouble ()
{
  Uninstall ();
  // A later object may have taken gHttp over, so only the current owner clears it.
  if (gHttp == this) {
    gHttp = nullptr;
  }
}

EFI_STATUS HttpDownloadDouble::Install ()
{
  if (Handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }

  return Bs_->InstallProtocolInterface (&Handle_, &gHttpDownloadProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_STATUS HttpDownloadDouble::Uninstall ()
{
  if (Handle_ == nullptr) {
    return EFI_NOT_STARTED;
  }

  EFI_STATUS Status = Bs_->UninstallProtocolInterface (Handle_, &gHttpDownloadProtocolGuid, &Protocol_);
  // With the handle back at null, a later Install passes its guard and asks the boot services for
  // a new handle.
  Handle_ = nullptr;
  return Status;
}

bool HttpDownloadDouble::LastIpConfig (IP_CONFIG_RECORD *Record) const
{
  // The result tells whether a record was kept even when Record is null, so a null argument works
  // as a plain query.
  if (HaveIpConfig_ && Record != nullptr) {
    *Record = IpConfig_;
  }

  return HaveIpConfig_;
}

const ScriptedReply *HttpDownloadDouble::Next (const std::string &Url)
{
  auto It = Replies_.find (Url);
  if (It == Replies_.end () || It->second.empty ()) {
    return nullptr;
  }

  size_t &Index = Used_[Url];
  // Clamping the index makes the last reply repeat: with two replies queued, successive requests
  // get elements 0, 1, 1 and so on.
  const ScriptedReply *Reply = &It->second[std::min (Index, It->second.size () - 1)];
  Index++;
  return Reply;
}

EFI_STATUS EFIAPI HttpDownloadDouble::SetIpConfig (IN IP_CONFIG_RECORD *Config)
{
  if (gHttp == nullptr) {
    return EFI_NOT_READY;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (Config == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    gHttp->IpConfig_     = *Config;
    gHttp->HaveIpConfig_ = true;
  }

  gHttp->Calls_.push_back (DownloadCall { "SetIpConfig", {}, {}, 0, Status });
  return Status;
}

EFI_STATUS EFIAPI HttpDownloadDouble::DownloadToFile (IN CONST CHAR8 *Url, IN CONST CHAR8 *TargetPath, IN UINT32 Flag)
{
  if (gHttp == nullptr) {
    return EFI_NOT_READY;
  }

  EFI_STATUS Status;
  if (Url == nullptr || TargetPath == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (const ScriptedReply *Reply = gHttp->Next (Url)) {
    Status = Reply->Status;
    // A scripted error skips the writer, yet that reply is used up. A successful reply with no
    // writer set ends in EFI_DEVICE_ERROR.
    if (!EFI_ERROR (Status)) {
      Status = gHttp->Writer_ ? gHttp->Writer_ (TargetPath, Reply->Body) : EFI_DEVICE_ERROR;
    }
  } else {
    Status = EFI_NOT_FOUND;
  }

  gHttp->Calls_.push_back (DownloadCall { "DownloadToFile", Text (Url), Text (TargetPath), Flag, Status });
  return Status;
}

EFI_STATUS EFIAPI HttpDownloadDouble::DownloadToMemory (IN CONST CHAR8 *Url, OUT DOWNLOAD_RESULT *Result)
{
  if (gHttp == nullptr) {
    return EFI_NOT_READY;
  }

  EFI_STATUS Status;
  if (Url == nullptr || Result == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (const ScriptedReply *Reply = gHttp->Next (Url)) {
    Status = Reply->Status;
    if (!EFI_ERROR (Status)) {
      // The result points into Body_ and Signature_, so it holds only until the next successful
      // DownloadToMemory or the end of this object. A caller that needs the bytes longer must copy
      // them.
      gHttp->Body_.assign (Reply->Body.begin (), Reply->Body.end ());
      gHttp->Signature_      = Reply->Signature;
      Result->BodyLength      = gHttp->Body_.size ();
      Result->SignatureLength = gHttp->Signature_.size ();
      Result->Body            = gHttp->Body_.data ();
      Result->Signature       = gHttp->Signature_.data ();
    }
  } else {
    Status = EFI_NOT_FOUND;
  }

  gHttp->Calls_.push_back (DownloadCall { "DownloadToMemory", Text (Url), {}, 0, Status });
  return Status;
}

EFI_STATUS EFIAPI HttpDownloadDouble::RunDownload (VOID)
{
  if (gHttp == nullptr) {
    return EFI_NOT_READY;
  }

  EFI_STATUS Status = gHttp->Run_ ? gHttp->Run_ () : EFI_SUCCESS;
  gHttp->Calls_.push_back (DownloadCall { "RunDownload", {}, {}, 0, Status });
  return Status;
}

}  // namespace fw::services
