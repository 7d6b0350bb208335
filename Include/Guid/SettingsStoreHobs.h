/** @file
  HOBs and records of the pre-EFI settings store: the cache entries of
  values set or read in this boot, the CMOS layout and token map, the flash
  store location, the built-in defaults database, the key-store descriptor
  HOB, the version-record chunks, and the flash store's own byte format.

  Pointers inside these records are 32-bit addresses (the pre-EFI phase
  runs in 32-bit mode); they are declared as UINT32 so the layouts read the
  same from every side.
**/
#ifndef GUID_SETTINGS_STORE_HOBS_H_
#define GUID_SETTINGS_STORE_HOBS_H_

#include <PiPei.h>

//
// GUID HOBs the settings store builds.
//
inline EFI_GUID gSettingsCacheHobGuid         = { 0x4CCD8083, 0x0575, 0x4EF8, { 0xAF, 0x23, 0xCD, 0x77, 0xF9, 0x6A, 0xAA, 0xC4 } };
inline EFI_GUID gSettingsCmosLayoutHobGuid    = { 0x14EBD956, 0x6D12, 0x469D, { 0x9E, 0xDA, 0xA3, 0x55, 0x89, 0xFB, 0xB6, 0xEE } };
inline EFI_GUID gSettingsCmosMapHobGuid       = { 0x5FA36425, 0xAD27, 0x46C0, { 0x8E, 0xC4, 0x6B, 0xD6, 0x64, 0x69, 0x07, 0x74 } };
inline EFI_GUID gSettingsFlashMapHobGuid      = { 0xA41F77B5, 0xE1C4, 0x4629, { 0xBC, 0x8D, 0x96, 0x90, 0x54, 0xBE, 0xD0, 0xB1 } };
inline EFI_GUID gSettingsFlashRegionsHobGuid  = { 0x4D3BFFC6, 0x04E6, 0x4839, { 0x81, 0xAF, 0x43, 0x35, 0x46, 0x26, 0x40, 0x06 } };
inline EFI_GUID gSettingsDefaultsHobGuid      = { 0xC6A7565B, 0x5310, 0x4C6A, { 0xB6, 0x9F, 0xA6, 0xE6, 0xC4, 0x53, 0x31, 0x96 } };
inline EFI_GUID gSettingsAuxHobGuid           = { 0x60DF2749, 0x2D3D, 0x47D6, { 0x94, 0x95, 0x1E, 0x59, 0x1B, 0xFE, 0x86, 0xE5 } };
inline EFI_GUID gKeyStoreInfoHobGuid          = { 0x41DF3B73, 0x4B9A, 0x4F91, { 0xBB, 0x72, 0x63, 0x7B, 0x4A, 0x00, 0x40, 0xB3 } };
inline EFI_GUID gSettingsContextHobGuid       = { 0x3071CAC1, 0xEB0D, 0x4016, { 0xBA, 0x6C, 0x88, 0xC9, 0xFE, 0x74, 0xB7, 0x10 } };
inline EFI_GUID gVersionRecordsHobGuid        = { 0xEB916BD4, 0x6691, 0x4549, { 0x90, 0x9E, 0x08, 0xA7, 0xB6, 0x0A, 0xBF, 0x0F } };

// The variable for which the service context keeps room ("OXACallback").
inline EFI_GUID gSettingsItemVariableGuidValue = { 0x6F1C3E2A, 0x94B7, 0x4C58, { 0xA1, 0x0D, 0x3E, 0x72, 0xC9, 0x5B, 0x18, 0x44 } };

//
// GUID HOBs other firmware builds and the settings store reads.
//
// CMOS state: a CMOS layout of its own (data offset 8) and the CMOS state
// (data offset 16: 1 repair and use, 2 checked restore).
inline EFI_GUID gSettingsCmosStateHobGuid     = { 0xB438D8A7, 0x47EB, 0x13D7, { 0xDB, 0x17, 0x74, 0x8D, 0x6B, 0x92, 0x22, 0x12 } };
// CMOS offsets a defaults restore must keep (pointer at data offset 16).
inline EFI_GUID gSettingsCmosExclusionHobGuid = { 0x8F4A269A, 0x7886, 0x4B90, { 0x9A, 0xE4, 0xE8, 0x00, 0xAB, 0x04, 0x74, 0x2F } };

