// The emulated Intel Wi-Fi chip (8086:24FD) behind its PCIe transport.
//
// Register map and rules, block by block (one source file each):
//  - Control (IwlChipControl.cpp): hardware interface configuration 0x000
//    (NIC ready, bit 22, reads back set after 0, N or no prepare passes of
//    bit 27), reset 0x020 (stop master bit 9 -> master disabled bit 8 after
//    a latency; software reset bit 7 resets the chip; processor reset bit 0),
//    general control 0x024 (MAC clock ready, bit 0, a latency after
//    initialisation done (bit 2) or an access request (bit 3); bit 27 the
//    radio switch), interrupt cause 0x008 and DMA status 0x010 (write 1 to
//    clear), mask 0x00C.  Registers from 0x400 up answer only while the MAC
//    clock is ready and (all but the transmit doorbell 0x460) the MAC
//    access request is held: otherwise they read 0xA5A5A5A5 and writes are
//    lost.
//  - Periphery (IwlChipPeriphery.cpp): the 20-bit periphery window
//    (0x444/0x44C write, 0x448/0x450 read), the device-memory window
//    (0x410/0x418 write, 0x40C/0x41C read, auto-incrementing), scheduler
//    memory and the queue registers; the forced firmware interrupt.
//  - Loader (IwlChipLoader.cpp): service DMA channel 9 copies a chunk of
//    host memory into device memory (cause bit 27); a released processor
//    with a complete load status boots an image only when every section of
//    it arrived intact at its offset, then sends the alive notification
//    (cause bit 0); otherwise nothing happens.  Family 16 releases through
//    periphery 0x300C and load status 0x1AF0; family 15 through reset 0x020
//    (plain and secure runs).
//  - Scheduler (IwlChipScheduler.cpp): a write to 0x460 lets the scheduler
//    walk the queue's TFDs up to that index (active queues only, 1-20 TBs,
//    36-bit addresses), check byte-count entries of data queues, pass
//    commands to the firmware side and frames to the sink.  A frame's
//    first two TBs are its command's: the transmit command and the frame's
//    whole 802.11 header, which the chip reads from there alone.
//  - Receive (IwlChipReceive.cpp): fills the buffers the host posted up to
//    the write pointer it told (0x1BC8), packets at 64-byte steps and the
//    0x55550000 end mark, writes the closed count as a 12-bit counter into
//    the status page, raises cause bit 31; holds packets while no buffer is
//    free.
//  - Firmware side (IwlChipFirmware.cpp): answers commands as scripted
//    (status 0, late, never, hardware error), answers frames with transmit
//    responses, and sends what tests inject.  The INIT image answers
//    NVM_ACCESS_CMD from the chip's NVM (a section it lacks gets a non-zero
//    status), checks TX_ANT_CONFIGURATION_CMD and PHY_CONFIGURATION_CMD
//    against the firmware file, and after the PHY configuration reports its
//    calibration results (0x6B), several to a receive page.  The chip's own
//    MAC address is in periphery 0xA03080/0xA03084.
// Doorbells act later in virtual time, never inside the register write.
// Every DMA goes through the port the test attaches (the PCI controller).
#ifndef EMULATOR_INTEL_WIFI_IWL_CHIP_H_
#define EMULATOR_INTEL_WIFI_IWL_CHIP_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Uefi.h>
#include <IndustryStandard/IwlFirmwareApi.h>
#include <Machine/Device.h>
#include <VirtualClock.h>
#include <IntelWifi/IwlFirmwareGenerator.h>
#include <IntelWifi/IwlNvmGenerator.h>

namespace fwair {
class WifiAirMedium;
}

namespace fwemu {

// The chip's way to host memory: bus addresses as the PCI controller maps them.
class IwlDmaPort {
public:
  virtual ~IwlDmaPort () = default;
  virtual bool DmaRead (uint64_t BusAddress, void *Buffer, size_t Size)        = 0;
  virtual bool DmaWrite (uint64_t BusAddress, const void *Buffer, size_t Size) = 0;
};

class IwlChip;

class IwlChipControl {
public:
  explicit IwlChipControl (IwlChip &Chip) : Chip (Chip) {}
  void     Reset ();
  uint32_t Read (uint32_t Offset);
  void     Write (uint32_t Offset, uint32_t Value);
  bool     ClockReady ();
  bool     Reachable (uint32_t Offset);   // a clocked register without the access request is not
  void     RaiseInterrupt (uint32_t Causes) { Cause |= Causes; }

