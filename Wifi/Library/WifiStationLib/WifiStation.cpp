/** @file
  The 802.11 station: its start and stop, the 10 ms timer, the connection
  state machine and the completion of the callers' tokens.
**/
#include "WifiStationImpl.h"

// Shared state of the station. gWifiConnection describes the current link and is zeroed at both
// start and stop. gWifiSm drives the state machine and holds the handles, timer and records that
// StationTeardown releases.
WIFI_CONNECTION_CONTEXT  gWifiConnection;
WIFI_STATION_STATE       gWifiSm;

// The initializer is positional, so the order must match the fields of WIFI_NIC_CALLBACKS. One
// routine fills both the second and the third slot. Ieee80211_Start hands the table to the
// adapter.
WIFI_NIC_CALLBACKS  gWifiNicCallbacks = {
  FilterAndProcessNicRawDataPacket,
  NoteBeaconOrProbeResponse,
  NoteBeaconOrProbeResponse,
  NotifyScanCompleted,
  NotifyKeyInstalled,
  WifiGetTkipRxIv32,
  WifiGetTkipRxPhase1Key,
  WifiGetTkipTxPhase2Key
};

/**
  Seconds since the station started, counted in timer ticks (the calendar
  clock is not used: its month arithmetic is wrong across month ends).
**/
UINT64
WifiSecondsNow (
  VOID
  )
{
  // The division rounds down: at 100 ticks a second, tick 199 still gives second 1.
  return gWifiSm.Ticks / WIFI_TICKS_PER_SECOND;
}

// Gives NULL before Ieee80211_Init has installed the protocol and after a successful uninstall.
EFI_HANDLE
Ieee80211_Handle (
  VOID
  )
{
  return gWifiSm.Handle;
}

UINT8
Ieee80211_ConnectionState (
  VOID
  )
{
  return gWifiConnection.ConnectionState;
}

/**
  Tells the Supplicant the link state (one byte).
**/
VOID
WifiSetSupplicantLinkState (
  IN UINT8  LinkState
  )
{
  UINT8  State;

  // The pointer is NULL until Ieee80211_Start has found the protocol and again after
  // StationTeardown, so a state reported outside that span is dropped.
  if (gWifiStation.Supplicant == NULL) {
    return;
  }

  State = LinkState;
  gWifiStation.Supplicant->SetData (gWifiStation.Supplicant, EfiSupplicant80211LinkState, &State, sizeof (State));
}

// Each pointer is tested, and set to NULL after its free, so this can run on a half-finished
// allocation or a second time. The links Hw->Phy and Phy->Bands own nothing; the records are freed
// through the pointers in gWifiSm.
STATIC
VOID
FreeStationRecords (
  IN CONST CHAR8  *Tag
  )
{
  UINTN  Index;

  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    if (gWifiSm.Bands[Index] != NULL) {
      FreeTaggedPool (gWifiSm.Bands[Index], Tag, __LINE__);
      gWifiSm.Bands[Index] = NULL;
    }
  }

  if (gWifiSm.Phy != NULL) {
    FreeTaggedPool (gWifiSm.Phy, Tag, __LINE__);
    gWifiSm.Phy = NULL;
  }

  if (gWifiSm.Hw != NULL) {
    FreeTaggedPool (gWifiSm.Hw, Tag, __LINE__);
    gWifiSm.Hw = NULL;
  }

  if (gWifiSm.ResultsCounter != NULL) {
    FreeTaggedPool (gWifiSm.ResultsCounter, Tag, __LINE__);
    gWifiSm.ResultsCounter = NULL;
  }

  if (gWifiSm.ScanSsid != NULL) {
    FreeTaggedPool (gWifiSm.ScanSsid, Tag, __LINE__);
    gWifiSm.ScanSsid = NULL;
  }
}

// Clearing the pointer matters as much as closing the event: Ieee80211_Periodic_Timer tests it on
// entry and again before it rearms, so a tick that led here does not set a closed timer.
STATIC
VOID
CloseStationTimer (
  VOID
  )
{
  if (gWifiSm.Timer != NULL) {
    gBS->SetTimer (gWifiSm.Timer, TimerCancel, 0);
    gBS->CloseEvent (gWifiSm.Timer);
    gWifiSm.Timer = NULL;
  }
}

