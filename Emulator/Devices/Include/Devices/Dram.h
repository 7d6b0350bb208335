/** @file
  The DRAM devices behind the memory controller, one rank at a time (x4
  to x32 devices), as they see their pins:

    RESET_n        the PCH's DRAM-reset line (PWRM + 0x3C bit 26), through
                   PchPmcWindows::OnDramReset;
    CKE            0x4190 + 0x400 x channel bits 16-19, per rank;
    commands       the mode-register command register 0x4214 (+0x400 x
                   channel): kind 1/3 an LPDDR3 mode-register write, 0 a
                   mode-register read (four bytes in 0x4218), 2 a DDR4
                   per-DRAM write (bits 20-28 the devices to skip); busy
                   (bit 31) stays set for BusyReads reads of the register;
                   and the rank command queue: 0x41C0 bit 4 restarts it,
                   each 64-bit 0x41C8 write queues an entry (low: bank
                   bits 24-27, address bits 0-15; high: the command pins
                   bits 8-11 (ACT_n on DDR4, RAS_n, CAS_n, WE_n), chip
                   selects bits 0-3, active low), a write of 1 to 0x41D0
                   sends the queue; 0x4804 bit 16 + channel reports it
                   done after SequencerReads reads of 0x4804; a queued
                   command to a rank held in reset or with its clock
                   enable low sets bit channel of 0x4804 (an error) at
                   once.

  The odd rank of a mirrored DIMM sees the mirrored wiring (address bits
  3/4, 5/6, 7/8, on DDR4 also 11/13; bank bits 0/1; on DDR4 x4/x8 the bank
  groups), so only a value the controller pre-mirrored decodes right.

  Mode registers are kept per device and decoded as JEDEC defines them for
  DDR3, DDR4 (MR0-MR6; MR6 per device through per-DRAM addressability, a
  VrefDQ value taken only on leaving VrefDQ training mode)
  and LPDDR3 (MR1, 2, 3, 10, 11, 63 written; MR0 and the maker id in MR5
  read).  A write of the controller's power-down mode (0x4C40 bits 12-15:
  6 DLL off, 1 and 2 DLL on) is checked against every DDR3 rank's MR0 bit
  12 (precharge power-down exit: clear slow, DLL off; set fast, DLL on).  Mode-register reads come back on DQ through the board's byte and
  bit swizzle.  Every command reaches a JedecChecker, which fails the
  rules of reset, clock enable, mode-register order and spacing.  When a
  DDR3 or DDR4 rank is first initialised after power-up its mode
  registers are checked against the controller's timing registers (CL and
  CWL in 0x4070, WR in 0x4000; no additive latency), and the controller's
  activate timings (0x4000: tRCD/tRP, tRAS; 0x4004: tFAW, tRRD_L, tRRD_S;
  LPDDR3 also tRPab) and refresh timings (0x423C) against the rank's
  datasheet, within a clock of rounding.  An LPDDR3 rank is checked so at
  its first MR2 after each MR63 reset, and at every MR2 its read and write
  latencies (set A or B) against the controller's CL and CWL (the CWL field
  holds WL - 1).

  Write leveling and write capture.  Each rank and byte lane has a hidden
  write timing W, in the controller's write-delay codes (0x80 a clock): the
  strobe launch

      0x80 x (the rank's cycle field of 0x4278 + 0x400 x ch, bits 2r..2r+1,
              + 0x4278 bit 31) + the lane's strobe delay (lane register
              0x20 + 4 x rank, bits 9-17) - the clock's move

  at which the strobe meets the clock at the DRAM for the rank's write
  latency.  The clock's move is the change of its code since the timing
  was given, taken as the phase change nearest it (the codes wrap within
  a clock; clock codes at 0x180C + 0x100 x ch, 7 bits each: field r on
  DDR3 and DDR4, on LPDDR3 the field of the clock the lane is timed by).
  A rank is in write-leveling mode with MR1 bit 7 (DDR3, DDR4; its outputs
  on, MR1 bit 12 clear) or LPDDR3 MR2 bit 7; on DDR3 and DDR4 every other
  rank of the channel must have its outputs off, else the DQ lines carry
  two drivers (a broken rule, and the samples read low).  In leveling mode
  the lane (0x70 bit 5) launches its strobe half a clock late, so the
  leveling rank's sample of the clock, returned on DQ, reads high in the
  lane's sample register +0x60 (0x100; low 0x003) while the strobe delay
  of the rank the channel's lane control 0x3080 + 0x100 x ch selects
  (bits 22-23) lies in the half clock before W, and low in the other half.
  A lane's sample can be stuck high, or read high in only part of that
  half clock (the part nearest W).  Writes of the test engine are
  captured in the right clock only while the launch lies within a quarter
  clock (0x20) of W; on a lane given a timing by the fixture
  (SetWriteTiming) a write outside that garbles the lane's data, which the
  following reads of the same run see.  Lanes without one level against
  kDefaultWriteTiming and capture every write.

  LPDDR3 CA training.  MR41 (CA0-3 and CA5-8) or MR48 (CA4 and CA9) puts a
  rank into CA-training mode and MR42 takes it out.  A start of the test
  engine (0x4800 bit 0) on a channel taking part (0x48A8 + 8 x ch bits 11
  and 12) plays the rank command queue's first n + 1 entries, n being the
  number of bits set in bits 20-23 of the sequence word 0x41A4 + 0x400 x
  ch; a rank in the mode latches the CA values of the last entry that
  selects it (rising edge: the command's control bits 2, 1, 0, address
  bits 11-13 and 10 and bank bits 0-2 as CA0-9; falling edge: address
  bits 0-9) and returns them on DQ: a DRAM byte with an even number
  carries CA0-3 (MR48: CA4), an odd one CA5-8 (CA9), signal k = 2 x CA
  bit + edge (falling 1) on the controller bit the board's hidden per-lane
  permutation gives (SetCaPermutation).  A lane in CA-feedback mode (lane
  control 0x3080 + 0x100 x ch bit 3) reads the feedback in its sample
  register +0x60.  A latch outside the command eye (CommandInEye) reads
  0xFF; bytes with bit 1 of their DRAM byte set on x32 devices, and lanes
  no rank drives, read 0.  Mode-register commands outside the
  mode-register eye are not latched at all.

  MPR compare.  With lane control bit 0 set, a start of the test engine
  leaves each lane in receive mode (+0x70 bit 6) at 1 in +0x60 when the
  first rank of the channel's test list is in MPR readout (MR3 bit 2) and
  latches commands at the present codes, else at 0.
**/
#ifndef EMU_DEVICES_DRAM_H_
#define EMU_DEVICES_DRAM_H_