  uint32_t  Cause        = 0;
  uint32_t  DmaStatus    = 0;
  uint32_t  Mask         = 0;
  uint32_t  HwIfConfig   = 0;
  uint32_t  ResetReg     = 0;
  uint32_t  GpCntrl      = 0;
  uint32_t  PreparePasses = 0;
  bool      RadioOn      = true;
  bool      ProcessorHeld = true;
  uint64_t  ClockRequestedAt = 0;
  uint64_t  MasterStopAt     = 0;
  uint64_t  UngrantedAccesses = 0;     // clocked registers read or written without the access request
  std::map<uint32_t, uint32_t>  Plain;     // registers that only hold a value
  std::vector<uint32_t>         CauseWrites;   // every value written to the cause register

private:
  IwlChip &Chip;
};

class IwlChipPeriphery {
public:
  explicit IwlChipPeriphery (IwlChip &Chip) : Chip (Chip) {}
  void     Reset ();
  uint32_t Read (uint32_t Offset);
  void     Write (uint32_t Offset, uint32_t Value);
  uint32_t ReadPeriphery (uint32_t Address);
  void     WritePeriphery (uint32_t Address, uint32_t Value);

  uint32_t  ReadMemory32 (uint32_t Address) const;
  void      WriteMemory32 (uint32_t Address, uint32_t Value);
  void      WriteMemory (uint32_t Address, const uint8_t *Bytes, size_t Size);
  bool      MemoryEquals (uint32_t Address, const std::vector<uint8_t> &Bytes) const;

  std::map<uint32_t, uint32_t>                  Registers;   // by 20-bit address
  std::map<uint32_t, std::array<uint8_t, 4096>> Memory;      // device memory by page
  uint32_t  WindowReadAddress  = 0;
  uint32_t  WindowWriteAddress = 0;
  uint32_t  MemoryReadAddress  = 0;
  uint32_t  MemoryWriteAddress = 0;
  uint64_t  ForcedInterrupts   = 0;

private:
  void QueueActivated (uint32_t Queue, uint32_t Status);
  IwlChip &Chip;
};

class IwlChipLoader {
public:
  explicit IwlChipLoader (IwlChip &Chip) : Chip (Chip) {}
  void     Reset ();
  void     Write (uint32_t Offset, uint32_t Value);
  uint32_t Read (uint32_t Offset);
  void     ProcessorReleased ();     // family 15: reset released; family 16: load status complete

  struct Chunk {
    uint32_t  DeviceAddress;
    uint32_t  Length;
    uint32_t  SecureStatus;   // periphery 0x1E70 as the chunk was copied
  };
  std::vector<Chunk>  Chunks;        // every chunk copied, in order
  std::map<uint32_t, uint32_t> Registers;
  uint32_t    LoadStatus = 0;
  std::array<uint32_t, 2> LoadBits {};  // sections marked loaded, per processor (family 16)
  std::string Booted;                 // name of the image running, or empty
  uint64_t    BootAttempts = 0;

private:
  void RunChunk ();
  void Boot ();
  void SectionMarked (uint32_t Value);
  IwlChip &Chip;
};

class IwlChipScheduler {
public:
  explicit IwlChipScheduler (IwlChip &Chip) : Chip (Chip) {}
  void     Reset ();
  void     Write (uint32_t Offset, uint32_t Value);
  uint32_t Read (uint32_t Offset);
  void     Walk (uint32_t Queue);
  // The FIFO an active queue feeds, -1 for an inactive queue.
  int      QueueFifo (uint32_t Queue) const;

  std::array<uint32_t, 20> RingBase {};      // register values (address shr 8)
  std::array<uint32_t, 20> WritePointer {};
  // RA/TID map entry (station shl 4 + TID) of each aggregation queue as it
  // was enabled; -1 for other queues.
  std::array<int32_t, 20> RaTid {};
  std::map<uint32_t, uint32_t> Registers;
  uint64_t  CommandsSeen = 0;
  uint64_t  FramesSeen   = 0;

private:
  IwlChip &Chip;
};

class IwlChipReceive {
public:
  explicit IwlChipReceive (IwlChip &Chip) : Chip (Chip) {}
  void     Reset ();
  void     Write (uint32_t Offset, uint32_t Value);
  uint32_t Read (uint32_t Offset);
  void     Deliver ();

