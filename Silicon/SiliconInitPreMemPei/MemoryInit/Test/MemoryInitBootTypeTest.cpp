/** @file
  The boot type memory initialisation decides (cold, warm, fast, S3) from
  the PMC's flags, the saved data the policy hands back, the controller's
  0x5D10, the policy and the ME's processor check, through the dispatcher.
**/
#include "MemoryInitExpect.h"

#include <Guid/MemoryInitHobs.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryInit.h>
#include <Ppi/SiliconPreMemMarkers.h>

namespace MemoryInitTest {
namespace {

// ---------------------------------------------------------------------------
// Boot-type decisions.
// ---------------------------------------------------------------------------

TEST (MemoryInitBootType, ColdBootWithSavedData)
{
  struct Case {
    const char  *Name;
    uint32_t    Fsts2;           // the ME's processor check
    uint32_t    ScrubState;      // controller 0x5D10
    int         Corrupt;         // 0 none, 1 a byte, 2 the size field (resealed)
    bool        NoFastBit;
    uint32_t    Expected;
  } Cases[] = {
    { "everything fits: fast",          0x100, 0, 0, false, 3 },
    { "processor replaced",             0x110, 0, 0, false, 0 },
    { "controller not scrubbed",        0x100, 1, 0, false, 0 },
    { "CRC broken",                     0x100, 0, 1, false, 0 },
    { "size field not the record's",    0x100, 0, 2, false, 0 },
    { "fast boot not allowed",          0x100, 0, 0, true,  0 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    if (C.NoFastBit) {
      // The same policy on both boots, so that only the bit differs from a fast boot.
      T.B.Overrides.push_back ({ gMemoryBlockGuid, 0x40, { 0x0C } });
      T.B.Reset (emu::ResetKind::Cold);
      T.B.SavedData = T.Saved;
      ASSERT_TRUE (AllRan (T.B.Boot ())) << C.Name;
      T.Saved = T.B.MakeSavedData (*T.B.At (4));
    }
    if (C.Corrupt == 1) {
      T.Saved[0x100] ^= 1;
    } else if (C.Corrupt == 2) {
      SetSaved32 (T.Saved, 0, 0x186C);
      Reseal (T.Saved);
    }
    T.B.Reset (emu::ResetKind::Cold);
    T.B.Peer->SetFirmwareStatus2 (C.Fsts2);
    T.B.Mc.Set32 (0x5D10, C.ScrubState);
    T.B.SavedData = T.Saved;
    ASSERT_TRUE (AllRan (T.B.Boot ())) << C.Name;
    const auto  *D = T.B.At (4);
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (+D->Inputs.BootType, C.Expected) << C.Name;
    // A cold decision zeroes the restored record; a fast one keeps it.
    EXPECT_EQ (+D->Saved.Size, C.Expected == 0 ? 0u : (uint32_t)SAVED_TRAINING_DATA_SIZE) << C.Name;
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid)) << C.Name;
  }
}

TEST (MemoryInitBootType, WarmBootWithSavedData)
{
  struct Case {
    const char  *Name;
    uint32_t    ScrubState;
    bool        Clean;
    bool        ChangePolicy;
    int         ChangeSaved;     // 0 none, 1 version byte, 2 stepping code
    EFI_BOOT_MODE Mode;
    uint32_t    Expected;
    uint8_t     MeStatus;
  } Cases[] = {
    { "scrubbed controller stays warm",   1, false, false, 0, BOOT_WITH_FULL_CONFIGURATION, 1, 0 },
    { "unscrubbed goes fast",             0, false, false, 0, BOOT_WITH_FULL_CONFIGURATION, 3, 0 },
    { "clean memory goes fast",           1, true,  false, 0, BOOT_WITH_FULL_CONFIGURATION, 3, 3 },
    { "flash update keeps warm",          0, false, false, 0, kFlashUpdate,                 1, 0 },
    { "changed policy trains cold",       1, false, true,  0, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
    { "changed version trains cold",      1, false, false, 1, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
    { "changed processor trains cold",    1, false, false, 2, BOOT_WITH_FULL_CONFIGURATION, 0, 3 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    ASSERT_TRUE (T.Boot0) << C.Name;
    if (C.ChangeSaved == 1) {
      T.Saved[0x1171] ^= 1;
      Reseal (T.Saved);
    } else if (C.ChangeSaved == 2) {
      SetSaved32 (T.Saved, 0x1164, 8);
      Reseal (T.Saved);
    }
    if (C.ChangePolicy) {
      T.B.Set8 (gMemoryBlockGuid, 0x37, 0x5A);
    }
    if (C.Clean) {
      T.B.Set32 (gMemoryPlatformBlockGuid, 0x118, 1);
    }
    if (C.Mode != BOOT_WITH_FULL_CONFIGURATION) {
      T.B.ForcedBootMode = C.Mode;
    }
    T.B.Mc.Set32 (0x5D10, C.ScrubState);
    const auto  *D = T.Again (emu::ResetKind::Warm, true);
    ASSERT_TRUE (T.Boot1) << C.Name;
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (+D->Inputs.BootType, C.Expected) << C.Name;
    // Rows of the decided boot type ran.
    EXPECT_EQ (TableCodes (T.B), ExpectedCodes (C.Expected == 3 ? 3 : C.Expected,
                                                InputsOf (T.B.At (5) != nullptr ? *T.B.At (5) : *D))) << C.Name;
    // The ME hears that memory was lost when a warm boot could not keep it.
    const emu::MePeer::Message  *Ready = nullptr;
    for (const auto &M : T.B.Peer->Messages ()) {
      if (M.Bytes.size () == 8 && M.Bytes[0] == 0xF0 && M.Bytes[1] == 0x01) {
        Ready = &M;
      }
    }
    ASSERT_NE (Ready, nullptr) << C.Name;
    EXPECT_EQ (Ready->Bytes[7] & 0x0F, C.MeStatus) << C.Name;
  }
}

TEST (MemoryInitBootType, S3ResumeNeedsSavedDataButNotTheSamePolicy)
{
  for (bool ChangePolicy : { false, true }) {
    Trained  T;
    ASSERT_TRUE (T.Boot0);
    if (ChangePolicy) {
      T.B.Set8 (gMemoryBlockGuid, 0x37, 0x5A);
    }
    T.B.ForcedBootMode = BOOT_ON_S3_RESUME;
    const auto  *D = T.Again (emu::ResetKind::Warm);
    ASSERT_TRUE (T.Boot1);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.BootType, 2u);
    EXPECT_EQ (TableCodes (T.B), ExpectedCodes (2, InputsOf (*D)));
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
    // No HOBs on S3; the DRAM-init flag is set instead.
    EXPECT_TRUE (T.B.P.Core.GuidHobs (gMemoryInitInfoHobGuid).empty ());
    EXPECT_TRUE (T.B.P.Core.GuidHobs (gTrainingResultsHobGuid).empty ());
    EXPECT_NE (T.B.P.Machine.FindPciFunction (0, 31, 2)->Get32 (0xA0) & (1u << 23), 0u);
  }

  // Without saved data an S3 resume stops after its start.
  MemoryInitBed  B;
  B.ForcedBootMode = BOOT_ON_S3_RESUME;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInitStartedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_EQ (B.MemoryCheckpoints (), std::vector<uint16_t> ({ 0xDD00 }));
}

TEST (MemoryInitBootType, DefaultSettingsIgnoreSavedDataAndAFlashUpdateContinuesAsFullConfiguration)
{
  {
    Trained  T;
    ASSERT_TRUE (T.Boot0);
    T.B.ForcedBootMode = BOOT_WITH_DEFAULT_SETTINGS;
    const auto  *D = T.Again (emu::ResetKind::Cold);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.BootType, 0u);
    EXPECT_EQ (+D->Saved.Size, 0u);
  }

  MemoryInitBed  B;
  B.ForcedBootMode = kFlashUpdate;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_EQ (B.P.Core.BootMode (), (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);
}

TEST (MemoryInitBootType, TheWarmFlagsComeFromThePmcAndAPowerLossClearsThem)
{
  struct Case { const char *Name; emu::ResetKind Kind; bool FlagBefore, FlagAfter; uint32_t Expected; } Cases[] = {
    { "warm reset after DRAM init",        emu::ResetKind::Warm, false, true,  1 },
    { "warm reset without DRAM init",      emu::ResetKind::Warm, false, false, 0 },
    { "power loss clears flags and 0x5D10", emu::ResetKind::Cold, true,  false, 3 },
  };
  for (const auto &C : Cases) {
    Trained  T;
    ASSERT_TRUE (T.Boot0) << C.Name;
    auto  *Pmc = T.B.P.Machine.FindPciFunction (0, 31, 2);
    if (C.FlagBefore) {
      Pmc->Set32 (0xA0, Pmc->Get32 (0xA0) | (1u << 23));
    }
    T.B.Mc.Set32 (0x5D10, 1);
    const auto  *D = T.Again (C.Kind, C.FlagAfter);
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (+D->Inputs.BootType, C.Expected) << C.Name;
  }
}

}  // namespace
}  // namespace MemoryInitTest
