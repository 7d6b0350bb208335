/** @file
  The memory clock: a write of 0x5E00 with bit 31 requests a ratio (bits
  0-3, bit 5 ratio bit 4), reference clock (bit 4, 100 MHz) and half-ratio
  mode (bit 8); bit 31 clears after SettleReads reads of 0x5E00, and
  0x5E04 then shows the ratio the clock came up at (bits 0-3, bit 5 ratio
  bit 4), the reference clock (bit 4) and the half-ratio bit (bit 8).  A
  part with a lower fused ceiling comes up at the ceiling when more is
  asked.
**/
#ifndef EMU_DEVICES_MEMORY_CLOCK_H_
#define EMU_DEVICES_MEMORY_CLOCK_H_

#include <Devices/McRegisters.h>

#include <vector>

namespace emu {

class MemoryClock : public McExtension {
public:
  explicit MemoryClock (McRegisters &Mc, unsigned Ceiling = 31) : mMc (Mc), Ceiling (Ceiling) { mMc.AddExtension (this); }

  /// The ratios requested, in order.
  const std::vector<unsigned> &Requests () const { return mRequests; }
  unsigned Running () const { return mRunning; }

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;
  void BeforeRead (uint32_t Offset, unsigned Width) override;
  void AfterReset (ResetKind Kind) override { mLeft = 0; mRunning = 0; }

private:
  McRegisters            &mMc;
  unsigned               mLeft = 0, mRunning = 0;
  uint32_t               mPending = 0;
  std::vector<unsigned>  mRequests;

public:
  unsigned  Ceiling;
  unsigned  SettleReads = 3;
};

}  // namespace emu

#endif
