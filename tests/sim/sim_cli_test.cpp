// px-k31a-sim's command line, run as a process: input that cannot work is refused with exit
// code 2 and one clear line on stderr, before anything listens; --help describes every option.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "tests/support/temp_dir.h"
#include "tests/support/time_slack.h"

namespace {

// exitCode stays -1 when the process did not start, did not exit in time, or ended abnormally.
struct SimRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the simulator binary to completion and captures its exit code and both output streams. Time
// limits are scaled by WithSlackMs. A process that does not exit is killed, and `err` then says
// so, which makes the failure readable in the test output.
SimRun RunSim(const QStringList& args) {
    QProcess p;
    p.start(PX_SIM_BINARY, args);
    SimRun r;
    if (!p.waitForStarted(pxtest::WithSlackMs(5000))) {
        return r;
    }
    if (!p.waitForFinished(pxtest::WithSlackMs(10000))) {
        p.kill();
        p.waitForFinished(5000);
        r.err = "px-k31a-sim did not exit";
        return r;
    }
    // An abnormal exit, such as one by a signal, maps to -1, so exit-code checks fail instead of
    // reading a meaningless code.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// Creates a file of exactly `size` bytes in `dir` and returns its full path. Open and resize
// failures are EXPECTs, so the test goes on and reports them.
QString MakeFile(const pxtest::TempDir& dir, const QString& name, qint64 size) {
    QFile f(dir.QChild(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(f.resize(size));
    return f.fileName();
}

TEST(SimCommandLine, RefusesBadInputBeforeListening) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    // Both sizes are one byte past the limits the expected messages name: 0xFFFE9 is 1048553
    // against 1048552, and 0x5FFE9 is 393193 against 393192.
    const QString tooBig0 = MakeFile(dir, "big0", 0xFFFE9);
    const QString tooBig2 = MakeFile(dir, "big2", 0x5FFE9);
    const QString small = MakeFile(dir, "small", 10);
    // One byte under and one byte over 16777216, the exact image size the messages require.
    const QString shortImage = MakeFile(dir, "short.img", 16 * 1024 * 1024 - 1);
    const QString longImage = MakeFile(dir, "long.img", 16 * 1024 * 1024 + 1);
    const QString socket = dir.QChild("sim.sock");
    const QString listen = "unix:" + socket;
    // With "/tmp/", the path is 125 bytes, past the 107-byte limit in the expected message.
    const QString longPath = "unix:/tmp/" + QString(120, 'x');

    struct Case {
        QStringList args;
        std::string message;  // a part of the one stderr line
    };
    // Every case must fail with exit code 2, whatever part of the command line is wrong: region
    // files, image, listen address, device count, numeric switches, USB ids, serial, unknown
    // options and stray arguments.
    const Case cases[] = {
        {{"--region0", tooBig0}, "is 1048553 bytes; it holds at most 1048552"},
        {{"--region2", tooBig2}, "is 393193 bytes; it holds at most 393192"},
        {{"--region1", dir.QChild("missing")}, "no such file"},
        {{"--region1", dir.QPath()}, "not a regular file"},
        {{"--image", shortImage}, "a memory image is exactly 16777216"},
        {{"--image", longImage}, "it holds at most 16777216"},
        {{"--image", small, "--region0", small}, "cannot be combined"},
        {{"--listen", "nowhere"}, "expected unix:PATH or HOST:PORT"},
        {{"--listen", "unix:"}, "path is empty"},
        {{"--listen", longPath}, "longer than 107 bytes"},
        {{"--listen", "127.0.0.1:65536"}, "port is not a number"},
        {{"--listen", "127.0.0.1:http"}, "port is not a number"},
        {{"--listen", "example.org:3240"}, "not an IPv4 address"},
        {{"--listen", "[::g]:1"}, "not an IPv6 address"},
        {{"--listen", "10.1.2.3:3240"}, "not a loopback address; add --allow-remote"},
        {{"--listen", "0.0.0.0:3240"}, "not a loopback address"},
        {{"--devices", "0"}, "at least one device"},
        {{"--devices", "128"}, "--devices: '128' is not a number from 0 to 127"},
        {{"--devices", "two"}, "--devices: 'two' is not a number"},
        {{"--header-value", "-1"}, "--header-value: '-1' is not a number"},
        {{"--protocol-version", "0x100000000"}, "--protocol-version"},
        {{"--answer-short-by", "1e3"}, "--answer-short-by"},
        {{"--unplug-after", ""}, "--unplug-after"},
        {{"--rate-limit", "fast"}, "--rate-limit"},
        {{"--no-answer", "2,x"}, "--no-answer: 'x' is not a command number"},
        {{"--no-out-answer", "0"}, "--no-out-answer: counts from 1"},
        {{"--no-out-answer", "-1"}, "--no-out-answer: '-1' is not a number"},
        {{"--vid", "12345"}, "hexadecimal number"},
        {{"--pid", "g"}, "hexadecimal number"},
        {{"--serial", ""}, "--serial: 1 to 64 printable ASCII"},
        {{"--serial", QString(65, 'S')}, "--serial"},
        {{"--serial", QString::fromUtf8("s\xC3\xA9rie")}, "--serial"},
        {{"--no-such-option"}, "Unknown option 'no-such-option'"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    for (const Case& c : cases) {
        const std::string name = c.args.join(' ').toStdString();
        SCOPED_TRACE(name);
        QStringList args = c.args;
        if (!args.contains("--listen")) {
            args << "--listen" << listen;
        }
        const SimRun r = RunSim(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // rfind from position 0 is a prefix test: stderr must begin with the program name.
        EXPECT_EQ(r.err.rfind("px-k31a-sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The first newline must be the last character: exactly one line, ending in a newline.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // Refusing must happen before the socket file is created, not after binding.
        EXPECT_FALSE(QFile::exists(socket)) << "nothing listened";
    }
}

// --help exits 0 with nothing on stderr. Its text on stdout must name each listed option and the
// format of the ready line.
TEST(SimCommandLine, HelpNamesEveryOption) {
    const SimRun r = RunSim({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    for (const char* option : {"--listen",
                               "--allow-remote",
                               "--region0",
                               "--region1",
                               "--region2",
                               "--image",
                               "--header-value",
                               "--devices",
                               "--serial",
                               "--shared",
                               "--protocol-version",
                               "--wrong-version-echo",
                               "--wrong-status-ack",
                               "--short-device-descriptor",
                               "--no-answer",
                               "--no-out-answer",
                               "--answer-short-by",
                               "--unplug-after",
                               "--bad-header-magic",
                               "--oversize-header",
                               "--rate-limit",
                               "--vid",
                               "--pid",
                               "--composite"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(r.out.find("px-k31a-sim ready on <address> devices <busid>"), std::string::npos);
}

// The path already exists as a regular file, so listening fails at run time. That gives exit code
// 1, unlike the 2 for bad input, and the file is left in place.
TEST(SimCommandLine, ASocketPathInUseIsARuntimeFailure) {
    pxtest::TempDir dir;
    ASSERT_TRUE(dir.Made()) << dir.Error();
    const QString taken = MakeFile(dir, "taken", 0);
    const SimRun r = RunSim({"--listen", "unix:" + taken});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot listen on"), std::string::npos) << r.err;
    EXPECT_TRUE(QFile::exists(taken)) << "someone else's file stays";
}

}  // namespace
