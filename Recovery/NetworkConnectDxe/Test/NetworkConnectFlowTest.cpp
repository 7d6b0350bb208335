// Connect, CheckLink, FinishWlan and RunDownloadService through the module's
// protocol, on the emulated network.
#include <cstring>

#include <EmuNet/Guids.h>

#include "NetworkConnectNetFixture.h"

namespace NetConnectTest {
namespace {

using ::testing::ElementsAre;

// Searching backwards from position 0 leaves index 0 as the one place a match can start, so this
// is a prefix test that does not scan the text.
bool StartsWith(const std::string &Text, const std::string &Prefix) { return Text.rfind(Prefix, 0) == 0; }

class ConnectFlowTest : public NetConnectFixture {};

TEST_F(ConnectFlowTest, WiredModeThreeReportsStagesInOrderAndNeverTriesWireless) {
  Wired W = AddWired();
  // The wireless manager is present but has no interface behind it. Its zero counters then show
  // that the module chose not to call it, not that there was nothing to call.
  Wlan = std::make_unique<EmuNet::WlanConnectManager>(BS(), nullptr);
  StartConnectionManager();

  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);

  // FALSE does not by itself mean failure: stages 3 and 5 carry it in this successful run too.
  // Stage 6 follows the download result, TRUE here and FALSE when the service fails.
  EXPECT_THAT(Lines("ReportStage"),
              ElementsAre("ReportStage(1, 3, FALSE)",
                          "ReportStage(1, 4, TRUE, 192.168.1.100|255.255.255.0|192.168.1.1|192.168.1.53)",
                          "ReportStage(1, 5, FALSE)", "ReportStage(1, 6, TRUE)"));
  EXPECT_THAT(Lines("SetTitle"), ::testing::Contains("SetTitle(Establishing Network Connection)"));
  EXPECT_EQ(Lines("SetTitle").front(), "SetTitle(Initializing network interface)");
  EXPECT_THAT(Lines("Continue"), ElementsAre("Continue -> 0"));
  EXPECT_EQ(Wlan->Initializes + Wlan->Connects, 0u);
  EXPECT_EQ(Ran(kWlanDriver) + Ran(kWlanConnectDriver), 0u);

  // The gateway answered the first echo, whose checksums it accepted.
  EXPECT_EQ(W.Gw->EchoRequests().size(), 1u);
  EXPECT_EQ(W.Gw->BadChecksums(), 0u);

  // The download service got the record, ran on the 100 MB scratch disk,
  // and the disk is gone again.
  ASSERT_EQ(Http->Calls().size(), 2u);
  // The service has to get the address record before it is told to run.
  EXPECT_EQ(Http->Calls()[0].Operation, "SetIpConfig");
  EXPECT_EQ(Http->Calls()[1].Operation, "RunDownload");
  IP_CONFIG_RECORD Given;
  ASSERT_TRUE(Http->LastIpConfig(&Given));
  // Compares raw bytes, so the service must have received an exact copy of the record that
  // GetIpConfig exposes.
  EXPECT_EQ(std::memcmp(&Given, Nc->GetIpConfig(), sizeof(Given)), 0);
  EXPECT_EQ(Storage->CreateCalls(), 1u);
  EXPECT_TRUE(Storage->Disks().empty());
  RECOVERY_STORAGE_RECORD *Record = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gRecoveryStorageRecordGuid, nullptr, reinterpret_cast<VOID **>(&Record)), EFI_SUCCESS);
  // The shared record must not go on naming the scratch disk after its release, or a later reader
  // would pick up a handle that no longer exists.
  EXPECT_EQ(Record->StorageHandle, nullptr);
}

TEST_F(ConnectFlowTest, FailedDownloadServiceSaysNoInternetConnectivity) {
  AddWired();
  StartConnectionManager();
  Http->SetRunDownload([] { return EFI_DEVICE_ERROR; });
  // The download service's own status comes back to the caller, although the user only sees the
  // general message.
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_DEVICE_ERROR);
  EXPECT_THAT(Lines("ReportStage"),
              ElementsAre("ReportStage(1, 3, FALSE)",
                          "ReportStage(1, 4, TRUE, 192.168.1.100|255.255.255.0|192.168.1.1|192.168.1.53)",
                          "ReportStage(1, 5, FALSE)", "ReportStage(1, 6, FALSE)"));
  // Only the beginning is compared, because the transcript appends the dialog's answer to the
  // line.
  EXPECT_THAT(Lines("ShowDialog"), ElementsAre(::testing::StartsWith("ShowDialog(4, No Internet Connectivity)")));
  EXPECT_TRUE(Lines("Continue").empty());
}

