/** @file
  The machine model: one emulated platform that module code reaches
  through the platform layer (IoLib, PciExpressLib's MMIO, the CPU
  intrinsics, TimerLib, the physical-memory accessors).

  What it models by itself:
    - an address-space router for port I/O, MMIO and physical memory
      (RAM and ROM regions);
    - PCI Express configuration space: the ECAM window at PcieBase
      (0xE0000000) and the 0xCF8/0xCFC mechanism reach the same functions;
      absent functions read all ones; type-1 bridges pass configuration
      cycles only for buses inside their secondary..subordinate range;
      BARs decode where firmware programs them;
    - the PCH sideband fabric (Sideband.h) through the SBREG window of the
      P2SB BAR (0xFD000000) and the P2SB message engine, and hiding of the
      P2SB function (configuration byte 0xE1 bit 0);
    - one virtual clock (fw::VirtualClock) behind the ACPI PM timer (ACPI
      I/O base + 8, 24 bits at 3.579545 MHz; it can be stopped), the HPET main counter (24 MHz), the
      TSC and MicroSecondDelay; every read of a time source moves the clock
      by its read step;
    - a stuck-poll guard: reading the same location over and over with the
      same answer and nothing written in between fails the test with the
      address (after MaxPollReads reads, or MaxPollTimeNs of virtual time);
    - logical processors (Cpu.h) with CPUID, MSRs, control registers and
      the local APIC page (at the APIC base of MSR 0x1B);
    - port 0x80 as a log of progress codes (reads give back the last one);
    - CMOS and RTC: 0x70/0x71 (lower 128 bytes) and 0x72/0x73 (upper 128),
      with the aliases 0x74/0x75 and 0x76/0x77 (index ports write-only),
      the RTC time registers in BCD or binary, update-in-progress (stuck on
      while RtcUpdateStuck, until register A gets the 0x2x divider); port
      0x70 reads back the index only while the RTC alternate-access bit
      (sideband port 0xC4, offset 0x31FC, bit 17) is set, else all ones;
    - resets through port 0xCF9: recorded, then the installed escape hook
      runs (the PEI core and the boot-service core return to their harness
      from it, as for ResetSystem).

  Device models are plug-ins (Device.h).  The default machine is a Kaby
  Lake-U laptop with a PCH-LP (MachineDescription::KabyLakeULaptop);
  tests build variants by changing the description before BuildMachine.
**/
#ifndef EMU_MACHINE_MACHINE_H_
#define EMU_MACHINE_MACHINE_H_

#include <Machine/Cpu.h>
#include <Machine/Device.h>
#include <Machine/PciFunction.h>
#include <Machine/Sideband.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class Space { Io, Mmio, PciConfig, Phys, Msr };

struct Access {
  Space        Kind;
  uint64_t     Address;
  unsigned     Width;
  bool         IsWrite;
  uint64_t     Value;
  std::string  Target;    // region name, "pci-config/<function>", "pci-bar/<function>", "sideband/<port>",
                          // "legacy", "local-apic", "hpet", "msr", "unclaimed"
  uint64_t     TimeNs;
};

struct ResetEvent {
  ResetKind    Kind;
  std::string  Source;    // "0xCF9", "ResetSystem", ...
  uint32_t     Value;     // what was written to 0xCF9
  bool         GlobalReset;  // PMC CF9 global-reset bit was set
};

struct PostCode {
  uint32_t  Value;
  unsigned  Width;
  uint64_t  TimeNs;
};

