/** @file
  Boot-loader messages (BMI) over pipes 0 and 1, the chip parameter table,
  the firmware container the driver carries, the interface versions and
  limits, the board-data and OTP download, and the core probe that ties
  them to the core start.
**/
#include "AthWifiDxeImpl.h"

// Identifies the chip, picks its parameters, unpacks the built-in firmware container and downloads
// board data, OTP image and firmware through boot-loader messages. Messages pass Ath10kBmiExchange
// on their way to the bus operation; Ath10kPciBmiExchange copies a request into DMA pages, sends
// it and looks once for the result. Ath10kCoreProbeFirmware sets the order: chip version,
// parameter row, container, interface versions, core start, with each step filling adapter fields
// that later ones read. Once Ath10kBmiDone has set BmiDone, further messages are refused.
// Functions that can fail return 0 or a negative error code.
extern CONST UINT8  gAth10kFirmwareContainer[];
extern CONST UINT8  gAth10kBoardData[];

// The arrays are declared without bounds, so these sizes must match their definitions: the
// container parser and the board-data download read up to them.
#define ATH10K_FIRMWARE_CONTAINER_SIZE  605908
#define ATH10K_BOARD_DATA_SIZE          8124

// The parser and the download take data and sizes from this record, not from the arrays, so a
// pointer and its size have to change together.
ATH10K_FIRMWARE_FILES  gAth10kFirmwareFiles = {
  gAth10kFirmwareContainer, ATH10K_FIRMWARE_CONTAINER_SIZE,
  gAth10kBoardData,         ATH10K_BOARD_DATA_SIZE
};

/// One exchange in flight: what the two pipes reported.
typedef struct {
  BOOLEAN  TxDone;
  BOOLEAN  RxDone;
  // FALSE for a request without a response buffer; RxDone must equal it for the exchange to
  // succeed.
  BOOLEAN  WaitForResponse;
  // Bytes the response pipe reported, which may differ from the capacity the caller offered.
  UINT32   ReceivedLength;
} ATH10K_BMI_XFER;

// ===========================================================================
// Message exchange
// ===========================================================================

/**
  Takes back the entry at a ring's software index that the target did not
  complete: its context is cleared and the index advances.
**/
STATIC
VOID
Ath10kBmiTakeBack (
  IN ATH10K_CE_RING  *Ring
  )
{
  // Equal indices mean that nothing is outstanding, and stepping on would put the software index
  // past the write index. The context must go because it points to a record on the stack of the
  // exchange. The mask wraps the index: with a mask of 7, index 7 is followed by 0.
  if ((Ring != NULL) && (Ring->SoftwareIndex != Ring->WriteIndex)) {
    Ring->Context[Ring->SoftwareIndex] = NULL;
    Ring->SoftwareIndex                = (Ring->SoftwareIndex + 1) & Ring->IndexMask;
  }
}

