/** @file
  The whole pre-EFI platform (i686 tree): the laptop (PCH-LP) or the
  desktop (PCH-H) machine with every device the five pre-EFI modules
  reach, the emulated flash with its firmware volumes (the pre-memory
  volume holding the settings store, the pre-memory policy and the
  pre-memory silicon module; the settings store's volume at 0xFF110000; the
  post-memory volume at 0xFFE60000 holding the post-memory policy and
  silicon modules, which the pre-memory policy module announces once
  permanent memory is there), the DIMMs or soldered memory, CMOS, the
  non-volatile variables, and a PEI core that dispatches the modules from
  the flash.

    emu::PeiPlatformOptions  Options;             // laptop, DDR4, cold boot
    emu::PeiPlatform         Platform (Options);
    emu::PeiBootReport       Report = Platform.Boot ();
**/
#ifndef EMU_PEI_PLATFORM_H_
#define EMU_PEI_PLATFORM_H_

#include <PeiCore.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Machine;
class EyeModel;

enum class PeiBootKind { Cold, Fast, Warm, S3, Defaults, RtcLost };
enum class PeiMemoryKind { Ddr4, Ddr4TwoPerChannel, Lpddr3, Ddr3l, None };
// What goes wrong on the way, for the failure runs: DIMMs the memory code
// refuses (registered DIMMs), DIMMs whose data eye is too narrow to train
// (no sample point passes), saved training data damaged before a fast
// boot, or a hang with the watchdog armed after a good boot.
enum class PeiFault { None, RefusedDimm, NarrowEye, DamagedSavedData, Watchdog };

struct PeiPlatformOptions {
  bool           Desktop = false;
  PeiMemoryKind  Memory  = PeiMemoryKind::Ddr4;
  PeiBootKind    Boot    = PeiBootKind::Cold;
  PeiFault       Fault   = PeiFault::None;
  // The board has the memory code record every rank's margins against the
  // modules' eyes after training (the trail's "Trained margins"); off, the
  // training is shorter and the record holds 0.  Part of the memory
  // policy: saved training data of one setting does not serve the other.
  bool           RecordMargins = true;
  // Trusted execution on: "Setup" asks for it (the caller's "Setup" with
  // the TXT choices set, or one that holds only them), the flash holds the
  // BIOS authenticated code module (its own volume at 0xFFD90000) and the
  // second module (in the post-memory volume), the firmware's TPM module
  // has reported the TPM initialised before these modules run, the board
  // has memory initialisation wait for the pre-memory TXT steps, and the
  // chipset's TXT space reports a production platform.  The BIOS module,
  // once entered, exits back to its caller.
  bool           TrustedExecution = false;
  // SPD images the user puts in slots (2 x channel + DIMM), replacing the
  // configuration's module there.
  std::map<unsigned, std::vector<uint8_t>>  SlotSpd;
  // Non-volatile variables of earlier boots ("MemoryConfig", setup...).
  struct Variable {
    std::u16string        Name;
    EFI_GUID              Guid{};
    uint32_t              Attributes = 0;
    std::vector<uint8_t>  Data;
  };
  std::vector<Variable>  Variables;
  // Module images (host shared objects) by module name; the platform puts
  // them into its volumes.
  std::map<std::string, std::string>  ModulePaths;
};

// With TrustedExecution on: the BIOS authenticated code module's volume
// and the module's size (a production-signed module, aligned to its size
// in the flash).
constexpr uint64_t  kPeiBiosAcmVolume = 0xFFD90000ULL;
constexpr uint32_t  kPeiBiosAcmBytes  = 0x8000;

// One PEIM's dispatch as the boot trail shows it.
struct PeiTrailModule {
  std::string  Name;
  EFI_STATUS   Status = EFI_SUCCESS;
  bool         Escaped = false;
  uint64_t     StartNs = 0, EndNs = 0;
  size_t       FirstCode = 0, EndCode = 0;   // range in PostCodes
};

struct PeiPostCode {
  uint64_t  TimeNs;
  uint32_t  Value;
  unsigned  Width;
};

// One rank's trained margins from the memory code's training-results
// record, each the low and high side, in steps of its sweep: for the data
// the bit whose two sides differ least.
struct PeiRankMargins {
  unsigned  Channel = 0, Dimm = 0, Rank = 0;
  uint8_t   ReadLow = 0, ReadHigh = 0, WriteLow = 0, WriteHigh = 0;
  uint8_t   ReadVrefLow = 0, ReadVrefHigh = 0, WriteVrefLow = 0, WriteVrefHigh = 0;
  uint8_t   CommandLow = 0, CommandHigh = 0, CommandVrefLow = 0, CommandVrefHigh = 0;
};

