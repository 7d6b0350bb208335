/** @file
  The SMBus host transactions and ReadSpd, called by the memory-init
  stand-in through MEMORY_PLATFORM_BLOCK, on the SMBus host model with SPD
  EEPROMs: the address-word checks, errors, a host left busy or in use, no
  host at all, a completion that never comes; SPD range tables by memory
  type and boot index, page switches on the bus, profile headers, failing
  bytes and the end of the SPD.
**/
#include "PolicyTestBed.h"

#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <Guid/MemoryPlatformBlock.h>
#include <VirtualClock.h>

#include <functional>

namespace PolicyTest {
namespace {

constexpr uint8_t  kSpd0 = 0xA0;     // 7-bit 0x50
constexpr uint8_t  kSpd1 = 0xA2;     // 7-bit 0x51

struct SmbusBed {
  explicit SmbusBed (uint16_t SmbusBase = 0xEFA1)
  {
    P.StoreSetup (u"Setup", gSetupVariableGuid, SetupWriter ());     // policy flag 0: no updater runs
    P.Smbus.Function ()->Set16 (0x20, SmbusBase);
    Silicon.Install (P.Core);
  }

  void Boot (std::function<void (emu::MemoryInitContext &)> Work)
  {
    Silicon.MemoryInitWork = std::move (Work);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    ASSERT_EQ (Silicon.MemoryInitRuns, 1u);
  }

  /// Port accesses to the SMBus host's registers since the last ClearLog.
  size_t HostAccesses () const
  {
    size_t  Count = 0;
    for (const auto &A : P.Machine.Log ()) {
      Count += (A.Kind == emu::Space::Io && A.Address >= 0xEFA0 && A.Address < 0xEFC0) ? 1 : 0;
    }
    return Count;
  }

