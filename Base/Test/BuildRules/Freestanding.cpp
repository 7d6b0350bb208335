// What module code may include and use: Base/ headers and the compiler's
// own stddef.h / stdarg.h.  Control for the failing sources beside it.
#include <stddef.h>
#include <stdarg.h>
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

UINTN
NameLength (CONST CHAR16 *Name)
{
  static UINTN  Calls = 0;   // no guard calls: no thread-safe statics
  Calls++;
  return StrLen (Name) + Calls * 0;
}
