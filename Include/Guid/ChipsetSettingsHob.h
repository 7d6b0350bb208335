/** @file
  CHIPSET_SETTINGS_HOB, built by the post-memory silicon module's PCH
  sequence from the PCH policy blocks for later phases: 0x670 data bytes,
  zeroed, then filled field by field (offsets below are from the start of
  the data; add 0x18 for the offset from the HOB's start).  Its flash
  protected-range entries are five 8-byte entries 0x5B8 bytes into the
  data, which the post-memory policy module clears on recovery boots.

  PCIE_DEVICE_TABLE_HOB: a byte copy of the PCI Express device table the
  root-port policy points to (24-byte entries up to the first whose device
  id is 0).
**/
#ifndef CHIPSET_SETTINGS_HOB_GUID_H_
#define CHIPSET_SETTINGS_HOB_GUID_H_

#include <PiPei.h>

inline EFI_GUID gChipsetSettingsHobGuid = { 0x524ED3CA, 0xB250, 0x49F5, { 0x94, 0xD9, 0xA2, 0xBA, 0xFF, 0xC7, 0x0E, 0x14 } };

inline EFI_GUID gPcieDeviceTableHobGuid = { 0xB3E123D0, 0x7A1E, 0x4DB4, { 0xAF, 0x66, 0xBE, 0xD4, 0x1E, 0x9C, 0x66, 0x38 } };

#define CHIPSET_SETTINGS_HOB_DATA_SIZE        0x670

//
// Fields of the data (bit fields keep the other bits of their dword).
//
#define CHIPSET_SETTINGS_SSID_OPTION          0x018     ///< bit 0
#define CHIPSET_SETTINGS_INTERRUPT_COUNT      0x01C     ///< UINT8
#define CHIPSET_SETTINGS_INTERRUPT_OPTION     0x01D     ///< UINT8
#define CHIPSET_SETTINGS_INTERRUPT_TABLE      0x020     ///< 0x100 bytes
#define CHIPSET_SETTINGS_SERIAL_IO_MODES      0x120     ///< 11 bytes
#define CHIPSET_SETTINGS_SERIAL_IO_OPTION     0x12B     ///< UINT8
#define CHIPSET_SETTINGS_SERIAL_IO_FLAGS      0x12C     ///< bits 0-2
#define CHIPSET_SETTINGS_ROOT_PORTS           0x130     ///< 24 x 44 bytes
#define CHIPSET_SETTINGS_ROOT_PORT_OPTION     0x550     ///< bit 0
#define CHIPSET_SETTINGS_THERMAL              0x554     ///< bits 0-1
#define CHIPSET_SETTINGS_STORAGE              0x558     ///< bits 0-7
#define CHIPSET_SETTINGS_CAMERA               0x55C     ///< bits 0-1
#define CHIPSET_SETTINGS_LOCK_DOWN            0x560     ///< bits 0-4
#define CHIPSET_SETTINGS_P2SB                 0x564     ///< bits 0 and 2
#define CHIPSET_SETTINGS_HDAUDIO              0x568     ///< bits 0-4
#define CHIPSET_SETTINGS_HDAUDIO_VALUE        0x56C     ///< UINT32
#define CHIPSET_SETTINGS_SATA                 0x570     ///< bits 0-1
#define CHIPSET_SETTINGS_SATA_PORTS           0x574     ///< 0x20 bytes
#define CHIPSET_SETTINGS_SATA_REMAP           0x594     ///< 0x24 bytes
#define CHIPSET_SETTINGS_FLASH_RANGES         0x5B8     ///< 0x28 bytes
#define CHIPSET_SETTINGS_MISC                 0x5E0     ///< bit 0
#define CHIPSET_SETTINGS_SMBUS_OPTION         0x5E7     ///< UINT8
#define CHIPSET_SETTINGS_SMBUS_TABLE          0x5E8     ///< 0x80 bytes
#define CHIPSET_SETTINGS_USB_DISABLES         0x668     ///< bit 0 override, bits 1-16 USB2, 17-26 USB3
#define CHIPSET_SETTINGS_BIOS_CONTROL         0x66C     ///< bit 0
#define CHIPSET_SETTINGS_FLASH_RANGE_COUNT    5
#define FLASH_RANGE_PROTECTION_ENABLES        (BIT0 | BIT1)

typedef struct {
  UINT32  Flags;          ///< bits 0-1: the range's protection enables
  UINT16  Base;
  UINT16  Limit;
} FLASH_PROTECTED_RANGE;

STATIC_ASSERT (sizeof (FLASH_PROTECTED_RANGE) == 8, "FLASH_PROTECTED_RANGE size");
STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) + CHIPSET_SETTINGS_FLASH_RANGES == 0x5D0, "flash ranges from the HOB's start");

#endif
