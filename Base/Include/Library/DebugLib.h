/** @file
  Debug messages and assertions.  Messages go to the platform's debug output
  (the emulator's log on the host).
**/
#ifndef DEBUG_LIB_H_
#define DEBUG_LIB_H_

#include <Base.h>

/* Provides message levels as separate bits and the macros that lead to the print and assert
   routines. DEBUG pastes its argument behind DebugPrint, so calls need double parentheses: DEBUG
   ((DEBUG_INFO, "x\n")). ASSERT evaluates its expression in this header unconditionally and passes
   on file, line and text when it is false. */
#define DEBUG_INIT     0x00000001
#define DEBUG_WARN     0x00000002
#define DEBUG_LOAD     0x00000004
#define DEBUG_FS       0x00000008
#define DEBUG_POOL     0x00000010
#define DEBUG_PAGE     0x00000020
#define DEBUG_INFO     0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VARIABLE 0x00000100
#define DEBUG_BM       0x00000400
#define DEBUG_BLKIO    0x00001000
#define DEBUG_NET      0x00004000
#define DEBUG_UNDI     0x00010000
#define DEBUG_LOADFILE 0x00020000
#define DEBUG_EVENT    0x00080000
#define DEBUG_GCD      0x00100000
#define DEBUG_CACHE    0x00200000
#define DEBUG_VERBOSE  0x00400000
#define DEBUG_ERROR    0x80000000

EXTERN_C_BEGIN

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
/* For wrappers that are variadic themselves: they run VA_START, pass the marker here, and finish
   with VA_END. */
VOID EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker);
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

EXTERN_C_END

#define DEBUG(Expression)  DebugPrint Expression
#define ASSERT(Expression) \
  do { if (!(Expression)) { DebugAssert (__FILE__, __LINE__, #Expression); } } while (FALSE)
#define ASSERT_EFI_ERROR(StatusParameter) \
  do { if (RETURN_ERROR (StatusParameter)) { DebugAssert (__FILE__, __LINE__, #StatusParameter); } } while (FALSE)

#endif
