/** @file
  PeiRunner: the pre-EFI phase of the emulated platform (i686 tree).

    PeiRunner [options]

  Boots the five pre-EFI modules from the emulated flash through the PEI
  core's dispatcher, shows the boot trail and writes the HOB list to a
  hand-off file for the boot-service phase (FirmwareRunner --handoff).
  Exit status 0 when the phase ended with permanent memory and every module
  dispatched; 1 when the boot failed; 2 on a usage error; 3 when the
  platform could not be set up.
**/
#include <HandOffFile.h>
#include <HostFile.h>
#include <PeiPlatform.h>
#include <RunnerSupport.h>

#include <Guid/MemoryInitHobs.h>
#include <Machine/Machine.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the command line into one set of platform options, then runs one or more boots on a single
// emulated platform and prints what each boot reports. Options are parsed left to right and
// checked against each other, saved variables are loaded, and only then is the platform built. The
// loop in main keeps the last boot's report and decoded HOB list, while the code trail gathers
// every boot. After the loop the trail is written first; a failed boot ends there, and a good one
// goes on to the variable file and the hand-off file.
const char      kVariableFile[] = "NvVariables.bin";

// Ties a module's name to its image; main copies each pair into Options.ModulePaths with Name as
// the key, so names must be unique.
struct ModuleImage {
  const char  *Name;
  const char  *Path;
};

const ModuleImage  kModules[] = {
  { "SettingsStorePei", FW_PEIM_SettingsStorePei },
  { "PlatformPolicyPreMemPei", FW_PEIM_PlatformPolicyPreMemPei },
  { "SiliconInitPreMemPei", FW_PEIM_SiliconInitPreMemPei },
  { "PlatformPolicyPostMemPei", FW_PEIM_PlatformPolicyPostMemPei },
  { "SiliconInitPostMemPei", FW_PEIM_SiliconInitPostMemPei },
};

// The text is a printf format whose one %s takes kVariableFile, so a literal percent sign added
// here must be doubled. It goes to standard output for --help and to standard error after an
// unknown option.
void Usage (FILE *Out)
{
  std::fprintf (Out,
    "Usage: PeiRunner [options]\n"
    "\n"
    "Boots the emulated platform's pre-EFI phase: the PEI core dispatches the five\n"
    "pre-EFI modules from the emulated flash by their dependency expressions, memory\n"
    "is trained and installed, the post-memory modules finish the chipset and the\n"
    "processors.  Prints the boot trail; writes the HOB list to the hand-off file.\n"
    "Exit status 0 when the phase ended with permanent memory; 1 when the boot\n"
    "failed or an output could not be written (the line names it and the\n"
    "system's reason); 2 on a usage error (bad or empty values, options that\n"
    "contradict, paths of the wrong kind: checked before the boot); 3 when the\n"
    "platform could not be set up or a variable file is damaged; 128+N when\n"
    "signal N ended the boot (\"PeiRunner: stopped by SIGTERM\").  Outputs are\n"
    "written under a temporary name beside them and renamed into place when\n"
    "whole; a symbolic link, a device or a FIFO as an output is refused.\n"
    "\n"
    "Options:\n"
    "  --boot MODE[,MODE...]   cold (default), fast, warm, s3, defaults, rtc-lost;\n"
    "                          several (at most 16): boots one after the other on\n"
    "                          the same machine (cold,fast,s3); fast and s3 need\n"
    "                          saved training data (an earlier boot of the list, or\n"
    "                          --save-variables)\n"
    "  --machine NAME          laptop (Kaby Lake-U, PCH-LP; default) or desktop (PCH-H)\n"
    "  --memory KIND           ddr4 (SO-DIMMs, one a channel; default), ddr4-2dpc (two\n"
    "                          a channel), lpddr3 (memory down, the board's SPD data),\n"
    "                          ddr3l, none\n"
    "  --spd SLOT=FILE         a 256- or 512-byte SPD image in DIMM slot SLOT (0-3:\n"
    "                          2 x channel + DIMM); not with lpddr3 or none\n"
    "  --fault NAME            a failure run: no-dimm (no memory), refused-dimm\n"
    "                          (registered DIMMs), narrow-eye (DIMMs whose data eye\n"
    "                          is too narrow to train), damaged-saved-data (a fast boot\n"
    "                          whose saved training data was damaged; boots cold\n"
    "                          first when there is none), watchdog (a good boot, a\n"
    "                          hang with the watchdog armed, its reset, the boot after);\n"
    "                          a failure run sets what it needs: --boot goes with it\n"
    "                          only as its own boot (fast for damaged-saved-data, cold\n"
    "                          for the others), --memory and --spd not with no-dimm\n"
    "                          or refused-dimm, --memory none only with no-dimm\n"
    "  --save-variables DIR    keep the non-volatile variables in DIR/%s: read\n"
    "                          at boot when present, written at the end (with the\n"
    "                          saved training data as \"MemoryConfig\"); only the\n"
    "                          variables: every run is a fresh board, which resets\n"
    "                          twice on its first boot\n"
    "  --handoff FILE          write the HOB list there (default: none)\n"
    "  --hobs                  print the HOB list\n"
    "  --port80 FILE           write the whole code trail to FILE (every boot of a\n"
    "                          --boot list, each after a \"# MODE boot\" line)\n"
    "  -v, --verbose           the modules' debug output as it comes (standard\n"
    "                          error: the memory code says which DIMM it leaves out\n"
    "                          and why), and a line of how much there was\n"
    "  --help                  this text\n", kVariableFile);
}

