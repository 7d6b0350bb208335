/** @file
  The module's entry and its notification on the pre-memory policy, run
  through the PEI core on the LP and H machines.
**/
#include "MemoryInitRecordLookup.h"
#include "PreMemTestBed.h"

#include <Ppi/MasterBootMode.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/Reset2.h>
#include <Ppi/SiliconPreMemMarkers.h>

#include <gtest/gtest.h>

#include <cstring>

namespace PreMemTest {
namespace {

// Boots the silicon module's entry on an emulated machine and judges it by the PPIs, HOBs, PCI
// registers and progress codes it leaves. The tests follow one order: RunEntry first, then
// InstallPreMemPolicy, whose notification does the later work and leaves the memory-init record.
// Signals and register changes placed between those two steps decide which path the notification
// takes. The record is read by raw offsets: its notify descriptor starts 4 bytes in, and byte 0x14
// goes from 0 to 1 when the trigger fires.
bool SameGuid (const EFI_GUID *A, const EFI_GUID &B) { return std::memcmp (A, &B, sizeof (B)) == 0; }

// Keeps each code whatever its width, so a wider write to the port would also break the exact
// sequences compared below.
std::vector<uint32_t> PostCodes (emu::Machine &M)
{
  std::vector<uint32_t>  Out;
  for (const auto &P : M.PostCodes ()) {
    Out.push_back (P.Value);
  }
  return Out;
}

class EntryOnMachine : public ::testing::TestWithParam<bool> {};

TEST_P (EntryOnMachine, InstallsFivePpisInOrderAndPreparesThePch)
{
  BedOptions  Options;
  Options.Desktop = GetParam ();
  PreMemBed  B (Options);

  auto  Result = B.RunEntry ();
  ASSERT_FALSE (Result.Escaped) << Result.Reason;
  EXPECT_EQ (Result.Status, EFI_SUCCESS);

  const EFI_GUID  Expected[] = { gResetNotifyPpiGuid, gPlatformWatchdogPpiGuid, gPchResetPpiGuid, gEfiPeiReset2PpiGuid,
                                 gFlashAccessPpiGuid };
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *>  Ours;
  // Walks the core's list in its own order and skips PPIs outside the expected five, so comparing
  // by index afterwards checks the order of installation as well as presence.
  for (auto *D : B.Bed.Core.Ppis ()) {
    for (const auto &G : Expected) {
      if (SameGuid (D->Guid, G)) {
        Ours.push_back (D);
      }
    }
  }
  ASSERT_EQ (Ours.size (), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_TRUE (SameGuid (Ours[i]->Guid, Expected[i])) << "PPI " << i;
    // 0x80000010 is the PPI flag 0x10 with the terminate-list bit 0x80000000: each of the five
    // descriptors ends its own list.
    EXPECT_EQ (Ours[i]->Flags, 0x80000010u) << "PPI " << i;
  }

  // The sideband window: a resource HOB and a memory-allocation HOB.
  bool  Resource = false, Allocation = false;
  for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
    auto  *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *> (H);
    // The window runs from 0xFD000000 up to 0xFE800000. Attribute 0x403 is present (1),
    // initialized (2) and uncacheable (0x400).
    Resource |= R->PhysicalStart == 0xFD000000 && R->ResourceLength == 0x1800000 &&
                R->ResourceType == EFI_RESOURCE_MEMORY_MAPPED_IO && R->ResourceAttribute == 0x403;
  }
  for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    auto  *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (H);
    Allocation |= A->AllocDescriptor.MemoryBaseAddress == 0xFD000000 && A->AllocDescriptor.MemoryLength == 0x1800000 &&
                  A->AllocDescriptor.MemoryType == EfiMemoryMappedIO;
  }
  EXPECT_TRUE (Resource);
  EXPECT_TRUE (Allocation);

  // The mask drops the low 12 bits, where a BAR keeps its type flags, and bit 1 of the command
  // register is memory decode.
  EXPECT_EQ (B.Spi.Function ()->Get32 (0x10) & 0xFFFFF000u, 0xFE010000u);
  EXPECT_NE (B.Spi.Function ()->Get16 (0x04) & 0x2, 0);
  EXPECT_EQ (PostCodes (B.Machine), (std::vector<uint32_t>{ 0x00, 0x02, 0x7F }));

