// Subformat facts about raw and decoded packets, and in-place edits of raw
// packets that have not been decoded.
#include "nuv10.h"

#include "util.h"

#include <cerrno>

namespace {

struct SequenceFields {
    int seqno;  // byte offset of the sequence number, -1 for none
    int tstamp; // byte offset of the host time stamp, -1 for none
};

// Where the common header of each subformat keeps its sequence fields.
constexpr SequenceFields SequenceFieldsOf[NUV10_MAX_SUBFORMAT + 1] = {
    {-1, -1}, // 0
    {-1, -1}, // 1
    {28, 32}, // 2
    {28, 32}, // 3
    {36, 40}, // 4
    {-1, -1}, // 5
    {28, 32}, // 6
    {28, 32}, // 7
    {20, 24}, // 8
};

bool IsRevision10(const UINT8 *packet) { return packet != nullptr && packet[2] == NUV10_FORMAT; }

const SequenceFields *FieldsOf(const UINT8 *packet) {
    if (!IsRevision10(packet) || packet[3] > NUV10_MAX_SUBFORMAT) {
        return nullptr;
    }
    return &SequenceFieldsOf[packet[3]];
}

} // namespace

extern "C" {

BOOL nuv10HaveOrigSeqno(NUV10_CMNHDR *hdr) {
    if (hdr == nullptr) {
        return FALSE;
    }
    return (hdr->subformat == 6 || hdr->subformat == 7) ? TRUE : FALSE;
}

int nuv10SeqnoOffset(UINT8 *packet) {
    const SequenceFields *fields = FieldsOf(packet);
    return fields != nullptr ? fields->seqno : -1;
}

int nuv10TstampOffset(UINT8 *packet) {
    const SequenceFields *fields = FieldsOf(packet);
    return fields != nullptr ? fields->tstamp : -1;
}

// Every subformat that has a sequence field gets the number where it keeps
// it; a renumbering that left subformats 6 to 8 as they were while
// reporting success would hand back a stream with stale numbers. Only a
// packet that is not of revision 10 is refused: one of a subformat without a
// known sequence field is left as it is, like subformats 0, 1 and 5.
BOOL nuv10InsertSeqno32(UINT8 *packet, UINT32 seqno) {
    if (!IsRevision10(packet)) {
        errno = EINVAL;
        return FALSE;
    }
    const int offset = nuv10SeqnoOffset(packet);
    if (offset >= 0) {
        utilPackUINT32(packet + offset, seqno);
    }
    return TRUE;
}

} // extern "C"
