/** @file
  A serial-I/O I2C controller of the PCH: a PCI function whose BAR0 holds
  the I2C master core, with register-file devices on its bus.

  Registers (32-bit, from BAR0):
    0x00  control (bit 5 restart enable); written only while disabled
    0x04  target address (bits 0-6, bits 0-9 with bit 12 for 10-bit
          addressing); written only while disabled
    0x10  data/command: bits 0-7 data, bit 8 read, bit 9 stop after this
          byte, bit 10 restart before this byte; reading takes a byte from
          the receive FIFO
    0x14/0x18, 0x1C/0x20  standard-/fast-speed SCL high and low counts
    0x2C  interrupt status (bit 3 transmit FIFO over-run, bit 6 transmit
          abort)
    0x40  clear all interrupts (read), 0x54 clear transmit abort (read);
          both also clear the abort source
    0x6C  enable (bit 0); clearing it flushes both FIFOs
    0x70  status: bit 0 activity (the bus is ours), bit 1 transmit FIFO
          not full, bit 3 receive FIFO not empty
    0x7C  SDA hold
    0x80  transmit-abort source: bit 0 7-bit address not acknowledged,
          bit 1 10-bit address not acknowledged, bit 12 the bus could not
          be taken
    0x9C  enable status (bit 0)
    0x200 clock, 0x204 resets (bits 0-2; all set = running, writing any of
          them clear resets the core and lets go of the bus)

  Power: the power-management capability at configuration 0x80 (the
  capability list's only entry) reports D0 and D3hot and neither D1 nor D2;
  a write of D1 or D2 to the power state (configuration 0x84 bits 0-1) is
  dropped and the controller stays in the state it was in.  Outside D0 the
  controller does not answer its BAR: reads give all ones, writes are
  lost, nothing goes on the bus.  It keeps its registers and comes back as
  it was in D0.

  FIFOs: a command written while the controller is enabled enters the
  transmit FIFO (TxFifoDepth entries); a command written into a full FIFO
  is lost and raises the over-run interrupt (counted in TxOverruns).  The
  bus takes the oldest command from the FIFO as time passes: one command
  at each read of a controller register.  A read command waits while the
  receive FIFO (RxFifoDepth bytes) is full.  Activity reads set while
  commands wait in the FIFO.

  Bus rules: a command leaving the transmit FIFO goes on the bus.  On an idle bus it opens a START and the address phase with
  the command's direction.  While the bus is ours, a command with the
  restart bit, or one whose direction differs from the transfer's, repeats
  the START and the address phase (with restart disabled: a STOP, then a
  START).  A command with the stop bit ends with a STOP and gives the bus
  back; without it the controller keeps the bus (activity stays set) and
  waits for the next command.  Disabling the controller does not give back
  a bus it holds: the next transfer cannot take the bus and aborts, until
  the core is reset.  An address nobody acknowledges raises the transmit
  abort, ends with a STOP, and the FIFO is flushed (commands dropped) until
  the abort is cleared.

  What went over the bus is kept as text (`Wire`): "S" start, "Sr" repeated
  start, "P" stop, "@22W"/"@22R" the address phase with its direction
  ("@22W NACK" when nobody answered), "05" a written byte, "[A7]" a byte
  read.
**/
#ifndef EMU_DEVICES_SERIAL_IO_I2C_H_
#define EMU_DEVICES_SERIAL_IO_I2C_H_

#include <Machine/Machine.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

/// A register-file I2C target: the first byte written after an address
/// phase selects the register, further bytes write from there; reads
/// continue from the selected register.
class I2cRegisterDevice {
public:
  explicit I2cRegisterDevice (uint8_t Address) : mAddress (Address) {}

  uint8_t Address () const { return mAddress; }
  void    Start () { mFirst = true; }
  void    WriteByte (uint8_t Byte);
  uint8_t ReadByte () { return Regs[mPointer++]; }

