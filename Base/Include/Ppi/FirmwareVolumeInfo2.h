/** @file
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI: announces a firmware volume to the
  PEI core.
**/
#ifndef PPI_FIRMWARE_VOLUME_INFO2_H_
#define PPI_FIRMWARE_VOLUME_INFO2_H_

#include <PiPei.h>

typedef struct {
  EFI_GUID  FvFormat;
  VOID      *FvInfo;
  UINT32    FvInfoSize;
  EFI_GUID  *ParentFvName;
  EFI_GUID  *ParentFileName;
  UINT32    AuthenticationStatus;
} EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI;

inline EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid =
  { 0xea7ca24b, 0xded5, 0x4dad, { 0xa3, 0x89, 0xbf, 0x82, 0x7e, 0x8f, 0x9b, 0x38 } };

#endif
