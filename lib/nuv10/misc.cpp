// Subformat facts about raw and decoded packets.
#include "nuv10.h"

extern "C" {

BOOL nuv10HaveOrigSeqno(NUV10_CMNHDR *hdr) {
    if (hdr == nullptr) {
        return FALSE;
    }
    return (hdr->subformat == 6 || hdr->subformat == 7) ? TRUE : FALSE;
}

} // extern "C"
