/** @file
  The data eyes behind the DDR I/O's byte lanes, hidden from firmware,
  which finds them only through the lanes' samples and the test engine's
  errors.

  Read side.  Each rank and byte lane has a hidden read-strobe arrival
  (the start of its one-clock preamble), in 64ths of a clock on the scale
  of the receive window: the window of a rank's byte lane opens at

      64 x (round-trip latency - I/O latency) + receive-enable delay

  (0x4020 + 0x400 x ch, 8 bits a rank; 0x4024 + 0x400 x ch, 4 bits a rank;
  the lane's read rank register bits 0-8).  In receive-enable mode (the
  lane's 0x70 bit 6) every test run leaves the lane's sample register +0x60
  at 0x3F while the window opens in the clock after the preamble and at
  0x05 before it, in the preamble and after; a lane can be stuck high.
  Reads pass only while the window opens within the preamble.
**/
#ifndef EMU_DEVICES_EYE_MODEL_H_
#define EMU_DEVICES_EYE_MODEL_H_

#include <Devices/McTestEngine.h>

namespace emu {

class EyeModel : public TestEngineEye {
public:
  EyeModel (McRegisters &Mc, McTestEngine &Engine) : mMc (Mc) { Engine.SetEye (this); }

  static constexpr unsigned kLanes = 9;

  void SetArrival (unsigned Channel, unsigned Rank, unsigned Byte, int Codes) { mArrival[Channel & 1][Rank & 3][Byte % kLanes] = Codes; }
  int  Arrival (unsigned Channel, unsigned Rank, unsigned Byte) const { return mArrival[Channel & 1][Rank & 3][Byte % kLanes]; }
  void StickHigh (unsigned Channel, unsigned Byte) { mStuckHigh[Channel & 1] |= (uint16_t)(1u << (Byte % kLanes)); }

  /// Where the programmed receive window of a rank's byte lane opens.
  int WindowOpen (unsigned Channel, unsigned Rank, unsigned Byte) const;

  void     Ran (unsigned Channel, unsigned Rank) override;
  uint16_t ReadErrors (unsigned Channel, unsigned Rank) override;

  unsigned Lanes = 8;

private:
  McRegisters  &mMc;
  int          mArrival[2][4][kLanes] = {};
  uint16_t     mStuckHigh[2] = { 0, 0 };
};

}  // namespace emu

#endif
