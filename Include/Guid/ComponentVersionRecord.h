/** @file
  COMPONENT_VERSION_RECORD: the byte format in which a module describes
  itself and the libraries linked into it.  A signature GUID, then items
  {UINT8 type, UINT16 length, value} back to back, ending with type 0xFF.

  The format is shared by the boot-service modules and the pre-EFI settings
  store; it holds no pointers, so it reads the same in both modes.
**/
#ifndef GUID_COMPONENT_VERSION_RECORD_H_
#define GUID_COMPONENT_VERSION_RECORD_H_

#include <Base.h>

#define COMPONENT_VERSION_RECORD_GUID \
  { 0x059EF06E, 0xC652, 0x4A45, { 0x9F, 0xBE, 0x59, 0x75, 0xE3, 0x69, 0x46, 0x1C } }
#define COMPONENT_VERSION_OWNER_GUID \
  { 0x7AA80CF5, 0x9185, 0x5271, { 0xB4, 0x30, 0xD8, 0xBD, 0xFC, 0xAA, 0x9B, 0x90 } }

inline GUID gComponentVersionRecordGuid = COMPONENT_VERSION_RECORD_GUID;
inline GUID gComponentVersionOwnerGuid  = COMPONENT_VERSION_OWNER_GUID;

//
// Item types.
//
#define COMPONENT_VERSION_ITEM_BUILD      1   // UINT32
#define COMPONENT_VERSION_ITEM_NUMBER2    2   // UINT16
#define COMPONENT_VERSION_ITEM_MAJOR      3   // UINT16
#define COMPONENT_VERSION_ITEM_MINOR      4   // UINT16
#define COMPONENT_VERSION_ITEM_TEXT5      5   // UTF-16 with terminator
#define COMPONENT_VERSION_ITEM_TAG        6   // UTF-16 with terminator
#define COMPONENT_VERSION_ITEM_TEXT7      7   // UTF-16 with terminator
#define COMPONENT_VERSION_ITEM_COMPONENT  8   // GUID
#define COMPONENT_VERSION_ITEM_OWNER      10  // GUID
#define COMPONENT_VERSION_ITEM_END        0xFF

#define COMPONENT_VERSION_ITEM_HEADER_SIZE  3

#pragma pack(1)
typedef struct {
  GUID   Signature;
  UINT8  Items[1];
} COMPONENT_VERSION_RECORD;

typedef struct {
  UINT8   Type;
  UINT16  Length;
} COMPONENT_VERSION_ITEM_HEADER;
#pragma pack()

STATIC_ASSERT (OFFSET_OF (COMPONENT_VERSION_RECORD, Items) == 16, "");
STATIC_ASSERT (sizeof (COMPONENT_VERSION_ITEM_HEADER) == 3, "");

#ifdef __cplusplus
//
// Builds a record at compile time with the items every record of this
// firmware carries, in this order: component GUID (8), owner GUID (10),
// major (3), minor (4), build (1), tag (6), end.  TagChars counts the tag's
// terminator.
//
template <UINTN TagChars>
struct COMPONENT_VERSION_RECORD_IMAGE {
  static constexpr UINTN  Size = 16 + (3 + 16) + (3 + 16) + (3 + 2) + (3 + 2) + (3 + 4) + (3 + TagChars * 2) + 3;
  UINT8                   Bytes[Size];
};

template <UINTN TagChars>
constexpr COMPONENT_VERSION_RECORD_IMAGE<TagChars>
MakeComponentVersionRecord (
  const GUID      &Component,
  UINT16          Major,
  UINT16          Minor,
  UINT32          Build,
  const char16_t  (&Tag)[TagChars]
  )
{
  COMPONENT_VERSION_RECORD_IMAGE<TagChars>  Record = {};
  UINTN                                     At     = 0;

  auto Byte = [&](UINT32 Value) { Record.Bytes[At++] = (UINT8)(Value & 0xFF); };
  auto Word = [&](UINT32 Value) { Byte (Value); Byte (Value >> 8); };
  auto Dword = [&](UINT32 Value) { Word (Value); Word (Value >> 16); };
  auto Guid = [&](const GUID &Value) {
    Dword (Value.Data1); Word (Value.Data2); Word (Value.Data3);
    for (UINTN Index = 0; Index < 8; Index++) {
      Byte (Value.Data4[Index]);
    }
  };
  auto Header = [&](UINT32 Type, UINT32 Length) { Byte (Type); Word (Length); };

  Guid (COMPONENT_VERSION_RECORD_GUID);
  Header (COMPONENT_VERSION_ITEM_COMPONENT, 16); Guid (Component);
  Header (COMPONENT_VERSION_ITEM_OWNER, 16);     Guid (COMPONENT_VERSION_OWNER_GUID);
  Header (COMPONENT_VERSION_ITEM_MAJOR, 2);      Word (Major);
  Header (COMPONENT_VERSION_ITEM_MINOR, 2);      Word (Minor);
  Header (COMPONENT_VERSION_ITEM_BUILD, 4);      Dword (Build);
  Header (COMPONENT_VERSION_ITEM_TAG, (UINT32)(TagChars * 2));
  for (UINTN Index = 0; Index < TagChars; Index++) {
    Word (Tag[Index]);
  }
  Header (COMPONENT_VERSION_ITEM_END, 0);
  return Record;
}
#endif

#endif
