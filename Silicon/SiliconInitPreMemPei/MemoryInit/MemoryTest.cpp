/** @file
  Late steps over whole ranks: the memory test (task 0xDD5B, with its
  device-density check), the scrub that leaves every rank zeroed when ECC
  or clean memory ask for it (task 0xDD5C), and the hand-over to the
  trusted-execution check (task 0xDD60).
**/
#include "MemoryInit.h"

#define MC_CHANNEL_STRIDE      0x400
#define MC_TEST_GO             0x4800
#define MC_TEST_STATUS         0x4804
#define MC_TEST_SUBSEQUENCE    0x4808
#define MC_TEST_CONTROL        0x48A8
#define MC_TEST_LOOPS          0x49A0
#define MC_DATA_PATTERN        0x4200
#define MC_REFRESH_CONTROL     0x403C
#define MC_ECC_CONTROL         0x5004
#define MC_INIT_CONTROL        0x5030

#define MEMORY_TEST_TIMEOUT_MS 20000
#define MRC_TEST_ERRORS        0x14
#define SCRUB_FAILED_CHECKPOINT 0xDDDC

/// Device sizes in Mbit by SPD density code (codes 10-12: 3, 6 and 18 Gbit).
STATIC CONST UINT16  mDeviceDensityMbit[] = {
  256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576, 3072, 6144, 18432
};

UINT32
EFIAPI
RunMemoryTest (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             ChannelMask
  )
{
  MEM_GET_TIME_MS  Now  = MRC_CALLS (Data)->Platform.GetTimeMs;
  UINT32           Mask = ChannelMask & 3U;

  UINT32  Reset = ResetDdrIo (Data);
  if (Reset != MRC_SUCCESS) {
    return Reset;
  }

  McWrite32 (Data, MC_TEST_GO, 5);
  if (Mask == 0) {
    return MRC_SUCCESS;
  }

  UINT64   Start = Now (Data);
  UINT32   Status;
  BOOLEAN  Done;
  for (;;) {
    Status = McRead32 (Data, MC_TEST_STATUS);
    Done   = (BOOLEAN)(((Status >> 16) & Mask) == Mask);
    if (Done || (Now (Data) - Start >= MEMORY_TEST_TIMEOUT_MS)) {
      break;
    }
  }

  if ((Status & Mask) != 0) {
    return MRC_TEST_ERRORS;
  }

  return Done ? MRC_SUCCESS : MRC_TIMEOUT;
}

/// TRUE when every present DIMM's geometry makes the size its density code says.
STATIC
BOOLEAN
DensitiesMatch (
  IN MEMORY_INIT_DATA  *Data
  )
{
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (&Data->Outputs, Channel)) {
      continue;
    }

    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      if (IsRankPresent (Data, (UINT8)(2 * Dimm), Channel) == 0) {
        continue;
      }

      CONST DIMM_OUTPUT  *D = &Data->Outputs.Controller.Channel[Channel].Dimm[Dimm];
      if (D->DensityCode >= ARRAY_SIZE (mDeviceDensityMbit)) {
        return FALSE;
      }

      UINT32  Mbit = (((UINT32)D->ColumnCount * D->RowCount) >> 20) * D->DeviceWidth * D->BankGroups * D->Banks;
      if (Mbit != mDeviceDensityMbit[D->DensityCode]) {
        return FALSE;
      }
    }
  }

  return TRUE;
}

/// The channels that hold Rank, each with the rank selected for the engine.
/// A present channel without the rank is taken out of the engine's run: it
/// would otherwise test whatever its rank list and address range still say.
STATIC
UINT8
SelectRankOnChannels (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Rank
  )
{
  UINT8  Mask = 0;

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      Mask |= (UINT8)SelectTestRanks (Data, Channel, (UINT8)(1U << Rank), 0);
    }
  }

  return Mask;
}

