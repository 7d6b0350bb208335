/** @file
  Host stand-ins for PPIs other pre-EFI firmware installs, one file per PPI
  family, for tests of a module that uses them:

    ResetNotifyRecorder   RESET_NOTIFY_PPI instances that record each call;
    Reset2StandIn         EFI_PEI_RESET2_PPI: records, then resets the machine
                          (a "PCH_RESET" request with the PMC's global-reset bit);
    WatchdogStandIn       PLATFORM_WATCHDOG_PPI over the watchdog register
                          (ACPI I/O base + 0x54);
    SiliconPreMemStandIn  what the pre-memory silicon module does around the
                          policy: a dispatch notification (0x80000040) on
                          PRE_MEMORY_POLICY_PPI that copies the table it
                          finds, installs EFI_PEI_SMBUS2_PPI on the SMBus
                          host's I/O registers and arms a memory-init
                          stand-in on the master-boot-mode PPI (0x80000020),
                          which reads the table, takes the memory platform
                          block's callbacks, reads or copies each DIMM's
                          SPD through them, builds resource HOBs from a
                          fixture and installs permanent memory;
    FlashUpdateStandIn    sets boot mode 0x12 from a master-boot-mode callback;
    PostMemoryBoardPolicyStandIn  POST_MEMORY_BOARD_POLICY_PPI with a table;
    PreMemoryPolicyStandIn, PreMemoryBoardPolicyStandIn
                          PRE_MEMORY_POLICY_PPI with CPU_EARLY_BLOCK and
                          PRE_MEMORY_BOARD_POLICY_PPI with BOARD_MEMORY_BLOCK,
                          as the pre-memory policy module leaves them;
    BuildBoardInfoHob, BoardInitDataStandIn, BoardHookStandIn
                          BOARD_INFO_HOB, BOARD_INIT_DATA_PPI with its
                          subsystem-id table, and the board's post-memory
                          hook (its address in a board PCD);
    FlashAccessStandIn    FLASH_ACCESS_PPI's region bounds and PCH straps
                          read from a flash image's descriptor;
    GraphicsStandIn       EFI_PEI_GRAPHICS_PPI of the outside graphics
                          module: Init records its argument, GetMode gives
                          a fixture mode with its frame buffer in the
                          integrated graphics device's aperture.

  Each writes what it sees to the machine's event log, so tests can check
  the order of stand-ins, device transactions and PPIs in one list.  One
  instance of each kind at a time; it must outlive the PEI core's use.
**/
#ifndef EMU_PEI_STAND_INS_H_
#define EMU_PEI_STAND_INS_H_

#include <Guid/MemoryPlatformBlock.h>
#include <PeiCore.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/Graphics.h>
#include <Ppi/PlatformWatchdog.h>
#include <Ppi/Reset2.h>
#include <Ppi/ResetNotify.h>
#include <Ppi/Smbus2.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

class ResetNotifyRecorder {
public:
  ResetNotifyRecorder () = default;
  ~ResetNotifyRecorder ();
  ResetNotifyRecorder (const ResetNotifyRecorder &) = delete;
  ResetNotifyRecorder &operator= (const ResetNotifyRecorder &) = delete;
  /// Installs Count instances (each its own descriptor).
  void Install (PeiCore &Core, unsigned Count = 1);
  /// (instance, reset type) per call, in call order.
  std::vector<std::pair<unsigned, uint32_t>>  Calls;

  struct Instance;

private:
  std::vector<Instance *>  mInstances;
};

class Reset2StandIn {
public:
  void Install (PeiCore &Core);
  std::vector<EFI_RESET_TYPE>  Calls;
};

class WatchdogStandIn {
public:
  void Install (PeiCore &Core);
  bool       ResetExpected = false;
  /// Operation names in call order ("Arm(30)", "Disable", ...).
  std::vector<std::string>  Calls;
  PLATFORM_WATCHDOG_PPI     Ppi{};

private:
  EFI_PEI_PPI_DESCRIPTOR    mDescriptor{};
};

struct ResourceFixture {
  EFI_RESOURCE_TYPE            Type;
  EFI_RESOURCE_ATTRIBUTE_TYPE  Attributes;
  uint64_t                     Base;
  uint64_t                     Length;
};

/// What the memory-init stand-in hands its work: the call table it copied
/// from MEMORY_PLATFORM_BLOCK, the block, its own data record and its SPD
/// range tables (DDR3-style, DDR4, LPDDR3; 8-byte entries).
struct MemoryInitContext {
  MEMORY_PLATFORM_CALLBACKS   Calls{};
  MEMORY_PLATFORM_BLOCK       *Block = nullptr;
  std::vector<uint8_t>        Data = std::vector<uint8_t> (0x3000, 0);   ///< the memory-init data record
  const SPD_READ_RANGE        *Ranges[3] = {};
  uint32_t                    RangeBytes[3] = {};

  void SetReferenceClockHz (uint32_t Hz);
  uint16_t LastCheckpoint () const;
};

class SiliconPreMemStandIn {
public:
  /// Fills the PPI and descriptors without registering anything (a test
  /// then installs them one by one).
  void Prepare ();
  /// Prepare, then register the policy notification.
  void Install (PeiCore &Core);

  /// Resource HOBs the memory-init stand-in builds; the first system-memory
  /// range above 1 MB (or PeiMemory when set) becomes permanent memory.
  std::vector<ResourceFixture>  Resources = {
    { EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0x100000, 0x7FF00000 },
  };
  uint64_t  PeiMemoryBase = 0x10000000, PeiMemoryLength = 0x4000000;