TEST_F(ConnectFlowTest, UserAbortAtContinueGivesAborted) {
  AddWired();
  StartConnectionManager();
  // The connection and the download succeed here; the user's answer to the closing prompt alone
  // turns the result into EFI_ABORTED.
  Ui->AnswerContinue(RECOVERY_UI_CONTINUE_ABORTED);
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_ABORTED);
}

TEST_F(ConnectFlowTest, SecondDownloadServiceRunDoesNotLoadPrebootDriversAgain) {
  AddWired();
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  ASSERT_EQ(Ran(kHttpDownloadDriver), 1u);
  // Remembered so that the second run can be shown to hand no further volume to the dispatcher,
  // not even one that would be turned away as already known.
  size_t Processed = Fv->Processed().size();

  EXPECT_EQ(Nc->RunDownloadService(), EFI_SUCCESS);
  EXPECT_EQ(Ran(kHttpDownloadDriver), 1u);
  EXPECT_EQ(Fv->Processed().size(), Processed);
  // Unlike the drivers, the scratch disk is not kept between runs: each run creates its own.
  EXPECT_EQ(Storage->CreateCalls(), 2u);
  EXPECT_EQ(Http->Calls().back().Operation, "RunDownload");
}

TEST_F(ConnectFlowTest, DownloadServiceBeforeAnyAddressKeepsItsScratchDisk) {
  AddWired();
  StartConnectionManager();
  // No Connect has run, so there is no address to pass on. On this path the disk stays in place
  // and the shared record still names it, in contrast to a successful run.
  EXPECT_EQ(Nc->RunDownloadService(), EFI_NOT_FOUND);
  RECOVERY_STORAGE_RECORD *Record = nullptr;
  ASSERT_EQ(BS()->LocateProtocol(&gRecoveryStorageRecordGuid, nullptr, reinterpret_cast<VOID **>(&Record)), EFI_SUCCESS);
  EXPECT_NE(Record->StorageHandle, nullptr);
  EXPECT_EQ(Storage->Disks().size(), 1u);
}

TEST_F(ConnectFlowTest, AbsentPolicyVariableStartsNothing) {
  AddWired();
  StartConnectionManager();
  // The variable is removed after the start, so the failure comes from Connect reading the policy
  // and not from the module's entry point.
  fw::Dxe().RemoveVariable(u"ADMIN_NETWORK_VALUE",
                           EFI_GUID{0x5C33280D, 0x2651, 0x41E9, {0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46}});
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_NOT_FOUND);
  // An empty transcript shows that the policy is read before the first title is set.
  EXPECT_TRUE(Ui->Transcript().empty());
  EXPECT_EQ(Nc->CheckLink(), EFI_NOT_FOUND);
}

// One row of the policy table: the variable's value, the user's answer if a dialog asks for one,
// and what Connect must then do.
struct PolicyCase {
  uint8_t Value;
  int Answer;  // -1: no scripted answer
  EFI_STATUS Expected;
  // Compared as a prefix, so a row may leave out the answer that the transcript appends.
  const char *Dialog;  // nullptr: no dialog
  // Checked in two ways: by the first title shown, and by CheckLink, which finds an interface only
  // after a connection was made.
  bool Started;
};

class PolicyTest : public NetConnectFixture, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, AppliesTheNetworkStackPolicy) {
  const PolicyCase &C = GetParam();
  AddWired();
  StartConnectionManager();
  SetPolicy(C.Value);
  // Rows with -1 script nothing, since their policies either show a plain message or no dialog at
  // all.
  if (C.Answer >= 0) Ui->AnswerDialog(static_cast<UINT32>(C.Answer));

  EXPECT_EQ(Nc->Connect(0), C.Expected);

  auto Dialogs = Lines("ShowDialog");
  if (C.Dialog == nullptr) {
    EXPECT_TRUE(Dialogs.empty());
  } else {
    ASSERT_EQ(Dialogs.size(), 1u);
    EXPECT_TRUE(StartsWith(Dialogs[0], C.Dialog)) << Dialogs[0];
  }
  auto Titles = Lines("SetTitle");
  // The emptiness test comes first because a refused policy may leave no title, and Titles[0]
  // would then read past the end.
  EXPECT_EQ(!Titles.empty() && Titles[0] == "SetTitle(Initializing network interface)", C.Started);
  EXPECT_EQ(Nc->CheckLink(), C.Started ? EFI_SUCCESS : EFI_NOT_FOUND);
}

