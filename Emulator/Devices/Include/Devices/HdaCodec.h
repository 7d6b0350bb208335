/** @file
  An HD Audio codec on one SDI line of the link.

  It answers the verbs firmware sends through the controller's immediate
  command interface (codec address in bits 28-31, node in bits 20-27):
    F0000  get parameter 0: vendor id << 16 | device id
    F0002  get parameter 2: revision id in bits 8-15 (stepping in 0-7)
    F0016  get parameter 0x16: the link frequencies it supports (bits 0-4)
    F3700  the frequency its link runs at, as one bit (bits 0-4)
  Every other verb answers 0.  Every verb it receives is recorded as
  received, so tests see the verb tables a codec was sent.

  When the controller moves the codec's link to another frequency, the
  codec follows when it supports it (and FollowsLink is set); otherwise it
  stays where it was.
**/
#ifndef EMU_DEVICES_HDA_CODEC_H_
#define EMU_DEVICES_HDA_CODEC_H_

#include <cstdint>
#include <vector>

namespace emu {

class HdaCodec {
public:
  HdaCodec (uint16_t VendorId, uint16_t DeviceId, uint8_t Revision, uint32_t LinkCaps, unsigned Frequency)
    : mVendorId (VendorId), mDeviceId (DeviceId), mRevision (Revision), mLinkCaps (LinkCaps), mFrequency (Frequency) {}

  /// One verb from the link; false when the codec gives no answer.
  bool Execute (uint32_t Verb, uint32_t &Response);
  /// The link now runs at Frequency (0-4).
  void LinkFrequencyChanged (unsigned Frequency);

  const std::vector<uint32_t> &Verbs () const { return mVerbs; }
  void     ClearVerbs () { mVerbs.clear (); }
  unsigned Frequency () const { return mFrequency; }

  bool  FollowsLink  = true;    ///< moves with the link when it supports the frequency
  bool  AnswersIds   = true;    ///< answers its id and revision parameters

private:
  uint16_t               mVendorId, mDeviceId;
  uint8_t                mRevision;
  uint32_t               mLinkCaps;
  unsigned               mFrequency;
  std::vector<uint32_t>  mVerbs;
};

}  // namespace emu

#endif
