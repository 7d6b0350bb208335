/** @file
  WMI-TLV: the running firmware's control protocol.  Every message is a
  4-byte header {id in bits 0-23} followed by TLVs {length (16-bit), tag
  (16-bit), value}.  Included by AthWifiDxeImpl.h: the command and event
  layouts, the command-id and parameter maps, the operation table and the
  argument records the MAC layer fills.
**/
#ifndef ATH_WMI_H_
#define ATH_WMI_H_

#define ATH10K_WMI_TLV_TAGS           366
// Sizes MemReqs in ATH10K_WMI_SERVICE_READY_ARG, so MemReqCount there must stay at or below 16
// whatever number of requests the firmware's event holds.
#define ATH10K_WMI_MAX_MEM_REQS       16
#define ATH10K_HOST_SERVICE_WORDS     3       ///< 96 host service bits
#define ATH10K_WMI_PARAM_MAP_SIZE     128
// The version, the minor number and the namespace fill the first six words of ATH10K_WMI_INIT_CMD.
// The namespace field has four words, and constants are defined here for two of them.
#define ATH10K_WMI_ABI_VERSION        0x01000000
#define ATH10K_WMI_ABI_MINOR          53
#define ATH10K_WMI_ABI_NS0            0x5F414351
#define ATH10K_WMI_ABI_NS1            0x00004C4D
// The resource configuration has a tag (75) but no struct in this header, just this word count: 39
// words are 156 bytes of TLV value.
#define ATH10K_WMI_RESOURCE_WORDS     39

// TLV tags.
#define ATH10K_WMI_TAG_ARRAY_UINT32        16
#define ATH10K_WMI_TAG_ARRAY_BYTE          17
#define ATH10K_WMI_TAG_ARRAY_STRUCT        18
#define ATH10K_WMI_TAG_ARRAY_FIXED_STRUCT  19
#define ATH10K_WMI_TAG_SERVICE_READY       32
#define ATH10K_WMI_TAG_REG_CAPABILITIES    33
#define ATH10K_WMI_TAG_HOST_MEM_REQ        34
#define ATH10K_WMI_TAG_READY               35
#define ATH10K_WMI_TAG_SCAN_EVENT          36
/// One host-memory chunk of the init command (element of its tag-18
/// array).  Our own choice: the layout of these elements is ours.
#define ATH10K_WMI_TAG_HOST_MEM_CHUNK      37
#define ATH10K_WMI_TAG_VDEV_START_RESP     40
// The stopped event's value is a single word, so it has no struct below. It also has no slot in
// the operation table; Ath10kTlvParseVdevStopped reads it directly.
#define ATH10K_WMI_TAG_VDEV_STOPPED        41
#define ATH10K_WMI_TAG_MGMT_RX_HDR         44
#define ATH10K_WMI_TAG_INIT_CMD            74
#define ATH10K_WMI_TAG_RESOURCE_CONFIG     75
#define ATH10K_WMI_TAG_START_SCAN          77
#define ATH10K_WMI_TAG_SCAN_CHAN_LIST      79
#define ATH10K_WMI_TAG_CHANNEL             80
#define ATH10K_WMI_TAG_PDEV_SET_PARAM      82
#define ATH10K_WMI_TAG_VDEV_CREATE         86
#define ATH10K_WMI_TAG_VDEV_DELETE         87
#define ATH10K_WMI_TAG_VDEV_START          88
#define ATH10K_WMI_TAG_VDEV_UP             92
#define ATH10K_WMI_TAG_VDEV_STOP           93
#define ATH10K_WMI_TAG_VDEV_DOWN           94
#define ATH10K_WMI_TAG_VDEV_SET_PARAM      95
#define ATH10K_WMI_TAG_INSTALL_KEY         96
#define ATH10K_WMI_TAG_PEER_CREATE         97
#define ATH10K_WMI_TAG_PEER_DELETE         98
#define ATH10K_WMI_TAG_PEER_SET_PARAM      100
#define ATH10K_WMI_TAG_PEER_ASSOC          101
#define ATH10K_WMI_TAG_VHT_RATE_SET        102
#define ATH10K_WMI_TAG_STA_PS_PARAM        109
// Command 0x1C005 uses two records with tags of their own: the four words under this tag and the
// address record under the next one.
#define ATH10K_WMI_TAG_1C005_WORDS         127
#define ATH10K_WMI_TAG_1C005_ADDRESS       128
#define ATH10K_WMI_TAG_4005                166

// Event ids.
#define ATH10K_WMI_EVENT_SERVICE_READY     0x0001
#define ATH10K_WMI_EVENT_READY             0x0002
#define ATH10K_WMI_EVENT_SCAN              0x3001
#define ATH10K_WMI_EVENT_VDEV_START_RESP   0x5001
#define ATH10K_WMI_EVENT_VDEV_STOPPED      0x5002
#define ATH10K_WMI_EVENT_KEY_INSTALLED     0x5003
#define ATH10K_WMI_EVENT_MGMT_RX           0x7001
// This is a value of the EventType word inside the scan event, not an event id like the lines
// above it. A scan message is first told apart by id 0x3001, and then by this word.
#define ATH10K_WMI_SCAN_EVENT_COMPLETED    2

