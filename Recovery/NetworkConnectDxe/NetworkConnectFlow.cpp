/** @file
  Connect flow: the firmware's network-stack policy, the start of the
  network interfaces, the wired connection with its stages, the wireless
  bring-up through the firmware's wireless connection manager, the link
  check, and the hand-off to the download service with its scratch disk.
**/
#include "NetworkConnectImpl.h"
#include <Protocol/HttpDownload.h>
#include <Protocol/NetworkInterfaceIdentifier.h>
#include <Protocol/SettingsToken.h>
#include <Protocol/Supplicant.h>
#include <Protocol/WiFi2.h>
#include <Protocol/WlanConnectManager.h>

//
// Values of the network-stack policy variable.
//
#define ADMIN_NETWORK_ASK              1
#define ADMIN_NETWORK_DISABLED         2
#define ADMIN_NETWORK_ASK_AGAIN        3
#define ADMIN_NETWORK_NETVANE_DISABLED 4

//
// Arguments of ConnectWireless.
//
#define WLAN_CONNECT_ARG_1  0
#define WLAN_CONNECT_ARG_2  0
#define WLAN_CONNECT_ARG_3  2

// Empty on purpose: CreateEventEx rejects an EVT_NOTIFY_SIGNAL event without a notify function,
// and the event serves only to signal its group.
STATIC
VOID
EFIAPI
NetworkInitNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
}

/**
  Applies the firmware's network-stack policy: asks the user or stops with a
  message.  TRUE when the connection may go on.
**/
STATIC
BOOLEAN
CheckNetworkStackPolicy (
  IN UINT8  Policy
  )
{
  UINT32  Answer = 0;

  switch (Policy) {
    case ADMIN_NETWORK_ASK:
    case ADMIN_NETWORK_ASK_AGAIN:
      gNetConnect.RecoveryUi->ShowDialog (
                                RECOVERY_UI_DIALOG_YES_NO,
                                "Press YES to enable UEFI Network Stack and continue OR NO to restart system",
                                &Answer
                                );
      // Whatever is not an explicit NO counts as consent, so the connection goes on.
      return Answer != RECOVERY_UI_ANSWER_NO;

    case ADMIN_NETWORK_DISABLED:
      gNetConnect.RecoveryUi->ShowDialog (
                                RECOVERY_UI_DIALOG_MESSAGE,
                                "To use this feature, Enable UEFI Network Stack option in Bios Setup and Try again",
                                &Answer
                                );
      return FALSE;

    case ADMIN_NETWORK_NETVANE_DISABLED:
      gNetConnect.RecoveryUi->ShowDialog (
                                RECOVERY_UI_DIALOG_MESSAGE,
                                "To use this feature, Enable UEFI Network Stack option, Netvane Option in Bios Setup and Try again",
                                &Answer
                                );
      return FALSE;

    // Policy 0 and values above 4 land here and pass without a dialog.
    default:
      return TRUE;
  }
}

