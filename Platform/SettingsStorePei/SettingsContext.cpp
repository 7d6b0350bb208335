/** @file
  The service context (SETTINGS_CONTEXT_HOB), the CMOS check that decides
  between the flash store and defaults mode, the restore of CMOS defaults,
  and the status-word notification on SETTINGS_TOKEN_PPI with its status
  codes.
**/
#include "SettingsStorePeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/ProgressCode.h>

#define STATUS_CODE_RTC_POWER_LOST    0x92009803U
#define STATUS_CODE_CMOS_RESTORED     0x92009802U

namespace {

EFI_STATUS EFIAPI OnSettingsTokenPpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                      IN VOID *Ppi);
EFI_STATUS EFIAPI OnProgressCodePpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                     IN VOID *Ppi);

// A dispatch-level notification: the PEI core queues it and runs it from the dispatcher, not in
// the middle of the call that installs the token PPI.
EFI_PEI_NOTIFY_DESCRIPTOR  mStatusWordNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSettingsTokenPpiGuid,
  OnSettingsTokenPpi
};
// A callback-level notification: it runs as soon as the status-code PPI is installed, or during
// registration if the PPI is already there.
EFI_PEI_NOTIFY_DESCRIPTOR  mProgressCodeNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiStatusCodePpiGuid,
  OnProgressCodePpi
};

BOOLEAN  mStatusWordNotifyRegistered;
BOOLEAN  mProgressCodeNotifyRegistered;
// Holds codes raised before a status-code PPI exists. The two slots match the two codes one run of
// OnSettingsTokenPpi can raise; a code that finds both taken is dropped.
UINT32   mPendingCodes[2];
UINTN    mPendingCount;

EFI_PEI_SERVICES **Services ()
{
  return (EFI_PEI_SERVICES **)GetPeiServicesTablePointer ();
}

// Sends the code at once if the status-code PPI can be located. Otherwise the code is queued first
// and the notification registered second, because registering may call OnProgressCodePpi
// immediately, and that call has to find the code in the queue.
VOID ReportErrorCode (UINT32 Value)
{
  EFI_PEI_PROGRESS_CODE_PPI  *Sink = NULL;
  if (!EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiStatusCodePpiGuid, 0, NULL, (VOID **)&Sink)) && Sink != NULL) {
    Sink->ReportStatusCode ((CONST EFI_PEI_SERVICES **)Services (), EFI_ERROR_CODE, Value, 0, NULL, NULL);
    return;
  }
  // Reported when the status-code sink arrives.
  if (mPendingCount < ARRAY_SIZE (mPendingCodes)) {
    mPendingCodes[mPendingCount++] = Value;
  }
  if (!mProgressCodeNotifyRegistered &&
      !EFI_ERROR (PeiServicesNotifyPpi (&mProgressCodeNotify))) {
    mProgressCodeNotifyRegistered = TRUE;
  }
}

EFI_STATUS EFIAPI OnProgressCodePpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                     IN VOID *Ppi)
{
  EFI_PEI_PROGRESS_CODE_PPI  *Sink = (EFI_PEI_PROGRESS_CODE_PPI *)Ppi;
  for (UINTN Index = 0; Index < mPendingCount; Index++) {
    Sink->ReportStatusCode ((CONST EFI_PEI_SERVICES **)PeiServices, EFI_ERROR_CODE, mPendingCodes[Index], 0, NULL, NULL);
  }
  // Emptied so that another installation of the PPI does not send the same codes again.
  mPendingCount = 0;
  return EFI_SUCCESS;
}