  uint8_t                            Regs[256] = {};
  std::vector<std::vector<uint8_t>>  Transfers;   ///< bytes written, per write phase
  bool                               RefuseReads = false;   ///< read address phases are not acknowledged
  unsigned                           RefuseNextReads = 0;   ///< the next read address phases are not acknowledged

  /// Whether this read address phase goes unacknowledged.
  bool RefusesRead ()
  {
    if (RefuseNextReads != 0) {
      RefuseNextReads--;
      return true;
    }

    return RefuseReads;
  }

private:
  uint8_t  mAddress;
  uint8_t  mPointer = 0;
  bool     mFirst   = true;
};

class SerialIoI2c : public Device, public RegionHandler {
public:
  /// The controller at bus 0 Dev.Fn with the given device id.
  SerialIoI2c (uint8_t Dev, uint8_t Fn, uint16_t DeviceId);
  /// A controller whose PCI function is hidden: its registers answer only
  /// at the fixed address FixedBar (set before the machine attaches it).
  SerialIoI2c (uint64_t FixedBar, uint16_t DeviceId) : SerialIoI2c (0, 0, DeviceId) { mFixedBar = FixedBar; }

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  /// Stored register (no side effects) and the enable status, for assertions.
  uint32_t Reg (uint32_t Offset) const;
  bool     EnableStatus () const;
  /// Commands waiting in the transmit FIFO.
  size_t   TxQueued () const { return mTxFifo.size (); }
  /// The controller still holds the bus (a transfer ended without STOP).
  bool     BusHeld () const { return mHeld != nullptr; }
  /// What went over the bus since the last ClearWire (see the header).
  const std::string &Wire () const { return mWire; }
  void               ClearWire () { mWire.clear (); }

  void AttachTarget (I2cRegisterDevice *Target) { mTargets[Target->Address ()] = Target; }
  void DetachTarget (uint8_t Address) { mTargets.erase (Address); }
  PciFunction *Function () const { return mFunction.get (); }

  // Faults a test can inject.
  bool  NeverEnables = false;   ///< enable status never follows the enable bit
  bool  StuckActive  = false;   ///< the bus never goes idle after a transfer starts
  /// After the enable bit is cleared, the enable status stays set for this
  /// many reads of it (a controller that cannot finish on its bus).
  unsigned  SlowDisableReads = 0;
  /// A disable is still pending (the enable status reads set, enable clear).
  bool      Disabling () const { return mDisableHold != 0; }

  bool      InReset = false;    ///< a controller held in reset answers 0
  unsigned  Aborts  = 0;        ///< transmit aborts raised
  unsigned  TxFifoDepth = 64;   ///< transmit FIFO entries
  unsigned  RxFifoDepth = 64;   ///< receive FIFO bytes
  unsigned  TxOverruns  = 0;    ///< commands written into a full transmit FIFO (lost)

private:
  bool PoweredDown () const;
  void Execute (uint32_t Command);
  void Progress ();
  bool AddressPhase (bool Read);
  void RaiseAbort (uint32_t Source);
  void LetGoOfTheBus ();
  void Log (const std::string &Event);

  uint8_t                                mDev, mFn;
  uint64_t                               mFixedBar = 0;
  uint16_t                               mDeviceId;
  std::shared_ptr<PciFunction>           mFunction;
  std::map<uint32_t, uint32_t>           mRegs;
  std::map<uint8_t, I2cRegisterDevice *> mTargets;
  std::deque<uint8_t>                    mRxFifo;
  std::deque<uint32_t>                   mTxFifo;
  bool                                   mTxOverrun = false;
  I2cRegisterDevice                      *mHeld     = nullptr;   ///< target of the open transfer
  bool                                   mReading   = false;     ///< direction of the open transfer
  bool                                   mStale     = false;     ///< held across a disable
  bool                                   mStarted   = false;     ///< a transfer started (for StuckActive)
  bool                                   mAbort     = false;
  unsigned                               mDisableHold = 0;       ///< status reads the disable still takes
  uint32_t                               mAbortSource = 0;
  std::string                            mWire;
};

}  // namespace emu

#endif
