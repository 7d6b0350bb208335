/** @file
  The integrated graphics device, PCI 0:2.0 (class 0x0300).

  Configuration space:
    0x04  command (memory space and bus master decide decoding)
    0x10  GTTMMADR: 16 MB 64-bit memory BAR, the device's MMIO registers
    0x18  GMADR: 256 MB 64-bit prefetchable memory BAR, the aperture
    0x20  I/O BAR, 64 bytes
    0x2C  subsystem vendor and id (read-write until the OS-visible phase)
    0x62  aperture-size byte (read-write)

  MMIO registers (offsets from GTTMMADR), plain storage unless listed:
    0xC7200  panel power status: bits 27-29 report the panel powered on;
             read-only, set by the test (SetPanelPowered)
    0xC7204  panel power control, bit 3 the VDD override
    0x12482C, 0x1300B4, 0x4F074: registers the firmware programs.

  Handshakes (each status changes after AckPolls reads of it, default 2):
    0xA188, 0xA270, 0xA278 (masked writes: bit 16 the mask of bit 0) ->
             bit 0 of 0x130044, 0xD88, 0xD84 follows the written bit 0;
    0x138124 mailbox: a write with bit 31 (busy) stays busy, then clears;
             command 7 answers 1 in 0x138128 bit 0 (SetCdClockReady);
    0x46408 bit 4 -> fuse status 0x42000 bit 27;
    0x45400 power wells: request bits 29, 31, 1 -> status bits 28, 30, 0,
             and power gates 1 and 2 report in 0x42000 bits 26 and 25;
    0x46010 bit 31 -> bit 30 (display PLL lock), 0x45008 bit 31 -> bit 30.
  BAR2 (GMADR) is an aperture of RAM holding the frame buffer (Aperture32).

  The device exists while the host bridge's DEVEN bit 4 is set (it reads
  all ones otherwise, HostBridgeWindows).
**/
#ifndef EMU_DEVICES_IGD_H_
#define EMU_DEVICES_IGD_H_

#include <Machine/Machine.h>

#include <map>
#include <memory>
#include <vector>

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
  /// Reads of a status register before a request is acknowledged.
  void     SetAckPolls (unsigned Polls) { mAckPolls = Polls; }
  void     SetCdClockReady (bool Ready) { mCdClockReady = Ready; }
  /// Handshake requests taken so far (the three GT handshakes).
  unsigned HandshakeCount () const { return mHandshakes; }
  /// A dword of the aperture at Offset from GMADR.
  uint32_t Aperture32 (uint64_t Offset) const;
  /// Every aperture dword written so far (offset from GMADR -> value), and
  /// the aperture back to all zeros.
  const std::map<uint64_t, uint32_t> &ApertureWrites () const { return mApertureRam; }
  void ClearAperture () { mApertureRam.clear (); }

private:
  class Registers : public RegionHandler {
  public:
    explicit Registers (Igd &Owner) : mOwner (Owner) {}
    uint64_t Read (uint64_t Offset, unsigned Width) override;
    void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  private:
    Igd  &mOwner;
  };

  class Aperture : public RegionHandler {
  public:
    explicit Aperture (Igd &Owner) : mOwner (Owner) {}
    uint64_t Read (uint64_t Offset, unsigned Width) override;
    void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  private:
    Igd  &mOwner;
  };
  struct PendingStatus {
    uint32_t  Offset;
    uint32_t  Bits;
    bool      Set;
    unsigned  Reads;
  };

  void AfterWrite (uint32_t Offset, uint32_t Value);
  void Schedule (uint32_t Offset, uint32_t Bits, bool Set);
  void BeforeRead (uint32_t Offset);

  std::shared_ptr<PciFunction>  mFunction;
  Registers                     mRegisters;
  Aperture                      mAperture;
  std::map<uint32_t, uint32_t>  mMmio;       // sparse: dword offset -> value
  std::map<uint64_t, uint32_t>  mApertureRam;
  std::vector<PendingStatus>    mPending;
  unsigned                      mAckPolls = 2;
  bool                          mCdClockReady = true;
  unsigned                      mHandshakes = 0;
};

}  // namespace emu

#endif
