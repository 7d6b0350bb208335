/** @file
  Test bed of the pre-memory policy module: the PEI test bed with the PCH
  device models it touches (GPIO communities, PWRM window, ACPI I/O block,
  SMBus host with the board's regulators, serial-I/O I2C controller 4 with
  the device at 0x22, MCHBAR window), the settings store's volume and CMOS,
  setup-variable writers and the board's PCDs.
**/
#pragma once

#include <Devices/HostBridgeWindows.h>
#include <Devices/PchAcpiIo.h>
#include <Devices/PchGpio.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchPmcWindows.h>
#include <Devices/PchRootPort.h>
#include <Devices/PchSmbus.h>
#include <Devices/SerialIoI2c.h>
#include <Guid/BoardInfoHob.h>
#include <Guid/SetupVariables.h>
#include <Machine/Machine.h>
#include <PeiStandIns.h>
#include <PeiTestBed.h>
#include <Ppi/BoardPolicy.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SettingsToken.h>
#include <Settings/SettingsFixtures.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace PolicyTest {

inline const EFI_GUID  kPolicyFile   = { 0x3A1B9C2D, 0x7E04, 0x4F61, { 0x9B, 0x25, 0x0C, 0x8D, 0x41, 0x6E, 0x72, 0xA3 } };
inline const EFI_GUID  kSettingsFile = { 0x6D1B0C9E, 0x3A41, 0x4F27, { 0x88, 0x2B, 0x7F, 0x10, 0x3C, 0x55, 0xE4, 0x09 } };
constexpr uint8_t      kCmosFlagOffset = 0x6F;   // token 2 in the settings store's CMOS map

/// A setup variable image written byte by byte.
class SetupWriter {
public:
  SetupWriter () : Bytes (SETUP_VARIABLE_BUFFER_SIZE, 0) {}
  SetupWriter &Set (size_t Offset, uint8_t Value) { Bytes.at (Offset) = Value; return *this; }
  SetupWriter &Set16 (size_t Offset, uint16_t Value) { Set (Offset, (uint8_t)Value); return Set (Offset + 1, (uint8_t)(Value >> 8)); }
  std::vector<uint8_t>  Bytes;
};

/// One entry of a board HSIO tuning table as the board data lays it out.
struct HsioEntry {
  uint8_t   Lane;
  uint8_t   Kind;          // 0 PCI Express, 2 SATA
  uint16_t  Register;
  uint32_t  Value;
  uint32_t  Mask;
  uint16_t  Selector;
  uint8_t   Reserved[2];
};
static_assert (sizeof (HsioEntry) == 16, "HsioEntry");

/// The board's HSIO tuning tables, sets A-D, handed out by the board's
/// memory-data function.  Each table starts with one entry for a lane no
/// port has, so that a table is there but matches nothing.
struct HsioTableSets {
  std::vector<HsioEntry>  Primary[4], Secondary[4];
};
HsioTableSets &BoardHsioTables ();
/// The sixteen board-block dwords at +0x3AC the tables above give.
std::vector<uint32_t> BoardHsioDwords ();

/// The board's PCDs: LP laptop or H desktop, and its memory-data function (token 6).
void DefineBoardPcds (emu::PeiCore &Core, bool WithBoardFunction = true);

class PolicyBed {
public:
  explicit PolicyBed (bool Lp = true, const emu::MachineDescription *Description = nullptr);

  emu::PeiTestBed              Bed;
  emu::Machine                 &Machine;
  emu::PeiCore                 &Core;
  bool                         Lp;
  emu::PchGpio                 &Gpio;
  emu::PchPmcWindows           &Pmc;
  emu::PchAcpiIo               &Acpi;
  emu::HostBridgeWindows       &Host;
  emu::PchPcieControllers      &Pcie;
  emu::PchRootPorts            &RootPorts;
  emu::PchSmbus                &Smbus;
  emu::SerialIoI2c             &I2c4;
  emu::I2cRegisterDevice       Regulators[4] = { emu::I2cRegisterDevice (0x3A), emu::I2cRegisterDevice (0x10),
                                                 emu::I2cRegisterDevice (0x3C), emu::I2cRegisterDevice (0x13) };
  emu::I2cRegisterDevice       Expander{ 0x22 };
  emu::settings::SettingsFlash Flash;

  /// Valid CMOS with token 2's byte = Flag.
  void ValidCmos (uint8_t Flag);
  void StoreSetup (const char16_t *Name, const EFI_GUID &Guid, const SetupWriter &Setup);
  emu::RunResult RunSettingsStore ();
  emu::RunResult RunPolicy ();
  /// Settings store, then the policy module, through the dispatcher.
  std::vector<emu::RunResult> DispatchBoth ();

  POLICY_BLOCK_TABLE *Policy () { return static_cast<POLICY_BLOCK_TABLE *> (Core.LocatePpi (gPreMemoryPolicyPpiGuid)); }
  template <typename T>
  T *Block (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid);
  /// A field of a block of the installed policy, by offset from the block start.
  uint32_t Field (const EFI_GUID &Guid, size_t Offset, unsigned Width = 4);
  EFI_BOOT_MODE BootMode () { return Core.BootMode (); }
  uint32_t Pad (uint32_t PadId, unsigned Dword);
};

std::string ModulePath (const char *Name);

template <typename T>
T *PolicyBed::Block (POLICY_BLOCK_TABLE *Table, const EFI_GUID &Guid)
{
  if (Table == nullptr) {
    return nullptr;
  }
  auto  *At  = reinterpret_cast<uint8_t *> (Table) + POLICY_BLOCK_TABLE_HEADER_SIZE;
  auto  *End = reinterpret_cast<uint8_t *> (Table) + Table->Header.Length - Table->FreeBytes;
  while (At < End) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (At);
    if (std::memcmp (&Header->Guid, &Guid, sizeof (EFI_GUID)) == 0) {
      return reinterpret_cast<T *> (At);
    }
    At += Header->Length;
  }
  return nullptr;
}

}  // namespace PolicyTest