// ---------------------------------------------------------------------------
// Wire layouts (TLV values)
// ---------------------------------------------------------------------------

#pragma pack(1)
typedef struct {
  // Length comes first, so on a little-endian machine a header read as one 32-bit word has the
  // length in its low half and the tag in its high half. Length 28 with tag 74 reads as
  // 0x004A001C. Sixteen bits limit one TLV to a length of 65535.
  UINT16  Length;
  UINT16  Tag;
} ATH10K_WMI_TLV_HEADER;

// Seven words, 28 bytes. HostMemChunks is just the number of chunks; the chunk records have no
// room here and travel in an array TLV of their own.
typedef struct {
  UINT32  AbiVersion;
  UINT32  AbiMinor;
  UINT32  AbiNamespace[4];
  UINT32  HostMemChunks;
} ATH10K_WMI_INIT_CMD;

typedef struct {
  UINT32  RequestId;
  // The wire has 32 bits for the address, while Bus in the driver's ATH10K_HOST_MEM_CHUNK has 64.
  // The memory must therefore lie below 4 GB on the bus, or the upper bits are lost when the init
  // command is built.
  UINT32  BusAddress;
  UINT32  Length;
} ATH10K_WMI_HOST_MEM_CHUNK;

// Twenty-one words that hold the scan's timing and the lengths of its lists, but not the lists.
// Channels, SSIDs, BSSIDs and the information elements need TLVs of their own, and the counts here
// have to agree with them.
typedef struct {
  UINT32  ScanId;
  UINT32  RequestId;
  UINT32  VdevId;
  UINT32  Priority;
  UINT32  NotifyFlags;
  UINT32  ActiveDwell;
  UINT32  PassiveDwell;
  UINT32  MinRest;
  UINT32  MaxRest;
  UINT32  RepeatProbeTime;
  UINT32  ProbeSpacing;
  UINT32  IdleTime;
  UINT32  MaxScanTime;
  UINT32  ProbeDelay;
  UINT32  ControlFlags;
  // This word has no counterpart in ATH10K_WMI_SCAN_ARG. The first fifteen fields have the same
  // order in both records, but from here on they differ, so the argument cannot be copied over as
  // one block. Removing it would move ChannelCount from offset 64 to 60.
  UINT32  Reserved;
  UINT32  ChannelCount;
  UINT32  BssidCount;     ///< 1 for every scan the MAC layer starts
  UINT32  SsidCount;
  UINT32  IeLength;
  UINT32  Three;
} ATH10K_WMI_START_SCAN_CMD;

// The record is 36 bytes for every name length: a 5-byte SSID sets Length to 5 and still takes all
// 32 array bytes. An SSID has no terminator and may contain zero bytes, so Length alone says where
// it ends.
typedef struct {
  UINT32  Length;
  UINT8   Ssid[32];
} ATH10K_WMI_SSID;

// The two padding bytes keep the words after an address on 4-byte offsets. In
// ATH10K_WMI_PEER_CREATE_CMD, PeerType sits at 4 + 8 = 12; with a bare 6-byte address it would
// fall at 10.
typedef struct {
  UINT8   Address[6];
  UINT8   Reserved[2];
} ATH10K_WMI_MAC_ADDR;

typedef struct {
  UINT32  Frequency;
  UINT32  BandCenter1;
  UINT32  BandCenter2;
  // The PHY mode has six bits, so a value above 63 would spill into the flags. A channel with HT
  // and HT40+ set has 0x800 + 0x40 = 0x840 here, with the PHY mode in the low bits.
  UINT32  Info;           ///< bits 0-5 PHY mode, 6 HT40+, 7 passive, 8 ad hoc, 10 radar, 11 HT, 12 VHT
  // Each power has one byte on the wire but 64 bits in ATH10K_WMI_CHANNEL_ARG, so a value above
  // 255 cannot be carried whole.
  UINT8   MinPower;
  UINT8   MaxPower;
  UINT8   RegPower;
  UINT8   Reserved;
  UINT8   AntennaMax;
  UINT8   Reserved2[3];
} ATH10K_WMI_CHANNEL;

// Same size and shape as ATH10K_WMI_ID_PARAM_CMD, but the first word names a radio rather than a
// virtual device, and the tag differs (82).
typedef struct {
  UINT32  RadioId;
  UINT32  ParamId;
  UINT32  Value;
} ATH10K_WMI_PDEV_SET_PARAM_CMD;

typedef struct {
  UINT32               VdevId;
  UINT32               Type;
  UINT32               Subtype;
  ATH10K_WMI_MAC_ADDR  Address;
} ATH10K_WMI_VDEV_CREATE_CMD;

