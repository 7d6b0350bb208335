/** @file
  The wireless side of a recovery scenario (see WifiPlatform.h).
**/
#include "WifiPlatform.h"

#include <DxeEmulator.h>
#include <FirmwareVolumeBuilder.h>
#include <Protocol/SettingsToken.h>

#include <AirSecuredAccessPoint.h>
#include <AthChip.h>
#include <FakePciController.h>
#include <IntelWifi/IwlChip.h>
#include <WifiAirMedium.h>
#include <WifiSupplicant/PskSupplicant.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Emulator {

namespace {

// Firmware files of the wireless road, as the connection manager names them.
const GUID kWlanDriversFile        = { 0x14D552D1, 0xA15E, 0x4F91, { 0x9D, 0x1A, 0xE6, 0x5E, 0x53, 0x19, 0x6E, 0x98 } };
const GUID kWlanConnectDriversFile = { 0x16F4EEC6, 0x0BC3, 0x42AF, { 0x8F, 0x0A, 0x0D, 0xFF, 0xA7, 0x7F, 0x1C, 0xA7 } };
// The driver files inside them.
const GUID kWifiDriverFile[2]      = {
  { 0x5B0A9E61, 0x3C1D, 0x4E2A, { 0x91, 0x7B, 0x0C, 0x44, 0x6D, 0x21, 0xA5, 0x01 } },
  { 0x5B0A9E61, 0x3C1D, 0x4E2A, { 0x91, 0x7B, 0x0C, 0x44, 0x6D, 0x21, 0xA5, 0x02 } },
};
const GUID kWlanManagerFile        = { 0x5B0A9E61, 0x3C1D, 0x4E2A, { 0x91, 0x7B, 0x0C, 0x44, 0x6D, 0x21, 0xA5, 0x10 } };

// The first octet, 0x0A, has the group bit (0x01) clear and the locally administered bit (0x02)
// set. The bridge reports this same address on the wired segment.
const fwair::MacAddress  kBssid = { 0x0A, 0x52, 0x45, 0x43, 0x00, 0x01 };

constexpr uint64_t  kTickNs         = 10 * fw::kNsPerMs;
constexpr uint64_t  kTicksPerBeacon = 10;          // 100 TU, near enough

// Carries the Intel chip's DMA to the fake PCI controller. It does not own Controller, which must
// be set before the chip's first transfer because neither method checks it for null.
struct ChipDma : fwemu::IwlDmaPort {
  fwemu::FakePciController  *Controller = nullptr;
  bool DmaRead (uint64_t Bus, void *Buffer, size_t Size) override { return Controller->DmaRead (Bus, Buffer, Size); }
  bool DmaWrite (uint64_t Bus, const void *Buffer, size_t Size) override { return Controller->DmaWrite (Bus, Buffer, Size); }
};

// Context is the WifiPlatform given to CreateEvent. The destructor closes the event before it
// takes anything apart, so no tick meets a half-destroyed platform.
VOID EFIAPI OnTick (EFI_EVENT, VOID *Context)
{
  static_cast<WifiPlatform *> (Context)->Tick ();
}

// Reads the type in network byte order: bytes 0x88, 0x8E at offsets 12 and 13 give 0x888E. A frame
// shorter than the 14-byte Ethernet header gives 0 instead of a read past its end.
uint16_t EtherType (const std::vector<uint8_t> &Frame)
{
  return (Frame.size () < 14) ? 0 : (uint16_t)((Frame[12] << 8) | Frame[13]);
}

}  // namespace

// The access point's distribution side on the scenario's Ethernet segment:
// frames for a station associated with it (and broadcasts) are taken in
// and go on the air at the next tick.
struct WifiPlatform::Bridge : EmuNet::Port {
  WifiPlatform                       *Owner = nullptr;
  EmuNet::Segment                    *Wire  = nullptr;
  // Filled by ReceiveFrame and emptied by WifiPlatform::Tick, either onto the air or, when the
  // access point is off the air or its port is closed, into nothing.
  std::vector<std::vector<uint8_t>>  Pending;

