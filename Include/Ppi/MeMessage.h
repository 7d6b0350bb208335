/** @file
  ME_MESSAGE_PPI: messages to and from the management engine over HECI,
  installed by the pre-memory silicon module once the ME's functions are
  set up; the post-memory silicon module uses it too.  No This argument.
**/
#ifndef ME_MESSAGE_PPI_H_
#define ME_MESSAGE_PPI_H_

#include <PiPei.h>

/// Exchange: sends Message (Length bytes) and receives the reply into the
/// same buffer; *ReplyLength is the buffer size in and the reply length out.
typedef EFI_STATUS (EFIAPI *ME_EXCHANGE_MESSAGE)(IN UINT32 HeciFunction, IN OUT UINT32 *Message, IN UINT32 Length,
                                                 IN OUT UINT32 *ReplyLength, IN UINT8 HostAddress, IN UINT8 MeAddress);
typedef EFI_STATUS (EFIAPI *ME_RECEIVE_MESSAGE)(IN UINT32 HeciFunction, IN UINT32 Blocking, IN OUT UINT32 *Buffer,
                                                IN OUT UINT32 *Length);
typedef EFI_STATUS (EFIAPI *ME_POST_MESSAGE)(IN UINT32 HeciFunction, IN UINT32 *Message, IN UINT32 Length,
                                             IN UINT8 HostAddress, IN UINT8 MeAddress);
typedef EFI_STATUS (EFIAPI *ME_RESET_INTERFACE)(IN UINT32 HeciFunction);
typedef EFI_STATUS (EFIAPI *ME_READ_FIRMWARE_STATUS)(OUT UINT32 *Status);
typedef EFI_STATUS (EFIAPI *ME_READ_OPERATING_MODE)(OUT UINT32 *Mode);

typedef struct {
  ME_EXCHANGE_MESSAGE      ExchangeMessage;
  ME_RECEIVE_MESSAGE       ReceiveMessage;
  ME_POST_MESSAGE          PostMessage;
  ME_RESET_INTERFACE       ResetInterface;
  ME_READ_FIRMWARE_STATUS  ReadFirmwareStatus;
  ME_READ_OPERATING_MODE   ReadOperatingMode;
} ME_MESSAGE_PPI;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (ME_MESSAGE_PPI) == 24, "ME_MESSAGE_PPI size");
STATIC_ASSERT (OFFSET_OF (ME_MESSAGE_PPI, ReadOperatingMode) == 20, "ME_MESSAGE_PPI.ReadOperatingMode");
#endif

inline EFI_GUID  gMeMessagePpiGuid = { 0xD14319E2, 0x407A, 0x9580, { 0x8D, 0xE5, 0x51, 0xA8, 0xFF, 0xC6, 0xD7, 0xD7 } };

// HECI addresses of the ME's firmware clients used before memory.
#define ME_HOST_ADDRESS_BIOS     0x00
#define ME_ADDRESS_MKHI          0x07

#endif