struct PeiBootReport {
  bool                          Ok = false;          // permanent memory and the post-memory modules ran, no escape
  std::string                   Failure;             // what stopped the boot
  EFI_BOOT_MODE                 BootMode = 0;        // as the modules left it
  std::vector<PeiTrailModule>   Modules;
  std::vector<std::string>      NotDispatched;
  std::vector<PeiPostCode>      PostCodes;
  std::vector<std::pair<uint64_t, uint64_t>>  InstalledMemory;
  std::vector<uint8_t>          HobList;             // the whole list, hand-off HOB first
  uint64_t                      VirtualNs = 0;
  double                        WallSeconds = 0;
  unsigned                      Resets = 0;          // resets the firmware asked for on the way
  std::string                   LastReset;
  bool                          MemoryKept = false;  // S3: what the platform left in memory is still there
  std::vector<std::string>      Notes;               // what the scenario did around the boot
  int                           MemoryBootType = -1; // the memory code's record: 0 cold, 1 warm, 2 S3, 3 fast; -1 none
  bool                          SavedDataOffered = false;  // "MemoryConfig" was among the boot's variables
  std::vector<uint32_t>         Errors;              // the error status codes reported, in order
  std::vector<std::string>      Slots;               // each populated slot's module as its SPD describes it
  unsigned                      WatchdogExpiries = 0;  // watchdog resets on the way
  uint64_t                      RegisterAccesses = 0;  // emulated register accesses of the boot (restarts included; memory not counted)
  std::vector<PeiRankMargins>   Margins;             // from the training-results record (none without it)
  std::vector<std::string>      Eyes;                // each populated slot's data eye, as the model derives it
};

class PeiPlatform {
public:
  explicit PeiPlatform (const PeiPlatformOptions &Options);
  ~PeiPlatform ();
  PeiPlatform (const PeiPlatform &) = delete;
  PeiPlatform &operator= (const PeiPlatform &) = delete;

  // Boots the pre-EFI phase: dispatches from the flash until the dispatcher
  // runs out of PEIMs, then the end of PEI.  A reset the firmware asks for
  // on the way starts the boot again on the reset machine (at most twice).
  // Warm and S3 boot first, then reset the platform without power loss or
  // suspend it to S3 (a marker left in memory), and report the boot after.
  // Fast and S3 need "MemoryConfig" among the variables.
  PeiBootReport Boot ();
  // Boots the same machine again after a boot that succeeded, as Kind says:
  // cold (the saved training data dropped) and fast after a power cycle,
  // warm after a reset without power loss, s3 after a suspend with a marker
  // left in memory, defaults and rtc-lost after the request and a power
  // cycle.  The variables are those the last boot left.
  PeiBootReport BootNext (PeiBootKind Kind);

  Machine &GetMachine ();
  PeiCore &Core ();
  // The hidden eyes of the memory as the device model holds them.  The
  // training meets them from the start (TrainsOnHiddenEyes), with DDR3,
  // DDR4 and LPDDR3: command eyes, the read strobes' arrival, and each
  // rank's write and read eyes of its module's speed grade, hidden as write
  // levelling first starts and kept for the life of the machine.
  const EyeModel &Eyes () const;
  bool TrainsOnHiddenEyes () const;
  // The non-volatile variables after the boot (what the next boot reads),
  // with the saved training data the boot left as "MemoryConfig", as the
  // later boot phase stores it.
  std::vector<PeiPlatformOptions::Variable> Variables () const;
  // Called with each PEIM as the dispatcher starts it and when it ends.
  std::function<void (const PeiTrailModule &, bool Started)>  OnModule;

  struct State;

private:
  std::unique_ptr<State>  mState;
  bool                    mBooted = false;     // the machine has finished a boot
  PeiBootReport BootOnce (bool Again);
  PeiBootReport BootAs (PeiBootKind Kind);
};

// The non-volatile variables in the file both phases of the runner share
// ("FWVARS01", then per variable: GUID, attributes, name bytes, data bytes,
// the UTF-16 name and the data).  A damaged file is refused whole.
bool LoadVariableFile (const std::string &Path, std::vector<PeiPlatformOptions::Variable> *Variables, std::string *Error);
bool SaveVariableFile (const std::string &Path, const std::vector<PeiPlatformOptions::Variable> &Variables,
                       std::string *Error);

// Module names of the five pre-EFI modules, in the order they are placed.
const std::vector<std::string> &PeiPlatformModules ();
const char *BootKindName (PeiBootKind Kind);
const char *MemoryKindName (PeiMemoryKind Kind);
const char *FaultName (PeiFault Fault);
// A DIMM's SPD image in words: type, module, devices, ranks, speed, part,
// and when the memory code refuses such a module, why.
std::string DescribeSpd (const std::vector<uint8_t> &Spd);
// The speed grade (MT/s) of an SPD image's shortest clock period (0: none).
unsigned SpdDataRate (const std::vector<uint8_t> &Spd);
// The memory code's error status codes by name ("" when unknown).
const char *MemoryErrorName (uint32_t Value);

}  // namespace emu

#endif
