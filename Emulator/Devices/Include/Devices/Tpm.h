/** @file
  The TPM's locality-0 registers at 0xFED40000 as the ME handshake before
  the memory-ready report uses them.

    0x00  access: bit 7 valid, bit 1 in use by this locality, bits 2-4
          pending, seized, been seized; a write of 1 to 0x08 asks for the
          locality, granted (bit 1) GrantReads reads later;
    0x40  control request: writing 1 starts a request, bit 0 busy for
          BusyReads reads;
    0x44  control status: bits 0 and 1 as the test presets them;
    0x4C  control start: writing 3 starts the command, bit 0 busy for
          BusyReads reads;
    0x80  control data: every value written is recorded.
**/
#ifndef EMU_DEVICES_TPM_H_
#define EMU_DEVICES_TPM_H_

#include <Machine/Machine.h>

#include <vector>

namespace emu {

class Tpm : public Device, public RegionHandler {
public:
  static constexpr uint64_t kBase = 0xFED40000;

  Tpm () : Device ("tpm") {}
  void Attach (Machine &M) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  const std::vector<uint32_t> &DataWrites () const { return mData; }
  /// Accesses of any kind since power-on.
  unsigned Accesses () const { return mAccesses; }

  uint32_t  Access = 0x80;           ///< valid, not granted
  uint32_t  ControlStatus = 0;       ///< register 0x44
  unsigned  GrantReads = 2;
  unsigned  BusyReads = 2;

  // Faults a test can inject.
  bool      NeverGrants = false;     ///< the locality request is never granted
  bool      StuckBusy = false;       ///< 0x40 and 0x4C stay busy

private:
  std::vector<uint32_t>  mData;
  unsigned               mAccesses = 0;
  unsigned               mGrantLeft = 0, mRequestBusy = 0, mStartBusy = 0;
  bool                   mRequested = false;
};

}  // namespace emu

#endif
