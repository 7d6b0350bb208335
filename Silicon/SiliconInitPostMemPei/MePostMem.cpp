/** @file
  Management engine after memory: the ME status word, which ME PCI
  functions stay visible, the snapshot of the HECI functions' status
  registers, and at end of PEI the S3 wake of the HECI functions or the
  copies of the ME policy blocks.
**/
#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/MeMessage.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>

// Decides which ME functions survive into the OS and records their state on the way.
// RunMePostMemSteps works out whether HECI3 is kept and passes that to ConfigureMeDevices, which
// merges it with the word from GetMeStatus and the policy options into one hide mask. The status
// registers are saved to a HOB before DisableMeDevice is called for the unwanted functions.
// RunMeEndOfPei is a separate, later entry that takes one of two paths depending on the boot mode.
// Policy is looked up afresh through FindMePolicyBlock and MeBlockOptions at each use, so no
// pointer to it is held between calls.
#define HECI_CONFIG(Function, Register)  PCI_EXPRESS_LIB_ADDRESS (0, HECI_DEVICE, Function, Register)

// The payload record's item 0x12 field (firmware capabilities): bit 4 keeps HECI3.
#define ME_PAYLOAD_FWCAPS_OFFSET     0x08
#define ME_FWCAPS_KEEP_HECI3         BIT4
// Its item 0x18 field and valid byte: bit 0 is the ME's rule 0x30 setting.
#define ME_PAYLOAD_ITEM18_OFFSET     0x48
#define ME_PAYLOAD_ITEM18_VALID      0x4C

// ME firmware type 2: the ME runs no firmware that answers the BIOS payload request.
#define ME_FIRMWARE_TYPE_OTHER       2

#define PWRM_ME_FUNCTION_DISABLE     0x620
#define FABRIC_PORT                  0xBA

// The position in this array is also the index of the HOB entries and of the BAR, command and
// presence arrays in WakeHeciFunctionsOnS3, so the order must stay the same in all of them.
STATIC CONST UINT32  mStatusFunctions[ME_FW_STATUS_HOB_ENTRY_COUNT] = { 0, 1, 4 };
STATIC CONST UINT16  mStatusRegisters[6] = {
  HECI_STATUS1, HECI_STATUS2, HECI_STATUS3, HECI_STATUS4, HECI_STATUS5, HECI_STATUS6
};

ME_MESSAGE_PPI *
EFIAPI
LocateMeMessagePpi (
  VOID
  )
{
  ME_MESSAGE_PPI  *Ppi = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gMeMessagePpiGuid, 0, NULL, (VOID **)&Ppi))) {
    return NULL;
  }

  return Ppi;
}

/// The block Guid of the policy PPI PpiGuid, or NULL.
UINT8 *
EFIAPI
FindMePolicyBlock (
  IN CONST EFI_GUID  *PpiGuid,
  IN CONST EFI_GUID  *Guid
  )
{
  POLICY_BLOCK_TABLE  *Table = NULL;
  VOID                *Block = NULL;
  // A missing PPI, a null table and a missing block all end as NULL, so callers need a single
  // test.
  if (EFI_ERROR (PeiServicesLocatePpi (PpiGuid, 0, NULL, (VOID **)&Table)) || (Table == NULL)) {
    return NULL;
  }

  if (EFI_ERROR (FindPolicyBlock (Table, Guid, &Block))) {
    return NULL;
  }

  return (UINT8 *)Block;
}

/// The option dword at +0x1C of an ME block; a missing block has none set.
UINT32
EFIAPI
MeBlockOptions (
  IN CONST UINT8  *Block
  )
{
  // Starting from zero makes an absent block behave as "keep nothing": ConfigureMeDevices then
  // hides KT, and RunMePostMemSteps does not keep HECI3 on its policy path.
  UINT32  Options = 0;
  if (Block != NULL) {
    CopyMem (&Options, Block + ME_BLOCK_OPTIONS_OFFSET, sizeof (Options));
  }

  return Options;
}

