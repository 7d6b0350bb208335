/** @file
  Boot mode on the real settings store (its CMOS image) and the chipset
  models: sleep states, power failure, power-button override, RTC power
  loss, the boot-with-defaults request, recovery and flash update.
**/
#include "PolicyTestBed.h"

#include <Ppi/BootInRecoveryMode.h>
#include <Ppi/MasterBootMode.h>

namespace PolicyTest {
namespace {

enum class Sleep { None, S3, S4 };

struct BootCase {
  const char     *Name;
  Sleep          SleepType;
  bool           Wake;
  bool           PowerFailure;
  bool           ButtonOverride;
  bool           RtcLost;
  uint8_t        CmosFlag;
  EFI_BOOT_MODE  Earlier;        // boot mode an earlier module set
  bool           FlashStandIn;
  bool           SettingsStore;
  // Expected.
  EFI_BOOT_MODE  Mode;
  bool           RecoveryPpi;
  uint8_t        CmosAfter;
  bool           KeyboardDecode;
  uint8_t        FlashMarker;    // MCHBAR + 0x5D10
};

TEST (BootMode, TableOfBoots)
{
  const uint8_t  A5 = 0xA5, x55 = 0x55, x5A = 0x5A;
  const BootCase  Cases[] = {
    // name                          sleep       wake   pwrflr btnovr rtc    cmos earlier flash  store  mode  recPpi after kbd  marker
    { "cold boot",                   Sleep::None, false, false, false, false, A5,  0,     false, true,  0x00, false, A5,  true,  0 },
    { "warm reset",                  Sleep::None, true,  false, false, false, A5,  0,     false, true,  0x00, false, A5,  true,  0 },
    { "S3 resume",                   Sleep::S3,   true,  false, false, false, A5,  0,     false, true,  0x11, false, A5,  false, 0 },
    // A reset with the sleep type left at S3 but no wake status: no resume.
    { "S3 sleep type, no wake",      Sleep::S3,   false, false, false, false, A5,  0,     false, true,  0x00, false, A5,  true,  0 },
    { "S3 after power failure",      Sleep::S3,   true,  true,  false, false, A5,  0,     false, true,  0x00, false, A5,  true,  0 },
    { "S3 with button override",     Sleep::S3,   true,  false, true,  false, A5,  0,     false, true,  0x00, false, A5,  true,  0 },
    { "S4 resume",                   Sleep::S4,   true,  false, false, false, A5,  0,     false, true,  0x05, false, A5,  true,  0 },
    { "RTC power lost",              Sleep::None, false, false, false, true,  A5,  0,     false, true,  0x04, false, x5A, true,  0 },
    { "RTC power lost in S3",        Sleep::S3,   true,  false, false, true,  A5,  0,     false, true,  0x04, false, x5A, false, 0 },
    { "defaults requested",          Sleep::None, false, false, false, false, x55, 0,     false, true,  0x04, false, A5,  true,  0 },
    // A request seen during a resume waits for the next boot that is not one.
    { "defaults requested in S3",    Sleep::S3,   true,  false, false, false, x55, 0,     false, true,  0x11, false, x55, false, 0 },
    { "defaults requested, recovery", Sleep::None, false, false, false, false, x55, 0x20, false, true,  0x04, false, A5,  true,  0 },
    { "recovery set earlier",        Sleep::None, false, false, false, false, A5,  0x20,  false, true,  0x20, true,  A5,  true,  0 },
    { "recovery and RTC power lost", Sleep::None, false, false, false, true,  A5,  0x20,  false, true,  0x20, true,  A5,  true,  0 },
    { "flash update from stand-in",  Sleep::None, false, false, false, false, A5,  0,     true,  true,  0x12, false, A5,  true,  1 },
    { "flash update set earlier",    Sleep::None, false, false, false, false, A5,  0x12,  false, true,  0x00, false, A5,  true,  0 },
    { "no settings PPI",             Sleep::None, false, false, false, false, x55, 0,     false, false, 0x00, false, x55, true,  0 },
  };

  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    PolicyBed  P;
    P.ValidCmos (Case.CmosFlag);
    P.Core.SetBootMode (Case.Earlier);
    if (Case.SleepType != Sleep::None) {
      P.Acpi.SetSleepType (Case.SleepType == Sleep::S3 ? emu::PchAcpiIo::kSleepS3 : emu::PchAcpiIo::kSleepS4);
    }
    if (Case.Wake) {
      P.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
    }
    if (Case.ButtonOverride) {
      P.Acpi.RaisePm1Status (emu::PchAcpiIo::kPowerButtonOverride);
    }
    P.Acpi.SetPowerFailure (Case.PowerFailure);
    if (Case.RtcLost) {
      P.Machine.SetCmosByte (0x0E, 0xC0);
    }
    emu::FlashUpdateStandIn  Flash;
    if (Case.FlashStandIn) {
      Flash.Install (P.Core);
    }

    if (Case.SettingsStore) {
      auto  Results = P.DispatchBoth ();
      ASSERT_EQ (Results.size (), 2u);
      EXPECT_EQ (Results[1].Status, EFI_SUCCESS);
    } else {
      ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    }

    EXPECT_EQ (P.BootMode (), Case.Mode);
    EXPECT_TRUE (P.Core.PpiInstalled (gEfiPeiMasterBootModePpiGuid));
    EXPECT_EQ (P.Core.PpiInstalled (gEfiPeiBootInRecoveryModePpiGuid), Case.RecoveryPpi);
    EXPECT_EQ (P.Machine.CmosByte (kCmosFlagOffset), Case.CmosAfter);
    for (const auto &Code : P.Core.StatusCodes ()) {
      EXPECT_NE (Code.Value, 0x03031003u);        // no detector asked for recovery
    }
    bool  Decode = (P.Machine.PciRead (0, 31, 0, 0x82, 2) & (1u << 10)) != 0;
    EXPECT_EQ (Decode, Case.KeyboardDecode);
    EXPECT_EQ (Decode, (P.Machine.SidebandPort (0xEF).Read (0x2774, 2) & (1u << 10)) != 0);
    bool  S3 = Case.Mode == 0x11;
    auto  *HostBridge = P.Machine.FindPciFunction (0, 0, 0);
    EXPECT_EQ (HostBridge->Get8 (0x80), S3 ? 0x30 : 0);
    EXPECT_EQ (HostBridge->Get8 (0x85), S3 ? 0x33 : 0);
    EXPECT_EQ (HostBridge->Get8 (0x86), S3 ? 0x33 : 0);
    // The power-failure status stays for whoever looks next.
    EXPECT_EQ ((P.Machine.FindPciFunction (0, 31, 2)->Get8 (0xA4) & 0x02) != 0, Case.PowerFailure);
    EXPECT_EQ (P.Host.MchBar ().Bytes ()[0x5D10], Case.FlashMarker);
  }
}

}  // namespace
}  // namespace PolicyTest
