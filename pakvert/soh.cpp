// The map lines of the streams beside the packet channels.
#include <cstring>
#include <string>

#include "channels.h"
#include "soh.h"

std::string pakvert_soh_map_line(const char *name, const char *sncl, int) {
    if (std::strcmp(name, "@LOG") == 0) {
        pakvert_log_map(sncl);
        return std::string();
    }
    return std::string("unknown stream ") + pakvert_printable_name(name) +
           " (the lines beginning with '@' are @LOG)";
}

BOOL pakvert_soh_map_done(void (*)(int, const std::string &)) { return TRUE; }
