/** @file
  Network recovery application: entry point, the recovery menu entries and
  the menu action callback.

  The entry point offers the network recovery as two entries of the
  firmware's recovery menu.  Action 0 of an entry downloads, checks and loads
  the recovery image; action 1 starts the loaded image.
**/
#include <Library/PrintLib.h>

#include "DownloadSequence.h"

RECOVERY_UI_PROTOCOL     *mRecoveryUi         = NULL;
RECOVERY_STORAGE_RECORD  *mStorageRecord      = NULL;
EFI_STATUS               mKeptStatus          = EFI_SUCCESS;
EFI_HANDLE               mLoadedImage         = NULL;
UINT32                   mImageDiskSizeMb     = 0;
UINT32                   mDownloadDiskSizeMb  = 0;

//
// The two menu entries share one callback and one set of texts.
//
STATIC EFI_GUID  mRecoveryEntryId = {
  0xBE8B95B7, 0x14EF, 0x4319, { 0xBE, 0x8C, 0x5F, 0x80, 0xDD, 0xB7, 0xC2, 0x3B }
};
STATIC EFI_GUID  mRecoveryAltEntryId = {
  0xF17D9917, 0xB62D, 0x4CF2, { 0xA4, 0x0F, 0xF6, 0x69, 0x15, 0x2A, 0x39, 0xE6 }
};

STATIC CONST CHAR16  mEntryTitle[]  = u"Download Fixmora OS Recovery Image";
STATIC CONST CHAR16  mEntryButton[] = u"Start Recovery";
STATIC CONST CHAR16  mEntryDescription[] =
  u"The operating system on this computer has a problem and cannot start normally. "
  u"This option connects to the network and downloads the OS recovery image for this computer. "
  u"When the download is complete, the computer restarts into the recovery image and launches it, "
  u"so that you can repair or reinstall the operating system.";

//
// The module's own component version record: signature GUID, then items
// 8 (component), 10 (owner), 3 (major 16), 4 (minor 6), 1 (build 1706),
// 6 (tag "local") and the end item.
//
STATIC CONST UINT8  mOsRecoveryVersionRecord[] = {
  0x6E, 0xF0, 0x9E, 0x05, 0x52, 0xC6, 0x45, 0x4A, 0x9F, 0xBE, 0x59, 0x75, 0xE3, 0x69, 0x46, 0x1C,
  0x08, 0x10, 0x00,
  0x3C, 0x2F, 0x1B, 0x0E, 0x5F, 0xDD, 0xCE, 0x44, 0x8D, 0x37, 0x5A, 0xEC, 0x2B, 0x33, 0x9B, 0x5C,
  0x0A, 0x10, 0x00,
  0xF5, 0x0C, 0xA8, 0x7A, 0x85, 0x91, 0x71, 0x52, 0xB4, 0x30, 0xD8, 0xBD, 0xFC, 0xAA, 0x9B, 0x90,
  0x03, 0x02, 0x00, 0x10, 0x00,
  0x04, 0x02, 0x00, 0x06, 0x00,
  0x01, 0x04, 0x00, 0xAA, 0x06, 0x00, 0x00,
  0x06, 0x0C, 0x00, 'l', 0x00, 'o', 0x00, 'c', 0x00, 'a', 0x00, 'l', 0x00, 0x00, 0x00,
  0xFF, 0x00, 0x00
};

STATIC_ASSERT (sizeof (mOsRecoveryVersionRecord) == 89, "module version record is 89 bytes");

#include <Library/FirmwareSupportLib.h>

/**
  Reads the serial tag (settings token 9752 of the main namespace).

  @param[out] Buffer  Room for 32 characters and a terminator.
**/
EFI_STATUS
ReadSerialTag (
  OUT CHAR8  *Buffer
  )
{
  SETTINGS_TOKEN_PROTOCOL  *Settings;
  CHAR8                    Tag[SERIAL_TAG_LENGTH + 1];
  UINTN                    Size;
  UINTN                    Length;
  EFI_STATUS               Status;

  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gBS->LocateProtocol (&gSettingsTokenProtocolGuid, NULL, (VOID **)&Settings);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Tag, sizeof (Tag));
  Size   = SERIAL_TAG_LENGTH;
  Status = Settings->GetToken (Settings, TOKEN_SERIAL_TAG, &gMainSettingsNamespaceGuid, &Size, Tag);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Length = AsciiStrnLenS (Tag, sizeof (Tag));
  if ((Size > SERIAL_TAG_LENGTH) || (Length > SERIAL_TAG_LENGTH)) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (Buffer, Tag, Length);
  Buffer[Length] = '\0';
  return EFI_SUCCESS;
}

