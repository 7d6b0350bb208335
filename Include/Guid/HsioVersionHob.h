/** @file
  HSIO_VERSION_HOB: built by the pre-memory silicon module the first time it
  compares the PCH's chipset HSIO table with the version the ME knows, so
  later checks in the same boot need not ask the ME again.
**/
#ifndef HSIO_VERSION_HOB_GUID_H_
#define HSIO_VERSION_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gHsioVersionHobGuid = { 0xC1392859, 0x1F65, 0x446E, { 0xB3, 0xF5, 0x84, 0x35, 0xFC, 0xC7, 0xD1, 0xC4 } };

#define HSIO_VERSION_HOB_REVISION  1

///
/// The data of HSIO_VERSION_HOB.
///
typedef struct {
  UINT8   Revision;           ///< +0x00, HSIO_VERSION_HOB_REVISION
  UINT8   Reserved[3];
  UINT16  MeVersion;          ///< +0x04, the version the ME reported
  UINT16  TableVersion;       ///< +0x06, the version of the module's table
} HSIO_VERSION_HOB_DATA;

STATIC_ASSERT (sizeof (HSIO_VERSION_HOB_DATA) == 8, "HSIO_VERSION_HOB_DATA size");
STATIC_ASSERT (OFFSET_OF (HSIO_VERSION_HOB_DATA, MeVersion) == 0x04, "HSIO_VERSION_HOB_DATA.MeVersion");
STATIC_ASSERT (OFFSET_OF (HSIO_VERSION_HOB_DATA, TableVersion) == 0x06, "HSIO_VERSION_HOB_DATA.TableVersion");

#endif
