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

//
// The first version, without the authentication status.
//
typedef struct {
  EFI_GUID  FvFormat;
  VOID      *FvInfo;
  UINT32    FvInfoSize;
  EFI_GUID  *ParentFvName;
  EFI_GUID  *ParentFileName;
} EFI_PEI_FIRMWARE_VOLUME_INFO_PPI;

inline EFI_GUID gEfiPeiFirmwareVolumeInfoPpiGuid =
  { 0x49edb1c1, 0xbf21, 0x4761, { 0xbb, 0x12, 0xeb, 0x00, 0x31, 0xaa, 0xbb, 0x39 } };

inline EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid =
  { 0xea7ca24b, 0xded5, 0x4dad, { 0xa3, 0x89, 0xbf, 0x82, 0x7e, 0x8f, 0x9b, 0x38 } };

#endif
