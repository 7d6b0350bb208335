// Base64 and CRC-32 against the shared vectors, lists, 64-bit math and
// unaligned access.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "TestVectors.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
}

namespace {

// Tests the base library's data helpers: Base64, CRC-32 and checksums, linked lists, 64-bit math,
// bit fields, unaligned access and memory operations. Base64 and CRC-32 are checked against vector
// files read through fwtest, while the other tests compute or spell out their expected values. The
// tests share no state and can run in any order. Item and Walk support the linked-list test by
// turning a list into a vector of values that can be compared at once.
TEST (Base64, RfcVectorsEncodeAndDecode) {
  auto  Cases = fwtest::ReadVectors ("base64_rfc4648.txt");
  // Guards against a truncated vector file, which would let the loop pass with little or nothing
  // checked.
  ASSERT_GE (Cases.size (), 7u);
  for (const auto &C : Cases) {
    std::vector<uint8_t>  Input = fwtest::FromHex (C.at ("input"));
    const std::string     &Expect = C.at ("expect");

    // Size query, then the encoding with its terminator.
    UINTN  Size = 0;
    char   Dummy;
    EXPECT_EQ (Base64Encode (Input.data (), Input.size (), nullptr, &Size), RETURN_BUFFER_TOO_SMALL);
    // The reported size counts the terminator, hence one more than the expected text.
    EXPECT_EQ (Size, Expect.size () + 1);
    std::vector<char>  Text (Size);
    EXPECT_EQ (Base64Encode (Input.data (), Input.size (), Text.data (), &Size), RETURN_SUCCESS);
    EXPECT_EQ (std::string (Text.data ()), Expect);
    (void)Dummy;

    UINTN  OutSize = 0;
    RETURN_STATUS  Status = Base64Decode (Expect.data (), Expect.size (), nullptr, &OutSize);
    // Empty input needs no output space, so even the size query succeeds; any other vector must
    // report the size it needs.
    EXPECT_EQ (Status, Input.empty () ? RETURN_SUCCESS : RETURN_BUFFER_TOO_SMALL) << Expect;
    EXPECT_EQ (OutSize, Input.size ());
    // The extra byte keeps Out.data() from being null for the empty vector, and also shows that a
    // larger buffer is accepted and OutSize is cut to the real length.
    std::vector<uint8_t>  Out (OutSize + 1);
    OutSize = Out.size ();
    EXPECT_EQ (Base64Decode (Expect.data (), Expect.size (), Out.data (), &OutSize), RETURN_SUCCESS);
    Out.resize (OutSize);
    EXPECT_EQ (Out, Input) << Expect;
  }
}

// Each row pairs a text with the exact status the decoder must give. Decoded is null for rejected
// texts, since their output is not examined.
TEST (Base64, DecodeRejectsMalformedText) {
  struct {
    const char     *Text;
    RETURN_STATUS  Expected;
    const char     *Decoded;
  } const  Cases[] = {
    { "Zm9v\r\nYmFy",  RETURN_SUCCESS,           "foobar" },  // white space ignored
    { " Zg == ",       RETURN_SUCCESS,           "f"      },
    { "Zm9",           RETURN_INVALID_PARAMETER, nullptr  },  // incomplete group
    { "Zg=",           RETURN_INVALID_PARAMETER, nullptr  },
    { "Zg===",         RETURN_INVALID_PARAMETER, nullptr  },
    { "Z===",          RETURN_INVALID_PARAMETER, nullptr  },
    { "Zg==Zg==",      RETURN_INVALID_PARAMETER, nullptr  },  // data after padding
    { "Zh==",          RETURN_INVALID_PARAMETER, nullptr  },  // dropped bits not zero
    { "Zm9v!mFy",      RETURN_INVALID_PARAMETER, nullptr  },
    { "Zm9vYmF-",      RETURN_INVALID_PARAMETER, nullptr  },  // URL alphabet is not accepted
  };
  for (const auto &C : Cases) {
    uint8_t  Out[16];
    UINTN    Size = sizeof (Out);
    // The length leaves out the terminator, which the decoder would otherwise be given as a
    // character of the text.
    EXPECT_EQ (Base64Decode (C.Text, std::char_traits<char>::length (C.Text), Out, &Size), C.Expected) << C.Text;
    if (C.Decoded != nullptr) {
      // Built from Size rather than as a C string, because the decoder's output has no terminator.
      EXPECT_EQ (std::string ((char *)Out, Size), C.Decoded) << C.Text;
    }
  }
}

TEST (Base64, ArgumentErrors) {
  UINTN  Size = 4;
  char   Text[8];

  EXPECT_EQ (Base64Encode ((const UINT8 *)"a", 1, Text, nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ (Base64Encode (nullptr, 1, Text, &Size), RETURN_INVALID_PARAMETER);
  // A null destination counts as a size query only when the size is 0; with 4 it is an error.
  EXPECT_EQ (Base64Encode ((const UINT8 *)"a", 1, nullptr, &Size), RETURN_INVALID_PARAMETER);
  // Size is both input and output, so it is set again to keep this check independent of the calls
  // before it.
  Size = 4;
  EXPECT_EQ (Base64Decode (nullptr, 4, (UINT8 *)Text, &Size), RETURN_INVALID_PARAMETER);
  // Source and destination overlapping.
  char  Shared[8] = "Zm9v";
  Size = 4;
  // The destination starts one byte into the source, so writing output would overwrite text not
  // yet read.
  EXPECT_EQ (Base64Decode (Shared, 4, (UINT8 *)Shared + 1, &Size), RETURN_INVALID_PARAMETER);
}

// Random data round-trips, and random text never makes the decoder write
// past the size it was given (exact-size heap buffers; the sanitizer build
// catches any overrun).
TEST (Base64, RandomRoundTripsAndGarbage) {
  uint32_t  Seed = 12345;
  // A fixed seed makes each run produce the same bytes, so a failure can be repeated. Bits 16 to
  // 23 are used because the low bits of such a generator have short cycles.
  auto      Next = [&Seed] () { Seed = Seed * 1103515245 + 12345; return (Seed >> 16) & 0xFF; };

  // Running through consecutive lengths covers all three remainders modulo 3, and so all the
  // padding forms.
  for (UINTN Length = 0; Length < 80; Length++) {
    std::vector<uint8_t>  Data (Length);
    for (auto &Byte : Data) {
      Byte = (uint8_t)Next ();
    }
    UINTN  TextSize = 0;
    Base64Encode (Data.data (), Length, nullptr, &TextSize);
    std::vector<char>  Text (TextSize);
    ASSERT_EQ (Base64Encode (Data.data (), Length, Text.data (), &TextSize), RETURN_SUCCESS);
    UINTN  OutSize = 0;
    // TextSize includes the terminator after encoding, so one is subtracted to pass only the text.
    Base64Decode (Text.data (), TextSize - 1, nullptr, &OutSize);
    ASSERT_EQ (OutSize, Length);
    std::unique_ptr<uint8_t[]>  Out (new uint8_t[OutSize + 1]);
    ASSERT_EQ (Base64Decode (Text.data (), TextSize - 1, Out.get (), &OutSize), RETURN_SUCCESS);
    EXPECT_TRUE (std::equal (Data.begin (), Data.end (), Out.get ()));
  }

  // Mixes valid characters, padding, white space and characters the decoder refuses, so that
  // random strings reach both its accepting and rejecting paths.
  const char  Alphabet[] = "AZaz09+/= \n-_!";
  for (int Round = 0; Round < 2000; Round++) {
    std::string  Text;
    for (UINTN Index = Next () % 24; Index > 0; Index--) {
      // The - 1 keeps the string's terminator out of the choice.
      Text += Alphabet[Next () % (sizeof (Alphabet) - 1)];
    }
    UINTN          Size  = Next () % 8;
    // The allocation is exactly Size bytes, so a write one byte too far leaves the heap block.
    // When Size is 0 a null pointer is passed and the call is a size query.
    std::unique_ptr<uint8_t[]>  Out (new uint8_t[Size ? Size : 1]);
    RETURN_STATUS  Status = Base64Decode (Text.data (), Text.size (), Size ? Out.get () : nullptr, &Size);
    // The status depends on the random text, so the test only demands one of the three documented
    // outcomes.
    EXPECT_TRUE ((Status == RETURN_SUCCESS) || (Status == RETURN_INVALID_PARAMETER) ||
                 (Status == RETURN_BUFFER_TOO_SMALL)) << Text;
  }
}

TEST (Crc32, SharedVectors) {
  int  Checked = 0;
  for (const auto &C : fwtest::ReadVectors ("crc.txt")) {
    // The vector file also holds other CRC variants, which are skipped here.
    if (C.at ("name") != "crc-32/iso-hdlc") {
      continue;
    }
    std::vector<uint8_t>  Input = fwtest::FromHex (C.at ("input"));
    UINT32                Expect = (UINT32)std::stoul (C.at ("expect"), nullptr, 16);
    EXPECT_EQ (CalculateCrc32 (Input.data (), Input.size ()), Expect) << C.at ("input");
    // Split updates give the same value.
    UINT32  Crc = CalculateCrc32Update (0, Input.data (), Input.size () / 2);
    // The second call continues from the first one's result. For an odd size the second half gets
    // the extra byte: 9 bytes split into 4 and 5.
    Crc = CalculateCrc32Update (Crc, Input.data () + Input.size () / 2, Input.size () - Input.size () / 2);
    EXPECT_EQ (Crc, Expect);
    Checked++;
  }
  // Without this, a renamed or missing variant would skip every row and still pass.
  EXPECT_GE (Checked, 3);
}

TEST (Checksum, SumsAndComplements) {
  const UINT8  Bytes[] = { 0x10, 0x20, 0xF0, 0x01, 0x02, 0x03 };

  // The bytes add up to 0x126, and the 8-bit sum keeps 0x26.
  EXPECT_EQ (CalculateSum8 (Bytes, sizeof (Bytes)), (UINT8)0x26);
  // The checksum is the two's complement of the sum, so adding the two wraps to zero.
  EXPECT_EQ ((UINT8)(CalculateSum8 (Bytes, sizeof (Bytes)) + CalculateCheckSum8 (Bytes, sizeof (Bytes))), 0);
  // Length is in bytes; words are read at any alignment.
  EXPECT_EQ (CalculateSum16 ((const UINT16 *)(Bytes + 1), 4), (UINT16)(0xF020 + 0x0201));
  EXPECT_EQ ((UINT16)(CalculateSum16 ((const UINT16 *)Bytes, 6) + CalculateCheckSum16 ((const UINT16 *)Bytes, 6)), 0);
}

// Link is embedded in the item, so the list allocates nothing and the items must outlive it.
struct Item {
  LIST_ENTRY  Link;
  int         Value;
};

// Collects the values from first to last. BASE_CR steps back from the embedded Link to the Item
// that contains it.
std::vector<int>
Walk (LIST_ENTRY *Head)
{
  std::vector<int>  Values;
  for (LIST_ENTRY *Link = GetFirstNode (Head); !IsNull (Head, Link); Link = GetNextNode (Head, Link)) {
    Values.push_back (BASE_CR (Link, Item, Link)->Value);
  }
  return Values;
}

TEST (LinkedList, InsertRemoveAndWalk) {
  LIST_ENTRY  Head;
  Item        Items[4] = { { {}, 1 }, { {}, 2 }, { {}, 3 }, { {}, 4 } };

  InitializeListHead (&Head);
  EXPECT_TRUE (IsListEmpty (&Head));
  // The insertions are out of order on purpose: two at the tail, one at the head and one more at
  // the tail must give 1, 2, 3, 4.
  InsertTailList (&Head, &Items[1].Link);
  InsertTailList (&Head, &Items[2].Link);
  InsertHeadList (&Head, &Items[0].Link);
  InsertTailList (&Head, &Items[3].Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 1, 2, 3, 4 }));
  EXPECT_TRUE (IsNodeAtEnd (&Head, &Items[3].Link));
  // The head is not an element, so it must not be reported as the last node.
  EXPECT_FALSE (IsNodeAtEnd (&Head, &Head));
  // The list is circular, so stepping back from the first node arrives at the head.
  EXPECT_EQ (GetPreviousNode (&Head, &Items[0].Link), &Head);

  // Removal returns the following node, so a loop can remove as it walks.
  EXPECT_EQ (RemoveEntryList (&Items[1].Link), &Items[2].Link);
  EXPECT_EQ (Walk (&Head), (std::vector<int>{ 1, 3, 4 }));
  for (LIST_ENTRY *Link = GetFirstNode (&Head); !IsNull (&Head, Link); ) {
    // Using the returned link matters, because a removed node's own links can no longer be relied
    // on to continue the walk.
    Link = RemoveEntryList (Link);
  }
  EXPECT_TRUE (IsListEmpty (&Head));
  // An empty list's head points to itself in both directions; IsListEmpty alone may not reveal a
  // stale back link.
  EXPECT_EQ (Head.BackLink, &Head);
}

TEST (Math64, DivisionMultiplicationShifts) {
  UINT64  Big = 0x123456789ABCDEF0ULL;
  UINT32  Remainder32;
  UINT64  Remainder64;

  EXPECT_EQ (DivU64x32Remainder (Big, 1000, &Remainder32), Big / 1000);
  EXPECT_EQ (Remainder32, Big % 1000);
  // The divisor is 2^32 + 1, just too wide for a 32-bit division to handle.
  EXPECT_EQ (DivU64x64Remainder (Big, 0x100000001ULL, &Remainder64), Big / 0x100000001ULL);
  EXPECT_EQ (Remainder64, Big % 0x100000001ULL);
  EXPECT_EQ (ModU64x32 (Big, 7), Big % 7);
  EXPECT_EQ (DivU64x32 (Big, 0), MAX_UINT64);  // refused, not a trap
  EXPECT_EQ (MultU64x32 (0x100000000ULL, 3), 0x300000000ULL);
  // (2^32 - 1) squared is 2^64 - 2^33 + 1, the largest product of two 32-bit values, and it still
  // fits.
  EXPECT_EQ (MultU64x64 (0xFFFFFFFFULL, 0xFFFFFFFFULL), 0xFFFFFFFE00000001ULL);
  EXPECT_EQ (LShiftU64 (1, 63), 0x8000000000000000ULL);
  EXPECT_EQ (RShiftU64 (0x8000000000000000ULL, 63), 1u);
  // A shift by the full width is undefined in C++, but the library function must return 0.
  EXPECT_EQ (LShiftU64 (1, 64), 0u);
  // The arithmetic shift copies the sign bit into the four vacated positions, giving a leading
  // 0xF8.
  EXPECT_EQ (ARShiftU64 (0x8000000000000000ULL, 4), 0xF800000000000000ULL);
  INT64  SignedRemainder;
  // Division rounds toward zero and the remainder takes the dividend's sign: -3 * 2 + -1 = -7.
  EXPECT_EQ (DivS64x64Remainder (-7, 2, &SignedRemainder), -3);
  EXPECT_EQ (SignedRemainder, -1);
}

TEST (Bits, FieldsAndScans) {
  // No bit is set in zero, so -1 is returned to keep it distinct from bit 0.
  EXPECT_EQ (HighBitSet32 (0), -1);
  EXPECT_EQ (HighBitSet32 (0x80000000U), 31);
  EXPECT_EQ (HighBitSet64 (0x100000000ULL), 32);
  EXPECT_EQ (LowBitSet32 (0x50), 4);
  // Rounds down to a power of two: 1000 lies between 512 and 1024.
  EXPECT_EQ (GetPowerOfTwo32 (1000), 512u);
  EXPECT_EQ (BitFieldRead32 (0xABCD1234, 8, 15), 0x12u);
  EXPECT_EQ (BitFieldWrite32 (0xFFFFFFFF, 4, 7, 0), 0xFFFFFF0Fu);
  // A full-width field is an edge case, since a mask built by shifting 1 left by 32 would be
  // undefined.
  EXPECT_EQ (BitFieldWrite32 (0, 0, 31, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ (BitFieldRead32 (0xFFFFFFFF, 8, 4), 0u);  // reversed range: empty field
  EXPECT_EQ (BitFieldRead64 (0xF000000000000000ULL, 60, 63), 0xFu);
  EXPECT_EQ (SwapBytes32 (0x11223344), 0x44332211u);
  EXPECT_EQ (SwapBytes64 (0x1122334455667788ULL), 0x8877665544332211ULL);
}

TEST (Unaligned, LittleEndianAtAnyOffset) {
  UINT8  Buffer[12] = { 0 };

  WriteUnaligned32 ((UINT32 *)(Buffer + 1), 0x11223344);
  // Overwrites bytes 3 and 4 of the earlier write, so only its low bytes, 0x44 and 0x33, survive
  // at offsets 1 and 2.
  WriteUnaligned64 ((UINT64 *)(Buffer + 3), 0x0102030405060708ULL);
  EXPECT_EQ (Buffer[1], 0x44);
  EXPECT_EQ (Buffer[2], 0x33);
  EXPECT_EQ (ReadUnaligned64 ((const UINT64 *)(Buffer + 3)), 0x0102030405060708ULL);
  EXPECT_EQ (ReadUnaligned16 ((const UINT16 *)(Buffer + 3)), 0x0708);
  // The most significant byte comes last, at offset 3 + 7 = 10.
  EXPECT_EQ (Buffer[10], 0x01);
}

TEST (BaseMemory, CopyOverlapFillCompare) {
  UINT8  Buffer[64];

  for (int Index = 0; Index < 64; Index++) {
    Buffer[Index] = (UINT8)Index;
  }
  // The destination lies above the source, so copying upward from the start would overwrite bytes
  // 3 onward before they are read.
  CopyMem (Buffer + 3, Buffer, 40);     // forward overlap
  for (int Index = 0; Index < 40; Index++) {
    ASSERT_EQ (Buffer[Index + 3], Index);
  }
  for (int Index = 0; Index < 64; Index++) {
    Buffer[Index] = (UINT8)Index;
  }
  // Here the destination lies below the source, so the safe direction is reversed.
  CopyMem (Buffer, Buffer + 9, 50);     // backward overlap, word-sized runs
  for (int Index = 0; Index < 50; Index++) {
    ASSERT_EQ (Buffer[Index], Index + 9);
  }
  SetMem (Buffer + 1, 37, 0xA5);
  EXPECT_EQ (Buffer[0], 9);
  EXPECT_EQ (Buffer[1], 0xA5);
  EXPECT_EQ (Buffer[37], 0xA5);
  // The fill covers offsets 1 to 37. Offset 38 keeps 47, left there by the copy from nine bytes
  // higher.
  EXPECT_EQ (Buffer[38], 38 + 9);
  ZeroMem (Buffer, 64);
  EXPECT_TRUE (IsZeroBuffer (Buffer, 64));
  // The length is in bytes, so 6 writes three words at offsets 1, 3 and 5 and leaves offset 7 at
  // zero.
  SetMem16 (Buffer + 1, 6, 0x1234);
  EXPECT_EQ (ReadUnaligned16 ((const UINT16 *)(Buffer + 5)), 0x1234);
  EXPECT_EQ (Buffer[7], 0);
  EXPECT_LT (CompareMem ("abc", "abd", 3), 0);
  // Bytes compare as unsigned; as signed values, 0xFF would be -1 and sort below 1.
  EXPECT_GT (CompareMem ("\xff", "\x01", 1), 0);
  EXPECT_EQ (CompareMem ("abc", "abd", 2), 0);
  const char  Hello[] = "hello";
  EXPECT_EQ (ScanMem8 (Hello, 5, 'l'), (const void *)(Hello + 2));
  // The scan stops after "he", before the first 'l' at offset 2.
  EXPECT_EQ (ScanMem8 (Hello, 2, 'l'), nullptr);

  GUID  A = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
  GUID  B;
  EXPECT_EQ (CopyGuid (&B, &A), &B);
  EXPECT_TRUE (CompareGuid (&A, &B));
  // Changing only the last byte shows that the comparison covers the whole GUID.
  B.Data4[7]++;
  EXPECT_FALSE (CompareGuid (&A, &B));
  ZeroMem (&B, sizeof (B));
  EXPECT_TRUE (IsZeroGuid (&B));
}

}  // namespace
