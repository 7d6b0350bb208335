/** @file
  The PCH sideband fabric: port register files, the SBREG MMIO window and
  the P2SB sideband message engine.
**/
#include <Machine/Machine.h>

#include <cstdio>

namespace emu {

// Carries register accesses to sideband ports over two paths: a memory window that maps a port and
// register into the address, and a message engine driven through the P2SB function's configuration
// registers. Both end at SidebandPort, which picks an attached target or creates a register file
// on demand, so a value written through one path can be read through the other. A message is
// started by a configuration write, stays busy for a set number of status polls, and leaves its
// response and data in the same registers.
uint8_t SidebandTarget::Message (SidebandMessage &Msg)
{
  uint32_t  CfgKey = ((uint32_t)Msg.FunctionId << 16) | (Msg.Offset & 0xFFFF);

  switch (Msg.Opcode) {
    case kSbMemRead:
    case kSbPrivRead:
      Msg.Data = Read (Msg.Offset, 4);
      return 0;
    case kSbMemWrite:
    case kSbPrivWrite:
    case kSbGpioLockUnlock:
      Write (Msg.Offset, 4, Msg.Data);
      return 0;
    case kSbCfgRead:
      // Checking first keeps a read of an unwritten register from adding an entry; it reads as 0.
      Msg.Data = mCfg.count (CfgKey) ? mCfg[CfgKey] : 0;
      return 0;
    case kSbCfgWrite:
      mCfg[CfgKey] = Msg.Data;
      return 0;
    default:
      return 1;
  }
}

uint32_t SidebandRegisterFile::Get32 (uint32_t Offset) const
{
  // Storage is sparse and keyed by dword-aligned offset; a dword nobody has set reads as 0.
  auto  It = mDwords.find (Offset & ~3u);
  return It == mDwords.end () ? 0 : It->second;
}

void SidebandRegisterFile::Set32 (uint32_t Offset, uint32_t Value)
{
  mDwords[Offset & ~3u] = Value;
}

uint32_t SidebandRegisterFile::Read (uint32_t Offset, unsigned Width)
{
  // The wanted bytes are shifted down from their dword: with 0x12345678 at 0x2A0, a 2-byte read at
  // 0x2A2 gives 0x1234.
  uint32_t  Value = Get32 (Offset) >> (8 * (Offset & 3));

  return Width >= 4 ? Value : (Value & ((1u << (Width * 8)) - 1));
}

void SidebandRegisterFile::Write (uint32_t Offset, unsigned Width, uint32_t Value)
{
  uint32_t  Shift = 8 * (Offset & 3);
  uint32_t  Mask  = (Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1)) << Shift;
  auto      Ro    = mReadOnly.find (Offset & ~3u);

  if (Ro != mReadOnly.end ()) {
    // Read-only bits drop out of the mask and keep their stored value. Set32 called directly skips
    // this, so the model can still change them.
    Mask &= ~Ro->second;
  }
  Set32 (Offset, (Get32 (Offset) & ~Mask) | ((Value << Shift) & Mask));
}

void Machine::AttachSidebandPort (uint8_t Port, SidebandTarget *Target)
{
  mSbPorts[Port] = Target;
  // The register file of the port is destroyed, so pointers obtained earlier from SidebandFile for
  // it become invalid. The target itself is not owned here.
  mSbFiles.erase (Port);
}

// An attached target takes precedence. Otherwise the first access, even a read, creates the port's
// register file.
SidebandTarget &Machine::SidebandPort (uint8_t Port)
{
  auto  It = mSbPorts.find (Port);
  if (It != mSbPorts.end ()) {
    return *It->second;
  }
  auto  &File = mSbFiles[Port];
  if (!File) {
    File = std::make_unique<SidebandRegisterFile> ();
  }
  return *File;
}

SidebandRegisterFile *Machine::SidebandFile (uint8_t Port)
{
  // With a target attached, the object is not known to be a register file and the cast below would
  // be invalid, hence null.
  if (mSbPorts.count (Port)) {
    return nullptr;
  }
  return static_cast<SidebandRegisterFile *> (&SidebandPort (Port));
}

// ---------------------------------------------------------------------------
// The P2SB function: SBREG BAR, message engine registers, hide bit.
// ---------------------------------------------------------------------------

namespace {

// Splits a window offset into port (bits 16-23) and register (bits 0-15): 0xB202A0 is register
// 0x2A0 of port 0xB2. The 16 MB BAR thus gives each of 256 ports 64 KB.
class SbregWindow : public RegionHandler {
public:
  explicit SbregWindow (Machine &M) : mMachine (M) {}

  uint64_t Read (uint64_t Offset, unsigned Width) override
  {
    // Ports are accessed by at most a dword, so a quadword becomes two accesses, low half first.
    if (Width == 8) {
      return Read (Offset, 4) | ((uint64_t)Read (Offset + 4, 4) << 32);
    }
    Name (Offset);
    return mMachine.SidebandPort ((uint8_t)(Offset >> 16)).Read ((uint32_t)(Offset & 0xFFFF), Width);
  }

