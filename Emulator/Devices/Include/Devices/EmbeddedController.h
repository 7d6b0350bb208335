/** @file
  The board's embedded controller behind the ACPI EC ports:

    0x66  status (read): bit 0 output buffer full, bit 1 input buffer full;
          command (write)
    0x62  data: a write hands the controller a byte, a read takes the
          output byte (and clears output-full)

  The controller is slow: after each command or data write the input
  buffer stays full for BusyPolls status reads, and an answer appears in
  the output buffer only after AnswerPolls more status reads.  Command
  0xB0 answers the capability byte; commands 0xB1-0xB6 take the data
  bytes written after them and answer StatusByte.  Every command, data
  byte and byte read is recorded in order.  A silent controller keeps its
  input buffer full and never answers.
**/
#ifndef EMU_DEVICES_EMBEDDED_CONTROLLER_H_
#define EMU_DEVICES_EMBEDDED_CONTROLLER_H_

#include <Machine/Machine.h>

#include <vector>

namespace emu {

class EmbeddedController : public Device {
public:
  enum class Kind { Command, Data, Read };
  struct Event {
    Kind     What;
    uint8_t  Byte;
    bool operator== (const Event &Other) const { return What == Other.What && Byte == Other.Byte; }
  };

  EmbeddedController () : Device ("embedded-controller") {}
  void Attach (Machine &M) override;

  // Set-up.
  uint8_t   Capability  = 0x07;
  uint8_t   StatusByte  = 0x00;
  unsigned  BusyPolls   = 2;
  unsigned  AnswerPolls = 3;
  bool      Silent      = false;

  // What the firmware did.
  const std::vector<Event> &Events () const { return mEvents; }
  unsigned StatusReads () const { return mStatusReads; }

private:
  uint8_t Status ();
  void    Write (bool IsCommand, uint8_t Byte);

  std::vector<Event>  mEvents;
  unsigned            mStatusReads = 0;
  unsigned            mBusy = 0;          ///< status reads left with input-full
  unsigned            mAnswerIn = 0;      ///< status reads until the answer shows
  bool                mAnswerPending = false;
  bool                mOutputFull = false;
  uint8_t             mAnswer = 0;
  uint8_t             mOutput = 0;
};

}  // namespace emu

#endif
