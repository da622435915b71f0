#pragma once
// Turns one installed package into a "Software_Installed" event stamped with
// the current UTC time as "%FT%T.0000Z". Stateless; called on the software
// service's thread while other threads format times too, hence the
// re-entrant calendar conversion.

#include "dto/EventDto.h"
#include "qnova/lib/utils/InstalledSoftware.h"

class SoftwareEventFactory {
public:
    static dto::EventDto CreateEventFromInstalledSoftware(InstalledSoftware software);
};
