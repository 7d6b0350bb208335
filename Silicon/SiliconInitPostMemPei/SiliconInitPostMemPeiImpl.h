/** @file
  SiliconInitPostMemPei: the post-memory silicon module.  Its entry only
  waits for POST_MEMORY_POLICY_PPI; the notification then runs the whole
  post-memory sequence once, and an end-of-PEI notification runs each
  area's end steps.

  The module's internal prototypes live here.
**/
#ifndef SILICON_INIT_POST_MEM_PEI_IMPL_H_
#define SILICON_INIT_POST_MEM_PEI_IMPL_H_

#include <PiPei.h>
#include <Library/PolicyBlockLib.h>
#include <Ppi/MeMessage.h>

// CPU_BLOCK +0x1E bit 0: skip the CPU S3 step and CPU power management.
#define CPU_BLOCK_OPTIONS_OFFSET       0x1E
#define CPU_BLOCK_SKIP_S3_AND_PM       BIT0

// ME_PAYLOAD_HOB +0x34 (from the HOB start), bits 8-11: 4 when the ME runs
// the firmware whose status reports and end-of-silicon messages we send.
#define ME_PAYLOAD_HOB_MODE_OFFSET     0x34
#define ME_PAYLOAD_MODE_MASK           0xF00U
#define ME_PAYLOAD_MODE_REPORTING      0x400U

// ME_BLOCK +0x1C option bits.
#define ME_BLOCK_OPTIONS_OFFSET        0x1C
#define ME_BLOCK_WATCHDOG              BIT1
#define ME_BLOCK_STATUS_REPORTS        BIT2
#define ME_BLOCK_ASF_MESSAGES          BIT3
#define ME_BLOCK_HOLD_PROGRESS_CODES   BIT4
#define ME_BLOCK_KEEP_KT               BIT5

// ME_LATE_BLOCK +0x1C option bits.
#define ME_LATE_KEEP_HECI3             BIT2
#define ME_LATE_SKIP_S3_WAKE           BIT3
#define ME_LATE_RULE30_POLICY          BIT4
#define ME_LATE_RULE30_APPLY           BIT5

// ME_EARLY_BLOCK +0x1C option bits.
#define ME_EARLY_SKIP_PAYLOAD          BIT13
#define ME_EARLY_KEEP_HECI2            BIT14

// ME status word: bits 16-19 name the HECI functions to hide.
#define ME_HIDE_HECI1                  BIT16      // function 0
#define ME_HIDE_HECI2                  BIT17      // function 1
#define ME_HIDE_HECI3                  BIT18      // function 4
#define ME_HIDE_KT                     BIT19      // function 3
#define ME_HIDE_MASK                   0x00FF0000U

#define HECI_DEVICE                    22
#define HECI_STATUS1                   0x40
#define HECI_STATUS2                   0x48
#define HECI_STATUS3                   0x60
#define HECI_STATUS4                   0x64
#define HECI_STATUS5                   0x68
#define HECI_STATUS6                   0x6C
#define HECI_POWER_STATE               0x54

// MKHI message header: bits 0-7 group, 8-14 command, 15 response, 24-31 result.
#define MKHI_RESPONSE                  BIT15
#define MKHI_COMMAND(Header)           (((Header) >> 8) & 0x7F)
#define MKHI_RESULT(Header)            ((Header) >> 24)

// ME client addresses beyond the BIOS's MKHI client: the HSIO settings
// client, and the ASF client (from host address 1).
#define ME_ADDRESS_HSIO                0x08
#define ME_HOST_ADDRESS_ASF            0x01
#define ME_ADDRESS_ASF                 0x02

EXTERN_C_BEGIN

// ----- Policy blocks and records, read without alignment -----
/// The UINT16 or UINT32 at Offset of Block; 0 when Block is NULL, so a
/// missing policy block reads as all options clear.
UINT16     EFIAPI BlockRead16 (IN CONST UINT8 *Block OPTIONAL, IN UINTN Offset);
UINT32     EFIAPI BlockRead32 (IN CONST UINT8 *Block OPTIONAL, IN UINTN Offset);

// ----- The sequence (SiliconInitPostMemPei.cpp) -----
EFI_STATUS EFIAPI SiliconInitPostMemEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI OnPostMemPolicyReady (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                        IN VOID *PolicyTable);
EFI_STATUS EFIAPI OnSiliconEndOfPei (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                     IN VOID *Ppi);

