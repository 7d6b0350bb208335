/** @file
  GPIO community model.
**/
#include <Devices/PchGpio.h>

#include <iterator>

namespace emu {

namespace {

// Models GPIO communities as sparse maps of dword registers. Write asks Classify what kind of
// register an offset is and applies that kind's rule: ownership and lock registers ignore it,
// status bits clear on 1, pad configuration honours the lock bits, and the rest simply store.
// SetPadOwner, SetPadInput and RaiseStatus change the map directly, past those rules, and lock
// registers are set through Message. PchGpio builds the communities from the table of its series,
// attaches them to the machine's sideband ports and clears them on any reset but a processor-only
// one.
constexpr uint32_t  kStatusStep  = 0x20;
// Slots come in pairs: the even one is write-1-to-clear status, the odd one an ordinary register.
// Slots 4 to 7 exist only for groups with HasSmiNmi.
constexpr uint32_t  kStatusKinds = 8;
constexpr uint32_t  kDw0TxState  = 1U << 0;
constexpr uint32_t  kDw0RxState  = 1U << 1;

}  // namespace

GpioCommunity::GpioCommunity (uint8_t Port, std::vector<GpioGroupLayout> Groups)
  : mPort (Port), mGroups (std::move (Groups))
{
}

const GpioGroupLayout *
GpioCommunity::GroupByIndex (uint32_t GroupIndex) const
{
  for (const auto &Group : mGroups) {
    if (Group.GroupIndex == GroupIndex) {
      return &Group;
    }
  }

  return nullptr;
}

GpioCommunity::Kind
GpioCommunity::Classify (uint32_t Offset, const GpioGroupLayout **Group, uint32_t *Pad) const
{
  Offset &= ~3U;
  for (const auto &G : mGroups) {
    // Ownership takes four bits a pad, eight pads a dword. 24 pads at 0x20 need three dwords, so
    // 0x20 to 0x2B match.
    if ((Offset >= G.PadOwn) && (Offset < G.PadOwn + 4 * ((G.PadCount + 7) / 8))) {
      *Group = &G;
      return Kind::Owner;
    }

    for (uint32_t Slot = 0; Slot < kStatusKinds; Slot++) {
      if ((Slot >= 4) && !G.HasSmiNmi) {
        break;
      }

      // With IntStatus at 0x100, slot 1 is at 0x120 and slot 2 at 0x140.
      if (Offset == G.IntStatus + Slot * kStatusStep) {
        *Group = &G;
        return ((Slot % 2) == 0) ? Kind::Status : Kind::Plain;
      }
    }

    // The first dword of the pair locks pad configuration, the second the TX state.
    if ((Offset == G.CfgLock) || (Offset == G.CfgLock + 4)) {
      *Group = &G;
      return Kind::Lock;
    }

    // Each pad has two dwords, so with PadCfg at 0x400 offset 0x40C belongs to pad 1. Pad is set
    // in this case only.
    if ((Offset >= G.PadCfg) && (Offset < G.PadCfg + 8 * G.PadCount)) {
      *Group = &G;
      *Pad   = (Offset - G.PadCfg) / 8;
      return Kind::PadCfg;
    }
  }

  return Kind::Plain;
}

uint32_t
GpioCommunity::Reg (uint32_t Offset) const
{
  // A lookup with find leaves the map alone, so a register that was never written reads 0 without
  // gaining an entry.
  auto  It = mRegs.find (Offset & ~3U);
  return (It == mRegs.end ()) ? 0 : It->second;
}

uint32_t
GpioCommunity::Read (uint32_t Offset, unsigned Width)
{
  uint32_t  Value = Reg (Offset) >> (8 * (Offset & 3));
  // Full width is handled apart because shifting a 32-bit 1 by 32 is undefined.
  return (Width >= 4) ? Value : (Value & ((1U << (8 * Width)) - 1));
}

void
GpioCommunity::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  uint32_t  Shift   = 8 * (Offset & 3);
  uint32_t  Mask    = ((Width >= 4) ? 0xFFFFFFFFU : ((1U << (8 * Width)) - 1)) << Shift;
  uint32_t  Aligned = Offset & ~3U;
  uint32_t  Old     = Reg (Aligned);
  uint32_t  New     = (Old & ~Mask) | ((Value << Shift) & Mask);

