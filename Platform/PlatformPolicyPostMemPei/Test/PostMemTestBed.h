/** @file
  Test bed of the post-memory policy module: the PEI test bed on the LP
  laptop or the H desktop with the PCH models the module touches (GPIO
  communities, PMC windows, ACPI I/O block, root ports, ME functions, the
  GbE function), the stand-ins for what the pre-memory modules leave
  (pre-memory policy and board tables, board information HOB, board init
  data with its subsystem-id table, flash access, the board's post-memory
  hook), setup variables and the board's PCDs.
**/
#pragma once

#include <Devices/HeciFunctions.h>
#include <Devices/PchAcpiIo.h>
#include <Devices/PchGpio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchRootPort.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/SetupVariables.h>
#include <Machine/Machine.h>
#include <PeiTestBed.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/FlashAccess.h>
#include <Ppi/SettingsToken.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace PostMemTest {

inline const EFI_GUID  kModuleFile = { 0x5C0E2D7A, 0x91B3, 0x4E08, { 0xA6, 0x1F, 0x3D, 0x72, 0xC4, 0x0B, 0x9E, 0x15 } };

/// A setup variable image written byte by byte.
struct SetupImage {
  std::vector<uint8_t>  Bytes = std::vector<uint8_t> (SETUP_VARIABLE_BUFFER_SIZE, 0);
  SetupImage &Set (size_t Offset, uint8_t Value) { Bytes.at (Offset) = Value; return *this; }
};

/// A policy table image (POLICY_BLOCK_TABLE) built from blocks.
std::vector<uint8_t> BuildTable (const std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> &Blocks,
                                 uint8_t Revision = 1);

class PostMemBed {
public:
  explicit PostMemBed (bool Lp = true, const emu::MachineDescription *Description = nullptr);
  ~PostMemBed ();

  emu::PeiTestBed          Bed;
  emu::Machine             &Machine;
  emu::PeiCore             &Core;
  bool                     Lp;
  emu::PchGpio             &Gpio;
  emu::PchPmcWindows       &Pmc;
  emu::PchAcpiIo           &Acpi;
  emu::PchPcieControllers  &Pcie;
  emu::PchRootPorts        &RootPorts;
  emu::HeciFunctions       &Me;
  emu::PciFunction         *Gbe = nullptr;

  // ----- Stand-ins (installed by Install* before RunModule) -----
  /// PRE_MEMORY_POLICY_PPI with CPU_EARLY_BLOCK whose option dword +0x24 is Options.
  void InstallPreMemPolicy (uint32_t CpuEarlyOptions);
  /// PRE_MEMORY_BOARD_POLICY_PPI with BOARD_MEMORY_BLOCK (0x400 bytes, header included).
  void InstallPreMemBoardPolicy (const std::vector<uint8_t> &BoardMemoryBlock);
  /// BOARD_INFO_HOB with board id BoardId.
  void BuildBoardInfoHob (uint16_t BoardId);
  /// BOARD_INIT_DATA_PPI with the subsystem-id table (nullptr: the PPI's pointer is NULL).
  void InstallBoardInitData (const std::vector<SSID_TABLE_ENTRY> *Table);
  /// FLASH_ACCESS_PPI whose GetFlashRegion answers from Regions (index -> base, size).
  void InstallFlashAccess ();
  std::map<uint32_t, std::pair<uint32_t, uint32_t>>  Regions;
  bool                                               FlashFails = false;
  /// SETTINGS_TOKEN_PPI answering one-byte tokens of the main namespace from Tokens.
  void InstallSettingsTokens ();
  std::map<uint32_t, uint8_t>  Tokens;
  /// The board's post-memory hook in PCD 0x04: records the HOB data and returns HookStatus.
  void SetBoardHook (bool Present);
  EFI_STATUS                HookStatus = EFI_SUCCESS;
  std::vector<uint8_t>      HookData;
  unsigned                  HookCalls = 0;

  void StoreSetup (const char16_t *Name, const EFI_GUID &Guid, const SetupImage &Image)
  {
    Core.SetVariable (Name, Guid, Image.Bytes);
  }
  /// "Setup", "CpuSetup", "PchSetup" (zeros but Setup byte 0x34 = Mode).
  void StoreAllSetup (uint8_t Mode);

  emu::RunResult Run ();

  POLICY_BLOCK_TABLE *Policy ();
  POLICY_BLOCK_TABLE *BoardTable ();
  uint8_t *Block (const EFI_GUID &Guid, POLICY_BLOCK_TABLE *Table = nullptr);
  uint32_t Field (const EFI_GUID &Guid, size_t Offset, unsigned Width = 4);
  uint64_t Pcd (UINTN Token);

private:
  std::vector<uint8_t>               mPreMemTable, mPreMemBoardTable;
  std::vector<SSID_TABLE_ENTRY>      mSsid;
  EFI_PEI_PPI_DESCRIPTOR             mPreMemDescriptor{}, mPreMemBoardDescriptor{}, mBoardInitDescriptor{},
                                     mFlashDescriptor{}, mSettingsDescriptor{};
  SETTINGS_TOKEN_PPI                 mSettings{};
  BOARD_INIT_DATA_PPI                mBoardInit{};
  FLASH_ACCESS_PPI                   mFlash{};
};

std::string ModulePath (const char *Name);

}  // namespace PostMemTest
