// Shared helpers of the converter's end-to-end tests (see helpers.h).
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <libmseed.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include "kit.h"
#include "run_process.h"

namespace fs = std::filesystem;

namespace pakvert_test {

// mkdtemp fills in the XXXXXX of the pattern's own buffer in place, so path_ takes the created
// name. If creation fails, the test is only marked failed and path_ keeps the unfilled pattern.
ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "pakvert-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a scratch directory";
    }
    path_ = pattern;
}

// Uses the error_code overload of remove_all, so a failed removal is ignored rather than thrown
// out of a destructor.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Runs the built pakvert binary with `args` in `workdir` and returns its exit status and stderr
// text. The callback sets each environment entry with overwrite on. A failed setenv ends the run
// with status 126 rather than continuing with a partial environment.
RunResult runPakvert(const std::vector<std::string> &args, const fs::path &workdir,
                     const Environment &environment) {
    std::vector<std::string> argv{PAKVERT_BINARY_DIR "/pakvert/pakvert"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::ProcessResult ran =
        testsupport::runProcess(argv, workdir.string(), "/dev/null", [&environment] {
            for (const auto &[name, value] : environment) {
                if (setenv(name.c_str(), value.c_str(), 1) != 0) {
                    _exit(126);
                }
            }
        });
    // Status 127 is read as the binary not being runnable. It is reported as a test failure but
    // still returned to the caller.
    if (ran.status == 127) {
        ADD_FAILURE() << "cannot run " << argv.front();
    }
    return RunResult{ran.status, ran.err};
}

// The file is truncated and written in binary mode. A failed open or write shows only in the
// stream state checked afterwards.
void writeTextFile(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

// Generates the scenario's byte stream in memory and writes it to `path`. It returns the
// generator's records with every record that is not a time-series record removed. If generation
// fails, no file is written and the result is empty.
std::vector<nuv10synth::OwnedRecord> writeStream(const nuv10synth::Scenario &scenario,
                                                 const fs::path &path) {
    std::vector<std::uint8_t> stream;
    std::vector<nuv10synth::OwnedRecord> records;
    std::string error;
    if (!nuv10synth::generateToMemory(scenario, stream, records, error)) {
        ADD_FAILURE() << "stream generation failed: " << error;
        return {};
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(stream.data()),
              static_cast<std::streamsize>(stream.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
    std::erase_if(records, [](const nuv10synth::OwnedRecord &record) {
        return record.info.kind != nuv10synth::RecordKind::TimeSeries;
    });
    return records;
}

// Returns pointers into `records`. They stay valid only while that vector is neither resized nor
// destroyed.
std::vector<const nuv10synth::OwnedRecord *>
recordsOf(const std::vector<nuv10synth::OwnedRecord> &records, const std::string &channel) {
    std::vector<const nuv10synth::OwnedRecord *> selected;
    for (const nuv10synth::OwnedRecord &record : records) {
        if (record.channelName == channel) {
            selected.push_back(&record);
        }
    }
    return selected;
}

// Builds a one-channel int32 scenario with multiplier 1. The rate is stored in a 16-bit rate
// factor, so `rate` must fit in int16.
nuv10synth::Scenario singleChannel(std::int64_t packets, int rate, int perPacket,
                                   const std::string &name) {
    nuv10synth::Scenario scenario;
    scenario.packets = packets;
    nuv10synth::ChannelSpec channelSpec;
    channelSpec.name = name;
    channelSpec.type = nuv10synth::SampleType::Int32;
    channelSpec.factor = static_cast<std::int16_t>(rate);
    channelSpec.multiplier = 1;
    channelSpec.samplesPerPacket = perPacket;
    scenario.channels = {channelSpec};
    return scenario;
}

// Cuts `bytes` into files named stem1.nuv, stem2.nuv and so on, and returns their paths. Each
// packet index in `before` starts a new piece at the byte offset of that packet's first copy. For
// example, before = {3, 7} gives three files: up to packet 3, from packet 3 to packet 7, and from
// packet 7 to the end. The indices must be in ascending offset order. A packet that is not found
// fails the test and makes no cut.
std::vector<std::string> splitStream(const std::vector<std::uint8_t> &bytes,
                                     const std::vector<nuv10synth::OwnedRecord> &records,
                                     const std::filesystem::path &dir, const std::string &stem,
                                     const std::vector<std::int64_t> &before) {
    std::vector<std::string> names;
    std::uint64_t from = 0;
    // The file number is taken from the count of names written so far, so numbering starts at 1.
    // `from` then advances to the cut.
    auto piece = [&](std::uint64_t to) {
        const std::string name = stem + std::to_string(names.size() + 1) + ".nuv";
        writeTextFile(dir / name, std::string(bytes.begin() + static_cast<long>(from),
                                              bytes.begin() + static_cast<long>(to)));
        names.push_back((dir / name).string());
        from = to;
    };
    for (std::int64_t packet : before) {
        const auto found = std::find_if(records.begin(), records.end(), [&](const auto &r) {
            return r.info.packetIndex == packet && r.info.copy == 0;
        });
        EXPECT_NE(found, records.end()) << "no packet " << packet;
        if (found != records.end()) {
            piece(found->info.byteOffset);
        }
    }
    // The last piece always runs to the end of the stream. It is an empty file when the last cut
    // falls at the end.
    piece(bytes.size());
    return names;
}

nuv10synth::Event eventAt(nuv10synth::EventKind kind, std::int64_t packet, std::int64_t count) {
    nuv10synth::Event event;
    event.kind = kind;
    event.at.packet = packet;
    event.count = count;
    return event;
}

std::vector<MseedRecord> readMiniSeed(const fs::path &path) {
    std::vector<MseedRecord> records;
    MSFileParam *msfp = nullptr;
    MSRecord *msr = nullptr;
    int status = MS_NOERROR;
    // ms_readmsr_r is given record length 0 (autodetect), with non-data skipped and samples
    // unpacked. It is read until it returns anything other than MS_NOERROR.
    while ((status = ms_readmsr_r(&msfp, &msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0)) ==
           MS_NOERROR) {
        MseedRecord rec;
        rec.reclen = msr->reclen;
        rec.encoding = msr->encoding;
        rec.sequence = msr->sequence_number;
        rec.network = msr->network;
        rec.station = msr->station;
        rec.location = msr->location;
        rec.channel = msr->channel;
        rec.quality = msr->dataquality;
        rec.starttime = msr->starttime;
        rec.endtime = msr_endtime(msr);
        rec.samprate = msr_nomsamprate(msr); // msr->samprate would be blockette 100's
        rec.dqFlags = msr->fsdh->dq_flags;
        rec.actFlags = msr->fsdh->act_flags;
        if (msr->Blkt1001 != nullptr) {
            rec.timingQuality = msr->Blkt1001->timing_qual;
        }
        if (msr->Blkt100 != nullptr) {
            rec.hasB100 = true;
            rec.b100Rate = msr->Blkt100->samprate;
        }
        // ASCII records ('a') keep their payload as text. The sample loop below is skipped for
        // them.
        if (msr->sampletype == 'a') {
            rec.text.assign(static_cast<const char *>(msr->datasamples),
                            static_cast<size_t>(msr->numsamples));
        }
        for (int64_t k = 0; k < msr->numsamples && msr->sampletype != 'a'; ++k) {
            switch (msr->sampletype) {
            case 'i':
                rec.samples.push_back(static_cast<int32_t *>(msr->datasamples)[k]);
                break;
            case 'f':
                rec.samples.push_back(static_cast<float *>(msr->datasamples)[k]);
                break;
            case 'd':
                rec.samples.push_back(static_cast<double *>(msr->datasamples)[k]);
                break;
            default:
                ADD_FAILURE() << "unexpected sample type " << msr->sampletype;
            }
        }
        records.push_back(std::move(rec));
    }
    // MS_ENDOFFILE is the only normal end. Any other status fails the test, but the records read
    // so far are still returned.
    if (status != MS_ENDOFFILE) {
        ADD_FAILURE() << "libmseed cannot read " << path << ": " << ms_errorstr(status);
    }
    // A call with a null file name releases the reader state and the record held in msfp and msr.
    ms_readmsr_r(&msfp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return records;
}

// Lists regular files under `dir` recursively, skipping names that start with '.'. The list is
// sorted so that callers see a fixed order. A missing directory gives an empty list.
std::vector<fs::path> filesBelow(const fs::path &dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) {
        return files;
    }
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Pairs each file's path relative to `root` with its contents, in the sorted order of filesBelow.
// Two trees can then be compared with ==.
std::vector<std::pair<std::string, std::string>> bytesOfTree(const fs::path &root) {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const fs::path &file : filesBelow(root)) {
        tree.emplace_back(fs::relative(file, root).string(), readBytes(file));
    }
    return tree;
}

std::vector<double> samplesOf(const std::vector<const nuv10synth::OwnedRecord *> &records) {
    std::vector<double> samples;
    for (const nuv10synth::OwnedRecord *record : records) {
        samples.insert(samples.end(), record->samples.begin(), record->samples.end());
    }
    return samples;
}

// Counts the samples of all records and divides by the time from the first record's start to one
// sample interval past the last record's end. For example, 100 samples with begin 0 s, end 0.99 s
// and nsint 10,000,000 ns span 1.0 s, giving 100. `records` must not be empty.
float expectedAverageRate(const std::vector<const nuv10synth::OwnedRecord *> &records) {
    long nsamp = 0;
    for (const nuv10synth::OwnedRecord *record : records) {
        nsamp += record->info.nsamp;
    }
    const auto &last = records.back()->info;
    const INT_TIME start = nepoch_to_int(records.front()->info.beg);
    const INT_TIME end = nepoch_to_int(last.end + static_cast<double>(last.nsint) / 1e9);
    // The tdiff result is taken as microseconds, so it is divided by 1e6 to get seconds.
    const float usec = static_cast<float>(tdiff(end, start));
    const float duration = usec / 1000000.0f;
    return static_cast<float>(nsamp) / duration;
}

// Formats the epoch time as YYYYMMDDhhmmss, which is 14 digits and fits the 32-byte buffer.
std::string fileTime(double seconds) {
    const EXT_TIME et = int_to_ext(nepoch_to_int(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", et.year, et.month, et.day, et.hour,
                  et.minute, et.second);
    return text;
}

// Concatenates the samples of every miniSEED record under `dir`. Files are read in sorted path
// order and records in file order.
std::vector<double> samplesBelow(const fs::path &dir) {
    std::vector<double> samples;
    for (const fs::path &file : filesBelow(dir)) {
        for (const MseedRecord &record : readMiniSeed(file)) {
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
        }
    }
    return samples;
}

std::vector<double> samplesWritten(const fs::path &outdir, const std::string &sncl) {
    return samplesBelow(outdir / sncl);
}

std::string readBytes(const std::filesystem::path &path) {
    return testsupport::readWholeFile(path.string());
}

// ASSERT_* in a void function returns early, so a failed step leaves the remaining steps undone.
// The size is cast to unsigned for gzwrite.
void gzipTo(const std::string &plain, const std::filesystem::path &path) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, plain.data(), static_cast<unsigned>(plain.size())),
              static_cast<int>(plain.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// Returns the text after the first "File Stats: file=" up to the next newline, or to the end if
// there is none. It returns "(none)" when the prefix is missing.
std::string statisticsFile(const std::string &text) {
    const std::string prefix = "File Stats: file=";
    const size_t at = text.find(prefix);
    if (at == std::string::npos)
        return "(none)";
    const size_t begin = at + prefix.size();
    return text.substr(begin, text.find('\n', begin) - begin);
}

// The search resumes one character after each match, so overlapping matches count. For example,
// "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Replaces each `name` that is directly followed by digits, together with those digits, by
// `replacement`. A `name` with no digits after it is kept. For example, with name "pid=" and
// replacement "pid=N", "pid=42 pid=x" becomes "pid=N pid=x".
std::string withoutNumber(const std::string &text, const std::string &name,
                          const std::string &replacement) {
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, from)) {
        size_t end = at + name.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        result.append(text, from, at - from);
        result += end > at + name.size() ? replacement : name;
        from = end;
    }
    result.append(text, from);
    return result;
}

// Puts a file system of `bytes` at `dir` for this process alone; false
// where the system does not let it make a mount namespace of its own.
bool smallFileSystemAt(const std::string &dir, size_t bytes) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // A process that is not root first enters a new user namespace and maps its own uid and gid to
    // root there, which gives it the right to mount. setgroups must be set to "deny" before
    // gid_map can be written.
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        auto write = [](const char *path, const std::string &text) {
            FILE *f = std::fopen(path, "w");
            return f != nullptr && std::fputs(text.c_str(), f) >= 0 && std::fclose(f) == 0;
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return false;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    const std::string size = "size=" + std::to_string(bytes);
    // Marking every mount private first keeps the tmpfs mount from propagating back to the parent
    // namespace. The tmpfs `size` option caps the file system at `bytes`.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// Each channel gets 100 samples per packet. All other channel settings keep the defaults of
// ChannelSpec.
nuv10synth::Scenario noiseChannels(const std::vector<std::string> &names, std::int64_t packets) {
    nuv10synth::Scenario scenario;
    for (const std::string &name : names) {
        nuv10synth::ChannelSpec channel;
        channel.name = name;
        channel.samplesPerPacket = 100;
        scenario.channels.push_back(channel);
    }
    scenario.packets = packets;
    return scenario;
}

// Keeps only the samples of `channel` records that end within the first `bytes` bytes. A record at
// offset 900 with 200 bytes is left out when `bytes` is 1000.
std::vector<double> samplesBefore(const std::vector<nuv10synth::OwnedRecord> &records,
                                  const std::string &channel, std::uint64_t bytes) {
    std::vector<double> samples;
    for (const nuv10synth::OwnedRecord &record : records) {
        if (record.channelName == channel && record.info.byteOffset + record.bytes.size() <= bytes)
            samples.insert(samples.end(), record.samples.begin(), record.samples.end());
    }
    return samples;
}

// Writes a gzip stream, selected by adding 16 to MAX_WBITS. A full flush after `firstPart` input
// bytes ends the first part on a byte boundary with the dictionary reset. secondPartAt is the
// output offset where the second part begins.
TwoPartGzip gzipInTwoParts(const std::string &plain, size_t firstPart) {
    TwoPartGzip result;
    z_stream zs{};
    EXPECT_EQ(
        deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    // The output buffer is sized at the input size plus 4096 bytes, which leaves room for the gzip
    // header, trailer and flush overhead.
    std::string out(plain.size() + 4096, '\0');
    // Deflate is called once per part. Both next_out and avail_out are measured from total_out, so
    // the second call appends right after the first part's output in the same buffer. Each call
    // expects all of its input to be consumed.
    auto pass = [&](size_t from, size_t length, int flush) {
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data() + from));
        zs.avail_in = static_cast<uInt>(length);
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + zs.total_out);
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        EXPECT_EQ(deflate(&zs, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
        EXPECT_EQ(zs.avail_in, 0u);
    };
    pass(0, firstPart, Z_FULL_FLUSH);
    result.secondPartAt = zs.total_out;
    pass(firstPart, plain.size() - firstPart, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    result.bytes = out;
    return result;
}

} // namespace pakvert_test
