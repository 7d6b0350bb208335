/** @file
  The ME's PCI functions: HECI circular buffers, the ready/reset
  handshake, the doorbell, the D0i3 register.
**/
#include <Devices/HeciFunctions.h>

namespace emu {

namespace {

constexpr uint32_t  kIs    = 1u << 1;
constexpr uint32_t  kIg    = 1u << 2;
constexpr uint32_t  kReady = 1u << 3;
constexpr uint32_t  kReset = 1u << 4;

constexpr uint32_t  kD0i3Cip  = 1u << 0;
constexpr uint32_t  kD0i3Bit  = 1u << 2;

}  // namespace

// The four pointers run freely through 0-255 and are reduced modulo the depth only when indexing.
// Equal pointers mean empty, and the fill is the 8-bit difference: write 2 and read 254 give 4.
// Indexing stays continuous across the wrap only if the depth divides 256.
struct HeciFunctions::Heci {
  unsigned               Number;
  std::unique_ptr<Bar>   Handler;
  unsigned               HostDepth, MeDepth;
  std::vector<uint32_t>  HostBuffer, MeBuffer;
  uint8_t                HostRead = 0, HostWrite = 0;   // pointers of the host buffer
  uint8_t                MeRead = 0, MeWrite = 0;       // pointers of the ME buffer
  uint32_t               HostFlags = 0;                 // bits 0-4 of host control
  bool                   MeReady = false, MeReset = false;
  uint32_t               D0i3 = 0;
  unsigned               D0i3Busy = 0;
  unsigned               Doorbells = 0;
  unsigned               DrainIn = 0;                   // BAR accesses until the ME takes the fragments (0: none due)
};

// Keeps a reference to its Heci, which stays valid because each one is allocated separately and
// does not move when mHeci grows.
class HeciFunctions::Bar : public RegionHandler {
public:
  Bar (HeciFunctions &Owner, Heci &H) : mOwner (Owner), mH (H) {}

  // Access runs first, so the register value already reflects the peer's poll and any drain that
  // falls due on this read. Only exact offsets are decoded; Width is ignored.
  uint64_t Read (uint64_t Offset, unsigned Width) override
  {
    mOwner.Access (mH);
    switch (Offset) {
      case 0x04:
        return mOwner.HostControl (mH.Number);
      case 0x08:
        // An empty buffer reads as all ones and the read pointer stays put.
        if (mH.MeRead == mH.MeWrite) {
          return 0xFFFFFFFFu;
        }
        return mH.MeBuffer[mH.MeRead++ % mH.MeDepth];
      case 0x0C:
        return mOwner.MeControl (mH.Number);
      case 0x800:
        // The in-progress bit clears on the read that brings the count to 0. With D0i3BusyReads 2,
        // the first read still shows it and the second does not.
        if (mH.D0i3Busy > 0 && --mH.D0i3Busy == 0) {
          mH.D0i3 &= ~kD0i3Cip;
        }
        return mH.D0i3;
      default:
        return 0;
    }
  }

