/** @file
  PLATFORM_WATCHDOG_PPI: six operations on the PCH watchdog control
  register (ACPI I/O base + 0x54), no This argument.
**/
#ifndef PLATFORM_WATCHDOG_PPI_H_
#define PLATFORM_WATCHDOG_PPI_H_

#include <PiPei.h>

inline EFI_GUID gPlatformWatchdogPpiGuid = { 0xF38D1338, 0xAF7A, 0x4FB6, { 0x91, 0xDB, 0x1A, 0x9C, 0x21, 0x83, 0x57, 0x0D } };

/// Arm: 1 to 1023 seconds; EFI_INVALID_PARAMETER otherwise (register untouched).
typedef EFI_STATUS (EFIAPI *PLATFORM_WATCHDOG_ARM)(IN UINT32 TimeoutSeconds);
typedef BOOLEAN    (EFIAPI *PLATFORM_WATCHDOG_QUERY)(VOID);
typedef VOID       (EFIAPI *PLATFORM_WATCHDOG_ACTION)(VOID);

typedef struct {
  PLATFORM_WATCHDOG_ARM     Arm;           // slot 0
  PLATFORM_WATCHDOG_QUERY   ReadExpiry;    // slot 1: bit 23
  PLATFORM_WATCHDOG_ACTION  Disable;       // slot 2
  PLATFORM_WATCHDOG_ACTION  ExpectReset;   // slot 3
  PLATFORM_WATCHDOG_QUERY   IsRequested;   // slot 4: bits 16-21
  PLATFORM_WATCHDOG_QUERY   IsRunning;     // slot 5: bit 14
} PLATFORM_WATCHDOG_PPI;

// Watchdog control register bits.
#define WDT_TIMEOUT_MASK        0x3FFU
#define WDT_RUNNING             BIT14
#define WDT_ARM_BITS            0xE000U
#define WDT_REQUEST_MASK        0x3F0000U
#define WDT_RESET_UNEXPECTED    BIT22
#define WDT_EXPIRED             BIT23
#define WDT_RELOAD              BIT31

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (PLATFORM_WATCHDOG_PPI) == 24, "PLATFORM_WATCHDOG_PPI size");
STATIC_ASSERT (OFFSET_OF (PLATFORM_WATCHDOG_PPI, IsRunning) == 20, "PLATFORM_WATCHDOG_PPI.IsRunning");
#endif

#endif
