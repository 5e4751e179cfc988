// Holds that force one ordering of the converter's threads at the points
// where their order could matter, for tests only. A test names the holds it
// wants, comma-separated, in the environment variable PAKVERT_TEST_HOLDS; a
// run without it holds nothing. Each hold makes one side wait for the other
// at one point, so that the same input can be run through every ordering
// and the results compared.
#ifndef PAKVERT_HOLDS_H
#define PAKVERT_HOLDS_H

enum class Hold {
    // "inflater-at-damage": the inflater, having met damage, waits until
    // the reader has read everything it was told of.
    InflaterAtDamage,
    // "inflater-at-retry": the fastest inflater, about to inflate a damaged
    // member again with zlib, waits until the reader has read everything it
    // was told of.
    InflaterAtRetry,
    // "reader-until-retry": the reader reads nothing until the inflater is
    // about to inflate a damaged member again, or has ended.
    ReaderUntilRetry,
    // "reader-until-end": the reader, at the end of the bytes it was told
    // of, waits until the inflation has ended.
    ReaderUntilEnd,
    // "handover-until-ahead-end": the converter, coming to an input inflated
    // ahead, waits until that inflation has ended or waits for room.
    HandoverUntilAheadEnd,
    // "ahead-until-handover": an input inflated ahead does not end until the
    // converter has come to it.
    AheadUntilHandover,
    // "zlib-one-at-a-time": zlib's inflater alone, and no input inflated
    // ahead: the reference the others are held to.
    ZlibOneAtATime,
};

// Whether the run was asked to hold there.
bool pakvert_holding(Hold hold);

#endif // PAKVERT_HOLDS_H
