/** @file
  A small stand-in PCH machine for the silicon library's unit tests: it routes the
  platform layer's port I/O, MMIO, CPUID, MSR and time-stamp counter to the
  PCH device models and records every access to the sideband window.
**/
#pragma once

#include <FwHostInterface.h>

#include "PchDeviceModel.h"
#include "PchGpioCommunity.h"
#include "PchLpc.h"
#include "PchP2sb.h"
#include "PchPcieController.h"
#include "PchPmc.h"
#include "PchSata.h"
#include "PchSpi.h"
#include "PchXhci.h"
#include "SerialIoI2c.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace SiliconTest {

using namespace EmuDevices;

struct BusAccess {
  bool      Write;
  uint64_t  Address;
  uint32_t  Width;
  uint64_t  Value;
};

class SiliconTestMachine {
public:
  /// A machine with a PCH of the given LPC device id and revision.
  SiliconTestMachine (uint16_t LpcDeviceId, uint8_t LpcRevision = 0x21);
  ~SiliconTestMachine ();

  bool Lp () const { return mLp; }

  // Devices.
  PchLpcModel    *Lpc;
  PchP2sbModel   *P2sb;
  PchPmcModel    *Pmc;
  PchSpiModel    *Spi;
  std::vector<std::unique_ptr<GpioCommunityModel>>  Gpio;
  std::map<uint8_t, std::unique_ptr<SidebandPortModel>>  Ports;   ///< other sideband ports
  std::map<uint32_t, std::unique_ptr<PciFunctionModel>>  Functions; ///< by (device << 3 | function)
  std::map<uint32_t, SerialIoI2cModel *>                I2cByBar;
  std::map<uint32_t, std::unique_ptr<SerialIoI2cModel>> I2cControllers;

  GpioCommunityModel   *Community (uint8_t Port);
  RegisterFilePortModel *RegisterPort (uint8_t Port);   ///< creates a register-file port on first use
  PciFunctionModel      *AddFunction (std::unique_ptr<PciFunctionModel> Function);
  void                   RemoveFunction (uint8_t Device, uint8_t Function);
  SerialIoI2cModel      *AddI2cController (uint32_t Bar);

  // Processor.
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>>  Cpuid;
  std::map<uint32_t, uint64_t>                                       Msr;
  std::map<uint64_t, uint32_t>                                       Mmio;   ///< other MMIO dwords
  uint64_t  Tsc        = 0;
  uint64_t  TscStep    = 10000000;   ///< each read advances the virtual counter
  uint64_t  DelayedUs  = 0;

  // Sideband-window accesses in order.
  std::vector<BusAccess>  Sideband;
  std::vector<BusAccess>  IoAccesses;
  uint64_t                ConfigAccesses = 0;

  void ClearLogs () { Sideband.clear (); IoAccesses.clear (); ConfigAccesses = 0; }

  // Bus entry points (used by the host ops).
  uint64_t IoRead (uint32_t Port, uint32_t Width);
  void     IoWrite (uint32_t Port, uint32_t Width, uint64_t Value);
  uint64_t MmioRead (uint64_t Address, uint32_t Width);
  void     MmioWrite (uint64_t Address, uint32_t Width, uint64_t Value);

private:
  PciFunctionModel  *FunctionAt (uint32_t Device, uint32_t Function);
  SidebandPortModel *PortAt (uint8_t Port);

  bool         mLp;
  uint32_t     mCf8 = 0;
  FW_HOST_OPS  mOps{};
};

/// Forgets the PCH identification and HPET caches of the library.
void ResetSiliconCaches ();

}  // namespace SiliconTest
