/** @file
  Serial-I/O I2C controller model.
**/
#include <Devices/SerialIoI2c.h>

#include <cstdio>

namespace emu {

namespace {

// Offsets down to kResets index the memory window, while the kPower ones index configuration
// space. That is why 0x80 can name both kTxAbortSource and kPowerCapability without a clash.
constexpr uint32_t  kControl          = 0x00;
constexpr uint32_t  kTargetAddress    = 0x04;
constexpr uint32_t  kDataCommand      = 0x10;
constexpr uint32_t  kInterruptStatus  = 0x2C;
constexpr uint32_t  kClearInterrupts  = 0x40;
constexpr uint32_t  kClearTxAbort     = 0x54;
constexpr uint32_t  kEnable           = 0x6C;
constexpr uint32_t  kStatus           = 0x70;
constexpr uint32_t  kTxAbortSource    = 0x80;
constexpr uint32_t  kEnableStatus     = 0x9C;
constexpr uint32_t  kResets           = 0x204;
constexpr uint32_t  kPowerCapability  = 0x80;      // configuration: power-management capability
constexpr uint32_t  kPowerState       = 0x84;      // configuration: bits 0-1, 0 = D0, 3 = D3hot
constexpr uint32_t  kPowerStateMask   = 3;

constexpr uint32_t  kControlRestartEnable = 1U << 5;
constexpr uint32_t  kTarget10Bit          = 1U << 12;
constexpr uint32_t  kCommandRead          = 1U << 8;
constexpr uint32_t  kCommandStop          = 1U << 9;
constexpr uint32_t  kCommandRestart       = 1U << 10;
constexpr uint32_t  kInterruptTxOverrun   = 1U << 3;
constexpr uint32_t  kInterruptTxAbort     = 1U << 6;
constexpr uint32_t  kStatusActivity       = 1U << 0;
constexpr uint32_t  kStatusTxNotFull      = 1U << 1;
constexpr uint32_t  kStatusRxNotEmpty     = 1U << 3;

// Bits of mAbortSource. RaiseAbort ORs them in, so several can be set by the time the register is
// read.
constexpr uint32_t  kAbort7BitNack   = 1U << 0;
constexpr uint32_t  kAbort10BitNack  = 1U << 1;
constexpr uint32_t  kAbortBusBusy    = 1U << 12;

std::string
Hex (unsigned Value)
{
  char  Text[8];
  // Two digits is the minimum, not the limit: 0x5 gives "05", and a 10-bit address such as 0x3FF
  // gives "3FF".
  std::snprintf (Text, sizeof (Text), "%02X", Value);
  return Text;
}

/// The controller's configuration space: a power state it does not
/// support (D1, D2) is not taken, the state stays.
class I2cFunction : public PciFunction {
public:
  using PciFunction::PciFunction;

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    if (Offset == kPowerState) {
      uint32_t  State = Value & kPowerStateMask;
      if ((State == 1) || (State == 2)) {
        // Only the two state bits are replaced by the current ones, so the other bits of the write
        // still go through. Writing 1 while the state is 3 stores 3.
        Value = (Value & ~kPowerStateMask) | (Get32 (kPowerState) & kPowerStateMask);
      }
    }

    PciFunction::ConfigWrite (Offset, Width, Value);
  }
};

}  // namespace

// While mFirst is set, a byte becomes the register pointer and opens a new entry in Transfers.
// Later bytes join that entry and are stored at the pointer, which advances. The bytes 10 AA BB
// leave 0xAA in Regs[0x10], 0xBB in Regs[0x11] and one entry of three bytes.
void
I2cRegisterDevice::WriteByte (uint8_t Byte)
{
  if (mFirst) {
    mPointer = Byte;
    mFirst   = false;
    Transfers.push_back ({ Byte });
    return;
  }

  // back() needs an entry to exist, which the pointer byte has pushed before any data byte gets
  // here.
  Transfers.back ().push_back (Byte);
  Regs[mPointer++] = Byte;
}

