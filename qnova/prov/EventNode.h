#pragma once
// One process of the provenance service's process table: what a chain reads of
// it (its pid and executable, and its parent as its own creation event named
// it) and a link to the parent's node as that node stood when this one was
// made. A node never changes once linked, so a chain built from the links is a
// snapshot whatever the table does later. Lives on the provenance service's
// thread.

#include <cstdint>
#include <memory>
#include <string>

struct EventNode {
    std::uint32_t pid = 0;
    std::string executable;
    std::uint32_t parentPid = 0;
    std::string parentExecutable;
    // Empty when the parent was not in the table when this node was made.
    std::shared_ptr<const EventNode> parent;
    // Nodes on the path of links, this one included.
    std::uint32_t depth = 1;
};
