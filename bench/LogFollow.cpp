// Follows an event-log folder while its logs rotate, for the whole-agent
// benchmarks that run the shipped configuration (10 MB files, 5 kept): every
// line ever written is read once, even from a file rotated and removed
// between two looks. It prints each distinct "<word><digits and dashes>"
// token found for the words given, as it finds it, and on SIGTERM or SIGINT
// reads what is left and writes the figures to <stats-file>:
//   lines=<complete lines read> longest_line=<bytes> longest_marked=<bytes,
//   of a line holding a word> files=<files seen>
//
// usage: qnova-logfollow <folder> <stats-file> <word>...
//
// A file is known by its inode, held open from the first look: the agent
// closes a log before it renames it, and a removed file stays readable
// through the open descriptor, so its number is never reused while held.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

struct Followed {
    int fd = -1;
    std::string partial;  // a line still being written
    bool listed = false;
};

class Follower {
public:
    Follower(std::string folder, std::vector<std::string> words)
        : m_folder(std::move(folder)), m_words(std::move(words)) {}

    // One look: opens the files not seen yet, reads every held file to its
    // end, then lets go of the files no longer in the folder.
    void look() {
        for (auto& [inode, file] : m_files) {
            file.listed = false;
        }
        if (DIR* dir = ::opendir(m_folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string path = m_folder + "/" + entry->d_name;
                struct stat info{};
                if (entry->d_name[0] == '.' || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                    continue;
                }
                auto found = m_files.find(info.st_ino);
                if (found == m_files.end()) {
                    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) {
                        continue;  // removed since the listing: read by the next look if it comes back
                    }
                    struct stat held{};
                    ::fstat(fd, &held);
                    found = m_files.emplace(held.st_ino, Followed{fd, {}, false}).first;
                    ++m_seen;
                }
                found->second.listed = true;
            }
            ::closedir(dir);
        }
        for (auto it = m_files.begin(); it != m_files.end();) {
            read(it->second);
            if (!it->second.listed) {
                ::close(it->second.fd);
                it = m_files.erase(it);
            } else {
                ++it;
            }
        }
    }

    void writeStats(const std::string& path) const {
        std::ofstream out(path);
        out << "lines=" << m_lines << " longest_line=" << m_longest << " longest_marked=" << m_longestMarked
            << " files=" << m_seen << "\n";
    }

private:
    void read(Followed& file) {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
            if (got <= 0) {
                return;
            }
            file.partial.append(chunk.data(), static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t end = file.partial.find('\n'); end != std::string::npos;
                 end = file.partial.find('\n', start)) {
                line(std::string_view(file.partial).substr(start, end - start));
                start = end + 1;
            }
            file.partial.erase(0, start);
        }
    }

    void line(std::string_view text) {
        ++m_lines;
        m_longest = std::max(m_longest, text.size());
        for (const std::string& word : m_words) {
            for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
                m_longestMarked = std::max(m_longestMarked, text.size());
                std::size_t stop = at + word.size();
                while (stop < text.size() && (std::isdigit(static_cast<unsigned char>(text[stop])) != 0 ||
                                              text[stop] == '-')) {
                    ++stop;
                }
                if (m_found.emplace(text.substr(at, stop - at)).second) {
                    std::printf("%.*s\n", static_cast<int>(stop - at), text.data() + at);
                }
            }
        }
        std::fflush(stdout);
    }

    const std::string m_folder;
    const std::vector<std::string> m_words;
    std::map<ino_t, Followed> m_files;
    std::set<std::string, std::less<>> m_found;
    std::size_t m_lines = 0;
    std::size_t m_longest = 0;
    std::size_t m_longestMarked = 0;
    std::size_t m_seen = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qnova-logfollow <folder> <stats-file> <word>...\n");
        return 2;
    }
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    Follower follower(argv[1], std::vector<std::string>(argv + 3, argv + argc));
    while (g_stop == 0) {
        follower.look();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    follower.look();
    follower.writeStats(argv[2]);
    return 0;
}
