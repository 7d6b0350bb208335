/** @file
  Whole-file reads of what a user may name: a file, a folder, nothing.  A
  path that is no regular file is refused with the reason, never thrown at
  the caller.
**/
#include <gtest/gtest.h>

#include <HostFile.h>

#include <unistd.h>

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

}  // namespace
