// The Atheros QCA9377 Wi-Fi chip (PCI 168C:0042, class 2) behind a
// FakePciController: its BAR 0 registers, its target processor's boot, its
// target memory and its eight copy engines.
//
// Registers (BAR 0, 32-bit):
//   0x80004 wake (1 before each access)      0x80008 bit 0: cold reset pulse
//   0x00800 reset control: bit 0 pulse = warm reset, a write with bit 6 set
//           restarts the target's boot      0x00850 bit 2 cleared by the host
//   0x008F0 chip id                          0x3A000 core control
//   0x3A008 interrupt enable                 0x3A00C interrupt cause (bit 10 + n: engine n)
//   0x3A014 interrupt clear (write 1s)       0x3A028 firmware indicator
//   0x34400 + 0x400 n: copy engine n (ring bases and sizes, control with
//           the maximum transfer, host interrupt enable, write and read indices)
// Rules:
//   - The firmware indicator's bit 1 (initialised) appears a settable virtual
//     time after each reset; an injected crash sets bit 0 instead; a gone
//     device reads all ones.  Each reset also clears the engines' registers
//     and drops their transfers in flight.
//   - A source ring is walked by DMA from its programmed base when the host
//     advances its write index: descriptors and gathered buffers are read,
//     the read index advances.  Destination buffers are filled in posting
//     order; their descriptor's count is written when a buffer is complete.
//   - An engine raises its cause bit only while its host interrupt enable
//     (bit 0) is set.
//   - Engine 7 copies between host and target memory: an address with bit 20
//     set that no live mapping covers is target address 0x400000 + its low
//     20 bits.  Target memory holds the host-interest area at 0x400800 and
//     the PCIe state record whose address is at 0x4008F8; the pipe table and
//     service map the host writes there route services to pipes.
//   - Violations (they fail the test): a ring used before its base and size
//     are set or with a size not a power of two, a write index that overruns
//     unconsumed entries, a transfer above the engine's control maximum.
//   - After each reset the target runs its boot loader (AthChipBootLoader.cpp):
//     BMI requests on pipe 0, responses on pipe 1, each request at its exact
//     size.  Done starts the firmware only with the generated image at the
//     load address, host-interest word 0x58 at 1 and the board data in
//     place; otherwise the firmware indicator shows a crash.
//   - The running firmware speaks HTC (AthChipHtc.cpp: ready, connect
//     service, credits per endpoint returned in trailers, setup complete) and
//     WMI-TLV (AthChipWmi.cpp: every command decoded by tag and length,
//     events built on request) and HTT (AthChipHtt.cpp: version answer,
//     receive ring configuration, receive buffers filled and indicated,
//     transmit frames fetched by DMA and put on the air, completions).
//   - The firmware keeps virtual devices, peers and keys (AthChipConnection.cpp):
//     protected host frames leave encrypted for their receiver, received
//     protected frames are decrypted with the peer's keys and reported with
//     their encryption type; host frames leave only on the started device's
//     channel.
//   - Start scan tunes across the listed frequencies in turn, each for its
//     dwell (the command's active dwell on a channel the channel list and
//     the scan leave active, else its passive dwell), and reports the scan
//     completed once the last dwell is over.  With an air attached it sends
//     a probe request for each SSID (a wildcard one without SSIDs, the
//     command's elements behind it) on each active channel and reports what
//     it hears: management frames as management-receive events, data frames
//     through HTT.  A reset, or the host's WMI service gone, ends the scan
//     without a word.
#ifndef EMULATOR_WIFI_ATH_CHIP_H_
#define EMULATOR_WIFI_ATH_CHIP_H_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <Machine/Device.h>
#include <VirtualClock.h>

#include "FakePciController.h"

namespace fwair {
class WifiAirMedium;
}

