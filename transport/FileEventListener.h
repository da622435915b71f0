#pragma once
// Listener of type "file_overwrite": delivers the events of a JSON array file
// each time a new version of it appears (a new version being a new inode,
// size or modification time), and otherwise waits, so a service fed by a file
// neither spins nor sees the same events twice. Owned and called by the one
// thread of its service.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "transport/IEventListener.h"

class FileEventListener : public IEventListener {
public:
    explicit FileEventListener(std::string filename);

    // The events of the next version of the file. Polls the file about every
    // 100 ms while it is unchanged or missing and returns an empty batch after
    // about a second. A version that is not a JSON array of event documents is
    // reported and gives an empty batch once. Only a file owned by root and
    // not writable by group or others is read (any other user could feed the
    // service events through it); another is reported once per call
    // (rate-limited) and treated as missing, so the call gives an empty batch.
    std::vector<dto::EventDto> getLogs() override;

private:
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec modified{};

        bool operator==(const Version& other) const;
    };

    // The events of a version not yet delivered; nothing when the file is
    // missing, unchanged, or changed while it was being read.
    std::optional<std::vector<dto::EventDto>> readNewVersion();
    static bool isTrusted(int fd);

    std::string m_filename;
    std::optional<Version> m_delivered;
    bool m_refusalReported = false;  // within the current getLogs call
};
