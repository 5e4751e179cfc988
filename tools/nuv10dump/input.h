// A packet input of nuv10dump: a named file or the standard input, plain or
// gzip-compressed (told apart by its first bytes), read record by record
// through the packet library while the byte offset of every record is kept.
// A gzip input is inflated by the converter's gzip reader, so that both
// programs take and refuse the same inputs.
#ifndef NUV10DUMP_INPUT_H
#define NUV10DUMP_INPUT_H

#include "nuv10.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nuv10dump {

// Large enough for any record a common header can declare (50 + 65535
// bytes), so that no record is refused for its size and the input stays in
// step after a packet that cannot be decoded.
constexpr int RecordCapacity = NUV10_CMNHDR_LEN + 65535;

class PacketInput {
  public:
    // path "-" is the standard input. Null with error set when it cannot be opened.
    static std::unique_ptr<PacketInput> open(const std::string &path, std::string &error);
    ~PacketInput();

    // The next record into buffer: its length, or a negative NUV10_ code
    // (NUV10_EOF at the end of the input). type is set as the reader sets it.
    int next(std::vector<UINT8> &buffer, int &type);
    // Offset of the record that next() last returned or failed on, in the
    // uncompressed stream.
    std::uint64_t recordOffset() const { return recordOffset_; }
    const std::string &name() const { return name_; }
    // Bytes read after the last whole record: the start of a record cut short
    // when next() has returned NUV10_EOF.
    std::uint64_t bytesAfterLastRecord() const;
    // An account of the last failure to read, or an empty text.
    std::string streamError() const;
    // Once next() has returned NUV10_EOF: why the input could not be
    // decompressed whole (the gzip reader's messages), or an empty text.
    std::string inflateError();

  private:
    struct GzCloser {
        void operator()(gzFile gz) const { gzclose(gz); }
    };
    // What the inflating thread leaves for the reader once it has ended.
    struct Inflated {
        bool whole = false;
        std::string messages;
    };
    PacketInput(std::string name, gzFile gz, std::shared_ptr<Inflated> inflated,
                std::thread inflating)
        : name_(std::move(name)), gz_(gz), inflated_(std::move(inflated)),
          inflating_(std::move(inflating)) {}

    std::string name_;
    std::unique_ptr<gzFile_s, GzCloser> gz_;
    std::shared_ptr<Inflated> inflated_;
    std::thread inflating_;
    std::uint64_t recordOffset_ = 0;
    std::uint64_t nextOffset_ = 0;
};

} // namespace nuv10dump

#endif // NUV10DUMP_INPUT_H
