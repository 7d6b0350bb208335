/** @file
  The whole pre-EFI phase end to end on the laptop and the desktop: a cold
  boot from the flash, then an S3 resume of the same machine, checked
  against tables written from what each module is to do: progress codes,
  PPIs, HOBs (the fixed-content ones byte for byte), the memory map, every
  thread's MSRs, the memory types, PMC, sideband and MCHBAR registers, and
  a function switched back on through one global reset.
**/
#include <PeiPlatform.h>

#include <Devices/PchPmcWindows.h>
#include <Guid/CpuPostMemHobs.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Guid/SmramMemoryReserve.h>
#include <Machine/Machine.h>
#include <Machine/MemoryTypeOracle.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MmAccess.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/SiliconPostMem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

emu::PeiPlatformOptions Options (bool Desktop)
{
  emu::PeiPlatformOptions  O;
  O.Desktop = Desktop;
  O.Memory  = emu::PeiMemoryKind::Ddr4;
  O.RecordMargins = false;
  for (const std::string &Name : emu::PeiPlatformModules ()) {
    const char  *Path = std::getenv (("FW_MODULE_" + Name).c_str ());
    O.ModulePaths[Name] = Path != nullptr ? Path : "";
  }
  return O;
}

std::vector<std::string> Names (const emu::PeiBootReport &R)
{
  std::vector<std::string>  Out;
  for (const auto &M : R.Modules) {
    Out.push_back (M.Name);
  }
  return Out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cold boot, then an S3 resume on the same machine, laptop and desktop.
// ---------------------------------------------------------------------------

namespace {

struct Hob {
  uint16_t              Type;
  EFI_GUID              Guid{};       // GUID HOBs
  std::vector<uint8_t>  Data;         // after the header (and GUID)
  const uint8_t         *Start;
};

std::vector<Hob> HobsOf (const emu::PeiBootReport &R)
{
  std::vector<Hob>  Out;
  for (size_t At = 0; At + sizeof (EFI_HOB_GENERIC_HEADER) <= R.HobList.size ();) {
    auto  *H = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&R.HobList[At]);
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength < sizeof (*H) || At + H->HobLength > R.HobList.size ()) {
      break;
    }
    Hob  Entry{ H->HobType, {}, {}, &R.HobList[At] };
    size_t  Skip = sizeof (*H);
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      std::memcpy (&Entry.Guid, &R.HobList[At + Skip], sizeof (EFI_GUID));
      Skip += sizeof (EFI_GUID);
    }
    Entry.Data.assign (R.HobList.begin () + At + Skip, R.HobList.begin () + At + H->HobLength);
    Out.push_back (std::move (Entry));
    At += H->HobLength;
  }
  return Out;
}

std::vector<std::vector<uint8_t>> GuidHobs (const std::vector<Hob> &Hobs, const EFI_GUID &Guid)
{
  std::vector<std::vector<uint8_t>>  Out;
  for (const Hob &H : Hobs) {
    if (H.Type == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp (&H.Guid, &Guid, sizeof (Guid)) == 0) {
      Out.push_back (H.Data);
    }
  }
  return Out;
}

struct Resource {
  uint32_t  Type;
  uint64_t  Start, Length;
  bool operator< (const Resource &O) const { return Start < O.Start; }
};

std::vector<Resource> DramResources (const std::vector<Hob> &Hobs)
{
  std::vector<Resource>  Out;
  for (const Hob &H : Hobs) {
    if (H.Type != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      continue;
    }
    auto  *D = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *> (H.Start);
    if (D->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY || (D->ResourceType == EFI_RESOURCE_MEMORY_RESERVED && D->PhysicalStart < 0xC0000000ULL)) {
      Out.push_back ({ D->ResourceType, D->PhysicalStart, D->ResourceLength });
    }
  }
  std::sort (Out.begin (), Out.end ());
  return Out;
}

