/** @file
  What the PEI core tests and their test-only module share: the scenario
  variable, the PPIs and HOBs the module uses, and the progress codes it
  writes to port 0x80 as its event log.
**/
#ifndef PEI_CORE_TEST_MODULE_H_
#define PEI_CORE_TEST_MODULE_H_

#include <PiPei.h>

// Variable "PeiCoreTestScenario" (one byte) in this GUID selects what the
// module does.
inline EFI_GUID gPeiCoreTestGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x01 } };
inline EFI_GUID gPeiCoreTestPpiAGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x0a } };
inline EFI_GUID gPeiCoreTestPpiBGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x0b } };
inline EFI_GUID gPeiCoreTestHobGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x20 } };
// The module's results: a GUID HOB of PEI_CORE_TEST_RESULT_COUNT UINT32s.
inline EFI_GUID gPeiCoreTestResultGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x30 } };
#define PEI_CORE_TEST_RESULT_COUNT  16

enum {
  PeiCoreTestNotify    = 1,
  PeiCoreTestHobs      = 2,
  PeiCoreTestBootMode  = 3,
  PeiCoreTestReset     = 4,
  PeiCoreTestResetPpi  = 5,
  PeiCoreTestMemory    = 6,
  PeiCoreTestVariables = 7,
  PeiCoreTestFvInfo    = 8,
};

// Progress codes (16-bit writes to port 0x80).
#define PCT_ENTRY                 0x0100
#define PCT_AFTER_NOTIFY          0x0101
#define PCT_AFTER_INSTALL         0x0102
#define PCT_ENTRY_END             0x0103
#define PCT_CALLBACK_A            0x0110
#define PCT_DISPATCH_A            0x0111
#define PCT_CALLBACK_B            0x0112
#define PCT_WRONG_DESCRIPTOR      0x01E0
#define PCT_AFTER_RESET           0x04EE
#define PCT_MEMORY_CALLBACK       0x0610

// The flash volume scenario 8 announces, and the file it looks for there.
#define PCT_FLASH_VOLUME          0xFFE00000
inline EFI_GUID gPeiCoreTestFileGuid = { 0x3f6b7a10, 0x5c2e, 0x4d8a, { 0x9b, 0x11, 0x70, 0x2c, 0x4e, 0x19, 0xa3, 0x40 } };

#define PCT_TOKEN_WATCHDOG        0x109      // UINT8
#define PCT_TOKEN_MEMORY_FUNCTION 6          // UINT32
#define PCT_TOKEN_CPU_PAD         0x9E       // BOOLEAN
#define PCT_TOKEN_BOARD_WORD      5          // pointer, 8 bytes
#define PCT_TOKEN_MISSING         0x777

#endif
