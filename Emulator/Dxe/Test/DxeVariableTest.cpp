/** @file
  Variables: attributes kept, delete by size 0, the buffer rules, the walk
  by GetNextVariableName, and the runner's variable file.
**/
#include <DxeTest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Drives the emulator's variable services through the runtime services table and checks status
// codes, returned sizes and stored bytes. Set and Get wrap SetVariable and GetVariable for string
// data, while the tests call the table directly where they need a null pointer, a particular size
// or a short buffer. Locking, listing, saving and loading go through fw::Dxe () instead. The tests
// count on starting from an empty store, since one expects no variables at its end and another
// expects the walk to find exactly its own three.
EFI_GUID  gVendor = { 0x3e5c1a7b, 0x4444, 0x4555, { 0x86, 0x66, 0x77, 0x77, 0x88, 0x88, 0x99, 0x01 } };
EFI_GUID  gOther  = { 0x3e5c1a7b, 0x4444, 0x4555, { 0x86, 0x66, 0x77, 0x77, 0x88, 0x88, 0x99, 0x02 } };

constexpr UINT32  NV_BS    = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32  NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

class DxeVariableTest : public fw::DxeTest {
protected:
  // Empty Data gives size 0 with a pointer that is still not null, so a delete through this helper
  // is decided by the size. The casts are needed because the service takes pointers to non-const
  // data.
  static EFI_STATUS Set (const char16_t *Name, EFI_GUID *Guid, UINT32 Attributes, const std::string &Data)
  {
    return RT ()->SetVariable ((CHAR16 *)Name, Guid, Attributes, Data.size (), (VOID *)Data.data ());
  }

  // Data changes only on success, so after a failed read it still holds the value of an earlier
  // one. Values above 256 bytes would come back as EFI_BUFFER_TOO_SMALL.
  static EFI_STATUS Get (const char16_t *Name, EFI_GUID *Guid, UINT32 *Attributes, std::string *Data)
  {
    char        Buffer[256];
    UINTN       Size   = sizeof (Buffer);
    EFI_STATUS  Status = RT ()->GetVariable ((CHAR16 *)Name, Guid, Attributes, &Size, Buffer);
    if (Status == EFI_SUCCESS) {
      Data->assign (Buffer, Size);
    }
    return Status;
  }
};

TEST_F (DxeVariableTest, AttributesStayAndSizeZeroDeletes)
{
  UINT32       Attributes = 0;
  std::string  Data;
  ASSERT_EQ (Set (u"Setup", &gVendor, NV_BS_RT, "abc"), EFI_SUCCESS);
  ASSERT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_SUCCESS);
  EXPECT_EQ (Attributes, NV_BS_RT);
  EXPECT_EQ (Data, "abc");
  EXPECT_EQ (Get (u"Setup", &gOther, &Attributes, &Data), EFI_NOT_FOUND) << "the GUID is part of the name";

  EXPECT_EQ (Set (u"Setup", &gVendor, NV_BS, "xyz"), EFI_INVALID_PARAMETER) << "other attributes";
  // Appending needs the same attributes apart from the append bit. The result "abcde" also shows
  // that the refused "xyz" left "abc" in place.
  EXPECT_EQ (Set (u"Setup", &gVendor, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, "de"), EFI_SUCCESS);
  ASSERT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_SUCCESS);
  EXPECT_EQ (Data, "abcde");
  EXPECT_EQ (Attributes, NV_BS_RT) << "append is not kept as an attribute";
  EXPECT_EQ (Set (u"Setup", &gVendor, NV_BS_RT, "new"), EFI_SUCCESS);
  ASSERT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_SUCCESS);
  EXPECT_EQ (Data, "new");

  // A delete names the variable's own attributes (append aside), or none.
  for (UINT32 Other : { NV_BS, (UINT32)(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
                        (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS }) {
    EXPECT_EQ (Set (u"Setup", &gVendor, Other, ""), EFI_INVALID_PARAMETER) << "a delete with attributes " << Other;
    EXPECT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_SUCCESS);
  }
  EXPECT_EQ (Set (u"Setup", &gVendor, NV_BS_RT, ""), EFI_SUCCESS);
  EXPECT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_NOT_FOUND);
  ASSERT_EQ (Set (u"Setup", &gVendor, NV_BS_RT, "abc"), EFI_SUCCESS);
  // Called directly to pass a null data pointer together with size 0; the append bit is what keeps
  // this from being a delete.
  EXPECT_EQ (RT ()->SetVariable ((CHAR16 *)u"Setup", &gVendor, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_SUCCESS) << "appending nothing deletes nothing";
  // Non-volatile alone grants no access, so this counts as naming no attributes and the mismatch
  // with NV_BS_RT does not matter.
  EXPECT_EQ (RT ()->SetVariable ((CHAR16 *)u"Setup", &gVendor, EFI_VARIABLE_NON_VOLATILE, 0, nullptr), EFI_SUCCESS)
    << "no access attributes";
  EXPECT_EQ (Get (u"Setup", &gVendor, &Attributes, &Data), EFI_NOT_FOUND);
  EXPECT_EQ (Set (u"Setup", &gVendor, NV_BS_RT, ""), EFI_NOT_FOUND) << "nothing left to delete";

  EXPECT_EQ (Set (u"Empty", &gVendor, NV_BS | EFI_VARIABLE_APPEND_WRITE, ""), EFI_SUCCESS);
  EXPECT_EQ (Get (u"Empty", &gVendor, &Attributes, &Data), EFI_NOT_FOUND) << "appending nothing makes nothing";

  // A locked variable is neither written nor deleted.
  ASSERT_EQ (Set (u"Locked", &gVendor, NV_BS, "1"), EFI_SUCCESS);
  fw::Dxe ().LockVariable (u"Locked", gVendor);
  EXPECT_EQ (Set (u"Locked", &gVendor, NV_BS, "2"), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Set (u"Locked", &gVendor, NV_BS, ""), EFI_WRITE_PROTECTED);
  EXPECT_EQ (Set (u"Locked", &gVendor, 0, ""), EFI_WRITE_PROTECTED);
  ASSERT_EQ (Get (u"Locked", &gVendor, &Attributes, &Data), EFI_SUCCESS);
  EXPECT_EQ (Data, "1");
  EXPECT_EQ (Set (u"Locked", &gOther, NV_BS, "2"), EFI_SUCCESS) << "another vendor's variable of that name";

  ASSERT_EQ (Set (u"Temp", &gVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, "1"), EFI_SUCCESS);
  // One byte of data is passed here, so the missing access attributes alone cause the delete.
  EXPECT_EQ (Set (u"Temp", &gVendor, 0, "1"), EFI_SUCCESS) << "no access attributes deletes too";
  EXPECT_EQ (Get (u"Temp", &gVendor, &Attributes, &Data), EFI_NOT_FOUND);
}

