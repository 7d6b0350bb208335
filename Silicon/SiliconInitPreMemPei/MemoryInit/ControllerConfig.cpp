/** @file
  The controller's configuration registers and its address decoder: which
  channel is the larger one, channel hashing and stacking, each channel's
  DIMM sizes, widths, ranks and interleave; plus the per-channel writers
  of the MR2 shadow and the per-rank latencies that later steps call
  whenever they change a cached value.
**/
#include "MemoryInit.h"

// Channel 1's copy of a per-channel register lies one stride above channel 0's, so MC_WIDTH_CONFIG
// for channel 1 is at 0x4610. The bank map and the MAD registers are packed more tightly and use
// their own steps of 8 and 4 bytes.
#define MC_CHANNEL_STRIDE       0x400
#define MC_BROADCAST            0x4C00

#define MC_DRAM_CONFIG          0x401C
#define MC_ROUND_TRIP_LATENCY   0x4020
#define MC_IO_LATENCY           0x4024
#define MC_WIDTH_CONFIG         0x4210
#define MC_MR2_SHADOW           0x424C
#define MC_BANK_MAP             0x4980
#define MC_CHANNEL_OPTIONS      0x4C28

#define MAD_INTER_CHANNEL       0x5000
#define MAD_INTRA_CHANNEL       0x5004
#define MAD_DIMM                0x500C
#define CHANNEL_HASH            0x5024

#define ECC_DECODER_DELAY       0x60

STATIC
BOOLEAN
IsDimmPopulated (
  IN CONST DIMM_OUTPUT  *Dimm
  )
{
  return (BOOLEAN)(Dimm->Status == DIMM_STATUS_PRESENT);
}

VOID
EFIAPI
ProgramControllerConfig (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_INPUTS   *Inputs   = &Data->Inputs;
  MEMORY_INIT_OUTPUTS  *Outputs  = &Data->Outputs;
  UINT32               DramType  = Outputs->DramType;

  // These three are read-modify-writes that keep the other bits. The second forces the low five
  // bits of 0x5018 to 10011, since 0x13 sets bits 0, 1 and 4 after bits 2 and 3 are cleared.
  McWrite32 (Data, 0x501C, McRead32 (Data, 0x501C) & ~(BIT4 | BIT5));
  McWrite32 (Data, 0x5018, (McRead32 (Data, 0x5018) & ~(BIT2 | BIT3)) | 0x13);
  McWrite32 (Data, 0x5138, McRead32 (Data, 0x5138) | 0x2400);

  UINT32  Options = ((Inputs->CpuFamily == 0x406E0) && (Inputs->CpuStepping <= 1)) ? 0x10 : 0;
  // Bit 12 stays set unless the I/O option of the DRAM type is on: the
  // DDR3 or DDR4 option byte of the inputs, or on LPDDR3 the high-speed
  // option the memory options chose (the same options that decide the
  // lanes' 0x1C20 bits when the DRAMs are first initialised).
  BOOLEAN  IoOption;
  if (DramType == DRAM_TYPE_LPDDR3) {
    IoOption = (BOOLEAN)(Outputs->ControllerOption != 0);
  } else if (DramType == DRAM_TYPE_DDR3) {
    IoOption = (BOOLEAN)(Inputs->Ddr3IoOption != 0);
  } else {
    IoOption = (BOOLEAN)(Inputs->Ddr4IoOption != 0);
  }

  Options |= IoOption ? 0 : BIT12;
  if (DramType == DRAM_TYPE_LPDDR3) {
    Options |= BIT22;
  } else if ((DramType == DRAM_TYPE_DDR4) && ((Inputs->Config.Flags2 & MEMORY_FLAG2_DDR4_OPTION) != 0)) {
    Options |= BIT22;
  }

  // Options is built from zero and written whole, so a bit not chosen above ends up clear whatever
  // the register held before.
  McWrite32 (Data, MC_CHANNEL_OPTIONS, Options);
  McWrite64 (Data, 0x4C68, 0x383F2838, 0x00401010);
  McWrite64 (Data, 0x5130, 0xA0B401C2, 0x000F0B05);
  McWrite32 (Data, 0x4C2C, 4);
  McWrite32 (Data, 0x4C3C, 0x600040);

  // Starts at 16, the full DDR4 count of four groups of four banks, and drops to the smallest
  // product found on a usable DIMM. A DDR4 x16 part with two groups of four gives 8.
  UINT8  SmallestBanks = 16;
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (!IsChannelPresent (Outputs, Channel)) {
      continue;
    }

    CHANNEL_OUTPUT  *Ch     = &Outputs->Controller.Channel[Channel];
    UINT32          Offset  = MC_CHANNEL_STRIDE * Channel;
    // With a type code below 8 the XOR acts as an OR: 0x38 stays set and the code lands in the low
    // three bits. LPDDR3 takes a fixed value instead.
    UINT32          Config  = (DramType == DRAM_TYPE_LPDDR3) ? 0x3E : (0x38 ^ DramType);
    for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      DIMM_OUTPUT  *D = &Ch->Dimm[Dimm];
      // Bit 2 * Dimm is the DIMM's first rank, mask 0x1 for DIMM 0 and 0x4 for DIMM 1. A present
      // DIMM whose first rank is masked off adds nothing to the register.
      if (!IsDimmPopulated (D) || ((Ch->RankMask & (1U << (2 * Dimm))) == 0)) {
        continue;
      }

      if (D->AddressMirror != 0) {
        Config |= 1U << (8 + Dimm);
      }

      if (D->DeviceWidth == 8) {
        Config |= 1U << (10 + Dimm);
      }

      UINT8  Banks = (UINT8)(D->Banks * D->BankGroups);
      if (Banks < SmallestBanks) {
        SmallestBanks = Banks;
      }
    }

    // The code goes in at bit 12. DDR3 at 1600 gives 0x1000 and at 1867 gives 0x2000, while DDR4
    // gives 0x4000 at any rate.
    UINT32  Burst = (DramType == DRAM_TYPE_DDR4) ? 4 : (DramType == DRAM_TYPE_LPDDR3) ? 2
                    : ((Outputs->DataRate < 1867) ? 1 : 2);
    Config |= (Burst << 12) | BIT23 | BIT26;
    // Bit 28 is set just for the first pass of a two-pass run, so this function has to run again
    // in the second pass to drop it.
    if ((Inputs->Config.PassMode == PASS_MODE_TWO_PASSES) && (MRC_STATUS (Data)->Pass == 0)) {
      Config |= BIT28;
    }

    McWrite32 (Data, MC_DRAM_CONFIG + Offset, Config);
    // Each nibble maps one bank. With 16 banks the map is the identity; with fewer, the upper half
    // repeats banks 0 to 7 so that no entry points at a bank the DRAM lacks.
    if (DramType == DRAM_TYPE_DDR4) {
      McWrite64 (Data, MC_BANK_MAP + 8 * Channel, 0x76543210, (SmallestBanks == 16) ? 0xFEDCBA98 : 0x76543210);
    }
  }
}