// The SSID is stored inline as a length and 32 bytes, which puts BeaconRate at 24 + 32 = 56. The
// channel to start on is part of ATH10K_WMI_VDEV_START_ARG but has no field here, so it needs a
// separate channel record.
typedef struct {
  UINT32  VdevId;
  UINT32  Reserved;
  UINT32  BeaconInterval;
  UINT32  DtimPeriod;
  UINT32  Flags;
  UINT32  SsidLength;
  UINT8   Ssid[32];
  UINT32  BeaconRate;
  UINT32  BeaconPower;
  UINT32  Reserved2;
  UINT32  DisableAck;
} ATH10K_WMI_VDEV_START_CMD;

typedef struct {
  UINT32               VdevId;
  UINT32               AssociationId;
  ATH10K_WMI_MAC_ADDR  Bssid;
} ATH10K_WMI_VDEV_UP_CMD;

// Matches the arguments of both VdevSetParam and StaPsParam, which each take a virtual-device id,
// a parameter id and a value. The TLV tag and the command id tell the two apart, not the record.
typedef struct {
  UINT32  VdevId;
  UINT32  ParamId;
  UINT32  Value;
} ATH10K_WMI_ID_PARAM_CMD;

// Carries the description of the key but not its bytes; KeyLength gives their number, and the
// argument record points at them.
typedef struct {
  UINT32               VdevId;
  ATH10K_WMI_MAC_ADDR  Peer;
  UINT32               KeyIndex;
  UINT32               KeyFlags;
  UINT32               Cipher;
  // These 56 bytes start at offset 24 and so put KeyLength at 80, which an assertion below checks.
  UINT8                Reserved[56];
  UINT32               KeyLength;
  UINT32               TxMicLength;
  UINT32               RxMicLength;
} ATH10K_WMI_INSTALL_KEY_CMD;

typedef struct {
  UINT32               VdevId;
  ATH10K_WMI_MAC_ADDR  Address;
  UINT32               PeerType;
} ATH10K_WMI_PEER_CREATE_CMD;

typedef struct {
  UINT32               VdevId;
  ATH10K_WMI_MAC_ADDR  Address;
} ATH10K_WMI_PEER_DELETE_CMD;

typedef struct {
  UINT32               VdevId;
  ATH10K_WMI_MAC_ADDR  Address;
  UINT32               ParamId;
  UINT32               Value;
} ATH10K_WMI_PEER_SET_PARAM_CMD;

// The address comes before VdevId here, the reverse of the peer create, delete and parameter
// commands. The two rate counts at the end describe rate lists that are not part of this record.
typedef struct {
  ATH10K_WMI_MAC_ADDR  Address;
  UINT32               VdevId;
  // The argument record has a BOOLEAN named for the opposite case, Reassociation, in this
  // position. Both the type and the sense of the name differ, so look at the conversion in the
  // builder before changing either one.
  UINT32               NewAssociation;
  UINT32               AssociationId;
  UINT32               PeerFlags;
  UINT32               Capability;
  UINT32               ListenInterval;
  UINT32               HtCapability;
  UINT32               MaxMpdu;
  UINT32               MpduDensity;
  UINT32               RateCapability;
  UINT32               SpatialStreams;
  UINT32               VhtCapability;
  UINT32               PhyMode;
  UINT8                Reserved[8];
  UINT32               LegacyRateCount;
  UINT32               HtRateCount;
} ATH10K_WMI_PEER_ASSOC_CMD;

// Used both on the wire and inside ATH10K_WMI_PEER_ASSOC_ARG, so a change to its field order
// changes the command as well as the argument.
typedef struct {
  UINT32  RxMaxRate;
  UINT32  RxMcsSet;
  UINT32  TxMaxRate;
  UINT32  TxMcsSet;
} ATH10K_WMI_VHT_RATE_SET;

typedef struct {
  UINT32  Words[4];
} ATH10K_WMI_1C005_WORDS;

typedef struct {
  UINT32               AddressWords[2];
  ATH10K_WMI_MAC_ADDR  Address;
} ATH10K_WMI_1C005_ADDRESS;

// Covers the first 15 words of the event. Abi[0] is word 1 and Abi[1] is word 2, which is why
// PhyCapability, after six Abi words, is word 7 at offset 28.
typedef struct {
  UINT32  Word0;
  UINT32  Abi[6];             ///< words 1-6: ABI version, minor, namespace
  UINT32  PhyCapability;      ///< word 7
  UINT32  MaxFragEntry;
  UINT32  NumRfChains;        ///< word 9
  UINT32  HtCapability;       ///< word 10
  UINT32  VhtCapability;      ///< word 11
  UINT32  VhtSupportedMcs;
  UINT32  MinTxPower;         ///< word 13
  UINT32  MaxTxPower;         ///< word 14
} ATH10K_WMI_SERVICE_READY_EVENT;

// The firmware's request for host memory. RequestId comes back in the chunk records of the init
// command, which ties each chunk to the request it answers.
typedef struct {
  UINT32  RequestId;
  UINT32  UnitSize;
  UINT32  UnitInfo;           ///< flags in the low byte
  UINT32  UnitCount;
} ATH10K_WMI_HOST_MEM_REQ;

