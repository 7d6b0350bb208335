/** @file
  CMOS tokens and the start-up CMOS check: masked writes and checksums,
  the flag byte's paths (0xA5, 0x55, 0x5A), RTC power loss, the outside
  CMOS-state HOB, exclusions, and the status-word notification.
**/
#include "SettingsStoreTestBed.h"

#include <cstring>

namespace SettingsTest {
namespace {

using emu::settings::BuildCmosExclusionHob;
using emu::settings::BuildCmosStateHob;
using emu::settings::StatusCodeSink;

constexpr uint32_t  kRtcLost      = 0x92009803;
constexpr uint32_t  kCmosRestored = 0x92009802;

// A layout like the module's, as other firmware would hand it over.
const SETTINGS_CMOS_BANK *ModuleLayout ()
{
  static SETTINGS_CMOS_CHECKSUM_RANGE  Ranges[] = { { 0x40, 0x5F, 0x3E, 0x3F }, { 0x60, 0x7D, 0x7E, 0x7F }, { 0, 0, 0, 0 } };
  static SETTINGS_CMOS_BANK            Layout[2] = {};
  Layout[0].Ranges    = (UINT32)(uintptr_t)Ranges;
  Layout[0].IndexPort = 0x70;
  Layout[0].DataPort  = 0x71;
  return Layout;
}

unsigned CountCode (const StatusCodeSink &Sink, uint32_t Value)
{
  unsigned  Count = 0;
  for (auto &Code : Sink.Codes) {
    if (Code.Value == Value) {
      EXPECT_EQ (Code.Type, EFI_ERROR_CODE);
      EXPECT_EQ (Code.Instance, 0u);
      EXPECT_FALSE (Code.HasCaller);
      EXPECT_FALSE (Code.HasData);
      Count++;
    }
  }
  return Count;
}

TEST (SettingsCmosTest, MaskedWritesKeepNeighboursAndChecksums)
{
  SettingsBed  S;
  S.Machine.SetCmosByte (0x79, 0xA6);   // token 377 = 0xA, token 121 = 0x6
  S.Machine.SetCmosByte (0x78, 0x81);   // token 120 (bit 6) = 0
  S.ValidCmos ();
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);

  EXPECT_EQ (S.Get (121).Value, Bytes{ 0x6 });
  EXPECT_EQ (S.Get (377).Value, Bytes{ 0xA });
  ASSERT_EQ (S.Set (121, { 0x13 }), EFI_SUCCESS);   // limited to the mask
  EXPECT_EQ (S.Machine.CmosByte (0x79), 0xA3);
  ASSERT_EQ (S.Set (377, { 0x5 }), EFI_SUCCESS);
  EXPECT_EQ (S.Machine.CmosByte (0x79), 0x53);
  ASSERT_EQ (S.Set (120, { 1 }), EFI_SUCCESS);
  EXPECT_EQ (S.Machine.CmosByte (0x78), 0xC1);
  EXPECT_EQ (S.Get (120).Value, Bytes{ 1 });
  ASSERT_EQ (S.Set (9436, { 0x99 }), EFI_SUCCESS);
  EXPECT_EQ (S.Machine.CmosByte (0x67), 0x99);
  // The tokens lie in the second range: its checksum follows each write.
  EXPECT_TRUE (S.ChecksumsValid ());
  // The index port always carried the NMI-disable bit.
  for (auto &Access : S.Machine.Log ()) {
    if (Access.Kind == emu::Space::Io && Access.IsWrite && Access.Address == 0x70) {
      EXPECT_NE (Access.Value & 0x80, 0u);
    }
  }
}

TEST (SettingsCmosTest, ValidFlagUsesTheStoreAndPendingRequestIsKept)
{
  for (uint8_t Flag : { SETTINGS_CMOS_FLAG_VALID, SETTINGS_CMOS_FLAG_DEFAULTS_PENDING }) {
    SCOPED_TRACE (Flag);
    SettingsBed     S;
    StatusCodeSink  Sink;
    Sink.Install (S.Core);
    S.WriteStore ({ MainRecord (0x613, { 0x77 }), MainRecord (80, { 0, 0 }) });
    S.Machine.SetCmosByte (0x64, 0x42);
    S.ValidCmos (Flag);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_FALSE (S.DefaultsMode ());
    EXPECT_EQ (S.Get (0x613).Value, Bytes{ 0x77 });
    EXPECT_EQ (S.Machine.CmosByte (0x64), 0x42);
    EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), Flag);
    EXPECT_TRUE (Sink.Codes.empty ());
  }
}

