/** @file
  DRAM contents behind the controller's address decoder (see DramStore.h).
**/
#include <Devices/DramStore.h>
#include <Machine/Machine.h>

#include <algorithm>
#include <cstdio>

namespace emu {

namespace {

/// Column and bank bits of one DIMM organisation, from line bit 0 of the
/// DIMM address up: ColumnLineBits column bits (column bits 3 and up), then
/// the bank bits at the given offsets above them (-1: the device has no such
/// bit).  DDR3 and LPDDR3 have eight banks and no groups: bank-group bit 0
/// carries bank address bit 2.
struct BitLayout {
  unsigned  Type;              ///< 0 DDR4, 1 DDR3, 2 LPDDR3
  unsigned  Width;             ///< device width (0: any)
  // A row with this set matches only a DIMM whose EightGbit flag is set; a row without it accepts
  // either.
  bool      Ddr3EightGbit;
  unsigned  ColumnLineBits;
  // Offsets count from ColumnLineBits: on DDR4 x8 bank bit 0 is bit 7 + 2 = 9 of the DIMM's line
  // address.
  int       GroupBit[2], BankBit[2];
};

// Order matters, since Layout takes the first match: rows for a given width stand before the
// any-width row of the same type, which would otherwise hide them.
constexpr BitLayout  kBitLayouts[] = {
  { 0, 8,  false, 7, { 0, 1 },  { 2, 3 } },    // DDR4 x8: four bank groups of four banks
  { 0, 0,  false, 7, { 0, -1 }, { 1, 2 } },    // DDR4 x16: two groups of four
  { 1, 8,  true,  8, { 2, -1 }, { 0, 1 } },    // DDR3 8 Gb x8: 2048 columns
  { 1, 0,  false, 7, { 2, -1 }, { 0, 1 } },    // DDR3
  { 2, 16, false, 8, { 2, -1 }, { 0, 1 } },    // LPDDR3 x16: 2048 columns
  { 2, 0,  false, 7, { 2, -1 }, { 0, 1 } },    // LPDDR3 x32
};

struct DimmFields {
  // Capacity in 64-byte lines, not bytes.
  uint64_t  Lines;
  unsigned  Width;
  bool      TwoRanks, EightGbit;
};

// Unpacks one DIMM's half of a channel register: Shift 0 for the larger DIMM, 16 for the smaller.
// The size field counts GiB, and 1 GiB is 1 << 24 lines, so a field of 8 gives 2^27 lines. A zero
// size means an empty slot.
DimmFields Fields (uint32_t Register, unsigned Shift)
{
  uint32_t         F        = Register >> Shift;
  static const unsigned  kWidths[4] = { 8, 16, 32, 40 };
  return { (uint64_t)(F & 0x3F) << 24, kWidths[(F >> 8) & 3], (F & (1u << 10)) != 0, (F & (1u << 11)) != 0 };
}

// Returns a reference into the static table, so it stays valid. A type with no row, such as 3,
// gets the first DDR4 row.
const BitLayout &Layout (unsigned Type, const DimmFields &D)
{
  for (const auto &L : kBitLayouts) {
    if (L.Type == Type && (L.Width == 0 || L.Width == D.Width) && (!L.Ddr3EightGbit || D.EightGbit)) {
      return L;
    }
  }
  return kBitLayouts[0];
}

// Gives 4 for DDR4 x8 and 3 for the other layouts.
unsigned BankBits (const BitLayout &L)
{
  return (L.GroupBit[0] >= 0) + (L.GroupBit[1] >= 0) + (L.BankBit[0] >= 0) + (L.BankBit[1] >= 0);
}

/// The host bridge's map registers and where each one's lock bit is.
struct MapRegister {
  uint32_t  Offset;
  unsigned  Size;
  uint32_t  LockOffset;
  unsigned  LockBit;
};

// An entry's index is also its index in mLocks. The 16-byte entry at 0x70 has its lock in the
// upper half, bit 10 of 0x78; the others lock through their own bit 0.
constexpr MapRegister  kMapRegisters[] = {
  { 0xA0, 8, 0xA0, 0 },  { 0xA8, 8, 0xA8, 0 },  { 0x90, 8, 0x90, 0 },  { 0x98, 8, 0x98, 0 },
  { 0xBC, 4, 0xBC, 0 },  { 0x5C, 4, 0x5C, 0 },  { 0xB0, 4, 0xB0, 0 },  { 0xB4, 4, 0xB4, 0 },
  { 0x70, 16, 0x78, 10 }, { 0x50, 2, 0x50, 0 },
};

unsigned Bit (uint64_t Value, unsigned Position) { return (unsigned)(Value >> Position) & 1; }

// Rounds down, and returns 0 for both 0 and 1.
unsigned Log2 (uint64_t Value)
{
  unsigned  N = 0;
  while (Value > 1) {
    Value >>= 1;
    N++;
  }
  return N;
}

}  // namespace

// Narrows a system address in steps: undo the remap, pick the channel and its line C, pick the
// DIMM and its line D, then cut D into column, bank, rank and row. An address that no DIMM backs
// yields nullopt.
std::optional<DramLocation> DecodeDramAddress (const DecoderRegisters &R, uint64_t Address)
{
  // The host bridge's map: the remap window moves down onto the hole.
  bool  Remap = R.RemapBase >= (1ULL << 32) && R.RemapBase <= R.RemapLimit;
  // Must come before the range checks, because the window may lie at or above Tom. With Tolud
  // 0x80000000 and a window from 0x400000000, address 0x400001000 becomes 0x80001000. A base above
  // the limit turns the window off.
  if (Remap && Address >= R.RemapBase && Address <= R.RemapLimit) {
    Address -= R.RemapBase - R.Tolud;
  } else if ((Address >= R.Tolud && Address < (1ULL << 32)) || Address >= R.Tom) {
    return std::nullopt;
  }

  // Channel.
  uint64_t  Line    = Address >> 6;
  unsigned  Type    = R.InterChannel & 3;
  uint64_t  Smaller = (uint64_t)((R.InterChannel >> 12) & 0x7F) << 24;
  unsigned  Channel;
  uint64_t  C;
  // Stacked mode: the first Stacked lines go to one channel and the rest, rebased to zero, to the
  // other; bit 9 swaps the two.
  if ((R.InterChannel & (1u << 8)) != 0) {
    uint64_t  Stacked = 0x1000000ULL << ((R.InterChannel >> 24) & 7);
    Channel = (Line < Stacked ? 0 : 1) ^ Bit (R.InterChannel, 9);
    C       = Line < Stacked ? Line : Line - Stacked;
  } else {
    // Lines alternate between channels only while both have room, that is for twice the smaller
    // channel's size.
    if (Line < 2 * Smaller) {
      if ((R.Hash & (1u << 28)) != 0) {
        unsigned  Low  = (R.Hash >> 24) & 3;
        // Bit Low is forced into the mask so that the channel parity depends on it. That makes it
        // recoverable from the channel and the other bits, so dropping it from C below loses
        // nothing.
        uint64_t  Mask = ((R.Hash >> 6) & 0x3FFF) | (1u << Low);
        Channel = __builtin_parityll (Line & Mask & 0x3FFF);
        C       = ((Line & ~(1ULL << Low)) | ((Line & 1) << Low)) >> 1;
      } else {
        Channel = Line & 1;
        C       = Line >> 1;
      }
    } else {
      Channel = 0;
      C       = Line - Smaller;
    }
    Channel ^= Bit (R.InterChannel, 4);
  }

  // DIMM.
  uint32_t    A  = R.Intra[Channel];
  DimmFields  L  = Fields (R.Dimms[Channel], 0);
  DimmFields  S  = Fields (R.Dimms[Channel], 16);
  bool        Interleave = (A & ((1u << 4) | (1u << 24))) != 0;
  bool        Enhanced   = (A & (1u << 8)) != 0;
  unsigned    Choice;
  uint64_t    D;
  // Without interleaving the larger DIMM fills first and the smaller follows. With it, this branch
  // takes what lies past the shared zone, which belongs to the larger DIMM; an empty smaller DIMM
  // makes that zone zero lines long.
  if (!Interleave || C >= 2 * S.Lines) {
    uint64_t  Below = Interleave ? S.Lines : 0;
    if (C < L.Lines + Below) {
      Choice = 0;
      D      = C - Below;
    } else if (!Interleave && C < L.Lines + S.Lines) {
      Choice = 1;
      D      = C - L.Lines;
    } else {
      return std::nullopt;
    }
  } else {
    const BitLayout  &Ll = Layout (Type, L), &Sl = Layout (Type, S);
    // The select bit sits above the column and bank bits of both DIMMs, hence the maximum. For two
    // DDR4 x8 DIMMs it is bit 11: C = 0x1800 selects the smaller DIMM, and removing the bit leaves
    // D = 0x800.
    unsigned         P1  = std::max (Ll.ColumnLineBits + BankBits (Ll), Sl.ColumnLineBits + BankBits (Sl));
    Choice = Bit (C, P1) ^ (Enhanced ? Bit (C, P1 + 3) : 0);
    D      = (C & ((1ULL << P1) - 1)) | ((C >> (P1 + 1)) << P1);
  }

  const DimmFields  &Dimm = Choice == 0 ? L : S;
  const BitLayout   &Lay  = Layout (Type, Dimm);
  unsigned          Cbits = Lay.ColumnLineBits + BankBits (Lay);
  bool              RankBit = Interleave && Dimm.TwoRanks;
  // An interleaved rank bit lies between the bank bits and the row, pushing the row up by one.
  unsigned          RowStart = Cbits + (RankBit ? 1 : 0);

  DramLocation  Loc;
  Loc.Channel = Channel;
  Loc.Dimm    = Choice ^ Bit (A, 0);
  Loc.Column  = ((unsigned)(D & ((1u << Lay.ColumnLineBits) - 1)) << 3) | (unsigned)((Address >> 3) & 7);
  for (unsigned i = 0; i < 2; i++) {
    // Enhanced mode XORs the group bits with row bits 1 and 2, and the bank bits with row bits 3
    // and 4. The row itself is kept unhashed, so two lines cannot fall on the same cell through
    // this step.
    unsigned  Partner = Enhanced ? Bit (D, RowStart + 1 + i) : 0;
    if (Lay.GroupBit[i] >= 0) {
      Loc.BankGroup |= (Bit (D, Lay.ColumnLineBits + Lay.GroupBit[i]) ^ Partner) << i;
    }
    Partner = Enhanced ? Bit (D, RowStart + 3 + i) : 0;
    if (Lay.BankBit[i] >= 0) {
      Loc.Bank |= (Bit (D, Lay.ColumnLineBits + Lay.BankBit[i]) ^ Partner) << i;
    }
  }

  if (RankBit) {
    Loc.Rank = Bit (D, Cbits) ^ (Enhanced ? Bit (D, RowStart) : 0);
  } else if (Dimm.TwoRanks) {
    // Without rank interleaving the rank is the top bit of D, which exists as a single bit only
    // for a power-of-two size: 2^27 lines put it at bit 26.
    if (Dimm.Lines == 0 || (Dimm.Lines & (Dimm.Lines - 1)) != 0) {
      return std::nullopt;
    }
    Loc.Rank = Bit (D, Log2 (Dimm.Lines) - 1);
  }

  // The mask is rows per rank minus one, which also strips a rank bit left on top. A single-rank
  // DDR4 x8 DIMM of 2^27 lines has 2^27 >> 11 = 65536 rows.
  Loc.Row = (uint32_t)((D >> RowStart) & ((Dimm.Lines >> (Cbits + (Dimm.TwoRanks ? 1 : 0))) - 1));
  if (Type >= 2 && 3 * (Dimm.Lines + Smaller) / 4 == (R.Tom >> 6) && (Loc.Row & 0x6000) == 0x6000) {
    return std::nullopt;         // three-quarter-density LPDDR3 has no such rows
  }
  return Loc;
}

// On failure *Value is left untouched and the message becomes the last entry of mFaults, which the
// CPU paths pass on.
bool DramStore::Read64 (const DecoderRegisters &R, uint64_t Address, uint64_t *Value)
{
  auto  At = DecodeDramAddress (R, Address & ~7ULL);
  if (!At) {
    char  Text[96];
    std::snprintf (Text, sizeof (Text), "read of 0x%llx reaches no DRAM", (unsigned long long)Address);
    mFaults.push_back (Text);
    return false;
  }

  auto      It   = mWords.find (*At);
  // A word not yet written gets its fill computed afresh and is not stored; the fill depends on
  // the location alone, so repeated reads agree.
  uint64_t  Word = It != mWords.end () ? It->second : PowerOnFill (*At);
  auto      Bad  = mStuck.find (*At);
  if (Bad != mStuck.end ()) {
    // The pair holds the mask of stuck bits first and their values second.
    Word = (Word & ~Bad->second.first) | Bad->second.second;
  }
  for (const auto &S : mStuckAt) {
    // These faults are kept by system address, so they are decoded with the caller's registers on
    // each read and move when the decoder changes. They are applied last and override mStuck on
    // the same bit.
    auto  Cell = DecodeDramAddress (R, S.Address);
    if (Cell && *Cell == *At) {
      Word = (Word & ~(1ULL << S.Bit)) | ((uint64_t)S.Value << S.Bit);
    }
  }
  *Value = Word;
  return true;
}

// Stores the value as given; stuck bits take effect on reading.
bool DramStore::Write64 (const DecoderRegisters &R, uint64_t Address, uint64_t Value)
{
  auto  At = DecodeDramAddress (R, Address & ~7ULL);
  if (!At) {
    char  Text[96];
    std::snprintf (Text, sizeof (Text), "write of 0x%llx reaches no DRAM", (unsigned long long)Address);
    mFaults.push_back (Text);
    return false;
  }

  mWords[*At] = Value;
  return true;
}

// Bit must be below 64. Sticking the same bit again replaces its value: bit 3 stuck at 1 makes
// both words of the pair 8, and a stored 0 then reads as 8.
void DramStore::StickBit (const DramLocation &At, unsigned Bit, unsigned Value)
{
  auto  &S = mStuck[At];
  S.first |= 1ULL << Bit;
  S.second = (S.second & ~(1ULL << Bit)) | ((uint64_t)(Value & 1) << Bit);
}

uint64_t DramStore::PowerOnFill (const DramLocation &At)
{
  // Not zero and not the same everywhere, as DRAM comes up.
  uint64_t  Seed = ((uint64_t)At.Row << 20) ^ ((uint64_t)At.Column << 4) ^ (At.Bank << 2) ^ At.BankGroup ^
                   ((uint64_t)At.Rank << 40) ^ ((uint64_t)At.Dimm << 41) ^ ((uint64_t)At.Channel << 42);
  Seed *= 0x9E3779B97F4A7C15ULL;
  // Multiplication carries differences upward only, so the high bits are folded back into the low
  // ones.
  return Seed ^ (Seed >> 29);
}

// Collects the host bridge's map as it stands now and the controller values that mMc reports as
// applied. Without a machine it returns a default DecoderRegisters.
DecoderRegisters DramStore::Registers () const
{
  DecoderRegisters  R;
  Machine           *M = GetMachine ();
  if (M == nullptr) {
    return R;
  }

  auto  Hb64 = [M] (uint32_t Offset) {
    return M->PciRead (0, 0, 0, Offset, 4) | ((uint64_t)M->PciRead (0, 0, 0, Offset + 4, 4) << 32);
  };
  R.Tolud      = M->PciRead (0, 0, 0, 0xBC, 4) & 0xFFF00000u;
  R.RemapBase  = Hb64 (0x90) & 0x7FFFF00000ULL;
  // The register names the last MiB of the window, so the low 20 bits are filled with ones to make
  // the limit inclusive.
  R.RemapLimit = (Hb64 (0x98) & 0x7FFFF00000ULL) | 0xFFFFF;
  R.Tom        = Hb64 (0xA0) & 0x7FFFF00000ULL;
  R.InterChannel = mMc.Applied32 (0x5000);
  R.Hash         = mMc.Applied32 (0x5024);
  for (unsigned C = 0; C < 2; C++) {
    R.Intra[C] = mMc.Applied32 (0x5004 + 4 * C);
    R.Dimms[C] = mMc.Applied32 (0x500C + 4 * C);
  }
  return R;
}

void DramStore::Attach (Machine &M)
{
  static_assert (sizeof (kMapRegisters) / sizeof (kMapRegisters[0]) == kMapLocks);
  Device::Attach (M);
  PciFunction  *Host = M.FindPciFunction (0, 0, 0);
  if (Host == nullptr) {
    return;
  }

  // The earlier hook is kept and called after the guard, so it finds locked registers already
  // restored. The new hook captures this, so the store must outlive its use.
  auto  Previous = Host->OnConfigWrite;
  Host->OnConfigWrite = [this, Host, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
    GuardMapWrite (*Host, Offset, Width);
    if (Previous) {
      Previous (Offset, Width, Value);
    }
  };
}

/// After a configuration write: a locked register takes its old bytes back
/// (the write is recorded), and a lock bit just set locks its register.
void DramStore::GuardMapWrite (PciFunction &Host, uint32_t Offset, unsigned Width)
{
  for (unsigned i = 0; i < kMapLocks; i++) {
    const MapRegister  &R = kMapRegisters[i];
    MapLock            &L = mLocks[i];
    // Half-open overlap test, so a partial write counts too: two bytes at 0xBE hit the register at
    // 0xBC.
    bool               Hit = Offset < R.Offset + R.Size && Offset + Width > R.Offset;
    if (L.Locked && Hit) {
      for (unsigned b = 0; b < R.Size; b++) {
        Host.Set8 (R.Offset + b, L.Bytes[b]);
      }
      mLockedWrites.push_back (Offset);
    } else if (!L.Locked && ((Host.Get32 (R.LockOffset) >> R.LockBit) & 1) != 0) {
      // The snapshot is taken after the write that set the lock, so values arriving with the lock
      // bit are the ones kept.
      L.Locked = true;
      for (unsigned b = 0; b < R.Size; b++) {
        L.Bytes[b] = Host.Get8 (R.Offset + b);
      }
    }
  }
}

// Follow runs last so that the windows match the decoder state left by the reset.
void DramStore::Reset (ResetKind Kind)
{
  // Every reset of the processor's uncore opens the map's locks again.
  for (auto &L : mLocks) {
    L.Locked = false;
  }
  // The controller forgets its decoder; the cells keep their charge unless power goes.
  if (Kind == ResetKind::Cold || Kind == ResetKind::Global || Kind == ResetKind::Shutdown) {
    PowerLoss ();
  }
  Follow ();
}

void DramStore::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  // Until the windows are placed, the host bridge's map may still be
  // coming (it is written between the controller's writes).
  bool  Placed = mLow >= 0 || mHigh >= 0;
  if (!Placed && (mMc.Applied32 (0x500C) != 0 || mMc.Applied32 (0x5010) != 0)) {
    Follow ();
  }
}

