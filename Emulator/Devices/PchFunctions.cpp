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
    // Index 0xA0 selects the register seen through 0xA4. An unwritten index reads as zero, and
    // testing with count avoids creating an entry that SirWritten would report. A one-byte read at
    // 0xA5 of 0x11223344 returns 0x33.
    if (!Hidden () && Offset >= 0xA4 && Offset < 0xA8) {
      uint64_t  Value = Sir.count (Get8 (0xA0)) ? Sir[Get8 (0xA0)] : 0;
      Value >>= (Offset - 0xA4) * 8;
      return (uint32_t)((Width >= 4) ? Value : (Value & ((1ULL << (Width * 8)) - 1)));
    }
    return PciFunction::ConfigRead (Offset, Width);
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    // A full dword write reaches the indexed store; narrower ones go to ordinary configuration
    // space.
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
  // The cast holds because Attach creates the function as a Function_, so this must not be called
  // earlier.
  auto  &Store = static_cast<Function_ *> (mFunction.get ())->Sir;
  auto  It = Store.find (Index);
  return It == Store.end () ? 0 : It->second;
}

bool
PchSata::SirWritten (uint8_t Index) const
{
  // Tells a register written with zero from one never written, which Sir reports alike.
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
    // Any write covering byte 0x300 counts, whatever its width. Bit 0 stays set just when the
    // index in 0xFC0 is among LatchedPorts, so a guest reading it back sees the request refused
    // for other ports.
    if (Offset <= 0x300 && Offset + Width > 0x300 && (mFunction->Get8 (0x300) & 1) != 0) {
      uint8_t  Index = mFunction->Get8 (0xFC0);
      if (std::find (LatchedPorts.begin (), LatchedPorts.end (), Index) == LatchedPorts.end ()) {
        mFunction->Set8 (0x300, (uint8_t)(mFunction->Get8 (0x300) & 0xFE));
      }
    }
    // Bit 30 lives in byte 0x307, hence the overlap test on that byte. It is dropped again unless
    // the selected router is in RemapRouters.
    if (Offset <= 0x307 && Offset + Width > 0x307 && (mFunction->Get32 (0x304) & (1u << 30)) != 0) {
      uint8_t  Router = mFunction->Get8 (0xFC0);
      if (std::find (RemapRouters.begin (), RemapRouters.end (), Router) == RemapRouters.end ()) {
        mFunction->Set32 (0x304, mFunction->Get32 (0x304) & ~(1u << 30));
      }
    }
  };
  M.AddPciFunction (0, 23, 0, mFunction);
}

PchXhci::PchXhci (bool Lp)
  : Device ("xhci"), mLp (Lp), mRegs (0x10000)
{
  unsigned  Usb2 = Lp ? 10 : 14;
  unsigned  Usb3 = Lp ? 6 : 10;
  WarmResets.assign (Usb3, 0);
  StatusReads.assign (Usb3, 0);
  mTimers.assign (Usb3, {});
  // The USB2 count goes in the low byte and USB3 above it: LP gives 10 and 6, or 0x60A.
  mRegs.Set32 (0x8028, Usb2 | (Usb3 << 8));
  // The capability pointer counts dwords, so 0x8000 is stored as 0x2000 in the upper half.
  mRegs.Set32 (0x10, (0x8000u / 4) << 16);
  // The next pointer is relative to this capability and also in dwords.
  mRegs.Set32 (0x8000, 2u | (((kDebugCapability - 0x8000) / 4) << 8));
  mRegs.Set32 (kDebugCapability, 10u);
  for (unsigned Port = 0; Port < Usb3; Port++) {
    SetPortStatus (Port, 0x2A0);                      // powered, link in RxDetect
  }
}

void
PchXhci::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("xhci", 0x8086, mLp ? 0x9D2F : 0xA12F, 0x0C0330, 0x21);
  mFunction->SetRwMask (0x04, 2, 0x0006);
  for (uint32_t Offset = 0x40; Offset < 0x100; Offset += 4) {
    mFunction->SetRwMask (Offset, 4, 0xFFFFFFFF);
  }
  mFunction->DefineBar (0, BarKind::Mem64, 0x10000, this);
  M.AddPciFunction (0, 20, 0, mFunction);
}

