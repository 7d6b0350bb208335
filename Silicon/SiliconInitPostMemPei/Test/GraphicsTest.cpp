/** @file
  The graphics hand-off through the module's entry on the PEI core, with
  the outside graphics module's PPI stand-in and the integrated graphics
  device's aperture: the stall PPI and the callback, the graphics
  information HOB, the boot logo drawn centred with the mode's scan-line
  stride (compared with an independent decode of each BMP fixture), and
  BMPs that lie about their palette, offset or size.
**/
#include "SaTestBed.h"
#include "SystemAgent.h"

#include <BmpFixtures.h>
#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>
#include <Guid/GraphicsInfoHob.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <PeiStandIns.h>
#include <Ppi/Stall.h>


#include <algorithm>

using namespace satest;

namespace {

constexpr uint32_t  kGtt          = 0xA1000000;
constexpr uint32_t  kGmadr        = 0xC0000000;
constexpr uint32_t  kPeimConfig   = 0x00ABCDE0;

class GraphicsRig {
public:
  explicit GraphicsRig (bool WithIgd = true)
    : M (S.Bed.Machine)
  {
    M.Add<emu::HostBridgeWindows> ();
    if (WithIgd) {
      Gfx = &M.Add<emu::Igd> ();
    } else {
      // Bit 4 of host bridge register 0x54 (DEVEN) enables device 2, the graphics device. It is
      // cleared before ApplyDevenPresence so that the machine is brought in line with the new
      // value. Gfx stays null on this path, so Pixel must not be called.
      auto  *Host = M.FindPciFunction (0, 0, 0);
      Host->Set32 (0x54, Host->Get32 (0x54) & ~0x10u);
      emu::ApplyDevenPresence (M);
    }
    Put<uint32_t> (GraphicsEarly, 0x20, kGtt);
    Put<uint32_t> (GraphicsEarly, 0x28, kGmadr);
    Put<uint32_t> (Graphics, 0x1C, 1u << 6);
    Put<uint32_t> (Graphics, 0x28, kPeimConfig);
    // The dword written at 0x1C covers this byte too, so this store has to come after it. Together
    // they leave 0x0000FF40 there.
    Graphics[0x1D] = 0xFF;
  }

  // The policy block carries a 32-bit address and a size, not the image, so the rig keeps its own
  // copy alive in Logo. Call this before Boot. An empty image gives address 0 and size 0.
  void SetLogo (const std::vector<uint8_t> &Bmp)
  {
    Logo = Bmp;
    Put<uint32_t> (Graphics, 0x20, Logo.empty () ? 0 : (uint32_t)(uintptr_t)Logo.data ());
    Put<uint32_t> (Graphics, 0x24, (uint32_t)Logo.size ());
  }

  /// The sequence, then the outside graphics module.
  void Boot ()
  {
    S.Boot ({ { gGraphicsEarlyBlockGuid, GraphicsEarly } }, { { gGraphicsBlockGuid, Graphics } });
    // A fatal assertion inside S.Boot returns only from that function, so its failure has to be
    // asked for here before going on to the outside module.
    if (!HasFatalFailure ()) {
      Outside.Install (S.Bed.Core);
      ASSERT_FALSE (S.Bed.Core.LastHostRun.Escaped) << S.Bed.Core.LastHostRun.Reason;
    }
  }

  // The rig is not a testing::Test, so the check is forwarded. It answers for the whole running
  // test, not for this rig alone.
  static bool HasFatalFailure () { return testing::Test::HasFatalFailure (); }

  /// The frame buffer's pixel (X, Y), 0x00RRGGBB.
  uint32_t Pixel (uint32_t X, uint32_t Y) const
  {
    // Rows are PixelsPerScanLine apart, not HorizontalResolution. With 16 pixels per scan line,
    // pixel (3, 2) lies 4 * (2 * 16 + 3) = 140 bytes past the frame buffer's start.
    return Gfx->Aperture32 (Outside.FrameBufferOffset + 4ull * (Y * Outside.Info.PixelsPerScanLine + X));
  }

