// Stands in for ArcaneMP's launcher in the demo and end-to-end tests. Started with one
// argument, the join link "arcanemp://host:port?ticket=T", it presents the ticket to the
// stand-in game server (GET /join?ticket=T), then stays up like a game session until it
// is ended or the time in "<its own path>.seconds" (default 600) has passed; exit code 0.
// A refused or unreachable ticket ends it at once with exit code 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool present(const std::string& link) {
    const std::string scheme = "arcanemp://";
    if (link.rfind(scheme, 0) != 0) return false;
    const auto q = link.find("?ticket=");
    if (q == std::string::npos) return false;
    const std::string authority = link.substr(scheme.size(), q - scheme.size());
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = authority.substr(0, colon);
    const int port = std::atoi(authority.substr(colon + 1).c_str());
    const std::string ticket = link.substr(q + 8);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    const std::string req = "GET /join?ticket=" + ticket + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !present(argv[1])) return 1;
    int seconds = 600;
    std::ifstream(std::string(argv[0]) + ".seconds") >> seconds;
    for (int i = 0; i < seconds * 10; ++i) ::usleep(100'000);
    return 0;
}