TEST_F (DxeVariableTest, BadWritesAreRefused)
{
  struct Case {
    const char16_t  *Name;
    EFI_GUID        *Guid;
    UINT32          Attributes;
    UINTN           Size;
    bool            NullData;
    EFI_STATUS      Status;
  };
  const Case  Cases[] = {
    { nullptr, &gVendor, NV_BS, 1, false, EFI_INVALID_PARAMETER },
    { u"",     &gVendor, NV_BS, 1, false, EFI_INVALID_PARAMETER },
    { u"A",    nullptr,  NV_BS, 1, false, EFI_INVALID_PARAMETER },
    { u"A",    &gVendor, NV_BS, 1, true,  EFI_INVALID_PARAMETER },
    { u"A",    &gVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 1, false, EFI_INVALID_PARAMETER },
    { u"A",    &gVendor, NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, false, EFI_UNSUPPORTED },
    { u"A",    &gVendor, NV_BS | 0x1000, 1, false, EFI_INVALID_PARAMETER },
    { u"A",    &gVendor, NV_BS, 70000, false, EFI_OUT_OF_RESOURCES },
  };
  // As long as the largest Size in the table, so even that row describes memory that exists;
  // static keeps it off the stack.
  static char  Big[70000];
  for (const Case &C : Cases) {
    EXPECT_EQ (RT ()->SetVariable ((CHAR16 *)C.Name, C.Guid, C.Attributes, C.Size, C.NullData ? nullptr : Big), C.Status)
      << "attributes " << C.Attributes << " size " << C.Size;
  }
  EXPECT_TRUE (fw::Dxe ().Variables ().empty ());
}

