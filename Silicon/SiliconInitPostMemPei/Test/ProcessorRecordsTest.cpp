/** @file
  The processor and cache records the module leaves at the end of PEI,
  through its entry on the PEI core: the HOB bytes on both machines and on
  CPUID variants (no brand leaves, leading spaces, "m3" against "M", five
  cache leaves, a 32 MB L3), written out as expected tables here.
**/
#include "SaTestBed.h"

#include <Guid/ProcessorInfoHobs.h>

#include <algorithm>
#include <string>

using namespace satest;

namespace {

struct CacheRow {
  uint16_t     Count;
  uint16_t     Configuration;
  uint16_t     Maximum, Installed;
  uint8_t      Ecc, Type, Associativity;
  std::string  Name;
};

std::vector<uint8_t> CacheBytes (const CacheRow &R)
{
  std::vector<uint8_t>  B (19, 0);
  Put<uint16_t> (B, 0x00, 0);
  Put<uint16_t> (B, 0x02, R.Count);
  B[0x04] = 1;
  Put<uint16_t> (B, 0x05, R.Configuration);
  Put<uint16_t> (B, 0x07, R.Maximum);
  Put<uint16_t> (B, 0x09, R.Installed);
  Put<uint16_t> (B, 0x0B, 0x20);
  Put<uint16_t> (B, 0x0D, 0x20);
  B[0x10] = R.Ecc;
  B[0x11] = R.Type;
  B[0x12] = R.Associativity;
  B.insert (B.end (), R.Name.begin (), R.Name.end ());
  B.push_back (0);
  B.push_back (0);
  return B;
}

struct ProcessorRow {
  uint16_t     Family;
  uint32_t     Signature;
  uint16_t     SpeedMhz;
  uint8_t      Upgrade;
  uint16_t     Cores, Enabled, Threads, Characteristics;
  std::string  Version;
};

std::vector<uint8_t> ProcessorBytes (const ProcessorRow &R)
{
  std::vector<uint8_t>  B (32, 0);
  Put<uint16_t> (B, 0x00, 1);
  Put<uint16_t> (B, 0x02, 0);
  B[0x04] = 3;
  Put<uint16_t> (B, 0x05, R.Family);
  B[0x07] = 1;
  Put<uint32_t> (B, 0x08, R.Signature);
  Put<uint32_t> (B, 0x0C, 0xBFEBFBFF);
  B[0x10] = 2;
  B[0x11] = 0x88;                       // 0.9 V in the model's performance status
  Put<uint16_t> (B, 0x12, 100);
  Put<uint16_t> (B, 0x14, R.SpeedMhz);
  B[0x16] = 0x41;
  B[0x17] = R.Upgrade;
  Put<uint16_t> (B, 0x18, R.Cores);
  Put<uint16_t> (B, 0x1A, R.Enabled);
  Put<uint16_t> (B, 0x1C, R.Threads);
  Put<uint16_t> (B, 0x1E, R.Characteristics);
  for (const std::string &S : { std::string ("Intel(R) Corporation"), R.Version }) {
    B.insert (B.end (), S.begin (), S.end ());
    B.push_back (0);
  }
  B.push_back (0);
  return B;
}

void SetBrand (SaBed &B, const char *Brand)
{
  char  Text[48] = {};
  std::strncpy (Text, Brand, sizeof (Text));
  for (uint32_t Leaf = 0; Leaf < 3; Leaf++) {
    emu::CpuidRegs  R;
    std::memcpy (&R, Text + Leaf * 16, 16);
    B.SetCpuid (0x80000002 + Leaf, R);
  }
}

/// The HOB holds Expected, its data being no longer than that rounded up
/// to the HOB alignment of 8.
void ExpectRecord (const std::vector<uint8_t> &Hob, const std::vector<uint8_t> &Expected)
{
  EXPECT_EQ (Hob.size (), (Expected.size () + 7) & ~size_t (7));
  EXPECT_EQ (std::vector<uint8_t> (Hob.begin (), Hob.begin () + std::min (Hob.size (), Expected.size ())), Expected);
}

/// Runs the module through the sequence and end of PEI.
void BootToEndOfPei (SaBed &B)
{
  B.Boot ({}, {});
  B.EndOfPei ();
}

// The LP laptop: 2 cores x 2 threads, i5, U class; L1 data and code of
// 32 KB 8-way, L2 256 KB 4-way, L3 3 MB 12-way.
const ProcessorRow  kLpProcessor = { 205, 0x806E9, 2500, 0x33, 2, 2, 4, 0xFC, "Intel(R) Core(TM) i5-7200U CPU @ 2.50GHz" };
const std::vector<CacheRow>  kLpCaches = {
  { 3, 0x180, 128, 128, 4, 5, 7, "L1 Cache" },
  { 3, 0x181, 512, 512, 5, 5, 5, "L2 Cache" },
  { 3, 0x182, 3072, 3072, 6, 5, 9, "L3 Cache" },
};

}  // namespace

