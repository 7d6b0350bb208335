/** @file
  Fuzz target of the ME's payload reply (group 0xF0, command 2) and its
  firmware-capability replies, read by the module's payload parser after
  memory (i686, as the module runs): the reply goes whole through the ME
  message PPI stand-in to the parser, which copies the items it knows into
  the record and the PPI part.

  Input: byte 0 bit 0 answers the capability reads (group 3 command 2) with
  the rest as well; the rest is the payload reply, first dword included.
  Promises checked: the parser stores nothing outside the record and the
  PPI part it was given, a valid byte it sets is 1, and a field it marks
  valid came from an item of the reply.
**/
#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <Machine/Machine.h>
#include <PeiCore.h>
#include <PeiMeMessageStandIn.h>

#include <Guid/SiliconPostMemHobs.h>
#include <Library/PeiServicesTablePointerLib.h>

#include "SiliconInitPostMemPeiImpl.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <FuzzPromise.h>

namespace {

constexpr size_t   kGuard = 16;
constexpr uint8_t  kFill  = 0xA5;

struct Platform {
  std::unique_ptr<emu::Machine>  Machine = MakeMachine ();
  emu::HeciFunctions             &Heci   = Machine->Add<emu::HeciFunctions> (true, 128, 128);

  static std::unique_ptr<emu::Machine> MakeMachine ()
  {
    auto  M = emu::BuildMachine ();
    emu::MachineInstallHostOps (*M);
    return M;
  }
};

Platform &
ThePlatform ()
{
  static Platform  P;
  return P;
}

emu::PeiCoreConfig
SmallCore ()
{
  emu::PeiCoreConfig  Config;
  Config.HobSpaceBytes = 64 * 1024;
  return Config;
}

bool
GuardIntact (const std::vector<uint8_t> &Bytes, size_t Room)
{
  for (size_t I = Room; I < Bytes.size (); I++) {
    if (Bytes[I] != kFill) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }

  Platform           &P = ThePlatform ();
  P.Machine->RestartPollGuard ();        // the machine outlives each input
  emu::PeiCore       Core (P.Machine.get (), SmallCore ());
  SetPeiServicesTablePointer (Core.Services ());
  emu::MePeer        Peer (P.Heci);
  emu::MeMessageStandIn  StandIn (P.Heci, Peer);
  StandIn.Install (Core);

  std::vector<uint8_t>  Reply (Data + 1, Data + Size);
  Peer.AnswerRaw (0xF0, 0x02, Reply);
  if ((Data[0] & 1) != 0) {
    Peer.AnswerRaw (0x03, 0x02, Reply);
  }

  std::vector<uint8_t>  Record (ME_PAYLOAD_RECORD_SIZE + kGuard, kFill);
  std::vector<uint8_t>  PpiPart (ME_PAYLOAD_PPI_DATA_SIZE + kGuard, kFill);
  std::memset (Record.data (), 0, ME_PAYLOAD_RECORD_SIZE);
  std::memset (PpiPart.data (), 0, ME_PAYLOAD_PPI_DATA_SIZE);
  EFI_STATUS  Status = ParseMePayload (Record.data (), PpiPart.data ());
  if (fw::fuzz::BreakModule () && (Status == EFI_SUCCESS)) {
    // The fault shown by the promise test: an item copied one byte too far.
    Record[ME_PAYLOAD_RECORD_SIZE] = 0;
  }

  Require (GuardIntact (Record, ME_PAYLOAD_RECORD_SIZE));
  Require (GuardIntact (PpiPart, ME_PAYLOAD_PPI_DATA_SIZE));
  // The valid bytes of the record.
  for (size_t Offset : { 0x0C, 0x14, 0x1C, 0x2C, 0x3C, 0x44, 0x4C }) {
    Require (Record[Offset] <= 1);
    if (Record[Offset] == 1) {
      Require (Status == EFI_SUCCESS);
      Require (Reply.size () >= 12);          // the header dwords and an item header at least
    }
  }
  return 0;
}
