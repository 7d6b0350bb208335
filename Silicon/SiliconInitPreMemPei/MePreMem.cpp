/** @file
  The management engine before memory: BARs and function switches by
  policy, D0i3, ME_MESSAGE_PPI; and the routines memory initialisation
  calls (ME memory size, processor replacement, the memory-ready report
  with its TPM handshake and the resets the ME asks for), the ME queries
  of the HSIO and overclocking steps and the ME-side global reset.
**/
#include "Heci.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPreMemMarkers.h>

#define PMC_CONFIG(Register)     PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, Register)
#define HOST_BRIDGE_CONFIG(Reg)  PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, Reg)

#define PMC_GEN_PMCON_A2           0xA2
#define PMC_ETR3_REQUEST_MASK      0xFFEBFFFFU     // bits 18 and 20 cleared
#define PWRM_ME_SWITCH             0x620
#define HOST_BRIDGE_ME_BASE_LOW    0x70
#define HOST_BRIDGE_ME_BASE_HIGH   0x74

// Firmware status 2 (configuration 0x48).
#define FWSTS2_CPU_REPLACED        BIT4
#define FWSTS2_RESET_NEEDED        BIT7
#define FWSTS2_CPU_CHECK_DONE      BIT8

#define ME_WAIT_POLLS              5000
#define ME_CPU_CHECK_POLLS         50

// ME messages before memory (first dword: group, command).
#define ME_MSG_MEMORY_READY        0x000001F0U
#define ME_MSG_RESET_REQUIRED      0x000001F1U
#define ME_MSG_HSIO_VERSION        0x000001F2U
#define ME_MSG_GLOBAL_RESET        0x00000B00U
// The top byte of the reply's first dword is the result, and 0 means success. It is read from
// Message[0] because the reply overwrites the request in the same buffer.
#define ME_REPLY_RESULT(d)         ((d) >> 24)

// Resets the ME may ask for after the memory-ready report.
#define ME_ACTION_WARM_RESET       1
#define ME_ACTION_COLD_RESET       2
#define ME_ACTION_GLOBAL_RESET     6

// Trusted-execution and TPM registers of the handshake.
#define TXT_ME_STATUS              0xFED30800U
#define TXT_ME_STATUS_READY_BITS   (BIT16 | BIT17 | BIT18)
#define TPM_ACCESS                 0xFED40000U
#define TPM_ACCESS_VALID           BIT7
#define TPM_ACCESS_REQUEST_USE     BIT1
#define TPM_ACCESS_PENDING_MASK    (BIT2 | BIT3 | BIT4)
#define TPM_REQUEST                0xFED40008U
#define TPM_CONTROL_REQUEST        0xFED40040U
#define TPM_CONTROL_STATUS         0xFED40044U
#define TPM_CONTROL_START          0xFED4004CU
#define TPM_CONTROL_DATA           0xFED40080U
#define TPM_STEP_US                140
#define TPM_ME_READY_US            90000
#define TPM_ACCESS_US              750000
#define TPM_COMMAND_US             200000

#define PCI_CF8_PORT               0xCF8
#define PCI_CFC_PORT               0xCFC

/// {1E94F097-5ACD-4089-B2E3-B9A5C879A70C}
inline EFI_GUID  gMeTrustStatusHobGuid = { 0x1E94F097, 0x5ACD, 0x4089, { 0xB2, 0xE3, 0xB9, 0xA5, 0xC8, 0x79, 0xA7, 0x0C } };

// The layout is fixed at 16 bytes because it travels in a HOB. BuildMeTrustStatusHob creates it
// zeroed and TpmHandshake fills it in, so a TpmAccess of 0 can also mean that the handshake ended
// before the register was read.
typedef struct {
  UINT32  Value;          ///< what memory initialisation passed
  UINT32  Reserved4;
  UINT32  TpmAccess;      ///< the TPM access register as read
  UINT32  ReservedC;
} ME_TRUST_STATUS_DATA;

STATIC_ASSERT (sizeof (ME_TRUST_STATUS_DATA) == 16, "ME_TRUST_STATUS_HOB data");

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMeMessagePpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gMeMessagePpiGuid,
  (VOID *)&mMeMessagePpi
};

