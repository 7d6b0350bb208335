/** @file
  The PCH SMBus host controller at bus 0, device 31, function 4.

  Configuration: I/O base at 0x20 (32 bytes, decoded while command bit 0
  is set), host configuration 0x40 bit 0 enables the host.
  I/O registers from the base:
    0x00  host status: bit 0 busy, 1 interrupt (done), 2 device error (no
          acknowledge), 3 bus error, 4 failed, 6 in use, 7 byte done; bits
          1-4 and 7 write 1 to clear; bit 6 is a semaphore: a read that
          finds it clear sets it, writing 1 clears it;
    0x02  host control: bits 2-4 protocol (0 quick, 1 byte, 2 byte data,
          3 word data), bit 6 start, bit 7 PEC;
    0x03  host command, 0x04 transmit slave address (bit 0 read),
    0x05  data 0, 0x06 data 1, 0x08 packet error code,
    0x0C  auxiliary status (bit 0 CRC error, write 1 to clear),
    0x0D  auxiliary control (bit 0 append CRC).
  A started transaction keeps the busy bit for BusyReads status reads and
  then completes: an absent target raises the device error, a present one
  (an I2cRegisterDevice or an SmbusTarget, 7-bit address) takes or gives
  its bytes, or refuses them (device error).  Nothing happens while the
  host is disabled.
**/
#ifndef EMU_DEVICES_PCH_SMBUS_H_
#define EMU_DEVICES_PCH_SMBUS_H_

#include <Devices/SerialIoI2c.h>
#include <Machine/Machine.h>

#include <map>
#include <memory>
#include <vector>

namespace emu {

/// An SMBus target that answers whole transactions (the host's byte-data
/// and word-data cycles): it takes or gives Count data bytes at Command, or
/// returns false for no acknowledge.
class SmbusTarget {
public:
  virtual ~SmbusTarget () = default;
  virtual bool Write (uint8_t Command, const uint8_t *Data, unsigned Count) = 0;
  virtual bool Read (uint8_t Command, uint8_t *Data, unsigned Count) = 0;
};

class PchSmbus : public Device, public RegionHandler {
public:
  struct Transaction {
    uint8_t   Address;     ///< 7-bit
    uint8_t   Command;
    bool      Read;
    unsigned  Protocol;    ///< host control bits 2-4
    uint16_t  Data;        ///< written, or read back
    bool      Acked;
    bool      Pec;
  };

  PchSmbus () : Device ("smbus") {}
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  void AttachTarget (I2cRegisterDevice *Target) { mTargets[Target->Address ()] = Target; }
  /// A target the host owns from now on, at a 7-bit address; returns it.
  SmbusTarget &AddTarget (uint8_t Address, std::unique_ptr<SmbusTarget> Target);
  SmbusTarget *Target (uint8_t Address) const;
  /// Host status as a test left it (the status register's bits, unchanged otherwise).
  uint8_t Status () const { return mRegs[0]; }
  PciFunction *Function () const { return mFunction.get (); }
  const std::vector<Transaction> &Transactions () const { return mTransactions; }

  // Faults a test can inject.
  unsigned  BusyReads = 1;          ///< status reads that still show busy after a start
  bool      CrcErrorNext = false;   ///< the next PEC transaction reports a CRC error
  bool      NeverCompletes = false; ///< started transactions stay busy for ever
  /// An earlier user's transaction still running: the Reads-th status read from now finds it done.
  void LeaveBusy (unsigned Reads) { mRegs[0] |= 0x01; mBusyLeft = Reads; mPendingStatus = 0; }
  /// An earlier user that took the in-use semaphore and never gave it back.
  void LeaveInUse () { mRegs[0] |= 0x40; }

private:
  void Execute (uint8_t Control);

  std::shared_ptr<PciFunction>           mFunction;
  std::map<uint8_t, I2cRegisterDevice *> mTargets;
  std::map<uint8_t, std::unique_ptr<SmbusTarget>> mOwnedTargets;
  std::vector<Transaction>               mTransactions;
  uint8_t                                mRegs[0x20] = {};
  unsigned                               mBusyLeft = 0;
  uint8_t                                mPendingStatus = 0;
};

}  // namespace emu

#endif
