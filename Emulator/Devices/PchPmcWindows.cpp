/** @file
  PWRM window and TCO registers of the PMC.
**/
#include <Devices/PchPmcWindows.h>

namespace emu {

// Provides the PMC's memory window, its TCO I/O range and a watchdog driven by the virtual clock.
// Attach hooks the PMC's configuration writes so that Follow can move both windows when their base
// registers change. WatchdogWrite sets or clears a due time, and RunDue handles expiry by
// resetting the machine. The clock holds a plain pointer to this object, so it must be removed
// here if Attach registered it.
PchPmcWindows::~PchPmcWindows ()
{
  if (mListening) {
    fw::VirtualClock::Instance ().RemoveListener (this);
  }
}

void
PchPmcWindows::Attach (Machine &M)
{
  Device::Attach (M);
  fw::VirtualClock::Instance ().AddListener (this);
  // Set before the early return below, so the destructor unregisters even when no PMC function was
  // found.
  mListening = true;
  mPmc = M.FindPciFunction (0, 31, 2);
  if (mPmc == nullptr) {
    return;
  }

  mPmc->SetRwMask (0x04, 2, 0x0006);
  mPmc->DefineBar (0, BarKind::Mem32, kBar0Size, &mBar0);

  auto  Previous = mPmc->OnConfigWrite;
  mPmc->OnConfigWrite = [this, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
    if (Previous) {
      Previous (Offset, Width, Value);
    }

    Follow ();
  };
  Follow ();
}

void
PchPmcWindows::Follow ()
{
  // The window is 64 KiB aligned, and a base of 0 means it is not mapped.
  uint64_t  Pwrm = mPmc->Get32 (0x48) & 0xFFFF0000U;
  if (Pwrm != mPwrmBase) {
    if (mPwrmId != 0) {
      mMachine->Unmap (mPwrmId);
      mPwrmId = 0;
    }

    mPwrmBase = Pwrm;
    if (Pwrm != 0) {
      mPwrmId = mMachine->MapMmio (Pwrm, kPwrmSize, "pwrm",
                                   [this] (uint64_t O, unsigned W) { return mPwrm.Read (O, W); },
                                   [this] (uint64_t O, unsigned W, uint64_t V) {
                                     mPwrm.Write (O, W, V);
                                     // True for any write touching one of the register's four
                                     // bytes. The level is taken after the write and recorded even
                                     // if it hasn't changed.
                                     if (O <= kDramResetControl + 3 && O + W > kDramResetControl) {
                                       mDramResetLevels.push_back ((mPwrm.Get32 (kDramResetControl) >> 26) & 1);
                                       if (OnDramReset) {
                                         OnDramReset (mDramResetLevels.back ());
                                       }
                                     }
                                   });
    }
  }

  // Bit 7 of 0x44 enables the range; clearing it yields 0, which unmaps the TCO registers.
  uint32_t  Acpi = ((mPmc->Get8 (0x44) & 0x80) != 0) ? (mPmc->Get16 (0x40) & 0xFFFC) : 0;
  if (Acpi != mTcoBase) {
    if (mTcoId != 0) {
      mMachine->Unmap (mTcoId);
      mTcoId = 0;
    }

    mTcoBase = Acpi;
    if (Acpi != 0) {
      mTcoId = mMachine->MapIo (Acpi + kTcoOffset, kTcoSize, "tco",
                                [this] (uint64_t O, unsigned W) { return TcoRead (O, W); },
                                [this] (uint64_t O, unsigned W, uint64_t V) { TcoWrite (O, W, V); });
    }
  }
}

uint64_t
PchPmcWindows::TcoRead (uint64_t Offset, unsigned Width)
{
  const uint32_t  Wdt = kWatchdogOffset - kTcoOffset;
  if ((Offset >= Wdt) && (Offset < Wdt + 4)) {
    // Narrow reads work at any byte: one byte at Wdt + 1 gives bits 8 to 15.
    uint64_t  Value = (uint64_t)mWatchdog >> ((Offset - Wdt) * 8);
    return (Width >= 4) ? (Value & 0xFFFFFFFFULL) : (Value & ((1ULL << (Width * 8)) - 1));
  }

  return mTco.Read (Offset, Width);
}

void
PchPmcWindows::TcoWrite (uint64_t Offset, unsigned Width, uint64_t Value)
{
  const uint32_t  Wdt = kWatchdogOffset - kTcoOffset;
  if ((Offset == Wdt) && (Width == 4)) {
    WatchdogWrite ((uint32_t)Value);
    return;
  }

  // The watchdog takes only whole dwords, since arming depends on bits spread over the register.
  // Any other access that overlaps it stops here.
  if ((Offset + Width > Wdt) && (Offset < Wdt + 4)) {
    mMachine->Fail ("watchdog control register written with a " + std::to_string (Width) + "-byte access");
  }

  const uint32_t  Activity = kDeviceActivityOffset - kTcoOffset;
  if ((Offset >= Activity) && (Offset < Activity + 2)) {
    // Device-activity status bits are write-1-to-clear.
    uint32_t  Bits = (uint32_t)(Value << ((Offset - Activity) * 8)) & 0xFFFF;
    // Two bytes fit at the start of the field, but only one at its second byte.
    if (Width > 2 - (Offset - Activity)) {
      mMachine->Fail ("device-activity status written across its 16 bits");
    }
    // Bits is limited to 16 bits, so the upper half of this dword is kept.
    mTco.Set32 (Activity, mTco.Get32 (Activity) & ~Bits);
    return;
  }

  mTco.Write (Offset, Width, Value);
}

void
PchPmcWindows::WatchdogWrite (uint32_t Value)
{
  mWatchdog = Value;
  // A clear bit 14 disarms the watchdog. Arming takes bits 13, 14, 15 and 31 together; with bit 14
  // set but another missing, the earlier due time stands.
  if ((Value & (1u << 14)) == 0) {
    mWatchdogDueNs = UINT64_MAX;
  } else if (((Value & 0xE000u) == 0xE000u) && ((Value & (1u << 31)) != 0)) {
    // The count is one less than the seconds: 0 waits 1 s, 9 waits 10 s and 0x3FF waits 1024 s.
    mWatchdogDueNs = fw::VirtualClock::Instance ().NowNs () + ((uint64_t)(Value & 0x3FF) + 1) * fw::kNsPerS;
  }
}

void
PchPmcWindows::RunDue (uint64_t NowNs)
{
  // Disarmed before the reset, so one expiry fires only once.
  mWatchdogDueNs = UINT64_MAX;
  // Drops the arming bits and sets bit 23, which software can read after the reset as the mark of
  // an expiry.
  mWatchdog      = (mWatchdog & ~(0xE000u | (1u << 31))) | (1u << 23);
  mWatchdogExpiries++;
  mMachine->Note ("watchdog expired");
  mMachine->Reset (ResetKind::Warm, "watchdog");
}

void
PchPmcWindows::Reset (ResetKind Kind)
{
  // PMC register 0xA0: bit 23 (DRAM initialised, written through byte 0xA2)
  // and bit 21 (set by a warm reset) live through a warm reset, not a power loss.
  if (mPmc != nullptr) {
    uint32_t  Flags = mPmc->Get32 (0xA0);
    if (Kind == ResetKind::Warm) {
      mPmc->Set32 (0xA0, Flags | (1u << 21));
    } else if (Kind != ResetKind::CpuOnly) {
      mPmc->Set32 (0xA0, Flags & ~((1u << 21) | (1u << 23)));
    }
  }

  // The function disables take effect now.
  if (Kind == ResetKind::Global) {
    for (const auto &D : mDisables) {
      if (PciFunction *F = mMachine->FindPciFunction (0, D.Dev, D.Fn)) {
        // Works both ways: a set bit hides the function and a clear one shows it again. Functions
        // that don't exist are skipped above.
        F->SetHidden (((mPwrm.Get32 (D.Offset) >> D.Bit) & 1) != 0);
      }
    }
  }

  if (Kind != ResetKind::CpuOnly) {
    // mWatchdog is held outside mTco, so this leaves the expiry mark in place.
    for (uint32_t Offset = 0; Offset < kTcoSize; Offset += 4) {
      mTco.Set32 (Offset, 0);
    }
  }
}

}  // namespace emu
