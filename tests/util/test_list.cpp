// The linked list: links and count after every kind of change, payload
// ownership, the array view and the text dumps.
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Payloads = std::vector<std::string>;

// Builds the string from exactly length bytes, so embedded zero bytes count and no terminator is
// needed. A zero-length node reads as the empty string without touching payload, which may then be
// null.
std::string PayloadOf(const LNKLST_NODE *node) {
    return node->length == 0 ? std::string()
                             : std::string(static_cast<const char *>(node->payload), node->length);
}

// Checks every structural invariant and that the payloads read the same in
// both directions as expected.
void ExpectList(LNKLST *list, const Payloads &expected) {
    // ExpectList runs many times in each test, so the expected size is attached to every failure
    // raised inside it to tell the calls apart.
    SCOPED_TRACE(::testing::Message() << "expecting " << expected.size() << " nodes");
    ASSERT_NE(list, nullptr);
    // At the open ends the sentinels point back at themselves (head.prev is head, tail.next is
    // tail), while their other links join the real nodes. The raw walk below ends on reaching
    // tail, and the public accessors return null there instead of a sentinel.
    EXPECT_EQ(list->head.prev, &list->head);
    EXPECT_EQ(list->tail.next, &list->tail);
    EXPECT_EQ(list->head.parent, list);
    EXPECT_EQ(list->tail.parent, list);
    // Sentinels carry no data: zero length and a null payload, so that nothing could be read from
    // them if a walk ran onto one.
    EXPECT_EQ(list->head.length, 0u);
    EXPECT_EQ(list->tail.length, 0u);
    EXPECT_EQ(list->head.payload, nullptr);
    EXPECT_EQ(list->tail.payload, nullptr);
    // The stored count and listCount must both match the expected size. A later test edits count
    // by hand to show that listSetArrayView compares it with the links.
    EXPECT_EQ(list->count, expected.size());
    EXPECT_EQ(listCount(list), expected.size());

    Payloads forward;
    const LNKLST_NODE *previous = &list->head;
    // This raw walk follows next pointers from head.next up to tail. It checks each node's back
    // link against the node visited just before, and checks that the node names this list as
    // parent.
    for (const LNKLST_NODE *node = list->head.next; node != &list->tail; node = node->next) {
        // Once more nodes than expected have been collected, the ASSERT returns from ExpectList,
        // so a cycle in the links cannot loop forever.
        ASSERT_LE(forward.size(), expected.size()) << "walk does not end";
        EXPECT_EQ(node->prev, previous);
        EXPECT_EQ(node->parent, list);
        // A null payload goes with zero length and only with it. The zero-length insert test
        // depends on this pairing.
        EXPECT_EQ(node->payload == nullptr, node->length == 0);
        forward.push_back(PayloadOf(node));
        previous = node;
    }
    // The last node visited must be tail's prev. On an empty list the loop never runs, so previous
    // is still head and tail.prev must be head.
    EXPECT_EQ(list->tail.prev, previous);
    EXPECT_EQ(forward, expected);

    Payloads backward;
    // This walk runs backwards through the public accessors. Each payload is inserted at the
    // front, so the vector ends up in forward order and can be compared with expected directly.
    for (LNKLST_NODE *node = listLastNode(list); node != nullptr; node = listPrevNode(node)) {
        ASSERT_LE(backward.size(), expected.size()) << "walk does not end";
        backward.insert(backward.begin(), PayloadOf(node));
    }
    EXPECT_EQ(backward, expected);

    Payloads walked;
    // A third walk through listFirstNode and listNextNode checks that the forward accessors agree
    // with the raw links checked above.
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        ASSERT_LE(walked.size(), expected.size()) << "walk does not end";
        walked.push_back(PayloadOf(node));
    }
    EXPECT_EQ(walked, expected);
}

// Passes the string's bytes without a terminator, with the size narrowed to UINT32. An ASSERT
// inside a void helper returns only from the helper, so the calling test goes on running.
void Append(LNKLST *list, const std::string &text) {
    ASSERT_TRUE(listAppend(list, text.data(), static_cast<UINT32>(text.size())));
}

// Steps forward index times from the first node. An index at or past the end gives null: on a
// five-node list, index 5 steps off the last node, and listNextNode returns null there.
LNKLST_NODE *NodeAt(LNKLST *list, int index) {
    LNKLST_NODE *node = listFirstNode(list);
    while (node != nullptr && index-- > 0) {
        node = listNextNode(node);
    }
    return node;
}

