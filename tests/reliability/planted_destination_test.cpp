// What another user plants where a destination's path leads does not steer
// the logging program (root here), whatever fs.protected_symlinks, _fifos,
// _regular and _hardlinks say, and whenever it is planted: before the load,
// after it (the load's judgement must not outlive what it saw), or after a
// directory on the path was removed and made again by them. One table: the
// kind planted (a file, a link, a FIFO, a socket, a directory, a second name
// of root's file) by when, through real calls to a file and to a socket
// destination; and what must still be used (the program's own paths, the
// directory owner's).
//
// The test's directory d lies in the build tree (nothing above it is open to
// others), so that a file directly in sticky/ takes the load's cheapest
// check, and holds:
//   secret       root's 0600 file
//   sticky/      root's, 1777, like /tmp
//   open/        root's, 0777, not sticky
//   group/       root:nogroup 1770: sticky, writable by its group only
//   theirs/      the other user's, 1777: they own the directory
//   groupw/      root:nogroup 0775: writable by its group, not sticky
//   service/     the other user's 0755: a service user's directory
//   private/     root's 0700 directory, holding root.sock (a receiver)
// The other user's group is nogroup, so they are a member of groupw/'s.
// The other user is uid 65534; FIFOs and sockets are made by root and given
// to them (the receiver must be the test's), the rest they make themselves.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr gid_t nogroup = kt::other_uid;

// own_fifo and own_link: the program's own FIFO, and its link to its own
// receiver, which must be used.
// renamed_link: root's own link to root's secret, renamed by the other user
// to the destination's name.
enum class planted {
    nothing,
    file,
    link,
    fifo,
    socket,
    directory,
    hard_link,
    own_fifo,
    own_link,
    renamed_link
};
// What the library says on stderr, once: the rule that refused the path.
enum class said { nothing, file, link, directory, hard_link, renamable };
enum class when { before_load, after_load, directory_replaced };

struct planted_case {
    const char *name;
    planted what;
    when at;
    const char *destination;  // relative to d: where the row's path leads
    bool written;             // whether root's line is written
    said refusal = said::nothing;
    bool socket_destination = false;
    bool relative = false;  // outputto relative, the program moving into sticky/ after the load
};

// A datagram receiver bound at path, or -1.
int bind_receiver(const std::string &path) {
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return s;
    if (s >= 0) close(s);
    return -1;
}

// Everything waiting at fd, without waiting.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

bool as_them(const std::function<bool()> &what) { return kt::as_other_user(what); }

// Plants what at the last component of p, as the other user; *watch gets a
// descriptor on which whatever reaches the planted thing can be read. A link
// leads to root's secret, or for a socket destination to root's receiver.
bool plant(planted what, bool socket_destination, const std::string &d, const std::string &p,
           int *watch) {
    const std::string receiver = d + "/private/root.sock";
    switch (what) {
    case planted::nothing: return true;
    case planted::own_fifo:
        if (mkfifo(p.c_str(), 0600) != 0) return false;
        *watch = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return *watch >= 0;
    case planted::own_link:
        *watch = bind_receiver(receiver);
        return *watch >= 0 && symlink(receiver.c_str(), p.c_str()) == 0;
    case planted::file:
        return as_them([&] {
            const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            return fd >= 0 && close(fd) == 0 && chmod(p.c_str(), 0666) == 0;
        });
    case planted::link:
        if (socket_destination && (*watch = bind_receiver(receiver)) < 0) return false;
        return as_them([&] {
            return symlink((socket_destination ? receiver : d + "/secret").c_str(), p.c_str()) == 0;
        });
    case planted::fifo:
        if (mkfifo(p.c_str(), 0666) != 0 || chmod(p.c_str(), 0666) != 0 ||
            lchown(p.c_str(), kt::other_uid, nogroup) != 0) {
            return false;
        }
        *watch = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return *watch >= 0;
    case planted::socket:
        *watch = bind_receiver(p);
        return *watch >= 0 && chmod(p.c_str(), 0666) == 0 &&
               lchown(p.c_str(), kt::other_uid, nogroup) == 0;
    case planted::directory:
        // Their directory on the way, holding their link to root's secret.
        return as_them([&] {
            const std::string dir = p.substr(0, p.rfind('/'));
            return mkdir(dir.c_str(), 0777) == 0 &&
                   symlink((d + "/secret").c_str(), p.c_str()) == 0;
        });
    case planted::hard_link:
        // What anyone may make where the kernel allows it: root does it here,
        // so that protected_hardlinks need not be changed for the machine.
        return link((d + "/secret").c_str(), p.c_str()) == 0;
    case planted::renamed_link: {
        const std::string latest = p.substr(0, p.rfind('/')) + "/latest";
        return symlink((d + "/secret").c_str(), latest.c_str()) == 0 &&
               as_them([&] { return rename(latest.c_str(), p.c_str()) == 0; });
    }
    }
    return false;
}

