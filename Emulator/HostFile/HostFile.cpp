/** @file
  Host file helpers: whole-file reads, replacing writes and the variable file.
**/
#include <HostFile.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace fw {

namespace {

// Reads whole files, replaces files through a temporary and a rename, and keeps UEFI variables in
// a checked binary file. An output starts in BeginOutput, which creates the temporary and records
// it in a fixed table, is then written by the caller, and ends in FinishOutput or AbandonOutput,
// which clear the record. ReplaceFile runs these steps in one call, and SaveVariableFile hands it
// the finished bytes. LoadVariableFile reads through ReadWholeFile and sets the caller's list only
// after the last record has passed.
const char        kVariableMagic[8] = { 'F', 'W', 'V', 'A', 'R', 'S', '0', '1' };
// The GUID and three 32-bit numbers: 16 + 12 = 28 bytes.
constexpr size_t  kRecordHeader     = sizeof (EFI_GUID) + 12;
// Counted in UTF-16 units, so a name may take up to 2048 bytes.
constexpr size_t  kMaxNameChars     = 1024;
constexpr size_t  kMaxVariableData  = 64 * 1024;

// Shifting gives the same bytes on any host: 0x01020304 is stored as 04 03 02 01.
void PutU32 (std::string &Out, uint32_t Value)
{
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back ((char)(Value >> Shift));
  }
}

// The caller must have checked that four bytes are there. The casts come before the shifts because
// a byte of 0x80 or more, promoted to int, would not fit when shifted by 24.
uint32_t GetU32 (const uint8_t *At)
{
  return (uint32_t)At[0] | ((uint32_t)At[1] << 8) | ((uint32_t)At[2] << 16) | ((uint32_t)At[3] << 24);
}

}  // namespace

bool ReadWholeFile (const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error)
{
  auto  Fail = [&] (const std::string &Why) {
    if (Error != nullptr) {
      *Error = Path + ": " + Why;
    }
    return false;
  };
  int  Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return Fail (std::string ("cannot read the file (") + std::strerror (errno) + ")");
  }
  // Opening a folder for reading succeeds, so the type is checked here, on the open descriptor and
  // thus on the very file that is read.
  struct stat  Info;
  bool         Stated = fstat (Fd, &Info) == 0;
  if (!Stated || !S_ISREG (Info.st_mode)) {
    close (Fd);
    return Fail ((Stated && S_ISDIR (Info.st_mode)) ? "a folder, not a file" : "not a regular file");
  }
  std::vector<uint8_t>  In;
  uint8_t               Chunk[65536];
  for (;;) {
    ssize_t  Got = read (Fd, Chunk, sizeof (Chunk));
    if (Got == 0) {
      break;
    }
    if (Got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The text is made before close, which may change errno.
      std::string  Why = std::string ("cannot read the file (") + std::strerror (errno) + ")";
      close (Fd);
      return Fail (Why);
    }
    In.insert (In.end (), Chunk, Chunk + Got);
  }
  close (Fd);
  *Bytes = std::move (In);
  return true;
}

namespace {

//
// The temporary files of outputs under way.  A signal handler removes them
// (RemovePendingOutputs), so the paths live in fixed buffers and the removal
// uses unlink alone.
//
constexpr size_t      kPendingSlots = 8;
// A slot's path counts only while its flag in gPendingUsed is set.
char                  gPending[kPendingSlots][PATH_MAX];
volatile sig_atomic_t gPendingUsed[kPendingSlots];

// The flag is set after the path is copied, because a handler unlinks whatever path a set flag
// marks. When all eight slots are taken the name is not recorded, and the output goes on without
// it.
void Remember (const std::string &Temp)
{
  for (size_t Slot = 0; Slot < kPendingSlots; Slot++) {
    if ((gPendingUsed[Slot] == 0) && (Temp.size () < PATH_MAX)) {
      std::memcpy (gPending[Slot], Temp.c_str (), Temp.size () + 1);
      gPendingUsed[Slot] = 1;
      return;
    }
  }
}

void Forget (const std::string &Temp)
{
  for (size_t Slot = 0; Slot < kPendingSlots; Slot++) {
    if ((gPendingUsed[Slot] != 0) && (Temp == gPending[Slot])) {
      gPendingUsed[Slot] = 0;
    }
  }
}

std::string Reason (int Error)
{
  return std::strerror (Error);
}

}  // namespace