  uint32_t  Config       = 0;
  uint32_t  RingBase     = 0;     // register value (address shr 8)
  uint32_t  StatusBase   = 0;     // register value (address shr 4)
  uint32_t  WritePointer = 0;     // as told by the host
  uint32_t  NextBuffer   = 0;     // ring index of the next buffer to fill
  uint32_t  ClosedCount  = 0;     // 12-bit counter written to the status page
  uint64_t  PagesFilled  = 0;
  uint64_t  HeldPasses   = 0;     // deliveries that found no free buffer
  std::deque<std::vector<uint8_t>> Pending;      // packets (header included)
  std::deque<std::vector<uint8_t>> RawPages;     // whole pages from tests

private:
  IwlChip &Chip;
};

class IwlChipFirmware {
public:
  // RadioSwitchOff: the user throws the radio switch off as the command arrives, and it is never answered.
  enum class Answer { Ok, Late, Never, HardwareError, RadioSwitchOff };

  explicit IwlChipFirmware (IwlChip &Chip) : Chip (Chip) {}
  void Reset ();
  void Command (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload);
  // A frame's TBs joined; the first CommandBytes of them are the command's TBs.
  void Frame (uint32_t Queue, uint32_t Index, const std::vector<uint8_t> &Bytes, size_t CommandBytes);
  void Alive ();

  struct Script {
    Answer                Kind = Answer::Ok;
    uint64_t              DelayNs = 0;           // for Late
    std::vector<uint8_t>  Payload { 0, 0, 0, 0 };
  };
  std::map<uint8_t, Script>  Scripts;            // by command id; others answer Ok

  struct Received {
    uint8_t               Id;
    uint16_t              Sequence;
    std::vector<uint8_t>  Payload;
  };
  uint16_t                          AliveStatus = IWL_ALIVE_STATUS_OK;   // what the alive notification reports
  std::vector<Received>             Commands;     // commands the firmware got
  std::vector<std::vector<uint8_t>> Frames;       // frames the sink got (transmit command included)

  //
  // The INIT image (settings survive a chip reset; the records are the test's).
  //
  std::map<uint16_t, std::vector<uint8_t>> Nvm = BuildIwl8265Nvm ();            // sections by number
  std::vector<std::vector<uint8_t>>        Calibrations = BuildIwl8265Calibrations ();  // {type, length, data} each
  uint32_t  ExpectedTxAntennas = (kIwl8265PhyConfig >> 16) & 0xF;
  std::array<uint32_t, 3> ExpectedPhyConfiguration { kIwl8265PhyConfig, 0x1F + 1, 0x3F00 + 1 };
  struct NvmRequest {
    uint8_t   Operation;
    uint8_t   Target;
    uint16_t  Section;
    uint16_t  Offset;
    uint16_t  Length;
  };
  std::vector<NvmRequest>             NvmRequests;
  std::map<uint16_t, uint16_t>        NvmClaimedLengths;   // section -> length its answers claim (the bytes carried stay the section's)
  std::vector<uint32_t>               TxAntennaCommands;
  std::vector<std::array<uint32_t, 3>> PhyConfigurations;
  uint64_t                            CalibrationsSent = 0;

  //
  // The runtime image: it needs every calibration result of the INIT run
  // back (PHY_DB_CMD, byte for byte) before its PHY configuration, else it
  // reports a firmware error instead of an answer; then it takes the
  // auxiliary station (ADD_STA) and PHY contexts, and sends statistics.
  //
  std::vector<std::vector<uint8_t>>  PhyDb;                 // PHY_DB_CMD payloads since the runtime booted
  bool                               PhyDbComplete () const;
  uint32_t                           AddStationStatus = IWL_ADD_STA_SUCCESS;
  std::vector<std::vector<uint8_t>>  StationCommands;       // ADD_STA payloads
  struct PhyContext {
    uint32_t  Action   = 0;
    uint8_t   Band     = 0;
    uint8_t   Channel  = 0;
    uint8_t   Width    = 0;
    uint8_t   Position = 0;
    uint32_t  TxChains = 0;
    uint32_t  RxChains = 0;
  };
  std::map<uint32_t, PhyContext>     PhyContexts;           // by id (colour left out)
  uint64_t                           StatisticsPeriodNs = 500 * fw::kNsPerMs;
  uint64_t                           StatisticsSent     = 0;

