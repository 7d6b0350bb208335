// The Atheros Wi-Fi benchmark, run by hand through bench/ath-wifi-bench.sh
// (built with the tree, not run by CTest).  On the end-to-end fixture it
// times a bind (boot loader, firmware download, HTC and WMI set-up), joins
// a network, then times FRAMES frames out through UNDI TRANSMIT and FRAMES
// frames in through UNDI RECEIVE (the access point beaconing meanwhile),
// and reports the pool blocks in use around
// that transfer and the process's peak resident memory during it.
//
// Environment: FW_MODULE_AthWifiDxe (the image), ATH_BENCH_FRAMES (default
// 10000), ATH_BENCH_NETWORK ("wpa2", the default, or "open").
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "AthConnectionFixture.h"

namespace {

using namespace athtest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t  kBmiExecute        = 4;
constexpr uint32_t  kBmiStreamStart    = 13;
constexpr uint32_t  kBmiCompressedData = 14;

double Seconds (Clock::time_point Start)
{
  return std::chrono::duration<double> (Clock::now () - Start).count ();
}

/// A field of /proc/self/status in kB (0 when absent).
unsigned long long StatusKb (const std::string &Field)
{
  std::ifstream  Status ("/proc/self/status");
  std::string    Line;
  while (std::getline (Status, Line)) {
    if (Line.rfind (Field + ":", 0) == 0) {
      return std::strtoull (Line.c_str () + Field.size () + 1, nullptr, 10);
    }
  }
  return 0;
}

/// Starts a new peak-resident measurement (VmHWM set to the current
/// resident size); false where the kernel does not allow it.
bool ResetPeakResident ()
{
  std::ofstream  ClearRefs ("/proc/self/clear_refs");
  ClearRefs << "5";
  ClearRefs.flush ();
  return ClearRefs.good ();
}

void Report (const char *Format, ...) __attribute__ ((format (printf, 1, 2)));

void Report (const char *Format, ...)
{
  va_list  Args;
  va_start (Args, Format);
  std::printf ("ath-bench: ");
  std::vprintf (Format, Args);
  std::printf ("\n");
  va_end (Args);
  std::fflush (stdout);
}

class AthWifiBench : public AthConnectionTest {
protected:
  /// Compressed-data messages of the firmware's stream: those after the
  /// stream start that follows the OTP's execute.
  size_t FirmwareStreamMessages () const
  {
    bool    OtpDone  = false;
    bool    Firmware = false;
    size_t  Count    = 0;
    for (const auto &Request : Chip->BmiLog ()) {
      if (Request.Command == kBmiExecute) {
        OtpDone = true;
      } else if (Request.Command == kBmiStreamStart) {
        Firmware = OtpDone && (Request.Address != 0);
      } else if (Firmware && (Request.Command == kBmiCompressedData)) {
        Count++;
      }
    }
    return Count;
  }

  /// GET_STATUS taking back the transmit buffers the driver is done with,
  /// as the network stack does after its transmits; their number.
  size_t ReclaimTransmitBuffers ()
  {
    PXE_DB_GET_STATUS  Db {};
    PXE_CDB            Cdb = Undi->Issue (PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0,
                                          &Db, sizeof (Db));
    if ((Cdb.StatCode != PXE_STATCODE_SUCCESS) || ((Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN) != 0)) {
      return 0;
    }
    return (size_t)std::count_if (std::begin (Db.TxBuffer), std::end (Db.TxBuffer), [](UINT64 Buffer) { return Buffer != 0; });
  }

  /// The access point's beacon every fifth frame (100 ms of virtual time):
  /// the station leaves a network whose beacons stop.
  void Beacon (int Index)
  {
    if ((Index % 5) == 4) {
      Air.BeaconAll ();
    }
  }

