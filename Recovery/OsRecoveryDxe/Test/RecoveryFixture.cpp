/** @file
  Fixture of the recovery application's tests.
**/
#include "RecoveryFixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace RecoveryTest {

namespace {

Emulator::TestPki *gPki = nullptr;
std::string       gDir;

std::string Format (const CHAR8 *Fmt, VA_LIST Args)
{
  std::string Out;
  for (const CHAR8 *P = Fmt; *P != '\0'; P++) {
    if ((*P == '%') && (P[1] == 'a')) {
      const CHAR8 *S = VA_ARG (Args, const CHAR8 *);
      Out += (S != nullptr) ? S : "(null)";
      P++;
    } else if ((*P == '%') && (P[1] == 'd')) {
      Out += std::to_string ((long long)VA_ARG (Args, UINTN));
      P++;
    } else {
      Out += *P;
    }
  }
  return Out;
}

EFI_STATUS EFIAPI UiSetTitle (const CHAR8 *Text)
{
  RecoveryFixture::Active->Titles.push_back (Text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UiShowStatus (const CHAR8 *Fmt, ...)
{
  VA_LIST Args;
  VA_START (Args, Fmt);
  RecoveryFixture::Active->Statuses.push_back (Format (Fmt, Args));
  VA_END (Args);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UiShowDialog (UINT32 Kind, const CHAR8 *Text, UINT32 *Answer)
{
  RecoveryFixture::Active->Dialogs.push_back (Text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UiShowProgress (UINT8, const CHAR8 *, ...)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NcCheckLink ()
{
  return RecoveryFixture::Active->LinkUpNow () ? EFI_SUCCESS : EFI_NO_MEDIA;
}

IP_CONFIG_RECORD *EFIAPI NcGetIpConfig ()
{
  auto *F = RecoveryFixture::Active;
  return F->HaveIpConfig ? &F->IpConfig : nullptr;
}

EFI_STATUS EFIAPI NcReadRawSection (EFI_GUID *File, VOID **Buffer, UINTN *Size)
{
  auto *F = RecoveryFixture::Active;
  const std::string *Pem = nullptr;
  if (GuidKey (*File) == GuidKey (gServiceReplyKeyFileGuid)) {
    Pem = &F->ReplyKeyPem;
  } else if (GuidKey (*File) == GuidKey (gRecoverySigningKeyFileGuid)) {
    Pem = &F->UrlKeyPem;
  }
  if ((Pem == nullptr) || Pem->empty ()) {
    return EFI_NOT_FOUND;
  }
  gBS->AllocatePool (EfiBootServicesData, Pem->size (), Buffer);
  std::memcpy (*Buffer, Pem->data (), Pem->size ());
  *Size = Pem->size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NcCreateRamDisk (RAM_DISK_REQUEST *Request)
{
  auto *F = RecoveryFixture::Active;
  Request->MediaId = (UINT8)(10 + F->CreatedDisks.size ());
  Request->Handle  = F->Env.AddDisk (Request->MediaId, (uint64_t)Request->Size << 20);
  F->CreatedDisks.push_back (*Request);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NcReleaseRamDisk (RAM_DISK_REQUEST *)
{
  return EFI_SUCCESS;
}

}  // namespace

RecoveryFixture *RecoveryFixture::Active = nullptr;

void SharedPki::SetUp ()
{
  gPki = new Emulator::TestPki (RECOVERY_TEST_SERVICE_HOST);
  gDir = gPki->Dir () + "/fixtures";
  Emulator::RunCommand ("mkdir -p '" + gDir + "'");
}

void SharedPki::TearDown ()
{
  delete gPki;
  gPki = nullptr;
}

Emulator::TestPki &SharedPki::Pki ()
{
  return *gPki;
}

const std::string &SharedPki::Dir ()
{
  return gDir;
}

void RecoveryFixture::SetUp ()
{
  Active = this;
  mRecoveryUi    = nullptr;
  mStorageRecord = nullptr;
  mKeptStatus    = EFI_SUCCESS;
  mLoadedImage   = nullptr;

  Ui.SetTitle     = UiSetTitle;
  Ui.ShowStatus   = UiShowStatus;
  Ui.ShowDialog   = UiShowDialog;
  Ui.ShowProgress = UiShowProgress;
  Env.Install (&gRecoveryUiProtocolGuid, &Ui);
  Env.Install (&gRecoveryStorageRecordGuid, &StorageRecord);

  NetworkConnect.CheckLink      = NcCheckLink;
  NetworkConnect.GetIpConfig    = NcGetIpConfig;
  NetworkConnect.ReadRawSection = NcReadRawSection;
  NetworkConnect.CreateRamDisk  = NcCreateRamDisk;
  NetworkConnect.ReleaseRamDisk = NcReleaseRamDisk;
  Env.Install (&gNetworkConnectProtocolGuid, &NetworkConnect);
  Env.Install (&gRecoveryArchiveExtractProtocolGuid, &ArchiveExtract);
  IpConfig.StationAddress.v4.Addr[0] = 10;
  IpConfig.StationAddress.v4.Addr[3] = 15;

  ReplyKeyPem = SharedPki::Pki ().ReplyPublicPem ();
  UrlKeyPem   = SharedPki::Pki ().UrlPublicPem ();

  Json = std::make_unique<Emulator::JsonParserService> (Env.BootServices ());
  ASSERT_EQ (Json->Install (), EFI_SUCCESS);
  Settings = std::make_unique<Emulator::SettingsTokenService> (Env.BootServices ());
  ASSERT_EQ (Settings->Install (), EFI_SUCCESS);
  PlatformInfo = std::make_unique<Emulator::PlatformInfoService> (Env.BootServices (), 0x0A1B);
  ASSERT_EQ (PlatformInfo->Install (), EFI_SUCCESS);
  Menu = std::make_unique<Emulator::RecoveryMenuService> (Env.BootServices ());
  ASSERT_EQ (Menu->Install (), EFI_SUCCESS);
}

void RecoveryFixture::TearDown ()
{
  Http.reset ();
  Service.reset ();
  Json.reset ();
  Menu.reset ();
  Active = nullptr;
}

void RecoveryFixture::StartService (const std::string &ReplyBody)
{
  static int Counter = 0;
  std::string Reply = SharedPki::Dir () + "/reply-" + std::to_string (++Counter) + ".json";
  Emulator::WriteFileText (Reply, ReplyBody);

  Emulator::WebServiceOptions Options;
  Options.Reply    = Reply;
  Options.SignKey  = SharedPki::Pki ().ReplyKey ();
  Options.Fixtures = SharedPki::Dir ();
  Service = std::make_unique<Emulator::RecoveryWebService> (SharedPki::Pki (), Options);

  Emulator::HttpDownloadConfig Config;
  Config.CaBundle        = SharedPki::Pki ().CaCert ();
  Config.HostMap[RECOVERY_TEST_SERVICE_HOST] = Service->Address ();
  Config.BootServices    = Env.BootServices ();
  Config.LinkUp          = [this] { return LinkUpNow (); };
  Config.CancelRequested = [this] { return Cancel && Cancel (); };
  Http = std::make_unique<Emulator::HttpDownloadService> (Config);
  ASSERT_EQ (Http->Install (), EFI_SUCCESS);
  ASSERT_EQ (Http->SetIpConfig (&IpConfig), EFI_SUCCESS);
}

std::string RecoveryFixture::ServiceUrl (const std::string &Path) const
{
  return std::string ("https://") + RECOVERY_TEST_SERVICE_HOST + Path;
}

bool RecoveryFixture::LinkUpNow () const
{
  uint64_t Now = Env.NowUs ();
  for (auto &D : LinkDown) {
    if ((Now >= D.first) && (Now < D.second)) {
      return false;
    }
  }
  return true;
}

bool RecoveryFixture::HasStatus (const std::string &Text) const
{
  return std::find (Statuses.begin (), Statuses.end (), Text) != Statuses.end ();
}

bool RecoveryFixture::HasDialog (const std::string &Text) const
{
  return std::find (Dialogs.begin (), Dialogs.end (), Text) != Dialogs.end ();
}

std::string Sha256SumOf (const std::string &HostPath)
{
  std::string Out = Emulator::RunCommand ("sha256sum '" + HostPath + "'");
  return Out.substr (0, 64);
}

}  // namespace RecoveryTest

int main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new RecoveryTest::SharedPki);
  return RUN_ALL_TESTS ();
}