namespace fwemu {

class AthChip : public emu::RegionHandler, public fw::ClockListener {
public:
  static constexpr uint16_t kVendorId  = 0x168C;
  static constexpr uint16_t kDeviceId  = 0x0042;
  static constexpr uint64_t kBarSize   = 0x100000;
  static constexpr uint32_t kChipId    = 0x05020000;
  static constexpr unsigned kEngines   = 8;
  static constexpr uint32_t kTargetMemorySize = 0x500000;   // target addresses 0 .. 0x4FFFFF
  static constexpr uint32_t kTargetWindowBase = 0x400000;   // what engine 7's window reaches
  static constexpr uint32_t kHostInterest     = 0x400800;
  static constexpr uint32_t kBoardDataArea    = 0x4C0000;   // host-interest word 0x54
  static constexpr uint32_t kLoadAddress      = 0x1234;
  static constexpr uint32_t kTargetVersion    = 0x05020001;
  static constexpr uint32_t kPcieStateRecord  = 0x401000;   // where 0x4008F8 points
  static constexpr uint32_t kPipeConfigArea   = 0x402000;   // where the record's word 0 points
  static constexpr uint32_t kServiceMapArea   = 0x402400;   // where the record's word 4 points

  /// Attaches itself to BAR 0 of Pci and to the virtual clock.
  explicit AthChip (FakePciController &Pci);
  ~AthChip () override;

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;
  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;

  //
  // Faults a test can inject.
  //
  bool      ChipIdAllOnes      = false;   ///< 0x8F0 reads all ones
  bool      IndicatorAllOnes   = false;   ///< the firmware indicator reads all ones (device gone)
  bool      IndicatorNeverSet  = false;   ///< the target never reports itself initialised
  bool      CrashOnBoot        = false;   ///< the target reports a crash (bit 0) instead
  uint64_t  BootDelayNs        = 50ULL * 1000 * 1000;   ///< reset to initialised
  uint64_t  DiagDelayNs        = 0;       ///< engine 7 completes this long after its doorbell
  bool      DiagNeverCompletes = false;   ///< engine 7 never completes
  uint32_t  NextReceiveCount   = 0;       ///< non-zero: the next completed receive reports this count
  std::array<bool, kEngines>  StallSource {};   ///< engine n fetches nothing from its source ring (stalled) until ResumeSource
  int       ReportReadIndexOf  = -1;      ///< engine whose source read index reads as ReportedReadIndex (-1: none)
  uint32_t  ReportedReadIndex  = 0;       ///< what that engine's register 0x44 reads, whatever the engine has read
  uint32_t  TargetVersion      = kTargetVersion;   ///< reported by get target info
  uint32_t  TargetType         = 7;
  uint64_t  BmiLatencyNs       = 0;       ///< boot loader: request to response
  bool      BmiNeverAnswers    = false;
  std::map<uint32_t, size_t>  BmiShortAnswers;   ///< BMI command -> bytes its next answer carries (cut short)
  uint32_t  ExtendedBoardData  = 0;       ///< host-interest word 0xAC after each reset
  //
  // Firmware profile (HTC and WMI).
  //
  uint16_t  HtcCreditCount     = 32;      ///< the firmware's grant: enough for the interface set-up's burst of eight commands
  uint16_t  HtcCreditSize      = 1792;
  uint16_t  HtcMaxMessage      = 2048;    ///< answered in every connect-service response
  std::map<uint16_t, uint8_t>  ConnectStatus;   ///< service -> status answered (default 0)
  bool      ReturnCredits      = true;    ///< each credited message is answered by a credit report
  bool      AutoServiceReady   = true;    ///< setup complete is answered by the service-ready event
  bool      AutoReady          = true;    ///< init is answered by the ready event
  std::array<uint8_t, 6>  MacAddress = { 0x00, 0x03, 0x7F, 0x4A, 0x10, 0x27 };
  struct HostMemoryRequest {
    uint32_t  RequestId;
    uint32_t  UnitSize;
    uint32_t  Flags;
    uint32_t  Units;
  };
  struct ServiceReadyProfile {
    uint32_t  Abi[6]    = { 0x01000000, 0x00000267, 0x5F414351, 0x00004C4D, 0, 0 };   ///< record words 1-6
    uint32_t  PhyCapability = 3;       ///< bit 0 5 GHz, bit 1 2.4 GHz
    uint32_t  Chains    = 1;
    uint32_t  HtCapability  = 0x0000005B;
    uint32_t  VhtCapability = 0x339979B2;
    uint32_t  MinTxPower = 0;
    uint32_t  MaxTxPower = 63;
    std::vector<uint32_t>  Services = { 0, 1, 3, 4, 13, 30, 65 };   ///< firmware service numbers
    uint32_t  BitmapBytes = 128;
    std::vector<HostMemoryRequest>  HostMemory;
  } ServiceReady;

