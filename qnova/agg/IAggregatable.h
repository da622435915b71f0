#pragma once
// Abstract marker for records that can be aggregated; nothing in the agent
// derives from it. The destructor is pure to keep the class abstract and has
// a body because a derived destructor would call it.

class IAggregatable {
public:
    virtual ~IAggregatable() = 0;
};

inline IAggregatable::~IAggregatable() {}
