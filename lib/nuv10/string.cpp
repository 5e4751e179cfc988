// Texts of the library's return codes.
#include "nuv10.h"

namespace {

struct MESSAGE_MAP {
    int code;
    const char *text;
};

// Ended by an entry without text.
constexpr MESSAGE_MAP ErrorMessages[] = {
    {NUV10_OK, "OK"},         {NUV10_EINVAL, "EINVAL"},
    {NUV10_ESRATE, "ESRATE"}, {NUV10_EMSGSIZE, "EMSGSIZE"},
    {NUV10_IOERR, "IOERR"},   {NUV10_DATAERR, "DATAERR"},
    {NUV10_EOF, "EOF"},       {0, nullptr},
};

constexpr const char *UnknownError = "unknown error";

} // namespace

extern "C" {

// The interface hands out char * for C callers; the texts are constant and
// must not be written through it.
char *nuv10ErrorString(int code) {
    for (const MESSAGE_MAP *entry = ErrorMessages; entry->text != nullptr; ++entry) {
        if (entry->code == code) {
            return const_cast<char *>(entry->text);
        }
    }
    return const_cast<char *>(UnknownError);
}

} // extern "C"
