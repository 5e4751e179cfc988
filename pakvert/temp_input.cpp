// The temporary file of gzip inputs (temp_input.h).
#include "temp_input.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pakvert.h"
#include "progress.h"

namespace {

// The temporary file of a gzip input. Its name is the one traces and
// statistics show; it is created exclusively, for the owner only, and
// removed when the input is done, also when the run ends on a fatal error
// or is ended by a hangup, an interrupt or a termination request.
//
// The path is fixed before any file is made and never changes after; the
// flag says whether a file of ours is there. Both are read by the signal
// handler, which may run on any thread (the inflater's too), so the flag is
// a lock-free atomic, and the thread that creates or removes the file holds
// those signals off until file and flag agree.
char tempInputPath[PAKVERT_MAXPATH + 1];
std::atomic<bool> tempInputExists{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The directory of the path, where files are also made unnamed.
char tempInputDir[PAKVERT_MAXPATH + 1];

constexpr int CleanupSignals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t cleanupSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : CleanupSignals)
        sigaddset(&set, signal);
    return set;
}

// Holds the clean-up signals off on this thread for its lifetime; one that
// arrives meanwhile is handled when it ends.
class CleanupSignalsHeld {
  public:
    CleanupSignalsHeld() {
        const sigset_t set = cleanupSignalSet();
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~CleanupSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    CleanupSignalsHeld(const CleanupSignalsHeld &) = delete;
    CleanupSignalsHeld &operator=(const CleanupSignalsHeld &) = delete;

  private:
    sigset_t saved_;
};

// Only async-signal-safe calls: the file goes, then the signal is raised
// again with its default action, so that whoever started the run sees it
// ended by that signal. It is delivered when the handler returns.
void removeTempInputAndEnd(int signal) {
    pakvert_progress_erase_for_signal();
    if (tempInputExists.load())
        unlink(tempInputPath);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

// Makes the file with `make`, which gives false with errno set, EEXIST when
// something of that name is there. A file of that name left behind by an
// earlier run of ours is replaced; one that belongs to somebody else is not
// touched. False with errno set.
bool makeTempInput(const std::function<bool()> &make) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        CleanupSignalsHeld held;
        if (make()) {
            tempInputExists.store(true);
            return true;
        }
        if (errno != EEXIST)
            return false;
        struct stat existing;
        if (lstat(tempInputPath, &existing) != 0 || existing.st_uid != geteuid() ||
            unlink(tempInputPath) != 0) {
            errno = EEXIST;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// The pid in a temporary file name of ours, "pakvert" and a pid as the
// run writes it (no sign, no leading zero); 0 for any other name.
pid_t pidOfTempName(const char *name) {
    constexpr char Prefix[] = "pakvert";
    constexpr size_t PrefixLength = sizeof Prefix - 1;
    if (std::strncmp(name, Prefix, PrefixLength) != 0)
        return 0;
    const char *digits = name + PrefixLength;
    if (*digits < '1' || *digits > '9' || std::strlen(digits) > 9)
        return 0;
    long pid = 0;
    for (const char *digit = digits; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return 0;
        pid = pid * 10 + (*digit - '0');
    }
    return static_cast<pid_t>(pid);
}

} // namespace

// The temporary file of gzip inputs goes where the user keeps temporary
// files ($TMPDIR, else /tmp).
bool pakvert_name_temp_input(void) {
    const char *tmpdir = std::getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = "/tmp";
    std::snprintf(tempInputDir, sizeof tempInputDir, "%s", tmpdir);
    const int length = std::snprintf(tempInputPath, sizeof tempInputPath, "%s/pakvert%d", tmpdir,
                                     static_cast<int>(getpid()));
    if (length < 0 || length > PAKVERT_MAXPATH) {
        std::fprintf(stderr, "Error: temporary directory name longer than %d characters: %s\n",
                     PAKVERT_MAXPATH - 20, tmpdir);
        return false;
    }
    return true;
}

const char *pakvert_temp_input_path(void) { return tempInputPath; }

const char *pakvert_temp_input_dir(void) { return tempInputDir; }

// A signal that whoever started the run had ignored (a hangup under nohup)
// stays ignored.
void pakvert_remove_temp_input_on_signals(void) {
    for (int signal : CleanupSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = removeTempInputAndEnd;
        action.sa_mask = cleanupSignalSet(); // one ending at a time
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

int pakvert_create_temp_input(void) {
    int fd = -1;
    makeTempInput([&] {
        // Read as well as written: a second pass after damage reads back.
        fd = open(tempInputPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0;
    });
    return fd;
}

bool pakvert_link_temp_input(int unnamed) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", unnamed);
    return makeTempInput(
        [&] { return linkat(AT_FDCWD, self, AT_FDCWD, tempInputPath, AT_SYMLINK_FOLLOW) == 0; });
}

void pakvert_remove_temp_input(void) {
    CleanupSignalsHeld held;
    if (tempInputExists.load()) {
        unlink(tempInputPath);
        tempInputExists.store(false);
    }
}

// A run ended by SIGKILL (or a crash) cannot remove its temporary file, and
// no later run would use that name but by chance. Each run therefore removes
// the temporary files of the user's runs that are gone: a regular file (never
// what a link points to) of this user, named after a process that no longer
// exists.
void pakvert_remove_stale_temp_inputs(void) {
    const int dirFd = open(tempInputDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR *entries = fdopendir(dirFd);
    if (entries == nullptr) {
        close(dirFd);
        return;
    }
    const pid_t self = getpid();
    while (const dirent *entry = readdir(entries)) {
        const pid_t pid = pidOfTempName(entry->d_name);
        if (pid == 0 || pid == self)
            continue;
        struct stat file;
        if (fstatat(dirFd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode) || file.st_uid != geteuid())
            continue;
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0 && warn)
            std::fprintf(stderr,
                         "Warning: removed %s/%s, left behind by process %d, which has "
                         "ended\n",
                         tempInputDir, entry->d_name, static_cast<int>(pid));
    }
    closedir(entries);
}
