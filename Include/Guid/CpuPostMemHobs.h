/** @file
  HOBs the post-memory processor steps build or read: the CPU
  initialisation record (trace buffers), the power-management
  configuration and the S3 resume record (the trusted-execution record is
  Guid/TxtInfoHob.h).
**/
#ifndef CPU_POST_MEM_HOBS_GUID_H_
#define CPU_POST_MEM_HOBS_GUID_H_

#include <Uefi.h>

inline EFI_GUID gCpuInitInfoHobGuid = { 0x3972D4C1, 0xF206, 0x463F, { 0x80, 0xA4, 0xD9, 0x62, 0x79, 0x0A, 0xE5, 0x49 } };
inline EFI_GUID gCpuS3DataHobGuid   = { 0x7682BBEF, 0xB0B6, 0x4939, { 0xAE, 0x66, 0x1B, 0x3D, 0xF2, 0xF6, 0xAA, 0xF3 } };
inline EFI_GUID gCpuPmConfigHobGuid = { 0x266E31CC, 0x13C5, 0x4807, { 0xB9, 0xDC, 0x39, 0xA6, 0xBA, 0x88, 0xFF, 0x1A } };
/// The S3 resume page in SMRAM starts with this GUID.
inline EFI_GUID gCpuS3ResumePageGuid = { 0x5848FD2D, 0xD6AF, 0x474B, { 0x82, 0x75, 0x95, 0xDD, 0xE7, 0x0A, 0xE8, 0x23 } };

#define CPU_INIT_INFO_HOB_DATA_SIZE   0x208
#define CPU_S3_DATA_HOB_DATA_SIZE     0x48
#define CPU_PM_CONFIG_HOB_DATA_SIZE   0x30

// CPU_PM_CONFIG_HOB data offsets.
#define CPU_PM_CONFIG_FLAGS           0x08     ///< UINT32 address of the flag word
#define CPU_PM_CONFIG_PM_DATA         0x10     ///< UINT64 address of CPU_PM_DATA
#define CPU_PM_CONFIG_MARKER          0x18     ///< UINT32 address of the marker byte
#define CPU_PM_CONFIG_PSTATES         0x20     ///< UINT32 address of the P-state area
#define CPU_PM_CONFIG_MISC            0x28     ///< bit 0: MSR 0x1AA bit 10 as found

#endif
