// The firmware's wireless connection manager over a Wi-Fi driver (see
// EmuNet/WirelessManager.h).
#include "EmuNet/WirelessManager.h"

#include <cstring>

#include <Protocol/NetworkInterfaceIdentifier.h>

#include "UndiCaller.h"

#include <Protocol/RecoveryUi.h>
#include <Protocol/ServiceBinding.h>
#include <Protocol/Supplicant.h>

namespace EmuNet {

// Publishes a connection manager protocol and joins one configured wireless network through the
// Wi-Fi 2 protocol. Initialize creates the token events and has to come before ConnectWireless,
// which scans, picks the network, passes the pass phrase to the Supplicant and connects.
// Completion is seen through counters that the event callbacks raise: the caller notes a counter,
// starts the operation and waits for a change. After a successful connect a timer runs Watch,
// which rejoins after a lost link using the same tokens and data. Finish ends the watch and,
// unless told to keep the connection, disconnects.
struct WirelessManager::Table {
  WLAN_CONNECT_MANAGER_PROTOCOL Proto;  // first
  WirelessManager *Self;
};

namespace {

constexpr uint64_t kStepUs = 10000;  // one wait step: 10 ms

// Valid because Proto is the first member of Table, so both share one address.
WirelessManager *Of(WLAN_CONNECT_MANAGER_PROTOCOL *This) {
  return reinterpret_cast<WirelessManager::Table *>(This)->Self;
}
EFI_STATUS EFIAPI ManagerInitialize(WLAN_CONNECT_MANAGER_PROTOCOL *This) { return Of(This)->Initialize(); }
// The three numeric arguments are ignored; just the UI pointer is passed on.
EFI_STATUS EFIAPI ManagerConnect(WLAN_CONNECT_MANAGER_PROTOCOL *This, VOID *Ui, UINTN, UINTN, UINTN) {
  return Of(This)->ConnectWireless(Ui);
}
EFI_STATUS EFIAPI ManagerFinish(WLAN_CONNECT_MANAGER_PROTOCOL *This) { return Of(This)->Finish(); }
EFI_STATUS EFIAPI ManagerSetOption(WLAN_CONNECT_MANAGER_PROTOCOL *This, UINT32 Option, VOID *Value) {
  return Of(This)->SetOption(Option, Value);
}

// Context is one of the manager's signal counters. A counter, unlike a flag, needs no reset
// between operations: a change from the noted value is enough.
VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { (*static_cast<int *>(Context))++; }

VOID EFIAPI OnWatch(EFI_EVENT, VOID *Context) { static_cast<WirelessManager *>(Context)->Watch(); }

constexpr uint64_t kWatchPeriodNs = 1000000000ull;

// The SSID is counted, not null-terminated, and its length byte can claim more than the array
// holds, so it is cut to EFI_MAX_SSID_LEN before the copy.
std::string SsidText(const EFI_80211_SSID &Ssid) {
  size_t Length = Ssid.SSIdLen > EFI_MAX_SSID_LEN ? EFI_MAX_SSID_LEN : Ssid.SSIdLen;
  return std::string(reinterpret_cast<const char *>(Ssid.SSId), Length);
}

}  // namespace

WirelessManager::WirelessManager(EFI_BOOT_SERVICES *Bs, WirelessNetworkSetting Network)
    : Bs_(Bs), Network_(std::move(Network)), Table_(new Table) {
  // The three null slots have no implementation here, so callers can use just the four functions
  // that are set.
  Table_->Proto = {ManagerInitialize, ManagerConnect, ManagerFinish, nullptr, nullptr, nullptr, ManagerSetOption};
  Table_->Self = this;
}

WirelessManager::~WirelessManager() {
  // Comes first because the events carry pointers to this object and its counters.
  Release();
  if (Handle_ != nullptr &&
      Bs_->UninstallProtocolInterface(Handle_, &gWlanConnectManagerProtocolGuid, &Table_->Proto) == EFI_ACCESS_DENIED) {
    Table_->Self = nullptr;
    return;  // still reachable through the handle database: left allocated
  }
  delete Table_;
  // The setting's copy of the pass phrase does not outlive the manager.
  std::fill(Network_.Passphrase.begin(), Network_.Passphrase.end(), '\0');
}

EFI_STATUS WirelessManager::Install() {
  return Bs_->InstallProtocolInterface(&Handle_, &gWlanConnectManagerProtocolGuid, EFI_NATIVE_INTERFACE, &Table_->Proto);
}

EFI_STATUS WirelessManager::Initialize() {
  Calls.push_back("Initialize");
  // The scan event doubles as the mark of a finished Initialize, which makes a second call
  // harmless.
  if (ScanToken_.Event != nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = Bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &ScanSignals_, &ScanToken_.Event);
  if (!EFI_ERROR(Status)) {
    Status = Bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &ConnectSignals_, &ConnectToken_.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status =
        Bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &DisconnectSignals_, &DisconnectToken_.Event);
  }
  // Closes whichever events were created and nulls them, so ScanToken_.Event does not pass for a
  // finished setup and a later call can start over.
  if (EFI_ERROR(Status)) Release();
  return Status;
}

