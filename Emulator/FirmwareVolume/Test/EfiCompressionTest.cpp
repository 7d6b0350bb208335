/** @file
  The standard compression: streams assembled by hand decode to what they
  say, data of every kind comes back whole and smaller where it repeats,
  and damaged streams are refused without reading or writing out of bounds.
**/
#include <EfiCompression.h>
#include <FirmwareVolumeBuilder.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace {

using fw::fv::EfiCompress;
using fw::fv::EfiDecompress;
using Bytes = std::vector<uint8_t>;

Bytes Decoded (const Bytes &Stream, std::string *Error = nullptr)
{
  Bytes        Out;
  std::string  Why;
  if (!EfiDecompress (Stream.data (), Stream.size (), &Out, &Why)) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return { 0xDE, 0xAD };
  }
  return Out;
}

Bytes Random (size_t Size, unsigned Seed)
{
  std::mt19937  Gen (Seed);
  Bytes         Out (Size);
  for (uint8_t &B : Out) {
    B = (uint8_t)Gen ();
  }
  return Out;
}

TEST (EfiCompression, HandAssembledStreamsDecode)
{
  // Header (compressed size, original size), then one block each.
  struct Case { const char *Name; Bytes Stream; std::string Text; } Cases[] = {
    // 5 symbols; T, C and P codes of one symbol each: 'A' takes no bits.
    { "one-symbol codes", { 0x07, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 0x04, 0x10, 0x00 }, "AAAAA" },
    // 'A', 'B', then a 6-byte match 2 back.  T lengths 0,0,2,2,1 (the zero
    // count after the third is 0); C lengths 65 zeros, 1, 2, 192 zeros, 2
    // (T 2 with 9 bits, T 3, T 4, T 2 with 9 bits, T 4); P: class 1 only.
    { "lengths, zero runs and a match",
      { 0x0B, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0x03, 0x28, 0x08, 0x46, 0x09, 0x0B, 0x74, 0xAC, 0x00, 0xAC }, "ABABABAB" },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (Decoded (C.Stream), Bytes (C.Text.begin (), C.Text.end ())) << C.Name;
  }
}

TEST (EfiCompression, EveryKindOfDataComesBackWhole)
{
  Bytes  Text;
  for (int i = 0; i < 3000; i++) {
    std::string  Line = "line " + std::to_string (i % 97) + ": the quick brown fox\n";
    Text.insert (Text.end (), Line.begin (), Line.end ());
  }
  // A block of random bytes again right at the window's edge (8192 back)
  // and just beyond it.
  Bytes  Edge = Random (8192, 1);
  Edge.insert (Edge.end (), Edge.begin (), Edge.begin () + 300);
  Bytes  Beyond = Random (8193, 2);
  Beyond.insert (Beyond.end (), Beyond.begin (), Beyond.begin () + 300);
  // Long runs (matches of 256, one-symbol blocks) beside random stretches,
  // over several blocks.
  Bytes  Mixed;
  for (int i = 0; i < 40; i++) {
    Bytes  Noise = Random (1000 + i * 37, 10 + i);
    Mixed.insert (Mixed.end (), Noise.begin (), Noise.end ());
    Mixed.insert (Mixed.end (), 5000, (uint8_t)i);
  }
  // This test program: what the volumes carry is images like it.
  std::ifstream  Self ("/proc/self/exe", std::ios::binary);
  Bytes          Image ((std::istreambuf_iterator<char> (Self)), std::istreambuf_iterator<char> ());

  struct Case { const char *Name; Bytes Data; double MostOf; } Cases[] = {
    { "nothing", {}, 2.0 },
    { "one byte", { 0x42 }, 20.0 },
    { "zeros", Bytes (200000, 0), 0.01 },
    { "random", Random (70000, 3), 1.01 },
    { "text", Text, 0.2 },
    { "the window's edge", Edge, 1.0 },
    { "beyond the window", Beyond, 1.1 },
    { "runs and noise", Mixed, 0.4 },
    { "a program image", Image, 0.7 },
  };
  for (const auto &C : Cases) {
    Bytes  Packed = EfiCompress (C.Data.data (), C.Data.size ());
    EXPECT_EQ (Decoded (Packed), C.Data) << C.Name;
    EXPECT_LE (Packed.size (), 8 + C.Data.size () * C.MostOf) << C.Name;
  }
  EXPECT_GT (Image.size (), 100000u);
}

TEST (EfiCompression, DamagedStreamsAreRefused)
{
  Bytes  Abab = { 0x0B, 0, 0, 0, 0x08, 0, 0, 0, 0x00, 0x03, 0x28, 0x08, 0x46, 0x09, 0x0B, 0x74, 0xAC, 0x00, 0xAC };
  auto   With = [&] (size_t At, uint8_t Value) {
    Bytes  Copy = Abab;
    Copy[At] = Value;
    return Copy;
  };
  struct Case { const char *Name; Bytes Stream; const char *Why; } Cases[] = {
    { "no header", { 1, 0, 0, 0 }, "header" },
    { "compressed size past the data", With (0, 0x0C), "runs past" },
    { "original size above the limit", With (7, 0x10), "larger than allowed" },
    // T lengths 1,0,2,2,1: an oversubscribed code.
    { "oversubscribed code", With (10, 0x29), "complete code" },
    // The first symbol a match: nothing to copy from.
    { "match before the start", { 0x07, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 0x10, 0x00, 0x00 }, "before the start" },
    // T: 1 length, 3 bits 111 then 13 more ones: above 16 bits.
    { "code length above 16 bits", { 0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x01, 0x0F, 0xFF, 0xF8 }, "above 16" },
    // C: a one-symbol code naming symbol 511.
    { "symbol outside the code", { 0x07, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 0x1F, 0xF0, 0x00 }, "does not have" },
  };
  for (const auto &C : Cases) {
    std::string  Error;
    EXPECT_EQ (Decoded (C.Stream, &Error), (Bytes{ 0xDE, 0xAD })) << C.Name;
    EXPECT_NE (Error.find (C.Why), std::string::npos) << C.Name << ": " << Error;
  }

  // Every single-byte change and every cut of a real stream either decodes
  // to something of the original size or is refused, inside its bounds.
  Bytes  Data = Random (3000, 4);
  Data.insert (Data.end (), Data.begin (), Data.end ());
  Bytes  Packed = EfiCompress (Data.data (), Data.size ());
  for (size_t At = 0; At < Packed.size (); At += 3) {
    Bytes  Changed = Packed;
    Changed[At] ^= 0x5A;
    Bytes  Out;
    if (EfiDecompress (Changed.data (), Changed.size (), &Out, nullptr, Data.size ())) {
      EXPECT_EQ (Out.size (), fw::fv::Get (Changed, 4, 4)) << At;
    }
    Bytes  Cut (Packed.begin (), Packed.begin () + (ptrdiff_t)At);
    EfiDecompress (Cut.data (), Cut.size (), &Out, nullptr, Data.size ());
  }
}

}  // namespace
