/** @file
  Steps that run whatever the policy flag: the board's memory data into
  the system-agent blocks, and the address of the trusted-execution SINIT
  module in the post-memory volume.
**/
#include "PolicyUpdater.h"

#include <Library/PeiServicesLib.h>

#define GRAPHICS_BOARD_GTT_MM_ADDRESS  0xFC000000U
#define GRAPHICS_BOARD_GM_ADDRESS      0xC0000000U
#define SA_MISC_BOARD_DMIBAR           0xFED18000U
#define SA_MISC_BOARD_EPBAR            0xFED19000U
#define SA_MISC_BOARD_EDRAMBAR         0xFED80000U
#define CPU_EARLY_TXT_MODULE_OPTION    0x4000
#define FFS_HEADER_SIZE                0x18

inline EFI_GUID gSinitModuleFileGuid = { 0xD1E59F50, 0xE8C3, 0x4545, { 0xBF, 0x61, 0x11, 0xF0, 0x02, 0x23, 0x3C, 0x97 } };

VOID
EFIAPI
ApplyBoardMemoryData (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID  *Graphics = FindBlock (Table, &gGraphicsEarlyBlockGuid);
  VOID  *Misc     = FindBlock (Table, &gSaMiscEarlyBlockGuid);
  VOID  *Peg      = FindBlock (Table, &gPciePegEarlyBlockGuid);
  VOID  *Board    = nullptr;

  (VOID)FindBoardMemoryBlock (&Board);
  if (Graphics != nullptr) {
    SetBlock32 (Graphics, GRAPHICS_GTT_MM_ADDRESS, GRAPHICS_BOARD_GTT_MM_ADDRESS);
    SetBlock32 (Graphics, GRAPHICS_GM_ADDRESS, GRAPHICS_BOARD_GM_ADDRESS);
  }

  if (Misc != nullptr) {
    SetBlock32 (Misc, SA_MISC_DMIBAR, SA_MISC_BOARD_DMIBAR);
    SetBlock32 (Misc, SA_MISC_EPBAR, SA_MISC_BOARD_EPBAR);
    SetBlock32 (Misc, SA_MISC_EDRAMBAR, SA_MISC_BOARD_EDRAMBAR);
  }

  if (Board == nullptr) {
    return;
  }

  BOARD_MEMORY_BLOCK  *B = (BOARD_MEMORY_BLOCK *)Board;
  if (Misc != nullptr) {
    SetBlock8 (Misc, SA_MISC_BOARD_OPTION44, B->Option20);
    SetBlock16 (Misc, SA_MISC_OPTION56, ReadUnaligned16 (&B->Option21));
  }

  if (Peg != nullptr) {
    SetBlock32 (Peg, PEG_BOARD_OPTION80, ReadUnaligned32 (&B->Option263));
    SetBlockBit32 (Peg, PEG_BOARD_OPTION88, 0, B->Option267);
  }
}

VOID
EFIAPI
ApplyTxtModuleAddress (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID                 *Txt  = FindBlock (Table, &gCpuTxtEarlyBlockGuid);
  VOID                 *Cpu  = FindBlock (Table, &gCpuEarlyBlockGuid);
  EFI_PEI_FILE_HANDLE  File  = nullptr;

  //
  // The volume is named by its flash address; the file handle comes back
  // in the same address space, so the module's address is a flash address.
  //
  if (EFI_ERROR (PeiServicesFfsFindFileByName (&gSinitModuleFileGuid, (EFI_PEI_FV_HANDLE)(UINTN)POST_MEMORY_VOLUME_BASE,
                                               &File)))
  {
    return;
  }

  if (Txt != nullptr) {
    SetBlock32 (Txt, CPU_TXT_SINIT_ADDRESS, (UINT32)(UINTN)File + FFS_HEADER_SIZE);
  }

  if (Cpu != nullptr) {
    SetBlock16 (Cpu, CPU_EARLY_OPTION20, CPU_EARLY_TXT_MODULE_OPTION);
  }
}
