/** @file
  The PCH SMBus host controller at bus 0, device 31, function 4, and the
  bus it drives.

  Configuration: I/O base at 0x20 (32 bytes, decoded while command bit 0
  is set), 0x40 host configuration (bit 0 host enable, bit 4 SPD write
  disable: write cycles to addresses 0x50-0x57 are refused with a device
  error and never reach the bus), 0x64 a plain read/write dword.
  I/O registers from the base:
    0x00  host status: bit 0 busy, 1 interrupt (done), 2 device error (no
          acknowledge, or a packet-error-code mismatch), 3 bus error, 4
          failed, 6 in use, 7 byte done; bits 1-4 and 7 write 1 to clear;
          bit 6 is a semaphore: a read that finds it clear sets it, writing
          1 clears it;
    0x02  host control: bits 2-4 protocol (0 quick, 1 byte, 2 byte data,
          3 word data, 4 process call, 5 block, 6 I2C read, 7 block
          process call), bit 5 last byte, bit 6 start, bit 7 PEC; reading
          it resets the block-buffer index;
    0x03  host command, 0x04 transmit slave address (bit 0 read),
    0x05  data 0 (block count), 0x06 data 1 (the command of an I2C read),
    0x07  block data: the 32-byte block buffer while auxiliary control bit
          1 is set (index from 0, reset by reading host control and by a start), else the
          byte of the byte-by-byte handshake,
    0x0C  auxiliary status (bit 0 CRC error, write 1 to clear),
    0x0D  auxiliary control (bit 0 append and check the packet-error code,
          bit 1 32-byte block buffer),
    0x10  slave status (bit 0 host notify received, write 1 to clear),
    0x14  notify device address (address << 1), 0x16/0x17 notify data.
  A started transaction keeps the busy bit for BusyReads status reads and
  then completes.  The I2C read hands over one byte at a time: byte done
  is set with the byte in block data; clearing byte done fetches the next
  one, and when host control's last-byte bit is set at that moment the
  fetched byte is the last (not acknowledged) and the transaction ends.
  The packet-error code is CRC-8 (x^8 + x^2 + x + 1) over every byte on
  the wire, address bytes included: appended by the host on writes,
  checked against the target's on reads.
  Nothing happens while the host is disabled.

  Devices see the bus byte by byte (SmbusDevice): several may acknowledge
  one address (the ARP default address 0x61); then the bus is wired-AND,
  bit by bit from the most significant: a device that lets a bit float
  high while another pulls it low loses the arbitration and leaves the
  transfer, so the lowest data wins.  Simpler targets answer whole
  transactions (SmbusTarget: data bytes at a command, one byte at a time
  on this bus) or are register files (I2cRegisterDevice).
**/
#ifndef EMU_DEVICES_PCH_SMBUS_H_
#define EMU_DEVICES_PCH_SMBUS_H_

#include <Devices/SerialIoI2c.h>
#include <Machine/Machine.h>

#include <map>
#include <memory>
#include <vector>

namespace emu {

/// CRC-8 with polynomial x^8 + x^2 + x + 1, as SMBus packet-error codes use.
uint8_t SmbusCrc8 (uint8_t Crc, uint8_t Byte);

/// A device on the SMBus, as the wire shows it.
class SmbusDevice {
public:
  virtual ~SmbusDevice () = default;
  /// A start or repeated start addressed to Address (7-bit); true acknowledges.
  virtual bool    Start (uint8_t Address, bool Read) = 0;
  /// A byte from the host; true acknowledges.
  virtual bool    Write (uint8_t Byte) = 0;
  /// The next byte the device drives; false: it has none (the host sees a
  /// device error).
  virtual bool    Read (uint8_t *Byte) = 0;
  /// The packet-error code after the device's data; Wire is the CRC of
  /// every byte on the wire so far.  A device without PEC clocks out data.
  virtual uint8_t ReadPec (uint8_t Wire)
  {
    uint8_t  Byte = 0xFF;
    return Read (&Byte) ? Byte : 0xFF;
  }
  /// The host's packet-error code after written data; true acknowledges.
  virtual bool    WritePec (uint8_t Pec) { return Write (Pec); }
  /// Another device drove the bus lower: this one leaves the transfer.
  virtual void    LostArbitration () {}
  virtual void    Stop () {}
};

/// An SMBus target that answers whole transactions: it takes or gives
/// Count data bytes at Command, or returns false for no acknowledge.
class SmbusTarget {
public:
  virtual ~SmbusTarget () = default;
  virtual bool Write (uint8_t Command, const uint8_t *Data, unsigned Count) = 0;
  virtual bool Read (uint8_t Command, uint8_t *Data, unsigned Count) = 0;
};

class PchSmbus : public Device, public RegionHandler {
public:
  struct Transaction {
    uint8_t               Address;     ///< 7-bit
    uint8_t               Command;
    bool                  Read;
    unsigned              Protocol;    ///< host control bits 2-4
    uint16_t              Data;        ///< data 0 and 1, written or read back
    bool                  Acked;
    bool                  Pec;
    std::vector<uint8_t>  Bytes;       ///< every byte on the wire after the address bytes
  };

