/** @file
  The PCH's HD Audio controller (bus 0, device 31, function 3) with the
  codecs on its three SDI lines.

  Configuration space: command (0x04, memory space), the class bytes 0x09
  and 0x0A, BAR0 (64-bit, 16 KB) and the registers from 0x40 up are
  read-write.

  Registers behind BAR0 (any width):
    0x08  GCTL: bit 0 (CRST) leaves or enters link reset; the bit reads
          back the new state only after SettlePolls reads
    0x0C  WAKEEN (16-bit); 0x0E STATESTS (16-bit, write 1 to clear): once
          the link is out of reset, each present codec sets its SDI bit,
          seen from the SettlePolls-th read of STATESTS on; the display
          codec on SDI 2 is present only while the IGD's audio power well
          is on (its power-well status 0x45400 bits 0, 28 and 30)
    0x60  immediate command, 0x64 immediate response,
    0x68  immediate command status: writing bit 0 sends the command to the
          codec its bits 28-31 name; bit 0 (busy) clears after SettlePolls
          reads, with bit 1 (valid, write 1 to clear) set when a present
          codec answered
    0xC44, 0xC84  link control of link 0 (SDI 0 and 1) and link 1 (the
          display link, SDI 2): bits 0-3 frequency, bit 16 enable, bit 23
          active (follows bit 16 after SettlePolls reads); enabling a link
          moves its codecs to its frequency
  Everything else is plain storage.
**/
#ifndef EMU_DEVICES_PCH_HD_AUDIO_H_
#define EMU_DEVICES_PCH_HD_AUDIO_H_

#include <Devices/HdaCodec.h>
#include <Machine/Machine.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

namespace emu {

class Igd;

class PchHdAudio : public Device, public RegionHandler {
public:
  static constexpr uint64_t kBarSize = 0x4000;

  /// The controller; Display, when given, is the IGD whose audio power
  /// well decides whether the codec on SDI 2 is there.
  explicit PchHdAudio (bool Lp, const Igd *Display = nullptr);
  void Attach (Machine &M) override;

  /// Puts Codec on SDI line Sdi (0-2); it must outlive the model's use.
  void AttachCodec (unsigned Sdi, HdaCodec *Codec) { mCodecs.at (Sdi) = Codec; }
  PciFunction *Function () const { return mFunction.get (); }

  uint64_t Read (uint64_t Offset, unsigned Width) override;
  void     Write (uint64_t Offset, unsigned Width, uint64_t Value) override;

  /// A register as stored (no side effects).
  uint32_t Reg (uint32_t Offset) const;
  /// The link is held in reset (GCTL bit 0 last written 0).
  bool     InReset () const { return !mCrstTarget; }
  /// The frequency (bits 0-3) each time link 0 or 1 was enabled.
  const std::vector<unsigned> &LinkChanges (unsigned Link) const { return mLinkChanges.at (Link); }

  unsigned  SettlePolls = 2;

private:
  uint32_t ReadDword (uint32_t Offset);
  void     WriteDword (uint32_t Offset, uint32_t Value, uint32_t ByteMask);
  bool     CodecPresent (unsigned Sdi) const;
  void     StartCommand ();

  bool                                  mLp;
  const Igd                            *mDisplay;
  std::shared_ptr<PciFunction>          mFunction;
  std::map<uint32_t, uint32_t>          mRegs;
  std::array<HdaCodec *, 3>             mCodecs{};
  bool                                  mLinkUp = false;       ///< CRST as the link sees it
  bool                                  mCrstTarget = false;
  unsigned                              mCrstReads = 0;
  unsigned                              mStatestsReads = 0;
  uint16_t                              mAnnounced = 0;        ///< SDI bits raised since leaving reset
  unsigned                              mBusyReads = 0;
  std::array<unsigned, 2>               mLinkReads{};
  std::array<std::vector<unsigned>, 2>  mLinkChanges;
};

}  // namespace emu

#endif