// A macro and not a constant, so that the compiler can join it with the answer literal that
// follows it in the table.
#define ASK "ShowDialog(3, Press YES to enable UEFI Network Stack and continue OR NO to restart system)"
// Values 1 and 3 ask the user, and of the answers tried only 2 stops the connection. Values 2 and
// 4 show a message and stop without a choice. Values 0 and 5 go straight on.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyTest,
    ::testing::Values(
        PolicyCase{1, 2, EFI_NOT_FOUND, ASK " -> 2", false}, PolicyCase{3, 2, EFI_NOT_FOUND, ASK " -> 2", false},
        PolicyCase{1, 1, EFI_SUCCESS, ASK " -> 1", true}, PolicyCase{3, 0, EFI_SUCCESS, ASK " -> 0", true},
        PolicyCase{2, -1, EFI_NOT_FOUND,
                   "ShowDialog(4, To use this feature, Enable UEFI Network Stack option in Bios Setup and Try again)",
                   false},
        PolicyCase{4, -1, EFI_NOT_FOUND,
                   "ShowDialog(4, To use this feature, Enable UEFI Network Stack option, Netvane Option in Bios Setup "
                   "and Try again)",
                   false},
        PolicyCase{0, -1, EFI_SUCCESS, nullptr, true}, PolicyCase{5, -1, EFI_SUCCESS, nullptr, true}));

// A firmware notification is a plain function that can't capture a test's locals, so the count
// lives at namespace scope and the test resets it before use.
unsigned gGroupNotifications;
VOID EFIAPI CountGroupNotification(EFI_EVENT, VOID *) { gGroupNotifications++; }

TEST_F(ConnectFlowTest, EveryConnectSignalsTheNetworkGroupOnce) {
  EFI_GUID Group = {0x9EBFF099, 0x75D5, 0x4EBF, {0xB0, 0x3A, 0xED, 0xA5, 0x36, 0x69, 0x0B, 0xA3}};
  EFI_EVENT Listener = nullptr;
  gGroupNotifications = 0;
  // Joins the event group by GUID: firmware notifies each member when one event of the group is
  // signalled, so the test needs no access to the module's own event.
  ASSERT_EQ(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountGroupNotification, nullptr, &Group, &Listener),
            EFI_SUCCESS);
  AddWired();
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  EXPECT_EQ(gGroupNotifications, 1u);
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  // The second Connect signals again although the network is already up, so listeners have to cope
  // with repeats.
  EXPECT_EQ(gGroupNotifications, 2u);
  // Closed by the test because the event is its own and the listener would otherwise go on
  // counting.
  BS()->CloseEvent(Listener);
}

TEST_F(ConnectFlowTest, ConnectingTheNetworkInterfacesStartsTheStack) {
  EmuNet::NicConfig Config;
  // The interface publishes its network services only once something connects its controller, so
  // their presence afterwards shows that the module did so.
  Config.StackOnConnect = true;
  Wired W = AddWired(Config);
  StartConnectionManager();
  EXPECT_FALSE(W.Nic->ServicesInstalled());
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED), EFI_SUCCESS);
  EXPECT_TRUE(W.Nic->ServicesInstalled());
}

TEST_F(ConnectFlowTest, InterfaceWithoutDevicePathIsNotConnected) {
  EmuNet::NicConfig Config;
  Config.StackOnConnect = true;
  // The only difference from the test above. An interface without a device path is passed over,
  // its services never appear, and the user is told there is no LAN.
  Config.DevicePath = false;
  Wired W = AddWired(Config);
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED), EFI_NOT_FOUND);
  EXPECT_FALSE(W.Nic->ServicesInstalled());
  EXPECT_THAT(Lines("ShowError"), ElementsAre("ShowError(0, No LAN Connectivity)"));
}

TEST_F(ConnectFlowTest, WiredOnlyWithoutLinkSaysSo) {
  EmuNet::NicConfig Down;
  Down.MediaPresent = false;
  AddWired(Down);
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED), EFI_NOT_FOUND);
  EXPECT_THAT(Lines("ShowError"), ElementsAre("ShowError(0, No LAN Connectivity)"));
}

TEST_F(ConnectFlowTest, WiredOnlyWithLinkConnectsWithoutStages) {
  AddWired();
  Wlan = std::make_unique<EmuNet::WlanConnectManager>(BS(), nullptr);
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED), EFI_SUCCESS);
  // The stage reports belong to the wired-first mode; the wired-only mode connects silently.
  EXPECT_TRUE(Lines("ReportStage").empty());
  EXPECT_EQ(Nc->CheckLink(), EFI_SUCCESS);
  // A wired connection has nothing for the wireless manager to finish.
  EXPECT_EQ(Nc->FinishWlan(1), EFI_SUCCESS);
  EXPECT_TRUE(Wlan->Calls.empty());
}