  EmuNet::Mac Address () const override
  {
    EmuNet::Mac  Mac;
    std::copy (kBssid.begin (), kBssid.end (), Mac.begin ());
    return Mac;
  }
  // The frames wanted here carry the station's address as destination, not the one Address
  // returns.
  bool Promiscuous () const override { return true; }
  void ReceiveFrame (const EmuNet::Bytes &Frame) override
  {
    // The length test also protects the copy of the six destination bytes below.
    if ((Owner->Ap == nullptr) || !Owner->OnAir_ || (Frame.size () < 14)) {
      return;
    }
    fwair::MacAddress  Destination;
    std::copy (Frame.begin (), Frame.begin () + 6, Destination.begin ());
    // The lowest bit of the first octet marks multicast and broadcast: 0xFF gives true, 0x0A
    // false. Such frames have no single station to look up, so they skip the association test.
    bool  Group = (Destination[0] & 1) != 0;
    if (Group || (Owner->Ap->Ap.StateOf (Destination) == fwair::AirAccessPoint::PeerState::Associated)) {
      Pending.push_back (Frame);
    }
  }
};

// Builds everything before the periodic timer starts, so the first Tick finds a complete platform.
// Recovery is kept by reference and used again in the destructor, so it must outlive this object.
// A set-up step that fails throws std::runtime_error.
WifiPlatform::WifiPlatform (RecoveryScenario &Recovery, WifiPlatformOptions Options)
  : Recovery_ (Recovery), Options_ (std::move (Options))
{
  EFI_BOOT_SERVICES  *Bs = fw::Dxe ().BootServices ();

  //
  // No cable in the wired NIC: the connection manager goes wireless.
  //
  Recovery_.Nic->SetMediaPresent (false);
  // The setting is a single byte of value 1 or 0, not the character '1' or '0'.
  Recovery_.Settings->SetText (TOKEN_WLAN_ALLOWED, std::string (1, Options_.WlanAllowed ? '\x01' : '\x00'));

  //
  // The air, the access point and its distribution side.
  //
  Air        = std::make_unique<fwair::WifiAirMedium> ();
  // Time on the air is the emulator's virtual time, so it advances with the firmware's timers and
  // not with the host's clock.
  Air->Clock = [] { return fw::Dxe ().NowNs (); };
  if (!Options_.PcapPath.empty () && !Air->RecordTo (Options_.PcapPath)) {
    throw std::runtime_error ("cannot write " + Options_.PcapPath);
  }
  // Without an access point Ap stays null while the air, the chip and the bridge still exist; this
  // is why the methods below test Ap before using it.
  if (Options_.AccessPoint) {
    fwair::AirApConfig  Config;
    Config.Bssid   = kBssid;
    Config.Ssid    = Options_.Ssid;
    Config.Channel = Options_.Channel;
    fwemu::WpaAuthenticator::Config  Auth;
    Auth.Passphrase = Options_.AccessPointPassphrase;
    switch (Options_.Security) {
      case WifiSecurity::Open:
        Auth.Mode = fwemu::WpaAuthenticator::Security::Open;
        break;
      case WifiSecurity::WpaTkip:
        Auth.Mode     = fwemu::WpaAuthenticator::Security::Wpa;
        Auth.Pairwise = fwemu::WpaAuthenticator::kTkip;
        Auth.Group    = fwemu::WpaAuthenticator::kTkip;
        break;
      case WifiSecurity::Wpa2Ccmp:
        Auth.Mode = fwemu::WpaAuthenticator::Security::Rsn;
        break;
    }
    Ap = std::make_unique<fwair::AirSecuredAccessPoint> (*Air, Config, Auth);
  }
  Bridge_        = std::make_unique<Bridge> ();
  // Owner has to be set before Attach, since ReceiveFrame dereferences it for whatever frame the
  // segment hands over.
  Bridge_->Owner = this;
  Bridge_->Wire  = Recovery_.Wire;
  Recovery_.Wire->Attach (Bridge_.get ());

  //
  // The chip behind its PCI controller.
  //
  if (Options_.Chip == WifiChipKind::Atheros) {
    Pci     = std::make_unique<fwemu::FakePciController> (fwemu::AthChip::kVendorId, fwemu::AthChip::kDeviceId);
    Pci->FailTestOnViolation = false;
    AthChip = std::make_unique<fwemu::AthChip> (*Pci);
    AthChip->FailTestOnViolation = false;
    AthChip->AttachAir (Air.get ());
  } else {
    Pci = std::make_unique<fwemu::FakePciController> (0x8086, 0x24FD, 0x02, 0x1C, 0x78);
    Pci->FailTestOnViolation = false;
    Pci->SetBusWindow (0xF00000000ULL, 0x1000000000ULL);
    Pci->RequireAllocatedCommonBuffers = true;
    IwlChip = std::make_unique<fwemu::IwlChip> ();
    Pci->AttachBar (0, IwlChip.get (), 0x2000);
    // The chip receives only a raw pointer, so DmaPort_ keeps the port alive after this local
    // shared pointer is gone.
    auto  Dma        = std::make_shared<ChipDma> ();
    Dma->Controller  = Pci.get ();
    IwlChip->AttachDma (Dma.get ());
    DmaPort_ = Dma;
    IwlChip->Radio.Attach (Air.get ());
  }
  if (Pci->Install (Bs) != EFI_SUCCESS) {
    throw std::runtime_error ("Wi-Fi PCI controller");
  }

  //
  // The firmware's network stack over UNDI and its supplicant.
  //
  Supplicant = std::make_unique<fwemu::PskSupplicant> ();
  Stack      = std::make_unique<EmuNet::UndiStack> (*Recovery_.Net);
  if ((Supplicant->InstallServiceBinding (Bs) != EFI_SUCCESS) || (Stack->Install () != EFI_SUCCESS)) {
    throw std::runtime_error ("network stack over UNDI");
  }

  //
  // The firmware files of the wireless road: the chip's drivers, then the
  // wireless connection manager.
  //
  Manager = std::make_unique<EmuNet::WirelessManager> (Bs, Options_.Station);
  fw::fv::VolumeBuilder  Drivers;
  // kWifiDriverFile has two GUIDs, so images after the second are not put into the volume.
  for (size_t Index = 0; Index < Options_.DriverImages.size () && Index < 2; Index++) {
    std::string  Path = Options_.DriverImages[Index];
    // "/build/AthWifiDxe.efi" becomes "AthWifiDxe". With no slash, find_last_of returns npos, npos
    // + 1 wraps to 0 and the whole string is kept.
    std::string  Name = Path.substr (Path.find_last_of ('/') + 1);
    Name              = Name.substr (0, Name.find ('.'));
    Drivers.AddFile (fw::fv::DriverFile (kWifiDriverFile[Index], std::u16string (Name.begin (), Name.end ())));
    // Runs when the file's driver is started, not here, so Path is captured by value. Only images
    // that started are recorded, in start order, for StopAndUnloadDrivers; DriverImages stays
    // empty if the wireless road is never taken.
    Recovery_.Fv->RegisterDriver (kWifiDriverFile[Index], [this, Path] {
      EFI_HANDLE  Image  = nullptr;
      EFI_STATUS  Status = fw::Dxe ().LoadAndStartImage (Path, &Image);
      if (!EFI_ERROR (Status)) {
        DriverImages.push_back (Image);
      }
      return Status;
    });
  }
  fw::fv::Bytes  Connect = fw::fv::VolumeBuilder ().AddFile (fw::fv::DriverFile (kWlanManagerFile, u"WlanConnectManagerDxe")).Build ();
  // No image is loaded for this file: starting it installs the Manager object built above.
  Recovery_.Fv->RegisterDriver (kWlanManagerFile, [this] { return Manager->Install (); });
  // Each outer file wraps a whole inner volume as a section, so the drivers are found only by
  // opening the volume inside the file.
  fw::fv::Bytes  Flash = fw::fv::VolumeBuilder ()
                           .AddFile (fw::fv::FreeformFile (kWlanDriversFile, { fw::fv::FvImageSection (Drivers.Build ()) }))
                           .AddFile (fw::fv::FreeformFile (kWlanConnectDriversFile, { fw::fv::FvImageSection (Connect) }))
                           .Build ();
  if (Recovery_.Fv->InstallVolume (Flash) != EFI_SUCCESS) {
    throw std::runtime_error ("wireless flash volume");
  }

  //
  // The download service follows the Wi-Fi link.
  //
  Recovery_.SetLinkCheck ([this] { return LinkUp (); });

  // SetTimer counts in units of 100 ns: 10 ms is 10,000,000 ns, hence 100,000 units.
  if ((Bs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, this, &TickEvent_) != EFI_SUCCESS) ||
      (Bs->SetTimer (TickEvent_, TimerPeriodic, kTickNs / 100) != EFI_SUCCESS))
  {
    throw std::runtime_error ("access point timer");
  }
}