// The interface pointer is NULL: this PPI is a marker, and only its presence says that the report
// step has run. A consumer must not use the pointer it gets back.
STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMeMemoryReadyPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gMeMemoryReadyPpiGuid,
  NULL
};

namespace {

// Fails either because the policy table is not installed or because it has no such block. Callers
// must look at the status before they touch *Block.
EFI_STATUS
FindMeEarlyBlock (
  ME_EARLY_BLOCK  **Block
  )
{
  POLICY_BLOCK_TABLE  *Table  = NULL;
  EFI_STATUS          Status  = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return FindPolicyBlock (Table, &gMeEarlyBlockGuid, (VOID **)Block);
}

/// Policy dword of ME_EARLY_BLOCK; 0 without the block.
UINT32
MeOptions (
  VOID
  )
{
  ME_EARLY_BLOCK  *Block = NULL;
  // 0 means each optional function counts as switched off. This differs from ME_POLICY_ABSENT,
  // which is what the transport assumes in the same situation.
  return EFI_ERROR (FindMeEarlyBlock (&Block)) ? 0 : Block->Options;
}

BOOLEAN
MeFunctionPresent (
  UINT32  Function
  )
{
  // A configuration read that no function answers returns all ones, so a function hidden in the
  // fabric counts as absent here.
  return PciExpressRead16 (HECI_CONFIG (Function, HECI_CFG_DEVICE_ID)) != 0xFFFF;
}

/// The function's memory BAR (both halves of a 64-bit one), or 0.
UINT64
MeFunctionBar (
  UINT32  Function
  )
{
  UINT32  Low  = PciExpressRead32 (HECI_CONFIG (Function, HECI_CFG_BAR_LOW));
  // The high half is read only for a 64-bit BAR, because for other types that register is a
  // separate BAR. For example, a low half of 0xFED1A004 with a high half of 0 gives 0xFED1A000.
  UINT64  High = ((Low & HECI_BAR_TYPE_MASK) == HECI_BAR_TYPE_64) ? PciExpressRead32 (HECI_CONFIG (Function, HECI_CFG_BAR_HIGH)) : 0;
  UINT64  Bar  = LShiftU64 (High, 32) | (Low & 0xFFFFFFF0U);
  // All ones means the function did not answer, and a zero base means that no address was
  // assigned. Both come back as 0, so callers have a single value to test.
  if ((Low == 0xFFFFFFFFU) || (Bar == 0)) {
    return 0;
  }

  return Bar;
}

/// Polls every Step us, at most Limit us in all, until Done; FALSE on expiry.
template <typename Condition>
BOOLEAN
PollFor (
  UINT32     Step,
  UINT32     Limit,
  Condition  Done
  )
{
  // Done is tested before the first delay, so even a Limit of 0 tests once, and a last test
  // follows the final delay. The wait is counted in whole steps and can pass Limit by less than
  // one: with a Step of 140 and a Limit of 90000 there are 643 delays, 90020 us. Time spent inside
  // Done is not counted.
  for (UINT32 Waited = 0; !Done (); Waited += Step) {
    if (Waited >= Limit) {
      return FALSE;
    }

    MicroSecondDelay (Step);
  }

  return TRUE;
}

/// HECI function 0 register 0x64 through the 0xCF8/0xCFC mechanism.
UINT32
ReadHeciStatus64ThroughPorts (
  VOID
  )
{
  // The address port and the data port form one transaction. Interrupts stay off so that no
  // handler can change 0xCF8 between the two accesses, and the old address is put back for code
  // that was itself between them.
  BOOLEAN  Interrupts = SaveAndDisableInterrupts ();
  UINT32   Saved      = IoRead32 (PCI_CF8_PORT);
  // Bit 31 enables the cycle and the device number sits at bit 11: 22 << 11 is 0xB000, so the port
  // gets 0x8000B064.
  IoWrite32 (PCI_CF8_PORT, 0x80000000U | (HECI_DEVICE << 11) | HECI_CFG_STATUS_64);
  UINT32   Value = IoRead32 (PCI_CFC_PORT);
  IoWrite32 (PCI_CF8_PORT, Saved);
  SetInterruptState (Interrupts);
  return Value;
}

/// The TPM handshake before the memory-ready report; any time-out ends it.
VOID
TpmHandshake (
  UINT32  Value
  )
{
  // The HOB is built before any waiting, so it exists whichever step below ends the handshake. If
  // it could not be built, the TPM is not touched at all.
  BuildMeTrustStatusHob ();
  VOID  *Hob = GetFirstGuidHob (&gMeTrustStatusHobGuid);
  if (Hob == NULL) {
    return;
  }

  ME_TRUST_STATUS_DATA  *Data = (ME_TRUST_STATUS_DATA *)GET_GUID_HOB_DATA (Hob);
  Data->Value     = Value;
  Data->Reserved4 = 0;

  // The all-ones value has to be refused separately: it has bit 19 set too, so a function that
  // does not answer would otherwise look ready.
  if (!PollFor (TPM_STEP_US, TPM_ME_READY_US, [] () {
    UINT32  Status = ReadHeciStatus64ThroughPorts ();
    return (Status != 0xFFFFFFFFU) && ((Status & HECI_STATUS_64_TPM_READY) != 0);
  }))
  {
    return;
  }

  UINT32  Access = MmioRead32 (TPM_ACCESS);
  // Recorded once, before any request is made, so the HOB shows the state the handshake found and
  // not the one it reached.
  Data->TpmAccess = Access;
  // Use is requested when one of the pending bits is set or the in-use bit is missing. The wait
  // then needs all three together: valid set, in use set and no pending bit. Otherwise the
  // handshake would go on while the interface is still changing hands.
  if (((Access & TPM_ACCESS_PENDING_MASK) != 0) || ((Access & TPM_ACCESS_REQUEST_USE) == 0)) {
    MmioWrite32 (TPM_REQUEST, 1);
    if (!PollFor (TPM_STEP_US, TPM_ACCESS_US, [] () {
      UINT32  A = MmioRead32 (TPM_ACCESS);
      return ((A & TPM_ACCESS_VALID) != 0) && ((A & TPM_ACCESS_REQUEST_USE) != 0) && ((A & TPM_ACCESS_PENDING_MASK) == 0);
    }))
    {
      return;
    }
  }

  UINT32  Status = MmioRead32 (TPM_CONTROL_STATUS);
  // Bit 0 set in the control status ends the handshake before anything is written to the control
  // area.
  if ((Status & BIT0) != 0) {
    return;
  }

  // Bit 1 set calls for one more step: write 1 to the request register and wait up to about 200 ms
  // for bit 0 to clear by itself. Data and start must not be written before that.
  if ((Status & BIT1) != 0) {
    MmioWrite32 (TPM_CONTROL_REQUEST, 1);
    if (!PollFor (TPM_STEP_US, TPM_COMMAND_US, [] () { return (MmioRead32 (TPM_CONTROL_REQUEST) & BIT0) == 0; })) {
      return;
    }
  }

  // The data goes in before the start register, because the start write is what makes the TPM act
  // on it. The result of the last wait is dropped: the memory-ready report follows either way.
  MmioWrite32 (TPM_CONTROL_DATA, Value);
  MmioWrite32 (TPM_CONTROL_START, 3);
  (VOID)PollFor (TPM_STEP_US, TPM_COMMAND_US, [] () { return (MmioRead32 (TPM_CONTROL_START) & BIT0) == 0; });
}

/// Exchanges a short ME message on HECI function 0 (host 0, ME 7).
EFI_STATUS
ExchangeMeMessage (
  UINT32  *Message,
  UINT32  Length,
  UINT32  ReplyRoom,
  UINT32  *ReplyLength
  )
{
  // The PPI is looked up on every call, so these routines return EFI_NOT_FOUND until
  // InstallMeMessagePpi has succeeded. In that case *ReplyLength is not set, and callers must
  // check the status before using it.
  ME_MESSAGE_PPI  *Ppi = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gMeMessagePpiGuid, 0, NULL, (VOID **)&Ppi))) {
    return EFI_NOT_FOUND;
  }

  *ReplyLength = ReplyRoom;
  // The reply lands in Message, so that buffer must hold ReplyRoom bytes even when the request is
  // shorter. ReplyLength goes in as the room and is read afterwards as the received length.
  return Ppi->ExchangeMessage (0, Message, Length, ReplyLength, ME_HOST_ADDRESS_BIOS, ME_ADDRESS_MKHI);
}

}  // namespace

