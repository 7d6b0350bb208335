/** @file
  POST_MEMORY_BOARD_POLICY_PPI: the board block from the PCDs once the
  board's hook accepted the board, its Thunderbolt wake GPE on the GPIO
  routing of the PMC model, the cases that leave the block empty, the
  pre-memory board table winning for the board-memory block; subsystem ids
  of the ME functions.
**/
#include "PostMemTestBed.h"

#include <Guid/BoardInfoHob.h>

namespace PostMemTest {
namespace {

constexpr uint32_t  kGpioGpeRouting = 0x120;   // PWRM: groups of GPE dwords 0-2, a nibble each

/// Distinct values per token, so a field fed from the wrong PCD shows.
void SetBoardPcds (PostMemBed &Bed)
{
  for (UINTN Token = 0xA3; Token <= 0xE0; Token++) {
    Bed.Core.SetPcd<uint32_t> (Token, 0x11000000u * (uint32_t)(Token & 0xF) + 0x10100u * (uint32_t)Token + (uint32_t)Token);
  }
  for (UINTN Token : { 0xAF, 0xB3, 0xB0, 0xB1, 0xB2, 0xB9, 0xBA, 0xF7 }) {
    Bed.Core.SetPcd<uint8_t> (Token, 0);
  }
  Bed.Core.SetPcd<uint8_t> (0xB3, 1);     // flags bit 1
  Bed.Core.SetPcd<uint8_t> (0xBA, 1);     // flags bit 6
  Bed.Core.SetPcd<uint8_t> (0xF7, 1);
  Bed.Core.SetPcd<uint8_t> (0xF8, 0xF8);
  Bed.Core.SetPcd<uint8_t> (0xF9, 0xF9);
}

uint32_t PcdValue (UINTN Token)
{
  return 0x11000000u * (uint32_t)(Token & 0xF) + 0x10100u * (uint32_t)Token + (uint32_t)Token;
}

template <typename T>
T At (const uint8_t *Block, size_t Offset)
{
  T  Value;
  std::memcpy (&Value, Block + Offset, sizeof (T));
  return Value;
}

TEST (BoardPolicy, BlockFromThePcdsAfterTheHookAcceptsTheBoard)
{
  PostMemBed  Bed (true);
  SetBoardPcds (Bed);
  Bed.BuildBoardInfoHob (0x1234);
  Bed.SetBoardHook (true);
  Bed.Pmc.Pwrm ().Set32 (kGpioGpeRouting, 0x000);    // group 6 routed to no GPE dword
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);

  EXPECT_EQ (Bed.Hook.Calls, 1u);
  ASSERT_EQ (Bed.Hook.Data.size (), sizeof (BOARD_INFO_HOB_DATA));
  EXPECT_EQ (At<uint32_t> (Bed.Hook.Data.data (), 4), 0x1234u);
  auto  *Table = Bed.BoardTable ();
  ASSERT_NE (Table, nullptr);
  EXPECT_EQ (Table->Header.Length, 0x24 + 0xB0);
  EXPECT_EQ (Table->Header.Revision, 1);
  EXPECT_EQ (Table->FreeBytes, 0u);
  const uint8_t  *B = Bed.Block (gBoardPostMemoryBlockGuid, Table);
  ASSERT_NE (B, nullptr);
  EXPECT_EQ (At<uint16_t> (B, 2), 0xB0);
  EXPECT_EQ (B[0x18], 1);

