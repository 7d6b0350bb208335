/** @file
  What the module publishes: the settings HOBs byte by byte, the version
  records, the service context, and its place in the dispatch order.
**/
#include "SettingsStoreTestBed.h"
#include "TokenReaderPei.h"

#include <Guid/ComponentVersionRecord.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace SettingsTest {
namespace {

// Copies the bytes out because the records under test are packed: a version record has a 32-bit
// handle at offset 1, where a direct pointer read would be misaligned.
template <typename T>
T Read (const uint8_t *At)
{
  T  Value;
  std::memcpy (&Value, At, sizeof (T));
  return Value;
}

bool SameGuid (const void *A, const EFI_GUID &B)
{
  return std::memcmp (A, &B, sizeof (EFI_GUID)) == 0;
}

TEST (SettingsHobsTest, PublishedHobsHoldWhatLaterPhasesRead)
{
  // Nothing is written to flash here, so the HOBs are checked for a bed that has only the
  // constructor's CMOS contents.
  SettingsBed  S;
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  &Core = S.Core;

  // CMOS layout: one bank at 0x70/0x71 with two checksum ranges.
  auto  Layout = Core.GuidHobs (gSettingsCmosLayoutHobGuid);
  ASSERT_EQ (Layout.size (), 1u);
  ASSERT_GE (Layout[0].second, 8u);
  auto  *LayoutData = (const SETTINGS_POINTER_HOB_DATA *)Layout[0].first;
  EXPECT_EQ (LayoutData->Reserved, 0u);
  // The HOB carries only an address; the bank table lies elsewhere in memory. A bank with Ranges 0
  // ends the bank list, and a range with First 0 ends the range list, which is why one element
  // past the used ones is read in both.
  auto  *Bank = (const SETTINGS_CMOS_BANK *)(uintptr_t)LayoutData->Layout;
  EXPECT_EQ (Bank[0].IndexPort, 0x70);
  EXPECT_EQ (Bank[0].DataPort, 0x71);
  EXPECT_EQ (Bank[1].Ranges, 0u);
  auto  *Ranges = (const SETTINGS_CMOS_CHECKSUM_RANGE *)(uintptr_t)Bank[0].Ranges;
  EXPECT_EQ (Ranges[1].First, 0x60);
  EXPECT_EQ (Ranges[2].First, 0);

  // CMOS map: namespace, then the 13 entries and the end.
  auto  Map = Core.GuidHobs (gSettingsCmosMapHobGuid);
  ASSERT_EQ (Map.size (), 1u);
  ASSERT_GE (Map[0].second, 24u);
  auto  *MapData = (const SETTINGS_CMOS_MAP_HOB_DATA *)Map[0].first;
  EXPECT_TRUE (SameGuid (&MapData->Namespace, kMain));
  EXPECT_EQ (MapData->Reserved, 0u);
  // The three arrays run in parallel. Index 4, for example, is token 120 at CMOS offset 0x78 under
  // mask 0x40. Tokens 121 and 377 share offset 0x79 and are kept apart only by masks 0x0F and
  // 0xF0.
  const uint32_t  Tokens[]  = { 2, 1195, 1197, 1199, 120, 9434, 9435, 9436, 9437, 9438, 9439, 121, 377 };
  const uint8_t   Offsets[] = { 0x6F, 0x69, 0x6B, 0x6D, 0x78, 0x64, 0x66, 0x67, 0x6A, 0x6C, 0x6E, 0x79, 0x79 };
  const uint8_t   Masks[]   = { 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xF0 };
  auto  *Entry = (const SETTINGS_CMOS_MAP_ENTRY *)(uintptr_t)MapData->Map;
  for (size_t Index = 0; Index < 13; Index++) {
    EXPECT_EQ (Entry[Index].Token, Tokens[Index]);
    EXPECT_EQ (Entry[Index].Bank, 0);
    EXPECT_EQ (Entry[Index].Offset, Offsets[Index]);
    EXPECT_EQ (Entry[Index].Mask, Masks[Index]);
    EXPECT_EQ (Entry[Index].Reserved, 0);
  }
  EXPECT_EQ (Entry[13].Token, 0u);

  // Flash map and regions (volume header 0x48 bytes: S = 0xFF111000).
  const uint64_t  S0   = 0xFF111000;
  // The offsets fit together without gaps: S0 + 0x7000 is where the first 0x7000 bytes end, a
  // further 0x1000 leads to S0 + 0x8000, and another 0x7000 from there gives S0 + 0xF000.
  const uint64_t  Map7[] = { 0x00FB0000, 0x7000, S0, S0 + 0x8000, 0x1000, S0 + 0x7000, S0 + 0xF000 };
  auto  Flash = Core.GuidHobs (gSettingsFlashMapHobGuid);
  ASSERT_EQ (Flash.size (), 1u);
  ASSERT_GE (Flash[0].second, 80u);
  for (size_t Index = 0; Index < 7; Index++) {
    EXPECT_EQ (Read<uint64_t> ((const uint8_t *)Flash[0].first + 8 * Index), Map7[Index]) << Index;
  }
  auto  Regions = Core.GuidHobs (gSettingsFlashRegionsHobGuid);
  ASSERT_EQ (Regions.size (), 1u);
  ASSERT_GE (Regions[0].second, 112u);
  // The regions HOB repeats the seven flash map values before its own, so index 7 of the loop
  // reads Rest[0] and index 13 the last zero. Fourteen values of 8 bytes are the 112 bytes
  // asserted above.
  const uint64_t  Rest[] = { 2, 0xFF050000, 0xC0000, 0xFF121000, 0x40000, 0, 0 };
  for (size_t Index = 0; Index < 14; Index++) {
    EXPECT_EQ (Read<uint64_t> ((const uint8_t *)Regions[0].first + 8 * Index), Index < 7 ? Map7[Index] : Rest[Index - 7]) << Index;
  }

  // Defaults: the built-in database, byte for byte (13,162 bytes; five
  // variables, 43 names in 611 units).
  auto  Defaults = Core.GuidHobs (gSettingsDefaultsHobGuid);
  ASSERT_EQ (Defaults.size (), 1u);
  auto  *Db       = (const uint8_t *)(uintptr_t)((const SETTINGS_POINTER_HOB_DATA *)Defaults[0].first)->Layout;
  auto  Expected  = emu::settings::DefaultSettingsDatabase ();
  ASSERT_EQ (Expected.size (), 13162u);
  EXPECT_EQ (0, std::memcmp (Db, Expected.data (), Expected.size ()));
  // These eight 16-bit counts are the 16-byte database header, and the offset computed below
  // depends on them.
  const uint16_t  Counts[] = { 5, 256, 1, 214, 4, 26, 611, 6092 };
  for (size_t Index = 0; Index < 8; Index++) {
    EXPECT_EQ (Read<uint16_t> (Db + 2 * Index), Counts[Index]) << Index;
  }
  // Skips the header and every table before the names: 16 + 80 + 3072 + 8 + 1712 + 32 + 416 + 512
  // = 5848. The 611 name units then take 1222 bytes and the value bytes 6092, which gives the full
  // 13,162.
  size_t   NamesAt = 16 + 5 * 16 + 256 * 12 + 8 + 214 * 8 + 4 * 8 + 26 * 16 + 256 * 2;
  unsigned Names   = 0;
  for (size_t Unit = 0; Unit < 611; Unit++) {
    // Each name ends in a zero unit, so adding the comparison result counts names.
    Names += Read<uint16_t> (Db + NamesAt + 2 * Unit) == 0;
  }
  EXPECT_EQ (Names, 43u);

  // Auxiliary record.
  auto  Aux = Core.GuidHobs (gSettingsAuxHobGuid);
  ASSERT_EQ (Aux.size (), 1u);
  const uint8_t  AuxBytes[16] = { 0x10, 0x09, 0x2E, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0 };
  EXPECT_EQ (0, std::memcmp ((const void *)(uintptr_t)((const SETTINGS_POINTER_HOB_DATA *)Aux[0].first)->Layout, AuxBytes, 16));

  // Key store: a 320-byte HOB pointing at the descriptor table.
  auto  Keys = Core.GuidHobs (gKeyStoreInfoHobGuid);
  ASSERT_EQ (Keys.size (), 1u);
  // GuidHobs reports the data size without the HOB header, so the header is added back to get the
  // full length.
  EXPECT_EQ (Keys[0].second + sizeof (EFI_HOB_GUID_TYPE), 320u);
  // The table address is stored in 32 bits, and the next 32 bits must be zero.
  auto  *Descriptors = (const KEY_STORE_DESCRIPTOR *)(uintptr_t)Read<uint32_t> ((const uint8_t *)Keys[0].first);
  EXPECT_EQ (Read<uint32_t> ((const uint8_t *)Keys[0].first + 4), 0u);
  const EFI_GUID  KeyRecord = { 0xF6BAA1AC, 0x39BC, 0x4066, { 0x92, 0xF3, 0x24, 0x71, 0xD1, 0xE7, 0xC5, 0xC6 } };
  const uint32_t  Indexes[] = { 8, 12, 16 };
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ (Descriptors[Index].Version, 0x0101);
    EXPECT_EQ (Descriptors[Index].Kind, 3u);
    EXPECT_TRUE (SameGuid (&Descriptors[Index].Record, KeyRecord));
    EXPECT_EQ (Descriptors[Index].One, 1u);
    EXPECT_EQ (Descriptors[Index].Index, Indexes[Index]);
  }
  EXPECT_EQ (Descriptors[3].Kind, 1u);
  // The fourth descriptor differs from the key descriptors: it holds text where they have a
  // reserved field. Five bytes are compared, so a terminator is not checked.
  EXPECT_EQ (0, std::memcmp (Descriptors[3].Reserved1, "0.3.2", 5));
  EXPECT_EQ (Descriptors[3].Index, 2u);
  // A zeroed stretch after the fourth descriptor marks the end of the table.
  const uint8_t  Zero[64] = {};
  EXPECT_EQ (0, std::memcmp (&Descriptors[4], Zero, 64));
  // The HOB points at the first descriptor, not at the start of the table; the header lies
  // directly in front of it, so one header size is stepped back.
  auto  *Header = (const KEY_STORE_TABLE_HEADER *)Descriptors - 1;
  EXPECT_TRUE (SameGuid (&Header->Signature, { 0x778582DC, 0x0A65, 0x4F30, { 0x88, 0x88, 0x82, 0xA5, 0x53, 0x57, 0x54, 0x1B } }));
  EXPECT_EQ (Header->Six, 6u);
  auto  *Pairs = (const KEY_STORE_TOKEN_REF *)(uintptr_t)Header->Tokens;
  // Each pair holds the address of a namespace GUID rather than the GUID itself, so the comparison
  // follows the pointer.
  for (size_t Index = 0; Index < 58; Index++) {
    EXPECT_TRUE (SameGuid ((const void *)(uintptr_t)Pairs[Index].NamespaceGuid, kMain));
  }
  // The key tables follow the token pairs (KeyStoreTablesCarryThePublicHalves).

