// Firmware side of the emulated Intel chip: the alive notification, answers
// to host commands as scripted, transmit responses for frames.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>
#include <IndustryStandard/IwlFirmwareApi.h>
#include <Protocol/IwlOpMode.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

void IwlChipFirmware::Reset ()
{
  // Scripts and records are the test's: they survive a chip reset.
}

// Boot in the loader calls this after it has set Booted, and the branches here and in Command
// depend on that name. Only a runtime boot touches the tables and starts the statistics timer;
// another image leaves both alone.
void IwlChipFirmware::Alive ()
{
  Chip.CountAlive ();
  // The runtime image starts with empty tables, so calibration results and contexts from an
  // earlier run no longer count. Without the clearing, PhyDbComplete could be satisfied by results
  // the host sent before the reboot.
  if (Chip.Loader.Booted == "runtime") {
    PhyDb.clear ();
    PhyContexts.clear ();
    Chip.Mac.Clear ();
    Chip.Later (StatisticsPeriodNs, [this] { Statistics (); });
  }
  Chip.Control.RaiseInterrupt (IWL_INT_ALIVE);
  // The status goes out low byte first in bytes 0 and 1, and byte 2 tells the INIT image (1) from
  // others (0). The remaining bytes stay zero.
  std::vector<uint8_t>  Payload (16, 0);
  Payload[0] = static_cast<uint8_t>(AliveStatus);
  Payload[1] = static_cast<uint8_t>(AliveStatus >> 8);
  Payload[2] = (Chip.Loader.Booted == "INIT") ? 1 : 0;
  Chip.QueuePacket (0x01, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Payload);
}

void IwlChipFirmware::Command (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  // Recording comes before the boot check, so a command sent to a chip with no running firmware
  // still shows up in the list.
  Commands.push_back ({ Id, Sequence, Payload });
  if (Chip.Loader.Booted.empty ()) {
    return;     // no firmware runs: nobody answers
  }
  // A script for this id takes precedence over the image's own handling, and with it go that
  // handler's checks and records.
  if (!Scripts.count (Id) && (Chip.Loader.Booted == "INIT") && InitCommand (Id, Sequence, Payload)) {
    return;
  }
  // The same precedence has a side effect here: a scripted PHY_DB command never reaches PhyDb, so
  // an unscripted PHY_CONFIGURATION after it can find the database incomplete and raise a hardware
  // error.
  if (!Scripts.count (Id) && (Chip.Loader.Booted == "runtime") && RuntimeCommand (Id, Sequence, Payload)) {
    return;
  }
  // An id without a script gets a default-constructed one, so the defaults of Script decide how
  // unknown commands are answered.
  Script  What = Scripts.count (Id) ? Scripts[Id] : Script {};
  switch (What.Kind) {
    case Answer::Ok:
      Chip.QueuePacket (Id, 0, Sequence, What.Payload);
      break;
    case Answer::Late:
      // The lambda runs after this method has returned, so it captures the script and the ids by
      // copy; references to them would dangle.
      Chip.Later (What.DelayNs, [this, Id, Sequence, What] { Chip.QueuePacket (Id, 0, Sequence, What.Payload); });
      break;
    case Answer::Never:
      break;
    case Answer::HardwareError:
      Chip.RaiseHardwareError ();
      break;
    case Answer::RadioSwitchOff:
      Chip.SetRadioSwitch (false);
      break;
  }
}

namespace {

// Reads four bytes in the machine's own byte order. If fewer than four remain at the offset the
// result is 0, which looks like a real zero, so callers that care about the length check the
// payload size as well.
uint32_t Get32 (const std::vector<uint8_t> &Bytes, size_t Offset)
{
  uint32_t  Value = 0;
  if (Offset + 4 <= Bytes.size ()) {
    std::memcpy (&Value, Bytes.data () + Offset, 4);
  }
  return Value;
}

}  // namespace

