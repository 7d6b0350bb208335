/** @file
  Board PPIs on both boards: the subsystem-id table with and without the
  settings PPI, BOARD_MEMORY_BLOCK from the board's PCDs, the GPE groups
  on the PWRM model and the pad table on the GPIO community models.
**/
#include "PolicyTestBed.h"

namespace PolicyTest {
namespace {

// The pointer comes straight from the PPI lookup. It must be checked for null before its members
// are read, because a boot in which the board data could not be built has no such PPI.
BOARD_INIT_DATA_PPI *BoardData (PolicyBed &P)
{
  return static_cast<BOARD_INIT_DATA_PPI *> (P.Core.LocatePpi (gBoardInitDataPpiGuid));
}

// Two lookups: the PPI gives the policy table, and the block GUID then picks the memory block
// inside it. Call it after RunPolicy, which is what puts the table in place.
BOARD_MEMORY_BLOCK *BoardMemory (PolicyBed &P)
{
  auto  *Table = static_cast<POLICY_BLOCK_TABLE *> (P.Core.LocatePpi (gPreMemoryBoardPolicyPpiGuid));
  return P.Block<BOARD_MEMORY_BLOCK> (Table, gBoardMemoryBlockGuid);
}

// Reads a settings token through the PPI, so the settings store must have run on this bed first. A
// failed read is recorded as a test failure, yet the function still returns, so the caller's own
// comparison runs too.
uint8_t SettingsToken (PolicyBed &P, uint32_t Token)
{
  auto      *Settings = static_cast<SETTINGS_TOKEN_PPI *> (P.Core.LocatePpi (gSettingsTokenPpiGuid));
  // Zeroed and wider than the one byte returned, so a wider token still fits and its lowest byte
  // is the result.
  uint8_t   Value[4] = {};
  UINTN     Size = sizeof (Value);
  EFI_GUID  Space = gMainSettingsNamespaceGuid;
  EXPECT_EQ (Settings->SettingsGetToken ((EFI_PEI_SERVICES **)P.Core.Services (), Token, &Space, &Size, Value), EFI_SUCCESS);
  return Value[0];
}

// Each board boots twice on separate beds, once with the settings store run before the policy
// module and once without it. Only the presence of the settings PPI may decide whether the table
// pointer is set.
TEST (BoardPolicy, SubsystemIdTableNeedsTheSettingsPpi)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP laptop" : "H desktop");
    {
      PolicyBed  P (Lp);
      // The store has to run before the policy module, since the token below is written through
      // the PPI it installs.
      ASSERT_EQ (P.RunSettingsStore ().Status, EFI_SUCCESS);
      auto      *Settings = static_cast<SETTINGS_TOKEN_PPI *> (P.Core.LocatePpi (gSettingsTokenPpiGuid));
      uint16_t  Ssid = 0x1D72;
      EFI_GUID  Space = gMainSettingsNamespaceGuid;
      // Written before RunPolicy so that the policy module finds the value during its run.
      Settings->SettingsSetToken ((EFI_PEI_SERVICES **)P.Core.Services (), 0xE31, &Space, 2, &Ssid);
      ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
      auto  *Board = BoardData (P);
      ASSERT_NE (Board, nullptr);
      ASSERT_NE (Board->SsidTable, nullptr);
      EXPECT_EQ (Board->SsidTable[0].ConfigAddress, SSID_TABLE_END);   // only the end entry on this board
      EXPECT_EQ (Board->SsidTable[0].Register, SSID_TABLE_END);
      EXPECT_EQ (SettingsToken (P, 0xE34), 1);
      ASSERT_NE (Board->Gpio, nullptr);
      // The size is in bytes: at 12 bytes an entry, 0x72C (1836) is 153 pads.
      EXPECT_EQ (Board->Gpio->PadListSize, 0x72Cu);
    }
    {
      PolicyBed  P (Lp);
      ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
      ASSERT_NE (BoardData (P), nullptr);
      // The board PPI itself is still installed here; only its table pointer stays null.
      EXPECT_EQ (BoardData (P)->SsidTable, nullptr);
    }
  }
}

