/** @file
  A board device on the SMBus at a fixed 7-bit address.

  The first byte written after a start is the command; further written
  bytes go into a 256-byte register file from the command on; reads give
  the command's scripted reply when one is set (for block reads: the count
  first), else the register file from the command on.  A device that
  checks packet-error codes (CheckPec) refuses (does not acknowledge) a
  wrong one; it computes its own CRC-8 over what it saw on the wire and
  sends it after its data on a PEC read.  It can send a host notify.
  Every transfer is recorded.
**/
#ifndef EMU_DEVICES_SMBUS_CLIENT_DEVICE_H_
#define EMU_DEVICES_SMBUS_CLIENT_DEVICE_H_

#include <Devices/PchSmbus.h>

#include <map>
#include <vector>

namespace emu {

class SmbusClientDevice : public SmbusDevice {
public:
  struct Transfer {
    std::vector<uint8_t>  Written;         ///< bytes the device received (command first)
    std::vector<uint8_t>  Sent;            ///< bytes the device drove
    bool                  Quick = false;   ///< a start and a stop only
    bool                  PecReceived = false;
    bool                  PecOk = false;
  };

  explicit SmbusClientDevice (uint8_t Address) : mAddress (Address) {}

  bool    Start (uint8_t Address, bool Read) override;
  bool    Write (uint8_t Byte) override;
  bool    Read (uint8_t *Byte) override;
  uint8_t ReadPec (uint8_t Wire) override;
  bool    WritePec (uint8_t Pec) override;
  void    Stop () override;

  uint8_t Address () const { return mAddress; }
  const std::vector<Transfer> &Transfers () const { return mTransfers; }
  void    SendHostNotify (PchSmbus &Host, uint16_t Data) { Host.HostNotify (mAddress, Data); }

  uint8_t                                   Regs[256] = {};
  std::map<uint8_t, std::vector<uint8_t>>   Replies;         ///< bytes driven on a read after this command
  bool                                      CheckPec = false;
  bool                                      CorruptPec = false;   ///< the PEC this device sends is wrong

protected:
  /// Where the device answers now (ARP devices move).
  virtual bool Answers (uint8_t Address, bool Read) const { return Address == mAddress; }
  /// Hooks for devices with their own command set on an address.
  virtual bool    WriteAt (uint8_t Address, uint8_t Byte, bool First);
  virtual uint8_t ReadAt (uint8_t Address);
  virtual void    Finished (uint8_t Address, const Transfer &T) {}

  uint8_t                mAddress;
  uint8_t                mCommand = 0;
  uint8_t                mPointer = 0;
  size_t                 mReplyIndex = 0;
  uint8_t                mStartAddress = 0;
  bool                   mInTransfer = false;
  bool                   mFirst = true;
  uint8_t                mCrc = 0;
  Transfer               mCurrent;
  std::vector<Transfer>  mTransfers;
};

}  // namespace emu

#endif