TEST (SettingsCmosTest, RestoredFlagEntersDefaultsModeWithoutTouchingCmos)
{
  SettingsBed     S;
  StatusCodeSink  Sink;
  Sink.Install (S.Core);
  S.WriteStore ({ MainRecord (80, { 0, 0 }) });
  S.Machine.SetCmosByte (0x64, 0x42);
  S.ValidCmos (SETTINGS_CMOS_FLAG_RESTORED);
  std::array<uint8_t, 128>  Before;
  for (unsigned Offset = 0x0E; Offset < 128; Offset++) {
    Before[Offset] = S.Machine.CmosByte (Offset);
  }
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (S.DefaultsMode ());
  for (unsigned Offset = 0x0E; Offset < 128; Offset++) {
    EXPECT_EQ (S.Machine.CmosByte (Offset), Before[Offset]) << "offset " << Offset;
  }
  // Token 80 read 0, token 2 read 0x5A: W = 2 is written back and
  // reported once.
  EXPECT_EQ (S.Get (80).Value, (Bytes{ 2, 0 }));
  EXPECT_EQ (CountCode (Sink, kCmosRestored), 1u);
  EXPECT_EQ (CountCode (Sink, kRtcLost), 0u);
}

TEST (SettingsCmosTest, RtcPowerLossRestoresDefaults)
{
  SettingsBed     S;
  StatusCodeSink  Sink;
  Sink.Install (S.Core);
  static const uint8_t  Exclusions[] = { 0, 0x50, 0, 0x20, 0, 0 };
  BuildCmosExclusionHob (S.Core, Exclusions);
  for (unsigned Offset = 0; Offset < 128; Offset++) {
    S.Machine.SetCmosByte (Offset, (uint8_t)(0x80 + Offset));
  }
  S.ValidCmos (SETTINGS_CMOS_FLAG_VALID);
  uint8_t  Clock = S.Machine.CmosByte (0x0E);
  S.SetRtcPowerLost (true);
  S.WriteStore ({ MainRecord (0x613, { 0x77 }), MainRecord (80, { 0, 0 }) });

  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (S.DefaultsMode ());
  EXPECT_EQ (S.Machine.CmosByte (0x0E), Clock);              // below 16: spared
  EXPECT_EQ (S.Machine.CmosByte (0x50), 0x80 + 0x50);        // excluded
  EXPECT_EQ (S.Machine.CmosByte (0x20), 0x80 + 0x20);        // excluded
  EXPECT_EQ (S.Machine.CmosByte (0x30), 0);
  EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), SETTINGS_CMOS_FLAG_RESTORED);
  // Every mapped token holds its default.
  for (auto &[Token, Value] : emu::settings::DefaultMainTokenDefaults ()) {
    if (Token == 2 || Value.size () != 1) {
      continue;
    }
    if (Token == 1195 || Token == 1197 || Token == 1199 || Token == 120 || Token == 121 || Token == 377 ||
        (Token >= 9434 && Token <= 9439)) {
      EXPECT_EQ (S.Get (Token).Value, Value) << "token " << Token;
    }
  }
  EXPECT_EQ (S.Machine.CmosByte (0x79), 0x53);
  // Both ranges are valid again (the first holds no token at all).
  EXPECT_TRUE (S.ChecksumsValid ());
  // Defaults mode: the database answers before the store.
  EXPECT_EQ (S.Get (0x613).Value, Bytes{ 1 });
  // Status word: RTC power lost and CMOS restored, each reported once.
  EXPECT_EQ (S.Get (80).Value, (Bytes{ 3, 0 }));
  EXPECT_EQ (CountCode (Sink, kRtcLost), 1u);
  EXPECT_EQ (CountCode (Sink, kCmosRestored), 1u);
}