  PolicyBed                  P;
  emu::SiliconPreMemStandIn  Silicon;
};

TEST (SmbusHost, TransactionsOnTheHostModel)
{
  SmbusBed  B;
  auto      &Spd = emu::AttachSpdEeprom (B.P.Smbus, 0x50, emu::MakeSpdImage (emu::SpdType::Ddr4));
  auto      &Regulator = B.P.Regulators[0];      // a register file at 0x3A

  struct Case {
    const char                                        *Name;
    std::function<void (emu::MemoryInitContext &)>   Run;
  };
  const Case  Cases[] = {
    { "byte read", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_NOT_READY;
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status), 0x0C);
        EXPECT_EQ (Status, EFI_SUCCESS);
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0300 | kSpd0, nullptr), Spd.Image[3]);   // status optional
        EXPECT_EQ (B.P.Smbus.Status (), 0);
      } },
    { "word write and read", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_NOT_READY;
        C.Calls.SmbusWriteWord (0x1000 | 0x74, 0xBEEF, &Status);
        EXPECT_EQ (Status, EFI_SUCCESS);
        EXPECT_EQ (Regulator.Regs[0x10], 0xEF);
        EXPECT_EQ (Regulator.Regs[0x11], 0xBE);
        EXPECT_EQ (C.Calls.SmbusWriteByte (0x1200 | 0x74, 0x5A, &Status), 0x5A);
        EXPECT_EQ (Regulator.Regs[0x12], 0x5A);
        EXPECT_EQ (C.Calls.SmbusReadWord (0x1000 | 0x74, &Status), 0xBEEF);
        EXPECT_EQ (Status, EFI_SUCCESS);
      } },
    { "forbidden address bits touch nothing", [&] (emu::MemoryInitContext &C) {
        const uint32_t  Bad[] = { 0x0201 | kSpd0, 0x00010200 | kSpd0, 0x003F0000 | kSpd0, 0x00800000 | kSpd0, 0x80000000 | kSpd0 };
        for (uint32_t Address : Bad) {
          B.P.Machine.ClearLog ();
          EFI_STATUS  Status = EFI_SUCCESS;
          EXPECT_EQ (C.Calls.SmbusReadByte (Address, &Status), 0) << std::hex << Address;
          EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
          EXPECT_EQ (B.HostAccesses (), 0u);
        }
        // Bit 0 is the read bit the read operations set themselves: a write with it is refused too.
        EFI_STATUS  Status = EFI_SUCCESS;
        B.P.Machine.ClearLog ();
        EXPECT_EQ (C.Calls.SmbusWriteWord (0x0201 | 0x74, 0x1234, &Status), 0);
        EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
        EXPECT_EQ (B.HostAccesses (), 0u);
      } },
    { "no acknowledge", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_SUCCESS;
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | 0xA6, &Status), 0);
        EXPECT_EQ (Status, EFI_DEVICE_ERROR);
        EXPECT_EQ (B.P.Smbus.Status (), 0);       // the status was cleared and the host given back
      } },
    { "CRC error under PEC", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_SUCCESS;
        B.P.Smbus.CrcErrorNext = true;
        C.Calls.SmbusReadByte (0x400000 | 0x0200 | kSpd0, &Status);
        EXPECT_EQ (Status, EFI_CRC_ERROR);
        EXPECT_TRUE (B.P.Smbus.Transactions ().back ().Pec);
        C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status);
        EXPECT_EQ (Status, EFI_SUCCESS);          // auxiliary status cleared
      } },
    { "host left busy", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_SUCCESS;
        size_t      Before = B.P.Smbus.Transactions ().size ();
        B.P.Smbus.LeaveBusy (2);
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status), 0);
        EXPECT_EQ (Status, EFI_TIMEOUT);
        EXPECT_EQ (B.P.Smbus.Transactions ().size (), Before);
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status), 0x0C);
        EXPECT_EQ (Status, EFI_SUCCESS);
      } },
    { "host left in use", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_SUCCESS;
        size_t      Before = B.P.Smbus.Transactions ().size ();
        B.P.Smbus.LeaveInUse ();
        EXPECT_EQ (C.Calls.SmbusWriteByte (0x1300 | 0x74, 0x99, &Status), 0x99);
        EXPECT_EQ (Status, EFI_TIMEOUT);
        EXPECT_EQ (B.P.Smbus.Transactions ().size (), Before);
        EXPECT_NE (Regulator.Regs[0x13], 0x99);
        B.P.Machine.IoWrite (0xEFA0, 1, 0x40);   // the other user gives the host back
      } },
    { "completion that never comes", [&] (emu::MemoryInitContext &C) {
        EFI_STATUS  Status = EFI_SUCCESS;
        B.P.Smbus.NeverCompletes = true;
        uint64_t  Start = fw::VirtualClock::Instance ().NowNs ();
        EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status), 0);
        EXPECT_EQ (Status, EFI_TIMEOUT);
        EXPECT_GE (fw::VirtualClock::Instance ().NowNs () - Start, 1000000000ULL);   // 100,000 polls 10 us apart
      } },
  };
  B.Boot ([&] (emu::MemoryInitContext &C) {
    for (const auto &Case : Cases) {
      SCOPED_TRACE (Case.Name);
      Case.Run (C);
    }
  });
}

TEST (SmbusHost, NoHostMeansNoIo)
{
  for (uint16_t Raw : { 0x0000, 0xFFFF, 0x001F }) {
    SCOPED_TRACE (Raw);
    SmbusBed  B (Raw);
    B.Boot ([&] (emu::MemoryInitContext &C) {
      B.P.Machine.ClearLog ();
      EFI_STATUS  Status = EFI_SUCCESS;
      EXPECT_EQ (C.Calls.SmbusReadByte (0x0200 | kSpd0, &Status), 0);
      EXPECT_EQ (Status, EFI_DEVICE_ERROR);
      EXPECT_EQ (C.Calls.SmbusReadWord (0x0200 | kSpd0, &Status), 0);
      EXPECT_EQ (Status, EFI_DEVICE_ERROR);
      for (const auto &A : B.P.Machine.Log ()) {
        EXPECT_NE (A.Kind, emu::Space::Io) << std::hex << A.Address;   // nothing at I/O base 0 (the DMA controller)
      }
    });
  }
}