// Codes not listed come out in hex. The cast to 64 bits lets one format serve whatever width
// EFI_STATUS has in the tree: a 32-bit timeout status prints as 0x80000012.
std::string StatusText (EFI_STATUS Status)
{
  switch (Status) {
    case EFI_SUCCESS:           return "Success";
    case EFI_LOAD_ERROR:        return "Load Error";
    case EFI_INVALID_PARAMETER: return "Invalid Parameter";
    case EFI_UNSUPPORTED:       return "Unsupported";
    case EFI_NOT_READY:         return "Not Ready";
    case EFI_DEVICE_ERROR:      return "Device Error";
    case EFI_OUT_OF_RESOURCES:  return "Out of Resources";
    case EFI_NOT_FOUND:         return "Not Found";
    case EFI_ABORTED:           return "Aborted";
    default: {
      char  Text[32];
      std::snprintf (Text, sizeof (Text), "0x%" PRIX64, (uint64_t)Status);
      return Text;
    }
  }
}

// The number is padded to ten characters so that trail lines stay in columns: 1500000 ns gives
// "1.500 ms" with five spaces before it.
std::string Ms (uint64_t Ns)
{
  char  Text[32];
  std::snprintf (Text, sizeof (Text), "%10.3f ms", (double)Ns / 1e6);
  return Text;
}

// Matches against BootKindName, so the option's words and the printed ones cannot drift apart. A
// new boot kind is accepted only once it is in this list. Kind is left untouched when the result
// is false.
bool ParseBoot (const std::string &Text, emu::PeiBootKind *Kind)
{
  for (emu::PeiBootKind K : { emu::PeiBootKind::Cold, emu::PeiBootKind::Fast, emu::PeiBootKind::Warm, emu::PeiBootKind::S3,
                              emu::PeiBootKind::Defaults, emu::PeiBootKind::RtcLost }) {
    if (Text == emu::BootKindName (K)) {
      *Kind = K;
      return true;
    }
  }
  return false;
}

// Anything but 0 to 3, negative values included, means the boot left no record. The caller deals
// with an S3 resume without a record before it comes here.
const char *MemoryBootText (int Type)
{
  switch (Type) {
    case 0:  return "cold: full training";
    case 1:  return "warm";
    case 2:  return "S3 resume";
    case 3:  return "fast: saved training data restored, training skipped";
    default: return "no record";
  }
}

// Works as ParseBoot does: an exact match against the printed names, with Kind written only on
// success.
bool ParseMemory (const std::string &Text, emu::PeiMemoryKind *Kind)
{
  for (emu::PeiMemoryKind K : { emu::PeiMemoryKind::Ddr4, emu::PeiMemoryKind::Ddr4TwoPerChannel, emu::PeiMemoryKind::Lpddr3,
                                emu::PeiMemoryKind::Ddr3l, emu::PeiMemoryKind::None }) {
    if (Text == emu::MemoryKindName (K)) {
      *Kind = K;
      return true;
    }
  }
  return false;
}

