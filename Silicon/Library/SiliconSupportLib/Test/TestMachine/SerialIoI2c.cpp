/** @file
  Serial-I/O I2C controller model.
**/
#include "SerialIoI2c.h"

namespace EmuDevices {

// Runs I2C transfers synchronously from register accesses: a write to 0x10 on an enabled
// controller goes through Execute to the device selected by register 0x04, and bytes read come
// back through the receive FIFO. Start only arms the target, so the first byte written becomes its
// register pointer and later bytes are stored from there, the 8-bit pointer wrapping from 255 to
// 0. An absent device raises an abort, and commands are then dropped until 0x40 or 0x54 is read.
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

uint32_t
SerialIoI2cModel::MmioRead (uint32_t Offset)
{
  if (!PoweredUp) {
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
      uint32_t  Status = 1U << 1;                      // transmit FIFO never fills: commands run at once
      if (!mRxFifo.empty ()) {
        Status |= 1U << 3;
      }

      if (StuckActive && mInTransfer) {
        Status |= 1U << 0;
      }

      return Status;
    }
    case 0x9C:
      return (!NeverEnables && ((mRegs[0x6C] & 1) != 0)) ? 1 : 0;
    default: {
      auto  It = mRegs.find (Offset);
      return (It == mRegs.end ()) ? 0 : It->second;
    }
  }
}

void
SerialIoI2cModel::MmioWrite (uint32_t Offset, uint32_t Value)
{
  if (!PoweredUp) {
    return;
  }

  if (Offset == 0x10) {
    if ((mRegs[0x6C] & 1) != 0) {
      Execute (Value);
    }

    return;
  }

  // Disabling discards unread bytes and ends the transfer, so the next command starts a new one; a
  // pending abort is not cleared here.
  if ((Offset == 0x6C) && ((Value & 1) == 0)) {
    mRxFifo.clear ();
    mInTransfer = false;
  }

  mRegs[Offset] = Value;
}

void
SerialIoI2cModel::Execute (uint32_t Command)
{
  if (mAbort) {
    return;   // the FIFO is flushed until the abort is cleared
  }

  auto  It     = mDevices.find (static_cast<uint8_t>(mRegs[0x04] & 0x7F));
  auto  *Target = (It == mDevices.end ()) ? nullptr : It->second;
  if (Target == nullptr) {
    mAbort = true;
    Aborts++;
    return;
  }

  // Commands up to the stop bit share one Start: 0x010 then 0x2AB selects register 0x10, stores
  // 0xAB there and closes the transfer.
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

}  // namespace EmuDevices
