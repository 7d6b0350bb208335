/** @file
  The C library's stdio for firmware modules: files on UEFI volumes through
  the file-device layer, so "N:\dir\file" names a file on the RAM disk with
  media id N and other paths a file on the current volume.

  Module code (FW_MODULE_CODE) sees the names unqualified; hosted code that
  links a module's code reaches them as StdLib::fopen and so on, so they
  never collide with the host's C library.
**/
#ifndef STDLIB_STDIO_H_
#define STDLIB_STDIO_H_

#include <stddef.h>

namespace StdLib {

struct File;
typedef File FILE;

constexpr int EndOfFile = -1;
constexpr int SeekSet   = 0;
constexpr int SeekCur   = 1;
constexpr int SeekEnd   = 2;

/** Modes "r", "rb" (read) and "w", "wb" (create or truncate, write). */
FILE   *fopen (const char *Path, const char *Mode);
int     fclose (FILE *Stream);
size_t  fread (void *Buffer, size_t Size, size_t Count, FILE *Stream);
size_t  fwrite (const void *Buffer, size_t Size, size_t Count, FILE *Stream);
int     fseek (FILE *Stream, long Offset, int Whence);
long    ftell (FILE *Stream);
int     feof (FILE *Stream);
int     ferror (FILE *Stream);

}  // namespace StdLib

#if defined (FW_MODULE_CODE)
using StdLib::FILE;
using StdLib::fopen;
using StdLib::fclose;
using StdLib::fread;
using StdLib::fwrite;
using StdLib::fseek;
using StdLib::ftell;
using StdLib::feof;
using StdLib::ferror;
#ifndef EOF
#define EOF       (StdLib::EndOfFile)
#endif
#ifndef SEEK_SET
#define SEEK_SET  (StdLib::SeekSet)
#define SEEK_CUR  (StdLib::SeekCur)
#define SEEK_END  (StdLib::SeekEnd)
#endif
#endif

#endif
