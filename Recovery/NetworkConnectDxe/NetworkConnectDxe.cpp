/** @file
  Network connection manager: entry point, protocol table and module state.
  The entry point registers the module's version record, and installs
  NETWORK_CONNECT_PROTOCOL with a zeroed RECOVERY_STORAGE_RECORD on the image
  handle once the recovery UI service is there.
**/
#include "NetworkConnectImpl.h"

STATIC constexpr GUID  mNetworkConnectComponentGuid = { 0x71C914AC, 0xEC48, 0x43D5, { 0xA9, 0xBA, 0x64, 0xBF, 0xC6, 0x9C, 0x73, 0xDA } };
STATIC constexpr auto  mNetworkConnectVersionRecord = MakeComponentVersionRecord (mNetworkConnectComponentGuid, 16, 4, 0x6AA, u"local");

NETWORK_CONNECT_STATE  gNetConnect = {
  NETWORK_CONNECT_STATE_SIGNATURE,
  NULL,
  NETWORK_CONNECTION_NONE,
  NULL,
  NULL,
  1,
  NULL,
  NULL,
  {
    Connect,
    FinishWlan,
    LoadPreBootDrivers,
    CheckLink,
    ConfigureIp,
    GetIpStrings,
    GetIpConfig,
    RunDownloadService,
    ReadRawSection,
    CreateRamDisk,
    ReleaseRamDisk,
    CreateIsoDisk,
    RemoveIsoDisk
  },
  { NULL, NULL, NULL, NULL }
};

EFI_STATUS
NetConnectLocateUi (
  VOID
  )
{
  if (gNetConnect.RecoveryUi != NULL) {
    return EFI_SUCCESS;
  }

  return gBS->LocateProtocol (&gRecoveryUiProtocolGuid, NULL, (VOID **)&gNetConnect.RecoveryUi);
}

EXTERN_C
EFI_STATUS
EFIAPI
NetworkConnectEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle = ImageHandle;
  EFI_STATUS  Status;

  RegisterModuleVersionRecord (mNetworkConnectVersionRecord.Bytes, sizeof (mNetworkConnectVersionRecord.Bytes));

  Status = gBS->LocateProtocol (&gRecoveryUiProtocolGuid, NULL, (VOID **)&gNetConnect.RecoveryUi);
  if (EFI_ERROR (Status)) {
    gNetConnect.RecoveryUi = NULL;
    return Status;
  }

  ZeroMem (&gNetConnect.StorageRecord, sizeof (gNetConnect.StorageRecord));
  return gBS->InstallMultipleProtocolInterfaces (
                &Handle,
                &gNetworkConnectProtocolGuid,
                &gNetConnect.Protocol,
                &gRecoveryStorageRecordGuid,
                &gNetConnect.StorageRecord,
                NULL
                );
}
