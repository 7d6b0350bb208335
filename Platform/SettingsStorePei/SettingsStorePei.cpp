/** @file
  SettingsStorePei: records the module's component versions, publishes the
  settings HOBs (CMOS layout and token map, flash store location, defaults
  database, auxiliary record, key-store descriptors), installs the board
  PPIs, creates the service context and installs SETTINGS_TOKEN_PPI.
**/
#include "SettingsStorePeiImpl.h"

#include <Guid/ComponentVersionRecord.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>

// Runs once when the module is dispatched and leaves everything later phases need in HOBs and
// PPIs. Several HOBs carry only 32-bit addresses of module data, so those objects must stay in
// place and keep their layout for as long as a HOB reader uses them. The flash addresses are not
// fixed: they are worked out from the header of the firmware volume found in memory at run time.
// The entry point finishes the HOBs, board PPIs and service context before it installs the token
// PPI, because that last step makes the service callable by others.
#define FV_SIGNATURE_OFFSET        0x28
#define FV_HEADER_LENGTH_OFFSET    0x30
#define FV_EXT_HEADER_OFFSET       0x34
// Counted from the start of the extended header, not of the volume; the 16 bytes before it are the
// header's GUID.
#define FV_EXT_HEADER_SIZE_OFFSET  16
#define FV_SIGNATURE               SIGNATURE_32 ('_', 'F', 'V', 'H')

//
// Module data.
//
CONST SETTINGS_CMOS_MAP_ENTRY  gSettingsCmosMap[] = {
  { 2,    0, 0x6F, 0xFF, 0 },
  { 1195, 0, 0x69, 0xFF, 0 },
  { 1197, 0, 0x6B, 0xFF, 0 },
  { 1199, 0, 0x6D, 0xFF, 0 },
  { 120,  0, 0x78, 0x40, 0 },
  { 9434, 0, 0x64, 0xFF, 0 },
  { 9435, 0, 0x66, 0xFF, 0 },
  { 9436, 0, 0x67, 0xFF, 0 },
  { 9437, 0, 0x6A, 0xFF, 0 },
  { 9438, 0, 0x6C, 0xFF, 0 },
  { 9439, 0, 0x6E, 0xFF, 0 },
  { 121,  0, 0x79, 0x0F, 0 },
  { 377,  0, 0x79, 0xF0, 0 },
  { 0,    0, 0,    0,    0 },
};

// Two checksum ranges: the lower one (0x40-0x5F, sum at 0x3E/0x3F) and
// the one that holds the mapped tokens (0x60-0x7D, sum at 0x7E/0x7F).
CONST SETTINGS_CMOS_CHECKSUM_RANGE  gSettingsCmosRanges[] = {
  { 0x40, 0x5F, 0x3E, 0x3F },
  { 0x60, 0x7D, 0x7E, 0x7F },
  { 0,    0,    0,    0    },
};

// One bank (0x70/0x71); the zero entry ends the layout.
SETTINGS_CMOS_BANK  mCmosLayout[2];

CONST CHAR16    gSettingsItemVariableName[] = u"OXACallback";
CONST EFI_GUID  gSettingsItemVariableGuid   = gSettingsItemVariableGuidValue;

