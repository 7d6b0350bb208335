/** @file
  Fuzz target of the settings store's readers of what firmware finds in
  flash and CMOS (i686, as the module runs): the flash store's records, the
  defaults database and the CMOS bytes behind the module's map.

  Input: byte 0 picks what the rest is (modulo 6).
    0  a store copy: the record walk and lookups by id and by name;
    1  a defaults database (an exact-size buffer, so any read past it is
       caught): the view, token lookups of each namespace it names and
       variable lookups;
    2  256 CMOS bytes, then a store copy: the module's entry point on the
       emulated machine, the CMOS check and token reads through its PPI
       routine;
    3, 4, 5  as 0, 1, 2, but the copy is a well-formed one made by the test
       fixtures (4: the module's own built-in database) and the input is a
       list of damages: 16-bit offset, byte to XOR in.
  Promises checked: records lie inside the copy and the walk inside its
  records; no lookup reports a value larger than the data it came from or
  writes past the buffer it was given.
**/
#include <Machine/Machine.h>
#include <PeiCore.h>
#include <Settings/SettingsFixtures.h>

#include <Library/PeiServicesTablePointerLib.h>

#include "SettingsStorePeiImpl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <FuzzPromise.h>

extern "C" EFI_STATUS EFIAPI SettingsStorePeiEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

namespace {

const EFI_GUID  kOther = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB } };

// Room for a value, with a guard behind it that no lookup may touch.
struct ValueBuffer {
  static constexpr size_t  kRoom = 64;
  uint8_t                  Bytes[kRoom + 16];
  ValueBuffer () { std::memset (Bytes, 0xA5, sizeof (Bytes)); }
  bool GuardIntact () const
  {
    for (size_t I = kRoom; I < sizeof (Bytes); I++) {
      if (Bytes[I] != 0xA5) {
        return false;
      }
    }
    return true;
  }
};

// One machine for the whole run (building one per input exhausts a 32-bit
// address space): each input writes the whole store area again, and the
// module runs on a PEI core of its own.
struct Platform {
  std::unique_ptr<emu::Machine>  Machine = MakeMachine ();
  emu::settings::SettingsFlash   Flash { *Machine };

  static std::unique_ptr<emu::Machine> MakeMachine ()
  {
    auto  M = emu::BuildMachine ();
    emu::MachineInstallHostOps (*M);
    return M;
  }

  void WriteStore (const uint8_t *Data, size_t Size)
  {
    emu::settings::Bytes  Area (0x10000, 0xFF);
    std::memcpy (Area.data (), Data, (Size > SETTINGS_STORE_COPY_SIZE) ? SETTINGS_STORE_COPY_SIZE : Size);
    Flash.WritePrimary (Area);
  }
};

// A PEI core per input, with a HOB space that the allocator reuses (a large
// one per input is mapped and unmapped each time, which the emulated 32-bit
// address space does not survive for long).
emu::PeiCoreConfig
SmallCore ()
{
  emu::PeiCoreConfig  Config;
  Config.HobSpaceBytes = 64 * 1024;
  return Config;
}

Platform &
ThePlatform ()
{
  static Platform  P;
  return P;
}

// A store copy with records of every kind, as the fixtures write them.
emu::settings::Bytes
WellFormedCopy ()
{
  using emu::settings::StoreRecord;
  emu::settings::StoreCopy  Copy;
  auto  Wide = StoreRecord::ByName (1, gMainSettingsNamespaceGuid, u"Setup", { 1, 2, 3 });
  Wide.Attributes = 0x07;
  Wide.Flags     |= SETTINGS_RECORD_PROPERTY;
  Copy.Records = {
    StoreRecord::ById (1, gMainSettingsNamespaceGuid, 0x7FFF0000, { 0 }),
    StoreRecord::ById (1, std::nullopt, 0x53, { 9, 8 }),
    Wide,
    StoreRecord::ByName (1, std::nullopt, u"Boot", { 4 }, true),
    StoreRecord::ById (2, kOther, 0x10, { 5, 6, 7, 8 }),
    StoreRecord::ById (1, std::nullopt, 0x53, { 7 }, SETTINGS_RECORD_CURRENT),
  };
  return Copy.Build ();
}

