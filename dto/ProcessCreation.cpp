/*
 * Converts a process creation record to and from JSON, with the process fields, its argument list
 * and its parent nested under "process" and the user name under "user". The argument count is
 * written and read as its own member and is never derived from the list's length.
 */
#include "dto/ProcessCreation.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace ProcessCreationDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const ProcessCreation& p) {
    j = nlohmann::json{
        {"process",
         {{"args", p.args},
          {"args_count", p.argsCount},
          {"executable", p.executable},
          {"pid", p.pid},
          {"parent", {{"pid", p.parentPid}, {"executable", p.parentExecutable}}}}},
        {"user", {{"name", p.userName}}},
    };
}

void from_json(const nlohmann::json& j, ProcessCreation& p) {
    const nlohmann::json& process = j.at("process");
    // Arguments are gathered into a local vector and moved in only after every one converts, so a
    // non-string element throws the library's type error and leaves p.args as it was.
    const nlohmann::json& args = JsonReader::arrayAt(process, "args");
    std::vector<std::string> values;
    values.reserve(args.size());
    for (const auto& arg : args) {
        values.push_back(arg.get<std::string>());
    }
    p.args = std::move(values);
    p.argsCount = JsonReader::integerAt<std::int32_t>(process, "args_count");
    p.executable = JsonReader::textAt(process, "executable");
    p.pid = JsonReader::integerAt<std::uint32_t>(process, "pid");
    const nlohmann::json& parent = process.at("parent");
    p.parentPid = JsonReader::integerAt<std::uint32_t>(parent, "pid");
    p.parentExecutable = JsonReader::textAt(parent, "executable");
    p.userName = JsonReader::textAt(j.at("user"), "name");
}

}  // namespace ProcessCreationDto
