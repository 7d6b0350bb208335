/** @file
  PCH series, generation and stepping for every listed LPC device id, the
  caches of this image, and the processor SKU class.
**/
#include <gtest/gtest.h>

#include "SiliconTestMachine.h"

#include <Library/SiliconSupportLib.h>

using namespace SiliconTest;

namespace {

// Series 1 is PCH-H, 2 is PCH-LP and 3 means unknown; generation 3 means unknown as well.
struct IdCase {
  uint16_t  Id;
  uint32_t  Series;
  uint32_t  Generation;
};

std::vector<IdCase>
AllListedIds ()
{
  std::vector<IdCase>  Cases;
  auto  AddRange = [&] (uint16_t First, uint16_t Last, uint32_t Series, uint32_t Generation) {
    // The counter is wider than the ids, so a range ending at 0xFFFF would still end instead of
    // wrapping to 0. The cast back loses nothing, as Last is a 16-bit value.
    for (uint32_t Id = First; Id <= Last; Id++) {
      Cases.push_back ({ static_cast<uint16_t>(Id), Series, Generation });
    }
  };

  // The gaps between the ranges matter: 0xA14C, 0xA14F, 0xA155 and 0xA2C2 are used below as ids
  // that must stay unknown. 0xA2C0 and 0xA2D0 are generation 1 although their neighbours are
  // generation 2, so the ranges cannot be merged.
  AddRange (0xA141, 0xA14B, 1, 1);
  AddRange (0xA14D, 0xA14E, 1, 1);
  AddRange (0xA150, 0xA154, 1, 1);
  AddRange (0xA156, 0xA156, 1, 1);
  AddRange (0xA2C0, 0xA2C0, 1, 1);
  AddRange (0xA2C1, 0xA2C1, 1, 2);
  AddRange (0xA2C3, 0xA2C9, 1, 2);
  AddRange (0xA2CE, 0xA2CF, 1, 2);
  AddRange (0xA2D0, 0xA2D0, 1, 1);
  AddRange (0xA2D1, 0xA2D4, 1, 2);
  for (uint16_t Id : { 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E, 0x9D50, 0x9D51, 0x9D52, 0x9D53,
                       0x9D56, 0x9D58 }) {
    Cases.push_back ({ Id, 2, 1 });
  }

  return Cases;
}

// Revision -> stepping code per family; anything else is 0x41.
uint32_t
ExpectedStepping (const IdCase &Case, uint8_t Revision)
{
  // Series is tested first because LP parts are generation 1 too and would otherwise fall into the
  // last branch. The same revision means different things: 0x20 gives 0x25 on LP, 2 on the first H
  // generation and 0x41 on the second.
  if (Case.Series == 2) {
    switch (Revision) {
      case 0x10: return 0x23;
      case 0x11: return 0x24;
      case 0x20: return 0x25;
      case 0x21: return 0x26;
    }
  } else if (Case.Generation == 2) {
    if (Revision == 0x00) {
      return 0x40;
    }
  } else {
    switch (Revision) {
      case 0x10: return 1;
      case 0x20: return 2;
      case 0x30: return 3;
      case 0x31: return 4;
    }
  }

  return 0x41;
}

}  // namespace

TEST (PchIdentification, SeriesGenerationAndSteppingOfEveryListedId)
{
  SiliconTestMachine  Machine (0x9D58);
  // Revisions 0x01 and 0x12 belong to no family, so they check the 0x41 answer for every listed
  // id.
  const uint8_t       kRevisions[] = { 0x00, 0x01, 0x10, 0x11, 0x12, 0x20, 0x21, 0x30, 0x31 };

  for (const IdCase &Case : AllListedIds ()) {
    for (uint8_t Revision : kRevisions) {
      // Without this reset the series and generation found for the first id would be returned for
      // all that follow.
      ResetSiliconCaches ();
      Machine.Lpc->SetIds (Case.Id, Revision);
      SCOPED_TRACE (testing::Message () << std::hex << "id 0x" << Case.Id << " rev 0x" << int (Revision));
      EXPECT_EQ (QueryPchSeries (), Case.Series);
      EXPECT_EQ (QueryPchGeneration (), Case.Generation);
      EXPECT_EQ (QueryPchStepping (), ExpectedStepping (Case, Revision));
      EXPECT_TRUE (IsPchSupported ());
      EXPECT_EQ (ReadPchSeriesUncached (), Case.Series);
    }
  }
}