// A caller-storage list that is always destroyed, so a failing assertion
// does not show up as a leak.
struct StackList : LNKLST {
    // listInit leaves FreeMe FALSE, so the listDestroy in the destructor empties the list but
    // leaves the record itself, which lives in the test's own storage.
    StackList() { listInit(this); }
    ~StackList() { listDestroy(this); }
    // Copying is removed because the sentinels link to addresses inside this object. A member-wise
    // copy would link into the source list's head and tail.
    StackList(const StackList &) = delete;
    StackList &operator=(const StackList &) = delete;
};

TEST(List, InitAndCreateSetUpEmptyListsWithSelfReferencingSentinels) {
    StackList stack;
    ExpectList(&stack, {});
    EXPECT_EQ(stack.FreeMe, FALSE);
    EXPECT_EQ(stack.head.next, &stack.tail);
    EXPECT_EQ(stack.tail.prev, &stack.head);
    EXPECT_EQ(stack.array, nullptr);
    EXPECT_EQ(listFirstNode(&stack), nullptr);
    EXPECT_EQ(listLastNode(&stack), nullptr);

    // listCreate allocates the record itself and marks it FreeMe TRUE, so listDestroy frees the
    // record as well as its nodes.
    LNKLST *created = listCreate();
    ExpectList(created, {});
    EXPECT_EQ(created->FreeMe, TRUE);
    listDestroy(created); // an empty created list is released too (LeakSanitizer)

    // errno is cleared first, so an EINVAL seen afterwards can only have come from this listInit
    // call.
    errno = 0;
    EXPECT_EQ(listInit(nullptr), FALSE);
    EXPECT_EQ(errno, EINVAL);
}

TEST(List, InsertionsKeepLinksAndCountInBothDirections) {
    StackList list;
    Append(&list, "b");
    ExpectList(&list, {"b"});
    // The sentinels themselves serve as anchors here. Inserting after head makes the new node
    // first, and inserting before tail makes it last, even though the accessors never return the
    // sentinels.
    ASSERT_NE(listInsertAfter(&list.head, "a", 1), nullptr);
    ExpectList(&list, {"a", "b"});
    ASSERT_NE(listInsertBefore(&list.tail, "d", 1), nullptr);
    ExpectList(&list, {"a", "b", "d"});
    // NodeAt(&list, 1) is "b", so "cc" lands between "b" and "d". The returned node must already
    // carry its parent.
    LNKLST_NODE *c = listInsertAfter(NodeAt(&list, 1), "cc", 2);
    ASSERT_NE(c, nullptr);
    ExpectList(&list, {"a", "b", "cc", "d"});
    EXPECT_EQ(c->parent, &list);
    // Inserting before the first node "a" makes "0" the new first node. The prev of "0" must then
    // be head, which ExpectList checks.
    ASSERT_NE(listInsertBefore(NodeAt(&list, 0), "0", 1), nullptr);
    ExpectList(&list, {"0", "a", "b", "cc", "d"});
    // Past either end the accessors return null rather than a sentinel. This is what ends the
    // accessor loops in ExpectList.
    EXPECT_EQ(listNextNode(listLastNode(&list)), nullptr);
    EXPECT_EQ(listPrevNode(listFirstNode(&list)), nullptr);
}

TEST(List, RemovalsKeepLinksAndCountInBothDirections) {
    StackList list;
    for (const char *text : {"a", "b", "c", "d", "e"}) {
        Append(&list, text);
    }
    // Destroying a middle node gives its follower; the last node gives null.
    LNKLST_NODE *follower = listDestroyNode(NodeAt(&list, 1));
    ASSERT_NE(follower, nullptr);
    EXPECT_EQ(PayloadOf(follower), "c");
    ExpectList(&list, {"a", "c", "d", "e"});
    EXPECT_EQ(listDestroyNode(listLastNode(&list)), nullptr);
    ExpectList(&list, {"a", "c", "d"});

    // listRemoveNode also returns the node that followed the removed one. Removing "a" from a, c,
    // d returns the node holding "c", which stays in the list.
    EXPECT_EQ(PayloadOf(listRemoveNode(&list, listFirstNode(&list))), "c");
    ExpectList(&list, {"c", "d"});

    // The caller owns an unlinked node and its payload.
    LNKLST_NODE *unlinked = listUnlinkNode(listFirstNode(&list));
    ASSERT_NE(unlinked, nullptr);
    EXPECT_EQ(PayloadOf(unlinked), "c");
    ExpectList(&list, {"d"});
    // The payload is released before the node, because once the node is freed its payload pointer
    // can no longer be read.
    std::free(unlinked->payload);
    std::free(unlinked);

    // The only node has no follower, so destroying it returns null and leaves the empty list.
    EXPECT_EQ(listDestroyNode(listFirstNode(&list)), nullptr);
    ExpectList(&list, {});
}