TEST (BoardPolicy, MemoryBlockFieldByFieldFromThePcds)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP laptop" : "H desktop");
    PolicyBed  P (Lp);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    auto  *Table = static_cast<POLICY_BLOCK_TABLE *> (P.Core.LocatePpi (gPreMemoryBoardPolicyPpiGuid));
    ASSERT_NE (Table, nullptr);
    EXPECT_EQ (Table->Header.Length, BOARD_POLICY_TABLE_SIZE);
    EXPECT_EQ (Table->Header.Revision, 1);
    EXPECT_EQ (Table->BlockCount, 1);
    auto  *B = BoardMemory (P);
    ASSERT_NE (B, nullptr);
    EXPECT_EQ (B->Header.Length, 0x400);
    EXPECT_EQ (B->Header.Revision, 1);

    // The LP board adds one bit to the common set: 0x2B20 on the H board becomes 0x3B20 on the LP
    // board.
    uint32_t  Flags = BIT5 | BIT8 | BIT9 | BIT11 | BIT13 | (Lp ? BIT12 : 0);
    // The unary plus hands the macro a temporary value. The macro takes its arguments by
    // reference, and a reference cannot bind directly to a packed member.
    EXPECT_EQ (+B->Flags, Flags);
    EXPECT_EQ (B->Option20, Lp ? 0x11 : 0);
    EXPECT_EQ (+B->Option21, Lp ? 0x2233 : 0);
    EXPECT_EQ (B->Option23, 1);
    EXPECT_EQ (B->Option24[0], 0x45);
    EXPECT_EQ (B->Option24[3], 0x48);
    EXPECT_EQ (B->Option28, 0x49);
    EXPECT_EQ (B->Option261, 1);
    EXPECT_EQ (+B->Option263, 0xA0000026u);
    EXPECT_EQ (B->Option268, 0x28);
    EXPECT_EQ (+B->Option26B, 0xA000002Bu);
    EXPECT_EQ (B->Option27B, 0x33);
    EXPECT_EQ (+B->Option298, 0xA0000042u);
    EXPECT_EQ (B->Option29D, 0x32);
    EXPECT_EQ (B->Option29E, 0x3B);
    EXPECT_EQ (B->Option29F, 0x44);
    for (unsigned i = 0; i < 33; i++) {
      // Each entry is five bytes long: a byte that counts up from 0x4A to 0x6A, then the dword
      // 0x00123456 in little-endian order. Comparing raw bytes also catches a wrong entry stride.
      const uint8_t  Want[5] = { (uint8_t)(0x4A + i), 0x56, 0x34, 0x12, 0x00 };
      EXPECT_EQ (0, std::memcmp (B->Wide[i], Want, 5)) << i;
    }
    // The low bytes carry on from the wide entries: 0x6B to 0x7A over these 16 dwords, 0x7B to
    // 0x94 over the 26 bytes, then 0x95 to 0x97. A field filled from a neighbour's PCD therefore
    // shows as a wrong number.
    EXPECT_EQ (+B->Dwords[0], 0xC000006Bu);
    EXPECT_EQ (+B->Dwords[15], 0xC000007Au);
    EXPECT_EQ (B->Bytes[0], 0x7B);
    EXPECT_EQ (B->Bytes[25], 0x94);
    EXPECT_EQ (B->Option39F, Lp ? 1 : 0);
    EXPECT_EQ (+B->Range3A0[0], 0xC0000095u);
    EXPECT_EQ (+B->Range3A0[2], 0xC0000097u);
    const std::vector<uint32_t>  Pairs = BoardHsioDwords ();
    for (unsigned i = 0; i < 16; i++) {
      EXPECT_EQ (+B->Pairs3AC[i], Pairs[i]) << i;
    }
    EXPECT_EQ (B->Option3EC, 7);
    EXPECT_EQ (B->Option3F0, 5);
    EXPECT_EQ (B->Option3F1, 6);
    EXPECT_EQ (+B->Option3F8, 0xA1A1A1A1u);
    EXPECT_EQ (+B->Option3FC, 0xA2A2);
  }
}

// Stands in for the board function whose address PCD token 6 holds. It fails without touching
// anything.
EFI_STATUS EFIAPI FailingBoardFunction (VOID *)
{
  return EFI_DEVICE_ERROR;
}

