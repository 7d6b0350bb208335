/** @file
  Processor and cache description records the post-memory silicon module
  leaves at the end of PEI for the later phase that publishes the
  firmware's processor and cache tables.  Each HOB holds a fixed record in
  the manner of an SMBIOS structure followed by its string set: every
  string with its NUL, then one more NUL (two when there is no string).
  String fields hold the 1-based number of their string.
**/
#ifndef PROCESSOR_INFO_HOBS_GUID_H_
#define PROCESSOR_INFO_HOBS_GUID_H_

#include <Uefi.h>

inline EFI_GUID gProcessorInfoHobGuid = { 0xE6D73D92, 0xFF56, 0x4146, { 0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71 } };
inline EFI_GUID gCacheInfoHobGuid     = { 0xD805B74E, 0x1460, 0x4755, { 0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7 } };

#pragma pack(push, 1)

///
/// PROCESSOR_INFO_HOB record; strings "Intel(R) Corporation" (1) and the
/// processor version (2) follow it.
///
typedef struct {
  UINT16  PackageCount;
  UINT16  PackageIndex;
  UINT8   ProcessorType;           ///< 3: central processor
  UINT16  ProcessorFamily;         ///< by brand prefix; 1 when none matches
  UINT8   Manufacturer;            ///< string 1
  UINT32  Signature;               ///< CPUID leaf 1 EAX
  UINT32  FeatureFlags;            ///< CPUID leaf 1 EDX
  UINT8   Version;                 ///< string 2
  UINT8   Voltage;                 ///< 0x80 | tenths of a volt
  UINT16  ExternalClockMhz;
  UINT16  CurrentSpeedMhz;
  UINT8   Status;
  UINT8   Upgrade;
  UINT16  CoreCount;
  UINT16  EnabledCoreCount;
  UINT16  ThreadCount;
  UINT16  Characteristics;
} PROCESSOR_INFO_RECORD;

///
/// CACHE_INFO_HOB record; the cache name ("L1 Cache" ...) follows it.
///
typedef struct {
  UINT16  PackageIndex;
  UINT16  CacheCount;              ///< cache records of the package
  UINT8   Name;                    ///< string 1
  UINT16  Configuration;           ///< level - 1, enabled, write-back
  UINT16  MaximumSize;             ///< KB, or 64 KB units with bit 15 set
  UINT16  InstalledSize;
  UINT16  SupportedSramType;
  UINT16  CurrentSramType;
  UINT8   Speed;
  UINT8   ErrorCorrection;
  UINT8   SystemCacheType;
  UINT8   Associativity;
} CACHE_INFO_RECORD;

#pragma pack(pop)

static_assert (sizeof (PROCESSOR_INFO_RECORD) == 32, "PROCESSOR_INFO_RECORD size");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, ProcessorFamily) == 0x05, "family");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Signature) == 0x08, "signature");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, FeatureFlags) == 0x0C, "feature flags");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Version) == 0x10, "version");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Voltage) == 0x11, "voltage");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, ExternalClockMhz) == 0x12, "external clock");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, CurrentSpeedMhz) == 0x14, "current speed");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Status) == 0x16, "status");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Upgrade) == 0x17, "upgrade");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, CoreCount) == 0x18, "core count");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, EnabledCoreCount) == 0x1A, "enabled cores");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, ThreadCount) == 0x1C, "thread count");
static_assert (OFFSET_OF (PROCESSOR_INFO_RECORD, Characteristics) == 0x1E, "characteristics");

static_assert (sizeof (CACHE_INFO_RECORD) == 19, "CACHE_INFO_RECORD size");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, Name) == 0x04, "name");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, Configuration) == 0x05, "configuration");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, MaximumSize) == 0x07, "maximum size");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, InstalledSize) == 0x09, "installed size");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, SupportedSramType) == 0x0B, "supported SRAM");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, CurrentSramType) == 0x0D, "current SRAM");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, Speed) == 0x0F, "speed");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, ErrorCorrection) == 0x10, "error correction");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, SystemCacheType) == 0x11, "system cache type");
static_assert (OFFSET_OF (CACHE_INFO_RECORD, Associativity) == 0x12, "associativity");

#endif