typedef struct {
  UINT32  Versions[2];
  UINT32  Reserved[4];
  // Two version words and four reserved words come first, giving offset 24. Reserved2 pads the
  // address to 8 bytes so that Status is at 32.
  UINT8   MacAddress[6];
  UINT8   Reserved2[2];
  UINT32  Status;
} ATH10K_WMI_READY_EVENT;

typedef struct {
  UINT32  EventType;
  UINT32  Reason;
  UINT32  Frequency;
  UINT32  RequestId;
  UINT32  ScanId;
  UINT32  VdevId;
} ATH10K_WMI_SCAN_EVENT;

// ParseVdevStartResp fills this wire record directly; unlike the scan and management events, it
// has no separate argument type.
typedef struct {
  UINT32  VdevId;
  UINT32  RequestId;
  UINT32  ResponseType;
  UINT32  Status;
} ATH10K_WMI_VDEV_START_RESP_EVENT;

// Describes a received management frame; the frame's bytes are not part of this record, and
// BufferLength is the size the firmware reports for them.
typedef struct {
  UINT32  Channel;
  // Ath10kSignalFromSnr turns this into dBm: 40 gives 40 - 95 = -55. Its parameter is an INT64, so
  // a word of 0xFFFFFFFF stays a large positive number and is held to 127 instead of being taken
  // for -1.
  UINT32  Snr;
  UINT32  Rate;
  UINT32  PhyMode;
  UINT32  BufferLength;
  UINT32  Status;
} ATH10K_WMI_MGMT_RX_HDR;
#pragma pack()

// These checks stop the build when an edit changes a wire size. A size alone does not notice
// fields that were moved around inside a record, so the offsets of some fields after reserved
// space or arrays are checked as well.
STATIC_ASSERT (sizeof (ATH10K_WMI_TLV_HEADER) == 4, "TLV header");
STATIC_ASSERT (sizeof (ATH10K_WMI_INIT_CMD) == 28, "init: tag 74, 28 bytes");
STATIC_ASSERT (sizeof (ATH10K_WMI_HOST_MEM_CHUNK) == 12, "host-memory chunk");
STATIC_ASSERT (sizeof (ATH10K_WMI_START_SCAN_CMD) == 84, "start scan: tag 77, 84 bytes");
// ControlFlags is the fifteenth word, 14 * 4 = 56. ChannelCount is two words later at 64 because
// of the reserved word between them.
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_START_SCAN_CMD, ControlFlags) == 56, "scan control flags");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_START_SCAN_CMD, ChannelCount) == 64, "scan channel count");
STATIC_ASSERT (sizeof (ATH10K_WMI_SSID) == 36, "scan SSID");
STATIC_ASSERT (sizeof (ATH10K_WMI_MAC_ADDR) == 8, "address with padding");
STATIC_ASSERT (sizeof (ATH10K_WMI_CHANNEL) == 24, "channel record");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_CHANNEL, MinPower) == 16, "channel powers");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_CHANNEL, AntennaMax) == 20, "channel antenna gain");
STATIC_ASSERT (sizeof (ATH10K_WMI_PDEV_SET_PARAM_CMD) == 12, "radio parameter");
STATIC_ASSERT (sizeof (ATH10K_WMI_VDEV_CREATE_CMD) == 20, "virtual-device create");
STATIC_ASSERT (sizeof (ATH10K_WMI_VDEV_START_CMD) == 72, "virtual-device start");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_VDEV_START_CMD, BeaconRate) == 56, "start beacon rate");
STATIC_ASSERT (sizeof (ATH10K_WMI_VDEV_UP_CMD) == 16, "virtual-device up");
STATIC_ASSERT (sizeof (ATH10K_WMI_ID_PARAM_CMD) == 12, "id, parameter, value");
STATIC_ASSERT (sizeof (ATH10K_WMI_INSTALL_KEY_CMD) == 92, "install key");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_INSTALL_KEY_CMD, KeyLength) == 80, "install key length");
STATIC_ASSERT (sizeof (ATH10K_WMI_PEER_CREATE_CMD) == 16, "peer create");
STATIC_ASSERT (sizeof (ATH10K_WMI_PEER_DELETE_CMD) == 12, "peer delete");
STATIC_ASSERT (sizeof (ATH10K_WMI_PEER_SET_PARAM_CMD) == 20, "peer parameter");
STATIC_ASSERT (sizeof (ATH10K_WMI_PEER_ASSOC_CMD) == 76, "peer association");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_PEER_ASSOC_CMD, LegacyRateCount) == 68, "association rate counts");
STATIC_ASSERT (sizeof (ATH10K_WMI_VHT_RATE_SET) == 16, "VHT rate set");
STATIC_ASSERT (sizeof (ATH10K_WMI_1C005_WORDS) == 16, "command 0x1C005 words");
STATIC_ASSERT (sizeof (ATH10K_WMI_1C005_ADDRESS) == 16, "command 0x1C005 address");
// For the service-ready and ready events the size is the part the driver reads, which need not be
// the whole value the firmware sends.
STATIC_ASSERT (sizeof (ATH10K_WMI_SERVICE_READY_EVENT) == 60, "service-ready record read: 60 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_SERVICE_READY_EVENT, PhyCapability) == 28, "service ready word 7");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_SERVICE_READY_EVENT, MinTxPower) == 52, "service ready word 13");
STATIC_ASSERT (sizeof (ATH10K_WMI_HOST_MEM_REQ) == 16, "host-memory request");
STATIC_ASSERT (sizeof (ATH10K_WMI_READY_EVENT) == 36, "ready event read: 36 bytes");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_READY_EVENT, MacAddress) == 24, "ready MAC address");
STATIC_ASSERT (OFFSET_OF (ATH10K_WMI_READY_EVENT, Status) == 32, "ready status");
STATIC_ASSERT (sizeof (ATH10K_WMI_SCAN_EVENT) == 24, "scan event");
STATIC_ASSERT (sizeof (ATH10K_WMI_VDEV_START_RESP_EVENT) == 16, "start response");
STATIC_ASSERT (sizeof (ATH10K_WMI_MGMT_RX_HDR) == 24, "management receive header");

