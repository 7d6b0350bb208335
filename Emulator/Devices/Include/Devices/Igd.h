/** @file
  The integrated graphics device, PCI 0:2.0 (class 0x0300).

  Configuration space:
    0x04  command (memory space and bus master decide decoding)
    0x10  GTTMMADR: 16 MB 64-bit memory BAR, the device's MMIO registers
    0x18  GMADR: 256 MB 64-bit prefetchable memory BAR, the aperture
    0x20  I/O BAR, 64 bytes
    0x2E  subsystem id (read-write until the OS-visible phase)
    0x62  aperture-size byte (read-write)

  MMIO registers (offsets from GTTMMADR), plain storage unless listed:
    0xC7200  panel power status: bits 27-29 report the panel powered on;
             read-only, set by the test (SetPanelPowered)
    0xC7204  panel power control, bit 3 the VDD override
    0x12482C, 0x1300B4, 0x4F074: registers the firmware programs.

  The device exists while the host bridge's DEVEN bit 4 is set (it reads
  all ones otherwise, HostBridgeWindows).
**/
#ifndef EMU_DEVICES_IGD_H_
#define EMU_DEVICES_IGD_H_

#include <Machine/Machine.h>

#include <map>
#include <memory>

namespace emu {

class Igd : public Device {
public:
  static constexpr uint64_t kGttMmioSize  = 16ULL << 20;
  static constexpr uint64_t kApertureSize = 256ULL << 20;
  static constexpr uint32_t kPanelPowerStatus  = 0xC7200;
  static constexpr uint32_t kPanelPowerControl = 0xC7204;
  static constexpr uint32_t kVddOverride       = 1u << 3;

  explicit Igd (uint16_t DeviceId = 0x5916);
  void Attach (Machine &M) override;

  PciFunction *Function () const { return mFunction.get (); }
  /// A register behind GTTMMADR, as the device holds it.
  uint32_t Mmio (uint32_t Offset) const;
  void     SetMmio (uint32_t Offset, uint32_t Value);
  /// The panel reports power on (status bits 27-29) or off.
  void     SetPanelPowered (bool On);

private:
  class Registers : public RegionHandler {
  public:
    explicit Registers (Igd &Owner) : mOwner (Owner) {}
    uint64_t Read (uint64_t Offset, unsigned Width) override;
    void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  private:
    Igd  &mOwner;
  };

  std::shared_ptr<PciFunction>  mFunction;
  Registers                     mRegisters;
  std::map<uint32_t, uint32_t>  mMmio;       // sparse: dword offset -> value
};

}  // namespace emu

#endif
