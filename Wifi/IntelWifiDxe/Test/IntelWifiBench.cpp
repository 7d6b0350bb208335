// The Intel Wi-Fi benchmark, run by hand through bench/intel-wifi-bench.sh
// (built with the tree, not run by CTest).  On the end-to-end fixture it
// loads the transport module once, then ROUNDS times takes the driver from
// nothing to connected and back: the image loaded through its entry point
// and bound (INIT image, NVM and calibration, runtime image, UNDI start),
// the scan through Wireless MAC Connection II, the join (authentication,
// association and, on a WPA2 network, the 4-way handshake), then the stop
// and the unload.  It reports each phase's wall time (minimum, median and
// maximum over the rounds) and the virtual time from load to connected.
//
// Environment: FW_MODULE_IntelWifiDxe and FW_MODULE_IntelWifiFirmwareDxe
// (the images), IWL_BENCH_ROUNDS (default 5), IWL_BENCH_NETWORK ("wpa2",
// the default: WPA2-PSK with CCMP, or "open").
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "IntelWifiConnectFixture.h"

namespace {

using namespace iwlconnect;
using Clock = std::chrono::steady_clock;

double Seconds (Clock::time_point Start)
{
  return std::chrono::duration<double> (Clock::now () - Start).count ();
}

void Report (const char *Format, ...) __attribute__ ((format (printf, 1, 2)));

void Report (const char *Format, ...)
{
  va_list  Args;
  va_start (Args, Format);
  std::printf ("iwl-bench: ");
  std::vprintf (Format, Args);
  std::printf ("\n");
  va_end (Args);
  std::fflush (stdout);
}

/// "min / median / max" of a phase's times in seconds.
std::string Spread (std::vector<double> Times)
{
  std::sort (Times.begin (), Times.end ());
  char  Text[96];
  std::snprintf (Text, sizeof (Text), "%.3f / %.3f / %.3f s", Times.front (), Times[Times.size () / 2], Times.back ());
  return Text;
}

class IntelWifiBench : public IntelWifiConnectTest {
protected:
  /// The scan: GetNetworks, then virtual time until it completes.
  void Scan ()
  {
    CloseCaller ();
    Caller = fwemu::WmcCaller ();
    Caller.Init (BS (), kSsid);
    CallerOpen = true;
    ASSERT_EQ (Wmc->GetNetworks (Wmc, &Caller.Scan), EFI_SUCCESS);
    for (int Step = 0; (Step < 1000) && (Caller.ScanSignals == 0); Step++) {
      Advance (10);
    }
    ASSERT_EQ (Caller.ScanSignals, 1);
    if (Caller.Scan.Result != nullptr) {
      BS ()->FreePool (Caller.Scan.Result);
      Caller.Scan.Result = nullptr;
    }
  }

  /// The join: ConnectNetwork, then virtual time until it completes.
  void Connect ()
  {
    ASSERT_EQ (Wmc->ConnectNetwork (Wmc, &Caller.Connect), EFI_SUCCESS);
    for (int Step = 0; (Step < 1000) && (Caller.ConnectSignals == 0); Step++) {
      Advance (10);
    }
    ASSERT_EQ (Caller.ConnectSignals, 1);
    ASSERT_EQ (Caller.Connect.ResultCode, ConnectSuccess);
  }
};

TEST_F (IntelWifiBench, LoadToConnected)
{
  const char  *RoundsText = std::getenv ("IWL_BENCH_ROUNDS");
  const char  *NetText    = std::getenv ("IWL_BENCH_NETWORK");
  const int   Rounds      = (RoundsText != nullptr) ? std::atoi (RoundsText) : 5;
  const bool  Open        = (NetText != nullptr) && (std::string (NetText) == "open");
  ASSERT_GT (Rounds, 0);
  AccessPoint (Open ? Network { "Open", Security::Open, 0, 0 } : Network { "Wpa2Ccmp", Security::Rsn, 4, 4 });

  Clock::time_point  Start = Clock::now ();
  ASSERT_EQ (StartModule ("IntelWifiFirmwareDxe", &TransportImage), EFI_SUCCESS);
  Report ("transport module: %.3f s wall to load (its firmware file generated into the image)", Seconds (Start));
  Report ("network: %s", Open ? "open" : "WPA2-PSK, CCMP (the PSK supplicant against the access point's authenticator)");

  std::vector<double>  Bind, ScanTimes, JoinTimes, Total, Leave;
  std::vector<double>  Virtual;
  for (int Round = 0; Round < Rounds; Round++) {
    uint64_t  VirtualStart = fw::Dxe ().NowNs ();
    Start = Clock::now ();
    LoadAndBind ();
    ASSERT_FALSE (HasFatalFailure ()) << "round " << Round;
    Bind.push_back (Seconds (Start));
    Clock::time_point  Phase = Clock::now ();
    Scan ();
    ASSERT_FALSE (HasFatalFailure ()) << "round " << Round;
    ScanTimes.push_back (Seconds (Phase));
    Phase = Clock::now ();
    Connect ();
    ASSERT_FALSE (HasFatalFailure ()) << "round " << Round;
    JoinTimes.push_back (Seconds (Phase));
    Total.push_back (Seconds (Start));
    Virtual.push_back (double (fw::Dxe ().NowNs () - VirtualStart) / fw::kNsPerMs / 1000.0);

    Phase = Clock::now ();
    Undi.reset ();
    CloseCaller ();
    ASSERT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ (fw::Dxe ().UnloadImage (DriverImage), EFI_SUCCESS);
    Leave.push_back (Seconds (Phase));
    Advance (100);
  }

  Report ("rounds: %d (min / median / max)", Rounds);
  Report ("load and bind:        %s wall (image loaded, INIT and runtime images, UNDI start)", Spread (Bind).c_str ());
  Report ("scan:                 %s wall", Spread (ScanTimes).c_str ());
  Report ("join:                 %s wall", Spread (JoinTimes).c_str ());
  Report ("load to connected:    %s wall, %s virtual", Spread (Total).c_str (), Spread (Virtual).c_str ());
  Report ("stop and unload:      %s wall", Spread (Leave).c_str ());
  EXPECT_TRUE (Chip->Violations ().empty ()) << Chip->Violations ().front ();
}

}  // namespace
