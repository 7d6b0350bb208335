/** @file
  Cloud-manifest source mode.
**/
#include "DownloadSequence.h"

EFI_STATUS
BuildCloudManifestUrl (
  OUT CHAR8  **Url
  )
{
  *Url = NULL;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
BuildCloudRecoveryPlan (
  IN OUT RECOVERY_CONTEXT   *Context,
  IN CONST DOWNLOAD_RESULT  *Reply,
  OUT PLAN_NODE    **Plan
  )
{
  *Plan = NULL;
  return EFI_UNSUPPORTED;
}
