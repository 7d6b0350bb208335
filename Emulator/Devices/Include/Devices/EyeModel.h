/** @file
  The data eyes behind the DDR I/O's byte lanes, hidden from firmware,
  which finds them only through the lanes' samples and the test engine's
  errors.

  Receive enable.  Each rank and byte lane has a hidden read-strobe arrival
  (the start of its one-clock preamble), in 64ths of a clock on the scale
  of the receive window: the window of a rank's byte lane opens at

      64 x (round-trip latency - I/O latency) + receive-enable delay

  (0x4020 + 0x400 x ch, 8 bits a rank; 0x4024 + 0x400 x ch, 4 bits a rank;
  the lane's read rank register bits 0-8).  In receive-enable mode (the
  lane's 0x70 bit 6) every test run leaves the lane's sample register +0x60
  at 0x3F while the window opens in the clock after the preamble and at
  0x05 before it, in the preamble and after; a lane can be stuck high.
  Reads pass only while the window opens within the preamble.

  Data eyes.  Each bit of a rank's byte lane has, for writes and for reads,
  an eye in (timing, reference): a region around a hidden centre (the
  byte's centre plus the bit's timing skew) with half-widths in timing and
  reference and a shape in which the timing width narrows as the reference
  moves off centre (a diamond, an ellipse, or a kite whose widest timing
  row lies off the reference centre).  A bit's sample point:

    write timing    lane +0x20 + 4 x rank bits 0-8 (data delay) + the signed
                    field at bits 12-17 of lane +0x7C + (bit code of lane
                    +0x30 + 4 x rank - 8), and with WriteCyclesCount 0x80
                    for each whole clock of the rank's write cycle;
    write reference DDR4: the VrefDQ level of the DRAM behind the lane (code
                    bits 0-5, range 2 (bit 6) 23 levels lower); DDR3 and
                    LPDDR3: the generator's signed field (MCHBAR + 0x84:
                    channel 0 bits 14-20, channel 1 bits 7-13);
    read timing     the lane's read strobe (lane +4 x rank bits 9-14 for the
                    even data phases, 20-25 for the odd) + bits 6-11 of +0x7C
                    - (bit code of lane +0x10 + 4 x rank - 8), the code
                    delaying the bit's data;
    read reference  twice the signed 6-bit code at bits 26-31 of lane +4 x
                    rank (a code is two steps) + the signed field at bits
                    24-30 of +0x7C + (bit code of lane +0x50 + 4 x rank - the
                    bit's sense-amplifier offset, 8 unless the fixture gives
                    one).

  The command reference has a window per channel: outside it every read
  fails (DDR4: channel 0 the generator's bits 0-6, channel 1 bits 7-13;
  DDR3 and LPDDR3 bits 0-6 for both).

  A bit outside its eye fails with an error count that grows by a factor
  of 8 a step beyond the edge: n = 8 ^ (e + 0.7) rounded down, e being the
  distance beyond the edge in steps along the ray from the centre, so the
  first failing step at the edge counts 4.  A lane's count is that of its
  worst bit.  Writes count only in tests that write.  Broadcast writes of
  the rank (read +4 x rank, write +0x20 + 4 x rank), per-bit and offset
  registers (0x3000 + 0x100 x ch, 0x3600) reach every lane.

  Command eyes (SetCommandEyes; a channel without them passes every
  command).  The phase codes: clocks 0x180C + 0x100 x ch (7 bits a clock;
  a write of 0x390C reaches both channels), command group 1 0x1408, group
  2 0x1A08 (bits 0-6 the first code, 7-13 the second), group 3 0x1208 and
  the per-rank control codes 0x1C18 (7 bits a rank), each + 0x100 x ch.
  Codes wrap at 0x80 (two clocks); positions are taken in -0x40..0x3F
  around their centres.

    DDR3, DDR4   a rank's command and control signals are sampled at
                 code - the rank's clock code: each command group's
                 position against its centre (groups 1-3, the first
                 code of group 2), the rank's control code against the
                 rank's control centre; the rank's clock code has a
                 window of its own around the rank's clock centre.
    LPDDR3       the devices behind a lane are timed by the lane's clock
                 pair i (Dram::SetLaneClock); a higher clock code delays
                 their clock as a higher command code delays a command
                 (every code moved together keeps every relation), so a
                 code sits at code - (clock i - the pair's clock centre).
                 Lanes of clock 0 take the
                 first command half (group 2's first code and group 3),
                 lanes of clock 1 the second (group 2's second code,
                 centre index 0, and group 1).

  With command eyes set, the data eyes (receive-enable arrival and write
  eyes) move with the clock that times them: by the clock code's change
  since the eyes were set, taken as the phase change nearest it.

  A position passes within its half-width, scaled down by 1 - |reference
  - centre| / reference half-width while the command reference window is
  set.  A test run on a rank fails every lane whose devices miss a
  command (counts as for the data eyes, e = the excess in codes).
  Mode-register commands latch within a wider eye (ModeRegisterWiden more
  on each side, the reference not counted); outside it the DRAMs ignore
  them, and in MPR-compare mode (lane control 0x3080 + 0x100 x ch bit 0)
  the DRAMs' answer (Dram) stands in the lanes' +0x60.

  The command drivers shape the command and control eyes of a channel
  (CommandEyes::Drive, Slew, DriveMode; off until a fixture enables them):
  the group and control half-widths (mode-register eyes included, before
  their widening; not the clocks' own windows) scale by the product of
  max (ElectricalFloor, 1 - Slope x |setting - Optimum|) over

    Drive      the command drive compensation code (0x3A08 bits 12-17,
               from the drive target 0x3A14 bits 20-23) + the channel's
               signed drive offset (0x1404 + 0x100 x ch bits 9-12);
    Slew       the command slew code in delay cells (0x3A08 bits 0-5,
               from the slew target 0x3A18 bits 5-9) + the channel's
               signed slew offset (0x1404 + 0x100 x ch bits 0-4);
    DriveMode  bits 13-14 of 0x140C + 0x100 x ch,

  one peak per setting, like the data eyes' ElectricalFactor.  The codes
  are those of the last compensation cycle (DdrIoCompensation), so the
  targets count only once a cycle has run.

  Read-side training.  Sense amplifiers: each byte lane has a hidden
  offset per data bit and for its strobe (0-15 in the trim codes) and a
  hidden zero on the read-reference scale.  With the lane in sense mode
  (+0x70 bits 5 and 6) a write of the channel's lane control 0x3080 +
  0x100 x ch with bits 3 and 24 set samples the amplifiers of the rank in
  its bits 22-23: output i (bits 0-7 data, bit 8 the strobe) reads 1 while

      code_i + (reference - zero) / 2 < offset_i + 1/2,

  code_i being the bit's nibble of lane +0x50 + 4 x rank (the strobe's:
  +0x70 bits 9-12) and reference twice the rank register's code plus the
  0x7C field; a lane can be stuck at 0 or 1.  A bit's read reference is
  off by its offset until its per-bit code cancels it (see above).
  Pattern reads: in a test run a lane in the same mode samples the DRAM's
  pattern register, 1 in +0x60 when every bit of the run's rank reads
  inside its read eye at both data phases and (DDR3, DDR4) the rank's MR3
  has its pattern-read bit 2, else 0.  The samples stay in +0x60 while the
  lane keeps the mode.

  Turnarounds and round trip.  A channel's turnaround timing of a kind
  (the fields of 0x400C, 0x4010, 0x4014, 0x4018 and 0x4070 the timing
  setter writes; a lane's receive controls in +0x6C bits 14-17, signed, and
  18-20) can have a hidden limit, and each rank a hidden smallest round-trip
  latency (its byte of 0x4020, which moves with the I/O latency so that the
  receive window stays).  Every clock a timing is tighter than its limit
  (for the +0x6C bits 14-17 above it, for the others below) shrinks the data
  eyes of the rank's lanes by ShrinkPerClock of their half-widths.
**/
#ifndef EMU_DEVICES_EYE_MODEL_H_
#define EMU_DEVICES_EYE_MODEL_H_

