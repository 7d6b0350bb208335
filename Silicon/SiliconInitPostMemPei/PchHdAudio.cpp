/** @file
  HD Audio (31:3): the controller's set-up through a temporary BAR, codec
  discovery on the link, the link frequency each codec can follow, the
  board's verb tables sent to the codecs that match them, and the disable
  path when HD Audio is off or fails.
**/
#include "PchPostMem.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

#define HDA_DEVICE            31
#define HDA_FUNCTION          3
#define HDA_CONFIG(Register)  PCH_CONFIG (HDA_DEVICE, HDA_FUNCTION, Register)
#define HDA_PCR_PORT          0xD7

// Controller registers (offsets from the BAR).
#define HDA_GCAP_LINK0_RATE   0x04      ///< 16-bit
#define HDA_LINK0_RATE        0x06      ///< 16-bit
#define HDA_GCTL              0x08
#define HDA_WAKEEN            0x0C      ///< 16-bit
#define HDA_STATESTS          0x0E      ///< 16-bit
#define HDA_IC                0x60      ///< immediate command
#define HDA_IR                0x64      ///< immediate response
#define HDA_ICS               0x68      ///< immediate command status
#define HDA_LINK_CONTROL(L)   (0xC44 + 0x40 * (L))

#define HDA_GCTL_CRST         BIT0
#define HDA_ICS_BUSY          BIT0
#define HDA_ICS_VALID         BIT1
#define HDA_LINK_ENABLE       BIT16
#define HDA_LINK_ACTIVE       BIT23
#define HDA_SDI_MASK          0x7

// PCH_HDAUDIO_BLOCK option word (+0x1C) bits.
#define HDA_OPT_MODE_MASK     (BIT0 | BIT1)
#define HDA_OPT_DSP           BIT2
#define HDA_OPT_WAKE          BIT3
#define HDA_OPT_LINK_SHIFT    4
#define HDA_OPT_BIT6          BIT6
#define HDA_OPT_BIT7          BIT7
#define HDA_OPT_FREQ0_SHIFT   8
#define HDA_OPT_FREQ1_SHIFT   12
#define HDA_OPT_DSP_CLASS     BIT17
#define HDA_OPT_NO_DISPLAY    BIT18

#define HDA_WAIT_POLLS        200
#define HDA_WAIT_STEP_US      5

#pragma pack(push, 1)
/// PCH_HDAUDIO_BLOCK as the HD Audio step reads it.
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Options;           ///< +0x1C
  UINT8                Options1E[0x2C - 0x20];
  UINT16               DelayUs;           ///< +0x2C
  UINT8                Reserved2E;
  UINT8                VerbTableCount;    ///< +0x2F
  UINT32               VerbTables;        ///< +0x30, address of an array of HDA_VERB_TABLE_HEADER addresses
} PCH_HDAUDIO_BLOCK;
#pragma pack(pop)

STATIC_ASSERT (sizeof (PCH_HDAUDIO_BLOCK) == PCH_HDAUDIO_BLOCK_SIZE, "PCH_HDAUDIO_BLOCK size");
STATIC_ASSERT (OFFSET_OF (PCH_HDAUDIO_BLOCK, DelayUs) == 0x2C, "PCH_HDAUDIO_BLOCK.DelayUs");
STATIC_ASSERT (OFFSET_OF (PCH_HDAUDIO_BLOCK, VerbTableCount) == 0x2F, "PCH_HDAUDIO_BLOCK.VerbTableCount");
STATIC_ASSERT (OFFSET_OF (PCH_HDAUDIO_BLOCK, VerbTables) == 0x30, "PCH_HDAUDIO_BLOCK.VerbTables");

EFI_STATUS
EFIAPI
WaitRegisterBits (
  IN UINT32  Register,
  IN UINT32  Mask,
  IN UINT32  Value
  )
{
  for (UINT32 Poll = 0; Poll < HDA_WAIT_POLLS; Poll++) {
    if ((MmioRead32 (Register) & Mask) == Value) {
      return EFI_SUCCESS;
    }

    MicroSecondDelay (HDA_WAIT_STEP_US);
  }

  return EFI_TIMEOUT;
}

