/** @file
  The board's embedded controller at ports 0x62/0x66.
**/
#include <Devices/EmbeddedController.h>

namespace emu {

namespace {

constexpr uint8_t  kOutputFull = 0x01;
constexpr uint8_t  kInputFull  = 0x02;

}  // namespace

void
EmbeddedController::Attach (Machine &M)
{
  Device::Attach (M);
  M.MapIo (0x66, 1, "ec-command",
    [this] (uint64_t, unsigned) -> uint64_t { return Status (); },
    [this] (uint64_t, unsigned, uint64_t Value) { Write (true, (uint8_t)Value); });
  M.MapIo (0x62, 1, "ec-data",
    [this] (uint64_t, unsigned) -> uint64_t {
      // Reading an empty port returns the last byte again and records no event.
      uint8_t  Byte = mOutput;
      if (mOutputFull) {
        mEvents.push_back ({ Kind::Read, Byte });
      }
      mOutputFull = false;
      return Byte;
    },
    [this] (uint64_t, unsigned, uint64_t Value) { Write (false, (uint8_t)Value); });
}

// Each status read moves the model one step. With BusyPolls 2 and AnswerPolls 1, the first read
// after a command shows input full, the next two show 0 and the fourth shows output full.
uint8_t
EmbeddedController::Status ()
{
  mStatusReads++;
  // A silent controller looks permanently busy, and its writes are dropped unrecorded.
  if (Silent) {
    return kInputFull;
  }

  if (mBusy > 0) {
    mBusy--;
  } else if (mAnswerPending) {
    if (mAnswerIn > 0) {
      mAnswerIn--;
    } else {
      mOutput        = mAnswer;
      mOutputFull    = true;
      mAnswerPending = false;
    }
  }

  return (uint8_t)((mBusy > 0 ? kInputFull : 0) | (mOutputFull ? kOutputFull : 0));
}

void
EmbeddedController::Write (bool IsCommand, uint8_t Byte)
{
  if (Silent) {
    return;
  }

  mEvents.push_back ({ IsCommand ? Kind::Command : Kind::Data, Byte });
  // Data bytes also make the controller busy, but only the commands 0xB0 to 0xB6 queue an answer.
  // A new one replaces an answer still waiting.
  mBusy = BusyPolls;
  if (!IsCommand) {
    return;
  }

  if (Byte == 0xB0) {
    mAnswer = Capability;
  } else if (Byte >= 0xB1 && Byte <= 0xB6) {
    mAnswer = StatusByte;
  } else {
    return;
  }

  mAnswerPending = true;
  mAnswerIn      = AnswerPolls;
}

}  // namespace emu