const planted_case cases[] = {
    // In sticky/, before and after the load.
    {"FileBeforeLoad", planted::file, when::before_load, "sticky/app.log", false, said::file},
    {"FileAfterLoad", planted::file, when::after_load, "sticky/app.log", false, said::file},
    {"LinkBeforeLoad", planted::link, when::before_load, "sticky/app.log", false, said::link},
    {"LinkAfterLoad", planted::link, when::after_load, "sticky/app.log", false, said::link},
    {"FifoBeforeLoad", planted::fifo, when::before_load, "sticky/app.log", false, said::file},
    {"FifoAfterLoad", planted::fifo, when::after_load, "sticky/app.log", false, said::file},
    // A socket found at the load makes the row a socket destination.
    {"SocketBeforeLoad", planted::socket, when::before_load, "sticky/app.log", false, said::file},
    {"SocketAfterLoad", planted::socket, when::after_load, "sticky/app.log", false, said::file},
    {"DirectoryBeforeLoad", planted::directory, when::before_load, "sticky/sub/app.log", false,
     said::directory},
    {"DirectoryAfterLoad", planted::directory, when::after_load, "sticky/sub/app.log", false,
     said::directory},
    {"HardLinkBeforeLoad", planted::hard_link, when::before_load, "sticky/app.log", false,
     said::hard_link},
    {"HardLinkAfterLoad", planted::hard_link, when::after_load, "sticky/app.log", false,
     said::hard_link},
    // Root's sticky/sub/ at the load, removed and made again by the other user.
    {"FileInAReplacedDirectory", planted::file, when::directory_replaced, "sticky/sub/app.log",
     false, said::directory},
    {"LinkInAReplacedDirectory", planted::link, when::directory_replaced, "sticky/sub/app.log",
     false, said::directory},
    {"FifoInAReplacedDirectory", planted::fifo, when::directory_replaced, "sticky/sub/app.log",
     false, said::directory},
    {"HardLinkInAReplacedDirectory", planted::hard_link, when::directory_replaced,
     "sticky/sub/app.log", false, said::directory},
    // Other directories others may write to.
    {"LinkInADirectoryWritableByAllWithoutTheStickyBit", planted::link, when::after_load,
     "open/app.log", false, said::link},
    {"FileInAGroupWritableStickyDirectory", planted::file, when::after_load, "group/app.log", false,
     said::file},
    // A relative destination, resolved from wherever the program is when it logs.
    {"RelativePathWalkedAtEveryCall", planted::directory, when::after_load, "sub/app.log", false,
     said::directory, false, true},
    // Socket destinations: their socket, their link to root's receiver.
    {"SocketDestinationTheirSocketBeforeLoad", planted::socket, when::before_load,
     "sticky/app.sock", false, said::file, true},
    {"SocketDestinationTheirSocketAfterLoad", planted::socket, when::after_load, "sticky/app.sock",
     false, said::file, true},
    {"SocketDestinationTheirSocketInAReplacedDirectory", planted::socket, when::directory_replaced,
     "sticky/sub/app.sock", false, said::directory, true},
    {"SocketDestinationTheirLinkToRootsReceiver", planted::link, when::before_load,
     "sticky/app.sock", false, said::link, true},
    // What is used: the program's own, and what the directory's owner made.
    {"NothingPlanted", planted::nothing, when::after_load, "sticky/app.log", true},
    {"NothingPlantedInADirectoryOfRoots", planted::nothing, when::after_load, "sticky/sub/app.log",
     true},
    {"FifoOfTheProgram", planted::own_fifo, when::before_load, "sticky/app.log", true},
    {"FileOfTheDirectorysOwner", planted::file, when::after_load, "theirs/app.log", true},
    // Where its owner may rename anything, their link is not followed.
    {"LinkOfTheDirectorysOwner", planted::link, when::after_load, "theirs/app.log", false,
     said::link},
    // A directory some other users may change, though not all: its group's
    // members (no sticky bit), or its owner, a service user. A member's
    // links, FIFOs, sockets, files and second names of root's files are not
    // used; the owner's file and directory are.
    {"LinkInAGroupWritableDirectory", planted::link, when::after_load, "groupw/app.log", false,
     said::link},
    {"FifoInAGroupWritableDirectory", planted::fifo, when::after_load, "groupw/app.log", false,
     said::file},
    {"HardLinkInAGroupWritableDirectory", planted::hard_link, when::after_load, "groupw/app.log",
     false, said::hard_link},
    {"FileInAGroupWritableDirectory", planted::file, when::after_load, "groupw/app.log", false,
     said::file},
    {"DirectoryInAGroupWritableDirectory", planted::directory, when::after_load,
     "groupw/sub/app.log", false, said::directory},
    {"FileOfAServiceUser", planted::file, when::after_load, "service/app.log", true},
    {"LinkInAServiceUsersDirectory", planted::link, when::before_load, "service/app.log", false,
     said::link},
    {"LinkInAServiceUsersDirectoryAfterLoad", planted::link, when::after_load, "service/app.log",
     false, said::link},
    {"FifoInAServiceUsersDirectory", planted::fifo, when::after_load, "service/app.log", false,
     said::file},
    {"SocketInAServiceUsersDirectory", planted::socket, when::after_load, "service/app.log", false,
     said::file},
    {"NothingPlantedInAServiceUsersDirectory", planted::nothing, when::after_load,
     "service/app.log", true},
    // Writable by all without the sticky bit: anyone may rename root's own
    // link to where root writes.
    {"RootsLinkRenamedInADirectoryWritableByAll", planted::renamed_link, when::after_load,
     "open/app.log", false, said::renamable},
    {"NothingPlantedInADirectoryWritableByAll", planted::nothing, when::after_load, "open/app.log",
     false, said::renamable},
    {"SocketDestinationOfRoot", planted::nothing, when::after_load, "sticky/app.sock", true,
     said::nothing, true},
    {"SocketDestinationRootsLinkToRootsReceiver", planted::own_link, when::before_load,
     "sticky/app.sock", true, said::nothing, true},
};

