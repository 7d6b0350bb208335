/** @file
  Starts and stops the loopback recovery web service and makes its test PKI.
**/
#include "RecoveryWebService.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Emulator {

namespace {

std::string MakeTempDir (const char *Prefix)
{
  std::string Pattern = std::string ("/tmp/") + Prefix + "XXXXXX";
  std::vector<char> Buffer (Pattern.begin (), Pattern.end ());
  Buffer.push_back ('\0');
  if (mkdtemp (Buffer.data ()) == nullptr) {
    throw std::runtime_error ("cannot create a temporary folder");
  }
  return Buffer.data ();
}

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

}  // namespace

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

void WriteFileText (const std::string &Path, const std::string &Text)
{
  std::ofstream Out (Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) {
    throw std::runtime_error ("cannot write " + Path);
  }
}

TestPki::TestPki (const std::string &ServiceHost)
{
  Dir_ = MakeTempDir ("fw-pki-");
  const std::string D = Quote (Dir_);
  RunCommand ("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Firmware Test CA' "
              "-keyout " + D + "/ca.key -out " + D + "/ca.pem");
  WriteFileText (Dir_ + "/server.ext",
                 "subjectAltName=DNS:" + ServiceHost + ",DNS:localhost,IP:127.0.0.1\n"
                 "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n");
  RunCommand ("openssl req -newkey rsa:2048 -nodes -subj " + Quote ("/CN=" + ServiceHost) +
              " -keyout " + D + "/server.key -out " + D + "/server.csr");
  RunCommand ("openssl x509 -req -in " + D + "/server.csr -CA " + D + "/ca.pem -CAkey " + D +
              "/ca.key -CAcreateserial -days 2 -extfile " + D + "/server.ext -out " + D + "/server.pem");
  for (const char *Name : { "reply", "url", "other" }) {
    std::string Key = D + "/" + Name;
    RunCommand ("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Key + ".key");
    RunCommand ("openssl pkey -in " + Key + ".key -pubout -out " + Key + ".pub");
  }
}

TestPki::~TestPki ()
{
  std::system (("rm -rf " + Quote (Dir_)).c_str ());
}

std::string TestPki::SignRaw (const std::string &KeyPath, const std::string &Data) const
{
  static int Counter = 0;
  std::string In = Dir_ + "/sign-input-" + std::to_string (++Counter);
  WriteFileText (In, Data);
  std::string Out = RunCommand ("openssl dgst -sha256 -sign " + Quote (KeyPath) + " " + Quote (In));
  std::remove (In.c_str ());
  return Out;
}

std::string TestPki::SignBase64 (const std::string &KeyPath, const std::string &Data) const
{
  static int Counter = 0;
  std::string Sig = Dir_ + "/sig-" + std::to_string (++Counter);
  WriteFileText (Sig, SignRaw (KeyPath, Data));
  std::string Out = RunCommand ("openssl base64 -A -in " + Quote (Sig));
  std::remove (Sig.c_str ());
  return Out;
}

RecoveryWebService::RecoveryWebService (const TestPki &Pki, const WebServiceOptions &Options)
{
  Dir_ = MakeTempDir ("fw-web-");
  int Pipe[2];
  if (pipe (Pipe) != 0) {
    throw std::runtime_error ("pipe failed");
  }

  std::vector<std::string> Args = {
    "python3", ScriptPath (), "--cert", Pki.ServerCert (), "--key", Pki.ServerKey (),
    "--control", Dir_ + "/control.json", "--log", Dir_ + "/requests.log",
    "--signature-header", Options.SignatureHeader,
    "--lifetime", std::to_string (Options.LifetimeSeconds)
  };
  if (!Options.Reply.empty ()) {
    Args.insert (Args.end (), { "--reply", Options.Reply });
  }
  Args.insert (Args.end (), { "--sign-key", Options.SignKey.empty () ? Pki.ReplyKey () : Options.SignKey });
  if (!Options.Fixtures.empty ()) {
    Args.insert (Args.end (), { "--fixtures", Options.Fixtures });
  }

  Pid_ = fork ();
  if (Pid_ < 0) {
    throw std::runtime_error ("fork failed");
  }
  if (Pid_ == 0) {
    dup2 (Pipe[1], 1);
    close (Pipe[0]);
    close (Pipe[1]);
    std::vector<char *> Argv;
    for (auto &A : Args) {
      Argv.push_back (const_cast<char *> (A.c_str ()));
    }
    Argv.push_back (nullptr);
    execvp ("python3", Argv.data ());
    _exit (127);
  }
  close (Pipe[1]);

  // The service prints "PORT <n>" once it listens.
  std::string Line;
  auto Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  while (Line.find ('\n') == std::string::npos) {
    struct pollfd Fd = { Pipe[0], POLLIN, 0 };
    int Left = (int)std::chrono::duration_cast<std::chrono::milliseconds> (Deadline - std::chrono::steady_clock::now ()).count ();
    if ((Left <= 0) || (poll (&Fd, 1, Left) <= 0)) {
      break;
    }
    char C;
    if (read (Pipe[0], &C, 1) != 1) {
      break;
    }
    Line += C;
  }
  close (Pipe[0]);
  if (std::sscanf (Line.c_str (), "PORT %d", &Port_) != 1) {
    Stop ();
    throw std::runtime_error ("the recovery web service did not start");
  }
}

RecoveryWebService::~RecoveryWebService ()
{
  Stop ();
  std::system (("rm -rf " + Quote (Dir_)).c_str ());
}

std::string RecoveryWebService::Address () const
{
  return "127.0.0.1:" + std::to_string (Port_);
}

void RecoveryWebService::SetControl (const std::string &Json)
{
  std::string Temp = Dir_ + "/control.tmp";
  WriteFileText (Temp, Json);
  std::rename (Temp.c_str (), (Dir_ + "/control.json").c_str ());
}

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
