/** @file
  Root include of pre-EFI (PEI) modules: the UEFI base types and the PI
  pre-EFI definitions.
**/
#ifndef PI_PEI_H_
#define PI_PEI_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiHob.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiPeiCis.h>
#include <Pi/PiStatusCode.h>

#endif
