/** @file
  The test fixture of the silicon library: the emulator's machine model
  (Kaby Lake-U with PCH-LP, or the H desktop, by LPC device id) with the PCH
  device models plugged in and installed as the platform layer's host, plus
  short accessors for the state the tests set up and assert on.
**/
#pragma once

#include <Devices/PchFunctions.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/PchGpio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/SerialIoI2c.h>
#include <Machine/Machine.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace SiliconTest {

using emu::GpioCommunity;
using emu::GpioGroupLayout;

struct BusAccess {
  bool      Write;
  uint64_t  Address;
  uint32_t  Width;
  uint64_t  Value;
};

/// A sideband port that is a plain register file.
class PortView {
public:
  explicit PortView (emu::SidebandRegisterFile *File) : mFile (File) {}
  uint32_t Reg (uint32_t Offset) const { return mFile->Get32 (Offset); }
  void     SetReg (uint32_t Offset, uint32_t Value) { mFile->Set32 (Offset, Value); }

private:
  emu::SidebandRegisterFile  *mFile;
};

/// Configuration registers of a function, with the P2SB's hide switch.
class FunctionView {
public:
  FunctionView (emu::Machine &M, emu::PciFunction *Function) : Messages (M.SidebandMessages ()), mFunction (Function) {}

  uint32_t Raw (uint32_t Offset, uint32_t Width = 4) const;
  void     SetRaw (uint32_t Offset, uint32_t Width, uint32_t Value);
  bool     Hidden () const { return mFunction->Hidden (); }
  void     SetHidden (bool Hide);
  void     SetIds (uint16_t DeviceId, uint8_t Revision);
  emu::PciFunction *Function () const { return mFunction; }

  const std::vector<emu::SidebandMessage> &Messages;   ///< messages of the P2SB engine

private:
  emu::PciFunction  *mFunction;
};

/// The PMC: configuration, hiding, the PWRM window and the TCO registers.
class PmcView : public FunctionView {
public:
  PmcView (emu::Machine &M, emu::PciFunction *Function, emu::PchPmcWindows *Windows)
    : FunctionView (M, Function), mWindows (Windows) {}

  uint16_t AcpiIoBase () const;
  uint32_t PwrmBase () const { return Raw (0x48) & 0xFFFF0000U; }
  uint32_t PwrmRead (uint32_t Offset) const { return mWindows->Pwrm ().Get32 (Offset); }
  void     PwrmWrite (uint32_t Offset, uint32_t Value) { mWindows->Pwrm ().Set32 (Offset, Value); }
  uint32_t AcpiIoRead (uint32_t Offset) const { return mWindows->Tco32 (Offset); }
  void     AcpiIoWrite (uint32_t Offset, uint32_t Value) { mWindows->SetTco32 (Offset, Value); }

private:
  emu::PchPmcWindows  *mWindows;
};

class SiliconTestMachine {
public:
  /// A machine whose PCH has this LPC device id and revision (ids 0x9Dxx
  /// build the PCH-LP laptop, the others the PCH-H desktop).
  explicit SiliconTestMachine (uint16_t LpcDeviceId, uint8_t LpcRevision = 0x21);
  ~SiliconTestMachine ();

  bool Lp () const { return mLp; }

  std::unique_ptr<emu::Machine>                  M;
  emu::PchGpio                                   *GpioDevice;
  std::vector<std::unique_ptr<GpioCommunity>>    &Gpio;
  emu::PchPcieControllers                        *Controllers;
  emu::PchPmcWindows                             *PmcWindows;
  emu::PchSpiFlash                                    *Spi;
  std::unique_ptr<FunctionView>                  Lpc;
  std::unique_ptr<FunctionView>                  P2sb;
  std::unique_ptr<PmcView>                       Pmc;

  GpioCommunity *Community (uint8_t Port) { return GpioDevice->Community (Port); }
  PortView      *RegisterPort (uint8_t Port);

  // Processor state of processor 0.
  void     SetCpuid (uint32_t Leaf, uint32_t SubLeaf, std::array<uint32_t, 4> Regs);
  void     SetMsr (uint32_t Index, uint64_t Value);   ///< defines the MSR when the machine has none
  uint64_t GetMsr (uint32_t Index);
  uint32_t Apic (uint32_t Offset) { return M->Cpu (0).Apic[Offset >> 2]; }
  void     SetApic (uint32_t Offset, uint32_t Value) { M->Cpu (0).Apic[Offset >> 2] = Value; }
  void     SetHostBridgeId (uint16_t DeviceId);

  /// A plain register page the tests map where a device window would be.
  emu::RegisterBlock &MapScratch (uint64_t Base, uint64_t Size = 0x1000);

  /// A serial-I/O I2C controller at 25:2 with BAR0 at Bar and decoding.
  emu::SerialIoI2c *AddI2cController (uint32_t Bar);
  /// A function at bus 0 Dev.Fn.
  emu::PciFunction *AddFunction (uint8_t Dev, uint8_t Fn, uint16_t DeviceId);

  // Records.
  void                   ClearLogs () { M->ClearLog (); }
  std::vector<BusAccess> Sideband () const;      ///< sideband-window MMIO accesses in order
  std::vector<BusAccess> IoAccesses () const;    ///< port I/O in order
  size_t                 P2sbAccesses () const;  ///< configuration accesses to the P2SB

private:
  bool                                          mLp;
  std::map<uint8_t, std::unique_ptr<PortView>>  mPorts;
  std::vector<std::unique_ptr<emu::RegisterBlock>>  mScratch;
  std::vector<std::unique_ptr<emu::SerialIoI2c>>    mI2c;
};

template <typename Predicate>
bool
NoneOf (const std::vector<BusAccess> &Accesses, Predicate P)
{
  for (const auto &A : Accesses) {
    if (P (A)) {
      return false;
    }
  }

  return true;
}

template <typename Predicate>
size_t
CountOf (const std::vector<BusAccess> &Accesses, Predicate P)
{
  size_t  Count = 0;
  for (const auto &A : Accesses) {
    Count += P (A) ? 1 : 0;
  }

  return Count;
}

/// Forgets the PCH identification and HPET caches of the library.
void ResetSiliconCaches ();

}  // namespace SiliconTest
