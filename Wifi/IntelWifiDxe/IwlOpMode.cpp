/** @file
  IWL_OP_MODE_PROTOCOL: what the transport hands upward.  Received firmware
  packets are dispatched by command id, a radio-kill change is kept in the
  status word, a fatal error asks for a restart, the hardware interface
  configuration is programmed from the firmware's PHY configuration, and
  rate-scaling link-quality commands are queued.
**/
#include "IntelWifiDxeImpl.h"

// Fills the protocol slots this adapter has nothing to do for, so each of the four holds a
// callable function rather than NULL.
STATIC
VOID
EFIAPI
Iwl_Op_Mode_Nop (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
}

// The initializer is positional: each function must stand at the place of its member in
// IWL_OP_MODE_PROTOCOL, and a new member there needs an entry at the same place here. The table is
// not CONST, so a slot can be replaced at run time, as the firmware fuzzer does with Start.
IWL_OP_MODE_PROTOCOL  gIwlOpModeProtocol = {
  Iwl_Op_Mode_Mvm_Start,
  Iwl_Op_Mode_Nop,
  Iwl_Op_Mode_Rx,
  Iwl_Op_Mode_Nop,
  Iwl_Op_Mode_Nop,
  Iwl_Op_Mode_Hw_Rf_Kill,
  Iwl_Op_Mode_Nic_Error,
  Iwl_Op_Mode_Nop,
  Iwl_Op_Mode_Nic_Config,
  Iwl_Op_Mode_Get,
  Iwl_Op_Mode_Queue_Lq_Command
};

/// Names of the firmware's commands, for the transport's messages.  Only
/// the first and the commands this adapter sends carry their own names.
CONST CHAR8  *gIwlCommandNames[IWL_COMMAND_NAME_COUNT] = {
  "MVM_ALIVE", "REPLY_ERROR", "INIT_COMPLETE_NOTIF", "PHY_CONTEXT_CMD", "DBG_CFG",
  "ANTENNA_COUPLING_NOTIFICATION", "SCAN_OFFLOAD_REQUEST_CMD", "SCAN_OFFLOAD_ABORT_CMD", "ADD_STA_KEY", "ADD_STA",
  "REMOVE_STA", "TX_CMD", "SCD_QUEUE_CFG", "TXPATH_FLUSH", "MGMT_MCAST_KEY",
  "WEP_KEY", "SHARED_MEM_CFG", "TDLS_CONFIG_CMD", "MAC_CONTEXT_CMD", "TIME_EVENT_CMD",
  "TIME_EVENT_NOTIFICATION", "BINDING_CONTEXT_CMD", "TIME_QUOTA_CMD", "NON_QOS_TX_COUNTER_CMD", "LQ_CMD",
  "FW_PAGING_BLOCK_CMD", "SCAN_OFFLOAD_COMPLETE", "PHY_CONFIGURATION_CMD", "CALIB_RES_NOTIF_PHY_DB", "PHY_DB_CMD",
  "SCAN_OFFLOAD_COMPLETE_NOTIF", "POWER_TABLE_CMD", "PSM_UAPSD_AP_MISBEHAVING", "REPLY_THERMAL_MNG_BACKOFF", "DC2DC_CONFIG_CMD",
  "NVM_ACCESS_CMD", "SET_CALIB_DEFAULT_CMD", "BEACON_NOTIFICATION", "BEACON_TEMPLATE_CMD", "TX_ANT_CONFIGURATION_CMD",
  "BT_CONFIG", "STATISTICS_CMD", "STATISTICS_NOTIFICATION", "EOSP_NOTIFICATION", "REDUCE_TX_POWER_CMD",
  "CARD_STATE_CMD", "CARD_STATE_NOTIFICATION", "MISSED_BEACONS_NOTIFICATION", "MAC_PM_POWER_TABLE", "MFUART_LOAD_NOTIFICATION",
  "RSS_CONFIG_CMD", "REPLY_RX_PHY_CMD", "REPLY_RX_MPDU_CMD", "BA_NOTIF", "MCC_UPDATE_CMD",
  "MCC_CHUB_UPDATE_CMD", "MARKER_CMD", "BT_PROFILE_NOTIFICATION", "BCAST_FILTER_CMD", "MCAST_FILTER_CMD",
  "REPLY_SF_CFG_CMD", "REPLY_BEACON_FILTERING_CMD", "D3_CONFIG_CMD", "PROT_OFFLOAD_CONFIG_CMD", "OFFLOADS_QUERY_CMD",
  "REMOTE_WAKE_CONFIG_CMD", "MATCH_FOUND_NOTIFICATION", "DTS_MEASUREMENT_NOTIFICATION", "WOWLAN_PATTERNS", "WOWLAN_CONFIGURATION",
  "WOWLAN_TSC_RSC_PARAM", "WOWLAN_TKIP_PARAM", "WOWLAN_KEK_KCK_MATERIAL", "WOWLAN_GET_STATUSES", "SCAN_ITERATION_COMPLETE",
  "SCAN_REQUEST_CMD", "SCAN_COMPLETE_NOTIFICATION"
};

