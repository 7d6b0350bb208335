// The Atheros QCA9377 Wi-Fi chip (PCI 168C:0042, class 2) behind a
// FakePciController: its BAR 0 registers, its target processor's boot, its
// target memory and its eight copy engines.
//
// Registers (BAR 0, 32-bit):
//   0x80004 wake (1 before each access)      0x80008 bit 0: cold reset pulse
//   0x00800 reset control: bit 0 pulse = warm reset, a write with bit 6 set
//           restarts the target's boot      0x00850 bit 2 cleared by the host
//   0x008F0 chip id                          0x3A000 core control
//   0x3A008 interrupt enable                 0x3A00C interrupt cause (bit 10 + n: engine n)
//   0x3A014 interrupt clear (write 1s)       0x3A028 firmware indicator
//   0x34400 + 0x400 n: copy engine n (ring bases and sizes, control with
//           the maximum transfer, host interrupt enable, write and read indices)
// Rules:
//   - The firmware indicator's bit 1 (initialised) appears a settable virtual
//     time after each reset; an injected crash sets bit 0 instead; a gone
//     device reads all ones.  Each reset also clears the engines' registers
//     and drops their transfers in flight.
//   - A source ring is walked by DMA from its programmed base when the host
//     advances its write index: descriptors and gathered buffers are read,
//     the read index advances.  Destination buffers are filled in posting
//     order; their descriptor's count is written when a buffer is complete.
//   - An engine raises its cause bit only while its host interrupt enable
//     (bit 0) is set.
//   - Engine 7 copies between host and target memory: an address with bit 20
//     set that no live mapping covers is target address 0x400000 + its low
//     20 bits.  Target memory holds the host-interest area at 0x400800 and
//     the PCIe state record whose address is at 0x4008F8; the pipe table and
//     service map the host writes there route services to pipes.
//   - Violations (they fail the test): a ring used before its base and size
//     are set or with a size not a power of two, a write index that overruns
//     unconsumed entries, a transfer above the engine's control maximum.
#ifndef EMULATOR_WIFI_ATH_CHIP_H_
#define EMULATOR_WIFI_ATH_CHIP_H_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <Machine/Device.h>
#include <VirtualClock.h>

#include "FakePciController.h"

namespace fwemu {

class AthChip : public emu::RegionHandler, public fw::ClockListener {
public:
  static constexpr uint16_t kVendorId  = 0x168C;
  static constexpr uint16_t kDeviceId  = 0x0042;
  static constexpr uint64_t kBarSize   = 0x100000;
  static constexpr uint32_t kChipId    = 0x05020000;
  static constexpr unsigned kEngines   = 8;
  static constexpr uint32_t kTargetMemoryBase = 0x400000;
  static constexpr uint32_t kTargetMemorySize = 0x100000;
  static constexpr uint32_t kPcieStateRecord  = 0x401000;   // where 0x4008F8 points
  static constexpr uint32_t kPipeConfigArea   = 0x402000;   // where the record's word 0 points
  static constexpr uint32_t kServiceMapArea   = 0x402400;   // where the record's word 4 points

  /// Attaches itself to BAR 0 of Pci and to the virtual clock.
  explicit AthChip (FakePciController &Pci);
  ~AthChip () override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;
  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;

  //
  // Faults a test can inject.
  //
  bool      ChipIdAllOnes      = false;   ///< 0x8F0 reads all ones
  bool      IndicatorAllOnes   = false;   ///< the firmware indicator reads all ones (device gone)
  bool      IndicatorNeverSet  = false;   ///< the target never reports itself initialised
  bool      CrashOnBoot        = false;   ///< the target reports a crash (bit 0) instead
  uint64_t  BootDelayNs        = 50ULL * 1000 * 1000;   ///< reset to initialised
  uint64_t  DiagDelayNs        = 0;       ///< engine 7 completes this long after its doorbell
  bool      DiagNeverCompletes = false;   ///< engine 7 never completes
  uint32_t  NextReceiveCount   = 0;       ///< non-zero: the next completed receive reports this count

