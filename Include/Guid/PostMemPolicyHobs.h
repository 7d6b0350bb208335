/** @file
  HOBs, variables and firmware files of the post-memory platform policy:
  what it publishes (ME report filter, platform power data, flash
  protection data and its marker, Thunderbolt information), what it reads
  from earlier phases (processor and SGX HOBs, the SMRAM reserve HOB) and
  the variables and files it looks up.
**/
#ifndef POST_MEM_POLICY_HOBS_GUID_H_
#define POST_MEM_POLICY_HOBS_GUID_H_

#include <Uefi.h>

//
// Published HOBs.
//
inline EFI_GUID gMeReportFilterHobGuid        = { 0xACC8E1E4, 0x9F9F, 0x4E40, { 0xA5, 0x7E, 0xF9, 0x9E, 0x52, 0xF3, 0x4C, 0xA5 } };
inline EFI_GUID gPlatformPowerInfoHobGuid     = { 0xE255AA36, 0x3374, 0x4774, { 0x81, 0x97, 0xC7, 0x4E, 0x2B, 0x06, 0x26, 0x5B } };
inline EFI_GUID gFlashProtectionDataHobGuid   = { 0x66F0C42D, 0x0D0E, 0x4C23, { 0x93, 0xC0, 0x2D, 0x52, 0x95, 0xDC, 0x5E, 0x21 } };
inline EFI_GUID gFlashProtectionMarkerHobGuid = { 0x7C028F68, 0xB085, 0x496C, { 0xB1, 0xD0, 0xB9, 0xD1, 0x2A, 0xCA, 0x9E, 0xFA } };
inline EFI_GUID gThunderboltInfoHobGuid       = { 0x74A81EAA, 0x033C, 0x4783, { 0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7 } };

#define ME_REPORT_FILTER_HOB_DATA_SIZE       12
#define PLATFORM_POWER_INFO_HOB_DATA_SIZE    0x17
#define FLASH_PROTECTION_DATA_HOB_DATA_SIZE  0x300
#define FLASH_PROTECTION_MARKER_DATA_SIZE    4
#define THUNDERBOLT_INFO_HOB_DATA_SIZE       0x53

/// The embedded-controller routine whose address CPU_FLASH_GUARD_BLOCK +0x48
/// carries: (operation, command byte, data byte, where a byte read goes).
#define FLASH_GUARD_EC_SEND_COMMAND  1
#define FLASH_GUARD_EC_WRITE_DATA    2
#define FLASH_GUARD_EC_READ_DATA     3
typedef EFI_STATUS (EFIAPI *FLASH_GUARD_EC_COMMAND)(IN UINT32 Operation, IN UINT8 Command, IN UINT8 Data, OUT UINT8 *Result);

//
// HOBs of earlier phases.
//
inline EFI_GUID gCpuRatioOverrideHobGuid      = { 0x94567C6F, 0xF7A9, 0x4229, { 0x13, 0x30, 0xFE, 0x11, 0xCC, 0xAB, 0x3A, 0x11 } };
inline EFI_GUID gSgxLaunchHobGuid             = { 0x51F30CAA, 0x6F0B, 0x4460, { 0x8A, 0x67, 0x91, 0x93, 0xF0, 0xF7, 0xD6, 0xF3 } };
/// SMRAM reserve HOB: UINT32 region count at HOB +0x18, 32-byte descriptors from +0x20.
inline EFI_GUID gEfiSmmPeiSmramMemoryReserveGuid = { 0x6DADF1D1, 0xD4CC, 0x4910, { 0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D } };

//
// Variables.
//
#define ME_SETUP_VARIABLE_NAME      u"MeSetup"
#define ME_SETUP_EXTRA_NAME         u"MeSetupStorage"
#define ME_SETUP_EXTRA_SIZE         26
#define SGX_POLICY_VARIABLE_NAME    u"SgxPolicyUpdate"
#define TBT_HOST_ROUTER_STATUS_NAME u"TbtHRStatusVar"
inline EFI_GUID gMeSetupExtraVariableGuid     = { 0xAF013532, 0xC828, 0x4FBD, { 0x20, 0xAE, 0xFE, 0xE6, 0xAF, 0xBE, 0xDD, 0x4E } };
inline EFI_GUID gSgxPolicyVariableGuid        = { 0xACDC5EEE, 0x9014, 0x4DA4, { 0x82, 0x0F, 0xD4, 0x3B, 0x78, 0x01, 0x0E, 0xC3 } };
inline EFI_GUID gTbtHostRouterStatusGuid      = { 0xBA1D893B, 0x803E, 0x4B26, { 0xA3, 0xDE, 0x58, 0x57, 0x03, 0xFF, 0x7B, 0xD6 } };

//
// Firmware files.
//
inline EFI_GUID gGraphicsOptionFileGuid       = { 0x7E175642, 0xF3AD, 0x490A, { 0x9F, 0x8A, 0x2E, 0x9F, 0xC6, 0x93, 0x3D, 0xDD } };
inline EFI_GUID gGraphicsVbtFileGuid          = { 0x52BF7D53, 0x79CF, 0x4555, { 0xA5, 0x17, 0x1E, 0x8B, 0xB3, 0x04, 0x23, 0x32 } };
/// The flash-protection module for the 0x3E host-bridge family, and for the others.
inline EFI_GUID gFlashProtectionModule3EGuid  = { 0x7AF6F648, 0xB261, 0x42F5, { 0xA6, 0x32, 0xEC, 0x91, 0x54, 0x14, 0x32, 0xC1 } };
inline EFI_GUID gFlashProtectionModuleGuid    = { 0x7934156D, 0xCFCE, 0x460E, { 0x92, 0xF5, 0xA0, 0x79, 0x09, 0xA5, 0x9E, 0xCA } };
#define FLASH_PROTECTION_MODULE_VOLUME  0xFFE60000U

#endif
