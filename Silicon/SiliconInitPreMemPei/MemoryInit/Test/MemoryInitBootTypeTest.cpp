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

#include <cstring>
#include <map>
#include <set>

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
  // One machine, trained without training steps (the decision does not
  // depend on them), serves every case: each boots it again after a power
  // cycle with its own copy of the saved data.
  Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  const std::vector<uint8_t>  Good = T.Saved;
  for (const auto &C : Cases) {
    T.Saved = Good;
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
  // One trained machine serves every case: before each case after the first
  // it boots again (fast) after a power cycle with the trained record, so
  // that every warm reset comes after a boot with that record; each case
  // changes its own copy of the record and of the policy.
  Trained  T;
  ASSERT_TRUE (T.Boot0);
  const std::vector<uint8_t>   Good   = T.Saved;
  const std::vector<Override>  Policy = T.B.Overrides;
  bool                         First  = true;
  for (const auto &C : Cases) {
    T.Saved           = Good;
    T.B.Overrides     = Policy;
    T.B.ForcedBootMode.reset ();
    if (!First) {
      ASSERT_TRUE (T.FastAgain ()) << C.Name;
    }
    First = false;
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
    const size_t  Before = T.B.Peer->Messages ().size ();
    const auto    *D     = T.Again (emu::ResetKind::Warm, true);
    ASSERT_TRUE (T.Boot1) << C.Name;
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (+D->Inputs.BootType, C.Expected) << C.Name;
    // Rows of the decided boot type ran.
    EXPECT_EQ (TableCodes (T.B), ExpectedCodes (C.Expected == 3 ? 3 : C.Expected,
                                                InputsOf (T.B.At (5) != nullptr ? *T.B.At (5) : *D))) << C.Name;
    // The ME hears that memory was lost when a warm boot could not keep it
    // (from this boot: the earlier boots' messages are not counted).
    const emu::MePeer::Message  *Ready = nullptr;
    const auto                  &Messages = T.B.Peer->Messages ();
    for (size_t i = Before; i < Messages.size (); i++) {
      const auto  &M = Messages[i];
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
  {
    // One machine, trained without training steps (an S3 resume runs none),
    // serves both cases: before the second it boots again (fast) after a
    // power cycle with the trained record.
    Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B); });
    ASSERT_TRUE (T.Boot0);
    const std::vector<Override>  Policy = T.B.Overrides;
    for (bool ChangePolicy : { false, true }) {
      T.B.Overrides = Policy;
      T.B.ForcedBootMode.reset ();
      if (ChangePolicy) {
        ASSERT_TRUE (T.FastAgain ());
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
  }

  // Without saved data an S3 resume stops after its start.
  MemoryInitBed  B;
  TrainNothing (B);
  B.ForcedBootMode = BOOT_ON_S3_RESUME;
  ASSERT_TRUE (AllRan (B.Boot ()));
  EXPECT_TRUE (B.Ppi (gMemoryInitStartedPpiGuid));
  EXPECT_FALSE (B.Ppi (gMemoryTrainedPpiGuid));
  EXPECT_EQ (B.MemoryCheckpoints (), std::vector<uint16_t> ({ 0xDD00 }));
}

TEST (MemoryInitBootType, DefaultSettingsIgnoreSavedDataAndAFlashUpdateContinuesAsFullConfiguration)
{
  {
    Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B); });
    ASSERT_TRUE (T.Boot0);
    T.B.ForcedBootMode = BOOT_WITH_DEFAULT_SETTINGS;
    const auto  *D = T.Again (emu::ResetKind::Cold);
    ASSERT_NE (D, nullptr);
    EXPECT_EQ (+D->Inputs.BootType, 0u);
    EXPECT_EQ (+D->Saved.Size, 0u);
  }

  MemoryInitBed  B;
  TrainNothing (B);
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
  // One machine, trained without training steps (the decision does not
  // depend on them), serves every case: before each case after the first it
  // boots again (fast) after a power cycle with the trained record.
  Trained  T (Fixture::Laptop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  bool  First = true;
  for (const auto &C : Cases) {
    if (!First) {
      ASSERT_TRUE (T.FastAgain ()) << C.Name;
    }
    First = false;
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

// ---------------------------------------------------------------------------
// Saved training data across boots.
// ---------------------------------------------------------------------------

/// A DDR4 desktop trained once with the trained registers holding a pattern, and the record it saved.
struct TrainedWithRegisters {
  TrainedWithRegisters ()
    : T (Fixture::Desktop, [] (MemoryInitBed &B) { TrainNothing (B); })
  {
    // Retrain cold (the controller asks for it) with "trained" values in the
    // registers; those in the command codes are not codes the hidden command
    // eyes could take, so the DRAMs here take every command.
    for (auto &E : T.B.CommandEyes) {
      E.Enabled = false;
    }
    T.B.Reset (emu::ResetKind::Cold);
    for (uint32_t O : SavedRegisterOffsets ()) {
      T.B.Mc.Set32 (O, 0xA5000000u | O);
    }
    T.B.Mc.Set32 (0x5D10, 1);
    T.B.SavedData = T.Saved;
    Cold = AllRan (T.B.Boot ());
    T.Saved = T.B.SavedRecord ();
    for (uint32_t O : SavedRegisterOffsets ()) {
      AtEnd[O] = T.B.Mc.Get32 (O);
    }
    // The record as it stood when it was saved (later tasks adjust the timings decoding gave).
    if (const auto *D = T.B.At (0x42)) {
      Decoded.assign ((const uint8_t *)D, (const uint8_t *)D + sizeof (MEMORY_INIT_DATA));
    }
  }

  const MEMORY_INIT_DATA *DecodedData () const { return (const MEMORY_INIT_DATA *)Decoded.data (); }

  Trained                       T;
  bool                          Cold = false;
  std::map<uint32_t, uint32_t>  AtEnd;
  std::vector<uint8_t>          Decoded;
};

TEST (MemoryInitSaved, AColdBootSavesWhatAFastBootReadsBackAndRestores)
{
  TrainedWithRegisters  W;
  ASSERT_TRUE (W.Cold);
  ASSERT_EQ (W.T.Saved.size (), (size_t)SAVED_TRAINING_DATA_SIZE);
  ASSERT_FALSE (W.Decoded.empty ());
  SAVED_TRAINING_DATA  S;
  std::memcpy (&S, W.T.Saved.data (), sizeof (S));
  const MEMORY_INIT_DATA  *D = W.DecodedData ();

  // Both CRCs: the record's own, and the policy's as the next boot compares it.
  auto  Resealed = W.T.Saved;
  Reseal (Resealed);
  EXPECT_EQ (Resealed, W.T.Saved);
  auto  Made = W.T.B.MakeSavedData (*D);
  EXPECT_EQ (+S.ConfigCrc, +reinterpret_cast<const SAVED_TRAINING_DATA *> (Made.data ())->ConfigCrc);
  EXPECT_EQ (+S.CapabilityA, emu::HostBridgeCapabilities::Desktop ().A ());
  EXPECT_EQ (+S.CapabilityB, emu::HostBridgeCapabilities::Desktop ().B ());
  // What identifies each DIMM, and its decoded record with its timings.
  for (unsigned Channel = 0; Channel < 2; Channel++) {
    const auto  &Image = W.T.B.Dimms.at (2 * Channel)->Image;
    const auto  &Id    = S.Channel[Channel].Identity[0];
    EXPECT_EQ (Id.MemoryType, 0x0C);
    EXPECT_EQ (Id.BusWidth, Image[13]);
    EXPECT_EQ (Id.MinimumTck, Image[18]);
    EXPECT_EQ (std::memcmp (Id.Identity, &Image[320], 29), 0);
    EXPECT_EQ (+S.Channel[Channel].Dimm[0].IdentityCrc, emu::SpdCrc16 (&Image[320], 9));
    EXPECT_EQ (+S.Channel[Channel].Dimm[0].Status, 2u);
    EXPECT_EQ (+S.Channel[Channel].Dimm[1].Status, 3u);
    EXPECT_EQ (+S.Channel[Channel].Status, 2u);
    EXPECT_EQ (std::memcmp (S.Channel[Channel].Timing, D->Outputs.Controller.Channel[Channel].Timing, sizeof (S.Channel[Channel].Timing)), 0);
  }
  EXPECT_EQ (+S.DataRate, +D->Outputs.DataRate);
  EXPECT_EQ (+S.Tck, +D->Outputs.Tck);
  EXPECT_EQ (+S.DramType, 0u);
  EXPECT_EQ (+S.Vdd[0], 1200u);

  // The next power cycle boots fast: the DIMMs give only their type and identity bytes.
  for (auto &Dimm : W.T.B.Dimms) {
    Dimm.second->Reads.clear ();
  }
  const auto  *Fast = W.T.Again (emu::ResetKind::Cold);
  ASSERT_TRUE (W.T.Boot1);
  ASSERT_NE (Fast, nullptr);
  EXPECT_EQ (+Fast->Inputs.BootType, 3u);
  EXPECT_TRUE (W.T.B.Ppi (gMemoryInstalledPpiGuid));
  std::set<uint16_t>  Expected{ 2 };
  for (uint16_t O = 320; O <= 328; O++) {
    Expected.insert (O);
  }
  for (unsigned Slot : { 0u, 2u }) {
    const auto  &Reads = W.T.B.Dimms.at (Slot)->Reads;
    EXPECT_EQ (std::set<uint16_t> (Reads.begin (), Reads.end ()), Expected) << "slot " << Slot;
  }
  // The restored record is the saved one, and the controller holds what it held when trained.
  const auto  *Restored = W.T.B.At (5);
  ASSERT_NE (Restored, nullptr);
  EXPECT_EQ (+Restored->Outputs.DataRate, +S.DataRate);
  EXPECT_EQ (+Restored->Outputs.Controller.Channel[1].RankMask, 1);
  EXPECT_EQ (+Restored->Outputs.Controller.Channel[0].Dimm[0].SizeMb, 4096u);
  unsigned  Different = 0;
  for (const auto &R : W.AtEnd) {
    if (R.first == 0x5030 || R.first == 0x5060) {
      continue;      // command registers: what they show depends on what was last asked
    }
    Different += W.T.B.Mc.Get32 (R.first) != R.second;
    EXPECT_EQ (W.T.B.Mc.Get32 (R.first), R.second) << std::hex << R.first;
    if (Different > 4) {
      break;
    }
  }
}

TEST (MemoryInitSaved, FastWarmAndS3BootsRunTheControllerOnTheRestoredRegisters)
{
  // The controller takes the activate timings (0x4004, a staged register)
  // at the restore's register update: a saved value other than the one the
  // DDR I/O initialisation programs from the timings shows it did.
  Trained  T (Fixture::Desktop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  const auto  Offsets = SavedRegisterOffsets ();
  const auto  FirstOfT = std::find (Offsets.begin (), Offsets.end (), 0x0084u);
  const auto  Timing   = std::find (FirstOfT, Offsets.end (), 0x4004u);
  ASSERT_NE (Timing, Offsets.end ());
  const size_t  At = 0x0570 + 4 * (size_t)(Timing - FirstOfT);      // in the second snapshot
  uint32_t      Saved;
  std::memcpy (&Saved, T.Saved.data () + At, 4);
  const uint32_t  Restored = (Saved & ~0x3Fu) | (((Saved & 0x3F) + 1) & 0x3F);   // a wider four-activate window
  SetSaved32 (T.Saved, At, Restored);
  Reseal (T.Saved);
  const std::vector<uint8_t>  Kept = T.Saved;

  for (const auto &Boot : kRestoringBoots) {
    SCOPED_TRACE (Boot.What);
    T.Saved = Kept;
    const auto  *D = BootAgain (T, Boot);
    ASSERT_NE (D, nullptr);
    ASSERT_EQ (+D->Inputs.BootType, Boot.BootType);
    EXPECT_EQ (T.B.Mc.Get32 (0x4004), Restored);
    EXPECT_EQ (T.B.Mc.Applied32 (0x4004), Restored);
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid));
  }
}

TEST (MemoryInitSaved, AnotherDimmOrAnotherHostBridgeRetrainsCold)
{
  struct Case { const char *Name; bool Serial, Capability, Profile; } Cases[] = {
    { "another serial number",         true,  false, false },
    { "another serial, user profile",  true,  false, true  },
    { "capability dwords changed",     false, true,  false },
  };
  // One desktop, trained without training steps (the decision and the
  // decoding do not depend on them), serves every case: each changes its
  // own copy of the record, the policy, the DIMM and the host bridge.
  Trained  T (Fixture::Desktop, [] (MemoryInitBed &B) { TrainNothing (B); });
  ASSERT_TRUE (T.Boot0);
  const std::vector<uint8_t>   Good   = T.Saved;
  const std::vector<uint8_t>   Image  = T.B.Dimms.at (2)->Image;
  const std::vector<Override>  Policy = T.B.Overrides;
  for (const auto &C : Cases) {
    T.Saved = Good;
    T.B.AttachDimm (2, Image);
    T.B.Overrides      = Policy;
    T.B.BeforeDispatch = nullptr;
    if (C.Profile) {
      // A user profile with a user value, trained once with it.
      T.B.Set8 (gMemoryBlockGuid, 0x1D, 1);
      T.B.Set16 (gMemoryBlockGuid, 0x22, 40);
      T.B.Reset (emu::ResetKind::Cold);
      T.B.Mc.Set32 (0x5D10, 1);
      T.B.SavedData = T.Saved;
      ASSERT_TRUE (AllRan (T.B.Boot ())) << C.Name;
      T.Saved = T.B.SavedRecord ();
      ASSERT_FALSE (T.Saved.empty ()) << C.Name;
    }
    if (C.Serial) {
      auto  Part = emu::SpdCatalogue::Ddr4_2400_x8 (1);
      Part.Serial = 0x87654321;
      T.B.AttachDimm (2, emu::BuildSpdImage (Part));
    }
    if (C.Capability) {
      T.B.BeforeDispatch = [&] {
        T.B.P.Machine.FindPciFunction (0, 0, 0)->Set32 (0xE8, emu::HostBridgeCapabilities::Desktop ().B () ^ 0x100);
      };
    }
    const auto  *D = T.Again (emu::ResetKind::Cold);
    ASSERT_TRUE (T.Boot1) << C.Name;
    ASSERT_NE (D, nullptr) << C.Name;
    EXPECT_EQ (+D->Inputs.BootType, 0u) << C.Name << ": retrained cold";
    auto  Codes = T.B.MemoryCheckpoints ();
    EXPECT_NE (std::find (Codes.begin (), Codes.end (), 0xDD20), Codes.end ()) << C.Name << ": the DIMMs were decoded";
    EXPECT_TRUE (T.B.Ppi (gMemoryInstalledPpiGuid)) << C.Name;
    if (C.Profile) {
      // The cold retry trains without the user's timings.
      EXPECT_EQ (+D->Inputs.Config.tRAS, 0) << C.Name;
    }
  }
}

/// Soldered DDR3L whose images carry a module revision code (bytes 146-147,
/// after the 18-byte part number), as a board's SPD data may.
void SolderedDdr3lWithRevision (MemoryInitBed &B)
{
  TrainNothing (B);
  for (unsigned Slot : { 0u, 2u }) {
    auto  Part = emu::SpdCatalogue::Ddr3l_1600 ();
    Part.Serial += Slot;
    B.SolderedSpd[Slot] = emu::BuildSpdImage (Part);
    B.SolderedSpd[Slot][146] = 0x41;
    B.SolderedSpd[Slot][147] = 0x31;
  }
}

TEST (MemoryInitSaved, ADdr3PartNumberIsItsEighteenBytesOnEveryBootType)
{
  Trained  T (Fixture::Laptop, SolderedDdr3lWithRevision);
  ASSERT_TRUE (T.Boot0);
  for (const char *Boot : { "cold", "fast" }) {
    SCOPED_TRACE (Boot);
    if (std::strcmp (Boot, "fast") == 0) {
      ASSERT_TRUE (T.FastAgain ());
    }
    const auto  *Map = OnlyGuidHob<MEMORY_MAP_INFO> (T.B, gMemoryMapInfoHobGuid);
    ASSERT_NE (Map, nullptr);
    EXPECT_EQ (+Map->DramType, DRAM_TYPE_DDR3);
    for (unsigned Channel = 0; Channel < 2; Channel++) {
      const auto            &Image = T.B.SolderedSpd[2 * Channel];
      std::vector<uint8_t>  Want (&Image[128], &Image[146]);
      Want.resize (20, 0);
      const uint8_t  *Got = Map->Channel[Channel].Dimm[0].PartNumber;
      EXPECT_EQ (+Map->Channel[Channel].Dimm[0].Status, DIMM_STATUS_PRESENT) << Channel;
      EXPECT_EQ (std::vector<uint8_t> (Got, Got + 20), Want) << Channel;
    }
  }
}

}  // namespace
}  // namespace MemoryInitTest
