/** @file
  Serial-I/O I2C controller model.
**/
#include <Devices/SerialIoI2c.h>

namespace emu {

void
I2cRegisterDevice::WriteByte (uint8_t Byte)
{
  if (mFirst) {
    mPointer = Byte;
    mFirst   = false;
    Transfers.push_back ({ Byte });
    return;
  }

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
  mFunction = std::make_shared<PciFunction> ("serialio-i2c", 0x8086, mDeviceId, 0x0C8000, 0x21);
  mFunction->DefineBar (0, BarKind::Mem64, 0x1000, this);
  mFunction->SetRwMask (0x18, 4, 0xFFFFF000U);   // BAR1
  mFunction->SetRwMask (0x1C, 4, 0xFFFFFFFFU);
  mFunction->SetRwMask (0x84, 4, 0x00000003U);   // power state
  mFunction->SetRwMask (0xA0, 4, 0xFFFFFFFFU);
  M.AddPciFunction (0, mDev, mFn, mFunction);
}

void
SerialIoI2c::Reset (ResetKind Kind)
{
  mRegs.clear ();
  mRegs[0x00] = 0x7F;   // control: master, fast mode, restart, slave disabled
  mRxFifo.clear ();
  mInTransfer = false;
  mAbort      = false;
}

uint32_t
SerialIoI2c::Reg (uint32_t Offset) const
{
  auto  It = mRegs.find (Offset);
  return (It == mRegs.end ()) ? 0 : It->second;
}

bool
SerialIoI2c::EnableStatus () const
{
  return !NeverEnables && ((Reg (0x6C) & 1) != 0);
}

uint64_t
SerialIoI2c::Read (uint64_t Offset, unsigned Width)
{
  if (InReset) {
    return 0;
  }

  switch (Offset) {
    case 0x10: {
      if (mRxFifo.empty ()) {
        return 0;
      }

      uint8_t  Byte = mRxFifo.front ();
      mRxFifo.pop_front ();
      return Byte;
    }
    case 0x2C:
      return mAbort ? (1U << 6) : 0;
    case 0x40:
    case 0x54:
      mAbort = false;
      return 0;
    case 0x70: {
      uint32_t  Status = 1U << 1;   // commands run at once: the FIFO never fills
      if (!mRxFifo.empty ()) {
        Status |= 1U << 3;
      }

      if (StuckActive && mInTransfer) {
        Status |= 1U << 0;
      }

      return Status;
    }
    case 0x9C:
      return EnableStatus () ? 1 : 0;
    default: {
      auto  It = mRegs.find (static_cast<uint32_t>(Offset));
      return (It == mRegs.end ()) ? 0 : It->second;
    }
  }
}

void
SerialIoI2c::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (InReset) {
    return;
  }

  if (Offset == 0x10) {
    if ((mRegs[0x6C] & 1) != 0) {
      Execute (static_cast<uint32_t>(Value));
    }

    return;
  }

  if ((Offset == 0x6C) && ((Value & 1) == 0)) {
    mRxFifo.clear ();
    mInTransfer = StuckActive && mInTransfer;
  }

  mRegs[static_cast<uint32_t>(Offset)] = static_cast<uint32_t>(Value);
}

void
SerialIoI2c::Execute (uint32_t Command)
{
  if (mAbort) {
    return;
  }

  auto  It     = mTargets.find (static_cast<uint8_t>(mRegs[0x04] & 0x7F));
  auto  *Target = (It == mTargets.end ()) ? nullptr : It->second;
  if (Target == nullptr) {
    mAbort = true;
    Aborts++;
    return;
  }

  if (!mInTransfer) {
    Target->Start ();
    mInTransfer = true;
  }

  if ((Command & 0x100) != 0) {
    mRxFifo.push_back (Target->ReadByte ());
  } else {
    Target->WriteByte (static_cast<uint8_t>(Command));
  }

  if ((Command & 0x200) != 0) {
    mInTransfer = StuckActive;   // a stuck bus stays active after the stop
  }
}

}  // namespace emu