// Damages: (16-bit offset, XOR byte) triples from the input.
emu::settings::Bytes
Damaged (emu::settings::Bytes Base, const uint8_t *Data, size_t Size)
{
  for (size_t At = 0; At + 3 <= Size && !Base.empty (); At += 3) {
    size_t  Offset = (Data[At] | (Data[At + 1] << 8)) % Base.size ();
    Base[Offset] ^= Data[At + 2];
  }
  return Base;
}

void
FlashRecords (const uint8_t *Data, size_t Size)
{
  Platform      &P = ThePlatform ();
  emu::PeiCore  Core (P.Machine.get (), SmallCore ());
  SetPeiServicesTablePointer (Core.Services ());
  if (Size > SETTINGS_STORE_COPY_SIZE) {
    Size = SETTINGS_STORE_COPY_SIZE;
  }
  P.WriteStore (Data, Size);

  SETTINGS_CONTEXT  Context {};
  Context.Store            = P.Flash.Start ();
  Context.StoreSize        = SETTINGS_STORE_COPY_SIZE;
  Context.StoreValid       = SettingsStoreHeaderValid (Context.Store);
  Context.Cursor.Offset    = SETTINGS_STORE_RECORDS;
  Context.Cursor.EndOffset = SettingsStoreEndOffset (Context.Store, Context.StoreSize);
  Require (Context.Cursor.EndOffset <= SETTINGS_STORE_COPY_SIZE);

  // The walk: every record inside the records.
  SETTINGS_STORE_RECORD  Record;
  UINT32                 Offset = SETTINGS_STORE_RECORDS;
  for (int Guard = 0; Guard < 4096 && SettingsStoreDecode (Context.Store, Context.Cursor.EndOffset, Offset, &Record); Guard++) {
    if (fw::fuzz::BreakModule ()) {
      // The fault shown by the promise test: a record reaching past the records.
      Record.Size += Context.Cursor.EndOffset;
    }
    Require (Record.Offset == Offset && Record.Size != 0);
    Require (uint64_t (Record.Offset) + Record.Size <= Context.Cursor.EndOffset);
    Require (uint64_t (Record.ValueOffset) + Record.ValueSize <= Context.Cursor.EndOffset);
    Offset += Record.Size;
  }

  // Lookups of ids and names the copy may hold.
  const CHAR16  *Names[] = { u"Setup", u"Boot", u"A" };
  for (int Pass = 0; Pass < 6; Pass++) {
    ValueBuffer         Value;
    UINTN               ValueSize = ValueBuffer::kRoom;
    UINT32              Attributes = 0;
    BOOLEAN             Property   = FALSE;
    UINT32              Id = (Size >= 4u * (Pass + 1)) ? Data[Pass * 4] | (Data[Pass * 4 + 1] << 8) : 0x53;
    SETTINGS_STORE_KEY  Key = { (Pass & 1) ? &kOther : &gMainSettingsNamespaceGuid, Pass < 3, Id, Names[Pass % 3],
                                (UINT32)((Pass % 3) == 2 ? 1 : 4 + (Pass % 3 == 0)) };
    EFI_STATUS          Status = SettingsStoreLookup (&Context, &Key, &ValueSize, Value.Bytes, &Attributes, &Property);
    Require (Value.GuardIntact ());
    if (Status == EFI_SUCCESS) {
      Require (ValueSize <= ValueBuffer::kRoom && ValueSize <= Context.Cursor.EndOffset);
    }
  }
  Require (Context.Cursor.RecentCount <= SETTINGS_RECENT_RECORDS);
  for (UINT32 I = 0; I < Context.Cursor.RecentCount; I++) {
    Require (Context.Cursor.Recent[I] < Context.Cursor.EndOffset);
  }
}

