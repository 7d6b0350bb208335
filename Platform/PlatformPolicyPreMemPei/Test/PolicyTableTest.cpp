/** @file
  The installed PRE_MEMORY_POLICY_PPI table byte by byte against the
  catalogue (held here as test data), and the defaults that depend on the
  machine: PCH series, processor class, host-bridge id, MSR 0xCE bit 57,
  SMX with GETSEC, and the EDRAM capability in the MCHBAR window.
**/
#include "PolicyTestBed.h"

#include <algorithm>

namespace PolicyTest {
namespace {

// What one block of the table must look like. Size counts the header as well, so Defaults is
// shorter than Size by POLICY_BLOCK_HEADER_SIZE.
struct CatalogueBlock {
  const char            *Name;
  EFI_GUID              Guid;
  uint16_t              Size;
  uint8_t               Revision;
  std::vector<uint8_t>  Defaults;     // the whole block after its header
};

// Stores the low Width bytes of Value, lowest byte first: 0x580 at 0x20 with width 2 gives 0x80 at
// 0x20 and 0x05 at 0x21. Offset counts from the start of the block, header included, and is moved
// back by the header size here. An offset outside the defaults makes at() throw instead of
// spoiling other memory.
void Put (std::vector<uint8_t> &B, size_t Offset, uint64_t Value, unsigned Width)
{
  for (unsigned i = 0; i < Width; i++) {
    B.at (Offset - POLICY_BLOCK_HEADER_SIZE + i) = (uint8_t)(Value >> (8 * i));
  }
}

// Sets Count bytes to one value, with offsets counted from the start of the block as in Put.
void Fill (std::vector<uint8_t> &B, size_t Offset, size_t Count, uint8_t Value)
{
  for (size_t i = 0; i < Count; i++) {
    B.at (Offset - POLICY_BLOCK_HEADER_SIZE + i) = Value;
  }
}

// Starts a block with all its defaults at zero, so the catalogue lists only the bytes that differ
// from zero.
CatalogueBlock Make (const char *Name, const EFI_GUID &Guid, uint16_t Size, uint8_t Revision)
{
  return { Name, Guid, Size, Revision, std::vector<uint8_t> (Size - POLICY_BLOCK_HEADER_SIZE, 0) };
}

/// The catalogue for the Kaby Lake-U laptop (PCH-LP, 12 root ports, U class,
/// host bridge 0x5904, SMX with a TXT chipset, ratio 25).
std::vector<CatalogueBlock> LaptopCatalogue ()
{
  // The blocks must be added in the order in which the table holds them, as the comparison walks
  // both side by side and finds the next block by the size of the one before.
  std::vector<CatalogueBlock>  C;
  // Returns the defaults of the block just added, ready for Put and Fill. The next Add can move
  // the vector's elements, so finish with one block's reference before adding another.
  auto  Add = [&] (CatalogueBlock B) -> std::vector<uint8_t> & { C.push_back (std::move (B)); return C.back ().Defaults; };

  Put (Add (Make ("PCH_GENERAL_EARLY", gPchGeneralEarlyBlockGuid, 0x24, 1)), 0x1C, 0x1800, 2);
  Put (Add (Make ("PCH_PM_EARLY", gPchPmEarlyBlockGuid, 0x20, 2)), 0x1C, 0x2, 4);
  Add (Make ("PCH_WDT_EARLY", gPchWdtEarlyBlockGuid, 0x20, 1));
  Add (Make ("PCH_TRACE_HUB_EARLY", gPchTraceHubEarlyBlockGuid, 0x28, 1));
  auto  &Hpet = Add (Make ("PCH_HPET_EARLY", gPchHpetEarlyBlockGuid, 0x24, 1));
  Put (Hpet, 0x1C, 1, 4);
  Put (Hpet, 0x20, 0xFED00000, 4);
  auto  &Smbus = Add (Make ("PCH_SMBUS_EARLY", gPchSmbusEarlyBlockGuid, 0xA4, 1));
  Put (Smbus, 0x1C, 0x9, 4);
  Put (Smbus, 0x20, 0x580, 2);
  Put (Smbus, 0x23, 4, 1);
  Put (Smbus, 0x24, 0xA0A2A0A2, 4);       // A2 A0 A2 A0: the board's SPD addresses, not the loader's
  Put (Add (Make ("PCH_LPC_EARLY", gPchLpcEarlyBlockGuid, 0x20, 1)), 0x1C, 1, 4);
  Put (Add (Make ("PCH_HSIO_PCIE_EARLY", gPchHsioPcieEarlyBlockGuid, 0xE0, 1)), 0xDC, 0xFF, 1);
  Add (Make ("PCH_HSIO_LANE_EARLY", gPchHsioLaneEarlyBlockGuid, 0x7C, 1));
  Put (Add (Make ("PCH_HSIO_EARLY", gPchHsioEarlyBlockGuid, 0x20, 1)), 0x1C, 1, 4);
  // One bit for each of the 12 root ports: 0xFFF. The PCH-H machines below expect 24 bits,
  // 0xFFFFFF.
  Put (Add (Make ("PCH_PCIE_RP_EARLY", gPchPcieRpEarlyBlockGuid, 0x20, 1)), 0x1C, 0xFFF, 4);
  auto  &Me = Add (Make ("ME_EARLY", gMeEarlyBlockGuid, 0x2C, 1));
  Put (Me, 0x1C, 0x18401, 4);
  Put (Me, 0x20, 0xFED1A000, 4);
  Put (Me, 0x24, 0xFED1B000, 4);
  Put (Me, 0x28, 0xFED1C000, 4);
  auto  &Misc = Add (Make ("SA_MISC_EARLY", gSaMiscEarlyBlockGuid, 0x74, 1));
  const std::pair<size_t, uint32_t>  MiscDwords[] = {
    { 0x24, 0xFED10000 }, { 0x28, 0xFED18000 }, { 0x2C, 0xFED19000 }, { 0x30, 0x580 }, { 0x34, 0xFED84000 },
    { 0x38, 0x1000000 }, { 0x3C, 0xFED80000 }, { 0x6C, 0x80000000 }, { 0x70, 0xC0000000 },
  };
  for (auto [Offset, Value] : MiscDwords) {
    Put (Misc, Offset, Value, 4);
  }
  Put (Misc, 0x48, 300, 2);
  Put (Misc, 0x4A, 100, 2);
  Put (Misc, 0x50, 1, 1);
  // Present even with policy flag 0, since the board data is applied whatever that flag says.
  Put (Misc, 0x44, 0x11, 1);              // board data (always applied): token 0x17
  Put (Misc, 0x56, 0x2233, 2);            // and token 0x18
  auto  &Peg = Add (Make ("PCIE_PEG_EARLY", gPciePegEarlyBlockGuid, 0x90, 1));
  Put (Peg, 0x1C, 0xAA22, 4);
  Put (Peg, 0x20, 0x4802AE00, 4);
  Put (Peg, 0x24, 0x2, 4);
  Fill (Peg, 0x28, 4, 4);
  Fill (Peg, 0x2C, 4, 7);
  Fill (Peg, 0x30, 4, 2);
  Put (Peg, 0x34, 0x0303, 2);
  // The two runs join up without a gap: 0x36 to 0x55 hold 7, and 0x56 to 0x65 hold 2.
  Fill (Peg, 0x36, 0x20, 7);
  Fill (Peg, 0x56, 0x10, 2);
  Put (Peg, 0x6E, 3000, 2);
  Put (Peg, 0x74, 2, 2);
  Put (Peg, 0x76, 10000, 2);
  Put (Peg, 0x78, 2, 2);
  Put (Peg, 0x7D, 1, 1);
  Put (Peg, 0x80, 0xA0000026, 4);         // board token 0x26
  Put (Peg, 0x88, 1, 1);                  // board bool 0x27
  Put (Peg, 0x8C, 1, 1);
  auto  &Graphics = Add (Make ("GRAPHICS_EARLY", gGraphicsEarlyBlockGuid, 0x2C, 1));
  Put (Graphics, 0x1C, 0x6033, 4);
  Put (Graphics, 0x20, 0xFC000000, 4);    // the board's, over the loader's 0xDF000000
  Put (Graphics, 0x24, 3, 2);
  Put (Graphics, 0x28, 0xC0000000, 4);
  Add (Make ("SWITCHABLE_GRAPHICS_EARLY", gSwitchableGraphicsEarlyBlockGuid, 0x6C, 2));
  auto  &Memory = Add (Make ("MEMORY", gMemoryBlockGuid, 0xF4, 4));
  const std::pair<size_t, uint8_t>  MemoryBytes[] = {
    { 0x37, 1 }, { 0x38, 1 }, { 0x51, 4 }, { 0x52, 0xC }, { 0x53, 2 }, { 0x87, 0x30 }, { 0x88, 0x40 }, { 0x89, 3 },
    { 0x8C, 0xFF }, { 0x8E, 0xAA }, { 0xB4, 7 }, { 0xC4, 0xB }, { 0xC5, 3 }, { 0xD2, 1 }, { 0xD5, 1 }, { 0xD6, 2 },
    { 0xD7, 2 }, { 0xDC, 3 }, { 0xE0, 0xF },
  };
  for (auto [Offset, Value] : MemoryBytes) {
    Put (Memory, Offset, Value, 1);
  }
  Put (Memory, 0x3C, 0x73FFDFFE, 4);
  // On the H-class and desktop machines below bit 29 is clear, which gives 0x3B06234E - 0x20000000
  // = 0x1B06234E.
  Put (Memory, 0x40, 0x3B06234E, 4);      // host bridge 0x5904: bit 29
  // The other class has 0x175, which differs only in bit 1.
  Put (Memory, 0x44, 0x177, 4);           // U class
  Put (Memory, 0x48, 100000000, 4);
  Put (Memory, 0x54, 0x30C8, 2);
  Fill (Memory, 0x60, 0x10, 0xFF);
  Put (Memory, 0x84, 0x200, 2);
  Put (Memory, 0xB0, 0xCF8, 2);
  Put (Memory, 0xB2, 0xCFC, 2);
  Put (Memory, 0xB8, 800, 4);
  Put (Memory, 0xBC, 0x118, 2);
  Put (Memory, 0xBE, 0x1A, 2);
  Put (Memory, 0xC0, 0xB, 2);
  // The callback and buffer addresses in this block depend on where the module was loaded, so they
  // stay zero here; the test checks them for presence and then clears them before comparing.
  auto  &Platform = Add (Make ("MEMORY_PLATFORM", gMemoryPlatformBlockGuid, 0x120, 4));
  Put (Platform, 0x100, 0x20000000, 8);
  Put (Platform, 0x11C, 3, 1);
  Add (Make ("SA_OVERCLOCKING_EARLY", gSaOverclockingEarlyBlockGuid, 0x34, 4));
  auto  &Cpu = Add (Make ("CPU_EARLY", gCpuEarlyBlockGuid, 0x28, 2));
  Put (Cpu, 0x1C, 0x100000, 4);
  Put (Cpu, 0x20, 0x1C00, 2);
  Put (Cpu, 0x24, 0x9, 4);
  auto  &Txt = Add (Make ("CPU_TXT_EARLY", gCpuTxtEarlyBlockGuid, 0x58, 1));
  // Both values rest on SMX and the TXT chipset; the machine cases expect zeros when either is
  // missing.
  Put (Txt, 0x1C, 0x50000, 4);
  Put (Txt, 0x20, 0xE0000, 4);
  auto  &Power = Add (Make ("CPU_POWER_MGMT_EARLY", gCpuPowerMgmtEarlyBlockGuid, 0x24, 2));
  // Bit 7 is clear here; the machines judged to have no EDRAM expect 0x885 instead.
  Put (Power, 0x1C, 0x805, 4);
  Put (Power, 0x20, 25, 1);
  Put (Add (Make ("CPU_OVERCLOCKING_EARLY", gCpuOverclockingEarlyBlockGuid, 0x30, 5)), 0x1C, 0x100002, 4);
  return C;
}

// Walks the installed table next to the catalogue, checking each header first and then the bytes
// behind it.
TEST (PreMemPolicyTable, InstalledTableMatchesTheCatalogueByteForByte)
{
  PolicyBed  P;
  SetupWriter  Setup;                      // policy flag 0: defaults plus the SMBus and board-data steps only
  P.StoreSetup (u"Setup", gSetupVariableGuid, Setup);
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);

