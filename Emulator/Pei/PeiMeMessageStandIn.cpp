/** @file
  ME_MESSAGE_PPI handing whole messages to the ME peer.
**/
#include <PeiMeMessageStandIn.h>

#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <PeiCore.h>

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Passes whole ME messages to the MePeer object and translates a status register of HECI function
// 0 into the PPI's status and mode codes. The constructor sets the three globals and the static
// PPI functions work through them, so the object must be alive during calls and the one
// constructed last serves them all. Exchange retries a failed message after ResetInterface, while
// Post tries once.
MeMessageStandIn  *gStandIn;
HeciFunctions     *gHeci;
MePeer            *gPeer;

constexpr unsigned  kAttempts = 3;

// An all-ones vendor ID is how PCI shows an absent function, so a function object that is hidden
// counts as missing too.
bool Heci0Present ()
{
  auto  *F = gHeci->Function (0);
  return F != nullptr && F->Get16 (0x00) != 0xFFFF;
}

}  // namespace

MeMessageStandIn::MeMessageStandIn (HeciFunctions &Heci, MePeer &Peer)
  : mHeci (Heci), mPeer (Peer),
    mPpi{ Exchange, Receive, Post, ResetInterface, ReadFirmwareStatus, ReadOperatingMode },
    mDescriptor{ EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMeMessagePpiGuid, &mPpi }
{
  gStandIn = this;
  gHeci    = &Heci;
  gPeer    = &Peer;
}

MeMessageStandIn::~MeMessageStandIn ()
{
  if (gStandIn == this) {
    gStandIn = nullptr;
    gHeci    = nullptr;
    gPeer    = nullptr;
  }
}

void MeMessageStandIn::Install (PeiCore &Core) { Core.InstallPpi (&mDescriptor); }

EFI_STATUS EFIAPI
MeMessageStandIn::Exchange (UINT32 Function, UINT32 *Message, UINT32 Length, UINT32 *ReplyLength, UINT8 Host,
                            UINT8 MeAddress)
{
  if (Message == nullptr || ReplyLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Function != 0 || !Heci0Present ()) {
    return EFI_DEVICE_ERROR;
  }
  const uint8_t               *Bytes = reinterpret_cast<const uint8_t *> (Message);
  // Message is also the reply buffer, so the request is copied once and each attempt sends the
  // same bytes.
  const std::vector<uint8_t>  Request (Bytes, Bytes + Length);
  for (unsigned Attempt = 0; Attempt < kAttempts; Attempt++) {
    // The first attempt goes out without a reset, so three attempts mean two resets at most.
    if (Attempt > 0) {
      ResetInterface (Function);
    }
    std::vector<uint8_t>  Reply;
    if (gPeer->Exchange (Function, Host, MeAddress, Request, Reply)) {
      // On entry ReplyLength holds the room in the buffer, on return the bytes copied. A 20-byte
      // reply to a 16-byte buffer is cut to 16 and still succeeds.
      UINT32  Copied = (UINT32)std::min<size_t> (Reply.size (), *ReplyLength);
      if (Copied != 0) {               // an empty reply has no bytes to copy
        std::memcpy (Message, Reply.data (), Copied);
      }
      *ReplyLength = Copied;
      return EFI_SUCCESS;
    }
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI MeMessageStandIn::Receive (UINT32, UINT32, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI
MeMessageStandIn::Post (UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 Host, UINT8 MeAddress)
{
  if (Message == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Function != 0 || !Heci0Present ()) {
    return EFI_DEVICE_ERROR;
  }
  const uint8_t  *Bytes = reinterpret_cast<const uint8_t *> (Message);
  // A refusal is EFI_DEVICE_ERROR, which ends the attempts at once.
  return gPeer->Post (Function, Host, MeAddress, std::vector<uint8_t> (Bytes, Bytes + Length)) ? EFI_SUCCESS
                                                                                                 : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI
MeMessageStandIn::ResetInterface (UINT32 Function)
{
  gStandIn->InterfaceResets++;
  gPeer->HostReset (Function);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
MeMessageStandIn::ReadFirmwareStatus (UINT32 *Status)
{
  if (Status == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Heci0Present ()) {
    return EFI_DEVICE_ERROR;
  }
  uint32_t  S1    = gHeci->Function (0)->Get32 (0x40);
  uint32_t  State = S1 & 0xF;
  uint32_t  Value;
  // State 5 gives 0 only while bits 12 to 15 are clear, otherwise it falls through to 15. The
  // flags below are added on top: 0x205 gives 0, then bit 9 makes it 0x80.
  if (State == 5 && (S1 & 0xF000) == 0) {
    Value = 0;
  } else if (State == 1 || State == 2 || State == 6 || State == 7) {
    Value = State;
  } else {
    Value = 15;
  }
  if (S1 & (1u << 9)) Value |= 0x80;
  if (S1 & (1u << 24)) Value |= 0x100;
  if (S1 & (1u << 11)) Value |= 0x200;
  *Status = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
MeMessageStandIn::ReadOperatingMode (UINT32 *Mode)
{
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Heci0Present ()) {
    return EFI_DEVICE_ERROR;
  }
  // The mode sits in bits 16 to 19; 0x00050000 reads as 5 and is reported as 4.
  switch ((gHeci->Function (0)->Get32 (0x40) >> 16) & 0xF) {
    case 0: *Mode = 0; break;
    case 2: *Mode = 2; break;
    case 3: *Mode = 3; break;
    case 4:
    case 5: *Mode = 4; break;
    case 15: *Mode = 5; break;
    default: *Mode = 6; break;
  }
  return EFI_SUCCESS;
}

}  // namespace emu