TEST_F(ConnectFlowTest, LinkCheckFollowsTheMedium) {
  Wired W = AddWired();
  StartConnectionManager();
  EXPECT_EQ(Nc->CheckLink(), EFI_NOT_FOUND);  // nothing remembered yet
  ASSERT_EQ(Nc->Connect(0), EFI_SUCCESS);
  EXPECT_EQ(Nc->CheckLink(), EFI_SUCCESS);
  W.Nic->SetMediaPresent(false);
  // The remembered interface is still there but has lost its medium, which is a different answer
  // from EFI_NOT_FOUND, where no interface is remembered.
  EXPECT_EQ(Nc->CheckLink(), EFI_NO_MEDIA);
  // An MNP child that has not been configured answers a mode query with EFI_NOT_STARTED and still
  // returns the mode data, so the link check must accept this status.
  W.Nic->MnpModeStatus = EFI_NOT_STARTED;
  W.Nic->SetMediaPresent(true);
  EXPECT_EQ(Nc->CheckLink(), EFI_SUCCESS);
  // A link check may create an MNP child to ask about the medium. None may be left after several
  // checks, or each poll would leak one.
  EXPECT_EQ(W.Nic->MnpChildrenAlive(), 0u);
}

//
// The wireless branch.
//
class WirelessTest : public NetConnectFixture {
 protected:
  // The interface begins without a medium on a segment of its own, and the manager gets a pointer
  // to it so that connecting can bring the link up. The network owns the interface; the returned
  // pointer is only borrowed.
  EmuNet::Nic *AddWireless() {
    EmuNet::NicConfig Config;
    Config.Address = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x77};
    Config.MediaPresent = false;
    EmuNet::Segment &Air = Net->AddSegment();
    EmuNet::Nic *Nic = &Net->AddNic(Air, Config);
    Wlan = std::make_unique<EmuNet::WlanConnectManager>(BS(), Nic);
    return Nic;
  }
  // Kept in the fixture's list so that the protocol outlives this call and is still there when the
  // module looks for it.
  void WithWiFi2() { Presence.push_back(std::make_unique<EmuNet::PresenceProtocol>(BS(), EmuNet::kWirelessMacConnection2Guid)); }
};

TEST_F(WirelessTest, WlanNotAllowedSaysSo) {
  AddWireless();
  SetWlanAllowed(false);
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_NOT_FOUND);
  EXPECT_THAT(Lines("ShowError"),
              ElementsAre("ShowError(0, Either Enable WLAN in BIOS Setup options or Use Wired /Internet Interface. Then "
                          "restart to resume the recovery)"));
  // The refusal comes before the wireless manager is touched, not after a failed attempt.
  EXPECT_TRUE(Wlan->Calls.empty());
}

TEST_F(WirelessTest, ConnectsThroughTheWirelessManagerAndFinishes) {
  EmuNet::Nic *Air = AddWireless();
  WithWiFi2();
  StartConnectionManager();

  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_SUCCESS);
  // The manager has to be initialized before it is asked to connect, so the order matters as much
  // as the calls.
  EXPECT_THAT(Wlan->Calls, ElementsAre("Initialize", "ConnectWireless"));
  EXPECT_EQ(Wlan->ConnectUi, Ui->Protocol());
  EXPECT_EQ(Wlan->ConnectArgs[0], 0u);
  EXPECT_EQ(Wlan->ConnectArgs[1], 0u);
  EXPECT_EQ(Wlan->ConnectArgs[2], 2u);
  EXPECT_EQ(Ran(kWlanDriver), 1u);
  EXPECT_EQ(Ran(kWlanConnectDriver), 1u);
  // With the newer wireless protocol present the main driver is used, and the fallback driver must
  // not be loaded beside it.
  EXPECT_EQ(Ran(kWlanFallbackDriver), 0u);
  EXPECT_TRUE(Air->MediaPresent());
  EXPECT_EQ(Nc->CheckLink(), EFI_SUCCESS);

  EXPECT_EQ(Nc->FinishWlan(1), EFI_SUCCESS);
  EXPECT_THAT(Wlan->Calls, ElementsAre("Initialize", "ConnectWireless", "SetOption", "Finish"));
  ASSERT_EQ(Wlan->Options.size(), 1u);
  // FinishWlan(1) sets the option to TRUE, while FinishWlan(0) in the fallback test below sets it
  // to FALSE. The option has to be set before Finish is called.
  EXPECT_EQ(Wlan->Options[0].first, 9997u);
  EXPECT_TRUE(Wlan->Options[0].second);
}

