/** @file
  The GPIO communities of the PCH behind their sideband ports (0xAF, 0xAE,
  0xAD, 0xAC) for PCH-LP and PCH-H: pad ownership (set by the platform,
  read-only to the host), host-software ownership, interrupt/GPE/SMI/NMI
  status (write 1 to clear) and enable registers, PADCFG DW0/DW1 per pad
  (the RX state bit follows the pad; a pad-configuration lock freezes the
  pad's DW0 but its TX state and its DW1, a TX-state lock freezes the TX
  state), and the lock registers, which only the sideband GPIO-lock message
  (opcode 0x13) can change.
**/
#ifndef EMU_DEVICES_PCH_GPIO_H_
#define EMU_DEVICES_PCH_GPIO_H_

#include <Machine/Machine.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace emu {

enum class PchSeries { H, Lp };

/// Register layout of one group (offsets within its community).
struct GpioGroupLayout {
  uint32_t  PadOwn;
  uint32_t  HostSwOwn;
  uint32_t  IntStatus;       ///< int enable, GPE sts/en, SMI sts/en, NMI sts/en follow at +0x20 .. +0xE0
  bool      HasSmiNmi;
  uint32_t  CfgLock;         ///< TX-state lock at +4
  uint32_t  PadCfg;
  uint32_t  PadCount;
  uint32_t  GroupIndex;      ///< index in the series' group table
};

class GpioCommunity : public SidebandTarget {
public:
  GpioCommunity (uint8_t Port, std::vector<GpioGroupLayout> Groups);

  uint32_t Read (uint32_t Offset, unsigned Width) override;
  void     Write (uint32_t Offset, unsigned Width, uint32_t Value) override;
  uint8_t  Message (SidebandMessage &Msg) override;

  uint8_t Port () const { return mPort; }
  const std::vector<GpioGroupLayout> &Groups () const { return mGroups; }

  // Platform-side controls and views.
  void     ClearHostState ();   ///< platform reset: everything but pad ownership back to 0
  void     SetPadOwner (uint32_t GroupIndex, uint32_t Pad, uint32_t Owner);
  void     SetPadInput (uint32_t GroupIndex, uint32_t Pad, bool High);
  void     RaiseStatus (uint32_t GroupIndex, uint32_t Pad);   ///< the pad's bit in every status register
  uint32_t Reg (uint32_t Offset) const;
  void     SetReg (uint32_t Offset, uint32_t Value) { mRegs[Offset & ~3U] = Value; }
  const std::map<uint32_t, uint32_t> &Registers () const { return mRegs; }

  unsigned  LockMessages = 0;   ///< GPIO-lock messages accepted
  /// Told of every change of a pad's TX state (DW0 bit 0) by a write: the
  /// pad's group index, its number and the new level.
  std::function<void (uint32_t GroupIndex, uint32_t Pad, bool High)>  OnPadOutput;

private:
  enum class Kind { Plain, Owner, Status, Lock, PadCfg };
  Kind                   Classify (uint32_t Offset, const GpioGroupLayout **Group, uint32_t *Pad) const;
  const GpioGroupLayout *GroupByIndex (uint32_t GroupIndex) const;

  uint8_t                        mPort;
  std::vector<GpioGroupLayout>   mGroups;
  std::map<uint32_t, uint32_t>   mRegs;
};

/// The four communities of a series, attached to their sideband ports.
class PchGpio : public Device {
public:
  explicit PchGpio (PchSeries Series);

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  GpioCommunity *Community (uint8_t Port);
  std::vector<std::unique_ptr<GpioCommunity>> &Communities () { return mCommunities; }
  /// The community and group layout of a group index (null when absent).
  GpioCommunity *CommunityOfGroup (uint32_t GroupIndex, const GpioGroupLayout **Layout = nullptr);

private:

  PchSeries                                    mSeries;
  std::vector<std::unique_ptr<GpioCommunity>>  mCommunities;
};

}  // namespace emu

#endif
