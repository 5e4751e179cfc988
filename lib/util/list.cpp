// The doubly linked list between two sentinels, with payload copies owned by
// the nodes and an optional array view of the payloads.
//
// Nodes, payloads, list records and views are allocated with malloc because
// their ownership crosses the C interface: a caller that unlinks a node
// releases it and its payload with free.
#include "util.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Lets unique_ptr release malloc'd memory with free, so each early return in MakeNode, listCreate
// and listSetArrayView drops what was allocated so far.
struct FreeDeleter {
    void operator()(void *pointer) const { std::free(pointer); }
};

template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Every node, the two sentinels included, records the list that owns it; Link and listUnlinkNode
// update that list's count and view through it.
LNKLST *ParentOf(const LNKLST_NODE *node) { return static_cast<LNKLST *>(node->parent); }

// The sentinels are recognised by pointing to themselves.
bool IsFrontSentinel(const LNKLST_NODE *node) { return node->prev == node; }
// A payload node never points to itself, so these tests never mistake one for a sentinel.
bool IsBackSentinel(const LNKLST_NODE *node) { return node->next == node; }

// The view is a snapshot of payload pointers in list order, so any change in membership makes it
// stale; it is rebuilt only by listSetArrayView.
void ReleaseArrayView(LNKLST *list) {
    std::free(list->array);
    list->array = nullptr;
}

// An empty list is head and tail linked to each other. The array field is overwritten without
// being freed, which is why listClear releases the view before calling this.
void SetUpEmpty(LNKLST *list) {
    list->head.prev = &list->head;
    list->head.next = &list->tail;
    list->head.length = 0;
    list->head.payload = nullptr;
    list->head.parent = list;
    list->tail.prev = &list->head;
    list->tail.next = &list->tail;
    list->tail.length = 0;
    list->tail.payload = nullptr;
    list->tail.parent = list;
    list->count = 0;
    list->array = nullptr;
}

// A detached node holding its own copy of the payload, or null (list
// untouched) when memory runs out.
LNKLST_NODE *MakeNode(LNKLST *list, const void *payload, UINT32 length) {
    // If the payload allocation below fails, the node is freed on return and the list is never
    // touched.
    MallocPtr<LNKLST_NODE> node(static_cast<LNKLST_NODE *>(std::malloc(sizeof(LNKLST_NODE))));
    if (!node) {
        return nullptr;
    }
    node->prev = nullptr;
    node->next = nullptr;
    node->length = length;
    node->payload = nullptr;
    node->parent = list;
    // A length of 0 allocates nothing and leaves the payload null, so the source pointer is not
    // read.
    if (length != 0) {
        node->payload = std::malloc(length);
        if (node->payload == nullptr) {
            return nullptr;
        }
        std::memcpy(node->payload, payload, length);
    }
    return node.release();
}

// before and after must be neighbours; the node goes between them. Every insertion passes through
// here, so the count and the view stay in step with the links.
void Link(LNKLST_NODE *before, LNKLST_NODE *node, LNKLST_NODE *after) {
    node->prev = before;
    node->next = after;
    before->next = node;
    after->prev = node;
    LNKLST *list = ParentOf(node);
    ++list->count;
    ReleaseArrayView(list);
}

// listDestroyNode returns the node that followed, or null after the last one, which ends the loop.
void DestroyAllNodes(LNKLST *list) {
    LNKLST_NODE *node = listFirstNode(list);
    while (node != nullptr) {
        node = listDestroyNode(node);
    }
}

// Addresses print at least eight hex digits and in full on wider hosts.
uintmax_t Address(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

} // namespace

