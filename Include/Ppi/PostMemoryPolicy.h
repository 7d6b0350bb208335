/** @file
  POST_MEMORY_POLICY_PPI: its interface is the post-memory
  POLICY_BLOCK_TABLE itself (no functions).
**/
#ifndef POST_MEMORY_POLICY_PPI_H_
#define POST_MEMORY_POLICY_PPI_H_

#include <Library/PolicyBlockLib.h>

inline EFI_GUID  gPostMemoryPolicyPpiGuid = {
  0xAEBFFA01, 0x7EDC, 0x49FF, { 0x8D, 0x88, 0xCB, 0x84, 0x8C, 0x5E, 0x86, 0x70 }
};

#endif