struct MachineDescription {
  std::string  Name = "Kaby Lake-U laptop, PCH-LP";
  // Processor.
  uint32_t     CpuSignature = 0x806E9;        // family 6 model 0x8E stepping 9
  unsigned     Cores = 2;
  unsigned     ThreadsPerCore = 2;
  uint64_t     TscHz = 2500000000ULL;
  uint8_t      MaxNonTurboRatio = 25;
  bool         Sgx = true;
  bool         Smx = true;
  uint32_t     GetSecCapabilities = 0x7F;     // bit 0: TXT-capable chipset present
  uint64_t     FeatureControl = 0;            // MSR 0x3A at reset: bit 0 lock, bit 18 SGX enable
  uint32_t     PrmrrSizes = 0xE0;             // MSR 0x1FB: bit n, a PRMRR of 2^n MB (32, 64, 128 MB)
  bool         Prmrr = true;                  // MTRRCAP bit 12
  unsigned     VariableMtrrs = 10;            // MTRRCAP bits 0-7: base/mask pairs from MSR 0x200
  bool         TopologyLeaf = true;           // CPUID leaf 0xB (thread and core counts)
  uint32_t     MicrocodeRevision = 0x8E;      // revision loaded at reset (MSR 0x8B high dword)
  // Host bridge and PCH.
  uint16_t     HostBridgeDeviceId = 0x5904;   // 2 cores, U class
  uint8_t      HostBridgeRevision = 0x02;
  uint16_t     LpcDeviceId = 0x9D58;          // PCH-LP
  uint8_t      LpcRevision = 0x21;
  uint16_t     P2sbDeviceId = 0x9D20;
  uint16_t     PmcDeviceId = 0x9D21;
  uint16_t     AcpiIoBase = 0x1800;
  uint64_t     HpetBase = 0xFED00000;
  uint64_t     PcieBase = 0xE0000000;
  uint64_t     SbregBase = 0xFD000000;
  // Windows an earlier boot stage leaves programmed: the host bridge's
  // register window (MCHBAR, host-bridge register 0x48, enabled) and the
  // PMC's PWRM window (PMC register 0x48, enabled in register 0x44).
  uint64_t     MchBar = 0xFED10000;
  // Host-bridge device enables (DEVEN, register 0x54): bit 0 the host
  // bridge, bit 4 the integrated graphics, bits 3-1 PEG 0:1.0-0:1.2.
  uint32_t     Deven = 0x0011;
  uint32_t     PwrmBase = 0xFE000000;
  // HSIO lane owners in the FIA (sideband 0xCF, 0x250-0x25C): four bits a
  // lane, eight lanes a dword, 0 PCI Express, 2 SATA.  SATA on lanes 10,
  // 11 and 15 here.
  uint32_t     HsioLaneOwners[4] = { 0, 0x20002200, 0, 0 };
  // Memory: RAM below 4 GB visible to physical accesses, and the flash
  // image mapped just below 4 GB.
  uint64_t     LowRamBytes = 0;               // 0: none (pre-memory)
  uint64_t     FlashBytes = 16ULL << 20;
  // RTC wall time at power-on.
  int          RtcYear = 2017, RtcMonth = 6, RtcDay = 15, RtcHour = 12, RtcMinute = 0, RtcSecond = 0;

  static MachineDescription KabyLakeULaptop ();
  static MachineDescription KabyLakeHDesktop ();
};

class Machine {
public:
  Machine ();
  ~Machine ();
  Machine (const Machine &)            = delete;
  Machine &operator= (const Machine &) = delete;

  // ----- Accesses (what the host ops call) -----
  uint64_t IoRead (uint32_t Port, unsigned Width);
  void     IoWrite (uint32_t Port, unsigned Width, uint64_t Value);
  uint64_t MmioRead (uint64_t Address, unsigned Width);
  void     MmioWrite (uint64_t Address, unsigned Width, uint64_t Value);
  void     PhysRead (uint64_t Address, void *Buffer, uint64_t Length);
  void     PhysWrite (uint64_t Address, const void *Buffer, uint64_t Length);
  CpuidRegs Cpuid (uint32_t Leaf, uint32_t SubLeaf);
  uint64_t ReadMsr (uint32_t Index);
  void     WriteMsr (uint32_t Index, uint64_t Value);
  uint64_t ReadCr (unsigned Number);
  void     WriteCr (unsigned Number, uint64_t Value);
  uint64_t ReadTsc ();
  void     CacheOp (unsigned Op);
  bool     RdRand32 (uint32_t *Value);
  // GETSEC (Regs: eax, ebx, ecx, edx in and out, esi, edi in).  #UD (the
  // test fails) without SMX or while CR4.SMXE is clear.  CAPABILITIES
  // (leaf 0) answers the description's GetSecCapabilities; PARAMETERS
  // (leaf 6) answers type 0 (no more parameters); ENTERACCS (leaf 2) is a
  // #GP unless caches are on (CR0.CD and NW clear, NE set), no machine-
  // check bank holds a valid status and every other processor waits for
  // a start-up IPI; it is recorded with its registers, OnEnterAccs runs
  // (the module's view of the machine), and then, as the processor runs
  // the authenticated code module and never comes back, the module code
  // is left through the escape hook ("enteraccs") as a reset does.  With
  // AcmReturns set the module exits back to the caller's code instead.
  void     GetSec (uint32_t *Regs);
  struct EnterAccsEvent {
    uint32_t  Ebx, Ecx, Edx, Esi, Edi;
    bool      InterruptsOff;   // always true here: the model has no IF
  };
  const std::vector<EnterAccsEvent> &EnterAccsCalls () const { return mEnterAccs; }
  bool     AcmReturns = false;
  std::function<void (const EnterAccsEvent &)> OnEnterAccs;
  std::vector<uint32_t>  GetSecLeaves;     ///< every GETSEC leaf executed, in order
  void     Pause ();
  void     MicroSecondDelay (uint64_t MicroSeconds);
  void     DeadLoop ();

