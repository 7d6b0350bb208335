/** @file
  The HSIO lanes of the PCH step, through the module image's entry and
  policy notification on the LP laptop and the H desktop: the version
  check against the ME (and the HOB that remembers it), the chipset table
  landing in the lane PHYs where the lane owners make its entries apply,
  the SATA and PCI Express lane tuning from the policy with the root-port
  links taken down and waited for, and the global PCI Express PHY setting.
  Judged on what the PHY register files, the root-port links, the ME and
  the HOB list hold.
**/
#include "PreMemTestBed.h"
#include "../PchHsio.h"

#include <Devices/HeciFunctions.h>
#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Devices/PchHsio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchRootPort.h>
#include <Guid/HsioVersionHob.h>
#include <Library/SiliconSupportLib.h>
#include <Guid/PreMemPolicyBlocks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace PreMemTest {
namespace {

constexpr uint32_t  kPegDmiOptions = 0xAA2A;     ///< DMI speed bits 2-3 = 2
constexpr uint8_t   kNoGlobalTuning = 0xFF;

struct HsioPolicy {
  bool      CheckVersion = false;
  uint8_t   Sata[8][12] = {};
  uint8_t   Pcie[24][8] = {};
  uint8_t   GlobalTuning = kNoGlobalTuning;
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  /// An HSIO_VERSION_HOB an earlier module built: its ME version.
  std::optional<uint16_t>  EarlierMeVersion;

  void SetSata (unsigned Port, uint32_t S0, uint32_t S1, uint32_t S2)
  {
    std::memcpy (&Sata[Port][0], &S0, 4);
    std::memcpy (&Sata[Port][4], &S1, 4);
    std::memcpy (&Sata[Port][8], &S2, 4);
  }
  void SetPcie (unsigned Port, uint32_t P0, uint32_t P1)
  {
    std::memcpy (&Pcie[Port][0], &P0, 4);
    std::memcpy (&Pcie[Port][4], &P1, 4);
  }
};

/// A 6-bit setting with its enable bit: enable at bit Enable, value above it.
constexpr uint32_t Setting (unsigned Enable, uint32_t Value) { return (1u << Enable) | ((Value & 0x3F) << (Enable + 1)); }
/// Bits 6 wide at To.
constexpr uint32_t At (uint32_t Value, unsigned To) { return (Value & 0x3F) << To; }
constexpr uint32_t Hole (unsigned To) { return ~(0x3Fu << To); }

class HsioBed {
public:
  explicit HsioBed (bool Desktop)
    : B (BedOptions{ .Desktop = Desktop }),
      Lp (!Desktop),
      Fabric (B.Machine.Add<emu::PchFabric> (!Desktop)),
      Pcie (B.Machine.Add<emu::PchPcieControllers> ()),
      RootPorts (B.Machine.Add<emu::PchRootPorts> (Pcie, Desktop ? 24 : 12, Desktop ? 0xA290 : 0x9D10)),
      Hsio (B.Machine.Add<emu::PchHsio> (!Desktop, Desktop)),
      Heci (B.Machine.Add<emu::HeciFunctions> (!Desktop)),
      Peer (Heci)
  {
    Peer.Answer (0xF0, 0x01, { 0, 0, 0, 0 });
    Peer.Answer (0xF1, 0x01, { 0, 0, 0, 0 });
    MeAnswersVersion (Table ()->Version);
  }

  /// The chipset table the module carries for this machine's PCH.
  const HSIO_CHIPSET_TABLE *Table () const
  {
    return Lp ? FindHsioChipsetTable (PCH_GENERATION_1, 0x26) : FindHsioChipsetTable (PCH_GENERATION_2, 0x40);
  }

  void MeAnswersVersion (uint16_t Version, uint8_t Result = 0)
  {
    Peer.Answer (0xF2, 0x01, { (uint8_t)Version, (uint8_t)(Version >> 8), 0, 0 }, Result);
  }

  size_t MeVersionQueries () const
  {
    size_t  Count = 0;
    for (const auto &Msg : Peer.Messages ()) {
      Count += (Msg.Bytes.size () >= 2 && Msg.Bytes[0] == 0xF2 && Msg.Bytes[1] == 0x01) ? 1 : 0;
    }
    return Count;
  }