#pragma pack(1)

//
// SETTINGS_CACHE_HOB: one entry per HOB; data size = capacity + 32.
//
#define SETTINGS_CACHE_CURRENT     BIT0
#define SETTINGS_CACHE_DELETED     BIT1
#define SETTINGS_CACHE_IN_FLASH    BIT2
#define SETTINGS_CACHE_READ        BIT4
#define SETTINGS_CACHE_READ_EMPTY  BIT5

typedef struct {
  UINT16    Flags;
  UINT16    Reserved;
  UINT32    Capacity;
  EFI_GUID  Namespace;
  UINT32    Token;
  UINT32    Size;
  // UINT8  Value[Capacity];
} SETTINGS_CACHE_ENTRY;

//
// CMOS token map and layout.
//
typedef struct {
  UINT32  Token;          // 0 ends the map
  UINT8   Bank;
  UINT8   Offset;
  UINT8   Mask;
  UINT8   Reserved;
} SETTINGS_CMOS_MAP_ENTRY;

typedef struct {
  EFI_GUID  Namespace;
  UINT32    Map;          // SETTINGS_CMOS_MAP_ENTRY *
  UINT32    Reserved;
} SETTINGS_CMOS_MAP_HOB_DATA;

typedef struct {
  UINT8  First;           // 0 (or Last 0) ends the list
  UINT8  Last;
  UINT8  SumHigh;         // offsets of the checksum's high and low bytes
  UINT8  SumLow;
} SETTINGS_CMOS_CHECKSUM_RANGE;

typedef struct {
  UINT32  Ranges;         // SETTINGS_CMOS_CHECKSUM_RANGE *; 0 ends the layout
  UINT32  Reserved0;
  UINT8   IndexPort;
  UINT8   DataPort;
  UINT8   Reserved1[6];
} SETTINGS_CMOS_BANK;

typedef struct {
  UINT32  Layout;         // SETTINGS_CMOS_BANK *
  UINT32  Reserved;
} SETTINGS_POINTER_HOB_DATA;   // CMOS layout, defaults and auxiliary HOBs

typedef struct {
  UINT8   Reserved0[8];
  UINT32  CmosLayout;     // SETTINGS_CMOS_BANK *
  UINT32  Reserved1;
  UINT32  CmosState;
} SETTINGS_CMOS_STATE_HOB_DATA;

typedef struct {
  UINT8   Reserved0[16];
  UINT32  ExclusionList;  // byte pairs; the second byte is an offset, 0 ends
} SETTINGS_CMOS_EXCLUSION_HOB_DATA;

//
// Flash store location.
//
typedef struct {
  UINT64  RegionBase;       // 0x00FB0000
  UINT64  CopySize;         // 0x7000
  UINT64  Primary;          // S
  UINT64  Backup;           // S + 0x8000
  UINT64  CompanionSize;    // 0x1000
  UINT64  PrimaryCompanion; // S + 0x7000
  UINT64  BackupCompanion;  // S + 0xF000
  UINT64  Unwritten[3];
} SETTINGS_FLASH_MAP_HOB_DATA;

typedef struct {
  UINT64  Map[7];           // as in SETTINGS_FLASH_MAP_HOB_DATA
  UINT64  RegionCount;      // 2
  UINT64  Region0Base;
  UINT64  Region0Size;
  UINT64  Region1Base;
  UINT64  Region1Size;
  UINT64  Reserved[2];
} SETTINGS_FLASH_REGIONS_HOB_DATA;

#define SETTINGS_STORE_VOLUME_BASE     0xFF110000U
#define SETTINGS_STORE_COPY_SIZE       0x7000U
#define SETTINGS_STORE_COMPANION_SIZE  0x1000U
#define SETTINGS_STORE_REGION_BASE     0x00FB0000U

//
// Flash store: a 9-byte header, then records from offset 9.
//
#define SETTINGS_STORE_SIGNATURE     SIGNATURE_32 ('Z', 'V', 'A', 'R')
#define SETTINGS_STORE_KIND_CURRENT  0x7C    // '|'
#define SETTINGS_STORE_KIND_OLD      0x78    // 'x'
#define SETTINGS_STORE_RECORDS       9

