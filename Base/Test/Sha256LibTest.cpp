/** @file
  SHA-256: the FIPS 180-4 examples, and OpenSSL's digest of random inputs
  of every length around the block and padding edges, fed in random pieces.
**/
#include <Library/Sha256Lib.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Runs the library's init, update and final calls over a list of pieces and returns the digest as
// bytes. The known-answer test passes its message as one piece, while the OpenSSL comparison cuts
// the same data at random points, so carrying a partial block from one update to the next is
// exercised too. A step that fails marks the test as failed but does not stop it.
std::vector<uint8_t> Digest (const std::vector<std::pair<const uint8_t *, size_t>> &Pieces)
{
  // The context size is known only at run time, so the caller supplies the memory as a byte
  // vector.
  std::vector<uint8_t>  Context (Sha256GetContextSize ());
  std::vector<uint8_t>  Out (SHA256_DIGEST_SIZE);
  EXPECT_TRUE (Sha256Init (Context.data ()));
  for (const auto &P : Pieces) {
    EXPECT_TRUE (Sha256Update (Context.data (), P.first, P.second));
  }
  EXPECT_TRUE (Sha256Final (Context.data (), Out.data ()));
  return Out;
}

std::string Hex (const std::vector<uint8_t> &Bytes)
{
  std::string  S;
  // Two hex digits plus the terminator snprintf writes.
  char         Buf[3];
  for (uint8_t B : Bytes) {
    snprintf (Buf, sizeof (Buf), "%02x", B);
    S += Buf;
  }
  return S;
}

TEST (Sha256, FipsExamples)
{
  struct Row {
    std::string  Message;
    size_t       Repeat;
    const char   *Expected;
  } const  Rows[] = {
    { "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    { "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
  };
  for (const auto &R : Rows) {
    std::string  All;
    for (size_t i = 0; i < R.Repeat; i++) {
      All += R.Message;
    }
    EXPECT_EQ (Hex (Digest ({ { (const uint8_t *)All.data (), All.size () } })), R.Expected);
  }
}

TEST (Sha256, MatchesOpenSslInRandomPieces)
{
  // A fixed seed, so a failing length fails again on the next run.
  std::mt19937  Random (0x5A256);
  for (size_t Length = 0; Length < 300; Length++) {
    std::vector<uint8_t>  Data (Length);
    for (auto &B : Data) {
      B = (uint8_t)Random ();
    }
    std::vector<std::pair<const uint8_t *, size_t>>  Pieces;
    for (size_t At = 0; At < Length;) {
      // Yields 1 to 80 bytes, never 0, so the loop always advances, and a piece can be shorter or
      // longer than a 64-byte block. Length 0 makes no pieces at all: Digest then goes from init
      // straight to final.
      size_t  Take = std::min<size_t> (Length - At, 1 + Random () % 80);
      Pieces.push_back ({ Data.data () + At, Take });
      At += Take;
    }
    std::vector<uint8_t>  Want (SHA256_DIGEST_LENGTH);
    SHA256 (Data.data (), Data.size (), Want.data ());
    EXPECT_EQ (Digest (Pieces), Want) << "length " << Length;
  }
}

TEST (Sha256, RejectsMissingArguments)
{
  std::vector<uint8_t>  Context (Sha256GetContextSize ());
  uint8_t               Out[SHA256_DIGEST_SIZE];
  EXPECT_FALSE (Sha256Init (nullptr));
  ASSERT_TRUE (Sha256Init (Context.data ()));
  // A null pointer is refused only when bytes are claimed behind it. The refused calls must leave
  // the context usable, since the last Final has to succeed on it.
  EXPECT_FALSE (Sha256Update (Context.data (), nullptr, 1));
  EXPECT_TRUE (Sha256Update (Context.data (), nullptr, 0));
  EXPECT_FALSE (Sha256Final (Context.data (), nullptr));
  EXPECT_TRUE (Sha256Final (Context.data (), Out));
}

}  // namespace