SerialIoI2c::SerialIoI2c (uint8_t Dev, uint8_t Fn, uint16_t DeviceId)
  : Device ("serialio-i2c"), mDev (Dev), mFn (Fn), mDeviceId (DeviceId)
{
  Reset (ResetKind::Cold);
}

void
SerialIoI2c::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<I2cFunction> ("serialio-i2c", 0x8086, mDeviceId, 0x0C8000, 0x21);
  mFunction->DefineBar (0, BarKind::Mem64, 0x1000, this);
  mFunction->SetRwMask (0x18, 4, 0xFFFFF000U);   // BAR1
  mFunction->SetRwMask (0x1C, 4, 0xFFFFFFFFU);
  // Capability list: power management only (version 3, no D1 or D2).
  mFunction->Set16 (0x06, (uint16_t)(mFunction->Get16 (0x06) | 0x10));
  // The list is found through the pointer at 0x34, and software looks there only if bit 4 of the
  // status register at 0x06 is set, so both are needed.
  mFunction->Set8 (0x34, kPowerCapability);
  mFunction->Set32 (kPowerCapability, 0x00030001);
  mFunction->SetRwMask (kPowerState, 4, kPowerStateMask);
  mFunction->SetRwMask (0xA0, 4, 0xFFFFFFFFU);
  // With a fixed address the window is mapped directly and the function is not put on the bus, so
  // PoweredDown ignores its power state.
  if (mFixedBar != 0) {
    M.MapMmio (mFixedBar, 0x1000, this, "serialio-i2c-fixed");
  } else {
    M.AddPciFunction (0, mDev, mFn, mFunction);
  }
}

void
SerialIoI2c::Reset (ResetKind Kind)
{
  mRegs.clear ();
  mRegs[kControl] = 0x7F;   // master, fast mode, restart enabled, slave disabled
  mRxFifo.clear ();
  mTxFifo.clear ();
  mTxOverrun   = false;
  mHeld        = nullptr;
  mStale       = false;
  mStarted     = false;
  mAbort       = false;
  mAbortSource = 0;
  mDisableHold = 0;
  mWire.clear ();
}

// A register that was never written reads as 0. The lookup uses find so that reading does not
// create an entry.
uint32_t
SerialIoI2c::Reg (uint32_t Offset) const
{
  auto  It = mRegs.find (Offset);
  return (It == mRegs.end ()) ? 0 : It->second;
}

// Tells whether the controller really runs, as opposed to what software asked for. With
// NeverEnables set, the enable bit is stored and reads back as 1, yet this stays false and no
// command is queued or executed.
bool
SerialIoI2c::EnableStatus () const
{
  return !NeverEnables && ((Reg (kEnable) & 1) != 0);
}

bool
SerialIoI2c::PoweredDown () const
{
  // Only a function on the bus has a power state; a hidden controller at its
  // fixed address answers whatever its configuration says.
  return (mFixedBar == 0) && (mFunction != nullptr) && ((mFunction->Get32 (kPowerState) & kPowerStateMask) != 0);
}