// The handle is kept when the uninstall fails, since the protocol is then still on it. Only the
// failure paths of Ieee80211_Init use this; StationTeardown needs the status and does its own
// uninstall.
STATIC
VOID
UninstallMacConnection (
  VOID
  )
{
  if (gWifiSm.Handle != NULL) {
    if (!EFI_ERROR (gBS->UninstallProtocolInterface (gWifiSm.Handle, &gEfiWiFi2ProtocolGuid, &gWifiMacConnection2))) {
      gWifiSm.Handle = NULL;
    }
  }
}

/**
  Installs Wireless MAC Connection II on a new handle, starts the 10 ms
  timer and allocates the station's records.  Undoes all of it on failure.
**/
EFI_STATUS
Ieee80211_Init (
  VOID
  )
{
  EFI_HANDLE  Handle;
  EFI_HANDLE  Image;
  EFI_STATUS  Status;
  UINTN       Index;

  // Ieee80211_Start stores the image handle before it calls here, and OpenProtocol needs it as the
  // agent afterwards, so it has to survive the clearing of gWifiSm.
  Image = gWifiSm.ImageHandle;
  ZeroMem (&gWifiConnection, sizeof (gWifiConnection));
  ZeroMem (&gWifiSm, sizeof (gWifiSm));
  gWifiSm.ImageHandle = Image;

  // A NULL handle makes InstallProtocolInterface create a new one.
  Handle = NULL;
  Status = gBS->InstallProtocolInterface (&Handle, &gEfiWiFi2ProtocolGuid, EFI_NATIVE_INTERFACE, &gWifiMacConnection2);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gWifiSm.Handle = Handle;

  Status = gBS->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ieee80211_Periodic_Timer, NULL, &gWifiSm.Timer);
  if (!EFI_ERROR (Status)) {
    Status = gBS->SetTimer (gWifiSm.Timer, TimerPeriodic, WIFI_TIMER_PERIOD);
  }

  // Covers a failed CreateEvent as well as a failed SetTimer; in the first case the timer pointer
  // is still NULL and CloseStationTimer does nothing.
  if (EFI_ERROR (Status)) {
    CloseStationTimer ();
    UninstallMacConnection ();
    return Status;
  }

  gWifiSm.ResultsCounter = (UINT32 *) AllocateTaggedPool (sizeof (UINT32), "Ieee80211_Init");
  gWifiSm.Hw             = (WIFI_HW_RECORD *) AllocateTaggedPool (sizeof (WIFI_HW_RECORD), "Ieee80211_Init");
  gWifiSm.Phy            = (WIFI_PHY_RECORD *) AllocateTaggedPool (sizeof (WIFI_PHY_RECORD), "Ieee80211_Init");
  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    gWifiSm.Bands[Index] = (WIFI_BAND_RECORD *) AllocateTaggedPool (sizeof (WIFI_BAND_RECORD), "Ieee80211_Init");
  }

  // All allocations are tried first and tested together, which works because FreeStationRecords
  // skips the NULL ones. The band slots are named one by one here, so this test has to follow any
  // change of WIFI_NUM_BANDS.
  if ((gWifiSm.ResultsCounter == NULL) || (gWifiSm.Hw == NULL) || (gWifiSm.Phy == NULL) ||
      (gWifiSm.Bands[0] == NULL) || (gWifiSm.Bands[1] == NULL) || (gWifiSm.Bands[2] == NULL))
  {
    FreeStationRecords ("Ieee80211_Init");
    CloseStationTimer ();
    UninstallMacConnection ();
    return EFI_OUT_OF_RESOURCES;
  }

  // The links must be in place before Ieee80211_Start calls GetHardwareInfo: that call receives
  // only Hw and reaches the band records through it.
  gWifiSm.Hw->Phy = gWifiSm.Phy;
  for (Index = 0; Index < WIFI_NUM_BANDS; Index++) {
    gWifiSm.Phy->Bands[Index] = gWifiSm.Bands[Index];
  }

  return EFI_SUCCESS;
}

