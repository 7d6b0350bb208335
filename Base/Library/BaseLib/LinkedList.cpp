/** @file
  Circular doubly linked lists with a head node.
**/
#include "BaseLibInternal.h"

// Keeps circular lists whose links are embedded in the nodes, with the head closing the ring. A
// head must be initialised before it is used, because an empty list is a head that links to
// itself, not one with NULL links. A walk starts at the first node, follows the links and ends on
// reaching the head again.
LIST_ENTRY *
EFIAPI
InitializeListHead (IN OUT LIST_ENTRY *ListHead)
{
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink    = ListHead;
  return ListHead;
}

LIST_ENTRY *
EFIAPI
InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  // The head's old ForwardLink must be read before it is overwritten below. On an empty list it is
  // the head itself, so these stores set the head's BackLink too.
  Entry->ForwardLink              = ListHead->ForwardLink;
  Entry->BackLink                 = ListHead;
  Entry->ForwardLink->BackLink    = Entry;
  ListHead->ForwardLink           = Entry;
  return ListHead;
}

LIST_ENTRY *
EFIAPI
InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry)
{
  Entry->ForwardLink           = ListHead;
  Entry->BackLink              = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink           = Entry;
  return ListHead;
}

LIST_ENTRY *
EFIAPI
GetFirstNode (IN CONST LIST_ENTRY *List)
{
  return List->ForwardLink;
}

LIST_ENTRY *
EFIAPI
GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  return Node->ForwardLink;
}

LIST_ENTRY *
EFIAPI
GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  return Node->BackLink;
}

BOOLEAN
EFIAPI
IsListEmpty (IN CONST LIST_ENTRY *ListHead)
{
  return (BOOLEAN)(ListHead->ForwardLink == ListHead);
}

BOOLEAN
EFIAPI
IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  return (BOOLEAN)(Node == List);
}

BOOLEAN
EFIAPI
IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node)
{
  // On an empty list BackLink is the head, so without the IsNull test the head would pass as a
  // last node.
  return (BOOLEAN)(!IsNull (List, Node) && (List->BackLink == Node));
}

/**
  Unlinks Entry and returns the node that followed it.  Entry's own links
  are left as they were.
**/
LIST_ENTRY *
EFIAPI
RemoveEntryList (IN CONST LIST_ENTRY *Entry)
{
  LIST_ENTRY  *Next = Entry->ForwardLink;

  Next->BackLink               = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}
