/** @file
  PCH SMBus host controller and the wire between it and its targets.
**/
#include <Devices/PchSmbus.h>

#include <algorithm>
#include <climits>

namespace emu {

namespace {

constexpr uint8_t  kBusy      = 0x01;
constexpr uint8_t  kInterrupt = 0x02;
constexpr uint8_t  kDevError  = 0x04;
constexpr uint8_t  kBusError  = 0x08;
constexpr uint8_t  kInUse     = 0x40;
constexpr uint8_t  kByteDone  = 0x80;
// Status bits cleared by writing 1 to them. The busy bit is not among them, so software cannot end
// a transfer this way.
constexpr uint8_t  kW1c       = 0x9E;

constexpr uint8_t  kControlLastByte = 0x20;
constexpr uint8_t  kControlStart    = 0x40;
constexpr uint8_t  kControlPec      = 0x80;
constexpr uint8_t  kAuxPec          = 0x01;
constexpr uint8_t  kAuxBlockBuffer  = 0x02;

// The values are those of bits 2 to 4 of the control register: 0x48 gives (0x48 >> 2) & 7 = 2,
// kByteData.
enum Protocol : unsigned {
  kQuick = 0, kByte = 1, kByteData = 2, kWordData = 3, kProcessCall = 4, kBlock = 5, kI2cRead = 6, kBlockProcess = 7
};

}  // namespace

// Advances the packet-error code by one byte, most significant bit first, with polynomial x^8 +
// x^2 + x + 1. From 0, the byte 0x01 is shifted up to 0x80 in seven steps and the eighth turns it
// into 0x07.
uint8_t
SmbusCrc8 (uint8_t Crc, uint8_t Byte)
{
  Crc ^= Byte;
  for (int Bit = 0; Bit < 8; Bit++) {
    Crc = (Crc & 0x80) ? (uint8_t)((Crc << 1) ^ 0x07) : (uint8_t)(Crc << 1);
  }
  return Crc;
}

//
// One transfer on the wire: starts, bytes both ways with wired-AND
// arbitration among the targets that acknowledged, the running CRC.
//
class PchSmbus::Wire {
public:
  // The device list is referenced, not copied, and must outlive the wire. An I2C read keeps its
  // wire across many register accesses.
  explicit Wire (const std::vector<SmbusDevice *> &Targets) : mDevices (Targets) {}

  // The address byte enters the CRC too: address 0x50 for reading counts as 0xA1. A repeated start
  // keeps the CRC running but polls the devices afresh, so a target that lost arbitration earlier
  // can answer again.
  bool Start (uint8_t Address, bool Read)
  {
    mCrc = SmbusCrc8 (mCrc, (uint8_t)(Address << 1 | (Read ? 1 : 0)));
    mActive.clear ();
    for (auto *T : mDevices) {
      if (T->Start (Address, Read)) {
        mActive.push_back (T);
        if (std::find (mTouched.begin (), mTouched.end (), T) == mTouched.end ()) {
          mTouched.push_back (T);
        }
      }
    }
    return !mActive.empty ();
  }

  bool Write (uint8_t Byte)
  {
    mCrc = SmbusCrc8 (mCrc, Byte);
    Bytes.push_back (Byte);
    bool  Ack = false;
    for (auto *T : mActive) {
      // The call stands on the right of |=, so each active target sees the byte even after another
      // has acknowledged it.
      Ack |= T->Write (Byte);
    }
    return Ack;
  }

  bool WritePec ()
  {
    // The code sent is the CRC up to here; it is not fed back into the CRC.
    uint8_t  Pec = mCrc;
    Bytes.push_back (Pec);
    bool  Ack = false;
    for (auto *T : mActive) {
      Ack |= T->WritePec (Pec);
    }
    return Ack;
  }

  uint8_t Read ()
  {
    uint8_t  Byte = Drive ([] (SmbusDevice *T, uint8_t) {
      uint8_t  Driven = 0xFF;
      return T->Read (&Driven) ? (int)Driven : -1;
    });
    mCrc = SmbusCrc8 (mCrc, Byte);
    Bytes.push_back (Byte);
    return Byte;
  }

