/** @file
  A minimal PEI services table for the library tests: pool from the host
  heap (a test can make it run dry) and a PPI database.
**/
#include "TestPeiServices.h"

#include <Library/PeiServicesTablePointerLib.h>

#include <cstdlib>
#include <cstring>

// Provides a small PEI services table over two lists, the installed PPI descriptors and the pool
// blocks handed out. InstallTestPeiServices must run before code that uses the table; it zeroes
// the table first, so a service not filled in stays a null pointer. It empties the PPI list but
// not the block list, so blocks from an earlier install are still freed by ReleaseTestPeiServices.
bool  gTestPoolExhausted = false;

namespace SiliconTest {

namespace {

std::vector<const EFI_PEI_PPI_DESCRIPTOR *>  gPpis;
std::vector<void *>                          gBlocks;

EFI_STATUS EFIAPI
TestInstallPpi (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList)
{
  for (;;) {
    // Only the pointer is stored, so the caller's descriptors must outlive the database. The entry
    // carrying the terminate flag is a real PPI and is stored too.
    gPpis.push_back (PpiList);
    if ((PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return EFI_SUCCESS;
    }

    PpiList++;
  }
}

EFI_STATUS EFIAPI
TestLocatePpi (CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
               VOID **Ppi)
{
  for (const EFI_PEI_PPI_DESCRIPTOR *D : gPpis) {
    // The count drops only on a GUID match, because the comparison short-circuits: Instance 1
    // skips the first match and returns the second.
    if ((std::memcmp (D->Guid, Guid, sizeof (EFI_GUID)) == 0) && (Instance-- == 0)) {
      if (Descriptor != nullptr) {
        *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(D);
      }

      *Ppi = D->Ppi;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI
TestAllocatePool (CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer)
{
  if (gTestPoolExhausted) {
    return EFI_OUT_OF_RESOURCES;
  }

  *Buffer = std::calloc (1, Size);
  gBlocks.push_back (*Buffer);
  return EFI_SUCCESS;
}

VOID EFIAPI
TestCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  std::memmove (Destination, Source, Length);
}

VOID EFIAPI
TestSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  std::memset (Buffer, Value, Size);
}

EFI_PEI_SERVICES        gServices;
// Needs static storage because its address is handed out and used after the install returns.
CONST EFI_PEI_SERVICES  *gServicesPointer = &gServices;

}  // namespace

void
InstallTestPeiServices ()
{
  std::memset (&gServices, 0, sizeof (gServices));
  gServices.InstallPpi   = TestInstallPpi;
  gServices.LocatePpi    = TestLocatePpi;
  gServices.AllocatePool = TestAllocatePool;
  gServices.CopyMem      = TestCopyMem;
  gServices.SetMem       = TestSetMem;
  gPpis.clear ();
  gTestPoolExhausted = false;
  SetPeiServicesTablePointer (&gServicesPointer);
}

void
ReleaseTestPeiServices ()
{
  for (void *Block : gBlocks) {
    std::free (Block);
  }

  // Forgetting the freed blocks keeps a second release from freeing them again.
  gBlocks.clear ();
  gPpis.clear ();
}

const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &
InstalledPpis ()
{
  return gPpis;
}

}  // namespace SiliconTest
