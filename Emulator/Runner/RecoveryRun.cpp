/** @file
  The runner's main job (see RecoveryRun.h): the emulated platform of a
  network recovery, the outside callers (the connection manager's Connect,
  then the recovery menu's actions 0 and 1), the failure scenarios and the
  report at the end.
**/
#include "RecoveryRun.h"
#include "ServiceWatch.h"

#include <DxeEmulator.h>
#include <RecoveryScenario.h>
#include <WifiPlatform.h>
#include <WifiAirMedium.h>
#include <VirtualClock.h>

#include <HostFile.h>
#include <RunnerSupport.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

namespace runner {

namespace {

const EFI_GUID  kAdminNetwork = { 0x5C33280D, 0x2651, 0x41E9, { 0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46 } };

// The connection manager's mode of the outside caller: wired first, then
// wireless.
const UINTN  kConnectMode = 3;

const std::vector<RecoveryScenarioInfo>  kScenarios = {
  { "recovery",       "the whole recovery: connect, download and check the image, start its boot loader" },
  { "tampered-reply", "the service's reply is changed after it was signed" },
  { "tampered-file",  "a driver package on the server no longer matches the reply's SHA-256" },
  { "missing-file",   "a file the reply names is not on the server (404)" },
  { "link-drop",      "the network cable is pulled during the base-OS download and stays out" },
  { "no-dhcp",        "no DHCP server answers on the wired network" },
  { "no-gateway",     "the DHCP server names a gateway that does not answer" },
  { "policy-no",      "the network-stack policy asks and the user answers No" },
  { "wifi-atheros",   "the whole recovery over Wi-Fi (WPA2-PSK) on the Atheros chip" },
  { "wifi-intel",     "the whole recovery over Wi-Fi (WPA2-PSK) on the Intel chip" },
  { "wifi-wrong-passphrase", "Wi-Fi: the platform's pass phrase is not the access point's (--chip)" },
  { "wifi-no-access-point",  "Wi-Fi: no access point of the network on the air (--chip)" },
  { "wifi-not-allowed",      "Wi-Fi: the settings do not allow WLAN (token 1570 is 0)" },
  { "wifi-ap-returns",       "Wi-Fi: the access point leaves during the base-OS download and is back 20 s later (--chip)" },
  { "wifi-ap-gone",          "Wi-Fi: the access point leaves during the base-OS download for good (--chip)" },
};

// The Wi-Fi network of the scenarios.
const char  kWifiSsid[]           = "recovery-net";
// The pass phrase when the platform's setting (environment variable
// FW_WIFI_PASSPHRASE) is not given: the emulated access point's.
const char  kDefaultPassphrase[]  = "correct horse battery staple";

bool IsWifi (const std::string &Name)
{
  return Name.rfind ("wifi-", 0) == 0;
}

bool Exists (const std::string &Path)
{
  struct stat  Info;
  return stat (Path.c_str (), &Info) == 0;
}

std::string Narrow (const std::u16string &Text)
{
  std::string  Out;
  for (char16_t C : Text) {
    Out += (C < 0x80) ? (char)C : '?';
  }
  return Out;
}

std::string GuidText (const EFI_GUID &G)
{
  char  Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Seconds (uint64_t Ns)
{
  char  Text[32];
  std::snprintf (Text, sizeof (Text), "%" PRIu64 ".%03" PRIu64 " s", Ns / fw::kNsPerS, (Ns % fw::kNsPerS) / fw::kNsPerMs);
  return Text;
}

// What the runner does as the platform, set apart from the firmware's own
// screen output.
void Say (const char *Format, const std::string &A = "", const std::string &B = "")
{
  std::printf ("\n[platform] ");
  std::printf (Format, A.c_str (), B.c_str ());
  std::printf ("\n");
  std::fflush (stdout);
}

// The generated recovery image: the base OS (the test boot loader and an
// installer payload whose bytes come from the seed) and two driver packages.
Emulator::RecoveryImageSpec GeneratedImage (const RecoveryRunOptions &Options, size_t PayloadBytes)
{
  Emulator::RecoveryImageSpec  Spec = Emulator::RecoveryImageSpec::Default (Options.BootLoaderImage);
  std::mt19937_64              Random (Options.Seed);
  std::string                  Payload (PayloadBytes, '\0');
  for (size_t Index = 0; Index < Payload.size (); Index += 8) {
    uint64_t  Word = Random ();
    for (size_t Byte = 0; (Byte < 8) && (Index + Byte < Payload.size ()); Byte++) {
      Payload[Index + Byte] = (char)(Word >> (8 * Byte));
    }
  }
  Spec.BaseOs[0].ZipEntries["sources/install.img"] = Payload;
  return Spec;
}

// The wired network of a scenario in place of the default one: the
// default NIC loses its link for good (its handles stay, as a NIC that is
// not plugged in), and a second NIC on a segment of its own carries the
// scenario's network, less what the scenario takes away.
void RebuildNetwork (Emulator::RecoveryScenario &Recovery, bool Dhcp, bool Gateway)
{
  Recovery.Nic->SetMediaPresent (false);
  EmuNet::NicConfig  Config;
  Config.Address = { 0x00, 0x1b, 0x21, 0x00, 0x00, 0x02 };
  auto  &Segment = Recovery.Net->AddSegment ();
  Recovery.Nic   = &Recovery.Net->AddNic (Segment, Config);
  if (Dhcp) {
    Recovery.Net->AddDhcpServer (Segment, { 192, 168, 1, 2 }, {});
  }
  if (Gateway) {
    Recovery.Net->AddGateway (Segment, { 192, 168, 1, 1 }, EmuNet::GatewayMode::Answer);
  }
}

// A download service whose link check pulls the cable once the base-OS
// download is under way: the transfer in flight fails with the link, and
// the link stays down.
void PullCableDuringBaseOs (Emulator::RecoveryScenario &Recovery, const Emulator::TestPki &Pki)
{
  auto  Calls = std::make_shared<unsigned> (0);

  Emulator::HttpDownloadConfig  Config;
  Config.CaBundle                                          = Pki.CaCert ();
  Config.HostMap[Emulator::RecoveryScenario::DefaultHost ()] = Recovery.Service->Address ();
  Config.BootServices                                      = fw::Dxe ().BootServices ();
  Config.ProbeUrl                                          = Recovery.FileUrl ("probe.bin");
  Config.LinkUp = [&Recovery, Calls] {
    auto  &Lines = Recovery.Ui->Transcript ();
    if (Recovery.Nic->MediaPresent () && !Lines.empty () &&
        (Lines.back ().rfind ("ShowStatus(Downloading ", 0) == 0) &&
        (Lines.back ().find ("baseos") != std::string::npos))
    {
      // The first call comes before the connection, the next ones from
      // the transfer itself.
      if (++*Calls >= 3) {
        Recovery.Nic->SetMediaPresent (false);
        Say ("The network cable is pulled: the NIC loses its link during the transfer.");
      }
    }
    return Recovery.Nic->MediaPresent ();
  };
  Recovery.Http = std::make_unique<Emulator::HttpDownloadService> (Config);
}

// The Wi-Fi scenarios' platform: the chip of the scenario (or of --chip),
// its access point and the platform's wireless setting.
std::unique_ptr<Emulator::WifiPlatform> MakeWifi (const RecoveryRunOptions &Options, Emulator::RecoveryScenario &Recovery,
                                                  const std::string &PcapTemp)
{
  const std::string             &Name = Options.Scenario;
  Emulator::WifiPlatformOptions  Wifi;
  std::string                    Chip = (Name == "wifi-atheros") ? "atheros" : (Name == "wifi-intel") ? "intel" : Options.Chip;
  if (Chip == "intel") {
    Wifi.Chip         = Emulator::WifiChipKind::Intel;
    Wifi.DriverImages = { Options.IntelTransportImage, Options.IntelWifiImage };
  } else {
    Wifi.Chip         = Emulator::WifiChipKind::Atheros;
    Wifi.DriverImages = { Options.AthWifiImage };
  }
  for (const std::string &Image : Wifi.DriverImages) {
    if (Image.empty ()) {
      throw std::runtime_error ("the build has no image of the " + Chip + " Wi-Fi driver");
    }
  }
  const char  *Setting = std::getenv ("FW_WIFI_PASSPHRASE");
  std::string  Passphrase = ((Setting != nullptr) && (*Setting != '\0')) ? Setting : kDefaultPassphrase;
  if ((Passphrase.size () < 8) || (Passphrase.size () > 63)) {
    throw std::runtime_error ("FW_WIFI_PASSPHRASE must hold 8 to 63 characters (a WPA pass phrase)");
  }
  Wifi.Ssid                  = kWifiSsid;
  Wifi.AccessPointPassphrase = Passphrase;
  Wifi.Station.Ssid          = kWifiSsid;
  Wifi.Station.Passphrase    = Passphrase;
  // The capture is written under a temporary name beside it, renamed into
  // place when the run has written it whole.
  Wifi.PcapPath              = PcapTemp;
  std::string  Says = "Wi-Fi: the " + Chip + " chip on PCI, access point \"" + std::string (kWifiSsid) +
                      "\" (WPA2-PSK, CCMP) bridged to the wired network's DHCP server and gateway.";
  if (Name == "wifi-wrong-passphrase") {
    Wifi.AccessPointPassphrase = Passphrase + " (changed)";
    Says += "\n[platform] The access point's pass phrase is not the one the platform's setting gives.";
  } else if (Name == "wifi-no-access-point") {
    Wifi.AccessPoint = false;
    Says = "Wi-Fi: the " + Chip + " chip on PCI; no access point of \"" + std::string (kWifiSsid) + "\" is on the air.";
  } else if (Name == "wifi-not-allowed") {
    Wifi.WlanAllowed = false;
    Says += "\n[platform] The settings do not allow WLAN (token 1570 is 0).";
  }
  Say ("%s", Says);
  if (!Options.PcapPath.empty ()) {
    Say ("Every frame on the air goes to %s", Options.PcapPath);
  }
  return std::make_unique<Emulator::WifiPlatform> (Recovery, Wifi);
}

// The access point leaves once the base-OS download is under way (it
// deauthenticates the station and goes off the air): the transfer in
// flight fails with the link.  It comes back 20 s later, or never.
void AccessPointLeavesDuringBaseOs (Emulator::RecoveryScenario &Recovery, Emulator::WifiPlatform &Wifi, bool Returns)
{
  auto  Calls = std::make_shared<unsigned> (0);
  Recovery.SetLinkCheck ([&Recovery, &Wifi, Calls, Returns] {
    auto  &Lines = Recovery.Ui->Transcript ();
    if ((*Calls < 3) && Wifi.LinkUp () && !Lines.empty () && (Lines.back ().rfind ("ShowStatus(Downloading ", 0) == 0) &&
        (Lines.back ().find ("baseos") != std::string::npos))
    {
      // The first call comes before the connection, the next ones from
      // the transfer itself.
      if (++*Calls >= 3) {
        Wifi.AccessPointLeaves (Returns ? 20 * fw::kNsPerS : 0);
        Say (Returns ? "The access point deauthenticates the station and goes off the air for 20 s."
                     : "The access point deauthenticates the station and goes off the air for good.");
      }
    }
    return Wifi.LinkUp ();
  });
}

// The wireless road leaves the IP set-up and the download service's run to
// the caller of Connect: the runner makes them as the wired road's
// EstablishConnection does.
EFI_STATUS SetUpWirelessConnection (Emulator::RecoveryScenario &Recovery)
{
  NETWORK_CONNECT_PROTOCOL  *Connect = Recovery.NetworkConnect;
  Say ("ConfigureIp on the connection manager (DHCP, then the gateway check) over Wi-Fi");
  EFI_STATUS  Status = Connect->ConfigureIp ();
  Say ("ConfigureIp returned %s", fw::StatusName (Status));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  CHAR8  Strings[64] = {};
  if (Connect->GetIpStrings (Strings) == EFI_SUCCESS) {
    Say ("Address %s, gateway %s", std::string (Strings), std::string (Strings + 32));
  }
  Say ("RunDownloadService on the connection manager");
  Status = Connect->RunDownloadService ();
  Say ("RunDownloadService returned %s", fw::StatusName (Status));
  return Status;
}

// What the access point forwarded between the air and the wired network.
void ReportAir (const Emulator::WifiPlatform &Wifi)
{
  size_t  Protected = 0;
  for (auto &Frame : Wifi.FromStation) {
    Protected += Frame.Protected ? 1 : 0;
  }
  std::printf ("Access point: %zu frames from the station (%zu protected), %zu to it; %zu frames on the air\n",
               Wifi.FromStation.size (), Protected, Wifi.ToStation.size (), Wifi.Air->Log.size ());
}

// The Wi-Fi drivers stopped and unloaded at the end: silent when nothing
// is left behind, else what was left (and the run fails).
bool UnloadWifi (Emulator::WifiPlatform &Wifi)
{
  std::vector<std::string>  Left = Wifi.StopAndUnloadDrivers ();
  for (auto &What : Left) {
    std::printf ("Wi-Fi drivers stopped and unloaded: left behind: %s\n", What.c_str ());
  }
  std::vector<std::string>  Broken = Wifi.ChipViolations ();
  for (auto &What : Broken) {
    std::printf ("Wi-Fi driver broke a rule of its chip: %s\n", What.c_str ());
  }
  std::fflush (stdout);
  return Left.empty () && Broken.empty ();
}

// The RAM disks' trees and the variables into the --save folder (new or
// empty: checked before the run), written whole into a temporary folder
// beside it and renamed into place.  False, with nothing at the folder's
// path, when any of it could not be written.
bool SaveRun (const RecoveryRunOptions &Options, Emulator::RecoveryScenario &Recovery)
{
  std::string  Temp, Error;
  if (!BeginOutputFolder (Options.SaveDir, &Temp, &Error)) {
    std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
    return false;
  }
  std::vector<std::string>  Saved;
  std::set<std::string>     Names;
  for (auto &Disk : Recovery.Storage->Disks ()) {
    std::string  Name = Disk.Label.empty () ? "disk" + std::to_string (Disk.MediaId) : Disk.Label;
    if (!Names.insert (Name).second) {
      // Two disks of one label: the second keeps its media id.
      Name += "-media" + std::to_string (Disk.MediaId);
      Names.insert (Name);
    }
    if (!Recovery.Storage->SaveTree (Disk.MediaId, Temp + "/" + Name, &Error)) {
      // The temporary's name is no name of the user's: the path they gave.
      size_t  At = Error.find (Temp);
      if (At != std::string::npos) {
        Error.replace (At, Temp.size (), Options.SaveDir);
      }
      std::fprintf (stderr, "FirmwareRunner: cannot write RAM disk %s: %s\n", Disk.Label.c_str (), Error.c_str ());
      AbandonOutputFolder (Temp);
      return false;
    }
    char  Line[256];
    std::snprintf (Line, sizeof (Line), "RAM disk %s (media %u, %u MB) saved to ", Disk.Label.c_str (), Disk.MediaId, Disk.SizeMb);
    Saved.push_back (Line + Options.SaveDir + "/" + Name);
  }
  std::string  List;
  for (auto &Variable : fw::Dxe ().Variables ()) {
    char  Head[160];
    std::snprintf (Head, sizeof (Head), " %s attributes 0x%x size %zu :", GuidText (Variable.Guid).c_str (), Variable.Attributes,
                   Variable.Data.size ());
    List += Narrow (Variable.Name) + Head;
    for (uint8_t Byte : Variable.Data) {
      char  Hex[4];
      std::snprintf (Hex, sizeof (Hex), " %02X", Byte);
      List += Hex;
    }
    List += "\n";
  }
  bool  Ok = fw::ReplaceFile (Temp + "/variables.txt", List, &Error) &&
             fw::Dxe ().SaveVariables (Temp + "/NvVariables.bin", &Error) && FinishOutputFolder (Temp, Options.SaveDir, &Error);
  if (!Ok) {
    AbandonOutputFolder (Temp);
    size_t  At = Error.find (Temp);
    if (At != std::string::npos) {
      Error.replace (At, Temp.size (), Options.SaveDir);
    }
    std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
    return false;
  }
  for (const std::string &Line : Saved) {
    std::printf ("%s\n", Line.c_str ());
  }
  std::printf ("Variables saved to %s (variables.txt, NvVariables.bin)\n", Options.SaveDir.c_str ());
  return true;
}

// The user's fixtures: key pairs over the generated ones (the public halves
// go into the emulated flash), then the reply and the files to serve.  A key
// is read and its public half written here, in-process.
void UseOwnKeys (const std::string &Fixtures, const Emulator::TestPki &Pki)
{
  for (const char *Name : { "reply", "url" }) {
    std::string  Key = Fixtures + "/" + Name + ".key";
    if (!Exists (Key)) {
      continue;
    }
    std::string  Why = CheckInputFile (Key);
    if (!Why.empty ()) {
      throw std::runtime_error (Why);
    }
    std::string  Pem    = Emulator::ReadFileText (Key);
    BIO          *In    = BIO_new_mem_buf (Pem.data (), (int)Pem.size ());
    // A key under a pass phrase is refused, not asked for on the terminal.
    auto         NoPassPhrase = [] (char *, int, int, void *) { return 0; };
    EVP_PKEY     *Pair  = (In != nullptr) ? PEM_read_bio_PrivateKey (In, nullptr, NoPassPhrase, nullptr) : nullptr;
    BIO_free (In);
    bool         Rsa2048 = (Pair != nullptr) && (EVP_PKEY_get_base_id (Pair) == EVP_PKEY_RSA) && (EVP_PKEY_get_bits (Pair) == 2048);
    std::string  Public;
    BIO          *Out = Rsa2048 ? BIO_new (BIO_s_mem ()) : nullptr;
    if ((Out != nullptr) && (PEM_write_bio_PUBKEY (Out, Pair) == 1)) {
      char  *Text  = nullptr;
      long  Length = BIO_get_mem_data (Out, &Text);
      Public.assign (Text, (size_t)Length);
    }
    BIO_free (Out);
    EVP_PKEY_free (Pair);
    if (!Rsa2048) {
      throw std::runtime_error (Key + " is not an RSA-2048 private key (PEM, no pass phrase)");
    }
    if (Public.empty ()) {
      throw std::runtime_error ("cannot take the public half of " + Key);
    }
    std::string  Target = Pki.Dir () + "/" + Name;
    Emulator::WriteFileText (Target + ".key", Pem);
    Emulator::WriteFileText (Target + ".pub", Public);
    std::printf ("Using the %s key pair of %s\n", Name, Key.c_str ());
  }
}

// The fixture files go to the service's folder as hard links where the two
// folders share a file system (an image of hundreds of megabytes costs no
// copy), as copies elsewhere.  Nothing writes through them: a scenario that
// changes a served file replaces it.
void ServeFiles (const std::string &From, const std::string &To)
{
  namespace fs = std::filesystem;
  std::error_code  Error;
  for (auto Entry = fs::recursive_directory_iterator (From, Error); !Error && (Entry != fs::recursive_directory_iterator ());
       Entry.increment (Error)) {
    fs::path  Target = fs::path (To) / fs::relative (Entry->path (), From, Error);
    if (Error) {
      break;
    }
    if (Entry->is_directory (Error)) {
      fs::create_directories (Target, Error);
    } else if (Entry->is_regular_file (Error)) {
      fs::remove (Target, Error);
      fs::create_hard_link (Entry->path (), Target, Error);
      if (Error) {
        Error.clear ();
        fs::copy_file (Entry->path (), Target, fs::copy_options::overwrite_existing, Error);
        if (Error) {
          throw std::runtime_error ("cannot copy " + Entry->path ().string () + " into the service's folder: " + Error.message ());
        }
      }
    }
    if (Error) {
      throw std::runtime_error ("cannot serve " + Entry->path ().string () + ": " + Error.message ());
    }
  }
  if (Error) {
    throw std::runtime_error ("cannot read " + From + ": " + Error.message ());
  }
}

void UseOwnImage (const std::string &Fixtures, Emulator::RecoveryScenario &Recovery)
{
  std::string  Reply = Fixtures + "/reply.json";
  if (!Exists (Reply)) {
    throw std::runtime_error (Reply + " is missing (the reply body the service signs and sends)");
  }
  if (Exists (Fixtures + "/files")) {
    ServeFiles (Fixtures + "/files", Recovery.FilesDir ());
  }
  std::vector<uint8_t>  Body;
  std::string           Why;
  if (!fw::ReadWholeFile (Reply, &Body, &Why)) {
    throw std::runtime_error (Why);
  }
  if (Body.empty ()) {
    throw std::runtime_error (Reply + " is empty (the reply body the service signs and sends)");
  }
  Recovery.SetReplyBody (std::string (Body.begin (), Body.end ()));
}

// The runner's own peak resident memory (the service is another process).
std::string PeakResident ()
{
  std::ifstream  Status ("/proc/self/status");
  std::string    Line;
  while (std::getline (Status, Line)) {
    if (Line.rfind ("VmHWM:", 0) == 0) {
      unsigned long long  Kb = std::strtoull (Line.c_str () + 6, nullptr, 10);
      return std::to_string (Kb / 1024) + " MB";
    }
  }
  return "unknown";
}

}  // namespace

const std::vector<RecoveryScenarioInfo> &RecoveryScenarios ()
{
  return kScenarios;
}

int RunRecovery (const RecoveryRunOptions &Options)
{
  const std::string  &Name  = Options.Scenario;
  auto               Start  = std::chrono::steady_clock::now ();
  fw::DxeEmulator    &Dxe   = fw::Dxe ();

  // The echoes first: the trace starts with the boot-service phase itself.
  Dxe.SetConsoleEcho (stdout);
  if (Options.Trace) {
    Dxe.SetTraceEcho (stdout);
  }
  if (Options.Trace || (Options.Verbose > 0)) {
    Dxe.SetDebugEcho (stdout);
  }
  Dxe.Reset ();
  fw::VirtualClock::Instance ().SetReadStepNs (10 * fw::kNsPerMs);
  if (!Options.VariableFile.empty () && Exists (Options.VariableFile)) {
    std::string  Error;
    if (!Dxe.LoadVariables (Options.VariableFile, &Error)) {
      std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
      return 3;
    }
    std::printf ("Variables read from %s\n", Options.VariableFile.c_str ());
  }

  std::printf ("Emulated platform: boot-service phase, wired network with DHCP and a gateway, loopback HTTPS\n"
               "recovery service, storage, menu, recovery screen, settings and platform services.\n"
               "Scenario: %s\n", Name.c_str ());
  std::fflush (stdout);

  std::unique_ptr<Emulator::TestPki>            Pki;
  std::unique_ptr<Emulator::RecoveryScenario>   Recovery;
  std::unique_ptr<Emulator::WifiPlatform>       Wifi;
  std::unique_ptr<ServiceWatch>                 Watch;
  EFI_STATUS                                    ConnectStatus = EFI_NOT_STARTED;
  EFI_STATUS                                    LoadStatus    = EFI_NOT_STARTED;
  EFI_STATUS                                    StartStatus   = EFI_NOT_STARTED;
  std::string                                   PcapTemp, PcapError;
  try {
    Pki = std::make_unique<Emulator::TestPki> (Emulator::RecoveryScenario::DefaultHost ());
    if (!Options.Fixtures.empty ()) {
      UseOwnKeys (Options.Fixtures, *Pki);
    }
    Emulator::RecoveryScenarioOptions  ScenarioOptions;
    ScenarioOptions.NetworkConnectImage = Options.NetworkConnectImage;
    ScenarioOptions.OsRecoveryImage     = Options.OsRecoveryImage;
    Recovery = std::make_unique<Emulator::RecoveryScenario> (*Pki, ScenarioOptions);
    Recovery->Ui->SetRenderer (stdout);

    //
    // The recovery image on the service.
    //
    if (!Options.Fixtures.empty ()) {
      UseOwnImage (Options.Fixtures, *Recovery);
    } else {
      bool    Drops   = (Name == "link-drop") || (Name == "wifi-ap-returns") || (Name == "wifi-ap-gone");
      size_t  Payload = Drops ? (8u << 20) : (256u << 10);
      Recovery->PublishImage (GeneratedImage (Options, Payload));
    }

    //
    // What the scenario changes on the platform.
    //
    if (Name == "tampered-reply") {
      Recovery->Service->SetControl ("{\"flip_body_bit\": 241}");
      Say ("The recovery service changes one bit of its reply after signing it.");
    } else if (Name == "tampered-file") {
      Recovery->TamperFile ("drivers-wlan.zip", "not the archive the reply names");
      Say ("drivers-wlan.zip on the service no longer matches the reply.");
    } else if (Name == "missing-file") {
      std::remove ((Recovery->FilesDir () + "/drivers-audio.zip").c_str ());
      Say ("drivers-audio.zip is removed from the service.");
    } else if (Name == "link-drop") {
      PullCableDuringBaseOs (*Recovery, *Pki);
    } else if (Name == "no-dhcp") {
      RebuildNetwork (*Recovery, false, true);
      Say ("No DHCP server on the wired network.");
    } else if (Name == "no-gateway") {
      RebuildNetwork (*Recovery, true, false);
      Say ("The gateway the DHCP server names is not on the network.");
    } else if (Name == "policy-no") {
      fw::DxeVariable  Policy;
      Policy.Name       = u"ADMIN_NETWORK_VALUE";
      Policy.Guid       = kAdminNetwork;
      Policy.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
      Policy.Data       = { 3 };
      Dxe.PutVariable (Policy);
      Recovery->Ui->AnswerDialog (RECOVERY_UI_ANSWER_NO);
      Say ("The network-stack policy is 3 (ask); the user will answer No.");
    }

    if (IsWifi (Name)) {
      if (!Options.PcapPath.empty () && !fw::BeginOutput (Options.PcapPath, &PcapTemp, &PcapError)) {
        throw std::runtime_error (PcapError);
      }
      Wifi = MakeWifi (Options, *Recovery, PcapTemp);
      if ((Name == "wifi-ap-returns") || (Name == "wifi-ap-gone")) {
        AccessPointLeavesDuringBaseOs (*Recovery, *Wifi, Name == "wifi-ap-returns");
      }
    }

    Watch = std::make_unique<ServiceWatch> (Dxe.BootServices ());
    Recovery->StartModules ();
  } catch (const std::exception &Error) {
    std::fflush (stdout);
    Wifi.reset ();
    if (!PcapTemp.empty ()) {
      fw::AbandonOutput (PcapTemp);
    }
    std::fprintf (stderr, "FirmwareRunner: the emulated platform could not be set up: %s\n", Error.what ());
    return 3;
  }

  //
  // The outside callers: the connection manager's Connect, then the
  // recovery menu's two actions.
  //
  Say ("Connect(%s) on the connection manager", std::to_string (kConnectMode));
  ConnectStatus = Recovery->NetworkConnect->Connect (kConnectMode);
  Say ("Connect returned %s", fw::StatusName (ConnectStatus));
  if ((ConnectStatus == EFI_SUCCESS) && (Wifi != nullptr)) {
    ConnectStatus = SetUpWirelessConnection (*Recovery);
  }
  if (ConnectStatus == EFI_SUCCESS) {
    Say ("The user picks \"Download Fixmora OS Recovery Image\": menu action 0");
    LoadStatus = Recovery->Pick (0);
    Say ("Action 0 returned %s", fw::StatusName (LoadStatus));
  }

  std::printf ("\nRequests the recovery service received:\n");
  for (auto &Line : Recovery->Requests ()) {
    std::printf ("  %s\n", Line.c_str ());
  }
  if (!Recovery->Storage->Disks ().empty ()) {
    std::printf ("RAM disks in the platform's memory (%" PRIu64 " MB free of %" PRIu64 " MB):\n",
                 Dxe.FreeMemoryBytes () >> 20, Dxe.SystemMemoryBytes () >> 20);
  }
  for (auto &Disk : Recovery->Storage->Disks ()) {
    bool  Own = Dxe.IsBoardMemory (Disk.Base, Disk.Pages << EFI_PAGE_SHIFT);
    std::printf ("  %-11s media %u, %u MB at 0x%" PRIX64 ", %s\n", Disk.Label.c_str (), Disk.MediaId, Disk.SizeMb, Disk.Base,
                 Own ? "the board's own address" : "a host address (the host holds the board's range)");
  }
  double  Wall = std::chrono::duration<double> (std::chrono::steady_clock::now () - Start).count ();
  if (Wifi != nullptr) {
    ReportAir (*Wifi);
  }
  std::printf ("%s of virtual time, %.1f s of wall time, peak resident memory %s\n", Seconds (Dxe.NowNs ()).c_str (), Wall,
               PeakResident ().c_str ());
  if (Options.Verbose > 0) {
    std::printf ("%s\n", DebugOutputLine (Dxe.DebugText ()).c_str ());
  }

  //
  // Action 1 last: when the boot loader runs, its own output ends the run.
  //
  if (LoadStatus == EFI_SUCCESS) {
    Say ("Menu action 1: the loaded boot loader starts (its own output follows)");
    StartStatus = Recovery->Pick (1);
  }
  bool  Started = false;
  for (auto &Image : Dxe.ForeignImages ()) {
    Started = Started || Image.Started;
  }
  bool  Ran = (StartStatus == EFI_SUCCESS) && Started;
  if (!Ran) {
    if (LoadStatus == EFI_SUCCESS) {
      Say ("Action 1 returned %s", fw::StatusName (StartStatus));
    }
    //
    // The last line: the step that failed, and why as far as the runner
    // saw it.
    //
    RunSeen  Seen;
    Seen.Step        = (ConnectStatus != EFI_SUCCESS) ? RunStep::Connect : (LoadStatus != EFI_SUCCESS) ? RunStep::Load
                                                                                                       : RunStep::Start;
    Seen.Requests    = Recovery->Requests ();
    Seen.Transcript  = Recovery->Ui->Transcript ();
    Seen.LinkUp      = (Wifi != nullptr) ? Wifi->LinkUp () : Recovery->LinkUp ();
    Seen.WiredLink   = Recovery->Nic->MediaPresent ();
    Seen.SystemBytes = Dxe.SystemMemoryBytes ();
    Seen.Watch       = Watch.get ();
    std::string  Why = ExplainFailure (Seen);
    Why = Why.empty () ? "" : ": " + Why;
    std::printf ("\n");
    if (ConnectStatus != EFI_SUCCESS) {
      std::printf ("RECOVERY FAILED: Connect returned %s%s\n", fw::StatusName (ConnectStatus).c_str (), Why.c_str ());
    } else if (LoadStatus != EFI_SUCCESS) {
      std::printf ("RECOVERY FAILED: action 0 (download and load) returned %s%s\n", fw::StatusName (LoadStatus).c_str (),
                   Why.c_str ());
    } else {
      std::printf ("RECOVERY FAILED: action 1 (start the boot loader) returned %s%s\n", fw::StatusName (StartStatus).c_str (),
                   Started ? "" : ", no boot loader ran");
    }
  }
  std::fflush (stdout);

  bool  Saved = true;
  if (!Options.SaveDir.empty ()) {
    std::printf ("\n");
    Saved = SaveRun (Options, *Recovery);
  }
  if (!Options.VariableFile.empty ()) {
    std::string  Error;
    if (!Dxe.SaveVariables (Options.VariableFile, &Error)) {
      std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
      Saved = false;
    }
  }
  std::fflush (stdout);

  bool  Clean = true;
  if (Wifi != nullptr) {
    Clean = UnloadWifi (*Wifi);
    int  Failure = Wifi->Air->StopRecording ();
    Wifi.reset ();
    if (!PcapTemp.empty ()) {
      std::string  Error = "cannot write " + Options.PcapPath + ": " + std::strerror (Failure);
      if ((Failure != 0) || !fw::FinishOutput (PcapTemp, Options.PcapPath, &Error)) {
        fw::AbandonOutput (PcapTemp);
        std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
        Saved = false;
      }
    }
  }
  // The platform's own clean-up is no part of the run's trace.
  Dxe.SetTraceEcho (nullptr);
  Dxe.SetDebugEcho (nullptr);
  Dxe.SetConsoleEcho (nullptr);
  Watch.reset ();
  Recovery.reset ();
  Pki.reset ();
  Dxe.Reset ();
  return (Ran && Clean && Saved) ? 0 : 1;
}

}  // namespace runner