// ---------------------------------------------------------------------------
// Maps, operation table, argument records
// ---------------------------------------------------------------------------

/// Firmware command ids (0: not supported).
typedef struct {
  // The map separates the driver's name for a command from the id the firmware expects. An id must
  // fit in the 24 bits the message header gives it, and an entry of 0 makes the command's wrapper
  // return -45.
  UINT32  Init;
  UINT32  StartScan;
  UINT32  ScanChanList;
  UINT32  PdevSetParam;
  UINT32  Pdev4005;
  UINT32  VdevCreate;
  UINT32  VdevDelete;
  UINT32  VdevStart;
  UINT32  VdevUp;
  UINT32  VdevStop;
  UINT32  VdevDown;
  UINT32  VdevSetParam;
  UINT32  VdevInstallKey;
  UINT32  PeerCreate;
  UINT32  PeerDelete;
  UINT32  PeerSetParam;
  UINT32  PeerAssoc;
  UINT32  StaPsParam;
  UINT32  Vdev1C005;
} ATH10K_WMI_CMD_MAP;

/// Channel argument (one per channel, filled by the MAC layer).
typedef struct {
  // The flag bytes correspond to bits of Info in ATH10K_WMI_CHANNEL, but not in bit order: Passive
  // is bit 7, AdhocAllowed 8, HtAllowed 11, VhtAllowed 12, Ht40Plus 6 and Radar 10. There is no
  // field for BandCenter2.
  UINT32  Frequency;
  UINT32  BandCenter1;
  UINT8   Passive;
  UINT8   AdhocAllowed;
  UINT8   HtAllowed;
  UINT8   VhtAllowed;
  UINT8   Ht40Plus;
  UINT8   Radar;
  // A limit of 20 dBm is written as 40. The single byte on the wire ends at 255, or 127.5 dBm.
  UINT64  MinPower;          ///< units of 0.5 dBm
  UINT64  MaxPower;
  UINT64  MaxRegPower;
  UINT64  MaxAntennaGain;
  UINT32  PhyMode;
} ATH10K_WMI_CHANNEL_ARG;

// The arrays in ATH10K_WMI_SCAN_ARG have one element more than these limits, so a count of 65
// channels still fits the argument in memory, but it is over the limit and the builder refuses it.
#define ATH10K_WMI_SCAN_MAX_CHANNELS  64
#define ATH10K_WMI_SCAN_MAX_SSIDS     16
#define ATH10K_WMI_SCAN_MAX_BSSIDS    4
#define ATH10K_WMI_SCAN_MAX_IE        256

// Not a copy of the wire record: the reserved word is absent, and the SSID count comes before the
// BSSID count where the command has them the other way round. The builder has to move the later
// fields one by one.
typedef struct {
  UINT32  ScanId;
  UINT32  RequestId;
  UINT32  VdevId;
  UINT32  Priority;
  UINT32  NotifyFlags;
  UINT32  ActiveDwell;
  UINT32  PassiveDwell;
  UINT32  MinRest;
  UINT32  MaxRest;
  UINT32  RepeatProbeTime;
  UINT32  ProbeSpacing;
  UINT32  IdleTime;
  UINT32  MaxScanTime;
  UINT32  ProbeDelay;
  UINT32  ControlFlags;
  UINT32  ChannelCount;
  UINT32  Channels[ATH10K_WMI_SCAN_MAX_CHANNELS + 1];   ///< frequencies; the builder refuses more than 64
  UINT32  SsidCount;
  ATH10K_WMI_SSID  Ssids[ATH10K_WMI_SCAN_MAX_SSIDS + 1];
  UINT32  BssidCount;
  // Rows are 6 bytes here, while an address on the wire takes 8 with its padding, so the list
  // cannot be copied in one piece.
  UINT8   Bssids[ATH10K_WMI_SCAN_MAX_BSSIDS + 1][6];
  UINT32  IeLength;
  // A pointer, not a copy: IeLength bytes must stay valid at least until the builder has read
  // them.
  CONST UINT8  *Ie;
} ATH10K_WMI_SCAN_ARG;

