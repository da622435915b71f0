/*
 * Creates a uniquely named directory under the system temporary folder with mkdtemp, lets tests
 * name and write files inside it, and removes it with everything in it on destruction; readFile
 * returns a whole file's bytes.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qnova_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qnova-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of the buffer in place, so on success pattern holds the
    // created directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // Removal errors land in this code instead of throwing, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string target = file(name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    return target;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace qnova_test
