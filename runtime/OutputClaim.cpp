/*
 * Keeps one process-wide map from path to owner behind a mutex. Constructing a claim inserts its
 * path or throws, destruction erases it, and holder looks a path up without claiming it. Paths are
 * compared exactly as given, so callers pass normalised ones.
 */
#include "runtime/OutputClaim.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::string> owners;  // normalised path -> owner
};

Registry& registry() {
    // Function-local static: built on first use, with its initialisation safe across threads.
    static Registry instance;
    return instance;
}

}  // namespace

std::string OutputClaim::normalise(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        // Without an absolute form the path is only tidied lexically, so a relative path stays
        // relative.
        return std::filesystem::path(path).lexically_normal().string();
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        // If resolving the existing part fails, the absolute path is tidied lexically instead.
        resolved = absolute.lexically_normal();
    }
    return resolved.string();
}

std::optional<std::string> OutputClaim::holder(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.owners.find(path);
    if (it == r.owners.end()) {
        return std::nullopt;
    }
    return it->second;
}

OutputClaim::OutputClaim(const std::string& path, std::string owner, const std::string& refusal) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // try_emplace leaves an existing entry untouched, so the earlier owner keeps the claim and is
    // named in the refusal.
    const auto [it, inserted] = r.owners.try_emplace(path, std::move(owner));
    if (!inserted) {
        throw std::invalid_argument(refusal + it->second);
    }
    m_path = path;
}

OutputClaim::OutputClaim(OutputClaim&& other) noexcept : m_path(std::move(other.m_path)) {
    // Emptied so that the moved-from claim's destructor leaves the registry entry to the new
    // holder.
    other.m_path.clear();
}

OutputClaim::~OutputClaim() {
    if (m_path.empty()) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.owners.erase(m_path);
}
