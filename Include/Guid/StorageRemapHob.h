/** @file
  STORAGE_REMAP_HOB: built by the post-memory silicon module's PCH sequence
  for later phases.  It tells, per PCI Express root port, how wide a link
  the SATA controller's storage remapping may take over, the kind of
  storage found behind ports the remap hardware would not take, and the
  cycle router of each root-port controller.
**/
#ifndef STORAGE_REMAP_HOB_GUID_H_
#define STORAGE_REMAP_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gStorageRemapHobGuid = { 0xC682F3F4, 0x2F46, 0x495E, { 0x98, 0xAA, 0x43, 0x14, 0x4B, 0xA5, 0xA4, 0x85 } };

#define STORAGE_REMAP_HOB_REVISION     1
#define STORAGE_REMAP_ROOT_PORTS       24
#define STORAGE_REMAP_CONTROLLERS      6
#define STORAGE_REMAP_NO_ROUTER        99

///
/// The data of STORAGE_REMAP_HOB (byte-packed).
///
#pragma pack(push, 1)
typedef struct {
  UINT8  Revision;                                   ///< +0x00, STORAGE_REMAP_HOB_REVISION
  UINT8  Width[STORAGE_REMAP_ROOT_PORTS];            ///< +0x01, 1 = x1, 2 = x2, 4 = x4, 0 = none
  UINT8  StorageType[STORAGE_REMAP_ROOT_PORTS];      ///< +0x19, for ports the remap hardware refused
  UINT8  CycleRouter[STORAGE_REMAP_CONTROLLERS];     ///< +0x31, 99 = none or not enabled
} STORAGE_REMAP_HOB_DATA;
#pragma pack(pop)

STATIC_ASSERT (sizeof (STORAGE_REMAP_HOB_DATA) == 0x37, "STORAGE_REMAP_HOB_DATA size");
STATIC_ASSERT (OFFSET_OF (STORAGE_REMAP_HOB_DATA, Width) == 0x01, "STORAGE_REMAP_HOB_DATA.Width");
STATIC_ASSERT (OFFSET_OF (STORAGE_REMAP_HOB_DATA, StorageType) == 0x19, "STORAGE_REMAP_HOB_DATA.StorageType");
STATIC_ASSERT (OFFSET_OF (STORAGE_REMAP_HOB_DATA, CycleRouter) == 0x31, "STORAGE_REMAP_HOB_DATA.CycleRouter");

#endif