// The order matters. The timers and the link check go first because they call back into this
// object; the drivers stop while the stack, supplicant and chip they use still exist; the chips go
// before the PCI controller they refer to.
WifiPlatform::~WifiPlatform ()
{
  EFI_BOOT_SERVICES  *Bs = fw::Dxe ().BootServices ();
  if (TickEvent_ != nullptr) {
    Bs->CloseEvent (TickEvent_);
  }
  if (ReturnEvent_ != nullptr) {
    Bs->CloseEvent (ReturnEvent_);
  }
  Recovery_.SetLinkCheck (nullptr);
  StopAndUnloadDrivers ();
  Stack.reset ();
  Manager.reset ();
  if (Supplicant != nullptr) {
    Supplicant->UninstallServiceBinding ();
  }
  Supplicant.reset ();
  if (Pci != nullptr) {
    Pci->Uninstall ();
  }
  AthChip.reset ();
  IwlChip.reset ();
  Pci.reset ();
  // The segment holds a plain pointer to the bridge, so it must let go of it before the bridge is
  // destroyed.
  Recovery_.Wire->Detach (Bridge_.get ());
  Ap.reset ();
  if (Air != nullptr) {
    Air->StopRecording ();
  }
}

std::vector<std::string> WifiPlatform::ChipViolations () const
{
  std::vector<std::string>  All = Pci->Violations ();
  const auto               &Chip = (AthChip != nullptr) ? AthChip->Violations () : IwlChip->Violations ();
  All.insert (All.end (), Chip.begin (), Chip.end ());
  return All;
}

