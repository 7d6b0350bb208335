// Reader for the test-vector files in Test/Vectors: cases separated by blank lines,
// "name = value" lines (split at the first '='), '#' comments.
#ifndef BASE_TEST_TEST_VECTORS_H_
#define BASE_TEST_TEST_VECTORS_H_

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwtest {

using VectorCase = std::map<std::string, std::string>;

inline std::string
VectorsDir ()
{
  // With the variable unset the directory is empty, and the exception from ReadVectors then shows
  // it as ''.
  const char  *Dir = std::getenv ("FW_VECTORS_DIR");
  return (Dir != nullptr) ? Dir : "";
}

inline std::vector<VectorCase>
ReadVectors (const std::string &FileName)
{
  std::ifstream            In (VectorsDir () + "/" + FileName);
  std::vector<VectorCase>  Cases;
  VectorCase               Current;
  std::string              Line;

  if (!In) {
    throw std::runtime_error ("cannot open vector file " + FileName + " in '" + VectorsDir () + "'");
  }
  // Carriage returns count as blanks, so files with CRLF line ends read the same as those with LF.
  auto Trim = [](std::string S) {
    size_t  B = S.find_first_not_of (" \t\r");
    size_t  E = S.find_last_not_of (" \t\r");
    return (B == std::string::npos) ? std::string () : S.substr (B, E - B + 1);
  };
  while (std::getline (In, Line)) {
    // Tested before the blank-line check, so a comment inside a case does not end it. The '#' must
    // be in the first column.
    if (!Line.empty () && (Line[0] == '#')) {
      continue;
    }
    if (Trim (Line).empty ()) {
      // Several blank lines in a row add no empty cases.
      if (!Current.empty ()) {
        Cases.push_back (Current);
        Current.clear ();
      }
      continue;
    }
    size_t  Eq = Line.find ('=');
    if (Eq == std::string::npos) {
      continue;
    }
    // A name repeated within one case keeps its last value.
    Current[Trim (Line.substr (0, Eq))] = Trim (Line.substr (Eq + 1));
  }
  // The last case may end at the end of the file, without a blank line.
  if (!Current.empty ()) {
    Cases.push_back (Current);
  }
  return Cases;
}

inline std::vector<uint8_t>
FromHex (const std::string &Hex)
{
  std::vector<uint8_t>  Bytes;
  // Takes two digits at a time: "0aff" gives 0x0a, 0xff, and an empty string gives no bytes.
  for (size_t Index = 0; Index + 1 < Hex.size (); Index += 2) {
    Bytes.push_back ((uint8_t)std::stoul (Hex.substr (Index, 2), nullptr, 16));
  }
  return Bytes;
}

}  // namespace fwtest

#endif
