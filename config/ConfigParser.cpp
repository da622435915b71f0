/*
 * Parses the configuration once into a static map from service type to section and returns copies
 * of single sections. The first getConfig or hasConfig call loads the map, and every later call is
 * served from it, whatever path or stream it passes. A load that throws leaves the map unset, so
 * the next call tries again.
 */
#include "config/ConfigParser.h"

#include <sys/stat.h>

#include <stdexcept>

#include "qnova/lib/utils/JsonReader.h"

namespace config {

// Null until the first load that succeeds; nothing in this class resets it afterwards.
std::unique_ptr<std::map<Config::ServiceType, Config>> ConfigParser::m_configMap;

void ConfigParser::load(std::istream& stream) {
    // The map is filled aside and installed only after from_json returns, so a malformed file
    // never leaves a half-filled map behind.
    auto sections = std::make_unique<std::map<Config::ServiceType, Config>>();
    from_json(qnova_lib::JsonReader::parse(stream), *sections);
    m_configMap = std::move(sections);
}

void ConfigParser::load(const std::string& path) {
    // An ifstream opens a directory without complaint and a FIFO blocks until
    // a writer comes: only a regular file is a configuration.
    struct stat info {};
    std::ifstream file;
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        file.open(path);
    }
    if (!file.is_open()) {
        throw std::runtime_error("Could not open config file: " + path);
    }
    load(file);
}

Config ConfigParser::getConfig(Config::ServiceType type, const std::string& path) {
    if (!m_configMap) {
        load(path);
    }
    return m_configMap->at(type);
}

Config ConfigParser::getConfig(Config::ServiceType type, std::ifstream& stream) {
    if (!m_configMap) {
        load(stream);
    }
    return m_configMap->at(type);
}

bool ConfigParser::hasConfig(Config::ServiceType type, const std::string& path) {
    if (!m_configMap) {
        load(path);
    }
    return m_configMap->contains(type);
}

}  // namespace config
