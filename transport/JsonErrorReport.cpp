/*
 * Joins the JSON exception's text and its numeric id into two lines and reports them under the
 * caller's key.
 */
#include "transport/JsonErrorReport.h"

#include <string>

#include "qnova/lib/utils/Diagnostics.h"

void reportJsonError(std::string_view key, const nlohmann::json::exception& error) {
    qnova_lib::reporter().report(key, std::string("message: ") + error.what() +
                                          "\nexception id: " + std::to_string(error.id));
}
