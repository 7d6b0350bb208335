/** @file
  The runners' path checks and their run folder (RunnerSupport.h).
**/
#include <RunnerSupport.h>
#include <HostFile.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace runner {

namespace {

std::string Parent (const std::string &Path)
{
  size_t  Slash = Path.find_last_of ('/');
  if (Slash == std::string::npos) {
    return ".";
  }
  return (Slash == 0) ? "/" : Path.substr (0, Slash);
}

std::string Reason (int Error)
{
  return std::strerror (Error);
}

// A folder the run may write into (it exists already).
std::string WritableFolder (const std::string &Folder, const std::string &For)
{
  struct stat  Info;
  if (stat (Folder.c_str (), &Info) != 0) {
    return (errno == ENOENT) ? "cannot write " + For + ": the folder " + Folder + " does not exist"
                             : "cannot write " + For + ": " + Reason (errno);
  }
  if (!S_ISDIR (Info.st_mode)) {
    return "cannot write " + For + ": " + Folder + " is not a folder";
  }
  if (access (Folder.c_str (), W_OK | X_OK) != 0) {
    return "cannot write " + For + ": " + Reason (errno);
  }
  return "";
}

//
// The run folder.  Its removal runs in a signal handler too, so it uses
// only calls that are safe there: the path lives in a fixed buffer and the
// tree is walked with openat, getdents64 and unlinkat.
//
std::string               gRunFolder;
char                      gRunPath[PATH_MAX];
volatile sig_atomic_t     gRunMade  = 0;
// The temporary folder of an output folder under way (--save).
char                      gSavePath[PATH_MAX];
volatile sig_atomic_t     gSaveMade = 0;
std::vector<std::string>  gSaveParents;          // folders made for it, innermost last
volatile pid_t            gRunChild = 0;
char                      gProgram[64] = "runner";
const int                 kSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT };
const char *const         kSignalNames[] = { "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGABRT" };
bool                      gHandled = false;

struct DirEntry64 {
  uint64_t        Inode;
  int64_t         Offset;
  unsigned short  RecordLength;
  unsigned char   Type;
  char            Name[1];
};

void EmptyFolderFully (int Folder, unsigned Depth);

// Removes what the open folder holds; true when it found nothing left.
bool EmptyFolder (int Folder, unsigned Depth)
{
  alignas (8) char  Buffer[4096];
  bool              Empty = true;
  lseek (Folder, 0, SEEK_SET);
  for (;;) {
    long  Got = syscall (SYS_getdents64, Folder, Buffer, sizeof (Buffer));
    if (Got <= 0) {
      break;
    }
    for (long At = 0; At < Got;) {
      const DirEntry64  *Entry = reinterpret_cast<const DirEntry64 *> (Buffer + At);
      At += Entry->RecordLength;
      const char  *Name = Entry->Name;
      if ((Name[0] == '.') && ((Name[1] == '\0') || ((Name[1] == '.') && (Name[2] == '\0')))) {
        continue;
      }
      Empty = false;
      if ((unlinkat (Folder, Name, 0) == 0) || ((errno != EISDIR) && (errno != EPERM)) || (Depth > 64)) {
        continue;
      }
      int  Inner = openat (Folder, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (Inner >= 0) {
        EmptyFolderFully (Inner, Depth + 1);
        close (Inner);
      }
      unlinkat (Folder, Name, AT_REMOVEDIR);
    }
  }
  return Empty;
}

// Entries removed while the folder is read can hide others from the same
// read: passes until one finds the folder empty.
void EmptyFolderFully (int Folder, unsigned Depth)
{
  for (int Pass = 0; (Pass < 8) && !EmptyFolder (Folder, Depth); Pass++) {
  }
}

void RemoveTreeNow (const char *Path, volatile sig_atomic_t &Made)
{
  if (Made == 0) {
    return;
  }
  // A program of the run may still add a file while the folder empties:
  // a few rounds, until the folder itself goes.
  for (int Round = 0; Round < 20; Round++) {
    int  Folder = open (Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Folder < 0) {
      break;
    }
    EmptyFolderFully (Folder, 0);
    close (Folder);
    if ((rmdir (Path) == 0) || (errno == ENOENT)) {
      break;
    }
  }
  Made = 0;
}

void RemoveRunFolderNow ()
{
  RemoveTreeNow (gRunPath, gRunMade);
}

void Put (const char *Text)
{
  ssize_t  Ignored = write (2, Text, std::strlen (Text));
  (void)Ignored;
}

void StopChild ()
{
  pid_t  Child = gRunChild;
  if (Child > 0) {
    kill (Child, SIGTERM);
    while ((waitpid (Child, nullptr, 0) < 0) && (errno == EINTR)) {
    }
    gRunChild = 0;
  }
}

void OnSignal (int Signal)
{
  StopChild ();
  fw::RemovePendingOutputs ();
  RemoveTreeNow (gSavePath, gSaveMade);
  RemoveRunFolderNow ();
  // One line that says why the run ended (what was under way is gone).
  const char  *Name = "a signal";
  for (size_t Index = 0; Index < sizeof (kSignals) / sizeof (kSignals[0]); Index++) {
    Name = (kSignals[Index] == Signal) ? kSignalNames[Index] : Name;
  }
  Put ("\n");
  Put (gProgram);
  Put (": stopped by ");
  Put (Name);
  Put ("\n");
  // The signal's own end: the default action, delivered once the handler
  // unblocks it.
  signal (Signal, SIG_DFL);
  sigset_t  Set;
  sigemptyset (&Set);
  sigaddset (&Set, Signal);
  sigprocmask (SIG_UNBLOCK, &Set, nullptr);
  raise (Signal);
  _exit (128 + Signal);
}

void AtExit ()
{
  fw::RemovePendingOutputs ();
  RemoveTreeNow (gSavePath, gSaveMade);
  RemoveRunFolderNow ();
}

}  // namespace