// Two-byte codes are the memory code's steps and get four hex digits; any other width is shown as
// a port 80 byte.
std::string CodeText (const emu::PeiPostCode &C)
{
  char  Text[64];
  if (C.Width == 2) {
    std::snprintf (Text, sizeof (Text), "memory step 0x%04X", C.Value);
  } else {
    std::snprintf (Text, sizeof (Text), "port 80 0x%02X", C.Value);
  }
  return Text;
}


// What the memory code made of the DIMMs: the memory-map record it leaves.
void PrintMemoryConfiguration (emu::PeiCore &Core)
{
  // Each entry pairs a pointer to the HOB's data with its size. Only the first record is used, and
  // one shorter than the structure counts as missing, because the copy below reads the full
  // structure size.
  auto  Hobs = Core.GuidHobs (gMemoryMapInfoHobGuid);
  if (Hobs.empty () || Hobs.front ().second < sizeof (MEMORY_MAP_INFO)) {
    std::printf ("Memory configuration: no memory-map record\n");
    return;
  }
  MEMORY_MAP_INFO  Info;
  std::memcpy (&Info, Hobs.front ().first, sizeof (Info));
  // A type above 2 is shown as "none" rather than refused.
  const char  *Type = Info.DramType == 0 ? "DDR4" : Info.DramType == 1 ? "DDR3" : Info.DramType == 2 ? "LPDDR3" : "none";
  std::printf ("Memory configuration: %s at %u MT/s (ceiling %u), %u MB, ECC %s\n", Type, Info.DataRate,
               Info.DataRateCeiling, Info.TotalMb, Info.EccEnabled ? "on" : "off");
  // The record's own channel count may lower the limit but not raise it: a count of 5 still visits
  // only channels 0 and 1.
  for (unsigned Channel = 0; Channel < 2 && Channel < Info.ChannelCount; Channel++) {
    const MEMORY_MAP_CHANNEL_ENTRY  &C = Info.Channel[Channel];
    for (unsigned Dimm = 0; Dimm < 2; Dimm++) {
      const MEMORY_MAP_DIMM_ENTRY  &D = C.Dimm[Dimm];
      // Tested before the size, so a DIMM that was left out is reported whatever size its entry
      // holds.
      if (D.Status == 1) {                 // decoded, not used
        std::printf ("  channel %u DIMM %u: left out (not used; -v shows why)\n", Channel, Dimm);
        continue;
      }
      if (D.SizeMb == 0) {
        continue;
      }
      // The part number need not end in a zero byte, so it is copied into a zeroed buffer one byte
      // larger than 20. PartNumber must stay at 20 bytes or less for the terminator to survive.
      char  Part[21] = {};
      std::memcpy (Part, D.PartNumber, sizeof (D.PartNumber));
      // Strips padding from the end only: "AB C  " becomes "AB C". The index is signed so that an
      // all-blank field can run down to -1, which leaves an empty string and drops the ", part"
      // text.
      for (int i = (int)sizeof (D.PartNumber) - 1; i >= 0 && (Part[i] == ' ' || Part[i] == 0); i--) {
        Part[i] = 0;
      }
      for (char &Ch : Part) {
        // Keeps control characters in the SPD data off the terminal. It holds for signed and
        // unsigned char alike: byte 0x80 is either negative, so below 0x20, or above 0x7E.
        if (Ch != 0 && (Ch < 0x20 || Ch > 0x7E)) {
          Ch = '?';
        }
      }
      std::printf ("  channel %u DIMM %u: %u MB, %u rank%s, SPD type 0x%02X module 0x%02X%s%s\n", Channel, Dimm, D.SizeMb,
                   D.RankCount, D.RankCount == 1 ? "" : "s", D.MemoryType, D.ModuleType, Part[0] != 0 ? ", part " : "",
                   Part);
    }
  }
}

// The failure run's own kind of boot: the one --boot may name beside it.
emu::PeiBootKind FaultBoot (const std::string &Fault)
{
  // Main uses this twice: to check a --boot given beside --fault, and to set the boot that really
  // runs.
  return (Fault == "damaged-saved-data") ? emu::PeiBootKind::Fast : emu::PeiBootKind::Cold;
}

}  // namespace