  /// Runs the entry and the policy notification; false when something escaped.
  bool Boot (const HsioPolicy &P)
  {
    emu::RunResult  R = (P.BootMode == BOOT_WITH_FULL_CONFIGURATION) ? B.RunEntry () : B.RebootAndRunEntry (P.BootMode);
    if (R.Escaped) {
      return false;
    }
    if (P.EarlierMeVersion) {
      BuildEarlierVersionHob (*P.EarlierMeVersion);
    }

    ME_EARLY_BLOCK  Me{};
    Me.Options  = 0x18401;
    Me.Heci1Bar = 0xFED1A000;
    Me.Heci2Bar = 0xFED1B000;
    Me.Heci3Bar = 0xFED1C000;
    B.AddPolicyBlock (gMeEarlyBlockGuid, Me);
    PCH_HSIO_EARLY_BLOCK  Check{};
    Check.Options = P.CheckVersion ? 1 : 0;
    B.AddPolicyBlock (gPchHsioEarlyBlockGuid, Check);
    PCH_HSIO_LANE_EARLY_BLOCK  Sata{};
    std::memcpy (Sata.Config, P.Sata, sizeof (Sata.Config));
    B.AddPolicyBlock (gPchHsioLaneEarlyBlockGuid, Sata);
    PCH_HSIO_PCIE_EARLY_BLOCK  Pcie{};
    std::memcpy (Pcie.Config, P.Pcie, sizeof (Pcie.Config));
    Pcie.TableSelector = P.GlobalTuning;
    B.AddPolicyBlock (gPchHsioPcieEarlyBlockGuid, Pcie);
    PCIE_PEG_EARLY_BLOCK  Peg{};
    std::memcpy (Peg.Config, &kPegDmiOptions, 4);
    B.AddPolicyBlock (gPciePegEarlyBlockGuid, Peg);
    B.InstallPreMemPolicy ();
    return !B.Bed.Core.LastHostRun.Escaped;
  }

  void BuildEarlierVersionHob (uint16_t MeVersion)
  {
    HSIO_VERSION_HOB_DATA  Data = { 1, { 0, 0, 0 }, MeVersion, Table ()->Version };
    EFI_HOB_GUID_TYPE      *Hob = nullptr;
    ASSERT_EQ (B.Bed.Core.Table ()->CreateHob (B.Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                               (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (Data)), (VOID **)&Hob),
               EFI_SUCCESS);
    Hob->Name = gHsioVersionHobGuid;
    std::memcpy (Hob + 1, &Data, sizeof (Data));
  }

  std::vector<HSIO_VERSION_HOB_DATA> VersionHobs () const
  {
    std::vector<HSIO_VERSION_HOB_DATA>  Out;
    for (const auto &[Data, Size] : B.Bed.Core.GuidHobs (gHsioVersionHobGuid)) {
      HSIO_VERSION_HOB_DATA  Record{};
      std::memcpy (&Record, Data, std::min (Size, sizeof (Record)));
      Out.push_back (Record);
    }
    return Out;
  }

  uint32_t PegDmiOptions () const
  {
    uint32_t  Value = 0;
    std::memcpy (&Value, const_cast<HsioBed *> (this)->B.PolicyBlock<PCIE_PEG_EARLY_BLOCK> (gPciePegEarlyBlockGuid)->Config, 4);
    return Value;
  }

  bool TableWritten ()
  {
    const HSIO_CHIPSET_ENTRY  &First = Table ()->Entries[0];
    return Hsio.Phy (First.PhyPort).Get32 (First.Offset) == First.Value;
  }

  /// Virtual time of the HSIO part of the PCH step (codes 0x49 to 0x4A).
  uint64_t HsioStepNs () const
  {
    uint64_t  Start = 0;
    uint64_t  End = 0;
    for (const auto &P : B.Machine.PostCodes ()) {
      Start = (P.Value == 0x49) ? P.TimeNs : Start;
      End   = (P.Value == 0x4A) ? P.TimeNs : End;
    }
    return End - Start;
  }

  /// Whether a table entry for (Port, Owner) applies, from the lanes the
  /// PHY serves and their owners.
  bool OwnerServedBy (uint8_t Port, uint8_t Owner)
  {
    if (Port == 0xB0) {
      return Owner == emu::PchHsio::kOwnerPcie;
    }
    if (Port == 0xA8 && Lp) {
      return true;
    }
    for (unsigned Lane = 0; Lane < 30; Lane++) {
      uint8_t   LanePort = 0;
      uint32_t  Base = 0;
      if (Hsio.LaneBlock (Lane, &LanePort, &Base) && LanePort == Port && Hsio.Owner (Lane) == Owner) {
        return true;
      }
    }
    return false;
  }

