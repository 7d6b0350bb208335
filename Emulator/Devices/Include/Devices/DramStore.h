/** @file
  DRAM contents behind the memory controller's address decoder.

  The decoder turns a system address into the DRAM location that holds it,
  from the host bridge's memory map (0xBC top of low usable memory, 0x90 /
  0x98 remap base and limit, 0xA0 top of memory) and the controller's
  decoder registers:

    0x5000         bits 0-1 DRAM type (0 DDR4, 1 DDR3, else LPDDR3); bit 4
                   channel 1 is the larger (L); bits 12-18 the smaller
                   channel in GB; bit 8 stacked channels, bit 9 the channel
                   that comes first, bits 24-26 the stacked size
                   (0x1000000 << n lines);
    0x5024         bit 28 channel hash, bits 6-19 its mask, bits 24-25 the
                   lowest hashed line bit;
    0x5004/0x5008  per channel: bit 0 DIMM L is DIMM 1, bit 4 (or 24) DIMM
                   interleave, bit 8 enhanced interleave;
    0x500C/0x5010  per channel: DIMM L bits 0-5 GB, 8-9 width code (x8,
                   x16, x32), 10 two ranks, 11 DDR3 8 Gb; DIMM S the same
                   from bit 16.

  Below twice the smaller channel the two channels interleave on line bit
  0 (or the hash parity); above it the larger channel alone.  Inside a
  channel the DIMMs interleave below twice the smaller DIMM on the DIMM
  select bit, which is taken out of the channel address; above it DIMM L
  alone.  Inside a DIMM the line address holds, from bit 0 up: the column
  bits 3 and up, the bank bits, the rank bit (two-rank DIMMs under DIMM
  interleave; otherwise the top bit of the DIMM), then the row bits.
  Column bits 0-2 are address bits 3-5 inside the line.  With enhanced
  interleave the DIMM select is XORed with the channel-address bit three
  above it, and the rank, bank-group and bank bits with row bits 0-4.
  The per-organisation part of that assignment (column and bank bits) is
  the table kBitLayouts in DramStore.cpp.

  The store keeps 64-bit words per DRAM location (sparse); an unwritten
  word reads the power-on fill of its location.  Stuck bits read a fixed
  value.  Contents survive warm reset and suspend and are lost on power
  loss.

  As a device, the store answers the CPU's accesses to DRAM from 1 MB up
  to the top of low usable memory and from 4 GB up to the top of upper
  usable memory, once firmware has programmed the map and the decoder (the
  decoder the controller took at its last register update, McRegisters;
  the windows follow the host bridge's 0xBC and 0xA8 at each such update,
  and at each controller write until they are first placed).  An access there
  that the decoder does not place in DRAM fails the test.

  The host bridge's map registers lock with their lock bits (bit 0 of
  0xA0, 0xA8, 0x90, 0x98, 0xBC, 0x5C, 0xB0, 0xB4 and 0x50; bit 10 of 0x78
  for the ME range 0x70-0x7F) until the next reset: a later write leaves
  the register as it was and is recorded.
**/
#ifndef EMU_DEVICES_DRAM_STORE_H_
#define EMU_DEVICES_DRAM_STORE_H_

#include <Devices/McRegisters.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace emu {

/// The registers the decoder reads (host-bridge values as 64-bit bytes).
struct DecoderRegisters {
  uint64_t  Tolud = 0, RemapBase = 0, RemapLimit = 0, Tom = 0;
  uint32_t  InterChannel = 0, Hash = 0;
  uint32_t  Intra[2] = { 0, 0 }, Dimms[2] = { 0, 0 };
};

/// Where a 64-byte line lives.
struct DramLocation {
  unsigned  Channel = 0, Dimm = 0, Rank = 0, BankGroup = 0, Bank = 0;
  uint32_t  Row = 0;
  unsigned  Column = 0;         ///< bits 0-2: the 8-byte word inside the line

  auto Tuple () const { return std::tie (Channel, Dimm, Rank, BankGroup, Bank, Row, Column); }
  bool operator== (const DramLocation &O) const { return Tuple () == O.Tuple (); }
  bool operator< (const DramLocation &O) const { return Tuple () < O.Tuple (); }
};

/// The decoder: the location of the word holding Address (column bits 0-2
/// from address bits 3-5), or nothing when no DRAM answers there.
std::optional<DramLocation> DecodeDramAddress (const DecoderRegisters &R, uint64_t Address);

class DramStore : public Device, public McExtension {
public:
  /// Decodes through the host bridge's map and the controller's registers.
  explicit DramStore (McRegisters &Mc) : Device ("dram-store"), mMc (Mc) { Mc.AddExtension (this); }

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;
  void AfterWrite (uint32_t Offset, unsigned Width, uint64_t Value) override;
  void AfterUpdate () override;

  /// The decoder's registers as firmware left them.
  DecoderRegisters Registers () const;
  /// Where the CPU's address lands (nothing: no DRAM there).
  std::optional<DramLocation> Locate (uint64_t Address) const { return DecodeDramAddress (Registers (), Address); }
  /// CPU-side bytes: through the decoder now programmed.
  uint64_t CpuRead (uint64_t Address, unsigned Width);
  void     CpuWrite (uint64_t Address, unsigned Width, uint64_t Value);

  /// The word of DRAM at Address (8-byte aligned), through the decoder.
  /// False, and a message in Faults, when the address reaches no DRAM.
  bool Read64 (const DecoderRegisters &R, uint64_t Address, uint64_t *Value);
  bool Write64 (const DecoderRegisters &R, uint64_t Address, uint64_t Value);

  /// A bit of the word at a location (column bits 0-2 pick the word) that reads Value.
  void StickBit (const DramLocation &At, unsigned Bit, unsigned Value);
  /// A bit of the cell that holds the CPU's Address (bit 0-63 of its
  /// 8-byte word) reads Value, wherever the decoder firmware programs
  /// places that address (so it can be chosen before the map exists).
  void StickBitAt (uint64_t Address, unsigned Bit, unsigned Value) { mStuckAt.push_back ({ Address & ~7ULL, Bit & 63, Value & 1 }); }
  /// Power to the DRAMs is lost: every cell goes back to the power-on fill.
  void PowerLoss () { mWords.clear (); }

  /// Words written, by location.
  size_t Words () const { return mWords.size (); }
  const std::vector<std::string> &Faults () const { return mFaults; }
  /// Configuration offsets of writes refused by a map register's lock.
  const std::vector<uint32_t> &LockedWrites () const { return mLockedWrites; }

private:
  McRegisters                                                  &mMc;
  int                                                          mLow = -1, mHigh = -1;
  uint64_t                                                     mLowTop = 0, mHighTop = 0;
  void Follow ();

  /// A locked map register: its bytes as they were when its lock bit was set.
  struct MapLock {
    bool      Locked = false;
    uint8_t   Bytes[16] = {};
  };
  static constexpr unsigned  kMapLocks = 10;
  MapLock                                                      mLocks[kMapLocks];
  std::vector<uint32_t>                                        mLockedWrites;
  void GuardMapWrite (PciFunction &Host, uint32_t Offset, unsigned Width);

  std::map<DramLocation, uint64_t>                             mWords;
  std::map<DramLocation, std::pair<uint64_t, uint64_t>>        mStuck;    ///< mask, values
  struct StuckAddress {
    uint64_t  Address;
    unsigned  Bit, Value;
  };
  std::vector<StuckAddress>                                    mStuckAt;
  std::vector<std::string>                                     mFaults;

  static uint64_t PowerOnFill (const DramLocation &At);
};

}  // namespace emu

#endif
