/** @file
  The station layer's side of the adapter contract that both adapters use
  as is: SetCallbacks, the receive-queue resets and the two 802.11 helpers.
**/
#include "WifiStationImpl.h"

WIFI_STATION_GLOBALS  gWifiStation;

/**
  Keeps the station's callback table in the NIC's receive-queue record.

  @retval EFI_INVALID_PARAMETER  A NULL argument, or the NIC has no queues;
                                 the previous callbacks stay.
**/
EFI_STATUS
EFIAPI
WifiNicSetCallbacks (
  IN WIFI_NIC_HANDLE     Nic,
  IN WIFI_NIC_CALLBACKS  *Callbacks
  )
{
  if ((Nic == NULL) || (Callbacks == NULL) || (Nic->RxQueues == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Nic->RxQueues->Callbacks = Callbacks;
  return EFI_SUCCESS;
}

/**
  Clears Count ring entries, returning each entry's page first when
  FreePages is 1.  Stops at the first page that cannot be returned.

  @retval TRUE  Every entry is cleared.
**/
STATIC
BOOLEAN
ResetQueueEntries (
  IN WIFI_RX_QUEUE_ENTRY  *Entries,
  IN UINTN                Count,
  IN UINT64               FreePages
  )
{
  UINTN  Index;

  for (Index = 0; Index < Count; Index++) {
    if ((FreePages == 1) && (Entries[Index].Page != 0)) {
      if (EFI_ERROR (FreeMemPoolPages (Entries[Index].Page, 1))) {
        return FALSE;
      }
    }

    Entries[Index].Frame  = NULL;
    Entries[Index].Length = 0;
    Entries[Index].Page   = 0;
  }

  return TRUE;
}

/**
  Empties the data ring.  Refused while the host memory given by UNDI
  INITIALIZE is below 0x20000 bytes.

  @retval WIFI_QUEUE_RESET_OK      The ring is empty.
  @retval WIFI_QUEUE_RESET_FAILED  Refused, or a page could not be returned
                                   (the entries before it are cleared and
                                   the indices keep their values).
**/
UINT8
Data_Frame_Queue_Reset (
  IN WIFI_NIC_HANDLE  Nic,
  IN UINT64           FreePages
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;

  if ((Nic == NULL) || (Nic->RxQueues == NULL)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  //
  // The reset of UNDI INITIALIZE (FreePages 0) needs the host memory it was
  // given; the reset of the adapter's stop only returns pages and may come
  // before any INITIALIZE.
  //
  if ((FreePages == 0) && (Nic->NicData.HostMemoryLength < WIFI_MIN_HOST_MEMORY)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  Queues = Nic->RxQueues;
  if (!ResetQueueEntries (Queues->Data, WIFI_RX_DATA_QUEUE_SIZE, FreePages)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  Queues->DataRead  = 0;
  Queues->DataWrite = 0;
  Queues->DataCount = 0;
  return WIFI_QUEUE_RESET_OK;
}

/**
  Empties the EAPOL ring; see Data_Frame_Queue_Reset.
**/
UINT8
Eapol_Frame_Queue_Reset (
  IN WIFI_NIC_HANDLE  Nic,
  IN UINT64           FreePages
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;

  if ((Nic == NULL) || (Nic->RxQueues == NULL)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  Queues = Nic->RxQueues;
  if (!ResetQueueEntries (Queues->Eapol, WIFI_RX_EAPOL_QUEUE_SIZE, FreePages)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  Queues->EapolRead  = 0;
  Queues->EapolWrite = 0;
  Queues->EapolCount = 0;
  return WIFI_QUEUE_RESET_OK;
}

/**
  Empties the management ring (head and tail 513).  The reset of the stop
  (FreePages 1) also releases each entry's status copy, which would be lost
  otherwise; the reset of UNDI INITIALIZE leaves them alone.
**/
UINT8
Mgmt_Frame_Queue_Reset (
  IN WIFI_NIC_HANDLE  Nic,
  IN UINT64           FreePages
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  UINTN                  Index;

  if ((Nic == NULL) || (Nic->RxQueues == NULL)) {
    return WIFI_QUEUE_RESET_FAILED;
  }

  Queues = Nic->RxQueues;
  for (Index = 0; Index < WIFI_RX_MGMT_QUEUE_SIZE; Index++) {
    if ((FreePages == 1) && (Queues->Mgmt[Index].Page != 0)) {
      if (EFI_ERROR (FreeMemPoolPages (Queues->Mgmt[Index].Page, 1))) {
        return WIFI_QUEUE_RESET_FAILED;
      }
    }

    if ((FreePages == 1) && (Queues->Mgmt[Index].Status != NULL)) {
      FreeTaggedPool (Queues->Mgmt[Index].Status, "Mgmt_Frame_Queue_Reset", __LINE__);
      Queues->Mgmt[Index].Status = NULL;
    }

    Queues->Mgmt[Index].Frame  = NULL;
    Queues->Mgmt[Index].Length = 0;
    Queues->Mgmt[Index].Page   = 0;
  }

  Queues->MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
  Queues->MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;
  return WIFI_QUEUE_RESET_OK;
}

/**
  Length of the 802.11 MAC header for a frame control word.
**/
UINT16
Ieee80211_Header_Length (
  IN UINT16  FrameControl
  )
{
  UINT16  Length;

  switch (FrameControl & IEEE80211_FCTL_FTYPE) {
    case IEEE80211_FTYPE_DATA:
      Length = 24;
      if ((FrameControl & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) {
        Length = 30;
      }

      if ((FrameControl & IEEE80211_STYPE_QOS_DATA) != 0) {
        Length += 2;
        if ((FrameControl & IEEE80211_FCTL_ORDER) != 0) {
          Length += 4;
        }
      }

      return Length;

    case IEEE80211_FTYPE_CTL:
      if (((FrameControl & IEEE80211_FCTL_STYPE) == IEEE80211_STYPE_CTS) ||
          ((FrameControl & IEEE80211_FCTL_STYPE) == IEEE80211_STYPE_ACK))
      {
        return 10;
      }

      return 16;

    default:
      return 24;
  }
}

/**
  Centre frequency in MHz of a channel of a band (0 2.4 GHz, 1 5 GHz,
  2 60 GHz); 0 when the channel does not exist.
**/
INT32
Ieee80211_Channel_To_Frequency (
  IN INT32  Channel,
  IN INT32  Band
  )
{
  if (Channel <= 0) {
    return 0;
  }

  switch (Band) {
    case WIFI_BAND_2GHZ:
      if (Channel < 14) {
        return 2407 + Channel * 5;
      }

      return (Channel == 14) ? 2484 : 0;

    case WIFI_BAND_5GHZ:
      if ((Channel >= 182) && (Channel <= 196)) {
        return 4000 + Channel * 5;
      }

      if (Channel > (MAX_INT32 - 5000) / 5) {
        return 0;
      }

      return 5000 + Channel * 5;

    case WIFI_BAND_60GHZ:
      return (Channel < 5) ? 56160 + Channel * 2160 : 0;

    default:
      return 0;
  }
}

/**
  Reads the station's own address through the adapter.
**/
BOOLEAN
WifiGetOwnAddress (
  OUT UINT8  Mac[6]
  )
{
  if ((gWifiStation.Ops == NULL) || (gWifiStation.Ops->GetMacAddress == NULL)) {
    return FALSE;
  }

  return (BOOLEAN) !EFI_ERROR (gWifiStation.Ops->GetMacAddress (gWifiStation.Nic, Mac));
}