  // S must stay declared before M: members are initialised in declaration order, and M is bound to
  // the machine inside S.
  SaBed                 S;
  emu::Machine          &M;
  emu::Igd              *Gfx = nullptr;
  emu::GraphicsStandIn  Outside;
  std::vector<uint8_t>  Graphics      = Block (GRAPHICS_BLOCK_SIZE);
  std::vector<uint8_t>  GraphicsEarly = Block (GRAPHICS_EARLY_BLOCK_SIZE);
  std::vector<uint8_t>  Logo;
};

/// The fixture's pixels drawn centred on the mode, everything else black.
void ExpectLogo (const GraphicsRig &R, const BmpFixture &F)
{
  const auto  &Info = R.Outside.Info;
  // Division rounds down, so an odd leftover column goes to the right: a 13-wide logo on a 64-wide
  // mode starts at (64 - 13) / 2 = 25. The logo must fit the mode, or the unsigned subtraction
  // wraps.
  uint32_t    Left  = (Info.HorizontalResolution - F.Width) / 2;
  uint32_t    Top   = (Info.VerticalResolution - F.Height) / 2;
  unsigned    Wrong = 0;
  for (uint32_t Y = 0; Y < Info.VerticalResolution; Y++) {
    // Running to PixelsPerScanLine takes in the padding past the visible width, which must stay
    // black as well.
    for (uint32_t X = 0; X < Info.PixelsPerScanLine; X++) {
      bool      Inside   = X >= Left && X < Left + F.Width && Y >= Top && Y < Top + F.Height;
      uint32_t  Expected = Inside ? F.Pixels[(Y - Top) * F.Width + (X - Left)] : 0;
      // Wrong goes up on mismatches only, and just the first five are printed. The total still
      // decides the result below.
      if (R.Pixel (X, Y) != Expected && Wrong++ < 5) {
        ADD_FAILURE () << "pixel (" << X << ", " << Y << ") " << std::hex << R.Pixel (X, Y) << " expected " << Expected;
      }
    }
  }
  EXPECT_EQ (Wrong, 0u);
}

/// Stall PPIs installed: the core's, and the module's when it hands off.
unsigned StallPpis (GraphicsRig &R)
{
  unsigned  Count = 0;
  // Count doubles as the instance index to look up, so the first index without a PPI equals the
  // number installed.
  while (R.S.Bed.Core.LocatePpi (gEfiPeiStallPpiGuid, Count) != nullptr) {
    Count++;
  }
  return Count;
}

bool NothingDrawn (const GraphicsRig &R)
{
  for (uint32_t Y = 0; Y < R.Outside.Info.VerticalResolution; Y++) {
    for (uint32_t X = 0; X < R.Outside.Info.PixelsPerScanLine; X++) {
      if (R.Pixel (X, Y) != 0) {
        return false;
      }
    }
  }
  return true;
}

// Bmp is taken by value, so the shared fixture stays unchanged and calls can be nested. The low
// Width bytes of Value are stored, little-endian: a Width of 2 at offset 28 sets the bit depth and
// leaves the compression field at 30 alone.
std::vector<uint8_t> Patched (std::vector<uint8_t> Bmp, size_t Offset, uint32_t Value, unsigned Width = 4)
{
  std::memcpy (&Bmp[Offset], &Value, Width);
  return Bmp;
}

}  // namespace

TEST (GraphicsHandOff, NothingWithoutTheOption)
{
  GraphicsRig  R;
  // This clears the whole dword, the option bit and the 0xFF byte at 0x1D together.
  Put<uint32_t> (R.Graphics, 0x1C, 0);
  R.Boot ();
  EXPECT_EQ (StallPpis (R), 1u);                             // the core's own only
  EXPECT_TRUE (R.Outside.InitArguments.empty ());
  EXPECT_TRUE (R.S.Hobs (gEfiGraphicsInfoHobGuid).empty ());
}