namespace {

constexpr EFI_GUID  kP4Component  = { 0x201AA84C, 0x9A2B, 0x42EE, { 0xB7, 0x99, 0x72, 0x88, 0x7E, 0x5F, 0x4F, 0xE9 } };
constexpr EFI_GUID  kP98Component = { 0xE438DAC1, 0x025E, 0x4CAF, { 0x9D, 0x25, 0x30, 0xB4, 0x49, 0x1B, 0x23, 0x97 } };
constexpr auto      mRecordP4  = MakeComponentVersionRecord (kP4Component, 5, 0, 0x2ABE, u"p4");
constexpr auto      mRecordP98 = MakeComponentVersionRecord (kP98Component, 0x43, 0, 0x3F6F, u"p98");
// The sizes differ by two bytes because u"p98" is one UTF-16 character longer than u"p4"; changing
// a name means changing its number here.
STATIC_ASSERT (sizeof (mRecordP4.Bytes) == 83, "p4 record");
STATIC_ASSERT (sizeof (mRecordP98.Bytes) == 85, "p98 record");

CONST UINT8  mAuxRecord[16] = { 0x10, 0x09, 0x2E, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0 };

//
// Key-store descriptors, published for a later phase.
//
constexpr EFI_GUID  kKeyStoreSignature = { 0x778582DC, 0x0A65, 0x4F30, { 0x88, 0x88, 0x82, 0xA5, 0x53, 0x57, 0x54, 0x1B } };
constexpr EFI_GUID  kKeyRecord         = KEY_STORE_RECORD_GUID;
constexpr EFI_GUID  kKeyStoreEntry     = { 0x5B0E2C71, 0x3D84, 0x4A6F, { 0x8E, 0x19, 0x62, 0xD0, 0x4B, 0x7A, 0x91, 0x30 } };

#pragma pack(1)
// Packed so that the entries follow the header without a gap; the HOB gives the address of
// Entries, and the header lies directly below it.
struct KEY_STORE_IMAGE {
  KEY_STORE_TABLE_HEADER  Header;
  KEY_STORE_DESCRIPTOR    Entries[5];
};
#pragma pack()

// Not constant, because BuildSettingsHobs fills in Header.Tokens at run time. The first three
// entries differ only in their last field (8, 12, 16), and the fifth is left all zero.
KEY_STORE_IMAGE      mKeyStore = {
  { kKeyStoreSignature, 6, 0 },
  {
    { 0x0101, 0, 3, kKeyStoreEntry, {}, kKeyRecord, 1, 8 },
    { 0x0101, 0, 3, kKeyStoreEntry, {}, kKeyRecord, 1, 12 },
    { 0x0101, 0, 3, kKeyStoreEntry, {}, kKeyRecord, 1, 16 },
    { 0x0101, 0, 1, kKeyStoreEntry, { '0', '.', '3', '.', '2' }, {}, 1, 2 },
    {},
  }
};

EFI_PEI_PPI_DESCRIPTOR  mSettingsTokenDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSettingsTokenPpiGuid, &gSettingsTokenPpi
};

// Drops the upper half of a 64-bit pointer, so it may only be given objects that lie below 4 GB.
UINT32 Address (CONST VOID *Pointer)
{
  return (UINT32)(UINTN)Pointer;
}

// The small address structure is copied into the HOB, so the local may go out of scope; the object
// it points to is not copied and must outlive the HOB's readers.
VOID BuildPointerHob (EFI_GUID *Guid, CONST VOID *Pointer)
{
  SETTINGS_POINTER_HOB_DATA  Data = { Address (Pointer), 0 };
  BuildGuidDataHob (Guid, &Data, sizeof (Data));
}

// Start of the flash store: behind the header (and extended header) of
// the volume that holds it, aligned up to 4 KB.
UINT64 SettingsStoreStart ()
{
  UINT32  Signature = 0;
  UINT64  Start     = SETTINGS_STORE_VOLUME_BASE;

  PhysicalMemoryRead (SETTINGS_STORE_VOLUME_BASE + FV_SIGNATURE_OFFSET, &Signature, sizeof (Signature));
  // Without the signature the length fields are not trusted, and the result is just the volume
  // base, aligned up.
  if (Signature == FV_SIGNATURE) {
    UINT16  HeaderLength = 0;
    UINT16  ExtOffset    = 0;
    PhysicalMemoryRead (SETTINGS_STORE_VOLUME_BASE + FV_HEADER_LENGTH_OFFSET, &HeaderLength, sizeof (HeaderLength));
    PhysicalMemoryRead (SETTINGS_STORE_VOLUME_BASE + FV_EXT_HEADER_OFFSET, &ExtOffset, sizeof (ExtOffset));
    Start += HeaderLength;
    // An offset of zero means the volume has no extended header. Otherwise the offset counts from
    // the volume base, which is why the read below adds it to the base and not to Start.
    if (ExtOffset != 0) {
      UINT32  ExtSize = 0;
      PhysicalMemoryRead (SETTINGS_STORE_VOLUME_BASE + ExtOffset + FV_EXT_HEADER_SIZE_OFFSET, &ExtSize, sizeof (ExtSize));
      Start += ExtSize;
    }
  }
  // With a 4 KB aligned base, a 0x48-byte header and a 0x14-byte extended header, Start is base +
  // 0x5C and the result is base + 0x1000. A value that is already aligned stays unchanged.
  return (Start + 0xFFF) & ~(UINT64)0xFFF;
}

}  // namespace