/**
  Makes a managed-network child on Handle and opens its protocol.  When a
  child was made *MnpSb is the service binding that made it (the caller
  destroys the child, also when opening it failed); otherwise *MnpSb is
  NULL.

  @return The status of the first step that failed, or EFI_SUCCESS.
**/
EFI_STATUS
OpenMnpChild (
  IN  EFI_HANDLE                    Handle,
  OUT EFI_SERVICE_BINDING_PROTOCOL  **MnpSb,
  OUT EFI_HANDLE                    *Child,
  OUT EFI_MANAGED_NETWORK_PROTOCOL  **Mnp
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *Binding;
  EFI_STATUS                    Status;

  *MnpSb = NULL;
  *Child = NULL;
  *Mnp   = NULL;

  Status = gBS->HandleProtocol (Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Binding);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // *Child is NULL at this point, which makes CreateChild produce a new handle instead of adding
  // the protocol to an existing one.
  Status = Binding->CreateChild (Binding, Child);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *MnpSb = Binding;
  // GET_PROTOCOL needs no matching CloseProtocol, so the caller only has to destroy the child.
  return gBS->OpenProtocol (*Child, &gEfiManagedNetworkProtocolGuid, (VOID **)Mnp, gImageHandle, Handle,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// Probes the link through a temporary managed-network child, which is destroyed before the return.
// The result is EFI_SUCCESS with media and EFI_NO_MEDIA without; when no child could be made, it
// is the status of the step that failed.
EFI_STATUS
CheckMediaPresent (
  IN EFI_HANDLE  Handle
  )
{
  EFI_SERVICE_BINDING_PROTOCOL  *MnpSb;
  EFI_MANAGED_NETWORK_PROTOCOL  *Mnp;
  EFI_SIMPLE_NETWORK_MODE       SnpMode;
  EFI_HANDLE                    Child;
  EFI_STATUS                    Status;
  EFI_STATUS                    DestroyStatus;

  Status = OpenMnpChild (Handle, &MnpSb, &Child, &Mnp);
  // A NULL binding means that no child exists, so there is nothing to destroy. With a binding set,
  // even a failed open has to run on to DestroyChild below.
  if (MnpSb == NULL) {
    return Status;
  }

  if (EFI_ERROR (Status)) {
    Status = EFI_NO_MEDIA;
  } else {
    ZeroMem (&SnpMode, sizeof (SnpMode));
    Status = Mnp->GetModeData (Mnp, NULL, &SnpMode);
    // The new child was never configured, so EFI_NOT_STARTED is the normal answer here; the mode
    // data is filled in all the same. Accepting only EFI_SUCCESS would report every link as down.
    if (((Status == EFI_SUCCESS) || (Status == EFI_NOT_STARTED)) && SnpMode.MediaPresent) {
      Status = EFI_SUCCESS;
    } else {
      Status = EFI_NO_MEDIA;
    }
  }

  DestroyStatus = MnpSb->DestroyChild (MnpSb, Child);
  // A failed destroy replaces the probe's result, so a handle with media can still come back as an
  // error.
  if (EFI_ERROR (DestroyStatus)) {
    Status = DestroyStatus;
  }

  return Status;
}

// Stores the first IPv4 service handle whose link is up in gNetConnect.Ipv4Interface, which
// CheckLink reads later. On failure the field keeps its former value.
EFI_STATUS
FindIpv4ServiceWithLink (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  UINTN       Index;
  EFI_STATUS  Status;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EFI_NOT_FOUND;
  for (Index = 0; Index < Count; Index++) {
    // Status ends up as that of the last handle probed. With three handles of which the second has
    // media, the loop stores the second and never probes the third; with none, the third one's
    // error is returned.
    Status = CheckMediaPresent (Handles[Index]);
    if (!EFI_ERROR (Status)) {
      gNetConnect.Ipv4Interface = Handles[Index];
      break;
    }
  }

  FreePool (Handles);
  return Status;
}

// Signals the network-init event group, connects the network controllers and then looks for an
// IPv4 interface with a link. A missing link is not an error here: callers learn of it from
// CheckLink.
EFI_STATUS
InitializeNetworkInterfaces (
  VOID
  )
{
  EFI_EVENT                 Event;
  EFI_TPL                   OldTpl;
  EFI_HANDLE                *Handles;
  UINTN                     Count;
  UINTN                     Index;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
  EFI_STATUS                Status;

  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gNetConnect.RecoveryUi->SetTitle ("Initializing network interface");

  Status = gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NetworkInitNotify, NULL,
                               &gNetworkInitEventGroupGuid, &Event);
  if (EFI_ERROR (Status)) {
    gNetConnect.RecoveryUi->ShowError (0, "Failed to initialize network stack");
    return Status;
  }

  gBS->SignalEvent (Event);

  //
  // Let every notification of the group run before the devices are
  // connected.
  //
  OldTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  // Pending notifications run only when the TPL drops below their own. Entered at TPL_CALLBACK
  // (8), restoring 8 would leave other TPL_CALLBACK notifications waiting, so the level falls to
  // TPL_APPLICATION (4) first and then returns to 8. Entered at TPL_APPLICATION, the final
  // RestoreTPL alone is enough.
  if (OldTpl > TPL_APPLICATION) {
    gBS->RestoreTPL (TPL_APPLICATION);
    gBS->RaiseTPL (OldTpl);
  }

  gBS->RestoreTPL (OldTpl);

  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, NULL, &Count, &Handles);
  if (!EFI_ERROR (Status)) {
    for (Index = 0; Index < Count; Index++) {
      if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath))) {
        // The recursive connect lets drivers stack up on each controller, up to the IPv4 service
        // binding searched for below. One controller that fails to connect does not stop the
        // others.
        gBS->ConnectController (Handles[Index], NULL, NULL, TRUE);
      }
    }

    FreePool (Handles);
  }

  // Has to follow the connects, which can add IPv4 service handles. Its status is dropped because
  // the outcome is held in Ipv4Interface.
  FindIpv4ServiceWithLink ();
  gBS->CloseEvent (Event);
  return EFI_SUCCESS;
}