TEST(List, RemoveNodeRefusesANodeOfAnotherList) {
    StackList mine;
    StackList other;
    Append(&mine, "m");
    Append(&other, "o");
    errno = 0;
    // The node from other names other as its parent, so removing it from mine is refused with
    // EINVAL, and both lists keep their single node.
    EXPECT_EQ(listRemoveNode(&mine, listFirstNode(&other)), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ExpectList(&mine, {"m"});
    ExpectList(&other, {"o"});
    errno = 0;
    EXPECT_EQ(listRemoveNode(nullptr, listFirstNode(&mine)), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(listRemoveNode(&mine, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(List, UnlinkRefusesNodesWithoutLinks) {
    // A value-initialised node has null prev and next. listUnlinkNode refuses it with EINVAL
    // instead of following the null links.
    LNKLST_NODE loose{};
    errno = 0;
    EXPECT_EQ(listUnlinkNode(&loose), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(listUnlinkNode(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Destroying a null node returns null. Only the return value is checked here, not errno.
    EXPECT_EQ(listDestroyNode(nullptr), nullptr);
}

TEST(List, SentinelsCannotBeUnlinkedOrInsertedBeyond) {
    StackList list;
    Append(&list, "a");
    // Unlinking either sentinel is refused, and so is any insert that would place a node after
    // tail or before head. The list stays {"a"} throughout.
    EXPECT_EQ(listUnlinkNode(&list.head), nullptr);
    EXPECT_EQ(listUnlinkNode(&list.tail), nullptr);
    EXPECT_EQ(listInsertAfter(&list.tail, "x", 1), nullptr);
    EXPECT_EQ(listInsertBefore(&list.head, "x", 1), nullptr);
    ExpectList(&list, {"a"});
}

TEST(List, NodesOwnCopiesOfTheirPayloads) {
    StackList list;
    char buffer[] = "abc";
    ASSERT_TRUE(listAppend(&list, buffer, 3));
    // The node's payload lives apart from the caller's buffer: changing buffer afterwards does not
    // change the stored "abc".
    EXPECT_NE(listFirstNode(&list)->payload, static_cast<void *>(buffer));
    buffer[0] = 'X';
    ExpectList(&list, {"abc"});
}

TEST(List, ZeroLengthAppendAddsNothingButAZeroLengthInsertMakesAnEmptyNode) {
    StackList list;
    // A zero-length append reports success but adds no node, even with a null data pointer. A
    // zero-length listInsertAfter does add a node, with null payload and length 0, which
    // ExpectList reads as "".
    EXPECT_TRUE(listAppend(&list, "x", 0));
    EXPECT_TRUE(listAppend(&list, nullptr, 0));
    ExpectList(&list, {});
    LNKLST_NODE *empty = listInsertAfter(&list.head, "x", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(empty->payload, nullptr);
    ExpectList(&list, {""});
}

TEST(List, NullArgumentsAreRefused) {
    StackList list;
    EXPECT_EQ(listInsertAfter(nullptr, "x", 1), nullptr);
    EXPECT_EQ(listInsertAfter(&list.head, nullptr, 1), nullptr);
    // Inserting before tail with a null data pointer and length 0 is expected to give null.
    EXPECT_EQ(listInsertBefore(&list.tail, nullptr, 0), nullptr);
    EXPECT_FALSE(listAppend(&list, nullptr, 1));
    EXPECT_FALSE(listAppend(nullptr, "x", 1));
    ExpectList(&list, {});
    EXPECT_EQ(listFirstNode(nullptr), nullptr);
    EXPECT_EQ(listLastNode(nullptr), nullptr);
    EXPECT_EQ(listNextNode(nullptr), nullptr);
    EXPECT_EQ(listPrevNode(nullptr), nullptr);
    errno = 0;
    // With a null list, listCount returns this fixed value and sets errno to EINVAL.
    EXPECT_EQ(listCount(nullptr), 4294967295u);
    EXPECT_EQ(errno, EINVAL);
    // Destroying or clearing a null list must simply return.
    listDestroy(nullptr);
    listClear(nullptr);
}

// Checks that the array view holds, in list order, the nodes' payload pointers themselves rather
// than copies. It also checks that the number of entries matches count.
void ExpectArrayView(LNKLST *list) {
    ASSERT_NE(list->array, nullptr);
    int index = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        EXPECT_EQ(list->array[index++], node->payload);
    }
    EXPECT_EQ(index, static_cast<int>(list->count));
}

TEST(ListArrayView, IsDroppedByEveryChangeOfMembershipAndRebuiltOnRequest) {
    StackList list;
    // On an empty list, building the view succeeds but leaves array null.
    EXPECT_TRUE(listSetArrayView(&list));
    EXPECT_EQ(list.array, nullptr); // nothing to view

    Append(&list, "a");
    Append(&list, "b");
    ASSERT_TRUE(listSetArrayView(&list));
    ExpectArrayView(&list);
    // The pointer is kept so the next line can show that a second build returns the same array
    // instead of rebuilding it.
    void **built = list.array;
    EXPECT_TRUE(listSetArrayView(&list)); // an existing view is kept
    EXPECT_EQ(list.array, built);

    using Change = void (*)(LNKLST *);
    // The lambdas capture nothing, so they convert to plain function pointers; an ASSERT inside
    // one returns only from that lambda. Together they cover appending, inserting after head,
    // inserting before the last node, destroying, removing and unlinking.
    const Change changes[] = {
        [](LNKLST *l) { ASSERT_TRUE(listAppend(l, "c", 1)); },
        [](LNKLST *l) { ASSERT_NE(listInsertAfter(&l->head, "d", 1), nullptr); },
        [](LNKLST *l) { ASSERT_NE(listInsertBefore(listLastNode(l), "e", 1), nullptr); },
        [](LNKLST *l) { listDestroyNode(listFirstNode(l)); },
        [](LNKLST *l) { listRemoveNode(l, listLastNode(l)); },
        [](LNKLST *l) {
            LNKLST_NODE *node = listUnlinkNode(listFirstNode(l));
            std::free(node->payload);
            std::free(node);
        },
    };
    // Each change must drop the view, and a fresh build must match the new order. From a, b the
    // list goes to a,b,c, then d,a,b,c, then d,a,b,e,c, then a,b,e,c, then a,b,e, and finally b,e.
    for (const Change change : changes) {
        ASSERT_TRUE(listSetArrayView(&list));
        ASSERT_NE(list.array, nullptr);
        change(&list);
        EXPECT_EQ(list.array, nullptr);
        ASSERT_TRUE(listSetArrayView(&list));
        ExpectArrayView(&list);
    }
    // listClear drops the view along with the nodes.
    listClear(&list);
    EXPECT_EQ(list.array, nullptr);
}

TEST(ListArrayView, ACountThatDisagreesWithTheLinksIsRefused) {
    StackList list;
    Append(&list, "a");
    Append(&list, "b");
    // count is set above the two linked nodes, and later below them. Building the view is refused
    // with EINVAL both times and array stays null, so the builder checks count against the links
    // in both directions.
    list.count = 3;
    errno = 0;
    EXPECT_FALSE(listSetArrayView(&list));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(list.array, nullptr);
    list.count = 1;
    errno = 0;
    EXPECT_FALSE(listSetArrayView(&list));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(list.array, nullptr);
    // count is set back to the true value of 2, so the destructor's listDestroy sees a list whose
    // count matches its links.
    list.count = 2;
    errno = 0;
    EXPECT_FALSE(listSetArrayView(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

TEST(ListLifecycle, DestroyEmptiesACallerStorageListThatStaysUsable) {
    // A plain record with listInit rather than StackList. After listDestroy the list must still be
    // a valid empty list that takes appends. The second listDestroy releases the "c" node.
    LNKLST list;
    ASSERT_TRUE(listInit(&list));
    Append(&list, "a");
    Append(&list, "b");
    ASSERT_TRUE(listSetArrayView(&list));
    listDestroy(&list);
    ExpectList(&list, {});
    EXPECT_EQ(list.array, nullptr);
    Append(&list, "c");
    ExpectList(&list, {"c"});
    listDestroy(&list);
}

TEST(ListLifecycle, ClearKeepsTheRecordAndFreeMe) {
    LNKLST *created = listCreate();
    ASSERT_NE(created, nullptr);
    Append(created, "a");
    Append(created, "b");
    ASSERT_TRUE(listSetArrayView(created));
    // Clearing a created list keeps FreeMe TRUE, so the final listDestroy still frees the record.
    listClear(created);
    ExpectList(created, {});
    EXPECT_EQ(created->FreeMe, TRUE);
    Append(created, "c");
    ExpectList(created, {"c"});
    listDestroy(created); // releases the record and its node (LeakSanitizer)

    StackList stack;
    Append(&stack, "a");
    listClear(&stack);
    EXPECT_EQ(stack.FreeMe, FALSE);
    ExpectList(&stack, {});
}

TEST(ListCopy, ClearsTheDestinationAndCopiesEveryNonEmptyPayload) {
    StackList source;
    Append(&source, "one");
    // This zero-length node sits between "one" and "two" in the source and is left out of the
    // copy.
    ASSERT_NE(listInsertBefore(&source.tail, "z", 0), nullptr); // zero length: not copied
    Append(&source, "two");
    StackList destination;
    // The destination's old content must be gone after the copy, not kept in front of the copied
    // nodes.
    Append(&destination, "old");
    ASSERT_TRUE(listCopy(&destination, &source));
    ExpectList(&destination, {"one", "two"});
    ExpectList(&source, {"one", "", "two"});
    // The copies own separate payloads, so destroying either list later does not affect the other.
    EXPECT_NE(listFirstNode(&destination)->payload, listFirstNode(&source)->payload);

    // Copying a list onto itself leaves it as it is.
    ASSERT_TRUE(listCopy(&destination, &destination));
    ExpectList(&destination, {"one", "two"});

    errno = 0;
    EXPECT_FALSE(listCopy(nullptr, &source));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(listCopy(&destination, nullptr));
    EXPECT_EQ(errno, EINVAL);
}

// open_memstream is POSIX: it gives a stream whose output grows a malloc'd buffer. fclose stores
// the final pointer and the byte count, not counting the terminator, into text and size. The
// buffer is then copied into the string and released with free.
std::string Captured(void (*write)(FILE *, LNKLST *), LNKLST *list) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    write(stream, list);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(ListDump, NumbersEachNodeAndHexDumpsItsPayload) {
    StackList list;
    Append(&list, "Hi!");
    Append(&list, std::string("0123456789abcdefX"));
    // Each node is printed as "index: len=N", then hex lines of up to 16 bytes. Each line starts
    // with an eight-digit hex offset, pads the byte columns to a fixed width and ends with "| "
    // and the text. The 17-byte payload therefore needs a second line at offset 00000010 holding
    // only its last byte.
    EXPECT_EQ(Captured(listDump, &list),
              "0: len=3\n"
              "00000000 48 69 21                                        | Hi!\n"
              "1: len=17\n"
              "00000000 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | 0123456789abcdef\n"
              "00000010 58                                              | X\n");
    StackList empty;
    // A list with no nodes prints nothing at all.
    EXPECT_EQ(Captured(listDump, &empty), "");
}

// Writes "0x" and at least eight lowercase hex digits. The pointer is widened through uintmax_t so
// that %jx matches on any pointer width. Null prints as 0x00000000, as the test's last line
// checks.
std::string Hex(const void *pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

TEST(ListPrint, ShowsTheSentinelsAndEveryNodeWithTheirLinks) {
    StackList list;
    Append(&list, "ab");
    LNKLST_NODE *node = listFirstNode(&list);
    const std::string nodeLine =
        "node=" + Hex(node) + ": prev=" + Hex(&list.head) + " next=" + Hex(&list.tail) +
        " length=2 payload=" + Hex(node->payload) + " parent=" + Hex(&list) + "\n";
    // listPrintNode and listPrintList take no stream and write to standard output, so gtest's
    // stdout capture collects their text.
    testing::internal::CaptureStdout();
    listPrintNode(node);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), nodeLine);

    testing::internal::CaptureStdout();
    listPrintList(&list);
    // The whole-list print shows head, then tail, then each node line, which is why the node line
    // comes last here.
    const std::string expected =
        "head: node=" + Hex(&list.head) + ": prev=" + Hex(&list.head) + " next=" + Hex(node) +
        " length=0 payload=" + Hex(nullptr) + " parent=" + Hex(&list) + "\n" +
        "tail: node=" + Hex(&list.tail) + ": prev=" + Hex(node) + " next=" + Hex(&list.tail) +
        " length=0 payload=" + Hex(nullptr) + " parent=" + Hex(&list) + "\n" + nodeLine;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(Hex(nullptr), "0x00000000");
}

} // namespace
