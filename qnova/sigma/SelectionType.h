#pragma once
// Which field test a detection entry of a Sigma rule stands for, chosen at load
// from the entry's whole field key (modifiers included).

namespace qnova_sigma {

enum class SelectionType {
    PARENT_IMAGE = 0,               // process rules: "ParentImage|endswith"
    PROCESS_IMAGE = 1,              // process rules: "Image|endswith", "Image|contains", "OriginalFileName"
    COMMAND_LINE_CONTAINS = 2,      // process rules: "CommandLine|contains"
    COMMAND_LINE_CONTAINS_ALL = 3,  // process rules: "CommandLine|contains|all"
    NETWORK_IMAGE = 4,              // network rules: "Image|endswith", "Image|contains", "OriginalFileName"
    DESTINATION_PORT = 5,           // network rules: "DestinationPort"
    SOURCE_PORT = 6,                // network rules: "SourcePort"
    INITIATED = 7,                  // network rules: "Initiated"; holds for every event
};

}  // namespace qnova_sigma