// Adds up the populated DIMMs in megabytes. An absent channel gives 0, which lets
// ProgramChannelDecoder compare the two channels without a special case for a single one.
STATIC
UINT32
ChannelSize (
  IN MEMORY_INIT_OUTPUTS  *Outputs,
  IN UINT8                Channel
  )
{
  if (!IsChannelPresent (Outputs, Channel)) {
    return 0;
  }

  UINT32  Size = 0;
  for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
    CONST DIMM_OUTPUT  *D = &Outputs->Controller.Channel[Channel].Dimm[Dimm];
    if (IsDimmPopulated (D)) {
      Size += D->SizeMb;
    }
  }

  return Size;
}

// Compares the two channel sizes, records the result in SmallerChannel for later readers, and
// writes the hash and inter-channel registers. It can also change the input configuration, because
// a half-memory request that the sizes don't allow is cleared there.
VOID
EFIAPI
ProgramChannelDecoder (
  IN MEMORY_INIT_DATA  *Data
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  MEMORY_CONFIG        *Config  = &Data->Inputs.Config;
  UINT32               Size0    = ChannelSize (Outputs, 0);
  UINT32               Size1    = ChannelSize (Outputs, 1);
  UINT32               Inter    = Outputs->DramType & 3;
  UINT32               Smaller;

  // Bit 4 means that channel 1 is the larger. Equal sizes take the other branch, so channel 1 is
  // then marked as the smaller one.
  if (Size0 < Size1) {
    Inter  |= BIT4;
    Smaller = Size0;
    Outputs->Controller.Channel[0].SmallerChannel = 1;
    Outputs->Controller.Channel[1].SmallerChannel = 0;
  } else {
    Smaller = Size1;
    Outputs->Controller.Channel[0].SmallerChannel = 0;
    Outputs->Controller.Channel[1].SmallerChannel = 1;
  }

  // The smaller channel's size in whole gigabytes, rounded down, in seven bits from bit 12: 4096
  // MB becomes 0x4000, and anything below 1 GB becomes 0.
  Inter |= ((Smaller / 1024) & 0x7F) << 12;

  UINT32  Hash = 0;
  // Out-of-range settings are clamped to their field widths, not rejected. The 0x10 beside the low
  // bit lands on bit 28, so a low bit of 3 with mask 0x30 gives 0x13000C00.
  if ((Config->Flags & MEMORY_FLAG_CHANNEL_HASH) != 0) {
    UINT32  Low  = (Config->HashLowBit > 7) ? 7 : Config->HashLowBit;
    UINT32  Mask = (Config->HashMask > 0x3FFF) ? 0x3FFF : Config->HashMask;
    Hash = ((Low | 0x10) << 24) | (Mask << 6);
  }

  if ((Config->Flags & MEMORY_FLAG_HALF_MEMORY) != 0) {
    // Needs equal channels. When they match, bit 28 of the hash register is set even if hashing is
    // off; when they differ, the flag is dropped so that later code sees the mode as disabled.
    if (Size0 == Size1) {
      Inter |= BIT8 | (((HighestSetBit (Size0) - 3) & 7) << 24);
      Hash  |= BIT28;
    } else {
      Config->Flags &= ~MEMORY_FLAG_HALF_MEMORY;
    }
  }

  McWrite32 (Data, CHANNEL_HASH, Hash);
  McWrite32 (Data, MAD_INTER_CHANNEL, Inter);
}