EFI_STATUS
BuildSettingsHobs (VOID)
{
  // Only element 0 is filled; the terminating element 1 relies on the zero initialisation of
  // static data.
  mCmosLayout[0].Ranges    = Address (gSettingsCmosRanges);
  mCmosLayout[0].IndexPort = 0x70;
  mCmosLayout[0].DataPort  = 0x71;
  BuildPointerHob (&gSettingsCmosLayoutHobGuid, mCmosLayout);

  SETTINGS_CMOS_MAP_HOB_DATA  Map = { gMainSettingsNamespaceGuid, Address (gSettingsCmosMap), 0 };
  BuildGuidDataHob (&gSettingsCmosMapHobGuid, &Map, sizeof (Map));

  UINT64  S = SettingsStoreStart ();
  // Four of the seven values derive from S, so the whole layout moves with the volume header. Both
  // flash HOBs below take their values from this array, which keeps them in agreement.
  UINT64  Flash[7] = { SETTINGS_STORE_REGION_BASE, SETTINGS_STORE_COPY_SIZE, S, S + 0x8000,
                       SETTINGS_STORE_COMPANION_SIZE, S + SETTINGS_STORE_COPY_SIZE, S + 0xF000 };
  VOID    *FlashMap = BuildGuidHob (&gSettingsFlashMapHobGuid, sizeof (SETTINGS_FLASH_MAP_HOB_DATA));
  // A HOB that cannot be allocated is simply left out, and the function goes on to the next one.
  if (FlashMap != NULL) {
    CopyMem (FlashMap, Flash, sizeof (Flash));   // the last 24 bytes stay as they are
  }
  SETTINGS_FLASH_REGIONS_HOB_DATA  Regions = {
    { Flash[0], Flash[1], Flash[2], Flash[3], Flash[4], Flash[5], Flash[6] },
    2, 0xFF050000, 0xC0000, 0xFF121000, 0x40000, { 0, 0 }
  };
  BuildGuidDataHob (&gSettingsFlashRegionsHobGuid, &Regions, sizeof (Regions));

  BuildPointerHob (&gSettingsDefaultsHobGuid, gSettingsDefaultsDatabase);
  BuildPointerHob (&gSettingsAuxHobGuid, mAuxRecord);

  // Numbers the keys consecutively in the main namespace, so index 2 becomes token 0x2A02. The
  // list must be complete before the key-store HOB leads readers to it.
  for (UINTN Index = 0; Index < KEY_STORE_TOKENS; Index++) {
    gKeyStoreKeyList.Tokens[Index].NamespaceGuid = Address (&gMainSettingsNamespaceGuid);
    gKeyStoreKeyList.Tokens[Index].Token         = 0x2A00 + (UINT32)Index;
  }
  mKeyStore.Header.Tokens = Address (&gKeyStoreKeyList);
  EFI_HOB_GUID_TYPE  *KeyHob = NULL;
  // The length passed to this service covers the whole HOB, so it must hold the GUID header plus
  // the two words written below. The service fills in only the generic header; the GUID has to be
  // copied by hand.
  if (!EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, KEY_STORE_INFO_HOB_LENGTH, (VOID **)&KeyHob)) &&
      KeyHob != NULL) {
    CopyGuid (&KeyHob->Name, &gKeyStoreInfoHobGuid);
    UINT32  *Data = (UINT32 *)(KeyHob + 1);
    Data[0] = Address (mKeyStore.Entries);
    Data[1] = 0;
  }
  return EFI_SUCCESS;
}

extern "C"
EFI_STATUS
EFIAPI
SettingsStorePeiEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  AddPeiVersionRecord (FileHandle, mRecordP4.Bytes, sizeof (mRecordP4.Bytes));
  AddPeiVersionRecord (FileHandle, mRecordP98.Bytes, sizeof (mRecordP98.Bytes));
  BuildSettingsHobs ();
  InstallBoardPpis ();
  SettingsGetContext ();
  // Installing a PPI can run waiting notifications at once, so a consumer may call the token
  // service before this call returns; the HOBs and the context must exist by then.
  PeiServicesInstallPpi (&mSettingsTokenDescriptor);
  return EFI_SUCCESS;
}
