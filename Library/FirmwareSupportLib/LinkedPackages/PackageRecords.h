/** @file
  Version records of the packages linked into the boot-service modules.
  Each package's constructor library adds its record to the module's list.
**/
#ifndef PACKAGE_RECORDS_H_
#define PACKAGE_RECORDS_H_

#include <Uefi.h>
#include <Guid/ComponentVersionRecord.h>

inline constexpr GUID  gLibcPackageGuid    = { 0xA861A0CA, 0xE22C, 0x409C, { 0x85, 0x7F, 0xA2, 0x30, 0xE8, 0x93, 0x4E, 0x02 } };
inline constexpr GUID  gNetLibPackageGuid  = { 0xD888024E, 0x0588, 0x4767, { 0x97, 0x02, 0x01, 0x99, 0x7A, 0xF5, 0x90, 0xCA } };
inline constexpr GUID  gCryptoPackageGuid  = { 0x1AE64635, 0x9E80, 0x4FC0, { 0x8C, 0xE7, 0x8C, 0x45, 0xB6, 0x1E, 0xC8, 0xAE } };

inline constexpr auto  gPackageRecordP13 = MakeComponentVersionRecord (gLibcPackageGuid, 5, 0, 16200, u"p13");
inline constexpr auto  gPackageRecordP14 = MakeComponentVersionRecord (gLibcPackageGuid, 6, 0, 17243, u"p14");
inline constexpr auto  gPackageRecordP2  = MakeComponentVersionRecord (gNetLibPackageGuid, 2, 0, 11069, u"p2");
inline constexpr auto  gPackageRecordP21 = MakeComponentVersionRecord (gCryptoPackageGuid, 19, 0, 12144, u"p21");

//
// Size of the runtime pages reserved below 4 GiB by the C library's
// runtime-pages constructor.
//
#define RUNTIME_PAGES_SIZE  0x8000

#endif