TEST_F(WirelessTest, SecondConnectLoadsNoDriverTwice) {
  AddWireless();
  WithWiFi2();
  StartConnectionManager();
  ASSERT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_SUCCESS);
  // Marks where the first connection's entries end, so the loop below looks only at those added by
  // the second.
  size_t First = Fv->Processed().size();
  ASSERT_GT(First, 0u);

  // The driver volumes are read afresh, and the dispatcher knows them: it
  // answers EFI_ALREADY_STARTED, which the module takes as success.
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_SUCCESS);
  EXPECT_EQ(Ran(kWlanDriver), 1u);
  EXPECT_EQ(Ran(kWlanConnectDriver), 1u);
  // Without this check the loop could run zero times and pass without having tested anything.
  ASSERT_GT(Fv->Processed().size(), First);
  for (size_t Index = First; Index < Fv->Processed().size(); Index++) {
    EXPECT_EQ(Fv->Processed()[Index].Status, EFI_ALREADY_STARTED) << Index;
  }
}

TEST_F(WirelessTest, WiredFirstFallsBackToWirelessWithoutCable) {
  EmuNet::NicConfig Unplugged;
  Unplugged.MediaPresent = false;
  AddWired(Unplugged);
  AddWireless();
  WithWiFi2();
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRED_FIRST), EFI_SUCCESS);
  // The cable is missing, so the wired-first mode goes on to wireless without reporting any wired
  // stage.
  EXPECT_TRUE(Lines("ReportStage").empty());
  EXPECT_EQ(Nc->FinishWlan(0), EFI_SUCCESS);
  ASSERT_EQ(Wlan->Options.size(), 1u);
  EXPECT_FALSE(Wlan->Options[0].second);
}

TEST_F(WirelessTest, WithoutWiFi2TheSupplicantIsUnloadedAndTheFallbackDriversLoaded) {
  AddWireless();
  EFI_HANDLE Supplicant = nullptr;
  // Started before the connection manager so that a running supplicant is there to be found and
  // unloaded when Connect takes the fallback path.
  ASSERT_EQ(StartModule("EmuSupplicantDxe", &Supplicant), EFI_SUCCESS);
  StartConnectionManager();

  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_SUCCESS);
  EXPECT_FALSE(fw::Dxe().IsImageLoaded(Supplicant));
  EXPECT_EQ(Ran(kWlanFallbackDriver), 1u);
  EXPECT_EQ(Ran(kWlanConnectDriver), 1u);
}

TEST_F(WirelessTest, WithoutWiFi2AndWithoutSupplicantAsksForACable) {
  AddWireless();
  StartConnectionManager();
  // The setup differs from the test above only in the missing supplicant, and that alone turns the
  // fallback into a request for a cable.
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_NOT_FOUND);
  EXPECT_THAT(Lines("ShowError"),
              ElementsAre("ShowError(0, Please use a Wired Network / Internet Interface. Connect network cable to system "
                          "/ USB network adapter and restart to resume the recovery)"));
  EXPECT_TRUE(Wlan->Calls.empty());
}

TEST_F(WirelessTest, AbortedBringUpStillCountsAsWireless) {
  AddWireless();
  WithWiFi2();
  Wlan->ConnectResult = EFI_ABORTED;
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_ABORTED);
  // An abort is the user's own choice, so its status is returned without an error message.
  EXPECT_TRUE(Lines("ShowError").empty());
  EXPECT_EQ(Nc->FinishWlan(1), EFI_SUCCESS);
  // The connection is still remembered as wireless after the abort, so FinishWlan reaches the
  // manager and lets it clean up.
  EXPECT_EQ(Wlan->Finishes, 1u);
}

TEST_F(WirelessTest, OtherBringUpFailureSaysNoConnectivity) {
  AddWireless();
  WithWiFi2();
  Wlan->ConnectResult = EFI_DEVICE_ERROR;
  StartConnectionManager();
  EXPECT_EQ(Nc->Connect(NETWORK_CONNECT_MODE_WIRELESS), EFI_DEVICE_ERROR);
  EXPECT_THAT(Lines("ShowError"), ElementsAre("ShowError(0, No Network Connectivity)"));
  EXPECT_EQ(Nc->FinishWlan(1), EFI_SUCCESS);
  // A failure other than an abort is not remembered as wireless. FinishWlan still returns success,
  // but the manager's Finish is not called.
  EXPECT_EQ(Wlan->Finishes, 0u);
}

}  // namespace
}  // namespace NetConnectTest