// Fetches the stored status word, adds BIT0 for lost RTC power and BIT1 for restored CMOS, and
// writes it back only if needed. The codes follow the final word, so a bit already stored from
// earlier is reported again on each run.
EFI_STATUS EFIAPI OnSettingsTokenPpi (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                      IN VOID *Ppi)
{
  SETTINGS_TOKEN_PPI  *Tokens  = (SETTINGS_TOKEN_PPI *)Ppi;
  UINT16              Word     = 0;
  UINTN               Size     = sizeof (Word);
  BOOLEAN             Missing  = FALSE;
  BOOLEAN             Write    = FALSE;

  if (EFI_ERROR (Tokens->SettingsGetToken (PeiServices, SETTINGS_TOKEN_STATUS_WORD, &gMainSettingsNamespaceGuid,
                                           &Size, &Word))) {
    Word    = 0;
    Missing = TRUE;
  }
  // Keeps the word as fetched, so that the comparison further down can tell whether a bit was
  // added.
  UINT16  Read = Word;
  // RTC power is looked at only when a stored word was found; a missing word keeps BIT0 clear.
  if (!Missing && !SettingsRtcPowerGood ()) {
    Word |= BIT0;
  }

  // Starts at 0 so that a token narrower than four bytes still compares correctly, its upper bytes
  // staying clear.
  UINT32      Flag   = 0;
  Size               = sizeof (Flag);
  EFI_STATUS  Status = Tokens->SettingsGetToken (PeiServices, SETTINGS_TOKEN_CMOS_STATE, &gMainSettingsNamespaceGuid,
                                                 &Size, &Flag);
  // Decides whether a missing word gets created. With a valid or pending flag it is written as 0.
  // With the restored flag, BIT1 makes it differ from 0 and the next test writes it. With other
  // flag values it stays missing.
  if (Missing && (Flag == SETTINGS_CMOS_FLAG_DEFAULTS_PENDING || Flag == SETTINGS_CMOS_FLAG_VALID)) {
    Write = TRUE;
  } else if (!EFI_ERROR (Status) && Flag == SETTINGS_CMOS_FLAG_RESTORED) {
    Word |= BIT1;
  }
  if (Word != Read) {
    Write = TRUE;
  }
  if (Write) {
    Tokens->SettingsSetToken (PeiServices, SETTINGS_TOKEN_STATUS_WORD, &gMainSettingsNamespaceGuid, sizeof (Word), &Word);
  }

  if ((Word & BIT0) != 0) {
    ReportErrorCode (STATUS_CODE_RTC_POWER_LOST);
  }
  if ((Word & BIT1) != 0) {
    ReportErrorCode (STATUS_CODE_CMOS_RESTORED);
  }
  return EFI_SUCCESS;
}

// The last exclusion HOB wins, so a later one replaces the earlier lists instead of adding to
// them. NULL, for no HOB or one that is too short, means SettingsCmosClear spares nothing beyond
// the clock registers.
CONST UINT8 *CmosExclusions ()
{
  VOID  *Last = NULL;
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCmosExclusionHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCmosExclusionHobGuid, GET_NEXT_HOB (Hob))) {
    Last = Hob;
  }
  if (Last == NULL || GET_GUID_HOB_DATA_SIZE (Last) < sizeof (SETTINGS_CMOS_EXCLUSION_HOB_DATA)) {
    return NULL;
  }
  return (CONST UINT8 *)(UINTN)((CONST SETTINGS_CMOS_EXCLUSION_HOB_DATA *)GET_GUID_HOB_DATA (Last))->ExclusionList;
}

VOID WriteCmosFlag (UINT8 Value)
{
  CONST SETTINGS_CMOS_MAP_ENTRY  *Flag = SettingsCmosFindToken (SETTINGS_TOKEN_CMOS_STATE, &gMainSettingsNamespaceGuid);
  if (Flag != NULL) {
    SettingsCmosWriteToken (Flag, Value);
  }
}