  // The service context: 380 bytes plus the selected variable's 2 bytes
  // plus 8.
  auto  Context = Core.GuidHobs (gSettingsContextHobGuid);
  ASSERT_EQ (Context.size (), 1u);
  // 380 + 2 + 8 = 390, which rounds up to 392.
  EXPECT_EQ (Context[0].second, (380u + 2 + 8 + 7) & ~7u);   // HOB lengths are multiples of 8
}

TEST (SettingsHobsTest, VersionRecordsFieldByField)
{
  SettingsBed  S;
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  Chunks = S.Core.GuidHobs (gVersionRecordsHobGuid);
  ASSERT_EQ (Chunks.size (), 1u);
  EXPECT_EQ (Chunks[0].second, 1024u);
  auto  *Data = (const uint8_t *)Chunks[0].first;
  // The leading counter includes its own 4 bytes. Each record adds a 9-byte prefix to its size: 9
  // + 83 = 92 and 9 + 85 = 94, so 190 bytes are in use.
  EXPECT_EQ (Read<uint32_t> (Data), 4u + 92 + 94);

  // The values in which the two records differ; everything else is checked against constants in
  // the loop.
  struct Expect {
    uint32_t     Size;
    EFI_GUID     Component;
    uint16_t     Major;
    uint32_t     Build;
    std::u16string Tag;
  };
  const Expect  Records[] = {
    { 83, { 0x201AA84C, 0x9A2B, 0x42EE, { 0xB7, 0x99, 0x72, 0x88, 0x7E, 0x5F, 0x4F, 0xE9 } }, 5, 0x2ABE, u"p4" },
    { 85, { 0xE438DAC1, 0x025E, 0x4CAF, { 0x9D, 0x25, 0x30, 0xB4, 0x49, 0x1B, 0x23, 0x97 } }, 0x43, 0x3F6F, u"p98" },
  };
  const uint8_t  *At = Data + 4;
  // A record is a prefix of kind (1 byte), handle (4) and size (4), followed by Size bytes that do
  // not include the prefix. The handle is only checked for being set.
  for (const auto &R : Records) {
    EXPECT_EQ (At[0], 1);                                          // kind: linked component
    EXPECT_NE (Read<uint32_t> (At + 1), 0u);                        // the file handle
    ASSERT_EQ (Read<uint32_t> (At + 5), R.Size);
    const uint8_t  *Record = At + 9;
    EXPECT_TRUE (SameGuid (Record, gComponentVersionRecordGuid));
    // Items: 8 component, 10 owner, 3 major, 4 minor, 1 build, 6 tag, end.
    const uint8_t  *Item = Record + 16;
    // An item is a type byte, a 16-bit payload length and the payload, so its payload starts at
    // offset 3. A GUID item therefore takes 19 bytes, a 16-bit one 5 and a 32-bit one 7; the steps
    // below rely on these sizes.
    EXPECT_EQ (Item[0], 8);  EXPECT_EQ (Read<uint16_t> (Item + 1), 16);  EXPECT_TRUE (SameGuid (Item + 3, R.Component));
    Item += 19;
    EXPECT_EQ (Item[0], 10); EXPECT_TRUE (SameGuid (Item + 3, gComponentVersionOwnerGuid));
    Item += 19;
    EXPECT_EQ (Item[0], 3);  EXPECT_EQ (Read<uint16_t> (Item + 3), R.Major);
    Item += 5;
    EXPECT_EQ (Item[0], 4);  EXPECT_EQ (Read<uint16_t> (Item + 3), 0);
    Item += 5;
    EXPECT_EQ (Item[0], 1);  EXPECT_EQ (Read<uint32_t> (Item + 3), R.Build);
    Item += 7;
    EXPECT_EQ (Item[0], 6);  EXPECT_EQ (Read<uint16_t> (Item + 1), (R.Tag.size () + 1) * 2);
    // Runs one past the tag's length so that the terminating zero unit is compared too.
    for (size_t Index = 0; Index <= R.Tag.size (); Index++) {
      EXPECT_EQ (Read<uint16_t> (Item + 3 + 2 * Index), Index < R.Tag.size () ? R.Tag[Index] : 0);
    }
    Item += 3 + (R.Tag.size () + 1) * 2;
    EXPECT_EQ (Item[0], 0xFF); EXPECT_EQ (Read<uint16_t> (Item + 1), 0);
    // The items must fill the record exactly. For u"p4": 16 + 19 + 19 + 5 + 5 + 7 + 9 + 3 = 83.
    // The next prefix follows at once, without padding.
    EXPECT_EQ (Item + 3, Record + R.Size);
    At = Record + R.Size;
  }
}