// The constructor creates exactly one of the two chips, so a null AthChip means that IwlChip is
// set.
std::array<uint8_t, 6> WifiPlatform::StationAddress () const
{
  return (AthChip != nullptr) ? AthChip->MacAddress : IwlChip->MacAddress;
}

// Asks both ends: the station's network interface must report media, and the access point must
// have the station associated with its port open. Association alone is not enough while the key
// handshake is unfinished.
bool WifiPlatform::LinkUp () const
{
  EmuNet::Nic  *Wireless = (Stack != nullptr) ? Stack->First () : nullptr;
  if ((Ap == nullptr) || !OnAir_ || (Wireless == nullptr) || !Wireless->MediaPresent ()) {
    return false;
  }
  fwair::MacAddress  Station;
  auto               Own = StationAddress ();
  std::copy (Own.begin (), Own.end (), Station.begin ());
  return Ap->Authenticator.PortOpen () && (Ap->Ap.StateOf (Station) == fwair::AirAccessPoint::PeerState::Associated);
}

void WifiPlatform::SetAccessPointOnAir (bool OnAir)
{
  OnAir_ = OnAir;
  if (Ap == nullptr) {
    return;
  }
  Ap->Ap.Script.Beaconing    = OnAir;
  Ap->Ap.Script.AnswerProbes = OnAir;
  Ap->Ap.Script.AnswerAuth   = OnAir;
  Ap->Ap.Script.AnswerAssoc  = OnAir;
}

// Fires once. Clearing ReturnEvent_ keeps the destructor from closing the event a second time and
// lets AccessPointLeaves arm a new return.
VOID EFIAPI WifiPlatform::OnReturn (EFI_EVENT Event, VOID *Context)
{
  auto  *Self = static_cast<WifiPlatform *> (Context);
  fw::Dxe ().BootServices ()->CloseEvent (Event);
  Self->ReturnEvent_ = nullptr;
  Self->SetAccessPointOnAir (true);
}

// A ReturnAfterNs of 0 leaves the access point away until SetAccessPointOnAir (true) is called.
// The call does nothing if it is already off the air.
void WifiPlatform::AccessPointLeaves (uint64_t ReturnAfterNs)
{
  if ((Ap == nullptr) || !OnAir_) {
    return;
  }
  fwair::MacAddress  Station;
  auto               Own = StationAddress ();
  std::copy (Own.begin (), Own.end (), Station.begin ());
  // The station is told before the access point goes silent, so it need not find out from missing
  // beacons.
  Ap->Ap.Deauthenticate (Station);
  SetAccessPointOnAir (false);
  if ((ReturnAfterNs != 0) && (ReturnEvent_ == nullptr)) {
    EFI_BOOT_SERVICES  *Bs = fw::Dxe ().BootServices ();
    if (Bs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReturn, this, &ReturnEvent_) == EFI_SUCCESS) {
      Bs->SetTimer (ReturnEvent_, TimerRelative, ReturnAfterNs / 100);
    }
  }
}

