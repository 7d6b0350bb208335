/** @file
  A serial-I/O I2C controller of the PCH: a PCI function whose BAR0 holds
  the I2C master core (0x00 control, 0x04 target address, 0x10 data/command
  with bit 8 read and bit 9 stop, 0x1C/0x20 fast-mode SCL counts, 0x2C
  interrupt status with bit 6 transmit abort, 0x40 clear all interrupts,
  0x54 clear transmit abort, 0x6C enable, 0x70 status with bit 0 activity,
  bit 1 transmit FIFO not full and bit 3 receive FIFO not empty, 0x7C SDA
  hold, 0x9C enable status, 0x200 clock, 0x204 resets), with register-file
  devices on its bus.

  A command written to the data register goes on the bus at once: a byte
  for an absent target (no acknowledge) raises the transmit abort and the
  FIFO is flushed until the abort is cleared; a read command takes one byte
  from the target into the receive FIFO.
**/
#ifndef EMU_DEVICES_SERIAL_IO_I2C_H_
#define EMU_DEVICES_SERIAL_IO_I2C_H_

#include <Machine/Machine.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace emu {

/// A register-file I2C target: the first byte written selects the register,
/// further bytes write from there; reads continue from the selected register.
class I2cRegisterDevice {
public:
  explicit I2cRegisterDevice (uint8_t Address) : mAddress (Address) {}

  uint8_t Address () const { return mAddress; }
  void    Start () { mFirst = true; }
  void    WriteByte (uint8_t Byte);
  uint8_t ReadByte () { return Regs[mPointer++]; }

  uint8_t                            Regs[256] = {};
  std::vector<std::vector<uint8_t>>  Transfers;   ///< bytes written, per transfer

private:
  uint8_t  mAddress;
  uint8_t  mPointer = 0;
  bool     mFirst   = true;
};

class SerialIoI2c : public Device, public RegionHandler {
public:
  /// The controller at bus 0 Dev.Fn with the given device id.
  SerialIoI2c (uint8_t Dev, uint8_t Fn, uint16_t DeviceId);

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  /// Stored register (no side effects) and the enable status, for assertions.
  uint32_t Reg (uint32_t Offset) const;
  bool     EnableStatus () const;

  void AttachTarget (I2cRegisterDevice *Target) { mTargets[Target->Address ()] = Target; }
  void DetachTarget (uint8_t Address) { mTargets.erase (Address); }
  PciFunction *Function () const { return mFunction.get (); }

  // Faults a test can inject.
  bool  NeverEnables = false;   ///< enable status never follows the enable bit
  bool  StuckActive  = false;   ///< the bus never goes idle after a transfer starts

  bool      InReset = false;    ///< a controller held in reset answers 0
  unsigned  Aborts  = 0;        ///< transmit aborts raised

private:
  void Execute (uint32_t Command);

  uint8_t                                mDev, mFn;
  uint16_t                               mDeviceId;
  std::shared_ptr<PciFunction>           mFunction;
  std::map<uint32_t, uint32_t>           mRegs;
  std::map<uint8_t, I2cRegisterDevice *> mTargets;
  std::deque<uint8_t>                    mRxFifo;
  bool                                   mInTransfer = false;
  bool                                   mAbort      = false;
};

}  // namespace emu

#endif
