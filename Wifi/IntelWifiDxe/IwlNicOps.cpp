/** @file
  WIFI_NIC_OPS of the Intel adapter: each operation finds the operation
  mode through the adapter record and the transport record and passes the
  operation mode's negative results through unchanged.  Also the receive
  rings' dequeue and the two scan commands.
**/
#include "IntelWifiDxeImpl.h"

// Both flags go to IwlMvmSetStationKey and into the key's own flags. Despite its name, the first
// is set for CCMP keys as well; the second is for TKIP alone.
#define IWL_KEY_FLAG_TKIP_PHASE2  0x02
#define IWL_KEY_FLAG_TKIP_MMIC    0x04

/**
  The operation mode of the adapter the record belongs to, or NULL with
  the status to give.
**/
STATIC
IWL_MVM_RECORD *
IwlNicMvm (
  IN  UNDI_DEVICE_RECORD  *Device,
  OUT EFI_STATUS          *Status
  )
{
  IWL_NIC_RECORD  *Nic;

  *Status = EFI_INVALID_PARAMETER;
  if (Device == NULL) {
    return NULL;
  }

  *Status = EFI_DEVICE_ERROR;
  // From here on any missing link between the adapter and the operation mode means
  // EFI_DEVICE_ERROR, while a NULL device means EFI_INVALID_PARAMETER.
  // Iwl_Nic_Remove_Channel_Context relies on the difference.
  Nic     = (IWL_NIC_RECORD *)Device->Adapter;
  if ((Nic == NULL) || (Nic->Trans == NULL) || (Nic->Trans->OpMode == NULL) || (Nic->Trans->OpMode->Mvm == NULL)) {
    return NULL;
  }

  *Status = EFI_SUCCESS;
  return (IWL_MVM_RECORD *)Nic->Trans->OpMode->Mvm;
}

/// A negative operation-mode result as it is, anything else as success.
STATIC
EFI_STATUS
IwlNicResult (
  IN INT32  Result
  )
{
  // Going through INTN extends the sign to the full width: -5 becomes 0xFFFFFFFFFFFFFFFB on a
  // 64-bit platform, whose top bit makes EFI_ERROR true. A positive result turns into success, so
  // callers to whom it means a refusal must handle it themselves.
  return (Result < 0) ? (EFI_STATUS)(INTN)Result : EFI_SUCCESS;
}

// ===========================================================================
// Scans
// ===========================================================================

#define IWL_SCAN_PROBE_ROOM       200
// Both scan commands set aside 20 slots of 34 bytes (id, length, 32 characters), 680 bytes
// together: 84 to 764 in the legacy command and 56 to 736 in the offload command. Only the first
// slot is ever filled.
#define IWL_SCAN_SSID_SLOTS       20
#define IWL_SCAN_SSID_SLOT_SIZE   34
// With at most 36 channels and a 200-byte probe, the legacy command ends at 772 + 200 + 16 * 36 =
// 1548 bytes, which the ScanCommand buffer has to hold.
#define IWL_SCAN_MAX_CHANNELS     36
// The offload command without its channel entries: 764 bytes of fixed part, 16 of probe
// description and 512 of probe.
#define IWL_SCAN_OFFLOAD_BASE     1292
#define IWL_SCAN_OFFLOAD_PROBE    512
#define IWL_SCAN_TX_FLAGS         0x3000
#define IWL_SCAN_FILTER_FLAGS     0x44

STATIC
VOID
IwlPut16 (
  IN UINT8   *Bytes,
  IN UINT32  Offset,
  IN UINT16  Value
  )
{
  // Low byte first, written byte by byte, so any offset will do whatever its alignment: 772
  // (0x0304) is stored as 04 03.
  Bytes[Offset]     = (UINT8)Value;
  Bytes[Offset + 1] = (UINT8)(Value >> 8);
}

STATIC
VOID
IwlPut32 (
  IN UINT8   *Bytes,
  IN UINT32  Offset,
  IN UINT32  Value
  )
{
  IwlPut16 (Bytes, Offset, (UINT16)Value);
  IwlPut16 (Bytes, Offset + 2, (UINT16)(Value >> 16));
}

/**
  The transmit antenna of the next management command: the next valid one
  after the last, in turn.
**/
STATIC
UINT32
IwlNextTxAntenna (
  IN IWL_MVM_RECORD  *Mvm
  )
{
  UINT32  Valid;
  UINT32  Step;
  UINT32  Antenna;

  Valid = Mvm->Fw->ValidTxAntennas & 0xF;
  if (Valid == 0) {
    return Mvm->LastMgmtTxAntenna;
  }

  // The fourth step comes back to the last antenna itself, so a single valid antenna is chosen
  // again every time. With antennas 0 and 1 valid and 1 used last, steps one and two try 2 and 3
  // and step three picks 0.
  for (Step = 1; Step <= 4; Step++) {
    Antenna = (Mvm->LastMgmtTxAntenna + Step) % 4;
    if ((Valid & (1u << Antenna)) != 0) {
      Mvm->LastMgmtTxAntenna = Antenna;
      return Antenna;
    }
  }

  return Mvm->LastMgmtTxAntenna;
}

