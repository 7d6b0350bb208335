// CHAR16 and ASCII strings: the bounded routines' status rules, comparison,
// search and number parsing.
#include <gtest/gtest.h>
#include <string>

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

// Checks BaseLib's string routines with fixed inputs. Two tables of rows drive the copy and append
// suites: each row is loaded into a narrow and a wide buffer, passed to the matching ASCII and
// CHAR16 routine, and both must give the same status and text. The remaining tests cover overlap,
// width conversion, length, comparison, search and number parsing; they share no state, so they
// can run in any order.
struct CopyCase {
  const char     *Name;
  // Capacity reported to the routine, in characters and with the terminator included, so "abc"
  // needs 4. The real arrays hold 16, which a row must not exceed.
  UINTN          DestMax;
  const char     *Initial;    // destination before the call
  const char     *Source;     // nullptr: pass NULL
  // Since MAX_UINTN selects the unbounded call, no row can hand that value to an n-variant as a
  // real length.
  UINTN          Length;      // for the n-variants; MAX_UINTN: unbounded variant
  RETURN_STATUS  Expected;
  const char     *Result;     // destination afterwards
};

// Copy: destination is left untouched on every error.
const CopyCase  kCopyCases[] = {
  { "fits",                 8, "xxxxxxx", "abc",     MAX_UINTN, RETURN_SUCCESS,           "abc"     },
  { "exactly fits",         4, "xxx",     "abc",     MAX_UINTN, RETURN_SUCCESS,           "abc"     },
  { "one too long",         3, "xx",      "abc",     MAX_UINTN, RETURN_BUFFER_TOO_SMALL,  "xx"      },
  { "null source",          8, "keep",    nullptr,   MAX_UINTN, RETURN_INVALID_PARAMETER, "keep"    },
  { "zero DestMax",         0, "keep",    "a",       MAX_UINTN, RETURN_INVALID_PARAMETER, "keep"    },
  { "n: length cuts",       8, "xxxxxxx", "abcdef",  3,         RETURN_SUCCESS,           "abc"     },
  { "n: length == DestMax", 4, "xxx",     "abcdef",  4,         RETURN_BUFFER_TOO_SMALL,  "xxx"     },
  { "n: short source",      4, "xxx",     "ab",      10,        RETURN_SUCCESS,           "ab"      },
  { "n: length 0",          4, "xxx",     "ab",      0,         RETURN_SUCCESS,           ""        },
};

// DestMax covers the old text, the added text and the terminator: "ab" plus "cde" needs 2 + 3 + 1
// = 6, so 5 is refused. With DestMax 2 the routine finds no terminator inside the capacity it was
// given, which is a different error from lack of room. A length of 2 on "cdef" still needs 2 + 2 +
// 1 = 5, so 4 fails.
const CopyCase  kCatCases[] = {
  { "fits",                 8, "ab",      "cde",     MAX_UINTN, RETURN_SUCCESS,           "abcde"   },
  { "exactly fits",         6, "ab",      "cde",     MAX_UINTN, RETURN_SUCCESS,           "abcde"   },
  { "too long",             5, "ab",      "cde",     MAX_UINTN, RETURN_BUFFER_TOO_SMALL,  "ab"      },
  { "dest unterminated",    2, "ab",      "c",       MAX_UINTN, RETURN_BAD_BUFFER_SIZE,   "ab"      },
  { "null source",          8, "ab",      nullptr,   MAX_UINTN, RETURN_INVALID_PARAMETER, "ab"      },
  { "n: length cuts",       8, "ab",      "cdef",    2,         RETURN_SUCCESS,           "abcd"    },
  { "n: cut still too big", 4, "ab",      "cdef",    2,         RETURN_BUFFER_TOO_SMALL,  "ab"      },
};

std::u16string
Wide (const char *S)
{
  // Converts char by char without decoding, so it suits ASCII text only: where char is signed, a
  // byte such as 0xE9 would widen to 0xFFE9.
  return std::u16string (S, S + std::char_traits<char>::length (S));
}

// Each suite needs its own fixture type, because a TEST_P body runs for every table instantiated
// on its fixture; a shared type would send copy rows through the append test.
class SafeStringCopy : public ::testing::TestWithParam<CopyCase> {};
class SafeStringCat : public ::testing::TestWithParam<CopyCase> {};

