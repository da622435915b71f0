/*
 * Tests the Wi-Fi reader: signal strength parsed from a wireless statistics file with two header
 * lines, byte helpers that format a BSSID and an SSID, and what happens with no wireless interface
 * or with failing wireless requests. The failure test needs root. It renames loopback inside a
 * private network namespace to a wireless-looking name, so the requests reach a device without
 * wireless extensions. It then checks that the reader, LinuxStatus and the resources listener all
 * carry on.
 */
#include "qnova/system/LinuxWifi.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "qnova/system/LinuxStatus.h"
#include "qnova/system/SystemResourcesListener.h"
#include "runtime/TimerUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The two header lines that precede interface lines; parsing must step past both before reading
// any interface.
const std::string HEADER =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Looks for names containing "wlan0" or "wlp"; a null result from if_nameindex counts as nothing
// found.
bool hostHasWirelessName() {
    bool found = false;
    if (struct if_nameindex* names = ::if_nameindex()) {
        // The array ends with an entry whose index is 0.
        for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
            const std::string name = n->if_name;
            found = found || name.find("wlan0") != std::string::npos || name.find("wlp") != std::string::npos;
        }
        ::if_freenameindex(names);
    }
    return found;
}

// Runs `body` on a thread of its own inside a fresh network namespace (the
// rest of the test process keeps the host's), whose loopback device is renamed
// to `name` and brought up so that it has an address and is listed.
void inNamespaceWithLoopbackNamed(const char* name, const std::function<void()>& body) {
    std::string failure;
    // unshare changes only the calling thread's namespace, so a thread of its own keeps the rest
    // of the process on the host's network; setup failures are handed back as text.
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        qnova_lib::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq rename{};
        // Copying at most IFNAMSIZ - 1 bytes into the zero-initialised request leaves the last
        // byte zero, so both names stay terminated.
        std::strncpy(rename.ifr_name, "lo", IFNAMSIZ - 1);
        std::strncpy(rename.ifr_newname, name, IFNAMSIZ - 1);
        ifreq up{};
        std::strncpy(up.ifr_name, name, IFNAMSIZ - 1);
        // Renames lo, then reads the renamed device's flags so that setting IFF_UP below keeps the
        // flags it already has.
        if (!control || ::ioctl(control.get(), SIOCSIFNAME, &rename) != 0 ||
            ::ioctl(control.get(), SIOCGIFFLAGS, &up) != 0) {
            failure = std::string("rename: ") + std::strerror(errno);
            return;
        }
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &up) != 0) {
            failure = std::string("up: ") + std::strerror(errno);
            return;
        }
        body();
    });
    worker.join();
    // Setup failures are asserted here after join, on the test's own thread.
    ASSERT_EQ(failure, "");
}

}  // namespace

TEST(LinuxWifiTest, SignalIsTheLevelOfTheFirstInterfaceLine) {
    struct Case {
        const char* name;
        std::string content;  // "-": no file
        double signal;
    };
    const double none = LinuxWifi::DEFAULT_WIFI_SIGNAL_STRENGTH;
    // The signal is the fourth column of the first interface line, a trailing dot allowed ("-58."
    // gives -58). A missing, short, non-numeric or infinite reading falls back to the default.
    const Case cases[] = {
        {"one interface", HEADER + "wlp2s0: 0000   52.  -58.  -256        0      0      0      0      0        0\n", -58.0},
        {"first interface decides", HEADER + "wlan0: 0000 70. -40. -256 0\nwlp3s0: 0000 52. -58. -256 0\n", -40.0},
        {"level without the update mark", HEADER + "wlp2s0: 0000 52 -61 -256 0\n", -61.0},
        {"headers only", HEADER, none},
        {"empty file", "", none},
        {"no file", "-", none},
        {"too few columns", HEADER + "wlp2s0: 0000 52.\n", none},
        {"level not a number", HEADER + "wlp2s0: 0000 52. level -256\n", none},
        {"level not finite", HEADER + "wlp2s0: 0000 52. inf -256\n", none},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinuxWifi wifi(c.content == "-" ? dir.file("absent") : dir.write("wireless", c.content));
        EXPECT_EQ(wifi.getWifiSignalStrength(), c.signal);
    }
}