/// Sends one verb through the immediate command interface; with
/// WantResponse the codec's answer replaces *Verb.
STATIC
EFI_STATUS
SendCodecVerb (
  IN     UINT32   M,
  IN OUT UINT32   *Verb,
  IN     BOOLEAN  WantResponse
  )
{
  if (EFI_ERROR (WaitRegisterBits (M + HDA_ICS, HDA_ICS_BUSY, 0))) {
    return EFI_DEVICE_ERROR;
  }

  MmioWrite32 (M + HDA_IC, *Verb);
  MmioOr32 (M + HDA_ICS, HDA_ICS_BUSY | HDA_ICS_VALID);
  if (EFI_ERROR (WaitRegisterBits (M + HDA_ICS, HDA_ICS_BUSY, 0))) {
    MmioAnd32 (M + HDA_ICS, ~(UINT32)HDA_ICS_BUSY);
    return EFI_TIMEOUT;
  }

  if (WantResponse) {
    if ((MmioRead32 (M + HDA_ICS) & HDA_ICS_VALID) == 0) {
      return EFI_DEVICE_ERROR;
    }

    *Verb = MmioRead32 (M + HDA_IR);
  }

  return EFI_SUCCESS;
}

/// The first verb table (in array order, missing entries skipped) for this
/// codec's id, revision and SDI; 0xFF in a table's revision or SDI matches
/// any.
STATIC
CONST HDA_VERB_TABLE_HEADER *
FindVerbTable (
  IN CONST PCH_HDAUDIO_BLOCK  *Block,
  IN UINT32                   Id,
  IN UINT8                    Revision,
  IN UINT8                    Sdi
  )
{
  if (Block->VerbTables == 0) {
    return NULL;
  }

  CONST UINT32  *Tables = (CONST UINT32 *)(UINTN)Block->VerbTables;
  for (UINT32 Index = 0; Index < Block->VerbTableCount; Index++) {
    CONST HDA_VERB_TABLE_HEADER  *Table = (CONST HDA_VERB_TABLE_HEADER *)(UINTN)Tables[Index];
    if (Table == NULL) {
      continue;
    }

    if ((((UINT32)Table->VendorId << 16) | Table->DeviceId) != Id) {
      continue;
    }

    if (((Table->Revision == 0xFF) || (Table->Revision == Revision)) &&
        ((Table->SdiNumber == 0xFF) || (Table->SdiNumber == Sdi)))
    {
      return Table;
    }
  }

  return NULL;
}

/// Link capabilities of the codec on SDI s: its supported frequencies
/// (bits 0-4).
STATIC
EFI_STATUS
GetCodecLinkCaps (
  IN  UINT32  M,
  IN  UINT32  Sdi,
  OUT UINT32  *Caps
  )
{
  UINT32  Verb = (Sdi << 28) | 0xF0016;
  if (EFI_ERROR (SendCodecVerb (M, &Verb, TRUE))) {
    return EFI_NO_RESPONSE;
  }

  UINT32  Needed = (Sdi == 2) ? BIT4 : BIT2;
  if ((Verb == 0) || ((Verb & Needed) == 0)) {
    return EFI_UNSUPPORTED;
  }

  *Caps = Verb & 0x1F;
  return EFI_SUCCESS;
}