typedef struct {
  UINT32  Signature;
  UINT32  EndOffsetNot;    // bitwise NOT of the records' end offset
  UINT8   Kind;
} SETTINGS_STORE_HEADER;

// Record states and flags (header bytes are stored complemented).
#define SETTINGS_RECORD_CURRENT        5
#define SETTINGS_RECORD_REPLACING      21
#define SETTINGS_RECORD_REPLACED       85
#define SETTINGS_RECORD_NAME_8BIT      BIT0
#define SETTINGS_RECORD_BY_ID          BIT1
#define SETTINGS_RECORD_HAS_GUID       BIT2
#define SETTINGS_RECORD_PROPERTY       BIT4
#define SETTINGS_RECORD_FLAGS_RESERVED (BIT3 | BIT5 | BIT6 | BIT7)

//
// SETTINGS_DEFAULTS_DATABASE.
//
enum {
  SettingsDbVariables = 0,
  SettingsDbTokenInVariable,
  SettingsDbRanges,
  SettingsDbTokenDefaults,
  SettingsDbFurther,
  SettingsDbGuids,
  SettingsDbNames,          // UTF-16 units
  SettingsDbValueBytes,
  SettingsDbCountMax
};

typedef struct {
  UINT16  Count[SettingsDbCountMax];
} SETTINGS_DEFAULTS_HEADER;

typedef struct {
  UINT16  NameOffset;       // UTF-16 units into the names
  UINT16  GuidIndex;
  UINT16  DefaultSize;
  UINT16  FirstTokenInVariable;
  UINT16  TokenInVariableCount;
  UINT8   Reserved[6];
} SETTINGS_DEFAULTS_VARIABLE;

typedef struct {
  UINT32  Token;
  UINT16  GuidIndex;
  UINT16  Offset;
  UINT16  Size;
  UINT16  Flags;
} SETTINGS_DEFAULTS_TOKEN_IN_VARIABLE;

typedef struct {
  UINT16  GuidIndex;
  UINT16  FirstTokenDefault;
  UINT16  TokenDefaultCount;
  UINT16  Reserved;
} SETTINGS_DEFAULTS_RANGE;

typedef struct {
  UINT32  Token;
  UINT16  ValueOffset;
  UINT16  Size;
} SETTINGS_DEFAULTS_TOKEN;

typedef struct {
  UINT8  Bytes[8];
} SETTINGS_DEFAULTS_FURTHER;

//
// VERSION_RECORDS_HOB chunk: used bytes (counting this field), then entries
// of {UINT8 kind, UINT32 value, UINT32 size, record bytes}, unaligned.
//
#define VERSION_RECORDS_CHUNK_SIZE   1024
#define VERSION_RECORD_KIND_LINKED   1
#define VERSION_RECORD_ENTRY_HEADER_SIZE  9

typedef struct {
  UINT8   Kind;
  UINT32  Value;
  UINT32  Size;
} VERSION_RECORD_ENTRY_HEADER;

//
// Key-store descriptor table, published for a later phase.
//
#define KEY_STORE_INFO_HOB_LENGTH  320   // including the GUID HOB header

typedef struct {
  UINT16    Version;        // 0x0101
  UINT16    Reserved0;
  UINT32    Kind;
  EFI_GUID  Name;
  UINT8     Reserved1[16];
  EFI_GUID  Record;
  UINT32    One;
  UINT32    Index;
} KEY_STORE_DESCRIPTOR;

typedef struct {
  UINT32  NamespaceGuid;    // EFI_GUID *
  UINT32  Token;
} KEY_STORE_TOKEN_REF;

typedef struct {
  EFI_GUID  Signature;
  UINT32    Six;
  UINT32    Tokens;         // KEY_STORE_KEY_LIST * (its 58 token pairs first)
} KEY_STORE_TABLE_HEADER;