/**
  Undoes a station start at any point: the Supplicant child, the timer, the
  records, the protocol and the WEP context.  Returns the first error of the
  Supplicant's DestroyChild or of the protocol's uninstall.
**/
STATIC
EFI_STATUS
StationTeardown (
  IN CONST CHAR8  *Tag
  )
{
  EFI_STATUS  Status;
  EFI_STATUS  Result;

  Result = EFI_SUCCESS;
  // The timer goes first, so that no later tick works on the records freed below.
  CloseStationTimer ();
  ScanCacheFlushAll ();
  FreeStationRecords (Tag);

  // SupplicantChild is set only after CreateChild succeeded, so a start that failed earlier skips
  // this. The child sits on the station's own handle and must go while that handle still exists;
  // uninstalling the last protocol would remove it.
  if (gWifiSm.SupplicantChild && (gWifiSm.SupplicantSb != NULL)) {
    Status = gWifiSm.SupplicantSb->DestroyChild (gWifiSm.SupplicantSb, gWifiSm.Handle);
    if (EFI_ERROR (Status)) {
      Result = Status;
    }
  }

  // Balances the OpenProtocol in Ieee80211_Start with the same agent and controller handles. The
  // handle is recorded only when that open succeeded.
  if (gWifiSm.SupplicantSbHandle != NULL) {
    gBS->CloseProtocol (gWifiSm.SupplicantSbHandle, &gEfiSupplicantServiceBindingProtocolGuid, gWifiSm.ImageHandle, gWifiSm.SupplicantSbHandle);
  }

  gWifiSm.SupplicantChild    = FALSE;
  gWifiSm.SupplicantSb       = NULL;
  gWifiSm.SupplicantSbHandle = NULL;
  gWifiStation.Supplicant    = NULL;

  if (gWifiSm.Handle != NULL) {
    Status = gBS->UninstallProtocolInterface (gWifiSm.Handle, &gEfiWiFi2ProtocolGuid, &gWifiMacConnection2);
    if (EFI_ERROR (Status)) {
      // An error from DestroyChild came first and is not overwritten.
      if (!EFI_ERROR (Result)) {
        Result = Status;
      }
    } else {
      gWifiSm.Handle = NULL;
    }
  }

  // Also reached from the failure paths of Ieee80211_Start, all of which lie before WEP_ARC4_init,
  // so this call has to accept a context that was not set up.
  WEP_ARC4_deinit ();
  gWifiStation.Ops = NULL;
  gWifiStation.Nic = NULL;
  return Result;
}

