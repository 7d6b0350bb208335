/** @file
  Test-only pre-EFI module.
**/
#include <PiPei.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/BootInRecoveryMode.h>
#include <Ppi/Capsule.h>
#include <Ppi/CpuIo.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/FirmwareVolume.h>
#include <Ppi/FirmwareVolumeInfo2.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/MpServices.h>
#include <Ppi/Pcd.h>
#include <Ppi/ProgressCode.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset.h>
#include <Ppi/Reset2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/Stall.h>
#include <Ppi/TpmInitialized.h>

extern "C" EFI_STATUS EFIAPI PeiCoreTestModuleEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  EFI_BOOT_MODE  BootMode;

  PeiServicesGetBootMode (&BootMode);
  BuildGuidHob (&gEfiPeiMasterBootModePpiGuid, 8);
  return EFI_SUCCESS;
}