//
// The key list the header points at: the 58 token pairs, then two
// identical tables of 58 keys, entry i of each belonging to token pair i.
// A key is an RSA-2048 public key as a DER SubjectPublicKeyInfo.
//
#define KEY_STORE_TOKENS     58
#define KEY_STORE_KEY_BYTES  1024
#define KEY_STORE_RECORD_GUID \
  { 0xF6BAA1AC, 0x39BC, 0x4066, { 0x92, 0xF3, 0x24, 0x71, 0xD1, 0xE7, 0xC5, 0xC6 } }

typedef struct {
  EFI_GUID  Record;                     // KEY_STORE_RECORD_GUID
  UINT32    KeySize;                    // bytes of Key in use
  UINT8     Key[KEY_STORE_KEY_BYTES];   // the rest is zero
  UINT32    Flags;
} KEY_STORE_KEY;

typedef struct {
  KEY_STORE_TOKEN_REF  Tokens[KEY_STORE_TOKENS];
  KEY_STORE_KEY        Tables[2][KEY_STORE_TOKENS];
} KEY_STORE_KEY_LIST;

#pragma pack()

STATIC_ASSERT (sizeof (SETTINGS_CACHE_ENTRY) == 32, "SETTINGS_CACHE_ENTRY size");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CACHE_ENTRY, Capacity) == 4, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CACHE_ENTRY, Namespace) == 8, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CACHE_ENTRY, Token) == 24, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CACHE_ENTRY, Size) == 28, "");
STATIC_ASSERT (sizeof (SETTINGS_CMOS_MAP_ENTRY) == 8, "");
STATIC_ASSERT (sizeof (SETTINGS_CMOS_MAP_HOB_DATA) == 24, "");
STATIC_ASSERT (sizeof (SETTINGS_CMOS_CHECKSUM_RANGE) == 4, "");
STATIC_ASSERT (sizeof (SETTINGS_CMOS_BANK) == 16, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CMOS_BANK, IndexPort) == 8, "");
STATIC_ASSERT (sizeof (SETTINGS_POINTER_HOB_DATA) == 8, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CMOS_STATE_HOB_DATA, CmosLayout) == 8, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CMOS_STATE_HOB_DATA, CmosState) == 16, "");
STATIC_ASSERT (OFFSET_OF (SETTINGS_CMOS_EXCLUSION_HOB_DATA, ExclusionList) == 16, "");
STATIC_ASSERT (sizeof (SETTINGS_FLASH_MAP_HOB_DATA) == 80, "");
STATIC_ASSERT (sizeof (SETTINGS_FLASH_REGIONS_HOB_DATA) == 112, "");
STATIC_ASSERT (sizeof (SETTINGS_STORE_HEADER) == 9, "");
STATIC_ASSERT (sizeof (SETTINGS_DEFAULTS_HEADER) == 16, "");
STATIC_ASSERT (sizeof (SETTINGS_DEFAULTS_VARIABLE) == 16, "");
STATIC_ASSERT (sizeof (SETTINGS_DEFAULTS_TOKEN_IN_VARIABLE) == 12, "");
STATIC_ASSERT (sizeof (SETTINGS_DEFAULTS_RANGE) == 8, "");
STATIC_ASSERT (sizeof (SETTINGS_DEFAULTS_TOKEN) == 8, "");
STATIC_ASSERT (sizeof (VERSION_RECORD_ENTRY_HEADER) == 9, "");
STATIC_ASSERT (sizeof (KEY_STORE_DESCRIPTOR) == 64, "");
STATIC_ASSERT (OFFSET_OF (KEY_STORE_DESCRIPTOR, Record) == 40, "");
STATIC_ASSERT (sizeof (KEY_STORE_TABLE_HEADER) == 24, "");
STATIC_ASSERT (sizeof (KEY_STORE_KEY) == 1048, "");
STATIC_ASSERT (OFFSET_OF (KEY_STORE_KEY, KeySize) == 16, "");
STATIC_ASSERT (OFFSET_OF (KEY_STORE_KEY, Key) == 20, "");
STATIC_ASSERT (OFFSET_OF (KEY_STORE_KEY, Flags) == 1044, "");
STATIC_ASSERT (OFFSET_OF (KEY_STORE_KEY_LIST, Tables) == 58 * 8, "");
STATIC_ASSERT (sizeof (KEY_STORE_KEY_LIST) == 58 * 8 + 2 * 58 * 1048, "");

#endif