/**
  Writes the platform's system id as four upper-case hexadecimal digits.

  @param[out] Buffer  Room for 8 characters and a terminator.
**/
EFI_STATUS
ReadSystemId (
  OUT CHAR8  *Buffer
  )
{
  PLATFORM_INFO_PROTOCOL  *PlatformInfo;
  CHAR8                   Text[10];
  UINTN                   Length;
  EFI_STATUS              Status;

  Status = gBS->LocateProtocol (&gPlatformInfoProtocolGuid, NULL, (VOID **)&PlatformInfo);
  if (EFI_ERROR (Status) || (PlatformInfo == NULL) || (PlatformInfo->Info == NULL)) {
    return EFI_NOT_FOUND;
  }
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (Text, sizeof (Text));
  AsciiSPrint (Text, sizeof (Text), "%04X", (UINTN)PlatformInfo->Info->SystemId);
  Length = AsciiStrnLenS (Text, sizeof (Text));
  if (Length > SYSTEM_ID_LENGTH) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (Buffer, Text, Length + 1);
  return EFI_SUCCESS;
}

/**
  One recovery run (action 0): takes the connection's IP configuration, hands
  it to the download service, then downloads and loads the recovery image.
**/
EFI_STATUS
RunNetworkRecovery (
  VOID
  )
{
  RECOVERY_CONTEXT  Context;
  IP_CONFIG_RECORD  *IpConfig;
  EFI_STATUS        Status;

  ZeroMem (&Context, sizeof (Context));
  ReadSerialTag (Context.SerialTag);
  ReadSystemId (Context.SystemId);

  Status = gBS->LocateProtocol (&gRecoveryStorageRecordGuid, NULL, (VOID **)&Context.StorageRecord);
  if (!EFI_ERROR (Status)) {
    mStorageRecord = Context.StorageRecord;
    Status = gBS->LocateProtocol (&gRecoveryUiProtocolGuid, NULL, (VOID **)&Context.Ui);
  }
  if (!EFI_ERROR (Status)) {
    mRecoveryUi = Context.Ui;
    Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&Context.NetworkConnect);
  }
  if (!EFI_ERROR (Status)) {
    Status = gBS->LocateProtocol (&gHttpDownloadProtocolGuid, NULL, (VOID **)&Context.Http);
  }
  if (!EFI_ERROR (Status)) {
    Status = gBS->LocateProtocol (&gJsonParserProtocolGuid, NULL, (VOID **)&Context.Json);
  }
  if (!EFI_ERROR (Status)) {
    Status = gBS->LocateProtocol (&gRecoveryArchiveExtractProtocolGuid, NULL, &Context.ArchiveExtract);
  }

  Context.SourceMode = RECOVERY_SOURCE_SERVICE;
  AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), DEFAULT_BOOT_PATH);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  IpConfig = Context.NetworkConnect->GetIpConfig ();
  if (IpConfig == NULL) {
    return EFI_NOT_FOUND;
  }
  Status = Context.Http->SetIpConfig (IpConfig);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = DownloadAndLoadImage (&Context);
  if (Context.RequestUrl != NULL) {
    FreePool (Context.RequestUrl);
  }
  //
  // The settings and the files named by "sys_config.xml" belong to this run:
  // a later run whose reply brings no configuration package must not use them.
  //
  FreeConfigurationState ();
  return Status;
}

/**
  The recovery menu's callback.  Action 0 runs one recovery and keeps its
  status; action 1 starts the image that a successful run loaded.
**/
EFI_STATUS
EFIAPI
RecoveryActionCallback (
  IN UINT8  Action
  )
{
  EFI_STATUS  Status;

  if (Action == RECOVERY_ACTION_DOWNLOAD) {
    mKeptStatus = RunNetworkRecovery ();
    return mKeptStatus;
  }

  if ((Action == RECOVERY_ACTION_START) && !EFI_ERROR (mKeptStatus) && (mLoadedImage != NULL)) {
    Status      = gBS->StartImage (mLoadedImage, NULL, NULL);
    mKeptStatus = Status;
    // An application that returns is unloaded: its handle is gone.
    mLoadedImage = NULL;
    return Status;
  }

  return mKeptStatus;
}

EFI_STATUS
EFIAPI
OsRecoveryEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  RECOVERY_MENU_PROTOCOL  *Menu;
  EFI_STATUS              Status;

  RegisterModuleVersionRecord (mOsRecoveryVersionRecord, sizeof (mOsRecoveryVersionRecord));

  Status = gBS->LocateProtocol (&gRecoveryUiProtocolGuid, NULL, (VOID **)&mRecoveryUi);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->LocateProtocol (&gRecoveryStorageRecordGuid, NULL, (VOID **)&mStorageRecord);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->LocateProtocol (&gRecoveryMenuProtocolGuid, NULL, (VOID **)&Menu);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Menu->RegisterAction (&mRecoveryEntryId, RecoveryActionCallback, mEntryTitle, mEntryDescription, mEntryButton);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return Menu->RegisterAction (&mRecoveryAltEntryId, RecoveryActionCallback, mEntryTitle, mEntryDescription, mEntryButton);
}
