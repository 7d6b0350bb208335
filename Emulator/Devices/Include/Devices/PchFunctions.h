/** @file
  Small PCH PCI functions with the ids the silicon code checks: SATA
  (23:0) and xHCI (20:0) with its port registers; the trace hub (31:7) is PchTraceHub.h.  The SPI flash controller is PchSpiFlash.h.
**/
#ifndef EMU_DEVICES_PCH_FUNCTIONS_H_
#define EMU_DEVICES_PCH_FUNCTIONS_H_

#include <Machine/Machine.h>

#include <memory>
#include <vector>

namespace emu {

/// SATA (23:0).  Its port latch: byte 0xFC0 selects a port index;
/// register 0x300 bit 0 keeps a 1 written to it only for the indices
/// listed in LatchedPorts (a port the silicon has), else reads 0.
/// Configuration 0x90-0x9F (the port-enable register: 0x92 bits 0-2 on
/// LP, 0x94 bits 0-7 on H) and 0x354 are read-write; the storage-remap
/// latch: register 0x304 bit 30 keeps a 1 only while byte 0xFC0 names a
/// cycle router listed in RemapRouters (else the remap is refused); the indexed registers
/// (index byte 0xA0, data dword 0xA4) are a plain store; the AHCI registers
/// (ABAR, configuration 0x24, 2 KB, decoded with memory space on) hold CAP
/// (+0x00, its reset value below), PI (+0x0C) and the rest, ports at
/// +0x100 + 0x80 n, all read-write.
class PchSata : public Device {
public:
  static constexpr uint32_t kCapReset = 0xC734FF47;

  explicit PchSata (bool Lp) : Device ("sata"), mLp (Lp), mAbar (0x800) {}
  void Attach (Machine &M) override;
  PciFunction *Function () const { return mFunction.get (); }
  RegisterBlock &Abar () { return mAbar; }
  uint32_t Sir (uint8_t Index) const;
  /// Indices of the indexed registers written so far.
  bool SirWritten (uint8_t Index) const;

  std::vector<uint8_t>  LatchedPorts{ 0, 1, 2 };
  std::vector<uint8_t>  RemapRouters{ 0, 1, 2 };

  class Function_;

private:
  bool                          mLp;
  RegisterBlock                 mAbar;
  std::shared_ptr<PciFunction>  mFunction;
};

/// xHCI (20:0).  Configuration 0x40-0xFF and the command register's memory
/// and bus-master bits are writable.  BAR0 (64-bit, 64 KB):
///   +0x10 bits 16-31  the first extended capability (in dwords): a
///                     supported-protocol capability (id 2) at 0x8000, then
///                     the debug capability (id 10) at kDebugCapability,
///                     whose +0x20 bit 0 (enabled) and +0x24 bits 24-31 (its
///                     port number) SetDebugPort fills;
///   +0x80 bit 1       controller reset: clears after ResetPolls reads;
///   +0x8028           port counts: byte 0 USB2, byte 1 USB3;
///   USB3 port status  +0x540 (LP) or +0x580 (H) + 0x10 n: a write with bit
///                     31 (warm reset) sets bit 4 (port reset), which clears
///                     after WarmResetPolls reads of that register, setting
///                     the reset-change bits 19 and 21; bit 1 written 1
///                     disables the port: its link state (bits 5-8) reads 4
///                     after DisablePolls reads; bit 16 written with a link
///                     state sets it; bits 17-23 are write-1-to-clear;
///   +0x84F8, +0x84FC  USB2 and USB3 port disables: they survive resets and
///                     take effect at one (the disables in force are latched
///                     from them at every reset);
/// everything else plain storage.
class PchXhci : public Device, public RegionHandler {
public:
  static constexpr uint32_t kDebugCapability = 0x8100;
  static constexpr uint32_t kUsb2Disables    = 0x84F8;
  static constexpr uint32_t kUsb3Disables    = 0x84FC;

  explicit PchXhci (bool Lp);
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;
  PciFunction *Function () const { return mFunction.get (); }

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  RegisterBlock &Registers () { return mRegs; }
  uint32_t PortStatusOffset (unsigned Usb3Port) const { return (mLp ? 0x540 : 0x580) + 0x10 * Usb3Port; }
  uint32_t PortStatus (unsigned Usb3Port) const { return mRegs.Get32 (PortStatusOffset (Usb3Port)); }
  void     SetPortStatus (unsigned Usb3Port, uint32_t Value) { mRegs.Set32 (PortStatusOffset (Usb3Port), Value); }
  /// The debug capability on USB3 port Usb3Port (-1: disabled).
  void     SetDebugPort (int Usb3Port);

  /// Per USB3 port: warm resets started, and reads of its status register.
  std::vector<unsigned>  WarmResets, StatusReads;
  /// The disables in force since the last reset.
  uint32_t  ActiveUsb2Disables = 0, ActiveUsb3Disables = 0;
  unsigned  WarmResetPolls = 5;
  unsigned  DisablePolls = 3;
  unsigned  ResetPolls = 4;
  /// A port whose warm reset never ends (-1: none).
  int       StuckPort = -1;
  /// Controller resets seen.
  unsigned  ControllerResets = 0;

private:
  struct PortTimers {
    unsigned  Reset = 0;       // reads until port reset clears (0: none pending)
    unsigned  Disable = 0;     // reads until the link reads disabled
  };

  int PortAt (uint64_t Offset) const;

  bool                          mLp;
  RegisterBlock                 mRegs;
  std::vector<PortTimers>       mTimers;
  unsigned                      mResetLeft = 0;
  std::shared_ptr<PciFunction>  mFunction;
};

}  // namespace emu

#endif
