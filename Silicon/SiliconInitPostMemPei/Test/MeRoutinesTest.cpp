/** @file
  ME routines of the post-memory silicon module that its own sequence
  does not reach, called from the module's code library on a PEI core
  where the earlier modules' PPIs are installed: the HSIO messages the
  PCH's HSIO step sends, and the disabling of the ME through the PMC.
  Judged on what the ME peer took and what the core recorded.
**/
#include "../SiliconInitPostMemPeiImpl.h"
#include "SiliconTestBed.h"

#include <Devices/PchPmcWindows.h>
#include <Library/PeiServicesTablePointerLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace SiliconTest;

/// A bed whose earlier modules' PPIs are installed, with the module's
/// code pointed at its core.
void Prepare (SiliconBed &B, const Policies &P = Policies ())
{
  B.InstallEarlierModules (P);
  SetPeiServicesTablePointer (B.Bed.Core.Services ());
}

TEST (MeRoutines, HsioVersionComesFromTheMe)
{
  struct Row {
    const char  *Name;
    uint8_t     Result;
    bool        Drop;
    EFI_STATUS  Status;
    uint16_t    Version;
  } const  Rows[] = {
    { "version", 0, false, EFI_SUCCESS, 0x1234 },
    { "failure result: the version is still handed back", 0x81, false, EFI_DEVICE_ERROR, 0x1234 },
    { "no reply", 0, true, EFI_DEVICE_ERROR, 0xBEEF },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  Fresh;
    Prepare (Fresh);
    Fresh.Peer.HsioVersion       = 0x1234;
    Fresh.Peer.HsioVersionResult = R.Result;
    Fresh.Peer.Drop              = R.Drop;
    UINT16      Version = 0xBEEF;
    EFI_STATUS  Status  = EFI_SUCCESS;
    ASSERT_FALSE (Fresh.Bed.Core.RunHost ([&] { Status = GetMeHsioVersion (&Version); }).Escaped);
    EXPECT_EQ (Status, R.Status);
    EXPECT_EQ (Version, R.Version);
    // One 4-byte MKHI request per attempt: three when the ME stays silent.
    auto  Asked = Requests (Fresh.Peer);
    ASSERT_EQ (Asked.size (), R.Drop ? 3u : 1u);
    EXPECT_EQ (Asked[0], (std::vector<uint32_t>{ 0x1F2, 0, 4, 0, 7 }));
  }
}

