/** @file
  Saved training data: the CRC-32 that guards the record and the policy
  it was trained with, the test whether the restored record still fits
  this processor and this memory policy, and the four task steps around
  it: a cold boot saves the trained controller registers, the decoded
  DIMMs and their identity (task 0xDD42); a fast boot first checks that
  host bridge and DIMMs are the ones trained (0xDD1B); fast, warm and S3
  boots take the results back (0xDD1C) and rewrite the registers (0xDD43).

  The registers are kept as three snapshots of fixed lists: snapshot 1
  (general registers, byte-lane registers of both channels and lanes 0-8,
  per-channel registers), snapshot 2 (training registers and per-lane
  registers of lanes 0-7), and snapshot 3, the same list as snapshot 2
  taken in the second of two training passes.
**/
#include "MemoryInit.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

UINT32
EFIAPI
ComputeCrc32 (
  IN CONST UINT8  *Buffer,
  IN UINT32       Length
  )
{
  return CalculateCrc32 ((VOID *)Buffer, Length);
}

BOOLEAN
EFIAPI
IsMemoryConfigChanged (
  IN MEMORY_INIT_DATA  *Data,
  IN MEMORY_CONFIG     *MemoryBlock,
  IN UINT32            BootType
  )
{
  SAVED_TRAINING_DATA  *Saved = &Data->Saved;
  UINT8                Version[4];

  GetMemoryInitVersion (Data, Version);
  for (UINT32 i = 0; i < 4; i++) {
    if (Saved->Version[i] != Version[i]) {
      return TRUE;
    }
  }

  if ((Saved->CpuFamily != Data->Inputs.CpuFamily) || (Saved->SteppingCode != Data->Inputs.SteppingCode)) {
    return TRUE;
  }

  // An S3 resume must come back to the memory it left, whatever the policy says now.
  if (BootType == MEMORY_BOOT_S3) {
    return FALSE;
  }

  return (BOOLEAN)(ComputeCrc32 ((CONST UINT8 *)MemoryBlock, sizeof (MEMORY_CONFIG)) != Saved->ConfigCrc);
}

// ---------------------------------------------------------------------------
// The register lists the saved data keep.
// ---------------------------------------------------------------------------

typedef struct {
  UINT16  First;
  UINT16  Last;
} REGISTER_RANGE;

/// General controller registers.
STATIC CONST REGISTER_RANGE  mListG[] = {
  { 0x1800, 0x1800 }, { 0x1820, 0x1820 }, { 0x1900, 0x1900 }, { 0x1920, 0x1920 }, { 0x2000, 0x2004 },
  { 0x3A1C, 0x3A24 }, { 0x4030, 0x4038 }, { 0x4040, 0x4044 }, { 0x4068, 0x406C }, { 0x4078, 0x4078 },
  { 0x4210, 0x4210 }, { 0x4230, 0x4234 }, { 0x4254, 0x4254 }, { 0x42B8, 0x42BC }, { 0x42C0, 0x42C0 },
  { 0x43FC, 0x43FC }, { 0x4430, 0x4438 }, { 0x4440, 0x4444 }, { 0x4468, 0x446C }, { 0x4478, 0x4478 },
  { 0x4610, 0x4610 }, { 0x4630, 0x4634 }, { 0x4654, 0x4654 }, { 0x46B8, 0x46BC }, { 0x46C0, 0x46C0 },
  { 0x47FC, 0x47FC }, { 0x5000, 0x5010 }, { 0x501C, 0x501C }, { 0x5024, 0x5024 }, { 0x5030, 0x5034 },
  { 0x5060, 0x5060 }, { 0x5078, 0x5078 }, { 0x50B0, 0x50CC }, { 0x5138, 0x5144 }, { 0x5880, 0x5880 },
  { 0x5884, 0x5888 }, { 0x5890, 0x589C }, { 0x58A4, 0x58A4 }, { 0x58D0, 0x58E4 },
};

