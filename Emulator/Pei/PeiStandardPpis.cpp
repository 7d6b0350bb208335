/** @file
  The PPIs other firmware provides to the pre-EFI modules: CPU I/O, stall,
  SEC platform information, the TPM-initialisation signals, the capsule
  PPI, read-only variables, the PCD PPI, the firmware-volume PPI and MP
  services; and the services table itself.
**/
#include "PeiCoreImpl.h"

#include <Machine/Machine.h>
#include <Ppi/FirmwareVolumeInfo2.h>
#include <Ppi/TpmInitialized.h>

#include <EfiCompression.h>
#include <FwHostInterface.h>

#include <cstring>

namespace emu {

// InstallStandardPpis publishes this object's address when the configuration asks for the
// firmware-volume PPI.
extern EFI_PEI_FIRMWARE_VOLUME_PPI  gPeiCoreFirmwareVolumePpi;
void ForgetFirmwareVolumes ();

namespace {

// Holding each GUID through its own allocation keeps its address fixed while the vector grows, so
// raw pointers to it stay valid.
std::vector<std::unique_ptr<EFI_GUID>>  gKeptGuids;

// PPI functions receive no pointer to their core, so they go through the current one. It is
// dereferenced unchecked: a core has to be current whenever any of them is called.
PeiCore &Core ()
{
  return *PeiCore::Current ();
}

// ---------------------------------------------------------------------------
// CPU I/O.
// ---------------------------------------------------------------------------

unsigned CpuIoWidth (EFI_PEI_CPU_IO_PPI_WIDTH Width)
{
  // The low two bits of the width select the size and the higher ones the access mode, so plain,
  // FIFO and fill variants share a result: values 2, 6 and 10 all give 4 bytes.
  return 1u << ((unsigned)Width & 3);
}

// Reads Count elements one at a time. The mode decides which side advances: both for plain widths,
// the buffer alone for FIFO, the address alone for fill.
EFI_STATUS EFIAPI CpuIoMemRead (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_CPU_IO_PPI *This,
                                EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  if (Buffer == nullptr || Width >= EfiPeiCpuIoWidthMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned  Size = CpuIoWidth (Width);
  for (UINTN i = 0; i < Count; i++) {
    // A FIFO is read again and again at one address. A plain 4-byte read at 0x1000 goes to 0x1000,
    // 0x1004, 0x1008 and so on.
    uint64_t  At    = (Width >= EfiPeiCpuIoWidthFifoUint8 && Width <= EfiPeiCpuIoWidthFifoUint64) ? Address : Address + i * Size;
    uint64_t  Value = FwHostMmioRead (At, Size);
    // In fill mode each element lands on the same spot, so the buffer needs room for one element
    // and ends up holding the last one read.
    std::memcpy (static_cast<uint8_t *> (Buffer) + ((Width >= EfiPeiCpuIoWidthFillUint8) ? 0 : i * Size), &Value, Size);
  }
  return EFI_SUCCESS;
}

// The mirror of CpuIoMemRead: FIFO widths send successive elements to one address, and fill widths
// repeat the buffer's first element over a range.
EFI_STATUS EFIAPI CpuIoMemWrite (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_CPU_IO_PPI *This,
                                 EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  if (Buffer == nullptr || Width >= EfiPeiCpuIoWidthMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned  Size = CpuIoWidth (Width);
  for (UINTN i = 0; i < Count; i++) {
    uint64_t  At    = (Width >= EfiPeiCpuIoWidthFifoUint8 && Width <= EfiPeiCpuIoWidthFifoUint64) ? Address : Address + i * Size;
    // Fewer than 8 bytes may be copied in, so the rest has to be zero: a 2-byte element leaves the
    // upper six bytes clear.
    uint64_t  Value = 0;
    std::memcpy (&Value, static_cast<uint8_t *> (Buffer) + ((Width >= EfiPeiCpuIoWidthFillUint8) ? 0 : i * Size), Size);
    FwHostMmioWrite (At, Size, Value);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoIoRead (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_CPU_IO_PPI *This,
                               EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  // Port accesses go up to 4 bytes, so the 64-bit width of each mode is refused along with a first
  // port above 0xFFFF.
  if (Buffer == nullptr || Width >= EfiPeiCpuIoWidthMaximum || ((unsigned)Width & 3) == 3 || Address > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned  Size = CpuIoWidth (Width);
  for (UINTN i = 0; i < Count; i++) {
    uint32_t  At    = (uint32_t)((Width >= EfiPeiCpuIoWidthFifoUint8 && Width <= EfiPeiCpuIoWidthFifoUint64) ? Address : Address + i * Size);
    uint64_t  Value = FwHostIoRead (At, Size);
    std::memcpy (static_cast<uint8_t *> (Buffer) + ((Width >= EfiPeiCpuIoWidthFillUint8) ? 0 : i * Size), &Value, Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoIoWrite (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_CPU_IO_PPI *This,
                                EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  // The same limits as for port reads, checked before the first write so that a refused call
  // changes no port.
  if (Buffer == nullptr || Width >= EfiPeiCpuIoWidthMaximum || ((unsigned)Width & 3) == 3 || Address > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned  Size = CpuIoWidth (Width);
  for (UINTN i = 0; i < Count; i++) {
    uint32_t  At    = (uint32_t)((Width >= EfiPeiCpuIoWidthFifoUint8 && Width <= EfiPeiCpuIoWidthFifoUint64) ? Address : Address + i * Size);
    uint64_t  Value = 0;
    std::memcpy (&Value, static_cast<uint8_t *> (Buffer) + ((Width >= EfiPeiCpuIoWidthFillUint8) ? 0 : i * Size), Size);
    FwHostIoWrite (At, Size, Value);
  }
  return EFI_SUCCESS;
}

UINT8 EFIAPI IoRead8 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT8)FwHostIoRead ((UINT32)A, 1); }
UINT16 EFIAPI IoRead16 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT16)FwHostIoRead ((UINT32)A, 2); }
UINT32 EFIAPI IoRead32 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT32)FwHostIoRead ((UINT32)A, 4); }
// Ports have no 8-byte access, so this is two 4-byte reads, low half first. The two halves are not
// taken at the same instant.
UINT64 EFIAPI IoRead64 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A)
{
  return FwHostIoRead ((UINT32)A, 4) | (FwHostIoRead ((UINT32)A + 4, 4) << 32);
}
VOID EFIAPI IoWrite8 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT8 D) { FwHostIoWrite ((UINT32)A, 1, D); }
VOID EFIAPI IoWrite16 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT16 D) { FwHostIoWrite ((UINT32)A, 2, D); }
VOID EFIAPI IoWrite32 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT32 D) { FwHostIoWrite ((UINT32)A, 4, D); }
// Split like IoRead64, with the low half written first; a device sees two separate writes.
VOID EFIAPI IoWrite64 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT64 D)
{
  FwHostIoWrite ((UINT32)A, 4, (UINT32)D);
  FwHostIoWrite ((UINT32)A + 4, 4, (UINT32)(D >> 32));
}
UINT8 EFIAPI MemRead8 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT8)FwHostMmioRead (A, 1); }
UINT16 EFIAPI MemRead16 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT16)FwHostMmioRead (A, 2); }
UINT32 EFIAPI MemRead32 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return (UINT32)FwHostMmioRead (A, 4); }
UINT64 EFIAPI MemRead64 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A) { return FwHostMmioRead (A, 8); }
VOID EFIAPI MemWrite8 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT8 D) { FwHostMmioWrite (A, 1, D); }
VOID EFIAPI MemWrite16 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT16 D) { FwHostMmioWrite (A, 2, D); }
VOID EFIAPI MemWrite32 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT32 D) { FwHostMmioWrite (A, 4, D); }
VOID EFIAPI MemWrite64 (CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64 A, UINT64 D) { FwHostMmioWrite (A, 8, D); }

