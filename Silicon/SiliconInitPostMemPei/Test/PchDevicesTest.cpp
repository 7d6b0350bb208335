/** @file
  The PCH device steps of the post-memory silicon module through the
  module's entry on the PEI core, on the LP laptop and the H desktop: the
  HSIO lane table the ME keeps, the thermal function and its lock at the
  end of PEI, the storage controllers, the sensor hub and GbE with the
  global reset a change of their presence takes, the eSPI slaves'
  bus-master settings and the storage-remap record.
**/
#include "PchDeviceBed.h"

#include <Guid/HsioVersionHob.h>
#include <Guid/StorageRemapHob.h>

namespace PchDeviceTest {
namespace {

// Counts over the whole life of the peer, not for one boot, so a test that reboots compares
// totals.
size_t HsioDataMessages (const emu::MePeer &Peer) { return Peer.MessagesTo (8).size (); }

// A query is a message to address 7 whose first byte is 0xF2 and whose second byte is 1 in its low
// seven bits; bit 7 is masked off. The size test comes first because && stops there, so a one-byte
// message is never read past its end.
size_t HsioVersionQueries (const emu::MePeer &Peer)
{
  size_t  Count = 0;
  for (const auto &M : Peer.MessagesTo (7)) {
    Count += (M.Bytes.size () >= 2 && M.Bytes[0] == 0xF2 && (M.Bytes[1] & 0x7F) == 1) ? 1 : 0;
  }
  return Count;
}

/// The PCH sequence wrote its last progress code.
bool SequenceEnded (PchDeviceBed &B)
{
  for (const auto &C : B.Bed.Machine.PostCodes ()) {
    // One match anywhere in the log is enough; codes written before or after it do not matter.
    if (C.Value == 0x7F) {
      return true;
    }
  }
  return false;
}

// With no HOB the result is an empty vector, so a comparison with the expected bytes fails cleanly
// instead of indexing an empty list. With several, only the first is looked at.
std::vector<uint8_t> HsioHob (PchDeviceBed &B)
{
  auto  Hobs = B.Hobs (gHsioVersionHobGuid);
  return Hobs.empty () ? std::vector<uint8_t> {} : Hobs[0];
}

// ---------------------------------------------------------------------------
// HSIO lane table
// ---------------------------------------------------------------------------

TEST (PchHsioTable, MismatchSendsTheTableAndResetsThenTheNextBootMatches)
{
  // Size is the table alone, without the 0x18 bytes that precede it in the message: the LP message
  // is 0x18 + 0x60C = 0x624 bytes long, the H one 0x18 + 0x9F8 = 0xA10.
  struct Row {
    bool      Lp;
    uint32_t  Size;
    uint16_t  Version;
  } const  Rows[] = { { true, 0x60C, 0x1AEC }, { false, 0x9F8, 0x2D00 } };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Lp ? "LP" : "H");
    PchDeviceBed  B (R.Lp);
    PchPolicy     P;
    // The default policy clears this word, which turns the version check off; BIT0 turns it on.
    Put32 (P.Pre["hsio"].second, 0x1C, BIT0);
    // 0x1111 equals neither table's version, so both rows take the mismatch path.
    B.Peer.HsioVersion = 0x1111;

    EXPECT_FALSE (B.Boot (P));                                   // the ME's new settings need a power cycle
    EXPECT_EQ (B.Resets (), std::vector<emu::ResetKind> { emu::ResetKind::Cold });
    // The size assertions that follow must stay ahead of the byte reads: they end the test before
    // Data[0] or an offset beyond a short message is touched.
    auto  Data = B.Peer.MessagesTo (8);
    ASSERT_EQ (Data.size (), 1u);
    ASSERT_EQ (Data[0].Bytes.size (), 0x18u + R.Size);
    // The version is the table's first field, low byte first: 0xEC, 0x1A reads as 0x1AEC.
    EXPECT_EQ (Data[0].Bytes[0x18] | (Data[0].Bytes[0x19] << 8), R.Version);
    // The receiver setting every table carries, first of its entries.
    const std::vector<uint8_t>  Entry = { 0x28, 0xA9, 0x07, 0x00, 0x0F, 0x00, 0x64, 0x00, 0x05, 0x00, 0x15, 0xA0 };
    // Entries start 0x24 bytes into the table and this one is 12 bytes long, which gives the range
    // 0x24 to 0x30 after the message's 0x18 leading bytes.
    EXPECT_EQ (std::vector<uint8_t> (Data[0].Bytes.begin () + 0x18 + 0x24, Data[0].Bytes.begin () + 0x18 + 0x30), Entry);
    // Layout: a 1, three zero bytes, the ME's version, then the table's version, each low byte
    // first. On LP that is 01 00 00 00 11 11 EC 1A. It has to be read before Reboot, as it belongs
    // to the boot that ended in the reset.
    EXPECT_EQ (HsioHob (B), (std::vector<uint8_t> { 1, 0, 0, 0, 0x11, 0x11, (uint8_t)R.Version, (uint8_t)(R.Version >> 8) }));