  // Packed PCD fields at their (often unaligned) offsets: {offset, width, token}.
  struct Field { size_t Offset; unsigned Width; UINTN Token; } const  Fields[] = {
    { 0x20, 4, 0xA3 }, { 0x24, 2, 0xA4 }, { 0x26, 4, 0xA5 }, { 0x2A, 2, 0xA6 }, { 0x2C, 4, 0xA9 }, { 0x30, 2, 0xAA },
    { 0x32, 4, 0xAB }, { 0x36, 2, 0xAC }, { 0x38, 4, 0xA7 }, { 0x3C, 4, 0xA8 }, { 0x46, 1, 0xC2 }, { 0x4B, 1, 0xC4 },
    { 0x4D, 4, 0xC6 }, { 0x51, 2, 0xC7 }, { 0x53, 1, 0xC8 }, { 0x54, 4, 0xC9 }, { 0x58, 1, 0xCA }, { 0x5A, 1, 0xCC },
    { 0x60, 1, 0xCF }, { 0x6D, 4, 0xB8 }, { 0x71, 4, 0xB5 }, { 0x75, 4, 0xB6 }, { 0x79, 4, 0xB7 }, { 0x7D, 4, 0xAD },
    { 0x81, 4, 0xAE }, { 0x89, 4, 0xB4 }, { 0x98, 4, 0xD9 }, { 0x9C, 4, 0xDB }, { 0xA0, 2, 0xDC }, { 0xA2, 4, 0xDD },
    { 0xA6, 4, 0xDF }, { 0xAA, 2, 0xE0 }, { 0xAC, 2, 0xDA }, { 0xAE, 2, 0xDE },
  };
  for (const auto &F : Fields) {
    SCOPED_TRACE (::testing::Message () << "offset 0x" << std::hex << F.Offset);
    uint32_t  Got = 0;
    std::memcpy (&Got, B + F.Offset, F.Width);
    uint32_t  Want = PcdValue (F.Token) & (F.Width == 4 ? 0xFFFFFFFFu : ((1u << (8 * F.Width)) - 1));
    EXPECT_EQ (Got, Want);
  }
  EXPECT_EQ (At<uint32_t> (B, 0x1C), (1u << 1) | (1u << 6));
  EXPECT_EQ (B[0x95], 1);
  EXPECT_EQ (B[0x96], 0xF8);
  EXPECT_EQ (B[0x97], 0xF9);
  // Constants and the Thunderbolt pads (LP: group ids 0x2xx).
  EXPECT_EQ (At<uint32_t> (B, 0x40), 0x1FFFu);
  EXPECT_EQ (B[0x44], 5);
  EXPECT_EQ (B[0x45], 1);
  EXPECT_EQ (At<uint32_t> (B, 0x47), 0x02030014u);
  EXPECT_EQ (B[0x4C], 1);
  EXPECT_EQ (B[0x59], 1);
  EXPECT_EQ (At<uint32_t> (B, 0x5B), 0x02060002u);
  EXPECT_EQ (B[0x5F], 0);
  EXPECT_EQ (B[0x6C], 1);
  EXPECT_EQ (At<uint32_t> (B, 0x85), 0u);
  EXPECT_EQ (At<uint32_t> (B, 0x8D), 0u);
  EXPECT_EQ (At<uint32_t> (B, 0x91), 0u);
  // An unrouted group: "XTBT", status port 0x188C, bit 15 of its dword.
  EXPECT_EQ (std::string (reinterpret_cast<const char *> (B + 0x61), 4), "XTBT");
  EXPECT_EQ (At<uint16_t> (B, 0x65), 0x188C);
  EXPECT_EQ (B[0x67], 0x0F);
  EXPECT_EQ (At<uint32_t> (B, 0x68), 0x6Fu);
}

TEST (BoardPolicy, WakeGpeNameFollowsTheGroupRouting)
{
  struct Row {
    bool         Lp;
    uint32_t     Routing;
    const char  *Name;
    uint16_t     Port;
    uint8_t      Bit;
    uint32_t     Gpe;
  } const  Rows[] = {
    { true, 0x006, "_E02", 0x1880, 2, 0x02 },     // group 6 in dword 0
    { true, 0x060, "_E22", 0x1884, 2, 0x22 },     // dword 1
    { true, 0x600, "_E42", 0x1888, 2, 0x42 },     // dword 2: both digits from the number
    { false, 0x600, "_E42", 0x1888, 2, 0x42 },
    { false, 0x123, "XTBT", 0x188C, 0x0F, 0x6F },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (::testing::Message () << (R.Lp ? "LP " : "H ") << std::hex << R.Routing);
    PostMemBed  Bed (R.Lp);
    Bed.BuildBoardInfoHob (1);
    Bed.SetBoardHook (true);
    Bed.Pmc.Pwrm ().Set32 (kGpioGpeRouting, R.Routing);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    const uint8_t  *B = Bed.Block (gBoardPostMemoryBlockGuid, Bed.BoardTable ());
    ASSERT_NE (B, nullptr);
    EXPECT_EQ (std::string (reinterpret_cast<const char *> (B + 0x61), 4), R.Name);
    EXPECT_EQ (At<uint16_t> (B, 0x65), R.Port);
    EXPECT_EQ (B[0x67], R.Bit);
    EXPECT_EQ (At<uint32_t> (B, 0x68), R.Gpe);
    EXPECT_EQ (At<uint32_t> (B, 0x40), R.Lp ? 0x1FFFu : 0x1FFFFFu);
    EXPECT_EQ (At<uint32_t> (B, 0x5B), R.Lp ? 0x02060002u : 0x01060002u);
  }
}

TEST (BoardPolicy, WithoutTheHooksAcceptanceTheBlockStaysEmpty)
{
  struct Row {
    const char  *Name;
    bool        Hob, Hook;
    EFI_STATUS  HookStatus;
  } const  Rows[] = {
    { "no board information HOB", false, true, EFI_SUCCESS },
    { "no hook", true, false, EFI_SUCCESS },
    { "hook fails", true, true, EFI_UNSUPPORTED },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    PostMemBed  Bed (true);
    SetBoardPcds (Bed);
    if (R.Hob) {
      Bed.BuildBoardInfoHob (7);
    }
    Bed.SetBoardHook (R.Hook);
    Bed.Hook.Status = R.HookStatus;
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    const uint8_t  *B = Bed.Block (gBoardPostMemoryBlockGuid, Bed.BoardTable ());
    ASSERT_NE (B, nullptr);
    EXPECT_EQ (Bed.Hook.Calls, (R.Hob && R.Hook) ? 1u : 0u);
    EXPECT_EQ (std::vector<uint8_t> (B + 0x1C, B + 0xB0), std::vector<uint8_t> (0xB0 - 0x1C, 0));
  }
}

TEST (BoardPolicy, ThePreMemoryBoardTableWinsForTheBoardMemoryBlock)
{
  // The board-memory block is read from the pre-memory board table: its LAN
  // byte (+0x340, bit 4 and clock 3) reaches PCH_LAN_BLOCK.
  PostMemBed            Bed (true);
  std::vector<uint8_t>  Board (0x400, 0);
  Board[0x340] = 0x13;
  Bed.InstallPreMemBoardPolicy (Board);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (Bed.Field (gPchLanBlockGuid, 0x1C), 0x3u | (1u << 7) | (3u << 8));
}

std::vector<uint8_t> BlockBytes (PostMemBed &Bed, const EFI_GUID &Guid, size_t Size)
{
  const uint8_t  *B = Bed.Block (Guid);
  return B != nullptr ? std::vector<uint8_t> (B, B + Size) : std::vector<uint8_t> ();
}

TEST (BoardPolicy, BoardMemoryBlockRootPortAndUsbDataReachOnlyThePortsThePchHas)
{
  // Every root-port, USB2 and USB3 slot of the board-memory block carries
  // data; only the PCH's own ports take it (12 root ports, 12 USB2 slots
  // and 6 USB3 ports on LP; 24, 16 and 10 on H), each part only under its
  // own condition.  Everything else in both blocks stays as without the
  // board table.
  const uint8_t  kRootFlags[] = { 0x00, 0x15, 0x2A, 0x3F, 0x0F };   // none, clock 5, value, both, no bit
  std::vector<uint8_t>  Board (0x400, 0);
  for (unsigned I = 0; I < PCH_MAX_ROOT_PORTS; I++) {
    Board[0x2A0 + 5 * I] = kRootFlags[I % 5];
    uint32_t  Value = 0xC0DE0000u + I;
    std::memcpy (&Board[0x2A1 + 5 * I], &Value, 4);
  }
  for (unsigned I = 0; I < PCH_MAX_USB2_PORTS; I++) {
    const uint8_t  Tuning[4] = { (uint8_t)((I % 3 == 0) ? 0 : 0x10 + I), (uint8_t)(0x20 + I), (uint8_t)(0x30 + I),
                                 (uint8_t)(0x40 + I) };
    std::memcpy (&Board[0x345 + 4 * I], Tuning, 4);
    Board[0x385 + I] = (I % 4 == 1) ? 9 : (uint8_t)(I % 8);
  }
  for (unsigned I = 0; I < PCH_MAX_USB3_PORTS; I++) {
    Board[0x395 + I] = (I % 2 == 0) ? 9 : (uint8_t)(7 - I % 8);
  }

  for (bool Lp : { true, false }) {
    SCOPED_TRACE (Lp ? "PCH-LP" : "PCH-H");
    std::vector<uint8_t>  Rp, Usb;
    {
      PostMemBed  Bed (Lp);
      ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
      Rp  = BlockBytes (Bed, gPchPcieRpBlockGuid, PCH_PCIE_RP_BLOCK_SIZE);
      Usb = BlockBytes (Bed, gPchUsbBlockGuid, PCH_USB_BLOCK_SIZE);
    }
    ASSERT_EQ (Rp.size (), PCH_PCIE_RP_BLOCK_SIZE);
    ASSERT_EQ (Usb.size (), PCH_USB_BLOCK_SIZE);

    unsigned  RootPorts = Lp ? 12 : 24, Usb2 = Lp ? 12 : 16, Usb3 = Lp ? 6 : 10;
    auto      Put32 = [] (std::vector<uint8_t> &V, size_t Offset, uint32_t Value) { std::memcpy (&V[Offset], &Value, 4); };
    auto      Get32 = [] (const std::vector<uint8_t> &V, size_t Offset) { uint32_t X; std::memcpy (&X, &V[Offset], 4); return X; };
    for (unsigned I = 0; I < RootPorts; I++) {
      size_t   E = 0x1C + 0x2C * I;
      uint8_t  F = kRootFlags[I % 5];
      if (F & 0x10) {
        Put32 (Rp, E, (Get32 (Rp, E) & ~0xF000u) | (1u << 11) | ((uint32_t)(F & 0xF) << 12));
      }
      if (F & 0x20) {
        Put32 (Rp, E + 8, 0xC0DE0000u + I);
        Put32 (Rp, E, Get32 (Rp, E) | (1u << 31));
      }
    }
    for (unsigned I = 0; I < Usb2; I++) {
      size_t  E = 0x20 + 0x10 * I;
      if (I % 3 != 0) {
        std::memcpy (&Usb[E + 8], &Board[0x345 + 4 * I], 4);
      }
      if (I % 4 != 1) {
        Usb[E + 4] = (uint8_t)(I % 8);
      }
    }
    for (unsigned I = 0; I < Usb3; I++) {
      if (I % 2 != 0) {
        Usb[0x120 + 0x10 * I + 4] = (uint8_t)(7 - I % 8);
      }
    }

    PostMemBed  Bed (Lp);
    Bed.InstallPreMemBoardPolicy (Board);
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    EXPECT_EQ (BlockBytes (Bed, gPchPcieRpBlockGuid, PCH_PCIE_RP_BLOCK_SIZE), Rp);
    EXPECT_EQ (BlockBytes (Bed, gPchUsbBlockGuid, PCH_USB_BLOCK_SIZE), Usb);
  }
}

TEST (SubsystemIds, MeFunctionsThatArePresentGetTheBoardsValue)
{
  PostMemBed  Bed (true);
  Bed.Machine.RemovePciFunction (22, 4);            // function 4 absent
  std::vector<SSID_TABLE_ENTRY>  Table = {
    { 0xE00B0000, 0, 0x12345678, 0 },               // HECI 1
    { 0xE00B1000, 0, 0xFFFFFFFF, 0 },               // HECI 2: its own ids
    { 0xE00B4000, 0, 0x44444444, 0 },               // absent
    { 0xE00B2000, 1, 0x22222222, 0 },               // non-zero selector
    { 0xE00F8000, 0, 0x99999999, 0 },               // not an ME function
    { 0xE00B3000, 0, 0x33333333, 0 },
    { SSID_TABLE_END, SSID_TABLE_END, 0, 0 },
    { 0xE00B2000, 0, 0x55555555, 0 },               // after the end
  };
  Bed.InstallBoardInitData (&Table);
  uint32_t  LpcSsid = Bed.Machine.FindPciFunction (0, 31, 0)->Get32 (0x2C);
  ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
  EXPECT_EQ (Bed.Me.Function (0)->Get32 (0x2C), 0x12345678u);
  EXPECT_EQ (Bed.Me.Function (1)->Get32 (0x2C), Bed.Me.Function (1)->Get32 (0));
  EXPECT_EQ (Bed.Me.Function (2)->Get32 (0x2C), 0u);
  EXPECT_EQ (Bed.Me.Function (3)->Get32 (0x2C), 0x33333333u);
  EXPECT_EQ (Bed.Machine.FindPciFunction (0, 31, 0)->Get32 (0x2C), LpcSsid);
}

TEST (SubsystemIds, NoTableMeansNoWrite)
{
  for (bool WithPpi : { false, true }) {
    PostMemBed  Bed (true);
    if (WithPpi) {
      Bed.InstallBoardInitData (nullptr);
    }
    ASSERT_EQ (Bed.Run ().Status, EFI_SUCCESS);
    for (unsigned Fn = 0; Fn <= 4; Fn++) {
      EXPECT_EQ (Bed.Me.Function (Fn)->Get32 (0x2C), 0u);
    }
  }
}

}  // namespace
}  // namespace PostMemTest