TEST (SettingsHobsTest, VersionRecordThatDoesNotFitStartsANewChunk)
{
  // The chunk has to exist before Run, since the module looks for room when it adds its records.
  // With 1,000 of 1,024 bytes used, the first record's 92 bytes do not fit.
  SettingsBed  S;
  // An earlier module's chunk with 1,000 bytes used.
  VOID  *Hob = nullptr;
  ASSERT_EQ (S.Core.Table ()->CreateHob (S.Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION,
                                         sizeof (EFI_HOB_GUID_TYPE) + 1024, &Hob), EFI_SUCCESS);
  ((EFI_HOB_GUID_TYPE *)Hob)->Name = gVersionRecordsHobGuid;
  uint32_t  Used = 1000;
  std::memcpy ((EFI_HOB_GUID_TYPE *)Hob + 1, &Used, 4);

  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  Chunks = S.Core.GuidHobs (gVersionRecordsHobGuid);
  ASSERT_EQ (Chunks.size (), 2u);
  // The old chunk keeps its counter, and both new records land together in the second one.
  EXPECT_EQ (Read<uint32_t> ((const uint8_t *)Chunks[0].first), 1000u);
  EXPECT_EQ (Read<uint32_t> ((const uint8_t *)Chunks[1].first), 4u + 92 + 94);
}