BOOLEAN
EFIAPI
IsS3Resume (
  VOID
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // A boot mode that cannot be read counts as a normal boot, not as S3.
  return !EFI_ERROR (PeiServicesGetBootMode (&BootMode)) && (BootMode == BOOT_ON_S3_RESUME);
}

STATIC
BOOLEAN
HeciFunctionPresent (
  IN UINT32  Function
  )
{
  // A vendor ID of all ones is what a config read returns when no function answers.
  return PciExpressRead16 (HECI_CONFIG (Function, 0x00)) != 0xFFFF;
}

VOID
EFIAPI
RunMePostMemSteps (
  VOID
  )
{
  VOID  *MessagePpi = NULL;
  // Only the PPI's presence matters here; without it no ME function is touched.
  if (EFI_ERROR (PeiServicesLocatePpi (&gMeMessagePpiGuid, 0, NULL, &MessagePpi))) {
    return;
  }

  BOOLEAN  KeepHeci3  = FALSE;
  UINT8    *PayloadHob = NULL;
  // On S3 resume or with firmware type 2 the payload is not requested, PayloadHob stays NULL and
  // the choice falls to policy below.
  if (!IsS3Resume () && (ReadMeFirmwareType () != ME_FIRMWARE_TYPE_OTHER)) {
    ReadMePayload ((VOID **)&PayloadHob);
  }

  if (PayloadHob != NULL) {
    UINT32  Capabilities;
    // PayloadHob points at the start of the HOB, header included, so the offset of Record is added
    // before the item's own offset.
    CopyMem (&Capabilities, PayloadHob + OFFSET_OF (ME_PAYLOAD_HOB, Record) + ME_PAYLOAD_FWCAPS_OFFSET, sizeof (Capabilities));
    KeepHeci3 = (Capabilities & ME_FWCAPS_KEEP_HECI3) != 0;
  } else {
    VOID  *PostMemPolicy = NULL;
    // A missing policy PPI ends the whole step with nothing hidden, whereas a present policy
    // without the late block goes on with KeepHeci3 false.
    if (EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &PostMemPolicy))) {
      return;
    }

    KeepHeci3 = (MeBlockOptions (FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeLateBlockGuid)) & ME_LATE_KEEP_HECI3) != 0;
  }

  ConfigureMeDevices (KeepHeci3);
}

EFI_STATUS
EFIAPI
GetMeStatus (
  OUT UINT32  *Status
  )
{
  if (Status == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Bits 3:0 of the first register give the state, bits 15:12 the error and bits 19:16 the
  // operation. For example, 0x00050005 is state 5, error 0, operation 5: Value starts at
  // 0x00008000, operation 5 adds the floor 0x050E0005, and that is the result.
  UINT32  S1        = PciExpressRead32 (HECI_CONFIG (0, HECI_STATUS1));
  UINT32  S4        = PciExpressRead32 (HECI_CONFIG (0, HECI_STATUS4));
  UINT32  Error     = (S1 >> 12) & 0xF;
  UINT32  State     = S1 & 0xF;
  UINT32  Operation = (S1 >> 16) & 0xF;
  UINT32  Value     = 0x00008000;

  if (Error == 0) {
    if (Operation == 0xF) {
      Value = (State <= 2) ? 0x0A0C0061 : 0x0A0C8000;
    } else if ((State == 5) && ((S1 & BIT11) != 0)) {
      Value = 0x01008000;
    }
  }

  // Each condition raises the word to at least its value.
  UINT32  Floor[8];
  // At most five floors can be added, one each from the error, BIT5, state, S4 and operation
  // tests, so the array of eight cannot overflow.
  UINTN   Count = 0;
  if (Error == 3) {
    Floor[Count++] = 0x040E0000;
  } else if (Error != 0) {
    Floor[Count++] = 0x020A0001;
  }

  if ((S1 & BIT5) != 0) {
    Floor[Count++] = 0x020A0001;
  }

  if (State == 2) {
    Floor[Count++] = 0x030A0181;
  }

  if ((S4 & BIT9) != 0) {
    Floor[Count++] = 0x090F0000;
  }

  switch (Operation) {
    case 2: Floor[Count++] = 0x080F0000; break;
    case 3: Floor[Count++] = 0x060E0019; break;
    case 4: Floor[Count++] = 0x070F0001; break;
    case 5: Floor[Count++] = 0x050E0005; break;
    default: break;
  }

  // The largest value wins whatever the order of the tests: state 2 with operation 3 gives
  // 0x060E0019, not 0x030A0181.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Floor[Index] > Value) {
      Value = Floor[Index];
    }
  }

  *Status = Value;
  return EFI_SUCCESS;
}

