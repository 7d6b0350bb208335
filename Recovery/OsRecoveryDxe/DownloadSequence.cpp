/** @file
  The start of a recovery run's download sequence: the scratch disk, the
  recovery-information request and its checked reply.  The rest of the
  sequence (plan, image disks, files, boot loader) is not part of this build
  yet; a run that gets that far ends with EFI_UNSUPPORTED.
**/
#include "OsRecoveryDxeImpl.h"

#define SCRATCH_DISK_SIZE_MB  1024
#define RAM_DISK_KIND_RAM     1

STATIC
BOOLEAN
ReplySignatureCheckSkipped (
  VOID
  )
{
  PLATFORM_POLICY_PROTOCOL  *Policy;
  UINT32                    Value;

  if (EFI_ERROR (gBS->LocateProtocol (&gPlatformPolicyProtocolGuid, NULL, (VOID **)&Policy))) {
    return FALSE;
  }
  Value = 0;
  if (EFI_ERROR (Policy->GetPolicyValue (&Value, PLATFORM_POLICY_SKIP_REPLY_SIGNATURE))) {
    return FALSE;
  }
  return (Value == 1) ? TRUE : FALSE;
}

EFI_STATUS
DownloadAndLoadImage (
  IN OUT RECOVERY_CONTEXT  *Context
  )
{
  DOWNLOAD_RESULT       Reply;
  RECOVERY_INFO_RECORD  *Info;
  CHAR8                 *Url;
  EFI_STATUS            Status;

  Context->Ui->SetTitle ("Recovery Image Download");

  Context->ScratchDisk.Size  = SCRATCH_DISK_SIZE_MB;
  Context->ScratchDisk.Kind  = RAM_DISK_KIND_RAM;
  Context->ScratchDisk.Label = (CHAR8 *)"CALSIZERAM";
  Status = Context->NetworkConnect->CreateRamDisk (&Context->ScratchDisk);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = ChooseRecoveryInfoUrl (Context, &Url);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (&Reply, sizeof (Reply));
  Status = DownloadToMemoryWithRetry (Url, &Reply);
  if ((Reply.BodyLength == 0) || (Reply.Body == NULL) || (Reply.Body[0] == '\0')) {
    return Status;
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!ReplySignatureCheckSkipped ()) {
    Status = VerifyRecoveryInfoReply (Context, &Reply);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Info   = NULL;
  Status = ParseRecoveryInfoReply (Context, Reply.Body, &Info);
  if (Status == EFI_NOT_FOUND) {
    UINT32  Answer = 0;
    Context->Ui->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "OS image type not supported", &Answer);
    gBS->Stall (2000000);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Info == NULL) {
    return EFI_NOT_FOUND;
  }
  FreePool (Info);
  return EFI_UNSUPPORTED;
}
