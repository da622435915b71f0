#pragma once
// Unit conversions of the host readers; pure functions, any thread.

namespace qnova_lib {

class ByteConversion {
public:
    // Kilobytes as the kernel counts them (units of 1024) to gigabytes of
    // 1024 x 1024 kilobytes.
    template <typename T>
    static double convertKilobyteToGigabyte(T kilobytes) {
        return static_cast<double>(kilobytes) / 1048576.0;
    }
};

}  // namespace qnova_lib