  //
  // Boot loader and firmware state tests assert on.
  //
  struct BmiRequest {
    uint32_t  Command;
    uint32_t  Address;
    uint32_t  Length;     ///< length field (read, write, compressed data), else 0
    size_t    Size;       ///< bytes of the whole request
  };
  const std::vector<BmiRequest> &BmiLog () const { return Bmi; }
  unsigned  OtpRuns        = 0;
  unsigned  FirmwareStarts = 0;
  bool      FirmwareRunning () const { return Running; }
  /// HTC as the firmware sees it.
  struct HtcEndpoint {
    uint16_t  Service      = 0;
    uint32_t  Granted      = 0;      ///< credits the host was given and did not spend
    uint32_t  Messages     = 0;
    uint8_t   NextSequence = 0;
    bool      CreditFlow   = false;
  };
  const std::map<uint8_t, HtcEndpoint> &HtcEndpoints () const { return Endpoints; }
  bool      HtcSetupComplete = false;
  /// A WMI command as decoded: id and its TLVs {tag, value} in order.
  struct WmiTlv {
    uint16_t              Tag;
    std::vector<uint8_t>  Value;
    uint32_t Word (size_t Index) const;
  };
  struct WmiCommand {
    uint32_t             Id;
    std::vector<WmiTlv>  Tlvs;
  };
  const std::vector<WmiCommand> &WmiCommands () const { return Commands; }
  /// The host-memory chunks of the init command, read through the mappings.
  struct HostChunk {
    uint32_t  RequestId;
    uint32_t  Bus;
    uint32_t  Length;
  };
  const std::vector<HostChunk> &InitChunks () const { return Chunks; }

  //
  // Messages the firmware sends (HTC header and, for events, the WMI header added).
  //
  void SendHtc (uint8_t Endpoint, const std::vector<uint8_t> &Payload, const std::vector<uint8_t> &Trailer = {});
  void SendWmiEvent (uint32_t Id, const std::vector<uint8_t> &Tlvs);
  static std::vector<uint8_t> Tlv (uint16_t Tag, const std::vector<uint8_t> &Value);
  static std::vector<uint8_t> Words (std::initializer_list<uint32_t> Values);
  void SendServiceReady ();
  void SendReady ();
  void SendScanEvent (uint32_t Type, uint32_t Frequency);
  void SendVdevStartResponse (uint32_t VdevId, uint32_t Status);
  void SendVdevStopped (uint32_t VdevId);
  void SendKeyInstalled ();
  void SendMgmtRx (uint32_t Channel, uint32_t Snr, uint32_t Status, const std::vector<uint8_t> &Frame);
  /// The endpoint the firmware gave a service (-1: not connected).
  int  EndpointOf (uint16_t Service) const;