void DramStore::AfterUpdate ()
{
  // The decoder the controller took moves the windows.
  Follow ();
}

/// Places the CPU's DRAM windows where the host bridge's map says.
void DramStore::Follow ()
{
  Machine  *M = GetMachine ();
  if (M == nullptr) {
    return;
  }

  uint64_t  LowTop  = M->PciRead (0, 0, 0, 0xBC, 4) & 0xFFF00000u;
  uint64_t  HighTop = ((uint64_t)M->PciRead (0, 0, 0, 0xAC, 4) << 32) | (M->PciRead (0, 0, 0, 0xA8, 4) & 0xFFF00000u);
  bool      Programmed = mMc.Applied32 (0x500C) != 0 || mMc.Applied32 (0x5010) != 0;
  // With no DIMM on either channel both tops become zero, which removes the windows below.
  if (!Programmed) {
    LowTop = HighTop = 0;
  }

  // The machine passes offsets within a window, so each handler carries its base to rebuild the
  // system address.
  auto  Read  = [this] (uint64_t Base) {
    return [this, Base] (uint64_t Offset, unsigned Width) { return CpuRead (Base + Offset, Width); };
  };
  auto  Write = [this] (uint64_t Base) {
    return [this, Base] (uint64_t Offset, unsigned Width, uint64_t Value) { CpuWrite (Base + Offset, Width, Value); };
  };
  constexpr uint64_t  kOneMb = 1ULL << 20, kFourGb = 1ULL << 32;
  // Remaps only when the top has moved. The old window goes first, and a top at or below the base
  // leaves none.
  if (LowTop != mLowTop) {
    if (mLow >= 0) {
      M->Unmap (mLow);
      mLow = -1;
    }
    if (LowTop > kOneMb) {
      mLow = M->MapMmio (kOneMb, LowTop - kOneMb, "dram", Read (kOneMb), Write (kOneMb));
      M->MarkMemory (mLow);
    }
    mLowTop = LowTop;
  }
  if (HighTop != mHighTop) {
    if (mHigh >= 0) {
      M->Unmap (mHigh);
      mHigh = -1;
    }
    if (HighTop > kFourGb) {
      mHigh = M->MapMmio (kFourGb, HighTop - kFourGb, "dram", Read (kFourGb), Write (kFourGb));
      M->MarkMemory (mHigh);
    }
    mHighTop = HighTop;
  }
}