#include <Devices/McRegisters.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class DramType { Ddr4, Ddr3, Lpddr3 };

/// What a rank's devices saw, in order, with the virtual time.
struct DramEvent {
  enum Kind { ResetLow, ResetHigh, CkeOn, CkeOff, ModeRegisterSet, ModeRegisterWrite, Zq, Other };
  uint64_t  TimeNs = 0;
  unsigned  Channel = 0, Rank = 0;
  Kind      What = Other;
  unsigned  Mr = 0;           ///< mode register, or the command pins for Other
  uint32_t  Value = 0;        ///< value written; for Zq 1 = long (ZQCL / init), 0 short
};

/// The JEDEC initialisation rules of one DRAM type, applied to every rank.
class JedecChecker {
public:
  explicit JedecChecker (DramType Type) : mType (Type) {}
  void Observe (const DramEvent &Event);
  /// One line per broken rule, naming the rule, channel, rank and time.
  const std::vector<std::string> &Violations () const { return mViolations; }
  /// The clock period the DRAMs run at (0: not known; the rules counted in
  /// clocks then apply their nanosecond floors only).
  void SetClockPeriodPs (uint32_t Ps) { mTckPs = Ps; }
  /// A broken rule found outside the command stream (the rank's settings
  /// against the controller's).
  void Report (unsigned Channel, unsigned Rank, uint64_t TimeNs, const std::string &Rule);
  /// Called once per rank after power-up, when a DDR3 or DDR4 rank has had
  /// its whole mode-register sequence and the long ZQ calibration.
  std::function<void (unsigned Channel, unsigned Rank)>  OnRankInitialised;

private:
  struct RankState {
    unsigned  Step = 0;             ///< position in the initialisation sequence
    bool      Clocked = false;
    bool      DllReset = false;
    bool      LpReset = false, LpZqInit = false;
    bool      Initialised = false;  ///< OnRankInitialised was called
    uint64_t  CkeNs = 0;
    bool      SetOnce = false;      ///< a mode-register set since power-up
    uint64_t  LastSetNs = 0;
  };

  DramType                  mType;
  uint32_t                  mTckPs = 0;
  bool                      mResetLow = false, mEverReleased = false, mPoweredUp = false;
  uint64_t                  mResetLowNs = 0, mResetHighNs = 0;
  std::map<unsigned, RankState>  mRanks;
  std::vector<std::string>  mViolations;

