/** @file
  HECI: the management engine's host interface at bus 0, device 22,
  functions 0, 1 and 4 (registers, status fields, time-outs), the
  transport routines and the ME pre-memory steps that use them.
**/
#ifndef SILICON_INIT_PRE_MEM_HECI_H_
#define SILICON_INIT_PRE_MEM_HECI_H_

#include "SiliconInitPreMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/MeMessage.h>

#define HECI_DEVICE                22
// The result is a PciExpressLib offset, good only as an argument to the PciExpressRead/Write calls
// and not as a pointer. MePreMem.cpp also uses it for functions 2 and 3, which have no BAR set up
// here but do take a power-state write.
#define HECI_CONFIG(Function, Register) \
  PCI_EXPRESS_LIB_ADDRESS (0, HECI_DEVICE, (Function), (Register))

// Configuration registers.
#define HECI_CFG_DEVICE_ID         0x02
#define HECI_CFG_COMMAND           0x04
#define HECI_COMMAND_MEMORY_MASTER (BIT1 | BIT2)
#define HECI_CFG_BAR_LOW           0x10
#define HECI_CFG_BAR_HIGH          0x14
// Bits 1-2 of a memory BAR give its type. Only the 64-bit type has a high half, so
// HECI_CFG_BAR_HIGH counts as address bits only after this field has matched HECI_BAR_TYPE_64.
#define HECI_BAR_TYPE_MASK         (BIT1 | BIT2)
#define HECI_BAR_TYPE_64           BIT2
#define HECI_CFG_FWSTS1            0x40
#define HECI_CFG_MEMORY_SIZE       0x44          // bits 0-6 MB, bit 16 valid
// The size in bits 0-6 means nothing until this bit is set, so ReadMeMemorySize polls it first.
// For example, 0x00010010 is valid and gives 16 MB.
#define HECI_MEMORY_SIZE_VALID     BIT16
#define HECI_MEMORY_SIZE_MASK      0x7F
#define HECI_CFG_FWSTS2            0x48
#define HECI_CFG_STATUS_64         0x64
#define HECI_STATUS_64_TPM_READY   BIT19
#define HECI_STATUS_64_BIT9        BIT9
#define HECI_CFG_A0                0xA0
#define ME_CFG_POWER_STATE         0x54          // functions 2 and 3
#define ME_POWER_STATE_D3          3

// Firmware status 1 fields.
#define FWSTS1_STATE(s)            ((s) & 0xF)
#define FWSTS1_PARTITION_TABLE_BAD BIT5
#define FWSTS1_BIT9                BIT9
#define FWSTS1_BIT11               BIT11
#define FWSTS1_ERROR_CODE(s)       (((s) >> 12) & 0xF)
// Worked example for the status fields: 0x00023000 has error code 3 and operation mode 2. Mode 2
// makes ReadMeMemorySize answer 0 and makes ReportMemoryReadyToMe finish without sending anything.
#define FWSTS1_OPERATION_MODE(s)   (((s) >> 16) & 0xF)
#define FWSTS1_BIT24               BIT24

// BAR registers.
#define HECI_H_CB_WW               0x00
#define HECI_H_CSR                 0x04
#define HECI_ME_CB_RW              0x08
#define HECI_ME_CSR_HA             0x0C
#define HECI_D0I3C                 0x800
#define HECI_CSR_IS                BIT1
#define HECI_CSR_IG                BIT2
#define HECI_CSR_RDY               BIT3
#define HECI_CSR_RST               BIT4
// The two pointers and the depth are single bytes of the same CSR dword: 0x20050300 gives read
// pointer 3, write pointer 5 and depth 0x20.
#define HECI_CSR_READ_POINTER(c)   (((c) >> 8) & 0xFF)
#define HECI_CSR_WRITE_POINTER(c)  (((c) >> 16) & 0xFF)
#define HECI_CSR_DEPTH(c)          (((c) >> 24) & 0xFF)
// ClearHeciD0i3 waits for this bit to drop both before and after it changes HECI_D0I3C_I3.
#define HECI_D0I3C_CIP             BIT0
#define HECI_D0I3C_I3              BIT2

// Message header.
#define HECI_HEADER_LENGTH(h)      (((h) >> 16) & 0x1FF)
#define HECI_HEADER_COMPLETE       BIT31

// Time-outs on the HPET (24 ticks per microsecond).
#define HPET_CONFIG                0x10
#define HPET_MAIN_COUNTER          0xF0
// Time-outs in microseconds are multiplied by this to get counter ticks. The longest one here,
// 15,000,000 us, is 360,000,000 ticks and fits in 32 bits; a time-out above about 178 seconds
// would not.
#define HPET_TICKS_PER_US          24
#define HECI_READY_TIMEOUT_US      15000000U
#define HECI_TRANSFER_TIMEOUT_US   5000000U
#define HECI_WAIT_STEP_US          1000