// ----- ReadSpd -----

/// The bytes a range table reads for a boot index.
std::vector<bool> Covered (const SPD_READ_RANGE *Ranges, uint32_t Bytes, uint32_t BootIndex, uint16_t StopAfter = 0xFFFF)
{
  std::vector<bool>  Read (512, false);
  Read[2] = true;
  for (uint32_t Index = 0; Index < Bytes / sizeof (SPD_READ_RANGE); Index++) {
    if (((Ranges[Index].BootMask >> BootIndex) & 1) == 0) {
      continue;
    }
    for (unsigned Byte = Ranges[Index].First; Byte <= Ranges[Index].Last; Byte++) {
      Read[Byte] = true;
    }
    if (Ranges[Index].First == StopAfter) {
      break;
    }
  }
  return Read;
}

TEST (ReadSpd, RangesByTypeAndBootIndex)
{
  struct Case {
    const char    *Name;
    emu::SpdType            Type;
    emu::SpdProfileHeader   Header;
    uint32_t      BootIndex;
    unsigned      Table;              // range table memory init's callback must pick
    uint16_t      StopAfter;          // first byte of the range that ends the read (0xFFFF: none)
    std::vector<unsigned>  Switches;  // pages selected on the bus
  };
  constexpr auto  Valid = emu::SpdProfileHeader::Valid;
  constexpr auto  Below = emu::SpdProfileHeader::BelowValid;
  constexpr auto  Above = emu::SpdProfileHeader::AboveValid;
  const Case  Cases[] = {
    { "DDR3 cold",                            emu::SpdType::Ddr3,       Valid, 0, 0, 0xFFFF, { 0 } },
    { "DDR3 cold, profile header below",      emu::SpdType::Ddr3,       Below, 0, 0, 0xB0,   { 0 } },
    { "DDR3 cold, profile header above",      emu::SpdType::Ddr3,       Above, 0, 0, 0xB0,   { 0 } },
    { "DDR4 cold",                            emu::SpdType::Ddr4,       Valid, 0, 1, 0xFFFF, { 0, 1, 0, 1 } },
    { "DDR4 cold, profile header below 0x20", emu::SpdType::Ddr4,       Below, 0, 1, 0x180,  { 0, 1, 0, 1 } },
    { "DDR4 cold, profile header above 0x20", emu::SpdType::Ddr4,       Above, 0, 1, 0x180,  { 0, 1, 0, 1 } },
    { "DDR4 fast",                            emu::SpdType::Ddr4,       Below, 3, 1, 0xFFFF, { 0, 1 } },
    { "DDR4 warm",                            emu::SpdType::Ddr4,       Valid, 1, 1, 0xFFFF, { 0 } },
    { "LPDDR3 cold",                          emu::SpdType::Lpddr3,     Valid, 0, 2, 0xFFFF, { 0, 1, 0, 1 } },
    { "memory-down type cold",                emu::SpdType::MemoryDown, Valid, 0, 0, 0xFFFF, { 0 } },
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    SmbusBed  B;
    auto      Image = emu::MakeSpdImage (Case.Type, Case.Header);
    emu::AttachSpdEeprom (B.P.Smbus, 0x50, Image);
    std::vector<uint8_t>  Spd (512, 0);
    std::vector<bool>     Read;
    BOOLEAN               Result = FALSE;
    B.Boot ([&] (emu::MemoryInitContext &C) {
      Result = C.Calls.ReadSpd (Case.BootIndex, kSpd0, Spd.data (), C.Ranges[0], C.RangeBytes[0], C.Ranges[1], C.RangeBytes[1],
                                C.Ranges[2], C.RangeBytes[2]);
      Read = Covered (C.Ranges[Case.Table], C.RangeBytes[Case.Table], Case.BootIndex, Case.StopAfter);
    });
    EXPECT_TRUE (Result);
    for (unsigned Byte = 0; Byte < 512; Byte++) {
      bool  Zeroed = Byte >= Case.StopAfter && Byte < Case.StopAfter + 4u;
      EXPECT_EQ (Spd[Byte], Read[Byte] && !Zeroed ? Image[Byte] : 0) << "byte 0x" << std::hex << Byte;
    }
    EXPECT_EQ (emu::SpdPages (B.P.Smbus)->Switches, Case.Switches);
  }
}