TEST (SettingsHobsTest, RunsInTheDispatcherBeforeTokenReaders)
{
  SettingsBed  S;
  // The byte at 0x64 lies in the checksum range 0x60 to 0x7D, so it is written before ValidCmos
  // recomputes the sums; the other way round the range would be invalid.
  S.WriteStore ({ MainRecord (0xE31, { 0x07 }) });
  S.Machine.SetCmosByte (0x64, 0x42);
  S.ValidCmos ();
  const char  *Reader = std::getenv ("FW_MODULE_TokenReaderPei");
  const char  *Store  = std::getenv ("FW_MODULE_SettingsStorePei");
  ASSERT_TRUE (Reader && Store);
  // The reader is listed first but depends on the settings PPI, so it can run only after the store
  // has installed it. Two results and an empty NotDispatched list show that both modules ran.
  auto  Results = S.Core.Dispatch ({
    { Reader, gTokenReaderPeiGuid, { gSettingsTokenPpiGuid } },
    { Store, kModuleFile, {} },
  });
  ASSERT_EQ (Results.size (), 2u);
  EXPECT_TRUE (S.Core.NotDispatched.empty ());
  auto  Hobs = S.Core.GuidHobs (gTokenReaderResultHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  auto  *R = (const TOKEN_READER_RESULT *)Hobs[0].first;
  EXPECT_EQ (R[0].Status, EFI_SUCCESS); EXPECT_EQ (R[0].Value, 0x07u);       // flash record
  EXPECT_EQ (R[1].Status, EFI_SUCCESS); EXPECT_EQ (R[1].Value, 0u);          // default
  EXPECT_EQ (R[2].Status, EFI_SUCCESS); EXPECT_EQ (R[2].Value, 0xA5u);       // CMOS
  EXPECT_EQ (R[3].Status, EFI_SUCCESS); EXPECT_EQ (R[3].Value, 1u);          // default
  EXPECT_EQ (R[3].Size, 1u);
}

}  // namespace
}  // namespace SettingsTest