  void Fail (const DramEvent &Event, const std::string &Rule);
};

/// One rank's devices.
struct DramRankSpec {
  DramType  Type = DramType::Ddr4;
  unsigned  DeviceWidth = 8;       ///< 4, 8, 16 or 32
  unsigned  Devices = 8;           ///< 9 with ECC
  bool      MirroredWiring = false;  ///< the odd rank of a mirrored DIMM
  uint8_t   MakerId = 0;           ///< LPDDR3 MR5
  // The datasheet's refresh times (0: not known, not checked).
  uint32_t  TrfcPs = 0;            ///< refresh cycle time, at least
  uint32_t  TrefiPs = 0;           ///< average refresh interval, at most
  // The datasheet's activate timings, each at least (0: not known, not checked).
  uint32_t  TrcdPs = 0, TrpPs = 0, TrasPs = 0;
  uint32_t  TrrdSPs = 0;           ///< activate to activate (DDR4: another bank group)
  uint32_t  TrrdLPs = 0;           ///< DDR4: activate to activate in the same bank group
  uint32_t  TfawPs = 0;            ///< four activates
  uint32_t  TrpabPs = 0;           ///< LPDDR3: all-bank precharge
  uint8_t   DeviceInfo = 0;        ///< LPDDR3 MR0 (bit 6: write latency set B supported)
};

/// The datasheet times a module's SPD image gives its devices (the
/// shortest of its standard and extended profiles: the part takes any of
/// them), in Spec's timing fields; LPDDR3 takes JEDEC's fixed tRAS, tFAW
/// and tRRD and the 3.9 us refresh interval.
void TakeSpdTimings (DramRankSpec &Spec, const std::vector<uint8_t> &Spd);

/// The board's routing of controller byte lanes and bits to DRAM DQ lines.
struct BoardSwizzle {
  std::array<uint8_t, 8>   DqsMap{ 0, 1, 2, 3, 4, 5, 6, 7 };    ///< DRAM byte of each controller lane
  std::array<uint8_t, 64>  DqMap{};                            ///< DRAM DQ line of each controller bit
};

/// A rank's mode registers decoded (DDR3 and DDR4); ohms 0 = off.
struct DecodedModeRegisters {
  unsigned  BurstLength = 0, CasLatency = 0, WriteRecovery = 0, CasWriteLatency = 0, AdditiveLatency = 0;
  bool      DllReset = false, DllEnabled = false, WriteLeveling = false, OutputsOff = false;
  unsigned  RttNom = 0, RttWr = 0, RttPark = 0;    ///< 0 off; DDR4 RTT_WR 0xFFFF = high impedance
  unsigned  WriteCommandLatency = 0, TccdL = 0, VrefDqCode = 0;
  bool      VrefTraining = false, AutoSelfRefresh = false, RefreshMode = false;
};

/// A block of a rank's cells: banks (bank group x banks + bank), rows and
/// columns, bounds included, every BankStep-th bank and RowStep-th row from
/// the first, and the 8-column lines every ColStep columns from Col0.
struct DramBox {
  unsigned  Bank0 = 0, Bank1 = 0, Row0 = 0, Row1 = 0, Col0 = 0, Col1 = 0;
  unsigned  BankStep = 1, RowStep = 1, ColStep = 8;
  bool Contains (unsigned Bank, unsigned Row, unsigned Col) const
  {
    return Bank >= Bank0 && Bank <= Bank1 && Row >= Row0 && Row <= Row1 && Col >= Col0 && Col <= Col1 &&
           (Bank - Bank0) % BankStep == 0 && (Row - Row0) % RowStep == 0 && (Col - Col0) % ColStep < 8;
  }
  bool operator== (const DramBox &O) const
  {
    return Bank0 == O.Bank0 && Bank1 == O.Bank1 && Row0 == O.Row0 && Row1 == O.Row1 && Col0 == O.Col0 && Col1 == O.Col1 &&
           BankStep == O.BankStep && RowStep == O.RowStep && ColStep == O.ColStep;
  }
};

class Dram : public McExtension {
public:
  explicit Dram (McRegisters &Mc);

  void Populate (unsigned Channel, unsigned Rank, const DramRankSpec &Spec);
  void Clear ();
  void SetSwizzle (unsigned Channel, const BoardSwizzle &Swizzle) { mSwizzle[Channel & 1] = Swizzle; }
  bool Present (unsigned Channel, unsigned Rank) const { return mRanks.count (Key (Channel, Rank)) != 0; }

