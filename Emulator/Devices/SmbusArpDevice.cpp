/** @file
  An ARP-capable SMBus device.
**/
#include <Devices/SmbusArpDevice.h>

#include <algorithm>

namespace emu {

namespace {

constexpr uint8_t  kPrepareToArp = 0x01;
constexpr uint8_t  kResetDevice  = 0x02;
constexpr uint8_t  kGetUdid      = 0x03;
constexpr uint8_t  kAssign       = 0x04;
// Sixteen UDID bytes plus the address byte.
constexpr uint8_t  kUdidCount    = 17;

}  // namespace

SmbusArpDevice::SmbusArpDevice (const std::array<uint8_t, 16> &Udid, uint8_t Address)
  : SmbusClientDevice (Address), Udid (Udid)
{
}

// Writes to the default address are answered even when the device is resolved, while reads there
// need a pending get UDID. An mAddress of 0x7F means that no address is assigned, so nothing
// matches it.
bool
SmbusArpDevice::Answers (uint8_t Address, bool Read) const
{
  if (Address == kSmbusDefaultAddress) {
    // Reads at the default address only come after get UDID.
    return !Read || (!mResolved && (mArpCommand == kGetUdid));
  }
  return (mAddress != 0x7F) && (Address == mAddress);
}

bool
SmbusArpDevice::WriteAt (uint8_t Address, uint8_t Byte, bool First)
{
  if (Address != kSmbusDefaultAddress) {
    return SmbusClientDevice::WriteAt (Address, Byte, First);
  }
  // Only the command byte matters here. The base class collects the whole write, and Finished acts
  // on it once the transfer has ended.
  if (First) {
    mArpCommand = Byte;
  }
  return true;
}

uint8_t
SmbusArpDevice::ReadAt (uint8_t Address)
{
  if (Address != kSmbusDefaultAddress) {
    return SmbusClientDevice::ReadAt (Address);
  }

  // Count, UDID, address byte.
  size_t  Index = mReplyIndex++;
  if (Index == 0) {
    return kUdidCount;
  }
  if (Index <= Udid.size ()) {
    return Udid[Index - 1];
  }
  if (Index == Udid.size () + 1) {
    return (uint8_t)((mAddress << 1) | 1);
  }
  return 0xFF;
}

void
SmbusArpDevice::Finished (uint8_t Address, const Transfer &T)
{
  if ((Address != kSmbusDefaultAddress) || T.Written.empty ()) {
    return;
  }
  // A transfer without a PEC counts as bad, so it changes no ARP state.
  bool  PecGood = T.PecReceived && T.PecOk;
  switch (T.Written[0]) {
    case kPrepareToArp:
    case kResetDevice:
      if (PecGood) {
        mResolved = false;
      }
      break;
    case kAssign:
      // The write must be 19 bytes long: command, count, 16 UDID bytes and address. The PEC is not
      // part of Written.
      if (PecGood && (T.Written.size () == 2u + kUdidCount) && (T.Written[1] == kUdidCount) &&
          std::equal (Udid.begin (), Udid.end (), T.Written.begin () + 2)) {
        // The address arrives in the upper seven bits, so 0xA0 assigns 0x50.
        mAddress  = T.Written[2 + Udid.size ()] >> 1;
        mResolved = true;
        mAssignments++;
      }
      break;
    default:
      break;
  }
  if (T.Written[0] != kGetUdid) {
    mArpCommand = 0;
  }
}

}  // namespace emu