UINT32
EFIAPI
TestMemory (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;

  if (!DensitiesMatch (Data)) {
    Outputs->MemoryTestFailed = 1;
    return MRC_SUCCESS;
  }

  BOOLEAN  Ecc = (BOOLEAN)(Outputs->EccEnabled != 0);
  UINT32   EccControl[MAX_CHANNEL] = { 0, 0 };
  if (Ecc) {
    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (IsChannelPresent (Outputs, Channel)) {
        EccControl[Channel] = McRead32 (Data, MC_ECC_CONTROL + 4 * Channel);
        McWrite32 (Data, MC_ECC_CONTROL + 4 * Channel, EccControl[Channel] & ~(BIT12 | BIT13));
      }
    }
  }

  TEST_ADDRESS_PATTERN  Pattern;
  MRC_CALLS (Data)->Platform.SetMemory8 (&Pattern, sizeof (Pattern), 0);
  BOOLEAN  First  = TRUE;
  UINT32   Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; (Rank < MAX_RANK) && (Status == MRC_SUCCESS); Rank += 2) {
    if ((Outputs->RankMask & (1U << Rank)) == 0) {
      continue;
    }

    SetupRankSweepTest (Data, &Pattern, Rank, 0, &First);
    Status = RunMemoryTest (Data, SelectRankOnChannels (Data, Rank));
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (Ecc && IsChannelPresent (Outputs, Channel)) {
      McWrite32 (Data, MC_ECC_CONTROL + 4 * Channel, EccControl[Channel]);
    }
  }

  McDelay (Data, 0x60);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      McWrite32 (Data, MC_TEST_CONTROL + 8 * Channel, 0x3000);
    }
  }

  if (Status != MRC_SUCCESS) {
    Outputs->MemoryTestFailed = 1;
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
ScrubMemory (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  BOOLEAN              Marker   = (BOOLEAN)(Outputs->ScrubMarker == SCRUB_MARKER);

  if ((Outputs->EccEnabled == 0) && ((Data->Inputs.CleanMemory & BIT0) == 0) && !Marker) {
    return MRC_SUCCESS;
  }

  STATIC CONST UINT32  Zeros[3] = { 0, 0, 0 };
  McWrite32 (Data, MC_INIT_CONTROL, McRead32 (Data, MC_INIT_CONTROL) | BIT3);
  WritePatternWords (Data, Zeros, 0, 3);

  UINT32  Refresh[MAX_CHANNEL] = { 0, 0 };
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    UINT32  Base = MC_CHANNEL_STRIDE * Channel;
    McWrite64 (Data, MC_TEST_CONTROL + 8 * Channel, 0x00001800, 2);
    McWrite32 (Data, Base + MC_DATA_PATTERN, 0x40);
    Refresh[Channel] = McRead32 (Data, Base + MC_REFRESH_CONTROL);
    McWrite32 (Data, Base + MC_REFRESH_CONTROL, Refresh[Channel] | 0xFF);
  }

  UINT32  Status = MRC_SUCCESS;
  for (UINT8 Rank = 0; (Rank < MAX_RANK) && (Status == MRC_SUCCESS); Rank++) {
    if ((Outputs->RankMask & (1U << Rank)) == 0) {
      continue;
    }

    for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      if (!IsChannelPresent (Outputs, Channel) || (IsRankPresent (Data, Rank, Channel) == 0)) {
        continue;
      }

      // The engine walks the rank line by line: the column every line,
      // the row after each row's lines, the bank after each bank's rows.
      // The increments are the scrub's own: the tests before it leave
      // theirs, and a fast boot the reset values (no walk at all).
      CONST DIMM_OUTPUT  *D     = &Outputs->Controller.Channel[Channel].Dimm[Rank / 2];
      UINT32             Banks  = (UINT32)D->Banks * D->BankGroups;
      UINT32             Lines  = (UINT32)D->ColumnCount / 8;
      UINT32             Start[4] = { 0, 0, 0, 0 };
      UINT32             Wrap[4]  = { 0, Banks - 1, D->RowCount - 1, (UINT32)D->ColumnCount - 8 };
      UINT32             Rates[4] = { 0, Lines * D->RowCount, Lines, 0 };
      STATIC CONST UINT16  Increments[4] = { 0, 1, 1, 1 };
      LoadTestAddressRange (Data, Channel, Start, Wrap, NULL, Rates, Increments, NULL, NULL, NULL, 0);
      McWrite32 (Data, MC_TEST_SUBSEQUENCE + 0x28 * Channel, ((HighestSetBit (D->ColumnCount / 8U) - 1) & 0x7F) | 0x400000);
      McWrite32 (Data, MC_TEST_LOOPS + 4 * Channel, Banks * D->RowCount);
    }

    Status = RunMemoryTest (Data, SelectRankOnChannels (Data, Rank));
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    if (!Marker) {
      McWrite32 (Data, MC_TEST_CONTROL + 8 * Channel, 0x3000);
    }
  }

  if (Status != MRC_SUCCESS) {
    MrcCheckpoint (Data, SCRUB_FAILED_CHECKPOINT);
  }

  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (Outputs, Channel)) {
      McWrite32 (Data, MC_CHANNEL_STRIDE * Channel + MC_REFRESH_CONTROL, Refresh[Channel]);
    }
  }

  return Status;
}

UINT32
EFIAPI
RunTxtCheckStep (
  IN MEMORY_INIT_DATA  *Data
  )
{
  RUN_TXT_ACM_CHECK  Check = MRC_CALLS (Data)->TxtCheck;

  if (Check != NULL) {
    (VOID)Check ();
  }

  return MRC_SUCCESS;
}