// The INIT image's own commands; false for the others (answered as scripted).
bool IwlChipFirmware::InitCommand (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  switch (Id) {
    case IWL_CMD_NVM_ACCESS: {
      IWL_NVM_ACCESS_COMMAND  Request {};
      // A request of the wrong size counts as handled but gets no answer, because there are no
      // reliable fields to build one from.
      if (Payload.size () != sizeof (Request)) {
        Chip.Violation ("NVM_ACCESS_CMD of " + std::to_string (Payload.size ()) + " bytes");
        return true;
      }
      std::memcpy (&Request, Payload.data (), sizeof (Request));
      NvmRequests.push_back ({ Request.Operation, Request.Target, Request.Section, Request.Offset, Request.Length });
      // The violation is only noted; the request is still looked up and answered like a read.
      if ((Request.Operation != IWL_NVM_ACCESS_READ) || (Request.Target != IWL_NVM_ACCESS_TARGET)) {
        Chip.Violation ("NVM_ACCESS_CMD that is not a read of the NVM");
      }
      // Status and length start at 0. An offset past the end of an existing section takes neither
      // branch below, so that reply keeps both zeros and carries no data.
      IWL_NVM_ACCESS_RESPONSE  Answer { Request.Offset, 0, Request.Section, 0 };
      std::vector<uint8_t>     Data;
      auto                     Section = Nvm.find (Request.Section);
      if (Section == Nvm.end ()) {
        Answer.Status = 1;     // no such section
      } else if (Request.Offset <= Section->second.size ()) {
        // The read is cut at the end of the section: with 100 bytes stored, offset 96 and length
        // 16 give 4 bytes, and offset 100 gives none. The condition above keeps the subtraction
        // from wrapping.
        size_t  Bytes = std::min<size_t> (Request.Length, Section->second.size () - Request.Offset);
        Data.assign (Section->second.begin () + Request.Offset, Section->second.begin () + Request.Offset + Bytes);
        Answer.Length = static_cast<uint16_t>(Bytes);
        // A claimed length replaces only the length field, not the data, so a test can make the
        // header disagree with the bytes that follow it.
        auto  Claimed = NvmClaimedLengths.find (Request.Section);
        if (Claimed != NvmClaimedLengths.end ()) {
          Answer.Length = Claimed->second;
        }
      }
      std::vector<uint8_t>  Reply (sizeof (Answer));
      std::memcpy (Reply.data (), &Answer, sizeof (Answer));
      Reply.insert (Reply.end (), Data.begin (), Data.end ());
      Chip.QueuePacket (Id, 0, Sequence, Reply);
      return true;
    }
    case IWL_CMD_TX_ANT_CONFIGURATION:
      TxAntennaCommands.push_back (Get32 (Payload, 0));
      // The size is tested along with the value because Get32 turns a short payload into 0. The
      // answer below goes out even after a violation.
      if ((Payload.size () != 4) || (Get32 (Payload, 0) != ExpectedTxAntennas)) {
        Chip.Violation ("TX_ANT_CONFIGURATION_CMD does not carry the file's transmit antennas");
      }
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      return true;
    case IWL_CMD_PHY_CONFIGURATION: {
      std::array<uint32_t, 3>  Words { Get32 (Payload, 0), Get32 (Payload, 4), Get32 (Payload, 8) };
      PhyConfigurations.push_back (Words);
      if ((Payload.size () != 12) || (Words != ExpectedPhyConfiguration)) {
        Chip.Violation ("PHY_CONFIGURATION_CMD does not carry the file's PHY word and INIT triggers");
      }
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      // The results follow the answer; queued together, several share a page.
      for (const auto &Result : Calibrations) {
        Chip.QueuePacket (IWL_NOTIF_CALIB_RESULT_PHY_DB, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Result);
        CalibrationsSent++;
      }
      return true;
    }
    default:
      return false;
  }
}

void IwlChipFirmware::Frame (uint32_t Queue, uint32_t Index, const std::vector<uint8_t> &Bytes, size_t CommandBytes)
{
  Frames.push_back (Bytes);
  if (Chip.Loader.Booted.empty ()) {
    return;
  }
  IwlChipRadio::TxOutcome  Outcome;
  // Only the runtime image asks the radio for an outcome; under any other image the frame is
  // reported as sent.
  Outcome.Sent = true;
  if (Chip.Loader.Booted == "runtime") {
    Chip.Radio.Transmit (Queue, Bytes, CommandBytes, Outcome);
  }
  // Transmit response: frame count, failed tries, the rate used, status
  // (1: sent), the next sequence to reclaim up to.
  uint16_t              Status = Outcome.Sent ? TxResponseStatus : IWL_TX_STATUS_RETRY_LIMIT;
  // The fields below reach index 41, so the buffer has at least 42 bytes while it is filled. The
  // resize further down then cuts it to the configured length: a TxResponseLength of 20 is built
  // as 42 bytes and sent as 20.
  std::vector<uint8_t>  Response (std::max<size_t> (TxResponseLength, 42), 0);
  Response[IWL_TX_RESPONSE_FRAME_COUNT] = TxResponseFrames;
  Response[IWL_TX_RESPONSE_RETRIES]     = Outcome.Retries;
  std::memcpy (&Response[IWL_TX_RESPONSE_RATE], &Outcome.RateWord, 4);
  Response[36] = static_cast<uint8_t>(Status);
  Response[37] = static_cast<uint8_t>(Status >> 8);
  // The index wraps at 256, so the frame at index 255 names 0 as the next one.
  uint16_t  Next = static_cast<uint16_t>((Index + 1) & 0xFF);
  Response[40] = static_cast<uint8_t>(Next);
  Response[41] = static_cast<uint8_t>(Next >> 8);
  Response.resize (TxResponseLength);
  // The sequence holds the queue in the high byte and the index in the low byte: queue 2, index 5
  // gives 0x0205.
  Chip.QueuePacket (0x1C, 0, static_cast<uint16_t>((Queue << 8) | Index), Response);
}