    // HsioVersion is deliberately not set again: the version the ME reports on this boot has to
    // come from the table it received on the last one.
    B.Reboot ();
    EXPECT_TRUE (B.Boot (P));
    // Still the first boot's single message; a second one would mean the versions were found
    // different again.
    EXPECT_EQ (HsioDataMessages (B.Peer), 1u);
    EXPECT_EQ (HsioHob (B), (std::vector<uint8_t> { 1, 0, 0, 0, (uint8_t)R.Version, (uint8_t)(R.Version >> 8),
                                                   (uint8_t)R.Version, (uint8_t)(R.Version >> 8) }));
    EXPECT_TRUE (SequenceEnded (B));
  }
}

TEST (PchHsioTable, CasesWhereTheMeIsNotSentTheTable)
{
  // Options, VersionResult and MatchingHob set the case up; Queries and Hob are what is expected.
  // A nonzero VersionResult makes the ME's answer a failure: the question is asked once, but no
  // HOB, table or reset follows.
  struct Row {
    const char     *Name;
    EFI_BOOT_MODE  Mode;
    uint32_t       Options;
    uint8_t        VersionResult;
    bool           MatchingHob;
    size_t         Queries;
    bool           Hob;
  } const  Rows[] = {
    { "S3 resume", BOOT_ON_S3_RESUME, BIT0, 0, false, 0, false },
    { "check off in policy", BOOT_WITH_FULL_CONFIGURATION, 0, 0, false, 0, false },
    { "the ME cannot tell", BOOT_WITH_FULL_CONFIGURATION, BIT0, 0x8A, false, 1, false },
    { "a matching HOB: the ME is not asked", BOOT_WITH_FULL_CONFIGURATION, BIT0, 0, true, 0, true },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B (true, R.Mode);
    PchPolicy     P;
    Put32 (P.Pre["hsio"].second, 0x1C, R.Options);
    // A mismatching version in each row, so a case that wrongly reached the comparison would send
    // the table and be caught. The matching-HOB row in particular passes only if the HOB is
    // believed over the ME.
    B.Peer.HsioVersion       = 0x1111;
    B.Peer.HsioVersionResult = R.VersionResult;
    if (R.MatchingHob) {
      // Both version fields hold the LP table's 0x1AEC, since this bed is the LP one; the H
      // version would count as a mismatch.
      HSIO_VERSION_HOB_DATA  Data = { 1, { 0, 0, 0 }, 0x1AEC, 0x1AEC };
      EFI_HOB_GUID_TYPE      *Hob = nullptr;
      // CreateHob fills in the generic header only, so the GUID and the data are written by hand.
      // The length has to cover both parts, as the data sits directly behind the GUID header, at
      // Hob + 1.
      ASSERT_EQ (B.Bed.Core.Table ()->CreateHob (B.Bed.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                                 (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (Data)), (VOID **)&Hob),
                 EFI_SUCCESS);
      Hob->Name = gHsioVersionHobGuid;
      std::memcpy (Hob + 1, &Data, sizeof (Data));
    }
    EXPECT_TRUE (B.Boot (P));
    EXPECT_EQ (HsioDataMessages (B.Peer), 0u);
    EXPECT_EQ (HsioVersionQueries (B.Peer), R.Queries);
    // In the matching-HOB row the one HOB is the planted one, so this also shows that the module
    // added no second.
    EXPECT_EQ (B.Hobs (gHsioVersionHobGuid).size (), R.Hob ? 1u : 0u);
    EXPECT_TRUE (B.Resets ().empty ());
  }
}