// Bits for Flags in the virtual-device start argument. They can be combined; a hidden SSID with
// PMF is 3.
#define ATH10K_WMI_VDEV_START_HIDDEN_SSID  BIT0
#define ATH10K_WMI_VDEV_START_PMF          BIT1

typedef struct {
  UINT32                  VdevId;
  UINT32                  BeaconInterval;
  UINT32                  DtimPeriod;
  UINT32                  Flags;
  UINT32                  SsidLength;
  // The caller keeps ownership of these bytes. SsidLength must not exceed 32, the room the start
  // command has for the name.
  CONST UINT8             *Ssid;
  UINT32                  BeaconRate;
  UINT32                  BeaconPower;
  UINT32                  DisableAck;
  ATH10K_WMI_CHANNEL_ARG  Channel;
} ATH10K_WMI_VDEV_START_ARG;

// Key points at KeyLength bytes that belong to the caller and must remain readable while the
// command is built. Peer is a bare 6-byte address and gains its padding in the wire record.
typedef struct {
  UINT32       VdevId;
  UINT8        Peer[6];
  UINT32       KeyIndex;
  UINT32       KeyFlags;
  UINT32       Cipher;
  UINT32       KeyLength;
  CONST UINT8  *Key;
  UINT32       TxMicLength;
  UINT32       RxMicLength;
} ATH10K_WMI_INSTALL_KEY_ARG;

// Limit for each of the two rate lists. Both arrays have 129 elements, so the count has to be
// compared with this constant and not with the array size.
#define ATH10K_WMI_MAX_RATES  128

typedef struct {
  UINT8    Address[6];
  UINT32   VdevId;
  BOOLEAN  Reassociation;
  UINT32   AssociationId;
  UINT32   PeerFlags;
  UINT32   Capability;
  UINT32   ListenInterval;
  UINT32   HtCapability;
  UINT32   MaxMpdu;
  UINT32   MpduDensity;
  UINT32   RateCapability;
  UINT32   SpatialStreams;
  UINT32   VhtCapability;
  UINT32   PhyMode;
  UINT32   LegacyRateCount;
  UINT8    LegacyRates[ATH10K_WMI_MAX_RATES + 1];
  UINT32   HtRateCount;
  UINT8    HtRates[ATH10K_WMI_MAX_RATES + 1];
  // The type is packed, so the compiler may place it right after the 129-byte HtRates array at an
  // odd offset. Access its fields by name; a plain UINT32 pointer to them could be misaligned.
  ATH10K_WMI_VHT_RATE_SET  Vht;
} ATH10K_WMI_PEER_ASSOC_ARG;

// VdevId and the three Values make four words, the size of ATH10K_WMI_1C005_WORDS; the remaining
// fields correspond to ATH10K_WMI_1C005_ADDRESS.
typedef struct {
  UINT32  VdevId;
  UINT32  Values[3];
  UINT32  AddressWords[2];
  UINT8   Address[6];
} ATH10K_WMI_1C005_ARG;

/// Parsed events.
typedef struct {
  // The same six words in the same order as ATH10K_WMI_SCAN_EVENT, but in an ordinary aligned
  // struct instead of a packed one.
  UINT32  EventType;
  UINT32  Reason;
  UINT32  Frequency;
  UINT32  RequestId;
  UINT32  ScanId;
  UINT32  VdevId;
} ATH10K_WMI_SCAN_EVENT_ARG;

typedef struct {
  UINT32  Channel;
  UINT32  Snr;
  UINT32  Rate;
  UINT32  PhyMode;
  UINT32  BufferLength;
  UINT32  Status;
} ATH10K_WMI_MGMT_RX_ARG;

// Record and MemReqs are held by value, but ServiceBitmap is a bare pointer that this struct does
// not own. It is good only as long as the bytes it points at, so use the bitmap before that
// storage is released.
typedef struct {
  ATH10K_WMI_SERVICE_READY_EVENT  Record;
  CONST UINT8                     *ServiceBitmap;
  UINT32                          ServiceBitmapLength;
  UINT32                          MemReqCount;
  ATH10K_WMI_HOST_MEM_REQ         MemReqs[ATH10K_WMI_MAX_MEM_REQS];
} ATH10K_WMI_SERVICE_READY_ARG;

/// The values of the service-ready event kept in the adapter.
typedef struct {
  UINT32  MinTxPower;
  UINT32  MaxTxPower;
  UINT32  HtCapability;
  UINT32  VhtCapability;
  // Taken from Abi[0] of the event. A word of 0x01000000 gives major 1 and minor 0.
  UINT32  FirmwareVersionMajor;   ///< top 8 bits of word 1
  UINT32  FirmwareVersionMinor;   ///< low 24 bits
  // Taken from Abi[1]. A word of 53 has nothing in its upper half, so BuildMajor is 0.
  UINT32  BuildMajor;             ///< high 16 bits of word 2
  UINT32  BuildMinor;
  UINT32  PhyCapability;
  UINT32  NumRfChains;
  UINT32  TxChainMask;
  UINT32  RxChainMask;
} ATH10K_SERVICE_READY_VALUES;

