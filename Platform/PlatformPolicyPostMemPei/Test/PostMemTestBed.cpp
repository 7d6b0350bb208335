#include "PostMemTestBed.h"

#include <Guid/BoardInfoHob.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/PostMemoryPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <VirtualClock.h>

#include <cstdlib>

namespace PostMemTest {

namespace {

PostMemBed  *gBed;

EFI_STATUS EFIAPI GetFlashRegion (FLASH_ACCESS_PPI *This, UINT32 Region, UINT32 *Base, UINT32 *Size)
{
  auto  It = gBed->Regions.find (Region);
  if (gBed->FlashFails || It == gBed->Regions.end ()) {
    return EFI_DEVICE_ERROR;
  }
  *Base = It->second.first;
  *Size = It->second.second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetToken (EFI_PEI_SERVICES **, UINT32 Token, EFI_GUID *Namespace, UINTN *Size, VOID *Buffer)
{
  auto  It = gBed->Tokens.find (Token);
  if (It == gBed->Tokens.end () || std::memcmp (Namespace, &gMainSettingsNamespaceGuid, sizeof (EFI_GUID)) != 0) {
    return EFI_NOT_FOUND;
  }
  if (*Size < 1) {
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = 1;
  *static_cast<uint8_t *> (Buffer) = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetToken (EFI_PEI_SERVICES **, UINT32, EFI_GUID *, UINTN, VOID *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BoardHook (VOID *BoardInfo)
{
  gBed->HookCalls++;
  auto  *Bytes = static_cast<uint8_t *> (BoardInfo);
  gBed->HookData.assign (Bytes, Bytes + sizeof (BOARD_INFO_HOB_DATA));
  return gBed->HookStatus;
}

}  // namespace

std::string ModulePath (const char *Name)
{
  const char  *Path = std::getenv ((std::string ("FW_MODULE_") + Name).c_str ());
  return Path != nullptr ? Path : "";
}

std::vector<uint8_t> BuildTable (const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> &Blocks, uint8_t Revision)
{
  std::vector<uint8_t>  Table (POLICY_BLOCK_TABLE_HEADER_SIZE, 0);
  for (const auto &B : Blocks) {
    std::vector<uint8_t>  Block = B.second;
    POLICY_BLOCK_HEADER   Header{};
    Header.Length   = (UINT16)Block.size ();
    Header.Guid     = B.first;
    Header.Revision = 1;
    std::memcpy (Block.data (), &Header, sizeof (Header));
    Table.insert (Table.end (), Block.begin (), Block.end ());
  }
  auto  *T = reinterpret_cast<POLICY_BLOCK_TABLE *> (Table.data ());
  T->Header.Length   = (UINT16)Table.size ();
  T->Header.Revision = Revision;
  T->BlockCount      = (UINT16)Blocks.size ();
  T->FreeBytes       = 0;
  return Table;
}

PostMemBed::PostMemBed (bool IsLp, const emu::MachineDescription *Description)
  : Bed (Description != nullptr ? *Description
                                : (IsLp ? emu::MachineDescription::KabyLakeULaptop () : emu::MachineDescription::KabyLakeHDesktop ())),
    Machine (Bed.Machine), Core (Bed.Core), Lp (IsLp),
    Gpio (Bed.Machine.Add<emu::PchGpio> (IsLp ? emu::PchSeries::Lp : emu::PchSeries::H)),
    Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
    Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
    Pcie (Bed.Machine.Add<emu::PchPcieControllers> ()),
    RootPorts (Bed.Machine.Add<emu::PchRootPorts> (Pcie, IsLp ? 12 : 24, IsLp ? 0x9D10 : 0xA290)),
    Me (Bed.Machine.Add<emu::HeciFunctions> (IsLp))
{
  gBed = this;
  fw::VirtualClock::Instance ().SetReadStepNs (100000);
  // The GbE function with its power-management status (0xCC bit 15, write 1 to clear).
  auto  GbeFunction = std::make_shared<emu::PciFunction> ("gbe", 0x8086, IsLp ? 0x15D8 : 0x15BB, 0x020000);
  GbeFunction->SetW1cMask (0xCC, 2, 0x8000);
  Gbe = &Machine.AddPciFunction (0, 31, 6, GbeFunction);
  // The ME functions' subsystem-id registers take what the firmware writes.
  for (unsigned Number = 0; Number <= 4; Number++) {
    if (emu::PciFunction *F = Me.Function (Number)) {
      F->SetRwMask (0x2C, 4, 0xFFFFFFFFu);
    }
  }
  // The DMI side's copy of the TCO base (PCR 0xEF:0x2778, bits 5-15).
  if (auto *Dmi = Machine.SidebandFile (0xEF)) {
    Dmi->Set32 (0x2778, emu::PchAcpiIo::kTcoBase | 0x2);
  }
  // Board PCDs, all defined (0 unless a test sets them), and the PCDs the module sets.
  Core.SetPcd<uint64_t> (0x04, 0);
  for (UINTN Token = 0xA3; Token <= 0xE0; Token++) {
    Core.SetPcd<uint32_t> (Token, 0);
  }
  for (UINTN Token : { 0x98, 0x9E, 0xBB, 0xF7, 0xF8, 0xF9, 0xFD, 0x101, 0x104, 0x105, 0x106, 0x107 }) {
    Core.SetPcd<uint8_t> (Token, 0);
  }
  Core.SetPcd<uint32_t> (0x108, 0);
}

PostMemBed::~PostMemBed ()
{
  gBed = nullptr;
}

void PostMemBed::InstallPreMemPolicy (uint32_t CpuEarlyOptions)
{
  std::vector<uint8_t>  CpuEarly (CPU_EARLY_BLOCK_SIZE, 0);
  std::memcpy (&CpuEarly[0x24], &CpuEarlyOptions, 4);
  mPreMemTable       = BuildTable ({ { gCpuEarlyBlockGuid, CpuEarly } });
  mPreMemDescriptor  = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPreMemoryPolicyPpiGuid,
                         mPreMemTable.data () };
  Core.InstallPpi (&mPreMemDescriptor);
}

void PostMemBed::InstallPreMemBoardPolicy (const std::vector<uint8_t> &BoardMemoryBlock)
{
  mPreMemBoardTable      = BuildTable ({ { gBoardMemoryBlockGuid, BoardMemoryBlock } });
  mPreMemBoardDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                             &gPreMemoryBoardPolicyPpiGuid, mPreMemBoardTable.data () };
  Core.InstallPpi (&mPreMemBoardDescriptor);
}

void PostMemBed::BuildBoardInfoHob (uint16_t BoardId)
{
  Core.RunHost ([&] {
    EFI_HOB_GUID_TYPE  *Hob = nullptr;
    UINT16             Size = (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (BOARD_INFO_HOB_DATA));
    ASSERT_EQ ((*Core.Services ())->CreateHob (Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION, Size, (VOID **)&Hob),
               EFI_SUCCESS);
    Hob->Name = gBoardInfoHobGuid;
    auto  *Data = reinterpret_cast<BOARD_INFO_HOB_DATA *> (Hob + 1);
    std::memset (Data, 0, sizeof (*Data));
    Data->BoardId   = BoardId;
    Data->BoardKind = 0x5A;
  });
}

void PostMemBed::InstallBoardInitData (const std::vector<SSID_TABLE_ENTRY> *Table)
{
  if (Table != nullptr) {
    mSsid = *Table;
  }
  mBoardInit           = { nullptr, Table != nullptr ? mSsid.data () : nullptr };
  mBoardInitDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardInitDataPpiGuid,
                           &mBoardInit };
  Core.InstallPpi (&mBoardInitDescriptor);
}

void PostMemBed::InstallFlashAccess ()
{
  mFlash                = {};
  mFlash.Revision       = 1;
  mFlash.GetFlashRegion = GetFlashRegion;
  mFlashDescriptor      = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFlashAccessPpiGuid, &mFlash };
  Core.InstallPpi (&mFlashDescriptor);
}

void PostMemBed::InstallSettingsTokens ()
{
  mSettings           = { SetToken, GetToken };
  mSettingsDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gSettingsTokenPpiGuid,
                          &mSettings };
  Core.InstallPpi (&mSettingsDescriptor);
}

