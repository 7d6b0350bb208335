/** @file
  An ARP-capable SMBus device.

  Until its address is resolved it answers the SMBus device default
  address 0x61: prepare to ARP (0x01) and reset device (0x02) clear the
  resolved flag; get UDID (0x03, a block read) drives the count 17, the
  16 UDID bytes most significant first and its address byte (address << 1
  | 1, 0xFF without one), then its packet-error code; the wire's
  arbitration lets the lowest UDID through.  Assign address (0x04, a block
  write of 17 bytes) with its own UDID and a correct packet-error code
  takes the address and marks it resolved; a wrong code is refused.  At
  its address (the fixed one, or the one assigned) it is a client device.
**/
#ifndef EMU_DEVICES_SMBUS_ARP_DEVICE_H_
#define EMU_DEVICES_SMBUS_ARP_DEVICE_H_

#include <Devices/SmbusClientDevice.h>

#include <array>

namespace emu {

constexpr uint8_t  kSmbusDefaultAddress = 0x61;

class SmbusArpDevice : public SmbusClientDevice {
public:
  /// Udid in wire order (byte 0 = device capabilities); Address 0x7F: none.
  SmbusArpDevice (const std::array<uint8_t, 16> &Udid, uint8_t Address = 0x7F);

  bool Resolved () const { return mResolved; }
  /// Assign-address commands that named this device.
  unsigned Assignments () const { return mAssignments; }

  const std::array<uint8_t, 16>  Udid;

protected:
  bool    Answers (uint8_t Address, bool Read) const override;
  bool    WriteAt (uint8_t Address, uint8_t Byte, bool First) override;
  uint8_t ReadAt (uint8_t Address) override;
  void    Finished (uint8_t Address, const Transfer &T) override;

private:
  bool      mResolved = false;
  unsigned  mAssignments = 0;
  uint8_t   mArpCommand = 0;
};

}  // namespace emu

#endif
