/** @file
  Fuzz target of the settings file ("sys_settings_fmo.xml"): its XML
  signature check and the settings read from it, through ParseSettingsFile
  with the XML service and the platform's system id.  The signing key is
  made once per run of the program; the target signs documents itself to
  stand in for the publisher.

  Promises checked: a document not signed with the key is never accepted;
  every setting read from an accepted document (and every exclusion made
  from it) comes from the text of an element inside the Object that was
  signed, whatever was changed or added around it.

  Input: byte 0 says how the document is made.
    bit 0 clear  the rest is the document as it came from the package;
    bit 0 set    bytes 1-2 are a position, the rest is the Object's content,
                 which the target signs (bit 3: exclusive canonicalisation,
                 bit 4: SHA-512); bits 1-2 then damage the signed document
                 at the position: 1 flips a bit, 2 inserts a group of
                 settings of the attacker's, 3 changes a character of the
                 signature value.
**/
#include <DxeEmulator.h>
#include <PlatformServices.h>
#include <XmlParserService.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzXmlSigner.h"
#include "OsRecoveryConfig.h"

#include <FuzzPromise.h>

#include "FuzzHarness.h"

namespace {

const char  kForeignGroup[] = "<settings><group name=\"any\"><setting name=\"fmo.launcher\">[fmo]\\evil.efi</setting>"
                              "<setting name=\"fmo.drivers.excluded\">storage</setting></group></settings>";

bool
FromSigned (const std::vector<std::string> &Texts, const CHAR8 *Value)
{
  if (Value == nullptr) {
    return true;
  }
  std::string  Wanted (Value);
  for (const std::string &Text : Texts) {
    if (Text.find (Wanted) != std::string::npos) {
      return true;
    }
  }
  return false;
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
  {
    Emulator::XmlParserService     XmlService (gBS);
    Emulator::PlatformInfoService  PlatformInfo (gBS, 0x0A1B);
    NETWORK_CONNECT_PROTOCOL       NetworkConnect {};
    EFI_HANDLE                     NetworkHandle = nullptr;
    NetworkConnect.ReadRawSection = fw::fuzz::ReadSigningKeySection;
    Require (XmlService.Install () == EFI_SUCCESS);
    Require (PlatformInfo.Install () == EFI_SUCCESS);
    Require (gBS->InstallProtocolInterface (&NetworkHandle, &gNetworkConnectProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &NetworkConnect) == EFI_SUCCESS);
    XML_PARSER_PROTOCOL  *Xml = XmlService.Protocol ();

    bool                      Signed = (Data[0] & 1) != 0;
    std::string               Document;
    std::vector<std::string>  Texts;
    if (Signed) {
      std::string            Content (reinterpret_cast<const char *> (Data + 3), Size - 3);
      fw::fuzz::SignOptions  Options;
      Options.Exclusive = (Data[0] & 8) != 0;
      Options.Sha512    = (Data[0] & 16) != 0;
      Document          = fw::fuzz::SignXmlDocument (Xml, Content, Options);
      Texts             = fw::fuzz::SignedElementTexts (Xml, Content);
      if (!Document.empty ()) {
        fw::fuzz::DamageSignedDocument (&Document, (Data[0] >> 1) & 3, Data[1] | (size_t (Data[2]) << 8), kForeignGroup);
      }
    } else {
      Document.assign (reinterpret_cast<const char *> (Data + 1), Size - 1);
    }

    if (!Document.empty ()) {
      EXCLUSION_NODE  *Lists[3] = {};
      EFI_STATUS      Status    = ParseSettingsFile (Document.data (), Document.size (), &Lists[0], &Lists[1], &Lists[2]);
      if (fw::fuzz::BreakModule () && !Signed) {
        // The fault shown by the promise test: a document nobody signed taken as read.
        Status = EFI_SUCCESS;
      }
      if (!EFI_ERROR (Status)) {
        Require (Signed);
        Require (mRecoverySettings != nullptr);
        const CHAR8  *Fields[] = { mRecoverySettings->MinVersion, mRecoverySettings->MaxVersion,
                                   mRecoverySettings->LauncherPath, mRecoverySettings->CertStorePath,
                                   mRecoverySettings->BaseOsExclusions, mRecoverySettings->DriverExclusions,
                                   mRecoverySettings->ConfigExclusions };
        for (const CHAR8 *Field : Fields) {
          Require (FromSigned (Texts, Field));
        }
        for (EXCLUSION_NODE *List : Lists) {
          for (EXCLUSION_NODE *Node = List; Node != nullptr; Node = Node->Next) {
            Require (FromSigned (Texts, Node->Value));
          }
        }
      }
      for (EXCLUSION_NODE *&List : Lists) {
        FreeExclusionList (&List);
      }
      FreeConfigurationState ();
    }
    gBS->UninstallProtocolInterface (NetworkHandle, &gNetworkConnectProtocolGuid, &NetworkConnect);
  }
  fw::Dxe ().Reset ();
  return 0;
}
