/** @file
  The machine as the provider of the host interface.
**/
#include <Machine/Machine.h>

extern "C" {
#include <FwHostInterface.h>
}

#include <cstdlib>

namespace emu {

namespace {

// Borrowed, not owned: the machine must outlive its installation. Null while none is installed.
Machine  *gMachine = nullptr;

Machine &M ()
{
  // There is no null check, so the host operations may run only between install and uninstall.
  return *gMachine;
}

// The entries are positional and must keep the field order of FW_HOST_OPS. Captureless lambdas
// convert to plain C function pointers but cannot carry a machine, so each reaches it through M
// ().
const FW_HOST_OPS  kOps = {
  /* IoRead    */ [] (UINT32 Port, UINT32 Width) -> UINT64 { return M ().IoRead (Port, Width); },
  /* IoWrite   */ [] (UINT32 Port, UINT32 Width, UINT64 Value) { M ().IoWrite (Port, Width, Value); },
  /* MmioRead  */ [] (UINT64 Address, UINT32 Width) -> UINT64 { return M ().MmioRead (Address, Width); },
  /* MmioWrite */ [] (UINT64 Address, UINT32 Width, UINT64 Value) { M ().MmioWrite (Address, Width, Value); },
  /* PhysRead  */ [] (UINT64 Address, VOID *Buffer, UINT64 Length) { M ().PhysRead (Address, Buffer, Length); },
  /* PhysWrite */ [] (UINT64 Address, CONST VOID *Buffer, UINT64 Length) { M ().PhysWrite (Address, Buffer, Length); },
  /* Cpuid     */ [] (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Regs) {
    // The caller's array needs room for four values, in the order eax, ebx, ecx, edx.
    CpuidRegs  R = M ().Cpuid (Leaf, SubLeaf);
    Regs[0] = R.Eax;
    Regs[1] = R.Ebx;
    Regs[2] = R.Ecx;
    Regs[3] = R.Edx;
  },
  /* ReadMsr   */ [] (UINT32 Index) -> UINT64 { return M ().ReadMsr (Index); },
  /* WriteMsr  */ [] (UINT32 Index, UINT64 Value) { M ().WriteMsr (Index, Value); },
  /* ReadCr    */ [] (UINT32 Number) -> UINT64 { return M ().ReadCr (Number); },
  /* WriteCr   */ [] (UINT32 Number, UINT64 Value) { M ().WriteCr (Number, Value); },
  /* ReadTsc   */ [] () -> UINT64 { return M ().ReadTsc (); },
  /* CacheOp   */ [] (UINT32 Op) { M ().CacheOp (Op); },
  /* RdRand32  */ [] (UINT32 *Value) -> BOOLEAN { return M ().RdRand32 (Value) ? TRUE : FALSE; },
  /* DeadLoop  */ [] () { M ().DeadLoop (); },
  /* Pause     */ [] () { M ().Pause (); },
  /* MicroSecondDelay */ [] (UINT64 MicroSeconds) { M ().MicroSecondDelay (MicroSeconds); },
  /* PerformanceCounter */ [] () -> UINT64 { return M ().ReadTsc (); },
  /* PerformanceFrequency */ [] () -> UINT64 { return M ().TscHz (); },
  /* DebugWrite */ [] (UINT32 ErrorLevel, CONST CHAR8 *Text) { M ().AppendDebugOutput (Text != nullptr ? Text : ""); },
  /* AssertFailed */ [] (CONST CHAR8 *File, UINT32 Line, CONST CHAR8 *Description) {
    M ().Fail (std::string ("ASSERT ") + (File != nullptr ? File : "?") + "(" + std::to_string (Line) + "): " +
               (Description != nullptr ? Description : "?"));
  },
  /* GetSec    */ [] (UINT32 *Regs) { M ().GetSec (Regs); },
  /* ReadSegment */ [] (UINT32 Segment) -> UINT16 { return M ().CurrentProcessor ().Segments.at (Segment); },
  /* WriteSegment */ [] (UINT32 Segment, UINT16 Selector) {
    // Index 0 is CS. Fail does not return, so the store below is reached only for the other
    // selectors.
    if (Segment == 0) {
      M ().Fail ("CS cannot be loaded with a move");
    }
    // The at () call throws for an index above 5 instead of writing past the six selectors.
    M ().CurrentProcessor ().Segments.at (Segment) = Selector;
  },
  /* ReadDescriptorTable */ [] (UINT32 Table, UINT16 *Limit, UINT64 *Base) {
    // Table 0 selects the GDTR and any other value the IDTR, of whichever processor is current at
    // the call.
    auto  &T = Table == 0 ? M ().CurrentProcessor ().Gdtr : M ().CurrentProcessor ().Idtr;
    *Limit = T.Limit;
    *Base  = T.Base;
  },
  /* WriteDescriptorTable */ [] (UINT32 Table, UINT16 Limit, UINT64 Base) {
    // T must be a reference, or the stores would change a copy and leave the processor's register
    // as it was.
    auto  &T = Table == 0 ? M ().CurrentProcessor ().Gdtr : M ().CurrentProcessor ().Idtr;
    T.Limit = Limit;
    T.Base  = Base;
  },
};

}  // namespace

void MachineInstallHostOps (Machine &Target)
{
  // Set before the table is published, so no operation can run through it with a null machine.
  gMachine = &Target;
  // Only the variable's presence counts: even FW_DEBUG_ECHO=0 turns the echo on, and leaving it
  // unset keeps the machine's own setting.
  if (std::getenv ("FW_DEBUG_ECHO") != nullptr) {
    Target.EchoDebug = true;
  }
  FwHostSetOps (&kOps);
}

void MachineUninstallHostOps ()
{
  // A table that another provider has installed since stays in place; the machine pointer is
  // cleared either way.
  if (FwHostGetOps () == &kOps) {
    FwHostSetOps (nullptr);
  }
  gMachine = nullptr;
}

Machine *InstalledMachine ()
{
  return gMachine;
}

}  // namespace emu