// Clears CMOS (sparing the exclusions), writes every mapped token's
// default and marks CMOS as restored.
VOID RestoreCmosDefaults (SETTINGS_CONTEXT *Context)
{
  // Clearing has to come first, since it would wipe any default written before it.
  SettingsCmosClear (CmosExclusions ());
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCmosMapHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCmosMapHobGuid, GET_NEXT_HOB (Hob))) {
    CONST SETTINGS_CMOS_MAP_HOB_DATA  *Data = (CONST SETTINGS_CMOS_MAP_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
    for (CONST SETTINGS_CMOS_MAP_ENTRY *Entry = (CONST SETTINGS_CMOS_MAP_ENTRY *)(UINTN)Data->Map;
         Entry != NULL && Entry->Token != 0; Entry++) {
      UINT8  Value = 0;
      UINTN  Size  = sizeof (Value);
      // The buffer holds one byte, so a token with a larger default is refused as too small. Such
      // a token, like one without a default, keeps the contents left by the clearing.
      if (SettingsDbLookupToken (&Context->Db, &Data->Namespace, Entry->Token, &Size, &Value) == EFI_SUCCESS) {
        SettingsCmosWriteToken (Entry, Value);
      }
    }
  }
  // Written after the loop because the flag is itself looked up in the maps, and a default for it
  // would otherwise overwrite the mark.
  WriteCmosFlag (SETTINGS_CMOS_FLAG_RESTORED);
  // Every range holds valid data now; a range no token write touched
  // would otherwise fail the next boot's check.
  SettingsCmosRepairChecksums ();
}

// The two flag values with which SettingsCmosCheck accepts CMOS as it stands. The restored flag is
// left out on purpose: it keeps the system in defaults mode.
BOOLEAN FlagMeansUse (UINT8 Flag)
{
  return Flag == SETTINGS_CMOS_FLAG_VALID || Flag == SETTINGS_CMOS_FLAG_DEFAULTS_PENDING;
}

}  // namespace

EFI_STATUS
SettingsRegisterStatusWordNotify (VOID)
{
  // Registered once, however many paths of the check ask for it.
  if (mStatusWordNotifyRegistered) {
    return EFI_SUCCESS;
  }
  EFI_STATUS  Status = PeiServicesNotifyPpi (&mStatusWordNotify);
  // A failed registration leaves the marker clear, so the next call tries again.
  if (!EFI_ERROR (Status)) {
    mStatusWordNotifyRegistered = TRUE;
  }
  return Status;
}

// Writes a saved image back into CMOS. The image has no token ids: byte n belongs to the nth map
// entry, counted through the map HOBs in list order.
EFI_STATUS
SettingsLoadCmosFromToken (VOID)
{
  UINT8       Image[256];
  UINTN       Size   = sizeof (Image);
  EFI_STATUS  Status = SettingsGetToken (Services (), SETTINGS_TOKEN_CMOS_IMAGE, &gMainSettingsNamespaceGuid, &Size, Image);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Since bytes are matched to entries by position alone, an image of any other length would put
  // values into the wrong tokens. It is refused before anything is written.
  if (Size != SettingsCmosMappedTokenCount ()) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN  Next = 0;
  for (VOID *Hob = GetFirstGuidHob (&gSettingsCmosMapHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gSettingsCmosMapHobGuid, GET_NEXT_HOB (Hob))) {
    CONST SETTINGS_CMOS_MAP_HOB_DATA  *Data = (CONST SETTINGS_CMOS_MAP_HOB_DATA *)GET_GUID_HOB_DATA (Hob);
    for (CONST SETTINGS_CMOS_MAP_ENTRY *Entry = (CONST SETTINGS_CMOS_MAP_ENTRY *)(UINTN)Data->Map;
         Entry != NULL && Entry->Token != 0 && Next < Size; Entry++) {
      SettingsCmosWriteToken (Entry, Image[Next++]);
    }
  }
  return EFI_SUCCESS;
}