// The driver's own record of a host-memory chunk, not the wire form with the similar name. Host is
// the processor's address and Bus the device's. Mapping and Pages are kept because
// Ath10kWmiFreeHostMemory has to unmap the memory and return it later.
typedef struct {
  VOID    *Host;
  UINT64  Bus;
  UINT32  Length;
  UINT32  RequestId;
  VOID    *Mapping;
  UINT32  Pages;
  UINT32  Reserved;
} ATH10K_HOST_MEM_CHUNK;


/// The version-4 operation table, slot by slot.
typedef struct {
  // Slots 2 to 6 parse an event buffer into a caller's record and return a status. The builders
  // from slot 7 on return a new message, and no builder is told the command id; that is supplied
  // when the message is sent.
  VOID                   (*EventReceive)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);                       // 0
  // No size is passed for HostMap, so the caller must provide ATH10K_HOST_SERVICE_WORDS words.
  // Length applies to the firmware's bitmap only.
  VOID                   (*ServiceMap)(CONST UINT8 *Bitmap, UINT32 Length, UINT32 *HostMap);                                  // 1
  INT32                  (*ParseScan)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_SCAN_EVENT_ARG *Arg);  // 2
  INT32                  (*ParseMgmtRx)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_MGMT_RX_ARG *Arg);   // 3
  INT32                  (*ParseVdevStartResp)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_VDEV_START_RESP_EVENT *Arg); // 4
  INT32                  (*ParseServiceReady)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_SERVICE_READY_ARG *Arg);  // 5
  INT32                  (*ParseReady)(ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, ATH10K_WMI_READY_EVENT *Arg);     // 6
  // Takes the firmware's parameter id, whereas the wrapper Ath10kWmiPdevSetParam takes an index.
  // The translation through the parameter map has to happen before this call. VdevSetParam in slot
  // 15 works the same way.
  ATH10K_BUFFER_RECORD  *(*PdevSetParam)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 ParamId, UINT32 Value);                      // 7
  ATH10K_BUFFER_RECORD  *(*Init)(ATH10K_ADAPTER_RECORD *Adapter);                                                             // 8
  ATH10K_BUFFER_RECORD  *(*StartScan)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_SCAN_ARG *Arg);                       // 9
  ATH10K_BUFFER_RECORD  *(*VdevCreate)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 Type, UINT32 Subtype, CONST UINT8 *Mac);  // 10
  ATH10K_BUFFER_RECORD  *(*VdevDelete)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);                                       // 11
  ATH10K_BUFFER_RECORD  *(*VdevStop)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);                                         // 12
  ATH10K_BUFFER_RECORD  *(*VdevUp)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 AssociationId, CONST UINT8 *Bssid); // 13
  ATH10K_BUFFER_RECORD  *(*VdevDown)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);                                         // 14
  ATH10K_BUFFER_RECORD  *(*VdevSetParam)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 ParamId, UINT32 Value);       // 15
  ATH10K_BUFFER_RECORD  *(*InstallKey)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_INSTALL_KEY_ARG *Arg);               // 16
  // Keeps its place although nothing calls it: without it PeerDelete would move from slot 18 to
  // 17, and every later slot would shift too.
  VOID                  *Builder199;                                                                                          // 17 (not called)
  ATH10K_BUFFER_RECORD  *(*PeerDelete)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address);                 // 18
  ATH10K_BUFFER_RECORD  *(*PeerSetParam)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address, UINT32 ParamId, UINT32 Value);  // 19
  ATH10K_BUFFER_RECORD  *(*PeerAssoc)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_PEER_ASSOC_ARG *Arg);                 // 20
  ATH10K_BUFFER_RECORD  *(*StaPsParam)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 ParamId, UINT32 Value);         // 21
  ATH10K_BUFFER_RECORD  *(*ScanChanList)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 Count, CONST ATH10K_WMI_CHANNEL_ARG *Channels);  // 22
  ATH10K_BUFFER_RECORD  *(*Pdev4005)(ATH10K_ADAPTER_RECORD *Adapter);                                                         // 23
  VOID                  *Builder121;                                                                                          // 24 (not called)
  ATH10K_BUFFER_RECORD  *(*Vdev1C005)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_1C005_ARG *Arg);                      // 25
  VOID                  *Builder207;                                                                                          // 26 (not called)
  ATH10K_BUFFER_RECORD  *(*VdevStart)(ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_VDEV_START_ARG *Arg);                 // 27
  ATH10K_BUFFER_RECORD  *(*PeerCreate)(ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address, UINT32 PeerType);  // 28
} ATH10K_WMI_OPS;
// Catches a slot that was added or dropped. Two slots that changed places leave the size the same
// and are not noticed here.
STATIC_ASSERT (sizeof (ATH10K_WMI_OPS) == 29 * sizeof (VOID *), "29 slots");

/// One TLV found by the parse: where its value is and how long it is.
typedef struct {
  // The entry points at the value and does not hold it, so the parsed message must outlive the
  // entries.
  CONST UINT8  *Value;
  UINT32       Length;
} ATH10K_WMI_TLV_ENTRY;