// Probes the media afresh on each call, so a cable pulled since the interface was chosen is
// noticed. EFI_NOT_FOUND means that no interface was ever chosen.
EFI_STATUS
EFIAPI
CheckLink (
  VOID
  )
{
  if (gNetConnect.Ipv4Interface == NULL) {
    return EFI_NOT_FOUND;
  }

  return CheckMediaPresent (gNetConnect.Ipv4Interface);
}

/**
  TRUE when the firmware settings allow WLAN (token 1570, non-zero).  The
  setting counts as not allowed without the settings service.
**/
STATIC
BOOLEAN
IsWlanAllowed (
  VOID
  )
{
  SETTINGS_TOKEN_PROTOCOL  *Settings;
  UINT8                    Allowed;
  UINTN                    Size;

  if (EFI_ERROR (gBS->LocateProtocol (&gSettingsTokenProtocolGuid, NULL, (VOID **)&Settings))) {
    return FALSE;
  }

  Allowed = 0;
  Size    = sizeof (Allowed);
  // The status is not looked at: Allowed starts at 0, so a read that fails without writing it
  // counts as not allowed.
  Settings->GetToken (Settings, TOKEN_WLAN_ALLOWED, &gMainSettingsNamespaceGuid, &Size, &Allowed);
  return Allowed != 0;
}