// Runs one request, with an answer if Response is given, by polling. On input *ResponseLength is
// the capacity, on success the number of bytes copied; after a failure neither it nor Response has
// been changed. The address of Xfer serves as the context on both pipes, so the function must not
// return while a ring still holds it.
INT32
Ath10kPciBmiExchange (
  IN     ATH10K_ADAPTER_RECORD  *Adapter,
  IN     VOID                   *Request,
  IN     UINT32                 RequestLength,
  OUT    VOID                   *Response,
  IN OUT UINT32                 *ResponseLength
  )
{
  ATH10K_CE_STATE  *TxCe = &gAth10kPci->Ce[ATH10K_BMI_PIPE_REQUEST];
  ATH10K_CE_STATE  *RxCe = &gAth10kPci->Ce[ATH10K_BMI_PIPE_RESPONSE];
  ATH10K_BMI_XFER  Xfer;
  UINT64           RequestPage  = 0;
  UINT64           ResponsePage = 0;
  UINT32           RequestPages;
  UINT32           ResponsePages = 0;
  UINT64           RequestBus;
  UINT64           ResponseBus;
  VOID             *RequestMapping;
  VOID             *ResponseMapping = NULL;
  VOID             *Context;
  BOOLEAN          Posted = FALSE;
  BOOLEAN          Sent   = FALSE;
  UINT32           Bus;
  UINT32           Bytes;
  UINT32           Swap;
  INT32            Result;

  if ((Response != NULL) && ((ResponseLength == NULL) || (*ResponseLength == 0))) {
    return -ATH10K_EINVAL;
  }

  if ((Request == NULL) || (RequestLength == 0)) {
    return -ATH10K_EINVAL;
  }

  // Rounds up without a remainder test: a request shorter than a page gets one page, and an exact
  // multiple gets one page more than it needs.
  RequestPages = RequestLength / ATH10K_PAGE_SIZE + 1;
  if (EFI_ERROR (AllocateMemPoolPages (&RequestPage, RequestPages))) {
    return -ATH10K_ENOMEM;
  }

  ZeroMem ((VOID *)(UINTN)RequestPage, RequestPages * ATH10K_PAGE_SIZE);
  CopyMem ((VOID *)(UINTN)RequestPage, Request, RequestLength);
  // Nothing else is held yet, so this failure returns directly; later ones set Result and go
  // through the common cleanup.
  if (Ath10kPciDmaMap (Adapter, (VOID *)(UINTN)RequestPage, RequestLength, 1, &RequestBus, &RequestMapping) != 0) {
    FreeMemPoolPages (RequestPage, RequestPages);
    return -ATH10K_EINVAL;
  }

  ZeroMem (&Xfer, sizeof (Xfer));
  Result = 0;
  if (Response != NULL) {
    Xfer.WaitForResponse = TRUE;
    ResponsePages        = *ResponseLength / ATH10K_PAGE_SIZE + 1;
    if (EFI_ERROR (AllocateMemPoolPages (&ResponsePage, ResponsePages))) {
      // Zero tells the cleanup at the end that there are no response pages to free.
      ResponsePages = 0;
      Result        = -ATH10K_ENOMEM;
    } else {
      ZeroMem ((VOID *)(UINTN)ResponsePage, ResponsePages * ATH10K_PAGE_SIZE);
      if (Ath10kPciDmaMap (Adapter, (VOID *)(UINTN)ResponsePage, *ResponseLength, 2, &ResponseBus, &ResponseMapping) != 0) {
        Result = -ATH10K_ENOMEM;
      } else {
        // The receive buffer is posted before the request is sent, so that a quick answer finds a
        // place to go.
        Result = Ath10kCePostRxBuffer (RxCe, &Xfer, (UINT32)ResponseBus);
        Posted = (Result == 0);
      }
    }
  }

  if (Result == 0) {
    Result = Ath10kCeSend (TxCe, &Xfer, (UINT32)RequestBus, RequestLength, 0xFFFFFFFF, 0);
    Sent   = (Result == 0);
  }

  if (Result == 0) {
    //
    // One pause, then one look at each pipe.
    //
    gBS->Stall (ATH10K_BMI_WAIT_US);
    // A completion counts only if it carries this exchange's context; one left from something else
    // must not pass for success.
    if ((Ath10kCeCompletedSend (TxCe, &Context, &Bus, &Bytes) == 0) && (Context == &Xfer)) {
      Xfer.TxDone = TRUE;
    }

    if (Xfer.WaitForResponse && (Ath10kCeCompletedRecv (RxCe, &Context, &Bus, &Bytes, &Swap) == 0) && (Context == &Xfer)) {
      Xfer.ReceivedLength = Bytes;
      Xfer.RxDone         = TRUE;
    }

    // Without a response both RxDone and WaitForResponse are FALSE, so the send alone decides.
    // With one, both pipes must have completed, and a missing answer is a timeout even though the
    // request went out.
    if (!Xfer.TxDone || (Xfer.RxDone != Xfer.WaitForResponse)) {
      Result = -ATH10K_ETIMEDOUT;
    }
  }

  if (Result != 0) {
    //
    // The target may still own the request and the posted response page:
    // take the entries back and reset the target (which re-initialises the
    // pipes) before the pages go, so a late answer writes nowhere.
    //
    if (Sent && !Xfer.TxDone) {
      Ath10kBmiTakeBack (TxCe->Source);
    }

    if (Posted && !Xfer.RxDone) {
      Ath10kBmiTakeBack (RxCe->Dest);
    }

    // Also covers a send that failed after the receive buffer was posted: the target could still
    // write to that page.
    if ((Sent && !Xfer.TxDone) || (Posted && !Xfer.RxDone)) {
      Adapter->BusOps->PowerDown (Adapter);
    }
  }

  // Unmapping comes before the copy below, since PCI I/O may bring data written by the device into
  // the page only at that point.
  Ath10kPciDmaUnmap (Adapter, RequestMapping);
  if (ResponseMapping != NULL) {
    Ath10kPciDmaUnmap (Adapter, ResponseMapping);
  }

  // The length is cut to the caller's capacity, so the copy cannot overrun Response. With a
  // capacity of 12 and 4 bytes received, the caller gets 4 and can detect the short answer.
  if ((Result == 0) && (Response != NULL)) {
    *ResponseLength = MIN (*ResponseLength, Xfer.ReceivedLength);
    CopyMem (Response, (VOID *)(UINTN)ResponsePage, *ResponseLength);
  }

  FreeMemPoolPages (RequestPage, RequestPages);
  if (ResponsePages != 0) {
    FreeMemPoolPages (ResponsePage, ResponsePages);
  }

  return Result;
}