  // ----- Plug-ins -----
  Device &AddDevice (std::unique_ptr<Device> Dev);
  template <typename T, typename... Args>
  T &Add (Args &&...A) { return static_cast<T &> (AddDevice (std::make_unique<T> (std::forward<Args> (A)...))); }
  Device *FindDevice (const std::string &Name) const;

  // Ranges.  Later mappings win over earlier ones where they overlap.
  // Returns an id for Unmap.
  int  MapIo (uint32_t Base, uint32_t Size, RegionHandler *Handler, std::string Name);
  int  MapIo (uint32_t Base, uint32_t Size, std::string Name, ReadFn Read, WriteFn Write);
  int  MapMmio (uint64_t Base, uint64_t Size, RegionHandler *Handler, std::string Name);
  int  MapMmio (uint64_t Base, uint64_t Size, std::string Name, ReadFn Read, WriteFn Write);
  // The MMIO region Id is memory behind a decoder (DRAM), not registers.
  void MarkMemory (int Id);
  void Unmap (int Id);
  void MoveRegion (int Id, uint64_t NewBase);

  // PCI functions on bus 0 (or behind Bridge when given: then Bus is
  // ignored and the function appears on the bridge's secondary bus).
  // Adding a function where one exists replaces it.
  PciFunction &AddPciFunction (uint8_t Bus, uint8_t Dev, uint8_t Fn, std::shared_ptr<PciFunction> Function,
                               PciFunction *Bridge = nullptr);
  void RemovePciFunction (uint8_t Dev, uint8_t Fn, PciFunction *Bridge = nullptr);
  // The function that a configuration cycle to (Bus, Dev, Fn) reaches now
  // (routing through bridges as the hardware would), or null.
  PciFunction *FindPciFunction (uint8_t Bus, uint8_t Dev, uint8_t Fn) const;
  // Configuration access as from the ECAM window (hidden functions and
  // absent ones read all ones).
  uint32_t PciRead (uint8_t Bus, uint8_t Dev, uint8_t Fn, uint32_t Offset, unsigned Width);
  void     PciWrite (uint8_t Bus, uint8_t Dev, uint8_t Fn, uint32_t Offset, unsigned Width, uint32_t Value);
  uint64_t PcieBase () const { return mPcieBase; }
  void     SetPcieBase (uint64_t Base) { mPcieBase = Base; }

  // Sideband ports.
  void AttachSidebandPort (uint8_t Port, SidebandTarget *Target);
  SidebandTarget &SidebandPort (uint8_t Port);
  SidebandRegisterFile *SidebandFile (uint8_t Port);   // null when a device owns the port
  // The P2SB message engine: busy polls before completion and an injected
  // response status for the next Count messages.
  void SetSidebandBusyPolls (unsigned Polls) { mSbBusyPolls = Polls; }
  void InjectSidebandResponse (uint8_t Status, unsigned Count = 1) { mSbInjectStatus = Status; mSbInjectCount = Count; }
  unsigned SidebandBusyPolls () const { return mSbBusyPolls; }
  const std::vector<SidebandMessage> &SidebandMessages () const { return mSbMessages; }
  // Called by the P2SB function when a message completes.
  void CompleteSidebandMessage (PciFunction &P2sb);
  PciFunction *P2sb () const { return mP2sb.get (); }

  // Memory.
  void AddRam (uint64_t Base, uint64_t Size, std::string Name = "RAM");
  void AddRom (uint64_t Base, std::vector<uint8_t> Image, std::string Name = "ROM");
  std::vector<uint8_t> *RomImage (const std::string &Name);