/// The frequency the codec on SDI s runs its link at (lowest set bit of
/// the frequency verb's answer).
STATIC
EFI_STATUS
GetCodecLinkFrequency (
  IN  UINT32  M,
  IN  UINT32  Sdi,
  OUT UINT32  *Frequency
  )
{
  UINT32      Verb   = (Sdi << 28) | 0xF3700;
  EFI_STATUS  Status = SendCodecVerb (M, &Verb, TRUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINT32 Bit = 0; Bit < 5; Bit++) {
    if ((Verb & (1U << Bit)) != 0) {
      *Frequency = Bit;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

/// Moves link 0 (codec link) or link 1 (display link) to frequency F.
STATIC
EFI_STATUS
SetHdaLinkFrequency (
  IN UINT32   M,
  IN UINT32   C,
  IN UINT32   Link,
  IN UINT32   F,
  IN BOOLEAN  Flag
  )
{
  if (Link > 1) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  R = M + HDA_LINK_CONTROL (Link);
  MmioAnd32 (R, ~(UINT32)HDA_LINK_ENABLE);
  if (EFI_ERROR (WaitRegisterBits (R, HDA_LINK_ACTIVE, 0))) {
    return EFI_NOT_READY;
  }

  if (Link == 0) {
    UINT16  Rate4 = 0x3C, Rate6 = 0x1C;
    if (F == 0) {
      Rate4 = 0x0D;
      Rate6 = 5;
    } else if (F == 1) {
      Rate4 = 0x1C;
      Rate6 = 0x0D;
    }

    MmioWrite16 (M + HDA_GCAP_LINK0_RATE, Rate4);
    MmioWrite16 (M + HDA_LINK0_RATE, Rate6);
  } else {
    if (EFI_ERROR (SetDisplayAudioCodecState (F, Flag))) {
      return EFI_DEVICE_ERROR;
    }

    if (F == 3) {
      PciExpressAndThenOr32 (C + 0xC0, ~(UINT32)BIT12, Flag ? BIT12 : 0);
    } else if (F == 4) {
      PciExpressAnd32 (C + 0xC0, ~(UINT32)BIT12);
    } else {
      return EFI_UNSUPPORTED;
    }
  }

  MmioAndThenOr32 (R, ~(UINT32)0xF, F);
  MmioOr32 (R, HDA_LINK_ENABLE);
  return WaitRegisterBits (R, HDA_LINK_ACTIVE, HDA_LINK_ACTIVE);
}

/// Runs the codec on SDI s at the frequency the policy asks for when it
/// can; a codec that does not follow gets its link back at the default.
STATIC
EFI_STATUS
MatchCodecLinkFrequency (
  IN CONST PCH_HDAUDIO_BLOCK  *Block,
  IN UINT32                   M,
  IN UINT32                   C,
  IN UINT32                   Sdi
  )
{
  UINT32  Link, Target;
  if (Sdi <= 1) {
    Link   = 0;
    Target = (Block->Options >> HDA_OPT_FREQ0_SHIFT) & 0xF;
    MmioWrite16 (M + HDA_LINK0_RATE, 0x1C);
  } else if (Sdi == 2) {
    Link   = 1;
    Target = (Block->Options >> HDA_OPT_FREQ1_SHIFT) & 0xF;
    if (PciExpressRead16 (PCH_CONFIG (2, 0, 0)) == 0xFFFF) {
      return EFI_NOT_STARTED;
    }
  } else {
    return EFI_INVALID_PARAMETER;
  }

  UINT32      Caps    = 0;
  UINT32      Current = 0;
  EFI_STATUS  Status  = GetCodecLinkCaps (M, Sdi, &Caps);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = GetCodecLinkFrequency (M, Sdi, &Current);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Current == Target) || (Target > 4) || ((Caps & (1U << Target)) == 0)) {
    return EFI_SUCCESS;
  }

  BOOLEAN  Flag = (((CONST UINT8 *)Block)[0x1E] & BIT0) != 0;
  Status = SetHdaLinkFrequency (M, C, Link, Target, Flag);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  MicroSecondDelay (Block->DelayUs);
  Status = GetCodecLinkFrequency (M, Sdi, &Current);
  if (!EFI_ERROR (Status) && (Current == Target)) {
    return EFI_SUCCESS;
  }

  (VOID)SetHdaLinkFrequency (M, C, Link, (Link == 0) ? 2 : 4, Flag);
  return EFI_DEVICE_ERROR;
}

/// Brings the link out of reset, finds the codecs and sends each its
/// verb table.
STATIC
EFI_STATUS
InitHdaCodecs (
  IN CONST PCH_HDAUDIO_BLOCK  *Block,
  IN UINT32                   C,
  IN UINT32                   M
  )
{
  PchProgress (0x0F);
  MmioOr32 (M + HDA_GCTL, HDA_GCTL_CRST);
  EFI_STATUS  Status = WaitRegisterBits (M + HDA_GCTL, HDA_GCTL_CRST, HDA_GCTL_CRST);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  MmioOr16 (M + HDA_STATESTS, HDA_SDI_MASK);
  MmioAnd32 (M + HDA_GCTL, ~(UINT32)HDA_GCTL_CRST);
  Status = WaitRegisterBits (M + HDA_GCTL, HDA_GCTL_CRST, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  MmioOr32 (M + HDA_GCTL, HDA_GCTL_CRST);
  MicroSecondDelay (Block->DelayUs);
  Status = WaitRegisterBits (M + HDA_GCTL, HDA_GCTL_CRST, HDA_GCTL_CRST);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The codecs announce themselves in STATESTS: take the answer once it
  // is non-zero and the same twice in a row.
  UINT16  Present  = 0;
  UINT16  Previous = 0;
  for (UINT32 Poll = 0; Poll < HDA_WAIT_POLLS; Poll++) {
    Present = (UINT16)(MmioRead16 (M + HDA_STATESTS) & HDA_SDI_MASK);
    if ((Present != 0) && (Present == Previous)) {
      break;
    }

    Previous = Present;
    MicroSecondDelay (HDA_WAIT_STEP_US);
  }

  if (Present == 0) {
    PchProgress (0x10);
    MmioAnd32 (M + HDA_GCTL, ~(UINT32)HDA_GCTL_CRST);
    return EFI_DEVICE_ERROR;
  }

  if ((Block->Options & HDA_OPT_WAKE) != 0) {
    PciExpressOr32 (C + 0x54, BIT8);
    MmioOr16 (M + HDA_WAKEEN, Present);
  }

  for (UINT32 Sdi = 0; Sdi <= 2; Sdi++) {
    if ((Present & (1U << Sdi)) == 0) {
      continue;
    }

    UINT32  Id = (Sdi << 28) | 0xF0000;
    Status = SendCodecVerb (M, &Id, TRUE);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    UINT32  Revision = (Sdi << 28) | 0xF0002;
    Status = SendCodecVerb (M, &Revision, TRUE);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    (VOID)MatchCodecLinkFrequency (Block, M, C, Sdi);

    CONST HDA_VERB_TABLE_HEADER  *Table = FindVerbTable (Block, Id, (UINT8)(Revision >> 8), (UINT8)Sdi);
    if (Table == NULL) {
      continue;
    }

    CONST UINT32  *Verbs = (CONST UINT32 *)(Table + 1);
    for (UINT32 Index = 0; Index < Table->VerbCount; Index++) {
      UINT32  Verb = Verbs[Index] | (Sdi << 28);
      if (EFI_ERROR (SendCodecVerb (M, &Verb, FALSE))) {
        break;
      }
    }
  }

  return EFI_SUCCESS;
}

/// The HD Audio controller's set-up with its BAR at M; the codec result.
STATIC
EFI_STATUS
ConfigureHdAudioController (
  IN CONST PCH_HDAUDIO_BLOCK  *Block,
  IN UINT32                   C,
  IN UINT32                   M
  )
{
  UINT32  Options = Block->Options;

  PciExpressWrite32 (C + 0x10, M);
  PciExpressWrite32 (C + 0x14, 0);
  PciExpressOr16 (C + 0x04, BIT1);

  UINT32  DspBits = 4;
  if ((Options & HDA_OPT_DSP) != 0) {
    DspBits = 0;
    if ((Options & HDA_OPT_DSP_CLASS) != 0) {
      PciExpressWrite8 (C + 0x09, 0x80);
    } else {
      PciExpressWrite8 (C + 0x0A, 1);
    }

    MmioOr32 (M + 0x804, BIT30);
  }

  PciExpressWrite16 (C + 0x52, (UINT16)((PciExpressRead16 (C + 0x52) & 0x7FF) | 0xC000));
  ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x610, 0x0380FFFF, 0xFC1E0000);
  ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x614, 0xFFFFC0FF, 0x1E00);
  ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x618, 0xFFFFF0E0, 0x11D);

  PciExpressAnd32 (C + 0x48, ~(UINT32)BIT18);
  PciExpressAndThenOr32 (C + 0xC0, 0xFEFFFFFF, 0x600);
  PciExpressAndThenOr32 (C + 0xC4, 0xF7FFFFFF, 0x4800000);
  PciExpressAndThenOr32 (C + 0xC8, 0xFFEFFFFF, 0x200000);
  PciExpressOr32 (C + 0xD0, 0x300000);

  if ((Options & HDA_OPT_NO_DISPLAY) == 0) {
    (VOID)EnableDisplayAudioPowerWell ();
  } else {
    ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x534, 0xFFFFFFFF, 4);
  }

  EFI_STATUS  Result;
  if (QueryPchSeries () == PCH_SERIES_H) {
    Result = InitHdaCodecs (Block, C, M);
  } else {
    UINT32  LinkMode = (Options >> HDA_OPT_LINK_SHIFT) & 3;
    if (LinkMode <= 1) {
      ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x61C, 0xFFFFFCFF, (LinkMode == 1) ? 0x100 : 0);
      Result = InitHdaCodecs (Block, C, M);
    } else if (LinkMode == 3) {
      ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x61C, 0xFFFFFFFF, 0x300);
      MmioOr32 (M + HDA_GCTL, HDA_GCTL_CRST);
      Result = WaitRegisterBits (M + HDA_GCTL, HDA_GCTL_CRST, HDA_GCTL_CRST);
    } else {
      Result = EFI_INVALID_PARAMETER;
    }
  }

  if ((Options & HDA_OPT_BIT6) != 0) {
    ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x61C, 0xFFFFFFFF, 2);
  }

  if ((Options & HDA_OPT_BIT7) != 0) {
    PciExpressOr32 (C + 0xC4, BIT24);
    ModifyPchSidebandReg32 (HDA_PCR_PORT, 0xE4, 0xFFFFFFFF, 2);
  }

  MmioAndThenOr8 (M + 0x1048, 0xA9, 0x29);
  MmioAndThenOr8 (M + 0x104B, 0xF8, 0x28);
  ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x628, 0xFFFFFF8F, 0x60);
  ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x530, 0xFFFFFFD7, DspBits | 0x10);

  PciExpressAnd16 (C + 0x04, (UINT16)~BIT1);
  PciExpressWrite32 (C + 0x10, 0);
  PciExpressWrite32 (C + 0x14, 0);
  return Result;
}