  /// MR Mr of a device of the rank (DDR3/DDR4 MR0-6; LPDDR3 any MR, a byte).
  uint16_t ModeRegister (unsigned Channel, unsigned Rank, unsigned Mr, unsigned Device = 0) const;
  DecodedModeRegisters Decode (unsigned Channel, unsigned Rank) const;
  unsigned ZqCalibrations (unsigned Channel, unsigned Rank) const;
  /// DDR4: the VrefDQ code a device works with (taken when it leaves VrefDQ
  /// training mode), how often it took one, and whether it is in the mode.
  unsigned VrefDq (unsigned Channel, unsigned Rank, unsigned Device) const;
  unsigned VrefDqChanges (unsigned Channel, unsigned Rank, unsigned Device) const;
  bool     InVrefTraining (unsigned Channel, unsigned Rank, unsigned Device) const;
  bool     InReset () const { return mResetLow; }
  unsigned ClockEnabled (unsigned Channel) const { return mCke[Channel & 1]; }

  /// The DRAM-reset line (connect PchPmcWindows::OnDramReset here).
  void SetResetLevel (unsigned Level);
  /// Power to the DRAMs comes on (power-on or the test's power cycle): state and checker start over.
  void PowerUp ();

  // The cells.  After power-up every cell holds the power-on fill (not
  // zero); the test engine writes blocks of zeros or of its pattern.
  void Fill (unsigned Channel, unsigned Rank, const DramBox &Box, bool Zero);
  bool IsZero (unsigned Channel, unsigned Rank, unsigned Bank, unsigned Row, unsigned Col) const;
  /// A cell bit that always reads Value (byte lane Byte, bit Bit).
  void StickBit (unsigned Channel, unsigned Rank, unsigned Bank, unsigned Row, unsigned Col, unsigned Byte, unsigned Bit,
                 unsigned Value);
  /// The byte lanes whose stuck bits inside Box read wrong for the data written (0: none).
  uint16_t StuckLanes (unsigned Channel, unsigned Rank, const DramBox &Box, bool ZeroData) const;
  const DramRankSpec *Spec (unsigned Channel, unsigned Rank) const;

  // Write leveling and write capture (see above).
  static constexpr int  kDefaultWriteTiming = 0x200;
  /// The lane's hidden write timing; from now on its writes are checked.
  void SetWriteTiming (unsigned Channel, unsigned Rank, unsigned Lane, int Codes);
  int  WriteTiming (unsigned Channel, unsigned Rank, unsigned Lane) const;
  /// The strobe launch the controller's registers give a rank's lane (the W scale).
  int  WriteLaunch (unsigned Channel, unsigned Rank, unsigned Lane) const;
  /// LPDDR3: the clock (0-3) that times a lane (default 0).
  void SetLaneClock (unsigned Channel, unsigned Lane, unsigned Clock) { mLaneClock[Channel & 1][Lane % kLanes] = (uint8_t)(Clock & 3); }
  void StickLevelingHigh (unsigned Channel, unsigned Lane) { mLevelingStuck[Channel & 1] |= (uint16_t)(1u << (Lane % kLanes)); }
  /// A lane whose sample reads high only in the last Codes (below 0x40) before W.
  void NarrowLevelingHigh (unsigned Channel, unsigned Lane, unsigned Codes) { mLevelingHigh[Channel & 1][Lane % kLanes] = (uint8_t)Codes; }
  /// The lanes whose data the last write of the rank garbled (0: none).
  uint16_t GarbledLanes (unsigned Channel, unsigned Rank) const;
  /// The rank in write-leveling mode on the channel, -1 for none.
  int LevelingRank (unsigned Channel) const;

  /// LPDDR3: the clock that times a lane.
  unsigned LaneClock (unsigned Channel, unsigned Lane) const { return mLaneClock[Channel & 1][Lane % kLanes]; }
  /// LPDDR3 CA training: the controller bit of lane Lane that carries CA signal k (2 x CA bit + edge).
  void SetCaPermutation (unsigned Channel, unsigned Lane, const std::array<uint8_t, 8> &Bits) { mCaBits[Channel & 1][Lane % kLanes] = Bits; }
  /// The rank's CA-training mode: 41, 48, or 0 outside it.
  unsigned CaTrainingMode (unsigned Channel, unsigned Rank) const;
  /// Whether a command to a rank's devices (Lane -1: all of them; else
  /// those behind the lane) is latched right at the controller's present
  /// codes; ModeRegister asks for the wider mode-register eye.  Unset: always.
  std::function<bool (unsigned Channel, unsigned Rank, int Lane, bool ModeRegister)>  CommandInEye;

