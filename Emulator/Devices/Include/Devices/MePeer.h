/** @file
  A scripted management engine behind the HECI functions.

  It reassembles the host's fragments into messages (a fragment without
  the complete bit waits for the next), records each message, and answers
  a complete one by its group (byte 0) and command (byte 1): the reply is
  a dword {group, command | 0x80, 0, result} followed by the scripted
  payload, sent to the same host and ME addresses in fragments of at most
  (its depth - 1) x 4 bytes, each when it fits; the rest goes out as the
  host rings the doorbell after reading.  After a host reset it drops
  ME ready, empties its buffer and comes back ready (host interrupt
  status set) ReadyDelayUs later.

  Beyond scripted answers it keeps the firmware-capability rules (group 3:
  command 2 reads a rule, command 3 sets one), answers the HSIO version
  (group 0xF2 command 1) and takes HSIO data on ME address 8 (replying
  with its status word; data it accepts gives the version it reports next:
  the data's first 16-bit word after the 0x18-byte header), and takes ASF messages on ME address 2 (host 1)
  without replying: watchdog and event messages are recorded like every
  other message.  A host may also hand it whole messages (Exchange and
  Post), as the ME message PPI stand-in does.

  Faults: a reply delay, dropped replies, an ME that resets in the middle
  of a message or never becomes ready, one that comes back ready after a
  host reset without raising the host's interrupt status, pointers that
  claim more than the depth, fragment sizes of its own choosing, a
  fragment's data dwords coming some time after its header, refused
  posts.  It also plays
  the ME's status registers (firmware status 1 and 2, the memory size at
  0x44, 0x64).
**/
#ifndef EMU_DEVICES_ME_PEER_H_
#define EMU_DEVICES_ME_PEER_H_

#include <Devices/HeciFunctions.h>
#include <VirtualClock.h>

#include <deque>
#include <map>
#include <vector>

namespace emu {

class MePeer : public HeciPeer, public fw::ClockListener {
public:
  struct Message {
    unsigned               Function;
    uint8_t                HostAddress, MeAddress;
    std::vector<uint8_t>   Bytes;
    std::vector<unsigned>  Fragments;    ///< fragment lengths as they came
  };
  struct Reply {
    std::vector<uint8_t>  Payload;       ///< after the first dword
    uint8_t               Result = 0;    ///< byte 3 of the first dword
  };

  explicit MePeer (HeciFunctions &Heci);
  ~MePeer () override;

  /// Scripts the answer to (Group, Command).
  void Answer (uint8_t Group, uint8_t Command, std::vector<uint8_t> Payload, uint8_t Result = 0);
  /// Scripts the whole reply (first dword included) to (Group, Command).
  void AnswerRaw (uint8_t Group, uint8_t Command, std::vector<uint8_t> Bytes);

  const std::vector<Message> &Messages () const { return mMessages; }
  /// The messages sent to ME address MeAddress, in order.
  std::vector<Message> MessagesTo (uint8_t MeAddress) const;

  /// A whole message handed over at once: recorded like a fragmented one;
  /// false when no reply comes, else Reply holds it.
  bool Exchange (unsigned Function, uint8_t HostAddress, uint8_t MeAddress, const std::vector<uint8_t> &Bytes,
                 std::vector<uint8_t> &Reply);
  /// A whole message that takes no reply; false when the ME refuses it.
  bool Post (unsigned Function, uint8_t HostAddress, uint8_t MeAddress, const std::vector<uint8_t> &Bytes);

  // Firmware-capability rules by id (a rule not here gets no reply), the
  // HSIO version reply and the status word the HSIO data reply carries.
  std::map<uint32_t, uint32_t>  Rules;
  uint16_t                      HsioVersion = 0;
  uint8_t                       HsioVersionResult = 0;
  uint32_t                      HsioDataStatus = 0;
  unsigned HostResets () const { return mHostResets; }

  // The ME's status registers (HECI function 0 unless said).
  void SetFirmwareStatus1 (uint32_t Value, unsigned Function = 0);
  void SetFirmwareStatus2 (uint32_t Value);
  void SetStatus64 (uint32_t Value);
  /// Memory size in MB at 0x44; its valid bit comes DelayUs later.
  void SetMemorySize (uint8_t Megabytes, uint64_t DelayUs = 0);

  // Faults a test can inject.
  uint64_t               DelayUs = 0;          ///< replies are due this long after the message
  bool                   Drop = false;         ///< messages get no reply
  unsigned               ResetsMidMessage = 0; ///< resets at the next non-final fragments
  bool                   NeverReady = false;   ///< after a host reset, ME ready never comes back
  bool                   NoReadyInterrupt = false;  ///< back ready after a host reset, but no interrupt status
  uint64_t               DataLagUs = 0;        ///< each reply fragment's data comes this long after its header
  bool                   CorruptPointers = false;  ///< the next reply claims more dwords than the depth
  std::vector<unsigned>  FragmentSizes;        ///< reply fragment lengths to use (the last repeats)
  uint64_t               ReadyDelayUs = 2000;
  unsigned               RefusePosts = 0;      ///< the next posts are refused

  void Fragment (unsigned Function, uint32_t Header, const std::vector<uint8_t> &Data) override;
  void Doorbell (unsigned Function) override;
  void HostReset (unsigned Function) override;
  uint64_t NextDueNs () override;
  void     RunDue (uint64_t NowNs) override;

private:
  struct Outgoing {
    unsigned              Function;
    uint8_t               HostAddress, MeAddress;
    std::vector<uint8_t>  Bytes;
    size_t                Sent = 0;
    unsigned              FragmentIndex = 0;
    uint64_t              DueNs = 0;
    unsigned              PendingLength = 0;   ///< header written, data due at DueNs
    bool                  HeaderWritten = false;
  };

  void Send (unsigned Function);
  /// The reply to a complete message; false when none comes.
  bool ReplyTo (const Message &M, std::vector<uint8_t> &Reply);
  unsigned NextFragmentLength (Outgoing &O);

  HeciFunctions                                 &mHeci;
  std::map<uint16_t, std::vector<uint8_t>>      mReplies;     // (group << 8 | command) -> whole reply
  std::map<unsigned, Message>                   mPartial;     // by function
  std::vector<Message>                          mMessages;
  std::deque<Outgoing>                          mOutgoing;
  std::map<unsigned, uint64_t>                  mReadyAtNs;   // functions coming back ready
  uint64_t                                      mMemoryValidAtNs = 0;
  unsigned                                      mHostResets = 0;
};

}  // namespace emu

#endif
