#pragma once
// The one way an event document enters the agent on the paths every event
// takes (the UDP listener between services). Its records and its failures are
// exactly those of `from_json` on the parsed document: a skipped datagram is
// reported by the kind and id of the JSON library's exception, so readers
// downstream see no difference in what is kept or said. Safe on any thread.

#include <string_view>

#include "dto/EventDto.h"

namespace dto {

class EventReader {
public:
    // Reads the whole of `text` as one event into `event` (whose previous
    // contents are replaced). Throws nlohmann::json::exception as the parse
    // and `from_json` do; `event` is unspecified after a throw.
    static void read(std::string_view text, EventDto& event);

    // The fast half alone: reads `text` into `event` and returns true when
    // it is a document as the writer makes them (any white space, any key
    // order); returns false, `event` untouched, for anything else, which
    // read() leaves to the JSON library.
    static bool readDirect(std::string_view text, EventDto& event);
};

}  // namespace dto