// ===========================================================================
// Messages
// ===========================================================================

STATIC
INT32
Ath10kBmiExchange (
  IN     ATH10K_ADAPTER_RECORD  *Adapter,
  IN     VOID                   *Request,
  IN     UINT32                 RequestLength,
  OUT    VOID                   *Response,
  IN OUT UINT32                 *ResponseLength
  )
{
  // Once BmiDone is set no message may follow. Ath10kBmiDone goes round this check because it sets
  // the flag before it sends its own message.
  if (Adapter->BmiDone) {
    return -ATH10K_EBUSY;
  }

  return Adapter->BusOps->BmiExchange (Adapter, Request, RequestLength, Response, ResponseLength);
}

// Reads in pieces of at most ATH10K_BMI_READ_MAX bytes. A length of 0 succeeds without a message;
// after an error the buffer may already hold the earlier pieces.
INT32
Ath10kBmiReadMemory (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT32                 Address,
  OUT VOID                   *Buffer,
  IN  UINT32                 Length
  )
{
  UINT32  Request[3];
  UINT32  Chunk;
  UINT32  Received;
  UINT8   *Out = (UINT8 *)Buffer;
  INT32   Result;

  while (Length > 0) {
    Chunk      = MIN (Length, (UINT32)ATH10K_BMI_READ_MAX);
    Request[0] = ATH10K_BMI_READ_MEMORY;
    Request[1] = Address;
    Request[2] = Chunk;
    // Passed in as the capacity and returned as the count received. It never comes back larger
    // than Chunk, so Length below cannot wrap.
    Received   = Chunk;
    Result     = Ath10kBmiExchange (Adapter, Request, sizeof (Request), Out, &Received);
    if (Result != 0) {
      return Result;
    }

    //
    // A target that answers with nothing would never finish the read.
    //
    if (Received == 0) {
      return -ATH10K_EIO;
    }

    // Advances by what arrived, not by what was asked for, so a short answer is continued at the
    // next missing byte.
    Address += Received;
    Out     += Received;
    Length  -= Received;
  }

  return 0;
}

// Writes in pieces whose length is rounded up to whole words, with zeros as the filling. The
// target memory just behind an odd-sized block is therefore overwritten: 6 bytes go out as 8, in a
// message of 12 + 8 = 20 bytes.
INT32
Ath10kBmiWriteMemory (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address,
  IN CONST VOID             *Data,
  IN UINT32                 Length
  )
{
  UINT32       Request[3 + ATH10K_BMI_WRITE_MAX / 4];
  CONST UINT8  *In = (CONST UINT8 *)Data;
  UINT32       Chunk;
  UINT32       Padded;
  INT32        Result;

  while (Length > 0) {
    Chunk  = MIN (Length, (UINT32)ATH10K_BMI_WRITE_MAX);
    Padded = ALIGN_VALUE (Chunk, 4);
    // Clears what the previous piece left, so the padding bytes are zero.
    ZeroMem (Request, sizeof (Request));
    Request[0] = ATH10K_BMI_WRITE_MEMORY;
    Request[1] = Address;
    Request[2] = Padded;
    CopyMem (&Request[3], In, Chunk);
    Result = Ath10kBmiExchange (Adapter, Request, 12 + Padded, NULL, NULL);
    if (Result != 0) {
      return Result;
    }

    // Padded may exceed what is left; the minimum keeps Length from wrapping. With 6 bytes left
    // and Padded 8, it steps by 6 and the loop ends.
    Chunk    = MIN (Padded, Length);
    Address += Chunk;
    In      += Chunk;
    Length  -= Chunk;
  }

  return 0;
}