void
DefaultsDatabase (const uint8_t *Data, size_t Size)
{
  uint8_t  *Copy = static_cast<uint8_t *> (std::malloc (Size ? Size : 1));
  std::memcpy (Copy, Data, Size);
  SETTINGS_DB_VIEW  View;
  if (SettingsDbOpen (Copy, Size, &View)) {
    // Every namespace the database names, and one it does not.
    std::vector<EFI_GUID>  Spaces (1, kOther);
    for (UINT16 I = 0; I < View.Count[SettingsDbGuids] && I < 8; I++) {
      EFI_GUID  G;
      std::memcpy (&G, reinterpret_cast<const uint8_t *> (uintptr_t (View.Guids)) + I * sizeof (EFI_GUID), sizeof (G));
      Spaces.push_back (G);
    }
    for (const EFI_GUID &Space : Spaces) {
      for (UINT32 Token : { 0u, 1u, 2u, 0x10u, 0x53u, 0x7FFF0000u, 0xFFFFFFFFu }) {
        ValueBuffer  Value;
        UINTN        ValueSize = ValueBuffer::kRoom;
        EFI_STATUS   Status    = SettingsDbLookupToken (&View, &Space, Token, &ValueSize, Value.Bytes);
        Require (Value.GuardIntact ());
        if (Status == EFI_SUCCESS) {
          Require (ValueSize <= View.Count[SettingsDbValueBytes]);
        }
      }
      SettingsDbFindVariable (&View, u"Setup", &Space);
      SettingsDbFindVariable (&View, u"", &Space);
    }
  }
  std::free (Copy);
}

void
WholeModule (const uint8_t *Data, size_t Size)
{
  if (Size < 256) {
    return;
  }
  Platform  &P = ThePlatform ();
  for (unsigned Offset = 0; Offset < 256; Offset++) {
    P.Machine->SetCmosByte (Offset, Data[Offset]);
  }
  P.WriteStore (Data + 256, Size - 256);
  emu::PeiCore            Core (P.Machine.get (), SmallCore ());
  CONST EFI_PEI_SERVICES  **Services = Core.Services ();
  SetPeiServicesTablePointer (Services);
  Require (SettingsStorePeiEntry (nullptr, Services) == EFI_SUCCESS);
  SettingsCmosCheck ();
  for (UINT32 Token : { 1u, 2u, 0x10u, 0x53u, 0x2A00u }) {
    ValueBuffer  Value;
    UINTN        ValueSize = ValueBuffer::kRoom;
    EFI_GUID     Space     = gMainSettingsNamespaceGuid;
    SettingsGetToken ((EFI_PEI_SERVICES **)Services, Token, &Space, &ValueSize, Value.Bytes);
    Require (Value.GuardIntact ());
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 1) {
    return 0;
  }
  const uint8_t  *Rest     = Data + 1;
  size_t         RestSize = Size - 1;
  switch (Data[0] % 6) {
    case 0:
      FlashRecords (Rest, RestSize);
      break;
    case 1:
      DefaultsDatabase (Rest, RestSize);
      break;
    case 2:
      WholeModule (Rest, RestSize);
      break;
    case 3: {
      emu::settings::Bytes  Copy = Damaged (WellFormedCopy (), Rest, RestSize);
      FlashRecords (Copy.data (), Copy.size ());
      break;
    }
    case 4: {
      emu::settings::Bytes  Db = Damaged (emu::settings::Bytes (gSettingsDefaultsDatabase,
                                                                gSettingsDefaultsDatabase + gSettingsDefaultsDatabaseSize),
                                          Rest, RestSize);
      DefaultsDatabase (Db.data (), Db.size ());
      break;
    }
    default: {
      if (RestSize < 256) {
        break;
      }
      emu::settings::Bytes  Input (Rest, Rest + 256);
      emu::settings::Bytes  Copy = Damaged (WellFormedCopy (), Rest + 256, RestSize - 256);
      Input.insert (Input.end (), Copy.begin (), Copy.end ());
      WholeModule (Input.data (), Input.size ());
      break;
    }
  }
  return 0;
}
