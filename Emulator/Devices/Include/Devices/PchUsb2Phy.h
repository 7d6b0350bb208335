/** @file
  The USB2 PHY behind sideband port 0xCA.  Its registers are addressed by
  number, not by byte: register 0x402B is a 32-bit register of its own,
  next to 0x402A and 0x402C.  Messages (private read 6, write 7) and the
  sideband window reach the same registers; every register reads 0 until
  written or preset.
**/
#ifndef EMU_DEVICES_PCH_USB2_PHY_H_
#define EMU_DEVICES_PCH_USB2_PHY_H_

#include <Machine/Machine.h>

#include <map>

namespace emu {

class PchUsb2Phy : public Device, public SidebandTarget {
public:
  static constexpr uint8_t  kPort = 0xCA;

  PchUsb2Phy () : Device ("usb2-phy") {}
  void Attach (Machine &M) override;

  uint32_t Read (uint32_t Offset, unsigned Width) override;
  void     Write (uint32_t Offset, unsigned Width, uint32_t Value) override;
  uint8_t  Message (SidebandMessage &Msg) override;

  uint32_t Register (uint32_t Offset) const;
  void     SetRegister (uint32_t Offset, uint32_t Value) { mRegisters[Offset] = Value; }

private:
  std::map<uint32_t, uint32_t>  mRegisters;
};

}  // namespace emu

#endif
