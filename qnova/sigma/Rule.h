#pragma once
// The descriptive part of a Sigma rule that its alert events carry. A plain
// value made per alert on the Sigma service's thread.

#include <string>

namespace qnova_sigma {

struct Rule {
    std::string author;
    std::string category;  // "logsource"."category"
    std::string id;
    std::string title;
    std::string level;

    friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace qnova_sigma
