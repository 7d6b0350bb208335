// The PHY database and the NVM parser over synthetic sections, run on a
// started adapter (its operation mode reads the chip's MAC registers).
#include "IntelWifiFixture.h"

#include <IntelWifi/IwlNvmGenerator.h>

#include <functional>
#include <map>
#include <vector>

namespace iwltest {
namespace {

// Feeds hand-built NVM sections and PHY database packets to the driver on a started adapter and
// checks the parsed records. Most tests go through Parse, which points the operation mode's
// section table at bytes held by the fixture, sets the device family and calls the parser. That
// table and the chip configuration belong to the live adapter, so SetUp saves the table and
// TearDown puts both back before the adapter stops. The PHY database test builds its own database
// and leaves the NVM alone.
class IwlNvmParseTest : public IntelWifiTest {
protected:
  void SetUp () override
  {
    IntelWifiTest::SetUp ();
    ASSERT_EQ (Start (), EFI_SUCCESS);
    // Copies the table's pointers and lengths, not the bytes they refer to.
    std::memcpy (Saved, Mvm ()->NvmSections, sizeof (Saved));
  }

  void TearDown () override
  {
    // The results go back to the pool here, before the base TearDown; left to the member's
    // destructor, they would be freed after it.
    Results.clear ();
    if (Mvm () != nullptr) {
      // Until this copy the table points into Held's vectors, so the base TearDown must not run
      // first.
      std::memcpy (Mvm ()->NvmSections, Saved, sizeof (Saved));
      Mvm ()->Config->DeviceFamily = 16;
      Mvm ()->Config->NvmHwSection = 10;
    }
    IntelWifiTest::TearDown ();
  }

  /// Parses Given as the NVM of a device of Family; the result is freed later.
  const IWL_NVM_DATA *Parse (Sections Given, uint32_t Family = 16)
  {
    IWL_MVM_RECORD  *Op = Mvm ();
    if (Op == nullptr) {
      ADD_FAILURE () << "no operation mode";
      return nullptr;
    }
    // The table stores bare pointers, so the bytes have to outlive this call; the next Parse
    // replaces them.
    Held = std::move (Given);
    // Clears what an earlier call left, so that a section absent from Given really is absent for
    // the parser.
    for (auto &Copy : Op->NvmSections) {
      Copy = { nullptr, 0 };
    }
    for (auto &[Number, Bytes] : Held) {
      // Number indexes the table directly and must be below IWL_NVM_SECTION_COUNT; a length has to
      // fit 16 bits.
      Op->NvmSections[Number] = { Bytes.data (), (UINT16)Bytes.size () };
    }
    Op->Config->DeviceFamily = Family;
    // The section holding the hardware data depends on the family: 10 for family 16, 0 for the
    // family 15 images.
    Op->Config->NvmHwSection = (Family == 16) ? 10 : 0;
    IWL_NVM_DATA  *Data = iwl_parse_nvm_data (Op);
    if (Data != nullptr) {
      // The fixture owns the result and the caller only borrows it. Earlier results stay valid
      // through later Parse calls, until TearDown.
      Results.emplace_back (Data, [] (IWL_NVM_DATA *D) { FreeTaggedPool (D, "test", 0); });
    }
    return Data;
  }

  static std::vector<uint8_t> Mac (const IWL_NVM_DATA *Data) { return std::vector<uint8_t> (Data->MacAddress, Data->MacAddress + 6); }

