// Runs a program of the build as a child process and captures what it
// prints, for end-to-end tests.
#ifndef PAKVERT_TESTS_RUN_PROCESS_H
#define PAKVERT_TESTS_RUN_PROCESS_H

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1; // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// In a child between fork and exec: runs `argv` (argv[0] is the program
// path) in place of the child; ends the child with 127 when it cannot.
[[noreturn]] inline void execProgram(const std::vector<std::string> &argv) {
    std::vector<char *> pointers;
    for (const std::string &arg : argv)
        pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
}

// Runs `argv` (argv[0] is the program path) in `workdir`, with `stdinPath`
// (or /dev/null) as standard input. `beforeExec` runs in the child just
// before the program starts.
inline ProcessResult runProcess(const std::vector<std::string> &argv, const std::string &workdir,
                                const std::string &stdinPath = "/dev/null",
                                const std::function<void()> &beforeExec = {}) {
    char outTemplate[] = "/tmp/pakvert-test-out-XXXXXX";
    char errTemplate[] = "/tmp/pakvert-test-err-XXXXXX";
    int outFd = mkstemp(outTemplate);
    int errFd = mkstemp(errTemplate);
    ProcessResult result;
    pid_t child = fork();
    if (child == 0) {
        int inFd = open(stdinPath.c_str(), O_RDONLY);
        if (inFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
            chdir(workdir.c_str()) != 0)
            _exit(127);
        if (beforeExec)
            beforeExec();
        execProgram(argv);
    }
    int waitStatus = 0;
    if (child > 0 && waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus))
        result.status = WEXITSTATUS(waitStatus);
    close(outFd);
    close(errFd);
    result.out = readWholeFile(outTemplate);
    result.err = readWholeFile(errTemplate);
    unlink(outTemplate);
    unlink(errTemplate);
    return result;
}

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir() {
        char pathTemplate[] = "/tmp/pakvert-test-XXXXXX";
        path_ = mkdtemp(pathTemplate);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }

  private:
    std::string path_;
};

} // namespace testsupport

#endif