// Gives the packet's header inside its page, or NULL when there is no page or the header would not
// fit. The other packet readers go through here first and rely on that check for their own
// arithmetic.
IWL_RX_PACKET_HEADER *
IwlPacketHeader (
  IN IWL_RX_PACKET_RECORD  *Packet
  )
{
  UINT32  PageSize;

  if ((Packet == NULL) || (Packet->Page == NULL)) {
    return NULL;
  }

  // A PageSize of 0 stands for one EFI page, 4096 bytes. IwlPacketPayloadLength applies the same
  // default, and the two must agree.
  PageSize = (Packet->PageSize != 0) ? Packet->PageSize : EFI_PAGE_SIZE;
  // The first test keeps the unsigned subtraction from wrapping. With a 4096-byte page and the
  // 8-byte header, offset 4088 is the last one accepted: 4096 - 4088 = 8.
  if ((Packet->Offset > PageSize) || (PageSize - Packet->Offset < sizeof (IWL_RX_PACKET_HEADER))) {
    return NULL;
  }

  return (IWL_RX_PACKET_HEADER *)((UINT8 *)Packet->Page + Packet->Offset);
}

/**
  Payload bytes (after the 8-byte header) the packet says it carries,
  bounded by the end of its page.
**/
UINT32
IwlPacketPayloadLength (
  IN IWL_RX_PACKET_RECORD  *Packet
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  UINT32                Length;
  UINT32                PageSize;
  UINT32                Room;

  Header = IwlPacketHeader (Packet);
  if (Header == NULL) {
    return 0;
  }

  Length   = Header->LengthAndFlags & IWL_RX_PACKET_LENGTH_MASK;
  // The length field also counts the 4 header bytes that follow it, so 12 there means 8 bytes of
  // payload. A value below 4 gives 0 instead of wrapping.
  Length   = (Length >= 4) ? Length - 4 : 0;
  PageSize = (Packet->PageSize != 0) ? Packet->PageSize : EFI_PAGE_SIZE;
  // Cannot wrap, because IwlPacketHeader has already found room for the header. At offset 4000 of
  // a 4096-byte page, Room is 88, and a packet claiming more is cut to that.
  Room     = PageSize - Packet->Offset - (UINT32)sizeof (IWL_RX_PACKET_HEADER);
  return MIN (Length, Room);
}

typedef INT32 (*IWL_RX_HANDLER)(IWL_MVM_RECORD *Mvm, IWL_RX_PACKET_RECORD *Packet, VOID *DeviceCommand);

// Gives the same 0 as a command with no row at all; its rows record that the command is expected
// and needs no work.
STATIC
INT32
IwlRxIgnore (
  IN IWL_MVM_RECORD        *Mvm,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand
  )
{
  return 0;
}

typedef struct {
  UINT8           Command;
  UINT8           Deferred;
  IWL_RX_HANDLER  Handler;
} IWL_RX_ROW;

// Searched from the top by command id, so the order of the rows matters only if an id were listed
// twice. A new notification needs just a row here and a handler of the IWL_RX_HANDLER type.
STATIC CONST IWL_RX_ROW  mIwlRxRows[] = {
  { IWL_NOTIF_RX_MPDU,                0, IwlRxMpdu                },
  { IWL_NOTIF_RX_PHY,                 0, IwlRxPhyInfo             },
  { IWL_NOTIF_CALIB_RESULT_PHY_DB,    0, IwlRxCalibrationResult   },
  { IWL_CMD_TIME_EVENT,               0, IwlRxTimeEventAnswer     },
  { IWL_NOTIF_TIME_EVENT,             0, IwlRxIgnore              },
  { IWL_CMD_TX,                       0, IwlRxTxResponse          },
  { IWL_CMD_SCAN_REQUEST,             0, IwlRxIgnore              },
  { IWL_NOTIF_SCAN_COMPLETE,          0, IwlRxScanComplete        },
  { IWL_NOTIF_STATISTICS,             0, IwlRxStatistics          },
  { IWL_NOTIF_SCAN_OFFLOAD_COMPLETE,  0, IwlRxScanOffloadComplete },
};