  const GpioGroupLayout  *Group = nullptr;
  uint32_t               Pad    = 0;
  switch (Classify (Aligned, &Group, &Pad)) {
    case Kind::Owner:
    case Kind::Lock:
      return;   // ownership is the platform's; locks change only by message
    case Kind::Status:
      // Only ones in the bytes written clear anything: old 0x05 with 0x04 written leaves 0x01.
      mRegs[Aligned] = Old & ~((Value << Shift) & Mask);
      return;
    case Kind::PadCfg: {
      uint32_t  Bit       = 1U << (Pad % 32);
      bool      CfgLocked = (Reg (Group->CfgLock) & Bit) != 0;
      bool      TxLocked  = (Reg (Group->CfgLock + 4) & Bit) != 0;
      bool      IsDw0     = ((Aligned - Group->PadCfg) % 8) == 0;
      uint32_t  Keep      = 0;
      if (IsDw0) {
        // The RX bit shows the pad's input level, so a host write must not change it; SetPadInput
        // does.
        Keep |= kDw0RxState;
        if (CfgLocked) {
          // The configuration lock freezes all of the first dword but the TX bit, which has its
          // own lock.
          Keep |= ~kDw0TxState;
        }

        if (TxLocked) {
          Keep |= kDw0TxState;
        }
      } else if (CfgLocked) {
        Keep = 0xFFFFFFFFU;
      }

      // Bits in Keep come from the old value. With only the configuration locked, Keep is
      // 0xFFFFFFFE and just the TX bit is taken from New.
      mRegs[Aligned] = (Old & Keep) | (New & ~Keep);
      // The callback runs after the store and only when the stored TX bit changed, so writing the
      // same level again, or writing a locked TX bit, reports nothing.
      if (IsDw0 && OnPadOutput && (((Old ^ mRegs[Aligned]) & kDw0TxState) != 0)) {
        OnPadOutput (Group->GroupIndex, Pad, (mRegs[Aligned] & kDw0TxState) != 0);
      }
      return;
    }
    case Kind::Plain:
      mRegs[Aligned] = New;
      return;
  }
}

uint8_t
GpioCommunity::Message (SidebandMessage &Msg)
{
  if (Msg.Opcode != kSbGpioLockUnlock) {
    return SidebandTarget::Message (Msg);
  }

  const GpioGroupLayout  *Group = nullptr;
  uint32_t               Pad    = 0;
  if (Classify (Msg.Offset, &Group, &Pad) != Kind::Lock) {
    // A lock message aimed at any other kind of register is refused and stores nothing.
    return 1;
  }

  // The data replaces the whole dword, so a message can clear lock bits as well as set them.
  mRegs[Msg.Offset & ~3U] = Msg.Data;
  LockMessages++;
  return 0;
}

void
GpioCommunity::ClearHostState ()
{
  for (auto It = mRegs.begin (); It != mRegs.end ();) {
    const GpioGroupLayout  *Group = nullptr;
    uint32_t               Pad    = 0;
    // Both branches yield the next iterator, which is why the loop header has no increment;
    // advancing an erased iterator would be undefined.
    It = (Classify (It->first, &Group, &Pad) == Kind::Owner) ? std::next (It) : mRegs.erase (It);
  }
}

void
GpioCommunity::SetPadOwner (uint32_t GroupIndex, uint32_t Pad, uint32_t Owner)
{
  if (const GpioGroupLayout *Group = GroupByIndex (GroupIndex)) {
    // Pad 10 of a group with PadOwn 0x20 is the nibble at bits 8 to 11 of dword 0x24.
    uint32_t  Offset = Group->PadOwn + 4 * (Pad / 8);
    uint32_t  Shift  = 4 * (Pad % 8);
    mRegs[Offset] = (Reg (Offset) & ~(0xFU << Shift)) | ((Owner & 0xF) << Shift);
  }
}

void
GpioCommunity::SetPadInput (uint32_t GroupIndex, uint32_t Pad, bool High)
{
  if (const GpioGroupLayout *Group = GroupByIndex (GroupIndex)) {
    uint32_t  Offset = Group->PadCfg + 8 * Pad;
    // Goes straight to the map because Write keeps the RX bit as it was.
    mRegs[Offset] = (Reg (Offset) & ~kDw0RxState) | (High ? kDw0RxState : 0);
  }
}

void
GpioCommunity::RaiseStatus (uint32_t GroupIndex, uint32_t Pad)
{
  if (const GpioGroupLayout *Group = GroupByIndex (GroupIndex)) {
    // Sets the pad's bit in every status slot of the group at once: slots 0, 2, 4 and 6 with
    // HasSmiNmi, otherwise 0 and 2.
    for (uint32_t Slot = 0; Slot < (Group->HasSmiNmi ? kStatusKinds : 4); Slot += 2) {
      uint32_t  Offset = Group->IntStatus + Slot * kStatusStep + 4 * (Pad / 32);
      mRegs[Offset] = Reg (Offset) | (1U << (Pad % 32));
    }
  }
}