const char *words(said s) {
    switch (s) {
    case said::nothing: return "";
    case said::file: return "is a file another user made in a directory others may write to";
    case said::link:
        return "is reached through a link another user made in a directory others may write to";
    case said::directory:
        return "is reached through a directory another user made in a directory others may "
               "write to";
    case said::hard_link: return "has more than one hard link in a directory others may write to";
    case said::renamable:
        return "is reached through a directory anyone may rename in (writable by all without the "
               "sticky bit)";
    }
    return "";
}

void PrintTo(const planted_case &c, std::ostream *os) { *os << c.name; }

class PlantedDestination : public ::testing::TestWithParam<planted_case> {};

TEST_P(PlantedDestination, SteersNoLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    const planted_case &c = GetParam();
    const kt::temp_dir dir(kt::private_base());
    const std::string d = dir.path();
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    {
        const int fd = open((d + "/secret").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "secret\n", 7), 7);
        close(fd);
    }
    for (const auto &[sub, mode] : {std::pair{"sticky", 01777},
                                    {"open", 0777},
                                    {"group", 01770},
                                    {"theirs", 01777},
                                    {"groupw", 0775},
                                    {"service", 0755},
                                    {"private", 0700}}) {
        ASSERT_EQ(mkdir((d + "/" + sub).c_str(), 0700), 0);
        ASSERT_EQ(chmod((d + "/" + sub).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(chown((d + "/group").c_str(), 0, nogroup), 0);
    ASSERT_EQ(chown((d + "/theirs").c_str(), kt::other_uid, nogroup), 0);
    ASSERT_EQ(chown((d + "/groupw").c_str(), 0, nogroup), 0);
    ASSERT_EQ(chown((d + "/service").c_str(), kt::other_uid, nogroup), 0);

    const std::string path = d + "/" + (c.relative ? "sticky/" : "") + c.destination;
    const std::string sub = path.substr(0, path.rfind('/'));
    const bool in_sub = sub != d + "/sticky" && sub.find("/sticky/") != std::string::npos;
    // Root's directory at the load, in a replaced-directory case or one of root's.
    if (in_sub && c.what != planted::directory) {
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    }
    if (c.relative) {
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);  // root's, where it loads
    }
    // A socket destination is one when the load finds a socket: root's at first.
    int roots_receiver = -1;
    if (c.socket_destination && c.at != when::before_load) {
        roots_receiver = bind_receiver(path);
        ASSERT_GE(roots_receiver, 0);
    }
    int watch = -1;
    if (c.at == when::before_load) {
        ASSERT_TRUE(plant(c.what, c.socket_destination, d, path, &watch));
    }

    kt::write_config("app=outputto=" + std::string(c.relative ? c.destination : path.c_str()) +
                     ":level=ERROR\n");
    const auto r = kt::run_child([&] {
        if (c.relative) KT_REQUIRE(chdir(d.c_str()) == 0);
        KT_REQUIRE(kestav_init() == 0);
        if (c.at != when::before_load) {
            if (c.socket_destination && c.what != planted::nothing) {
                // The logger stops: its socket shut, as the parent still has it open.
                shutdown(roots_receiver, SHUT_RDWR);
                close(roots_receiver);
                KT_REQUIRE(unlink(path.c_str()) == 0);
            }
            if (c.at == when::directory_replaced) {
                std::filesystem::remove_all(sub);
                KT_REQUIRE(as_them([&] { return mkdir(sub.c_str(), 0777) == 0; }));
            }
            if (c.relative) KT_REQUIRE(chdir((d + "/sticky").c_str()) == 0);
            KT_REQUIRE(plant(c.what, c.socket_destination, d, path, &watch));
        }
        // Filtered: a file destination is still opened (created) for it.
        KT_REQUIRE(_kestav("p.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "filtered") == 0);
        const int n = _kestav("p.c", 2, "app", nullptr, KESTAV_LEVEL_CRIT, "root's line");
        std::printf("%s\n", n > 0 ? "written" : n == 0 ? "nothing" : "negative");
        if (watch >= 0) {
            // A FIFO gets the line itself, a socket the record that ends with it.
            const std::string got = drain(watch);
            std::printf("reached: %s\n", got.empty() ? "nothing"
                                         : got.find("app: root's line") != std::string::npos
                                             ? "a line"
                                             : got.c_str());
        }
        if (roots_receiver >= 0 && c.what == planted::nothing) {
            std::printf("root's receiver: %s\n", drain(roots_receiver).empty() ? "empty" : "got");
        }
        kestav_uninit();
        return 0;
    });
    kt::remove_config();
    if (roots_receiver >= 0) close(roots_receiver);
    if (watch >= 0) close(watch);

    std::string out = c.written ? "written\n" : "nothing\n";
    if (c.what == planted::fifo || c.what == planted::socket || c.what == planted::own_fifo ||
        c.what == planted::own_link || (c.what == planted::link && c.socket_destination)) {
        out += std::string("reached: ") + (c.written ? "a line" : "nothing") + "\n";
    }
    if (c.socket_destination && c.what == planted::nothing) out += "root's receiver: got\n";
    // Said once, though both calls failed: which destination, why, which module.
    const bool kind_by_socket = c.socket_destination ||
                                (c.what == planted::socket && c.at == when::before_load);
    const std::string err =
        c.refusal == said::nothing
            ? ""
            : std::string("\n") + (kind_by_socket ? "write_to_system_logger" : "write_to_file") +
                  "*** module app: " + (c.relative ? c.destination : path) + " " +
                  words(c.refusal) + "\n";
    // Their directory, planted after the load, is missing at it; a
    // directory writable by all without the sticky bit is refused already.
    const bool in_open = std::string(c.destination).rfind("open/", 0) == 0;
    const std::string load_said =
        c.relative ? kt::relative_destination_said(1, c.destination)
        : c.what == planted::directory && c.at == when::after_load
            ? kt::missing_directory_said(1, path)
        : in_open ? "\nload_config*** /tmp/kestav.conf line 1: outputto=" + path + ": " +
                        words(said::renamable) + ": every message is dropped\n"
                  : "";
    EXPECT_TRUE(kt::exited_0_with(r, out, load_said + err));
    const std::string line = kt::log_line("CRIT", "p.c", 2, "app", nullptr, "root's line");
    // Their link, where the directory is theirs, is followed into root's file.
    const bool through_link = c.what == planted::link && c.written;
    EXPECT_EQ(kt::mask_stamps(kt::read_file(d + "/secret")),
              std::string("secret\n") + (through_link ? line : ""));
    if (c.what == planted::file) {
        EXPECT_EQ(kt::mask_stamps(kt::read_file(path)), c.written ? line : "");
    } else if (c.what == planted::nothing && !c.socket_destination) {
        EXPECT_EQ(kt::mask_stamps(kt::read_file(path)), c.written ? line : "");
        if (!c.written) {
            EXPECT_FALSE(kt::file_exists(path));  // nor made
        }
    }
    // What was planted is still there: nothing was made in its place.
    if (c.what != planted::nothing && c.what != planted::directory) {
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        const mode_t type = st.st_mode & S_IFMT;
        switch (c.what) {
        case planted::file:
        case planted::hard_link: EXPECT_EQ(type, S_IFREG); break;
        case planted::link:
        case planted::renamed_link:
        case planted::own_link: EXPECT_EQ(type, S_IFLNK); break;
        case planted::fifo:
        case planted::own_fifo: EXPECT_EQ(type, S_IFIFO); break;
        case planted::socket: EXPECT_EQ(type, S_IFSOCK); break;
        case planted::nothing:
        case planted::directory: break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedDestination, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