// With BIT1 beside BIT0 a mismatch still sends the table, but the reset that would normally follow
// is left out and the boot runs to its end.
TEST (PchHsioTable, PolicyBit1KeepsThePlatformRunning)
{
  PchDeviceBed  B;
  PchPolicy     P;
  Put32 (P.Pre["hsio"].second, 0x1C, BIT0 | BIT1);
  B.Peer.HsioVersion = 0x1111;
  EXPECT_TRUE (B.Boot (P));
  EXPECT_EQ (HsioDataMessages (B.Peer), 1u);
  EXPECT_TRUE (B.Resets ().empty ());
}

// ---------------------------------------------------------------------------
// Thermal at the end of PEI
// ---------------------------------------------------------------------------

/// The SATA thermal packing, field by field.
uint32_t SataThermalFields (uint32_t V)
{
  // Moves each field of the policy word to its register position: bits 0-5 stay, 6-7 go to 8-9,
  // 8-13 to 16-21, 14-15 to 24-25, 16-17 to 10-11, 18 to 15, 19-20 to 26-27 and 21 to 31. The
  // targets do not overlap, so OR is enough. Example: 0x0000FFFF becomes 0x033F033F. Bit 22 is
  // dropped; it selects the fixed values tested separately.
  return (V & 0x3F) | ((V & 0xC0) << 2) | ((V & 0x3F00) << 8) | ((V & 0xC000) << 10) | ((V & 0x30000) >> 6) |
         ((V & 0x40000) >> 3) | ((V & 0x180000) << 7) | ((V & 0x200000) << 10);
}

TEST (PchThermal, TripPointsForEachBranch)
{
  // Register40 holds each temperature T as 2 * (T + 50), at bits 0, 10 and 20, with the policy's
  // bits 27-29 moved to 29-31. First row: 10, 20 and 30 give 120, 140 and 160, and 5 lands on top,
  // so 0x78 + 0x23000 + 0x0A000000 + 0xA0000000 = 0xAA023078. The second row decodes to 100, 105
  // and 110, the fixed value to 108, 111 and 114.
  struct Row {
    const char  *Name;
    bool        Lp;
    uint32_t    Trip;
    uint32_t    Register40;
    uint32_t    Pwrm0C4;
  } const  Rows[] = {
    // Bit 30 clear: the three temperatures from the word, bits 27-29 on top.
    { "from the word", true, 10u | (20u << 9) | (30u << 18) | (5u << 27), 0xAA023078u, 0x82000000u },
    // LP, bits 30 and 31: from the processor's temperature target (100).
    { "from the processor", true, BIT30 | BIT31, 0xB404D92Cu, 0x85000000u },
    { "fixed on LP without bit 31", true, BIT30, 0xB485093Cu, 0x82000000u },
    { "fixed on H", false, BIT30 | BIT31, 0xB485093Cu, 0x02000000u },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B (R.Lp);
    PchPolicy     P;
    Put32 (P.B ("thermal"), 0x1C, 1);
    Put32 (P.B ("thermal"), 0x20, R.Trip);
    // A known start value shows which bits the step touches: H leaves it alone, the LP rows add
    // bit 31, and the row using the processor's target also changes the low digit of the top byte
    // from 2 to 5.
    B.Pmc.Pwrm ().Set32 (0xC4, 0x02000000);
    ASSERT_TRUE (B.Boot (P));
    // Boot stops short of the end of PEI, where the settings checked below are completed and
    // locked, so this call has to come before the register checks. Its run can end early too,
    // hence the second Escaped check.
    B.Bed.Core.EndOfPei ();
    ASSERT_FALSE (B.Bed.Core.LastHostRun.Escaped);

    auto  &T = B.Thermal.Registers ();
    EXPECT_EQ (T.Get32 (0x40), R.Register40);
    EXPECT_EQ (B.Pwrm (0xC4), R.Pwrm0C4);
    // Bit 14 is expected only in the row that takes its temperatures from the processor,
    // recognised here by its register value.
    EXPECT_EQ (T.Get32 (0x50) & 0xC000, (R.Register40 == 0xB404D92Cu) ? 0xC000u : 0x8000u);
    EXPECT_EQ (T.Get32 (0x1C) & 0xFFFF, 0xCAC8u);                 // settings, then the lock
    EXPECT_EQ (T.Get32 (0x08) & 0x81, 0x81u);
    EXPECT_EQ (T.Get32 (0xE0), 0x800002BEu);
    EXPECT_EQ (T.Get32 (0xC8) & 0x100000, R.Lp ? 0u : 0x100000u);
    // Programmed through the temporary base, then put back.
    EXPECT_EQ (B.Thermal.Function ()->Get32 (0x10) & ~0xFu, 0u);
    // Bit 1 of the PCI command register is memory decoding; it must be off again once the base
    // address is gone.
    EXPECT_EQ (B.Thermal.Function ()->Get16 (0x04) & 2, 0);
  }
}