  // Transmit responses: count, status and length as a test sets them.
  uint8_t   TxResponseFrames = 1;
  uint16_t  TxResponseStatus = IWL_TX_STATUS_SUCCESS;
  size_t    TxResponseLength = 44;

private:
  bool InitCommand (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload);
  bool RuntimeCommand (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload);
  void Statistics ();
  IwlChip &Chip;
};

// The runtime image's interfaces and stations (IwlChipMac.cpp): MAC
// contexts, bindings of MAC contexts to PHY contexts, time quotas, time
// events, stations, keys and link-quality tables.  Commands that name an
// unknown id, or add an id twice, are violations and get a failure status
// where the command is answered with one.  A time event of a MAC context
// is active for its duration from when it was asked for; before its MAC
// context is associated (an association id in the context) the radio
// sends frames to its BSS only inside such an event; the others stay in
// their queue until a TXPATH_FLUSH of that queue drops them.
class IwlChipMac {
public:
  explicit IwlChipMac (IwlChip &Chip) : Chip (Chip) {}
  void Clear ();     // the runtime image starts with no interface or station
  bool Command (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload);

  struct TimeEvent {
    uint32_t                MacId;
    uint32_t                UniqueId;
    uint64_t                StartNs;
    uint64_t                EndNs;
    size_t                  Size;          // 36 (version 2) or 56
    IWL_TIME_EVENT_COMMAND  Command;       // the fields, from either layout
  };
  struct Station {
    IWL_ADD_STA_COMMAND  Added;            // the add's fields
    uint32_t             Flags = 0;        // as the last add or modify set them
    uint32_t             FlagsMask = 0;
    uint64_t             Modifies = 0;     // association and later modifies
    size_t               Size = 0;         // 44 or 104
  };
  struct Key {
    uint8_t                  StationId = 0;
    uint8_t                  Offset = 0;
    uint16_t                 Flags = 0;
    std::array<uint8_t, 32>  Bytes {};
    uint32_t                 TkipIv32 = 0;
    std::array<uint16_t, 5>  TkipPhase1 {};
    uint8_t                  Command = 0;  // ADD_STA_KEY or the older ADD_STA
    uint64_t                 Installed = 0;  // the install's number: a station's newest key of a key id is the one used
  };

  std::map<uint32_t, IWL_MAC_CONTEXT_COMMAND>  MacContexts;   // by MAC id
  std::map<uint32_t, std::vector<uint32_t>>    Bindings;      // by PHY context id: MAC words
  std::vector<IWL_TIME_QUOTA_COMMAND>          Quotas;        // every quota command
  std::vector<TimeEvent>                       TimeEvents;
  std::map<uint8_t, Station>                   Stations;      // by station id
  std::map<uint8_t, Key>                       Keys;          // by key offset
  std::map<uint32_t, IWL_LQ_COMMAND>           LinkQuality;   // by station id (a 4-byte key keeps the packed table aligned)
  std::vector<uint32_t>                        Flushes;       // queue masks
  std::vector<IWL_MCAST_FILTER_COMMAND>        MulticastFilters;
  std::vector<IWL_BEACON_FILTER_COMMAND>       BeaconFilters;
  std::vector<IWL_MGMT_MCAST_KEY_COMMAND>      ManagementKeyRemovals;
  std::vector<uint8_t>                         Log;           // ids of these commands in order
  uint64_t                                     KeyInstalls = 0;
  size_t                                       KeySlots = 16;      // keys the firmware's table holds
  uint32_t                                     KeyStatus = IWL_ADD_STA_SUCCESS;   // the answer to a key the table takes
  size_t                                       StatusLength = 4;   // bytes of a status answer (malformed when not 4)
  uint64_t                                     KeysRefused = 0;    // keys refused for want of a slot
  bool                                         RefuseKeyRemovals = false;   // key removals are answered with a failure and the key stays
  bool                                         RadioSwitchOffAtKey = false;   // the user throws the radio switch off as the next key arrives (it is still answered)
  bool                                         KeyUnansweredAtSwitch = false;   // with RadioSwitchOffAtKey: that key is never answered
  uint32_t                                     NextUniqueId = 0x100;

