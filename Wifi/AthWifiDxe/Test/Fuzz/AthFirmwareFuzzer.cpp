// libFuzzer target over the Atheros firmware files: the firmware container
// (magic, elements with the images, the feature bits and the interface
// versions) and the board data, taken through the core probe after
// power-up: target info, chip parameters, the container parse, the
// interface versions, and then, when the probe goes on, the board data,
// OTP and firmware download over a boot loader that answers every message.
//
// Input: the board data's length (16-bit), the board data, then the
// container.  Each file lies at the end of an allocation of its own size,
// so a read past it is caught.
//
// The promises checked after every input: nothing is written into the
// target from a container the parse refuses; what is downloaded from an
// accepted one comes from within the files (the OTP and firmware streams
// are exactly their elements' bytes, the board data exactly its first
// bytes); nothing stays allocated.  With FW_FUZZ_BREAK=1 the download runs
// after a refused parse as well, which the first check must catch on a
// container without a firmware image.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <FuzzPromise.h>

#include "FakeBootServices.h"

#include "AthWifiDxeImpl.h"

namespace {

wifitest::FakeBootServices  *gFake;
ATH10K_BUS_OPS              gBus;
bool                        gDownloaded;

/// What the boot loader was given.
struct Target {
  std::vector<uint8_t>                Board;      ///< write-memory bytes (board data, host-interest words apart)
  std::vector<std::vector<uint8_t>>   Streams;    ///< compressed streams, in order
  unsigned                            Writes = 0;
} gTarget;

uint32_t
Word (const uint8_t *Data, size_t Index)
{
  uint32_t  Value;
  std::memcpy (&Value, Data + 4 * Index, 4);
  return Value;
}

/// The boot loader: answers target info, reads (zeros: no extended board
/// data, the board data at 0), execute; keeps writes and streams.
INT32
BmiExchange (ATH10K_ADAPTER_RECORD *Adapter, VOID *Request, UINT32 RequestLength, VOID *Response, UINT32 *ResponseLength)
{
  const uint8_t  *R = (const uint8_t *)Request;
  Require (RequestLength >= 5);
  uint32_t              Command = Word (R, 0);
  std::vector<uint8_t>  Answer;
  switch (Command) {
    case 2:
      Require (RequestLength == 12);
      Answer.assign (Word (R, 2), 0);
      break;
    case 3: {
      Require (RequestLength >= 12);
      uint32_t  Address = Word (R, 1);
      uint32_t  Length  = Word (R, 2);
      Require (RequestLength == 12 + Length);
      gTarget.Writes++;
      if (Address < ATH10K_TARGET_HOST_INTEREST) {
        gTarget.Board.insert (gTarget.Board.end (), R + 12, R + 12 + Length);
      }
      break;
    }
    case 4:
      Answer.assign (4, 0);
      break;
    case 8:
      Answer = { 12, 0, 0, 0, 0x01, 0x00, 0x02, 0x05, 7, 0, 0, 0 };
      break;
    case 13:
      gTarget.Writes++;
      if (Word (R, 1) != 0) {
        gTarget.Streams.emplace_back ();
      }
      break;
    case 14: {
      Require (!gTarget.Streams.empty ());
      uint32_t  Length = Word (R, 1);
      Require (RequestLength == 8 + Length);
      gTarget.Streams.back ().insert (gTarget.Streams.back ().end (), R + 8, R + 8 + Length);
      break;
    }
    default:
      break;
  }
  if ((Response != NULL) && (ResponseLength != NULL)) {
    *ResponseLength = (UINT32)std::min<size_t> (*ResponseLength, Answer.size ());
    std::memcpy (Response, Answer.data (), *ResponseLength);
  }
  return 0;
}

INT32 PowerDown (ATH10K_ADAPTER_RECORD *Adapter) { return 0; }

EFI_STATUS EFIAPI Stall (UINTN Microseconds) { return EFI_SUCCESS; }

/// The byte-exact stream of a download: a 1-3 byte tail is padded to 4.
std::vector<uint8_t>
Padded (const UINT8 *Data, UINT32 Length)
{
  std::vector<uint8_t>  Out (Data, Data + Length);
  Out.resize ((Length + 3) & ~3u, 0);
  return Out;
}

}  // namespace

