// The target's boot loader: BMI requests on pipe 0 (each at its exact
// size), responses on pipe 1 after the answer latency, memory written as
// plain bytes (a compressed stream is stored as it comes: the model does not
// decompress), the OTP run by execute, and done starting the firmware only
// when image, board data and its flag are in place.
#include "AthChip.h"
#include "AthFirmwareGenerator.h"

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

// Each request enters at BootLoaderRequest, which logs it in Bmi, checks it and acts on Target,
// the byte array standing for target memory. Replies go through BootLoaderAnswer, which delivers
// them at once or queues them in BmiAnswers until RunBmiAnswers finds them due on the virtual
// clock. A request with a wrong size or range is reported through Violation and gets no reply.
// StartFirmware compares Target with the expected files, so all writes must precede done.
constexpr uint32_t  kBmiDone             = 1;
constexpr uint32_t  kBmiReadMemory       = 2;
constexpr uint32_t  kBmiWriteMemory      = 3;
constexpr uint32_t  kBmiExecute          = 4;
constexpr uint32_t  kBmiGetTargetInfo    = 8;
constexpr uint32_t  kBmiStreamStart      = 13;
constexpr uint32_t  kBmiCompressedData   = 14;
constexpr unsigned  kResponsePipe        = 1;

// Yields 0 when fewer than four bytes remain, so an empty request reads as command 0 and ends in
// the default branch.
uint32_t
Word (const std::vector<uint8_t> &Data, size_t Offset)
{
  uint32_t  Value = 0;
  if (Offset + 4 <= Data.size ()) {
    std::memcpy (&Value, &Data[Offset], 4);
  }
  return Value;
}

}  // namespace

bool
AthChip::TargetHolds (uint32_t Address, const std::vector<uint8_t> &Bytes) const
{
  // The 64-bit sum cannot wrap (0xFFFFFFF0 + 0x20 stays above the limit), and it is tested before
  // memcmp touches Target.
  return ((uint64_t)Address + Bytes.size () <= kTargetMemorySize) && (std::memcmp (&Target[Address], Bytes.data (), Bytes.size ()) == 0);
}

void
AthChip::BootLoaderAnswer (const std::vector<uint8_t> &Full)
{
  if (BmiNeverAnswers) {
    return;
  }
  std::vector<uint8_t>  Data  = Full;
  // A scripted short answer is used once per entry and can only cut: an entry of 8 trims the
  // 12-byte target info to 8, an entry of 20 leaves it whole.
  auto                  Short = BmiShortAnswers.find (BmiAnswering);
  if (Short != BmiShortAnswers.end ()) {
    Data.resize (std::min (Data.size (), Short->second));
    BmiShortAnswers.erase (Short);
  }
  if (BmiLatencyNs == 0) {
    Deliver (kResponsePipe, Data);
    return;
  }
  BmiAnswers.push_back ({ fw::VirtualClock::Instance ().NowNs () + BmiLatencyNs, Data });
}

void
AthChip::RunBmiAnswers (uint64_t NowNs)
{
  while (!BmiAnswers.empty () && (BmiAnswers.front ().DueNs <= NowNs)) {
    // Copied first, because pop_front destroys the entry.
    std::vector<uint8_t>  Data = BmiAnswers.front ().Data;
    BmiAnswers.pop_front ();
    Deliver (kResponsePipe, Data);
  }
}

