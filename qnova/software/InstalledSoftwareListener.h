#pragma once
// The software service's fixed listener: every call sleeps a second, then,
// when its timer's period has passed, reads the dpkg database afresh and
// returns one "Software_Installed" event per logged install. Owned by the
// service and called on its thread only; a reader error leaves getLogs, so the
// service loop skips that collection.

#include <memory>
#include <string>
#include <vector>

#include "qnova/software/InstalledSoftwareUtil.h"
#include "runtime/ITimer.h"
#include "transport/IEventListener.h"

namespace qnova_software {

class InstalledSoftwareListener : public IEventListener {
public:
    explicit InstalledSoftwareListener(std::unique_ptr<ITimer> timer,
                                       std::string statusPath = InstalledSoftwareUtil::STATUS_PATH,
                                       std::vector<std::string> logPaths = InstalledSoftwareUtil::LOG_PATHS);
    std::vector<dto::EventDto> getLogs() override;

private:
    std::unique_ptr<ITimer> m_timer;
    std::string m_statusPath;
    std::vector<std::string> m_logPaths;
};

}  // namespace qnova_software