void WifiPlatform::Tick ()
{
  Ticks_++;
  if (Ap == nullptr) {
    return;
  }
  if (!OnAir_) {
    // Off the air: what the station sends is lost, nothing is answered.
    Ap->Service ();
    // Moves the index past everything received meanwhile, so these frames do not reach the wire
    // once the access point returns.
    Delivered_ = Ap->Authenticator.Delivered.size ();
    Bridge_->Pending.clear ();
    return;
  }
  Ap->Service ();
  if ((Ticks_ % kTicksPerBeacon) == 0) {
    Air->BeaconAll ();
  }

  // The station's data, decrypted by the authenticator, onto the wire.
  auto  &Delivered = Ap->Authenticator.Delivered;
  // Delivered is not shortened here; Delivered_ is the index of the next frame to forward. With
  // five entries and Delivered_ at 3, this handles entries 3 and 4.
  while (Delivered_ < Delivered.size ()) {
    const auto  &Frame = Delivered[Delivered_++];
    // Key handshake frames (EAPOL) concern only the authenticator, so they neither count as
    // station data nor go onto the wire.
    if (EtherType (Frame.Ethernet) == 0x888E) {
      continue;
    }
    FromStation.push_back ({ Frame.Ethernet, Frame.PacketNumber, Frame.Protected });
    Recovery_.Wire->Send (Bridge_.get (), Frame.Ethernet);
  }

  // Frames from the wire to the station, protected with its keys.
  std::vector<std::vector<uint8_t>>  Pending;
  // The swap empties the bridge's queue first: frames arriving during the sends below wait for the
  // next tick, and frames taken while the port is closed are dropped, not held back.
  Pending.swap (Bridge_->Pending);
  if (!Ap->Authenticator.PortOpen ()) {
    return;
  }
  for (auto &Frame : Pending) {
    ToStation.push_back (Frame);
    Ap->SendToStation (Frame);
  }
}

// Returns one line for each thing left behind, so an empty list means nothing was found. Only the
// first call does the work; a later one, such as the destructor's, returns an empty list.
std::vector<std::string> WifiPlatform::StopAndUnloadDrivers ()
{
  std::vector<std::string>  Left;
  if (Stopped_ || (Pci == nullptr)) {
    return Left;
  }
  Stopped_ = true;
  EFI_BOOT_SERVICES  *Bs = fw::Dxe ().BootServices ();
  // Disconnecting comes first so that the drivers let go of the controller before their code is
  // unloaded.
  Bs->DisconnectController (Pci->Handle (), nullptr, nullptr);
  // Last started, first unloaded, because a later driver may depend on an earlier one.
  for (auto Image = DriverImages.rbegin (); Image != DriverImages.rend (); ++Image) {
    if (fw::Dxe ().IsImageLoaded (*Image)) {
      // An image without an unload function (the Intel transport module)
      // stays resident by design.
      EFI_STATUS  Status = fw::Dxe ().UnloadImage (*Image);
      if ((Status != EFI_SUCCESS) && (Status != EFI_UNSUPPORTED)) {
        Left.push_back ("unloading an image returned " + fw::StatusName (Status));
      }
    }
  }
  DriverImages.clear ();
  if (!Pci->Mappings ().empty ()) {
    Left.push_back (std::to_string (Pci->Mappings ().size ()) + " PCI mappings");
  }
  if (!Pci->Buffers ().empty ()) {
    Left.push_back (std::to_string (Pci->Buffers ().size ()) + " PCI buffers");
  }
  if (Stack->Interfaces () != 0) {
    Left.push_back ("the network stack still runs on the driver's interface");
  }
  UINTN       Count   = 0;
  EFI_HANDLE  *Handles = nullptr;
  // Success means at least one handle still carries the protocol; EFI_NOT_FOUND is the expected
  // result. The buffer belongs to the caller, hence FreePool.
  if (Bs->LocateHandleBuffer (ByProtocol, &gEfiWiFi2ProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    Left.push_back (std::to_string (Count) + " handles with Wireless MAC Connection II");
    Bs->FreePool (Handles);
  }
  return Left;
}

}  // namespace Emulator