/// Byte-lane registers, per channel and lane 0-8.
STATIC CONST REGISTER_RANGE  mListL[] = {
  { 0x08, 0x0C }, { 0x18, 0x1C }, { 0x28, 0x2C }, { 0x38, 0x3C }, { 0x58, 0x5C }, { 0x74, 0x78 }, { 0x8C, 0x8C },
};

/// Per-channel registers (+0x1000) in snapshot 1, per-lane registers (lanes 0-7) in snapshots 2 and 3.
STATIC CONST REGISTER_RANGE  mListP[] = {
  { 0x00, 0x04 }, { 0x10, 0x14 }, { 0x20, 0x24 }, { 0x30, 0x34 }, { 0x48, 0x48 }, { 0x50, 0x54 }, { 0x68, 0x70 },
  { 0x7C, 0x80 },
};

/// Training registers.
STATIC CONST REGISTER_RANGE  mListT[] = {
  { 0x0084, 0x0084 }, { 0x1204, 0x1208 }, { 0x1214, 0x1220 }, { 0x1304, 0x1308 }, { 0x1314, 0x1320 },
  { 0x1404, 0x140C }, { 0x1504, 0x150C }, { 0x1808, 0x1810 }, { 0x1908, 0x1910 }, { 0x1A04, 0x1A0C },
  { 0x1B04, 0x1B0C }, { 0x1C14, 0x1C20 }, { 0x1D14, 0x1D20 }, { 0x2008, 0x2008 }, { 0x3A14, 0x3A18 },
  { 0x3A28, 0x3A28 }, { 0x4000, 0x402C }, { 0x403C, 0x403C }, { 0x4070, 0x4070 }, { 0x4080, 0x4080 },
  { 0x4238, 0x4250 }, { 0x4260, 0x4270 }, { 0x4278, 0x4278 }, { 0x43A0, 0x43CC }, { 0x4400, 0x442C },
  { 0x443C, 0x443C }, { 0x4470, 0x4470 }, { 0x4480, 0x4480 }, { 0x4638, 0x4650 }, { 0x4660, 0x4670 },
  { 0x4678, 0x4678 }, { 0x47A0, 0x47CC }, { 0x5130, 0x5134 }, { 0x59B8, 0x59B8 },
};

#define ARRAY_COUNT(A)  (sizeof (A) / sizeof ((A)[0]))

// How a list's offsets expand.
#define EXPAND_NONE          0    ///< the offset itself
#define EXPAND_LANES_9       1    ///< + 0x100 x channel + 0x200 x lane, lanes 0-8
#define EXPAND_CHANNEL_1000  2    ///< + 0x1000 + 0x100 x channel
#define EXPAND_LANES_8       3    ///< + 0x100 x channel + 0x200 x lane, lanes 0-7

typedef struct {
  MEMORY_INIT_DATA  *Data;
  UINT32            *Values;
  UINT32            Limit;
  UINT32            Count;
  BOOLEAN           Write;
} REGISTER_WALK;

STATIC
VOID
VisitRegister (
  IN OUT REGISTER_WALK  *Walk,
  IN     UINT32         Offset
  )
{
  if (Walk->Count < Walk->Limit) {
    if (Walk->Write) {
      McWrite32 (Walk->Data, Offset, Walk->Values[Walk->Count]);
    } else {
      Walk->Values[Walk->Count] = McRead32 (Walk->Data, Offset);
    }
  }

  // Counted past the end too: the caller sees an overflow.
  Walk->Count++;
}

STATIC
VOID
WalkRegisterList (
  IN OUT REGISTER_WALK         *Walk,
  IN     CONST REGISTER_RANGE  *Ranges,
  IN     UINT32                RangeCount,
  IN     UINT32                Expand
  )
{
  for (UINT32 r = 0; r < RangeCount; r++) {
    for (UINT32 Offset = Ranges[r].First; Offset <= Ranges[r].Last; Offset += 4) {
      switch (Expand) {
        case EXPAND_NONE:
          VisitRegister (Walk, Offset);
          break;
        case EXPAND_CHANNEL_1000:
          for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            VisitRegister (Walk, Offset + 0x1000 + 0x100 * Channel);
          }
          break;
        default:
          for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
            for (UINT32 Lane = 0; Lane < ((Expand == EXPAND_LANES_9) ? 9u : 8u); Lane++) {
              VisitRegister (Walk, Offset + 0x100 * Channel + 0x200 * Lane);
            }
          }
          break;
      }
    }
  }
}

