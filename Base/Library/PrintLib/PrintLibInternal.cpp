/** @file
  The formatting engine.

  Conversions: %a ASCII string, %s (and %S) CHAR16 string, %c character,
  %d signed, %u unsigned, %x / %X hexadecimal (lower / upper case; %X also
  zero-fills to the width), %p pointer (upper-case hexadecimal, zero-filled
  to the pointer's width), %g GUID (8-4-4-4-12 lower-case hexadecimal),
  %t EFI_TIME ("mm/dd/yyyy  hh:mm"), %r status (its name, e.g. "Not Found",
  or its value in hexadecimal when it has none), %% a percent sign.
  Flags: '-' left-justify, '+' sign, ' ' blank for sign, '0' zero-fill,
  ',' thousands separators (decimal), 'L' or 'l' 64-bit argument; then a
  width and a '.' precision, either of which may be '*' (an int argument).
  Without 'L' / 'l' numbers are read as 32-bit ints.  A NULL string, GUID
  or time prints as "<null string>", "<null guid>" or "<null time>".
**/
#include "PrintLibInternal.h"

namespace {

// One bit each, gathered while a conversion is parsed. FlagPrecision records that a precision was
// given, which a value of 0 cannot show: "%.0a" prints nothing, while "%a" prints the whole
// string.
enum : UINT32 {
  FlagLeft   = 0x01,
  FlagSign   = 0x02,
  FlagBlank  = 0x04,
  FlagZero   = 0x08,
  FlagComma  = 0x10,
  FlagLong   = 0x20,
  FlagPrecision = 0x40
};

// The destination and how far it has been filled. Output goes through Put, which keeps stores
// within Limit.
struct Output {
  VOID     *Buffer;
  BOOLEAN  Unicode;
  UINTN    Limit;   // characters that fit before the terminator
  // Characters produced so far, including those that did not fit, so it can exceed Limit until
  // PrintLibFormat clamps it.
  UINTN    Count;

  void
  Put (UINT32 Char)
  {
    if (Count < Limit) {
      if (Unicode) {
        ((CHAR16 *)Buffer)[Count] = (CHAR16)Char;
      } else {
        ((CHAR8 *)Buffer)[Count] = (CHAR8)((Char > 0xFF) ? '?' : Char);
      }
    }
    // Counted even when nothing was stored. Reaching Limit is what stops the format loop.
    Count++;
  }

  void
  Repeat (UINT32 Char, UINTN Times)
  {
    for (UINTN Index = 0; Index < Times; Index++) {
      Put (Char);
    }
  }
};

//
// A run of characters to emit: ASCII or CHAR16.
//
struct Text {
  // Borrowed, not copied: the characters must stay valid until the text has been emitted.
  CONST VOID  *Chars;
  BOOLEAN     Unicode;
  UINTN       Length;

