/*
 * enterPrivateNetwork gives the calling thread a network namespace of its own and brings up its
 * loopback, which starts out down in a new namespace. runAll then runs shell commands inside it,
 * failing the test at the first command that does not succeed.
 */
#include "tests/support/PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"

namespace qnova_test {

void enterPrivateNetwork() {
    // unshare needs privilege (CAP_SYS_ADMIN); without it the test fails here.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    qnova_lib::UniqueFd control(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so setting IFF_UP leaves the other flags as they were.
    ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &loopback), 0);
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &loopback), 0);
}

void runAll(const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
}

}  // namespace qnova_test