TEST (GraphicsHandOff, ModeHobAndLogo)
{
  const auto  &Fixtures = BmpFixtures ();
  for (const BmpFixture &F : Fixtures) {
    SCOPED_TRACE (F.Name);
    GraphicsRig  R;
    R.SetLogo (F.Bytes);
    R.Boot ();

    // The outside module was started with the policy's configuration, and
    // the mode it set is published.
    EXPECT_EQ (R.Outside.InitArguments, std::vector<uint32_t> ({ kPeimConfig }));
    auto  Hobs = R.S.Hobs (gEfiGraphicsInfoHobGuid);
    ASSERT_EQ (Hobs.size (), 1u);
    EFI_PEI_GRAPHICS_INFO_HOB  Info;
    std::memcpy (&Info, Hobs[0].data (), sizeof (Info));
    EXPECT_EQ (Info.FrameBufferBase, kGmadr + R.Outside.FrameBufferOffset);
    EXPECT_EQ (Info.FrameBufferSize, 80u * 48 * 4);
    EXPECT_EQ (std::memcmp (&Info.GraphicsMode, &R.Outside.Info, sizeof (Info.GraphicsMode)), 0);

    ExpectLogo (R, F);

    // The device was mapped for the callback and its decode is off again.
    EXPECT_EQ (R.M.FindPciFunction (0, 2, 0)->Get16 (0x04) & 7, 0);
    std::vector<uint32_t>  Codes;
    for (const auto &P : R.M.PostCodes ()) Codes.push_back (P.Value);
    const std::vector<uint32_t>  HandOff = { 0x04, 0x05, 0x06, 0x07, 0x08, 0x0F };
    // The six codes must appear next to each other and in this order; other codes may come before
    // or after them.
    EXPECT_NE (std::search (Codes.begin (), Codes.end (), HandOff.begin (), HandOff.end ()), Codes.end ());
    EXPECT_EQ (StallPpis (R), 2u);
  }
}

TEST (GraphicsHandOff, LogoLargerThanTheModeIsNotDrawn)
{
  GraphicsRig  R;
  R.Outside.Info.HorizontalResolution = 12;                  // the 13-wide fixture does not fit
  R.Outside.Info.VerticalResolution   = 10;
  // The 13-wide logo would fit the 16-pixel scan line but not the 12 visible pixels, so the limit
  // tested is the resolution, not the stride.
  R.Outside.Info.PixelsPerScanLine    = 16;
  R.SetLogo (BmpFixtures ()[0].Bytes);
  R.Boot ();
  EXPECT_EQ (R.S.Hobs (gEfiGraphicsInfoHobGuid).size (), 1u);
  EXPECT_TRUE (NothingDrawn (R));
}

TEST (GraphicsHandOff, NoIgdNoCallback)
{
  GraphicsRig  R (false);
  R.SetLogo (BmpFixtures ()[0].Bytes);
  R.Boot ();
  // The stall PPI does not depend on the graphics device: the module still adds its own to the
  // core's, and only the callback's work is absent.
  EXPECT_EQ (StallPpis (R), 2u);
  EXPECT_TRUE (R.Outside.InitArguments.empty ());
  EXPECT_TRUE (R.S.Hobs (gEfiGraphicsInfoHobGuid).empty ());
}