uint64_t
SerialIoI2c::Read (uint64_t Offset, unsigned Width)
{
  if (PoweredDown ()) {
    // A powered-down function reads as all ones in the access width, 0xFFFFFFFF for four bytes.
    // Eight bytes need their own case because shifting a 64-bit value by 64 is undefined.
    return (Width >= 8) ? ~0ULL : ((1ULL << (Width * 8)) - 1);
  }

  if (InReset) {
    return 0;
  }

  // Reads are what move the bus: writes to the data register only queue commands, and each
  // register read executes at most one of them. Software that polls the status therefore drains
  // the queue step by step. Running this before the switch lets a read of the data register return
  // a byte fetched in that same access.
  Progress ();
  switch (Offset) {
    case kDataCommand: {
      if (mRxFifo.empty ()) {
        return 0;
      }

      uint8_t  Byte = mRxFifo.front ();
      mRxFifo.pop_front ();
      return Byte;
    }
    case kInterruptStatus:
      return (mAbort ? kInterruptTxAbort : 0) | (mTxOverrun ? kInterruptTxOverrun : 0);
    // Reading clears: this register drops the overrun and, by falling through, the abort as well,
    // while kClearTxAbort leaves the overrun pending.
    case kClearInterrupts:
      mTxOverrun = false;
      [[fallthrough]];
    case kClearTxAbort:
      mAbort       = false;
      mAbortSource = 0;
      return 0;
    case kTxAbortSource:
      return mAbortSource;
    case kStatus: {
      uint32_t  Status = (mTxFifo.size () < TxFifoDepth) ? kStatusTxNotFull : 0;
      if (!mRxFifo.empty ()) {
        Status |= kStatusRxNotEmpty;
      }

      // A target held between commands counts as activity even with an empty queue. StuckActive
      // keeps the bit on once a first command has been executed.
      if ((mHeld != nullptr) || !mTxFifo.empty () || (StuckActive && mStarted)) {
        Status |= kStatusActivity;
      }

      return Status;
    }
    case kEnableStatus:
      // After a disable, the status goes on reporting 1 for SlowDisableReads reads. With a value
      // of 2, software reads 1, 1 and then 0.
      if (mDisableHold != 0) {
        mDisableHold--;
        return 1;
      }

      return EnableStatus () ? 1 : 0;
    default:
      return Reg (static_cast<uint32_t>(Offset));
  }
}

void
SerialIoI2c::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (PoweredDown () || InReset) {
    return;
  }

  uint32_t  Value32 = static_cast<uint32_t>(Value);
  switch (Offset) {
    case kDataCommand:
      if (!EnableStatus () || mAbort) {
        return;             // disabled, or flushed until the abort is cleared
      }

      // A command that finds the queue full is lost. It is not held back, and only the overrun
      // flag and counter record it.
      if (mTxFifo.size () >= TxFifoDepth) {
        mTxOverrun = true;
        TxOverruns++;
        return;
      }

      mTxFifo.push_back (Value32);
      return;
    case kControl:
    case kTargetAddress:
      // Tests the raw enable bit and not EnableStatus, so the registers are locked even when
      // NeverEnables keeps the controller from running.
      if ((Reg (kEnable) & 1) != 0) {
        return;             // fixed while the controller is enabled
      }

      break;
    case kEnable:
      if ((Value32 & 1) == 0) {
        mRxFifo.clear ();
        mTxFifo.clear ();
        // Disabling empties the queues but does not release a target that is still held. mStale
        // remembers this, and the next command to execute aborts with kAbortBusBusy until a
        // disable with no target held, or a reset, clears it.
        mStale = (mHeld != nullptr);
        // mRegs is updated only at the end of this method, so EnableStatus still gives the state
        // before the write. A second disable in a row therefore does not restart the hold.
        if (EnableStatus ()) {
          mDisableHold = SlowDisableReads;
        }
      } else {
        mDisableHold = 0;
      }

      break;
    case kResets:
      // If any of the low three bits is 0, the transfer state is dropped at once, with no "P" in
      // the wire log. The other registers and the overrun flag survive.
      if ((Value32 & 7) != 7) {
        mRxFifo.clear ();
        mTxFifo.clear ();
        mHeld        = nullptr;
        mStale       = false;
        mStarted     = false;
        mAbort       = false;
        mAbortSource = 0;
      }

      break;
    default:
      break;
  }

  // Registers without a case of their own are plain storage and read back what was written.
  mRegs[static_cast<uint32_t>(Offset)] = Value32;
}

void
SerialIoI2c::Log (const std::string &Event)
{
  if (!mWire.empty ()) {
    mWire += ' ';
  }

  mWire += Event;
}