  PchSmbus ();
  ~PchSmbus () override;
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  /// A register-file target at its own address.
  void AttachTarget (I2cRegisterDevice *Target);
  /// A target the host owns from now on, at a 7-bit address; returns it.
  SmbusTarget &AddTarget (uint8_t Address, std::unique_ptr<SmbusTarget> Target);
  SmbusTarget *Target (uint8_t Address) const;
  /// A device that sees the wire (the caller keeps it).
  void AttachDevice (SmbusDevice *Device) { mDevices.push_back (Device); }
  void DetachDevice (SmbusDevice *Device);

  /// A device's host-notify message (the host is the slave at 0x08).
  void HostNotify (uint8_t FromAddress, uint16_t Data);

  PciFunction *Function () const { return mFunction.get (); }
  const std::vector<Transaction> &Transactions () const { return mTransactions; }
  /// Stored register (no side effects), for assertions.
  uint8_t Reg (uint32_t Offset) const { return Offset < sizeof (mRegs) ? mRegs[Offset] : 0xFF; }
  /// Host status as a test left it (the status register's bits, unchanged otherwise).
  uint8_t Status () const { return mRegs[0]; }
  const uint8_t *BlockBuffer () const { return mBlock; }

  // Faults a test can inject.
  unsigned  BusyReads = 1;          ///< status reads that still show busy after a start
  bool      CrcErrorNext = false;   ///< the next PEC read sees a wrong packet-error code
  unsigned  BusErrors = 0;          ///< the next started transactions end in a bus error
  bool      NeverCompletes = false; ///< started transactions stay busy for ever
  /// An earlier user's transaction still running: the Reads-th status read from now finds it done.
  void LeaveBusy (unsigned Reads) { mRegs[0] |= 0x01; mBusyLeft = Reads; mPendingStatus = 0; }
  /// An earlier user that took the in-use semaphore and never gave it back.
  void LeaveInUse () { mRegs[0] |= 0x40; }

private:
  class Wire;
  class RegisterTarget;
  class WholeTarget;

  void Execute (uint8_t Control);
  void Complete (uint8_t Status);
  void FetchNextByte ();
  void ApplyPending ();

  std::shared_ptr<PciFunction>                  mFunction;
  std::vector<SmbusDevice *>                    mDevices;
  std::vector<std::unique_ptr<SmbusDevice>>     mAdapters;
  std::map<uint8_t, std::unique_ptr<SmbusTarget>> mOwnedTargets;
  std::map<uint8_t, std::unique_ptr<WholeTarget>> mWholeAdapters;
  std::vector<Transaction>                      mTransactions;
  std::unique_ptr<Wire>                         mI2cRead;      ///< an I2C read waiting on the byte-done handshake
  uint8_t                                       mRegs[0x20] = {};
  uint8_t                                       mBlock[32]  = {};
  unsigned                                      mBlockIndex = 0;
  unsigned                                      mBusyLeft = 0;
  uint8_t                                       mPendingStatus = 0;
};

}  // namespace emu

#endif
