/* The public headers must compile as C11: this file is built as C. */
#include "nuv10.h"
#include "util.h"

int pakvertCHeadersCompile(void) {
    NUV10_TS ts;
    LNKLST *list = NULL;
    (void)list;
    ts.hdr.nsamp = 0;
    return ts.hdr.nsamp + (int)sizeof(BOOL);
}