// Flushes the queue along with setting the abort. Write then refuses new commands until software
// reads one of the clear registers, so the rest of a failed transfer cannot run as a new one.
void
SerialIoI2c::RaiseAbort (uint32_t Source)
{
  mAbort        = true;
  mAbortSource |= Source;
  mTxFifo.clear ();
  Aborts++;
}

void
SerialIoI2c::LetGoOfTheBus ()
{
  Log ("P");
  mHeld = nullptr;
}

// Looks up the target and makes it the held one. A 10-bit address never finds a target, so it
// always ends in a NACK. On failure the bus is released, the abort is raised and false is
// returned, and the caller must then not touch mHeld, which is null.
bool
SerialIoI2c::AddressPhase (bool Read)
{
  uint32_t  Target  = Reg (kTargetAddress);
  bool      TenBit  = (Target & kTarget10Bit) != 0;
  uint16_t  Address = static_cast<uint16_t>(TenBit ? (Target & 0x3FF) : (Target & 0x7F));
  auto      It      = TenBit ? mTargets.end () : mTargets.find (static_cast<uint8_t>(Address));

  std::string  Phase = "@" + Hex (Address) + (Read ? "R" : "W");
  if (It == mTargets.end () || (Read && It->second->RefusesRead ())) {
    Log (Phase + " NACK");
    LetGoOfTheBus ();
    RaiseAbort (TenBit ? kAbort10BitNack : kAbort7BitNack);
    return false;
  }

  Log (Phase);
  mHeld    = It->second;
  mReading = Read;
  mHeld->Start ();
  return true;
}

void
SerialIoI2c::Progress ()
{
  if (mTxFifo.empty () || !EnableStatus ()) {
    return;
  }

  // The head is examined before it is popped, so a read command that has no room stays queued, and
  // everything behind it waits too.
  if (((mTxFifo.front () & kCommandRead) != 0) && (mRxFifo.size () >= RxFifoDepth)) {
    return;                 // the bus waits for room in the receive FIFO
  }

  uint32_t  Command = mTxFifo.front ();
  mTxFifo.pop_front ();
  Execute (Command);
}

// Runs one command and logs it in mWire. For target 0x50, the commands 0x010 and 0x700 (read,
// stop, restart) log "S @50W 10 Sr @50R [AB] P" if the target returns 0xAB.
void
SerialIoI2c::Execute (uint32_t Command)
{
  if (mAbort) {
    mTxFifo.clear ();       // the FIFO is flushed until the abort is cleared
    return;
  }

  if (mStale) {
    RaiseAbort (kAbortBusBusy);   // an earlier transfer never gave the bus back
    return;
  }

  bool  Read = (Command & kCommandRead) != 0;
  mStarted   = true;

  if (mHeld == nullptr) {
    Log ("S");
    if (!AddressPhase (Read)) {
      return;
    }
  } else if (((Command & kCommandRestart) != 0) || (Read != mReading)) {
    // A change of direction needs a new address phase even without the restart bit. If restarts
    // are turned off in the control register, a stop and a fresh start take the place of "Sr".
    if ((Reg (kControl) & kControlRestartEnable) != 0) {
      Log ("Sr");
    } else {
      LetGoOfTheBus ();
      Log ("S");
    }

    if (!AddressPhase (Read)) {
      return;
    }
  }

  if (Read) {
    uint8_t  Byte = mHeld->ReadByte ();
    mRxFifo.push_back (Byte);
    Log ("[" + Hex (Byte) + "]");
  } else {
    mHeld->WriteByte (static_cast<uint8_t>(Command));
    Log (Hex (Command & 0xFF));
  }

  // Without the stop bit the target stays held, and the next command continues the same transfer.
  if ((Command & kCommandStop) != 0) {
    LetGoOfTheBus ();
  }
}

}  // namespace emu
