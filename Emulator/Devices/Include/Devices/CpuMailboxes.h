/** @file
  The processor's three command mailboxes.

    kind 1  in the host bridge's register window: interface MCHBAR + 0x5DA4,
            data MCHBAR + 0x5DA0 (32-bit registers);
    kind 2  MSR 0x150: the interface in the high dword (busy bit 63), the
            data in the low dword;
    kind 3  MSR 0x607 (interface) and MSR 0x608 (data).

  A command is written to the interface with its busy bit (bit 31 of the
  interface dword) set; the data register is written before it (kind 2:
  in the same MSR write).  The mailbox stays busy for BusyPolls reads of
  the interface, then completes: the interface keeps the command with the
  busy bit clear and its low byte replaced by the completion code, and the
  data register holds the reply.  Replies come from a table a test fills
  by (kind, command); a command without an entry completes with code 0 and
  leaves the data as written, except command 5 of kind 2, which answers
  the reference clock in kHz.

  With ProcessorModel set, the processor itself answers the commands it
  knows (a table entry still wins):
    kind 2  0x01 capability of domain P1 (command bits 8-15): data bits
            0-7 maximum ratio, bits 8-10 ratio, voltage-override and
            voltage-offset overclocking supported; 0x10 read and 0x11
            write of the domain's voltage/frequency word (bits 0-7 ratio,
            8-19 target in 1/1024 V, bit 20 override mode, 21-31 offset,
            11-bit two's complement in 1/1024 V); 0x15 write, 0x18 read /
            0x19 write, 0x1A read / 0x1B write of three further settings;
    kind 1  parameter pairs: read 0x2C, 0x12C, 0x22C, 0x42C, 0x62C, 0x0B
            and write 0x2D, 0x12D, 0x22D, 0x42D, 0x62D, 0x0A;
    kind 3  package commands 0x24 and 0x36 (accepted, recorded).
  Any other command completes with UnknownCompletion (non-zero) and
  changes nothing.  Kind-1 commands 0x122, 0x20 and 0x120 (memory
  initialisation's reports) are accepted and recorded.

  Always, whatever ProcessorModel says: kind 1 command 0x29 reads the
  processor's memory fields (four 3-bit fields in bits 0-11) and 0x2A
  writes them; a written value takes effect at the next platform reset
  and reads back from the write on.  A processor whose fields are locked
  (MemoryFieldsLocked) completes the write and keeps its fields.

  Faults a test can inject, per kind: a mailbox that stays busy from the
  start (StaysBusy), and read-backs that keep changing after completion
  (Drift: the interface, the data, or both change on every read).
**/
#ifndef EMU_DEVICES_CPU_MAILBOXES_H_
#define EMU_DEVICES_CPU_MAILBOXES_H_

#include <Devices/HostBridgeWindows.h>
#include <Machine/Machine.h>

#include <map>
#include <optional>
#include <vector>

namespace emu {

class CpuMailboxes : public Device, public RegionHandler {
public:
  static constexpr uint32_t kWindowData      = 0x5DA0;
  static constexpr uint32_t kWindowInterface = 0x5DA4;
  static constexpr uint32_t kMsrOverclocking = 0x150;
  static constexpr uint32_t kMsrInterface    = 0x607;
  static constexpr uint32_t kMsrData         = 0x608;
  static constexpr uint32_t kBusy            = 0x80000000u;
  static constexpr uint32_t kReferenceClockCommand = 5;
  static constexpr uint32_t kMemoryFieldsRead  = 0x29;
  static constexpr uint32_t kMemoryFieldsWrite = 0x2A;
  static constexpr uint32_t kVrTopologyCommand = 0x18;
  static constexpr uint32_t kPrmrrQueryCommand = 0x1D;

  struct Reply {
    uint8_t   Completion = 0;
    uint32_t  Data = 0;
  };
  /// A command the mailbox accepted (busy bit stripped).
  struct Received {
    unsigned  Kind;
    uint32_t  Command;
    uint32_t  Data;
  };
  enum class Drift { None, Interface, Data, Both };

  explicit CpuMailboxes (HostBridgeWindows &Host) : Device ("cpu-mailboxes"), mHost (Host) {}
  void Attach (Machine &M) override;
  void Reset (ResetKind Kind) override;

