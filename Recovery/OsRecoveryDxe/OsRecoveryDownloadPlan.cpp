/** @file
  The download plan: the newest base-OS image that is not excluded, the
  first file of every driver package that is not excluded, and every
  configuration entry after the first (the configuration package, which is
  fetched here to read the settings), sorted by size, smallest first.
**/
#include <Library/PrintLib.h>

#include "OsRecoveryConfig.h"

// Turns the three JSON arrays of a reply into one list of files to download. Arrays become
// entries, entries become items with their own URL and digest copies, and the items that survive
// selection move into plan nodes, which take over the item pointers. BuildDownloadPlan drives this
// order: the first configuration item has to be fetched and parsed before selection, because it
// supplies the exclusion lists. Entries, item keys and release dates hold the parser's pointers
// without copying or freeing them, so the JSON data must stay alive until the plan is built.
#define ITEM_KIND_BASE_OS  0
#define ITEM_KIND_DRIVER   1
#define ITEM_KIND_CONFIG   2

// Order matters: GetFileTypeFromName returns the type of the first row whose text occurs in the
// name, so a new row can change the result for names that hold two of these texts.
STATIC CONST struct {
  CONST CHAR8  *Text;
  UINT32       Type;
} mFileTypes[] = {
  { ".txt",    FILE_TYPE_TXT    },
  { ".config", FILE_TYPE_CONFIG },
  { ".xml",    FILE_TYPE_XML    },
  { ".json",   FILE_TYPE_JSON   },
  { ".efi",    FILE_TYPE_EFI    },
  { ".zip",    FILE_TYPE_ZIP    },
  { ".exe",    FILE_TYPE_EXE    },
};

// NULL in gives NULL out, so a caller has to compare the result with its input to tell a missing
// text from a failed allocation.
STATIC
CHAR8 *
CopyOf (
  IN CONST CHAR8  *Text
  )
{
  UINTN  Size;

  if (Text == NULL) {
    return NULL;
  }
  Size = AsciiStrSize (Text);
  return (CHAR8 *)AllocateCopyPool (Size, Text);
}

//
// ---------------------------------------------------------------------------
// Entries of the reply.
// ---------------------------------------------------------------------------
//
#define FREE_LIST(Type, List)          \
  do {                                 \
    while ((List) != NULL) {           \
      Type *Next_ = (List)->Next;      \
      FreePool (List);                 \
      (List) = Next_;                  \
    }                                  \
  } while (FALSE)