// Every usage error returns 2 before the variable folder is created or the platform is built. Once
// booted, Exit collects a failed trail or variable write while later outputs are still tried; a
// failed boot or hand-off write returns 1 at once.
int main (int Argc, char **Argv)
{
  emu::PeiPlatformOptions  Options;
  std::string              VariableDir, HandOff, Port80, Fault, Memory, Boot;
  bool                     Hobs = false;
  std::vector<emu::PeiBootKind>  Sequence;
  std::vector<std::string> Given;
  int                      Verbose = 0;

  // Returns the exit status itself, so that a check can report and leave main in one statement.
  auto  Usage2 = [] (const std::string &Message) {
    std::fprintf (stderr, "PeiRunner: %s\n", Message.c_str ());
    return 2;
  };
  // Comes before the options are read, so a signal at any later point, including while an output
  // is being written, is handled.
  runner::HandleEndingSignals ("PeiRunner");
  for (int Index = 1; Index < Argc; Index++) {
    std::string  Arg = Argv[Index];
    if (Arg == "--help" || Arg == "-h") {
      Usage (stdout);
      return 0;
    } else if (Arg == "--hobs") {
      Hobs = true;
    } else if (Arg == "-v" || Arg == "--verbose") {
      Verbose++;
    } else if (Arg == "--boot" || Arg == "--machine" || Arg == "--memory" || Arg == "--spd" || Arg == "--save-variables" ||
               Arg == "--handoff" || Arg == "--port80" || Arg == "--fault") {
      if (Index + 1 >= Argc) {
        return Usage2 (Arg + " needs a value");
      }
      const char  *V = Argv[++Index];
      // The string variables for the options use empty to mean "not given", so an empty value
      // would slip past the checks after the loop.
      if (*V == '\0') {
        return Usage2 (Arg + " needs a value, not an empty one");
      }
      // One of each (--spd: one a slot): a second would silently win.
      std::string  Key = (Arg == "--spd") ? Arg + " " + std::string (V).substr (0, 1) : Arg;
      // For --spd the key holds the slot character: "0=a" and "1=b" give "--spd 0" and "--spd 1"
      // and may stand together, while a second "0=b" is refused. Flags without a value are not
      // recorded and may be repeated.
      if (std::find (Given.begin (), Given.end (), Key) != Given.end ()) {
        return Usage2 (Key + " is given twice");
      }
      Given.push_back (Key);
      if (Arg == "--boot") {
        //
        // One mode, or several separated by commas: boots one after the
        // other on the same machine.
        //
        Boot = V;
        std::string  List = V;
        // For "cold,s3" At goes 0, 5, then 8, one past the length, which ends the loop. The test
        // is <= so that "cold," still yields its last, empty name at 5 and has it looked up
        // instead of silently dropped.
        for (size_t At = 0; At <= List.size ();) {
          size_t            Comma = List.find (',', At);
          std::string       Name  = List.substr (At, Comma == std::string::npos ? std::string::npos : Comma - At);
          emu::PeiBootKind  Kind;
          if (!ParseBoot (Name, &Kind)) {
            return Usage2 (std::string ("--boot is cold, fast, warm, s3, defaults or rtc-lost (or a comma list), not ") + V);
          }
          // Checked before the append, so Sequence never holds more than 16 entries. The message
          // counts commas plus one to give the whole list's length, not the number parsed so far.
          if (Sequence.size () >= 16) {
            return Usage2 ("--boot takes at most 16 modes, not " + std::to_string (std::count (List.begin (), List.end (), ',') + 1));
          }
          Sequence.push_back (Kind);
          At = (Comma == std::string::npos) ? List.size () + 1 : Comma + 1;
        }
        // The first mode is the one Platform.Boot runs; the others are passed to BootNext one by
        // one.
        Options.Boot = Sequence.front ();
      } else if (Arg == "--machine") {
        if (std::strcmp (V, "laptop") != 0 && std::strcmp (V, "desktop") != 0) {
          return Usage2 (std::string ("--machine is laptop or desktop, not ") + V);
        }
        Options.Desktop = std::strcmp (V, "desktop") == 0;
      } else if (Arg == "--memory") {
        // The text is kept beside the parsed kind so that the checks after the loop can tell an
        // explicit --memory ddr4 from no --memory at all.
        Memory = V;
        if (!ParseMemory (V, &Options.Memory)) {
          return Usage2 (std::string ("--memory is ddr4, ddr4-2dpc, lpddr3, ddr3l or none, not ") + V);
        }
      } else if (Arg == "--spd") {
        const char  *Equals = std::strchr (V, '=');
        // Exactly one character from 0 to 3 must precede the first equals sign, so "10=f" and "0="
        // are both refused. Later equals signs belong to the file name.
        if (Equals == nullptr || Equals - V != 1 || V[0] < '0' || V[0] > '3' || Equals[1] == '\0') {
          return Usage2 (std::string ("--spd needs SLOT=FILE with SLOT 0 to 3, not ") + V);
        }
        std::string           Why = runner::CheckInputFile (Equals + 1);
        std::vector<uint8_t>  Image;
        // Why carries the reason from whichever step fails: the path check first, then the read,
        // which runs only when the path serves.
        if (!Why.empty () || !fw::ReadWholeFile (Equals + 1, &Image, &Why)) {
          return Usage2 ("--spd: " + Why);
        }
        if (Image.size () != 256 && Image.size () != 512) {
          return Usage2 (std::string (Equals + 1) + " is not a 256- or 512-byte SPD image (" + std::to_string (Image.size ()) +
                         " bytes)");
        }
        // A 256-byte image is filled up with zeros so that every slot's entry has the same 512
        // bytes.
        Image.resize (512, 0);
        Options.SlotSpd[(unsigned)(V[0] - '0')] = Image;
      } else if (Arg == "--fault") {
        Fault = V;
        // This run is expressed through the memory kind alone and sets no Options.Fault, so the
        // banner shows it as the memory and not as a fault. A later --memory could overwrite the
        // kind, but the check after the loop lets only "none" through.
        if (Fault == "no-dimm") {
          Options.Memory = emu::PeiMemoryKind::None;
        } else if (Fault == "refused-dimm") {
          Options.Fault = emu::PeiFault::RefusedDimm;
        } else if (Fault == "narrow-eye") {
          Options.Fault = emu::PeiFault::NarrowEye;
        } else if (Fault == "damaged-saved-data") {
          Options.Fault = emu::PeiFault::DamagedSavedData;
        } else if (Fault == "watchdog") {
          Options.Fault = emu::PeiFault::Watchdog;
        } else {
          return Usage2 (std::string ("--fault is no-dimm, refused-dimm, narrow-eye, damaged-saved-data or watchdog, not ") + V);
        }
      } else {
        // The folder check is told not to allow missing parents, which matches the single mkdir
        // further down: only the last component can be created.
        std::string  Why = (Arg == "--save-variables") ? runner::CheckOutputFolder (V, false) : runner::CheckOutputFile (V);
        if (!Why.empty ()) {
          return Usage2 (Arg + ": " + Why);
        }
        (Arg == "--save-variables" ? VariableDir : Arg == "--handoff" ? HandOff : Port80) = V;
      }
    } else {
      std::fprintf (stderr, "PeiRunner: unknown option %s\n\n", Arg.c_str ());
      Usage (stderr);
      return 2;
    }
  }

  //
  // A failure run sets the memory or the boot itself: options that would
  // change what it shows are refused, not overridden.
  //
  if (!Fault.empty ()) {
    emu::PeiBootKind  Own = FaultBoot (Fault);
    // The list must be exactly the run's own mode, once. "cold,cold" is refused even for a run
    // that boots cold.
    if (!Boot.empty () && ((Sequence.size () != 1) || (Sequence.front () != Own))) {
      return Usage2 ("--fault " + Fault + " is a " + emu::BootKindName (Own) + " boot of its own; not with --boot " + Boot);
    }
    Options.Boot = Own;
    bool  OwnMemory = (Fault == "no-dimm") || (Fault == "refused-dimm");
    // An explicit --memory is accepted when it names what the run uses anyway: none for no-dimm,
    // ddr4 for refused-dimm.
    if (OwnMemory && !Memory.empty () && (Memory != ((Fault == "no-dimm") ? "none" : "ddr4"))) {
      return Usage2 ("--fault " + Fault + " sets the memory itself; not with --memory " + Memory);
    }
    if (OwnMemory && !Options.SlotSpd.empty ()) {
      return Usage2 ("--fault " + Fault + " sets the memory itself; not with --spd");
    }
    // The other failure runs accept any memory kind that has DIMMs or chips to train, so only none
    // is turned down.
    if (!OwnMemory && (Memory == "none")) {
      return Usage2 ("--fault " + Fault + " needs memory to boot with; not with --memory none");
    }
  }
  // --spd fills a DIMM slot's EEPROM: memory down has none, and no memory
  // has no module to describe.
  if (!Options.SlotSpd.empty () && ((Memory == "lpddr3") || (Memory == "none"))) {
    return Usage2 ("--spd fills a DIMM slot; not with --memory " + Memory + (Memory == "lpddr3" ? " (memory down: the board's SPD data)" : ""));
  }
  for (const ModuleImage &M : kModules) {
    Options.ModulePaths[M.Name] = M.Path;
  }

  //
  // The variables of earlier boots.
  //
  std::string  VariableFile;
  if (!VariableDir.empty ()) {
    VariableFile = VariableDir + "/" + kVariableFile;
    struct stat  Info;
    // Looked at before the folder is made, so a variable file of the wrong kind is still a usage
    // error and leaves nothing created. When stat fails, as on a first run, the check is skipped.
    if (stat (VariableFile.c_str (), &Info) == 0) {
      std::string  Why = runner::CheckInputFile (VariableFile);
      if (Why.empty ()) {
        // The file is read now and replaced at the end, so it has to pass both the input and the
        // output check.
        Why = runner::CheckOutputFile (VariableFile);
      }
      if (!Why.empty ()) {
        return Usage2 ("--save-variables: " + Why);
      }
    }
    // Mode 0700 keeps a new folder to its owner. An existing folder is fine and keeps its mode.
    if (mkdir (VariableDir.c_str (), 0700) != 0 && errno != EEXIST) {
      std::fprintf (stderr, "PeiRunner: cannot create %s: %s\n", VariableDir.c_str (), std::strerror (errno));
      return 3;
    }
    if (stat (VariableFile.c_str (), &Info) == 0) {
      std::string  Error;
      // Stops here instead of booting without the variables, because a good boot would end by
      // writing over the damaged file.
      if (!emu::LoadVariableFile (VariableFile, &Options.Variables, &Error)) {
        std::fprintf (stderr, "PeiRunner: %s\n", Error.c_str ());
        return 3;
      }
    }
  }

  // All options must be settled by now. The one platform serves every boot of the list, which is
  // how a fast or s3 boot finds the training data of an earlier one.
  emu::PeiPlatform  Platform (Options);
  Platform.GetMachine ().EchoDebug = Verbose > 0;
  Platform.GetMachine ().LogCapacity = 0;     // nothing here reads the access log: counts only
  std::printf ("==== Pre-EFI phase: %s boot on the %s, memory %s%s%s ====\n", emu::BootKindName (Options.Boot),
               Platform.GetMachine ().Description ().Name.c_str (), emu::MemoryKindName (Options.Memory),
               Options.Fault != emu::PeiFault::None ? ", fault " : "",
               Options.Fault != emu::PeiFault::None ? emu::FaultName (Options.Fault) : "");
  // Debug output goes to standard error, so the banner is pushed out first to keep it ahead when
  // standard output is buffered.
  std::fflush (stdout);
  // Gives a live line as each module starts. The end call prints nothing, since status and codes
  // are printed from the report once the boot is over.
  Platform.OnModule = [] (const emu::PeiTrailModule &M, bool Started) {
    if (Started) {
      std::printf ("[%s] dispatch %s\n", Ms (M.StartNs).c_str (), M.Name.c_str ());
    }
  };
  // These outlive the loop on purpose: the failure line and the files written afterwards use the
  // last boot's report, and Trail grows over all boots.
  emu::PeiBootReport   R;
  runner::HandOffList  List;
  std::string          Error, Trail;
  // Without --boot the sequence is empty, and the minimum of one pass runs Options.Boot. Code in
  // the loop must therefore not index Sequence at step 0 without checking that it has entries.
  for (size_t Step = 0; Step < std::max<size_t> (Sequence.size (), 1); Step++) {
    if (Step != 0) {
      std::printf ("==== Pre-EFI phase: %s boot of the same machine ====\n", emu::BootKindName (Sequence[Step]));
      std::fflush (stdout);
    }
    R = (Step == 0) ? Platform.Boot () : Platform.BootNext (Sequence[Step]);
    // The whole code trail of every boot, for --port80.
    if (Sequence.size () > 1) {
      Trail += std::string ("# ") + emu::BootKindName (Sequence[Step]) + " boot\n";
    }
    // The trail file gives times in seconds with microsecond digits: 1234567 ns is written as
    // 0.001235.
    for (const emu::PeiPostCode &C : R.PostCodes) {
      char  Text[96];
      std::snprintf (Text, sizeof (Text), "%.6f %s\n", (double)C.TimeNs / 1e9, CodeText (C).c_str ());
      Trail += Text;
    }

    //
    // The trail: each module with the codes it wrote.
    //
    size_t  Shown = 0;
    // FirstCode to EndCode, end excluded, are the module's positions in R.PostCodes. The extra
    // size test keeps the index inside the list.
    for (const emu::PeiTrailModule &M : R.Modules) {
      std::printf ("%s (%s of virtual time): %s\n", M.Name.c_str (), Ms (M.EndNs - M.StartNs).c_str (),
                   M.Escaped ? "left through a reset" : StatusText (M.Status).c_str ());
      for (size_t i = M.FirstCode; i < M.EndCode && i < R.PostCodes.size (); i++) {
        std::printf ("  [%s] %s\n", Ms (R.PostCodes[i].TimeNs).c_str (), CodeText (R.PostCodes[i]).c_str ());
      }
      Shown = M.EndCode;
    }
    // Codes after the last module's range belong to no module: if that range ends at 40 and there
    // are 43 codes, 40 to 42 are printed here.
    for (size_t i = Shown; i < R.PostCodes.size (); i++) {
      std::printf ("  [%s] %s (end of PEI)\n", Ms (R.PostCodes[i].TimeNs).c_str (), CodeText (R.PostCodes[i]).c_str ());
    }
    std::printf ("Boot mode: 0x%02X (%s)\n", R.BootMode, runner::BootModeName (R.BootMode).c_str ());
    std::printf ("Memory boot: %s\n", (R.MemoryBootType < 0 && R.BootMode == BOOT_ON_S3_RESUME)
                                         ? "S3 resume: saved training data restored (no record on a resume)"
                                         : MemoryBootText (R.MemoryBootType));
    emu::PeiBootKind  Asked = Sequence.empty () ? Options.Boot : Sequence[Step];
    // Saved data was there, yet memory trained in full. After a fast boot that means the data was
    // rejected; other boots train in full by design. A boot with default settings is left out of
    // both messages.
    if (R.SavedDataOffered && R.MemoryBootType == 0 && R.BootMode != BOOT_WITH_DEFAULT_SETTINGS) {
      if (Asked == emu::PeiBootKind::Fast) {
        std::printf ("Memory boot: the saved training data (\"MemoryConfig\") was not used (damaged, or not for this"
                     " memory): full training\n");
      } else {
        std::printf ("Memory boot: saved training data (\"MemoryConfig\") was there; a %s boot trains in full\n",
                     emu::BootKindName (Asked));
      }
    }
    for (const std::string &Slot : R.Slots) {
      std::printf ("Memory %s\n", Slot.c_str ());
    }
    for (const std::string &Eye : R.Eyes) {
      std::printf ("Memory %s\n", Eye.c_str ());
    }
    PrintMemoryConfiguration (Platform.Core ());
    if (!R.Margins.empty ()) {
      std::printf ("Trained margins (worst bit, low/high steps):\n");
    }
    for (const emu::PeiRankMargins &G : R.Margins) {
      std::printf ("  channel %u DIMM %u rank %u: read %u/%u, write %u/%u, read Vref %u/%u, write Vref %u/%u,"
                   " command %u/%u, command Vref %u/%u\n", G.Channel, G.Dimm, G.Rank, G.ReadLow, G.ReadHigh, G.WriteLow,
                   G.WriteHigh, G.ReadVrefLow, G.ReadVrefHigh, G.WriteVrefLow, G.WriteVrefHigh, G.CommandLow, G.CommandHigh,
                   G.CommandVrefLow, G.CommandVrefHigh);
    }
    for (const std::string &Note : R.Notes) {
      std::printf ("Scenario: %s\n", Note.c_str ());
    }

    // Starts each boot from an empty list, so that ranges and counts of the previous boot cannot
    // show up in this one's output.
    List = runner::HandOffList ();
    bool  Parsed = runner::ParseHobList (R.HobList, &List, &Error);
    if (Parsed) {
      std::printf ("Memory map (resource descriptor HOBs):%s\n", List.Resources.empty () ? " none" : "");
      for (const runner::HandOffRange &Range : List.Resources) {
        // The end shown is the last byte, not the one after it: base 0x100000 with length 0x1000
        // prints as 0x100000-0x100FFF, zero-padded.
        std::printf ("  0x%016" PRIX64 "-0x%016" PRIX64 "  %s\n", Range.Base, Range.Base + Range.Length - 1,
                     runner::ResourceTypeName (Range.Kind).c_str ());
      }
      if (List.PermanentMemory) {
        std::printf ("Permanent memory: 0x%" PRIX64 "-0x%" PRIX64 "\n", List.MemoryBottom, List.MemoryTop - 1);
      }
    }
    if (Hobs && Parsed) {
      std::printf ("HOB list (%zu bytes, %u HOBs):\n%s", List.Bytes.size (), List.HobCount,
                   runner::DescribeHobList (List).c_str ());
    }
    std::printf ("Pre-EFI phase took %.3f ms of virtual time, %.3f s of wall time\n", (double)R.VirtualNs / 1e6,
                 R.WallSeconds);
    std::printf ("Register accesses: %llu\n", (unsigned long long)R.RegisterAccesses);
    // Later modes build on the state this boot should have left, so the list stops and R stays
    // that of the failed boot.
    if (!R.Ok) {
      break;
    }
  }

  if (Verbose > 0) {
    std::printf ("%s\n", runner::DebugOutputLine (Platform.GetMachine ().DebugOutput ()).c_str ());
  }

  int  Exit = 0;
  // Written before the failure test so that a failed boot still leaves its trail, where it is most
  // needed. A write error only sets Exit, and the remaining outputs go ahead.
  if (!Port80.empty () && !fw::ReplaceFile (Port80, Trail, &Error)) {
    std::fflush (stdout);
    std::fprintf (stderr, "PeiRunner: %s\n", Error.c_str ());
    Exit = 1;
  }

  if (!R.Ok) {
    uint32_t  Last = 0;
    for (const emu::PeiPostCode &C : R.PostCodes) {
      // Only one-byte codes count, so the line shows the last port 80 value even when two-byte
      // memory steps followed it. It is 0 when there was none.
      if (C.Width == 1) {
        Last = C.Value;
      }
    }
    std::printf ("BOOT FAILED: %s (POST code 0x%02X)\n", R.Failure.c_str (), Last);
    // Leaves before the variables and the hand-off are written, so files from an earlier good run
    // stay as they were.
    return 1;
  }

  //
  // What the later boot phase keeps: the saved training data as
  // "MemoryConfig", with the other non-volatile variables.
  //
  if (!VariableFile.empty ()) {
    // Taken after the last boot, so the file holds the variables as the whole list of boots left
    // them.
    auto  Variables = Platform.Variables ();
    if (!emu::SaveVariableFile (VariableFile, Variables, &Error)) {
      std::fflush (stdout);
      std::fprintf (stderr, "PeiRunner: %s\n", Error.c_str ());
      Exit = 1;
    } else {
      std::printf ("Variables saved to %s\n", VariableFile.c_str ());
    }
  }
  if (!HandOff.empty ()) {
    // Only the last boot's HOB list is handed on. The writer checks the list's form itself, so an
    // error here can mean a bad list as well as a file that could not be written.
    if (!runner::WriteHandOffFile (HandOff, R.HobList, &Error)) {
      std::fflush (stdout);
      std::fprintf (stderr, "PeiRunner: %s\n", Error.c_str ());
      return 1;
    }
    std::printf ("Hand-off: %u HOBs (%zu bytes) written to %s\n", List.HobCount, List.Bytes.size (), HandOff.c_str ());
  }
  return Exit;
}
