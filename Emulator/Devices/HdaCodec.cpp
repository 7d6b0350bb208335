/** @file
  HD Audio codec model.
**/
#include <Devices/HdaCodec.h>

namespace emu {

// Matches only the low 20 bits, so the address bits above them are ignored. Without AnswersIds the
// two ID verbs return false, although Response is filled in.
bool
HdaCodec::Execute (uint32_t Verb, uint32_t &Response)
{
  mVerbs.push_back (Verb);
  switch (Verb & 0xFFFFF) {
    case 0xF0000:
      Response = ((uint32_t)mVendorId << 16) | mDeviceId;
      return AnswersIds;
    case 0xF0002:
      Response = 0x00100000u | ((uint32_t)mRevision << 8) | 0x01;
      return AnswersIds;
    case 0xF0016:
      Response = mLinkCaps;
      return true;
    case 0xF3700:
      Response = 1u << mFrequency;
      return true;
    default:
      Response = 0;
      return true;
  }
}

void
HdaCodec::LinkFrequencyChanged (unsigned Frequency)
{
  // An unsupported frequency leaves the old one in place.
  if (FollowsLink && (Frequency < 5) && ((mLinkCaps & (1u << Frequency)) != 0)) {
    mFrequency = Frequency;
  }
}

}  // namespace emu
