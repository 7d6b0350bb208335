// The running firmware's HTC: the ready message, connect-service answers,
// setup complete, and credits counted per endpoint.  Every host message
// carries the 8-byte HTC header {endpoint, flags (bit 0 set), payload
// length, trailer length 0, sequence number, 0, 0} and must come on the
// pipe the host's service map names for its service.  An endpoint with
// credit flow (connection flags without bit 3) may not use more credits than
// it was given; with ReturnCredits each credited message is answered by a
// credit report in the trailer of an endpoint-0 message.
#include "AthChip.h"

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

constexpr uint16_t  kHtcReady           = 1;
constexpr uint16_t  kHtcConnectService  = 2;
constexpr uint16_t  kHtcConnectResponse = 3;
constexpr uint16_t  kHtcSetupComplete   = 5;
constexpr uint16_t  kServiceControl     = 0x001;
constexpr uint16_t  kServiceWmi         = 0x100;
constexpr uint16_t  kServiceHtt         = 0x300;
constexpr uint16_t  kConnectNoCreditFlow = 0x0008;

// Reads a little-endian value, or 0 if it would run past the end. A control message too short to
// hold its type therefore reads as type 0 and ends as an unknown message in HtcControl.
uint16_t
Get16 (const std::vector<uint8_t> &Data, size_t Offset)
{
  return (Offset + 2 <= Data.size ()) ? (uint16_t)(Data[Offset] | (Data[Offset + 1] << 8)) : 0;
}

}  // namespace

// Returns -1 for a service that is not connected, which callers use as the test for whether the
// host has connected it.
int
AthChip::EndpointOf (uint16_t Service) const
{
  for (const auto &[Id, Endpoint] : Endpoints) {
    if (Endpoint.Service == Service) {
      return Id;
    }
  }
  return -1;
}

// Puts the HTC header in front of a firmware message and queues it on the pipe of the endpoint's
// service. An endpoint not in the map goes out on the control service's pipe.
void
AthChip::SendHtc (uint8_t Endpoint, const std::vector<uint8_t> &Payload, const std::vector<uint8_t> &Trailer)
{
  auto  Found = Endpoints.find (Endpoint);
  // Direction 1 is towards the host; HtcReceive asks for direction 2.
  int   Pipe  = PipeForService ((Found != Endpoints.end ()) ? Found->second.Service : kServiceControl, 1);
  if (Pipe < 0) {
    Violation ("no pipe for the firmware's message on endpoint " + std::to_string (Endpoint));
    return;
  }
  // The length covers payload and trailer together, and byte 4 tells how much of it is trailer. An
  // empty payload with an 8-byte trailer on endpoint 0 gives the header {0, 2, 8, 0, 8, 0, 0, 0}.
  size_t                Length = Payload.size () + Trailer.size ();
  std::vector<uint8_t>  Message = { Endpoint, (uint8_t)(Trailer.empty () ? 0 : 2), (uint8_t)Length, (uint8_t)(Length >> 8),
                                    (uint8_t)Trailer.size (), 0, 0, 0 };
  Message.insert (Message.end (), Payload.begin (), Payload.end ());
  Message.insert (Message.end (), Trailer.begin (), Trailer.end ());
  Deliver ((unsigned)Pipe, Message);
}