// Stalls in 10 ms steps until the counter differs from Before or the limit is reached. Signals is
// a reference so that the callback's increments are seen. The limit rounds up to whole steps: 25
// ms takes three stalls, 30 ms. The final comparison still accepts a signal that came during the
// last one.
bool WirelessManager::WaitFor(const int &Signals, int Before, uint64_t LimitNs) {
  for (uint64_t Waited = 0; Signals == Before && Waited < LimitNs; Waited += kStepUs * 1000) {
    Bs_->Stall(kStepUs);
  }
  return Signals != Before;
}

void WirelessManager::Say(VOID *Ui, const std::string &Text) {
  if (Ui != nullptr) static_cast<RECOVERY_UI_PROTOCOL *>(Ui)->ShowStatus("%a", Text.c_str());
}

EFI_STATUS WirelessManager::GiveSupplicantThePassphrase() {
  // A network without a pass phrase needs no Supplicant, so its absence is not an error in that
  // case.
  if (Network_.Passphrase.empty()) return EFI_SUCCESS;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      Bs_->LocateHandleBuffer(ByProtocol, &gEfiSupplicantServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // On success the buffer holds at least one handle, and the first one is used. It is kept in a
  // member because Release needs it to destroy the child.
  SupplicantSb_ = Handles[0];
  Bs_->FreePool(Handles);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  Status = Bs_->HandleProtocol(SupplicantSb_, &gEfiSupplicantServiceBindingProtocolGuid, (VOID **)&Sb);
  // The child is reused by later connects and lives until Release.
  if (!EFI_ERROR(Status) && SupplicantChild_ == nullptr) Status = Sb->CreateChild(Sb, &SupplicantChild_);
  EFI_SUPPLICANT_PROTOCOL *Supplicant = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = Bs_->HandleProtocol(SupplicantChild_, &gEfiSupplicantProtocolGuid, (VOID **)&Supplicant);
  }
  if (!EFI_ERROR(Status)) {
    std::vector<char> Text(Network_.Passphrase.begin(), Network_.Passphrase.end());
    Text.push_back('\0');
    // The size includes the terminator, so 8 characters are passed as 9 bytes.
    Status = Supplicant->SetData(Supplicant, EfiSupplicant80211PskPassword, Text.data(), Text.size());
    std::fill(Text.begin(), Text.end(), '\0');
  }
  return Status;
}

