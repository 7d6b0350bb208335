// The RSN or WPA element a station puts in its association request for one
// group and one pairwise cipher suite with PSK key management, for tests
// that hand it to the access point's authenticator.
#ifndef EMULATOR_WIFI_REQUEST_ELEMENT_H_
#define EMULATOR_WIFI_REQUEST_ELEMENT_H_

#include <cstdint>
#include <vector>

namespace fwemu {

/// Rsn selects the RSN element (ID 48); otherwise the WPA vendor element.
inline std::vector<uint8_t>
RequestElement (bool Rsn, uint8_t Group, uint8_t Pairwise)
{
  uint8_t               O1 = Rsn ? 0x0F : 0x50;
  uint8_t               O2 = Rsn ? 0xAC : 0xF2;
  std::vector<uint8_t>  Body;
  if (!Rsn) {
    Body = { 0x00, 0x50, 0xF2, 0x01 };
  }
  Body.insert (Body.end (), { 1, 0, 0, O1, O2, Group, 1, 0, 0, O1, O2, Pairwise, 1, 0, 0, O1, O2, 2 });
  if (Rsn) {
    Body.insert (Body.end (), { 0, 0 });
  }
  std::vector<uint8_t>  Element = { uint8_t (Rsn ? 48 : 221), uint8_t (Body.size ()) };
  Element.insert (Element.end (), Body.begin (), Body.end ());
  return Element;
}

}  // namespace fwemu

#endif