TEST (ReadSpd, FailingBytesAndTheEndOfTheSpd)
{
  SmbusBed  B;
  auto      &Ddr4 = emu::AttachSpdEeprom (B.P.Smbus, 0x50, emu::MakeSpdImage (emu::SpdType::Ddr4));
  auto      &Ddr3 = emu::AttachSpdEeprom (B.P.Smbus, 0x51, emu::MakeSpdImage (emu::SpdType::Ddr3));
  Ddr4.FailOffset = 10;
  Ddr4.Image[10]  = 0xEE;

  const SPD_READ_RANGE  UpToTheEnd[] = { { 0x1F0, 0x1FF, 1, {} } };
  const SPD_READ_RANGE  PastTheEnd[] = { { 0x1F0, 0x200, 1, {} } };
  const SPD_READ_RANGE  AtTheEnd[]   = { { 0x200, 0x200, 1, {} } };
  B.Boot ([&] (emu::MemoryInitContext &C) {
    std::vector<uint8_t>  Spd (512, 0);
    // Byte 10 fails: stored as 0, the rest of 3-40 unread, the next ranges still read.
    EXPECT_TRUE (C.Calls.ReadSpd (0, kSpd0, Spd.data (), C.Ranges[0], C.RangeBytes[0], C.Ranges[1], C.RangeBytes[1],
                                  C.Ranges[2], C.RangeBytes[2]));
    EXPECT_EQ (Spd[9], Ddr4.Image[9]);
    EXPECT_EQ (Spd[10], 0);
    EXPECT_EQ (Spd[11], 0);
    EXPECT_EQ (Spd[31], 0);                                 // 32-40 come again with the range 32-119
    EXPECT_EQ (Spd[117], Ddr4.Image[117]);
    EXPECT_EQ (Spd[478], Ddr4.Image[478]);
    EXPECT_EQ (std::count (Ddr4.Reads.begin (), Ddr4.Reads.end (), 11), 0);

    // A range that ends at the last byte is read; one beyond it, or at 0x200, is refused unread.
    std::fill (Spd.begin (), Spd.end (), 0);
    size_t  ReadsBefore = Ddr3.Reads.size ();
    EXPECT_TRUE (C.Calls.ReadSpd (0, kSpd1, Spd.data (), UpToTheEnd, sizeof (UpToTheEnd), nullptr, 0, nullptr, 0));
    EXPECT_EQ (Spd[0x1FF], Ddr3.Image[0x1FF]);
    EXPECT_EQ (Ddr3.Reads.size (), ReadsBefore + 1 + 16);
    for (const auto *Table : { PastTheEnd, AtTheEnd }) {
      ReadsBefore = Ddr3.Reads.size ();
      EXPECT_FALSE (C.Calls.ReadSpd (0, kSpd1, Spd.data (), Table, sizeof (UpToTheEnd), nullptr, 0, nullptr, 0));
      EXPECT_EQ (Ddr3.Reads.size (), ReadsBefore + 1);      // only the type byte
    }

    // The stand-in's own pass over the DIMMs of the policy.
    EXPECT_EQ (B.Silicon.SpdReadResult[0], -1);
  });
}

}  // namespace
}  // namespace PolicyTest
