/** @file
  Memory initialisation on the whole pre-memory stack: the pre-memory
  policy bed (settings store and policy module with their devices), the
  ME's functions with a scripted ME, the TPM and TXT space, the SPI flash (the processor straps), the memory
  controller's registers and plain RAM at 0-640 KB, the pre-memory silicon
  module, and a test probe notified on PRE_MEMORY_POLICY_PPI before the
  silicon module.  The probe applies block overrides, can hide a block,
  hands back saved training data, forces a boot mode, and wraps the memory
  platform block's step hook to copy MEMORY_INIT_DATA at chosen step ids.
  The overrides are applied again when memory initialisation starts (after
  the silicon module's own pre-memory steps wrote the blocks), and the
  controller model counts from there.
**/
#pragma once

#include "../MemoryInitData.h"
#include "PolicyTestBed.h"

#include <Devices/Dram.h>
#include <Devices/DramStore.h>
#include <Devices/EyeModel.h>
#include <Devices/HeciFunctions.h>
#include <Devices/McRegisters.h>
#include <Devices/McTestEngine.h>
#include <Devices/MemoryClock.h>
#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/SpdEeprom.h>
#include <Devices/SpdImageGenerator.h>
#include <Devices/SpiFlashImageGenerator.h>
#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace MemoryInitTest {

enum class Fixture {
  Laptop,          ///< the default laptop: soldered LPDDR3, CPU 0x806E9
  Desktop,         ///< a desktop, CPU 0x906E9
  EarlyLaptop,     ///< the laptop with an early 0x406E1 processor
};

struct Override {
  EFI_GUID              Block;
  size_t                Offset;
  std::vector<uint8_t>  Bytes;
};

/// One snapshot the probe took: the record and the controller model's counts then.
struct Snapshot {
  std::vector<uint8_t>  Bytes;
  unsigned              McReads = 0, McWrites = 0;
  const MEMORY_INIT_DATA *Data () const { return reinterpret_cast<const MEMORY_INIT_DATA *> (Bytes.data ()); }
};

class MemoryInitBed {
public:
  explicit MemoryInitBed (Fixture F = Fixture::Laptop, std::function<void (emu::MachineDescription &)> Tweak = nullptr);
  ~MemoryInitBed ();

  PolicyTest::PolicyBed           P;
  emu::McRegisters                &Mc;
  emu::PchFabric                  &Fabric;
  emu::HeciFunctions              &Heci;
  emu::TxtPublicSpace             &Txt;
  emu::Tpm                        &Tpm;
  emu::PchSpiFlash                &Spi;
  std::unique_ptr<emu::MePeer>    Peer;
  /// The DRAMs of the DIMMs and soldered memory, and the controller's test
  /// engine over them (populated from the SPD images at each Boot).
  emu::Dram                       Dram{ Mc };
  emu::McTestEngine               Engine{ Mc, Dram, &P.Machine };
  emu::MemoryClock                Clock{ Mc };
  /// The hidden command eyes (the data path is left to the DRAM model):
  /// each fixture's centres lie off the codes' power-on values, inside the
  /// wider mode-register eye.  Given to the model at each Boot.
  emu::EyeModel                   Eye{ Mc, Engine };
  emu::CommandEyes                CommandEyes[2];
  /// DRAM contents as the CPU reaches them through the map and the decoder.
  emu::DramStore                  &Store;

  // What the probe does on the next Boot.
  std::vector<Override>           Overrides;
  std::vector<EFI_GUID>           HiddenBlocks;
  std::vector<uint8_t>            SavedData;      ///< stored as the "MemoryConfig" variable the policy hands back
  std::optional<EFI_BOOT_MODE>    ForcedBootMode;
  std::set<uint32_t>              SnapshotSteps{ 0x04, 0x05, 0x42 };
  /// Memory soldered down, by slot (2 x channel + DIMM): the platform's
  /// images the policy hands over (empty: none).  The laptop has LPDDR3
  /// on both channels.
  std::vector<uint8_t>            SolderedSpd[4];
  /// Runs before each dispatch (again after a reset firmware asked for on the way).
  std::function<void ()>          BeforeDispatch;
  /// Runs as the memory platform block's step hook is called, before the step.
  std::function<void (uint32_t StepId)>  BeforeStep;

  // What the last Boot saw.
  std::map<uint32_t, Snapshot>    Snapshots;      ///< by step id, the last one taken
  unsigned                        StepHookCalls = 0;

  void Set8 (const EFI_GUID &Block, size_t Offset, uint8_t Value) { Overrides.push_back ({ Block, Offset, { Value } }); }
  void Set16 (const EFI_GUID &Block, size_t Offset, uint16_t Value);
  void Set32 (const EFI_GUID &Block, size_t Offset, uint32_t Value);
  /// A DIMM in Slot (2 x channel + DIMM): an SPD EEPROM at 7-bit 0x50 + Slot
  /// on the SMBus, whose address the policy gives memory initialisation.
  emu::SpdEeprom &AttachDimm (unsigned Slot, std::vector<uint8_t> Image);
  /// Takes the DIMMs out (the EEPROMs stay on the bus but no slot names them).
  void ClearDimms ();
  /// Populates the DRAM model and the engine's geometry from the SPD images.
  void PopulateDram ();
  std::map<unsigned, emu::SpdEeprom *>  Dimms;

  /// Dispatches the settings store, the policy and the silicon module.
  std::vector<emu::RunResult> Boot ();
  /// A platform reset of Kind (devices see it), then a fresh PEI core.
  void Reset (emu::ResetKind Kind);

  const MEMORY_INIT_DATA *At (uint32_t StepId) const;
  bool Ppi (const EFI_GUID &Guid) { return P.Core.PpiInstalled (Guid); }
  /// The 16-bit progress codes from 0xDD00 on.
  std::vector<uint16_t> MemoryCheckpoints () const;
  bool StatusCodeReported (uint32_t Value) const;
  /// The record the last boot saved (the HOB it published, else its
  /// snapshot at step 0x42), as a later boot phase would store it; empty
  /// when it saved none.
  std::vector<uint8_t> SavedRecord () const;
  /// A saved-data record that passes the CRC check, for this policy and processor.
  std::vector<uint8_t> MakeSavedData (const MEMORY_INIT_DATA &From) const;

  // Called by the probe's callbacks.
  void OnPolicy (POLICY_BLOCK_TABLE *Table);
  void OnStarted ();
  UINT32 OnStep (VOID *Data, UINT32 StepId, UINT32 Reserved);

  MEM_STEP_HOOK  OriginalHook = nullptr;

private:
  EFI_PEI_NOTIFY_DESCRIPTOR  mNotify[3]{};
  void ApplyOverrides (POLICY_BLOCK_TABLE *Table);
};

}  // namespace MemoryInitTest
