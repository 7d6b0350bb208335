/** @file
  The memory controller's registers inside the host bridge's MCHBAR window
  (offsets 0x0000-0x5D9F and 0x5E00-0x7FFF; the processor mailbox pair and
  its neighbours at 0x5DA0-0x5DFF stay the window's), with the rules
  firmware depends on:

    0x5F08 bit 8   register update: set by firmware, reads set for
                   UpdatePolls more reads, then clears; then the staged
                   registers take the values firmware last wrote:
                   0x4000 and 0x4004 (+ 0x400 x channel; the activate,
                   precharge and write-recovery timings the scheduler
                   keeps), 0x423C (the refresh timings) and the address
                   decoder (0x5000, 0x5004 and 0x5008 but their ECC bits
                   12-13, 0x500C, 0x5010, 0x5024).  Until then the
                   controller works with the values it had (Applied32)
                   while firmware reads back what it wrote;
    0x5030         bits 11, 12 and 24 clear themselves after the write
                   (bit 24, the DDR I/O reset, stays set while the I/O is
                   held in reset);
                   bit 5 reads set while bits 0, 3 and 7 are all set;
                   a write of bit 11 holds 0x5074 bit 8 as a command does
                   (the controller reports the hand-over), one of bit 12
                   clears it;
    0x5060         a write holds 0x5074 bit 8 (busy) for CommandPolls reads;
    0x5084 bit 16  ready, always set;
    0x4340         the delay register: each read takes two ticks of the
                   24 MHz counter (84 ns of virtual time);
    0x5D10         (64 bits) kept across a warm reset and suspend, lost on
                   power loss like every other controller register;
    0x5E04         the ratio the controller runs at (bits 0-3, bit 5 ratio
                   bit 4), preset by tests.

  The test engine's loading registers, per channel at + 0x400 x channel:

    0x4294         pattern-buffer select: bits 0-7 the data bit, bit 16
                   write enable;
    0x4290         a write with bit 27 set, while 0x4294 bit 16 is set,
                   stores 0x429C (low) and 0x42A0 (high) as row
                   bits 0-11 of the selected bit's pattern buffer;
    0x41C0         a write with bit 4 set restarts the seed list;
    0x41C8         (64 bits) each write appends a seed to the list.

  It counts firmware's reads and writes (0x5428, the checkpoint mirror
  that the platform writes directly, aside) and keeps the checkpoints
  written to 0x5428.

  Beside the controller it gives the host bridge what memory
  initialisation reads of it: the capability dwords at configuration 0xE4,
  0xE8 and 0xEC (HostBridgeCapabilities, per machine) and DMIBAR + 0xB38
  (the DDR I/O supply status, in the host bridge's DMIBAR window).
**/
#ifndef EMU_DEVICES_MC_REGISTERS_H_
#define EMU_DEVICES_MC_REGISTERS_H_

#include <Devices/HostBridgeWindows.h>

#include <map>
#include <utility>
#include <vector>

namespace emu {

/// What the host bridge says the memory controller can do.
struct HostBridgeCapabilities {
  bool      Ddr3 = true, Ddr4 = true, Lpddr3 = true;   // DRAM types (A bit 0, B bit 3, B bit 2)
  unsigned  Rate133Ddr3 = 0, Rate133Ddr4 = 0, Rate133Lpddr3 = 0;  // 133 MHz rate codes, 0 = unlimited (B 4-6, C 17-19, C 14-16)
  unsigned  Rate100 = 0;                               // 100 MHz rate code, 0 = no 100 MHz clock (B 21-23)
  bool      EccForced = false, EccCheckOff = false;    // A bits 24, 25
  bool      OneDimmPerChannel = false;                 // A bit 14
  unsigned  ChannelCap = 0;                            // A bits 19-20: 32, 8, 4, 2 GB
  bool      UnlimitedRate = false;                     // A bit 3

