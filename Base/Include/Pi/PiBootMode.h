/** @file
  Boot modes of the PI pre-EFI phase.
**/
#ifndef PI_BOOT_MODE_H_
#define PI_BOOT_MODE_H_

#include <Base.h>

/* Defines the boot mode as a 32-bit number with its PI codes. The codes are separate values and
   not flags, so compare them whole: 0x03 is a mode of its own, not 0x01 combined with 0x02. */
typedef UINT32  EFI_BOOT_MODE;

#define BOOT_WITH_FULL_CONFIGURATION                  0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION               0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES        0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS                    0x04
#define BOOT_ON_S4_RESUME                             0x05
#define BOOT_ON_S5_RESUME                             0x06
#define BOOT_WITH_MFG_MODE_SETTINGS                   0x07
#define BOOT_ON_S2_RESUME                             0x10
#define BOOT_ON_S3_RESUME                             0x11
#define BOOT_ON_FLASH_UPDATE                          0x12
#define BOOT_IN_RECOVERY_MODE                         0x20

#endif
