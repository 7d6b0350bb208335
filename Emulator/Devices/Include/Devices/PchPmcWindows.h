/** @file
  What the PMC (bus 0, device 31, function 2) decodes besides its
  configuration space, as far as the silicon helpers use it: the PWRM
  window (64 KB at PMC register 0x48 bits 16-31; DRAM reset control at
  +0x3C, whose bit 26 drives the DRAM reset line; GPIO GPE routing at
  +0x120, GbE disable at +0x644) and the TCO registers of the ACPI I/O block
  (ACPI I/O base + 0x40 .. +0x5F).  Both follow the bases firmware
  programs.

  The watchdog control register (ACPI I/O base + 0x54, 32 bits):
    bits 0-9   time-out in seconds minus one;
    bits 13-15 enable; bit 14 reads as the running state;
    bits 16-22, 24-25 plain read-write (firmware's own bookkeeping);
    bit 23     expiry status (set by an expiry, written freely);
    bit 31     reload: a write with bits 13-15 and bit 31 set (re)starts a
               countdown of (bits 0-9) + 1 virtual seconds.
  A write that clears bit 14 stops the countdown.  At expiry the model
  clears bits 13-15 and 31 (the timer stopped), sets bit 23 and resets the
  platform.  The register and a running
  countdown live in the always-on well: they survive every reset, not a
  new machine.

  The PMC's BAR0 (32-bit, 16 KB, with memory decode in the command
  register) is plain storage: the restore list of sideband writes the PMC
  replays after power gating lives there.

  Function disables (PWRM + 0x620, +0x624, +0x628) are latched at a global
  reset: a function whose bit is set then reads absent until a later
  global reset finds the bit clear.  Known here: GbE 31:6 (0x620 bit 0)
  and the sensor hub 19:0 (0x620 bit 5); AddFunctionDisable adds others.
**/
#ifndef EMU_DEVICES_PCH_PMC_WINDOWS_H_
#define EMU_DEVICES_PCH_PMC_WINDOWS_H_

#include <Machine/Machine.h>
#include <VirtualClock.h>

#include <functional>
#include <vector>

namespace emu {

class PchPmcWindows : public Device, public fw::ClockListener {
public:
  static constexpr uint64_t kPwrmSize     = 0x10000;
  static constexpr uint32_t kTcoOffset    = 0x40;
  static constexpr uint32_t kTcoSize      = 0x20;
  static constexpr uint32_t kWatchdogOffset = 0x54;

  static constexpr uint64_t kBar0Size    = 0x4000;

  PchPmcWindows () : Device ("pmc-windows"), mPwrm (kPwrmSize), mTco (kTcoSize), mBar0 (kBar0Size) {}
  ~PchPmcWindows () override;

  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  RegisterBlock &Pwrm () { return mPwrm; }
  RegisterBlock &Bar0 () { return mBar0; }
  /// Bit Bit of PWRM + Offset disables bus 0 Dev.Fn from the next global reset on.
  void AddFunctionDisable (uint32_t Offset, unsigned Bit, uint8_t Dev, uint8_t Fn)
  {
    mDisables.push_back ({ Offset, Bit, Dev, Fn });
  }
  static constexpr uint32_t kDramResetControl = 0x3C;
  /// The DRAM reset line's level (bit 26 of PWRM + 0x3C) after each write of that register.
  const std::vector<unsigned> &DramResetLevels () const { return mDramResetLevels; }
  /// Told the line's level after each write of that register (the DRAMs' RESET_n).
  std::function<void (unsigned Level)>  OnDramReset;
  /// TCO registers; offsets from the ACPI I/O base (0x40 .. 0x5F).
  uint32_t Tco32 (uint32_t AcpiOffset) const
  {
    return (AcpiOffset == kWatchdogOffset) ? mWatchdog : mTco.Get32 (AcpiOffset - kTcoOffset);
  }
  void     SetTco32 (uint32_t AcpiOffset, uint32_t Value)
  {
    if (AcpiOffset == kWatchdogOffset) {
      SetWatchdog (Value);
    } else {
      mTco.Set32 (AcpiOffset - kTcoOffset, Value);
    }
  }

  /// Device-activity status (ACPI I/O base + 0x44, 16 bits, write 1 to clear).
  static constexpr uint32_t kDeviceActivityOffset = 0x44;
  uint16_t DeviceActivity () const { return (uint16_t)mTco.Get32 (kDeviceActivityOffset - kTcoOffset); }
  void     RaiseDeviceActivity (uint16_t Bits)
  {
    mTco.Set32 (kDeviceActivityOffset - kTcoOffset, mTco.Get32 (kDeviceActivityOffset - kTcoOffset) | Bits);
  }

  PciFunction *Pmc () const { return mPmc; }

  // Watchdog: the register, the pending expiry (UINT64_MAX: none), and the
  // number of expiries (each reset the platform).
  uint32_t Watchdog () const { return mWatchdog; }
  void     SetWatchdog (uint32_t Value) { mWatchdog = Value; }
  uint64_t WatchdogDueNs () const { return mWatchdogDueNs; }
  unsigned WatchdogExpiries () const { return mWatchdogExpiries; }

  uint64_t NextDueNs () override { return mWatchdogDueNs; }
  void     RunDue (uint64_t NowNs) override;

private:
  struct FunctionDisable {
    uint32_t  Offset;
    unsigned  Bit;
    uint8_t   Dev, Fn;
  };

  void     Follow ();
  uint64_t TcoRead (uint64_t Offset, unsigned Width);
  void     TcoWrite (uint64_t Offset, unsigned Width, uint64_t Value);
  void     WatchdogWrite (uint32_t Value);

  RegisterBlock  mPwrm;
  std::vector<unsigned>  mDramResetLevels;
  RegisterBlock  mTco;
  RegisterBlock  mBar0;
  PciFunction   *mPmc = nullptr;
  int            mPwrmId = 0;
  int            mTcoId = 0;
  uint64_t       mPwrmBase = 0;
  uint32_t       mTcoBase = 0;
  uint32_t       mWatchdog = 0;
  uint64_t       mWatchdogDueNs = UINT64_MAX;
  unsigned       mWatchdogExpiries = 0;
  bool           mListening = false;
  std::vector<FunctionDisable>  mDisables{ { 0x620, 0, 31, 6 }, { 0x620, 5, 19, 0 } };
};

}  // namespace emu

#endif