  //
  // HTT (AthChipHtt.cpp).
  //
  uint8_t   HttMajor           = 3;       ///< the version answer
  uint8_t   HttMinor           = 0;
  bool      HttAnswersVersion  = true;
  /// How received frames are carried in the buffers (decapsulation format):
  /// 0 raw, 1 native Wi-Fi, 2 Ethernet, 3 802.3.
  uint8_t   HttRxFormat        = 1;
  bool      HttOffloaded       = false;   ///< in-order indications carry offloaded MSDUs
  bool      HttNativeQos       = false;   ///< native Wi-Fi MSDUs keep the QoS control (a 26-byte header, padded to 28)
  /// Transmit completions: 7 (list), 14 (single) or 0 (withheld).
  uint8_t   HttCompletion      = 7;
  struct HttRingConfig {
    uint32_t  IndexWordBus = 0;
    uint32_t  RingBus      = 0;
    uint16_t  RingLength   = 0;
    uint16_t  BufferSize   = 0;
    uint16_t  Flags        = 0;
    uint16_t  InitialIndex = 0;
    std::array<uint16_t, 10>  Offsets {};
  };
  unsigned  HttVersionRequests = 0;
  bool      HttConfigured      = false;
  HttRingConfig  HttRing;
  /// A transmit frame as the target decoded it.
  struct HttTxFrame {
    uint8_t               Mode;
    uint8_t               Flags;
    uint8_t               VdevId;
    uint8_t               Tid;
    uint16_t              MsduId;
    uint16_t              PeerId;
    uint16_t              OffChannel;
    uint32_t              PrefetchLength;
    std::vector<uint8_t>  Frame;       ///< read by DMA (the whole frame)
  };
  const std::vector<HttTxFrame> &HttTransmitted () const { return HttTx; }
  /// A frame the target receives, with what its descriptor reports.
  struct HttRxFrame {
    std::vector<uint8_t>  Frame;             ///< 802.11 frame
    int8_t                Signal     = -50;
    int16_t               RssiByte   = -1;      ///< the descriptor's RSSI byte when 0-255 (else Signal + 95)
    uint16_t              MsduLength = 0;       ///< non-zero: the MSDU length reported (else the MSDU's own)
    uint32_t              Timestamp  = 0;
    uint32_t              AttentionSet   = 0;   ///< attention bits added
    uint32_t              AttentionClear = 0;   ///< attention bits removed
    uint8_t               Encryption = 7;       ///< descriptor's encryption type (7 none)
  };
  /// Fills one posted buffer per frame and indicates them in one message
  /// (in-order when the firmware offers service 65): separate MPDUs, or one
  /// A-MSDU.  False when too few buffers are posted.
  bool HttDeliver (const std::vector<HttRxFrame> &Frames, bool Amsdu = false);
  /// Takes the next posted buffers in ring order (their bus addresses).
  std::vector<uint32_t> HttTakeBuffers (size_t Count);
  /// Buffers the host has posted that the target has not used.
  uint32_t HttPostedBuffers ();
  bool     InOrderIndications () const;
  void     SendHtt (const std::vector<uint8_t> &Message);
  std::vector<uint8_t> HttDescriptor (const HttRxFrame &Frame, size_t MsduLength, bool FirstMsdu, bool LastMsdu) const;
  std::vector<uint8_t> HttMsdu (const std::vector<uint8_t> &Frame) const;

  //
  // The firmware's connection state (AthChipConnection.cpp): virtual
  // devices, peers and keys as the WMI commands leave them.  Commands out
  // of order are violations; a down of a device that is not up is ignored.
  //
  using Mac = std::array<uint8_t, 6>;
  enum class VdevState { Created, Started, Up };
  struct Vdev {
    uint32_t   Type      = 0;
    uint32_t   Subtype   = 0;
    Mac        Address {};
    VdevState  State     = VdevState::Created;
    uint32_t   Frequency = 0;          ///< of the latest start
    uint32_t   PhyMode   = 0;          ///< channel PHY mode of the latest start
    uint32_t   Aid       = 0;
    Mac        Bssid {};
  };
  struct PeerAssoc {
    uint32_t              AssociationId  = 0;
    uint32_t              PeerFlags      = 0;
    uint32_t              Capability     = 0;
    uint32_t              ListenInterval = 0;
    uint32_t              HtCapability   = 0;
    uint32_t              MaxMpdu        = 0;
    uint32_t              MpduDensity    = 0;
    uint32_t              RateCapability = 0;
    uint32_t              SpatialStreams = 0;
    uint32_t              VhtCapability  = 0;
    uint32_t              PhyMode        = 0;
    std::vector<uint8_t>  LegacyRates;
    std::vector<uint8_t>  HtRates;
    std::array<uint32_t, 4>  Vht {};    ///< receive maximum, receive map, transmit maximum, transmit map
  };
  struct Peer {
    uint32_t   VdevId     = 0;
    uint32_t   Type       = 0;
    bool       Associated = false;
    PeerAssoc  Assoc;
    std::map<uint32_t, uint32_t>  Params;
  };
  struct Key {
    uint32_t              Flags    = 0;   ///< bit 0 group, bit 1 transmit default
    uint32_t              Cipher   = 0;   ///< 1 WEP, 2 TKIP, 4 CCMP
    std::vector<uint8_t>  Data;           ///< TKIP: key, transmit Michael key, receive Michael key
    uint32_t              TxMic    = 0;
    uint32_t              RxMic    = 0;
    uint64_t              TxCounter = 0;  ///< packet number / TSC / IV of frames the chip protects
  };
  /// Keys by peer address, key index and group flag.
  using KeyId = std::tuple<Mac, uint32_t, bool>;
  const std::map<uint32_t, Vdev> &Vdevs () const { return VdevTable; }
  const std::map<Mac, Peer> &Peers () const { return PeerTable; }
  const std::map<KeyId, Key> &Keys () const { return KeyTable; }
  /// Every connection command in order: "vdev create 0", "vdev start 0",
  /// "peer create", "peer assoc", "peer param 255", "vdev up 0",
  /// "key install 0", "key remove 0", "peer delete", "vdev down 0",
  /// "vdev stop 0", "vdev delete 0".
  std::vector<std::string>  ConnectionLog;
  /// Statuses the next starts are answered with (empty: 0); AnswerStarts
  /// false leaves starts unanswered.
  std::deque<uint32_t>  StartStatuses;
  bool                  AnswerStarts = true;
  /// False leaves stops unanswered (the device stops, no stopped event).
  bool                  AnswerStops = true;
  /// False: commands are only decoded (for tests that send them one by one).
  bool                  KeepConnections = true;
  /// The next received protected frame fails its check: its ICV or CCM tag
  /// (decryption error, bit 29), or its TKIP Michael MIC (bit 28).
  bool                  NextRxDecryptError = false;
  bool                  NextRxMicError     = false;
  /// Frames the chip did not put on the air: no started device, or a
  /// protected frame without a key for its receiver.
  unsigned              TxDropped = 0;