// Initialised by position, so the order has to match the PPI's layout. Besides being installed as
// a PPI, the table is reachable through the CpuIo field of the services table.
EFI_PEI_CPU_IO_PPI  mCpuIo = {
  { CpuIoMemRead, CpuIoMemWrite }, { CpuIoIoRead, CpuIoIoWrite },
  IoRead8, IoRead16, IoRead32, IoRead64, IoWrite8, IoWrite16, IoWrite32, IoWrite64,
  MemRead8, MemRead16, MemRead32, MemRead64, MemWrite8, MemWrite16, MemWrite32, MemWrite64
};

// ---------------------------------------------------------------------------
// Stall, SEC platform information, capsule.
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI Stall (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_STALL_PPI *This, UINTN Microseconds)
{
  // The wait is handed to the host interface, which decides how time passes.
  FwHostMicroSecondDelay (Microseconds);
  return EFI_SUCCESS;
}

EFI_PEI_STALL_PPI  mStall = { 1, Stall };

// Follows the usual two-call pattern: a short size or a null record returns the size needed, and
// the second call gets the data. The size pointer itself is mandatory.
EFI_STATUS EFIAPI PlatformInformation (CONST EFI_PEI_SERVICES **PeiServices, UINT64 *StructureSize,
                                       EFI_SEC_PLATFORM_INFORMATION_RECORD *Record)
{
  if (StructureSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*StructureSize < sizeof (EFI_SEC_PLATFORM_INFORMATION_RECORD) || Record == nullptr) {
    *StructureSize = sizeof (EFI_SEC_PLATFORM_INFORMATION_RECORD);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Only the health flags are written; the rest of the caller's record keeps its contents.
  Record->IA32HealthFlags.Uint32 = PeiCore::Current ()->BistResultValue ();
  *StructureSize = sizeof (EFI_SEC_PLATFORM_INFORMATION_RECORD);
  return EFI_SUCCESS;
}

EFI_SEC_PLATFORM_INFORMATION_PPI  mSecPlatformInformation = { PlatformInformation };

// The capsule functions log their names in CapsuleCalls, in call order, so a run can be checked
// for which were used. This one returns whatever status the core was set up with and leaves the
// base and size untouched.
EFI_STATUS EFIAPI CapsuleCoalesce (EFI_PEI_SERVICES **PeiServices, VOID **MemoryBase, UINTN *MemSize)
{
  Core ().CapsuleCalls.push_back ("Coalesce");
  return Core ().CapsuleCoalesceStatus;
}

EFI_STATUS EFIAPI CapsuleCheckUpdate (EFI_PEI_SERVICES **PeiServices)
{
  // After logging, the answer is fixed: no capsule update is pending.
  Core ().CapsuleCalls.push_back ("CheckCapsuleUpdate");
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CapsuleCreateState (EFI_PEI_SERVICES **PeiServices, VOID *CapsuleBase, UINTN CapsuleSize)
{
  Core ().CapsuleCalls.push_back ("CreateState");
  return EFI_SUCCESS;
}

PEI_CAPSULE_PPI  mCapsule = { CapsuleCoalesce, CapsuleCheckUpdate, CapsuleCreateState };

EFI_PEI_DECOMPRESS_PPI  mDecompress = { PeiCore::Impl::Decompress };

// ---------------------------------------------------------------------------
// MP services: procedures run on each processor's context in turn.
// ---------------------------------------------------------------------------

unsigned CpuTotal ()
{
  // Without a machine, or with one that has no processors, there is a single processor. The loops
  // below that start at 1 then find no application processor.
  Machine  *M = Core ().GetMachine ();
  return (M != nullptr && M->CpuCount () > 0) ? M->CpuCount () : 1;
}

// Processor 0 is the boot processor throughout. The services compare this with 0 to refuse calls
// made from inside a procedure that RunOn is executing on another processor.
unsigned CurrentCpu ()
{
  Machine  *M = Core ().GetMachine ();
  return M != nullptr ? M->CurrentCpu () : 0;
}

// Switches the machine to the given processor, runs the procedure to completion on the caller's
// thread, then switches back. Without a machine the procedure still runs and is still counted.
void RunOn (unsigned Cpu, EFI_AP_PROCEDURE Procedure, VOID *Argument)
{
  Machine  *M = Core ().GetMachine ();

  if (M != nullptr) {
    M->SetCurrentCpu (Cpu);
  }
  Core ().ApProcedureRuns++;
  Procedure (Argument);
  // Going back to 0 is right because both callers have already checked that they were on processor
  // 0.
  if (M != nullptr) {
    M->SetCurrentCpu (0);
  }
}

EFI_STATUS EFIAPI MpGetNumberOfProcessors (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                                           UINTN *NumberOfProcessors, UINTN *NumberOfEnabledProcessors)
{
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentCpu () != 0) {
    return EFI_DEVICE_ERROR;
  }
  // Processor 0 counts as enabled without consulting ApEnabled, whose entries matter from index 1
  // on.
  unsigned  Enabled = 0;
  for (unsigned n = 0; n < CpuTotal (); n++) {
    Enabled += (n == 0 || Core ().ApEnabled[n]) ? 1 : 0;
  }
  *NumberOfProcessors        = CpuTotal ();
  *NumberOfEnabledProcessors = Enabled;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpGetProcessorInfo (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                                      UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *Info)
{
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentCpu () != 0) {
    return EFI_DEVICE_ERROR;
  }
  // Valid numbers run from 0 to the total minus one. Checking here keeps both the machine lookup
  // and the ApEnabled index below in range.
  if (ProcessorNumber >= CpuTotal ()) {
    return EFI_NOT_FOUND;
  }
  // Zeroing first gives fields not set below a defined value; without a machine that covers the
  // processor ID and both locations.
  std::memset (Info, 0, sizeof (*Info));
  Machine  *M = Core ().GetMachine ();
  if (M != nullptr && M->CpuCount () > 0) {
    LogicalProcessor  &Cpu = M->Cpu ((unsigned)ProcessorNumber);
    Info->ProcessorId              = Cpu.ApicId ();
    Info->Location.Core            = Cpu.Core ();
    Info->Location.Thread          = Cpu.Thread ();
    Info->ExtendedInformation.Location2.Core   = Cpu.Core ();
    Info->ExtendedInformation.Location2.Thread = Cpu.Thread ();
  }
  // Processor 0 reports healthy, enabled and BSP. Another processor reports healthy, plus enabled
  // when its ApEnabled entry is set.
  Info->StatusFlag = PROCESSOR_HEALTH_STATUS_BIT |
                     ((ProcessorNumber == 0 || Core ().ApEnabled[ProcessorNumber]) ? PROCESSOR_ENABLED_BIT : 0) |
                     (ProcessorNumber == 0 ? PROCESSOR_AS_BSP_BIT : 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpStartupAllAPs (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                                   EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, UINTN TimeoutInMicroSeconds,
                                   VOID *ProcedureArgument)
{
  // Runs the procedure on each enabled application processor in turn and returns once the last has
  // finished. As nothing runs in parallel, neither SingleThread nor the timeout alters the
  // outcome.
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentCpu () != 0) {
    return EFI_DEVICE_ERROR;
  }
  // Having no enabled application processor is reported as not started, so it has to be found out
  // before any procedure runs.
  bool  Any = false;
  for (unsigned n = 1; n < CpuTotal (); n++) {
    Any = Any || Core ().ApEnabled[n];
  }
  if (!Any) {
    return EFI_NOT_STARTED;
  }
  //
  // The procedures run one after another, each on its own processor's
  // context (CPUID, MSRs, control registers, APIC), in the order the test
  // chose.
  //
  for (unsigned i = 1; i < CpuTotal (); i++) {
    // With four processors i goes 1, 2, 3, which the reverse order maps to 3, 2, 1. Processor 0 is
    // not reached either way.
    unsigned  n = Core ().ApsInReverse ? CpuTotal () - i : i;
    if (Core ().ApEnabled[n]) {
      RunOn (n, Procedure, ProcedureArgument);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpStartupThisAP (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                                   EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, UINTN TimeoutInMicroseconds,
                                   VOID *ProcedureArgument)
{
  // Runs the procedure on one chosen processor and returns when it is done, so the timeout is not
  // needed.
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentCpu () != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (ProcessorNumber >= CpuTotal ()) {
    return EFI_NOT_FOUND;
  }
  // The range check comes first so that ApEnabled is not indexed past the processors. The boot
  // processor and disabled ones are then refused as bad parameters rather than as not found.
  if (ProcessorNumber == 0 || !Core ().ApEnabled[ProcessorNumber]) {
    return EFI_INVALID_PARAMETER;
  }
  RunOn ((unsigned)ProcessorNumber, Procedure, ProcedureArgument);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MpSwitchBsp (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                               UINTN ProcessorNumber, BOOLEAN EnableOldBSP)
{
  // Processor 0 stays the boot processor; the other services depend on that.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MpEnableDisableAp (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This,
                                     UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32 *HealthFlag)
{
  // Changes take effect for later startup calls, processor counts and status flags, which read
  // ApEnabled anew each time.
  if (CurrentCpu () != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (ProcessorNumber >= CpuTotal ()) {
    return EFI_NOT_FOUND;
  }
  // The boot processor can be neither enabled nor disabled through this call.
  if (ProcessorNumber == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Core ().ApEnabled[ProcessorNumber] = EnableAP != FALSE;
  return EFI_SUCCESS;
}

// The one service here that may be called from any processor: a procedure run by RunOn gets its
// own number.
EFI_STATUS EFIAPI MpWhoAmI (CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_MP_SERVICES_PPI *This, UINTN *ProcessorNumber)
{
  if (ProcessorNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *ProcessorNumber = CurrentCpu ();
  return EFI_SUCCESS;
}

EFI_PEI_MP_SERVICES_PPI  mMpServices = {
  MpGetNumberOfProcessors, MpGetProcessorInfo, MpStartupAllAPs, MpStartupThisAP,
  MpSwitchBsp, MpEnableDisableAp, MpWhoAmI
};

}  // namespace

// ---------------------------------------------------------------------------
// Read-only variables.
// ---------------------------------------------------------------------------

void PeiCore::SetVariable (const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data, UINT32 Attributes)
{
  // A name and GUID pair is unique. An existing variable is replaced where it stands, which keeps
  // its place in the order that NextVariableName walks.
  for (Variable &V : mVariables) {
    if (V.Name == Name && SameGuid (&V.Guid, &Guid)) {
      V.Data       = std::move (Data);
      V.Attributes = Attributes;
      return;
    }
  }
  mVariables.push_back ({ Name, Guid, Attributes, std::move (Data) });
}

// Does nothing if the variable is absent. Later variables move up one place, and a walk that
// resumes from the deleted name is answered with an invalid parameter.
void PeiCore::DeleteVariable (const std::u16string &Name, const EFI_GUID &Guid)
{
  for (auto It = mVariables.begin (); It != mVariables.end (); ++It) {
    if (It->Name == Name && SameGuid (&It->Guid, &Guid)) {
      mVariables.erase (It);
      return;
    }
  }
}

namespace {

// Stops at the terminator or at Max, whichever comes first. A result equal to Max therefore means
// no terminator was found.
size_t NameLength (const CHAR16 *Name, size_t Max)
{
  size_t  n = 0;
  while (n < Max && Name[n] != 0) {
    n++;
  }
  return n;
}

}  // namespace

// Looks a variable up by exact name and GUID. Callers usually ask with size 0 first, learn the
// size from the too-small answer, and call again with a buffer.
EFI_STATUS EFIAPI PeiCore::Impl::GetVariable (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, CONST CHAR16 *VariableName,
                                              CONST EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize,
                                              VOID *Data)
{
  PeiCore  &C = Core ();

  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts each well-formed request, including those that end in not found or too small.
  C.VariableReads++;
  // The length limit of 1024 characters bounds the scan of a name that lacks its terminator.
  std::u16string  Name (VariableName, NameLength (VariableName, 1024));
  for (const Variable &V : C.mVariables) {
    if (V.Name != Name || !SameGuid (&V.Guid, VariableGuid)) {
      continue;
    }
    // Tested before the data pointer, so a size query may pass a null buffer. Attributes are not
    // filled in on this path.
    if (*DataSize < V.Data.size ()) {
      *DataSize = V.Data.size ();
      return EFI_BUFFER_TOO_SMALL;
    }
    // A null buffer is accepted for an empty variable alone, since there is nothing to copy.
    if (Data == nullptr && !V.Data.empty ()) {
      return EFI_INVALID_PARAMETER;
    }
    if (!V.Data.empty ()) {
      std::memcpy (Data, V.Data.data (), V.Data.size ());
    }
    *DataSize = V.Data.size ();
    if (Attributes != nullptr) {
      *Attributes = V.Attributes;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiCore::Impl::NextVariableName (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize,
                                                   CHAR16 *VariableName, EFI_GUID *VariableGuid)
{
  // Walks the variables in stored order without keeping any state: the caller's name and GUID say
  // where it stands, and an empty name starts from the beginning.
  PeiCore  &C = Core ();

  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Next = 0;
  // The size arrives in bytes, so it is halved to characters to keep the scan inside the caller's
  // buffer.
  size_t  Len  = NameLength (VariableName, *VariableNameSize / sizeof (CHAR16));
  if (Len == *VariableNameSize / sizeof (CHAR16)) {
    return EFI_INVALID_PARAMETER;   // not terminated inside the buffer
  }
  if (Len != 0) {
    std::u16string  Name (VariableName, Len);
    size_t          i = 0;
    for (; i < C.mVariables.size (); i++) {
      if (C.mVariables[i].Name == Name && SameGuid (&C.mVariables[i].Guid, VariableGuid)) {
        break;
      }
    }
    // A name that matches no variable gives no position to continue from, so it is an error and
    // not the end of the walk.
    if (i == C.mVariables.size ()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = i + 1;
  }
  // The previous variable was the last one, or there are none at all.
  if (Next >= C.mVariables.size ()) {
    return EFI_NOT_FOUND;
  }
  const Variable  &V    = C.mVariables[Next];
  // Counted in bytes with the terminator: a five-character name needs (5 + 1) * 2 = 12.
  UINTN           Need = (V.Name.size () + 1) * sizeof (CHAR16);
  // Name and GUID are left as they were, so the caller can grow its buffer and repeat the call
  // from the same position.
  if (*VariableNameSize < Need) {
    *VariableNameSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (VariableName, V.Name.c_str (), Need);
  *VariableGuid     = V.Guid;
  *VariableNameSize = Need;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// PCDs.
// ---------------------------------------------------------------------------

namespace {

// Copies the GUID into a byte vector, which can serve as part of a map key. A null pointer, as the
// calls without a GUID pass, also yields a full-length key, so both kinds of call share one
// lookup.
std::vector<uint8_t> SpaceKey (const EFI_GUID *Guid)
{
  std::vector<uint8_t>  Key (sizeof (EFI_GUID), 0);
  if (Guid != nullptr) {
    std::memcpy (Key.data (), Guid, sizeof (EFI_GUID));
  }
  return Key;
}

}  // namespace

// Defining the same token in the same space again replaces its value and its maximum.
void PeiCore::DefinePcd (UINTN Token, std::vector<uint8_t> Value, size_t MaxSize, const EFI_GUID &Space)
{
  // A MaxSize of 0 makes the initial length the limit. It has to be worked out before Value is
  // moved from on the next line.
  size_t  Max = MaxSize != 0 ? MaxSize : Value.size ();
  mPcds[{ SpaceKey (&Space), Token }] = { std::move (Value), Max };
}

// For inspecting a value from outside. Unlike the PPI path it does not add an unknown token to
// UnknownPcdReads.
const std::vector<uint8_t> *PeiCore::Pcd (UINTN Token, const EFI_GUID &Space) const
{
  auto  It = mPcds.find ({ SpaceKey (&Space), Token });
  return It == mPcds.end () ? nullptr : &It->second.Value;
}

// The common lookup behind the get, set and size calls. It returns the stored bytes themselves, so
// changes made through the pointer are changes to the PCD.
std::vector<uint8_t> *PeiCore::Impl::PcdValue (const EFI_GUID *Space, UINTN Token, size_t *Max)
{
  PeiCore  &C  = Core ();
  auto     It = C.mPcds.find ({ SpaceKey (Space), Token });

  if (It == C.mPcds.end ()) {
    // Recorded by token alone, for sets and size queries as well as reads, so a run shows which
    // PCDs were asked for but not defined.
    C.UnknownPcdReads.push_back (Token);
    return nullptr;
  }
  if (Max != nullptr) {
    *Max = It->second.MaxSize;
  }
  return &It->second.Value;
}

// An unknown token reads as 0; callers see the difference only in UnknownPcdReads.
uint64_t PeiCore::Impl::PcdGet (const EFI_GUID *Space, UINTN Token)
{
  std::vector<uint8_t>  *V = PcdValue (Space, Token, nullptr);
  uint64_t              Value = 0;

  if (V != nullptr) {
    // At most 8 bytes are taken, little-endian: stored bytes 34 12 give 0x1234, which PcdGet8 then
    // cuts to 0x34. Shorter values are zero-extended.
    std::memcpy (&Value, V->data (), std::min<size_t> (V->size (), 8));
  }
  return Value;
}

// Stores a new value and then tells the registered callbacks. Unknown tokens are not created;
// DefinePcd has to have run first.
EFI_STATUS PeiCore::Impl::PcdSet (const EFI_GUID *Space, UINTN Token, const void *Data, size_t Size, bool Pointer)
{
  size_t                Max = 0;
  std::vector<uint8_t>  *V  = PcdValue (Space, Token, &Max);

  if (V == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Pointer-type values may change length up to their maximum, while fixed-size ones must match
  // exactly: PcdSet32 on a 1-byte PCD fails instead of widening it.
  if (Pointer ? Size > Max : Size != V->size ()) {
    return EFI_INVALID_PARAMETER;
  }
  V->assign (static_cast<const uint8_t *> (Data), static_cast<const uint8_t *> (Data) + Size);
  // Runs after the assignment, so a callback sees the new value, both in its arguments and if it
  // reads the PCD again.
  for (auto &Callback : Core ().mPcdCallbacks) {
    if (Callback.first == Token) {
      Callback.second (Space, Token, V->data (), V->size ());
    }
  }
  return EFI_SUCCESS;
}

namespace {

// Accepted and ignored: values are stored without any SKU, so there is nothing to select.
VOID    EFIAPI PcdSetSku (UINTN) {}
UINT8   EFIAPI PcdGet8 (UINTN T) { return (UINT8)PeiCore::Impl::PcdGet (nullptr, T); }
UINT16  EFIAPI PcdGet16 (UINTN T) { return (UINT16)PeiCore::Impl::PcdGet (nullptr, T); }
UINT32  EFIAPI PcdGet32 (UINTN T) { return (UINT32)PeiCore::Impl::PcdGet (nullptr, T); }
UINT64  EFIAPI PcdGet64 (UINTN T) { return PeiCore::Impl::PcdGet (nullptr, T); }
// Hands out the stored bytes, not a copy. Setting a longer value can move them, so the pointer
// should be fetched again after a set.
VOID   *EFIAPI PcdGetPtr (UINTN T)
{
  auto  *V = PeiCore::Impl::PcdValue (nullptr, T, nullptr);
  return V != nullptr ? V->data () : nullptr;
}
// Any non-zero byte among the first eight makes it TRUE.
BOOLEAN EFIAPI PcdGetBool (UINTN T) { return PeiCore::Impl::PcdGet (nullptr, T) != 0 ? TRUE : FALSE; }
// The current length, which for pointer-type values can be below the maximum. An unknown token
// gives 0.
UINTN   EFIAPI PcdGetSize (UINTN T)
{
  auto  *V = PeiCore::Impl::PcdValue (nullptr, T, nullptr);
  return V != nullptr ? V->size () : 0;
}
UINT8   EFIAPI PcdGet8Ex (CONST EFI_GUID *G, UINTN T) { return (UINT8)PeiCore::Impl::PcdGet (G, T); }
UINT16  EFIAPI PcdGet16Ex (CONST EFI_GUID *G, UINTN T) { return (UINT16)PeiCore::Impl::PcdGet (G, T); }
UINT32  EFIAPI PcdGet32Ex (CONST EFI_GUID *G, UINTN T) { return (UINT32)PeiCore::Impl::PcdGet (G, T); }
UINT64  EFIAPI PcdGet64Ex (CONST EFI_GUID *G, UINTN T) { return PeiCore::Impl::PcdGet (G, T); }
VOID   *EFIAPI PcdGetPtrEx (CONST EFI_GUID *G, UINTN T)
{
  auto  *V = PeiCore::Impl::PcdValue (G, T, nullptr);
  return V != nullptr ? V->data () : nullptr;
}
BOOLEAN EFIAPI PcdGetBoolEx (CONST EFI_GUID *G, UINTN T) { return PeiCore::Impl::PcdGet (G, T) != 0 ? TRUE : FALSE; }
UINTN   EFIAPI PcdGetSizeEx (CONST EFI_GUID *G, UINTN T)
{
  auto  *V = PeiCore::Impl::PcdValue (G, T, nullptr);
  return V != nullptr ? V->size () : 0;
}
EFI_STATUS EFIAPI PcdSet8 (UINTN T, UINT8 V) { return PeiCore::Impl::PcdSet (nullptr, T, &V, 1, false); }
EFI_STATUS EFIAPI PcdSet16 (UINTN T, UINT16 V) { return PeiCore::Impl::PcdSet (nullptr, T, &V, 2, false); }
EFI_STATUS EFIAPI PcdSet32 (UINTN T, UINT32 V) { return PeiCore::Impl::PcdSet (nullptr, T, &V, 4, false); }
EFI_STATUS EFIAPI PcdSet64 (UINTN T, UINT64 V) { return PeiCore::Impl::PcdSet (nullptr, T, &V, 8, false); }
// Sets a variable-length value. A null buffer is accepted with a size of 0, which empties the PCD.
EFI_STATUS EFIAPI PcdSetPtr (UINTN T, UINTN *Size, VOID *Buffer)
{
  if (Size == nullptr || (Buffer == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Max = 0;
  // If the value is too long, the caller gets the maximum back in Size and can retry. An unknown
  // token passes this test and is turned down by PcdSet as not found.
  if (PeiCore::Impl::PcdValue (nullptr, T, &Max) != nullptr && *Size > Max) {
    *Size = Max;
    return EFI_INVALID_PARAMETER;
  }
  return PeiCore::Impl::PcdSet (nullptr, T, Buffer, *Size, true);
}
EFI_STATUS EFIAPI PcdSetBool (UINTN T, BOOLEAN V) { return PeiCore::Impl::PcdSet (nullptr, T, &V, 1, false); }
EFI_STATUS EFIAPI PcdSet8Ex (CONST EFI_GUID *G, UINTN T, UINT8 V) { return PeiCore::Impl::PcdSet (G, T, &V, 1, false); }
EFI_STATUS EFIAPI PcdSet16Ex (CONST EFI_GUID *G, UINTN T, UINT16 V) { return PeiCore::Impl::PcdSet (G, T, &V, 2, false); }
EFI_STATUS EFIAPI PcdSet32Ex (CONST EFI_GUID *G, UINTN T, UINT32 V) { return PeiCore::Impl::PcdSet (G, T, &V, 4, false); }
EFI_STATUS EFIAPI PcdSet64Ex (CONST EFI_GUID *G, UINTN T, UINT64 V) { return PeiCore::Impl::PcdSet (G, T, &V, 8, false); }
// The same contract as PcdSetPtr, with the token looked up in the caller's space.
EFI_STATUS EFIAPI PcdSetPtrEx (CONST EFI_GUID *G, UINTN T, UINTN *Size, VOID *Buffer)
{
  if (Size == nullptr || (Buffer == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  size_t  Max = 0;
  if (PeiCore::Impl::PcdValue (G, T, &Max) != nullptr && *Size > Max) {
    *Size = Max;
    return EFI_INVALID_PARAMETER;
  }
  return PeiCore::Impl::PcdSet (G, T, Buffer, *Size, true);
}
EFI_STATUS EFIAPI PcdSetBoolEx (CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return PeiCore::Impl::PcdSet (G, T, &V, 1, false); }
EFI_STATUS EFIAPI PcdCallbackOnSet (CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK Callback)
{
  if (Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PeiCore::Impl::AddPcdCallback (T, Callback);
  return EFI_SUCCESS;
}
// Token and function must both match a registration; otherwise nothing is removed and the caller
// gets an invalid parameter.
EFI_STATUS EFIAPI PcdCancelCallback (CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK Callback)
{
  return PeiCore::Impl::RemovePcdCallback (T, Callback) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
// Start with a token of 0 and pass each result back in; the walk is over when 0 comes back.
EFI_STATUS EFIAPI PcdGetNextToken (CONST EFI_GUID *G, UINTN *TokenNumber)
{
  return TokenNumber == nullptr ? EFI_INVALID_PARAMETER : PeiCore::Impl::NextPcdToken (G, TokenNumber);
}
// Ends a walk over token spaces at its first step and leaves the caller's pointer alone.
EFI_STATUS EFIAPI PcdGetNextTokenSpace (CONST EFI_GUID **Guid)
{
  return EFI_NOT_FOUND;
}

// Filled by position: the plain functions come before their Ex counterparts in both the get and
// the set group, and a swapped pair with like signatures would still compile.
PCD_PPI  mPcd = {
  PcdSetSku, PcdGet8, PcdGet16, PcdGet32, PcdGet64, PcdGetPtr, PcdGetBool, PcdGetSize,
  PcdGet8Ex, PcdGet16Ex, PcdGet32Ex, PcdGet64Ex, PcdGetPtrEx, PcdGetBoolEx, PcdGetSizeEx,
  PcdSet8, PcdSet16, PcdSet32, PcdSet64, PcdSetPtr, PcdSetBool,
  PcdSet8Ex, PcdSet16Ex, PcdSet32Ex, PcdSet64Ex, PcdSetPtrEx, PcdSetBoolEx,
  PcdCallbackOnSet, PcdCancelCallback, PcdGetNextToken, PcdGetNextTokenSpace
};

EFI_PEI_READ_ONLY_VARIABLE2_PPI  mVariable = { PeiCore::Impl::GetVariable, PeiCore::Impl::NextVariableName };

}  // namespace

// Registering the same function twice keeps two entries, and it then runs twice for each set.
void PeiCore::Impl::AddPcdCallback (UINTN Token, PCD_PPI_CALLBACK Callback)
{
  Core ().mPcdCallbacks.push_back ({ Token, Callback });
}

// Removes the first match alone, so a function registered twice has to be cancelled twice.
// Returning straight after the erase avoids using the invalidated iterator.
bool PeiCore::Impl::RemovePcdCallback (UINTN Token, PCD_PPI_CALLBACK Callback)
{
  auto  &List = Core ().mPcdCallbacks;
  for (auto It = List.begin (); It != List.end (); ++It) {
    if (It->first == Token && It->second == Callback) {
      List.erase (It);
      return true;
    }
  }
  return false;
}

// Finds the first token in this space above the given one, relying on the map to yield tokens in
// ascending order. With tokens 5 and 9, passing 0 gives 5, then 9, then 0.
EFI_STATUS PeiCore::Impl::NextPcdToken (const EFI_GUID *Space, UINTN *Token)
{
  auto  Key = SpaceKey (Space);
  for (auto &Entry : Core ().mPcds) {
    if (Entry.first.first == Key && Entry.first.second > *Token) {
      *Token = Entry.first.second;
      return EFI_SUCCESS;
    }
  }
  if (*Token != 0) {
    *Token = 0;
    return EFI_SUCCESS;     // past the last token: 0 ends the walk
  }
  // Reached when the walk starts at 0 and the space holds no token above it, which differs from a
  // walk that has run to its end.
  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// The services table and the standard PPIs.
// ---------------------------------------------------------------------------

void PeiCore::Impl::KeepGuid (std::unique_ptr<EFI_GUID> Guid)
{
  // Takes ownership, so code that goes on using the GUID should take its raw address before
  // handing it over.
  gKeptGuids.push_back (std::move (Guid));
}

void PeiCore::Impl::FillTable (EFI_PEI_SERVICES &T)
{
  // Clearing first means that a field not assigned below is zero or null instead of stray memory.
  // New services have to be added here to become callable.
  std::memset (&T, 0, sizeof (T));
  T.Hdr.Signature         = PEI_SERVICES_SIGNATURE;
  T.Hdr.Revision          = PEI_SERVICES_REVISION;
  T.Hdr.HeaderSize        = sizeof (EFI_PEI_SERVICES);
  T.InstallPpi            = InstallPpi;
  T.ReInstallPpi          = ReInstallPpi;
  T.LocatePpi             = LocatePpi;
  T.NotifyPpi             = NotifyPpi;
  T.GetBootMode           = GetBootMode;
  T.SetBootMode           = SetBootMode;
  T.GetHobList            = GetHobList;
  T.CreateHob             = CreateHob;
  T.FfsFindNextVolume     = FfsFindNextVolume;
  T.FfsFindNextFile       = FfsFindNextFile;
  T.FfsFindSectionData    = FfsFindSectionData;
  T.InstallPeiMemory      = InstallPeiMemory;
  T.AllocatePages         = AllocatePages;
  T.AllocatePool          = AllocatePool;
  T.CopyMem               = CopyMem;
  T.SetMem                = SetMem;
  T.ReportStatusCode      = ReportStatusCode;
  T.ResetSystem           = ResetSystem;
  T.CpuIo                 = &mCpuIo;
  // No PCI configuration access is offered through the table at this point; a module has to find
  // it filled in before using it.
  T.PciCfg                = nullptr;
  T.FfsFindFileByName     = FfsFindFileByName;
  T.FfsGetFileInfo        = FfsGetFileInfo;
  T.FfsGetVolumeInfo      = FfsGetVolumeInfo;
  T.RegisterForShadow     = RegisterForShadow;
  T.FindSectionData3      = FindSectionData3;
  T.FfsGetFileInfo2       = FfsGetFileInfo2;
  T.ResetSystem2          = ResetSystem2;
  T.FreePages             = FreePages;
}

namespace {

//
// A module announces a volume (usually in flash, by physical address): the
// core reads it and makes it available to FfsFindNextVolume.
//
EFI_STATUS EFIAPI OnFirmwareVolumeInfo (EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *Ppi)
{
  // A notification without an interface has nothing to announce. It still succeeds, because an
  // ignored volume is not a failure of the notification.
  if (Ppi == nullptr) {
    return EFI_SUCCESS;
  }
  auto  *Info = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *> (Ppi);   // both versions start alike
  // Volumes in another format, or without an address, are passed over silently.
  if (Info->FvInfo != nullptr && SameGuid (&Info->FvFormat, &gEfiFirmwareFileSystem2Guid)) {
    Core ().AddFirmwareVolumeAt ((uintptr_t)Info->FvInfo, Info->FvInfoSize);
  }
  return EFI_SUCCESS;
}

// One list for both versions of the PPI. The terminate flag belongs on the last entry alone, since
// it is what ends the core's walk through the array.
EFI_PEI_NOTIFY_DESCRIPTOR  mFvInfoNotify[] = {
  { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gEfiPeiFirmwareVolumeInfoPpiGuid, OnFirmwareVolumeInfo },
  { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiFirmwareVolumeInfo2PpiGuid,
    OnFirmwareVolumeInfo },
};

}  // namespace

//
// The decompression PPI: a compression section's sections, in a buffer the
// core keeps for as long as it lives.
//
EFI_STATUS EFIAPI PeiCore::Impl::Decompress (CONST EFI_PEI_DECOMPRESS_PPI *This, CONST EFI_COMPRESSION_SECTION *InputSection,
                                             VOID **OutputBuffer, UINTN *OutputSize)
{
  // Reads the section header, unpacks the data by compression type and hands out a buffer the core
  // owns, which callers must not free. The outputs are written on success alone.
  if (InputSection == nullptr || OutputBuffer == nullptr || OutputSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t  *Section = reinterpret_cast<const uint8_t *> (InputSection);
  // Assembles a little-endian number byte by byte, so neither alignment nor a 3-byte field is a
  // problem: bytes 34 12 00 give 0x1234.
  auto            Le      = [] (const uint8_t *P, unsigned Width) {
    uint32_t  Value = 0;
    for (unsigned i = Width; i > 0; i--) {
      Value = (Value << 8) | P[i - 1];
    }
    return Value;
  };
  size_t  Size   = Le (Section, 3);
  size_t  Header = sizeof (EFI_COMPRESSION_SECTION);
  // An all-ones 24-bit size marks the extended header, where the real size is the 32-bit field
  // that follows.
  if (Size == 0xFFFFFF) {
    Size   = Le (Section + 4, 4);
    Header = sizeof (EFI_COMPRESSION_SECTION2);
  }
  // A size below the header's would make the subtraction for Bytes wrap round to a huge count.
  if (Section[3] != EFI_SECTION_COMPRESSION || Size < Header) {
    return EFI_INVALID_PARAMETER;
  }
  // In both header forms the last five bytes are the uncompressed length and the type. For the
  // 9-byte header the length is at offset 4 and the type at 8; for the 13-byte one they are at 8
  // and 12.
  uint32_t              Length = Le (Section + Header - 5, 4);
  const uint8_t        *Data   = Section + Header;
  size_t                Bytes  = Size - Header;
  std::vector<uint8_t>  Out;
  switch (Section[Header - 1]) {
    case EFI_NOT_COMPRESSED:
      // Stored data may be followed by extra bytes, which are dropped, but it must not be shorter
      // than the stated length.
      if (Bytes < Length) {
        return EFI_VOLUME_CORRUPTED;
      }
      Out.assign (Data, Data + Length);
      break;
    case EFI_STANDARD_COMPRESSION: {
      std::string  Error;
      // The unpacked size has to equal the header's length exactly; a stream that ends early
      // counts as corrupted even if decoding reported no error.
      if (!fw::fv::EfiDecompress (Data, Bytes, &Out, &Error, Length) || Out.size () != Length) {
        return EFI_VOLUME_CORRUPTED;
      }
      break;
    }
    default:
      return EFI_UNSUPPORTED;
  }
  auto  &Kept = Core ().mDecompressed;
  // Stored before its address is taken. Moving a vector keeps its heap buffer, so results handed
  // out earlier stay valid as more are added.
  Kept.push_back (std::move (Out));
  *OutputBuffer = Kept.back ().data ();
  *OutputSize   = Kept.back ().size ();
  return EFI_SUCCESS;
}

void PeiCore::InstallStandardPpis ()
{
  // Registered once: a later pass, such as one through InstallStandardPpi, finds the list
  // non-empty and skips this. It comes before the installs so that a module announcing a volume in
  // response to one is heard.
  if (mCallbackNotifies.empty ()) {
    Impl::NotifyPpi (Services (), mFvInfoNotify);
  }
  struct Entry {
    bool             Enabled;
    const EFI_GUID  *Guid;
    void            *Ppi;
  };
  // Table order is install order, and so the order in which waiting notifications fire. The two
  // TPM entries carry a null interface because their presence alone is the signal.
  const Entry  Entries[] = {
    { mConfig.CpuIo, &gEfiPeiCpuIoPpiInstalledGuid, &mCpuIo },
    { mConfig.Stall, &gEfiPeiStallPpiGuid, &mStall },
    { mConfig.SecPlatformInformation, &gEfiSecPlatformInformationPpiGuid, &mSecPlatformInformation },
    { mConfig.ReadOnlyVariable, &gEfiPeiReadOnlyVariable2PpiGuid, &mVariable },
    { mConfig.Pcd, &gPcdPpiGuid, &mPcd },
    { mConfig.FirmwareVolumePpi, &gEfiFirmwareFileSystem2PpiGuid, &gPeiCoreFirmwareVolumePpi },
    { mConfig.MpServices, &gEfiPeiMpServicesPpiGuid, &mMpServices },
    { mConfig.TpmInitialized, &gPeiTpmInitializedPpiGuid, nullptr },
    { mConfig.TpmInitializationDone, &gPeiTpmInitializationDonePpiGuid, nullptr },
    { mConfig.Capsule, &gEfiPeiCapsulePpiGuid, &mCapsule },
    { mConfig.Decompress, &gEfiPeiDecompressPpiGuid, &mDecompress },
  };
  for (const Entry &E : Entries) {
    if (!E.Enabled) {
      continue;
    }
    //
    // The core owns the descriptor before its notifications run: one that
    // escapes (a reset) does not come back here.
    //
    auto  D = std::make_unique<EFI_PEI_PPI_DESCRIPTOR> ();
    D->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    // The descriptor's field is not const, though the GUID is only meant to be read through it.
    D->Guid  = const_cast<EFI_GUID *> (E.Guid);
    D->Ppi   = E.Ppi;
    mOwnedDescriptors.push_back (std::move (D));
    DoInstallPpi (mOwnedDescriptors.back ().get (), true);
  }
}

// Installs one chosen PPI by running InstallStandardPpis under a temporary configuration that
// enables nothing else.
void PeiCore::InstallStandardPpi (StandardPpi Which)
{
  PeiCoreConfig  None;
  // These flags are switched off by hand; TpmInitialized, TpmInitializationDone and Capsule are
  // left at their PeiCoreConfig defaults. A new flag that defaults to on has to be added here, or
  // its PPI would be installed alongside the chosen one.
  None.CpuIo = None.Stall = None.ReadOnlyVariable = None.Pcd = None.FirmwareVolumePpi = None.MpServices = false;
  None.SecPlatformInformation = false;
  None.Decompress = false;
  switch (Which) {
    case StandardPpi::ReadOnlyVariable:      None.ReadOnlyVariable = true; break;
    case StandardPpi::Pcd:                   None.Pcd = true; break;
    case StandardPpi::MpServices:            None.MpServices = true; break;
    case StandardPpi::SecPlatformInformation: None.SecPlatformInformation = true; break;
    case StandardPpi::TpmInitialized:        None.TpmInitialized = true; break;
    case StandardPpi::TpmInitializationDone: None.TpmInitializationDone = true; break;
    case StandardPpi::Capsule:               None.Capsule = true; break;
    case StandardPpi::Stall:                 None.Stall = true; break;
    case StandardPpi::CpuIo:                 None.CpuIo = true; break;
    case StandardPpi::Decompress:            None.Decompress = true; break;
  }
  PeiCoreConfig  Saved = mConfig;
  // Carried over because it is a setting and not a switch for a PPI; code run by the notifications
  // should still find the configured value.
  None.BistResult = mConfig.BistResult;
  mConfig = None;
  // Installing can run module notifications, so it goes through RunHost and its outcome is kept in
  // LastHostRun. The caller's configuration is put back once that returns.
  LastHostRun = RunHost ([this] { InstallStandardPpis (); });
  mConfig = Saved;
}

}  // namespace emu