TEST_P (SafeStringCopy, AsciiAndUnicodeAgree) {
  const CopyCase  &C = GetParam ();
  // The zero fill supplies the terminator, as the copy below leaves out the one in Initial.
  // Initial must therefore stay under 16 characters.
  char            Ascii[16] = { 0 };
  CHAR16          Unicode[16] = { 0 };

  std::char_traits<char>::copy (Ascii, C.Initial, std::char_traits<char>::length (C.Initial));
  std::u16string  WideInitial = Wide (C.Initial);
  std::copy (WideInitial.begin (), WideInitial.end (), Unicode);
  // Source16 points into this string, so it has to be a named object that outlives the calls. For
  // a null source the empty text is a mere placeholder and Source16 stays null.
  std::u16string  WideSource  = (C.Source != nullptr) ? Wide (C.Source) : u"";
  const CHAR16    *Source16   = (C.Source != nullptr) ? WideSource.c_str () : nullptr;

  RETURN_STATUS  A = (C.Length == MAX_UINTN) ? AsciiStrCpyS (Ascii, C.DestMax, C.Source)
                                             : AsciiStrnCpyS (Ascii, C.DestMax, C.Source, C.Length);
  RETURN_STATUS  U = (C.Length == MAX_UINTN) ? StrCpyS (Unicode, C.DestMax, Source16)
                                             : StrnCpyS (Unicode, C.DestMax, Source16, C.Length);
  EXPECT_EQ (A, C.Expected) << C.Name;
  EXPECT_EQ (U, C.Expected) << C.Name;
  // Checked after failures too, which is how a row shows that a refused call left the old text in
  // place. The comparison ends at the first terminator, so leftovers behind it are not examined.
  EXPECT_STREQ (Ascii, C.Result) << C.Name;
  EXPECT_EQ (std::u16string (Unicode), Wide (C.Result)) << C.Name;
}

TEST_P (SafeStringCat, AsciiAndUnicodeAgree) {
  const CopyCase  &C = GetParam ();
  char            Ascii[16] = { 0 };
  CHAR16          Unicode[16] = { 0 };

  std::char_traits<char>::copy (Ascii, C.Initial, std::char_traits<char>::length (C.Initial));
  std::u16string  WideInitial = Wide (C.Initial);
  std::copy (WideInitial.begin (), WideInitial.end (), Unicode);
  std::u16string  WideSource  = (C.Source != nullptr) ? Wide (C.Source) : u"";
  const CHAR16    *Source16   = (C.Source != nullptr) ? WideSource.c_str () : nullptr;

  // Append rows use the same marker as copy rows: only a Length other than MAX_UINTN reaches the
  // n-variants, where it limits the characters taken from Source, not the total.
  RETURN_STATUS  A = (C.Length == MAX_UINTN) ? AsciiStrCatS (Ascii, C.DestMax, C.Source)
                                             : AsciiStrnCatS (Ascii, C.DestMax, C.Source, C.Length);
  RETURN_STATUS  U = (C.Length == MAX_UINTN) ? StrCatS (Unicode, C.DestMax, Source16)
                                             : StrnCatS (Unicode, C.DestMax, Source16, C.Length);
  EXPECT_EQ (A, C.Expected) << C.Name;
  EXPECT_EQ (U, C.Expected) << C.Name;
  EXPECT_STREQ (Ascii, C.Result) << C.Name;
  EXPECT_EQ (std::u16string (Unicode), Wide (C.Result)) << C.Name;
}

INSTANTIATE_TEST_SUITE_P (Cases, SafeStringCopy, ::testing::ValuesIn (kCopyCases));
INSTANTIATE_TEST_SUITE_P (Cases, SafeStringCat, ::testing::ValuesIn (kCatCases));

TEST (SafeString, OverlapIsAccessDenied) {
  char  Buffer[16] = "abcdef";

  // Both calls would fit if the strings were apart (7 of 8 characters here, 6 + 5 + 1 = 12 of 16
  // in the append), so overlap is the only reason left to refuse them.
  EXPECT_EQ (AsciiStrCpyS (Buffer + 2, 8, Buffer), RETURN_ACCESS_DENIED);
  EXPECT_EQ (AsciiStrCatS (Buffer, 16, Buffer + 1), RETURN_ACCESS_DENIED);
  EXPECT_STREQ (Buffer, "abcdef");
}

