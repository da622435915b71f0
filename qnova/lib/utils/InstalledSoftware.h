#pragma once
// One installed package as the dpkg database describes it.

#include <string>

struct InstalledSoftware {
    std::string name;           // "Package:"
    std::string version;        // second token of "Version:"
    std::string publisher;      // text after "Maintainer: "
    std::string installedDate;  // empty in the status table, set per reported install
    std::string platform;       // "Linux"

    friend bool operator==(const InstalledSoftware&, const InstalledSoftware&) = default;
};