// Returns -1 when a record is missing or the header does not fit its page, 0 for an alive
// notification or an unlisted command, and otherwise what the handler returns.
INT32
EFIAPI
Iwl_Op_Mode_Rx (
  IN IWL_OP_MODE_RECORD    *OpMode,
  IN IWL_RX_PACKET_RECORD  *Packet,
  IN VOID                  *DeviceCommand,
  IN BOOLEAN               PageTakenSoFar
  )
{
  IWL_RX_PACKET_HEADER  *Header;
  UINTN                 Index;

  // Mvm is checked here once for all handlers; IwlRxCalibrationResult, for one, uses it without a
  // test of its own.
  if ((OpMode == NULL) || (Packet == NULL) || (OpMode->Mvm == NULL)) {
    return -1;
  }

  Header = IwlPacketHeader (Packet);
  if (Header == NULL) {
    return -1;
  }

  //
  // The alive notification of the image being loaded: the image load
  // waits for it and checks its status.
  //
  if ((Header->Command == IWL_CMD_ALIVE) && ((Header->Sequence & IWL_RX_PACKET_NOT_AN_ANSWER) != 0)) {
    // The status is the first 16-bit word of the payload and is stored before AliveSeen is set, so
    // whoever sees the flag finds the status in place. A payload too short for it changes neither
    // field, yet the packet still counts as handled.
    if (IwlPacketPayloadLength (Packet) >= sizeof (UINT16)) {
      ((IWL_MVM_RECORD *)OpMode->Mvm)->AliveStatus = ReadUnaligned16 ((UINT16 *)(Header + 1));
      ((IWL_MVM_RECORD *)OpMode->Mvm)->AliveSeen   = 1;
    }

    return 0;
  }

  for (Index = 0; Index < ARRAY_SIZE (mIwlRxRows); Index++) {
    if (mIwlRxRows[Index].Command != Header->Command) {
      continue;
    }

    //
    // An earlier packet of this page was kept with the page: the frame is
    // copied out rather than dropped.
    //
    if ((Header->Command == IWL_NOTIF_RX_MPDU) && PageTakenSoFar) {
      return IwlRxMpduInTakenPage ((IWL_MVM_RECORD *)OpMode->Mvm, Packet);
    }

    if (mIwlRxRows[Index].Deferred != 0) {
      Packet->PageTaken = 1;
      continue;
    }

    return mIwlRxRows[Index].Handler ((IWL_MVM_RECORD *)OpMode->Mvm, Packet, DeviceCommand);
  }

  return 0;
}

// Keeps the radio-kill state in the status word. The result is TRUE only for a kill that arrives
// while an image other than INIT is current; during INIT the bit is set but the answer is FALSE,
// and a radio coming back gives FALSE too.
BOOLEAN
EFIAPI
Iwl_Op_Mode_Hw_Rf_Kill (
  IN IWL_OP_MODE_RECORD  *OpMode,
  IN BOOLEAN             Killed
  )
{
  IWL_MVM_RECORD  *Mvm;

  if ((OpMode == NULL) || (OpMode->Mvm == NULL)) {
    return FALSE;
  }

  Mvm = (IWL_MVM_RECORD *)OpMode->Mvm;
  if (Killed) {
    Mvm->Status |= IWL_MVM_STATUS_RADIO_KILLED;
  } else {
    Mvm->Status &= ~IWL_MVM_STATUS_RADIO_KILLED;
  }

  return (BOOLEAN)(Killed && (Mvm->CurrentImage != IWL_IMAGE_INIT));
}

/**
  A fatal firmware error or a host command that never got its answer.  The
  transport calls this from inside its own operations and goes on using
  its records afterwards, so the restart is only requested here.
**/
EFI_STATUS
EFIAPI
Iwl_Op_Mode_Nic_Error (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  IwlRequestRestart ();
  return EFI_SUCCESS;
}

#define IWL_HW_IF_CONFIG_RADIO_TYPE_SHIFT  10
#define IWL_HW_IF_CONFIG_RADIO_DASH_SHIFT  12
#define IWL_HW_IF_CONFIG_RADIO_STEP_SHIFT  14
#define IWL_HW_IF_CONFIG_MAC_SI            BIT9
#define IWL_HW_IF_CONFIG_NIC_CONFIG_MASK   0xFF0F
#define IWL_PRPH_APMG_PS_CONTROL           0x300C
#define IWL_APMG_PS_CONTROL_EARLY_PWR_OFF  BIT22

