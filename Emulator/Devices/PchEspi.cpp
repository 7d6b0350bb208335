/** @file
  The eSPI controller's slave-register engine.
**/
#include <Devices/PchEspi.h>

namespace emu {

namespace {

// Runs accesses to eSPI slave registers through a control and a data register on a sideband port.
// A control write with the busy bit starts an access, later control reads count it down, and
// Complete then logs it, moves the data and posts the status. Time advances by polling alone.
constexpr uint32_t  kControl   = 0x4000;
constexpr uint32_t  kData      = 0x4004;
constexpr uint32_t  kBusy      = 1u << 31;
constexpr uint32_t  kStatus    = 0x70000000u;
constexpr uint32_t  kLocked    = 1u << 27;

}  // namespace

PchEspi::PchEspi (bool Slave1Present) : Device ("espi"), mSlave1 (Slave1Present)
{
  SidebandRegisterFile::Set32 (0xC210, Slave1Present ? (1u << 12) : 0);
  SidebandRegisterFile::Set32 (0xC00C, 1);
}

void
PchEspi::Attach (Machine &M)
{
  Device::Attach (M);
  M.AttachSidebandPort (kPort, this);
}

void
PchEspi::SetEnabled (bool On)
{
  Set32 (0xC00C, (Get32 (0xC00C) & ~1u) | (On ? 1u : 0));
}

void
PchEspi::LockWrites (bool Locked)
{
  Set32 (kControl, (Get32 (kControl) & ~kLocked) | (Locked ? kLocked : 0));
}

void
PchEspi::SetSlaveOpen (unsigned Slave, bool Open)
{
  uint32_t  Offset = 0x4050 + 4 * Slave;
  Set32 (Offset, (Get32 (Offset) & ~kBusy) | (Open ? kBusy : 0));
}

uint32_t
PchEspi::Read (uint32_t Offset, unsigned Width)
{
  // The countdown is tested before it is lowered: with BusyPolls at 2, two reads still show busy
  // and the third returns the finished status. Stuck holds the access busy.
  if ((Offset & ~3u) == kControl && mBusy && !Stuck) {
    if (mPollsLeft == 0) {
      Complete ();
    } else {
      mPollsLeft--;
    }
  }
  return SidebandRegisterFile::Read (Offset, Width);
}

void
PchEspi::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  if (Offset != kControl || Width != 4) {
    SidebandRegisterFile::Write (Offset, Width, Value);
    return;
  }

  uint32_t  Old = Get32 (kControl);
  if (mBusy) {
    // Only the status bits may be cleared while an access runs.
    Set32 (kControl, Old & ~(Value & kStatus));
    return;
  }

  // Status bits clear where a 1 is written, the lock bit keeps its old value, and the rest comes
  // from the write.
  uint32_t  Next = (Value & ~(kStatus | kLocked)) | (Old & kStatus & ~Value) | (Old & kLocked);
  Set32 (kControl, Next);
  if ((Value & kBusy) != 0) {
    mBusy      = true;
    mPollsLeft = BusyPolls;
  }
}

void
PchEspi::Complete ()
{
  uint32_t  Control = Get32 (kControl);
  unsigned  Slave   = (Control >> 19) & 1;
  bool      Write   = ((Control >> 16) & 1) != 0;
  uint32_t  Reg     = Control & 0xFFF;
  uint32_t  Data    = Get32 (kData);
  // Slave 0 is always present.
  bool      There   = (Slave == 0) || mSlave1;

  mBusy = false;
  Accesses.push_back ({ Slave, Write, Reg, Data });
  // Just register 0x10 has storage; other accesses are logged and leave the data register alone.
  if (There && Reg == 0x10) {
    if (Write) {
      mSlave10[Slave] = Data;
    } else {
      Set32 (kData, mSlave10[Slave]);
    }
  }
  // An absent slave reports bit 28 alone, a present one bits 28 to 30.
  Set32 (kControl, (Control & ~kBusy) | (There ? kStatus : (1u << 28)));
}

}  // namespace emu