  //
  // The air (scans, transmitted frames, frames heard).
  //
  void      AttachAir (fwair::WifiAirMedium *Medium);
  uint16_t  TunedFrequency     = 2412;
  std::vector<uint16_t>  ScannedFrequencies;
  unsigned  ProbeRequestsSent  = 0;
  bool      Scanning () const { return Scan.Running; }

  //
  // What tests assert on.
  //
  unsigned  ColdResets = 0;
  unsigned  WarmResets = 0;
  uint32_t  Register (uint32_t Offset) const;
  uint32_t  TargetWord (uint32_t Address) const;
  std::vector<uint8_t> TargetBytes (uint32_t Address, size_t Length) const;
  /// Lengths of the host-to-target copies engine 7 made, in order.
  const std::vector<uint32_t> &DiagWrites () const { return DiagWriteLengths; }
  /// Messages the host sent on engine n's source ring (gathered items joined).
  struct Message {
    std::vector<uint8_t>  Data;
    uint16_t              TransferId;
  };
  const std::vector<Message> &Sent (unsigned Engine) const { return Engines[Engine].Sent; }
  /// Hands a target-to-host message to engine n (queued until a buffer is posted).
  void Deliver (unsigned Engine, const std::vector<uint8_t> &Data);
  /// A stalled engine n resumes and fetches what the host has posted.
  void ResumeSource (unsigned Engine);
  /// Destination buffers the host has posted and the target not yet filled.
  uint32_t PostedBuffers (unsigned Engine) const;
  /// The pipe the host's service map routes a service to (-1: none).
  int PipeForService (uint32_t Service, uint32_t Direction) const;
  /// Host reads and writes of one register since the chip was made.
  uint64_t Reads (uint32_t Offset) const { auto It = ReadCount.find (Offset); return (It == ReadCount.end ()) ? 0 : It->second; }
  uint64_t Writes (uint32_t Offset) const { auto It = WriteCount.find (Offset); return (It == WriteCount.end ()) ? 0 : It->second; }
  bool InterruptPending (unsigned Engine) const { return (Cause & (1u << (10 + Engine))) != 0; }

  const std::vector<std::string> &Violations () const { return Broken; }
  bool FailTestOnViolation = true;

private:
  struct Engine {
    uint32_t  Regs[0x54 / 4] = {};
    std::vector<Message>              Sent;
    std::deque<std::vector<uint8_t>>  Pending;   ///< target-to-host messages waiting for a buffer
    std::vector<uint8_t>              Gather;    ///< items of a message not complete yet
  };

