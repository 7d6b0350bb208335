/** @file
  The one C interface between module images and the host emulator.

  Module images reach the platform only through the UEFI/PI service tables
  and through the EDK II-style routines of the platform layer (IoLib,
  PciExpressLib's MMIO, the CPU intrinsics, TimerLib, the physical-memory
  accessors, DebugLib's output).  On the host those routines call the
  functions below, exported by the shared object libFwHostInterface.so; the
  emulator installs the implementation with FwHostSetOps.  Nothing else of the
  emulator is visible to a module.
**/
#ifndef FW_HOST_INTERFACE_H_
#define FW_HOST_INTERFACE_H_

#include <Base.h>

EXTERN_C_BEGIN

typedef struct {
  UINT64 (*IoRead)(UINT32 Port, UINT32 Width);
  VOID   (*IoWrite)(UINT32 Port, UINT32 Width, UINT64 Value);
  UINT64 (*MmioRead)(UINT64 Address, UINT32 Width);
  VOID   (*MmioWrite)(UINT64 Address, UINT32 Width, UINT64 Value);
  VOID   (*PhysRead)(UINT64 Address, VOID *Buffer, UINT64 Length);
  VOID   (*PhysWrite)(UINT64 Address, CONST VOID *Buffer, UINT64 Length);
  VOID   (*Cpuid)(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs);  // Regs[4]: eax, ebx, ecx, edx
  UINT64 (*ReadMsr)(UINT32 Index);
  VOID   (*WriteMsr)(UINT32 Index, UINT64 Value);
  UINT64 (*ReadCr)(UINT32 Number);
  VOID   (*WriteCr)(UINT32 Number, UINT64 Value);
  UINT64 (*ReadTsc)(VOID);
  VOID   (*CacheOp)(UINT32 Op);                                // 0: INVD, 1: WBINVD
  BOOLEAN (*RdRand32)(UINT32 *Value);
  VOID   (*DeadLoop)(VOID);
  VOID   (*Pause)(VOID);
  VOID   (*MicroSecondDelay)(UINT64 MicroSeconds);
  UINT64 (*PerformanceCounter)(VOID);
  UINT64 (*PerformanceFrequency)(VOID);
  VOID   (*DebugWrite)(UINT32 ErrorLevel, CONST CHAR8 *Text);
  VOID   (*AssertFailed)(CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description);
  VOID   (*GetSec)(UINT32 *Regs);                             // Regs[6]: eax, ebx, ecx, edx in and out, esi, edi in
  // Segment registers (0 CS, 1 DS, 2 ES, 3 FS, 4 GS, 5 SS) and descriptor
  // table registers (0 GDTR, 1 IDTR) of the current processor.
  UINT16 (*ReadSegment)(UINT32 Segment);
  VOID   (*WriteSegment)(UINT32 Segment, UINT16 Selector);
  VOID   (*ReadDescriptorTable)(UINT32 Table, UINT16 *Limit, UINT64 *Base);
  VOID   (*WriteDescriptorTable)(UINT32 Table, UINT16 Limit, UINT64 Base);
} FW_HOST_OPS;

#if defined (FW_HOST_INTERFACE_BUILD)
#define FW_HOST_EXPORT __attribute__((visibility ("default")))
#else
#define FW_HOST_EXPORT
#endif

FW_HOST_EXPORT VOID   FwHostSetOps (CONST FW_HOST_OPS *Ops);
FW_HOST_EXPORT CONST FW_HOST_OPS *FwHostGetOps (VOID);

FW_HOST_EXPORT UINT64  FwHostIoRead (UINT32 Port, UINT32 Width);
FW_HOST_EXPORT VOID    FwHostIoWrite (UINT32 Port, UINT32 Width, UINT64 Value);
FW_HOST_EXPORT UINT64  FwHostMmioRead (UINT64 Address, UINT32 Width);
FW_HOST_EXPORT VOID    FwHostMmioWrite (UINT64 Address, UINT32 Width, UINT64 Value);
FW_HOST_EXPORT VOID    FwHostPhysRead (UINT64 Address, VOID *Buffer, UINT64 Length);
FW_HOST_EXPORT VOID    FwHostPhysWrite (UINT64 Address, CONST VOID *Buffer, UINT64 Length);
FW_HOST_EXPORT VOID    FwHostCpuid (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs);
FW_HOST_EXPORT UINT64  FwHostReadMsr (UINT32 Index);
FW_HOST_EXPORT VOID    FwHostWriteMsr (UINT32 Index, UINT64 Value);
FW_HOST_EXPORT UINT64  FwHostReadCr (UINT32 Number);
FW_HOST_EXPORT VOID    FwHostWriteCr (UINT32 Number, UINT64 Value);
FW_HOST_EXPORT UINT64  FwHostReadTsc (VOID);
FW_HOST_EXPORT VOID    FwHostCacheOp (UINT32 Op);
FW_HOST_EXPORT BOOLEAN FwHostRdRand32 (UINT32 *Value);
FW_HOST_EXPORT VOID    FwHostDeadLoop (VOID);
FW_HOST_EXPORT VOID    FwHostPause (VOID);
FW_HOST_EXPORT VOID    FwHostMicroSecondDelay (UINT64 MicroSeconds);
FW_HOST_EXPORT UINT64  FwHostPerformanceCounter (VOID);
FW_HOST_EXPORT UINT64  FwHostPerformanceFrequency (VOID);
FW_HOST_EXPORT VOID    FwHostDebugWrite (UINT32 ErrorLevel, CONST CHAR8 *Text);
FW_HOST_EXPORT VOID    FwHostGetSec (UINT32 *Regs);
FW_HOST_EXPORT UINT16  FwHostReadSegment (UINT32 Segment);
FW_HOST_EXPORT VOID    FwHostWriteSegment (UINT32 Segment, UINT16 Selector);
FW_HOST_EXPORT VOID    FwHostReadDescriptorTable (UINT32 Table, UINT16 *Limit, UINT64 *Base);
FW_HOST_EXPORT VOID    FwHostWriteDescriptorTable (UINT32 Table, UINT16 Limit, UINT64 Base);
FW_HOST_EXPORT VOID    FwHostAssertFailed (CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description);

EXTERN_C_END

#endif
