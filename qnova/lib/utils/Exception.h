#pragma once
// Exception of the common library: a message and the source place that threw it.

#include <cstdint>
#include <exception>
#include <string>

namespace qnova_lib {

class Exception : public std::exception {
public:
    Exception(const std::string& message, const std::string& file, int line);
    ~Exception() override = default;

    const char* what() const noexcept override;
    operator std::string() const;

    const std::string& file() const noexcept { return mFile; }
    std::int32_t line() const noexcept { return mLine; }

private:
    std::string mMessage;
    std::string mFile;
    std::int32_t mLine;
};

}  // namespace qnova_lib
