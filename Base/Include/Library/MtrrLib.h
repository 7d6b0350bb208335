/** @file
  MTRR library: memory-type ranges kept in an image of the MTRRs
  (MTRR_SETTINGS) and written to the processor in one go.

  MtrrSetMemoryAttributeInMtrrSettings changes the image only: the part of
  a range below 1 MB goes into the fixed-range MTRRs; a range that reaches
  1 MB or above is laid over the memory map the variable MTRRs describe
  (where variable MTRRs overlap, uncached wins, then write-through over
  write-back), and the map is encoded again into aligned power-of-two
  variable MTRRs.  MtrrSetAllMtrrs writes the image with caching off.
**/
#ifndef MTRR_LIB_H_
#define MTRR_LIB_H_

#include <Uefi.h>

#define MTRR_NUMBER_OF_FIXED_MTRR      11
#define MTRR_NUMBER_OF_VARIABLE_MTRR   32

typedef enum {
  CacheUncacheable    = 0,
  CacheWriteCombining = 1,
  CacheWriteThrough   = 4,
  CacheWriteProtected = 5,
  CacheWriteBack      = 6,
  CacheInvalid        = 7
} MTRR_MEMORY_CACHE_TYPE;

#define MSR_IA32_MTRRCAP             0xFE
#define MSR_IA32_MTRR_DEF_TYPE       0x2FF
#define MSR_IA32_MTRR_PHYSBASE0      0x200
#define MTRR_DEF_TYPE_FIXED_ENABLE   BIT10
#define MTRR_DEF_TYPE_ENABLE         BIT11
#define MTRR_PHYSMASK_VALID          BIT11

typedef struct {
  UINT64  Mtrr[MTRR_NUMBER_OF_FIXED_MTRR];
} MTRR_FIXED_SETTINGS;

typedef struct {
  UINT64  Base;
  UINT64  Mask;
} MTRR_VARIABLE_SETTING;

typedef struct {
  MTRR_VARIABLE_SETTING  Mtrr[MTRR_NUMBER_OF_VARIABLE_MTRR];
} MTRR_VARIABLE_SETTINGS;

typedef struct {
  MTRR_FIXED_SETTINGS     Fixed;
  MTRR_VARIABLE_SETTINGS  Variables;
  UINT64                  MtrrDefType;
} MTRR_SETTINGS;

EXTERN_C_BEGIN

/**
  Sets [BaseAddress, BaseAddress + Length) to Attribute in the image.
  @retval EFI_INVALID_PARAMETER  Length 0, an unknown type or a range past the address width.
  @retval EFI_UNSUPPORTED        A range not on a 4 KB boundary, or below 1 MB not on a fixed-MTRR unit.
  @retval EFI_OUT_OF_RESOURCES   The map needs more variable MTRRs than the processor has (image unchanged).
**/
RETURN_STATUS EFIAPI MtrrSetMemoryAttributeInMtrrSettings (IN OUT MTRR_SETTINGS *MtrrSetting, IN PHYSICAL_ADDRESS BaseAddress,
                                                           IN UINT64 Length, IN MTRR_MEMORY_CACHE_TYPE Attribute);
/// Sets [BaseAddress, BaseAddress + Length) to Attribute in the processor's
/// MTRRs (read, changed as above, written back only when that worked).
RETURN_STATUS EFIAPI MtrrSetMemoryAttribute (IN PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                            IN MTRR_MEMORY_CACHE_TYPE Attribute);
/// Writes the image to the MTRRs (caching off while they change).
MTRR_SETTINGS *EFIAPI MtrrSetAllMtrrs (IN MTRR_SETTINGS *MtrrSetting);
/// Reads the MTRRs into an image.
MTRR_SETTINGS *EFIAPI MtrrGetAllMtrrs (OUT MTRR_SETTINGS *MtrrSetting);
/// Number of variable MTRRs (MTRRCAP bits 0-7, at most 32).
UINT32 EFIAPI GetVariableMtrrCount (VOID);

EXTERN_C_END

#endif
