/*
 * Asks many USB/IP servers for their device lists at once from a single thread, each through a
 * non-blocking socket tracked by an Asker. An Asker moves from Queued through Connecting (or
 * Retrying while a Unix socket's backlog is full), Sending and Receiving to Finished. AskServers
 * starts at most atOnce of them, a count taken from the free descriptors unless given, and gives
 * each an equal share of the overall limit per wave. It polls the active sockets: Handle advances
 * an asker whose socket is ready, and TimeUp ends one whose share ran out. The answers come back
 * in the order of the servers.
 */
#include "platform/usb_host/usbip/server_queries.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/linux/interrupt.h"

namespace platform::usbip {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors left for the rest of the run while the servers are asked: libusb's, the files
// and the mutex of the run, a device's own connection.
constexpr std::size_t DESCRIPTOR_RESERVE = 16;
// How long the loop sleeps at most before it looks whether the user asked the run to end (a
// signal also cuts the sleep short; this covers one that came just before it).
constexpr std::chrono::milliseconds LOOK_FOR_INTERRUPT{50};
// The most one server's answer is read in one turn of the loop, so that a fast server with a
// long list does not starve the others.
constexpr std::size_t READ_PER_TURN = 256 * 1024;

enum class Step { Queued, Retrying, Connecting, Sending, Receiving, Finished };

struct Asker {
    const ServerAddress* server = nullptr;
    std::string wanted;
    ServerAnswer answer;
    Step step = Step::Queued;
    UniqueFd socket;
    AddrInfoList addresses;
    // Points into addresses, so it is valid only while addresses is held; Finish drops both
    // together.
    const addrinfo* candidate = nullptr;
    // Stays the reported error when the resolved TCP address list is empty: ConnectNextTcp then
    // returns it unchanged, which reads "refused the connection".
    int lastConnectError = ECONNREFUSED;
    Clock::time_point deadline;
    Clock::time_point retryAt;
    std::uint8_t request[wire::usbip::OP_HEADER_SIZE] = {};
    std::size_t sent = 0;
    std::unique_ptr<DevlistParser> parser;

    // Queued and Finished askers hold no socket and are neither polled nor counted against atOnce.
    bool Active() const { return step != Step::Queued && step != Step::Finished; }
    // Frees the socket, the resolved addresses and the parser at once, so a finished server gives
    // back its descriptor; answer is kept for the caller.
    void Finish(std::string failure) {
        answer.failure = std::move(failure);
        step = Step::Finished;
        socket.Reset();
        addresses.reset();
        parser.reset();
    }
};

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The socket is open and connected: the request goes out next.
void Connected(Asker& asker) {
    wire::usbip::EncodeOpHeader(
        wire::usbip::OpHeader{wire::usbip::VERSION, wire::usbip::OP_REQ_DEVLIST,
                              wire::usbip::ST_OK},
        asker.request);
    asker.sent = 0;
    asker.step = Step::Sending;
}

// Takes the result of a non-blocking connect; false when no descriptor was free.
bool AfterConnect(Asker& asker, int result, int error) {
    if (result == 0) {
        Connected(asker);
    } else if (error == EINPROGRESS) {
        asker.step = Step::Connecting;
    } else if (error == EAGAIN && asker.server->kind == ServerAddress::Kind::Unix) {
        asker.step = Step::Retrying;
        asker.retryAt = Clock::now() + UNIX_BACKLOG_RETRY;
    } else {
        asker.lastConnectError = error;
        asker.socket.Reset();
        return false;
    }
    return true;
}

int ConnectUnix(Asker& asker) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    const std::string& path = asker.server->path;
    // An empty path or one without room for the terminating zero in sun_path is refused with
    // ENAMETOOLONG before any socket is opened.
    if (path.empty() || path.size() >= sizeof target.sun_path) return ENAMETOOLONG;
    std::memcpy(target.sun_path, path.data(), path.size());
    // After an EAGAIN retry the socket made on the first try is still open and is connected again,
    // so no second descriptor is taken.
    if (!asker.socket.Valid()) {
        asker.socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!asker.socket.Valid()) return errno;
    }
    const int result =
        ::connect(asker.socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    return AfterConnect(asker, result, errno) ? 0 : asker.lastConnectError;
}