VOID
EFIAPI
Iwl_Op_Mode_Nic_Config (
  IN IWL_OP_MODE_RECORD  *OpMode
  )
{
  IWL_MVM_RECORD         *Mvm;
  IWL_TRANS_RECORD       *Trans;
  IWL_TRANS_LINK_RECORD  *Link;
  UINT32                 Word;
  UINT32                 Value;

  if ((OpMode == NULL) || (OpMode->Mvm == NULL)) {
    return;
  }

  Mvm   = (IWL_MVM_RECORD *)OpMode->Mvm;
  Trans = Mvm->Trans;
  if ((Mvm->Fw == NULL) || (Trans == NULL) || (Trans->Link == NULL) || (Mvm->Config == NULL)) {
    return;
  }

  Word = Mvm->Fw->PhyConfig;
  // A PHY configuration of 0 leaves the registers untouched.
  if (Word == 0) {
    return;
  }

  Link  = Trans->Link;
  // The firmware word holds type in bits 0-1, step in bits 2-3 and dash in bits 4-5, while the
  // register wants dash below step, so the fields are moved one by one. For 0x19 type is 1, step 2
  // and dash 1, which gives 0x400 | 0x8000 | 0x1000 = 0x9400.
  Value = ((Word & 0x3) << IWL_HW_IF_CONFIG_RADIO_TYPE_SHIFT) |
          (((Word >> 4) & 0x3) << IWL_HW_IF_CONFIG_RADIO_DASH_SHIFT) |
          (((Word >> 2) & 0x3) << IWL_HW_IF_CONFIG_RADIO_STEP_SHIFT);
  if (Mvm->Config->DeviceFamily != IWL_DEVICE_FAMILY_16) {
    Value |= IWL_HW_IF_CONFIG_MAC_SI;
  }

  // The mask covers bits 0-3 and 8-15. Every bit Value can carry, 9 to 15, lies inside it; bits
  // 4-7 lie outside.
  Trans->Ops->SetBitsMask (Link, IWL_CSR_HW_IF_CONFIG, IWL_HW_IF_CONFIG_NIC_CONFIG_MASK, Value);
  if (Mvm->Config->DeviceFamily == IWL_DEVICE_FAMILY_16) {
    return;
  }

  // The read and the write back stay between one grab and its release, so the other bits of the
  // register are carried over. If access is not granted, this step is skipped without an error and
  // there is nothing to release.
  if (Trans->Ops->GrabNicAccess (Link, FALSE)) {
    Value = Trans->Ops->ReadPeriphery (Link, IWL_PRPH_APMG_PS_CONTROL);
    Trans->Ops->WritePeriphery (Link, IWL_PRPH_APMG_PS_CONTROL, Value | IWL_APMG_PS_CONTROL_EARLY_PWR_OFF);
    Trans->Ops->ReleaseNicAccess (Link);
  }
}

// Looks the record up through the global transport on each call, so the answer is NULL while there
// is no transport.
IWL_OP_MODE_RECORD *
EFIAPI
Iwl_Op_Mode_Get (
  VOID
  )
{
  return (gIwlTrans != NULL) ? gIwlTrans->OpMode : NULL;
}

EFI_STATUS
EFIAPI
Iwl_Op_Mode_Queue_Lq_Command (
  IN VOID  *LqCommand,
  IN VOID  *StationArea
  )
{
  IWL_NIC_RECORD  *Nic;

  Nic = gIwlNic;
  if (LqCommand == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Nic == NULL) {
    return EFI_NOT_READY;
  }

  // A full ring refuses the new command instead of overwriting one still waiting.
  if (Nic->LqCount >= IWL_LQ_RING_ENTRIES) {
    return EFI_BAD_BUFFER_SIZE;
  }

  // The index moves before the store, so LqWrite names the newest entry, not the next free one.
  // The oldest waiting entry therefore lies LqCount - 1 slots behind it, modulo the ring size.
  Nic->LqWrite = (UINT16)((Nic->LqWrite + 1) % IWL_LQ_RING_ENTRIES);
  // A fixed IWL_LQ_COMMAND_SIZE bytes are read, so the caller's buffer must be at least that long;
  // it can be reused after the return. Of the station area only the pointer is kept, so that
  // memory must outlive the queued entry.
  CopyMem (Nic->LqRing[Nic->LqWrite].Command, LqCommand, IWL_LQ_COMMAND_SIZE);
  Nic->LqRing[Nic->LqWrite].Station = StationArea;
  Nic->LqCount++;
  return EFI_SUCCESS;
}