VOID
EFIAPI
SetHeciBar (
  IN UINT32  Function,
  IN UINT32  Bar
  )
{
  // Only functions 0, 1 and 4 carry a BAR in this design. Other numbers are ignored, as is a
  // function that does not answer.
  if (((Function != 0) && (Function != 1) && (Function != 4)) || !MeFunctionPresent (Function)) {
    return;
  }

  // Memory decoding is switched off while the two halves of the BAR change, so the function never
  // decodes a half-written address. It comes back together with bus mastering in the last write.
  PciExpressWrite16 (HECI_CONFIG (Function, HECI_CFG_COMMAND), 0);
  PciExpressWrite32 (HECI_CONFIG (Function, HECI_CFG_BAR_LOW), Bar | 1);
  PciExpressWrite32 (HECI_CONFIG (Function, HECI_CFG_BAR_HIGH), 0);
  PciExpressWrite16 (HECI_CONFIG (Function, HECI_CFG_COMMAND), HECI_COMMAND_MEMORY_MASTER);
}

// Takes a function out of its D0i3 idle state through its BAR. Memory decoding is switched on just
// for this if needed, and the command register gets its old value back at the end. The function
// must already be visible in the fabric and have a BAR, or nothing happens.
VOID
EFIAPI
ClearHeciD0i3 (
  IN UINT32  Function
  )
{
  if (!MeFunctionPresent (Function)) {
    return;
  }

  UINT64  Bar = MeFunctionBar (Function);
  // The register is reached with a 32-bit address, so a BAR above 4 GB cannot be used here and the
  // function is left as it is.
  if ((Bar == 0) || (Bar == MAX_UINT64) || (Bar > MAX_UINT32)) {
    return;
  }

  UINT8  Command = PciExpressRead8 (HECI_CONFIG (Function, HECI_CFG_COMMAND));
  if ((Command & BIT1) == 0) {
    PciExpressWrite8 (HECI_CONFIG (Function, HECI_CFG_COMMAND), Command | HECI_COMMAND_MEMORY_MASTER);
  }

  UINT32  Register = (UINT32)Bar + HECI_D0I3C;
  if ((MmioRead32 (Register) & HECI_D0I3C_I3) != 0) {
    // A state change must not be requested while another is in progress, hence a wait before the
    // write and another after it. Each lasts at most 5000 x 1000 us, 5 seconds, and its result is
    // ignored, so a stuck bit delays the boot but does not stop it.
    auto  Idle = [&] () { return (MmioRead32 (Register) & HECI_D0I3C_CIP) == 0; };
    (VOID)PollFor (HECI_WAIT_STEP_US, ME_WAIT_POLLS * HECI_WAIT_STEP_US, Idle);
    MmioWrite32 (Register, MmioRead32 (Register) & ~(UINT32)HECI_D0I3C_I3);
    (VOID)PollFor (HECI_WAIT_STEP_US, ME_WAIT_POLLS * HECI_WAIT_STEP_US, Idle);
  }

  PciExpressWrite8 (HECI_CONFIG (Function, HECI_CFG_COMMAND), Command);
}

