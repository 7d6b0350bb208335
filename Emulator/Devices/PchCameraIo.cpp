/** @file
  Camera (imaging) function model.
**/
#include <Devices/PchCameraIo.h>
#include <Devices/PchPmcWindows.h>

namespace emu {

// Presents a camera PCI function with a memory BAR and a sideband port that logs the messages sent
// to it. Attach builds both and then resets, which needs the function to exist; the port writes
// into the device's own log by reference.
class PchCameraIo::Port : public SidebandRegisterFile {
public:
  explicit Port (std::vector<PchCameraIo::Message> &Log) : mLog (Log) {}
  uint8_t Message (SidebandMessage &Msg) override
  {
    mLog.push_back ({ Msg.Offset, Msg.Opcode, Msg.Data });
    return 0;
  }

private:
  std::vector<PchCameraIo::Message>  &mLog;
};

PchCameraIo::PchCameraIo (PchPmcWindows &Pmc) : Device ("camera-io"), mPmc (Pmc), mRegisters (0x10000) {}
PchCameraIo::~PchCameraIo () = default;

void
PchCameraIo::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("camera-io", 0x8086, 0x9D32, 0x048000, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  mFunction->SetRwMask (0x90, 4, 0x0000FF00);
  mFunction->SetRwMask (0xD4, 4, 0x000000FF);
  mFunction->DefineBar (0, BarKind::Mem64, mRegisters.Size (), &mRegisters);
  M.AddPciFunction (0, 20, 3, mFunction);
  mPort = std::make_unique<Port> (mMessages);
  M.AttachSidebandPort (0xAA, mPort.get ());
  Reset (ResetKind::Cold);
}

void
PchCameraIo::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }

  // Visibility is sampled here, so flipping bit 6 of 0x620 takes effect at the next reset that is
  // not CPU-only.
  mFunction->SetHidden ((mPmc.Pwrm ().Get32 (0x620) & (1u << 6)) != 0);
  mFunction->Set16 (0x04, 0);
  // Base zero with the type bits of a 64-bit memory BAR.
  mFunction->Set32 (0x10, 0x4);
  mFunction->Set32 (0x14, 0);
}

}  // namespace emu
