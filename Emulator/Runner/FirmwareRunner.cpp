/** @file
  FirmwareRunner: boots the emulated boot-service phase, loads and starts
  module images, connects every controller and reports what it dispatched.

    FirmwareRunner [--trace] [--save-variables DIR] [IMAGE.so ...]

  Without images on the command line it dispatches the default set listed
  in FirmwareRunner.modules next to the program (every boot-service module
  of the build).
**/
#include <DxeEmulator.h>
#include <VirtualClock.h>
#if defined (FW_RUNNER_MACHINE)
#include <Machine/Machine.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char  kVariableFile[] = "NvVariables.bin";

void Usage (FILE *Out)
{
  std::fprintf (Out,
    "Usage: FirmwareRunner [options] [IMAGE.so ...]\n"
    "\n"
    "Boots the emulated UEFI boot-service phase, loads and starts the module\n"
    "images (those given, or the default set listed in FirmwareRunner.modules\n"
    "next to the program), connects every controller, and reports what it\n"
    "dispatched.  Time is virtual: nothing waits in real time.\n"
    "\n"
    "Options:\n"
    "  --trace                 print the emulator's trace (protocol installs, locates,\n"
    "                          events, image and driver starts, variable writes) and\n"
    "                          the modules' debug output as they happen\n"
    "  --save-variables DIR    keep the non-volatile variables in DIR/%s:\n"
    "                          read at boot when present, written at the end\n"
    "  --help                  this text\n", kVariableFile);
}

std::string ProgramDirectory ()
{
  char     Path[PATH_MAX];
  ssize_t  Length = readlink ("/proc/self/exe", Path, sizeof (Path) - 1);
  if (Length <= 0) {
    return ".";
  }
  Path[Length] = '\0';
  std::string  Text = Path;
  size_t       Slash = Text.find_last_of ('/');
  return (Slash == std::string::npos) ? "." : Text.substr (0, Slash);
}

std::vector<std::string> DefaultImages ()
{
  std::vector<std::string>  Images;
  std::ifstream             List (ProgramDirectory () + "/FirmwareRunner.modules");
  std::string               Line;
  while (std::getline (List, Line)) {
    if (!Line.empty ()) {
      Images.push_back (Line);
    }
  }
  return Images;
}

std::string Seconds (uint64_t Ns)
{
  char  Text[48];
  std::snprintf (Text, sizeof (Text), "%" PRIu64 ".%06" PRIu64 " s", Ns / fw::kNsPerS, (Ns % fw::kNsPerS) / fw::kNsPerUs);
  return Text;
}

struct Dispatched {
  std::string  Name;
  EFI_STATUS   Status;
  EFI_HANDLE   Handle;
};

//
// A reset (ResetSystem, or the machine's reset and dead-loop escapes) ends
// the dispatch: the firmware never continues after it on a machine, so
// control comes straight back to the runner.
//
std::jmp_buf             gEscape;
bool                     gEscapeArmed = false;
std::string              gEscapeReason;
std::vector<Dispatched>  gDone;

void Escape (const char *Reason)
{
  if (gEscapeArmed) {
    gEscapeArmed  = false;
    gEscapeReason = Reason;
    std::longjmp (gEscape, 1);
  }
}

// Loads and starts every image, then connects every controller.  False
// when a reset ended it early.
bool DispatchAll (fw::DxeEmulator &Dxe, const std::vector<std::string> &Images)
{
  if (setjmp (gEscape) != 0) {
    return false;
  }
  gEscapeArmed = true;
  for (const std::string &Path : Images) {
    EFI_HANDLE   Handle = nullptr;
    std::string  Name   = Path.substr (Path.find_last_of ('/') + 1);
    if (Name.size () > 3 && Name.compare (Name.size () - 3, 3, ".so") == 0) {
      Name.resize (Name.size () - 3);
    }
    gDone.push_back ({ Name, EFI_NOT_STARTED, nullptr });
    EFI_STATUS  Status = Dxe.LoadAndStartImage (Path, &Handle);
    gDone.back ().Status = Status;
    gDone.back ().Handle = Handle;
  }
  Dxe.ConnectAll ();
  gEscapeArmed = false;
  return true;
}

}  // namespace

