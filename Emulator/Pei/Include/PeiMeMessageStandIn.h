/** @file
  A stand-in for ME_MESSAGE_PPI (which the pre-memory silicon module
  installs) for tests of the modules that use it: each message goes whole
  to the ME peer instead of through the HECI buffers.  An exchange is tried
  up to three times with an interface reset between the attempts; a post
  likewise, ending at once when the ME refuses it (EFI_DEVICE_ERROR).  The
  firmware status and operating mode are read from HECI function 0's
  firmware status 1 (configuration 0x40) as the real PPI reads them.
  Messages go only to HECI function 0; EFI_DEVICE_ERROR when it is absent.
**/
#ifndef EMU_PEI_ME_MESSAGE_STAND_IN_H_
#define EMU_PEI_ME_MESSAGE_STAND_IN_H_

#include <PiPei.h>
#include <Ppi/MeMessage.h>

namespace emu {

class HeciFunctions;
class MePeer;
class PeiCore;

class MeMessageStandIn {
public:
  MeMessageStandIn (HeciFunctions &Heci, MePeer &Peer);
  ~MeMessageStandIn ();

  /// Installs the PPI on Core (running its notifications).
  void Install (PeiCore &Core);

  unsigned InterfaceResets = 0;

private:
  static EFI_STATUS EFIAPI Exchange (UINT32 Function, UINT32 *Message, UINT32 Length, UINT32 *ReplyLength, UINT8 Host,
                                     UINT8 MeAddress);
  static EFI_STATUS EFIAPI Receive (UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length);
  static EFI_STATUS EFIAPI Post (UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 Host, UINT8 MeAddress);
  static EFI_STATUS EFIAPI ResetInterface (UINT32 Function);
  static EFI_STATUS EFIAPI ReadFirmwareStatus (UINT32 *Status);
  static EFI_STATUS EFIAPI ReadOperatingMode (UINT32 *Mode);

  HeciFunctions           &mHeci;
  MePeer                  &mPeer;
  ME_MESSAGE_PPI          mPpi;
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor;
};

}  // namespace emu

#endif
