// The write of a timeseries that continues its copy on disk, shared by its
// files (continuing*.cpp) and the write that chooses how to write
// (output.cpp).
#ifndef PAKVERT_CONTINUING_H
#define PAKVERT_CONTINUING_H

#include "output_internal.h"

namespace pakvert_output {

// The header fields that packing puts into every record's bytes, but for
// the sequence number and the Steim history (`xm1`), which each write gives
// anew, and the blockettes, compared laid end to end. Records packed with
// two headers equal in these fields (and in blockettes and timing quality)
// differ only in their sequence numbers and first difference.
#define PAKVERT_RECORD_HEADER_FIELDS(FIELD)                                                        \
    FIELD(station_id)                                                                              \
    FIELD(location_id)                                                                             \
    FIELD(channel_id)                                                                              \
    FIELD(network_id)                                                                              \
    FIELD(begtime.year)                                                                            \
    FIELD(begtime.second)                                                                          \
    FIELD(begtime.usec)                                                                            \
    FIELD(sample_rate)                                                                             \
    FIELD(sample_rate_mult)                                                                        \
    FIELD(num_ticks_correction)                                                                    \
    FIELD(first_data)                                                                              \
    FIELD(data_type)                                                                               \
    FIELD(blksize)                                                                                 \
    FIELD(activity_flags)                                                                          \
    FIELD(io_flags)                                                                                \
    FIELD(data_quality_flags)                                                                      \
    FIELD(record_type)                                                                             \
    FIELD(timing_quality)                                                                          \
    FIELD(hdr_wordorder)                                                                           \
    FIELD(data_wordorder)

// Whether headers `a` and `b` agree in every field of
// PAKVERT_RECORD_HEADER_FIELDS.
bool sameRecordFields(const DATA_HDR &a, const DATA_HDR &b);

} // namespace pakvert_output

#endif // PAKVERT_CONTINUING_H