  const std::vector<DramEvent> &Events () const { return mEvents; }
  const std::vector<std::string> &Violations () const;

  unsigned BusyReads = 2;
  unsigned SequencerReads = 2;

  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;
  void BeforeRead (uint32_t Offset, unsigned Width) override;
  void AfterReset (ResetKind Kind) override;

private:
  struct StuckCell {
    unsigned  Bank, Row, Col, Byte, Bit, Value;
  };

  struct VrefState {
    bool      Training = false;
    uint8_t   Applied = 0;
    unsigned  Changes = 0;
  };

  struct Rank {
    DramRankSpec                           Spec;
    std::vector<VrefState>                 Vref;   ///< per device
    std::vector<std::pair<DramBox, bool>>  Fills;   ///< in order; true = zeros
    std::vector<StuckCell>                 Stuck;
    std::vector<std::array<uint16_t, 8>>   Mr;     ///< per device
    bool                                   Mr0Set = false;   ///< MR0 written since power-up
    std::map<unsigned, uint8_t>            LpMr;
    unsigned                               Zq = 0;
    uint16_t                               Garbled = 0;   ///< lanes the last write garbled
    unsigned                               CaMode = 0;    ///< LPDDR3 CA training: 41, 48 or 0
    bool                                   LpChecked = false;   ///< LPDDR3: checked against the controller since the MR63 reset
  };

  static unsigned Key (unsigned Channel, unsigned Rank) { return (Channel & 1) * 4 + (Rank & 3); }

  McRegisters                  &mMc;
  std::map<unsigned, Rank>     mRanks;
  BoardSwizzle                 mSwizzle[2];
  unsigned                     mCke[2] = { 0, 0 };
  bool                         mResetLow = false;
  unsigned                     mBusyLeft[2] = { 0, 0 }, mSequencerLeft[2] = { 0, 0 };
  std::vector<DramEvent>       mEvents;
  std::unique_ptr<JedecChecker>  mChecker;
  DramType                     mType = DramType::Ddr4;
  static constexpr unsigned    kLanes = 9;
  std::map<unsigned, int>      mWriteTiming;       ///< by channel, rank and lane
  std::map<unsigned, int>      mClockAtTiming;     ///< the lane's clock code when its timing was given
  uint8_t                      mLaneClock[2][kLanes] = {};
  uint16_t                     mLevelingStuck[2] = { 0, 0 };
  uint8_t                      mLevelingHigh[2][kLanes] = {};   ///< 0: the whole half clock
  std::map<unsigned, bool>     mTwoDrivers;        ///< reported conflicts, by channel and rank
  std::array<uint8_t, 8>       mCaBits[2][kLanes] = {};
  uint8_t                      mCaFeedback[2][kLanes] = {};

  bool Latched (unsigned Channel, unsigned RankIndex, int Lane, bool ModeRegister) const
  {
    return !CommandInEye || CommandInEye (Channel, RankIndex, Lane, ModeRegister);
  }
  void CaBurst (unsigned Channel);
  void MprCompare (unsigned Channel);

  void WriteModeRegister (Rank &R, unsigned Device, unsigned Mr, uint16_t Value);
  void Record (unsigned Channel, unsigned Rank, DramEvent::Kind What, unsigned Mr = 0, uint32_t Value = 0);
  void NewChecker ();
  /// The DRAM clock period from the memory clock's status (0x5E04), 0 when it does not run.
  uint32_t ClockPeriodPs () const;
  void CheckAgainstController (unsigned Channel, unsigned RankIndex);
  void CheckLpddr3Latencies (unsigned Channel, unsigned RankIndex);
  void CheckPowerDownMode (uint32_t Option);
  void CommandRegister (unsigned Channel, uint32_t Value);
  void RunQueue (unsigned Channel);
  void LevelingSample (unsigned Channel, unsigned Lane);
  int  ClockCode (unsigned Channel, unsigned Rank, unsigned Lane) const;
  void PinCommand (unsigned Channel, unsigned RankIndex, unsigned Pins, unsigned Bank, uint32_t Address);
  uint32_t ReadBack (unsigned Channel, unsigned RankIndex, unsigned Mr) const;
};

}  // namespace emu

#endif
