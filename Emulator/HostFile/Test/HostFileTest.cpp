/** @file
  Whole-file reads of what a user may name: a file, a folder, nothing.  A
  path that is no regular file is refused with the reason, never thrown at
  the caller.
**/
#include <gtest/gtest.h>

#include <HostFile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST (HostFileTest, ReadWholeFileReadsFilesAndRefusesFoldersAndMissingPaths)
{
  std::string  Dir = ::testing::TempDir () + "host-file-" + std::to_string (getpid ());
  std::filesystem::create_directories (Dir + "/folder");
  std::ofstream (Dir + "/file", std::ios::binary) << std::string ("bytes\0of a file", 15);

  std::vector<uint8_t>  Bytes;
  std::string           Error;
  ASSERT_TRUE (fw::ReadWholeFile (Dir + "/file", &Bytes, &Error)) << Error;
  EXPECT_EQ (std::string (Bytes.begin (), Bytes.end ()), std::string ("bytes\0of a file", 15));

  const struct {
    const char  *Name;
    const char  *Says;
  } Refused[] = {
    { "/folder", ": a folder, not a file" },
    { "/none", ": cannot read the file (No such file or directory)" },
  };
  for (const auto &Case : Refused) {
    Bytes = { 1, 2, 3 };
    EXPECT_FALSE (fw::ReadWholeFile (Dir + Case.Name, &Bytes, &Error)) << Case.Name;
    EXPECT_EQ (Error, Dir + Case.Name + Case.Says);
    EXPECT_EQ (Bytes, (std::vector<uint8_t> { 1, 2, 3 })) << "a refused read leaves the caller's bytes alone";
  }
  std::filesystem::remove_all (Dir);
}

// A disk that fills after a few bytes: each write takes at most 7 bytes,
// then the device is full.
size_t  gRoom = 0;
long FillingWrite (int Fd, const void *Data, size_t Size)
{
  if (gRoom == 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t  Take = std::min<size_t> (std::min<size_t> (Size, 7), gRoom);
  gRoom -= Take;
  return (long)write (Fd, Data, Take);
}

std::string Text (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (In), {});
}

std::string Names (const std::string &Folder)
{
  std::string  Out;
  for (auto &Entry : std::filesystem::directory_iterator (Folder)) {
    Out += Entry.path ().filename ().string () + " ";
  }
  return Out;
}

TEST (HostFileTest, AnOutputIsWholeOrNotThereAndNeverWrittenThroughALinkOrADevice)
{
  std::string  Dir = ::testing::TempDir () + "host-file-out-" + std::to_string (getpid ());
  std::filesystem::remove_all (Dir);
  std::filesystem::create_directories (Dir + "/out.new");     // a left-over of a name, no matter
  std::string  Error;

  // Short writes are carried on to the end.
  gRoom = 1000;
  fw::SetOutputWriteCall (FillingWrite);
  ASSERT_TRUE (fw::ReplaceFile (Dir + "/out", std::string (100, 'a'), &Error)) << Error;
  EXPECT_EQ (Text (Dir + "/out"), std::string (100, 'a'));

  // The disk fills part way: the old file stays whole, no temporary stays.
  gRoom = 40;
  EXPECT_FALSE (fw::ReplaceFile (Dir + "/out", std::string (100, 'b'), &Error));
  EXPECT_EQ (Error, "cannot write " + Dir + "/out: No space left on device");
  EXPECT_EQ (Text (Dir + "/out"), std::string (100, 'a'));
  gRoom = 0;
  EXPECT_FALSE (fw::ReplaceFile (Dir + "/new", "x", &Error));
  EXPECT_FALSE (std::filesystem::exists (Dir + "/new"));
  fw::SetOutputWriteCall (nullptr);
  EXPECT_EQ (Names (Dir).size (), std::string ("out out.new ").size ()) << Names (Dir);

  // A link or a device is refused, and what it names is left alone.
  std::ofstream (Dir + "/target") << "kept";
  ASSERT_EQ (symlink ((Dir + "/target").c_str (), (Dir + "/link").c_str ()), 0);
  ASSERT_EQ (mkfifo ((Dir + "/fifo").c_str (), 0600), 0);
  EXPECT_FALSE (fw::ReplaceFile (Dir + "/link", "new", &Error));
  EXPECT_EQ (Error, Dir + "/link is a symbolic link (the output is written as a new file: name the file itself)");
  EXPECT_TRUE (std::filesystem::is_symlink (Dir + "/link"));
  EXPECT_EQ (Text (Dir + "/target"), "kept");
  EXPECT_FALSE (fw::ReplaceFile (Dir + "/fifo", "new", &Error));
  EXPECT_NE (Error.find ("/fifo is not a regular file"), std::string::npos) << Error;
  EXPECT_FALSE (fw::ReplaceFile ("/dev/null", "new", &Error));
  EXPECT_EQ (Error, "/dev/null is not a regular file (a device, a FIFO or a socket is not an output)");

  // A new file gets the mode a new file gets.
  mode_t  Mask = umask (022);
  ASSERT_TRUE (fw::ReplaceFile (Dir + "/mode", "m", &Error)) << Error;
  umask (Mask);
  struct stat  Info;
  ASSERT_EQ (stat ((Dir + "/mode").c_str (), &Info), 0);
  EXPECT_EQ (Info.st_mode & 0777, 0644u);
  std::filesystem::remove_all (Dir);
}

}  // namespace
