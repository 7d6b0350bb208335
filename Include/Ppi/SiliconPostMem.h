/** @file
  PPIs of the post-memory silicon module: SILICON_INIT_DONE_PPI (a signal,
  no interface) marks the end of post-memory silicon initialisation;
  ME_STATUS_REPORT_PPI forwards status codes to the management engine.
**/
#ifndef SILICON_POST_MEM_PPI_H_
#define SILICON_POST_MEM_PPI_H_

#include <PiPei.h>

inline EFI_GUID gSiliconInitDonePpiGuid  = { 0xE2E3D5D1, 0x8356, 0x4F96, { 0x9C, 0x9E, 0x2E, 0xC3, 0x48, 0x1D, 0xEA, 0x88 } };
inline EFI_GUID gMeStatusReportPpiGuid   = { 0xCA18955B, 0x4EE9, 0xD113, { 0xDE, 0x06, 0x62, 0xAD, 0xC2, 0x7F, 0x23, 0x7E } };

/// The listener's form: (PEI services, code type, code value).
typedef EFI_STATUS (EFIAPI *ME_REPORT_STATUS)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 CodeType,
                                              IN UINT32 Value);

typedef struct {
  ME_REPORT_STATUS  ReportStatus;
} ME_STATUS_REPORT_PPI;

#endif
