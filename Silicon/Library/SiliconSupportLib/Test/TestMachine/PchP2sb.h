/** @file
  The P2SB bridge (bus 0, device 31, function 1): the hide switch at 0xE1
  (a hidden P2SB answers all ones but still takes the unhide write), the
  HPET selector at 0x60, and the sideband message interface (0xD0 address,
  0xD4 data, 0xD8 status/control with the busy bit, 0xDA routing id, 0xDC
  extended address) that delivers a message to a sideband port when the
  busy bit is set.
**/
#pragma once

#include "PchDeviceModel.h"

#include <functional>

namespace EmuDevices {

class PchP2sbModel : public PciFunctionModel {
public:
  struct SentMessage {
    uint8_t   Port;
    uint32_t  Offset;
    uint8_t   Opcode;
    bool      Posted;
    uint16_t  RoutingId;
    uint32_t  Data;
    uint8_t   Response;
  };

  using PortLookup = std::function<SidebandPortModel *(uint8_t Port)>;

  PchP2sbModel (bool Lp, PortLookup Lookup);

  bool     Hidden () const override { return (Raw (0xE1, 1) & 1) != 0; }
  void     ConfigWrite (uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void     SetHidden (bool Hide) { SetRaw (0xE1, 1, Hide ? 1 : 0); }

  std::vector<SentMessage>  Messages;
  uint32_t                  HiddenWhileSending = 0;   ///< messages started while hidden (must be 0)

private:
  void Execute ();

  PortLookup  mLookup;
};

}  // namespace EmuDevices
