/** @file
  The trusted-execution public register space at 0xFED30000 (64 KB):
  plain registers the platform presets, read by firmware.  Register 0x800
  holds in bits 16-18 the ME's readiness for the TPM handshake before
  the memory-ready report.
**/
#ifndef EMU_DEVICES_TXT_PUBLIC_SPACE_H_
#define EMU_DEVICES_TXT_PUBLIC_SPACE_H_

#include <Machine/Machine.h>

namespace emu {

class TxtPublicSpace : public Device, public RegionHandler {
public:
  static constexpr uint64_t kBase = 0xFED30000;
  static constexpr uint32_t kMeStatus = 0x800;

  TxtPublicSpace () : Device ("txt-public"), mRegs (0x10000) {}
  void Attach (Machine &M) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override { return mRegs.Read (Offset, Width); }
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override { mRegs.Write (Offset, Width, Value); }

  uint32_t Get32 (uint32_t Offset) const { return mRegs.Get32 (Offset); }
  void     Set32 (uint32_t Offset, uint32_t Value) { mRegs.Set32 (Offset, Value); }

private:
  RegisterBlock  mRegs;
};

}  // namespace emu

#endif
