/** @file
  The PCH SPI flash controller (bus 0, device 31, function 5) with one or
  two flash parts behind it.

  Controller registers (memory BAR 0, 4 KB):
    +0x04  hardware-sequencing status and control (32 bits): bit 0 cycle
           done and bit 1 cycle error (write 1 to clear), bit 5 cycle in
           progress (read-only), bit 11 configuration locked (read-only),
           bit 16 go, bits 17-20 cycle type, bits 24-29 byte count minus
           one.  A cycle started with go stays in progress for BusyPolls
           reads of this register, then ends with done or with error.
    +0x08  flash linear address (bits 0-26).
    +0x10 .. +0x4F  64-byte data FIFO.
    +0x50  BIOS region access permissions (read bits low byte, write bits
           high byte), from the descriptor's BIOS master entry.
    +0x54 + 4 x n  flash region n (0-5) from the descriptor's region
           section: base (bits 0-14) and limit (bits 16-30) in 4 KB units;
           0x7FFF for an unused region.
    +0xB4  descriptor observability control: bits 12-14 section (0 map,
           1 component, 2 region, 3 master, 4 PCH straps), bits 2-11
           dword index; +0xB8 reads that descriptor dword.
    +0xC4, +0xC8  capabilities of component 0 and 1 (bit 29: 64 KB erase).
    +0xF0 .. +0xFB  processor strap override: +0xF0 bit 0 lock, +0xF4
           bit 0 override enable, +0xF8 the override strap word (16 bits).
           Once locked, writes are ignored until a reset; a reset clears
           the lock and keeps the override.
  Processor straps: at every platform reset the processor takes its strap
  word from the override when it is enabled, else from the descriptor's
  processor strap area (its first two bytes), and comes up with it: bit 0
  hyper-threading off (CPUID leaf 0xB sub-leaf 0 reports one thread a
  core), bits 1-3 the active-core count (0: all), which sets leaf 0xB
  sub-leaf 1 and MSR 0x35 (cores and threads of the package).
  Configuration register 0xDC: BIOS control (bit 0 write enable, bits 2-3
  read configuration, bit 5 lock enable).

  Cycles (type): 0 read, 2 write, 3 erase 4 KB, 4 erase 64 KB, 5 read the
  discoverable-parameter table, 6 read JEDEC id, 7 write status, 8 read
  status.  A cycle ends with the error bit when it writes or erases
  without BIOS control bit 0, touches a region the permissions do not
  allow, erases 64 KB on a part without that capability, writes the
  status register while the configuration is locked, or goes past the end
  of the flash.  Programming only clears bits and wraps within its 256-byte
  page; an erase sets the block to 0xFF.  The BIOS region's bytes are the
  storage of the flash ROM mapped below 4 GB (its top end at 4 GB).
  Every cycle is recorded.  The machine starts with BAR 0 at 0xFE010000
  and memory decode on, as an earlier boot stage leaves it.
**/
#ifndef EMU_DEVICES_PCH_SPI_FLASH_H_
#define EMU_DEVICES_PCH_SPI_FLASH_H_

#include <Devices/SpiFlashImageGenerator.h>
#include <Machine/Machine.h>

#include <array>
#include <memory>
#include <vector>

namespace emu {

struct SpiFlashPart {
  uint32_t              Size = 16u << 20;
  std::vector<uint8_t>  JedecId{ 0xEF, 0x40, 0x18 };
  std::vector<uint8_t>  Sfdp;                 ///< the discoverable-parameter table
  uint8_t               Status = 0;
  bool                  Erase64K = true;
};

struct SpiCycle {
  unsigned  Type;
  uint32_t  Address;
  uint32_t  Count;
  bool      Error;
};

class PchSpiFlash : public Device, public RegionHandler {
public:
  /// Image: the whole flash, descriptor first (SpiFlashImageGenerator);
  /// its size is the sum of the parts' sizes.
  PchSpiFlash (bool Lp, std::vector<uint8_t> Image, std::vector<SpiFlashPart> Parts);
  /// One 1 MB part with FlashLayout::Small (no GbE region).
  explicit PchSpiFlash (bool Lp);
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  // Set-up and faults a test injects.
  unsigned  BusyPolls = 2;       ///< HSFS reads a cycle stays in progress
  bool      StuckBusy = false;   ///< the controller never leaves "in progress"
  bool      ConfigLocked = false;///< HSFS bit 11
  void      SetRegion (unsigned Region, uint32_t Value) { mRegions.at (Region) = Value; }

  // What a test asserts on.
  PciFunction *Function () const { return mFunction.get (); }
  uint8_t  FlashByte (uint32_t Linear) const;
  std::vector<uint8_t> FlashBytes (uint32_t Linear, uint32_t Count) const;
  void     SetFlashBytes (uint32_t Linear, const std::vector<uint8_t> &Bytes);
  uint8_t  PartStatus (unsigned Part) const { return mParts.at (Part).Status; }
  const std::vector<SpiCycle> &Cycles () const { return mCycles; }
  void     ClearCycles () { mCycles.clear (); }
  uint32_t Region (unsigned Region) const { return mRegions.at (Region); }
  uint16_t Permissions () const { return mPermissions; }
  uint8_t  BiosControl () const;
  uint32_t TotalSize () const { return (uint32_t)mImage.size (); }
  /// The strap word the processor took at the last reset (none yet: -1).
  int32_t  AppliedCpuStrap () const { return mAppliedStrap; }
  uint16_t CpuStrapOverride () const { return (uint16_t)mStrapOverride[2]; }
  bool     CpuStrapOverrideEnabled () const { return (mStrapOverride[1] & 1) != 0; }

private:
  void     LoadDescriptor ();
  uint32_t DescriptorDword (uint32_t Offset) const;
  uint8_t *Cell (uint32_t Linear);
  unsigned PartOf (uint32_t Linear, uint32_t &PartBase) const;
  int      RegionOf (uint32_t Linear) const;
  bool     RunCycle (unsigned Type, uint32_t Address, uint32_t Count);
  void     ApplyCpuStraps ();

  bool                          mLp;
  std::vector<uint8_t>          mImage;
  std::vector<SpiFlashPart>     mParts;
  std::vector<uint8_t>         *mRom = nullptr;
  std::shared_ptr<PciFunction>  mFunction;
  std::array<uint8_t, 64>       mFifo{};
  std::array<uint32_t, 6>       mRegions{};
  uint16_t                      mPermissions = 0;
  uint32_t                      mHsfs = 0;
  uint32_t                      mAddress = 0;
  uint32_t                      mObservability = 0;
  std::array<uint32_t, 3>       mStrapOverride{};
  int32_t                       mAppliedStrap = -1;
  unsigned                      mBusyLeft = 0;
  bool                          mCycleError = false;
  std::vector<SpiCycle>         mCycles;
};

}  // namespace emu

#endif
