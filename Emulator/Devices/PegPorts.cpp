/** @file
  The PEG root ports 0:1.0-0:1.2 as bridges with slot presence.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/PegPorts.h>

namespace emu {

PegPorts::PegPorts () : Device ("peg-ports")
{
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    mPorts[Function] = MakePciBridge ("peg" + std::to_string (Function), 0x8086, (uint16_t)(0x1901 + Function));
    mPorts[Function]->Set8 (0x0E, 0x81);      // type-1 header, multi-function device
  }
}

void
PegPorts::Attach (Machine &M)
{
  Device::Attach (M);
  for (unsigned Function = 0; Function < kPortCount; Function++) {
    M.AddPciFunction (0, 1, (uint8_t)Function, mPorts[Function]);
  }
  ApplyDevenPresence (M);

  MsrDefinition  Phy;
  Phy.Index   = 0x791;
  Phy.Scope   = MsrScope::Package;
  Phy.OnWrite = [this] (unsigned, uint64_t Value) { mPhyMsrWrites.push_back ({ (uint32_t)(Value >> 32), (uint32_t)Value }); };
  M.DefineMsr (Phy);
}

void
PegPorts::SetSlotPresent (unsigned Function, bool Present)
{
  PciFunction  &P = *mPorts.at (Function);
  P.Set8 (kSlotStatus, (uint8_t)((P.Get8 (kSlotStatus) & ~kPresenceDetect) | (Present ? kPresenceDetect : 0)));
}

}  // namespace emu
