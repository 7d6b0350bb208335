/** @file
  The PCH-LP camera (imaging) function, bus 0 device 20 function 3, and
  its sideband port 0xAA.

  Configuration: command (memory space, bus master), BAR0 (64-bit, 64 KB,
  plain storage), byte 0x91 and byte 0xD4 are read-write.  Every message
  the P2SB engine sends to port 0xAA is recorded as sent (offset, opcode,
  data).

  The function exists unless the PMC switched it off: PWRM + 0x620 bit 6
  takes effect at a platform reset (or power-on), and while it was set
  then, the function reads all ones.  PWRM + 0x644 bit 2 (the function
  fused off) is the test's to set.
**/
#ifndef EMU_DEVICES_PCH_CAMERA_IO_H_
#define EMU_DEVICES_PCH_CAMERA_IO_H_

#include <Machine/Machine.h>

#include <memory>
#include <vector>

namespace emu {

class PchPmcWindows;

class PchCameraIo : public Device {
public:
  struct Message {
    uint32_t  Offset;
    uint8_t   Opcode;
    uint32_t  Data;
  };

  explicit PchCameraIo (PchPmcWindows &Pmc);
  ~PchCameraIo () override;
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  PciFunction   *Function () const { return mFunction.get (); }
  RegisterBlock &Registers () { return mRegisters; }
  bool           Present () const { return !mFunction->Hidden (); }
  const std::vector<Message> &Messages () const { return mMessages; }

private:
  class Port;

  PchPmcWindows                 &mPmc;
  std::shared_ptr<PciFunction>  mFunction;
  RegisterBlock                 mRegisters;
  std::unique_ptr<Port>         mPort;
  std::vector<Message>          mMessages;
};

}  // namespace emu

#endif