TEST (PchThermal, ModesZeroAndTwo)
{
  {
    SCOPED_TRACE ("mode 0: reporting off");
    PchDeviceBed  B;
    PchPolicy     P;
    // Mode 0 is the policy's default here. The nonzero trip word shows that it is ignored:
    // register 0x40 must still read 0.
    Put32 (P.B ("thermal"), 0x20, 0x12345);
    ASSERT_TRUE (B.Boot (P));
    B.Bed.Core.EndOfPei ();
    EXPECT_EQ (B.Thermal.Registers ().Get32 (0xF0) & 1, 1u);
    EXPECT_EQ (B.Thermal.Registers ().Get32 (0x40), 0u);
    EXPECT_EQ (B.Pcr (0xBB, 0x11C) & 0x100, 0x100u);
  }
  {
    SCOPED_TRACE ("mode 2: at its fixed base, hidden in the fabric");
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("thermal"), 0x1C, 2);
    ASSERT_TRUE (B.Boot (P));
    B.Bed.Core.EndOfPei ();
    // The low 12 bits are masked off because a BAR keeps its type flags there. Unlike mode 1, this
    // base stays programmed after the end of PEI.
    EXPECT_EQ (B.Thermal.Function ()->Get32 (0x10) & 0xFFFFF000u, 0xFE03C000u);
    EXPECT_NE (B.Thermal.Registers ().Get32 (0x40), 0u);
    EXPECT_EQ (B.Pcr (0xBB, 0x138) & 1, 1u);
  }
}

TEST (PchThermal, SataThermalReporting)
{
  struct Row {
    const char  *Name;
    bool        Lp;
    uint32_t    Word;
    uint8_t     Index;
  } const  Rows[] = {
    { "LP, low fields", true, 0x0000FFFFu, 0xA0 },
    { "LP, high fields", true, 0x003F3F7Fu, 0xA4 },
    { "H, every field", false, 0x003FFFFFu, 0x3C },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B (R.Lp);
    PchPolicy     P;
    Put32 (P.B ("thermal"), 0x1C, 1);
    Put32 (P.B ("thermal"), 0x2C, R.Word);
    ASSERT_TRUE (B.Boot (P));
    B.Bed.Core.EndOfPei ();
    EXPECT_EQ (B.Sata.Sir (R.Index), SataThermalFields (R.Word));
    // The neighbouring index must not even be written, which a check for the value 0 could not
    // tell.
    EXPECT_FALSE (B.Sata.SirWritten (R.Lp ? 0xA8 : 0x4C));        // one register a pair of ports
  }

  // Bit 22: a fixed value for each present port (LP: ports 0 and 1 present,
  // port 1's settings ask for the long form).
  PchDeviceBed  B;
  PchPolicy     P;
  Put32 (P.B ("thermal"), 0x1C, 1);
  Put32 (P.B ("thermal"), 0x2C, BIT22);
  // Bytes of the policy block that are not set hold a counting fill pattern, so port 0's word has
  // to be cleared for its short form to be certain.
  Put32 (P.B ("sata"), 0x28, 0);
  Put32 (P.B ("sata"), 0x2C, BIT5);
  // Bits 8 and 9 mark ports 0 and 1 as present.
  B.Sata.Function ()->Set16 (0x92, 0x0300);
  ASSERT_TRUE (B.Boot (P));
  B.Bed.Core.EndOfPei ();
  // Two ports share the register, one 16-bit half each: port 0 gets 0x0039 in the low half, port 1
  // with BIT5 set gets 0x0F39 in the high half.
  EXPECT_EQ (B.Sata.Sir (0xA0), 0x0F390039u);
  EXPECT_EQ (B.Sata.Sir (0xA4), 0u);
}

