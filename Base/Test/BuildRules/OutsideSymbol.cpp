// A module that calls into the C library: it links (undefined symbols are
// allowed at link time) but the symbol check must refuse the image.
#include <Base.h>

extern "C" int puts (const char *Text);

extern "C" RETURN_STATUS EFIAPI
OutsideSymbolEntry (VOID *Handle, VOID *Services)
{
  puts ("hello");
  return RETURN_SUCCESS;
}
