#pragma once
// What the end-to-end tests read and write around the tool: its success line, and whole files.

#include <QString>
#include <string>

namespace pxtest {

// The tool's success line as it prints it, without a line end.
inline const std::string SUCCESS_LINE = "PX-K31A.s2p in current folder";

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const QString& path);
std::string ReadFile(const std::string& path);
std::string ReadFile(const char* path);

// Writes `contents` to `path` (the folders above it are made); a failure fails the test.
void WriteFile(const QString& path, const std::string& contents);
void WriteFile(const std::string& path, const std::string& contents);

}  // namespace pxtest
