/** @file
  Interfaces of the small module images the emulator's own tests load.
**/
#ifndef DXE_TEST_MODULES_H_
#define DXE_TEST_MODULES_H_

#include <Uefi.h>

// Installed on its image handle by each of the two images that link
// DxeTestCounterLib; it reports that image's view of the library's global.
#define DXE_TEST_GLOBALS_PROTOCOL_GUID \
  { 0x5d0b3c1e, 0x8f0a, 0x4e61, { 0x9a, 0x4c, 0x31, 0x7e, 0x20, 0x55, 0xb9, 0x02 } }
inline EFI_GUID gDxeTestGlobalsProtocolGuid = DXE_TEST_GLOBALS_PROTOCOL_GUID;

typedef struct {
  UINTN              (EFIAPI *Bump)(VOID);          // adds one to the library's counter, returns it
  UINTN              (EFIAPI *Value)(VOID);
  VOID               *(EFIAPI *CounterAddress)(VOID);
  EFI_HANDLE         (EFIAPI *ImageHandle)(VOID);   // the image's gImageHandle
  EFI_BOOT_SERVICES  *(EFIAPI *BootServices)(VOID); // the image's gBS
} DXE_TEST_GLOBALS_PROTOCOL;

// Vendor GUID of the variables the test modules write to report what ran.
#define DXE_TEST_VARIABLE_GUID \
  { 0x2b9e6a40, 0x1c77, 0x4a0e, { 0xb3, 0x5d, 0x6e, 0x81, 0x0f, 0x2c, 0x44, 0xd7 } }
inline EFI_GUID gDxeTestVariableGuid = DXE_TEST_VARIABLE_GUID;

// Installed (interface inside the image) by DxeTestFailingModule before its
// entry point fails.
#define DXE_TEST_LEFTOVER_PROTOCOL_GUID \
  { 0x77c2e0a9, 0x3b1f, 0x4d58, { 0x8e, 0x06, 0xa4, 0x1b, 0x92, 0x6d, 0x30, 0xee } }
inline EFI_GUID gDxeTestLeftoverProtocolGuid = DXE_TEST_LEFTOVER_PROTOCOL_GUID;

#endif