// Checks the header, charges credits, hands the payload on and then returns the credits. Only a
// message too short for a header or for an unknown endpoint is discarded; other violations are
// reported and handling continues.
void
AthChip::HtcReceive (unsigned Id, const std::vector<uint8_t> &Data)
{
  if (Data.size () < 8) {
    Violation ("HTC message of " + std::to_string (Data.size ()) + " bytes on engine " + std::to_string (Id));
    return;
  }
  uint8_t   Ep     = Data[0];
  uint16_t  Length = Get16 (Data, 2);
  auto      Found  = Endpoints.find (Ep);
  if (Found == Endpoints.end ()) {
    Violation ("HTC message for endpoint " + std::to_string (Ep) + ", which is not connected");
    return;
  }
  HtcEndpoint  &E = Found->second;
  //
  // HTT transmit frames carry their HTC header in the descriptor page:
  // flags 0 and sequence 0, outside the endpoint's sequence.
  //
  bool  HttFrame = (E.Service == kServiceHtt) && (Data.size () > 8) && (Data[8] == 1);
  if (HttFrame) {
    if ((Data[1] != 0) || (Length != Data.size () - 8) || (Data[4] != 0) || (Data[5] != 0)) {
      Violation ("HTC header of an HTT transmit frame");
    }
  } else if (((Data[1] & 1) == 0) || (Length != Data.size () - 8) || (Data[4] != 0)) {
    Violation ("HTC header of endpoint " + std::to_string (Ep) + ": flags " + std::to_string (Data[1]) + ", payload length " +
               std::to_string (Length) + " in " + std::to_string (Data.size ()) + " bytes, trailer " + std::to_string (Data[4]));
  }
  if (!HttFrame) {
    if (Data[5] != E.NextSequence) {
      Violation ("HTC sequence " + std::to_string (Data[5]) + " on endpoint " + std::to_string (Ep) + ", expected " + std::to_string (E.NextSequence));
    }
    // Continues from the number received, not the one expected, so a single gap is reported once.
    // The cast wraps 255 to 0.
    E.NextSequence = (uint8_t)(Data[5] + 1);
  }
  if (PipeForService (E.Service, 2) != (int)Id) {
    Violation ("HTC message of service " + std::to_string (E.Service) + " on engine " + std::to_string (Id));
  }
  E.Messages++;

  uint32_t  Credits = 0;
  if (E.CreditFlow) {
    // Rounds up over the whole message, header included. If a credit were 100 bytes, a message of
    // 100 would cost one and a message of 101 two.
    Credits = (uint32_t)((Data.size () + HtcCreditSize - 1) / HtcCreditSize);
    if (Credits > E.Granted) {
      Violation ("endpoint " + std::to_string (Ep) + " used " + std::to_string (Credits) + " credits with " + std::to_string (E.Granted) + " left");
      // Granted is unsigned, so subtracting here would wrap to a huge balance.
      E.Granted = 0;
    } else {
      E.Granted -= Credits;
    }
  }

  std::vector<uint8_t>  Payload (Data.begin () + 8, Data.end ());
  // Endpoint 0 is tested first because it carries control messages whatever its entry says.
  // Payloads of services other than WMI and HTT are dropped without a report.
  if (Ep == 0) {
    HtcControl (Payload);
  } else if (E.Service == kServiceWmi) {
    WmiReceive (Payload);
  } else if (E.Service == kServiceHtt) {
    HttReceive (Payload);
  }

  // Credits go back only after the message is handled, so replies sent by the handler are queued
  // ahead of the report. The trailer names the endpoint in byte 4 and the number of credits in
  // byte 5.
  if (ReturnCredits && (Credits != 0)) {
    Endpoints[Ep].Granted += Credits;
    SendHtc (0, {}, { 1, 4, 0, 0, Ep, (uint8_t)Credits, 0, 0 });
  }
}

void
AthChip::HtcControl (const std::vector<uint8_t> &Payload)
{
  uint16_t  Message = Get16 (Payload, 0);
  if (Message == kHtcConnectService) {
    if (Payload.size () != 8) {
      Violation ("connect service of " + std::to_string (Payload.size ()) + " bytes");
      return;
    }
    uint16_t  Service = Get16 (Payload, 2);
    uint16_t  Flags   = Get16 (Payload, 4);
    // ConnectStatus can make a chosen service fail; a service not listed there gets 0, success. A
    // refused service creates no endpoint and is answered with endpoint 0.
    uint8_t   Status  = ConnectStatus.count (Service) ? ConnectStatus[Service] : 0;
    uint8_t   Ep      = 0;
    if (Status == 0) {
      if (EndpointOf (Service) >= 0) {
        Violation ("service " + std::to_string (Service) + " connected twice");
      }
      Ep                       = NextEndpoint++;
      Endpoints[Ep].Service    = Service;
      // The flags hold both the switch and the first grant: 0x0200 gives credit flow with two
      // credits, while 0x0208 turns credit flow off.
      Endpoints[Ep].CreditFlow = (Flags & kConnectNoCreditFlow) == 0;
      Endpoints[Ep].Granted    = Flags >> 8;
      if (Endpoints[Ep].CreditFlow && (Endpoints[Ep].Granted > HtcCreditCount)) {
        Violation ("service " + std::to_string (Service) + " asked for more credits than the target has");
      }
    }
    // The answer goes out on endpoint 0 with the service and the maximum message size low byte
    // first.
    SendHtc (0, { (uint8_t)kHtcConnectResponse, 0, (uint8_t)Service, (uint8_t)(Service >> 8), Status, Ep, (uint8_t)HtcMaxMessage,
                  (uint8_t)(HtcMaxMessage >> 8) });
    return;
  }
  if (Message == kHtcSetupComplete) {
    // The ten bytes after the 16-bit message type must all be zero.
    if ((Payload.size () != 12) || (std::count (Payload.begin () + 2, Payload.end (), 0) != 10)) {
      Violation ("setup complete of " + std::to_string (Payload.size ()) + " bytes");
    }
    // Set even after a malformed message, and before the service-ready message goes out.
    HtcSetupComplete = true;
    if (AutoServiceReady) {
      SendServiceReady ();
    }
    return;
  }
  Violation ("HTC control message " + std::to_string (Message));
}

}  // namespace fwemu