VOID
EFIAPI
SetMeFunctionEnabled (
  IN UINT32   Function,
  IN BOOLEAN  Enable
  )
{
  switch (Function) {
    case 0:
    case 1:
    case 4:
      if (Enable) {
        // The fabric step comes first: ClearHeciD0i3 returns at once for a function whose device
        // ID reads as 0xFFFF.
        EnableHeciInFabric (Function);
        ClearHeciD0i3 (Function);
      } else {
        // Waking comes before disabling because the function can no longer be reached once the
        // fabric hides it.
        WakeHeciFunction (Function);
        DisableHeciInFabric (Function);
      }

      break;

    case 2:
    case 3:
      if (Enable) {
        EnableHeciInFabric (Function);
      } else {
        // The D3 state is written while configuration space still answers; after the fabric step
        // the write would go nowhere.
        PciExpressWrite8 (HECI_CONFIG (Function, ME_CFG_POWER_STATE), ME_POWER_STATE_D3);
        DisableHeciInFabric (Function);
      }

      break;

    case ME_FUNCTION_PMC_SWITCH: {
      // An unread PWRM base (PMC hidden) leaves the switch alone.
      UINT32  PwrmBase = 0;
      if (EFI_ERROR (ReadPwrmBase (&PwrmBase))) {
        break;
      }

      if (Enable) {
        MmioOr32 (PwrmBase + PWRM_ME_SWITCH, BIT31);
      } else {
        MmioAnd32 (PwrmBase + PWRM_ME_SWITCH, ~(UINT32)BIT31);
      }

      break;
    }

    default:
      break;
  }
}

