#pragma once
// Turns the status readings into events, stamped with the current UTC time as
// "%FT%T.0000Z". Stateless; called on the status service's thread while other
// threads format times too, hence the re-entrant calendar conversion.

#include "dto/EventDto.h"
#include "qnova/system/CpuStats.h"
#include "qnova/system/MemoryStats.h"
#include "qnova/system/WifiStats.h"

class SystemResourcesFactory {
public:
    // A disconnected link is written with a NaN signal and no SSID or BSSID.
    static dto::EventDto createWifiEvent(WifiStats stats);
    static dto::EventDto createCpuEvent(CpuStats stats);
    static dto::EventDto createMemoryEvent(MemoryStats stats);
};