VOID
EFIAPI
BuildMeFwStatusHob (
  VOID
  )
{
  // An existing HOB is reused and its entries are overwritten, so a repeated call does not add a
  // second one.
  ME_FW_STATUS_HOB  *Hob = (ME_FW_STATUS_HOB *)GetFirstGuidHob (&gMeFwStatusHobGuid);
  if (Hob == NULL) {
    VOID  *Data = BuildGuidHob (&gMeFwStatusHobGuid, sizeof (ME_FW_STATUS_HOB) - sizeof (EFI_HOB_GUID_TYPE));
    if (Data == NULL) {
      return;
    }

    ZeroMem (Data, sizeof (ME_FW_STATUS_HOB) - sizeof (EFI_HOB_GUID_TYPE));
    // BuildGuidHob returns the address of the data after the GUID header; stepping back by that
    // header lets the structure, which includes it, be laid over the HOB.
    Hob           = (ME_FW_STATUS_HOB *)((UINT8 *)Data - sizeof (EFI_HOB_GUID_TYPE));
    Hob->Revision = ME_FW_STATUS_HOB_REVISION;
    Hob->Count    = ME_FW_STATUS_HOB_ENTRY_COUNT;
  }

  for (UINTN Index = 0; Index < ME_FW_STATUS_HOB_ENTRY_COUNT; Index++) {
    ME_FW_STATUS_ENTRY  Entry;
    // The six status fields are filled as an array, so they must stay adjacent and in the order of
    // mStatusRegisters.
    UINT32              *Register = &Entry.Status1;
    Entry.Function = mStatusFunctions[Index];
    for (UINTN R = 0; R < ARRAY_SIZE (mStatusRegisters); R++) {
      Register[R] = PciExpressRead32 (HECI_CONFIG (mStatusFunctions[Index], mStatusRegisters[R]));
    }

    CopyMem (&Hob->Entry[Index], &Entry, sizeof (Entry));
  }
}

VOID
EFIAPI
DisableMeDevice (
  IN UINT32  Device
  )
{
  BOOLEAN  Lp = QueryPchSeries () == PCH_SERIES_LP;
  switch (Device) {
    case 0:
    case 1:
    case 4:
      WakeHeciFunction (Device);
      // The fabric numbers these functions differently: 0, 1 and 4 become 1, 2 and 3.
      FabricHideMeFunction ((Device == 0) ? 1 : ((Device == 1) ? 2 : 3));
      break;
    case 2:
      // Power state 3 is written through the function's own config space first; the sideband write
      // after it sets bit 8 and keeps the other bits.
      PciExpressWrite32 (HECI_CONFIG (2, HECI_POWER_STATE), 3);
      ModifyPchSidebandReg32 (FABRIC_PORT, Lp ? 0xC1C : 0x81C, 0xFFFFFFFF, 0x100);
      break;
    case 3:
      PciExpressWrite32 (HECI_CONFIG (3, HECI_POWER_STATE), 3);
      ModifyPchSidebandReg32 (FABRIC_PORT, Lp ? 0xB1C : 0x71C, 0xFFFFFFFF, 0x100);
      break;
    case 5: {
      // A hidden PMC leaves the PWRM base unread: nothing is written then.
      UINT32  PwrmBase = 0;
      if (!EFI_ERROR (ReadPwrmBase (&PwrmBase)) && (PwrmBase != 0)) {
        MmioAnd32 (PwrmBase + PWRM_ME_FUNCTION_DISABLE, ~(UINT32)BIT31);
      }

      break;
    }
    default:
      break;
  }
}