TEST (PchIdentification, UnlistedIdsAreUnknownAndNotSupported)
{
  SiliconTestMachine  Machine (0x9D58);
  // The ids sit just outside the listed ranges or in the gaps between them, where a range check
  // that is off by one would show.
  for (uint16_t Id : { 0xA140, 0xA14C, 0xA14F, 0xA155, 0xA157, 0xA2C2, 0xA2CD, 0xA2D5, 0x9D40, 0x9D44, 0x9D4F,
                       0x9D54, 0x9D57, 0x9D59, 0xFFFF }) {
    ResetSiliconCaches ();
    // Revision 0x10 has a stepping on LP and on the first H generation, so the 0x41 below comes
    // from the unknown id and not from the revision.
    Machine.Lpc->SetIds (Id, 0x10);
    SCOPED_TRACE (testing::Message () << std::hex << "id 0x" << Id);
    EXPECT_EQ (QueryPchSeries (), 3u);
    EXPECT_EQ (QueryPchGeneration (), 3u);
    EXPECT_EQ (QueryPchStepping (), 0x41u);
    EXPECT_FALSE (IsPchSupported ());
    EXPECT_EQ (CountPchRootPorts (), 0);
  }
}

TEST (PchIdentification, CachesKeepOnlyKnownAnswers)
{
  // The caches are not reset anywhere in this test; the order of the calls and id changes is what
  // it checks.
  SiliconTestMachine  Machine (0x1234, 0x12);

  // Unknown answers are not kept: the next call reads the part again.
  EXPECT_EQ (QueryPchSeries (), 3u);
  EXPECT_EQ (QueryPchGeneration (), 3u);
  Machine.Lpc->SetIds (0x9D4E, 0x12);
  EXPECT_EQ (QueryPchSeries (), 2u);
  EXPECT_EQ (QueryPchGeneration (), 1u);
  EXPECT_EQ (QueryPchStepping (), 0x41u);   // LP with revision 0x12: no stepping

  // The 0x41 from the line above must not have been kept, or the new revision could not show as
  // 0x25.
  Machine.Lpc->SetIds (0x9D4E, 0x20);
  EXPECT_EQ (QueryPchStepping (), 0x25u);

  // Known answers are kept: re-strapping the part no longer shows.
  Machine.Lpc->SetIds (0xA2C5, 0x00);
  EXPECT_EQ (QueryPchSeries (), 2u);
  EXPECT_EQ (QueryPchGeneration (), 1u);
  EXPECT_EQ (QueryPchStepping (), 0x25u);

  // The uncached read always looks at the part.
  EXPECT_EQ (ReadPchSeriesUncached (), 1u);
}

TEST (PchIdentification, CountsBySeriesAndGeneration)
{
  struct {
    uint16_t  Id;
    uint8_t   RootPorts, Sata, Usb2, Usb3, Usb2Slots;
    uint32_t  Controllers;
  } const kCases[] = {
    { 0x9D4E, 12, 3, 10, 6, 12, 3 },
    { 0xA2C0, 20, 8, 14, 10, 16, 5 },
    { 0xA2C5, 24, 8, 14, 10, 16, 6 },
    { 0x1234, 0, 0, 0, 0, 0, 0 },
  };
  // Nothing here resets the caches, so the passes rely on a new machine starting with empty ones;
  // otherwise the counts of the first id would stay. The controller counts are one per four root
  // ports: 12, 20 and 24 ports give 3, 5 and 6.
  for (const auto &Case : kCases) {
    SiliconTestMachine  Machine (Case.Id);
    SCOPED_TRACE (Case.Id);
    EXPECT_EQ (CountPchRootPorts (), Case.RootPorts);
    EXPECT_EQ (CountPchSataPorts (), Case.Sata);
    EXPECT_EQ (CountPchUsb2Ports (), Case.Usb2);
    EXPECT_EQ (CountPchUsb3Ports (), Case.Usb3);
    EXPECT_EQ (CountPchUsb2PortSlots (), Case.Usb2Slots);
    EXPECT_EQ (CountPcieControllers (), Case.Controllers);
  }
}

TEST (PchIdentification, SataClassByDeviceId)
{
  SiliconTestMachine  Machine (0x9D4E);
  const std::pair<uint16_t, uint32_t>  kCases[] = {
    { 0xA2C7, 2 }, { 0xA2C8, 2 }, { 0xA143, 0 }, { 0x9D43, 0 }, { 0x9D50, 0 }, { 0x9D53, 0 }, { 0xA147, 0 },
    { 0xA148, 0 }, { 0xA14A, 0 }, { 0x9D4E, 1 }, { 0xA2C5, 1 },
  };
  // The device id changes without a cache reset, yet the class must follow it, so this query may
  // not be answered from an earlier result.
  for (const auto &[Id, Class] : kCases) {
    Machine.Lpc->SetIds (Id, 0);
    EXPECT_EQ (QueryPchSataClass (), Class) << std::hex << Id;
  }
}