  PreMemBed                 B;
  bool                      Lp;
  emu::PchFabric            &Fabric;
  emu::PchPcieControllers   &Pcie;
  emu::PchRootPorts         &RootPorts;
  emu::PchHsio              &Hsio;
  emu::HeciFunctions        &Heci;
  emu::MePeer               Peer;
};

class HsioOnMachine : public ::testing::TestWithParam<bool> {};

// ---------------------------------------------------------------------------
// Version check.
// ---------------------------------------------------------------------------

TEST (HsioVersion, CheckDecidesWhetherTheTableIsWritten)
{
  enum MeSays { Same, Other, Fails };
  struct Case {
    const char               *Name;
    bool                     Check;
    MeSays                   Me;
    std::optional<MeSays>    EarlierHob;
    EFI_BOOT_MODE            BootMode;
    size_t                   Queries;
    bool                     Written;
    std::optional<MeSays>    Hob;         ///< the HOB's ME version afterwards
    uint8_t                  LpcRevision = 0x21;
  } Cases[] = {
    { "versions match",           true,  Same,  {},    BOOT_WITH_FULL_CONFIGURATION, 1, true,  Same },
    { "versions differ",          true,  Other, {},    BOOT_WITH_FULL_CONFIGURATION, 1, false, Other },
    { "ME cannot tell",           true,  Fails, {},    BOOT_WITH_FULL_CONFIGURATION, 1, true,  {} },
    { "check not asked for",      false, Other, {},    BOOT_WITH_FULL_CONFIGURATION, 0, true,  {} },
    { "HOB there, same version",  true,  Other, Same,  BOOT_WITH_FULL_CONFIGURATION, 0, true,  Same },
    { "HOB there, other version", true,  Same,  Other, BOOT_WITH_FULL_CONFIGURATION, 0, false, Other },
    { "S3 resume",                true,  Other, {},    BOOT_ON_S3_RESUME,            0, true,  {} },
    { "stepping without a table", false, Same,  {},    BOOT_WITH_FULL_CONFIGURATION, 0, false, {}, 0x30 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    HsioBed   T (false);
    T.B.Machine.FindPciFunction (0, 31, 0)->Set8 (0x08, C.LpcRevision);
    uint16_t  Version = T.Table ()->Version;
    auto      VersionOf = [&] (MeSays S) { return (uint16_t)(S == Same ? Version : Version ^ 0x0101); };
    T.MeAnswersVersion (VersionOf (C.Me), C.Me == Fails ? 0x81 : 0);
    HsioPolicy  P;
    P.CheckVersion = C.Check;
    P.BootMode     = C.BootMode;
    if (C.EarlierHob) {
      P.EarlierMeVersion = VersionOf (*C.EarlierHob);
    }
    ASSERT_TRUE (T.Boot (P));

    EXPECT_EQ (T.MeVersionQueries (), C.Queries);
    EXPECT_EQ (T.TableWritten (), C.Written);
    // A table the ME does not know keeps DMI at its first speed.
    bool  Mismatch = !C.Written && C.Hob;
    EXPECT_EQ (T.PegDmiOptions (), Mismatch ? (kPegDmiOptions & ~0xCu) | 0x4u : kPegDmiOptions);
    auto  Hobs = T.VersionHobs ();
    ASSERT_EQ (Hobs.size (), C.Hob ? 1u : 0u);
    if (C.Hob) {
      EXPECT_EQ (Hobs[0].Revision, 1);
      EXPECT_EQ (Hobs[0].MeVersion, VersionOf (*C.Hob));
      EXPECT_EQ (Hobs[0].TableVersion, Version);
    }
  }
}

// ---------------------------------------------------------------------------
// Chipset table.
// ---------------------------------------------------------------------------

TEST (HsioTables, OneForEachPchGenerationAndStepping)
{
  struct Case {
    uint32_t  Generation, Stepping;
    uint32_t  Count;          // 0: no table
    uint16_t  Version;
  } Cases[] = {
    { PCH_GENERATION_1, 1, 136, 0xEFD0 },    { PCH_GENERATION_1, 2, 136, 0xEFD0 },
    { PCH_GENERATION_1, 3, 157, 0xC602 },    { PCH_GENERATION_1, 4, 157, 0xC602 },
    { PCH_GENERATION_1, 0x23, 109, 0x954D }, { PCH_GENERATION_1, 0x24, 109, 0x954D },
    { PCH_GENERATION_1, 0x25, 120, 0x1AEC }, { PCH_GENERATION_1, 0x26, 120, 0x1AEC },
    { PCH_GENERATION_2, 0x40, 182, 0x2D00 }, { PCH_GENERATION_2, 0x26, 0, 0 },
    { PCH_GENERATION_1, 0x40, 0, 0 },        { PCH_GENERATION_1, PCH_STEPPING_UNKNOWN, 0, 0 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (::testing::Message () << C.Generation << "/" << std::hex << C.Stepping);
    const HSIO_CHIPSET_TABLE  *Table = FindHsioChipsetTable (C.Generation, C.Stepping);
    ASSERT_EQ (Table != nullptr, C.Count != 0);
    if (Table != nullptr) {
      EXPECT_EQ (Table->Count, C.Count);
      EXPECT_EQ (Table->Version, C.Version);
    }
  }

  // The generation-2 table opens with its three known entries.
  const HSIO_CHIPSET_ENTRY  *E = FindHsioChipsetTable (PCH_GENERATION_2, 0x40)->Entries;
  const HSIO_CHIPSET_ENTRY  Known[] = {
    { 0xA8, {}, 0x0013000B, 0x8000, 0x10, 0 }, { 0xA8, {}, 0x200000E0, 0x8004, 0x10, 0 }, { 0xA8, {}, 0x00300401, 0x8030, 0x10, 0 },
  };
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ (std::memcmp (&E[Index], &Known[Index], sizeof (HSIO_CHIPSET_ENTRY)), 0) << "entry " << Index;
  }
}

TEST_P (HsioOnMachine, TableEntriesLandWhereTheLaneOwnersMakeThemApply)
{
  HsioBed  T (GetParam ());
  // Owner kinds the stock lane map lacks: code 1 on a lane of 0xEA, code 3 on one of 0xA9.
  T.Hsio.SetOwner (2, 1);
  T.Hsio.SetOwner (T.Lp ? 12 : 20, 3);
  // Lane 15 of the H PHY reports bit 31 in its first register.
  if (!T.Lp) {
    T.Hsio.SetLane (15, 0, 0x80000000u);
    T.Hsio.SetLane (15, 0x13C, 0x20000000u);
  }
  ASSERT_TRUE (T.Boot (HsioPolicy{}));

  const HSIO_CHIPSET_TABLE  *Table = T.Table ();
  size_t  Written = 0;
  size_t  Skipped = 0;
  for (uint32_t Index = 0; Index < Table->Count; Index++) {
    const HSIO_CHIPSET_ENTRY  &E = Table->Entries[Index];
    bool  ByOwner = (E.Offset & 0xC000) == 0x8000 && (E.Offset & 0x3E00) != 0;
    bool  Applies = !ByOwner || T.OwnerServedBy (E.PhyPort, E.OwnerCode);
    EXPECT_EQ (T.Hsio.Phy (E.PhyPort).Get32 (E.Offset), Applies ? E.Value : 0u)
      << "entry " << Index << " port " << std::hex << (int)E.PhyPort << " offset " << E.Offset << " owner "
      << (int)E.OwnerCode;
    (Applies ? Written : Skipped)++;
  }
  EXPECT_GT (Written, 0u);
  EXPECT_GT (Skipped, 0u);

  // The generation-2 PHY setting.
  EXPECT_EQ (T.Hsio.Phy (0xA8).Get32 (0x8238), T.Lp ? 0u : 0x7Au);
  if (!T.Lp) {
    // Lanes 14-17: bit 29 of +0x13C follows bit 31 of the lane's first register.
    EXPECT_EQ (T.Hsio.Lane (14, 0x13C), 0x20000000u);
    EXPECT_EQ (T.Hsio.Lane (15, 0x13C), 0u);
    EXPECT_EQ (T.Hsio.Lane (17, 0x13C), 0x20000000u);
    EXPECT_EQ (T.Hsio.Lane (18, 0x13C), 0u);
    // The generation-2 PCH's PCI Express lanes (6, and 30 without an
    // owner field) get their extra settings; SATA lanes (18) do not.
    for (unsigned Lane : { 6u, 30u }) {
      EXPECT_EQ (T.Hsio.Lane (Lane, 0x04), 0xC000u) << "lane " << Lane;
      EXPECT_EQ (T.Hsio.Lane (Lane, 0xDC), 0x02000000u) << "lane " << Lane;
    }
    EXPECT_EQ (T.Hsio.Lane (18, 0x04), 0u);
    EXPECT_EQ (T.Hsio.Lane (18, 0xDC), 0u);
  } else {
    // Not a PCH that needs them.
    EXPECT_EQ (T.Hsio.Lane (4, 0x04), 0u);
  }
}

// ---------------------------------------------------------------------------
// Lane tuning from the policy.
// ---------------------------------------------------------------------------

TEST (HsioLaneSettings, SataPortsAreTunedOnTheLaneSataOwns)
{
  HsioBed  T (false);
  // SATA port 1 can use lane 11 or lane 14: here PCI Express has lane 11.
  T.Hsio.SetOwner (11, emu::PchHsio::kOwnerPcie);
  T.Hsio.SetOwner (14, emu::PchHsio::kOwnerSata);
  for (unsigned Lane : { 10u, 11u, 14u, 15u }) {
    for (uint32_t Offset : { 0x98u, 0xA0u, 0x150u, 0x154u }) {
      T.Hsio.SetLane (Lane, Offset, 0xFFFFFFFFu);
    }
  }

  HsioPolicy  P;
  P.SetSata (1, Setting (0, 0x2A) | Setting (7, 0x15) | Setting (14, 0x33) | Setting (21, 0x0C),
             Setting (0, 0x01) | Setting (7, 0x3E) | Setting (14, 0x22) | Setting (21, 0x11), Setting (0, 0x07));
  P.SetSata (2, 0, Setting (14, 0x05), 0);                  // lane 15: one field of +0x98
  P.SetSata (0, 1u << 30, 0, 0);                            // lane 10: no enable bit, nothing written
  ASSERT_TRUE (T.Boot (P));

  EXPECT_EQ (T.Hsio.Lane (14, 0x154), (0xFFFFFFFFu & Hole (8) & Hole (0)) | At (0x2A, 8) | At (0x15, 0));
  EXPECT_EQ (T.Hsio.Lane (14, 0x168), 0x10000u);
  EXPECT_EQ (T.Hsio.Lane (14, 0x150), Hole (24) | At (0x33, 24));
  EXPECT_EQ (T.Hsio.Lane (14, 0xA0), (0xFFFFFFFFu & Hole (8) & Hole (16) & Hole (24)) | At (0x0C, 8) | At (0x01, 16) |
                                        At (0x3E, 24));
  EXPECT_EQ (T.Hsio.Lane (14, 0x98), (0xFFFFFFFFu & Hole (0) & Hole (8) & Hole (16)) | At (0x22, 0) | At (0x11, 8) |
                                        At (0x07, 16));
  EXPECT_EQ (T.Hsio.Lane (15, 0x98), Hole (0) | At (0x05, 0));
  for (unsigned Lane : { 10u, 11u }) {
    for (uint32_t Offset : { 0x98u, 0xA0u, 0x150u, 0x154u }) {
      EXPECT_EQ (T.Hsio.Lane (Lane, Offset), 0xFFFFFFFFu) << "lane " << Lane << " offset " << Offset;
    }
  }
}

TEST_P (HsioOnMachine, RootPortLanesAreTunedWhileTheirLinksAreDown)
{
  HsioBed  T (GetParam ());
  // Port 0: a link that is up; port 1: nobody on the link; port 2: only
  // the de-emphasis field, which needs no link down.
  T.RootPorts.SetLinkPartner (0, true);
  HsioPolicy  P;
  P.SetPcie (0, Setting (7, 0x11) | Setting (14, 0x22) | Setting (21, 0x33), Setting (0, 0x04) | Setting (7, 0x05) |
                                                                               Setting (14, 0x06));
  P.SetPcie (1, 0, Setting (0, 0x09));
  P.SetPcie (2, Setting (0, 0x1F), 0);
  // H: port 8 would use lane 18, which SATA owns; port 20 uses lane 30 of
  // the generation-2 PHY, which has no owner field.
  P.SetPcie (8, Setting (0, 0x1F), 0);
  P.SetPcie (20, Setting (0, 0x2B), 0);
  ASSERT_TRUE (T.Boot (P));

  unsigned  FirstLane = T.Lp ? 4 : 6;
  EXPECT_EQ (T.Hsio.Lane (FirstLane, 0xA0), At (0x11, 8) | At (0x22, 16) | At (0x33, 24));
  EXPECT_EQ (T.Hsio.Lane (FirstLane, 0x94), At (0x04, 8) | At (0x05, 16));
  EXPECT_EQ (T.Hsio.Lane (FirstLane, 0x98), At (0x06, 8));
  EXPECT_EQ (T.Hsio.Lane (FirstLane + 1, 0x94), At (0x09, 8));
  EXPECT_EQ (T.Hsio.Lane (FirstLane + 2, 0x164), At (0x1F, 16));

  // Links 0 and 1 went down for the receiver settings and are enabled
  // again; port 0's partner is back; port 2's link was never touched.
  EXPECT_EQ (T.RootPorts.LinkDisableCount (0), 1u);
  EXPECT_EQ (T.RootPorts.LinkDisableCount (1), 1u);
  EXPECT_EQ (T.RootPorts.LinkDisableCount (2), 0u);
  for (unsigned Port : { 0u, 1u }) {
    EXPECT_FALSE (T.RootPorts.LinkDisabled (Port)) << "port " << Port;
  }
  EXPECT_TRUE (T.RootPorts.LinkActive (0));
  // Waited for port 0's retraining, not for the empty port 1.
  EXPECT_GE (T.HsioStepNs (), emu::PchRootPorts::kDefaultRetrainNs);
  EXPECT_LT (T.HsioStepNs (), 20000000u);

  if (!T.Lp) {
    EXPECT_EQ (T.Hsio.Lane (18, 0x164), 0u);
    EXPECT_EQ (T.Hsio.Lane (30, 0x164), At (0x2B, 16));
  }
}

TEST (HsioLaneSettings, OnlyLinksThatWereUpAreWaitedFor)
{
  struct Case {
    const char  *Name;
    bool        Partner;
    bool        NeverRetrains;
    uint64_t    MinNs, MaxNs;
  } Cases[] = {
    { "nobody on the link",       false, false, 0,         1000000 },
    { "partner retrains",         true,  false, 5000000,   8000000 },
    { "partner never comes back", true,  true,  99000000,  110000000 },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    HsioBed  T (false);
    T.RootPorts.SetLinkPartner (3, C.Partner);
    T.RootPorts.SetNeverRetrains (3, C.NeverRetrains);
    HsioPolicy  P;
    P.SetPcie (3, Setting (7, 0x01), 0);
    ASSERT_TRUE (T.Boot (P));
    EXPECT_GE (T.HsioStepNs (), C.MinNs);
    EXPECT_LE (T.HsioStepNs (), C.MaxNs);
    EXPECT_FALSE (T.RootPorts.LinkDisabled (3));
    EXPECT_EQ (T.RootPorts.LinkActive (3), C.Partner && !C.NeverRetrains);
  }
}

TEST (HsioPcieTuning, GlobalIndexIsClampedTo20)
{
  struct Case {
    uint8_t   Index;
    bool      Written;
    uint32_t  Value;
  } Cases[] = { { kNoGlobalTuning, false, 0 }, { 0, true, 0x00 }, { 3, true, 0x14 }, { 20, true, 0x85 }, { 25, true, 0x85 } };
  for (const auto &C : Cases) {
    SCOPED_TRACE ((int)C.Index);
    HsioBed  T (false);
    T.Hsio.Phy (0xE9).Set32 (0x8108, 0xFF0000F1u);
    HsioPolicy  P;
    P.GlobalTuning = C.Index;
    ASSERT_TRUE (T.Boot (P));
    EXPECT_EQ (T.Hsio.Phy (0xE9).Get32 (0x8108), C.Written ? (0xFF0004F1u | (C.Value << 16)) : 0xFF0000F1u);
    EXPECT_EQ (T.Hsio.Phy (0xE9).Get32 (0x810C), C.Written ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (LpAndH, HsioOnMachine, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "H" : "LP"; });

}  // namespace
}  // namespace PreMemTest
