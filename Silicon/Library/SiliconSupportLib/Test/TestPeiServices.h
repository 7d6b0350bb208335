/** @file
  Minimal PEI services for the library tests.
**/
#pragma once

#include <PiPei.h>

#include <vector>

extern bool  gTestPoolExhausted;

namespace SiliconTest {

/// Installs a fresh table (empty PPI database, pool available).
void InstallTestPeiServices ();

/// Frees every pool block handed out (the pre-EFI FreePool keeps them).
void ReleaseTestPeiServices ();

const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &InstalledPpis ();

}  // namespace SiliconTest