std::string CheckOutputPath (const std::string &Path)
{
  struct stat  Info;
  // lstat looks at the path itself; stat would follow a link and report its target.
  if (lstat (Path.c_str (), &Info) != 0) {
    // A missing file is fine for an output. A missing folder also gives ENOENT and passes here,
    // but then mkostemp fails in BeginOutput.
    return (errno == ENOENT) ? "" : "cannot write " + Path + ": " + Reason (errno);
  }
  if (S_ISLNK (Info.st_mode)) {
    return Path + " is a symbolic link (the output is written as a new file: name the file itself)";
  }
  if (S_ISDIR (Info.st_mode)) {
    return Path + " is a folder, not a file";
  }
  if (!S_ISREG (Info.st_mode)) {
    return Path + " is not a regular file (a device, a FIFO or a socket is not an output)";
  }
  return "";
}

bool BeginOutput (const std::string &Path, std::string *Temp, std::string *Error)
{
  std::string  Why = CheckOutputPath (Path);
  if (!Why.empty ()) {
    if (Error != nullptr) {
      *Error = Why;
    }
    return false;
  }
  // For "out/a.bin" the pattern is "out/.a.bin.XXXXXX". Staying in the same folder keeps the later
  // rename within one file system.
  size_t       Slash   = Path.find_last_of ('/');
  std::string  Folder  = (Slash == std::string::npos) ? "" : Path.substr (0, Slash + 1);
  std::string  Name    = (Slash == std::string::npos) ? Path : Path.substr (Slash + 1);
  std::string  Pattern = Folder + "." + Name + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char>  Buffer (Pattern.begin (), Pattern.end ());
  Buffer.push_back ('\0');
  // The limit is also the size of a pending slot, so each name made here fits one. A pattern that
  // is too long never reaches mkostemp and leaves errno unset, hence the explicit ENAMETOOLONG
  // below.
  int  Fd = (Pattern.size () < PATH_MAX) ? mkostemp (Buffer.data (), O_CLOEXEC) : -1;
  if (Fd < 0) {
    if (Error != nullptr) {
      *Error = "cannot write " + Path + ": " + Reason ((Pattern.size () < PATH_MAX) ? errno : ENAMETOOLONG);
    }
    return false;
  }
  // The mode a new file gets (mkostemp makes it private).
  mode_t  Mask = umask (0);
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
  // 0644.
  umask (Mask);
  fchmod (Fd, 0666 & ~Mask);
  close (Fd);
  *Temp = Buffer.data ();
  Remember (*Temp);
  return true;
}

bool FinishOutput (const std::string &Temp, const std::string &Path, std::string *Error)
{
  // Checked again, since Path may have become a link or a folder since BeginOutput.
  std::string  Why = CheckOutputPath (Path);
  if (Why.empty () && (std::rename (Temp.c_str (), Path.c_str ()) != 0)) {
    Why = "cannot write " + Path + ": " + Reason (errno);
  }
  if (!Why.empty ()) {
    AbandonOutput (Temp);
    if (Error != nullptr) {
      *Error = Why;
    }
    return false;
  }
  // Forgotten only after the rename, so a signal before it still finds the temporary to remove.
  Forget (Temp);
  return true;
}

void AbandonOutput (const std::string &Temp)
{
  unlink (Temp.c_str ());
  Forget (Temp);
}

void RemovePendingOutputs ()
{
  for (size_t Slot = 0; Slot < kPendingSlots; Slot++) {
    if (gPendingUsed[Slot] != 0) {
      unlink (gPending[Slot]);
      gPendingUsed[Slot] = 0;
    }
  }
}

namespace {

OutputWriteCall  gWriteCall = nullptr;

}  // namespace

void SetOutputWriteCall (OutputWriteCall Call)
{
  gWriteCall = Call;
}

// A write may take only part: if 7 of 100 bytes go out, the next call offers the other 93. A
// result of 0 becomes EIO, as retrying it could loop forever. No data at all is a success without
// a write.
bool WriteAll (int Fd, const char *Data, size_t Size, int *Failure)
{
  for (size_t Done = 0; Done < Size;) {
    ssize_t  Put = (gWriteCall != nullptr) ? (ssize_t)gWriteCall (Fd, Data + Done, Size - Done) : write (Fd, Data + Done, Size - Done);
    if ((Put < 0) && (errno == EINTR)) {
      continue;
    }
    if (Put <= 0) {
      *Failure = (Put < 0) ? errno : EIO;
      return false;
    }
    Done += (size_t)Put;
  }
  return true;
}

