/*
 * Builds the simulated machine that tests of the pre-memory silicon module run on, and feeds the
 * module its policy. Blocks queued one at a time are packed into a single contiguous table at the
 * next install, which publishes the table as a PPI and then runs the notifications waiting on it.
 * A test that wants its own blocks must therefore queue them before installing. Lookups afterwards
 * read the last table installed, whose memory the bed owns.
 */
#include "PreMemTestBed.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/PreMemoryPolicy.h>

#include <cstdlib>
#include <cstring>

namespace PreMemTest {

namespace {

std::string ModulePath ()
{
  const char  *Path = std::getenv ("FW_MODULE_SiliconInitPreMemPei");
  return Path ? Path : "";
}

constexpr EFI_GUID kFileName = { 0x3F1B5C2A, 0x77D0, 0x4E61, { 0x9A, 0x42, 0x15, 0x0C, 0x6B, 0x83, 0x20, 0x11 } };

}  // namespace

// The reference members bind to the machine inside Bed, so Bed has to stay declared ahead of them
// in the class.
PreMemBed::PreMemBed (const BedOptions &Options)
  : Bed (Options.Desktop ? emu::MachineDescription::KabyLakeHDesktop () : emu::MachineDescription::KabyLakeULaptop ()),
    Machine (Bed.Machine),
    Pmc (Bed.Machine.Add<emu::PchPmcWindows> ()),
    Acpi (Bed.Machine.Add<emu::PchAcpiIo> ()),
    Spi (Bed.Machine.Add<emu::PchSpiFlash> (!Options.Desktop, emu::BuildFlashImage (Options.Layout), Options.Parts))
{
  // The module programs the SPI BAR itself.
  Spi.Function ()->Set32 (0x10, 0);
  Spi.Function ()->Set16 (0x04, 0);
}

emu::RunResult PreMemBed::RunEntry ()
{
  return Bed.Core.RunModule ({ ModulePath (), kFileName, {} });
}

emu::RunResult PreMemBed::RebootAndRunEntry (EFI_BOOT_MODE BootMode)
{
  emu::PeiCoreConfig  Config;
  Config.BootMode = BootMode;
  Bed.Reboot (Config);
  return RunEntry ();
}

// Works on a copy, so the caller's block keeps its own header. Size must cover at least the header
// and fit in 16 bits; the revision is taken as the caller set it.
void PreMemBed::AddPolicyBlock (const EFI_GUID &Guid, const void *Block, size_t Size)
{
  std::vector<uint8_t>  Bytes ((const uint8_t *)Block, (const uint8_t *)Block + Size);
  auto  *Header   = reinterpret_cast<POLICY_BLOCK_HEADER *> (Bytes.data ());
  Header->Guid    = Guid;
  Header->Length  = (UINT16)Size;
  mPendingBlocks.push_back (std::move (Bytes));
}

void PreMemBed::InstallPreMemPolicy (uint32_t SaMiscOptions)
{
  // An added SA_MISC_EARLY_BLOCK takes the place of the bed's own.
  bool  OwnSaMisc = true;
  for (const auto &Block : mPendingBlocks) {
    // Once one queued block matches, the flag stays false whatever follows.
    OwnSaMisc = OwnSaMisc && std::memcmp (Block.data () + OFFSET_OF (POLICY_BLOCK_HEADER, Guid), &gSaMiscEarlyBlockGuid,
                                         sizeof (EFI_GUID)) != 0;
  }
  size_t  Size = POLICY_BLOCK_TABLE_HEADER_SIZE + (OwnSaMisc ? SA_MISC_EARLY_BLOCK_SIZE : 0);
  for (const auto &Block : mPendingBlocks) {
    Size += Block.size ();
  }
  auto    Bytes = std::make_unique<uint8_t[]> (Size);
  std::memset (Bytes.get (), 0, Size);
  auto  *Table = reinterpret_cast<POLICY_BLOCK_TABLE *> (Bytes.get ());
  Table->Header.Length = (UINT16)Size;
  Table->BlockCount    = (UINT32)((OwnSaMisc ? 1 : 0) + mPendingBlocks.size ());
  size_t  Offset = POLICY_BLOCK_TABLE_HEADER_SIZE;
  if (OwnSaMisc) {
    auto  *Block = reinterpret_cast<SA_MISC_EARLY_BLOCK *> (Bytes.get () + Offset);
    Block->Header.Guid     = gSaMiscEarlyBlockGuid;
    Block->Header.Length   = SA_MISC_EARLY_BLOCK_SIZE;
    Block->Header.Revision = SA_MISC_EARLY_BLOCK_REVISION;
    Block->Reserved4C      = SaMiscOptions;
    Offset += SA_MISC_EARLY_BLOCK_SIZE;
  }
  for (const auto &Pending : mPendingBlocks) {
    std::memcpy (Bytes.get () + Offset, Pending.data (), Pending.size ());
    Offset += Pending.size ();
  }
  // The next install starts from an empty queue; blocks are not carried over.
  mPendingBlocks.clear ();
  mTable = Table;

  auto  D = std::make_unique<EFI_PEI_PPI_DESCRIPTOR> ();
  D->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  D->Guid  = &gPreMemoryPolicyPpiGuid;
  D->Ppi   = Table;
  // Moving the unique_ptr leaves the heap buffer where it is, so mTable and the descriptor's Ppi
  // remain valid.
  mOwned.push_back (std::move (Bytes));
  Bed.Core.InstallPpi (D.get ());
  mDescriptors.push_back (std::move (D));
  Bed.Core.RunPendingNotifications ();
}

// Returns a pointer into the live table, so writes through it change the installed policy. With
// duplicate GUIDs the first block wins.
void *PreMemBed::FindInstalledBlock (const EFI_GUID &Guid) const
{
  if (mTable == nullptr) {
    return nullptr;
  }
  uint8_t  *Base   = reinterpret_cast<uint8_t *> (mTable);
  size_t   Offset  = POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (UINT32 i = 0; i < mTable->BlockCount; i++) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (Base + Offset);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (Guid)) == 0) {
      return Header;
    }
    Offset += Header->Length;
  }
  return nullptr;
}

void PreMemBed::InstallSignal (const EFI_GUID &Guid)
{
  Bed.Core.InstallSignalPpi (Guid);
  Bed.Core.RunPendingNotifications ();
}

void PreMemBed::HidePmc (bool Hide)
{
  Machine.FindPciFunction (0, 31, 2)->SetHidden (Hide);
}

size_t PreMemBed::IoAccessesAt (uint32_t Base) const
{
  size_t  Count = 0;
  for (const auto &A : Machine.Log ()) {
    // With Base 0x1800, an access at 0x18FF counts and one at 0x1900 does not.
    if (A.Kind == emu::Space::Io && A.Address >= Base && A.Address < Base + 0x100 && A.Address != 0x80) {
      Count++;
    }
  }
  return Count;
}

}  // namespace PreMemTest
