/** @file
  PCI topology fixtures: trees of bridges, switches and endpoints behind
  the PCH root ports and the PEG slots, and expansion-ROM images for the
  endpoints.

    emu::PciTopology  T (Machine);
    auto &Switch = T.AddBridge (*RootPort, 0);
    auto &Vga    = T.AddEndpoint (Switch, 0, 0, 0x030000, { { emu::BarKind::Mem64, 256 << 20 } });
    T.AttachRom (Vga, emu::BuildOptionRom ({ { emu::RomImage::PcAt } }));

  Functions get their BARs in order (a 64-bit BAR takes two slots).  A
  function other than 0 marks its device multi-function.  Bridges made
  here keep whatever bus numbers the firmware leaves in them (Bridges ()),
  so a test can check that a walk took its temporary numbers back.
**/
#ifndef EMU_DEVICES_PCI_TOPOLOGY_H_
#define EMU_DEVICES_PCI_TOPOLOGY_H_

#include <Machine/Machine.h>

#include <map>
#include <utility>
#include <vector>

namespace emu {

/// One image of an expansion ROM.
struct RomImage {
  enum Code : uint8_t { PcAt = 0, Efi = 3 };
  Code      Type = PcAt;
  uint16_t  Machine = 0;          ///< EFI images: 0x8664 x64, 0x014C IA-32, 0x0EBC EBC
  uint16_t  Blocks = 1;           ///< image length in 512-byte units (0: a broken header)
  bool      Last = false;         ///< the PCI data structure's last-image bit
  bool      BadSignature = false; ///< the image does not start with 0xAA55
  bool      BadPcirPointer = false;   ///< the pointer to the PCI data structure is not a multiple of 4
};

/// An expansion ROM made of Images in order (each at least 512 bytes).
std::vector<uint8_t> BuildOptionRom (const std::vector<RomImage> &Images);

class PciTopology {
public:
  struct BarSpec {
    BarKind   Kind;
    uint64_t  Size;
  };

  explicit PciTopology (Machine &M) : mMachine (M) {}

  /// A PCI-to-PCI bridge (class 0x0604) at (Device, Function) on Parent's
  /// secondary bus.
  PciFunction &AddBridge (PciFunction &Parent, uint8_t Device, uint8_t Function = 0);
  /// Count bridges, each on the secondary bus of the one before; returns the last.
  PciFunction &AddBridgeChain (PciFunction &Parent, unsigned Count);
  /// An endpoint of ClassCode (base, sub-class, interface) with the BARs given.
  PciFunction &AddEndpoint (PciFunction &Parent, uint8_t Device, uint8_t Function, uint32_t ClassCode,
                            const std::vector<BarSpec> &Bars = {});
  /// An expansion ROM BAR of 64 KB (more when the image needs it) holding Image.
  void AttachRom (PciFunction &Endpoint, std::vector<uint8_t> Image);

  /// A PCI Express function's capabilities: the PCI Express capability at
  /// 0x40 (device capability max payload, link capability speed, width and
  /// clock power management, link status slot clock; device and link
  /// control writable) and, with L1ss, the L1-substate extended capability
  /// at 0x100 (power-on scale and value in its capability register, both
  /// control registers writable).
  struct PcieSpec {
    uint32_t  ClassCode = 0x020000;
    uint16_t  VendorId = 0x10EC;
    uint16_t  DeviceId = 0x8168;
    unsigned  MaxPayload = 2;       ///< device capability bits 0-2
    unsigned  Speed = 3;            ///< link capability speed (3: 8 GT/s)
    unsigned  Width = 1;
    bool      SlotClock = true;
    bool      ClockPm = false;
    bool      L1ss = false;
    unsigned  L1ssScale = 0;        ///< power-on scale (2, 10, 100 us)
    unsigned  L1ssValue = 0;
  };
  /// A PCI Express endpoint with those capabilities.
  PciFunction &AddPcieEndpoint (PciFunction &Parent, uint8_t Device, uint8_t Function, const PcieSpec &Spec);
  /// A switch: its upstream port (type 5) on Parent's secondary bus and
  /// Ports downstream ports (type 6, slot implemented) behind it, devices
  /// 0.. of its internal bus; returns the downstream ports.
  std::vector<PciFunction *> AddPcieSwitch (PciFunction &Parent, unsigned Ports, const PcieSpec &Spec);
  /// Adds the capabilities of Spec to F (PortType: 0 endpoint, 5, 6).
  static void SetPcieCapabilities (PciFunction &F, const PcieSpec &Spec, unsigned PortType = 0, bool Slot = false);

  const std::vector<PciFunction *> &Bridges () const { return mBridges; }
  /// Bridges made here whose bus-number register (0x18) is not 0.
  std::vector<PciFunction *> BridgesKeepingBusNumbers () const;

private:
  PciFunction &Add (PciFunction &Parent, uint8_t Device, uint8_t Function, std::shared_ptr<PciFunction> F);

  Machine                     &mMachine;
  std::vector<PciFunction *>  mBridges;
  std::map<std::pair<PciFunction *, uint8_t>, std::vector<PciFunction *>>  mDevices;   // (parent, device) -> functions
};

}  // namespace emu

#endif