  IWL_NVM_SECTION_COPY  Saved[IWL_NVM_SECTION_COUNT];
  Sections              Held;
  std::vector<std::unique_ptr<IWL_NVM_DATA, void (*)(IWL_NVM_DATA *)>>  Results;
};

TEST_F (IwlNvmParseTest, MacAddressSkuAndRequiredSections)
{
  const std::vector<uint8_t>  ChipMac (fwemu::kIwl8265ChipMac.begin (), fwemu::kIwl8265ChipMac.end ());
  const std::vector<uint8_t>  OverrideMac (fwemu::kIwl8265OverrideMac.begin (), fwemu::kIwl8265OverrideMac.end ());
  Sections                    Model = fwemu::BuildIwl8265Nvm ();

  // Family 16: the registers win over the override; without the hardware
  // section the override gives the address.
  const IWL_NVM_DATA  *Data = Parse (Model);
  ASSERT_NE (Data, nullptr);
  EXPECT_EQ (Mac (Data), ChipMac);
  Sections  NoHardware = Model;
  NoHardware.erase (10);
  Data = Parse (NoHardware);
  ASSERT_NE (Data, nullptr);
  EXPECT_EQ (Mac (Data), OverrideMac);

  // Each row makes one change to a good image. The LAR word is two bytes at 0xA0E, so 0xA0F bytes
  // cut it in half and 0xA10 just hold it. With 0x0E38 in the first word of section 1 it sits at
  // 0x98E, and 0x990 bytes are enough.
  struct {
    const char                          *What;
    std::function<void (Sections &)>    Change;
    bool                                Parses;
  } const  Cases[] = {
    { "no software section", [] (Sections &S) { S.erase (1); }, false },
    { "software section of 7 bytes", [] (Sections &S) { S[1].resize (7); }, false },
    { "no PHY SKU section", [] (Sections &S) { S.erase (12); }, false },
    { "PHY SKU section of 5 bytes", [] (Sections &S) { S[12].resize (5); }, false },
    { "no regulatory section", [] (Sections &S) { S.erase (3); }, false },
    { "regulatory section ends before its LAR word", [] (Sections &S) { S[3].resize (0xA0F); }, false },
    { "regulatory section holds its LAR word", [] (Sections &S) { S[3].resize (0xA10); }, true },
    { "older NVM: LAR word at 0x98E", [] (Sections &S) { Put16 (S[1], 0, 0x0E38); S[3].resize (0x990); }, true },
    { "no hardware section, override of 7 bytes", [] (Sections &S) { S.erase (10); S[11].resize (7); }, false },
    { "neither hardware nor override section", [] (Sections &S) { S.erase (10); S.erase (11); }, false },
  };
  for (const auto &Case : Cases) {
    // A fresh copy per row keeps one row's damage out of the next.
    Sections  Changed = Model;
    Case.Change (Changed);
    EXPECT_EQ (Parse (Changed) != nullptr, Case.Parses) << Case.What;
  }

  // Family 15: the hardware section's byte order, the crystal words, the
  // radio word and the SKU (2.4 GHz only: no 5 GHz channels).
  Data = Parse (Family15 (0x0005), 15);
  ASSERT_NE (Data, nullptr);
  EXPECT_EQ (Mac (Data), std::vector<uint8_t> ({ 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }));
  EXPECT_EQ (Data->CrystalCalibration[0], 0x1357);
  EXPECT_EQ (Data->CrystalCalibration[1], 0x2468);
  EXPECT_EQ (Data->Radio.Type, 2);
  EXPECT_EQ (Data->Radio.Step, 1);
  EXPECT_EQ (Data->Radio.Dash, 2);
  EXPECT_EQ (Data->Radio.ProductNumber, 3);
  EXPECT_EQ (Data->MacAddressCount, 0x21);
  EXPECT_TRUE (Data->Sku2Ghz && Data->Sku11n);
  EXPECT_FALSE (Data->Sku5Ghz || Data->Sku11ac);
  // SKU 0x0005 lacks bit 1, the 5 GHz bit, which leaves the 14 channels of 2.4 GHz. 0x0007 below
  // sets it and adds 25 more, 39 in all.
  EXPECT_EQ (Data->ChannelCount, 14u);
  EXPECT_EQ (Data->Bands[1].ChannelCount, 0);
  EXPECT_EQ (Parse (Family15 (0x0007), 15)->ChannelCount, 39u);
  Sections  Short = Family15 (7);
  // The flags are 39 two-byte words from byte 64, ending at 64 + 78 = 142; 141 bytes cut the last
  // word in half.
  Short[1].resize (64 + 39 * 2 - 1);
  EXPECT_EQ (Parse (Short, 15), nullptr) << "software section ends inside its channel flags";
  Short = Family15 (7);
  Short.erase (4);
  EXPECT_EQ (Parse (Short, 15), nullptr) << "no calibration section";
  Short = Family15 (7);
  Short[0].resize (47);
  EXPECT_EQ (Parse (Short, 15), nullptr) << "hardware section ends inside the MAC";
}

TEST_F (IwlNvmParseTest, ChannelFlagsFromTheNvm)
{
  const IWL_NVM_DATA  *Data = Parse (fwemu::BuildIwl8265Nvm ());
  ASSERT_NE (Data, nullptr);
  // The expected flags are restrictions added together: 0x10 bars HT40+, 0x20 bars HT40- and 0x02
  // is no-IR. Channel 12 is thus channel 6's 0x180 + 0x10 + 0x20 + 0x02 = 0x1B2.
  struct {
    uint16_t  Channel;
    uint32_t  Flags;
    uint16_t  Frequency;
  } const  Cases[] = {
    { 1, 0x1A0, 2412 },     // 40 MHz on 2.4 GHz, channels 1-4: no HT40-
    { 6, 0x180, 2437 },     // channels 5-9: both directions
    { 11, 0x190, 2462 },    // channels 10 and up: no HT40+
    { 12, 0x1B2, 2467 },    // no 40 MHz, IBSS clear: no-IR
    { 36, 0x1A2, 5180 },    // 0x0209 at index 14
    { 40, 0x192, 5200 },    // odd index
    { 52, 0x12A, 5260 },    // radar, 80 MHz allowed
    { 100, 0x228, 5500 },   // indoor, every width
    { 149, 0x7B2, 5745 },   // GO concurrent with no-IR
  };
  for (const auto &Case : Cases) {
    const WIFI_CHANNEL_RECORD  *Found = nullptr;
    for (UINT32 Index = 0; Index < Data->ChannelCount; Index++) {
      if (Data->Channels[Index].Channel == Case.Channel) {
        Found = &Data->Channels[Index];
      }
    }
    ASSERT_NE (Found, nullptr) << Case.Channel;
    EXPECT_EQ (Found->Flags, Case.Flags) << "channel " << Case.Channel;
    EXPECT_EQ (Found->OriginalFlags, Case.Flags) << "channel " << Case.Channel;
    EXPECT_EQ (Found->CenterFrequency, Case.Frequency) << "channel " << Case.Channel;
    EXPECT_EQ (Found->Band, (Case.Channel <= 14) ? 0u : 1u);
  }
  EXPECT_EQ (Data->Bands[0].Channels, &Data->Channels[0]);
  // Both bands point into one channel array, 2.4 GHz first; this image has 13 channels there, so 5
  // GHz starts at index 13.
  EXPECT_EQ (Data->Bands[1].Channels, &Data->Channels[13]);
  EXPECT_EQ (Data->Bands[0].BitrateCount, 12);
  EXPECT_EQ (Data->Bands[1].BitrateCount, 8);
  // Bitrates count in units of 100 kbps, so 60 is 6 Mbps. The 5 GHz list leaves out the four CCK
  // rates, hence 8 entries against 12.
  EXPECT_EQ (Data->Bands[1].Bitrates[0].Bitrate, 60);
  EXPECT_EQ (Data->Bands[1].Bitrates[0].HwValue, 13);
  EXPECT_EQ (Data->Bands[0].Bitrates[3].HwValue, 110);

  // Location-aware regulatory takes the channels that are not valid too.
  Sections  Lar = fwemu::BuildIwl8265Nvm ();
  Put16 (Lar[3], 0xA0E, 0x0001);
  EXPECT_EQ (Parse (Lar)->ChannelCount, 51u);
}

TEST_F (IwlNvmParseTest, HtAndVhtFollowTheAntennas)
{
  // Tx and Rx are antenna bit masks, 3 meaning two antennas. RxHighest is 150 Mbps per receive
  // stream. TxParams is 1 when both sides match; otherwise 2 is added, plus 4 for a second
  // transmit stream, so 3 and 1 give 1 + 2 + 4 = 7. McsMap has two bits per stream, 3 for
  // unsupported, and follows the receive side in both directions.
  struct {
    const char  *What;
    UINT8       Tx;
    UINT8       Rx;
    UINT16      HtCap;
    UINT16      RxHighest;
    UINT8       TxParams;
    UINT32      VhtCap;
    UINT16      McsMap;
  } const  Cases[] = {
    { "two and two", 3, 3, 0x11E2, 300, 1, 0x3807120 | 0x80, 0xFFFA },
    { "two transmit, one receive", 3, 1, 0x11E2, 150, 7, 0x3807120 | 0x80 | 0x10000000, 0xFFFE },
    { "one transmit, two receive", 1, 3, 0x1162, 300, 3, 0x3807120 | 0x20000000, 0xFFFA },
  };
  for (const auto &Case : Cases) {
    // The parser reads these globals, so they have to be set before Parse.
    gIwlFw.ValidTxAntennas = Case.Tx;
    gIwlFw.ValidRxAntennas = Case.Rx;
    const IWL_NVM_DATA  *Data = Parse (fwemu::BuildIwl8265Nvm ());
    ASSERT_NE (Data, nullptr);
    for (int Band = 0; Band < 2; Band++) {
      const WIFI_HT_CAP_RECORD  &Ht = Data->Bands[Band].HtCap;
      EXPECT_TRUE (Ht.HtSupported) << Case.What;
      EXPECT_EQ (Ht.Cap, Case.HtCap) << Case.What;
      EXPECT_EQ (Ht.AmpduFactor, 3);
      EXPECT_EQ (Ht.AmpduDensity, 5);
      EXPECT_EQ (Ht.Mcs.RxHighest, Case.RxHighest) << Case.What;
      EXPECT_EQ (Ht.Mcs.TxParams, Case.TxParams) << Case.What;
      EXPECT_EQ (Ht.Mcs.RxMask[1], (Case.Rx == 3) ? 0xFF : 0) << Case.What;
    }
    EXPECT_TRUE (Data->VhtCap.VhtSupported);
    EXPECT_EQ (Data->VhtCap.Cap, Case.VhtCap) << Case.What;
    EXPECT_EQ (Data->VhtCap.VhtMcs.RxMcsMap, Case.McsMap) << Case.What;
    EXPECT_EQ (Data->VhtCap.VhtMcs.TxMcsMap, Case.McsMap) << Case.What;
  }
  gIwlFw.ValidTxAntennas = gIwlFw.ValidRxAntennas = 3;

  // Without the 40 MHz band mask a band gets 72 Mbps per stream; without
  // the 11n and 11ac SKU bits neither.
  Mvm ()->Config->HtParams->Ht40BandMask = 1;
  const IWL_NVM_DATA  *Data = Parse (fwemu::BuildIwl8265Nvm ());
  // Two streams at 72 Mbps make 144. Mask 1 keeps 40 MHz on band 0 alone, and band 1 loses both 40
  // MHz capability bits, 0x02 for the width and 0x40 for the short guard interval.
  EXPECT_EQ (Data->Bands[1].HtCap.Mcs.RxHighest, 144);
  EXPECT_EQ (Data->Bands[1].HtCap.Cap & 0x42, 0);
  // The HT parameters hang off the shared configuration and TearDown does not reset them, so the
  // mask is put back here.
  Mvm ()->Config->HtParams->Ht40BandMask = 3;
  Sections  Plain = fwemu::BuildIwl8265Nvm ();
  Put16 (Plain[12], 4, 0x0003);
  Data = Parse (Plain);
  EXPECT_FALSE (Data->Bands[0].HtCap.HtSupported);
  EXPECT_FALSE (Data->VhtCap.VhtSupported);
}

TEST_F (IwlNvmParseTest, PhyDatabaseEntries)
{
  IWL_PHY_DB  *Db = iwl_phy_db_init (nullptr);
  ASSERT_NE (Db, nullptr);
  std::vector<uint8_t>  Page (4096, 0);
  // Builds a notification in Page, which all records share, so each call overwrites the previous
  // packet. The length word excludes its own 4 bytes: 3 data bytes give 4 + 4 + 3 = 11, and the
  // data starts at byte 12. ShortBy lowers that length but leaves the entry's own size field, so
  // the entry claims more than the packet carries.
  auto  Packet = [&] (uint16_t Type, std::vector<uint8_t> Data, int ShortBy = 0) {
    uint32_t  Length = (uint32_t)(4 + 4 + Data.size ()) - (uint32_t)ShortBy;
    std::fill (Page.begin (), Page.end (), 0);
    Page[0] = (uint8_t)Length;
    Page[1] = (uint8_t)(Length >> 8);
    Page[4] = 0x6B;
    Put16 (Page, 8, Type);
    Put16 (Page, 10, (uint16_t)Data.size ());
    std::copy (Data.begin (), Data.end (), Page.begin () + 12);
    IWL_RX_PACKET_RECORD  Record = {};
    Record.Page     = Page.data ();
    Record.PageSize = 4096;
    return Record;
  };
  // The rows run in order on one database, so the last one overwrites the first. For types 4 and 5
  // the first two data bytes are the group, little-endian, and are stored with the rest. Type 4
  // group 6 lands in entry 8 (2 + 6) and type 5 group 8 in entry 17 (9 + 8); the next group up is
  // refused. Index -1 marks a row that stores nothing.
  struct {
    const char            *What;
    uint16_t              Type;
    std::vector<uint8_t>  Data;
    int                   ShortBy;
    INT32                 Result;
    INT32                 Index;
  } const  Cases[] = {
    { "configuration", 1, { 1, 2, 3 }, 0, 0, 0 },
    { "non-channel", 2, { 4, 5 }, 0, 0, 1 },
    { "type 4 group 6", 4, { 6, 0, 9, 9 }, 0, 0, 8 },
    { "type 4 group 7", 4, { 7, 0, 9, 9 }, 0, -22, -1 },
    { "type 5 group 8", 5, { 8, 0, 7 }, 0, 0, 17 },
    { "type 5 group 9", 5, { 9, 0, 7 }, 0, -22, -1 },
    { "type 3", 3, { 1, 2 }, 0, -22, -1 },
    { "type 4 without a group", 4, { 6 }, 0, -22, -1 },
    { "entry longer than its packet", 1, std::vector<uint8_t> (40, 3), 1, -22, -1 },
    { "repeat replaces", 1, { 9, 8, 7, 6, 5 }, 0, 0, 0 },
  };
  for (const auto &Case : Cases) {
    IWL_RX_PACKET_RECORD  Record = Packet (Case.Type, Case.Data, Case.ShortBy);
    EXPECT_EQ (iwl_phy_db_set_section (Db, &Record), Case.Result) << Case.What;
    if (Case.Index >= 0) {
      const IWL_PHY_DB_ENTRY  &Entry = Db->Entries[Case.Index];
      EXPECT_EQ (std::vector<uint8_t> (Entry.Data, Entry.Data + Entry.Size), Case.Data) << Case.What;
    }
  }
  IWL_RX_PACKET_RECORD  Record = Packet (4, { 6, 0, 1 });
  EXPECT_EQ (iwl_phy_db_set_section (nullptr, &Record), -22);
  // Makes the next allocation fail, the one for the entry's copy; 0 afterwards switches the
  // failure off.
  fw::Dxe ().FailNthAllocation (1);
  EXPECT_EQ (iwl_phy_db_set_section (Db, &Record), -12);
  fw::Dxe ().FailNthAllocation (0);
  // Entry 8 held four bytes from the group 6 row, so a size of 0 shows that the old data is
  // dropped even though the new copy failed.
  EXPECT_EQ (Db->Entries[8].Size, 0) << "a failed copy leaves the entry empty";
  iwl_phy_db_free (Db);
}

}  // namespace
}  // namespace iwltest