  //
  // What tests assert on.
  //
  unsigned  ColdResets = 0;
  unsigned  WarmResets = 0;
  uint32_t  Register (uint32_t Offset) const;
  uint32_t  TargetWord (uint32_t Address) const;
  std::vector<uint8_t> TargetBytes (uint32_t Address, size_t Length) const;
  /// Lengths of the host-to-target copies engine 7 made, in order.
  const std::vector<uint32_t> &DiagWrites () const { return DiagWriteLengths; }
  /// Messages the host sent on engine n's source ring (gathered items joined).
  struct Message {
    std::vector<uint8_t>  Data;
    uint16_t              TransferId;
  };
  const std::vector<Message> &Sent (unsigned Engine) const { return Engines[Engine].Sent; }
  /// Hands a target-to-host message to engine n (queued until a buffer is posted).
  void Deliver (unsigned Engine, const std::vector<uint8_t> &Data);
  /// Destination buffers the host has posted and the target not yet filled.
  uint32_t PostedBuffers (unsigned Engine) const;
  /// The pipe the host's service map routes a service to (-1: none).
  int PipeForService (uint32_t Service, uint32_t Direction) const;
  /// Host reads and writes of one register since the chip was made.
  uint64_t Reads (uint32_t Offset) const { auto It = ReadCount.find (Offset); return (It == ReadCount.end ()) ? 0 : It->second; }
  uint64_t Writes (uint32_t Offset) const { auto It = WriteCount.find (Offset); return (It == WriteCount.end ()) ? 0 : It->second; }
  bool InterruptPending (unsigned Engine) const { return (Cause & (1u << (10 + Engine))) != 0; }

  const std::vector<std::string> &Violations () const { return Broken; }
  bool FailTestOnViolation = true;

private:
  struct Engine {
    uint32_t  Regs[0x54 / 4] = {};
    std::vector<Message>              Sent;
    std::deque<std::vector<uint8_t>>  Pending;   ///< target-to-host messages waiting for a buffer
    std::vector<uint8_t>              Gather;    ///< items of a message not complete yet
  };

  FakePciController         &Pci;
  std::vector<uint32_t>     Registers;
  std::vector<uint8_t>      Target;
  std::array<Engine, kEngines>  Engines;
  uint32_t                  Indicator   = 0;
  bool                      Booting     = false;
  uint64_t                  BootDoneNs  = 0;
  uint32_t                  Cause       = 0;
  uint64_t                  DiagDueNs   = UINT64_MAX;
  std::vector<uint32_t>     DiagWriteLengths;
  std::vector<std::string>  Broken;
  std::map<uint32_t, uint64_t>  ReadCount;
  std::map<uint32_t, uint64_t>  WriteCount;

  uint32_t &Reg (uint32_t Offset) { return Registers[Offset / 4]; }
  uint32_t  Reg (uint32_t Offset) const { return Registers[Offset / 4]; }
  void      Violation (const std::string &What);
  void      PowerOnTargetMemory ();
  void      StartBoot ();
  void      ResetEngines ();
  uint32_t  ReadIndicator ();

  // Copy engines (AthChipCopyEngines.cpp).
  uint32_t  &EngineReg (unsigned Id, uint32_t Register) { return Engines[Id].Regs[Register / 4]; }
  bool      RingUsable (unsigned Id, bool Source);
  void      EngineWrite (unsigned Id, uint32_t Register, uint32_t Value);
  void      WalkSourceRing (unsigned Id);
  void      FillDestination (unsigned Id);
  void      RunDiagnostic ();
  bool      CopyOut (uint32_t Address, void *Data, size_t Length);
  bool      CopyIn (uint32_t Address, const void *Data, size_t Length);
  void      RaiseInterrupt (unsigned Id);
};

}  // namespace fwemu

#endif