TEST (BoardPolicy, MemoryBlockEdgeCases)
{
  {
    // No board function (token 6 = 0): the block keeps only its header.
    PolicyBed  P;
    P.Core.SetPcd<uint32_t> (6, 0);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    auto  *B = BoardMemory (P);
    ASSERT_NE (B, nullptr);
    // Covers everything from the end of the header to the end of the 0x400-byte block, so a stray
    // write to any field is seen.
    std::vector<uint8_t>  Payload ((uint8_t *)B + POLICY_BLOCK_HEADER_SIZE, (uint8_t *)B + 0x400);
    EXPECT_EQ (Payload, std::vector<uint8_t> (0x400 - POLICY_BLOCK_HEADER_SIZE, 0));
  }
  {
    PolicyBed  P;
    // The PCD holds a 32-bit address, so this cast keeps the whole pointer only when the test's
    // code lies below 4 GB. The same holds for the data buffers used further down.
    P.Core.SetPcd<uint32_t> (6, (uint32_t)(uintptr_t)FailingBoardFunction);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    // A failing board function does not fail the policy run; the flags just stay zero.
    EXPECT_EQ (+BoardMemory (P)->Flags, 0u);
  }
  {
    // Lengths above the field are cut; a shorter length copies only that much.
    PolicyBed  P;
    // The vectors must live until RunPolicy returns, because the PCDs hold only their addresses.
    // The DQS length set below, 0x40, is larger than its 0x10-byte buffer, so the copy has to be
    // bounded by the field.
    std::vector<uint8_t>  Spd (0x300, 0x5A), Dq (0x18, 0xD1), Dqs (0x10, 0xC5);
    P.Core.SetPcd<uint32_t> (0x21, (uint32_t)(uintptr_t)Spd.data ());
    P.Core.SetPcd<uint16_t> (0x22, 0x300);
    P.Core.SetPcd<uint32_t> (0x1B, (uint32_t)(uintptr_t)Dq.data ());
    P.Core.SetPcd<uint16_t> (0x1C, 0x10);
    P.Core.SetPcd<uint32_t> (0x1D, (uint32_t)(uintptr_t)Dqs.data ());
    P.Core.SetPcd<uint16_t> (0x1E, 0x40);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    auto  *B = BoardMemory (P);
    // These three bits are clear in a default boot, where none of the three buffers is supplied.
    EXPECT_EQ (+B->Flags & (BIT2 | BIT3 | BIT4), BIT2 | BIT3 | BIT4);
    EXPECT_EQ (std::vector<uint8_t> (B->SpdImage, B->SpdImage + 0x200), std::vector<uint8_t> (0x200, 0x5A));
    EXPECT_EQ (B->DqByteMap[0x0F], 0xD1);
    // The source holds 0xD1 here too, but the given length of 0x10 ends the copy at index 0x0F.
    EXPECT_EQ (B->DqByteMap[0x10], 0);
    EXPECT_EQ (B->DqsMap[0x0F], 0xC5);
    EXPECT_EQ (B->Option261, 1);                   // the field after the DQS map is untouched by the copy
  }
}

TEST (BoardPolicy, GpeGroupsAndPadsOnTheModels)
{
  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "LP laptop" : "H desktop");
    PolicyBed  P (Lp);
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    // Only the low twelve bits are compared; the rest of the register is left out of the check.
    EXPECT_EQ (P.Pmc.Pwrm ().Get32 (0x120) & 0xFFF, Lp ? 0x621u : 0x436u);
    if (Lp) {
      // First pads (group 7), the last pad (group 6, pad 7), and one in between.
      for (uint32_t Pad = 0; Pad < 6; Pad++) {
        // The pad number carries the group in bits 16 to 23 and the pad within it in the low bits.
        // A pad nobody programmed reads zero on the model, so nonzero means the table reached it.
        EXPECT_NE (P.Pad (0x02070000 + Pad, 0), 0u) << Pad;
      }
      EXPECT_NE (P.Pad (0x02060007, 0), 0u);
      EXPECT_NE (P.Pad (0x02000000, 0), 0u);
    }
  }
}

/// A board pad list installed ahead of the module's own.
struct BoardListFixture {
  // Install stores a pointer to this vector's data, so the list must not be resized afterwards,
  // and the fixture must stay in place while the PPI is in use.
  std::vector<GPIO_PAD_TABLE_ENTRY>  List;
  BOARD_GPIO_TABLE                   Gpio{};
  BOARD_INIT_DATA_PPI                Ppi{};
  EFI_PEI_PPI_DESCRIPTOR             Descriptor{};
  // Size is in bytes and is passed apart from the vector, which lets a test announce fewer bytes
  // than the list holds.
  void Install (emu::PeiCore &Core, uint32_t Size)
  {
    Gpio       = { 0, List.data (), Size, 0 };
    Ppi        = { &Gpio, nullptr };
    // The terminate flag marks this as the last descriptor; without it the core would read past
    // this single entry.
    Descriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardInitDataPpiGuid, &Ppi };
    Core.InstallPpi (&Descriptor);
  }
};

