// Synthetic NVM sections and calibration results of the emulated chip.
#include <IntelWifi/IwlNvmGenerator.h>
#include <IntelWifi/IwlFirmwareGenerator.h>

namespace fwemu {

namespace {

// Produces the NVM sections, keyed by section number, and the calibration results as byte vectors.
// Most contents are a reproducible pattern over which the meaningful fields are then written, so
// the pattern has to come first. This helper stores a value low byte first and does not grow the
// vector, which must already reach past Offset + 1.
void Put16 (std::vector<uint8_t> &Bytes, size_t Offset, uint16_t Value)
{
  Bytes[Offset]     = static_cast<uint8_t>(Value);
  Bytes[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

}  // namespace

std::vector<uint16_t> Iwl8265ChannelFlags ()
{
  // Entries not set below stay 0, which marks a channel as not valid: index 13 and indices 47-50.
  std::vector<uint16_t>  Flags (51, 0);
  // 2.4 GHz: 1-11 valid, IBSS, active, 40 MHz; 12-13 valid and active only; 14 not valid.
  for (size_t Index = 0; Index < 11; Index++) {
    Flags[Index] = 0x020B;
  }
  Flags[11] = Flags[12] = 0x0009;
  // 5 GHz: 36-48 valid, active, 40 MHz (IBSS clear); 52-64 add radar and
  // 80 MHz; 100-144 everything but GO concurrent; 149-165 indoor and GO
  // concurrent without IBSS; 169-181 not valid.
  for (size_t Index = 14; Index < 18; Index++) {
    Flags[Index] = 0x0209;
  }
  for (size_t Index = 18; Index < 22; Index++) {
    Flags[Index] = 0x0619;
  }
  for (size_t Index = 22; Index < 42; Index++) {
    Flags[Index] = 0x0E3B;
  }
  for (size_t Index = 42; Index < 47; Index++) {
    Flags[Index] = 0x0069;
  }
  return Flags;
}

std::map<uint16_t, std::vector<uint8_t>> BuildIwl8265Nvm ()
{
  std::map<uint16_t, std::vector<uint8_t>>  Nvm;

  std::vector<uint8_t>  Software = IwlSectionPattern (0x5301, 512);
  Put16 (Software, 0, kIwl8265NvmVersion);
  Put16 (Software, 2, 0);
  Put16 (Software, 4, 0);
  Put16 (Software, 6, 0x0015);
  Nvm[1] = Software;

  std::vector<uint8_t>  Regulatory = IwlSectionPattern (0x5303, 2600);
  std::vector<uint16_t> Flags      = Iwl8265ChannelFlags ();
  for (size_t Index = 0; Index < Flags.size (); Index++) {
    // The 51 flag words take up the first 102 bytes of the section.
    Put16 (Regulatory, 2 * Index, Flags[Index]);
  }
  // Cleared explicitly, because the pattern would otherwise leave arbitrary values in these two
  // words.
  Put16 (Regulatory, 0x98E, 0);
  Put16 (Regulatory, 0xA0E, 0);
  Nvm[3] = Regulatory;

  Nvm[10] = IwlSectionPattern (0x530A, 2048);

  std::vector<uint8_t>  Override (16, 0);
  const auto           &Mac = kIwl8265OverrideMac;
  // The address is stored from byte 2 on with the bytes of each pair swapped, so a little-endian
  // read of the first word gives Mac[0] in its high byte and Mac[1] in its low byte.
  Override[3] = Mac[0];
  Override[2] = Mac[1];
  Override[5] = Mac[2];
  Override[4] = Mac[3];
  Override[7] = Mac[4];
  Override[6] = Mac[5];
  Nvm[11] = Override;

  std::vector<uint8_t>  PhySku = IwlSectionPattern (0x530C, 64);
  Put16 (PhySku, 0, kIwl8265RadioConfig);
  Put16 (PhySku, 2, 0);
  Put16 (PhySku, 4, kIwl8265Sku);
  Nvm[12] = PhySku;
  return Nvm;
}

std::vector<std::vector<uint8_t>> BuildIwl8265Calibrations ()
{
  std::vector<std::vector<uint8_t>>  Results;
  // Builds one result as type, length and data, where the length leaves out the 4-byte header.
  // Group + 1 stays below 16, so seeds do not collide: type 4 group 6 uses 0xCA47. A group of -1
  // means the data has no group number.
  auto  Add = [&] (uint16_t Type, int Group, uint16_t Length) {
    std::vector<uint8_t>  Data = IwlSectionPattern (0xCA00u + Type * 16 + static_cast<uint32_t>(Group + 1), Length);
    if (Group >= 0) {
      // The group number replaces the first two pattern bytes, so the length stays the same.
      Put16 (Data, 0, static_cast<uint16_t>(Group));
    }
    std::vector<uint8_t>  Entry (4);
    Put16 (Entry, 0, Type);
    Put16 (Entry, 2, Length);
    Entry.insert (Entry.end (), Data.begin (), Data.end ());
    Results.push_back (Entry);
  };
  Add (1, -1, 196);
  Add (2, -1, 120);
  for (int Group = 0; Group < 7; Group++) {
    // Lengths differ by group, from 40 bytes for group 0 to 112 for group 6, so results cannot be
    // handled as one fixed size.
    Add (4, Group, static_cast<uint16_t>(40 + 12 * Group));
  }
  for (int Group = 0; Group < 9; Group++) {
    Add (5, Group, static_cast<uint16_t>(64 + 8 * Group));
  }
  return Results;
}

}  // namespace fwemu