#include <Devices/McTestEngine.h>

namespace emu {

enum class EyeShape { Diamond, Ellipse, Kite };

// ---------------------------------------------------------------------------
// Electrical dependence (drive, slew, equalisation, terminations).
// ---------------------------------------------------------------------------

/// One electrical setting's pull on the eyes: the half-widths scale by
/// max (Floor, 1 - Slope x |setting - Optimum|), one peak per setting.
struct ElectricalFactor {
  bool    Enabled = false;
  double  Optimum = 0;
  double  Slope = 0.05;
};

/// The settings the eyes depend on, as the registers and devices hold them:
///   WriteDrive   compensation code (0x3A00 bits 0-5) + lane +0x68 bits 0-5 (signed);
///   WriteSlew    lane +0x68 bits 27-31 (signed), -17 with slew off (lane +0x70 bit 31);
///   WriteEq      the rank's write register bits 20-23;
///   ReadOdt      lane +0x68 bits 12-16 (signed);
///   ReadEq       the rank's read register bits 15-19;
///   ReadBias     lane +0x6C bits 10-13;   LaneControl  lane +0x70 bits 26-28;
///   RttWr, RttNom, RttPark, DramDrive: the DRAM's field codes (DDR4 MR2 bits 9-11,
///   MR1 bits 8-10, MR5 bits 6-8, MR1 bits 1-2; LPDDR3 MR11 bits 0-1 and MR3);
///   the nominal and park terminations count on the rank itself and on the
///   channel's other DIMM.
/// Write eyes follow the write-side settings and RttWr, read eyes the read
/// side and DramDrive; both follow RttNom and RttPark.  DriveEqPull moves the
/// write-drive optimum by that much per write-equalisation step off its
/// optimum (the two-parameter interaction).
struct ElectricalModel {
  ElectricalFactor  WriteDrive, WriteSlew, WriteEq, ReadOdt, ReadEq, ReadBias, LaneControl;
  ElectricalFactor  RttWr, RttNom, RttPark, DramDrive;
  double            Floor = 0.2;
  double            DriveEqPull = 0;
};

/// One byte lane's eye of one rank and direction; the bits share all but the skew.
struct DataEye {
  bool      Enabled = false;
  double    Timing = 0;        ///< centre: the lane's timing scale (delay codes)
  double    Vref = 0;          ///< centre on the lane's reference scale
  double    HalfTiming = 12;   ///< half-widths in steps
  double    HalfVref = 20;
  EyeShape  Shape = EyeShape::Diamond;
  double    WidestRow = 0;     ///< kite: reference offset of the widest timing row (|WidestRow| < HalfVref)
  int       Skew[8] = {};      ///< per-bit timing skew in codes
};

/// The data eye a module of a speed grade (data rate in MT/s) has, by a
/// simple rule: the data are valid for a fixed share of a slow clock, so
/// the timing half-width in delay codes (64 a clock) is 24 at 1600 MT/s
/// and narrows with the clock, round (24 x 1600 / rate): 21 at 1866, 18 at
/// 2133, 16 at 2400, 14 at 2666, 12 at 3200 (never under 4); the reference
/// half-width is 20 steps at every grade.  A diamond, no skew, not placed
/// (Enabled false, centres 0): whoever hides it gives it its centre.
DataEye SpeedGradeEye (unsigned DataRate);

/// A channel's hidden command eyes.
struct CommandEyes {
  bool    Enabled = false;
  double  Group[4] = { 0, 0, 0, 0 };        ///< command centres: groups 1-3; 0 the LPDDR3 group 2 second code
  double  GroupHalf[4] = { 16, 16, 16, 16 };
  double  Control[4] = { 0, 0, 0, 0 };      ///< per rank
  double  ControlHalf[4] = { 16, 16, 16, 16 };
  double  Clock[4] = { 0x40, 0x40, 0x40, 0x40 };   ///< DDR3/DDR4 per rank; LPDDR3 per clock pair
  double  ClockHalf[4] = { 64, 64, 64, 64 };       ///< DDR3/DDR4 only
  double  ModeRegisterWiden = 24;
  /// The command drivers' pull on the half-widths, one peak per setting (see above).
  ElectricalFactor  Drive, Slew, DriveMode;
  double            ElectricalFloor = 0.2;
};

class EyeModel : public TestEngineEye, public McExtension {
public:
  EyeModel (McRegisters &Mc, McTestEngine &Engine) : mMc (Mc) { Engine.SetEye (this); Mc.AddExtension (this); }