TEST (PchThermal, EndOfPeiLock)
{
  // A and B are the policy words at 0x34 and 0x38. A = 0x7 sets bit 10 of C8 and both F4 bits, and
  // A = 0 sets none of them. B = 0x2 gives 0x4000 in D4, while B = 0x5 gives 0x8000 there and bit
  // 11 of C8. With Enable clear, A and B are ignored although all their bits are set.
  struct Row {
    uint32_t  Enable, A, B;
    uint32_t  C8, F4, D4;
  } const  Rows[] = {
    { BIT0, 0x7, 0x2, 0x400, 0xC000, 0x4000 },
    { BIT0, 0x0, 0x5, 0x800, 0x0000, 0x8000 },
    { 0, 0x7, 0x7, 0, 0xC000, 0xC000 },            // as the power-management step left them
  };
  for (const auto &R : Rows) {
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("thermal"), 0x30, R.Enable);
    Put32 (P.B ("thermal"), 0x34, R.A);
    Put32 (P.B ("thermal"), 0x38, R.B);
    ASSERT_TRUE (B.Boot (P));
    B.Bed.Core.EndOfPei ();
    EXPECT_EQ (B.Pwrm (0xC8) & 0xC00, R.C8);
    EXPECT_EQ (B.Pwrm (0xF4) & 0xC000, R.F4);
    EXPECT_EQ (B.Pwrm (0xD4) & 0xC000, R.D4);
  }
}

// ---------------------------------------------------------------------------
// Storage controllers (LP)
// ---------------------------------------------------------------------------

TEST (PchStorage, ControllerModes)
{
  // Option fields used here: bit 0 turns eMMC on, BIT2 is HS400, BIT4 makes the tuning values
  // count, which start at bit 5 (0x15) and bit 12 (0x2A), and the value 2 at bit 22 turns the SD
  // card on.
  struct Row {
    const char  *Name;
    uint32_t    Options;
    bool        Emmc, SdCard;
  } const  Rows[] = {
    { "both off", 0, false, false },
    { "eMMC with HS400 and tuning", 1u | BIT2 | BIT4 | (0x15u << 5) | (0x2Au << 12), true, false },
    { "SD card", 2u << 22, false, true },
    { "both on", 1u | (2u << 22), true, true },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("storage"), 0x1C, R.Options);
    ASSERT_TRUE (B.Boot (P));

    // SDIO is always hidden, in D3; the others as the policy says.
    EXPECT_TRUE (B.Fabric.Disabled (30, 5));
    // The model's index 0, 1 and 2 stand for functions 30:4 (eMMC), 30:5 (SDIO) and 30:6 (SD
    // card). Power state 3 in the low two bits is D3.
    EXPECT_EQ (B.Storage->Function (1)->Get32 (0x84) & 3, 3u);
    EXPECT_EQ (B.Fabric.Disabled (30, 4), !R.Emmc);
    EXPECT_EQ (B.Fabric.Disabled (30, 6), !R.SdCard);
    EXPECT_EQ (B.Pcr (0xC0, 0x604), R.Emmc ? 0x4u : 0x6u);
    // The two power-management bits below are shared by the controllers, so one that is still in
    // use must keep them clear.
    bool  BothOff = !R.Emmc && !R.SdCard;
    EXPECT_EQ ((B.Pwrm (0x31C) & 0x4000) != 0, BothOff);
    EXPECT_EQ ((B.Pwrm (0x628) & 0x02000000) != 0, BothOff);
    EXPECT_EQ (B.Pcr (0xC0, 0x600), 0x800DE7EFu);
    EXPECT_EQ (B.Pcr (0xC0, 0x1D0), 0x3Fu);

    auto  &Emmc = B.Storage->Registers (0);
    auto  &Sd   = B.Storage->Registers (2);
    // Stepping 0x26: bit 17 of the step register.
    EXPECT_EQ (B.Storage->Registers (1).Get32 (0x834) & 0x30000, 0x20000u);
    if (R.Emmc) {
      // With HS400 the expected value is 0x1050EB1E | 0x20000000 = 0x3050EB1E.
      EXPECT_EQ (Emmc.Get32 (0x814), 0x1050EB1Eu | ((R.Options & BIT2) ? BIT29 : 0));
      EXPECT_EQ (Emmc.Get32 (0x818), 0x040040C8u);
      EXPECT_EQ (Emmc.Get32 (0x810), 0x5Au);
      EXPECT_EQ (Emmc.Get32 (0x80C), 0x1C282828u);
      EXPECT_EQ (Emmc.Get32 (0x834), 0x181Cu | 0x20000u);
      if (R.Options & BIT4) {
        // The policy's 0x15 is expected in both low bytes. The row with both controllers on has
        // BIT4 clear and covers the default 0xA0A instead.
        EXPECT_EQ (Emmc.Get32 (0x830), 0x1515u);
        EXPECT_EQ ((Emmc.Get32 (0x824) >> 8) & 0xFF, 0x2Au);
      } else {
        EXPECT_EQ (Emmc.Get32 (0x830), 0xA0Au);
      }
      EXPECT_EQ (B.Pcr (0xC0, 0) & 0xFF, 0x80u);
    }
    if (R.SdCard) {
      EXPECT_EQ (Sd.Get32 (0x814), 0x1050EF5Cu);
      EXPECT_EQ (Sd.Get32 (0x820), 0xCu);
      EXPECT_EQ (Sd.Get32 (0x834) & 0x30000, 0x20000u);
    } else {
      // Zero shows that a controller switched off in policy does not get its settings.
      EXPECT_EQ (Sd.Get32 (0x814), 0u);
    }
    // Each controller is left without its temporary BAR.
    for (unsigned C = 0; C < 3; C++) {
      EXPECT_EQ (B.Storage->Function (C)->Get32 (0x10) & ~0xFu, 0u) << C;
    }
  }
}

