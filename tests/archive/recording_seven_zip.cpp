// Stands in for 7-Zip in the runner's tests. It records its command line and exits with the
// code it is told; optionally it first writes a file into its "-o" directory, floods its
// output streams, or reads its input to the end. Told through the environment:
//   PX_FAKE7Z_RECORD  file that receives argv, one argument a line, argv[0] first
//   PX_FAKE7Z_EXIT    exit code (default 0); "abort" ends the process by a signal
//   PX_FAKE7Z_WRITE   name of a file to create in the "-o" directory (made when missing)
//   PX_FAKE7Z_WRITE_BYTES  how many bytes that file gets, a mebibyte at a time (default: a line)
//   PX_FAKE7Z_CHATTER number of bytes to write to stdout and to stderr
//   PX_FAKE7Z_SAY     text to write to stdout as it is, after any chatter
//   PX_FAKE7Z_READ_STDIN  when set, read standard input until it ends
//   PX_FAKE7Z_PID     file that receives its process id, written once it runs
//   PX_FAKE7Z_SLEEP_MS  milliseconds to wait before it exits
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool WriteIntoOutputDir(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-o", 0) == 0) {
            const std::filesystem::path dir = arg.substr(2);
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            std::ofstream out(dir / name, std::ios::binary);
            const char* bytes = std::getenv("PX_FAKE7Z_WRITE_BYTES");
            if (bytes == nullptr || *bytes == '\0') {
                out << "written by the child\n";
                return static_cast<bool>(out);
            }
            const std::string mebibyte(1 << 20, 'z');
            for (long left = std::atol(bytes); left > 0 && out; left -= 1 << 20) {
                out.write(mebibyte.data(),
                          static_cast<std::streamsize>(std::min<long>(left, 1 << 20)));
                out.flush();
            }
            return static_cast<bool>(out);
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* record = Env("PX_FAKE7Z_RECORD")) {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    if (const char* pidFile = Env("PX_FAKE7Z_PID")) {
        const std::string temporary = std::string(pidFile) + ".tmp";
        std::ofstream(temporary) << getpid() << '\n';
        std::rename(temporary.c_str(), pidFile);
    }
    if (Env("PX_FAKE7Z_READ_STDIN") != nullptr) {
        std::string sink;
        while (std::getline(std::cin, sink)) {
        }
    }
    if (const char* chatter = Env("PX_FAKE7Z_CHATTER")) {
        const std::string block(4096, 'x');
        for (long left = std::atol(chatter); left > 0; left -= static_cast<long>(block.size())) {
            std::fwrite(block.data(), 1, block.size(), stdout);
            std::fwrite(block.data(), 1, block.size(), stderr);
        }
        std::fflush(stdout);
    }
    if (const char* say = Env("PX_FAKE7Z_SAY")) {
        std::fputs(say, stdout);
        std::fflush(stdout);
    }
    if (const char* name = Env("PX_FAKE7Z_WRITE")) {
        if (!WriteIntoOutputDir(argc, argv, name)) {
            return 99;
        }
    }
    if (const char* sleep = Env("PX_FAKE7Z_SLEEP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleep)));
    }
    const char* code = Env("PX_FAKE7Z_EXIT");
    if (code != nullptr && std::string(code) == "abort") {
        std::abort();
    }
    return code != nullptr ? std::atoi(code) : 0;
}