/**
  Brings a wireless connection up: loads the wireless drivers (and the
  fallback drivers when the firmware has no Wireless MAC Connection II),
  the connection drivers, and lets the wireless connection manager connect.
**/
STATIC
EFI_STATUS
BringUpWlan (
  VOID
  )
{
  WLAN_CONNECT_MANAGER_PROTOCOL  *Wlan;
  VOID                           *WiFi2;
  EFI_HANDLE                     *Handles;
  UINTN                          Count;
  UINTN                          Index;
  EFI_STATUS                     Status;

  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = LoadFirmwareFileDrivers (&gWlanDriversFileGuid, TRUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Asked only after the wireless drivers are loaded, since they may provide the protocol. Only
  // EFI_NOT_FOUND leads to the fallback drivers.
  Status = gBS->LocateProtocol (&gEfiWiFi2ProtocolGuid, NULL, &WiFi2);
  if (Status == EFI_NOT_FOUND) {
    //
    // The firmware's own supplicant goes; the fallback drivers bring theirs.
    //
    Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiSupplicantServiceBindingProtocolGuid, NULL, &Count, &Handles);
    if (EFI_ERROR (Status)) {
      // ConnectWireless answers EFI_NOT_FOUND with the advice to use a cable, so any failure to
      // find a supplicant ends in that message.
      return EFI_NOT_FOUND;
    }

    for (Index = 0; Index < Count; Index++) {
      Status = gBS->UnloadImage (Handles[Index]);
    }

    FreePool (Handles);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = LoadFirmwareFileDrivers (&gWlanFallbackDriversFileGuid, TRUE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = LoadFirmwareFileDrivers (&gWlanConnectDriversFileGuid, TRUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->LocateProtocol (&gWlanConnectManagerProtocolGuid, NULL, (VOID **)&Wlan);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Wlan->Initialize (Wlan);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Wlan->ConnectWireless (Wlan, gNetConnect.RecoveryUi, WLAN_CONNECT_ARG_1, WLAN_CONNECT_ARG_2,
                                  WLAN_CONNECT_ARG_3);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The search made by InitializeNetworkInterfaces ran before the wireless link existed, so it is
  // repeated. If the probed handles have no media, EFI_NO_MEDIA goes back and ConnectWireless
  // shows "No Network Connectivity".
  return FindIpv4ServiceWithLink ();
}

/**
  The staged wired connection: IPv4 configuration, address report, the
  download service's run, and the user's go-ahead.
**/
STATIC
EFI_STATUS
EstablishConnection (
  VOID
  )
{
  RECOVERY_UI_PROTOCOL  *Ui;
  IP_ADDRESS_STRINGS    Strings;
  UINT8                 Type;
  UINT32                Answer;
  INTN                  Result;
  EFI_STATUS            Status;

  Ui   = gNetConnect.RecoveryUi;
  // Connect must have set ConnectionType before this point, as each stage report carries it.
  Type = gNetConnect.ConnectionType;

  Ui->SetTitle ("Establishing Network Connection");
  Ui->ReportStage (Type, RECOVERY_UI_STAGE_CONNECTING, FALSE, NULL);

  Status = ConfigureIp ();
  if (EFI_ERROR (Status)) {
    Answer = 0;
    Ui->ReportStage (Type, RECOVERY_UI_STAGE_ADDRESS, FALSE, NULL);
    Ui->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "Failed to find IP address", &Answer);
    return Status;
  }

  ZeroMem (&Strings, sizeof (Strings));
  // GetIpStrings takes a plain character buffer, so the layout of IP_ADDRESS_STRINGS has to agree
  // with what it writes.
  Status = GetIpStrings ((CHAR8 *)&Strings);
  if (EFI_ERROR (Status)) {
    Ui->ReportStage (Type, RECOVERY_UI_STAGE_ADDRESS, FALSE, NULL);
    return Status;
  }

  Ui->ReportStage (Type, RECOVERY_UI_STAGE_ADDRESS, TRUE, &Strings);
  Ui->ReportStage (Type, RECOVERY_UI_STAGE_INTERNET, FALSE, NULL);

  // The address steps come first because the download run gives up with EFI_NOT_FOUND while
  // gNetConnect.IpConfig is NULL.
  Status = RunDownloadService ();
  if (EFI_ERROR (Status)) {
    Answer = 0;
    Ui->ReportStage (Type, RECOVERY_UI_STAGE_INTERNET_DONE, FALSE, NULL);
    Ui->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, "No Internet Connectivity", &Answer);
    return Status;
  }

  Ui->ReportStage (Type, RECOVERY_UI_STAGE_INTERNET_DONE, TRUE, NULL);
  Result = Ui->Continue ();
  if (Result == RECOVERY_UI_CONTINUE_ABORTED) {
    return EFI_ABORTED;
  }

  // Only the abort code is translated; any other result passes through unchanged, so 0 becomes
  // EFI_SUCCESS.
  return (EFI_STATUS)Result;
}

/**
  The wireless branch of Connect.
**/
STATIC
EFI_STATUS
ConnectWireless (
  VOID
  )
{
  EFI_STATUS  Status;

  if (!IsWlanAllowed ()) {
    gNetConnect.RecoveryUi->ShowError (
                              0,
                              "Either Enable WLAN in BIOS Setup options or Use Wired /Internet Interface. Then restart to resume the recovery"
                              );
    return EFI_NOT_FOUND;
  }

  Status = BringUpWlan ();
  // An abort by the user also records the wireless type. FinishWlan does nothing for other types,
  // so this is what lets it finish an aborted attempt.
  if (!EFI_ERROR (Status) || (Status == EFI_ABORTED)) {
    gNetConnect.ConnectionType = NETWORK_CONNECTION_WIRELESS;
    return Status;
  }

  if (Status == EFI_NOT_FOUND) {
    gNetConnect.RecoveryUi->ShowError (
                              0,
                              "Please use a Wired Network / Internet Interface. Connect network cable to system / USB network adapter and restart to resume the recovery"
                              );
    return EFI_NOT_FOUND;
  }

  gNetConnect.RecoveryUi->ShowError (0, "No Network Connectivity");
  return Status;
}

// Checks the policy, starts the interfaces and then branches on Mode. A refused policy, a missing
// cable in wired mode and disallowed WLAN all return EFI_NOT_FOUND, so the caller cannot tell them
// apart by status.
EFI_STATUS
EFIAPI
Connect (
  IN UINTN  Mode
  )
{
  UINT8       Policy;
  UINTN       Size;
  EFI_STATUS  Status;

  Policy = 0;
  Size   = sizeof (Policy);
  // A variable that is absent or longer than one byte fails here and ends the connection. The UI
  // has not been looked up yet, so no message appears.
  Status = gRT->GetVariable ((CHAR16 *)ADMIN_NETWORK_VARIABLE_NAME, &gAdminNetworkVariableGuid, NULL, &Size, &Policy);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!CheckNetworkStackPolicy (Policy)) {
    return EFI_NOT_FOUND;
  }

  Status = InitializeNetworkInterfaces ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  switch (Mode) {
    // Wired mode only confirms the link and records the type. Address setup and the download are
    // left to further calls through the protocol.
    case NETWORK_CONNECT_MODE_WIRED:
      Status = CheckLink ();
      if (!EFI_ERROR (Status)) {
        gNetConnect.ConnectionType = NETWORK_CONNECTION_WIRED;
        return Status;
      }

      gNetConnect.RecoveryUi->ShowError (0, "No LAN Connectivity");
      return EFI_NOT_FOUND;

    case NETWORK_CONNECT_MODE_WIRELESS:
      return ConnectWireless ();

    case NETWORK_CONNECT_MODE_WIRED_FIRST:
      if (!EFI_ERROR (CheckLink ())) {
        gNetConnect.ConnectionType = NETWORK_CONNECTION_WIRED;
        // Wireless is tried only when there is no wired link. Once a link is found, a later
        // failure, such as no IP address, is returned without falling back.
        return EstablishConnection ();
      }

      return ConnectWireless ();

    // Other modes stop after starting the interfaces and leave ConnectionType as it was.
    default:
      return EFI_SUCCESS;
  }
}