  static constexpr unsigned kLanes = 9;

  void SetArrival (unsigned Channel, unsigned Rank, unsigned Byte, int Codes) { mArrival[Channel & 1][Rank & 3][Byte % kLanes] = Codes; }
  int  Arrival (unsigned Channel, unsigned Rank, unsigned Byte) const { return mArrival[Channel & 1][Rank & 3][Byte % kLanes]; }
  void StickHigh (unsigned Channel, unsigned Byte) { mStuckHigh[Channel & 1] |= (uint16_t)(1u << (Byte % kLanes)); }

  /// The DRAMs whose VrefDQ the DDR4 write reference is.
  void SetDram (const Dram *Devices) { mDram = Devices; }
  void SetWriteEye (unsigned Channel, unsigned Rank, unsigned Byte, const DataEye &Eye) { mWrite[Channel & 1][Rank & 3][Byte % kLanes] = Eye; }
  void SetReadEye (unsigned Channel, unsigned Rank, unsigned Byte, const DataEye &Eye) { mRead[Channel & 1][Rank & 3][Byte % kLanes] = Eye; }
  const DataEye &WriteEye (unsigned Channel, unsigned Rank, unsigned Byte) const { return mWrite[Channel & 1][Rank & 3][Byte % kLanes]; }
  const DataEye &ReadEye (unsigned Channel, unsigned Rank, unsigned Byte) const { return mRead[Channel & 1][Rank & 3][Byte % kLanes]; }
  /// The command reference's window of a channel (the generator's command field; half-width 0: none).
  void SetCommandEye (unsigned Channel, double Centre, double Half) { mCommandCentre[Channel & 1] = Centre; mCommandHalf[Channel & 1] = Half; }

