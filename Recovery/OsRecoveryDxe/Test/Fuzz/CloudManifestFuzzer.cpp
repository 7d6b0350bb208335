/** @file
  Fuzz target of the cloud manifest: its XML signature, its reading and
  checks and the plan built from it, through BuildCloudRecoveryPlan with the
  XML service, the recovery screen and a scratch RAM disk (no download
  service: a CA bundle or compatible manifest it names is not found).  The
  signing key is made once per run of the program; the target signs
  manifests itself to stand in for the cloud server.

  Promises checked: no plan from a manifest not signed with the key; every
  planned file's target path stays inside its disk (no volume, no "." or
  ".." component, no leading '.') and, with its digest, is the text of an
  element inside the Object that was signed; the boot path is the default
  one or the signed launcher.

  Input: as for the settings-file target: byte 0 bit 0 clear, the rest is
  the manifest as downloaded; bit 0 set, bytes 1-2 are a position and the
  rest is the Object's content, signed by the target (bit 3: exclusive
  canonicalisation, bit 4: SHA-512) and then damaged at the position as
  bits 1-2 say (1 bit flip, 2 the attacker's files inserted, 3 signature
  value changed).
**/
#include <DxeEmulator.h>
#include <PlatformServices.h>
#include <RamDiskStorage.h>
#include <RecoveryUiStandIn.h>
#include <XmlParserService.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CloudManifest.h"
#include "DownloadSequence.h"
#include "FuzzXmlSigner.h"

#include <FuzzPromise.h>

#include "FuzzHarness.h"

namespace {

constexpr UINT8  kScratchMediaId = 7;
const char       kManifestUrl[]  = "https://cloud-fmo.example/non_qx/cfmo/releases/latest/manifest_cloudfmo_a1b.xml";
const char       kForeignFiles[] = "<supportapp><filenode><url>/evil.efi</url><target_path>EFI/Boot/bootx64.efi"
                                   "</target_path><signature>00</signature></filenode></supportapp>"
                                   "<launcher>/evil.efi</launcher>";

std::string
WithSlashes (std::string Text)
{
  for (char &C : Text) {
    C = (C == '\\') ? '/' : C;
  }
  return Text;
}

// Value (slashes either way) is part of the text of a signed element.
bool
FromSigned (const std::vector<std::string> &Texts, const std::string &Value)
{
  for (const std::string &Text : Texts) {
    if (WithSlashes (Text).find (WithSlashes (Value)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A path on the disk: something, no ':', no "." or ".." component, no
// leading '.'.
bool
InsideDisk (const CHAR8 *Path)
{
  if ((Path == nullptr) || (Path[0] == '\0') || (Path[0] == '.')) {
    return false;
  }
  std::string  Text (Path);
  if (Text.find (':') != std::string::npos) {
    return false;
  }
  return !fw::fuzz::HasDotComponent (Text);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fw::fuzz::MakeSigningKey ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 3) {
    return 0;
  }
  fw::fuzz::FreshBootServices ();
  // Module state of an earlier input points into its freed pool.
  mRecoveryUi    = nullptr;
  mStorageRecord = nullptr;
  {
    Emulator::XmlParserService         XmlService (gBS);
    fw::services::RecoveryUiStandIn    Ui (gBS);
    fw::storage::RamDiskStorage        Storage (gBS);
    NETWORK_CONNECT_PROTOCOL           NetworkConnect {};
    EFI_HANDLE                         NetworkHandle = nullptr;
    NetworkConnect.ReadRawSection = fw::fuzz::ReadSigningKeySection;
    Require (XmlService.Install () == EFI_SUCCESS);
    Require (Ui.Install () == EFI_SUCCESS);
    Require (gBS->InstallProtocolInterface (&NetworkHandle, &gNetworkConnectProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &NetworkConnect) == EFI_SUCCESS);
    XML_PARSER_PROTOCOL  *Xml = XmlService.Protocol ();
    // A recovery run has found the recovery screen before it reads a manifest.
    mRecoveryUi = Ui.Protocol ();

    bool                      Signed = (Data[0] & 1) != 0;
    std::string               Manifest;
    std::vector<std::string>  Texts;
    if (Signed) {
      std::string            Content (reinterpret_cast<const char *> (Data + 3), Size - 3);
      fw::fuzz::SignOptions  Options;
      Options.Exclusive = (Data[0] & 8) != 0;
      Options.Sha512    = (Data[0] & 16) != 0;
      Manifest          = fw::fuzz::SignXmlDocument (Xml, Content, Options);
      Texts             = fw::fuzz::SignedElementTexts (Xml, Content);
      fw::fuzz::DamageSignedDocument (&Manifest, (Data[0] >> 1) & 3, Data[1] | (size_t (Data[2]) << 8), kForeignFiles);
    } else {
      Manifest.assign (reinterpret_cast<const char *> (Data + 1), Size - 1);
    }

    if (!Manifest.empty ()) {
      RECOVERY_CONTEXT  Context {};
      Context.SourceMode          = RECOVERY_SOURCE_MANIFEST;
      Context.Ui                  = Ui.Protocol ();
      Context.NetworkConnect      = &NetworkConnect;
      Context.RequestUrl          = const_cast<CHAR8 *> (kManifestUrl);
      Context.ScratchDisk.Size    = 2;
      Context.ScratchDisk.Kind    = RAM_DISK_KIND_RAM_DISK;
      Context.ScratchDisk.Label   = const_cast<CHAR8 *> ("CALSIZERAM");
      Context.ScratchDisk.MediaId = kScratchMediaId;
      Context.ScratchDisk.Handle  = Storage.AddFileSystem ({}, "CALSIZERAM", 2 << 20, kScratchMediaId);
      AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), DEFAULT_BOOT_PATH);

      DOWNLOAD_RESULT  Reply {};
      Reply.Body       = Manifest.data ();
      Reply.BodyLength = Manifest.size ();
      PLAN_NODE   *Plan  = nullptr;
      EFI_STATUS  Status = BuildCloudRecoveryPlan (&Context, &Reply, &Plan);
      if (fw::fuzz::BreakModule () && !Signed) {
        // The fault shown by the promise test: a manifest nobody signed taken as the plan.
        Status = EFI_SUCCESS;
      }
      if (!EFI_ERROR (Status)) {
        Require (Signed);
        for (PLAN_NODE *Node = Plan; Node != nullptr; Node = Node->Next) {
          Require (Node->Item != nullptr);
          Require (InsideDisk (Node->Item->TargetPath));
          Require (FromSigned (Texts, Node->Item->TargetPath));
          Require ((Node->Item->Sha256 != nullptr) && FromSigned (Texts, Node->Item->Sha256));
        }
        Require ((AsciiStrCmp (Context.BootPath, DEFAULT_BOOT_PATH) == 0) ||
                 FromSigned (Texts, Context.BootPath));
      } else {
        Require (Plan == nullptr);
      }
      FreeDownloadPlan (&Plan);
    }
    gBS->UninstallProtocolInterface (NetworkHandle, &gNetworkConnectProtocolGuid, &NetworkConnect);
  }
  mRecoveryUi    = nullptr;
  mStorageRecord = nullptr;
  fw::Dxe ().Reset ();
  return 0;
}
