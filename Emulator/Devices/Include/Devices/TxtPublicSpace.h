/** @file
  The trusted-execution public register space at 0xFED30000 (64 KB):
  plain registers the platform presets, read by firmware.  Register 0x800
  holds in bits 16-18 the ME's readiness for the TPM handshake before
  the memory-ready report.

  The processors' check-in for the authenticated code module: register
  0x290 bits 12-19 name the page of the module's start-up code; a
  processor started there (a start-up IPI while it waits for one) checks
  in kArrivalNs later by raising the joined count, the byte at 0x294
  (which firmware may reset by writing it).
**/
#ifndef EMU_DEVICES_TXT_PUBLIC_SPACE_H_
#define EMU_DEVICES_TXT_PUBLIC_SPACE_H_

#include <Machine/Machine.h>

#include <vector>

namespace emu {

class TxtPublicSpace : public Device, public RegionHandler {
public:
  static constexpr uint64_t kBase = 0xFED30000;
  static constexpr uint32_t kMeStatus = 0x800;
  static constexpr uint32_t kApStartup = 0x290;
  static constexpr uint32_t kJoinedCount = 0x294;
  static constexpr uint64_t kArrivalNs = 20000;    ///< from start-up to check-in, per processor in line

  TxtPublicSpace () : Device ("txt-public"), mRegs (0x10000) {}
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override { mArrivals.clear (); }

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override { mRegs.Write (Offset, Width, Value); }

  uint32_t Get32 (uint32_t Offset) const { return mRegs.Get32 (Offset); }
  void     Set32 (uint32_t Offset, uint32_t Value) { mRegs.Set32 (Offset, Value); }
  /// Processors started at the module's page so far.
  unsigned Started () const { return mStarted; }

private:
  void CheckInDue ();

  RegisterBlock          mRegs;
  std::vector<uint64_t>  mArrivals;    ///< check-in times still to come
  unsigned               mStarted = 0;
};

}  // namespace emu

#endif
