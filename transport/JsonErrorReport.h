#pragma once
// The two-line report of a JSON document that a listener skips ("message: ",
// then "exception id: "), shared by the file and UDP listeners. Rate-limited
// per key, so a peer that keeps sending bad documents cannot flood standard
// error. Safe on any thread.

#include <string_view>

#include <nlohmann/json.hpp>

void reportJsonError(std::string_view key, const nlohmann::json::exception& error);
