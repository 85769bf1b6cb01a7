// mw-load-client: concurrent HTTP clients on 127.0.0.1 for the load tests.
// Each client sends requests one after another, every one with its own id
// in the query string (and, every Nth, a body), and checks that the answer
// is the application server's echo of that very request: an answer that
// names another request's id is mixed up, one that is cut short or never
// comes is lost. Error pages of the gateway are counted by code. Prints
// one summary line and exits 0 when nothing was mixed up or lost.
//
// usage: mw-load-client --port P --path /cgi-bin/x.cgi --clients N
//                       --seconds S [--body-every N --body-bytes B]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/number_text.h"

namespace load {
namespace {

struct Options {
  uint16_t port = 0;
  std::string path;
  int clients = 1;
  int seconds = 1;
  int bodyEvery = 0;  // 0: no request carries a body
  size_t bodyBytes = 0;
};

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    uint64_t number = 0;
    const bool numeric =
        ReadWholeNumber(value, 10, UINT64_MAX, &number) == WholeNumber::kRead;
    if (arg == "--path") {
      out->path = value;
      continue;
    }
    if (!numeric) {
      *error = arg + " wants a number, not \"" + value + "\"";
      return false;
    }
    if (arg == "--port" && number > 0 && number < 65536) {
      out->port = static_cast<uint16_t>(number);
    } else if (arg == "--clients" && number > 0 && number <= 1024) {
      out->clients = static_cast<int>(number);
    } else if (arg == "--seconds" && number > 0 && number <= 3600) {
      out->seconds = static_cast<int>(number);
    } else if (arg == "--body-every" && number <= 1000000) {
      out->bodyEvery = static_cast<int>(number);
    } else if (arg == "--body-bytes" && number <= (uint64_t{64} << 20)) {
      out->bodyBytes = static_cast<size_t>(number);
    } else {
      *error = "unknown option or value out of range: " + arg + " " + value;
      return false;
    }
  }
  if (out->port == 0 || out->path.empty()) {
    *error = "--port and --path are needed";
    return false;
  }
  return true;
}

enum class Outcome { kAnswered, kErrorPage, kMixed, kLost };

// One request on a connection of its own; the whole answer until the
// server closes, or empty when it never completes.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n =
          send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[65536];
    for (;;) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 60000) <= 0) {
        answer.clear();  // never completed
        break;
      }
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0) answer.clear();
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// Judges an answer to the request with this id (and body size, or -1).
Outcome Judge(const std::string& answer, const std::string& id, long bodySize,
              std::string* code) {
  const size_t split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) {
    return Outcome::kLost;
  }
  const std::string body = answer.substr(split + 4);
  const size_t errorAt = body.find("Error Code: ");
  if (errorAt != std::string::npos) {
    *code = body.substr(errorAt + 12, 3);
    // The page is whole or it is lost.
    return body.find("</html>") != std::string::npos ? Outcome::kErrorPage
                                                     : Outcome::kLost;
  }
  const size_t query = body.find("\nquery: ");
  if (query == std::string::npos) return Outcome::kLost;
  const size_t lineEnd = body.find('\n', query + 1);
  if (body.compare(query + 8, lineEnd - query - 8, "id=" + id) != 0) {
    return Outcome::kMixed;
  }
  // The echo's last line ends the answer: one cut short lacks it.
  if (body.find("\nFULLHEADER=") == std::string::npos) return Outcome::kLost;
  if (bodySize >= 0 && body.find("\nbody-size: " + std::to_string(bodySize) +
                                 "\n") == std::string::npos) {
    return Outcome::kMixed;
  }
  return Outcome::kAnswered;
}

struct Totals {
  std::mutex lock;  // guards everything below
  long answered = 0;
  long mixed = 0;
  long lost = 0;
  std::map<std::string, long> errorPages;
  std::vector<double> millis;
  std::vector<std::string> samples;  // a few of the bad answers
};

void Client(const Options& options, int number,
            std::chrono::steady_clock::time_point until, Totals* totals) {
  const std::string body(options.bodyBytes, 'b');
  for (long seq = 0; std::chrono::steady_clock::now() < until; ++seq) {
    const std::string id = std::to_string(number) + "-" + std::to_string(seq);
    const bool withBody = options.bodyEvery > 0 &&
                          seq % options.bodyEvery == options.bodyEvery - 1;
    std::string request = std::string(withBody ? "POST " : "GET ") +
                          options.path + "?id=" + id +
                          " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (withBody) {
      request += "Content-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      request += "\r\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Exchange(options.port, request);
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::string code;
    const Outcome outcome = Judge(
        answer, id, withBody ? static_cast<long>(body.size()) : -1, &code);
    std::lock_guard<std::mutex> guard(totals->lock);
    totals->millis.push_back(ms);
    switch (outcome) {
      case Outcome::kAnswered:
        ++totals->answered;
        break;
      case Outcome::kErrorPage:
        ++totals->errorPages[code];
        break;
      case Outcome::kMixed:
      case Outcome::kLost:
        ++(outcome == Outcome::kMixed ? totals->mixed : totals->lost);
        if (totals->samples.size() < 3) {
          totals->samples.push_back(id + ": " + answer.substr(0, 300));
        }
        break;
    }
  }
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * (values.size() - 1) + 0.5)];
}

int Run(const Options& options) {
  Totals totals;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(options.seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back(Client, std::cref(options), i, until, &totals);
  }
  for (std::thread& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  long errors = 0;
  std::string byCode;
  for (const auto& [code, count] : totals.errorPages) {
    errors += count;
    byCode += " " + code + ":" + std::to_string(count);
  }
  const long requests = totals.answered + errors + totals.mixed + totals.lost;
  std::printf(
      "requests=%ld answered=%ld error_pages=%ld%s%s mixed=%ld lost=%ld "
      "rps=%.1f p50_ms=%.1f p99_ms=%.1f\n",
      requests, totals.answered, errors, byCode.empty() ? "" : " by_code=",
      byCode.empty() ? "" : byCode.substr(1).c_str(), totals.mixed, totals.lost,
      requests / seconds, Percentile(totals.millis, 0.5),
      Percentile(totals.millis, 0.99));
  for (const std::string& sample : totals.samples) {
    std::fprintf(stderr, "bad answer to %s\n", sample.c_str());
  }
  return totals.mixed == 0 && totals.lost == 0 && totals.answered > 0 ? 0 : 1;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
  load::Options options;
  std::string error;
  if (!load::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "mw-load-client: %s\n", error.c_str());
    return 2;
  }
  return load::Run(options);
}
