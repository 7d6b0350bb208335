/** @file
  The PEI core emulator: a test-only module runs through its real entry
  point against the core and the machine model; the host side checks what
  the core and the machine hold afterwards.
**/
#include <gtest/gtest.h>

#include <EfiCompression.h>
#include <FirmwareVolumeBuilder.h>
#include <Machine/Machine.h>
#include <PeiCore.h>
#include <PeiTestBed.h>
#include <VirtualClock.h>

#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/MpServices.h>
#include <Ppi/ProgressCode.h>
#include <Ppi/Reset.h>
#include <Ppi/Stall.h>
#include <Ppi/FirmwareVolumeInfo2.h>
#include <Ppi/ReadOnlyVariable2.h>

#include "PeiCoreTestModule.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using emu::PeiCore;

// getenv returns null for an unset variable, and building a std::string from null is undefined, so
// null is turned into an empty path first.
std::string ModulePath ()
{
  const char  *Path = std::getenv ("FW_MODULE_PeiCoreTestModule");
  return Path != nullptr ? Path : "";
}

// Fixture that owns one machine and at most one core. The machine is ready after SetUp, while the
// core is built on first use, so a test can still prepare the machine or choose a configuration
// before that.
class PeiCoreTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    // The clock is a process-wide singleton, so time spent by an earlier test would otherwise
    // carry over into this one. It is reset before the machine is built.
    fw::VirtualClock::Instance ().Reset ();
    mMachine = emu::BuildMachine ();
    emu::MachineInstallHostOps (*mMachine);
  }

  void TearDown () override
  {
    // The core was given a raw pointer to the machine, so it goes first, while the machine and its
    // host operations are still in place. PeiTestBed tears down in the same order.
    mCore.reset ();
    emu::MachineUninstallHostOps ();
  }

  // Returns the test's core and creates it on the first call. Config counts on that call alone:
  // once a core exists the argument is ignored, so a test with its own configuration must pass it
  // before RunScenario or another helper creates the default core. Resetting mCore makes the next
  // call build a new one.
  PeiCore &Core (const emu::PeiCoreConfig &Config = emu::PeiCoreConfig ())
  {
    if (!mCore) {
      mCore = std::make_unique<PeiCore> (mMachine.get (), Config);
    }
    return *mCore;
  }

  // Selects a scenario by storing its number as a one-byte variable, then runs the module with an
  // empty dependency list. The variable has to be set before the run, since the module gets no
  // other argument from here.
  emu::RunResult RunScenario (uint8_t Scenario)
  {
    Core ().SetVariable (u"PeiCoreTestScenario", gPeiCoreTestGuid, { Scenario });
    return Core ().RunModule ({ ModulePath (), gPeiCoreTestGuid, {} });
  }

  // Reduces the machine's POST code records to their values, so that a test can compare the whole
  // sequence with one list. The sequence doubles as a trace of the order in which the module's
  // code and its callbacks ran.
  std::vector<uint32_t> PostCodes () const
  {
    std::vector<uint32_t>  Codes;
    for (auto &Code : mMachine->PostCodes ()) {
      Codes.push_back (Code.Value);
    }
    return Codes;
  }

  // Finds what the module reported: an array of 32-bit words in a GUID HOB. The last such HOB is
  // taken, so after several runs the newest results are seen. The pointer leads into the core's
  // HOB data and is null when the module left no result.
  const uint32_t *Results ()
  {
    auto  Hobs = Core ().GuidHobs (gPeiCoreTestResultGuid);
    return Hobs.empty () ? nullptr : static_cast<const uint32_t *> (Hobs.back ().first);
  }

  std::unique_ptr<emu::Machine>  mMachine;
  // Declared after mMachine so that it is also destroyed before it, should TearDown not have
  // emptied it.
  std::unique_ptr<PeiCore>       mCore;
};

TEST_F (PeiCoreTest, CallbackAndDispatchNotificationsRunInPiOrderWithTheDescriptorHandedBack)
{
  // The descriptor and its interface are passed by address and stay registered after this
  // statement, so they are static rather than temporaries.
  static uint32_t                PpiB = 0xB0B;
  static EFI_PEI_PPI_DESCRIPTOR  B    = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          &gPeiCoreTestPpiBGuid, &PpiB };
  // B has to be installed before the module runs. Otherwise its callback could not fire at
  // registration, and PCT_CALLBACK_B would not come before PCT_AFTER_NOTIFY.
  ASSERT_EQ (Core ().InstallPpi (&B), EFI_SUCCESS);

  emu::RunResult  Result = RunScenario (PeiCoreTestNotify);
  ASSERT_FALSE (Result.Escaped);
  EXPECT_EQ (Result.Status, EFI_SUCCESS);
  // B was there already: its callback runs inside NotifyPpi.  A's callback
  // runs inside InstallPpi; A's dispatch notification after the entry.
  EXPECT_EQ (PostCodes (), (std::vector<uint32_t>{ PCT_ENTRY, PCT_CALLBACK_B, PCT_AFTER_NOTIFY, PCT_CALLBACK_A,
                                                   PCT_AFTER_INSTALL, PCT_ENTRY_END, PCT_DISPATCH_A }));
  const uint32_t  *R = Results ();
  ASSERT_NE (R, nullptr);
  EXPECT_EQ (R[0], 0xB0Bu);                      // B's interface reached the callback
  EXPECT_EQ (R[1], (uint32_t)EFI_SUCCESS);
  EXPECT_EQ (R[3], 1u);                          // LocatePpi: the installed descriptor itself
  EXPECT_EQ (R[4], (uint32_t)EFI_NOT_FOUND);     // no second instance
  // The PPI the module installed remains available to the host after the entry point has returned.
  EXPECT_NE (Core ().LocatePpi (gPeiCoreTestPpiAGuid), nullptr);
}