VOID
EFIAPI
ConfigureMeDevices (
  IN BOOLEAN  KeepHeci3
  )
{
  UINT32  Status = 0;
  GetMeStatus (&Status);
  UINT32  Hide = Status & ME_HIDE_MASK;

  VOID  *PreMemPolicy = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, &PreMemPolicy))) {
    return;
  }

  UINT8  *EarlyBlock = FindMePolicyBlock (&gPreMemoryPolicyPpiGuid, &gMeEarlyBlockGuid);
  if (EarlyBlock != NULL) {
    if ((MeBlockOptions (EarlyBlock) & ME_EARLY_KEEP_HECI2) == 0) {
      Hide |= ME_HIDE_HECI2;
    } else {
      // This replaces the mask instead of adding to it, leaving bit 17 out: status 0x050E0005
      // gives 0x000C0000. It must therefore stay ahead of the steps below, whose bits it would
      // otherwise discard.
      Hide = Status & 0x00FD0000;
    }
  }

  if (!KeepHeci3) {
    Hide |= ME_HIDE_HECI3;
  }

  if ((MeBlockOptions (FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeBlockGuid)) & ME_BLOCK_KEEP_KT) == 0) {
    Hide |= ME_HIDE_KT;
  }

  // The match is on the exact word, so a higher floor in GetMeStatus, such as 0x090F0000, keeps
  // this rule from applying.
  if (((Status == 0x050E0005) || (Status == 0x060E0019)) && IsS3Resume ()) {
    Hide |= ME_HIDE_HECI1;
  }

  // The snapshot has to come before the calls below, which put functions out of reach.
  BuildMeFwStatusHob ();

  if ((Hide & ME_HIDE_HECI1) != 0) {
    DisableMeDevice (0);
  }

  if ((Hide & ME_HIDE_HECI2) != 0) {
    DisableMeDevice (1);
  }

  if ((Hide & ME_HIDE_HECI3) != 0) {
    DisableMeDevice (4);
  }

  if ((Hide & ME_HIDE_KT) != 0) {
    DisableMeDevice (3);
  }

  // Function 2 is disabled whatever the mask says.
  DisableMeDevice (2);
}

/// S3 resume: brings HECI functions 0, 1 and 4 out of their low-power
/// state through the BARs policy gives them, then puts back what the OS had.
STATIC
VOID
WakeHeciFunctionsOnS3 (
  VOID
  )
{
  if ((MeBlockOptions (FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeLateBlockGuid)) & ME_LATE_SKIP_S3_WAKE) != 0) {
    return;
  }

  ME_EARLY_BLOCK  *Early = (ME_EARLY_BLOCK *)FindMePolicyBlock (&gPreMemoryPolicyPpiGuid, &gMeEarlyBlockGuid);
  if (Early == NULL) {
    return;
  }

  CONST UINT32  Bars[ME_FW_STATUS_HOB_ENTRY_COUNT] = { Early->Heci1Bar, Early->Heci2Bar, Early->Heci3Bar };
  UINT32        Saved[ME_FW_STATUS_HOB_ENTRY_COUNT][6];
  UINT16        Command[ME_FW_STATUS_HOB_ENTRY_COUNT];
  BOOLEAN       Present[ME_FW_STATUS_HOB_ENTRY_COUNT];

  for (UINTN Index = 0; Index < ME_FW_STATUS_HOB_ENTRY_COUNT; Index++) {
    UINT32  Function = mStatusFunctions[Index];
    // Absent functions get no saved values, so the restore loop must test the same flag before it
    // uses them.
    Present[Index] = HeciFunctionPresent (Function);
    if (!Present[Index]) {
      continue;
    }

    Command[Index] = PciExpressRead16 (HECI_CONFIG (Function, 0x04));
    for (UINTN R = 0; R < 6; R++) {
      Saved[Index][R] = PciExpressRead32 (HECI_CONFIG (Function, 0x10 + 4 * R));
    }

    // Decoding is turned off while the BAR changes; the later value 6 enables memory space and bus
    // mastering.
    PciExpressWrite16 (HECI_CONFIG (Function, 0x04), 0);
    PciExpressWrite32 (HECI_CONFIG (Function, 0x10), Bars[Index] | 1);
    PciExpressWrite32 (HECI_CONFIG (Function, 0x14), 0);
    PciExpressWrite16 (HECI_CONFIG (Function, 0x04), 6);
  }

  for (UINTN Index = 0; Index < ME_FW_STATUS_HOB_ENTRY_COUNT; Index++) {
    WakeHeciFunction (mStatusFunctions[Index]);
  }

  for (UINTN Index = 0; Index < ME_FW_STATUS_HOB_ENTRY_COUNT; Index++) {
    UINT32  Function = mStatusFunctions[Index];
    if (!Present[Index]) {
      continue;
    }

    PciExpressWrite16 (HECI_CONFIG (Function, 0x04), 0);
    for (UINTN R = 0; R < 6; R++) {
      PciExpressWrite32 (HECI_CONFIG (Function, 0x10 + 4 * R), Saved[Index][R]);
    }

    // The command register goes back last, so decoding resumes only once all six BAR dwords are
    // restored.
    PciExpressWrite16 (HECI_CONFIG (Function, 0x04), Command[Index]);
  }
}