// Compares whole payloads, so the order of the PHY_DB commands and extra entries don't matter.
// With no calibrations configured the answer is true.
bool IwlChipFirmware::PhyDbComplete () const
{
  for (const auto &Result : Calibrations) {
    if (std::find (PhyDb.begin (), PhyDb.end (), Result) == PhyDb.end ()) {
      return false;
    }
  }
  return true;
}

// Statistics now and then while the runtime image runs.
void IwlChipFirmware::Statistics ()
{
  // The timer may fire after the runtime image is gone. Returning without a new Later call ends
  // the chain; the next runtime boot starts another in Alive.
  if (Chip.Loader.Booted != "runtime") {
    return;
  }
  std::vector<uint8_t>  Payload (IWL_STATISTICS_WORD_OFFSET + 8, 0);
  StatisticsSent++;
  // The filling shifts by one with each notification, so consecutive payloads differ: byte 3 is 4
  // in the first and 5 in the second. The running count then overwrites four bytes at the word
  // offset.
  for (size_t Index = 0; Index < Payload.size (); Index++) {
    Payload[Index] = static_cast<uint8_t>(Index + StatisticsSent);
  }
  uint32_t  Word = static_cast<uint32_t>(StatisticsSent);
  std::memcpy (Payload.data () + IWL_STATISTICS_WORD_OFFSET, &Word, 4);
  Chip.QueuePacket (IWL_NOTIF_STATISTICS, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Payload);
  Chip.Later (StatisticsPeriodNs, [this] { Statistics (); });
}

// The runtime image's own commands; false for the others (answered as scripted).
bool IwlChipFirmware::RuntimeCommand (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  switch (Id) {
    case IWL_CMD_TX_ANT_CONFIGURATION:
      TxAntennaCommands.push_back (Get32 (Payload, 0));
      if ((Payload.size () != 4) || (Get32 (Payload, 0) != ExpectedTxAntennas)) {
        Chip.Violation ("TX_ANT_CONFIGURATION_CMD does not carry the file's transmit antennas");
      }
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      return true;
    case IWL_CMD_PHY_DB:
      // Stored unchecked; the contents matter only when PHY_CONFIGURATION compares them with the
      // calibrations.
      PhyDb.push_back (Payload);
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      return true;
    case IWL_CMD_PHY_CONFIGURATION: {
      std::array<uint32_t, 3>  Words { Get32 (Payload, 0), Get32 (Payload, 4), Get32 (Payload, 8) };
      // Unlike under the INIT image, the words are only recorded here, and the state of the PHY
      // database decides between an answer and a hardware error.
      PhyConfigurations.push_back (Words);
      if (!PhyDbComplete ()) {
        Chip.RaiseHardwareError ();     // calibration data missing: the firmware stops
        return true;
      }
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      return true;
    }
    case IWL_CMD_PHY_CONTEXT: {
      IWL_PHY_CONTEXT_COMMAND  Command {};
      if (Payload.size () != sizeof (Command)) {
        Chip.Violation ("PHY_CONTEXT_CMD of " + std::to_string (Payload.size ()) + " bytes");
      } else {
        std::memcpy (&Command, Payload.data (), sizeof (Command));
        // The low byte alone is the key, so 0x0101 and 0x0001 name the same context.
        uint32_t  Context = Command.IdAndColour & 0xFF;
        // Adding an id that exists replaces its entry, while a modify needs an entry to be there
        // already.
        if ((Command.Action == IWL_PHY_CONTEXT_ADD) || ((Command.Action == IWL_PHY_CONTEXT_MODIFY) && PhyContexts.count (Context))) {
          PhyContexts[Context] = { Command.Action, Command.Band, Command.Channel, Command.Width,
                                   Command.ControlPosition, Command.TxChains, Command.RxChains };
        } else {
          Chip.Violation ("PHY_CONTEXT_CMD modifies a context that was never added");
        }
      }
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      return true;
    }
    case IWL_CMD_ADD_STA:
    case IWL_CMD_ADD_STA_KEY:
    case IWL_CMD_REMOVE_STA:
    case IWL_CMD_TXPATH_FLUSH:
    case IWL_CMD_MGMT_MCAST_KEY:
    case IWL_CMD_MAC_CONTEXT:
    case IWL_CMD_BINDING_CONTEXT:
    case IWL_CMD_TIME_QUOTA:
    case IWL_CMD_TIME_EVENT:
    case IWL_CMD_LQ:
    case IWL_CMD_MCAST_FILTER:
    case IWL_CMD_BEACON_FILTERING:
      return Chip.Mac.Command (Id, Sequence, Payload);
    case IWL_CMD_SCAN_OFFLOAD_REQUEST:
      // The answer is queued before the scan starts, so packets the scan produces cannot overtake
      // it.
      Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
      Chip.Radio.Scan (Payload);
      return true;
    default:
      return false;
  }
}

}  // namespace fwemu
