/** @file
  EFI_PEI_PROGRESS_CODE_PPI: the status-code sink behind the PEI service
  ReportStatusCode.
**/
#ifndef PPI_PROGRESS_CODE_H_
#define PPI_PROGRESS_CODE_H_

#include <PiPei.h>

typedef struct {
  EFI_PEI_REPORT_STATUS_CODE  ReportStatusCode;
} EFI_PEI_PROGRESS_CODE_PPI;

inline EFI_GUID gEfiPeiStatusCodePpiGuid =
  { 0x229832d3, 0x7a30, 0x4b36, { 0xb8, 0x27, 0xf4, 0x0c, 0xb7, 0xd4, 0x54, 0x36 } };

#endif