// Splits the access at 8-byte boundaries and joins the parts little-endian. Four bytes at 0x1006
// take two from the top of one word and two from the next, placed at bit 16. Width must not exceed
// 8.
uint64_t DramStore::CpuRead (uint64_t Address, unsigned Width)
{
  uint64_t  Value = 0;
  for (unsigned Done = 0; Done < Width;) {
    uint64_t  At    = Address + Done;
    unsigned  Shift = (unsigned)(At & 7) * 8;
    unsigned  Take  = std::min<unsigned> (Width - Done, 8 - (unsigned)(At & 7));
    uint64_t  Word  = 0;
    if (!Read64 (Registers (), At & ~7ULL, &Word)) {
      GetMachine ()->Fail (mFaults.back ());
    }
    // Eight bytes need their own case, as shifting a 64-bit value by 64 is undefined.
    uint64_t  Mask = Take == 8 ? ~0ULL : ((1ULL << (8 * Take)) - 1);
    Value |= ((Word >> Shift) & Mask) << (8 * Done);
    Done += Take;
  }
  return Value;
}

void DramStore::CpuWrite (uint64_t Address, unsigned Width, uint64_t Value)
{
  // Read once, so the read and write halves of each merge use the same decoder.
  DecoderRegisters  R = Registers ();
  for (unsigned Done = 0; Done < Width;) {
    uint64_t  At    = Address + Done;
    unsigned  Shift = (unsigned)(At & 7) * 8;
    unsigned  Take  = std::min<unsigned> (Width - Done, 8 - (unsigned)(At & 7));
    uint64_t  Word  = 0;
    uint64_t  Mask  = (Take == 8 ? ~0ULL : ((1ULL << (8 * Take)) - 1)) << Shift;
    // Merges the new bytes into the current word: 0xAB at 0x1003 uses mask 0xFF000000 and leaves
    // the other bytes. The word comes through Read64, so any stuck bits it shows in those bytes
    // are stored as well.
    if (!Read64 (R, At & ~7ULL, &Word) ||
        !Write64 (R, At & ~7ULL, (Word & ~Mask) | (((Value >> (8 * Done)) << Shift) & Mask))) {
      GetMachine ()->Fail (mFaults.back ());
    }
    Done += Take;
  }
}

}  // namespace emu