  // Processors.  Accesses go to the current processor (the MP services
  // switch it while a procedure runs on another one).
  void AddProcessors (unsigned Packages, unsigned CoresPerPackage, unsigned ThreadsPerCore);
  unsigned CpuCount () const { return (unsigned)mCpus.size (); }
  LogicalProcessor &Cpu (unsigned Number) { return *mCpus.at (Number); }
  LogicalProcessor &CurrentProcessor () { return *mCpus.at (mCurrentCpu); }
  unsigned CurrentCpu () const { return mCurrentCpu; }
  void SetCurrentCpu (unsigned Number);
  // Defines an MSR on every processor (scope decides sharing).
  void DefineMsr (const MsrDefinition &Definition);
  bool HasMsr (uint32_t Index) const;
  // Test access without the #GP rules.
  uint64_t PeekMsr (unsigned Cpu, uint32_t Index) const;
  void     PokeMsr (unsigned Cpu, uint32_t Index, uint64_t Value);
  // Interrupts sent through the command register, in order.  INIT puts
  // its targets into wait-for-SIPI; a start-up IPI starts a target that
  // waits for one at page Vector << 12: the first handler that claims the
  // page runs what is there (an unclaimed page is only noted).  Writes of
  // the xAPIC command register while delivery is pending are counted.
  const std::vector<ApicIpi> &Ipis () const { return mIpis; }
  void RecordIpi (const ApicIpi &Ipi);
  using StartupHandler = std::function<bool (unsigned Cpu, uint8_t Vector)>;
  void AddStartupHandler (StartupHandler Handler) { mStartupHandlers.push_back (std::move (Handler)); }
  unsigned IcrWritesWhilePending = 0;

  // ----- Time -----
  // A read of a time source: moves the clock by its read step.
  void TimeSourceRead ();
  uint64_t NowNs () const;
  uint16_t AcpiIoBase () const { return mAcpiIoBase; }
  void     SetAcpiIoBase (uint16_t Base) { mAcpiIoBase = Base; }
  uint64_t HpetBase () const { return mHpetBase; }
  void     SetHpetBase (uint64_t Base);
  uint64_t TscHz () const { return mTscHz; }
  void     SetTscHz (uint64_t Hz) { mTscHz = Hz; }

  // Stuck-poll guard.
  uint64_t MaxPollReads = 1000000;
  uint64_t MaxPollTimeNs = 60ULL * 1000 * 1000 * 1000;
  // Starts the guard afresh: a harness that runs the firmware once per input
  // on one machine calls it between inputs, so that one read a run, repeated
  // over a million inputs, is not taken for a firmware stuck in a poll.
  void     RestartPollGuard () { WriteSeen (); }

  // ----- Records -----
  const std::deque<Access> &Log () const { return mLog; }
  // Every access recorded since the machine was made, also those the
  // log no longer holds.
  uint64_t AccessCount = 0;
  // Of those, the accesses that reached memory (RAM added with AddRam and
  // MMIO regions marked with MarkMemory) rather than a register.
  uint64_t MemoryAccessCount = 0;
  void ClearLog () { mLog.clear (); }
  size_t LogCapacity = 1 << 18;
  // Called for every register access (the accesses that reach memory left
  // out) as it is counted: a profile of where the accesses go.
  std::function<void (Space Kind, uint64_t Address, unsigned Width, bool IsWrite, uint64_t Value,
                     const std::string &Target)>
    OnRegisterAccess;
  // A BAR handler may name the access for the log more precisely than
  // "pci-bar/<function>" (the sideband window names "sideband/<port>").
  void NameAccess (std::string Name) { mLastBarTarget = std::move (Name); }
  // Accesses in the log whose target name starts with Prefix.
  std::vector<Access> LogOf (const std::string &Prefix) const;
  const std::vector<PostCode> &PostCodes () const { return mPostCodes; }
  // One event log that device models, firmware stand-ins and tests write
  // in the order things happen (a transaction, a PPI a stand-in saw).
  void Note (std::string Event) { mEvents.push_back (std::move (Event)); }
  const std::vector<std::string> &Events () const { return mEvents; }
  const std::vector<ResetEvent> &Resets () const { return mResets; }
  const std::string &DebugOutput () const { return mDebugOutput; }
  void AppendDebugOutput (const std::string &Text);
  bool EchoDebug = false;
  unsigned InvdCount = 0, WbinvdCount = 0;