  /// The policy table as the notification found it (header length bytes).
  std::vector<uint8_t>  PolicyAtNotification;
  unsigned  PolicyNotifications = 0;
  unsigned  MemoryInitRuns = 0;

  // Memory initialisation's side of MEMORY_PLATFORM_BLOCK: it copies the 44
  // callbacks, writes its nine service pointers (the ninth records its
  // calls), then for each DIMM of SA_MISC_EARLY_BLOCK +0x1C reads the SPD
  // through the SPD-read callback (boot index SpdBootIndex) or, for address
  // 0, copies the block's memory-down image; then it runs MemoryInitWork,
  // when a test gives it, with its context.
  uint32_t                                   SpdBootIndex = 0;
  std::array<std::vector<uint8_t>, 4>        Spd;          ///< per DIMM, as memory init got it
  std::array<int, 4>                         SpdReadResult{ -1, -1, -1, -1 };  ///< the callback's answer (-1: copied)
  std::vector<void *>                        LateHookCalls;  ///< data pointers the ninth service was called with
  std::function<void (MemoryInitContext &)>  MemoryInitWork;
  bool                                       BlockFound = false;
  EFI_PEI_SMBUS2_PPI  Smbus{};

  // The stand-in's own descriptors.
  EFI_PEI_NOTIFY_DESCRIPTOR  PolicyNotify{};
  EFI_PEI_NOTIFY_DESCRIPTOR  MemoryNotify{};
  EFI_PEI_PPI_DESCRIPTOR     SmbusDescriptor{};
};

class FlashUpdateStandIn {
public:
  void Install (PeiCore &Core);

private:
  EFI_PEI_NOTIFY_DESCRIPTOR  mNotify{};
};

class PostMemoryBoardPolicyStandIn {
public:
  /// Installs the table (a POLICY_BLOCK_TABLE image) as the PPI's interface.
  void Install (PeiCore &Core, std::vector<uint8_t> Table);

private:
  std::vector<uint8_t>    mTable;
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor{};
};

/// A POLICY_BLOCK_TABLE image (revision Revision, no free bytes) of whole
/// blocks; each block's header (length, GUID, revision 1) is written here.
std::vector<uint8_t> BuildPolicyTable (const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> &Blocks,
                                       uint8_t Revision = 1);

class PreMemoryPolicyStandIn {
public:
  /// The table holds CPU_EARLY_BLOCK with CpuEarlyOptions in its option dword (+0x24).
  void Install (PeiCore &Core, uint32_t CpuEarlyOptions);
  std::vector<uint8_t>    Table;

private:
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor{};
};

class PreMemoryBoardPolicyStandIn {
public:
  /// The table holds BoardMemoryBlock (the whole block, header included).
  void Install (PeiCore &Core, const std::vector<uint8_t> &BoardMemoryBlock);
  std::vector<uint8_t>    Table;

private:
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor{};
};

/// BOARD_INFO_HOB with the board id and kind, every other byte zero.
void BuildBoardInfoHob (PeiCore &Core, uint16_t BoardId, uint8_t BoardKind);

class BoardInitDataStandIn {
public:
  /// SsidTable null: the PPI's table pointer is NULL.
  void Install (PeiCore &Core, const std::vector<SSID_TABLE_ENTRY> *SsidTable);
  BOARD_INIT_DATA_PPI            Ppi{};

private:
  std::vector<SSID_TABLE_ENTRY>  mSsid;
  EFI_PEI_PPI_DESCRIPTOR         mDescriptor{};
};

/// The board's post-memory hook: a function taking the data of
/// BOARD_INFO_HOB, whose address goes into PCD PcdToken (0 when not
/// Present).  It records the data it gets and returns Status.
class BoardHookStandIn {
public:
  ~BoardHookStandIn ();
  void Install (PeiCore &Core, UINTN PcdToken, bool Present);
  EFI_STATUS            Status = EFI_SUCCESS;
  std::vector<uint8_t>  Data;
  unsigned              Calls = 0;
};

/// FLASH_ACCESS_PPI over Image (a flash image whose descriptor gives the
/// regions and the PCH straps).  GetFlashRegion answers a region's base and
/// size (EFI_NOT_FOUND for an unused one, the whole image for region 6);
/// ReadPchStrap answers the strap length for a count of 0 and
/// EFI_INVALID_PARAMETER beyond it.  Fails (or no descriptor) makes both
/// fail with EFI_DEVICE_ERROR.
class FlashAccessStandIn {
public:
  ~FlashAccessStandIn ();
  void Install (PeiCore &Core);
  std::vector<uint8_t>   Image;
  bool                   Fails = false;
  std::vector<uint32_t>  RegionCalls;
  FLASH_ACCESS_PPI       Ppi{};

private:
  EFI_PEI_PPI_DESCRIPTOR  mDescriptor{};
};

/// A readable name of the GUIDs the stand-ins and the policy tests log.
class GraphicsStandIn {
public:
  GraphicsStandIn ();
  void Install (PeiCore &Core);

  EFI_STATUS                         InitStatus = EFI_SUCCESS;
  EFI_STATUS                         GetModeStatus = EFI_SUCCESS;
  /// The mode GetMode reports: 64 x 48, 80 pixels a scan line.
  EFI_PEI_GRAPHICS_MODE_INFORMATION  Info{};
  uint64_t                           FrameBufferOffset = 0x100000;   ///< from the aperture's base
  std::vector<uint32_t>              InitArguments;
  unsigned                           GetModeCalls = 0;
  EFI_PEI_GRAPHICS_PPI               Ppi{};

private:
  EFI_PEI_PPI_DESCRIPTOR             mDescriptor{};
};

std::string PpiName (const EFI_GUID &Guid);

}  // namespace emu

#endif