STATIC
UINT32
IwlScanRate (
  IN IWL_MVM_RECORD  *Mvm,
  IN UINT32          Band
  )
{
  UINT32  Antenna;

  // Each call moves the antenna on by one turn. Antenna 1 on 2.4 GHz gives (2 << 14) | 0x20A =
  // 0x820A, where 0x200 is the bit IwlMvmTx.cpp names IWL_TX_RATE_CCK.
  Antenna = IwlNextTxAntenna (Mvm);
  return ((1u << Antenna) << 14) | ((Band == WIFI_BAND_2GHZ) ? 0x20A : 0x0D);
}

/// The 24-byte probe-request header: broadcast destination and BSSID.
STATIC
VOID
IwlProbeHeader (
  IN UINT8        *Frame,
  IN CONST UINT8  *Mac
  )
{
  // Frame control 0x40 is a probe request. The destination is at 4, the source at 10 and the BSSID
  // at 16; duration and sequence control stay zero.
  ZeroMem (Frame, 24);
  Frame[0] = 0x40;
  SetMem (Frame + 4, 6, 0xFF);
  CopyMem (Frame + 10, Mac, 6);
  SetMem (Frame + 16, 6, 0xFF);
}

// Builds the scan command in the shared ScanCommand buffer: a fixed part of 772 bytes, the probe
// request, then 16 bytes per channel, so the entries move with the probe's length.
// Iwl_Nic_Start_Scan has already checked the channel count, the channel list and NvmData.
STATIC
INT32
IwlScanLegacy (
  IN IWL_MVM_RECORD            *Mvm,
  IN WIFI_SCAN_REQUEST_RECORD  *Request,
  IN UINT32                    Ssids,
  IN UINT32                    RxChain
  )
{
  UINT8   *Cmd;
  UINT8   *Probe;
  UINT32  Band;
  UINT32  ProbeLength;
  UINT32  Active;
  UINT32  Passive;
  UINT32  Index;
  UINT32  Type;
  UINT32  Entry;
  UINT32  Status;
  UINT8   SsidLength;
  BOOLEAN NoBasicSsid;
  INT32   Result;

  Cmd         = Mvm->ScanCommand;
  // The first channel decides the band for the whole command, so a request must not mix bands.
  Band        = Request->Channels[0].Band;
  NoBasicSsid = (BOOLEAN)((Mvm->Fw->Capabilities.Flags & IWL_UCODE_FLAG_NO_BASIC_SSID) != 0);
  // Request->Ssid is a whole element: id, length, then the name. The length is cut to the 32 bytes
  // a slot can hold.
  SsidLength  = (Ssids != 0) ? MIN (Request->Ssid[1], (UINT8)32) : 0;
  // With one SSID this gives 36 on 2.4 GHz and 24 otherwise, without one 33 and 22. Both values
  // are repeated in every channel entry.
  Active      = (Band == WIFI_BAND_2GHZ) ? 3 * Ssids + 33 : 2 * Ssids + 22;
  Passive     = (Band == WIFI_BAND_2GHZ) ? 120 : 110;
  ZeroMem (Cmd, IWL_SCAN_COMMAND_SIZE);

  //
  // The probe request template.
  //
  Probe = Cmd + 772;
  IwlProbeHeader (Probe, Mvm->NvmData->MacAddress);
  ProbeLength = 24;
  // Firmware with the NO_BASIC_SSID flag gets an empty SSID element here and the name in the first
  // slot at offset 84 instead. A 5-character name thus leaves ProbeLength at 31 normally and at 26
  // with the flag.
  if (Ssids != 0) {
    Probe[ProbeLength]     = 0;
    Probe[ProbeLength + 1] = NoBasicSsid ? 0 : SsidLength;
    if (!NoBasicSsid) {
      CopyMem (Probe + ProbeLength + 2, Request->Ssid + 2, SsidLength);
    }

    ProbeLength += 2 + Probe[ProbeLength + 1];
  }

  // Elements that do not fit are left out whole, never cut. With ProbeLength at 31 there is room
  // for 169 bytes.
  if ((Request->Ie != NULL) && (Request->IeLength <= IWL_SCAN_PROBE_ROOM - ProbeLength)) {
    CopyMem (Probe + ProbeLength, Request->Ie, Request->IeLength);
    ProbeLength += Request->IeLength;
  }

  // The command carries its own length, and Command.Length below must be the same sum. A 31-byte
  // probe and 3 channels make 772 + 31 + 48 = 851.
  IwlPut16 (Cmd, 0, (UINT16)(772 + ProbeLength + 16 * Request->ChannelCount));
  Cmd[2] = (Ssids != 0) ? 0x20 : 0;
  Cmd[3] = (UINT8)Request->ChannelCount;
  IwlPut16 (Cmd, 4, 10);
  IwlPut16 (Cmd, 6, 1);
  IwlPut16 (Cmd, 8, (Ssids != 0) ? 1 : 0);
  IwlPut16 (Cmd, 10, (UINT16)RxChain);
  IwlPut32 (Cmd, 20, (Band == WIFI_BAND_2GHZ) ? 1 : 0);
  IwlPut32 (Cmd, 24, IWL_SCAN_FILTER_FLAGS);
  IwlPut16 (Cmd, 28, (UINT16)ProbeLength);
  IwlPut32 (Cmd, 32, IWL_SCAN_TX_FLAGS);
  IwlPut32 (Cmd, 40, IwlScanRate (Mvm, Band));
  Cmd[44] = (UINT8)Mvm->AuxStationId;
  IwlPut32 (Cmd, 68, 0xFFFFFFFF);
  if ((Ssids != 0) && NoBasicSsid) {
    Cmd[84]     = 0;
    Cmd[84 + 1] = SsidLength;
    CopyMem (Cmd + 84 + 2, Request->Ssid + 2, SsidLength);
  }

  IwlPut32 (Cmd, 764, 0);
  IwlPut32 (Cmd, 768, 1);
  // One bit per SSID, plus the next bit for NO_BASIC_SSID firmware. One SSID gives 1, or 3 with
  // the flag; none gives 0, or 1 with the flag.
  Type = (1u << Ssids) - 1;
  if (NoBasicSsid) {
    Type |= 1u << Ssids;
  }

  for (Index = 0; Index < Request->ChannelCount; Index++) {
    // Entries follow the probe without a gap: behind a 31-byte probe, the third one starts at 772
    // + 31 + 32 = 835. Bytes 8 to 11 of each stay zero from the ZeroMem above.
    Entry = 772 + ProbeLength + 16 * Index;
    IwlPut32 (Cmd, Entry, Type);
    IwlPut16 (Cmd, Entry + 4, Request->Channels[Index].Channel);
    IwlPut16 (Cmd, Entry + 6, 1);
    IwlPut16 (Cmd, Entry + 12, (UINT16)Active);
    IwlPut16 (Cmd, Entry + 14, (UINT16)Passive);
  }

  //
  // Only the firmware's status 1 accepts the scan: a send swallowed while
  // the radio is killed leaves the status at 0 and fails the scan, which
  // would otherwise wait for a completion that never comes.
  //
  Status         = 0;
  // Raised before the send, so it already stands if the timer services the receive ring before the
  // send returns. A refused scan lowers it again.
  Mvm->ScanState = 1;
  {
    IWL_HOST_COMMAND_RECORD  Command;

    ZeroMem (&Command, sizeof (Command));
    Command.Id           = IWL_CMD_SCAN_REQUEST;
    Command.Data[0]      = Cmd;
    Command.Length[0]    = (UINT16)(772 + ProbeLength + 16 * Request->ChannelCount);
    Command.DataFlags[0] = IWL_CHUNK_NO_COPY;
    Result               = iwl_mvm_send_cmd_status (Mvm, &Command, &Status);
  }

  if ((Result != 0) || (Status != 1)) {
    Mvm->ScanState = 0;
    return -IWL_EIO;
  }

  return 0;
}

