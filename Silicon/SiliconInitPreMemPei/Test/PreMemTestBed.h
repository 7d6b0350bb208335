/** @file
  A machine (LP laptop or H desktop) with the PMC windows, the ACPI I/O
  block and the SPI flash model, a PEI core on it, and the pre-memory
  silicon module's image.
**/
#pragma once

#include <Devices/PchAcpiIo.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/SpiFlashImageGenerator.h>
#include <PeiTestBed.h>

#include <Library/PolicyBlockLib.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/ResetNotify.h>

#include <memory>
#include <vector>

namespace PreMemTest {

struct BedOptions {
  bool                             Desktop = false;
  emu::FlashLayout                 Layout = emu::FlashLayout::Default ();
  std::vector<emu::SpiFlashPart>   Parts{ emu::SpiFlashPart{} };
};

class PreMemBed {
public:
  explicit PreMemBed (const BedOptions &Options = BedOptions ());

  emu::PeiTestBed     Bed;
  emu::Machine        &Machine;
  emu::PchPmcWindows  &Pmc;
  emu::PchAcpiIo      &Acpi;
  emu::PchSpiFlash    &Spi;

  emu::RunResult RunEntry ();
  /// The next boot on this machine, the module's entry run again.
  emu::RunResult RebootAndRunEntry (EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION);

  template <typename T>
  T *Ppi (const EFI_GUID &Guid, UINTN Instance = 0) { return static_cast<T *> (Bed.Core.LocatePpi (Guid, Instance)); }

  /// A block for the next InstallPreMemPolicy (Block's header gets Guid
  /// and Length); returns the block's place in the table once installed.
  void AddPolicyBlock (const EFI_GUID &Guid, const void *Block, size_t Size);
  template <typename T>
  void AddPolicyBlock (const EFI_GUID &Guid, const T &Block) { AddPolicyBlock (Guid, &Block, sizeof (T)); }
  /// Installs PRE_MEMORY_POLICY_PPI with a table holding SA_MISC_EARLY_BLOCK
  /// (+0x4C := SaMiscOptions; an added one is used as given instead) and
  /// the added blocks; the notifications it causes run.
  void InstallPreMemPolicy (uint32_t SaMiscOptions = 0);
  /// A block of the installed table, or null.
  template <typename T>
  T *PolicyBlock (const EFI_GUID &Guid) { return static_cast<T *> (FindInstalledBlock (Guid)); }
  POLICY_BLOCK_TABLE *PolicyTable () const { return mTable; }
  void InstallSignal (const EFI_GUID &Guid);

  void HidePmc (bool Hide);
  /// I/O accesses at [Base, Base + 0x100) since the log was cleared (the
  /// progress-code port aside).
  size_t IoAccessesAt (uint32_t Base) const;

private:
  void *FindInstalledBlock (const EFI_GUID &Guid) const;

  std::vector<std::vector<uint8_t>>                     mPendingBlocks;
  POLICY_BLOCK_TABLE                                    *mTable = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>>               mOwned;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>>  mDescriptors;
};

}  // namespace PreMemTest
