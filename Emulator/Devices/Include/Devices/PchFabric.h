/** @file
  The function-disable switches of the PCH's primary fabric: the register
  files of sideband ports 0xBA-0xBD, where each PCI function behind the
  fabric has a register whose bit 8 hides it.  While that bit is set the
  function reads all ones (its configuration writes still land).

  Switches known here: the ME functions 0:22.0-4 on port 0xBA, register
  (table value + 0x1C), table by series: function 0 0xA00 (LP) / 0x600
  (H), 1 0x800 / 0x400, 2 0xC00 / 0x800, 3 0xB00 / 0x700, 4 0x700 /
  0x300.  Other functions join with AddSwitch.
**/
#ifndef EMU_DEVICES_PCH_FABRIC_H_
#define EMU_DEVICES_PCH_FABRIC_H_

#include <Machine/Machine.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace emu {

class PchFabric : public Device {
public:
  explicit PchFabric (bool Lp = true);
  ~PchFabric () override;
  void Attach (Machine &M) override;

  /// Register Offset of fabric Port (0xBA-0xBD) bit 8 hides bus 0 Dev.Fn.
  void AddSwitch (uint8_t Port, uint16_t Offset, uint8_t Dev, uint8_t Fn);
  /// The register file of a fabric port.
  SidebandRegisterFile &Port (uint8_t Port);
  /// Whether the switch of Dev.Fn hides it now.
  bool Disabled (uint8_t Dev, uint8_t Fn) const;
  /// Told of every write to a fabric register (port, dword offset), after
  /// the switches followed it: for devices with more than one way to hide.
  void OnWrite (std::function<void (uint8_t Port, uint32_t Offset)> Listener) { mListeners.push_back (std::move (Listener)); }

private:
  class PortFile;
  struct Switch {
    uint8_t   Port;
    uint16_t  Offset;
    uint8_t   Dev, Fn;
  };

  void Apply (uint8_t Port, uint32_t Offset);

  bool                                       mLp;
  std::array<std::unique_ptr<PortFile>, 4>   mPorts;
  std::vector<Switch>                        mSwitches;
  std::vector<std::function<void (uint8_t, uint32_t)>>  mListeners;
};

}  // namespace emu

#endif
