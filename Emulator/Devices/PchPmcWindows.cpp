/** @file
  PWRM window and TCO registers of the PMC.
**/
#include <Devices/PchPmcWindows.h>

namespace emu {

void
PchPmcWindows::Attach (Machine &M)
{
  Device::Attach (M);
  mPmc = M.FindPciFunction (0, 31, 2);
  if (mPmc == nullptr) {
    return;
  }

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
  uint64_t  Pwrm = mPmc->Get32 (0x48) & 0xFFFF0000U;
  if (Pwrm != mPwrmBase) {
    if (mPwrmId != 0) {
      mMachine->Unmap (mPwrmId);
      mPwrmId = 0;
    }

    mPwrmBase = Pwrm;
    if (Pwrm != 0) {
      mPwrmId = mMachine->MapMmio (Pwrm, kPwrmSize, &mPwrm, "pwrm");
    }
  }

  uint32_t  Acpi = ((mPmc->Get8 (0x44) & 0x80) != 0) ? (mPmc->Get16 (0x40) & 0xFFFC) : 0;
  if (Acpi != mTcoBase) {
    if (mTcoId != 0) {
      mMachine->Unmap (mTcoId);
      mTcoId = 0;
    }

    mTcoBase = Acpi;
    if (Acpi != 0) {
      mTcoId = mMachine->MapIo (Acpi + kTcoOffset, kTcoSize, &mTco, "tco");
    }
  }
}

void
PchPmcWindows::Reset (ResetKind Kind)
{
  if (Kind != ResetKind::CpuOnly) {
    for (uint32_t Offset = 0; Offset < kTcoSize; Offset += 4) {
      mTco.Set32 (Offset, 0);
    }
  }
}

}  // namespace emu
