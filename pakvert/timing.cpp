// Packet timing judgement.
//
// Interim version until the full timing analysis lands: every packet is
// accepted into the current timeseries, no packet starts a new one, and the
// clock offset is the packet's own begin-tag offset, taken as the channel's
// current offset and, for a timeseries that has none yet, as its start offset.
// No time stamp is repaired; the error reported is the packet's cumulative
// error against the timeseries start.
#include "channels.h"

BOOL pakvert_pkt_timing(int i, NUV10_TS *ts, BOOL *new_timeseries, REAL64 *error, BOOL *clock_ok,
                        BOOL *reset_seq_no) {
    hash_info &rec = h[i];
    const NUV10_TSHDR &curr = ts->hdr;
    *new_timeseries = FALSE;
    *reset_seq_no = FALSE;
    *error = 0.0;
    const NUV10_MERL_CLOCK_STATUS &status = curr.cmn.ttag.beg.merl.status;
    *clock_ok = (status.init && status.avail && status.pps) ? TRUE : FALSE;

    const UINT64 offset = curr.cmn.ttag.beg.offset;
    if (offset != 0) {
        rec.curr_offset = offset;
        if (rec.first_offset == 0) {
            rec.first_offset = offset;
        }
    }
    if (rec.ts_npkt > 0) {
        *error =
            curr.cmn.beg - (rec.first_ihdr.cmn.beg + static_cast<double>(rec.ts_nsamp) * curr.sint);
    }
    return TRUE;
}