// Sets the BARs first, since ClearHeciD0i3, which runs inside SetMeFunctionEnabled, needs one to
// reach the device. Without the policy table nothing is touched. With the table but without the ME
// block, functions 0 and 4 are still enabled, the other three are disabled, and the lookup error
// is returned.
EFI_STATUS
EFIAPI
RunMeEarlySteps (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *Table  = NULL;
  EFI_STATUS          Status  = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ME_EARLY_BLOCK  *Block = NULL;
  Status = FindPolicyBlock (Table, &gMeEarlyBlockGuid, (VOID **)&Block);
  if (!EFI_ERROR (Status)) {
    SetHeciBar (0, Block->Heci1Bar);
    SetHeciBar (1, Block->Heci2Bar);
    SetHeciBar (4, Block->Heci3Bar);
  }

  UINT32  Options = EFI_ERROR (Status) ? 0 : Block->Options;
  SetMeFunctionEnabled (0, TRUE);
  SetMeFunctionEnabled (1, (MeOptions () & ME_POLICY_FUNCTION1) != 0);
  SetMeFunctionEnabled (4, TRUE);
  SetMeFunctionEnabled (3, (Options & ME_POLICY_FUNCTION3) != 0);
  SetMeFunctionEnabled (2, (Options & ME_POLICY_FUNCTION2) != 0);
  return Status;
}

EFI_STATUS
EFIAPI
InstallMeMessagePpi (
  VOID
  )
{
  // The low digit 3 marks this step on the POST port: 0x03 on entry, 0x83 when the ME is unusable,
  // 0xA3 when the PPI cannot be installed and 0x23 on success.
  IoWrite8 (POST_CODE_PORT, 0x03);
  UINT32  Id = PciExpressRead32 (HECI_CONFIG (0, 0));
  // Neither 0 nor all ones is a real vendor and device ID pair, so either one means there is no
  // function to talk to.
  if ((Id == 0) || (Id == 0xFFFFFFFFU)) {
    IoWrite8 (POST_CODE_PORT, 0x83);
    return EFI_DEVICE_ERROR;
  }

  // A bad partition table rules out messaging, except for firmware type 2, which is let through.
  if (((PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_FWSTS1)) & FWSTS1_PARTITION_TABLE_BAD) != 0) &&
      (ReadMeFirmwareType () != 2))
  {
    IoWrite8 (POST_CODE_PORT, 0x83);
    return EFI_DEVICE_ERROR;
  }

  (VOID)HeciResetInterface (0);
  // The interface has been reset just before, so the first user of the PPI starts from a fresh
  // link. The result of that reset does not stop the installation.
  EFI_STATUS  Status = PeiServicesInstallPpi (&mMeMessagePpiDescriptor);
  IoWrite8 (POST_CODE_PORT, EFI_ERROR (Status) ? 0xA3 : 0x23);
  return Status;
}

// Returns the size in MB. A result of 0 has three sources that the caller cannot tell apart:
// operation mode 2, no valid bit within 5 seconds, and a size that really is 0.
UINT32
EFIAPI
ReadMeMemorySize (
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  if (FWSTS1_OPERATION_MODE (PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_FWSTS1))) == 2) {
    return 0;
  }

  UINT32  Size = 0;
  BOOLEAN Valid = PollFor (HECI_WAIT_STEP_US, ME_WAIT_POLLS * HECI_WAIT_STEP_US, [&] () {
    Size = PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_MEMORY_SIZE));
    return (Size & HECI_MEMORY_SIZE_VALID) != 0;
  });
  return Valid ? (Size & HECI_MEMORY_SIZE_MASK) : 0;
}

