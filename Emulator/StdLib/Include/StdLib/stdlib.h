/** @file
  Decimal conversion of the C library for firmware modules.  Leading white
  space and a sign are accepted, conversion stops at the first non-digit,
  text without digits gives 0; nothing is reported as an error.
  Unqualified in module code, StdLib::atoi and so on elsewhere.
**/
#ifndef STDLIB_STDLIB_H_
#define STDLIB_STDLIB_H_

namespace StdLib {

int                 atoi (const char *Text);
long                atol (const char *Text);
long                strtol (const char *Text, char **End, int Base);
unsigned long       strtoul (const char *Text, char **End, int Base);
unsigned long long  strtoull (const char *Text, char **End, int Base);

}  // namespace StdLib

#if defined (FW_MODULE_CODE)
using StdLib::atoi;
using StdLib::atol;
using StdLib::strtol;
using StdLib::strtoul;
using StdLib::strtoull;
#endif

#endif