  // Whether the radio may send a frame to Destination now.
  bool MaySend (const std::vector<uint8_t> &Frame) const;
  // The station of an address (the add's address), or nullptr.
  const Station *StationOf (const uint8_t Address[6]) const;
  // The key of a station and key id (receive) or offset, or nullptr; of
  // two keys of one id, the one installed last.
  const Key *KeyFor (uint8_t StationId, uint32_t KeyId, bool Group) const;

private:
  bool StationCommand (uint16_t Sequence, const std::vector<uint8_t> &Payload);
  bool KeyAnswerWithheld = false;   // the key just decoded goes unanswered
  // False when the key is refused (a violation, or no free slot).
  bool KeyCommand (uint8_t Id, uint8_t StationId, uint8_t Offset, uint16_t Flags, const uint8_t *Bytes,
                   uint32_t Iv32, const uint16_t *Phase1);
  void Status (uint8_t Id, uint16_t Sequence, uint32_t Value);
  IwlChip &Chip;
};

// The radio of the runtime image on an emulated air: scans (command 0x51)
// visit their channels for the dwell time, probe when SSIDs are given and
// hear beacons and probe responses; frames for the chip's address or a
// group address arrive as receive PHY information (0xC0) and MPDU (0xC1);
// transmit commands are decoded and their frames go on the air.  Outside a
// scan the radio listens on PHY context 0's channel.
class IwlChipRadio {
public:
  explicit IwlChipRadio (IwlChip &Chip) : Chip (Chip) {}
  void Attach (fwair::WifiAirMedium *Medium);
  void Reset ();
  void Scan (const std::vector<uint8_t> &Command);
  // A transmit command with its frame (the scheduler's bytes, the first
  // CommandBytes from the command's TBs); true when decoded.
  // Outcome: whether it went on the air, at which rate, after how many failed tries.
  struct TxOutcome {
    bool      Sent = false;
    uint32_t  RateWord = 0;
    uint8_t   Retries = 0;
  };
  bool Transmit (uint32_t Queue, const std::vector<uint8_t> &Bytes, size_t CommandBytes, TxOutcome &Outcome);
  // What the radio hears from the air (frame, frequency, dBm).
  void Hear (const std::vector<uint8_t> &Frame, uint16_t Frequency, int8_t Signal);
  // A frame delivered as the chip does, with the given receive status and
  // PHY information (a test's own, or the radio's for Signal).
  void Deliver (const std::vector<uint8_t> &Frame, uint32_t Status, const IWL_RX_PHY_INFO &Phy);
  IWL_RX_PHY_INFO PhyInfo (uint16_t Frequency, int8_t Signal) const;
  uint16_t ListenFrequency () const;

  struct ScanRecord {
    uint32_t               Length = 0;
    uint8_t                ChannelCount = 0;
    uint8_t                ActiveDwell = 0;
    uint8_t                PassiveDwell = 0;
    uint32_t               Flags = 0;
    std::vector<std::string> Ssids;              // slots in command order
    std::vector<uint16_t>  Channels;
    std::vector<uint32_t>  ChannelFlags;
    std::vector<std::array<uint16_t, 2>> Segments;   // probe description (offset, length)
    std::vector<uint8_t>   Probe;                // the 512-byte probe buffer
  };
  std::vector<ScanRecord>  Scans;
  bool                     Scanning = false;
  uint64_t                 ScansCompleted = 0;

  struct SentFrame {
    uint32_t              Queue;
    IWL_TX_COMMAND        Command;
    std::vector<uint8_t>  Frame;                 // as it went on the air
    uint32_t              RateWord = 0;          // the rate it went at
    uint8_t               Retries = 0;
  };
  std::vector<SentFrame>   Sent;
  std::vector<SentFrame>   Held;                 // frames to a BSS outside any time event (not sent)
  std::vector<SentFrame>   Flushed;              // held frames a TXPATH_FLUSH of their queue dropped
  std::vector<SentFrame>   Failed;               // every try of the table above the rate ceiling
  // Rate ceiling of the link to a peer (bit rate in 100 kbit/s): tries at
  // faster rates are not acknowledged.
  std::map<std::array<uint8_t, 6>, uint32_t>  RateCeiling;
  // Bit rate (100 kbit/s) of a rate word at 20 MHz.
  static uint32_t Bitrate (uint32_t RateWord);
  uint64_t                 Undecryptable = 0;    // protected frames heard without a key that opens them
  uint64_t                 Heard = 0;            // frames delivered to the host
  uint32_t                 RxStatus = IWL_RX_STATUS_CRC_OK | IWL_RX_STATUS_NO_OVERRUN;

private:
  void Visit (size_t Scan, size_t Channel);
  void Protect (SentFrame &Frame);
  bool Unprotect (std::vector<uint8_t> &Frame, uint32_t &Status) const;
  uint64_t              TxPn = 0;
  IwlChip               &Chip;
  fwair::WifiAirMedium  *Air = nullptr;
  uint16_t              ScanFrequency = 0;
};

class IwlChip : public fw::ClockListener, public emu::RegionHandler {
public:
  IwlChip ();
  ~IwlChip () override;
  IwlChip (const IwlChip &)            = delete;
  IwlChip &operator= (const IwlChip &) = delete;

