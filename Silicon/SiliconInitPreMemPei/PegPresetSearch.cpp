/** @file
  Gen3 transmitter presets: the pre-cursor, cursor and post-cursor
  coefficients of the ten standard presets for a lane's full swing.
**/
#include "SaPcieLink.h"

namespace {

//
// Pre- and post-cursor of presets P0-P9, in thousandths of the full swing.
//
struct PRESET_RATIO {
  UINT16  Pre, Post;
};

CONST PRESET_RATIO  mPresetRatios[10] = {
  { 0, 250 }, { 0, 167 }, { 0, 200 }, { 0, 125 }, { 0, 0 },
  { 100, 0 }, { 125, 0 }, { 100, 200 }, { 125, 125 }, { 166, 0 },
};

CONST PRESET_RATIO  mOtherPresetRatio = { 100, 200 };

UINT8
ScaleRounded (
  IN UINT8   FullSwing,
  IN UINT16  Ratio
  )
{
  UINT32  Product = (UINT32)FullSwing * Ratio;
  UINT32  Value   = Product / 1000;

  if (Product % 1000 > 499) {
    Value++;
  }
  return (UINT8)Value;
}

}  // namespace

VOID
EFIAPI
ComputePresetCoefficients (
  IN  UINT8  Preset,
  IN  UINT8  FullSwing,
  OUT UINT8  *Pre,
  OUT UINT8  *Cursor,
  OUT UINT8  *Post
  )
{
  CONST PRESET_RATIO  *Ratio = (Preset < 10) ? &mPresetRatios[Preset] : &mOtherPresetRatio;

  *Pre    = ScaleRounded (FullSwing, Ratio->Pre);
  *Post   = ScaleRounded (FullSwing, Ratio->Post);
  *Cursor = (UINT8)(FullSwing - *Pre - *Post);
}