// Builds and sends the scan command for family 16. There are two ways to fail: no memory is
// reported through *Status with a return of 0, a failed send through the return value, so the
// caller must look at both.
STATIC
INT32
IwlScanOffload (
  IN IWL_MVM_RECORD            *Mvm,
  IN WIFI_SCAN_REQUEST_RECORD  *Request,
  IN UINT32                    Ssids,
  IN UINT32                    RxChain,
  OUT EFI_STATUS               *Status
  )
{
  UINT8                    *Cmd;
  UINT8                    *Probe;
  UINT32                   Limit;
  UINT32                   Size;
  UINT32                   Band;
  UINT32                   Index;
  UINT32                   Entry;
  UINT32                   Flags;
  UINT32                   First;
  UINT32                   Second;
  UINT32                   Description;
  UINT32                   Antenna;
  IWL_HOST_COMMAND_RECORD  Command;
  INT32                    Result;

  *Status = EFI_SUCCESS;
  // Room is made for the firmware's full channel limit, not for the request's count. A limit of 40
  // gives 480 + 1292 = 1772 bytes.
  Limit   = Mvm->Fw->Capabilities.ScanChannels;
  Size    = 12 * Limit + IWL_SCAN_OFFLOAD_BASE;
  Cmd     = (UINT8 *)AllocateTaggedPool (Size, "Iwl_Mvm_Scan_Offload_Request");
  if (Cmd == NULL) {
    *Status = EFI_DEVICE_ERROR;
    return 0;
  }

  Band  = Request->Channels[0].Band;
  Cmd[4] = (UINT8)Request->ChannelCount;
  Cmd[5] = (UINT8)(3 * Ssids + 33);
  Cmd[6] = 120;
  IwlPut16 (Cmd, 10, (UINT16)RxChain);
  // The result is 3 without an SSID, 5 with a named one, and 1 with an SSID element of length
  // zero.
  Flags = BIT0;
  if ((Ssids == 1) && (Request->Ssid[1] != 0)) {
    Flags |= BIT2;
  }

  if (Ssids == 0) {
    Flags |= BIT1;
  }

  IwlPut32 (Cmd, 12, Flags);
  IwlPut32 (Cmd, 16, 120);
  IwlPut32 (Cmd, 20, 30);
  IwlPut32 (Cmd, 24, (Band == WIFI_BAND_2GHZ) ? 1 : 0);
  IwlPut32 (Cmd, 28, IWL_SCAN_FILTER_FLAGS);
  IwlPut32 (Cmd, 32, IWL_SCAN_TX_FLAGS);
  // Taken once and used in both transmit descriptions, the one with the 2.4 GHz rate and the one
  // with the other, so a scan uses up a single turn.
  Antenna = IwlNextTxAntenna (Mvm);
  IwlPut32 (Cmd, 36, ((1u << Antenna) << 14) | 0x20A);
  Cmd[40] = (UINT8)Mvm->AuxStationId;
  IwlPut32 (Cmd, 44, IWL_SCAN_TX_FLAGS);
  IwlPut32 (Cmd, 48, ((1u << Antenna) << 14) | 0x0D);
  Cmd[52] = (UINT8)Mvm->AuxStationId;
  if (Ssids != 0) {
    Cmd[56]     = 0;
    Cmd[56 + 1] = MIN (Request->Ssid[1], (UINT8)32);
    CopyMem (Cmd + 56 + 2, Request->Ssid + 2, Cmd[57]);
  }

  IwlPut32 (Cmd, 736, 2);
  IwlPut32 (Cmd, 740, 1);
  IwlPut16 (Cmd, 748, 0);
  Cmd[750] = 1;
  for (Index = 0; Index < Request->ChannelCount; Index++) {
    Entry = 764 + 12 * Index;
    // The SSID bits start at bit 1 here, unlike in the legacy command: one SSID gives 0x10000002,
    // none 0x10000000.
    IwlPut32 (Cmd, Entry, 0x10000000 | (((1u << Ssids) - 1) << 1));
    IwlPut16 (Cmd, Entry + 4, Request->Channels[Index].Channel);
    IwlPut16 (Cmd, Entry + 6, 1);
  }

  //
  // The probe: header and an empty SSID element, then the two element
  // blocks of the request as far as they fit.
  //
  Description = 764 + 12 * Limit;
  Probe       = Cmd + Description + 16;
  IwlProbeHeader (Probe, Mvm->NvmData->MacAddress);
  First  = 0;
  Second = 0;
  if (Request->Ie != NULL) {
    // The sum is formed in 64 bits so that a large start cannot wrap round and pass. A block that
    // reaches beyond the request's elements is dropped and its length stays 0.
    if ((UINT64)Request->BandIeStart[0] + Request->BandIeLength[0] <= Request->IeLength) {
      First = MIN (Request->BandIeLength[0], (UINT32)(IWL_SCAN_OFFLOAD_PROBE - 26));
      CopyMem (Probe + 26, Request->Ie + Request->BandIeStart[0], First);
    }

    if ((UINT64)Request->BandIeStart[1] + Request->BandIeLength[1] <= Request->IeLength) {
      // The second block gets only what the first has left of the 512 bytes: after 100 bytes, at
      // most 512 - 26 - 100 = 386. First must therefore be final before this line.
      Second = MIN (Request->BandIeLength[1], (UINT32)(IWL_SCAN_OFFLOAD_PROBE - 26 - First));
      CopyMem (Probe + 26 + First, Request->Ie + Request->BandIeStart[1], Second);
    }
  }

  // Three pairs of offset and length, counted from the start of the probe. Blocks of 100 and 60
  // bytes give (0, 26), (26, 100) and (126, 60).
  IwlPut16 (Cmd, Description, 0);
  IwlPut16 (Cmd, Description + 2, 26);
  IwlPut16 (Cmd, Description + 4, 26);
  IwlPut16 (Cmd, Description + 6, (UINT16)First);
  IwlPut16 (Cmd, Description + 8, (UINT16)(26 + First));
  IwlPut16 (Cmd, Description + 10, (UINT16)Second);

  ZeroMem (&Command, sizeof (Command));
  Command.Id           = IWL_CMD_SCAN_OFFLOAD_REQUEST;
  Command.Data[0]      = Cmd;
  Command.Length[0]    = (UINT16)Size;
  Command.DataFlags[0] = IWL_CHUNK_NO_COPY;
  Mvm->ScanState       = 1;
  Result               = IwlMvmSendCommand (Mvm, &Command);
  // The chunk is marked no-copy, so the buffer has to live until the send returns. It can go then
  // because Flags is 0 and the command is not asynchronous.
  FreeTaggedPool (Cmd, "Iwl_Mvm_Scan_Offload_Request", __LINE__);
  if (Result != 0) {
    Mvm->ScanState = 0;
    return -IWL_EIO;
  }

  return 0;
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Start_Scan (
  IN WIFI_NIC_HANDLE           Device,
  IN WIFI_SCAN_REQUEST_RECORD  *Request
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;
  UINT32          Ssids;
  UINT32          Antennas;
  UINT32          RxChain;
  UINT32          Limit;
  INT32           Result;

  Mvm = IwlNicMvm (Device, &Status);
  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // This limit is what keeps the channel entries inside both command buffers: family 16 sizes its
  // buffer by the same firmware value, the legacy layout by 36.
  Limit = (Mvm->Config->DeviceFamily == IWL_DEVICE_FAMILY_16) ? Mvm->Fw->Capabilities.ScanChannels : IWL_SCAN_MAX_CHANNELS;
  if ((Request->ChannelCount == 0) || (Request->ChannelCount > Limit) || (Request->Channels == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Both scan builders take the source address of the probe from NvmData without testing it.
  if (Mvm->NvmData == NULL) {
    return EFI_DEVICE_ERROR;
  }

  CopyMem (Request->MacAddress, Mvm->NvmData->MacAddress, 6);
  // A present element counts as one SSID even if its length is zero.
  Ssids    = (Request->Ssid != NULL) ? 1 : 0;
  Antennas = Mvm->Fw->ValidRxAntennas;
  // Bit 0 plus the antenna mask in three places. Antennas 0 and 1 (mask 3) give 1 | 0x6 | 0x30 |
  // 0x180 = 0x1B7.
  RxChain  = 1 | (Antennas << 1) | (Antennas << 4) | (Antennas << 7);
  if (Mvm->Config->DeviceFamily == IWL_DEVICE_FAMILY_16) {
    Result = IwlScanOffload (Mvm, Request, Ssids, RxChain, &Status);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } else {
    Result = IwlScanLegacy (Mvm, Request, Ssids, RxChain);
  }

  return IwlNicResult (Result);
}

// ===========================================================================
// The other operations
// ===========================================================================

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Get_Mac_Address (
  IN WIFI_NIC_HANDLE  Device,
  IN UINT8            Mac[6]
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  // Every failure here is EFI_DEVICE_ERROR, a NULL argument too. A NULL device also ends here,
  // since IwlNicMvm then returns NULL, so Device can be used below.
  if ((Mvm == NULL) || (Mac == NULL) || (Mvm->NvmData == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  CopyMem (Device->NicData.PermanentAddress, Mvm->NvmData->MacAddress, 6);
  CopyMem (Device->NicData.StationAddress, Mvm->NvmData->MacAddress, 6);
  CopyMem (Mac, Mvm->NvmData->MacAddress, 6);
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Add_Interface (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  // As in most operations here, the arguments are judged before the missing operation mode: a NULL
  // Vif gives EFI_INVALID_PARAMETER even when there is no adapter.
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return (Mvm == NULL) ? Status : IwlNicResult (IwlMvmMacContextAdd (Mvm, Vif));
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Bss_Info_Changed (
  IN WIFI_NIC_HANDLE       Device,
  IN WIFI_VIF_RECORD       *Vif,
  IN WIFI_BSS_CONF_RECORD  *BssConf,
  IN UINT32                ChangeMask
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (BssConf == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // Changes on any other interface type are accepted without telling the operation mode.
  if (Vif->Type != WIFI_IFTYPE_STATION) {
    return EFI_SUCCESS;
  }

  return IwlNicResult (IwlMvmBssInfoChanged (Mvm, Vif, BssConf, ChangeMask));
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Transmit (
  IN WIFI_NIC_HANDLE         Device,
  IN WIFI_STA_RECORD         *Station,
  IN WIFI_TX_REQUEST_RECORD  *Request
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  if (Request == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  //
  // Off-channel frames need a running remain-on-channel, which this
  // adapter never starts.
  //
  if (((Mvm->Status & (IWL_MVM_STATUS_RADIO_KILLED | IWL_MVM_STATUS_BIT1)) != 0) ||
      ((Request->Control[IWL_TX_CONTROL_HW_QUEUE] == IWL_TX_OFF_CHANNEL_QUEUE) && ((Mvm->Status & IWL_MVM_STATUS_ROC_RUNNING) == 0)))
  {
    return EFI_BUFFER_TOO_SMALL;
  }

  // A failed transmit does not go through IwlNicResult. Whether the state forbids sending or
  // IwlMvmTransmit fails, the caller sees EFI_BUFFER_TOO_SMALL. Station may be NULL; the auxiliary
  // station is then used.
  return (IwlMvmTransmit (Mvm, Station, Request) != 0) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Get_Hardware_Info (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_HW_RECORD   *Hw
  )
{
  IWL_MVM_RECORD    *Mvm;
  EFI_STATUS        Status;
  WIFI_PHY_RECORD   *CallerPhy;
  WIFI_BAND_RECORD  *CallerBands[WIFI_NUM_BANDS];
  UINTN             Band;

  Mvm = IwlNicMvm (Device, &Status);
  if (Hw == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  if ((IwlMvmRegisterHardware (Mvm) != 0) || (Mvm->Hw == NULL) || (Mvm->Hw->Phy == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  // The records are copied by value into the caller's own ones, so the caller's pointers are saved
  // and put back around each copy. Otherwise the caller would lose its records and hold pointers
  // to those that IwlMvmFree releases.
  CallerPhy = Hw->Phy;
  CopyMem (Hw, Mvm->Hw, sizeof (*Hw));
  Hw->Phy = CallerPhy;
  if (CallerPhy != NULL) {
    for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
      CallerBands[Band] = CallerPhy->Bands[Band];
    }

    CopyMem (CallerPhy, Mvm->Hw->Phy, sizeof (*CallerPhy));
    for (Band = 0; Band < WIFI_NUM_BANDS; Band++) {
      CallerPhy->Bands[Band] = CallerBands[Band];
      // A band is filled in only where the caller supplied a record for it; a NULL stays NULL.
      if ((CallerBands[Band] != NULL) && (Mvm->Hw->Phy->Bands[Band] != NULL)) {
        CopyMem (CallerBands[Band], Mvm->Hw->Phy->Bands[Band], sizeof (WIFI_BAND_RECORD));
      }
    }
  }

  // Set after the copy, which would overwrite it.
  if (Mvm->Config->DeviceFamily == IWL_DEVICE_FAMILY_16) {
    Hw->UnifiedScan = 1;
  }

  return EFI_SUCCESS;
}

/// The PHY context an interface keeps (its private area's first word).
STATIC
IWL_PHY_CONTEXT **
IwlVifPhyContext (
  IN WIFI_VIF_RECORD  *Vif
  )
{
  return (IWL_PHY_CONTEXT **)&Vif->DrvPriv[0];
}

STATIC
IWL_PHY_CONTEXT *
IwlChanctxPhyContext (
  IN IWL_MVM_RECORD       *Mvm,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  // ContextId is the index that Iwl_Nic_Add_Channel_Context stored. An id out of range gives NULL,
  // which the callers have to expect.
  return (Context->ContextId < IWL_MVM_PHY_CONTEXTS) ? &Mvm->PhyContexts[Context->ContextId] : NULL;
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Assign_Channel_Context (
  IN WIFI_NIC_HANDLE      Device,
  IN WIFI_VIF_RECORD      *Vif,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  IWL_MVM_RECORD   *Mvm;
  EFI_STATUS       Status;
  IWL_PHY_CONTEXT  *Phy;
  INT32            Result;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (Context == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  Phy                      = IwlChanctxPhyContext (Mvm, Context);
  *IwlVifPhyContext (Vif) = Phy;
  switch (Vif->Type) {
    // These two types only remember the PHY context and get no binding.
    // Iwl_Nic_Unassign_Channel_Context tests the same two values, so both places have to change
    // together.
    case 1:
    case 3:
      return EFI_SUCCESS;
    case 2:
    case 6:
      Result = IwlMvmBindingAdd (Mvm, Vif, Phy);
      break;
    default:
      Result = -IWL_EINVAL;
      break;
  }

  // A failed assignment must not leave the interface pointing at a context it is not bound to.
  if (Result != 0) {
    *IwlVifPhyContext (Vif) = NULL;
  }

  return IwlNicResult (Result);
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Station_State_Change (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           OldState,
  IN UINT32           NewState
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;
  INT32           Result;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (Station == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  Result = IwlMvmStationState (Mvm, Vif, Station, OldState, NewState);
  // Once the station is gone for good, the management frame queue is reset through
  // Mgmt_Frame_Queue_Reset. If that fails, the caller gets EFI_NOT_FOUND although the state change
  // itself succeeded.
  if ((Result == 0) && (OldState == WIFI_STA_NONE) && (NewState == WIFI_STA_NOTEXIST)) {
    if (Mgmt_Frame_Queue_Reset (Device, 1) != WIFI_QUEUE_RESET_OK) {
      return EFI_NOT_FOUND;
    }
  }

  return IwlNicResult (Result);
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Add_Channel_Context (
  IN WIFI_NIC_HANDLE      Device,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;
  UINT32          Index;
  INT32           Result;

  Mvm = IwlNicMvm (Device, &Status);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // An entry with no users is free; the first one is taken. If the loop runs to the end, all are
  // in use and the answer is -IWL_ENOSPC.
  for (Index = 0; Index < IWL_MVM_PHY_CONTEXTS; Index++) {
    if (Mvm->PhyContexts[Index].Users == 0) {
      break;
    }
  }

  if (Index == IWL_MVM_PHY_CONTEXTS) {
    return IwlNicResult (-IWL_ENOSPC);
  }

  Result = IwlMvmPhyContextSend (Mvm, &Mvm->PhyContexts[Index], &Context->Def, 1);
  // The entry is claimed and the id handed out only after the send succeeded, so a failure leaves
  // the entry free and Context unchanged.
  if (Result == 0) {
    Mvm->PhyContexts[Index].Users++;
    Context->ContextId = Mvm->PhyContexts[Index].Id;
  }

  return IwlNicResult (Result);
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Prepare_Authentication (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // An associated interface needs no time event for authentication.
  if (Vif->BssConf.Assoc) {
    return EFI_SUCCESS;
  }

  return IwlNicResult (IwlMvmStartAuthTimeEvent (Mvm, Vif));
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Set_Key (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           Command,
  IN WIFI_KEY_RECORD  *Key
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;
  UINT32          Flags;
  INT32           Result;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (Key == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  Flags = 0;
  if (Key->Cipher == WIFI_CIPHER_SUITE_TKIP) {
    Flags = IWL_KEY_FLAG_TKIP_PHASE2 | IWL_KEY_FLAG_TKIP_MMIC;
  } else if (Key->Cipher == WIFI_CIPHER_SUITE_CCMP) {
    Flags = IWL_KEY_FLAG_TKIP_PHASE2;
  }

  // Done before the command is looked at, so the key record carries the flags after a removal as
  // well.
  Key->Flags |= (UINT8)Flags;
  switch (Command) {
    case WIFI_SET_KEY:
      //
      // A key the firmware refused (its status, or no free key slot) is
      // reported, so the station does not count the link as secured.
      //
      Result = IwlMvmSetStationKey (Mvm, Vif, Station, Key, Flags);
      // A positive result is a refusal too and would become success in IwlNicResult, hence
      // EFI_DEVICE_ERROR. The index 0xFF marks a key the hardware does not hold; removal and the
      // TKIP update then return success without doing anything.
      if (Result != 0) {
        Key->HwKeyIndex = 0xFF;
        return (Result < 0) ? IwlNicResult (Result) : EFI_DEVICE_ERROR;
      }

      return EFI_SUCCESS;
    case WIFI_DISABLE_KEY:
      if (Key->HwKeyIndex == 0xFF) {
        return EFI_SUCCESS;
      }

      return IwlNicResult (IwlMvmRemoveStationKey (Mvm, Vif, Station, Key));
    default:
      return IwlNicResult (-IWL_EINVAL);
  }
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Update_Tkip_Key (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif,
  IN WIFI_KEY_RECORD  *Key,
  IN WIFI_STA_RECORD  *Station,
  IN UINT32           Iv32,
  IN UINT16           *Phase1Key
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (Key == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // A key that never reached the hardware has nothing there to update.
  if (Key->HwKeyIndex == 0xFF) {
    return EFI_SUCCESS;
  }

  return IwlNicResult (IwlMvmUpdateTkipKey (Mvm, Vif, Key, Station, Iv32, Phase1Key));
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Unassign_Channel_Context (
  IN WIFI_NIC_HANDLE      Device,
  IN WIFI_VIF_RECORD      *Vif,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;
  INT32           Result;

  Mvm = IwlNicMvm (Device, &Status);
  if ((Vif == NULL) || (Context == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  // The binding is removed with the context kept by the assignment, so the pointer may be cleared
  // only afterwards. It is cleared even when the removal fails.
  Result = 0;
  if ((Vif->Type != 1) && (Vif->Type != 3)) {
    Result = IwlMvmBindingRemove (Mvm, Vif, *IwlVifPhyContext (Vif));
  }

  *IwlVifPhyContext (Vif) = NULL;
  return IwlNicResult (Result);
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Remove_Interface (
  IN WIFI_NIC_HANDLE  Device,
  IN WIFI_VIF_RECORD  *Vif
  )
{
  IWL_MVM_RECORD  *Mvm;
  EFI_STATUS      Status;

  Mvm = IwlNicMvm (Device, &Status);
  if (Vif == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return (Mvm == NULL) ? Status : IwlNicResult (IwlMvmMacContextRemove (Mvm, Vif));
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Remove_Channel_Context (
  IN WIFI_NIC_HANDLE      Device,
  IN WIFI_CHANCTX_RECORD  *Context
  )
{
  IWL_MVM_RECORD   *Mvm;
  EFI_STATUS       Status;
  IWL_PHY_CONTEXT  *Phy;

  Mvm = IwlNicMvm (Device, &Status);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    // Without an operation mode there is no context left to release, so that counts as success. A
    // NULL device is still an error.
    return (Status == EFI_DEVICE_ERROR) ? EFI_SUCCESS : Status;
  }

  Phy = IwlChanctxPhyContext (Mvm, Context);
  // Nothing is sent to the firmware; at zero users the entry becomes free for
  // Iwl_Nic_Add_Channel_Context. The test keeps a repeated removal from taking the count below
  // zero.
  if ((Phy != NULL) && (Phy->Users > 0)) {
    Phy->Users--;
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
Iwl_Nic_Change_Channel_Context (
  IN WIFI_NIC_HANDLE      Device,
  IN WIFI_CHANCTX_RECORD  *Context,
  IN UINT32               ChangeMask
  )
{
  IWL_MVM_RECORD   *Mvm;
  EFI_STATUS       Status;
  IWL_PHY_CONTEXT  *Phy;

  Mvm = IwlNicMvm (Device, &Status);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Mvm == NULL) {
    return Status;
  }

  Phy = IwlChanctxPhyContext (Mvm, Context);
  if (Phy == NULL) {
    return IwlNicResult (-IWL_EINVAL);
  }

  // A context with several users accepts only changes within bits 0, 1, 2 and 4. A mask of 0x08 is
  // refused with -IWL_EIO, while 0x04 goes through.
  if ((Phy->Users > 1) && ((ChangeMask & ~0x17u) != 0)) {
    return IwlNicResult (-IWL_EIO);
  }

  return IwlNicResult (IwlMvmPhyContextSend (Mvm, Phy, &Context->Def, 2));
}

STATIC
UINT32
EFIAPI
Iwl_Nic_Get_Channel_Count (
  IN WIFI_NIC_HANDLE  Device
  )
{
  if (Device == NULL) {
    return (UINT32)-1;
  }

  // Read from the global configuration, so no running operation mode is needed. Before the
  // configuration is known, the family 15 count is given.
  return ((gIwlConfig != NULL) && (gIwlConfig->DeviceFamily == IWL_DEVICE_FAMILY_16)) ? IWL_NVM_CHANNELS_FAMILY16 : IWL_NVM_CHANNELS_FAMILY15;
}

// ===========================================================================
// Receive rings
// ===========================================================================

EFI_STATUS
EFIAPI
Mgmt_Frame_Dequeue (
  IN WIFI_NIC_HANDLE       Device,
  IN WIFI_RX_FRAME_RECORD  *Frame,
  IN UINT32                Queue
  )
{
  WIFI_RX_QUEUES_RECORD  *Queues;
  WIFI_RX_QUEUE_ENTRY    *Entry;
  WIFI_MGMT_QUEUE_ENTRY  *Mgmt;
  UINT32                 Length;

  if ((Device == NULL) || (Frame == NULL) || (Device->RxQueues == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Queues = Device->RxQueues;
  // An empty queue leaves the switch by break and ends at the bottom with 1, which is not an EFI
  // error code, so callers must compare with 0. A delivered frame is copied out, its page freed
  // and its slot cleared.
  switch (Queue) {
    case WIFI_RX_QUEUE_DATA:
      if (Queues->DataCount == 0) {
        break;
      }

      Entry  = &Queues->Data[Queues->DataRead % WIFI_RX_DATA_QUEUE_SIZE];
      // The stored length is cut to the maximum frame size before it is used for the copy and
      // reported to the caller.
      Length = MIN (Entry->Length, (UINT32)WIFI_MAX_FRAME_SIZE);
      Frame->Length = Length;
      if (Entry->Frame != NULL) {
        CopyMem (Frame->Data, Entry->Frame, Length);
      }

      if (Entry->Page != 0) {
        FreeMemPoolPages (Entry->Page, 1);
      }

      // The page is already freed, so the slot must not keep pointers into it.
      Entry->Frame      = NULL;
      Entry->Page       = 0;
      Queues->DataRead  = (UINT16)((Queues->DataRead + 1) % WIFI_RX_DATA_QUEUE_SIZE);
      Queues->DataCount--;
      return 0;

    case WIFI_RX_QUEUE_MGMT:
      // This ring has no counter: head and tail both name occupied slots, and an index outside the
      // ring means empty.
      if ((Queues->MgmtHead >= WIFI_RX_MGMT_QUEUE_SIZE) || (Queues->MgmtTail >= WIFI_RX_MGMT_QUEUE_SIZE)) {
        break;
      }

      Mgmt   = &Queues->Mgmt[Queues->MgmtHead];
      Length = MIN (Mgmt->Length, (UINT32)WIFI_MAX_FRAME_SIZE);
      Frame->Length = Length;
      if (Mgmt->Frame != NULL) {
        CopyMem (Frame->Data, Mgmt->Frame, Length);
      }

      // The status block belongs to the queue entry and is freed here once copied. Without one the
      // caller gets zeros rather than the values of an earlier frame.
      if (Mgmt->Status != NULL) {
        CopyMem (&Frame->Status, Mgmt->Status, sizeof (Frame->Status));
        FreeTaggedPool (Mgmt->Status, "Mgmt_Frame_Dequeue", __LINE__);
      } else {
        ZeroMem (&Frame->Status, sizeof (Frame->Status));
      }

      if (Mgmt->Page != 0) {
        FreeMemPoolPages (Mgmt->Page, 1);
      }

      Mgmt->Frame  = NULL;
      Mgmt->Status = NULL;
      Mgmt->Page   = 0;
      // Equal indexes mean that the frame just taken was the last. With head 3 and tail 4, the
      // first call moves the head to 4 and the second marks the ring empty.
      if (Queues->MgmtHead == Queues->MgmtTail) {
        Queues->MgmtHead = WIFI_RX_MGMT_QUEUE_EMPTY;
        Queues->MgmtTail = WIFI_RX_MGMT_QUEUE_EMPTY;
      } else {
        Queues->MgmtHead = (UINT16)((Queues->MgmtHead + 1) % WIFI_RX_MGMT_QUEUE_SIZE);
      }

      return 0;

    case WIFI_RX_QUEUE_EAPOL:
      if (Queues->EapolCount == 0) {
        break;
      }

      // The read index is only incremented below and may come to stand one past the end; it wraps
      // here, on the next call that finds a frame.
      if (Queues->EapolRead >= WIFI_RX_EAPOL_QUEUE_SIZE) {
        Queues->EapolRead = 0;
      }

      Entry  = &Queues->Eapol[Queues->EapolRead];
      Length = MIN (Entry->Length, (UINT32)WIFI_MAX_FRAME_SIZE);
      Frame->Length = Length;
      if (Entry->Frame != NULL) {
        CopyMem (Frame->Data, Entry->Frame, Length);
      }

      if (Entry->Page != 0) {
        FreeMemPoolPages (Entry->Page, 1);
      }

      Entry->Frame = NULL;
      Entry->Page  = 0;
      Queues->EapolRead++;
      Queues->EapolCount--;
      return 0;

    default:
      return 0;
  }

  ZeroMem (Frame->Data, sizeof (Frame->Data));
  Frame->Length = 0;
  return 1;
}

// The entries are assigned by position, so their order must match the fields of WIFI_NIC_OPS. The
// Iwl_Nic functions are STATIC and can be reached from other files only through this table.
WIFI_NIC_OPS  gIwlNicOps = {
  Iwl_Nic_Start_Scan,
  Iwl_Nic_Get_Mac_Address,
  Iwl_Nic_Add_Interface,
  Iwl_Nic_Bss_Info_Changed,
  Iwl_Nic_Transmit,
  Iwl_Nic_Get_Hardware_Info,
  Iwl_Nic_Assign_Channel_Context,
  Iwl_Nic_Station_State_Change,
  Iwl_Nic_Add_Channel_Context,
  Iwl_Nic_Prepare_Authentication,
  Iwl_Nic_Set_Key,
  Iwl_Nic_Update_Tkip_Key,
  Iwl_Nic_Unassign_Channel_Context,
  Iwl_Nic_Remove_Interface,
  Iwl_Nic_Remove_Channel_Context,
  Iwl_Nic_Change_Channel_Context,
  WifiNicSetCallbacks,
  Mgmt_Frame_Dequeue,
  Iwl_Nic_Get_Channel_Count
};
