/* A C program that links exactly one module of the utility library (chosen
 * by a LINK_ALONE_... definition) and calls it, so the build fails when a
 * module needs another module's object. */
#include "util.h"

#include <string.h>

int main(void) {
#if defined(LINK_ALONE_logio)
    return strlen(syserrmsg(0)) == 0;
#elif defined(LINK_ALONE_gatedio)
    UINT8 byte = 0;
    return utilRead(0, &byte, 0, 0) != 0 || util_read(0, &byte, 0, 0) != 0;
#elif defined(LINK_ALONE_Spoolway)
    utilInitOutputStreamBuffers();
    utilDestroyOutputStreamBuffers();
    return utilFlushAllSpoolway();
#elif defined(LINK_ALONE_colfit)
    return util_colfit(NULL, "", 1, 0) != -1;
#elif defined(LINK_ALONE_twostate)
    return strcmp(utilBinString(5, NULL), "00000101") != 0;
#elif defined(LINK_ALONE_detachd)
    /* Linked, not called: it would end this program. */
    pid_t (*volatile detach)(int, int) = util_detachd;
    return detach == NULL;
#elif defined(LINK_ALONE_optsnap)
    void (*volatile report)(int, int) = util_optsnap;
    return report == NULL;
#elif defined(LINK_ALONE_kvsplit)
    char *identifier = NULL;
    char *value = NULL;
    return util_kvsplit(NULL, NULL, &identifier, &value) != -1;
#elif defined(LINK_ALONE_sizemult)
    char text[] = "2k";
    return util_sizemult(text) != 2048;
#else
#error "no module chosen"
#endif
}
