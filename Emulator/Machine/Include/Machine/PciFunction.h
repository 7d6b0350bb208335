/** @file
  A PCI / PCI Express function's configuration space.

  4 KB of configuration registers with three per-byte masks: RW (bits
  software may change), W1C (bits a write of 1 clears) and everything else
  read-only.  BARs are ordinary registers whose RW mask leaves the size bits
  read-only zero, so BAR sizing (write all ones, read back) falls out of the
  masks.  The machine decodes a BAR's range while the command register
  enables memory (bit 1) or I/O (bit 0) space and sends the accesses to the
  handler given with DefineBar.

  A hidden function (SetHidden) reads all ones but still takes writes (so
  the register that unhides it keeps working); an absent function is one
  that was never added.  Subclasses may override ConfigRead/ConfigWrite to
  add side effects; call the base versions for the storage rules.
**/
#ifndef EMU_MACHINE_PCI_FUNCTION_H_
#define EMU_MACHINE_PCI_FUNCTION_H_

#include <Machine/Device.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class BarKind { Mem32, Mem64, Io };

class PciFunction {
public:
  static constexpr size_t kConfigSize = 4096;

  PciFunction (std::string Name, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode = 0,
               uint8_t RevisionId = 0, uint8_t HeaderType = 0);
  virtual ~PciFunction () = default;

  const std::string &Name () const { return mName; }
  /// The name machine logs give an access to one of this function's BARs.
  const std::string &BarTargetName () const { return mBarTargetName; }
  uint8_t Bus () const { return mBus; }
  uint8_t Dev () const { return mDev; }
  uint8_t Fn () const { return mFn; }

  // The access paths (ECAM window and 0xCF8/0xCFC) end here.  Offset is
  // aligned to Width by the caller.
  virtual uint32_t ConfigRead (uint32_t Offset, unsigned Width);
  virtual void     ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value);

  // Direct access to the stored bytes (no masks, no hiding) for device
  // models and tests.  Reads go through StoredDword, so a function that
  // keeps its registers elsewhere is routed and decoded by what it holds.
  uint8_t  Get8 (uint32_t Offset) const;
  uint16_t Get16 (uint32_t Offset) const;
  uint32_t Get32 (uint32_t Offset) const;
  void     Set8 (uint32_t Offset, uint8_t Value) { mConfig[Offset] = Value; }
  void     Set16 (uint32_t Offset, uint16_t Value);
  void     Set32 (uint32_t Offset, uint32_t Value);

  // Masks: bits set in Mask become writable (RW) or write-1-to-clear (W1C).
  void SetRwMask (uint32_t Offset, unsigned Width, uint32_t Mask);
  void SetW1cMask (uint32_t Offset, unsigned Width, uint32_t Mask);

  // Declares BAR Index (0..5) of Size bytes (a power of two; Mem64 takes
  // two BAR slots).  Handler answers accesses inside the BAR while decode
  // is enabled (may be null: reads all ones, writes dropped).
  void DefineBar (unsigned Index, BarKind Kind, uint64_t Size, RegionHandler *Handler,
                  bool Prefetchable = false);
  struct Bar {
    BarKind        Kind = BarKind::Mem32;
    uint64_t       Size = 0;
    RegionHandler *Handler = nullptr;
  };
  const std::array<Bar, 6> &Bars () const { return mBars; }
  // The address BAR Index decodes now (0 when unprogrammed).
  uint64_t BarAddress (unsigned Index) const;
  // An expansion ROM holding Image (its size a power of two, 2 KB or more)
  // behind register 0x30: decoded at the register's address while its
  // bit 0 and the command register's memory decode are on.
  void DefineExpansionRom (std::vector<uint8_t> Image);
  bool HasExpansionRom () const { return mRomBar.Size != 0; }
  // The BAR slot Index (0..5, or kRomSlot for the expansion ROM).
  static constexpr unsigned kRomSlot = 6;
  const Bar &BarAt (unsigned Index) const { return Index == kRomSlot ? mRomBar : mBars[Index]; }
  bool MemoryDecode () const { return (Get16 (0x04) & 0x2) != 0; }
  bool IoDecode () const { return (Get16 (0x04) & 0x1) != 0; }

  void SetHidden (bool Hidden) { mHidden = Hidden; }
  bool Hidden () const { return mHidden; }

  // Called after every configuration write that reached the storage.
  std::function<void (uint32_t Offset, unsigned Width, uint32_t Value)> OnConfigWrite;

  // Type-1 (bridge) header: secondary and subordinate bus numbers and the
  // functions behind the bridge.
  bool IsBridge () const { return (Get8 (0x0E) & 0x7F) == 1; }
  uint8_t SecondaryBus () const { return Get8 (0x19); }
  uint8_t SubordinateBus () const { return Get8 (0x1A); }

  Machine *GetMachine () const { return mMachine; }

protected:
  // The dword the function holds at Offset (a multiple of 4).  A subclass
  // that keeps its registers elsewhere overrides it and sets
  // mStoredElsewhere (the plain storage is read directly otherwise).
  virtual uint32_t StoredDword (uint32_t Offset) const;
  bool mStoredElsewhere = false;

private:
  friend class Machine;
  friend class PciBus;

  std::string                          mName;
  std::string                          mBarTargetName;
  std::array<uint8_t, kConfigSize>     mConfig{};
  std::array<uint8_t, kConfigSize>     mRw{};
  std::array<uint8_t, kConfigSize>     mW1c{};
  std::array<Bar, 6>                   mBars{};
  Bar                                  mRomBar;
  std::unique_ptr<RegionHandler>       mRomImage;
  bool                                 mHidden = false;
  uint8_t                              mBus = 0, mDev = 0, mFn = 0;
  Machine                             *mMachine = nullptr;
  PciFunction                         *mParentBridge = nullptr;
  // Functions behind this bridge, by (device << 3 | function).
  std::vector<std::pair<uint8_t, std::shared_ptr<PciFunction>>> mBehind;
};

// Makes a PCI-to-PCI bridge function (type-1 header) with RW bus numbers
// and memory window.
std::shared_ptr<PciFunction> MakePciBridge (std::string Name, uint16_t VendorId, uint16_t DeviceId);

}  // namespace emu

#endif