  /// Drops what the models keep of every frame (the air's log, the
  /// access point's deliveries) so the figures show the driver's memory.
  void DropFrameLogs ()
  {
    Air.Log.clear ();
    Air.Log.shrink_to_fit ();
    Ap->Authenticator.Delivered.clear ();
  }
};

TEST_F (AthWifiBench, BindAndLongTransfer)
{
  const char  *FramesText = std::getenv ("ATH_BENCH_FRAMES");
  const char  *NetText    = std::getenv ("ATH_BENCH_NETWORK");
  const int   Frames      = (FramesText != nullptr) ? std::atoi (FramesText) : 10000;
  const bool  Open        = (NetText != nullptr) && (std::string (NetText) == "open");
  ASSERT_GT (Frames, 0);
  const Network  Net = Open ? Network { "Open", Security::Open, 0, 0, {}, 0, 0 }
                            : Network { "Wpa2Ccmp", Security::Rsn, 4, 4, {}, 4, 16 };
  AddNetwork (Net);

  // The bind: image loaded and started, ConnectController, the network
  // stack's START/INITIALIZE on the new interface.
  Clock::time_point  Start = Clock::now ();
  Bind ();
  double  BindSeconds = Seconds (Start);
  ASSERT_FALSE (HasFatalFailure ());
  Report ("bind: %.3f s wall (load, ConnectController, UNDI start); firmware %zu stream messages, %zu boot-loader messages in all",
          BindSeconds, FirmwareStreamMessages (), Chip->BmiLog ().size ());

  Scan ();
  ASSERT_EQ (Join (), EFI_SUCCESS);
  ASSERT_TRUE (MediaPresent ());
  Report ("network: %s, joined", Open ? "open" : "WPA2-PSK, CCMP (frames encrypted by the chip model, checked by the authenticator)");
  DropFrameLogs ();

  size_t              PoolBefore     = fw::Dxe ().PoolBlocksInUse ();
  unsigned long long  ResidentBefore = StatusKb ("VmRSS");
  bool                PeakReset      = ResetPeakResident ();

  // Frames out: each TRANSMIT, then 20 ms of virtual time (completions,
  // the access point's service), then GET_STATUS for the buffer.
  size_t  Delivered = 0;
  size_t  Reclaimed = 0;
  Start = Clock::now ();
  for (int Index = 0; Index < Frames; Index++) {
    ASSERT_EQ (Transmit ((uint8_t)Index), PXE_STATCODE_SUCCESS) << "frame " << Index;
    Reclaimed += ReclaimTransmitBuffers ();
    Beacon (Index);
    if ((Index % 1000) == 999) {
      Delivered += Ap->Authenticator.Delivered.size ();
      DropFrameLogs ();
    }
  }
  double  OutSeconds = Seconds (Start);
  Delivered += Ap->Authenticator.Delivered.size ();
  DropFrameLogs ();
  EXPECT_EQ (Delivered, (size_t)Frames) << "frames the access point received";
  EXPECT_EQ (Reclaimed, (size_t)Frames) << "transmit buffers given back";
  Report ("frames out: %d in %.3f s wall (%.0f frames/s; TRANSMIT, then GET_STATUS for the buffer), %zu received by the access point",
          Frames, OutSeconds, Frames / OutSeconds, Delivered);

  // Frames in: the access point sends, 20 ms of virtual time, RECEIVE.
  size_t  Received = 0;
  Start = Clock::now ();
  for (int Index = 0; Index < Frames; Index++) {
    Bytes  Frame = Reply ((uint8_t)Index);
    Ap->SendToStation (Frame);
    Advance (20);
    Beacon (Index);
    if (Receive () == Frame) {
      Received++;
    }
    if ((Index % 1000) == 999) {
      DropFrameLogs ();
    }
  }
  double  InSeconds = Seconds (Start);
  EXPECT_EQ (Received, (size_t)Frames) << "frames UNDI RECEIVE returned intact";
  Report ("frames in: %d in %.3f s wall (%.0f frames/s), %zu returned intact by RECEIVE",
          Frames, InSeconds, Frames / InSeconds, Received);

  size_t  PoolAfter = fw::Dxe ().PoolBlocksInUse ();
  Report ("pool blocks in use: %zu before the transfer, %zu after", PoolBefore, PoolAfter);
  Report ("peak resident memory: %llu MB during the transfer%s (%llu MB resident before it)",
          StatusKb ("VmHWM") / 1024, PeakReset ? "" : " (whole run: the peak could not be reset)",
          ResidentBefore / 1024);

  EXPECT_EQ (Leave (), EFI_SUCCESS);
  EXPECT_EQ (BS ()->DisconnectController (Pci->Handle (), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (Chip->Violations ().empty ()) << Chip->Violations ().front ();
  EXPECT_EQ (fw::Dxe ().UnloadImage (Image), EFI_SUCCESS);
}

}  // namespace
