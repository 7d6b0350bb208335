/** @file
  Board PPIs: BOARD_HOOKS_PPI, the board record handed to its consumer,
  the GPIO hooks against the PCH GPIO model, and the board-table PPIs.
**/
#include "SettingsStoreTestBed.h"


namespace SettingsTest {
namespace {

using emu::settings::BoardRecordConsumer;

// Runs the module on an emulated machine and calls its board PPIs the way another module would.
// Each test builds its own SettingsBed, calls Run and then locates the PPIs in the emulated core.
// The board record is reached through BoardRecordConsumer, which keeps the pointer it was handed
// and returns a chosen status. The GPIO test writes pad registers straight into the model, so the
// hooks are checked against known register contents.
TEST (BoardHooksTest, HooksPpiAndRtcPower)
{
  SettingsBed  S;
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  *Hooks = static_cast<BOARD_HOOKS_PPI *> (S.Core.LocatePpi (gBoardHooksPpiGuid));
  ASSERT_NE (Hooks, nullptr);
  auto  **Pei = (EFI_PEI_SERVICES **)S.Core.Services ();
  EXPECT_EQ (Hooks->Revision, 1u);
  EXPECT_EQ (Hooks->Kind, 0x21);
  EXPECT_TRUE (Hooks->IsRtcPowerGood (Pei));
  S.SetRtcPowerLost (true);
  EXPECT_FALSE (Hooks->IsRtcPowerGood (Pei));
  EXPECT_FALSE (Hooks->Query13 (Pei));
  for (auto Hook : { Hooks->Hook5, Hooks->Hook17, Hooks->Hook21, Hooks->Hook25, Hooks->Hook29 }) {
    EXPECT_EQ (Hook (Pei), EFI_UNSUPPORTED);
  }
}

TEST (BoardHooksTest, BoardRecordReachesItsConsumer)
{
  // The consumer's answer decides whether the accepted PPI appears: it must be installed after
  // EFI_SUCCESS and be absent after EFI_UNSUPPORTED.
  for (EFI_STATUS Answer : { EFI_SUCCESS, EFI_UNSUPPORTED }) {
    SettingsBed          S;
    BoardRecordConsumer  Consumer;
    Consumer.Answer = Answer;
    ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
    // The consumer arrives after the module has run, so the record can only reach it through the
    // pending notification run below.
    EXPECT_EQ (Consumer.Calls, 0u);
    Consumer.Install (S.Core);
    S.Core.RunPendingNotifications ();
    ASSERT_EQ (Consumer.Calls, 1u);
    EXPECT_EQ (S.Core.PpiInstalled (gBoardRecordAcceptedPpiGuid), Answer == EFI_SUCCESS);

    auto  *Record = static_cast<const BOARD_RECORD *> (Consumer.Record);
    EXPECT_EQ (Record->Revision, 1u);
    const uint8_t   Registers[] = { 0x81, 0x81, 0x82, 0x82, 0x83, 0x83, 0x84, 0x84, 0x85, 0x85, 0x86, 0x86, 0x80 };
    // Rows come in pairs that share a register: even rows clear bits 0-1, odd rows bits 4-5. Row 3
    // is register 0x82, mask 0xCF, base 0xCC000. Row 12 stands alone and covers 0xF0000 to
    // 0xFFFFF.
    for (size_t Row = 0; Row < 13; Row++) {
      EXPECT_EQ (Record->Regions[Row].Register, Registers[Row]);
      EXPECT_EQ (Record->Regions[Row].AndMask, (Row == 12 || Row % 2) ? 0xCF : 0xFC);
      EXPECT_EQ (Record->Regions[Row].Reserved, 0);
      EXPECT_EQ (Record->Regions[Row].Base, 0xC0000u + 0x4000u * Row);
      EXPECT_EQ (Record->Regions[Row].Size, Row == 12 ? 0x10000u : 0x4000u);
    }
  }
}

TEST (BoardHooksTest, GpioHooksOnThePadModel)
{
  SettingsBed          S;
  BoardRecordConsumer  Consumer;
  // Here the consumer is present before the module runs, the opposite order to the previous test,
  // and it must still be called exactly once.
  Consumer.Install (S.Core);
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  ASSERT_EQ (Consumer.Calls, 1u);
  auto  *Record = static_cast<const BOARD_RECORD *> (Consumer.Record);

  // Group 1 (community 0xAF, pad configuration at 0x4C0), pad 5.
  const emu::GpioGroupLayout  *Layout = nullptr;
  auto  *Community = S.Gpio.CommunityOfGroup (1, &Layout);
  ASSERT_NE (Community, nullptr);
  // Each pad takes 8 bytes of configuration, so pad 5 lies 0x28 above the group's start, at 0x4E8.
  uint32_t  Dw0At = Layout->PadCfg + 8 * 5;
  const uint8_t  Pad[2] = { 1, 5 };
  // Starts as neither 0 nor 1, so a hook that returns success without writing a value is noticed.
  uint8_t        Value = 0xEE;

  // Output enabled: the output level.
  Community->SetReg (Dw0At, 0x44000401);
  EXPECT_EQ (Record->GpioGet (Pad, nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 1);
  // Output disabled, input enabled: the input level.
  Community->SetReg (Dw0At, 0x44000100);
  S.Gpio.Communities ();
  Community->SetPadInput (1, 5, true);
  EXPECT_EQ (Record->GpioGet (Pad, nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 1);
  // Both buffers disabled: 0.
  Community->SetReg (Dw0At, 0x44000302);
  // The register value has the input state bit (bit 1) set, so reading 0 shows that the hook
  // checks the buffer disable bits first.
  EXPECT_EQ (Record->GpioGet (Pad, nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 0);

  // Set drives the output level, keeping the rest of DW0; only 1 sets it.
  Community->SetReg (Dw0At, 0x44000000);
  const uint8_t  One = 1, Two = 2, Zero = 0;
  EXPECT_EQ (Record->GpioSet (Pad, nullptr, &One), EFI_SUCCESS);
  // The mask leaves out bit 1, the input state, which may follow the pad level; all other bits
  // must be unchanged.
  EXPECT_EQ (Community->Reg (Dw0At) & 0xFFFFFFFD, 0x44000001u);
  // The output is high at this point, so the value 2 must actively drive it low.
  EXPECT_EQ (Record->GpioSet (Pad, nullptr, &Two), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (Dw0At) & 0xFFFFFFFD, 0x44000000u);
  // Raises the level again so that the following Zero has something to clear.
  EXPECT_EQ (Record->GpioSet (Pad, nullptr, &One), EFI_SUCCESS);
  EXPECT_EQ (Record->GpioSet (Pad, nullptr, &Zero), EFI_SUCCESS);
  EXPECT_EQ (Community->Reg (Dw0At) & 1, 0u);

  // Refused ids touch no hardware.
  const uint8_t  Groups = 8;   // PCH-LP: groups 0-7
  struct Row {
    uint8_t     Group, Pad;
    EFI_STATUS  Status;
  };
  // Group 0xFF is unsupported whatever the pad number. The other rows are invalid, among them the
  // first group and the first pad past the end: group 8, and pad 24 of a group numbered 0 to 23.
  const Row  Rows[] = {
    { 0xFF, 0, EFI_UNSUPPORTED },
    { 0xFF, 200, EFI_UNSUPPORTED },
    { Groups, 0, EFI_INVALID_PARAMETER },
    { 0x40, 0, EFI_INVALID_PARAMETER },
    { 1, 24, EFI_INVALID_PARAMETER },     // the group has 24 pads
    { 1, 0xFE, EFI_INVALID_PARAMETER },
  };
  for (const auto &R : Rows) {
    // Cleared for each row, so the checks below see only the accesses made for this id.
    S.Machine.ClearLog ();
    const uint8_t  Id[2] = { R.Group, R.Pad };
    Value = 0x5A;
    EXPECT_EQ (Record->GpioGet (Id, nullptr, &Value), R.Status);
    EXPECT_EQ (Record->GpioSet (Id, nullptr, &One), R.Status);
    EXPECT_EQ (Value, 0x5A);
    EXPECT_TRUE (S.Machine.LogOf ("sideband").empty () && S.Machine.LogOf ("SBREG").empty ());
    // No memory access may have 0xFD as the top byte of its address, so a refused id must be
    // rejected before any pad register is reached.
    for (auto &Access : S.Machine.Log ()) {
      EXPECT_FALSE (Access.Kind == emu::Space::Mmio && (Access.Address >> 24) == 0xFD) << std::hex << Access.Address;
    }
  }
}

TEST (BoardHooksTest, BoardTablePpis)
{
  SettingsBed  S;
  // An earlier instance of the table-pointer PPI is replaced.
  static BOARD_TABLE_POINTER_PPI  Old = { 9, 0 };
  static EFI_PEI_PPI_DESCRIPTOR   OldDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardTablePointerPpiGuid, &Old
  };
  S.Core.InstallPpi (&OldDescriptor);
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  *Pointer = static_cast<BOARD_TABLE_POINTER_PPI *> (S.Core.LocatePpi (gBoardTablePointerPpiGuid));
  ASSERT_NE (Pointer, &Old);
  EXPECT_EQ (Pointer->Revision, 1u);
  // Looking for a second instance proves that the old descriptor was replaced and not merely
  // joined by a new one.
  EXPECT_EQ (S.Core.LocatePpi (gBoardTablePointerPpiGuid, 1), nullptr);
  auto  *Table = static_cast<BOARD_TABLE *> (S.Core.LocatePpi (gBoardTablePpiGuid));
  ASSERT_NE (Table, nullptr);
  // The field holds the address of a 32-bit word, and that word holds the address of the table, so
  // two steps are needed to reach it.
  EXPECT_EQ (*(uint32_t *)(uintptr_t)Pointer->BoardTable, (uint32_t)(uintptr_t)Table);
}

}  // namespace
}  // namespace SettingsTest