  void Write (uint64_t Offset, unsigned Width, uint64_t Value) override
  {
    mOwner.Access (mH);
    uint32_t  V = (uint32_t)Value;
    switch (Offset) {
      case 0x00:
        if ((uint8_t)(mH.HostWrite - mH.HostRead) < mH.HostDepth) {
          mH.HostBuffer[mH.HostWrite % mH.HostDepth] = V;
          mH.HostWrite++;
        } else {
          mOwner.mMachine->Fail ("heci " + std::to_string (mH.Number) + ": host wrote into a full buffer");
        }
        break;
      case 0x04: {
        uint32_t  Flags = mH.HostFlags;
        // The host can clear the interrupt status but never set it, since that bit survives only
        // from the old flags. With flags 0x0A, writing 0x0A leaves 0x08. The interrupt-generate
        // bit is not stored and reads back as 0.
        Flags &= ~(V & kIs);                                 // write 1 to clear
        Flags  = (Flags & kIs) | (V & (1u | kReady | kReset));
        // Reset wins over a ready bit in the same write. It empties the host buffer and cancels a
        // waiting drain; the ME buffer is left to ResetMeBuffer.
        if ((V & kReset) != 0) {
          Flags &= ~kReady;
          mH.HostRead = mH.HostWrite = 0;
          mH.DrainIn  = 0;
        }
        mH.HostFlags = Flags;
        // A doorbell rung with reset set reports a reset to the peer instead of draining.
        // Otherwise the drain happens at once or after DrainLagAccesses further accesses; with a
        // lag of 1, the next access triggers it. Ringing again during the wait does not restart
        // the count.
        if ((V & kIg) != 0) {
          mH.Doorbells++;
          if ((Flags & kReset) != 0) {
            if (mOwner.mPeer != nullptr) {
              mOwner.mPeer->HostReset (mH.Number);
            }
          } else if (mOwner.DrainLagAccesses == 0) {
            mOwner.Drain (mH);
          } else if (mH.DrainIn == 0) {
            mH.DrainIn = mOwner.DrainLagAccesses;
          }
        }
        break;
      }
      case 0x800:
        // The host cannot write the in-progress bit. It is set by the model, and drops at once
        // when no busy reads are configured.
        mH.D0i3     = V & ~kD0i3Cip;
        mH.D0i3    |= kD0i3Cip;
        mH.D0i3Busy = mOwner.D0i3BusyReads;
        if (mH.D0i3Busy == 0) {
          mH.D0i3 &= ~kD0i3Cip;
        }
        break;
      default:
        break;
    }
  }

private:
  HeciFunctions  &mOwner;
  Heci           &mH;
};

HeciFunctions::HeciFunctions (bool Lp, unsigned HostDepth, unsigned MeDepth)
  : Device ("heci"), mLp (Lp), mHostDepth (HostDepth), mMeDepth (MeDepth)
{
}

HeciFunctions::~HeciFunctions () = default;

void
HeciFunctions::Attach (Machine &M)
{
  Device::Attach (M);
  const uint16_t  Base = mLp ? 0x9D3A : 0xA13A;
  // The device IDs are consecutive, so the LP variant uses 0x9D3A to 0x9D3E. Only the HECI
  // functions get buffers and a BAR; the others get just a config function.
  for (unsigned N = 0; N < 5; N++) {
    auto  F = std::make_shared<PciFunction> ("me-function-" + std::to_string (N), 0x8086, (uint16_t)(Base + N),
                                             IsHeci (N) ? 0x078000 : 0x070002, 0x21);
    F->SetRwMask (0x04, 2, 0x0006);
    if (IsHeci (N)) {
      auto  H        = std::make_unique<Heci> ();
      H->Number      = N;
      H->HostDepth   = mHostDepth;
      H->MeDepth     = mMeDepth;
      H->HostBuffer.assign (mHostDepth, 0);
      H->MeBuffer.assign (mMeDepth, 0);
      H->Handler     = std::make_unique<Bar> (*this, *H);
      F->DefineBar (0, BarKind::Mem64, 0x1000, H->Handler.get ());
      F->SetRwMask (0xA0, 4, 0xFFFFFFFFu);
      F->Set32 (0x40, 0x00000005);        // normal state, no error, operation mode 0
      F->Set32 (0x48, 0x00000100);        // processor check done, not replaced
      // mHeci owns the handler whose raw pointer went to DefineBar, so entries must live as long
      // as the function can be accessed.
      mHeci.push_back (std::move (H));
    } else {
      F->SetRwMask (0x54, 1, 0x03);
    }
    mFunctions[N] = F;
    M.AddPciFunction (0, 22, (uint8_t)N, F);
  }
  // Runs last because it goes through mHeci to make the ME ready.
  Reset (ResetKind::Cold);
}

// Treats each kind of reset alike. Buffer contents may stay, as equal pointers already mean empty,
// and the doorbell count carries on.
void
HeciFunctions::Reset (ResetKind Kind)
{
  for (auto &H : mHeci) {
    H->HostRead = H->HostWrite = H->MeRead = H->MeWrite = 0;
    H->HostFlags = 0;
    H->MeReady   = true;
    H->MeReset   = false;
    H->D0i3      = D0i3AtReset ? kD0i3Bit : 0;
    H->D0i3Busy  = 0;
    H->DrainIn   = 0;
  }
}

// Searches by number because mHeci holds only the HECI functions, so a position in it need not
// equal the function number. An unknown number fails the machine.
HeciFunctions::Heci *
HeciFunctions::Find (unsigned Number) const
{
  for (auto &H : mHeci) {
    if (H->Number == Number) {
      return H.get ();
    }
  }
  mMachine->Fail ("HECI function " + std::to_string (Number) + " does not exist");
}

// Covers the non-HECI functions too, and returns null instead of failing when the number is out of
// range.
PciFunction *
HeciFunctions::Function (unsigned Number) const
{
  return Number < mFunctions.size () ? mFunctions[Number].get () : nullptr;
}

// Called at the start of each BAR access, read or write, which makes accesses the clock for the
// delayed drain.
void
HeciFunctions::Access (Heci &H)
{
  if (mPeer != nullptr) {
    mPeer->Poll (H.Number);
  }
  if (H.DrainIn != 0 && --H.DrainIn == 0) {
    Drain (H);
  }
}

// Hands complete fragments to the peer, then signals the doorbell once, even if no fragment was
// complete.
void
HeciFunctions::Drain (Heci &H)
{
  if (NeverDrains) {
    return;
  }

  // Whole fragments only: a header and the dwords its length asks for.
  for (;;) {
    uint8_t  Filled = (uint8_t)(H.HostWrite - H.HostRead);
    if (Filled == 0) {
      break;
    }
    uint32_t  Header  = H.HostBuffer[H.HostRead % H.HostDepth];
    unsigned  Length  = (Header >> 16) & 0x1FF;
    // The header gives the length in bytes, rounded up here to dwords. Length 5 needs 2 data
    // dwords, so 3 entries including the header must be present. Anything less stays queued for a
    // later drain, as the read pointer has not moved yet.
    unsigned  Dwords  = (Length + 3) / 4;
    if (Filled < Dwords + 1) {
      break;
    }
    H.HostRead++;
    std::vector<uint8_t>  Data;
    for (unsigned i = 0; i < Dwords; i++) {
      uint32_t  D = H.HostBuffer[H.HostRead++ % H.HostDepth];
      // Unpacks the lowest byte first and drops the padding: length 5 takes four bytes from the
      // first dword and one from the second.
      for (unsigned b = 0; b < 4 && Data.size () < Length; b++) {
        Data.push_back ((uint8_t)(D >> (8 * b)));
      }
    }
    if (mPeer != nullptr) {
      mPeer->Fragment (H.Number, Header, Data);
    }
  }
  if (mPeer != nullptr) {
    mPeer->Doorbell (H.Number);
  }
}

unsigned HeciFunctions::MeDepth (unsigned Number) const { return Find (Number)->MeDepth; }

unsigned
HeciFunctions::MeFree (unsigned Number) const
{
  Heci  *H = Find (Number);
  // The cast keeps the fill correct after the write pointer has wrapped past 255.
  return H->MeDepth - (uint8_t)(H->MeWrite - H->MeRead);
}

// Returns false and stores nothing when the buffer is full, so the caller has to retry after the
// host has read.
bool
HeciFunctions::MeWrite (unsigned Number, uint32_t Dword)
{
  Heci  *H = Find (Number);
  if (MeFree (Number) == 0) {
    return false;
  }
  H->MeBuffer[H->MeWrite % H->MeDepth] = Dword;
  H->MeWrite++;
  return true;
}

void HeciFunctions::SetMeReady (unsigned Number, bool Ready) { Find (Number)->MeReady = Ready; }
void HeciFunctions::SetMeResetBit (unsigned Number, bool Reset) { Find (Number)->MeReset = Reset; }
void HeciFunctions::RaiseHostInterrupt (unsigned Number) { Find (Number)->HostFlags |= kIs; }

// Takes a waiting drain now instead of after the remaining accesses. The count is zeroed first so
// that a callback from Drain cannot start the same drain again.
void
HeciFunctions::MeCatchUp (unsigned Number)
{
  Heci  *H = Find (Number);
  if (H->DrainIn != 0) {
    H->DrainIn = 0;
    Drain (*H);
  }
}

void
HeciFunctions::ResetMeBuffer (unsigned Number)
{
  Heci  *H = Find (Number);
  H->MeRead = H->MeWrite = 0;
}

// Moves only the pointer and writes no data, so the host sees entries holding whatever the buffer
// had before.
void
HeciFunctions::SetMeWritePointerAhead (unsigned Number, unsigned Ahead)
{
  Heci  *H = Find (Number);
  H->MeWrite = (uint8_t)(H->MeRead + Ahead);
}

// Packs flags, read pointer, write pointer and depth into one byte each, from the bottom up. Flags
// 0x08, read 1, write 3 and depth 32 give 0x20030108.
uint32_t
HeciFunctions::HostControl (unsigned Number) const
{
  Heci  *H = Find (Number);
  return H->HostFlags | ((uint32_t)H->HostRead << 8) | ((uint32_t)H->HostWrite << 16) | ((uint32_t)(H->HostDepth & 0xFF) << 24);
}

uint32_t
HeciFunctions::MeControl (unsigned Number) const
{
  Heci  *H = Find (Number);
  return (H->MeReady ? kReady : 0) | (H->MeReset ? kReset : 0) | ((uint32_t)H->MeRead << 8) | ((uint32_t)H->MeWrite << 16) |
         ((uint32_t)(H->MeDepth & 0xFF) << 24);
}

uint32_t HeciFunctions::D0i3Register (unsigned Number) const { return Find (Number)->D0i3; }
unsigned HeciFunctions::Doorbells (unsigned Number) const { return Find (Number)->Doorbells; }

}  // namespace emu