// Tries the addresses of a TCP server from `candidate` on; 0 once one is connecting.
int ConnectNextTcp(Asker& asker) {
    // A socket that cannot be made or an address whose connect fails moves on to the next address;
    // only running out of descriptors stops the walk, so Start can queue the server.
    for (; asker.candidate != nullptr; asker.candidate = asker.candidate->ai_next) {
        const addrinfo* at = asker.candidate;
        asker.socket = UniqueFd(::socket(
            at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
        if (!asker.socket.Valid()) {
            if (OutOfDescriptors(errno)) return errno;
            asker.lastConnectError = errno;
            continue;
        }
        const int result = ::connect(asker.socket.Get(), at->ai_addr, at->ai_addrlen);
        if (AfterConnect(asker, result, errno)) return 0;
    }
    return asker.lastConnectError;
}

// Opens the server's socket and starts connecting. False when no descriptor was free: the
// server waits for one.
bool Start(Asker& asker, Clock::time_point deadline) {
    asker.deadline = deadline;
    int error = 0;
    if (asker.server->kind == ServerAddress::Kind::Unix) {
        error = ConnectUnix(asker);
    } else {
        // Resolving happens once per server; a requeued TCP server keeps its list and resumes at
        // the candidate it had reached.
        if (!asker.addresses) {
            if (!ResolveTcp(*asker.server, &asker.addresses)) {
                asker.Finish(ConnectFailure(EHOSTUNREACH));
                return true;
            }
            asker.candidate = asker.addresses.get();
        }
        error = ConnectNextTcp(asker);
    }
    if (error == 0) return true;
    // Start returns true even when it finished the asker; only a lack of descriptors returns
    // false, with the asker back in Queued and its socket closed.
    if (OutOfDescriptors(error)) {
        asker.step = Step::Queued;
        asker.socket.Reset();
        return false;
    }
    asker.Finish(ConnectFailure(error));
    return true;
}

void FinishConnecting(Asker& asker) {
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the outcome of the non-blocking connect once the socket turns writable; a
    // failed TCP address moves the walk on to the next one.
    if (getsockopt(asker.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) {
        Connected(asker);
        return;
    }
    asker.lastConnectError = error;
    if (asker.server->kind == ServerAddress::Kind::Tcp && asker.candidate != nullptr) {
        asker.candidate = asker.candidate->ai_next;
        error = ConnectNextTcp(asker);
        if (error == 0) return;
    }
    asker.Finish(ConnectFailure(error));
}

void SendRequest(Asker& asker) {
    // Partial sends resume from sent on the next POLLOUT. MSG_NOSIGNAL turns a peer that has
    // closed into an error return instead of SIGPIPE.
    const ssize_t sent = ::send(asker.socket.Get(), asker.request + asker.sent,
                                sizeof asker.request - asker.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        asker.Finish("closed the connection before the request");
        return;
    }
    asker.sent += static_cast<std::size_t>(sent);
    if (asker.sent < sizeof asker.request) return;
    // The parser exists only from Receiving on; it keeps at most MAX_DEVICES_KEPT_PER_SERVER
    // devices and notes the wanted busid.
    asker.parser = std::make_unique<DevlistParser>(MAX_DEVICES_KEPT_PER_SERVER, asker.wanted);
    asker.step = Step::Receiving;
}

// The list as far as it came: kept when every device the run keeps of the server came and only
// the rest of a cut list is missing.
bool KeepCutList(Asker& asker) {
    const DevlistParser& parser = *asker.parser;
    // Example: a server announcing 300 devices that ended after 256 of them is kept as cut; one
    // that ended after 200, or announced only 256, is not.
    if (parser.Refused() || parser.Announced() <= MAX_DEVICES_KEPT_PER_SERVER ||
        parser.Read() < MAX_DEVICES_KEPT_PER_SERVER)
        return false;
    asker.answer.answered = true;
    asker.answer.cut = true;
    asker.answer.listed = parser.Announced();
    asker.answer.readInTime = parser.Read();
    asker.answer.wantedSeen = parser.WantedSeen();
    asker.answer.devices = asker.parser->TakeDevices();
    asker.Finish({});
    return true;
}

void Receive(Asker& asker) {
    DevlistParser& parser = *asker.parser;
    std::size_t taken = 0;
    // At most READ_PER_TURN bytes per call; a server with more waiting stays Receiving and poll
    // reports it again on the next turn.
    while (parser.Need() > 0 && taken < READ_PER_TURN) {
        const ssize_t got = ::recv(asker.socket.Get(), parser.Room(), parser.Need(), MSG_DONTWAIT);
        if (got > 0) {
            parser.Took(static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        // recv returning 0 means the peer closed; that, or any error other than a would-block or
        // an interrupt, ends the asker unless the cut list can be kept.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (!KeepCutList(asker)) asker.Finish(ReceiveFailure(IoResult::Closed));
        return;
    }
    // Neither refused nor complete means the turn's byte budget ran out, and the asker stays
    // Receiving.
    if (parser.Refused()) {
        asker.Finish(NOT_A_DEVICE_LIST);
    } else if (parser.Complete()) {
        asker.answer.answered = true;
        asker.answer.listed = parser.Announced();
        asker.answer.readInTime = parser.Read();
        asker.answer.cut = parser.Announced() > MAX_DEVICES_KEPT_PER_SERVER;
        asker.answer.wantedSeen = parser.WantedSeen();
        asker.answer.devices = asker.parser->TakeDevices();
        asker.Finish({});
    }
}

// The server's share of the time ran out in the middle of a step.
void TimeUp(Asker& asker) {
    // A receive that already holds every device the run keeps counts as answered even though time
    // ran out; every other timeout marks the server silent.
    if (asker.step == Step::Receiving && KeepCutList(asker)) return;
    asker.answer.silent = true;
    switch (asker.step) {
        case Step::Retrying:
        case Step::Connecting:
            asker.Finish(ConnectFailure(ETIMEDOUT));
            return;
        case Step::Sending:
            asker.Finish("did not take the request in time");
            return;
        default:
            asker.Finish(ReceiveFailure(IoResult::TimedOutClean));
            return;
    }
}

// A Retrying asker has no events and is left out of poll; only its retryAt bounds the wait.
short EventsOf(Step step) {
    switch (step) {
        case Step::Connecting:
        case Step::Sending:
            return POLLOUT;
        case Step::Receiving:
            return POLLIN;
        default:
            return 0;
    }
}

void Handle(Asker& asker) {
    switch (asker.step) {
        case Step::Connecting:
            FinishConnecting(asker);
            return;
        case Step::Sending:
            SendRequest(asker);
            return;
        case Step::Receiving:
            Receive(asker);
            return;
        default:
            return;
    }
}

}  // namespace

std::string ConnectFailure(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "refused the connection";
        case ENOENT:
            return "no socket at that path";
        case ETIMEDOUT:
            return "did not accept the connection in time";
        case EINTR:
            return NOT_ASKED_TO_THE_END;
        case EHOSTUNREACH:
            return "cannot be reached";
        default:
            return std::string("cannot be connected to: ") + std::strerror(error);
    }
}

std::string ReceiveFailure(IoResult result) {
    switch (result) {
        case IoResult::Closed:
            return "closed the connection without a complete answer";
        case IoResult::Interrupted:
            return NOT_ASKED_TO_THE_END;
        default:
            return "stayed silent (no answer in time)";
    }
}

// Entries of /proc/self/fd are counted while the directory is open, so its own descriptor is
// included. Example: soft limit 1024 with 10 entries leaves 1024 - 26 = 998. The result is never
// 0: failures and a full table give 1.
std::size_t FreeDescriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    std::size_t open = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') ++open;
        closedir(folder);
    }
    const rlim_t soft = limit.rlim_cur;
    const std::size_t cap =
        soft == RLIM_INFINITY || soft > 1u << 20 ? 1u << 20 : static_cast<std::size_t>(soft);
    const std::size_t used = open + DESCRIPTOR_RESERVE;
    return cap > used ? cap - used : 1;
}

std::vector<ServerAnswer> AskServers(const std::vector<ServerAddress>& servers,
                                     const AskLimits& limits,
                                     const std::vector<std::string>& wanted) {
    // askers[i] pairs servers[i] with wanted[i]; servers beyond the end of wanted get an empty
    // wanted busid.
    std::vector<Asker> askers(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        askers[i].server = &servers[i];
        if (i < wanted.size()) askers[i].wanted = wanted[i];
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point whole = start + limits.limit;
    std::size_t atOnce = limits.atOnce != 0 ? limits.atOnce : FreeDescriptors();
    atOnce = std::max<std::size_t>(atOnce, 1);
    // Each server's share of the limit: all of it when every server can be asked at once.
    const std::size_t waves = servers.empty() ? 1 : (servers.size() + atOnce - 1) / atOnce;
    const auto share =
        std::chrono::duration_cast<Clock::duration>(limits.limit) / static_cast<Clock::rep>(waves);

    std::size_t next = 0;  // the first server not started yet
    std::vector<pollfd> entries;
    std::vector<Asker*> polled;
    for (;;) {
        if (InterruptSignal() != 0) {
            // An interrupt finishes every unfinished asker, queued ones included, with the same
            // reason.
            for (Asker& asker : askers)
                if (asker.step != Step::Finished) asker.Finish(NOT_ASKED_TO_THE_END);
            break;
        }
        Clock::time_point now = Clock::now();
        std::size_t active = 0;
        for (Asker& asker : askers) {
            // TimeUp runs before the retry check, so a Retrying asker whose share has run out is
            // finished rather than restarted.
            if (asker.Active() && now >= asker.deadline) TimeUp(asker);
            if (asker.step == Step::Retrying && now >= asker.retryAt) Start(asker, asker.deadline);
            if (asker.Active()) ++active;
        }
        while (next < askers.size() && active < atOnce && now < whole) {
            Asker& asker = askers[next];
            // A late start gets the share but never a deadline past the overall limit.
            if (!Start(asker, std::min(now + share, whole))) {
                // No descriptor after all: the servers that hold one make room as they end.
                atOnce = std::max<std::size_t>(active, 1);
                if (active == 0)
                    asker.Finish(ConnectFailure(EMFILE));
                else
                    break;
            }
            if (asker.Active()) ++active;
            ++next;
        }
        // Servers still unstarted when the overall limit passes are marked silent and finished
        // without a connection.
        if (next < askers.size() && now >= whole) {
            for (; next < askers.size(); ++next) {
                askers[next].answer.silent = true;
                askers[next].Finish("was not asked in time: too few descriptors free");
            }
        }
        if (active == 0 && next == askers.size()) break;

        entries.clear();
        polled.clear();
        // The wait never exceeds LOOK_FOR_INTERRUPT and ends early at the nearest deadline or
        // retry time.
        Clock::time_point wake = now + LOOK_FOR_INTERRUPT;
        for (Asker& asker : askers) {
            if (!asker.Active()) continue;
            wake = std::min(wake, asker.step == Step::Retrying ? asker.retryAt : asker.deadline);
            if (const short events = EventsOf(asker.step)) {
                entries.push_back(pollfd{asker.socket.Get(), events, 0});
                polled.push_back(&asker);
            }
        }
        // Rounding up keeps poll from waking just before a deadline and spinning; a time already
        // past becomes 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        const int ready = ::poll(entries.data(), entries.size(),
                                 static_cast<int>(std::max<long long>(wait.count(), 0)));
        // A timeout, or poll failing because a signal interrupted it, goes round again to look at
        // the interrupt flag and the deadlines.
        if (ready <= 0) continue;
        // polled maps each pollfd back to its asker. Error and hang-up events call Handle too,
        // which then meets the failure in SO_ERROR, send or recv.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].revents != 0) Handle(*polled[i]);
    }

    std::vector<ServerAnswer> answers;
    answers.reserve(askers.size());
    for (Asker& asker : askers) answers.push_back(std::move(asker.answer));
    return answers;
}

}  // namespace platform::usbip