// The core start's loading steps; the rest of the start is not reached.
ATH10K_START_RESULT
Ath10kCoreStart (ATH10K_ADAPTER_RECORD *Adapter)
{
  gDownloaded = true;
  INT32  Result = Ath10kDownloadBoardAndOtp (Adapter);
  if (Result == 0) {
    Result = Ath10kDownloadFirmware (Adapter);
  }
  return Result;
}
VOID  Ath10kCoreStop (ATH10K_ADAPTER_RECORD *Adapter) {}
INT32 ath10k_mac_register (ATH10K_ADAPTER_RECORD *Adapter) { return -1; }
INT32 ath10k_mac_unregister (ATH10K_ADAPTER_RECORD *Adapter) { return 0; }
INT32 Ath10kRadioStart (ATH10K_ADAPTER_RECORD *Adapter) { return -1; }
INT32 ath10k_htt_tx (ATH10K_ADAPTER_RECORD *Adapter, UINT32 TxMode, ATH10K_BUFFER_RECORD *Buffer) { return -1; }
INT32 Ath10kMacStartScan (ATH10K_ADAPTER_RECORD *Adapter, WIFI_SCAN_REQUEST_RECORD *Request) { return -95; }
VOID  Ath10kWifiToEthernet (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer) {}
EFI_STATUS EFIAPI Mgmt_Frame_Dequeue (WIFI_NIC_HANDLE Nic, WIFI_RX_FRAME_RECORD *Frame, UINT32 Queue) { return (Frame == NULL) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND; }
EFI_STATUS Ath10kRxDispatchFrame (UINT32 Length, UINT8 *Frame, VOID *Page, WIFI_RX_STATUS_RECORD *Status) { return EFI_UNSUPPORTED; }

extern "C" int
LLVMFuzzerInitialize (int *Argc, char ***Argv)
{
  gFake       = new wifitest::FakeBootServices ();
  gBS->Stall  = Stall;
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (gFake == nullptr) {
    LLVMFuzzerInitialize (nullptr, nullptr);
  }
  if (Size < 2) {
    return 0;
  }

  size_t  BoardSize = std::min<size_t> (Data[0] | (Data[1] << 8), Size - 2);
  size_t  FileSize  = Size - 2 - BoardSize;
  // Each file at the end of an allocation of its own size.
  uint8_t  *Board     = (uint8_t *)std::malloc (std::max<size_t> (BoardSize, 1));
  uint8_t  *Container = (uint8_t *)std::malloc (std::max<size_t> (FileSize, 1));
  if (BoardSize != 0) {
    std::memcpy (Board, Data + 2, BoardSize);
  }
  if (FileSize != 0) {
    std::memcpy (Container, Data + 2 + BoardSize, FileSize);
  }
  ATH10K_FIRMWARE_FILES  Shipped = gAth10kFirmwareFiles;
  gAth10kFirmwareFiles.Container     = Container + std::max<size_t> (FileSize, 1) - FileSize;
  gAth10kFirmwareFiles.ContainerSize = FileSize;
  gAth10kFirmwareFiles.BoardData     = Board + std::max<size_t> (BoardSize, 1) - BoardSize;
  gAth10kFirmwareFiles.BoardDataSize = BoardSize;

  size_t  PoolBefore = gFake->Pool.size ();
  gBus             = {};
  gBus.BmiExchange = BmiExchange;
  gBus.PowerDown   = PowerDown;
  gTarget          = {};
  gDownloaded      = false;
  auto  *Adapter   = (ATH10K_ADAPTER_RECORD *)std::calloc (1, sizeof (ATH10K_ADAPTER_RECORD));
  Adapter->BusOps  = &gBus;

  ATH10K_START_RESULT  Result = Ath10kCoreProbeFirmware (Adapter);
  if (!gDownloaded && fw::fuzz::BreakModule ()) {
    Ath10kCoreStart (Adapter);
  }

  if (!gDownloaded) {
    // A refused container: nothing reached the target.
    Require (Result != 0);
    Require (gTarget.Writes == 0);
    Require (gTarget.Streams.empty ());
  } else {
    // Whatever was loaded lies within the files, byte for byte.
    const UINT8  *End = gAth10kFirmwareFiles.Container + FileSize;
    Require ((Adapter->FirmwareImage >= gAth10kFirmwareFiles.Container) && (Adapter->FirmwareImage + Adapter->FirmwareLength <= End));
    if (Adapter->OtpImage != nullptr) {
      Require ((Adapter->OtpImage >= gAth10kFirmwareFiles.Container) && (Adapter->OtpImage + Adapter->OtpLength <= End));
    }
    size_t  BoardWritten = std::min<size_t> (gTarget.Board.size (), BoardSize);
    Require (std::equal (gTarget.Board.begin (), gTarget.Board.begin () + (long)BoardWritten, gAth10kFirmwareFiles.BoardData));
    if (Result == 0) {
      Require (!gTarget.Streams.empty ());
      Require (gTarget.Streams.back () == Padded (Adapter->FirmwareImage, Adapter->FirmwareLength));
      if ((Adapter->OtpImage != nullptr) && (Adapter->OtpLength != 0)) {
        Require (gTarget.Streams.size () == 2);
        Require (gTarget.Streams.front () == Padded (Adapter->OtpImage, Adapter->OtpLength));
      }
    }
  }

  Require (gFake->Pool.size () == PoolBefore);
  FreeAllMemPagePools ();
  std::free (Adapter);
  std::free (Board);
  std::free (Container);
  gAth10kFirmwareFiles = Shipped;
  return 0;
}