int main (int Argc, char **Argv)
{
  bool                      Trace = false;
  std::string               VariableDir;
  std::vector<std::string>  Images;

  for (int Index = 1; Index < Argc; Index++) {
    std::string  Arg = Argv[Index];
    if ((Arg == "--help") || (Arg == "-h")) {
      Usage (stdout);
      return 0;
    } else if (Arg == "--trace") {
      Trace = true;
    } else if (Arg == "--save-variables") {
      if (Index + 1 >= Argc) {
        std::fprintf (stderr, "FirmwareRunner: --save-variables needs a directory\n");
        return 2;
      }
      VariableDir = Argv[++Index];
    } else if ((Arg.size () > 1) && (Arg[0] == '-')) {
      std::fprintf (stderr, "FirmwareRunner: unknown option %s\n\n", Arg.c_str ());
      Usage (stderr);
      return 2;
    } else {
      Images.push_back (Arg);
    }
  }
  if (Images.empty ()) {
    Images = DefaultImages ();
  }

  fw::DxeEmulator  &Dxe = fw::Dxe ();
  Dxe.Reset ();
  Dxe.SetConsoleEcho (stdout);
  if (Trace) {
    Dxe.SetTraceEcho (stdout);
    Dxe.SetDebugEcho (stdout);
  }

  std::string  VariableFile;
  if (!VariableDir.empty ()) {
    VariableFile = VariableDir + "/" + kVariableFile;
    if ((mkdir (VariableDir.c_str (), 0700) != 0) && (errno != EEXIST)) {
      std::fprintf (stderr, "FirmwareRunner: cannot create %s: %s\n", VariableDir.c_str (), std::strerror (errno));
      return 1;
    }
    struct stat  Info;
    if (stat (VariableFile.c_str (), &Info) == 0) {
      std::string  Error;
      if (!Dxe.LoadVariables (VariableFile, &Error)) {
        std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
        return 1;
      }
      std::printf ("Variables read from %s\n", VariableFile.c_str ());
    }
  }

  std::printf ("Booting the emulated boot-service phase: %zu module image%s\n", Images.size (),
               Images.size () == 1 ? "" : "s");
  if (Images.empty ()) {
    std::printf ("  (no module images: none given and none listed next to the runner)\n");
  }

#if defined (FW_RUNNER_MACHINE)
  //
  // The platform the modules run on: the default machine behind the
  // platform layer (port I/O, MMIO, PCI configuration, MSRs, timers).
  //
  std::unique_ptr<emu::Machine>  Machine = emu::BuildMachine ();
  Machine->EchoDebug   = Trace;
  Machine->EscapeHook  = [] (const char *Reason) { Escape (Reason); };
  emu::MachineInstallHostOps (*Machine);
#endif
  Dxe.SetResetHook ([] (const fw::DxeResetRecord &) { Escape ("ResetSystem"); });

  if (!DispatchAll (Dxe, Images)) {
    std::printf ("\nThe firmware left the boot-service phase (%s) while %s ran; dispatch stops\n",
                 gEscapeReason.c_str (), gDone.empty () ? "the runner" : gDone.back ().Name.c_str ());
  }
  const std::vector<Dispatched>  &Done = gDone;

  std::printf ("\nDispatched %zu image%s in %s of virtual time:\n", Done.size (), Done.size () == 1 ? "" : "s",
               Seconds (Dxe.NowNs ()).c_str ());
  for (const Dispatched &D : Done) {
    std::printf ("  %-28s %-8s %s\n", D.Name.c_str (), D.Handle != nullptr ? Dxe.HandleName (D.Handle).c_str () : "-",
                 fw::StatusName (D.Status).c_str ());
  }
  std::printf ("\nHandle database:\n");
  for (EFI_HANDLE Handle : Dxe.Handles ()) {
    std::string  Line;
    for (const EFI_GUID &Guid : Dxe.ProtocolsOn (Handle)) {
      Line += " " + Dxe.GuidName (Guid);
    }
    std::string  Image = Dxe.ImageName (Handle);
    std::printf ("  %-5s%s%s\n", Dxe.HandleName (Handle).c_str (), Line.c_str (),
                 Image.empty () ? "" : ("  (image " + Image + ")").c_str ());
  }
  for (const fw::DxeResetRecord &Reset : Dxe.Resets ()) {
    std::printf ("\nResetSystem: type %d, status %s, at %s\n", (int)Reset.Type, fw::StatusName (Reset.Status).c_str (),
                 Seconds (Reset.TimeNs).c_str ());
  }
  if (!Trace) {
    std::printf ("\n%zu trace entries (run with --trace to see them)\n", Dxe.Trace ().size ());
  }

  int  Exit = 0;
  if (!VariableFile.empty ()) {
    std::string  Error;
    if (Dxe.SaveVariables (VariableFile, &Error)) {
      std::printf ("Variables saved to %s\n", VariableFile.c_str ());
    } else {
      std::fprintf (stderr, "FirmwareRunner: %s\n", Error.c_str ());
      Exit = 1;
    }
  }
  std::fflush (stdout);
  Dxe.Reset ();
#if defined (FW_RUNNER_MACHINE)
  emu::MachineUninstallHostOps ();
#endif
  return Exit;
}
