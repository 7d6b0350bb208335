/** @file
  The DDR I/O's analog calibration, as firmware sees it in the MCHBAR
  window:

  The compensation engine.  Firmware writes targets into 0x3A14 (groups
  0-4 as signed codes: group 0 bits 15-19, 1 bits 11-14, 2 bits 20-23, 3
  bits 24-27, 4 bits 28-31; bit 3 the range of group 0) and 0x3A18 (slew
  groups 5-8, 5 bits each from bit 0: bit 4 of a code selects cycle
  mode).  Nothing changes until an update cycle (0x5F08 bit 8); then the
  result codes in 0x3A00-0x3A10 show how many driver legs reach the
  asked impedance against the board's resistor:

      Z     = (R / legs) x (scale - 2 x code) / (scale + 2 x code)
      cells = CellOhms / Z  (group 0 twice that with the range bit set)

  with rails at 0 and 63 (pull-up codes one above the pull-down ones),
  and slew codes as delay cells: in cycle mode UI / (code + 1) over the
  cell delay, else 2 x (code + 1).

  The reference-voltage generator (lane register +0x84 of channel 0 lane
  0; a write of the broadcast 0x3684 reaches it too): three signed 7-bit
  offsets (bits 14-20, 7-13, 0-6) with enables (bits 23, 22, 21) and done
  flags (bits 30, 31, 29).  A write with an enable takes that field's
  offset and clears its done flag, which sets again after DonePolls reads.
**/
#ifndef EMU_DEVICES_DDR_IO_COMPENSATION_H_
#define EMU_DEVICES_DDR_IO_COMPENSATION_H_

#include <Devices/McRegisters.h>

#include <array>

namespace emu {

class DdrIoCompensation : public McExtension {
public:
  explicit DdrIoCompensation (McRegisters &Mc) : mMc (Mc) { mMc.AddExtension (this); }

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;
  void BeforeRead (uint32_t Offset, unsigned Width) override;
  void AfterReset (ResetKind Kind) override;

  /// The board: resistors of groups 0, 1 and 4, 2 and 3 (ohms); legs per group.
  std::array<unsigned, 3>  Resistors{ 200, 120, 100 };
  std::array<unsigned, 5>  Legs{ 2, 2, 5, 5, 3 };
  /// Ohms of one driver cell per group: a target of code 0 on this board reads 32.
  std::array<unsigned, 5>  CellOhms{ 3200, 1920, 640, 640, 1280 };
  unsigned  UnitIntervalPs = 417;
  unsigned  CellDelayPs = 7;

  /// Update cycles run so far, and the generator's offsets as taken.
  unsigned Cycles () const { return mCycles; }
  int ReferenceOffset (unsigned Target) const { return mReference[Target % 3]; }
  unsigned DonePolls = 3;

private:
  McRegisters  &mMc;
  unsigned     mCycles = 0;
  int          mReference[3] = { 0, 0, 0 };    ///< fields of targets 0, 1/3, 2
  unsigned     mPending = 0;
  uint32_t     mPendingDone = 0;

  void Cycle ();
  void GeneratorWrite (uint32_t Value);
};

}  // namespace emu

#endif
