/** @file
  GUID HOBs memory initialisation creates during its run: the memory-init
  information HOB (whose data serve as the memory-init heap until the
  summary overwrites them), the training-results HOB and the scratch HOB.
  Lengths are total HOB lengths, the 24-byte GUID header included.
**/
#ifndef MEMORY_INIT_HOBS_GUID_H_
#define MEMORY_INIT_HOBS_GUID_H_

#include <PiPei.h>

inline EFI_GUID gMemoryInitInfoHobGuid      = { 0x6210D62F, 0x418D, 0x4999, { 0xA2, 0x45, 0x22, 0x10, 0x0A, 0x5D, 0xEA, 0x44 } };
inline EFI_GUID gTrainingResultsHobGuid     = { 0xCE3F6794, 0x4883, 0x492C, { 0x8D, 0xBA, 0x2F, 0xC0, 0x98, 0x44, 0x77, 0x10 } };
inline EFI_GUID gMemoryInitScratchHobGuid   = { 0x3047C2AC, 0x5E8E, 0x4C55, { 0xA1, 0xCB, 0xEA, 0xAD, 0x0A, 0x88, 0x86, 0x1B } };

#define MEMORY_INIT_INFO_HOB_LENGTH     0x3D      ///< 0x3C and one extra byte
#define TRAINING_RESULTS_HOB_LENGTH     0x2375
#define MEMORY_INIT_SCRATCH_HOB_LENGTH  0xBC

#endif
