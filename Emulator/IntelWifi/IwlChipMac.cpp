// Interfaces and stations of the emulated chip's runtime image: MAC
// contexts, bindings, time quotas, time events, stations, keys and
// link-quality tables, each checked against what the firmware already has.
#include <IntelWifi/IwlChip.h>

#include <Protocol/IwlOpMode.h>

#include <algorithm>
#include <cstring>

namespace fwemu {

namespace {

// One 802.11 time unit is 1024 microseconds, so a duration of 100 units lasts 102.4 ms.
constexpr uint64_t kTimeUnitNs = 1024 * fw::kNsPerUs;
constexpr uint32_t kFailed     = 2;       // a station or key command's failure status

// Copies the leading bytes of the payload into the struct, which avoids any alignment demand on
// the buffer. A longer payload is accepted too, so callers that need an exact layout compare the
// size first. T must be trivially copyable.
template <typename T>
bool Decode (const std::vector<uint8_t> &Payload, T &Out)
{
  if (Payload.size () < sizeof (T)) {
    return false;
  }
  std::memcpy (&Out, Payload.data (), sizeof (T));
  return true;
}

std::string Hex (uint32_t Value)
{
  char  Text[16];
  std::snprintf (Text, sizeof (Text), "0x%X", Value);
  return Text;
}

}  // namespace

// Called when the runtime image boots. It empties only the tables that later commands are checked
// against; records such as Log, Quotas and Flushes keep their entries across boots.
void IwlChipMac::Clear ()
{
  MacContexts.clear ();
  Bindings.clear ();
  Stations.clear ();
  Keys.clear ();
  LinkQuality.clear ();
}

// Answers with one status word in a packet of StatusLength bytes. A longer packet is padded with
// zeros, and the min keeps the copy inside a packet shorter than four bytes.
void IwlChipMac::Status (uint8_t Id, uint16_t Sequence, uint32_t Value)
{
  std::vector<uint8_t>  Answer (StatusLength, 0);
  std::memcpy (Answer.data (), &Value, std::min<size_t> (4, StatusLength));
  Chip.QueuePacket (Id, 0, Sequence, Answer);
}

// A case that ends in break gets the common answer of four zero bytes at the bottom, even after a
// violation. A case that returns true has dealt with its answer itself. Returning false hands the
// command back to the firmware side, which answers it as scripted.
bool IwlChipMac::Command (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  // Logged before any check, so rejected and unknown ids appear as well.
  Log.push_back (Id);
  switch (Id) {
    case IWL_CMD_MAC_CONTEXT: {
      IWL_MAC_CONTEXT_COMMAND  Context {};
      if ((Payload.size () != sizeof (Context)) || !Decode (Payload, Context)) {
        Chip.Violation ("MAC_CONTEXT_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      uint32_t  MacId = Context.IdAndColour & 0xFF;
      bool      Known = MacContexts.count (MacId) != 0;
      // The order of these tests matters: once the first two have passed, a remove or modify is
      // known to name an existing context, so the branches below need no lookup of their own.
      if ((Context.Action == IWL_CONTEXT_ACTION_ADD) && Known) {
        Chip.Violation ("MAC_CONTEXT_CMD adds MAC id " + std::to_string (MacId) + " twice");
      } else if ((Context.Action != IWL_CONTEXT_ACTION_ADD) && !Known) {
        Chip.Violation ("MAC_CONTEXT_CMD action " + std::to_string (Context.Action) + " for unknown MAC id " + std::to_string (MacId));
      } else if (Context.Action == IWL_CONTEXT_ACTION_REMOVE) {
        // Removing a context that is still bound or still has stations is reported, once for each
        // reference found, but the context goes away all the same. The host is expected to take
        // down stations and bindings first.
        for (const auto &Binding : Bindings) {
          for (uint32_t Word : Binding.second) {
            if ((Word & 0xFF) == MacId) {
              Chip.Violation ("MAC context " + std::to_string (MacId) + " removed while bound");
            }
          }
        }
        for (const auto &Entry : Stations) {
          if ((Entry.second.Added.MacIdAndColour & 0xFF) == MacId) {
            Chip.Violation ("MAC context " + std::to_string (MacId) + " removed while it has a station");
          }
        }
        MacContexts.erase (MacId);
      } else if ((Context.Action == IWL_CONTEXT_ACTION_ADD) || (Context.Action == IWL_CONTEXT_ACTION_MODIFY)) {
        MacContexts[MacId] = Context;
      } else {
        Chip.Violation ("MAC_CONTEXT_CMD action " + std::to_string (Context.Action));
      }
      break;
    }
    case IWL_CMD_BINDING_CONTEXT: {
      IWL_BINDING_COMMAND  Binding {};
      uint32_t             Answer = 0;
      if ((Payload.size () != sizeof (Binding)) || !Decode (Payload, Binding)) {
        Chip.Violation ("BINDING_CONTEXT_CMD of " + std::to_string (Payload.size ()) + " bytes");
        Status (Id, Sequence, 1);
        return true;
      }
      uint32_t  Phy = Binding.IdAndColour & 0xFF;
      // A binding is filed under the id of its PHY context, so the PHY word must equal the
      // binding's own id and colour, and that context must have been added before.
      if (!Chip.Firmware.PhyContexts.count (Phy) || (Binding.Phy != Binding.IdAndColour)) {
        Chip.Violation ("BINDING_CONTEXT_CMD names PHY context " + Hex (Binding.IdAndColour) + " the firmware lacks");
        Answer = 1;
      } else if (Binding.Action == IWL_CONTEXT_ACTION_ADD) {
        // The MACs are gathered first and stored only if all of them are known. One unknown id
        // makes the answer 1 and leaves an earlier binding of this PHY context as it was.
        std::vector<uint32_t>  Macs;
        for (uint32_t Word : Binding.Macs) {
          if (Word == IWL_BINDING_NONE) {
            continue;
          }
          if (!MacContexts.count (Word & 0xFF)) {
            Chip.Violation ("BINDING_CONTEXT_CMD binds unknown MAC id " + std::to_string (Word & 0xFF));
            Answer = 1;
          }
          Macs.push_back (Word);
        }
        if (Answer == 0) {
          Bindings[Phy] = Macs;
        }
      } else if (Binding.Action == IWL_CONTEXT_ACTION_REMOVE) {
        // Erasing a missing key does nothing, so the erase below needs no guard.
        if (!Bindings.count (Phy)) {
          Chip.Violation ("BINDING_CONTEXT_CMD removes a binding that does not exist");
          Answer = 1;
        }
        Bindings.erase (Phy);
      } else {
        Chip.Violation ("BINDING_CONTEXT_CMD action " + std::to_string (Binding.Action));
        Answer = 1;
      }
      Status (Id, Sequence, Answer);
      return true;
    }
    case IWL_CMD_TIME_QUOTA: {
      IWL_TIME_QUOTA_COMMAND  Quota {};
      if ((Payload.size () != sizeof (Quota)) || !Decode (Payload, Quota)) {
        Chip.Violation ("TIME_QUOTA_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      // Unused slots are skipped, but time given to an unknown binding still counts towards the
      // total. Handing out less than the limit is allowed.
      uint32_t  Total = 0;
      for (const auto &Entry : Quota.Quotas) {
        if (Entry.IdAndColour == IWL_BINDING_NONE) {
          continue;
        }
        if (!Bindings.count (Entry.IdAndColour & 0xFF)) {
          Chip.Violation ("TIME_QUOTA_CMD gives time to binding " + Hex (Entry.IdAndColour) + " that does not exist");
        }
        Total += Entry.Quota;
      }
      if (Total > IWL_QUOTA_TOTAL) {
        Chip.Violation ("TIME_QUOTA_CMD hands out more than 128");
      }
      // Kept even when the checks above found something, so the list shows what the host sent.
      Quotas.push_back (Quota);
      break;
    }
    case IWL_CMD_TIME_EVENT: {
      TimeEvent  Event {};
      Event.Size = Payload.size ();
      if (Payload.size () == sizeof (IWL_TIME_EVENT_COMMAND)) {
        // The size has just been matched, so Decode cannot fail here and its result is not needed.
        Decode (Payload, Event.Command);
      } else if (Payload.size () == sizeof (IWL_TIME_EVENT_COMMAND_OLD)) {
        IWL_TIME_EVENT_COMMAND_OLD  Old {};
        Decode (Payload, Old);
        // The older layout is converted to the newer one, so the rest of this case and MaySend
        // deal with a single form. The casts keep the low 8 bits of the repeat and fragment counts
        // and the low 16 bits of the policy.
        Event.Command = { Old.IdAndColour, Old.Action, Old.Id, Old.ApplyTime, Old.MaxDelay, Old.DependsOn,
                          Old.Interval, Old.Duration, static_cast<uint8_t>(Old.Repeat), static_cast<uint8_t>(Old.MaxFragments),
                          static_cast<uint16_t>(Old.Policy) };
      } else {
        Chip.Violation ("TIME_EVENT_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      Event.MacId = Event.Command.IdAndColour & 0xFF;
      uint32_t  Answer = 0;
      if (!MacContexts.count (Event.MacId)) {
        Chip.Violation ("TIME_EVENT_CMD for unknown MAC id " + std::to_string (Event.MacId));
        Answer = 1;
      }
      // A refused event uses up an id too, so the answer to the next event carries a different
      // one.
      Event.UniqueId = NextUniqueId++;
      Event.StartNs  = Chip.Now ();
      // The window opens at once, whatever apply time the command asks for. The cast comes before
      // the multiplication because the product soon exceeds 32 bits: 600 units are 614,400,000 ns,
      // but 5000 units are already 5,120,000,000 ns.
      Event.EndNs    = Event.StartNs + static_cast<uint64_t>(Event.Command.Duration) * kTimeUnitNs;
      if (Answer == 0) {
        TimeEvents.push_back (Event);
      }
      IWL_TIME_EVENT_RESPONSE  Response { Answer, Event.Command.Id, Event.UniqueId, Event.Command.IdAndColour };
      std::vector<uint8_t>     Bytes (sizeof (Response));
      std::memcpy (Bytes.data (), &Response, sizeof (Response));
      Chip.QueuePacket (Id, 0, Sequence, Bytes);
      return true;
    }
    case IWL_CMD_ADD_STA:
      return StationCommand (Sequence, Payload);
    case IWL_CMD_ADD_STA_KEY: {
      IWL_ADD_STA_KEY_COMMAND  Key {};
      if ((Payload.size () != sizeof (Key)) || !Decode (Payload, Key)) {
        Chip.Violation ("ADD_STA_KEY of " + std::to_string (Payload.size ()) + " bytes");
        Status (Id, Sequence, kFailed);
        return true;
      }
      // Success needs both an accepted key and no violation recorded since this point, so the
      // count is taken before KeyCommand runs.
      size_t  Before   = Chip.Violations ().size ();
      bool    Accepted = KeyCommand (Id, Key.StationId, Key.KeyOffset, Key.KeyFlags, Key.Key, Key.TkipRxIv32, Key.TkipRxPhase1);
      // KeyCommand sets this flag when the radio switch goes off during the install. It is cleared
      // here, so only this one command stays unanswered.
      if (KeyAnswerWithheld) {
        KeyAnswerWithheld = false;
        return true;
      }
      Status (Id, Sequence, (Accepted && (Chip.Violations ().size () == Before)) ? KeyStatus : kFailed);
      return true;
    }
    case IWL_CMD_REMOVE_STA: {
      IWL_REMOVE_STA_COMMAND  Remove {};
      if ((Payload.size () != sizeof (Remove)) || !Decode (Payload, Remove)) {
        Chip.Violation ("REMOVE_STA of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      if (!Stations.count (Remove.StationId)) {
        Chip.Violation ("REMOVE_STA of unknown station " + std::to_string (Remove.StationId));
        break;
      }
      Stations.erase (Remove.StationId);
      LinkQuality.erase (Remove.StationId);
      // Keys go with their station, which frees their offsets and their share of KeySlots. Erase
      // returns the following entry, so the loop header has no increment; advancing an erased
      // iterator would be undefined.
      for (auto Key = Keys.begin (); Key != Keys.end ();) {
        Key = (Key->second.StationId == Remove.StationId) ? Keys.erase (Key) : std::next (Key);
      }
      break;
    }
    case IWL_CMD_TXPATH_FLUSH: {
      IWL_TXPATH_FLUSH_COMMAND  Flush {};
      // The flags can be tested in the same condition because Decode has filled the struct by the
      // time the last part is evaluated.
      if ((Payload.size () != sizeof (Flush)) || !Decode (Payload, Flush) || (Flush.Flags != IWL_FLUSH_FLAGS)) {
        Chip.Violation ("TXPATH_FLUSH that is not 8 bytes with flags 2");
        break;
      }
      Flushes.push_back (Flush.QueueMask);
      // The queues named are emptied: what they still hold never goes out.
      for (auto Frame = Chip.Radio.Held.begin (); Frame != Chip.Radio.Held.end ();) {
        // A mask of 0x5 empties queues 0 and 2. Queues from 32 up have no bit in the mask and stay
        // untouched; the bound also avoids a shift by 32 or more, which is undefined. The frame is
        // copied to Flushed before the erase invalidates it.
        if ((Frame->Queue < 32) && ((Flush.QueueMask & (1u << Frame->Queue)) != 0)) {
          Chip.Radio.Flushed.push_back (*Frame);
          Frame = Chip.Radio.Held.erase (Frame);
        } else {
          Frame++;
        }
      }
      break;
    }
    case IWL_CMD_MGMT_MCAST_KEY: {
      IWL_MGMT_MCAST_KEY_COMMAND  Key {};
      if ((Payload.size () != sizeof (Key)) || !Decode (Payload, Key)) {
        Chip.Violation ("MGMT_MCAST_KEY of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      // Only recorded: the key table in Keys is not changed by this command.
      ManagementKeyRemovals.push_back (Key);
      break;
    }
    case IWL_CMD_LQ: {
      IWL_LQ_COMMAND  Lq {};
      if ((Payload.size () != sizeof (Lq)) || !Decode (Payload, Lq)) {
        Chip.Violation ("LQ_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      // A table is accepted only for a station already added, and a later one for the same station
      // replaces it. REMOVE_STA drops it again.
      if (!Stations.count (Lq.StationId)) {
        Chip.Violation ("LQ_CMD for unknown station " + std::to_string (Lq.StationId));
        break;
      }
      LinkQuality[Lq.StationId] = Lq;
      break;
    }
    case IWL_CMD_MCAST_FILTER: {
      IWL_MCAST_FILTER_COMMAND  Filter {};
      if ((Payload.size () != sizeof (Filter)) || !Decode (Payload, Filter)) {
        Chip.Violation ("MCAST_FILTER_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      MulticastFilters.push_back (Filter);
      break;
    }
    case IWL_CMD_BEACON_FILTERING: {
      IWL_BEACON_FILTER_COMMAND  Filter {};
      if ((Payload.size () != sizeof (Filter)) || !Decode (Payload, Filter)) {
        Chip.Violation ("REPLY_BEACON_FILTERING_CMD of " + std::to_string (Payload.size ()) + " bytes");
        break;
      }
      BeaconFilters.push_back (Filter);
      break;
    }
    default:
      return false;
  }
  Chip.QueuePacket (Id, 0, Sequence, { 0, 0, 0, 0 });
  return true;
}

// ADD_STA: a station added or modified, or (older layout) a key.
bool IwlChipMac::StationCommand (uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  // The raw payload is recorded before the size check, so malformed commands are kept too.
  Chip.Firmware.StationCommands.push_back (Payload);
  IWL_ADD_STA_COMMAND_OLD  Command {};
  if ((Payload.size () != IWL_ADD_STA_SIZE) && (Payload.size () != IWL_ADD_STA_SIZE_OLD)) {
    Chip.Violation ("ADD_STA of " + std::to_string (Payload.size ()) + " bytes");
    Status (IWL_CMD_ADD_STA, Sequence, kFailed);
    return true;
  }
  // Both sizes are read through the older struct. It was zeroed above, so fields that a shorter
  // payload does not reach read as 0.
  std::memcpy (&Command, Payload.data (), Payload.size ());
  size_t    Before   = Chip.Violations ().size ();
  bool      Accepted = true;
  // The status that means success is configurable and differs by purpose: AddStationStatus for
  // stations, KeyStatus once the command turns out to carry a key.
  uint32_t  Success  = Chip.Firmware.AddStationStatus;
  // Only the older size can carry a key here, and this test comes before add/modify, so a key
  // command is not taken for a station change. With the other size, keys arrive through
  // ADD_STA_KEY.
  if ((Payload.size () == IWL_ADD_STA_SIZE_OLD) && ((Command.ModifyMask & IWL_ADD_STA_MODIFY_KEY) != 0)) {
    Success  = KeyStatus;
    Accepted = KeyCommand (IWL_CMD_ADD_STA, Command.StationId, Command.KeyOffset, Command.KeyFlags, Command.Key,
                           Command.TkipRxIv32, Command.TkipRxPhase1);
  } else if (Command.AddModify == IWL_ADD_STA_ADD) {
    uint32_t  MacId = Command.MacIdAndColour & 0xFF;
    if (Stations.count (Command.StationId)) {
      // A station on the auxiliary MAC index needs no MAC context; for other stations the context
      // must come first.
      Chip.Violation ("ADD_STA adds station " + std::to_string (Command.StationId) + " twice");
    } else if ((MacId != IWL_MAC_INDEX_AUX) && !MacContexts.count (MacId)) {
      Chip.Violation ("ADD_STA for unknown MAC id " + std::to_string (MacId));
    } else {
      Station  Entry;
      // Added keeps the command as it was when the station was created. A later modify changes the
      // flags beside it but not this copy, so StationOf goes on matching the original address and
      // MAC id.
      std::memcpy (&Entry.Added, Payload.data (), sizeof (Entry.Added));
      Entry.Flags     = Command.StationFlags;
      Entry.FlagsMask = Command.StationFlagsMask;
      Entry.Size      = Payload.size ();
      Stations[Command.StationId] = Entry;
    }
  } else if (Command.AddModify == IWL_ADD_STA_MODIFY) {
    auto  Entry = Stations.find (Command.StationId);
    if (Entry == Stations.end ()) {
      Chip.Violation ("ADD_STA modifies unknown station " + std::to_string (Command.StationId));
    } else {
      Entry->second.Flags     = Command.StationFlags;
      Entry->second.FlagsMask = Command.StationFlagsMask;
      Entry->second.Modifies++;
    }
  } else {
    Chip.Violation ("ADD_STA with add/modify " + std::to_string (Command.AddModify));
  }
  // Checked after the command has taken effect, so a withheld answer does not undo the key.
  if (KeyAnswerWithheld) {
    KeyAnswerWithheld = false;
    return true;
  }
  uint32_t  Answer = (Accepted && (Chip.Violations ().size () == Before)) ? Success : kFailed;
  Status (IWL_CMD_ADD_STA, Sequence, Answer);
  return true;
}

// Installs, refreshes or removes the key at one offset of the table, for both ADD_STA layouts and
// ADD_STA_KEY. False makes the caller answer with the failure status. Host mistakes are also
// recorded as violations, while a full table or a refusal set up by the test is not.
bool IwlChipMac::KeyCommand (uint8_t Id, uint8_t StationId, uint8_t Offset, uint16_t Flags, const uint8_t *Bytes,
                             uint32_t Iv32, const uint16_t *Phase1)
{
  if (!Stations.count (StationId)) {
    Chip.Violation ("key for unknown station " + std::to_string (StationId));
    return false;
  }
  // Fires once, on the first command that is not a removal. The flag is cleared before the switch
  // goes off, and the install then carries on, so the key may end up in the table although the
  // radio is off and the answer is perhaps withheld.
  if (RadioSwitchOffAtKey && ((Flags & IWL_KEY_INVALID) == 0)) {
    RadioSwitchOffAtKey = false;
    KeyAnswerWithheld   = KeyUnansweredAtSwitch;
    Chip.SetRadioSwitch (false);
  }
  if ((Flags & IWL_KEY_INVALID) != 0) {
    auto  Entry = Keys.find (Offset);
    // The offset alone is not enough: the key stored there must belong to the station named, or
    // one station could remove another's key.
    if ((Entry == Keys.end ()) || (Entry->second.StationId != StationId)) {
      Chip.Violation ("key removal at offset " + std::to_string (Offset) + " that holds no key of station " + std::to_string (StationId));
      return false;
    }
    // A removal names the key it removes: its key id and kind, no cipher.
    uint16_t  Expected = static_cast<uint16_t>((Entry->second.Flags & (IWL_KEY_ID_MASK | IWL_KEY_MULTICAST)) | IWL_KEY_REMOVE);
    if (Flags != Expected) {
      Chip.Violation ("key removal at offset " + std::to_string (Offset) + " with flags " + std::to_string (Flags) + ", expected " +
                      std::to_string (Expected));
      return false;
    }
    // Tested after the checks above, so only a well-formed removal is refused this way; the key
    // stays in place and no violation is recorded.
    if (RefuseKeyRemovals) {
      return false;
    }
    Keys.erase (Entry);
    return true;
  }
  // A used offset may be written again only to refresh a TKIP key of the same station whose flags
  // match apart from the multicast bit. Any other write to it is a violation, so the host has to
  // remove the old key first.
  auto  Entry = Keys.find (Offset);
  bool  Update = (Entry != Keys.end ()) && (Entry->second.StationId == StationId) &&
                 ((Entry->second.Flags & ~IWL_KEY_MULTICAST) == (Flags & ~IWL_KEY_MULTICAST)) &&
                 ((Flags & IWL_KEY_CIPHER_MASK) == IWL_KEY_CIPHER_TKIP);
  if ((Entry != Keys.end ()) && !Update) {
    Chip.Violation ("key at offset " + std::to_string (Offset) + " that is in use");
    return false;
  }
  // The firmware's key table is full: the key is refused with a failure
  // status, as the chip does (not a fault of the host).
  if (!Update && (Keys.size () >= KeySlots)) {
    KeysRefused++;
    return false;
  }
  Key  New;
  New.StationId = StationId;
  New.Offset    = Offset;
  New.Flags     = Flags;
  New.TkipIv32  = Iv32;
  New.Command   = Id;
  // The lengths come from the destination arrays, so Bytes and Phase1 must point to at least that
  // many elements.
  std::copy (Bytes, Bytes + New.Bytes.size (), New.Bytes.begin ());
  std::copy (Phase1, Phase1 + New.TkipPhase1.size (), New.TkipPhase1.begin ());
  // A refresh keeps its place in the install order, while the counter rises either way. With
  // KeyInstalls at 4, a new key gets 5, a refresh of it keeps 5, and the next new key gets 7.
  // KeyFor relies on this order.
  New.Installed = Update ? Entry->second.Installed : KeyInstalls + 1;
  Keys[Offset]  = New;
  KeyInstalls++;
  return true;
}

// Tells whether the chip would let a frame out now: a frame to the BSS of a MAC context needs an
// association or a time event of that context that is running.
bool IwlChipMac::MaySend (const std::vector<uint8_t> &Frame) const
{
  // The receiver address takes up bytes 4 to 9 of an 802.11 header, so a shorter frame cannot be
  // matched to a BSS and is let through.
  if (Frame.size () < 10) {
    return true;
  }
  for (const auto &Entry : MacContexts) {
    const IWL_MAC_CONTEXT_COMMAND  &Context = Entry.second;
    if (!std::equal (Context.BssidAddress, Context.BssidAddress + 6, Frame.begin () + 4)) {
      continue;
    }
    // The first context with a matching BSSID decides. A nonzero association id is enough; without
    // one, a time event must cover the present moment.
    if (Context.AssociationId != 0) {
      return true;
    }
    uint64_t  Now = Chip.Now ();
    for (const auto &Event : TimeEvents) {
      // The start belongs to the window and the end does not, so an event of zero duration never
      // permits a frame.
      if ((Event.MacId == Entry.first) && (Event.StartNs <= Now) && (Now < Event.EndNs)) {
        return true;
      }
    }
    return false;
  }
  return true;      // not to a BSS of ours (probes, other addresses)
}

// Finds a station by its address, passing over those on the auxiliary MAC index. Returns null if
// there is none. The pointer leads into Stations and is valid only until that station is removed
// or the tables are cleared.
const IwlChipMac::Station *IwlChipMac::StationOf (const uint8_t Address[6]) const
{
  for (const auto &Entry : Stations) {
    if (std::equal (Address, Address + 6, Entry.second.Added.Address) && ((Entry.second.Added.MacIdAndColour & 0xFF) != IWL_MAC_INDEX_AUX)) {
      return &Entry.second;
    }
  }
  return nullptr;
}

// Several offsets can hold keys with the same station, key id and group setting, for instance
// during a rekey; the one installed last wins. Returns null if none fits. The pointer leads into
// Keys, so it must not outlive the entry.
const IwlChipMac::Key *IwlChipMac::KeyFor (uint8_t StationId, uint32_t KeyId, bool Group) const
{
  const Key  *Found = nullptr;
  for (const auto &Entry : Keys) {
    const Key  &K = Entry.second;
    if ((K.StationId == StationId) && (((K.Flags & IWL_KEY_ID_MASK) >> IWL_KEY_ID_SHIFT) == KeyId) &&
        (((K.Flags & IWL_KEY_MULTICAST) != 0) == Group) && ((Found == nullptr) || (K.Installed > Found->Installed)))
    {
      Found = &K;
    }
  }
  return Found;
}

}  // namespace fwemu