/// Snapshot 1: lists G, L and P in its per-channel form.  TRUE when it overflowed.
STATIC
BOOLEAN
WalkSnapshot1 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            *Values,
  IN BOOLEAN           Write
  )
{
  REGISTER_WALK  Walk = { Data, Values, SAVED_SNAPSHOT1_COUNT, 0, Write };
  WalkRegisterList (&Walk, mListG, ARRAY_COUNT (mListG), EXPAND_NONE);
  WalkRegisterList (&Walk, mListL, ARRAY_COUNT (mListL), EXPAND_LANES_9);
  WalkRegisterList (&Walk, mListP, ARRAY_COUNT (mListP), EXPAND_CHANNEL_1000);
  return (BOOLEAN)(Walk.Count > SAVED_SNAPSHOT1_COUNT);
}

/// Snapshots 2 and 3: lists T and P in its per-lane form.  TRUE when it overflowed.
STATIC
BOOLEAN
WalkSnapshot2 (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            *Values,
  IN BOOLEAN           Write
  )
{
  REGISTER_WALK  Walk = { Data, Values, SAVED_SNAPSHOT2_COUNT, 0, Write };
  WalkRegisterList (&Walk, mListT, ARRAY_COUNT (mListT), EXPAND_NONE);
  WalkRegisterList (&Walk, mListP, ARRAY_COUNT (mListP), EXPAND_LANES_8);
  return (BOOLEAN)(Walk.Count > SAVED_SNAPSHOT2_COUNT);
}

BOOLEAN
EFIAPI
WriteTrainingRegisterSnapshot (
  IN MEMORY_INIT_DATA  *Data,
  IN CONST UINT32      *Values
  )
{
  return WalkSnapshot2 (Data, (UINT32 *)Values, TRUE);
}

// ---------------------------------------------------------------------------
// The four task steps.
// ---------------------------------------------------------------------------

#define HOST_BRIDGE_CAPABILITY_A  0xE4
#define HOST_BRIDGE_CAPABILITY_B  0xE8

STATIC
UINT32
ReadCapability (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Register
  )
{
  MEMORY_PLATFORM_CALLBACKS  *Calls = &MRC_CALLS (Data)->Platform;
  return Calls->MmioRead32 (Data->Inputs.PciExpressBase + Calls->GetPciExpressOffset (0, 0, 0, Register));
}

STATIC
BOOLEAN
IsTwoPassMode (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT32            Pass
  )
{
  return (BOOLEAN)((Data->Inputs.Config.PassMode == PASS_MODE_TWO_PASSES) && (MRC_STATUS (Data) != NULL) &&
                   (MRC_STATUS (Data)->Pass == Pass));
}

STATIC
VOID
Copy (
  IN MEMORY_INIT_DATA  *Data,
  IN VOID              *Destination,
  IN CONST VOID        *Source,
  IN UINT32            Count
  )
{
  MRC_CALLS (Data)->Platform.CopyMemory (Destination, Source, Count);
}

/// Where a DIMM's identity bytes sit in its SPD image: the DDR3 or the DDR4 positions.
STATIC
UINT32
IdentityOffset (
  IN BOOLEAN      Ddr3Layout
  )
{
  return Ddr3Layout ? SPD_DDR3_IDENTITY_OFFSET : SPD_DDR4_IDENTITY_OFFSET;
}

