/** @file
  A whole network recovery in the boot-service emulator (see
  RecoveryScenario.h).
**/
#include "RecoveryScenario.h"

#include <DxeEmulator.h>
#include <FirmwareVolumeBuilder.h>
#include <PeLoader.h>
#include <VirtualClock.h>

#if FW_SCENARIO_HAS_ARCHIVE
#include <ArchiveExtractService.h>
#endif
#if FW_SCENARIO_HAS_XML
#include <XmlParserService.h>
#endif

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Emulator {

namespace {

// The three GUIDs marked as files here name freeform files in the flash volume that the
// constructor builds. One holds the nested volume with the download driver, and the other two each
// hold a public key as PEM text.
const GUID kPrebootFile     = { 0x33303CDD, 0xAE0B, 0x4C0E, { 0xA3, 0xF5, 0x1D, 0x54, 0xF1, 0x1B, 0xDA, 0xB9 } };
// Used twice, and both uses must agree: as the name of the driver file inside the nested volume,
// and as the key under which the constructor registers the callback that stands for that driver's
// code.
const GUID kDownloadDriver  = { 0x6c0f3b1e, 0x2f57, 0x4d7a, { 0x9a, 0x61, 0x3e, 0x55, 0x10, 0x2b, 0x7c, 0x01 } };
const GUID kReplyKeyFile    = { 0x2FFE1DDC, 0xBD4A, 0x4700, { 0xAB, 0xDB, 0xDF, 0x88, 0x29, 0xAA, 0x5E, 0xA3 } };
const GUID kSigningKeyFile  = { 0x3988CBA2, 0x7CE3, 0x4ACD, { 0xA3, 0x96, 0x75, 0x8E, 0x8B, 0x98, 0xE2, 0x64 } };
const EFI_GUID kArchiveGuid = { 0x0AD355E1, 0x7AC6, 0x4F28, { 0xBA, 0x68, 0x81, 0x3C, 0x13, 0xC5, 0x97, 0x95 } };
const EFI_GUID kAdminNetwork = { 0x5C33280D, 0x2651, 0x41E9, { 0x89, 0xA6, 0x29, 0xF2, 0xB8, 0x21, 0xAA, 0x46 } };

// Wraps text as one shell word. Nothing is special inside single quotes except the quote itself,
// so each one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
// SignedSettings needs this for paths, since TMPDIR may hold spaces or quotes.
std::string Quote (const std::string &Text)
{
  std::string  Out = "'";
  for (char C : Text) {
    Out += (C == '\'') ? std::string ("'\\''") : std::string (1, C);
  }
  return Out + "'";
}

// Declared ahead of its definition because Sha256Of calls it first.
std::string ReadBinary (const std::string &Path);

// The SHA-256 of a file, in lower-case hex.
std::string Sha256Of (const std::string &Path)
{
  std::string    Data = ReadBinary (Path);
  unsigned char  Digest[EVP_MAX_MD_SIZE];
  unsigned int   Length = 0;
  if (EVP_Digest (Data.data (), Data.size (), Digest, &Length, EVP_sha256 (), nullptr) != 1) {
    throw std::runtime_error ("cannot take the SHA-256 of " + Path);
  }
  static const char  kHex[] = "0123456789abcdef";
  std::string        Text;
  // Each byte gives two digits, high half first: 0xA7 has the halves 10 and 7 and becomes "a7".
  // The 32 bytes of a SHA-256 thus make 64 characters.
  for (unsigned int Index = 0; Index < Length; Index++) {
    Text.push_back (kHex[Digest[Index] >> 4]);
    Text.push_back (kHex[Digest[Index] & 15]);
  }
  return Text;
}

// The write callback for libarchive. Out is the client pointer given to archive_write_open, here
// the string that collects the archive. Returning the full size tells the library that the whole
// block was taken; a smaller number would make it offer the rest again.
la_ssize_t AppendToString (struct archive *, void *Out, const void *Data, size_t Size)
{
  static_cast<std::string *> (Out)->append (static_cast<const char *> (Data), Size);
  return (la_ssize_t)Size;
}

void WriteBinary (const std::string &Path, const std::string &Data);

// A zip archive of the entries (name -> content), made in-process: each
// folder an entry names gets an entry of its own before it, as zip -r
// gives them; the contents are deflated.  It is made in memory (a write
// that fails part way through a deflated entry would leave the library's
// compressor allocated) and then written whole.
void WriteZip (const std::string &Path, const std::map<std::string, std::string> &Entries)
{
  std::set<std::string>  Folders;
  for (auto &Entry : Entries) {
    // Every slash ends one folder name, and the slash is kept: "EFI/Boot/bootx64.efi" gives "EFI/"
    // and "EFI/Boot/". The set drops the repeats that come from files sharing a folder.
    for (size_t Slash = Entry.first.find ('/'); Slash != std::string::npos; Slash = Entry.first.find ('/', Slash + 1)) {
      Folders.insert (Entry.first.substr (0, Slash + 1));
    }
  }
  // The sorted map sets the order in the archive. A folder's name is a prefix of what lies in it,
  // so "EFI/" sorts before "EFI/Boot/" and that before the file. A null pointer marks a folder;
  // the others point into Entries, so no content is copied.
  std::map<std::string, const std::string *>  All;
  for (auto &Folder : Folders) {
    All[Folder] = nullptr;
  }
  for (auto &Entry : Entries) {
    All[Entry.first] = &Entry.second;
  }
  std::string     Bytes;
  struct archive  *Zip = archive_write_new ();
  // Does not return. The message has to be built before the handle is freed, because the error
  // string belongs to the handle.
  auto            Fail = [&] (const std::string &What) {
    std::string  Why = What + " " + Path + ": " + ((archive_error_string (Zip) != nullptr) ? archive_error_string (Zip) : "?");
    archive_write_free (Zip);
    throw std::runtime_error (Why);
  };
  // The calls stop at the first that fails, so the error text is from that one. A last block of 1
  // byte turns off padding; otherwise the library would fill the output up to a whole block, and
  // those extra bytes would count in the published size and digest.
  if ((archive_write_set_format_zip (Zip) != ARCHIVE_OK) ||
      (archive_write_set_options (Zip, "zip:compression=deflate") != ARCHIVE_OK) ||
      (archive_write_set_bytes_in_last_block (Zip, 1) != ARCHIVE_OK) ||
      (archive_write_open (Zip, &Bytes, nullptr, AppendToString, nullptr) != ARCHIVE_OK))
  {
    Fail ("cannot make");
  }
  for (auto &[Name, Content] : All) {
    struct archive_entry  *Item = archive_entry_new ();
    archive_entry_set_pathname (Item, Name.c_str ());
    archive_entry_set_mtime (Item, 1767225600, 0);     // a fixed time: the same entries make the same archive
    if (Content == nullptr) {
      archive_entry_set_filetype (Item, AE_IFDIR);
      archive_entry_set_perm (Item, 0755);
    } else {
      archive_entry_set_filetype (Item, AE_IFREG);
      archive_entry_set_perm (Item, 0644);
      archive_entry_set_size (Item, (la_int64_t)Content->size ());
    }
    // The entry is not needed once its header is written. Freeing it here, before the result is
    // looked at, means that Fail can throw without leaking it.
    bool  Ok = archive_write_header (Zip, Item) == ARCHIVE_OK;
    archive_entry_free (Item);
    // For a folder or an empty file the header is the whole entry. For the rest, a short write
    // counts as a failure just as an error does.
    if (Ok && (Content != nullptr) && !Content->empty ()) {
      Ok = archive_write_data (Zip, Content->data (), Content->size ()) == (la_ssize_t)Content->size ();
    }
    if (!Ok) {
      Fail ("cannot make");
    }
  }
  // Closing writes the zip's central directory through AppendToString, so Bytes is not a complete
  // archive until this has succeeded.
  if (archive_write_close (Zip) != ARCHIVE_OK) {
    Fail ("cannot make");
  }
  // Freed before the file is written, since WriteBinary may throw.
  archive_write_free (Zip);
  WriteBinary (Path, Bytes);
}

// Opens the file at its end, so the position is the length. The file must exist; Publish calls
// this just after writing it.
uint64_t SizeOf (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary | std::ios::ate);
  return (uint64_t)In.tellg ();
}

std::string ReadBinary (const std::string &Path)
{
  std::ifstream       In (Path, std::ios::binary);
  std::ostringstream  Out;
  Out << In.rdbuf ();
  return Out.str ();
}

void WriteBinary (const std::string &Path, const std::string &Data)
{
  std::ofstream  Out (Path, std::ios::binary | std::ios::trunc);
  Out.write (Data.data (), (std::streamsize)Data.size ());
  Out.close ();
  // Checked after the close, so that an error in flushing the last buffered bytes is seen too.
  // errno is saved first because removing the partial file may change it.
  if (!Out) {
    int  Failure = errno;
    std::remove (Path.c_str ());
    throw std::runtime_error ("cannot write " + Path + ": " + std::strerror (Failure));
  }
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Control characters pass through as
// they are and would make the JSON invalid; callers must pass plain single-line text.
std::string JsonText (const std::string &Text)
{
  std::string  Out = "\"";
  for (char C : Text) {
    if ((C == '"') || (C == '\\')) {
      Out += '\\';
    }
    Out += C;
  }
  return Out + "\"";
}

}  // namespace

// FileUrl puts this name in the URLs and the constructor maps the same name to the local service's
// address. Both must come from here, or the downloads would not reach that service.
std::string RecoveryScenario::DefaultHost ()
{
#ifdef FW_SCENARIO_SERVICE_HOST
  return FW_SCENARIO_SERVICE_HOST;
#else
  return "recovery-service.example";
#endif
}

// Builds one OS archive and two driver archives. Filling ZipEntries is what makes PublishImage zip
// them. Only the boot loader is real content, read from the given path; the rest is short text or
// a run of one letter, which deflates to almost nothing.
RecoveryImageSpec RecoveryImageSpec::Default (const std::string &BootLoaderImage)
{
  RecoveryImageSpec  Spec;
  RecoveryFileSpec   Base;
  Base.Name                                 = "baseos-x64.zip";
  Base.Title                                = "Fixmora OS";
  Base.ZipEntries["EFI/Boot/bootx64.efi"]   = ReadBinary (BootLoaderImage);
  Base.ZipEntries["sources/README.txt"]     = "Fixmora OS recovery image\n";
  Base.ZipEntries["sources/install.img"]    = std::string (64 * 1024, 'I');
  Spec.BaseOs.push_back (Base);

  RecoveryFileSpec  Wlan;
  Wlan.Name                          = "drivers-wlan.zip";
  Wlan.Title                         = "WLAN";
  Wlan.ZipEntries["wlan/wlan.inf"]   = "[Version]\nClass=Net\n";
  Wlan.ZipEntries["wlan/wlan.sys"]   = std::string (3000, 'W');
  Spec.Parts.push_back (Wlan);

  RecoveryFileSpec  Audio;
  Audio.Name                           = "drivers-audio.zip";
  Audio.Title                          = "Audio";
  Audio.ZipEntries["audio/audio.inf"]  = "[Version]\nClass=Media\n";
  Audio.ZipEntries["audio/audio.sys"]  = std::string (9000, 'A');
  Spec.Parts.push_back (Audio);
  return Spec;
}

// Sets up in dependency order: the folder, the protocols, the network, the web service, then the
// download client that needs the service's address, and last the flash volume. No module is
// started here; that is left to StartModules, so a caller can publish an image first.
RecoveryScenario::RecoveryScenario (const TestPki &Pki, const RecoveryScenarioOptions &Options)
  : Pki_ (Pki), Options_ (Options)
{
  EFI_SYSTEM_TABLE   *St = fw::Dxe ().SystemTable ();
  EFI_BOOT_SERVICES  *Bs = St->BootServices;

  // The scenario's folder, made in-process: a shell per folder costs more
  // than the rest of the set-up on a busy machine.
  const char         *Temp    = std::getenv ("TMPDIR");
  std::string        Pattern  = std::string (((Temp != nullptr) && (*Temp != '\0')) ? Temp : "/tmp") + "/fw-recovery-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that ends in a
  // zero byte.
  std::vector<char>  Name (Pattern.begin (), Pattern.end ());
  Name.push_back ('\0');
  if (mkdtemp (Name.data ()) == nullptr) {
    throw std::runtime_error ("cannot create a temporary folder from " + Pattern);
  }
  Dir_ = Name.data ();
  std::filesystem::create_directories (FilesDir ());
  ReplyPath_ = Dir_ + "/reply.json";
  // The file that the download client's ProbeUrl names.
  WriteFileText (FilesDir () + "/probe.bin", "probe");
  // A reply with no products, there until PublishImage or SetReplyBody replaces it. It is written
  // directly because WriteReply also signs through Service, which does not exist yet.
  WriteFileText (ReplyPath_, "{\"status\":\"200\",\"netvaneInfo\":[]}");

  fw::pe::InstallPeLoader ();

  Ui = std::make_unique<fw::services::RecoveryUiStandIn> (Bs);
  if (Ui->Install () != EFI_SUCCESS) {
    throw std::runtime_error ("recovery screen");
  }
  Storage  = std::make_unique<fw::storage::RamDiskStorage> (Bs);
  Fv       = std::make_unique<fw::fv::FirmwareVolumeService> (St);
  Menu     = std::make_unique<RecoveryMenuService> (Bs);
  Settings = std::make_unique<SettingsTokenService> (Bs);
  Platform = std::make_unique<PlatformInfoService> (Bs, Options_.SystemId);
  Json     = std::make_unique<JsonParserService> (Bs);
  if ((Menu->Install () != EFI_SUCCESS) || (Settings->Install () != EFI_SUCCESS) ||
      (Platform->Install () != EFI_SUCCESS) || (Json->Install () != EFI_SUCCESS))
  {
    throw std::runtime_error ("platform services");
  }
  Settings->SetText (TOKEN_SERIAL_TAG, Options_.SerialTag);
#if FW_SCENARIO_HAS_ARCHIVE
  auto  Extract = std::make_shared<ArchiveExtractService> (Bs);
  if (Extract->Install () != EFI_SUCCESS) {
    throw std::runtime_error ("archive service");
  }
  Archive = Extract;
#else
  // Built without the archive service, the scenario puts a PresenceProtocol under the archive GUID
  // instead. Archive holds whichever of the two was made.
  Archive = std::make_shared<EmuNet::PresenceProtocol> (Bs, kArchiveGuid);
#endif

#if FW_SCENARIO_HAS_XML
  auto  XmlService = std::make_shared<XmlParserService> (Bs);
  if (XmlService->Install () != EFI_SUCCESS) {
    throw std::runtime_error ("XML service");
  }
  Xml = XmlService;
#endif

  Net = std::make_unique<EmuNet::Network> (St, [] { return fw::Dxe ().NowNs (); });
  Cpu = std::make_unique<EmuNet::CpuArch> (Bs, [] { return fw::VirtualClock::Instance ().Read (); });
  auto  &Seg = Net->AddSegment ();
  // Wire and Nic point at objects obtained from Net and must not be used once Net is gone.
  Wire = &Seg;
  Nic = &Net->AddNic (Seg, {});
  Net->AddDhcpServer (Seg, { 192, 168, 1, 2 }, {});
  Net->AddGateway (Seg, { 192, 168, 1, 1 }, EmuNet::GatewayMode::Answer);

  fw::DxeVariable  Policy;
  Policy.Name       = u"ADMIN_NETWORK_VALUE";
  Policy.Guid       = kAdminNetwork;
  Policy.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  Policy.Data       = { 0 };
  fw::Dxe ().PutVariable (Policy);

  WebServiceOptions  Web;
  // The service is given paths, not contents: WriteReply and PublishImage later write to these
  // same places.
  Web.Reply    = ReplyPath_;
  Web.Fixtures = FilesDir ();
  Service      = std::make_unique<RecoveryWebService> (Pki_, Web);

  HttpDownloadConfig  Config;
  Config.CaBundle            = Pki_.CaCert ();
  // Needs Service to be running already, since its address is taken here. The URLs keep the host
  // name, and only the connection goes to the local address.
  Config.HostMap[DefaultHost ()] = Service->Address ();
  Config.BootServices        = Bs;
  Config.ProbeUrl            = FileUrl ("probe.bin");
  Config.LinkUp              = [this] { return LinkUp (); };
  Http = std::make_unique<HttpDownloadService> (Config);
  // Http is not installed here but when the callback runs for the driver file of this GUID. The
  // callback captures this scenario, so it must stay at the same address. It is registered before
  // the volume that holds the driver is installed.
  Fv->RegisterDriver (kDownloadDriver, [this] { return Http->Install (); });

  //
  // The platform's flash: the pre-boot drivers (with the download service's
  // driver) and the two public keys as raw sections.
  //
  std::string    ReplyPem = Pki_.ReplyPublicPem ();
  std::string    UrlPem   = Pki_.UrlPublicPem ();
  // The driver sits two levels deep: its file is in an inner volume, and that volume is a section
  // of the kPrebootFile file in the outer one. The PEM keys are copied without a closing zero
  // byte, so a reader has to go by the section's size.
  fw::fv::Bytes  Inner    = fw::fv::VolumeBuilder ().AddFile (fw::fv::DriverFile (kDownloadDriver, u"HttpDownloadDxe")).Build ();
  fw::fv::Bytes  Flash    = fw::fv::VolumeBuilder ()
                              .AddFile (fw::fv::FreeformFile (kPrebootFile, { fw::fv::FvImageSection (Inner) }))
                              .AddFile (fw::fv::FreeformFile (kReplyKeyFile, { fw::fv::RawSection (fw::fv::Bytes (ReplyPem.begin (), ReplyPem.end ())) }))
                              .AddFile (fw::fv::FreeformFile (kSigningKeyFile, { fw::fv::RawSection (fw::fv::Bytes (UrlPem.begin (), UrlPem.end ())) }))
                              .Build ();
  if (Fv->InstallVolume (Flash) != EFI_SUCCESS) {
    throw std::runtime_error ("flash volume");
  }
}

// Releases the parts by hand, in nearly the reverse of the order in which they were made, so that
// the teardown does not depend on how the members are declared. The client goes before the service
// it talks to, and the services built on Bs go before the screen, which was installed first.
RecoveryScenario::~RecoveryScenario ()
{
  Http.reset ();
  Service.reset ();
  Archive.reset ();
  Xml.reset ();
  Net.reset ();
  Cpu.reset ();
  Json.reset ();
  Platform.reset ();
  Settings.reset ();
  Menu.reset ();
  Fv.reset ();
  Storage.reset ();
  Ui.reset ();
  if (!Dir_.empty ()) {
    // The overload with an error code does not throw when a file cannot be removed, which matters
    // in a destructor.
    std::error_code  Error;
    std::filesystem::remove_all (Dir_, Error);
  }
}

std::string RecoveryScenario::FilesDir () const
{
  return Dir_ + "/files";
}

// The path /files/ in the URL stands for FilesDir on disk. Name is not escaped, so it should hold
// only characters that are valid in a URL.
std::string RecoveryScenario::FileUrl (const std::string &Name) const
{
  return "https://" + DefaultHost () + "/files/" + Name;
}

// Goes through a scratch file that each call overwrites. It lies beside FilesDir, not in it, so it
// is not among the served files.
std::string RecoveryScenario::Sha256OfText (const std::string &Text) const
{
  std::string  Path = Dir_ + "/digest.tmp";
  WriteBinary (Path, Text);
  return Sha256Of (Path);
}

// The settings file: an enveloped XML signature (RSA-SHA256 with the PKI's
// URL key, inclusive canonicalisation) over an Object holding the settings.
std::string RecoveryScenario::SignedSettings (const RecoveryImageSpec &Spec) const
{
  const std::string  Ns = "http://www.w3.org/2000/09/xmldsig#";
  // The values from Spec are inserted without escaping, so they must be valid as XML text. The
  // signature covers the whole Object, line breaks included; any later change to this text would
  // break its digest.
  std::string  Content = "<settings>\n<group name=\"any\">\n"
                         "<setting name=\"netvane.minversion\">" + Spec.MinVersion + "</setting>\n"
                         "<setting name=\"netvane.maxversion\">" + Spec.MaxVersion + "</setting>\n"
                         "<setting name=\"fmo.launcher\">[fmo]" + Spec.Launcher + "</setting>\n"
                         "<setting name=\"netvane.certstore\">[config]certstore/cacert.pem</setting>\n"
                         "</group>\n</settings>";
  // DigestValue and SignatureValue are left empty for xmlsec1 to fill in. The reference
  // "#settings" points to the Object, which is inside the Signature element.
  std::string  Template = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"" + Ns +
                          "\">\n<SignedInfo>\n<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
                          "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
                          "<Reference URI=\"#settings\">\n<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>\n"
                          "<DigestValue></DigestValue>\n</Reference>\n</SignedInfo>\n"
                          "<SignatureValue></SignatureValue>\n<Object Id=\"settings\">" + Content +
                          "</Object>\n</Signature>\n";
  std::string  In  = Dir_ + "/settings-template.xml";
  std::string  Out = Dir_ + "/settings-signed.xml";
  WriteFileText (In, Template);
  // Without a DTD, the tool does not know that Id on Object is an identifier. The id-attr option
  // says so, and without it "#settings" could not be resolved.
  RunCommand ("xmlsec1 --sign --privkey-pem " + Quote (Pki_.UrlKey ()) + " --id-attr:Id '" + Ns + ":Object' --output " +
              Quote (Out) + " " + Quote (In) + " 2>&1");
  return ReadBinary (Out);
}

// Writes the files to be served and builds the reply that lists them, in one pass. The reply is
// stored and signed last, when every file it names is in place. The returned text is exactly the
// signed body, so a caller can alter it and hand it to SetReplyBody.
std::string RecoveryScenario::PublishImage (const RecoveryImageSpec &Spec)
{
  // Writes one file and returns its url, size and sha256 as JSON members without braces, so that
  // the caller can add members to the same object. If ZipEntries is filled, Content is ignored.
  auto  Publish = [this] (const RecoveryFileSpec &File) {
    std::string  Path = FilesDir () + "/" + File.Name;
    if (!File.ZipEntries.empty ()) {
      std::remove (Path.c_str ());
      WriteZip (Path, File.ZipEntries);
    } else {
      WriteBinary (Path, File.Content);
    }
    std::ostringstream  Out;
    // A Size given in the spec replaces the measured one, which lets a reply state a size the file
    // does not have. The digest is always that of the file on disk. The size goes out as a JSON
    // string, not a number.
    Out << "\"url\":" << JsonText (FileUrl (File.Name)) << ",\"size\":\"" << (File.Size.empty () ? std::to_string (SizeOf (Path)) : File.Size) << "\",\"sha256\":\""
        << Sha256Of (Path) << "\"";
    return Out.str ();
  };

  std::ostringstream  Reply;
  Reply << "{\"status\":\"200\",\"netvaneInfo\":[{\"productCode\":\"ZK-14\",\"isStreamable\":"
        << (Spec.Streamable ? "true" : "false") << ",\"baseos\":[";
  for (size_t Index = 0; Index < Spec.BaseOs.size (); Index++) {
    auto  &File = Spec.BaseOs[Index];
    // The comma goes before each entry but the first, so an empty list gives a valid empty array.
    // The ids follow the position: B0, B1 and so on, with P0, P1 for the parts below.
    Reply << (Index ? "," : "") << "{" << Publish (File) << ",\"title\":" << JsonText (File.Title)
          << ",\"swbId\":\"B" << Index << "\",\"releaseDate\":" << JsonText (File.ReleaseDate) << "}";
  }
  Reply << "],\"parts\":[";
  for (size_t Index = 0; Index < Spec.Parts.size (); Index++) {
    auto  &File = Spec.Parts[Index];
    // One title serves twice: "WLAN" gives the title "WLAN driver" and the subSystem "WLAN".
    // Unlike a base OS entry, a part holds its file in a nested files array, here with a single
    // element.
    Reply << (Index ? "," : "") << "{\"title\":" << JsonText (File.Title + " driver") << ",\"subSystem\":"
          << JsonText (File.Title) << ",\"type\":\"driver\",\"swbId\":\"P" << Index << "\",\"releaseDate\":"
          << JsonText (File.ReleaseDate) << ",\"files\":[{" << Publish (File) << "}]}";
  }
  Reply << "],\"config\":[";
  if (Spec.ConfigPackage) {
    RecoveryFileSpec  Package;
    // Settings and CaBundle are kept in variables because the same bytes must be both digested
    // into sys_config.xml and packed in the zip. The url of each item has to match the name of its
    // zip entry.
    std::string       Settings = SignedSettings (Spec);
    std::string       CaBundle = ReadBinary (Pki_.CaCert ());
    std::string       SysConfig =
      "<?xml version=\"1.0\"?>\n<config>\n<supportapp>\n<item><url>certstore/cacert.pem</url><signature>" +
      Sha256OfText (CaBundle) + "</signature></item>\n<item><url>sys_settings_fmo.xml</url><signature>" +
      Sha256OfText (Settings) + "</signature></item>\n</supportapp>\n</config>\n";
    Package.Name                                 = "config-package.zip";
    Package.ZipEntries["sys_config.xml"]         = SysConfig;
    Package.ZipEntries["sys_settings_fmo.xml"]   = Settings;
    Package.ZipEntries["certstore/cacert.pem"]   = CaBundle;
    Reply << "{" << Publish (Package) << "}";
  }
  Reply << "]}]}";
  WriteReply (Reply.str ());
  return Reply.str ();
}

// The reply is left alone, so it still states the size and digest of the earlier content, and a
// client that checks them will find a mismatch. PublishImage must come first, as it would
// overwrite the change.
void RecoveryScenario::TamperFile (const std::string &Name, const std::string &Content)
{
  // A new file, not a write through the old one: served files may be
  // links to the user's own.
  std::remove ((FilesDir () + "/" + Name).c_str ());
  WriteBinary (FilesDir () + "/" + Name, Content);
}

// Signs the given body with the same key as a published one. Malformed or altered JSON therefore
// still arrives with a matching signature, which tests the parsing and not the signature check.
void RecoveryScenario::SetReplyBody (const std::string &Body)
{
  WriteReply (Body);
}

// The service's reply body, its signature made here ahead of the request.
void RecoveryScenario::WriteReply (const std::string &Body)
{
  // The file and the signature must be made from the same bytes; writing reply.json without
  // signing again would leave the two out of step.
  WriteFileText (ReplyPath_, Body);
  Service->Presign (Pki_.ReplyKey (), Body);
}

// Call this once the constructor is done, as the images are started against the protocols and
// flash set up there. It also fills in NetworkConnect, which Connect uses without a check.
// NetworkConnectDxe is started, and its protocol found, before OsRecoveryDxe.
void RecoveryScenario::StartModules ()
{
  EFI_BOOT_SERVICES  *Bs = fw::Dxe ().BootServices ();
  if (fw::Dxe ().LoadAndStartImage (Options_.NetworkConnectImage) != EFI_SUCCESS) {
    throw std::runtime_error ("NetworkConnectDxe did not start");
  }
  if (Bs->LocateProtocol (&gNetworkConnectProtocolGuid, nullptr, (VOID **)&NetworkConnect) != EFI_SUCCESS) {
    throw std::runtime_error ("no NETWORK_CONNECT_PROTOCOL");
  }
  if (fw::Dxe ().LoadAndStartImage (Options_.OsRecoveryImage) != EFI_SUCCESS) {
    throw std::runtime_error ("OsRecoveryDxe did not start");
  }
}

// StartModules must have run. Success alone is not enough: the protocol must also report an IP
// configuration, which shows that the wired link got an address.
void RecoveryScenario::Connect ()
{
  if ((NetworkConnect->Connect (NETWORK_CONNECT_MODE_WIRED_FIRST) != EFI_SUCCESS) ||
      (NetworkConnect->GetIpConfig () == nullptr))
  {
    throw std::runtime_error ("no wired connection");
  }
}

// The menu takes the entry first and the action second, the reverse of this method. Both are
// integers, so the compiler would not notice a swap.
EFI_STATUS RecoveryScenario::Pick (UINT8 Action, size_t Entry)
{
  return Menu->Pick (Entry, Action);
}

}  // namespace Emulator