EFI_STATUS WirelessManager::ConnectWireless(VOID *Ui) {
  Calls.push_back("ConnectWireless");
  // Also makes Watch return at once, so the timer does not start a scan on the shared tokens while
  // this call uses them.
  Connected = false;
  if (ScanToken_.Event == nullptr) return EFI_NOT_READY;

  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(Bs_->LocateHandleBuffer(ByProtocol, &gEfiWiFi2ProtocolGuid, nullptr, &Count, &Handles))) {
    Say(Ui, "No wireless adapter found");
    return EFI_NOT_FOUND;
  }
  // Kept for MediaPresent, which looks for the UNDI interface on the same handle.
  Interface_ = Handles[0];
  EFI_STATUS Status = Bs_->HandleProtocol(Handles[0], &gEfiWiFi2ProtocolGuid, (VOID **)&Wmc_);
  Bs_->FreePool(Handles);
  if (EFI_ERROR(Status)) return Status;

  //
  // Scan for the configured network.
  //
  Say(Ui, "Searching for wireless network " + Network_.Ssid);
  // Noted before the scan starts, since the event may be signalled before GetNetworks returns;
  // noted later, that signal would be missed and the wait would time out.
  int Before = ScanSignals_;
  if (!StartScan()) return EFI_DEVICE_ERROR;
  if (!WaitFor(ScanSignals_, Before, ScanLimitNs)) return EFI_TIMEOUT;
  if (!PickNetwork()) {
    Say(Ui, "Wireless network " + Network_.Ssid + " not found");
    return EFI_NOT_FOUND;
  }

  //
  // Join it: the pass phrase to the Supplicant, then the driver connects
  // (association and the 4-way handshake).
  //
  Status = GiveSupplicantThePassphrase();
  if (EFI_ERROR(Status)) return Status;
  Say(Ui, "Connecting to wireless network " + Network_.Ssid);
  // The token leads to members, not locals, because the driver works on them after ConnectNetwork
  // has returned.
  ConnectData_.Network = &Chosen_;
  ConnectData_.FailureTimeout = 0;
  ConnectToken_.Data = &ConnectData_;
  Before = ConnectSignals_;
  Status = Wmc_->ConnectNetwork(Wmc_, &ConnectToken_);
  if (EFI_ERROR(Status)) return Status;
  if (!WaitFor(ConnectSignals_, Before, ConnectLimitNs)) {
    Say(Ui, "Wireless connection timed out");
    return EFI_TIMEOUT;
  }
  LastResult = ConnectToken_.ResultCode;
  // Both must be good: the token's status tells whether the operation completed, the result code
  // whether the network let the station in.
  if (EFI_ERROR(ConnectToken_.Status) || LastResult != ConnectSuccess) {
    Say(Ui, "Wireless connection to " + Network_.Ssid + " failed");
    // Just the driver's own timeout result maps to EFI_TIMEOUT; every other failure is reported as
    // EFI_ACCESS_DENIED.
    return (LastResult == ConnectFailureTimeout) ? EFI_TIMEOUT : EFI_ACCESS_DENIED;
  }
  Connected = true;
  // Lets Watch count the first missing link after this as a loss.
  HadLink_ = true;
  Say(Ui, "Connected to wireless network " + Network_.Ssid);
  // The watch is made once and reused by later connects. If it cannot be created the connect still
  // succeeds, without rejoining. The period is 1,000,000,000 / 100 = 10,000,000 timer units, one
  // second.
  if (WatchEvent_ == nullptr &&
      !EFI_ERROR(Bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnWatch, this, &WatchEvent_))) {
    Bs_->SetTimer(WatchEvent_, TimerPeriodic, kWatchPeriodNs / 100);
  }
  // The network stack's next poll sees the link.
  Bs_->Stall(5 * kStepUs);
  return EFI_SUCCESS;
}

bool WirelessManager::StartScan() {
  std::memset(&ScanData_, 0, sizeof(ScanData_));
  ScanData_.NumOfSSID = 1;
  // Cut to the size of the SSID array, which also bounds the copy on the next line.
  ScanData_.SSIDList[0].SSIdLen = (UINT8)std::min<size_t>(Network_.Ssid.size(), EFI_MAX_SSID_LEN);
  std::memcpy(ScanData_.SSIDList[0].SSId, Network_.Ssid.data(), ScanData_.SSIDList[0].SSIdLen);
  ScanToken_.Data = &ScanData_;
  // Cleared so that PickNetwork does not take an earlier scan's result, already freed, for a new
  // one. True from this function means that the scan started, not that it has finished.
  ScanToken_.Result = nullptr;
  return !EFI_ERROR(Wmc_->GetNetworks(Wmc_, &ScanToken_));
}

// The configured network out of the finished scan's result (freed here).
bool WirelessManager::PickNetwork() {
  Heard.clear();
  bool Found = false;
  if (ScanToken_.Result != nullptr) {
    for (UINT8 Index = 0; Index < ScanToken_.Result->NumOfNetworkDesc; Index++) {
      const EFI_80211_NETWORK &Net = ScanToken_.Result->NetworkDesc[Index].Network;
      Heard.push_back(SsidText(Net.SSId));
      // The first match is the one copied to Chosen_. The loop still runs on, so Heard lists every
      // network in the result.
      if (!Found && Heard.back() == Network_.Ssid) {
        Found = true;
        Chosen_.BSSType = Net.BSSType;
        Chosen_.SSId = Net.SSId;
      }
    }
    Bs_->FreePool(ScanToken_.Result);
    ScanToken_.Result = nullptr;
  }
  // Checked after the result is freed, so a scan that ended in an error does not leak it.
  return !EFI_ERROR(ScanToken_.Status) && Found;
}

// The interface's media status, through its UNDI (GET_STATUS).
bool WirelessManager::MediaPresent() {
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  if (Interface_ == nullptr ||
      EFI_ERROR(Bs_->HandleProtocol(Interface_, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii))) {
    return false;
  }
  fwemu::UndiCaller Undi(Nii);
  PXE_CDB Cdb = Undi.Issue(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_MEDIA_STATUS);
  return Cdb.StatCode == PXE_STATCODE_SUCCESS && (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA) == 0;
}