UINT32
EFIAPI
CheckFastBootAllowed (
  IN MEMORY_INIT_DATA  *Data
  )
{
  SAVED_TRAINING_DATA  *Saved = &Data->Saved;

  // Another processor or another host-bridge configuration needs training.
  if ((ReadCapability (Data, HOST_BRIDGE_CAPABILITY_A) != Saved->CapabilityA) ||
      (ReadCapability (Data, HOST_BRIDGE_CAPABILITY_B) != Saved->CapabilityB)) {
    return MRC_RESTART_COLD;
  }

  // So does any DIMM that is not the one trained.  A slot the training
  // used holds the DIMM whose identity it kept; a slot it did not use
  // (empty, refused, or left out by the policy) holds what it held then,
  // as far as the identity bytes a fast boot reads tell (the identity kept
  // of every slot when the data were saved).
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      CONST DIMM_OUTPUT  *Trained = &Saved->Channel[Channel].Dimm[Dimm];
      UINT32             State    = Data->Inputs.Channel[Channel].Dimm[Dimm].State;
      UINT32             Length   = 0;
      UINT8              *Identity = NULL;
      if ((State == DIMM_INPUT_USE) || (State == DIMM_INPUT_NOT_USED)) {
        Identity = GetSpdIdentityRange (Data, 0, Channel, Dimm, &Length);
      }

      if (Trained->Status != DIMM_STATUS_PRESENT) {
        CONST UINT8  *Kept = Saved->Channel[Channel].Identity[Dimm].Identity;
        if ((Identity != NULL) && (Length <= sizeof (Saved->Channel[Channel].Identity[Dimm].Identity)) &&
            (CompareMem (Identity, Kept, Length) != 0)) {
          return MRC_RESTART_COLD;
        }

        continue;
      }

      UINT16  Crc = 0;
      if ((State == DIMM_INPUT_USE) && (Identity != NULL)) {
        ComputeCrc16 (Identity, Length, &Crc);
      }

      if (Crc != Trained->IdentityCrc) {
        return MRC_RESTART_COLD;
      }

      // A DIMM the training used must still be there to be used: a slot
      // now empty or left out, whose missing identity happens to match
      // the CRC kept (0), is no fast boot.
      if ((Saved->Channel[Channel].Dimm[Dimm].Status == DIMM_STATUS_PRESENT) &&
          ((Data->Inputs.Channel[Channel].Dimm[Dimm].State != DIMM_INPUT_USE) ||
           (GetSpdIdentityRange (Data, 0, Channel, Dimm, &Length) == NULL))) {
        return MRC_RESTART_COLD;
      }
    }
  }

  Data->Outputs.ModeRegistersValid = 1;
  return MRC_SUCCESS;
}

