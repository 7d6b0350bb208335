/** @file
  Test bed of the settings store: the PEI test bed with the PCH GPIO model,
  the store's volume in flash, CMOS in a chosen state, and short helpers
  to run the module and call its PPI.
**/
#pragma once

#include <Devices/PchGpio.h>
#include <Guid/SettingsStoreHobs.h>
#include <Machine/Machine.h>
#include <PeiTestBed.h>
#include <Ppi/BoardHooks.h>
#include <Ppi/SettingsToken.h>
#include <Settings/SettingsFixtures.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace SettingsTest {

using emu::settings::Bytes;
using emu::settings::StoreCopy;
using emu::settings::StoreRecord;

inline const EFI_GUID  kMain = MAIN_SETTINGS_NAMESPACE_GUID;
inline const EFI_GUID  kOther = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB } };
inline const EFI_GUID  kModuleFile = { 0x6D1B0C9E, 0x3A41, 0x4F27, { 0x88, 0x2B, 0x7F, 0x10, 0x3C, 0x55, 0xE4, 0x09 } };

// CMOS offsets of the module's layout.
constexpr uint8_t  kFlagOffset = 0x6F;

struct TokenValue {
  EFI_STATUS  Status;
  Bytes       Value;
};

class SettingsBed {
public:
  SettingsBed ();

  emu::PeiTestBed                          Bed;
  emu::Machine                             &Machine;
  emu::PeiCore                             &Core;
  emu::PchGpio                             &Gpio;
  emu::settings::SettingsFlash             Flash;

  // CMOS with valid checksums in both ranges and token 2 = Flag.
  void ValidCmos (uint8_t Flag = SETTINGS_CMOS_FLAG_VALID);
  bool ChecksumsValid ();
  void SetRtcPowerLost (bool Lost);
  // A store with one record per entry in the main namespace (number 1).
  void WriteStore (std::vector<StoreRecord> Records, bool Backup = false);

  emu::RunResult Run ();
  SETTINGS_TOKEN_PPI *Ppi ();
  TokenValue Get (uint32_t Token, const EFI_GUID &Namespace = kMain, size_t Room = 64);
  EFI_STATUS Set (uint32_t Token, Bytes Value, const EFI_GUID &Namespace = kMain);
  template <typename T>
  std::vector<T *> Hobs (const EFI_GUID &Guid)
  {
    std::vector<T *>  Out;
    for (auto &[Data, Size] : Core.GuidHobs (Guid)) {
      Out.push_back (static_cast<T *> (Data));
    }
    return Out;
  }
  const SETTINGS_CMOS_BANK *Layout ();
  bool DefaultsMode ();
};

// The first record of the main namespace carries its GUID.
StoreRecord MainRecord (uint32_t Token, Bytes Value, uint8_t State = SETTINGS_RECORD_CURRENT, bool WithGuid = false);
StoreRecord NamespaceAnchor ();

}  // namespace SettingsTest
