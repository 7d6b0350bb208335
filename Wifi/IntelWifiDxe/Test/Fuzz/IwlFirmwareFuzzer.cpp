// libFuzzer target over the Intel firmware files: the firmware file the
// transport module hands out (TLV and legacy layouts, sections, limits)
// through the adapter's fetch, parse, section copies and operation-mode
// start; and the chip's answers to the NVM reads through the section reads
// and the NVM parser.
//
// Input: a first byte that picks the file, then its bytes.
//   even: the rest is the firmware file (at the end of an allocation of its
//         own size, as the transport module hands it out);
//   odd:  the rest are the NVM answers, records {length (16-bit), bytes},
//         each written into the response of the next NVM read in turn
//         (none left: the read fails).
//
// The promises checked after every input: a firmware file the parser
// refuses starts no operation mode and leaves no section loaded; from an
// accepted file every section lies within the file and is loaded byte for
// byte; NVM answers that fail leave no NVM data; nothing stays allocated.
// With FW_FUZZ_BREAK=1 the operation mode starts after a refused parse as
// well, which the first check must catch on a file too short to parse.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <DxeEmulator.h>
#include <FuzzPromise.h>

#include "IntelWifiDxeImpl.h"
#include "StationTestImage.h"

namespace {

bool                   gReady;
const uint8_t          *gFile;
uint32_t               gFileSize;
unsigned               gStarts;
IWL_DEVICE_CONFIG      gConfig;
IWL_BASE_PARAMS        gBase;
IWL_FIRMWARE_PROTOCOL  gFirmware;

VOID EFIAPI FirmwareName (CHAR8 *Name) {}
UINT32 EFIAPI FirmwareSize () { return gFileSize; }

VOID EFIAPI
FirmwareImage (VOID *Buffer)
{
  if ((Buffer != NULL) && (gFileSize != 0)) {
    std::memcpy (Buffer, gFile, gFileSize);
  }
}

IWL_OP_MODE_RECORD *EFIAPI
CountedStart (IWL_TRANS_RECORD *Trans, IWL_DEVICE_CONFIG *Config, VOID *Images)
{
  gStarts++;
  return NULL;
}

// The chip's NVM answers.
const uint8_t  *gAnswers;
size_t         gAnswersLeft;

INT32 EFIAPI
AnswerNvmRead (IWL_TRANS_LINK_RECORD *Link, IWL_HOST_COMMAND_RECORD *Command)
{
  Require (Command->Id == IWL_CMD_NVM_ACCESS);
  Require (Command->Response != NULL);
  if (gAnswersLeft < 2) {
    return -5;
  }
  size_t  Length = std::min<size_t> (gAnswers[0] | (gAnswers[1] << 8), gAnswersLeft - 2);
  std::memset (Command->Response, 0, IWL_HOST_COMMAND_RESPONSE_SIZE);
  std::memcpy (Command->Response, gAnswers + 2, std::min<size_t> (Length, IWL_HOST_COMMAND_RESPONSE_SIZE));
  gAnswers     += 2 + Length;
  gAnswersLeft -= 2 + Length;
  return 0;
}

UINT32 EFIAPI ReadPeriphery (IWL_TRANS_LINK_RECORD *Link, UINT32 Offset) { return 0x00A0C9F0 + Offset; }

void
FirmwareFile (const uint8_t *Data, size_t Size)
{
  // The file as the transport module would hand it out, at the end of its
  // own allocation.
  uint8_t  *Copy = (uint8_t *)std::malloc (std::max<size_t> (Size, 1));
  if (Size != 0) {
    std::memcpy (Copy, Data, Size);
  }
  gFile     = Copy + std::max<size_t> (Size, 1) - Size;
  gFileSize = (uint32_t)Size;

  // What the parser makes of it, on records of the harness's own.
  auto  *Fw     = (IWL_FW_IMAGE_RECORD *)std::calloc (1, sizeof (IWL_FW_IMAGE_RECORD));
  auto  *Pieces = (IWL_FW_PIECES *)std::calloc (1, sizeof (IWL_FW_PIECES));
  INT32 Parsed  = IwlParseFirmwareFile (gFile, Size, Fw, Pieces);

  IWL_TRANS_RECORD  Trans = {};
  gStarts                 = 0;
  gIwlConfig              = &gConfig;
  gConfig                 = {};
  gConfig.PciDeviceId     = 0x24FD;
  iwl_ucode_firmware_parsing (&Trans);
  if ((Parsed != 0) && fw::fuzz::BreakModule ()) {
    gIwlOpModeProtocol.Start (&Trans, &gConfig, &gIwlFw);
  }

  if (Parsed != 0) {
    // A refused file: no operation mode, nothing loaded.
    Require (gStarts == 0);
    for (const auto &Image : gIwlFw.Images) {
      for (const auto &Section : Image.Sections) {
        Require (Section.Data == NULL);
      }
    }
  } else {
    Require (gStarts == 1);
    for (UINT32 Image = 0; Image < IWL_IMAGE_COUNT; Image++) {
      for (UINT32 Index = 0; Index < IWL_FW_SECTIONS_PER_IMAGE; Index++) {
        const IWL_FW_PIECE  &Piece = Pieces->Sections[Image][Index];
        if (Piece.Size == 0) {
          break;
        }
        // Within the file, and loaded as it stands there.
        Require ((Piece.Data >= gFile) && (Piece.Size <= Size) && (Piece.Data + Piece.Size <= gFile + Size));
        const auto  &Loaded = gIwlFw.Images[Image].Sections[Index];
        Require (Loaded.Length == Piece.Size);
        Require (std::memcmp (Loaded.Data, Piece.Data, (size_t)Piece.Size) == 0);
      }
    }
  }
  iwl_free_fw_desc (&gIwlFw);
  std::free (Pieces);
  std::free (Fw);
  std::free (Copy);
}

void
NvmAnswers (const uint8_t *Data, size_t Size)
{
  gAnswers     = Data;
  gAnswersLeft = Size;
  IWL_TRANSPORT_PROTOCOL  Ops   = {};
  IWL_TRANS_LINK_RECORD   Link  = {};
  IWL_TRANS_RECORD        Trans = {};
  Ops.SendCommand      = AnswerNvmRead;
  Ops.ReadPeriphery    = ReadPeriphery;
  Link.Config          = &gConfig;
  Trans.Ops            = &Ops;
  Trans.State          = 1;
  Trans.Link           = &Link;
  gConfig              = {};
  gConfig.PciDeviceId  = 0x24FD;
  gConfig.DeviceFamily = IWL_DEVICE_FAMILY_16;
  gConfig.NvmHwSection = 10;
  gConfig.BaseParams   = &gBase;
  auto  *Mvm   = (IWL_MVM_RECORD *)std::calloc (1, sizeof (IWL_MVM_RECORD));
  Mvm->Config  = &gConfig;
  Mvm->Trans   = &Trans;
  Mvm->Fw      = &gIwlFw;

  INT32  Result = iwl_nvm_init (Mvm);
  if (Result != 0) {
    Require (Mvm->NvmData == NULL);
  }
  size_t  Total = 0;
  for (const auto &Section : Mvm->NvmSections) {
    Require ((Section.Data == NULL) == (Section.Length == 0));
    Total += Section.Length;
  }
  Require (Total <= gBase.NvmSize);
  IwlFreeNvm (Mvm);
  std::free (Mvm);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *Argc, char ***Argv)
{
  if (gReady) {
    return 0;
  }
  fw::Dxe ().Reset ();
  wifitest::ResetStationGlobals (fw::Dxe ().BootServices (), fw::Dxe ().SystemTable (), fw::Dxe ().RuntimeServices ());
  gFirmware.GetName  = FirmwareName;
  gFirmware.GetSize  = FirmwareSize;
  gFirmware.GetImage = FirmwareImage;
  EFI_HANDLE  Handle = NULL;
  if (gBS->InstallProtocolInterface (&Handle, &gIwlFirmwareProtocolGuid, EFI_NATIVE_INTERFACE, &gFirmware) != EFI_SUCCESS) {
    std::abort ();
  }
  gIwlOpModeProtocol.Start = CountedStart;
  gReady                   = true;
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  LLVMFuzzerInitialize (nullptr, nullptr);
  if (Size < 1) {
    return 0;
  }

  size_t  Pool = fw::Dxe ().PoolBlocksInUse ();
  if ((Data[0] & 1) == 0) {
    FirmwareFile (Data + 1, Size - 1);
  } else {
    NvmAnswers (Data + 1, Size - 1);
  }
  Require (fw::Dxe ().PoolBlocksInUse () == Pool);
  return 0;
}