// The one-byte progress codes from the processor's first step to the end of
// its power management, as the post-memory module writes them.
std::vector<uint32_t> CpuCodes (const emu::PeiBootReport &R)
{
  std::vector<uint32_t>  Bytes;
  for (const auto &C : R.PostCodes) {
    if (C.Width == 1) {
      Bytes.push_back (C.Value);
    }
  }
  for (size_t i = 0; i + 2 < Bytes.size (); i++) {
    if (Bytes[i] == 0x15 && Bytes[i + 1] == 0x16 && Bytes[i + 2] == 0x17) {
      std::vector<uint32_t>  Out;
      for (size_t j = i; j < Bytes.size (); j++) {
        Out.push_back (Bytes[j]);
        if (Bytes[j] == 0x7F && j > i && Bytes[j - 1] == 0x71) {
          return Out;
        }
      }
      return Out;
    }
  }
  return {};
}

// What the earlier boot's later phases leave for the resume: the page in
// SMRAM with the resume record, its blobs and the MSR list to replay.
struct ResumeData {
  alignas (8) uint8_t  Record[0x48] = {};
  alignas (8) uint8_t  S0[0x10] = {}, S1[0x10] = {}, D1[0x20] = {}, D3[0x20] = {};
  alignas (8) uint8_t  Trace[0x208] = {}, MsrList[0x40] = {};
  std::vector<uint8_t>               Image;
  std::vector<std::vector<uint8_t>>  Blobs;

  // Written a few pages below the top of the SMRAM region at Base.
  void Place (emu::Machine &M, uint64_t Page)
  {
    auto  U32 = [] (const void *P) { return (uint32_t)(uintptr_t)P; };
    Image.assign (0x48, 0);
    for (size_t i = 0; i < Image.size (); i++) {
      Image[i] = (uint8_t)(0x90 + i);
    }
    Image[1] = 0;
    const uint64_t  Structures[3] = { U32 (S0), U32 (S1), U32 (Trace) };
    std::memcpy (&Image[0x10], Structures, sizeof (Structures));

    std::vector<uint8_t>  B0 (0x10, 0xC0), B1 (0x20, 0xD1), B2 (0x10, 0xC2), B3 (0x20, 0xD3), B4 (0x208, 0), B5 (0x40, 0);
    uint32_t  Pointer = U32 (D1);
    std::memcpy (&B0[2], &Pointer, 4);
    Pointer = U32 (D3);
    std::memcpy (&B2[2], &Pointer, 4);
    Pointer = U32 (MsrList);
    std::memcpy (&B4[0x200], &Pointer, 4);
    // The MSR list: a write-back range at 2.5 GB in the fifth MTRR pair.
    const uint16_t  Msr0 = 0x208, Msr1 = 0x209;
    const uint64_t  Value0 = 0xA0000006ULL, Value1 = 0x7FF0000800ULL;
    std::memcpy (&B5[0x00], &Msr0, 2);
    std::memcpy (&B5[0x08], &Value0, 8);
    std::memcpy (&B5[0x10], &Msr1, 2);
    std::memcpy (&B5[0x18], &Value1, 8);
    Blobs = { B0, B1, B2, B3, B4, B5 };

    std::vector<uint8_t>  P (0x1000, 0);
    std::memcpy (&P[0], &gCpuS3ResumePageGuid, sizeof (EFI_GUID));
    uint32_t  RecordAddress = U32 (Record);
    std::memcpy (&P[0x10], &RecordAddress, 4);
    std::memcpy (&P[0x18], Image.data (), Image.size ());
    uint32_t  Offset = 0x100;
    for (unsigned i = 0; i < 6; i++) {
      uint32_t  Size = (uint32_t)Blobs[i].size ();
      std::memcpy (&P[0x60 + 8 * i], &Offset, 4);
      std::memcpy (&P[0x90 + 4 * i], &Size, 4);
      std::memcpy (&P[Offset], Blobs[i].data (), Size);
      Offset += (Size + 0xF) & ~0xFu;
    }
    M.PhysWrite (Page, P.data (), P.size ());
  }
};

struct MachineCase {
  bool         Desktop;
  const char   *Name;
  uint32_t     Pwrm34cBits;     // PWRM + 0x34C bits the power-management step sets
};

uint32_t Mmio32 (emu::Machine &M, uint64_t Address)
{
  return (uint32_t)M.MmioRead (Address, 4);
}

