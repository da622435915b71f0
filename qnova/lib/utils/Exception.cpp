/*
 * Keeps the message, file and line; what() and the string conversion both give only the message.
 */
#include "qnova/lib/utils/Exception.h"

namespace qnova_lib {

Exception::Exception(const std::string& message, const std::string& file, int line)
    : mMessage(message), mFile(file), mLine(line) {}

const char* Exception::what() const noexcept {
    return mMessage.c_str();
}

Exception::operator std::string() const {
    return mMessage;
}

}  // namespace qnova_lib