  /// The targets' packet-error code; Expected is what the host computed.
  uint8_t ReadPec (uint8_t &Expected)
  {
    Expected = mCrc;
    // Each target is given the host's CRC, so an adapter without a code of its own can echo it and
    // match.
    uint8_t  Byte = Drive ([] (SmbusDevice *T, uint8_t Wire) { return (int)T->ReadPec (Wire); });
    Bytes.push_back (Byte);
    return Byte;
  }

  void Stop ()
  {
    // Reaches every target that acknowledged any start of this transfer, including those that
    // later lost arbitration and left mActive.
    for (auto *T : mTouched) {
      T->Stop ();
    }
    mTouched.clear ();
    mActive.clear ();
  }

  std::vector<uint8_t>  Bytes;
  bool                  Refused = false;    ///< no device had a byte to give

private:
  /// Byte gives what a device drives (-1: nothing).
  template <typename F>
  uint8_t Drive (F Byte)
  {
    // With nobody driving, the line floats high and reads as ones.
    if (mActive.empty ()) {
      return 0xFF;
    }
    std::vector<uint8_t>  Driven;
    std::vector<bool>     In;
    for (auto *T : mActive) {
      int  Value = Byte (T, mCrc);
      Driven.push_back ((uint8_t)(Value < 0 ? 0xFF : Value));
      In.push_back (Value >= 0);
    }
    // Must be judged before arbitration, which clears entries of In for another reason.
    if (std::find (In.begin (), In.end (), true) == In.end ()) {
      Refused = true;
    }
    // Bit by bit, most significant first: a target that lets the line
    // float high while another pulls it low drops out at once.
    uint8_t            Bus = 0;
    // The lowest value wins. With 0x51 and 0x52 driven, bits 7 to 2 agree; at bit 1 the first
    // pulls low, the second drops out, and the bus carries 0x51. Low is settled over all targets
    // before any is dropped.
    for (int Bit = 7; Bit >= 0; Bit--) {
      bool  Low = false;
      for (size_t i = 0; i < mActive.size (); i++) {
        Low |= In[i] && ((Driven[i] >> Bit) & 1) == 0;
      }
      for (size_t i = 0; i < mActive.size (); i++) {
        if (In[i] && Low && ((Driven[i] >> Bit) & 1) != 0) {
          In[i] = false;
        }
      }
      Bus |= (uint8_t)((Low ? 0 : 1) << Bit);
    }
    std::vector<SmbusDevice *>  Winners;
    // Targets that drove the same byte all stay active. The others, also those with no byte to
    // give, are told and sit out until the next start.
    for (size_t i = 0; i < mActive.size (); i++) {
      if (In[i]) {
        Winners.push_back (mActive[i]);
      } else {
        mActive[i]->LostArbitration ();
      }
    }
    mActive = Winners;
    return Bus;
  }

  const std::vector<SmbusDevice *>  &mDevices;
  std::vector<SmbusDevice *>        mActive, mTouched;
  uint8_t                           mCrc = 0;
};

//
// An I2cRegisterDevice seen as an SMBus target at its own address.
//
class PchSmbus::RegisterTarget : public SmbusDevice {
public:
  explicit RegisterTarget (I2cRegisterDevice *Device) : Device (Device) {}

  bool Start (uint8_t Address, bool Read) override
  {
    if (Address != Device->Address ()) {
      return false;
    }
    // Only a start for writing is passed on. After a repeated start for reading, bytes come
    // straight from ReadByte.
    if (!Read) {
      Device->Start ();
    }
    return true;
  }
  bool    Write (uint8_t Byte) override { Device->WriteByte (Byte); return true; }
  bool    Read (uint8_t *Byte) override { *Byte = Device->ReadByte (); return true; }
  // Echoing the host's CRC makes the comparison in Execute succeed.
  uint8_t ReadPec (uint8_t Wire) override { return Wire; }
  bool    WritePec (uint8_t) override { return true; }