namespace SettingsTest {
namespace {

// A file that cannot be opened yields an empty vector; the caller's size assertions catch that.
std::vector<uint8_t> ReadFile (const std::string &Path)
{
  std::ifstream  File (Path, std::ios::binary);
  return std::vector<uint8_t> (std::istreambuf_iterator<char> (File), {});
}

// One DER element: its tag must be Tag; Body and Length give its contents,
// At moves past it.  FALSE on anything else.
bool DerTake (const uint8_t *&At, const uint8_t *End, uint8_t Tag, const uint8_t *&Body, size_t &Length)
{
  if ((End - At < 2) || (At[0] != Tag)) {
    return false;
  }

  size_t  Header = 2;
  Length         = At[1];
  // In the long form the low seven bits give the number of length bytes that follow, high byte
  // first. For example 82 01 22 gives a length of 0x0122 = 290 and a header of 4 bytes.
  if ((At[1] & 0x80) != 0) {
    unsigned  Bytes = At[1] & 0x7F;
    // Refuses the indefinite form (0x80) and more than two length bytes, which caps Length at
    // 65,535, and makes sure the length bytes themselves lie before End.
    if ((Bytes == 0) || (Bytes > 2) || (End - At < 2 + (ptrdiff_t)Bytes)) {
      return false;
    }

    Length = 0;
    for (unsigned I = 0; I < Bytes; I++) {
      Length = (Length << 8) | At[2 + I];
    }

    Header += Bytes;
  }

  if ((size_t)(End - At) < Header + Length) {
    return false;
  }

  Body = At + Header;
  // At moves only on success; after a failure it still points at the element that was refused,
  // though Length may have been overwritten.
  At   = Body + Length;
  return true;
}

// The modulus (as upper-case hex without leading zero bytes) and the
// exponent of a DER SubjectPublicKeyInfo holding an RSA key.
bool RsaPublicKey (const uint8_t *Der, size_t Size, std::string &Modulus, uint32_t &Exponent)
{
  static const uint8_t  kRsaEncryption[] = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00 };
  const uint8_t  *At  = Der;
  const uint8_t  *End = Der + Size;
  const uint8_t  *Body, *Algorithm, *Bits, *Key, *N, *E;
  size_t         Length, AlgorithmLength, BitsLength, KeyLength, NLength, ELength;
  // Demanding At == End after the outer sequence rejects trailing bytes. The same check is
  // repeated at each nesting level below.
  if (!DerTake (At, End, 0x30, Body, Length) || (At != End)) {
    return false;
  }

