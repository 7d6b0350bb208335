/** @file
  PRE_MEMORY_POLICY_PPI: its interface is the pre-memory POLICY_BLOCK_TABLE
  itself (no functions); each consumer finds its blocks by GUID.  Also the
  signal the pre-memory policy module installs when it is done, and the
  notification flags the silicon module and memory initialisation use.
**/
#ifndef PRE_MEMORY_POLICY_PPI_H_
#define PRE_MEMORY_POLICY_PPI_H_

#include <Guid/MemoryPlatformBlock.h>
#include <Guid/PreMemPolicyBlocks.h>

inline EFI_GUID  gPreMemoryPolicyPpiGuid = {
  0xC133FE57, 0x17C7, 0x4B09, { 0x8B, 0x3C, 0x97, 0xC1, 0x89, 0xD0, 0xAB, 0x8D }
};

/// Signal (no interface): the pre-memory platform policy is complete.
inline EFI_GUID  gPreMemoryPlatformReadyPpiGuid = {
  0x6A8BF33A, 0x3CFD, 0x4BA2, { 0x81, 0xD3, 0xDA, 0xD8, 0x83, 0x6C, 0xBB, 0xC8 }
};

#endif
