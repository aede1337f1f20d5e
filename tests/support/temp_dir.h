#pragma once
// A fresh folder for a test, which only its owner may enter (0700), removed with everything in it
// when the object goes: also what the test left without permissions (its folders get their
// owner's rwx back first) and names that are no valid text. Links in it are removed, never
// followed.
//
//   pxtest::TempDir dir;
//   ASSERT_TRUE(dir.Made()) << dir.Error();
//   std::ofstream(dir.Child("region0.bin")) << bytes;
//   process.setWorkingDirectory(dir.QChild("measurement"));

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

namespace pxtest {

class TempDir {
  public:
    // "px-test-" and six random letters in the system's folder for temporary files.
    TempDir();
    // A name of the test's own: `pathTemplate` as QTemporaryDir takes it, its trailing XXXXXX
    // replaced by random letters (QDir::tempPath() + "/px-sim-XXXXXX").
    explicit TempDir(const QString& pathTemplate);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Whether the folder was made; if not, Error() says why and every path is empty.
    bool Made() const { return !qPath.isEmpty(); }
    const std::string& Error() const { return error; }

    // The folder, and a name below it, as the file system calls take them.
    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path Child(const std::filesystem::path& relative) const;
    // The same as Qt writes them ('/' between the names on every system).
    const QString& QPath() const { return qPath; }
    QString QChild(const QString& relative) const;

    // Every entry below the folder, relative to it with '/' between the names, sorted. A folder
    // that cannot be listed adds a line that says so.
    std::vector<std::string> Entries() const;

    // Removes the folder and everything in it now; true when nothing of it is left. A program
    // that still works in it can keep it from going: the caller may try again.
    bool Remove();

  private:
    std::filesystem::path path;
    QString qPath;
    std::string error;
};

}  // namespace pxtest
