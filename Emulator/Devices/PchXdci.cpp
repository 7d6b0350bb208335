/** @file
  xDCI model.
**/
#include <Devices/PchXdci.h>

namespace emu {

namespace {

// Models a PCI function at 0:20.1 whose BAR 0 accesses land in a sparse map of dword registers.
// Setting both low bits of the request register arms a handshake, which the status register
// reports as done only after enough polls.
constexpr uint32_t  kGateRequest = 0x10F818;
constexpr uint32_t  kGateStatus  = 0x10F810;

}  // namespace

void
PchXdci::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("xdci", 0x8086, mLp ? 0x9D30 : 0xA130, 0x0C03FE, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  mFunction->SetRwMask (0x84, 4, 0x00000003);
  mFunction->SetRwMask (0xA0, 4, 0xFFFF0000);
  mFunction->DefineBar (0, BarKind::Mem64, kBarSize, this);
  M.AddPciFunction (0, 20, 1, mFunction);
}

uint32_t
PchXdci::Reg (uint32_t Offset) const
{
  auto  It = mRegs.find (Offset & ~3u);
  return (It == mRegs.end ()) ? 0 : It->second;
}

uint64_t
PchXdci::Read (uint64_t Offset, unsigned Width)
{
  uint32_t  Aligned = (uint32_t)Offset & ~3u;
  // A status read of any width counts as one poll, and the read that reaches SettlePolls already
  // returns the new bits.
  if ((Aligned == kGateStatus) && mGateRequested && (++mGateReads >= SettlePolls)) {
    mRegs[kGateStatus] |= 0x300;
  }

  uint32_t  Shift = (uint32_t)(Offset & 3) * 8;
  uint64_t  Mask  = (Width >= 4) ? 0xFFFFFFFFull : ((1ull << (Width * 8)) - 1);
  return (Reg (Aligned) >> Shift) & Mask;
}

void
PchXdci::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  uint32_t  Aligned = (uint32_t)Offset & ~3u;
  uint32_t  Shift   = (uint32_t)(Offset & 3) * 8;
  uint32_t  Mask    = ((Width >= 4) ? 0xFFFFFFFFu : (uint32_t)((1ull << (Width * 8)) - 1)) << Shift;
  uint32_t  &R      = mRegs[Aligned];
  R = (R & ~Mask) | ((uint32_t)(Value << Shift) & Mask);
  // The merged register is tested, so the two bits may arrive in separate writes. Once armed, a
  // repeated request does not restart the poll count.
  if ((Aligned == kGateRequest) && ((R & 3) == 3) && !mGateRequested) {
    mGateRequested = true;
    mGateReads     = 0;
  }
}

}  // namespace emu
