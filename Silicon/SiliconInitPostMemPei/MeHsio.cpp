/** @file
  The HSIO messages the PCH's post-memory HSIO step sends the management
  engine: the version of the HSIO settings the ME holds, and new settings
  for the ME to keep, which take effect after a cold reset.
**/
#include "SiliconInitPostMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MeMessage.h>

#define HSIO_VERSION_HEADER        0x000001F2U     // group 0xF2, command 1
#define HSIO_VERSION_REPLY_SIZE    8
#define HSIO_DATA_MAX              0x1000U
#define HSIO_DATA_HEADER_SIZE      0x18U
#define HSIO_DATA_COMMAND          0x00040000U
#define HSIO_DATA_TYPE             0x19U
#define HSIO_DATA_STATUS_DWORD     2

EFI_STATUS
EFIAPI
GetMeHsioVersion (
  OUT UINT16  *Version
  )
{
  if (Version == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ME_MESSAGE_PPI  *Ppi = LocateMeMessagePpi ();
  if (Ppi == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT32      Message[HSIO_VERSION_REPLY_SIZE / sizeof (UINT32)] = { HSIO_VERSION_HEADER, 0 };
  UINT32      Length = HSIO_VERSION_REPLY_SIZE;
  EFI_STATUS  Status = Ppi->ExchangeMessage (0, Message, sizeof (UINT32), &Length, ME_HOST_ADDRESS_BIOS,
                                             ME_ADDRESS_MKHI);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The version is handed back even when the ME reports a failure.
  *Version = (UINT16)Message[1];
  return (MKHI_RESULT (Message[0]) != 0) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SendMeHsioData (
  IN VOID     *Data,
  IN UINT32   Size,
  IN BOOLEAN  NoReset
  )
{
  if (Size > HSIO_DATA_MAX) {
    return EFI_DEVICE_ERROR;
  }

  if ((Data == NULL) && (Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  ME_MESSAGE_PPI  *Ppi = LocateMeMessagePpi ();
  if (Ppi == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT32  Bytes   = HSIO_DATA_HEADER_SIZE + Size;
  UINT32  *Buffer = (UINT32 *)AllocateZeroPool (ALIGN_VALUE (Bytes, sizeof (UINT32)));
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Buffer[0] = HSIO_DATA_COMMAND;
  Buffer[1] = HSIO_DATA_TYPE;
  Buffer[2] = 0;
  Buffer[3] = Size + sizeof (UINT32);
  CopyMem ((UINT8 *)Buffer + HSIO_DATA_HEADER_SIZE, Data, Size);

  UINT32      Length = Bytes;
  EFI_STATUS  Status = Ppi->ExchangeMessage (0, Buffer, Bytes, &Length, ME_HOST_ADDRESS_BIOS, ME_ADDRESS_HSIO);
  // A reply too short to hold the status word is no answer.
  if (!EFI_ERROR (Status) &&
      ((Length < (HSIO_DATA_STATUS_DWORD + 1) * sizeof (UINT32)) || (Buffer[HSIO_DATA_STATUS_DWORD] != 0)))
  {
    Status = EFI_DEVICE_ERROR;
  }

  ZeroMem (Buffer, ALIGN_VALUE (Bytes, sizeof (UINT32)));
  FreePool (Buffer);
  if (EFI_ERROR (Status) || NoReset) {
    return EFI_DEVICE_ERROR;
  }

  // The ME applies the new settings on the next power-up.
  PeiServicesResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