  POLICY_BLOCK_TABLE  *Table = P.Policy ();
  ASSERT_NE (Table, nullptr);
  EXPECT_EQ (Table->Header.Length, PRE_MEMORY_POLICY_TABLE_SIZE);
  EXPECT_EQ (Table->Header.Revision, 1);
  EXPECT_EQ (Table->BlockCount, 23);
  EXPECT_EQ (Table->FreeBytes, 0u);

  // The first block follows the table header directly, and each further one starts where the block
  // before it ends.
  const uint8_t  *At = reinterpret_cast<const uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (const auto &Expected : LaptopCatalogue ()) {
    SCOPED_TRACE (Expected.Name);
    auto  *Header = reinterpret_cast<const POLICY_BLOCK_HEADER *> (At);
    // Stops the test on a mismatch, because a block out of order would make the comparisons after
    // it meaningless.
    ASSERT_EQ (0, std::memcmp (&Header->Guid, &Expected.Guid, sizeof (EFI_GUID)));
    EXPECT_EQ (Header->Length, Expected.Size);
    EXPECT_EQ (Header->Revision, Expected.Revision);
    EXPECT_EQ (Header->Type, 0);
    std::vector<uint8_t>  Actual (At + POLICY_BLOCK_HEADER_SIZE, At + Expected.Size);
    std::vector<uint8_t>  Want = Expected.Defaults;
    if (std::memcmp (&Expected.Guid, &gMemoryPlatformBlockGuid, sizeof (EFI_GUID)) == 0) {
      // The 44 callbacks and the four data buffers are addresses: present, then masked.
      for (size_t Offset = 0x1C; Offset < 0xCC; Offset += 4) {
        uint32_t  Pointer;
        // The addresses in the table are 32 bits wide, hence the step of 4: 0x1C up to 0xCC gives
        // 0xB0 / 4 = 44 callbacks. Copying the bytes out avoids reading them through a pointer of
        // another type.
        std::memcpy (&Pointer, At + Offset, 4);
        EXPECT_NE (Pointer, 0u) << std::hex << Offset;
        // Cleared only in the copy, to match the zeros in the catalogue; the installed table is
        // not touched.
        std::memset (&Actual[Offset - POLICY_BLOCK_HEADER_SIZE], 0, 4);
      }
      for (size_t Offset = 0xF0; Offset < 0x100; Offset += 4) {
        uint32_t  Pointer;
        std::memcpy (&Pointer, At + Offset, 4);
        EXPECT_NE (Pointer, 0u) << std::hex << Offset;
        std::memset (&Actual[Offset - POLICY_BLOCK_HEADER_SIZE], 0, 4);
      }
    }
    for (size_t i = 0; i < Want.size (); i++) {
      // Comparing single bytes reports every difference with its offset in the block, in the same
      // counting as the Put calls.
      EXPECT_EQ (Actual[i], Want[i]) << "at +0x" << std::hex << i + POLICY_BLOCK_HEADER_SIZE;
    }
    At += Expected.Size;
  }
  // The late ME block is not part of the table at this point, so looking it up must find nothing.
  EXPECT_EQ (P.Block<POLICY_BLOCK_HEADER> (Table, gMeLateBlockGuid), nullptr);