  I2cRegisterDevice  *Device;
};

//
// A whole-transaction target seen on the wire: the first byte written is
// the command, each further byte one data byte at the next command; each
// byte read is one data byte at the next command; a write of the command
// alone reaches the target as a write of no data.
//
class PchSmbus::WholeTarget : public SmbusDevice {
public:
  // Target is not owned; PchSmbus keeps it in mOwnedTargets.
  WholeTarget (uint8_t Address, SmbusTarget *Target) : mAddress (Address), mTarget (Target) {}

  bool Start (uint8_t Address, bool Read) override
  {
    if (Address != mAddress) {
      return false;
    }
    // Only the first start of a transfer resets the position. A repeated start keeps it, so
    // writing command 0x10 and then reading two bytes yields 0x10 and 0x11.
    if (!mInTransfer) {
      mInTransfer = true;
      mFirst      = true;
      mData       = 0;
    }
    return true;
  }
  bool Write (uint8_t Byte) override
  {
    if (mFirst) {
      mFirst   = false;
      mCommand = Byte;
      return true;
    }
    // The counter is shared by writes and reads and the sum wraps at 8 bits. A process call with
    // command 0x20 writes 0x20 and 0x21, then reads 0x22 and 0x23.
    return mTarget->Write ((uint8_t)(mCommand + mData++), &Byte, 1);
  }
  // When no command was written in this transfer, mCommand still holds the one from an earlier
  // transfer.
  bool Read (uint8_t *Byte) override { return mTarget->Read ((uint8_t)(mCommand + mData++), Byte, 1); }
  uint8_t ReadPec (uint8_t Wire) override { return Wire; }
  bool    WritePec (uint8_t) override { return true; }
  void Stop () override
  {
    // A quick command leaves mFirst set and a transfer with data leaves mData above 0, so neither
    // causes this extra write.
    if (mInTransfer && !mFirst && (mData == 0)) {
      (void)mTarget->Write (mCommand, nullptr, 0);
    }
    mInTransfer = false;
  }

private:
  uint8_t      mAddress;
  SmbusTarget  *mTarget;
  uint8_t      mCommand = 0;
  unsigned     mData = 0;
  bool         mFirst = true;
  bool         mInTransfer = false;
};

PchSmbus::PchSmbus () : Device ("smbus") {}
PchSmbus::~PchSmbus () = default;

void
PchSmbus::Attach (Machine &M)
{
  Device::Attach (M);
  mFunction = std::make_shared<PciFunction> ("smbus", 0x8086, 0x9D23, 0x0C0500, 0x21);
  mFunction->DefineBar (4, BarKind::Io, 0x20, this);
  mFunction->SetRwMask (0x04, 2, 0x0003);
  // Execute consults two of these bits: bit 0 enables the host, bit 4 refuses writes to the SPD
  // addresses.
  mFunction->SetRwMask (0x40, 1, 0x1F);
  mFunction->SetRwMask (0x64, 4, 0xFFFFFFFFU);
  mFunction->SetRwMask (0x80, 4, 0xFFFFFFFFU);     // host configuration
  M.AddPciFunction (0, 31, 4, mFunction);
}

void
PchSmbus::Reset (ResetKind Kind)
{
  // Every kind of reset clears the registers; attached targets stay attached.
  std::fill (std::begin (mRegs), std::end (mRegs), 0);
  std::fill (std::begin (mBlock), std::end (mBlock), 0);
  mI2cRead.reset ();
  mBusyLeft   = 0;
  mBlockIndex = 0;
}

void
PchSmbus::AttachTarget (I2cRegisterDevice *Target)
{
  // The adapter is owned here, the target itself is not and must outlive this controller's use of
  // it.
  mAdapters.push_back (std::make_unique<RegisterTarget> (Target));
  mDevices.push_back (mAdapters.back ().get ());
}

void
PchSmbus::DetachDevice (SmbusDevice *Device)
{
  // Only unlinks the device; whoever owns it keeps it.
  mDevices.erase (std::remove (mDevices.begin (), mDevices.end (), Device), mDevices.end ());
}

SmbusTarget &
PchSmbus::AddTarget (uint8_t Address, std::unique_ptr<SmbusTarget> Target)
{
  auto  &Adapter = mWholeAdapters[Address];
  // mDevices holds raw pointers, so the old adapter has to leave it before being replaced and
  // destroyed below. The returned reference holds until the address is given another target.
  if (Adapter) {
    DetachDevice (Adapter.get ());
  }
  auto  &Slot = mOwnedTargets[Address];
  Slot    = std::move (Target);
  Adapter = std::make_unique<WholeTarget> (Address, Slot.get ());
  mDevices.push_back (Adapter.get ());
  return *Slot;
}

SmbusTarget *
PchSmbus::Target (uint8_t Address) const
{
  auto  It = mOwnedTargets.find (Address);
  return It != mOwnedTargets.end () ? It->second.get () : nullptr;
}

void
PchSmbus::HostNotify (uint8_t FromAddress, uint16_t Data)
{
  // Bit 0 flags the notification until software writes 1 to it. Data is stored low byte first:
  // 0x1234 puts 0x34 in 0x16 and 0x12 in 0x17.
  mRegs[0x10] |= 1;
  mRegs[0x14]  = (uint8_t)(FromAddress << 1);
  mRegs[0x16]  = (uint8_t)Data;
  mRegs[0x17]  = (uint8_t)(Data >> 8);
  mMachine->Note ("smbus host notify from device " + std::to_string (FromAddress) + " data " + std::to_string (Data));
}

uint64_t
PchSmbus::Read (uint64_t Offset, unsigned Width)
{
  uint64_t  Value = 0;

  for (unsigned i = 0; i < Width; i++) {
    uint32_t  Reg  = (uint32_t)Offset + i;
    uint8_t   Byte = Reg < sizeof (mRegs) ? mRegs[Reg] : 0xFF;
    if (Reg == 0) {
      // Status reads are the clock of this model. With BusyReads at 2, the first read still shows
      // busy and the second already returns the final status, since the byte is fetched after
      // ApplyPending.
      if ((mBusyLeft > 0) && (--mBusyLeft == 0)) {
        ApplyPending ();
      }
      Byte = mRegs[0];
      mRegs[0] |= kInUse;           // the semaphore is taken by the read that finds it free
    } else if (Reg == 0x02) {
      // Reading the control register rewinds the block buffer, so software does this before
      // filling or draining it through register 7.
      mBlockIndex = 0;
    } else if ((Reg == 0x07) && ((mRegs[0x0D] & kAuxBlockBuffer) != 0)) {
      Byte = mBlock[mBlockIndex++ % sizeof (mBlock)];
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
      // Decided before the next line clears the byte-done bit it tests. The fetch comes after the
      // clear, because it may raise the same bit again at once.
      bool  HandOver = ((Byte & kByteDone) != 0) && ((mRegs[0] & kByteDone) != 0) && mI2cRead;
      mRegs[0] &= (uint8_t)~(Byte & (kW1c | kInUse));
      if (HandOver) {
        FetchNextByte ();
      }
    } else if ((Reg == 0x0C) || (Reg == 0x10)) {
      mRegs[Reg] &= (uint8_t)~(Byte & 1);
    } else if (Reg == 0x02) {
      // The start bit is never stored and a start while busy is ignored. Execute runs as soon as
      // this byte is handled, so address, command and data must already be in their registers.
      mRegs[2] = Byte & (uint8_t)~kControlStart;
      if (((Byte & kControlStart) != 0) && ((mRegs[0] & kBusy) == 0)) {
        Execute (Byte);
      }
    } else if ((Reg == 0x07) && ((mRegs[0x0D] & kAuxBlockBuffer) != 0)) {
      mBlock[mBlockIndex++ % sizeof (mBlock)] = Byte;
    } else {
      mRegs[Reg] = Byte;
    }
  }
}

void
PchSmbus::ApplyPending ()
{
  mRegs[0] |= mPendingStatus;
  // An open I2C read stays busy between bytes. Callers therefore set or drop mI2cRead before
  // calling Complete.
  if (!mI2cRead) {
    mRegs[0] &= (uint8_t)~kBusy;
  }
}

void
PchSmbus::Complete (uint8_t Status)
{
  mPendingStatus = Status;
  // The result waits in mPendingStatus until enough status reads have passed; with BusyReads at 0
  // it is shown immediately.
  mBusyLeft      = NeverCompletes ? UINT_MAX : BusyReads;
  mRegs[0]      |= kBusy;
  if (mBusyLeft == 0) {
    ApplyPending ();
  }
}

// Runs the whole transfer at once, except for an I2C read, which stops after its first byte. Only
// the status is delayed, through Complete.
void
PchSmbus::Execute (uint8_t Control)
{
  // With the host disabled, a start leaves no trace in status or log.
  if ((mFunction->Get8 (0x40) & 1) == 0) {
    return;
  }

  Transaction  T{};
  // The register holds the address above the direction bit: 0xA1 means a read from 0x50.
  T.Address  = mRegs[4] >> 1;
  T.Read     = (mRegs[4] & 1) != 0;
  T.Command  = mRegs[3];
  T.Protocol = (Control >> 2) & 7;
  T.Pec      = ((Control & kControlPec) != 0) || ((mRegs[0x0D] & kAuxPec) != 0);

  if (BusErrors > 0) {
    // A collision on the bus: the transfer dies before any target sees it.
    BusErrors--;
    mTransactions.push_back (T);
    mMachine->Note ("smbus bus error");
    Complete (kBusError);
    return;
  }

  // The direction bit decides: 0xA0 in the address register is refused and 0xA1 goes through. The
  // refusal looks like a missing acknowledge to software.
  bool  SpdWriteBlocked = ((mFunction->Get8 (0x40) & 0x10) != 0) && !T.Read && (T.Address >= 0x50) && (T.Address <= 0x57);
  if (SpdWriteBlocked) {
    mTransactions.push_back (T);
    mMachine->Note ("smbus write to SPD address " + std::to_string (T.Address) + " refused");
    Complete (kDevError);
    return;
  }

  mBlockIndex = 0;                  // the buffer goes out (and comes back) from its start
  auto      W      = std::make_unique<Wire> (mDevices);
  bool      Ok     = true;
  bool      CrcBad = false;
  uint8_t   Count  = 0;
  // These helpers share Ok. Once a step fails, the later ones do nothing, so each case below can
  // list its steps without checking.
  auto  Start = [&] (bool Read) { Ok = Ok && W->Start (T.Address, Read); };
  auto  Put   = [&] (uint8_t Byte) { Ok = Ok && W->Write (Byte); };
  auto  Get   = [&] () -> uint8_t {
    if (!Ok) {
      return 0xFF;
    }
    uint8_t  Byte = W->Read ();
    Ok = !W->Refused;
    return Byte;
  };
  auto  EndWrite = [&] () {
    if (Ok && T.Pec) {
      Ok = W->WritePec ();
    }
  };
  auto  EndRead = [&] () {
    if (Ok && T.Pec) {
      uint8_t  Expected = 0;
      uint8_t  Pec      = W->ReadPec (Expected);
      // A one-shot test hook, used up by the next read that gets as far as its code. Flipping all
      // bits turns a matching code into a mismatch.
      if (CrcErrorNext) {
        CrcErrorNext = false;
        Pec ^= 0xFF;
      }
      CrcBad = Pec != Expected;
    }
  };

  switch (T.Protocol) {
    case kQuick:
      Start (T.Read);
      break;
    case kByte:
      if (T.Read) {
        Start (true);
        mRegs[5] = Get ();
        EndRead ();
      } else {
        Start (false);
        Put (T.Command);
        EndWrite ();
      }
      break;
    case kByteData:
    case kWordData:
      Start (false);
      Put (T.Command);
      if (T.Read) {
        // A repeated start: no stop in between, so the target keeps the command just written.
        Start (true);
        mRegs[5] = Get ();
        if (T.Protocol == kWordData) {
          mRegs[6] = Get ();
        }
        EndRead ();
      } else {
        Put (mRegs[5]);
        if (T.Protocol == kWordData) {
          Put (mRegs[6]);
        }
        EndWrite ();
      }
      break;
    case kProcessCall:
      Start (false);
      Put (T.Command);
      Put (mRegs[5]);
      Put (mRegs[6]);
      // The answer lands in the same two registers that supplied the outgoing word.
      Start (true);
      mRegs[5] = Get ();
      mRegs[6] = Get ();
      EndRead ();
      break;
    case kBlock:
    case kBlockProcess:
      Start (false);
      Put (T.Command);
      // A plain block write ends inside this branch. A block process call sends its data and then
      // carries on into the read phase, whatever the direction bit says.
      if (!T.Read || (T.Protocol == kBlockProcess)) {
        Count = mRegs[5];
        Put (Count);
        for (unsigned i = 0; i < Count && i < sizeof (mBlock); i++) {
          Put (mBlock[i]);
        }
        if (T.Protocol == kBlock) {
          EndWrite ();
          break;
        }
      }
      Start (true);
      Count = Get ();
      if (Ok && ((Count == 0) || (Count > sizeof (mBlock)))) {
        Ok = false;     // a count the buffer cannot take ends the transfer
      }
      for (unsigned i = 0; Ok && i < Count; i++) {
        mBlock[i] = Get ();
      }
      mRegs[5] = Count;
      EndRead ();
      break;
    case kI2cRead:
      Start (false);
      // For this protocol the byte sent ahead of the read comes from register 6, not from the
      // command register.
      Put (mRegs[6]);
      Start (true);
      if (Ok) {
        mRegs[7] = Get ();
        T.Acked  = true;
        T.Bytes  = W->Bytes;
        mTransactions.push_back (T);
        // The wire is parked so FetchNextByte can go on with it. This comes after its bytes are
        // copied and before Complete, which leaves busy set only while mI2cRead exists.
        mI2cRead = std::move (W);
        Complete (kByteDone);
        return;
      }
      break;
  }

  // Targets get their stop after a failed transfer as well.
  W->Stop ();
  T.Acked = Ok;
  T.Bytes = W->Bytes;
  T.Data  = (uint16_t)(mRegs[5] | (mRegs[6] << 8));
  mTransactions.push_back (T);
  if (CrcBad) {
    mRegs[0x0C] |= 1;
  }
  mMachine->Note ("smbus " + std::string (T.Read ? "read" : "write") + " device " + std::to_string (T.Address) +
                  " command " + std::to_string (T.Command) + " data " + std::to_string (T.Data) +
                  (Ok ? "" : " (no acknowledge)") + (CrcBad ? " (CRC error)" : ""));
  // Last, so that data registers and the CRC flag are in place once the status shows completion.
  Complete ((Ok && !CrcBad) ? kInterrupt : kDevError);
}

void
PchSmbus::FetchNextByte ()
{
  // The flag concerns the byte fetched now, so software sets it before clearing byte-done for the
  // byte ahead of it.
  bool  Last = (mRegs[2] & kControlLastByte) != 0;
  mRegs[7] = mI2cRead->Read ();
  // The last log entry is still this read, since the busy bit keeps Execute from adding another.
  mTransactions.back ().Bytes = mI2cRead->Bytes;
  if (mI2cRead->Refused) {
    // The wire is dropped before Complete so that the busy bit can clear.
    mI2cRead->Stop ();
    mI2cRead.reset ();
    Complete (kDevError);
    return;
  }
  if (!Last) {
    Complete (kByteDone);
    return;
  }

  mI2cRead->Stop ();
  mI2cRead.reset ();
  Complete (kByteDone | kInterrupt);
}

}  // namespace emu
