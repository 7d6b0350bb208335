/** @file
  The host bridge's register windows and device enables.

  - MCHBAR: 32 KB of registers at host bridge register 0x48 (bits 15-38
    the base, bit 0 enable), moved or removed as firmware reprograms the
    register.  The registers are plain storage except where a test gives a
    register a meaning of its own (a status the platform presets, such as
    the EDRAM capability at +0x5DA8) or a device model claims a few of them
    (an overlay, which moves with the window).
  - DMIBAR (register 0x68, 4 KB) and EPBAR (register 0x40, 4 KB): plain
    register windows, decoded while their bit 0 is set.
  - GDXCBAR (MCHBAR +0x5420, 4 KB) and EDRAMBAR (MCHBAR +0x5408, 16 KB):
    windows placed through registers inside MCHBAR, decoded while their
    bit 0 is set.
  - DEVEN (register 0x54) decides which of the host bridge's own devices
    exist: while its bit is clear, 0:1.0 (bit 3), 0:1.1 (bit 2), 0:1.2
    (bit 1), 0:2.0 (bit 4) and 0:7.0 (bit 14) read all ones.  Device
    models that add one of these functions call ApplyDevenPresence.
  - GGC (register 0x50) is plain storage that memory initialisation reads.
  - EPBAR +0x20 bit 31 starts the virtual-channel negotiation: EPBAR +0x26
    bit 1 reads set (pending) for SetVcNegotiationPolls reads (default 3;
    negative: it never settles), then clear.
  - The VT-d engines: 4 KB windows at MCHBAR +0x5400 and +0x5410 (bit 0
    enable), plain registers until +0xFF0 bit 31 locks them (writes are
    then ignored).  VtdEngineDefaults sets +0x10 (extended capabilities)
    of both.
  - SMRAMC (register 0x88): once D_LCK (bit 4) is set it stays set and
    D_OPEN (bit 6) reads 0 and cannot be set.
**/
#ifndef EMU_DEVICES_HOST_BRIDGE_WINDOWS_H_
#define EMU_DEVICES_HOST_BRIDGE_WINDOWS_H_

#include <Machine/Machine.h>

#include <string>
#include <vector>

namespace emu {

/// Hides or shows 0:1.0-0:1.2, 0:2.0 and 0:7.0 by the host bridge's DEVEN.
void ApplyDevenPresence (Machine &M);

class HostBridgeWindows : public Device {
public:
  static constexpr uint64_t kMchBarSize   = 0x8000;
  static constexpr uint64_t kDmiBarSize   = 0x1000;
  static constexpr uint64_t kEpBarSize    = 0x1000;
  static constexpr uint64_t kGdxcBarSize  = 0x1000;
  static constexpr uint64_t kEdramBarSize = 0x4000;

  HostBridgeWindows ();

  void Attach (Machine &M) override;

  /// The window's registers (offsets from MCHBAR).
  RegisterBlock &MchBar () { return mMchBar; }
  uint64_t       MchBarBase () const { return mMch.Base; }
  RegisterBlock &DmiBar () { return mDmi.Registers; }
  uint64_t       DmiBarBase () const { return mDmi.Base; }
  RegisterBlock &EpBar () { return mEp.Registers; }
  uint64_t       EpBarBase () const { return mEp.Base; }
  RegisterBlock &GdxcBar () { return mGdxc.Registers; }
  uint64_t       GdxcBarBase () const { return mGdxc.Base; }
  RegisterBlock &EdramBar () { return mEdram.Registers; }
  uint64_t       EdramBarBase () const { return mEdram.Base; }
  /// Registers [Offset, Offset + Size) of the window answered by Handler.
  void           Overlay (uint32_t Offset, uint32_t Size, RegionHandler *Handler, std::string Name);
  /// The DMIBAR window answered by Handler (a link model that keeps DmiBar ()
  /// as its storage) wherever the window is placed.
  void           DecodeDmiBarWith (RegionHandler *Handler);
  void           SetVcNegotiationPolls (int Polls) { mVcPolls = Polls; }
  RegisterBlock &VtdEngine (unsigned Index) { return mVtd[Index & 1].Registers; }
  uint64_t       VtdEngineBase (unsigned Index) const { return mVtd[Index & 1].Base; }
  void           VtdEngineDefaults (uint32_t ExtendedCapabilities);

private:
  struct OverlayRange {
    uint32_t       Offset, Size;
    RegionHandler  *Handler;
    std::string    Name;
    int            Id;
  };
  struct Window {
    explicit Window (size_t Size, std::string WindowName) : Registers (Size), Name (std::move (WindowName)) {}
    RegisterBlock  Registers;
    std::string    Name;
    uint64_t       Base = 0;
    int            Id = 0;
    RegionHandler *Handler = nullptr;     ///< null: the plain registers
  };
  /// MCHBAR storage that follows its window registers on every write.
  class MchRegisters : public RegisterBlock {
  public:
    explicit MchRegisters (HostBridgeWindows &Owner) : RegisterBlock (kMchBarSize), mOwner (Owner) {}
    void Write (uint64_t Offset, unsigned Width, uint64_t Value) override
    {
      RegisterBlock::Write (Offset, Width, Value);
      mOwner.Follow ();
    }

  private:
    HostBridgeWindows  &mOwner;
  };

  /// EPBAR: plain registers with the virtual-channel pending bit.
  class EpRegisters : public RegionHandler {
  public:
    explicit EpRegisters (HostBridgeWindows &Owner) : mOwner (Owner) {}
    uint64_t Read (uint64_t Offset, unsigned Width) override;
    void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  private:
    HostBridgeWindows  &mOwner;
  };
  /// A VT-d engine: plain registers until its lock bit is set.
  class VtdRegisters : public RegionHandler {
  public:
    explicit VtdRegisters (RegisterBlock &Storage) : mStorage (Storage) {}
    uint64_t Read (uint64_t Offset, unsigned Width) override { return mStorage.Read (Offset, Width); }
    void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  private:
    RegisterBlock  &mStorage;
  };

  void Follow ();
  void FollowSmramc ();
  void Place (Window &W, uint64_t Raw, uint64_t AddressMask);
  void MapOverlays ();

  MchRegisters   mMchBar;
  Window         mMch;
  Window         mDmi, mEp, mGdxc, mEdram;
  Window         mVtd[2];
  EpRegisters    mEpRegisters;
  VtdRegisters   mVtdRegisters[2];
  int            mVcPolls = 3;
  int            mVcPending = 0;
  bool           mSmramLocked = false;
  PciFunction   *mHost = nullptr;
  std::vector<OverlayRange>  mOverlays;
};

}  // namespace emu

#endif