// Where *Replaced is set, it is valid even when an error is returned, because the status is only
// that of the policy lookup. When it cannot be established whether the processor was changed, the
// answer is TRUE.
EFI_STATUS
EFIAPI
CheckProcessorReplaced (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  OUT BOOLEAN                *Replaced
  )
{
  if (ReadMeFirmwareType () == 2) {
    *Replaced = TRUE;
    return EFI_SUCCESS;
  }

  UINT32  Status2 = PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_FWSTS2));
  // The register did not answer. Success is returned with *Replaced untouched, so the caller must
  // give it a value beforehand.
  if (Status2 == 0xFFFFFFFFU) {
    return EFI_SUCCESS;
  }

  ME_EARLY_BLOCK  *Block  = NULL;
  EFI_STATUS      Status  = FindMeEarlyBlock (&Block);
  UINT32          Options = EFI_ERROR (Status) ? 0 : Block->Options;

  if ((Status2 & FWSTS2_CPU_CHECK_DONE) == 0) {
    // Waits up to 50 x 1 ms for the check to finish. The policy bit skips the wait, and an
    // unfinished check then counts as a replaced processor straight away.
    for (UINT32 Poll = 0; Poll < ME_CPU_CHECK_POLLS && (Options & ME_POLICY_SKIP_CPU_WAIT) == 0; Poll++) {
      MicroSecondDelay (HECI_WAIT_STEP_US);
      Status2 = PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_FWSTS2));
      if ((Status2 & FWSTS2_CPU_CHECK_DONE) != 0) {
        break;
      }
    }
  }

  if ((Status2 & FWSTS2_CPU_CHECK_DONE) == 0) {
    *Replaced = TRUE;
    return Status;
  }

  // The ME asks for a restart before its answer can be used. Code after this call still has to
  // work, because PerformMeRequestedReset returns normally if the write to the reset port does not
  // take effect at once.
  if ((Status2 & FWSTS2_RESET_NEEDED) != 0) {
    PciExpressWrite8 (PMC_CONFIG (PMC_GEN_PMCON_A2), 0);
    PerformMeRequestedReset (ME_ACTION_WARM_RESET);
  }

  *Replaced = ((Status2 & FWSTS2_CPU_REPLACED) != 0) && ((Status2 & FWSTS2_RESET_NEEDED) == 0);
  return Status;
}

// Kind is the action number from the ME's reply. An unknown number still reaches the port write,
// but with the reset bits clear, so no reset starts. The function can return, and callers must
// allow for that.
VOID
EFIAPI
PerformMeRequestedReset (
  IN UINT8  Kind
  )
{
  PLATFORM_WATCHDOG_PPI  *Watchdog = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPlatformWatchdogPpiGuid, 0, NULL, (VOID **)&Watchdog))) {
    Watchdog = NULL;
  }

  // Old request bits are cleared first, so a warm or cold reset cannot turn into a global one
  // because of an earlier setting. The global case then sets its own flag again.
  PciExpressAnd32 (PMC_CONFIG (PMC_ETR3), PMC_ETR3_REQUEST_MASK);
  // The mask clears bits 1-3, the ones that select and trigger a reset, and keeps the rest of the
  // port's value.
  UINT8  Value = IoRead8 (RESET_CONTROL_PORT) & 0xF1;
  switch (Kind) {
    case ME_ACTION_WARM_RESET:
      Value |= RESET_CONTROL_WARM;
      break;

    case ME_ACTION_COLD_RESET:
      if (Watchdog != NULL) {
        Watchdog->Arm (2);
      }

      Value |= RESET_CONTROL_COLD;
      break;

    case ME_ACTION_GLOBAL_RESET:
      // A global reset uses the same port code as a cold one. What makes it global is this flag in
      // ETR3, so it must be set before the port is written.
      PciExpressOr32 (PMC_CONFIG (PMC_ETR3), PMC_ETR3_CF9_GLOBAL_RESET);
      Value |= RESET_CONTROL_COLD;
      break;

    default:
      break;
  }

  // The watchdog is told just before the port write, since nothing can be relied on to run after
  // it. A platform without the watchdog PPI resets without this step.
  if (Watchdog != NULL) {
    Watchdog->ExpectReset ();
  }

  IoWrite8 (RESET_CONTROL_PORT, Value);
}

