/** @file
  The exported entry points of the host interface.

  Each FwHost* function forwards to the FW_HOST_OPS installed by the emulator.
  Without installed ops (a test that forgot to set up a machine, or a module
  image loaded outside the emulator) a hardware access cannot be answered
  sensibly, so the call stops the process with a message naming it; debug
  output and assertion reports still reach stderr.
**/
#include <FwHostInterface.h>

#include <cstdio>
#include <cstdlib>

namespace {

const FW_HOST_OPS *gHostOps = nullptr;

[[noreturn]] void NoOps (const char *Function)
{
  std::fprintf (stderr, "FwHostInterface: %s called but no host ops are installed "
                        "(install a machine with FwHostSetOps first)\n", Function);
  std::fflush (stderr);
  std::abort ();
}

template <typename Fn>
Fn Require (Fn Member, const char *Function)
{
  if (Member == nullptr) {
    NoOps (Function);
  }
  return Member;
}

}  // namespace

#define FW_OP(Name)  Require (gHostOps != nullptr ? gHostOps->Name : nullptr, __func__)

extern "C" {

VOID FwHostSetOps (CONST FW_HOST_OPS *Ops)
{
  gHostOps = Ops;
}

CONST FW_HOST_OPS *FwHostGetOps (VOID)
{
  return gHostOps;
}

UINT64 FwHostIoRead (UINT32 Port, UINT32 Width)
{
  return FW_OP (IoRead)(Port, Width);
}

VOID FwHostIoWrite (UINT32 Port, UINT32 Width, UINT64 Value)
{
  FW_OP (IoWrite)(Port, Width, Value);
}

UINT64 FwHostMmioRead (UINT64 Address, UINT32 Width)
{
  return FW_OP (MmioRead)(Address, Width);
}

VOID FwHostMmioWrite (UINT64 Address, UINT32 Width, UINT64 Value)
{
  FW_OP (MmioWrite)(Address, Width, Value);
}

VOID FwHostPhysRead (UINT64 Address, VOID *Buffer, UINT64 Length)
{
  FW_OP (PhysRead)(Address, Buffer, Length);
}

VOID FwHostPhysWrite (UINT64 Address, CONST VOID *Buffer, UINT64 Length)
{
  FW_OP (PhysWrite)(Address, Buffer, Length);
}

VOID FwHostCpuid (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs)
{
  FW_OP (Cpuid)(Leaf, SubLeaf, Regs);
}

UINT64 FwHostReadMsr (UINT32 Index)
{
  return FW_OP (ReadMsr)(Index);
}

VOID FwHostWriteMsr (UINT32 Index, UINT64 Value)
{
  FW_OP (WriteMsr)(Index, Value);
}

UINT64 FwHostReadCr (UINT32 Number)
{
  return FW_OP (ReadCr)(Number);
}

VOID FwHostWriteCr (UINT32 Number, UINT64 Value)
{
  FW_OP (WriteCr)(Number, Value);
}

UINT64 FwHostReadTsc (VOID)
{
  return FW_OP (ReadTsc)();
}

VOID FwHostCacheOp (UINT32 Op)
{
  FW_OP (CacheOp)(Op);
}

BOOLEAN FwHostRdRand32 (UINT32 *Value)
{
  return FW_OP (RdRand32)(Value);
}

VOID FwHostGetSec (UINT32 *Regs)
{
  FW_OP (GetSec)(Regs);
}

UINT16 FwHostReadSegment (UINT32 Segment)
{
  return FW_OP (ReadSegment)(Segment);
}

VOID FwHostWriteSegment (UINT32 Segment, UINT16 Selector)
{
  FW_OP (WriteSegment)(Segment, Selector);
}

VOID FwHostReadDescriptorTable (UINT32 Table, UINT16 *Limit, UINT64 *Base)
{
  FW_OP (ReadDescriptorTable)(Table, Limit, Base);
}

VOID FwHostWriteDescriptorTable (UINT32 Table, UINT16 Limit, UINT64 Base)
{
  FW_OP (WriteDescriptorTable)(Table, Limit, Base);
}

VOID FwHostDeadLoop (VOID)
{
  FW_OP (DeadLoop)();
  //
  // A dead loop never returns on hardware; if the emulator's handler does
  // return, stopping here keeps the module from running on.
  //
  std::fprintf (stderr, "FwHostInterface: CpuDeadLoop returned from the host; stopping\n");
  std::abort ();
}

VOID FwHostPause (VOID)
{
  FW_OP (Pause)();
}

VOID FwHostMicroSecondDelay (UINT64 MicroSeconds)
{
  FW_OP (MicroSecondDelay)(MicroSeconds);
}

UINT64 FwHostPerformanceCounter (VOID)
{
  return FW_OP (PerformanceCounter)();
}

UINT64 FwHostPerformanceFrequency (VOID)
{
  return FW_OP (PerformanceFrequency)();
}

VOID FwHostDebugWrite (UINT32 ErrorLevel, CONST CHAR8 *Text)
{
  if (gHostOps != nullptr && gHostOps->DebugWrite != nullptr) {
    gHostOps->DebugWrite (ErrorLevel, Text);
    return;
  }
  std::fputs (Text != nullptr ? Text : "(null)", stderr);
}

VOID FwHostAssertFailed (CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description)
{
  if (gHostOps != nullptr && gHostOps->AssertFailed != nullptr) {
    gHostOps->AssertFailed (File, Line, Description);
    return;
  }
  std::fprintf (stderr, "ASSERT %s(%u): %s\n", File != nullptr ? File : "?", Line,
                Description != nullptr ? Description : "?");
  std::fflush (stderr);
  std::abort ();
}

}  // extern "C"
