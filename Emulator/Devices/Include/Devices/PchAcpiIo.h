/** @file
  The PCH's ACPI I/O block and the legacy timer ports around it.

    ACPI I/O base (PMC register 0x40, decoded while 0x44 bit 7 is set):
      +0x00  PM1 status (16 bits, write 1 to clear): bit 8 power button,
             bit 10 RTC alarm, bit 11 power-button override, bit 15 wake;
      +0x02  PM1 enable (16 bits);
      +0x04  PM1 control (32 bits): bits 10-12 sleep type, bit 13 sleep
             enable (reads 0); sleep enable with sleep type 7 (soft off)
             records a shutdown and resets the platform as kind Shutdown;
      +0x30  SMI enable (32 bits, read-write; bit 0 global SMI enable,
             bit 1 end of SMI (cleared when an SMI is raised), bit 5 APM);
      +0x34  SMI status (32 bits, write 1 to clear; bit 5 APM);
      +0x80  GPE0 status, four dwords (write 1 to clear), +0x90 GPE0
             enable, four dwords (+0x9C, the last, is cleared before a
             power-off).
    TCO registers at the TCO base (I/O 0x400 on this platform):
      +0x04  TCO1 status, +0x06 TCO2 status (16 bits each, write 1 to
             clear; TCO2 bit 0 intruder detect, bit 1 second time-out);
      +0x08  TCO1 control: bit 11 halts the TCO timer.
    Port 0xB2 (APM control): a write raises an SMI with that command
      when SMI enable bits 0 and 5 are set: APM status is set and, when
      end-of-SMI (bit 1) was set, the SMI is delivered (Smis) and bit 1
      cleared; without end-of-SMI it stays pending (BlockedSmis).
    Port 0x61: bits 0-3 read-write, bit 4 toggles on every read.
    The 8254 at 0x40-0x43: control words and the reload value per counter.
    PMC register 0xA4: bit 0 read-write, bits 1 (power failure) and 14
    write 1 to clear.

  Resets: a cold reset (power cycle) clears everything; the other resets
  keep what lives in the resume well: PM1 status, the sleep type in PM1
  control, GPE0 status and the TCO status registers.
**/
#ifndef EMU_DEVICES_PCH_ACPI_IO_H_
#define EMU_DEVICES_PCH_ACPI_IO_H_

#include <Machine/Machine.h>

#include <array>
#include <vector>

namespace emu {

class PchAcpiIo : public Device {
public:
  static constexpr uint32_t kTcoBase = 0x400;

  // PM1 status bits.
  static constexpr uint16_t kPowerButton         = 1u << 8;
  static constexpr uint16_t kRtcAlarm            = 1u << 10;
  static constexpr uint16_t kPowerButtonOverride = 1u << 11;
  static constexpr uint16_t kWake                = 1u << 15;
  // Sleep types (PM1 control bits 10-12).
  static constexpr uint32_t kSleepS3 = 5;
  static constexpr uint32_t kSleepS4 = 6;
  static constexpr uint32_t kSleepS5 = 7;

  struct PitCounter {
    uint8_t   Control = 0;     ///< last control word for this counter
    uint16_t  Reload = 0;
    unsigned  Writes = 0;      ///< counter-port writes since the control word
  };

  PchAcpiIo () : Device ("acpi-io") {}
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  // What firmware left (assertions) and what the platform raises (set-up).
  uint16_t Pm1Status () const { return mPm1Status; }
  uint16_t Pm1Enable () const { return mPm1Enable; }
  uint32_t Pm1Control () const { return mPm1Control; }
  uint32_t SleepType () const { return (mPm1Control >> 10) & 7; }
  uint32_t Gpe0Status (unsigned Dword) const { return mGpe0Status.at (Dword); }
  uint32_t Gpe0Enable (unsigned Dword) const { return mGpe0Enable.at (Dword); }
  uint32_t SmiEnable () const { return mSmiEnable; }
  void     SetSmiEnable (uint32_t Value) { mSmiEnable = Value; }
  uint32_t SmiStatus () const { return mSmiStatus; }
  void     RaiseSmiStatus (uint32_t Bits) { mSmiStatus |= Bits; }
  uint16_t Tco16 (uint32_t Offset) const;
  uint8_t  Port61 () const { return mPort61; }
  const PitCounter &Pit (unsigned Counter) const { return mPit.at (Counter); }

  void RaisePm1Status (uint16_t Bits) { mPm1Status |= Bits; }
  void SetSleepType (uint32_t Type) { mPm1Control = (mPm1Control & ~0x1C00u) | ((Type & 7) << 10); }
  void RaiseGpe0Status (unsigned Dword, uint32_t Bits) { mGpe0Status.at (Dword) |= Bits; }
  void RaiseTcoStatus (uint32_t Offset, uint16_t Bits);
  /// Sets the PMC's power-failure bit (register 0xA4 bit 1).
  void SetPowerFailure (bool Failed);

  /// Sleep-enable writes (PM1 control with bit 13), with the sleep type.
  std::vector<uint32_t> SleepRequests;
  /// Software SMIs delivered (the command byte written to port 0xB2).
  std::vector<uint8_t>  Smis;
  /// Port 0xB2 writes that found SMIs enabled but end-of-SMI clear.
  unsigned              BlockedSmis = 0;

private:
  void     Follow ();
  uint64_t AcpiRead (uint64_t Offset, unsigned Width);
  void     AcpiWrite (uint64_t Offset, unsigned Width, uint64_t Value);

  PciFunction                 *mPmc = nullptr;
  uint32_t                     mAcpiBase = 0;
  int                          mPm1Id = 0, mGpeId = 0, mSmiId = 0;
  uint32_t                     mSmiEnable = 0;
  uint32_t                     mSmiStatus = 0;
  uint16_t                     mPm1Status = 0, mPm1Enable = 0;
  uint32_t                     mPm1Control = 0;
  std::array<uint32_t, 4>      mGpe0Status{}, mGpe0Enable{};
  std::array<uint16_t, 16>     mTco{};
  uint8_t                      mPort61 = 0;
  bool                         mRefreshToggle = false;
  std::array<PitCounter, 3>    mPit{};
};

}  // namespace emu

#endif