// AthWmi.cpp
INT32  Ath10kWmiAttach (ATH10K_ADAPTER_RECORD *Adapter);
// Builders obtain their message here and give the length alone; the command id is added to the
// picture only at Ath10kWmiCmdSend.
ATH10K_BUFFER_RECORD *Ath10kWmiAllocMessage (UINT32 Length);
INT32  Ath10kWmiCmdSend (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer, UINT32 CommandId);
ATH10K_WMI_TLV_ENTRY *Ath10kWmiTlvParse (CONST UINT8 *Data, UINT32 Length);
/// The WMI endpoint's receive handler.
VOID   Ath10kWmiEventReceive (ATH10K_ADAPTER_RECORD *Adapter, ATH10K_BUFFER_RECORD *Buffer);
/// Sends the init command (the core start's step after service ready).
INT32  Ath10kWmiCmdInit (ATH10K_ADAPTER_RECORD *Adapter);
/// Unmaps and returns the host-memory chunks the firmware asked for.
VOID   Ath10kWmiFreeHostMemory (ATH10K_ADAPTER_RECORD *Adapter);
// The host map has three 32-bit words, so a valid Bit runs from 0 to 95.
BOOLEAN Ath10kWmiHostService (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Bit);

// Command wrappers: 0, -45 when the operation or command is not available,
// -12 when the builder refuses its argument, or the send's error.
INT32  Ath10kWmiPdevSetParam (ATH10K_ADAPTER_RECORD *Adapter, UINT32 ParamIndex, UINT32 Value);
INT32  Ath10kWmiPdev4005 (ATH10K_ADAPTER_RECORD *Adapter);
// A result of 0 covers the sending only. The scan's progress and its end arrive later as scan
// events.
INT32  Ath10kWmiStartScan (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_SCAN_ARG *Arg);
INT32  Ath10kWmiScanChanList (ATH10K_ADAPTER_RECORD *Adapter, UINT32 Count, CONST ATH10K_WMI_CHANNEL_ARG *Channels);
INT32  Ath10kWmiVdevCreate (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 Type, UINT32 Subtype, CONST UINT8 *Mac);
INT32  Ath10kWmiVdevDelete (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);
// A result of 0 does not mean that the firmware accepted the start. That answer comes in event
// 0x5001, which has a Status word of its own.
INT32  Ath10kWmiVdevStart (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_VDEV_START_ARG *Arg);
INT32  Ath10kWmiVdevUp (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 AssociationId, CONST UINT8 *Bssid);
INT32  Ath10kWmiVdevDown (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);
// As with the start, the end of the operation is reported separately, by event 0x5002 with the
// virtual-device id.
INT32  Ath10kWmiVdevStop (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId);
// ParamIndex is the driver's own number and goes through the parameter map, so it must be below
// 128. Ath10kWmiPeerSetParam and Ath10kWmiStaPsParam instead take the firmware's id; passing one
// kind for the other would set a different parameter without a compiler error.
INT32  Ath10kWmiVdevSetParam (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 ParamIndex, UINT32 Value);
INT32  Ath10kWmiInstallKey (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_INSTALL_KEY_ARG *Arg);
INT32  Ath10kWmiPeerCreate (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address, UINT32 PeerType);
INT32  Ath10kWmiPeerDelete (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address);
INT32  Ath10kWmiPeerSetParam (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, CONST UINT8 *Address, UINT32 ParamId, UINT32 Value);
INT32  Ath10kWmiPeerAssoc (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_PEER_ASSOC_ARG *Arg);
INT32  Ath10kWmiStaPsParam (ATH10K_ADAPTER_RECORD *Adapter, UINT32 VdevId, UINT32 ParamId, UINT32 Value);
INT32  Ath10kWmiVdev1C005 (ATH10K_ADAPTER_RECORD *Adapter, CONST ATH10K_WMI_1C005_ARG *Arg);

// AthWmiTlv.cpp: the version-4 tables.
extern CONST ATH10K_WMI_OPS      gAth10kWmiTlvOps;
// Both command maps have the same type, as do both parameter maps, so code that looks up an id
// through a pointer works with either of the pair.
extern CONST ATH10K_WMI_CMD_MAP  gAth10kWmiTlvCmdMap;
extern CONST ATH10K_WMI_CMD_MAP  gAth10kWmiNoCmdMap;
extern CONST UINT32              gAth10kWmiTlvParamMap[ATH10K_WMI_PARAM_MAP_SIZE];
extern CONST UINT32              gAth10kWmiNoParamMap[ATH10K_WMI_PARAM_MAP_SIZE];

/// The signal level in dBm of an SNR the chip reports (the management
/// event's word, a receive descriptor's RSSI byte): the SNR less 95, held
/// to what an INT8 carries, whatever value the chip sent.
INT8 Ath10kSignalFromSnr (INT64 Snr);

/// The stopped event's virtual-device id (tag 41, one word): 0 or a
/// negative error number.
INT32 Ath10kTlvParseVdevStopped (ATH10K_BUFFER_RECORD *Buffer, UINT32 *VdevId);

#endif
