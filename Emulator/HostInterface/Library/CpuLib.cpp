/** @file
  The CPU intrinsics of BaseLib over the host interface: CPUID, MSRs,
  control registers, segment and descriptor-table registers, the
  time-stamp counter, cache maintenance, RDRAND, PAUSE and the dead loop.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <FwHostInterface.h>

// The host fills all four registers in one call, and each result is copied out only when its
// pointer is given, so a caller passes NULL for the ones it does not need.
UINT32 EFIAPI AsmCpuidEx (IN UINT32 Index, IN UINT32 SubIndex, OUT UINT32 *Eax OPTIONAL,
                          OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL)
{
  UINT32  Regs[4] = { 0, 0, 0, 0 };

  FwHostCpuid (Index, SubIndex, Regs);
  if (Eax != NULL) {
    *Eax = Regs[0];
  }
  if (Ebx != NULL) {
    *Ebx = Regs[1];
  }
  if (Ecx != NULL) {
    *Ecx = Regs[2];
  }
  if (Edx != NULL) {
    *Edx = Regs[3];
  }
  // The leaf that was asked for is returned, not a register value.
  return Index;
}

UINT32 EFIAPI AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL,
                        OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL)
{
  // Leaves with sub-leaves answer here as sub-leaf 0; use AsmCpuidEx for the others.
  return AsmCpuidEx (Index, 0, Eax, Ebx, Ecx, Edx);
}

UINT64 EFIAPI AsmReadMsr64 (IN UINT32 Index)
{
  return FwHostReadMsr (Index);
}

UINT64 EFIAPI AsmWriteMsr64 (IN UINT32 Index, IN UINT64 Value)
{
  FwHostWriteMsr (Index, Value);
  // The value is handed back as passed in and is not read again from the host, which lets the
  // read-modify-write helpers below return what they wrote.
  return Value;
}

UINT32 EFIAPI AsmReadMsr32 (IN UINT32 Index)
{
  // Only the low half survives: an MSR holding 0x100000002 reads as 2.
  return (UINT32)AsmReadMsr64 (Index);
}

UINT32 EFIAPI AsmWriteMsr32 (IN UINT32 Index, IN UINT32 Value)
{
  // Value widens to 64 bits, so the upper half of the MSR is written as zero.
  AsmWriteMsr64 (Index, Value);
  return Value;
}

UINT64 EFIAPI AsmMsrOr64 (IN UINT32 Index, IN UINT64 OrData)
{
  return AsmWriteMsr64 (Index, AsmReadMsr64 (Index) | OrData);
}

UINT64 EFIAPI AsmMsrAnd64 (IN UINT32 Index, IN UINT64 AndData)
{
  return AsmWriteMsr64 (Index, AsmReadMsr64 (Index) & AndData);
}

UINT64 EFIAPI AsmMsrAndThenOr64 (IN UINT32 Index, IN UINT64 AndData, IN UINT64 OrData)
{
  // One read and one write reach the host. With 0xFF in the MSR, AndData 0x0F and OrData 0x40 the
  // result is 0x4F.
  return AsmWriteMsr64 (Index, (AsmReadMsr64 (Index) & AndData) | OrData);
}

UINTN EFIAPI AsmReadCr0 (VOID)
{
  return (UINTN)FwHostReadCr (0);
}

UINTN EFIAPI AsmWriteCr0 (UINTN Cr0)
{
  FwHostWriteCr (0, Cr0);
  return Cr0;
}

UINTN EFIAPI AsmReadCr3 (VOID)
{
  return (UINTN)FwHostReadCr (3);
}

UINTN EFIAPI AsmWriteCr3 (UINTN Cr3)
{
  FwHostWriteCr (3, Cr3);
  return Cr3;
}

UINTN EFIAPI AsmReadCr4 (VOID)
{
  return (UINTN)FwHostReadCr (4);
}

UINTN EFIAPI AsmWriteCr4 (UINTN Cr4)
{
  FwHostWriteCr (4, Cr4);
  return Cr4;
}

UINT64 EFIAPI AsmReadTsc (VOID)
{
  return FwHostReadTsc ();
}

VOID EFIAPI AsmInvd (VOID)
{
  // Operation 0 is INVD and 1 is WBINVD, as numbered in FW_HOST_OPS.
  FwHostCacheOp (0);
}

VOID EFIAPI AsmWbinvd (VOID)
{
  FwHostCacheOp (1);
}

UINT32 EFIAPI AsmGetSec (IN UINT32 Leaf, IN OUT UINT32 *Ebx OPTIONAL, IN OUT UINT32 *Ecx OPTIONAL, IN OUT UINT32 *Edx OPTIONAL)
{
  // The order is EAX, EBX, ECX, EDX, ESI, EDI. A missing pointer goes in as 0 and its output is
  // dropped, and ESI and EDI are 0 in this form.
  UINT32  Regs[6] = { Leaf, Ebx != NULL ? *Ebx : 0, Ecx != NULL ? *Ecx : 0, Edx != NULL ? *Edx : 0, 0, 0 };

  FwHostGetSec (Regs);
  if (Ebx != NULL) {
    *Ebx = Regs[1];
  }
  if (Ecx != NULL) {
    *Ecx = Regs[2];
  }
  if (Edx != NULL) {
    *Edx = Regs[3];
  }
  return Regs[0];
}

UINT32 EFIAPI AsmGetSecWithSourceIndex (IN UINT32 Leaf, IN UINT32 Ebx, IN UINT32 Ecx, IN UINT32 Edx, IN UINT32 Esi,
                                        IN UINT32 Edi)
{
  UINT32  Regs[6] = { Leaf, Ebx, Ecx, Edx, Esi, Edi };

  FwHostGetSec (Regs);
  // Only EAX comes back; the other registers are inputs here.
  return Regs[0];
}

BOOLEAN EFIAPI AsmRdRand32 (OUT UINT32 *Rand)
{
  // The host writes to a local, so *Rand keeps its old content when no random number was
  // delivered.
  UINT32  Value = 0;

  if (Rand == NULL) {
    return FALSE;
  }
  if (!FwHostRdRand32 (&Value)) {
    return FALSE;
  }
  *Rand = Value;
  return TRUE;
}

VOID EFIAPI CpuDeadLoop (VOID)
{
  // This does not return: FwHostDeadLoop aborts the process if the host's handler comes back.
  FwHostDeadLoop ();
}

VOID EFIAPI CpuPause (VOID)
{
  FwHostPause ();
}

VOID EFIAPI AsmReadGdtr (OUT IA32_DESCRIPTOR *Gdtr)
{
  // The host reports a 64-bit base, while the descriptor field is a UINTN, hence the local and the
  // cast. Table 0 is the GDTR and table 1 the IDTR.
  UINT64  Base = 0;

  FwHostReadDescriptorTable (0, &Gdtr->Limit, &Base);
  Gdtr->Base = (UINTN)Base;
}

VOID EFIAPI AsmWriteGdtr (IN CONST IA32_DESCRIPTOR *Gdtr)
{
  FwHostWriteDescriptorTable (0, Gdtr->Limit, Gdtr->Base);
}

VOID EFIAPI AsmReadIdtr (OUT IA32_DESCRIPTOR *Idtr)
{
  UINT64  Base = 0;

  FwHostReadDescriptorTable (1, &Idtr->Limit, &Base);
  Idtr->Base = (UINTN)Base;
}

VOID EFIAPI AsmWriteIdtr (IN CONST IA32_DESCRIPTOR *Idtr)
{
  FwHostWriteDescriptorTable (1, Idtr->Limit, Idtr->Base);
}

// The numbers follow the segment order of FW_HOST_OPS: CS, DS, ES, FS, GS, SS.
UINT16 EFIAPI AsmReadCs (VOID) { return FwHostReadSegment (0); }
UINT16 EFIAPI AsmReadDs (VOID) { return FwHostReadSegment (1); }
UINT16 EFIAPI AsmReadEs (VOID) { return FwHostReadSegment (2); }
UINT16 EFIAPI AsmReadFs (VOID) { return FwHostReadSegment (3); }
UINT16 EFIAPI AsmReadGs (VOID) { return FwHostReadSegment (4); }
UINT16 EFIAPI AsmReadSs (VOID) { return FwHostReadSegment (5); }

VOID EFIAPI AsmLoadDataSegments (IN UINT16 Selector)
{
  // Segments 1 to 5 are DS, ES, FS, GS and SS. CS, number 0, is left out because it cannot be
  // loaded like a data segment.
  for (UINT32 Segment = 1; Segment <= 5; Segment++) {
    FwHostWriteSegment (Segment, Selector);
  }
}