void ColdBootThenS3Resume (const MachineCase &C)
{
  SCOPED_TRACE (C.Name);
  {
    emu::PeiPlatform    Platform (Options (C.Desktop));
    emu::Machine        &M = Platform.GetMachine ();
    // An earlier boot left the sensor hub switched off.
    auto  &Pmc = *static_cast<emu::PchPmcWindows *> (M.FindDevice ("pmc-windows"));
    Pmc.Pwrm ().Set32 (0x620, Pmc.Pwrm ().Get32 (0x620) | 0x20);
    emu::PeiBootReport  Cold = Platform.Boot ();
    ASSERT_TRUE (Cold.Ok) << Cold.Failure;

    //
    // Cold.  Every PEIM dispatched once, from both volumes, all succeeded.
    //
    EXPECT_EQ (Names (Cold), (std::vector<std::string>{ "SettingsStorePei", "PlatformPolicyPreMemPei", "SiliconInitPreMemPei",
                                                         "SiliconInitPostMemPei", "PlatformPolicyPostMemPei" }));
    for (const auto &Module : Cold.Modules) {
      EXPECT_EQ (Module.Status, EFI_SUCCESS) << Module.Name;
    }
    EXPECT_EQ (Cold.BootMode, (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);

    // The processor after memory: initialisation (0x15-0x19), the power
    // steps (0x20-0x25, BIOS Guard 0x28, 0x3F), microcode and locks
    // (0x40-0x42), CPU_PM_CONFIG_HOB (0x43, 0x44), done (0x4F); the
    // system agent's late steps (0x61, 0x63, 0x64, 0x6F); power
    // management (0x6A, 0x71, 0x7F).
    const std::vector<uint32_t>  ColdCodes = { 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x28, 0x3F,
                                               0x40, 0x41, 0x42, 0x43, 0x44, 0x4F, 0x61, 0x63, 0x64, 0x6F, 0x6A, 0x71, 0x7F };
    EXPECT_EQ (CpuCodes (Cold), ColdCodes);

    // The PPIs of the post-memory phase.
    emu::PeiCore  &Core = Platform.Core ();
    EXPECT_TRUE (Core.PpiInstalled (gPostMemoryPolicyPpiGuid));
    EXPECT_TRUE (Core.PpiInstalled (gSiliconInitDonePpiGuid));
    EXPECT_TRUE (Core.PpiInstalled (gEfiEndOfPeiSignalPpiGuid));
    EXPECT_FALSE (Core.PpiInstalled (gEfiPeiMmAccessPpiGuid));     // SMM access is for the S3 resume only

    // The HOBs: the silicon settings (a copy of the silicon block with its
    // defaults), the processor's records, the SMRAM map.
    auto  Hobs = HobsOf (Cold);
    const std::vector<uint8_t>  Settings = {
      0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x82, 0xD2, 0xD6, 0x4E, 0xF3, 0x22, 0xE1, 0x4F, 0xA6, 0x61, 0x06, 0x1A, 0x97, 0x38, 0x59, 0xD8,
      0x01, 0x00, 0x00, 0x00,
      0x02, 0x0A, 0x00, 0x00,
      0x00, 0x00, 0x60, 0xFE, 0x00, 0x00, 0x20, 0x00, 0x00, 0xD0, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00 };
    auto  SettingsHobs = GuidHobs (Hobs, gSiliconSettingsHobGuid);
    ASSERT_EQ (SettingsHobs.size (), 1u);
    EXPECT_EQ (SettingsHobs[0], Settings);
    auto  InitInfo = GuidHobs (Hobs, gCpuInitInfoHobGuid);
    ASSERT_EQ (InitInfo.size (), 1u);
    ASSERT_EQ (InitInfo[0].size (), 0x208u);
    EXPECT_EQ (std::vector<uint8_t> (InitInfo[0].begin (), InitInfo[0].begin () + 0x200), std::vector<uint8_t> (0x200, 0));  // no trace buffers by default
    auto  PmConfig = GuidHobs (Hobs, gCpuPmConfigHobGuid);
    ASSERT_EQ (PmConfig.size (), 1u);
    ASSERT_EQ (PmConfig[0].size (), 0x30u);
    uint64_t  PmData = 0;
    std::memcpy (&PmData, &PmConfig[0][CPU_PM_CONFIG_PM_DATA], sizeof (PmData));
    EXPECT_NE (PmData, 0u);      // CPU_PM_DATA placed (its address, wherever the allocation fell)
    EXPECT_TRUE (GuidHobs (Hobs, gCpuS3DataHobGuid).empty ());

    // The memory map: two 4 GB DIMMs, 1 GB of MMIO below 4 GB, so 3 GB
    // of DRAM below it (legacy hole, 1 MB DPR, 16 MB TSEG at the top) and
    // 5 GB remapped above.
    auto      Dram = DramResources (Hobs);
    uint64_t  Next = 0, Above = 0;
    for (const Resource &Range : Dram) {
      if (Range.Start >= 0x100000000ULL) {
        Above += Range.Length;
        continue;
      }
      EXPECT_EQ (Range.Start, Next) << std::hex << "gap or overlap at 0x" << Range.Start;
      Next = std::max (Next, Range.Start + Range.Length);
    }
    EXPECT_EQ (Next, 0xC0000000ULL);
    EXPECT_EQ (Above, 0x140000000ULL);
    const Resource  Expected[] = { { EFI_RESOURCE_SYSTEM_MEMORY, 0, 0xA0000 }, { EFI_RESOURCE_MEMORY_RESERVED, 0xA0000, 0x60000 },
                                   { EFI_RESOURCE_MEMORY_RESERVED, 0xBF000000, 0x1000000 } };
    for (const Resource &E : Expected) {
      bool  Found = false;
      for (const Resource &Range : Dram) {
        Found |= (Range.Type == E.Type && Range.Start == E.Start && Range.Length == E.Length);
      }
      EXPECT_TRUE (Found) << std::hex << "0x" << E.Start << " + 0x" << E.Length;
    }
    ASSERT_EQ (Cold.InstalledMemory.size (), 1u);
    uint64_t  PeiBase = Cold.InstalledMemory[0].first, PeiSize = Cold.InstalledMemory[0].second;
    EXPECT_GE (PeiBase, 0x100000u);
    EXPECT_LE (PeiBase + PeiSize, 0xBEF00000u);
    auto  SmramHob = GuidHobs (Hobs, gEfiSmmPeiSmramMemoryReserveGuid);
    ASSERT_EQ (SmramHob.size (), 1u);
    ASSERT_GE (SmramHob[0].size (), 8u + sizeof (EFI_SMRAM_DESCRIPTOR));
    uint32_t  Regions = 0;
    std::memcpy (&Regions, SmramHob[0].data (), 4);
    // TSEG (closed, cacheable) less its first page, the S3 slice
    // (allocated), which the ACPI variable HOB also holds.
    ASSERT_EQ (Regions, 2u);
    ASSERT_EQ (SmramHob[0].size (), 8u + 2 * sizeof (EFI_SMRAM_DESCRIPTOR));
    const EFI_SMRAM_DESCRIPTOR  Slice = { 0xBF000000, 0xBF000000, 0x1000, EFI_MMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED };
    const EFI_SMRAM_DESCRIPTOR  Tseg  = { 0xBF001000, 0xBF001000, 0xFFF000, EFI_MMRAM_CLOSED | EFI_CACHEABLE };
    EXPECT_EQ (std::memcmp (SmramHob[0].data () + 8, &Slice, sizeof (Slice)), 0);
    EXPECT_EQ (std::memcmp (SmramHob[0].data () + 8 + sizeof (Slice), &Tseg, sizeof (Tseg)), 0);
    auto  AcpiVariable = GuidHobs (Hobs, gEfiAcpiVariableGuid);
    ASSERT_EQ (AcpiVariable.size (), 1u);
    EXPECT_EQ (AcpiVariable[0], std::vector<uint8_t> ((const uint8_t *)&Slice, (const uint8_t *)&Slice + sizeof (Slice)));
    const EFI_SMRAM_DESCRIPTOR  &Smram = Tseg;

    // Every thread: FEATURE_CONTROL locked and alike, AES locked, the ACPI
    // timer emulated at the PM timer (ACPI I/O 0x1800 + 8), one microcode
    // revision.
    ASSERT_EQ (M.CpuCount (), C.Desktop ? 8u : 4u);
    for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
      SCOPED_TRACE ("thread " + std::to_string (Cpu));
      EXPECT_EQ (M.PeekMsr (Cpu, 0x3A) & 1, 1u);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x3A), M.PeekMsr (0, 0x3A));
      EXPECT_EQ (M.PeekMsr (Cpu, 0x13C) & 1, 1u);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x121), 0x262E8B5101311808ULL);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x8B) >> 32, M.PeekMsr (0, 0x8B) >> 32);
      EXPECT_NE (M.PeekMsr (Cpu, 0x8B) >> 32, 0u);
    }

    // The boot processor's memory types after the end of PEI: write-back
    // DRAM, the legacy video hole uncached, the option-ROM area
    // write-protected, uncached from the top of SMRAM (3 GB) to 4 GB.
    const std::pair<uint64_t, emu::MemoryType>  Types[] = {
      { 0x0, emu::MemoryType::WriteBack },         { 0x9F000, emu::MemoryType::WriteBack },
      { 0xA0000, emu::MemoryType::Uncached },      { 0xBF000, emu::MemoryType::Uncached },
      { 0xC0000, emu::MemoryType::WriteProtected }, { 0xFF000, emu::MemoryType::WriteProtected },
      { 0x100000, emu::MemoryType::WriteBack },    { PeiBase, emu::MemoryType::WriteBack },
      { 0xBF000000, emu::MemoryType::WriteBack },  { 0xBFFFF000, emu::MemoryType::WriteBack },
      { 0xC0000000, emu::MemoryType::Uncached },   { 0xFED00000, emu::MemoryType::Uncached },
      { 0xFFFFF000, emu::MemoryType::Uncached },   { 0x100000000, emu::MemoryType::WriteBack },
    };
    for (const auto &[Address, Type] : Types) {
      EXPECT_EQ (emu::EffectiveMemoryType (M, Address, 0), Type) << std::hex << "0x" << Address;
    }

    // Registers: the PMC's fixed PWRM values, the PCR bits of the power
    // step, the system agent's late MCHBAR bits.
    uint64_t  Pwrm = 0xFE000000;
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x48), 0x1E2DD701u);
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x68), 0x04043400u);
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x80), 0xBF8FF701u);
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x314), 0x1E0A4616u);
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x320), 0x5DB01u);
    EXPECT_EQ (Mmio32 (M, Pwrm + 0x34C) & C.Pwrm34cBits, C.Pwrm34cBits);
    EXPECT_EQ (Mmio32 (M, 0xFD000000ULL + (0xC7u << 16) + 0x341C) & 0x70Fu, 0x00Fu);
    EXPECT_EQ (Mmio32 (M, 0xFED10000ULL + 0x5F00) & 0x600u, 0x600u);
    EXPECT_EQ (M.MmioRead (0xFED10000ULL + 0x5DA8, 1) & 3u, 3u);

    // The sensor hub an earlier boot had switched off came back after one
    // global reset, and stayed.
    unsigned  Global = 0;
    for (const auto &Reset : M.Resets ()) {
      Global += Reset.GlobalReset ? 1 : 0;
    }
    EXPECT_EQ (Global, 1u);
    EXPECT_EQ (Pmc.Pwrm ().Get32 (0x620) & 0x20, 0u);
    size_t  ResetsAfterCold = M.Resets ().size ();

    //
    // Suspend: the later phases leave the resume page in SMRAM (three
    // pages below its top), then the resume.
    //
    auto  Resume = std::make_unique<ResumeData> ();
    Resume->Place (M, Smram.CpuStart + Smram.PhysicalSize - 0x3000);
    emu::PeiBootReport  S3 = Platform.BootNext (emu::PeiBootKind::S3);
    ASSERT_TRUE (S3.Ok) << S3.Failure;
    EXPECT_EQ (S3.BootMode, (EFI_BOOT_MODE)BOOT_ON_S3_RESUME);
    EXPECT_TRUE (S3.MemoryKept);
    EXPECT_EQ (S3.Resets, 0u);
    EXPECT_EQ (M.Resets ().size (), ResetsAfterCold + 1);      // the suspend itself only
    EXPECT_EQ (Names (S3), Names (Cold));
    // PEI runs in the memory the board set aside, the cold boot's.
    ASSERT_EQ (S3.InstalledMemory.size (), 1u);
    EXPECT_EQ (S3.InstalledMemory[0], Cold.InstalledMemory[0]);

    // The S3 step between the processor's done (0x4F) and the system
    // agent's late steps: 0x50, MTRRs to the APs 0x55, the HOB 0x56, 0x69.
    std::vector<uint32_t>  S3Codes = ColdCodes;
    S3Codes.insert (S3Codes.begin () + 19, { 0x50, 0x55, 0x56, 0x69 });
    EXPECT_EQ (CpuCodes (S3), S3Codes);
    EXPECT_TRUE (Platform.Core ().PpiInstalled (gEfiPeiMmAccessPpiGuid));
    EXPECT_TRUE (Platform.Core ().PpiInstalled (gSiliconInitDonePpiGuid));

    auto  S3Hobs = HobsOf (S3);
    std::vector<uint8_t>  Record = Resume->Image;
    Record[1] = 1;
    auto  S3Data = GuidHobs (S3Hobs, gCpuS3DataHobGuid);
    ASSERT_EQ (S3Data.size (), 1u);
    EXPECT_EQ (S3Data[0], Record);
    EXPECT_EQ (std::vector<uint8_t> (Resume->Record, Resume->Record + 0x48), Record);
    EXPECT_EQ (std::vector<uint8_t> (Resume->S0, Resume->S0 + 0x10), Resume->Blobs[0]);
    EXPECT_EQ (std::vector<uint8_t> (Resume->D1, Resume->D1 + 0x20), Resume->Blobs[1]);
    EXPECT_EQ (std::vector<uint8_t> (Resume->S1, Resume->S1 + 0x10), Resume->Blobs[2]);
    EXPECT_EQ (std::vector<uint8_t> (Resume->D3, Resume->D3 + 0x20), Resume->Blobs[3]);
    EXPECT_EQ (std::vector<uint8_t> (Resume->MsrList, Resume->MsrList + 0x40), Resume->Blobs[5]);
    EXPECT_TRUE (GuidHobs (S3Hobs, gCpuInitInfoHobGuid).empty ());
    EXPECT_EQ (GuidHobs (S3Hobs, gSiliconSettingsHobGuid).size (), 1u);
    // SMRAM closed again.
    EXPECT_EQ (M.FindPciFunction (0, 0, 0)->Get8 (0x88) & 0x40, 0);

    // Every thread sees memory as the boot processor does; the MSR list
    // reached every thread at the end of PEI.
    for (unsigned Cpu = 1; Cpu < M.CpuCount (); Cpu++) {
      SCOPED_TRACE ("thread " + std::to_string (Cpu));
      for (uint64_t Address : { 0x0ULL, 0xA0000ULL, 0xC0000ULL, 0x100000ULL, PeiBase, 0xA0000000ULL, 0xBF000000ULL, 0xC0000000ULL,
                                0xFFFFF000ULL, 0x100000000ULL }) {
        EXPECT_EQ (emu::EffectiveMemoryType (M, Address, Cpu), emu::EffectiveMemoryType (M, Address, 0)) << std::hex << Address;
      }
    }
    for (unsigned Cpu = 0; Cpu < M.CpuCount (); Cpu++) {
      EXPECT_EQ (M.PeekMsr (Cpu, 0x208), 0xA0000006ULL);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x209), 0x7FF0000800ULL);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x3A) & 1, 1u);
      EXPECT_EQ (M.PeekMsr (Cpu, 0x121), 0x262E8B5101311808ULL);
    }
  }
}

TEST (PeiPlatformEndToEnd, ColdBootThenS3ResumeOnTheLaptop)
{
  ColdBootThenS3Resume ({ false, "laptop", 0xC0080000u });
}

TEST (PeiPlatformEndToEnd, ColdBootThenS3ResumeOnTheDesktop)
{
  ColdBootThenS3Resume ({ true, "desktop", 0xC0200000u });
}

}  // namespace