bool ReplaceFile (const std::string &Path, const std::string &Bytes, std::string *Error)
{
  std::string  Temp;
  if (!BeginOutput (Path, &Temp, Error)) {
    return false;
  }
  int  Failure = 0;
  int  Fd      = open (Temp.c_str (), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool Written = (Fd >= 0) && WriteAll (Fd, Bytes.data (), Bytes.size (), &Failure);
  // The first error is the one reported. A failed open skips WriteAll, so errno is still its own;
  // a failed close, where a delayed write error can show, counts only if the writing had
  // succeeded.
  if (Fd < 0) {
    Failure = errno;
  } else if ((close (Fd) != 0) && Written) {
    Failure = errno;
    Written = false;
  }
  if (!Written) {
    AbandonOutput (Temp);
    if (Error != nullptr) {
      *Error = "cannot write " + Path + ": " + Reason (Failure);
    }
    return false;
  }
  return FinishOutput (Temp, Path, Error);
}

bool LoadVariableFile (const std::string &Path, const VariableFileRules &Rules, std::vector<StoredVariable> *Variables,
                       std::string *Error)
{
  auto  Fail = [&] (const std::string &Why) {
    if (Error != nullptr) {
      *Error = Path + ": " + Why;
    }
    return false;
  };
  std::vector<uint8_t>  In;
  if (!ReadWholeFile (Path, &In, Error)) {
    return false;
  }
  if ((In.size () < sizeof (kVariableMagic)) || (std::memcmp (In.data (), kVariableMagic, sizeof (kVariableMagic)) != 0)) {
    return Fail ("not a variable file");
  }
  // The magic is checked first, so a large file of another kind is reported as not a variable
  // file.
  if (In.size () > Rules.MaxFileBytes) {
    return Fail ("larger than a variable store");
  }
  std::vector<StoredVariable>  Loaded;
  size_t                       At = sizeof (kVariableMagic);
  while (At < In.size ()) {
    StoredVariable  Var;
    // At never passes the end of In, so the subtraction cannot wrap.
    if (In.size () - At < kRecordHeader) {
      return Fail ("truncated record");
    }
    std::memcpy (&Var.Guid, &In[At], sizeof (EFI_GUID));
    Var.Attributes      = GetU32 (&In[At + 16]);
    uint32_t  NameBytes = GetU32 (&In[At + 20]);
    uint32_t  DataBytes = GetU32 (&In[At + 24]);
    // At now stands on the name. For a record at 8 with 8 name bytes and 2 data bytes, the name is
    // at 36, the data at 44 and the next record at 46.
    At += kRecordHeader;
    // All lengths are settled before the name or data is touched, which keeps the reads below
    // inside the buffer. An odd name size would split a UTF-16 unit.
    if ((NameBytes == 0) || (NameBytes % 2 != 0) || (NameBytes / 2 > kMaxNameChars) || (DataBytes == 0) ||
        (DataBytes > kMaxVariableData) || (In.size () - At < (uint64_t)NameBytes + DataBytes))
    {
      return Fail ("record with a bad length");
    }
    if (((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) || ((Var.Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) ||
        ((Var.Attributes & Rules.RefusedAttributes) != 0))
    {
      return Fail ("record with bad attributes");
    }
    for (uint32_t Index = 0; Index < NameBytes; Index += 2) {
      char16_t  Ch = (char16_t)(In[At + Index] | (In[At + Index + 1] << 8));
      if (Ch == 0) {
        return Fail ("record with a NUL in its name");
      }
      Var.Name.push_back (Ch);
    }
    At += NameBytes;
    Var.Data.assign (In.begin () + (long)At, In.begin () + (long)(At + DataBytes));
    At += DataBytes;
    // Both must match: the same name under another GUID is a different variable.
    for (const StoredVariable &Other : Loaded) {
      if ((Other.Name == Var.Name) && (std::memcmp (&Other.Guid, &Var.Guid, sizeof (EFI_GUID)) == 0)) {
        return Fail ("variable stored twice");
      }
    }
    if (Rules.Accept) {
      std::string  Why = Rules.Accept (Var);
      if (!Why.empty ()) {
        return Fail (Why);
      }
    }
    Loaded.push_back (std::move (Var));
  }
  *Variables = std::move (Loaded);
  return true;
}

// Nothing is checked here, so the caller must pass records that LoadVariableFile accepts; it would
// refuse an empty name or empty data. An empty list gives just the 8 magic bytes, which load as no
// variables.
bool SaveVariableFile (const std::string &Path, const std::vector<StoredVariable> &Variables, std::string *Error)
{
  std::string  Out (kVariableMagic, sizeof (kVariableMagic));
  for (const StoredVariable &Var : Variables) {
    Out.append (reinterpret_cast<const char *> (&Var.Guid), sizeof (EFI_GUID));
    PutU32 (Out, Var.Attributes);
    PutU32 (Out, (uint32_t)(Var.Name.size () * 2));
    PutU32 (Out, (uint32_t)Var.Data.size ());
    for (char16_t Ch : Var.Name) {
      Out.push_back ((char)(Ch & 0xFF));
      Out.push_back ((char)(Ch >> 8));
    }
    Out.append (reinterpret_cast<const char *> (Var.Data.data ()), Var.Data.size ());
  }
  return ReplaceFile (Path, Out, Error);
}

}  // namespace fw
