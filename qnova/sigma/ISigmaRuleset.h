#pragma once
// Source of the Sigma rules of the Sigma service. Asked once, on the start-up
// thread, while the service is built; owned and destroyed through this
// interface by the service's factory.

#include <vector>

#include "qnova/sigma/Sigma.h"

namespace qnova_sigma {

class ISigmaRuleset {
public:
    virtual ~ISigmaRuleset() = default;
    // Every rule of the source, in the order they are to be tested.
    virtual std::vector<Sigma> getSigmaRules() = 0;
};

}  // namespace qnova_sigma