/// A HOB holding a byte copy of Block (its whole length, header included).
STATIC
VOID
CopyBlockToHob (
  IN CONST EFI_GUID  *HobGuid,
  IN CONST UINT8     *Block
  )
{
  if (Block == NULL) {
    return;
  }

  // The size comes from the block's own header, which must therefore be correct.
  UINT16  Length = ((CONST POLICY_BLOCK_HEADER *)Block)->Length;
  VOID    *Data  = BuildGuidHob (HobGuid, Length);
  if (Data != NULL) {
    CopyMem (Data, Block, Length);
  }
}

VOID
EFIAPI
CopyMeBlocksToHobs (
  VOID
  )
{
  VOID  *PreMem  = NULL;
  VOID  *PostMem = NULL;
  // Both policies must be present before the first HOB is built; a single missing block is merely
  // skipped.
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, &PreMem)) ||
      EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, &PostMem)))
  {
    return;
  }

  CopyBlockToHob (&gMeEarlyBlockHobGuid, FindMePolicyBlock (&gPreMemoryPolicyPpiGuid, &gMeEarlyBlockGuid));
  CopyBlockToHob (&gMeLateBlockHobGuid, FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeLateBlockGuid));
  CopyBlockToHob (&gMeBlockHobGuid, FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeBlockGuid));
}

VOID
EFIAPI
SyncMeRuleAtEndOfPei (
  VOID
  )
{
  UINT32  LateOptions = MeBlockOptions (FindMePolicyBlock (&gPostMemoryPolicyPpiGuid, &gMeLateBlockGuid));
  if ((LateOptions & ME_LATE_RULE30_APPLY) == 0) {
    return;
  }

  ME_PAYLOAD_HOB  *Hob = (ME_PAYLOAD_HOB *)GetFirstGuidHob (&gMePayloadHobGuid);
  // The valid byte guards the item: without it, Item18 would be compared although the ME gave no
  // answer.
  if ((Hob == NULL) || (Hob->Record[ME_PAYLOAD_ITEM18_VALID] == 0)) {
    return;
  }

  UINT32  Item18;
  CopyMem (&Item18, &Hob->Record[ME_PAYLOAD_ITEM18_OFFSET], sizeof (Item18));
  BOOLEAN  Policy = (LateOptions & ME_LATE_RULE30_POLICY) != 0;
  BOOLEAN  MeSet  = (Item18 & BIT0) != 0;
  // The rule's bit 0 set means the policy's option is off.
  if (Policy && MeSet) {
    SetMeFwRule30 (0);
  } else if (!Policy && !MeSet) {
    SetMeFwRule30 (1);
  }
}

VOID
EFIAPI
RunMeEndOfPei (
  VOID
  )
{
  // The S3 path returns early, so it neither syncs the rule nor builds the policy HOBs.
  if (IsS3Resume ()) {
    WakeHeciFunctionsOnS3 ();
    return;
  }

  SyncMeRuleAtEndOfPei ();
  CopyMeBlocksToHobs ();
}