extern "C" {

// FreeMe FALSE marks a record the caller owns, such as a static one, which listDestroy then
// empties but does not free.
BOOL listInit(LNKLST *list) {
    if (list == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    SetUpEmpty(list);
    list->FreeMe = FALSE;
    return TRUE;
}

// FreeMe is set only after listInit, because listInit resets it to FALSE.
LNKLST *listCreate(void) {
    MallocPtr<LNKLST> list(static_cast<LNKLST *>(std::malloc(sizeof(LNKLST))));
    if (!list || !listInit(list.get())) {
        return nullptr;
    }
    list->FreeMe = TRUE;
    return list.release();
}

LNKLST_NODE *listFirstNode(LNKLST *list) {
    if (list == nullptr || list->head.next == &list->tail) {
        return nullptr;
    }
    return list->head.next;
}

LNKLST_NODE *listLastNode(LNKLST *list) {
    if (list == nullptr || list->tail.prev == &list->head) {
        return nullptr;
    }
    return list->tail.prev;
}

LNKLST_NODE *listNextNode(LNKLST_NODE *node) {
    if (node == nullptr || node->next == nullptr || IsBackSentinel(node->next)) {
        return nullptr;
    }
    return node->next;
}

LNKLST_NODE *listPrevNode(LNKLST_NODE *node) {
    if (node == nullptr || node->prev == nullptr || IsFrontSentinel(node->prev)) {
        return nullptr;
    }
    return node->prev;
}

// A null payload is refused even when length is 0.
LNKLST_NODE *listInsertAfter(LNKLST_NODE *node, const void *payload, UINT32 length) {
    // Inserting after the back sentinel would cut the list open.
    if (node == nullptr || payload == nullptr || node->parent == nullptr || IsBackSentinel(node)) {
        return nullptr;
    }
    LNKLST_NODE *created = MakeNode(ParentOf(node), payload, length);
    if (created != nullptr) {
        Link(node, created, node->next);
    }
    return created;
}

LNKLST_NODE *listInsertBefore(LNKLST_NODE *node, const void *payload, UINT32 length) {
    if (node == nullptr || payload == nullptr || node->parent == nullptr || IsFrontSentinel(node)) {
        return nullptr;
    }
    LNKLST_NODE *created = MakeNode(ParentOf(node), payload, length);
    if (created != nullptr) {
        Link(node->prev, created, node);
    }
    return created;
}

// A length of 0 reports success without adding a node, and is checked before list, so
// listAppend(nullptr, p, 0) returns TRUE.
BOOL listAppend(LNKLST *list, const void *payload, UINT32 length) {
    if (length == 0) {
        return TRUE;
    }
    if (list == nullptr) {
        return FALSE;
    }
    // The node before the back sentinel is the last one, or the front
    // sentinel of an empty list: no walk is needed to find the end.
    return listInsertBefore(&list->tail, payload, length) != nullptr ? TRUE : FALSE;
}

// The unlinked node keeps its own prev and next, which listDestroyNode reads to find the follower.
LNKLST_NODE *listUnlinkNode(LNKLST_NODE *node) {
    if (node == nullptr || node->prev == nullptr || node->next == nullptr ||
        node->parent == nullptr || IsFrontSentinel(node) || IsBackSentinel(node)) {
        errno = EINVAL;
        return nullptr;
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    LNKLST *list = ParentOf(node);
    --list->count;
    ReleaseArrayView(list);
    return node;
}

LNKLST_NODE *listDestroyNode(LNKLST_NODE *node) {
    if (listUnlinkNode(node) == nullptr) {
        return nullptr;
    }
    LNKLST_NODE *follower = IsBackSentinel(node->next) ? nullptr : node->next;
    std::free(node->payload);
    std::free(node);
    return follower;
}

// Refuses a node owned by another list before anything is unlinked.
LNKLST_NODE *listRemoveNode(LNKLST *list, LNKLST_NODE *node) {
    if (list == nullptr || node == nullptr || node->parent != list) {
        errno = EINVAL;
        return nullptr;
    }
    return listDestroyNode(node);
}

// Unlinking each node relinks its neighbours, so a caller-owned record is left as a valid empty
// list.
void listDestroy(LNKLST *list) {
    if (list == nullptr) {
        return;
    }
    DestroyAllNodes(list);
    ReleaseArrayView(list);
    list->count = 0;
    if (list->FreeMe) {
        std::free(list);
    }
}

// Unlike listDestroy, the record is kept, FreeMe included, and reset to empty.
void listClear(LNKLST *list) {
    if (list == nullptr) {
        return;
    }
    DestroyAllNodes(list);
    ReleaseArrayView(list);
    SetUpEmpty(list);
}

// An empty list succeeds with no view. An existing view is returned as it is, because any change
// to the list would already have released it.
BOOL listSetArrayView(LNKLST *list) {
    if (list == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    if (list->count == 0 || list->array != nullptr) {
        return TRUE;
    }
    MallocPtr<void *> view(static_cast<void **>(std::malloc(list->count * sizeof(void *))));
    if (!view) {
        return FALSE;
    }
    UINT32 index = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        // A walk that finds more or fewer nodes than count fails with EINVAL, and the unique_ptr
        // frees the half-filled view.
        if (index == list->count) {
            errno = EINVAL;
            return FALSE;
        }
        view.get()[index++] = node->payload;
    }
    if (index != list->count) {
        errno = EINVAL;
        return FALSE;
    }
    list->array = view.release();
    return TRUE;
}

// Copies are deep, since listAppend copies each payload. Zero-length nodes are skipped: a source
// with lengths 4, 0 and 8 gives a copy of two nodes. On failure dest keeps the prefix already
// copied.
BOOL listCopy(LNKLST *dest, LNKLST *src) {
    if (dest == nullptr || src == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    // Clearing a list copied onto itself would lose every node.
    if (dest == src) {
        return TRUE;
    }
    listClear(dest);
    for (LNKLST_NODE *node = listFirstNode(src); node != nullptr; node = listNextNode(node)) {
        if (!listAppend(dest, node->payload, node->length)) {
            return FALSE;
        }
    }
    return TRUE;
}

// 0 is a valid count, so UINT32_MAX marks the error.
UINT32 listCount(LNKLST *list) {
    if (list == nullptr) {
        errno = EINVAL;
        return UINT32_MAX;
    }
    return list->count;
}

// Nodes are numbered from 0. A zero-length node prints its header and no hex lines, because
// utilPrintHexDump returns at once for a count of 0.
void listDump(FILE *fp, LNKLST *list) {
    if (fp == nullptr || list == nullptr) {
        return;
    }
    unsigned long number = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        std::fprintf(fp, "%lu: len=%lu\n", number++, static_cast<unsigned long>(node->length));
        utilPrintHexDump(fp, node->payload, static_cast<int>(node->length));
    }
}

void listPrintNode(LNKLST_NODE *node) {
    if (node == nullptr) {
        return;
    }
    std::printf("node=0x%08jx: prev=0x%08jx next=0x%08jx length=%lu payload=0x%08jx "
                "parent=0x%08jx\n",
                Address(node), Address(node->prev), Address(node->next),
                static_cast<unsigned long>(node->length), Address(node->payload),
                Address(node->parent));
}

// The two sentinels come first, then each payload node in list order.
void listPrintList(LNKLST *list) {
    if (list == nullptr) {
        return;
    }
    std::fputs("head: ", stdout);
    listPrintNode(&list->head);
    std::fputs("tail: ", stdout);
    listPrintNode(&list->tail);
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        listPrintNode(node);
    }
}

} // extern "C"