PchGpio::PchGpio (PchSeries Series) : Device ("gpio"), mSeries (Series)
{
  struct Row {
    uint8_t          Port;
    GpioGroupLayout  Layout;
  };

  static const Row  kLp[] = {
    { 0xAF, { 0x20, 0xD0, 0x100, true,  0xA0, 0x400, 24, 0 } },
    { 0xAF, { 0x30, 0xD4, 0x104, true,  0xA8, 0x4C0, 24, 1 } },
    { 0xAE, { 0x20, 0xD0, 0x100, true,  0xA0, 0x400, 24, 2 } },
    { 0xAE, { 0x30, 0xD4, 0x104, true,  0xA8, 0x4C0, 24, 3 } },
    { 0xAE, { 0x40, 0xD8, 0x108, true,  0xB0, 0x580, 24, 4 } },
    { 0xAC, { 0x20, 0xD0, 0x100, false, 0xA0, 0x400, 24, 5 } },
    { 0xAC, { 0x30, 0xD4, 0x104, false, 0xA8, 0x4C0, 8,  6 } },
    { 0xAD, { 0x20, 0xD0, 0x100, false, 0xA0, 0x400, 12, 7 } },
  };
  static const Row  kH[] = {
    { 0xAF, { 0x20, 0xD0, 0x100, true,  0x90, 0x400, 24, 0 } },
    { 0xAF, { 0x2C, 0xD4, 0x104, true,  0x98, 0x4C0, 24, 1 } },
    { 0xAE, { 0x20, 0xD0, 0x100, true,  0x90, 0x400, 24, 2 } },
    { 0xAE, { 0x2C, 0xD4, 0x104, true,  0x98, 0x4C0, 24, 3 } },
    { 0xAE, { 0x38, 0xD8, 0x108, true,  0xA0, 0x580, 13, 4 } },
    { 0xAE, { 0x40, 0xDC, 0x10C, true,  0xA8, 0x5E8, 24, 5 } },
    { 0xAE, { 0x4C, 0xE0, 0x110, true,  0xB0, 0x6A8, 24, 6 } },
    { 0xAE, { 0x58, 0xE4, 0x114, true,  0xB8, 0x768, 24, 7 } },
    { 0xAC, { 0x20, 0xD0, 0x100, true,  0x90, 0x400, 11, 8 } },
    { 0xAD, { 0x20, 0xD0, 0x100, false, 0x90, 0x400, 12, 9 } },
  };

  mCommunities.clear ();
  for (uint8_t Port : { 0xAF, 0xAE, 0xAD, 0xAC }) {
    std::vector<GpioGroupLayout>  Groups;
    if (mSeries == PchSeries::Lp) {
      for (const auto &R : kLp) {
        if (R.Port == Port) {
          Groups.push_back (R.Layout);
        }
      }
    } else {
      for (const auto &R : kH) {
        if (R.Port == Port) {
          Groups.push_back (R.Layout);
        }
      }
    }

    mCommunities.push_back (std::make_unique<GpioCommunity> (Port, std::move (Groups)));
  }
}

void
PchGpio::Attach (Machine &M)
{
  Device::Attach (M);
  for (auto &C : mCommunities) {
    // The machine gets a raw pointer while mCommunities keeps ownership, so the communities have
    // to live as long as the port is in use.
    M.AttachSidebandPort (C->Port (), C.get ());
  }
}

void
PchGpio::Reset (ResetKind Kind)
{
  // Pad configuration survives only a processor-only reset; ownership is
  // the platform's and stays.
  if (Kind != ResetKind::CpuOnly) {
    for (auto &C : mCommunities) {
      C->ClearHostState ();
    }
  }
}

GpioCommunity *
PchGpio::Community (uint8_t Port)
{
  for (auto &C : mCommunities) {
    if (C->Port () == Port) {
      return C.get ();
    }
  }

  return nullptr;
}

// Group indexes don't repeat within either series table, so the first match is the only one.
// Layout may be null; when no group matches it is left untouched.
GpioCommunity *
PchGpio::CommunityOfGroup (uint32_t GroupIndex, const GpioGroupLayout **Layout)
{
  for (auto &C : mCommunities) {
    for (const auto &G : C->Groups ()) {
      if (G.GroupIndex == GroupIndex) {
        if (Layout != nullptr) {
          *Layout = &G;
        }

        return C.get ();
      }
    }
  }

  return nullptr;
}

}  // namespace emu