  UINT32
  At (UINTN Index) const
  {
    // ASCII is read as unsigned bytes. Through a signed CHAR8, 0xE9 would widen to 0xFFFFFFE9 and
    // Put would turn it into '?'.
    return Unicode ? (UINT32)((CONST CHAR16 *)Chars)[Index] : (UINT32)((CONST UINT8 *)Chars)[Index];
  }
};

// Measures up to the terminator or MaxLength, whichever comes first. The limit is tested before
// the character is read, so a string printed with a precision of 3 needs no terminator after its
// third character.
Text
MakeText (CONST VOID *Chars, BOOLEAN Unicode, UINTN MaxLength)
{
  Text  T = { Chars, Unicode, 0 };

  if (Unicode) {
    while ((T.Length < MaxLength) && (((CONST CHAR16 *)Chars)[T.Length] != 0)) {
      T.Length++;
    }
  } else {
    while ((T.Length < MaxLength) && (((CONST CHAR8 *)Chars)[T.Length] != 0)) {
      T.Length++;
    }
  }
  return T;
}

// Width is a minimum: a 3-character body in width 6 gets 3 blanks, while a longer body is printed
// whole. Padding is blank even when FlagZero is set.
void
EmitPadded (Output &Out, CONST Text &Body, UINTN Width, UINT32 Flags)
{
  UINTN  Pad = (Width > Body.Length) ? Width - Body.Length : 0;

  if ((Flags & FlagLeft) == 0) {
    Out.Repeat (' ', Pad);
  }
  for (UINTN Index = 0; Index < Body.Length; Index++) {
    Out.Put (Body.At (Index));
  }
  if ((Flags & FlagLeft) != 0) {
    Out.Repeat (' ', Pad);
  }
}

// Takes the sign apart from the magnitude so that zeros can go between them. It works out digits,
// then zeros, then total length, and only then emits, because left padding must precede everything
// else.
void
EmitNumber (Output &Out, UINT64 Magnitude, BOOLEAN Negative, UINT32 Radix, BOOLEAN Upper,
            UINTN Width, UINTN Precision, UINT32 Flags)
{
  // Large enough for the radixes used here: a 64-bit value has at most 20 decimal digits plus 6
  // commas, or 16 hexadecimal digits.
  CHAR8        Digits[32];
  UINTN        Count = 0;
  UINTN        Group = 0;
  CHAR8        Sign  = 0;
  CONST CHAR8  *Set  = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  UINTN        Zeros;
  UINTN        Total;

  //
  // Digits, least significant first.
  //
  do {
    // The comma is stored only when a fourth digit is about to follow, so 123 gets none. 1234567
    // is stored as "765,432,1" and comes out reversed as "1,234,567".
    if (((Flags & FlagComma) != 0) && (Radix == 10) && (Group == 3)) {
      Digits[Count++] = ',';
      Group = 0;
    }
    Digits[Count++] = Set[Magnitude % Radix];
    Magnitude      /= Radix;
    Group++;
  } while (Magnitude != 0);

  // A minus wins over '+', and '+' wins over the blank.
  if (Negative) {
    Sign = '-';
  } else if ((Flags & FlagSign) != 0) {
    Sign = '+';
  } else if ((Flags & FlagBlank) != 0) {
    Sign = ' ';
  }

  Zeros = (((Flags & FlagPrecision) != 0) && (Precision > Count)) ? Precision - Count : 0;
  Total = Count + Zeros + ((Sign != 0) ? 1 : 0);
  // Zero-fill to the width applies only without '-' and without a precision. For -42 in width 6,
  // Count is 2 and Total is 3, so 3 zeros are added and "-00042" results; without '0' it is three
  // blanks and "-42". Total becomes Width, which rules out blank padding as well.
  if ((Width > Total) && ((Flags & (FlagLeft | FlagZero | FlagPrecision)) == FlagZero)) {
    Zeros += Width - Total;
    Total  = Width;
  }

  if (((Flags & FlagLeft) == 0) && (Width > Total)) {
    Out.Repeat (' ', Width - Total);
  }
  if (Sign != 0) {
    Out.Put ((UINT8)Sign);
  }
  Out.Repeat ('0', Zeros);
  while (Count > 0) {
    Out.Put ((UINT8)Digits[--Count]);
  }
  if (((Flags & FlagLeft) != 0) && (Width > Total)) {
    Out.Repeat (' ', Width - Total);
  }
}

struct StatusName {
  RETURN_STATUS  Status;
  CONST CHAR8    *Name;
};

// Searched from the top by exact value for %r. A status with no entry is printed as a number
// instead.
CONST StatusName  mStatusNames[] = {
  { RETURN_SUCCESS,               "Success"                  },
  { RETURN_WARN_UNKNOWN_GLYPH,    "Warning Unknown Glyph"    },
  { RETURN_WARN_DELETE_FAILURE,   "Warning Delete Failure"   },
  { RETURN_WARN_WRITE_FAILURE,    "Warning Write Failure"    },
  { RETURN_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small" },
  { RETURN_WARN_STALE_DATA,       "Warning Stale Data"       },
  { RETURN_LOAD_ERROR,            "Load Error"               },
  { RETURN_INVALID_PARAMETER,     "Invalid Parameter"        },
  { RETURN_UNSUPPORTED,           "Unsupported"              },
  { RETURN_BAD_BUFFER_SIZE,       "Bad Buffer Size"          },
  { RETURN_BUFFER_TOO_SMALL,      "Buffer Too Small"         },
  { RETURN_NOT_READY,             "Not Ready"                },
  { RETURN_DEVICE_ERROR,          "Device Error"             },
  { RETURN_WRITE_PROTECTED,       "Write Protected"          },
  { RETURN_OUT_OF_RESOURCES,      "Out of Resources"         },
  { RETURN_VOLUME_CORRUPTED,      "Volume Corrupt"           },
  { RETURN_VOLUME_FULL,           "Volume Full"              },
  { RETURN_NO_MEDIA,              "No Media"                 },
  { RETURN_MEDIA_CHANGED,         "Media changed"            },
  { RETURN_NOT_FOUND,             "Not Found"                },
  { RETURN_ACCESS_DENIED,         "Access Denied"            },
  { RETURN_NO_RESPONSE,           "No Response"              },
  { RETURN_NO_MAPPING,            "No mapping"               },
  { RETURN_TIMEOUT,               "Time out"                 },
  { RETURN_NOT_STARTED,           "Not started"              },
  { RETURN_ALREADY_STARTED,       "Already started"          },
  { RETURN_ABORTED,               "Aborted"                  },
  { RETURN_ICMP_ERROR,            "ICMP Error"               },
  { RETURN_TFTP_ERROR,            "TFTP Error"               },
  { RETURN_PROTOCOL_ERROR,        "Protocol Error"           },
  { RETURN_INCOMPATIBLE_VERSION,  "Incompatible Version"     },
  { RETURN_SECURITY_VIOLATION,    "Security Violation"       },
  { RETURN_CRC_ERROR,             "CRC Error"                },
  { RETURN_END_OF_MEDIA,          "End of Media"             },
  { RETURN_END_OF_FILE,           "End of File"              },
  { RETURN_INVALID_LANGUAGE,      "Invalid Language"         },
  { RETURN_COMPROMISED_DATA,      "Compromised Data"         },
  { ENCODE_ERROR (34),            "IP Address Conflict"      },
  { RETURN_HTTP_ERROR,            "HTTP Error"               },
};

//
// Formats a GUID or a time into Scratch (an ASCII buffer) with the engine
// itself.
//
UINTN
EFIAPI
FormatAscii (CHAR8 *Scratch, UINTN Size, CONST CHAR8 *Format, ...)
{
  // The recursion goes one level deep, because the formats passed here contain only %x and %d
  // conversions, which do not call back.
  VA_LIST  Marker;
  UINTN    Count;

  VA_START (Marker, Format);
  Count = PrintLibFormat (Scratch, FALSE, Size, Format, FALSE, &Marker);
  VA_END (Marker);
  return Count;
}

}  // namespace

// BufferChars counts characters, not bytes, and includes the terminator. Marker is a pointer so
// that each conversion, and each '*', advances the same argument list.
UINTN
PrintLibFormat (
  IN VOID        *Buffer,
  IN BOOLEAN     UnicodeOutput,
  IN UINTN       BufferChars,
  IN CONST VOID  *Format,
  IN BOOLEAN     UnicodeFormat,
  IN VA_LIST     *Marker
  )
{
  Output  Out;
  UINTN   Index;
  // Holds a formatted GUID (36 characters) or time (17 with a four-digit year) before it is padded
  // as one piece.
  CHAR8   Scratch[64];

  // With no room even for a terminator the buffer is left untouched. This also keeps BufferChars -
  // 1 from wrapping around.
  if ((Buffer == NULL) || (BufferChars == 0)) {
    return 0;
  }
  Out.Buffer  = Buffer;
  Out.Unicode = UnicodeOutput;
  Out.Limit   = BufferChars - 1;
  Out.Count   = 0;

  if (Format == NULL) {
    if (UnicodeOutput) {
      *(CHAR16 *)Buffer = 0;
    } else {
      *(CHAR8 *)Buffer = 0;
    }
    return 0;
  }

  auto FormatAt = [&](UINTN At) -> UINT32 {
    return UnicodeFormat ? (UINT32)((CONST CHAR16 *)Format)[At] : (UINT32)((CONST UINT8 *)Format)[At];
  };

  // Stops as soon as the buffer is full, leaving later conversions and their arguments unread.
  // With BufferChars of 1, Limit is 0 and only the terminator is written.
  for (Index = 0; FormatAt (Index) != 0 && Out.Count < Out.Limit; Index++) {
    UINT32  Char = FormatAt (Index);
    if (Char != '%') {
      Out.Put (Char);
      continue;
    }

    //
    // Flags, width and precision.
    //
    UINT32   Flags     = 0;
    UINTN    Width     = 0;
    UINTN    Precision = 0;
    BOOLEAN  InPrecision = FALSE;
    // Leaves the loop with Char holding the conversion letter and Index on it. Flags are accepted
    // in any position, even after the width, so "%8Lx" and "%L8x" mean the same.
    for (Index++; ; Index++) {
      Char = FormatAt (Index);
      if (Char == '-') {
        Flags |= FlagLeft;
      } else if (Char == '+') {
        Flags |= FlagSign;
      } else if (Char == ' ') {
        Flags |= FlagBlank;
      } else if (Char == ',') {
        Flags |= FlagComma;
      } else if ((Char == 'L') || (Char == 'l')) {
        Flags |= FlagLong;
      } else if (Char == '.') {
        // Digits or '*' from here on set the precision. A '.' with neither after it means a
        // precision of 0.
        Flags      |= FlagPrecision;
        InPrecision = TRUE;
      } else if (Char == '*') {
        //
        // Read as an int, as C does: callers pass plain int constants.  A
        // negative width left-justifies; a negative precision is ignored.
        //
        INTN  Value = VA_ARG (*Marker, int);
        if (InPrecision) {
          if (Value < 0) {
            Flags &= ~(UINT32)FlagPrecision;
          } else {
            Precision = (UINTN)Value;
          }
        } else if (Value < 0) {
          Flags |= FlagLeft;
          // Negated as unsigned, so -8 gives 8 and the most negative value cannot overflow.
          Width  = (UINTN)0 - (UINTN)Value;
        } else {
          Width = (UINTN)Value;
        }
      } else if ((Char == '0') && !InPrecision && (Width == 0)) {
        Flags |= FlagZero;
      } else if ((Char >= '0') && (Char <= '9')) {
        UINTN  *Target = InPrecision ? &Precision : &Width;
        *Target = 0;
        while ((Char >= '0') && (Char <= '9')) {
          // Digits beyond this are consumed but not added, so a very long number cannot overflow.
          // The value can reach 999999 at most and is clamped after the loop.
          if (*Target < 100000) {
            *Target = *Target * 10 + (Char - '0');
          }
          Char = FormatAt (++Index);
        }
        // The digit loop ends on the first character after the number. Stepping back lets the
        // outer Index++ land on it again, not skip it.
        Index--;
      } else {
        break;
      }
    }
    //
    // Padding beyond any buffer's size is pointless; bound the work.
    //
    if (Width > 100000) {
      Width = 100000;
    }
    if (Precision > 100000) {
      Precision = 100000;
    }

    switch (Char) {
      // Index is on the terminator. Backing up by one makes the main loop's Index++ return to it
      // and end, where it would otherwise step past the end of the format.
      case 0:
        //
        // A lone '%' at the end of the format.
        //
        Index--;
        break;

      case '%':
        Out.Put ('%');
        break;

      case 'a': {
        CONST CHAR8  *String = VA_ARG (*Marker, CONST CHAR8 *);
        if (String == NULL) {
          EmitPadded (Out, MakeText ("<null string>", FALSE, MAX_UINTN), Width, Flags);
        } else {
          EmitPadded (Out, MakeText (String, FALSE, ((Flags & FlagPrecision) != 0) ? Precision : MAX_UINTN), Width, Flags);
        }
        break;
      }

      case 's':
      case 'S': {
        CONST CHAR16  *String = VA_ARG (*Marker, CONST CHAR16 *);
        if (String == NULL) {
          EmitPadded (Out, MakeText ("<null string>", FALSE, MAX_UINTN), Width, Flags);
        } else {
          EmitPadded (Out, MakeText (String, TRUE, ((Flags & FlagPrecision) != 0) ? Precision : MAX_UINTN), Width, Flags);
        }
        break;
      }

      case 'c': {
        CHAR16  Value = (CHAR16)VA_ARG (*Marker, UINTN);
        // The length is set by hand, not measured by MakeText, so a zero character still counts as
        // one.
        Text    Body  = { &Value, TRUE, 1 };
        EmitPadded (Out, Body, Width, Flags);
        break;
      }

      case 'd': {
        // Without FlagLong an int is read and sign-extended, so negative values stay negative in
        // 64 bits.
        INT64  Value = ((Flags & FlagLong) != 0) ? (INT64)VA_ARG (*Marker, unsigned long long)
                                                 : (INT64)VA_ARG (*Marker, int);
        // Negated in unsigned arithmetic, because the most negative INT64 has no positive
        // counterpart; it correctly gives 9223372036854775808.
        UINT64  Magnitude = (Value < 0) ? 0 - (UINT64)Value : (UINT64)Value;
        EmitNumber (Out, Magnitude, (BOOLEAN)(Value < 0), 10, FALSE, Width, Precision, Flags);
        break;
      }

      case 'u':
      case 'x':
      case 'X': {
        // Read as unsigned int, so the upper half is zero: a 32-bit -1 prints as ffffffff, not
        // sixteen f's.
        UINT64  Value = ((Flags & FlagLong) != 0) ? (UINT64)VA_ARG (*Marker, unsigned long long)
                                                  : (UINT64)VA_ARG (*Marker, unsigned int);
        if (Char == 'X') {
          // "%8X" of 0x1A prints 0000001A. A '-' or a precision still turns the filling off, since
          // EmitNumber tests for both.
          Flags |= FlagZero;
        }
        // Hexadecimal drops the sign, blank and comma flags; %u keeps them, so "%+u" of 5 prints
        // "+5".
        if (Char != 'u') {
          Flags &= ~(UINT32)(FlagComma | FlagSign | FlagBlank);
        }
        EmitNumber (Out, Value, FALSE, (Char == 'u') ? 10 : 16, (BOOLEAN)(Char == 'X'), Width, Precision, Flags);
        break;
      }

      case 'p': {
        UINTN  Value = (UINTN)VA_ARG (*Marker, VOID *);
        // Width and flags from the format are not used. The width is two digits per byte, 16 on a
        // 64-bit build.
        EmitNumber (Out, Value, FALSE, 16, TRUE, sizeof (VOID *) * 2, 0, FlagZero);
        break;
      }

      case 'g': {
        CONST GUID  *Guid = VA_ARG (*Marker, CONST GUID *);
        if (Guid == NULL) {
          EmitPadded (Out, MakeText ("<null guid>", FALSE, MAX_UINTN), Width, Flags);
        } else {
          FormatAscii (
            Scratch, sizeof (Scratch),
            "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            Guid->Data1, Guid->Data2, Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2],
            Guid->Data4[3], Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]
            );
          // The caller's width applies to the finished text, not to its separate fields.
          EmitPadded (Out, MakeText (Scratch, FALSE, MAX_UINTN), Width, Flags);
        }
        break;
      }

      case 't': {
        CONST EFI_TIME  *Time = VA_ARG (*Marker, CONST EFI_TIME *);
        if (Time == NULL) {
          EmitPadded (Out, MakeText ("<null time>", FALSE, MAX_UINTN), Width, Flags);
        } else {
          FormatAscii (Scratch, sizeof (Scratch), "%02d/%02d/%04d  %02d:%02d",
                       Time->Month, Time->Day, Time->Year, Time->Hour, Time->Minute);
          EmitPadded (Out, MakeText (Scratch, FALSE, MAX_UINTN), Width, Flags);
        }
        break;
      }

      case 'r': {
        // Read at the full size of RETURN_STATUS, so no 'L' is needed.
        RETURN_STATUS  Status = VA_ARG (*Marker, RETURN_STATUS);
        CONST CHAR8    *Name  = NULL;
        for (UINTN Entry = 0; Entry < ARRAY_SIZE (mStatusNames); Entry++) {
          if (mStatusNames[Entry].Status == Status) {
            Name = mStatusNames[Entry].Name;
            break;
          }
        }
        if (Name != NULL) {
          EmitPadded (Out, MakeText (Name, FALSE, MAX_UINTN), Width, Flags);
        } else {
          // Always the full digit count of the type, whatever width was asked for; a named status
          // does follow the width.
          EmitNumber (Out, Status, FALSE, 16, TRUE, sizeof (RETURN_STATUS) * 2, 0, FlagZero);
        }
        break;
      }

      // No argument is read for the unknown letter itself, since its type cannot be known.
      default:
        //
        // Unknown conversion: print it as written.
        //
        Out.Put ('%');
        Out.Put (Char);
        break;
    }
  }

  //
  // Terminate at the end of what fitted.
  //
  if (Out.Count > Out.Limit) {
    // Printing "abcdef" into 5 characters gives Limit 4 and Count 6. The clamp puts the terminator
    // at index 4, inside the buffer, and makes the return value 4, the number actually stored.
    Out.Count = Out.Limit;
  }
  if (UnicodeOutput) {
    ((CHAR16 *)Buffer)[Out.Count] = 0;
  } else {
    ((CHAR8 *)Buffer)[Out.Count] = 0;
  }
  return Out.Count;
}