  // The policy notification waits for the policy, then arms memory init.
  EXPECT_EQ (SiliconPreMemTest::FindMemoryInitRecord (B.Bed.Core), nullptr);
  B.InstallPreMemPolicy ();
  EXPECT_NE (SiliconPreMemTest::FindMemoryInitRecord (B.Bed.Core), nullptr);
}

INSTANTIATE_TEST_SUITE_P (LpAndH, EntryOnMachine, ::testing::Values (false, true),
                          [] (const auto &Info) { return Info.param ? "Desktop" : "Laptop"; });

TEST (SiliconInitEntry, WritesTheP2sbBarOnlyWhenItsTopByteIsZero)
{
  // The low nibble 4 in the first case is the 64-bit memory BAR type, not address, so the
  // comparison below masks it off.
  struct Case { uint32_t Before; uint32_t After; } Cases[] = {
    { 0xFD000004, 0xFD000004 },     // left as an earlier stage set it
    { 0x00000000, 0xFD000000 },
  };
  for (const auto &C : Cases) {
    PreMemBed  B;
    B.Machine.P2sb ()->Set32 (0x10, C.Before);
    // Decode starts off, so finding it on afterwards shows that the entry took the path that
    // writes the BAR.
    B.Machine.P2sb ()->Set16 (0x04, 0);
    ASSERT_FALSE (B.RunEntry ().Escaped);
    EXPECT_EQ (B.Machine.P2sb ()->Get32 (0x10) & 0xFFFFFFF0u, C.After & 0xFFFFFFF0u) << std::hex << C.Before;
    // Before != After doubles as the expected decode state: 0xFD000004 stays as it is with decode
    // still off, while 0 becomes 0xFD000000 with decode on. A new "left alone" case must therefore
    // repeat the same value in both fields.
    EXPECT_EQ ((B.Machine.P2sb ()->Get16 (0x04) & 0x2) != 0, C.Before != C.After) << std::hex << C.Before;
  }
}

TEST (SiliconInitEntry, FlashInstanceAllocationFailureLeavesFlashAccessOut)
{
  PreMemBed  B;
  // Four allocations of the reset PPIs come first; the fifth is the
  // flash-access instance.
  B.Bed.Core.FailNthAllocatePool (5);
  auto  Result = B.RunEntry ();
  // Losing the flash-access instance is not fatal: the entry still succeeds, keeps the reset PPI
  // and writes the same progress codes.
  EXPECT_EQ (Result.Status, EFI_SUCCESS);
  EXPECT_FALSE (B.Bed.Core.PpiInstalled (gFlashAccessPpiGuid));
  EXPECT_TRUE (B.Bed.Core.PpiInstalled (gEfiPeiReset2PpiGuid));
  EXPECT_EQ (PostCodes (B.Machine), (std::vector<uint32_t>{ 0x00, 0x02, 0x7F }));
}

TEST (PreMemPolicyNotification, DoesNothingOnceThePostMemoryPolicyExists)
{
  PreMemBed  B;
  ASSERT_FALSE (B.RunEntry ().Escaped);
  B.InstallSignal (gPostMemoryPolicyPpiGuid);
  size_t  PpisBefore = B.Bed.Core.Ppis ().size ();
  // Drops the entry's own accesses, so an empty log below means the notification itself made no
  // logged access.
  B.Machine.ClearLog ();
  B.InstallPreMemPolicy ();
  EXPECT_TRUE (B.Machine.Log ().empty ());
  EXPECT_EQ (B.Bed.Core.Ppis ().size (), PpisBefore + 1);   // the policy PPI itself
  EXPECT_EQ (SiliconPreMemTest::FindMemoryInitRecord (B.Bed.Core), nullptr);
}

