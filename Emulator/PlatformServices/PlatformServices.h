/** @file
  Stand-ins for the firmware's outside services that the recovery
  application calls: the recovery menu, settings tokens, platform
  information, platform policy and the JSON service.  Each installs its
  table on a handle of its own through the boot services it is given; the
  tables are called without a This pointer (the settings service excepted),
  so one instance of each is active at a time.
**/
#ifndef EMULATOR_PLATFORM_SERVICES_H_
#define EMULATOR_PLATFORM_SERVICES_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Uefi.h>
#include <Protocol/JsonParser.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/PlatformPolicy.h>
#include <Protocol/RecoveryMenu.h>
#include <Protocol/SettingsToken.h>

namespace Emulator {

// Installs Interface under Guid on a new handle; uninstalls it on destruction.
class InstalledProtocol {
public:
  InstalledProtocol () = default;
  ~InstalledProtocol () { Uninstall (); }
  EFI_STATUS Install (EFI_BOOT_SERVICES *BootServices, EFI_GUID *Guid, VOID *Interface);
  void       Uninstall ();
  EFI_HANDLE Handle () const { return Handle_; }

private:
  EFI_BOOT_SERVICES *BootServices_ = nullptr;
  EFI_GUID          *Guid_ = nullptr;
  VOID              *Interface_ = nullptr;
  EFI_HANDLE        Handle_ = nullptr;
};

//
// RECOVERY_MENU_PROTOCOL: keeps the registered entries; tests and the
// runner "pick" an entry by calling its callback.
//
struct RecoveryMenuEntry {
  EFI_GUID                  EntryId;
  RECOVERY_ACTION_CALLBACK  Callback;
  std::u16string            Title;
  std::u16string            Description;
  std::u16string            Button;
};

class RecoveryMenuService {
public:
  explicit RecoveryMenuService (EFI_BOOT_SERVICES *BootServices);
  ~RecoveryMenuService ();
  EFI_STATUS Install () { return Installed_.Install (BootServices_, &gRecoveryMenuProtocolGuid, &Protocol_); }
  const std::vector<RecoveryMenuEntry> &Entries () const { return Entries_; }
  // Calls the callback of entry Index with an action code.
  EFI_STATUS Pick (size_t Index, UINT8 Action) const;
  // RegisterAction fails with this status when it is not EFI_SUCCESS.
  void FailRegistration (EFI_STATUS Status) { Fail_ = Status; }

  EFI_STATUS Register (EFI_GUID *EntryId, RECOVERY_ACTION_CALLBACK Callback, const CHAR16 *Title,
                       const CHAR16 *Description, const CHAR16 *Button);

private:
  EFI_BOOT_SERVICES              *BootServices_;
  RECOVERY_MENU_PROTOCOL         Protocol_ {};
  InstalledProtocol              Installed_;
  std::vector<RecoveryMenuEntry> Entries_;
  EFI_STATUS                     Fail_ = EFI_SUCCESS;
};

//
// SETTINGS_TOKEN_PROTOCOL: settings by token id and namespace; GetToken
// copies at most *Size bytes and sets *Size to the bytes copied.
//
class SettingsTokenService {
public:
  explicit SettingsTokenService (EFI_BOOT_SERVICES *BootServices);
  EFI_STATUS Install () { return Installed_.Install (BootServices_, &gSettingsTokenProtocolGuid, &Protocol_.Table); }
  void Set (UINT32 Token, const EFI_GUID &Namespace, const std::string &Value);
  void SetText (UINT32 Token, const std::string &Text) { Set (Token, gMainSettingsNamespaceGuid, Text); }
  void Remove (UINT32 Token, const EFI_GUID &Namespace);

  EFI_STATUS Get (UINT32 Token, const EFI_GUID *Namespace, UINTN *Size, VOID *Buffer) const;

private:
  struct Table {
    SETTINGS_TOKEN_PROTOCOL  Table;
    SettingsTokenService     *Owner;
  };
  EFI_BOOT_SERVICES  *BootServices_;
  Table              Protocol_ {};
  InstalledProtocol  Installed_;
  std::map<std::pair<UINT32, std::string>, std::string> Values_;
};

//
// PLATFORM_INFO_PROTOCOL: the system id in the record of the second pointer.
//
class PlatformInfoService {
public:
  PlatformInfoService (EFI_BOOT_SERVICES *BootServices, UINT16 SystemId);
  EFI_STATUS Install () { return Installed_.Install (BootServices_, &gPlatformInfoProtocolGuid, &Protocol_); }

private:
  EFI_BOOT_SERVICES       *BootServices_;
  PLATFORM_INFO_RECORD    Record_ {};
  PLATFORM_INFO_PROTOCOL  Protocol_ {};
  InstalledProtocol       Installed_;
};

//
// PLATFORM_POLICY_PROTOCOL: every policy id gives the configured value, or
// the configured failure.
//
class PlatformPolicyService {
public:
  explicit PlatformPolicyService (EFI_BOOT_SERVICES *BootServices);
  ~PlatformPolicyService ();
  EFI_STATUS Install () { return Installed_.Install (BootServices_, &gPlatformPolicyProtocolGuid, &Protocol_); }
  void SetValue (UINTN PolicyId, UINT32 Value) { Values_[PolicyId] = Value; }
  void Fail (EFI_STATUS Status) { Fail_ = Status; }
  EFI_STATUS Get (UINT32 *Value, UINTN PolicyId) const;

private:
  EFI_BOOT_SERVICES         *BootServices_;
  PLATFORM_POLICY_PROTOCOL  Protocol_ {};
  InstalledProtocol         Installed_;
  std::map<UINTN, UINT32>   Values_;
  EFI_STATUS                Fail_ = EFI_SUCCESS;
};

//
// JSON_PARSER_PROTOCOL over nlohmann-json.  Documents live as long as the
// service; nodes are pointers into them.  GetMemberString also gives the
// text of a number member.
//
class JsonParserService {
public:
  explicit JsonParserService (EFI_BOOT_SERVICES *BootServices);
  ~JsonParserService ();
  EFI_STATUS Install () { return Installed_.Install (BootServices_, &gJsonParserProtocolGuid, &Protocol_); }
  JSON_PARSER_PROTOCOL *Protocol () { return &Protocol_; }

  struct Impl;

private:
  EFI_BOOT_SERVICES     *BootServices_;
  JSON_PARSER_PROTOCOL  Protocol_ {};
  InstalledProtocol     Installed_;
  std::unique_ptr<Impl> Impl_;
};

}  // namespace Emulator

#endif
