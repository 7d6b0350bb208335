/** @file
  Fuzz target of the recovery-information reply: its signature check, the
  reading of the reply and the download plan built from it, with the
  module's code linked in and the boot-service emulator with the JSON
  service around it.  The reply key is made once per run of the program;
  the target signs bodies itself to stand in for the service.

  Promises checked: a reply passes the signature check only when its body
  is exactly one the service signed; a plan is made only from a reply that
  passed; every planned file is a plain name on its disk (no separator,
  volume or climbing in the name, the target path on the item's disk).

  Input: byte 0 says how the reply is made.
    bit 0 clear  the rest is a signature text (16-bit length first) and the
                 body, as they came from the network;
    bit 0 set    the rest is the body, which the target signs as the service
                 does ("{v1}" and the base64 of the signature); bits 1-2
                 then damage it before the check: 1 flips a bit of the body,
                 2 changes a character of the signature text, at the
                 position of the body's first two bytes.
**/
#include <DxeEmulator.h>
#include <PlatformServices.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OsRecoveryConfig.h"
#include "OsRecoveryDxeImpl.h"

#include <FuzzPromise.h>

#include "FuzzHarness.h"
#include "FuzzXmlSigner.h"

namespace {

std::string
SignAsService (const std::string &Body)
{
  return "{v1}" + fw::fuzz::SignBase64 (Body);
}

EFI_STATUS EFIAPI
ReadRawSection (EFI_GUID *File, VOID **Buffer, UINTN *Size)
{
  if (!CompareGuid (File, &gServiceReplyKeyFileGuid)) {
    return EFI_NOT_FOUND;
  }
  return fw::fuzz::ReadSigningKeySection (File, Buffer, Size);
}

bool
PlainName (const CHAR8 *Name)
{
  if ((Name == nullptr) || (Name[0] == '\0') || (AsciiStrCmp (Name, ".") == 0) || (AsciiStrCmp (Name, "..") == 0)) {
    return false;
  }
  for (const CHAR8 *C = Name; *C != '\0'; C++) {
    if ((*C == '\\') || (*C == '/') || (*C == ':')) {
      return false;
    }
  }
  return true;
}

// "N:\dir\...\name" with no "." or ".." component.
bool
PathOnDisk (const CHAR8 *Path)
{
  if ((Path == nullptr) || (*Path < '0') || (*Path > '9')) {
    return false;
  }
  const CHAR8  *C = Path;
  while ((*C >= '0') && (*C <= '9')) {
    C++;
  }
  if (*C != ':') {
    return false;
  }
  std::string  Rest (C + 1);
  if (Rest.find (':') != std::string::npos) {
    return false;
  }
  return !fw::fuzz::HasDotComponent (Rest);
}

}  // namespace

// The key is made before the first input, so that input's time does not include it.
extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fw::fuzz::MakeSigningKey ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }
  fw::fuzz::MakeSigningKey ();

  std::string  Body;
  std::string  Signature;
  bool         Genuine = false;     // the body is one the service signed
  if ((Data[0] & 1) == 0) {
    if (Size < 3) {
      return 0;
    }
    size_t  SignatureLength = Data[1] | (size_t (Data[2]) << 8);
    SignatureLength = (SignatureLength > Size - 3) ? Size - 3 : SignatureLength;
    Signature.assign (reinterpret_cast<const char *> (Data + 3), SignatureLength);
    Body.assign (reinterpret_cast<const char *> (Data + 3 + SignatureLength), Size - 3 - SignatureLength);
  } else {
    Body.assign (reinterpret_cast<const char *> (Data + 1), Size - 1);
    Signature = SignAsService (Body);
    Genuine   = true;
    size_t  At = Body.size () >= 2 ? (uint8_t (Body[0]) | (uint8_t (Body[1]) << 8)) : 0;
    switch ((Data[0] >> 1) & 3) {
      case 1:
        if (!Body.empty ()) {
          Body[At % Body.size ()] ^= char (1 << (At % 8));
          Genuine = false;
        }
        break;
      case 2: {
        char  &C = Signature[4 + At % (Signature.size () - 4)];
        C = (C == 'A') ? 'B' : 'A';
        break;
      }
      default:
        break;
    }
  }

  fw::fuzz::FreshBootServices ();
  {
    Emulator::JsonParserService  Json (gBS);
    Require (Json.Install () == EFI_SUCCESS);
    NETWORK_CONNECT_PROTOCOL  NetworkConnect {};
    NetworkConnect.ReadRawSection = ReadRawSection;
    RECOVERY_CONTEXT  Context {};
    Context.NetworkConnect = &NetworkConnect;
    Context.Json           = Json.Protocol ();

    // The reply as the download service hands it over: NUL-terminated copies.
    std::string      BodyCopy      = Body;
    std::string      SignatureCopy = Signature;
    DOWNLOAD_RESULT  Reply;
    Reply.Body            = BodyCopy.data ();
    Reply.BodyLength      = BodyCopy.size ();
    Reply.Signature       = SignatureCopy.data ();
    Reply.SignatureLength = SignatureCopy.size ();
    EFI_STATUS  Status = VerifyRecoveryInfoReply (&Context, &Reply);
    if (fw::fuzz::BreakModule () && !Genuine) {
      // The fault shown by the promise test: a reply that fails the check taken as verified.
      Status = EFI_SUCCESS;
    }
    if (!EFI_ERROR (Status)) {
      Require (Genuine);
      RECOVERY_INFO_RECORD  *Info = nullptr;
      if (!EFI_ERROR (ParseRecoveryInfoReply (&Context, Reply.Body, &Info)) && (Info != nullptr)) {
        PLAN_NODE  *Plan = nullptr;
        if (!EFI_ERROR (BuildDownloadPlan (&Context, Info, &Plan))) {
          for (PLAN_NODE *Node = Plan; Node != nullptr; Node = Node->Next) {
            Require (Node->Item != nullptr);
            Require (PlainName (Node->Item->FileName));
            Require (PathOnDisk (Node->Item->TargetPath));
          }
        }
        FreeDownloadPlan (&Plan);
        FreeConfigurationState ();
        FreePool (Info);
      }
    }
  }
  fw::Dxe ().Reset ();
  return 0;
}
