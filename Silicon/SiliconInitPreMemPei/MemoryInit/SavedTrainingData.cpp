/** @file
  Saved training data: the CRC-32 that guards the record and the policy
  it was trained with, and the test whether the restored record still
  fits this processor and this memory policy.
**/
#include "MemoryInit.h"

#include <Library/BaseLib.h>

UINT32
EFIAPI
ComputeCrc32 (
  IN CONST UINT8  *Buffer,
  IN UINT32       Length
  )
{
  return CalculateCrc32 ((VOID *)Buffer, Length);
}

BOOLEAN
EFIAPI
IsMemoryConfigChanged (
  IN MEMORY_INIT_DATA  *Data,
  IN MEMORY_CONFIG     *MemoryBlock,
  IN UINT32            BootType
  )
{
  SAVED_TRAINING_DATA  *Saved = &Data->Saved;
  UINT8                Version[4];

  GetMemoryInitVersion (Data, Version);
  for (UINT32 i = 0; i < 4; i++) {
    if (Saved->Version[i] != Version[i]) {
      return TRUE;
    }
  }

  if ((Saved->CpuFamily != Data->Inputs.CpuFamily) || (Saved->SteppingCode != Data->Inputs.SteppingCode)) {
    return TRUE;
  }

  // An S3 resume must come back to the memory it left, whatever the policy says now.
  if (BootType == MEMORY_BOOT_S3) {
    return FALSE;
  }

  return (BOOLEAN)(ComputeCrc32 ((CONST UINT8 *)MemoryBlock, sizeof (MEMORY_CONFIG)) != Saved->ConfigCrc);
}