  FakePciController         &Pci;
  std::vector<uint32_t>     Registers;
  std::vector<uint8_t>      Target;
  std::array<Engine, kEngines>  Engines;
  uint32_t                  Indicator   = 0;
  bool                      Booting     = false;
  uint64_t                  BootDoneNs  = 0;
  uint32_t                  Cause       = 0;
  uint64_t                  DiagDueNs   = UINT64_MAX;
  struct Answer {
    uint64_t              DueNs;
    std::vector<uint8_t>  Data;
  };
  std::deque<Answer>        BmiAnswers;
  uint32_t                  BmiAnswering = 0;   ///< the command being answered
  std::vector<BmiRequest>   Bmi;
  uint32_t                  StreamAddress = 0;
  bool                      Running       = false;
  std::map<uint8_t, HtcEndpoint>  Endpoints;
  uint8_t                   NextEndpoint  = 1;
  std::vector<WmiCommand>   Commands;
  std::vector<HostChunk>    Chunks;
  std::vector<HttTxFrame>   HttTx;
  uint32_t                  HttReadIndex = 0;
  fwair::WifiAirMedium      *Air = nullptr;
  /// The scan the firmware runs: its channels, what it probes for, the
  /// dwells, the next channel and when the current dwell ends.
  struct ScanRun {
    bool                      Running = false;
    std::vector<uint16_t>     Frequencies;
    std::vector<std::string>  Ssids;
    std::vector<uint8_t>      Elements;
    uint32_t                  ActiveDwellMs  = 0;
    uint32_t                  PassiveDwellMs = 0;
    bool                      Passive = false;
    size_t                    Next    = 0;
    uint64_t                  DueNs   = UINT64_MAX;
    uint16_t                  Home    = 0;
  } Scan;
  std::map<uint16_t, bool>  PassiveChannels;   ///< by frequency, from the latest channel list
  uint16_t                  ProbeSequence = 0;
  std::map<uint32_t, Vdev>  VdevTable;
  std::map<Mac, Peer>       PeerTable;
  std::map<KeyId, Key>      KeyTable;
  std::vector<uint32_t>     DiagWriteLengths;
  std::vector<std::string>  Broken;
  std::map<uint32_t, uint64_t>  ReadCount;
  std::map<uint32_t, uint64_t>  WriteCount;

  uint32_t &Reg (uint32_t Offset) { return Registers[Offset / 4]; }
  uint32_t  Reg (uint32_t Offset) const { return Registers[Offset / 4]; }
  void      Violation (const std::string &What);
  void      PowerOnTargetMemory ();
  void      StartBoot ();
  void      ResetEngines ();
  uint32_t  ReadIndicator ();

  // Copy engines (AthChipCopyEngines.cpp).
  uint32_t  &EngineReg (unsigned Id, uint32_t Register) { return Engines[Id].Regs[Register / 4]; }
  bool      RingUsable (unsigned Id, bool Source);
  void      EngineWrite (unsigned Id, uint32_t Register, uint32_t Value);
  void      WalkSourceRing (unsigned Id);
  void      FillDestination (unsigned Id);
  void      RunDiagnostic ();
  bool      CopyOut (uint32_t Address, void *Data, size_t Length);
  bool      CopyIn (uint32_t Address, const void *Data, size_t Length);
  void      RaiseInterrupt (unsigned Id);
  void      HostMessage (unsigned Id, const std::vector<uint8_t> &Data);

  // Boot loader (AthChipBootLoader.cpp).
  void      BootLoaderRequest (const std::vector<uint8_t> &Data);
  void      BootLoaderAnswer (const std::vector<uint8_t> &Data);
  void      RunBmiAnswers (uint64_t NowNs);
  bool      TargetHolds (uint32_t Address, const std::vector<uint8_t> &Bytes) const;
  void      StartFirmware ();

  // HTC and WMI (AthChipHtc.cpp, AthChipWmi.cpp).
  void      HtcReceive (unsigned Id, const std::vector<uint8_t> &Data);
  void      HtcControl (const std::vector<uint8_t> &Payload);
  void      WmiReceive (const std::vector<uint8_t> &Payload);
  void      HttReceive (const std::vector<uint8_t> &Payload);
  void      HttTransmit (const std::vector<uint8_t> &Payload);
  void      StartScan (const WmiCommand &Command);
  void      ScanNextChannel ();
  void      SendProbeRequest (uint16_t Frequency, const std::string &Ssid);
  void      Connection (const WmiCommand &Command);
  bool      ProtectForAir (std::vector<uint8_t> &Frame);
  bool      UnprotectFromAir (HttRxFrame &Rx);
  const Vdev *StartedVdev () const;
  void      Hear (const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal);
};

}  // namespace fwemu

#endif
