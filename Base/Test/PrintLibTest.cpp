// PrintLib: every conversion and flag, in the four format/output pairings,
// with 64-bit arguments mixed among narrower ones (the IA32 stack layout).
#include <gtest/gtest.h>
#include <memory>
#include <string>

extern "C" {
#include <Uefi.h>
#include <Library/PrintLib.h>
}

namespace {

std::string EFIAPI
A (const char *Format, ...)
{
  char     Buffer[256];
  VA_LIST  Marker;

  VA_START (Marker, Format);
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  VA_END (Marker);
  return Buffer;
}

// Base.h's VA_ARG reads a UINT64 (8-byte aligned on IA32) from where the
// caller put it, between narrower arguments.
UINT64 EFIAPI
SumMixed (int Count, ...)
{
  VA_LIST  Marker;
  UINT64   Sum = 0;

  VA_START (Marker, Count);
  for (int Index = 0; Index < Count; Index++) {
    Sum += VA_ARG (Marker, UINT32);
    Sum += VA_ARG (Marker, UINT64);
  }
  VA_END (Marker);
  return Sum;
}

TEST (VaList, Uint64BetweenNarrowArguments) {
  UINT64  Big = 0x100000000ULL;
  EXPECT_EQ (SumMixed (2, 1U, Big, 2U, (UINT64)0x200000000ULL), 0x300000003ULL);
}

TEST (PrintLib, Numbers) {
  struct {
    std::string  Got;
    const char   *Expected;
  } const  Cases[] = {
    { A ("%d|%d|%u", 42, -42, 4000000000U),           "42|-42|4000000000"            },
    { A ("%x|%X|%04X|%04x", 0xBEEF, 0xbeef, 0xA, 0xA), "beef|BEEF|000A|000a"          },
    { A ("%8X|", 0x1F),                               "0000001F|"                    },  // %X zero-fills
    { A ("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 7, 7), "   42|42   |-0042|+7| 7"      },
    { A ("%,d|%,ld", 1234567, -1234567890123LL),       "1,234,567|-1,234,567,890,123" },
    { A ("%.5d|%8.3d", 42, 7),                        "00042|     007"               },
    { A ("%*d|%-*d|", 6, 1, 3, 2),                    "     1|2  |"                  },
    { A ("%lx|%LX|%ld", 0x123456789ABCDEF0ULL, 0xFEDCBA9876543210ULL, (long long)MAX_INT64),
      "123456789abcdef0|FEDCBA9876543210|9223372036854775807" },
    { A ("%d %lx %d %Lu %c", 1, 0x1122334455667788ULL, 2, 18446744073709551615ULL, 'z'),
      "1 1122334455667788 2 18446744073709551615 z" },
    { A ("%ld", (long long)(-MAX_INT64 - 1)),         "-9223372036854775808"         },
    { A ("%x", 0xFFFFFFFFU),                          "ffffffff"                     },
    { A ("%%|%q|%", 1),                               "%|%q|"                        },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (C.Got, C.Expected);
  }
}

TEST (PrintLib, PointersGuidsTimesStatuses) {
  EFI_GUID  Guid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
  EFI_TIME  Time = {};

  Time.Year = 2024; Time.Month = 2; Time.Day = 29; Time.Hour = 7; Time.Minute = 5;
  EXPECT_EQ (A ("%g", &Guid), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ (A ("%t", &Time), "02/29/2024  07:05");
  EXPECT_EQ (A ("%r|%r|%r", EFI_SUCCESS, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL), "Success|Not Found|Buffer Too Small");
  EXPECT_EQ (A ("%r", EFI_WARN_BUFFER_TOO_SMALL), "Warning Buffer Too Small");
  EXPECT_EQ (A ("%r", EFI_SECURITY_VIOLATION), "Security Violation");
  EXPECT_EQ (A ("[%-12r]", EFI_TIMEOUT), "[Time out    ]");
  // A status without a name prints as its value.
  EXPECT_EQ (A ("%r", ENCODE_ERROR (99)), (sizeof (UINTN) == 8) ? "8000000000000063" : "80000063");
  EXPECT_EQ (A ("%p", (VOID *)(UINTN)0xABC), (sizeof (UINTN) == 8) ? "0000000000000ABC" : "00000ABC");
  EXPECT_EQ (A ("%g|%t", (EFI_GUID *)nullptr, (EFI_TIME *)nullptr), "<null guid>|<null time>");
}

TEST (PrintLib, Strings) {
  EXPECT_EQ (A ("%a|%s|%c", "ascii", u"wide", (UINTN)u'W'), "ascii|wide|W");
  EXPECT_EQ (A ("[%6a][%-6a][%.3a][%.*a]", "ab", "ab", "abcdef", 2, "abcdef"), "[    ab][ab    ][abc][ab]");
  EXPECT_EQ (A ("%a|%s", (CHAR8 *)nullptr, (CHAR16 *)nullptr), "<null string>|<null string>");
  // CHAR16 text that does not fit a byte shows as '?' in ASCII output.
  EXPECT_EQ (A ("%s", u"\u20ac1"), "?1");
}

TEST (PrintLib, UnicodeOutputsAndFormats) {
  CHAR16  Wide[64];
  char    Narrow[64];

  EXPECT_EQ (UnicodeSPrint (Wide, sizeof (Wide), u"%s=%d %a", u"Boot", 3, "x"), 8u);
  EXPECT_EQ (std::u16string (Wide), u"Boot=3 x");
  EXPECT_EQ (UnicodeSPrintAsciiFormat (Wide, sizeof (Wide), "%s:%04X", u"\u20ac", 0x2A), 6u);
  EXPECT_EQ (std::u16string (Wide), u"\u20ac:002A");
  EXPECT_EQ (AsciiSPrintUnicodeFormat (Narrow, sizeof (Narrow), u"%a-%lx", "n", 0x100000000ULL), 11u);
  EXPECT_STREQ (Narrow, "n-100000000");
}

// Random formats over arguments that are valid for every conversion (a
// zeroed block reads as an empty string, a zero GUID or time) never write
// past the buffer and always terminate it.
TEST (PrintLib, RandomFormatsStayInTheBuffer) {
  static UINT64  Block[8] = {};
  const char     Pieces[][6] = { "%", "-", "0", "+", " ", ",", "l", "*", ".", "3", "12", "d", "u", "x", "X", "a",
                                 "s", "c", "g", "t", "r", "p", "%%", "ab", "\n" };
  uint32_t       Seed = 777;
  auto           Next = [&Seed] () { Seed = Seed * 1103515245 + 12345; return (Seed >> 16) & 0x7FFF; };

  for (int Round = 0; Round < 3000; Round++) {
    std::string  Format;
    int          Conversions = 0;
    while ((Format.size () < 40) && (Conversions < 8)) {
      const char  *Piece = Pieces[Next () % ARRAY_SIZE (Pieces)];
      Conversions += (Piece[0] == '%');
      Format += Piece;
    }
    UINTN  Size = Next () % 24;
    std::unique_ptr<char[]>  Buffer (new char[Size ? Size : 1]);
    Buffer[0] = 'k';
    void  *P = Block;
    UINTN  Count = AsciiSPrint (Size ? Buffer.get () : nullptr, Size, Format.c_str (),
                                P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
                                P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P);
    if (Size > 0) {
      EXPECT_LT (Count, Size) << Format;
      EXPECT_EQ (std::char_traits<char>::length (Buffer.get ()), Count) << Format;
    }
  }
}

TEST (PrintLib, TruncatesAndTerminates) {
  char    Narrow[8];
  CHAR16  Wide[4];

  EXPECT_EQ (AsciiSPrint (Narrow, sizeof (Narrow), "%a", "0123456789"), 7u);
  EXPECT_STREQ (Narrow, "0123456");
  EXPECT_EQ (AsciiSPrint (Narrow, 1, "%d", 5), 0u);
  EXPECT_STREQ (Narrow, "");
  Narrow[0] = 'k';
  EXPECT_EQ (AsciiSPrint (Narrow, 0, "%d", 5), 0u);   // no room at all: untouched
  EXPECT_EQ (Narrow[0], 'k');
  // Unicode sizes are in bytes: 7 bytes hold 3 characters.
  EXPECT_EQ (UnicodeSPrint (Wide, 7, u"abcdef"), 2u);
  EXPECT_EQ (std::u16string (Wide), u"ab");
  // A huge width is bounded by the buffer, not written past it.
  EXPECT_EQ (AsciiSPrint (Narrow, sizeof (Narrow), "%999999d", 1), 7u);
  EXPECT_STREQ (Narrow, "       ");
}

}  // namespace