void
AthChip::BootLoaderRequest (const std::vector<uint8_t> &Data)
{
  uint32_t    Command = Word (Data, 0);
  BmiRequest  Logged { Command, Word (Data, 4), 0, Data.size () };
  // Set before any branch, since BootLoaderAnswer looks up short answers by this command.
  BmiAnswering = Command;
  auto        Expect  = [&] (size_t Size, const char *Name) {
    if (Data.size () != Size) {
      Violation (std::string ("BMI ") + Name + " of " + std::to_string (Data.size ()) + " bytes, not " + std::to_string (Size));
      return false;
    }
    return true;
  };
  auto  InMemory = [&] (uint32_t Address, size_t Length, const char *Name) {
    if ((uint64_t)Address + Length > kTargetMemorySize) {
      Violation (std::string ("BMI ") + Name + " outside target memory");
      return false;
    }
    return true;
  };

  switch (Command) {
    case kBmiDone:
      Bmi.push_back (Logged);
      // The size test comes first so that Data[4] exists; a nonzero byte there starts nothing and
      // reports nothing.
      if (Expect (5, "done") && (Data[4] == 0)) {
        StartFirmware ();
      }
      return;
    case kBmiReadMemory: {
      Logged.Length = Word (Data, 8);
      // Logged before the checks, so refused requests show up in Bmi too.
      Bmi.push_back (Logged);
      if (!Expect (12, "read memory")) {
        return;
      }
      if ((Logged.Length == 0) || (Logged.Length > 256)) {
        Violation ("BMI read memory of " + std::to_string (Logged.Length) + " bytes");
        return;
      }
      if (InMemory (Logged.Address, Logged.Length, "read memory")) {
        BootLoaderAnswer (std::vector<uint8_t> (Target.begin () + Logged.Address, Target.begin () + Logged.Address + Logged.Length));
      }
      return;
    }
    case kBmiWriteMemory: {
      Logged.Length = Word (Data, 8);
      Bmi.push_back (Logged);
      // Bounding the length first also keeps 12 + Length from wrapping below; the largest write,
      // 244, makes a 256-byte request.
      if ((Logged.Length == 0) || (Logged.Length > 244) || ((Logged.Length % 4) != 0)) {
        Violation ("BMI write memory of " + std::to_string (Logged.Length) + " bytes");
        return;
      }
      if (Expect (12 + Logged.Length, "write memory") && InMemory (Logged.Address, Logged.Length, "write memory")) {
        std::memcpy (&Target[Logged.Address], &Data[12], Logged.Length);
      }
      return;
    }
    case kBmiExecute:
      Bmi.push_back (Logged);
      if (Expect (12, "execute")) {
        // Only the load address with the OTP image intact counts as a run, yet the host gets four
        // zero bytes either way.
        if ((Logged.Address == kLoadAddress) && TargetHolds (kLoadAddress, AthFirmware ().Otp)) {
          OtpRuns++;
        }
        BootLoaderAnswer ({ 0, 0, 0, 0 });
      }
      return;
    case kBmiGetTargetInfo:
      Bmi.push_back (Logged);
      if (Expect (8, "get target info")) {
        std::vector<uint8_t>  Info (12);
        uint32_t              Words[3] = { 12, TargetVersion, TargetType };
        std::memcpy (Info.data (), Words, 12);
        BootLoaderAnswer (Info);
      }
      return;
    case kBmiStreamStart:
      Bmi.push_back (Logged);
      if (Expect (8, "stream start")) {
        StreamAddress = Logged.Address;
      }
      return;
    case kBmiCompressedData: {
      // This request carries its length where others carry an address, so the logged address comes
      // from the stream.
      Logged.Address = StreamAddress;
      Logged.Length  = Word (Data, 4);
      Bmi.push_back (Logged);
      if ((Logged.Length == 0) || (Logged.Length > 248)) {
        Violation ("BMI compressed data of " + std::to_string (Logged.Length) + " bytes");
        return;
      }
      // Address 0 means no stream, so a stream started at 0 is refused here as well.
      if (StreamAddress == 0) {
        Violation ("BMI compressed data without a stream");
        return;
      }
      if (Expect (8 + Logged.Length, "compressed data") && InMemory (StreamAddress, Logged.Length, "compressed data")) {
        std::memcpy (&Target[StreamAddress], &Data[8], Logged.Length);
        // Chunks land end to end: from 0x1000, a chunk of 248 bytes moves the next to 0x10F8. A
        // refused chunk does not advance it.
        StreamAddress += Logged.Length;
      }
      return;
    }
    default:
      Bmi.push_back (Logged);
      Violation ("BMI command " + std::to_string (Command) + " unknown");
      return;
  }
}

void
AthChip::StartFirmware ()
{
  const AthFirmwareFiles  &Files   = AthFirmware ();
  // The host must have stored the board data's address in this word of target memory.
  uint32_t                Board    = TargetWord (kHostInterest + 0x54);
  // A firmware that starts knows no devices, peers or keys.
  VdevTable.clear ();
  PeerTable.clear ();
  KeyTable.clear ();
  bool                    Intact   = TargetHolds (kLoadAddress, Files.Firmware);
  bool                    Flagged  = TargetWord (kHostInterest + 0x58) == 1;
  bool                    HasBoard = TargetHolds (Board, Files.BoardData);
  if (!Intact || !Flagged || !HasBoard) {
    // The device, peer and key tables are already empty by now, even though no firmware starts.
    Indicator |= 0x1;      // the target crashed
    return;
  }

  FirmwareStarts++;
  Running = true;
  // Endpoint 0 is set up again before the ready message goes out on it, and numbering resumes at
  // 1.
  Endpoints.clear ();
  Endpoints[0].Service = 1;
  NextEndpoint = 1;
  Commands.clear ();
  Chunks.clear ();
  // Ready: message id 1, credit count, credit size, then bytes the host ignores.
  SendHtc (0, { 1, 0, (uint8_t)HtcCreditCount, (uint8_t)(HtcCreditCount >> 8), (uint8_t)HtcCreditSize, (uint8_t)(HtcCreditSize >> 8), 9, 0 });
}

}  // namespace fwemu