TEST_F (PeiCoreTest, HobsAreCreatedFoundAndLeftUnclearedByCreateHob)
{
  ASSERT_EQ (RunScenario (PeiCoreTestHobs).Status, EFI_SUCCESS);
  const uint32_t  *R = Results ();
  ASSERT_NE (R, nullptr);
  // A module that forgets to fill in its HOB would go unnoticed if the space came zeroed, so a
  // nonzero leftover is required here.
  EXPECT_NE (R[0], 0u) << "CreateHob must not hand out zeroed data";
  EXPECT_EQ (R[1], 0x1111u);
  EXPECT_EQ (R[2], 0x2222u);
  EXPECT_EQ (R[3], 1u);
  EXPECT_EQ (R[4], 1u);
  EXPECT_EQ (R[5], 1u);

  auto  Resources = Core ().Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  ASSERT_EQ (Resources.size (), 1u);
  auto  *Res = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *> (Resources[0]);
  EXPECT_EQ (Res->ResourceType, (uint32_t)EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ (Res->ResourceAttribute, 0x3C07u);
  // Start and length together describe memory from 1 MB up to 2 GB: 0x100000 + 0x7FF00000 =
  // 0x80000000.
  EXPECT_EQ (Res->PhysicalStart, 0x100000u);
  EXPECT_EQ (Res->ResourceLength, 0x7FF00000u);
  auto  Fvs = Core ().Hobs (EFI_HOB_TYPE_FV);
  ASSERT_EQ (Fvs.size (), 1u);
  EXPECT_EQ (reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME *> (Fvs[0])->BaseAddress, 0xFFA00000u);
  // The flag gathers matches over the whole list, so the memory-mapped I/O allocation may stand at
  // any position among other allocation HOBs. Address and type must match in the same HOB.
  bool  Mmio = false;
  for (auto *Hob : Core ().Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    auto  *Alloc = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (Hob);
    Mmio = Mmio || (Alloc->AllocDescriptor.MemoryBaseAddress == 0xFED00000 &&
                    Alloc->AllocDescriptor.MemoryType == EfiMemoryMappedIO);
  }
  EXPECT_TRUE (Mmio);
  EXPECT_EQ (Core ().GuidHobs (gPeiCoreTestHobGuid).size (), 2u);
}

TEST_F (PeiCoreTest, BootModeIsReadAndSet)
{
  emu::PeiCoreConfig  Config;
  Config.BootMode = BOOT_ON_S3_RESUME;
  // This call creates the core with the S3 boot mode. It must come before RunScenario, whose own
  // call to Core would otherwise build one with the default configuration.
  Core (Config);
  ASSERT_EQ (RunScenario (PeiCoreTestBootMode).Status, EFI_SUCCESS);
  const uint32_t  *R = Results ();
  EXPECT_EQ (R[0], (uint32_t)BOOT_ON_S3_RESUME);
  EXPECT_EQ (R[1], (uint32_t)BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ (R[2], (uint32_t)BOOT_IN_RECOVERY_MODE);    // the hand-off HOB carries it
  // The host reads the changed mode as well, so the module's change reached the core's state and
  // not just the value handed back to the module.
  EXPECT_EQ (Core ().BootMode (), (EFI_BOOT_MODE)BOOT_IN_RECOVERY_MODE);
}

TEST_F (PeiCoreTest, ResetEscapesAndNothingRunsAfterIt)
{
  emu::RunResult  Result = RunScenario (PeiCoreTestReset);
  // A reset does not return to the module: the run ends through an escape, and RunResult tells
  // this apart from an entry point that returned a status.
  EXPECT_TRUE (Result.Escaped);
  EXPECT_EQ (Result.Reason, "reset");
  ASSERT_EQ (Core ().Resets ().size (), 1u);
  EXPECT_EQ (Core ().Resets ()[0].Service, "ResetSystem2");
  EXPECT_EQ (Core ().Resets ()[0].Type, EfiResetWarm);
  // No reset PPI was installed in this scenario, so the core recorded the request without calling
  // one.
  EXPECT_FALSE (Core ().Resets ()[0].PpiCalled);
  // The entry code stands alone, which shows that neither the rest of the entry point nor a
  // pending notification ran after the reset.
  EXPECT_EQ (PostCodes (), (std::vector<uint32_t>{ PCT_ENTRY }));
}

TEST_F (PeiCoreTest, ResetThroughTheModulesResetPpiReachesTheMachine)
{
  emu::RunResult  Result = RunScenario (PeiCoreTestResetPpi);
  EXPECT_TRUE (Result.Escaped);
  ASSERT_EQ (Core ().Resets ().size (), 1u);
  // Here the module supplies the reset PPI itself. The core records one request and notes that the
  // PPI was called; the machine separately records the cold reset that the PPI caused through port
  // 0xCF9.
  EXPECT_TRUE (Core ().Resets ()[0].PpiCalled);
  ASSERT_EQ (mMachine->Resets ().size (), 1u);
  EXPECT_EQ (mMachine->Resets ()[0].Kind, emu::ResetKind::Cold);
  EXPECT_EQ (mMachine->Resets ()[0].Source, "0xCF9");
  // The codes before the reset are left open. What matters is that the one placed after the reset
  // call never appears.
  for (uint32_t Code : PostCodes ()) {
    EXPECT_NE (Code, (uint32_t)PCT_AFTER_RESET);
  }
}

TEST_F (PeiCoreTest, PermanentMemoryIsInstalledAfterTheModuleReturns)
{
  ASSERT_EQ (RunScenario (PeiCoreTestMemory).Status, EFI_SUCCESS);
  const uint32_t  *R = Results ();
  // The result words are checked by topic and not by index: first what happened before and during
  // the install request, then what the callback saw.
  EXPECT_EQ (R[3], 1u);                                // pool before memory
  EXPECT_EQ (R[5], (uint32_t)EFI_INVALID_PARAMETER);   // empty
  EXPECT_EQ (R[6], (uint32_t)EFI_INVALID_PARAMETER);   // past the end of the system memory described
  // These are the two requests refused above, the empty one and the one beyond the described
  // memory. The accepted range is listed in InstalledMemory instead.
  EXPECT_EQ (Core ().RefusedMemory ().size (), 2u);
  EXPECT_EQ (R[4], (uint32_t)EFI_SUCCESS);
  EXPECT_EQ (R[0], (uint32_t)EFI_NOT_FOUND);           // not switched while the module runs
  EXPECT_EQ (R[2], 1u);                                // pages in the memory-discovered callback
  EXPECT_TRUE (Core ().PermanentMemoryInstalled ());
  ASSERT_EQ (Core ().InstalledMemory ().size (), 1u);
  // The pair holds start and length, 64 MB from 0x10000000, which gives the top of 0x14000000
  // expected in the hand-off HOB below.
  EXPECT_EQ (Core ().InstalledMemory ()[0].first, 0x10000000u);
  EXPECT_EQ (Core ().InstalledMemory ()[0].second, 0x4000000u);
  // The memory callback comes after PCT_ENTRY_END: the switch is put off until the entry point has
  // returned, so the module never has its memory changed underneath it.
  EXPECT_EQ (PostCodes (), (std::vector<uint32_t>{ PCT_ENTRY, PCT_ENTRY_END, PCT_MEMORY_CALLBACK }));
  auto  *Handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *> (Core ().HobList ());
  EXPECT_EQ (Handoff->EfiMemoryBottom, 0x10000000u);
  EXPECT_EQ (Handoff->EfiMemoryTop, 0x14000000u);
  EXPECT_TRUE (Core ().PpiInstalled (gEfiPeiMemoryDiscoveredPpiGuid));
  // The callback's 4 pages come from the top of that memory, at their board
  // address, and the free top moves below them; a second allocation lies
  // under the first.  The allocation HOBs say so.
  EXPECT_EQ (Handoff->EfiFreeMemoryTop, 0x14000000u - 4 * EFI_PAGE_SIZE);
  // With 4 KB pages, the callback's four pages start at 0x13FFC000. One more page asked for by the
  // host must then start at 0x13FFB000, directly below.
  EFI_PHYSICAL_ADDRESS  Next = 0;
  ASSERT_EQ ((*Core ().Services ())->AllocatePages (Core ().Services (), EfiACPIMemoryNVS, 1, &Next), EFI_SUCCESS);
  EXPECT_EQ (Next, 0x14000000u - 5 * EFI_PAGE_SIZE);
  // The returned physical address is used as a host pointer here, so the allocated board memory
  // has to be mapped at that same address in the test process.
  EXPECT_EQ (*reinterpret_cast<const uint32_t *> ((uintptr_t)Next), 0xCCCCCCCCu) << "new pages are not cleared";
  std::vector<std::pair<uint64_t, uint32_t>>  Allocations;
  for (auto *Hob : Core ().Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    auto  *Alloc = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (Hob);
    Allocations.push_back ({ Alloc->AllocDescriptor.MemoryBaseAddress, (uint32_t)Alloc->AllocDescriptor.MemoryLength });
  }
  // The list order is the order of allocation, the callback's block first. Comparing the entire
  // list also proves that no other memory allocation HOB was made.
  EXPECT_EQ (Allocations, (std::vector<std::pair<uint64_t, uint32_t>>{ { 0x14000000u - 4 * EFI_PAGE_SIZE, 4 * EFI_PAGE_SIZE },
                                                                       { 0x14000000u - 5 * EFI_PAGE_SIZE, EFI_PAGE_SIZE } }));
}

TEST_F (PeiCoreTest, VariablesAndPcdsAreReadThroughTheirPpis)
{
  // The size and one marked byte let the module prove that it got the whole variable: R[1] must be
  // 0x1568 and R[2] the 0x5A stored at offset 0x10.
  std::vector<uint8_t>  Setup (0x1568, 0);
  Setup[0x10] = 0x5A;
  Core ().SetVariable (u"Setup", gPeiCoreTestGuid, Setup);
  Core ().SetVariable (u"CpuSetup", gPeiCoreTestGuid, std::vector<uint8_t> (0x20, 1));
  Core ().SetPcd<uint8_t> (PCT_TOKEN_WATCHDOG, 0x2D);
  Core ().SetPcd<uint32_t> (PCT_TOKEN_MEMORY_FUNCTION, 0xFFD01234);
  Core ().SetPcd<uint8_t> (PCT_TOKEN_CPU_PAD, 1);
  // The eight bytes start as 0xFF so that untouched ones would show. The expected result ends in
  // four zero bytes, which proves that the module's write covered the full width and not just the
  // lower half.
  Core ().DefinePcd (PCT_TOKEN_BOARD_WORD, std::vector<uint8_t> (8, 0xFF));

  ASSERT_EQ (RunScenario (PeiCoreTestVariables).Status, EFI_SUCCESS);
  const uint32_t  *R = Results ();
  EXPECT_EQ (R[0], (uint32_t)EFI_SUCCESS);
  EXPECT_EQ (R[1], 0x1568u);
  EXPECT_EQ (R[2], 0x5Au);
  EXPECT_EQ (R[3], (uint32_t)EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (R[4], 0x20u);
  EXPECT_EQ (R[5], (uint32_t)EFI_NOT_FOUND);
  EXPECT_EQ (R[6], 0x2Du);
  EXPECT_EQ (R[7], 0xFFD01234u);
  EXPECT_EQ (R[8], 1u);
  EXPECT_EQ (R[9], (uint32_t)EFI_SUCCESS);
  // The bytes are in little-endian order: the low four, 34 12 34 12, read as 0x12341234.
  EXPECT_EQ (*Core ().Pcd (PCT_TOKEN_BOARD_WORD), (std::vector<uint8_t>{ 0x34, 0x12, 0x34, 0x12, 0, 0, 0, 0 }));
  EXPECT_EQ (R[10], (uint32_t)EFI_NOT_FOUND);
  EXPECT_EQ (R[11], (uint32_t)EFI_SUCCESS);
  // The module first read 0x2D, which is 45, as R[6] shows, and then set the value to 30. The host
  // sees the new value in the same PCD.
  EXPECT_EQ ((*Core ().Pcd (PCT_TOKEN_WATCHDOG))[0], 30);
}

TEST_F (PeiCoreTest, DispatcherWaitsForDependencies)
{
  Core ().SetVariable (u"PeiCoreTestScenario", gPeiCoreTestGuid, { PeiCoreTestBootMode });
  emu::PeiModuleSpec  Module{ ModulePath (), gPeiCoreTestGuid, { gPeiCoreTestPpiBGuid } };
  // The module depends on PPI B, which nobody has installed. Dispatch must return without a result
  // for it and list it in NotDispatched, instead of running it or failing.
  EXPECT_TRUE (Core ().Dispatch ({ Module }).empty ());
  ASSERT_EQ (Core ().NotDispatched.size (), 1u);
  // Installing the PPI does not start the module by itself. A second Dispatch call tries it again,
  // and that pass also leaves NotDispatched empty.
  Core ().InstallSignalPpi (gPeiCoreTestPpiBGuid);
  auto  Results = Core ().Dispatch ({ Module });
  ASSERT_EQ (Results.size (), 1u);
  EXPECT_EQ (Results[0].Status, EFI_SUCCESS);
  EXPECT_TRUE (Core ().NotDispatched.empty ());
}

TEST (PeiDepex, PostfixExpressionsOverInstalledPpis)
{
  const EFI_GUID  A = gPeiCoreTestPpiAGuid, B = gPeiCoreTestPpiBGuid;
  // Stands in for the core's PPI database: A counts as installed and every other GUID as missing,
  // so the table needs no machine or core.
  auto  Installed = [&] (const EFI_GUID &G) { return std::memcmp (&G, &A, sizeof (G)) == 0; };
  // A valid expression with its last byte removed. The evaluator must stop at the given length and
  // report an error, not read on in search of the end.
  fw::fv::Bytes  NoEnd = fw::fv::Depex ().Push (A).Build ();
  NoEnd.pop_back ();
  struct Row {
    const char   *Name;
    fw::fv::Bytes Code;
    // 1 means the module may run, 0 that it has to wait, and -1 that the expression is malformed.
    // In the "and" row, A pushes true and B pushes false, so the result is 0; with a single value
    // on the stack the same operator gives -1.
    int           Expected;
  } const  Rows[] = {
    { "installed", fw::fv::Depex ().Push (A).Build (), 1 },
    { "missing", fw::fv::Depex ().Push (B).Build (), 0 },
    { "and", fw::fv::Depex ().Push (A).Push (B).And ().Build (), 0 },
    { "or", fw::fv::Depex ().Push (A).Push (B).Or ().Build (), 1 },
    { "not", fw::fv::Depex ().Push (B).Not ().Build (), 1 },
    { "true", fw::fv::Depex ().True ().Build (), 1 },
    { "false", fw::fv::Depex ().False ().Build (), 0 },
    { "all of none", fw::fv::Depex::AllOf ({}).Build (), 1 },
    { "no END", NoEnd, -1 },
    { "AND on one value", fw::fv::Depex ().Push (A).And ().Build (), -1 },
    { "two values left", fw::fv::Depex ().Push (A).Push (A).Build (), -1 },
    { "GUID cut short", fw::fv::Bytes{ 0x02, 0x10, 0x7A }, -1 },
    { "bytes after END", fw::fv::Bytes{ 0x06, 0x08, 0x06 }, -1 },
    { "BEFORE is not for PEIMs", fw::fv::Bytes{ 0x00, 0x08 }, -1 },
    { "empty", fw::fv::Bytes{}, -1 },
  };
  for (const Row &R : Rows) {
    EXPECT_EQ (PeiCore::EvaluateDepex (R.Code.data (), R.Code.size (), Installed), R.Expected) << R.Name;
  }
  // A stack deeper than the evaluator's is refused, not overrun.
  fw::fv::Depex  Deep;
  // One hundred values are pushed with no operator to combine them, so the stack grows with every
  // step.
  for (int i = 0; i < 100; i++) {
    Deep.True ();
  }
  auto  Code = Deep.Build ();
  EXPECT_EQ (PeiCore::EvaluateDepex (Code.data (), Code.size (), Installed), -1);
}

//
// The dispatcher over a volume: the test module's image in PEIM files, one
// waiting for a PPI the other installs; a file whose expression is damaged
// is never run.
//
TEST_F (PeiCoreTest, VolumeDispatchFollowsTheDependencyExpressions)
{
  std::ifstream          In (ModulePath (), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  fw::fv::Bytes          Image ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  ASSERT_FALSE (Image.empty ());
  const EFI_GUID  Waiting = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x41 } };
  const EFI_GUID  Damaged = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x42 } };
  fw::fv::VolumeBuilder  V;
  // The order in the volume is deliberately not the order of execution: Waiting stands first but
  // needs PPI A, which does not exist until First has run. The dispatcher therefore has to come
  // back to it.
  V.AddFile (fw::fv::PeimFile (Waiting, u"Waiting", Image, fw::fv::Depex ().Push (gPeiCoreTestPpiAGuid).Build ()));
  V.AddFile (fw::fv::PeimFile (Damaged, u"Damaged", Image, fw::fv::Bytes{ 0x03, 0x08 }));
  V.AddFile (fw::fv::PeimFile (gPeiCoreTestFileGuid, u"First", Image, fw::fv::Depex ().True ().Build ()));
  // This file is no PEIM, so it must appear neither among the dispatched modules nor in
  // NotDispatched.
  V.AddFile (fw::fv::FreeformFile (gPeiCoreTestHobGuid, { fw::fv::RawSection ({ 1, 2, 3 }) }));
  Core ().AddFirmwareVolume (V.Build ());
  // The notification scenario installs PPI A.
  Core ().SetVariable (u"PeiCoreTestScenario", gPeiCoreTestGuid, { PeiCoreTestNotify });

  std::vector<std::string>  Started;
  // The hook records names as modules start, independently of the list DispatchVolumes returns.
  // Comparing both shows that modules were started in the expected order and that each start
  // produced a result.
  Core ().OnPeimStart = [&] (const PeiCore::DispatchedPeim &P) { Started.push_back (P.UiName); };
  auto  Done = Core ().DispatchVolumes ();
  ASSERT_EQ (Done.size (), 2u);
  EXPECT_EQ (Started, (std::vector<std::string>{ "First", "Waiting" }));
  for (const auto &D : Done) {
    EXPECT_EQ (D.Result.Status, EFI_SUCCESS) << D.UiName;
  }
  // Results come in order of execution, so the first entry is the file that was added third.
  EXPECT_EQ (std::memcmp (&Done[0].Name, &gPeiCoreTestFileGuid, sizeof (EFI_GUID)), 0);
  // The damaged file is reported with a reason. Waiting must no longer be listed, although it
  // could not run when the dispatcher first reached it.
  EXPECT_EQ (Core ().NotDispatched, (std::vector<std::string>{ "Damaged: malformed dependency expression" }));
}