TEST (SafeString, Conversions) {
  CHAR16  Wide16[8];
  char    Narrow[8] = "keep";

  EXPECT_EQ (AsciiStrToUnicodeStrS ("hello", Wide16, 8), RETURN_SUCCESS);
  EXPECT_EQ (std::u16string (Wide16), u"hello");
  // Eight characters plus the terminator need 9 places, one more than the capacity.
  EXPECT_EQ (AsciiStrToUnicodeStrS ("toolong!", Wide16, 8), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ (UnicodeStrToAsciiStrS (u"w\u00e9rld", Narrow, 8), RETURN_SUCCESS);
  EXPECT_STREQ (Narrow, "w\xe9rld");
  // A character that does not fit in a byte is refused, not truncated.
  EXPECT_EQ (UnicodeStrToAsciiStrS (u"a\u20acb", Narrow, 8), RETURN_INVALID_PARAMETER);
  // The earlier result survives, so the convertible "a" in front of the refused character was not
  // left behind.
  EXPECT_STREQ (Narrow, "w\xe9rld");
}

TEST (StringLength, BoundedAndSizes) {
  // With no terminator within the limit, the limit itself is returned.
  EXPECT_EQ (AsciiStrnLenS ("abcdef", 3), 3u);
  EXPECT_EQ (AsciiStrnLenS (nullptr, 3), 0u);
  EXPECT_EQ (StrnLenS (u"ab", 10), 2u);
  // Sizes are in bytes and include the terminator: 3 CHAR16 units make 6, while the ASCII form
  // makes 3.
  EXPECT_EQ (StrSize (u"ab"), 6u);
  EXPECT_EQ (AsciiStrSize ("ab"), 3u);
}

TEST (StringCompare, OrderAndCase) {
  EXPECT_EQ (AsciiStrCmp ("abc", "abc"), 0);
  EXPECT_LT (AsciiStrCmp ("abc", "abd"), 0);
  // At the end of the shorter string 'c' meets the terminator, so the longer one sorts higher.
  // Only the sign is tested, not the magnitude.
  EXPECT_GT (AsciiStrCmp ("abc", "ab"), 0);
  EXPECT_GT (AsciiStrCmp ("\xe9", "a"), 0);   // bytes compare unsigned
  EXPECT_EQ (AsciiStrnCmp ("abcX", "abcY", 3), 0);
  EXPECT_EQ (AsciiStriCmp ("Setup", "sETUP"), 0);
  EXPECT_NE (AsciiStriCmp ("Setup", "Setu"), 0);
  EXPECT_EQ (StrCmp (u"Boot0001", u"Boot0001"), 0);
  // The strings differ in their eighth character; a limit of 7 would make them equal.
  EXPECT_LT (StrnCmp (u"Boot0001", u"Boot0002", 8), 0);
}

TEST (StringSearch, FindsFirstMatch) {
  const char  *Text = "sys_settings_fmo.xml";

  // EXPECT_EQ on pointers compares addresses, so this checks the position of the match: "sys_"
  // takes up the first 4 characters.
  EXPECT_EQ (AsciiStrStr (Text, "settings"), Text + 4);
  EXPECT_EQ (AsciiStrStr (Text, "nomatch"), nullptr);
  EXPECT_EQ (AsciiStrStr (Text, ""), Text);
  const CHAR16  *Wide16 = u"\\EFI\\Boot\\bootx64.efi";
  EXPECT_EQ (StrStr (Wide16, u"Boot"), Wide16 + 5);
}

TEST (StringNumbers, DecimalAndHex) {
  // Each text goes through both bases. "  42abc" skips the spaces, then decimal stops at 'a' while
  // hex reads on to 0x42ABC. "0x1F" is 0 in decimal because parsing stops at 'x'. The 20-digit
  // rows overflow as hex and saturate, and "x12" gives 0 since 'x' without a leading zero is no
  // prefix.
  struct {
    const char  *Text;
    UINT64      Decimal;
    UINT64      Hex;
  } const  Cases[] = {
    { "0",                     0,                    0                   },
    { "  42abc",               42,                   0x42ABC             },
    { "0x1F",                  0,                    0x1F                },
    { "18446744073709551615",  MAX_UINT64,           MAX_UINT64          },
    { "18446744073709551616",  MAX_UINT64,           MAX_UINT64          },  // overflow saturates
    { "ffffffffffffffff",      0,                    MAX_UINT64          },
    { "x12",                   0,                    0                   },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (AsciiStrDecimalToUint64 (C.Text), C.Decimal) << C.Text;
    EXPECT_EQ (AsciiStrHexToUint64 (C.Text), C.Hex) << C.Text;
    std::u16string  W = Wide (C.Text);
    EXPECT_EQ (StrDecimalToUint64 (W.c_str ()), C.Decimal) << C.Text;
    EXPECT_EQ (StrHexToUint64 (W.c_str ()), C.Hex) << C.Text;
  }
  // UINTN variants saturate at the native width (32 bits on IA32).
  EXPECT_EQ (AsciiStrDecimalToUintn ("99999999999999999999999"), MAX_UINTN);
  EXPECT_EQ (AsciiStrHexToUintn ("123"), 0x123u);
}

}  // namespace
