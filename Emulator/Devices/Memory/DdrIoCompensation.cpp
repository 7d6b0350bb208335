/** @file
  The DDR I/O compensation engine and reference-voltage generator.
**/
#include <Devices/DdrIoCompensation.h>

#include <cmath>

namespace emu {

namespace {

constexpr uint32_t  kRegisterUpdate = 0x5F08;
constexpr uint32_t  kUpdateGo       = 1u << 8;
constexpr uint32_t  kTargetsA       = 0x3A14;
constexpr uint32_t  kTargetsB       = 0x3A18;
constexpr uint32_t  kGenerator      = 0x84;
constexpr uint32_t  kGeneratorAll[] = { 0x3084, 0x3684 };

constexpr unsigned  kScale[5] = { 0x60, 0x40, 0x40, 0x40, 0x40 };

// Reads a two's-complement field of Width bits: with 7 bits, 0x3F is 63 and 0x7F is 127 - 128 =
// -1.
int Signed (uint32_t Value, unsigned Width)
{
  return (Value & (1u << (Width - 1))) ? (int)Value - (1 << Width) : (int)Value;
}

uint32_t Rail (long Value, uint32_t Max)
{
  return (Value < 0) ? 0 : ((Value > (long)Max) ? Max : (uint32_t)Value);
}

}  // namespace

void
DdrIoCompensation::AfterReset (ResetKind Kind)
{
  mPending = 0;
  mReference[0] = mReference[1] = mReference[2] = 0;
}

void
DdrIoCompensation::AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value)
{
  if ((Offset == kRegisterUpdate) && ((Value & kUpdateGo) != 0)) {
    Cycle ();
  } else if (Offset == kGenerator) {
    GeneratorWrite ((uint32_t)Value);
  } else if ((Offset == kGeneratorAll[0]) || (Offset == kGeneratorAll[1])) {
    // Either broadcast address is first copied to 0x84, because GeneratorWrite updates the done
    // bits in that register.
    mMc.Set32 (kGenerator, (uint32_t)Value);
    GeneratorWrite ((uint32_t)Value);
  }
}

void
DdrIoCompensation::BeforeRead (uint32_t Offset, unsigned Width)
{
  // The countdown runs before the value is read, so with DonePolls 2 the second read already shows
  // the done bits.
  if ((Offset == kGenerator) && (mPending != 0) && (--mPending == 0)) {
    mMc.Set32 (kGenerator, mMc.Get32 (kGenerator) | mPendingDone);
  }
}

// Takes a signed 7-bit reference for each generator whose enable bit is set and drops its done bit
// until the polls have run out. A write with no enable bit leaves references and countdown alone.
void
DdrIoCompensation::GeneratorWrite (uint32_t Value)
{
  static constexpr unsigned  Shift[3]  = { 14, 7, 0 };
  static constexpr uint32_t  Enable[3] = { 1u << 23, 1u << 22, 1u << 21 };
  static constexpr uint32_t  Done[3]   = { 1u << 30, 1u << 31, 1u << 29 };
  uint32_t  Cleared = 0;

  for (unsigned i = 0; i < 3; i++) {
    if ((Value & Enable[i]) != 0) {
      mReference[i] = Signed ((Value >> Shift[i]) & 0x7F, 7);
      Cleared |= Done[i];
    }
  }

  if (Cleared != 0) {
    mMc.Set32 (kGenerator, mMc.Get32 (kGenerator) & ~Cleared);
    mPendingDone = Cleared;
    mPending     = (DonePolls == 0) ? 0 : DonePolls;
    if (DonePolls == 0) {
      mMc.Set32 (kGenerator, mMc.Get32 (kGenerator) | Cleared);
    }
  }
}

// Turns the target codes into cell counts. Code 0 asks for the leg's own resistance; group 0 with
// field 0x10 is code -16, and (96 + 32) / (96 - 32) doubles it, which halves the cells needed.
void
DdrIoCompensation::Cycle ()
{
  static constexpr unsigned  Shift[5]    = { 15, 11, 20, 24, 28 };
  static constexpr unsigned  Width[5]    = { 5, 4, 4, 4, 4 };
  static constexpr unsigned  Resistor[5] = { 0, 1, 2, 2, 1 };
  uint32_t  A = mMc.Get32 (kTargetsA);
  uint32_t  B = mMc.Get32 (kTargetsB);
  uint32_t  Low[5], High[5], Slew[4];

  mCycles++;
  for (unsigned g = 0; g < 5; g++) {
    int     Code = Signed ((A >> Shift[g]) & ((1u << Width[g]) - 1), Width[g]);
    double  Leg  = (double)Resistors[Resistor[g]] / (Legs[g] == 0 ? 1 : Legs[g]);
    double  Z    = Leg * ((double)kScale[g] - 2.0 * Code) / ((double)kScale[g] + 2.0 * Code);
    double  Cells = (Z <= 0) ? 64.0 : CellOhms[g] / Z;
    if ((g == 0) && ((A & (1u << 3)) != 0)) {
      Cells *= 2;
    }

    Low[g]  = Rail (std::lround (Cells), 63);
    // High is one cell above Low, except at the rail, where both are 63.
    High[g] = Rail ((long)Low[g] + 1, 63);
  }

  for (unsigned s = 0; s < 4; s++) {
    uint32_t  Code = (B >> (5 * s)) & 0x1F;
    unsigned  n    = (Code & 0xF) + 1;
    // Bit 4 of the code picks the method. Code 0x03 gives n = 4 and 2 * 4 = 8 cells; code 0x13
    // also gives n = 4, but divides the unit interval by 4 and by the cell delay.
    long      Cells = ((Code & 0x10) != 0) ? std::lround ((double)UnitIntervalPs / n / (CellDelayPs == 0 ? 1 : CellDelayPs))
                                           : (long)(2 * n);
    Slew[s] = Rail (Cells, (s == 0 || s == 3) ? 31 : 63);
  }

  mMc.Set32 (0x3A00, Low[1] | (High[1] << 9) | (Slew[0] << 20) | (32u << 26));
  mMc.Set32 (0x3A04, Low[0] | (High[0] << 26));
  mMc.Set32 (0x3A08, Slew[1] | (Low[2] << 12) | (High[2] << 18));
  mMc.Set32 (0x3A0C, Slew[2] | (Low[3] << 12) | (High[3] << 18));
  mMc.Set32 (0x3A10, Slew[3] | (Low[4] << 11) | (High[4] << 17));
}

}  // namespace emu
