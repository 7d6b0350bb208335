/** @file
  The PCI Express root-port controllers of the PCH (four ports each) behind
  their sideband ports 0xE0, 0xE1, 0xE2, 0xE3, 0xE4 and 0xC9: the
  function-swap register at offset 0 (four 4-bit fields, one per port, the
  low 3 bits the port's PCI function; at power-on each port has its own
  function on its device: 0-3 for the first controller of a device, 4-7
  for the second) and
  each port's configuration space, reached by sideband configuration
  messages (opcodes 4 and 5) whose function id is (device << 3) | port in
  the controller.  Registers a port model computes (the link status) are
  read through its PortObserver on both paths, and it sees every write.
**/
#ifndef EMU_DEVICES_PCH_PCIE_CONTROLLERS_H_
#define EMU_DEVICES_PCH_PCIE_CONTROLLERS_H_

#include <Machine/Machine.h>

#include <array>
#include <memory>
#include <vector>

namespace emu {

/// A model of what sits behind a port's registers (its link): gives the
/// live value of a dword the controller stores and learns of writes.
class PortObserver {
public:
  virtual ~PortObserver () = default;
  virtual uint32_t Read (unsigned Index, uint32_t Offset, uint32_t Stored) = 0;
  virtual void     Written (unsigned Index, uint32_t Offset, uint32_t Before) = 0;
};

class PcieController : public SidebandRegisterFile {
public:
  /// FirstFunction: the PCI function of the controller's first port (0 or 4).
  PcieController (uint8_t Port, uint8_t Device, uint8_t FirstFunction = 0) : mPort (Port), mDevice (Device)
  {
    Set32 (0, 0x3210u + 0x4444u * (FirstFunction / 4));
  }

  uint8_t Message (SidebandMessage &Msg) override;

  uint8_t Port () const { return mPort; }
  /// Configuration dword of port Index (0-3) of this controller, as stored.
  uint32_t &PortConfig (unsigned Index, uint32_t Offset) { return mConfig.at (Index).at (Offset / 4); }
  /// A configuration dword as an access sees it, and a write of one.
  uint32_t ReadPort (unsigned Index, uint32_t Offset);
  void     WritePort (unsigned Index, uint32_t Offset, uint32_t Value);
  void     SetObserver (PortObserver *Observer) { mObserver = Observer; }

private:
  uint8_t                                     mPort;
  uint8_t                                     mDevice;
  std::array<std::array<uint32_t, 0x400>, 4>  mConfig{};
  PortObserver                                *mObserver = nullptr;
};

class PchPcieControllers : public Device {
public:
  PchPcieControllers ();
  void Attach (Machine &M) override;

  PcieController *Controller (uint8_t Port);

private:
  std::vector<std::unique_ptr<PcieController>>  mControllers;
};

}  // namespace emu

#endif