/// Puts HD Audio in D3 and switches it off in the PMC and the fabric.
STATIC
VOID
DisableHdAudio (
  IN UINT32  C
  )
{
  PciExpressOr32 (C + 0x54, BIT0 | BIT1);

  UINT32  Pwrm = 0;
  if (!EFI_ERROR (ReadPwrmBase (&Pwrm)) && (Pwrm != 0)) {
    MmioOr32 (Pwrm + 0x628, BIT23);
  }

  if (!EFI_ERROR (ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x530, 0xFFFFFFF7, 0)) &&
      !EFI_ERROR (ModifyPchSidebandReg32 (HDA_PCR_PORT, 0x530, 0xFFFFFFDF, 0x15)))
  {
    ModifyPchSidebandReg32 (0xBC, 0x191C, 0xFFFFFFFF, 0x100);
  }
}

VOID
EFIAPI
ConfigureHdAudio (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  CONST PCH_HDAUDIO_BLOCK  *Block = (CONST PCH_HDAUDIO_BLOCK *)FindPchBlock (Post, &gPchHdAudioBlockGuid);
  UINT32                   C      = HDA_CONFIG (0);
  if ((Block == NULL) || (PciExpressRead16 (C) == 0xFFFF)) {
    return;
  }

  UINT32  Mode = Block->Options & HDA_OPT_MODE_MASK;
  if (Mode == 0) {
    DisableHdAudio (C);
    return;
  }

  if (EFI_ERROR (ConfigureHdAudioController (Block, C, TempMmio)) && (Mode == 2)) {
    DisableHdAudio (C);
  }
}
