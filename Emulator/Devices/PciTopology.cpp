/** @file
  PCI topology fixtures and the expansion-ROM builder.
**/
#include <Devices/PciTopology.h>

#include <cstring>

namespace emu {

namespace {

// Builds PCI trees below a parent function, and expansion ROM images to install in them. Bridges,
// switches and endpoints pass through one Add method, which keeps the multi-function bit
// consistent. Bridges are also remembered, so their bus number registers can be inspected later.
constexpr uint32_t  kPcirOffset = 0x1C;

// Stores little-endian; the caller must already have sized the buffer to hold both bytes.
void Put16 (std::vector<uint8_t> &B, size_t At, uint16_t V)
{
  B[At]     = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}

}  // namespace

std::vector<uint8_t> BuildOptionRom (const std::vector<RomImage> &Images)
{
  std::vector<uint8_t>  Rom;

  for (const auto &I : Images) {
    size_t  Start = Rom.size ();
    // A block count of 0 still takes 512 bytes so that the headers fit, while the length field
    // written below keeps the 0.
    size_t  Bytes = (size_t)(I.Blocks == 0 ? 1 : I.Blocks) * 512;
    Rom.resize (Start + Bytes, 0);
    Put16 (Rom, Start, I.BadSignature ? 0x1234 : 0xAA55);
    if (I.Type == RomImage::Efi) {
      Put16 (Rom, Start + 0x04, 0x0EF1);
      Put16 (Rom, Start + 0x0A, I.Machine);
    }
    // The bad pointer aims two bytes past the PCIR structure, which itself stays at 0x1C.
    Put16 (Rom, Start + 0x18, (uint16_t)(I.BadPcirPointer ? kPcirOffset + 2 : kPcirOffset));
    size_t  P = Start + kPcirOffset;
    std::memcpy (&Rom[P], "PCIR", 4);
    Put16 (Rom, P + 0x0A, 0x18);
    Put16 (Rom, P + 0x10, I.Blocks);
    Rom[P + 0x14] = I.Type;
    // Bit 7 ends the image chain; it comes from the caller and is not derived from the position in
    // the list.
    Rom[P + 0x15] = I.Last ? 0x80 : 0x00;
  }
  return Rom;
}

PciFunction &PciTopology::Add (PciFunction &Parent, uint8_t Device, uint8_t Function, std::shared_ptr<PciFunction> F)
{
  auto  &Functions = mDevices[{ &Parent, Device }];
  PciFunction  &Added = mMachine.AddPciFunction (0, Device, Function, std::move (F), &Parent);
  Functions.push_back (&Added);
  bool  Multi = false;
  for (PciFunction *Each : Functions) {
    Multi = Multi || Each->Fn () != 0;
  }
  // Header type bit 7 must agree across the functions of a device. Adding function 1 after
  // function 0 therefore also updates function 0, which was added without the bit.
  if (Multi) {
    for (PciFunction *Each : Functions) {
      Each->Set8 (0x0E, (uint8_t)(Each->Get8 (0x0E) | 0x80));
    }
  }
  return Added;
}

PciFunction &PciTopology::AddBridge (PciFunction &Parent, uint8_t Device, uint8_t Function)
{
  PciFunction  &B = Add (Parent, Device, Function, MakePciBridge ("bridge", 0x8086, 0x1234));
  mBridges.push_back (&B);
  return B;
}

PciFunction &PciTopology::AddBridgeChain (PciFunction &Parent, unsigned Count)
{
  // With a Count of 0 the parent itself comes back.
  PciFunction  *Last = &Parent;
  for (unsigned i = 0; i < Count; i++) {
    Last = &AddBridge (*Last, 0);
  }
  return *Last;
}

PciFunction &PciTopology::AddEndpoint (PciFunction &Parent, uint8_t Device, uint8_t Function, uint32_t ClassCode,
                                       const std::vector<BarSpec> &Bars)
{
  auto      F = std::make_shared<PciFunction> ("endpoint", 0x10DE, 0x1C82, ClassCode);
  unsigned  Slot = 0;
  for (const auto &Bar : Bars) {
    if (Slot > 5) {
      break;
    }
    F->DefineBar (Slot, Bar.Kind, Bar.Size, nullptr);
    // A 64-bit BAR takes two slots, so Mem64, Mem64, Mem32 land in 0, 2 and 4. Specs that would
    // start past slot 5 are dropped.
    Slot += (Bar.Kind == BarKind::Mem64) ? 2 : 1;
  }
  return Add (Parent, Device, Function, F);
}

void PciTopology::SetPcieCapabilities (PciFunction &F, const PcieSpec &Spec, unsigned PortType, bool Slot)
{
  F.Set16 (0x06, (uint16_t)(F.Get16 (0x06) | 0x10));
  F.Set8 (0x34, 0x40);
  F.Set16 (0x40, 0x0010);
  // Capability version 2, port type in bits 4 to 7, slot implemented in bit 8: a downstream port
  // with a slot gives 0x162.
  F.Set16 (0x42, (uint16_t)(2 | (PortType << 4) | (Slot ? 0x100 : 0)));
  F.Set32 (0x44, Spec.MaxPayload & 7);
  F.SetRwMask (0x48, 2, 0xFFFF);
  // Speed sits in bits 0 to 3 and width in bits 4 to 9, so speed 3 at x16 gives 0x103.
  F.Set32 (0x4C, (Spec.Speed & 0xF) | ((Spec.Width & 0x3F) << 4) | (Spec.ClockPm ? (1u << 18) : 0));
  F.SetRwMask (0x50, 2, 0xFFFF);
  F.Set16 (0x52, (uint16_t)((Spec.Speed & 0xF) | ((Spec.Width & 0x3F) << 4) | (Spec.SlotClock ? (1u << 12) : 0)));
  if (Spec.L1ss) {
    // Extended capability ID 0x1E (L1 PM substates), version 1, with no next entry.
    F.Set32 (0x100, 0x0001001E);
    F.Set32 (0x104, 0x1F | ((Spec.L1ssScale & 3) << 16) | ((Spec.L1ssValue & 0x1F) << 19));
    F.SetRwMask (0x108, 4, 0xFFFFFFFF);
    F.SetRwMask (0x10C, 4, 0xFFFFFFFF);
  }
}

PciFunction &PciTopology::AddPcieEndpoint (PciFunction &Parent, uint8_t Device, uint8_t Function, const PcieSpec &Spec)
{
  auto  F = std::make_shared<PciFunction> ("pcie-endpoint", Spec.VendorId, Spec.DeviceId, Spec.ClassCode);
  SetPcieCapabilities (*F, Spec);
  return Add (Parent, Device, Function, F);
}

std::vector<PciFunction *> PciTopology::AddPcieSwitch (PciFunction &Parent, unsigned Ports, const PcieSpec &Spec)
{
  PciFunction  &Upstream = AddBridge (Parent, 0);
  // Port type 5 is a switch's upstream port and 6 a downstream port.
  SetPcieCapabilities (Upstream, Spec, 5);
  std::vector<PciFunction *>  Down;
  for (unsigned i = 0; i < Ports; i++) {
    PciFunction  &D = AddBridge (Upstream, (uint8_t)i);
    SetPcieCapabilities (D, Spec, 6, true);
    Down.push_back (&D);
  }
  return Down;
}

void PciTopology::AttachRom (PciFunction &Endpoint, std::vector<uint8_t> Image)
{
  if (Image.size () < 0x10000) {
    Image.resize (0x10000, 0xFF);
  }
  Endpoint.DefineExpansionRom (std::move (Image));
}

std::vector<PciFunction *> PciTopology::BridgesKeepingBusNumbers () const
{
  std::vector<PciFunction *>  Kept;
  for (PciFunction *B : mBridges) {
    // Masks off the top byte, the secondary latency timer, leaving the primary, secondary and
    // subordinate bus numbers.
    if ((B->Get32 (0x18) & 0x00FFFFFF) != 0) {
      Kept.push_back (B);
    }
  }
  return Kept;
}

}  // namespace emu