// ---------------------------------------------------------------------------
// Sensor hub and GbE: presence changes take one global reset
// ---------------------------------------------------------------------------

TEST (PchFunctionPresence, SensorHubComesBackAfterOneGlobalReset)
{
  PchDeviceBed  B;
  PchPolicy     P;
  Put32 (P.B ("ish"), 0x1C, BIT0 | BIT1 | BIT7);
  // An earlier boot switched the hub off; the last global reset took it away.
  B.Pmc.Pwrm ().Set32 (0x620, 0x20);
  B.Ish.Function ()->SetHidden (true);

  EXPECT_FALSE (B.Boot (P));
  EXPECT_EQ (B.Resets (), std::vector<emu::ResetKind> { emu::ResetKind::Global });
  // The bit has to be cleared before the reset, because the global reset is what makes the
  // function follow it; hence the hub is visible right after.
  EXPECT_EQ (B.Pwrm (0x620) & 0x20, 0u);
  EXPECT_TRUE (B.Visible (19, 0));

  B.Reboot ();
  EXPECT_TRUE (B.Boot (P));
  // The list of resets grows across boots, so a size of 1 means that this boot added none.
  EXPECT_EQ (B.Resets ().size (), 1u);
  EXPECT_EQ (B.Pcr (0xBF, 0x200) & 0x80, 0x80u);
  EXPECT_EQ (B.Pcr (0xBC, 0x81C) & 0xC0000, 0xC0000u);
  EXPECT_EQ (B.Pcr (0xBF, 0x1D0) & 0x3F, 0x3Fu);
  // Bit 2 of the PCI command register is bus mastering.
  EXPECT_EQ (B.Ish.Function ()->Get16 (0x04) & 4, 4);
}

TEST (PchFunctionPresence, SensorHubOffOrFusedOff)
{
  {
    SCOPED_TRACE ("off in policy: gone after the next global reset, no reset now");
    PchDeviceBed  B;
    PchPolicy     P;
    EXPECT_TRUE (B.Boot (P));
    EXPECT_TRUE (B.Resets ().empty ());
    // The disable bit is already set while the hub still answers: the change waits for a global
    // reset, and the module does not force one here.
    EXPECT_EQ (B.Pwrm (0x620) & 0x20, 0x20u);
    EXPECT_TRUE (B.Visible (19, 0));
  }
  {
    SCOPED_TRACE ("fused off: nothing");
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("ish"), 0x1C, BIT0);
    // Bit 1 of 0x644 reports the hub as fused off. With the hub wanted and its disable bit set, as
    // in the test before, the boot would otherwise clear the bit and reset.
    B.Pmc.Pwrm ().Set32 (0x644, 0x2);
    B.Pmc.Pwrm ().Set32 (0x620, 0x20);
    EXPECT_TRUE (B.Boot (P));
    EXPECT_TRUE (B.Resets ().empty ());
    EXPECT_EQ (B.Pwrm (0x620) & 0x20, 0x20u);
    EXPECT_EQ (B.Pcr (0xBF, 0x200), 0u);
  }
}

