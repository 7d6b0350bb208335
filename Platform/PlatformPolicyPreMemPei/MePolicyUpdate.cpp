/** @file
  ME policy from "MeSetup".
**/
#include "PolicyUpdater.h"

// Copies fields of the "MeSetup" copy into one options dword of the early ME block, and changes
// nothing when either of them is missing.
#define ME_SETUP_OPTION0        0x6E0
#define ME_SETUP_OPTIONS1_8     0x6E1      ///< bits 1-8 of the block's options
#define ME_SETUP_SWITCHES       0x6E2      ///< eight switches, bits 9-16
#define ME_SWITCH_COUNT         8

VOID
EFIAPI
UpdateMePolicy (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  UINT8  *MeSetup = ReadSetupCopy (u"MeSetup", &gMeSetupVariableGuid);
  VOID   *Me      = FindBlock (Table, &gMeEarlyBlockGuid);

  if ((MeSetup == nullptr) || (Me == nullptr)) {
    return;
  }

  SetBlockBit32 (Me, ME_OPTIONS, 17, 0);
  SetBlockBit32 (Me, ME_OPTIONS, 0, MeSetup[ME_SETUP_OPTION0]);
  SetBlockBits32 (Me, ME_OPTIONS, 1, 8, MeSetup[ME_SETUP_OPTIONS1_8]);
  // Switch 0 comes from byte 0x6E2 and lands in bit 9; switch 7 comes from byte 0x6E9 and lands in
  // bit 16.
  for (UINT32 Switch = 0; Switch < ME_SWITCH_COUNT; Switch++) {
    SetBlockBit32 (Me, ME_OPTIONS, 9 + Switch, MeSetup[ME_SETUP_SWITCHES + Switch]);
  }
}