  // The kind-1 registers in the window.
  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  void SetReply (unsigned Kind, uint32_t Command, Reply R) { mReplies[{ Kind, Command }] = R; }
  const std::vector<Received> &Commands () const { return mReceived; }
  uint32_t Interface (unsigned Kind) const { return mBox[Kind].Interface; }
  uint32_t Data (unsigned Kind) const { return mBox[Kind].Data; }

  /// One overclocking domain as the processor keeps it (processor units).
  struct OcDomain {
    uint8_t   MaxRatio = 0;
    uint8_t   OverrideMode = 0;          ///< 1: the target is an override, 0: adaptive
    uint16_t  Target = 0;                ///< 1/1024 V, 12 bits
    uint16_t  Offset = 0;                ///< 1/1024 V, 11-bit two's complement
    uint8_t   CapabilityMaxRatio = 0x53;
    bool      RatioSupported = true, OverrideSupported = true, OffsetSupported = true;
    /// Millivolt views (rounded to the nearest millivolt).
    uint32_t TargetMv () const { return (Target * 1000u + 512u) / 1024u; }
    int32_t  OffsetMv () const
    {
      int32_t  Units = (Offset & 0x400) ? (int32_t)Offset - 0x800 : (int32_t)Offset;
      return (Units * 1000 + (Units < 0 ? -512 : 512)) / 1024;
    }
    uint32_t Word () const
    {
      return MaxRatio | ((uint32_t)(Target & 0xFFF) << 8) | ((uint32_t)(OverrideMode & 1) << 20) |
             ((uint32_t)(Offset & 0x7FF) << 21);
    }
  };
  static constexpr unsigned kOcDomains = 5;

  bool      ProcessorModel = false;
  uint8_t   UnknownCompletion = 0x01;
  OcDomain  Domains[kOcDomains];
  /// Kind-1 parameters by their read command (0x2C, 0x12C, ..., 0x0B).
  std::map<uint32_t, uint32_t>  Parameters;
  /// The settings behind commands 0x15, 0x18/0x19 and 0x1A/0x1B.
  uint32_t  Setting15 = 0, Setting18 = 0, Setting1A = 0;
  /// Writes the processor accepted (kind, command) that changed a setting.
  unsigned  SettingWrites = 0;

  uint32_t  ReferenceClockKHz = 100000;
  /// Answered whatever ProcessorModel says: the package mailbox's VR
  /// topology (kind 3 command 0x18: per domain a 4-bit VR address and an
  /// SVID-disabled bit) and the system agent's PRMRR query (kind 1 command
  /// 0x1D).  A SetReply entry still wins (a failure on demand).
  uint32_t  VrTopology = 0x00A21020;      ///< domains 0-3 at VR addresses 0, 1, 4 and 0xA, SVID on
  uint32_t  PrmrrQuery = 0;
  /// The memory fields of commands 0x29/0x2A (the platform policy's defaults
  /// 0, 1, 2, 2) and a written value waiting for the next reset.
  uint32_t  MemoryFields = 0x488;
  std::optional<uint32_t>  PendingMemoryFields;
  bool      MemoryFieldsLocked = false;
  unsigned  BusyPolls = 3;            ///< interface reads that still show busy after a command

  // Faults a test can inject (index = kind).
  void StayBusy (unsigned Kind) { mBox[Kind].StuckBusy = true; mBox[Kind].Interface |= kBusy; }
  Drift  ReadBacks[4] = {};

private:
  struct Box {
    uint32_t  Interface = 0;
    uint32_t  Data = 0;
    unsigned  BusyLeft = 0;
    bool      StuckBusy = false;
    uint32_t  DriftCount = 0;
  };

  void     Command (unsigned Kind, uint32_t Interface, uint32_t Data);
  Reply    ProcessorCommand (unsigned Kind, uint32_t Command, uint32_t Data);
  void     Complete (unsigned Kind);
  uint32_t ReadInterface (unsigned Kind);
  uint32_t ReadData (unsigned Kind);

  HostBridgeWindows                              &mHost;
  Box                                            mBox[4];
  std::map<std::pair<unsigned, uint32_t>, Reply> mReplies;
  std::vector<Received>                          mReceived;
  Reply                                          mPendingReply[4];
};

}  // namespace emu

#endif
