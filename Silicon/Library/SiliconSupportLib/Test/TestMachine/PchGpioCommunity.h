/** @file
  A GPIO community of the PCH behind its sideband port: pad ownership (set
  by the platform, read-only to the host), host-software ownership, the
  interrupt, GPE, SMI and NMI status (write 1 to clear) and enable
  registers, PADCFG DW0/DW1 per pad, and the pad-configuration and TX-state
  lock registers, which only the sideband GPIO-lock message can set.
**/
#pragma once

#include "PchDeviceModel.h"

#include <memory>

namespace EmuDevices {

enum class PchSeries { H, Lp };

/// Register layout of one group (offsets within the community; 0 = none).
struct GpioGroupLayout {
  uint32_t  PadOwn;
  uint32_t  HostSwOwn;
  uint32_t  IntStatus;       ///< enables, GPE, SMI, NMI follow at +0x20 .. +0xE0
  bool      HasSmiNmi;
  uint32_t  CfgLock;         ///< TX-state lock at +4
  uint32_t  PadCfg;
  uint32_t  PadCount;
  uint32_t  GroupIndex;      ///< index in the series' group table
};

class GpioCommunityModel : public SidebandPortModel {
public:
  GpioCommunityModel (uint8_t Port, std::vector<GpioGroupLayout> Groups);

  uint32_t PcrRead (uint32_t Offset, uint32_t Width) override;
  void     PcrWrite (uint32_t Offset, uint32_t Width, uint32_t Value) override;
  uint8_t  Message (uint8_t Opcode, uint32_t Offset, uint16_t RoutingId, uint32_t &Data) override;

  const std::vector<GpioGroupLayout> &Groups () const { return mGroups; }

  // Platform-side controls and views for tests.
  void     SetPadOwner (uint32_t GroupIndex, uint32_t Pad, uint32_t Owner);
  void     SetPadInput (uint32_t GroupIndex, uint32_t Pad, bool High);
  void     RaiseStatus (uint32_t GroupIndex, uint32_t Pad);   ///< sets the pad's bit in every status register
  uint32_t Reg (uint32_t Offset) const;
  void     SetReg (uint32_t Offset, uint32_t Value) { mRegs[Offset & ~3U] = Value; }
  /// All registers (offset -> value) for before/after comparisons.
  const std::map<uint32_t, uint32_t> &Registers () const { return mRegs; }

  uint32_t LockMessages = 0;   ///< GPIO-lock messages accepted

private:
  enum class Kind { Plain, Owner, Status, Lock, PadCfg };
  Kind                   Classify (uint32_t Offset, const GpioGroupLayout **Group, uint32_t *Pad) const;
  const GpioGroupLayout *GroupByIndex (uint32_t GroupIndex) const;

  std::vector<GpioGroupLayout>   mGroups;
  std::map<uint32_t, uint32_t>   mRegs;
};

/// The four GPIO communities (ports 0xAF, 0xAE, 0xAD, 0xAC) of a series.
std::vector<std::unique_ptr<GpioCommunityModel>> CreateGpioCommunities (PchSeries Series);

}  // namespace EmuDevices
