/* A user's program on the installed libraries: reads the first record of a
 * plain packet file with the packet library (whose decoders unpack through
 * the utility library) and prints its station and channel. */
#include <stdio.h>

#include "nuv10.h"
#include "util.h"

int main(int argc, char **argv) {
    static UINT8 buffer[16384];
    NUV10_TS ts;
    UINT8 packed[4];
    UINT32 unpacked = 0;
    int type = 0;
    FILE *fp;
    int length;

    if (utilPackUINT32(packed, 0x01020304u) != 4 || packed[0] != 1 ||
        utilUnpackUINT32(packed, &unpacked) != 4 || unpacked != 0x01020304u) {
        fprintf(stderr, "first_record: the utility library packs wrongly\n");
        return 1;
    }
    if (argc != 2 || (fp = fopen(argv[1], "rb")) == NULL) {
        fprintf(stderr, "usage: first_record FILE\n");
        return 1;
    }
    length = nuv10ReadRecord(fp, buffer, (int)sizeof buffer, &type, FALSE);
    fclose(fp);
    if (length <= 0) {
        fprintf(stderr, "first_record: %s\n", nuv10ErrorString(length));
        return 1;
    }
    if (type != NUV10_TYPE_TS || !nuv10UnpackTS(buffer, &ts)) {
        fprintf(stderr, "first_record: the first record is no time-series packet\n");
        return 1;
    }
    printf("%s %s %d\n", ts.hdr.sname, ts.hdr.cname, ts.hdr.nsamp);
    return 0;
}