TEST (ProcessorRecords, BothMachinesAtEndOfPei)
{
  struct Case {
    bool                   Lp;
    ProcessorRow           Processor;
    std::vector<CacheRow>  Caches;
  };
  const Case  Cases[] = {
    { true, kLpProcessor, kLpCaches },
    // The H desktop: 4 cores x 2 threads, i7, desktop class.
    { false, { 198, 0x906E9, 3600, 0x32, 4, 4, 8, 0xFC, "Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz" },
      { { 3, 0x180, 256, 256, 4, 5, 7, "L1 Cache" },
        { 3, 0x181, 1024, 1024, 5, 5, 5, "L2 Cache" },
        { 3, 0x182, 3072, 3072, 6, 5, 9, "L3 Cache" } } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Lp ? "LP" : "H");
    SaBed  B (C.Lp);
    B.Boot ({}, {});
    EXPECT_TRUE (B.Hobs (gProcessorInfoHobGuid).empty ());   // not before end of PEI
    B.EndOfPei ();

    auto  Processor = B.Hobs (gProcessorInfoHobGuid);
    ASSERT_EQ (Processor.size (), 1u);
    ExpectRecord (Processor[0], ProcessorBytes (C.Processor));

    auto  Caches = B.Hobs (gCacheInfoHobGuid);
    ASSERT_EQ (Caches.size (), C.Caches.size ());
    for (size_t i = 0; i < Caches.size (); i++) {
      SCOPED_TRACE (C.Caches[i].Name);
      ExpectRecord (Caches[i], CacheBytes (C.Caches[i]));
    }
  }
}

TEST (ProcessorRecords, NoneOnS3Resume)
{
  SaBed  B (true, BOOT_ON_S3_RESUME);
  BootToEndOfPei (B);
  EXPECT_TRUE (B.Hobs (gProcessorInfoHobGuid).empty ());
  EXPECT_TRUE (B.Hobs (gCacheInfoHobGuid).empty ());
}

