/** @file
  Character classes of the C library for firmware modules (the "C" locale).
  Unqualified in module code, StdLib::isspace and so on elsewhere.
**/
#ifndef STDLIB_CTYPE_H_
#define STDLIB_CTYPE_H_

namespace StdLib {

int isspace (int C);
int isdigit (int C);
int isxdigit (int C);
int isalpha (int C);
int isalnum (int C);
int isupper (int C);
int islower (int C);
int isprint (int C);
int toupper (int C);
int tolower (int C);

}  // namespace StdLib

#if defined (FW_MODULE_CODE)
using StdLib::isspace;
using StdLib::isdigit;
using StdLib::isxdigit;
using StdLib::isalpha;
using StdLib::isalnum;
using StdLib::isupper;
using StdLib::islower;
using StdLib::isprint;
using StdLib::toupper;
using StdLib::tolower;
#endif

#endif