TEST (PreMemPolicyNotification, SetsTheSleepTypeOnlyOnAColdStart)
{
  // The field is preset to 5, so 5 afterwards means the notification left it alone and 7 means it
  // wrote the cold-start value.
  struct Case { const char *Name; bool Wake; bool AcpiBaseZero; uint32_t SleepTypeAfter; } Cases[] = {
    { "cold start", false, false, 7 },
    { "wake", true, false, 5 },
    { "no ACPI base", false, true, 5 },
  };
  for (const auto &C : Cases) {
    PreMemBed  B;
    ASSERT_FALSE (B.RunEntry ().Escaped);
    B.Acpi.SetSleepType (5);
    if (C.Wake) {
      B.Acpi.RaisePm1Status (emu::PchAcpiIo::kWake);
    }
    if (C.AcpiBaseZero) {
      // Only the low bit stays set, so the base address itself reads as zero. The notification
      // must then skip the register rather than access I/O port 0.
      B.Machine.FindPciFunction (0, 31, 2)->Set32 (0x40, 1);
    }
    B.Machine.ClearLog ();
    B.InstallPreMemPolicy ();
    EXPECT_EQ (B.Acpi.SleepType (), C.SleepTypeAfter) << C.Name;
    if (C.AcpiBaseZero) {
      EXPECT_EQ (B.IoAccessesAt (0), 0u) << C.Name;
    }
  }
}

TEST (PreMemPolicyNotification, ArmsMemoryInitOnceOnTheRightPpi)
{
  // Bit 2 alone selects the TXT trigger: 0xFB sets the other seven bits of the low byte and still
  // gets the master boot mode.
  struct Case { uint32_t SaMisc; const EFI_GUID *Trigger; } Cases[] = {
    { 0, &gEfiPeiMasterBootModePpiGuid },
    { 0x4, &gTxtInitDonePpiGuid },
    { 0xFB, &gEfiPeiMasterBootModePpiGuid },
  };
  for (const auto &C : Cases) {
    PreMemBed  B;
    ASSERT_FALSE (B.RunEntry ().Escaped);
    B.InstallPreMemPolicy (C.SaMisc);
    const uint8_t  *Record = SiliconPreMemTest::FindMemoryInitRecord (B.Bed.Core);
    ASSERT_NE (Record, nullptr);
    auto  *Notify = reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *> (Record + 4);
    // 0x80000020 is a callback notification (0x20) that ends its own list (0x80000000).
    EXPECT_EQ (Notify->Flags, 0x80000020u);
    EXPECT_TRUE (SameGuid (Notify->Guid, *C.Trigger));
    EXPECT_EQ (*reinterpret_cast<const uint32_t *> (Record + 0x10), 0u);
    EXPECT_EQ (Record[0x14], 0);

    if (C.Trigger == &gTxtInitDonePpiGuid) {
      // Without the master boot mode the trigger waits for a later notification.
      B.InstallSignal (*C.Trigger);
      EXPECT_EQ (Record[0x14], 0);
      // The boot mode alone does not fire the record either, because the record is armed on the
      // TXT PPI. It only meets the condition that the next TXT signal checks.
      B.InstallSignal (gEfiPeiMasterBootModePpiGuid);
      EXPECT_EQ (Record[0x14], 0);
    }

    B.InstallSignal (*C.Trigger);
    EXPECT_EQ (Record[0x14], 1);
    B.InstallSignal (*C.Trigger);
    EXPECT_EQ (Record[0x14], 1);
  }
}

TEST (PreMemPolicyNotification, MemoryInitTriggerFiresAtOnceWhenTheBootModeIsKnown)
{
  PreMemBed  B;
  ASSERT_FALSE (B.RunEntry ().Escaped);
  B.InstallSignal (gEfiPeiMasterBootModePpiGuid);
  // The PEI core runs a callback notification at once when its PPI is already installed, so arming
  // the record here also fires it.
  B.InstallPreMemPolicy ();
  const uint8_t  *Record = SiliconPreMemTest::FindMemoryInitRecord (B.Bed.Core);
  ASSERT_NE (Record, nullptr);
  EXPECT_EQ (Record[0x14], 1);
}

}  // namespace
}  // namespace PreMemTest