TEST(LinuxWifiTest, AnswerBytesBecomeBssidAndSsidTexts) {
    struct Bssid {
        unsigned char bytes[6];
        const char* text;
    };
    // Each byte prints as two lowercase hex digits; bytes of 0x80 and above must not widen through
    // signed char into extra digits.
    const Bssid bssids[] = {
        {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1a:2b:3c:4d:5e"},
        {{0xa4, 0xff, 0x80, 0x7f, 0xc0, 0x01}, "a4:ff:80:7f:c0:01"},  // no sign extension
    };
    for (const Bssid& b : bssids) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(LinuxWifi::formatBssid(b.bytes), b.text);
    }

    struct Ssid {
        const char* name;
        std::string buffer;  // 33 bytes, as the request's answer buffer
        std::size_t length;
        std::string text;
    };
    const std::string full(32, 'x');
    // length counts the valid bytes and is capped at 32, so a claimed 33 still yields the 32 x.
    // Byte 0xE9 alone is invalid UTF-8 and becomes U+FFFD, and a NUL inside the length is kept.
    const Ssid ssids[] = {
        {"office", std::string("office") + std::string(27, '\0'), 6, "office"},
        {"hidden network", std::string(33, '\0'), 0, ""},
        {"all 32 bytes, no terminator", full + '\0', 32, full},
        {"length beyond the maximum", full + 'y', 33, full},
        {"invalid UTF-8", std::string("caf\xE9") + std::string(29, '\0'), 4, "caf\xEF\xBF\xBD"},
        {"embedded NUL kept by length", std::string("a\0b", 3) + std::string(30, '\0'), 3, std::string("a\0b", 3)},
    };
    for (const Ssid& s : ssids) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.buffer.size(), 33U);
        EXPECT_EQ(LinuxWifi::ssidText(s.buffer.data(), s.length), s.text);
    }
}

TEST(LinuxWifiTest, HostWithoutWirelessInterfaceIsNotConnected) {
    // On a host with a wireless-named interface the reading could really be connected, so the
    // expectations below would not hold.
    if (hostHasWirelessName()) {
        GTEST_SKIP() << "this host has a wireless interface";
    }
    ::testing::internal::CaptureStderr();
    LinuxStatus status;
    const WifiStats stats = status.getWifiStatus();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing failed
    EXPECT_FALSE(stats.isConnected);
    EXPECT_EQ(stats.ssid, "");
    EXPECT_EQ(stats.bssid, "");
}

// An interface named like a wireless one whose driver has no wireless
// extensions: the requests fail, the failure is reported, and collection goes
// on with a not-connected reading instead of ending the process.
TEST(LinuxWifiTest, FailingWirelessRequestGivesNotConnectedAndCollectionGoesOn) {
    QNOVA_REQUIRE_ROOT();
    qnova_test::TempDir dir;
    // The file gives -58 for the interface, so the signal is still read even when the requests
    // fail.
    const LinuxWifi wifi(dir.write("wireless", HEADER + "wlp0s1: 0000   52.  -58.  -256  0 0 0 0 0 0\n"));
    inNamespaceWithLoopbackNamed("wlp0s1", [&] {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(wifi.getWifiSsid(), "");
        EXPECT_EQ(wifi.getWifiBssid(), "");
        const std::string reported = ::testing::internal::GetCapturedStderr();
        // A failed request must be reported on stderr, beginning with "ioctl: ".
        EXPECT_EQ(reported.rfind("ioctl: ", 0), 0U) << reported;

        LinuxStatus status(wifi);
        const WifiStats stats = status.getWifiStatus();
        EXPECT_FALSE(stats.isConnected);
        EXPECT_EQ(stats.signalStrength, -58.0);

        qnova_system::SystemResourcesListener listener(std::make_unique<TimerUtil>(0.0),
                                                       std::make_unique<LinuxStatus>(wifi));
        // With a zero-period timer one call yields three events, the first carrying the Wi-Fi
        // status; there the signal is NaN when not connected, although LinuxStatus itself reports
        // -58.
        const std::vector<dto::EventDto> batch = listener.getLogs();
        ASSERT_EQ(batch.size(), 3U);
        const auto& payload = std::get<WifiStatusDto::WifiStatus>(batch[0].payload);
        EXPECT_FALSE(payload.isConnected);
        EXPECT_TRUE(std::isnan(payload.signalStrength));
    });
}