// TRUE lets the context go on with the flash store, FALSE puts it into defaults mode. Without a
// CMOS layout there is nothing to check and the answer is TRUE. A state HOB with state 1 or 2
// takes its own path; everything else goes through the general check at the end.
BOOLEAN
SettingsCmosCheck (VOID)
{
  if (SettingsCmosLayout () == NULL) {
    return TRUE;
  }

  // The context HOB has to exist by now, as its data is used without a check. SettingsGetContext
  // builds and fills it before it calls here.
  VOID                           *ContextHob = GetFirstGuidHob (&gSettingsContextHobGuid);
  SETTINGS_CONTEXT               *Context = (SETTINGS_CONTEXT *)GET_GUID_HOB_DATA (ContextHob);
  CONST SETTINGS_CMOS_MAP_ENTRY  *FlagToken = SettingsCmosFindToken (SETTINGS_TOKEN_CMOS_STATE, &gMainSettingsNamespaceGuid);
  // A platform that maps no flag token is treated as valid, which leaves the decision to the
  // checksums and RTC power.
  UINT8                          Flag = (FlagToken != NULL) ? SettingsCmosReadToken (FlagToken) : SETTINGS_CMOS_FLAG_VALID;

  UINT8       Present = 0;
  UINTN       Size    = sizeof (Present);
  EFI_STATUS  Status  = SettingsGetToken (Services (), SETTINGS_TOKEN_CMOS_PRESENT, &gMainSettingsNamespaceGuid, &Size, &Present);
  VOID        *StateHob = GetFirstGuidHob (&gSettingsCmosStateHobGuid);
  SETTINGS_CMOS_STATE_HOB_DATA  *State = (StateHob != NULL) ? (SETTINGS_CMOS_STATE_HOB_DATA *)GET_GUID_HOB_DATA (StateHob) : NULL;
  // Only the status of the lookup matters, not the value read. State 0 matches neither branch
  // below, so the general check decides.
  if (Status == EFI_NOT_FOUND && State != NULL) {
    State->CmosState = 0;
  }

  if (State != NULL) {
    // State 1 accepts the CMOS contents in any case: wrong checksums are recomputed over the
    // present bytes, and neither RTC power nor the flag is consulted.
    if (State->CmosState == 1) {
      if (!SettingsCmosChecksumsValid ()) {
        SettingsCmosRepairChecksums ();
      }
      return TRUE;
    }
    if (State->CmosState == 2) {
      if (SettingsCmosChecksumsValid () && SettingsRtcPowerGood () && FlagMeansUse (Flag)) {
        return TRUE;
      }
      // Loading the image refreshes only the ranges its tokens fall into. This pass covers the
      // ranges no token write reaches.
      SettingsCmosRepairChecksums ();
      SettingsLoadCmosFromToken ();
      // Marked valid so that the flag does not fail the same test on the next boot.
      if (FlagToken != NULL) {
        SettingsCmosWriteToken (FlagToken, SETTINGS_CMOS_FLAG_VALID);
      }
      SettingsRegisterStatusWordNotify ();
      return FALSE;
    }
  }

  if (SettingsCmosChecksumsValid () && SettingsRtcPowerGood ()) {
    SettingsRegisterStatusWordNotify ();
    if (FlagMeansUse (Flag)) {
      return TRUE;
    }
    // CMOS already holds the restored defaults, so defaults mode goes on without clearing and
    // writing them again. Any other unaccepted flag value falls through to the restore.
    if (Flag == SETTINGS_CMOS_FLAG_RESTORED) {
      return FALSE;
    }
  }

  RestoreCmosDefaults (Context);
  SettingsRegisterStatusWordNotify ();
  return FALSE;
}

