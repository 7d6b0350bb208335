/** @file
  stdio over the file-device layer.  Paths are ASCII; '/' is taken as '\'.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/FirmwareSupportLib.h>
#include <StdLib/stdio.h>

namespace StdLib {

//
// A read-only stream reads the file ahead in pieces of READ_BUFFER_SIZE
// bytes and hands out small reads from that copy, so a caller reading a
// large file a kilobyte at a time does not cross into the file system for
// every kilobyte.  Write streams are not buffered.
//
#define READ_BUFFER_SIZE  SIZE_64KB

struct File {
  EFI_FILE_PROTOCOL  *Handle;
  BOOLEAN            Writable;
  BOOLEAN            EndOfFile;
  BOOLEAN            Error;
  UINT8              *Buffer;       // read-ahead copy (read streams), or NULL
  UINTN              BufferStart;   // next byte handed out
  UINTN              BufferEnd;     // end of the valid bytes
};

//
// Reads up to *Size bytes at the file's position straight from the file.
//
STATIC
EFI_STATUS
ReadFromFile (
  IN     FILE   *Stream,
  IN OUT UINTN  *Size,
  OUT    VOID   *Data
  )
{
  EFI_STATUS  Status;

  Status = ShellReadFile (Stream->Handle, Size, Data);
  if (EFI_ERROR (Status)) {
    Stream->Error = TRUE;
    *Size         = 0;
  }

  return Status;
}

STATIC
CHAR16 *
WidenPath (
  IN CONST char  *Path
  )
{
  UINTN   Length = AsciiStrLen (Path);
  CHAR16  *Wide  = (CHAR16 *)AllocatePool ((Length + 1) * sizeof (CHAR16));

  if (Wide == NULL) {
    return NULL;
  }

  for (UINTN Index = 0; Index <= Length; Index++) {
    CHAR16  C = (CHAR16)(UINT8)Path[Index];
    Wide[Index] = (C == u'/') ? u'\\' : C;
  }

  return Wide;
}

FILE *
fopen (
  const char  *Path,
  const char  *Mode
  )
{
  BOOLEAN            Write;
  CHAR16             *Wide;
  EFI_FILE_PROTOCOL  *Handle = NULL;
  EFI_STATUS         Status;
  FILE               *Stream;

  if ((Path == NULL) || (Mode == NULL)) {
    return NULL;
  }

  if ((AsciiStrCmp (Mode, "r") == 0) || (AsciiStrCmp (Mode, "rb") == 0)) {
    Write = FALSE;
  } else if ((AsciiStrCmp (Mode, "w") == 0) || (AsciiStrCmp (Mode, "wb") == 0)) {
    Write = TRUE;
  } else {
    return NULL;
  }

  Wide = WidenPath (Path);
  if (Wide == NULL) {
    return NULL;
  }

  Status = ShellOpenFileByName (
             Wide,
             &Handle,
             Write ? (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE) : EFI_FILE_MODE_READ,
             0
             );
  FreePool (Wide);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  //
  // A directory is not a stream; "w" truncates an existing file.
  //
  if (FileHandleIsDirectory (Handle) != EFI_NOT_FOUND) {
    ShellCloseFile (&Handle);
    return NULL;
  }

  if (Write) {
    EFI_FILE_INFO  *Info = ShellGetFileInfo (Handle);
    if (Info == NULL) {
      ShellCloseFile (&Handle);
      return NULL;
    }

    if (Info->FileSize != 0) {
      Info->FileSize = 0;
      Status         = ShellSetFileInfo (Handle, Info);
    }

    FreePool (Info);
    if (EFI_ERROR (Status)) {
      ShellCloseFile (&Handle);
      return NULL;
    }
  }

  Stream = (FILE *)AllocateZeroPool (sizeof (FILE));
  if (Stream == NULL) {
    ShellCloseFile (&Handle);
    return NULL;
  }

  Stream->Handle   = Handle;
  Stream->Writable = Write;
  return Stream;
}

int
fclose (
  FILE  *Stream
  )
{
  EFI_STATUS  Status;

  if (Stream == NULL) {
    return EndOfFile;
  }

  Status = ShellCloseFile (&Stream->Handle);
  if (Stream->Buffer != NULL) {
    FreePool (Stream->Buffer);
  }

  FreePool (Stream);
  return EFI_ERROR (Status) ? EndOfFile : 0;
}

size_t
fread (
  void    *Buffer,
  size_t  Size,
  size_t  Count,
  FILE    *Stream
  )
{
  UINT8       *Out;
  UINTN       Wanted;
  UINTN       Total;
  UINTN       Take;
  UINTN       Piece;
  EFI_STATUS  Status;

  if ((Stream == NULL) || (Buffer == NULL) || (Size == 0) || (Count == 0)) {
    return 0;
  }

  if (Count > MAX_UINTN / Size) {
    Stream->Error = TRUE;
    return 0;
  }

  Out    = (UINT8 *)Buffer;
  Wanted = Size * Count;
  Total  = 0;

  if (!Stream->Writable && (Stream->Buffer == NULL)) {
    //
    // Without room for the read-ahead copy the stream simply reads
    // unbuffered.
    //
    Stream->Buffer = (UINT8 *)AllocatePool (READ_BUFFER_SIZE);
  }

  while (Total < Wanted) {
    if (Stream->BufferStart < Stream->BufferEnd) {
      Take = MIN (Wanted - Total, Stream->BufferEnd - Stream->BufferStart);
      CopyMem (Out + Total, Stream->Buffer + Stream->BufferStart, Take);
      Stream->BufferStart += Take;
      Total               += Take;
      continue;
    }

    if ((Stream->Buffer == NULL) || (Wanted - Total >= READ_BUFFER_SIZE)) {
      //
      // A large read goes straight into the caller's buffer.
      //
      Piece  = Wanted - Total;
      Status = ReadFromFile (Stream, &Piece, Out + Total);
      if (EFI_ERROR (Status)) {
        break;
      }

      Total += Piece;
      if (Total < Wanted) {
        Stream->EndOfFile = TRUE;
      }

      break;
    }

    Piece  = READ_BUFFER_SIZE;
    Status = ReadFromFile (Stream, &Piece, Stream->Buffer);
    Stream->BufferStart = 0;
    Stream->BufferEnd   = Piece;
    if (EFI_ERROR (Status)) {
      break;
    }

    if (Piece == 0) {
      Stream->EndOfFile = TRUE;
      break;
    }
  }

  return Total / Size;
}

size_t
fwrite (
  const void  *Buffer,
  size_t      Size,
  size_t      Count,
  FILE        *Stream
  )
{
  UINTN       Total;
  EFI_STATUS  Status;

  if ((Stream == NULL) || (Buffer == NULL) || (Size == 0) || (Count == 0)) {
    return 0;
  }

  if (!Stream->Writable || (Count > MAX_UINTN / Size)) {
    Stream->Error = TRUE;
    return 0;
  }

  Total  = Size * Count;
  Status = ShellWriteFile (Stream->Handle, &Total, (VOID *)Buffer);
  if (EFI_ERROR (Status)) {
    Stream->Error = TRUE;
    return 0;
  }

  return Total / Size;
}

int
fseek (
  FILE  *Stream,
  long  Offset,
  int   Whence
  )
{
  UINT64  Base;
  long    Current;

  if (Stream == NULL) {
    return -1;
  }

  if (Whence == SeekSet) {
    Base = 0;
  } else if (Whence == SeekCur) {
    Current = ftell (Stream);
    if (Current < 0) {
      return -1;
    }

    Base = (UINT64)Current;
  } else if (Whence == SeekEnd) {
    EFI_FILE_INFO  *Info = ShellGetFileInfo (Stream->Handle);
    if (Info == NULL) {
      return -1;
    }

    Base = Info->FileSize;
    FreePool (Info);
  } else {
    return -1;
  }

  if ((Offset < 0) && ((UINT64)(-(Offset + 1)) + 1 > Base)) {
    return -1;
  }

  if (EFI_ERROR (ShellSetFilePosition (Stream->Handle, Base + (UINT64)Offset))) {
    return -1;
  }

  Stream->BufferStart = 0;
  Stream->BufferEnd   = 0;
  Stream->EndOfFile   = FALSE;
  return 0;
}

long
ftell (
  FILE  *Stream
  )
{
  UINT64  Position;

  if ((Stream == NULL) || EFI_ERROR (ShellGetFilePosition (Stream->Handle, &Position))) {
    return -1;
  }

  //
  // The file is ahead of the stream by what is still in the read-ahead copy.
  //
  return (long)(Position - (Stream->BufferEnd - Stream->BufferStart));
}

int
feof (
  FILE  *Stream
  )
{
  return (Stream != NULL && Stream->EndOfFile) ? 1 : 0;
}

int
ferror (
  FILE  *Stream
  )
{
  return (Stream != NULL && Stream->Error) ? 1 : 0;
}

}  // namespace StdLib
