/** @file
  The processor's PCI Express graphics (PEG) root ports, PCI 0:1.0, 0:1.1
  and 0:1.2: PCI-to-PCI bridges (type-1 header, class 0x0604) with
  read-write bus numbers, memory windows and bridge control (0x3E, bit 2
  ISA enable, bits 3-4 VGA enable and VGA 16-bit decode), and the slot
  status byte 0xBA whose bit 6 reports a card in the slot (SetSlotPresent).
  A port exists while its DEVEN bit is set (bits 3, 2, 1;
  HostBridgeWindows).  Devices behind a port are added with
  Machine::AddPciFunction (..., Port (n)) or a PciTopology.
**/
#ifndef EMU_DEVICES_PEG_PORTS_H_
#define EMU_DEVICES_PEG_PORTS_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>
#include <vector>

namespace emu {

class PegPorts : public Device {
public:
  static constexpr unsigned kPortCount       = 3;
  static constexpr uint32_t kSlotStatus      = 0xBA;
  static constexpr uint8_t  kPresenceDetect  = 1u << 6;

  PegPorts ();
  void Attach (Machine &M) override;

  PciFunction *Port (unsigned Function) const { return mPorts.at (Function).get (); }
  /// Writes to MSR 0x791, the processor's PHY register port (DMI and PEG
  /// alike): register offset in the high dword, value in the low.
  struct PhyMsrWrite {
    uint32_t  Offset, Value;
    bool operator== (const PhyMsrWrite &) const = default;
  };
  const std::vector<PhyMsrWrite> &PhyMsrWrites () const { return mPhyMsrWrites; }
  void SetSlotPresent (unsigned Function, bool Present);
  uint16_t BridgeControl (unsigned Function) const { return mPorts.at (Function)->Get16 (0x3E); }

private:
  std::array<std::shared_ptr<PciFunction>, kPortCount>  mPorts;
  std::vector<PhyMsrWrite>                              mPhyMsrWrites;
};

}  // namespace emu

#endif
