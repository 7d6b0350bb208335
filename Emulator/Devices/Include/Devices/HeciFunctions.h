/** @file
  The management engine's PCI functions at bus 0, device 22: the HECI
  functions 0, 1 and 4 and the two further functions 2 and 3.

  HECI function (configuration): 0x04 command (memory space, bus master),
  0x10/0x14 a 64-bit memory BAR of 4 KB, 0x40 firmware status 1, 0x44
  (bits 0-6 the ME's memory size in MB, bit 16 valid), 0x48 firmware
  status 2, 0x64, 0xA0 read/write.  The status registers are the ME's
  (MePeer sets them); the host only reads them.
  HECI BAR:
    0x000  host circular-buffer write window: each dword written lands at
           the host write pointer, which then advances (8 bits, free-running);
    0x004  host control/status: bit 0 interrupt enable, bit 1 interrupt
           status (write 1 to clear), bit 2 interrupt generate (the
           doorbell: the ME takes what the host wrote, or sees the host
           reset), bit 3 host ready, bit 4 host reset (setting it clears
           host ready and empties the host buffer), bits 8-15 read pointer
           (the ME's), 16-23 write pointer, 24-31 depth in dwords;
    0x008  ME circular-buffer read window: a read takes the dword at the ME
           read pointer and advances it (an empty buffer reads all ones);
    0x00C  ME control/status (read-only to the host): bit 3 ME ready, bit
           4 ME reset, 8-15 read pointer, 16-23 write pointer, 24-31 depth;
    0x800  D0i3 control: bit 2 D0i3 (set at power-on unless told
           otherwise), bit 0 command in progress, which stays set for a
           few reads after a write.
  Depths divide 256 (the pointers wrap at 256, a slot is pointer modulo
  depth).  Functions 2 and 3 have the power-state register 0x54 (bits 0-1).

  The ME reads the host buffer when it gets to it, not at the doorbell:
  DrainLagAccesses BAR accesses after a doorbell it takes every whole
  fragment waiting (a header and the dwords its length asks for), and
  then the peer hears the doorbell.  Until then the host buffer stays as
  full as the host left it, so a host that sends more must wait for room;
  a host write into a full buffer fails the test (the dword would be
  lost).  NeverDrains: an ME that takes nothing from the host buffer.

  Whatever speaks for the ME attaches as the HeciPeer: it gets the host's
  fragments when the ME takes them, the host resets, and a chance to act
  on every BAR read (so a reply can come later in virtual time).
**/
#ifndef EMU_DEVICES_HECI_FUNCTIONS_H_
#define EMU_DEVICES_HECI_FUNCTIONS_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>
#include <vector>

namespace emu {

class HeciFunctions;

class HeciPeer {
public:
  virtual ~HeciPeer () = default;
  /// One fragment the host wrote (its header and data bytes).
  virtual void Fragment (unsigned Function, uint32_t Header, const std::vector<uint8_t> &Data) = 0;
  /// The host rang the doorbell (after its fragments were taken).
  virtual void Doorbell (unsigned Function) {}
  /// The host set host reset and rang the doorbell.
  virtual void HostReset (unsigned Function) {}
  /// Called before each access to a BAR.
  virtual void Poll (unsigned Function) {}
};

class HeciFunctions : public Device {
public:
  /// HECI functions 0, 1, 4 (Lp: PCH-LP device ids).
  explicit HeciFunctions (bool Lp = true, unsigned HostDepth = 128, unsigned MeDepth = 128);
  ~HeciFunctions () override;
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  void AttachPeer (HeciPeer *Peer) { mPeer = Peer; }

  /// The PCI function of ME function Number (0-4).
  PciFunction *Function (unsigned Number) const;
  static bool IsHeci (unsigned Number) { return Number == 0 || Number == 1 || Number == 4; }

  // ----- The ME's side of HECI function Number (0, 1 or 4) -----
  unsigned MeDepth (unsigned Number) const;
  unsigned MeFree (unsigned Number) const;             ///< dwords the ME may still write
  bool     MeWrite (unsigned Number, uint32_t Dword);  ///< false when the buffer is full
  void     SetMeReady (unsigned Number, bool Ready);
  void     SetMeResetBit (unsigned Number, bool Reset);
  void     RaiseHostInterrupt (unsigned Number);
  void     ResetMeBuffer (unsigned Number);
  /// The ME gets to the host buffer now: it takes the fragments a doorbell
  /// left waiting (for assertions once the host stopped touching the BAR).
  void     MeCatchUp (unsigned Number);
  /// Moves the ME write pointer Ahead dwords past the read pointer.
  void     SetMeWritePointerAhead (unsigned Number, unsigned Ahead);

  // ----- For assertions -----
  uint32_t HostControl (unsigned Number) const;
  uint32_t MeControl (unsigned Number) const;
  uint32_t D0i3Register (unsigned Number) const;
  unsigned Doorbells (unsigned Number) const;

  // Set-up a test may change before the firmware runs.
  bool      D0i3AtReset = true;     ///< BAR + 0x800 bit 2 set at power-on
  unsigned  D0i3BusyReads = 2;      ///< reads that still show command in progress after a write
  unsigned  DrainLagAccesses = 3;   ///< BAR accesses after a doorbell before the ME takes the fragments
  bool      NeverDrains = false;    ///< the ME takes nothing from the host buffer

private:
  struct Heci;
  class Bar;

  Heci *Find (unsigned Number) const;
  void  Drain (Heci &H);
  void  Access (Heci &H);

  bool                                 mLp;
  unsigned                             mHostDepth, mMeDepth;
  std::array<std::shared_ptr<PciFunction>, 5>  mFunctions;
  std::vector<std::unique_ptr<Heci>>   mHeci;
  HeciPeer                            *mPeer = nullptr;
};

}  // namespace emu

#endif
