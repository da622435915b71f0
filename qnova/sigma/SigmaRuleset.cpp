#include "qnova/sigma/SigmaRuleset.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "qnova/lib/utils/Diagnostics.h"

namespace qnova_sigma {

SigmaRuleset::SigmaRuleset(std::string folder) : m_folderPath(std::move(folder)) {}

std::vector<Sigma> SigmaRuleset::getSigmaRules() {
    std::vector<Sigma> rules;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(m_folderPath)) {
        const std::string path = entry.path().string();
        // Regular files only (links followed): opening a FIFO or a device
        // would block start-up or read something that is no rule. A rule that
        // is silently not loaded is a detection silently lost: say which.
        std::error_code error;
        const std::filesystem::file_status status = entry.status(error);
        if (status.type() == std::filesystem::file_type::not_found) {
            qnova_lib::reporter().report("sigma rules folder entry " + path,
                                         "Sigma rules folder: skipped a link that leads nowhere: " + path);
            continue;
        }
        if (status.type() != std::filesystem::file_type::regular) {
            qnova_lib::reporter().report("sigma rules folder entry " + path,
                                         "Sigma rules folder: skipped an entry that is not a regular file: " + path);
            continue;
        }
        try {
            rules.emplace_back(YAML::LoadFile(path));
        } catch (const std::exception&) {
            // The error alone does not say which of the folder's files broke start-up.
            qnova_lib::reporter().report("sigma rule file " + path, "Sigma rule file failed to load: " + path);
            throw;
        }
    }
    return rules;
}

}  // namespace qnova_sigma
