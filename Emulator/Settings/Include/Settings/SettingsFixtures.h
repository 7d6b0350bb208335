/** @file
  Fixtures of the pre-EFI settings store:

    DefaultsDatabaseBuilder  builds a defaults database (sorted by the
                             builder: variables by name then GUID, ranges by
                             GUID, token defaults by id);
    DefaultSettingsDatabase  the module's built-in database (five
                             variables, 43 names, 13,162 bytes);
    StoreRecord / StoreCopy  records of the flash store with their
                             complemented header fields, width codes and
                             states, and a whole 0x7000-byte copy;
    SettingsFlash            writes the volume header and the copies into
                             the machine's flash at the store's address;
    stand-ins for what other firmware provides: the CMOS-state and CMOS
    exclusion HOBs, the board-record consumer PPI and a status-code sink.
**/
#ifndef EMU_SETTINGS_FIXTURES_H_
#define EMU_SETTINGS_FIXTURES_H_

#include <PiPei.h>
#include <Guid/SettingsStoreHobs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {
class Machine;
class PeiCore;
}

namespace emu::settings {

using Bytes = std::vector<uint8_t>;

// ----- Defaults database -----
struct DbTokenInVariable {
  uint32_t  Token;
  EFI_GUID  Guid;
  uint16_t  Offset;
  uint16_t  Size;
  uint16_t  Flags;
};

struct DbVariable {
  std::u16string                  Name;
  EFI_GUID                        Guid;
  uint16_t                        DefaultSize;
  std::vector<DbTokenInVariable>  Tokens;
};

class DefaultsDatabaseBuilder {
public:
  void AddVariable (DbVariable Variable) { mVariables.push_back (std::move (Variable)); }
  void AddTokenDefault (const EFI_GUID &Namespace, uint32_t Token, Bytes Value);
  void AddName (std::u16string Name) { mNames.push_back (std::move (Name)); }
  void AddGuid (const EFI_GUID &Guid) { mGuids.push_back (Guid); }
  void AddFurther (std::array<uint8_t, 8> Entry) { mFurther.push_back (Entry); }
  Bytes Build () const;

private:
  struct TokenDefault {
    EFI_GUID  Namespace;
    uint32_t  Token;
    Bytes     Value;
  };
  std::vector<DbVariable>              mVariables;
  std::vector<TokenDefault>            mDefaults;
  std::vector<std::u16string>          mNames;
  std::vector<EFI_GUID>                mGuids;
  std::vector<std::array<uint8_t, 8>>  mFurther;
};

// GUIDs of the built-in variables.
extern const EFI_GUID  kSetupVariableGuid;
extern const EFI_GUID  kZelkPasswordGuid;
extern const EFI_GUID  kNetworkStackGuid;
extern const EFI_GUID  kSecureBootSetupGuid;

// The module's built-in database and the defaults it holds for the main
// namespace (token -> value).
Bytes DefaultSettingsDatabase ();
std::vector<std::pair<uint32_t, Bytes>> DefaultMainTokenDefaults ();

// ----- Flash store -----
struct StoreRecord {
  uint8_t                  State = SETTINGS_RECORD_CURRENT;
  uint8_t                  Flags = 0;
  // Width codes of attributes, namespace number, id/name length and value
  // size (0 = 1 byte, 1 = 2, 2 = 4, 3 = invalid); -1 picks the smallest.
  std::array<int, 4>       Widths{ -1, -1, -1, -1 };
  uint32_t                 Attributes = 0;
  uint32_t                 Namespace = 1;
  std::optional<EFI_GUID>  Guid;
  uint32_t                 IdOrLength = 0;   // by name: filled from Name when 0
  Bytes                    Name;
  std::optional<uint32_t>  ValueSize;        // default: Value.size ()
  Bytes                    Value;

  static StoreRecord ById (uint32_t Namespace, std::optional<EFI_GUID> Guid, uint32_t Id, Bytes Value,
                           uint8_t State = SETTINGS_RECORD_CURRENT);
  static StoreRecord ByName (uint32_t Namespace, std::optional<EFI_GUID> Guid, const std::u16string &Name,
                             Bytes Value, bool Narrow = false);
  Bytes Encode () const;
};

struct StoreCopy {
  uint32_t                  Signature = SETTINGS_STORE_SIGNATURE;
  uint8_t                   Kind = SETTINGS_STORE_KIND_CURRENT;
  std::optional<uint32_t>   EndOffset;       // default: end of the records
  std::vector<StoreRecord>  Records;
  Bytes                     Tail;            // raw bytes after the records (inside the end)
  Bytes Build (size_t Size = SETTINGS_STORE_COPY_SIZE) const;
};

class SettingsFlash {
public:
  // Writes a volume header at 0xFF110000 (header length, optional extended
  // header of ExtSize bytes); Signature false leaves "_FVH" out.
  explicit SettingsFlash (Machine &M, uint16_t HeaderLength = 0x48, uint32_t ExtSize = 0, bool Signature = true);
  uint64_t Start () const { return mStart; }
  void WritePrimary (const Bytes &Copy) { Write (mStart, Copy); }
  void WriteBackup (const Bytes &Copy) { Write (mStart + 0x8000, Copy); }
  void Write (uint64_t Address, const Bytes &Data);
  uint8_t *At (uint64_t Address);

private:
  Machine   &mMachine;
  uint64_t  mStart;
};

// ----- Stand-ins for other firmware -----
// The CMOS-state HOB {B438D8A7...} with a layout of its own; returns the
// HOB data (its state field can be read back).
SETTINGS_CMOS_STATE_HOB_DATA *BuildCmosStateHob (PeiCore &Core, uint32_t State, const SETTINGS_CMOS_BANK *Layout);
// The exclusion HOB {8F4A269A...}: List is kept alive by the caller
// (byte pairs, the second byte an excluded offset, ending with 0).
void BuildCmosExclusionHob (PeiCore &Core, const uint8_t *List);

// The board-record consumer PPI {5C8E58F8...}: keeps what it is handed.
struct BoardRecordConsumer {
  EFI_STATUS  Answer = EFI_SUCCESS;
  const void  *Record = nullptr;
  unsigned    Calls = 0;
  void Install (PeiCore &Core);
};

// A status-code sink (EFI_PEI_PROGRESS_CODE_PPI) that records each code.
struct StatusCodeSink {
  struct Code {
    uint32_t  Type;
    uint32_t  Value;
    uint32_t  Instance;
    bool      HasCaller;
    bool      HasData;
  };
  std::vector<Code> Codes;
  void Install (PeiCore &Core);
};

// CMOS checksums as the module keeps them (range first..last, sum at
// high/low offsets).
bool CmosRangeValid (Machine &M, uint8_t First, uint8_t Last, uint8_t High, uint8_t Low);
void CmosFixRange (Machine &M, uint8_t First, uint8_t Last, uint8_t High, uint8_t Low);

}  // namespace emu::settings

#endif