void
PchXhci::SetDebugPort (int Usb3Port)
{
  // A negative port means no debug port, so the first dword is cleared and the port number is left
  // as it was.
  if (Usb3Port < 0) {
    mRegs.Set32 (kDebugCapability + 0x20, 0);
    return;
  }
  // Its port register: (number + 0x47) x 0x10.
  uint32_t  Number = PortStatusOffset ((unsigned)Usb3Port) / 0x10 - 0x47;
  mRegs.Set32 (kDebugCapability + 0x20, 1);
  mRegs.Set32 (kDebugCapability + 0x24, Number << 24);
}

void
PchXhci::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }
  // Disable requests written by the guest become active at a reset that is not CPU-only; until
  // then these copies keep the earlier values.
  ActiveUsb2Disables = mRegs.Get32 (kUsb2Disables);
  ActiveUsb3Disables = mRegs.Get32 (kUsb3Disables);
}

int
PchXhci::PortAt (uint64_t Offset) const
{
  uint32_t  Base = PortStatusOffset (0);
  // Ports are 0x10 apart and just the first dword of each block is the status register; the others
  // return -1 and are handled as plain registers.
  if (Offset < Base || Offset >= Base + 0x10 * mTimers.size () || (Offset - Base) % 0x10 != 0) {
    return -1;
  }
  return (int)((Offset - Base) / 0x10);
}

uint64_t
PchXhci::Read (uint64_t Offset, unsigned Width)
{
  // Aligning the offset makes a byte read of the status count as a poll too.
  int  Port = PortAt (Offset & ~3ull);
  if (Port >= 0) {
    StatusReads[Port]++;
    auto      &T      = mTimers[Port];
    uint32_t  Status  = PortStatus (Port);
    // A warm reset ends on the poll that brings the counter to zero: bit 4 drops and change bits
    // 19 and 21 rise, visible in this same read. For StuckPort the counter is never lowered, so
    // its reset does not end.
    if (T.Reset != 0 && Port != StuckPort && --T.Reset == 0) {
      Status = (Status & ~0x10u) | (1u << 19) | (1u << 21);
    }
    // The enable bit clears and the link field in bits 5 to 8 becomes 4, the disabled state.
    if (T.Disable != 0 && --T.Disable == 0) {
      Status = (Status & ~0x1E2u) | 0x80u;
    }
    SetPortStatus (Port, Status);
  }
  if ((Offset & ~3ull) == 0x80 && mResetLeft != 0 && --mResetLeft == 0) {
    mRegs.Set32 (0x80, mRegs.Get32 (0x80) & ~2u);
  }
  return mRegs.Read (Offset, Width);
}

void
PchXhci::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  int  Port = PortAt (Offset);
  if (Port >= 0 && Width == 4) {
    uint32_t  V      = (uint32_t)Value;
    uint32_t  Status = PortStatus (Port);
    // Bits 1 and 4 keep their current state, change bits 17 to 23 clear where a 1 is written, and
    // the link field is held. Bits 16 and 31 are strobes and are not stored.
    uint32_t  Next   = (Status & 0xFE0012u & ~(V & 0xFE0000u)) | (V & ~0xFE0012u & ~0x80010000u & ~0x1E0u) | (Status & 0x1E0u);
    // The link field is taken from the write just when the bit 16 strobe accompanies it.
    if ((V & (1u << 16)) != 0) {
      Next = (Next & ~0x1E0u) | (V & 0x1E0u);
    }
    if ((V & (1u << 31)) != 0) {
      Next |= 0x10u;
      mTimers[Port].Reset = WarmResetPolls;
      WarmResets[Port]++;
    }
    // Writing 1 requests a disable; the port stays enabled until Read has counted down
    // DisablePolls.
    if ((V & 2u) != 0) {
      mTimers[Port].Disable = DisablePolls;
    }
    SetPortStatus (Port, Next);
    return;
  }
  mRegs.Write (Offset, Width, Value);
  // The mResetLeft test keeps further writes during a running reset from restarting it or counting
  // it twice.
  if ((Offset & ~3ull) == 0x80 && (mRegs.Get32 (0x80) & 2u) != 0 && mResetLeft == 0) {
    mResetLeft = ResetPolls;
    ControllerResets++;
  }
}

}  // namespace emu