VOID
EFIAPI
BuildMeTrustStatusHob (
  VOID
  )
{
  VOID  *Data = BuildGuidHob (&gMeTrustStatusHobGuid, sizeof (ME_TRUST_STATUS_DATA));
  // A new HOB's contents are not defined, so it is zeroed here and fields that are never filled
  // read as 0. A failed allocation is tolerated, and TpmHandshake checks for it again.
  if (Data != NULL) {
    ZeroMem (Data, sizeof (ME_TRUST_STATUS_DATA));
  }
}

// Sends the data dword and hands back the action the ME asks for. *Action is written only on
// success, so a caller that goes on after an error sees its own starting value.
EFI_STATUS
EFIAPI
SendMemoryReady (
  IN UINT32  Data,
  OUT UINT8  *Action
  )
{
  UINT32      Message[2] = { ME_MSG_MEMORY_READY, Data };
  UINT32      Length;
  EFI_STATUS  Status = ExchangeMeMessage (Message, sizeof (Message), sizeof (Message), &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A reply too short to hold the action is no answer (the request's own
  // data would be taken for it).
  if ((ME_REPLY_RESULT (Message[0]) != 0) || (Length < sizeof (Message))) {
    return EFI_DEVICE_ERROR;
  }

  *Action = (UINT8)Message[1];
  return EFI_SUCCESS;
}

// *Required is only ever raised to TRUE. When the ME answers "no" it is left alone, so the caller
// must start it at FALSE, and can collect several reasons in one flag.
EFI_STATUS
EFIAPI
QueryMeResetRequired (
  OUT BOOLEAN  *Required
  )
{
  UINT32      Message[2] = { ME_MSG_RESET_REQUIRED, 0 };
  UINT32      Length;
  EFI_STATUS  Status = ExchangeMeMessage (Message, sizeof (Message), sizeof (Message), &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((ME_REPLY_RESULT (Message[0]) != 0) || (Length < sizeof (Message))) {
    return EFI_DEVICE_ERROR;
  }

  if ((Message[1] & BIT0) != 0) {
    *Required = TRUE;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
QueryMeHsioVersion (
  OUT UINT16  *Version
  )
{
  UINT32      Message[2] = { ME_MSG_HSIO_VERSION, 0 };
  UINT32      Length;
  // The request is the 4-byte header alone, while the buffer has 8 bytes because the reply adds a
  // dword. The low half of that dword is the version: 0x00020005 gives 5.
  EFI_STATUS  Status = ExchangeMeMessage (Message, sizeof (UINT32), sizeof (Message), &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((ME_REPLY_RESULT (Message[0]) != 0) || (Length < sizeof (Message))) {
    return EFI_DEVICE_ERROR;
  }

  *Version = (UINT16)Message[1];
  return EFI_SUCCESS;
}

// Asks the ME to perform the global reset; success only means that the ME accepted the request.
// The POST port shows how it went: 0x06 on entry, 0xA6 no PPI, 0x86 wrong mode, 0xC6 exchange
// failed, 0xE6 refused, 0x26 accepted.
EFI_STATUS
EFIAPI
MeRequestGlobalReset (
  VOID
  )
{
  IoWrite8 (POST_CODE_PORT, 0x06);
  ME_MESSAGE_PPI  *Ppi = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gMeMessagePpiGuid, 0, NULL, (VOID **)&Ppi))) {
    IoWrite8 (POST_CODE_PORT, 0xA6);
    return EFI_NOT_FOUND;
  }

  UINT32  Mode;
  if (EFI_ERROR (Ppi->ReadOperatingMode (&Mode)) || (Mode != 0)) {
    IoWrite8 (POST_CODE_PORT, 0x86);
    return EFI_UNSUPPORTED;
  }

  UINT32      Message[2] = { ME_MSG_GLOBAL_RESET, 0x0102 };     // bytes 0x02, 0x01
  UINT32      Length     = sizeof (UINT32);
  // The length is 6, not 8: the header dword plus the two low bytes of the second dword. The reply
  // is just the header, so the room given is 4 bytes.
  EFI_STATUS  Status     = Ppi->ExchangeMessage (0, Message, 6, &Length, ME_HOST_ADDRESS_BIOS, ME_ADDRESS_MKHI);
  if (EFI_ERROR (Status)) {
    IoWrite8 (POST_CODE_PORT, 0xC6);
    return Status;
  }

  if (ME_REPLY_RESULT (Message[0]) != 0) {
    IoWrite8 (POST_CODE_PORT, 0xE6);
    return EFI_DEVICE_ERROR;
  }

  IoWrite8 (POST_CODE_PORT, 0x26);
  return EFI_SUCCESS;
}

// Runs in order: policy checks, optional TPM handshake, the report, then any reset the ME asks
// for. A failed report is not returned as an error; it shows only as POST code 0xA1, and the
// marker PPI is installed all the same.
EFI_STATUS
EFIAPI
ReportMemoryReadyToMe (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT8                   MemoryStatus,
  IN UINT32                  Value,
  IN UINT32                  Reserved
  )
{
  IoWrite8 (POST_CODE_PORT, 0x01);
  POLICY_BLOCK_TABLE  *Table  = NULL;
  EFI_STATUS          Status  = PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table);
  ME_EARLY_BLOCK      *Block  = NULL;
  if (!EFI_ERROR (Status)) {
    Status = FindPolicyBlock (Table, &gMeEarlyBlockGuid, (VOID **)&Block);
  }

  if (EFI_ERROR (Status)) {
    IoWrite8 (POST_CODE_PORT, 0x81);
    return Status;
  }

  UINT32  FirmwareStatus = PciExpressRead32 (HECI_CONFIG (0, HECI_CFG_FWSTS1));
  // When the policy does not ask for the report, or in operation mode 2, the step counts as done.
  // The marker PPI is not installed on this path.
  if (((Block->Options & ME_POLICY_MEMORY_READY) == 0) || (FWSTS1_OPERATION_MODE (FirmwareStatus) == 2)) {
    IoWrite8 (POST_CODE_PORT, 0x21);
    return EFI_SUCCESS;
  }

  // The handshake needs everything at once: a firmware type other than 2, no firmware error, all
  // three ready bits, the policy bit and a memory status other than 1. If one is missing, the
  // report goes out without it.
  if ((ReadMeFirmwareType () != 2) && (FWSTS1_ERROR_CODE (FirmwareStatus) == 0) &&
      ((MmioRead32 (TXT_ME_STATUS) & TXT_ME_STATUS_READY_BITS) == TXT_ME_STATUS_READY_BITS) &&
      ((Block->Options & ME_POLICY_TPM_HANDSHAKE) != 0) && (MemoryStatus != 1))
  {
    TpmHandshake (Value);
  }

  // The caller's status is cut to seven bits. A non-zero policy field replaces it with the field
  // value less one.
  UINT8  StatusByte = MemoryStatus & 0x7F;
  if ((Block->Options & ME_POLICY_STATUS_MASK) != 0) {
    StatusByte = (UINT8)(((Block->Options & ME_POLICY_STATUS_MASK) >> 1) - 1);
  }

  // Combines the halves into the ME base address in MB. With a high half of 0x4 and a low half of
  // 0x7F000000, 0x40000000 + 0x07F00000 is 0x47F00000, and the final shift leaves 0x47F0, which is
  // 0x47F000000 >> 20.
  UINT32  MeBase = ((PciExpressRead32 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_ME_BASE_HIGH)) << 28) +
                    (PciExpressRead32 (HOST_BRIDGE_CONFIG (HOST_BRIDGE_ME_BASE_LOW)) >> 4)) >> 16;
  // The base fills the low bits and the status starts at bit 24. With the base 0x47F0 from above
  // and status 2 the dword is 0x120047F0.
  UINT32  Data   = MeBase | 0x10000000U | ((UINT32)StatusByte << 24);

  UINT8       Action = 0;
  EFI_STATUS  Sent   = SendMemoryReady (Data, &Action);
  // Only 1, 2 and 6 lead to a reset. Any other number, including the 0 that Action starts with,
  // lets the boot go on.
  if (!EFI_ERROR (Sent) &&
      ((Action == ME_ACTION_WARM_RESET) || (Action == ME_ACTION_COLD_RESET) || (Action == ME_ACTION_GLOBAL_RESET)))
  {
    PerformMeRequestedReset (Action);
  }

  PeiServicesInstallPpi (&mMeMemoryReadyPpiDescriptor);
  IoWrite8 (POST_CODE_PORT, EFI_ERROR (Sent) ? 0xA1 : 0x21);
  return EFI_SUCCESS;
}
