#pragma once
// How an entry's result enters its detection block's result, and a block's
// result the rule's result.

namespace qnova_sigma {

enum class Condition {
    AND = 0,
    OR = 1,
};

}  // namespace qnova_sigma
