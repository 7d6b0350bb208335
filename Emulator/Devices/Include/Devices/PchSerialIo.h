/** @file
  The PCH's eleven serial-I/O controllers: I2C 0-5 (0-3 on PCH-H), SPI 0-1
  and UART 0-2, at 21:0-3, 25:2, 25:1, 30:2, 30:3, 30:0, 30:1 and 25:0.

  Each is a PCI function with a 64-bit 4 KB BAR0 (the controller's
  registers: plain storage, except I2C 0, which is the SerialIoI2c model
  given to the constructor), BAR1 at 0x18 (read-write), the command
  register's memory and bus-master bits, the power state at 0x84 bits 0-1
  and register 0xA0 read-write.

  A controller is hidden (reads all ones, still takes writes) while any of
  these holds:
    - the PMC function-disable latch: PWRM + 0x624 holds one bit per
      controller (I2C 0-5 bits 0-5, UART 0-2 bits 6-8, SPI 0-1 bits 9-10);
      the register takes effect only at a platform reset (or power-on), so
      a controller disabled there stays away until the next reset after the
      bit is cleared;
    - its fabric register (PCR 0xBC, base + 0x1C) has bit 8 set;
    - its register at PCR 0xCB (0x200 + 4 n by controller, see below) has
      bit 7 (PCI configuration off) set: its configuration space then
      answers at its fixed BAR1 address (0xFE021000 + 0x2000 x index)
      instead.
  PCR 0xCB registers: I2C 0-5 0x200-0x214, SPI 0-1 0x224/0x228, UART 0-2
  0x218, 0x21C, 0x220; everything else on port 0xCB is plain storage.
**/
#ifndef EMU_DEVICES_PCH_SERIAL_IO_H_
#define EMU_DEVICES_PCH_SERIAL_IO_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>

namespace emu {

class PchFabric;
class PchPmcWindows;
class SerialIoI2c;

class PchSerialIo : public Device {
public:
  static constexpr unsigned kControllers = 11;

  PchSerialIo (bool Lp, PchFabric &Fabric, PchPmcWindows &Pmc, SerialIoI2c *I2c0 = nullptr);
  ~PchSerialIo () override;
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  /// Whether controller Index exists on this series.
  bool Exists (unsigned Index) const { return mFunctions.at (Index) != nullptr; }
  PciFunction *Function (unsigned Index) const { return mFunctions.at (Index); }
  /// Hidden from PCI configuration now (latch, fabric or PCR 0xCB).
  bool Hidden (unsigned Index) const;
  /// Switched off by the PMC latch at the last reset.
  bool Latched (unsigned Index) const { return (mLatch & (1u << PwrmBit (Index))) != 0; }
  /// Controller Index's BAR0 registers (not for I2C 0 given as a model).
  RegisterBlock &Registers (unsigned Index) { return *mRegisters.at (Index); }
  /// Its register at PCR 0xCB.
  uint32_t Pcr (unsigned Index) const;
  /// Configuration 0x84 bits 0-1.
  unsigned PowerState (unsigned Index) const;

  static unsigned PwrmBit (unsigned Index);
  static uint16_t PcrOffset (unsigned Index);
  static uint64_t FixedBar0 (unsigned Index) { return 0xFE020000ull + 0x2000ull * Index; }

private:
  class ConfigWindow;

  void Recompute ();
  uint16_t FabricOffset (unsigned Index) const;

  bool                                             mLp;
  PchFabric                                        &mFabric;
  PchPmcWindows                                    &mPmc;
  SerialIoI2c                                      *mI2c0;
  std::unique_ptr<SidebandRegisterFile>            mPort;
  std::array<PciFunction *, kControllers>          mFunctions{};
  std::array<std::shared_ptr<PciFunction>, kControllers>   mOwned;
  std::array<std::unique_ptr<RegisterBlock>, kControllers> mRegisters;
  std::array<std::unique_ptr<ConfigWindow>, kControllers>  mWindows;
  std::array<int, kControllers>                    mWindowIds{};
  uint32_t                                         mLatch = 0;
};

}  // namespace emu

#endif