TEST (SettingsCmosTest, RtcPowerLossWithoutAStatusWordSetsNoRtcBit)
{
  // Token 80 has no record and no default: the status word counts as
  // missing, so the lost RTC power sets no bit 0; the restored flag gives
  // bit 1 and the word is written back.
  SettingsBed     S;
  StatusCodeSink  Sink;
  Sink.Install (S.Core);
  S.ValidCmos (SETTINGS_CMOS_FLAG_VALID);
  S.SetRtcPowerLost (true);
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (S.DefaultsMode ());
  EXPECT_EQ (S.Get (80).Value, (Bytes{ 2, 0 }));
  EXPECT_EQ (CountCode (Sink, kRtcLost), 0u);
  EXPECT_EQ (CountCode (Sink, kCmosRestored), 1u);
}

TEST (SettingsCmosTest, DefaultsModeTakesTheVariableItemOffTheStore)
{
  // The context's variable item starts with its three top flag bits set
  // (the store may supply the variable); defaults mode clears all three.
  for (bool Defaults : { false, true }) {
    SCOPED_TRACE (Defaults);
    SettingsBed  S;
    S.ValidCmos (Defaults ? SETTINGS_CMOS_FLAG_RESTORED : SETTINGS_CMOS_FLAG_VALID);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    ASSERT_EQ (S.DefaultsMode (), Defaults);
    auto  Context = S.Core.GuidHobs (gSettingsContextHobGuid);
    ASSERT_EQ (Context.size (), 1u);
    uint16_t  Flags;
    std::memcpy (&Flags, (const uint8_t *)Context[0].first + 380, sizeof (Flags));
    EXPECT_EQ (Flags & 0xE000, Defaults ? 0u : 0xE000u);
  }
}

TEST (SettingsCmosTest, BadChecksumRestoresDefaults)
{
  std::array<uint8_t, 128>  Cmos;
  {
    SettingsBed  S;
    S.ValidCmos ();
    S.Machine.SetCmosByte (0x45, S.Machine.CmosByte (0x45) + 1);   // first range broken
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_TRUE (S.DefaultsMode ());
    EXPECT_TRUE (S.ChecksumsValid ());
    EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), SETTINGS_CMOS_FLAG_RESTORED);
    for (unsigned Offset = 0; Offset < 128; Offset++) {
      Cmos[Offset] = S.Machine.CmosByte (Offset);
    }
  }
  // Next boot on the restored CMOS: the checks pass, nothing is cleared.
  SettingsBed  S;
  for (unsigned Offset = 0x0E; Offset < 128; Offset++) {
    S.Machine.SetCmosByte (Offset, Cmos[Offset]);
  }
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (S.ChecksumsValid ());
  EXPECT_EQ (S.Machine.CmosByte (0x64), 0x10);
}

TEST (SettingsCmosTest, UnknownFlagRestoresAndReportsOnce)
{
  SettingsBed     S;
  StatusCodeSink  Sink;
  Sink.Install (S.Core);
  S.ValidCmos (0x00);   // valid checksums, RTC power good, unknown flag
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_TRUE (S.DefaultsMode ());
  EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), SETTINGS_CMOS_FLAG_RESTORED);
  // Token 80 is missing (no record, no default): W becomes 2 from the
  // flag and is written back; the notification ran once.
  EXPECT_EQ (S.Get (80).Value, (Bytes{ 2, 0 }));
  EXPECT_EQ (CountCode (Sink, kCmosRestored), 1u);
}

