/** @file
  The PEI core emulator's dispatcher of PEIMs from firmware volumes: the
  dependency-expression evaluator, the passes over the volumes, and the
  loading of a PEIM's image out of its PE32 section.

  The image in a PE32 section is the module's host image (a shared object);
  it is loaded from the section's bytes, so what runs is what the volume
  holds.
**/
#include "PeiCoreImpl.h"

#include <FirmwareVolumeParser.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace emu {

namespace {

constexpr uint8_t  kDepexBefore = 0x00;
constexpr uint8_t  kDepexAfter  = 0x01;
constexpr uint8_t  kDepexPush   = 0x02;
constexpr uint8_t  kDepexAnd    = 0x03;
constexpr uint8_t  kDepexOr     = 0x04;
constexpr uint8_t  kDepexNot    = 0x05;
constexpr uint8_t  kDepexTrue   = 0x06;
constexpr uint8_t  kDepexFalse  = 0x07;
constexpr uint8_t  kDepexEnd    = 0x08;
constexpr size_t   kDepexStack  = 64;

constexpr uint8_t  kSectionPe32      = 0x10;
constexpr uint8_t  kSectionUi        = 0x15;
constexpr uint8_t  kSectionPeiDepex  = 0x1B;

std::string GuidText (const EFI_GUID &G)
{
  char  Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

struct PeimSections {
  const uint8_t  *Depex = nullptr;
  size_t          DepexSize = 0;
  bool            HasDepex = false;
  const uint8_t  *Image = nullptr;
  size_t          ImageSize = 0;
  std::string     UiName;
};

bool ReadSections (const uint8_t *Body, size_t Size, PeimSections &Out)
{
  std::vector<PeiCore::Impl::Leaf>  Sections;

  if (!PeiCore::Impl::LeafSections (Body, Size, Sections)) {
    return false;
  }
  for (const PeiCore::Impl::Leaf &S : Sections) {
    if (S.Type == kSectionPeiDepex && !Out.HasDepex) {
      Out.HasDepex  = true;
      Out.Depex     = S.Data;
      Out.DepexSize = S.Size;
    } else if (S.Type == kSectionPe32 && Out.Image == nullptr) {
      Out.Image     = S.Data;
      Out.ImageSize = S.Size;
    } else if (S.Type == kSectionUi && Out.UiName.empty ()) {
      for (size_t i = 0; i + 1 < S.Size; i += 2) {
        uint16_t  C = (uint16_t)(S.Data[i] | (S.Data[i + 1] << 8));
        if (C == 0) {
          break;
        }
        Out.UiName.push_back ((C >= 0x20 && C < 0x7F) ? (char)C : '?');
      }
    }
  }
  return true;
}

}  // namespace

int PeiCore::EvaluateDepex (const uint8_t *Code, size_t Size, const std::function<bool (const EFI_GUID &)> &Installed)
{
  bool    Stack[kDepexStack];
  size_t  Depth = 0;
  size_t  At    = 0;

  while (At < Size) {
    uint8_t  Op = Code[At++];
    switch (Op) {
      case kDepexPush: {
        if (Size - At < sizeof (EFI_GUID) || Depth == kDepexStack) {
          return -1;
        }
        EFI_GUID  Guid;
        std::memcpy (&Guid, Code + At, sizeof (Guid));
        At += sizeof (Guid);
        Stack[Depth++] = Installed (Guid);
        break;
      }
      case kDepexAnd:
      case kDepexOr:
        if (Depth < 2) {
          return -1;
        }
        Depth--;
        Stack[Depth - 1] = (Op == kDepexAnd) ? (Stack[Depth - 1] && Stack[Depth]) : (Stack[Depth - 1] || Stack[Depth]);
        break;
      case kDepexNot:
        if (Depth < 1) {
          return -1;
        }
        Stack[Depth - 1] = !Stack[Depth - 1];
        break;
      case kDepexTrue:
      case kDepexFalse:
        if (Depth == kDepexStack) {
          return -1;
        }
        Stack[Depth++] = (Op == kDepexTrue);
        break;
      case kDepexEnd:
        //
        // One value left, and END is the last opcode.
        //
        if (Depth != 1 || At != Size) {
          return -1;
        }
        return Stack[0] ? 1 : 0;
      case kDepexBefore:
      case kDepexAfter:
      default:
        //
        // BEFORE, AFTER and SOR belong to DXE expressions, not to PEIMs.
        //
        return -1;
    }
  }
  return -1;
}

RunResult PeiCore::LoadAndRunImage (const uint8_t *Image, size_t Size, const std::string &Name, EFI_PEI_FILE_HANDLE File)
{
  RunResult  Failed;
  Failed.Status = EFI_LOAD_ERROR;

  //
  // The section's bytes go to an anonymous in-memory file that the host
  // loader maps; where that is not available, to an unlinked temporary file.
  //
  std::string  Path;
  int          Fd = memfd_create (Name.c_str (), MFD_CLOEXEC);
  if (Fd >= 0) {
    Path = "/proc/self/fd/" + std::to_string (Fd);
  } else {
    const char  *Tmp = std::getenv ("TMPDIR");
    std::string  Template = std::string ((Tmp != nullptr && *Tmp != '\0') ? Tmp : "/tmp") + "/peim-XXXXXX";
    std::vector<char>  Buffer (Template.begin (), Template.end ());
    Buffer.push_back ('\0');
    Fd = mkstemp (Buffer.data ());
    if (Fd < 0) {
      return Failed;
    }
    Path = Buffer.data ();
  }
  size_t  Written = 0;
  while (Written < Size) {
    ssize_t  N = write (Fd, Image + Written, Size - Written);
    if (N <= 0) {
      break;
    }
    Written += (size_t)N;
  }
  void  *Handle = (Written == Size) ? dlopen (Path.c_str (), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (Handle == nullptr && Written == Size) {
    std::fprintf (stderr, "PeiCore: cannot load the image of %s: %s\n", Name.c_str (), dlerror ());
  }
  //
  // The host loader knows an image by its path: the in-memory file stays
  // open while the image is loaded, so the next image gets a path of its own.
  //
  bool  InMemory = Path.rfind ("/proc/self/fd/", 0) == 0;
  if (!InMemory) {
    unlink (Path.c_str ());
  }
  if (Handle == nullptr) {
    close (Fd);
    return Failed;
  }
  auto  Entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2> (dlsym (Handle, "_ModuleEntryPoint"));
  if (Entry == nullptr) {
    dlclose (Handle);
    close (Fd);
    return Failed;
  }
  if (!InMemory) {
    close (Fd);
    Fd = -1;
  }
  mModules.push_back ({ Handle, nullptr, Fd });
  return RunEntryWithFile (Entry, File);
}

std::vector<PeiCore::DispatchedPeim> PeiCore::DispatchVolumes ()
{
  std::vector<DispatchedPeim>  Done;
  std::vector<const uint8_t *> Dispatched;     // file handles already run
  auto  IsDone = [&] (const uint8_t *File) {
    for (const uint8_t *D : Dispatched) {
      if (D == File) {
        return true;
      }
    }
    return false;
  };
  auto  Installed = [this] (const EFI_GUID &Guid) { return PpiInstalled (Guid); };

  NotDispatched.clear ();
  for (bool Progress = true; Progress;) {
    Progress = false;
    //
    // Volumes announced during the pass join it: the list is read anew
    // each time round.
    //
    for (size_t VolumeIndex = 0; VolumeIndex < mVolumeBases.size (); VolumeIndex++) {
      EFI_PEI_FV_HANDLE    Volume = mVolumeBases[VolumeIndex];
      EFI_PEI_FILE_HANDLE  File   = nullptr;
      while (Impl::FfsFindNextFile (nullptr, EFI_FV_FILETYPE_ALL, Volume, &File) == EFI_SUCCESS) {
        EFI_FV_FILE_INFO2  Info;
        if (Impl::FfsGetFileInfo2 (File, &Info) != EFI_SUCCESS ||
            (Info.FileType != EFI_FV_FILETYPE_PEIM && Info.FileType != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) ||
            IsDone (static_cast<const uint8_t *> (File))) {
          continue;
        }
        PeimSections  Sections;
        if (!ReadSections (static_cast<const uint8_t *> (Info.Buffer), Info.BufferSize, Sections)) {
          continue;   // a damaged file body: reported below as not dispatched
        }
        if (Sections.HasDepex && EvaluateDepex (Sections.Depex, Sections.DepexSize, Installed) != 1) {
          continue;
        }
        Dispatched.push_back (static_cast<const uint8_t *> (File));
        Progress = true;

        DispatchedPeim  Record;
        Record.Name   = Info.FileName;
        Record.UiName = Sections.UiName.empty () ? GuidText (Info.FileName) : Sections.UiName;
        Record.Volume = Volume;
        if (OnPeimStart) {
          OnPeimStart (Record);
        }
        if (Sections.Image == nullptr) {
          Record.Result.Status = EFI_NOT_FOUND;
        } else {
          Record.Result = LoadAndRunImage (Sections.Image, Sections.ImageSize, Record.UiName, File);
        }
        Done.push_back (Record);
        if (OnPeimEnd) {
          OnPeimEnd (Record);
        }
        if (Record.Result.Escaped) {
          return Done;
        }
      }
    }
  }

  //
  // What was left: PEIMs whose expression never held, damaged ones.
  //
  for (uint8_t *Volume : mVolumeBases) {
    EFI_PEI_FILE_HANDLE  File = nullptr;
    while (Impl::FfsFindNextFile (nullptr, EFI_FV_FILETYPE_ALL, Volume, &File) == EFI_SUCCESS) {
      EFI_FV_FILE_INFO2  Info;
      if (Impl::FfsGetFileInfo2 (File, &Info) != EFI_SUCCESS ||
          (Info.FileType != EFI_FV_FILETYPE_PEIM && Info.FileType != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) ||
          IsDone (static_cast<const uint8_t *> (File))) {
        continue;
      }
      PeimSections  Sections;
      std::string   Why;
      if (!ReadSections (static_cast<const uint8_t *> (Info.Buffer), Info.BufferSize, Sections)) {
        Why = "damaged sections";
      } else if (EvaluateDepex (Sections.Depex, Sections.DepexSize, Installed) < 0) {
        Why = "malformed dependency expression";
      } else {
        Why = "dependency expression never satisfied";
      }
      NotDispatched.push_back ((Sections.UiName.empty () ? GuidText (Info.FileName) : Sections.UiName) + ": " + Why);
    }
  }
  return Done;
}

}  // namespace emu
