/** @file
  The LP PCH's storage and SD controllers: eMMC (30:4), SDIO (30:5) and
  SD card (30:6).  Each has BAR0 (64-bit, 4 KB) of plain registers
  (capabilities +0x810..+0x818, DLL settings +0x80C..+0x834), a writable
  command register, power state (0x84) and 0xA2.  The fabric hides them
  through port 0xBB registers 0x51C, 0x41C and 0x31C when a test adds
  those switches (PchFabric::AddSwitch).
**/
#ifndef EMU_DEVICES_PCH_STORAGE_CONTROLLERS_H_
#define EMU_DEVICES_PCH_STORAGE_CONTROLLERS_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>

namespace emu {

class PchStorageControllers : public Device {
public:
  static constexpr uint64_t kBarSize = 0x1000;
  static constexpr unsigned kEmmc = 0, kSdio = 1, kSdCard = 2;

  PchStorageControllers () : Device ("storage"), mRegisters{ RegisterBlock (kBarSize), RegisterBlock (kBarSize), RegisterBlock (kBarSize) } {}
  void Attach (Machine &M) override;

  /// Controller 0 (eMMC), 1 (SDIO) or 2 (SD card).
  PciFunction   *Function (unsigned Controller) const { return mFunctions.at (Controller).get (); }
  RegisterBlock &Registers (unsigned Controller) { return mRegisters.at (Controller); }
  /// The fabric register offset that hides a controller.
  static constexpr uint16_t FabricOffset (unsigned Controller) { return (uint16_t)(0x500 - 0x100 * Controller + 0x1C); }

private:
  std::array<RegisterBlock, 3>                 mRegisters;
  std::array<std::shared_ptr<PciFunction>, 3>  mFunctions;
};

}  // namespace emu

#endif