/// One DIMM's fields of the DIMM register, before shifting to L or S.
STATIC
UINT32
DimmFields (
  IN MEMORY_INIT_OUTPUTS  *Outputs,
  IN CONST DIMM_OUTPUT    *D
  )
{
  // Zero leaves this DIMM's half of the register empty, which is how a missing DIMM is described.
  if (!IsDimmPopulated (D) || (D->RankCount == 0)) {
    return 0;
  }

  // The size is in whole gigabytes, capped at 63 so that it can't spill into the flag bits from
  // bit 8 up. An 8 GB DIMM with two ranks of x16 devices gives 8 + 0x400 + 0x100 = 0x508.
  UINT32  Gb     = D->SizeMb / 1024;
  UINT32  Fields = (Gb > 63) ? 63 : Gb;
  if (D->RankCount == 2) {
    Fields |= BIT10;
  }

  if (D->DeviceWidth == 16) {
    Fields |= BIT8;
  } else if (D->DeviceWidth >= 32) {
    Fields |= BIT9;
  }

  if ((Outputs->DramType == DRAM_TYPE_DDR3) && (D->DensityCode == 5)) {
    Fields |= BIT11;
  }

  return Fields;
}

// Gives the same width classes as bits 8 and 9 of DimmFields, but as a plain number: 1 for x16, 2
// for x32 and wider, 0 otherwise.
STATIC
UINT32
WidthCode (
  IN CONST DIMM_OUTPUT  *D
  )
{
  return (D->DeviceWidth == 16) ? 1 : (D->DeviceWidth >= 32) ? 2 : 0;
}

VOID
EFIAPI
ProgramDimmDecoder (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  MEMORY_INIT_OUTPUTS  *Outputs = &Data->Outputs;
  CHANNEL_OUTPUT       *Ch      = &Outputs->Controller.Channel[Channel];
  UINT32               Size0    = IsDimmPopulated (&Ch->Dimm[0]) ? Ch->Dimm[0].SizeMb : 0;
  UINT32               Size1    = IsDimmPopulated (&Ch->Dimm[1]) ? Ch->Dimm[1].SizeMb : 0;
  // L is the index of the larger DIMM, and a tie keeps DIMM 0. Its fields go in the low half of
  // the DIMM register and the other's in the high half, with bit 0 of Intra telling the decoder
  // which slot L is. With 8 GB in slot 0 and 16 GB in slot 1, L is 1.
  UINT8                L        = (Size1 > Size0) ? 1 : 0;
  UINT32               Flags    = Data->Inputs.Config.Flags;

  UINT32  Dimms = DimmFields (Outputs, &Ch->Dimm[L]) | (DimmFields (Outputs, &Ch->Dimm[1 - L]) << 16);
  UINT32  Intra = L;
  if ((Flags & MEMORY_FLAG_DIMM_INTERLEAVE) != 0) {
    Intra |= BIT4;
  }

  if ((Flags & MEMORY_FLAG_ENHANCED_INTERLEAVE) != 0) {
    Intra |= BIT8;
  }

  // The delay runs before this channel's decoder registers are written, and so once for each
  // present channel when ECC is on.
  if (Outputs->EccEnabled != 0) {
    Intra |= BIT12;
    McDelay (Data, ECC_DECODER_DELAY);
  }

  McWrite32 (Data, MAD_DIMM + 4 * Channel, Dimms);
  McWrite32 (Data, MAD_INTRA_CHANNEL + 4 * Channel, Intra);

  // Unlike the DIMM register this one goes by slot, not by size: DIMM 0 fills bits 0 to 3 and DIMM
  // 1 bits 4 to 7, each code written twice. DDR4 with x16 in slot 0 and x8 in slot 1 gives
  // 0x1200D05.
  if (Outputs->DramType != DRAM_TYPE_DDR3) {
    UINT32  Width = (Outputs->DramType == DRAM_TYPE_DDR4) ? 0x1200D00 : 0x200D00;
    UINT32  Code0 = WidthCode (&Ch->Dimm[0]);
    UINT32  Code1 = WidthCode (&Ch->Dimm[1]);
    Width |= Code0 | (Code0 << 2) | (Code1 << 4) | (Code1 << 6);
    McWrite32 (Data, MC_WIDTH_CONFIG + MC_CHANNEL_STRIDE * Channel, Width);
  }
}

