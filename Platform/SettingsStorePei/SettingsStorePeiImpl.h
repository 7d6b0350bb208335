/** @file
  Private declarations of SettingsStorePei: the service context kept in
  SETTINGS_CONTEXT_HOB, the storage lookups (flash store, defaults
  database, CMOS tokens), the token service, the CMOS check and the board
  hooks.
**/
#ifndef SETTINGS_STORE_PEI_IMPL_H_
#define SETTINGS_STORE_PEI_IMPL_H_

#include <PiPei.h>
#include <Guid/SettingsStoreHobs.h>
#include <Ppi/BoardHooks.h>
#include <Ppi/SettingsToken.h>

#define SETTINGS_CONTEXT_SIGNATURE   SIGNATURE_32 ('S', 'T', 'C', 'X')
#define SETTINGS_RECENT_RECORDS      32
#define SETTINGS_CONTEXT_FIXED_SIZE  380

// Flags of the context's variable item.
#define SETTINGS_ITEM_FROM_STORE     0xE000U   // top three bits: the store may supply the variable

#pragma pack(1)
typedef struct {
  UINT32  Database;                  // SETTINGS_DEFAULTS_HEADER *
  UINT32  Variables;
  UINT32  TokenInVariable;
  UINT32  Ranges;
  UINT32  TokenDefaults;
  UINT32  Guids;
  UINT32  Names;
  UINT32  Values;
  UINT16  Count[SettingsDbCountMax];
} SETTINGS_DB_VIEW;

typedef struct {
  UINT32  EndOffset;                 // records end here (bounded by the copy's size)
  UINT32  Offset;                    // where the walk starts (9)
  UINT32  MaxNamespace;              // largest namespace number seen
  UINT32  RecentCount;
  UINT32  RecentHighest;
  UINT32  Recent[SETTINGS_RECENT_RECORDS];   // offsets of records with a namespace GUID, newest first
} SETTINGS_STORE_CURSOR;

typedef struct {
  UINT16  Flags;
  UINT16  VariableIndex;             // 0xFFFF: not in the database
  UINT32  DataSize;
  // UINT8 Data[DataSize];
} SETTINGS_VARIABLE_ITEM;

typedef struct {
  UINT32                 Signature;
  UINT32                 PeiServices;
  SETTINGS_DB_VIEW       Db;
  UINT64                 Store;          // chosen copy
  UINT32                 StoreSize;
  UINT64                 Companion;      // its companion area (not read here)
  UINT32                 CompanionSize;
  SETTINGS_STORE_CURSOR  Cursor;
  UINT8                  StoreValid;
  UINT8                  DefaultsMode;
  UINT16                 Reserved0;
  SETTINGS_TOKEN_PPI     Ppi;
  UINT8                  Reserved1[SETTINGS_CONTEXT_FIXED_SIZE - 240];
  SETTINGS_VARIABLE_ITEM Item;
} SETTINGS_CONTEXT;
#pragma pack()

STATIC_ASSERT (sizeof (SETTINGS_DB_VIEW) == 48, "");
STATIC_ASSERT (sizeof (SETTINGS_STORE_CURSOR) == 148, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CONTEXT, Item) == SETTINGS_CONTEXT_FIXED_SIZE, "");
STATIC_ASSERT (sizeof (SETTINGS_CONTEXT) == SETTINGS_CONTEXT_FIXED_SIZE + 8, "");

// One decoded store record.
typedef struct {
  UINT32    Offset;
  UINT32    Size;            // whole record
  UINT8     State;
  UINT8     Flags;
  UINT32    Attributes;
  UINT32    Namespace;
  BOOLEAN   HasGuid;
  EFI_GUID  Guid;
  UINT32    IdOrLength;
  UINT32    NameOffset;      // within the copy
  UINT32    ValueSize;
  UINT32    ValueOffset;     // within the copy
} SETTINGS_STORE_RECORD;

// What a flash lookup looks for.
typedef struct {
  CONST EFI_GUID  *Namespace;
  BOOLEAN         ById;
  UINT32          Id;
  CONST CHAR16    *Name;     // by name: UTF-16 name without terminator
  UINT32          NameChars;
} SETTINGS_STORE_KEY;

