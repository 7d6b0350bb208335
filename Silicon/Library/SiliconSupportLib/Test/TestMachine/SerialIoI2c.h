/** @file
  A serial-I/O I2C controller (the master core the firmware programs through
  the controller's BAR0) with devices on its bus.  Registers: 0x00 control,
  0x04 target address, 0x10 data/command (bit 8 read, bit 9 stop), 0x1C/0x20
  fast-mode SCL counts, 0x2C interrupt status (bit 6 transmit abort), 0x40
  clear all interrupts, 0x54 clear transmit abort, 0x6C enable, 0x70 status
  (bit 0 activity, bit 1 transmit FIFO not full, bit 3 receive FIFO not
  empty), 0x7C SDA hold, 0x9C enable status, 0x200 clock, 0x204 resets.

  A command written to the data register goes on the bus at once: a write
  byte to an absent target (no acknowledge) raises the transmit abort and
  flushes the FIFO; a read command takes one byte from the target into the
  receive FIFO.
**/
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace EmuDevices {

/// A register-file I2C target: the first byte written selects the register,
/// further bytes write from there; reads continue from the selected register.
class I2cRegisterDevice {
public:
  explicit I2cRegisterDevice (uint8_t Address) : mAddress (Address) {}

  uint8_t Address () const { return mAddress; }
  void    Start () { mFirst = true; }
  void    WriteByte (uint8_t Byte);
  uint8_t ReadByte () { return Regs[mPointer++]; }

  uint8_t                       Regs[256] = {};
  std::vector<std::vector<uint8_t>>  Transfers;   ///< bytes written, per transfer

private:
  uint8_t  mAddress;
  uint8_t  mPointer = 0;
  bool     mFirst   = true;
};

class SerialIoI2cModel {
public:
  static constexpr uint32_t kFifoDepth = 16;

  uint32_t MmioRead (uint32_t Offset);
  void     MmioWrite (uint32_t Offset, uint32_t Value);

  void Attach (I2cRegisterDevice *Device) { mDevices[Device->Address ()] = Device; }

  // Faults a test can inject.
  bool  NeverEnables = false;   ///< enable status never follows the enable bit
  bool  StuckActive  = false;   ///< the bus never goes idle

  bool      PoweredUp = true;    ///< a controller in reset / off answers 0
  uint32_t  Aborts    = 0;       ///< transmit aborts raised

private:
  void Execute (uint32_t Command);

  std::map<uint32_t, uint32_t>           mRegs;
  std::map<uint8_t, I2cRegisterDevice *> mDevices;
  std::deque<uint8_t>                    mRxFifo;
  bool                                   mInTransfer = false;
  bool                                   mAbort      = false;
};

}  // namespace EmuDevices