VOID
EFIAPI
ProgramAddressDecoder (
  IN MEMORY_INIT_DATA  *Data
  )
{
  ProgramChannelDecoder (Data);
  for (UINT8 Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    if (IsChannelPresent (&Data->Outputs, Channel)) {
      ProgramDimmDecoder (Data, Channel);
    }
  }
}

// Replaces the low 14 bits of the channel's shadow with Value and keeps the bits above them,
// adding bit 14 or 15 for a DIMM with extended-temperature double refresh but no automatic self
// refresh. An index out of range returns without touching the register.
VOID
EFIAPI
ProgramMr2Shadow (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel,
  IN UINT8             Dimm,
  IN UINT16            Value
  )
{
  if ((Channel >= MAX_CHANNEL) || (Dimm >= MAX_DIMM)) {
    return;
  }

  CONST DIMM_OUTPUT  *D      = &Data->Outputs.Controller.Channel[Channel].Dimm[Dimm];
  UINT32             Offset  = MC_MR2_SHADOW + MC_CHANNEL_STRIDE * Channel;
  UINT32             Shadow  = McRead32 (Data, Offset);
  if ((D->ExtTempDoubleRefresh != 0) && (D->AutoSelfRefresh == 0)) {
    Shadow |= 1U << (14 + Dimm);
  }

  Shadow = (Shadow & ~0x3FFFU) | (Value & 0x3FFF);
  McWrite32 (Data, Offset, Shadow);
}

// Rebuilds the whole register from the cached latencies, so a caller must update the cache first.
// Each rank has its own byte and is capped at 127: latencies 40 and 42 on ranks 0 and 1, with zero
// elsewhere, give 0x2A28.
VOID
EFIAPI
ProgramRoundTripLatency (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  CONST CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32                  Value  = 0;
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT32  Latency = (T->RoundTripLatency[Rank] > 127) ? 127 : T->RoundTripLatency[Rank];
    Value |= Latency << (8 * Rank);
  }

  McWrite32 (Data, MC_ROUND_TRIP_LATENCY + MC_CHANNEL_STRIDE * Channel, Value);
}

// Packs one nibble per rank, capped at 15, and the round-trip compensation from bit 16, capped at
// 127, with bits 25 to 27 set each time. Latencies 5 and 6 on ranks 0 and 1 with compensation 25
// give 0x0E190065. The caps stop one value from running into its neighbour.
VOID
EFIAPI
ProgramIoLatency (
  IN MEMORY_INIT_DATA  *Data,
  IN UINT8             Channel
  )
{
  CONST CHANNEL_TRAINING  *T     = &Data->Outputs.Controller.Channel[Channel].Training;
  UINT32                  Value  = BIT25 | BIT26 | BIT27;
  for (UINT8 Rank = 0; Rank < MAX_RANK; Rank++) {
    UINT32  Latency = (T->IoLatency[Rank] > 15) ? 15 : T->IoLatency[Rank];
    Value |= Latency << (4 * Rank);
  }

  Value |= ((T->RoundTripComp > 127) ? 127 : T->RoundTripComp) << 16;
  McWrite32 (Data, MC_IO_LATENCY + MC_CHANNEL_STRIDE * Channel, Value);
}