  void AttachDma (IwlDmaPort *Port) { Dma = Port; }

  // BAR 0.
  uint32_t Read32 (uint32_t Offset);
  void     Write32 (uint32_t Offset, uint32_t Value);
  void     Write8 (uint32_t Offset, uint8_t Value);
  // emu::RegionHandler (BAR 0 of the PCI controller; Width in bytes).
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  // Power-on state of every block.
  void Reset ();

  //
  // Settings a test may change (before or between runs).
  //
  uint32_t  Family           = 16;
  uint32_t  CommandQueue     = 9;
  bool      ByteCountInDwords = true;
  int       ReadyAfterPrepares = 0;          // prepare passes before NIC ready; -1: never
  uint64_t  ClockLatencyNs   = 20 * fw::kNsPerUs;
  uint64_t  MasterStopLatencyNs = 5 * fw::kNsPerUs;
  uint64_t  DoorbellLatencyNs = 20 * fw::kNsPerUs;
  uint64_t  BootLatencyNs    = 1 * fw::kNsPerMs;
  uint32_t  SchedulerBase    = 0x002D0000;   // device-memory address of scheduler memory
  std::vector<IwlFirmwareImage> Images;      // images the chip recognises (runtime, INIT by default)
  std::array<uint8_t, 6> MacAddress = kIwl8265ChipMac;   // the chip's own, in periphery 0xA03080/84

  //
  // Injections.
  //
  void SetRadioSwitch (bool On);             // cause bit 7 on every change
  void RaiseHardwareError ();                // cause bit 29
  // A notification from the firmware (sequence bit 15 set); several queued
  // before the receive block runs share a page.
  void InjectNotification (uint8_t Id, const std::vector<uint8_t> &Payload);
  // A whole receive page as given (for malformed pages).
  void InjectRawPage (const std::vector<uint8_t> &Page);

  //
  // What a test may assert on.
  //
  const std::vector<std::string> &Violations () const { return mViolations; }
  uint64_t  AliveCount () const { return mAliveCount; }
  uint64_t  ForcedInterrupts () const { return Periphery.ForcedInterrupts + mNmiRequests; }
  bool      Idle () const;                   // no DMA running, nothing pending, receive off

  // Blocks (public for the blocks' own files and for tests' accessors).
  IwlChipControl    Control { *this };
  IwlChipPeriphery  Periphery { *this };
  IwlChipLoader     Loader { *this };
  IwlChipScheduler  Scheduler { *this };
  IwlChipReceive    Receive { *this };
  IwlChipFirmware   Firmware { *this };
  IwlChipMac        Mac { *this };
  IwlChipRadio      Radio { *this };

  // Pack every packet that fits into the receive page being filled, MPDUs
  // behind MPDUs, as the chip does under load; false puts one MPDU per page.
  bool  PackMpdus = true;

  // For the blocks.
  void Later (uint64_t DelayNs, std::function<void ()> Work);
  bool DmaRead (uint64_t BusAddress, void *Buffer, size_t Size);
  bool DmaWrite (uint64_t BusAddress, const void *Buffer, size_t Size);
  void Violation (const std::string &What);
  void QueuePacket (uint8_t Id, uint8_t Flags, uint16_t Sequence, const std::vector<uint8_t> &Payload);
  uint64_t Now () const;
  void CountAlive () { mAliveCount++; }
  void CountNmi () { mNmiRequests++; }
  void ClearWork () { mWork.clear (); }

  // fw::ClockListener
  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;

private:
  IwlDmaPort                                    *Dma = nullptr;
  std::multimap<uint64_t, std::function<void ()>> mWork;
  std::vector<std::string>                      mViolations;
  uint64_t                                      mAliveCount  = 0;
  uint64_t                                      mNmiRequests = 0;
};

}  // namespace fwemu

#endif
