// A system logger stand-in for the tests: a Unix datagram socket bound at a
// path, which either keeps what arrives queued (the kernel's queue, for tests
// of a full queue) or drains it from a thread into a list of records.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kt {

class datagram_receiver {
public:
    enum mode { draining, queue_only };

    datagram_receiver(std::string path, mode m) : path_(std::move(path)), mode_(m) { start(); }
    ~datagram_receiver() { stop(); }
    datagram_receiver(const datagram_receiver &) = delete;
    datagram_receiver &operator=(const datagram_receiver &) = delete;

    // Binds the path afresh (a path left by a stopped receiver is replaced).
    void start() {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) std::abort();
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) std::abort();
        // Room for the largest record the kernel lets through.
        const int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (mode_ == draining) {
            running_ = true;
            thread_ = std::thread([this] { drain(); });
        }
    }

    // The receiver is gone: the socket is closed. keep_path leaves the
    // socket file behind (senders then get ECONNREFUSED, else ENOENT).
    void stop(bool keep_path = false) {
        if (fd_ < 0) return;
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                running_ = false;
            }
            thread_.join();
        }
        ::close(fd_);
        fd_ = -1;
        if (!keep_path) ::unlink(path_.c_str());
    }

    // Waits until at least n records have arrived or the time is up, and
    // returns all received so far. In queue_only mode it reads the queue.
    std::vector<std::string> records(std::size_t n,
                                     std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        if (mode_ == queue_only) {
            while (got_.size() < n && receive_one(static_cast<int>(wait.count()))) {
            }
            returned_ = got_.size();
            return got_;
        }
        std::unique_lock<std::mutex> hold(mutex_);
        arrived_.wait_for(hold, wait, [&] { return got_.size() >= n; });
        returned_ = got_.size();
        return got_;
    }

    // Nothing arrived beyond the records records() has returned: a marker
    // sent now comes next. A datagram is in the receiver's queue once its
    // send has returned, so whatever was sent before is ahead of the marker,
    // and only the marker is waited for. The marker is not kept.
    bool quiet() {
        const std::size_t before = returned_;
        if (!send_marker()) return false;
        const std::vector<std::string> got = records(before + 1);
        const bool nothing_else = got.size() == before + 1 && got.back() == marker;
        std::unique_lock<std::mutex> hold(mutex_, std::defer_lock);
        if (mode_ == draining) hold.lock();
        if (!got_.empty() && got_.back() == marker) got_.pop_back();
        returned_ = std::min(returned_, got_.size());
        return nothing_else;
    }

    // Every record sent before the call, once this receiver has read them
    // all: the marker, sent now, comes after them, and is waited for (at most
    // `wait`). The marker is not kept. Draining mode only.
    std::vector<std::string> all_sent(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        if (!send_marker()) std::abort();
        std::unique_lock<std::mutex> hold(mutex_);
        const auto marker_at = [&] { return std::find(got_.begin(), got_.end(), marker); };
        arrived_.wait_for(hold, wait, [&] { return marker_at() != got_.end(); });
        if (const auto at = marker_at(); at != got_.end()) got_.erase(at);
        returned_ = got_.size();
        return got_;
    }

    // Reads and drops what has arrived, waiting for one record at least
    // unless spin (then it returns at once when nothing is there): a
    // receiver that only drains, at a few system calls for a full queue.
    void discard(bool spin) {
        constexpr unsigned batch = 64;
        static char bytes[batch][8192];
        iovec parts[batch];
        mmsghdr messages[batch] = {};
        for (unsigned i = 0; i < batch; ++i) {
            parts[i] = {bytes[i], sizeof bytes[i]};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        (void)::recvmmsg(fd_, messages, batch, spin ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    }

    // A draining receiver that stops reading (a logger stopped, or busy)
    // and reads again: what arrives meanwhile waits in the kernel's queue.
    void pause() {
        const std::lock_guard<std::mutex> hold(mutex_);
        paused_ = true;
    }
    void resume() {
        const std::lock_guard<std::mutex> hold(mutex_);
        paused_ = false;
    }

    const std::string &path() const { return path_; }

private:
    static constexpr char marker[] = "kt: end of what was sent";

    bool send_marker() const {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        const bool sent = fd >= 0 && ::sendto(fd, marker, sizeof marker - 1, 0,
                                              reinterpret_cast<const sockaddr *>(&addr),
                                              sizeof addr) == sizeof marker - 1;
        if (fd >= 0) ::close(fd);
        return sent;
    }

    bool receive_one(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0) return false;
        std::string buf(buffer_.data(), static_cast<std::size_t>(n));
        if (mode_ == draining) {
            const std::lock_guard<std::mutex> hold(mutex_);
            got_.push_back(std::move(buf));
            arrived_.notify_all();
        } else {
            got_.push_back(std::move(buf));
        }
        return true;
    }

    void drain() {
        for (;;) {
            bool paused;
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                if (!running_) return;
                paused = paused_;
            }
            if (paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else receive_one(20);
        }
    }

    std::string path_;
    mode mode_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool running_ = false;
    bool paused_ = false;
    std::vector<std::string> got_;
    std::size_t returned_ = 0;  // how many records() has returned
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
};

// The system logger's own paths (/dev/log, /run/systemd/journal/...) for this
// process alone: a private mount namespace with an empty /run and a /dev that
// holds only the few devices programs open. Root only; false when refused.
inline bool private_system_paths() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    char staging[] = "/tmp/kestav-dev-XXXXXX";
    if (::mkdtemp(staging) == nullptr || ::mount("tmpfs", staging, "tmpfs", 0, "mode=0755") != 0) {
        return false;
    }
    for (const char *device : {"null", "zero", "random", "urandom"}) {
        const std::string from = std::string("/dev/") + device;
        const std::string to = std::string(staging) + "/" + device;
        const int fd = ::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        ::close(fd);
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return ::mount(staging, "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           ::umount2(staging, MNT_DETACH) == 0 && ::rmdir(staging) == 0 &&
           ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace kt