// ME_EARLY_BLOCK dword +0x1C.
#define ME_POLICY_ENFORCE_TIMEOUTS BIT0
// The field holds the status to send plus one, so that 0 can mean "no override". An options value
// with 0x006 in these bits gives 3 after the shift, and ReportMemoryReadyToMe sends status 2 in
// place of the caller's.
#define ME_POLICY_STATUS_MASK      0x1FE         // bits 1-8
#define ME_POLICY_SKIP_CPU_WAIT    BIT9
#define ME_POLICY_MEMORY_READY     BIT10
#define ME_POLICY_SINGLE_ATTEMPT   BIT11
#define ME_POLICY_NO_FILTER        BIT12
// The bit order does not follow the function numbers: bit 14 is function 1, bit 15 is function 3
// and bit 16 is function 2. Functions 0 and 4 have no switch bit, because RunMeEarlySteps turns
// them on whatever the policy says.
#define ME_POLICY_FUNCTION1        BIT14
#define ME_POLICY_FUNCTION3        BIT15
#define ME_POLICY_FUNCTION2        BIT16
#define ME_POLICY_TPM_HANDSHAKE    BIT17
/// What the transport assumes without the block.
#define ME_POLICY_ABSENT           (ME_POLICY_ENFORCE_TIMEOUTS | ME_POLICY_SINGLE_ATTEMPT)

#define HECI_ATTEMPTS              3
// This is not a PCI function. SetMeFunctionEnabled takes it as one more number in its switch and
// turns it into bit 31 of a PMC register, so it must never be passed to HECI_CONFIG.
#define ME_FUNCTION_PMC_SWITCH     5

EXTERN_C_BEGIN

// ----- Heci.cpp: transport and ME_MESSAGE_PPI -----
UINT32     EFIAPI GetHeciMmioBase (IN UINT32 Function);
UINT32     EFIAPI ReadMePolicyOptions (VOID);
EFI_STATUS EFIAPI HeciReset (IN UINT32 Function);
EFI_STATUS EFIAPI WaitForMeReady (IN UINT32 Function);
BOOLEAN    EFIAPI IsHeciNotReady (IN UINT32 Function);
EFI_STATUS EFIAPI HeciSendMessage (IN UINT32 Function, IN UINT32 *Message, IN UINT32 Length, IN UINT8 HostAddress,
                                   IN UINT8 MeAddress);
EFI_STATUS EFIAPI HeciReceive (IN UINT32 Function, IN BOOLEAN Blocking, IN OUT UINT32 *Buffer, IN OUT UINT32 *Length);
BOOLEAN    EFIAPI HeciMessageAllowed (IN UINT32 Function, IN UINT32 FirstDword, IN UINT8 HostAddress, IN UINT8 MeAddress);
INT32      EFIAPI HeciAllowanceWord (IN UINT32 FirmwareStatus1, IN UINT32 Status64);
EFI_STATUS EFIAPI HeciExchangeMessage (IN UINT32 HeciFunction, IN OUT UINT32 *Message, IN UINT32 Length,
                                       IN OUT UINT32 *ReplyLength, IN UINT8 HostAddress, IN UINT8 MeAddress);
EFI_STATUS EFIAPI HeciReceiveMessage (IN UINT32 HeciFunction, IN UINT32 Blocking, IN OUT UINT32 *Buffer, IN OUT UINT32 *Length);
EFI_STATUS EFIAPI HeciPostMessage (IN UINT32 HeciFunction, IN UINT32 *Message, IN UINT32 Length, IN UINT8 HostAddress,
                                   IN UINT8 MeAddress);
EFI_STATUS EFIAPI HeciResetInterface (IN UINT32 HeciFunction);
EFI_STATUS EFIAPI HeciReadFirmwareStatus (OUT UINT32 *Status);
EFI_STATUS EFIAPI HeciReadOperatingMode (OUT UINT32 *Mode);
extern CONST ME_MESSAGE_PPI  mMeMessagePpi;

// ----- MePreMem.cpp: the ME steps -----
VOID       EFIAPI SetHeciBar (IN UINT32 Function, IN UINT32 Bar);
VOID       EFIAPI SetMeFunctionEnabled (IN UINT32 Function, IN BOOLEAN Enable);
VOID       EFIAPI ClearHeciD0i3 (IN UINT32 Function);
UINT32     EFIAPI ReadMeMemorySize (IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI CheckProcessorReplaced (IN CONST EFI_PEI_SERVICES **PeiServices, OUT BOOLEAN *Replaced);
EFI_STATUS EFIAPI ReportMemoryReadyToMe (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT8 MemoryStatus, IN UINT32 Value,
                                         IN UINT32 Reserved);
EFI_STATUS EFIAPI SendMemoryReady (IN UINT32 Data, OUT UINT8 *Action);
EFI_STATUS EFIAPI QueryMeResetRequired (OUT BOOLEAN *Required);
EFI_STATUS EFIAPI QueryMeHsioVersion (OUT UINT16 *Version);
VOID       EFIAPI PerformMeRequestedReset (IN UINT8 Kind);
VOID       EFIAPI BuildMeTrustStatusHob (VOID);

EXTERN_C_END

#endif
