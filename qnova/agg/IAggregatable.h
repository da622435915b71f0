#pragma once
// Marker base for aggregatable records. Nothing derives from it yet; the
// destructor is pure so it stays abstract, and defined so a derived class
// could still be destroyed.

class IAggregatable {
public:
    virtual ~IAggregatable() = 0;
};

inline IAggregatable::~IAggregatable() {}
