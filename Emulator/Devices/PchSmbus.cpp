/** @file
  PCH SMBus host controller.
**/
#include <Devices/PchSmbus.h>

#include <climits>

namespace emu {

namespace {

constexpr uint8_t  kBusy      = 0x01;
constexpr uint8_t  kInterrupt = 0x02;
constexpr uint8_t  kDevError  = 0x04;
constexpr uint8_t  kInUse     = 0x40;
constexpr uint8_t  kW1c       = 0x9E;

}  // namespace

void
PchSmbus::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("smbus", 0x8086, 0x9D23, 0x0C0500, 0x21);
  mFunction->DefineBar (4, BarKind::Io, 0x20, this);
  mFunction->SetRwMask (0x04, 2, 0x0003);
  mFunction->SetRwMask (0x40, 1, 0x1F);
  M.AddPciFunction (0, 31, 4, mFunction);
}

SmbusTarget &
PchSmbus::AddTarget (uint8_t Address, std::unique_ptr<SmbusTarget> Target)
{
  auto  &Slot = mOwnedTargets[Address];
  Slot = std::move (Target);
  return *Slot;
}

SmbusTarget *
PchSmbus::Target (uint8_t Address) const
{
  auto  It = mOwnedTargets.find (Address);
  return It != mOwnedTargets.end () ? It->second.get () : nullptr;
}

void
PchSmbus::Reset (ResetKind Kind)
{
  std::fill (std::begin (mRegs), std::end (mRegs), 0);
  mBusyLeft = 0;
}

uint64_t
PchSmbus::Read (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;

  for (unsigned i = 0; i < Width; i++) {
    uint32_t  Reg = (uint32_t)Offset + i;
    uint8_t   Byte = Reg < sizeof (mRegs) ? mRegs[Reg] : 0xFF;
    if (Reg == 0) {
      if (mBusyLeft > 0 && --mBusyLeft == 0) {
        mRegs[0] = (uint8_t)((mRegs[0] & ~kBusy) | mPendingStatus);
      }
      Byte = mRegs[0];
      mRegs[0] |= kInUse;           // the semaphore is taken by the read that finds it free
    }
    Value |= (uint64_t)Byte << (8 * i);
  }
  return Value;
}

void
PchSmbus::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  for (unsigned i = 0; i < Width; i++) {
    uint32_t  Reg  = (uint32_t)Offset + i;
    uint8_t   Byte = (uint8_t)(Value >> (8 * i));
    if (Reg >= sizeof (mRegs)) {
      continue;
    }
    if (Reg == 0) {
      mRegs[0] &= (uint8_t)~(Byte & (kW1c | kInUse));
    } else if (Reg == 0x0C) {
      mRegs[0x0C] &= (uint8_t)~(Byte & 1);
    } else if (Reg == 0x02) {
      mRegs[2] = Byte & 0xBF;
      if ((Byte & 0x40) != 0) {
        Execute (Byte);
      }
    } else {
      mRegs[Reg] = Byte;
    }
  }
}

void
PchSmbus::Execute (uint8_t Control)
{
  if ((mFunction->Get8 (0x40) & 1) == 0) {
    return;
  }

  Transaction  T{};
  T.Address  = mRegs[4] >> 1;
  T.Read     = (mRegs[4] & 1) != 0;
  T.Command  = mRegs[3];
  T.Protocol = (Control >> 2) & 7;
  T.Pec      = (Control & 0x80) != 0;
  auto         It    = mTargets.find (T.Address);
  SmbusTarget  *Whole = Target (T.Address);
  T.Acked    = It != mTargets.end () || Whole != nullptr;

  uint8_t  Status = kInterrupt;
  if (Whole != nullptr) {
    unsigned  Bytes = T.Protocol == 3 ? 2 : (T.Protocol == 2 ? 1 : 0);
    T.Acked = T.Read ? Whole->Read (T.Command, &mRegs[5], Bytes) : Whole->Write (T.Command, &mRegs[5], Bytes);
    T.Data  = (uint16_t)(mRegs[5] | (Bytes == 2 ? mRegs[6] << 8 : 0));
    Status  = T.Acked ? kInterrupt : kDevError;
    if (T.Acked && T.Pec && CrcErrorNext) {
      CrcErrorNext = false;
      mRegs[0x0C] |= 1;
      Status = kDevError;
    }
  } else if (!T.Acked) {
    Status = kDevError;
  } else {
    I2cRegisterDevice  &Target = *It->second;
    unsigned           Bytes   = T.Protocol == 3 ? 2 : (T.Protocol == 2 ? 1 : 0);
    Target.Start ();
    if (T.Protocol >= 1) {
      Target.WriteByte (T.Command);
    }
    if (T.Read) {
      if (Bytes >= 1) {
        mRegs[5] = Target.ReadByte ();
      }
      if (Bytes == 2) {
        mRegs[6] = Target.ReadByte ();
      }
      T.Data = (uint16_t)(mRegs[5] | (Bytes == 2 ? mRegs[6] << 8 : 0));
    } else {
      if (Bytes >= 1) {
        Target.WriteByte (mRegs[5]);
      }
      if (Bytes == 2) {
        Target.WriteByte (mRegs[6]);
      }
      T.Data = (uint16_t)(mRegs[5] | (Bytes == 2 ? mRegs[6] << 8 : 0));
    }
    if (T.Pec && CrcErrorNext) {
      CrcErrorNext = false;
      mRegs[0x0C] |= 1;
      Status = kDevError;
    }
  }

  mTransactions.push_back (T);
  mMachine->Note ("smbus " + std::string (T.Read ? "read" : "write") + " device " + std::to_string (T.Address) +
                  " command " + std::to_string (T.Command) + " data " + std::to_string (T.Data) +
                  (T.Acked ? "" : " (no acknowledge)"));
  mPendingStatus = Status;
  mBusyLeft      = NeverCompletes ? UINT_MAX : BusyReads;
  if (mBusyLeft == 0) {
    mRegs[0] |= Status;
  } else {
    mRegs[0] |= kBusy;
  }
}

}  // namespace emu