TEST (SettingsCmosTest, OutsideCmosState)
{
  {
    // State 1 with a bad checksum: repaired, store used.
    SettingsBed  S;
    S.WriteStore ({ MainRecord (1869, { 1 }), MainRecord (0x613, { 0x77 }) });
    S.ValidCmos ();
    S.Machine.SetCmosByte (0x64, 0x01);
    BuildCmosStateHob (S.Core, 1, ModuleLayout ());
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_FALSE (S.DefaultsMode ());
    EXPECT_TRUE (S.ChecksumsValid ());
    EXPECT_EQ (S.Machine.CmosByte (0x64), 0x01);
    EXPECT_EQ (S.Get (0x613).Value, Bytes{ 0x77 });
  }
  {
    // State 2 with good CMOS but RTC power lost: CMOS tokens from token
    // 1438, flag 0xA5, defaults mode.
    SettingsBed  S;
    S.WriteStore ({ MainRecord (1869, { 1 }) });
    S.SetRtcPowerLost (true);
    BuildCmosStateHob (S.Core, 2, nullptr);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    // The outside HOB names no layout: CMOS tokens are refused.
    EXPECT_EQ (S.Get (2).Status, EFI_ACCESS_DENIED);
    EXPECT_EQ (S.Set (2, { 1 }), EFI_ACCESS_DENIED);
    EXPECT_FALSE (S.DefaultsMode ());
  }
}

TEST (SettingsCmosTest, OutsideStateTwoLoadsTokensFromTheCmosImage)
{
  const SETTINGS_CMOS_BANK  *Layout = ModuleLayout ();

  // The store is used only when the checksums pass, the RTC kept its power
  // and the flag is 0xA5 or 0x55; anything else reloads the CMOS tokens.
  const struct {
    const char  *What;
    uint8_t     Flag;
    bool        RtcLost;
    bool        Pass;
  } Cases[] = {
    { "checks pass, flag 0xA5", SETTINGS_CMOS_FLAG_VALID, false, true },
    { "checks pass, flag 0x55", SETTINGS_CMOS_FLAG_DEFAULTS_PENDING, false, true },
    { "RTC power lost", SETTINGS_CMOS_FLAG_VALID, true, false },
    { "checks pass, flag 0x5A", SETTINGS_CMOS_FLAG_RESTORED, false, false },
    { "checks pass, flag 0x12", 0x12, false, false },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.What);
    bool         Pass = C.Pass;
    SettingsBed  S;
    S.WriteStore ({ MainRecord (1869, { 1 }) });
    S.ValidCmos (C.Flag);
    S.SetRtcPowerLost (C.RtcLost);
    auto  *State = BuildCmosStateHob (S.Core, 2, Layout);
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (State->CmosState, 2u);
    EXPECT_EQ (S.DefaultsMode (), !Pass);
    if (Pass) {
      EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), C.Flag);
    } else {
      // Map order: 2, 1195, 1197, 1199, 120, 9434..9439, 121, 377; token 2
      // then becomes 0xA5.
      EXPECT_EQ (S.Machine.CmosByte (0x69), 0x11);
      EXPECT_EQ (S.Machine.CmosByte (0x6E), 0x19);
      EXPECT_EQ (S.Machine.CmosByte (0x79), 0x97);
      EXPECT_EQ (S.Machine.CmosByte (kFlagOffset), SETTINGS_CMOS_FLAG_VALID);
      EXPECT_TRUE (S.ChecksumsValid ());
    }
  }

  // Token 1869 missing: the outside state is reset to 0 and the module's
  // own check runs.
  SettingsBed  S;
  auto         *State = BuildCmosStateHob (S.Core, 2, Layout);
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (State->CmosState, 0u);
  EXPECT_FALSE (S.DefaultsMode ());
}

TEST (SettingsCmosTest, StatusCodesWaitForTheSink)
{
  SettingsBed  S;
  S.ValidCmos (SETTINGS_CMOS_FLAG_RESTORED);
  S.WriteStore ({ MainRecord (80, { 0, 0 }) });
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  StatusCodeSink  Sink;
  Sink.Install (S.Core);
  EXPECT_EQ (CountCode (Sink, kCmosRestored), 1u);
}

}  // namespace
}  // namespace SettingsTest
