// Both sides' primitives (the supplicant's and the access point's, written
// apart) against the published vectors.
#include <gtest/gtest.h>

#include <string>

#include "TestVectors.h"
#include "WifiAuthenticator/AuthenticatorCrypto.h"
#include "WifiSupplicant/SupplicantCrypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fwtest::FromHex;
using fwtest::ReadVectors;

// The vectors give text as hex too, but some functions want a std::string.
std::string
Text (const std::string &Hex)
{
  Bytes  B = FromHex (Hex);
  return std::string (B.begin (), B.end ());
}

TEST (SecurityVectors, Pbkdf2AndPassphraseToPsk)
{
  // Counting the cases makes the test fail if the vector file is empty or cut short; otherwise the
  // loop would pass without comparing anything.
  int  Checked = 0;
  for (auto &Case : ReadVectors ("pbkdf2_sha1_rfc6070.txt")) {
    unsigned  Iterations = unsigned (std::stoul (Case["iterations"]));
    if (Iterations > 100000) {
      continue;                                    // the 16M-iteration case takes too long
    }
    size_t  Length = std::stoul (Case["dklen"]);
    Bytes   Expect = FromHex (Case["expect"]);
    EXPECT_EQ (fwemu::supplicant::Pbkdf2Sha1 (FromHex (Case["password"]), FromHex (Case["salt"]), Iterations, Length), Expect);
    EXPECT_EQ (fwemu::ap::Pbkdf2 (FromHex (Case["password"]), FromHex (Case["salt"]), Iterations, Length), Expect);
    Checked++;
  }
  EXPECT_EQ (Checked, 5);
  Checked = 0;
  for (auto &Case : ReadVectors ("wpa_psk.txt")) {
    Bytes  Expect = FromHex (Case["expect"]);
    EXPECT_EQ (fwemu::supplicant::PassphraseToPsk (Text (Case["passphrase"]), FromHex (Case["ssid"])), Expect);
    // The access point's side has no wrapper for pass phrases here, so the test spells out the
    // 4096 iterations and 32 octets that PassphraseToPsk uses.
    EXPECT_EQ (fwemu::ap::Pbkdf2 (FromHex (Case["passphrase"]), FromHex (Case["ssid"]), 4096, 32), Expect);
    Checked++;
  }
  EXPECT_EQ (Checked, 3);
}

TEST (SecurityVectors, HmacAndPrf)
{
  int  Checked = 0;
  for (auto &Case : ReadVectors ("hmac_rfc2202.txt")) {
    Bytes  Key    = FromHex (Case["key"]);
    Bytes  Input  = FromHex (Case["input"]);
    Bytes  Expect = FromHex (Case["expect"]);
    bool   Md5    = Case["alg"] == "hmac-md5";
    // One file serves both hashes, and the record's algorithm name picks the function on each
    // side.
    EXPECT_EQ (Md5 ? fwemu::supplicant::HmacMd5 (Key, Input) : fwemu::supplicant::HmacSha1 (Key, Input), Expect) << Case["alg"];
    EXPECT_EQ (fwemu::ap::Hmac (Md5 ? "MD5" : "SHA1", Key, Input), Expect) << Case["alg"];
    Checked++;
  }
  EXPECT_EQ (Checked, 14);
  Checked = 0;
  for (auto &Case : ReadVectors ("prf_sha1_80211.txt")) {
    size_t  Length = std::stoul (Case["length"]);
    Bytes   Expect = FromHex (Case["expect"]);
    // The supplicant's function counts in bits and the access point's in octets, hence the factor
    // of 8.
    EXPECT_EQ (fwemu::supplicant::Prf80211 (FromHex (Case["key"]), Text (Case["label"]), FromHex (Case["data"]), Length * 8), Expect);
    EXPECT_EQ (fwemu::ap::Prf (FromHex (Case["key"]), Text (Case["label"]), FromHex (Case["data"]), Length), Expect);
    // A shorter PRF output is the start of the longer one (PRF-384 of CCMP).
    EXPECT_EQ (fwemu::supplicant::Prf80211 (FromHex (Case["key"]), Text (Case["label"]), FromHex (Case["data"]), 384),
               Bytes (Expect.begin (), Expect.begin () + 48));
    Checked++;
  }
  EXPECT_EQ (Checked, 3);
}