/**
  Starts the station on an adapter: Wireless MAC Connection II, the timer,
  the Supplicant child, the hardware description, the callbacks and the WEP
  context.  A failure at any step undoes every earlier one.
**/
EFI_STATUS
Ieee80211_Start (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN WIFI_NIC_OPS                 *Ops,
  IN WIFI_NIC_HANDLE              NicHandle
  )
{
  EFI_HANDLE  *Handles;
  UINTN       HandleCount;
  EFI_HANDLE  Child;
  EFI_STATUS  Status;
  INT32       Index;

  if ((Ops == NULL) || (NicHandle == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  gWifiStation.Ops = Ops;
  gWifiStation.Nic = NicHandle;
  gWifiSm.ImageHandle = (This != NULL) ? This->ImageHandle : NULL;

  Handles = NULL;
  Status  = gBS->LocateHandleBuffer (ByProtocol, &gEfiSupplicantServiceBindingProtocolGuid, NULL, &HandleCount, &Handles);
  // A successful search with an empty result is turned into an error, because Handles[0] is read
  // below.
  if (!EFI_ERROR (Status) && (HandleCount == 0)) {
    Status = EFI_NOT_FOUND;
  }

  if (EFI_ERROR (Status)) {
    if (Handles != NULL) {
      gBS->FreePool (Handles);
    }

    gWifiStation.Ops = NULL;
    gWifiStation.Nic = NULL;
    return Status;
  }

  // The first service binding found is used. The handle is copied out before the buffer that holds
  // it is freed.
  EFI_HANDLE  SbHandle = Handles[0];
  gBS->FreePool (Handles);

  Status = Ieee80211_Init ();
  // Ieee80211_Init has already undone its own work, so only the adapter pointers are left to
  // clear.
  if (EFI_ERROR (Status)) {
    gWifiStation.Ops = NULL;
    gWifiStation.Nic = NULL;
    return Status;
  }

  Status = gBS->OpenProtocol (
                  SbHandle,
                  &gEfiSupplicantServiceBindingProtocolGuid,
                  (VOID **) &gWifiSm.SupplicantSb,
                  gWifiSm.ImageHandle,
                  SbHandle,
                  EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL
                  );
  if (EFI_ERROR (Status)) {
    gWifiSm.SupplicantSb = NULL;
    StationTeardown ("Ieee80211_Start");
    return Status;
  }

  gWifiSm.SupplicantSbHandle = SbHandle;
  // Passing the station's existing handle, not NULL, makes CreateChild put the Supplicant protocol
  // on that handle, where HandleProtocol looks for it below.
  Child  = gWifiSm.Handle;
  Status = gWifiSm.SupplicantSb->CreateChild (gWifiSm.SupplicantSb, &Child);
  if (EFI_ERROR (Status)) {
    StationTeardown ("Ieee80211_Start");
    return Status;
  }

  // Set before the next step that can fail, so that StationTeardown destroys the child if the
  // protocol lookup fails.
  gWifiSm.SupplicantChild = TRUE;
  Status = gBS->HandleProtocol (gWifiSm.Handle, &gEfiSupplicantProtocolGuid, (VOID **) &gWifiStation.Supplicant);
  if (EFI_ERROR (Status)) {
    gWifiStation.Supplicant = NULL;
    StationTeardown ("Ieee80211_Start");
    return Status;
  }

  gWifiConnection.ConnectionState = WIFI_CONNECTION_IDLE;
  Status = Ops->GetHardwareInfo (NicHandle, gWifiSm.Hw);
  if (!EFI_ERROR (Status)) {
    WIFI_BAND_RECORD  *Band = gWifiSm.Bands[WIFI_BAND_2GHZ];
    gWifiSm.RateCount = 0;
    // Copies the 2.4 GHz rates divided by ten, so a Bitrate of 110 is stored as 11. The loop stops
    // at WIFI_MAX_RATES entries, and a band without a rate table leaves RateCount at 0.
    for (Index = 0; (Band->Bitrates != NULL) && (Index < Band->BitrateCount) && (gWifiSm.RateCount < WIFI_MAX_RATES); Index++) {
      gWifiSm.Rates[gWifiSm.RateCount++] = (UINT8) (Band->Bitrates[Index].Bitrate / 10);
    }

    // The callbacks are registered only now, when the records and the Supplicant that they may
    // lead to are in place.
    Status = Ops->SetCallbacks (NicHandle, &gWifiNicCallbacks);
  }

  if (EFI_ERROR (Status)) {
    StationTeardown ("Ieee80211_Start");
    return Status;
  }

  //
  // The WEP context lives from start to stop.  Without it the station
  // works, only WEP frames are not decrypted in software.
  //
  WEP_ARC4_init ();
  return EFI_SUCCESS;
}

/**
  Stops the station: timer, scan cache, records, the Supplicant child, the
  protocol and the WEP context.
**/
EFI_STATUS
Ieee80211_Stop (
  VOID
  )
{
  EFI_STATUS  Status;

  // Must come before StationTeardown, which clears the adapter's Ops and Nic pointers.
  if (gWifiConnection.Bss != NULL) {
    ProcessDeAuth ();                 // the joined network's node and the adapter's contexts
  }

  Status = StationTeardown ("Ieee80211_Stop");
  ZeroMem (&gWifiConnection, sizeof (gWifiConnection));
  // gWifiSm is reset field by field instead of being zeroed, so a Handle whose protocol could not
  // be uninstalled keeps its value.
  gWifiSm.MachineState     = WifiSmIdle;
  gWifiSm.PendingOperation = WIFI_OP_NONE;
  gWifiSm.GetNetworksToken = NULL;
  gWifiSm.ConnectToken     = NULL;
  gWifiSm.DisconnectToken  = NULL;
  return Status;
}

STATIC
VOID
SignalToken (
  IN EFI_EVENT  Event
  )
{
  if (Event != NULL) {
    gBS->SignalEvent (Event);
  }
}

/**
  Completes the pending connect: result code and status in the token, its
  event signalled, the candidate bookkeeping cleared.
**/
VOID
WifiCompleteConnect (
  IN EFI_80211_CONNECT_NETWORK_RESULT_CODE  Result,
  IN EFI_STATUS                             Status
  )
{
  EFI_80211_CONNECT_NETWORK_TOKEN  *Token;

  Token = gWifiSm.ConnectToken;
  // The result fields are written before the event is signalled, because the caller reads the
  // token once the event fires.
  if ((gWifiSm.PendingOperation == WIFI_OP_CONNECT) && (Token != NULL)) {
    Token->ResultCode = Result;
    Token->Status     = Status;
    SignalToken (Token->Event);
  }

  // Tested apart from the token, so that the operation ends even when there is no token to fill
  // in. A pending operation of another kind is left alone.
  if (gWifiSm.PendingOperation == WIFI_OP_CONNECT) {
    gWifiSm.PendingOperation = WIFI_OP_NONE;
  }

  gWifiSm.ConnectToken   = NULL;
  gWifiSm.CandidateIndex = 0;
  gWifiSm.CandidateCount = 0;
  ScanCacheClearTriedMarks ();
}

/**
  The end of a leave.  A pending connect fails when the leave itself failed
  or nothing follows it; a pending disconnect gets the result.
**/
VOID
WifiFinishDisconnect (
  IN EFI_STATUS  Status
  )
{
  // After a successful leave for a rejoin or for the next candidate, the connect stays pending
  // because the state machine carries on with it. With WIFI_LEAVE_DISCONNECT it fails even if
  // Status is success: the leave worked, but the connect did not.
  if (gWifiSm.PendingOperation == WIFI_OP_CONNECT) {
    if (EFI_ERROR (Status) || (gWifiSm.LeaveReason == WIFI_LEAVE_DISCONNECT)) {
      WifiCompleteConnect (ConnectFailed, EFI_DEVICE_ERROR);
    }
  } else if (gWifiSm.PendingOperation == WIFI_OP_DISCONNECT) {
    if (EFI_ERROR (Status) || (gWifiSm.LeaveReason == WIFI_LEAVE_DISCONNECT)) {
      if (gWifiSm.DisconnectToken != NULL) {
        gWifiSm.DisconnectToken->Status = Status;
        SignalToken (gWifiSm.DisconnectToken->Event);
      }

      gWifiSm.PendingOperation = WIFI_OP_NONE;
      gWifiSm.DisconnectToken  = NULL;
    }
  }
}

// Goes on with another candidate or ends the connect as refused. With CandidateCount 3 and
// CandidateIndex 1 the next one is tried; with a count of 1, or an index of 3 out of 3, the
// connect ends at once.
STATIC
VOID
TryNextCandidate (
  VOID
  )
{
  if ((gWifiSm.CandidateCount > 1) && (gWifiSm.CandidateIndex < gWifiSm.CandidateCount) &&
      !EFI_ERROR (ConnectToNextCandidate ()))
  {
    gWifiSm.MachineState = WifiSmAuthenticate;
    return;
  }

  gWifiSm.MachineState = WifiSmIdle;
  WifiCompleteConnect (ConnectRefused, EFI_PROTOCOL_ERROR);
}

STATIC
BOOLEAN
ElapsedAtLeast (
  IN UINT64  Seconds
  )
{
  // LastActionTime is in ticks, not seconds. At 100 ticks a second, an action at tick 250 makes a
  // two-second test true from tick 450 on.
  return (BOOLEAN) (gWifiSm.Ticks - gWifiSm.LastActionTime >= Seconds * WIFI_TICKS_PER_SECOND);
}

// Shared end of the two-band and the unified scan. RetryState is the state that starts the scan
// over: WifiSmScan24 for the first kind, WifiSmUnifiedScan for the second.
STATIC
VOID
ScanWaitStep (
  IN UINT8  RetryState
  )
{
  EFI_STATUS  Status;

  // Runs before the test, so a change it makes to ScanState counts in the same tick.
  WifiScanCheckDeadline ();
  if (gWifiSm.ScanState != WIFI_SCAN_COMPLETED) {
    return;
  }

  Status = ProcessScanResponse ();
  if ((Status == EFI_NOT_READY) && (gWifiSm.ScanMode == 1)) {
    if (ReInitiateScanIfRetryIsAllowed ()) {
      gWifiSm.MachineState = RetryState;
    } else {
      gWifiSm.MachineState = WifiSmIdle;
      SendGetNetworksResponse (EFI_NOT_FOUND);
    }

    return;
  }

  gWifiSm.MachineState = WifiSmIdle;
  SendGetNetworksResponse (EFI_SUCCESS);
}

/**
  One step of the connection state machine.
**/
VOID
Ieee80211_RunStateMachine (
  VOID
  )
{
  EFI_STATUS  Status;

  // One call handles one state. A new MachineState takes effect at the next tick, and WifiSmIdle
  // has no case of its own, so it falls to the default and does nothing.
  switch (gWifiSm.MachineState) {
    case WifiSmScan24:
    case WifiSmScan5:
      Status = PerformScan ((gWifiSm.MachineState == WifiSmScan24) ? WIFI_BAND_2GHZ : WIFI_BAND_5GHZ);
      if (EFI_ERROR (Status)) {
        gWifiSm.MachineState = WifiSmIdle;
        SendGetNetworksResponse (Status);
      } else {
        // Relies on the order of the enumeration: each of the two scan states must be followed
        // directly by its wait state.
        gWifiSm.MachineState++;
      }

      break;

    case WifiSmScan24Wait:
      WifiScanCheckDeadline ();
      if (gWifiSm.ScanState == WIFI_SCAN_COMPLETED) {
        // The results are not processed between the bands; ScanWaitStep does that once, after the
        // 5 GHz scan.
        gWifiSm.MachineState = WifiSmScan5;
      }

      break;

    case WifiSmScan5Wait:
      ScanWaitStep (WifiSmScan24);
      break;

    case WifiSmUnifiedScan:
      // Set before the scan is started. A WIFI_SCAN_COMPLETED left from an earlier scan would end
      // the wait at once, and setting it after the call could overwrite a completion that had
      // already arrived.
      gWifiSm.ScanState = WIFI_SCAN_RUNNING;
      Status = PerformUnifiedScan ();
      if (EFI_ERROR (Status)) {
        gWifiSm.MachineState = WifiSmIdle;
        SendGetNetworksResponse (Status);
      } else {
        if (gWifiSm.GetNetworksToken != NULL) {
          gWifiSm.GetNetworksToken->Status = EFI_NOT_READY;
        }

        gWifiSm.MachineState = WifiSmUnifiedScanWait;
      }

      break;

    case WifiSmUnifiedScanWait:
      ScanWaitStep (WifiSmUnifiedScan);
      break;

    case WifiSmAuthenticate:
      Status = InitiateAuthentication ();
      if (EFI_ERROR (Status)) {
        gWifiSm.MachineState = WifiSmIdle;
        WifiCompleteConnect (ConnectFailed, EFI_DEVICE_ERROR);
      } else {
        gWifiSm.MachineState = WifiSmAuthenticateWait;
      }

      break;

    case WifiSmAuthenticateWait:
      if (gWifiSm.AuthState == WIFI_AUTH_AUTHENTICATED) {
        // The association phase counts its retries in the same field, so it has to start from 0.
        gWifiSm.RetryCount = 0;
        WifiSetSupplicantLinkState (Ieee80211AuthenticatedUnassociated);
        gWifiSm.MachineState = WifiSmAssociate;
      } else if (ElapsedAtLeast (1)) {
        // The count is tested first, so no further frame is sent once the limit is reached.
        // Starting from 0, WIFI_MAX_RETRIES resends are allowed; reaching the limit or failing to
        // send ends the connect as a timeout.
        if ((gWifiSm.RetryCount == WIFI_MAX_RETRIES) || EFI_ERROR (SendAuthenticationFrame ())) {
          process_auth_timeout ();
          WifiSetSupplicantLinkState (0);
          gWifiSm.RetryCount   = 0;
          gWifiSm.MachineState = WifiSmIdle;
          WifiCompleteConnect (ConnectFailureTimeout, EFI_TIMEOUT);
        } else {
          gWifiSm.RetryCount++;
        }
      }

      break;

    case WifiSmAssociate:
      Status = SendAssociationRequest ();
      if (EFI_ERROR (Status)) {
        gWifiSm.MachineState = WifiSmIdle;
        if (Status == EFI_UNSUPPORTED) {
          gWifiSm.AuthState = WIFI_AUTH_NONE;
          WifiCompleteConnect (ConnectRefused, EFI_TIMEOUT);
        } else {
          WifiCompleteConnect (ConnectFailed, EFI_DEVICE_ERROR);
        }
      } else {
        gWifiSm.MachineState = WifiSmAssociateWait;
      }

      break;

    case WifiSmAssociateWait:
      if (gWifiSm.AssocState == WIFI_ASSOC_DONE) {
        gWifiSm.RetryCount = 0;
        PostAssociationSetup ();
        WifiSetSupplicantLinkState (Ieee80211PendingRSNAuthentication);
        // Starts the ten-second limit that WifiSmPortWait measures.
        gWifiSm.LastActionTime = gWifiSm.Ticks;
        gWifiSm.MachineState   = WifiSmPortWait;
      } else if (gWifiSm.AuthState == WIFI_AUTH_DEAUTHENTICATED) {
        ProcessDeAuth ();
        WifiSetSupplicantLinkState (0);
        gWifiSm.AuthState    = WIFI_AUTH_NONE;
        gWifiSm.MachineState = WifiSmIdle;
        WifiCompleteConnect (ConnectRefused, EFI_DEVICE_ERROR);
      } else if (ElapsedAtLeast (2)) {
        if ((gWifiSm.RetryCount == WIFI_MAX_RETRIES) || EFI_ERROR (SendAssociationRequest ())) {
          gWifiSm.AssocState   = WIFI_ASSOC_NONE;
          // Neither of the other two reasons, so WifiSmLeaveWait takes its default branch and
          // authenticates again, unless the flags there show a link that was authenticated but not
          // associated.
          gWifiSm.LeaveReason  = WIFI_LEAVE_REJOIN;
          gWifiSm.RetryCount   = 0;
          gWifiSm.MachineState = WifiSmLeave;
        } else {
          if (gWifiSm.ConnectToken != NULL) {
            gWifiSm.ConnectToken->Status = EFI_NOT_READY;
          }

          gWifiSm.RetryCount++;
        }
      }

      break;

    case WifiSmLeave:
      gWifiConnection.KeysInHardware         = FALSE;
      gWifiStation.Security.KeysInHardware   = FALSE;
      // When the peer has already ended the link, no frame is sent and there is nothing to wait
      // for. Only a deauthentication that was sent successfully leads to WifiSmLeaveWait.
      if (gWifiSm.AuthState == WIFI_AUTH_DEAUTHENTICATED) {
        gWifiSm.AuthState = WIFI_AUTH_HANDLED;
      } else if (!EFI_ERROR (SendDeauthentication ())) {
        gWifiSm.LastActionTime = gWifiSm.Ticks;
        gWifiSm.MachineState   = WifiSmLeaveWait;
        break;
      }

      // Reached after the peer's own deauthentication or a failed send. A leave that belongs to a
      // finished connect does not move on to another network, because WifiCompleteConnect has set
      // CandidateCount to 0.
      if ((gWifiSm.CandidateCount > 1) && (gWifiSm.CandidateIndex < gWifiSm.CandidateCount) &&
          !EFI_ERROR (ConnectToNextCandidate ()))
      {
        gWifiSm.MachineState = WifiSmAuthenticate;
        break;
      }

      gWifiSm.MachineState = WifiSmIdle;
      gWifiSm.LeaveReason  = WIFI_LEAVE_DISCONNECT;
      // The error status makes WifiFinishDisconnect end a pending connect or disconnect, so
      // neither is left waiting in the idle state.
      WifiFinishDisconnect (EFI_DEVICE_ERROR);
      break;

    case WifiSmLeaveWait:
      // Waits for the second counter to change, not for a full second. At 100 ticks a second, a
      // frame sent at tick 199 ends the wait at tick 200, one sent at tick 200 ends it at tick
      // 300.
      if (WifiSecondsNow () == gWifiSm.LastActionTime / WIFI_TICKS_PER_SECOND) {
        break;
      }

      // Comes before the switch on LeaveReason and overrides it: an association that timed out
      // with these flags ends the connect here and does not authenticate again.
      if (((gWifiConnection.Flags & WIFI_FLAG_AUTHENTICATED) != 0) && ((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) == 0)) {
        ProcessAssocTimeout ();
        WifiSetSupplicantLinkState (0);
        gWifiSm.MachineState = WifiSmIdle;
        if (gWifiSm.PendingOperation == WIFI_OP_DISCONNECT) {
          //
          // A disconnect asked for while only authenticated ends here too;
          // its token must not stay pending.
          //
          WifiFinishDisconnect (EFI_SUCCESS);
        } else {
          WifiCompleteConnect (ConnectFailureTimeout, EFI_TIMEOUT);
        }

        break;
      }

      if ((gWifiConnection.ConnectionState != WIFI_CONNECTION_IDLE) && (gWifiConnection.Flags != 0)) {
        ProcessDeAuth ();
        WifiSetSupplicantLinkState (0);
      }

      // Ends the operation only for WIFI_LEAVE_DISCONNECT. For the other reasons a connect must
      // stay pending, since completing it would zero the candidate counters that TryNextCandidate
      // reads.
      WifiFinishDisconnect (EFI_SUCCESS);
      switch (gWifiSm.LeaveReason) {
        case WIFI_LEAVE_DISCONNECT:
          gWifiSm.MachineState = WifiSmIdle;
          break;
        case WIFI_LEAVE_NEXT_CANDIDATE:
          TryNextCandidate ();
          break;
        default:
          gWifiSm.MachineState = WifiSmAuthenticate;
          break;
      }

      break;

    case WifiSmPortWait:
      if (gWifiConnection.PortOpen) {
        WifiSetSupplicantLinkState (Ieee80211AuthenticatedAssociated);
        gWifiSm.MachineState = WifiSmIdle;
        WifiCompleteConnect (ConnectSuccess, EFI_SUCCESS);
      } else if (gWifiSm.AuthState == WIFI_AUTH_DEAUTHENTICATED) {
        // Marks the deauthentication as dealt with, so that it is not acted on a second time.
        gWifiSm.AuthState = WIFI_AUTH_HANDLED;
        TryNextCandidate ();
      } else if (ElapsedAtLeast (10)) {
        // Decided before the leave starts, as WifiSmLeaveWait acts on it later. With three
        // candidates and an index of 1 the next one follows; with an index of 3 the leave ends the
        // connect as failed.
        gWifiSm.LeaveReason = ((gWifiSm.CandidateCount > 1) && (gWifiSm.CandidateIndex < gWifiSm.CandidateCount))
                              ? WIFI_LEAVE_NEXT_CANDIDATE : WIFI_LEAVE_DISCONNECT;
        gWifiSm.MachineState = WifiSmLeave;
      }

      break;

    default:
      break;
  }
}

/**
  The station's 10 ms timer: one state-machine step, one management frame,
  the EAPOL frames, and the link check.
**/
VOID
EFIAPI
Ieee80211_Periodic_Timer (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  // One static record serves both queues. It is zeroed before each dequeue, so a frame's data is
  // gone once the next one is fetched.
  STATIC WIFI_RX_FRAME_RECORD  Frame;
  WIFI_NIC_OPS                 *Ops;
  UINT32                       Length;

  Ops = gWifiStation.Ops;
  if ((Ops == NULL) || (gWifiSm.Timer == NULL)) {
    return;
  }

  // The timer is off while the step runs and is rearmed at the end, so ticks do not pile up behind
  // a slow step. Ticks therefore counts runs of this routine.
  gBS->SetTimer (gWifiSm.Timer, TimerCancel, 0);
  gWifiSm.Ticks++;

  // Runs before the queues are read, so a reply taken from a queue in this tick is seen by the
  // state machine in the next one.
  Ieee80211_RunStateMachine ();

  ZeroMem (&Frame, sizeof (Frame));
  if (Ops->DequeueFrame (gWifiStation.Nic, &Frame, WIFI_RX_QUEUE_MGMT) == EFI_SUCCESS) {
    ProcessManagementFrame (&Frame);
  }

  // Both conditions are tested again for each frame, because handling one may change the link.
  // Until they hold, EAPOL frames are not taken from the queue.
  while (((gWifiConnection.Flags & WIFI_FLAG_ASSOCIATED) != 0) && gWifiConnection.AssociationReady) {
    ZeroMem (&Frame, sizeof (Frame));
    if (Ops->DequeueFrame (gWifiStation.Nic, &Frame, WIFI_RX_QUEUE_EAPOL) != EFI_SUCCESS) {
      break;
    }

    // Converts the frame in place: Frame.Data holds the Ethernet form afterwards. A length of 0
    // means there is nothing to pass on.
    Length = Ieee80211_To_Ethernet (Frame.Data, Frame.Length);
    if (Length != 0) {
      ProcessEapolPacket (Frame.Data, Length);
    }
  }

  // The check is left out while a leave is under way, since WifiSmLeaveWait removes the link
  // itself.
  if ((gWifiConnection.ConnectionState == WIFI_CONNECTION_CONNECTED) &&
      (gWifiSm.MachineState != WifiSmLeave) && (gWifiSm.MachineState != WifiSmLeaveWait))
  {
    gWifiConnection.LinkTicks++;
    if (gWifiConnection.LinkTicks >= WIFI_LINK_CHECK_TICKS) {
      gWifiConnection.LinkTicks = 0;
      if (gWifiConnection.BeaconSeen) {
        gWifiConnection.BeaconSeen = FALSE;
        // A single beacon within the interval clears the misses, so only misses in a row count.
        // The increment comes before the comparison: with a maximum of 3, the fourth silent
        // interval drops the link.
        gWifiConnection.MissCount  = 0;
      } else if (++gWifiConnection.MissCount > WIFI_LINK_MAX_MISSES) {
        gWifiConnection.MissCount = 0;
        ProcessDeAuth ();
        WifiSetSupplicantLinkState (0);
      }
    }
  }

  // Tested again because the work above may have closed the timer.
  if (gWifiSm.Timer != NULL) {
    gBS->SetTimer (gWifiSm.Timer, TimerPeriodic, WIFI_TIMER_PERIOD);
  }
}
