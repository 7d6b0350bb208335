/** @file
  Fuzz target of the boot logo the graphics policy points at (a BMP read
  from flash), through the module's graphics hand-off (i686, as the module
  runs): the hand-off registered as the module's sequence registers it,
  then the outside graphics module's PPI, whose notification decodes the
  logo and draws it into the frame buffer in the integrated graphics
  device's aperture.

  Input: byte 0 the mode's width (1-80 pixels), byte 1 its height (1-60),
  byte 2 the scan line's extra pixels (0-15); the rest is the logo, which
  ends where an inaccessible page begins (a read past it stops the run).
  Promise checked: every pixel the module draws lies inside the frame,
  in a visible column of a visible line, with its reserved byte clear.
**/
#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>
#include <Machine/Machine.h>
#include <PeiCore.h>
#include <PeiStandIns.h>

#include <Library/PeiServicesTablePointerLib.h>

#include "SystemAgent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <FuzzPromise.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t  kGtt        = 0xA1000000;
constexpr uint32_t  kGmadr      = 0xC0000000;
constexpr uint32_t  kPeimConfig = 0x00ABCDE0;

struct Platform {
  std::unique_ptr<emu::Machine>  Machine = MakeMachine ();
  emu::Igd                       &Gfx    = Add ();

  static std::unique_ptr<emu::Machine> MakeMachine ()
  {
    auto  M = emu::BuildMachine ();
    emu::MachineInstallHostOps (*M);
    return M;
  }

  emu::Igd &Add ()
  {
    Machine->Add<emu::HostBridgeWindows> ();
    return Machine->Add<emu::Igd> ();
  }
};

Platform &
ThePlatform ()
{
  static Platform  P;
  return P;
}

emu::PeiCoreConfig
SmallCore ()
{
  emu::PeiCoreConfig  Config;
  Config.HobSpaceBytes      = 64 * 1024;
  Config.TemporaryPageBytes = 256 * 1024;
  return Config;
}

/// Bytes placed so that they end at an inaccessible page.
class GuardedLogo {
public:
  GuardedLogo (const uint8_t *Bytes, size_t Size)
  {
    const size_t  Page = (size_t)sysconf (_SC_PAGESIZE);
    mLength = ((Size + Page - 1) / Page + 1) * Page;
    void  *At = mmap (nullptr, mLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (At == MAP_FAILED) {
      std::abort ();
    }
    mBase  = static_cast<uint8_t *> (At);
    mStart = mBase + (mLength - Page) - Size;
    std::memcpy (mStart, Bytes, Size);
    mprotect (mBase + mLength - Page, Page, PROT_NONE);
  }

  ~GuardedLogo () { munmap (mBase, mLength); }
  GuardedLogo (const GuardedLogo &)            = delete;
  GuardedLogo &operator= (const GuardedLogo &) = delete;

  uint8_t *Start () const { return mStart; }

private:
  uint8_t  *mBase  = nullptr;
  uint8_t  *mStart = nullptr;
  size_t   mLength = 0;
};

template <typename T>
void
Put (std::vector<uint8_t> &Bytes, size_t Offset, T Value)
{
  std::memcpy (&Bytes.at (Offset), &Value, sizeof (T));
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 3) {
    return 0;
  }

  Platform      &P = ThePlatform ();
  P.Machine->RestartPollGuard ();        // the machine outlives each input
  emu::PeiCore  Core (P.Machine.get (), SmallCore ());
  SetPeiServicesTablePointer (Core.Services ());
  P.Gfx.ClearAperture ();

  emu::GraphicsStandIn  Outside;
  Outside.Info.HorizontalResolution = 1 + Data[0] % 80;
  Outside.Info.VerticalResolution   = 1 + Data[1] % 60;
  Outside.Info.PixelsPerScanLine    = Outside.Info.HorizontalResolution + Data[2] % 16;
  const uint64_t  Frame      = Outside.FrameBufferOffset;
  const uint64_t  FrameBytes = 4ull * Outside.Info.PixelsPerScanLine * Outside.Info.VerticalResolution;

  // The logo ends where an inaccessible page begins: a read past it stops
  // the run (the i686 trees have no AddressSanitizer to catch it).
  GuardedLogo  Logo (Data + 3, Size - 3);

  std::vector<uint8_t>  Graphics (0x40, 0), Early (0x40, 0);
  Put<uint32_t> (Early, GRAPHICS_EARLY_GTTMMADR, kGtt);
  Put<uint32_t> (Early, GRAPHICS_EARLY_GMADR, kGmadr);
  Put<uint32_t> (Graphics, BLOCK_OPTIONS, GRAPHICS_HAND_OFF);
  Put<uint32_t> (Graphics, GRAPHICS_PEIM_CONFIG, kPeimConfig);
  Put<uint32_t> (Graphics, GRAPHICS_LOGO, (uint32_t)(uintptr_t)Logo.Start ());
  Put<uint32_t> (Graphics, GRAPHICS_LOGO_SIZE, (uint32_t)(Size - 3));

  RegisterGraphicsHandOff (Graphics.data (), Early.data ());
  Outside.Install (Core);
  Require (!Core.LastHostRun.Escaped);

  auto  Drawn = P.Gfx.ApertureWrites ();
  if (fw::fuzz::BreakModule () && !Drawn.empty ()) {
    // The fault shown by the promise test: a row drawn one line past the frame.
    Drawn[Frame + FrameBytes] = 0;
  }
  for (const auto &[Offset, Value] : Drawn) {
    Require (Offset >= Frame && Offset + 4 <= Frame + FrameBytes);
    Require ((Offset - Frame) % 4 == 0);
    Require (((Offset - Frame) / 4) % Outside.Info.PixelsPerScanLine < Outside.Info.HorizontalResolution);
    Require ((Value >> 24) == 0);
  }
  Require (Drawn.size () <= (size_t)Outside.Info.HorizontalResolution * Outside.Info.VerticalResolution);
  return 0;
}