TEST (PchFunctionPresence, GbeOffThenOnAgain)
{
  PchDeviceBed  B (false);
  PchPolicy     P;

  // The traces of this test share one scope and pile up, so a failure in a later phase prints the
  // earlier phases' texts as well.
  SCOPED_TRACE ("present and wanted: programmed");
  Put32 (P.B ("lan"), 0x1C, BIT0 | BIT1);
  ASSERT_TRUE (B.Boot (P));
  // This pointer reads the model directly and goes on working after the function has vanished from
  // the bus; Visible goes through PCI configuration space instead.
  auto  *C = B.Gbe.Function ();
  EXPECT_EQ (C->Get32 (0x80) & 0x20, 0x20u);
  EXPECT_EQ (C->Get8 (0x94), 0x1F);
  EXPECT_EQ (C->Get32 (0xA4) & 1, 1u);
  EXPECT_EQ (C->Get32 (0xA8), 0x10031003u);
  EXPECT_EQ (B.Gbe.Registers ().Get32 (0x2C) >> 30, 2u);
  EXPECT_EQ (B.Gbe.Registers ().Get32 (0x100C) & 0x10000, 0x10000u);
  EXPECT_EQ (B.Gbe.Registers ().Get32 (0) & 0x80000, 0x80000u);
  EXPECT_EQ (C->Get32 (0x10), 0u);
  EXPECT_TRUE (B.Resets ().empty ());

  SCOPED_TRACE ("not wanted: disabled, one global reset, gone");
  B.Reboot ();
  // Boot builds its policy tables from P each time, so changing P between boots is enough.
  Put32 (P.B ("lan"), 0x1C, 0);
  EXPECT_FALSE (B.Boot (P));
  EXPECT_EQ (B.Resets (), std::vector<emu::ResetKind> { emu::ResetKind::Global });
  EXPECT_EQ (C->Get32 (0xA0) & 1, 1u);
  EXPECT_EQ (B.Pwrm (0x620) & 1, 1u);
  EXPECT_FALSE (B.Visible (31, 6));
  // Absent and not wanted is a settled state: this boot must finish without another reset, or the
  // platform would reset for ever.
  B.Reboot ();
  EXPECT_TRUE (B.Boot (P));
  EXPECT_EQ (B.Resets ().size (), 1u);

  SCOPED_TRACE ("wanted again: one global reset brings it back");
  B.Reboot ();
  Put32 (P.B ("lan"), 0x1C, BIT0);
  EXPECT_FALSE (B.Boot (P));
  // A running total: one reset from switching GbE off, one from switching it on again.
  EXPECT_EQ (B.Resets ().size (), 2u);
  EXPECT_EQ (B.Pwrm (0x620) & 1, 0u);
  EXPECT_TRUE (B.Visible (31, 6));
  B.Reboot ();
  EXPECT_TRUE (B.Boot (P));
  EXPECT_EQ (B.Resets ().size (), 2u);
}

// ---------------------------------------------------------------------------
// eSPI
// ---------------------------------------------------------------------------

TEST (PchEspi, BusMasterOnEachSlave)
{
  // Slave0 and Slave1 are the values expected in each slave's register 0x10. Both start at 0x100,
  // and a successful write adds bit 2, giving 0x104.
  struct Row {
    const char  *Name;
    bool        Lp;
    bool        Locked, Slave1Open;
    uint32_t    Slave0, Slave1;
  } const  Rows[] = {
    { "LP: slave 0 only", true, false, false, 0x104, 0x100 },
    { "H: both slaves", false, false, false, 0x104, 0x104 },
    { "H, writes locked, slave 0 open: slave 1's write refused", false, true, false, 0x104, 0x100 },
    { "H, writes locked, slave 1 open", false, true, true, 0x100, 0x104 },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PchDeviceBed  B (R.Lp);
    PchPolicy     P;
    Put32 (P.B ("espi"), 0x1C, BIT0);
    B.Espi.SetSlaveRegister10 (0, 0x100);
    B.Espi.SetSlaveRegister10 (1, 0x100);
    B.Espi.LockWrites (R.Locked);
    // Slave 0 is open only in the row that locks writes without opening slave 1, so at most one
    // slave is open in a row.
    B.Espi.SetSlaveOpen (0, R.Locked && !R.Slave1Open);
    B.Espi.SetSlaveOpen (1, R.Slave1Open);
    ASSERT_TRUE (B.Boot (P));
    EXPECT_EQ (B.Espi.SlaveRegister10 (0), R.Slave0);
    EXPECT_EQ (B.Espi.SlaveRegister10 (1), R.Slave1);
    for (const auto &A : B.Espi.Accesses) {
      // No other slave register may be touched, and on LP slave 1 must not be addressed at all,
      // not even for a read.
      EXPECT_EQ (A.Register, 0x10u);
      EXPECT_FALSE (R.Lp && A.Slave == 1);
    }
  }
}