// ----- Module data -----
extern CONST UINT8                        gSettingsDefaultsDatabase[];
extern CONST UINTN                        gSettingsDefaultsDatabaseSize;
extern KEY_STORE_KEY_LIST                 gKeyStoreKeyList;     // generated: the public keys of the key store
extern CONST SETTINGS_CMOS_MAP_ENTRY      gSettingsCmosMap[];
extern CONST SETTINGS_CMOS_CHECKSUM_RANGE gSettingsCmosRanges[];
extern CONST CHAR16                       gSettingsItemVariableName[];
extern CONST EFI_GUID                     gSettingsItemVariableGuid;
extern BOARD_HOOKS_PPI                    gBoardHooksPpi;
extern SETTINGS_TOKEN_PPI                 gSettingsTokenPpi;

// ----- Defaults database (SettingsDefaults.cpp) -----
BOOLEAN    SettingsDbOpen (CONST VOID *Database, UINTN Size, SETTINGS_DB_VIEW *View);
EFI_STATUS SettingsDbLookupToken (CONST SETTINGS_DB_VIEW *View, CONST EFI_GUID *Namespace, UINT32 Token,
                                  UINTN *Size, VOID *Buffer);
INTN       SettingsDbFindVariable (CONST SETTINGS_DB_VIEW *View, CONST CHAR16 *Name, CONST EFI_GUID *Guid);

// ----- Flash store (SettingsFlashStore.cpp) -----
UINT32     SettingsStoreEndOffset (UINT64 Copy, UINT32 CopySize);
BOOLEAN    SettingsStoreHeaderValid (UINT64 Copy);
BOOLEAN    SettingsStoreDecode (UINT64 Copy, UINT32 EndOffset, UINT32 Offset, SETTINGS_STORE_RECORD *Record);
EFI_STATUS SettingsStoreLookup (SETTINGS_CONTEXT *Context, CONST SETTINGS_STORE_KEY *Key, UINTN *Size, VOID *Buffer,
                                UINT32 *Attributes, BOOLEAN *Property);

// ----- CMOS tokens (SettingsCmos.cpp) -----
CONST SETTINGS_CMOS_MAP_ENTRY *SettingsCmosFindToken (UINT32 Token, CONST EFI_GUID *Namespace);
CONST SETTINGS_CMOS_BANK      *SettingsCmosLayout (VOID);
CONST SETTINGS_CMOS_BANK      *SettingsCmosBank (UINT8 Bank);
UINT8      SettingsCmosReadToken (CONST SETTINGS_CMOS_MAP_ENTRY *Entry);
VOID       SettingsCmosWriteToken (CONST SETTINGS_CMOS_MAP_ENTRY *Entry, UINT8 Value);
BOOLEAN    SettingsCmosChecksumsValid (VOID);
VOID       SettingsCmosRepairChecksums (VOID);
VOID       SettingsCmosClear (CONST UINT8 *Exclusions);
UINTN      SettingsCmosMappedTokenCount (VOID);

// ----- Token service (SettingsToken.cpp) -----
EFI_STATUS EFIAPI SettingsSetToken (IN EFI_PEI_SERVICES **PeiServices, IN UINT32 Token, IN EFI_GUID *Namespace,
                                    IN UINTN Size, IN VOID *Data);
EFI_STATUS EFIAPI SettingsGetToken (IN EFI_PEI_SERVICES **PeiServices, IN UINT32 Token, IN EFI_GUID *Namespace,
                                    IN OUT UINTN *Size, OUT VOID *Buffer);
UINT8      SettingsDecodeOneBitWord (UINT32 Word, BOOLEAN *Written);

// ----- Service context and CMOS check (SettingsContext.cpp) -----
SETTINGS_CONTEXT *SettingsGetContext (VOID);
BOOLEAN    SettingsCmosCheck (VOID);
EFI_STATUS SettingsLoadCmosFromToken (VOID);
EFI_STATUS SettingsRegisterStatusWordNotify (VOID);

// ----- Board hooks (BoardHooks.cpp) -----
BOOLEAN    EFIAPI BoardIsRtcPowerGood (IN EFI_PEI_SERVICES **PeiServices);
BOOLEAN    SettingsRtcPowerGood (VOID);
EFI_STATUS EFIAPI BoardGpioGet (IN CONST UINT8 *GpioId, IN VOID *Reserved, OUT UINT8 *Value);
EFI_STATUS EFIAPI BoardGpioSet (IN CONST UINT8 *GpioId, IN VOID *Reserved, IN CONST UINT8 *Value);
EFI_STATUS InstallBoardPpis (VOID);

// ----- Version records (PeiVersionRecords.cpp) -----
VOID       AddPeiVersionRecord (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST VOID *Record, IN UINT32 Size);

// ----- HOBs (SettingsStorePei.cpp) -----
EFI_STATUS BuildSettingsHobs (VOID);

#endif
