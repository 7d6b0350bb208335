/** @file
  The PCH before memory: the early set-up of the module entry and the PCH
  step of the policy notification, and the HSIO lane programming inside it.
**/
#ifndef PCH_PRE_MEM_H_
#define PCH_PRE_MEM_H_

#include "SiliconInitPreMemPeiImpl.h"
#include "PchHsio.h"

EXTERN_C_BEGIN

// ----- PchPreMem.cpp -----
VOID       EFIAPI ProgramRootPortFabricMap (VOID);
VOID       EFIAPI HideDisabledPchFunctions (IN UINT32 PwrmBase);
VOID       EFIAPI ReadLpcDecodeRanges (OUT UINT32 Ranges[4]);
EFI_STATUS EFIAPI OpenPortDecode80 (VOID);
VOID       EFIAPI ClosePortDecode80 (IN POLICY_BLOCK_TABLE *PolicyTable);
EFI_STATUS EFIAPI ProgramAcpiBase (IN UINT16 Base);
EFI_STATUS EFIAPI ProgramPwrmBase (VOID);
EFI_STATUS EFIAPI SetRootPortGrantCounts (IN UINT8 Controller, IN UINT8 LaneConfig);
VOID       EFIAPI InitHpet (IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI ConfigureTraceHub (IN UINT8 Mode);
VOID       EFIAPI FinishTraceHub (VOID);

EXTERN_C_END

#endif
