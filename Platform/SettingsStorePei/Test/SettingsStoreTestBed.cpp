/*
 * Prepares the emulated platform for the settings store tests, runs the module on it and calls the
 * module's PPI. A bed starts with both CMOS checksum ranges valid; a test then adjusts CMOS, the
 * power state or flash before calling Run. Get, Set and the HOB readers work on what that run left
 * in Core, so they belong after it.
 */
#include "SettingsStoreTestBed.h"

#include <cstdlib>
#include <cstring>

namespace SettingsTest {

namespace {

std::string ModulePath ()
{
  const char  *Path = std::getenv ("FW_MODULE_SettingsStorePei");
  return Path ? Path : "";
}

}  // namespace

StoreRecord MainRecord (uint32_t Token, Bytes Value, uint8_t State, bool WithGuid)
{
  // Every record uses namespace number 1; the GUID itself is stored only on request.
  return StoreRecord::ById (1, WithGuid ? std::optional<EFI_GUID> (kMain) : std::nullopt, Token, std::move (Value), State);
}

StoreRecord NamespaceAnchor ()
{
  // A record that only names the main namespace (id 0x7FFF0000).
  return MainRecord (0x7FFF0000, { 0 }, SETTINGS_RECORD_CURRENT, true);
}

// The references bind to parts of Bed, which is declared first and so constructed first.
SettingsBed::SettingsBed ()
  : Machine (Bed.Machine), Core (Bed.Core),
    Gpio (Bed.Machine.Add<emu::PchGpio> (emu::PchSeries::Lp)),
    Flash (Bed.Machine)
{
  ValidCmos ();
}

void SettingsBed::ValidCmos (uint8_t Flag)
{
  // The flag's offset 0x6F lies in the second range, so it is written before the checksums are
  // recomputed.
  Machine.SetCmosByte (kFlagOffset, Flag);
  emu::settings::CmosFixRange (Machine, 0x40, 0x5F, 0x3E, 0x3F);
  emu::settings::CmosFixRange (Machine, 0x60, 0x7D, 0x7E, 0x7F);
}

bool SettingsBed::ChecksumsValid ()
{
  return emu::settings::CmosRangeValid (Machine, 0x40, 0x5F, 0x3E, 0x3F) &&
         emu::settings::CmosRangeValid (Machine, 0x60, 0x7D, 0x7E, 0x7F);
}

void SettingsBed::SetRtcPowerLost (bool Lost)
{
  auto  *Pmc = Machine.FindPciFunction (0, 31, 2);
  // Changes bit 2 alone and keeps the register's other bits.
  Pmc->Set8 (0xA4, (uint8_t)((Pmc->Get8 (0xA4) & ~0x04) | (Lost ? 0x04 : 0)));
}

void SettingsBed::WriteStore (std::vector<StoreRecord> Records, bool Backup)
{
  StoreCopy  Copy;
  // The anchor comes first because the records after it usually carry only the namespace number,
  // which the anchor ties to kMain.
  Copy.Records.push_back (NamespaceAnchor ());
  for (auto &Record : Records) {
    Copy.Records.push_back (std::move (Record));
  }
  if (Backup) {
    Flash.WriteBackup (Copy.Build ());
  } else {
    Flash.WritePrimary (Copy.Build ());
  }
}

emu::RunResult SettingsBed::Run ()
{
  return Core.RunModule ({ ModulePath (), kModuleFile, {} });
}

SETTINGS_TOKEN_PPI *SettingsBed::Ppi ()
{
  return static_cast<SETTINGS_TOKEN_PPI *> (Core.LocatePpi (gSettingsTokenPpiGuid));
}

TokenValue SettingsBed::Get (uint32_t Token, const EFI_GUID &Namespace, size_t Room)
{
  // A buffer of exactly Room bytes, so a sanitizer build sees any overrun.
  std::unique_ptr<uint8_t[]>  Buffer (new uint8_t[Room ? Room : 1]);
  UINTN                       Size = Room;
  EFI_GUID                    Space = Namespace;
  EFI_STATUS  Status = Ppi ()->SettingsGetToken ((EFI_PEI_SERVICES **)Core.Services (), Token, &Space, &Size, Buffer.get ());
  TokenValue  Result{ Status, {} };
  if (Status == EFI_SUCCESS) {
    Result.Value.assign (Buffer.get (), Buffer.get () + Size);
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    // Only the size matters here: the result has the required length, filled with zeros.
    Result.Value.resize (Size);
  }
  return Result;
}

EFI_STATUS SettingsBed::Set (uint32_t Token, Bytes Value, const EFI_GUID &Namespace)
{
  EFI_GUID  Space = Namespace;
  return Ppi ()->SettingsSetToken ((EFI_PEI_SERVICES **)Core.Services (), Token, &Space, Value.size (),
                                   Value.empty () ? nullptr : Value.data ());
}

const SETTINGS_CMOS_BANK *SettingsBed::Layout ()
{
  auto  Hobs = this->Hobs<SETTINGS_POINTER_HOB_DATA> (gSettingsCmosLayoutHobGuid);
  return Hobs.empty () ? nullptr : (const SETTINGS_CMOS_BANK *)(uintptr_t)Hobs[0]->Layout;
}

bool SettingsBed::DefaultsMode ()
{
  auto  Marks = Hobs<SETTINGS_CACHE_ENTRY> (gSettingsCacheHobGuid);
  for (auto *Entry : Marks) {
    // Entries that are not current are skipped, and the first current match decides. Its value
    // follows directly after the entry.
    if (Entry->Token == SETTINGS_TOKEN_DEFAULTS_MODE && (Entry->Flags & SETTINGS_CACHE_CURRENT) &&
        std::memcmp (&Entry->Namespace, &gSettingsDefaultsModeNamespaceGuid, sizeof (EFI_GUID)) == 0) {
      return Entry->Size == 1 && *(const uint8_t *)(Entry + 1) == 1;
    }
  }
  return false;
}

}  // namespace SettingsTest