// Once a second while connected: a lost link is scanned for and joined
// again, one step per call.
void WirelessManager::Watch() {
  // Watch runs at TPL_CALLBACK, the same level as CountSignal, so waiting here would keep the
  // counters from moving. Each pass therefore starts one operation or looks for its signal, and
  // Rejoin_ remembers which.
  if (!Connected || Wmc_ == nullptr) return;
  switch (Rejoin_) {
    case Rejoin::Idle:
      if (MediaPresent()) {
        HadLink_ = true;
        return;
      }
      // HadLink_ makes this count once per outage: a link missing for three idle passes in a row
      // adds 1, not 3.
      if (HadLink_) LinkLosses++;
      HadLink_ = false;
      RejoinBefore_ = ScanSignals_;
      if (StartScan()) Rejoin_ = Rejoin::Scanning;
      return;
    case Rejoin::Scanning:
      // No signal yet, so the scan is still running; the state is kept and the next pass looks
      // again.
      if (ScanSignals_ == RejoinBefore_) return;
      // Set before the checks, so a failed pick or a refused connect falls back to Idle and a new
      // scan.
      Rejoin_ = Rejoin::Idle;
      if (!PickNetwork()) return;  // not heard: the next watch scans again
      // The pass phrase is not handed over again; the Supplicant child that received it is kept
      // until Release.
      RejoinBefore_ = ConnectSignals_;
      ConnectData_.Network = &Chosen_;
      ConnectToken_.Data = &ConnectData_;
      if (!EFI_ERROR(Wmc_->ConnectNetwork(Wmc_, &ConnectToken_))) Rejoin_ = Rejoin::Connecting;
      return;
    case Rejoin::Connecting:
      if (ConnectSignals_ == RejoinBefore_) return;
      if (!EFI_ERROR(ConnectToken_.Status) && ConnectToken_.ResultCode == ConnectSuccess) Rejoins++;
      // Success and failure both return to Idle, where MediaPresent decides whether another scan
      // is needed.
      Rejoin_ = Rejoin::Idle;
      return;
  }
}

EFI_STATUS WirelessManager::SetOption(UINT32 Option, VOID *Value) {
  // Rejected before anything is added to Calls, whereas an unknown option is recorded and then
  // refused.
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  if (Option != WLAN_CONNECT_OPTION_KEEP_CONNECTION) {
    Calls.push_back("SetOption " + std::to_string(Option));
    return EFI_UNSUPPORTED;
  }
  Keep = *static_cast<BOOLEAN *>(Value) != 0;
  Calls.push_back(std::string("SetOption 9997=") + (Keep ? "1" : "0"));
  return EFI_SUCCESS;
}

EFI_STATUS WirelessManager::Finish() {
  Calls.push_back("Finish");
  // The watch ends first, whatever Keep says, so it cannot start a rejoin during the disconnect
  // below.
  if (WatchEvent_ != nullptr) Bs_->CloseEvent(WatchEvent_);
  WatchEvent_ = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Connected && !Keep && Wmc_ != nullptr) {
    int Before = DisconnectSignals_;
    Status = Wmc_->DisconnectNetwork(Wmc_, &DisconnectToken_);
    if (!EFI_ERROR(Status) && !WaitFor(DisconnectSignals_, Before, ConnectLimitNs)) Status = EFI_TIMEOUT;
    // Three outcomes are folded into one status: the call's own error, a timeout, or what the
    // driver left in the token. Connected is cleared in each case, so a second Finish does not
    // disconnect again.
    if (!EFI_ERROR(Status)) Status = DisconnectToken_.Status;
    Connected = false;
  }
  return Status;
}

// Safe to repeat, because each handle is nulled once it is given up. The watch goes first since
// its callback uses the tokens closed below.
void WirelessManager::Release() {
  if (WatchEvent_ != nullptr) Bs_->CloseEvent(WatchEvent_);
  WatchEvent_ = nullptr;
  if (SupplicantChild_ != nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (!EFI_ERROR(Bs_->HandleProtocol(SupplicantSb_, &gEfiSupplicantServiceBindingProtocolGuid, (VOID **)&Sb))) {
      Sb->DestroyChild(Sb, SupplicantChild_);
    }
    SupplicantChild_ = nullptr;
  }
  for (EFI_EVENT *Event : {&ScanToken_.Event, &ConnectToken_.Event, &DisconnectToken_.Event}) {
    if (*Event != nullptr) Bs_->CloseEvent(*Event);
    *Event = nullptr;
  }
}

}  // namespace EmuNet
