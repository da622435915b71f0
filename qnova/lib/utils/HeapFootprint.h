#pragma once
// Estimates of the heap an object holds, for the services that keep a budget
// in bytes of what outside input makes them store. They follow glibc's
// allocator (a chunk header, 16-byte granules, a 32-byte smallest chunk) and
// libstdc++'s strings (short texts inside the object); pure, any thread.

#include <cstddef>
#include <string>

namespace qnova_lib {

class HeapFootprint {
public:
    // What the allocator takes for a request of `bytes`.
    static constexpr std::size_t chunk(std::size_t bytes) {
        const std::size_t size = (bytes + 8 + 15) & ~std::size_t{15};
        return size < 32 ? 32 : size;
    }

    // The heap behind `text`, beyond the string object itself.
    static std::size_t of(const std::string& text) {
        static const std::size_t inPlace = std::string().capacity();
        return text.capacity() > inPlace ? chunk(text.capacity() + 1) : 0;
    }
};

}  // namespace qnova_lib