// Ends the wireless session through the connection manager; after a wired connection, or none, it
// succeeds without doing anything.
EFI_STATUS
EFIAPI
FinishWlan (
  IN UINT8  Flag
  )
{
  WLAN_CONNECT_MANAGER_PROTOCOL  *Wlan;
  BOOLEAN                        Keep;
  EFI_STATUS                     Status;

  if (gNetConnect.ConnectionType != NETWORK_CONNECTION_WIRELESS) {
    return EFI_SUCCESS;
  }

  Status = gBS->LocateProtocol (&gWlanConnectManagerProtocolGuid, NULL, (VOID **)&Wlan);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Only exactly 1 keeps the connection; 0, 2 or any other value gives FALSE. The option is set
  // before Finish so that it is in place when that call runs.
  Keep = (Flag == 1) ? TRUE : FALSE;
  Wlan->SetOption (Wlan, WLAN_CONNECT_OPTION_KEEP_CONNECTION, &Keep);
  return Wlan->Finish (Wlan);
}

/**
  Runs the download service with a 100 MB scratch disk published in
  RECOVERY_STORAGE_RECORD for the duration of the run.
**/
STATIC
EFI_STATUS
RunDownloadWithScratchDisk (
  VOID
  )
{
  HTTP_DOWNLOAD_PROTOCOL  *Http;
  RAM_DISK_REQUEST        Request;
  EFI_STATUS              Status;
  EFI_STATUS              ReleaseStatus;

  Status = NetConnectLocateUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (EFI_ERROR (gBS->LocateProtocol (&gHttpDownloadProtocolGuid, NULL, (VOID **)&Http))) {
    return EFI_NOT_FOUND;
  }

  ZeroMem (&Request, sizeof (Request));
  Request.Size = SCRATCH_DOWNLOAD_DISK_MB;
  Request.Kind = RAM_DISK_KIND_RAM_DISK;
  Status       = CreateRamDisk (&Request);
  // Published before the download starts, so users of the storage record can find the disk during
  // the run. Request was zeroed, so the handle stays NULL unless CreateRamDisk fills it in.
  gNetConnect.StorageRecord.StorageHandle = Request.Handle;
  if (EFI_ERROR (Status) || (Request.Handle == NULL)) {
    gNetConnect.RecoveryUi->ShowStatus ("Failed to create Storage");
    return EFI_OUT_OF_RESOURCES;
  }

  if (gNetConnect.IpConfig == NULL) {
    return EFI_NOT_FOUND;
  }

  Status = Http->SetIpConfig (gNetConnect.IpConfig);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Http->RunDownload ();

  // The disk is released whether or not the download succeeded. A release error takes precedence
  // over the download's status and leaves the handle published.
  ReleaseStatus = ReleaseRamDisk (&Request);
  if (EFI_ERROR (ReleaseStatus)) {
    return ReleaseStatus;
  }

  gNetConnect.StorageRecord.StorageHandle = NULL;
  return Status;
}

// Loads the pre-boot drivers once before the first download. PreBootDriversPending starts at 1 and
// is cleared only after a successful load, so a failed load is tried again on the next call, while
// later calls go straight to the download.
EFI_STATUS
EFIAPI
RunDownloadService (
  VOID
  )
{
  EFI_STATUS  Status;

  while (gNetConnect.PreBootDriversPending != 0) {
    Status = LoadPreBootDrivers ();
    if (EFI_ERROR (Status)) {
      return Status;
    }

    gNetConnect.PreBootDriversPending = 0;
  }

  return RunDownloadWithScratchDisk ();
}