TEST (MeRoutines, HsioDataGoesToTheMeThenTheBoardResets)
{
  struct Row {
    const char  *Name;
    uint32_t    Size;
    BOOLEAN     NoReset;
    uint32_t    MeStatus;
    bool        Drop;
    EFI_STATUS  Status;       // when no reset
    bool        Sent, Reset;
  } const  Rows[] = {
    { "taken: cold reset", 0x24, FALSE, 0, false, EFI_SUCCESS, true, true },
    { "largest table", 0x1000, FALSE, 0, false, EFI_SUCCESS, true, true },
    { "too large", 0x1001, FALSE, 0, false, EFI_DEVICE_ERROR, false, false },
    { "the ME refuses it", 0x24, FALSE, 5, false, EFI_DEVICE_ERROR, true, false },
    { "no reply", 0x24, FALSE, 0, true, EFI_DEVICE_ERROR, true, false },
    { "no-reset flag", 0x24, TRUE, 0, false, EFI_DEVICE_ERROR, true, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  Fresh;
    Prepare (Fresh);
    Fresh.Peer.HsioDataStatus = R.MeStatus;
    Fresh.Peer.Drop           = R.Drop;
    std::vector<uint8_t>  Data (R.Size);
    for (size_t i = 0; i < Data.size (); i++) {
      Data[i] = (uint8_t)(i * 7 + 1);
    }
    EFI_STATUS  Status = EFI_ABORTED;
    auto        Run    = Fresh.Bed.Core.RunHost ([&] { Status = SendMeHsioData (Data.data (), R.Size, R.NoReset); });

    EXPECT_EQ (Run.Escaped, R.Reset);
    if (R.Reset) {
      ASSERT_EQ (Fresh.Bed.Core.Resets ().size (), 1u);
      const auto  &Reset = Fresh.Bed.Core.Resets ()[0];
      EXPECT_EQ (Reset.Service, "ResetSystem2");
      EXPECT_EQ (Reset.Type, EfiResetCold);
      EXPECT_EQ (Reset.Status, EFI_SUCCESS);
      EXPECT_TRUE (Reset.Data.empty ());
    } else {
      EXPECT_EQ (Status, R.Status);
      EXPECT_TRUE (Fresh.Bed.Core.Resets ().empty ());
    }

    auto  Sent = Fresh.Peer.MessagesTo (8);
    ASSERT_EQ (!Sent.empty (), R.Sent);
    if (R.Sent) {
      EXPECT_EQ (Sent.size (), R.Drop ? 3u : 1u);
      std::vector<uint8_t>  Expected (0x18, 0);
      const uint32_t        Header[] = { 0x40000, 0x19, 0, R.Size + 4 };
      std::memcpy (Expected.data (), Header, sizeof (Header));
      Expected.insert (Expected.end (), Data.begin (), Data.end ());
      EXPECT_EQ (Sent[0].Bytes, Expected);
      EXPECT_EQ (Sent[0].HostAddress, 0);
    }
  }
}

TEST (MeRoutines, WithoutTheMessagePpiNothingIsAsked)
{
  SiliconBed  Bare;
  SetPeiServicesTablePointer (Bare.Bed.Core.Services ());
  UINT16      Version = 0;
  uint8_t     Data[4] = {};
  EFI_STATUS  VersionStatus = EFI_SUCCESS, DataStatus = EFI_SUCCESS;
  ASSERT_FALSE (Bare.Bed.Core.RunHost ([&] {
    VersionStatus = GetMeHsioVersion (&Version);
    DataStatus    = SendMeHsioData (Data, sizeof (Data), FALSE);
  }).Escaped);
  EXPECT_EQ (VersionStatus, EFI_NOT_FOUND);
  EXPECT_EQ (DataStatus, EFI_NOT_FOUND);
  EXPECT_TRUE (Bare.Peer.Messages ().empty ());
}

TEST (MeRoutines, TheMeIsDisabledThroughThePmcOnlyAtAReadPwrmBase)
{
  // DisableMeDevice (5) clears PWRM + 0x620 bit 31; without a PWRM base
  // (PMC hidden, or never programmed) it writes nothing at all.
  struct Row {
    const char  *Name;
    bool        PmcPresent;
    uint32_t    Base;
    bool        Written;
  } const  Rows[] = {
    { "PWRM base read", true, 0xFE000000, true },
    { "PWRM base 0", true, 0, false },
    { "PMC hidden", false, 0xFE000000, false },
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE (R.Name);
    SiliconBed  B;
    auto        &Pmc = B.Bed.Machine.Add<emu::PchPmcWindows> ();
    Prepare (B);
    emu::PciFunction  *PmcConfig = B.Bed.Machine.FindPciFunction (0, 31, 2);
    ASSERT_NE (PmcConfig, nullptr);
    PmcConfig->Set32 (0x48, R.Base);
    if (!R.PmcPresent) {
      PmcConfig->Set32 (0x00, 0xFFFFFFFF);
    }
    Pmc.Pwrm ().Set32 (0x620, 0x80000101);
    B.Bed.Machine.ClearLog ();

    ASSERT_FALSE (B.Bed.Core.RunHost ([] { DisableMeDevice (5); }).Escaped);
    unsigned  Writes = 0;
    for (const auto &A : B.Bed.Machine.Log ()) {
      if (A.IsWrite && A.Kind == emu::Space::Mmio) {
        Writes++;
      }
    }
    EXPECT_EQ (Writes, R.Written ? 1u : 0u);
    EXPECT_EQ (Pmc.Pwrm ().Get32 (0x620), R.Written ? 0x00000101u : 0x80000101u);
  }
}

}  // namespace