//
// A PEIM whose image and name are in a compression section runs once the
// decompression PPI opens it, and its sections are found inside; without
// the PPI, or with a damaged stream, no image is found.
//
TEST_F (PeiCoreTest, CompressedPeimsAreOpenedByTheDecompressionPpi)
{
  std::ifstream  In (ModulePath (), std::ios::binary);
  fw::fv::Bytes  Image ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  ASSERT_FALSE (Image.empty ());
  const EFI_GUID  Broken = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x43 } };
  const EFI_GUID  Longer = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x44 } };
  fw::fv::Bytes   Garbage = { 100, 0, 0, 0, 0x01, /* stream: */ 4, 0, 0, 0, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF };
  // A good stream of the image's sections whose section header promises
  // more bytes than the stream holds.
  fw::fv::Bytes   Inner  = fw::fv::Sections ({ fw::fv::Pe32Section (Image), fw::fv::UserInterfaceSection (u"Longer") });
  fw::fv::Bytes   Short  = fw::fv::EfiCompress (Inner.data (), Inner.size ());
  // The header is five bytes set to 1. Put then overwrites the first four with the inner length
  // plus 8, leaving the fifth at 1. The stream itself stays valid, so what has to be caught is the
  // disagreement between the two lengths.
  fw::fv::Bytes   Header (5, 0x01);
  fw::fv::Put (Header, 0, Inner.size () + 8, 4);
  Short.insert (Short.begin (), Header.begin (), Header.end ());

  for (bool WithPpi : { true, false }) {
    emu::PeiCoreConfig  Config;
    Config.Decompress = WithPpi;
    // Without this, Core would return the core of the previous round and ignore the new Config. A
    // new core also starts without the volume added before. The machine is kept for both rounds.
    mCore.reset ();
    PeiCore  &C = Core (Config);
    fw::fv::VolumeBuilder  V;
    V.AddFile (fw::fv::CompressedPeimFile (gPeiCoreTestFileGuid, u"Packed", Image, fw::fv::Depex ().True ().Build ()));
    V.AddFile ({ Broken, EFI_FV_FILETYPE_PEIM, fw::fv::Sections ({ fw::fv::Section (EFI_SECTION_COMPRESSION, Garbage) }) });
    V.AddFile ({ Longer, EFI_FV_FILETYPE_PEIM, fw::fv::Sections ({ fw::fv::Section (EFI_SECTION_COMPRESSION, Short) }) });
    EFI_PEI_FV_HANDLE  Volume = C.AddFirmwareVolume (V.Build ());
    C.SetVariable (u"PeiCoreTestScenario", gPeiCoreTestGuid, { PeiCoreTestHobs });

    auto  Done = C.DispatchVolumes ();
    // Files that cannot be started still get an entry, with EFI_NOT_FOUND as status, so the count
    // is 3 with or without the PPI.
    ASSERT_EQ (Done.size (), 3u) << WithPpi;
    // The name sits inside the compressed section together with the image. When that section
    // cannot be opened, the file's GUID in text form takes its place.
    EXPECT_EQ (Done[0].UiName, WithPpi ? "Packed" : "3F6B7A10-5C2E-4D8A-9B11-702C4E19A340");
    EXPECT_EQ (Done[0].Result.Status, WithPpi ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ (Done[1].Result.Status, EFI_NOT_FOUND) << WithPpi;
    EXPECT_EQ (Done[2].UiName, "3F6B7A10-5C2E-4D8A-9B11-702C4E19A344") << WithPpi;
    EXPECT_EQ (Done[2].Result.Status, EFI_NOT_FOUND) << WithPpi;

    const EFI_PEI_SERVICES  **S    = C.Services ();
    EFI_PEI_FILE_HANDLE       File = nullptr;
    // The null handle starts the search at the beginning of the volume, so this finds Packed,
    // which was added first.
    ASSERT_EQ ((*S)->FfsFindNextFile (S, EFI_FV_FILETYPE_PEIM, Volume, &File), EFI_SUCCESS);
    VOID        *Data = nullptr;
    UINT32       Auth = 0;
    EFI_STATUS   Found = (*S)->FindSectionData3 (S, EFI_SECTION_PE32, 0, File, &Data, &Auth);
    // Nothing was found in this round, so Data holds no section and the comparisons below must be
    // skipped.
    if (!WithPpi) {
      EXPECT_EQ (Found, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ (Found, EFI_SUCCESS);
    EXPECT_EQ (std::memcmp (Data, Image.data (), Image.size ()), 0);
    ASSERT_EQ ((*S)->FindSectionData3 (S, EFI_SECTION_USER_INTERFACE, 0, File, &Data, &Auth), EFI_SUCCESS);
    EXPECT_EQ (std::memcmp (Data, u"Packed", sizeof (u"Packed")), 0);
    // Instances count from 0. The compressed section holds one PE32 section, so instance 1 must
    // fail rather than return the first again.
    EXPECT_EQ ((*S)->FindSectionData3 (S, EFI_SECTION_PE32, 1, File, &Data, &Auth), EFI_NOT_FOUND);
  }
}

//
// Services called directly from host code through the table, as module code
// would.
//
TEST_F (PeiCoreTest, InstallRejectsBadListsAndReinstallNotifiesAgain)
{
  PeiCore                   &C = Core ();
  const EFI_PEI_SERVICES   **S = C.Services ();
  static uint32_t           One = 1, Two = 2;
  // The first entry is a valid PPI, and the second, a notification, ends the list. A core that
  // installed entries while checking them would already have published A before it met the bad
  // one, which the LocatePpi check below would reveal.
  static EFI_PEI_PPI_DESCRIPTOR  Bad[] = {
    { EFI_PEI_PPI_DESCRIPTOR_PPI, &gPeiCoreTestPpiAGuid, &One },
    { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiAGuid, &Two },
  };
  EXPECT_EQ ((*S)->InstallPpi (S, Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ (C.LocatePpi (gPeiCoreTestPpiAGuid), nullptr) << "a bad list installs nothing";
  EXPECT_EQ ((*S)->InstallPpi (S, nullptr), EFI_INVALID_PARAMETER);

  // The callback is converted to a plain function pointer and so cannot capture anything; it
  // reports through static variables. Calls is set back to 0 because statics keep their value if
  // the test runs again in the same process.
  static unsigned  Calls;
  static void     *Seen;
  Calls = 0;
  static EFI_PEI_NOTIFY_DESCRIPTOR  Notify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiAGuid,
    [] (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) -> EFI_STATUS {
      Calls++;
      Seen = Ppi;
      return EFI_SUCCESS;
    }
  };
  static EFI_PEI_PPI_DESCRIPTOR  First  = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiAGuid, &One };
  static EFI_PEI_PPI_DESCRIPTOR  Second = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiAGuid, &Two };
  EXPECT_EQ ((*S)->NotifyPpi (S, &Notify), EFI_SUCCESS);
  EXPECT_EQ ((*S)->InstallPpi (S, &First), EFI_SUCCESS);
  EXPECT_EQ ((*S)->ReInstallPpi (S, &First, &Second), EFI_SUCCESS);
  // One call comes from the installation and one from the reinstallation. NotifyPpi added none,
  // because A was not installed when it ran.
  EXPECT_EQ (Calls, 2u);
  EXPECT_EQ (Seen, &Two);
  EXPECT_EQ (C.LocatePpi (gPeiCoreTestPpiAGuid), &Two);
  // First was replaced by Second, so it is no longer in the database and cannot be replaced a
  // second time.
  EXPECT_EQ ((*S)->ReInstallPpi (S, &First, &Second), EFI_NOT_FOUND);
}

TEST_F (PeiCoreTest, PoolPagesAndHobSpaceFailWhenAskedOrExhausted)
{
  PeiCore                  &C = Core ();
  const EFI_PEI_SERVICES  **S = C.Services ();
  EFI_PHYSICAL_ADDRESS      Address;
  VOID                     *Buffer;

  // The count starts here and the failure happens once: the first request succeeds, the second
  // fails, and the third succeeds again.
  C.FailNthAllocatePages (2);
  EXPECT_EQ ((*S)->AllocatePages (S, EfiBootServicesData, 1, &Address), EFI_SUCCESS);
  EXPECT_EQ ((*S)->AllocatePages (S, EfiBootServicesData, 1, &Address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ ((*S)->AllocatePages (S, EfiBootServicesData, 1, &Address), EFI_SUCCESS);
  // Temporary RAM is small until permanent memory exists.
  EXPECT_EQ ((*S)->AllocatePages (S, EfiBootServicesData, 64, &Address), EFI_OUT_OF_RESOURCES);
  C.FailNthAllocatePool (1);
  EXPECT_EQ ((*S)->AllocatePool (S, 16, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ ((*S)->AllocatePool (S, 16, &Buffer), EFI_SUCCESS);
  // As with HOBs and pages, the fill byte exposes module code that relies on zeroed memory.
  EXPECT_EQ (static_cast<uint8_t *> (Buffer)[0], 0xCC) << "pool is not zeroed";
  EXPECT_EQ ((*S)->AllocatePool (S, 0x10000, &Buffer), EFI_OUT_OF_RESOURCES);
  VOID  *Hob;
  // The length includes the HOB's own header. The generic header alone takes 8 bytes, so 4 cannot
  // describe a valid HOB.
  EXPECT_EQ ((*S)->CreateHob (S, EFI_HOB_TYPE_GUID_EXTENSION, 4, &Hob), EFI_INVALID_PARAMETER);
}

TEST_F (PeiCoreTest, AWritePastAPoolBlockOrTheLastHobEndsTheRun)
{
  PeiCore                  &C = Core ();
  const EFI_PEI_SERVICES  **S = C.Services ();
  VOID                     *Buffer;
  VOID                     *Hob;

  // The first byte past the block, one 47 bytes on (still in its guard),
  // and the end marker right after the last HOB.
  for (size_t Past : { 0u, 47u }) {
    // Adds the offset to a failure message. With a block of 20 bytes, the two rounds write at
    // offsets 20 and 67.
    SCOPED_TRACE (Past);
    // The statement runs in a child process, so the damage does not reach this test's core. The
    // bad write may go unnoticed at first; the following CreateHob then finds it. The two message
    // patterns cover AddressSanitizer, which stops at the write itself, and the core's own check.
    // Volatile keeps the compiler from dropping the store.
    EXPECT_DEATH ({
      (*S)->AllocatePool (S, 20, &Buffer);
      static_cast<volatile uint8_t *> (Buffer)[20 + Past] = 0;
      (*S)->CreateHob (S, EFI_HOB_TYPE_GUID_EXTENSION, 32, &Hob);
    }, "use-after-poison|written past its end");
  }
  // The same in the other direction: the HOB takes 32 bytes, so offset 32 is the first byte of the
  // end marker, and the next pool request has to notice the change.
  EXPECT_DEATH ({
    (*S)->CreateHob (S, EFI_HOB_TYPE_GUID_EXTENSION, 32, &Hob);
    static_cast<volatile uint8_t *> (Hob)[32] = 0;
    (*S)->AllocatePool (S, 8, &Buffer);
  }, "end marker of the HOB list was overwritten");

  // Within its bytes a block is the caller's, and the HOBs after it are made.
  ASSERT_EQ ((*S)->AllocatePool (S, 20, &Buffer), EFI_SUCCESS);
  // Fills the block to its very last byte. The CreateHob that follows must succeed, which shows
  // that the guard begins right behind the requested 20 bytes and not inside them.
  std::memset (Buffer, 0, 20);
  EXPECT_EQ ((*S)->CreateHob (S, EFI_HOB_TYPE_GUID_EXTENSION, 32, &Hob), EFI_SUCCESS);
  EXPECT_EQ ((*S)->AllocatePool (S, 1, &Buffer), EFI_SUCCESS);
  // A one-byte block is the smallest case: its single byte may take any value without the next
  // CreateHob seeing an overrun.
  static_cast<uint8_t *> (Buffer)[0] = 0xFD;
  EXPECT_EQ ((*S)->CreateHob (S, EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob), EFI_SUCCESS);
}

TEST_F (PeiCoreTest, StatusCodesAreRecordedAndForwardedOnceTheProgressCodePpiArrives)
{
  PeiCore                  &C = Core ();
  const EFI_PEI_SERVICES  **S = C.Services ();

  // No progress code PPI is installed yet, so the caller is told that the service is not
  // available. The code is recorded all the same, as the first entry of StatusCodes.
  EXPECT_EQ ((*S)->ReportStatusCode (S, EFI_ERROR_CODE, 0x92009803, 0, nullptr, nullptr), EFI_NOT_AVAILABLE_YET);
  static std::vector<uint32_t>  Received;
  Received.clear ();
  static EFI_PEI_PROGRESS_CODE_PPI  Sink = {
    [] (CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, CONST EFI_GUID *,
        CONST EFI_STATUS_CODE_DATA *) -> EFI_STATUS {
      Received.push_back (Value);
      return EFI_SUCCESS;
    }
  };
  static EFI_PEI_PPI_DESCRIPTOR  SinkDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &gEfiPeiStatusCodePpiGuid, &Sink };
  C.InstallPpi (&SinkDescriptor);
  static EFI_GUID  Caller = { 0xA8499E65, 0xA6F6, 0x48B0, { 0x96, 0xDB, 0x45, 0xC2, 0x66, 0x03, 0x0D, 0x83 } };
  // The same service now passes the code on and returns success. A different value is used so that
  // Received can tell the two reports apart.
  EXPECT_EQ ((*S)->ReportStatusCode (S, EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00011004, 0, &Caller, nullptr), EFI_SUCCESS);
  ASSERT_EQ (C.StatusCodes ().size (), 2u);
  EXPECT_FALSE (C.StatusCodes ()[0].Forwarded);
  EXPECT_TRUE (C.StatusCodes ()[1].Forwarded);
  EXPECT_EQ (C.StatusCodes ()[1].Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  // The caller's GUID is compared by content, as the record need not refer to the same object.
  EXPECT_EQ (std::memcmp (&C.StatusCodes ()[1].CallerId, &Caller, sizeof (Caller)), 0);
  // The earlier code is missing here: installing the PPI does not replay what was reported before
  // it.
  EXPECT_EQ (Received, (std::vector<uint32_t>{ 0x00011004 }));
}

TEST_F (PeiCoreTest, MpServicesRunProceduresOnEachProcessorsContext)
{
  PeiCore                  &C = Core ();
  const EFI_PEI_SERVICES  **S = C.Services ();
  EFI_PEI_MP_SERVICES_PPI  *Mp = static_cast<EFI_PEI_MP_SERVICES_PPI *> (C.LocatePpi (gEfiPeiMpServicesPpiGuid));
  ASSERT_NE (Mp, nullptr);

  UINTN  Count = 0, Enabled = 0;
  EXPECT_EQ (Mp->GetNumberOfProcessors (S, Mp, &Count, &Enabled), EFI_SUCCESS);
  // The default machine description has four processors: the BSP as number 0 and the APs 1 to 3.
  EXPECT_EQ (Count, 4u);
  EXPECT_EQ (Enabled, 4u);

  // Each AP writes its own MSR and records who it is.
  static std::vector<UINTN>  WhoAmI;
  WhoAmI.clear ();
  // An AP procedure is a plain function pointer with a single argument, so the lambda cannot
  // capture. The services it needs are handed over through these statics, which must be set before
  // the first startup call.
  static EFI_PEI_MP_SERVICES_PPI   *SMp;
  static const EFI_PEI_SERVICES  **SS;
  SMp = Mp;
  SS  = S;
  auto  Procedure = [] (VOID *Argument) {
    // 99 is no valid processor number here. If WhoAmI failed to write its result, this value would
    // show up in the list.
    UINTN  Me = 99;
    SMp->WhoAmI (SS, SMp, &Me);
    WhoAmI.push_back (Me);
    // WriteMsr names no processor, so the write goes to the one the machine is running at that
    // moment. Bit 38 then serves as a marker for whose register was changed.
    emu::InstalledMachine ()->WriteMsr (0x1A0, 0x850089 | (1ULL << 38));
    (void)Argument;
  };
  EXPECT_EQ (Mp->StartupAllAPs (S, Mp, Procedure, FALSE, 0, nullptr), EFI_SUCCESS);
  // The BSP is not among them, and the order is ascending even though SingleThread is FALSE.
  EXPECT_EQ (WhoAmI, (std::vector<UINTN>{ 1, 2, 3 }));
  EXPECT_EQ (mMachine->PeekMsr (0, 0x1A0) & (1ULL << 38), 0u) << "the BSP's MSR is its own";
  EXPECT_NE (mMachine->PeekMsr (3, 0x1A0) & (1ULL << 38), 0u);
  // After the procedures have run, the machine must be back on the BSP. Otherwise later MSR
  // accesses by the test or a module would reach an AP's registers.
  EXPECT_EQ (mMachine->CurrentCpu (), 0u);

  // Two different refusals: number 0 exists but is the BSP, which cannot be started as an AP,
  // while number 9 does not exist among the four processors.
  EXPECT_EQ (Mp->StartupThisAP (S, Mp, Procedure, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Mp->StartupThisAP (S, Mp, Procedure, 9, 0, nullptr), EFI_NOT_FOUND);
  // A disabled processor is passed over by StartupAllAPs without an error. The list is cleared
  // first, so what remains is 1 and 3.
  EXPECT_EQ (Mp->EnableDisableAP (S, Mp, 2, FALSE, nullptr), EFI_SUCCESS);
  WhoAmI.clear ();
  EXPECT_EQ (Mp->StartupAllAPs (S, Mp, Procedure, TRUE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (WhoAmI, (std::vector<UINTN>{ 1, 3 }));
  EFI_PROCESSOR_INFORMATION  Info;
  EXPECT_EQ (Mp->GetProcessorInfo (S, Mp, 0, &Info), EFI_SUCCESS);
  EXPECT_NE (Info.StatusFlag & PROCESSOR_AS_BSP_BIT, 0u);
}

TEST_F (PeiCoreTest, FirmwareVolumeLookupOverBuiltVolumes)
{
  using namespace fw::fv;
  GUID  FileA = { 0x11111111, 0, 0, { 1 } }, FileB = { 0x22222222, 0, 0, { 2 } }, Sub = { 0x33, 0, 0, { 3 } };
  Bytes  Volume = VolumeBuilder ()
                    .ExtendedHeader (GUID{ 0x44444444, 0, 0, { 4 } })
                    .AddFile (FreeformFile (FileA, { RawSection ({ 1, 2, 3, 4 }), UserInterfaceSection (u"A") }))
                    .AddFile ({ FileB, EFI_FV_FILETYPE_PEIM, Sections ({ RawSection ({ 9, 9 }), RawSection ({ 7 }) }), 16 })
                    .Build ();
  PeiCore                  &C = Core ();
  const EFI_PEI_SERVICES  **S = C.Services ();
  C.AddFirmwareVolume (Volume);

  EFI_PEI_FV_HANDLE    Fv = nullptr;
  EFI_PEI_FILE_HANDLE  File = nullptr;
  // Volumes are numbered from 0. The failing lookup for number 1 writes to the same variable, so
  // volume 0 is fetched once more before Fv is used.
  ASSERT_EQ ((*S)->FfsFindNextVolume (S, 0, &Fv), EFI_SUCCESS);
  EXPECT_EQ ((*S)->FfsFindNextVolume (S, 1, &Fv), EFI_NOT_FOUND);
  ASSERT_EQ ((*S)->FfsFindNextVolume (S, 0, &Fv), EFI_SUCCESS);
  ASSERT_EQ ((*S)->FfsFindNextFile (S, EFI_FV_FILETYPE_PEIM, Fv, &File), EFI_SUCCESS);
  EFI_FV_FILE_INFO  Info;
  ASSERT_EQ ((*S)->FfsGetFileInfo (File, &Info), EFI_SUCCESS);
  // FileA comes first in the volume but is a freeform file, so the type filter has to step over
  // it.
  EXPECT_EQ (std::memcmp (&Info.FileName, &FileB, sizeof (GUID)), 0);
  // The search continues behind the file passed in. FileB was the last PEIM, so there is no
  // further match.
  EXPECT_EQ ((*S)->FfsFindNextFile (S, EFI_FV_FILETYPE_PEIM, Fv, &File), EFI_NOT_FOUND);

  ASSERT_EQ ((*S)->FfsFindFileByName (&FileA, Fv, &File), EFI_SUCCESS);
  VOID  *Data = nullptr;
  ASSERT_EQ ((*S)->FfsFindSectionData (S, EFI_SECTION_RAW, File, &Data), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (Data, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ ((*S)->FfsFindSectionData (S, EFI_SECTION_PE32, File, &Data), EFI_NOT_FOUND);
  ASSERT_EQ ((*S)->FfsFindFileByName (&FileB, Fv, &File), EFI_SUCCESS);
  UINT32  Auth;
  // FileB has two raw sections. Instance 1 is the second, whose only byte is 7.
  ASSERT_EQ ((*S)->FindSectionData3 (S, EFI_SECTION_RAW, 1, File, &Data, &Auth), EFI_SUCCESS);
  EXPECT_EQ (*static_cast<uint8_t *> (Data), 7);
  // Sub was never added to the volume, so a lookup by name must fail rather than return the
  // nearest file.
  EXPECT_EQ ((*S)->FfsFindFileByName (&Sub, Fv, &File), EFI_NOT_FOUND);

  EFI_FV_INFO  VolumeInfo;
  ASSERT_EQ ((*S)->FfsGetVolumeInfo (Fv, &VolumeInfo), EFI_SUCCESS);
  // The volume's name comes from the extended header given to the builder.
  EXPECT_EQ (VolumeInfo.FvName.Data1, 0x44444444u);
  EXPECT_EQ (VolumeInfo.FvSize, Volume.size ());

  // The firmware-volume PPI finds the file without being told the volume.
  auto  *FvPpi = static_cast<EFI_PEI_FIRMWARE_VOLUME_PPI *> (C.LocatePpi (gEfiFirmwareFileSystem2PpiGuid));
  ASSERT_NE (FvPpi, nullptr);
  EFI_PEI_FV_HANDLE  Found = nullptr;
  ASSERT_EQ (FvPpi->FindFileByName (FvPpi, &FileB, &Found, &File), EFI_SUCCESS);
  EXPECT_EQ (Found, Fv);

  // A damaged volume is not walked.
  Bytes  Damaged = Volume;
  // The damage is done to a copy. Volume and the handles taken from it stay valid.
  Damaged[0x28] ^= 0xFF;           // signature
  EFI_PEI_FV_HANDLE  Bad = C.AddFirmwareVolume (Damaged);
  // File still holds a handle from the good volume, and the search would take it as the place to
  // continue from. Null makes it start at the beginning.
  File = nullptr;
  EXPECT_EQ ((*S)->FfsFindNextFile (S, EFI_FV_FILETYPE_ALL, Bad, &File), EFI_NOT_FOUND);
  EXPECT_EQ (FvPpi->ProcessVolume (FvPpi, Damaged.data (), Damaged.size (), &Found), EFI_VOLUME_CORRUPTED);
}

TEST_F (PeiCoreTest, VolumesAnnouncedInFlashBecomeVisible)
{
  using namespace fw::fv;
  GUID   Name = { 0x55555555, 0, 0, { 5 } };
  Bytes  Volume = VolumeBuilder ().AddFile (FreeformFile (Name, { RawSection ({ 0xAB }) })).Build ();
  // Place the volume in the flash image just below 4 GB.
  std::vector<uint8_t>  *Flash = mMachine->RomImage ("flash");
  ASSERT_NE (Flash, nullptr);
  // 2 MB below 4 GB is 0xFFE00000. The flash image ends at 4 GB, so the same place in the image is
  // its size minus 0x200000, which is where the volume is copied.
  uint64_t  Address = 0x100000000ULL - 0x200000;
  std::copy (Volume.begin (), Volume.end (), Flash->begin () + (Flash->size () - 0x200000));

  PeiCore  &C = Core ();
  static EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI  Info;
  // Announced as the platform does it: address only, size 0.
  Info = { EFI_FIRMWARE_FILE_SYSTEM2_GUID, (VOID *)(uintptr_t)Address, 0, nullptr, nullptr, 0 };
  static EFI_PEI_PPI_DESCRIPTOR  InfoDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &gEfiPeiFirmwareVolumeInfo2PpiGuid, &Info };
  // Installing this PPI is the whole announcement: no AddFirmwareVolume call follows, so the core
  // must react to the PPI itself, and the size of 0 leaves it to find the volume's length.
  C.InstallPpi (&InfoDescriptor);
  const EFI_PEI_SERVICES  **S = C.Services ();
  EFI_PEI_FV_HANDLE         Fv;
  EFI_PEI_FILE_HANDLE       File;
  VOID                     *Data;
  ASSERT_EQ ((*S)->FfsFindNextVolume (S, 0, &Fv), EFI_SUCCESS);
  ASSERT_EQ ((*S)->FfsFindFileByName (&Name, Fv, &File), EFI_SUCCESS);
  ASSERT_EQ ((*S)->FfsFindSectionData (S, EFI_SECTION_RAW, File, &Data), EFI_SUCCESS);
  EXPECT_EQ (*static_cast<uint8_t *> (Data), 0xAB);
  // Erased flash is no volume.
  EXPECT_EQ (C.AddFirmwareVolumeAt (0xFF000000, 0x10000), nullptr);
}

TEST_F (PeiCoreTest, AModuleAnnouncesAFlashVolumeAndFindsItsFiles)
{
  using namespace fw::fv;
  Bytes  Volume = VolumeBuilder ().AddFile (FreeformFile (gPeiCoreTestFileGuid, { RawSection ({ 0x5C }) })).Build ();
  std::vector<uint8_t>  *Flash = mMachine->RomImage ("flash");
  // Turns a board address into an offset in the image by subtracting the address at which the
  // flash begins. An image of 16 MB, for example, would begin at 0xFF000000. The copy has to be
  // done before the module runs and looks there.
  std::copy (Volume.begin (), Volume.end (), Flash->begin () + (PCT_FLASH_VOLUME - (0x100000000ULL - Flash->size ())));

  ASSERT_EQ (RunScenario (PeiCoreTestFvInfo).Status, EFI_SUCCESS);
  const uint32_t  *R = Results ();
  EXPECT_EQ (R[0], (uint32_t)EFI_SUCCESS);
  EXPECT_EQ (R[1], (uint32_t)EFI_SUCCESS);
  EXPECT_EQ (R[2], (uint32_t)EFI_SUCCESS);
  // The byte placed in the raw section comes back through the module, so announcement, file search
  // and section search all worked from module code too.
  EXPECT_EQ (R[3], 0x5Cu);
}

TEST_F (PeiCoreTest, OptionalPpisAndEndOfPei)
{
  emu::PeiCoreConfig  Config;
  // The self-test result is part of the configuration, so it must be set before the core is
  // created. It comes back unchanged as the health flags.
  Config.BistResult = 0x5;
  PeiCore  &C = Core (Config);
  auto     *Sec = static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI *> (C.LocatePpi (gEfiSecPlatformInformationPpiGuid));
  ASSERT_NE (Sec, nullptr);
  // The caller states the size of its buffer; the record consists of one 32-bit value, so 4 bytes
  // are enough.
  UINT64                               Size = 4;
  EFI_SEC_PLATFORM_INFORMATION_RECORD  Record;
  EXPECT_EQ (Sec->PlatformInformation (C.Services (), &Size, &Record), EFI_SUCCESS);
  EXPECT_EQ (Record.IA32HealthFlags.Uint32, 5u);

  // This PPI is optional and has to be absent unless a configuration asks for it.
  EXPECT_EQ (C.LocatePpi (gEfiPeiCapsulePpiGuid), nullptr);
  static unsigned  EndOfPeiCalls;
  EndOfPeiCalls = 0;
  static EFI_PEI_NOTIFY_DESCRIPTOR  OnEnd = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    [] (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) -> EFI_STATUS {
      EndOfPeiCalls++;
      return EFI_SUCCESS;
    }
  };
  C.NotifyPpi (&OnEnd);
  // The notification was registered while the signal PPI did not exist. EndOfPei installs that PPI
  // and also runs the dispatch notification, so the count is already 1 when it returns.
  C.EndOfPei ();
  EXPECT_EQ (EndOfPeiCalls, 1u);

  // The CPU I/O PPI reads CMOS like a module does.
  auto  *CpuIo = C.Services ()[0]->CpuIo;
  mMachine->SetCmosByte (0x40, 0x77);
  // CMOS is reached through a pair of ports: the index written to 0x70 selects the byte that the
  // next read of 0x71 returns, so this order matters.
  CpuIo->IoWrite8 (C.Services (), CpuIo, 0x70, 0x40);
  EXPECT_EQ (CpuIo->IoRead8 (C.Services (), CpuIo, 0x71), 0x77);
}

TEST_F (PeiCoreTest, LegacyResetSystemCallsTheResetPpiAndStillEscapesWhenItReturns)
{
  static unsigned  Calls;
  Calls = 0;
  // This reset PPI counts its call and returns, which a real reset would not do. The core must not
  // take that as permission to go on with the caller.
  static EFI_PEI_RESET_PPI       Reset = { [] (CONST EFI_PEI_SERVICES **) -> EFI_STATUS { Calls++; return EFI_SUCCESS; } };
  static EFI_PEI_PPI_DESCRIPTOR  ResetDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                     &gEfiPeiResetPpiGuid, &Reset };
  PeiCore  &C = Core ();
  C.InstallPpi (&ResetDescriptor);
  static bool  After;
  After = false;
  // RunHost gives host code the frame that an escape needs: the reset leaves the lambda at once,
  // and control comes back here with a RunResult. After stays false because the statement behind
  // the reset is never reached.
  emu::RunResult  Result = C.RunHost ([&C] {
    (*C.Services ())->ResetSystem (C.Services ());
    After = true;
  });
  EXPECT_TRUE (Result.Escaped);
  EXPECT_EQ (Calls, 1u);
  EXPECT_FALSE (After);
  ASSERT_EQ (C.Resets ().size (), 1u);
  EXPECT_TRUE (C.Resets ()[0].PpiCalled);

  // A notification that resets, run because the host installed a PPI.
  static EFI_PEI_NOTIFY_DESCRIPTOR  ResetOnB = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiCoreTestPpiBGuid,
    [] (EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) -> EFI_STATUS {
      (*Services)->ResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, nullptr);
      After = true;
      return EFI_SUCCESS;
    }
  };
  // B is not installed yet, so this only registers the notification. It runs within the
  // InstallSignalPpi call that follows.
  C.NotifyPpi (&ResetOnB);
  C.InstallSignalPpi (gPeiCoreTestPpiBGuid);
  // The host called the core directly here and got no RunResult back, so the escape is read from
  // LastHostRun.
  EXPECT_TRUE (C.LastHostRun.Escaped);
  EXPECT_FALSE (After);
  // The list keeps growing over the life of the core: one reset from the first part and one from
  // the notification.
  EXPECT_EQ (C.Resets ().size (), 2u);

  // A dead loop leaves module code the same way.
  Result = C.RunHost ([] { emu::InstalledMachine ()->DeadLoop (); });
  EXPECT_TRUE (Result.Escaped);
  EXPECT_EQ (Result.Reason, "deadloop");
}

// LeakSanitizer's check on demand, where the runtime is linked (null elsewhere).
extern "C" int __lsan_do_recoverable_leak_check () __attribute__ ((weak));

TEST_F (PeiCoreTest, AResetInsideANotificationLosesNothing)
{
  // A callback that resets, on the stall PPI: it runs when registered (the
  // PPI is there), when the standard PPI is installed again, and when the
  // host installs another instance.  Each ends in an escape that skips the
  // rest of the core's work for that call.
  static EFI_PEI_NOTIFY_DESCRIPTOR  ResetOnStall = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiStallPpiGuid,
    [] (EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) -> EFI_STATUS {
      (*Services)->ResetSystem2 (EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    }
  };
  PeiCore  &C = Core ();
  // The callback's reset cuts this call short, yet the registration must survive it. The two
  // installations below depend on that: without it they would not escape.
  C.NotifyPpi (&ResetOnStall);
  EXPECT_TRUE (C.LastHostRun.Escaped);
  C.InstallStandardPpi (emu::StandardPpi::Stall);
  EXPECT_TRUE (C.LastHostRun.Escaped);
  C.InstallSignalPpi (gEfiPeiStallPpiGuid);
  EXPECT_TRUE (C.LastHostRun.Escaped);
  EXPECT_EQ (C.Resets ().size (), 3u);
  size_t  Stalls = 0;
  // Counts the stall PPIs in the database by GUID. The standard one from the start and the two
  // installed later make three, so an escape during notification did not undo an installation.
  for (const EFI_PEI_PPI_DESCRIPTOR *D : C.Ppis ()) {
    Stalls += std::memcmp (D->Guid, &gEfiPeiStallPpiGuid, sizeof (EFI_GUID)) == 0 ? 1 : 0;
  }
  EXPECT_EQ (Stalls, 3u) << "both later instances stay installed";
  // The weak symbol has a null address when the leak checker is not linked in, so it has to be
  // tested before the call.
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ (__lsan_do_recoverable_leak_check (), 0) << "memory lost on an escape (report above)";
  }
}

TEST_F (PeiCoreTest, VariableNamesWalkAndStallRunsInVirtualTime)
{
  PeiCore  &C = Core ();
  C.SetVariable (u"Setup", gPeiCoreTestGuid, { 1 });
  C.SetVariable (u"SaSetup", gPeiCoreTestGuid, { 2 });
  auto  *V = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *> (C.LocatePpi (gEfiPeiReadOnlyVariable2PpiGuid));
  ASSERT_NE (V, nullptr);
  // An empty name asks for the first variable. From then on Name and Guid hold the previous
  // result, and the service continues from there.
  CHAR16    Name[16] = { 0 };
  EFI_GUID  Guid{};
  UINTN     Size = 4;
  EXPECT_EQ (V->NextVariableName (V, &Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  // The needed size is given in bytes with the terminator: "Setup" takes 6 characters of 2 bytes,
  // 12 in all. The failed call left the empty name in place, so the walk below still starts at the
  // first variable.
  EXPECT_EQ (Size, sizeof (u"Setup"));
  std::vector<std::u16string>  Names;
  for (;;) {
    // Size is both input and output. Each call replaces it with the length of the name found, so
    // it must be set back to the full 32 bytes, or a longer name such as "SaSetup" would not fit.
    Size = sizeof (Name);
    if (V->NextVariableName (V, &Size, Name, &Guid) != EFI_SUCCESS) {
      break;
    }
    Names.push_back (Name);
  }
  // Names come in the order in which they were set, not sorted.
  EXPECT_EQ (Names, (std::vector<std::u16string>{ u"Setup", u"SaSetup" }));
  Size = 8;
  UINT8  Data[8];
  EXPECT_EQ (V->GetVariable (V, nullptr, &Guid, nullptr, &Size, Data), EFI_INVALID_PARAMETER);

  auto      *Stall = static_cast<EFI_PEI_STALL_PPI *> (C.LocatePpi (gEfiPeiStallPpiGuid));
  uint64_t  Before = fw::VirtualClock::Instance ().NowNs ();
  EXPECT_EQ (Stall->Stall (C.Services (), Stall, 50000), EFI_SUCCESS);
  // The stall is given in microseconds and the clock counts nanoseconds: 50000 * 1000 = 50000000.
  // The virtual clock advances by exactly this amount, so no tolerance is needed.
  EXPECT_EQ (fw::VirtualClock::Instance ().NowNs () - Before, 50000000u);
}

// Uses no fixture, because the test bed builds its own machine and core and installs the host
// operations itself. They are removed again when Bed goes out of scope.
TEST (PeiTestBedTest, BuildsAVariantPlatform)
{
  emu::PeiTestBed  Bed (emu::MachineDescription::KabyLakeHDesktop ());
  // The processor count is checked twice, on the machine and through the MP services, so that a
  // core that assumed the default of four would be noticed.
  EXPECT_EQ (Bed.Machine.CpuCount (), 8u);
  auto  *Mp = static_cast<EFI_PEI_MP_SERVICES_PPI *> (Bed.Core.LocatePpi (gEfiPeiMpServicesPpiGuid));
  UINTN  Count = 0, Enabled = 0;
  ASSERT_NE (Mp, nullptr);
  EXPECT_EQ (Mp->GetNumberOfProcessors (Bed.Core.Services (), Mp, &Count, &Enabled), EFI_SUCCESS);
  EXPECT_EQ (Count, 8u);
}

}  // namespace
