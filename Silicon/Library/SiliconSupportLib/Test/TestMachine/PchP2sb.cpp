/** @file
  P2SB model with its sideband message engine.
**/
#include "PchP2sb.h"

namespace EmuDevices {

// Models the P2SB function, whose configuration registers double as a mailbox for sideband
// messages. The constructor opens the mailbox registers to the bus; a write that sets the start
// bit at 0xD8 then runs the message at once, so software never sees the engine busy. Address, data
// and routing must therefore be written before, or in the same write as, the start bit.
PchP2sbModel::PchP2sbModel (bool Lp, PortLookup Lookup)
  : PciFunctionModel (31, 1, 0x8086, Lp ? 0x9D20 : 0xA120, 0x21), mLookup (std::move (Lookup))
{
  SetWritable (0x60, 1, 0x83);
  SetWritable (0xC4, 4, 0xFFFFFFFFU);
  SetWritable (0xCC, 4, 0xFFFFFFFFU);
  SetWritable (0xD0, 4, 0xFFFFFFFFU);
  SetWritable (0xD4, 4, 0xFFFFFFFFU);
  SetWritable (0xD8, 2, 0xFF81);   // opcode, posted, busy/start; response bits are the engine's
  SetWritable (0xDA, 2, 0xFFFF);
  SetWritable (0xDC, 4, 0xFFFFFFFFU);
  SetWritable (0xE2, 1, 0xFF);
}

void
PchP2sbModel::ConfigWrite (uint32_t Offset, uint32_t Width, uint32_t Value)
{
  // The hide byte is reachable even while the function is hidden.
  if ((Offset <= 0xE1) && (Offset + Width > 0xE1)) {
    // Picks the hide byte out of a wider write: 0x100 written as a dword at 0xE0 is shifted by 8
    // and hides the function.
    SetRaw (0xE1, 1, (Value >> (8 * (0xE1 - Offset))) & 1);
    // Tested after the update, so a write that unhides the function goes on to the normal path.
    if (Hidden ()) {
      return;
    }
  }

  if (Hidden ()) {
    return;
  }

  bool  Start = (Offset <= 0xD8) && (Offset + Width > 0xD8) && (((Value >> (8 * (0xD8 - Offset))) & 1) != 0);
  // The registers are stored before Execute reads them back.
  PciFunctionModel::ConfigWrite (Offset, Width, Value);
  if (Start) {
    Execute ();
  }
}

void
PchP2sbModel::Execute ()
{
  uint32_t  Address = Raw (0xD0);
  uint16_t  Stat    = static_cast<uint16_t>(Raw (0xD8, 2));
  SentMessage  Msg{};
  Msg.Port      = static_cast<uint8_t>(Address >> 24);
  // The upper half of the offset comes from 0xDC.
  Msg.Offset    = (Address & 0xFFFF) | (Raw (0xDC) << 16);
  Msg.Opcode    = static_cast<uint8_t>(Stat >> 8);
  Msg.Posted    = (Stat & 0x80) != 0;
  Msg.RoutingId = static_cast<uint16_t>(Raw (0xDA, 2));
  Msg.Data      = Raw (0xD4);

  uint32_t            Data     = Msg.Data;
  SidebandPortModel   *Target  = mLookup ? mLookup (Msg.Port) : nullptr;
  // A port that nobody models answers 1, unsupported.
  Msg.Response = (Target == nullptr) ? 1 : (Target->Message (Msg.Opcode, Msg.Offset, Msg.RoutingId, Data) & 3);
  if ((Msg.Response == 0) && ((Msg.Opcode == 0) || (Msg.Opcode == 4) || (Msg.Opcode == 6))) {
    SetRaw (0xD4, 4, Data);
  }

  Messages.push_back (Msg);
  // Clears the start bit and puts the response in bits 1 and 2, which the bus cannot write.
  SetRaw (0xD8, 2, static_cast<uint16_t>((Stat & ~0x7U) | (static_cast<uint16_t>(Msg.Response) << 1)));
}

}  // namespace EmuDevices