void PostMemBed::SetBoardHook (bool Present)
{
  Core.SetPcd<uint64_t> (0x04, Present ? (uint64_t)(uintptr_t)BoardHook : 0);
}

void PostMemBed::StoreAllSetup (uint8_t Mode)
{
  SetupImage  Setup;
  Setup.Set (0x34, Mode);
  StoreSetup (u"Setup", gSetupVariableGuid, Setup);
  StoreSetup (u"CpuSetup", gCpuSetupVariableGuid, SetupImage ());
  StoreSetup (u"PchSetup", gPchSetupVariableGuid, SetupImage ());
}

emu::RunResult PostMemBed::Run ()
{
  return Core.RunModule ({ ModulePath ("PlatformPolicyPostMemPei"), kModuleFile, {} });
}

POLICY_BLOCK_TABLE *PostMemBed::Policy ()
{
  return static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPostMemoryPolicyPpiGuid));
}

POLICY_BLOCK_TABLE *PostMemBed::BoardTable ()
{
  return static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPostMemoryBoardPolicyPpiGuid));
}

uint8_t *PostMemBed::Block (const EFI_GUID &Guid, POLICY_BLOCK_TABLE *Table)
{
  if (Table == nullptr) {
    Table = Policy ();
  }
  if (Table == nullptr) {
    return nullptr;
  }
  auto  *At  = reinterpret_cast<uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  auto  *End = reinterpret_cast<uint8_t *> (Table) + Table->Header.Length - Table->FreeBytes;
  while (At < End) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (At);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (EFI_GUID)) == 0) {
      return At;
    }
    if (Header->Length == 0) {
      break;
    }
    At += Header->Length;
  }
  return nullptr;
}

uint32_t PostMemBed::Field (const EFI_GUID &Guid, size_t Offset, unsigned Width)
{
  uint8_t   *At   = Block (Guid);
  uint32_t  Value = 0;
  EXPECT_NE (At, nullptr);
  if (At != nullptr) {
    std::memcpy (&Value, At + Offset, Width);
  }
  return Value;
}

uint64_t PostMemBed::Pcd (UINTN Token)
{
  const std::vector<uint8_t>  *V     = Core.Pcd (Token);
  uint64_t                    Value  = 0;
  if (V != nullptr) {
    std::memcpy (&Value, V->data (), std::min<size_t> (V->size (), 8));
  }
  return Value;
}

}  // namespace PostMemTest
