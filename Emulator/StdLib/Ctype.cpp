/** @file
  Character classes and decimal conversion of the C library ("C" locale).
**/
#include <Base.h>
#include <StdLib/ctype.h>
#include <StdLib/stdlib.h>

namespace StdLib {

// Classifies characters by fixed ASCII ranges and converts text to integers. The number functions
// share Convert, which returns an unsigned magnitude and a separate sign; strtol, strtoul and
// strtoull apply the sign, and atoi and atol go through strtol. Overflow wraps instead of
// clamping, and no error is reported.
int isspace (int C) { return C == ' ' || (C >= '\t' && C <= '\r'); }
int isdigit (int C) { return C >= '0' && C <= '9'; }
int isupper (int C) { return C >= 'A' && C <= 'Z'; }
int islower (int C) { return C >= 'a' && C <= 'z'; }
int isalpha (int C) { return isupper (C) || islower (C); }
int isalnum (int C) { return isalpha (C) || isdigit (C); }
int isxdigit (int C) { return isdigit (C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }
int isprint (int C) { return C >= 0x20 && C < 0x7F; }
int toupper (int C) { return islower (C) ? C - 'a' + 'A' : C; }
int tolower (int C) { return isupper (C) ? C - 'A' + 'a' : C; }

//
// Digits of Text in Base (2 to 36; 0 picks 8, 10 or 16 from the prefix),
// after white space and a sign.  The value wraps modulo 2^64; End points
// after the last digit (at Text when there was none).
//
STATIC
UINT64
Convert (
  const char  *Text,
  char        **End,
  int         Base,
  BOOLEAN     *Negative
  )
{
  const char  *Cursor = Text;
  UINT64      Value   = 0;
  BOOLEAN     Any     = FALSE;

  *Negative = FALSE;
  // Null text yields 0 with the sign cleared, before End is touched.
  if (Text == NULL) {
    return 0;
  }

  while (isspace ((unsigned char)*Cursor)) {
    Cursor++;
  }

  if ((*Cursor == '+') || (*Cursor == '-')) {
    *Negative = (*Cursor == '-');
    Cursor++;
  }

  // The prefix counts only when a hex digit follows. For "0xg" just the 0 is read and End points
  // at the x. Or-ing 0x20 folds X to x.
  if (((Base == 0) || (Base == 16)) && (Cursor[0] == '0') && ((Cursor[1] | 0x20) == 'x') && isxdigit ((unsigned char)Cursor[2])) {
    Cursor += 2;
    Base    = 16;
  } else if ((Base == 0) && (Cursor[0] == '0')) {
    // The leading 0 is not skipped, so a lone "0" still counts as a digit.
    Base = 8;
  } else if (Base == 0) {
    Base = 10;
  }

  if ((Base >= 2) && (Base <= 36)) {
    for ( ; ; Cursor++) {
      int  C     = (unsigned char)*Cursor;
      // 99 exceeds any accepted base, so the terminator and punctuation end the loop. In base 16,
      // "1F" gives 1 * 16 + 15 = 31.
      int  Digit = isdigit (C) ? C - '0' : isalpha (C) ? tolower (C) - 'a' + 10 : 99;
      if (Digit >= Base) {
        break;
      }

      Value = Value * (UINT64)Base + (UINT64)Digit;
      Any   = TRUE;
    }
  }

  if (End != NULL) {
    *End = (char *)(Any ? Cursor : Text);
  }

  return Value;
}

int
atoi (
  const char  *Text
  )
{
  return (int)strtol (Text, NULL, 10);
}

long
atol (
  const char  *Text
  )
{
  return strtol (Text, NULL, 10);
}

long
strtol (
  const char  *Text,
  char        **End,
  int         Base
  )
{
  BOOLEAN  Negative;
  UINT64   Value = Convert (Text, End, Base, &Negative);

  // Negating while unsigned avoids signed overflow for the most negative value; "-1" becomes all
  // ones, then -1.
  return Negative ? (long)(0 - Value) : (long)Value;
}

unsigned long
strtoul (
  const char  *Text,
  char        **End,
  int         Base
  )
{
  BOOLEAN  Negative;
  UINT64   Value = Convert (Text, End, Base, &Negative);

  // A minus sign is accepted and wraps, so "-1" gives the largest unsigned long.
  return Negative ? (unsigned long)(0 - Value) : (unsigned long)Value;
}

unsigned long long
strtoull (
  const char  *Text,
  char        **End,
  int         Base
  )
{
  BOOLEAN  Negative;
  UINT64   Value = Convert (Text, End, Base, &Negative);

  return Negative ? (0 - Value) : Value;
}

}  // namespace StdLib