TEST (GraphicsHandOff, BadBmps)
{
  const auto  &F8  = BmpFixtures ()[2];                      // 8-bit, 7 x 6, 1024-byte palette
  const auto  &F24 = BmpFixtures ()[3];                      // 24-bit, 5 x 3
  struct Case {
    const char            *Name;
    std::vector<uint8_t>  Bmp;
    EFI_STATUS            Status;
  };
  // A 5-pixel row has 15 bytes padded to 16, so the byte cut off is only padding, and the image
  // must still be refused.
  std::vector<uint8_t>  Truncated (F24.Bytes.begin (), F24.Bytes.end () - 1);
  // Two cases target 32-bit wrap. 0x10000 x 0x10000 at 24 bits needs 0x30000 * 0x10000 bytes,
  // whose low 32 bits are 0. 0x8000 x 0x8000 has rows that fit, 0xC0000000 bytes, but its 4-byte
  // output pixels need 0x100000000. Keep the order, since the hand-off loop below picks an entry
  // by index.
  const Case  Cases[] = {
    { "good", F24.Bytes, EFI_SUCCESS },
    { "shorter than the header", std::vector<uint8_t> (F24.Bytes.begin (), F24.Bytes.begin () + 0x35), EFI_INVALID_PARAMETER },
    { "offset below the header", Patched (F24.Bytes, 10, 0x20), EFI_INVALID_PARAMETER },
    { "palette of the wrong size", Patched (F8.Bytes, 10, 0x36 + 4 * 16), EFI_INVALID_PARAMETER },
    { "indexed without palette", Patched (F8.Bytes, 10, 0x36), EFI_INVALID_PARAMETER },
    { "rows overflow 32 bits", Patched (Patched (F24.Bytes, 18, 0x10000), 22, 0x10000), EFI_INVALID_PARAMETER },
    { "last row truncated", Truncated, EFI_INVALID_PARAMETER },
    { "height past the image", Patched (F24.Bytes, 22, 4), EFI_INVALID_PARAMETER },
    { "offset past the image", Patched (F24.Bytes, 10, 0x40), EFI_INVALID_PARAMETER },
    { "not BM", Patched (F24.Bytes, 0, 'B' | ('A' << 8), 2), EFI_UNSUPPORTED },
    { "compressed", Patched (F24.Bytes, 30, 1), EFI_UNSUPPORTED },
    { "header size", Patched (F24.Bytes, 14, 0x6C), EFI_UNSUPPORTED },
    { "16 bits", Patched (F24.Bytes, 28, 16, 2), EFI_UNSUPPORTED },
    { "too many pixels", Patched (Patched (F24.Bytes, 18, 0x8000), 22, 0x8000), EFI_UNSUPPORTED },
  };

  {
    GraphicsRig  R;
    R.Boot ();
    // ConvertBmpToBlt is called directly here, not through the module's entry, so the linked code
    // must first be pointed at this rig's core.
    SetPeiServicesTablePointer (R.S.Bed.Core.Services ());
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.Name);
      VOID        *Blt    = nullptr;
      UINTN       Size    = 0, Height = 0, Width = 0;
      // No case expects EFI_ABORTED, so a run that ends before the assignment cannot pass as a
      // result.
      EFI_STATUS  Status  = EFI_ABORTED;
      R.S.Bed.Core.RunHost ([&] { Status = ConvertBmpToBlt (C.Bmp.data (), C.Bmp.size (), &Blt, &Size, &Height, &Width); });
      EXPECT_EQ (Status, C.Status);
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ (Size, 5u * 3 * 4);
        EXPECT_EQ (std::memcmp (Blt, F24.Pixels.data (), Size), 0);
      }
    }

    // A caller's buffer that is too small gets the size needed.
    {
      // 14 pixels are 56 bytes, one pixel short of the 5 * 3 * 4 = 60 needed. A non-null Blt marks
      // the buffer as the caller's, unlike the null one in the cases above.
      std::vector<uint32_t>  Small (14);
      VOID                   *Blt  = Small.data ();
      UINTN                  Size  = Small.size () * 4, Height = 0, Width = 0;
      EFI_STATUS             Status = EFI_ABORTED;
      R.S.Bed.Core.RunHost ([&] {
        Status = ConvertBmpToBlt (F24.Bytes.data (), F24.Bytes.size (), &Blt, &Size, &Height, &Width);
      });
      EXPECT_EQ (Status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ (Size, 60u);
    }
  }

  // Through the hand-off: a lying logo draws nothing, the HOB stays.
  for (const std::vector<uint8_t> *Bad : std::vector<const std::vector<uint8_t> *> { &Truncated, &Cases[7].Bmp }) {
    // Each bad logo gets a fresh rig, so its aperture and HOB list hold nothing from the boot
    // before. Cases[7] is the image whose height runs past its data.
    GraphicsRig  Rig;
    Rig.SetLogo (*Bad);
    Rig.Boot ();
    EXPECT_EQ (Rig.S.Hobs (gEfiGraphicsInfoHobGuid).size (), 1u);
    EXPECT_TRUE (NothingDrawn (Rig));
  }
}
