/** @file
  The pre-memory bed with the ME: the fabric switches, the HECI functions
  and the scripted ME behind them, the TXT public space and the TPM; the
  policy notification run with an ME_EARLY_BLOCK.
**/
#pragma once

#include "PreMemTestBed.h"

#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/MeMessage.h>

namespace PreMemTest {

constexpr uint32_t  kHeciBars[3] = { 0xFED1A000, 0xFED1B000, 0xFED1C000 };
/// Enforced time-outs, the memory-ready message, functions 2 and 3.
constexpr uint32_t  kDefaultMeOptions = 0x18401;

struct MeBedOptions {
  bool      WithHeci = true;
  unsigned  HostDepth = 128;
  unsigned  MeDepth = 128;
};

class MeBed {
public:
  explicit MeBed (const MeBedOptions &Options = MeBedOptions ())
    : Fabric (B.Machine.Add<emu::PchFabric> (true)),
      Heci (Options.WithHeci ? &B.Machine.Add<emu::HeciFunctions> (true, Options.HostDepth, Options.MeDepth) : nullptr),
      Txt (B.Machine.Add<emu::TxtPublicSpace> ()),
      Tpm (B.Machine.Add<emu::Tpm> ())
  {
    if (Heci != nullptr) {
      // The ME answers the pre-memory messages with a second dword of 0.
      Peer = std::make_unique<emu::MePeer> (*Heci);
      Peer->Answer (0xF0, 0x01, { 0, 0, 0, 0 });
      Peer->Answer (0xF1, 0x01, { 0, 0, 0, 0 });
      Peer->Answer (0xF2, 0x01, { 0, 0, 0, 0 });
    }
  }

  /// Runs the entry and the policy notification with ME_EARLY_BLOCK
  /// options; false when something escaped.
  bool Boot (uint32_t MeOptions = kDefaultMeOptions)
  {
    if (B.RunEntry ().Escaped) {
      return false;
    }
    ME_EARLY_BLOCK  Block{};
    Block.Options  = MeOptions;
    Block.Heci1Bar = kHeciBars[0];
    Block.Heci2Bar = kHeciBars[1];
    Block.Heci3Bar = kHeciBars[2];
    B.AddPolicyBlock (gMeEarlyBlockGuid, Block);
    B.InstallPreMemPolicy ();
    Me = B.Ppi<ME_MESSAGE_PPI> (gMeMessagePpiGuid);
    return !B.Bed.Core.LastHostRun.Escaped;
  }

  ME_EARLY_BLOCK *Policy () { return B.PolicyBlock<ME_EARLY_BLOCK> (gMeEarlyBlockGuid); }

  std::vector<uint32_t> PostCodes () const
  {
    std::vector<uint32_t>  Out;
    for (const auto &P : B.Machine.PostCodes ()) {
      Out.push_back (P.Value);
    }
    return Out;
  }

  PreMemBed                     B;
  emu::PchFabric                &Fabric;
  emu::HeciFunctions            *Heci;
  emu::TxtPublicSpace           &Txt;
  emu::Tpm                      &Tpm;
  std::unique_ptr<emu::MePeer>  Peer;
  ME_MESSAGE_PPI                *Me = nullptr;
};

}  // namespace PreMemTest
