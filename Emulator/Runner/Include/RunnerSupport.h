/** @file
  What both runners need around a run: the checks of the paths their
  options name, made before anything runs, and the run's private temporary
  folder, which goes on every way out.

  Path checks return "" when the path serves, else the message for the
  user ("out/handoff.bin: the folder out does not exist").

  The run folder is "<TMPDIR or /tmp>/<prefix>XXXXXX" (mode 0700).  It is
  made the process's TMPDIR, so every temporary file of the run, of the
  emulator's services and of the programs the run starts lands inside it.
  It is removed when the program ends: the return from main or exit(), and
  SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGABRT, after which the
  signal ends the program as it would have (a program the run waits for is
  stopped first).  Keys, replies and images of the run never outlive it.
**/
#ifndef RUNNER_RUNNER_SUPPORT_H_
#define RUNNER_RUNNER_SUPPORT_H_

#include <sys/types.h>

#include <string>

namespace runner {

// A file the run reads: it exists, is a regular file and can be read.
std::string CheckInputFile (const std::string &Path);
// A folder the run reads: it exists, is a folder and can be listed.
std::string CheckInputFolder (const std::string &Path);
// A file the run writes: an existing regular file (not a symbolic link, a
// device or a FIFO: the output is a new file renamed into place), or a new
// one, in a folder that exists and can be written.  Empty paths are refused
// by every check.
std::string CheckOutputFile (const std::string &Path);
// A folder the run writes into: an existing folder it may write, or one it
// can create (with its missing parents when Parents is set, else only the
// last component).
std::string CheckOutputFolder (const std::string &Path, bool Parents);
// True when Path is a folder that holds nothing.
bool IsEmptyFolder (const std::string &Path);

// The line -v ends the modules' debug output with: how much of it there was.
std::string DebugOutputLine (const std::string &DebugText);

// Makes the run folder and arranges its removal; false with the reason.
// A relative TMPDIR is taken from the current folder.
bool MakeRunFolder (const char *Prefix, std::string *Error);
// Handles the signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGABRT, those not ignored): the program the run waits for is
// stopped, the outputs under way and the run folder are removed, the line
// "<Program>: stopped by SIGTERM" goes to standard error, and the signal
// then ends the program as it would have (the shell's status 128+N).
void HandleEndingSignals (const char *Program);
// An output folder (--save) is written under a temporary folder beside it
// (".<name>.XXXXXX", its missing parents made first) and renamed into place
// when whole: a new name or an empty folder.  A failure, the end of the
// program or a signal removes the temporary (and the parents it made).
bool BeginOutputFolder (const std::string &Path, std::string *Temp, std::string *Error);
bool FinishOutputFolder (const std::string &Temp, const std::string &Path, std::string *Error);
void AbandonOutputFolder (const std::string &Temp);
// The run folder ("" before MakeRunFolder).
const std::string &RunFolder ();
// The program the run waits for now (0: none); a signal stops it before the
// folder goes.
void SetRunChild (pid_t Child);

}  // namespace runner

#endif