  /// The clock codes programmed now are those the data eyes were given at.
  void SetCommandEyes (unsigned Channel, const CommandEyes &Eyes);
  const CommandEyes &Commands (unsigned Channel) const { return mCommands[Channel & 1]; }
  /// How far the worst command signal of a rank lies outside its eye, in
  /// codes (<= 0: every one inside), for the devices behind Lane (-1: all).
  double CommandExcess (unsigned Channel, unsigned Rank, int Lane, bool ModeRegister) const;
  /// The share of its command half-widths a channel keeps at the programmed drive, slew and drive mode (1: all).
  double CommandDriveScale (unsigned Channel) const;
  /// The DRAMs ask the command eyes whether they latch a command.
  void ConnectCommands (Dram &Devices);

  /// Where the programmed receive window of a rank's byte lane opens.
  int WindowOpen (unsigned Channel, unsigned Rank, unsigned Byte) const;
  /// The clocks by which the channel's command rate brings the read data back earlier.
  int    ReadLead (unsigned Channel) const;
  /// Where the receive window opens against the strobe's preamble (0..63: inside).
  int    ReceiveOffset (unsigned Channel, unsigned Rank, unsigned Byte) const;
  /// With command eyes set: the change of the clock that times a rank's
  /// byte lane since they were set, as the nearest phase change (the write
  /// eye and the strobe's arrival have moved by as much).
  int    ClockMove (unsigned Channel, unsigned Rank, unsigned Byte) const;
  /// A bit's write sample point: timing (delay codes) and reference.
  double WriteTiming (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit) const;
  double WriteReference (unsigned Channel, unsigned Rank, unsigned Byte) const;
  /// The bit's edges seen from its sample point along one axis, in steps
  /// (the distance at which the first failing step counts 4): timing low
  /// and high at the present reference, reference low and high at the
  /// present timing.
  void WriteDistances (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit, double Out[4]) const;
  /// The error count of a bit at a sample point relative to its eye's centre.
  static uint32_t Count (const DataEye &Eye, unsigned Bit, double Dt, double Dv);

  void     Ran (unsigned Channel, unsigned Rank) override;
  uint16_t ReadErrors (unsigned Channel, unsigned Rank) override;
  void     BitErrors (unsigned Channel, unsigned Rank, bool Written, uint32_t Counts[9][8]) override;
  void     AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;

  unsigned Lanes = 8;
  /// On: the read data return earlier as the command rate (0x401C + 0x400
  /// x ch bits 2-3) drops from the three-clock rate (2) the latencies are
  /// trained at: by 2 clocks at two clocks (1), by 4 at one clock (0 or 3),
  /// so that the round-trip change the rate switch makes keeps the window.
  /// LPDDR3 commands have no such rate (the register's bits mean other
  /// things there): no lead.  Off (fixtures that never program the rate):
  /// no lead.
  bool     CommandRateMovesReads = false;
  /// On: a write's timing counts the whole clocks of the rank's write-cycle
  /// field and extra-cycle bit (0x4278 + 0x400 x ch, bits 2r..2r+1 and 31)
  /// as 0x80 codes each, as the DRAMs capture it (Dram::WriteLaunch): the
  /// eyes sit at one launch, whatever mix of cycle and delay reaches it.
  /// Off (fixtures that hide eyes on the data delays alone): the delays only.
  bool     WriteCyclesCount = false;
  /// Off: only the command side (command eyes and reference, the clock
  /// broadcast, MPR compare) answers; receive windows, sense samples and
  /// lane broadcasts are left to the other devices.
  bool     DataEyes = true;

