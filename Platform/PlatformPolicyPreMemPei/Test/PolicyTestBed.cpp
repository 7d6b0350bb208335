/*
 * Builds the simulated machine that the policy tests run against and gives it board settings the
 * tests can recognise. The constructor adds the device models, resets the shared HSIO tables,
 * defines the board's PCDs and makes the CMOS valid; a test then stores its variables, runs the
 * module and reads the installed policy back. The board's memory-data function receives no bed, so
 * it works from file-level state that the most recently built bed has set. Changes to the HSIO
 * tables therefore belong after the bed is built and before the module runs.
 */
#include "PolicyTestBed.h"

#include <VirtualClock.h>

#include <cstdlib>

namespace PolicyTest {

// Looks up the environment variable FW_MODULE_ plus Name, such as FW_MODULE_SettingsStorePei, and
// gives an empty path when it is unset.
std::string ModulePath (const char *Name)
{
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

namespace {

// The board function is reached through a plain address in token 6, so its core, board kind and
// tables have to live outside the bed.
emu::PeiCore   *gBoardCore;
bool           gBoardLp;
HsioTableSets  gHsioTables;

const HsioEntry  kNoLane = { 0xEE, 0, 0, 0, 0, 0, { 0, 0 } };

// The PCD holds 32 bits, so the address survives only if the table lies below 4 GB. An empty table
// gives 0, not whatever pointer an empty vector holds.
uint32_t TableAddress (const std::vector<HsioEntry> &Table)
{
  return Table.empty () ? 0 : (uint32_t)(uintptr_t)Table.data ();
}

/// The board's memory-data function (PCD token 6): sets the memory PCDs of the board.
EFI_STATUS EFIAPI BoardMemoryData (VOID *BoardInfo)
{
  emu::PeiCore  &Core = *gBoardCore;

  Core.SetPcd<uint8_t> (0x17, gBoardLp ? 0x11 : 0);
  Core.SetPcd<uint16_t> (0x18, 0x2233);
  Core.SetPcd<uint8_t> (0x9D, 1);
  Core.SetPcd<uint8_t> (0x45, 0x45);
  Core.SetPcd<uint8_t> (0x46, 0x46);
  Core.SetPcd<uint8_t> (0x47, 0x47);
  Core.SetPcd<uint8_t> (0x48, 0x48);
  Core.SetPcd<uint8_t> (0x49, 0x49);
  Core.SetPcd<uint8_t> (0x1F, 1);
  Core.SetPcd<uint8_t> (0x24, 0);
  // Values carry their own token number, so a test can tell where a field came from: token 0x2B
  // reads 0xA000002B. The skipped tokens keep other values: 0x24 is the byte set just above, 0x21
  // and 0x22 are address PCDs.
  for (unsigned Token = 0x20; Token <= 0x44; Token++) {
    if (Token == 0x21 || Token == 0x22 || Token == 0x24) {
      continue;
    }
    Core.SetPcd<uint32_t> (Token, 0xA0000000u | Token);
  }
  for (unsigned Token = 0x4A; Token <= 0x6A; Token++) {
    Core.SetPcd<uint64_t> (Token, 0x0000AB0012345600ULL | Token);
  }
  for (unsigned Token = 0x6B; Token <= 0x97; Token++) {
    Core.SetPcd<uint32_t> (Token, 0xC0000000u | Token);
  }
  // HSIO tuning tables: pointers and UINT16 counts, primary A-D then secondary A-D.
  const unsigned  PrimaryTokens[4]   = { 0x13, 0x14, 0x0B, 0x0C };
  const unsigned  PrimaryCounts[4]   = { 0x15, 0x16, 0x0D, 0x0E };
  const unsigned  SecondaryTokens[4] = { 0x0F, 0x10, 0x07, 0x08 };
  const unsigned  SecondaryCounts[4] = { 0x11, 0x12, 0x09, 0x0A };
  // Addresses and counts are taken when this function runs, so a table replaced after the bed was
  // built is the one that counts.
  for (unsigned Set = 0; Set < 4; Set++) {
    Core.SetPcd<uint32_t> (PrimaryTokens[Set], TableAddress (gHsioTables.Primary[Set]));
    Core.SetPcd<uint16_t> (PrimaryCounts[Set], (uint16_t)gHsioTables.Primary[Set].size ());
    Core.SetPcd<uint32_t> (SecondaryTokens[Set], TableAddress (gHsioTables.Secondary[Set]));
    Core.SetPcd<uint16_t> (SecondaryCounts[Set], (uint16_t)gHsioTables.Secondary[Set].size ());
  }
  Core.SetPcd<uint8_t> (0x98, gBoardLp ? 1 : 0);
  Core.SetPcd<uint8_t> (0x99, 1);
  Core.SetPcd<uint8_t> (0x9A, 0);
  Core.SetPcd<uint8_t> (0x9B, gBoardLp ? 1 : 0);
  Core.SetPcd<uint8_t> (0x9E, 1);
  Core.SetPcd<uint64_t> (0x9C, 0x0000060500000007ULL);
  Core.SetPcd<uint32_t> (0xA1, 0xA1A1A1A1);
  Core.SetPcd<uint16_t> (0xA2, 0xA2A2);
  return EFI_SUCCESS;
}

}  // namespace

HsioTableSets &BoardHsioTables ()
{
  return gHsioTables;
}

std::vector<uint32_t> BoardHsioDwords ()
{
  const HsioTableSets  &T = gHsioTables;
  auto  Count = [] (const std::vector<HsioEntry> &V) { return (uint32_t)V.size (); };
  return { TableAddress (T.Primary[0]),   TableAddress (T.Primary[1]),   Count (T.Primary[0]),   Count (T.Primary[1]),
           TableAddress (T.Primary[2]),   TableAddress (T.Primary[3]),   Count (T.Primary[2]),   Count (T.Primary[3]),
           TableAddress (T.Secondary[0]), TableAddress (T.Secondary[1]), Count (T.Secondary[0]), Count (T.Secondary[1]),
           TableAddress (T.Secondary[2]), TableAddress (T.Secondary[3]), Count (T.Secondary[2]), Count (T.Secondary[3]) };
}

// Reads gBoardLp, which the constructor sets before calling here.
void DefineBoardPcds (emu::PeiCore &Core, bool WithBoardFunction)
{
  gBoardCore = &Core;
  Core.DefinePcd (5, std::vector<uint8_t> (8, 0), 8);
  Core.SetPcd<uint32_t> (6, WithBoardFunction ? (uint32_t)(uintptr_t)BoardMemoryData : 0);
  // Address PCDs of the memory-down data: none on these boards.
  for (unsigned Token : { 0x19u, 0x1Au, 0x1Bu, 0x1Cu, 0x1Du, 0x1Eu, 0x21u, 0x22u }) {
    Core.SetPcd<uint32_t> (Token, 0);
  }
  Core.SetPcd<uint8_t> (0x98, gBoardLp ? 1 : 0);
}

PolicyBed::PolicyBed (bool IsLp, const emu::MachineDescription *Description)
  : Bed (Description != nullptr ? *Description
                                : (IsLp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ())),
    Machine (Bed.Machine), Core (Bed.Core), Lp (IsLp),
    Gpio (Bed.Machine.Add<emu::PchGpio> (IsLp ? emu::PchSeries::Lp : emu::PchSeries::H)),
    Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
    Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
    Host (Bed.Machine.Add<emu::HostBridgeWindows> ()),
    Pcie (Bed.Machine.Add<emu::PchPcieControllers> ()),
    RootPorts (Bed.Machine.Add<emu::PchRootPorts> (Pcie, IsLp ? 12 : 24, IsLp ? 0x9D10 : 0xA290)),
    Smbus (Bed.Machine.Add<emu::PchSmbus> ()),
    I2c4 (Bed.Machine.Add<emu::SerialIoI2c> (25, 2, IsLp ? 0x9D64 : 0xA2E9)),
    Flash (Bed.Machine)
{
  gBoardLp = IsLp;
  // The tables outlive a bed, so without this reset one case's entries would reach the next.
  for (unsigned Set = 0; Set < 4; Set++) {
    gHsioTables.Primary[Set]   = { kNoLane };
    gHsioTables.Secondary[Set] = { kNoLane };
  }
  fw::VirtualClock::Instance ().SetReadStepNs (100000);
  for (auto &Regulator : Regulators) {
    Smbus.AttachTarget (&Regulator);
  }
  I2c4.AttachTarget (&Expander);
  // The SMBus host as an earlier stage leaves it: I/O base 0xEFA0 decoded.
  Smbus.Function ()->Set16 (0x20, 0xEFA1);
  // Bit 0 of the PCI command register turns on I/O decoding for the base set above.
  Smbus.Function ()->Set16 (0x04, 0x0001);
  Smbus.Function ()->Set8 (0x40, 0x01);
  DefineBoardPcds (Core);
  ValidCmos (SETTINGS_CMOS_FLAG_VALID);
}

// The flag byte 0x6F lies inside the second range, so it is written before that range is fixed up.
void PolicyBed::ValidCmos (uint8_t Flag)
{
  Machine.SetCmosByte (kCmosFlagOffset, Flag);
  emu::settings::CmosFixRange (Machine, 0x40, 0x5F, 0x3E, 0x3F);
  emu::settings::CmosFixRange (Machine, 0x60, 0x7D, 0x7E, 0x7F);
}

void PolicyBed::StoreSetup (const char16_t *Name, const EFI_GUID &Guid, const SetupWriter &Setup)
{
  Core.SetVariable (Name, Guid, Setup.Bytes);
}

emu::RunResult PolicyBed::RunSettingsStore ()
{
  return Core.RunModule ({ ModulePath ("SettingsStorePei"), kSettingsFile, {} });
}

emu::RunResult PolicyBed::RunPolicy ()
{
  return Core.RunModule ({ ModulePath ("PlatformPolicyPreMemPei"), kPolicyFile, {} });
}

std::vector<emu::RunResult> PolicyBed::DispatchBoth ()
{
  return Core.Dispatch ({ { ModulePath ("SettingsStorePei"), kSettingsFile, {} },
                          { ModulePath ("PlatformPolicyPreMemPei"), kPolicyFile, { gSettingsTokenPpiGuid } } });
}

// Copies Width bytes, at most 4, into a zeroed value, so narrow fields come back zero-extended and
// unaligned offsets work. A missing block fails the test and reads as 0.
uint32_t PolicyBed::Field (const EFI_GUID &Guid, size_t Offset, unsigned Width)
{
  auto      *At    = Block<uint8_t> (Policy (), Guid);
  uint32_t  Value  = 0;
  EXPECT_NE (At, nullptr);
  if (At != nullptr) {
    std::memcpy (&Value, At + Offset, Width);
  }
  return Value;
}

// PadId holds the group in bits 16-23 and the pad in the low 16 bits. 0x0203000E is pad 14 of
// group 3, whose registers start 8 * 14 = 0x70 bytes after the group's first pad.
uint32_t PolicyBed::Pad (uint32_t PadId, unsigned Dword)
{
  const emu::GpioGroupLayout  *Layout = nullptr;
  emu::GpioCommunity          *C      = Gpio.CommunityOfGroup ((PadId >> 16) & 0xFF, &Layout);
  return C != nullptr ? C->Reg (Layout->PadCfg + 8 * (PadId & 0xFFFF) + 4 * Dword) : 0xDEADBEEF;
}

}  // namespace PolicyTest