// One side wraps and the other unwraps, so the two implementations are checked against each other
// as well as against the vectors.
TEST (SecurityVectors, KeyWrapBothWays)
{
  int  Checked = 0;
  for (auto &Case : ReadVectors ("aes_keywrap_rfc3394.txt")) {
    Bytes  Kek    = FromHex (Case["kek"]);
    Bytes  Input  = FromHex (Case["input"]);
    Bytes  Expect = FromHex (Case["expect"]);
    EXPECT_EQ (fwemu::ap::KeyWrap (Kek, Input), Expect);
    EXPECT_EQ (fwemu::supplicant::AesKeyUnwrap (Kek, Expect), Input);
    Bytes  Damaged = Expect;
    // A single flipped bit in the middle must spoil the check value, and the unwrap then returns
    // nothing instead of a wrong key.
    Damaged[Damaged.size () / 2] ^= 1;
    EXPECT_TRUE (fwemu::supplicant::AesKeyUnwrap (Kek, Damaged).empty ());
    Checked++;
  }
  EXPECT_EQ (Checked, 6);
}

// Checks CCM by itself first, then whole CCMP frames, so that a fault in building the header or
// nonce can be told from one in the cipher.
TEST (SecurityVectors, AesCcmAndCcmpMpdus)
{
  int  Checked = 0;
  for (auto &Case : ReadVectors ("aes_ccm_rfc3610.txt")) {
    if (Case["m"] != "8") {
      continue;                                    // CCMP uses 8-octet MICs
    }
    Bytes  Key    = FromHex (Case["key"]);
    Bytes  Nonce  = FromHex (Case["nonce"]);
    Bytes  Aad    = FromHex (Case["aad"]);
    Bytes  Input  = FromHex (Case["input"]);
    Bytes  Expect = FromHex (Case["expect"]);
    EXPECT_EQ (fwemu::supplicant::AesCcmEncrypt (Key, Nonce, Aad, Input), Expect);
    EXPECT_EQ (fwemu::ap::CcmSeal (Key, Nonce, Aad, Input), Expect);
    Bytes  Plain;
    EXPECT_TRUE (fwemu::ap::CcmOpen (Key, Nonce, Aad, Expect, Plain));
    EXPECT_EQ (Plain, Input);
    // The last octet belongs to the MIC, so this shows that opening fails on a damaged MIC even
    // when the ciphertext is intact.
    Expect.back () ^= 0x80;
    EXPECT_FALSE (fwemu::ap::CcmOpen (Key, Nonce, Aad, Expect, Plain));
    Checked++;
  }
  EXPECT_EQ (Checked, 12);

  Checked = 0;
  for (auto &Case : ReadVectors ("ccmp_mpdu.txt")) {
    if (Case["aad_2012_rules"] != "same") {
      continue;                                    // masks the Order bit the 2004 rule kept
    }
    Bytes     Header = FromHex (Case["header"]);
    uint64_t  Pn     = std::stoull (Case["pn"], nullptr, 16);
    uint8_t   KeyId  = uint8_t (std::stoul (Case["keyid"]));
    Bytes     Expect = FromHex (Case["expect"]);
    // Expect is the complete frame: header, 8 octets of CCMP header, ciphertext and MIC.
    EXPECT_EQ (fwemu::supplicant::CcmpProtect (FromHex (Case["tk"]), Pn, KeyId, Header, FromHex (Case["plaintext"])), Expect) << Checked;
    Bytes  Aad;
    Bytes  Nonce;
    Bytes  Muted = Header;
    // Additional data and nonce are compared by themselves too, since a mistake in either would
    // otherwise show up just as a wrong MIC.
    fwemu::ap::CcmpAadNonce (Muted, Pn, Aad, Nonce);
    EXPECT_EQ (Aad, FromHex (Case["aad"])) << Checked;
    EXPECT_EQ (Nonce, FromHex (Case["nonce"])) << Checked;
    Bytes  Plain;
    // Skips the header and the 8-octet CCMP header, leaving ciphertext and MIC, which is what
    // CcmOpen takes.
    EXPECT_TRUE (fwemu::ap::CcmOpen (FromHex (Case["tk"]), Nonce, Aad, Bytes (Expect.begin () + long (Header.size () + 8), Expect.end ()), Plain));
    EXPECT_EQ (Plain, FromHex (Case["plaintext"]));
    Checked++;
  }
  EXPECT_EQ (Checked, 4);
}

