#include "qnova/sigma/SigmaRuleset.h"

#include <filesystem>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "qnova/lib/utils/Diagnostics.h"

namespace qnova_sigma {

SigmaRuleset::SigmaRuleset(std::string folder) : m_folderPath(std::move(folder)) {}

std::vector<Sigma> SigmaRuleset::getSigmaRules() {
    std::vector<Sigma> rules;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(m_folderPath)) {
        // Regular files only (links followed): opening a FIFO or a device
        // would block start-up or read something that is no rule.
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string path = entry.path().string();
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
