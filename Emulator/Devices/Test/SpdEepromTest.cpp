/** @file
  SPD EEPROMs on the SMBus host model, driven through the host's I/O
  registers: byte reads per page, the bus-wide page select, absent and
  refused bytes, and the generated images.
**/
#include <gtest/gtest.h>

#include <Devices/PchSmbus.h>
#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <VirtualClock.h>

namespace {

constexpr uint32_t kBase = 0xEFA0;

class SpdEepromTest : public ::testing::Test {
protected:
  SpdEepromTest ()
  {
    fw::VirtualClock::Instance ().Reset ();
    M     = emu::BuildMachine ();
    Smbus = &M->Add<emu::PchSmbus> ();
    Smbus->Function ()->Set16 (0x20, kBase | 1);
    Smbus->Function ()->Set16 (0x04, 0x0001);
    Smbus->Function ()->Set8 (0x40, 0x01);
  }

  /// One byte-data cycle; returns the host status it ended with.
  uint8_t Cycle (uint8_t Address8, uint8_t Command, uint8_t &Data)
  {
    M->IoWrite (kBase + 0, 1, 0xFF);
    M->IoWrite (kBase + 3, 1, Command);
    M->IoWrite (kBase + 4, 1, Address8);
    M->IoWrite (kBase + 5, 1, Data);
    M->IoWrite (kBase + 2, 1, 0x48);
    uint8_t  Status;
    do {
      Status = (uint8_t)M->IoRead (kBase + 0, 1);
    } while ((Status & 0x1E) == 0);
    Data = (uint8_t)M->IoRead (kBase + 5, 1);
    return Status & 0x1E;
  }

  std::unique_ptr<emu::Machine>  M;
  emu::PchSmbus                  *Smbus;
};

TEST_F (SpdEepromTest, PagesAreSelectedForTheWholeBus)
{
  auto  &Ddr4 = emu::AttachSpdEeprom (*Smbus, 0x50, emu::MakeSpdImage (emu::SpdType::Ddr4));
  auto  &Ddr3 = emu::AttachSpdEeprom (*Smbus, 0x52, emu::MakeSpdImage (emu::SpdType::Ddr3));
  uint8_t  Data = 0;

  EXPECT_EQ (Cycle (0xA1, 0x02, Data), 0x02);
  EXPECT_EQ (Data, 0x0C);
  EXPECT_EQ (Cycle (0x6E, 0x00, Data = 0), 0x02);           // page 1 for both
  EXPECT_EQ (Cycle (0xA1, 0x83, Data), 0x02);
  EXPECT_EQ (Data, 0x20);                                    // DDR4 byte 0x183: a valid profile header
  EXPECT_EQ (Cycle (0xA5, 0x10, Data), 0x02);
  EXPECT_EQ (Data, Ddr3.Image[0x110]);
  EXPECT_EQ (Cycle (0x6C, 0x00, Data = 0), 0x02);           // back to page 0
  EXPECT_EQ (Cycle (0xA5, 0xB3, Data), 0x02);
  EXPECT_EQ (Data & 0xFE, 0x12);
  EXPECT_EQ (emu::SpdPages (*Smbus)->Switches, (std::vector<unsigned>{ 1, 0 }));
  EXPECT_EQ (Ddr4.Reads, (std::vector<uint16_t>{ 0x002, 0x183 }));

  // Absent address and a refused byte: device error, nothing from the data register.
  EXPECT_EQ (Cycle (0xA3, 0x00, Data), 0x04);
  Ddr4.FailOffset = 0x07;
  EXPECT_EQ (Cycle (0xA1, 0x07, Data), 0x04);
  EXPECT_EQ (Cycle (0xA1, 0x08, Data), 0x02);
  EXPECT_EQ (Data, emu::SpdPatternByte (emu::SpdType::Ddr4, 8));

  // An EEPROM that stops answering part way: the reads after the count all fail.
  Ddr3.StopAfterReads = (int)Ddr3.Reads.size () + 1;
  EXPECT_EQ (Cycle (0xA5, 0x20, Data), 0x02);
  for (uint8_t Offset : { 0x21, 0x20, 0x00 }) {
    EXPECT_EQ (Cycle (0xA5, Offset, Data), 0x04) << +Offset;
  }
}

TEST_F (SpdEepromTest, ImagesPerType)
{
  const struct {
    emu::SpdType  Type;
    bool          Valid;
    unsigned      Offset;
    uint8_t       Value;
  } Cases[] = {
    { emu::SpdType::Ddr3, true, 0xB3, 0x13 },     { emu::SpdType::Ddr3, false, 0xB3, 0x21 },
    { emu::SpdType::Ddr4, true, 0x183, 0x20 },    { emu::SpdType::Ddr4, false, 0x183, 0x12 },
    { emu::SpdType::Lpddr3, true, 0x02, 0x0F },   { emu::SpdType::MemoryDown, true, 0x02, 0xF1 },
  };
  // Invalid headers on either side of the one valid revision.
  EXPECT_EQ (emu::MakeSpdImage (emu::SpdType::Ddr4, emu::SpdProfileHeader::AboveValid)[0x183], 0x21);
  EXPECT_EQ (emu::MakeSpdImage (emu::SpdType::Ddr4, emu::SpdProfileHeader::BelowValid)[0x183], 0x12);
  EXPECT_EQ (emu::MakeSpdImage (emu::SpdType::Ddr3, emu::SpdProfileHeader::AboveValid)[0xB3], 0x21);
  EXPECT_EQ (emu::MakeSpdImage (emu::SpdType::Ddr3, emu::SpdProfileHeader::BelowValid)[0xB3], 0x11);
  for (const auto &C : Cases) {
    auto  Image = emu::MakeSpdImage (C.Type, C.Valid);
    ASSERT_EQ (Image.size (), 512u);
    EXPECT_EQ (Image[2], (uint8_t)C.Type);
    EXPECT_EQ (Image[C.Offset], C.Value);
    for (unsigned Offset = 0x1E0; Offset < 0x200; Offset++) {
      EXPECT_NE (Image[Offset], 0);
    }
  }
}

}  // namespace