// ----- Management engine (MePostMem.cpp) -----
ME_MESSAGE_PPI * EFIAPI LocateMeMessagePpi (VOID);
UINT8 *    EFIAPI FindMePolicyBlock (IN CONST EFI_GUID *PpiGuid, IN CONST EFI_GUID *Guid);
UINT32     EFIAPI MeBlockOptions (IN CONST UINT8 *Block);
BOOLEAN    EFIAPI IsS3Resume (VOID);
VOID       EFIAPI RunMePostMemSteps (VOID);
EFI_STATUS EFIAPI GetMeStatus (OUT UINT32 *Status);
VOID       EFIAPI ConfigureMeDevices (IN BOOLEAN KeepHeci3);
VOID       EFIAPI DisableMeDevice (IN UINT32 Device);
VOID       EFIAPI BuildMeFwStatusHob (VOID);
VOID       EFIAPI RunMeEndOfPei (VOID);
VOID       EFIAPI CopyMeBlocksToHobs (VOID);

// ----- ME payload (MePayload.cpp) -----
EFI_STATUS EFIAPI ReadMePayload (OUT VOID **PayloadHob);
EFI_STATUS EFIAPI ParseMePayload (OUT UINT8 *Record, OUT UINT8 *PpiPart);
EFI_STATUS EFIAPI GetMePayloadMessage (OUT UINT32 *Header, OUT UINT8 *Buffer, OUT UINT32 *ItemBytes, IN BOOLEAN Skip);
EFI_STATUS EFIAPI GetMeFwCapabilities (OUT UINT32 *Value);
EFI_STATUS EFIAPI GetMeFwRule20 (OUT UINT32 *Value);
EFI_STATUS EFIAPI GetMeFwRule28 (OUT UINT32 *Value);
EFI_STATUS EFIAPI SetMeFwRule30 (IN UINT32 Value);
VOID       EFIAPI SyncMeRuleAtEndOfPei (VOID);

// ----- Status reports and the ASF watchdog (MeStatusReport.cpp) -----
EFI_STATUS EFIAPI ReportMeStatus (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 CodeType, IN UINT32 Value);
VOID       EFIAPI QueuePendingMeReport (IN UINT32 CodeType, IN UINT32 Value);
EFI_STATUS EFIAPI ReplayPendingMeReports (VOID);
EFI_STATUS EFIAPI SendMeEndOfSiliconMessages (VOID);

// ----- HSIO settings held by the ME (MeHsio.cpp) -----
EFI_STATUS EFIAPI GetMeHsioVersion (OUT UINT16 *Version);
EFI_STATUS EFIAPI SendMeHsioData (IN VOID *Data, IN UINT32 Size, IN BOOLEAN NoReset);

// ----- System agent (SystemAgent.cpp, IgdPostMem.cpp) -----
EFI_STATUS EFIAPI RunSaPostMemSteps (VOID);
VOID       EFIAPI ProgramSaLockTable (VOID);
VOID       EFIAPI RunSaLateSteps (VOID);
VOID       EFIAPI RunSaEndOfPei (VOID);
/// For the HD Audio step: the display-audio power well and codec state of
/// the integrated graphics (EFI_UNSUPPORTED without the IGD or for a mode
/// other than 3 or 4, EFI_NOT_FOUND when its registers cannot be mapped).
EFI_STATUS EFIAPI EnableDisplayAudioPowerWell (VOID);
EFI_STATUS EFIAPI SetDisplayAudioCodecState (IN UINT32 Mode, IN BOOLEAN Flag);

// ----- Processor records (ProcessorRecords.cpp) -----
VOID       EFIAPI BuildProcessorInfoRecords (VOID);

// ----- Steps of the other areas -----
VOID       EFIAPI RunPchPostMemSteps (IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI RunCpuPostMemInit (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI RunCpuS3Step (IN CONST EFI_PEI_SERVICES **PeiServices, IN POLICY_BLOCK_TABLE *PolicyTable);
VOID       EFIAPI RunCpuPowerManagement (IN CONST EFI_PEI_SERVICES **PeiServices);
VOID       EFIAPI RunPchEndOfPeiSteps (VOID);

// ----- Trusted execution on S3 resume (CpuTxt.cpp) -----
/// End of PEI on S3 resume: the BIOS ACM once more (EFI_UNSUPPORTED when
/// the TXT checks fail or a launch is not allowed).
EFI_STATUS EFIAPI RunTxtEndOfPei (VOID);

EXTERN_C_END

#endif
