/** @file
  The standard compression of compression sections (EFI_STANDARD_COMPRESSION):
  an 8-byte header (compressed size, original size, both little-endian)
  followed by blocks of LZ77 symbols, each block with its own Huffman codes
  (literals and match lengths, match positions, and the code that carries
  the literal code's lengths), bits taken from the most significant end of
  each byte.  Matches reach back at most 8 KB and are 3 to 256 bytes long.

  EfiCompress builds such data (the volume builder's compressed sections);
  EfiDecompress opens it (the PEI core's decompression service).  The
  decompressor takes outside input: it checks every table and every match
  and never writes past the original size it was told.

  Host code; builds in both trees.
**/
#ifndef FW_EFI_COMPRESSION_H_
#define FW_EFI_COMPRESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fw::fv {

std::vector<uint8_t> EfiCompress (const uint8_t *Data, size_t Size);

// False, with a reason, for damaged data or an original size above MaxSize.
bool EfiDecompress (const uint8_t *Data, size_t Size, std::vector<uint8_t> *Out, std::string *Error,
                    size_t MaxSize = 64u << 20);

}  // namespace fw::fv

#endif