std::string CheckInputFile (const std::string &Path)
{
  struct stat  Info;
  if (Path.empty ()) {
    return "an empty path names no file";
  }
  if (stat (Path.c_str (), &Info) != 0) {
    return (errno == ENOENT) ? Path + " does not exist" : "cannot read " + Path + ": " + Reason (errno);
  }
  if (S_ISDIR (Info.st_mode)) {
    return Path + " is a folder, not a file";
  }
  if (!S_ISREG (Info.st_mode)) {
    return Path + " is not a regular file";
  }
  if (access (Path.c_str (), R_OK) != 0) {
    return "cannot read " + Path + ": " + Reason (errno);
  }
  return "";
}

std::string CheckInputFolder (const std::string &Path)
{
  struct stat  Info;
  if (Path.empty ()) {
    return "an empty path names no folder";
  }
  if (stat (Path.c_str (), &Info) != 0) {
    return (errno == ENOENT) ? Path + " does not exist" : "cannot read " + Path + ": " + Reason (errno);
  }
  if (!S_ISDIR (Info.st_mode)) {
    return Path + " is not a folder";
  }
  if (access (Path.c_str (), R_OK | X_OK) != 0) {
    return "cannot read " + Path + ": " + Reason (errno);
  }
  return "";
}

std::string CheckOutputFile (const std::string &Path)
{
  if (Path.empty ()) {
    return "an empty path names no file";
  }
  // A symbolic link, a device or a FIFO is refused: the output is a new
  // file renamed into place, which would replace the link or the node.
  std::string  Why = fw::CheckOutputPath (Path);
  if (!Why.empty ()) {
    return Why;
  }
  // Replaced through a new file beside it: its folder must take one.
  return WritableFolder (Parent (Path), Path);
}

std::string CheckOutputFolder (const std::string &Path, bool Parents)
{
  struct stat  Info;
  if (Path.empty ()) {
    return "an empty path names no folder";
  }
  if ((lstat (Path.c_str (), &Info) == 0) && S_ISLNK (Info.st_mode) && Parents) {
    return Path + " is a symbolic link (the folder is made new and renamed into place: name the folder itself)";
  }
  if (stat (Path.c_str (), &Info) == 0) {
    if (!S_ISDIR (Info.st_mode)) {
      return Path + " is not a folder";
    }
    if (access (Path.c_str (), W_OK | X_OK) != 0) {
      return "cannot write into " + Path + ": " + Reason (errno);
    }
    return "";
  }
  if (errno != ENOENT) {
    return "cannot write into " + Path + ": " + Reason (errno);
  }
  std::string  Above = Parent (Path);
  while (Parents && (Above != "/") && (Above != ".") && (stat (Above.c_str (), &Info) != 0) && (errno == ENOENT)) {
    Above = Parent (Above);
  }
  return WritableFolder (Above, Path);
}

bool IsEmptyFolder (const std::string &Path)
{
  DIR  *Folder = opendir (Path.c_str ());
  if (Folder == nullptr) {
    return false;
  }
  bool  Empty = true;
  while (struct dirent *Entry = readdir (Folder)) {
    if ((std::strcmp (Entry->d_name, ".") != 0) && (std::strcmp (Entry->d_name, "..") != 0)) {
      Empty = false;
      break;
    }
  }
  closedir (Folder);
  return Empty;
}

std::string DebugOutputLine (const std::string &DebugText)
{
  size_t  Lines = 0;
  for (char C : DebugText) {
    Lines += (C == '\n') ? 1 : 0;
  }
  if (!DebugText.empty () && (DebugText.back () != '\n')) {
    Lines++;
  }
  if (Lines == 0) {
    return "The modules' debug output: none (no module wrote any)";
  }
  return "The modules' debug output: " + std::to_string (Lines) + (Lines == 1 ? " line" : " lines") + ", shown as it came";
}

