// The run's one table of failure lines, and which failure a save or a staging folder that failed
// comes to.

#include "app/run_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/last_error.h"

namespace {

using TqUsb::SaveCause;
using TqUsb::SaveOutcome;

// Stands for each number of a line: no fixed figure of a line reads like it.
constexpr std::int32_t NUMBER = 987654;

// Every "Error: " line that FailureLine makes, with each number written N, as the README's
// table and the manual page show them: FailureLine's switch is the one home of the lines, and
// both documents are held to it.
std::set<std::string> LinesOfTheCode() {
    FailureDetails numbers;
    numbers.devices = NUMBER;
    numbers.status = NUMBER;
    numbers.version = NUMBER;
    numbers.fileLimit = NUMBER;
    numbers.signal = NUMBER;
    std::set<std::string> lines;
    // Past the last failure the switch names, the line is empty.
    for (int failure = 0; failure < 1000; ++failure) {
        std::string line = FailureLine(static_cast<RunFailure>(failure), numbers);
        if (line.empty()) break;
        EXPECT_EQ(line.back(), '\n') << line;
        line.pop_back();
        for (std::size_t at; (at = line.find(std::to_string(NUMBER))) != std::string::npos;) {
            line.replace(at, std::to_string(NUMBER).size(), "N");
        }
        EXPECT_TRUE(lines.insert(line).second) << "twice: " << line;
    }
    return lines;
}

// The README's table of failures: the first cell of each row that starts with `Error: `.
std::set<std::string> LinesOfTheReadme(const std::string& text) {
    static const std::regex ROW(R"(^\| `(Error: [^`]*)` \|)");
    std::set<std::string> lines;
    std::istringstream in(text);
    std::smatch match;
    for (std::string row; std::getline(in, row);) {
        if (std::regex_search(row, match, ROW)) lines.insert(match[1]);
    }
    return lines;
}

// The manual page's list: ".B Error: ..." as it stands, ".BI" with its words joined (the roman
// and italic words alternate without blanks between them).
std::set<std::string> LinesOfTheManualPage(const std::string& text) {
    static const std::regex WORD(R"re("([^"]*)"|(\S+))re");
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string request; std::getline(in, request);) {
        std::string line;
        if (request.rfind(".B Error: ", 0) == 0) {
            line = request.substr(3);
        } else if (request.rfind(".BI \"Error: ", 0) == 0) {
            const std::string words = request.substr(4);
            for (std::sregex_iterator w(words.begin(), words.end(), WORD), end; w != end; ++w) {
                line += (*w)[1].matched ? (*w)[1].str() : (*w)[2].str();
            }
        } else {
            continue;
        }
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        lines.insert(line);
    }
    return lines;
}

// What one side has and the other lacks, one line each: empty when the two agree.
std::string Drift(const std::set<std::string>& code, const std::set<std::string>& document) {
    std::string drift;
    for (const std::string& line : code) {
        if (document.count(line) == 0) drift += "only in the code:     " + line + "\n";
    }
    for (const std::string& line : document) {
        if (code.count(line) == 0) drift += "only in the document: " + line + "\n";
    }
    return drift;
}

std::string SourceFile(const char* name) {
    std::ifstream in(std::string(PX_SOURCE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FailureLine, TheReadmeAndTheManualPageShowEveryLineAsTheRunPrintsIt) {
    const std::set<std::string> code = LinesOfTheCode();
    EXPECT_GE(code.size(), 20u);
    EXPECT_EQ(Drift(code, LinesOfTheReadme(SourceFile("README.md"))), "")
        << "README.md's table of failures";
    EXPECT_EQ(Drift(code, LinesOfTheManualPage(SourceFile("packaging/px-k31a-read.1.in"))), "")
        << "the manual page's list of failures";
}

// The readers of the two documents find a line that drifted: a word changed, a line missing or
// one too many.
TEST(FailureLine, TheDocumentsReadersSeeADriftedLine) {
    const std::string readme =
        "| `Error: Device not found.` | cause | remedy |\n"
        "| `Error: N devices are attached; attach exactly one.` | cause | remedy |\n"
        "The text names `Error: Elsewhere.` too.\n";
    EXPECT_EQ(LinesOfTheReadme(readme),
              (std::set<std::string>{"Error: Device not found.",
                                     "Error: N devices are attached; attach exactly one."}));
    const std::string page =
        ".TP\n.B Error: Device not found.\nNo single device.\n"
        ".BI \"Error: \" N \" devices are attached; attach exactly one.\"\n"
        ".BI \"Error: The run was interrupted (signal \" N ).\n"
        ".RB \\(lq \"Error: \" \\(rq\n"
        ".B Error: Could not lock px\\-k31a\\-read.\n";
    EXPECT_EQ(
        LinesOfTheManualPage(page),
        (std::set<std::string>{
            "Error: Device not found.", "Error: N devices are attached; attach exactly one.",
            "Error: The run was interrupted (signal N).", "Error: Could not lock px-k31a-read."}));
}

// A save that failed names its cause; one that names none keeps its status.
TEST(SaveFailure, OneFailurePerCause) {
    struct Case {
        SaveOutcome outcome;
        RunFailure failure;
        std::int32_t status;
        std::int32_t version;
    };
    const Case cases[] = {
        {{SaveCause::NoArchive}, RunFailure::NoArchive, 0, 0},
        {{SaveCause::NoWritePermission}, RunFailure::NoPermission, 0, 0},
        {{SaveCause::DiskFull}, RunFailure::DiskFull, 0, 0},
        {{SaveCause::ProtocolTooOld, 0, 3}, RunFailure::ProtocolTooOld, 0, 3},
        {{SaveCause::VersionNotReported, 13}, RunFailure::VersionNotReported, 13, 0},
        {{SaveCause::StoppedAnswering, 121}, RunFailure::StoppedAnswering, 121, 0},
        {{SaveCause::Unplugged, 1167}, RunFailure::Unplugged, 1167, 0},
        {{SaveCause::Unnamed, -2147024891}, RunFailure::SaveFailed, -2147024891, 0},
        // A cancelled save is the user's interrupt.
        {{SaveCause::Cancelled, -1}, RunFailure::Interrupted, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        FailureDetails details;
        EXPECT_EQ(SaveFailure(c.outcome, &details), c.failure);
        EXPECT_EQ(details.status, c.status);
        EXPECT_EQ(details.version, c.version);
    }
}

// The private folder that could not be made: a folder without room or without the right to add
// to it says so, and so do names that other users' entries all take; anything else is the
// folder's own line.
TEST(StagingFailure, NamesAFullDiskAMissingPermissionAndTakenNames) {
    EXPECT_EQ(StagingFailure(ERROR_ACCESS_DENIED), RunFailure::NoPermission);
    EXPECT_EQ(StagingFailure(ERROR_DISK_FULL), RunFailure::DiskFull);
    EXPECT_EQ(StagingFailure(ERROR_ALREADY_EXISTS), RunFailure::StagingNamesTaken);
    for (const DWORD other : {ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES, ERROR_GEN_FAILURE}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(StagingFailure(other), RunFailure::StagingFolder);
    }
}

TEST(OpenFailureHint, OnlyForADeviceThisUserMayNotOpen) {
    struct HintCase {
        std::int32_t openStatus;
        const char* hint;
    };
    const HintCase cases[] = {
        {static_cast<std::int32_t>(0x80070005u),
         "px-k31a-read: no access to the USB device; see the README's udev section or man "
         "px-k31a-read.\n"},
        {static_cast<std::int32_t>(0x80070002u), ""},  // no such device
        {static_cast<std::int32_t>(0x80070003u), ""},  // none or several: an empty path
        {static_cast<std::int32_t>(0x800700AAu), ""},  // busy: claimed by another program
        {5, ""},                                       // unconverted: not from an open
        {1, ""},                                       // the descriptor read failed
        {12, ""},                                      // no driver
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.openStatus);
        EXPECT_EQ(OpenFailureHint(c.openStatus), c.hint);
    }
}

}  // namespace