  void Write (uint64_t Offset, unsigned Width, uint64_t Value) override
  {
    if (Width == 8) {
      Write (Offset, 4, (uint32_t)Value);
      Write (Offset + 4, 4, (uint32_t)(Value >> 32));
      return;
    }
    Name (Offset);
    mMachine.SidebandPort ((uint8_t)(Offset >> 16)).Write ((uint32_t)(Offset & 0xFFFF), Width, (uint32_t)Value);
  }

private:
  void Name (uint64_t Offset)
  {
    char  Text[24];
    std::snprintf (Text, sizeof (Text), "sideband/0x%02X", (unsigned)((Offset >> 16) & 0xFF));
    mMachine.NameAccess (Text);
  }

public:

private:
  Machine  &mMachine;
};

// Adds the message engine, the hide bit and HPET base selection to a plain function. The window
// handler is a member, so it lives as long as the BAR that points to it.
class P2sbFunction : public PciFunction {
public:
  P2sbFunction (Machine &M, uint16_t DeviceId)
    : PciFunction ("p2sb", 0x8086, DeviceId, 0x058000, 0x21), mMachine (M), mWindow (M)
  {
    DefineBar (0, BarKind::Mem64, 16ULL << 20, &mWindow);
    for (uint32_t Offset = 0x40; Offset < 0xD0; Offset += 4) {
      SetRwMask (Offset, 4, 0xFFFFFFFF);
    }
    SetRwMask (0xD0, 4, 0xFFFFFFFF);       // address
    SetRwMask (0xD4, 4, 0xFFFFFFFF);       // data
    SetRwMask (0xD8, 2, 0xFF80);           // opcode and posted; busy and response are the engine's
    SetRwMask (0xDA, 2, 0xFFFF);           // routing id
    SetRwMask (0xDC, 4, 0xFFFFFFFF);       // extended address
    SetRwMask (0xE0, 4, 0xFFFFFF00);       // byte 0xE1: hide; 0xE2, 0xE3 control
    for (uint32_t Offset = 0xE4; Offset < 0x100; Offset += 4) {
      SetRwMask (Offset, 4, 0xFFFFFFFF);
    }
  }

  uint32_t ConfigRead (uint32_t Offset, unsigned Width) override
  {
    if (!Hidden () && Offset <= 0xD8 && Offset + Width > 0xD8 && mBusyLeft > 0) {
      //
      // Each poll of the status while busy brings completion closer.
      //
      if (--mBusyLeft == 0) {
        Complete ();
      }
    }
    return PciFunction::ConfigRead (Offset, Width);
  }

  void ConfigWrite (uint32_t Offset, unsigned Width, uint32_t Value) override
  {
    // The start bit is taken from the written value, because bit 0 is outside the RW mask and the
    // base class would not store it.
    bool  Start = Offset <= 0xD8 && Offset + Width > 0xD8 && ((Value >> (8 * (0xD8 - Offset))) & 1) != 0;

    PciFunction::ConfigWrite (Offset, Width, Value);
    if (Offset <= 0xE1 && Offset + Width > 0xE1) {
      SetHidden ((Get8 (0xE1) & 1) != 0);
    }
    if (Offset <= 0x60 && Offset + Width > 0x60 && (Get8 (0x60) & 0x80) != 0) {
      // HPET configuration: with the enable bit 7, bits 0-1 select the
      // 4 KB block at 0xFED00000 + n x 0x1000 where the HPET decodes.
      mMachine.SetHpetBase (0xFED00000ULL + 0x1000ULL * (Get8 (0x60) & 3));
    }
    // A start while a message is still in progress is ignored. Set8 then raises the busy bit past
    // the mask, and a poll count of 0 completes the message within this write.
    if (Start && (Get8 (0xD8) & 1) == 0) {
      Set8 (0xD8, (uint8_t)(Get8 (0xD8) | 1));
      mBusyLeft = mMachine.SidebandBusyPolls ();
      if (mBusyLeft == 0) {
        Complete ();
      }
    }
  }

private:
  void Complete ()
  {
    mMachine.CompleteSidebandMessage (*this);
  }

  Machine      &mMachine;
  SbregWindow  mWindow;
  unsigned     mBusyLeft = 0;
};

}  // namespace

void Machine::CompleteSidebandMessage (PciFunction &P2sb)
{
  SidebandMessage  Msg;
  uint32_t         Address = P2sb.Get32 (0xD0);
  uint16_t         Status  = P2sb.Get16 (0xD8);
  uint16_t         Rid     = P2sb.Get16 (0xDA);
  uint8_t          Response;

  Msg.Port       = (uint8_t)(Address >> 24);
  // The extended address supplies the upper half: 0x1 there with 0x01F4 in the address register
  // gives 0x000101F4.
  Msg.Offset     = (Address & 0xFFFF) | (P2sb.Get32 (0xDC) << 16);
  Msg.Opcode     = (uint8_t)(Status >> 8);
  Msg.FunctionId = (uint8_t)Rid;
  Msg.Bar        = (uint8_t)((Rid >> 8) & 7);
  Msg.Data       = P2sb.Get32 (0xD4);
  // An injected response replaces the call to the target, so the message has no effect on the
  // port, but it is still logged below.
  if (mSbInjectCount > 0) {
    mSbInjectCount--;
    Response = mSbInjectStatus & 3;
  } else {
    Response = SidebandPort (Msg.Port).Message (Msg) & 3;
  }
  // Data is returned for successful reads; otherwise the data register keeps what software put
  // there.
  if (Response == 0 && (Msg.Opcode == kSbMemRead || Msg.Opcode == kSbCfgRead || Msg.Opcode == kSbPrivRead)) {
    P2sb.Set32 (0xD4, Msg.Data);
  }
  mSbMessages.push_back (Msg);
  // Clears busy (bit 0) and the old response (bits 1-2), then stores the new one: response 1
  // appears as 0x2. Set16 is needed since these bits are read-only to software.
  P2sb.Set16 (0xD8, (uint16_t)((Status & ~0x7u) | ((uint16_t)Response << 1)));
}

std::shared_ptr<PciFunction> MakeP2sbFunction (Machine &M, uint16_t DeviceId)
{
  return std::make_shared<P2sbFunction> (M, DeviceId);
}

}  // namespace emu