// Builds the list in array order: Tail points at the link to fill next, first the caller's head
// and then the Next field of the latest entry, so the first entry needs no special case.
EFI_STATUS
ReadBaseOsEntries (
  IN JSON_NODE              Array,
  IN JSON_PARSER_PROTOCOL   *Json,
  OUT BASE_OS_ENTRY         **List
  )
{
  BASE_OS_ENTRY  **Tail;
  BASE_OS_ENTRY  *Entry;
  JSON_NODE      Element;
  UINTN          Count;
  UINTN          Index;

  if ((Array == NULL) || (Json == NULL) || (List == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *List = NULL;
  Tail  = List;
  Count = (UINT8)Json->GetArrayCount (Array);
  for (Index = 0; Index < Count; Index++) {
    Element = Json->GetArrayElement (Array, Index);
    if (Element == NULL) {
      // An empty element is passed over and leaves no gap in the list, so a position in the list
      // can differ from the index in the array.
      continue;
    }
    Entry = (BASE_OS_ENTRY *)AllocateZeroPool (sizeof (BASE_OS_ENTRY));
    if (Entry == NULL) {
      // Frees the nodes only, since their strings came from the parser, and leaves the caller's
      // list NULL.
      FREE_LIST (BASE_OS_ENTRY, *List);
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->Url         = Json->GetMemberString (Element, "url");
    //
    // Kept in 64 bits like every other size, not cut to 32: an image of
    // 5 GB would otherwise size its disks for 0.7 GB.
    //
    Entry->Size        = ReadDecimalNumber (Json->GetMemberString (Element, "size"));
    Entry->Sha256      = Json->GetMemberString (Element, "sha256");
    Entry->Title       = Json->GetMemberString (Element, "title");
    Entry->SwbId       = Json->GetMemberString (Element, "swbId");
    Entry->ReleaseDate = Json->GetMemberString (Element, "releaseDate");
    *Tail              = Entry;
    Tail               = &Entry->Next;
  }
  return EFI_SUCCESS;
}

// Works like ReadBaseOsEntries, but keeps "osCodes", "languages" and "files" as JSON nodes;
// BuildPartsItems later opens the files node to reach the URL, size and digest.
EFI_STATUS
ReadPartsEntries (
  IN JSON_NODE              Array,
  IN JSON_PARSER_PROTOCOL   *Json,
  OUT PARTS_ENTRY           **List
  )
{
  PARTS_ENTRY  **Tail;
  PARTS_ENTRY  *Entry;
  JSON_NODE    Element;
  UINTN        Count;
  UINTN        Index;

  if ((Array == NULL) || (Json == NULL) || (List == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *List = NULL;
  Tail  = List;
  Count = (UINT8)Json->GetArrayCount (Array);
  for (Index = 0; Index < Count; Index++) {
    Element = Json->GetArrayElement (Array, Index);
    if (Element == NULL) {
      continue;
    }
    Entry = (PARTS_ENTRY *)AllocateZeroPool (sizeof (PARTS_ENTRY));
    if (Entry == NULL) {
      FREE_LIST (PARTS_ENTRY, *List);
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->Title       = Json->GetMemberString (Element, "title");
    Entry->Description = Json->GetMemberString (Element, "description");
    Entry->OsCodes     = Json->GetMemberNode (Element, "osCodes");
    Entry->Languages   = Json->GetMemberNode (Element, "languages");
    // Becomes the key of the driver item, the text that the driver exclusions and RemoveApItems
    // are compared with.
    Entry->SubSystem   = Json->GetMemberString (Element, "subSystem");
    Entry->Type        = Json->GetMemberString (Element, "type");
    Entry->Importance  = Json->GetMemberString (Element, "importance");
    Entry->Revision    = Json->GetMemberString (Element, "revision");
    Entry->SwbId       = Json->GetMemberString (Element, "swbId");
    Entry->ReleaseDate = Json->GetMemberString (Element, "releaseDate");
    Entry->Files       = Json->GetMemberNode (Element, "files");
    *Tail              = Entry;
    Tail               = &Entry->Next;
  }
  return EFI_SUCCESS;
}

// The array order must be kept here: BuildDownloadPlan treats the first entry of this list as the
// configuration package and the later ones as ordinary downloads.
EFI_STATUS
ReadConfigEntries (
  IN JSON_NODE              Array,
  IN JSON_PARSER_PROTOCOL   *Json,
  OUT CONFIG_ENTRY          **List
  )
{
  CONFIG_ENTRY  **Tail;
  CONFIG_ENTRY  *Entry;
  JSON_NODE     Element;
  UINTN         Count;
  UINTN         Index;

  if ((Array == NULL) || (Json == NULL) || (List == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *List = NULL;
  Tail  = List;
  Count = (UINT8)Json->GetArrayCount (Array);
  for (Index = 0; Index < Count; Index++) {
    Element = Json->GetArrayElement (Array, Index);
    if (Element == NULL) {
      continue;
    }
    Entry = (CONFIG_ENTRY *)AllocateZeroPool (sizeof (CONFIG_ENTRY));
    if (Entry == NULL) {
      FREE_LIST (CONFIG_ENTRY, *List);
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->Url    = Json->GetMemberString (Element, "url");
    // A missing size is read as 0, because ReadDecimalNumber returns 0 for NULL; such an item
    // sorts to the front of the plan.
    Entry->Size   = ReadDecimalNumber (Json->GetMemberString (Element, "size"));
    Entry->Sha256 = Json->GetMemberString (Element, "sha256");
    *Tail         = Entry;
    Tail          = &Entry->Next;
  }
  return EFI_SUCCESS;
}

//
// ---------------------------------------------------------------------------
// Items.
// ---------------------------------------------------------------------------
//
VOID
FreeDownloadItem (
  IN DOWNLOAD_ITEM  *Item
  )
{
  // Fields may still be NULL, because NewDownloadItem also releases items it has filled only in
  // part; this relies on the item having been allocated zeroed.
  if (Item == NULL) {
    return;
  }
  if (Item->TargetPath != NULL) {
    FreePool (Item->TargetPath);
  }
  if (Item->ExtractionDirectory != NULL) {
    FreePool (Item->ExtractionDirectory);
  }
  if (Item->FileName != NULL) {
    FreePool (Item->FileName);
  }
  if (Item->Url != NULL) {
    FreePool (Item->Url);
  }
  if (Item->Sha256 != NULL) {
    FreePool (Item->Sha256);
  }
  FreePool (Item);
}

// Frees the nodes together with their items, but not Key and ReleaseDate, which belong to the JSON
// data. The head ends as NULL, so calling it again on the same list does nothing.
VOID
FreeItemList (
  IN OUT ITEM_NODE  **Items
  )
{
  ITEM_NODE  *Node;

  while ((Items != NULL) && (*Items != NULL)) {
    Node   = *Items;
    *Items = Node->Next;
    FreeDownloadItem (Node->Item);
    FreePool (Node);
  }
}

// Frees plan nodes and the items they own. The head ends as NULL, and an empty plan is accepted,
// which lets BuildDownloadPlan call it on every exit after setup.
VOID
FreeDownloadPlan (
  IN OUT PLAN_NODE  **Plan
  )
{
  PLAN_NODE  *Node;

  while ((Plan != NULL) && (*Plan != NULL)) {
    Node  = *Plan;
    *Plan = Node->Next;
    FreeDownloadItem (Node->Item);
    FreePool (Node);
  }
}

/**
  The file name of an item: the last '/'-separated piece of the URL before
  its first '?', at most ITEM_FILE_NAME_MAX characters.  The name becomes a
  path on a RAM disk, so a name that is empty, "." or "..", or holds '\',
  '/' or ':' is refused.
**/
EFI_STATUS
SetItemFileName (
  IN OUT DOWNLOAD_ITEM  *Item
  )
{
  CONST CHAR8  *Url;
  UINTN        End;
  UINTN        Start;
  UINTN        Length;
  UINTN        Index;
  CHAR8        *Name;

  if ((Item == NULL) || (Item->Url == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Url = Item->Url;
  // The end is found first and the scan for '/' runs backwards from it, so slashes in the query
  // don't count. For "dir/base.zip?k=a/b" End is 12, Start is 4 and the name is the 8 characters
  // "base.zip".
  for (End = 0; (Url[End] != '\0') && (Url[End] != '?'); End++) {
  }
  for (Start = End; (Start > 0) && (Url[Start - 1] != '/'); Start--) {
  }
  // A longer name loses its end, and with it possibly the extension that decides the file type.
  Length = MIN (End - Start, (UINTN)ITEM_FILE_NAME_MAX);
  // Reached when the path part is empty or ends in '/', since Start then equals End.
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < Length; Index++) {
    if ((Url[Start + Index] == '\\') || (Url[Start + Index] == '/') || (Url[Start + Index] == ':')) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (((Length == 1) && (Url[Start] == '.')) || ((Length == 2) && (Url[Start] == '.') && (Url[Start + 1] == '.'))) {
    return EFI_INVALID_PARAMETER;
  }

  Name = (CHAR8 *)AllocateZeroPool (Length + 1);
  if (Name == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem (Name, Url + Start, Length);
  // The old name is released only once the new one exists, so a failure leaves the item as it was.
  if (Item->FileName != NULL) {
    FreePool (Item->FileName);
  }
  Item->FileName = Name;
  return EFI_SUCCESS;
}

UINT32
GetFileTypeFromName (
  IN CONST CHAR8  *Name
  )
{
  UINTN  Index;

  if (Name != NULL) {
    for (Index = 0; Index < ARRAY_SIZE (mFileTypes); Index++) {
      // The text may stand anywhere in the name and its case counts: "a.json.zip" is a JSON file
      // because ".json" is tried before ".zip", while "A.ZIP" falls through to FILE_TYPE_OTHER.
      if (AsciiStrStr (Name, mFileTypes[Index].Text) != NULL) {
        return mFileTypes[Index].Type;
      }
    }
  }
  return FILE_TYPE_OTHER;
}

/**
  A path of at most DOWNLOAD_PATH_SIZE - 1 characters in a new buffer of
  DOWNLOAD_PATH_SIZE bytes; a path that does not fit is refused.
**/
STATIC
EFI_STATUS
NewItemPath (
  OUT CHAR8       **Buffer,
  IN CONST CHAR8  *Format,
  IN UINTN        MediaId,
  IN CONST CHAR8  *Name OPTIONAL,
  IN UINTN        Number
  )
{
  CHAR8  *Path;
  UINTN  Length;

  // The extra byte makes an overlong path visible. AsciiSPrint cuts its output to the buffer and
  // returns the characters written, so the result can reach DOWNLOAD_PATH_SIZE, which the check
  // below refuses; with a buffer one byte smaller, a cut path would look like one that just fits.
  Path = (CHAR8 *)AllocateZeroPool (DOWNLOAD_PATH_SIZE + 1);
  if (Path == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Name decides the type of the second argument, so the format must match it: "%a" when a name is
  // given, "%d" or nothing when it is NULL.
  if (Name != NULL) {
    Length = AsciiSPrint (Path, DOWNLOAD_PATH_SIZE + 1, Format, MediaId, Name);
  } else {
    Length = AsciiSPrint (Path, DOWNLOAD_PATH_SIZE + 1, Format, MediaId, Number);
  }
  if (Length >= DOWNLOAD_PATH_SIZE) {
    FreePool (Path);
    return EFI_INVALID_PARAMETER;
  }
  // The caller's pointer must be NULL or a pool buffer on entry, as an earlier path is freed here.
  if (*Buffer != NULL) {
    FreePool (*Buffer);
  }
  *Buffer = Path;
  return EFI_SUCCESS;
}

/**
  A new item for a URL, size and digest, with its file name, target path
  ("N://name" on the scratch disk), extraction directory and file type.
**/
STATIC
EFI_STATUS
NewDownloadItem (
  IN RECOVERY_CONTEXT  *Context,
  IN UINTN             Kind,
  IN UINTN             Number,
  IN CONST CHAR8       *Url,
  IN UINT64            Size,
  IN CONST CHAR8       *Sha256,
  IN UINT32            Flag,
  OUT DOWNLOAD_ITEM    **Result
  )
{
  DOWNLOAD_ITEM  *Item;
  UINTN          MediaId;
  EFI_STATUS     Status;

  *Result = NULL;
  Item    = (DOWNLOAD_ITEM *)AllocateZeroPool (sizeof (DOWNLOAD_ITEM));
  if (Item == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Size   = Size;
  Item->Flag   = Flag;
  Item->Url    = CopyOf (Url);
  Item->Sha256 = CopyOf (Sha256);
  // A text that was absent from the reply is not a memory failure. A missing URL is refused just
  // below by SetItemFileName; a missing digest passes here, though FetchConfigurationPackage
  // refuses a package without one.
  if (((Url != NULL) && (Item->Url == NULL)) || ((Sha256 != NULL) && (Item->Sha256 == NULL))) {
    FreeDownloadItem (Item);
    return EFI_OUT_OF_RESOURCES;
  }

  MediaId = Context->ScratchDisk.MediaId;
  Status  = SetItemFileName (Item);
  if (!EFI_ERROR (Status)) {
    Status = NewItemPath (&Item->TargetPath, "%d://%a", MediaId, Item->FileName, 0);
  }
  // With a media id of 0 no item is made; the target path built just before is freed with the item
  // below.
  if (!EFI_ERROR (Status) && (MediaId == 0)) {
    Status = EFI_INVALID_PARAMETER;
  }
  if (!EFI_ERROR (Status)) {
    // Each driver package gets a numbered directory of its own, so equal file names in two
    // packages don't collide when unpacked. With media id 5 and number 3 the directory is
    // "5:\\drivers\3\", while the other kinds use the root, "5:\\".
    if (Kind == ITEM_KIND_DRIVER) {
      Status = NewItemPath (&Item->ExtractionDirectory, "%d:\\\\drivers\\%d\\", MediaId, NULL, Number);
    } else {
      Status = NewItemPath (&Item->ExtractionDirectory, "%d:\\\\", MediaId, NULL, 0);
    }
  }
  if (EFI_ERROR (Status)) {
    FreeDownloadItem (Item);
    return Status;
  }
  Item->FileType = GetFileTypeFromName (Item->FileName);
  *Result        = Item;
  return EFI_SUCCESS;
}

// Takes over Item in every case: on success the list owns it, on failure it is freed here, so a
// caller must not free it again. Key and ReleaseDate are stored as given and must outlive the
// node.
STATIC
EFI_STATUS
AppendItem (
  IN OUT ITEM_NODE  ***Tail,
  IN DOWNLOAD_ITEM  *Item,
  IN CONST CHAR8    *Key,
  IN CONST CHAR8    *ReleaseDate
  )
{
  ITEM_NODE  *Node;

  Node = (ITEM_NODE *)AllocateZeroPool (sizeof (ITEM_NODE));
  if (Node == NULL) {
    FreeDownloadItem (Item);
    return EFI_OUT_OF_RESOURCES;
  }
  Node->Item        = Item;
  Node->Key         = Key;
  Node->ReleaseDate = ReleaseDate;
  **Tail            = Node;
  *Tail             = &Node->Next;
  return EFI_SUCCESS;
}

// Makes one item per entry, keyed by the title that base-OS exclusions name. A single entry that
// can't be turned into an item discards the whole list and fails the call.
STATIC
EFI_STATUS
BuildBaseOsItems (
  IN RECOVERY_CONTEXT  *Context,
  IN BASE_OS_ENTRY     *Entries,
  OUT ITEM_NODE        **Items
  )
{
  ITEM_NODE      **Tail;
  DOWNLOAD_ITEM  *Item;
  EFI_STATUS     Status;

  *Items = NULL;
  // BuildDownloadPlan doesn't look at the status of ReadBaseOsEntries, so this is where a missing,
  // empty or failed base-OS array ends the plan.
  if (Entries == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Tail = Items;
  for ( ; Entries != NULL; Entries = Entries->Next) {
    Status = NewDownloadItem (Context, ITEM_KIND_BASE_OS, 0, Entries->Url, Entries->Size, Entries->Sha256, 0, &Item);
    if (!EFI_ERROR (Status)) {
      Status = AppendItem (&Tail, Item, Entries->Title, Entries->ReleaseDate);
    }
    if (EFI_ERROR (Status)) {
      FreeItemList (Items);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Makes one item per driver entry, keyed by its subsystem. As with the base-OS items, an empty
// list or one unusable entry fails the whole call.
STATIC
EFI_STATUS
BuildPartsItems (
  IN RECOVERY_CONTEXT      *Context,
  IN JSON_PARSER_PROTOCOL  *Json,
  IN PARTS_ENTRY           *Entries,
  OUT ITEM_NODE            **Items
  )
{
  ITEM_NODE      **Tail;
  DOWNLOAD_ITEM  *Item;
  JSON_NODE      File;
  UINTN          Number;
  EFI_STATUS     Status;

  *Items = NULL;
  if (Entries == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Tail = Items;
  // Numbers are given before exclusions are applied, so removing a package leaves a gap and the
  // others keep their directories: without the second of three, 1 and 3 remain.
  for (Number = 1; Entries != NULL; Entries = Entries->Next, Number++) {
    // Index 0 takes the first file of the package; an entry with no usable first file is an error,
    // not a package to skip.
    File = (Entries->Files != NULL) ? Json->GetArrayValue (Entries->Files, 0) : NULL;
    File = (File != NULL) ? Json->GetObject (File) : NULL;
    if (File == NULL) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      Status = NewDownloadItem (Context, ITEM_KIND_DRIVER, Number, Json->GetMemberString (File, "url"),
                                ReadDecimalNumber (Json->GetMemberString (File, "size")),
                                Json->GetMemberString (File, "sha256"), 0, &Item);
    }
    if (!EFI_ERROR (Status)) {
      Status = AppendItem (&Tail, Item, Entries->SubSystem, Entries->ReleaseDate);
    }
    if (EFI_ERROR (Status)) {
      FreeItemList (Items);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Unlike the other two builders it accepts an empty list and returns success with no items, which
// BuildDownloadPlan handles by leaving out the package step.
STATIC
EFI_STATUS
BuildConfigItems (
  IN RECOVERY_CONTEXT  *Context,
  IN CONFIG_ENTRY      *Entries,
  OUT ITEM_NODE        **Items
  )
{
  ITEM_NODE      **Tail;
  DOWNLOAD_ITEM  *Item;
  EFI_STATUS     Status;

  *Items = NULL;
  Tail   = Items;
  for ( ; Entries != NULL; Entries = Entries->Next) {
    // The item list is still NULL while the first entry is handled, so only that item gets flag 1;
    // FetchConfigurationPackage hands the flag on to the download call.
    Status = NewDownloadItem (Context, ITEM_KIND_CONFIG, 0, Entries->Url, Entries->Size, Entries->Sha256,
                              (*Items == NULL) ? 1 : 0, &Item);
    if (!EFI_ERROR (Status)) {
      Status = AppendItem (&Tail, Item, NULL, NULL);
    }
    if (EFI_ERROR (Status)) {
      FreeItemList (Items);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

//
// ---------------------------------------------------------------------------
// Selection and order.
// ---------------------------------------------------------------------------
//
STATIC
VOID
RemoveItemsWithKey (
  IN OUT ITEM_NODE  **Items,
  IN CONST CHAR8    *Key
  )
{
  ITEM_NODE  **Link;
  ITEM_NODE  *Node;

  // Link is the address of the pointer that leads to the current node, so removing the head works
  // like removing any other node. After a removal Link stays put, because it already leads to the
  // next node to test.
  Link = Items;
  while (*Link != NULL) {
    Node = *Link;
    // The whole key must match, including case and blanks. ParseExclusionList doesn't trim its
    // pieces, so "net, audio" yields " audio", which leaves an item keyed "audio" in the list.
    // Items without a key stay.
    if ((Node->Key != NULL) && (AsciiStrCmp (Node->Key, Key) == 0)) {
      *Link = Node->Next;
      FreeDownloadItem (Node->Item);
      FreePool (Node);
    } else {
      Link = &Node->Next;
    }
  }
}

// Walks the item list once per exclusion and compares only the exclusion's Value, not its Kind.
// All items with that key go, and the list may end up empty.
VOID
RemoveExcludedItems (
  IN OUT ITEM_NODE   **Items,
  IN EXCLUSION_NODE  *Exclusions
  )
{
  if (Items == NULL) {
    return;
  }
  for ( ; Exclusions != NULL; Exclusions = Exclusions->Next) {
    if (Exclusions->Value != NULL) {
      RemoveItemsWithKey (Items, Exclusions->Value);
    }
  }
}

// Applies in addition to the exclusions from the settings file; only a key that is exactly "AP"
// matches.
VOID
RemoveApItems (
  IN OUT ITEM_NODE  **Items
  )
{
  if (Items != NULL) {
    RemoveItemsWithKey (Items, "AP");
  }
}

// Each item is put at the head of the plan, so A, B, C comes out as C, B, A. The caller must set
// *Plan to NULL or a valid list first, since the first new node links to it.
EFI_STATUS
MoveItemsToPlan (
  IN OUT ITEM_NODE  **Items,
  OUT PLAN_NODE     **Plan
  )
{
  ITEM_NODE  *Node;
  PLAN_NODE  *Entry;

  if ((Items == NULL) || (Plan == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  while (*Items != NULL) {
    Node  = *Items;
    Entry = (PLAN_NODE *)AllocateZeroPool (sizeof (PLAN_NODE));
    if (Entry == NULL) {
      // Items already moved stay in the plan and the rest stay in the item list. Every item then
      // has exactly one owner, and the caller has to free both lists.
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->Item = Node->Item;
    Entry->Next = *Plan;
    *Plan       = Entry;
    *Items      = Node->Next;
    // Only the node is released; its item now belongs to the plan.
    FreePool (Node);
  }
  return EFI_SUCCESS;
}

/**
  Reads "YYYY-MM-DDThh:mm:ss" (at most RELEASE_DATE_MAX characters).
**/
EFI_STATUS
ParseReleaseDate (
  IN CONST CHAR8     *Text,
  OUT RELEASE_DATE   *Date
  )
{
  CHAR8  Copy[RELEASE_DATE_MAX + 1];
  UINTN  Length;
  UINTN  T;
  UINTN  Index;
  UINTN  Marks[4];
  UINTN  Found;

  if ((Text == NULL) || (Date == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem (Date, sizeof (*Date));
  Length = AsciiStrnLenS (Text, RELEASE_DATE_MAX);
  CopyMem (Copy, Text, Length);
  Copy[Length] = '\0';

  for (T = 0; (T < Length) && (Copy[T] != 'T'); T++) {
  }
  if (T == Length) {
    return EFI_INVALID_PARAMETER;
  }
  // Marks collects the separators that the fields are read after: '-' before the 'T', ':' after
  // it. In "YYYY-MM-DDThh:mm:ss" T is 10 and the marks are 4, 7, 13 and 16, so the month starts at
  // 5 and the minute at 14.
  Found = 0;
  for (Index = 0; (Index < T) && (Found < 2); Index++) {
    if (Copy[Index] == '-') {
      Marks[Found++] = Index;
    }
  }
  for (Index = T + 1; (Index < Length) && (Found < 4); Index++) {
    if (Copy[Index] == ':') {
      Marks[Found++] = Index;
    }
  }
  if (Found < 4) {
    return EFI_INVALID_PARAMETER;
  }
  // ReadDecimalNumber stops at the first character that isn't a digit, so each field ends at its
  // separator and anything after the seconds, such as a fraction, is ignored.
  Date->Year   = (UINT16)ReadDecimalNumber (Copy);
  Date->Month  = (UINT8)ReadDecimalNumber (Copy + Marks[0] + 1);
  Date->Day    = (UINT8)ReadDecimalNumber (Copy + Marks[1] + 1);
  Date->Hour   = (UINT8)ReadDecimalNumber (Copy + T + 1);
  Date->Minute = (UINT8)ReadDecimalNumber (Copy + Marks[2] + 1);
  Date->Second = (UINT8)ReadDecimalNumber (Copy + Marks[3] + 1);
  return EFI_SUCCESS;
}

// Compares from year down to second and lets the first difference decide: year 2025, month 1 is
// newer than year 2024, month 12. The result is 1, -1 or 0.
STATIC
INTN
CompareReleaseDates (
  IN CONST RELEASE_DATE  *A,
  IN CONST RELEASE_DATE  *B
  )
{
  UINTN  FieldsA[6] = { A->Year, A->Month, A->Day, A->Hour, A->Minute, A->Second };
  UINTN  FieldsB[6] = { B->Year, B->Month, B->Day, B->Hour, B->Minute, B->Second };
  UINTN  Index;

  for (Index = 0; Index < 6; Index++) {
    if (FieldsA[Index] != FieldsB[Index]) {
      return (FieldsA[Index] > FieldsB[Index]) ? 1 : -1;
    }
  }
  return 0;
}

// Returns a node that is still linked in the list; the caller has to unlink it before freeing the
// others.
ITEM_NODE *
FindNewestByReleaseDate (
  IN ITEM_NODE  *Items
  )
{
  ITEM_NODE     *Newest;
  RELEASE_DATE  NewestDate;
  RELEASE_DATE  Date;

  Newest = Items;
  if (Newest == NULL) {
    return NULL;
  }
  // A missing or unreadable date counts as all zeros, so the item stays selectable but loses to
  // one with a real date.
  if (EFI_ERROR (ParseReleaseDate (Newest->ReleaseDate, &NewestDate))) {
    ZeroMem (&NewestDate, sizeof (NewestDate));
  }
  for (Items = Items->Next; Items != NULL; Items = Items->Next) {
    if (EFI_ERROR (ParseReleaseDate (Items->ReleaseDate, &Date))) {
      ZeroMem (&Date, sizeof (Date));
    }
    // The comparison is strict, so of several items with the same date the first in the list is
    // kept.
    if (CompareReleaseDates (&Date, &NewestDate) > 0) {
      Newest     = Items;
      NewestDate = Date;
    }
  }
  return Newest;
}

// Reduces the base-OS items to a plan of one node. On success the item list is empty and the
// rejected items are freed; on failure the items not excluded stay with the caller.
EFI_STATUS
SelectNewestBaseOs (
  IN OUT ITEM_NODE   **Items,
  IN EXCLUSION_NODE  *Exclusions,
  OUT PLAN_NODE      **Plan
  )
{
  ITEM_NODE  *Chosen;
  ITEM_NODE  **Link;

  if ((Items == NULL) || (Plan == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Plan = NULL;
  RemoveExcludedItems (Items, Exclusions);
  // If the exclusions leave no image, the call fails, and with it the whole plan.
  if (*Items == NULL) {
    return EFI_NOT_FOUND;
  }
  Chosen = ((*Items)->Next != NULL) ? FindNewestByReleaseDate (*Items) : *Items;

  *Plan = (PLAN_NODE *)AllocateZeroPool (sizeof (PLAN_NODE));
  // The plan node is allocated before the list is touched, so on failure the chosen item is still
  // owned by the item list.
  if (*Plan == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Finds the link that leads to the chosen node. It must be unlinked before FreeItemList runs, or
  // the item just handed to the plan would be freed with the others. The loop ends because Chosen
  // comes from this same list.
  for (Link = Items; *Link != Chosen; Link = &(*Link)->Next) {
  }
  *Link          = Chosen->Next;
  (*Plan)->Item  = Chosen->Item;
  FreePool (Chosen);
  FreeItemList (Items);
  return EFI_SUCCESS;
}

// Chains the three partial plans in the order base OS, drivers, configuration and then sorts them.
// No memory is allocated, so it has no failure to report.
VOID
MergeAndSortPlan (
  IN OUT PLAN_NODE  **BaseOs,
  IN OUT PLAN_NODE  **Drivers,
  IN OUT PLAN_NODE  **Configs,
  OUT PLAN_NODE     **Plan
  )
{
  PLAN_NODE      **Tail;
  PLAN_NODE      **Parts[3];
  PLAN_NODE      *Node;
  DOWNLOAD_ITEM  *Swap;
  UINTN          Index;
  BOOLEAN        Swapped;

  Parts[0] = BaseOs;
  Parts[1] = Drivers;
  Parts[2] = Configs;
  *Plan    = NULL;
  Tail     = Plan;
  for (Index = 0; Index < 3; Index++) {
    *Tail = *Parts[Index];
    // Moves Tail to the end of the part just attached; an empty part leaves Tail where it is. The
    // part's own head is then cleared, so the caller's cleanup can't free nodes that now belong to
    // the merged plan.
    while (*Tail != NULL) {
      Tail = &(*Tail)->Next;
    }
    *Parts[Index] = NULL;
  }

  // Bubble sort that swaps the item pointers and leaves the nodes in place. Sizes 5, 3, 4 become
  // 3, 4, 5 in the first pass, and a second pass without swaps ends the loop. Equal sizes aren't
  // swapped, which keeps their order and lets the loop end.
  do {
    Swapped = FALSE;
    for (Node = *Plan; (Node != NULL) && (Node->Next != NULL); Node = Node->Next) {
      if (Node->Next->Item->Size < Node->Item->Size) {
        Swap             = Node->Item;
        Node->Item       = Node->Next->Item;
        Node->Next->Item = Swap;
        Swapped          = TRUE;
      }
    }
  } while (Swapped);
}

//
// ---------------------------------------------------------------------------
// The plan.
// ---------------------------------------------------------------------------
//
EFI_STATUS
BuildDownloadPlan (
  IN OUT RECOVERY_CONTEXT   *Context,
  IN RECOVERY_INFO_RECORD   *Info,
  OUT PLAN_NODE             **Plan
  )
{
  JSON_PARSER_PROTOCOL  *Json;
  BASE_OS_ENTRY         *BaseOsEntries;
  PARTS_ENTRY           *PartsEntries;
  CONFIG_ENTRY          *ConfigEntries;
  ITEM_NODE             *BaseOsItems;
  ITEM_NODE             *DriverItems;
  ITEM_NODE             *ConfigItems;
  ITEM_NODE             *OtherConfigItems;
  EXCLUSION_NODE        *BaseOsExclusions;
  EXCLUSION_NODE        *DriverExclusions;
  EXCLUSION_NODE        *ConfigExclusions;
  PLAN_NODE             *BaseOsPlan;
  PLAN_NODE             *DriverPlan;
  PLAN_NODE             *ConfigPlan;
  CHAR8                 *Settings;
  UINTN                 SettingsSize;
  EFI_STATUS            Status;

  if ((Context == NULL) || (Info == NULL) || (Plan == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Plan = NULL;

  Status = gBS->LocateProtocol (&gJsonParserProtocolGuid, NULL, (VOID **)&Json);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Everything the common cleanup releases starts as NULL, so that cleanup is valid whichever step
  // fails.
  BaseOsEntries    = NULL;
  PartsEntries     = NULL;
  ConfigEntries    = NULL;
  BaseOsItems      = NULL;
  DriverItems      = NULL;
  ConfigItems      = NULL;
  OtherConfigItems = NULL;
  BaseOsExclusions = NULL;
  DriverExclusions = NULL;
  ConfigExclusions = NULL;
  BaseOsPlan       = NULL;
  DriverPlan       = NULL;
  ConfigPlan       = NULL;

  // Only the configuration status is kept: a failed base-OS or driver read leaves a NULL list,
  // which its builder refuses, whereas BuildConfigItems would take a NULL list as a valid empty
  // one.
  ReadBaseOsEntries (Info->BaseOs, Json, &BaseOsEntries);
  ReadPartsEntries (Info->Parts, Json, &PartsEntries);
  Status = ReadConfigEntries (Info->Config, Json, &ConfigEntries);

  if (!EFI_ERROR (Status)) {
    Status = BuildBaseOsItems (Context, BaseOsEntries, &BaseOsItems);
  }
  if (!EFI_ERROR (Status)) {
    Status = BuildPartsItems (Context, Json, PartsEntries, &DriverItems);
  }
  if (!EFI_ERROR (Status)) {
    Status = BuildConfigItems (Context, ConfigEntries, &ConfigItems);
  }

  // Without a configuration entry this block is skipped, the exclusion lists stay NULL and
  // Context->BootPath is left unchanged.
  if (!EFI_ERROR (Status) && (ConfigItems != NULL)) {
    Status = FetchConfigurationPackage (Context, ConfigItems->Item, &Settings, &SettingsSize);
    if (!EFI_ERROR (Status)) {
      Status = ParseSettingsFile (Settings, SettingsSize, &BaseOsExclusions, &DriverExclusions, &ConfigExclusions);
      // The text can go at once, because the settings record and the exclusion nodes hold their
      // own copies.
      FreePool (Settings);
    }
    if (!EFI_ERROR (Status)) {
      Status = CheckFirmwareVersionWindow ();
    }
    // A successful ParseSettingsFile has set mRecoverySettings, so it can be read here. The
    // launcher path was stored without its bracket prefix: "[fmo]\a.efi" arrives as "\a.efi".
    if (!EFI_ERROR (Status) && (mRecoverySettings->LauncherPath != NULL)) {
      ZeroMem (Context->BootPath, sizeof (Context->BootPath));
      // The limit of one less than the buffer makes a longer path be cut to fit, where a larger
      // limit would make AsciiStrnCpyS refuse it.
      AsciiStrnCpyS (Context->BootPath, sizeof (Context->BootPath), mRecoverySettings->LauncherPath,
                     sizeof (Context->BootPath) - 1);
    }
  }

  if (!EFI_ERROR (Status)) {
    // Selection must come after the settings were parsed, since it consumes the item list and
    // can't be repeated with other exclusions.
    Status = SelectNewestBaseOs (&BaseOsItems, BaseOsExclusions, &BaseOsPlan);
  }
  if (!EFI_ERROR (Status)) {
    if (DriverExclusions != NULL) {
      RemoveExcludedItems (&DriverItems, DriverExclusions);
    }
    RemoveApItems (&DriverItems);
    Status = MoveItemsToPlan (&DriverItems, &DriverPlan);
  }
  if (!EFI_ERROR (Status) && (ConfigItems != NULL)) {
    // The first configuration item has already been downloaded and unpacked, so it is cut off from
    // the rest. It stays in ConfigItems, to be freed below, and doesn't enter the plan.
    OtherConfigItems   = ConfigItems->Next;
    ConfigItems->Next  = NULL;
    if (ConfigExclusions != NULL) {
      RemoveExcludedItems (&OtherConfigItems, ConfigExclusions);
    }
    Status = MoveItemsToPlan (&OtherConfigItems, &ConfigPlan);
  }
  if (!EFI_ERROR (Status)) {
    MergeAndSortPlan (&BaseOsPlan, &DriverPlan, &ConfigPlan, Plan);
  }

  // Runs on success and on failure. Lists whose contents moved on are NULL by now, so on success
  // this frees only leftovers and the merged plan stays with the caller. mRecoverySettings is not
  // released here; FreeConfigurationState does that.
  FREE_LIST (BASE_OS_ENTRY, BaseOsEntries);
  FREE_LIST (PARTS_ENTRY, PartsEntries);
  FREE_LIST (CONFIG_ENTRY, ConfigEntries);
  FreeItemList (&BaseOsItems);
  FreeItemList (&DriverItems);
  FreeItemList (&ConfigItems);
  FreeItemList (&OtherConfigItems);
  FreeExclusionList (&BaseOsExclusions);
  FreeExclusionList (&DriverExclusions);
  FreeExclusionList (&ConfigExclusions);
  FreeDownloadPlan (&BaseOsPlan);
  FreeDownloadPlan (&DriverPlan);
  FreeDownloadPlan (&ConfigPlan);
  return Status;
}
