#pragma once
// Loads the configuration file once per process and hands out copies of its
// sections. Every instance shares one cache; only the start-up thread calls it.

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/Config.h"

namespace config {

class ConfigParser {
public:
    // Throws std::runtime_error "Could not open config file: <path>" when the
    // path is not a readable regular file, the JSON library's errors for a
    // malformed file, std::out_of_range for an absent section.
    Config getConfig(Config::ServiceType type, const std::string& path);
    Config getConfig(Config::ServiceType type, std::ifstream& stream);
    bool hasConfig(Config::ServiceType type, const std::string& path);

private:
    static void load(const std::string& path);
    static void load(std::istream& stream);

    static std::unique_ptr<std::map<Config::ServiceType, Config>> m_configMap;
};

}  // namespace config