  At  = Body;
  End = Body + Length;
  // The algorithm's contents must match in full, parameters included. The bit string's first byte
  // counts unused bits and has to be 0, because the key inside is whole bytes.
  if (!DerTake (At, End, 0x30, Algorithm, AlgorithmLength) || (AlgorithmLength != sizeof (kRsaEncryption)) ||
      (std::memcmp (Algorithm, kRsaEncryption, AlgorithmLength) != 0) ||
      !DerTake (At, End, 0x03, Bits, BitsLength) || (At != End) || (BitsLength < 1) || (Bits[0] != 0))
  {
    return false;
  }

  At  = Bits + 1;
  End = Bits + BitsLength;
  if (!DerTake (At, End, 0x30, Key, KeyLength) || (At != End)) {
    return false;
  }

  At  = Key;
  End = Key + KeyLength;
  // An exponent of more than four bytes would not fit the 32-bit result.
  if (!DerTake (At, End, 0x02, N, NLength) || !DerTake (At, End, 0x02, E, ELength) || (At != End) || (ELength > 4)) {
    return false;
  }

  // DER integers are signed, so a 2048-bit modulus with its top bit set is stored in 257 bytes
  // with a zero in front. Dropping it leaves 256 bytes, or 512 hex digits, to match the expected
  // text.
  while ((NLength > 0) && (N[0] == 0)) {
    N++;
    NLength--;
  }

  Modulus.clear ();
  for (size_t I = 0; I < NLength; I++) {
    char  Hex[3];
    std::snprintf (Hex, sizeof (Hex), "%02X", N[I]);
    Modulus += Hex;
  }

  Exponent = 0;
  // Big-endian accumulation: 01 00 01 becomes 1, then 256, then 65537.
  for (size_t I = 0; I < ELength; I++) {
    Exponent = (Exponent << 8) | E[I];
  }

