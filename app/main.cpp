#include <cstdio>

#include "app/level_corr_reader.h"

int main() {
    bool produced = false;
    {
        CLevelCorrReader reader;
        produced = reader.Run();
    }
    if (produced) std::printf("PX-K31A.s2p in current folder");
    return produced ? 0 : CLevelCorrReader::FailureExitCode();
}