TEST_F (DxeVariableTest, ReadBufferRulesAndTheWalk)
{
  ASSERT_EQ (Set (u"First", &gVendor, NV_BS, "12345"), EFI_SUCCESS);
  ASSERT_EQ (Set (u"Second", &gOther, EFI_VARIABLE_BOOTSERVICE_ACCESS, "x"), EFI_SUCCESS);

  char    Buffer[8];
  // Two bytes are too few for the five stored; the failed call must still report the needed size
  // and the attributes.
  UINTN   Size       = 2;
  UINT32  Attributes = 0;
  EXPECT_EQ (RT ()->GetVariable ((CHAR16 *)u"First", &gVendor, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 5u);
  EXPECT_EQ (Attributes, NV_BS);
  // Size is 5 by now, enough for the value, so only the missing buffer can be the reason for the
  // refusal.
  EXPECT_EQ (RT ()->GetVariable ((CHAR16 *)u"First", &gVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);

  UINT64  Max, Remaining, MaxOne, RemainingAfter;
  ASSERT_EQ (RT ()->QueryVariableInfo (NV_BS, &Max, &Remaining, &MaxOne), EFI_SUCCESS);
  ASSERT_EQ (Set (u"Third", &gVendor, NV_BS, std::string (100, 'z')), EFI_SUCCESS);
  ASSERT_EQ (RT ()->QueryVariableInfo (NV_BS, &Max, &RemainingAfter, &MaxOne), EFI_SUCCESS);
  // Same as RemainingAfter + 100 <= Remaining: the 100 data bytes must be charged, and the name or
  // other overhead may take more. With 1000 bytes left before, at most 900 may be left after.
  EXPECT_LT (RemainingAfter + 100, Remaining + 1);
  EXPECT_EQ (RT ()->QueryVariableInfo (0, &Max, &Remaining, &MaxOne), EFI_INVALID_PARAMETER);

  //
  // The walk: every variable once, then EFI_NOT_FOUND.
  //
  CHAR16    Name[16] = { 0 };
  EFI_GUID  Guid     = {};
  std::vector<std::u16string>  Names;
  for (;;) {
    // Set again on each pass because the call replaces it with the size of the name it returned,
    // which could be too small for the next one. Name and Guid stay as they are, being the
    // position the walk goes on from.
    UINTN       NameSize = sizeof (Name);
    EFI_STATUS  Status   = RT ()->GetNextVariableName (&NameSize, Name, &Guid);
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ (Status, EFI_SUCCESS);
    Names.push_back (Name);
  }
  EXPECT_EQ (Names, (std::vector<std::u16string>{ u"First", u"Second", u"Third" }));

  UINTN  Tiny = 4;
  // An empty name restarts the walk, so First is the next name: five characters and the
  // terminator, 12 bytes against the 4 offered.
  Name[0] = 0;
  EXPECT_EQ (RT ()->GetNextVariableName (&Tiny, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Tiny, sizeof (u"First"));
  UINTN  NameSize = sizeof (Name);
  std::memcpy (Name, u"Nobody", sizeof (u"Nobody"));
  EXPECT_EQ (RT ()->GetNextVariableName (&NameSize, Name, &Guid), EFI_INVALID_PARAMETER);
}

TEST_F (DxeVariableTest, FileKeepsTheNonVolatileOnesAndRefusesDamage)
{
  ASSERT_EQ (Set (u"Kept", &gVendor, NV_BS_RT, "persist"), EFI_SUCCESS);
  ASSERT_EQ (Set (u"Gone", &gVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, "volatile"), EFI_SUCCESS);
  std::string  Path = ::testing::TempDir () + "dxe-variables-" + std::to_string (getpid ());
  std::string  Error;
  ASSERT_TRUE (fw::Dxe ().SaveVariables (Path, &Error)) << Error;

  fw::Dxe ().Reset ();
  ASSERT_TRUE (fw::Dxe ().LoadVariables (Path, &Error)) << Error;
  fw::DxeVariable  Var;
  ASSERT_TRUE (fw::Dxe ().FindVariable (u"Kept", gVendor, &Var));
  EXPECT_EQ (Var.Attributes, NV_BS_RT);
  EXPECT_EQ (std::string (Var.Data.begin (), Var.Data.end ()), "persist");
  EXPECT_FALSE (fw::Dxe ().FindVariable (u"Gone", gVendor, nullptr));

  std::ifstream  In (Path, std::ios::binary);
  std::string    Good ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  const std::string  Damaged[] = {
    Good.substr (0, Good.size () - 1),                                 // truncated
    "XXXXXXXX" + Good.substr (8),                                      // not our file
    Good.substr (0, 28) + std::string ("\xFF\xFF\xFF\x7F", 4) + Good.substr (32),  // name length past the end
  };
  // Set after the file was written and absent from it, so it would vanish if a refused load had
  // already cleared or replaced the store.
  ASSERT_EQ (Set (u"Live", &gVendor, NV_BS, "now"), EFI_SUCCESS);
  for (const std::string &Bad : Damaged) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before LoadVariables reads it.
    std::ofstream (Path, std::ios::binary | std::ios::trunc) << Bad;
    EXPECT_FALSE (fw::Dxe ().LoadVariables (Path, &Error));
    EXPECT_TRUE (fw::Dxe ().FindVariable (u"Live", gVendor, nullptr)) << "a damaged file changes nothing";
  }
  std::remove (Path.c_str ());
}

}  // namespace