bool MakeRunFolder (const char *Prefix, std::string *Error)
{
  const char   *Given   = std::getenv ("TMPDIR");
  std::string  Base     = ((Given != nullptr) && (*Given != '\0')) ? Given : "/tmp";
  // The folder is the TMPDIR of every program of the run, which may start
  // in another folder: its path is absolute.
  if (Base[0] != '/') {
    char  Here[PATH_MAX];
    if (getcwd (Here, sizeof (Here)) == nullptr) {
      *Error = "cannot make a folder in " + Base + ": " + Reason (errno);
      return false;
    }
    Base = std::string (Here) + "/" + Base;
  }
  std::string  Pattern  = Base + "/" + Prefix + "XXXXXX";
  if (Pattern.size () >= sizeof (gRunPath)) {
    *Error = "the temporary folder's name is too long";
    return false;
  }
  std::vector<char>  Name (Pattern.begin (), Pattern.end ());
  Name.push_back ('\0');
  if (mkdtemp (Name.data ()) == nullptr) {
    *Error = "cannot make a folder in " + Parent (Pattern) + ": " + Reason (errno);
    return false;
  }
  gRunFolder = Name.data ();
  std::memcpy (gRunPath, Name.data (), Name.size ());
  HandleEndingSignals (nullptr);
  gRunMade = 1;
  setenv ("TMPDIR", gRunFolder.c_str (), 1);
  return true;
}

void HandleEndingSignals (const char *Program)
{
  if (Program != nullptr) {
    std::snprintf (gProgram, sizeof (gProgram), "%s", Program);
  }
  if (gHandled) {
    return;
  }
  gHandled = true;
  struct sigaction  Action;
  std::memset (&Action, 0, sizeof (Action));
  Action.sa_handler = OnSignal;
  sigemptyset (&Action.sa_mask);
  for (int Signal : kSignals) {
    sigaddset (&Action.sa_mask, Signal);
  }
  for (int Signal : kSignals) {
    struct sigaction  Old;
    // A signal the caller ignores (nohup, a pipe left alone) stays ignored.
    if ((sigaction (Signal, nullptr, &Old) == 0) && (Old.sa_handler == SIG_IGN)) {
      continue;
    }
    sigaction (Signal, &Action, nullptr);
  }
  std::atexit (AtExit);
}

bool BeginOutputFolder (const std::string &Path, std::string *Temp, std::string *Error)
{
  // The folders above it first (--save makes its parents).
  std::vector<std::string>  Missing;
  struct stat               Info;
  for (std::string Above = Parent (Path); (Above != "/") && (Above != ".") && (stat (Above.c_str (), &Info) != 0);
       Above = Parent (Above)) {
    Missing.insert (Missing.begin (), Above);
  }
  gSaveParents.clear ();
  for (const std::string &Folder : Missing) {
    if (mkdir (Folder.c_str (), 0777) != 0) {
      *Error = "cannot create " + Folder + ": " + Reason (errno);
      AbandonOutputFolder ("");
      return false;
    }
    gSaveParents.push_back (Folder);
  }
  size_t             Slash   = Path.find_last_of ('/');
  std::string        Name    = (Slash == std::string::npos) ? Path : Path.substr (Slash + 1);
  std::string        Pattern = ((Slash == std::string::npos) ? std::string () : Path.substr (0, Slash + 1)) + "." + Name +
                               ".XXXXXX";
  std::vector<char>  Buffer (Pattern.begin (), Pattern.end ());
  Buffer.push_back ('\0');
  if ((Pattern.size () >= sizeof (gSavePath)) || (mkdtemp (Buffer.data ()) == nullptr)) {
    *Error = "cannot write into " + Path + ": " + Reason ((Pattern.size () >= sizeof (gSavePath)) ? ENAMETOOLONG : errno);
    AbandonOutputFolder ("");
    return false;
  }
  std::memcpy (gSavePath, Buffer.data (), Buffer.size ());
  gSaveMade = 1;
  *Temp     = Buffer.data ();
  return true;
}

bool FinishOutputFolder (const std::string &Temp, const std::string &Path, std::string *Error)
{
  // The folder is made 0700; it gets the mode a new folder gets.
  mode_t  Mask = umask (0);
  umask (Mask);
  chmod (Temp.c_str (), 0777 & ~Mask);
  struct stat  Info;
  if ((lstat (Path.c_str (), &Info) == 0) && !S_ISDIR (Info.st_mode)) {
    *Error = "cannot write into " + Path + ": it is no longer a folder";
  } else if (rename (Temp.c_str (), Path.c_str ()) != 0) {
    *Error = "cannot write into " + Path + ": " + Reason (errno);
  } else {
    gSaveMade = 0;
    gSaveParents.clear ();
    return true;
  }
  AbandonOutputFolder (Temp);
  return false;
}

void AbandonOutputFolder (const std::string &Temp)
{
  (void)Temp;
  RemoveTreeNow (gSavePath, gSaveMade);
  for (auto Folder = gSaveParents.rbegin (); Folder != gSaveParents.rend (); ++Folder) {
    rmdir (Folder->c_str ());
  }
  gSaveParents.clear ();
}

const std::string &RunFolder ()
{
  return gRunFolder;
}

void SetRunChild (pid_t Child)
{
  gRunChild = Child;
}

}  // namespace runner
