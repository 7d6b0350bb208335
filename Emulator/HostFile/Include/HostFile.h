/** @file
  Host file helpers for the emulator's runners and platforms.

  A file the emulator keeps between runs is written under a temporary name
  of its own beside it and then renamed over the old one, so a failed write
  never leaves a half-written file behind.  Errors are texts for the user:
  "cannot write <path>: <why>" and "<path>: <why>".

  The variable file keeps non-volatile UEFI variables between runs.  Its
  layout, all numbers little-endian:

    "FWVARS01"
    per variable:  vendor GUID (16 bytes), attributes (4), name size in
                   bytes (4), data size (4), the name in UTF-16 without its
                   terminating NUL, the data.

  The file is outside input: every length is checked and a damaged file is
  refused as a whole.
**/
#ifndef FW_HOST_FILE_H_
#define FW_HOST_FILE_H_

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fw {

/**
  Reads a whole regular file.  On failure Error (when not null) is
  "<Path>: cannot read the file (<reason>)", "<Path>: a folder, not a file"
  or "<Path>: not a regular file".
**/
bool ReadWholeFile (const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error);

//
// Outputs.  An output is written whole under a temporary name of its own
// in its folder (".<name>.XXXXXX") and renamed over Path when whole, so a
// failed, full or interrupted write never leaves a part of a file at Path.
// Path must be absent or a regular file: a symbolic link, a device, a FIFO
// or a socket is refused (the rename would replace the link or the device
// node, not write through it).  Errors read "cannot write <Path>: <the
// system's reason>".
//

// "" when Path may be an output, else why not.
std::string CheckOutputPath (const std::string &Path);
// Makes the temporary file of Path's output (empty, mode 0666 less the
// umask); *Temp is its name.
bool BeginOutput (const std::string &Path, std::string *Temp, std::string *Error);
// Renames the whole temporary over Path; on failure it is removed.
bool FinishOutput (const std::string &Temp, const std::string &Path, std::string *Error);
// Removes the temporary of an output that failed.
void AbandonOutput (const std::string &Temp);
// Removes every temporary still under way.  Safe in a signal handler.
void RemovePendingOutputs ();
// Writes all of Data to Fd (EINTR retried); false with errno in *Failure.
bool WriteAll (int Fd, const char *Data, size_t Size, int *Failure);
// The write call of WriteAll (nullptr: the system's write).  Tests put a
// failing one in to reach the write-failure paths of the outputs.
using OutputWriteCall = long (*) (int Fd, const void *Data, size_t Size);
void SetOutputWriteCall (OutputWriteCall Call);

// Replaces Path by Bytes as an output (above).
bool ReplaceFile (const std::string &Path, const std::string &Bytes, std::string *Error);

// One record of the variable file.
struct StoredVariable {
  std::u16string        Name;
  EFI_GUID              Guid{};
  uint32_t              Attributes = 0;
  std::vector<uint8_t>  Data;
};

// What a reader accepts beyond the file's own rules (a name of 1 to 1024
// characters without NUL, 1 to 64 KiB of data, non-volatile and boot-service
// access, each name and GUID once).
struct VariableFileRules {
  // Attributes no record may carry.
  uint32_t  RefusedAttributes = 0;
  // Files larger than this are refused ("larger than a variable store").
  size_t    MaxFileBytes = SIZE_MAX;
  // Called for each record that passed every other check, in file order;
  // a non-empty answer refuses the file with that reason.
  std::function<std::string (const StoredVariable &)>  Accept;
};

/**
  Reads and checks a variable file.  Variables is set only when the whole
  file is sound; otherwise Error (when not null) is "<Path>: <why>".
**/
bool LoadVariableFile (const std::string &Path, const VariableFileRules &Rules, std::vector<StoredVariable> *Variables,
                       std::string *Error);

/**
  Writes Variables, in their order, as a variable file that replaces Path.
**/
bool SaveVariableFile (const std::string &Path, const std::vector<StoredVariable> &Variables, std::string *Error);

}  // namespace fw

#endif