TEST (ProcessorRecords, BrandStringVariants)
{
  struct Case {
    const char   *Name;
    const char   *Brand;          // nullptr: no brand leaves
    uint16_t     Family;
    uint16_t     Characteristics;
    std::string  Version;
  };
  const Case  Cases[] = {
    // Highest extended leaf 0x80000001: no brand, and no execute-protection
    // bit (it needs a leaf above 0x80000001).
    { "no brand leaves", nullptr, 1, 0xDC, "CPU Brand String Not Supported" },
    { "leading spaces", "   Intel(R) Core(TM) i5-7Y54 CPU", 205, 0xFC, "Intel(R) Core(TM) i5-7Y54 CPU" },
    { "m3 before M", "Intel(R) Core(TM) m3-7Y30 CPU", 45, 0xFC, "Intel(R) Core(TM) m3-7Y30 CPU" },
    { "M", "Intel(R) Core(TM) M-5Y10c CPU", 44, 0xFC, "Intel(R) Core(TM) M-5Y10c CPU" },
    { "case matters", "Intel(R) core(TM) i7-7500U", 1, 0xFC, "Intel(R) core(TM) i7-7500U" },
    { "Celeron", "Intel(R) Celeron(R) CPU 3865U", 15, 0xFC, "Intel(R) Celeron(R) CPU 3865U" },
    { "all 48 characters", "Intel(R) Pentium(R) CPU 4415U @ 2.30GHz 12345678", 11, 0xFC,
      "Intel(R) Pentium(R) CPU 4415U @ 2.30GHz 12345678" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    SaBed  B;
    if (C.Brand == nullptr) {
      B.SetCpuid (0x80000000, { 0x80000001, 0, 0, 0 });
    } else {
      SetBrand (B, C.Brand);
    }
    BootToEndOfPei (B);

    ProcessorRow  Expected = kLpProcessor;
    Expected.Family          = C.Family;
    Expected.Characteristics = C.Characteristics;
    Expected.Version         = C.Version;
    auto  Processor = B.Hobs (gProcessorInfoHobGuid);
    ASSERT_EQ (Processor.size (), 1u);
    ExpectRecord (Processor[0], ProcessorBytes (Expected));
  }
}

TEST (ProcessorRecords, CacheLeafVariants)
{
  // Five cache leaves: no merging, four records that each state count 5.
  {
    SCOPED_TRACE ("five leaves");
    SaBed  B;
    B.SetCpuid (4, 4, { 0x00000183, 0x03C0003F, 0xFFFF, 0 });      // level 4, 16-way, 64 MB
    B.SetCpuid (4, 5, { 0, 0, 0, 0 });
    BootToEndOfPei (B);
    std::vector<CacheRow>  Expected = {
      { 5, 0x180, 64, 64, 4, 4, 7, "L1 Cache" },                     // data
      { 5, 0x180, 64, 64, 4, 3, 7, "L1 Cache" },                     // instruction
      { 5, 0x181, 512, 512, 5, 5, 5, "L2 Cache" },
      { 5, 0x182, 3072, 3072, 6, 5, 9, "L3 Cache" },
    };
    auto  Caches = B.Hobs (gCacheInfoHobGuid);
    ASSERT_EQ (Caches.size (), Expected.size ());
    for (size_t i = 0; i < Caches.size (); i++) {
      {
        SCOPED_TRACE (i);
        ExpectRecord (Caches[i], CacheBytes (Expected[i]));
      }
    }
  }

  // A 32 MB 16-way L3 is stored in 64 KB units; L1s of unequal size are
  // not merged (count 4), and an unknown level gets "Unknown".
  {
    SCOPED_TRACE ("32 MB L3, unequal L1s");
    SaBed  B;
    B.SetCpuid (4, 1, { 0x00004122, 0x01C0003F, 127, 0 });          // L1 code 64 KB
    B.SetCpuid (4, 3, { 0x00000163, 0x03C0003F, 32767, 0 });        // L3 32768 KB
    BootToEndOfPei (B);
    std::vector<CacheRow>  Expected = {
      { 4, 0x180, 64, 64, 4, 4, 7, "L1 Cache" },
      { 4, 0x180, 128, 128, 4, 3, 7, "L1 Cache" },
      { 4, 0x181, 512, 512, 5, 5, 5, "L2 Cache" },
      { 4, 0x182, 0x8200, 0x8200, 6, 5, 8, "L3 Cache" },
    };
    auto  Caches = B.Hobs (gCacheInfoHobGuid);
    ASSERT_EQ (Caches.size (), Expected.size ());
    for (size_t i = 0; i < Caches.size (); i++) {
      {
        SCOPED_TRACE (i);
        ExpectRecord (Caches[i], CacheBytes (Expected[i]));
      }
    }
  }

  {
    SCOPED_TRACE ("level 5 cache, odd ways");
    SaBed  B;
    B.SetCpuid (4, 3, { 0x000001A3, 0x0140003F, 4095, 6 });         // level 5, 6-way
    BootToEndOfPei (B);
    auto  Caches = B.Hobs (gCacheInfoHobGuid);
    ASSERT_EQ (Caches.size (), 3u);
    ExpectRecord (Caches[2], CacheBytes ({ 3, 0x184, 1536, 1536, 2, 5, 1, "Unknown" }));
  }
}
