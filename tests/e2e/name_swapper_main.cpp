// A second user of a shared folder, as fast as the system lets it be. Run in that folder:
//   name_swapper exchange NAME TARGET   makes the folder NAME (holding a file) and a link
//                                       "NAME.parked" -> TARGET, then swaps the two names
//   name_swapper link NAME TARGET       puts a link NAME -> TARGET back whenever it is gone
// in a loop, until a file "stop" appears in the folder or 60 seconds have passed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    const std::string name = argv[2];
    const std::string target = argv[3];
    const std::string parked = name + ".parked";
    if (mode == "exchange") {
        if (::mkdir(name.c_str(), 0755) != 0) return 1;
        const int file = ::open((name + "/x").c_str(), O_WRONLY | O_CREAT, 0644);
        if (file < 0 || ::symlink(target.c_str(), parked.c_str()) != 0) return 1;
        ::close(file);
    } else if (mode != "link") {
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (unsigned long i = 0;; ++i) {
        if (i % 256 == 0 && (::access("stop", F_OK) == 0 || std::chrono::steady_clock::now() > end))
            return 0;
        if (mode == "exchange") {
            ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE);
        } else {
            // Fails while the name stands; the loop tries again.
            (void)!::symlink(target.c_str(), name.c_str());
        }
    }
}
