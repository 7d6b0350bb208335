/** @file
  GUIDs of the PCH policy blocks of the post-memory policy table that the
  silicon support library reads.
**/
#ifndef PCH_POLICY_BLOCKS_GUID_H_
#define PCH_POLICY_BLOCKS_GUID_H_

#include <Uefi.h>

/// PCH_GENERAL_BLOCK (0x20 bytes); +0x1C bit 2 is read by PchGeneralBit2IsSet.
inline EFI_GUID  gPchGeneralBlockGuid = {
  0xB3A61210, 0x1CD3, 0x4797, { 0x8E, 0xE6, 0xD3, 0x42, 0x9C, 0x4F, 0x17, 0xBD }
};

/// PCH_PM_BLOCK (0x2C bytes); +0x24 bit 14 is read by ReadPchPmOptionBit14.
inline EFI_GUID  gPchPmBlockGuid = {
  0x93826157, 0xDC85, 0x4E34, { 0xAE, 0xD9, 0x6E, 0xA1, 0x0D, 0xF9, 0xE3, 0xA7 }
};

#endif