// The first call builds the context as a HOB and later calls return that same HOB, so its contents
// are shared by everyone who asks. NULL is returned only when the HOB cannot be allocated.
SETTINGS_CONTEXT *
SettingsGetContext (VOID)
{
  VOID  *Hob = GetFirstGuidHob (&gSettingsContextHobGuid);
  if (Hob != NULL) {
    return (SETTINGS_CONTEXT *)GET_GUID_HOB_DATA (Hob);
  }

  // The defaults database named by the defaults HOB.
  CONST VOID  *Database = NULL;
  VOID        *DefaultsHob = GetFirstGuidHob (&gSettingsDefaultsHobGuid);
  if (DefaultsHob != NULL) {
    Database = (CONST VOID *)(UINTN)((CONST SETTINGS_POINTER_HOB_DATA *)GET_GUID_HOB_DATA (DefaultsHob))->Layout;
  }
  SETTINGS_DB_VIEW  View;
  // The size is known only for the built-in database. Another one gets a bound of 65535 * 64 =
  // 4194240 bytes, against which SettingsDbOpen checks the sections.
  UINTN             DbSize = (Database == gSettingsDefaultsDatabase) ? gSettingsDefaultsDatabaseSize : MAX_UINT16 * 64U;
  // The result can be ignored because a failed open leaves the view zeroed: the variable search
  // then gives -1 and ItemSize stays 0.
  SettingsDbOpen (Database, DbSize, &View);

  INTN    Variable = SettingsDbFindVariable (&View, gSettingsItemVariableName, &gSettingsItemVariableGuid);
  UINT32  ItemSize = 0;
  if (Variable >= 0) {
    ItemSize = ((CONST SETTINGS_DEFAULTS_VARIABLE *)(UINTN)View.Variables)[Variable].DefaultSize;
  }

  // The ItemSize bytes behind the structure are sized for the variable's default data, which is
  // why the database has to be searched before the HOB is built.
  SETTINGS_CONTEXT  *Context = (SETTINGS_CONTEXT *)BuildGuidHob (&gSettingsContextHobGuid, sizeof (SETTINGS_CONTEXT) + ItemSize);
  if (Context == NULL) {
    return NULL;
  }
  ZeroMem (Context, sizeof (SETTINGS_CONTEXT) + ItemSize);
  Context->Signature = SETTINGS_CONTEXT_SIGNATURE;
  Context->StoreValid   = FALSE;
  Context->DefaultsMode = FALSE;

  // Without a flash map StoreValid stays FALSE and SettingsStoreLookup finds nothing, while the
  // defaults database still works.
  VOID  *MapHob = GetFirstGuidHob (&gSettingsFlashMapHobGuid);
  if (MapHob != NULL) {
    CONST SETTINGS_FLASH_MAP_HOB_DATA  *Map = (CONST SETTINGS_FLASH_MAP_HOB_DATA *)GET_GUID_HOB_DATA (MapHob);
    CopyMem (&Context->Db, &View, sizeof (View));
    Context->Item.VariableIndex = (Variable >= 0) ? (UINT16)Variable : 0xFFFF;
    Context->Item.DataSize      = ItemSize;
    Context->Item.Flags         = SETTINGS_ITEM_FROM_STORE;
    // The backup copy takes over when the primary's header is not current. The companion is always
    // taken from the same side as the store.
    BOOLEAN  Primary            = SettingsStoreHeaderValid (Map->Primary);
    Context->Store              = Primary ? Map->Primary : Map->Backup;
    Context->Companion          = Primary ? Map->PrimaryCompanion : Map->BackupCompanion;
    Context->StoreSize          = (UINT32)Map->CopySize;
    Context->CompanionSize      = (UINT32)Map->CompanionSize;
    // Needs Store and StoreSize from the lines above. The cursor runs from the first record to
    // this end.
    Context->Cursor.EndOffset   = SettingsStoreEndOffset (Context->Store, Context->StoreSize);
    Context->Cursor.Offset      = SETTINGS_STORE_RECORDS;
    Context->StoreValid         = TRUE;
  } else {
    CopyMem (&Context->Db, &View, sizeof (View));
  }

  // Has to come after the store, cursor and database are set: the check finds this context through
  // its HOB, reads tokens, and may restore CMOS from Context->Db.
  if (!SettingsCmosCheck ()) {
    UINT8  One = 1;
    Context->DefaultsMode = TRUE;
    Context->Item.Flags  &= (UINT16)~SETTINGS_ITEM_FROM_STORE;
    SettingsSetToken (Services (), SETTINGS_TOKEN_DEFAULTS_MODE, &gSettingsDefaultsModeNamespaceGuid, sizeof (One), &One);
  }
  Context->PeiServices = (UINT32)(UINTN)Services ();
  Context->Ppi         = gSettingsTokenPpi;
  return Context;
}