  // CMOS storage (256 bytes: 0x00-0x7F through 0x70/0x71, 0x80-0xFF through
  // 0x72/0x73); the RTC registers 0x00-0x0D are kept by the RTC.
  // Sets the RTC's wall time (the clock keeps running from it).
  void SetRtcTime (int Year, int Month, int Day, int Hour, int Minute, int Second);
  uint8_t CmosByte (unsigned Offset) const { return mCmos.at (Offset & 0xFF); }
  void    SetCmosByte (unsigned Offset, uint8_t Value) { mCmos.at (Offset & 0xFF) = Value; }
  // Number of RdRand32 calls to fail from now.
  unsigned RdRandFailures = 0;
  // Side effect of CPUID on the executing processor (the default machine
  // reloads the microcode revision MSR on leaf 1, as the processor does).
  std::function<void (unsigned Cpu, uint32_t Leaf)> OnCpuid;
  // The microcode update the processor loads through MSR 0x79 is read at
  // the written address: from the machine's memory, or, when the firmware
  // runs in the host's address space (the PEI core's pool and pages), from
  // host memory at that address.
  bool HostMemoryIsPhysical = false;
  // Per thread: the microcode revision loaded, and the number of updates
  // the processor accepted.
  std::vector<uint32_t> MicrocodeRevision;
  std::vector<unsigned> MicrocodeLoads;
  // An RTC whose update never ends (divider chain held): update-in-progress
  // reads set until register A is written with the 0x2x divider.
  bool RtcUpdateStuck = false;
  // A stopped ACPI PM timer (its clock gated or dead): every read gives the
  // count of the last read before it stopped.
  bool PmTimerStopped = false;

  // ----- Failure and escape -----
  // Ends the test: the firmware did something a real machine would punish
  // or can never get out of.  Does not return.
  [[noreturn]] void Fail (const std::string &Message);
  // Records a platform reset, resets the devices, then runs the escape
  // hook (which does not return when installed).
  void Reset (ResetKind Kind, std::string Source, uint32_t Value = 0);
  // Installed by the harness that runs module code (the PEI core, the
  // boot-service core): leaves the module code after a reset or a dead
  // loop.  Gets the reason ("reset", "deadloop").
  std::function<void (const char *Reason)> EscapeHook;

  const MachineDescription &Description () const { return mDescription; }

private:
  friend std::unique_ptr<Machine> BuildMachine (const MachineDescription &Description);

  struct Region {
    int             Id;
    uint64_t        Base, Size;
    RegionHandler  *Handler;
    std::string     Name;
    std::unique_ptr<RegionHandler> Owned;
    bool            IsMemory = false;
  };
  struct Memory {
    uint64_t              Base;
    std::vector<uint8_t>  Bytes;
    bool                  ReadOnly;
    std::string           Name;
  };

  void     Record (Space Kind, uint64_t Address, unsigned Width, bool IsWrite, uint64_t Value, const std::string &Target);
  void     PollCheck (Space Kind, uint64_t Address, uint64_t Value);
  // A write is progress for the stuck-poll guard, unless it repeats the
  // previous write exactly (a loop rewriting an index register).
  void     WriteSeen () { mPollCount = 0; mLastWrite = {}; }
  void     WriteSeen (Space Kind, uint64_t Address, uint64_t Value)
  {
    WriteKey  Key{ (int)Kind, Address, Value, true };
    if (!(Key == mLastWrite)) {
      mPollCount = 0;
    }
    mLastWrite = Key;
  }
  struct WriteKey {
    int       Kind = -1;
    uint64_t  Address = 0, Value = 0;
    bool      Valid = false;
    bool operator== (const WriteKey &) const = default;
  };
  WriteKey  mLastWrite;
  Region  *FindRegion (std::vector<Region> &Regions, uint64_t Address);
  Memory  *FindMemory (uint64_t Address, uint64_t Length);
  /// The function whose BAR (Bars ()[BarIndex], at Base) decodes Address,
  /// with every bridge above it forwarding Address; null when none does.
  PciFunction *FindBarTarget (uint64_t Address, bool Io, unsigned &BarIndex, uint64_t &Base) const;
  bool     PciBarRead (uint64_t Address, unsigned Width, bool Io, uint64_t &Value);
  bool     PciBarWrite (uint64_t Address, unsigned Width, bool Io, uint64_t Value);
  PciFunction *RouteConfig (uint8_t Bus, uint8_t Dev, uint8_t Fn) const;
  std::string ConfigTarget (uint8_t Bus, uint8_t Dev, uint8_t Fn) const;
  void     CollectFunctions (std::vector<PciFunction *> &Out) const;
  uint64_t LegacyIoRead (uint32_t Port, unsigned Width, bool &Claimed);
  bool     LegacyIoWrite (uint32_t Port, unsigned Width, uint64_t Value);
  uint8_t  RtcRead (unsigned Reg);
  void     RtcWrite (unsigned Reg, uint8_t Value);
  uint64_t HpetRead (uint64_t Offset, unsigned Width);
  void     HpetWrite (uint64_t Offset, unsigned Width, uint64_t Value);
  bool     ApicAccess (uint64_t Address, unsigned Width, bool IsWrite, uint64_t &Value);
  std::shared_ptr<uint64_t> MsrSlot (unsigned Cpu, uint32_t Index) const;
  // The value of an MSR of a processor (nullptr: not defined there), without a
  // reference taken.
  uint64_t *MsrValue (unsigned Cpu, uint32_t Index) const;
  [[noreturn]] void GeneralProtection (const std::string &What);