TEST (PchIdentification, PciExpressFunctionBase)
{
  // The address is 0xE0000000 plus bus << 20, device << 15 and function << 12. For bus 1, device
  // 0x1C, function 4 that adds 0x100000, 0xE0000 and 0x4000, giving 0xE01E4000.
  EXPECT_EQ (PciExpressFunctionBase (0, 31, 0), 0xE00F8000u);
  EXPECT_EQ (PciExpressFunctionBase (1, 0x1C, 4), 0xE01E4000u);
}

// ---------------------------------------------------------------------------
// Processor SKU class.
// ---------------------------------------------------------------------------

TEST (CpuSku, ClassForEverySignatureAndHostBridgeId)
{
  struct SkuCase {
    uint32_t  Signature;
    uint16_t  DeviceId;
    uint8_t   Class;
  };
  std::vector<SkuCase>  Cases;
  auto  Add = [&] (uint32_t Signature, std::initializer_list<uint16_t> Ids, uint8_t Class) {
    for (uint16_t Id : Ids) {
      Cases.push_back ({ Signature, Id, Class });
    }
  };
  // The class depends on signature and host bridge id together: 0x5904 is class 0 with 0x406E0 and
  // class 4, not listed, with 0x906E0. A new id therefore has to be added for each signature it
  // can occur with.
  Add (0x406E0, { 0x1904, 0x5904 }, 0);
  Add (0x406E0, { 0x190C, 0x1924, 0x590C }, 2);
  Add (0x806E0, { 0x5904, 0x5914 }, 0);
  Add (0x806E0, { 0x590C }, 2);
  Add (0x506E0, { 0x190F, 0x191F, 0x3E1F, 0x3EC2, 0x3EC6, 0x3ECA, 0x590F, 0x591F }, 1);
  Add (0x506E0, { 0x1900, 0x1908, 0x1910, 0x1918, 0x5900, 0x5908, 0x5910, 0x5918 }, 3);
  Add (0x906E0, { 0x3E1F, 0x3EC2, 0x3EC6, 0x3ECA, 0x590F, 0x591F }, 1);
  Add (0x906E0, { 0x5900, 0x5908, 0x5910, 0x5918 }, 3);
  // Pairs that are not listed.
  Add (0x506E0, { 0x1904 }, 4);
  Add (0x406E0, { 0x5918, 0x3E1F }, 4);
  Add (0x906E0, { 0x1900, 0x5904 }, 4);
  Add (0x806E0, { 0x1904, 0x590F }, 4);
  Add (0x306C0, { 0x5904 }, 4);

  SiliconTestMachine  Machine (0x9D4E);
  for (const SkuCase &Case : Cases) {
    // Stepping bits of CPUID must not matter.
    Machine.SetCpuid (1, 0, { Case.Signature | 0x9, 0, 0, 0 });
    Machine.SetHostBridgeId (Case.DeviceId);
    EXPECT_EQ (ClassifyCpuSku (), Case.Class) << std::hex << Case.Signature << " " << Case.DeviceId;
  }
}

TEST (CpuSku, DesktopOrHaloAndLaterStepping)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetHostBridgeId (0x5910);   // low byte AND 6 = 0
  EXPECT_TRUE (IsDesktopOrHaloCpu (0x506E0));
  EXPECT_TRUE (IsDesktopOrHaloCpu (0x906E0));
  EXPECT_FALSE (IsDesktopOrHaloCpu (0x806E0));
  Machine.SetHostBridgeId (0x5904);   // low byte AND 6 = 4
  EXPECT_FALSE (IsDesktopOrHaloCpu (0x506E0));

  // The steppings are matched one by one and not by a lower limit: 0x506EC counts as later and
  // 0x506ED does not.
  const struct { uint32_t Eax; bool Later; } kCases[] = {
    { 0x806E9, true }, { 0x906E9, true }, { 0x406E3, false }, { 0x406E4, true }, { 0x506EC, true }, { 0x506ED, false },
    { 0x306C3, false },
  };
  for (const auto &Case : kCases) {
    Machine.SetCpuid (1, 0, { Case.Eax, 0, 0, 0 });
    EXPECT_EQ (IsLaterCpuStepping (), Case.Later) << std::hex << Case.Eax;
  }
}