TEST (PchEspi, OffStrapOrPolicyAndAStuckEngine)
{
  {
    SCOPED_TRACE ("not the bus");
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("espi"), 0x1C, BIT0);
    B.Espi.SetEnabled (false);
    ASSERT_TRUE (B.Boot (P));
    EXPECT_TRUE (B.Espi.Accesses.empty ());
  }
  {
    SCOPED_TRACE ("stuck engine: the boot goes on after 10 ms");
    PchDeviceBed  B;
    PchPolicy     P;
    Put32 (P.B ("espi"), 0x1C, BIT0);
    // The register was not preset in this block, so it reads 0 below when the stuck engine lets no
    // write through.
    B.Espi.Stuck = true;
    ASSERT_TRUE (B.Boot (P));
    EXPECT_EQ (B.Espi.SlaveRegister10 (0), 0u);
    EXPECT_TRUE (SequenceEnded (B));
    // 10,000,000 ns is 10 ms. Only the lower bound is checked: the module must wait that long
    // before it gives up.
    EXPECT_GE (fw::VirtualClock::Instance ().NowNs (), 10000000u);
  }
}

// ---------------------------------------------------------------------------
// Storage-remap record
// ---------------------------------------------------------------------------

TEST (PchStorageRemap, WidthsRoutersAndStorageTypes)
{
  PchDeviceBed  B;
  PchPolicy     P;
  B.RootPorts.SetLaneConfig (0, 1);                             // x2 + x1 + x1
  B.RootPorts.SetLaneConfig (4, 3);                             // x4
  B.RootPorts.SetLaneConfig (8, 2);                             // x2 + x2
  B.Sata.Function ()->Set32 (0xFC0, 1u << 17);                  // router 1 enabled, router 2 not
  B.Sata.RemapRouters = { 2 };                                   // router 1 refuses the remap
  // An NVMe drive behind port 4 and an AHCI controller behind port 8.
  auto  Nvme = std::make_shared<emu::PciFunction> ("nvme", 0x144D, 0xA808, 0x010802, 0);
  auto  Ahci = std::make_shared<emu::PciFunction> ("ahci", 0x1B21, 0x0612, 0x010601, 0);
  B.Bed.Machine.AddPciFunction (0, 0, 0, Nvme, B.RootPorts.Function (4));
  B.Bed.Machine.AddPciFunction (0, 0, 0, Ahci, B.RootPorts.Function (8));
  ASSERT_TRUE (B.Boot (P));

  auto  Hobs = B.Hobs (gStorageRemapHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  ASSERT_GE (Hobs[0].size (), 0x37u);                           // the HOB rounds its data up to 8 bytes
  // Record layout: one leading byte, 24 lane widths from 0x01, 24 storage types from 0x19 and six
  // bytes from 0x31, 0x37 in all. Cutting the copy there keeps the HOB's padding out of the
  // comparison with D.end () below.
  const std::vector<uint8_t>  D (Hobs[0].begin (), Hobs[0].begin () + 0x37);
  EXPECT_EQ (D[0], 1);
  // Widths of ports 0 to 11, four for each lane group. A port whose lanes went to a lower one
  // shows 0: x2 + x1 + x1 reads 2, 0, 1, 1.
  EXPECT_EQ (std::vector<uint8_t> (D.begin () + 1, D.begin () + 13),
             (std::vector<uint8_t> { 2, 0, 1, 1, 4, 0, 0, 0, 2, 0, 2, 0 }));
  // Router 1 refused port 4's remap: its NVMe drive is recorded; router 2
  // took port 8's.
  EXPECT_EQ (D[0x19 + 4], 2);
  EXPECT_EQ (D[0x19 + 8], 0);
  EXPECT_EQ (std::vector<uint8_t> (D.begin () + 0x31, D.end ()), (std::vector<uint8_t> { 99, 1, 99, 99, 99, 99 }));
  // The probe leaves the bus numbers and the remap register as they were.
  EXPECT_EQ ((B.RootPorts.Config (4, 0x18) >> 8) & 0xFFFF, 0u);
  EXPECT_EQ (B.Sata.Function ()->Get32 (0x300) & 0x1FFFFE, 0u);
}

}  // namespace
}  // namespace PchDeviceTest