  // The table was built between progress codes 0x00 and 0x0F (the CPU list).
  std::vector<uint32_t>  Codes;
  for (const auto &Code : P.Machine.PostCodes ()) {
    Codes.push_back (Code.Value);
  }
  const uint32_t  Around[] = { 0x00, 0x0F };
  // std::search looks for the two codes next to each other, so 0x0F has to follow 0x00 with no
  // other progress code between them.
  EXPECT_NE (std::search (Codes.begin (), Codes.end (), std::begin (Around), std::end (Around)), Codes.end ());
}

// One machine to build and the defaults expected on it. Fields up to Edram describe the machine,
// those after it the policy values.
struct MachineCase {
  const char  *Name;
  bool        Lp;
  uint32_t    Signature;
  uint16_t    HostBridge;
  bool        Msr57;
  bool        Smx;
  // Bit 0 tells whether there is a TXT chipset: 0x7F has it, 0x7E does not.
  uint32_t    GetSec;
  int         Edram;          // -1: no device 1; 0/1: its capability bit
  uint32_t    RootPorts;
  uint32_t    Memory40, Memory44;
  // Becomes 0x30D0 only for the U-class laptop with MSR 0xCE bit 57 set. The Y laptop has that bit
  // set too and keeps 0x30C8.
  uint16_t    Memory54;
  // Bit 7 is set when an H-class machine has device 1 but not the capability bit, and on the
  // desktop 0x591F. An H-class machine without device 1 keeps 0x805, the same as one with EDRAM.
  uint32_t    Power1C;
  // Not zero only when the processor has SMX and GETSEC reports the TXT chipset; each of the two
  // is taken away in a row of its own.
  uint32_t    Txt1C;
};

// Each row changes a stock machine in a few respects, so that a wrong default points to the one
// input it depends on.
TEST (PreMemPolicyTable, MachineDependentDefaults)
{
  const MachineCase  Cases[] = {
    { "U laptop",                 true,  0x806E9, 0x5904, false, true,  0x7F, -1, 0xFFF,    0x3B06234E, 0x177, 0x30C8, 0x805, 0x50000 },
    { "U laptop, MSR 0xCE b57",   true,  0x806E9, 0x5904, true,  true,  0x7F, -1, 0xFFF,    0x3B06234E, 0x177, 0x30D0, 0x805, 0x50000 },
    { "Y laptop",                 true,  0x806E9, 0x590C, true,  true,  0x7F, -1, 0xFFF,    0x3B06234E, 0x177, 0x30C8, 0x805, 0x50000 },
    { "U laptop, no SMX",         true,  0x806E9, 0x5914, false, false, 0x7F, -1, 0xFFF,    0x3B06234E, 0x177, 0x30C8, 0x805, 0 },
    { "U laptop, no TXT chipset", true,  0x806E9, 0x5904, false, true,  0x7E, -1, 0xFFF,    0x3B06234E, 0x177, 0x30C8, 0x805, 0 },
    { "desktop, PCH-H",           false, 0x906E9, 0x591F, false, true,  0x7F, -1, 0xFFFFFF, 0x1B06234E, 0x175, 0x30C8, 0x885, 0x50000 },
    { "H class with EDRAM",       false, 0x906E9, 0x5910, false, true,  0x7F, 1,  0xFFFFFF, 0x1B06234E, 0x175, 0x30C8, 0x805, 0x50000 },
    { "H class without EDRAM",    false, 0x906E9, 0x5910, false, true,  0x7F, 0,  0xFFFFFF, 0x1B06234E, 0x175, 0x30C8, 0x885, 0x50000 },
    { "H class, no device 1",     false, 0x906E9, 0x5910, false, true,  0x7F, -1, 0xFFFFFF, 0x1B06234E, 0x175, 0x30C8, 0x805, 0x50000 },
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    // The description has to be complete before the bed is built from it on the lines below.
    auto  D = Case.Lp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ();
    D.CpuSignature       = Case.Signature;
    D.HostBridgeDeviceId = Case.HostBridge;
    D.Smx                = Case.Smx;
    D.GetSecCapabilities = Case.GetSec;
    PolicyBed  P (Case.Lp, &D);
    P.StoreSetup (u"Setup", gSetupVariableGuid, SetupWriter ());     // flag 0: the loaders' values
    if (Case.Msr57) {
      // Adds bit 57 to what the model already holds, since the rest of this MSR must keep its
      // values for the other defaults.
      P.Machine.PokeMsr (0, 0xCE, P.Machine.PeekMsr (0, 0xCE) | (1ULL << 57));
    }
    if (Case.Edram >= 0) {
      // The function must exist for the capability to count: the row without device 1 adds neither
      // this nor the register value, and expects another result than a device with the bit clear.
      P.Machine.AddPciFunction (0, 1, 0, std::make_shared<emu::PciFunction> ("peg", 0x8086, 0x1901, 0x060400));
      P.Host.MchBar ().Set32 (0x5DA8, Case.Edram ? 0x8 : 0);
    }
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    auto  *Table = P.Policy ();
    ASSERT_NE (Table, nullptr);
    EXPECT_EQ (P.Block<PCH_PCIE_RP_EARLY_BLOCK> (Table, gPchPcieRpEarlyBlockGuid)->EnabledPorts, Case.RootPorts);
    auto  *Memory = P.Block<MEMORY_BLOCK> (Table, gMemoryBlockGuid);
    EXPECT_EQ (Memory->Options40, Case.Memory40);
    EXPECT_EQ (Memory->Options44, Case.Memory44);
    // Checked in spite of its name: this field carries the value that depends on MSR 0xCE.
    EXPECT_EQ (Memory->Reserved54, Case.Memory54);
    auto  *Power = P.Block<CPU_POWER_MGMT_EARLY_BLOCK> (Table, gCpuPowerMgmtEarlyBlockGuid);
    EXPECT_EQ (Power->Options, Case.Power1C);
    // The ratio comes from the machine's description, so the check follows the laptop and the
    // desktop without a column in the table.
    EXPECT_EQ (Power->MaxNonTurboRatio, D.MaxNonTurboRatio);
    auto  *Txt = P.Block<CPU_TXT_EARLY_BLOCK> (Table, gCpuTxtEarlyBlockGuid);
    EXPECT_EQ (Txt->Reserved1C, Case.Txt1C);
    // The two TXT values go together: both are set or both are zero.
    EXPECT_EQ (Txt->Reserved20, Case.Txt1C != 0 ? 0xE0000u : 0u);
    EXPECT_EQ (P.Machine.ReadCr (4) & (1u << 14), 0u);   // SMXE only for the GETSEC
  }
}

}  // namespace
}  // namespace PolicyTest