  /// Electrical dependence: off (every factor 1) until a fixture sets it.
  ElectricalModel  Electrical;
  /// The eye as the present electrical settings shape it.
  DataEye Shaped (const DataEye &Eye, bool Write, unsigned Channel, unsigned Rank, unsigned Byte) const;
  /// The factor the present settings give a write (or read) eye.
  double ElectricalScale (bool Write, unsigned Channel, unsigned Rank, unsigned Byte) const;

  // ----- Read-side training: sense amplifiers and pattern reads -----
  /// A lane's sense amplifiers: a zero on the reference scale, an offset per
  /// output (data bits 0-7, strobe 8), or outputs stuck at 0 or 1 (-1: not stuck).
  struct SenseAmp {
    double  Zero = 0;
    int     Offset[9] = { 8, 8, 8, 8, 8, 8, 8, 8, 8 };
    int     Stuck = -1;
  };
  void SetSenseAmp (unsigned Channel, unsigned Byte, const SenseAmp &S) { mSense[Channel & 1][Byte % kLanes] = S; }
  const SenseAmp &Sense (unsigned Channel, unsigned Byte) const { return mSense[Channel & 1][Byte % kLanes]; }
  /// A bit's read sample point: timing (one data phase) and reference.
  double ReadTiming (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit, unsigned Phase) const;
  double ReadReference (unsigned Channel, unsigned Rank, unsigned Byte, unsigned Bit) const;
  void   BeforeRead (uint32_t Offset, unsigned Width) override;

  // ----- Read-side training: turnarounds and round trip -----
  /// A channel's limit of a turnaround kind (0-9, 0xD-0x11): tighter values shrink the eyes.
  void SetTurnaroundLimit (unsigned Channel, unsigned Kind, int Limit);
  /// A lane's limit of its receive controls: kind 0xA (bits 14-17, the highest) or 0xB (bits 18-20, the lowest).
  void SetLaneTurnaroundLimit (unsigned Channel, unsigned Byte, unsigned Kind, int Limit);
  /// A rank's smallest round-trip latency.
  void SetRoundTripMinimum (unsigned Channel, unsigned Rank, int Minimum) { mRoundTripMin[Channel & 1][Rank & 3] = Minimum; }
  /// The share of its half-widths a lane's eyes keep at the programmed timings (1: all).
  double EyeFactor (unsigned Channel, unsigned Rank, unsigned Byte, int TurnaroundClocks) const;
  /// The value a channel's turnaround field of a kind (0-9, 0xD-0x11) holds (0 for other kinds).
  int    TurnaroundValue (unsigned Channel, unsigned Kind) const;
  /// The clocks the channel's turnaround fields sit below their hidden limits.
  int    TurnaroundClocks (unsigned Channel) const;
  double ShrinkPerClock = 0.25;

private:
  McRegisters  &mMc;
  const Dram   *mDram = nullptr;
  int          mArrival[2][4][kLanes] = {};
  uint16_t     mStuckHigh[2] = { 0, 0 };
  DataEye      mWrite[2][4][kLanes];
  DataEye      mRead[2][4][kLanes];
  double       mCommandCentre[2] = { 0, 0 };
  double       mCommandHalf[2] = { 0, 0 };
  CommandEyes  mCommands[2];
  int          mClockAtSet[2][4] = {};

  bool   IsLpddr3 (unsigned Channel, unsigned Rank) const;
  int    WriteCycle (unsigned Channel, unsigned Rank) const;
  int    ReadLeadFor (unsigned Channel, bool Lpddr3) const;
  int    ClockMoveFor (unsigned Channel, unsigned Rank, unsigned Byte, bool Lpddr3) const;
  int    CommandCode (unsigned Channel, uint32_t Register, unsigned Field) const;
  double CommandScale (unsigned Channel, unsigned Rank) const;

  // Read-side training.
  SenseAmp     mSense[2][kLanes];
  uint32_t     mSample[2][kLanes] = {};    ///< the last sense-amplifier sample of a lane
  bool         mSampled[2][kLanes] = {};
  bool InPatternMode (unsigned Channel, unsigned Byte) const;
  void SenseSample (unsigned Channel, uint32_t Control);
  bool PatternReadPasses (unsigned Channel, unsigned Rank, unsigned Byte) const;
  static constexpr unsigned  kKinds = 0x12;
  bool         mLimitSet[2][kKinds] = {};
  int          mLimit[2][kKinds] = {};
  bool         mLaneLimitSet[2][kLanes][2] = {};
  int          mLaneLimit[2][kLanes][2] = {};
  int          mRoundTripMin[2][4] = {};
};

}  // namespace emu

#endif