UINT32
EFIAPI
RestoreSavedTrainingData (
  IN MEMORY_INIT_DATA  *Data
  )
{
  SAVED_TRAINING_DATA  *Saved   = &Data->Saved;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  BOOLEAN              Pass0Of2 = IsTwoPassMode (Data, 0);

  // 1. The controller.
  Outputs->Controller.Status       = Saved->ControllerStatus;
  Outputs->Controller.ChannelCount = Saved->ChannelCount;

  // 2. Channels and DIMMs.
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    SAVED_CHANNEL   *From = &Saved->Channel[Channel];
    CHANNEL_OUTPUT  *To   = &Outputs->Controller.Channel[Channel];
    To->Status    = From->Status;
    To->DimmCount = From->DimmCount;
    To->RankMask  = From->RankMask;
    Copy (Data, To->Timing, From->Timing, sizeof (To->Timing));
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      UINT32  Status = From->Dimm[Dimm].Status;
      if ((Status != DIMM_STATUS_PRESENT) && (Status != DIMM_STATUS_NOT_USED)) {
        To->Dimm[Dimm].Status = Status;
        continue;
      }

      Copy (Data, &To->Dimm[Dimm], &From->Dimm[Dimm], sizeof (DIMM_OUTPUT));
      if (!Pass0Of2) {
        UINT8    *Spd        = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
        BOOLEAN  Ddr3Layout  = (BOOLEAN)((Saved->DramType == DRAM_TYPE_DDR3) || (Spd[2] == SPD_TYPE_LPDDR3_DDR3_LAYOUT));
        Copy (Data, Spd + IdentityOffset (Ddr3Layout), From->Identity[Dimm].Identity, sizeof (From->Identity[Dimm].Identity));
      }
    }
  }

  // 3. The system-wide values.
  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    Outputs->Vdd[Profile] = Saved->Vdd[Profile];
  }

  Outputs->XmpTck[0]           = Saved->XmpTck[0];
  Outputs->XmpTck[1]           = Saved->XmpTck[1];
  Data->Inputs.CpuFamily       = Saved->CpuFamily;
  Data->Inputs.SteppingCode    = Saved->SteppingCode;
  Data->Inputs.CpuType         = Saved->CpuType;
  Outputs->DataRate            = Saved->DataRate;
  Outputs->Tck                 = Saved->Tck;
  Outputs->RefClockSelector    = Saved->RefClockSelector;
  Outputs->ClockRatio          = Saved->ClockRatio;
  // The ECC flag the record keeps is not restored: every boot type decides
  // it afresh from the policy and the host bridge (InitMemoryOptions and the
  // capability check) before anything reads it.
  Outputs->DramType            = Saved->DramType;
  Outputs->VendorQuirkA        = Saved->VendorQuirkA;
  Outputs->VendorQuirkB        = Saved->VendorQuirkB;
  Outputs->XmpProfileBits      = Saved->XmpProfileBits;
  FallBackToAvailableProfile (Data);
  Outputs->Lpddr3DensityFlag   = Saved->Lpddr3DensityFlag;
  Outputs->GeneralOption       = Saved->GeneralOption;
  Outputs->OptionByte          = Saved->OptionByte;
  Copy (Data, Outputs->Values, Saved->Values, sizeof (Outputs->Values));

  // 4. The first of two passes runs at its own, lower rate.
  if (Pass0Of2) {
    UINT32  Rate = Data->Inputs.Config.FirstPassDataRate;
    if (Rate == 0) {
      Rate = (Outputs->DramType == DRAM_TYPE_DDR4) ? 1333 : 1067;
    }

    Outputs->DataRate   = Rate;
    Outputs->Tck        = GetTckForFrequency (Data, Rate);
    Outputs->ClockRatio = (UINT8)DataRateToRatio (Data, Rate, Outputs->RefClockSelector, Data->Inputs.Config.RefClockHz);
    Outputs->HalfRatio  = Saved->HalfRatioPass0;
  } else {
    Outputs->HalfRatio = Saved->HalfRatio;
  }

  return MRC_SUCCESS;
}

