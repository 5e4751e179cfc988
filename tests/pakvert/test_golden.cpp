// Reference conversions: the bundled sample and a stream with the timing
// faults the converter repairs, converted and compared byte for byte with the
// output files and messages checked in under tests/data/golden/cases/. Each
// case directory holds `args` (one argument a line; {source} stands for the
// source tree, {golden} for tests/data/golden), `expected/` (the output tree)
// and `stderr.txt` (the messages, with the run's scratch directory written
// {tmp} and the process id of the temporary file {pid}).
//
// When a change of output is intended, scripts/update-golden.sh rewrites the
// references (this test with PAKVERT_UPDATE_GOLDEN=1); the commit says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_process.h"

namespace fs = std::filesystem;
using namespace pakvert_test;

namespace {

const fs::path kGolden = fs::path(PAKVERT_SOURCE_DIR) / "tests" / "data" / "golden";

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> caseArguments(const fs::path &caseDir) {
    std::ifstream in(caseDir / "args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
        line = replaceAll(line, "{source}", PAKVERT_SOURCE_DIR);
        args.push_back(replaceAll(line, "{golden}", kGolden.string()));
    }
    return args;
}

// Relative paths of the regular files below `root`, sorted.
std::vector<std::string> relativeFiles(const fs::path &root) {
    std::vector<std::string> names;
    for (const fs::path &file : filesBelow(root)) {
        names.push_back(fs::relative(file, root).string());
    }
    return names;
}

bool updating() {
    const char *flag = std::getenv("PAKVERT_UPDATE_GOLDEN");
    return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

} // namespace

TEST(Golden, ConversionsMatchTheReferenceFilesByteForByte) {
    std::vector<fs::path> cases;
    for (const auto &entry : fs::directory_iterator(kGolden / "cases")) {
        cases.push_back(entry.path());
    }
    std::sort(cases.begin(), cases.end());
    ASSERT_GE(cases.size(), 3u);

    for (const fs::path &caseDir : cases) {
        SCOPED_TRACE(caseDir.filename().string());
        ScratchDir dir;
        std::vector<std::string> args = caseArguments(caseDir);
        ASSERT_FALSE(args.empty());
        args.insert(args.begin(), {"-o", (dir / "out").string()});
        const RunResult result = runPakvert(
            args, dir.path(),
            {{"LEAPSECONDS", (kGolden / "leapseconds").string()}, {"TMPDIR", dir.path().string()}});
        ASSERT_EQ(result.status, 0) << result.stderrText;
        std::string messages = replaceAll(result.stderrText, dir.path().string(), "{tmp}");
        messages = replaceAll(messages, PAKVERT_SOURCE_DIR, "{source}");
        messages = withoutNumber(messages, "pakvert", "pakvert{pid}");

        const fs::path expected = caseDir / "expected";
        if (updating()) {
            fs::remove_all(expected);
            fs::create_directories(expected);
            fs::copy(dir / "out", expected, fs::copy_options::recursive);
            writeTextFile(caseDir / "stderr.txt", messages);
            continue;
        }
        EXPECT_EQ(messages, testsupport::readWholeFile((caseDir / "stderr.txt").string()));
        const std::vector<std::string> files = relativeFiles(dir / "out");
        ASSERT_EQ(files, relativeFiles(expected));
        for (const std::string &name : files) {
            SCOPED_TRACE(name);
            const std::string written = testsupport::readWholeFile((dir / "out" / name).string());
            const std::string reference = testsupport::readWholeFile((expected / name).string());
            ASSERT_EQ(written.size(), reference.size());
            size_t differs = 0;
            while (differs < written.size() && written[differs] == reference[differs]) {
                ++differs;
            }
            EXPECT_EQ(differs, written.size())
                << "first difference at byte " << differs << " (record " << differs / 512
                << " of 512 bytes, " << differs / 4096 << " of 4096 bytes)";
        }
    }
}