// Offset counts from the start of the target's host-interest area; the value is read as one 32-bit
// word.
INT32
Ath10kBmiReadHostInterest (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT32                 Offset,
  OUT UINT32                 *Value
  )
{
  return Ath10kBmiReadMemory (Adapter, ATH10K_TARGET_HOST_INTEREST + Offset, Value, sizeof (*Value));
}

INT32
Ath10kBmiWriteHostInterest (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Offset,
  IN UINT32                 Value
  )
{
  return Ath10kBmiWriteMemory (Adapter, ATH10K_TARGET_HOST_INTEREST + Offset, &Value, sizeof (Value));
}

STATIC
INT32
Ath10kBmiStreamStart (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address
  )
{
  UINT32  Request[2];

  Request[0] = ATH10K_BMI_STREAM_START;
  Request[1] = Address;
  return Ath10kBmiExchange (Adapter, Request, sizeof (Request), NULL, NULL);
}

// Length is not checked here: it must not exceed ATH10K_BMI_STREAM_MAX, or the copy overruns
// Request. Ath10kBmiFastDownload keeps to this and passes whole words only.
STATIC
INT32
Ath10kBmiStreamData (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN CONST UINT8            *Data,
  IN UINT32                 Length
  )
{
  UINT32  Request[2 + ATH10K_BMI_STREAM_MAX / 4];

  Request[0] = ATH10K_BMI_COMPRESSED_DATA;
  Request[1] = Length;
  CopyMem (&Request[2], Data, Length);
  return Ath10kBmiExchange (Adapter, Request, 8 + Length, NULL, NULL);
}

// Opens a stream at Address, sends the whole words in pieces, then the remaining bytes as one
// padded word. Ten bytes become 8 from the image and a tail of 2 bytes and 2 zeros. The first
// error stops the download.
INT32
Ath10kBmiFastDownload (
  IN ATH10K_ADAPTER_RECORD  *Adapter,
  IN UINT32                 Address,
  IN CONST VOID             *Data,
  IN UINT32                 Length
  )
{
  CONST UINT8  *In     = (CONST UINT8 *)Data;
  UINT32       Aligned = Length & ~(UINT32)3;
  UINT32       Done;
  UINT32       Chunk;
  UINT8        Tail[4];
  INT32        Result;

  Result = Ath10kBmiStreamStart (Adapter, Address);
  for (Done = 0; (Result == 0) && (Done < Aligned); Done += Chunk) {
    Chunk  = MIN (Aligned - Done, (UINT32)ATH10K_BMI_STREAM_MAX);
    Result = Ath10kBmiStreamData (Adapter, In + Done, Chunk);
  }

  // The tail is built in a local word because reading a full word from the image would go past its
  // end.
  if ((Result == 0) && (Aligned < Length)) {
    ZeroMem (Tail, sizeof (Tail));
    CopyMem (Tail, In + Aligned, Length - Aligned);
    Result = Ath10kBmiStreamData (Adapter, Tail, sizeof (Tail));
  }

  // A stream start at address 0 follows the data, but only if all of it was accepted.
  if (Result == 0) {
    Result = Ath10kBmiStreamStart (Adapter, 0);
  }

  return Result;
}

// Calls the code at Address with one parameter and returns its answer word. Result may be NULL
// when the caller does not need it.
INT32
Ath10kBmiExecute (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  IN  UINT32                 Address,
  IN  UINT32                 Parameter,
  OUT UINT32                 *Result
  )
{
  UINT32  Request[3];
  UINT32  Answer  = 0;
  UINT32  Received = sizeof (Answer);
  INT32   Status;

  Request[0] = ATH10K_BMI_EXECUTE;
  Request[1] = Address;
  Request[2] = Parameter;
  Status     = Ath10kBmiExchange (Adapter, Request, sizeof (Request), &Answer, &Received);
  if (Status != 0) {
    return Status;
  }

  // The exchange succeeds on a short answer too, so a partly filled word has to be refused here.
  if (Received < sizeof (Answer)) {
    return -ATH10K_EIO;
  }

  if (Result != NULL) {
    *Result = Answer;
  }

  return 0;
}