TEST (SecurityVectors, TkipAndWep)
{
  for (auto &Case : ReadVectors ("tkip_mixing.txt")) {
    Bytes     Tk   = FromHex (Case["tk"]);
    Bytes     Ta   = FromHex (Case["ta"]);
    auto      Ttak = fwemu::ap::TkipPhase1 (Tk, Ta.data (), uint32_t (std::stoul (Case["iv32"], nullptr, 16)));
    for (int Word = 0; Word < 5; Word++) {
      // The expected words stand in one hex string, four digits to a word: word 2 is digits 8 to
      // 11.
      EXPECT_EQ (Ttak[size_t (Word)], std::stoul (Case["ttak"].substr (size_t (4 * Word), 4), nullptr, 16)) << Case["tsc"];
    }
    EXPECT_EQ (fwemu::ap::TkipPhase2 (Ttak, Tk, uint16_t (std::stoul (Case["iv16"], nullptr, 16))), FromHex (Case["rc4key"]));
  }
  auto  Michael = ReadVectors ("michael.txt");
  // Stops before the last record, which is the full MSDU form and is checked after the loop.
  // Writing Index + 1 avoids subtracting from an unsigned size.
  for (size_t Index = 0; Index + 1 < Michael.size (); Index++) {
    EXPECT_EQ (fwemu::ap::Michael (FromHex (Michael[Index]["key"]), FromHex (Michael[Index]["input"])), FromHex (Michael[Index]["expect"])) << Index;
  }
  // The MSDU form: DA, SA, priority and three zero octets, then the data.
  Bytes  Msdu = FromHex (Michael.back ()["input"]);
  EXPECT_EQ (fwemu::ap::Michael (FromHex (Michael.back ()["key"]), Msdu), FromHex (Michael.back ()["expect"]));

  for (auto &Case : ReadVectors ("tkip_mpdu.txt")) {
    Bytes     Header = FromHex (Case["header"]);
    uint64_t  Tsc    = std::stoull (Case["tsc"], nullptr, 16);
    Bytes     Da     = FromHex (Case["da"]);
    Bytes     Sa     = FromHex (Case["sa"]);
    // The supplicant's key mixing, Michael and CRC are private to their source file, so they are
    // tested through the finished frame. An error in any of them changes the octets compared here.
    EXPECT_EQ (fwemu::supplicant::TkipProtect (FromHex (Case["tk"]), FromHex (Case["tx_mic_key"]), Tsc, uint8_t (std::stoul (Case["keyid"])),
                                               Header, Da.data (), Sa.data (), FromHex (Case["plaintext"])),
               FromHex (Case["expect"]));
  }

  for (auto &Case : ReadVectors ("wep.txt")) {
    Bytes     Plain = FromHex (Case["plaintext"]);
    uint32_t  Crc   = fwemu::ap::Crc32 (Plain.data (), Plain.size ());
    // The ICV is the CRC-32 with its low octet first. It is appended before encryption, so RC4
    // covers it along with the data.
    Bytes     Icv   = { uint8_t (Crc), uint8_t (Crc >> 8), uint8_t (Crc >> 16), uint8_t (Crc >> 24) };
    EXPECT_EQ (Icv, FromHex (Case["icv"]));
    Plain.insert (Plain.end (), Icv.begin (), Icv.end ());
    EXPECT_EQ (fwemu::ap::Arc4 (FromHex (Case["rc4key"]), Plain), FromHex (Case["expect"]));
    EXPECT_EQ (fwemu::supplicant::Rc4 (FromHex (Case["rc4key"]), Plain), FromHex (Case["expect"]));
  }
}

}  // namespace
