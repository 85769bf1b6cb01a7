#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_app_server.h"
#include "testing/mwcgi_runner.h"
#include "testing/temp_dir.h"

// What the black-box tests of mwcgi share: the error output, a temporary
// configuration directory with clients.ini, and a run of the program with
// the environment a web server gives it.
namespace mwcgi_test {

inline constexpr char kContentType[] = "Content-type: text/html\r\n\r\n";
inline constexpr char kIndexName[] = "MarbleWick Client Definitions";
// A header block as a server sends it, and as the gateway relays it.
inline constexpr char kHeader[] =
    "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n";
inline constexpr char kRelayedHeader[] = "Content-type: text/plain\r\n\r\n";

// The message of a code on the built-in error page.
std::string MessageFor(int code);
// The whole error output of the gateway for code (not in "nph-" mode).
std::string ErrorOutput(int code, const std::string& detail = "");

// A per-test configuration directory (a TempDir), removed with everything
// in it.
class ConfigDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string clientsPath() const { return path() + "/clients.ini"; }
  void WriteClients(const std::string& bytes) const;
  // clients.ini with the index and one stanza for `name`, holding
  // MARBLEWICK_SERVER=value and then `more` (whole lines).
  void WriteClientsForServer(const std::string& name, const std::string& value,
                             const std::string& more = "") const;
  std::string ReadClients() const;

  // A run of the gateway named by argv0, pointed at this directory, with a
  // GET request's variables and an empty body.
  MwcgiRun Run(const std::string& argv0) const;

 private:
  TempDir dir_;
};

// "127.0.0.1,<port>"
std::string ServerAt(uint16_t port);

// The script of a plain answer: kHeader, then body in one chunk, then the
// end of the response.
std::vector<FakeAppServer::Step> Answer(const std::string& body);

// The value of a request field that the server received.
std::string FieldOf(const FakeAppServer& server, const std::string& name);

}  // namespace mwcgi_test