  MachineDescription                        mDescription;
  std::vector<std::unique_ptr<Device>>      mDevices;
  std::vector<Region>                       mIoRegions, mMmioRegions;
  int                                       mNextRegionId = 1;
  std::vector<Memory>                       mMemory;
  std::map<uint8_t, std::shared_ptr<PciFunction>> mBus0;   // dev << 3 | fn
  uint64_t                                  mPcieBase = 0xE0000000;
  uint32_t                                  mCf8 = 0;
  uint8_t                                   mCf9 = 0;
  std::string                               mLastBarTarget;
  uint64_t                                  mMemoryAccessesSeen = 0;
  // Whether anybody looks at the names of the accesses' targets (the log
  // or the access hook); without them the name is not worth building.
  bool NamesWanted () const { return LogCapacity != 0 || OnRegisterAccess != nullptr; }
  mutable std::vector<PciFunction *>        mCollectStack, mBarScanFunctions;
  std::map<uint8_t, SidebandTarget *>       mSbPorts;
  std::map<uint8_t, std::unique_ptr<SidebandRegisterFile>> mSbFiles;
  std::shared_ptr<PciFunction>              mP2sb;
  unsigned                                  mSbBusyPolls = 2;
  uint8_t                                   mSbInjectStatus = 0;
  unsigned                                  mSbInjectCount = 0;
  std::vector<SidebandMessage>              mSbMessages;
  std::vector<std::unique_ptr<LogicalProcessor>> mCpus;
  unsigned                                  mCurrentCpu = 0;
  std::map<uint32_t, MsrDefinition>         mMsrDefs;
  std::map<std::pair<unsigned, uint32_t>, std::shared_ptr<uint64_t>> mMsrValues;  // (cpu, index)
  std::vector<ApicIpi>                      mIpis;
  std::vector<StartupHandler>               mStartupHandlers;
  std::vector<EnterAccsEvent>               mEnterAccs;
  uint16_t                                  mAcpiIoBase = 0x1800;
  uint32_t                                  mPmTimerLast = 0;
  uint64_t                                  mHpetBase = 0xFED00000;
  uint64_t                                  mHpetConfig = 0, mHpetCounterBase = 0, mHpetEnabledAtNs = 0;
  uint64_t                                  mTscHz = 2500000000ULL;
  std::deque<Access>                        mLog;
  std::vector<PostCode>                     mPostCodes;
  std::vector<std::string>                  mEvents;
  uint32_t                                  mLastPostCode = 0;
  std::vector<ResetEvent>                   mResets;
  std::string                               mDebugOutput;
  std::array<uint8_t, 256>                  mCmos{};
  uint8_t                                   mCmosIndex = 0, mCmosIndexHigh = 0;
  int64_t                                   mRtcEpochOffsetS = 0;  // RTC seconds at clock 0
  uint64_t                                  mRandState = 0x9E3779B97F4A7C15ULL;
  // Stuck-poll guard state.
  Space                                     mPollSpace = Space::Io;
  uint64_t                                  mPollAddress = ~0ULL;
  uint64_t                                  mPollValue = 0;
  uint64_t                                  mPollCount = 0;
  uint64_t                                  mPollStartNs = 0;
};

// Builds a machine from a description: processors with their CPUID and
// MSRs, host bridge, P2SB (with the sideband window), LPC and PMC
// functions, ACPI PM timer, HPET, RTC/CMOS, port 0x80, 0xCF9, flash ROM.
std::unique_ptr<Machine> BuildMachine (const MachineDescription &Description = MachineDescription::KabyLakeULaptop ());

// Makes M the provider of the host interface (FwHostSetOps) for module
// code; UninstallHostOps removes it.
void MachineInstallHostOps (Machine &M);
void MachineUninstallHostOps ();
Machine *InstalledMachine ();

}  // namespace emu

#endif