  return true;
}

TEST (SettingsHobsTest, KeyStoreTablesCarryThePublicHalves)
{
  SettingsBed  S;
  ASSERT_EQ (S.Run ().Status, EFI_SUCCESS);
  auto  Keys = S.Core.GuidHobs (gKeyStoreInfoHobGuid);
  ASSERT_EQ (Keys.size (), 1u);
  auto  *Descriptors = (const KEY_STORE_DESCRIPTOR *)(uintptr_t)Read<uint32_t> ((const uint8_t *)Keys[0].first);
  auto  *Header      = (const KEY_STORE_TABLE_HEADER *)Descriptors - 1;
  // This is the address the first test reads as an array of token pairs; the key list begins with
  // those pairs and continues with the two key tables.
  auto  *List        = (const KEY_STORE_KEY_LIST *)(uintptr_t)Header->Tokens;
  const EFI_GUID  KeyRecord = KEY_STORE_RECORD_GUID;

  // The three key descriptors name the record every key entry begins with.
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_TRUE (SameGuid (&Descriptors[Index].Record, KeyRecord));
  }

  std::vector<std::string>  Moduli;
  for (size_t Index = 0; Index < KEY_STORE_TOKENS; Index++) {
    SCOPED_TRACE (Index);
    char  Name[8];
    // The key files are named by two-digit index, so token 0x2A00 belongs to 00.der and
    // 00.modulus.
    std::snprintf (Name, sizeof (Name), "%02u", (unsigned)Index);
    const std::string     Base = std::string (FW_KEY_STORE_DIR) + "/" + Name;
    std::vector<uint8_t>  Der  = ReadFile (Base + ".der");
    std::vector<uint8_t>  Text = ReadFile (Base + ".modulus");
    std::string           Expected (Text.begin (), Text.end ());
    // The modulus text may end in a line break, which would spoil both the length check and the
    // comparison.
    while (!Expected.empty () && ((Expected.back () == '\n') || (Expected.back () == '\r'))) {
      Expected.pop_back ();
    }

    ASSERT_FALSE (Der.empty ());
    ASSERT_EQ (Expected.size (), 512u);            // a 2048-bit modulus

    EXPECT_EQ (List->Tokens[Index].Token, 0x2A00u + Index);
    // Both tables hold the same 1,048 bytes.
    EXPECT_EQ (0, std::memcmp (&List->Tables[0][Index], &List->Tables[1][Index], sizeof (KEY_STORE_KEY)));

    const KEY_STORE_KEY  &Entry = List->Tables[0][Index];
    EXPECT_TRUE (SameGuid (&Entry.Record, KeyRecord));
    // Asserted rather than expected, because the size bounds the comparison and the padding loop
    // that follow.
    ASSERT_EQ (Entry.KeySize, Der.size ());
    EXPECT_EQ (0, std::memcmp (Entry.Key, Der.data (), Der.size ()));
    // The rest of the fixed-size key field has to be zero, so no stray bytes follow a shorter key.
    for (size_t At = Der.size (); At < KEY_STORE_KEY_BYTES; At++) {
      ASSERT_EQ (Entry.Key[At], 0) << "byte " << At;
    }

    EXPECT_EQ (Entry.Flags, 0u);

    // The key is the public half of the pair: its modulus is the private
    // key's, its exponent 65537.
    std::string  Modulus;
    uint32_t     Exponent = 0;
    ASSERT_TRUE (RsaPublicKey (Entry.Key, Entry.KeySize, Modulus, Exponent));
    EXPECT_EQ (Modulus, Expected);
    EXPECT_EQ (Exponent, 65537u);
    Moduli.push_back (Modulus);
  }

  // Every token has its own key.
  std::sort (Moduli.begin (), Moduli.end ());
  EXPECT_EQ (std::unique (Moduli.begin (), Moduli.end ()), Moduli.end ());
}

}  // namespace
}  // namespace SettingsTest
