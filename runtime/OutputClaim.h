#pragma once
// Process-wide claim of one output file by one exporter, held for the
// exporter's life, so two sections can never write the same file or event
// log. Taken on the start-up thread; released from whichever thread destroys
// the exporter (a mutex guards the registry).

#include <optional>
#include <string>

class OutputClaim {
public:
    // Path under which a file is registered: absolute, with "." and ".."
    // and symbolic links of the existing part resolved.
    static std::string normalise(const std::string& path);

    // The owner that holds the claim on normalised `path`, if any.
    static std::optional<std::string> holder(const std::string& path);

    // Claims normalised `path` for `owner`; std::invalid_argument with
    // `refusal` followed by the current owner when it is already claimed.
    OutputClaim(const std::string& path, std::string owner, const std::string& refusal);
    OutputClaim(OutputClaim&& other) noexcept;
    OutputClaim& operator=(OutputClaim&&) = delete;
    OutputClaim(const OutputClaim&) = delete;
    ~OutputClaim();

private:
    std::string m_path;  // empty once moved from
};