TEST (CpuSku, PowerTimeWindowEncoding)
{
  // Bits 0-4 hold an exponent Y and bits 5-6 a fraction Z, for a window of 2^Y x (1 + Z/4) / 1024
  // seconds. 114 is Y 18 and Z 3, that is 448 seconds, which 500 is also cut down to. With
  // selector 1 a value of 0 acts like 1, and selectors 0 and 3 give 0.
  const struct { uint32_t Selector, Value, Encoded; } kCases[] = {
    { 1, 9, 13 }, { 1, 0, 10 }, { 1, 1, 10 }, { 1, 500, 114 }, { 1, 448, 114 }, { 1, 100, 80 },
    { 2, 55, 101 }, { 2, 56, 101 }, { 2, 2, 65 }, { 2, 1000, 73 }, { 2, 157, 39 }, { 3, 8, 0 }, { 0, 8, 0 },
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ (EncodePowerTimeWindow (Case.Selector, Case.Value), Case.Encoded) << Case.Selector << "," << Case.Value;
  }
}

TEST (CpuSku, MicrocodePatchFits)
{
  SiliconTestMachine  Machine (0x9D4E);
  Machine.SetMsr (0x17, 2ULL << 50);   // platform bit 1 << 2

  // The buffer is a 0x30-byte header followed by four data dwords, 16 dwords together, which
  // matches the total size of 0x30 + 16 stored below.
  std::vector<uint32_t>  Patch (0x30 / 4 + 4, 0);
  Patch[0]        = 1;          // header version
  Patch[1]        = 0x80;       // revision
  Patch[0x0C / 4] = 0x806E9;
  // The platform flags are a bit mask: platform 2 from the MSR is bit 2, so 0x04 fits, while the
  // 0x01 tried further down does not.
  Patch[0x18 / 4] = 0x04;
  Patch[0x1C / 4] = 16;         // data size
  Patch[0x20 / 4] = 0x30 + 16;  // total size: no extended table

  UINT32  Current = 0x7F;
  EXPECT_TRUE (MicrocodePatchFits (Patch.data (), 0x806E9, &Current));
  Current = 0x80;
  EXPECT_FALSE (MicrocodePatchFits (Patch.data (), 0x806E9, &Current));   // not newer
  Current = 0;
  EXPECT_TRUE (MicrocodePatchFits (Patch.data (), 0x806E9, &Current));    // nothing loaded yet
  Patch[1] = 0xFFFFFFF0U;                                                  // debug revision
  Current  = 0x99;
  EXPECT_TRUE (MicrocodePatchFits (Patch.data (), 0x806E9, &Current));
  EXPECT_FALSE (MicrocodePatchFits (Patch.data (), 0x906E9, &Current));   // other signature, no extended table
  Patch[0x18 / 4] = 0x01;
  EXPECT_FALSE (MicrocodePatchFits (Patch.data (), 0x806E9, &Current));   // other platform
  EXPECT_FALSE (MicrocodePatchFits (nullptr, 0x806E9, &Current));

  // Extended table with a matching entry; a count beyond the patch is not followed.
  std::vector<uint32_t>  Ext (0x30 / 4 + 4 + 5 + 3, 0);
  // The main header names signature 0x406E3, so a match for 0x806E9 has to come from the extended
  // table. That table follows the data: a 20-byte header from dword 16 and one 12-byte entry from
  // dword 21, which makes the total size 96 bytes.
  Ext[0] = 1; Ext[1] = 0x90; Ext[0x0C / 4] = 0x406E3; Ext[0x18 / 4] = 0x04; Ext[0x1C / 4] = 16;
  Ext[0x20 / 4] = 0x30 + 16 + 20 + 12;
  Ext[0x30 / 4 + 4] = 1;                          // count
  Ext[0x30 / 4 + 4 + 5]     = 0x806E9;            // entry signature
  Ext[0x30 / 4 + 4 + 5 + 1] = 0x04;               // entry flags
  Current = 0x10;
  EXPECT_TRUE (MicrocodePatchFits (Ext.data (), 0x806E9, &Current));
  Ext[0x30 / 4 + 4] = 0x10000000;                 // count far beyond the patch
  // The one real entry is changed so that it no longer matches. Otherwise the search could end
  // there with a hit and not show whether the huge count is followed past the end of the buffer.
  Ext[0x30 / 4 + 4 + 5] = 0x11111;
  EXPECT_FALSE (MicrocodePatchFits (Ext.data (), 0x806E9, &Current));
}
