/** @file
  JSON_PARSER_PROTOCOL: the firmware's JSON service.  Called without a This
  pointer.  Nodes are opaque handles of the service; texts it returns stay
  the service's.  Slots not named here are not used by this system.
**/
#ifndef JSON_PARSER_PROTOCOL_H_
#define JSON_PARSER_PROTOCOL_H_

#include <Uefi.h>

#define JSON_PARSER_PROTOCOL_GUID \
  { 0x2CF4BD9A, 0x543D, 0x4ACE, { 0xAA, 0xA9, 0x63, 0x41, 0x4D, 0x0B, 0xC5, 0x0F } }

// Every handle kind shares this VOID pointer type, so the compiler accepts an array node where an
// object node is expected; callers must keep track of which kind they hold.
typedef VOID *JSON_NODE;

typedef JSON_NODE (EFIAPI *JSON_PARSE)(IN CONST CHAR8 *Text);
typedef CHAR8 *   (EFIAPI *JSON_GET_MEMBER_STRING)(IN JSON_NODE Object, IN CONST CHAR8 *Name);
typedef JSON_NODE (EFIAPI *JSON_GET_MEMBER_NODE)(IN JSON_NODE Object, IN CONST CHAR8 *Name);
// The result is a full UINTN, so compare it with zero before narrowing: 0x100 stored in a BOOLEAN
// would become 0.
typedef UINTN     (EFIAPI *JSON_GET_MEMBER_BOOL)(IN JSON_NODE Object, IN CONST CHAR8 *Name);
typedef JSON_NODE (EFIAPI *JSON_GET_ARRAY_VALUE)(IN JSON_NODE Array, IN UINTN Index);
// Same signature as JSON_GET_ARRAY_VALUE, so mixing up the two slots compiles without a warning.
typedef JSON_NODE (EFIAPI *JSON_GET_ARRAY_ELEMENT)(IN JSON_NODE Array, IN UINTN Index);
typedef UINTN     (EFIAPI *JSON_GET_ARRAY_COUNT)(IN JSON_NODE Array);
typedef JSON_NODE (EFIAPI *JSON_GET_OBJECT)(IN JSON_NODE ValueOrDocument);

// Callers reach each service by its position, so the Reserved pointers must stay to hold the later
// slots in place. With 8-byte pointers, GetArrayValue has nine slots before it and lands at 9 * 8
// = 0x48.
typedef struct {
  JSON_PARSE              Parse;             // 0x00
  VOID                    *Reserved08;
  JSON_GET_MEMBER_STRING  GetMemberString;   // 0x10
  VOID                    *Reserved18;
  JSON_GET_MEMBER_NODE    GetMemberNode;     // 0x20
  VOID                    *Reserved28;
  JSON_GET_MEMBER_BOOL    GetMemberBool;     // 0x30
  VOID                    *Reserved38;
  VOID                    *Reserved40;
  JSON_GET_ARRAY_VALUE    GetArrayValue;     // 0x48
  VOID                    *Reserved50;
  JSON_GET_ARRAY_ELEMENT  GetArrayElement;   // 0x58
  VOID                    *Reserved60;
  VOID                    *Reserved68;
  VOID                    *Reserved70;
  JSON_GET_ARRAY_COUNT    GetArrayCount;     // 0x78
  VOID                    *Reserved80;
  VOID                    *Reserved88;
  JSON_GET_OBJECT         GetObject;         // 0x90
} JSON_PARSER_PROTOCOL;

#if defined (MDE_CPU_X64)
// These offsets hold only for 8-byte pointers; with 4-byte ones GetArrayValue would sit at 0x24.
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, Parse) == 0x00, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetMemberString) == 0x10, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetMemberNode) == 0x20, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetMemberBool) == 0x30, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetArrayValue) == 0x48, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetArrayElement) == 0x58, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetArrayCount) == 0x78, "");
STATIC_ASSERT (OFFSET_OF (JSON_PARSER_PROTOCOL, GetObject) == 0x90, "");
// 0x98 is 19 slots of 8 bytes; this catches a member added after GetObject, which the offset
// checks would miss.
STATIC_ASSERT (sizeof (JSON_PARSER_PROTOCOL) == 0x98, "");
#endif

// Being inline, the variable can be defined in every source file that includes this header and
// still be one object.
inline EFI_GUID gJsonParserProtocolGuid = JSON_PARSER_PROTOCOL_GUID;

#endif
