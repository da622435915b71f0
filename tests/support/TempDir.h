#pragma once
// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.

#include <filesystem>
#include <string>

namespace qnova_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Path of `name` inside the directory.
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    // Writes `content` to `name` inside the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace qnova_test
