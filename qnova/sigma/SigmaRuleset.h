#pragma once
// The rules of one folder: every regular file in it is one rule document.
// Used once, on the start-up thread, while the Sigma service is built.

#include <string>
#include <vector>

#include "qnova/sigma/ISigmaRuleset.h"

namespace qnova_sigma {

class SigmaRuleset : public ISigmaRuleset {
public:
    // Stores the folder only; nothing is read before getSigmaRules().
    explicit SigmaRuleset(std::string folder);

    // Loads every regular file of the folder, in the file system's order, not
    // recursing, and names every other entry it skips on standard error.
    // Throws the filesystem error when the folder cannot be opened and the
    // first load or build error of a file, after reporting its path.
    std::vector<Sigma> getSigmaRules() override;

private:
    std::string m_folderPath;
};

}  // namespace qnova_sigma
