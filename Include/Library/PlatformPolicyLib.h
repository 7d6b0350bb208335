/** @file
  The library both platform policy modules link.

  ClearRecoveryFlashRanges: an end-of-PEI routine (the post-memory policy
  module registers it) that, in a recovery boot, removes the flash
  protected ranges from CHIPSET_SETTINGS_HOB so that they are not locked
  and recovery can rewrite the flash.

  RunPostMemPolicyHooks: the post-memory policy's hook runner; the module
  passes its own NULL-terminated hook list.

  ReadSetupVariable: reads a setup variable ("Setup", "CpuSetup", ...) into
  a caller's buffer of SETUP_VARIABLE_BUFFER_SIZE bytes; returns the status
  of the variable service (or of locating it).
  AllocateSetupBuffer: a zeroed pool buffer of that size, or NULL.

  GetFlashProtectedRangePages: the first and last 4 KB page (both
  inclusive) a flash range descriptor protects.  Kind 0: Offset and Length
  are flash addresses; kind 2: Offset and Length inside the BIOS region;
  kinds 1 and 3-5: the whole flash region Kind - 1, through its last page.
  The flash regions come from Flash->GetFlashRegion (its error is
  returned; EFI_NOT_FOUND without Flash or for an empty region);
  EFI_INVALID_PARAMETER for another kind or an empty offset range.
**/
#ifndef PLATFORM_POLICY_LIB_H_
#define PLATFORM_POLICY_LIB_H_

#include <PiPei.h>

#include <Library/PolicyBlockLib.h>
#include <Ppi/FlashAccess.h>

EXTERN_C_BEGIN

EFI_STATUS EFIAPI ClearRecoveryFlashRanges (VOID);

EFI_STATUS EFIAPI ReadSetupVariable (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT UINT8 *Buffer);
UINT8 *    EFIAPI AllocateSetupBuffer (VOID);

EFI_STATUS EFIAPI GetFlashProtectedRangePages (IN FLASH_ACCESS_PPI *Flash, IN UINT8 Kind, IN UINT32 Offset,
                                               IN UINT32 Length, OUT UINT16 *BasePage, OUT UINT16 *LimitPage);

/// A board hook of the post-memory policy: (PEI services, the post-memory table, board id).
typedef EFI_STATUS (EFIAPI *POST_MEMORY_BOARD_HOOK)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                    IN POLICY_BLOCK_TABLE *Table, IN UINT16 BoardId);

EFI_STATUS EFIAPI ApplyBoardClockRequests (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *Table,
                                           IN UINT16 BoardId);
VOID       EFIAPI LoadSaMiscDefaults (IN VOID *Block);
VOID       EFIAPI LoadPciePegDefaults (IN VOID *Block);

/// A hook of the post-memory policy's last step: (PEI services, "Setup" or NULL, the table).
typedef EFI_STATUS (EFIAPI *POST_MEMORY_POLICY_HOOK)(IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT UINT8 *Setup OPTIONAL,
                                                     IN POLICY_BLOCK_TABLE *Table);

/// Reads "Setup" and calls each hook of the NULL-terminated list in order.
VOID       EFIAPI RunPostMemPolicyHooks (IN POLICY_BLOCK_TABLE *Table, IN CONST POST_MEMORY_POLICY_HOOK *Hooks);

EXTERN_C_END

#endif