// The answer is three words, of which the second is the version and the third the type. Anything
// under 12 bytes is an error and leaves both outputs unwritten. Neither pointer may be NULL.
INT32
Ath10kBmiGetTargetInfo (
  IN  ATH10K_ADAPTER_RECORD  *Adapter,
  OUT UINT32                 *Version,
  OUT UINT32                 *Type
  )
{
  UINT32  Request[2];
  UINT32  Answer[3];
  UINT32  Received = sizeof (Answer);
  INT32   Result;

  Request[0] = ATH10K_BMI_GET_TARGET_INFO;
  Request[1] = 0;
  ZeroMem (Answer, sizeof (Answer));
  Result = Ath10kBmiExchange (Adapter, Request, sizeof (Request), Answer, &Received);
  if (Result != 0) {
    return Result;
  }

  if (Received < sizeof (Answer)) {
    return -ATH10K_EIO;
  }

  *Version = Answer[1];
  *Type    = Answer[2];
  return 0;
}

INT32
Ath10kBmiDone (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT8  Request[5];

  if (Adapter->BmiDone) {
    return -ATH10K_EBUSY;
  }

  // Set before sending, so the flag stays set even if the message fails, and a second call returns
  // -ATH10K_EBUSY. The message must therefore go to the bus operation directly.
  Adapter->BmiDone = TRUE;
  ZeroMem (Request, sizeof (Request));
  Request[0] = ATH10K_BMI_DONE;
  return Adapter->BusOps->BmiExchange (Adapter, Request, sizeof (Request), NULL, NULL);
}

// ===========================================================================
// Chip parameters, container, versions
// ===========================================================================

INT32
Ath10kInitHwParams (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  // Built on the stack and copied by row into the adapter. The copied Name stays valid because it
  // points to a string literal.
  ATH10K_HW_PARAMS  Table[5];
  UINTN             Index;

  ZeroMem (Table, sizeof (Table));
  Table[0].TargetVersion = 0x4100016C;
  Table[0].Name          = "qca988x hw2.0";
  Table[1].TargetVersion = 0x05010000;
  Table[1].Name          = "qca6174 hw2.1";
  Table[2].TargetVersion = 0x05020000;
  Table[2].Name          = "qca6174 hw3.0";
  Table[3].TargetVersion = 0x05030000;
  Table[3].Name          = "qca6174 hw3.2";
  Table[4].TargetVersion = 0x05020001;
  Table[4].Name          = "qca9377 hw1.1";
  for (Index = 0; Index < ARRAY_SIZE (Table); Index++) {
    Table[Index].LoadAddress = 0x1234;
    if (Index > 0) {
      Table[Index].UartPin       = 6;
      Table[Index].BoardDataSize = 8192;
    }
  }

  // The version has to match exactly: 0x05020001 selects the last row, although 0x05020000 differs
  // from it in one bit. An unknown version is an error, with no nearest match.
  for (Index = 0; Index < ARRAY_SIZE (Table); Index++) {
    if (Table[Index].TargetVersion == Adapter->TargetVersion) {
      CopyMem (&Adapter->HwParams, &Table[Index], sizeof (Table[Index]));
      return 0;
    }
  }

  return -ATH10K_EINVAL;
}

