/** @file
  The host bridge's register window (MCHBAR): 32 KB of registers at host
  bridge register 0x48 (bits 15-38 the base, bit 0 enable), moved or
  removed as firmware reprograms the register.  The registers are plain
  storage except where a test gives a register a meaning of its own (a
  status the platform presets, such as the EDRAM capability at +0x5DA8)
  or a device model claims a few of them (an overlay, which moves with the
  window).
**/
#ifndef EMU_DEVICES_HOST_BRIDGE_WINDOWS_H_
#define EMU_DEVICES_HOST_BRIDGE_WINDOWS_H_

#include <Machine/Machine.h>

#include <string>
#include <vector>

namespace emu {

class HostBridgeWindows : public Device {
public:
  static constexpr uint64_t kMchBarSize = 0x8000;

  HostBridgeWindows () : Device ("host-bridge-windows"), mMchBar (kMchBarSize) {}

  void Attach (Machine &M) override;

  /// The window's registers (offsets from MCHBAR).
  RegisterBlock &MchBar () { return mMchBar; }
  uint64_t       MchBarBase () const { return mBase; }
  /// Registers [Offset, Offset + Size) of the window answered by Handler.
  void           Overlay (uint32_t Offset, uint32_t Size, RegionHandler *Handler, std::string Name);

private:
  struct OverlayRange {
    uint32_t       Offset, Size;
    RegionHandler  *Handler;
    std::string    Name;
    int            Id;
  };

  void Follow ();
  void MapOverlays ();

  RegisterBlock  mMchBar;
  PciFunction   *mHost = nullptr;
  int            mId = 0;
  uint64_t       mBase = 0;
  std::vector<OverlayRange>  mOverlays;
};

}  // namespace emu

#endif
