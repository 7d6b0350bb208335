/** @file
  A board device at a fixed SMBus address.
**/
#include <Devices/SmbusClientDevice.h>

namespace emu {

// A repeated start inside a transfer keeps the running CRC and the record, so the PEC covers both
// address bytes and all data between them. Only a read start rewinds the reply, and only a write
// start makes the next byte a command.
bool
SmbusClientDevice::Start (uint8_t Address, bool Read)
{
  if (!Answers (Address, Read)) {
    return false;
  }
  if (!mInTransfer) {
    mInTransfer   = true;
    mCrc          = 0;
    mCurrent      = Transfer{};
    mCurrent.Quick = true;
    mStartAddress = Address;
  }
  mCrc   = SmbusCrc8 (mCrc, (uint8_t)(Address << 1 | (Read ? 1 : 0)));
  mFirst = !Read;
  if (Read) {
    mReplyIndex = 0;
  }
  return true;
}

bool
SmbusClientDevice::Write (uint8_t Byte)
{
  mCrc = SmbusCrc8 (mCrc, Byte);
  mCurrent.Quick = false;
  mCurrent.Written.push_back (Byte);
  bool  First = mFirst;
  mFirst = false;
  return WriteAt (mStartAddress, Byte, First);
}

bool
SmbusClientDevice::Read (uint8_t *Byte)
{
  *Byte = ReadAt (mStartAddress);
  mCrc  = SmbusCrc8 (mCrc, *Byte);
  mCurrent.Quick = false;
  mCurrent.Sent.push_back (*Byte);
  return true;
}

uint8_t
SmbusClientDevice::ReadPec (uint8_t)
{
  // XOR with a nonzero value guarantees a PEC that differs from the right one.
  uint8_t  Pec = CorruptPec ? (uint8_t)(mCrc ^ 0x5A) : mCrc;
  mCurrent.Sent.push_back (Pec);
  return Pec;
}

bool
SmbusClientDevice::WritePec (uint8_t Pec)
{
  // The outcome is recorded even when CheckPec is off and a bad PEC is accepted.
  mCurrent.PecReceived = true;
  mCurrent.PecOk       = Pec == mCrc;
  return !CheckPec || mCurrent.PecOk;
}

void
SmbusClientDevice::Stop ()
{
  // A stop outside a transfer is ignored, so Finished runs once per transfer.
  if (!mInTransfer) {
    return;
  }
  mInTransfer = false;
  mTransfers.push_back (mCurrent);
  Finished (mStartAddress, mTransfers.back ());
}

bool
SmbusClientDevice::WriteAt (uint8_t, uint8_t Byte, bool First)
{
  if (First) {
    mCommand = mPointer = Byte;
  } else {
    Regs[mPointer++] = Byte;
  }
  return true;
}

uint8_t
SmbusClientDevice::ReadAt (uint8_t)
{
  auto  It = Replies.find (mCommand);
  if (It != Replies.end ()) {
    // A canned reply takes precedence over Regs, and reading past its end gives 0xFF.
    return mReplyIndex < It->second.size () ? It->second[mReplyIndex++] : 0xFF;
  }
  return Regs[mPointer++];
}

}  // namespace emu