UINT32
EFIAPI
SaveTrainingData (
  IN MEMORY_INIT_DATA  *Data
  )
{
  SAVED_TRAINING_DATA  *Saved   = &Data->Saved;
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  BOOLEAN              Pass0Of2 = IsTwoPassMode (Data, 0);
  BOOLEAN              Pass1Of2 = IsTwoPassMode (Data, 1);

  // 1. A fresh record, except that the second of two passes adds to the first's.
  if (!Pass1Of2) {
    MRC_CALLS (Data)->Platform.SetMemory8 (Saved, sizeof (SAVED_TRAINING_DATA), 0);
  }

  // 2. The host bridge and the controller.
  Saved->CapabilityA      = ReadCapability (Data, HOST_BRIDGE_CAPABILITY_A);
  Saved->CapabilityB      = ReadCapability (Data, HOST_BRIDGE_CAPABILITY_B);
  Saved->ControllerStatus = Outputs->Controller.Status;
  Saved->ChannelCount     = Outputs->Controller.ChannelCount;

  // 3. Channels, DIMMs and what identifies each DIMM.
  for (UINT32 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    SAVED_CHANNEL   *To   = &Saved->Channel[Channel];
    CHANNEL_OUTPUT  *From = &Outputs->Controller.Channel[Channel];
    To->Status    = From->Status;
    To->DimmCount = From->DimmCount;
    To->RankMask  = From->RankMask;
    Copy (Data, To->Timing, From->Timing, sizeof (To->Timing));
    Copy (Data, To->Dimm, From->Dimm, sizeof (To->Dimm));
    for (UINT32 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      CONST UINT8        *Spd       = Data->Inputs.Channel[Channel].Dimm[Dimm].Spd;
      DIMM_SPD_IDENTITY  *Identity  = &To->Identity[Dimm];
      BOOLEAN            Ddr3Layout = (BOOLEAN)((Outputs->DramType == DRAM_TYPE_DDR3) || (Spd[2] == SPD_TYPE_LPDDR3_DDR3_LAYOUT));
      Identity->MemoryType = Spd[2];
      Identity->ModuleType = Spd[3];
      Identity->BusWidth   = Spd[Ddr3Layout ? 8 : 13];
      Copy (Data, Identity->Identity, Spd + IdentityOffset (Ddr3Layout), sizeof (Identity->Identity));
      Identity->MinimumTck = Spd[Ddr3Layout ? 12 : 18];
      Identity->Voltage    = Spd[Ddr3Layout ? 6 : 11];
    }
  }

  // 4. Per-profile values.
  for (UINT32 Profile = 0; Profile < MAX_PROFILE; Profile++) {
    Saved->Vdd[Profile] = Outputs->Vdd[Profile];
  }

  Saved->XmpTck[0] = Outputs->XmpTck[0];
  Saved->XmpTck[1] = Outputs->XmpTck[1];

  // 5-6. The trained registers.
  if (!Pass0Of2 && WalkSnapshot1 (Data, Saved->Snapshot1, FALSE)) {
    return MRC_FAILURE;
  }

  if (WalkSnapshot2 (Data, Pass1Of2 ? Saved->Snapshot3 : Saved->Snapshot2, FALSE)) {
    return MRC_FAILURE;
  }

  // 7. What the training ran on.
  GetMemoryInitVersion (Data, Saved->Version);
  Saved->SteppingCode      = Data->Inputs.SteppingCode;
  Saved->CpuFamily         = Data->Inputs.CpuFamily;
  Saved->CpuType           = Data->Inputs.CpuType;
  Saved->DataRate          = Outputs->DataRate;
  Saved->Tck               = Outputs->Tck;
  Saved->ClockRatio        = Outputs->ClockRatio;
  Saved->RefClockSelector  = Outputs->RefClockSelector;
  Saved->EccEnabled        = Outputs->EccEnabled;
  Saved->DramType          = Outputs->DramType;
  Saved->VendorQuirkA      = Outputs->VendorQuirkA;
  Saved->VendorQuirkB      = Outputs->VendorQuirkB;
  Saved->XmpProfileBits    = Outputs->XmpProfileBits;
  Saved->Lpddr3DensityFlag = Outputs->Lpddr3DensityFlag;
  Saved->GeneralOption     = Outputs->GeneralOption;
  Saved->OptionByte        = Outputs->OptionByte;
  Copy (Data, Saved->Values, Outputs->Values, sizeof (Saved->Values));
  if (Pass0Of2) {
    Saved->HalfRatioPass0 = Outputs->HalfRatio;
  } else {
    Saved->HalfRatio = Outputs->HalfRatio;
  }

  // 8-9. The policy it was trained with, and the record's own guard.
  Saved->ConfigCrc = ComputeCrc32 ((CONST UINT8 *)(UINTN)Data->Inputs.MemoryBlock, sizeof (MEMORY_CONFIG));
  Saved->Size      = SAVED_TRAINING_DATA_SIZE;
  Saved->Crc       = ComputeCrc32 ((CONST UINT8 *)Saved + SAVED_TRAINING_DATA_CRC_OFFSET, SAVED_TRAINING_DATA_CRC_LENGTH);
  return MRC_SUCCESS;
}

UINT32
EFIAPI
RestoreTrainingRegisters (
  IN MEMORY_INIT_DATA  *Data
  )
{
  SAVED_TRAINING_DATA  *Saved = &Data->Saved;

  if (WalkSnapshot1 (Data, Saved->Snapshot1, TRUE)) {
    return MRC_FAILURE;
  }

  if (WriteTrainingRegisterSnapshot (Data, IsTwoPassMode (Data, 1) ? Saved->Snapshot3 : Saved->Snapshot2)) {
    return MRC_FAILURE;
  }

  // The controller takes the restored values.
  RequestRegisterUpdate (Data);
  return MRC_SUCCESS;
}
