/** @file
  The eSPI controller's private registers (sideband port 0xEE) with its
  slave-register engine and the slaves' register 0x10 (their bus-master
  and channel settings).

  Registers (everything else is plain storage):
    0xC00C bit 0   eSPI is the bus (strap; Enabled).
    0xC210 bit 12  a second slave is there (H parts; Slave1Present).
    0x4000         engine control: bit 31 busy, bits 28-30 the status of the
                   last access (write 1 to clear; all three set: success),
                   bit 27 slave-register writes locked (LockWrites), bits
                   16-19 the access (bit 16 write, bit 19 slave 1), bits
                   0-11 the slave register.  A write with bit 31 set starts
                   an access, which completes after BusyPolls more reads of
                   0x4000 (bit 31 clears and the status is set), or never
                   when the engine is Stuck.  An access to a slave that is
                   not there completes with status bit 28 only.
    0x4004         data of the access.
    0x4050 + 4 s   bit 31: slave s takes writes even while they are locked
                   (SetSlaveOpen).
**/
#ifndef EMU_DEVICES_PCH_ESPI_H_
#define EMU_DEVICES_PCH_ESPI_H_

#include <Machine/Machine.h>

#include <array>
#include <vector>

namespace emu {

class PchEspi : public Device, public SidebandRegisterFile {
public:
  static constexpr uint8_t  kPort = 0xEE;

  struct Access {
    unsigned  Slave;
    bool      Write;
    uint32_t  Register;
    uint32_t  Data;
  };

  explicit PchEspi (bool Slave1Present = false);
  void Attach (Machine &M) override;

  uint32_t Read (uint32_t Offset, unsigned Width) override;
  void     Write (uint32_t Offset, unsigned Width, uint32_t Value) override;

  void SetEnabled (bool On);
  void LockWrites (bool Locked);
  void SetSlaveOpen (unsigned Slave, bool Open);

  /// A slave's register 0x10.
  uint32_t SlaveRegister10 (unsigned Slave) const { return mSlave10.at (Slave); }
  void     SetSlaveRegister10 (unsigned Slave, uint32_t Value) { mSlave10.at (Slave) = Value; }

  unsigned             BusyPolls = 3;
  bool                 Stuck = false;
  std::vector<Access>  Accesses;

private:
  void Complete ();

  bool                     mSlave1;
  std::array<uint32_t, 2>  mSlave10{};
  unsigned                 mPollsLeft = 0;
  bool                     mBusy = false;
};

}  // namespace emu

#endif
