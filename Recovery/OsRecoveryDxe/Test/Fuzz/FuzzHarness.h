/** @file
  What the recovery module's fuzz targets share: a fresh boot-service
  emulator for every input, with the module's service-table globals
  pointing at it, and the path check their promises make of what the module
  reads from outside.
**/
#ifndef FUZZ_HARNESS_H_
#define FUZZ_HARNESS_H_

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <DxeEmulator.h>

#include <string>

namespace fw::fuzz {

// Resets the emulator (every handle, pool block and page of the last input
// is gone) and points gBS, gRT, gST and gImageHandle at it.
inline void
FreshBootServices ()
{
  fw::Dxe ().Reset ();
  gBS          = fw::Dxe ().BootServices ();
  gRT          = fw::Dxe ().RuntimeServices ();
  gST          = fw::Dxe ().SystemTable ();
  gImageHandle = fw::Dxe ().CoreImageHandle ();
}

// True when Path, split at '\' and '/', has a "." or ".." component.
inline bool
HasDotComponent (const std::string &Path)
{
  for (size_t Start = 0; Start <= Path.size (); ) {
    size_t       End  = Path.find_first_of ("\\/", Start);
    std::string  Part = Path.substr (Start, (End == std::string::npos) ? std::string::npos : End - Start);
    if ((Part == ".") || (Part == "..")) {
      return true;
    }
    if (End == std::string::npos) {
      break;
    }
    Start = End + 1;
  }
  return false;
}

}  // namespace fw::fuzz

#endif
