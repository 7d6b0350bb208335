/** @file
  SATA and xHCI functions of the PCH.
**/
#include <Devices/PchFunctions.h>

#include <algorithm>
#include <map>

namespace emu {

/// The SATA function's configuration space with its indexed registers.
class PchSata::Function_ : public PciFunction {
public:
  Function_ (bool Lp) : PciFunction ("sata", 0x8086, Lp ? 0x9D03 : 0xA102, 0x010601, 0x21) {}

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (!Hidden () && Offset >= 0xA4 && Offset < 0xA8) {
      uint64_t  Value = Sir.count (Get8 (0xA0)) ? Sir[Get8 (0xA0)] : 0;
      Value >>= (Offset - 0xA4) * 8;
      return (uint32_t)((Width >= 4) ? Value : (Value & ((1ULL << (Width * 8)) - 1)));
    }
    return PciFunction::ConfigRead (Offset, Width);
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    if (Offset == 0xA4 && Width == 4) {
      Sir[Get8 (0xA0)] = Value;
      return;
    }
    PciFunction::ConfigWrite (Offset, Width, Value);
  }

  std::map<uint8_t, uint32_t>  Sir;
};

uint32_t
PchSata::Sir (uint8_t Index) const
{
  auto  &Store = static_cast<Function_ *> (mFunction.get ())->Sir;
  auto  It = Store.find (Index);
  return It == Store.end () ? 0 : It->second;
}

bool
PchSata::SirWritten (uint8_t Index) const
{
  return static_cast<Function_ *> (mFunction.get ())->Sir.count (Index) != 0;
}

void
PchSata::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<Function_> (mLp);
  mFunction->SetRwMask (0x04, 2, 0x0007);
  mFunction->DefineBar (5, BarKind::Mem32, 0x800, &mAbar);
  for (uint32_t Offset = 0x90; Offset < 0xA0; Offset += 4) {
    mFunction->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  mFunction->SetRwMask (0x92, 2, mLp ? 0x8007 : 0xFFFF);     // LP: three ports
  mFunction->SetRwMask (0xA0, 1, 0xFF);
  mFunction->SetRwMask (0x354, 4, 0xFFFFFFFF);
  mAbar.Set32 (0, kCapReset);
  mFunction->SetRwMask (0x300, 4, 0xFFFFFFFF);
  mFunction->SetRwMask (0x304, 4, 0xFFFFFFFF);
  mFunction->SetRwMask (0xFC0, 4, 0xFFFFFFFF);
  mFunction->OnConfigWrite = [this] (uint32_t Offset, unsigned Width, uint32_t) {
    if (Offset <= 0x300 && Offset + Width > 0x300 && (mFunction->Get8 (0x300) & 1) != 0) {
      uint8_t  Index = mFunction->Get8 (0xFC0);
      if (std::find (LatchedPorts.begin (), LatchedPorts.end (), Index) == LatchedPorts.end ()) {
        mFunction->Set8 (0x300, (uint8_t)(mFunction->Get8 (0x300) & 0xFE));
      }
    }
  };
  M.AddPciFunction (0, 23, 0, mFunction);
}

void
PchXhci::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("xhci", 0x8086, mLp ? 0x9D2F : 0xA12F, 0x0C0330, 0x21);
  mFunction->DefineBar (0, BarKind::Mem64, 0x10000, nullptr);
  M.AddPciFunction (0, 20, 0, mFunction);
}

}  // namespace emu