// Assembles the value byte by byte, so the container needs no alignment: 6C 01 00 41 gives
// 0x4100016C.
STATIC
UINT32
Ath10kLe32 (
  IN CONST UINT8  *Bytes
  )
{
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

// Walks the elements behind the magic area, each an 8-byte header of id and length followed by its
// data. Unknown ids are skipped. If an id repeats, the later image or version replaces the earlier
// one, while feature bits add up.
INT32
Ath10kParseFirmwareContainer (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  CONST UINT8  *Data = gAth10kFirmwareFiles.Container;
  UINTN        Size  = gAth10kFirmwareFiles.ContainerSize;
  UINTN        Remaining;
  UINT32       Id;
  UINT32       Length;
  UINT32       Bit;

  if ((Data == NULL) || (Size < ATH10K_FW_MAGIC_AREA) || (CompareMem (Data, ATH10K_FW_MAGIC, sizeof (ATH10K_FW_MAGIC)) != 0)) {
    return -ATH10K_EINVAL;
  }

  Data     += ATH10K_FW_MAGIC_AREA;
  Remaining = Size - ATH10K_FW_MAGIC_AREA;
  // A header with nothing behind it ends the walk, so an empty element at the very end is not
  // looked at.
  while (Remaining > 8) {
    Id         = Ath10kLe32 (Data);
    Length     = Ath10kLe32 (Data + 4);
    Data      += 8;
    Remaining -= 8;
    // Checked before the data is used, so the cases below may rely on Length bytes being present.
    if (Length > Remaining) {
      return -ATH10K_EINVAL;
    }

    switch (Id) {
      case ATH10K_FW_IE_FEATURES:
        for (Bit = 0; Bit < ATH10K_FW_FEATURE_BITS; Bit++) {
          // The length test comes first, so a short bitmap reads as zeros beyond its end. Bits
          // count from the lowest of each byte: bit 10 is mask 0x04 in byte 1.
          if ((Bit / 8 < Length) && ((Data[Bit / 8] & (1u << (Bit % 8))) != 0)) {
            Adapter->FeatureBits |= LShiftU64 (1, Bit);
          }
        }

        break;
      case ATH10K_FW_IE_FIRMWARE:
        // The images are pointers into the container, not copies, so the container must stay in
        // place until the downloads are done.
        Adapter->FirmwareImage  = Data;
        Adapter->FirmwareLength = Length;
        break;
      case ATH10K_FW_IE_OTP:
        Adapter->OtpImage  = Data;
        Adapter->OtpLength = Length;
        break;
      case ATH10K_FW_IE_WMI_VERSION:
        // A version of another size is ignored. WmiVersion then keeps its value, and if that is 0,
        // Ath10kInitInterfaceVersions derives one from the feature bits.
        if (Length == sizeof (UINT32)) {
          Adapter->WmiVersion = Ath10kLe32 (Data);
        }

        break;
      default:
        break;
    }

    //
    // The padding of the last element may be missing.
    //
    Length     = MIN ((UINT32)ALIGN_VALUE (Length, 4), (UINT32)Remaining);
    // A 5-byte element is followed by 3 bytes of padding, so the step is 8; if only 5 bytes
    // remain, it is 5 and the walk ends.
    Data      += Length;
    Remaining -= Length;
  }

  if ((Adapter->FirmwareImage == NULL) || (Adapter->FirmwareLength == 0)) {
    return -ATH10K_ECANCELED;
  }

  return 0;
}

// Needs the feature bits and WMI version from the container, so it has to run after the parser. It
// settles the WMI version first, because the limits and the default HTT version depend on it.
INT32
Ath10kInitInterfaceVersions (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT64  Features = Adapter->FeatureBits;

  // The 10.2 feature is valid only together with the extended one, and versions from 6 up are
  // refused. Nothing has been changed at this point.
  if ((((Features & ATH10K_FEATURE_WMI_10_2) != 0) && ((Features & ATH10K_FEATURE_EXT_WMI) == 0)) || (Adapter->WmiVersion >= 6)) {
    return -ATH10K_EINVAL;
  }

  // Only a container that named no version gets here: 1 without the extended feature, 2 with it, 3
  // with 10.2 as well.
  if (Adapter->WmiVersion == 0) {
    if ((Features & ATH10K_FEATURE_EXT_WMI) == 0) {
      Adapter->WmiVersion = 1;
    } else {
      Adapter->WmiVersion = ((Features & ATH10K_FEATURE_WMI_10_2) != 0) ? 3 : 2;
    }
  }

  switch (Adapter->WmiVersion) {
    case 1:
      Adapter->PeerLimit    = 16;
      Adapter->StationLimit = 16;
      // An HTT version that is already set is kept; the WMI version supplies only a default.
      if (Adapter->HttVersion == 0) {
        Adapter->HttVersion = 1;
      }

      break;
    case 4:
      Adapter->PeerLimit    = 35;
      Adapter->StationLimit = 32;
      if (Adapter->HttVersion == 0) {
        Adapter->HttVersion = 3;
      }

      break;
    // Versions 2, 3 and 5 end up here. A container with the extended feature alone, for example,
    // gets WMI 2, 144 peers, 128 stations and HTT 2.
    default:
      Adapter->PeerLimit    = 144;
      Adapter->StationLimit = 128;
      if (Adapter->HttVersion == 0) {
        Adapter->HttVersion = 2;
      }

      break;
  }

  return 0;
}

// ===========================================================================
// Downloads
// ===========================================================================

INT32
Ath10kDownloadBoardAndOtp (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Address;
  UINT32  Length;
  UINT32  Answer;
  INT32   Result;

  gBS->Stall (1000);
  Result = Ath10kBmiReadHostInterest (Adapter, ATH10K_HI_EXT_BOARD_DATA, &Address);
  if (Result != 0) {
    return Result;
  }

  if (Address != 0) {
    return -ATH10K_EINVAL;       // the built-in board data has no extended part
  }

  // The target itself says where the board data goes, so this address must be read before the
  // write.
  Result = Ath10kBmiReadHostInterest (Adapter, ATH10K_HI_BOARD_DATA, &Address);
  if (Result != 0) {
    return Result;
  }

  gBS->Stall (1000);
  // Takes the smaller of what the chip expects and what the driver carries: 8192 against 8124
  // gives 8124, so the read stays within the array.
  Length = (UINT32)MIN (Adapter->HwParams.BoardDataSize, (UINT64)gAth10kFirmwareFiles.BoardDataSize);
  Result = Ath10kBmiWriteMemory (Adapter, Address, gAth10kFirmwareFiles.BoardData, Length);
  // The ready mark is set only after the complete data has been written, so the target is not told
  // of a partial block.
  if (Result == 0) {
    Result = Ath10kBmiWriteHostInterest (Adapter, ATH10K_HI_BOARD_DATA_READY, 1);
  }

  // A container without an OTP image is no error: Result is 0 and the board data alone is enough.
  if ((Result != 0) || (Adapter->OtpImage == NULL) || (Adapter->OtpLength == 0)) {
    return Result;
  }

  Result = Ath10kBmiFastDownload (Adapter, Adapter->HwParams.LoadAddress, Adapter->OtpImage, Adapter->OtpLength);
  if (Result == 0) {
    Result = Ath10kBmiExecute (Adapter, Adapter->HwParams.LoadAddress, 0, &Answer);
  }

  return Result;
}

// Uses the same load address as the OTP image and overwrites it, so it must come after the OTP
// program has run.
INT32
Ath10kDownloadFirmware (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  return Ath10kBmiFastDownload (Adapter, Adapter->HwParams.LoadAddress, Adapter->FirmwareImage, Adapter->FirmwareLength);
}

// ===========================================================================
// Core probe
// ===========================================================================

/**
  The core probe after power-up: identify the chip, read the firmware
  container, fix the interface versions, then the core start.
**/
ATH10K_START_RESULT
Ath10kCoreProbeFirmware (
  IN ATH10K_ADAPTER_RECORD  *Adapter
  )
{
  UINT32  Version;
  UINT32  Type;
  INT32   Result;

  // With the boot-loader phase already over the chip cannot be asked for its version, so this
  // takes the same failure path as a failed query.
  if (Adapter->BmiDone) {
    Result = -ATH10K_EBUSY;
  } else {
    Result = Ath10kBmiGetTargetInfo (Adapter, &Version, &Type);
  }

  if (Result == 0) {
    Adapter->TargetVersion = Version;
    Adapter->TargetType    = Type;
    Result                 = Ath10kInitHwParams (Adapter);
  }

  // A chip that cannot be identified is powered down here at once.
  if (Result != 0) {
    Adapter->BusOps->PowerDown (Adapter);
    return Result;
  }

  // From here on a failure returns without a power-down; Wifi_Nic_Driver_Start then undoes the
  // start through Ath10kAdapterRelease.
  Result = Ath10kParseFirmwareContainer (Adapter);
  if (Result != 0) {
    return Result;
  }

  Ath10kInitInterfaceVersions (Adapter);
  return Ath10kCoreStart (Adapter);
}
