/** @file
  SPD EEPROMs and the bus-wide page select.
**/
#include <Devices/SpdEeprom.h>

#include <memory>

namespace emu {

// The page depends only on which select target was addressed, so the command and data are ignored.
bool
SpdPageSelect::Write (uint8_t Command, const uint8_t *Data, unsigned Count)
{
  Shared->Page = mPage;
  Shared->Switches.push_back (mPage);
  return true;
}

SpdEeprom::SpdEeprom (SpdPageSelect::Bus &Pages, std::vector<uint8_t> Contents)
  : Image (std::move (Contents)), mPages (Pages)
{
  // Padding a short image with zeros, or cutting a long one, gives every image kSize bytes for
  // Read to index.
  Image.resize (kSize, 0);
}

bool
SpdEeprom::Read (uint8_t Command, uint8_t *Data, unsigned Count)
{
  for (unsigned Index = 0; Index < Count; Index++) {
    // The address wraps inside the selected page: with page 1, command 0xFE and four bytes, the
    // offsets are 510, 511, 256 and 257.
    uint16_t  Offset = (uint16_t)(mPages.Page * 256 + ((Command + Index) & 0xFF));
    Reads.push_back (Offset);
    // Reads already includes the current byte, so a StopAfterReads of 2 lets two bytes through and
    // fails the third. The count runs across calls, and a negative value turns the limit off.
    if (((int)Offset == FailOffset) || ((StopAfterReads >= 0) && (Reads.size () > (size_t)StopAfterReads))) {
      return false;
    }

    Data[Index] = Image[Offset] ^ (((int)Offset == GarbleOffset) ? GarbleBits : 0);
  }

  return true;
}

namespace {

/// The shared page state lives in the page-0 select target.
class PageSelectOwner : public SpdPageSelect {
public:
  PageSelectOwner () : SpdPageSelect (0) { Shared = &State; }
  Bus  State;
};

}  // namespace

SpdPageSelect::Bus *
SpdPages (PchSmbus &Host)
{
  // The cast relies on the target at this address being a page select.
  auto  *Select = static_cast<SpdPageSelect *> (Host.Target (SpdPageSelect::kPage0Address));
  return Select != nullptr ? Select->Shared : nullptr;
}

SpdEeprom &
AttachSpdEeprom (PchSmbus &Host, uint8_t Address, std::vector<uint8_t> Image)
{
  // The first EEPROM brings both select targets with it. Later ones reuse them, so a page switch
  // affects all EEPROMs on the host.
  if (SpdPages (Host) == nullptr) {
    auto  &Owner = static_cast<PageSelectOwner &> (Host.AddTarget (SpdPageSelect::kPage0Address,
                                                                   std::make_unique<PageSelectOwner> ()));
    auto  Page1  = std::make_unique<SpdPageSelect> (1);
    Page1->Shared = &Owner.State;
    Host.AddTarget (SpdPageSelect::kPage1Address, std::move (Page1));
  }

  return static_cast<SpdEeprom &> (Host.AddTarget (Address, std::make_unique<SpdEeprom> (*SpdPages (Host), std::move (Image))));
}

}  // namespace emu
