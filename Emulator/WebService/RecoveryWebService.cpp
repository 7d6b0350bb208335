/** @file
  Starts and stops the loopback recovery web service and makes its test PKI.
**/
#include "RecoveryWebService.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Emulator {

namespace {

// A private folder in the temporary folder (TMPDIR, else /tmp).
std::string MakeTempDir (const char *Prefix)
{
  // An empty TMPDIR counts as unset; otherwise the folder would be made directly under "/".
  const char *Base    = std::getenv ("TMPDIR");
  std::string Pattern = std::string (((Base != nullptr) && (*Base != '\0')) ? Base : "/tmp") + "/" + Prefix + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated copy
  // instead of the string itself.
  std::vector<char> Buffer (Pattern.begin (), Pattern.end ());
  Buffer.push_back ('\0');
  if (mkdtemp (Buffer.data ()) == nullptr) {
    throw std::runtime_error ("cannot create a temporary folder from " + Pattern);
  }
  return Buffer.data ();
}

// Wraps Text in single quotes for the shell. A quote inside has to close the string, add an
// escaped quote and open it again: a'b becomes 'a'\''b'.
std::string Quote (const std::string &Text)
{
  std::string Out = "'";
  for (char C : Text) {
    if (C == '\'') {
      Out += "'\\''";
    } else {
      Out += C;
    }
  }
  return Out + "'";
}

std::string ScriptPath ()
{
  return std::string (FW_WEB_SERVICE_SCRIPT);
}

// The system's interpreter when there is one: a wrapper found first on the
// PATH (a version manager's shim) can take longer to start than the whole
// service.
const char *Python ()
{
  // The bare name is looked up on the PATH later, by posix_spawnp.
  return (access ("/usr/bin/python3", X_OK) == 0) ? "/usr/bin/python3" : "python3";
}

// Lets KeyPtr free the key on every way out, including the exceptions thrown between making a key
// and using it.
struct KeyFree {
  void operator() (EVP_PKEY *Key) const { EVP_PKEY_free (Key); }
};
struct CertFree {
  void operator() (X509 *Cert) const { X509_free (Cert); }
};
using KeyPtr  = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Throws both for a file that cannot be opened and for one that holds no private key, so callers
// get a usable key or no return at all. The file is closed before the key is checked, which covers
// both outcomes.
KeyPtr ReadPrivateKey (const std::string &Path)
{
  FILE *File = std::fopen (Path.c_str (), "r");
  if (File == nullptr) {
    throw std::runtime_error ("cannot read " + Path);
  }
  EVP_PKEY *Key = PEM_read_PrivateKey (File, nullptr, nullptr, nullptr);
  std::fclose (File);
  if (Key == nullptr) {
    throw std::runtime_error ("not a private key: " + Path);
  }
  return KeyPtr (Key);
}

void WriteCert (const std::string &Path, X509 *Cert)
{
  FILE *File = std::fopen (Path.c_str (), "w");
  bool  Written = (File != nullptr) && (PEM_write_X509 (File, Cert) == 1);
  // fclose stands before the test of Written so that an opened file is closed even after a failed
  // write. Its own result counts too, because buffered data may reach the disk only then.
  if ((File == nullptr) || (std::fclose (File) != 0) || !Written) {
    throw std::runtime_error ("cannot write " + Path);
  }
}

// An X.509 v3 certificate for Subject's key, valid from an hour ago for two
// days, signed by Issuer (itself when Issuer is null) with SHA-256.
// Extensions are "name=value" pairs in the configuration-file syntax.
CertPtr MakeCert (EVP_PKEY *SubjectKey, const std::string &CommonName, X509 *Issuer, EVP_PKEY *IssuerKey,
                  const std::vector<std::pair<int, std::string>> &Extensions)
{
  CertPtr  Cert (X509_new ());
  uint8_t  Serial[8];
  if (!Cert || (RAND_bytes (Serial, sizeof (Serial)) != 1)) {
    throw std::runtime_error ("certificate");
  }
  // BN_bin2bn takes the first byte as the most significant, so these two bits settle the sign and
  // rule out zero: 0x80 becomes 0x01, 0xFE becomes 0x7F.
  Serial[0] &= 0x7F;   // positive
  Serial[0] |= 0x01;   // and not zero
  BIGNUM  *Number = BN_bin2bn (Serial, sizeof (Serial), nullptr);
  bool     Ok     = (Number != nullptr) && (BN_to_ASN1_INTEGER (Number, X509_get_serialNumber (Cert.get ())) != nullptr);
  BN_free (Number);
  // Points into the certificate, which keeps ownership: entries added to it change the subject
  // directly, and it must not be freed here.
  X509_NAME *Name = X509_get_subject_name (Cert.get ());
  // The first failure stops the chain. Version 2 means v3, as the field counts from 0. The
  // subject's name has to be set before the issuer's, because a self-signed certificate copies it
  // from Name.
  Ok = Ok && (X509_set_version (Cert.get (), 2) == 1) &&
       (X509_gmtime_adj (X509_getm_notBefore (Cert.get ()), -3600) != nullptr) &&
       (X509_gmtime_adj (X509_getm_notAfter (Cert.get ()), 2 * 24 * 3600) != nullptr) &&
       (X509_set_pubkey (Cert.get (), SubjectKey) == 1) &&
       (X509_NAME_add_entry_by_txt (Name, "CN", MBSTRING_UTF8, (const unsigned char *)CommonName.c_str (), -1, -1, 0) == 1) &&
       (X509_set_issuer_name (Cert.get (), (Issuer != nullptr) ? X509_get_subject_name (Issuer) : Name) == 1);
  X509V3_CTX  Context;
  X509V3_set_ctx_nodb (&Context);
  // The extensions take values from these two certificates: "hash" is computed from the subject's
  // public key, set above, and "keyid" is copied from the issuer's key identifier.
  X509V3_set_ctx (&Context, (Issuer != nullptr) ? Issuer : Cert.get (), Cert.get (), nullptr, nullptr, 0);
  for (auto &[Nid, Value] : Extensions) {
    // After a failure no further extension is made and Ok stays false. X509_add_ext stores a copy,
    // so the extension is freed here either way, and freeing null does nothing.
    X509_EXTENSION *Extension = Ok ? X509V3_EXT_conf_nid (nullptr, &Context, Nid, Value.c_str ()) : nullptr;
    Ok = (Extension != nullptr) && (X509_add_ext (Cert.get (), Extension, -1) == 1);
    X509_EXTENSION_free (Extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so 0 or less is a failure.
  if (!Ok || (X509_sign (Cert.get (), (IssuerKey != nullptr) ? IssuerKey : SubjectKey, EVP_sha256 ()) <= 0)) {
    throw std::runtime_error ("cannot make the certificate of " + CommonName);
  }
  return Cert;
}

// Base names of the key pairs: TestPki puts a .key and a .pub file for each in its folder.
const char *const  kKeyNames[] = { "server", "reply", "url", "other" };

// SHA-256 of Data in lower-case hexadecimal.
std::string Sha256Hex (const std::string &Data)
{
  unsigned char  Digest[EVP_MAX_MD_SIZE];
  unsigned int   Size = 0;
  if (EVP_Digest (Data.data (), Data.size (), Digest, &Size, EVP_sha256 (), nullptr) != 1) {
    throw std::runtime_error ("cannot hash");
  }
  std::string  Hex;
  for (unsigned int Index = 0; Index < Size; Index++) {
    // Two digits and the terminator; %02x keeps the leading zero, so 10 gives "0a" and the result
    // is 64 characters long.
    char  Pair[3];
    std::snprintf (Pair, sizeof (Pair), "%02x", Digest[Index]);
    Hex += Pair;
  }
  return Hex;
}

}  // namespace

// Runs Command through the shell and returns its standard output, which may contain zero bytes.
// Error output is dropped, and any status other than 0 throws. Callers must quote paths
// themselves, as TestPki does with Quote.
std::string RunCommand (const std::string &Command)
{
  std::string Full = Command + " 2>/dev/null";
  FILE *Pipe = popen (Full.c_str (), "r");
  if (Pipe == nullptr) {
    throw std::runtime_error ("cannot run: " + Command);
  }
  std::string Out;
  char Buffer[4096];
  size_t Count;
  while ((Count = fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
    Out.append (Buffer, Count);
  }
  int Status = pclose (Pipe);
  if (Status != 0) {
    throw std::runtime_error ("command failed: " + Command);
  }
  return Out;
}

// Reads the bytes without newline translation. An empty file gives an empty string; only a file
// that cannot be opened throws.
std::string ReadFileText (const std::string &Path)
{
  std::ifstream In (Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error ("cannot read " + Path);
  }
  std::ostringstream S;
  S << In.rdbuf ();
  return S.str ();
}

// Replaces the whole content. A failed open is caught by the same check as a failed write, since
// writing to an unopened stream fails.
void WriteFileText (const std::string &Path, const std::string &Text)
{
  std::ofstream Out (Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) {
    throw std::runtime_error ("cannot write " + Path);
  }
}

// Works in a fixed order: the key files first, then the CA, then the service's certificate, which
// needs both the server key from the folder and the CA's certificate and key.
TestPki::TestPki (const std::string &ServiceHost)
{
  Dir_ = MakeTempDir ("fw-pki-");

  //
  // The key pairs: the build tree's (made once per build), or new ones when
  // the build's are not there.
  //
  const std::string  Keys = FW_TEST_KEYS_DIR;
  // All or nothing: one unreadable file among the eight makes all four pairs new, so built and
  // fresh keys are never mixed.
  bool               Built = true;
  for (const char *Name : kKeyNames) {
    Built = Built && (access ((Keys + "/" + Name + ".key").c_str (), R_OK) == 0) &&
            (access ((Keys + "/" + Name + ".pub").c_str (), R_OK) == 0);
  }
  for (const char *Name : kKeyNames) {
    std::string Key = Dir_ + "/" + Name;
    if (Built) {
      // Copied instead of used in place, so that every key path lies in Dir_ and is removed with
      // it.
      WriteFileText (Key + ".key", ReadFileText (Keys + "/" + Name + ".key"));
      WriteFileText (Key + ".pub", ReadFileText (Keys + "/" + Name + ".pub"));
    } else {
      // The slow way, which needs the openssl program on the PATH. The public key is derived from
      // the file written by the first command, so the order matters.
      RunCommand ("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Quote (Key + ".key"));
      RunCommand ("openssl pkey -in " + Quote (Key + ".key") + " -pubout -out " + Quote (Key + ".pub"));
    }
  }

  //
  // The certificates: a CA of its own for every PKI (an elliptic-curve key,
  // made in a moment), and the service's certificate for its host name,
  // "localhost" and 127.0.0.1, issued by the CA.
  //
  KeyPtr   CaKey (EVP_EC_gen ("P-256"));
  if (!CaKey) {
    throw std::runtime_error ("cannot make the test CA's key");
  }
  {
    FILE *File    = std::fopen ((Dir_ + "/ca.key").c_str (), "w");
    // Written without a cipher or password, so the key can be read back without a prompt.
    bool  Written = (File != nullptr) && (PEM_write_PrivateKey (File, CaKey.get (), nullptr, nullptr, 0, nullptr, nullptr) == 1);
    if ((File == nullptr) || (std::fclose (File) != 0) || !Written) {
      throw std::runtime_error ("cannot write " + Dir_ + "/ca.key");
    }
  }
  KeyPtr   ServerKey = ReadPrivateKey (Dir_ + "/server.key");
  // With no issuer given the CA signs itself. Its key identifier has to be there before the
  // server's certificate is made, because that one's "keyid" extension refers to it.
  CertPtr  Ca        = MakeCert (CaKey.get (), "Firmware Test CA", nullptr, nullptr,
                                 { { NID_basic_constraints, "critical,CA:TRUE" },
                                   { NID_key_usage, "critical,keyCertSign,cRLSign" },
                                   { NID_subject_key_identifier, "hash" } });
  CertPtr  Server    = MakeCert (ServerKey.get (), ServiceHost, Ca.get (), CaKey.get (),
                                 { { NID_basic_constraints, "CA:FALSE" },
                                   { NID_key_usage, "digitalSignature,keyEncipherment" },
                                   { NID_ext_key_usage, "serverAuth" },
                                   { NID_subject_alt_name, "DNS:" + ServiceHost + ",DNS:localhost,IP:127.0.0.1" },
                                   { NID_subject_key_identifier, "hash" },
                                   { NID_authority_key_identifier, "keyid" } });
  WriteCert (CaCert (), Ca.get ());
  WriteCert (ServerCert (), Server.get ());
}

TestPki::~TestPki ()
{
  std::error_code  Error;
  // The overload with an error code does not throw on a failed removal, which would end the
  // program if it happened in a destructor.
  std::filesystem::remove_all (Dir_, Error);
}

// Signs the SHA-256 of Data in two calls: the first, without a buffer, gives the largest size the
// signature can have, and the second makes it. The string is then cut to the size really written.
// The context is freed before the check, so a failure does not leak it.
std::string TestPki::SignRaw (const std::string &KeyPath, const std::string &Data) const
{
  KeyPtr         Key = ReadPrivateKey (KeyPath);
  EVP_MD_CTX    *Context = EVP_MD_CTX_new ();
  size_t         Size = 0;
  std::string    Signature;
  bool           Ok = (Context != nullptr) &&
                      (EVP_DigestSignInit (Context, nullptr, EVP_sha256 (), nullptr, Key.get ()) == 1) &&
                      (EVP_DigestSign (Context, nullptr, &Size, (const unsigned char *)Data.data (), Data.size ()) == 1);
  if (Ok) {
    Signature.resize (Size);
    Ok = EVP_DigestSign (Context, (unsigned char *)Signature.data (), &Size, (const unsigned char *)Data.data (),
                         Data.size ()) == 1;
    Signature.resize (Size);
  }
  EVP_MD_CTX_free (Context);
  if (!Ok) {
    throw std::runtime_error ("cannot sign with " + KeyPath);
  }
  return Signature;
}

std::string TestPki::SignBase64 (const std::string &KeyPath, const std::string &Data) const
{
  std::string  Raw = SignRaw (KeyPath, Data);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminator. A 256-byte signature needs 4 * 86 + 1 = 345 bytes, and the resize below leaves
  // 344.
  std::string  Out (4 * ((Raw.size () + 2) / 3) + 1, '\0');
  int          Length = EVP_EncodeBlock ((unsigned char *)Out.data (), (const unsigned char *)Raw.data (), (int)Raw.size ());
  Out.resize ((Length > 0) ? (size_t)Length : 0);
  return Out;
}

// Keeps only a pointer to Pki for Presign, so the TestPki must outlive this object.
RecoveryWebService::RecoveryWebService (const TestPki &Pki, const WebServiceOptions &Options) : Pki_ (&Pki)
{
  // The service and this object work through files in this folder: SetControl replaces
  // control.json, Presign appends to presigned.txt, and Requests reads requests.log.
  Dir_ = MakeTempDir ("fw-web-");
  int Pipe[2];
  if (pipe (Pipe) != 0) {
    throw std::runtime_error ("pipe failed");
  }

  std::vector<std::string> Args = {
    Python (), ScriptPath (), "--cert", Pki.ServerCert (), "--key", Pki.ServerKey (),
    "--control", Dir_ + "/control.json", "--log", Dir_ + "/requests.log", "--presigned", Dir_ + "/presigned.txt",
    "--signature-header", Options.SignatureHeader,
    "--lifetime", std::to_string (Options.LifetimeSeconds)
  };
  if (!Options.Reply.empty ()) {
    Args.insert (Args.end (), { "--reply", Options.Reply });
  }
  // Without a key in the options, the PKI's reply key is used.
  Args.insert (Args.end (), { "--sign-key", Options.SignKey.empty () ? Pki.ReplyKey () : Options.SignKey });
  if (!Options.Fixtures.empty ()) {
    Args.insert (Args.end (), { "--fixtures", Options.Fixtures });
  }

  //
  // Spawned, not forked: a fork would leave every page of this process
  // copy-on-write, and each of them would fault again on its next write.
  //
  std::vector<char *> Argv;
  // The pointers refer to the strings in Args, so Args must not change between here and the spawn.
  // The list has to end with a null pointer.
  for (auto &A : Args) {
    Argv.push_back (const_cast<char *> (A.c_str ()));
  }
  Argv.push_back (nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init (&Actions);
  // The actions run in the child in the order added: the pipe's write end must become standard
  // output before the original descriptors are closed.
  posix_spawn_file_actions_adddup2 (&Actions, Pipe[1], 1);
  posix_spawn_file_actions_addclose (&Actions, Pipe[0]);
  posix_spawn_file_actions_addclose (&Actions, Pipe[1]);
  pid_t Child = -1;
  // The error is the return value, not errno, which is why it is passed to strerror below.
  int   Error = posix_spawnp (&Child, Argv[0], &Actions, nullptr, Argv.data (), environ);
  posix_spawn_file_actions_destroy (&Actions);
  // The parent's copy of the write end has to go. While it stayed open, a child that exited early
  // would never show as end of file in the loop below.
  close (Pipe[1]);
  if (Error != 0) {
    close (Pipe[0]);
    throw std::runtime_error (std::string ("cannot start the recovery web service: ") + std::strerror (Error));
  }
  Pid_ = Child;

  // The service prints "PORT <n>" once it listens.  It normally does so
  // within a fraction of a second; the generous limit only keeps a heavily
  // loaded machine (parallel sanitizer builds) from failing set-up.
  std::string Line;
  // One deadline for the whole line: each poll gets only the time still left, so output that
  // trickles in cannot extend the wait.
  auto Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
  while (Line.find ('\n') == std::string::npos) {
    struct pollfd Fd = { Pipe[0], POLLIN, 0 };
    int Left = (int)std::chrono::duration_cast<std::chrono::milliseconds> (Deadline - std::chrono::steady_clock::now ()).count ();
    if ((Left <= 0) || (poll (&Fd, 1, Left) <= 0)) {
      break;
    }
    char C;
    // One byte at a time, so that the loop stops right at the newline. A return of 0 means that
    // the child closed its output, most likely by exiting.
    if (read (Pipe[0], &C, 1) != 1) {
      break;
    }
    Line += C;
  }
  close (Pipe[0]);
  // A timeout, a read error and an early exit all end up here with a line that does not parse.
  // "PORT 8443" would set Port_ to 8443.
  if (std::sscanf (Line.c_str (), "PORT %d", &Port_) != 1) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended and reaped here.
    Stop ();
    throw std::runtime_error ("the recovery web service did not start");
  }
}

RecoveryWebService::~RecoveryWebService ()
{
  // The service must be gone before its folder is removed, or it could still be writing files
  // there.
  Stop ();
  std::error_code  Error;
  std::filesystem::remove_all (Dir_, Error);
}

std::string RecoveryWebService::Address () const
{
  // The numeric address is one of the names in the server's certificate, so a client can verify
  // the host with it.
  return "127.0.0.1:" + std::to_string (Port_);
}

// Writes a temporary file beside the real one and renames it over control.json. A rename within
// one folder is atomic, so the service reads either the old text or the new, never half of it.
void RecoveryWebService::SetControl (const std::string &Json)
{
  std::string Temp = Dir_ + "/control.tmp";
  WriteFileText (Temp, Json);
  std::rename (Temp.c_str (), (Dir_ + "/control.json").c_str ());
}

// Reads the whole log again on each call, one request per line. Before the log exists the result
// is empty.
std::vector<std::string> RecoveryWebService::Requests () const
{
  std::vector<std::string> Lines;
  std::ifstream In (Dir_ + "/requests.log");
  std::string Line;
  while (std::getline (In, Line)) {
    Lines.push_back (Line);
  }
  return Lines;
}

void RecoveryWebService::Presign (const std::string &KeyPath, const std::string &Body)
{
  // Four fields separated by tabs: the key's path, the hash of the key file's text, the hash of
  // Body, and "{v1}" followed by the signature in base64. The hashes tie the entry to this exact
  // key and these exact bytes.
  std::string Line = KeyPath + "\t" + Sha256Hex (ReadFileText (KeyPath)) + "\t" + Sha256Hex (Body) + "\t{v1}" +
                     Pki_->SignBase64 (KeyPath, Body) + "\n";
  std::ofstream Out (Dir_ + "/presigned.txt", std::ios::binary | std::ios::app);
  Out << Line;
  // Flushing here brings a write error to light and has the line in the file before the caller
  // goes on.
  if (!Out.flush ()) {
    throw std::runtime_error ("cannot write " + Dir_ + "/presigned.txt");
  }
}

// Asks the service to end and waits until it has, which also reaps the process. Setting Pid_ to -1
// makes a second call do nothing, so the destructor can call it after an earlier Stop.
void RecoveryWebService::Stop ()
{
  if (Pid_ > 0) {
    kill (Pid_, SIGTERM);
    int Status;
    waitpid (Pid_, &Status, 0);
    Pid_ = -1;
  }
}

}  // namespace Emulator