  uint32_t A () const;
  uint32_t B () const;
  uint32_t C () const;

  /// The laptop: every DRAM type, no rate limit, no 100 MHz clock, one DIMM a channel.
  static HostBridgeCapabilities Laptop ();
  /// The desktop: DDR3 and DDR4 with both clocks, two DIMMs a channel, the unlimited rate.
  static HostBridgeCapabilities Desktop ();
};

/// A model that extends the controller (DRAM devices, the test engine, the
/// clock): it sees firmware's writes after they land and its reads before
/// they are answered, and the controller's resets.
class McExtension {
public:
  virtual ~McExtension () = default;
  virtual void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) {}
  virtual void BeforeRead (uint32_t Offset, unsigned Width) {}
  virtual void AfterReset (ResetKind Kind) {}
  /// The staged registers took firmware's values (a register update ended).
  virtual void AfterUpdate () {}
};

class McRegisters : public Device {
public:
  static constexpr uint32_t kVccIoStatus = 0xB38;

  McRegisters (HostBridgeWindows &Host, const HostBridgeCapabilities &Caps)
    : Device ("mc-registers"), mHost (Host), mCaps (Caps), mRegs (HostBridgeWindows::kMchBarSize) {}

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  uint32_t Get32 (uint32_t Offset) const { return mRegs.Get32 (Offset); }
  /// A preset (or a model's own state): it holds at once, staged or not.
  void     Set32 (uint32_t Offset, uint32_t Value);
  /// The value the controller works with: for a staged register the one
  /// taken at the last update, else the register's.
  uint32_t Applied32 (uint32_t Offset) const;
  /// DMIBAR + 0xB38: bits 30-31 clear select the lower DDR I/O supply.
  void     SetVccIoStatus (uint32_t Value) { mHost.DmiBar ().Set32 (kVccIoStatus, Value); }

  unsigned Reads () const { return mReads; }
  unsigned Writes () const { return mWrites; }
  void     ClearCounts () { mReads = mWrites = 0; }
  /// Codes written to 0x5428, in order.
  const std::vector<uint16_t> &Checkpoints () const { return mCheckpoints; }

  /// The pattern buffer of a channel: {data bit, row} to the 64-bit row.
  using PatternRows = std::map<std::pair<unsigned, unsigned>, uint64_t>;
  const PatternRows &PatternBuffer (unsigned Channel) const { return mPattern[Channel & 1]; }
  /// The seeds loaded into a channel since the last restart of its list.
  const std::vector<uint64_t> &Seeds (unsigned Channel) const { return mSeeds[Channel & 1]; }

  /// Extensions see accesses in the order they were added.
  void AddExtension (McExtension *Extension) { mExtensions.push_back (Extension); }

  unsigned UpdatePolls = 3;
  unsigned CommandPolls = 4;
  /// Fault: the DDR I/O never comes out of reset (0x5030 bit 24 stays set once written).
  bool     HoldIoReset = false;

  uint64_t Read (uint32_t Offset, unsigned Width);
  void     Write (uint32_t Offset, unsigned Width, uint64_t Value);

private:
  class Window;

  HostBridgeWindows       &mHost;
  HostBridgeCapabilities  mCaps;
  RegisterBlock           mRegs;
  std::vector<std::unique_ptr<RegionHandler>>  mWindows;
  unsigned                mReads = 0, mWrites = 0;
  unsigned                mUpdateLeft = 0, mCommandLeft = 0;
  std::vector<uint16_t>   mCheckpoints;
  PatternRows             mPattern[2];
  std::vector<McExtension *>  mExtensions;
  std::vector<uint64_t>   mSeeds[2];
  std::map<uint32_t, uint32_t>  mApplied;    ///< staged registers: the values taken at the last update

  void TestEngineWrite (uint32_t Offset, unsigned Width, uint64_t Value);
  void ApplyStaged ();
};

}  // namespace emu

#endif
