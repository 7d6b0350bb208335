/** @file
  The memory controller's test engine (registers per channel, global
  start 0x4800 and status 0x4804):

    0x48A8 + 8 x ch   control: a channel takes part when bits 11 and 12
                      are set; the sub-sequences run are those from the
                      start pointer (bits 24-26) to the end pointer (bits
                      28-30);
    0x4808 + 0x28 x ch + 4 x i   sub-sequence i: bits 0-7 the number of
                      cache lines, n OR 0x80 for n (linear) or e for 2^e;
                      bits 22-25 the kind (1 write, others read and
                      compare); bit 27 set: it starts at the start
                      address, clear: where the last one stopped;
    0x49A0 + 4 x ch   loop count: how often the sub-sequences run, 0 for
                      ever (until a stop write);
    0x48D8 / 0x48E8 + 8 x ch     start and wrap address (column bits
                      3-11, row bits 24-41, bank bits 48-55, rank-list
                      entry bits 56-63); wrap bits 56-58 the rank-list
                      length - 1;
    0x4910 + 8 x ch   per field an increment (the amount added: column
                      bits 3-10 in lines, row bits 20-31, bank bits 38-41,
                      rank bits 52-54) and its rate (every so many lines:
                      column bits 12-16, row 32-35, bank 44-48, rank
                      56-60; with the field's linear bit (19, 37, 51, 63)
                      set the value + 1 lines, clear 2^value): a field
                      that would pass its wrap address starts again at
                      its start address;
    0x4930 + 4 x ch   rank list, 4 bits an entry;
    0x4200 + 0x400 x ch          data pattern: fields A (bits 8-13) and
                      B (bits 16-21) both 0 write zeros;
    0x4800            a write with bit 0 starts every channel; bit 2 clears
                      the error state (also without a start); bit 1
                      without bit 0 stops a run and reports it done;
    0x4300 + 4 x i    error counter i (bits 0-22): with bit 8 of its
                      selection 0x4360 + 4 x i the lane of bits 0-6, else
                      the whole channel; it holds the largest count one
                      rank's read showed since the clearing;
    0x4340 / 0x4344   per-bit error flags of bytes 0-3 / 4-7 (byte b at
                      bits 8b), 0x4348 bits 0-7 those of the ECC byte;
    0x434C            per-byte error flags (bit b = byte b failed);
    0x4804            bits 0-1 errors of channel 0/1, bits 16-17 done,
                      which appear after reads of 0x4804 in proportion to
                      the lines the run covers (at least one); a run that
                      loops for ever is never done.

  Writes land in the DRAM model's cells the walk reaches, rank by rank of
  the list; reads compare against stuck bits there and the lanes a write of
  the same run garbled (a strobe outside the DRAM's capture window), per
  byte lane, and, with an eye attached, fail on the lanes whose sampling
  points lie outside their eyes.  The walk is followed exactly where each
  field's rate is a whole number of the faster fields' cycles (the
  engine's walks through a range); where the rates interleave otherwise
  the model takes every combination of the values each field reaches.  A
  wrap address beyond a rank's rows or columns fails the test
  (Machine::Fail when the engine is attached to a machine, else a message
  in Violations); bank numbers past the rank's banks reach the bank they
  have on its bank-address pins.
**/
#ifndef EMU_DEVICES_MC_TEST_ENGINE_H_
#define EMU_DEVICES_MC_TEST_ENGINE_H_

#include <Devices/Dram.h>

#include <string>
#include <vector>

namespace emu {

/// What the data eyes make of a test: a rank's run (samples the lanes
/// capture) and the byte lanes whose reads fail at the programmed timings.
class TestEngineEye {
public:
  virtual ~TestEngineEye () = default;
  virtual void     Ran (unsigned Channel, unsigned Rank) {}
  virtual uint16_t ReadErrors (unsigned Channel, unsigned Rank) { return 0; }
  /// Raises Counts[byte][bit] to the errors each bit of a rank's read shows
  /// (Written: the test wrote the data it reads).
  virtual void BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t Counts[9][8]) {}
};

/// One rank's geometry, as the test engine addresses it.
struct RankGeometry {
  unsigned  Banks = 16, Rows = 65536, Columns = 1024;
};

class McTestEngine : public McExtension {
public:
  McTestEngine (McRegisters &Mc, Dram &Devices, Machine *M = nullptr);

  void SetGeometry (unsigned Channel, unsigned Rank, const RankGeometry &G) { mGeometry[Channel & 1][Rank & 3] = G; }
  /// Reads also fail where the eye says the lane samples outside its window.
  void SetEye (TestEngineEye *Eye) { mEye = Eye; }

  /// Byte lanes that showed errors on a channel since the last clearing start.
  uint16_t ErrorLanes (unsigned Channel) const { return mErrorLanes[Channel & 1]; }
  /// Runs started, and the ranks each channel tested in the last one.
  unsigned Runs () const { return mRuns; }
  const std::vector<unsigned> &LastRanks (unsigned Channel) const { return mLastRanks[Channel & 1]; }
  const std::vector<std::string> &Violations () const { return mViolations; }
  /// A channel whose sequencer hangs: its runs start but never report done.
  bool  Hangs[2] = { false, false };

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;
  void BeforeRead (uint32_t Offset, unsigned Width) override;
  void AfterReset (ResetKind Kind) override;

private:
  McRegisters               &mMc;
  Dram                      &mDevices;
  Machine                   *mMachine;
  RankGeometry              mGeometry[2][4];
  TestEngineEye             *mEye = nullptr;
  uint16_t                  mErrorLanes[2] = { 0, 0 };
  uint32_t                  mBitCounts[2][9][8] = {};
  unsigned                  mDoneLeft[2] = { 0, 0 };
  bool                      mForever[2] = { false, false };   ///< a run with loop count 0 until the stop
  unsigned                  mRuns = 0;
  std::vector<unsigned>     mLastRanks[2];
  std::vector<std::string>  mViolations;

  void Run (unsigned Channel, bool Clear);
  void Stop ();
  void ClearErrors (unsigned Channel);
  void PublishErrors (unsigned Channel);
};

}  // namespace emu

#endif