TEST (BoardPolicy, PadListEndMarkerAndShortLists)
{
  const GPIO_PAD_SETTINGS  High = { 0x090083E3, 0x00000001 };
  {
    // An entry whose group byte is 10 or more ends the list and is not applied.
    PolicyBed         P;
    BoardListFixture  F;
    // In the second entry the group byte is 0x0A, which is 10, the first value that acts as an end
    // marker.
    F.List = { { 0x02000003, High }, { 0x020A0000, High } };
    F.Install (P.Core, 2 * sizeof (GPIO_PAD_TABLE_ENTRY));
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_NE (P.Pad (0x02000003, 0), 0u);
    EXPECT_EQ (P.Pad (0x02070000, 0), 0u);          // the module's own list was not the one applied
  }
  {
    // Fewer than 12 bytes: nothing is applied (there is no last entry to look at).
    PolicyBed         P;
    BoardListFixture  F;
    F.List = { { 0x02000003, High } };
    F.Install (P.Core, 8);
    // Drops the accesses made so far, so the loop below judges the policy run alone.
    P.Machine.ClearLog ();
    ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
    EXPECT_EQ (P.Pad (0x02000003, 0), 0u);
    for (const auto &A : P.Machine.Log ()) {
      // Reading one pad back would miss writes to other pads, so the log is searched for writes to
      // the four communities. One hit is enough to report.
      if (A.IsWrite && (A.Target == "sideband/175" || A.Target == "sideband/174" ||
                        A.Target == "sideband/173" || A.Target == "sideband/172")) {
        ADD_FAILURE () << "GPIO community written at " << std::hex << A.Address;
        break;
      }
    }
  }
}

// Board data that turns up after the policy run must still be acted on, and in the right order:
// pads first, GPE groups second.
TEST (BoardPolicy, LateBoardDataProgramsPadsBeforeGpeGroups)
{
  PolicyBed  P;
  P.Core.FailNthAllocatePool (1);                  // the module's own board PPI cannot be built
  ASSERT_EQ (P.RunPolicy ().Status, EFI_SUCCESS);
  EXPECT_FALSE (P.Core.PpiInstalled (gBoardInitDataPpiGuid));
  EXPECT_EQ (P.Pmc.Pwrm ().Get32 (0x120) & 0xFFF, 0u);

  BoardListFixture  F;
  F.List = { { 0x02000003, { 0x090083E3, 0x00000001 } } };
  P.Machine.ClearLog ();
  // The policy module is not run again. Installing the PPI must by itself lead to the pad and GPE
  // writes checked next.
  F.Install (P.Core, sizeof (GPIO_PAD_TABLE_ENTRY));
  EXPECT_NE (P.Pad (0x02000003, 0), 0u);
  EXPECT_EQ (P.Pmc.Pwrm ().Get32 (0x120) & 0xFFF, 0x621u);
  const emu::GpioGroupLayout  *Layout = nullptr;
  emu::GpioCommunity          *Community = P.Gpio.CommunityOfGroup (0, &Layout);
  // Sideband registers appear in memory at 0xFD000000 with the port in bits 16 to 23. Each pad
  // takes eight bytes, so pad 3 starts 24 bytes after the group's first pad.
  uint64_t  PadAddress = 0xFD000000ULL | ((uint64_t)Community->Port () << 16) | (Layout->PadCfg + 8 * 3);
  size_t    LastPad = SIZE_MAX, FirstPwrm = SIZE_MAX, Index = 0;
  for (const auto &A : P.Machine.Log ()) {
    // LastPad is overwritten on each match while FirstPwrm keeps the first one. Comparing the two
    // proves that the final pad write comes before any PWRM write, not just that one pair is in
    // order.
    if (A.IsWrite && A.Kind == emu::Space::Mmio && A.Address == PadAddress) {
      LastPad = Index;
    }
    if (A.IsWrite && A.Target == "pwrm" && FirstPwrm == SIZE_MAX) {
      FirstPwrm = Index;
    }
    Index++;
  }
  // SIZE_MAX means not found. FirstPwrm needs no such check, since the register was seen to change
  // from 0 to 0x621 above.
  ASSERT_NE (LastPad, SIZE_MAX);
  EXPECT_LT (LastPad, FirstPwrm);
}

}  // namespace
}  // namespace PolicyTest
